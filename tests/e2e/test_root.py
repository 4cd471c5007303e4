"""`--root DIR`: managing the system installed in a folder, never the one vesk runs on."""

import os
import shutil
import stat
import time

from fixture import VeskTestCase
from pkgbuild import MTIME, File, Folder, Symlink

ROOT = "/srv/r"
BUSYBOX = "/bin/busybox"  # statically linked: it runs chrooted in a root without libraries
FIXED = 1_500_000_000  # the time of what a test puts into a root itself
EPOCH = 1_700_000_000
HOOK_META = {"name": "h", "version": "1", "description": "", "maintainer": "", "arch": "any",
             "pre_install": True, "post_install": True}


def snapshot(top, skip=()):
    """Every path below the host folder `top` (bar those below `skip`) with what identifies it
    fully: type, mode, owner, modification time, and the content or the link's target."""
    found = {}
    for folder, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
        for name in [""] + dirs + files:
            full = os.path.join(folder, name) if name else folder
            if not name and folder != top:
                continue
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                what = os.readlink(full)
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    what = f.read()
            else:
                what = None
            found["/" + os.path.relpath(full, top)] = (
                stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                st.st_mtime_ns, what)
    return found


def changed_paths(before, after):
    """The paths of two snapshots that differ, named one by one: a diff of two whole trees
    would take longer than a test may."""
    return sorted(path for path in before.keys() | after.keys()
                  if before.get(path) != after.get(path))


class RootCase(VeskTestCase):
    def make_root(self, inside=ROOT, shell=False):
        """An empty folder with the repository configured, and a shell when asked."""
        self.box.write(f"{inside}/etc/vesk/repositories.conf", f"{self.repo.base} core\n")
        if shell:
            self.box.install_file(BUSYBOX, f"{inside}/bin/busybox", 0o755)
            os.symlink("busybox", self.box.path(f"{inside}/bin/sh"))
        for folder, dirs, files in os.walk(self.box.path(inside)):
            for name in dirs + files:
                os.utime(os.path.join(folder, name), (FIXED, FIXED), follow_symlinks=False)
        os.utime(self.box.path(inside), (FIXED, FIXED))
        return self.box.path(inside)

    def rvesk(self, *args, root=ROOT, **kwargs):
        return self.vesk("--root", root, *args, **kwargs)

    def assert_rok(self, *args, **kwargs):
        return self.assert_ok("--root", ROOT, *args, **kwargs)

    def host(self):
        """What the sandbox's own system holds: the overlay's changes and its /tmp, without
        the roots below /srv."""
        upper = os.path.join(self.box.base, "upper")
        return (snapshot(upper, skip={os.path.join(upper, "srv")}),
                snapshot(self.box.path("/tmp")))

    def assert_host_untouched(self, before, allowed_tmp=("/vesk",)):
        """Only the host's working files and its run lock may have changed."""
        after = self.host()
        self.assertEqual([path for path in changed_paths(before[0], after[0])
                          if path not in ("/run", "/run/vesk.lock")], [])
        changed = {path for path in set(before[1]) | set(after[1])
                   if before[1].get(path) != after[1].get(path)}
        unexpected = {path for path in changed
                      if not any(path == a or path.startswith(a + "/") for a in allowed_tmp)
                      and path != "/."}
        self.assertEqual(unexpected, set())


class Bootstrap(RootCase):
    def test_empty_folder_with_hooks(self):
        self.repo.add("base", "1", data=[File("usr/bin/tool", "tool\n", mode=0o755),
                                         Symlink("usr/bin/t", "tool"), Folder("var/empty")],
                      metadata=dict(HOOK_META, name="base"),
                      hooks={"pre_install": "echo pre > /pre; pwd > /cwd; echo \"$MARK\" > /mark",
                             "post_install": "echo post; read -r line < /usr/bin/tool; "
                                             "echo \"$line\" > /x"})
        self.repo.publish()
        top = self.make_root(shell=True)
        before = self.host()
        self.assert_ok("update", "-r", ROOT)
        done = self.assert_rok("add", "base", env={"MARK": "kept"})
        self.assertIn("Executing post-installation script...\npost\n", done.stdout)
        self.assert_host_untouched(before)
        for inside, content in (("/pre", "pre\n"), ("/cwd", "/\n"), ("/mark", "kept\n"),
                                ("/x", "tool\n"), ("/usr/bin/tool", "tool\n")):
            self.assertEqual(self.box.read(ROOT + inside), content, inside)
        self.assertFalse(self.box.exists("/x") or self.box.exists("/usr/bin/tool"))
        st = os.lstat(os.path.join(top, "tmp"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o1777, 0, 0))
        self.assertEqual(sorted(os.listdir(os.path.join(top, "tmp"))), [])
        placed = ["/usr", "/usr/bin", "/usr/bin/t", "/usr/bin/tool", "/var", "/var/empty"]
        manifest = self.box.read(ROOT + "/var/lib/vesk/manifest/base.list")
        self.assertEqual(sorted(manifest.split()), placed)
        self.assertEqual(sorted(self.rvesk("files", "base").stdout.splitlines()),
                         [f"base {path}" for path in placed])
        self.assertEqual(self.rvesk("owner", "/usr/bin/tool").stdout,
                         "/usr/bin/tool is owned by base 1\n")

    def test_root_without_a_shell(self):
        self.repo.add("h", "1", data={"usr/share/h": "h"}, metadata=HOOK_META,
                      hooks={"pre_install": "echo pre"})
        self.repo.publish()
        top = self.make_root()
        self.assert_rok("update")
        done = self.assert_fails("--root", ROOT, "add", "h")
        self.assertEqual(done.stderr.split("\n")[:3],
                         ["Error: ERROR: Unable to execute hook. Are you root ?", "",
                          "Caused by:"])
        self.assertIn("no 'sh' along", done.stderr)
        self.assertIn(f" in {ROOT}\n", done.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(top, "tmp"))), [])
        self.assertFalse(os.path.exists(os.path.join(top, "usr/share/h")))

    def test_folder_shipped_onto_a_link_to_no_folder_of_the_root(self):
        # Read inside the root, "/usr/lib" is missing there: the host's is never used.
        self.repo.add("p", "1", data={"lib/libp.so": "p", "usr/share/p": "p"})
        self.repo.publish()
        top = self.make_root()
        os.symlink("/usr/lib", os.path.join(top, "lib"))
        self.assert_rok("update")
        before = self.host()
        done = self.vesk("--root", ROOT, "add", "p")
        self.assertEqual(done.status, 1)
        # cp's own complaint comes first, as it does on "/".
        self.assertTrue(done.stderr.startswith("cp: "), done.stderr)
        self.assertTrue(done.stderr.endswith("\nError: ERROR: Failed to copy files for p\n"),
                        done.stderr)
        self.assert_host_untouched(before)
        self.assertFalse(self.box.exists("/usr/lib/libp.so"))
        self.assertEqual(os.readlink(os.path.join(top, "lib")), "/usr/lib")


class LinksLeadingOut(RootCase):
    """Paths a package owns whose folders were later replaced by links that, read from the
    host, lead out of the root: read inside it, as a chroot reads them, they never do."""

    TARGETS = ("/srv/outside", "../../../outside", "../../../../../../srv/outside")

    def setUp(self):
        super().setUp()
        self.repo.add("p", "1", data={"opt/p/a": "a", "opt/p/sub/b": "b", "opt/p/sub/c": "c"})
        self.repo.add("p", "2", data={"opt/p/a": "a"})
        self.repo.publish()
        self.top = self.make_root()
        self.box.write("/srv/outside/b", "victim")
        self.box.write("/srv/outside/c", "victim")

    def install_then_link(self, target):
        self.assert_rok("update")
        self.assert_rok("add", "p@1")
        shutil.rmtree(os.path.join(self.top, "opt/p/sub"))
        os.symlink(target, os.path.join(self.top, "opt/p/sub"))

    def test_remove_and_upgrade_leave_them(self):
        for command in (("remove", "p"), ("upgrade",)):
            for target in self.TARGETS:
                with self.subTest(command=command, target=target):
                    self.install_then_link(target)
                    done = self.assert_rok(*command)
                    self.assertEqual(done.stderr, "")
                    self.assertEqual(self.box.read("/srv/outside/b"), "victim")
                    self.assertEqual(self.box.read("/srv/outside/c"), "victim")
                    # The package placed a folder there: the link that replaced it stays.
                    self.assertEqual(os.readlink(os.path.join(self.top, "opt/p/sub")), target)
                    os.unlink(os.path.join(self.top, "opt/p/sub"))
                    if command != ("remove", "p"):
                        self.assert_rok("remove", "p")

    def test_links_inside_the_root_are_followed(self):
        self.install_then_link("../q")
        os.makedirs(os.path.join(self.top, "opt/q"))
        for name in ("b", "c"):
            self.box.write(f"{ROOT}/opt/q/{name}", "in the root")
        done = self.assert_rok("remove", "p")
        self.assertEqual(done.stderr, "")
        self.assertEqual(os.listdir(os.path.join(self.top, "opt/q")), [])
        self.assertEqual(os.readlink(os.path.join(self.top, "opt/p/sub")), "../q")


class FixedLocations(RootCase):
    def test_links_out_of_the_root_are_refused_before_anything(self):
        for link, target, shown in (("tmp", "/tmp", "/tmp"),
                                    ("tmp", "../../tmp", "/tmp"),
                                    ("var", "../../var", "/var/lib/vesk"),
                                    ("var/cache", "../../../var/cache", "/var/cache/vesk"),
                                    ("var/lib/vesk/manifest", "../../../../../tmp",
                                     "/var/lib/vesk/manifest")):
            with self.subTest(link=link, target=target):
                top = self.make_root()
                os.makedirs(os.path.dirname(os.path.join(top, link)), exist_ok=True)
                os.symlink(target, os.path.join(top, link))
                before = self.host()
                # The queries read the databases there: a link out would show the host's.
                for command in ("update", "list"):
                    done = self.assert_fails("--root", ROOT, command)
                    self.assertEqual(done.stderr, f"Error: ERROR: Unable to use {ROOT} as the "
                                                  f"root\n\nCaused by:\n    {shown} leads "
                                                  "outside the root\n")
                self.assert_host_untouched(before, allowed_tmp=())
                shutil.rmtree(top)


class Commands(RootCase):
    """Every command gives in a root what it gives on the running system."""

    STEPS = (("update",), ("add", "app@1", "lib@1"), ("list",), ("list", "--orphans"),
             ("info", "app", "lib"), ("files", "lib"), ("owner", "/usr/bin/app", "/opt/lib"),
             ("search", "ap"), ("add", "-n", "app"), ("list", "--upgradable"), ("upgrade",),
             ("files", "lib"), ("info", "lib"), ("remove", "app"), ("list",),
             ("owner", "/usr/bin/app"), ("update",))

    def run_all(self, prefix):
        outputs = []
        for step in self.STEPS:
            done = self.vesk(*prefix, *step, env={"SOURCE_DATE_EPOCH": str(EPOCH)})
            outputs.append((step, done.status, done.stdout, done.stderr))
        return outputs

    def test_same_answers_in_a_root(self):
        for version in ("1", "2"):
            self.repo.add("lib", version, data={f"opt/lib/v{version}": version})
            self.repo.add("app", version, data={"usr/bin/app": version}, depends=["lib"])
        self.repo.publish()
        on_host = self.run_all(())
        self.make_root()
        before = self.host()
        in_root = self.run_all(("--root", ROOT))
        self.assert_host_untouched(before)
        for ours, theirs in zip(in_root, on_host):
            self.assertEqual(ours[1:], theirs[1:], ours[0])
        self.assertEqual(self.box.read(ROOT + "/opt/lib/v2"), "2")
        self.assertFalse(self.box.exists(ROOT + "/opt/lib/v1"))


class ReadOnly(RootCase):
    def test_queries_and_dry_run_create_nothing(self):
        self.repo.add("p", "1", data={"usr/share/p": "p"})
        self.repo.publish()
        for prepared in (False, True):
            with self.subTest(prepared=prepared):
                top = self.make_root()
                if prepared:
                    self.assert_rok("update")
                    self.assert_rok("add", "p")
                shutil.rmtree(self.box.path("/tmp/vesk"), ignore_errors=True)
                before = (self.host(), snapshot(top))
                for step in (("list",), ("list", "--upgradable"), ("list", "--orphans"),
                             ("info", "p"), ("files", "p"), ("owner", "/usr/share/p"),
                             ("search", "p"), ("add", "-n", "p")):
                    self.rvesk(*step)
                self.assertEqual(changed_paths(snapshot(top), before[1]), [])
                upper, tmp = self.host()
                self.assertEqual(changed_paths(upper, before[0][0]), [])
                # The host's /tmp keeps its entries; its own time moves with anything made and
                # removed there meanwhile, such as a sanitizer runtime's files.
                self.assertEqual([p for p in changed_paths(tmp, before[0][1]) if p != "/."], [])
                shutil.rmtree(top)


class Reproducible(RootCase):
    def bootstrap(self, inside, env):
        self.make_root(inside, shell=True)
        for step in (("update",), ("add", "base", "tools@1"), ("upgrade",), ("remove", "gone"),
                     ("add", "late")):
            self.assert_ok("--root", inside, *step, env=env)
        return snapshot(self.box.path(inside))

    def test_two_bootstraps_are_identical(self):
        self.repo.add("base", "1", data=[File("etc/base.conf", "x\n", mode=0o600),
                                         Symlink("usr/bin/b", "../lib/b"),
                                         Folder("usr/lib/b", mtime=MTIME + 5)],
                      metadata=dict(HOOK_META, name="base"),
                      hooks={"post_install": "echo done > /etc/hooked"})
        self.repo.add("tools", "1", data={"usr/bin/t1": "1", "usr/share/tools/old": "o"},
                      depends=["gone"])
        self.repo.add("tools", "2", data={"usr/bin/t2": "2"})
        self.repo.add("gone", "1", data={"opt/gone/x": "x"})
        self.repo.add("late", "1", data={"usr/bin/late": "l"})
        self.repo.publish()
        # Published before both runs, as a repository is: the validators the server gives for
        # it are then the same for both (a file changed within the second it is served has none).
        for name in os.listdir(self.repo.folder):
            os.utime(os.path.join(self.repo.folder, name), (MTIME, MTIME))
        env = {"SOURCE_DATE_EPOCH": str(EPOCH)}
        first = self.bootstrap("/srv/one", env)
        time.sleep(1.1)  # so that anything taking the current time shows
        second = self.bootstrap("/srv/two", env)
        # What the hook wrote is the package's business: its time is the hook's own.
        self.assertEqual(first.pop("/etc/hooked")[5], second.pop("/etc/hooked")[5])
        self.assertEqual(changed_paths(first, second), [])
        installed = self.box.query("/srv/one/var/lib/vesk/local.db",
                                   "SELECT DISTINCT CAST(installed_at AS TEXT) FROM packages")
        self.assertEqual(installed, [("2023-11-14 22:13:20",)])
        mtime = {path: entry[4] // 10**9 for path, entry in first.items()}
        # Folders that gained or lost entries take the epoch; what archives hold keeps its
        # time, and so do folders the run left as they were.
        for path in ("/.", "/usr", "/usr/bin", "/tmp", "/var/lib/vesk/manifest",
                     "/var/lib/vesk", "/var/cache/vesk", "/var/lib/vesk/local.db",
                     "/var/lib/vesk/manifest/late.list"):
            self.assertEqual(mtime[path], EPOCH, path)
        for path, when in (("/usr/bin/late", MTIME), ("/usr/bin/b", MTIME),
                           ("/usr/lib/b", MTIME + 5), ("/bin", FIXED), ("/etc/vesk", FIXED)):
            self.assertEqual(mtime[path], when, path)
        self.assertNotIn("/opt", first)
        self.assertNotIn("/usr/share", first)

    def test_bad_epoch_is_refused_before_anything(self):
        top = self.make_root()
        done = self.assert_fails("--root", ROOT, "update", env={"SOURCE_DATE_EPOCH": "soon"})
        self.assertEqual(done.stderr, "Error: ERROR: SOURCE_DATE_EPOCH must be a whole number "
                                      "of seconds, not `soon`\n")
        self.assertEqual(sorted(os.listdir(top)), ["etc"])


class Options(RootCase):
    def test_placements_of_the_option(self):
        self.repo.add("p", "1", data={"usr/share/p": "p"})
        self.repo.publish()
        self.make_root()
        self.assert_rok("update")
        self.assert_rok("add", "p")
        for args, cwd in ((("--root", ROOT, "list"), "/"), (("list", "--root", ROOT), "/"),
                          (("list", "-r", ROOT), "/"), ((f"--root={ROOT}", "list"), "/"),
                          (("-r", "r", "list"), "/srv"), (("list", "-r", "./r/"), "/srv")):
            with self.subTest(args=args):
                self.assertEqual(self.assert_ok(*args, cwd=cwd).stdout, "p 1\n")
        # "/" under any name is the running system, where nothing is installed.
        for args in (("--root", "/", "list"), ("--root", "/srv/..", "list")):
            self.assertEqual(self.assert_ok(*args).stdout, self.assert_ok("list").stdout)

    def test_unusable_roots(self):
        self.box.write("/srv/file", "")
        for value, cause in (("/srv/none", "No such file or directory"),
                             ("/srv/file", "Not a directory"),
                             ("none", "No such file or directory")):
            for command in (("list",), ("update",), ("add", "p")):
                with self.subTest(value=value, command=command):
                    done = self.assert_fails("--root", value, *command, cwd="/srv")
                    self.assertEqual(done.stderr,
                                     f"Error: ERROR: Unable to use {value} as the root\n\n"
                                     f"Caused by:\n    {cause}\n")
        self.assertFalse(self.box.exists("/tmp/vesk"))
        self.assertFalse(self.box.exists("/tmp/var"))
