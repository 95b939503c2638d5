#!/usr/bin/env bash
# Sets up, builds (warnings as errors) and runs every test. The build keeps the
# project's optimisation (-O2) without debug information, which halves the
# compile and link time of the tests; configure a build of your own with
# -DCMAKE_BUILD_TYPE=RelWithDebInfo to debug.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja -DQOR_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
cmake --build build -j "$(nproc)"
cd build && ctest --output-on-failure -j "$(nproc)"
