#!/usr/bin/env bash
# Runs the benchmarks (after set-up). Arguments pick benchmarks by name.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
# The benchmarks share the tests' helpers (servers, installed applications).
export PYTHONPATH="$root/tests/helpers${PYTHONPATH:+:$PYTHONPATH}"
exec .venv/bin/python bench/run.py "$@"
