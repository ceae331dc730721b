#!/usr/bin/env bash
# clangd, as an editor runs it from the repository root (.clangd there), has
# no error to report on any C++ source file of the project: the firmware with
# the host build's flags, the chip's own sources with the chip build's, the
# virtual board, the tests and the fuzz targets with the fuzz build's.
# Usage: clangd_check.sh ROOT   (exit 77: skipped, clangd missing)
set -uo pipefail
root=$(realpath "$1")
command -v clangd >/dev/null || { [[ -n ${CI:-} ]] && { echo "clangd missing"; exit 1; }; exit 77; }
cd "$root"
for db in build/host build/target build/fuzz; do
    [[ -f $db/compile_commands.json ]] || { echo "no $db/compile_commands.json (configure it first)"; exit 1; }
done
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
check() {
    local file=$1 out="$2/$(echo "$1" | tr / _).log"
    # The diagnostics of the whole file; the editor features it also tries
    # (and logs as errors when one does not apply) on its first line only.
    clangd --check="$file" --check-lines=1 >"$out" 2>&1
    if grep -q '^E\[[0-9:.]*\] \[' "$out" || ! grep -q 'All checks completed' "$out"; then
        echo "$file:"
        grep '^E\[[0-9:.]*\] \[' "$out" | head -5 | sed 's/^/    /'
    fi
}
export -f check
git ls-files '*.cpp' '*.c' | grep -v '^tests/web/' |
    xargs -P "$(nproc)" -I{} bash -c 'check "$1" "$2"' _ {} "$log" >"$log/errors"
files=$(git ls-files '*.cpp' '*.c' | grep -vc '^tests/web/')
if [[ -s $log/errors ]]; then
    cat "$log/errors"
    echo "clangd: errors in $(grep -c ':$' "$log/errors") of $files files"
    exit 1
fi
echo "clangd: no error in any of $files files"
