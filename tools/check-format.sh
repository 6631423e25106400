#!/usr/bin/env bash
# Checks the layout of the sources without changing them, and fails on any
# finding:
#   - C++ in src/: clang-format's dry run with the repository's
#     .clang-format must change nothing (fix with
#     `clang-format -i src/*.h src/*.cpp`);
#   - R in R/, tests/, tools/, bench/ and demo/: no line longer than 80
#     characters.
#
#   bash tools/check-format.sh
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
log() { printf '[format] %s\n' "$*"; }

command -v clang-format >/dev/null 2>&1 ||
  { log "clang-format not found (bash tools/setup.sh installs it)"; exit 1; }

failed=0
mapfile -t cpp < <(find src -maxdepth 1 \( -name '*.h' -o -name '*.cpp' \) |
  LC_ALL=C sort)
if ! clang-format --dry-run --Werror --style=file "${cpp[@]}"; then
  log "C++ files differ from .clang-format: clang-format -i src/*.h src/*.cpp"
  failed=1
else
  log "C++: ${#cpp[@]} files in src/ match .clang-format ($(clang-format \
    --version | sed 's/.*version \([^ ]*\).*/\1/'))"
fi

mapfile -t rfiles < <(find R tests tools bench demo -type f \
  \( -name '*.R' -o -name '*.r' \) | LC_ALL=C sort)
# Characters, not bytes: the UTF-8 locale makes one character of each
# multi-byte character.
long="$(LC_ALL=C.UTF-8 grep -nHP '^.{81,}$' "${rfiles[@]}" || true)"
if [ -n "$long" ]; then
  printf '%s\n' "$long" | cut -c1-120
  log "R lines longer than 80 characters: $(printf '%s\n' "$long" | wc -l)"
  failed=1
else
  log "R: no line over 80 characters in ${#rfiles[@]} files"
fi

[ "$failed" -eq 0 ] && log "passed"
exit "$failed"
