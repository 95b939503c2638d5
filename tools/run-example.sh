#!/usr/bin/env bash
# Sets up, builds and runs an example program: bash tools/run-example.sh [PROGRAM]
# The data sets it makes are written to build/example-work/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)" --target qor
program="${1:-examples/plants.qor}"
./build/bin/qor "$program" --work build/example-work --json build/example-work/report.json
echo "work folder: build/example-work"
ls build/example-work
