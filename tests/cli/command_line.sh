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

# The front panel on every address: a page address a browser can open, and
# SIGTERM ends it with 143.
"$sim" --serve 0.0.0.0:0 --elf "$elf" >serve.out 2>serve.err &
server=$!
for _ in $(seq 100); do grep -q "front panel:" serve.out 2>/dev/null && break; sleep 0.05; done
grep -qE '^front panel: http://127\.0\.0\.1:[0-9]+/ \(listening on every address' serve.out ||
    fail "--serve 0.0.0.0:0: $(cat serve.out serve.err)"
kill -TERM "$server"
wait "$server"
status=$? err=$(cat serve.err)
server=
expect "--serve and SIGTERM" 143 ""

[[ $failures -eq 0 ]] && echo "command line: all checks passed"
exit $((failures > 0))
