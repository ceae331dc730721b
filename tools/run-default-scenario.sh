#!/usr/bin/env bash
# The default scenario of the virtual board (tools/default.scenario): a 1 kHz
# tone on "Mic", the generator looped back into "Wave", and a walk through the
# three views.
#   0.3 s  sweep view of the tone
#   0.4 s  D pressed: after its 400 ms wait the roll view takes over
#   1.4 s  roll view of the looped-back generator
#   1.5 s  D again: back to the sweep view
#   2.0 s  the tone moves to the centre of a bin of the spectrum view (4335 Hz)
#   2.2 s  OK: the spectrum view (only reachable from the sweep view)
#   2.8 s  spectrum of the tone: one bar
# Every screen is printed in the terminal and saved as a PNG in SCREENS
# (default build/screens), with the run's summary as summary.json.
# Usage: tools/run-default-scenario.sh SIM ELF
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 SIM ELF" >&2
    exit 2
fi
sim=$1
elf=$2
screens=${SCREENS:-build/screens}
mkdir -p "$screens"

names=(  [0]="Sweep view"  [1]="Roll view"  [2]="Spectrum view" )
times=(  300ms             1400ms           2800ms )
files=(  sweep.png         roll.png         spectrum.png )

args=(--elf "$elf" --script "$(dirname "$0")/default.scenario"
      --stats "$screens/summary.json")
# The pictures go through sed: fit them to this script's terminal.
if [[ -t 1 ]] && (( $(tput cols 2>/dev/null || echo 200) < 130 )); then
    args+=(--term-style braille)
fi
for i in "${!times[@]}"; do
    args+=(--shot "${times[$i]}:$screens/${files[$i]}" --shot "${times[$i]}:-")
done

# Label each terminal picture with the view it shows.
label=()
for i in "${!times[@]}"; do
    label+=(-e "s|^t = ${times[$i]}\$|${names[$i]} at ${times[$i]} ($screens/${files[$i]})|")
done

"$sim" "${args[@]}" | sed "${label[@]}"
status=${PIPESTATUS[0]}

if [[ -f "$screens/summary.json" ]]; then
    speed=$(sed -n 's/^  "speed": \(.*\),$/\1/p' "$screens/summary.json")
    echo "summary: $screens/summary.json (simulated seconds per wall second: ${speed:-?})"
fi
exit "$status"
