"""What the benchmark scripts share: root and namespace set-up, benchmark-only Debian
packages, the vesk build, timed runs inside throwaway roots, and statistics.

The throwaway roots are the end-to-end tests' sandboxes (tests/support/sandbox.py): an overlay
over "/" whose changes land on a private tmpfs, with a fresh tmpfs on /tmp. Every program under
measurement runs inside one through chroot, so vesk only ever sees its real fixed paths there.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))

import repo_server  # noqa: E402  (tests/support)
from sandbox import Sandbox  # noqa: E402

BUILD_DIR = os.path.join(REPO, "build-bench")
NAMESPACE_FLAG = "VESK_BENCH_NAMESPACE"
PATH_INSIDE = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"


def enter_private_namespace():
    """Re-executes the calling script in a private mount namespace; exits when not root."""
    if os.geteuid() != 0:
        print(f"{os.path.basename(sys.argv[0])}: needs root (it mounts throwaway roots); "
              "run it with sudo", file=sys.stderr)
        sys.exit(2)
    if os.environ.get(NAMESPACE_FLAG) != "1":
        os.environ[NAMESPACE_FLAG] = "1"
        sys.stdout.flush()
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private",
                              sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]])


def ensure_debian_packages(wanted):
    """Installs the Debian packages among `wanted` ({package: file it provides}) that are
    missing, with apt-get; refreshes the package lists once if the first try fails."""
    missing = [package for package, path in wanted.items() if not os.path.exists(path)]
    if not missing:
        return
    print(f"installing benchmark-only Debian packages: {' '.join(missing)}", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    command = ["apt-get", "install", "-y", "--no-install-recommends", *missing]
    if subprocess.run(command, env=env, stdout=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["apt-get", "update"], env=env, stdout=subprocess.DEVNULL, check=True)
        subprocess.run(command, env=env, stdout=subprocess.DEVNULL, check=True)


def vesk_binary():
    """The Release build of vesk ($VESK_BIN, or build-bench/vesk, built when missing), with the
    vesk-core beside it."""
    given = os.environ.get("VESK_BIN")
    if given:
        return os.path.abspath(given)
    binary = os.path.join(BUILD_DIR, "vesk")
    if not all(os.path.exists(os.path.join(BUILD_DIR, p)) for p in ("vesk", "vesk-core")):
        print("building vesk (Release) into build-bench/", flush=True)
        subprocess.run(["cmake", "-S", REPO, "-B", BUILD_DIR, "-DCMAKE_BUILD_TYPE=Release",
                        "-DVESK_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD_DIR, "-j2", "--target", "vesk", "vesk-core"],
                       check=True,
                       stdout=subprocess.DEVNULL)
    return binary


def compile_cxx(source, output, libraries=()):
    """Compiles one C++ source file with optimisation; returns the program's path."""
    subprocess.run(["g++", "-std=c++17", "-O2", "-o", output, source, *libraries], check=True)
    return output


def work_folder(prefix):
    """A fresh folder for generated inputs, on the host (outside every sandbox)."""
    return tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("VESK_BENCH_TMP", "/var/tmp"))


class Measured:
    """One run of a program: wall seconds, peak resident set in bytes, exit status, output."""

    def __init__(self, seconds, peak_rss, status, output):
        self.seconds = seconds
        self.peak_rss = peak_rss
        self.status = status
        self.output = output


def run_inside(box, argv, env=None, timeout=900):
    """Runs argv inside the sandbox through chroot and measures it. The wall time covers the
    whole run; the peak RSS is the program's own (see below)."""
    run_env = {"PATH": PATH_INSIDE, "LC_ALL": "C", "HOME": "/root"}
    run_env.update(env or {})
    # GNU time reports the peak RSS of the program it starts. The rusage of our own child
    # would not do: a process started from this Python process counts Python's resident set
    # in its peak (exec records the peak of the memory it replaces).
    rss_file = "/tmp/.bench-peak-rss"
    with tempfile.TemporaryFile() as log:
        started = time.perf_counter()
        child = subprocess.Popen(["chroot", box.root, "/usr/bin/time", "-q", "-f", "%M", "-o",
                                  rss_file, "env", "-C", "/", *argv], env=run_env,
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        # A blocking wait keeps the measuring process off the CPU; the timer bounds the run.
        killer = threading.Timer(timeout, child.kill)
        killer.start()
        _, status = os.waitpid(child.pid, 0)
        killer.cancel()
        seconds = time.perf_counter() - started
        child.returncode = os.waitstatus_to_exitcode(status)
        log.seek(0)
        output = log.read().decode("utf-8", "replace")
    with open(box.path(rss_file), encoding="ascii") as f:
        peak_kib = int(f.read().split()[-1])
    os.unlink(box.path(rss_file))
    return Measured(seconds, peak_kib * 1024, child.returncode, output)


def checked(measured, what):
    """`measured`, or an exception carrying the output when the run failed."""
    if measured.status != 0:
        raise RuntimeError(f"{what} failed with status {measured.status}:\n"
                           f"{measured.output[-4000:]}")
    return measured


def serve(folder):
    """Serves `folder` on 127.0.0.1; returns (server, base URL). Connections are kept alive
    between requests, as a mirror's are: closing each one would cost every client a
    connection set-up per request and the server (which shares this machine's CPUs with the
    client measured) a thread per request."""
    server, port = repo_server.start_server(folder, keep_alive=True)
    return server, f"http://127.0.0.1:{port}"


def stop(server):
    repo_server.stop(server)


def median(values):
    return statistics.median(values)


def spread(values):
    """'min..max' of a list of seconds, for the report."""
    return f"{min(values):.3f}..{max(values):.3f}"


def mib(size):
    return size / (1024 * 1024)
