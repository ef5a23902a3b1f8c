#!/usr/bin/env bash
# Load benchmark on loopback (wrk from Debian): robot_poll and gallery_status
# with 64 keep-alive connections, and photo.php against nginx serving the
# same files from the same disk, side by side; then 200 kiosks polling at
# 1 Hz with 20 stalled connections open (zelvo-pollers).
# Usage: server/bench/load.sh BUILD_DIR [SECONDS] [THREADS]
#   e.g. server/bench/load.sh build/dev 10 4
# ZELVO_BENCH_TOML adds lines to the [http] section, e.g. "threads = 8".
set -euo pipefail
. "$(dirname "$0")/nginx-static.sh"
build="$(cd "${1:?usage: load.sh BUILD_DIR [SECONDS] [THREADS]}" && pwd)"
secs="${2:-10}"
wrk_threads="${3:-4}"
server_bin="$build/server/zelvo-server"
pollers_bin="$build/server/bench/zelvo-pollers"
[ -x "$server_bin" ] || { echo "no $server_bin: build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup)" >&2; exit 1; }
export PATH="$PATH:/usr/sbin"

work="$(mktemp -d)"
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

"$server_bin" demo "$work/stand" --json > "$work/demo.json"
field() { grep -o "\"$1\":\"[^\"]*\"" "$work/demo.json" | cut -d'"' -f4; }
robot=$(field robot_token)
gallery=$(field gallery_token)
cat >> "$work/stand/zelvo.toml" <<TOML
[uploads]
per_device_per_minute = 1000
[http]
per_ip_connection_limit = 0
${ZELVO_BENCH_TOML:-}
TOML
"$server_bin" serve --data "$work/stand" --listen 127.0.0.1:0 > "$work/serve.out" 2> "$work/serve.log" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's#.*127.0.0.1:\([0-9]*\)/.*#\1#p' "$work/serve.out")
base="http://127.0.0.1:$port/zelvo"

# A phone-sized photo (about 1 MB) and a few more so the round is not empty.
convert -size 1600x1200 plasma:fractal +noise Gaussian -quality 88 "$work/photo.jpg"
for i in 1 2 3 4 5; do
  curl -s -o /dev/null -H "X-Device-Token: $robot" -F "photo=@$work/photo.jpg;filename=foto.jpg" \
    "$base/api.php?action=robot_manual"
done
photo_bytes=$(stat -c %s "$work/stand/photos/1.jpg")

# nginx serves the very same file (the stand is a throwaway copy here).
chmod 755 "$work/stand" "$work/stand/photos"
chmod 644 "$work/stand/photos/"*.jpg
nport=$((port + 1))
start_static_nginx "$work" "$nport" "$work/stand/photos" "$wrk_threads" 1.jpg

run() {
  local name="$1"; shift
  local out
  out=$(wrk -t"$wrk_threads" -c64 -d"${secs}s" --latency "$@")
  local rps p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  printf '%-34s %12s req/s   p99 %8s\n' "$name" "$rps" "$p99"
  if echo "$out" | grep -q "Non-2xx"; then echo "  (non-2xx answers: $(echo "$out" | grep Non-2xx))"; fi
}

echo "machine: $(nproc) cores; wrk $wrk_threads threads, 64 connections, ${secs}s each; photo $photo_bytes bytes"
run "robot_poll" -H "X-Device-Token: $robot" "$base/api.php?action=robot_poll"
run "gallery_status (5 photos)" "$base/api.php?action=gallery_status&token=$gallery"
run "photo.php" "$base/photo.php?id=1&t=$gallery"
run "nginx, same file" "http://127.0.0.1:$nport/1.jpg"
if [ -x "$pollers_bin" ]; then
  "$pollers_bin" "$port" "$robot" 200 "$secs" 20
fi
