#!/usr/bin/env bash
# What a gallery_status poll costs as the round grows: the same server with
# 10 and with 1,000 photos in the current round, polled by wrk (4 threads,
# 64 keep-alive connections) in ROUNDS alternating rounds of SECONDS each.
# The cost of a poll is the inverse of the throughput, so the ratio is
# req/s at 10 over req/s at 1,000 (goal <= 2). With BASELINE_SERVER (another
# zelvo-server, e.g. one built from an older tree) its two stands run in the
# same rounds and print the same lines.
# Usage: server/bench/gallery-status.sh BUILD_DIR [SECONDS] [ROUNDS] [BASELINE_SERVER]
# WORKERS sets the servers' HTTP threads (default 4).
set -euo pipefail
build="$(cd "${1:?usage: gallery-status.sh BUILD_DIR [SECONDS] [ROUNDS] [BASELINE_SERVER]}" && pwd)"
secs="${2:-5}"
rounds="${3:-5}"
baseline="${4:-}"
workers="${WORKERS:-4}"
server_bin="$build/server/zelvo-server"
[ -x "$server_bin" ] || { echo "no $server_bin: build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup)" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

convert -size 64x48 plasma:fractal -quality 85 "$work/photo.jpg"

# A stand of BIN with COUNT photos in its round; prints "PORT GALLERY_TOKEN".
make_stand() {
  local bin="$1" name="$2" count="$3"
  "$bin" demo "$work/$name" --json > "$work/$name.json"
  local robot gallery port
  robot=$(grep -o '"robot_token":"[^"]*"' "$work/$name.json" | cut -d'"' -f4)
  gallery=$(grep -o '"gallery_token":"[^"]*"' "$work/$name.json" | cut -d'"' -f4)
  printf '[uploads]\nper_device_per_minute = 100000\n[http]\nper_ip_connection_limit = 0\nthreads = %s\n' \
    "$workers" >> "$work/$name/zelvo.toml"
  "$bin" serve --data "$work/$name" --listen 127.0.0.1:0 > "$work/$name.out" 2> "$work/$name.log" &
  echo $! >> "$work/pids"
  for _ in $(seq 100); do grep -q listening "$work/$name.out" 2>/dev/null && break; sleep 0.05; done
  port=$(sed -n 's#.*127.0.0.1:\([0-9]*\)/.*#\1#p' "$work/$name.out")
  seq "$count" | xargs -P 8 -I{} curl -s -o /dev/null -H "X-Device-Token: $robot" \
    -F "photo=@$work/photo.jpg;filename=foto.jpg" "http://127.0.0.1:$port/zelvo/api.php?action=robot_manual"
  # Until every photo is checked and listed.
  local target="http://127.0.0.1:$port/zelvo/api.php?action=gallery_status&token=$gallery"
  for _ in $(seq 600); do
    [ "$(curl -s "$target" | grep -o '"id":' | wc -l)" -ge "$count" ] && break
    sleep 0.1
  done
  echo "$port $gallery"
}

names=(ours)
bins=("$server_bin")
if [ -n "$baseline" ]; then names+=(baseline); bins+=("$baseline"); fi
declare -A target size
for i in "${!names[@]}"; do
  for n in 10 1000; do
    read -r port gallery < <(make_stand "${bins[$i]}" "${names[$i]}-$n" "$n")
    target[${names[$i]}-$n]="http://127.0.0.1:$port/zelvo/api.php?action=gallery_status&token=$gallery"
    size[${names[$i]}-$n]=$(curl -s "${target[${names[$i]}-$n]}" | wc -c)
  done
done
while read -r p; do pids+=("$p"); done < "$work/pids"

echo "== gallery_status, $workers HTTP threads, wrk 4 threads, 64 connections, $rounds alternating rounds of ${secs}s"
rps() { wrk -t4 -c64 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
declare -A got
for _ in $(seq "$rounds"); do
  for k in "${!target[@]}"; do got[$k]+="$(rps "${target[$k]}") "; done
done
for name in "${names[@]}"; do
  printf '%s %s\n' "${got[$name-10]}" "${got[$name-1000]}" | awk -v n="$rounds" -v who="$name" \
    -v s10="${size[$name-10]}" -v s1000="${size[$name-1000]}" '
    function med(a, k,   i, j, t, b) { for (i = 1; i <= k; i++) b[i] = a[i]
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (b[j] < b[i]) { t = b[i]; b[i] = b[j]; b[j] = t }
      return k % 2 ? b[(k + 1) / 2] : (b[k / 2] + b[k / 2 + 1]) / 2 }
    function lo(a, k,   i, m) { m = a[1]; for (i = 2; i <= k; i++) if (a[i] < m) m = a[i]; return m }
    function hi(a, k,   i, m) { m = a[1]; for (i = 2; i <= k; i++) if (a[i] > m) m = a[i]; return m }
    { for (i = 1; i <= n; i++) { a[i] = $i; b[i] = $(n + i) } }
    END {
      printf "%-8s at 10 photos (%d B):    median %.0f req/s, spread %.0f-%.0f, n %d\n", who, s10, med(a, n), lo(a, n), hi(a, n), n
      printf "%-8s at 1000 photos (%d B): median %.0f req/s, spread %.0f-%.0f, n %d\n", who, s1000, med(b, n), lo(b, n), hi(b, n), n
      printf "%-8s cost at 1000 / cost at 10: %.2fx (goal <= 2x)\n", who, med(a, n) / med(b, n) }'
done
