#!/usr/bin/env bash
# Builds with ThreadSanitizer into ${TSAN_BUILD_DIR:-build-tsan} (the
# extension's blocks from malloc), runs the C++ units that read from many
# threads at once, then the Tcl tests that start worker threads (or the
# ones named) in the machine's tclsh with the runtime preloaded. Any report
# of a race fails the run. The build runs JOBS jobs at a time
# (tools/jobs.sh: the cores, at most 8). tools/tsan.supp names the one
# race inside Tcl itself that the reports leave out.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TSAN_BUILD_DIR:-build-tsan}
flags=-fsanitize=thread
cmake -S . -B "$build" -DPAKVOL_MALLOC=ON "-DCMAKE_CXX_FLAGS=$flags -g -O1" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$flags" "-DCMAKE_MODULE_LINKER_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$flags" >/dev/null
cmake --build "$build" -j "$(tools/jobs.sh)"
tsan=$(${CXX:-g++} -print-file-name=libtsan.so)
tests=("$@")
[ ${#tests[@]} -eq 0 ] && tests=(pagesThreads readahead iofaults pagesCompr vfsCommit vfsRead vfsWrite
                                  toolCreate toolExtract toolExtractThreads toolExtractWalk hostile vfsThreads vfsPosix vfsNative)
status=0
log=$(mktemp)
TSAN_OPTIONS="halt_on_error=0 report_signal_unsafe=0 suppressions=$PWD/tools/tsan.supp" \
  "$build/tests/pakvol_unit" --gtest_filter='PagesShared.*:SourceFile.*:MountStore.*:MountAhead.*' >"$log" 2>&1 || status=1
if grep -q "WARNING: ThreadSanitizer" "$log"; then
  echo "tsan: units: races reported" >&2
  grep -A20 "WARNING: ThreadSanitizer" "$log" | head -60 >&2
  status=1
fi
grep -E "PASSED|FAILED" "$log" || true
rm -f "$log"
for t in "${tests[@]}"; do
  log=$(mktemp)
  PAKVOL_BUILD="$PWD/$build" LD_PRELOAD="$tsan" TSAN_OPTIONS="halt_on_error=0 report_signal_unsafe=0 suppressions=$PWD/tools/tsan.supp" \
    tclsh "tests/$t.test" >"$log" 2>&1 || status=1
  if grep -q "WARNING: ThreadSanitizer" "$log"; then
    echo "tsan: $t: races reported" >&2
    grep -A20 "WARNING: ThreadSanitizer" "$log" | head -60 >&2
    status=1
  fi
  grep -E "Total" "$log" || true
  rm -f "$log"
done
exit $status
