#!/usr/bin/env bash
# Builds the package tarball and runs R CMD check --no-manual on it in a
# scratch directory; fails on any ERROR or WARNING (NOTEs are shown).
#
#   bash tools/check.sh
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
log() { printf '[check] %s\n' "$*"; }

work="$(mktemp -d "${TMPDIR:-/tmp}/orlivo-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

log "R CMD build in $work"
R CMD build --no-build-vignettes --no-manual "$ROOT"
tarball="$(ls Orlivo_*.tar.gz)"

log "R CMD check --no-manual $tarball"
status=0
_R_CHECK_FORCE_SUGGESTS_=true \
  MAKEFLAGS="${MAKEFLAGS:--j2}" \
  R CMD check --no-manual --no-build-vignettes "$tarball" || status=$?

check_log="$work/Orlivo.Rcheck/00check.log"
if [ ! -f "$check_log" ]; then
  log "FAILED: R CMD check produced no log (status $status)"
  exit 1
fi
# Keep the test output and install log of a failed check for inspection.
keep="${TMPDIR:-/tmp}/orlivo-check-last"
rm -rf "$keep" && cp -r "$work/Orlivo.Rcheck" "$keep"
if [ "$status" -ne 0 ] || grep -qE '^\* .*\.\.\. *(ERROR|WARNING)' "$check_log" ||
  grep -qE '^Status: .*(ERROR|WARNING)' "$check_log"; then
  log "FAILED: R CMD check reported ERROR or WARNING (details in $keep)"
  exit 1
fi
log "OK: $(grep -E '^Status:' "$check_log" || echo 'no status line')"
