"""Running tesmor-cmd with its output on a pseudo-terminal or through a pipe."""
import os
import pty
import subprocess
import sys
from pathlib import Path

TESMOR_CMD = str(Path(sys.executable).parent / "tesmor-cmd")


def run_on_terminal(args, cwd, env, status=0):
    """Runs the command with stdout on a pseudo-terminal; returns what it
    wrote there."""
    primary, secondary = pty.openpty()
    try:
        proc = subprocess.Popen([TESMOR_CMD, *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=secondary, stderr=subprocess.PIPE)
        os.close(secondary)
        chunks = []
        while True:
            try:
                data = os.read(primary, 65536)
            except OSError:  # the terminal's other side closed
                break
            if not data:
                break
            chunks.append(data)
        assert proc.wait(timeout=60) == status, proc.stderr.read()
    finally:
        os.close(primary)
    return b"".join(chunks).decode().replace("\r\n", "\n")


def run_piped(args, cwd, env, status=0):
    r = subprocess.run([TESMOR_CMD, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == status, r.stderr
    return r.stdout
