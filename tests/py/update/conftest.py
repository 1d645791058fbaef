"""Fixtures of the update client tests: real nginx and the fault server."""
import os
import shutil

import pytest

from tesmor_testing.servers import FaultServer, Nginx


@pytest.fixture
def nginx(tmp_path):
    """Factory: nginx(root, max_ranges=None) -> a started Nginx, stopped at teardown."""
    if not shutil.which("nginx"):
        pytest.skip("nginx is not installed")
    started = []

    def start(root, max_ranges=None):
        server = Nginx(root, tmp_path / f"nginx{len(started)}", max_ranges=max_ranges).start()
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def fault_server():
    server = FaultServer().start()
    yield server
    server.stop()


@pytest.fixture
def run_scene(tmp_path):
    """run_scene(exe, nginx_root=... | routes=..., env=..., wait_runs=1) ->
    (output text, runs, server log, scene folder)."""
    from tesmor_testing import update_apps as apps
    from tesmor_testing.netns import netns_available, port_8000_free

    netns = netns_available()
    if not netns and not port_8000_free():
        pytest.skip("no network namespace and port 8000 is busy")
    counter = [0]

    def run(exe, **kw):
        counter[0] += 1
        return apps.run_scene(tmp_path / f"scene{counter[0]}", exe, netns=netns, **kw)

    return run


@pytest.fixture
def releases(tmp_path, launcher_exe):
    """Release 1.0 installed in a folder whose name has regex and shell
    characters, release 1.1 on the server's update area of access key key1."""
    from tesmor_testing.update_apps import BIG, make_release, serve_release

    big = bytearray(os.urandom(BIG))
    old_files = {"data/keep.txt": b"same", "data/change.txt": b"old", "dropped.txt": b"bye",
                 "logs/app.log": b"log", "big.bin": bytes(big)}
    old, manifest_name = make_release(tmp_path / "ws_old", "App", "1.0", old_files, launcher_exe)
    big[5 * 1048576 + 7] ^= 0xFF
    new_files = {"data/keep.txt": b"same", "data/change.txt": b"new!", "added/n.txt": b"added",
                 "big.bin": bytes(big)}
    new, _ = make_release(tmp_path / "ws_new", "App", "1.1", new_files, launcher_exe)
    www = tmp_path / "www"
    area = serve_release(www, new, manifest_name)
    app = tmp_path / "inst (x+1) $HOME" / "App dir"
    shutil.copytree(old, app)
    return app, new, www, area, manifest_name
