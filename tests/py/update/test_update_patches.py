"""Updates through patches and compressed copies, end to end: two releases
published through the reference server (the second with patches from the
first), served by nginx from the server's root, and the installed
application updating itself with update.sh. Every case ends with the new
release byte for byte and says which way each file came."""
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from tesmor_testing.update_apps import BIG, make_release, tree

MIB = 1048576


def installed(folder):
    """The installation's files, without the update's own leftovers and the
    release manifest (the installation gets the served one, which describes
    the patches)."""
    return {k: v for k, v in tree(folder).items()
            if not k.startswith(".tesmor-update/") and k != "update_crash.log" and not k.startswith("manifest--")}


def publish(ws, server, home):
    env = dict(os.environ, TESMOR_UPLOAD_TOKEN=server.token, TESMOR_SERVER_URL=server.url,
               XDG_CACHE_HOME=str(home / "cache"), XDG_CONFIG_HOME=str(home / "config"), HOME=str(home))
    (ws / "launcher.py").write_text('app_name = "App"\n')
    proc = subprocess.run([sys.executable, "-m", "tesmor_cmd", "publish", "linux", "code"], cwd=ws,
                          env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


@pytest.fixture(scope="module")
def published_once(tmp_path_factory, launcher_exe):
    """Releases 1.0 and 1.1 published through the reference server (1.1 with
    patches from 1.0), and a release 0.9 that no patch starts from."""
    from tesmor_testing.servers import UpdateServerProcess

    tmp_path = tmp_path_factory.mktemp("published")
    server = UpdateServerProcess(tmp_path / "server-root").start()
    try:
        return make_releases(tmp_path, launcher_exe, server)
    finally:
        server.stop()


@pytest.fixture
def published(published_once, tmp_path):
    """The same, with a copy of the server's root each test may change."""
    folders, root, out = published_once
    shutil.copytree(root, tmp_path / "www")
    area = tmp_path / "www" / "key1" / "media" / "update"
    name = next(p.name for p in area.iterdir() if p.name.startswith("manifest--"))
    return folders, area, json.loads((area / name).read_text()), out


def make_releases(tmp_path, launcher_exe, update_server):
    rng = __import__("random").Random(5)
    # Compressible, like code and most assets.
    low = bytes(b & 0x3f for b in range(256))
    code = rng.randbytes(300_000).translate(low)
    big = bytearray(rng.randbytes(BIG).translate(low))
    text = b"".join(b"line %d of the settings\n" % i for i in range(20000))
    older = bytearray(big)
    older[3] ^= 0xFF
    v09 = {"lib/code.so": b"\x7fELF" + code[::-1], "big.bin": bytes(older), "data.txt": text[:1000]}
    v10 = {"lib/code.so": b"\x7fELF" + code, "big.bin": bytes(big), "data.txt": text}
    # A shift near the start, as relinking gives; one changed block; an edit.
    big[5 * MIB + 7] ^= 0xFF
    big[6 * MIB + 9] ^= 0xFF
    v11 = {"lib/code.so": b"\x7fELF" + code[:1000] + b"new code" * 512 + code[1000:],
           "big.bin": bytes(big), "data.txt": text.replace(b"line 777 ", b"line seven hundred ")}
    folders = {}
    for version, files in (("0.9", v09), ("1.0", v10), ("1.1", v11)):
        folders[version], manifest_name = make_release(tmp_path / f"ws{version}", "App", version, files,
                                                       launcher_exe)
    out = ""
    for version in ("1.0", "1.1"):
        out = publish(tmp_path / f"ws{version}", update_server, tmp_path / "home")
    assert "[publisher] patches: " in out, out
    return folders, update_server.root, out


def served_object(area, manifest, path, kind):
    entry = manifest["delta"]["files"][path]
    return area / (entry["patches"][0]["path"] if kind == "patch" else entry["compressed"]["path"])


def ways(out):
    """file -> the way it came, from the client's lines."""
    found = {}
    for line in out.splitlines():
        m = re.search(r"\[Update\] ([^ :]+): (patched|compressed copy|\d+ of \d+ compressed blocks|plain download)",
                      line)
        if m:
            found[m.group(1)] = "blocks" if "blocks" in m.group(2) else m.group(2).split()[0]
    return found


def truncate(p):
    p.write_bytes(p.read_bytes()[:-10])


def corrupt(p):
    data = bytearray(p.read_bytes())
    data[len(data) // 2] ^= 0x01
    p.write_bytes(bytes(data))


CASES = [
    # name, installed release, what is done to the server or installation, expected ways
    ("right base", "1.0", None, {"lib/code.so": "patched", "big.bin": "patched", "data.txt": "patched"}),
    ("wrong base", "1.0", "edit installed code.so", {"lib/code.so": "compressed", "big.bin": "patched"}),
    ("corrupted patch", "1.0", "corrupt code.so patch", {"lib/code.so": "compressed", "big.bin": "patched"}),
    ("truncated patch", "1.0", "truncate big.bin patch", {"lib/code.so": "patched", "big.bin": "blocks"}),
    ("corrupted compressed copy", "0.9", "corrupt code.so compressed", {"lib/code.so": "plain",
                                                                        "big.bin": "blocks"}),
    ("server without patch files", "1.0", "remove delta", {"lib/code.so": "plain", "big.bin": "plain"}),
    ("older than every base", "0.9", None, {"lib/code.so": "compressed", "big.bin": "blocks",
                                            "data.txt": "compressed"}),
]


@pytest.mark.parametrize("name, base, change, expected", CASES, ids=[c[0] for c in CASES])
def test_each_file_takes_the_cheapest_way_that_verifies(published, run_scene, tmp_path, name, base,
                                                        change, expected):
    folders, area, manifest, _ = published
    app = tmp_path / "inst" / "App"
    shutil.copytree(folders[base], app)
    if change == "edit installed code.so":
        corrupt(app / "lib" / "code.so")
    elif change == "corrupt code.so patch":
        corrupt(served_object(area, manifest, "lib/code.so", "patch"))
    elif change == "truncate big.bin patch":
        truncate(served_object(area, manifest, "big.bin", "patch"))
    elif change == "corrupt code.so compressed":
        corrupt(served_object(area, manifest, "lib/code.so", "compressed"))
    elif change == "remove delta":
        shutil.rmtree(area / "delta")
    out, runs, reqs, _ = run_scene(app / "App", nginx_root=area.parents[2], wait_runs=2)
    assert [(r["version"], r["result"]) for r in runs] == [(base, True), ("1.1", False)], out
    assert installed(app) == installed(folders["1.1"]), out
    name = next(p.name for p in area.iterdir() if p.name.startswith("manifest--"))
    assert (app / name).read_bytes() == (area / name).read_bytes()
    got = ways(out)
    for path, way in expected.items():
        assert got.get(path) == way, (path, out)
    moved = int(re.search(r"\[Update\] Downloaded (\d+) bytes in all", out).group(1))
    if name == "right base":
        # Patches only: a small part of what changed.
        assert moved < 100_000, out
    if name == "older than every base":
        # Three compressed blocks of the large file, neighbours in one request.
        assert re.search(r"big.bin: 3 of 9 compressed blocks \(\d+ bytes in 2 requests\)", out), out
        assert moved < 3 * MIB


def test_release_without_the_new_member_updates_as_before(published, run_scene, tmp_path):
    """A manifest without the delta member (an older publisher) takes the
    plain way and says nothing new."""
    folders, area, manifest, _ = published
    name = next(p.name for p in area.iterdir() if p.name.startswith("manifest--"))
    del manifest["delta"]
    (area / name).write_text(json.dumps(manifest, indent=2))
    app = tmp_path / "inst" / "App"
    shutil.copytree(folders["1.0"], app)
    out, runs, _, _ = run_scene(app / "App", nginx_root=area.parents[2], wait_runs=2)
    assert installed(app) == installed(folders["1.1"]), out
    assert ways(out) == {} and "bytes in all" not in out


def test_compressed_blocks_cut_off_by_an_exit_resume_compressed(published, run_scene, tmp_path):
    """An installation older than every base gets big.bin's changed blocks
    compressed, in two range requests (block 0, blocks 5-6). Killed while the
    second range is on its way, the next start keeps the block already in the
    stage and fetches only the two still missing, compressed, in one request."""
    folders, area, manifest, _ = published
    frames = manifest["delta"]["files"]["big.bin"]["compressed"]["frames"]
    obj = "/key1/media/update/" + manifest["delta"]["files"]["big.bin"]["compressed"]["path"]
    app = tmp_path / "inst" / "App"
    shutil.copytree(folders["0.9"], app)
    before = installed(app)
    stage = app / ".tesmor-update" / "stage"
    # The compressed object lands at its own offsets: past frame 5's middle,
    # block 0 is in place and the second range is half-way.
    mid_second = sum(frames[:5]) + frames[5] // 2
    slow = "location /key1/media/update/delta/ { limit_rate 512k; }"
    out, runs, _, _ = run_scene(app / "App", nginx_root=area.parents[2], nginx_extra=slow, wait_runs=0,
                                kill_when_file=[str(app / ".tesmor-update" / "cheaper" / "object"), mid_second])
    assert runs == [] and installed(app) == before, out
    staged = (stage / "big.bin").read_bytes()
    new = (folders["1.1"] / "big.bin").read_bytes()
    assert staged[:MIB] == new[:MIB] and staged[5 * MIB:7 * MIB] != new[5 * MIB:7 * MIB], out

    out, runs, reqs, _ = run_scene(app / "App", nginx_root=area.parents[2], wait_runs=2)
    assert [(r["version"], r["result"]) for r in runs] == [("0.9", True), ("1.1", False)], out
    assert installed(app) == installed(folders["1.1"]), out
    assert ways(out)["big.bin"] == "blocks", out
    assert "big.bin: 2 of 9 compressed blocks" in out and "kept from an earlier start" in out, out
    big = [r for r in reqs if r[1] == "GET" and (r[2] == obj or r[2].endswith("/big.bin"))]
    assert [r[2] for r in big] == [obj], out
    assert int(big[0][4]) == frames[5] + frames[6], out
