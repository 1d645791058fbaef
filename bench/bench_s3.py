"""Publishing to an object store: a 300 MB build (four 50 MB libraries and
2000 files of 50 KB) put into a RADOS Gateway by `tesmor-cmd publish --to
s3://...` against `rclone copy` of the same folder (its default settings:
4 transfers, and as a second baseline 8 transfers like the publisher's 8
connections), in the same run and into the same gateway; then a re-publish
of the unchanged release, which must send no file data.

Prints seconds and MB/s for each, the throughput ratio, and the re-publish's
time. BENCH_S3_ROUNDS (default 1) repeats the pair and keeps each one's best;
BENCH_S3_FILES=system publishes this machine's libraries and compiled Python
modules instead of random bytes; BENCH_S3_LEVEL sets the compressed copies'
zstd level (builder.toml's compress_level).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tesmor_testing.publishing import make_build
from tesmor_testing.rgw import GatewayUnavailable, RadosGateway

ROUNDS = int(os.environ.get("BENCH_S3_ROUNDS", "1"))
TESMOR_CMD = str(Path(sys.executable).parent / "tesmor-cmd")


def timed(cmd, **kwargs):
    """Runs cmd to its end; its wall time in seconds and its result."""
    t0 = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    return time.perf_counter() - t0, r


def failed(r):
    print(r.stdout + r.stderr)
    return 1


def main():
    if not shutil.which("rclone"):
        print("rclone is not installed (bash scripts/setup.sh --s3)")
        return 1
    with tempfile.TemporaryDirectory(prefix="bench_s3_") as tmp:
        tmp = Path(tmp)
        try:
            gw = RadosGateway(tmp / "gw").start()
        except GatewayUnavailable as e:
            print(f"no RADOS Gateway: {e}")
            return 1
        try:
            return run(gw, tmp)
        finally:
            gw.stop()


def build_files():
    """Random bytes (which don't compress: the patch step leaves them plain),
    or with BENCH_S3_FILES=system this machine's own libraries and compiled
    Python modules (which do: the step makes a compressed copy of each)."""
    if os.environ.get("BENCH_S3_FILES") != "system":
        files = {f"lib/big{i}.so": os.urandom(50 << 20) for i in range(4)}
        files.update({f"pkg/m{i // 100}/f{i}.pyc": os.urandom(50 << 10) for i in range(2000)})
        return files
    files, size = {}, 0
    libs = sorted((p for p in Path("/usr/lib/x86_64-linux-gnu").glob("*.so*") if p.is_file() and not p.is_symlink()),
                  key=lambda p: -p.stat().st_size)
    for p in libs:
        if size > 210e6:
            break
        files[f"lib/{p.name}"] = p.read_bytes()
        size += len(files[f"lib/{p.name}"])
    for n, p in enumerate(sorted(Path("/usr/lib").glob("python3*/**/*.pyc"))):
        if size > 312e6 or n >= 2000:
            break
        files[f"pkg/m{n // 100}/{n}-{p.name}"] = p.read_bytes()
        size += len(files[f"pkg/m{n // 100}/{n}-{p.name}"])
    return files


def run(gw, tmp):
    ws = tmp / "ws"
    ws.mkdir()
    files = build_files()
    folder, _ = make_build(ws, files=files)
    if os.environ.get("BENCH_S3_LEVEL"):
        (ws / "builder.toml").write_text(f"[build]\ncompress_level = {int(os.environ['BENCH_S3_LEVEL'])}\n")
    del files
    size = sum(p.stat().st_size for p in folder.rglob("*") if p.is_file())
    # A cache of its own, emptied each round: every first publish makes its
    # compressed copies.
    env = dict(os.environ, **gw.env(), XDG_CONFIG_HOME=str(tmp / "config"), XDG_CACHE_HOME=str(tmp / "cache"))
    rclone_env = dict(os.environ, RCLONE_CONFIG=str(tmp / "rclone.conf"), RCLONE_S3_PROVIDER="Ceph",
                      RCLONE_S3_ENDPOINT=gw.endpoint, RCLONE_S3_ACCESS_KEY_ID=gw.access_key,
                      RCLONE_S3_SECRET_ACCESS_KEY=gw.secret_key, RCLONE_S3_REGION="us-east-1")
    # The gateway speaks plain HTTP: a CA bundle from the environment only
    # trips the AWS SDK inside rclone.
    rclone_env.pop("AWS_CA_BUNDLE", None)
    print(f"build: {size / 1e6:.0f} MB in {sum(1 for p in folder.rglob('*') if p.is_file())} files")

    best_t, best_r, best_r8, again, extra = float("inf"), float("inf"), float("inf"), None, 0
    for n in range(ROUNDS):
        gw.empty_bucket()
        shutil.rmtree(tmp / "cache", ignore_errors=True)
        publish = [TESMOR_CMD, "publish", "--to", f"s3://{gw.bucket}/tesmor", "linux", ""]
        t_tesmor, r = timed(publish, cwd=ws, env=env)
        if r.returncode != 0:
            return failed(r)
        t_rclone, r = timed(["rclone", "copy", str(folder), f":s3:{gw.bucket}/rclone/{folder.name}"],
                            env=rclone_env)
        if r.returncode != 0:
            return failed(r)
        t_rclone8, r = timed(["rclone", "copy", "--transfers", "8", "--s3-upload-concurrency", "8", str(folder),
                              f":s3:{gw.bucket}/rclone8/{folder.name}"], env=rclone_env)
        if r.returncode != 0:
            return failed(r)
        best_t, best_r, best_r8 = min(best_t, t_tesmor), min(best_r, t_rclone), min(best_r8, t_rclone8)
        # What the publisher puts besides the build: its compressed copies
        # and patches (delta/), made and sent within the same command.
        extra = sum(p.stat().st_size for p in (ws / "publish" / "delta").rglob("*") if p.is_file()) \
            if (ws / "publish" / "delta").is_dir() else 0
        t_again, r = timed(publish, cwd=ws, env=env)
        if r.returncode != 0 or "nothing uploaded" not in r.stdout:
            return failed(r)
        again = t_again if again is None else min(again, t_again)

    mb = size / 1e6
    print(f"tesmor-cmd publish --to s3://  {best_t:6.2f} s  {mb / best_t:7.1f} MB/s")
    print(f"rclone copy                    {best_r:6.2f} s  {mb / best_r:7.1f} MB/s")
    print(f"rclone copy --transfers 8      {best_r8:6.2f} s  {mb / best_r8:7.1f} MB/s")
    print(f"throughput ratio (tesmor / rclone): {best_r / best_t:.2f}, against 8 transfers "
          f"{best_r8 / best_t:.2f}  (target: at least 1)")
    if extra:
        print(f"the publisher also put {extra / 1e6:.0f} MB of compressed copies and patches: "
              f"{(size + extra) / 1e6 / best_t:.1f} MB/s into the store, "
              f"{(size + extra) / size * best_r / best_t:.2f}x rclone's rate")
    print(f"re-publish of the unchanged release: {again:.2f} s, no file data sent  (target: under 2 s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
