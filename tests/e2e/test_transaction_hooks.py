"""Transaction hooks: `*.hook` files that run a program once before or after a whole run,
for what the run installed, upgraded or removed."""

import os
import signal

from fixture import VeskTestCase
from test_root import ROOT, RootCase

PACKAGE_HOOKS = "/usr/share/vesk/hooks"
ADMIN_HOOKS = "/etc/vesk/hooks"
LOG = "/var/log/hook.log"
# Writes its arguments, then what it was given on standard input, to the log.
RECORDER = f"#!/bin/sh\n{{ echo \"run $*\"; cat; }} >> {LOG}\n"
META = {"name": "p", "version": "1", "description": "", "maintainer": "", "arch": "any",
        "pre_install": True, "post_install": False}


def hook(operations, target, when="PostTransaction", type_="Path", extra="",
         exec_="/usr/local/bin/recorder", description=None):
    lines = ["[Trigger]"] + [f"Operation = {o}" for o in operations]
    lines += [f"Type = {type_}"] + [f"Target = {t}" for t in target.split()]
    lines += ["", "[Action]"]
    if description:
        lines.append(f"Description = {description}")
    lines += [f"When = {when}", f"Exec = {exec_}"]
    lines += [line for line in extra.split("\n") if line]
    return "\n".join(lines) + "\n"


class HookCase(VeskTestCase):
    def setUp(self):
        super().setUp()
        self.box.write("/usr/local/bin/recorder", RECORDER, mode=0o755)
        self.box.write("/usr/local/bin/failing", "#!/bin/sh\nexit 3\n", mode=0o755)

    def log(self):
        return self.box.read(LOG) if self.box.exists(LOG) else ""

    def libraries(self, *names, version="1"):
        for name in names:
            self.repo.add(name, version, data={f"usr/lib/vesk-t/{name}.so": version,
                                               f"usr/share/doc/{name}": "d"})


class Running(HookCase):
    def test_one_run_for_many_packages_with_sorted_targets(self):
        self.libraries("c", "a", "b")
        self.publish_and_update()
        self.box.write(f"{PACKAGE_HOOKS}/ldconfig.hook",
                       hook(["Install", "Upgrade"], "/usr/lib/vesk-t/*.so",
                            extra="NeedsTargets", description="Updating libraries"))
        done = self.assert_ok("add", "c", "a", "b")
        self.assertTrue(done.stdout.endswith(
            "Processing 'b'...\nRunning post-transaction hooks...\n(1/1) Updating libraries\n"
            "Done.\n"), done.stdout)
        self.assertEqual(self.log(), "run \n/usr/lib/vesk-t/a.so\n/usr/lib/vesk-t/b.so\n"
                                     "/usr/lib/vesk-t/c.so\n")
        # Nothing is left recorded: the next run runs nothing.
        self.assertNotIn("hooks", self.assert_ok("update").stdout)
        self.assertEqual(self.log().count("run"), 1)

    def test_operations_and_exclusions(self):
        self.libraries("a", "b")
        self.libraries("a", version="2")
        self.publish_and_update()
        self.box.write(f"{PACKAGE_HOOKS}/10-new.hook",
                       hook(["Install"], "* !b", type_="Package", extra="NeedsTargets",
                            exec_="/usr/local/bin/recorder new"))
        self.box.write(f"{PACKAGE_HOOKS}/20-again.hook",
                       hook(["Upgrade"], "*", type_="Package", extra="NeedsTargets",
                            exec_="/usr/local/bin/recorder again"))
        self.box.write(f"{PACKAGE_HOOKS}/30-gone.hook",
                       hook(["Remove"], "/usr/lib/vesk-t/*", extra="NeedsTargets",
                            exec_="/usr/local/bin/recorder gone"))
        self.assert_ok("add", "a@1", "b")
        self.assertEqual(self.log(), "run new\na\n")
        done = self.assert_ok("add", "a")
        self.assertIn("Running post-transaction hooks...\n(1/1) 20-again\nDone.\n", done.stdout)
        self.assertEqual(self.log(), "run new\na\nrun again\na\n")
        done = self.assert_ok("remove", "a", "b")
        self.assertEqual(done.stdout, "Retrieving installed packages...\nProcessing a\n"
                                      "Processing b\nRunning post-transaction hooks...\n"
                                      "(1/1) 30-gone\nDone.\n")
        self.assertTrue(self.log().endswith(
            "run gone\n/usr/lib/vesk-t/a.so\n/usr/lib/vesk-t/b.so\n"), self.log())

    def test_pre_transaction_hooks_and_failures(self):
        self.libraries("a")
        self.publish_and_update()
        self.box.write(f"{PACKAGE_HOOKS}/backup.hook",
                       hook(["Install"], "a", when="PreTransaction", type_="Package",
                            description="Backing up"))
        self.box.write(f"{PACKAGE_HOOKS}/broken.hook",
                       hook(["Install"], "/usr/*", exec_="/usr/local/bin/failing"))
        done = self.assert_ok("add", "a")
        self.assertIn("\n\nRunning pre-transaction hooks...\n(1/1) Backing up\n"
                      "Processing 'a'...\n", done.stdout)
        self.assertTrue(done.stdout.endswith(
            "Running post-transaction hooks...\n(1/1) broken\n"
            "WARN: Hook 'broken' failed: exited with status 3\nDone.\n"), done.stdout)
        self.assertEqual(self.log(), "run \n")

        self.assert_ok("remove", "a")
        self.box.write(f"{PACKAGE_HOOKS}/backup.hook",
                       hook(["Install"], "a", when="PreTransaction", type_="Package",
                            extra="AbortOnFail", exec_="/usr/local/bin/failing"))
        done = self.assert_fails("add", "a")
        self.assertIn("Running pre-transaction hooks...\n(1/1) backup\n", done.stdout)
        self.assertNotIn("Processing", done.stdout)
        self.assertEqual(done.stderr, "Error: ERROR: Hook 'backup' failed\n\nCaused by:\n"
                                      "    exited with status 3\n")
        self.assertEqual(self.box.installed(), {})

    def test_administrator_files_replace_and_switch_off(self):
        self.libraries("a")
        self.publish_and_update()
        self.box.write(f"{PACKAGE_HOOKS}/one.hook", hook(["Install"], "/usr/*",
                                                         exec_="/usr/local/bin/recorder shipped"))
        self.box.write(f"{PACKAGE_HOOKS}/two.hook", hook(["Install"], "/usr/*",
                                                         exec_="/usr/local/bin/recorder two"))
        self.box.write(f"{ADMIN_HOOKS}/one.hook", hook(["Install"], "/usr/*",
                                                       exec_="/usr/local/bin/recorder mine"))
        self.box.write(f"{ADMIN_HOOKS}/two.hook", "")
        self.assert_ok("add", "a")
        self.assertEqual(self.log(), "run mine\n")

    def test_invalid_files_are_skipped_with_a_warning(self):
        self.libraries("a")
        self.publish_and_update()
        self.box.write(f"{PACKAGE_HOOKS}/bad.hook", "[Trigger]\nOperation = Install\n"
                                                    "Type = Path\nTarget = *\n[Action]\n"
                                                    "When = Sometimes\nExec = /bin/true\n")
        self.box.write(f"{PACKAGE_HOOKS}/pre-path.hook",
                       hook(["Install"], "/usr/*", when="PreTransaction"))
        self.box.write(f"{PACKAGE_HOOKS}/good.hook", hook(["Install"], "/usr/*"))
        done = self.assert_ok("add", "a")
        self.assertIn("WARN: /usr/share/vesk/hooks/bad.hook: 6: unknown time 'Sometimes'\n"
                      "WARN: /usr/share/vesk/hooks/pre-path.hook: 1: a PreTransaction hook "
                      "takes Package targets only\n", done.stdout)
        self.assertTrue(done.stdout.endswith("(1/1) good\nDone.\n"), done.stdout)

    def test_a_hook_a_package_ships_runs_in_the_run_that_installs_it(self):
        self.repo.add("cache", "1", data={
            "usr/share/vesk/hooks/cache.hook": hook(["Install"], "/usr/share/icons/*",
                                                    extra="NeedsTargets"),
            "usr/share/icons/cache": "c"})
        self.repo.add("icons", "1", data={"usr/share/icons/x.png": "x"})
        self.publish_and_update()
        # Also for what the run installed before the package that ships the hook.
        self.assert_ok("add", "icons", "cache")
        self.assertEqual(self.log(), "run \n/usr/share/icons/cache\n/usr/share/icons/x.png\n")


    def test_a_replaced_package_is_a_removal_for_hooks_and_history(self):
        self.repo.add("old", "1", data={"usr/lib/vesk-t/old.so": "o", "usr/bin/tool": "t"})
        self.repo.publish()
        self.assert_ok("update")
        self.assert_ok("add", "old")
        self.repo.add("new", "1", data={"usr/bin/tool": "t2"})["replaces"] = ["old"]
        self.publish_and_update()
        self.box.write(f"{PACKAGE_HOOKS}/gone.hook",
                       hook(["Remove"], "/usr/*", extra="NeedsTargets"))
        self.box.write(f"{PACKAGE_HOOKS}/before.hook",
                       hook(["Remove"], "old", when="PreTransaction", type_="Package",
                            extra="NeedsTargets", exec_="/usr/local/bin/recorder before"))
        done = self.assert_ok("add", "new")
        self.assertIn("Running pre-transaction hooks...\n(1/1) before\nProcessing 'new'...\n"
                      "WARN: '/usr/bin/tool' of 'new' replaces the file of 'old'\n"
                      "Removing 'old' (replaced by 'new')...\n"
                      "Running post-transaction hooks...\n(1/1) gone\nDone.\n", done.stdout)
        # What the removal deleted: not /usr/bin/tool, which the new package took over, nor
        # /usr/lib, which holds others' files.
        self.assertEqual(self.log(), "run before\nold\nrun \n/usr/lib/vesk-t\n"
                                     "/usr/lib/vesk-t/old.so\n")
        self.assertEqual(self.assert_ok("history", "2").stdout.split("\n", 1)[1],
                         "  installed new 1\n  replaced old 1 by new\n")


class AfterFailures(HookCase):
    def test_a_failed_run_still_runs_them_for_what_changed(self):
        self.libraries("a")
        entry = self.repo.add("broken", "1", data={"usr/lib/vesk-t/broken.so": "b"})
        entry["hash"] = "0" * 64
        self.publish_and_update()
        self.box.write(f"{PACKAGE_HOOKS}/libs.hook", hook(["Install"], "/usr/lib/vesk-t/*",
                                                          extra="NeedsTargets"))
        done = self.assert_fails("add", "a", "broken")
        self.assertIn("Running post-transaction hooks...\n(1/1) libs\n", done.stdout)
        self.assertEqual(self.log(), "run \n/usr/lib/vesk-t/a.so\n")

    def test_a_killed_run_leaves_them_to_the_next_command(self):
        self.libraries("a")
        kill = "if [ ! -e /tmp/killed ]; then touch /tmp/killed; kill -KILL $PPID; sleep 5; fi"
        self.repo.add("z", "1", data={"usr/lib/vesk-t/z.so": "z"}, metadata=dict(META, name="z"),
                      hooks={"pre_install": kill})
        self.publish_and_update()
        self.box.write(f"{PACKAGE_HOOKS}/libs.hook",
                       hook(["Install"], "/usr/lib/vesk-t/*", extra="NeedsTargets",
                            description="Updating libraries"))
        first = self.vesk("add", "a", "z")
        self.assertEqual(first.status, -signal.SIGKILL, first)
        self.assertEqual(self.log(), "")
        done = self.assert_ok("update")
        self.assertTrue(done.stdout.startswith(
            "Running post-transaction hooks left by an interrupted run...\n"
            "(1/1) Updating libraries\n"), done.stdout)
        self.assertEqual(self.log(), "run \n/usr/lib/vesk-t/a.so\n")
        self.assertNotIn("hooks", self.assert_ok("add", "z").stdout.split("Done.")[0][:60])
        self.assertEqual(self.log(), "run \n/usr/lib/vesk-t/a.so\nrun \n/usr/lib/vesk-t/z.so\n")


class InsideARoot(RootCase):
    def test_hooks_of_the_root_run_chrooted_into_it(self):
        self.repo.add("a", "1", data={"usr/lib/a.so": "a"})
        self.repo.publish()
        top = self.make_root(shell=True)
        self.box.write(f"{ROOT}{PACKAGE_HOOKS}/libs.hook",
                       hook(["Install"], "/usr/lib/*", extra="NeedsTargets",
                            exec_="/bin/sh /hook.sh"))
        # Shell built-ins only: the root's shell may run no other program.
        self.box.write(f"{ROOT}/hook.sh",
                       '{ pwd; while read -r line; do echo "$line"; done; } > /hook.log\n')
        # The host's own hook files are not the root's.
        self.box.write(f"{PACKAGE_HOOKS}/host.hook", hook(["Install"], "*"))
        self.assert_rok("update")
        done = self.assert_rok("add", "a")
        self.assertIn("(1/1) libs\nDone.\n", done.stdout)
        self.assertEqual(self.box.read(f"{ROOT}/hook.log"), "/\n/usr/lib/a.so\n")
        self.assertFalse(self.box.exists(LOG))
        self.assertTrue(os.path.isdir(top))
