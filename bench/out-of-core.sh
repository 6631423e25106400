#!/usr/bin/env bash
# Searches over a file-backed reference larger than the machine's memory:
# k-NN, radius count and radius search, each timed over the whole file (page
# cache dropped first when run as root) and over a slice of the reference
# copied into memory, scaled to the whole reference per row; with the
# file's cold read time (dd) and each search's peak RSS (GNU time). Every
# query is a reference row moved by 1e-3 in each column, so each search is
# checked by finding its planted row (R side: out-of-core.R).
#
#   bash bench/out-of-core.sh
#   OOC_MEM_GB=2 OOC_CASES=knn:500,count:500,radius:500 bash bench/out-of-core.sh
#
# Settings (environment):
#   OOC_DIR         where the reference and the planted queries are kept
#                   between runs (default /work/bench-data/out-of-core,
#                   outside the repository). A reference is reused when its
#                   shape and file size match; otherwise it is rebuilt
#                   (minutes for tens of GB), replacing the old one.
#   OOC_MEM_GB      memory to exceed, in GiB (default MemTotal of
#                   /proc/meminfo); set it small to check the script
#                   quickly. Where set, the searches are also told that
#                   this is the memory the page cache may take
#                   (ORLIVO_MEMORY_AVAILABLE), so that they treat the
#                   small reference as one larger than memory.
#   OOC_FACTOR      reference size as a multiple of OOC_MEM_GB (default 1.1)
#   OOC_ROWS        reference rows, instead of the two above
#   OOC_P           columns (default 64), doubles
#   OOC_CASES       operation:queries pairs, comma-separated (default
#                   knn:500,count:500,radius:500,knn:20000); operations are
#                   knn, count and radius
#   OOC_ROUNDS      rounds per case, each an out-of-core and an in-memory
#                   search in turn (default 1)
#   OOC_SLICE       rows of the in-memory slice (default 2000000)
#   OOC_MEM_REPS    in-memory searches per round, the median counting
#                   (default 3)
#   OOC_K           neighbours (default 5)
#   OOC_MATCHES     radius matches expected per query besides the planted
#                   row (default 5), which sets the radius
#   OOC_BLOCK       block size (default 1024)
#   OOC_DROP        0 keeps the page cache (default 1: drop it when root)
#   OOC_RESERVE_GB  disk to leave free when building (default 30)
#   OOC_LIBS        R library paths, space-separated, to compare builds:
#                   every search of a round runs once with each, in turn
#                   (R_LIBS set to it), and the table has a row per build;
#                   e.g. OOC_LIBS="/work/rlib-main /work/rlib-new"
#                   (default: the library R finds)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rside="$here/out-of-core.R"
data="${OOC_DIR:-/work/bench-data/out-of-core}"
cases="${OOC_CASES:-knn:500,count:500,radius:500,knn:20000}"
rounds="${OOC_ROUNDS:-1}"

if [ ! -x /usr/bin/time ]; then
  echo "out-of-core: /usr/bin/time is missing (bash tools/setup-bench.sh)" >&2
  exit 1
fi
mkdir -p "$data"
if [ -n "${OOC_MEM_GB:-}" ]; then
  export ORLIVO_MEMORY_AVAILABLE="$(awk -v g="$OOC_MEM_GB" 'BEGIN { printf "%.0f", g * 2^30 }')"
fi
run="$(mktemp -d /tmp/orlivo-out-of-core-XXXXXX)"
trap 'rm -rf "$run"' EXIT

# Drops the page cache so that the next read of the reference comes from
# the disk; only root may, and OOC_DROP=0 turns it off.
drop_cache() {
  if [ "${OOC_DROP:-1}" != "0" ] && [ "$(id -u)" = "0" ]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  fi
}
if [ "${OOC_DROP:-1}" != "0" ] && [ "$(id -u)" = "0" ]; then
  cache_note="dropped before each out-of-core search and the cold read"
else
  cache_note="NOT dropped (not root or OOC_DROP=0): out-of-core times may come from the cache"
fi

echo "Orlivo: searches over a reference larger than memory"
echo "===================================================="
echo "date:        $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "build:       engine $(git -C "$here" log -1 --format='%h, %ad' --date=short -- ../src ../R 2>/dev/null || echo unknown)$(git -C "$here" diff --quiet HEAD -- ../src ../R 2>/dev/null || echo ' (modified)'); tree $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "machine:     $(grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: //'), $(nproc) cores, $(awk '/^MemTotal/ { printf "%.1f", $2 / 2^20 }' /proc/meminfo) GiB RAM"
echo "BLAS:        $(Rscript -e 'cat(extSoftVersion()[["BLAS"]])'); OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-unset}"
echo "page cache:  $cache_note"
echo "load:        $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min, at start)"
echo

queries="$(echo "$cases" | tr ',' '\n' | cut -d: -f2 | sort -un | tr '\n' ' ')"
Rscript "$rside" make "$data" "$queries"
echo "disk:        $(df -h "$data" | awk 'NR == 2 { print $4 " free on " $6 }')"

echo "== cold read of the reference file"
drop_cache
start=$(date +%s.%N)
dd if="$data/reference.bin" of=/dev/null bs=64M 2>"$run/dd.txt"
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", e - s }' >"$run/cold-read.txt"
echo "$(tail -n 1 "$run/dd.txt") ($(cat "$run/cold-read.txt") s by the clock)"

# Runs one search in its own R process under GNU time; keeps its peak RSS.
# A failed run (error, or a planted row not found) is listed for the report
# and the other cases go on.
measured() {
  local label="$1"
  shift
  /usr/bin/time -v -o "$run/$label.time" \
    Rscript "$rside" run "$data" "$run" "$label" "$@" ||
    echo "$label" >>"$run/failed"
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$run/$label.time" \
    >"$run/$label.rss"
}

# Each build in OOC_LIBS, or none (the library R finds).
libs="${OOC_LIBS:-}"
[ -n "$libs" ] || libs="-"

echo "== searches"
for case in $(echo "$cases" | tr ',' ' '); do
  op="${case%%:*}"
  nq="${case#*:}"
  for round in $(seq "$rounds"); do
    for lib in $libs; do
      if [ "$lib" = "-" ]; then
        tag=""
      else
        tag="-$(basename "$lib")"
        export R_LIBS="$lib" OOC_LIB_NAME="$(basename "$lib")"
      fi
      drop_cache
      measured "$op-$nq-file-$round$tag" "$op" "$nq" file
      measured "$op-$nq-memory-$round$tag" "$op" "$nq" memory
    done
  done
done

echo
Rscript "$rside" report "$data" "$run"
