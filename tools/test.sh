#!/usr/bin/env bash
# Builds and runs every test: the fuzz targets' corpus replay and a short
# fuzzing run, the C++ units and tcltest files against Tcl 8.6 and again
# against Tcl 9 (built by tools/tcl9.sh when missing, into
# ${TCL9_BUILD_DIR:-build-tcl9}), the 8.6 suite once more in a sanitizer
# build, and the threaded tests under ThreadSanitizer (tools/tsan.sh).
# FUZZ_SECONDS sets the fuzzing time per target (default 15). Without the
# Tcl 9 sources the Tcl 9 run is left out, with a message. Builds and CTest
# run JOBS jobs at a time (tools/jobs.sh: the cores, at most 8).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
FUZZ_SEED=${FUZZ_SEED:-1} fuzz/run.sh "${FUZZ_SECONDS:-15}"
tools/build.sh
ctest --test-dir "${BUILD_DIR:-build}" -j "$(tools/jobs.sh)" --output-on-failure
status=0
tcl9=$(tools/tcl9.sh) || status=$?
if [ "$status" -eq 0 ]; then
  BUILD_DIR=${TCL9_BUILD_DIR:-build-tcl9} tools/build.sh "-DTCL_PREFIX=$tcl9"
  ctest --test-dir "${TCL9_BUILD_DIR:-build-tcl9}" -j "$(tools/jobs.sh)" --output-on-failure
elif [ "$status" -eq 2 ]; then
  echo "test.sh: the Tcl 9 run is left out (no Tcl 9 sources)" >&2
else
  exit "$status"
fi
tools/sanitize.sh
tools/tsan.sh
