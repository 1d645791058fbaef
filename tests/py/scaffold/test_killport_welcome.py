"""Port release and banner (tesmor_cmd.killport, tesmor_cmd.welcome)."""
import socket
import subprocess
import sys
import time

from tesmor_cmd.killport import kill_process_on_port
from tesmor_cmd.welcome import welcome

from tesmor_testing.scaffold import CYAN, RESET

LISTENER = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(60)
"""


def connectable(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def test_kill_frees_a_port_held_by_a_child(capfd):
    child = subprocess.Popen([sys.executable, "-c", LISTENER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(child.stdout.readline())
        assert connectable(port)
        kill_process_on_port(port)
        assert child.wait(timeout=10) == -9
        assert not connectable(port)
        out = capfd.readouterr().out
        assert out.startswith(f"Killed process {child.pid} (python")
        assert out.endswith(f") listening on port {port}\n") and out.count("\n") == 1
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_free_port_kills_nothing_and_says_so(capfd):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    started = time.monotonic()
    kill_process_on_port(port)
    assert time.monotonic() - started < 1
    assert capfd.readouterr().out == f"Nothing listens on port {port}\n"


def test_banner(capsys):
    welcome()
    out = capsys.readouterr().out.split("\n")
    assert out[0] == "" and out[6] == "" and out[7] == ""
    art = out[1:6]
    assert all(line.startswith(CYAN) and line.endswith(RESET) for line in art)
    art = [line[len(CYAN):-len(RESET)] for line in art]
    assert all(line.startswith("  ") and len(line) in (54, 55) for line in art)
    assert set("".join(art)) == {" ", "$"}
