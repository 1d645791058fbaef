"""Every server the tests and the benchmarks start, and the one way they
start and stop: a real nginx serving an update area, the reference update
server as a child process, and small in-process HTTP servers for the answers
no real server gives (a fault-injecting one for the update client, a scripted
one for the publisher).

All listen on 127.0.0.1 only and are stopped by whoever started them.
"""
import contextlib
import http.server
import io
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


def stop_process(proc, timeout=10):
    """Ends a server process with SIGTERM (SIGKILL if it lingers); returns the
    rest of its output when it was piped."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    return out


class LoopbackServer:
    """An in-process threaded HTTP server on 127.0.0.1 (port 0: any free one)
    answering with handler_class; start() serves from a daemon thread and
    stop() shuts it down."""

    def __init__(self, handler_class, port=0):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler_class)
        self.port = self.httpd.server_address[1]
        # stop() waits for the serving loop to notice; the standard half
        # second would be spent at every test's teardown.
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.02},
                                       daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Nginx:
    """nginx serving `root` on 127.0.0.1:port; `max_ranges=0` makes it ignore
    Range headers and answer 200 with the whole file; `extra` goes into the
    server block."""

    def __init__(self, root, workdir, port=None, max_ranges=None, extra=""):
        self.root = Path(root)
        self.workdir = Path(workdir)
        self.port = port or free_port()
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.access_log = self.workdir / "access.log"
        user = "user root;\n" if os.geteuid() == 0 else ""
        ranges = f"max_ranges {max_ranges};" if max_ranges is not None else ""
        temp = "".join(f"  {k}_temp_path {self.workdir}/{k};\n"
                       for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        self.conf = self.workdir / "nginx.conf"
        self.conf.write_text(f"""{user}worker_processes 1;
pid {self.workdir}/nginx.pid;
error_log {self.workdir}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format conn '$connection $request_method $uri $status $body_bytes_sent';
  access_log {self.access_log} conn;
{temp}  default_type application/octet-stream;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{self.port};
    root {self.root};
    {ranges}
    {extra}
  }}
}}
""")
        self.proc = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def start(self):
        self.proc = subprocess.Popen(
            ["nginx", "-c", str(self.conf), "-p", str(self.workdir), "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_listening(self.port)
        except RuntimeError:
            self.stop()
            raise RuntimeError("nginx did not start: " + (self.workdir / "error.log").read_text()
                               if (self.workdir / "error.log").exists() else "nginx did not start")
        return self

    def stop(self):
        if self.proc:
            stop_process(self.proc)

    def log_lines(self, at_least=0, timeout=3.0):
        """The access log as field lists; waits for `at_least` lines, since
        nginx logs a request only after the client may have seen its answer."""
        end = time.monotonic() + timeout
        while True:
            text = self.access_log.read_text() if self.access_log.exists() else ""
            lines = [line.split() for line in text.splitlines()]
            if len(lines) >= at_least or time.monotonic() > end:
                return lines
            time.sleep(0.02)

    def connections(self):
        return {fields[0] for fields in self.log_lines()}


class FaultServer(LoopbackServer):
    """Answers each path as told in `routes`: {path: dict(status=200, body=b"",
    delay=0, truncate=False, headers={})}; unknown paths get 404. Records every
    request as (method, path, headers)."""

    def __init__(self, port=0):
        self.routes = {}
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, with_body):
                server.requests.append((self.command, self.path, dict(self.headers)))
                route = server.routes.get(self.path, {"status": 404, "body": b"missing"})
                if route.get("delay"):
                    time.sleep(route["delay"])
                body = route.get("body", b"")
                self.send_response(route.get("status", 200))
                length = len(body) + (100 if route.get("truncate") else 0)
                self.send_header("Content-Length", str(length))
                for k, v in route.get("headers", {}).items():
                    self.send_header(k, v)
                if route.get("truncate"):
                    self.send_header("Connection", "close")
                self.end_headers()
                if with_body:
                    self.wfile.write(body)
                if route.get("truncate"):
                    self.close_connection = True

            def do_GET(self):
                self._answer(True)

            def do_HEAD(self):
                self._answer(False)

        super().__init__(Handler, port)


class ScriptedServer(LoopbackServer):
    """Answers POSTs from a table: routes[path] = (status, body bytes, or a
    function of the request line and headers that makes them, content type).
    Records every request as (path, headers, body)."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                owner.requests.append((self.path, dict(self.headers), body))
                status, payload, ctype = owner.routes.get(self.path, (404, b"no route", "text/plain"))
                if callable(payload):
                    payload = payload(self.requestline, dict(self.headers))
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        super().__init__(Handler)

    def answer(self, path, status, body, ctype="application/json"):
        if not isinstance(body, bytes):
            body = body.encode("utf-8") if isinstance(body, str) else json.dumps(body).encode()
        self.routes[path] = (status, body, ctype)


def make_token(root, area="*"):
    """A new upload token for area in the server root (its output kept quiet)."""
    import tesmor_cmd.token
    with contextlib.redirect_stdout(io.StringIO()):
        return tesmor_cmd.token.add(area, str(root))


class UpdateServerProcess:
    """`tesmor_cmd.server.main` on a free loopback port with its own root and
    an upload token for every area (`token`). With drain_output its output
    (the access log) is read and dropped as it comes, so a server under load
    never blocks on it."""

    def __init__(self, root, args=(), drain_output=False):
        self.root = root
        self.args = list(args)
        self.drain_output = drain_output
        self.proc = None
        self.url = None
        self.token = None

    def start(self):
        if self.token is None:
            self.token = make_token(self.root)
        code = "import sys, tesmor_cmd; sys.exit(tesmor_cmd.server.main(sys.argv[1:]))"
        self.proc = subprocess.Popen(
            [sys.executable, "-c", code, "--root", str(self.root), "--port", "0", *self.args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first = self.proc.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", first)
        if not m:
            self.proc.kill()
            raise RuntimeError("update server did not start: " + first + self.proc.stdout.read())
        self.port = int(m.group(1))
        self.url = f"http://127.0.0.1:{self.port}/"
        self.first_line = first.rstrip("\n")
        if self.drain_output:
            self._drain = threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True)
            self._drain.start()
        return self

    def stop(self):
        """Stops the server with SIGTERM; returns the rest of its output
        (nothing when it was drained)."""
        if not self.drain_output:
            return stop_process(self.proc)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._drain.join(timeout=10)
        return ""
