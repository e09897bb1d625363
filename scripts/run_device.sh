#!/usr/bin/env bash
# Runs a device image on the emulated Cortex-M33 board and checks it:
#   scripts/run_device.sh IMAGE.elf EXIT_STATUS [EXPECTED_LINE ...]
# The image runs under qemu-system-arm (MPS2 AN505) with a fixed instruction count per
# nanosecond (every run the same), its console on standard output; it passes when the emulator
# exits with EXIT_STATUS (the image's semihosting exit) and every expected line is in the console
# output. A run that does not end within the time limit fails.
set -uo pipefail
image=$1
want=$2
shift 2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
timeout "${DEVICE_TIMEOUT:-60}" qemu-system-arm -M mps2-an505 -cpu cortex-m33 -nodefaults -net none \
  -display none -monitor none -serial stdio -icount shift=4 \
  -semihosting-config enable=on,target=native -kernel "$image" >"$log" 2>&1 </dev/null
status=$?
cat "$log"
fail=0
if [ "$status" -ne "$want" ]; then
  echo "run_device: exit status $status, expected $want" >&2
  fail=1
fi
for line in "$@"; do
  if ! grep -qF -- "$line" "$log"; then
    echo "run_device: missing from the console: $line" >&2
    fail=1
  fi
done
exit $fail
