#!/usr/bin/env bash
# Runs the peer comparison (bench/peers.tcl) on a fresh build and draws its
# chart into doc/peers.png. Installs the Debian packages it needs beyond the
# build's (the sqlite3 Tcl package, gnuplot, zip, unzip and squashfs-tools)
# when they are missing and we
# are root. Extra arguments go to bench/peers.tcl (e.g. a file count).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh libsqlite3-tcl gnuplot-nox tar zip unzip squashfs-tools
tools/build.sh
exec tclsh bench/peers.tcl "${BUILD_DIR:-build}" "$@" -png doc/peers.png
