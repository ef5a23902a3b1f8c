#!/usr/bin/env bash
# Peak memory of the gallery screen with 300 photos of 12 megapixels from a
# real zelvo-server, drawn-size decoding next to full-size decoding.
#
#   glimmora/gallery/bench/run_gallery_memory.sh [BUILD_DIR] [PHOTO_CACHE]
#
# BUILD_DIR defaults to build/dev (configured with GLIMMORA_BUILD_BENCHMARKS
# ON) and is used as it is: only a bench program that is missing is built,
# nothing else. PHOTO_CACHE defaults to BUILD_DIR/bench-photos (about
# 1 GB, made once, shared with the display bench; delete it when done).
# Each line is one process: cell=drawn is the app's RemotePhoto, cell=full
# the same image element with sourceSize unset; layout=grid is the real page
# scrolled through to the end, layout=all every cell on screen at once.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build/dev}
cache=${2:-$build/bench-photos}
count=300

scripts/bench-programs "$build" glimmora/gallery/bench/gallery_bench_photos \
  glimmora/gallery/bench/gallery_memory_bench server/zelvo-server
bench="$build/glimmora/gallery/bench"
"$bench/gallery_bench_photos" "$cache" "$count"

run() { "$bench/gallery_memory_bench" --cache "$cache" "$@" 2>/dev/null; }

run --photos $count --cell drawn --layout grid
run --photos $count --cell drawn --layout all

# Full-size decoding of all 300 needs about 14 GB: asked for with
# GALLERY_FULL_GRID=1 (never by default: on a shared machine it can push
# other work out of memory), and only where that fits. The cost per photo is
# always measured on a smaller round.
avail_mb=$(awk '/MemAvailable/ { print int($2 / 1024) }' /proc/meminfo)
if [ "${GALLERY_FULL_GRID:-0}" != 1 ]; then
  echo "cell=full layout=grid photos=$count skipped: GALLERY_FULL_GRID=1 asks for it (about 14000 MB)"
elif [ "$avail_mb" -gt 18000 ]; then
  run --photos $count --cell full --layout grid
else
  echo "cell=full layout=grid photos=$count skipped: ${avail_mb} MB available, about 14000 MB needed"
fi
run --photos 30 --cell full --layout all
run --photos 30 --cell drawn --layout all
