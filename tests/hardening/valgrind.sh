#!/usr/bin/env bash
# Valgrind memcheck over the unit, golden, hardening and viewer test binaries of a
# build directory (default build/ci; build it first). Any memory error or
# definite/indirect leak fails the run. The whole of each binary runs
# (about two minutes in all).
#   tests/hardening/valgrind.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/ci}"

if ! command -v valgrind >/dev/null; then
  if [ "${CI:-}" = true ]; then echo "valgrind is not installed" >&2; exit 1; fi
  echo "skipped: valgrind not installed" >&2
  exit 0
fi

binaries=(
  tests/unit/vw3_unit_tests
  tests/unit/vw3_alloc_tests
  tests/golden/vw3_golden_tests
  tests/hardening/vw3_hardening_tests
  tests/hardening/vw3_hardening_alloc_tests
)
# The viewer's index and conversion, when the build has the viewer.
if grep -q '^VW3_BUILD_VIEWER:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  binaries+=(tests/viewer/vw3_viewer_tests)
fi

logs="$build/valgrind"
mkdir -p "$logs"
status=0
for name in "${binaries[@]}"; do
  binary="$build/$name"
  if [ ! -x "$binary" ]; then
    echo "valgrind: $binary not built" >&2
    status=1
    continue
  fi
  log="$logs/$(basename "$binary").log"
  if valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
       --log-file="$log" "$binary" --gtest_brief=1 >/dev/null; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  errors=$(grep -h "ERROR SUMMARY" "$log" | tail -1 | sed 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/' || true)
  definite=$(grep -h "definitely lost:" "$log" | tail -1 | sed 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/' || true)
  echo "valgrind $(basename "$binary"): $result, errors ${errors:-?}, definitely lost ${definite:-0} bytes ($log)" >&2
done
exit $status
