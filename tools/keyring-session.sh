#!/usr/bin/env bash
# Runs its arguments inside a fresh D-Bus session bus that has its own
# gnome-keyring-daemon (secrets component) with an unlocked login keyring, so
# tests reach a real Secret Service. Exits with the command's status. The
# command finds the session bus it was started from (a desktop's, if any) in
# LUMA_DESKTOP_BUS (empty when there was none).
#
#   tools/keyring-session.sh pytest -q tests/fennick
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

if [ -z "${LUMA_KEYRING_INNER:-}" ]; then
  # A private home so the daemon's keyrings never touch the user's own.
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/keyring-session.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  mkdir -m 0700 -p "$scratch/runtime" "$scratch/data" "$scratch/config"
  status=0
  LUMA_KEYRING_INNER=1 \
  LUMA_KEYRING_SCRATCH="$scratch" \
  LUMA_DESKTOP_BUS="${DBUS_SESSION_BUS_ADDRESS:-}" \
  XDG_RUNTIME_DIR="$scratch/runtime" \
  XDG_DATA_HOME="$scratch/data" \
  XDG_CONFIG_HOME="$scratch/config" \
    dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the session: start the daemon in the foreground (so its process id
# is known and it is stopped exactly), unlocked with a throw-away password; it
# creates the login keyring with that password on first start.
unset LUMA_KEYRING_INNER
printf '%s' "luma-test-password" |
  gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$LUMA_KEYRING_SCRATCH/daemon.log" 2>&1 &
daemon=$!
stop_daemon() { kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; }
trap stop_daemon EXIT

# Wait until the Secret Service name is owned on the bus.
ready=0
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
       grep -q 'boolean true'; then
    ready=1
    break
  fi
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.1
done
if [ "$ready" -ne 1 ]; then
  echo "keyring-session: gnome-keyring-daemon did not start:" >&2
  cat "$LUMA_KEYRING_SCRATCH/daemon.log" >&2 || true
  exit 1
fi

status=0
"$@" || status=$?
exit "$status"
