"""The release road, end to end, on the library's embedded defaults.

  1. `tesmor-cmd init` lays out a workspace (plus a payload: one large asset,
     small ones, one that the next release drops);
  2. `tesmor-cmd keygen` makes a signing key pair and `tesmor-cmd build`
     builds release 0.0.1: with the stand-in compiler (`build --standin`),
     or with --real-compiler with the real
     Nuitka in the framework environment (`bash scripts/setup.sh --framework`)
     and the builder.toml compiler_args of --compiler-arg (default --lto=no
     and --jobs=2);
  3. `tesmor-cmd token add` makes an upload token, `tesmor-cmd serve` starts
     the reference update server on the base URL's address (127.0.0.1:8000),
     and `tesmor-cmd publish` signs and uploads the release (the key pair and
     token live under the road folder, never in the user's config);
  4. the build is installed as an application folder;
  5. release 0.0.2 changes one block of the large asset and a few small files
     and drops one file; it is built and published;
  6. the installed application starts headless, verifies the release
     signature, updates itself (its splash status is printed), exits, and the
     update script restarts it at 0.0.2; no secret appears in any output;
  7. release 0.0.3 changes the executable the way a relinked binary changes
     (code added near its start moves everything after it; with the stand-in,
     a C file with code and a large constant table is linked into it), is
     published with patches from the releases before it, and the application
     updates itself again.

With --s3, a single-node Ceph RADOS Gateway (`bash scripts/setup.sh --s3`)
takes the update server's place: builder.toml's server_url is the bucket's
public URL and its publish_to the bucket, the publisher's key is in the
road's own AWS credentials file, and the installed application reads the
release through anonymous GETs (the download figures then stay unmeasured:
the gateway logs no sizes).

Prints which compiler built the releases, each step's time and what each
update downloaded (patches, compressed copies and plain files) against the
release size and against the plain blocks the update moved before patches.
Usage: python scripts/release_road.py [--dir DIR] [--keep] [--s3] [--real-compiler [--compiler-arg ARG]...
[--package-cache]]
"""
import argparse
import importlib.util
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BIN = Path(sys.executable).parent
TESMOR_CMD = str(BIN / "tesmor-cmd")
MIB = 1024 * 1024
APP = "roadshop"  # init names the application after the workspace
PORT = 8000


STANDIN_COMPILER = "standin_compiler"
# --small: the packages of the default include list the road's application
# uses; the others stand in as empty packages inside the workspace. PIL stays
# real in a plain build: the compiler's Pillow support evaluates PIL.Image
# while compiling django's forms.
SMALL_USED = {"vantorelle", "django", "tomlkit", "psutil", "tesmor", "tesmor_asgi", "tesmor_message",
              "tesmor_token"}


def framework_missing():
    """What the framework environment lacks for a real build: packages of the
    default include list (the workspace's own project package aside), the
    compiler, the system tools."""
    from tesmor_cmd.build import DEFAULT_INCLUDE_PACKAGES
    missing = [p for p in DEFAULT_INCLUDE_PACKAGES + ["nuitka"]
               if p != "vantorelle" and importlib.util.find_spec(p) is None]
    missing += [f"{tool} (system tool)" for tool in ("patchelf", "ccache") if shutil.which(tool) is None]
    return missing


class Road:
    def __init__(self, root, real_compiler=False, compiler_args=(), package_cache=False, s3=False, small=False):
        self.root = root
        self.small = small
        self.package_cache = package_cache
        self.s3 = s3
        self.gateway = None
        self.real_compiler = real_compiler
        self.compiler_args = list(compiler_args)
        self.build_times = []
        self.ws = root / "workspace"
        self.installed = root / "installed" / APP
        self.server_root = root / "server"
        self.server_log = root / "server.log"
        self.app_log = root / "app.log"
        self.times = []
        self.outputs = []
        self.log_mark = self.app_log_mark = 0  # where the last application run began in the logs
        self.server = None
        env = dict(os.environ)
        for var in ("GITHUB_ACTIONS", "GITEE_PIPELINE_NAME", "GITEE_REPO", "COMMUNITY_KEY",
                    "APP_NAME", "BASE_VERSION", "DJANGO_SETTINGS_MODULE"):
            env.pop(var, None)
        for var in ("TESMOR_UPLOAD_TOKEN", "TESMOR_SIGNING_KEY", "TESMOR_SERVER_URL"):
            env.pop(var, None)
        for var in [v for v in env if v.startswith("AWS_")]:
            env.pop(var, None)
        env["TESMOR_DB_PATH"] = str(root / "db.sqlite3")
        # The road's own config folder: its keys and token never touch the user's.
        env["XDG_CONFIG_HOME"] = str(root / "config")
        # The publisher keeps earlier releases' files in its cache folder.
        env["XDG_CACHE_HOME"] = str(root / "cache")
        self.env = env
        self.build_args = []  # build's options (--standin for the stand-in compiler)

    def step(self, title):
        print(f"\n== {title}", flush=True)
        self.times.append([title, time.perf_counter()])

    def end_step(self):
        self.times[-1][1] = time.perf_counter() - self.times[-1][1]

    def run(self, *args, cwd=None, env=None, check=True, log=None, quiet=False):
        """Runs a command; its output is shown at the end (last 25 lines) and,
        with log, written to that file as it comes, each line after its time
        in seconds."""
        print("$ " + " ".join(args), flush=True)
        with open(log, "w") if log else open(os.devnull, "w") as sink:
            proc = subprocess.Popen(args, cwd=cwd or self.ws, env=env or self.env, text=True,
                                    errors="replace", stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            lines = []
            start = time.monotonic()
            for line in proc.stdout:
                lines.append(line.rstrip("\n"))
                sink.write(f"{time.monotonic() - start:8.1f} {line}")
                sink.flush()
            proc.wait()
        proc.stdout = "\n".join(lines)
        if not quiet:  # output kept for the check that no secret was shown
            self.outputs.append(proc.stdout)
        if log:
            print(f"  (output in {log})")
        shown = [l for l in lines if not l.startswith("[builder] Tesmor args:")]
        if quiet:  # output holding a secret
            shown = []
        for line in shown[-25:]:
            print("  " + line)
        if check and proc.returncode != 0:
            raise SystemExit(f"road: '{' '.join(args)}' failed with exit status {proc.returncode}")
        return proc

    # -- steps ---------------------------------------------------------------

    def init_workspace(self):
        self.ws.mkdir(parents=True)
        self.run(TESMOR_CMD, "init", "roadshop")
        assets = self.ws / "assets"
        (assets / "notes").mkdir(parents=True)
        rnd = __import__("random").Random(7)
        (assets / "core.bin").write_bytes(rnd.randbytes(24 * MIB))
        for i in range(40):
            (assets / "notes" / f"note{i:02}.txt").write_text(f"note {i}\n" * (50 + i))
        (assets / "legacy.txt").write_text("only in the first release\n")
        self.set_data_files(["assets/core.bin", "assets/legacy.txt"]
                            + [f"assets/notes/note{i:02}.txt" for i in range(40)])

    def set_data_files(self, files):
        self.set_build_setting("include_data_files", [f"{f}={f}" for f in files])

    def set_build_setting(self, key, value):
        import tomlkit
        path = self.ws / "builder.toml"
        doc = tomlkit.parse(path.read_text(encoding="utf-8"))
        doc.setdefault("build", tomlkit.table())[key] = value
        path.write_text(tomlkit.dumps(doc), encoding="utf-8")

    def choose_compiler(self):
        if self.real_compiler:
            missing = framework_missing()
            if missing:
                raise SystemExit("road: --real-compiler needs the framework environment "
                                 "(bash scripts/setup.sh --framework); missing: " + ", ".join(missing))
            self.env.pop("TESMOR_COMPILER", None)
            self.set_build_setting("compiler_args", self.compiler_args)
            if self.package_cache:
                self.set_build_setting("package_cache", True)
                # The developer's package cache: what the mode reuses from
                # build to build and workspace to workspace.
                user_cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "tesmor" / "packages"
                user_cache.mkdir(parents=True, exist_ok=True)
                (self.root / "cache" / "tesmor").mkdir(parents=True, exist_ok=True)
                (self.root / "cache" / "tesmor" / "packages").symlink_to(user_cache)
            if self.small:
                from tesmor_cmd.build import DEFAULT_INCLUDE_PACKAGES
                used = SMALL_USED | (set() if self.package_cache else {"PIL"})
                stubs = [p for p in DEFAULT_INCLUDE_PACKAGES if p not in used]
                for name in stubs:
                    (self.ws / name).mkdir()
                    (self.ws / name / "__init__.py").write_text("# not used by this application\n")
                # django.contrib.gis imports numpy; this application has no use for it.
                self.set_build_setting("nofollow_import_to", ["numpy"])
                print(f"small workspace: {len(stubs)} packages of the include list this application "
                      f"never imports stand in as empty packages ({', '.join(stubs)})")
            print("compiler: the real compiler (python -m nuitka), compiler_args = "
                  f"{self.compiler_args}" + (", package_cache = true" if self.package_cache else ""))
            return
        self.write_engine(added_functions=0)
        self.env["STANDIN_HOST_SOURCES"] = str(self.root / "engine.c")
        # build --standin: the stand-in compiles nothing, so packages of the
        # default include list that this machine lacks are passed over.
        self.build_args = ["--standin"]
        missing = [p for p in framework_missing() if "(" not in p and p != "nuitka"]
        print(f"compiler: the STAND-IN compiler (TESMOR_COMPILER={STANDIN_COMPILER}): 'tesmor-cmd build --standin' "
              "lays out the application folder without compiling; --real-compiler uses the real one"
              + (f"; {len(missing)} packages not installed here are passed over" if missing else ""))

    def keygen(self):
        """The road's own signing key pair: the secret key in its config
        folder, the public key in the workspace (shipped by every build)."""
        self.run(TESMOR_CMD, "keygen")

    def build(self):
        log = self.root / f"build-{len(self.build_times) + 1}.log"
        proc = self.run(TESMOR_CMD, "build", *self.build_args, log=log)
        cache = ""
        for line in proc.stdout.splitlines():
            if re.match(r"\[builder\] package cache: \d+ package\(s\) reused", line):
                cache = "; " + line[len("[builder] "):]
            if line.startswith("[builder] total build time:"):
                self.build_times.append(line[len("[builder] total build time: "):] + cache)

    def start_server(self):
        port_must_be_free()
        log = open(self.server_log, "w")
        self.server = subprocess.Popen([TESMOR_CMD, "serve", "--root", str(self.server_root),
                                        "--port", str(PORT)], stdout=log, stderr=subprocess.STDOUT,
                                       env=self.env)
        end = time.monotonic() + 20
        while time.monotonic() < end:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", PORT)) == 0:
                    print(f"server: http://127.0.0.1:{PORT}/ serving {self.server_root}")
                    return
            if self.server.poll() is not None:
                break
            time.sleep(0.1)
        raise SystemExit("road: the update server did not start:\n" + self.server_log.read_text())

    def make_token(self):
        """An upload token for the workspace's area, stored where the
        publisher looks for it (the road's config folder)."""
        self.server_root.mkdir(parents=True, exist_ok=True)
        out = self.run(TESMOR_CMD, "token", "add", "*", "--root", str(self.server_root), quiet=True).stdout
        token = next(l for l in out.splitlines() if l.startswith("tsm_"))
        path = self.root / "config" / "tesmor" / "upload_token"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.touch(mode=0o600)
        path.write_text(token + "\n")
        print(f"upload token stored in {path}")

    def start_object_store(self):
        """The gateway, a bucket readable by anyone under the road's prefix,
        the publisher's key in the road's AWS credentials file, and the
        workspace pointed at both (builder.toml's server_url and publish_to)."""
        sys.path.insert(0, str(REPO / "tests" / "helpers"))
        from tesmor_testing.rgw import GatewayUnavailable, RadosGateway
        try:
            self.gateway = RadosGateway(self.root / "gateway").start()
        except GatewayUnavailable as e:
            raise SystemExit(f"road: no RADOS Gateway: {e}")
        gw = self.gateway
        gw.public_read("road/")
        credentials = self.root / "aws" / "credentials"
        credentials.parent.mkdir()
        credentials.touch(mode=0o600)
        credentials.write_text(f"[road]\naws_access_key_id = {gw.access_key}\n"
                               f"aws_secret_access_key = {gw.secret_key}\n")
        self.env.update(AWS_SHARED_CREDENTIALS_FILE=str(credentials), AWS_PROFILE="road",
                        AWS_ENDPOINT_URL=gw.endpoint, AWS_REGION="us-east-1")
        self.set_build_setting("server_url", f"{gw.endpoint}/{gw.bucket}/road/")
        self.set_build_setting("publish_to", f"s3://{gw.bucket}/road")
        print(f"object store: {gw.endpoint}/{gw.bucket}/road/ (public read), publisher key in {credentials}")

    def publish(self):
        self.run(TESMOR_CMD, "publish", "linux", "road-code")

    def install(self):
        src = self.release_folder("0.0.1")
        self.installed.parent.mkdir(parents=True)
        shutil.copytree(src, self.installed, symlinks=True)
        print(f"installed {src.name} -> {self.installed}")

    def next_release(self):
        core = self.ws / "assets" / "core.bin"
        with open(core, "r+b") as f:  # one block changes
            f.seek(5 * MIB + 1000)
            f.write(b"release 0.0.2" * 300)
        for i in (3, 17, 29):
            with open(self.ws / "assets" / "notes" / f"note{i:02}.txt", "a") as f:
                f.write("changed in 0.0.2\n")
        (self.ws / "assets" / "legacy.txt").unlink()
        self.set_data_files(["assets/core.bin"] + [f"assets/notes/note{i:02}.txt" for i in range(40)])
        launcher = self.ws / "launcher.py"
        text = launcher.read_text(encoding="utf-8")
        launcher.write_text(re.sub(r'(?m)^version = "[^"]*"', 'version = "0.0.2"', text), encoding="utf-8")

    def write_engine(self, added_functions):
        """engine.c, linked into the stand-in's executable: code, then an
        8 MiB table of constants (bytes with the spread of machine code)
        that every function added before it moves."""
        blob = self.root / "engine.bin"
        if not blob.exists():
            rnd = __import__("random").Random(11)
            blob.write_bytes(rnd.randbytes(8 * MIB).translate(bytes(b & 0x3f for b in range(256))))
        added = "".join(f"int road_added_{i}(int x) {{ return x * {i + 3} + road_engine_byte(x + {i}); }}\n"
                        for i in range(added_functions))
        (self.root / "engine.c").write_text(
            "int road_engine_byte(int i);\n" + added +
            '__asm__(".section .rodata\\n.balign 16\\n.global road_engine\\nroad_engine:\\n'
            f'.incbin \\"{blob}\\"\\n.previous\\n");\n'
            "extern const unsigned char road_engine[];\n"
            "int road_engine_byte(int i) { return road_engine[i & 0xffff]; }\n")

    def third_release(self):
        """Release 0.0.3: new code near the start of the executable."""
        if self.real_compiler:  # one new view function, the change a developer makes most
            with open(self.ws / "vantorelle" / "home" / "views.py", "a", encoding="utf-8") as f:
                f.write("\n\ndef latest(request):\n    \"\"\"The latest note's title.\"\"\"\n"
                        "    note = Note.objects.order_by(\"-id\").first()\n"
                        "    return JsonResponse({\"latest\": note.title if note else None})\n")
        else:
            self.write_engine(added_functions=400)
        launcher = self.ws / "launcher.py"
        text = launcher.read_text(encoding="utf-8")
        launcher.write_text(re.sub(r'(?m)^version = "[^"]*"', 'version = "0.0.3"', text), encoding="utf-8")

    def run_installed_app(self, version="0.0.2"):
        self.log_mark = self.server_log.stat().st_size if self.server_log.exists() else 0
        env = dict(self.env, TESMOR_APP_LOG=str(self.app_log), TESMOR_NO_SERVER="1")
        if not self.real_compiler:  # the stand-in's application runs on this interpreter's packages
            paths = sysconfig.get_paths()
            env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys([paths["platlib"], paths["purelib"]]))
        else:
            env.pop("PYTHONPATH", None)
        env.pop("DISPLAY", None)  # console splash: its status lines go to the log
        exe = self.installed / APP
        print(f"$ {exe}")
        first = subprocess.run([str(exe)], env=env, timeout=300)
        if first.returncode != 0:
            raise SystemExit(f"road: the application exited with {first.returncode}:\n"
                             + self.app_log.read_text())
        # The update script waits for the application to exit, swaps the files
        # in and restarts it; the restarted application logs its version.
        end = time.monotonic() + 120
        ready = f"[{APP}] {version} ready"
        while time.monotonic() < end:
            text = self.app_log.read_text() if self.app_log.exists() else ""
            if ready in text and not (self.installed / "update.sh").exists():
                break
            time.sleep(0.2)
        text = self.app_log.read_text()
        for line in text[self.app_log_mark:].splitlines():
            print("  app| " + line)
        self.app_log_mark = len(text)
        if ready not in text:
            crash = self.installed / "update_crash.log"
            raise SystemExit(f"road: the application did not come back at {version}"
                             + (":\n" + crash.read_text() if crash.exists() else ""))

    # -- checks and report ---------------------------------------------------

    def release_folder(self, version):
        return self.ws / "build" / f"{APP}-{version}-Linux"

    def verify(self, version="0.0.2"):
        new = self.release_folder(version)
        want = {p.relative_to(new): p for p in new.rglob("*") if p.is_file()}
        have = {p.relative_to(self.installed): p for p in self.installed.rglob("*") if p.is_file()}
        extra = {str(r) for r in set(have) - set(want)}
        if set(want) - set(have):
            raise SystemExit(f"road: installation lacks {sorted(map(str, set(want) - set(have)))}")
        def same(rel, built, got):
            if rel.name.startswith("manifest--"):
                # The installation has the served manifest: the built one
                # with the patches and compressed copies described.
                served = json.loads(got.read_text(encoding="utf-8"))
                served.pop("delta", None)
                return served == json.loads(built.read_text(encoding="utf-8"))
            return built.read_bytes() == got.read_bytes()
        different = [str(r) for r, p in want.items() if not same(r, p, have[r])]
        if different:
            raise SystemExit(f"road: installed files differ from the release: {different}")
        if "assets/legacy.txt" in extra:
            raise SystemExit("road: the dropped file is still installed")
        print(f"installation matches release {version} byte for byte ({len(want)} files); "
              f"assets/legacy.txt removed; left alone: {sorted(extra) or 'nothing'}")
        return sum(p.stat().st_size for p in want.values())

    def downloaded_bytes(self, version="0.0.2", since=0):
        """Body bytes the server sent for GETs of the version folder and of
        patches and compressed copies, from the log offset since on; and
        the number of those requests."""
        if self.s3:  # the gateway logs no sizes
            return None, None
        total = requests = 0
        with open(self.server_log, "rb") as f:
            f.seek(since)
            text = f.read().decode("utf-8", "replace")
        for line in text.splitlines():
            m = re.match(r"\[server\] GET (\S+) (\d{3}) (\d+)", line)
            if m and (f"/{APP}-{version}-Linux/" in m.group(1) or "/media/update/delta/" in m.group(1)):
                total += int(m.group(3))
                requests += 1
        return total, requests

    def plain_blocks_bytes(self, old, new):
        """What the update moved before patches: every changed file whole, and
        of a large file only its changed 1 MiB blocks."""
        def manifest(version):
            folder = self.release_folder(version)
            return json.loads(next(folder.glob("manifest--*.json")).read_text())["files"]
        a, b = manifest(old), manifest(new)
        folder = self.release_folder(new)
        total = 0
        for path, entry in b.items():
            before = a.get(path)
            if isinstance(entry, str):
                total += 0 if entry == before else (folder / path).stat().st_size
                continue
            old_blocks = before["blocks"] if isinstance(before, dict) else []
            for i, h in enumerate(entry["blocks"]):
                if i >= len(old_blocks) or old_blocks[i] != h:
                    total += min(MIB, entry["size"] - i * MIB)
        return total

    def check_signature_and_secrets(self):
        """The installed application verified the release signature, and no
        secret (the access key, the upload token, the secret signing key)
        appears in any output of the road."""
        app_log = self.app_log.read_text()
        if "[Update] Release signature verified" not in app_log:
            raise SystemExit("road: the application did not verify the release signature")
        key = json.loads((self.release_folder("0.0.2") / "build.json").read_text())["COMMUNITY_KEY"]
        token = None if self.s3 else (self.root / "config" / "tesmor" / "upload_token").read_text().strip()
        secret = (self.root / "config" / "tesmor" / "signing.key").read_text().splitlines()[1]
        texts = self.outputs + [app_log] + ([] if self.s3 else [self.server_log.read_text()])
        secrets = [("access key", key), ("secret key", secret)]
        secrets += [("object store secret key", self.gateway.secret_key)] if self.s3 else [("upload token", token)]
        for name, value in secrets:
            if any(value in t for t in texts):
                raise SystemExit(f"road: the {name} appears in the output")
        print("the update was verified: release signature checked by the installed application; "
              "no secret in any output")

    def stop_server(self):
        if self.gateway:
            self.gateway.stop()
        if self.server and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.server.kill()


def port_must_be_free():
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", PORT)) == 0:
            raise SystemExit(f"road: port {PORT} is busy; the base URL's server must run there "
                             f"(free it with 'tesmor-cmd killport {PORT}')")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", help="road folder (default: build/road in the repository)")
    parser.add_argument("--keep", action="store_true", help="keep the road folder afterwards")
    parser.add_argument("--s3", action="store_true",
                        help="publish to a RADOS Gateway instead of the update server "
                             "(needs bash scripts/setup.sh --s3)")
    parser.add_argument("--real-compiler", action="store_true",
                        help="build with the real compiler (needs bash scripts/setup.sh --framework)")
    parser.add_argument("--compiler-arg", action="append", dest="compiler_args", metavar="ARG",
                        help="a builder.toml compiler_args entry for --real-compiler, written "
                             "--compiler-arg=--lto=yes (repeatable; default: --lto=no --jobs=2)")
    parser.add_argument("--package-cache", action="store_true",
                        help="with --real-compiler: builder.toml package_cache = true (third-party "
                             "packages compiled once into the user's package cache and reused)")
    parser.add_argument("--small", action="store_true",
                        help="with --real-compiler: the include list's packages the application never "
                             "imports stand in as empty packages (a build in minutes, not an hour)")
    args = parser.parse_args()
    if (args.compiler_args or args.package_cache or args.small) and not args.real_compiler:
        parser.error("--compiler-arg, --package-cache and --small need --real-compiler")
    if not args.s3:
        port_must_be_free()  # before any work, not at the sixth step
    root = Path(args.dir or REPO / "build" / "road").resolve()
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    road = Road(root, args.real_compiler, args.compiler_args or ["--lto=no", "--jobs=2"], args.package_cache,
                s3=args.s3, small=args.small)
    try:
        steps = [
            ("init a workspace", road.init_workspace),
            ("choose the compiler", road.choose_compiler),
            ("make a signing key pair", road.keygen),
            *([("start the object store", road.start_object_store)] if args.s3 else []),
            ("build release 0.0.1", road.build),
            *([] if args.s3 else [("make an upload token", road.make_token),
                                  ("start the update server", road.start_server)]),
            ("publish release 0.0.1", road.publish),
            ("install release 0.0.1", road.install),
            ("make release 0.0.2", road.next_release),
            ("build release 0.0.2", road.build),
            ("publish release 0.0.2", road.publish),
            ("start the installed application (self-update)", road.run_installed_app),
        ]
        for title, fn in steps:
            road.step(title)
            fn()
            road.end_step()
        release_size = road.verify()
        got, _ = road.downloaded_bytes("0.0.2", road.log_mark)
        steps = [
            ("make release 0.0.3 (new code near the executable's start)", road.third_release),
            ("build release 0.0.3", road.build),
            ("publish release 0.0.3", road.publish),
            ("start the installed application (second self-update)", lambda: road.run_installed_app("0.0.3")),
        ]
        for title, fn in steps:
            road.step(title)
            fn()
            road.end_step()
        third_size = road.verify("0.0.3")
        third, third_requests = road.downloaded_bytes("0.0.3", road.log_mark)
    finally:
        road.stop_server()
    road.check_signature_and_secrets()
    print("\n== report")
    print("  compiler: " + ("the real compiler (nuitka), compiler_args = " + str(road.compiler_args)
                            + (", package_cache = true" if road.package_cache else "")
                            + (", small workspace" if road.small else "")
                            if road.real_compiler else f"the stand-in ({STANDIN_COMPILER})"))
    for i, t in enumerate(road.build_times, 1):
        print(f"  build {i}: {t}")
    for title, seconds in road.times:
        print(f"  {seconds:7.2f} s  {title}")
    if args.s3:
        print(f"  releases of {release_size:,} and {third_size:,} bytes updated from the object store "
              "(the gateway logs no download sizes)")
    else:
        print(f"  update downloaded {got:,} bytes of a {release_size:,}-byte release "
              f"({got / release_size:.1%}; whole-file download would move {release_size:,}; "
              f"plain blocks would move {road.plain_blocks_bytes('0.0.1', '0.0.2'):,})")
        plain = road.plain_blocks_bytes("0.0.2", "0.0.3")
        print(f"  update to 0.0.3 (executable relinked) downloaded {third:,} bytes in {third_requests} requests "
              f"of a {third_size:,}-byte release; plain blocks would move {plain:,} "
              f"({third / max(plain, 1):.1%} of that)")
    if not args.keep:
        shutil.rmtree(root / "installed", ignore_errors=True)
    print("release road: OK")


if __name__ == "__main__":
    main()
