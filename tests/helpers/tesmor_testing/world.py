"""Runs one scene of an installed application against an update server on
127.0.0.1:8000 (the library's built-in base URL), normally inside a private
network namespace so that port is the test's own.

Usage: python -m tesmor_testing.world scene.json. The scene names the server (nginx root or
fault routes), the application executable and its environment, where to put
its output, and how many launcher runs to wait for afterwards.
"""
import base64
import json
import subprocess
import sys
import time
from pathlib import Path

from tesmor_testing.netns import loopback_up
from tesmor_testing.servers import FaultServer, Nginx


def main():
    scene = json.loads(Path(sys.argv[1]).read_text())
    Path(scene["workdir"]).mkdir(parents=True, exist_ok=True)
    if scene.get("netns"):
        loopback_up()
    server = None
    if "nginx_root" in scene:
        server = Nginx(scene["nginx_root"], scene["workdir"], port=8000,
                       max_ranges=scene.get("max_ranges"), extra=scene.get("nginx_extra", "")).start()
    elif "routes" in scene:
        server = FaultServer(port=8000)
        server.routes = {k: dict(v, body=base64.b64decode(v["body_b64"]) if "body_b64" in v
                                 else v.get("body", "").encode())
                         for k, v in scene["routes"].items()}
        server.start()
    try:
        with open(scene["out"], "wb") as out:
            proc = subprocess.Popen([scene["exe"]], env=scene["env"], stdout=out,
                                    stderr=subprocess.STDOUT)
            kill = scene.get("kill_when_file")  # [path, size]: kill -9 once it is that big
            end = time.monotonic() + 120
            while proc.poll() is None and time.monotonic() < end:
                if kill and Path(kill[0]).exists() and Path(kill[0]).stat().st_size >= kill[1]:
                    proc.kill()
                    break
                time.sleep(0.005)
            if proc.poll() is None and not kill:
                proc.kill()
            proc.wait()
        Path(scene["out"] + ".rc").write_text(str(proc.returncode))
        runs = Path(scene["runs"])
        end = time.monotonic() + 60
        while time.monotonic() < end:
            count = len(runs.read_text().splitlines()) if runs.exists() else 0
            if count >= scene.get("wait_runs", 1):
                break
            time.sleep(0.1)
        # An update script still at work (it removes itself last).
        script = Path(scene["exe"]).parent / "update.sh"
        while scene.get("wait_script", True) and time.monotonic() < end and script.exists():
            time.sleep(0.1)
        if server and isinstance(server, Nginx):
            time.sleep(0.2)  # nginx logs a request after answering it
            Path(scene["workdir"], "requests.json").write_text(json.dumps(server.log_lines()))
        if server and isinstance(server, FaultServer):
            Path(scene["workdir"], "requests.json").write_text(
                json.dumps([[m, p] for m, p, _ in server.requests]))
    finally:
        if server:
            server.stop()


if __name__ == "__main__":
    main()
