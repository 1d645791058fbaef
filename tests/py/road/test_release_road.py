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
    """The installed application showed its splash status, updated twice and
    came back at each new version, equal to the release byte for byte.
    Returns the bytes of each update and what the plain blocks would have
    moved for the second."""
    for version in ("0.0.2", "0.0.3"):
        assert f"app| [roadshop] New version {version} found (upgrade), updating..." in out
        assert f"app| [Update] Version matches (binary {version} == remote {version}), skipping hash scan" in out
        assert f"installation matches release {version} byte for byte" in out
    number = lambda text: int(text.split(" ")[0].replace(",", ""))
    line = next(l for l in out.splitlines() if "  update downloaded" in l)
    first = number(line.split("downloaded ")[1])
    line = next(l for l in out.splitlines() if "update to 0.0.3" in l)
    second, plain = number(line.split("downloaded ")[1]), number(line.split("would move ")[1])
    assert "the update was verified" in out
    assert out.rstrip().endswith("release road: OK")
    return first, second, plain


def test_release_road_end_to_end(tmp_path):
    out = run_road(tmp_path)
    assert "compiler: the STAND-IN compiler (TESMOR_COMPILER=standin_compiler)" in out
    first, second, plain = check_update_went_through(out)
    # One changed 1 MiB block of the large asset and a few small files come
    # as patches; the executable whose code moved comes as a patch too,
    # where the plain blocks would bring all of it.
    assert first < 64 * 1024
    assert "app| [Update] roadshop: patched from the installed copy" in out
    assert plain > 8 * 1024 * 1024 and second < plain / 50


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


@pytest.mark.real_compiler
def test_release_road_with_the_package_cache(tmp_path):
    """Both releases built in the package cache mode, on the small workspace
    (the include list's packages the application never imports stubbed): the
    second build (a change in the workspace only) compiles no package and
    reuses them all, and the application it makes starts, checks its
    signature and updates itself twice. Uses the user's package cache, so
    only the first run ever compiles the packages (an hour, see the README)."""
    missing = framework_missing()
    if missing:
        pytest.skip("needs the framework environment (bash scripts/setup.sh --framework); "
                    "missing: " + ", ".join(missing))
    out = run_road(tmp_path, "--real-compiler", "--package-cache", "--small", timeout=4 * 3600)
    assert "package_cache = true, small workspace" in out
    # The road logs each build's whole output.
    second = (tmp_path / "road" / "build-2.log").read_text()
    assert "[builder] package cache: compiling" not in second
    assert "[builder] package cache: reused django (key " in second
    summary = next(l for l in second.splitlines() if "package(s) reused" in l)
    assert summary.rstrip().endswith(", 0 compiled") and " 0 package(s) reused" not in summary
    check_update_went_through(out)
