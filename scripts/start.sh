#!/usr/bin/env bash
# Builds and starts the simulated device. Arguments go to tern-sim (try --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target tern-sim tern-ap tern-ctl
exec "$root/build/sim/tern-sim" "$@"
