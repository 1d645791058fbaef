"""A small real application built with the real compiler, for the delta benchmark.

The application is a main script and a 5-module package that import click,
rich, jinja2 and requests (pinned, installed from PyPI into a folder of the
benchmark's own cache, never into the environment), built by Nuitka with the
builder's main options (--mode=standalone, --lto=no, --jobs=2, anti-bloat,
--assume-yes-for-downloads; pygments not followed, see OPTIONS) run directly: the builder itself always adds the
framework's 26 default packages, an hour of compilation. The 24 MiB data
asset and three small data files are laid beside the compiled tree when a
release is assembled, as the builder's include_data_files would copy them.

Built trees are cached under $XDG_CACHE_HOME/tesmor-bench/delta-real (default
~/.cache/...), keyed by the source, the dependency versions, the compiler
options and the compiler's and interpreter's versions, so a second run of the
benchmark builds nothing. Compiler runs are niced (19).

Run on its own to fill the cache in the background:
    .venv/bin/python bench/delta_real.py [variant ...]
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

CACHE = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "tesmor-bench" / "delta-real"

COMMON_DEPS = ["click==8.1.8", "Jinja2==3.1.6", "MarkupSafe==3.0.2", "requests==2.32.3", "urllib3==2.3.0",
               "idna==3.10", "certifi==2025.1.31", "charset-normalizer==3.4.1", "markdown-it-py==3.0.0",
               "mdurl==0.1.2", "Pygments==2.19.1"]
DEPS = {"base": COMMON_DEPS + ["rich==13.8.1"], "bumped": COMMON_DEPS + ["rich==13.9.4"]}

# Pygments (which rich imports only for syntax highlighting and tracebacks,
# never used here) is left out: its 300-odd lexer modules would be most of
# the C to compile, hours on a shared 2-core machine.
OPTIONS = ["--mode=standalone", "--assume-yes-for-downloads", "--lto=no", "--jobs=2",
           "--enable-plugin=anti-bloat", "--nofollow-import-to=pygments", "--output-dir=out"]

MAIN = '''"""Small application: shows a report of its data files."""
import sys

from smallapp import cli

VERSION = "{version}"


def main():
    return cli.main(VERSION, sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
'''

MODULES = {
    "__init__.py": '"""The application\'s package."""\n',
    "cli.py": '''"""Command line."""
import click

from smallapp import data, fetch, render, show


@click.command()
@click.option("--url", default=None, help="a status page to fetch")
@click.option("--name", default="world")
@click.pass_context
def report(ctx, url, name):
    version = ctx.obj["version"]
    files = data.summary()
    text = render.page(name, version, files)
    show.panel(text)
    if url:
        show.panel(fetch.status(url))
{extra_command}

def main(version, argv):
    try:
        report.main(args=argv, obj={{"version": version}}, standalone_mode=False)
    except click.ClickException as e:
        e.show()
        return 1
    return 0
''',
    "data.py": '''"""The application's data files."""
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))


def summary():
    out = []
    folder = os.path.join(HERE, "..", "assets")
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), "rb") as f:
            out.append((name, hashlib.sha256(f.read(65536)).hexdigest()[:12]))
    return out
''',
    "fetch.py": '''"""Fetching a status page."""
import requests


def status(url):
    answer = requests.get(url, timeout=5)
    return f"{url}: {answer.status_code} {len(answer.content)} bytes"
''',
    "render.py": '''"""Text of the report."""
import jinja2

TEMPLATE = jinja2.Template(
    "Hello {{ name }}, this is version {{ version }}.\\n"
    "{% for f, h in files %}{{ f }} {{ h }}\\n{% endfor %}")


def page(name, version, files):
    return TEMPLATE.render(name=name, version=version, files=files)
''',
    "show.py": '''"""Terminal output."""
from rich.console import Console
from rich.panel import Panel

console = Console()


def panel(text):
    console.print(Panel(text))
''',
}

EXTRA_COMMAND = '''

@click.command()
@click.argument("words", nargs=-1)
def count(words):
    from smallapp import words as w
    show.panel(w.statistics(words))
'''

EXTRA_MODULE = '''"""Word statistics."""
import collections


def statistics(words):
    counts = collections.Counter(w.lower() for w in words)
    longest = max(words, key=len) if words else ""
    return f"{len(words)} words, {len(counts)} different, the longest {longest!r}"
'''

# variant: (version, new code, dependency set, extra compiler options)
VARIANTS = {
    "base": ("1.0.0", False, "base", []),
    "constant": ("1.0.1", False, "base", []),
    "code": ("1.0.0", True, "base", []),
    "dependency": ("1.0.0", False, "bumped", []),
    "base-sharedlib": ("1.0.0", False, "base", ["--static-libpython=no"]),
    "code-sharedlib": ("1.0.0", True, "base", ["--static-libpython=no"]),
}


def sources(variant):
    version, new_code, _, _ = VARIANTS[variant]
    files = {"app.py": MAIN.format(version=version)}
    for name, text in MODULES.items():
        if name == "cli.py":
            text = text.format(extra_command=EXTRA_COMMAND if new_code else "")
        files["smallapp/" + name] = text
    if new_code:
        files["smallapp/words.py"] = EXTRA_MODULE
    return files


def framework_missing():
    import importlib.util
    missing = [] if importlib.util.find_spec("nuitka") else ["nuitka"]
    return missing + [t for t in ("cc", "patchelf") if shutil.which(t) is None]


def deps_folder(name):
    """The pinned dependency set installed into the benchmark's cache."""
    key = hashlib.sha256(json.dumps([sys.version, DEPS[name]]).encode()).hexdigest()[:16]
    folder = CACHE / f"deps-{name}-{key}"
    if not folder.exists():
        tmp = folder.with_name(folder.name + ".part")
        shutil.rmtree(tmp, ignore_errors=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--no-compile",
                        "--target", str(tmp), *DEPS[name]], check=True)
        tmp.rename(folder)
    return folder


def compiler_version():
    out = subprocess.run([sys.executable, "-m", "nuitka", "--version"], capture_output=True, text=True)
    return out.stdout.split("\n", 1)[0].strip()


def tree_key(variant):
    _, _, deps, extra = VARIANTS[variant]
    blob = json.dumps([sources(variant), DEPS[deps], OPTIONS + extra, compiler_version(), sys.version],
                      sort_keys=True)
    return hashlib.sha256(blob.encode()).hexdigest()[:16]


def is_cached(variant):
    return (CACHE / f"{variant}-{tree_key(variant)}" / "dist").is_dir()


def built_tree(variant, log=print):
    """The compiled folder of variant (cached; built when missing). Returns
    (folder, seconds the build took or None when it came from the cache)."""
    key = tree_key(variant)
    done = CACHE / f"{variant}-{key}"
    if (done / "dist").is_dir():
        return done / "dist", None
    _, _, deps, extra = VARIANTS[variant]
    work = CACHE / f"{variant}-{key}.work"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    for rel, text in sources(variant).items():
        (work / rel).parent.mkdir(parents=True, exist_ok=True)
        (work / rel).write_text(text)
    env = dict(os.environ, PYTHONPATH=str(deps_folder(deps)))
    env.pop("NUITKA_CACHE_DIR", None)
    log(f"building {variant} with the real compiler (log {work / 'build.log'}) ...")
    t0 = time.monotonic()
    with open(work / "build.log", "w") as out:
        code = subprocess.call(["nice", "-n", "19", sys.executable, "-m", "nuitka", *OPTIONS, *extra, "app.py"],
                               cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
    seconds = time.monotonic() - t0
    if code != 0:
        raise SystemExit(f"the build of {variant} failed; see {work / 'build.log'}")
    done.mkdir()
    (work / "out" / "app.dist").rename(done / "dist")
    shutil.copy2(work / "build.log", done / "build.log")
    (done / "seconds").write_text(f"{seconds:.0f}\n")
    shutil.rmtree(work, ignore_errors=True)
    return done / "dist", seconds


def main():
    missing = framework_missing()
    if missing:
        print("needs the framework environment (bash scripts/setup.sh --framework); missing: " + ", ".join(missing))
        return 0
    for variant in sys.argv[1:] or list(VARIANTS):
        folder, seconds = built_tree(variant)
        print(f"{variant}: {folder}" + (f" (built in {seconds:.0f} s)" if seconds else " (cached)"), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
