#!/usr/bin/env bash
# Runs a command (e.g. ctest) inside a private D-Bus session that has its own
# gnome-keyring Secret Service with an unlocked, empty "login" collection.
# Everything lives in a fresh temporary HOME that is removed afterwards; the
# developer's own session bus and keyring are never reached.
#
#   testing/keyring/run-with-keyring.sh ctest --test-dir build/dev -L keyring
#
# With GLIMMORA_KEYRING_WITHOUT_LOGIN=1 the Secret Service runs but has no
# default collection, as on a fresh machine whose first write would ask
# "Choose password for new keyring".
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 command [arguments...]" >&2
  exit 2
fi

for tool in dbus-run-session gnome-keyring-daemon secret-tool dbus-send; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run-with-keyring: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

if [ "${GLIMMORA_KEYRING_STAGE:-}" != "inside" ]; then
  root=$(mktemp -d "${TMPDIR:-/tmp}/glimmora-keyring.XXXXXX")
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/runtime"
  chmod 700 "$root/runtime"
  # A clean environment towards the bus: no address of the user's session
  # bus, no keyring control socket, no desktop that would steer the store
  # choice to KWallet.
  status=0
  env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK \
      -u XDG_CURRENT_DESKTOP -u KDE_FULL_SESSION -u KDE_SESSION_VERSION -u DESKTOP_SESSION \
      HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
      XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" \
      GLIMMORA_KEYRING_STAGE=inside \
      dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the private bus. An empty password on stdin creates the "login"
# collection and unlocks it; the daemon forks and lives as long as the bus.
without_login=${GLIMMORA_KEYRING_WITHOUT_LOGIN:-0}
if [ "$without_login" = 1 ]; then
  gnome-keyring-daemon --daemonize --components=secrets --control-directory="$XDG_RUNTIME_DIR/keyring" </dev/null >/dev/null
else
  printf '\n' | gnome-keyring-daemon --daemonize --unlock --components=secrets --control-directory="$XDG_RUNTIME_DIR/keyring" >/dev/null
fi

# Wait (bounded) until the Secret Service owns its name on this bus.
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.05
done

if [ "$without_login" = 1 ]; then
  export GLIMMORA_PRIVATE_KEYRING=without-login
  exec "$@"
fi

# Prove the default collection takes and gives back a secret before the
# command relies on it.
probe="probe-$$"
printf '%s' "$probe" | secret-tool store --label="glimmora keyring probe" glimmora-probe "$probe"
if [ "$(secret-tool lookup glimmora-probe "$probe")" != "$probe" ]; then
  echo "run-with-keyring: the private Secret Service does not store secrets" >&2
  exit 1
fi
secret-tool clear glimmora-probe "$probe"

export GLIMMORA_PRIVATE_KEYRING=1
exec "$@"
