"""A merged-/usr root bootstrapped from real Debian packages: the closure of bash, coreutils and
libc-bin as this machine's package database lists it, each package's files (as they stand on
this machine) packed as a vesk package, installed into a root whose /bin, /sbin, /lib and
/lib64 link into /usr, with a transaction hook that runs the root's ldconfig once, then run
with chroot."""

import os
import re
import shutil
import subprocess

from pkgbuild import File, Symlink
from test_root import ROOT, RootCase

ROOTS = ("bash", "coreutils", "libc-bin")
# Relative and absolute, as distributions make them; an absolute one is read inside the root.
LINKS = {"bin": "usr/bin", "sbin": "usr/sbin", "lib": "/usr/lib", "lib64": "/usr/lib64"}
LDCONFIG_HOOK = """[Trigger]
Operation = Install
Operation = Upgrade
Type = Path
Target = /usr/lib/*

[Action]
Description = Updating the linker cache
When = PostTransaction
Exec = /sbin/ldconfig
"""


def dpkg_query(package, fields):
    done = subprocess.run(["dpkg-query", "-W", f"-f={fields}", package],
                          capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


def installed(package):
    status = dpkg_query(package, "${Status}")
    return status is not None and status.split()[-1:] == ["installed"]


def dependencies(package):
    """The names `package` needs (Pre-Depends and Depends), each alternative taken as the
    first that is installed here, as the bench's converter does."""
    text = dpkg_query(package, "${Pre-Depends},${Depends}")
    names = []
    for group in filter(None, (g.strip() for g in text.split(","))):
        for choice in group.split("|"):
            name = re.split(r"[ (:]", choice.strip())[0]
            if installed(name):
                names.append(name)
                break
    return names


def closure(roots):
    found, todo = {}, list(roots)
    while todo:
        package = todo.pop()
        if package not in found:
            found[package] = dependencies(package)
            todo += found[package]
    return found


def members(package):
    """The package's files and links as this machine holds them; folders come with them."""
    listed = subprocess.run(["dpkg-query", "-L", package], capture_output=True, text=True,
                            check=True).stdout.split("\n")
    result = []
    for path in filter(None, listed):
        # Folders by what they are here: this machine's /bin is itself a link into /usr.
        if os.path.isdir(path):
            continue
        if os.path.islink(path):
            result.append(Symlink(path.lstrip("/"), os.readlink(path)))
        elif os.path.isfile(path):
            with open(path, "rb") as f:
                result.append(File(path.lstrip("/"), f.read(), mode=os.stat(path).st_mode & 0o7777))
    return result


class DebianRoot(RootCase):
    def setUp(self):
        super().setUp()
        if shutil.which("dpkg-query") is None or not all(map(installed, ROOTS)):
            self.skipTest("no Debian package database here")

    def merged_root(self):
        top = self.make_root()
        for name, target in LINKS.items():
            os.makedirs(os.path.join(top, "usr", name), exist_ok=True)
            os.symlink(target, os.path.join(top, name))
        return top

    def chrooted(self, script):
        return self.box.run(ROOT, "/bin/bash", "-c", script, program="/usr/sbin/chroot")

    def test_bootstrap_run_query_and_remove(self):
        packages = closure(ROOTS)
        versions = {}
        for package, needs in sorted(packages.items()):
            versions[package] = dpkg_query(package, "${Version}").replace(":", "_")
            self.repo.add(package, versions[package], depends=needs, data=members(package))
        self.repo.publish()
        top = self.merged_root()
        self.box.write(f"{ROOT}/etc/vesk/hooks/ldconfig.hook", LDCONFIG_HOOK)
        self.assert_rok("update")

        done = self.assert_rok("add", *ROOTS)
        # Once for the whole run, by the root's own ldconfig, through its /sbin link.
        self.assertTrue(done.stdout.endswith("Running post-transaction hooks...\n"
                                             "(1/1) Updating the linker cache\nDone.\n"),
                        done.stdout)
        self.assertTrue(os.path.isfile(os.path.join(top, "etc/ld.so.cache")))
        self.assertEqual({name: os.readlink(os.path.join(top, name)) for name in LINKS}, LINKS)
        for name in LINKS:
            self.assertTrue(os.path.isdir(os.path.join(top, "usr", name)))
        ran = self.chrooted("ls /bin/ls /usr/bin/bash && echo $((6 * 7))")
        self.assertEqual((ran.status, ran.stdout), (0, "/bin/ls\n/usr/bin/bash\n42\n"), ran.stderr)

        # Asked by the spelling Debian's packages use, answered for the file where it lies.
        self.assertEqual(self.assert_rok("owner", "/bin/bash").stdout,
                         f"/bin/bash is owned by bash {versions['bash']}\n")
        self.assertEqual(self.assert_rok("files", "bash").stdout.count(" /bin/"), 0)
        self.assertRegex(self.assert_rok("check").stdout,
                         rf"^{len(packages)} packages, \d+ files checked, 0 altered\n$")

        self.assert_rok("remove", "coreutils")
        self.assertEqual({name: os.readlink(os.path.join(top, name)) for name in LINKS}, LINKS)
        self.assertFalse(os.path.lexists(os.path.join(top, "usr/bin/ls")))
        ran = self.chrooted("echo still $BASH_VERSINFO")
        self.assertEqual((ran.status, ran.stdout[:6]), (0, "still "), ran.stderr)
