#!/usr/bin/env bash
# Valgrind memcheck over the unit, golden and hardening test binaries of a
# build directory (default build/ci; build it first). Any memory error or
# definite/indirect leak fails the run.
#   tests/hardening/valgrind.sh [BUILD_DIR]
# The one subset: the host-fault sweep with one-byte reads runs only on the
# small documents here (it is quadratic in the document size; the full
# sweep runs in the normal and sanitizer suites).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/ci}"

if ! command -v valgrind >/dev/null; then
  if [ "${CI:-}" = true ]; then echo "valgrind is not installed" >&2; exit 1; fi
  echo "skipped: valgrind not installed" >&2
  exit 0
fi

# binary and gtest filter
runs=(
  "tests/unit/vw3_unit_tests *"
  "tests/unit/vw3_alloc_tests *"
  "tests/golden/vw3_golden_tests *"
  "tests/hardening/vw3_hardening_tests *-*EachCallFailsOneByteReads/sample_*:*EachCallFailsOneByteReads/trace_*letter*:*EachCallFailsOneByteReads/trace_*report*"
  "tests/hardening/vw3_hardening_alloc_tests *"
)

logs="$build/valgrind"
mkdir -p "$logs"
status=0
for run in "${runs[@]}"; do
  binary="$build/${run%% *}"
  filter="${run#* }"
  if [ ! -x "$binary" ]; then
    echo "valgrind: $binary not built" >&2
    status=1
    continue
  fi
  log="$logs/$(basename "$binary").log"
  if valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
       --log-file="$log" "$binary" --gtest_filter="$filter" --gtest_brief=1 >/dev/null; then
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
