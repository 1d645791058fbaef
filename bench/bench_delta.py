"""Update size with patches and compressed copies, on real compiled pairs.

First the small application of bench/delta_real.py, built by the real
compiler (when the framework environment is there; the compiled trees are
cached between runs): a version constant changed, one new function and one
new module, rich bumped a minor version, 1 MiB of its 24 MiB asset rewritten
with three small data files, 64 KiB inserted into the asset, and the new
function again with libpython as its own file (--static-libpython=no).
Every updated installation is started to see that it runs. Then five
releases in a row and an installation of the first, older than every patch
base of the last (K = 3): it should move no more than the compressed size of
what changed, plus 5%.

Then synthetic pairs (the synthetic row of the old installation too when
the real pairs are skipped). Each pair is two releases of a small application that differ in one file:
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

Flags: --real-only, --synthetic-only, --chain (the synthetic old
installation also when the real pairs run), --pair TEXT (repeatable: only
the real pairs whose label holds TEXT; "older" for the old installation),
--cached-only (leave out the real pairs whose trees are not built yet).
"""
import json
import os
import re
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


# The publisher's compression level (builder.toml compress_level, default).
PUBLISH_LEVEL = 3


def zstd19(data, tmp, level=19):
    src = tmp / "z.in"
    src.write_bytes(data)
    subprocess.run(["zstd", "-q", "-f", f"-{level}", "--long=27", str(src), "-o", str(tmp / "z.out")], check=True)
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


def publish_pair(tmp, old, new, launcher):
    """Releases 1.0 (files old) and 1.1 (files new) published one after the
    other to a reference server with its root in tmp/root; returns the 1.0
    release folder (what an installation holds) and publish()'s figures for
    1.1."""
    a, _ = apps.make_release(tmp / "wsA", "App", "1.0", old, launcher)
    apps.make_release(tmp / "wsB", "App", "1.1", new, launcher)
    server = UpdateServerProcess(tmp / "root").start()
    try:
        publish(tmp / "wsA", server, tmp / "home")
        made = publish(tmp / "wsB", server, tmp / "home")
    finally:
        server.stop()
    return a, made


def run_pair(tmp, label, filename, old, new, launcher, netns):
    pair = tmp / label.replace(" ", "_")
    pair.mkdir()
    a, made = publish_pair(pair, {filename: old}, {filename: new}, launcher)
    moved, requests, run, out = update(pair, "patch", a, pair / "root", netns)
    plain, plain_requests, _, _ = update(pair, "plain", a, pair / "root", netns, strip=True)
    return {"label": label, "size": len(new), "moved": moved, "requests": requests, "plain": plain,
            "plain_requests": plain_requests, "zstd": zstd19(new, pair), "bsdiff": bsdiff_size(old, new, pair),
            "make": made, "apply_cpu": run["cpu"], "apply_rss_mb": run.get("maxrss_kb", 0) / 1024,
            "ways": [l.split("] ", 1)[1] for l in out.splitlines()
                     if filename + ":" in l and "[Update]" in l]}


REAL_ASSETS = {"assets/strings.json": b'{"title": "Report", "lines": ["one", "two", "three"]}\n' * 40,
               "assets/help.txt": b"Usage: app [--url URL] [--name NAME]\n" * 60,
               "assets/settings.ini": b"[report]\nwidth = 80\ncolour = yes\n" * 30}


def real_release(tree, asset, small_changed=False):
    """The files of a release: the compiled tree under dist/, the asset and
    three small data files."""
    files = {"dist/" + str(p.relative_to(tree)): p.read_bytes() for p in sorted(tree.rglob("*")) if p.is_file()}
    files["assets/core.bin"] = asset
    for rel, data in REAL_ASSETS.items():
        files[rel] = data.replace(b"Report", b"Monthly report") if small_changed else data
    return files


def changed_files(old, new):
    return sorted(k for k in new if old.get(k) != new[k])


def zstd_of_changes(old, new, tmp, level, framed_from=8 * MiB):
    """What the compressed copies of the changes would be: zstd at level of
    each changed file, and of each changed 1 MiB block of files from
    framed_from up."""
    total = 0
    for rel in changed_files(old, new):
        data, before = new[rel], old.get(rel, b"")
        if len(data) < framed_from:
            total += zstd19(data, tmp, level)
            continue
        for at in range(0, len(data), MiB):
            if data[at:at + MiB] != before[at:at + MiB]:
                total += zstd19(data[at:at + MiB], tmp, level)
    return total


def runs_the_app(inst, expect):
    """Starts the updated installation's compiled application; True when it
    prints its report with the version expected."""
    exe = inst / "dist" / "app.bin"
    exe.chmod(0o755)
    proc = subprocess.run([str(exe), "--name", "bench"], capture_output=True, text=True, timeout=120)
    return proc.returncode == 0 and f"version {expect}" in proc.stdout and "core.bin" in proc.stdout


def update_once(tmp, name, installed_from, root, netns, manifest_filter=None, expect=None):
    """update() with the ways each file took, and whether the updated
    application starts (when expect, its version constant, is given)."""
    moved, requests, run, out = update(tmp, name, installed_from, root, netns, strip=manifest_filter == "strip")
    ways = [l.split("] ", 1)[1] for l in out.splitlines()
            if re.match(r"\[Update\] \S+: (patched|compressed|\d+ of \d+ compressed|plain download)", l)]
    starts = runs_the_app(tmp / f"inst-{name}" / "App", expect) if expect else None
    return {"moved": moved, "requests": requests, "run": run, "ways": ways, "starts": starts}


def cached_bsdiff(old, new, tmp):
    """Debian bsdiff's patch size (a minute or more for each large file),
    kept in the benchmark's cache by the two files' hashes."""
    import hashlib
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from delta_real import CACHE
    key = hashlib.sha256(hashlib.sha256(old).digest() + hashlib.sha256(new).digest()).hexdigest()[:32]
    known = CACHE / "bsdiff" / key
    if known.exists():
        return int(known.read_text())
    size = bsdiff_size(old, new, tmp)
    known.parent.mkdir(parents=True, exist_ok=True)
    known.write_text(str(size))
    return size


def real_pairs(tmp, launcher, netns, wanted=(), cached_only=False):
    """The small application built by the real compiler: each pair published
    to the reference server and installed over by the real client. wanted:
    texts that pick pairs by their label ("older" picks the old
    installation); cached_only: pairs whose trees are not built yet are
    left out instead of built."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import delta_real

    missing = delta_real.framework_missing()
    if missing:
        print("real-compiler pairs skipped: needs the framework environment (bash scripts/setup.sh "
              f"--framework); missing: {', '.join(missing)}")
        return None
    built = {}
    for variant in ("base", "constant", "code", "dependency", "base-sharedlib", "code-sharedlib"):
        if cached_only and not delta_real.is_cached(variant):
            print(f"  {variant}: not built yet, its pairs left out", flush=True)
            continue
        built[variant], seconds = delta_real.built_tree(variant)
        print(f"  {variant}: " + (f"built in {seconds:.0f} s" if seconds else "compiled tree from the cache")
              + f" ({built[variant].parent.name})", flush=True)
    if "base" not in built:
        return None
    rnd = __import__("random").Random(11)
    # Like a packed data file: compresses about 2x.
    asset = rnd.randbytes(24 * MiB).translate(bytes(b & 0x7f for b in range(256)))
    base = real_release(built["base"], asset)
    size = sum(len(v) for v in base.values())
    print(f"  release: {size:,} bytes in {len(base)} files; executable dist/app.bin "
          f"{len(base['dist/app.bin']):,} bytes", flush=True)
    rewritten = asset[:5 * MiB] + rnd.randbytes(MiB) + asset[6 * MiB:]
    inserted = asset[:9 * MiB] + rnd.randbytes(65536) + asset[9 * MiB:]
    # label, version constant, trees (old, new), assets (old, new), small files changed
    table = [
        ("version constant changed", "1.0.1", ("base", "constant"), (asset, asset), False),
        ("one new function and module", "1.0.0", ("base", "code"), (asset, asset), False),
        ("rich 13.8.1 -> 13.9.4", "1.0.0", ("base", "dependency"), (asset, asset), False),
        ("1 MiB of asset rewritten + 3 small files", "1.0.0", ("base", "base"), (asset, rewritten), True),
        ("64 KiB inserted into the asset", "1.0.0", ("base", "base"), (asset, inserted), False),
        ("new function, libpython shared", "1.0.0", ("base-sharedlib", "code-sharedlib"), (asset, asset), False),
    ]
    shared = {"base-sharedlib": real_release(built["base-sharedlib"], asset)} if "base-sharedlib" in built else {}
    pairs = [(label, expect, base if trees[0] == "base" else shared[trees[0]],
              real_release(built[trees[1]], assets[1], small))
             for label, expect, trees, assets, small in table
             if all(t in built for t in trees) and (not wanted or any(w in label for w in wanted))]
    results = []
    published = {}  # the server root with only the first release, by its files
    def publish_first(first, tree):
        """Publishes tree as release 1.0 into a root of its own: its folder
        and that root, which each pair starting from it copies."""
        folder, _ = apps.make_release(first / "ws", "App", "1.0", tree, launcher)
        server = UpdateServerProcess(first / "root").start()
        try:
            publish(first / "ws", server, tmp / "home")
        finally:
            server.stop()
        return folder, first / "root"

    for n, (label, expect, old, new) in enumerate(pairs):
        pair = tmp / f"real{n}"
        pair.mkdir()
        key = id(old)
        if key not in published:
            published[key] = publish_first(tmp / f"first{n}", old)
        a, root_a = published[key]
        shutil.copytree(root_a, pair / "root")
        apps.make_release(pair / "wsB", "App", "1.1", new, launcher)
        server = UpdateServerProcess(pair / "root").start()
        try:
            made = publish(pair / "wsB", server, tmp / "home")
        finally:
            server.stop()
        got = update_once(pair, "patch", a, pair / "root", netns, expect=expect)
        plain = update_once(pair, "plain", a, pair / "root", netns, manifest_filter="strip")
        changed = changed_files(old, new)
        bsdiff = sum(cached_bsdiff(old.get(k, b""), new[k], pair) for k in changed) \
            if shutil.which("bsdiff") else None
        zstd_whole = sum(zstd19(new[k], pair) for k in changed)
        results.append({"label": label, "changed": changed, "moved": got["moved"], "requests": got["requests"],
                        "plain": plain["moved"], "plain_requests": plain["requests"], "zstd": zstd_whole,
                        "bsdiff": bsdiff, "ways": got["ways"], "starts": got["starts"], "make": made,
                        "apply_cpu": got["run"]["cpu"], "apply_rss_mb": got["run"].get("maxrss_kb", 0) / 1024})
        shutil.rmtree(pair, ignore_errors=True)
        print(f"  {label}: moved {got['moved']:,} in {got['requests']} requests", flush=True)
    if not all(t in built for t in ("constant", "dependency", "code")) or \
            (wanted and not any(w in "older than every base" for w in wanted)):
        return results, None, len(base["dist/app.bin"]), size
    if id(base) not in published:
        published[id(base)] = publish_first(tmp / "first-chain", base)
    assets = chain_assets(asset, rnd)
    # The last one's executable differs from the first's all through (code
    # added); none of the three before it holds the first's.
    trees = ["base", "constant", "dependency", "constant", "code"]
    releases = [base] + [real_release(built[t], assets[i], small_changed=i == 4)
                         for i, t in enumerate(trees) if i]
    old_install = older_than_every_base(tmp, releases, launcher, netns, expect="1.0.0",
                                        first_published=published[id(base)])
    return results, old_install, len(base["dist/app.bin"]), size


def road_pair(tmp, road, launcher, netns):
    """The default workspace's last two releases from a kept real-compiler
    road (bash scripts/release-road.sh --real-compiler --keep --dir DIR):
    published again as a pair, an installation of the older one updated by
    the real client, today's plain blocks, zstd -19 and bsdiff beside it."""
    build = Path(road) / "workspace" / "build"
    def version(p):
        return tuple(int(x) for x in re.search(r"-(\d+)\.(\d+)\.(\d+)-", p.name).groups())
    folders = sorted((p for p in build.iterdir() if p.is_dir() and re.search(r"-\d+\.\d+\.\d+-", p.name)),
                     key=version)
    if len(folders) < 2:
        raise SystemExit(f"bench: {build} holds fewer than two release folders (was the road run with --keep?)")
    def files(folder):
        return {"dist/" + str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*"))
                if p.is_file() and p.name != "build.json" and not p.name.startswith("manifest--")}
    old, new = files(folders[-2]), files(folders[-1])
    app = folders[-1].name.rsplit("-", 2)[0]
    exe = f"dist/{app}" if f"dist/{app}" in new else max(new, key=lambda k: len(new[k]))
    print(f"  {folders[-2].name} -> {folders[-1].name}: {sum(map(len, new.values())):,} bytes in {len(new)} "
          f"files; executable {exe} {len(new[exe]):,} bytes", flush=True)
    a, made = publish_pair(tmp, old, new, launcher)
    got = update_once(tmp, "patch", a, tmp / "root", netns)
    plain = update_once(tmp, "plain", a, tmp / "root", netns, manifest_filter="strip")
    changed = changed_files(old, new)
    bsdiff = sum(cached_bsdiff(old.get(k, b""), new[k], tmp) for k in changed) if shutil.which("bsdiff") else None
    return {"label": f"{folders[-2].name} -> {folders[-1].name}", "changed": changed, "moved": got["moved"],
            "requests": got["requests"], "plain": plain["moved"], "plain_requests": plain["requests"],
            "zstd": sum(zstd19(new[k], tmp) for k in changed), "bsdiff": bsdiff, "ways": got["ways"],
            "starts": "(the road started it)", "make": made, "apply_cpu": got["run"]["cpu"],
            "apply_rss_mb": got["run"].get("maxrss_kb", 0) / 1024, "exe_size": len(new[exe]),
            "size": sum(map(len, new.values()))}


def print_road(r):
    print(f"the road's last pair (executable {r['exe_size']:,} bytes, release "
          f"{r['size']:,} bytes; load average {os.getloadavg()[1]:.1f}):")
    print_real(([r], None, r["exe_size"], r["size"]), header=False)
    return [("road: one new view function in the default workspace at most 2.5 MB", r["moved"] <= 2_500_000),
            ("road: update check at most 3 s CPU and 256 MiB", r["apply_cpu"] <= 3 and r["apply_rss_mb"] <= 256),
            ("road: making the patches at most 5 min CPU and 4 GiB",
             r["make"]["cpu"] <= 300 and r["make"]["maxrss_mb"] <= 4096)]


def chain_assets(asset, rnd):
    """The asset of five releases in a row, each with 64 KiB more rewritten."""
    assets = [asset]
    for i in range(4):
        at = (3 + 5 * i) * MiB + 4096
        assets.append(assets[-1][:at] + rnd.randbytes(65536) + assets[-1][at + 65536:])
    return assets


def older_than_every_base(tmp, releases, launcher, netns, expect=None, first_published=None):
    """Five releases in a row, each changing the executable and the asset; an
    installation of the first, older than every patch base of the fifth
    (K = 3), updated to the fifth. first_published: (release folder, server
    root) of the first release when it is already published."""
    chain = tmp / "chain"
    chain.mkdir()
    first = None
    if first_published:
        first = first_published[0]
        shutil.copytree(first_published[1], chain / "root")
    server = UpdateServerProcess(chain / "root").start()
    try:
        for i, files in enumerate(releases):
            if i == 0 and first:
                continue
            folder, _ = apps.make_release(chain / f"ws{i}", "App", f"1.{i}", files, launcher)
            first = first or folder
            publish(chain / f"ws{i}", server, tmp / "home")
    finally:
        server.stop()
    got = update_once(chain, "old", first, chain / "root", netns, expect=expect)
    limit = zstd_of_changes(releases[0], releases[4], chain, PUBLISH_LEVEL)
    return {"moved": got["moved"], "requests": got["requests"], "compressed_changes": limit,
            "compressed_changes_19": zstd_of_changes(releases[0], releases[4], chain, 19),
            "changed": changed_files(releases[0], releases[4]), "ways": got["ways"], "starts": got["starts"]}


def print_old(old, what):
    print(f"installation 4 releases old (older than the 3 patch bases), {what}: moved {old['moved']:,} in "
          f"{old['requests']} requests; zstd -{PUBLISH_LEVEL} (the publisher's level) of the changes "
          f"{old['compressed_changes']:,} ({old['moved'] / old['compressed_changes']:.3f}x), zstd -19 "
          f"{old['compressed_changes_19']:,}; changed: {', '.join(old['changed'])}"
          + (f"; starts {old['starts']}" if old["starts"] is not None else ""))
    for way in old["ways"]:
        print("    " + way)
    return old["moved"] <= 1.05 * old["compressed_changes"]


def print_real(found, header=True):
    results, old, exe_size, size = found
    if header:
        print(f"real compiled pairs (executable {exe_size:,} bytes, release {size:,} bytes; load average "
              f"{os.getloadavg()[1]:.1f} over the last 5 minutes, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}):")
    print(f"{'pair':42} {'moved':>10} {'req':>4} {'plain blocks':>12} {'req':>4} {'zstd -19':>11} "
          f"{'bsdiff':>10}  moved/bsdiff  starts")
    for r in results:
        bs = r["bsdiff"]
        print(f"{r['label']:42} {r['moved']:>10,} {r['requests']:>4} {r['plain']:>12,} {r['plain_requests']:>4} "
              f"{r['zstd']:>11,} {bs if bs is not None else 'n/a':>10,}  "
              + (f"{r['moved'] / bs:>10.2f}x" if bs else f"{'n/a':>11}") + f"  {r['starts']}")
        print(f"    changed: {len(r['changed'])} files ({', '.join(r['changed'][:6])}"
              + (", ..." if len(r["changed"]) > 6 else "") + ")")
        for way in r["ways"]:
            print("    " + way)
        print(f"    publish {r['make']['cpu']:.1f} s CPU, {r['make']['maxrss_mb']:.0f} MB peak; update check "
              f"{r['apply_cpu']:.2f} s CPU, {r['apply_rss_mb']:.0f} MB peak")
    checks = []
    if old:
        checks.append(("real: installation older than every base at most its compressed changes + 5%",
                       print_old(old, "real pairs")))
    by = {r["label"]: r for r in results}
    shared, static = by.get("new function, libpython shared"), by.get("one new function and module")
    if shared and static:
        print(f"libpython shared against linked in, code change: {shared['moved']:,} against "
              f"{static['moved']:,} bytes moved ({shared['moved'] / static['moved']:.2f}x)")
    for label, name, ok in [
        ("one new function and module", "code change at most 1.5x bsdiff", lambda r: r["moved"] <= 1.5 * r["bsdiff"]),
        ("rich 13.8.1 -> 13.9.4", "dependency bump at most 1.5x bsdiff", lambda r: r["moved"] <= 1.5 * r["bsdiff"]),
        ("version constant changed", "constant change at most 20 KB", lambda r: r["moved"] <= 20_000),
        ("64 KiB inserted into the asset", "asset insertion at most 200 KB", lambda r: r["moved"] <= 200_000),
    ]:
        if label in by and (by[label]["bsdiff"] is not None or "bsdiff" not in name):
            checks.append(("real: " + name, ok(by[label])))
    checks.append(("real: every updated application starts",
                   all(r["starts"] for r in results) and (old is None or old["starts"])))
    return checks


def synthetic_pairs(tmp, launcher, netns, chain):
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
    old = None
    if chain:
        assets = chain_assets(asset, rnd)
        releases = [{"bin/prog": c_program(tmp, f"chain{i}", added=i * 10, constant=7 + i),
                     "assets/core.bin": assets[i]} for i in range(5)]
        old = older_than_every_base(tmp, releases, launcher, netns)
    return results, old


def print_synthetic(found):
    results, old = found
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
    if old:
        checks.append(("installation older than every base at most its compressed changes + 5%",
                       print_old(old, "C program and asset")))
    return checks


def main():
    """Flags: --real-only (only the real compiled pairs), --synthetic-only,
    --chain (the synthetic installation older than every base even when the
    real pairs run), --road DIR (only the default workspace's last pair of a
    real-compiler road kept in DIR)."""
    args = sys.argv[1:]
    netns = netns_available()
    if not netns and not port_8000_free():
        print("skipped: no network namespace and port 8000 is busy")
        return 0
    tmp = Path(tempfile.mkdtemp(prefix="bench-delta-"))
    synthetic = real = road = None
    try:
        launcher = tmp / "launcher"
        error = apps.build_host(launcher)
        if error:
            print("skipped: " + error)
            return 0
        if "--road" in args:
            print("the real-compiler road's last pair:", flush=True)
            road = road_pair(tmp, args[args.index("--road") + 1], launcher, netns)
        elif "--synthetic-only" not in args:
            print("real compiled pairs:", flush=True)
            wanted = [args[i + 1] for i, a in enumerate(args[:-1]) if a == "--pair"]
            real = real_pairs(tmp, launcher, netns, wanted, cached_only="--cached-only" in args)
        if "--real-only" not in args and "--road" not in args:
            synthetic = synthetic_pairs(tmp, launcher, netns, chain=real is None or "--chain" in args)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    checks = print_road(road) if road else []
    if synthetic:
        checks += print_synthetic(synthetic)
    if real:
        checks += print_real(real)
    for name, ok in checks:
        print(f"  {name}: {'met' if ok else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
