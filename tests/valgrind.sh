#!/usr/bin/env bash
# Runs tcltest files under valgrind, with the extension's blocks taken from
# malloc so that valgrind sees each one:
#   tests/valgrind.sh [TESTFILE...]      (default: every tests/*.test)
# Fails when valgrind reports an invalid read or write, a use of an
# uninitialised value, or a block definitely lost, or when a test fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VALGRIND_BUILD_DIR:-$root/build-valgrind}
BUILD_DIR=$build "$root/tools/build.sh" -DPAKVOL_MALLOC=ON -DPAKVOL_SANITIZE=OFF >/dev/null || exit 1
files=("$@")
[ ${#files[@]} -gt 0 ] || files=("$root"/tests/*.test)
logs=$build/valgrind
mkdir -p "$logs"
failed=0
passed=0
for t in "${files[@]}"; do
  name=$(basename "$t" .test)
  (cd "$logs" && PAKVOL_BUILD=$build valgrind -q --error-exitcode=99 --leak-check=full \
     --errors-for-leak-kinds=definite --log-file="$logs/$name.log" tclsh "$t" >"$logs/$name.out" 2>&1)
  rc=$?
  if [ $rc -eq 0 ]; then
    passed=$((passed + 1))
    echo "valgrind $name: clean"
  else
    failed=$((failed + 1))
    echo "valgrind $name: FAILED (exit $rc; see $logs/$name.log and .out)"
  fi
done
echo "valgrind: $passed passed, $failed failed"
[ $failed -eq 0 ]
