#!/bin/sh
# tern-ap update against a running simulated device: TERN_SIM TERN_AP TERN_CTL
# Builds an image of a higher version, sends it (plain progress lines, not a terminal), resets
# the device, and reads the new version in 0xF002. A refused image (63 blocks) exits non-zero
# and names its error code.
set -e
sim=$1; tool=$2; ctl=$3
run=$(mktemp -d); state=$(mktemp -d)
"$sim" --virtual --run-dir "$run" --state "$state" >"$run/log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$run" "$state"' EXIT
ready() {
  for i in $(seq 1 600); do
    if [ -S "$run/ap.sock" ] && out=$("$tool" --sim "$run" read 0xF002 2>/dev/null) &&
       [ "$out" = "$1" ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "no answer $1 from the device" >&2; cat "$run/log" | tail -5 >&2
  exit 1
}
ready "0xF002: 0x0100"
# The payload: the first 400 kB of tern-ap itself (a sanitizer build of the whole tool can
# outgrow a firmware slot).
head -c 400000 "$tool" >"$run/payload"
"$tool" image "$run/new.img" 0x0102 "$run/payload" >"$run/image.out"
grep -q "version 0102" "$run/image.out"
"$tool" --sim "$run" update "$run/new.img" >"$run/update.out" 2>&1 ||
  { echo "update failed:" >&2; cat "$run/update.out" >&2; exit 1; }
grep -q "^block .*(100%)" "$run/update.out" || { cat "$run/update.out" >&2; exit 1; }
grep -q "^done" "$run/update.out"
"$ctl" --sim "$run" reset watchdog >/dev/null
ready "0xF002: 0x0102"
# 63 blocks: refused by name, exit status 1.
head -c 16128 "$run/new.img" >"$run/short.img"
if "$tool" --sim "$run" update "$run/short.img" >"$run/short.out" 2>&1; then
  echo "a 63-block image was accepted" >&2; exit 1
fi
grep -q "SizeError" "$run/short.out" || { cat "$run/short.out" >&2; exit 1; }
exit 0
