#!/usr/bin/env bash
# Builds with ThreadSanitizer into ${TSAN_BUILD_DIR:-build-tsan} (the
# extension's blocks from malloc) and runs the Tcl tests that start worker
# threads (or all of them, given no names) in the machine's tclsh with the
# runtime preloaded. Any report of a race fails the run.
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
                                  toolCreate toolExtract hostile)
status=0
for t in "${tests[@]}"; do
  log=$(mktemp)
  PAKVOL_BUILD="$PWD/$build" LD_PRELOAD="$tsan" TSAN_OPTIONS="halt_on_error=0 report_signal_unsafe=0" \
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
