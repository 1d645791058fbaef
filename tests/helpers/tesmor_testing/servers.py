"""Servers the update tests talk to: a real nginx serving an update area, and
a small fault-injecting HTTP server for the failures nginx will not produce.

Both listen on 127.0.0.1 only and are stopped by whoever started them.
"""
import http.server
import os
import socket
import subprocess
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
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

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


class FaultServer:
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

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
