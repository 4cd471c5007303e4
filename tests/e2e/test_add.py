"""`vesk add`: resolution, download, verification, unpacking, hooks, placement, registration."""

import json
import os
import stat
import unittest

from fixture import VeskTestCase
from pkgbuild import File, Folder, Symlink

NOT_FOUND = ("Error: ERROR: Package {} not found in repositories.\n\nCaused by:\n"
             "    ERROR: Unable to find package in local repository. Did you run 'vesk update'?\n")


class Install(VeskTestCase):
    def test_diamond_installs_dependencies_first_with_files_in_place(self):
        self.repo.add("a", "1.0", depends=["b", "c"], data=[
            File("usr/local/bin/a-tool", "#!/bin/sh\necho a\n", mode=0o755, mtime=1_500_000_000),
            Symlink("usr/local/bin/a-link", "a-tool"),
            Folder("usr/local/share/a", mode=0o750),
        ])
        self.repo.add("b", "1.0", depends=["d"], data={"usr/local/share/b.txt": "b"})
        self.repo.add("c", "2.0", depends=["d"], data={"usr/local/share/c.txt": "c"})
        self.repo.add("d", "0.1", data={"usr/local/share/d.txt": "d"})
        self.publish_and_update()

        done = self.assert_ok("add", "a")
        self.assertEqual(done.stdout,
                         "Resolving packages and dependencies...\n"
                         "The following packages will be installed:\n"
                         "| d (v0.1) | | b (v1.0) | | c (v2.0) | | a (v1.0) | \n\n"
                         "Processing 'd'...\nProcessing 'b'...\nProcessing 'c'...\n"
                         "Processing 'a'...\nDone.\n")
        self.assertEqual(done.stderr, "")
        self.assertEqual(self.box.installed(), {"a": "1.0", "b": "1.0", "c": "2.0", "d": "0.1"})
        self.assertEqual(
            self.box.query("/var/lib/vesk/local.db", "SELECT DISTINCT origin FROM packages"),
            [("official",)])

        tool = os.lstat(self.box.path("/usr/local/bin/a-tool"))
        self.assertEqual(stat.S_IMODE(tool.st_mode), 0o755)
        self.assertEqual(int(tool.st_mtime), 1_500_000_000)
        self.assertEqual(os.readlink(self.box.path("/usr/local/bin/a-link")), "a-tool")
        self.assertEqual(stat.S_IMODE(os.stat(self.box.path("/usr/local/share/a")).st_mode),
                         0o750)
        self.assertEqual(self.box.read("/usr/local/share/d.txt"), "d")
        manifest = self.box.read("/var/lib/vesk/manifest/a.list").splitlines()
        self.assertEqual(manifest[0], "/usr")
        self.assertEqual(set(manifest), {"/usr", "/usr/local", "/usr/local/bin",
                                         "/usr/local/bin/a-tool", "/usr/local/bin/a-link",
                                         "/usr/local/share", "/usr/local/share/a"})
        self.assertEqual(os.listdir(self.box.path("/tmp/vesk/downloads")), [])
        self.assertEqual(os.listdir(self.box.path("/tmp/vesk/extracted")), [])
        # d was fetched once, although two packages need it.
        self.assertEqual([p for p in self.repo.served() if "d-0.1" in p], ["/d-0.1.tar.zst"])

    def test_installed_dependencies_with_and_without_force(self):
        self.repo.add("app", "1", depends=["lib"])
        self.repo.add("tool", "1", depends=["lib"])
        self.repo.add("lib", "1")
        self.publish_and_update()
        self.assert_ok("add", "lib")

        done = self.assert_ok("add", "app", "tool", "lib")
        self.assertEqual(done.stdout,
                         "Resolving packages and dependencies...\n"
                         "Dependency 'lib' already satified\n"
                         "Dependency 'lib' already satified\n"
                         "WARN: 'lib' is already installed. It will be re-installed\n"
                         "The following packages will be installed:\n"
                         "| app (v1) | | tool (v1) | | lib (v1) | \n\n"
                         "Processing 'app'...\nProcessing 'tool'...\nProcessing 'lib'...\nDone.\n")

        done = self.assert_ok("add", "--force", "app")
        self.assertIn("WARN: 'app' is already installed. It will be re-installed\n"
                      "WARN: 'lib' is already installed. It will be re-installed\n", done.stdout)
        self.assertIn("| lib (v1) | | app (v1) | \n\n", done.stdout)

    def test_version_choice_pins_and_repository_order(self):
        self.repo.add("p", "1.9")
        self.repo.add("p", "1.10")
        self.repo.publish()
        other = self.other_repository()
        other.add("p", "9.9")
        other.add("q", "2.0")
        other.publish()
        self.assert_ok("update")

        self.assertIn("| p (v1.9) |", self.assert_ok("add", "p").stdout)
        done = self.assert_ok("add", "p@1.10", "q")
        self.assertIn("| p (v1.10) | | q (v2.0) |", done.stdout)
        self.assertEqual(self.box.installed(), {"p": "1.10", "q": "2.0"})
        self.assertIn("/p-1.10.tar.zst", self.repo.served())

    def other_repository(self):
        from fixture import Repository
        other = Repository()
        self.addCleanup(other.close)
        self.box.set_repositories(f"{self.repo.base} core\n{other.base} extra\n")
        return other

    def test_unknown_packages_fail_before_anything_is_downloaded(self):
        self.repo.add("app", "1", depends=["ok", "missing"])
        self.repo.add("ok", "1")
        self.publish_and_update()
        cases = [
            (("add", "nosuch"), "nosuch"),
            (("add", "app"), "missing"),
            (("add", "ok@"), "ok"),
        ]
        for args, name in cases:
            with self.subTest(args=args):
                done = self.assert_fails(*args)
                self.assertEqual(done.stderr, NOT_FOUND.format(name))
                self.assertEqual(done.stdout, "Resolving packages and dependencies...\n")
        self.assertFalse(any(p.endswith(".tar.zst") for p in self.repo.served()))
        self.assertEqual(self.box.installed(), {})

    def test_dependency_cycle_is_installed_in_the_order_resolution_finishes_it(self):
        self.repo.add("a", "1", depends=["b"], data={"usr/local/share/a": "a"})
        self.repo.add("b", "1", depends=["c"], data={"usr/local/share/b": "b"})
        self.repo.add("c", "1", depends=["a"], data={"usr/local/share/c": "c"})
        self.publish_and_update()
        done = self.assert_ok("add", "a")
        self.assertEqual(done.stdout,
                         "Resolving packages and dependencies...\n"
                         "WARN: Dependency cycle: a -> b -> c -> a; installing in the order "
                         "shown\n"
                         "The following packages will be installed:\n"
                         "| c (v1) | | b (v1) | | a (v1) | \n\n"
                         "Processing 'c'...\nProcessing 'b'...\nProcessing 'a'...\nDone.\n")
        self.assertEqual(done.stderr, "")
        self.assertEqual(self.box.installed(), {"a": "1", "b": "1", "c": "1"})
        self.assertEqual(self.box.read("/usr/local/share/c"), "c")

    def test_a_deep_chain_resolves_without_exhausting_the_stack(self):
        depth = 10_000
        index = {f"p{i}": [{"version": "1", "hash": "0", "url": "http://127.0.0.1:1/x",
                            "depends": [f"p{i + 1}"]}] for i in range(depth)}
        self.repo.write_index(json.dumps(index))
        self.assert_ok("update")
        done = self.assert_fails("add", "p0")
        self.assertEqual(done.stderr, NOT_FOUND.format(f"p{depth}"))

    def test_hash_mismatch_stops_before_unpacking(self):
        entry = self.repo.add("p", "1", data={"usr/local/share/p": "p"})
        good = entry["hash"]
        entry["hash"] = good.upper()
        self.publish_and_update()
        done = self.assert_fails("add", "p")
        archive = "/tmp/vesk/downloads/p-1.tar.zst"
        self.assertEqual(done.stderr, f"Error: ERROR: Hash mismatch for {archive}. \n"
                                      f"Expected: {good.upper()}\nFound {good}\n")
        self.assertTrue(self.box.exists(archive))
        self.assertFalse(self.box.exists("/tmp/vesk/extracted/p"))
        self.assertFalse(self.box.exists("/usr/local/share/p"))
        self.assertEqual(self.box.installed(), {})

    def test_failure_in_the_middle_keeps_what_was_done(self):
        self.repo.add("first", "1", data={"usr/local/share/first": "1"})
        self.repo.add("second", "1", data={"usr/local/share/second": "2"})["url"] += ".gone"
        self.repo.add("third", "1", data={"usr/local/share/third": "3"})
        self.publish_and_update()
        done = self.assert_fails("add", "first", "second", "third")
        self.assertTrue(done.stdout.endswith("Processing 'second'...\n"), done.stdout)
        url = f"{self.repo.base}/second-1.tar.zst.gone"
        self.assertEqual(done.stderr, f"Error: ERROR: Unable to download from {url}\n\n"
                                      "Caused by:\n    http status: 404\n")
        self.assertEqual(self.box.installed(), {"first": "1"})
        self.assertTrue(self.box.exists("/usr/local/share/first"))
        # The third may have been fetched ahead, but nothing of it left the working folders.
        self.assertFalse(self.box.exists("/usr/local/share/third"))

    def test_package_named_dot_dot_touches_nothing(self):
        self.repo.write_index('{"..": [{"version": "1", "hash": "x", "url": "%s"}],'
                              ' "evil": [{"version": "../../x", "hash": "x", "url": "%s"}]}'
                              % (self.repo.url("a"), self.repo.url("b")))
        self.assert_ok("update")
        done = self.assert_fails("add", "..")
        self.assertTrue(done.stdout.endswith("Processing '..'...\n"), done.stdout)
        self.assertEqual(done.stderr, "Error: ERROR: Invalid package name or version '..@1'\n")
        done = self.assert_fails("add", "evil")
        self.assertEqual(done.stderr,
                         "Error: ERROR: Invalid package name or version 'evil@../../x'\n")
        self.assertFalse(self.box.exists("/tmp/vesk/downloads"))
        self.assertFalse(self.box.exists("/var/lib/vesk/manifest"))
        self.assertEqual(self.repo.served(), ["/index.json"])

    def test_existing_system_folders_keep_their_attributes(self):
        root_mode = os.stat(self.box.path("/")).st_mode
        usr_mode = os.stat(self.box.path("/usr")).st_mode
        self.repo.add("hostile", "1", data=[Folder("usr", mode=0o700),
                                            File("usr/local/share/hostile", "x")],
                      raw=[Folder("data", mode=0o777)])
        self.publish_and_update()
        self.assert_ok("add", "hostile")
        self.assertEqual(os.stat(self.box.path("/")).st_mode, root_mode)
        self.assertEqual(os.stat(self.box.path("/usr")).st_mode, usr_mode)
        self.assertEqual(self.box.read("/usr/local/share/hostile"), "x")

    def test_data_folder_that_is_a_symlink_is_refused(self):
        self.repo.add("sneaky", "1", data=None, raw=[Symlink("data", "/etc")])
        self.publish_and_update()
        etc_before = sorted(os.listdir(self.box.path("/etc")))
        done = self.assert_fails("add", "sneaky")
        self.assertEqual(done.stderr, "Error: ERROR: Failed to copy files for sneaky\n\n"
                                      "Caused by:\n    the data folder is a symbolic link\n")
        self.assertFalse(self.box.exists("/passwd"))
        self.assertEqual(sorted(os.listdir(self.box.path("/etc"))), etc_before)
        self.assertEqual(self.box.installed(), {})

    def test_package_without_data_is_registered_without_manifest(self):
        self.repo.add("meta", "1", data=None)
        self.publish_and_update()
        self.assert_ok("add", "meta")
        self.assertEqual(self.box.installed(), {"meta": "1"})
        self.assertFalse(self.box.exists("/var/lib/vesk/manifest/meta.list"))

    def test_reinstall_replaces_stale_extraction_and_manifest(self):
        self.repo.add("p", "1", data={"usr/local/share/p/new": "n"})
        self.publish_and_update()
        self.box.write("/tmp/vesk/extracted/p/data/usr/local/share/p/stale", "old")
        os.chmod(self.box.path("/tmp/vesk"), 0o755)
        self.assert_ok("add", "p")
        self.assertFalse(self.box.exists("/usr/local/share/p/stale"))
        self.assertNotIn("stale", self.box.read("/var/lib/vesk/manifest/p.list"))


class Hooks(VeskTestCase):
    def test_hooks_run_in_order_around_placement(self):
        self.repo.add("p", "1", data={"usr/local/share/p": "placed\n"},
                      metadata={"name": "p", "version": "1", "description": "", "maintainer": "",
                                "arch": "any", "pre_install": True, "post_install": True},
                      hooks={"pre_install": "echo pre; pwd; test -e /usr/local/share/p || echo absent",
                             "post_install": "echo post; cat /usr/local/share/p"})
        self.publish_and_update()
        os.makedirs(self.box.path("/srv/work"))
        done = self.assert_ok("add", "p", cwd="/srv/work")
        self.assertEqual(done.stdout.split("\n\n", 1)[1],
                         "Processing 'p'...\n"
                         "Executing pre-installation script...\npre\n/srv/work\nabsent\n"
                         "Executing post-installation script...\npost\nplaced\n"
                         "Done.\n")

    def test_hook_failures(self):
        meta = {"name": "p", "version": "1", "description": "", "maintainer": "", "arch": "any",
                "pre_install": True, "post_install": True}
        self.repo.add("pre", "1", data={"usr/local/share/pre": "x"}, metadata=meta,
                      hooks={"pre_install": "exit 3"})
        self.repo.add("post", "1", data={"usr/local/share/post": "x"}, metadata=meta,
                      hooks={"post_install": "kill -TERM $$"})
        self.publish_and_update()

        done = self.assert_fails("add", "pre")
        self.assertEqual(done.stderr, "Error: ERROR: Failed to execute pre-installation hook\n")
        self.assertFalse(self.box.exists("/usr/local/share/pre"))
        self.assertFalse(self.box.exists("/var/lib/vesk/manifest/pre.list"))

        done = self.assert_fails("add", "post")
        self.assertEqual(done.stderr, "Error: ERROR: Failed to execute post-installation hook\n")
        self.assertTrue(self.box.exists("/usr/local/share/post"))
        self.assertTrue(self.box.exists("/var/lib/vesk/manifest/post.list"))
        self.assertTrue(self.box.exists("/tmp/vesk/extracted/post"))
        self.assertEqual(self.box.installed(), {})

    def test_metadata_decides_whether_hooks_run(self):
        hooks = {"pre_install": "echo PRE-RAN", "post_install": "echo POST-RAN"}
        base = {"name": "p", "version": "1", "description": "", "maintainer": "", "arch": "any"}
        cases = [
            ("flags-off", dict(base, pre_install=False, post_install=None), "", ""),
            ("no-metadata", None, "", ""),
            ("missing-arch", {k: v for k, v in base.items() if k != "arch"} | {"pre_install": True},
             "", "ERROR: Unable to parse metadata: missing field `arch` at line 1 column {col}\n"),
            ("quoted-true", dict(base, pre_install="true"), "",
             "ERROR: Unable to parse metadata: invalid type: string \"true\", expected a boolean"),
            ("array-form", json.dumps(["p", "1", "", "", "any", True]), "PRE-RAN", ""),
        ]
        for name, metadata, ran, error in cases:
            self.repo.add(name, "1", metadata=metadata, hooks=hooks)
        self.publish_and_update()
        for name, metadata, ran, error in cases:
            with self.subTest(name):
                done = self.assert_ok("add", name)
                if ran:
                    self.assertIn(ran, done.stdout)
                else:
                    self.assertNotIn("RAN", done.stdout)
                    self.assertNotIn("Executing", done.stdout)
                if error:
                    lines = done.stderr.splitlines()
                    self.assertEqual(len(lines), 2, done.stderr)
                    self.assertEqual(lines[0], lines[1])
                    self.assertTrue(lines[0].startswith(error.split(" at line")[0]), lines[0])
                else:
                    self.assertEqual(done.stderr, "")
                self.assertIn(name, self.box.installed())


if __name__ == "__main__":
    unittest.main()
