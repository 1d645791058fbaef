#!/usr/bin/env bash
# Installs everything the project needs into this machine and into .venv at the
# repository root, then builds and installs the tesmor_cmd extension. Safe to run
# again: every step is skipped when what it would install is already there.
#
#   --framework   also installs the framework environment a real build needs:
#                 the PyPI packages of the builder's default include list and
#                 the compiler at pinned versions (requirements-framework.txt),
#                 and ccache (the compiler's C cache) from Debian. The
#                 framework's in-house packages are always installed as
#                 stand-ins (standins/).
#   --s3          also installs Ceph (monitor, OSD, RADOS Gateway) for the
#                 object-store tests, and rclone for the object-store benchmark.
set -euo pipefail
framework=0
s3=0
for arg in "$@"; do
  case "$arg" in
    --framework) framework=1 ;;
    --s3) s3=1 ;;
    *) echo "usage: bash scripts/setup.sh [--framework] [--s3]" >&2; exit 2 ;;
  esac
done
# Quiet pip about index locations this machine may not have.
export PIP_DISABLE_PIP_VERSION_CHECK=1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

apt_packages=(g++ pkg-config libssl-dev libcurl4-openssl-dev liblzma-dev zlib1g-dev
  rapidjson-dev libtomlplusplus-dev libcpp-httplib-dev libgtest-dev nginx-light 7zip patchelf
  libsodium-dev minisign libzstd-dev libdivsufsort-dev ccache
  bsdiff)  # bsdiff: the baseline of the patch benchmark
if ((s3)); then apt_packages+=(ceph-mon ceph-osd radosgw ceph-common rclone); fi
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv"
  python3 -m venv .venv
fi
py=.venv/bin/python
stamp_dir=.venv/.tesmor-stamps
mkdir -p "$stamp_dir"

stamp_of() { cat "$@" 2>/dev/null | sha256sum | cut -d' ' -f1; }

req_stamp=$(stamp_of requirements-dev.txt)
if [ "$(cat "$stamp_dir/requirements" 2>/dev/null)" != "$req_stamp" ]; then
  echo "setup: installing Python packages into .venv"
  "$py" -m pip install -q -r requirements-dev.txt 2>&1 | { grep -v "^WARNING: Location" || true; }
  echo "$req_stamp" > "$stamp_dir/requirements"
fi

if ((framework)); then
  fw_stamp=$(stamp_of requirements-framework.txt)
  if [ "$(cat "$stamp_dir/framework" 2>/dev/null)" != "$fw_stamp" ]; then
    echo "setup: installing the framework environment (requirements-framework.txt)"
    "$py" -m pip install -q -r requirements-framework.txt 2>&1 | { grep -v "^WARNING: Location" || true; }
    echo "$fw_stamp" > "$stamp_dir/framework"
  fi
fi

# Stand-ins for the framework's own packages, installed editable so the tests
# and the release road always see the checked-out version.
standin_stamp=$(find standins -name setup.py -o -name pyproject.toml | sort | xargs cat | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp_dir/standins" 2>/dev/null)" != "$standin_stamp" ]; then
  echo "setup: installing the framework stand-ins"
  for d in standins/*/; do
    [ -f "$d/pyproject.toml" ] || [ -f "$d/setup.py" ] || continue
    "$py" -m pip install -q --no-build-isolation --no-deps -e "$d"
  done
  echo "$standin_stamp" > "$stamp_dir/standins"
fi

# ccache keeps compiled objects between builds (and between clones: paths are
# taken relative to the repository root).
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache} CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
fi

# C++ unit tests are not part of the extension.
ext_stamp=$(find CMakeLists.txt pyproject.toml src tesmor_cmd/__main__.py -type f ! -name '*_test.cc' | sort | xargs cat | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp_dir/extension" 2>/dev/null)" != "$ext_stamp" ] \
   || ! "$py" -c "import tesmor_cmd" 2>/dev/null; then
  # A first build takes minutes: the build tool's progress lines ([n/N] and
  # what is compiled) are shown as they come; the whole log is kept and shown
  # when the build fails.
  echo "setup: building the tesmor_cmd extension (a first build takes several minutes)"
  build_log=$(mktemp)
  set +e
  PATH="$root/.venv/bin:$PATH" CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) \
    "$py" -m pip install -v --no-build-isolation --no-deps . > >(tee "$build_log" \
      | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' | sed -u -E 's/^ *(\[[0-9]+\/[0-9]+\]) ([A-Za-z]+ [A-Za-z+]+ object )?/setup:   \1 /') 2>&1
  status=$?
  set -e
  wait  # the progress filter has printed everything
  if ((status != 0)); then
    echo "setup: the extension build failed (exit $status); its log:" >&2
    tail -n 60 "$build_log" >&2
    rm -f "$build_log"
    exit "$status"
  fi
  rm -f "$build_log"
  echo "setup: the tesmor_cmd extension is built and installed"
  echo "$ext_stamp" > "$stamp_dir/extension"
fi
