"""`--json` on the query commands, `vesk why` and `vesk tree`.

Every document is parsed, validated against the schema shipped in schema/, and compared with
the text form of the same state.
"""

import json
import os
import shutil
import sqlite3
import subprocess
import unittest

import jsonschema

from fixture import VeskTestCase
from pkgbuild import File
from sandbox import Sandbox
from test_query import (CACHE_DB, CACHE_TABLE, INSTALLED_AT, LOCAL_DB, OWNERSHIP_TABLES,
                        PACKAGES_TABLE, write_db, write_state)

SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "schema")
INSTALLED_AT_SECONDS = 1767323045  # INSTALLED_AT, UTC


def schema(name):
    with open(os.path.join(SCHEMAS, f"{name}.schema.json"), encoding="utf-8") as f:
        return json.load(f)


class JsonCase(unittest.TestCase):
    maxDiff = None

    def document(self, box, name, *args, status=0):
        """Runs `vesk ARGS --json`: its parsed document, valid against its schema, after the
        same run's standard output held that document alone."""
        done = box.vesk(*args, "--json")
        self.assertEqual(done.status, status, done.stderr)
        self.assertTrue(done.stdout.endswith("}\n"), done.stdout)
        self.assertEqual(done.stdout.count("\n"), 1, done.stdout)
        parsed = json.loads(done.stdout)
        jsonschema.validate(parsed, schema(name))
        self.assertEqual(parsed["schema"], 1)
        return parsed

    def text(self, box, *args):
        return box.vesk(*args).stdout


class QueryDocuments(JsonCase):
    """list, info, files, owner and search on the prepared set of test_query."""

    def test_each_query_matches_its_text_form(self):
        with Sandbox() as box:
            write_state(box, True)
            box.write("/etc/vesk/vesk.conf", "HoldPackages = libfoo\n")
            for args in (("list",), ("list", "--upgradable"), ("list", "--orphans")):
                with self.subTest(args=args):
                    packages = self.document(box, "list", *args)["packages"]
                    lines = [f"{p['name']} {p['version']}" for p in packages]
                    if args[1:] == ("--upgradable",):
                        lines = [f"{line} -> {p['upgradable_to']}" + (" [held]" if p["held"] else "")
                                 for line, p in zip(lines, packages)]
                    self.assertEqual(lines, self.text(box, *args).splitlines())
            listed = {p["name"]: p for p in self.document(box, "list", "list")["packages"]}
            self.assertEqual(listed["libfoo"], {
                "name": "libfoo", "version": "1.0", "reason": "dependency", "origin": "official",
                "installed_at": INSTALLED_AT_SECONDS, "held": True, "upgradable_to": "1.9"})
            self.assertEqual((listed["legacy"]["reason"], listed["legacy"]["upgradable_to"],
                              listed["legacy"]["held"]), ("explicit", None, False))

            info = self.document(box, "info", "info", "libbar", "LibZed")["packages"]
            self.assertEqual(info, [
                {"name": "libbar", "version": "0.5", "installed": True, "reason": "dependency",
                 "origin": "official", "installed_at": INSTALLED_AT_SECONDS, "depends": [],
                 "required_by": ["legacy"], "files": 0},
                {"name": "LibZed", "version": "1.0", "installed": False, "repository": "extra",
                 "depends": ["libfoo"]}])
            text = self.text(box, "info", "libbar", "LibZed")
            self.assertIn("Required by : legacy\n", text)
            self.assertIn("Depends     : libfoo\n", text)

            files = self.document(box, "files", "files", "app", "orphan")["files"]
            self.assertEqual([f"{f['package']} {f['path']}" for f in files],
                             self.text(box, "files", "app", "orphan").splitlines())

            owners = self.document(box, "owner", "owner", "/usr/lib/shared.so", "/nowhere",
                                   status=1)["owners"]
            self.assertEqual(owners[1], {"path": "/nowhere", "packages": []})
            self.assertEqual(
                [f"{o['path']} is owned by {p['name']} {p['version']}"
                 for o in owners for p in o["packages"]],
                self.text(box, "owner", "/usr/lib/shared.so").splitlines())

            results = self.document(box, "search", "search", "lib")["results"]
            self.assertEqual(
                [(r["name"], r["version"], r["repository"], r["installed"]) for r in results],
                [("LibZed", "1.0", "extra", False), ("libbar", "0.5", "extra", True),
                 ("libfoo", "1.9", "core", True)])
            self.assertEqual([f"{r['name']} {r['version']} ({r['repository']})" for r in results],
                             [line.split(" [")[0] for line in
                              self.text(box, "search", "lib").splitlines()])
            self.assertEqual(self.document(box, "search", "search", "nomatch", status=1),
                             {"schema": 1, "results": []})

    def test_errors_keep_the_report_and_warnings_stay_off_standard_output(self):
        with Sandbox() as box:
            write_state(box, True)
            box.write("/etc/vesk/vesk.conf", "NoSuchSetting = 1\n")
            done = box.vesk("list", "--json")
            self.assertEqual(done.status, 0)
            self.assertEqual(done.stderr,
                             "WARN: /etc/vesk/vesk.conf:1: unknown setting 'NoSuchSetting'\n")
            jsonschema.validate(json.loads(done.stdout), schema("list"))
            for args, err in [
                    (("files", "tool"), "Error: ERROR: Package 'tool' is not installed\n"),
                    (("info", "tool"), "Error: ERROR: Package 'tool' was not found\n"),
                    (("why", "tool"), "Error: ERROR: Package 'tool' is not installed\n")]:
                with self.subTest(args=args):
                    done = box.vesk(*args, "--json")
                    self.assertEqual((done.stdout, done.status), ("", 1))
                    self.assertTrue(done.stderr.endswith(err), done.stderr)


    def test_upgradable_to_is_what_upgrade_moves_to(self):
        # (installed, newest in the repository, version order) -> what upgrade would move to:
        # under text order any other version, under natural order only a later one.
        cases = [("1.0", "1.9", "text", "1.9"), ("2.0", "1.9", "text", "1.9"),
                 ("1.0", "1.0", "text", None), ("1.9", "1.10", "text", "1.10"),
                 ("1.9", "1.10", "natural", "1.10"), ("1.10", "1.9", "natural", None)]
        for installed, available, order, expected in cases:
            with self.subTest(installed=installed, available=available, order=order):
                with Sandbox() as box:
                    box.set_repositories("http://127.0.0.1:9/core core\n")
                    box.write("/etc/vesk/vesk.conf", f"VersionOrder = {order}\n")
                    write_db(box, LOCAL_DB, PACKAGES_TABLE, [
                        ("INSERT INTO packages VALUES ('p', ?, 'official', ?)",
                         (installed, INSTALLED_AT))])
                    write_db(box, CACHE_DB, CACHE_TABLE, [
                        ("INSERT INTO repo_cache VALUES ('p', ?, 'h', 'u', 'core', '')",
                         (available,))])
                    listed = self.document(box, "list", "list")["packages"]
                    self.assertEqual(listed[0]["upgradable_to"], expected)
                    upgradable = self.document(box, "list", "list", "--upgradable")["packages"]
                    self.assertEqual([p["upgradable_to"] for p in upgradable],
                                     [expected] if expected else [])
                    self.assertEqual(self.text(box, "list", "--upgradable"),
                                     f"p {installed} -> {expected}\n" if expected else "")


class LockAndCheck(VeskTestCase, JsonCase):
    def test_lock_and_check_match_their_text_forms(self):
        self.repo.add("app", "1", data=[File("opt/app/a", "A"), File("opt/app/b", "B"),
                                        File("etc/app.conf", "c")])
        self.repo.add("lib", "1", data={"opt/lib/x": "x"})
        self.publish_and_update()
        self.assert_ok("add", "app", "lib")
        lock = self.document(self.box, "lock", "lock")["packages"]
        self.assertEqual(["# vesk lock 1"] + [f"{p['name']} {p['version']} {p['sha256']}"
                                              for p in lock],
                         self.text(self.box, "lock").splitlines())

        os.unlink(self.box.path("/opt/app/a"))
        os.chmod(self.box.path("/opt/app/b"), 0o600)
        with open(self.box.path("/etc/app.conf"), "w") as f:
            f.write("edited")
        report = self.document(self.box, "check", "check", status=1)
        self.assertEqual(report["differences"], [
            {"package": "app", "path": "/etc/app.conf", "kind": "configuration", "was": None,
             "now": None},
            {"package": "app", "path": "/opt/app/a", "kind": "missing", "was": None, "now": None},
            {"package": "app", "path": "/opt/app/b", "kind": "mode", "was": "0644",
             "now": "0600"}])
        self.assertEqual((report["not_checked"], report["packages"], report["altered"]),
                         ([], 2, 2))
        text = self.text(self.box, "check").splitlines()
        self.assertEqual(text[:-1], ["app: /etc/app.conf: modified configuration file",
                                     "app: /opt/app/a: missing",
                                     "app: /opt/app/b: mode changed (0644 -> 0600)"])
        self.assertEqual(text[-1], f"2 packages, {report['files']} files checked, 2 altered")


# name: (version, reason, dependencies): a diamond under app, a cycle, a missing dependency
# and an orphan.
GRAPH = {
    "app": ("1", "explicit", ["ui", "net"]),
    "ui": ("1", "dependency", ["core"]),
    "net": ("1", "dependency", ["core"]),
    "core": ("2", "dependency", ["libc"]),
    "libc": ("3", "dependency", []),
    "tool": ("1", "explicit", ["libc"]),
    "cyc-a": ("1", "explicit", ["cyc-b"]),
    "cyc-b": ("1", "dependency", ["cyc-a"]),
    "broken": ("1", "explicit", ["gone"]),
    "lonely": ("1", "dependency", []),
}
# Only available: what `tree` shows for a package that is not installed.
AVAILABLE = [("newapp", "2", "core", "libc,fresh@3"), ("fresh", "3", "core", ""),
             ("fresh", "1", "core", "")]


def write_graph(box):
    box.set_repositories("http://127.0.0.1:9/core core\n")
    rows = []
    for name, (version, reason, depends) in GRAPH.items():
        rows.append(("INSERT INTO packages VALUES (?, ?, 'official', ?)",
                     (name, version, INSTALLED_AT)))
        rows.append(("INSERT INTO package_reasons VALUES (?, ?)", (name, reason)))
        rows += [("INSERT INTO package_depends VALUES (?, ?, ?)", (name, i, d))
                 for i, d in enumerate(depends)]
    write_db(box, LOCAL_DB, PACKAGES_TABLE + ";" + OWNERSHIP_TABLES, rows)
    write_db(box, CACHE_DB, CACHE_TABLE, [
        ("INSERT INTO repo_cache VALUES (?, ?, 'h', 'u', ?, ?)", row) for row in AVAILABLE])


class WhyAndTree(JsonCase):
    def test_why(self):
        cases = [
            ("app", "app was installed explicitly\n", True, []),
            ("libc", "app -> net -> core -> libc\ntool -> libc\n", False,
             [["app", "net", "core", "libc"], ["tool", "libc"]]),
            # Two shortest chains: the one through the smaller name.
            ("core", "app -> net -> core\n", False, [["app", "net", "core"]]),
            ("cyc-b", "cyc-a -> cyc-b\n", False, [["cyc-a", "cyc-b"]]),
            ("cyc-a", "cyc-a was installed explicitly\n", True, []),
            ("lonely", "lonely is needed by no installed package (an orphan)\n", False, []),
        ]
        with Sandbox() as box:
            write_graph(box)
            for name, text, explicit, chains in cases:
                with self.subTest(name=name):
                    done = box.vesk("why", name)
                    self.assertEqual((done.stdout, done.stderr, done.status), (text, "", 0))
                    self.assertEqual(self.document(box, "why", "why", name),
                                     {"schema": 1, "name": name, "explicit": explicit,
                                      "chains": chains})
            done = box.vesk("why", "gone")
            self.assertEqual((done.stdout, done.stderr, done.status),
                             ("", "Error: ERROR: Package 'gone' is not installed\n", 1))

    def test_why_an_explicit_package_that_others_need_too(self):
        with Sandbox() as box:
            write_graph(box)
            con = sqlite3.connect(box.path(LOCAL_DB))
            con.execute("UPDATE package_reasons SET reason = 'explicit' WHERE name = 'ui'")
            con.commit()
            con.close()
            done = box.vesk("why", "ui")
            self.assertEqual(done.stdout, "ui was installed explicitly\napp -> ui\n")

    def test_tree(self):
        cases = [
            (("app",), "app 1\n  ui 1\n    core 2\n      libc 3\n  net 1\n    core 2 (see above)\n"),
            (("cyc-a",), "cyc-a 1\n  cyc-b 1\n    cyc-a 1 (see above)\n"),
            (("broken",), "broken 1\n  gone (missing)\n"),
            (("app", "--depth", "1"), "app 1\n  ui 1\n  net 1\n"),
            (("app", "--depth=0"), "app 1\n"),
            (("libc", "--reverse"),
             "libc 3\n  core 2\n    net 1\n      app 1\n    ui 1\n      app 1 (see above)\n"
             "  tool 1\n"),
            (("libc", "--reverse", "--depth", "2"), "libc 3\n  core 2\n    net 1\n    ui 1\n"
                                                    "  tool 1\n"),
            (("newapp",), "newapp 2\n  libc 3\n  fresh 3\n"),
        ]
        with Sandbox() as box:
            write_graph(box)
            for args, out in cases:
                with self.subTest(args=args):
                    done = box.vesk("tree", *args)
                    self.assertEqual((done.stdout, done.stderr, done.status), (out, "", 0))
            done = box.vesk("tree", "nosuch")
            self.assertEqual((done.stdout, done.stderr, done.status),
                             ("", "Error: ERROR: Package 'nosuch' was not found\n", 1))

    def test_tree_as_a_graph(self):
        with Sandbox() as box:
            write_graph(box)
            graphs = {args: box.vesk("tree", "--dot", *args) for args in
                      (("app",), ("broken",), ("libc", "--reverse"))}
        app = graphs[("app",)].stdout
        self.assertTrue(app.startswith("digraph vesk {\n") and app.endswith("}\n"), app)
        self.assertIn('  "app" [label="app 1", shape=box];\n', app)
        self.assertIn('  "core" [label="core 2"];\n', app)
        edges = [line for line in app.splitlines() if "->" in line]
        self.assertEqual(edges, ['  "app" -> "ui";', '  "ui" -> "core";', '  "core" -> "libc";',
                                 '  "app" -> "net";', '  "net" -> "core";'])
        self.assertIn('"gone" [label="gone (missing)", style=dashed]', graphs[("broken",)].stdout)
        self.assertIn('  "core" -> "libc";\n', graphs[("libc", "--reverse")].stdout)
        if shutil.which("dot") is None:
            self.skipTest("Graphviz is not installed (scripts/install-deps installs it)")
        for args, done in graphs.items():
            rendered = subprocess.run(["dot", "-Tsvg"], input=done.stdout, capture_output=True,
                                      text=True, check=False)
            self.assertEqual(rendered.returncode, 0, (args, rendered.stderr))


if __name__ == "__main__":
    unittest.main()
