#!/usr/bin/env bash
# Sets up and builds the tree, then runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cd build
ctest --output-on-failure --parallel "$(nproc)" --timeout 300
../scripts/fuzz.sh
