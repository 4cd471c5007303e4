"""vesk-repo: archives it packs and indexes it writes are what `vesk` installs.

The packages are made from source folders by the real `vesk-repo pack`, the index by
`vesk-repo index`, served on 127.0.0.1, and installed by the real `vesk` in a sandbox.
"""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from fixture import VeskTestCase

PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
EXAMPLES = os.path.join(PROJECT, "examples")
OLD = 1_500_000_000


def vesk_repo(*args, env=None, cwd=None):
    done = subprocess.run([os.environ["VESK_REPO_BIN"], *args], capture_output=True, text=True,
                          env={**os.environ, **(env or {})}, cwd=cwd, stdin=subprocess.DEVNULL)
    return done


def write(path, content, mode=0o644, mtime=OLD):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)
    os.chmod(path, mode)
    os.utime(path, (mtime, mtime))


def metadata(name, version, **extra):
    return json.dumps({"name": name, "version": version, "description": f"{name} package",
                       "maintainer": "tests", "arch": "all", **extra})


class Publish(VeskTestCase):
    def setUp(self):
        super().setUp()
        self.sources = tempfile.mkdtemp(prefix="vesk-sources-")
        self.addCleanup(shutil.rmtree, self.sources, ignore_errors=True)

    def source(self, name, version, files=(), **extra):
        folder = os.path.join(self.sources, f"{name}-{version}")
        write(os.path.join(folder, "metadata.json"), metadata(name, version, **extra))
        for path, content, *mode in files:
            write(os.path.join(folder, path), content, *mode)
        return folder

    def pack(self, folder):
        done = vesk_repo("pack", folder, "-o", self.repo.folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def index(self, base=None):
        done = vesk_repo("index", self.repo.folder, "--base-url", base or self.repo.base + "/")
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def test_index_and_chunks_write_the_same_chunk_list(self):
        self.pack(self.source("hello", "1.0"))
        self.pack(self.source("tool", "2.0"))
        self.index()
        listed = os.path.join(self.repo.folder, "index.chunks")
        with open(listed, encoding="ascii") as f:
            written = f.read()
        with open(os.path.join(self.repo.folder, "index.json"), "rb") as f:
            index = f.read()
        whole = f"{len(index)} {hashlib.sha256(index).hexdigest()}"
        # A small index is one chunk.
        self.assertEqual(written, f"# vesk chunks 1\n{whole}\n{whole}\n")
        os.unlink(listed)
        done = vesk_repo("chunks", os.path.join(self.repo.folder, "index.json"))
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"Wrote {listed} (1 chunk)\n", ""))
        with open(listed, encoding="ascii") as f:
            self.assertEqual(f.read(), written)

        other = os.path.join(self.sources, "other.json")
        write(other, '{"a": [1], "b" 2}')
        done = vesk_repo("chunks", other)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, "", f"Error: {other}: not an index at byte 15\n"))
        self.assertFalse(os.path.exists(os.path.join(self.sources, "other.chunks")))

    def test_packed_diamond_installs_with_files_modes_links_and_hooks(self):
        self.pack(self.source("common", "1", [("data/usr/local/share/demo/common.txt", "c\n")]))
        lib = self.source("lib", "2.0", [
            ("data/usr/local/lib/demo/libdemo.so.2.0", "library", 0o755),
            ("data/usr/local/share/demo/gr\u00fc\u00dfe.txt", "utf-8 name"),
        ], depends=["common"])
        os.symlink("libdemo.so.2.0", os.path.join(lib, "data/usr/local/lib/demo/libdemo.so"))
        os.makedirs(os.path.join(lib, "data/usr/local/etc/demo"))
        os.chmod(os.path.join(lib, "data/usr/local/etc/demo"), 0o750)
        self.pack(lib)
        self.pack(self.source("data", "1", [
            ("data/usr/local/share/demo/data.txt", "d\n"),
            ("hooks/pre_install.sh", "echo pre-hook; test -e /usr/local/share/demo/data.txt "
                                     "|| echo before > /usr/local/share/hook-pre\n"),
            ("hooks/post_install.sh", "echo post-hook; cat /usr/local/share/demo/data.txt "
                                      "> /usr/local/share/hook-post\n"),
        ], depends=["common@1"], pre_install=True, post_install=True))
        self.pack(self.source("app", "1.0", [
            ("data/usr/local/bin/app", "#!/bin/sh\necho app runs\n", 0o755),
        ], depends=["lib", "data"]))
        done = self.index()
        self.assertEqual(done.stdout, f"Wrote {self.repo.folder}/index.json (4 archives)\n")

        update = self.assert_ok("update")
        self.assertIn("Updated 'core' repository (4 packages updated)", update.stdout)
        done = self.assert_ok("add", "app")
        self.assertEqual(done.stderr, "")
        self.assertIn("| common (v1) | | lib (v2.0) | | data (v1) | | app (v1.0) | ", done.stdout)
        self.assertIn("Executing pre-installation script...\npre-hook\n", done.stdout)
        self.assertIn("Executing post-installation script...\npost-hook\n", done.stdout)
        self.assertEqual(self.box.installed(),
                         {"common": "1", "lib": "2.0", "data": "1", "app": "1.0"})

        app = os.lstat(self.box.path("/usr/local/bin/app"))
        self.assertEqual(stat.S_IMODE(app.st_mode), 0o755)
        self.assertEqual(int(app.st_mtime), OLD)
        self.assertEqual(self.box.run(program="/usr/local/bin/app").stdout, "app runs\n")
        self.assertEqual(os.readlink(self.box.path("/usr/local/lib/demo/libdemo.so")),
                         "libdemo.so.2.0")
        self.assertEqual(self.box.read("/usr/local/lib/demo/libdemo.so"), "library")
        self.assertEqual(stat.S_IMODE(os.stat(self.box.path("/usr/local/etc/demo")).st_mode),
                         0o750)
        self.assertEqual(self.box.read("/usr/local/share/demo/gr\u00fc\u00dfe.txt"), "utf-8 name")
        self.assertEqual(self.box.read("/usr/local/share/hook-pre"), "before\n")
        self.assertEqual(self.box.read("/usr/local/share/hook-post"), "d\n")
        self.assertIn("/usr/local/lib/demo/libdemo.so",
                      self.box.read("/var/lib/vesk/manifest/lib.list").splitlines())

    def test_reindexing_publishes_a_newer_version_for_upgrade(self):
        self.pack(self.source("tool", "1.0", [("data/usr/local/share/tool", "one\n")]))
        self.index(self.repo.base)
        self.assert_ok("update")
        self.assert_ok("add", "tool")

        self.pack(self.source("tool", "1.1", [("data/usr/local/share/tool", "two\n")]))
        self.index(self.repo.base + "///")
        done = self.assert_ok("update")
        self.assertIn("INFO: 1 packages updates are available. Run 'vesk upgrade'\n", done.stdout)
        self.assert_ok("upgrade")
        self.assertEqual(self.box.installed(), {"tool": "1.1"})
        self.assertEqual(self.box.read("/usr/local/share/tool"), "two\n")

    def test_sample_packages_install_upgrade_and_remove(self):
        packages = os.path.join(EXAMPLES, "packages")
        for name in sorted(os.listdir(packages)):
            self.pack(os.path.join(packages, name))
        self.index()
        self.assert_ok("update")
        done = self.assert_ok("add", "hello")
        self.assertIn("greet-data: post-install hook: 5 greetings installed", done.stdout)
        self.assertEqual(self.box.run(program="/usr/local/bin/hello").stdout, "Hello, world!\n")
        self.assertEqual(self.box.run("Ada", "fr", program="/usr/local/bin/greet").stdout,
                         "Bonjour, Ada!\n")
        self.assertEqual(self.box.read("/var/lib/greet-data/hooks.log"),
                         "pre_install: greetings not placed yet\n"
                         "post_install: 5 greetings in /usr/local/share/greet/greetings.txt\n")

        self.pack(os.path.join(EXAMPLES, "packages-next", "hello"))
        self.index()
        self.assert_ok("update")
        self.assert_ok("upgrade")
        self.assertEqual(self.box.installed()["hello"], "1.1")
        self.assertEqual(self.box.run("-l", "de", "Velmora",
                                      program="/usr/local/bin/hello").stdout, "Hallo, Velmora!\n")

        self.assert_ok("remove", "hello", "libgreet", "greet-data", "greet-common")
        self.assertEqual(self.box.installed(), {})
        for gone in ("/usr/local/bin/hello", "/usr/local/bin/greet", "/usr/local/lib/greet",
                     "/usr/local/share/greet", "/usr/local/etc/greet.conf"):
            self.assertFalse(self.box.exists(gone), gone)

    @unittest.skipUnless(shutil.which("sqlite3"), "the completion reads the databases with sqlite3")
    def test_completion_offers_installed_packages_for_remove_and_offered_ones_for_add(self):
        for name in ("alpha", "beta", "bravo", "charlie"):
            self.pack(self.source(name, "1"))
        self.index()
        self.assert_ok("update")
        self.assert_ok("add", "bravo")
        self.assert_ok("add", "alpha")
        self.box.install_file(os.path.join(PROJECT, "completion", "vesk.bash"),
                              "/usr/share/bash-completion/completions/vesk", 0o644)

        def complete(*words):
            script = ("source /usr/share/bash-completion/completions/vesk\n"
                      'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))\n'
                      "_vesk; printf '%s\\n' \"${COMPREPLY[@]}\"\n")
            done = self.box.run("-c", script, "vesk", "vesk", *words, program="/bin/bash")
            self.assertEqual(done.status, 0, done.stderr)
            return done.stdout.split()

        self.assertEqual(complete("remove", ""), ["alpha", "bravo"])
        self.assertEqual(complete("remove", "alpha", "b"), ["bravo"])
        self.assertEqual(complete("add", "b"), ["beta", "bravo"])
        self.assertEqual(complete("add", "-"),
                         ["-f", "--force", "-n", "--dry-run", "--locked", "-h", "--help"])
        self.assertEqual(complete("add", "--locked", "/usr/local/bin/ves"),
                         ["/usr/local/bin/vesk"])
        self.assertEqual(complete("l"), ["list", "lock"])
        self.assertEqual(complete("re"), ["remove"])
        self.assertEqual(complete("files", ""), ["alpha", "bravo"])
        self.assertEqual(complete("info", ""), ["alpha", "beta", "bravo", "charlie"])
        self.assertEqual(complete("list", "--"),
                         ["--upgradable", "--orphans", "--json", "--help"])
        self.assertEqual(complete("owner", "/usr/local/bin/ves"), ["/usr/local/bin/vesk"])
        self.assertEqual(complete("help", "o"), ["owner"])
        self.assertEqual(complete("s"), ["search"])


class CommandLine(unittest.TestCase):
    """Statuses and streams of the program itself; no sandbox needed, nothing is installed."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vesk-repo-cli-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def test_completion_knows_every_subcommand_and_option(self):
        write(os.path.join(self.folder, "keys/repo.key"), "secret")
        write(os.path.join(self.folder, "keys/repo.pub"), "public")
        os.makedirs(os.path.join(self.folder, "repo"))

        def complete(*words):
            script = (f"source {os.path.join(PROJECT, 'completion', 'vesk-repo.bash')}\n"
                      'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))\n'
                      "_vesk_repo; printf '%s\\n' \"${COMPREPLY[@]}\"\n")
            done = subprocess.run(["bash", "-c", script, "bash", "vesk-repo", *words],
                                  cwd=self.folder, capture_output=True, text=True, check=False)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            return done.stdout.split()

        cases = [
            (("",), ["pack", "index", "keygen", "sign", "chunks", "help"]),
            (("help", ""), ["pack", "index", "keygen", "sign", "chunks"]),
            (("c",), ["chunks"]),
            (("chunks", "-"), ["-h", "--help"]),
            (("s",), ["sign"]),
            (("keygen", "-"), ["-o", "--output", "-h", "--help"]),
            (("keygen", ""), []),
            (("sign", "--"), ["--key", "--repo", "--valid-days", "--help"]),
            (("sign", "--key", "keys/repo.k"), ["keys/repo.key"]),
            (("sign", "--repo", ""), []),
            (("sign", "-k", "keys/repo.key", "keys/repo.p"), ["keys/repo.pub"]),
            (("index", "--s"), ["--sign"]),
            (("index", "--sign", "keys/repo.k"), ["keys/repo.key"]),
            (("index", "-d", ""), []),
            (("index", "re"), ["repo"]),
            (("pack", "--level", "1"), ["1", "19"]),
        ]
        for words, expected in cases:
            self.assertEqual(complete(*words), expected, words)

    def test_statuses_and_streams(self):
        done = vesk_repo("--version")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "vesk-repo 1.1.0\n", ""))
        done = vesk_repo()
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertIn("Usage: vesk-repo <COMMAND>", done.stderr)
        done = vesk_repo("pack", "a", "b")
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertTrue(done.stderr.startswith("error: unexpected argument 'b' found\n"))

        write(os.path.join(self.folder, "bad/metadata.json"), '{"name": "x"}')
        done = vesk_repo("pack", "bad", cwd=self.folder)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, "", "Error: bad/metadata.json: missing field `version` "
                                 "at line 1 column 13\n"))
        write(os.path.join(self.folder, "repo/broken.tar.zst"), "not zstd")
        done = vesk_repo("index", "repo", "--base-url", "http://127.0.0.1:1", cwd=self.folder)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, "", "Error: repo/broken.tar.zst: not a valid zstd-compressed tar "
                                 "archive: Unknown frame descriptor\n"))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "repo/index.json")))

    def test_source_date_epoch_from_the_environment(self):
        source = os.path.join(self.folder, "src")
        write(os.path.join(source, "metadata.json"), metadata("p", "1"))
        write(os.path.join(source, "data/file"), "x")
        env = {"SOURCE_DATE_EPOCH": str(OLD - 10)}
        self.assertEqual(vesk_repo("pack", source, "-o", "a", env=env, cwd=self.folder).returncode,
                         0)
        os.utime(os.path.join(source, "data/file"), (OLD + 10, OLD + 10))
        done = vesk_repo("pack", source, "-o", "b", env=env, cwd=self.folder)
        self.assertEqual(done.stdout, "Wrote b/p-1.tar.zst (p 1)\n")
        with open(os.path.join(self.folder, "a/p-1.tar.zst"), "rb") as a, \
                open(os.path.join(self.folder, "b/p-1.tar.zst"), "rb") as b:
            self.assertEqual(a.read(), b.read())

        done = vesk_repo("pack", source, env={"SOURCE_DATE_EPOCH": "yesterday"}, cwd=self.folder)
        self.assertEqual((done.returncode, done.stderr),
                         (1, "Error: SOURCE_DATE_EPOCH must be a whole number of seconds, "
                             "not `yesterday`\n"))


if __name__ == "__main__":
    unittest.main()
