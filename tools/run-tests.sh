#!/usr/bin/env bash
# Sets up, builds (warnings as errors) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja -DQOR_WERROR=ON
cmake --build build -j "$(nproc)"
cd build && ctest --output-on-failure -j "$(nproc)"
