"""Update client benchmarks, against nginx on loopback.

1. Incremental update: an installation whose 64 MiB block-level file changed
   in one block and whose 2,000 small files changed in ten. Reports the bytes
   transferred (without the manifest), the connections opened and the wall
   time of check_update, against downloading the whole new release with one
   GET per file (urllib, as a plain client would), measured in the same run.
2. Diff: a 50,000-file manifest where nothing changed but the version. CPU
   time of check_update (fetch, parse, hash every file, compare) against a
   plain Python implementation of the same steps.

The application runs as a real process (a launcher embedding Python) in a
private network namespace where the library's base URL, 127.0.0.1:8000, is
the benchmark's nginx.
"""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

from tesmor_testing import update_apps as apps
from tesmor_testing.netns import netns_available, port_8000_free
from tesmor_testing.servers import Nginx

MiB = 1048576


def first_run(reqs, manifest_name):
    """Requests of the first application run (up to the restarted run's fetch)."""
    gets = [i for i, r in enumerate(reqs) if r[2].endswith("/" + manifest_name)]
    return reqs[:gets[1]] if len(gets) > 1 else reqs


def bench_incremental(tmp, launcher, netns):
    rnd = os.urandom
    big = bytearray(rnd(64 * MiB))
    small = {f"lib/d{i // 100}/f{i}.py": rnd(1500 + i % 1000) for i in range(2000)}
    old, manifest_name = apps.make_release(tmp / "ws_old", "App", "1.0",
                                           {"big.bin": bytes(big), **small}, launcher)
    big[37 * MiB + 12345] ^= 0xFF
    changed = list(small)[::200]
    for rel in changed:
        small[rel] = rnd(len(small[rel]))
    new, _ = apps.make_release(tmp / "ws_new", "App", "1.1", {"big.bin": bytes(big), **small},
                               launcher)
    www = tmp / "www1"
    area = apps.serve_release(www, new, manifest_name)
    install = tmp / "inst1" / "App"
    shutil.copytree(old, install)

    out, runs, reqs, _ = apps.run_scene(tmp / "scene1", install / "App", netns=netns,
                                        nginx_root=www, wait_runs=2)
    assert runs and runs[0]["result"] is True, out
    assert len(runs) == 2 and runs[1]["result"] is False, out
    mine = first_run(reqs, manifest_name)
    files = [r for r in mine if not r[2].endswith("/" + manifest_name)]
    transferred = sum(int(r[4]) for r in files)
    conns = len({r[0] for r in mine})
    ten_files = sum(len(small[rel]) for rel in changed) + len(
        (new / "launcher.py").read_bytes())
    update_wall = runs[0]["elapsed"]

    # Baseline: the whole new release, one GET per file with urllib.
    server = Nginx(www, tmp / "nginx_base").start()
    try:
        manifest = json.loads((area / manifest_name).read_text())
        dest = tmp / "full"
        t0 = time.perf_counter()
        for rel in manifest["files"]:
            url = f"{server.url}key1/media/update/{new.name}/{rel}"
            target = dest / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            req = urllib.request.Request(url, headers={"User-Agent": "Vantorelle-Updater"})
            with urllib.request.urlopen(req, timeout=60) as resp, open(target, "wb") as f:
                shutil.copyfileobj(resp, f, 65536)
        full_wall = time.perf_counter() - t0
        full_bytes = sum(p.stat().st_size for p in dest.rglob("*") if p.is_file())
        full_conns = len(server.connections())
    finally:
        server.stop()

    print("incremental update: 64 MiB block file (1 block changed) + 2,000 files (10 changed)")
    print(f"  bytes transferred (no manifest): {transferred:,} "
          f"(limit 1.1 MiB + changed files = {int(1.1 * MiB) + ten_files:,}; "
          f"the ten files and launcher.py are {ten_files:,})")
    print(f"  connections opened: {conns}")
    print(f"  check_update wall time: {update_wall:.2f} s (includes the 0.3 s hand-off pause)")
    print(f"  baseline, whole release one GET per file: {full_wall:.2f} s, {full_bytes:,} bytes, "
          f"{full_conns} connections")
    print(f"  ratio: {full_wall / update_wall:.1f}x faster, "
          f"{full_bytes / max(transferred, 1):.0f}x fewer bytes")
    ok = transferred <= int(1.1 * MiB) + ten_files and conns == 1
    print(f"  targets met: {ok}")
    return ok


# A plain Python implementation of the same diff, written the way the
# client's operations are described: one helper per step.
BLOCK_SIZE = 262144


def _sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            piece = f.read(65536)
            if not piece:
                break
            h.update(piece)
    return h.hexdigest()


def _hash_blocks(path, block_size=BLOCK_SIZE):
    out = []
    with open(path, "rb") as f:
        while True:
            piece = f.read(block_size)
            if not piece:
                break
            out.append(hashlib.sha256(piece).hexdigest())
    return out


def _is_block_entry(val):
    return isinstance(val, dict) and isinstance(val.get("blocks"), list) and "sha256" in val


def _entry_sha256(val):
    if isinstance(val, str):
        return val
    if isinstance(val, dict):
        return val.get("sha256")
    return None


def python_plan(app_dir, local_manifest_path, remote_manifest_path):
    with open(local_manifest_path, encoding="utf-8") as f:
        local = json.load(f)
    with open(remote_manifest_path, encoding="utf-8") as f:
        remote_files = json.load(f)["files"]
    local_files = local.get("files") if isinstance(local, dict) else None
    to_download, to_delete = [], []
    a, b = set(remote_files), set(local_files)
    for rel in a & b:
        remote_entry = remote_files[rel]
        remote_hash = _entry_sha256(remote_entry)
        local_path = os.path.join(app_dir, *rel.split("/"))
        if not os.path.isfile(local_path):
            to_download.append({"path": rel})
            continue
        if _is_block_entry(remote_entry):
            block_size = remote_entry.get("block_size", BLOCK_SIZE)
            try:
                local_blocks = _hash_blocks(local_path, block_size)
            except Exception:
                local_blocks = []
            if local_blocks != remote_entry["blocks"]:
                to_download.append({"path": rel, "blocks": [
                    i for i in range(len(remote_entry["blocks"]))
                    if i >= len(local_blocks) or local_blocks[i] != remote_entry["blocks"][i]]})
            continue
        try:
            local_hash = _sha256_file(local_path)
        except Exception:
            local_hash = None
        if local_hash != remote_hash:
            to_download.append({"path": rel})
    for rel in a - b:
        to_download.append({"path": rel})
    for rel in b - a:
        if os.path.isfile(os.path.join(app_dir, *rel.split("/"))):
            to_delete.append(rel)
    return {"to_download": to_download, "to_delete": to_delete}


def unpack_in_release_order(src, dst, rels):
    """Copies the release folder src to dst the way unpacking its archive does:
    the manifest's files first, in manifest order (the archive's member order),
    then the rest."""
    for rel in rels:
        (dst / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src / rel, dst / rel)
    for path in sorted(src.rglob("*")):
        target = dst / path.relative_to(src)
        if path.is_file() and not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, target)


def time_diffs(app_dir, local_path, remote_path, reps=3):
    """Best CPU time of the extension's diff and of the plain Python one,
    interleaved, on the same files."""
    from tesmor_cmd import auto_update as au
    cxx = py = None
    for _ in range(reps):
        c0 = time.process_time()
        plan = au._plan_update(str(app_dir), local_path, remote_path, [])
        cxx = min(cxx or 1e9, time.process_time() - c0)
        assert not plan["to_download"] and not plan["to_delete"]
        c0 = time.process_time()
        plan = python_plan(str(app_dir), local_path, remote_path)
        py = min(py or 1e9, time.process_time() - c0)
        assert not plan["to_download"] and not plan["to_delete"]
    return cxx, py


def bench_diff(tmp, launcher, netns):
    n = 50000
    files = {f"pkg/d{i // 250}/m{i}.py": os.urandom(200 + i % 300) for i in range(n)}
    written, manifest_name = apps.make_release(tmp / "ws_diff", "App", "1.0", files, launcher)
    manifest = json.loads((written / manifest_name).read_text())
    # The installation as a user has it: unpacked from the release archive.
    # Its files are created, and the kernel's records of them laid out, in
    # the order the diff visits them.
    old = tmp / "installed" / written.name
    unpack_in_release_order(written, old, manifest["files"])
    manifest["version"] = "1.1"
    www = tmp / "www2"
    area = www / "key1" / "media" / "update"
    first = next(iter(manifest["files"]))
    (area / "App-1.1-Linux" / first).parent.mkdir(parents=True)
    shutil.copy2(old / first, area / "App-1.1-Linux" / first)
    (area / manifest_name).write_text(json.dumps(manifest, indent=2, ensure_ascii=False))

    # The whole check in the application process (fetch, parse, probe, diff).
    check_cpu = None
    for k in range(2):
        out, runs, _, _ = apps.run_scene(tmp / f"scene_diff{k}", old / "App", netns=netns,
                                         nginx_root=www)
        assert runs and runs[0]["result"] is False, out
        assert "diff stats: to_download=0  to_delete(B\u2212A)=0" in out, out
        check_cpu = min(check_cpu or 1e9, runs[0]["cpu"])

    # The diff itself, both manifests read from files, in this process.
    remote_path = str(area / manifest_name)
    cxx, py = time_diffs(old, str(old / manifest_name), remote_path)
    # The same files as first written by the fixture, in an order unrelated
    # to the manifest's: every file's kernel records are cold when visited.
    cxx_w, py_w = time_diffs(written, str(written / manifest_name), remote_path)
    print(f"diff of a {len(manifest['files']):,}-file manifest (files of 200-500 bytes), "
          "nothing changed but the version")
    print("  installation unpacked from the release archive (files created in manifest order):")
    print(f"    diff CPU time (read both manifests, hash and compare every file): {cxx:.3f} s")
    print(f"    plain Python diff CPU time: {py:.3f} s")
    print(f"    ratio: {py / cxx:.1f}x less CPU (target >= 5x)")
    print("  the same files written in an order unrelated to the manifest's:")
    print(f"    diff {cxx_w:.3f} s, plain Python {py_w:.3f} s, ratio {py_w / cxx_w:.1f}x")
    print(f"  whole check_update in the application (fetch, parse, probe, diff): {check_cpu:.3f} s CPU")
    return py / cxx >= 5


def main():
    tmp = Path(tempfile.mkdtemp(prefix="bench_update_"))
    try:
        launcher = tmp / "launcher"
        error = apps.build_host(launcher)
        if error:
            print("cannot build the application launcher:", error)
            return 1
        netns = netns_available()
        if not netns and not port_8000_free():
            print("needs a network namespace (root) or a free port 8000")
            return 1
        bench_incremental(tmp, launcher, netns)
        bench_diff(tmp, launcher, netns)
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
