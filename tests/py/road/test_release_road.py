"""The whole release road as one run: init, build, serve, publish, install,
second release, self-update and restart. It runs in a private network
namespace so the base URL's port (127.0.0.1:8000) is its own."""
import subprocess
import sys
from pathlib import Path

import pytest

from tesmor_testing import load_file
from tesmor_testing.netns import helpers_env, netns_available

ROAD = Path(__file__).resolve().parents[3] / "scripts" / "release_road.py"


def run_road(tmp_path, *options, timeout=900):
    """Runs the road in a private network namespace; returns its output."""
    if not netns_available():
        pytest.skip("needs a private network namespace (unshare -n, as root)")
    # The namespace's loopback interface is brought up, then the road runs.
    proc = subprocess.run(["unshare", "-n", sys.executable, "-m", "tesmor_testing.netns", str(ROAD),
                           "--dir", str(tmp_path / "road"), *options],
                          capture_output=True, text=True, timeout=timeout, env=helpers_env())
    out = proc.stdout + proc.stderr
    assert proc.returncode == 0, out[-4000:]
    return out


def check_update_went_through(out):
    # The installed application showed its splash status, updated and came
    # back at the new version; the installation equals release 0.0.2.
    assert "app| [roadshop] New version 0.0.2 found (upgrade), updating..." in out
    assert "app| [Update] Version matches (binary 0.0.2 == remote 0.0.2), skipping hash scan" in out
    assert "installation matches release 0.0.2 byte for byte" in out
    line = next(l for l in out.splitlines() if "update downloaded" in l)
    downloaded = int(line.split("downloaded ")[1].split(" bytes")[0].replace(",", ""))
    # One changed 1 MiB block of the large asset plus a few small files (and,
    # with the real compiler, the recompiled executable and modules).
    assert 1024 * 1024 <= downloaded
    assert "the update was verified" in out
    assert out.rstrip().endswith("release road: OK")
    return downloaded


def test_release_road_end_to_end(tmp_path):
    out = run_road(tmp_path)
    assert "compiler: the STAND-IN compiler (TESMOR_COMPILER=standin_compiler)" in out
    assert check_update_went_through(out) < 1024 * 1024 + 64 * 1024


def framework_missing():
    return load_file(ROAD, "release_road").framework_missing()


@pytest.mark.real_compiler
def test_release_road_on_the_real_compiler(tmp_path):
    """Both releases compiled by the real compiler; the compiled application
    runs the update check from its compiled-in library and hands over to
    update.sh. Takes as long as two real builds (see the README)."""
    missing = framework_missing()
    if missing:
        pytest.skip("needs the framework environment (bash scripts/setup.sh --framework); "
                    "missing: " + ", ".join(missing))
    out = run_road(tmp_path, "--real-compiler", timeout=4 * 3600)
    assert "compiler: the real compiler (python -m nuitka)" in out
    check_update_went_through(out)
