"""check_update end to end: a running installed application (an executable
embedding Python in its own folder) against nginx or the fault server on the
library's base URL, and the real update.sh taking it to the new release."""
import json
import shutil

import pytest

from tesmor_testing.update_apps import BIG, tree


def test_update_end_to_end(releases, run_scene):
    app, new, www, area, manifest_name = releases
    out, runs, reqs, work = run_scene(app / "App", nginx_root=www, wait_runs=2)
    assert [r["version"] for r in runs] == ["1.0", "1.1"], out
    assert runs[0]["result"] is True and runs[1]["result"] is False
    assert runs[0]["app_dir"] == str(app)
    lines = out.splitlines()
    url = "http://127.0.0.1:8000/***/media/update/"  # the access key redacted
    assert lines[:4] == [
        "[Update] Detected platform: linux x64 (Linux)",
        f"[Update] Manifest file name: {manifest_name}",
        f"[Update] Manifest URL: {url}{manifest_name}",
        f"[Update] Downloading remote manifest: {url}{manifest_name}"]
    assert lines[4].startswith("[Update] Remote manifest downloaded: ")
    assert lines[5].startswith("[Update] Remote version folder verified via HEAD: ")
    assert lines[6] == "[Update] upgrade needed: binary=1.0 local_manifest=1.0 remote=1.1"
    assert lines[7] == ("[Update] diff stats: to_download=4  to_delete(B\u2212A)=1  "
                        "(remote.files=7  local.files=8)")
    # The installation is now release 1.1 (plus its untouched log), the
    # temporary folder and the script are gone.
    want = tree(new)
    got = tree(app)
    assert got.pop("logs/app.log") == b"log"
    assert got == want
    assert not list((work / "tmp").iterdir())
    # Only the changed block of big.bin travelled, all on one connection.
    big_gets = [r for r in reqs if r[2].endswith("/big.bin") and r[1] == "GET"]
    assert len(big_gets) == 1 and big_gets[0][3] == "206" and int(big_gets[0][4]) == 1048576
    assert [r[1] for r in reqs] == ["GET", "HEAD", "GET", "GET", "GET", "GET", "GET"]
    assert len({r[0] for r in reqs[:6]}) == 1, reqs  # the first run: one connection
    # The splash widgets saw the status texts and the progress.
    calls = runs[0]["calls"]
    texts = [c[1] for c in calls if c[0] == "config"]
    assert texts[0] == "Checking for updates..."
    assert texts[1] == "New version 1.1 found (upgrade), updating..."
    assert texts[2] == "Preparing to download 4 files  0/4 files, 0.0MB (0%)"
    assert texts[-2] == "Downloaded  4/4 files, 1.0MB (100%)"
    assert texts[-1] == "Update download complete, applying..."
    # The bar never goes back and shows 100 only once everything is in.
    values = [c[1] for c in calls if c[0] == "value"]
    assert values == sorted(values) and values.count(100) == 1 and values[-1] == 100
    assert "[Update] Downloaded  4/4 files, 1.0MB (100%)" in lines
    assert runs[1]["calls"][-2:] == [["config", "Already up to date"], ["label.update"]]


def test_bash_missing_logs_crash_and_cleans_up(releases, run_scene, tmp_path):
    app, new, www, area, manifest_name = releases
    empty_path = tmp_path / "nobin"
    empty_path.mkdir()
    out, runs, reqs, work = run_scene(app / "App", nginx_root=www, env={"PATH": str(empty_path)})
    assert runs[0]["result"] is False
    assert "[Update] FATAL: failed to start update script.\nFileNotFoundError: " in out
    log = (app / "update_crash.log").read_text().split("\n")
    assert log[0].startswith("===== ") and log[0].endswith(" =====") and len(log[0]) == 31
    assert log[1] == f"script_path={app}/update.sh"
    assert log[2].startswith("FileNotFoundError: [Errno 2]")
    assert not (app / "update.sh").exists()
    assert not list((work / "tmp").iterdir())
    assert runs[0]["calls"][-2:] == [
        ["config", "Update script failed to start, skipping (see update_crash.log)"],
        ["label.update"]]


def test_missing_version_folder_and_unsafe_paths(releases, run_scene):
    app, new, www, area, manifest_name = releases
    shutil.rmtree(area / new.name)
    out, runs, reqs, _ = run_scene(app / "App", nginx_root=www)
    assert runs[0]["result"] is False
    probe = f"http://127.0.0.1:8000/***/media/update/App-1.1-Linux/{next(iter(json.loads((area / manifest_name).read_text())['files']))}"
    assert out.splitlines()[-1] == (
        "[Update] Server version directory not found (1.1), skipping update probe=" + probe)
    assert [r[1] for r in reqs] == ["GET", "HEAD"]

    manifest = json.loads((area / manifest_name).read_text())
    manifest["files"] = {"../../escape.txt": "0" * 64, **manifest["files"]}
    (area / manifest_name).write_text(json.dumps(manifest))
    out, runs, reqs, _ = run_scene(app / "App", nginx_root=www)
    assert runs[0]["result"] is False
    assert out.splitlines()[-1] == ("[Update] Update refused: "
                                    "unsafe path in remote manifest: '../../escape.txt', skipping")
    assert len(reqs) == 1


MANIFEST_PATH = "/key1/media/update/manifest--App-linux-x64.json"


@pytest.mark.parametrize("route, line, status", [
    ({"status": 404, "body": "no"}, "[Update] Update check failed: HTTP 404, skipping",
     "Update check failed: HTTP 404, skipping"),
    ({"status": 200, "body": "[]"},
     "[Update] Update check failed: server unresponsive, skipping (manifest is not an object, got list)",
     "Update check failed: server unresponsive, skipping"),
])
def test_manifest_failures_are_classified(releases, run_scene, route, line, status):
    app = releases[0]
    out, runs, reqs, _ = run_scene(app / "App", routes={MANIFEST_PATH: route})
    assert runs[0]["result"] is False
    assert out.splitlines()[-1] == line
    assert len(reqs) == 3  # three attempts
    assert runs[0]["calls"][-2:] == [["config", status], ["label.update"]]


def test_server_ignoring_range_sends_whole_file(releases, run_scene):
    app, new, www, area, manifest_name = releases
    out, runs, reqs, _ = run_scene(app / "App", nginx_root=www, max_ranges=0, wait_runs=2)
    assert [r["result"] for r in runs] == [True, False]
    big_gets = [r for r in reqs if r[2].endswith("/big.bin")]
    assert len(big_gets) == 1 and big_gets[0][3] == "200" and int(big_gets[0][4]) == BIG
    assert (app / "big.bin").read_bytes() == (new / "big.bin").read_bytes()
    texts = [c[1] for c in runs[0]["calls"] if c[0] == "config"]
    # The whole file counts as fetched bytes; the percentage still follows
    # the files done.
    assert "Downloading big.bin  2/4 files, 9.0MB (50%)" in texts
    values = [c[1] for c in runs[0]["calls"] if c[0] == "value"]
    assert values == sorted(values) and values.count(100) == 1


def test_corrupt_download_never_reaches_installation(releases, run_scene):
    app, new, www, area, manifest_name = releases
    (area / new.name / "data" / "change.txt").write_bytes(b"evil")
    before = tree(app)
    out, runs, reqs, work = run_scene(app / "App", nginx_root=www, env={"TEST_WIDGETS": "bar"})
    assert runs[0]["result"] is False
    assert "Download failed: data/change.txt - sha256 mismatch: expected " in out
    assert tree(app) == before
    assert not list((work / "tmp").iterdir())
    assert runs[0]["calls"][-2:] == [["value", 0], ["bar.update"]]
    # Without a status label the bar still moves but no text is set.
    assert not any(c[0] == "config" for c in runs[0]["calls"])


@pytest.mark.parametrize("widgets, error", [("label,raising", "splash closed"), ("label,unsure", "splash gone")])
def test_widget_error_is_no_update(releases, run_scene, widgets, error):
    # Even the splash's own error never stops the application from starting.
    app, new, www, area, manifest_name = releases
    before = tree(app)
    out, runs, reqs, _ = run_scene(app / "App", nginx_root=www, env={"TEST_WIDGETS": widgets})
    assert runs[0]["result"] is False, out
    last = out.splitlines()[-1]
    assert last.startswith("[Update] Update check failed: ") and error in last, out
    assert tree(app) == before


def hostile(manifest, case):
    """The served manifest with one field set to an extreme value."""
    big = next(k for k, v in manifest["files"].items() if isinstance(v, dict))
    if case == "block size 2^62":
        manifest["files"][big]["block_size"] = 4611686018427387904
    elif case == "size 2^63":
        manifest["files"][big]["size"] = 2 ** 63
    elif case == "hash not text":
        manifest["files"]["App"] = 12345
    elif case == "version huge":
        manifest["version"] = "1." + "9" * 100000
    return manifest


@pytest.mark.parametrize("case, reason", [
    ("block size 2^62", "block_size out of range"),
    ("size 2^63", "size out of range"),
    ("hash not text", "bad entry 'App': entry of type int"),
    ("version huge", "unusable version '1.999"),
])
def test_hostile_manifest_is_no_update(releases, run_scene, case, reason):
    app, new, www, area, manifest_name = releases
    before = tree(app)
    manifest = hostile(json.loads((area / manifest_name).read_text()), case)
    (area / manifest_name).write_text(json.dumps(manifest))
    out, runs, reqs, _ = run_scene(app / "App", nginx_root=www)
    assert runs[0]["result"] is False, out
    line = out.splitlines()[-1]
    assert line.startswith("[Update] Update refused: ") and reason in line, out
    assert runs[0]["calls"][-2:] == [["config", "Update check failed: server unresponsive, skipping"],
                                     ["label.update"]]
    assert tree(app) == before and len(reqs) == 1


def test_no_server_and_unreadable_local_manifest(releases, run_scene):
    app, new, www, area, manifest_name = releases
    out, runs, reqs, _ = run_scene(app / "App")  # nothing listens on the base URL
    assert runs[0]["result"] is False
    assert out.splitlines()[3:] == [
        "[Update] Update check failed: network unreachable, skipping (server unreachable, pre-check 2s)"]
    assert runs[0]["calls"][-2:] == [
        ["config", "Update check failed: network unreachable, skipping"], ["label.update"]]

    (app / manifest_name).write_text("{not json")
    out, runs, reqs, _ = run_scene(app / "App", nginx_root=www)
    assert runs[0]["result"] is False and runs[0]["calls"] == []
    assert len(out.splitlines()) == 3 and reqs == []
