"""`vesk update`: the repository list, the index format, the transfer and what is cached."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import repo_server
from fixture import Repository, VeskTestCase

UPDATING = "Updating repositories...\n"
INVALID = "ERROR: Repository 'core' index is invalid or corrupted: {}\n"
H1, H2, H3 = "1" * 64, "2" * 64, "3" * 64


def updated(name, count):
    return f"Updated '{name}' repository ({count} packages updated)\n"


def entry(version, digest=H1, url="http://127.0.0.1:1/x.tar.zst", **more):
    return {"version": version, "hash": digest, "url": url, **more}


class UpdateTestCase(VeskTestCase):
    def rows(self, repository):
        """The cached rows of one repository, (name, version, hash, url, depends) each."""
        return sorted((name, version, digest, url, depends)
                      for name, version, digest, url, repo, depends in self.box.cached()
                      if repo == repository)

    def update(self, expected_stdout, expected_stderr="", **kwargs):
        done = self.assert_ok("update", **kwargs)
        self.assertEqual((done.stdout, done.stderr), (expected_stdout, expected_stderr))
        return done

    def other_repository(self):
        other = Repository()
        self.addCleanup(other.close)
        return other


class IndexFormat(UpdateTestCase):
    def test_valid_indexes_are_stored_row_by_row_and_counted(self):
        u = "http://127.0.0.1:1/p.tar.zst"
        cases = [
            # name, index text, rows (name, version, hash, url, depends), count
            ("empty", "{}", [], 0),
            ("two-plus-one",
             json.dumps({"a": [entry("1", H1, u), entry("2", H2, u)], "b": [entry("1", H3, u)]}),
             [("a", "1", H1, u, ""), ("a", "2", H2, u, ""), ("b", "1", H3, u, "")], 3),
            ("depends",
             json.dumps({"none": [entry("1", url=u)],
                         "empty": [entry("1", url=u, depends=[])],
                         "two": [entry("1", url=u, depends=["libgreet", "zlib@1.3"])]}),
             [("empty", "1", H1, u, ""), ("none", "1", H1, u, ""),
              ("two", "1", H1, u, "libgreet,zlib@1.3")], 3),
            ("arrays",
             json.dumps({"three": [["1.0", H1, u]], "four": [["2.0", H2, u, ["x", "y@1"]]]}),
             [("four", "2.0", H2, u, "x,y@1"), ("three", "1.0", H1, u, "")], 2),
            ("extra-members",
             json.dumps({"p": [{"size": 12, "version": "1", "notes": {"a": [1, None, True]},
                                "hash": H1, "url": u, "depends": ["q"], "signature": None}]}),
             [("p", "1", H1, u, "q")], 1),
            # A name listed again replaces the earlier list whole; a version listed twice keeps
            # the later entry's values.
            ("repeats",
             '{"p": [%s], "q": [%s, %s], "p": [%s]}' % (
                 json.dumps(entry("1", H1, u)), json.dumps(entry("1", H1, u)),
                 json.dumps(entry("1", H2, u, depends=["z"])), json.dumps(entry("2", H3, u))),
             [("p", "2", H3, u, ""), ("q", "1", H2, u, "z")], 3),
            ("unicode-and-white-space",
             '\n\t{ "caf\\u00e9" : [ ["1", "%s", "%s"] ] }\r\n  \n' % (H1, u),
             [("caf\u00e9", "1", H1, u, "")], 1),
        ]
        for name, text, rows, count in cases:
            with self.subTest(name):
                self.repo.write_index(text)
                self.box.set_repositories(f"{self.repo.base} {name}\n")
                self.update(UPDATING + updated(name, count))
                self.assertEqual(self.rows(name), rows)

    def test_an_invalid_index_stores_nothing_and_keeps_earlier_rows(self):
        self.repo.write_index(json.dumps({"kept": [entry("1")]}))
        self.update(UPDATING + updated("core", 1))
        before = self.box.cached()

        good = json.dumps(entry("1"))
        cases = [
            # A valid package ahead of the fault must not be stored either.
            ('{"b": [%s], "c": [{"version": "1", "url": "u"}]}' % good,
             "missing field `hash` at line 1 column %d" % (len(good) + 44)),
            ('\n\n  {"a": [\n  {"version": "1",\n   "url": "u"}\n ]}\n',
             "missing field `hash` at line 5 column 14"),
            ('{"a": [{"version": "1", "hash": "h", "url": "u", "hash": "h"}]}',
             "duplicate field `hash` at line 1 column 55"),
            ('{"a": [["1", "h"]]}', "invalid length 2, expected struct PackageVersion "
                                    "with 4 elements at line 1 column 17"),
            ('{"a": [["1", "h", "u", [], "x"]]}', "trailing characters at line 1 column 28"),
            ('{"a": [{"version": 1.0, "hash": "h", "url": "u"}]}',
             "invalid type: floating point `1.0`, expected a string at line 1 column 22"),
            ('{"a": [{"version": "1", "hash": "h", "url": "u", "depends": null}]}',
             "invalid type: null, expected a sequence at line 1 column 64"),
            ('{"a": {}}', "invalid type: map, expected a sequence at line 1 column 7"),
            ('[]', "invalid type: sequence, expected a map at line 1 column 1"),
            ('{"a": []} x', "trailing characters at line 1 column 11"),
            ('{"a": [{"version": "1", "hash": "h", "ur',
             "EOF while parsing a string at line 1 column 40"),
            ('{"a": [', "EOF while parsing a list at line 1 column 7"),
            ("", "EOF while parsing a value at line 1 column 0"),
        ]
        for text, problem in cases:
            with self.subTest(text):
                self.repo.write_index(text)
                self.update(UPDATING, INVALID.format(problem))
                self.assertEqual(self.box.cached(), before)

    def test_running_twice_and_versions_that_disappear(self):
        u = self.repo.url("x.tar.zst")
        self.repo.write_index(json.dumps({"p": [entry("1", H1, u), entry("2", H2, u)],
                                          "q": [entry("1", H1, u, depends=["p@1"])]}))
        first = self.update(UPDATING + updated("core", 3))
        rows = self.box.cached()
        second = self.update(first.stdout)
        self.assertEqual(second.stdout, first.stdout)
        self.assertEqual(self.box.cached(), rows)

        # p 1 is gone from the index and q 1 changed: p 1 stays, q 1 is replaced in place.
        self.repo.write_index(json.dumps({"p": [entry("2", H2, u)],
                                          "q": [entry("1", H3, u)]}))
        self.update(UPDATING + updated("core", 2))
        self.assertEqual(self.rows("core"), [("p", "1", H1, u, ""), ("p", "2", H2, u, ""),
                                             ("q", "1", H3, u, "")])


class Repositories(UpdateTestCase):
    def test_unusable_lists_fail_before_any_request(self):
        conf = "/etc/vesk/repositories.conf"
        cases = [
            ("missing", None, f"Error: ERROR: Cannot read {conf}\n\nCaused by:\n"
                              "    No such file or directory\n"),
            ("not-utf8", b"http://127.0.0.1:1 caf\xe9\n",
             f"Error: ERROR: Cannot read {conf}\n\nCaused by:\n"
             "    stream did not contain valid UTF-8\n"),
            ("empty", "", "Error: ERROR: No valid repositories\n"),
            ("comments", "\n# repositories\n   # http://127.0.0.1:1 core\n\t\r\n  \n#\n",
             "Error: ERROR: No valid repositories\n"),
        ]
        for name, content, stderr in cases:
            with self.subTest(name):
                if content is None:
                    os.remove(self.box.path(conf))
                else:
                    self.box.set_repositories(content)
                done = self.assert_fails("update")
                self.assertEqual((done.stdout, done.stderr), (UPDATING, stderr))
        self.assertEqual(self.repo.served(), [])

    def test_crlf_names_with_spaces_and_an_entry_without_name(self):
        self.repo.write_index(json.dumps({"p": [entry("1")]}))
        base = self.repo.base
        self.box.set_repositories(
            f"# list\r\n  {base}/ core\r\n\r\n{base}  spaced\r\n{base}#x\r\n"
            f"{base} #hash name\r\n{base} core extra")
        self.update(UPDATING + updated("core", 1) + updated(" spaced", 1) +
                    updated("#hash name", 1) + updated("core extra", 1),
                    f"ERROR: Invalid repository entry '{base}#x': no repository name\n")
        self.assertEqual({row[4] for row in self.box.cached()},
                         {"core", " spaced", "#hash name", "core extra"})
        self.assertEqual(self.repo.served(), ["/index.json"] * 4)

    def test_a_failing_repository_is_passed_over(self):
        self.repo.write_index(json.dumps({"old": [entry("1")]}), "first/index.json")
        self.repo.write_index(json.dumps({"p": [entry("1")], "q": [entry("1")]}))
        self.box.set_repositories(f"{self.repo.url('first')} first\n{self.repo.base} second\n")
        self.update(UPDATING + updated("first", 1) + updated("second", 2))
        first_rows = self.rows("first")

        os.remove(os.path.join(self.repo.folder, "first", "index.json"))
        self.repo.write_index(json.dumps({"p": [entry("1"), entry("2")]}))
        self.update(UPDATING + updated("second", 2),
                    "ERROR: Unable to update repository 'first': http status: 404\n")
        self.assertEqual(self.rows("first"), first_rows)
        self.assertEqual([row[:2] for row in self.rows("second")],
                         [("p", "1"), ("p", "2"), ("q", "1")])

    def test_user_information_is_never_shown(self):
        self.repo.add("gone", "1")["url"] = self.repo.url("gone.tar.zst").replace(
            "http://", "http://user:secret@")
        self.repo.publish()
        os.remove(os.path.join(self.repo.folder, "gone-1.tar.zst"))
        port = self.repo.port
        self.box.set_repositories(
            f"http://user:secret@127.0.0.1:{port}/missing core\n"
            f"http://user:secret@127.0.0.1:{port}/nospace\n"
            f"http://user:secret@127.0.0.1:{port} extra\n")
        outputs = [self.update(
            UPDATING + updated("extra", 1),
            "ERROR: Unable to update repository 'core': http status: 404\n"
            f"ERROR: Invalid repository entry 'http://***@127.0.0.1:{port}/nospace': "
            "no repository name\n")]
        done = self.assert_fails("add", "gone")
        self.assertEqual(done.stderr,
                         f"Error: ERROR: Unable to download from "
                         f"http://***@127.0.0.1:{port}/gone.tar.zst\n\n"
                         "Caused by:\n    http status: 404\n")
        outputs.append(done)
        # A proxy address with user information that cannot be reached.
        outputs.append(self.vesk("update", env={"HTTP_PROXY": "http://user:secret@127.0.0.1:1"}))
        self.assertIn("ERROR: Unable to update repository 'extra': connection failed\n",
                      outputs[-1].stderr)
        for done in outputs:
            self.assertNotIn("secret", done.stdout + done.stderr)
            self.assertNotIn("user", done.stdout + done.stderr)


class UpgradeHint(UpdateTestCase):
    HINT = "INFO: 1 packages updates are available. Run 'vesk upgrade'\n"

    def test_hint_counts_installed_packages_with_another_version_once(self):
        extra = self.other_repository()
        self.box.set_repositories(f"{self.repo.base} core\n{extra.base} extra\n")
        self.repo.add("p", "1.0")
        self.repo.add("q", "1.0")
        self.repo.publish()
        extra.add("p", "1.0")
        extra.publish()
        # Nothing installed: no hint, however many versions are offered.
        self.update(UPDATING + updated("core", 2) + updated("extra", 1))
        self.assert_ok("add", "p", "q")
        # Installed and offered at the same version: no hint.
        self.update(UPDATING + updated("core", 2) + updated("extra", 1))

        self.repo.index = {}
        self.repo.add("p", "2.0")
        self.repo.add("q", "1.0")
        self.repo.publish()
        extra.index = {}
        extra.add("p", "3.0")
        extra.add("r", "1.0")
        extra.publish()
        # Both repositories offer p at a version other than the installed one: counted once.
        self.update(UPDATING + updated("core", 2) + updated("extra", 2) + self.HINT)
        self.assert_ok("upgrade")
        self.assertEqual(self.box.installed(), {"p": "2.0", "q": "1.0"})
        self.update(UPDATING + updated("core", 2) + updated("extra", 2))

    def test_an_installed_package_no_repository_lists_gives_no_hint(self):
        self.repo.add("p", "1")
        self.publish_and_update()
        self.assert_ok("add", "p")
        self.repo.index = {}
        self.repo.add("other", "1")
        self.repo.publish()
        self.box.set_repositories(f"{self.repo.base} fresh\n")
        self.update(UPDATING + updated("fresh", 1))


class Transfer(UpdateTestCase):
    def setUp(self):
        super().setUp()
        # Large enough for several chunks and a real gzip stream.
        self.repo.write_index(json.dumps(
            {f"pkg{i:03}": [entry(f"{i}.0", url=self.repo.url(f"pkg{i}.tar.zst"),
                                  depends=["base"])] for i in range(300)}, indent=1))
        self.expected = sorted((f"pkg{i:03}", f"{i}.0", H1, self.repo.url(f"pkg{i}.tar.zst"),
                                "base") for i in range(300))

    def test_base_address_forms_reach_the_same_index(self):
        base = self.repo.base
        cases = [
            # name, base URL, request paths served
            ("plain", base, ["/index.json"]),
            ("slash", base + "/", ["/index.json"]),
            ("slashes", base + "///", ["/index.json"]),
            ("moved", base + "/moved", ["/moved/index.json", "/index.json"]),
            ("ten-redirects", base + "/redirect/10",
             [f"/redirect/{n}/index.json" for n in range(10, 0, -1)] + ["/index.json"]),
            ("gzip", base + "/gzip", ["/gzip/index.json"]),
            ("chunked", base + "/chunked/", ["/chunked/index.json"]),
        ]
        for name, url, paths in cases:
            with self.subTest(name):
                self.box.set_repositories(f"{url} {name}\n")
                served_before = len(self.repo.served())
                self.update(UPDATING + updated(name, 300))
                self.assertEqual(self.repo.served()[served_before:], paths)
                self.assertEqual(self.rows(name), self.expected)

    def test_eleven_redirects_are_too_many(self):
        self.box.set_repositories(f"{self.repo.base}/redirect/11 core\n")
        self.update(UPDATING, "ERROR: Unable to update repository 'core': too many redirects\n")
        self.assertEqual(len(self.repo.served()), 11)
        self.assertNotIn("/index.json", self.repo.served())
        self.assertEqual(self.box.cached(), [])


class Proxy(UpdateTestCase):
    def setUp(self):
        super().setUp()
        self.repo.write_index(json.dumps({"p": [entry("1")]}))
        self.proxies = {}
        for name in ("a", "b"):
            proxy, port = repo_server.start_proxy()
            self.addCleanup(repo_server.stop, proxy)
            self.proxies[name] = (proxy, f"http://127.0.0.1:{port}")

    def test_proxy_variables(self):
        a, b = self.proxies["a"][1], self.proxies["b"][1]
        # repo.test resolves nowhere but in the proxy, so a direct request could not succeed.
        named = f"http://repo.test:{self.repo.port}"
        cases = [
            # name, base URL, environment, requests seen by proxy a and by proxy b
            ("http", named, {"HTTP_PROXY": a}, [f"GET repo.test:{self.repo.port}"], []),
            ("lower-case-no-scheme", named, {"http_proxy": a.removeprefix("http://")},
             [f"GET repo.test:{self.repo.port}"], []),
            ("all-before-http", named, {"ALL_PROXY": a, "HTTP_PROXY": b},
             [f"GET repo.test:{self.repo.port}"], []),
            ("https-before-http", named, {"HTTPS_PROXY": a, "http_proxy": b},
             [f"GET repo.test:{self.repo.port}"], []),
            ("unusable-passed-over", named, {"ALL_PROXY": "::not a url", "HTTP_PROXY": b},
             [], [f"GET repo.test:{self.repo.port}"]),
            ("loopback-too", self.repo.base, {"HTTP_PROXY": a},
             [f"GET 127.0.0.1:{self.repo.port}"], []),
            ("no-proxy", self.repo.base,
             {"HTTP_PROXY": a, "NO_PROXY": "example.invalid, 127.0.0.1"}, [], []),
            ("lower-case-no-proxy", self.repo.base, {"ALL_PROXY": a, "no_proxy": "127.0.0.1"},
             [], []),
        ]
        for name, base, env, seen_a, seen_b in cases:
            with self.subTest(name):
                for proxy, _ in self.proxies.values():
                    proxy.requests.clear()
                self.box.set_repositories(f"{base} {name}\n")
                self.update(UPDATING + updated(name, 1), env=env)
                self.assertEqual(self.proxies["a"][0].requests, seen_a)
                self.assertEqual(self.proxies["b"][0].requests, seen_b)

    def test_a_refused_tunnel(self):
        proxy, port = repo_server.start_proxy(refuse_connect=True)
        self.addCleanup(repo_server.stop, proxy)
        self.box.set_repositories(f"https://repo.test:{self.repo.port} core\n")
        self.update(UPDATING, "ERROR: Unable to update repository 'core': "
                              "CONNECT proxy failed: response 403\n",
                    env={"HTTPS_PROXY": f"http://127.0.0.1:{port}"})
        self.assertEqual(proxy.requests, [f"CONNECT repo.test:{self.repo.port}"])


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


class Tls(UpdateTestCase):
    @classmethod
    def setUpClass(cls):
        """A throwaway authority and a server certificate for 127.0.0.1 that it signed."""
        cls.keys = tempfile.mkdtemp(prefix="vesk-tls-")
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=Vesk Test Authority",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign", cwd=cls.keys)
        openssl("req", *key, "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=127.0.0.1", cwd=cls.keys)
        with open(os.path.join(cls.keys, "ext"), "w", encoding="utf-8") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "ext", "-out", "server.pem",
                cwd=cls.keys)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def trust_in_sandbox(self):
        """Adds the authority to the sandbox's own certificate store; returns the variables
        that name it."""
        with open(os.path.join(self.keys, "ca.pem"), encoding="utf-8") as f:
            ca = f.read()
        self.box.write("/etc/ssl/certs/vesk-test-ca.pem", ca)
        bundle = "/etc/ssl/certs/ca-certificates.crt"
        existing = self.box.read(bundle) if self.box.exists(bundle) else ""
        if os.path.islink(self.box.path(bundle)):
            os.remove(self.box.path(bundle))  # never write through a link to the host
        self.box.write(bundle, existing + ca)
        subject_hash = subprocess.run(
            ["openssl", "x509", "-hash", "-noout", "-in", os.path.join(self.keys, "ca.pem")],
            capture_output=True, text=True, check=True).stdout.strip()
        os.symlink("vesk-test-ca.pem", self.box.path(f"/etc/ssl/certs/{subject_hash}.0"))
        return {"SSL_CERT_FILE": "/etc/ssl/certs/vesk-test-ca.pem",
                "SSL_CERT_DIR": "/etc/ssl/certs", "CURL_CA_BUNDLE": bundle}

    def test_only_the_built_in_authorities_are_trusted(self):
        self.repo.write_index(json.dumps({"p": [entry("1")]}))
        server, port = repo_server.start_server(
            self.repo.folder, tls_cert=os.path.join(self.keys, "server.pem"),
            tls_key=os.path.join(self.keys, "server.key"))
        self.addCleanup(repo_server.stop, server)
        env = self.trust_in_sandbox()
        url = f"https://127.0.0.1:{port}/index.json"
        # The sandbox's own store does trust the server...
        check = self.box.run("-c", "import sys, urllib.request\n"
                                   "print(urllib.request.urlopen(sys.argv[1]).status)", url,
                             program="/usr/bin/python3", env=env)
        self.assertEqual((check.status, check.stdout), (0, "200\n"), check.stderr)
        # ...and vesk still refuses it.
        self.box.set_repositories(f"https://127.0.0.1:{port} core\n")
        self.update(UPDATING, "ERROR: Unable to update repository 'core': "
                              "SSL certificate problem: unable to get local issuer certificate\n",
                    env=env)
        self.assertEqual(self.box.cached(), [])


if __name__ == "__main__":
    unittest.main()
