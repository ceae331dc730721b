#!/usr/bin/env bash
# make flash's script on a stand-in openocd: its output is passed on, its
# status kept, and a probe that cannot be opened gets a line on what to check.
# Usage: flash_hint.sh FLASH_SCRIPT
set -uo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# fake CASE: an openocd that prints LINE and exits with STATUS.
fake() {
    printf '#!/bin/sh\necho "%s" >&2\nexit %s\n' "$1" "$2" >"$work/openocd"
    chmod +x "$work/openocd"
}
check() {  # LINE STATUS HINT (empty: none)
    fake "$1" "$2"
    out=$(cd "$work" && OPENOCD="$work/openocd" "$script" fw.elf 2>&1)
    status=$?
    [[ $status -eq $2 ]] || { echo "FAIL: '$1': status $status"; failures=$((failures + 1)); }
    [[ $out == *"$1"* ]] || { echo "FAIL: '$1': openocd's words not shown: $out"; failures=$((failures + 1)); }
    if [[ -n $3 ]]; then
        [[ $out == *"$3"* ]] || { echo "FAIL: '$1': no hint '$3': $out"; failures=$((failures + 1)); }
    elif [[ $out == *"flash:"* ]]; then
        echo "FAIL: '$1': a hint where none belongs: $out"; failures=$((failures + 1))
    fi
}
check "Error: open failed" 1 "no ST-Link probe found"
check "Error: libusb_open() failed with LIBUSB_ERROR_ACCESS" 1 "udev rules"
check "Error: Target not examined yet" 1 ""
check "** Programming Finished **" 0 ""
[[ $failures -eq 0 ]] && echo "flash hints: all checks passed"
exit $((failures > 0))
