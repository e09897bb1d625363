#!/usr/bin/env bash
# firmware_ram.sh CXX LINKER_SCRIPT archive... : links the whole firmware from its device
# libraries (from molt_firmware_main, unused code dropped) and prints its code and RAM against
# the RP2350's 520 KiB of SRAM. The chip's platform calls are not implemented for the device
# yet; they are left unresolved and counted, so the figure leaves out the platform layer.
set -euo pipefail
cxx=$1 script=$2
shift 2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$cxx" -mcpu=cortex-m33 -mthumb -mfloat-abi=hard -mfpu=fpv5-sp-d16 -nostartfiles \
  --specs=nano.specs -T "$script" -Wl,--gc-sections -Wl,-u,molt_firmware_main \
  -Wl,-u,HardFault_Handler -Wl,-u,krn_port_pendsv_handler -Wl,-u,krn_port_systick_handler \
  -Wl,--entry=molt_firmware_main -Wl,--unresolved-symbols=ignore-all -Wl,--no-warn-rwx-segments \
  -o "$out/firmware.elf" -Wl,--start-group "$@" -Wl,--end-group
size() { arm-none-eabi-size -A "$out/firmware.elf" | awk -v s="$1" '$1 == s { print $2 }'; }
text=$(size .text) data=$(size .data) bss=$(size .bss) stack=$(size .main_stack)
heap_hex=$(arm-none-eabi-nm -S "$out/firmware.elf" | awk '$4 ~ /heap_region_storage/ { print $2 }')
heap=$((16#${heap_hex:-0}))
unresolved=$(arm-none-eabi-nm -u "$out/firmware.elf" | wc -l)
sram=$((520 * 1024))
ram=$((data + bss + stack))
echo "Whole firmware (without the platform layer: $unresolved platform calls unresolved):"
printf '  code %d bytes; RAM %d bytes = data %d + bss %d (heap region %d) + main stack %d\n' \
  "$text" "$ram" "$data" "$bss" "$heap" "$stack"
awk -v r="$ram" -v h="$heap" -v s="$sram" 'BEGIN {
  printf "  share of the RP2350 SRAM (520 KiB): %.1f%% with the heap region, %.1f%% static only\n",
         100 * r / s, 100 * (r - h) / s }'
