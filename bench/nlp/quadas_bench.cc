// The quadratic active-set technique with a sparse Hessian against the dense
// one on a banded convex quadratic under 0 <= x <= 1 (the problem of
// tests/nlp/znlptech_test.cc, n variables), both run through the driver;
// with the third argument 1 also under the linear constraints of
// tests/nlp/znlpact_test.cc (caps on the sums of the first three quarters
// and of the first half, a balance of the last quarter), from x = 0.3.
// Results: bench/nlp/README.md.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/hostcore.h"
#include "host/step.h"
#include "nlp/znlpt.h"
#include "tests/nlp/band_qp.h"
#include "tests/nlp/nlp_harness.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

// The banded quadratic of band_qp.h; its linear constraints with the first
// half's sum at most 1.6 times a quarter's length.
struct Band : nlp_test::BandQp {
  explicit Band(int nn) : BandQp(nn) { add_constraints(1.6); }
};
using nlp_test::band_hess;
using nlp_test::band_row;

// The quadratic technique's criteria and the box [0, 1].
void setup(NlpProblem* p, int n, double maxiter) {
  p->tech = kNlpQuadas;
  p->maxiter = maxiter, p->maxfunc = 10 * maxiter, p->maxtime = 1.7976931348623157e308;
  p->absgconv = 1e-5, p->gconv = 1e-8, p->fconv = 2.220446049250313e-16;
  p->absconv = -1.3407807929943e154;
  p->singular = 1e-8, p->lceps = 1e-8;
  p->termfn = &znlptrm;
  p->bounds = 1;
  for (int i = 0; i < n; ++i) p->lower[i] = 0.0, p->upper[i] = 1.0;
}

double run(const Band& q, bool sparse, bool lc) {
  double f = 0.0;
  qor::host::StepReport report;
  qor::host::run_step(report, [&]() -> int {
    const Objective o = q.objective();
    Harness h(o);
    NlpProblem* p = h.p();
    h.tag = const_cast<Band*>(&q);
    setup(p, q.n, 2000);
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
      if (lc) p->feasmode = 2;  // as the option routine sets it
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

// The sparse technique alone on the banded quadratic whose minimiser
// leaves the box [0, 1] at about 40 % of the parameters (amplitude 0.8),
// from x = 0.5, with a harness that holds the stored values of Q only: the
// run's memory (the process's peak resident set, in the counter) grows
// linearly with n.
void BM_QuadasSparseBounds(benchmark::State& state) {
  qor::host::HostCore host;
  host.attach();
  const nlp_test::BandQp q(static_cast<int>(state.range(0)), 0.8);
  double f = 0.0;
  int iters = 0, active = 0;
  for (auto _ : state) {
    qor::host::StepReport report;
    qor::host::run_step(report, [&]() -> int {
      Harness h(q.objective(), q.vals.size());
      NlpProblem* p = h.p();
      setup(p, q.n, 20000);
      p->version = 1;
      std::vector<int32_t> r1(q.rows.begin(), q.rows.end()), r2(q.colptr.begin(), q.colptr.end());
      std::vector<double> lin(q.lin);
      p->qnnz = static_cast<int>(r1.size()), p->qnidx = q.n + 1;
      p->qidx1 = r1.data(), p->qidx2 = r2.data(), p->qlin = lin.data();
      std::copy(q.vals.begin(), q.vals.end(), p->hess);
      h.set_x(std::vector<double>(q.n, 0.5));
      znlptins();
      if (znlpdrv(p, 1, 0, 0, 0) == 0) znlpdrv(p, 2, 0, 0, 0);
      f = p->f, iters = static_cast<int>(p->iters), active = p->nactb;
      p->qidx1 = p->qidx2 = nullptr, p->qlin = nullptr;
      return 0;
    });
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["f"] = f;
  state.counters["iters"] = iters;
  state.counters["active"] = active;
  state.counters["maxrss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_QuadasSparseBounds)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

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
