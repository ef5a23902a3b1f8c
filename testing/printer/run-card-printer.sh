#!/usr/bin/env bash
# Runs CUPS's ippeveprinter as a borderless A6 card printer on a loopback
# port until stopped, keeping what it prints in DIR/out:
#   testing/printer/run-card-printer.sh PORT DIR
# The demo stand prints here; a real stand names its CUPS queue instead.
set -euo pipefail
port=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir/out" "$dir/spool"
cp "$here/print-command.sh" "$dir/print.sh"
# ippeveprinter insists on reaching Avahi over the system bus even with
# advertising off; a private bus without Avahi is enough for that.
dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" >"$dir/dbus.log" 2>&1 &
bus=$!
ipp=
# A stop ends both: bash would wait for a foreground child before it ran
# a trap, so the printer runs in the background and is waited for.
trap 'kill $ipp "$bus" 2>/dev/null || true' EXIT TERM INT
for _ in $(seq 1 100); do [ -S "$dir/bus" ] && break; sleep 0.02; done
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" ippeveprinter -r off -n localhost -p "$port" \
  -d "$dir/spool" -a "$here/card-printer.conf" -c "$dir/print.sh" Karte &
ipp=$!
wait "$ipp"
