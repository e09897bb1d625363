#!/usr/bin/env bash
# Builds and runs every test: the sanitizer build (ASan + UBSan) with CTest, then the device
# build of the firmware libraries (portability guard, prints the size of each library).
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
    "-DMOLT_ONLY=lib/kernel" >/dev/null
  cmake --build "$root/build-tsan" -j "$jobs"
  # The kernel and the simulated core (sim/core comes with the kernel).
  cd "$root/build-tsan" && exec ctest --output-on-failure -j "$jobs" -L 'kernel|sim' "$@"
fi

echo "== device build (arm-none-eabi, portability guard) =="
cmake -S "$root" -B "$root/build-device" -G Ninja -DMOLT_DEVICE=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-none-eabi.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$root/build-device" -j "$jobs"

echo "== host build with AddressSanitizer and UndefinedBehaviorSanitizer =="
cmake -S "$root" -B "$root/build-asan" -G Ninja -DMOLT_SANITIZE=address >/dev/null
cmake --build "$root/build-asan" -j "$jobs"
cd "$root/build-asan"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --output-on-failure -j "$jobs" "$@"
