#!/usr/bin/env bash
# Builds Orlivo with AddressSanitizer and UndefinedBehaviorSanitizer into a
# private library under /tmp, runs the test suite with the ASan runtime
# preloaded into R, and fails on any sanitizer report or test failure.
#
#   bash tools/check-sanitizers.sh
#   ORLIVO_TEST_FILTER='knn' bash tools/check-sanitizers.sh   # a subset
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
log() { printf '[sanitizers] %s\n' "$*"; }

work="$(mktemp -d "${TMPDIR:-/tmp}/orlivo-asan.XXXXXX")"
trap 'rm -rf "$work"' EXIT

asan_lib="$(gcc -print-file-name=libasan.so)"
[ -e "$asan_lib" ] || {
  log "ERROR: libasan not found (gcc -print-file-name=libasan.so)"
  exit 1
}

log "copying the package to $work"
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$ROOT" \
  >build.log 2>&1) || {
  cat "$work/build.log"
  exit 1
}

cat >"$work/Makevars" <<'MK'
SAN = -fsanitize=address,undefined -fno-omit-frame-pointer \
  -fno-sanitize-recover=all
CXXFLAGS = -g -O1 $(SAN)
CXX11FLAGS = -g -O1 $(SAN)
CXX14FLAGS = -g -O1 $(SAN)
CXX17FLAGS = -g -O1 $(SAN)
CFLAGS = -g -O1 $(SAN)
LDFLAGS = $(SAN)
MK

log "building with -fsanitize=address,undefined into $work/lib"
mkdir -p "$work/lib"
# The install's load test runs R, which needs the ASan runtime preloaded.
R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="${MAKEFLAGS:--j2}" \
  LD_PRELOAD="$asan_lib" ASAN_OPTIONS=detect_leaks=0 \
  R CMD INSTALL --no-docs -l "$work/lib" "$work"/Orlivo_*.tar.gz \
  >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  log "FAILED: the instrumented build did not install"
  exit 1
}

# Every process of the run (R, and R children started by the tests) writes
# its reports to its own file under $work/reports. R itself leaks by design
# at exit, so leak detection is off.
mkdir -p "$work/reports"
export LD_PRELOAD="$asan_lib"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:\
detect_stack_use_after_return=0:strict_string_checks=0:\
log_path=$work/reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:\
log_path=$work/reports/ubsan"
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"

log "running the test suite under the sanitizers"
status=0
Rscript "$ROOT/tools/run-tests.R" || status=$?
unset LD_PRELOAD

reports=("$work"/reports/*)
if [ -e "${reports[0]}" ]; then
  for report in "${reports[@]}"; do
    printf '\n===== %s =====\n' "$(basename "$report")"
    # Name the package's files as src/... instead of their build directory.
    sed -E 's#/[^ ]*/Orlivo/src/#src/#g' "$report"
  done
  log "FAILED: sanitizer report(s) above"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  log "FAILED: the test suite failed under the sanitizers (status $status)"
  exit 1
fi
log "OK: no sanitizer reports, all tests passed"
