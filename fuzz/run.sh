#!/usr/bin/env bash
# Build the fuzz targets and run them for a bounded time: the stream target
# for a quarter of it, the generators' target for a quarter, then the
# reader target for the rest.
#   fuzz/run.sh [SECONDS] [libFuzzer options...]
# SECONDS defaults to 120. VW3_FUZZ_JOBS=N runs N processes side by side
# (each for the time given). New inputs go to build/fuzz/corpus-work,
# corpus-stream and corpus-render, findings to build/fuzz/artifacts/; the
# seeds in fuzz/corpus and fuzz/corpus-render are only read.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-120}"
shift || true
jobs="${VW3_FUZZ_JOBS:-1}"
build="${VW3_FUZZ_BUILD:-build/fuzz}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVW3_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVW3_BUILD_FUZZ=ON \
  -DVW3_BUILD_TESTS=OFF -DVW3_BUILD_CONVERTER=OFF -DVW3_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target vw3_fuzz_reader vw3_fuzz_stream vw3_fuzz_render

seeds="$PWD/fuzz/corpus"
renderSeeds="$PWD/fuzz/corpus-render"
# The PDF: fontconfig keeps its caches for the process's life.
lsan="suppressions=$PWD/tests/support/lsan.supp"
dict="$PWD/fuzz/vw3.dict"
# Run inside the build directory: with several jobs libFuzzer writes its
# logs (fuzz-N.log) to the working directory.
cd "$build"
mkdir -p corpus-work corpus-stream corpus-render artifacts
streamSeconds=$((seconds / 4))
renderSeconds=$((seconds / 4))
readerSeconds=$((seconds - streamSeconds - renderSeconds))
common=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=artifacts/)
if [ "$jobs" -gt 1 ]; then
  common+=(-jobs="$jobs" -workers="$jobs")
fi
if [ "$streamSeconds" -gt 0 ]; then
  ./fuzz/vw3_fuzz_stream "${common[@]}" -max_len=4096 -max_total_time="$streamSeconds" "$@" \
    corpus-stream
fi
if [ "$renderSeconds" -gt 0 ]; then
  LSAN_OPTIONS="$lsan" ./fuzz/vw3_fuzz_render "${common[@]}" -max_len=8192 \
    -max_total_time="$renderSeconds" "$@" corpus-render "$renderSeeds"
fi
./fuzz/vw3_fuzz_reader "${common[@]}" -dict="$dict" -max_len=2200 \
  -max_total_time="$readerSeconds" "$@" corpus-work "$seeds"
