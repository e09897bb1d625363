#!/usr/bin/env bash
# lib_sizes.sh SIZE_TOOL archive... : code (text) and data (data + bss) bytes of each archive.
size_tool=$1; shift
printf '  %-40s %10s %10s %10s\n' library text data bss
for a in "$@"; do
  "$size_tool" -t "$a" 2>/dev/null | awk -v n="$(basename "$a" .a)" \
    '/\(TOTALS\)/ { printf "  %-40s %10d %10d %10d\n", n, $1, $2, $3 }'
done
