#!/usr/bin/env bash
# The main job: sets everything up (see setup.sh), then runs the whole release
# road on the library's embedded defaults (server on 127.0.0.1:8000).
# --real-compiler builds with the real compiler in the framework environment,
# which it installs first (setup.sh --framework). --s3 publishes to a Ceph
# RADOS Gateway in place of the update server (setup.sh --s3 installs it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
setup_args=()
for arg in "$@"; do
  [ "$arg" = "--real-compiler" ] && setup_args+=(--framework)
  [ "$arg" = "--s3" ] && setup_args+=(--s3)
done
bash scripts/setup.sh "${setup_args[@]}"
exec .venv/bin/python scripts/release_road.py "$@"
