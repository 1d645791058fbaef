"""Colour only on a terminal: the command run under a pseudo-terminal and
through a pipe."""
import os

import pytest
from tesmor_testing.terminal import run_on_terminal, run_piped

ESC = "\x1b["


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
