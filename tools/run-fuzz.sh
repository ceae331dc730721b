#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for SECONDS each, a few at a time.
# Usage: tools/run-fuzz.sh BUILD_DIR SECONDS [TARGET...]   (env FUZZ_JOBS: parallel runs, default 2)
# The seed corpus of each target (tests/fuzz/corpus/NAME) is read, never
# written: new inputs go to BUILD_DIR/corpus/NAME, crashes to
# BUILD_DIR/findings/NAME/. Prints one line per target; exits 1 on a finding.
set -uo pipefail

build=${1:?usage: run-fuzz.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: run-fuzz.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$build/tests/fuzz"
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for f in "$root"/tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
jobs=${FUZZ_JOBS:-2}

run_one() {
    local name=$1 log="$build/findings/$1.log"
    mkdir -p "$build/corpus/$name" "$build/findings/$name"
    if [[ ! -x "$bin/$name" ]]; then
        echo "$name: not built (cmake --build --preset fuzz)"
        return 1
    fi
    "$bin/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$name/" "$build/corpus/$name" "$root/tests/fuzz/corpus/$name" \
        >"$log" 2>&1
    local status=$?
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    local cov
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    if [[ $status -eq 0 ]]; then
        echo "$name: ${runs:-?} runs in ${seconds} s, $cov, no finding"
    else
        echo "$name: FINDING after ${runs:-?} runs (exit $status); input in $build/findings/$name/, log $log:"
        grep -m3 -E 'ERROR|runtime error|deadly|timeout|leak' "$log" | sed 's/^/    /'
        return 1
    fi
}
export -f run_one
export build bin seconds root

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
