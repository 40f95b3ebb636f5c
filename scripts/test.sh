#!/usr/bin/env bash
# Sets up and builds the tree, then runs every test through CTest; runs the
# fuzz targets for a bounded time (scripts/fuzz.sh, when clang is here); builds
# the tree again with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs every test there too (any sanitizer report fails).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
(cd build && ctest --output-on-failure --parallel "$(nproc)" --timeout 300)
scripts/fuzz.sh
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
      -DLUMO_SANITIZE=ON -DLUMO_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan --parallel "$(nproc)"
(cd build-asan && ctest --output-on-failure --parallel "$(nproc)" --timeout 900)
