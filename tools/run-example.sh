#!/usr/bin/env bash
# Sets up, builds and runs example programs: bash tools/run-example.sh [PROGRAM...]
# The data sets it makes are written to build/example-work/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)" --target qor modules
# Without an argument: the data steps of plants.qor, then the LMF example.
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(examples/plants.qor examples/lmf_twoway.qor)
for program in "${programs[@]}"; do
  ./build/bin/qor "$program" --work build/example-work --json "build/example-work/$(basename "$program" .qor).json"
done
echo "work folder: build/example-work"
ls build/example-work
