"""update.sh: what real bash does with it."""
import os
import stat
import subprocess
import sys

import pytest

from tesmor_cmd import auto_update as au

EXE = os.path.realpath(sys.executable)


def run_script(path, cwd):
    """Runs update.sh as the application would leave it, without waiting for
    the (still running) interpreter and without starting anything."""
    text = open(path).read().replace("while pgrep", "while false && pgrep").replace(
        "nohup ", "true ")
    open(path, "w").write(text)
    subprocess.run(["bash", path], cwd=cwd, check=True, timeout=20)


@pytest.mark.parametrize("new_exe, started", [
    (None, EXE), ("", EXE), ("relative/App", EXE), ("/x/Other", "/x/Other")])
def test_restarts_new_executable_only_when_absolute(tmp_path, new_exe, started):
    path = au._generate_update_script(str(tmp_path), str(tmp_path / "t"), [], None, new_exe)
    assert path == f"{tmp_path}/update.sh"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o755
    lines = open(path).read().split("\n")
    assert lines[0] == "#!/bin/bash" and f'target="{started}"' in lines
    assert f'exe="{EXE}"' in lines


def test_hostile_paths_stay_literal(tmp_path):
    """Paths with quotes, $, backquotes, backslashes and newlines cannot make
    the script run anything else; bash moves and removes exactly them."""
    weird = 'we"ird $(touch PWNED) `touch PWNED2` \\ $HOME\nx'
    app = tmp_path / ("app " + weird)
    temp = tmp_path / ("tmp " + weird)
    (temp / "sub").mkdir(parents=True)
    app.mkdir()
    (temp / "sub" / "new.txt").write_text("new")
    (temp / "m.json").write_text("{}")
    (app / weird).write_text("old")
    (app / "keep.txt").write_text("keep")
    path = au._generate_update_script(str(app), str(temp), [weird], "m.json",
                                      str(app / "no-such-exe"))
    run_script(path, tmp_path)
    assert (app / "sub" / "new.txt").read_text() == "new"
    assert (app / "m.json").exists() and (app / "keep.txt").read_text() == "keep"
    assert not (app / weird).exists() and not temp.exists() and not os.path.exists(path)
    assert not (app / ".tesmor-update").exists()
    assert not list(tmp_path.rglob("PWNED*"))
