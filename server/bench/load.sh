#!/usr/bin/env bash
# Load benchmark on loopback (wrk from Debian). photo.php against nginx
# serving the same file from the same disk, with the same number of workers
# (our HTTP threads, nginx's worker processes) and the same logging (no
# access log on either side), in alternating rounds:
#   - latency at a fixed rate below saturation: CONNECTIONS keep-alive
#     connections, each waiting RATE-derived milliseconds after an answer
#     before its next request (wrk's delay() hook; Debian has no wrk2), p50,
#     p99 and p99.9 as wrk measures them, and the rate reached;
#   - throughput at saturation: 64 connections as fast as they are answered.
# Then robot_poll and gallery_status the same two ways (ours only), and 200
# kiosks polling at 1 Hz with 20 stalled connections open (zelvo-pollers).
# Printed per round, then per figure ours / nginx / ratio as the median over
# the rounds with min-max and n. Given BASELINE_SERVER (another zelvo-server,
# e.g. an older tree's), it serves a copy of the stand with the same
# settings, takes its turn in every round, and our figures are also printed
# against it.
# Usage: server/bench/load.sh BUILD_DIR [SECONDS] [WORKERS] [RATE] [ROUNDS] [BASELINE_SERVER]
#   e.g. server/bench/load.sh build/dev 5 4 2000 3
set -euo pipefail
. "$(dirname "$0")/nginx-static.sh"
build="$(cd "${1:?usage: load.sh BUILD_DIR [SECONDS] [WORKERS] [RATE] [ROUNDS]}" && pwd)"
secs="${2:-5}"
workers="${3:-4}"
rate="${4:-2000}"
rounds="${5:-3}"
baseline_bin="${6:-}"
wrk_threads=2
paced_conns=20
server_bin="$build/server/zelvo-server"
pollers_bin="$build/server/bench/zelvo-pollers"
[ -x "$server_bin" ] || { echo "no $server_bin: build first" >&2; exit 1; }
[ -z "$baseline_bin" ] || [ -x "$baseline_bin" ] || { echo "no $baseline_bin" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup)" >&2; exit 1; }
[ "$secs" -ge 1 ] && [ "$secs" -le 60 ] || { echo "SECONDS must be 1..60" >&2; exit 1; }
[ "$rounds" -ge 1 ] && [ "$rounds" -le 20 ] || { echo "ROUNDS must be 1..20" >&2; exit 1; }
[ "$rate" -ge $((paced_conns * 2)) ] && [ "$rate" -le $((paced_conns * 1000)) ] ||
  { echo "RATE must be $((paced_conns * 2))..$((paced_conns * 1000)) requests/s" >&2; exit 1; }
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
threads = $workers
[log]
access = false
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
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start_static_nginx "$work" "$nport" "$work/stand/photos" "$workers" 1.jpg
if [ -n "$baseline_bin" ]; then
  # A copy taken while ours runs is consistent: SQLite's file is only
  # written when a request changes something, and none does now.
  cp -a "$work/stand" "$work/stand-baseline"
  "$baseline_bin" serve --data "$work/stand-baseline" --listen 127.0.0.1:0 > "$work/baseline.out" 2> "$work/baseline.log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q listening "$work/baseline.out" 2>/dev/null && break; sleep 0.05; done
  bport=$(sed -n 's#.*127.0.0.1:\([0-9]*\)/.*#\1#p' "$work/baseline.out")
fi

# One line from wrk's summary: requests/s, p50, p99, p99.9 (ms), errors.
cat > "$work/report.lua" <<'LUA'
local pace = tonumber(os.getenv("LOAD_PACE_MS") or "0")
if pace > 0 then
  function delay() return pace end
end
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.0f %.3f %.3f %.3f %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency:percentile(99.9) / 1000,
    e.connect + e.read + e.write + e.timeout + e.status))
end
LUA
# measure NAME saturated|paced URL [wrk args]: appends to $work/results.
measure() {
  local name="$1" mode="$2"; shift 2
  local out line
  if [ "$mode" = paced ]; then
    out=$(LOAD_PACE_MS=$((paced_conns * 1000 / rate)) wrk -t"$wrk_threads" -c"$paced_conns" -d"${secs}s" \
      -s "$work/report.lua" "$@")
  else
    out=$(LOAD_PACE_MS=0 wrk -t"$wrk_threads" -c64 -d"${secs}s" -s "$work/report.lua" "$@")
  fi
  line=$(echo "$out" | sed -n 's/^RESULT //p')
  echo "$name $mode $line" >> "$work/results"
  read -r rps p50 p99 p999 errors <<< "$line"
  if [ "$mode" = paced ]; then
    printf '  %-26s paced     %8s req/s  p50 %7s ms  p99 %7s ms  p99.9 %7s ms  errors %s\n' \
      "$name" "$rps" "$p50" "$p99" "$p999" "$errors"
  else
    printf '  %-26s saturated %8s req/s  errors %s\n' "$name" "$rps" "$errors"
  fi
}

photo_url="$base/photo.php?id=1&t=$gallery"
nginx_url="http://127.0.0.1:$nport/1.jpg"
echo "machine: $(nproc) cores; $workers workers each (our threads, nginx processes); photo $photo_bytes bytes"
echo "paced: $paced_conns connections, $rate requests/s offered; saturated: 64 connections; wrk $wrk_threads threads, ${secs}s each"
: > "$work/results"
for r in $(seq "$rounds"); do
  echo "round $r"
  # Which side goes first alternates too.
  if [ $((r % 2)) -eq 1 ]; then order="ours nginx"; else order="nginx ours"; fi
  for mode in paced saturated; do
    for side in $order; do
      if [ "$side" = ours ]; then measure photo.php "$mode" "$photo_url"; else measure nginx "$mode" "$nginx_url"; fi
    done
  done
  servers="ours"
  if [ -n "$baseline_bin" ]; then
    if [ $((r % 2)) -eq 1 ]; then servers="ours baseline"; else servers="baseline ours"; fi
  fi
  for who in $servers; do
    if [ "$who" = ours ]; then at="$base" tag=""; else at="http://127.0.0.1:$bport/zelvo" tag="baseline "; fi
    [ "$who" = ours ] || measure "${tag}photo.php" paced "$at/photo.php?id=1&t=$gallery"
    [ "$who" = ours ] || measure "${tag}photo.php" saturated "$at/photo.php?id=1&t=$gallery"
    measure "${tag}robot_poll" paced -H "X-Device-Token: $robot" "$at/api.php?action=robot_poll"
    measure "${tag}robot_poll" saturated -H "X-Device-Token: $robot" "$at/api.php?action=robot_poll"
    measure "${tag}gallery_status (5 photos)" paced "$at/api.php?action=gallery_status&token=$gallery"
    measure "${tag}gallery_status (5 photos)" saturated "$at/api.php?action=gallery_status&token=$gallery"
  done
done

python3 - "$work/results" "$rate" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    parts = line.split()
    mode = next(i for i, p in enumerate(parts) if p in ("paced", "saturated"))
    name, m, vals = " ".join(parts[:mode]), parts[mode], [float(v) for v in parts[mode + 1:]]
    rows.setdefault((name, m), []).append(vals)
def stat(vals, i):
    xs = [v[i] for v in vals]
    return statistics.median(xs), min(xs), max(xs), len(xs)
def show(label, ours, base, i, unit, against="nginx"):
    f = "%.0f" if unit == "req/s" else "%.3f"
    one = lambda v: (f + " %s (" + f + "-" + f + ", n %d)") % (v[0], unit, v[1], v[2], v[3])
    s = "  %-36s ours %s" % (label, one(stat(ours, i)))
    if base:
        s += "   %s %s   ratio %.2f" % (against, one(stat(base, i)), stat(ours, i)[0] / stat(base, i)[0])
    print(s)
print("summary: median over rounds (min-max, n)")
ours, base = rows[("photo.php", "paced")], rows[("nginx", "paced")]
for i, what in ((0, "rate reached"), (1, "p50"), (2, "p99"), (3, "p99.9")):
    show("photo.php paced " + what, ours, base, i, "req/s" if i == 0 else "ms")
show("photo.php saturated", rows[("photo.php", "saturated")], rows[("nginx", "saturated")], 0, "req/s")
for name in ("robot_poll", "gallery_status (5 photos)"):
    show(name + " paced p99", rows[(name, "paced")], None, 2, "ms")
    show(name + " saturated", rows[(name, "saturated")], None, 0, "req/s")
if ("baseline robot_poll", "paced") in rows:
    print("against the baseline server, same settings and stand:")
    for name in ("photo.php", "robot_poll", "gallery_status (5 photos)"):
        for mode, i, what, unit in (("paced", 2, " paced p99", "ms"), ("saturated", 0, " saturated", "req/s")):
            show(name + what, rows[(name, mode)], rows[("baseline " + name, mode)], i, unit, "baseline")
errors = sum(v[4] for vals in rows.values() for v in vals)
low = [k for k, vals in rows.items() if k[1] == "paced" and statistics.median(v[0] for v in vals) < 0.8 * float(sys.argv[2])]
print("errors in all runs: %d" % errors)
if low:
    print("note: below 80%% of the offered rate (saturated, not paced): %s" % ", ".join(k[0] for k in low))
PY
if [ -x "$pollers_bin" ]; then
  "$pollers_bin" "$port" "$robot" 200 "$secs" 20
fi
