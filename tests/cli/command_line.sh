#!/usr/bin/env bash
# The program as a shell meets it: what only main() decides (the default
# image, -V, the front panel's address and exit status).
# Usage: command_line.sh SIM ELF   (exit 77: skipped, a piece is missing)
set -uo pipefail
sim=$(realpath -m "$1")
elf=$(realpath -m "$2")
if [[ ! -x $sim || ! -f $elf ]]; then
    [[ -n ${CI:-} ]] && { echo "missing $sim or $elf"; exit 1; }
    exit 77
fi
work=$(mktemp -d)
server=
cleanup() {
    [[ -n $server ]] && kill "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# expect WHAT STATUS TEXT: the last command's status and stderr ($err).
expect() {
    [[ $status -eq $2 ]] || fail "$1: status $status, not $2 ($err)"
    [[ $err == *"$3"* ]] || fail "$1: '$3' not in: $err"
}

# No --elf and no image where the default looks: both places named.
err=$("$sim" --run 1ms 2>&1 >/dev/null); status=$?
expect "default image" 2 "no image: --elf not given, and no $(dirname "$sim")/firmware.elf or build/target/firmware.elf in $work"
out=$("$sim" -V); status=$? err=$out
expect "-V" 0 "scope-sim "

# - is the standard output for every output file, in the option's format,
# and the standard input for the scenario; one output at most goes there.
check_stdout() {  # WHAT FILTER ARGS...: FILTER must take the standard output
    local what=$1 filter=$2
    shift 2
    "$sim" --elf "$elf" --run 50ms "$@" >stream.out 2>stream.err || fail "$what: $(cat stream.err)"
    eval "$filter" <stream.out >/dev/null 2>&1 || fail "$what: not what it should be: $(head -c 200 stream.out)"
}
check_stdout "--stats -" "python3 -c 'import json, sys; json.load(sys.stdin)'" --stats -
check_stdout "--pbm -" "head -c 9 | grep -qx 'P1' -m1" --pbm -
check_stdout "--pbm /dev/stdout" "head -c 2 | grep -q P1" --pbm /dev/stdout
check_stdout "--png -" "head -c 4 | grep -q PNG" --png -
check_stdout "--vcd -" "grep -q '^\$var wire 1 % PA1_PWM'" --vcd - --vcd-pins PA1_PWM
check_stdout "--profile -" "grep -q '^positions: instr line'" --profile -
[[ ! -e ./- ]] || fail "a file named - was written"
err=$("$sim" --elf "$elf" --run 10ms --stats - --shot 5ms:- 2>&1 >/dev/null); status=$?
expect "two outputs on standard output" 2 "--shot TIME:- and --stats - would both write to standard output"
err=$(printf 'run 100ms\n50ms expect stats panel.timing_faults == 1\n' | "$sim" --elf "$elf" --script - 2>&1 >/dev/null)
status=$?
expect "--script -" 3 "(standard input):2: at 50ms: expect stats panel.timing_faults == 1: it is 0"

# The front panel on every address: a warning, a page address a browser can
# open, and SIGTERM ends it with 143.
"$sim" --serve 0.0.0.0:0 --elf "$elf" >serve.out 2>serve.err &
server=$!
for _ in $(seq 100); do grep -q "front panel:" serve.out 2>/dev/null && break; sleep 0.05; done
grep -qE '^front panel: http://127\.0\.0\.1:[0-9]+/ \(listening on every address' serve.out ||
    fail "--serve 0.0.0.0:0: $(cat serve.out serve.err)"
kill -TERM "$server"
wait "$server"
status=$? err=$(cat serve.err)
server=
expect "--serve 0.0.0.0 and SIGTERM" 143 "scope-sim: warning: --serve 0.0.0.0 listens on every network interface"

[[ $failures -eq 0 ]] && echo "command line: all checks passed"
exit $((failures > 0))
