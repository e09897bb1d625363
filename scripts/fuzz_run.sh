#!/bin/sh
# Runs one fuzz target for a bounded time over its seed corpus (read only) and a working corpus.
# Usage: fuzz_run.sh BINARY SEEDS WORK SECONDS [libFuzzer options...]
# Prints libFuzzer's final statistics (executions per second, coverage); fails on any finding.
set -eu
binary=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work" "$work/../fuzz_artifacts"
exec "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -max_len=1024 \
  -artifact_prefix="$work/../fuzz_artifacts/" "$@" "$work" "$seeds"
