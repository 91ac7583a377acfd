#!/usr/bin/env bash
# Starts the demo service and the client against it, prints where to go and
# the demo account, and stops both on Ctrl-C (or when either one ends).
# Runs inside tools/keyring-session.sh (the session's token store needs a
# Secret Service); `make run` calls it after building.
#
#   tools/demo/start.sh <build folder> <client port>
#
# LUMA_DEMO_STATE: the state folder (default build/demo-run), made anew.
# LUMA_DEMO_WEB_PORT: the port of the demo's section pages (plain HTTP on
# 127.0.0.1; default: any free port). LUMA_UPDATE_UI=simple: the update
# engine's own simple interface instead of the update controller.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=$1
CLIENT_PORT=$2
PY=${PY:-$ROOT/.venv/py3.12/bin/python}
. "$BUILD/demo-build.env"
STATE=${LUMA_DEMO_STATE:-$ROOT/build/demo-run}
rm -rf "$STATE"
mkdir -p -m 0700 "$STATE"

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop INT TERM EXIT

LUMA_SIGNING_KEY_HEX=$(cat "$BUILD/signing-key.hex") PYTHONPATH="$ROOT/host" \
  "$PY" tools/demo --port "$DEMO_PORT" --web-port "${LUMA_DEMO_WEB_PORT:-0}" --state "$STATE" &
pids+=($!)
for _ in $(seq 1 200); do
  [ -s "$STATE/demo.json" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "run: the demo service did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$STATE/demo.json" ] || { echo "run: the demo service did not start" >&2; exit 1; }
# Notifications go to the desktop's own notification service when the
# session this run was started in has one running (a process owns its name;
# asking whether one does starts none); otherwise to the private bus of
# tools/keyring-session.sh, which keeps the credential store in any case.
NOTIFY_BUS=
if [ -n "${LUMA_DESKTOP_BUS:-}" ] &&
   DBUS_SESSION_BUS_ADDRESS=$LUMA_DESKTOP_BUS dbus-send --session --print-reply --reply-timeout=2000 \
     --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
     string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true'; then
  NOTIFY_BUS=$LUMA_DESKTOP_BUS
fi
field() { "$PY" -c 'import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2], {}, d))' "$STATE/demo.json" "$1"; }
SLUG=$(field slug)
PUBKEY=$(field update_public_key)

env LUMA_APP_SLUG="$SLUG" LUMA_UPDATE_PUBLIC_KEY="$PUBKEY" LUMA_API_BASE="$DEMO_ORIGIN" \
    LUMA_DATA_DIR="$STATE/data" \
    LAUNCHER_APP_SLUG="$SLUG" LAUNCHER_BUNDLED_VERSION="$(field shipped_version)" \
    LAUNCHER_RUNTIME="$(field runtime)" LAUNCHER_PUBLIC_KEY="$PUBKEY" LAUNCHER_DATA_DIR="$STATE/data" \
    LAUNCHER_CA_BUNDLE="$(field ca_bundle)" LAUNCHER_PORT="$CLIENT_PORT" \
    LAUNCHER_UPDATE_UI="${LUMA_UPDATE_UI:-controller}" LAUNCHER_NOTIFY_BUS="$NOTIFY_BUS" \
    PYTHONPATH="$DEMO_MODULE_PATH:$ROOT/host" \
  "$PY" host/launcher.py &
pids+=($!)

cat <<END

  Lumaroo demo
  ------------
  Open              http://127.0.0.1:$CLIENT_PORT  (in a browser)
  Demo account      $(field "account['email']")  /  $(field "account['password']")
  Demo service      $DEMO_ORIGIN  (its CA: $(field ca_file); only the client needs it)
  Demo pages        $(field web_origin)  (plain HTTP on this machine: the section pages)
  Demo switches     curl --cacert $(field ca_file) -H "X-Demo-Control: \$(cat $STATE/control-token)" \\
                         -H 'Content-Type: application/json' -d '{"block": "update_required"}' \\
                         $DEMO_ORIGIN/demo/switch        ({"block": null} ends it; {"force": true} forces the update)
  Notifications     $([ -n "$NOTIFY_BUS" ] && echo "the desktop's notification service" || echo "none: no notification service runs in this session")
  Stop              Ctrl-C

END
(umask 077 && field control_token >"$STATE/control-token")
# Stop everything as soon as either process ends, saying which one it was; the
# run ends with that process's status. (An interrupt stops everything through
# the trap, and `wait` then names no process.)
status=0
ended=
wait -n -p ended "${pids[@]}" || status=$?
if [ -n "$ended" ]; then
  name="the client (host/launcher.py)"
  [ "$ended" = "${pids[0]}" ] && name="the demo service"
  echo "run: $name has ended (exit status $status); stopping everything" >&2
fi
exit "$status"
