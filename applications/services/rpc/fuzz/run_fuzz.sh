#!/bin/sh
# Builds the RPC session fuzzing harness with clang (libFuzzer + AddressSanitizer) and runs it
# for a bounded time. Usage: run_fuzz.sh [seconds] [build directory]
# The corpus is kept in the build directory; libFuzzer prints its progress and the totals.
set -eu
SECONDS_TO_RUN=${1:-60}
SRC=$(cd "$(dirname "$0")/../../../.." && pwd)
BUILD=${2:-$SRC/build-fuzz-rpc}
cmake -S "$SRC" -B "$BUILD" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOLT_BENCHMARKS=OFF -DMOLT_SANITIZE= -DMOLT_RPC_FUZZ=ON \
  -DCMAKE_C_COMPILER_LAUNCHER="$SRC/applications/services/i2c_intercom/fuzz/no_werror.sh" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$SRC/applications/services/i2c_intercom/fuzz/no_werror.sh" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address" >/dev/null
cmake --build "$BUILD" --target rpc_fuzz -j 6
mkdir -p "$BUILD/rpc_corpus"
exec "$BUILD/applications/services/rpc/rpc_fuzz" \
  -max_total_time="$SECONDS_TO_RUN" -timeout=20 -print_final_stats=1 -max_len=4096 \
  "$BUILD/rpc_corpus"
