#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs them.
#   fuzz/run.sh [SECONDS] [TARGET...]
# Each target first replays its committed corpus (fuzz/corpus/TARGET: seeds
# and regression cases), then fuzzes for SECONDS (default 60; 0 replays only)
# in a scratch corpus under build-fuzz/. Inputs that crash are written to
# build-fuzz/crashes/; add each to fuzz/corpus/TARGET once it is fixed.
# FUZZ_SEED fixes libFuzzer's seed (0, the default, picks one at random).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every fuzz/fuzz_NAME.cc but fuzz_support.cc.
  for src in "$root"/fuzz/fuzz_*.cc; do
    t=$(basename "$src" .cc)
    t=${t#fuzz_}
    [ "$t" = support ] || targets+=("$t")
  done
fi
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$("$root/tools/jobs.sh")" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/crashes"
for t in "${targets[@]}"; do
  bin="$build/fuzz_$t"
  corpus="$root/fuzz/corpus/$t"
  echo "== $t: replaying $(ls "$corpus" | wc -l) corpus inputs"
  "$bin" -runs=0 "$corpus" 2>&1 | grep -E '^(INFO: seed corpus|Done|==[0-9]+==ERROR|SUMMARY)' || true
  "$bin" -runs=0 "$corpus" >/dev/null 2>&1 || { echo "$t: corpus replay failed"; exit 1; }
  if [ "$seconds" -gt 0 ]; then
    work="$build/corpus-$t"
    mkdir -p "$work"
    cp -n "$corpus"/* "$work"/ 2>/dev/null || true
    "$bin" -max_total_time="$seconds" -seed="${FUZZ_SEED:-0}" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/crashes/$t-" -print_final_stats=1 "$work" 2>"$build/$t.log" ||
      { tail -40 "$build/$t.log"; echo "$t: fuzzing found a failure"; exit 1; }
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$build/$t.log" | sed "s/^/$t /"
    echo "$t corpus: $(ls "$work" | wc -l) inputs"
  fi
done
