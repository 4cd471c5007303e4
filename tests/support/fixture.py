"""The usual end-to-end setting: a sandbox, and a repository served on 127.0.0.1.

    class MyTest(fixture.VeskTestCase):
        def test_something(self):
            self.repo.add("foo", "1.0", data={"usr/share/foo/a": "x"}, depends=["bar"])
            self.repo.add("bar", "1.0", data={})
            self.repo.publish()
            self.assert_ok("update")
            done = self.vesk("add", "foo")

`Repository.add` builds the archive with pkgbuild (every keyword of build_package is passed on)
and records its index entry; `publish` writes index.json. Entries can be adjusted before
publishing (a wrong hash, another url) or the index written by hand with `write_index`.
"""

import json
import os
import shutil
import tempfile
import unittest

import pkgbuild
import repo_server
from sandbox import Sandbox


class Repository:
    def __init__(self, keep_alive=False):
        self.folder = tempfile.mkdtemp(prefix="vesk-repo-")
        self.server, self.port = repo_server.start_server(self.folder, keep_alive=keep_alive)
        self.base = f"http://127.0.0.1:{self.port}"
        self.index = {}

    def close(self):
        repo_server.stop(self.server)
        shutil.rmtree(self.folder, ignore_errors=True)

    def url(self, path):
        return f"{self.base}/{path}"

    def add(self, name, version, depends=None, as_array=False, **build):
        """Builds name-version.tar.zst and lists it; returns the index entry (a dict)."""
        build.setdefault("data", {})
        digest = pkgbuild.build_package(self.folder, name, version, **build)
        filename = build.get("filename", f"{name}-{version}.tar.zst")
        entry = {"version": version, "hash": digest, "url": self.url(filename)}
        if depends is not None:
            entry["depends"] = depends
        self.index.setdefault(name, []).append(entry)
        return entry

    def publish(self, path="index.json"):
        self.write_index(json.dumps(self.index, indent=1), path)

    def write_index(self, text, path="index.json"):
        target = os.path.join(self.folder, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8", newline="") as f:
            f.write(text)

    def served(self):
        return list(self.server.served)


class VeskTestCase(unittest.TestCase):
    """A fresh sandbox and repository per test; the repository is configured as "core"."""

    maxDiff = None

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.repo = Repository()
        self.addCleanup(self.repo.close)
        self.box.set_repositories(f"{self.repo.base} core\n")

    def vesk(self, *args, **kwargs):
        return self.box.vesk(*args, **kwargs)

    def assert_ok(self, *args, **kwargs):
        done = self.vesk(*args, **kwargs)
        self.assertEqual(done.status, 0, f"vesk {' '.join(args)}:\n{done.stdout}{done.stderr}")
        return done

    def assert_fails(self, *args, **kwargs):
        done = self.vesk(*args, **kwargs)
        self.assertEqual(done.status, 1, f"vesk {' '.join(args)}:\n{done.stdout}{done.stderr}")
        self.assertTrue(done.stderr.startswith("Error: "), done.stderr)
        return done

    def publish_and_update(self):
        self.repo.publish()
        return self.assert_ok("update")
