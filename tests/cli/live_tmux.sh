#!/usr/bin/env bash
# Live mode under tmux: a narrow terminal gets the braille glass, keys drive
# the buttons (d: the roll view), s saves a PNG, q and Ctrl-C quit writing the
# summary, and the terminal is back in cooked mode after each way out. Without
# a terminal on its input, live mode says so in one line and exits 2.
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

start() {
    local session=$1
    tmux -u -L "$socket" new-session -d -s "$session" -x 100 -y 30 -c "$work" \
        "'$sim' --elf '$elf' --live --speed 2 --mic sine:1000:1 --stats $session.json; echo EXIT=\$?; stty -a | tr ' ' '\\n' | grep -x -- '-\\?icanon' | sed 's/^/MODE=/'; sleep 60"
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

[[ $failures -eq 0 ]] && echo "live mode: all checks passed"
exit $((failures > 0))
