#!/usr/bin/env bash
# Writes an image to a board through an ST-Link with openocd (make flash),
# or through the virtual board's ST-Link on local TCP port PORT (make
# flash-sim: the same command with openocd's TCP backend added).
# openocd's own words come first; when they show that no probe answered, a
# line says what to look at.
# Usage: tools/flash.sh ELF [PORT]   (env OPENOCD: the program, default openocd)
set -uo pipefail
elf=${1:?usage: flash.sh ELF [PORT]}
backend=()
[[ -n ${2:-} ]] && backend=(-c "hla_stlink_backend tcp $2")
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"${OPENOCD:-openocd}" -f interface/stlink.cfg "${backend[@]}" -f target/stm32g0x.cfg \
    -c "program $elf verify reset exit" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if [[ $status -ne 0 ]]; then
    if grep -q 'LIBUSB_ERROR_ACCESS' "$log"; then
        echo "flash: an ST-Link is there, but this user may not open it: install openocd's udev rules (or flash as root)" >&2
    elif grep -qE 'open failed|No ST-Link|unable to open' "$log"; then
        echo "flash: no ST-Link probe found: is it plugged in (lsusb lists it as STMicroelectronics ST-LINK) and is the board powered?" >&2
    fi
fi
exit "$status"
