#!/usr/bin/env bash
# Compiles Orlivo's native code with -Wall -Wextra -pedantic and fails if
# the compiler warns about any of Orlivo's own sources. Warnings that come
# from R, Rcpp, BH or bigmemory headers are counted separately and do not
# fail the check. The build runs on a copy in /tmp.
#
#   bash tools/check-warnings.sh
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
log() { printf '[warnings] %s\n' "$*"; }

work="$(mktemp -d "${TMPDIR:-/tmp}/orlivo-warnings.XXXXXX")"
trap 'rm -rf "$work"' EXIT
compile_log="${TMPDIR:-/tmp}/orlivo-warnings.log"

log "copying the package to $work"
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$ROOT" \
  >build.log 2>&1) || {
  cat "$work/build.log"
  exit 1
}
tar -xzf "$work"/Orlivo_*.tar.gz -C "$work"
src="$work/Orlivo/src"

cat >"$work/Makevars" <<'MK'
WARN = -Wall -Wextra -pedantic
CXXFLAGS = -O2 $(WARN)
CXX11FLAGS = -O2 $(WARN)
CXX14FLAGS = -O2 $(WARN)
CXX17FLAGS = -O2 $(WARN)
CFLAGS = -O2 $(WARN)
MK

log "compiling with -Wall -Wextra -pedantic (full log: $compile_log)"
mkdir -p "$work/lib"
status=0
R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="${MAKEFLAGS:--j2}" \
  R CMD INSTALL --no-docs --no-test-load -l "$work/lib" "$work/Orlivo" \
  >"$compile_log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$compile_log"
  log "FAILED: the package does not compile"
  exit 1
fi

# Compiler diagnostics are "file:line:col: warning: text". The package's own
# files are named relative to src/ (or by their path in the copy); headers of
# other packages and of R have absolute paths elsewhere. Casting a routine to
# DL_FUNC is how R's routine registration works (R_CallMethodDef), so that
# one -Wcast-function-type warning is not counted.
warnings="$(grep -E '^[^ :]+:[0-9]+:([0-9]+:)? warning:' "$compile_log" |
  grep -vE "to .DL_FUNC. .*\[-Wcast-function-type\]" || true)"
own="$(printf '%s\n' "$warnings" |
  grep -E "^(\./|$src/|[^/])" | sed -E "s#^(\./|$src/)##; s#^#src/#" |
  LC_ALL=C sort -u || true)"
n_other="$(printf '%s\n' "$warnings" | grep -cE '^/' || true)"
if [ "$n_other" -gt 0 ]; then
  log "$n_other warning(s) from headers of R or other packages (not counted)"
fi
if [ -n "$own" ]; then
  printf '%s\n' "$own"
  log "FAILED: $(printf '%s\n' "$own" | wc -l) warning(s) in Orlivo's sources"
  exit 1
fi
log "OK: no warnings in Orlivo's sources"
