"""The update as a user's machine lives through it: the real update.sh killed
at every step of the swap, a new version that fails to start, a download cut
off by an exit, and servers that misbehave."""
import base64
import json
import os
import shutil
import time

import pytest

from tesmor_testing.update_apps import sign_served_release, tree

PENDING = ".tesmor-update"


TRUST = ".tesmor-trust.json"


def installed(folder):
    """The installation's files, without the update's own leftovers and what
    it remembers of the releases it trusts."""
    t = tree(folder)
    return {k: v for k, v in t.items()
            if not k.startswith(PENDING + "/") and k not in ("update_crash.log", "logs/app.log", TRUST)}


def trusted_sequence(app):
    return json.loads((app / TRUST).read_text())["sequence"] if (app / TRUST).exists() else None


STEP_SHIM = """#!/bin/bash
# Counts the update script's renames and links; the one after $SHIM_LIMIT, or
# the start of the new version, kills the script instead.
n=$(( $(cat "$SHIM_COUNT" 2>/dev/null || echo 0) + 1 ))
echo $n > "$SHIM_COUNT"
tool=$(basename "$0")
if [ "$n" -gt "$SHIM_LIMIT" ] || [ "$tool" = nohup ]; then
    echo "$tool" > "$SHIM_COUNT.killed_at"
    kill -9 $PPID
    exit 1
fi
exec "/bin/$tool" "$@"
"""


def wait_dead(pid_file, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            os.kill(int(pid_file.read_text()), 0)
        except (FileNotFoundError, ValueError, ProcessLookupError):
            return
        time.sleep(0.05)
    raise AssertionError("the update script is still running")



def snapshot_after_kill(app, killed_at, snapshot):
    """Waits for the script to be killed where the shim stops it and copies
    the installation as the kill left it."""
    end = time.monotonic() + 30
    while not killed_at.exists() and time.monotonic() < end:
        time.sleep(0.05)
    wait_dead(app / PENDING / "script.pid")
    shutil.copytree(app, snapshot, symlinks=True)
    return snapshot

def test_kill_at_every_step_leaves_old_or_new(releases, run_scene, tmp_path):
    app, new, www, area, manifest_name = releases
    want = installed(new)
    shim = tmp_path / "shim"
    shim.mkdir()
    for tool in ("mv", "ln", "nohup"):
        (shim / tool).write_text(STEP_SHIM)
        (shim / tool).chmod(0o755)
    count = tmp_path / "steps"
    killed_at = tmp_path / "steps.killed_at"
    env = {"PATH": f"{shim}:{os.environ['PATH']}", "SHIM_COUNT": str(count), "SHIM_LIMIT": "0"}
    # A signed release: its sequence number becomes the installation's only
    # once the swap has gone through, wherever it was cut.
    signed = sign_served_release(app, area / manifest_name, "1.1", 1765600123, tmp_path / "keys")
    # The update downloads, journals its swap and hands over; the script dies
    # at its first step.
    out, runs, _, _ = run_scene(app / "App", nginx_root=www, env=env, wait_script=False)
    assert runs[0]["result"] is True, out
    assert trusted_sequence(app) is None
    snapshot = snapshot_after_kill(app, killed_at, tmp_path / "snapshot")

    for n in range(100):
        shutil.rmtree(app)
        shutil.copytree(snapshot, app, symlinks=True)
        count.unlink(missing_ok=True)
        killed_at.unlink(missing_ok=True)
        if n:
            # update.sh run again by hand, killed after n steps or when it
            # would start the new version.
            os.system(f"SHIM_LIMIT={n} SHIM_COUNT='{count}' PATH='{shim}':$PATH "
                      f"bash '{app}/update.sh' >/dev/null 2>&1")
        swapped = n and killed_at.read_text().strip() == "nohup"
        # The next start settles the swap and the new version comes up.
        out, runs, _, _ = run_scene(app / "App", wait_runs=1 if swapped else 2)
        if swapped:  # the new version itself, on trial, confirms the swap
            assert [(r["version"], r["result"]) for r in runs] == [("1.1", False)], out
        else:
            assert [r["result"] for r in runs] == [True, False], (n, out)
            assert runs[1]["version"] == "1.1"
        assert installed(app) == want, f"killed after {n} steps"
        assert not (app / PENDING).exists() and not (app / "update.sh").exists()
        assert trusted_sequence(app) == (1765600123 if signed else None), f"killed after {n} steps"
        if swapped:
            break
    assert n >= 4


CLEANUP_SHIM = """#!/bin/bash
# Counts the update script's removals; the one numbered $SHIM_LIMIT kills the
# script before it runs.
n=$(( $(cat "$SHIM_COUNT" 2>/dev/null || echo 0) + 1 ))
echo $n > "$SHIM_COUNT"
if [ "$n" -ge "$SHIM_LIMIT" ]; then
    echo "$n" > "$SHIM_COUNT.killed_at"
    kill -9 $PPID
    exit 1
fi
exec /bin/rm "$@"
"""


def test_kill_during_cleanup_leaves_nothing_after_next_start(releases, run_scene, tmp_path):
    app, new, www, area, manifest_name = releases
    want = installed(new)
    shim = tmp_path / "shim"
    shim.mkdir()
    (shim / "rm").write_text(CLEANUP_SHIM)
    (shim / "rm").chmod(0o755)
    count = tmp_path / "removals"
    killed_at = tmp_path / "removals.killed_at"
    env = {"PATH": f"{shim}:{os.environ['PATH']}", "SHIM_COUNT": str(count), "SHIM_LIMIT": "1"}
    # The update is applied and the new version confirms it; the script dies
    # at the first removal of its clean-up.
    out, runs, _, _ = run_scene(app / "App", nginx_root=www, env=env, wait_runs=2, wait_script=False)
    assert [(r["version"], r["result"]) for r in runs] == [("1.0", True), ("1.1", False)], out
    snapshot = snapshot_after_kill(app, killed_at, tmp_path / "snapshot")

    for n in range(1, 20):
        shutil.rmtree(app)
        shutil.copytree(snapshot, app, symlinks=True)
        count.unlink(missing_ok=True)
        killed_at.unlink(missing_ok=True)
        if n > 1:
            # The clean-up run again by hand, killed at its n-th removal.
            os.system(f"SHIM_LIMIT={n} SHIM_COUNT='{count}' PATH='{shim}':$PATH "
                      f"bash '{app}/update.sh' >/dev/null 2>&1")
        finished = n > 1 and not killed_at.exists()
        out, runs, _, _ = run_scene(app / "App")
        assert [(r["version"], r["result"]) for r in runs] == [("1.1", False)], (n, out)
        assert installed(app) == want, f"killed at removal {n}"
        leftovers = [p for p in (PENDING, "update.sh", ".tesmor-bad-version") if (app / p).exists()]
        assert not leftovers, (n, leftovers)
        if finished:
            break
    assert n >= 4


@pytest.mark.parametrize("launcher, why", [
    (b"import sys\nsys.exit(1)\n", "exited with status 1 before its update check"),
    (b"import time\ntime.sleep(60)\n", "did not reach its update check within 2s"),
])
def test_failed_start_brings_old_version_back(releases, run_scene, tmp_path, launcher_exe,
                                              launcher, why):
    from tesmor_testing.update_apps import make_release, serve_release

    app, new, www, area, manifest_name = releases
    broken, _ = make_release(tmp_path / "ws_broken", "App", "1.1", {"launcher.py": launcher},
                             launcher_exe)
    shutil.rmtree(area)
    serve_release(www, broken, manifest_name)
    signed = sign_served_release(app, area / manifest_name, "1.1", 1765600200, tmp_path / "keys")
    want = installed(app)
    out, runs, reqs, _ = run_scene(app / "App", nginx_root=www, wait_runs=2,
                                   env={"TESMOR_UPDATE_CONFIRM_SECONDS": "2"})
    # The old version is back, running, and did not try 1.1 again.
    assert [(r["version"], r["result"]) for r in runs] == [("1.0", True), ("1.0", False)], out
    got = installed(app)
    assert got.pop(".tesmor-bad-version") == b"1.1"
    assert got == want
    assert not (app / PENDING).exists() and not (app / "update.sh").exists()
    log = (app / "update_crash.log").read_text()
    assert f"[Update] version 1.1 {why}; restored version 1.0" in log
    assert runs[1]["calls"][-2:] == [["config", "Version 1.1 failed to start before, skipping"],
                                     ["label.update"]]
    assert trusted_sequence(app) is None  # the undone update's number is not kept

    if b"sleep" in launcher:
        return
    # A newer release is installed again.
    fixed, _ = make_release(tmp_path / "ws_fixed", "App", "1.2", {"data/change.txt": b"1.2"},
                            launcher_exe)
    serve_release(www, fixed, manifest_name)
    sign_served_release(app, area / manifest_name, "1.2", 1765600300, tmp_path / "keys2")
    out, runs, _, _ = run_scene(app / "App", nginx_root=www, wait_runs=2)
    assert [(r["version"], r["result"]) for r in runs] == [("1.0", True), ("1.2", False)], out
    assert installed(app) == installed(fixed)
    assert trusted_sequence(app) == (1765600300 if signed else None)
    assert not (app / ".tesmor-bad-version").exists()


def test_download_cut_off_by_an_exit_resumes(run_scene, tmp_path, launcher_exe):
    from tesmor_testing.update_apps import make_release, serve_release

    parts = {f"part{i}.bin": os.urandom(2 * 1048576) for i in range(4)}
    old, manifest_name = make_release(tmp_path / "ws_old", "App", "1.0", {}, launcher_exe)
    new, _ = make_release(tmp_path / "ws_new", "App", "1.1", parts, launcher_exe)
    www = tmp_path / "www"
    serve_release(www, new, manifest_name)
    app = tmp_path / "inst" / "App"
    shutil.copytree(old, app)
    want_old = installed(app)
    slow = f"location /key1/media/update/{new.name}/ {{ limit_rate 4m; }}"
    stage = app / PENDING / "stage"
    order = [p for p in json.loads((new / manifest_name).read_text())["files"] if p in parts]
    # Killed while the third file is on its way.
    out, runs, reqs, _ = run_scene(app / "App", nginx_root=www, nginx_extra=slow, wait_runs=0,
                                   kill_when_file=[str(stage / order[2]), 1])
    assert runs == [] and installed(app) == want_old
    done = [p for p in order if (stage / p).exists() and (stage / p).read_bytes() == parts[p]]
    assert done == order[:2], out

    out, runs, reqs, _ = run_scene(app / "App", nginx_root=www, wait_runs=2)
    assert [r["result"] for r in runs] == [True, False], out
    assert installed(app) == installed(new)
    first = [r for r in reqs if r[1] == "GET" and not r[2].endswith(manifest_name)]
    fetched = {os.path.basename(r[2]) for r in first}
    assert fetched == set(order[2:])
    # Only the two files still missing travelled the second time.
    assert sum(int(r[4]) for r in first) == 4 * 1048576
    assert "[Update] 3 files were already downloaded by an earlier start" in out


MANIFEST_PATH = "/key1/media/update/manifest--App-linux-x64.json"


def bad_manifest(kind, new, manifest_name):
    m = json.loads((new / manifest_name).read_text())
    if kind == "empty files":
        m["files"] = {}
    elif kind == "missing executable":
        del m["files"]["App"]
    return json.dumps(m)


@pytest.mark.parametrize("case, message", [
    ("empty files", "Update refused: remote manifest lists no files, skipping"),
    ("missing executable", "Update refused: remote manifest lacks the executable 'App', skipping"),
    ("deep JSON", "(non-JSON response: '[[[[["),
    ("huge manifest", "(manifest larger than 64 MiB)"),
    ("cut connection", "Download failed: data/change.txt - "),
])
def test_bad_server_changes_nothing(releases, run_scene, case, message):
    app, new, www, area, manifest_name = releases
    before = tree(app)
    routes = {}
    if case in ("empty files", "missing executable"):
        routes[MANIFEST_PATH] = {"body": bad_manifest(case, new, manifest_name)}
    elif case == "deep JSON":
        routes[MANIFEST_PATH] = {"body": "[" * 200000 + "]" * 200000}
    elif case == "huge manifest":
        routes[MANIFEST_PATH] = {"body": '{"app_name": "App", "pad": "' + "x" * (65 << 20) + '"}'}
    else:
        routes[MANIFEST_PATH] = {"body": (new / manifest_name).read_text()}
        for p in new.rglob("*"):
            if p.is_file():
                rel = str(p.relative_to(new))
                routes[f"/key1/media/update/{new.name}/{rel}"] = {
                    "body_b64": base64.b64encode(p.read_bytes()).decode(),
                    "truncate": rel == "data/change.txt"}
    out, runs, reqs, work = run_scene(app / "App", routes=routes)
    assert runs[0]["result"] is False, out
    assert message in out
    assert tree(app) == before
    assert not list((work / "tmp").iterdir())
    assert runs[0]["elapsed"] < 60


@pytest.mark.parametrize("broken", [False, True], ids=["new version starts", "new version fails"])
def test_check_update_command_reports_the_outcome(releases, run_scene, tmp_path, launcher_exe, broken):
    """tesmor-cmd check-update waits until the new version has started (exit
    0) or has been rolled back (exit 1, the reason on stderr), rather than
    reporting a started update that is then undone."""
    import sys
    from tesmor_testing.update_apps import make_release, serve_release

    app, new, www, area, manifest_name = releases
    if broken:
        bad, _ = make_release(tmp_path / "ws_broken", "App", "1.1", {"launcher.py": b"import sys\nsys.exit(1)\n"},
                              launcher_exe)
        shutil.rmtree(area)
        serve_release(www, bad, manifest_name)
    check = tmp_path / "check.sh"
    tesmor_cmd = os.path.join(os.path.dirname(sys.executable), "tesmor-cmd")
    check.write_text(f"#!/bin/bash\n'{tesmor_cmd}' check-update App 1.0 --app-dir \"$APP\" 2> \"$ERR\"\n")
    check.chmod(0o755)
    err = tmp_path / "err.txt"
    out, runs, _, work = run_scene(check, nginx_root=www, env={"TESMOR_UPDATE_CONFIRM_SECONDS": "2",
                                                               "APP": str(app), "ERR": str(err)})
    status = int((work / "out.txt.rc").read_text())
    if broken:
        assert status == 1, out + err.read_text()
        assert err.read_text() == ("update failed and was rolled back: version 1.1 exited with status 1 before "
                                   "its update check; restored version 1.0\n")
        assert (app / ".tesmor-bad-version").read_bytes() == b"1.1"
    else:
        assert (status, err.read_text()) == (0, "")
        assert out.splitlines()[-1] == "updated to version 1.1"
        assert installed(app) == installed(new)
    assert "update started; waiting for the new version to start" in out
