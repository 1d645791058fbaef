#!/usr/bin/env bash
# Runs the benchmarks (after set-up). Arguments pick benchmarks by name.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# The object-store benchmark needs Ceph and rclone.
setup_args=()
for arg in "$@"; do [ "$arg" = s3 ] && setup_args=(--s3); done
bash scripts/setup.sh "${setup_args[@]}"
# The benchmarks share the tests' helpers (servers, installed applications).
export PYTHONPATH="$root/tests/helpers${PYTHONPATH:+:$PYTHONPATH}"
exec .venv/bin/python bench/run.py "$@"
