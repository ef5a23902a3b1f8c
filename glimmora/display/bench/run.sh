#!/bin/sh
# Runs the display benchmark on an existing build tree, with photo-like
# 12 MP JPEGs (made once into BUILD_DIR/bench-photos, shared with the gallery
# bench; delete the folder when done):
#   ./glimmora/display/bench/run.sh [upload|decode|memory]...
# BUILD_DIR is build/dev unless GLIMMORA_BUILD says otherwise; only a
# missing bench program is built, nothing else.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${GLIMMORA_BUILD:-$root/build/dev}
"$root/scripts/bench-programs" "$build" glimmora/display/bench/display_bench \
  glimmora/gallery/bench/gallery_bench_photos server/zelvo-server
photos="$build/bench-photos"
"$build/glimmora/gallery/bench/gallery_bench_photos" "$photos" 300 >/dev/null
exec "$build/glimmora/display/bench/display_bench" --photos "$photos" "$@"
