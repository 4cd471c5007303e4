"""`vesk update` fetches the indexes at the same time, yet stores and reports them in the order
of repositories.conf, and stores exactly what it stored when it read them one by one."""

import http.server
import json
import threading
import time
import unittest

from fixture import VeskTestCase

UPDATING = "Updating repositories...\n"
H1, H2, H3 = "1" * 64, "2" * 64, "3" * 64
URL = "http://127.0.0.1:1/x.tar.zst"


def updated(name, count):
    return f"Updated '{name}' repository ({count} packages updated)\n"


def entry(version, digest=H1):
    return {"version": version, "hash": digest, "url": URL}


class SlowServer:
    """Answers GET /index.json after `delay` seconds with `status` and `body`, noting when each
    request arrived and when its answer went out."""

    def __init__(self, delay, body, status=200):
        self.times = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):  # noqa: N802 - the base class's name
                arrived = time.monotonic()
                time.sleep(delay)
                # Taken before the answer goes out, so a client that waits for it can never
                # start its next request before this time.
                answered = time.monotonic()
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                server.times.append((self.path, arrived, answered))

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class ConcurrentFetches(VeskTestCase):
    def servers(self, *specs):
        made = []
        for delay, body, status in specs:
            server = SlowServer(delay, body, status)
            self.addCleanup(server.close)
            made.append(server)
        return made

    def test_three_repositories_fetched_at_once_are_reported_in_order(self):
        # The first is the slowest, so an update that reported in order of arrival would
        # print the others first.
        first, second, third = self.servers(
            (1.5, json.dumps({"a": [entry("1")], "b": [entry("1"), entry("2")]}), 200),
            (0.5, "not found\n", 404),
            (1.0, '{"c": [', 200))
        fourth, = self.servers((0.7, json.dumps({"d": [entry("4")]}), 200))
        self.box.set_repositories(f"{first.base} one\n{second.base} two\n{third.base} three\n"
                                  f"{fourth.base} four\n")
        expected = (UPDATING + updated("one", 3) + updated("four", 1),
                    "ERROR: Unable to update repository 'two': http status: 404\n"
                    "ERROR: Repository 'three' index is invalid or corrupted: EOF while parsing "
                    "a list at line 1 column 7\n")
        servers = (first, second, third, fourth)

        done = self.assert_ok("update")
        self.assertEqual((done.stdout, done.stderr), expected)
        arrivals = [server.times[0][1] for server in servers]
        answers = [server.times[0][2] for server in servers]
        self.assertLess(max(arrivals), min(answers), "the requests were not all in flight at once")
        rows = sorted((name, version, repo) for name, version, _, _, repo, _ in self.box.cached())
        self.assertEqual(rows, [("a", "1", "one"), ("b", "1", "one"), ("b", "2", "one"),
                                ("d", "4", "four")])

        # One at a time: the same output, and each request waits for the one before.
        done = self.assert_ok("update", env={"VESK_PARALLEL_DOWNLOADS": "1"})
        self.assertEqual((done.stdout, done.stderr), expected)
        spans = sorted(server.times[1][1:] for server in servers)
        for (_, end), (start, _) in zip(spans, spans[1:]):
            self.assertLessEqual(end, start + 0.05)


class StoredAsRead(VeskTestCase):
    def test_a_name_listed_again_replaces_the_earlier_list_whole(self):
        self.repo.write_index(json.dumps({"p": [entry("1", H1)]}))
        self.assert_ok("update")
        # p 1 and p 3 of the first list are dropped by the second list of p: p 1 keeps the row
        # the earlier update stored, p 3 is never stored.
        self.repo.write_index('{"p": [%s, %s], "q": [%s], "p": [%s]}' % (
            json.dumps(entry("1", H2)), json.dumps(entry("3", H2)), json.dumps(entry("1", H3)),
            json.dumps(entry("2", H3))))
        done = self.assert_ok("update")
        self.assertEqual((done.stdout, done.stderr), (UPDATING + updated("core", 2), ""))
        self.assertEqual([row[:3] for row in self.box.cached()],
                         [("p", "1", H1), ("p", "2", H3), ("q", "1", H3)])

    def test_an_index_invalid_far_past_its_first_rows_stores_nothing(self):
        self.repo.write_index(json.dumps({"kept": [entry("1")]}))
        self.assert_ok("update")
        before = self.box.cached()
        # Megabytes of valid packages, so rows are written before the fault is read.
        packages = {f"pkg{i:06d}": [entry(str(v)) for v in range(3)] for i in range(30000)}
        text = json.dumps(packages)[:-1] + ', "bad": [{"version": "1"}]}'
        self.repo.write_index(text)
        done = self.assert_ok("update")
        self.assertEqual(done.stdout, UPDATING)
        self.assertRegex(done.stderr, r"^ERROR: Repository 'core' index is invalid or corrupted: "
                                      r"missing field `hash` at line 1 column \d+\n$")
        self.assertEqual(self.box.cached(), before)

        # The same index without the fault is stored whole.
        self.repo.write_index(json.dumps(packages))
        done = self.assert_ok("update")
        self.assertEqual(done.stdout, UPDATING + updated("core", 90000))
        self.assertEqual(len(self.box.cached()), 90001)


if __name__ == "__main__":
    unittest.main()
