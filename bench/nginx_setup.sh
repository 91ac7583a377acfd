#!/usr/bin/env bash
# Puts Debian's nginx binary into build/bench/nginx/ for bench/tembrel_bench.py:
# the package is downloaded and unpacked there, not installed, so nothing is
# configured or started system-wide. Prints the path of the binary.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=build/bench/nginx
binary=$dest/root/usr/sbin/nginx
if [ ! -x "$binary" ]; then
  mkdir -p "$dest"
  (cd "$dest" && rm -f nginx_*.deb && apt-get download -qq nginx >/dev/null)
  dpkg-deb -x "$dest"/nginx_*.deb "$dest/root"
fi
"$binary" -v >/dev/null 2>&1 || { echo "nginx does not run: $("$binary" -v 2>&1)" >&2; exit 1; }
echo "$PWD/$binary"
