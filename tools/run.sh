#!/usr/bin/env bash
# Builds the extension and the pakvol tool, then packs a directory (default:
# Tcl's own script library) into an archive with the tool, lists it, shows
# its figures and verifies it. The archive goes to the temporary folder and
# is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
tools/build.sh
tool=$(pwd)/${BUILD_DIR:-build}/pakvol
dir=${1:-$(echo 'puts [info library]' | tclsh)}
dir=$(cd "$dir" && pwd)
archive=$(mktemp -u "${TMPDIR:-/tmp}/pakvol-run-XXXXXX.pkv")
listing=$(mktemp "${TMPDIR:-/tmp}/pakvol-run-XXXXXX.txt")
trap 'rm -f "$archive" "$listing"' EXIT
# Stored under the folder's own name: run from the folder above it.
(cd "$(dirname "$dir")" && tclsh "$tool" create "$archive" "$(basename "$dir")")
echo "\$ pakvol list -l ARCHIVE"
tclsh "$tool" list -l "$archive" >"$listing"
head -n 12 "$listing"
echo "... $(wc -l <"$listing") entries"
echo "\$ pakvol info ARCHIVE"
tclsh "$tool" info "$archive"
echo "\$ pakvol verify ARCHIVE"
tclsh "$tool" verify "$archive"
