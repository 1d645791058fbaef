"""The reference update server run as a child process for tests."""
import contextlib
import io
import re
import signal
import subprocess
import sys

import pytest


def make_token(root, area="*"):
    """A new upload token for area in the server root (its output kept quiet)."""
    import tesmor_cmd.token
    with contextlib.redirect_stdout(io.StringIO()):
        return tesmor_cmd.token.add(area, str(root))


class UpdateServerProcess:
    """`tesmor_cmd.server.main` on a free loopback port with its own root and
    an upload token for every area (`token`)."""

    def __init__(self, root, args=()):
        self.root = root
        self.args = list(args)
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
        return self

    def stop(self):
        """Stops the server with SIGTERM; returns the rest of its output."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            out, _ = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        return out


@pytest.fixture
def update_server(tmp_path):
    """A started reference server with its root in tmp_path, stopped afterwards."""
    server = UpdateServerProcess(tmp_path / "server-root").start()
    yield server
    server.stop()
