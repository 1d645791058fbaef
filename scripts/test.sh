#!/usr/bin/env bash
# Sets everything up (see setup.sh), then runs the C++ unit tests and the
# behaviour tests (with the object-store ones: Ceph is installed too). Extra
# arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh --s3
export PATH="$root/.venv/bin:$PATH"
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache} CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
fi

cmake -S . -B build/cpptests -G Ninja -DTESMOR_PYTHON=OFF -DTESMOR_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpptests -j "$(nproc)"
ctest --test-dir build/cpptests --output-on-failure -j "$(nproc)" --progress

.venv/bin/python -m pytest -q -p no:cacheprovider tests "$@"
