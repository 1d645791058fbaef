"""update.sh: its text, and what real bash does with it."""
import os
import stat
import subprocess
import sys

import pytest

from tesmor_cmd import auto_update as au

EXE = os.path.realpath(sys.executable)


def test_script_text(tmp_path):
    app = tmp_path / "app"
    app.mkdir()
    path = au._generate_update_script(str(app), "/tmp/t1", ["a/b.txt", "c"], "m.json",
                                      str(app / os.path.basename(EXE)))
    assert path == f"{app}/update.sh"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o755
    assert open(path).read() == "\n".join([
        "#!/bin/bash",
        f'while pgrep -f "{EXE}" > /dev/null 2>&1; do sleep 1; done',
        f'if ! cp -rf "/tmp/t1"/. "{app}"/ 2>> "{app}/update_crash.log"; then',
        f'    echo "[Update] cp failed, update aborted." >> "{app}/update_crash.log"',
        "    exit 1",
        "fi",
        f'cp -f "/tmp/t1/m.json" "{app}/m.json" 2>/dev/null',
        'rm -rf "/tmp/t1"',
        f'rm -f "{app}/a/b.txt"',
        f'rm -f "{app}/c"',
        f'nohup "{app}/{os.path.basename(EXE)}" > /dev/null 2>&1 &',
        'rm -- "$0"'])


@pytest.mark.parametrize("new_exe", [None, "", "relative/App"])
def test_restarts_running_executable_without_absolute_new_exe(tmp_path, new_exe):
    text = open(au._generate_update_script(str(tmp_path), "/t", [], None, new_exe)).read()
    lines = text.split("\n")
    assert f'nohup "{EXE}" > /dev/null 2>&1 &' in lines
    assert "sleep 3" not in lines and not any(l.startswith("cp -f") for l in lines)


def test_renamed_executable_outside_the_app_folder_is_never_removed(tmp_path):
    # The running executable here is the interpreter, which lives outside the
    # application folder: the script restarts the new one and leaves it alone.
    text = open(au._generate_update_script(str(tmp_path), "/t", [], "m", "/x/Other")).read()
    assert text.endswith('nohup "/x/Other" > /dev/null 2>&1 &\nrm -- "$0"')


def test_hostile_paths_stay_literal(tmp_path):
    """Paths with quotes, $, backquotes, backslashes and newlines cannot make
    the script run anything else; bash copies and deletes exactly them."""
    weird = 'we"ird $(touch PWNED) `touch PWNED2` \\ $HOME\nx'
    app = tmp_path / ("app " + weird)
    temp = tmp_path / ("tmp " + weird)
    (temp / "sub").mkdir(parents=True)
    app.mkdir()
    (temp / "sub" / "new.txt").write_text("new")
    (temp / "m.json").write_text("{}")
    (app / weird).write_text("old")
    path = au._generate_update_script(str(app), str(temp), [weird], "m.json",
                                      str(app / "no-such-exe"))
    text = open(path).read().replace(
        "while pgrep", "while false && pgrep").replace("nohup ", "true ")
    open(path, "w").write(text)
    subprocess.run(["bash", path], cwd=tmp_path, check=True, timeout=20)
    assert (app / "sub" / "new.txt").read_text() == "new"
    assert (app / "m.json").exists()
    assert not (app / weird).exists() and not temp.exists() and not os.path.exists(path)
    assert not list(tmp_path.rglob("PWNED*"))
