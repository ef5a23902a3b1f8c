#!/usr/bin/env bash
# Runs the kiosk unit's ExecStop against a stand-in for cage and the app:
# the stop must end the app first and wait until it has finished its exit
# (here: one second of writing), and the stand-in compositor must only see
# its program end after that.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT

stop=$(sed -n 's/^ExecStop=//p' "$here/glimmora-kiosk@.service")
[ -n "$stop" ] || { echo "check-stop-order: the unit has no ExecStop" >&2; exit 1; }

mkdir "$tmp/bin"
# Straight to bash, not through env: the process must be named glimmora.
cat > "$tmp/bin/glimmora" <<APP
#!/bin/bash
trap 'sleep 1; echo app-exit-done >> "$tmp/log"; exit 0' TERM
while true; do sleep 0.1; done
APP
chmod +x "$tmp/bin/glimmora"

bash -c "'$tmp/bin/glimmora'; echo compositor-saw-app-end >> '$tmp/log'" &
export MAINPID=$!
# The stand-in app is running under the stand-in compositor.
for _ in $(seq 50); do pgrep -x -P "$MAINPID" glimmora >/dev/null && break; sleep 0.1; done
pgrep -x -P "$MAINPID" glimmora >/dev/null || { echo "check-stop-order: the stand-in app did not start" >&2; exit 1; }

eval "timeout 10 $stop"
# When the stop returns, the app has finished its exit.
[ "$(head -n1 "$tmp/log" 2>/dev/null)" = app-exit-done ] || {
  echo "check-stop-order: ExecStop returned before the app had finished:" >&2
  cat "$tmp/log" >&2 2>/dev/null || true
  exit 1
}
wait "$MAINPID"
[ "$(cat "$tmp/log")" = "$(printf 'app-exit-done\ncompositor-saw-app-end')" ] || { cat "$tmp/log" >&2; exit 1; }
