#!/usr/bin/env bash
# Prints what a build folder's compilation cost: the summed seconds of every compile step that
# ninja recorded for its last build, and the ten slowest files. Run it on a fresh build to see the
# cost of the whole tree (a rebuild records only what it rebuilt).
#   scripts/build_cost.sh build/host [build/asan ...]
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [BUILD_DIR ...]" >&2; exit 2; }

for dir in "$@"; do
  log="$dir/.ninja_log"
  [ -f "$log" ] || { echo "$0: $log: no such file (build the folder with ninja first)" >&2; exit 2; }
  # .ninja_log v5: start ms, end ms, mtime, output, command hash. A later line for the same output
  # replaces an earlier one; only object files are compile steps.
  awk -v dir="$dir" -F'\t' '
    /^#/ { next }
    $4 ~ /\.(o|pch|gch)$/ { cost[$4] = ($2 - $1) / 1000.0 }
    END {
      total = 0; n = 0
      for (f in cost) { total += cost[f]; n++ }
      printf "%s: %d compile steps, %.0f s summed\n", dir, n, total
      for (f in cost) printf "%10.1f s  %s\n", cost[f], f | "sort -rn | head -10"
    }' "$log"
done
