#!/usr/bin/env bash
# Build the fuzz target and run it for a bounded time.
#   fuzz/run.sh [SECONDS] [libFuzzer options...]
# SECONDS defaults to 120. VW3_FUZZ_JOBS=N runs N processes side by side
# (each for SECONDS). New inputs go to build/fuzz/corpus-work, findings to
# build/fuzz/artifacts/; the seeds in fuzz/corpus are only read.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-120}"
shift || true
jobs="${VW3_FUZZ_JOBS:-1}"
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVW3_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVW3_BUILD_FUZZ=ON \
  -DVW3_BUILD_TESTS=OFF -DVW3_BUILD_CONVERTER=OFF -DVW3_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target vw3_fuzz_reader

seeds="$PWD/fuzz/corpus"
dict="$PWD/fuzz/vw3.dict"
# Run inside the build directory: with several jobs libFuzzer writes its
# logs (fuzz-N.log) to the working directory.
cd "$build"
mkdir -p corpus-work artifacts
args=(-dict="$dict" -max_len=2200 -timeout=10 -rss_limit_mb=2048
      -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=artifacts/)
if [ "$jobs" -gt 1 ]; then
  args+=(-jobs="$jobs" -workers="$jobs")
fi
exec ./fuzz/vw3_fuzz_reader "${args[@]}" "$@" corpus-work "$seeds"
