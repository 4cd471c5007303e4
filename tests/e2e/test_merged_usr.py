"""Systems whose /bin, /lib and /sbin are links into /usr: what a package ships below such a
link is placed, recorded and removed where it really is, and the links themselves stay."""

import os
import shutil

from pkgbuild import File
from test_root import ROOT, RootCase

MERGED = ("bin", "lib", "sbin")
DONE = "Retrieving installed packages...\nProcessing {}\nDone.\n"


class MergedCase(RootCase):
    def merge(self, top, absolute):
        """Makes the root at `top` merged: its /bin, /lib and /sbin link into /usr, each
        /usr folder already holding a file of the system."""
        for name in MERGED:
            os.makedirs(os.path.join(top, "usr", name), exist_ok=True)
            self.box.write(f"{ROOT}/usr/{name}/system-{name}", "system")
            os.symlink(f"/usr/{name}" if absolute else f"usr/{name}", os.path.join(top, name))

    def assert_links_stay(self, top, absolute):
        for name in MERGED:
            self.assertEqual(os.readlink(os.path.join(top, name)),
                             f"/usr/{name}" if absolute else f"usr/{name}", name)

    def manifest(self, name):
        return sorted(self.box.read(f"{ROOT}/var/lib/vesk/manifest/{name}.list").split())


class MergedRoot(MergedCase):
    def test_install_query_and_remove_through_the_links(self):
        self.repo.add("tool", "1", data=[File("bin/tool", "tool\n", mode=0o755),
                                         File("usr/bin/other", "other\n"),
                                         File("lib/libtool.so", "lib\n"),
                                         File("sbin/stool", "s\n")])
        self.repo.publish()
        for absolute in (False, True):
            with self.subTest(absolute=absolute):
                top = self.make_root()
                self.merge(top, absolute)
                self.assert_rok("update")
                before = self.host()
                self.assert_rok("add", "tool")
                self.assert_host_untouched(before)
                self.assert_links_stay(top, absolute)
                for inside, content in (("/usr/bin/tool", "tool\n"), ("/usr/bin/other", "other\n"),
                                        ("/usr/lib/libtool.so", "lib\n"),
                                        ("/usr/sbin/stool", "s\n")):
                    self.assertEqual(self.box.read(ROOT + inside), content, inside)
                self.assertEqual(self.manifest("tool"),
                                 ["/usr", "/usr/bin", "/usr/bin/other", "/usr/bin/tool", "/usr/lib",
                                  "/usr/lib/libtool.so", "/usr/sbin", "/usr/sbin/stool"])
                # Either spelling finds the owner, named as it was asked.
                done = self.assert_rok("owner", "/bin/tool", "/usr/bin/tool", "/lib/libtool.so")
                self.assertEqual(done.stdout, "/bin/tool is owned by tool 1\n"
                                              "/usr/bin/tool is owned by tool 1\n"
                                              "/lib/libtool.so is owned by tool 1\n")
                # The digests were recorded where the files are.
                self.assertEqual(self.assert_rok("check").stdout,
                                 "1 packages, 4 files checked, 0 altered\n")

                self.assertEqual(self.assert_rok("remove", "tool").stdout, DONE.format("tool"))
                self.assert_links_stay(top, absolute)
                for name in MERGED:
                    self.assertEqual(os.listdir(os.path.join(top, "usr", name)),
                                     [f"system-{name}"])
                self.assert_host_untouched(before)
                shutil.rmtree(top)

    def test_absolute_link_is_followed_inside_the_root(self):
        # The host has a /usr/lib of its own; the root's "lib -> /usr/lib" means the root's.
        self.repo.add("p", "1", data={"lib/libp.so": "p"})
        self.repo.publish()
        top = self.make_root()
        self.box.write(f"{ROOT}/usr/lib/system-lib", "system")
        os.symlink("/usr/lib", os.path.join(top, "lib"))
        self.assert_rok("update")
        before = self.host()
        self.assert_rok("add", "p")
        self.assert_host_untouched(before)
        self.assertEqual(self.box.read(ROOT + "/usr/lib/libp.so"), "p")
        self.assertFalse(self.box.exists("/usr/lib/libp.so"))
        self.assertEqual(self.manifest("p"), ["/usr", "/usr/lib", "/usr/lib/libp.so"])
        self.assert_rok("remove", "p")
        self.assertEqual(os.readlink(os.path.join(top, "lib")), "/usr/lib")
        self.assertEqual(os.listdir(os.path.join(top, "usr/lib")), ["system-lib"])

    def test_root_merged_after_an_install_is_upgraded_and_removed(self):
        self.repo.add("tool", "1", data={"bin/tool": "1", "bin/old": "o"})
        self.repo.add("tool", "2", data={"bin/tool": "2"})
        self.repo.publish()
        top = self.make_root()
        self.assert_rok("update")
        self.assert_rok("add", "tool@1")
        self.assertEqual(self.manifest("tool"), ["/bin", "/bin/old", "/bin/tool"])
        # Merged as a distribution does it: the files move, the folder becomes a link.
        os.makedirs(os.path.join(top, "usr/bin"))
        for name in os.listdir(os.path.join(top, "bin")):
            os.rename(os.path.join(top, "bin", name), os.path.join(top, "usr/bin", name))
        os.rmdir(os.path.join(top, "bin"))
        os.symlink("usr/bin", os.path.join(top, "bin"))
        self.box.write(f"{ROOT}/usr/bin/sh", "system")

        self.assert_rok("upgrade")
        self.assertEqual(os.readlink(os.path.join(top, "bin")), "usr/bin")
        # What version 1 named /bin/tool is version 2's /usr/bin/tool: it stays.
        self.assertEqual(self.box.read(ROOT + "/usr/bin/tool"), "2")
        self.assertFalse(self.box.exists(ROOT + "/usr/bin/old"))
        self.assertEqual(self.manifest("tool"), ["/usr", "/usr/bin", "/usr/bin/tool"])
        self.assert_rok("remove", "tool")
        self.assertEqual(os.readlink(os.path.join(top, "bin")), "usr/bin")
        self.assertEqual(os.listdir(os.path.join(top, "usr/bin")), ["sh"])


class MergedHost(RootCase):
    """On "/" itself: the sandbox's overlay of a merged host, whose /bin links to usr/bin."""

    def setUp(self):
        super().setUp()
        if not os.path.islink(self.box.path("/bin")):
            self.skipTest("the host's /bin is no link")
        self.link = os.readlink(self.box.path("/bin"))

    def test_both_spellings_of_one_file_are_one_path(self):
        self.repo.add("a", "1", data={"bin/vesk-x": "a"})
        self.repo.add("b", "1", data={"usr/bin/vesk-x": "b"})
        self.publish_and_update()
        self.assert_ok("add", "a")
        self.assertEqual(self.box.read("/usr/bin/vesk-x"), "a")
        self.assertEqual(self.assert_ok("files", "a").stdout, "a /usr\na /usr/bin\n"
                                                              "a /usr/bin/vesk-x\n")
        done = self.assert_ok("add", "b")
        self.assertIn("WARN: '/usr/bin/vesk-x' of 'b' replaces the file of 'a'\n", done.stdout)
        self.assertEqual(self.assert_ok("owner", "/bin/vesk-x").stdout,
                         "/bin/vesk-x is owned by a 1\n/bin/vesk-x is owned by b 1\n")
        self.assertEqual(self.assert_ok("remove", "a").stdout, DONE.format("a"))
        self.assertEqual(self.box.read("/usr/bin/vesk-x"), "b")
        self.assert_ok("remove", "b")
        self.assertFalse(self.box.exists("/usr/bin/vesk-x"))
        self.assertEqual(os.readlink(self.box.path("/bin")), self.link)
        self.assertTrue(self.box.exists("/usr/bin/env"))

    def test_a_manifest_naming_the_link_as_a_folder_leaves_it(self):
        # What a failed install of an earlier vesk left: /bin listed as the package's folder.
        self.box.write("/usr/bin/vesk-old", "o")
        self.box.write("/var/lib/vesk/manifest/old.list", "/bin\n/bin/vesk-old\n")
        self.assertEqual(self.assert_ok("remove", "old").stdout, DONE.format("old"))
        self.assertEqual(os.readlink(self.box.path("/bin")), self.link)
        self.assertFalse(self.box.exists("/usr/bin/vesk-old"))
        self.assertTrue(self.box.exists("/usr/bin/env"))
