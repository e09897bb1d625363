#!/bin/sh
# Builds the host-link fuzzing harness with clang (libFuzzer + AddressSanitizer) and runs it for
# a bounded time. Usage: run_fuzz.sh [seconds] [build directory]
# The corpus is kept in the build directory; libFuzzer prints executions per second and the
# coverage (cov:, ft:) as it goes, and the totals at the end.
set -eu
SECONDS_TO_RUN=${1:-60}
SRC=$(cd "$(dirname "$0")/../../../.." && pwd)
BUILD=${2:-$SRC/build-fuzz-intercom}
MODULES="lib/kernel;lib/corelibs/lib/version;lib/corelibs/lib/molt/core;lib/containers;lib/toolbox;platform/rp2350;lib/kvstore;lib/uart_pio;lib/drivers;targets/t2/molt_hal;applications/services/i2c_intercom;sim/chip"
cmake -S "$SRC" -B "$BUILD" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOLT_BENCHMARKS=OFF -DMOLT_SANITIZE= \
  -DMOLT_ONLY="$MODULES" -DMOLT_INTERCOM_FUZZ=ON \
  -DCMAKE_C_COMPILER_LAUNCHER="$SRC/applications/services/i2c_intercom/fuzz/no_werror.sh" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$SRC/applications/services/i2c_intercom/fuzz/no_werror.sh" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address" >/dev/null
cmake --build "$BUILD" --target i2c_intercom_fuzz
mkdir -p "$BUILD/intercom_corpus"
exec "$BUILD/applications/services/i2c_intercom/i2c_intercom_fuzz" \
  -max_total_time="$SECONDS_TO_RUN" -timeout=10 -print_final_stats=1 -max_len=512 \
  "$BUILD/intercom_corpus"
