#!/usr/bin/env bash
# Checks the kiosk unit for both roles with `systemd-analyze verify`: any
# note (an unknown key, a value systemd would ignore, a missing cage)
# fails, not only what systemd itself counts as an error. The app is cage's
# argument, which systemd does not look for.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
command -v systemd-analyze >/dev/null || { echo "verify-units: systemd-analyze is missing" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
for role in robot display; do
  unit="$tmp/glimmora-kiosk@$role.service"
  cp "$here/glimmora-kiosk@.service" "$unit"
  if ! out=$(systemd-analyze verify "$unit" 2>&1) || [ -n "$out" ]; then
    echo "glimmora-kiosk@$role.service:" >&2
    echo "$out" >&2
    status=1
  fi
done
exit "$status"
