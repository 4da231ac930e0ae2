#!/usr/bin/env bash
# Build and run every test: the release build with warnings as errors, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, a short
# fuzzing run and the valgrind memcheck subset.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --build-only

echo "== release build, warnings as errors" >&2
cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --preset ci -j "$(nproc)"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer" >&2
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
ctest --preset sanitize -j "$(nproc)"

if [ -x fuzz/run.sh ]; then
  echo "== short fuzzing run" >&2
  fuzz/run.sh "${VW3_FUZZ_SECONDS:-120}"
fi

if [ -x tests/hardening/valgrind.sh ]; then
  echo "== valgrind memcheck" >&2
  tests/hardening/valgrind.sh build/ci
fi
echo "all tests passed" >&2
