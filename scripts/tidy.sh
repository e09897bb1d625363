#!/usr/bin/env bash
# Runs clang-tidy with the tree's .clang-tidy over every C++ source of a configured build (the
# compiler's own warnings are the build's business and are left to it).
#   scripts/tidy.sh BUILD_DIR [FILE...]   (no files: every source in BUILD_DIR's compile database)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/tidy.sh BUILD_DIR [FILE...]}
shift
if (($#)); then
  printf '%s\n' "$@" >"$build/tidy-files"
else
  python3 - "$build/compile_commands.json" "$root" >"$build/tidy-files" <<'PY'
import json, sys
db, root = sys.argv[1], sys.argv[2]
files = sorted({e["file"] for e in json.load(open(db))
                if e["file"].startswith(root + "/") and "/build" not in e["file"][len(root):]})
print("\n".join(files))
PY
fi
count=$(wc -l <"$build/tidy-files")
echo "clang-tidy: $count files"
if xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --extra-arg=-w <"$build/tidy-files" >"$build/tidy.log" 2>&1; then
  echo "clang-tidy: clean"
else
  grep -E "(warning|error):" "$build/tidy.log" | sort -u
  echo "clang-tidy: findings above (whole output in $build/tidy.log)"
  exit 1
fi
