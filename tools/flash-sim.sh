#!/usr/bin/env bash
# make flash-sim: make flash against the virtual board. scope-sim starts with
# its flash erased and the virtual ST-Link on a free port; tools/flash.sh
# programs, verifies, resets and runs the image through it as through a
# probe on a board; the board runs on to the end of RUN and prints its
# glass: the screen of the image it was programmed with.
# Usage: tools/flash-sim.sh SCOPE_SIM ELF [RUN]   (RUN: simulated time, default 3s)
set -uo pipefail
sim=${1:?usage: flash-sim.sh SCOPE_SIM ELF [RUN]}
elf=${2:?usage: flash-sim.sh SCOPE_SIM ELF [RUN]}
run=${3:-3s}
dir=$(mktemp -d)
board=
cleanup() {
    [[ -n $board ]] && kill "$board" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
"$sim" --elf "$elf" --erased --stlink 0 --run "$run" --term > "$dir/board.out" 2> "$dir/board.err" &
board=$!
port=
for _ in $(seq 500); do
    port=$(sed -n 's/.*stlink: listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/board.err")
    [[ -n $port ]] && break
    kill -0 "$board" 2>/dev/null || break
    sleep 0.02
done
if [[ -z $port ]]; then
    cat "$dir/board.err" >&2
    echo "flash-sim: the virtual board did not start" >&2
    exit 1
fi
"$(dirname "$0")/flash.sh" "$elf" "$port" || exit
wait "$board"
status=$?
board=
cat "$dir/board.out"
grep -v 'stlink: listening on' "$dir/board.err" >&2
exit "$status"
