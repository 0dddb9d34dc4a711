#!/usr/bin/env bash
# How many cores `pakvol create` keeps busy, against mksquashfs on every
# core, on one real tree in one run: for each build given and for
# mksquashfs, the wall time, the user and system seconds and their ratio to
# the wall time (the cores busy on average), best of three by wall time.
#
#   bench/packcores.sh ?DIR? BUILD_DIR...      (DIR default /usr/include)
#
# Each build packs with its defaults (zlib) and with -compression zstd; the
# archives of the builds are compared with cmp, since the same input and
# settings must give the same bytes. The tree is stored under its last name
# (-C its parent): the folders above it, /tmp say, change their times
# between runs, and their entries would make two archives of one tree differ.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=/usr/include
if [ $# -gt 0 ] && [ -d "$1" ] && [ ! -e "$1/pakvol" ]; then tree=$(cd "$1" && pwd); shift; fi
[ $# -gt 0 ] || { echo "usage: bench/packcores.sh ?DIR? BUILD_DIR..." >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/pakvol-packcores.XXXXXX")
trap 'rm -rf "$work"' EXIT
cores=$(nproc)
files=$(find "$tree" -type f | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
echo "tree: $tree, $files files, $bytes bytes; $cores cores"
printf '%-34s %-6s %8s %8s %8s %6s\n' packer method wall user sys cores

# Runs a command three times under /usr/bin/time; prints the best round's
# wall, user and system seconds.
measure() {
    local best="" line
    for _ in 1 2 3; do
        rm -f "$out"
        /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
            { cat "$work/stderr" >&2; return 1; }
        line=$(cat "$work/time")
        if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN {exit !(a < b)}'; then
            best=$line
        fi
    done
    echo "$best"
}
report() {
    local name=$1 method=$2 wall user sys
    read -r wall user sys <<<"$3"
    printf '%-34s %-6s %8s %8s %8s %6.2f\n' "$name" "$method" "$wall" "$user" "$sys" \
        "$(awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN {print (w > 0 ? (u + s) / w : 0)}')"
}

i=0
for build in "$@"; do
    build=$(cd "$build" && pwd)
    for method in zlib zstd; do
        out=$work/a$i-$method.pkv
        report "$build" $method "$(measure tclsh "$build/pakvol" create -q -compression $method \
            -C "$(dirname "$tree")" "$out" "$(basename "$tree")")"
        if [ $i -gt 0 ] && ! cmp -s "$work/a0-$method.pkv" "$out"; then
            echo "  archives differ: $build and the first build, $method" >&2
        fi
    done
    i=$((i + 1))
done
out=$work/a.sqfs
report "mksquashfs -processors $cores" gzip "$(measure mksquashfs "$tree" "$out" -noappend -quiet \
    -no-progress -processors "$cores")"
