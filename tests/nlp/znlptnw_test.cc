// Newton-Raphson with line search on Hessians held in their diagonal and
// sparse forms (utilmode 2 and 1): each run reaches the same optimum, with
// the same active bounds, as the run on the packed Hessian of the same
// problem, and the optimum is the closed-form one where there is one. The
// trust-region, NRLINS and ridged Newton techniques, which expand those
// forms to the packed one, take the very same steps as on the packed
// Hessian.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "host/step.h"
#include "nlp/znlpt.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/nlp_harness.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

class NewrapFormTest : public qor::test::HostTest {};

// A separable objective sum_i phi_i(x_i) (diagonal Hessian).
struct Separable {
  const char* name;
  double (*phi)(int i, double x);
  double (*d1)(int i, double x);
  double (*d2)(int i, double x);
};

// exp(x) - (i + 1) x: minimum at log(i + 1).
const Separable kExpLinear = {
    "ExpLinear", [](int i, double x) { return std::exp(x) - (i + 1) * x; },
    [](int i, double x) { return std::exp(x) - (i + 1); }, [](int, double x) { return std::exp(x); }};
// x^4 / 4 - (i + 1) x^2 / 2: a double well, indefinite at the start 0.1;
// minimum at sqrt(i + 1) on the side of a positive start.
const Separable kDoubleWell = {
    "DoubleWell", [](int i, double x) { return 0.25 * x * x * x * x - 0.5 * (i + 1) * x * x; },
    [](int i, double x) { return x * x * x - (i + 1) * x; }, [](int i, double x) { return 3 * x * x - (i + 1); }};

// Chained Rosenbrock: sum 100 (x_{i+1} - x_i^2)^2 + (1 - x_i)^2 (a
// tridiagonal Hessian); minimum 0 at x = 1.
double chain_f(int n, const double* x) {
  double s = 0;
  for (int i = 0; i + 1 < n; ++i) s += 100 * std::pow(x[i + 1] - x[i] * x[i], 2) + std::pow(1 - x[i], 2);
  return s;
}
void chain_g(int n, const double* x, double* g) {
  std::fill(g, g + n, 0.0);
  for (int i = 0; i + 1 < n; ++i) {
    const double t = x[i + 1] - x[i] * x[i];
    g[i] += -400 * x[i] * t - 2 * (1 - x[i]);
    g[i + 1] += 200 * t;
  }
}
// Diagonal and subdiagonal of the chained Rosenbrock Hessian.
void chain_h(int n, const double* x, double* d, double* s) {
  std::fill(d, d + n, 0.0);
  for (int i = 0; i + 1 < n; ++i) {
    d[i] += 1200 * x[i] * x[i] - 400 * x[i + 1] + 2;
    d[i + 1] += 200;
    s[i] = -400 * x[i];
  }
}

struct Result {
  int code = 0;
  double f = 0;
  std::vector<double> x;
  std::vector<int> bstat;
  int hessmod_seen = 0;
  int iters = 0, nh = 0;
};

// The problem of a test: objective, gradient and the Hessian in the form
// the run asks for.
struct Problem {
  int n;
  std::function<double(const double*)> f;
  std::function<void(const double*, double*)> g;
  // Diagonal d and subdiagonal s (s[i] couples i and i + 1).
  std::function<void(const double*, double*, double*)> h;
};

struct Ctx {
  const Problem* pb;
  int form;
  std::vector<int32_t> rows, starts;
  int hessmod_seen = 0;
};

int hess_cb(NlpProblem* p) {
  auto* c = static_cast<Ctx*>(static_cast<Harness*>(p->user)->tag);
  const int n = p->n;
  ++p->nhcall;
  c->pb->g(p->x, p->grad);
  std::vector<double> d(n), s(n, 0.0);
  c->pb->h(p->x, d.data(), s.data());
  if (c->form == 2) {
    std::copy(d.begin(), d.end(), p->hess);
  } else if (c->form == 1) {
    // Column j: the diagonal, then row j + 1.
    for (int j = 0; j < n; ++j)
      for (int e = c->starts[j]; e < c->starts[j + 1]; ++e) p->hess[e] = c->rows[e] == j ? d[j] : s[j];
  } else {
    std::fill(p->hess, p->hess + p->nn, 0.0);
    for (int i = 0; i < n; ++i) {
      p->hess[i * (i + 3) / 2] = d[i];
      if (i > 0) p->hess[i * (i + 1) / 2 + i - 1] = s[i - 1];
    }
  }
  return 0;
}

int iter_hook(NlpProblem* p) {
  auto* c = static_cast<Ctx*>(static_cast<Harness*>(p->user)->tag);
  if (p->hessmod != 0) c->hessmod_seen = 1;
  return 0;
}

// Runs NEWRAP through the driver with the Hessian in form (0 packed, 1
// sparse, 2 diagonal) and optional upper bounds.
Result run_newrap(const Problem& pb, int form, const std::vector<double>& x0, double upper = 0.0,
                  int tech = kNlpNewrap) {
  Result out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Objective o;
    o.n = pb.n;
    o.value = [&pb](const double* x, double* f) {
      *f = pb.f(x);
      return true;
    };
    o.gradient = [&pb](const double* x, double* g) { pb.g(x, g); };
    Harness h(o);
    Ctx c{&pb, form, {}, {}};
    h.tag = &c;
    NlpProblem* p = h.p();
    if (form == 1) {
      for (int j = 0; j < pb.n; ++j) {
        c.starts.push_back(static_cast<int32_t>(c.rows.size()));
        c.rows.push_back(j);
        if (j + 1 < pb.n) c.rows.push_back(j + 1);
      }
      c.starts.push_back(static_cast<int32_t>(c.rows.size()));
      p->qidx1 = c.rows.data();
      p->qidx2 = c.starts.data();
      p->qnnz = static_cast<int32_t>(c.rows.size());
      p->qnidx = pb.n + 1;
    }
    p->utilmode = form;
    p->hessfn = &hess_cb;
    p->iterhook = &iter_hook;
    p->tech = tech;
    p->maxiter = 200, p->maxfunc = 2000, p->maxtime = 1.7976931348623157e308;
    p->absgconv = 1e-9, p->gconv = 1e-12, p->fconv = 0;
    // The trust region ends by its own x-convergence test (reported as a
    // failed step) when the criteria are this tight: the defaults for it.
    if (tech != kNlpNewrap) p->absgconv = 1e-5, p->gconv = 1e-8;
    p->absconv = -1.3407807929943e154;
    p->singular = 1e-8, p->lceps = 1e-8;
    p->termfn = &znlptrm;
    if (tech == kNlpNewrap) p->lsprecision = 0.9, p->dampstep = 4.0;
    if (upper != 0.0) {
      p->bounds = 1;
      for (int i = 0; i < pb.n; ++i) p->upper[i] = upper;
    }
    h.set_x(x0);
    znlptins();
    if (const int c1 = znlpdrv(p, 1, 0, 0, 0); c1 != 0) {
      out.code = c1;
      return 0;
    }
    out.code = znlpdrv(p, 2, 0, 0, 0);
    out.f = p->f;
    out.x.assign(p->x, p->x + pb.n);
    out.bstat.assign(p->bstat, p->bstat + pb.n);
    out.hessmod_seen = c.hessmod_seen;
    out.iters = static_cast<int>(p->iters);
    out.nh = p->nhcall;
    return 0;
  });
  EXPECT_FALSE(r.exited);
  return out;
}

Problem separable(const Separable& s, int n) {
  return {n,
          [s, n](const double* x) {
            double t = 0;
            for (int i = 0; i < n; ++i) t += s.phi(i, x[i]);
            return t;
          },
          [s, n](const double* x, double* g) {
            for (int i = 0; i < n; ++i) g[i] = s.d1(i, x[i]);
          },
          [s, n](const double* x, double* d, double* sub) {
            for (int i = 0; i < n; ++i) d[i] = s.d2(i, x[i]), sub[i] = 0.0;
          }};
}

// same_steps: the Hessian stays positive definite, so that both forms take
// the same Newton steps (an indefinite one is modified differently: the
// packed form by the modified Cholesky factor, the others by a ridge).
void expect_same(const Result& dense, const Result& other, const std::string& what, bool same_steps) {
  SCOPED_TRACE(what);
  EXPECT_GE(other.code, 1);
  EXPECT_LE(other.code, 9);
  EXPECT_NEAR(other.f, dense.f, 1e-10 * std::max(1.0, std::fabs(dense.f)));
  ASSERT_EQ(other.x.size(), dense.x.size());
  for (size_t i = 0; i < dense.x.size(); ++i) EXPECT_NEAR(other.x[i], dense.x[i], 1e-6) << i;
  EXPECT_EQ(other.bstat, dense.bstat);
  if (same_steps) {
    EXPECT_EQ(other.iters, dense.iters);
    EXPECT_EQ(other.nh, dense.nh);
  }
}

TEST_F(NewrapFormTest, DiagonalHessianReachesTheDenseOptimum) {
  const int n = 6;
  struct Case {
    const Separable* s;
    double start, upper;
  } cases[] = {{&kExpLinear, 0.0, 0.0}, {&kExpLinear, 0.0, 1.2}, {&kDoubleWell, 0.1, 0.0}, {&kDoubleWell, 0.1, 2.0}};
  for (const Case& c : cases) {
    const std::string what = std::string(c.s->name) + " upper " + std::to_string(c.upper);
    SCOPED_TRACE(what);
    const Problem pb = separable(*c.s, n);
    const std::vector<double> x0(n, c.start);
    const Result dense = run_newrap(pb, 0, x0, c.upper);
    const Result diag = run_newrap(pb, 2, x0, c.upper);
    EXPECT_GE(dense.code, 1);
    EXPECT_LE(dense.code, 9);
    expect_same(dense, diag, "diagonal", c.s == &kExpLinear);
    // The closed-form minimizer, cut at the upper bound (active there).
    for (int i = 0; i < n; ++i) {
      double xi = c.s == &kExpLinear ? std::log(i + 1.0) : std::sqrt(i + 1.0);
      if (c.upper != 0.0 && xi > c.upper) {
        xi = c.upper;
        EXPECT_NE(diag.bstat[i], 0) << i;
      }
      EXPECT_NEAR(diag.x[i], xi, 1e-6) << i;
    }
    // The double well is indefinite at the start: the diagonal factor
    // needs a ridge there.
    if (c.s == &kDoubleWell) {
      EXPECT_EQ(diag.hessmod_seen, 1);
    }
  }
}

TEST_F(NewrapFormTest, SparseHessianReachesTheDenseOptimum) {
  const int n = 12;
  // Chained Rosenbrock (indefinite on the way).
  const Problem chain{n, [](const double* x) { return chain_f(n, x); },
                      [](const double* x, double* g) { chain_g(n, x, g); },
                      [](const double* x, double* d, double* s) { chain_h(n, x, d, s); }};
  // exp(x_i) - (i + 1) x_i + (x_{i+1} - x_i)^2: positive definite and
  // tridiagonal everywhere.
  const Problem coupled{n,
                        [](const double* x) {
                          double t = 0;
                          for (int i = 0; i < n; ++i) t += std::exp(x[i]) - (i + 1) * x[i];
                          for (int i = 0; i + 1 < n; ++i) t += std::pow(x[i + 1] - x[i], 2);
                          return t;
                        },
                        [](const double* x, double* g) {
                          for (int i = 0; i < n; ++i) g[i] = std::exp(x[i]) - (i + 1);
                          for (int i = 0; i + 1 < n; ++i) {
                            g[i] -= 2 * (x[i + 1] - x[i]);
                            g[i + 1] += 2 * (x[i + 1] - x[i]);
                          }
                        },
                        [](const double* x, double* d, double* s) {
                          for (int i = 0; i < n; ++i) d[i] = std::exp(x[i]) + (i > 0 ? 2 : 0) + (i + 1 < n ? 2 : 0);
                          for (int i = 0; i + 1 < n; ++i) s[i] = -2;
                          s[n - 1] = 0;
                        }};
  // From 0 (from the alternating start -1.2, 1 both forms end at the local
  // minimum f = 3.98662 with x0 = -0.9933 instead).
  const std::vector<double> x0(n, 0.0);
  for (const Problem* pb : {&chain, &coupled})
    for (double upper : {0.0, 0.9}) {
      const std::string what = std::string(pb == &chain ? "chain" : "coupled") + " upper " + std::to_string(upper);
      SCOPED_TRACE(what);
      const Result dense = run_newrap(*pb, 0, x0, upper);
      const Result sparse = run_newrap(*pb, 1, x0, upper);
      EXPECT_GE(dense.code, 1);
      EXPECT_LE(dense.code, 9);
      expect_same(dense, sparse, "sparse", pb == &coupled);
      int active = 0;
      for (int i = 0; i < n; ++i) active += sparse.bstat[i] != 0;
      EXPECT_EQ(active > 0, upper != 0.0);
      if (pb == &chain && upper == 0.0) {
        EXPECT_NEAR(sparse.f, 0.0, 1e-12);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(sparse.x[i], 1.0, 1e-6) << i;
      }
    }
}

TEST_F(NewrapFormTest, OtherNewtonTechniquesExpandTheDiagonalAndSparseForms) {
  const int n = 8;
  const Problem chain{n, [](const double* x) { return chain_f(n, x); },
                      [](const double* x, double* g) { chain_g(n, x, g); },
                      [](const double* x, double* d, double* s) { chain_h(n, x, d, s); }};
  const Problem well = separable(kDoubleWell, n);
  for (int tech : {kNlpTrureg, kNlpNrlins, kNlpNrridg})
    for (double upper : {0.0, 0.9}) {
      const std::string what = std::string(tech == kNlpTrureg ? "TRUREG" : tech == kNlpNrlins ? "NRLINS" : "NRRIDG") + " upper " + std::to_string(upper);
      SCOPED_TRACE(what);
      const Result dense = run_newrap(chain, 0, std::vector<double>(n, 0.0), upper, tech);
      EXPECT_GE(dense.code, 1);
      EXPECT_LE(dense.code, 9);
      expect_same(dense, run_newrap(chain, 1, std::vector<double>(n, 0.0), upper, tech), "sparse", true);
      const Result wdense = run_newrap(well, 0, std::vector<double>(n, 0.1), 2.0 * upper, tech);
      expect_same(wdense, run_newrap(well, 2, std::vector<double>(n, 0.1), 2.0 * upper, tech), "diagonal", true);
      // The double well's minimizer sqrt(i + 1), cut at the bound 1.8: a
      // bound the steps ran into on the way (x2 first overshoots to it)
      // is released again.
      for (int i = 0; i < n; ++i) {
        const double xi = upper != 0.0 ? std::min(std::sqrt(i + 1.0), 2.0 * upper) : std::sqrt(i + 1.0);
        EXPECT_NEAR(wdense.x[i], xi, 1e-4) << i;
      }
    }
}

}  // namespace

namespace {

// HESCAL takes the Newton-Raphson techniques' model in the variables D s, D from
// the Hessian's diagonal: with the rule that follows the Hessian (3), a
// run on f(S y) for a diagonal S takes the steps of the run on f(x), y =
// S^-1 x, whatever the scales in S (the ridges are added in the scaled
// variables, where both runs see the same matrix). One plus the chained
// Rosenbrock function in four variables, S = diag(1e-3, 1, 1e3, 10).
struct ScaledCtx {
  std::vector<double> S;
  std::vector<double> fs;  // f at each termination test
  bool offdiag_nonzero = false;
  bool fdhess = false;
};

ScaledCtx* sctx(NlpProblem* p) { return static_cast<ScaledCtx*>(static_cast<Harness*>(p->user)->tag); }

int scaled_hess(NlpProblem* p) {
  ScaledCtx* c = sctx(p);
  const int n = p->n;
  ++p->nhcall;
  std::vector<double> x(n), d(n), s(n, 0.0), g(n);
  for (int i = 0; i < n; ++i) x[i] = c->S[i] * p->x[i];
  chain_g(n, x.data(), g.data());
  chain_h(n, x.data(), d.data(), s.data());
  std::fill(p->hess, p->hess + p->nn, 0.0);
  for (int i = 0; i < n; ++i) {
    p->grad[i] = c->S[i] * g[i];
    p->hess[i * (i + 3) / 2] = c->S[i] * c->S[i] * d[i];
    if (i > 0) p->hess[i * (i + 1) / 2 + i - 1] = c->S[i] * c->S[i - 1] * s[i - 1];
  }
  return 0;
}

int scaled_term(NlpProblem* p, int code) {
  ScaledCtx* c = sctx(p);
  c->fs.push_back(p->f);
  for (int i = 1; i < p->n; ++i)
    for (int j = 0; j < i; ++j)
      if (p->hess[i * (i + 1) / 2 + j] != 0.0) c->offdiag_nonzero = true;
  return znlptrm(p, code);
}

struct ScaledRun {
  int code = 0, iters = 0;
  std::vector<double> x, fs;
  bool offdiag_nonzero = false;
};

ScaledRun run_scaled(int tech, int hescal, const std::vector<double>& S, const Problem* sep = nullptr) {
  ScaledRun out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    const int n = sep != nullptr ? sep->n : static_cast<int>(S.size());
    ScaledCtx c{S, {}, false, sep != nullptr};
    Objective o;
    o.n = n;
    o.value = [&](const double* y, double* f) {
      std::vector<double> x(n);
      for (int i = 0; i < n; ++i) x[i] = S[i] * y[i];
      *f = sep != nullptr ? sep->f(x.data()) : 1.0 + chain_f(n, x.data());
      return true;
    };
    o.gradient = [&](const double* y, double* g) {
      std::vector<double> x(n);
      for (int i = 0; i < n; ++i) x[i] = S[i] * y[i];
      if (sep != nullptr) sep->g(x.data(), g);
      else chain_g(n, x.data(), g);
      for (int i = 0; i < n; ++i) g[i] *= S[i];
    };
    Harness h(o);
    h.tag = &c;
    NlpProblem* p = h.p();
    // The separable problem takes its Hessian from differences of the
    // gradient (fdcode's Hessian digit).
    if (sep == nullptr) p->hessfn = &scaled_hess;
    else p->fdcode = 3000;
    p->tech = tech;
    p->hescal = hescal;
    p->maxiter = 200, p->maxfunc = 2000, p->maxtime = 1.7976931348623157e308;
    // Criteria that do not depend on the scales: GCONV alone (f is 1 at
    // the chained problem's minimum).
    p->absgconv = 0, p->gconv = 1e-10, p->fconv = 0, p->absfconv = 0;
    // (The trust region ends by its own x-convergence test under criteria
    // this tight: the defaults for it.)
    if (tech == kNlpTrureg) p->absgconv = 1e-5, p->gconv = 1e-8;
    p->absconv = -1.3407807929943e154;
    p->singular = 1e-8, p->lceps = 1e-8;
    p->termfn = &scaled_term;
    if (tech == kNlpNewrap) p->lsprecision = 0.9, p->dampstep = 4.0;
    std::vector<double> y0(n);
    for (int i = 0; i < n; ++i) y0[i] = (i % 2 == 0 ? -1.2 : 1.0) / S[i];
    h.set_x(y0);
    znlptins();
    if (const int c1 = znlpdrv(p, 1, 0, 0, 0); c1 != 0) {
      out.code = c1;
      return 0;
    }
    out.code = znlpdrv(p, 2, 0, 0, 0);
    out.iters = static_cast<int>(p->iters);
    for (int i = 0; i < n; ++i) out.x.push_back(S[i] * p->x[i]);
    out.fs = c.fs;
    out.offdiag_nonzero = c.offdiag_nonzero;
    return 0;
  });
  EXPECT_FALSE(r.exited);
  return out;
}

TEST_F(NewrapFormTest, HescalMakesTheStepsIndependentOfTheParametersScale) {
  const std::vector<double> one(4, 1.0), S = {1e-3, 1.0, 1e3, 10.0};
  for (int tech : {kNlpNewrap, kNlpNrridg}) {
    SCOPED_TRACE(tech);
    // Without HESCAL the ridges and modified factors see the scales.
    EXPECT_NE(run_scaled(tech, 0, one).fs, run_scaled(tech, 0, S).fs);
    // NEWRAP's line search and step guard measure x as it is, so its path
    // is not the same; HESCAL changes it.
    if (tech == kNlpNewrap) {
      EXPECT_NE(run_scaled(tech, 3, S).fs, run_scaled(tech, 0, S).fs);
    } else {
      const ScaledRun a = run_scaled(tech, 3, one), b = run_scaled(tech, 3, S);
      ASSERT_GE(a.code, 1);
      ASSERT_LE(a.code, 9);
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(a.x[i], 1.0, 1e-6) << i;
      EXPECT_EQ(b.code, a.code);
      EXPECT_EQ(b.iters, a.iters);
      ASSERT_EQ(b.fs.size(), a.fs.size());
      for (size_t k = 0; k < a.fs.size(); ++k) EXPECT_NEAR(b.fs[k], a.fs[k], 1e-9 * a.fs[k]) << k;
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(b.x[i], a.x[i], 1e-6) << i;
    }
    // Every scaling rule reaches the minimum on the badly scaled problem.
    for (int rule : {0, 1, 2, 3}) {
      const ScaledRun c = run_scaled(tech, rule, S);
      EXPECT_GE(c.code, 1) << rule;
      EXPECT_LE(c.code, 9) << rule;
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(c.x[i], 1.0, 1e-5) << rule << " " << i;
    }
  }
}

// With HESCAL, a Hessian from differences of the gradient loses what lies
// below the noise level of the differences (about 3e-4 here): the weak
// couplings 1e-6 x_i x_(i+1) of an otherwise separable objective become
// exact zeros in NEWRAP's and TRUREG's Hessian; without HESCAL they stay.
TEST_F(NewrapFormTest, HescalCleansAHessianFromDifferences) {
  const Separable base = kExpLinear;
  const Problem sep = {4,
                       [base](const double* x) {
                         double t = 0;
                         for (int i = 0; i < 4; ++i) t += base.phi(i, x[i]) + (i < 3 ? 1e-6 * x[i] * x[i + 1] : 0.0);
                         return t;
                       },
                       [base](const double* x, double* g) {
                         for (int i = 0; i < 4; ++i)
                           g[i] = base.d1(i, x[i]) + 1e-6 * ((i < 3 ? x[i + 1] : 0.0) + (i > 0 ? x[i - 1] : 0.0));
                       },
                       nullptr};
  const std::vector<double> one(4, 1.0);
  for (int tech : {kNlpNewrap, kNlpTrureg}) {
    SCOPED_TRACE(tech);
    const ScaledRun plain = run_scaled(tech, 0, one, &sep), clean = run_scaled(tech, 1, one, &sep);
    EXPECT_TRUE(plain.offdiag_nonzero);
    EXPECT_FALSE(clean.offdiag_nonzero);
    for (const ScaledRun* r : {&plain, &clean}) {
      EXPECT_GE(r->code, 1);
      EXPECT_LE(r->code, 9);
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(r->x[i], std::log(i + 1.0), 1e-5) << i;
    }
  }
}

}  // namespace
