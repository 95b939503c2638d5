// The quadratic active-set technique with a sparse Hessian against the dense
// one on a banded convex quadratic under 0 <= x <= 1 (the problem of
// tests/nlp/znlptech_test.cc, n variables), both run through the driver;
// with the third argument 1 also under the linear constraints of
// tests/nlp/znlpact_test.cc (caps on the sums of the first three quarters
// and of the first half, a balance of the last quarter), from x = 0.3.
// Results: bench/nlp/README.md.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/hostcore.h"
#include "host/step.h"
#include "nlp/znlpt.h"
#include "tests/nlp/nlp_harness.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

struct Band {
  int n;
  std::vector<int> colptr, rows;
  std::vector<double> vals, lin;
  std::vector<std::vector<double>> A;  // rows A x >= b, the first an equality
  std::vector<double> b;
  explicit Band(int nn) : n(nn) {
    colptr.push_back(0);
    for (int c = 0; c < n; ++c) {
      rows.push_back(c), vals.push_back(4.0);
      if (c + 1 < n) rows.push_back(c + 1), vals.push_back(-1.0);
      if (c + 5 < n) rows.push_back(c + 5), vals.push_back(-0.5);
      colptr.push_back(static_cast<int>(rows.size()));
    }
    std::vector<double> t(n);
    for (int i = 0; i < n; ++i) t[i] = 0.5 + 0.3 * std::sin(i);
    t[n / 4] = t[n / 2] = t[3 * n / 4] = 1.5;
    t[n / 8] = -0.4;
    lin.assign(n, 0.0);
    mul(t.data(), lin.data());
    for (double& v : lin) v = -v;
    const int qn = n / 4;
    std::vector<double> eq(n, 0.0);
    for (int i = 3 * qn; i < n; ++i) eq[i] = i % 2 == 0 ? 1.0 : -1.0;
    A.push_back(eq), b.push_back(0.0);
    const double cap[3] = {0.4, 0.4, 0.44};
    for (int k = 0; k < 3; ++k) {
      std::vector<double> a(n, 0.0);
      for (int i = qn * k; i < qn * (k + 1); ++i) a[i] = -1.0;
      A.push_back(a), b.push_back(-cap[k] * qn);
    }
    std::vector<double> a(n, 0.0);
    for (int i = 0; i < 2 * qn; ++i) a[i] = -1.0;
    A.push_back(a), b.push_back(-0.8 * 2 * qn);
  }
  void mul(const double* v, double* y) const {
    std::fill(y, y + n, 0.0);
    for (int c = 0; c < n; ++c)
      for (int k = colptr[c]; k < colptr[c + 1]; ++k) {
        y[rows[k]] += vals[k] * v[c];
        if (rows[k] != c) y[c] += vals[k] * v[rows[k]];
      }
  }
};

int band_row(void* work, int r, double* out) {
  const Band& q = *static_cast<const Band*>(work);
  std::copy(q.A[r].begin(), q.A[r].end(), out);
  return 0;
}

int band_hess(NlpProblem* p) {
  const Band& q = *static_cast<const Band*>(static_cast<Harness*>(p->user)->tag);
  std::fill(p->hess, p->hess + p->nn, 0.0);
  for (int c = 0; c < q.n; ++c)
    for (int k = q.colptr[c]; k < q.colptr[c + 1]; ++k)
      p->hess[static_cast<size_t>(q.rows[k]) * (q.rows[k] + 1) / 2 + c] = q.vals[k];
  q.mul(p->x, p->grad);
  for (int i = 0; i < q.n; ++i) p->grad[i] += q.lin[i];
  return 0;
}

double run(const Band& q, bool sparse, bool lc) {
  double f = 0.0;
  qor::host::StepReport report;
  qor::host::run_step(report, [&]() -> int {
    Objective o;
    o.n = q.n;
    o.value = [&q](const double* x, double* v) {
      std::vector<double> qx(q.n);
      q.mul(x, qx.data());
      double s = 0.0;
      for (int i = 0; i < q.n; ++i) s += 0.5 * x[i] * qx[i] + q.lin[i] * x[i];
      *v = s;
      return true;
    };
    o.gradient = [&q](const double* x, double* g) {
      q.mul(x, g);
      for (int i = 0; i < q.n; ++i) g[i] += q.lin[i];
    };
    Harness h(o);
    NlpProblem* p = h.p();
    h.tag = const_cast<Band*>(&q);
    p->tech = kNlpQuadas;
    p->maxiter = 2000, p->maxfunc = 20000, p->maxtime = 1.7976931348623157e308;
    p->absgconv = 1e-5, p->gconv = 1e-8, p->fconv = 2.220446049250313e-16;
    p->absconv = -1.3407807929943e154;
    p->singular = 1e-8, p->lceps = 1e-8;
    p->termfn = &znlptrm;
    p->bounds = 1;
    for (int i = 0; i < q.n; ++i) p->lower[i] = 0.0, p->upper[i] = 1.0;
    std::vector<int32_t> r1(q.rows.begin(), q.rows.end()), r2(q.colptr.begin(), q.colptr.end());
    std::vector<double> lin(q.lin);
    const int m = static_cast<int>(q.A.size());
    std::vector<double> lag(q.n + m, 0.0), rhs(q.b), row(q.n);
    std::vector<int32_t> act(q.n + m, 0);
    if (lc) {
      p->lcsingular = 1e-8;
      p->lincon = 1, p->nlc = m, p->nlceq = 1;
      p->lcrowfn = &band_row, p->lswork = const_cast<Band*>(&q);
      p->lcrhs = rhs.data(), p->lcrow = row.data(), p->actlist = act.data(), p->lagmult = lag.data();
    }
    if (sparse) {
      p->version = 1;
      p->qnnz = static_cast<int>(r1.size()), p->qnidx = q.n + 1;
      p->qidx1 = r1.data(), p->qidx2 = r2.data(), p->qlin = lin.data();
      std::copy(q.vals.begin(), q.vals.end(), p->hess);
    } else {
      p->hessfn = &band_hess;
    }
    h.set_x(std::vector<double>(q.n, lc ? 0.3 : 0.5));
    znlptins();
    if (znlpdrv(p, 1, 0, 0, 0) == 0) znlpdrv(p, 2, 0, 0, 0);
    f = p->f;
    p->qidx1 = p->qidx2 = nullptr, p->qlin = nullptr;
    p->lcrowfn = nullptr, p->actlist = nullptr, p->lagmult = nullptr;
    return 0;
  });
  return f;
}

void BM_Quadas(benchmark::State& state) {
  qor::host::HostCore host;
  host.attach();
  const Band q(static_cast<int>(state.range(0)));
  const bool sparse = state.range(1) != 0, lc = state.range(2) != 0;
  double f = 0.0;
  for (auto _ : state) benchmark::DoNotOptimize(f = run(q, sparse, lc));
  state.counters["f"] = f;
  state.SetLabel(std::string(sparse ? "sparse" : "dense") + (lc ? ", linear constraints" : ""));
}

BENCHMARK(BM_Quadas)
    ->Args({500, 0, 0})
    ->Args({500, 1, 0})
    ->Args({2000, 0, 0})
    ->Args({2000, 1, 0})
    ->Args({500, 0, 1})
    ->Args({500, 1, 1})
    ->Args({2000, 0, 1})
    ->Args({2000, 1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
