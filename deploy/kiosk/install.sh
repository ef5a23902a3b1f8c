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

# The app's settings file, as the settings screen writes it: one key
# replaced, the others kept.
conf="$home/.config/Glimmora/glimmora.conf"
set_setting() {
  install -d -o "$user" -g "$user" -m 0700 "$home/.config" "$home/.config/Glimmora"
  [ -e "$conf" ] || printf '[General]\n' > "$conf"
  grep -v "^$1=" "$conf" > "$conf.new" || true
  printf '%s=%s\n' "$1" "$2" >> "$conf.new"
  mv "$conf.new" "$conf"
  chown "$user:$user" "$conf"
  chmod 0600 "$conf"
}
if [ -n "$base_url" ]; then
  set_setting zv_ios_base_url "$base_url"
fi
# Nobody stands at a kiosk's shutter: it takes the photo when the countdown
# reaches 0, unless the stand's console sets it to "von Hand".
if [ "$role" = robot ]; then
  set_setting robot_shutter auto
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
