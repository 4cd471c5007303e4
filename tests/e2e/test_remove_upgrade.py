"""`vesk remove` and `vesk upgrade`, run after real installs."""

import os
import subprocess
import unittest

from fixture import VeskTestCase
from pkgbuild import File, Folder, Symlink


def tree(box, inside):
    """Every path below `inside` with its content (None for folders and links)."""
    found = {}
    top = box.path(inside)
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            full = os.path.join(folder, name)
            key = "/" + os.path.relpath(full, box.root)
            if os.path.islink(full):
                found[key] = "-> " + os.readlink(full)
            elif os.path.isfile(full):
                st = os.stat(full)
                if st.st_size > 65536:  # large system files: their size and time will do
                    found[key] = (st.st_size, st.st_mtime_ns)
                else:
                    with open(full, "rb") as f:
                        found[key] = f.read()
            else:
                found[key] = None
    return found


class Remove(VeskTestCase):
    def install(self, name, data, version="1"):
        self.repo.add(name, version, data=data)
        self.publish_and_update()
        self.assert_ok("add", name)

    def test_nested_and_shared_folders(self):
        before = [tree(self.box, f) for f in ("/usr/local/lib", "/usr/local/bin")]
        self.install("p", [File("usr/local/lib/p/a/b/c", "c"), File("usr/local/lib/p/a/x", "x"),
                           File("usr/local/bin/p-tool", "t", mode=0o755)])
        done = self.assert_ok("remove", "p")
        self.assertEqual(done.stdout, "Retrieving installed packages...\nProcessing p\nDone.\n")
        self.assertEqual([tree(self.box, f) for f in ("/usr/local/lib", "/usr/local/bin")],
                         before)
        self.assertTrue(self.box.exists("/usr/local/bin"))
        self.assertFalse(self.box.exists("/var/lib/vesk/manifest/p.list"))
        self.assertEqual(self.box.installed(), {})

    def test_folder_shared_with_another_package_is_kept(self):
        self.install("one", {"opt/shared/one": "1"})
        self.install("two", {"opt/shared/two": "2"})
        self.assert_ok("remove", "one")
        self.assertEqual(os.listdir(self.box.path("/opt/shared")), ["two"])
        self.assertEqual(self.box.installed(), {"two": "1"})

    def test_symlink_to_folder_is_removed_as_a_link(self):
        os.makedirs(self.box.path("/srv/target"))
        self.box.write("/srv/target/keep", "k")
        self.install("p", [Symlink("opt/p-link", "/srv/target")])
        self.assert_ok("remove", "p")
        self.assertFalse(self.box.exists("/opt/p-link"))
        self.assertEqual(self.box.read("/srv/target/keep"), "k")

    def test_names_without_manifest(self):
        self.repo.add("meta", "1", data=None)
        self.publish_and_update()
        self.assert_ok("add", "meta")
        self.install("p", {"opt/p/file": "x"})
        done = self.assert_ok("remove", "ghost", "meta", "p", "p")
        self.assertEqual(done.stdout,
                         "Retrieving installed packages...\n"
                         "Processing ghost\nWARN: No manifest found for ghost\n"
                         "Processing meta\nWARN: No manifest found for meta\n"
                         "Processing p\n"
                         "Processing p\nWARN: No manifest found for p\n"
                         "Done.\n")
        self.assertEqual(self.box.installed(), {})
        self.assertFalse(self.box.exists("/opt/p"))

    def test_busy_mount_point_stops_and_a_rerun_resumes(self):
        self.install("p", [Folder("opt/p/mnt"), File("opt/p/long-file-name", "x"),
                           File("opt/p/z", "z")])
        mount_point = self.box.path("/opt/p/mnt")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", mount_point], check=True)
        done = self.assert_fails("remove", "p")
        self.assertEqual(done.stderr, "Error: Device or resource busy\n")
        self.assertFalse(self.box.exists("/opt/p/long-file-name"))
        self.assertTrue(self.box.exists("/opt/p/z"))
        self.assertTrue(self.box.exists("/var/lib/vesk/manifest/p.list"))
        self.assertEqual(self.box.installed(), {"p": "1"})

        subprocess.run(["umount", mount_point], check=True)
        self.assert_ok("remove", "p")
        self.assertFalse(self.box.exists("/opt/p"))
        self.assertEqual(self.box.installed(), {})

    def test_paths_already_gone_are_skipped(self):
        self.install("p", {"opt/p/a": "a", "opt/p/b": "b"})
        os.unlink(self.box.path("/opt/p/a"))
        self.assert_ok("remove", "p")
        self.assertFalse(self.box.exists("/opt/p"))

    def test_unsafe_names_and_unreadable_manifests(self):
        self.box.write("/var/lib/vesk/x.list", "/etc/passwd\n")
        self.box.write("/var/lib/vesk/manifest/bad.list", b"/opt/\xff\n")
        cases = [
            ("../x", "Error: ERROR: Invalid package name '../x'\n"),
            ("..", "Error: ERROR: Invalid package name '..'\n"),
            ("bad", "Error: ERROR: Unable to read package manifest\n\nCaused by:\n"
                    "    stream did not contain valid UTF-8\n"),
        ]
        for name, stderr in cases:
            with self.subTest(name):
                done = self.assert_fails("remove", name)
                self.assertEqual(done.stderr, stderr)
                self.assertTrue(done.stdout.endswith(f"Processing {name}\n"))
        self.assertTrue(self.box.exists("/etc/passwd"))

    def test_crlf_and_blank_lines_in_manifest(self):
        self.box.write("/opt/q/file", "x")
        self.box.write("/var/lib/vesk/manifest/q.list", "/opt/q\r\n\r\n/opt/q/file\r\n\n")
        self.assert_ok("remove", "q")
        self.assertFalse(self.box.exists("/opt/q"))


class Upgrade(VeskTestCase):
    def test_nothing_to_do(self):
        self.repo.add("p", "1.0")
        self.publish_and_update()
        expected = "Retrieving updates...\nNothing to do. System already up to date.\n"
        self.assertEqual(self.assert_ok("upgrade").stdout, expected)
        self.assert_ok("add", "p")
        # An installed package that no repository lists is neither upgraded nor mentioned.
        self.assertEqual(self.assert_ok("upgrade").stdout, expected)
        self.assertEqual([p for p in self.repo.served() if p.endswith(".tar.zst")],
                         ["/p-1.0.tar.zst"])

    def test_any_difference_selects_and_new_dependencies_come_along(self):
        self.repo.add("app", "1.0", data={"opt/app/v1": "1", "opt/app/common": "old"})
        self.repo.add("lib", "1.0")
        self.publish_and_update()
        self.assert_ok("add", "app", "lib")

        self.repo.index = {}
        self.repo.add("app", "1.0.0", depends=["newdep", "lib"],
                      data={"opt/app/v2": "2", "opt/app/common": "new"})
        self.repo.add("lib", "1.0")
        self.repo.add("newdep", "0.1", data={"opt/newdep": "n"})
        done = self.publish_and_update()
        self.assertIn("INFO: 1 packages updates are available. Run 'vesk upgrade'\n", done.stdout)

        done = self.assert_ok("upgrade")
        self.assertEqual(done.stdout,
                         "Retrieving updates...\n"
                         "Resolving packages and dependencies...\n"
                         "WARN: 'app' is already installed. It will be re-installed\n"
                         "Dependency 'lib' already satified\n"
                         "The following packages will be installed:\n"
                         "| newdep (v0.1) | | app (v1.0.0) | \n\n"
                         "Processing 'newdep'...\nProcessing 'app'...\nDone.\n")
        self.assertEqual(self.box.installed(), {"app": "1.0.0", "lib": "1.0", "newdep": "0.1"})
        self.assertEqual(self.box.read("/opt/app/common"), "new")
        self.assertFalse(self.box.exists("/opt/app/v1"))  # only the old version had it

    def test_failure_in_the_middle_keeps_earlier_upgrades(self):
        self.repo.add("a", "1")
        self.repo.add("b", "1")
        self.publish_and_update()
        self.assert_ok("add", "a", "b")
        self.repo.index = {}
        self.repo.add("a", "2")
        self.repo.add("b", "2")["hash"] = "0" * 64
        self.publish_and_update()
        done = self.assert_fails("upgrade")
        self.assertIn("ERROR: Hash mismatch", done.stderr)
        self.assertEqual(self.box.installed(), {"a": "2", "b": "1"})


class FullCycle(VeskTestCase):
    def test_update_add_upgrade_remove_leaves_the_root_as_before(self):
        watched = ("/usr/local/bin", "/usr/local/lib", "/opt", "/etc")
        before = {folder: tree(self.box, folder) for folder in watched}
        self.repo.add("app", "1", depends=["lib"],
                      data=[File("usr/local/bin/app", "#!/bin/sh\necho v1\n", mode=0o755),
                            File("etc/app.conf", "x=1\n")])
        self.repo.add("lib", "1", data={"usr/local/lib/libapp.so": "lib1", "opt/lib/data": "d"})
        self.publish_and_update()
        self.assert_ok("add", "app")
        self.assertEqual(self.box.run(program="/usr/local/bin/app").stdout, "v1\n")

        self.repo.index = {}
        self.repo.add("app", "2", depends=["lib"],
                      data=[File("usr/local/bin/app", "#!/bin/sh\necho v2\n", mode=0o755),
                            File("etc/app.conf", "x=2\n")])
        self.repo.add("lib", "1", data={"usr/local/lib/libapp.so": "lib1", "opt/lib/data": "d"})
        self.publish_and_update()
        self.assert_ok("upgrade")
        self.assertEqual(self.box.run(program="/usr/local/bin/app").stdout, "v2\n")

        self.assert_ok("remove", "app", "lib")
        after = {folder: tree(self.box, folder) for folder in watched}
        self.assertEqual(after, before)
        self.assertEqual(self.box.installed(), {})
        self.assertEqual(os.listdir(self.box.path("/var/lib/vesk/manifest")), [])


if __name__ == "__main__":
    unittest.main()
