#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one for as long as asked.
#   scripts/fuzz.sh TARGET SECONDS [--plain] [libFuzzer options...]
#   scripts/fuzz.sh --list
#   scripts/fuzz.sh --configure [DIR [--plain]]   (configures only)
# The build is build-fuzz (AddressSanitizer + UBSan) or, with --plain, build-fuzz-plain (no
# sanitizer: the speed figures). Inputs found go to <build>/.../TARGET_corpus, never into the seed
# corpus in the repository; a crash or a broken invariant leaves its input in fuzz_artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

configure() {  # build directory, sanitizer flags
  local build=$1 flags=$2
  local cov="-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=$root/cmake/fuzz_coverage_ignore.txt"
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOLT_BENCHMARKS=OFF -DMOLT_SANITIZE= -DMOLT_FUZZ=ON \
    -DMOLT_ONLY= \
    -DCMAKE_C_COMPILER_LAUNCHER="$root/scripts/clang_no_werror.sh" \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$root/scripts/clang_no_werror.sh" \
    -DCMAKE_C_FLAGS="$cov $flags -fno-omit-frame-pointer" \
    -DCMAKE_CXX_FLAGS="$cov $flags -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
}

asan_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
if [ "${1:-}" = "--configure" ]; then  # used by scripts/test.sh: --configure [DIR [--plain]]
  if [ "${3:-}" = "--plain" ]; then
    configure "$2" ""
  else
    configure "${2:-$root/build-fuzz}" "$asan_flags"
  fi
  exit 0
fi
if [ "${1:-}" = "--list" ]; then
  configure "$root/build-fuzz" "$asan_flags"
  cd "$root/build-fuzz" && ctest -N -L reliability | sed -n 's/.*: \(.*\)\.bounded$/\1/p'
  exit 0
fi
target=${1:?usage: scripts/fuzz.sh TARGET SECONDS [--plain] [libFuzzer options...]}
seconds=${2:?usage: scripts/fuzz.sh TARGET SECONDS [--plain] [libFuzzer options...]}
shift 2
build=$root/build-fuzz
flags=$asan_flags
if [ "${1:-}" = "--plain" ]; then
  shift
  build=$root/build-fuzz-plain
  flags=""
fi
configure "$build" "$flags"
cmake --build "$build" --target "$target" -j "${MOLT_JOBS:-6}"
binary=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
seeds=$(find "$root" -path "$root/build*" -prune -o -type d -path "*/fuzz/corpus/$target" -print | head -n 1)
exec "$root/scripts/fuzz_run.sh" "$binary" "$seeds" "$(dirname "$binary")/${target}_corpus" "$seconds" "$@"
