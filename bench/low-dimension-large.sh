#!/usr/bin/env bash
# Low-dimensional points larger than memory (bench/low-dimension-large.R):
# builds the points once (kept in LARGE_DIR), drops the page cache when
# root, and runs the searches with the memory of their process (page cache
# included) limited to LARGE_MEM_GB through a memory cgroup, the searches
# told the same (ORLIVO_MEMORY_AVAILABLE).
#
#   LARGE_MEM_GB=3 bash bench/low-dimension-large.sh
#
# Settings (environment):
#   LARGE_DIR     where the points are kept (default
#                 /work/bench-data/lowdim-large, outside the repository)
#   LARGE_MEM_GB  memory of the searches, GiB (default 3); needs root and
#                 the cgroup v1 memory controller, else only the searches
#                 are told it
#   LARGE_FACTOR  file size as a multiple of LARGE_MEM_GB (default 0.8:
#                 the index, about 1.6 times the file at 3 columns, is
#                 then larger than the memory, and the two together about
#                 twice it; the searches themselves take 8 bytes per row
#                 for the reference's row norms, twice while preparing)
#   and those of bench/low-dimension-large.R
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir="${LARGE_DIR:-/work/bench-data/lowdim-large}"
mem_gb="${LARGE_MEM_GB:-3}"
factor="${LARGE_FACTOR:-0.8}"
n="$(awk -v g="$mem_gb" -v f="$factor" \
  'BEGIN { printf "%.0f", g * f * 2^30 / 24 }')"
export LARGE_N="$n"
export LARGE_FILE="$dir/points-$n.desc"
mkdir -p "$dir"
if [ ! -f "$LARGE_FILE" ]; then
  echo "writing $n points to $dir (once)"
  LARGE_PHASE=create Rscript "$here/low-dimension-large.R"
fi

if [ "$(id -u)" = 0 ]; then
  sync
  echo 3 >/proc/sys/vm/drop_caches
fi
bytes="$(awk -v g="$mem_gb" 'BEGIN { printf "%.0f", g * 2^30 }')"
export ORLIVO_MEMORY_AVAILABLE="$bytes"
export LARGE_MEMORY_NOTE="${mem_gb} GiB (told the searches)"
cg=/sys/fs/cgroup/memory/orlivo-lowdim-large-$$
if [ "$(id -u)" = 0 ] && mkdir "$cg" 2>/dev/null; then
  trap 'rmdir "$cg" 2>/dev/null || true' EXIT
  echo "$bytes" >"$cg/memory.limit_in_bytes"
  export LARGE_MEMORY_NOTE="${mem_gb} GiB (memory cgroup, page cache included)"
  # The searches run in the cgroup; this shell waits outside it.
  (echo "$BASHPID" >"$cg/tasks" && exec Rscript "$here/low-dimension-large.R")
else
  Rscript "$here/low-dimension-large.R"
fi
