"""The databases' move out of /tmp: found only at their old place below /tmp/var, they are read
there by the queries and moved by the first writing command; the run lock is root's alone."""

import os
import sqlite3

from fixture import VeskTestCase

OLD_LOCAL, NEW_LOCAL = "/tmp/var/lib/vesk/local.db", "/var/lib/vesk/local.db"
OLD_CACHE, NEW_CACHE = "/tmp/var/cache/vesk/sync.db", "/var/cache/vesk/sync.db"
NOBODY = ("--reuid=65534", "--regid=65534", "--clear-groups")


def moved(old, new):
    return f"WARN: Moved {old} to {new}\n"


class Relocation(VeskTestCase):
    def write_db(self, inside, name, version, uid=0):
        """A database of an earlier vesk holding one package: installed (local) or offered."""
        path = self.box.path(inside)
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        con = sqlite3.connect(path)
        if inside.endswith("local.db"):
            con.execute("CREATE TABLE packages (name TEXT NOT NULL UNIQUE, version TEXT NOT NULL, "
                        "origin TEXT NOT NULL, installed_at TEXT NOT NULL DEFAULT "
                        "CURRENT_TIMESTAMP)")
            con.execute("INSERT INTO packages (name, version, origin) VALUES (?, ?, 'official')",
                        (name, version))
        else:
            con.execute("CREATE TABLE repo_cache (name TEXT NOT NULL, version TEXT NOT NULL, "
                        "hash TEXT NOT NULL, url TEXT NOT NULL, depends TEXT NOT NULL, "
                        "repository TEXT NOT NULL)")
            con.execute("INSERT INTO repo_cache VALUES (?, ?, 'h', 'u', '', 'core')",
                        (name, version))
        con.commit()
        con.close()
        os.chown(path, uid, uid)

    def names(self, db, table):
        return self.box.query(db, f"SELECT name, version FROM {table}")

    def test_old_databases_are_read_by_queries_then_moved_once(self):
        self.write_db(OLD_LOCAL, "old-app", "1")
        self.write_db(OLD_CACHE, "offered", "2")
        self.box.write(OLD_LOCAL + "-journal", "")  # a journal goes along with its database
        done = self.vesk("list")
        self.assertEqual((done.stdout, done.stderr, done.status), ("old-app 1\n", "", 0))
        self.assertFalse(self.box.exists(NEW_LOCAL))
        done = self.vesk("remove", "nothing-here")
        self.assertTrue(done.stdout.startswith(moved(OLD_LOCAL, NEW_LOCAL) +
                                               moved(OLD_CACHE, NEW_CACHE)), done.stdout)
        for old, new in ((OLD_LOCAL, NEW_LOCAL), (OLD_CACHE, NEW_CACHE)):
            self.assertFalse(self.box.exists(old), old)
            self.assertTrue(self.box.exists(new), new)
        # An empty journal is nothing SQLite needs: it went along and SQLite dropped it.
        self.assertFalse(self.box.exists(OLD_LOCAL + "-journal"))
        self.assertEqual(self.names(NEW_LOCAL, "packages"), [("old-app", "1")])
        self.assertEqual(self.names(NEW_CACHE, "repo_cache"), [("offered", "2")])
        again = self.vesk("remove", "nothing-here")
        self.assertNotIn("Moved", again.stdout)
        self.assertEqual(self.vesk("list").stdout, "old-app 1\n")

    def test_the_trust_state_an_earlier_cache_held_moves_beside_the_installed_packages(self):
        self.write_db(OLD_CACHE, "offered", "2")
        con = sqlite3.connect(self.box.path(OLD_CACHE))
        con.execute("CREATE TABLE repo_trust (repository TEXT NOT NULL PRIMARY KEY, key_id TEXT "
                    "NOT NULL, serial INTEGER NOT NULL, created INTEGER NOT NULL, expires "
                    "INTEGER NOT NULL, index_sha256 TEXT NOT NULL)")
        con.execute("INSERT INTO repo_trust VALUES ('core', 'k1', 7, 5, 9, ?)", ("a" * 64,))
        con.commit()
        con.close()
        self.vesk("remove", "nothing-here")
        self.assertEqual(self.box.query(NEW_LOCAL, "SELECT * FROM repo_trust"),
                         [("core", "k1", 7, 5, 9, "a" * 64)])
        # Adopted once: the local database's own state is never overwritten from the cache.
        con = sqlite3.connect(self.box.path(NEW_LOCAL))
        con.execute("UPDATE repo_trust SET serial = 8")
        con.commit()
        con.close()
        self.vesk("remove", "nothing-here")
        self.assertEqual(self.box.query(NEW_LOCAL, "SELECT serial FROM repo_trust"), [(8,)])

    def test_a_database_at_the_new_place_wins(self):
        self.write_db(OLD_LOCAL, "old-app", "1")
        self.write_db(NEW_LOCAL, "new-app", "2")
        self.assertEqual(self.vesk("list").stdout, "new-app 2\n")
        done = self.vesk("remove", "nothing-here")
        self.assertNotIn(moved(OLD_LOCAL, NEW_LOCAL), done.stdout)
        self.assertTrue(self.box.exists(OLD_LOCAL))
        self.assertEqual(self.names(NEW_LOCAL, "packages"), [("new-app", "2")])

    def test_only_new_databases_print_nothing_of_a_move(self):
        self.vesk("remove", "nothing-here")
        done = self.vesk("remove", "nothing-here")
        self.assertNotIn("Moved", done.stdout + done.stderr)
        self.assertFalse(self.box.exists("/tmp/var"))

    def test_a_root_moves_its_own_databases(self):
        root = "/srv/sys"
        self.box.write(f"{root}/etc/vesk/repositories.conf", f"{self.repo.base} core\n")
        self.write_db(root + OLD_LOCAL, "rooted", "3")
        self.write_db(OLD_LOCAL, "hosted", "4")
        self.assertEqual(self.vesk("--root", root, "list").stdout, "rooted 3\n")
        done = self.vesk("--root", root, "remove", "nothing-here")
        self.assertTrue(done.stdout.startswith(moved(OLD_LOCAL, NEW_LOCAL)), done.stdout)
        self.assertTrue(self.box.exists(root + NEW_LOCAL))
        self.assertFalse(self.box.exists(root + OLD_LOCAL))
        # The host's own old database stays where it is until a run on the host.
        self.assertTrue(self.box.exists(OLD_LOCAL))
        self.assertFalse(self.box.exists(NEW_LOCAL))

    def test_an_old_database_another_user_could_have_made_is_left_alone(self):
        self.write_db(OLD_LOCAL, "planted", "1", uid=65534)
        self.assertEqual(self.vesk("list").stdout, "")
        done = self.vesk("remove", "nothing-here")
        self.assertNotIn("Moved", done.stdout)
        self.assertIn(f"WARN: {OLD_LOCAL} left where it is: ERROR: Refusing to use {OLD_LOCAL}: "
                      "owned by uid 65534\n", done.stderr)
        self.assertTrue(self.box.exists(OLD_LOCAL))
        self.assertEqual(self.names(NEW_LOCAL, "packages"), [])

    def test_no_other_user_can_create_or_hold_the_run_lock(self):
        attempt = ("import fcntl, sys\n"
                   "try:\n"
                   "    f = open('/run/vesk.lock', sys.argv[1])\n"
                   "    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                   "    print('held')\n"
                   "except OSError as e:\n"
                   "    print(e.strerror)\n")
        as_nobody = ("/usr/bin/setpriv", *NOBODY, "/usr/bin/python3", "-c", attempt)
        before = self.box.run(*as_nobody[1:], "a", program=as_nobody[0])
        self.assertEqual(before.stdout, "Permission denied\n")
        self.vesk("remove", "nothing-here")
        st = os.stat(self.box.path("/run/vesk.lock"))
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o600))
        after = self.box.run(*as_nobody[1:], "r", program=as_nobody[0])
        self.assertEqual(after.stdout, "Permission denied\n")
