#!/usr/bin/env bash
# Decompression bombs against the server's memory, this build against
# BASELINE_SERVER (another zelvo-server, e.g. one built from an older tree),
# each on a fresh demo stand, bounded in count and time, loopback only:
#  1. 8 concurrent uploads of a 7000 x 7000 arithmetic-coded progressive JPEG
#     without chroma subsampling (cjpeg -progressive -arithmetic -sample 1x1,
#     about 400 kB whose coefficients take 294 MB to decode), waited for until
#     every one is seen in the gallery (or refused);
#  2. 6 concurrent uploads of it from a device past its per-minute limit,
#     all answered 429, after one accepted upload.
# Prints the server's peak RSS (VmHWM) after each, ours / baseline / ratio.
# The goal: phase 1 at 600 MB or less, phase 2 no higher than before it.
# Usage: server/bench/upload-bomb.sh BUILD_DIR [BASELINE_SERVER]
set -euo pipefail
build="$(cd "${1:?usage: upload-bomb.sh BUILD_DIR [BASELINE_SERVER]}" && pwd)"
baseline="${2:-}"
server_bin="$build/server/zelvo-server"
[ -x "$server_bin" ] || { echo "no $server_bin: build first" >&2; exit 1; }
for tool in cjpeg convert curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup)" >&2; exit 1; }
done

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

convert -size 7000x7000 gradient:red-blue -depth 8 ppm:- |
  cjpeg -progressive -arithmetic -sample 1x1 -quality 90 > "$work/bomb.jpg"
echo "bomb: 7000 x 7000 progressive arithmetic 4:4:4, $(stat -c %s "$work/bomb.jpg") bytes"

# One stand per run: BIN LIMIT_PER_MINUTE
start() {
  local bin="$1" limit="$2"
  rm -rf "$work/stand"
  "$bin" demo "$work/stand" --json > "$work/demo.json"
  printf '[uploads]\nper_device_per_minute = %s\n' "$limit" >> "$work/stand/zelvo.toml"
  "$bin" serve --data "$work/stand" --listen 127.0.0.1:0 > "$work/serve.out" 2> "$work/serve.log" &
  pid=$!
  for _ in $(seq 100); do grep -q listening "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
  port=$(sed -n 's#.*127.0.0.1:\([0-9]*\)/.*#\1#p' "$work/serve.out")
  base="http://127.0.0.1:$port/zelvo"
  robot=$(python3 -c "import json; print(json.load(open('$work/demo.json'))['robot_token'])")
  gallery=$(python3 -c "import json; print(json.load(open('$work/demo.json'))['gallery_token'])")
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }
hwm() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status"; }
send() { curl -sS -o /dev/null -w '%{http_code}\n' --max-time 120 -H "X-Device-Token: $robot" \
  -F "photo=@$work/bomb.jpg;filename=foto.jpg" "$base/api.php?action=robot_manual"; }
listed() { curl -fsS "$base/api.php?action=gallery_status&token=$gallery" |
  python3 -c 'import json,sys; print(len(json.load(sys.stdin)["photos"]))'; }
# Until N photos are listed or nothing is left to check (bounded: 240 s).
settle() {
  local n="$1"
  for _ in $(seq 2400); do
    [ "$(listed)" -ge "$n" ] && return
    # A refused one is logged; count it as settled.
    [ "$(( $(listed) + $(grep -c 'refused after its acknowledgement' "$work/serve.log" || true) ))" -ge "$n" ] && return
    sleep 0.1
  done
  echo "not settled after 240 s" >&2
}

# BIN → "PHASE1_KIB PHASE2_BEFORE_KIB PHASE2_AFTER_KIB CODES..."
measure() {
  local bin="$1" codes1 codes2 p1 p2a p2b
  start "$bin" 100
  codes1=$(for _ in $(seq 8); do send & done | sort | uniq -c | tr -s ' ' | paste -sd, -)
  wait_for_curls
  settle 8
  p1=$(hwm)
  stop
  start "$bin" 1
  [ "$(send)" = 200 ] || echo "the first upload was not accepted" >&2
  settle 1
  p2a=$(hwm)
  codes2=$(for _ in $(seq 6); do send & done | sort | uniq -c | tr -s ' ' | paste -sd, -)
  wait_for_curls
  sleep 1
  p2b=$(hwm)
  stop
  echo "$p1 $p2a $p2b [$codes1] [$codes2]"
}
wait_for_curls() { while pgrep -P $$ curl >/dev/null; do sleep 0.05; done; }

ours=$(measure "$server_bin")
echo "ours:     $ours"
if [ -n "$baseline" ]; then
  base_run=$(measure "$baseline")
  echo "baseline: $base_run"
fi
read -r o1 o2a o2b _ <<< "$ours"
printf '%-44s %10s %10s %7s\n' "peak RSS (MiB)" ours baseline ratio
row() {
  local name="$1" a="$2" b="${3:-}"
  if [ -n "$b" ]; then
    printf '%-44s %10d %10d %7s\n' "$name" $((a / 1024)) $((b / 1024)) "$(python3 -c "print(f'{$a / $b:.2f}')")"
  else
    printf '%-44s %10d %10s %7s\n' "$name" $((a / 1024)) - -
  fi
}
if [ -n "$baseline" ]; then
  read -r b1 b2a b2b _ <<< "$base_run"
  row "8 concurrent bombs (goal <= 600)" "$o1" "$b1"
  row "6 over the limit (429): before" "$o2a" "$b2a"
  row "6 over the limit (429): after" "$o2b" "$b2b"
else
  row "8 concurrent bombs (goal <= 600)" "$o1"
  row "6 over the limit (429): before" "$o2a"
  row "6 over the limit (429): after" "$o2b"
fi
