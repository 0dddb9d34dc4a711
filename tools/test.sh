#!/usr/bin/env bash
# Builds and runs every test: the fuzz targets' corpus replay and a short
# fuzzing run, the C++ units and tcltest files, and the same suite again in a
# sanitizer build. FUZZ_SECONDS sets the fuzzing time per target (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
FUZZ_SEED=${FUZZ_SEED:-1} fuzz/run.sh "${FUZZ_SECONDS:-15}"
tools/build.sh
ctest --test-dir "${BUILD_DIR:-build}" -j "$(nproc)" --output-on-failure
tools/sanitize.sh
