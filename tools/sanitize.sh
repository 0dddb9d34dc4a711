#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer (the extension's
# blocks then come from malloc) into ${SANITIZE_BUILD_DIR:-build-sanitize} and
# runs every test there; the Tcl tests run in the machine's tclsh with the
# sanitizer runtime preloaded, JOBS at a time (tools/jobs.sh). Any report
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${SANITIZE_BUILD_DIR:-build-sanitize}
asan=$(${CXX:-g++} -print-file-name=libasan.so)
env="LD_PRELOAD=$asan;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
BUILD_DIR=$build tools/build.sh -DPAKVOL_SANITIZE=ON "-DPAKVOL_TEST_ENV=$env"
ctest --test-dir "$build" -j "$(tools/jobs.sh)" --output-on-failure
