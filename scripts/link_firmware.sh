#!/usr/bin/env bash
# link_firmware.sh CXX LINKER_SCRIPT OUT archive... : links the whole firmware for the RP2350's
# memory map (code in the flash's XIP window, .data and .time_critical copied to SRAM by the
# start-up code) from its device libraries, unused code dropped. The chip's platform calls are
# not implemented for the device yet: they stay unresolved (a call to one branches nowhere).
set -euo pipefail
cxx=$1 script=$2 out=$3
shift 3
"$cxx" -mcpu=cortex-m33 -mthumb -mfloat-abi=hard -mfpu=fpv5-sp-d16 -nostartfiles \
  --specs=nano.specs -T "$script" -Wl,--gc-sections -Wl,-u,t2_reset \
  -Wl,--unresolved-symbols=ignore-all -Wl,--no-warn-rwx-segments -Wl,-Map="$out.map" \
  -o "$out" -Wl,--start-group "$@" -Wl,--end-group
