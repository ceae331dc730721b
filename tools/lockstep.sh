#!/usr/bin/env bash
# The builtin core checked against the Unicorn engine, instruction by
# instruction (scope-sim --lockstep), on the walk through the views and every
# scenario file, then on the soak's fixed seeds. Stops at the first
# difference, naming the instruction and both states.
# Usage: tools/lockstep.sh SCOPE_SIM FIRMWARE.elf SEED...
set -euo pipefail
sim=${1:?usage: lockstep.sh SCOPE_SIM FIRMWARE.elf SEED...}
elf=${2:?usage: lockstep.sh SCOPE_SIM FIRMWARE.elf SEED...}
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
for scenario in "$root"/tests/scenarios/*.scenario; do
    echo "lockstep: $(basename "$scenario")"
    "$sim" --elf "$elf" --script "$scenario" --lockstep
done
seeds=()
for seed in "$@"; do seeds+=(--seed "$seed"); done
if [[ ${#seeds[@]} -gt 0 ]]; then
    python3 "$root/tools/soak.py" --sim "$sim" --elf "$elf" --jobs "${JOBS:-2}" --lockstep "${seeds[@]}"
fi
