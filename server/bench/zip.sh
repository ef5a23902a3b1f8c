#!/usr/bin/env bash
# gallery_zip throughput against nginx sending the same bytes (the archive
# saved as one static file, sent with sendfile) to the same curl on
# loopback, warm (files in the page cache) and cold (our photos and nginx's
# file evicted from it first), and the server's peak memory before and after
# the archives. Printed per round: ours / baseline / ratio.
# The goals: cold ZIP at 0.9x nginx or better (each photo's CRC-32 is stored
# when it is filed, so its bytes go by sendfile alone, unread); memory flat
# (the archive is never held, whatever its size).
# Usage: server/bench/zip.sh BUILD_DIR [PHOTOS] [ROUNDS]
#   e.g. server/bench/zip.sh build/dev 300 3
set -euo pipefail
. "$(dirname "$0")/nginx-static.sh"
build="$(cd "${1:?usage: zip.sh BUILD_DIR [PHOTOS] [ROUNDS]}" && pwd)"
photos="${2:-300}"
rounds="${3:-3}"
server_bin="$build/server/zelvo-server"
[ -x "$server_bin" ] || { echo "no $server_bin: build first" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is not installed (scripts/setup)" >&2; exit 1; }

work="$(mktemp -d)"
chmod 755 "$work" # nginx reads the static copy as its own user
pid=""
pids=()
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$server_bin" demo "$work/stand" --json > "$work/demo.json"
field() { python3 -c "import json,sys; print(json.load(open('$work/demo.json'))['$1'])"; }
robot=$(field robot_token)
gallery=$(field gallery_token)
cat >> "$work/stand/zelvo.toml" <<TOML
[uploads]
per_device_per_minute = 100000
TOML

start_server() {
  "$server_bin" serve --data "$work/stand" --listen 127.0.0.1:0 > "$work/serve.out" 2> "$work/serve.log" &
  pid=$!
  for _ in $(seq 100); do grep -q listening "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
  port=$(sed -n 's#.*127.0.0.1:\([0-9]*\)/.*#\1#p' "$work/serve.out")
  base="http://127.0.0.1:$port/zelvo"
}
stop_server() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }
kib() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$pid/status"; }

# A camera-sized photo that does not compress (about 4 MB), uploaded PHOTOS
# times: each upload is a file of its own on disk.
python3 - "$work/photo.ppm" <<'PY'
import os, sys
w, h = 2000, 1500
with open(sys.argv[1], "wb") as f:
    f.write(b"P6 %d %d 255\n" % (w, h))
    f.write(os.urandom(w * h * 3))
PY
convert "$work/photo.ppm" -quality 90 "$work/photo.jpg"
start_server
for _ in $(seq "$photos"); do
  curl -fsS -o /dev/null -H "X-Device-Token: $robot" -F "photo=@$work/photo.jpg;filename=foto.jpg" \
    "$base/api.php?action=robot_manual"
done
# The server makes each photo's smaller copies after answering its upload;
# they are done before anything is timed, so that work does not compete.
for _ in $(seq 1200); do
  made=$(find "$work/stand/photos" -name '*.w1920.jpg' | wc -l)
  [ "$made" -ge "$photos" ] && break
  sleep 0.1
done
stop_server
# The originals only: the archive holds those, not the smaller copies.
mapfile -t files < <(find "$work/stand/photos" -regextype posix-extended -regex '.*/[0-9]+\.jpg' | sort -V)
bytes=$(cat "${files[@]}" | wc -c)
echo "photos: ${#files[@]}, $((bytes / 1024 / 1024)) MiB in all"

# A fresh process, so its peak memory starts from what serving needs.
start_server
curl -fsS -o /dev/null "$base/api.php?action=gallery_status&token=$gallery"
hwm_before=$(kib VmHWM)

evict() { python3 -c '
import os, sys
for p in sys.argv[1:]:
    fd = os.open(p, os.O_RDONLY); os.fsync(fd); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)
' "${files[@]}"; }
evict_static() { python3 -c '
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)
' "$work/static/archive.zip"; }
now() { date +%s.%N; }
rate() { python3 -c "print(f'{$1 / ($3 - $2) / 1e6:.0f}')"; }

zip_url="$base/api.php?action=gallery_zip&token=$gallery"
mkdir -p "$work/static"
chmod 755 "$work/static"
curl -fsS -o "$work/static/archive.zip" "$zip_url"
chmod 644 "$work/static/archive.zip"
zip_bytes=$(stat -c %s "$work/static/archive.zip")
export PATH="$PATH:/usr/sbin"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start_static_nginx "$work" "$nginx_port" "$work/static" 1 archive.zip
static_url="http://127.0.0.1:$nginx_port/archive.zip"
printf '%-6s %-5s %14s %16s %7s\n' cache round "ours zip MB/s" "nginx MB/s" "ratio"
for mode in warm cold; do
  for r in $(seq "$rounds"); do
    if [ "$mode" = cold ]; then evict; else cat "${files[@]}" > /dev/null; fi
    t2=$(now); got=$(curl -fsS -o /dev/null -w '%{size_download}' "$zip_url"); t3=$(now)
    [ "$got" = "$zip_bytes" ] || { echo "the archive came short: $got of $zip_bytes bytes" >&2; exit 1; }
    if [ "$mode" = cold ]; then evict_static; else cat "$work/static/archive.zip" > /dev/null; fi
    t4=$(now); curl -fsS -o /dev/null "$static_url"; t5=$(now)
    zip_rate=$(rate "$zip_bytes" "$t2" "$t3")
    nginx_rate=$(rate "$zip_bytes" "$t4" "$t5")
    printf '%-6s %-5s %14s %16s %7s\n' "$mode" "$r" "$zip_rate" "$nginx_rate" \
      "$(python3 -c "print(f'{$zip_rate / $nginx_rate:.2f}')")"
  done
done

# Four archives at once: memory still does not grow with their size.
clients=()
for _ in 1 2 3 4; do curl -fsS -o /dev/null "$zip_url" & clients+=($!); done
wait "${clients[@]}"
hwm_after=$(kib VmHWM)
echo "zip: $((zip_bytes / 1024 / 1024)) MiB; server peak RSS (VmHWM): ${hwm_before} KiB before, ${hwm_after} KiB after $((rounds * 2 + 5)) archives (4 at once)"
