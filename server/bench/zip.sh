#!/usr/bin/env bash
# gallery_zip throughput against nginx sending the same bytes (the archive
# saved as one static file, sent with sendfile) to the same curl on
# loopback, warm (files in the page cache) and cold (our photos and nginx's
# file evicted from it first), and the server's peak memory before and after
# the archives. Printed per round (warm and cold interleaved, the side that
# goes first alternating): ours / nginx / ratio; then per cache state the
# median, min-max and n.
# The goals: cold ZIP at 0.9x nginx or better (each photo's CRC-32 is stored
# when it is filed, so its bytes go by sendfile alone, unread); memory flat
# (the archive is never held, whatever its size).
# Usage: server/bench/zip.sh BUILD_DIR [PHOTOS] [ROUNDS]
#   e.g. server/bench/zip.sh build/dev 100 7
set -euo pipefail
. "$(dirname "$0")/nginx-static.sh"
build="$(cd "${1:?usage: zip.sh BUILD_DIR [PHOTOS] [ROUNDS]}" && pwd)"
photos="${2:-300}"
rounds="${3:-7}"
server_bin="$build/server/zelvo-server"
[ -x "$server_bin" ] || { echo "no $server_bin: build first" >&2; exit 1; }
[ "$photos" -ge 1 ] && [ "$photos" -le 1000 ] || { echo "PHOTOS must be 1..1000" >&2; exit 1; }
[ "$rounds" -ge 1 ] && [ "$rounds" -le 30 ] || { echo "ROUNDS must be 1..30" >&2; exit 1; }
command -v fincore >/dev/null || { echo "fincore (util-linux) is not installed" >&2; exit 1; }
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

# Both sides are made cold the same way, right before each is timed: its
# files synced and dropped from the page cache (posix_fadvise DONTNEED, for
# ours the photos, for nginx the archive; /proc/sys/vm/drop_caches would
# empty the cache of everything else running here too), and what stayed
# resident is printed (fincore), so a round that was not cold shows.
evict() { python3 -c '
import os, sys
for p in sys.argv[1:]:
    fd = os.open(p, os.O_RDONLY); os.fsync(fd); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)
' "$@"; }
resident_kib() { fincore --bytes --noheadings --output RES "$@" | awk '{s += $1} END {printf "%d", s / 1024}'; }
# fetch EXPECTED_BYTES URL...: the rate in MB/s over one keep-alive
# connection; every byte or the bench stops.
fetch() {
  local want="$1"; shift
  local args=() u
  for u in "$@"; do args+=(-o /dev/null "$u"); done
  curl -fsS -w '%{size_download} %{time_total}\n' "${args[@]}" | python3 -c "
import sys
got = secs = 0
for line in sys.stdin:
    b, t = line.split(); got += int(b); secs += float(t)
if got != $want:
    sys.exit('came short: %d of $want bytes' % got)
print(f'{got / secs / 1e6:.0f}')"
}

zip_url="$base/api.php?action=gallery_zip&token=$gallery"
mkdir -p "$work/static/photos"
chmod 755 "$work/static" "$work/static/photos"
curl -fsS -o "$work/static/archive.zip" "$zip_url"
chmod 644 "$work/static/archive.zip" "${files[@]}"
zip_bytes=$(stat -c %s "$work/static/archive.zip")
# The photos themselves for nginx too: the same inodes, so the same blocks
# on the disk as ours reads.
photo_urls=()
for f in "${files[@]}"; do
  ln "$f" "$work/static/photos/$(basename "$f")"
  photo_urls+=("/photos/$(basename "$f")")
done
export PATH="$PATH:/usr/sbin"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start_static_nginx "$work" "$nginx_port" "$work/static" 1 archive.zip
static="http://127.0.0.1:$nginx_port"
photo_urls=("${photo_urls[@]/#/$static}")
# side NAME: sets targets (its files on disk), want (its bytes) and urls.
side() {
  case "$1" in
    ours) targets=("${files[@]}"); want=$zip_bytes; urls=("$zip_url") ;;
    file) targets=("$work/static/archive.zip"); want=$zip_bytes; urls=("$static/archive.zip") ;;
    photos) targets=("${files[@]}"); want=$bytes; urls=("${photo_urls[@]}") ;;
  esac
}
# The archive was just written and the photos long ago: one cold read of
# each side, untimed, so that no side's first timed read is the only one
# whose bytes come from further away than the others'.
for s in ours file photos; do side "$s"; evict "${targets[@]}"; fetch "$want" "${urls[@]}" > /dev/null; done

echo "nginx sends the archive as one file (file) and the photos themselves, one request each on one connection (photos)"
printf '%-5s %-5s %-6s %8s %12s %12s %7s %7s %24s\n' cache round first "ours" "nginx file" "nginx photos" "/file" "/photos" "resident KiB ours/file/ph"
: > "$work/results"
sides=(ours file photos)
for r in $(seq "$rounds"); do
  # Which side goes first rotates, and warm and cold rounds interleave,
  # so whatever else loads the machine meanwhile falls on all alike.
  order=("${sides[@]:$(((r - 1) % 3))}" "${sides[@]:0:$(((r - 1) % 3))}")
  for mode in warm cold; do
    declare -A rate=() left=()
    for s in "${order[@]}"; do
      side "$s"
      if [ "$mode" = cold ]; then evict "${targets[@]}"; else cat "${targets[@]}" > /dev/null; fi
      left[$s]=$(resident_kib "${targets[@]}")
      rate[$s]=$(fetch "$want" "${urls[@]}")
    done
    read -r vs_file vs_photos < <(python3 -c "print(f'{${rate[ours]} / ${rate[file]}:.2f} {${rate[ours]} / ${rate[photos]}:.2f}')")
    printf '%-5s %-5s %-6s %8s %12s %12s %7s %7s %24s\n' "$mode" "$r" "${order[0]}" "${rate[ours]}" "${rate[file]}" \
      "${rate[photos]}" "$vs_file" "$vs_photos" "${left[ours]}/${left[file]}/${left[photos]}"
    echo "$mode ${rate[ours]} ${rate[file]} ${rate[photos]}" >> "$work/results"
  done
done
python3 - "$work/results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    mode, *vals = line.split()
    rows.setdefault(mode, []).append([float(v) for v in vals])
def med(xs):
    return "%.0f MB/s (%.0f-%.0f, n %d)" % (statistics.median(xs), min(xs), max(xs), len(xs))
print("summary: median (min-max, n rounds); ratio of medians (per round min-max)")
verdict = {}
for mode in ("warm", "cold"):
    ours, file, photos = ([v[i] for v in rows[mode]] for i in range(3))
    line = "  %s: ours %s   nginx file %s   nginx photos %s" % (mode, med(ours), med(file), med(photos))
    for name, base in (("file", file), ("photos", photos)):
        ratios = [o / b for o, b in zip(ours, base)]
        r = statistics.median(ours) / statistics.median(base)
        verdict[(mode, name)] = r
        line += "\n      ours / nginx %s: %.2f (%.2f-%.2f)" % (name, r, min(ratios), max(ratios))
    print(line)
for name in ("photos", "file"):
    r = verdict[("cold", name)]
    print("goal cold >= 0.9x nginx (%s): %s (%.2f)" % (name, "met" if r >= 0.9 else "MISSED", r))
PY

# Four archives at once: memory still does not grow with their size.
clients=()
for _ in 1 2 3 4; do curl -fsS -o /dev/null "$zip_url" & clients+=($!); done
wait "${clients[@]}"
hwm_after=$(kib VmHWM)
echo "zip: $((zip_bytes / 1024 / 1024)) MiB; server peak RSS (VmHWM): ${hwm_before} KiB before, ${hwm_after} KiB after $((rounds * 2 + 6)) archives (4 at once)"
