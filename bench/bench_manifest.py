"""Release manifest generation against a plain single-threaded Python walk.

Trees (made once under $TMPDIR/tesmor-bench-manifest, reused when present):
  a) ~300 MB in 2,000 files, four of them 64 MiB;
  b) 50,000 files of 1-8 KiB.
Each is hashed once to warm the page cache, then timed (best of 3) with
tesmor_cmd.build.generate_manifest and with the Python baseline below, which
writes the same JSON. Also: `openssl speed` SHA-256 on two cores, and the peak
memory of a process hashing a 1 GiB file.
"""
import fnmatch
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MIB = 1024 * 1024
ROOT = Path(os.environ.get("TMPDIR", tempfile.gettempdir())) / "tesmor-bench-manifest"


def python_manifest(app, version, os_label, arch, folder):
    """The baseline: os.walk + hashlib + json.dumps, one thread."""
    dist = os.path.join("build", folder)
    name = f"manifest--{app}-{os_label}-{arch}.json"
    patterns = []
    for p in (os.path.join(dist, ".gitignore"), ".gitignore"):
        if os.path.exists(p):
            with open(p, encoding="utf-8") as f:
                patterns += [s for s in (l.strip() for l in f) if s and not s.startswith("#")]

    def ignored(rel):
        parts = rel.split("/")
        if "node_modules" in parts:
            return True
        if "templates" in parts and "dist" not in parts[parts.index("templates"):]:
            return True
        base = rel.rsplit("/", 1)[-1]
        for pat in patterns:
            if fnmatch.fnmatch(rel, pat) or fnmatch.fnmatch(base, pat):
                return True
            if pat.endswith("/"):
                d = pat.rstrip("/")
                if rel.startswith(d + "/") or ("/" + d + "/") in rel:
                    return True
        return False

    files = {}
    for dirpath, _dirs, names in os.walk(dist):
        for n in names:
            if n == name:
                continue
            path = os.path.join(dirpath, n)
            rel = os.path.relpath(path, dist).replace(os.sep, "/")
            if ignored(rel):
                continue
            size = os.path.getsize(path)
            if size >= 8 * MIB:
                whole, blocks = hashlib.sha256(), []
                with open(path, "rb") as f:
                    while piece := f.read(MIB):
                        whole.update(piece)
                        blocks.append(hashlib.sha256(piece).hexdigest())
                files[rel] = {"size": size, "sha256": whole.hexdigest(), "block_size": MIB, "blocks": blocks}
            else:
                with open(path, "rb") as f:
                    files[rel] = hashlib.sha256(f.read()).hexdigest()
    doc = {"app_name": app, "version": version, "os": os_label, "arch": arch, "files": files}
    text = json.dumps(doc, indent=2, ensure_ascii=False)
    with open(os.path.join(dist, name), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join("build", name), "w", encoding="utf-8") as f:
        f.write(text)
    return len(files)


def make_tree_a(dist):
    rng = random.Random(1)
    chunk = os.urandom(MIB)
    for i in range(4):
        p = dist / "lib" / f"big{i}.bin"
        p.parent.mkdir(parents=True, exist_ok=True)
        with open(p, "wb") as f:
            for k in range(64):
                f.write(chunk[k:] + chunk[:k])
    remaining = 300 * 1000 * 1000 - 4 * 64 * MIB
    sizes = [rng.randint(1, 2 * remaining // 1996) for _ in range(1996)]
    scale = remaining / sum(sizes)
    for i, s in enumerate(sizes):
        p = dist / f"d{i % 37}" / f"s{i // 37}" / f"f{i}.dat"
        p.parent.mkdir(parents=True, exist_ok=True)
        n = max(1, int(s * scale))
        p.write_bytes((chunk * (n // MIB + 1))[i % 1000: i % 1000 + n])


def make_tree_b(dist):
    rng = random.Random(2)
    chunk = os.urandom(8192 + 50000)
    for i in range(50000):
        p = dist / f"pkg{i % 100}" / f"mod{i // 100 % 10}" / f"f{i}.py"
        if i % 1000 == 0 or not p.parent.exists():
            p.parent.mkdir(parents=True, exist_ok=True)
        n = rng.randint(1024, 8192)
        p.write_bytes(chunk[i % 50000: i % 50000 + n])


def ensure(name, maker):
    ws = ROOT / name
    dist = ws / "build" / "App-1.0-Linux"
    done = ws / ".complete"
    if not done.exists():
        subprocess.run(["rm", "-rf", str(ws)], check=True)
        dist.mkdir(parents=True)
        maker(dist)
        done.write_text("ok")
    return ws


def best_of(n, fn):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def tree_bytes(ws):
    return sum(p.stat().st_size for p in (ws / "build" / "App-1.0-Linux").rglob("*") if p.is_file())


def openssl_two_core_rate():
    """Bytes/s of SHA-256 on two cores (16 KiB blocks), from `openssl speed`."""
    out = subprocess.run(["openssl", "speed", "-seconds", "2", "-multi", "2", "sha256"],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("sha256"):
            return float(line.split()[-1].rstrip("k")) * 1000
    return float("nan")


def make_huge(dist):
    chunk = os.urandom(MIB)
    with open(dist / "huge.bin", "wb") as f:
        for _ in range(1024):
            f.write(chunk)


def peak_memory_1gib():
    ws = ensure("one-gib", make_huge)
    # VmHWM is the peak resident size of this process image (ru_maxrss would
    # carry the parent's peak over the exec).
    code = ("import os, re, tesmor_cmd.build as b\n"
            "hwm = lambda: int(re.search(r'VmHWM:\\s+(\\d+)', open('/proc/self/status').read()).group(1))\n"
            "base = hwm()\n"
            f"os.chdir({str(ws)!r})\n"
            "b.generate_manifest('App', '1.0', 'linux', 'x64', 'App-1.0-Linux')\n"
            "print(base, hwm())\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    base, peak = (int(x) for x in out.split()[-2:])
    return base / 1024, peak / 1024


def main():
    import tesmor_cmd.build as b
    ROOT.mkdir(parents=True, exist_ok=True)
    print(f"cores: {os.cpu_count()}  trees under {ROOT}")
    rate2 = openssl_two_core_rate()
    print(f"openssl speed sha256, 2 cores, 16 KiB blocks: {rate2 / 1e6:.0f} MB/s")
    targets = {"a": 1.7, "b": 4.0}
    for name, maker in (("a", make_tree_a), ("b", make_tree_b)):
        ws = ensure(name, maker)
        os.chdir(ws)
        size = tree_bytes(ws)
        run_ours = lambda: b.generate_manifest("App", "1.0", "linux", "x64", "App-1.0-Linux")
        import contextlib, io
        with contextlib.redirect_stdout(io.StringIO()):
            run_ours()  # warm the cache
            ours = best_of(3, run_ours)
        ours_text = (ws / "build" / "manifest--App-linux-x64.json").read_bytes()
        python_manifest("App", "1.0", "linux", "x64", "App-1.0-Linux")
        py = best_of(3, lambda: python_manifest("App", "1.0", "linux", "x64", "App-1.0-Linux"))
        same = ours_text == (ws / "build" / "manifest--App-linux-x64.json").read_bytes()
        nfiles = len(json.loads(ours_text)["files"])
        line = (f"tree {name}: {nfiles} files, {size / 1e6:.0f} MB | tesmor {ours:.2f}s "
                f"({size / ours / 1e6:.0f} MB/s) | python {py:.2f}s | ratio {py / ours:.2f}x "
                f"(target >= {targets[name]}x) | identical output: {same}")
        if name == "a":
            big = 4 * 64 * MIB
            hashed = size + big  # large files are hashed twice: whole and per block
            line += (f" | file bytes/s vs 2-core openssl: {size / ours / rate2:.0%}"
                     f" | SHA-256 work/s vs 2-core openssl: {hashed / ours / rate2:.0%}")
        print(line, flush=True)
    base, peak = peak_memory_1gib()
    print(f"1 GiB file: peak RSS {peak:.1f} MiB (interpreter + module at start {base:.1f} MiB; "
          f"growth while hashing {peak - base:.1f} MiB; target < 64 MiB)")


if __name__ == "__main__":
    main()
