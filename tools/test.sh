#!/usr/bin/env bash
# Sets up everything on a fresh machine, builds, and runs every test:
# Debian packages the tests need, one virtual environment per CPython version
# with the pinned packages, the native tests (plain and under ASan/UBSan), a
# short run of every fuzz target, one stable-ABI wheel, and the Python suite on
# CPython 3.12 and 3.13 against it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS
say() { printf '\n==> %s\n' "$*"; }
# In CI every tool of the run must be there; by hand a missing compiler or
# emulator only narrows the run, with a warning.
need() {
  if [ "${CI:-}" = true ]; then
    printf 'error: %s\n' "$*" >&2
    exit 1
  fi
  printf 'warning: %s\n' "$*" >&2
}
# LUMA_MODULES="kettrin;fennick" restricts the build to some module folders.
MODULE_ARGS=()
WHEEL_ARGS=()
if [ -n "${LUMA_MODULES+set}" ]; then
  MODULE_ARGS=(-DLUMA_MODULES="$LUMA_MODULES")
  WHEEL_ARGS=(-Ccmake.define.LUMA_MODULES="$LUMA_MODULES")
fi
VERSIONS="3.12 3.13"
. tools/setup.sh

# --- Debian packages (they bring the tools checked next) ---------------------
install_debian_packages tools/apt-run.txt tools/apt-test.txt

# --- Tools -------------------------------------------------------------------
# Checked before the Python environments are set up, so that a missing tool
# stops the run before anything is downloaded.
SANITIZE_CXX=$(command -v clang++-16 || true)
if [ -z "$SANITIZE_CXX" ]; then
  need "clang++-16 is missing: the sanitized native tests are built with the default compiler"
  SANITIZE_CXX=$(command -v c++)
fi
WINDOWS_BUILD=yes
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || [ ! -x /usr/lib/wine/wine64 ]; then
  need "MinGW-w64 (posix) or Wine is missing: the Windows build of the native tests does not run"
  WINDOWS_BUILD=no
fi
if ! command -v clang-format-16 >/dev/null; then
  echo "error: clang-format-16 is missing" >&2
  exit 1
fi

# --- Python environments: one per CPython version, every pinned package ------
for v in $VERSIONS; do
  python_env "$v" -r requirements/pins.txt
done

# --- Formatting ---------------------------------------------------------------
# The C++ sources as .clang-format lays them out.
say "formatting (clang-format-16)"
git ls-files -z -- '*.cpp' '*.hpp' '*.h' | xargs -0 -r clang-format-16 --dry-run --Werror

BUILD_PY=$ROOT/.venv/py3.12/bin/python
export PATH="$ROOT/.venv/py3.12/bin:$PATH"   # the pinned cmake and ninja

# --- Native tests -----------------------------------------------------------
# Plain with the default compiler (GCC); under ASan and UBSan with clang, so
# the code is kept honest by a second compiler too.
for flavour in plain sanitized; do
  dir=build/native-$flavour
  extra=()
  if [ "$flavour" = sanitized ]; then
    dir=build/native-sanitized-$(basename "$SANITIZE_CXX")
    extra=(-DLUMA_SANITIZE=address,undefined -DCMAKE_CXX_COMPILER="$SANITIZE_CXX")
  fi
  say "native tests ($flavour)"
  cmake -S . -B "$dir" -G Ninja -DLUMA_PYTHON=OFF -DLUMA_NATIVE_TESTS=ON -DLUMA_WERROR=ON \
        -DCMAKE_BUILD_TYPE=Debug "${extra[@]}" "${MODULE_ARGS[@]}" >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure
done

# --- Fuzzing ------------------------------------------------------------------
# Each libFuzzer target of fuzz/ for a short fixed budget under ASan and UBSan,
# starting from its checked-in seeds; a longer run is `tools/fuzz.sh 1800`.
say "fuzz targets (10 s each)"
tools/fuzz.sh 10

# The deployment platform is 64-bit Windows: build the native tests for it
# (MinGW-w64) and run them under Wine, so the Windows branches run too.
if [ "$WINDOWS_BUILD" = yes ]; then
  say "native tests (Windows build, under Wine)"
  dir=build/native-windows
  export WINEPREFIX=$ROOT/build/wine WINEDEBUG=-all
  cmake -S . -B "$dir" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
        -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix -DCMAKE_EXE_LINKER_FLAGS=-static \
        -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 \
        -DLUMA_PYTHON=OFF -DLUMA_NATIVE_TESTS=ON -DLUMA_WERROR=ON "${MODULE_ARGS[@]}" >/dev/null
  cmake --build "$dir"
  # One Wine server for all the tests, its services started once without a
  # terminal: otherwise each test's Wine starts a server that shuts down
  # seconds after the test, and a test started meanwhile can fail to start
  # at all (seen as a failure of 0.00 s with no output).
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wineserver -p
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
  /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
  ctest --test-dir "$dir" --output-on-failure
  /usr/lib/wine/wineserver -k
  trap - EXIT
fi

# --- The wheel (one stable-ABI build for every CPython >= 3.12) --------------
# The signing key of a build is a setting; the test build gets a fresh one,
# which the tests compare with what the built module assembles. The wheel
# holds the ten modules and their stubs only; the test-only probe modules
# come from a build of their own (build/probes), where the tests find them.
if [ -z "${LUMA_SIGNING_KEY_HEX:-}" ]; then
  LUMA_SIGNING_KEY_HEX=$("$BUILD_PY" -c 'import secrets; print(secrets.token_hex(32))')
  export LUMA_SIGNING_KEY_HEX
fi
say "building the wheel"
rm -rf build/dist
"$BUILD_PY" -m pip wheel -q --no-deps --no-build-isolation -w build/dist \
  -Ccmake.define.LUMA_WERROR=ON "${WHEEL_ARGS[@]}" .
WHEEL=$(ls build/dist/*.whl)
for v in $VERSIONS; do
  .venv/py$v/bin/python -m pip install -q --disable-pip-version-check --no-deps --force-reinstall "$WHEEL"
done
say "building the probe modules of the tests"
cmake -S . -B build/probes -G Ninja -DPython_EXECUTABLE="$BUILD_PY" -DCMAKE_BUILD_TYPE=Release \
      -DLUMA_WERROR=ON -DLUMA_PROBES=ON -DLUMA_MODULES= >/dev/null
cmake --build build/probes

# --- The demo build (the client of the browser test) ------------------------
say "building the modules for the demo service (browser test)"
PY=$BUILD_PY tools/demo/build.sh build/demo-test "${LUMA_DEMO_TEST_PORT:-47444}"

# --- Python tests -----------------------------------------------------------
wrap=()
[ -x tools/keyring-session.sh ] && wrap=(tools/keyring-session.sh)
for v in $VERSIONS; do
  say "Python tests on CPython $v"
  "${wrap[@]}" .venv/py$v/bin/pytest -q -p no:cacheprovider tests
done
