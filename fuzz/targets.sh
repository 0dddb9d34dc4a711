#!/usr/bin/env bash
# Prints the fuzz targets' names, one a line: every fuzz/fuzz_NAME.cc but
# fuzz_support. The scripts beside this one take all of these by default.
set -euo pipefail
for f in "$(dirname "$0")"/fuzz_*.cc; do
  t=$(basename "$f" .cc)
  t=${t#fuzz_}
  [ "$t" = support ] || echo "$t"
done
