// Times the noncentral F distribution function and log tails, digamma and
// trigamma on fixed argument grids. Each benchmark reports its
// items_per_second and, beside it, r_items_per_second: R's rate on the same
// grid, recorded by numx_bench.R in numx_bench_r.json.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/numeric/r_timings.h"
#include "host/hostcore.h"
#include "numeric/zdigama.h"
#include "numeric/zplbfnc.h"

namespace {

void Report(benchmark::State& state, const char* grid, size_t calls) {
  static const auto timings = bench_r::Load(NUMX_BENCH_R_JSON);
  bench_r::Report(state, timings, grid, calls);
}

// The noncentral F grid: 5 points x 3 x 2 degrees of freedom x 4
// noncentralities (numx_bench.R uses the same).
const double kF[] = {0.5, 1, 2, 5, 20}, kDf1[] = {1, 4, 10}, kDf2[] = {10, 40}, kNc[] = {0.5, 5, 40, 200};
constexpr size_t kNcfCalls = 5 * 3 * 2 * 4;

void BM_NoncentralFDistribution(benchmark::State& state) {
  for (auto _ : state)
    for (double nc : kNc)
      for (double df2 : kDf2)
        for (double df1 : kDf1)
          for (double f : kF) {
            double p;
            benchmark::DoNotOptimize(zplbfnc(f, df1, df2, nc, &p));
            benchmark::DoNotOptimize(p);
          }
  Report(state, "noncentral_f", kNcfCalls);
}

void BM_NoncentralFLogTails(benchmark::State& state) {
  for (auto _ : state)
    for (double nc : kNc)
      for (double df2 : kDf2)
        for (double df1 : kDf1)
          for (double f : kF) {
            NoncentralFRequest r{};
            r.fValue = f;
            r.df1 = df1;
            r.df2 = df2;
            r.nc = nc;
            r.tol = 1e-15;
            r.request = 1;
            benchmark::DoNotOptimize(zlogfnc(&r));
            benchmark::DoNotOptimize(r.logSf);
          }
  Report(state, "noncentral_f_log", kNcfCalls);
}

// 1000 points spread over (-50, 100), off the poles.
std::vector<double> GammaGrid() {
  std::vector<double> x(1000);
  for (int i = 0; i < 1000; ++i) x[i] = -50.0 + 150.0 * (i + 0.37) / 1000.0;
  return x;
}

void BM_Digamma(benchmark::State& state) {
  const std::vector<double> x = GammaGrid();
  for (auto _ : state)
    for (double v : x) {
      double psi;
      benchmark::DoNotOptimize(zdigama(v, &psi));
      benchmark::DoNotOptimize(psi);
    }
  Report(state, "digamma", x.size());
}

void BM_Trigamma(benchmark::State& state) {
  const std::vector<double> x = GammaGrid();
  for (auto _ : state)
    for (double v : x) {
      int32_t error;
      benchmark::DoNotOptimize(ztigama(v, &error));
    }
  Report(state, "trigamma", x.size());
}

BENCHMARK(BM_NoncentralFDistribution);
BENCHMARK(BM_NoncentralFLogTails);
BENCHMARK(BM_Digamma);
BENCHMARK(BM_Trigamma);

}  // namespace

int main(int argc, char** argv) {
  qor::host::HostCore host;  // the missing-value table of failed results
  host.attach();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
