// The checks and repairs around a termination: the pivoted Cholesky
// factorization that finds negative curvature, the escape along it, the
// probes for a better point nearby (and the termination test sending the
// technique back when they find one), feasibility restoration, the bent
// Newton step under bounds and the Lagrangian blocks of the covariance
// hook. Expected values are closed forms of small quadratics.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "host/step.h"
#include "nlp/nlpint.h"
#include "nlp/znlp.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/nlp_harness.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

class Checks : public qor::test::HostTest {};

size_t pk(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + static_cast<size_t>(j); }

// d' A d for a packed symmetric A.
double quad(const std::vector<double>& A, const std::vector<double>& d) {
  const int n = static_cast<int>(d.size());
  double s = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) s += d[i] * A[pk(std::max(i, j), std::min(i, j))] * d[j];
  return s;
}

TEST_F(Checks, PivotedCholeskyFindsNegativeCurvature) {
  struct Case {
    std::vector<double> A;  // packed 2 x 2
    int result;
    std::vector<double> d;  // direction when result > 0
    double curvature;       // d' A d: a_kk - a' inv(A11) a at the negative pivot
  } cases[] = {
      {{2, 0, -2}, 2, {0, -1}, -2},        // pivots on x1, then -2 on x2
      {{-2, 0, 0}, 1, {-1, 0}, -2},        // largest diagonal 0: no positive pivot at all
      {{4, 1, 3}, 0, {}, 0},               // positive definite
      {{1, 1, 1}, ~1, {}, 0},              // semidefinite: zero pivot at the second column
      {{2, 1, -1}, 2, {0.5, -1}, -1.5},    // coupled: -1 - 1 * 1/2 * 1
  };
  for (const Case& c : cases) {
    std::vector<double> A = c.A, d(2, 0.0);
    int perm[2];
    const int rc = chodec1(2, perm, A.data(), d.data());
    EXPECT_EQ(rc, c.result);
    if (c.result <= 0) continue;
    EXPECT_NEAR(d[0], c.d[0], 1e-15);
    EXPECT_NEAR(d[1], c.d[1], 1e-15);
    EXPECT_NEAR(quad(c.A, d), c.curvature, 1e-14);
  }
}

// f = x1^2 - s x2^2 (s = 1: a saddle at the origin; s = -1: a minimum).
Objective saddle(double s) {
  Objective o;
  o.n = 2;
  o.value = [s](const double* x, double* f) { return *f = x[0] * x[0] - s * x[1] * x[1], true; };
  o.gradient = [s](const double* x, double* g) { g[0] = 2 * x[0], g[1] = -2 * s * x[1]; };
  return o;
}

int saddle_hess(NlpProblem* p) {
  const double s = *static_cast<double*>(static_cast<Harness*>(p->user)->tag);
  p->hess[0] = 2, p->hess[1] = 0, p->hess[2] = -2 * s;
  return 0;
}

struct Moved {
  int rc = 99;
  std::vector<double> x;
  double f = 0;
};

// Runs check(p) on the quadratic from x with OPTCHECK and derivative level.
template <class F>
Moved at(double s, std::vector<double> x, double optcheck, int derlev, F check) {
  Moved out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(saddle(s));
    NlpProblem* p = h.p();
    h.tag = &s;
    p->hessfn = &saddle_hess;
    p->derlev = derlev, p->optcheck = optcheck, p->lceps = 1e-8;
    h.set_x(x);
    p->objfn(p), p->gradfn(p);
    std::copy(p->grad, p->grad + 2, p->nwork);
    out.rc = check(p);
    out.x.assign(p->x, p->x + 2);
    out.f = p->f;
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
  return out;
}

TEST_F(Checks, EscapeAlongNegativeCurvature) {
  // At (1, 0) the direction is (0, -1) scaled to |x| = 1: the objective
  // falls along it.
  Moved m = at(1.0, {1.0, 0.0}, 0.5, 2, [](NlpProblem* p) { return znlpdnc(p, 1); });
  EXPECT_EQ(m.rc, 0);
  EXPECT_EQ(m.x[0], 1.0);
  EXPECT_LT(m.x[1], 0.0);
  EXPECT_LT(m.f, 1.0);
  // A minimum: nothing to escape along, nothing moves.
  m = at(-1.0, {1.0, 1.0}, 0.5, 2, [](NlpProblem* p) { return znlpdnc(p, 1); });
  EXPECT_EQ(m.rc, 2);
  EXPECT_EQ(m.x, (std::vector<double>{1.0, 1.0}));
  // No second derivatives: not applicable.
  m = at(1.0, {1.0, 0.0}, 0.5, 0, [](NlpProblem* p) { return znlpdnc(p, 1); });
  EXPECT_EQ(m.rc, -1);
}

TEST_F(Checks, ProbesFindABetterPointNearASaddle) {
  // OPTCHECK 0.5 at a normal termination probes at 0.05 max(1, |x_i|): the
  // first better point is x2 = +0.05 with f = -0.0025.
  Moved m = at(1.0, {0.0, 0.0}, 0.5, 0, [](NlpProblem* p) { return znlpnoi(p, 1); });
  EXPECT_EQ(m.rc, 1);
  EXPECT_EQ(m.x[0], 0.0);
  EXPECT_DOUBLE_EQ(m.x[1], 0.05);
  EXPECT_DOUBLE_EQ(m.f, -0.0025);
  // At the start report the distance is 0.5.
  m = at(1.0, {0.0, 0.0}, 0.5, 0, [](NlpProblem* p) { return znlpnoi(p, 0); });
  EXPECT_DOUBLE_EQ(m.x[1], 0.5);
  // At a minimum every probe is worse: nothing moves.
  m = at(-1.0, {0.0, 0.0}, 0.5, 0, [](NlpProblem* p) { return znlpnoi(p, 1); });
  EXPECT_EQ(m.rc, 0);
  EXPECT_EQ(m.x, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(m.f, 0.0);
  // The termination test: a criterion met at the saddle with OPTCHECK given
  // sends the technique back (100); without OPTCHECK it stands.
  for (double opt : {0.5, qor_missing_value('.')}) {
    m = at(1.0, {0.0, 0.0}, opt, 0, [](NlpProblem* p) {
      p->absconv = -1e300, p->absgconv = 1.0, p->absfconv = 0, p->maxiter = 100, p->maxfunc = 1e9;
      p->maxtime = 1e300, p->absxconv = p->fconv = p->gconv = p->xconv = p->fconv2 = p->gconv2 = -1;
      p->iters = 1, p->fdrv = p->f, p->fsize = 1;
      return znlptrm(p, 1);
    });
    EXPECT_EQ(m.rc, qor_is_missing(opt) ? 3 : 100);
  }
}

// Constraint values for the restoration: c(x) = x1^2 + x2^2 - 1 >= 0.
int circle(NlpProblem* p) {
  p->nlcval[0] = p->x[0] * p->x[0] + p->x[1] * p->x[1] - 1.0;
  return 0;
}
int circle_jac(NlpProblem* p) {
  p->nlcjac[0] = 2 * p->x[0], p->nlcjac[1] = 2 * p->x[1];
  return 0;
}

TEST_F(Checks, FeasibilityRestoration) {
  struct Case {
    const char* what;
    std::vector<double> x;
    double lo1, up1;  // bounds of x1
    bool nonlinear;
    int rc;
  } cases[] = {
      {"nothing violated", {0.5, 2.0}, -10, 10, false, 0},
      {"upper bound by 1", {3.0, 2.0}, -10, 2, false, 0},
      {"outside the unit circle", {0.5, 0.0}, -10, 10, true, 0},
  };
  for (const Case& c : cases) {
    std::vector<double> x;
    double con = 0;
    int rc = 99;
    qor::host::StepReport report;
    auto r = qor::host::run_step(report, [&]() -> int {
      double s = 1.0;
      Harness h(saddle(s));
      NlpProblem* p = h.p();
      h.set_x(c.x);
      p->bounds = 1, p->lceps = 1e-8, p->singular = 1e-8;
      p->lower[0] = c.lo1, p->upper[0] = c.up1;
      if (c.nonlinear) p->nlcon = 1, p->nnlc = 1, p->confn = &circle, p->conjacfn = &circle_jac;
      rc = znlpfnc(p, 1);
      x.assign(p->x, p->x + 2);
      circle(p);
      con = p->nlcval[0];
      return 0;
    });
    EXPECT_FALSE(r.exited) << c.what;
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_LE(x[0], c.up1 + 1e-7 * (std::fabs(c.up1) + 1)) << c.what;
    if (c.nonlinear) {
      EXPECT_GE(con, -1e-8) << c.what;
    }
    if (std::string(c.what) == "nothing violated") {
      EXPECT_EQ(x, c.x);
    }
    if (std::string(c.what) == "upper bound by 1") {
      EXPECT_EQ(x[1], 2.0) << "only x1 moves";
    }
  }
}

// The Newton direction (1, -0.001) from (0.5, 0.5) in the unit box with the
// gradient (0, 1) hits x1's upper bound at 0.5; bending it toward steepest
// descent reaches about 1 before x2's lower bound, so the bent direction is
// taken. A direction already along steepest descent stays.
TEST_F(Checks, ProjectedNewtonStep) {
  struct Case {
    double d[2];
    int rc;
  } cases[] = {{{1.0, -0.001}, 2}, {{0.001, -1.0}, 0}};
  for (const Case& c : cases) {
    int rc = 99;
    std::vector<double> dir;
    double lim = 0;
    qor::host::StepReport report;
    auto r = qor::host::run_step(report, [&]() -> int {
      Harness h(saddle(1.0));
      NlpProblem* p = h.p();
      p->bounds = 1, p->lceps = 1e-8;
      for (int i = 0; i < 2; ++i) p->lower[i] = 0, p->upper[i] = 1, p->x0[i] = 0.5, p->x[i] = 0.5;
      p->grad[0] = 0, p->grad[1] = 1;
      p->dir[0] = c.d[0], p->dir[1] = c.d[1];
      double a = 0;
      znlpstpl(p, p->x0, p->dir, &a);
      p->steplim = a;
      rc = znlpprj(p);
      dir.assign(p->dir, p->dir + 2);
      lim = p->steplim;
      return 0;
    });
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(dir, (std::vector<double>{c.d[0], c.d[1]}));
      continue;
    }
    // The bent direction 0.5 (d / |d| - g / |g|) and its feasible step.
    const double dn = std::hypot(c.d[0], c.d[1]);
    const double b0 = 0.5 * c.d[0] / dn, b1 = 0.5 * (c.d[1] / dn - 1.0);
    EXPECT_NEAR(dir[0], b0, 1e-15);
    EXPECT_NEAR(dir[1], b1, 1e-15);
    EXPECT_NEAR(lim, std::min(0.5 / b0, 0.5 / -b1), 1e-15);
  }
}

// The Lagrangian blocks of the covariance hook: f = x1^2 + x2^2 (Hessian
// 2 I) with the active constraint c = x1^2 x2 (Hessian [[2 x2, 2 x1],
// [2 x1, 0]]) and multiplier 1.5 at (1, 2): the Lagrangian Hessian is
// [[2 - 6, -3], [-3, 2]]; projected on the null space z = (1, -4) / sqrt(17)
// of the constraint gradient (4, 1) it is 52 / 17.
int cubic_jac(NlpProblem* p) {
  p->nlcjac[0] = 2 * p->x[0] * p->x[1], p->nlcjac[1] = p->x[0] * p->x[0];
  return 0;
}
int cubic_con(NlpProblem* p) {
  p->nlcval[0] = p->x[0] * p->x[0] * p->x[1] - 2.0;
  return 0;
}
int identity2(NlpProblem* p) {
  p->hess[0] = 2, p->hess[1] = 0, p->hess[2] = 2;
  return 0;
}

TEST_F(Checks, LagrangianBlocksOfTheCovarianceHook) {
  std::vector<double> lag(3), proj(1);
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(saddle(-1.0));
    NlpProblem* p = h.p();
    NlpReportSpec* R = h.r();
    h.set_x({1.0, 2.0});
    p->objfn(p);
    int32_t act[1] = {0};
    double mult[1] = {1.5};
    const double zn = std::sqrt(17.0);
    double z[4] = {1 / zn, 0, -4 / zn, 0};
    p->nlcon = 1, p->nnlc = 1, p->nlc = 0, p->feasmode = 1;
    p->nactc = 1, p->nactb = 0, p->actlist = act, p->lagmult = mult, p->zbasis = z;
    p->confn = &cubic_con, p->conjacfn = &cubic_jac;
    cubic_jac(p);
    int32_t fi[2] = {0, 1};
    p->freeidx = fi;
    R->reqhess = 1, R->hessfn2 = &identity2;
    znlpcma(p, 1);
    int32_t dir[13];
    nlp::util_seek(R->utilfile, 0.0);
    nlp::util_read(R->utilfile, dir, sizeof dir);
    EXPECT_GE(dir[2], 0);
    EXPECT_GE(dir[3], 0);
    if (dir[2] < 0 || dir[3] < 0) return 0;
    nlp::util_seek(R->utilfile, dir[2] + 40.0);
    nlp::util_read(R->utilfile, lag.data(), 24);
    nlp::util_seek(R->utilfile, dir[3] + 40.0);
    nlp::util_read(R->utilfile, proj.data(), 8);
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
  EXPECT_NEAR(lag[0], -4.0, 1e-5);
  EXPECT_NEAR(lag[1], -3.0, 1e-5);
  EXPECT_NEAR(lag[2], 2.0, 1e-5);
  EXPECT_NEAR(proj[0], 52.0 / 17.0, 1e-5);
}

}  // namespace
