#!/bin/sh
# tern-ap against a running simulated device: TERN_SIM TERN_AP [--virtual]
# Reads the status register, then the interrupt register again and again and reads that run
# across it (each must answer, never time out), and refuses an odd register address with why.
set -e
sim=$1; tool=$2; mode=${3:-}
run=$(mktemp -d); state=$(mktemp -d)
"$sim" $mode --run-dir "$run" --state "$state" >"$run/log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$run" "$state"' EXIT
expect() {
  out=$("$tool" --sim "$run" "$@" 2>&1) || { echo "tern-ap $*: failed: $out" >&2; exit 1; }
  [ "$out" = "$want" ] || { echo "tern-ap $*: got '$out', want '$want'" >&2; exit 1; }
}
for i in $(seq 1 300); do
  if [ -S "$run/ap.sock" ] && out=$("$tool" --sim "$run" read 0x0080 2>/dev/null) &&
     [ "$out" = "0x0080: 0x0001" ]; then
    # The status register of an idle device: no interrupt pending.
    want="0x0000: 0x0000"; expect read 0x0000
    for k in 1 2 3 4 5 6; do
      want="0x0100: 0x0000"; expect read 0x0100
    done
    want="0x00FE: 0x0000
0x0100: 0x0000
0x0102: 0x0000"
    for k in 1 2 3; do expect read 0x00FE 3; done
    want="0x0080: 0x0001"; expect read 0x0080
    if out=$("$tool" --sim "$run" read 0x0101 2>&1); then
      echo "an odd register address was accepted: $out" >&2; exit 1
    fi
    case "$out" in *"is odd"*) ;; *) echo "no reason given: $out" >&2; exit 1 ;; esac
    exit 0
  fi
  sleep 0.1
done
echo "no answer from the device" >&2
exit 1
