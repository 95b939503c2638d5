#!/usr/bin/env bash
# The sanitizer stage of CI: builds everything (modules included) with
# AddressSanitizer and UndefinedBehaviorSanitizer in build-asan, then runs the
# test suite, every example program and a few hundred fuzz mutants of the
# examples (tests/fuzz/fuzz_examples.py) against the sanitized runner. Any
# sanitizer report fails the stage.
#   bash tools/run-asan.sh            (QOR_JOBS=n to set the parallelism,
#                                      QOR_FUZZ_COUNT=n the number of mutants)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${QOR_JOBS:-$(nproc)}"
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# The sanitizers make GCC flag uninitialised values it cannot follow
# (std::function inside <regex>): that warning only is not an error here.
nowarn="-Wno-error=maybe-uninitialized"
# -O1 keeps the build short and the runs fast enough; -g1 gives the reports
# their source lines.
cmake -S . -B build-asan -G Ninja -DQOR_WERROR=ON -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="-O1 -g1 $san $nowarn" -DCMAKE_CXX_FLAGS="-O1 -g1 $san $nowarn" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san"
cmake --build build-asan -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 900)

# The example programs: each must end with status 0 and no sanitizer report.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
for p in examples/*.qor; do
  if ! (cd examples && ../build-asan/bin/qor "$(basename "$p")" --work "$work/w" \
          --json "$work/out.json" >/dev/null 2>"$work/err"); then
    echo "example $p failed:"; tail -40 "$work/err"; fail=1
  elif grep -qE "AddressSanitizer|LeakSanitizer|runtime error:" "$work/err"; then
    echo "example $p: sanitizer report:"; cat "$work/err"; fail=1
  fi
done
[ "$fail" = 0 ] || exit 1
echo "examples: all ran clean under the sanitizers"

python3 tests/fuzz/fuzz_examples.py --qor build-asan/bin/qor --count "${QOR_FUZZ_COUNT:-300}" \
  --jobs "$jobs" --json --timeout 120 --keep build-asan/fuzz-failures
