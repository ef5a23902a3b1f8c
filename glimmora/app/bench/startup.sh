#!/usr/bin/env bash
# Startup time of Glimmora: from exec to the first frame of the role chooser,
# over several fresh processes under the offscreen platform; prints each run
# and the median in milliseconds.
#
#   glimmora/app/bench/startup.sh [path/to/glimmora] [runs]
#
# The app prints "glimmora: first frame" on its window's first swapped frame
# and quits when GLIMMORA_REPORT_FIRST_FRAME=1. Each run is a new process
# (nothing of the app stays warm between runs). With GLIMMORA_DROP_CACHES=1
# and root rights the page cache is dropped before every run as well.
set -euo pipefail
cd "$(dirname "$0")/../../.."

app=${1:-build/dev/glimmora/app/glimmora}
runs=${2:-10}
if [[ ! -x $app ]]; then
  echo "no app at $app (build it: cmake --build --preset dev --target glimmora)" >&2
  exit 2
fi

now_ns() { date +%s%N; }

times=()
for ((i = 1; i <= runs; i++)); do
  if [[ ${GLIMMORA_DROP_CACHES:-0} == 1 ]]; then
    sync
    echo 3 > /proc/sys/vm/drop_caches
  fi
  marker=""
  start=$(now_ns)
  while IFS= read -r line; do
    if [[ $line == "glimmora: first frame" ]]; then
      marker=$(now_ns)
      break
    fi
  done < <(GLIMMORA_INSTANCE="startup-bench-$$" GLIMMORA_REPORT_FIRST_FRAME=1 QT_QPA_PLATFORM=offscreen \
             timeout 30 "$app" 2>/dev/null)
  wait || true
  if [[ -z $marker ]]; then
    echo "run $i: no first frame" >&2
    exit 1
  fi
  ms=$(( (marker - start) / 1000000 ))
  times+=("$ms")
  echo "run $i: ${ms} ms"
done

median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
echo "median of $runs starts to the first frame: ${median} ms"
