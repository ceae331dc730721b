#!/usr/bin/env bash
# Signals as the program takes them, one row a case: SIGINT, SIGTERM and
# SIGHUP stop a run (also one that waits for gdb, or for a gdb client that
# does not read, and the front panel server) with every output and the
# summary written, exit 128 + the signal; any other signal that ends the
# program ends it as that signal, with no temporary file left. A closed
# pipe and a full disk on the standard output are reported errors.
# Usage: signals.sh SIM ELF   (exit 77: skipped, a piece is missing)
set -uo pipefail
sim=$(realpath -m "$1")
elf=$(realpath -m "$2")
if [[ ! -x $sim || ! -f $elf ]]; then
    [[ -n ${CI:-} ]] && { echo "missing $sim or $elf"; exit 1; }
    exit 77
fi
# Background jobs keep SIGINT and SIGQUIT as a terminal would send them.
set -m
ulimit -c 0
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Waits (at most 20 s) until FILE holds TEXT.
wait_text() {
    for _ in $(seq 200); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Waits for process PID (at most 20 s); its exit status in $status.
wait_exit() {
    local pid=$1
    for _ in $(seq 200); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    local late=
    if kill -0 "$pid" 2>/dev/null; then
        late=yes
        kill -KILL "$pid"
    fi
    wait "$pid" 2>/dev/null
    status=$?
    [[ -z $late ]] || status=timeout
}

# The port a --gdb 0 run listens on, from its stderr.
gdb_port() { sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1" | head -1; }

# case NAME SIGNAL STATUS SUMMARY SETUP...: runs scope-sim in the background
# with its stderr in NAME.err, does SETUP (a function name, or -), sends
# SIGNAL, and checks the status, the summary (yes: written with
# "interrupted"; no: none) and that no temporary file is left.
run_case() {
    local name=$1 signal=$2 want=$3 summary=$4 setup=$5
    shift 5
    local dir="$work/$name"
    mkdir -p "$dir"
    (cd "$dir" && exec "$sim" --elf "$elf" --stats s.json "$@" 2>"$dir/err") &
    local pid=$!
    pids+=("$pid")
    if ! $setup "$dir"; then
        fail "$name: never ready: $(head -c 300 "$dir/err")"
        kill -KILL "$pid"
        return
    fi
    kill -"$signal" "$pid"
    wait_exit "$pid"
    [[ $status == "$want" ]] || fail "$name: SIG$signal gave status $status, not $want: $(head -c 300 "$dir/err")"
    if [[ $summary == yes ]]; then
        grep -q "\"interrupted\": \"SIG$signal\"" "$dir/s.json" 2>/dev/null || fail "$name: no summary with the signal"
        grep -qF "stopped by SIG$signal at" "$dir/err" || fail "$name: no 'stopped by' line"
    elif [[ -e $dir/s.json ]]; then
        fail "$name: a summary written"
    fi
    local left
    left=$(find "$dir" -name '.*tmp*')
    [[ -z $left ]] || fail "$name: temporary files left: $left"
}

# Setups: the run is under way once its trace's temporary file exists.
tracing() { for _ in $(seq 200); do compgen -G "$1/.t.vcd.tmp-*" >/dev/null && return 0; sleep 0.1; done; return 1; }
gdb_waiting() { wait_text "$1/err" "waits at the reset vector"; }
# A client that asks where the target is and then halts there, reading nothing more.
gdb_halted() {
    gdb_waiting "$1" || return 1
    exec 3<>"/dev/tcp/127.0.0.1/$(gdb_port "$1/err")" || return 1
    printf '+$?#3f' >&3
    sleep 0.3
}
# A client that asks for megabytes of replies and never reads one.
gdb_not_reading() {
    gdb_waiting "$1" || return 1
    exec 4<>"/dev/tcp/127.0.0.1/$(gdb_port "$1/err")" || return 1
    local packets
    packets=$(for _ in $(seq 2000); do printf '$m0,2000#fb'; done)
    printf '%s' "$packets" >&4 &
    sleep 1
}
serving() { wait_text "$1/out" "front panel: http://"; }

run_case int INT 130 yes tracing --run 60s --vcd t.vcd --pbm end.pbm
run_case term TERM 143 yes tracing --run 60s --vcd t.vcd --pbm end.pbm
run_case hup HUP 129 yes tracing --run 60s --vcd t.vcd --pbm end.pbm
run_case quit QUIT 131 no tracing --run 60s --vcd t.vcd
run_case usr1 USR1 138 no tracing --run 60s --vcd t.vcd
run_case alarm ALRM 142 no tracing --run 60s --vcd t.vcd
run_case gdb-waiting TERM 143 yes gdb_waiting --run 10s --gdb 0
run_case gdb-halted INT 130 yes gdb_halted --run 10s --gdb 0
run_case gdb-not-reading TERM 143 yes gdb_not_reading --run 10s --gdb 0
exec 3>&- 4>&-
for signal in INT:130 TERM:143 HUP:129; do
    dir="$work/serve-${signal%:*}"
    mkdir -p "$dir"
    "$sim" --elf "$elf" --serve 127.0.0.1:0 >"$dir/out" 2>"$dir/err" &
    pid=$!
    pids+=("$pid")
    if serving "$dir"; then
        kill -"${signal%:*}" "$pid"
        wait_exit "$pid"
        [[ $status == "${signal#*:}" ]] || fail "--serve: SIG${signal%:*} gave status $status"
    else
        fail "--serve never printed its address"
    fi
done

# The standard output closed early: the run goes on, writes its summary and
# says why it failed.
(cd "$work" && "$sim" --elf "$elf" --run 300ms --shot 100ms:- --shot 200ms:- --term --stats pipe.json 2>pipe.err | head -c1 >/dev/null)
status=${PIPESTATUS[0]}
[[ $status -eq 2 ]] || fail "closed pipe: status $status"
grep -qF "cannot write to standard output: Broken pipe" "$work/pipe.err" || fail "closed pipe: $(cat "$work/pipe.err")"
grep -q '"schema_version"' "$work/pipe.json" 2>/dev/null || fail "closed pipe: no summary"

# A full disk under the standard output.
for option in --version --help; do
    err=$("$sim" $option 2>&1 >/dev/full)
    status=$?
    [[ $status -eq 2 && $err == "scope-sim: cannot write to standard output: No space left on device" ]] ||
        fail "$option >/dev/full: status $status, '$err'"
done
err=$("$sim" --elf "$elf" --run 10ms --term 2>&1 >/dev/full)
status=$?
[[ $status -eq 2 && $err == *"cannot write to standard output: No space left on device"* ]] ||
    fail "--term >/dev/full: status $status, '$err'"

[[ $failures -eq 0 ]] && echo "signals and the standard output: all checks passed"
exit $((failures > 0))
