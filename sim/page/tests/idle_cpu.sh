#!/usr/bin/env bash
# Measures the idle simulator's CPU use (real time, nothing touched) without the device page,
# with the page server and no page open, and with one page open in headless chromium.
#   sim/page/tests/idle_cpu.sh TERN_SIM [SECONDS] [ROUNDS]
# Prints per-round CPU percent (user + system of tern-sim over the window) and min/median/max.
set -euo pipefail
sim=$1
window=${2:-15}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
tick=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
measure() {  # mode -> percent
  local mode=$1 work pid url viewer= before after
  work=$(mktemp -d)
  local args=(--run-dir "$work/run" --state "$work/state")
  [ "$mode" = none ] && args+=(--no-page)
  "$sim" "${args[@]}" >/dev/null 2>"$work/err" &
  pid=$!
  for _ in $(seq 50); do grep -q 'tern-sim: running' "$work/err" && break; sleep 0.1; done
  if [ "$mode" = open ]; then
    url=$(grep -o 'http://127.0.0.1:[0-9]*/' "$work/err")
    node -e '
      const { chromium } = require(process.argv[1]);
      (async () => {
        const b = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
        const p = await b.newPage(); await p.goto(process.argv[2]);
        await new Promise((r) => setTimeout(r, +process.argv[3] * 1000));
        await b.close();
      })();' "$here/../web/node_modules/playwright-core" "$url" $((window + 6)) >/dev/null 2>&1 &
    viewer=$!
  fi
  sleep 5  # start-up and calibration done
  before=$(cpu_of "$pid")
  sleep "$window"
  after=$(cpu_of "$pid")
  if [ -n "$viewer" ]; then wait "$viewer" || true; fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$work"
  awk -v a="$after" -v b="$before" -v t="$tick" -v w="$window" 'BEGIN{printf "%.2f", 100*(a-b)/t/w}'
}
# The modes take turns in every round, so that the machine's other load falls on all alike.
declare -A values
for _ in $(seq "$rounds"); do
  for mode in none closed open; do values[$mode]+="$(measure "$mode") "; done
done
for mode in none closed open; do
  sorted=$(printf '%s\n' ${values[$mode]} | sort -n)
  printf '%-7s %s  min %s median %s max %s (%% of one core, %s s windows)\n' "$mode" \
    "${values[$mode]}" "$(echo "$sorted" | head -1)" \
    "$(echo "$sorted" | sed -n "$(( (rounds + 1) / 2 ))p")" "$(echo "$sorted" | tail -1)" "$window"
done
