"""Throwaway roots for end-to-end tests.

A Sandbox is an overlay over the host's "/" whose changes land on a private tmpfs, with
/proc and /dev bound in and a fresh tmpfs on /tmp. The binary under test is copied to
/usr/local/bin/vesk inside it, the vesk-core built beside it to /usr/local/libexec/vesk/, where
an installed vesk finds it, and both run through chroot, so vesk uses its real fixed paths
(/etc/vesk, /var/lib/vesk, /var/cache/vesk, /run/vesk.lock, ...) while the host stays untouched.

Mounting needs root and a private mount namespace: run test modules through
e2e_main.py, which enters one with unshare before the tests start.
"""

import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
from dataclasses import dataclass

SANITIZER_REPORT = re.compile(
    r"ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error:|"
    r"WARNING: ThreadSanitizer")


@dataclass
class Completed:
    status: int
    stdout: str
    stderr: str


def _mount(*args):
    subprocess.run(["mount", *args], check=True)


class Sandbox:
    """One throwaway root. Use as a context manager, or call close()."""

    def __init__(self, vesk_bin=None):
        self.base = tempfile.mkdtemp(prefix="vesk-sandbox-")
        _mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", self.base)
        for sub in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.base, sub))
        self.root = os.path.join(self.base, "root")
        _mount("-t", "overlay", "overlay", "-o",
               f"lowerdir=/,upperdir={self.base}/upper,workdir={self.base}/work", self.root)
        _mount("--rbind", "/proc", self.path("/proc"))
        _mount("--rbind", "/dev", self.path("/dev"))
        _mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", self.path("/tmp"))
        # What the host left in the vesk locations must not leak into a test.
        for leftover in ("/etc/vesk", "/var/lib/vesk"):
            shutil.rmtree(self.path(leftover), ignore_errors=True)
        vesk_bin = vesk_bin or os.environ["VESK_BIN"]
        self.install_file(vesk_bin, "/usr/local/bin/vesk", 0o755)
        core = os.path.join(os.path.dirname(vesk_bin), "vesk-core")
        if os.path.exists(core):  # a build from before the split has none
            self.install_file(core, "/usr/local/libexec/vesk/vesk-core", 0o755)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        subprocess.run(["umount", "-R", "-l", self.base], check=False)
        os.rmdir(self.base)

    def path(self, inside):
        """The host path of `inside`, an absolute path within the sandbox."""
        return os.path.join(self.root, inside.lstrip("/"))

    def install_file(self, host_path, inside, mode):
        target = self.path(inside)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(host_path, target)
        os.chmod(target, mode)

    def write(self, inside, content, mode=0o644):
        target = self.path(inside)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        os.chmod(target, mode)

    def read(self, inside):
        with open(self.path(inside), "rb") as f:
            return f.read().decode("utf-8", "surrogateescape")

    def exists(self, inside):
        return os.path.lexists(self.path(inside))

    def set_repositories(self, text):
        self.write("/etc/vesk/repositories.conf", text)

    def _command(self, args, env, cwd, program):
        run_env = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL": "C"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if key in os.environ:
                run_env[key] = os.environ[key]
        run_env.update(env or {})
        return ["chroot", self.root, "env", "-C", cwd, program, *args], run_env

    def run(self, *args, env=None, cwd="/", program="/usr/local/bin/vesk", timeout=120,
            allow_sanitizer_report=False):
        """Runs vesk (or `program`) inside the sandbox and returns its status and output."""
        argv, run_env = self._command(args, env, cwd, program)
        done = subprocess.run(argv, env=run_env, capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        return self.check(args, done.returncode, done.stdout, done.stderr,
                          allow_sanitizer_report)

    def spawn(self, *args, env=None, cwd="/", program="/usr/local/bin/vesk"):
        """Starts vesk (or `program`) in the background; finish it with `wait`."""
        argv, run_env = self._command(args, env, cwd, program)
        process = subprocess.Popen(argv, env=run_env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        process.vesk_args = args
        return process

    def wait(self, process, timeout=120):
        out, err = process.communicate(timeout=timeout)
        return self.check(process.vesk_args, process.returncode, out, err, False)

    @staticmethod
    def check(args, status, out, err, allow_sanitizer_report):
        result = Completed(status, out.decode("utf-8", "surrogateescape"),
                           err.decode("utf-8", "surrogateescape"))
        if not allow_sanitizer_report and SANITIZER_REPORT.search(result.stderr):
            raise AssertionError(f"sanitizer report from {args}:\n{result.stderr}")
        return result

    def vesk(self, *args, **kwargs):
        return self.run(*args, **kwargs)

    def query(self, db_inside, sql, params=()):
        """Rows of `sql` on a database inside the sandbox (read-only)."""
        con = sqlite3.connect(f"file:{self.path(db_inside)}?mode=ro", uri=True)
        try:
            return con.execute(sql, params).fetchall()
        finally:
            con.close()

    def installed(self):
        return dict(self.query("/var/lib/vesk/local.db",
                               "SELECT name, version FROM packages"))

    def cached(self):
        return sorted(self.query(
            "/var/cache/vesk/sync.db",
            "SELECT name, version, hash, url, repository, depends FROM repo_cache"))
