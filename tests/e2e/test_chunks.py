"""Updates by the chunk: `vesk update` against nginx when the repository offers index.chunks.

Every scenario runs two sandboxes side by side on the same served folder: one reaches nginx
where the chunk list is served, the other through a second nginx that answers 404 for it, so
it updates whole every time. After each step both must print the same and hold the same rows,
row for row; the requests of the first show what the chunked update fetched.
"""

import hashlib
import json
import os
import subprocess
import time
import unittest

import nginx_server
from sandbox import Sandbox
from test_conditional import NginxCase, Settler, closed_base, updated
from test_signed import Scenario, unable

UPDATING = "Updating repositories...\n"
NO_LIST = "location = /index.chunks { return 404; }"


def vesk_repo(*args):
    done = subprocess.run([os.environ["VESK_REPO_BIN"], *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise AssertionError(f"vesk-repo {args}: {done.stderr}")
    return done.stdout


def package(name, versions, seed=0):
    return [{"version": v, "hash": hashlib.sha256(f"{name} {v} {seed}".encode()).hexdigest(),
             "url": f"http://127.0.0.1/pool/{name}-{v}.tar.zst",
             "depends": [] if len(name) % 3 else ["libc"]} for v in versions]


def big_index(count=2000):
    """Large enough to be updated by the chunk (over 256 KiB); a few have two versions."""
    return {f"pkg{i:04d}": package(f"pkg{i:04d}", ["1.0", "1.1"] if i % 7 == 0 else ["1.0"])
            for i in range(count)}


def versions(index):
    return sum(len(v) for v in index.values())


def changed(index, name, seed):
    out = dict(index)
    out[name] = package(name, ["2.0"], seed)
    return out


def added(index, name):
    out = dict(index)
    out[name] = package(name, ["0.1"])
    return dict(sorted(out.items()))


def dropped(index, name):
    return {k: v for k, v in index.items() if k != name}


class ChunkCase(NginxCase):
    """The fixture's repository, a second sandbox updating whole, and index writing helpers."""

    def setUp(self):
        super().setUp()
        self.whole = self.serve(self.repo.folder, NO_LIST)
        self.full_box = Sandbox()
        self.addCleanup(self.full_box.close)
        self.full_box.set_repositories(f"{self.whole.base} core\n")

    def path(self, name):
        return os.path.join(self.repo.folder, name)

    def publish(self, index, chunks=True):
        with open(self.path("index.json"), "w", encoding="utf-8") as f:
            f.write(json.dumps(index, indent=1))
        if chunks:
            vesk_repo("chunks", self.path("index.json"))

    def update_both(self, count=None, expect=None):
        """Updates both sandboxes; returns the chunked one's requests for that update."""
        start = len(self.nginx.requests())
        done = self.vesk("update")
        full = self.full_box.vesk("update")
        self.assertEqual((done.stdout, done.stderr, done.status),
                         (full.stdout, full.stderr, full.status))
        if expect is not None:
            self.assertEqual((done.stdout, done.stderr), expect)
        elif count is not None:
            self.assertEqual((done.stdout, done.stderr), (UPDATING + updated("core", count), ""))
        self.assertEqual(self.box.cached(), self.full_box.cached())
        return self.nginx.requests()[start:]

    def assert_chunked(self, requests, index_size):
        paths = [(r.path, r.status) for r in requests]
        self.assertEqual(paths[0], ("/index.chunks", 200))
        self.assertTrue(paths[1:] and all(p == ("/index.json", 206) for p in paths[1:]), paths)
        fetched = sum(r.sent for r in requests[1:])
        self.assertLess(fetched, index_size // 4, paths)

    def assert_whole(self, requests):
        self.assertIn(("/index.json", 200), [(r.path, r.status) for r in requests])


class ChunkedUpdates(ChunkCase):
    def test_each_kind_of_change_fetches_only_its_chunks(self):
        index = big_index()
        self.publish(index)
        first = self.update_both(versions(index))
        # The list is asked for once the index is stored, to be kept with it.
        self.assertEqual([(r.path, r.status) for r in first],
                         [("/index.json", 200), ("/index.chunks", 200)])
        names = sorted(index)
        steps = [
            ("one package changed", lambda i: changed(i, names[200], 1)),
            ("one package added", lambda i: added(i, "pkg0200a")),
            ("two packages far apart changed",
             lambda i: changed(changed(i, names[300], 4), names[1700], 4)),
            ("one package dropped", lambda i: dropped(i, names[100])),
            ("the first package changed", lambda i: changed(i, names[0], 2)),
            ("the last package changed", lambda i: changed(i, names[-1], 3)),
            ("the first package dropped", lambda i: dropped(i, names[0])),
            ("a package added at the end", lambda i: added(i, "zzz")),
        ]
        for what, step in steps:
            with self.subTest(what):
                index = step(index)
                self.publish(index)
                self.assert_chunked(self.update_both(versions(index)),
                                    os.path.getsize(self.path("index.json")))

        # Unchanged: one conditional request for the list, and not a byte of the cache written.
        before = self.cache_bytes()
        again = self.update_both(versions(index))
        self.assertEqual([(r.path, r.status) for r in again], [("/index.chunks", 304)])
        self.assertEqual(self.cache_bytes(), before)

    def test_a_list_that_does_not_match_its_index_falls_back_to_the_whole_index(self):
        index = big_index()
        self.publish(index)
        self.update_both(versions(index))
        cases = [
            # The list of another index: the rebuilt one is not what it names.
            ("list of another index", "stale"),
            # One chunk's digest altered: that chunk arrives with the wrong digest.
            ("a chunk digest altered", "digest"),
        ]
        for n, (what, fault) in enumerate(cases):
            with self.subTest(what):
                index = changed(index, sorted(index)[50 + n], 10 + n)
                self.publish(index)
                with open(self.path("index.chunks"), encoding="ascii") as f:
                    lines = f.read().split("\n")
                if fault == "stale":
                    other = changed(index, sorted(index)[300], 99)
                    self.publish(other)
                    with open(self.path("index.chunks"), encoding="ascii") as f:
                        lines = f.read().split("\n")
                    self.publish(index, chunks=False)
                else:
                    # A chunk that changed, so that it is fetched.
                    line = lines[2 + 1]
                    lines[2 + 1] = line[:-1] + ("0" if line[-1] != "0" else "1")
                with open(self.path("index.chunks"), "w", encoding="ascii") as f:
                    f.write("\n".join(lines))
                requests = self.update_both(versions(index))
                self.assert_whole(requests)

    def test_a_server_without_ranges_gets_a_whole_update(self):
        index = big_index()
        self.publish(index)
        no_ranges = self.serve(self.repo.folder, "max_ranges 0;")
        self.box.set_repositories(f"{no_ranges.base} core\n")
        self.update_both(versions(index))
        index = changed(index, sorted(index)[10], 5)
        self.publish(index)
        self.update_both(versions(index))
        self.assertEqual([(r.path, r.status) for r in no_ranges.requests()[2:]],
                         [("/index.chunks", 200), ("/index.json", 200), ("/index.json", 200)])

    def test_a_missing_list_is_remembered_until_the_index_changes(self):
        index = big_index()
        self.publish(index, chunks=False)
        steps = [
            ("no list", None, [("/index.json", 200), ("/index.chunks", 404)]),
            ("unchanged", None, [("/index.json", 304)]),
            ("changed, with a list now", "pkg0003", [("/index.json", 200), ("/index.chunks", 200)]),
            ("changed again", "pkg0004", [("/index.chunks", 200), ("/index.json", 206)]),
            ("changed, the list gone", "pkg0005",
             [("/index.chunks", 404), ("/index.json", 200)]),
            ("unchanged", None, [("/index.json", 304)]),
        ]
        for what, name, expected in steps:
            with self.subTest(what):
                if name:
                    index = changed(index, name, 1)
                    self.publish(index)
                if "gone" in what:
                    os.unlink(self.path("index.chunks"))
                asked = self.update_both(versions(index))
                self.assertEqual([(r.path, r.status) for r in asked], expected)

    def test_a_small_index_is_fetched_whole_and_its_list_never_asked_for(self):
        index = big_index(50)
        for name in [None, "pkg0001", "pkg0002"]:
            if name:
                index = changed(index, name, 1)
            self.publish(index)
            asked = self.update_both(versions(index))
            self.assertEqual([(r.path, r.status) for r in asked], [("/index.json", 200)])

    def test_unsigned_rows_of_dropped_packages_stay_as_a_whole_update_leaves_them(self):
        index = big_index()
        self.publish(index)
        self.update_both(versions(index))
        index = dropped(dropped(index, "pkg0010"), "pkg0011")
        self.publish(index)
        self.update_both(versions(index))
        names = {row[0] for row in self.box.cached()}
        self.assertIn("pkg0010", names)

    def test_a_mirror_serves_the_chunks_when_the_base_fails(self):
        dead = closed_base()
        self.box.write("/etc/vesk/mirrors.conf", f"{dead} {self.nginx.base}\n")
        self.box.set_repositories(f"{dead} core\n")
        index = big_index()
        for step in range(2):
            if step:
                index = changed(index, "pkg0700", 3)
            self.publish(index)
            start = len(self.nginx.requests())
            done = self.vesk("update")
            self.assertEqual(done.stdout, UPDATING + updated("core", versions(index)))
            self.assertTrue(done.stderr.startswith("WARN: Unable to update repository 'core' from "
                                                   f"{dead}: "), done.stderr)
            self.assertEqual(self.full_box.vesk("update").status, 0)
            self.assertEqual(self.box.cached(), self.full_box.cached())
        self.assert_chunked(self.nginx.requests()[start:],
                            os.path.getsize(self.path("index.json")))

    def test_a_damaged_kept_index_is_not_trusted(self):
        index = big_index()
        self.publish(index)
        self.update_both(versions(index))
        kept = self.box.path("/var/cache/vesk/chunks/core.index.zst")
        with open(kept, "r+b") as f:
            data = bytearray(f.read())
            f.seek(0)
            f.write(bytes(data[: len(data) // 2]))
            f.truncate()
        index = changed(index, "pkg0100", 7)
        self.publish(index)
        self.assert_whole(self.update_both(versions(index)))


class SignedChunks(unittest.TestCase):
    """A signed repository offering a chunk list, and a second sandbox updating it whole."""

    def setUp(self):
        self.s = Scenario(self)
        self.settler = Settler()
        self.nginx = nginx_server.start(self.s.repo.folder)
        self.addCleanup(nginx_server.stop, self.nginx)
        self.whole = nginx_server.start(self.s.repo.folder, NO_LIST)
        self.addCleanup(nginx_server.stop, self.whole)
        self.s.box.set_repositories(f"{self.nginx.base} core\n")
        self.s.trust("k")
        self.full_box = Sandbox()
        self.addCleanup(self.full_box.close)
        self.full_box.set_repositories(f"{self.whole.base} core\n")
        with open(os.path.join(self.s.keys, "k.pub"), encoding="ascii") as f:
            self.full_box.write("/etc/vesk/keys/core/k.pub", f.read())
        # Each signature a little newer than the last, all of them valid now.
        self.signed_at = int(time.time()) - 1000

    def publish(self, index):
        path = self.s.path("index.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps(index, indent=1))
        vesk_repo("chunks", path)
        self.signed_at += 10
        self.s.sign(epoch=self.signed_at)
        self.settler.settle(self.s.repo.folder)

    def update_both(self):
        start = len(self.nginx.requests())
        done = self.s.box.vesk("update")
        full = self.full_box.vesk("update")
        self.assertEqual((done.stdout, done.stderr), (full.stdout, full.stderr))
        self.assertEqual(self.s.box.cached(), self.full_box.cached())
        return done, [(r.path, r.status) for r in self.nginx.requests()[start:]]

    def test_a_rebuilt_index_that_matches_the_signature_is_stored(self):
        index = big_index()
        self.publish(index)
        done, _ = self.update_both()
        self.assertEqual(done.stdout, UPDATING + updated("core", versions(index)))
        for step, change in enumerate([lambda i: changed(i, "pkg0005", 1),
                                       lambda i: dropped(i, "pkg0300"),
                                       lambda i: added(i, "pkg0150b")]):
            index = change(index)
            self.publish(index)
            done, paths = self.update_both()
            self.assertEqual(done.stdout, UPDATING + updated("core", versions(index)))
            self.assertEqual(paths[:2], [("/index.json.sig", 200), ("/index.chunks", 200)])
            self.assertEqual(set(paths[2:]), {("/index.json", 206)}, step)
        # A signed repository's rows are exactly its index: the dropped package is gone.
        self.assertNotIn("pkg0300", {row[0] for row in self.s.box.cached()})

    def test_a_rebuilt_index_that_does_not_match_the_signature_is_refused(self):
        index = big_index()
        self.publish(index)
        self.update_both()
        rows = self.s.box.cached()
        # Signed and listed for one index, but another served: its chunks do not match the
        # list, and the whole index does not match the signature.
        signed = changed(index, "pkg0005", 1)
        self.publish(signed)
        served = changed(index, "pkg0005", 2)
        with open(self.s.path("index.json"), "w", encoding="utf-8") as f:
            f.write(json.dumps(served, indent=1))
        self.settler.settle(self.s.repo.folder)
        done, paths = self.update_both()
        self.assertEqual(done.stdout, UPDATING)
        self.assertTrue(done.stderr.startswith(unable("core", "")[:-1]), done.stderr)
        self.assertIn(("/index.json", 200), paths)
        self.assertEqual(self.s.box.cached(), rows)


if __name__ == "__main__":
    unittest.main()
