#!/bin/sh
# Builds and runs the display benchmark: ./glimmora/display/bench/run.sh [upload|decode|memory]...
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
cmake --build "$root/build/dev" --target display_bench zelvo-server -j 6 >/dev/null
exec "$root/build/dev/glimmora/display/bench/display_bench" "$@"
