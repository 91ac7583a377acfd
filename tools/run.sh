#!/usr/bin/env bash
# The run command (`make run`): sets up what the run uses (the Debian packages
# of tools/apt-run.txt and one virtual environment with the packages of
# requirements/run.txt, from the first CPython >= 3.12 found), builds the
# modules with the demo service's origin as their production origin, then
# starts the demo service and the client (flet web mode) and prints the
# address and the demo account. Ctrl-C stops everything.
#
#   LUMA_DEMO_PORT (default 47443)   port of the demo service (built into the modules)
#   LUMA_CLIENT_PORT (default 8550)  port of the client's web page
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
say() { printf '\n==> %s\n' "$*"; }
. tools/setup.sh
install_debian_packages tools/apt-run.txt
v=$(run_python_version)
python_env "$v" -r requirements/run.txt -c requirements/pins.txt
export PY=$ROOT/.venv/py$v/bin/python
say "building the modules for the demo"
tools/demo/build.sh build/demo "${LUMA_DEMO_PORT:-47443}"
say "starting the demo service and the client"
exec tools/keyring-session.sh tools/demo/start.sh build/demo "${LUMA_CLIENT_PORT:-8550}"
