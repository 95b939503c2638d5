// Times of the Cholesky factorisation (zchol row by row), the sweep of every
// pivot (znndsol, which leaves the inverse) and the symmetric eigen driver
// with all vectors (zeigen2) at n = 100, 400 and 1000, on the positive
// definite test matrix of tests/reference/linalg.R. R's times for chol(),
// solve() and eigen() on the same matrices (bench/numeric/linalg_bench.R,
// recorded in linalg_bench_r.json) are shown beside them as R_seconds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/hostcore.h"
#include "numeric/zchol.h"
#include "numeric/zeigen2.h"

namespace {

// A = G G' + n I packed, G from the integer generator of linalg.R (seed 1).
const std::vector<double>& test_matrix(int n) {
  static std::map<int, std::vector<double>> cache;
  auto& a = cache[n];
  if (!a.empty()) return a;
  std::vector<double> g(static_cast<size_t>(n) * n);
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j) {
      const int64_t v = (i + 1) * (i + 2) * (j + 3) * 131 + (j + 1) * (j + 1) * 8 * 71 + (i + 1) * (j + 5) * 4 * 17;
      g[static_cast<size_t>(i) * n + j] = static_cast<double>(v % 1009 - 504);
    }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += g[static_cast<size_t>(i) * n + k] * g[static_cast<size_t>(j) * n + k];
      a.push_back(s + (i == j ? n : 0.0));
    }
  return a;
}

double r_seconds(const std::string& what, int n) {
  static const nlohmann::json times = [] {
    std::ifstream in(LINALG_BENCH_R_JSON);
    return in ? nlohmann::json::parse(in) : nlohmann::json::object();
  }();
  const auto key = std::to_string(n);
  if (!times.contains("seconds") || !times["seconds"].contains(what) || !times["seconds"][what].contains(key))
    return -1.0;
  return times["seconds"][what][key].get<double>();
}

void BM_zchol(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto& a0 = test_matrix(n);
  std::vector<double> a;
  for (auto _ : state) {
    a = a0;
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(zchol(i, a.data(), 0.0));
  }
  state.counters["R_seconds"] = r_seconds("chol", n);
}

void BM_sweep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto& a0 = test_matrix(n);
  std::vector<double> a, work(n);
  for (auto _ : state) {
    a = a0;
    benchmark::DoNotOptimize(znndsol(n, a.data(), work.data(), 0, nullptr, 0.0));
  }
  state.counters["R_seconds"] = r_seconds("sweep", n);
}

void BM_zeigen2(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto& a0 = test_matrix(n);
  std::vector<double> a, values(n), vectors(static_cast<size_t>(n) * n), work(9 * static_cast<size_t>(n));
  for (auto _ : state) {
    a = a0;
    benchmark::DoNotOptimize(zeigen2(n, a.data(), values.data(), n, vectors.data(), work.data()));
  }
  state.counters["R_seconds"] = r_seconds("eigen", n);
}

BENCHMARK(BM_zchol)->Arg(100)->Arg(400)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sweep)->Arg(100)->Arg(400)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zeigen2)->Arg(100)->Arg(400)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  static qor::host::HostCore host;
  host.attach();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
