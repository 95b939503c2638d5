// The mixed-model coefficient matrix of a crossed design (an intercept, two
// covariates, a two-column class effect, a random factor A with many levels
// crossed with a random factor B with 195 levels, four observations per
// level of A) factored and solved by the sparse package against the dense
// packed path (zchol row by row, then the two substitutions) on the same
// matrix. Orders 1000, 2500, 5000 and 10^4; the dense path at 10^4 runs
// once (its matrix alone takes 400 MB). The ordering and symbolic
// factorisation, done once per BY group, are timed on their own.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "host/hostcore.h"
#include "numeric/zchol.h"
#include "remla/rmlsparse.h"

namespace {

constexpr int kP = 5, kNb = 195;

struct Problem {
  int n = 0;
  std::vector<int32_t> ind, perm, iperm, find, deg, head, val, next;
  std::vector<double> a, b;
};

// Upper-triangle entries of [X Z]'[X Z] + 0.5 on the random diagonal.
std::map<std::pair<int, int>, double> design(int na) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> lb(0, kNb - 1), lc(0, 2);
  std::normal_distribution<double> nx(0, 1);
  std::map<std::pair<int, int>, double> c;
  for (int k = 0; k < 4 * na; ++k) {
    const int ia = k % na, ib = k < kNb ? k : lb(gen), level = lc(gen);
    std::vector<std::pair<int, double>> row = {{0, 1.0}, {1, nx(gen)}, {4, nx(gen)}, {kP + ia, 1.0}, {kP + na + ib, 1.0}};
    if (level < 2) row.push_back({2 + level, 1.0});
    for (auto [i, vi] : row)
      for (auto [j, vj] : row)
        if (i <= j) c[{i, j}] += vi * vj;
  }
  for (int j = kP; j < kP + na + kNb; ++j) c[{j, j}] += 0.5;
  return c;
}

// Pattern and values through the coordinate reader; lists sized for the
// ordering (doubling until it fits).
Problem make(int n) {
  Problem p;
  p.n = n;
  const auto upper = design(n - kP - kNb);
  std::vector<int32_t> rows, cols;
  std::vector<double> vals;
  for (const auto& [rc, v] : upper) {
    rows.push_back(rc.second);
    cols.push_back(rc.first);
    vals.push_back(v);
  }
  const size_t len = static_cast<size_t>(n) + 1 + upper.size() - static_cast<size_t>(n);
  p.ind.assign(len, 0);
  p.a.assign(len, 0.0);
  zslucon(2, 1, n, static_cast<int32_t>(rows.size()), rows.data(), cols.data(), vals.data(), p.ind.data(), p.a.data());
  p.perm.resize(static_cast<size_t>(n));
  p.iperm.resize(static_cast<size_t>(n));
  p.deg.resize(static_cast<size_t>(n));
  p.head.resize(static_cast<size_t>(n));
  p.b.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) p.b[static_cast<size_t>(i)] = std::sin(0.01 * i) + 1;
  return p;
}

// Ordering and symbolic factorisation; returns the factor's index length.
int32_t order(Problem& p) {
  int32_t cap = 2 * static_cast<int32_t>(p.ind.size());
  for (;;) {
    int32_t c = cap;
    p.val.assign(static_cast<size_t>(c), 0);
    p.next.assign(static_cast<size_t>(c), 0);
    if (zslumdg(p.n, &c, p.ind.data(), p.perm.data(), p.iperm.data(), p.deg.data(), p.head.data(), p.val.data(),
                p.next.data(), 0) == 0) {
      cap = c;
      break;
    }
    cap *= 2;
  }
  p.find.assign(static_cast<size_t>(cap), 0);
  int32_t len = cap;
  zslussf(p.n, &len, p.perm.data(), p.iperm.data(), p.deg.data(), p.head.data(), p.val.data(), p.next.data(),
          p.find.data());
  p.find.resize(static_cast<size_t>(len));
  return len;
}

Problem& problem(int n) {
  static std::map<int, Problem> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    it = cache.emplace(n, make(n)).first;
    order(it->second);
  }
  return it->second;
}

void BM_SparseOrderSymbolic(benchmark::State& state) {
  Problem p = make(static_cast<int>(state.range(0)));
  int32_t len = 0;
  for (auto _ : state) len = order(p);
  state.counters["factor_nnz"] = static_cast<double>(len - p.n - 1);
}

// Per evaluation: load and factor, log-determinant, one solve.
void BM_SparseFactorSolve(benchmark::State& state) {
  Problem& p = problem(static_cast<int>(state.range(0)));
  std::vector<double> f(p.find.size()), work(static_cast<size_t>(p.n)), x;
  std::vector<int32_t> cursor(static_cast<size_t>(p.n));
  double logdet = 0;
  for (auto _ : state) {
    zslusn2(1, p.n, 1e-12, p.ind.data(), p.find.data(), p.iperm.data(), cursor.data(), p.a.data(), f.data(),
            work.data());
    logdet = 0;
    for (int i = 0; i < p.n; ++i) logdet -= 2 * std::log(f[static_cast<size_t>(i)]);
    x = p.b;
    zsluso2(p.n, p.iperm.data(), p.find.data(), f.data(), x.data());
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["logdet"] = logdet;
}

// The same matrix packed dense: filled from the sparse values, factored
// row by row, log-determinant, forward and back substitution.
void BM_DenseFactorSolve(benchmark::State& state) {
  Problem& p = problem(static_cast<int>(state.range(0)));
  const int n = p.n;
  std::vector<double> a(static_cast<size_t>(n) * (n + 1) / 2), x;
  double logdet = 0;
  for (auto _ : state) {
    std::fill(a.begin(), a.end(), 0.0);
    for (int i = 0; i < n; ++i) {
      a[static_cast<size_t>(zisub(i, i))] = p.a[static_cast<size_t>(i)];
      for (int32_t q = p.ind[static_cast<size_t>(i)]; q < p.ind[static_cast<size_t>(i) + 1]; ++q)
        a[static_cast<size_t>(zisub(i, p.ind[static_cast<size_t>(q)]))] = p.a[static_cast<size_t>(q)];
    }
    logdet = 0;
    for (int i = 0; i < n; ++i) logdet += std::log(zchol(i, a.data(), 1e-12));
    x = p.b;
    zchol2(n, a.data(), x.data());
    zbaksub(n, a.data(), x.data());
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["logdet"] = logdet;
}

// What a derivative pass adds: the reverse sweep seeded with the adjoint of
// the log-determinant (the diagonal of the inverse on the factor's pattern,
// every variance component's gradient term at once), and one forward and
// one reverse sweep along the change of the diagonals of factor A's levels
// (one row of the Hessian).
void BM_SparseDerivatives(benchmark::State& state) {
  Problem& p = problem(static_cast<int>(state.range(0)));
  const int n = p.n, na = n - kP - kNb;
  const size_t len = p.find.size();
  std::vector<double> f(len), work(static_cast<size_t>(n)), z(len), dir(len), change(len);
  std::vector<int32_t> cursor(static_cast<size_t>(n));
  zslusn2(1, n, 1e-12, p.ind.data(), p.find.data(), p.iperm.data(), cursor.data(), p.a.data(), f.data(), work.data());
  double trace = 0;
  for (auto _ : state) {
    std::fill(z.begin(), z.end(), 0.0);
    for (int i = 0; i < n; ++i) z[static_cast<size_t>(i)] = 2 * f[static_cast<size_t>(i)];
    zslud2(n - 1, 1e-12, p.find.data(), f.data(), z.data());
    std::fill(dir.begin(), dir.end(), 0.0);
    std::fill(change.begin(), change.end(), 0.0);
    for (int j = kP; j < kP + na; ++j) dir[static_cast<size_t>(p.iperm[static_cast<size_t>(j)])] = 1;
    zsludd2(n, 1e-12, p.find.data(), f.data(), z.data(), dir.data(), change.data());
    zslud2(n - 1, 1e-12, p.find.data(), f.data(), change.data());
    benchmark::DoNotOptimize(change.data());
  }
  for (int j = kP; j < kP + na; ++j) trace += z[static_cast<size_t>(p.iperm[static_cast<size_t>(j)])];
  state.counters["trace_A"] = trace;
}

// The dense path's counterpart: the inverse from the factor (zinvlo, then
// L^-T L^-1), whose diagonal gives the same trace.
void BM_DenseInverse(benchmark::State& state) {
  Problem& p = problem(static_cast<int>(state.range(0)));
  const int n = p.n, na = n - kP - kNb;
  std::vector<double> a(static_cast<size_t>(n) * (n + 1) / 2), work(static_cast<size_t>(n));
  double trace = 0;
  for (auto _ : state) {
    std::fill(a.begin(), a.end(), 0.0);
    for (int i = 0; i < n; ++i) {
      a[static_cast<size_t>(zisub(i, i))] = p.a[static_cast<size_t>(i)];
      for (int32_t q = p.ind[static_cast<size_t>(i)]; q < p.ind[static_cast<size_t>(i) + 1]; ++q)
        a[static_cast<size_t>(zisub(i, p.ind[static_cast<size_t>(q)]))] = p.a[static_cast<size_t>(q)];
    }
    for (int i = 0; i < n; ++i) zchol(i, a.data(), 1e-12);
    zinvlo(a.data(), n, work.data(), 1e-12);
    trace = 0;
    for (int j = kP; j < kP + na; ++j)
      for (int k = j; k < n; ++k) trace += a[static_cast<size_t>(zisub(k, j))] * a[static_cast<size_t>(zisub(k, j))];
  }
  state.counters["trace_A"] = trace;
}

}  // namespace

BENCHMARK(BM_SparseOrderSymbolic)->Arg(1000)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseFactorSolve)->Arg(1000)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseFactorSolve)->Arg(1000)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseFactorSolve)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseDerivatives)->Arg(1000)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseInverse)->Arg(1000)->Arg(2500)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  static qor::host::HostCore host;
  host.attach();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
