"""Query commands (list, info, files, owner, search) and `add --dry-run`: read-only runs.

The installed state is written straight into the sandbox's databases and manifest folder, in
both forms local.db can hold: "tracked" (the ownership tables filled beside `packages`) and
"untracked" (only `packages` rows and manifests, as an earlier vesk left them).
"""

import fcntl
import os
import sqlite3
import unittest

from fixture import VeskTestCase
from sandbox import Sandbox

LOCAL_DB = "/var/lib/vesk/local.db"
CACHE_DB = "/var/cache/vesk/sync.db"
MANIFESTS = "/var/lib/vesk/manifest"

PACKAGES_TABLE = """CREATE TABLE IF NOT EXISTS packages (
    name TEXT PRIMARY KEY,
    version TEXT NOT NULL,
    origin TEXT NOT NULL,
    installed_at DATETIME DEFAULT CURRENT_TIMESTAMP
)"""
OWNERSHIP_TABLES = """
CREATE TABLE IF NOT EXISTS package_reasons (
    name   TEXT PRIMARY KEY,
    reason TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS package_files (
    path TEXT NOT NULL,
    name TEXT NOT NULL,
    PRIMARY KEY (path, name)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS package_files_by_name ON package_files (name);
CREATE TABLE IF NOT EXISTS package_depends (
    name     TEXT NOT NULL,
    position INTEGER NOT NULL,
    depends  TEXT NOT NULL,
    PRIMARY KEY (name, depends)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS package_depends_by_target ON package_depends (depends);
"""
CACHE_TABLE = """CREATE TABLE IF NOT EXISTS repo_cache (
    name TEXT NOT NULL,
    version TEXT NOT NULL,
    hash TEXT NOT NULL,
    url TEXT NOT NULL,
    repository TEXT NOT NULL,
    depends TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (name, version, repository)
)"""

# (name, version, repository, depends) of the cache; "old" is no longer configured.
CACHE = [
    ("app", "1.0", "core", "libfoo@1.0,libbar"),
    ("app", "2.0", "core", "libfoo,libbar"),
    ("app", "3.0", "extra", ""),
    ("libfoo", "1.0", "core", ""),
    ("libfoo", "1.10", "core", ""),
    ("libfoo", "1.9", "core", ""),
    ("libbar", "0.5", "extra", ""),
    ("LibZed", "1.0", "extra", "libfoo@1.9,libfoo"),
    ("legacy", "0.1", "core", "libbar@0.5"),
    ("tool", "1.0", "old", ""),
]

# name: (version, manifest text or None, reason, recorded dependencies). `legacy` and `Zed`
# are always untracked; app's recorded dependencies differ from what the cache says now.
INSTALLED = {
    "app": ("1.0", "/usr/bin/app\n/usr/share/app\n/usr/share/app/data\n/usr/lib/shared.so\n",
            "explicit", ["libfoo"]),
    "libfoo": ("1.0", "/usr/lib/libfoo.so\n/usr/lib/shared.so\n", "dependency", []),
    "libbar": ("0.5", None, "dependency", []),
    "orphan": ("2.0", "/usr/lib/orphan.so\r\n", "dependency", []),
    "legacy": ("0.1", "/opt/legacy/bin\n/usr/lib/shared.so\n", None, None),
    "Zed": ("1", None, None, None),
}
INSTALLED_AT = "2026-01-02 03:04:05"


def manifest_lines(text):
    return [line.rstrip("\r") for line in text.splitlines() if line] if text else []


def write_db(box, inside, script, rows_sql=(), ):
    path = box.path(inside)
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    con = sqlite3.connect(path)
    try:
        con.executescript(script)
        for sql, params in rows_sql:
            con.execute(sql, params)
        con.commit()
    finally:
        con.close()
    os.chmod(path, 0o644)


def write_state(box, tracked):
    """The installed set, the manifests and the cache above; ownership tables when tracked."""
    box.set_repositories("http://127.0.0.1:9/core core\nhttp://127.0.0.1:9/extra extra\n")
    rows = []
    for name, (version, manifest, reason, depends) in INSTALLED.items():
        rows.append(("INSERT INTO packages VALUES (?, ?, 'official', ?)",
                     (name, version, INSTALLED_AT)))
        if manifest is not None:
            box.write(f"{MANIFESTS}/{name}.list", manifest)
        if tracked and reason is not None:
            rows.append(("INSERT INTO package_reasons VALUES (?, ?)", (name, reason)))
            for line in manifest_lines(manifest):
                rows.append(("INSERT INTO package_files VALUES (?, ?)", (line, name)))
            for position, target in enumerate(depends):
                rows.append(("INSERT INTO package_depends VALUES (?, ?, ?)",
                             (name, position, target)))
    if tracked:
        # Rows of a package that is no longer installed are ignored.
        rows += [("INSERT INTO package_reasons VALUES ('ghost', 'dependency')", ()),
                 ("INSERT INTO package_files VALUES ('/usr/bin/app', 'ghost')", ()),
                 ("INSERT INTO package_depends VALUES ('ghost', 0, 'orphan')", ())]
    write_db(box, LOCAL_DB, PACKAGES_TABLE + ";" + (OWNERSHIP_TABLES if tracked else ""), rows)
    write_db(box, CACHE_DB, CACHE_TABLE, [
        ("INSERT INTO repo_cache VALUES (?, ?, 'h', 'u', ?, ?)", row) for row in CACHE])


def info_block(name, version, depends, required_by, available, reason=None, files=None):
    lines = [("Name", name), ("Version", version)]
    if reason is not None:
        lines += [("Reason", reason), ("Origin", "official"), ("Installed", INSTALLED_AT)]
    lines += [("Depends", depends), ("Required by", required_by)]
    if files is not None:
        lines.append(("Files", str(files)))
    lines.append(("Available", available))
    return "".join(f"{label:<12}: {value}\n" for label, value in lines)


SHARED = "/usr/lib/shared.so is owned by {} {}\n"
LIBZED_INFO = info_block("LibZed", "(not installed)", "libfoo", "None", "1.0 (extra)")

# Answers that do not depend on whether the packages are tracked: (args, stdout, stderr,
# status, working folder).
COMMON_CASES = [
    (("list",), "Zed 1\napp 1.0\nlegacy 0.1\nlibbar 0.5\nlibfoo 1.0\norphan 2.0\n", "", 0, "/"),
    (("list", "--upgradable"), "app 1.0 -> 2.0\nlibfoo 1.0 -> 1.9\n", "", 0, "/"),
    (("files", "app", "orphan", "libbar", "libfoo"),
     "app /usr/bin/app\napp /usr/share/app\napp /usr/share/app/data\napp /usr/lib/shared.so\n"
     "orphan /usr/lib/orphan.so\n"
     "libfoo /usr/lib/libfoo.so\nlibfoo /usr/lib/shared.so\n", "", 0, "/"),
    (("files", "libfoo", "tool"), "", "Error: ERROR: Package 'tool' is not installed\n", 1, "/"),
    (("owner", "/usr/lib/shared.so"),
     SHARED.format("app", "1.0") + SHARED.format("legacy", "0.1") + SHARED.format("libfoo", "1.0"),
     "", 0, "/"),
    (("owner", "//usr/share/./app/../app//data/", "libfoo.so", "../lib/orphan.so"),
     "/usr/share/app/data is owned by app 1.0\n/usr/lib/libfoo.so is owned by libfoo 1.0\n"
     "/usr/lib/orphan.so is owned by orphan 2.0\n", "", 0, "/usr/lib"),
    (("owner", "/nowhere", "/usr/bin/app", "/../opt/legacy/bin", "/usr/lib"),
     "/usr/bin/app is owned by app 1.0\n/opt/legacy/bin is owned by legacy 0.1\n",
     "ERROR: No package owns /nowhere\nERROR: No package owns /usr/lib\n", 1, "/"),
    (("search", "lib"),
     "LibZed 1.0 (extra)\nlibbar 0.5 (extra) [installed]\nlibfoo 1.9 (core) [installed: 1.0]\n",
     "", 0, "/"),
    (("search", "LIB", "zE"), "LibZed 1.0 (extra)\n", "", 0, "/"),
    (("search", "app"), "app 2.0 (core) [installed: 1.0]\n", "", 0, "/"),
    (("search", "tool"), "", "", 1, "/"),
    (("search", "lib", "nomatch"), "", "", 1, "/"),
    (("info", "app", "tool"), "", "Error: ERROR: Package 'tool' was not found\n", 1, "/"),
]



def libzed_and_libfoo(reason):
    return (("info", "LibZed", "libfoo"),
            LIBZED_INFO + "\n" + info_block("libfoo", "1.0", "None", "app",
                                            "1.9 (core), 1.10 (core), 1.0 (core)", reason, 2),
            "", 0, "/")


TRACKED_CASES = [
    (("list", "--orphans"), "orphan 2.0\n", "", 0, "/"),
    libzed_and_libfoo("dependency"),
    (("info", "app", "libbar", "Zed"),
     info_block("app", "1.0", "libfoo", "None", "2.0 (core), 1.0 (core), 3.0 (extra)",
                "explicit", 4) + "\n"
     + info_block("libbar", "0.5", "None", "legacy", "0.5 (extra)", "dependency", 0) + "\n"
     + info_block("Zed", "1", "None", "None", "None", "explicit", 0), "", 0, "/"),
]

UNTRACKED_CASES = [
    (("list", "--orphans"), "", "", 0, "/"),
    libzed_and_libfoo("explicit"),
    (("info", "app", "libbar"),
     info_block("app", "1.0", "libfoo, libbar", "None", "2.0 (core), 1.0 (core), 3.0 (extra)",
                "explicit", 4) + "\n"
     + info_block("libbar", "0.5", "None", "app, legacy", "0.5 (extra)", "explicit", 0),
     "", 0, "/"),
]


class QueryTable(unittest.TestCase):
    """Each command's forms, empty and error cases, on a prepared installed set."""

    maxDiff = None

    def run_cases(self, tracked, cases):
        with Sandbox() as box:
            write_state(box, tracked)
            before = {db: os.stat(box.path(db)).st_mtime_ns for db in (LOCAL_DB, CACHE_DB)}
            for args, out, err, status, cwd in cases:
                with self.subTest(tracked=tracked, args=args):
                    done = box.vesk(*args, cwd=cwd)
                    self.assertEqual((done.stdout, done.stderr, done.status), (out, err, status))
            self.assertEqual(
                {db: os.stat(box.path(db)).st_mtime_ns for db in (LOCAL_DB, CACHE_DB)}, before)
            self.assertFalse(box.exists("/run/vesk.lock"))

    def test_tracked(self):
        self.run_cases(True, COMMON_CASES + TRACKED_CASES)

    def test_untracked(self):
        self.run_cases(False, COMMON_CASES + UNTRACKED_CASES)


class MissingDatabases(unittest.TestCase):
    """Before any vesk ran: empty answers, and nothing created."""

    def test_nothing_installed_nothing_created(self):
        cases = [
            (("list",), "", "", 0),
            (("list", "--upgradable"), "", "", 0),
            (("list", "--orphans"), "", "", 0),
            (("search", "lib"), "", "", 1),
            (("files", "app"), "", "Error: ERROR: Package 'app' is not installed\n", 1),
            (("info", "app"), "", "Error: ERROR: Package 'app' was not found\n", 1),
            (("owner", "/usr/bin/env"), "", "ERROR: No package owns /usr/bin/env\n", 1),
            (("add", "--dry-run", "app"), "Resolving packages and dependencies...\n",
             "Error: ERROR: Package app not found in repositories.\n\nCaused by:\n    ERROR: "
             "Unable to find package in local repository. Did you run 'vesk update'?\n", 1),
        ]
        with Sandbox() as box:
            box.set_repositories("http://127.0.0.1:9 core\n")
            for args, out, err, status in cases:
                with self.subTest(args=args):
                    done = box.vesk(*args)
                    self.assertEqual((done.stdout, done.stderr, done.status), (out, err, status))
            for folder in ("/var/lib/vesk", "/var/cache/vesk", "/tmp/vesk", MANIFESTS):
                self.assertFalse(box.exists(folder), folder)

    def test_local_db_without_its_table_reads_as_empty(self):
        with Sandbox() as box:
            write_db(box, LOCAL_DB, "CREATE TABLE other (x)")
            done = box.vesk("list")
            self.assertEqual((done.stdout, done.stderr, done.status), ("", "", 0))
            self.assertEqual(box.query(LOCAL_DB, "SELECT name FROM sqlite_master"), [("other",)])

    def test_untrusted_database_folder_is_refused(self):
        with Sandbox() as box:
            write_state(box, False)
            os.chmod(box.path("/var/lib/vesk"), 0o777)
            done = box.vesk("list")
            self.assertEqual((done.stdout, done.stderr, done.status),
                             ("", "Error: ERROR: Refusing to use /var/lib/vesk: writable by group "
                                  "or others\n", 1))


NOBODY = ("--reuid=65534", "--regid=65534", "--clear-groups", "/usr/local/bin/vesk")


class RealInstalls(VeskTestCase):
    """What `vesk add` itself records, read back, also by a user who is not root."""

    maxDiff = None

    def setUp(self):
        super().setUp()
        self.repo.add("lib", "1", data={"usr/local/lib/q/libq.so": "so"})
        self.repo.add("app", "2", depends=["lib"], data={"usr/local/bin/app": "#!/bin/sh\n"})
        self.repo.add("extra", "1", data={})
        self.publish_and_update()

    def as_nobody(self, *args):
        return self.box.run(*NOBODY, *args, program="/usr/bin/setpriv")

    def test_queries_after_add_as_root_and_as_another_user(self):
        self.assert_ok("add", "lib", "app")
        manifest = self.box.read(f"{MANIFESTS}/app.list").splitlines()
        self.assertIn("/usr/local/bin/app", manifest)
        cases = [
            (("list",), "app 2\nlib 1\n", "", 0),
            (("list", "--orphans"), "", "", 0),
            (("list", "--upgradable"), "", "", 0),
            (("files", "app"), "".join(f"app {line}\n" for line in manifest), "", 0),
            (("owner", "/usr/local/bin/app", "/usr/local/lib/q/libq.so"),
             "/usr/local/bin/app is owned by app 2\n/usr/local/lib/q/libq.so is owned by lib 1\n",
             "", 0),
            (("search", "a"), "app 2 (core) [installed]\nextra 1 (core)\n", "", 0),
            (("add", "-n", "extra", "app"),
             "Resolving packages and dependencies...\n"
             "WARN: 'app' is already installed. It will be re-installed\n"
             "Dependency 'lib' already satified\n"
             "The following packages will be installed:\n| extra (v1) | | app (v2) | \n\n", "", 0),
        ]
        for runner in (self.vesk, self.as_nobody):
            for args, out, err, status in cases:
                with self.subTest(runner=runner.__name__, args=args):
                    done = runner(*args)
                    self.assertEqual((done.stdout, done.stderr, done.status), (out, err, status))
        info = self.as_nobody("info", "lib").stdout.splitlines()
        self.assertEqual(info[:4], ["Name        : lib", "Version     : 1",
                                    "Reason      : explicit", "Origin      : official"])
        self.assertEqual(info[5:], ["Depends     : None", "Required by : app",
                                    f"Files       : {len(self.box.read(f'{MANIFESTS}/lib.list').splitlines())}",
                                    "Available   : 1 (core)"])

    def test_a_mutating_command_as_another_user_still_fails(self):
        done = self.as_nobody("add", "extra")
        self.assertEqual(done.status, 1)
        self.assertEqual(self.box.installed(), {})


class DryRun(VeskTestCase):
    """`add -n` prints what add prints up to the plan, then stops: no download, no change."""

    maxDiff = None

    def test_dry_run_prints_the_plan_of_the_real_add_and_downloads_nothing(self):
        self.repo.add("lib", "1", data={"usr/local/lib/libl": "l"})
        self.repo.add("app", "1", depends=["lib"], data={"usr/local/bin/app": "a"})
        self.publish_and_update()
        served = self.repo.served()
        # Another vesk holds the run lock: a dry run does not wait for it.
        with open(self.box.path("/run/vesk.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            runs = {flags: self.vesk("add", *flags, "app", timeout=20)
                    for flags in (("-n",), ("--dry-run",), ("-fn",), ("--force", "-n"))}
        for flags, done in runs.items():
            with self.subTest(flags=flags):
                self.assertEqual(done.status, 0, done)
                self.assertEqual(done.stdout,
                                 "Resolving packages and dependencies...\n"
                                 "The following packages will be installed:\n"
                                 "| lib (v1) | | app (v1) | \n\n")
                self.assertEqual(done.stderr, "")
        self.assertEqual(self.repo.served(), served)
        self.assertEqual(self.box.installed(), {})
        self.assertFalse(self.box.exists("/tmp/vesk"))

        self.assert_ok("add", "lib")
        cases = [
            (("-n", "app"), "Dependency 'lib' already satified\n", "| app (v1) | "),
            (("-n", "-f", "app"), "WARN: 'lib' is already installed. It will be re-installed\n",
             "| lib (v1) | | app (v1) | "),
        ]
        for args, middle, plan in cases:
            with self.subTest(args=args):
                done = self.assert_ok("add", *args)
                self.assertEqual(done.stdout,
                                 "Resolving packages and dependencies...\n" + middle +
                                 "The following packages will be installed:\n" + plan + "\n\n")
        real = self.assert_ok("add", "-f", "app")
        self.assertTrue(real.stdout.startswith(done.stdout), real.stdout)
        self.assertEqual(self.box.installed(), {"app": "1", "lib": "1"})

    def test_dry_run_fails_as_add_does(self):
        self.publish_and_update()
        dry = self.vesk("add", "-n", "nosuch")
        real = self.vesk("add", "nosuch")
        self.assertEqual((dry.stdout, dry.stderr, dry.status),
                         (real.stdout, real.stderr, real.status))
        self.assertEqual(dry.status, 1)


if __name__ == "__main__":
    unittest.main()
