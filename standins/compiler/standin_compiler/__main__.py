"""Stand-in for `python -m nuitka --mode=standalone ...`, chosen with
TESMOR_COMPILER=standin_compiler.

It lays out build/<app>.dist the way a standalone build does, without
compiling Python: the application executable (a small native host that embeds
this interpreter and runs launcher.py from its own folder), the main script as
launcher.py, the workspace packages named by --include-package, and every
--include-data-file. The application then runs with the interpreter's own
packages (PYTHONPATH) instead of compiled copies.

STANDIN_HOST_SOURCES (C files separated by os.pathsep) are compiled and
linked into the executable, which then changes between builds the way a
compiled application's does when its code changes.
"""
import os
import shutil
import sys
from pathlib import Path

# The executable host's source and its build helper live in standins/app_host.
APP_HOST = Path(__file__).resolve().parents[2] / "app_host"


def log(text):
    print(f"Nuitka: {text}", flush=True)


def fatal(text):
    print(f"FATAL: Error, {text}", flush=True)
    sys.exit(1)


def main(argv):
    options, positional = {}, []
    for arg in argv:
        if arg.startswith("--"):
            key, _, value = arg[2:].partition("=")
            options.setdefault(key, []).append(value)
        else:
            positional.append(arg)
    if not positional:
        fatal("no main script given.")
    main_script = Path(positional[0])
    if not main_script.is_file():
        fatal(f"main script '{main_script}' does not exist.")
    app = options.get("product-name", [main_script.stem])[-1]
    out_dir = Path(options.get("output-dir", ["."])[-1])
    log(f"Stand-in compiler: standalone layout for '{app}' "
        f"{options.get('product-version', ['?'])[-1]} (no C compilation of Python code).")

    data_files = []
    for spec in options.get("include-data-file", []):
        src, _, dst = spec.partition("=")
        if not Path(src).is_file():
            fatal(f"'{src}' does not match any files.")
        data_files.append((Path(src), dst))

    dist = out_dir / f"{app}.dist"
    if dist.exists():
        shutil.rmtree(dist)
    dist.mkdir(parents=True)

    sys.path.insert(0, str(APP_HOST))
    from build_host import build_host

    cache = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "tesmor"
    cache.mkdir(parents=True, exist_ok=True)
    host = cache / f"app_host-{sys.version_info[0]}.{sys.version_info[1]}"
    source = APP_HOST / "app_host.c"
    extra = [p for p in os.environ.get("STANDIN_HOST_SOURCES", "").split(os.pathsep) if p]
    if extra:
        host = out_dir / f"{app}.host"
    if extra or not host.exists() or host.stat().st_mtime < source.stat().st_mtime:
        error = build_host(host, extra)
        if error:
            fatal(f"cannot build the application executable: {error}")
    exe = dist / options.get("output-filename", [app])[-1]
    shutil.copy2(host, exe)
    shutil.copy2(main_script, dist / "launcher.py")
    log(f"Executable: {exe}")

    for package in options.get("include-package", []):
        folder = Path(package.replace(".", "/"))
        if folder.is_dir() and (folder / "__init__.py").exists():
            shutil.copytree(folder, dist / folder, dirs_exist_ok=True,
                            ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
            log(f"Included workspace package '{package}'.")
    for src, dst in data_files:
        target = dist / dst
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src, target)
    log(f"Included {len(data_files)} data files.")
    log(f"Successfully created '{dist}'.")


if __name__ == "__main__":
    main(sys.argv[1:])
