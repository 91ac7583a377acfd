#!/usr/bin/env bash
# Builds the modules for the demo: the demo service's origin is the build's
# production origin (LUMA_API_ORIGIN and LUMA_UPDATE_ORIGIN), and the build's
# signing key is LUMA_SIGNING_KEY_HEX when set, else the key kept in the build
# folder (drawn once). Writes <build>/signing-key.hex (owner-only) and
# <build>/demo-build.env (DEMO_ORIGIN, DEMO_PORT, DEMO_MODULE_PATH).
#
#   tools/demo/build.sh <build folder> <service port>
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$1
PORT=$2
PY=${PY:-$PWD/.venv/py3.12/bin/python}
export PATH="$(dirname "$PY"):$PATH"   # the pinned cmake and ninja
mkdir -p "$BUILD"
keyfile=$BUILD/signing-key.hex
if [ -n "${LUMA_SIGNING_KEY_HEX:-}" ]; then
  (umask 077 && printf '%s\n' "$LUMA_SIGNING_KEY_HEX" >"$keyfile")
elif [ ! -s "$keyfile" ]; then
  (umask 077 && "$PY" -c 'import secrets; print(secrets.token_hex(32))' >"$keyfile")
fi
LUMA_SIGNING_KEY_HEX=$(cat "$keyfile")
export LUMA_SIGNING_KEY_HEX
ORIGIN=https://127.0.0.1:$PORT
cmake -S . -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=Release -DLUMA_WERROR=ON \
      -DLUMA_API_ORIGIN="$ORIGIN" -DLUMA_UPDATE_ORIGIN="$ORIGIN" >/dev/null
cmake --build "$BUILD"
module_path=$(find "$BUILD" -name '*.abi3.so' -printf '%h\n' | sort -u | sed "s|^|$PWD/|" | paste -sd:)
cat >"$BUILD/demo-build.env" <<END
DEMO_ORIGIN=$ORIGIN
DEMO_PORT=$PORT
DEMO_MODULE_PATH=$module_path
END
