#!/usr/bin/env bash
# Installs the Debian packages a build needs, if any is missing.
# Usage: tools/install-deps.sh GROUP...   (the groups are the keys below)
set -euo pipefail

declare -A GROUP_PACKAGES=(
    [host]="cmake make g++ pkg-config googletest libgtest-dev libgmock-dev"
    [target]="cmake make gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib python3"
    [sim]="cmake make g++ pkg-config libunicorn-dev libpng-dev libcpp-httplib-dev nlohmann-json3-dev"
    [debug]="gdb-multiarch openocd"  # the tests run a real gdb against scope-sim --gdb, and openocd against --stlink
    [profile]="valgrind"  # callgrind_annotate, which the tests read the profiles with
    [systest]="tmux sigrok-cli libxml2-utils"  # live mode driven through tmux, the VCD decoded by sigrok, xmllint
    [browser]="chromium"
    [node]="nodejs npm"
    [flash]="openocd gdb-multiarch"
    [fuzz]="clang libclang-rt-14-dev"
    [editor]="clangd"  # the test that clangd reports no error on any source file
)

wanted=()
for group in "$@"; do
    if [[ -z "${GROUP_PACKAGES[$group]+set}" ]]; then
        echo "install-deps: unknown group '$group' (${!GROUP_PACKAGES[*]})" >&2
        exit 2
    fi
    wanted+=(${GROUP_PACKAGES[$group]})
done

missing=()
for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

line="apt-get install -y --no-install-recommends ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
    sudo_cmd=()
elif command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || [[ -t 0 ]]; }; then
    sudo_cmd=(sudo)  # asks for the password when there is a terminal to ask on
else
    echo "install-deps: missing packages; as root, run: apt-get update && $line" >&2
    exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
