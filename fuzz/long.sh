#!/usr/bin/env bash
# A long fuzzing run, then the inputs it found that add coverage.
#   fuzz/long.sh [-j CORES] [-t SECONDS] [-promote] [TARGET...]
# Fuzzes every target (every fuzz/fuzz_*.cc but fuzz_support, or the named
# ones) for SECONDS (default 1800) on CORES processes (default 4) in all: the
# targets run side by side with CORES / count workers each (libFuzzer's fork
# mode, which goes on past a failure), in waves of CORES targets when there
# are more targets than cores. Each target grows its own corpus in
# build-fuzz/long/TARGET/grown, seeded from fuzz/corpus/TARGET, which is
# only read; failing inputs land in build-fuzz/long/TARGET/crashes.
# At the end the grown corpus is merged (-merge=1) into a copy of the
# committed seeds, build-fuzz/long/min/TARGET, so that only the inputs that
# add coverage to the seeds join them, and those are listed. With -promote
# they are copied into fuzz/corpus/TARGET as well. A later run continues
# from the grown corpora; remove build-fuzz/long to start afresh.
# fuzz/coverage.sh with FUZZ_COV_DIR=build-fuzz/long/min measures the result.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=4
seconds=1800
promote=0
while [ $# -gt 0 ]; do
  case $1 in
    -j) cores=${2:-x}; shift $(($# > 1 ? 2 : 1)) ;;
    -t) seconds=${2:-x}; shift $(($# > 1 ? 2 : 1)) ;;
    -promote) promote=1; shift ;;
    -*) echo "usage: fuzz/long.sh [-j CORES] [-t SECONDS] [-promote] [TARGET...]" >&2; exit 2 ;;
    *) break ;;
  esac
done
case $cores$seconds in *[!0-9]*) echo "fuzz/long.sh: CORES and SECONDS are counts" >&2; exit 2 ;; esac
[ "$cores" -gt 0 ] || { echo "fuzz/long.sh: CORES must be at least 1" >&2; exit 2; }
targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <("$root/fuzz/targets.sh")
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
long=$build/long

cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$cores" >/dev/null
for t in "${targets[@]}"; do
  [ -x "$build/fuzz_$t" ] || { echo "$t: no binary $build/fuzz_$t" >&2; exit 1; }
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
count=${#targets[@]}
wave=$((count < cores ? count : cores))
workers=$((cores / wave))
echo "fuzzing ${targets[*]} for ${seconds}s each, $wave at a time, $workers workers each; logs in $long"

fuzz() {
  local t=$1 dir=$long/$1
  mkdir -p "$dir/grown" "$dir/crashes" "$dir/work"
  # The fork mode's scratch files go to TMPDIR; one folder per target.
  TMPDIR=$dir/work "$build/fuzz_$t" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/crashes/" -print_final_stats=1 \
    "$dir/grown" "$root/fuzz/corpus/$t" >"$dir/fuzz.log" 2>&1 || true
}

for ((i = 0; i < count; i += wave)); do
  for t in "${targets[@]:i:wave}"; do fuzz "$t" & done
  wait
done

status=0
for t in "${targets[@]}"; do
  dir=$long/$t seeds=$root/fuzz/corpus/$t min=$long/min/$t
  rm -rf "$min"
  mkdir -p "$min"
  cp "$seeds"/* "$min"/ 2>/dev/null || true
  "$build/fuzz_$t" -merge=1 -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/crashes/" "$min" "$dir/grown" >"$dir/merge.log" 2>&1 ||
    { tail -20 "$dir/merge.log"; echo "$t: merge failed" >&2; status=1; }
  added=()
  for f in "$min"/*; do
    [ -e "$seeds/$(basename "$f")" ] || added+=("$f")
  done
  runs=$(grep -oE '^#[0-9]+' "$dir/fuzz.log" | tail -1 || true)
  crashes=$(find "$dir/crashes" -type f | wc -l)
  echo "== $t: ${runs:-#0} runs, grown corpus $(ls "$dir/grown" | wc -l), $crashes failing inputs in $dir/crashes"
  echo "$t: ${#added[@]} inputs add coverage to the seeds"
  sed -n "s/^MERGE-OUTER: \(.* new files.*\)/  (\1)/p" "$dir/merge.log"
  for f in "${added[@]}"; do
    echo "  $f"
    [ "$promote" = 0 ] || cp "$f" "$seeds"/
  done
  [ "$crashes" -eq 0 ] || status=1
done
[ "$promote" = 0 ] || echo "copied the inputs listed into fuzz/corpus/TARGET"
exit $status
