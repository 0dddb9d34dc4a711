#!/usr/bin/env bash
# Builds the extension and runs the example: packs a directory (default: Tcl's
# own script library) into an archive, reopens it and checks it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
tools/build.sh
exec tclsh examples/pack.tcl "${BUILD_DIR:-build}" "$@"
