"""Update size with patches and compressed copies, on real compiled pairs.

Each pair is two releases of a small application that differ in one file:
  - a C program (about 2,000 functions and string tables, gcc -O2) rebuilt
    with one new function near its start: the linker moves everything after
    it and addresses change all through the code;
  - the same program with one constant changed;
  - the extension module built from this branch against the one the main
    worktree has (when /work/main has one): a larger real code change;
  - 64 KiB inserted into a 24 MiB asset;
  - 1 MiB of that asset rewritten.
Both releases are published with `tesmor-cmd publish` to the reference
server (the second with patches from the first); an installation of the
first is updated by the real client in a private network namespace, with
nginx serving the server's root, and the bytes and requests it moved are
counted from nginx's log. Beside it, in the same run: the same update with
the patch and compressed files taken away (the plain blocks of before), the
changed file compressed whole with zstd -19, and Debian's bsdiff when
installed. Then the time and memory to make (the publish step) and to apply
(the client's update check) a patch of the largest binary.
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tesmor_testing import update_apps as apps
from tesmor_testing.netns import netns_available, port_8000_free
from tesmor_testing.servers import UpdateServerProcess

MiB = 1048576
REPO = Path(__file__).resolve().parents[1]


def c_program(tmp, name, added=0, constant=7):
    """A real program: generated functions and tables compiled with gcc -O2."""
    lines = ["#include <stdio.h>", "#include <string.h>"]
    lines += [f"int added_{i}(int x) {{ return x * {i + 5} ^ (x >> {i % 7 + 1}); }}" for i in range(added)]
    for i in range(2000):
        lines.append(f'static const char* text_{i} = "message {i} of the application, {i * 37 % 1000}";')
        lines.append(f"int work_{i}(int x) {{ int s = {constant}; for (int k = 0; k < (x & 15) + {i % 5}; ++k) "
                     f"s = s * 31 + (int)strlen(text_{i}) + k * {i}; return s ^ x; }}")
    lines.append("int (*table[])(int) = {" + ", ".join(f"work_{i}" for i in range(2000)) + "};")
    lines.append("int main(int argc, char** argv) { int s = 0; for (int i = 0; i < 2000; ++i) "
                 "s += table[i](argc + i); printf(\"%d\\n\", s); return 0; }")
    src = tmp / f"{name}.c"
    src.write_text("\n".join(lines) + "\n")
    out = tmp / name
    subprocess.run(["cc", "-O2", "-o", str(out), str(src)], check=True)
    return out.read_bytes()


def extension_pair():
    """The extension of the main worktree and of this one, when both exist."""
    def find(root):
        found = sorted(Path(root).glob(".venv/lib/python3*/site-packages/tesmor_cmd/__init__*.so"))
        return found[0].read_bytes() if found else None
    a, b = find("/work/main"), find(REPO)
    return (a, b) if a and b and a != b else None


def zstd19(data, tmp):
    src = tmp / "z.in"
    src.write_bytes(data)
    subprocess.run(["zstd", "-q", "-f", "-19", "--long=27", str(src), "-o", str(tmp / "z.out")], check=True)
    return (tmp / "z.out").stat().st_size


def bsdiff_size(old, new, tmp):
    if not shutil.which("bsdiff"):
        return None
    (tmp / "b.old").write_bytes(old)
    (tmp / "b.new").write_bytes(new)
    subprocess.run(["bsdiff", str(tmp / "b.old"), str(tmp / "b.new"), str(tmp / "b.patch")], check=True)
    return (tmp / "b.patch").stat().st_size


def publish(ws, server, home):
    env = dict(os.environ, TESMOR_UPLOAD_TOKEN=server.token, TESMOR_SERVER_URL=server.url,
               XDG_CACHE_HOME=str(home / "cache"), XDG_CONFIG_HOME=str(home / "config"), HOME=str(home))
    (ws / "launcher.py").write_text('app_name = "App"\n')
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    proc = subprocess.run([sys.executable, "-m", "tesmor_cmd", "publish", "linux", "code"], cwd=ws, env=env,
                          capture_output=True, text=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise SystemExit(proc.stdout + proc.stderr)
    return {"cpu": (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime), "wall": wall,
            "maxrss_mb": after.ru_maxrss / 1024}


def update(tmp, name, installed_from, root, netns, strip=False):
    """Runs the update of an installation of installed_from against a copy of
    root; returns (bytes, requests, first run) of the files it fetched."""
    www = tmp / f"www-{name}"
    shutil.copytree(root, www)
    area = www / "key1" / "media" / "update"
    manifest_name = next(p.name for p in area.iterdir() if p.name.startswith("manifest--"))
    if strip:
        shutil.rmtree(area / "delta", ignore_errors=True)
        m = json.loads((area / manifest_name).read_text())
        m.pop("delta", None)
        (area / manifest_name).write_text(json.dumps(m, indent=2))
    inst = tmp / f"inst-{name}" / "App"
    shutil.copytree(installed_from, inst)
    out, runs, reqs, _ = apps.run_scene(tmp / f"scene-{name}", inst / "App", netns=netns, nginx_root=www,
                                        wait_runs=2)
    if not (runs and runs[0]["result"] is True and len(runs) == 2):
        raise SystemExit(out)
    gets = [i for i, r in enumerate(reqs) if r[2].endswith("/" + manifest_name)]
    mine = reqs[:gets[1]] if len(gets) > 1 else reqs
    files = [r for r in mine if not r[2].endswith(("/" + manifest_name, ".minisig"))]
    files = [r for r in files if r[1] != "HEAD"]
    return sum(int(r[4]) for r in files), len(files), runs[0], out


def run_pair(tmp, label, filename, old, new, launcher, netns):
    pair = tmp / label.replace(" ", "_")
    pair.mkdir()
    a, _ = apps.make_release(pair / "wsA", "App", "1.0", {filename: old}, launcher)
    b, _ = apps.make_release(pair / "wsB", "App", "1.1", {filename: new}, launcher)
    server = UpdateServerProcess(pair / "root").start()
    try:
        publish(pair / "wsA", server, pair / "home")
        made = publish(pair / "wsB", server, pair / "home")
    finally:
        server.stop()
    moved, requests, run, out = update(pair, "patch", a, pair / "root", netns)
    plain, plain_requests, _, _ = update(pair, "plain", a, pair / "root", netns, strip=True)
    return {"label": label, "size": len(new), "moved": moved, "requests": requests, "plain": plain,
            "plain_requests": plain_requests, "zstd": zstd19(new, pair), "bsdiff": bsdiff_size(old, new, pair),
            "make": made, "apply_cpu": run["cpu"], "apply_rss_mb": run.get("maxrss_kb", 0) / 1024,
            "ways": [l.split("] ", 1)[1] for l in out.splitlines()
                     if filename + ":" in l and "[Update]" in l]}


def main():
    netns = netns_available()
    if not netns and not port_8000_free():
        print("skipped: no network namespace and port 8000 is busy")
        return 0
    tmp = Path(tempfile.mkdtemp(prefix="bench-delta-"))
    try:
        launcher = tmp / "launcher"
        error = apps.build_host(launcher)
        if error:
            print("skipped: " + error)
            return 0
        prog = c_program(tmp, "prog")
        pairs = [("code change", "bin/prog", prog, c_program(tmp, "prog_added", added=40)),
                 ("constant change", "bin/prog", prog, c_program(tmp, "prog_const", constant=9))]
        ext = extension_pair()
        if ext:
            pairs.append(("extension main -> branch", "lib/tesmor_cmd.so", *ext))
        rnd = __import__("random").Random(3)
        asset = rnd.randbytes(24 * MiB).translate(bytes(b & 0x7f for b in range(256)))
        pairs.append(("64 KiB inserted in 24 MiB asset", "assets/core.bin", asset,
                      asset[:9 * MiB] + rnd.randbytes(65536) + asset[9 * MiB:]))
        pairs.append(("1 MiB of 24 MiB asset rewritten", "assets/core.bin", asset,
                      asset[:5 * MiB] + rnd.randbytes(MiB) + asset[6 * MiB:]))
        results = [run_pair(tmp, *p, launcher, netns) for p in pairs]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"{'pair':34} {'file':>11} {'moved':>10} {'req':>4} {'plain blocks':>12} {'req':>4} "
          f"{'zstd -19':>10} {'bsdiff':>10}  moved/bsdiff")
    for r in results:
        bs = r["bsdiff"]
        print(f"{r['label']:34} {r['size']:>11,} {r['moved']:>10,} {r['requests']:>4} {r['plain']:>12,} "
              f"{r['plain_requests']:>4} {r['zstd']:>10,} {bs if bs is not None else 'n/a':>10,}  "
              + (f"{r['moved'] / bs:.2f}x" if bs else "n/a"))
        for way in r["ways"]:
            print("    " + way)
    biggest = max((r for r in results if "asset" not in r["label"]), key=lambda r: r["size"])
    print(f"largest binary ({biggest['label']}, {biggest['size']:,} bytes): publish with patches "
          f"{biggest['make']['cpu']:.1f} s CPU, {biggest['make']['maxrss_mb']:.0f} MB peak; update check applying "
          f"the patch {biggest['apply_cpu']:.2f} s CPU, {biggest['apply_rss_mb']:.0f} MB peak")
    by = {r["label"]: r for r in results}
    checks = [
        ("code change at most 1.5x bsdiff", by["code change"]["bsdiff"] is None
         or by["code change"]["moved"] <= 1.5 * by["code change"]["bsdiff"]),
        ("constant change at most 20 KB", by["constant change"]["moved"] <= 20_000),
        ("asset insertion at most 200 KB", by["64 KiB inserted in 24 MiB asset"]["moved"] <= 200_000),
    ]
    for name, ok in checks:
        print(f"  {name}: {'met' if ok else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
