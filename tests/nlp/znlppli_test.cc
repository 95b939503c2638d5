// Wald and profile-likelihood confidence limits: a one-parameter (Poisson
// mean) and a two-parameter (gamma shape and rate) negative log likelihood,
// profiled by the harness's own Newton technique through the problem record,
// against the roots of the likelihood-ratio statistic found by R's uniroot
// (tests/reference/nlp_profile_limits.R); the Wald limits against the
// estimate and the standard errors of the covariance step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "frame/missing.h"
#include "frame/wobmth.h"
#include "host/log.h"
#include "host/print_file.h"
#include "host/step.h"
#include "nlp/znlp.h"
#include "nlp/znlpt.h"
#include "numeric/zdigama.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/nlp_harness.h"
#include "tests/nlp/nlp_listing.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

// The harness's technique: Newton over the free parameters with central
// differences of the objective's values, halving a step that fails or does
// not decrease the objective, to a step below 1e-12 relative.
int newton(NlpProblem* p) {
  const int n = p->n;
  std::vector<int> fr;
  for (int i = 0; i < n; ++i)
    if (p->bstat[i] != 2 && p->lower[i] != p->upper[i]) fr.push_back(i);
  const int m = static_cast<int>(fr.size());
  auto f_at = [p](double* ok) {
    const int rc = p->objfn(p);
    *ok = rc == 0 ? 1.0 : 0.0;
    return p->f;
  };
  double ok = 0;
  double f0 = f_at(&ok);
  if (ok == 0) return -1;
  for (int it = 0; it < 200; ++it) {
    std::vector<double> g(m), H(m * m);
    for (int a = 0; a < m; ++a) {
      const int i = fr[a];
      const double xi = p->x[i], h = 1e-5 * (1 + std::fabs(xi));
      p->x[i] = xi + h;
      const double fp = f_at(&ok);
      p->x[i] = xi - h;
      const double fm = f_at(&ok);
      p->x[i] = xi;
      g[a] = (fp - fm) / (2 * h);
      H[a * m + a] = (fp - 2 * f0 + fm) / (h * h);
      for (int b = 0; b < a; ++b) {
        const int j = fr[b];
        const double xj = p->x[j], k = 1e-4 * (1 + std::fabs(xj)), hh = 1e-4 * (1 + std::fabs(xi));
        double s = 0;
        for (int u = -1; u <= 1; u += 2)
          for (int v = -1; v <= 1; v += 2) {
            p->x[i] = xi + u * hh, p->x[j] = xj + v * k;
            s += u * v * f_at(&ok);
          }
        p->x[i] = xi, p->x[j] = xj;
        H[a * m + b] = H[b * m + a] = s / (4 * hh * k);
      }
    }
    // Solve H d = -g (m is at most 2 here).
    std::vector<double> d(m);
    if (m == 1) {
      d[0] = -g[0] / H[0];
    } else if (m == 2) {
      const double det = H[0] * H[3] - H[1] * H[2];
      d[0] = -(H[3] * g[0] - H[1] * g[1]) / det;
      d[1] = -(-H[2] * g[0] + H[0] * g[1]) / det;
    }
    std::vector<double> x0(p->x, p->x + n);
    double t = 1.0, f1 = 0.0;
    for (int k = 0; k < 60; ++k, t /= 2) {
      for (int a = 0; a < m; ++a) p->x[fr[a]] = x0[fr[a]] + t * d[a];
      f1 = f_at(&ok);
      if (ok != 0 && f1 <= f0 + 1e-12 * std::fabs(f0)) break;
    }
    if (ok == 0) {
      std::copy(x0.begin(), x0.end(), p->x);
      f_at(&ok);
      return -5;
    }
    double step = 0;
    for (int a = 0; a < m; ++a) step = std::max(step, std::fabs(t * d[a]) / (1 + std::fabs(x0[fr[a]])));
    f0 = f1;
    if (step < 1e-12) break;
  }
  p->f = f0;
  return 3;
}

using nlp_test::manager;

// What the hook receives: limits by (which, alpha) and the profile points.
struct Limits {
  std::map<std::pair<int, double>, std::vector<double>> vec;
  // Limit points by (side * 10 + parameter, alpha).
  std::map<std::pair<int, double>, std::vector<double>> pts;
  int points = 0;
};

void hook(NlpProblem* p, int code, int which, int k, double alpha, double, const double* v, const double*) {
  auto* L = static_cast<Limits*>(static_cast<Harness*>(p->user)->tag);
  if (code == -11) ++L->points, L->pts[{which * 10 + k, alpha}] = std::vector<double>(v, v + p->n);
  if (code == -12) L->vec[{which, alpha}] = std::vector<double>(v, v + p->n);
}

struct Outcome {
  Limits L;
  int rc = 99;
  std::vector<double> xafter;
};

// Fits the objective from x0 with the Newton technique, then asks for the
// limits at the levels alphas (tables on the manager otb when given) (se: standard errors of the covariance step,
// empty for none).
// capfac caps the trace (then the open levels go to the least-squares
// system, solved by Levenberg-Marquardt), hess the caller's analytic Hessian.
Outcome limits(Objective o, std::vector<double> x0, std::vector<double> se,
               std::vector<double> alphas = {0.05, 0.1}, bool tables = false,
               double capfac = qor_missing_value('.'), NlpFn hess = nullptr, NlpFn retech = nullptr,
               int qprint = 0) {
  Outcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(std::move(o));
    NlpProblem* p = h.p();
    h.tag = &out.L;
    h.set_x(x0);
    NlpParmName names[2] = {{5, "Shape"}, {4, "Rate"}};
    if (tables) {
      p->otb = manager(), p->print = 1;
      p->parmnames = names, p->parmnamelen = 8;
    }
    p->tech = kNlpNewrap;
    p->lceps = 1e-8;
    znlptreg(kNlpNewrap, &newton);
    EXPECT_EQ(newton(p), 3);
    if (retech != nullptr) znlptreg(kNlpNewrap, retech);
    std::vector<double> xhat(p->x, p->x + p->n);
    if (se.empty()) {
      p->stderr_ = nullptr;
    } else {
      std::copy(se.begin(), se.end(), p->stderr_);
    }
    std::vector<double> alpha = alphas;
    alpha.resize(std::max<size_t>(alpha.size(), 4));
    PlcRequest q{};
    q.mode = 1;
    q.scaleopt = se.empty() ? 2 : 1;  // s = 1; with standard errors the covariance's scale
    q.nalpha = static_cast<int>(alphas.size());
    q.alpha = alpha.data();
    q.pointhook = 1;
    q.print = qprint;
    q.factor = qor_missing_value('.');
    q.capfac = capfac;
    q.submaxit = qor_missing_value('.');
    q.finalfn = &hook;
    h.r()->clreq = &q;
    h.r()->covscale = 1.0;
    p->hessfn = hess;
    p->maxtime = 1.7976931348623157e308;
    znlptreg(kNlpLevmar, &znlplma);
    out.rc = znlppli(p);
    znlptreg(kNlpLevmar, nullptr);
    out.xafter.assign(p->x, p->x + p->n);
    for (int i = 0; i < p->n; ++i) EXPECT_EQ(out.xafter[i], xhat[i]);
    EXPECT_EQ(q.mode, 3);
    znlptreg(kNlpNewrap, nullptr);
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
  return out;
}

double lim(Outcome& r, int which, double alpha, int k = 0) {
  auto it = r.L.vec.find({which, alpha});
  return it == r.L.vec.end() ? -1.0 : it->second[k];
}

class ProfileLimits : public qor::test::HostTest {};

const std::vector<double> kPoisson = {2, 5, 3, 0, 4, 6, 1, 3};
const std::vector<double> kGamma = {1.2, 0.8, 2.5, 3.1, 0.4, 1.7, 2.2, 0.9, 1.5, 4.0};

// The Poisson negative log likelihood, plus a constant that changes no
// likelihood ratio.
Objective poisson(double offset = 0.0) {
  Objective o;
  o.n = 1;
  o.value = [offset](const double* x, double* f) {
    if (x[0] <= 0) return false;
    double s = offset;
    for (double y : kPoisson) s += x[0] - y * std::log(x[0]) + std::lgamma(y + 1);
    *f = s;
    return true;
  };
  o.gradient = [](const double* x, double* g) {
    g[0] = 0;
    for (double y : kPoisson) g[0] += 1 - y / x[0];
  };
  return o;
}

Objective gamma_nll() {
  Objective o;
  o.n = 2;
  o.value = [](const double* x, double* f) {
    const double a = x[0], b = x[1];
    if (a <= 0 || b <= 0) return false;
    double s = 0;
    for (double y : kGamma) s -= a * std::log(b) - std::lgamma(a) + (a - 1) * std::log(y) - b * y;
    *f = s;
    return true;
  };
  o.gradient = [](const double* x, double* g) {
    double psi = 0;
    zdigama(x[0], &psi);
    g[0] = g[1] = 0;
    for (double y : kGamma) g[0] -= std::log(x[1]) - psi + std::log(y), g[1] -= x[0] / x[1] - y;
  };
  return o;
}

// Its analytic Hessian (packed) with the gradient.
int gamma_hess(NlpProblem* p) {
  const double a = p->x[0], b = p->x[1], n = static_cast<double>(kGamma.size());
  int32_t e = 0;
  p->hess[0] = n * ztigama(a, &e);
  p->hess[1] = -n / b;
  p->hess[2] = n * a / (b * b);
  static_cast<Harness*>(p->user)->objective().gradient(p->x, p->grad);
  return e;
}

// The limits agree with the roots of the likelihood-ratio statistic to
// 1e-6.
constexpr double kTol = 1e-6;

// Also with a large constant added to the objective: the limits close on
// the gap to the threshold measured against the likelihood-ratio rise, not
// against the size of the objective.
TEST_F(ProfileLimits, OneParameterAgainstUniroot) {
  for (double offset : {0.0, 1e6}) {
    Outcome r = limits(poisson(offset), {1.0}, {});
    ASSERT_EQ(r.rc, 0);
    struct Case {
      double alpha, lower, upper;
    } cases[] = {{0.10, 2.10216992156199, 4.12301013693283}, {0.05, 1.95420557247628, 4.36534814032009}};
    for (const Case& c : cases) {
      EXPECT_NEAR(lim(r, 3, c.alpha), c.lower, kTol) << c.alpha << " offset " << offset;
      EXPECT_NEAR(lim(r, 4, c.alpha), c.upper, kTol) << c.alpha << " offset " << offset;
    }
    EXPECT_EQ(r.L.points, 4);  // every limit found went to the hook
  }
}

TEST_F(ProfileLimits, TwoParametersAgainstUnirootAndWald) {
  const double se[2] = {1.15103822918586, 0.690602911321411};
  Outcome r = limits(gamma_nll(), {2.0, 1.0}, {se[0], se[1]});
  ASSERT_EQ(r.rc, 0);
  EXPECT_NEAR(r.xafter[0], 2.72309846104235, 1e-6);
  EXPECT_NEAR(r.xafter[1], 1.48803194592478, 1e-6);
  struct Case {
    double alpha, lo[2], up[2], wlo[2], wup[2];
  } cases[] = {
      {0.10, {1.25854556700847, 0.612287556011488}, {5.10382249922432, 2.91808734138232},
       {0.829809055006189, 0.352091242454512}, {4.6163878670785, 2.62397264939505}},
      {0.05, {1.06598759286896, 0.498368601632212}, {5.67750104721635, 3.26290767197934},
       {0.467104987009305, 0.134475112116306}, {4.97909193507539, 2.84158877973325}},
  };
  double mean = 0;
  for (double y : kGamma) mean += y / kGamma.size();
  for (const Case& c : cases)
    for (int k = 0; k < 2; ++k) {
      EXPECT_NEAR(lim(r, 3, c.alpha, k), c.lo[k], kTol) << c.alpha << " " << k;
      EXPECT_NEAR(lim(r, 4, c.alpha, k), c.up[k], kTol) << c.alpha << " " << k;
      EXPECT_NEAR(lim(r, 1, c.alpha, k), c.wlo[k], 1e-8) << c.alpha << " " << k;
      EXPECT_NEAR(lim(r, 2, c.alpha, k), c.wup[k], 1e-8) << c.alpha << " " << k;
    }
  // At a limit of the shape the rate is profiled out: its optimum is
  // shape / mean(x) exactly.
  for (int side = 0; side <= 1; ++side)
    for (double a : {0.1, 0.05}) {
      const std::vector<double>& x = r.L.pts[{side * 10 + 0, a}];
      ASSERT_EQ(x.size(), 2u);
      EXPECT_NEAR(x[1], x[0] / mean, 1e-7 * x[1]) << side << " " << a;
    }
}

// With the trace capped at a hundredth of its grid half-width the limits
// come from the least-squares system, whose Jacobian holds the caller's
// analytic Hessian; they agree with uniroot as the bracketed ones do (the
// level 0.01 makes every trace position capped).
TEST_F(ProfileLimits, TwoParametersBySystemWithAnalyticHessian) {
  const double se[2] = {1.15103822918586, 0.690602911321411};
  Outcome r = limits(gamma_nll(), {2.0, 1.0}, {se[0], se[1]}, {0.1, 0.05, 0.01}, false, 0.01, &gamma_hess);
  ASSERT_EQ(r.rc, 0);
  struct Case {
    double alpha, lo[2], up[2];
  } cases[] = {
      {0.10, {1.25854556700847, 0.612287556011488}, {5.10382249922432, 2.91808734138232}},
      {0.05, {1.06598759286896, 0.498368601632212}, {5.67750104721635, 3.26290767197934}},
      {0.01, {0.75767053624321, 0.318223341608504}, {6.9144199277805, 4.00648671881674}},
  };
  for (const Case& c : cases)
    for (int k = 0; k < 2; ++k) {
      EXPECT_NEAR(lim(r, 3, c.alpha, k), c.lo[k], kTol) << c.alpha << " " << k;
      EXPECT_NEAR(lim(r, 4, c.alpha, k), c.up[k], kTol) << c.alpha << " " << k;
    }
  EXPECT_EQ(r.L.points, 12);  // every limit found went to the hook
}

// A re-optimization that always fails leaves no trace point at all: the
// system then starts from an evaluable point beyond the estimate and still
// finds every limit.
TEST_F(ProfileLimits, SystemWithoutTraceStartsBeyondTheEstimate) {
  Outcome r = limits(poisson(), {1.0}, {}, {0.05, 0.1}, false, qor_missing_value('.'), nullptr,
                     [](NlpProblem*) { return -5; });
  ASSERT_EQ(r.rc, 0);
  EXPECT_NEAR(lim(r, 3, 0.10), 2.10216992156199, kTol);
  EXPECT_NEAR(lim(r, 4, 0.10), 4.12301013693283, kTol);
  EXPECT_NEAR(lim(r, 3, 0.05), 1.95420557247628, kTol);
  EXPECT_NEAR(lim(r, 4, 0.05), 4.36534814032009, kTol);
}

// The requested levels merge into the grid of trace levels: 0.9 goes
// first, 0.001 last, 0.32 between 0.35 and 0.2, after which the unrequested
// 0.35 is too close and goes. The Wald limits arrive for every grid level,
// the profile limits for the requested ones only.
TEST_F(ProfileLimits, RequestedLevelsMergeIntoTheGrid) {
  Outcome r = limits(poisson(), {1.0}, {0.6123724356957945}, {0.32, 0.001, 0.9});
  ASSERT_EQ(r.rc, 0);
  std::vector<double> wald, pl;
  for (auto& [key, v] : r.L.vec) {
    if (key.first == 1) wald.push_back(key.second);
    if (key.first == 3) pl.push_back(key.second);
  }
  const std::vector<double> grid = {0.001, 0.01, 0.015, 0.0225, 0.035, 0.05, 0.075,
                                    0.1,   0.15, 0.2,   0.32,   0.5,   0.75, 0.9};
  EXPECT_EQ(wald, grid);
  EXPECT_EQ(pl, (std::vector<double>{0.001, 0.32, 0.9}));
  // Narrower levels give wider limits.
  EXPECT_LT(lim(r, 3, 0.001), lim(r, 3, 0.32));
  EXPECT_LT(lim(r, 3, 0.32), lim(r, 3, 0.9));
  EXPECT_GT(lim(r, 4, 0.32), lim(r, 4, 0.9));
}

// Nothing to deliver: no hook and no tables returns at once, the problem
// untouched; a factor that is not positive is refused.
TEST_F(ProfileLimits, RefusalsLeaveTheProblemAlone) {
  qor::host::StepReport report;
  auto rr = qor::host::run_step(report, [&]() -> int {
    Harness h(poisson());
    NlpProblem* p = h.p();
    h.set_x({3.0});
    p->f = 16.4547679761215;
    p->tech = kNlpNewrap;
    int calls = 0;
    h.tag = &calls;
    znlptreg(kNlpNewrap, [](NlpProblem* pp) {
      ++*static_cast<int*>(static_cast<Harness*>(pp->user)->tag);
      return 3;
    });
    double alpha[4] = {0.05};
    PlcRequest q{};
    q.mode = 1, q.nalpha = 1, q.alpha = alpha;
    q.factor = qor_missing_value('.'), q.capfac = q.factor, q.submaxit = q.factor;
    h.r()->clreq = &q;
    EXPECT_EQ(znlppli(p), 0);  // no hook, print 0
    EXPECT_EQ(calls, 0);
    q.mode = 1, q.factor = -1.0, q.finalfn = &hook;
    EXPECT_EQ(znlppli(p), -1);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(p->x[0], 3.0);
    znlptreg(kNlpNewrap, nullptr);
    return 0;
  });
  EXPECT_FALSE(rr.exited);
}

// Least-squares objectives (half the residual sum of squares, the scale
// the variance estimate SSR / (N - p)) against uniroot on the profiled sum
// of squares (tests/reference/nlp_profile_lsq.R). Without a cap the trace
// brackets every limit; with the trace capped at a hundredth of its grid
// half-width no trace point reaches a threshold, and the limits come from
// the least-squares system solved by Levenberg-Marquardt.
struct LsqOutcome {
  std::map<std::pair<int, double>, std::vector<double>> vec;  // (which, alpha)
  std::vector<double> reach;  // per parameter, farthest trace distance from the estimate
  std::vector<double> xhat;
  std::vector<double> trace[3];  // the first parameter's trace positions by side (1 lower, 2 upper)
  int rc = 99;
};

void lsq_hook(NlpProblem* p, int code, int which, int, double alpha, double, const double* v, const double*) {
  auto* o = static_cast<LsqOutcome*>(static_cast<Harness*>(p->user)->tag);
  if (code == -12) o->vec[{which, alpha}] = std::vector<double>(v, v + p->n);
  if (code == -13 && which > 0) {
    for (int k = 0; k < p->n; ++k)
      if (!qor_is_missing(v[k])) o->reach[k] = std::max(o->reach[k], std::fabs(v[k] - o->xhat[k]));
    if (!qor_is_missing(v[0])) o->trace[which].push_back(v[0]);
  }
}

LsqOutcome lsq_limits(Objective o, std::vector<double> x0, double capfac) {
  LsqOutcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    const int m = o.m;
    Harness h(std::move(o));
    NlpProblem* p = h.p();
    h.tag = &out;
    h.set_x(x0);
    p->tech = kNlpNewrap;
    p->lceps = 1e-8;
    p->maxtime = 1.7976931348623157e308;  // no time limit, as the option defaults give
    znlptreg(kNlpNewrap, &newton);
    znlptreg(kNlpLevmar, &znlplma);
    EXPECT_EQ(newton(p), 3);
    out.xhat.assign(p->x, p->x + p->n);
    out.reach.assign(p->n, 0.0);
    p->stderr_ = nullptr;
    double alpha[4] = {0.05, 0.1, 0.01};
    double nobs = m;
    PlcRequest q{};
    q.mode = 1, q.scaleopt = 1, q.nalpha = 3, q.alpha = alpha, q.output = 1;
    q.factor = q.submaxit = qor_missing_value('.');
    q.capfac = capfac;
    q.finalfn = &lsq_hook;
    NlpReportSpec* R = h.r();
    R->clreq = &q;
    R->nobsp = &nobs;
    std::memcpy(R->vardef, "DF      ", 8);
    R->covnparm = R->covsc = R->sigsq = qor_missing_value('.');
    out.rc = znlppli(p);
    for (int i = 0; i < p->n; ++i) EXPECT_EQ(p->x[i], out.xhat[i]);
    EXPECT_EQ(p->tech, kNlpNewrap);
    EXPECT_EQ(p->nfun, m);
    znlptreg(kNlpNewrap, nullptr);
    znlptreg(kNlpLevmar, nullptr);
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
  return out;
}

const std::vector<double> kX1 = {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5};
const std::vector<double> kY1 = {1.1, 1.2, 1.7, 2.1, 2.6, 3.7, 4.3, 5.9};
const std::vector<double> kY2 = {2.9, 4.1, 5.3, 7.9, 10.2, 14.1, 19.3, 25.6};

// y = exp(theta x) + e.
Objective exp1() {
  Objective o;
  o.n = 1, o.m = 8;
  o.resid = [](const double* t, double* r) {
    for (int i = 0; i < 8; ++i) r[i] = std::exp(t[0] * kX1[i]) - kY1[i];
    return true;
  };
  o.gradient = [](const double* t, double* g) {
    g[0] = 0;
    for (int i = 0; i < 8; ++i) {
      const double e = std::exp(t[0] * kX1[i]);
      g[0] += (e - kY1[i]) * kX1[i] * e;
    }
  };
  return o;
}

// y = a exp(b x) + e, x = 1 .. 8.
Objective exp2() {
  Objective o;
  o.n = 2, o.m = 8;
  o.resid = [](const double* t, double* r) {
    for (int i = 0; i < 8; ++i) r[i] = t[0] * std::exp(t[1] * (i + 1)) - kY2[i];
    return true;
  };
  o.gradient = [](const double* t, double* g) {
    g[0] = g[1] = 0;
    for (int i = 0; i < 8; ++i) {
      const double e = std::exp(t[1] * (i + 1)), ri = t[0] * e - kY2[i];
      g[0] += ri * e;
      g[1] += ri * t[0] * (i + 1) * e;
    }
  };
  return o;
}

TEST_F(ProfileLimits, LeastSquaresSystemAgreesWithUnirootAndTheBracketing) {
  const double alphas[3] = {0.1, 0.05, 0.01};
  struct Case {
    const char* name;
    Objective (*objective)();
    std::vector<double> x0, xhat;
    // Per level (alphas) and parameter: the lower and the upper limit.
    std::vector<std::vector<double>> lo, up;
  } cases[] = {
      {"exp1", &exp1, {0.3}, {0.502331962961077},
       {{0.493894166625793}, {0.49225170033285}, {0.489016774895995}},
       {{0.510550355753452}, {0.512100662902062}, {0.515108842372153}}},
      {"exp2", &exp2, {2.24, 0.305}, {2.24547323972852, 0.305186283610511},
       {{2.13475114239607, 0.298122420355454}, {2.11390701323528, 0.296781842817245},
        {2.07350879705832, 0.294173256453867}},
       {{2.35941975469725, 0.312364790820068}, {2.38161760016215, 0.313753511824168},
        {2.42534475082559, 0.316480518797242}}},
  };
  for (const Case& c : cases)
    for (double capfac : {qor_missing_value('.'), 0.01}) {
      const bool system = capfac == 0.01;
      LsqOutcome r = lsq_limits(c.objective(), c.x0, capfac);
      ASSERT_EQ(r.rc, 0) << c.name;
      for (size_t k = 0; k < c.xhat.size(); ++k) {
        const std::string at = std::string(c.name) + " parameter " + std::to_string(k) + (system ? " system" : " bracket");
        EXPECT_NEAR(r.xhat[k], c.xhat[k], 1e-6) << at;
        for (int l = 0; l < 3; ++l)
          for (int which : {3, 4}) {
            auto it = r.vec.find({which, alphas[l]});
            ASSERT_NE(it, r.vec.end()) << at;
            EXPECT_NEAR(it->second[k], (which == 3 ? c.lo : c.up)[l][k], kTol) << at << " which " << which << " alpha " << alphas[l];
          }
        // Uncapped, the trace of each side runs away from the estimate in
        // order, and its long segments are refined: exp1's grid ends after
        // two levels on each side (the value passes twice the 0.01
        // threshold), the refinement brings each side to 15 points.
        if (!system && k == 0) {
          for (int side : {1, 2}) {
            const auto& t = r.trace[side];
            for (size_t i = 1; i < t.size(); ++i)
              EXPECT_TRUE(side == 1 ? t[i] < t[i - 1] : t[i] > t[i - 1]) << at << " side " << side << " " << i;
          }
          EXPECT_GT(r.trace[1].size() + r.trace[2].size(), 24u) << at;
        }
        // Capped, the trace stays well inside the nearest limits.
        if (system) {
          EXPECT_LT(r.reach[k], 0.5 * (c.up[0][k] - c.xhat[k])) << at;
          EXPECT_LT(r.reach[k], 0.5 * (c.xhat[k] - c.lo[0][k])) << at;
        }
      }
    }
}

// The profile table with the Wald limits beside it, as printed.
class LimitTable : public nlp_test::ListingTest {};

TEST_F(LimitTable, ProfileAndWaldLimitsPrint) {
  const double se[2] = {1.15103822918586, 0.690602911321411};
  Outcome r = limits(gamma_nll(), {2.0, 1.0}, {se[0], se[1]}, {0.05, 0.1}, true);
  ASSERT_EQ(r.rc, 0);
  if (std::getenv("NLP_REGEN") != nullptr) {
    std::ofstream out(QOR_SOURCE_DIR "/tests/nlp/data/plc_listing.txt");
    out << listing_.str();
  }
  std::ifstream in(QOR_SOURCE_DIR "/tests/nlp/data/plc_listing.txt");
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(listing_.str(), want.str());
  if (std::getenv("NLP_SHOW") != nullptr) std::fputs(listing_.str().c_str(), stdout);
}

// At print level 2 every re-optimization of the profiles is announced with
// the parameter fixed at its value, shows its termination tables, and ends
// with the note of where the parameter ended.
TEST_F(LimitTable, ReoptimizationsAnnouncedAtPrintLevelTwo) {
  const double se[2] = {1.15103822918586, 0.690602911321411};
  Outcome r = limits(gamma_nll(), {2.0, 1.0}, {se[0], se[1]}, {0.05}, true, qor_missing_value('.'), nullptr,
                     nullptr, 2);
  ASSERT_EQ(r.rc, 0);
  const std::string out = listing_.str();
  auto count = [&](const std::string& what) {
    size_t k = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++k;
    return k;
  };
  const size_t fixed = count("Re-optimization with parameter Shape fixed at ");
  EXPECT_GT(fixed, 4u);
  EXPECT_EQ(count("The re-optimization for parameter Shape ended at "), fixed);
  EXPECT_EQ(count("Re-optimization with parameter Rate fixed at "),
            count("The re-optimization for parameter Rate ended at "));
  EXPECT_GE(count("Convergence Status"), fixed);
  // With the trace capped the levels go to the limit system, whose
  // re-optimizations start from a level's point.
  listing_.str("");
  r = limits(gamma_nll(), {2.0, 1.0}, {se[0], se[1]}, {0.1, 0.05, 0.01}, true, 0.01, &gamma_hess, nullptr, 2);
  ASSERT_EQ(r.rc, 0);
  EXPECT_NE(listing_.str().find("Re-optimization of the limit system for parameter "), std::string::npos);
}

}  // namespace
