"""Colour only on a terminal: the command run under a pseudo-terminal and
through a pipe."""
import os
import pty
import subprocess
import sys
from pathlib import Path

import pytest

TESMOR_CMD = str(Path(sys.executable).parent / "tesmor-cmd")
ESC = "\x1b["


def run_on_terminal(args, cwd, env):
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
        assert proc.wait(timeout=60) == 0, proc.stderr.read()
    finally:
        os.close(primary)
    return b"".join(chunks).decode().replace("\r\n", "\n")


def run_piped(args, cwd, env):
    r = subprocess.run([TESMOR_CMD, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.mark.parametrize("runner, extra_env, args, coloured", [
    (run_on_terminal, {}, ["init"], True),
    (run_on_terminal, {"NO_COLOR": "1"}, ["init"], False),
    (run_on_terminal, {"NO_COLOR": ""}, ["welcome"], True),  # empty: not set
    (run_piped, {}, ["init"], False),
    (run_piped, {"FORCE_COLOR": "1"}, ["welcome"], True),
    (run_on_terminal, {}, ["-q", "init"], None),  # quiet: no banner, no progress lines
])
def test_colour_only_on_a_terminal(tmp_path, runner, extra_env, args, coloured):
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "FORCE_COLOR")}
    env.update(extra_env)
    out = runner(args, tmp_path, env)
    if coloured is None:
        assert out == ""
        return
    assert ("\x1b[36m  $$$$$$$" in out) == coloured  # the banner in cyan
    assert (ESC in out) == coloured
    if args[-1] == "init":
        line = "Copied 'vantorelle' folder to project."
        assert f"\x1b[34m{line}\x1b[0m" in out if coloured else line in out.splitlines()
