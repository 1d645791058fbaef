"""Update apply benchmarks.

1. Apply: a 2,000-file release (files of 1.5-2.5 KB in 20 folders, every one
   changed) swapped into an installation by the journaled update.sh (hard link
   to the backup, rename over), against the old `cp -rf` of the downloaded
   tree over the installation, measured in the same run on the same files.
2. Start-up cost of the journal check: check_update in an application folder
   with nothing pending returns at its first look at the installation (no
   local manifest here), so its whole time bounds what the check for an
   interrupted swap adds to every start. Target: under 5 ms.
"""
import contextlib
import io
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tesmor_cmd import auto_update as au

FILES = {f"lib/d{i // 100}/f{i}.py": 1500 + i % 1000 for i in range(2000)}
RUNS = 7


def write_tree(root, marker):
    for rel, size in FILES.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(marker * size)


def timed(cmd):
    """(wall, CPU) seconds of a command and its children."""
    r0, t0 = resource.getrusage(resource.RUSAGE_CHILDREN), time.perf_counter()
    subprocess.run(cmd, check=True)
    wall = time.perf_counter() - t0
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)


def time_journaled(tmp):
    app = tmp / "app"
    stage = app / ".tesmor-update" / "stage"
    write_tree(app, b"o")
    write_tree(stage, b"n")
    script = au._generate_update_script(str(app), str(stage), [], None, "/bin/true")
    # Run as the application leaves it, without waiting for this process.
    text = Path(script).read_text().replace("while pgrep", "while false && pgrep")
    Path(script).write_text(text.replace("nohup ", "true "))
    took = timed(["bash", script])
    assert (app / "lib/d3/f300.py").read_bytes()[:1] == b"n" and not stage.exists()
    shutil.rmtree(app)
    return took


def time_cp(tmp):
    app = tmp / "app"
    temp = tmp / "download"
    write_tree(app, b"o")
    write_tree(temp, b"n")
    took = timed(["bash", "-c", f'cp -rf "{temp}"/. "{app}"/ && rm -rf "{temp}"'])
    assert (app / "lib/d3/f300.py").read_bytes()[:1] == b"n"
    shutil.rmtree(app)
    return took


def time_idle_check(tmp):
    """Median of check_update calls that find nothing pending (microseconds)."""
    times = []
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        for _ in range(200):
            t0 = time.perf_counter()
            result = au.check_update("BenchApp", "1.0")
            times.append(time.perf_counter() - t0)
            assert result is False
    return statistics.median(times) * 1e6, max(times) * 1e6


def main():
    with tempfile.TemporaryDirectory(prefix="bench_apply_") as t:
        tmp = Path(t)
        journaled, cp = [], []
        for _ in range(RUNS):
            journaled.append(time_journaled(tmp))
            cp.append(time_cp(tmp))
        def show(name, runs):
            walls, cpus = [w for w, _ in runs], [c for _, c in runs]
            print(f"  {name}: {statistics.median(walls) * 1000:.0f} ms wall "
                  f"(range {min(walls) * 1000:.0f}-{max(walls) * 1000:.0f}), "
                  f"{statistics.median(cpus) * 1000:.0f} ms CPU")
            return statistics.median(walls)

        print(f"apply of a 2,000-file release (every file changed), median of {RUNS} runs, "
              "cleanup included:")
        j = show("journaled update.sh (link to backup, rename over)", journaled)
        c = show("baseline cp -rf over the installation            ", cp)
        print(f"  ratio: the journaled swap takes {j / c:.1f}x the time of cp -rf")
        median_us, worst_us = time_idle_check(tmp)
        print("start-up check with nothing pending (check_update up to its first return):")
        print(f"  median {median_us:.0f} us, worst of 200 {worst_us:.0f} us (target < 5 ms)")
        ok = median_us < 5000
        print(f"  target met: {ok}")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
