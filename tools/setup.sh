#!/usr/bin/env bash
# Set-up shared by the test command and the run command (sourced by both, from
# the repository's root): the Debian packages of tools/apt-packages.txt and one
# virtual environment per CPython version in VERSIONS with the pinned packages.
# Sets VERSIONS.

type say >/dev/null 2>&1 || say() { printf '\n==> %s\n' "$*"; }

# --- Debian packages --------------------------------------------------------
if [ -f tools/apt-packages.txt ]; then
  missing=()
  for pkg in $(grep -v '^\s*#' tools/apt-packages.txt); do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing Debian packages: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

# --- Python environments ----------------------------------------------------
find_python() {
  local v=$1 p
  for p in "$(command -v "python$v" 2>/dev/null || true)" \
           $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/"python$v" /root/.pyenv/versions/"$v".*/bin/"python$v" 2>/dev/null | sort -V -r); do
    if [ -n "$p" ] && [ -x "$p" ] && "$p" -c 'import sys, venv' 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "CPython $v not found" >&2
  return 1
}

VERSIONS="3.12 3.13"
for v in $VERSIONS; do
  venv=.venv/py$v
  if [ ! -x "$venv/bin/python" ]; then
    say "creating $venv"
    "$(find_python "$v")" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements/pins.txt
done
