"""Packing a build output into an LZMA ZIP: the publisher's writer against
Python's zipfile with ZIP_LZMA on the same tree, in the same run.

The tree (BENCH_ZIP_MB megabytes, default 300) mixes incompressible binaries,
compressible binaries and text, in files of a few KB to 8 MB. Prints wall
times, the speed ratio and both compressed sizes.
"""
import os
import random
import shutil
import sys
import tempfile
import time
import zipfile

import tesmor_cmd.publish as publish

MB = 1 << 20


def make_tree(root, total):
    rng = random.Random(42)
    words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(2, 12))))
             for _ in range(4000)]
    size = 0
    i = 0
    while size < total:
        kind = ("random", "text", "binary")[i % 3]
        n = min(rng.choice([64 << 10, 512 << 10, 2 * MB, 4 * MB, 8 * MB]), total - size)
        d = os.path.join(root, f"pkg{i % 7}", kind)
        os.makedirs(d, exist_ok=True)
        if kind == "random":
            data = os.urandom(n)
        elif kind == "text":
            parts, length = [], 0
            while length < n:
                line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
                parts.append(line)
                length += len(line)
            data = "".join(parts).encode()[:n]
        else:
            block = bytes(rng.randrange(256) for _ in range(4096))
            chunks, length = [], 0
            while length < n:
                noise = os.urandom(256)
                chunks.append(block[:rng.randrange(1024, 4096)] + noise)
                length += len(chunks[-1])
            data = b"".join(chunks)[:n]
        with open(os.path.join(d, f"f{i}.{kind[:3]}"), "wb") as f:
            f.write(data)
        size += n
        i += 1
    return size


def members_of(root):
    out = []
    for dirpath, _dirs, names in os.walk(root):
        for n in names:
            full = os.path.join(dirpath, n)
            out.append((os.path.relpath(full, os.path.dirname(root)).replace(os.sep, "/"), full))
    return out


def main():
    total = int(os.environ.get("BENCH_ZIP_MB", "300")) * MB
    work = tempfile.mkdtemp(prefix="bench-zip-")
    try:
        tree = os.path.join(work, "App-1.0-Linux")
        size = make_tree(tree, total)
        members = members_of(tree)
        print(f"tree: {len(members)} files, {size / MB:.0f} MB, {os.cpu_count()} cores")

        ours = os.path.join(work, "ours.zip")
        t = time.perf_counter()
        publish._write_zip(ours, members)
        t_ours = time.perf_counter() - t

        theirs = os.path.join(work, "zipfile.zip")
        t = time.perf_counter()
        with zipfile.ZipFile(theirs, "w", compression=zipfile.ZIP_LZMA) as zf:
            for name, path in members:
                zf.write(path, name)
        t_py = time.perf_counter() - t

        s_ours, s_py = os.path.getsize(ours), os.path.getsize(theirs)
        print(f"tesmor_cmd writer:   {t_ours:8.1f} s  {s_ours / MB:9.2f} MB")
        print(f"zipfile ZIP_LZMA:    {t_py:8.1f} s  {s_py / MB:9.2f} MB")
        print(f"speed ratio: {t_py / t_ours:.2f}x (target >= 1.8x)")
        print(f"size difference: {100 * (s_ours - s_py) / s_py:+.3f}% (target within 1%)")
        with zipfile.ZipFile(ours) as zf:
            assert zf.namelist() == [n for n, _ in members]
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
