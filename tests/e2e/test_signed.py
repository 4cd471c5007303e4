"""Signed repositories: `vesk update` with keys in /etc/vesk/keys, the signature file written by
the real `vesk-repo`, and `add` refusing an index whose signature expired.

Each row of the table is one scenario in a fresh sandbox and repository: steps that change
the served files or the keys, each followed by an update whose output is checked; every
failing update must leave the cached rows and the trust state exactly as they were.
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from fixture import Repository, VeskTestCase
from sandbox import Sandbox

UPDATING = "Updating repositories...\n"
SYNC_DB = "/var/cache/vesk/sync.db"
# The trust state lives beside the installed packages, where an emptied cache leaves it.
LOCAL_DB = "/var/lib/vesk/local.db"
DAY = 86400


def updated(name, count):
    return f"Updated '{name}' repository ({count} packages updated)\n"


def unable(name, why):
    return f"ERROR: Unable to update repository '{name}': {why}\n"


def check_failed(why, name="core"):
    return unable(name, f"signature check failed: {why}")


def utc(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds))


def vesk_repo(*args, epoch=None):
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    done = subprocess.run([os.environ["VESK_REPO_BIN"], *args], capture_output=True, text=True,
                          env=env, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise AssertionError(f"vesk-repo {args}: {done.stderr}")
    return done.stdout


class Scenario:
    """One sandbox, one repository "core" with a package, and a folder of key pairs."""

    def __init__(self, test):
        self.test = test
        self.box = Sandbox()
        test.addCleanup(self.box.close)
        self.repo = Repository()
        test.addCleanup(self.repo.close)
        self.keys = tempfile.mkdtemp(prefix="vesk-keys-")
        test.addCleanup(shutil.rmtree, self.keys, ignore_errors=True)
        self.box.set_repositories(f"{self.repo.base} core\n")
        self.ids = {}
        self.repo.add("hello", "1.0", data={"usr/share/hello/greeting": "hello\n"})
        self.repo.publish()

    # --- keys -------------------------------------------------------------------------

    def key(self, name):
        """Makes key pair `name` once; returns its secret key path."""
        if name not in self.ids:
            prefix = os.path.join(self.keys, name)
            self.ids[name] = vesk_repo("keygen", "-o", prefix).strip()
        return os.path.join(self.keys, name + ".key")

    def trust(self, name, repository="core", file=None, mode=0o644):
        """Installs the public key `name` for `repository`."""
        self.key(name)
        with open(os.path.join(self.keys, name + ".pub"), encoding="ascii") as f:
            pem = f.read()
        self.box.write(f"/etc/vesk/keys/{repository}/{file or name + '.pub'}", pem, mode)

    # --- served files -----------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.repo.folder, name)

    def sign(self, key="k", repository="core", epoch=None, days=30, fresh=False):
        """Signs the served index; `fresh` drops the old signature so the serial is the epoch."""
        if fresh and os.path.exists(self.path("index.json.sig")):
            os.unlink(self.path("index.json.sig"))
        vesk_repo("sign", self.path("index.json"), "--key", self.key(key), "--repo", repository,
                  "--valid-days", str(days), epoch=epoch)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def flip(self, name, offset):
        data = bytearray(self.read(name))
        data[offset] ^= 0x01
        self.write(name, bytes(data))

    def flip_field(self, field):
        """Changes the last digit of a signature-file field's value."""
        text = self.read("index.json.sig").decode()
        start = text.index(f"\n{field} ") + 1
        end = text.index("\n", start)
        last = text[end - 1]
        text = text[:end - 1] + ("1" if last != "1" else "2") + text[end:]
        self.write("index.json.sig", text.encode())

    def publish(self, *more):
        """Adds packages (name, version) and publishes the index again, unsigned."""
        for name, version in more:
            self.repo.add(name, version, data={})
        self.repo.publish()

    # --- state ------------------------------------------------------------------------

    def state(self):
        if not self.box.exists(SYNC_DB):
            return [], []
        tables = {name for (name,) in self.box.query(
            LOCAL_DB, "SELECT name FROM sqlite_master WHERE type = 'table'")}
        trust = []
        if "repo_trust" in tables:
            trust = self.box.query(LOCAL_DB, "SELECT * FROM repo_trust ORDER BY repository")
        return self.box.cached(), trust

    def update(self):
        return self.box.vesk("update")


def good(scenario):
    scenario.trust("k")
    scenario.sign()


def a_good_update():
    return (good, UPDATING + updated("core", 1), "")


def failing(step, why, name="core"):
    """A step after which the update reports `why` and changes nothing."""
    return (step, UPDATING, unable(name, why))


NOW = int(time.time())


def rsa_key(s):
    pem = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                          "rsa_keygen_bits:1024"], capture_output=True, check=True).stdout
    public = subprocess.run(["openssl", "pkey", "-pubout"], input=pem, capture_output=True,
                            check=True).stdout
    s.box.write("/etc/vesk/keys/core/rsa.pub", public)


def symlinked_key(s):
    s.trust("k", file="real.key")
    os.symlink("real.key", s.box.path("/etc/vesk/keys/core/k.pub"))


# name: list of (step, expected stdout, expected stderr); a step is a function of the
# Scenario. A step whose stdout is UPDATING alone must leave rows and trust as they were.
CASES = {
    "good signature": [a_good_update()],
    "flipped byte in the index": [
        a_good_update(),
        failing(lambda s: (s.publish(("extra", "1")), s.sign(), s.flip("index.json", 3)),
                "signature check failed: the index does not match its signature"),
    ],
    "flipped byte in the signature": [
        a_good_update(),
        failing(lambda s: (s.sign(), s.flip_field("signature")),
                "signature check failed: bad signature by key {k}"),
    ],
    "flipped byte in a signed field": [
        a_good_update(),
        failing(lambda s: (s.sign(), s.flip_field("expires")),
                "signature check failed: bad signature by key {k}"),
    ],
    "truncated signature file": [
        a_good_update(),
        failing(lambda s: (s.sign(), s.write("index.json.sig", s.read("index.json.sig")[:150])),
                "signature check failed: malformed signature file (line {cut_line} does not "
                "end with a line feed)"),
    ],
    "oversized signature file": [
        a_good_update(),
        failing(lambda s: (s.sign(), s.write("index.json.sig",
                                             s.read("index.json.sig") + b"x" * 4096)),
                "signature check failed: malformed signature file (larger than 4096 bytes)"),
    ],
    "signature file with CR LF": [
        a_good_update(),
        failing(lambda s: (s.sign(), s.write("index.json.sig",
                                             s.read("index.json.sig").replace(b"\n", b"\r\n"))),
                "signature check failed: malformed signature file (line 1: control character)"),
    ],
    "no signature served": [
        failing(lambda s: s.trust("k"),
                "signature check failed: no signature (http status: 404)"),
    ],
    "key of another repository": [
        failing(lambda s: (s.trust("other", repository="extra"), s.trust("k2"), s.sign("other")),
                "signature check failed: signed by unknown key {other}"),
    ],
    "random key": [
        failing(lambda s: (s.trust("k"), s.sign("random")),
                "signature check failed: signed by unknown key {random}"),
    ],
    "pair signed for another repository": [
        failing(lambda s: (s.trust("k"), s.sign(repository="extra")),
                "signature check failed: signed for repository 'extra'"),
    ],
    "older signed index after a newer one": [
        (lambda s: (s.trust("k"), s.sign(epoch=NOW - 100)), UPDATING + updated("core", 1), ""),
        failing(lambda s: s.sign(epoch=NOW - 200, fresh=True),
                f"signature check failed: serial {NOW - 200} is older than the trusted serial "
                f"{NOW - 100}"),
    ],
    "same serial with another index": [
        (lambda s: (s.trust("k"), s.sign(epoch=NOW - 100)), UPDATING + updated("core", 1), ""),
        # The very same pair again is fine.
        (lambda s: None, UPDATING + updated("core", 1), ""),
        failing(lambda s: (s.publish(("extra", "1")), s.sign(epoch=NOW - 100, fresh=True)),
                f"signature check failed: serial {NOW - 100} was already trusted with a "
                "different index"),
    ],
    "expired signature": [
        failing(lambda s: (s.trust("k"), s.sign(epoch=NOW - 40 * DAY, days=30)),
                f"signature check failed: expired on {utc(NOW - 10 * DAY)} UTC"),
    ],
    # A clock set back cannot revive an index that expired before the trusted creation time.
    "expiry before the trusted creation": [
        (lambda s: (s.trust("k"), s.sign(epoch=NOW + 20 * DAY, days=30)),
         UPDATING + updated("core", 1), ""),
        # Signed on a machine whose clock went back: the serial still rises.
        failing(lambda s: s.sign(epoch=NOW - 2 * DAY, days=3),
                f"signature check failed: expired on {utc(NOW + DAY)} UTC"),
    ],
    "key file not owned by root": [
        failing(lambda s: (good(s), os.chown(s.box.path("/etc/vesk/keys/core/k.pub"), 1000, 0)),
                "unusable key /etc/vesk/keys/core/k.pub: not owned by root"),
    ],
    "key file writable by others": [
        failing(lambda s: (good(s), os.chmod(s.box.path("/etc/vesk/keys/core/k.pub"), 0o646)),
                "unusable key /etc/vesk/keys/core/k.pub: writable by group or others"),
    ],
    "key folder writable by group": [
        failing(lambda s: (good(s), os.chmod(s.box.path("/etc/vesk/keys/core"), 0o775)),
                "unusable key /etc/vesk/keys/core: writable by group or others"),
    ],
    "key file is a symlink": [
        failing(lambda s: (symlinked_key(s), s.sign()),
                "unusable key /etc/vesk/keys/core/k.pub: a symbolic link"),
    ],
    "RSA key beside a good one": [
        failing(lambda s: (good(s), rsa_key(s)),
                "unusable key /etc/vesk/keys/core/rsa.pub: not an Ed25519 public key"),
    ],
    "signed index that is not a valid index": [
        a_good_update(),
        (lambda s: (s.write("index.json", b'{"a": ['), s.sign()), UPDATING,
         "ERROR: Repository 'core' index is invalid or corrupted: EOF while parsing a list at "
         "line 1 column 7\n"),
    ],
}


class SignedUpdates(unittest.TestCase):
    maxDiff = None

    def run_case(self, steps):
        s = Scenario(self)
        for number, (step, stdout, stderr) in enumerate(steps):
            before = s.state()
            step(s)
            values = {name: key_id for name, key_id in s.ids.items()}
            if os.path.exists(s.path("index.json.sig")):
                values["cut_line"] = s.read("index.json.sig")[:150].count(b"\n") + 1
            done = s.update()
            self.assertEqual((done.stdout, done.stderr, done.status),
                             (stdout, stderr.format(**values), 0), f"step {number}")
            if stdout == UPDATING:
                self.assertEqual(s.state(), before, f"step {number} changed the cache")
        return s

    def test_table(self):
        for name, steps in CASES.items():
            with self.subTest(name):
                self.run_case(steps)

    def test_the_good_case_stores_exactly_the_index_with_its_trust_state(self):
        s = self.run_case([a_good_update()])
        signature = s.read("index.json.sig").decode()
        fields = dict(line.split(" ", 1) for line in signature.splitlines())
        rows, trust = s.state()
        self.assertEqual([row[:2] + row[4:] for row in rows], [("hello", "1.0", "core", "")])
        self.assertEqual(trust, [("core", s.ids["k"], int(fields["serial"]),
                                  int(fields["created"]), int(fields["expires"]),
                                  fields["index-sha256"])])
        self.assertEqual(s.repo.served(), ["/index.json.sig", "/index.json"])

        # Rows the signed index no longer lists go; an unsigned repository would keep them.
        s.repo.index = {}
        s.publish(("other", "2"))
        s.sign()
        done = s.update()
        self.assertEqual(done.stdout, UPDATING + updated("core", 1))
        self.assertEqual([row[:2] for row in s.state()[0]], [("other", "2")])

        # A name listed again replaces the earlier list whole: its first list leaves nothing.
        def version(v):
            return '{"version": "%s", "hash": "%s", "url": "%s"}' % (v, "1" * 64, s.repo.url("x"))
        s.write("index.json", ('{"p": [%s, %s], "q": [%s], "p": [%s]}' % (
            version("1"), version("3"), version("1"), version("2"))).encode())
        s.sign()
        done = s.update()
        self.assertEqual((done.stdout, done.stderr), (UPDATING + updated("core", 2), ""))
        self.assertEqual([row[:2] for row in s.state()[0]], [("p", "2"), ("q", "1")])

    def test_an_emptied_cache_still_refuses_an_older_index(self):
        s = self.run_case([(lambda s: (s.trust("k"), s.sign(epoch=NOW - 100)),
                            UPDATING + updated("core", 1), "")])
        shutil.rmtree(s.box.path("/var/cache/vesk"))  # what an administrator may do any time
        s.sign(epoch=NOW - 200, fresh=True)
        done = s.update()
        self.assertEqual(done.stderr, unable("core", f"signature check failed: serial {NOW - 200} "
                                             f"is older than the trusted serial {NOW - 100}"))
        self.assertEqual(s.box.cached(), [])

    def test_without_keys_nothing_changes_and_no_signature_is_requested(self):
        for keys in ("none", "empty folder", "folder without .pub"):
            with self.subTest(keys):
                s = Scenario(self)
                s.sign()  # served, but must not be asked for
                if keys != "none":
                    os.makedirs(s.box.path("/etc/vesk/keys/core"))
                if keys == "folder without .pub":
                    s.box.write("/etc/vesk/keys/core/README", "keys go here\n")
                done = s.update()
                self.assertEqual((done.stdout, done.stderr), (UPDATING + updated("core", 1), ""))
                self.assertEqual(s.repo.served(), ["/index.json"])
                self.assertEqual(s.state()[1], [])

    def test_keys_removed_after_a_high_serial_forgets_the_trust_state(self):
        s = Scenario(self)
        s.trust("k")
        s.sign(epoch=NOW + 3000 * DAY)  # a stolen key signed a far future serial
        self.assertEqual(s.update().stdout, UPDATING + updated("core", 1))
        s.sign(epoch=NOW, fresh=True)
        self.assertEqual(s.update().stderr, check_failed(
            f"serial {NOW} is older than the trusted serial {NOW + 3000 * DAY}"))

        shutil.rmtree(s.box.path("/etc/vesk/keys/core"))
        done = s.update()
        self.assertEqual((done.stdout, done.stderr), (UPDATING + updated("core", 1), ""))
        self.assertEqual(s.state()[1], [])

        s.trust("k2")
        s.sign("k2", epoch=NOW, fresh=True)
        done = s.update()
        self.assertEqual((done.stdout, done.stderr), (UPDATING + updated("core", 1), ""))
        self.assertEqual([row[1:3] for row in s.state()[1]], [(s.ids["k2"], NOW)])

    def test_other_repositories_go_on(self):
        s = Scenario(self)
        other = Repository()
        self.addCleanup(other.close)
        other.add("tool", "2", data={})
        other.publish()
        s.box.set_repositories(f"{s.repo.base} core\n{other.base} extra\n")
        s.trust("k")
        s.sign(repository="extra")
        done = s.update()
        self.assertEqual((done.stdout, done.stderr, done.status),
                         (UPDATING + updated("extra", 1),
                          check_failed("signed for repository 'extra'"), 0))

    def test_a_name_that_is_not_one_path_component_is_never_updated(self):
        s = Scenario(self)
        s.trust("k")
        s.sign()
        s.box.set_repositories("".join(f"{s.repo.base} {name}\n"
                                       for name in ("core", "..", ".", "a/b", "../keys/core")))
        done = s.update()
        why = ("the repository name '{}' is not one path component, so it cannot name a folder "
               "of keys under /etc/vesk/keys")
        self.assertEqual((done.stdout, done.stderr, done.status),
                         (UPDATING + updated("core", 1),
                          "".join(unable(name, why.format(name))
                                  for name in ("..", ".", "a/b", "../keys/core")), 0))
        self.assertEqual({row[4] for row in s.state()[0]}, {"core"})

    def test_a_second_entry_of_the_same_name_cannot_roll_back_the_first(self):
        # Two mirrors of "core", fetched at the same time: the older index of the second must
        # be judged against what the first one stored in this very run.
        s = Scenario(self)
        mirror = Repository()
        self.addCleanup(mirror.close)
        mirror.add("hello", "0.9", data={})
        mirror.publish()
        s.trust("k")
        s.sign(epoch=NOW - 100)
        vesk_repo("sign", os.path.join(mirror.folder, "index.json"), "--key", s.key("k"),
                  "--repo", "core", epoch=NOW - 200)
        s.box.set_repositories(f"{s.repo.base} core\n{mirror.base} core\n")
        done = s.update()
        self.assertEqual((done.stdout, done.stderr),
                         (UPDATING + updated("core", 1), check_failed(
                             f"serial {NOW - 200} is older than the trusted serial {NOW - 100}")))
        rows, trust = s.state()
        self.assertEqual([row[:2] for row in rows], [("hello", "1.0")])
        self.assertEqual([row[2] for row in trust], [NOW - 100])

    def test_an_index_expiring_after_update_stops_add_and_upgrade_before_any_download(self):
        s = Scenario(self)
        s.trust("k")
        s.sign()
        self.assertEqual(s.update().stdout, UPDATING + updated("core", 1))
        self.assertEqual(s.box.vesk("add", "hello").status, 0)

        # hello 2.0, signed a day ago less a few seconds and valid one day: it expires in a
        # few seconds, after the update took it.
        s.repo.add("hello", "2.0", data={"usr/share/hello/greeting": "hello again\n"})
        s.repo.publish()
        created = int(time.time()) - DAY + 4
        s.sign(epoch=created, days=1)
        done = s.update()
        self.assertEqual(done.stdout, UPDATING + updated("core", 2) +
                         "INFO: 1 packages updates are available. Run 'vesk upgrade'\n")
        time.sleep(max(0.0, created + DAY - time.time()) + 0.5)
        served = len(s.repo.served())
        refusal = (f"Error: ERROR: The index of repository 'core' expired on {utc(created + DAY)} "
                   "UTC. Run 'vesk update'\n")
        for command in (("upgrade",), ("add", "hello")):
            done = s.box.vesk(*command)
            self.assertEqual((done.status, done.stderr), (1, refusal), command)
        self.assertEqual(s.repo.served()[served:], [])
        self.assertEqual(s.box.read("/usr/share/hello/greeting"), "hello\n")

        # A fresh signature and an update make it installable again.
        s.sign()
        self.assertEqual(s.update().stderr, "")
        self.assertEqual(s.box.vesk("upgrade").status, 0)
        self.assertEqual(s.box.read("/usr/share/hello/greeting"), "hello again\n")


class PublishSigned(VeskTestCase):
    def test_index_sign_writes_both_and_raises_the_serial(self):
        keys = tempfile.mkdtemp(prefix="vesk-keys-")
        self.addCleanup(shutil.rmtree, keys, ignore_errors=True)
        key_id = vesk_repo("keygen", "-o", os.path.join(keys, "k")).strip()
        self.assertRegex(key_id, r"^[0-9a-f]{16}$")
        self.assertEqual(os.stat(os.path.join(keys, "k.key")).st_mode & 0o777, 0o600)
        # Never overwritten.
        again = subprocess.run([os.environ["VESK_REPO_BIN"], "keygen", "-o",
                                os.path.join(keys, "k")], capture_output=True, text=True)
        self.assertEqual(again.returncode, 1)

        self.repo.add("hello", "1.0", data={}, metadata={
            "name": "hello", "version": "1.0", "description": "d", "maintainer": "m",
            "arch": "all"})
        args = ("index", self.repo.folder, "--base-url", self.repo.base, "--sign",
                os.path.join(keys, "k.key"), "--repo", "core")
        vesk_repo(*args, epoch=NOW)
        vesk_repo(*args, epoch=NOW)
        with open(os.path.join(self.repo.folder, "index.json.sig"), encoding="ascii") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[:5], ["vesk-index-signature 1", "repository core",
                                     f"serial {NOW + 1}", f"created {NOW}",
                                     f"expires {NOW + 30 * DAY}"])
        self.assertEqual(lines[7], f"key {key_id}")

        os.chmod(os.path.join(keys, "k.key"), 0o640)
        refused = subprocess.run([os.environ["VESK_REPO_BIN"], *args], capture_output=True,
                                 text=True)
        self.assertEqual((refused.returncode, refused.stderr),
                         (1, f"Error: {keys}/k.key: the secret key is readable by group or "
                             "others (chmod 600)\n"))

        os.makedirs(self.box.path("/etc/vesk/keys/core"))
        shutil.copy(os.path.join(keys, "k.pub"), self.box.path("/etc/vesk/keys/core/k.pub"))
        self.assert_ok("update")
        self.assertEqual(self.vesk("add", "hello").status, 0)
