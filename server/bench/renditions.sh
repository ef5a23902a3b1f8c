#!/usr/bin/env bash
# Renditions, side by side in one run:
#  1. rendition cost per upload against a full decode (zelvo_renditions_bench);
#  2. first-screen bytes and time to the first 12 cells of a 300-photo gallery,
#     grid renditions against originals, loopback and 10 Mbit/s (zelvo-gallery-bench);
#  3. an upload's acknowledged latency, this server against BASELINE_SERVER
#     (another zelvo-server, e.g. one built from an older tree), 12 MP photos;
#  4. the same latency with the body paced like a stand's Wi-Fi (curl
#     --limit-rate, PACED_RATES, PACED_UPLOADS each), where the decode check
#     runs while the body arrives;
#  5. photo.php answering a thumbnail rendition (about 10 KB) against nginx
#     serving that file (wrk): both with WORKERS workers (default 4: nginx
#     processes, our HTTP threads) and both writing an access log line per
#     request to a file, in ROUNDS alternating rounds of SECONDS each.
# Usage: server/bench/renditions.sh BUILD_DIR [BASELINE_SERVER] [PHOTOS] [SECONDS]
# SECTIONS picks sections (default "1 2 3 4 5"); e.g. SECTIONS=5 for photo.php
# against nginx alone.
# The upload's decode check no longer holds its answer (it runs with the
# renditions after it); zelvo-upload-ack-bench measures the answer against
# the body's receive time.
set -euo pipefail
. "$(dirname "$0")/nginx-static.sh"
build="$(cd "${1:?usage: renditions.sh BUILD_DIR [BASELINE_SERVER] [PHOTOS] [SECONDS]}" && pwd)"
baseline="${2:-}"
photos="${3:-300}"
secs="${4:-10}"
paced_rates="${PACED_RATES:-5M 2M}"
paced_uploads="${PACED_UPLOADS:-10}"
sections=" ${SECTIONS:-1 2 3 4 5} "
workers="${WORKERS:-4}"
rounds="${ROUNDS:-5}"
want() { [[ "$sections" == *" $1 "* ]]; }
server_bin="$build/server/zelvo-server"
for b in "$server_bin" "$build/server/bench/zelvo-gallery-bench" \
         "$build/server/src/renditions/bench/zelvo_renditions_bench"; do
  [ -x "$b" ] || { echo "no $b: build first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup)" >&2; exit 1; }
export PATH="$PATH:/usr/sbin"

work="$(mktemp -d)"
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

if want 1; then
echo "== 1. rendition cost per 12 MP upload (ms, CPU on this machine: $(nproc) cores)"
"$build/server/src/renditions/bench/zelvo_renditions_bench" --benchmark_min_time=1 2>/dev/null |
  grep -E '^BM_' || true
fi

mkdir -p "$work/photos"
if want 2; then
  echo "== 2. gallery of $photos photos"
  "$build/server/bench/zelvo-gallery-bench" "$work/photos" "$photos"
else # the later sections' 12 MP photos
  for i in 0 1 2 3; do
    convert -size 4000x3000 -seed $((i + 1)) plasma:fractal +noise Gaussian -quality 92 "$work/photos/photo-$i.jpg"
  done
fi

# A stand served by BIN; sets port, robot, gallery.
start_stand() {
  local bin="$1" name="$2"
  "$bin" demo "$work/$name" --json > "$work/$name.json"
  robot=$(grep -o '"robot_token":"[^"]*"' "$work/$name.json" | cut -d'"' -f4)
  gallery=$(grep -o '"gallery_token":"[^"]*"' "$work/$name.json" | cut -d'"' -f4)
  printf '[uploads]\nper_device_per_minute = 100000\n[http]\nper_ip_connection_limit = 0\nthreads = %s\n' \
    "$workers" >> "$work/$name/zelvo.toml"
  "$bin" serve --data "$work/$name" --listen 127.0.0.1:0 > "$work/$name.out" 2> "$work/$name.log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q listening "$work/$name.out" 2>/dev/null && break; sleep 0.05; done
  port=$(sed -n 's#.*127.0.0.1:\([0-9]*\)/.*#\1#p' "$work/$name.out")
}

# Median acknowledged latency of COUNT uploads (20 unless given), each after
# the previous photo's renditions are done (a robot uploads every half minute
# or so); with RATE, curl sends the body no faster than that.
upload_latency() {
  local wait_renditions="$1" rate="${2:-}" count="${3:-20}"
  local times=() limit=()
  [ -n "$rate" ] && limit=(--limit-rate "$rate")
  for i in $(seq "$count"); do
    local t
    t=$(curl -s "${limit[@]}" -o "$work/up.json" -w '%{time_total}' -H "X-Device-Token: $robot" \
          -F "photo=@$work/photos/photo-$((i % 4)).jpg;filename=foto.jpg" \
          "http://127.0.0.1:$port/zelvo/api.php?action=robot_manual")
    times+=("$t")
    local id
    id=$(grep -o '"photo_id":[0-9]*' "$work/up.json" | cut -d: -f2)
    for _ in $(seq 200); do
      curl -s -D - -o /dev/null "http://127.0.0.1:$port/zelvo/photo.php?id=$id&t=$gallery&w=1" |
        grep -qi '^etag:.*-w' && break
      [ -z "$wait_renditions" ] && break # a server without renditions: nothing to wait for
      sleep 0.02
    done
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]*1000}'
}

start_stand "$server_bin" now
now_port=$port now_gallery=$gallery now_robot=$robot
if want 3; then
echo "== 3. upload acknowledged latency (median of 20, 12 MP, ms)"
after=$(upload_latency renditions)
if [ -n "$baseline" ]; then
  start_stand "$baseline" before
  before=$(upload_latency renditions)
  before_port=$port before_gallery=$gallery before_robot=$robot
  awk -v a="$after" -v b="$before" 'BEGIN {printf "before %.1f ms, after %.1f ms: %+.1f %% (goal <= +10 %%)\n", b, a, (a-b)/b*100}'
else
  echo "after $after ms (no BASELINE_SERVER given)"
fi
fi

if want 4; then
echo "== 4. upload acknowledged latency, body paced like a stand's Wi-Fi (median of $paced_uploads, 12 MP, ms)"
# The time includes the body's transfer; what the check adds is the difference.
size=$(stat -c %s "$work/photos/photo-1.jpg")
for rate in $paced_rates; do
  port=$now_port gallery=$now_gallery robot=$now_robot
  after=$(upload_latency renditions "$rate" "$paced_uploads")
  if [ -n "$baseline" ]; then
    [ -n "${before_port:-}" ] || { start_stand "$baseline" before; before_port=$port before_gallery=$gallery before_robot=$robot; }
    port=$before_port gallery=$before_gallery robot=$before_robot
    before=$(upload_latency renditions "$rate" "$paced_uploads")
    awk -v a="$after" -v b="$before" -v r="$rate" -v s="$size" 'BEGIN {
      printf "%s/s (%.1f MB body): before %.1f ms, after %.1f ms: %+.1f ms, %+.1f %% (goal <= +10 %%)\n",
        r, s / 1e6, b, a, a - b, (a-b)/b*100}'
  else
    echo "$rate/s: after $after ms (no BASELINE_SERVER given)"
  fi
done
fi

want 5 || exit 0
# Photo 1 with its renditions on a stand (section 3 may have uploaded it already).
ready_photo() {
  local dir="$1"
  if [ ! -e "$dir/photos/1.jpg" ]; then
    curl -s -o /dev/null -H "X-Device-Token: $robot" -F "photo=@$work/photos/photo-1.jpg;filename=foto.jpg" \
      "http://127.0.0.1:$port/zelvo/api.php?action=robot_manual"
  fi
  for _ in $(seq 500); do
    curl -s -D - -o /dev/null "http://127.0.0.1:$port/zelvo/photo.php?id=1&t=$gallery&w=1" | grep -qi '^etag:.*-w' &&
      break
    sleep 0.02
  done
}
port=$now_port gallery=$now_gallery robot=$now_robot
ready_photo "$work/now"
if [ -n "$baseline" ]; then
  [ -n "${before_port:-}" ] || { start_stand "$baseline" before; before_port=$port before_gallery=$gallery before_robot=$robot; }
  port=$before_port gallery=$before_gallery robot=$before_robot
  ready_photo "$work/before"
fi
chmod 755 "$work/now" "$work/now/photos"
chmod 644 "$work/now/photos/"*.jpg
# What w=1 gets: the narrowest rendition, the thumbnail.
rendition=$(cd "$work/now/photos" && ls 1.w*.jpg | sed -n 's/^1\.w\([0-9]*\)\.jpg$/\1/p' | sort -n | head -1)
rendition="1.w$rendition.jpg"
width=${rendition#1.w}
width=${width%.jpg}
# A port nobody listens on now (other programs on this machine pick theirs too).
nport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_static_nginx "$work" "$nport" "$work/now/photos" "$workers" "$rendition" on
curl -sf -o /dev/null "http://127.0.0.1:$nport/$rendition" || { echo "nginx did not start" >&2; exit 1; }
echo "== 5. photo.php?w=$width ($rendition, $(stat -c %s "$work/now/photos/$rendition") bytes) against nginx," \
  "$workers workers each, access log on for both (to a file), wrk 4 threads, 64 connections," \
  "$rounds alternating rounds of ${secs}s"
rps() { wrk -t4 -c64 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
ours=() theirs=() before=()
for r in $(seq "$rounds"); do
  ours+=("$(rps "http://127.0.0.1:$now_port/zelvo/photo.php?id=1&t=$now_gallery&w=$width")")
  theirs+=("$(rps "http://127.0.0.1:$nport/$rendition")")
  if [ -n "$baseline" ]; then
    before+=("$(rps "http://127.0.0.1:$before_port/zelvo/photo.php?id=1&t=$before_gallery&w=$width")")
  fi
done
# Median, spread (min-max) and n of each side; the ratio of the medians and
# the spread and median of the rounds' ratios.
printf '%s %s %s\n' "${ours[*]}" "${theirs[*]}" "${before[*]}" | awk -v n="$rounds" '
  function med(a, k,   i, j, t, b) { for (i = 1; i <= k; i++) b[i] = a[i]
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (b[j] < b[i]) { t = b[i]; b[i] = b[j]; b[j] = t }
    return k % 2 ? b[(k + 1) / 2] : (b[k / 2] + b[k / 2 + 1]) / 2 }
  function lo(a, k,   i, m) { m = a[1]; for (i = 2; i <= k; i++) if (a[i] < m) m = a[i]; return m }
  function hi(a, k,   i, m) { m = a[1]; for (i = 2; i <= k; i++) if (a[i] > m) m = a[i]; return m }
  { for (i = 1; i <= n; i++) { z[i] = $i; g[i] = $(n + i); q[i] = z[i] / g[i]; b[i] = $(2 * n + i); p[i] = b[i] / g[i] } }
  END {
    printf "ours      photo.php  median %.0f req/s, spread %.0f-%.0f, n %d\n", med(z, n), lo(z, n), hi(z, n), n
    printf "nginx     same file  median %.0f req/s, spread %.0f-%.0f, n %d\n", med(g, n), lo(g, n), hi(g, n), n
    printf "ratio     %.2fx (of the medians); rounds %.2f-%.2f, median %.2f (goal >= 0.8x)\n",
      med(z, n) / med(g, n), lo(q, n), hi(q, n), med(q, n)
    if (NF > 2 * n) {
      printf "baseline  photo.php  median %.0f req/s, spread %.0f-%.0f, n %d\n", med(b, n), lo(b, n), hi(b, n), n
      printf "baseline  ratio %.2fx (of the medians); rounds %.2f-%.2f, median %.2f\n",
        med(b, n) / med(g, n), lo(p, n), hi(p, n), med(p, n)
    } }'
