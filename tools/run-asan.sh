#!/usr/bin/env bash
# The sanitizer stage of CI: builds the runner, every procedure module and a
# chosen subset of the unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan, then runs those tests, a subset of
# the procedure tests (from build/), every example program, the hostile
# programs (tests/fuzz/hostile_programs.py: deep nesting of every expression
# form, special functions at extreme arguments) and a few hundred fuzz
# mutants of the examples (tests/fuzz/fuzz_examples.py, which nest and call
# so too) against the sanitized runner. Any sanitizer report fails the stage.
#   bash tools/run-asan.sh            (QOR_JOBS=n to set the parallelism,
#                                      QOR_FUZZ_COUNT=n the number of mutants,
#                                      QOR_ASAN_ALL=1 to build and run every test)
# The subset holds, for every folder, its procedure (end-to-end) tests or,
# where a folder has none, the tests of its main routines; the whole suite
# under the sanitizers does not fit the CI time on two processors.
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
# Unit tests of the libraries and services, built with the sanitizers.
units=(
  frame_strings_test frame_zbysync_test
  host_dsserv_test host_services_test host_utilfile_test host_program_test host_parse_engine_test
  numeric_zchol_test numeric_zcumlink_test
  classlib_zsweepr_test classlib_zlevfit_test classlib_xsparse_test
  cmp_cmp_errors_test
  sortlib_zsort_test sortlib_handoff_test
  nlp_znlpdrv_test
  famlin_glimcore_test
  kurv_krv_fit_test
  rancurv_rcv_numeric_test
  timefit_tmflgam_test
  reliab_memory_overflow_test reliab_utf8_cut_test
  graphics_graphics_host_test graphics_tmfg_layer_test
)
# Procedure (end-to-end) tests: their own code only writes programs and reads
# the runner's reports, so they are taken from the ordinary build (build/,
# made if missing) and run against the sanitized runner and modules
# (QOR_TEST_RUNNER), which is where the sanitizers look.
e2e=(
  host_runner_test host_name_slots_e2e_test
  lmf_lmf_frame_test lmf_lmfanov_e2e_test lmf_lmfcon_e2e_test lmf_lmfman_e2e_test lmf_lmflsm_e2e_test
  tabfit_tbfstmt_e2e_test tabfit_tbfwls_e2e_test tabfit_tbfmle_e2e_test
  hiergrp_hgrp_e2e_test hiergrp_hgrp_density_e2e_test hiergrp_hgrp_options_e2e_test
  remla_rmllev_e2e_test remla_rmldata_e2e_test remla_rmlmom_e2e_test remla_rmlby_e2e_test
  rancurv_rcv_fit_e2e_test rancurv_rcv_mcmc_e2e_test
  timefit_timefit_fit_e2e_test timefit_dosres_fit_e2e_test timefit_timefit_tables_e2e_test
  timefit_tmfplot_e2e_test
  semra_semra_moments_e2e_test semra_semra_parse_e2e_test semra_semra_models_e2e_test semra_semra_estimation_e2e_test
  semra_semra_cov_e2e_test semra_semra_results_e2e_test
  reliab_reliab_e2e_test reliab_findings_e2e_test
)
if [ "${QOR_ASAN_ALL:-0}" = 1 ]; then
  cmake --build build-asan -j "$jobs"
else
  cmake --build build-asan -j "$jobs" --target qor modules "${units[@]}"
  if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -G Ninja -DQOR_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
      "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
  fi
  cmake --build build -j "$jobs" --target "${e2e[@]}"
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A sanitizer report ends the runner with its own status, never one a
# test expects of a run.
export ASAN_OPTIONS="$ASAN_OPTIONS:exitcode=86"
export UBSAN_OPTIONS="$UBSAN_OPTIONS:exitcode=86"
# Tests whose executable was not built register as <target>_NOT_BUILT.
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 900 -E '_NOT_BUILT$')
if [ "${QOR_ASAN_ALL:-0}" != 1 ]; then
  runner="$PWD/build-asan/bin/qor"
  logs="$(mktemp -d)"
  # Each executable runs its cases in turn; the executables run side by side.
  if ! printf '%s\n' "${e2e[@]}" | QOR_TEST_RUNNER="$runner" xargs -P "$jobs" -I{} \
      sh -c 'build/tests/{} --gtest_brief=1 > "$0/{}.log" 2>&1 || { echo "{} failed:"; cat "$0/{}.log"; exit 1; }' "$logs"; then
    rm -rf "$logs"; exit 1
  fi
  rm -rf "$logs"
  echo "procedure tests: all passed against the sanitized runner"
fi

# The example programs: each must end with status 0, or 4 where it shows a
# warning (lmf_contrast.qor drops a contrast that is not estimable), and no
# sanitizer report.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
for p in examples/*.qor; do
  status=0
  (cd examples && ../build-asan/bin/qor "$(basename "$p")" --work "$work/w" \
     --json "$work/out.json" >/dev/null 2>"$work/err") || status=$?
  if [ "$status" != 0 ] && [ "$status" != 4 ]; then
    echo "example $p failed with status $status:"; tail -40 "$work/err"; fail=1
  elif grep -qE "AddressSanitizer|LeakSanitizer|runtime error:" "$work/err"; then
    echo "example $p: sanitizer report:"; cat "$work/err"; fail=1
  fi
done
[ "$fail" = 0 ] || exit 1
echo "examples: all ran clean under the sanitizers"

# Expressions nested 10,000 deep in every form and place, procedure
# statements nested as deeply, special functions at extreme arguments.
python3 tests/fuzz/hostile_programs.py --qor build-asan/bin/qor --jobs "$jobs" --timeout 300

python3 tests/fuzz/fuzz_examples.py --qor build-asan/bin/qor --count "${QOR_FUZZ_COUNT:-300}" \
  --jobs "$jobs" --json --timeout 120 --keep build-asan/fuzz-failures
