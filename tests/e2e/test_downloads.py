"""Downloads ahead of the install: in flight together, yet reported exactly as one at a time;
transfers that receive nothing end; the settings that shape them are checked first."""

import hashlib
import os
import signal
import time
import unittest

from fixture import Repository, VeskTestCase

META = {"name": "x", "version": "1", "description": "", "maintainer": "", "arch": "any",
        "pre_install": True, "post_install": True}
EXTRACTED = "/tmp/vesk/extracted"


def most_in_flight(lines):
    """The largest number of /hold/ requests that the server was answering at one time."""
    in_flight = most = 0
    for line in lines:
        if line.startswith("/hold/"):
            in_flight += 1
            most = max(most, in_flight)
        elif line.startswith("done /hold/"):
            in_flight -= 1
    return most


def plan(names):
    return ("Resolving packages and dependencies...\n"
            "The following packages will be installed:\n"
            + "".join(f"| {n} (v1) | " for n in names) + "\n\n")


class Settings(VeskTestCase):
    def test_bad_values_fail_before_anything_is_done(self):
        timeout = ("ERROR: VESK_TIMEOUT must be a whole number of seconds from 0 (no limit) "
                   "to 1000000, not '{}'")
        parallel = "ERROR: VESK_PARALLEL_DOWNLOADS must be a whole number from 1 to 20, not '{}'"
        cases = [("VESK_TIMEOUT", value, timeout)
                 for value in ("abc", "-1", "1.5", "", " 2", "2s", "1000001")]
        cases += [("VESK_PARALLEL_DOWNLOADS", value, parallel)
                  for value in ("0", "21", "-3", "x", "2.0", "")]
        for variable, value, message in cases:
            for command in (["add", "p"], ["update"], ["upgrade"]):
                with self.subTest(variable=variable, value=value, command=command[0]):
                    done = self.assert_fails(*command, env={variable: value})
                    self.assertEqual(done.stdout, "")
                    self.assertEqual(done.stderr, "Error: " + message.format(value) + "\n")
                    self.assertFalse(self.box.exists("/var/lib/vesk/local.db"))
        # Good values at their limits; remove makes no transfers and reads neither.
        self.repo.add("p", "1", data={"opt/p": "p"})
        self.publish_and_update()
        self.assert_ok("add", "p", env={"VESK_TIMEOUT": "0", "VESK_PARALLEL_DOWNLOADS": "20"})
        self.assert_ok("add", "p", env={"VESK_TIMEOUT": "1000000", "VESK_PARALLEL_DOWNLOADS": "1"})
        self.assert_ok("remove", "p", env={"VESK_TIMEOUT": "x", "VESK_PARALLEL_DOWNLOADS": "0"})


class Timeout(VeskTestCase):
    def test_a_server_that_sends_nothing_ends_the_transfer(self):
        env = {"VESK_TIMEOUT": "2"}
        # The index: update reports the repository and goes on.
        self.box.set_repositories(f"{self.repo.url('silent')} core\n")
        started = time.monotonic()
        done = self.vesk("update", env=env, timeout=30)
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual(done.stderr,
                         "ERROR: Unable to update repository 'core': "
                         "no data received for 2 seconds\n")
        # An archive: the install ends with the download's report.
        self.box.set_repositories(f"{self.repo.base} core\n")
        self.repo.add("p", "1", data={"opt/p": "p"})["url"] = self.repo.url("silent/p-1.tar.zst")
        self.publish_and_update()
        started = time.monotonic()
        done = self.assert_fails("add", "p", env=env, timeout=30)
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual(done.stdout, plan(["p"]) + "Processing 'p'...\n")
        self.assertEqual(done.stderr,
                         f"Error: ERROR: Unable to download from {self.repo.url('silent/p-1.tar.zst')}"
                         "\n\nCaused by:\n    no data received for 2 seconds\n")
        self.assertEqual(self.box.installed(), {})


class Ahead(VeskTestCase):
    names = [f"p{i}" for i in range(6)]

    def add_held_packages(self, hold_ms):
        """p0 ... p5, p5 depending on all others; p0's archive is held back longest, so later
        ones arrive first. Each runs hooks that print."""
        for i, name in enumerate(self.names):
            hooks = {"pre_install": f"echo pre {name}", "post_install": f"echo post {name} >&2"}
            entry = self.repo.add(name, "1", data={f"opt/{name}/file": name},
                                  metadata=dict(META, name=name), hooks=hooks,
                                  depends=self.names[:-1] if name == "p5" else None)
            entry["url"] = self.repo.url(f"hold/{hold_ms[i]}/{name}-1.tar.zst")

    def test_several_in_flight_and_the_output_of_one_at_a_time(self):
        self.add_held_packages([600, 500, 400, 300, 200, 100])
        self.publish_and_update()
        outputs = {}
        for parallel in ("1", None):
            env = {"VESK_PARALLEL_DOWNLOADS": parallel} if parallel else {}
            served = len(self.repo.served())
            done = self.assert_ok("add", "p5", env=env)
            outputs[parallel] = (done.stdout, done.stderr)
            in_flight = most_in_flight(self.repo.served()[served:])
            if parallel:
                self.assertEqual(in_flight, 1)
            else:
                self.assertGreaterEqual(in_flight, 3, self.repo.served()[served:])
            self.assertEqual(self.box.installed(), {n: "1" for n in self.names})
            self.assertEqual(os.listdir(self.box.path(EXTRACTED)), [])
            self.assertEqual(os.listdir(self.box.path("/tmp/vesk/downloads")), [])
            self.assert_ok("remove", *self.names)
        stdout, stderr = outputs["1"]
        self.assertEqual(stdout, plan(self.names) + "".join(
            f"Processing '{n}'...\nExecuting pre-installation script...\npre {n}\n"
            "Executing post-installation script...\n" for n in self.names) + "Done.\n")
        self.assertEqual(stderr, "".join(f"post {n}\n" for n in self.names))
        self.assertEqual(outputs[None], outputs["1"])

    def test_a_later_failure_shows_at_its_turn_after_the_earlier_installs(self):
        self.add_held_packages([700, 700, 0, 0, 0, 0])
        p2 = self.repo.index["p2"][0]
        base = dict(p2)
        broken_name = "broken-1.tar.zst"
        with open(os.path.join(self.repo.folder, broken_name), "wb") as f:
            f.write(b"not a zstd stream at all\n" * 10)
        p3 = self.repo.index["p3"][0]
        p3["url"] = self.repo.url("silent/p3-1.tar.zst")  # stopped, never waited for
        archive = "/tmp/vesk/downloads/p2-1.tar.zst"
        cases = [
            ("404", dict(base, url=self.repo.url("gone.tar.zst")),
             f"Error: ERROR: Unable to download from {self.repo.url('gone.tar.zst')}\n\n"
             "Caused by:\n    http status: 404\n"),
            ("digest", dict(base, hash="0" * 64),
             f"Error: ERROR: Hash mismatch for {archive}. \nExpected: {'0' * 64}\n"
             f"Found {base['hash']}\n"),
            ("archive", dict(base, url=self.repo.url(broken_name),
                             hash=hashlib.sha256(b"not a zstd stream at all\n" * 10).hexdigest()),
             "Error: ERROR: Unable to extract p2\n\nCaused by:\n"
             "    0: ERROR: Failed to extract archive /tmp/vesk/extracted/p2\n"
             "    1: failed to iterate over archive\n    2: Unknown frame descriptor\n"),
        ]
        for name, entry, report in cases:
            with self.subTest(name):
                self.repo.index["p2"] = [entry]
                self.publish_and_update()
                started = time.monotonic()
                done = self.vesk("add", "p5", timeout=60)
                elapsed = time.monotonic() - started
                installed = self.box.installed()
                placed = [n for n in self.names if self.box.exists(f"/opt/{n}")]
                self.assert_ok("remove", "p0", "p1")
                self.assertEqual(done.status, 1, done)
                self.assertLess(elapsed, 20)
                self.assertEqual(done.stdout, plan(self.names) + "".join(
                    f"Processing '{n}'...\nExecuting pre-installation script...\npre {n}\n"
                    "Executing post-installation script...\n" for n in ["p0", "p1"])
                    + "Processing 'p2'...\n")
                self.assertEqual(done.stderr, "post p0\npost p1\n" + report)
                self.assertEqual(installed, {"p0": "1", "p1": "1"})
                self.assertEqual(placed, ["p0", "p1"])

    def test_archives_reuse_the_connections_to_their_server(self):
        repo = Repository(keep_alive=True)
        self.addCleanup(repo.close)
        for name in self.names:
            repo.add(name, "1", data={f"opt/{name}/file": name})
        repo.publish()
        self.box.set_repositories(f"{repo.base} core\n")
        self.assert_ok("update")
        before = len(repo.server.client_ports)
        self.assert_ok("add", *self.names, env={"VESK_PARALLEL_DOWNLOADS": "2"})
        ports = repo.server.client_ports[before:]
        self.assertEqual(len(ports), len(self.names))
        self.assertLessEqual(len(set(ports)), 2, ports)

    def test_killed_during_parallel_downloads_the_same_command_completes(self):
        self.add_held_packages([1500] * 6)
        self.publish_and_update()
        run = self.box.spawn("add", "p5")
        deadline = time.monotonic() + 30
        while most_in_flight(self.repo.served()) < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertGreaterEqual(most_in_flight(self.repo.served()), 3)
        os.kill(run.pid, signal.SIGKILL)
        self.box.wait(run)
        self.assertEqual(self.box.installed(), {})
        done = self.assert_ok("add", "p5", timeout=60)
        self.assertTrue(done.stdout.endswith("Done.\n"))
        self.assertEqual(self.box.installed(), {n: "1" for n in self.names})
        for name in self.names:
            self.assertEqual(self.box.read(f"/opt/{name}/file"), name)
        self.assertEqual(os.listdir(self.box.path(EXTRACTED)), [])


if __name__ == "__main__":
    unittest.main()
