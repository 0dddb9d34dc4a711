#!/usr/bin/env bash
# The pakvol tool against tar -z and zip/unzip on one tree, side by side in
# one run: create, extract and list times and archive sizes, each as a ratio
# to tar's; then compact's reclaimed bytes after removing part of the tree.
#
#   bench/tool.sh ?DIR?      (default /usr/share/doc; BUILD_DIR default build)
#
# DIR is stored under its absolute name without the leading slash, as all
# three do with -C /. zip is given -y so that it stores links as links, as
# tar and pakvol do. The removal for compact takes every top folder of DIR
# whose name starts with a letter from a to l.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh bc unzip tar
tree=$(cd "${1:-/usr/share/doc}" && pwd)
build=$(cd "${BUILD_DIR:-build}" && pwd)
pakvol="$(command -v tclsh) $build/pakvol"
work=$(mktemp -d "${TMPDIR:-/tmp}/toolbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
rel=${tree#/}

now() { date +%s.%N; }
# Runs a command, prints its wall time in seconds.
timed() {
    local start end
    start=$(now)
    "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
    end=$(now)
    echo "$end - $start" | bc
}

files=$(find "$tree" -type f | wc -l)
links=$(find "$tree" -type l | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
echo "tree: $tree, $files files, $links symbolic links, $bytes bytes"

mkdir "$work/x-pakvol" "$work/x-tar" "$work/x-zip"
c_pakvol=$(timed $pakvol create -q -C / "$work/a.pkv" "$rel")
c_tar=$(timed tar -czf "$work/a.tgz" -C / "$rel")
c_zip=$(cd / && timed zip -qry "$work/a.zip" "$rel")
l_pakvol=$(timed $pakvol list "$work/a.pkv")
l_tar=$(timed tar -tzf "$work/a.tgz")
l_zip=$(timed unzip -Z1 "$work/a.zip")
x_pakvol=$(timed $pakvol extract -q "$work/a.pkv" -C "$work/x-pakvol")
x_tar=$(timed tar -xzf "$work/a.tgz" -C "$work/x-tar")
x_zip=$(timed unzip -q "$work/a.zip" -d "$work/x-zip")
s_pakvol=$(stat -c %s "$work/a.pkv")
s_tar=$(stat -c %s "$work/a.tgz")
s_zip=$(stat -c %s "$work/a.zip")

ratio() { echo "scale=2; $1 / $2" | bc; }
printf '%-8s %10s %10s %10s %12s   (ratio to tar -z)\n' "" create extract list "bytes"
for who in pakvol tar zip; do
    c=c_$who; x=x_$who; l=l_$who; s=s_$who
    printf '%-8s %9.2fs %9.2fs %9.2fs %12d   %s %s %s %s\n' "$who" "${!c}" "${!x}" "${!l}" "${!s}" \
        "$(ratio "${!c}" "$c_tar")" "$(ratio "${!x}" "$x_tar")" "$(ratio "${!l}" "$l_tar")" \
        "$(ratio "${!s}" "$s_tar")"
done
# The extracted trees are the same as the source, links included.
if $pakvol diff "$work/a.pkv" "$work/x-pakvol" >/dev/null 2>&1; then
    echo "diff of the pakvol extract: nothing differs"
else
    echo "diff of the pakvol extract: differences (run pakvol diff)"
fi

# Compact after removals.
removed=()
for d in "$tree"/[a-l]*; do
    [ -e "$d" ] && removed+=("$rel/${d##*/}")
done
$pakvol rm -q "$work/a.pkv" "${removed[@]}"
after_rm=$(stat -c %s "$work/a.pkv")
t_compact=$(timed $pakvol compact "$work/a.pkv")
after_compact=$(stat -c %s "$work/a.pkv")
$pakvol verify "$work/a.pkv" >/dev/null
# What a fresh archive of what remains takes, for comparison.
(cd / && $pakvol create -q "$work/fresh.pkv" $(cd / && ls -d "$rel"/* | grep -v -E "^$rel/[a-l]"))
fresh=$(stat -c %s "$work/fresh.pkv")
echo "compact after rm of ${#removed[@]} top folders: $after_rm -> $after_compact bytes," \
    "$((after_rm - after_compact)) reclaimed in ${t_compact}s; a fresh archive of the rest: $fresh bytes"
