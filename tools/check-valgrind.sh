#!/usr/bin/env bash
# Runs the test suite (or a subset) under valgrind's memcheck. Invalid reads
# and writes, uses of uninitialised values, bad frees and definitely lost
# blocks fail the check; memory R still holds at exit does not. The package
# is built with -g -O1 into a private library under /tmp. Valgrind is slow:
# select files with a pattern.
#
#   bash tools/check-valgrind.sh                 # the whole suite
#   bash tools/check-valgrind.sh 'knn|prepare'   # test files matching
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
log() { printf '[valgrind] %s\n' "$*"; }

command -v valgrind >/dev/null 2>&1 || {
  log "ERROR: valgrind is not installed (apt-get install valgrind)"
  exit 1
}
if [ "$#" -gt 0 ]; then
  export ORLIVO_TEST_FILTER="$1"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/orlivo-valgrind.XXXXXX")"
trap 'rm -rf "$work"' EXIT

log "copying the package to $work"
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$ROOT" \
  >build.log 2>&1) || {
  cat "$work/build.log"
  exit 1
}

cat >"$work/Makevars" <<'MK'
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
CFLAGS = -g -O1
MK

log "building with -g -O1 into $work/lib"
mkdir -p "$work/lib"
R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="${MAKEFLAGS:--j2}" \
  R CMD INSTALL --no-docs -l "$work/lib" "$work"/Orlivo_*.tar.gz \
  >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  log "FAILED: the package did not install"
  exit 1
}

# One BLAS thread keeps valgrind's serialised threads from slowing the run
# further; it does not change results.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
vg="valgrind --error-exitcode=1 --track-origins=yes --leak-check=full"
vg="$vg --show-leak-kinds=definite --errors-for-leak-kinds=definite"
vg="$vg --log-file=$work/memcheck.%p.log"

log "running the test suite under valgrind${ORLIVO_TEST_FILTER:+ (filter: $ORLIVO_TEST_FILTER)}"
status=0
R --no-save --no-restore -s -d "$vg" --file="$ROOT/tools/run-tests.R" ||
  status=$?

# R forks for system() calls; the log of a fork that went on to exec another
# program has no summary and no errors of ours.
failed=0
for report in "$work"/memcheck.*.log; do
  [ -e "$report" ] || continue
  if grep -qE 'ERROR SUMMARY: [1-9][0-9]* errors' "$report"; then
    printf '\n===== %s =====\n' "$(basename "$report")"
    # Name the package's files as src/... instead of their build directory.
    sed -E 's#/[^ ]*/Orlivo/src/#src/#g' "$report"
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  log "FAILED: memcheck errors above"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  log "memcheck found no errors, but the test suite failed under valgrind"
  log "(valgrind computes long double in double precision, so tests that"
  log "rely on extended precision can fail only under valgrind)"
  log "FAILED: test failures under valgrind (status $status)"
  exit 1
fi
log "OK: no memcheck errors, all tests passed"
