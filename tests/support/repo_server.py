"""Repository web server and HTTP proxy for vesk's tests (Python standard library only).

Server routes (GET only). Every request path, query included, is recorded in the order served:
in ``server.served`` and, when a log file is given, as one line of that file.

  /<path>                the file <path> under the root folder; 404 when it is missing
  /gzip/<path>           the file with Content-Encoding: gzip
  /chunked/<path>        the file in chunked transfer coding
  /moved/<path>          301 to /<path>
  /redirect/<n>/<path>   302 to /redirect/<n-1>/<path>: a chain of n redirects ending at /<path>
  /to?url=<address>      302 with Location: <address> as given (any scheme)
  /status/<code>         a response with that status and a short text body, no Location
  /drop/<path>           the full Content-Length, half the file, then the connection is closed
  /reset/<path>          half the file, then the connection is reset (RST)
  /stall/<path>          the full Content-Length, half the file, then nothing until the server
                         stops
  /hold/<ms>/<path>      the file, its head held back <ms> milliseconds (a distant server);
                         "done /hold/<ms>/<path>" is recorded when the hold ends, just before
                         the file is sent, so the log shows which requests were held together
  /slow/<path>           the file in 256 KiB pieces 20 ms apart
  /silent/<path>         accepts the request, then sends nothing until the server stops
  /big-header            a 200 response whose header block is larger than 64 KiB
  /corrupt-gzip          Content-Encoding: gzip over a body that is not gzip data

Proxy: absolute-form GET requests are forwarded and CONNECT requests tunnelled, always to
127.0.0.1 at the requested port whatever the host name, so tests can use names such as
repo.test and nothing leaves the machine. With refuse_connect, CONNECT is answered 403. Every
request is recorded as "<METHOD> <host>:<port>" in ``proxy.requests`` and the log file.

As a module (the server runs in threads of the calling process):

    server, port = start_server(root)                     # also log_file=, tls_cert=, tls_key=
    proxy, proxy_port = start_proxy(refuse_connect=False)  # also log_file=
    ...
    stop(server); stop(proxy)

As a script (prints nothing; writes the port number to the port file once it listens):

    repo_server.py --root DIR --port-file F [--log-file L] [--tls-cert C --tls-key K]
    repo_server.py --proxy [--refuse-connect] --port-file F [--log-file L]

Both listen on 127.0.0.1 only; port 0 (the default) picks a free port.
"""

import argparse
import gzip
import http.server
import os
import select
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse

HEADER_LIMIT = 64 * 1024


class _Recorder:
    """Appends lines to a list and, when given, to a log file, one flushed line each."""

    def __init__(self, log_file):
        self.lines = []
        self._lock = threading.Lock()
        self._log_file = log_file

    def add(self, line):
        with self._lock:
            self.lines.append(line)
            if self._log_file:
                with open(self._log_file, "a", encoding="utf-8") as log:
                    log.write(line + "\n")


class _RepoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in separate writes: on a kept-alive connection, Nagle's
    # algorithm would hold the body back until the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_GET(self):  # noqa: N802 - the base class's name
        self.server.recorder.add(self.path)
        self.server.client_ports.append(self.client_address[1])
        self.close_connection = not self.server.keep_alive
        parsed = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(parsed.path)
        for prefix, route in self._ROUTES:
            # "/name/" routes take the rest of the path; "/name" routes match only themselves.
            if path.startswith(prefix) if prefix.endswith("/") else path == prefix:
                return route(self, path[len(prefix):], parsed.query)
        return self._send_file(path.lstrip("/"))

    # --- helpers -------------------------------------------------------------------------

    def _file_path(self, relative):
        root = os.path.realpath(self.server.root)
        full = os.path.realpath(os.path.join(root, relative))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        return full

    def _read_file(self, relative):
        full = self._file_path(relative)
        if full is None:
            return None
        with open(full, "rb") as f:
            return f.read()

    def _head(self, status, headers=(), length=None):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length is not None:
            self.send_header("Content-Length", str(length))
        if not self.server.keep_alive:
            self.send_header("Connection", "close")
        self.end_headers()

    def _send_body(self, status, body, headers=()):
        self._head(status, headers, len(body))
        self.wfile.write(body)

    def _not_found(self):
        self._send_body(404, b"not found\n", [("Content-Type", "text/plain")])

    def _send_file(self, relative):
        full = self._file_path(relative)
        if full is None:
            return self._not_found()
        # Streamed from the file, so large archives cost no memory (and benchmarks no time).
        with open(full, "rb") as f:
            self._head(200, [("Content-Type", "application/octet-stream")],
                       os.fstat(f.fileno()).st_size)
            self.wfile.flush()
            self.connection.sendfile(f)

    def _redirect(self, status, location):
        self._send_body(status, b"moved\n", [("Location", location)])

    def _half_then(self, relative):
        """Sends the head with the full length and half the body; None when missing."""
        data = self._read_file(relative)
        if data is None:
            self._not_found()
            return False
        self._head(200, [("Content-Type", "application/octet-stream")], len(data))
        self.wfile.write(data[: len(data) // 2])
        self.wfile.flush()
        return True

    # --- routes --------------------------------------------------------------------------

    def _gzip(self, rest, _query):
        data = self._read_file(rest)
        if data is None:
            return self._not_found()
        self._send_body(200, gzip.compress(data, mtime=0), [("Content-Encoding", "gzip")])

    def _chunked(self, rest, _query):
        data = self._read_file(rest)
        if data is None:
            return self._not_found()
        self._head(200, [("Transfer-Encoding", "chunked")])
        step = 7919
        for offset in range(0, len(data), step):
            piece = data[offset:offset + step]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")

    def _moved(self, rest, _query):
        self._redirect(301, "/" + rest)

    def _redirect_chain(self, rest, _query):
        count, _, target = rest.partition("/")
        if not count.isdigit():
            return self._not_found()
        hops = int(count)
        if hops == 0:
            return self._send_file(target)
        if hops == 1:
            return self._redirect(302, "/" + target)
        self._redirect(302, "/redirect/%d/%s" % (hops - 1, target))

    def _redirect_to(self, _rest, query):
        location = urllib.parse.parse_qs(query).get("url", [""])[0]
        self._redirect(302, location)

    def _status(self, rest, _query):
        if not rest.isdigit():
            return self._not_found()
        self._send_body(int(rest), b"status %s\n" % rest.encode())

    def _answer(self, rest, _query):
        """/answer/{status}/{anything}: that status for every path below it."""
        code = rest.partition("/")[0]
        if not code.isdigit():
            return self._not_found()
        self._send_body(int(code), b"status %s\n" % code.encode())

    def _drop(self, rest, _query):
        self._half_then(rest)

    def _reset(self, rest, _query):
        if not self._half_then(rest):
            return
        time.sleep(0.2)  # let the client take the half before the reset discards it
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()

    def _stall(self, rest, _query):
        if self._half_then(rest):
            self.server.stopping.wait()

    def _hold(self, rest, _query):
        delay, _, target = rest.partition("/")
        if not delay.isdigit():
            return self._not_found()
        time.sleep(int(delay) / 1000)
        # Recorded before the file goes out: a client that waits for this response cannot
        # send its next request before the record exists, so the log never shows a false
        # overlap.
        self.server.recorder.add("done " + self.path)
        self._send_file(target)
        self.wfile.flush()

    def _slow(self, rest, _query):
        data = self._read_file(rest)
        if data is None:
            return self._not_found()
        self._head(200, [("Content-Type", "application/octet-stream")], len(data))
        step = 256 * 1024
        for offset in range(0, len(data), step):
            self.wfile.write(data[offset:offset + step])
            self.wfile.flush()
            time.sleep(0.02)

    def _silent(self, _rest, _query):
        self.server.stopping.wait()

    def _big_header(self, _rest, _query):
        filler = "x" * 1000
        headers = [("X-Filler-%02d" % i, filler) for i in range(HEADER_LIMIT // 1000 + 6)]
        self._send_body(200, b"big header\n", headers)

    def _corrupt_gzip(self, _rest, _query):
        self._send_body(200, b"this is not gzip data\n" * 64, [("Content-Encoding", "gzip")])

    _ROUTES = [
        ("/gzip/", _gzip),
        ("/chunked/", _chunked),
        ("/moved/", _moved),
        ("/redirect/", _redirect_chain),
        ("/to", _redirect_to),
        ("/status/", _status),
        ("/answer/", _answer),
        ("/drop/", _drop),
        ("/reset/", _reset),
        ("/stall/", _stall),
        ("/hold/", _hold),
        ("/slow/", _slow),
        ("/silent/", _silent),
        ("/big-header", _big_header),
        ("/corrupt-gzip", _corrupt_gzip),
    ]


def _relay(first, second):
    """Copies bytes both ways between two sockets until either side closes."""
    sockets = [first, second]
    while True:
        readable, _, _ = select.select(sockets, [], [], 60)
        if not readable:
            return
        for source in readable:
            try:
                data = source.recv(65536)
            except OSError:
                return
            if not data:
                return
            target = second if source is first else first
            try:
                target.sendall(data)
            except OSError:
                return


class _ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_CONNECT(self):  # noqa: N802 - the base class's name
        self.close_connection = True
        host, _, port = self.path.rpartition(":")
        self.server.recorder.add("CONNECT %s:%s" % (host, port))
        if self.server.refuse_connect or not port.isdigit():
            self.send_response(403)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)))
        except OSError:
            self.send_response(502)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with upstream:
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            _relay(self.connection, upstream)

    def do_GET(self):  # noqa: N802 - the base class's name
        self.close_connection = True
        target = urllib.parse.urlsplit(self.path)
        port = target.port or 80
        self.server.recorder.add("GET %s:%d" % (target.hostname, port))
        path = target.path or "/"
        if target.query:
            path += "?" + target.query
        lines = ["GET %s HTTP/1.1" % path]
        for name, value in self.headers.items():
            if name.lower() not in ("connection", "proxy-connection", "proxy-authorization"):
                lines.append("%s: %s" % (name, value))
        lines.append("Connection: close")
        request = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        try:
            upstream = socket.create_connection(("127.0.0.1", port))
        except OSError:
            self.send_response(502)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with upstream:
            upstream.sendall(request)
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                self.wfile.write(data)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler, log_file, port=0):
        super().__init__(("127.0.0.1", port), handler)
        self.recorder = _Recorder(log_file)
        self.stopping = threading.Event()

    def handle_error(self, request, client_address):
        # A client that hangs up early (a test that reads only the head) is no fault.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def _serve(server):
    # A short poll keeps stop() quick.
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    return server, server.server_address[1]


def start_server(root, log_file=None, tls_cert=None, tls_key=None, port=0, keep_alive=False):
    """Starts the repository server on 127.0.0.1 in a thread; returns (server, port).
    With keep_alive, connections stay open between requests; ``server.client_ports`` holds the
    client's port of every request, so requests over one connection show the same port."""
    server = _Server(_RepoHandler, log_file, port)
    server.root = root
    server.keep_alive = keep_alive
    server.client_ports = []
    server.served = server.recorder.lines
    if tls_cert:
        import ssl  # only HTTPS needs it, and it is slow to load

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls_cert, tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    return _serve(server)


def start_proxy(refuse_connect=False, log_file=None):
    """Starts the proxy on 127.0.0.1 in a thread; returns (proxy, port)."""
    proxy = _Server(_ProxyHandler, log_file)
    proxy.refuse_connect = refuse_connect
    proxy.requests = proxy.recorder.lines
    return _serve(proxy)


def stop(server):
    """Stops a server or proxy started here and releases its port; stalled responses end."""
    server.stopping.set()
    server.shutdown()
    server.server_close()


def _write_port(port_file, port):
    temporary = port_file + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write("%d\n" % port)
    os.replace(temporary, port_file)


def main(argv):
    parser = argparse.ArgumentParser(description="Test repository server or HTTP proxy.")
    parser.add_argument("--root", help="folder whose files are served")
    parser.add_argument("--port-file", required=True, help="file that receives the port")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free)")
    parser.add_argument("--log-file", help="file that receives one line per request")
    parser.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    parser.add_argument("--proxy", action="store_true", help="run the proxy instead")
    parser.add_argument("--refuse-connect", action="store_true", help="proxy: answer CONNECT 403")
    args = parser.parse_args(argv)
    if args.proxy:
        server, port = start_proxy(args.refuse_connect, args.log_file)
    elif args.root:
        server, port = start_server(args.root, args.log_file, args.tls_cert, args.tls_key,
                                    args.port)
    else:
        parser.error("--root or --proxy is required")
    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    signal.signal(signal.SIGINT, lambda *_: stopped.set())
    _write_port(args.port_file, port)
    stopped.wait()
    stop(server)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
