#!/usr/bin/env bash
# Prints how many jobs a build or a test run starts at once: JOBS when it is
# set, otherwise the number of cores, at most 8, since the machine may be
# shared. Every script that runs jobs side by side asks here.
set -euo pipefail
if [ -n "${JOBS:-}" ]; then
  case $JOBS in
    ''|*[!0-9]*|0) echo "JOBS must be a positive number, not \"$JOBS\"" >&2; exit 2 ;;
  esac
  echo "$JOBS"
  exit 0
fi
cores=$(nproc 2>/dev/null || echo 1)
echo $((cores < 8 ? cores : 8))
