#!/usr/bin/env bash
# Live mode under tmux: a narrow terminal gets the braille glass, keys drive
# the buttons (d: the roll view), s saves a PNG, q and Ctrl-C quit writing the
# summary, and the terminal is back in cooked mode after each way out (also
# after a signal, which exits 128 + its number, and a machine fault, which
# exits 1). A scenario plays live with its expectations reported. Without
# a terminal on its input, live mode says so in one line and exits 2. A batch
# run shows its progress on a terminal only.
# Usage: live_tmux.sh SIM ELF   (exit 77: skipped, a piece is missing)
set -uo pipefail
sim=$(realpath -m "$1")
elf=$(realpath -m "$2")
if [[ ! -x $sim || ! -f $elf ]] || ! command -v tmux >/dev/null; then
    [[ -n ${CI:-} ]] && { echo "missing $sim, $elf or tmux"; exit 1; }
    exit 77
fi
# The glass is Unicode: a UTF-8 locale for tmux and grep.
export LC_ALL=C.UTF-8
work=$(mktemp -d)
socket="scope-sim-live-$$"
cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# No terminal on the input.
err=$("$sim" --live --elf "$elf" </dev/null 2>&1 >/dev/null)
status=$?
[[ $status -eq 2 ]] || fail "input not a terminal: status $status"
[[ $(printf '%s\n' "$err" | wc -l) -eq 1 && $err == *"not a terminal"* ]] || fail "input not a terminal: '$err'"

# Waits until the pane shows TEXT (a fixed string), at most 20 s.
wait_for() {
    local session=$1 text=$2
    for _ in $(seq 200); do
        tmux -L "$socket" capture-pane -p -t "$session" | grep -qF -- "$text" && return 0
        sleep 0.1
    done
    fail "$session: '$text' never shown"
    tmux -L "$socket" capture-pane -p -t "$session" | grep -v '^ *$' | tail -5
    return 1
}

# start SESSION [IMAGE]: live mode in a 100 x 30 pane; afterwards the pane
# shows EXIT=status and MODE=icanon once the terminal is cooked again.
start() {
    local session=$1 image=${2:-$elf}
    tmux -u -L "$socket" new-session -d -s "$session" -x 100 -y 30 -c "$work" \
        "ulimit -c 0; '$sim' --elf '$image' --live --speed 2 --mic sine:1000:1 --stats $session.json; echo EXIT=\$?; stty -a | tr ' ' '\\n' | grep -x -- '-\\?icanon' | sed 's/^/MODE=/'; sleep 60"
}

start keys
wait_for keys "view sweep"
tmux -L "$socket" capture-pane -p -t keys | grep -qP '[\x{2801}-\x{28FF}]' || fail "a 100-column terminal shows the braille glass"
tmux -L "$socket" send-keys -t keys d
wait_for keys "view roll"
tmux -L "$socket" send-keys -t keys s
wait_for keys "saved scope-sim-"
ls "$work"/scope-sim-*ms.png >/dev/null 2>&1 || fail "s saved no PNG"
tmux -L "$socket" send-keys -t keys q
wait_for keys "EXIT=0"
wait_for keys "MODE=icanon"
grep -q '"schema_version"' "$work/keys.json" 2>/dev/null || fail "q: no summary written"

start interrupt
wait_for interrupt "view sweep"
tmux -L "$socket" send-keys -t interrupt C-c
wait_for interrupt "EXIT=0"
wait_for interrupt "MODE=icanon"
grep -q '"schema_version"' "$work/interrupt.json" 2>/dev/null || fail "Ctrl-C: no summary written"

# Signals to the program (found as the child of the pane's shell; a typed
# Ctrl-C is a key there, a sent SIGINT a signal): the stop signals write the
# summary and exit 128 + the signal; SIGQUIT ends the program as itself. The
# terminal is cooked again, its cursor shown, after each.
for case in INT:130:yes TERM:143:yes HUP:129:yes QUIT:131:no; do
    IFS=: read -r signal status summary <<<"$case"
    session=signal-$signal
    start "$session"
    wait_for "$session" "view sweep"
    pane_shell=$(tmux -L "$socket" display-message -p -t "$session" '#{pane_pid}')
    program=$(pgrep -P "$pane_shell" | head -1)
    if [[ -z $program ]]; then
        fail "no program under the pane"
        continue
    fi
    kill -"$signal" "$program"
    wait_for "$session" "EXIT=$status"
    wait_for "$session" "MODE=icanon"
    [[ $(tmux -L "$socket" display-message -p -t "$session" '#{cursor_flag}') == 1 ]] || fail "SIG$signal: the cursor stays hidden"
    if [[ $summary == yes ]]; then
        grep -q "\"interrupted\": \"SIG$signal\"" "$work/$session.json" 2>/dev/null || fail "SIG$signal: no summary written"
    fi
done

# A machine fault: an image whose first instruction writes to flash.
python3 - "$work/fault.elf" <<'PY'
import struct, sys
flash = bytearray(0x100)
struct.pack_into('<II', flash, 0, 0x20002000, 0x08000101)       # SP, reset handler
flash += struct.pack('<HHHH', 0x2001, 0x06C0, 0x6000, 0xE7FE)    # movs r0,#1; lsls r0,#27; str r0,[r0]; b .
header = bytearray(52)
header[0:7] = b'\x7fELF\x01\x01\x01'
struct.pack_into('<HHIIIIIHHHHHH', header, 16, 2, 40, 1, 0x08000101, 52, 0, 0, 52, 32, 1, 40, 0, 0)
segment = struct.pack('<IIIIIIII', 1, 84, 0x08000000, 0x08000000, len(flash), len(flash), 5, 4)
open(sys.argv[1], 'wb').write(header + segment + flash)
PY
start fault "$work/fault.elf"
wait_for fault "machine stopped at"
wait_for fault "EXIT=1"
wait_for fault "MODE=icanon"
grep -q '"stopped_on_fault": true' "$work/fault.json" 2>/dev/null || fail "fault: no summary written"

# A scenario played live: each expectation shown as it holds or fails, the
# scenario's end the end of the run, and its exit status and outcome as in a
# batch run.
cat >"$work/watch.scenario" <<'EOF'
0      mic sine:1000:1
200ms  expect stats panel.timing_faults == 0
2.5s   expect stats capture_cycles.sweep.count == 0
run 3s
EOF
tmux -u -L "$socket" new-session -d -s scenario -x 100 -y 30 -c "$work" \
    "'$sim' --elf '$elf' --live --script watch.scenario; echo EXIT=\$?; sleep 60"
wait_for scenario "held: watch.scenario:2: at 200ms: expect stats panel.timing_faults == 0"
wait_for scenario "FAILED: watch.scenario:3: at 2500ms: expect stats capture_cycles.sweep.count == 0: it is"
wait_for scenario "watch.scenario: 2 expectations, 1 failed"
wait_for scenario "EXIT=3"

# Progress of a batch run on a terminal's stderr, cleared at the end; none
# when stderr is not a terminal.
tmux -u -L "$socket" new-session -d -s progress -x 100 -y 10 -c "$work" \
    "'$sim' --elf '$elf' --run 15s; echo EXIT=\$?; sleep 60"
wait_for progress "of 15.00s"
wait_for progress "EXIT=0"
tmux -L "$socket" capture-pane -p -t progress | grep -q "of 15.00s" && fail "progress line not cleared"
quiet=$("$sim" --elf "$elf" --run 2s 2>&1 >/dev/null)
[[ -z $quiet ]] || fail "progress on a stderr that is not a terminal: '$quiet'"

# The terminal's size: too small gets one line, a resize is followed, and at
# 80 columns the status line fits its row (the key line comes right below);
# blocks asked for on a narrow terminal fall back to braille, saying so.
tmux -u -L "$socket" new-session -d -s size -x 60 -y 24 -c "$work" \
    "'$sim' --elf '$elf' --live --term-style blocks --mic sine:1000:1 --wave loopback:200; sleep 60"
wait_for size "60 x 24 is too small: live needs 66 x 20"
tmux -L "$socket" capture-pane -p -t size | grep -qP '[\x{2801}-\x{28FF}]' && fail "a 60-column terminal drew the glass"
tmux -L "$socket" resize-window -t size -x 80 -y 24
wait_for size "view sweep"
wait_for size "blocks need 130 x 36: braille shown"
status_row=$(tmux -L "$socket" capture-pane -p -t size | grep -n '^t [0-9]' | head -1 | cut -d: -f1)
next_row=$(tmux -L "$socket" capture-pane -p -t size | sed -n "$((status_row + 1))p")
[[ -n $status_row && ($next_row == "o/Enter OK"* || $next_row == "blocks need"*) ]] ||
    fail "the status line wraps at 80 columns: '$next_row'"
tmux -L "$socket" send-keys -t size q

[[ $failures -eq 0 ]] && echo "live mode and progress: all checks passed"
exit $((failures > 0))
