#!/usr/bin/env bash
# The main job: sets everything up (see setup.sh), then runs the whole release
# road on the library's embedded defaults (server on 127.0.0.1:8000).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
exec .venv/bin/python scripts/release_road.py "$@"
