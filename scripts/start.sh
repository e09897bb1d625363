#!/usr/bin/env bash
# Builds and starts the simulated device. Arguments go to tern-sim (try --help).
# The build's own output goes to standard error, so standard output is the device's debug log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" >&2
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target tern-sim tern-ap tern-ctl tern-mirror >&2
exec "$root/build/sim/program/tern-sim" "$@"
