"""`vesk history`: every run that changed the system, how it ended, and what it did to each
package."""

import json
import os
import signal

import jsonschema

from fixture import VeskTestCase

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "schema",
                      "history.schema.json")
EPOCH = {"SOURCE_DATE_EPOCH": "1700000000"}
AT = "2023-11-14T22:13:20Z"
META = {"name": "k", "version": "1", "description": "", "maintainer": "", "arch": "any",
        "pre_install": True, "post_install": False}


class History(VeskTestCase):
    def document(self, *args):
        done = self.assert_ok("history", *args, "--json")
        parsed = json.loads(done.stdout)
        with open(SCHEMA, encoding="utf-8") as f:
            jsonschema.validate(parsed, json.load(f))
        return parsed["transactions"]

    def test_each_action_and_each_ending(self):
        self.repo.add("a", "1", data={"opt/a": "1"})
        self.repo.add("a", "2", data={"opt/a": "2"})
        self.repo.add("b", "1", data={"opt/b": "b"}, depends=["a"])
        broken = self.repo.add("c", "1", data={"opt/c": "c"})
        broken["hash"] = "0" * 64
        self.publish_and_update()
        self.assert_ok("add", "a@1", env=EPOCH)
        self.assert_ok("add", "b", "a", env=EPOCH)  # b finds a installed; a is upgraded after
        self.assert_ok("add", "--force", "b", env=EPOCH)  # with its dependency
        self.assert_ok("remove", "b", env=EPOCH)
        self.assert_fails("add", "c", env=EPOCH)      # fails before changing anything
        done = self.vesk("add", "b", "--root", "/", "c", env=EPOCH)
        self.assertEqual(done.status, 1, done.stderr)
        self.assertEqual(self.assert_ok("history").stdout,
                         f"1 {AT} complete vesk add a@1\n"
                         f"2 {AT} complete vesk add b a\n"
                         f"3 {AT} complete vesk add --force b\n"
                         f"4 {AT} complete vesk remove b\n"
                         f"5 {AT} failed vesk add b c\n")  # a root's record names no root
        for run, lines in ((1, "  installed a 1\n"),
                           (2, "  installed b 1\n  upgraded a 1 -> 2\n"),
                           (3, "  reinstalled a 2\n  reinstalled b 1\n"),
                           (4, "  removed b 1\n"),
                           (5, "  installed b 1\n")):
            with self.subTest(run=run):
                shown = self.assert_ok("history", str(run)).stdout
                self.assertEqual(shown.split("\n", 1)[1], lines)
        runs = self.document()
        self.assertEqual([(r["id"], r["state"], r["started"]) for r in runs],
                         [(1, "complete", 1700000000), (2, "complete", 1700000000),
                          (3, "complete", 1700000000), (4, "complete", 1700000000),
                          (5, "failed", 1700000000)])
        self.assertNotIn("packages", runs[0])
        self.assertEqual(self.document("2")[0]["packages"], [
            {"action": "installed", "name": "b", "old_version": None, "new_version": "1",
             "replaced_by": None},
            {"action": "upgraded", "name": "a", "old_version": "1", "new_version": "2",
             "replaced_by": None}])

    def test_a_killed_run_reads_as_interrupted(self):
        kill = "kill -KILL $PPID; sleep 5"
        self.repo.add("k", "1", data={"opt/k": "k"}, metadata=META, hooks={"pre_install": kill})
        self.publish_and_update()
        killed = self.vesk("add", "k")
        self.assertEqual(killed.status, -signal.SIGKILL, killed)
        self.assertRegex(self.assert_ok("history").stdout, r"^1 \S+Z interrupted vesk add k\n$")

    def test_nothing_is_recorded_when_no_run_is_kept(self):
        self.repo.add("a", "1", data={"opt/a": "1"})
        self.publish_and_update()
        self.box.write("/etc/vesk/vesk.conf", "KeepTransactions = 0\n")
        self.assert_ok("add", "a")
        self.assertEqual(self.assert_ok("history").stdout, "")
        self.assertEqual(self.document(), [])

    def test_errors(self):
        self.assertEqual(self.assert_ok("history").stdout, "")
        done = self.assert_fails("history", "7")
        self.assertEqual(done.stderr, "Error: ERROR: No transaction 7\n")
        done = self.vesk("history", "seven")
        self.assertEqual(done.status, 2)
        self.assertIn("invalid value 'seven' for '[ID]'", done.stderr)
        self.box.write("/etc/vesk/vesk.conf", "KeepTransactions = -1\n")
        done = self.assert_fails("update")
        self.assertIn("KeepTransactions must be a whole number from 0 to 1000, not '-1'",
                      done.stderr)
