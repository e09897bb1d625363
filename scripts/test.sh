#!/usr/bin/env bash
# Builds and runs every test: the device build of the firmware libraries (portability guard,
# prints the size of each library and of the whole firmware) with its tests on the emulated
# Cortex-M33 (CTest label device: qemu-system-arm, fixed instruction count, time limit), the
# sanitizer build (ASan + UBSan), clang-tidy over every source and a bounded run of every fuzz
# target (clang build-fuzz, CTest label reliability; both skipped when ctest arguments pick a
# part), then CTest over the host tree.
#   scripts/test.sh            everything
#   scripts/test.sh --tsan     the ThreadSanitizer build of the kernel tests instead
#   scripts/test.sh -L kernel  extra arguments go to ctest
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
jobs=$(nproc)
if [ "${1:-}" = "--tsan" ]; then
  shift
  cmake -S "$root" -B "$root/build-tsan" -G Ninja -DMOLT_SANITIZE=thread -DMOLT_BENCHMARKS=OFF \
    "-DMOLT_ONLY=sim/core;lib/kernel" >/dev/null
  cmake --build "$root/build-tsan" -j "$jobs"
  # The kernel and the simulated core it runs on.
  cd "$root/build-tsan" && exec ctest --output-on-failure -j "$jobs" -L 'kernel|sim' "$@"
fi

echo "== device build (arm-none-eabi, portability guard) =="
cmake -S "$root" -B "$root/build-device" -G Ninja -DMOLT_DEVICE=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-none-eabi.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$root/build-device" -j "$jobs"
echo "== device tests (emulated Cortex-M33, qemu-system-arm -M mps2-an505) =="
(cd "$root/build-device" && ctest --output-on-failure -L device)

echo "== host build with AddressSanitizer and UndefinedBehaviorSanitizer =="
cmake -S "$root" -B "$root/build-asan" -G Ninja -DMOLT_SANITIZE=address >/dev/null
cmake --build "$root/build-asan" -j "$jobs"
if (($# == 0)); then
  echo "== clang-tidy =="
  "$root/scripts/tidy.sh" "$root/build-asan"
  echo "== fuzz targets (clang, libFuzzer + ASan + UBSan): a bounded run of each =="
  "$root/scripts/fuzz.sh" --configure
  cmake --build "$root/build-fuzz" -j "$jobs" --target fuzz_targets
  (cd "$root/build-fuzz" && ctest --output-on-failure -L reliability)
fi
cd "$root/build-asan"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --output-on-failure -j "$jobs" "$@"
