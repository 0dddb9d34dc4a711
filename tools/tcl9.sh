#!/usr/bin/env bash
# Prints the prefix of a Tcl 9 build (Tcl 9 and tclvfs) to build and test
# against, building it first when it is not there yet. The sources are the
# tarballs of the shared folder beside the checkout, ../shared/tcl9
# (TCL9_SOURCES names another folder holding its build.sh); the build is kept
# outside the checkout, in ${TCL9_PREFIX:-$HOME/.cache/tcl9.0b2}, and reused.
# Exits with status 2 and a message when there are no sources.
set -euo pipefail
cd "$(dirname "$0")/.."
sources=${TCL9_SOURCES:-../shared/tcl9}
prefix=${TCL9_PREFIX:-$HOME/.cache/tcl9.0b2}
if [ ! -x "$sources/build.sh" ]; then
  echo "no Tcl 9 sources: $sources/build.sh is missing (from $(pwd); TCL9_SOURCES names another folder)" >&2
  exit 2
fi
mkdir -p "$(dirname "$prefix")"
# One build at a time: test runs started together wait for the first.
exec 9>"$prefix.lock"
flock 9
"$sources/build.sh" "$prefix" >&2
echo "$prefix"
