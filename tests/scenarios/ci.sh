#!/usr/bin/env bash
# Scenario files as CI runs them: a folder of them and several files in one
# run, a JUnit report that the schema in junit.xsd accepts (xmllint), and
# --update saying what it did to each expected picture, leaving equal ones
# untouched. Also: the names of the scenario tests are what ctest -R Scenario
# selects, and nothing else.
# Usage: ci.sh SIM ELF BUILD_DIR   (exit 77: skipped, a piece is missing)
set -uo pipefail
sim=$(realpath -m "$1")
elf=$(realpath -m "$2")
build=$3
here=$(cd "$(dirname "$0")" && pwd)
if [[ ! -x $sim || ! -f $elf ]] || ! command -v xmllint >/dev/null; then
    [[ -n ${CI:-} ]] && { echo "missing $sim, $elf or xmllint"; exit 1; }
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
mkdir -p suite empty
cat >suite/a_sweep.scenario <<'S'
0      mic dc:2.2
300ms  expect glass sweep.pbm
300ms  expect stats panel.timing_faults == 0
run 300ms
S
cat >suite/b_wrong.scenario <<'S'
0      mic dc:2.2
200ms  expect stats panel.timing_faults == 1
run 200ms
S

# --update: a new picture is written, an equal one left as it is, a changed one rewritten.
err=$("$sim" --elf "$elf" --script suite/a_sweep.scenario --update 2>&1); status=$?
[[ $status -eq 0 && $err == *"sweep.pbm: written (new)"* ]] || fail "--update, new: $status: $err"
before=$(stat -c '%i %.9Y' suite/sweep.pbm)
err=$("$sim" --elf "$elf" --script suite/a_sweep.scenario --update 2>&1); status=$?
[[ $status -eq 0 && $err == *"sweep.pbm: unchanged"* ]] || fail "--update, equal: $status: $err"
[[ $(stat -c '%i %.9Y' suite/sweep.pbm) == "$before" ]] ||
    fail "--update rewrote an equal picture"
python3 - suite/sweep.pbm <<'PY'
import sys
p = sys.argv[1]
lines = open(p).read().split('\n')
row = list(lines[2])
row[0] = '1' if row[0] == '0' else '0'  # the first pixel of the glass flipped
lines[2] = ''.join(row)
open(p, 'w').write('\n'.join(lines))
PY
err=$("$sim" --elf "$elf" --script suite/a_sweep.scenario --update 2>&1); status=$?
[[ $status -eq 0 && $err == *"sweep.pbm: written (1 pixel changed)"* ]] || fail "--update, changed: $status: $err"

# A folder and a file: every scenario, each with its line; the report.
cp suite/b_wrong.scenario single.scenario
err=$("$sim" --elf "$elf" --script suite --script single.scenario --junit report.xml 2>&1); status=$?
[[ $status -eq 3 ]] || fail "several scenarios, one failing: status $status: $err"
for line in "suite/a_sweep.scenario: 2 expectations, all held" "suite/b_wrong.scenario: 1 expectation, 1 failed" \
            "single.scenario: 1 expectation, 1 failed"; do
    [[ $err == *"$line"* ]] || fail "no line '$line' in: $err"
done
out=$(xmllint --noout --schema "$here/junit.xsd" report.xml 2>&1) || fail "the report does not follow the schema: $out"
summary=$(xmllint --xpath 'concat(/testsuites/@tests, " ", /testsuites/@failures, " ", /testsuites/@errors, " ", count(//testsuite))' report.xml)
[[ $summary == "7 2 0 3" ]] || fail "report: tests failures errors suites = $summary"
message=$(xmllint --xpath 'string(//testsuite[@name="b_wrong"]/testcase/failure/@message)' report.xml)
[[ $message == *"b_wrong.scenario:2: at 200ms: expect stats panel.timing_faults == 1: it is 0"* ]] ||
    fail "the failure's text: $message"

# A failed picture names its actual files in the report.
cp suite/sweep.pbm suite/other.pbm
printf '0 mic dc:1\n300ms expect glass other.pbm\nrun 300ms\n' >suite/c_picture.scenario
"$sim" --elf "$elf" --script suite/c_picture.scenario --junit picture.xml 2>/dev/null
message=$(xmllint --xpath 'string(//failure/@message)' picture.xml)
[[ $message == *"other.actual.pbm"* && $message == *"other.actual.png"* ]] || fail "actual files in the report: $message"

err=$("$sim" --elf "$elf" --script empty 2>&1); status=$?
[[ $status -eq 2 && $err == *"no .scenario file"* ]] || fail "an empty folder: $status: $err"

# ctest -R Scenario: the scenario tests only.
if [[ -d $build ]]; then
    others=$(ctest --test-dir "$build" -N -R Scenario | sed -n 's/^ *Test *#[0-9]*: //p' | grep -v '^Scenario\.')
    [[ -z $others ]] || fail "ctest -R Scenario also selects: $others"
fi

[[ $failures -eq 0 ]] && echo "scenarios for CI: all checks passed"
exit $((failures > 0))
