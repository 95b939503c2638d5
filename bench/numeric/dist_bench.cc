// Times the normal, t, F and studentized-range quantiles and the noncentral
// chi-square distribution function on fixed argument grids. Each benchmark
// reports its items_per_second and, beside it, r_items_per_second: R's rate
// on the same grid, recorded by dist_bench.R in dist_bench_r.json.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/numeric/r_timings.h"
#include "classlib/zprbf.h"
#include "classlib/zqunsrg.h"
#include "host/hostcore.h"
#include "numeric/zplbcnc.h"
#include "numeric/zprobit.h"

namespace {

std::vector<double> GridP(int n) {
  std::vector<double> p(n);
  // Cell midpoints keep p strictly inside (0, 1) and symmetric about 0.5: n = 50 runs from about
  // 0.01 to 0.99, n = 1000 from about 0.0005 to 0.9995.
  for (int i = 0; i < n; ++i) p[i] = 1e-12 + (1 - 2e-12) * (i + 0.5) / n;
  return p;
}

// calls is the number of function calls in one pass of the state loop, since it gets multiplied by
// the iteration count. grid must match a key in the JSON file, or R's rate is silently left out.
void Report(benchmark::State& state, const char* grid, size_t calls) {
  // Static, so the file is read once, on the first report, and after that benchmark's timed loop
  // has ended.
  static const auto timings = bench_r::Load(DIST_BENCH_R_JSON);
  bench_r::Report(state, timings, grid, calls);
}

void BM_NormalQuantile(benchmark::State& state) {
  const std::vector<double> p = GridP(1000);
  for (auto _ : state)
    for (double v : p) benchmark::DoNotOptimize(zprobit(v));
  Report(state, "probit", p.size());
}

void BM_TQuantile(benchmark::State& state) {
  const std::vector<double> p = GridP(50);
  const double dfs[] = {1, 2.5, 5, 10, 30, 100, 1000, 1e5};
  for (auto _ : state)
    for (double df : dfs)
      for (double v : p) {
        double t;
        // Both the return value and the output argument are consumed, so the compiler cannot
        // discard either.
        benchmark::DoNotOptimize(zqt(v, df, &t));
        benchmark::DoNotOptimize(t);
      }
  // 8 is the length of dfs: 50 * 8 = 400 calls a pass. Change them together.
  Report(state, "t_quantile", p.size() * 8);
}

void BM_FQuantile(benchmark::State& state) {
  const double ps[] = {0.001, 0.01, 0.05, 0.1, 0.5, 0.9};
  const double ndfs[] = {1, 3, 8, 20}, ddfs[] = {5, 12, 40, 200};
  for (auto _ : state)
    for (double ddf : ddfs)
      for (double ndf : ndfs)
        for (double p : ps) benchmark::DoNotOptimize(zqunf(p, ndf, ddf));
  // 6 ps, 4 ndfs and 4 ddfs make 96 calls a pass.
  Report(state, "f_quantile", 6 * 4 * 4);
}

void BM_RangeQuantile(benchmark::State& state) {
  const double ps[] = {0.9, 0.95, 0.99}, ks[] = {3, 5, 10}, dfs[] = {10, 30, 120};
  const double sd = 1.0;
  double work[32];
  for (auto _ : state)
    for (double df : dfs)
      for (double k : ks)
        for (double p : ps) benchmark::DoNotOptimize(zqunsrg(1, p, df, &sd, &k, work));
  // 3 * 3 * 3 grid points.
  Report(state, "range_quantile", 27);
}

void BM_NoncentralChiSquare(benchmark::State& state) {
  const double xs[] = {1, 5, 20, 80, 300}, dfs[] = {1, 4, 10, 50}, ncps[] = {0.5, 5, 40, 200};
  for (auto _ : state)
    for (double ncp : ncps)
      for (double df : dfs)
        for (double x : xs) {
          double lower, upper;
          benchmark::DoNotOptimize(zplbcnc(x, df, ncp, &lower, &upper));
          benchmark::DoNotOptimize(lower);
        }
  Report(state, "noncentral_chisq", 5 * 4 * 4);
}

BENCHMARK(BM_NormalQuantile);
BENCHMARK(BM_TQuantile);
BENCHMARK(BM_FQuantile);
// The unit changes only how times are displayed, not the items_per_second rates.
BENCHMARK(BM_RangeQuantile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoncentralChiSquare);

}  // namespace

int main(int argc, char** argv) {
  qor::host::HostCore host;  // the missing-value table of failed results
  host.attach();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so anything left stops the run before
  // timing starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
