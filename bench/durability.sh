#!/usr/bin/env bash
# Measures what the journal and the syncs cost (bench/durability.tcl): builds
# the normal build and one without them (build-nodurable), then runs the same
# work with both in alternation. Extra arguments: file count, rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build.sh
BUILD_DIR=build-nodurable tools/build.sh -DPAKVOL_NO_DURABILITY=ON -DPAKVOL_TESTS=OFF
exec tclsh bench/durability.tcl build-nodurable "${BUILD_DIR:-build}" "$@"
