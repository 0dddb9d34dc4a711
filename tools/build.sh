#!/usr/bin/env bash
# Configures and builds into ${BUILD_DIR:-build}, JOBS compiles at a time
# (tools/jobs.sh: at most 8 by default). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" "$@" >/dev/null
cmake --build "$build" -j "$(tools/jobs.sh)"
