"""The whole release road as one run: init, build, serve, publish, install,
second release, self-update and restart. It runs in a private network
namespace so the base URL's port (127.0.0.1:8000) is its own."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROAD = Path(__file__).resolve().parents[3] / "scripts" / "release_road.py"

# Brings the namespace's loopback interface up, then runs the road.
IN_NAMESPACE = """
import fcntl, runpy, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
flags = struct.unpack("16sH22x", fcntl.ioctl(s, 0x8913, struct.pack("16sH22x", b"lo", 0)))[1]
fcntl.ioctl(s, 0x8914, struct.pack("16sH22x", b"lo", flags | 1))
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_release_road_end_to_end(tmp_path):
    if not shutil.which("unshare") or subprocess.run(["unshare", "-n", "true"]).returncode != 0:
        pytest.skip("needs a private network namespace (unshare -n, as root)")
    proc = subprocess.run(["unshare", "-n", sys.executable, "-c", IN_NAMESPACE, str(ROAD),
                           "--dir", str(tmp_path / "road")],
                          capture_output=True, text=True, timeout=900)
    out = proc.stdout + proc.stderr
    assert proc.returncode == 0, out[-4000:]
    assert "compiler: " in out
    # The installed application showed its splash status, updated and came
    # back at the new version; the installation equals release 0.0.2.
    assert "app| [Vantorelle] New version 0.0.2 found (upgrade), updating..." in out
    assert "app| [Update] Version matches (binary 0.0.2 == remote 0.0.2), skipping hash scan" in out
    assert "installation matches release 0.0.2 byte for byte" in out
    line = next(l for l in out.splitlines() if "update downloaded" in l)
    downloaded = int(line.split("downloaded ")[1].split(" bytes")[0].replace(",", ""))
    # One changed 1 MiB block of the large asset plus a few small files.
    assert 1024 * 1024 <= downloaded < 1024 * 1024 + 64 * 1024
    assert "the update was verified" in out
    assert out.rstrip().endswith("release road: OK")
