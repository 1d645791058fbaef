"""Build times with the real compiler, the plain build beside the package
cache mode.

A workspace laid out by `tesmor-cmd init` is built with the builder.toml
compiler_args given (default: --lto=no --jobs=2):
  1. cold: the compiler's caches (its module cache and ccache, under
     NUITKA_CACHE_DIR) start empty;
  2. warm: after a one-line change to one of the workspace's modules (a
     new module-level assignment);
  3. bump (with --bump PKG==VERSION): after installing another version of
     one package of the include list into this environment (put back at the
     end), the workspace unchanged.
Each build's output is written to a log with the time of every line, and the
report gives where the time went (Python-level compilation, C compilation,
linking, the rest), the package cache's lines, the ccache hit figures, the
application folder's size and file count, and what a warm build changed in
the release: files, bytes of those files, and 1 MiB blocks (what an update
downloads without patches).

--workspace small: the default include list stays, but the packages of it
that the default application never imports stand in as empty packages inside
the workspace, and numpy (imported by django.contrib.gis only) is not
followed; so the build compiles django, tomlkit, psutil and Pillow besides
the framework and the workspace. The default workspace's cold build takes over an
hour on two cores, the small one's about a third of that.

--package-cache: the same steps also in the package cache mode (its own
workspace, compiler caches and package cache under <dir>/package-cache), each
step beside the plain build. --seed-packages DIR copies the entries of an
existing package cache into the empty one first (the cold build then compiles
no package: say so when quoting it); --use-packages DIR builds against that
package cache in place (the developer's own, ~/.cache/tesmor/packages), so
that packages compiled by a run that is stopped stay for the next one.
--variants picks plain, cache or both.

Needs the framework environment (bash scripts/setup.sh --framework); without it
it says so and exits 0. Run it on its own:
.venv/bin/python bench/bench_build.py [--workspace default|small] [--lto yes|no]
[--jobs N] [--dir DIR] [--warm-only] [--package-cache] [--seed-packages DIR]
[--use-packages DIR]
[--bump PKG==VERSION] [--no-warm] [--variants plain,cache]
"""
import argparse
import hashlib
import importlib.metadata
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
TESMOR_CMD = str(Path(sys.executable).parent / "tesmor-cmd")
BLOCK = 1 << 20

# Output lines that start a stage of the compiler, in the order they come.
STAGES = [
    ("python-level compilation", re.compile(r"Starting Python compilation")),
    ("C code generation", re.compile(r"Generating source code for C backend")),
    ("data composer", re.compile(r"Running data composer tool")),
    ("C compilation", re.compile(r"Running C compilation via Scons")),
    ("link", re.compile(r"Backend C linking")),
    ("standalone folder", re.compile(r"Compiled \d+ C files")),
    ("done", re.compile(r"Successfully created")),
]
# The packages a small workspace's application uses; the other default ones
# stand in as empty packages.
# PIL stays real: django's forms import it, and the compiler's Pillow support
# evaluates PIL.Image while compiling them (an empty PIL stops the plain build).
SMALL_USED = {"vantorelle", "django", "tomlkit", "psutil", "PIL", "tesmor", "tesmor_asgi", "tesmor_message",
              "tesmor_token"}


def framework_missing():
    from tesmor_cmd.build import DEFAULT_INCLUDE_PACKAGES
    missing = [p for p in DEFAULT_INCLUDE_PACKAGES + ["nuitka"]
               if p != "vantorelle" and importlib.util.find_spec(p) is None]
    missing += [t for t in ("ccache", "patchelf") if shutil.which(t) is None]
    return missing


def set_build_setting(ws, key, value):
    import tomlkit
    path = ws / "builder.toml"
    doc = tomlkit.parse(path.read_text(encoding="utf-8"))
    doc.setdefault("build", tomlkit.table())[key] = value
    path.write_text(tomlkit.dumps(doc), encoding="utf-8")


def make_workspace(ws, env, kind, compiler_args, package_cache):
    from tesmor_cmd.build import DEFAULT_INCLUDE_PACKAGES
    ws.mkdir(parents=True)
    subprocess.run([TESMOR_CMD, "init", "benchshop"], cwd=ws, env=env, check=True, stdout=subprocess.DEVNULL)
    if kind == "small":
        for name in DEFAULT_INCLUDE_PACKAGES:
            if name not in SMALL_USED:
                (ws / name).mkdir()
                (ws / name / "__init__.py").write_text("# not used by this application\n")
        set_build_setting(ws, "nofollow_import_to", ["numpy"])
    set_build_setting(ws, "compiler_args", compiler_args)
    if package_cache:
        set_build_setting(ws, "package_cache", True)


def timed_build(ws, env, log_path):
    """Runs tesmor-cmd build, logging each line with its time; returns
    (seconds, {stage: first time seen}, exit code, package cache lines)."""
    start = time.monotonic()
    seen, cache_lines = {}, []
    with open(log_path, "w") as log:
        proc = subprocess.Popen([TESMOR_CMD, "build"], cwd=ws, env=env, text=True, errors="replace",
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        in_package = False  # the compiler's own lines while it compiles a package of the cache
        for line in proc.stdout:
            t = time.monotonic() - start
            log.write(f"{t:8.1f} {line}")
            log.flush()
            if line.startswith("[builder] package cache: "):
                in_package = line.startswith("[builder] package cache: compiling ")
                if not in_package:
                    cache_lines.append(line.strip()[len("[builder] "):])
                continue
            if in_package:
                continue
            for name, pattern in STAGES:
                if name not in seen and pattern.search(line):
                    seen[name] = t
        code = proc.wait()
    return time.monotonic() - start, seen, code, cache_lines


def app_folder(ws):
    """The application folder of the workspace's last finished build, or None."""
    return next((ws / "build").glob("*-Linux"), None)


def folder_figures(app):
    files = [p for p in app.rglob("*") if p.is_file() and not p.is_symlink()]
    size = sum(p.stat().st_size for p in files)
    return f"application folder {app.name}: {size / 1e6:.1f} MB in {len(files)} files"


def snapshot(app):
    """{relative path: [SHA-256 of each 1 MiB block]} of an application folder."""
    out = {}
    for p in sorted(app.rglob("*")):
        if p.is_file() and not p.is_symlink():
            blocks = []
            with open(p, "rb") as f:
                while chunk := f.read(BLOCK):
                    blocks.append((len(chunk), hashlib.sha256(chunk).digest()))
            out[str(p.relative_to(app))] = blocks
    return out


def release_change(before, after):
    """What an update from one folder to the other touches: files added or
    changed, their bytes, and the 1 MiB blocks that differ."""
    files = bytes_ = blocks = block_bytes = 0
    names = []
    for rel, new in after.items():
        old = before.get(rel)
        if old == new:
            continue
        files += 1
        bytes_ += sum(n for n, _ in new)
        names.append(rel)
        for i, (n, h) in enumerate(new):
            if old is None or i >= len(old) or old[i][1] != h:
                blocks += 1
                block_bytes += n
    total = sum(n for blocks_ in after.values() for n, _ in blocks_)
    shown = ", ".join(names[:6]) + (f", ... ({len(names) - 6} more)" if len(names) > 6 else "")
    return (f"release change: {files} of {len(after)} files ({bytes_ / 1e6:.2f} MB of {total / 1e6:.1f} MB), "
            f"{blocks} changed 1 MiB blocks ({block_bytes / 1e6:.2f} MB, {100 * block_bytes / max(total, 1):.2f}%)"
            f"; {len(before.keys() - after.keys())} removed: {shown}")


def ccache_stats(cache_dir):
    dirs = list((cache_dir / "ccache").glob("*"))
    if not dirs or not shutil.which("ccache"):
        return "no ccache folder"
    out = subprocess.run(["ccache", "--print-stats"], env=dict(os.environ, CCACHE_DIR=str(dirs[0])),
                         capture_output=True, text=True).stdout
    stats = dict(line.split("\t", 1) for line in out.splitlines() if "\t" in line)
    hits = int(stats.get("direct_cache_hit", 0)) + int(stats.get("preprocessed_cache_hit", 0))
    misses = int(stats.get("cache_miss", 0))
    return f"ccache {dirs[0]}: {hits} hits, {misses} misses (all builds so far)"


def report(label, seconds, seen, code, cache_lines):
    print(f"{label}: {seconds / 60:.1f} min, {seconds:.0f} s (exit {code}; load average "
          f"{os.getloadavg()[0]:.1f} at the end)", flush=True)
    marks = sorted(seen.items(), key=lambda kv: kv[1]) + [("end", seconds)]
    if marks[0][1] > 0:
        marks.insert(0, ("before the compiler (package cache included)", 0.0))
    for (name, t), (_, t_next) in zip(marks, marks[1:]):
        print(f"    {name:45} from {t / 60:6.1f} min, {(t_next - t) / 60:6.1f} min")
    for line in cache_lines:
        print(f"    {line}")
    sys.stdout.flush()


class Variant:
    def __init__(self, name, root, package_cache):
        self.name, self.root, self.package_cache = name, root, package_cache
        self.ws = root / "workspace"
        self.cache = root / "nuitka-cache"
        self.env = dict(os.environ, NUITKA_CACHE_DIR=str(self.cache))
        if package_cache:
            self.env["XDG_CACHE_HOME"] = str(root / "xdg-cache")
        for var in ("GITHUB_ACTIONS", "GITEE_PIPELINE_NAME", "GITEE_REPO", "APP_NAME", "BASE_VERSION",
                    "TESMOR_COMPILER"):
            self.env.pop(var, None)

    def build(self, step, label):
        seconds, seen, code, cache_lines = timed_build(self.ws, self.env, self.root / f"{step}.log")
        report(f"[{self.name}] {label}", seconds, seen, code, cache_lines)
        return code == 0


def pip_install(requirement):
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", requirement], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workspace", default="default", choices=("default", "small"))
    parser.add_argument("--lto", default="no", choices=("yes", "no", "auto"))
    parser.add_argument("--jobs", default="2")
    parser.add_argument("--dir", help="work folder (default: build/bench-build[-small])")
    parser.add_argument("--warm-only", action="store_true",
                        help="keep the workspaces and caches of an earlier run; no cold build")
    parser.add_argument("--package-cache", action="store_true",
                        help="each step also in the package cache mode (builder.toml package_cache = true)")
    parser.add_argument("--variants", default=None,
                        help="plain, cache or plain,cache (default: plain, and cache with --package-cache)")
    parser.add_argument("--seed-packages", help="copy this package cache's entries into the empty one")
    parser.add_argument("--use-packages", help="build against this package cache in place (kept after the run)")
    parser.add_argument("--bump", help="PKG==VERSION: a build after installing that version (put back after)")
    parser.add_argument("--no-warm", action="store_true",
                        help="no warm rebuild (with --warm-only --bump: only the bump step)")
    args = parser.parse_args()
    missing = framework_missing()
    if missing:
        print("build benchmark skipped: needs the framework environment "
              f"(bash scripts/setup.sh --framework); missing: {', '.join(missing)}")
        return 0
    suffix = "" if args.workspace == "default" else "-" + args.workspace
    root = Path(args.dir or REPO / "build" / f"bench-build{suffix}").resolve()
    names = (args.variants.split(",") if args.variants
             else ["plain", "cache"] if args.package_cache else ["plain"])
    variants = [Variant(n, root / ("package-cache" if n == "cache" else "plain"), n == "cache") for n in names]
    compiler_args = [f"--lto={args.lto}", f"--jobs={args.jobs}"]
    print(f"{args.workspace} workspace, compiler_args = {compiler_args}; logs in {root}/*/", flush=True)
    if not args.warm_only:
        for v in variants:
            if v.root.exists():
                shutil.rmtree(v.root)
            make_workspace(v.ws, v.env, args.workspace, compiler_args, v.package_cache)
            if v.package_cache and args.seed_packages:
                packages = v.root / "xdg-cache" / "tesmor" / "packages"
                packages.mkdir(parents=True)
                for entry in Path(args.seed_packages).iterdir():
                    if entry.is_dir() and not entry.name.startswith("."):
                        shutil.copytree(entry, packages / entry.name, symlinks=True)
                print(f"[{v.name}] package cache seeded from {args.seed_packages}", flush=True)
            elif v.package_cache and args.use_packages:
                used = Path(args.use_packages).resolve()
                used.mkdir(parents=True, exist_ok=True)
                (v.root / "xdg-cache" / "tesmor").mkdir(parents=True)
                (v.root / "xdg-cache" / "tesmor" / "packages").symlink_to(used)
                print(f"[{v.name}] package cache: {used} (in place)", flush=True)
        for v in variants:
            ok = v.build("cold", "cold build")
            if ok:
                print(f"    {folder_figures(app_folder(v.ws))}", flush=True)
        if not all(app_folder(v.ws) for v in variants):
            return 1
    status = 0
    unbuilt = [v for v in variants if not app_folder(v.ws)]
    for v in unbuilt:
        print(f"[{v.name}] no finished build in {v.ws}: run without --warm-only first", flush=True)
    if unbuilt:
        return 1
    for v in ([] if args.no_warm else variants):
        before = snapshot(app_folder(v.ws))
        with open(v.ws / "vantorelle" / "home" / "views.py", "a", encoding="utf-8") as f:
            # A statement, not a comment: a comment leaves the compiled module as it was.
            f.write(f"ONE_LINE_CHANGE = {time.time()!r}\n")
        if not v.build("warm", "warm rebuild (one line changed in vantorelle/home/views.py)"):
            status = 1
            continue
        print(f"    {folder_figures(app_folder(v.ws))}")
        print(f"    {release_change(before, snapshot(app_folder(v.ws)))}", flush=True)
    if args.bump:
        name, _, version = args.bump.partition("==")
        old = importlib.metadata.version(name)
        pip_install(f"{name}=={version}")
        try:
            for v in variants:
                before = snapshot(app_folder(v.ws))
                if not v.build("bump", f"rebuild after {name} {old} -> {version}"):
                    status = 1
                    continue
                print(f"    {release_change(before, snapshot(app_folder(v.ws)))}", flush=True)
        finally:
            pip_install(f"{name}=={old}")
    for v in variants:
        print(f"[{v.name}] {ccache_stats(v.cache)}")
    return status


if __name__ == "__main__":
    sys.exit(main())
