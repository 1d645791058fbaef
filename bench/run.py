"""Runs every benchmark (bench/bench_*.py) in turn, each in its own process.

Usage: .venv/bin/python bench/run.py [name ...]   (name: e.g. manifest, update)
Each benchmark prints its own figures and the ratio against its baseline,
measured in the same run. The build benchmark (real compiler builds, tens of
minutes) runs only when named.
"""
import subprocess
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
wanted = set(sys.argv[1:])
ONLY_WHEN_NAMED = {"build"}
status = 0
for script in sorted(here.glob("bench_*.py")):
    name = script.stem[len("bench_"):]
    if (wanted and name not in wanted) or (not wanted and name in ONLY_WHEN_NAMED):
        continue
    print(f"=== {name} ===", flush=True)
    status |= subprocess.call([sys.executable, str(script)])
sys.exit(status)
