#!/usr/bin/env bash
# Set-up shared by the test command and the run command, sourced by both from
# the repository's root. It defines functions and runs nothing:
#
#   install_debian_packages LIST...   the packages of the lists that are missing
#   find_python VERSION               a CPython VERSION (e.g. 3.12) that makes venvs
#   python_env VERSION PIP-ARGS...    .venv/pyVERSION, with `pip install PIP-ARGS`
#   run_python_version                the version of the first CPython >= 3.12
#
# Root or sudo is needed only when a Debian package is missing.

type say >/dev/null 2>&1 || say() { printf '\n==> %s\n' "$*"; }

# Installs the packages named in the given lists (one a line, # comments) that
# dpkg does not report as installed.
install_debian_packages() {
  local missing=() pkg
  for pkg in $(cat "$@" | sed 's/#.*//'); do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  say "installing Debian packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
}

# Prints the path of a CPython of VERSION (3.N) that can create virtual
# environments: from PATH, else the newest of that version installed in
# PYENV_ROOT, else the newest in the root that the `pyenv` command reports.
find_python() {
  local v=$1 p roots=()
  [ -n "${PYENV_ROOT:-}" ] && roots+=("$PYENV_ROOT")
  command -v pyenv >/dev/null 2>&1 && roots+=("$(pyenv root 2>/dev/null)")
  for p in "$(command -v "python$v" 2>/dev/null || true)" \
           $(for root in "${roots[@]}"; do
               [ -n "$root" ] && ls -d "$root"/versions/"$v".*/bin/"python$v" 2>/dev/null | sort -V -r
             done); do
    if [ -n "$p" ] && [ -x "$p" ] &&
       "$p" -c "import sys, venv, ensurepip; sys.exit(sys.version_info[:2] != (${v%%.*}, ${v#*.}))" 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Creates .venv/pyVERSION when it does not exist, then installs PIP-ARGS into it.
python_env() {
  local v=$1 venv=.venv/py$1 python
  shift
  if [ ! -x "$venv/bin/python" ]; then
    if ! python=$(find_python "$v"); then
      echo "error: CPython $v not found (looked in PATH, in PYENV_ROOT and through pyenv)" >&2
      return 1
    fi
    say "creating $venv (from $python)"
    "$python" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@"
}

# Prints the version (3.N) of the first CPython >= 3.12 that has an
# environment in .venv already or can be found, trying 3.12 first.
run_python_version() {
  local minor
  for minor in $(seq 12 30); do
    [ -x ".venv/py3.$minor/bin/python" ] && { echo "3.$minor"; return 0; }
  done
  for minor in $(seq 12 30); do
    find_python "3.$minor" >/dev/null && { echo "3.$minor"; return 0; }
  done
  echo "error: no CPython 3.12 or newer was found (looked in PATH, in PYENV_ROOT and through pyenv)" >&2
  return 1
}
