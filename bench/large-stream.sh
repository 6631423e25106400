#!/usr/bin/env bash
# Streamed k-NN and streamed radius search over a file-backed reference far
# larger than the block buffers, with peak memory measured from outside the R
# process, then spot checks of the outputs; optionally a streamed radius
# result of more than 2^31 matches.
#
#   bash bench/large-stream.sh
#
# Settings (environment):
#   ORLIVO_LS_DIR      work directory (default: a new directory under /tmp),
#                      removed at the end
#   ORLIVO_LS_NREF     reference rows (default 4000000), ORLIVO_LS_P columns
#                      (default 16): 4e6 x 16 doubles is 488 MiB
#   ORLIVO_LS_NQUERY   query rows (default 256), ORLIVO_LS_K (default 10)
#   ORLIVO_LS_RADIUS   radius of the radius run (default 2.5)
#   ORLIVO_LS_BLOCK    block size (default 1024)
#   ORLIVO_HUGE=1      also run the > 2^31-match radius search (ORLIVO_HUGE=only
#                      runs just that one):
#                      ORLIVO_HUGE_N rows (default 46341, 46341^2 > 2^31),
#                      double index and offset outputs (16 GiB);
#                      ORLIVO_HUGE_DISTANCES=1 adds the distance output
#                      (another 16 GiB). Runs only when the disk has room.
#
# Figures: time -v's maximum resident set size counts every resident page
# of the process, including pages of the memory-mapped files, which the
# kernel may keep resident while memory is free. A sampler therefore also
# records the peak of RssAnon (heap and stack: what the search allocates) and
# RssFile (mapped file pages) from /proc every 0.2 s.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SCRIPT="$HERE/large-stream.R"
DIR="${ORLIVO_LS_DIR:-$(mktemp -d /tmp/orlivo-large-stream-XXXXXX)}"
NREF="${ORLIVO_LS_NREF:-4000000}"
P="${ORLIVO_LS_P:-16}"
NQUERY="${ORLIVO_LS_NQUERY:-256}"
K="${ORLIVO_LS_K:-10}"
RADIUS="${ORLIVO_LS_RADIUS:-2.5}"
BLOCK="${ORLIVO_LS_BLOCK:-1024}"
HUGE_N="${ORLIVO_HUGE_N:-46341}"

mkdir -p "$DIR"
cleanup() { rm -rf "$DIR"; }
trap cleanup EXIT

free_gb() { df -P -BG "$DIR" | awk 'NR == 2 { sub("G", "", $4); print $4 }'; }
echo "== disk before"
df -h "$DIR"

# Runs one Rscript invocation under /usr/bin/time -v while sampling its
# /proc status; prints the R script's own line and the memory figures.
measured() {
  local label="$1"
  shift
  local timelog="$DIR/time-$label.log"
  /usr/bin/time -v -o "$timelog" Rscript "$SCRIPT" "$@" &
  local tpid=$!
  local rpid="" anon=0 file=0
  while kill -0 "$tpid" 2>/dev/null; do
    [ -z "$rpid" ] && rpid="$(pgrep -P "$tpid" | head -n 1 || true)"
    if [ -n "$rpid" ] && [ -r "/proc/$rpid/status" ]; then
      local a f
      a="$(awk '/^RssAnon:/ { print $2 }' "/proc/$rpid/status" 2>/dev/null || echo 0)"
      f="$(awk '/^RssFile:/ { print $2 }' "/proc/$rpid/status" 2>/dev/null || echo 0)"
      [ -n "$a" ] && [ "$a" -gt "$anon" ] && anon="$a"
      [ -n "$f" ] && [ "$f" -gt "$file" ] && file="$f"
    fi
    sleep 0.2
  done
  wait "$tpid"
  local max_rss wall
  max_rss="$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$timelog")"
  wall="$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$timelog")"
  echo "$label: time_v_max_rss_mb=$((max_rss / 1024)) peak_rss_anon_mb=$((anon / 1024)) peak_rss_file_mb=$((file / 1024)) wall=$wall"
}

if [ "${ORLIVO_HUGE:-0}" != "only" ]; then
  echo "== data"
  Rscript "$SCRIPT" make "$DIR" "$NREF" "$P" "$NQUERY"
  ls -l "$DIR"

  echo "== R with Orlivo loaded and the data attached, no search"
  measured baseline baseline "$DIR"

  echo "== streamed k-NN"
  measured knn knn "$DIR" "$K" "$BLOCK"
  echo "== streamed radius search (count, then stream)"
  measured radius radius "$DIR" "$RADIUS" "$BLOCK"
  echo "== spot checks"
  Rscript "$SCRIPT" check "$DIR"
  rm -f "$DIR"/*.bin
fi

if [ "${ORLIVO_HUGE:-0}" != "0" ]; then
  per_output=$(( (HUGE_N * HUGE_N * 8 + 2**30 - 1) / 2**30 ))
  outputs=1
  [ "${ORLIVO_HUGE_DISTANCES:-0}" = "1" ] && outputs=2
  need=$(( per_output * outputs + 5 ))
  have="$(free_gb)"
  echo "== > 2^31 matches: needs about ${need} GiB, ${have} GiB free"
  if [ "$have" -gt "$need" ]; then
    measured huge huge "$DIR" "$HUGE_N" 256 "${ORLIVO_HUGE_DISTANCES:-0}"
    rm -f "$DIR"/huge-*
  else
    echo "skipped: not enough disk"
  fi
fi

echo "== disk after"
df -h "$DIR"
