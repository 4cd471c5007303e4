"""One vesk at a time, recovery after a kill, and many vesk processes at once."""

import os
import signal
import sqlite3
import threading
import time
import unittest

from fixture import VeskTestCase

META = {"name": "p", "version": "1", "description": "", "maintainer": "", "arch": "any",
        "pre_install": True, "post_install": True}
LOCAL_DB = "/var/lib/vesk/local.db"
CACHE_DB = "/var/cache/vesk/sync.db"


def integrity_problems(box, db):
    """PRAGMA integrity_check's findings."""
    return [row for (row,) in box.query(db, "PRAGMA integrity_check") if row != "ok"]


def wait_for(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


class Lock(VeskTestCase):
    def add_blocking_package(self, name):
        """A package whose pre hook signals it started, then waits for /tmp/release."""
        self.repo.add(name, "1", data={f"opt/{name}": name}, metadata=META, hooks={
            "pre_install": "touch /tmp/started; i=0; "
                           "while [ ! -e /tmp/release ] && [ $i -lt 600 ]; do "
                           "sleep 0.05; i=$((i+1)); done"})

    def test_a_second_vesk_waits_for_the_first(self):
        self.add_blocking_package("slow")
        self.repo.add("quick", "1", data={"opt/quick": "q"})
        self.publish_and_update()
        first = self.box.spawn("add", "slow")
        self.assertTrue(wait_for(lambda: self.box.exists("/tmp/started")))
        second = self.box.spawn("add", "quick")
        # Help and version never take the lock.
        self.assertEqual(self.box.vesk("--version").stdout, "vesk 1.1.0\n")
        time.sleep(0.5)
        self.assertIsNone(second.poll(), "the second vesk ran while the first held the lock")
        self.assertEqual(self.box.read("/run/vesk.lock").strip(), str(first.pid))

        self.box.write("/tmp/release", "")
        self.assertEqual(self.box.wait(first).status, 0)
        done = self.box.wait(second)
        self.assertEqual(done.status, 0, done)
        self.assertNotIn("Waiting", done.stderr)  # not a terminal
        self.assertEqual(self.box.installed(), {"slow": "1", "quick": "1"})

    def test_waiting_is_announced_on_a_terminal(self):
        self.add_blocking_package("slow")
        self.publish_and_update()
        first = self.box.spawn("add", "slow")
        self.assertTrue(wait_for(lambda: self.box.exists("/tmp/started")))
        second = self.box.spawn("-qec", "/usr/local/bin/vesk remove ghost", "/dev/null",
                                program="/usr/bin/script")
        time.sleep(0.5)
        self.box.write("/tmp/release", "")
        self.assertEqual(self.box.wait(first).status, 0)
        done = self.box.wait(second)
        self.assertIn(f"Waiting for another vesk process ({first.pid}) to finish...",
                      done.stdout)
        self.assertEqual(done.stdout.count("Waiting"), 1)

    def test_a_hook_may_run_vesk_itself(self):
        self.repo.add("outer", "1", metadata=META, hooks={
            "post_install": "vesk remove ghost && vesk add inner"})
        self.repo.add("inner", "1", data={"opt/inner": "i"})
        self.publish_and_update()
        done = self.assert_ok("add", "outer", timeout=60)
        self.assertIn("WARN: No manifest found for ghost", done.stdout)
        self.assertEqual(self.box.installed(), {"outer": "1", "inner": "1"})


class Recovery(VeskTestCase):
    def rerun_completes(self, name, files):
        done = self.assert_ok("add", name)
        self.assertTrue(done.stdout.endswith("Done.\n"))
        self.assertEqual(self.box.installed().get(name), "1")
        for path, content in files.items():
            self.assertEqual(self.box.read("/" + path), content)
        self.assertEqual(sorted(self.box.read(f"/var/lib/vesk/manifest/{name}.list").split()),
                         sorted(["/opt", f"/opt/{name}"] + ["/" + p for p in files]))
        self.assertEqual(os.listdir(self.box.path("/tmp/vesk/extracted")), [])

    def test_killed_during_download(self):
        files = {"opt/dl/blob": "x" * 200_000}
        entry = self.repo.add("dl", "1", data=files)
        entry["url"] = self.repo.url("stall/dl-1.tar.zst")
        self.publish_and_update()
        run = self.box.spawn("add", "dl")
        partial = "/tmp/vesk/downloads/dl-1.tar.zst"
        self.assertTrue(wait_for(lambda: self.box.exists(partial) and
                                 os.path.getsize(self.box.path(partial)) > 0))
        os.kill(run.pid, signal.SIGKILL)
        self.box.wait(run)
        entry["url"] = self.repo.url("dl-1.tar.zst")
        self.publish_and_update()
        self.rerun_completes("dl", files)

    def test_killed_by_its_own_hooks_at_each_step(self):
        # Each hook kills vesk once (the marker stops the second kill), so the same command is
        # interrupted before the copy, then between copy and registration, then completes.
        kill_once = ("if [ ! -e /tmp/{0} ]; then touch /tmp/{0}; kill -KILL $PPID; sleep 5; fi")
        files = {"opt/hk/a": "a", "opt/hk/b": "b"}
        self.repo.add("hk", "1", data=files, metadata=META,
                      hooks={"pre_install": kill_once.format("pre-killed"),
                             "post_install": kill_once.format("post-killed")})
        self.publish_and_update()
        first = self.vesk("add", "hk")
        self.assertEqual(first.status, -signal.SIGKILL, first)
        self.assertFalse(self.box.exists("/opt/hk"))
        second = self.vesk("add", "hk")
        self.assertEqual(second.status, -signal.SIGKILL, second)
        self.assertTrue(self.box.exists("/opt/hk/a"))
        self.assertEqual(self.box.installed(), {})
        self.rerun_completes("hk", files)

    def test_killed_during_extraction_or_copy(self):
        files = {f"opt/many/f{i:04}": str(i) * 100 for i in range(1500)}
        self.repo.add("many", "1", data=files)
        self.publish_and_update()
        run = self.box.spawn("add", "many")
        self.assertTrue(wait_for(lambda: self.box.exists("/tmp/vesk/extracted/many"), 60))
        os.kill(run.pid, signal.SIGKILL)
        self.box.wait(run)
        self.rerun_completes("many", files)


def running(argument):
    """The processes of this machine whose command line holds `argument` (unique to a test)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if argument.encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


class Interrupted(VeskTestCase):
    """SIGTERM or SIGINT while a hook or cp runs: it goes on to them, vesk waits for them and
    ends with one report; a later run starts cleanly."""

    REPORT = "Error: ERROR: Interrupted\n"
    # ThreadSanitizer's runtime holds a signal back while vesk is blocked waiting for its
    # child, so the signal reaches the hook or cp only once it has ended of itself.
    UNDER_TSAN = unittest.skipIf("TSAN_OPTIONS" in os.environ,
                                 "ThreadSanitizer defers signal handlers during the wait")

    def interrupt(self, run, started, sleeping, signum=signal.SIGTERM):
        self.assertTrue(wait_for(lambda: self.box.exists(started)))
        self.assertTrue(wait_for(lambda: running(sleeping)))
        os.kill(run.pid, signum)
        done = self.box.wait(run, timeout=20)
        self.assertEqual((done.status, done.stderr), (1, self.REPORT), done)
        self.assertEqual(running(sleeping), [])
        return done

    @UNDER_TSAN
    def test_during_a_hook(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                sleeping = f"37.{signum.value}1"
                self.repo.index = {}
                self.repo.add("p", "1", data={"opt/p": "p"}, metadata=META, hooks={
                    "pre_install": f"touch /tmp/started; if [ ! -e /tmp/again ]; then "
                                   f"sleep {sleeping}; fi; touch /tmp/hook-done"})
                self.publish_and_update()
                run = self.box.spawn("add", "p")
                done = self.interrupt(run, "/tmp/started", sleeping, signum)
                self.assertTrue(done.stdout.endswith("Processing 'p'...\n"
                                                     "Executing pre-installation script...\n"),
                                done.stdout)
                self.assertFalse(self.box.exists("/tmp/hook-done"))
                self.assertFalse(self.box.exists("/opt/p"))
                self.assertEqual(self.box.installed(), {})
                self.box.write("/tmp/again", "")
                self.assertTrue(self.assert_ok("add", "p").stdout.endswith("Done.\n"))
                self.assertEqual(self.box.installed(), {"p": "1"})
                self.assert_ok("remove", "p")
                for marker in ("/tmp/again", "/tmp/started", "/tmp/hook-done"):
                    os.unlink(self.box.path(marker))

    @UNDER_TSAN
    def test_during_cp(self):
        # A slow cp found first along the PATH.
        sleeping = "38.25"
        self.box.write("/usr/local/bin/cp", "#!/bin/sh\ntouch /tmp/copying\n"
                       f"[ -e /tmp/again ] || sleep {sleeping}\nexec /bin/cp \"$@\"\n", mode=0o755)
        self.repo.add("p", "1", data={"opt/p/a": "a"})
        self.publish_and_update()
        run = self.box.spawn("add", "p")
        done = self.interrupt(run, "/tmp/copying", sleeping)
        self.assertTrue(done.stdout.endswith("Processing 'p'...\n"), done.stdout)
        self.assertFalse(self.box.exists("/opt/p"))
        self.assertEqual(self.box.installed(), {})
        self.box.write("/tmp/again", "")
        self.assert_ok("add", "p")
        self.assertEqual(self.box.read("/opt/p/a"), "a")

    def test_a_killed_vesk_leaves_the_lock_to_its_hook(self):
        self.repo.add("slow", "1", metadata=dict(META, name="slow"), hooks={
            "pre_install": "touch /tmp/started; sleep 3; touch /tmp/hook-done"})
        self.repo.add("quick", "1", data={"opt/quick": "q"})
        self.publish_and_update()
        first = self.box.spawn("add", "slow")
        self.assertTrue(wait_for(lambda: self.box.exists("/tmp/started")))
        os.kill(first.pid, signal.SIGKILL)
        first.wait(timeout=10)  # its output pipes stay open in the hook meanwhile
        second = self.box.spawn("add", "quick")
        time.sleep(0.5)
        self.assertFalse(self.box.exists("/tmp/hook-done"))
        self.assertIsNone(second.poll(), "the second vesk ran while the hook was at work")
        done = self.box.wait(second)
        self.assertEqual(done.status, 0, done)
        self.assertTrue(self.box.exists("/tmp/hook-done"))
        self.assertEqual(self.box.installed(), {"quick": "1"})
        self.assertEqual(self.box.wait(first).status, -signal.SIGKILL)


class Stress(VeskTestCase):
    def test_parallel_adds_removes_and_updates_keep_everything_consistent(self):
        workers, rounds = 4, int(os.environ.get("VESK_STRESS_ROUNDS", "25"))
        for w in range(workers):
            for kind in ("a", "b"):
                self.repo.add(f"w{w}{kind}", "1", data={f"opt/stress/w{w}{kind}": kind},
                              depends=["shared"])
        self.repo.add("shared", "1", data={"opt/stress-shared/lib": "s"})
        self.publish_and_update()
        failures = []
        completed = [0] * workers

        def work(w):
            for r in range(rounds):
                steps = [("add", f"w{w}a"), ("remove", f"w{w}a"), ("add", f"w{w}b")]
                if r % 5 == w % 5:
                    steps.append(("update",))
                if r + 1 < rounds:
                    steps.append(("remove", f"w{w}b"))
                for step in steps:
                    done = self.box.vesk(*step, timeout=300)
                    if done.status != 0:
                        failures.append((step, done.stdout, done.stderr))
                        return
                completed[w] += 1

        threads = [threading.Thread(target=work, args=(w,)) for w in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=900)
        self.assertEqual(failures, [])
        self.assertEqual(completed, [rounds] * workers)

        for db in (LOCAL_DB, CACHE_DB):
            self.assertEqual(integrity_problems(self.box, db), [], db)
        installed = self.box.installed()
        expected = {f"w{w}b" for w in range(workers)} | {"shared"}
        self.assertEqual(set(installed), expected)
        for name in expected:
            self.assertTrue(self.box.exists(f"/var/lib/vesk/manifest/{name}.list"))
        for w in range(workers):
            self.assertEqual(self.box.read(f"/opt/stress/w{w}b"), "b")
            self.assertFalse(self.box.exists(f"/opt/stress/w{w}a"))
            self.assertFalse(self.box.exists(f"/var/lib/vesk/manifest/w{w}a.list"))


if __name__ == "__main__":
    unittest.main()
