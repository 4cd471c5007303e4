"""nginx from Debian serving a folder on 127.0.0.1, as a mirror would run it.

    server = nginx_server.start(folder)     # server.base, server.requests()
    nginx_server.stop(server)

The configuration, pid file, logs and temporary folders live in a folder of their own. Each
access log line is "METHOD PATH STATUS RANGE IF-NONE-MATCH IF-MODIFIED-SINCE BYTES", fields
separated by "|" (an absent or empty header is "-"), then the bytes sent with the head.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass

NGINX = "/usr/sbin/nginx"

_CONFIG = """\
daemon off;
master_process on;
worker_processes 1;
user root;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 64; }}
http {{
    log_format mirror escape=none '$request_method|$uri|$status|$http_range|$http_if_none_match|'
                      '$http_if_modified_since|$body_bytes_sent|$bytes_sent';
    access_log {work}/access.log mirror;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    default_type application/octet-stream;
    sendfile on;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        {extra}
    }}
}}
"""


@dataclass
class Request:
    method: str
    path: str
    status: int
    range: str
    if_none_match: str
    if_modified_since: str
    sent: int
    sent_with_head: int


class Server:
    def __init__(self, root, port, work, process):
        self.root = root
        self.port = port
        self.work = work
        self.process = process
        self.base = f"http://127.0.0.1:{port}"

    def requests(self):
        """The requests answered so far, oldest first."""
        path = os.path.join(self.work, "access.log")
        if not os.path.exists(path):
            return []
        out = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = [f or "-" for f in line.rstrip("\n").split("|")]
                method, uri, status, rng, inm, ims, sent, total = fields
                out.append(Request(method, uri, int(status), rng, inm, ims, int(sent),
                                   int(total)))
        return out

    def sent_bytes(self):
        """Everything sent so far, heads included."""
        return sum(r.sent_with_head for r in self.requests())


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_listening(port, process, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("nginx exited at start")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nginx did not start listening")


def start(root, extra=""):
    """Serves `root`; `extra` goes into the server block (e.g. "limit_rate 1m;")."""
    work = tempfile.mkdtemp(prefix="vesk-nginx-")
    for attempt in range(5):
        port = _free_port()
        config = os.path.join(work, "nginx.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(_CONFIG.format(work=work, port=port, root=root, extra=extra))
        process = subprocess.Popen([NGINX, "-p", work, "-c", config, "-e", f"{work}/error.log"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            _wait_listening(port, process)
            return Server(root, port, work, process)
        except RuntimeError:
            process.kill()
            process.wait()
            if attempt == 4:
                raise
    raise RuntimeError("unreachable")


def stop(server):
    server.process.terminate()
    try:
        server.process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.process.kill()
        server.process.wait()
    shutil.rmtree(server.work, ignore_errors=True)
