#!/usr/bin/env bash
# Builds the fuzz targets with clang and the sanitizers in build-fuzz/ and runs
# each for a bounded time on a copy of its seed corpus (fuzz/corpus/<target>).
# A crash, a sanitizer report or a broken check fails the script. Without
# clang and its libFuzzer runtime it says so and succeeds.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="${FUZZ_JOBS:-2}"
clang="${CLANGXX:-$(command -v clang++ || command -v clang++-14 || true)}"
if [[ -z "$clang" ]]; then
  echo "fuzz: skipped (no clang++ on this machine)"
  exit 0
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/p.cpp"
if ! "$clang" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  echo "fuzz: skipped ($clang has no libFuzzer runtime)"
  exit 0
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$clang" \
  -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_BENCH=OFF -DLUMO_BUILD_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_codec fuzz_dispatch

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for target in codec dispatch; do
  work="build-fuzz/fuzz/run-$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp fuzz/corpus/"$target"/* "$work/corpus/"
  echo "fuzz: $target for ${seconds}s"
  if ! build-fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -runs=2000000 -timeout=20 -rss_limit_mb=2048 \
       -max_len=65536 -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus" \
       >"$work/log.txt" 2>&1; then
    echo "fuzz: $target FAILED (log: $work/log.txt, inputs: $work/artifacts/)"
    tail -n 40 "$work/log.txt"
    status=1
  else
    grep -E "stat::number_of_executed_units|cov:" "$work/log.txt" | tail -n 2 || true
  fi
done
exit "$status"
