"""Private network namespaces for the tests that need the library's built-in
base URL (127.0.0.1:8000) to be their own.

`python -m tesmor_testing.netns SCRIPT ARGS...`, run under `unshare -n`,
brings the namespace's loopback interface up and then runs SCRIPT as the main
module with ARGS.
"""
import fcntl
import os
import runpy
import shutil
import socket
import struct
import subprocess
import sys
from pathlib import Path

HELPERS = str(Path(__file__).resolve().parent.parent)


def loopback_up():
    """Brings the loopback interface up (a new namespace starts with it down)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ifr = struct.pack("16sH22x", b"lo", 0)
    flags = struct.unpack("16sH22x", fcntl.ioctl(s, 0x8913, ifr))[1]  # SIOCGIFFLAGS
    fcntl.ioctl(s, 0x8914, struct.pack("16sH22x", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP
    s.close()


def netns_available():
    if not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


def port_8000_free():
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", 8000))
            return True
        except OSError:
            return False


def helpers_env(env=None):
    """env (default: this process's) with this package importable, for a child
    interpreter that runs one of its modules."""
    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HELPERS, env.get("PYTHONPATH")) if p)
    return env


def main():
    loopback_up()
    sys.argv = sys.argv[1:]
    runpy.run_path(sys.argv[0], run_name="__main__")


if __name__ == "__main__":
    main()
