#!/usr/bin/env bash
# Turns this Debian machine into a Glimmora kiosk that starts on boot:
#   deploy/kiosk/install.sh robot|display [BASE_URL]
# Run as root after `cmake --install build/dev` (the app in /usr/local/bin).
# Makes the kiosk user, installs the unit and its PAM stack, optionally sets
# the stand's server (as the settings screen would), and enables the unit
# for the next boot. Safe to run again.
set -euo pipefail

role=${1:-}
base_url=${2:-}
case "$role" in
  robot|display) ;;
  *) echo "usage: $0 robot|display [BASE_URL]" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
user=glimmora-kiosk
home=/var/lib/glimmora-kiosk

for tool in cage /usr/local/bin/glimmora; do
  command -v "$tool" >/dev/null || { echo "install: $tool is missing" >&2; exit 1; }
done

if ! id "$user" >/dev/null 2>&1; then
  useradd --system --home-dir "$home" --create-home --shell /usr/sbin/nologin "$user"
fi
# The screen, the GPU, the camera and the touch screen.
usermod -a -G video,render,input "$user"
install -d -o "$user" -g "$user" -m 0700 "$home"

if [ -n "$base_url" ]; then
  install -d -o "$user" -g "$user" -m 0700 "$home/.config" "$home/.config/Glimmora"
  printf '[General]\nzv_ios_base_url=%s\n' "$base_url" > "$home/.config/Glimmora/glimmora.conf"
  chown "$user:$user" "$home/.config/Glimmora/glimmora.conf"
  chmod 0600 "$home/.config/Glimmora/glimmora.conf"
fi

install -m 0644 "$here/pam-glimmora-kiosk" /etc/pam.d/glimmora-kiosk
install -m 0644 "$here/glimmora-kiosk@.service" /etc/systemd/system/glimmora-kiosk@.service
systemctl daemon-reload
# One role per machine: the other one gives up tty1.
for other in robot display; do
  [ "$other" = "$role" ] || systemctl disable "glimmora-kiosk@$other.service" 2>/dev/null || true
done
systemctl set-default graphical.target
systemctl enable "glimmora-kiosk@$role.service"
echo "glimmora-kiosk@$role.service starts on the next boot (now: systemctl start glimmora-kiosk@$role)."
