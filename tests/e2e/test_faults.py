"""Faults of the network, the disk and the databases: each ends with one report and the right
status, and loses nothing that was there before."""

import http.server
import json
import os
import re
import socket
import subprocess
import threading
import unittest

from fixture import VeskTestCase

UPDATING = "Updating repositories...\n"
LOCAL_DB = "/var/lib/vesk/local.db"
CACHE_DB = "/var/cache/vesk/sync.db"
DOWNLOADS = "/tmp/vesk/downloads"


class _RedirectLoop(http.server.BaseHTTPRequestHandler):
    """Answers every request with a redirect to itself."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):  # noqa: N802 - the base class's name
        self.server.paths.append(self.path)
        self.send_response(302)
        self.send_header("Location", self.path)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass


def start_redirect_loop(test):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _RedirectLoop)
    server.daemon_threads = True
    server.paths = []
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    test.addCleanup(server.server_close)
    test.addCleanup(server.shutdown)
    return server, f"http://127.0.0.1:{server.server_address[1]}"


def closed_port():
    """A port on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mount(test, inside, *options):
    """Mounts over `inside` in the sandbox for the rest of the test."""
    target = test.box.path(inside)
    os.makedirs(target, exist_ok=True)
    subprocess.run(["mount", *options, target], check=True)
    test.addCleanup(subprocess.run, ["umount", "-l", target], check=False)


class UpdateFaults(VeskTestCase):
    def test_a_fault_in_one_repository_reports_one_line_and_keeps_its_rows(self):
        self.repo.write_index(json.dumps(
            {"kept": [{"version": "1", "hash": "0" * 64, "url": self.repo.url("kept")}]}))
        self.assert_ok("update")
        before = self.box.cached()
        # Big enough that half of it is cut in the middle of the document.
        big = json.dumps({f"p{i}": [{"version": "1", "hash": "0" * 64, "url": "u" * 80}]
                          for i in range(3000)})
        self.repo.write_index(big, "big/index.json")
        loop_server, loop = start_redirect_loop(self)
        invalid = re.escape("ERROR: Repository 'core' index is invalid or corrupted: ")
        failed = re.escape("ERROR: Unable to update repository 'core': ")
        cases = [
            # name, base URL, pattern of the one line on stderr. A base URL ending in "?"
            # turns the appended "/index.json" into a query, so the route itself answers.
            ("reset", self.repo.url("reset/big"),
             invalid + re.escape("io: Connection reset by peer")),
            ("drop", self.repo.url("drop/big"),
             invalid + re.escape(f"io: transfer closed with {len(big) - len(big) // 2} bytes "
                                 "remaining to read")),
            ("corrupt-gzip", self.repo.url("corrupt-gzip?"),
             invalid + re.escape("Error while processing content unencoding: "
                                 "incorrect header check")),
            ("redirect-loop", loop, failed + re.escape("too many redirects")),
            ("big-header", self.repo.url("big-header?"),
             failed + r"response header is too big: 6[5-9]\d{3} > 65536"),
            ("refused", f"http://127.0.0.1:{closed_port()}", failed + "connection failed"),
        ]
        for name, base, line in cases:
            with self.subTest(name):
                # A good repository after the faulty one is still updated.
                self.box.set_repositories(f"{base} core\n{self.repo.base} extra\n")
                done = self.assert_ok("update")
                self.assertEqual(done.stdout,
                                 UPDATING + "Updated 'extra' repository (1 packages updated)\n")
                self.assertRegex(done.stderr, re.compile(f"\\A{line}\n\\Z"))
                self.assertEqual([row for row in self.box.cached() if row[4] == "core"], before)
        self.assertEqual(len(loop_server.paths), 11)


class AddFaults(VeskTestCase):
    def setUp(self):
        super().setUp()
        self.repo.add("ok", "1", data={"opt/ok/file": "ok"})
        self.publish_and_update()
        self.assert_ok("add", "ok")

    def assert_nothing_new(self, name, target):
        self.assertEqual(self.box.installed(), {"ok": "1"})
        self.assertEqual(self.box.read("/opt/ok/file"), "ok")
        self.assertTrue(self.box.exists("/var/lib/vesk/manifest/ok.list"))
        self.assertFalse(self.box.exists(target), target)

    def test_broken_downloads(self):
        blob = os.urandom(300_000)  # random, so the archive is as large
        for route in ("drop", "reset"):
            self.repo.add(route, "1", data={f"opt/{route}/blob": blob})["url"] = \
                self.repo.url(f"{route}/{route}-1.tar.zst")
        self.repo.add("failing", "1", data={"opt/failing/blob": "x"})["url"] = \
            self.repo.url("status/500")
        self.publish_and_update()
        size = os.path.getsize(os.path.join(self.repo.folder, "drop-1.tar.zst"))
        half = size // 2
        cases = [
            # name, stderr, size of the partial archive (None: no file)
            ("drop", "Error: ERROR: Failed to download archive\n\nCaused by:\n"
                     f"    io: transfer closed with {size - half} bytes remaining to read\n",
             half),
            ("reset", "Error: ERROR: Failed to download archive\n\nCaused by:\n"
                      "    io: Connection reset by peer\n", range(half + 1)),
            ("failing", f"Error: ERROR: Unable to download from {self.repo.url('status/500')}"
                        "\n\nCaused by:\n    http status: 500\n", None),
        ]
        for name, stderr, partial in cases:
            with self.subTest(name):
                done = self.assert_fails("add", name)
                self.assertEqual(done.stderr, stderr)
                self.assertTrue(done.stdout.endswith(f"Processing '{name}'...\n"), done.stdout)
                archive = f"{DOWNLOADS}/{name}-1.tar.zst"
                if partial is None:
                    self.assertFalse(self.box.exists(archive))
                elif isinstance(partial, int):
                    self.assertEqual(os.path.getsize(self.box.path(archive)), partial)
                else:
                    self.assertIn(os.path.getsize(self.box.path(archive)), partial)
                self.assert_nothing_new(name, f"/opt/{name}")

        # Once the server behaves, the partial archive is replaced, not appended to.
        self.repo.index["drop"][0]["url"] = self.repo.url("drop-1.tar.zst")
        self.publish_and_update()
        self.assert_ok("add", "drop")
        with open(self.box.path("/opt/drop/blob"), "rb") as f:
            self.assertEqual(f.read(), blob)
        self.assertFalse(self.box.exists(f"{DOWNLOADS}/drop-1.tar.zst"))

    def test_full_download_folder(self):
        self.repo.add("big", "1", data={"opt/big/blob": os.urandom(256 * 1024)})
        self.publish_and_update()
        mount(self, "/tmp/vesk", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs")
        done = self.assert_fails("add", "big")
        self.assertEqual(done.stderr, "Error: ERROR: Failed to download archive\n\n"
                                      "Caused by:\n    No space left on device\n")
        self.assert_nothing_new("big", "/opt/big")

    def test_target_folder_that_cannot_take_the_files(self):
        self.repo.add("full", "1", data={"opt/full/blob": os.urandom(256 * 1024)})
        self.repo.add("ro", "1", data={"opt/ro/new": "new"})
        self.publish_and_update()
        mount(self, "/opt/full", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs")
        self.box.write("/opt/ro/keep", "keep")
        mount(self, "/opt/ro", "--bind", "-o", "ro", self.box.path("/opt/ro"))
        cases = [("full", "No space left on device"), ("ro", "Read-only file system")]
        for name, reason in cases:
            with self.subTest(name):
                done = self.vesk("add", name)
                self.assertEqual(done.status, 1, done)
                lines = done.stderr.splitlines()
                self.assertEqual(lines[-1], f"Error: ERROR: Failed to copy files for {name}")
                # Before the report, only what cp itself said.
                self.assertTrue(all(line.startswith("cp: ") for line in lines[:-1]), lines)
                self.assertIn(reason, done.stderr)
                self.assertEqual(self.box.installed(), {"ok": "1"})
        self.assertEqual(os.listdir(self.box.path("/opt/ro")), ["keep"])
        self.assertEqual(self.box.read("/opt/ro/keep"), "keep")
        self.assert_nothing_new("ro", "/opt/ro/new")


class DatabaseFaults(VeskTestCase):
    COMMANDS = [("update",), ("add", "ok"), ("upgrade",), ("remove", "ok")]

    def assert_every_command_fails(self, stderr):
        for args in self.COMMANDS:
            with self.subTest(args=args):
                done = self.assert_fails(*args)
                self.assertEqual((done.stdout, done.stderr), ("", stderr))
        self.assertEqual(self.repo.served(), self.served_before)

    def test_local_database_path_that_is_a_folder(self):
        self.repo.add("ok", "1")
        self.repo.publish()
        self.box.write(f"{LOCAL_DB}/keep", "keep")
        self.served_before = []
        self.assert_every_command_fails("Error: ERROR: Unable to open SQLite database.\n\n"
                                        "Caused by:\n    unable to open database file\n")
        self.assertEqual(os.listdir(self.box.path(LOCAL_DB)), ["keep"])
        self.assertFalse(self.box.exists(CACHE_DB))

    def test_cache_database_that_is_not_a_database(self):
        self.repo.add("ok", "1", data={"opt/ok/file": "ok"})
        self.publish_and_update()
        self.assert_ok("add", "ok")
        junk = b"not a database\n" * 512
        self.box.write(CACHE_DB, junk)
        self.served_before = self.repo.served()
        self.assert_every_command_fails("Error: ERROR: Unable to create 'repo_cache' table.\n\n"
                                        "Caused by:\n    file is not a database\n")
        with open(self.box.path(CACHE_DB), "rb") as f:
            self.assertEqual(f.read(), junk)
        self.assertEqual(self.box.installed(), {"ok": "1"})
        self.assertEqual(self.box.read("/opt/ok/file"), "ok")
        self.assertTrue(self.box.exists("/var/lib/vesk/manifest/ok.list"))


if __name__ == "__main__":
    unittest.main()
