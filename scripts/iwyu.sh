#!/usr/bin/env bash
# Runs include-what-you-use on the most-included headers of src/ (the ones whose
# includes every other file pays for) and prints what it would add or remove.
# Usage: scripts/iwyu.sh [how many headers, 15 by default]
# Needs a configured build/ (for the generated headers); a report, not a gate.
set -euo pipefail
cd "$(dirname "$0")/.."
COUNT=${1:-15}
BUILD_DIR=${BUILD_DIR:-build}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The compiler's own headers, which iwyu (a clang tool) needs beside the system ones.
clang_include=$(clang -print-resource-dir)/include
grep -rhoE '^#include "[^"]+\.h"' src tests | sed -E 's/#include "(.*)"/\1/' |
  while read -r h; do [ -f "src/$h" ] && echo "$h"; done |
  sort | uniq -c | sort -rn | head -n "$COUNT" |
  while read -r uses header; do
    tu="$scratch/$(echo "$header" | tr / _).cpp"
    echo "#include \"$header\"" > "$tu"
    echo "== $header (included by $uses files)"
    # iwyu exits non-zero whenever it has advice; its text is the report.
    include-what-you-use -std=c++20 -Isrc -I"$BUILD_DIR/generated" -I"$clang_include" \
      -Xiwyu --check_also="*/$header" -Xiwyu --no_fwd_decls -Xiwyu --mapping_file=scripts/iwyu.imp \
      "$tu" 2>&1 |
      sed -n "\|^src/$header should add|,\|^---|p" | grep -v '^$' || true
  done
