"""Build times of the default workspace with the real compiler.

A workspace laid out by `tesmor-cmd init` is built twice with the builder.toml
compiler_args given (default: --lto=no --jobs=2):
  1. cold: the compiler's caches (its module cache and ccache, under
     NUITKA_CACHE_DIR) start empty;
  2. warm: after a one-line change to one of the workspace's modules.
Each build's output is written to a log with the time of every line, and the
report gives where the time went (Python-level compilation, C compilation,
linking, the rest), the ccache hit figures, and the application folder's size
and file count.

With --package-cache the workspace's builder.toml says package_cache = true:
the third-party packages are compiled on their own into a package cache
under <dir>/xdg-cache (empty for a cold run, like the compiler's caches) and
the warm rebuild reuses them.

Needs the framework environment (bash scripts/setup.sh --framework); without it
it says so and exits 0. A cold build takes tens of minutes on two cores, so run
it on its own: .venv/bin/python bench/bench_build.py [--lto yes|no] [--jobs N]
[--dir DIR] [--cache-dir DIR] [--warm-only] [--package-cache]
"""
import argparse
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


def timed_build(ws, env, log_path):
    """Runs tesmor-cmd build, logging each line with its time; returns
    (seconds, {stage: first time seen}, exit code)."""
    start = time.monotonic()
    seen = {}
    with open(log_path, "w") as log:
        proc = subprocess.Popen([TESMOR_CMD, "build"], cwd=ws, env=env, text=True, errors="replace",
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for line in proc.stdout:
            t = time.monotonic() - start
            log.write(f"{t:8.1f} {line}")
            log.flush()
            for name, pattern in STAGES:
                if name not in seen and pattern.search(line):
                    seen[name] = t
        code = proc.wait()
    return time.monotonic() - start, seen, code


def app_folder(ws):
    """The application folder of the workspace's last finished build, or None."""
    return next((ws / "build").glob("*-Linux"), None)


def print_folder_figures(app):
    files = [p for p in app.rglob("*") if p.is_file() and not p.is_symlink()]
    size = sum(p.stat().st_size for p in files)
    print(f"application folder {app.name}: {size / 1e6:.1f} MB in {len(files)} files")


def ccache_stats(cache_dir):
    dirs = list((cache_dir / "ccache").glob("*"))
    if not dirs or not shutil.which("ccache"):
        return "no ccache folder"
    out = subprocess.run(["ccache", "--print-stats"], env=dict(os.environ, CCACHE_DIR=str(dirs[0])),
                         capture_output=True, text=True).stdout
    stats = dict(line.split("\t", 1) for line in out.splitlines() if "\t" in line)
    hits = int(stats.get("direct_cache_hit", 0)) + int(stats.get("preprocessed_cache_hit", 0))
    misses = int(stats.get("cache_miss", 0))
    return f"ccache {dirs[0]}: {hits} hits, {misses} misses"


def report(label, seconds, seen, code):
    print(f"{label}: {seconds / 60:.1f} min (exit {code})")
    marks = sorted(seen.items(), key=lambda kv: kv[1]) + [("end", seconds)]
    for (name, t), (_, t_next) in zip(marks, marks[1:]):
        print(f"    {name:26} from {t / 60:6.1f} min, {(t_next - t) / 60:6.1f} min")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lto", default="no", choices=("yes", "no", "auto"))
    parser.add_argument("--jobs", default="2")
    parser.add_argument("--dir", help="work folder (default: build/bench-build)")
    parser.add_argument("--cache-dir", help="NUITKA_CACHE_DIR (default: <dir>/nuitka-cache, emptied)")
    parser.add_argument("--warm-only", action="store_true",
                        help="keep the workspace and caches of an earlier run; only the warm build")
    parser.add_argument("--package-cache", action="store_true",
                        help="build with builder.toml package_cache = true (cache under <dir>/xdg-cache)")
    args = parser.parse_args()
    missing = framework_missing()
    if missing:
        print("build benchmark skipped: needs the framework environment "
              f"(bash scripts/setup.sh --framework); missing: {', '.join(missing)}")
        return 0
    root = Path(args.dir or REPO / "build" / "bench-build").resolve()
    ws = root / "workspace"
    cache = Path(args.cache_dir).resolve() if args.cache_dir else root / "nuitka-cache"
    env = dict(os.environ, NUITKA_CACHE_DIR=str(cache))
    if args.package_cache:
        env["XDG_CACHE_HOME"] = str(root / "xdg-cache")
    for var in ("GITHUB_ACTIONS", "GITEE_PIPELINE_NAME", "GITEE_REPO", "APP_NAME", "BASE_VERSION",
                "TESMOR_COMPILER"):
        env.pop(var, None)
    compiler_args = [f"--lto={args.lto}", f"--jobs={args.jobs}"]
    if not args.warm_only:
        if root.exists():
            shutil.rmtree(root)
        ws.mkdir(parents=True)
        subprocess.run([TESMOR_CMD, "init", "benchshop"], cwd=ws, env=env, check=True,
                       stdout=subprocess.DEVNULL)
        set_build_setting(ws, "compiler_args", compiler_args)
        if args.package_cache:
            set_build_setting(ws, "package_cache", True)
        print(f"compiler_args = {compiler_args}; caches in {cache}; logs in {root}")
        seconds, seen, code = timed_build(ws, env, root / "cold.log")
        report("cold build", seconds, seen, code)
        if code != 0:
            return 1
    # The warm build only needs the caches the cold build's C compilation
    # filled, so --warm-only also works after a cold build stopped during its
    # link; the folder is then measured after the warm build instead.
    app = app_folder(ws)
    if app:
        print_folder_figures(app)
    views = ws / "vantorelle" / "home" / "views.py"
    with open(views, "a", encoding="utf-8") as f:
        f.write(f"# one-line change {time.time()}\n")
    seconds, seen, code = timed_build(ws, env, root / "warm.log")
    report("warm rebuild (one line changed in vantorelle/home/views.py)", seconds, seen, code)
    if app is None and code == 0:
        print_folder_figures(app_folder(ws))
    print(ccache_stats(cache))
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
