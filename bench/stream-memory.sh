#!/usr/bin/env bash
# Peak resident memory of streamed searches over a file-backed reference of a
# few GB: a streamed k-NN and a streamed radius search (outputs file-backed),
# each in its own R process under /usr/bin/time -v, with RssAnon (process
# memory) and RssFile (mapped file pages: R's libraries, and the reference
# file's where it is read through its mapping) sampled from /proc next to
# the peak RSS, and the engine's block buffers computed for
# comparison.
#
#   bash bench/stream-memory.sh
#
# Settings (environment variables):
#   STREAM_GB       reference sizes in GB, space-separated (default "1 4")
#   STREAM_P        columns (default 128)
#   STREAM_NQUERY   query rows (default 2000)
#   STREAM_K        neighbours (default 10)
#   STREAM_BLOCK    block size (default 1024)
#   STREAM_DIR      working directory (default /tmp/orlivo-stream-bench);
#                   removed at the end
#   STREAM_OPS      what to run (default "baseline knn radius"; "spool" is
#                   radius_stream_bigmatrix() with a large result kept in a
#                   spool of STREAM_SPOOL_MB, see stream-memory.R)
#   STREAM_RESULT_GB  result size of "spool" (default 1)
#   STREAM_SPOOL_MB   its in-memory budget (default 64)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
sizes="${STREAM_GB:-1 4}"
p="${STREAM_P:-128}"
nq="${STREAM_NQUERY:-2000}"
k="${STREAM_K:-10}"
block="${STREAM_BLOCK:-1024}"
work="${STREAM_DIR:-/tmp/orlivo-stream-bench}"
ops="${STREAM_OPS:-baseline knn radius}"
spool_mb="${STREAM_SPOOL_MB:-64}"
export STREAM_RESULT_GB="${STREAM_RESULT_GB:-1}" STREAM_SPOOL_MB="$spool_mb"

if [ ! -x /usr/bin/time ]; then
  echo "stream-memory: /usr/bin/time is missing (bash tools/setup-bench.sh)" >&2
  exit 1
fi

# Disk: the largest reference plus its outputs must fit, and stay under 10 GB.
largest=$(printf '%s\n' $sizes | sort -g | tail -1)
# "spool" adds its outputs and its temporary file, each about the result.
spool_gb=0
case " $ops " in *" spool "*) spool_gb="$STREAM_RESULT_GB" ;; esac
need_kb=$(awk -v g="$largest" -v s="$spool_gb" \
  'BEGIN { printf "%d", g * 1e6 * 1.05 + 2 * s * 1e6 + 200000 }')
mkdir -p "$work"
avail_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if awk -v g="$largest" 'BEGIN { exit !(g > 10) }'; then
  echo "stream-memory: references above 10 GB are not run here" >&2
  exit 1
fi
if [ "$avail_kb" -lt "$need_kb" ]; then
  echo "stream-memory: need $((need_kb / 1024)) MB in $work, have $((avail_kb / 1024)) MB" >&2
  exit 1
fi
trap 'rm -rf "$work"' EXIT

echo "Orlivo streamed search: peak resident memory"
echo "============================================"
echo "date:    $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "machine: $(grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: //'), $(nproc) cores"
echo "BLAS:    $(Rscript -e 'cat(extSoftVersion()[["BLAS"]])'); OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-unset}"
echo "disk:    $(df -h "$work" | awk 'NR == 2 { print $4 " free on " $6 }')"
echo "load:    $(cut -d' ' -f1-3 /proc/loadavg)"
echo "query: $nq rows (an R matrix), p = $p, k = $k, block size $block; outputs file-backed"
echo

# Runs one measured R process; prints its result line followed by
# time's peak RSS and the sampled peaks of RssAnon and RssFile (kB).
measure() {
  local op="$1" dir="$2"
  local pidfile="$work/pid" timefile="$work/time.txt" outfile="$work/out.txt"
  rm -f "$pidfile"
  /usr/bin/time -v -o "$timefile" \
    Rscript "$here/stream-memory.R" run "$op" "$dir" "$nq" "$k" "$block" \
    "$pidfile" >"$outfile" 2>&1 &
  local tpid=$!
  local anon=0 file=0 rpid=""
  while kill -0 "$tpid" 2>/dev/null; do
    if [ -z "$rpid" ] && [ -s "$pidfile" ]; then rpid=$(cat "$pidfile"); fi
    if [ -n "$rpid" ] && [ -r "/proc/$rpid/status" ]; then
      read -r a f < <(awk '/^RssAnon:/ { a = $2 } /^RssFile:/ { f = $2 }
                           END { print a + 0, f + 0 }' "/proc/$rpid/status" 2>/dev/null || echo "0 0")
      [ "$a" -gt "$anon" ] && anon=$a
      [ "$f" -gt "$file" ] && file=$f
    fi
    sleep 0.1
  done
  wait "$tpid" || { echo "stream-memory: $op run failed:" >&2; cat "$outfile" >&2; exit 1; }
  local maxrss
  maxrss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$timefile")
  echo "$(grep '^op=' "$outfile") maxrss_kb=$maxrss anon_peak_kb=$anon file_peak_kb=$file"
}

results=()
for gb in $sizes; do
  dir="$work/ref-$gb"
  echo "writing a $gb GB file-backed reference ..."
  made=$(Rscript "$here/stream-memory.R" make "$dir" "$gb" "$p")
  echo "  $made"
  case " $ops " in
    *" radius "*) case " $ops " in *" knn "*) ;; *)
      echo "stream-memory: \"radius\" takes its radius from \"knn\"" >&2
      exit 1 ;; esac ;;
  esac
  for op in $ops; do
    line=$(measure "$op" "$dir")
    echo "  $line"
    results+=("gb=$gb $line")
  done
  rm -rf "$dir"
done

echo
Rscript - "$p" "$nq" "$k" "$block" "$spool_mb" "${results[@]}" <<'EOF'
args <- commandArgs(trailingOnly = TRUE)
p <- as.numeric(args[1]); nq <- as.numeric(args[2]); k <- as.numeric(args[3])
block <- as.numeric(args[4]); spool_mb <- as.numeric(args[5])
kv <- lapply(args[-(1:5)], function(l) {
  parts <- strsplit(strsplit(l, " ", fixed = TRUE)[[1]], "=", fixed = TRUE)
  setNames(vapply(parts, `[`, "", 2), vapply(parts, `[`, "", 1))
})
mb <- function(kb) sprintf("%.0f", as.numeric(kb) / 1024)
rows <- lapply(kv, function(r) {
  n_ref <- as.numeric(r[["n_ref"]])
  # Block rows as the engine cuts them (min(block, rows) on each side; see
  # engine_blocks in bench/bench-lib.R).
  qb <- min(block, nq); rb <- min(block, n_ref)
  # Engine buffers: query block and norms, the reference block (a
  # file-backed reference is read from its file into it) and the two product
  # blocks, plus the reference cache (n_ref doubles) and, for k-NN, the
  # candidate slots; for the radius search the counts and offsets
  # (O(n_query)); for the spooled one also its staging (1.25 MiB), the
  # matches of one query block (16 bytes each, held until the block ends),
  # its budget and the piece read back from its file (12 MiB at most).
  buffers <- 8 * (qb * p + qb + rb * p + 2 * rb * qb)
  per_row <- suppressWarnings(as.numeric(r[["matches"]])) / nq
  extra <- switch(r[["op"]], knn = 16 * qb * k, radius = 12 * nq + 16 * qb * k,
                  spool = 12 * nq + 1.25 * 2^20 + 16 * qb * per_row +
                    spool_mb * 2^20 + 12 * 2^20,
                  count = 4 * nq, baseline = 0)
  cache <- 8 * n_ref
  data.frame(reference_GB = r[["gb"]], n_ref = format(n_ref, big.mark = ","),
             op = r[["op"]], seconds = r[["seconds"]],
             peak_RSS_MB = mb(r[["maxrss_kb"]]),
             peak_anon_MB = mb(r[["anon_peak_kb"]]),
             peak_file_MB = mb(r[["file_peak_kb"]]),
             RSS_before_search_MB = mb(r[["rss_before_kb"]]),
             buffers_MB = if (r[["op"]] == "baseline") "-" else
               sprintf("%.1f", (buffers + extra) / 2^20),
             ref_cache_MB = if (r[["op"]] == "baseline") "-" else
               sprintf("%.1f", cache / 2^20),
             stringsAsFactors = FALSE)
})
tab <- do.call(rbind, rows)
w <- pmax(nchar(names(tab)), vapply(tab, function(x) max(nchar(x)), 1L))
line <- function(x) paste0("| ", paste(mapply(formatC, x, width = w, flag = "-"), collapse = " | "), " |")
writeLines(c(line(names(tab)), paste0("|", paste(strrep("-", w + 2), collapse = "|"), "|"),
             apply(tab, 1, line)))
cat("\npeak_RSS: /usr/bin/time -v (includes mapped file pages);",
    "peak_anon / peak_file: RssAnon / RssFile sampled every 0.1 s;",
    "RSS_before_search: R, packages and the query, before the search;",
    "buffers: the engine's block buffers (and candidate slots or counts);",
    "ref_cache: the computed reference norms (n_ref doubles).\n", sep = "\n")
EOF
