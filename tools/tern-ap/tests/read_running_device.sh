#!/bin/sh
# tern-ap reads register 0x0000 of a running simulated device: TERN_SIM TERN_AP
set -e
sim=$1; tool=$2
run=$(mktemp -d); state=$(mktemp -d)
"$sim" --virtual --run-dir "$run" --state "$state" >"$run/log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$run" "$state"' EXIT
for i in $(seq 1 100); do
  if [ -S "$run/ap.sock" ] && out=$("$tool" --sim "$run" read 0x0000 2>/dev/null); then
    # The status register of an idle device: no interrupt pending.
    [ "$out" = "0x0000: 0x0000" ] && exit 0
    echo "unexpected answer: $out" >&2
    exit 1
  fi
  sleep 0.1
done
echo "no answer from the device" >&2
exit 1
