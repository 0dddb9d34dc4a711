#!/usr/bin/env bash
# Line coverage of src/ reached by the fuzz corpora.
#   fuzz/coverage.sh [TARGET...]
# Builds the fuzz targets (every fuzz/fuzz_*.cc but fuzz_support, or the named
# ones) with clang's source-based coverage in build-fuzz-cov/, replays each
# target's corpus fuzz/corpus/TARGET once (no fuzzing), prints the lines of
# src/ each target reaches, then merges the profiles and prints the line
# coverage of every file of src/ and the total over all the targets together.
# FUZZ_COV_DIR=DIR adds DIR/TARGET as a further corpus of each target (e.g.
# build-fuzz/long/min, to measure what a long run found).
# Writes build-fuzz-cov/report.txt (llvm-cov's full report) and
# build-fuzz-cov/html/ (every source line with its count).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_COV_BUILD_DIR:-$root/build-fuzz-cov}

"$root/tools/deps.sh" llvm-14
profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
cov=$(command -v llvm-cov-14 || command -v llvm-cov)

targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <("$root/fuzz/targets.sh")

flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-4}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
rm -rf "$build/profiles"
mkdir -p "$build/profiles"
objects=()
for t in "${targets[@]}"; do
  bin="$build/fuzz_$t"
  if [ ! -x "$bin" ]; then
    echo "$t: no binary $bin (is the target in fuzz/CMakeLists.txt?)" >&2
    exit 1
  fi
  dirs=("$root/fuzz/corpus/$t")
  [ -n "${FUZZ_COV_DIR:-}" ] && [ -d "$FUZZ_COV_DIR/$t" ] && dirs+=("$FUZZ_COV_DIR/$t")
  inputs=$(find "${dirs[@]}" -type f | wc -l)
  # -runs=0 runs every input of the folders once and exits, which writes the
  # profile; a failing input aborts before that, so the run is an error.
  LLVM_PROFILE_FILE="$build/profiles/$t.profraw" "$bin" -runs=0 "${dirs[@]}" >"$build/$t.log" 2>&1 ||
    { tail -20 "$build/$t.log"; echo "$t: corpus replay failed" >&2; exit 1; }
  "$profdata" merge -sparse "$build/profiles/$t.profraw" -o "$build/profiles/$t.profdata"
  "$cov" report "$bin" -instr-profile="$build/profiles/$t.profdata" "$root/src" |
    awk -v t="$t" -v n="$inputs" '$1 == "TOTAL" { printf "%s: %d inputs reach %d of %d lines of src/ (%s)\n", t, n, $8 - $9, $8, $10 }'
  objects+=(-object "$bin")
done

"$profdata" merge -sparse "$build"/profiles/*.profraw -o "$build/all.profdata"
# The first -object is the binary; llvm-cov takes the rest as more objects.
"$cov" report "${objects[@]:1}" -instr-profile="$build/all.profdata" "$root/src" >"$build/report.txt"
rm -rf "$build/html"
"$cov" show "${objects[@]:1}" -instr-profile="$build/all.profdata" -format=html \
  -output-dir="$build/html" "$root/src" >/dev/null

# report.txt columns: Filename, Regions, Missed, Cover, Functions, Missed,
# Executed, Lines, Missed Lines, Cover, ...
echo "line coverage of src/ by the corpora of: ${targets[*]}"
printf '%-24s %6s %6s %7s\n' file lines run cover
row='{ printf "%-24s %6d %6d %7s\n", ($1 == "TOTAL" ? "total" : $1), $8, $8 - $9, $10 }'
awk '$1 != "TOTAL" && $8 ~ /^[0-9]+$/ && $8 > 0' "$build/report.txt" | sort | awk "$row"
awk '$1 == "TOTAL"' "$build/report.txt" | awk "$row"
echo "full report: $build/report.txt; lines: $build/html/index.html"
