// Line searches 1 to 9 on a table of one-dimensional problems (and one
// two-dimensional line): each accepted step must meet the method's own
// acceptance conditions, steps that must shrink by orders of magnitude must
// shrink, and objectives that fail (missing values, the math-error trap)
// beyond some step must never give an accepted failed point.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nlp/znlp.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/nlp_harness.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

struct Line {
  std::string name;
  std::vector<double> x0, dir;
  double fexpdec;  // expected decrease steering the first trial step
  // f and gradient; false outside the domain.
  bool (*f)(const double* x, double* v);
  void (*g)(const double* x, double* gr);
  // Methods that by their rules give up on this line (restoring the start).
  std::vector<int> gives_up = {};
};

// (x - 3)^2 from 0: the minimum lies at t = 3.
bool quad_f(const double* x, double* v) { return *v = (x[0] - 3) * (x[0] - 3), true; }
void quad_g(const double* x, double* g) { g[0] = 2 * (x[0] - 3); }
// 1e6 (x - 1e-4)^2 from 0 with a first step near 1: the step must shrink
// by four orders of magnitude.
bool steep_f(const double* x, double* v) { return *v = 1e6 * (x[0] - 1e-4) * (x[0] - 1e-4), true; }
void steep_g(const double* x, double* g) { g[0] = 2e6 * (x[0] - 1e-4); }
// -log(1 - x) - 3x: undefined from x = 1 on (the callback reports a
// failure, as the math-error trap does); minimum at 2/3.
bool log_f(const double* x, double* v) {
  if (!(x[0] < 1)) return false;
  *v = -std::log(1 - x[0]) - 3 * x[0];
  return true;
}
void log_g(const double* x, double* g) { g[0] = 1 / (1 - x[0]) - 3; }
// (x - 0.3)^2, undefined beyond 0.5; the first trial step 1 fails.
bool near_f(const double* x, double* v) {
  if (x[0] > 0.5) return false;
  *v = (x[0] - 0.3) * (x[0] - 0.3);
  return true;
}
void near_g(const double* x, double* g) { g[0] = 2 * (x[0] - 0.3); }
// exp(x) - 1000 x from 0: the minimum at log(1000) = 6.9 is far beyond the
// first step; the searches must grow the step.
bool far_f(const double* x, double* v) { return *v = std::exp(x[0]) - 1000 * x[0], true; }
void far_g(const double* x, double* g) { g[0] = std::exp(x[0]) - 1000; }
// Rosenbrock along its steepest-descent direction from (-1.2, 1).
bool rosen_f(const double* x, double* v) {
  *v = 100 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1 - x[0]) * (1 - x[0]);
  return true;
}
void rosen_g(const double* x, double* g) {
  g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
  g[1] = 200 * (x[1] - x[0] * x[0]);
}

std::vector<Line> lines() {
  return {{"Quadratic", {0.0}, {1.0}, 9.0, quad_f, quad_g},
          // Method 9 (no slope) shrinks by 0.618 at most 11 times.
          {"ShrinkByOrders", {0.0}, {1.0}, 100.0, steep_f, steep_g, {9}},
          // Methods 4 and 5 extrapolate into the undefined region and their
          // fallback gives up when f still falls at twice its first step;
          // method 7 fails on an undefined trial point.
          {"FailsBeyondDomain", {0.0}, {1.0}, 10.0, log_f, log_g, {4, 5, 7}},
          // Method 5 lands a rounding short of the minimum, extrapolates into
          // the undefined region, and its fallback gives up as above.
          {"FailsNearMinimum", {0.0}, {1.0}, 9.0, near_f, near_g, {5, 7}},
          {"FarMinimum", {0.0}, {1.0}, 1.0, far_f, far_g},
          {"RosenbrockSteepest", {-1.2, 1.0}, {215.6 / 232.87, 88.0 / 232.87}, 20.0, rosen_f, rosen_g}};
}

struct Case {
  Line line;
  int method;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.line.name << " method " << c.method; }

Objective objective_of(const Line& l) {
  Objective o;
  o.n = static_cast<int>(l.x0.size());
  o.value = [l](const double* x, double* v) { return l.f(x, v); };
  o.gradient = [l](const double* x, double* g) { l.g(x, g); };
  return o;
}

// Poses the line search as a technique does: x0, f, gradient in grad and
// nwork, the direction, steplim; lsprecision mu-steers the tests.
void pose(Harness& h, const Line& l, double lsprec) {
  NlpProblem* p = h.p();
  h.set_x(l.x0);
  ASSERT_TRUE(h.evaluate());
  for (int i = 0; i < p->n; ++i) p->x0[i] = l.x0[i], p->dir[i] = l.dir[i];
  l.g(p->x, p->grad);
  for (int i = 0; i < p->n; ++i) p->nwork[i] = p->grad[i];
  znlpgmx(p, 0, nullptr);
  p->fdrv = p->f;
  p->fexpdec = l.fexpdec;
  p->lsprecision = lsprec;
  p->derlev = 1;
  p->steplim = 1.7976931348623157e308;
}

// The nine searches by method number (9 is not selectable by LINESEARCH).
NlpFn method(int m) {
  static const NlpFn all[] = {znlpls1, znlpls2, znlpls3, znlpls4, znlpls5,
                              znlpls6, znlpls7, znlpls8, znlpls9};
  return all[m - 1];
}

double dot(const double* a, const double* b, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

class LineSearchTest : public qor::test::HostTest, public ::testing::WithParamInterface<Case> {};

TEST_P(LineSearchTest, AcceptedStepMeetsTheMethodsConditions) {
  const Case& c = GetParam();
  Harness h(objective_of(c.line));
  NlpProblem* p = h.p();
  pose(h, c.line, 0.4);
  const int n = p->n;
  const double f0 = p->f, g0 = dot(p->nwork, p->dir, n);
  const double mu = std::min(0.1, 0.5 * p->lsprecision);
  ASSERT_LT(g0, 0.0);
  const int rc = method(c.method)(p);
  const auto& up = c.line.gives_up;
  if (std::find(up.begin(), up.end(), c.method) != up.end()) {
    EXPECT_NE(rc, 0);
    for (int i = 0; i < n; ++i) EXPECT_EQ(p->x[i], c.line.x0[i]);
    EXPECT_EQ(p->f, f0);
    EXPECT_EQ(p->prevstep, 0.0);
    return;
  }
  ASSERT_EQ(rc, 0) << "method " << c.method;
  EXPECT_EQ(p->nlsrch, 1);
  const double t = p->prevstep;
  ASSERT_GT(t, 0.0);
  std::vector<double> xt(n);
  for (int i = 0; i < n; ++i) {
    xt[i] = p->x0[i] + t * p->dir[i];
    EXPECT_DOUBLE_EQ(p->x[i], xt[i]);
  }
  double ft;
  ASSERT_TRUE(c.line.f(xt.data(), &ft));  // never a failed point
  EXPECT_DOUBLE_EQ(p->f, ft);
  EXPECT_LE(ft, f0);
  std::vector<double> gt(n);
  c.line.g(xt.data(), gt.data());
  const double g1 = dot(gt.data(), p->dir, n);
  switch (c.method) {
    case 1:
    case 2:
    case 3:
      // Armijo and the curvature condition on the slope.
      EXPECT_LE(ft - f0, mu * t * g0);
      // After a failed evaluation the best point so far is taken, which
      // need not pass the curvature test.
      if (c.line.name.rfind("Fails", 0) != 0) {
        EXPECT_GE(g1, p->lsprecision * g0);
      }
      for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(p->grad[i], gt[i]);
      break;
    case 4:
    case 5:
      // A point below the start found by extrapolation and cubic steps.
      EXPECT_LT(ft, f0);
      for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(p->grad[i], gt[i]);
      break;
    case 7: {
      // Goldstein: enough decrease, and not too much unless bisection ended.
      EXPECT_GE(f0 - ft, mu * t * -g0 * (1 - 1e-12));
      break;
    }
    case 6:
    case 8:
      // With derivatives the accepted point has its gradient evaluated.
      for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(p->grad[i], gt[i]);
      break;
    default:
      break;
  }
  // Steps that shrink by orders of magnitude land near the minimum.
  if (c.line.name == "ShrinkByOrders") {
    EXPECT_LT(t, 1e-3);
  }
  if (c.line.name == "FarMinimum" && c.method != 9) {
    EXPECT_GT(t, 1.0);
  }
}

std::vector<Case> cases() {
  std::vector<Case> v;
  for (const Line& l : lines())
    for (int m = 1; m <= 9; ++m) v.push_back({l, m});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Lines, LineSearchTest, ::testing::ValuesIn(cases()), [](const auto& info) {
  return info.param.line.name + "_ls" + std::to_string(info.param.method);
});

class LineSearchEdgeTest : public qor::test::HostTest {};

TEST_F(LineSearchEdgeTest, UphillDirectionFailsAndRestores) {
  Line l = lines()[0];
  l.dir = {-1.0};
  for (int m : {1, 2, 3, 4, 5, 6, 7, 8}) {
    Harness h(objective_of(l));
    pose(h, l, 0.4);
    NlpProblem* p = h.p();
    h.nobj = 0;
    EXPECT_NE(method(m)(p), 0) << m;
    EXPECT_EQ(p->x[0], 0.0);
    EXPECT_EQ(p->f, 9.0);
    EXPECT_EQ(p->prevstep, 0.0);
    EXPECT_EQ(h.nobj, 0) << m;
  }
}

// The start slope comes from the start gradient the technique copied to
// nwork (methods 1 to 6) or from grad (methods 7 and 8): with a stale
// uphill vector in grad the first kind still moves down (t - 3)^2 from 0,
// the second fails at once without an evaluation.
TEST_F(LineSearchEdgeTest, StartSlopeFromNworkOrFromGrad) {
  const Line l = lines()[0];
  for (int m = 1; m <= 8; ++m) {
    Harness h(objective_of(l));
    pose(h, l, 0.4);
    NlpProblem* p = h.p();
    p->grad[0] = -p->nwork[0];
    h.nobj = 0;
    const int rc = method(m)(p);
    if (m <= 6) {
      EXPECT_EQ(rc, 0) << m;
      EXPECT_GT(p->x[0], 0.0) << m;
      EXPECT_LT(p->f, 9.0) << m;
    } else {
      EXPECT_NE(rc, 0) << m;
      EXPECT_EQ(p->x[0], 0.0) << m;
      EXPECT_EQ(h.nobj, 0) << m;
    }
  }
}

TEST_F(LineSearchEdgeTest, ZeroStepLimitLeavesThePointWhereItIs) {
  Line l = lines()[0];
  for (int m = 6; m <= 9; ++m) {
    Harness h(objective_of(l));
    pose(h, l, 0.4);
    NlpProblem* p = h.p();
    p->steplim = 0.0;
    EXPECT_EQ(method(m)(p), 0);
    EXPECT_EQ(p->prevstep, 0.0);
    EXPECT_EQ(p->x[0], 0.0);
  }
}

TEST_F(LineSearchEdgeTest, TwoSidedCurvatureInterpolatesBack) {
  // Newton step 3 on (x - 3)^2 + (x - 3)^4 / 10 with first step 4: the
  // slope at 4 turns positive; LSPRECISION 0.05 makes method 2 go back
  // below 4, LSPRECISION 0.4 accepts a step at once.
  Line l{"Overshoot", {0.0}, {1.0}, 0.0,
         [](const double* x, double* v) {
           const double d = x[0] - 3;
           return *v = d * d + d * d * d * d / 10, true;
         },
         [](const double* x, double* g) {
           const double d = x[0] - 3;
           g[0] = 2 * d + 0.4 * d * d * d;
         }};
  Harness h(objective_of(l));
  pose(h, l, 0.05);
  NlpProblem* p = h.p();
  p->instep = 4.0;
  p->fexpdec = 1e9;  // first trial step 10, capped by INSTEP at 4
  const double g0 = -(6 + 0.4 * 27);
  ASSERT_EQ(znlpls2(p), 0);
  double g[1];
  l.g(p->x, g);
  EXPECT_LE(std::fabs(g[0]), 0.05 * std::fabs(g0));
  EXPECT_LT(p->prevstep, 4.0);
  // One-sided at 0.4: the step 4 itself passes (slope 2.4 >= 0.4 g0).
  Harness h2(objective_of(l));
  pose(h2, l, 0.4);
  h2.p()->instep = 4.0;
  h2.p()->fexpdec = 1e9;
  ASSERT_EQ(znlpls2(h2.p()), 0);
  EXPECT_EQ(h2.p()->prevstep, 4.0);
}

TEST_F(LineSearchEdgeTest, SelectionBindsTheRoutines) {
  EXPECT_EQ(znlplsel(0), &znlpls2);
  EXPECT_EQ(znlplsel(2), &znlpls2);
  EXPECT_EQ(znlplsel(11), &znlpls2);
  EXPECT_EQ(znlplsel(12), &znlpls2);
  EXPECT_EQ(znlplsel(99), &znlpls2);
  EXPECT_EQ(znlplsel(1), &znlpls1);
  EXPECT_EQ(znlplsel(5), &znlpls5);
  EXPECT_EQ(znlplsel(8), &znlpls8);
}

TEST_F(LineSearchEdgeTest, FifthSearchReleasesInstep) {
  Line l = lines()[0];
  Harness h(objective_of(l));
  pose(h, l, 0.4);
  NlpProblem* p = h.p();
  p->instep = 0.5;
  p->nlsrch = 4;
  ASSERT_EQ(znlpls2(p), 0);
  EXPECT_EQ(p->nlsrch, 5);
  EXPECT_EQ(p->instep, 1.0);
}

}  // namespace

namespace {

// Residual lines for the least-squares searches: residuals, Jacobian rows.
struct ResLine {
  std::string name;
  int n, m;
  std::vector<double> x0;
  void (*r)(const double* x, double* out);
  void (*J)(const double* x, double* out);  // m x n
};

// Linear residuals A x - b: the quartic model is exact (a quadratic).
void lin_r(const double* x, double* r) {
  r[0] = 2 * x[0] + x[1] - 1, r[1] = x[0] - 3 * x[1] + 2, r[2] = x[0] + x[1];
}
void lin_J(const double*, double* J) {
  const double a[] = {2, 1, 1, -3, 1, 1};
  for (int k = 0; k < 6; ++k) J[k] = a[k];
}
void ros_r(const double* x, double* r) { r[0] = 10 * (x[1] - x[0] * x[0]), r[1] = 1 - x[0]; }
void ros_J(const double* x, double* J) { J[0] = -20 * x[0], J[1] = 10, J[2] = -1, J[3] = 0; }

class LsqSearchTest : public qor::test::HostTest, public ::testing::WithParamInterface<int> {};

TEST_P(LsqSearchTest, QuarticModelSearchesAcceptDescentSteps) {
  const int which = GetParam();
  for (const ResLine& L : {ResLine{"Linear", 2, 3, {3.0, -2.0}, lin_r, lin_J},
                           ResLine{"Rosenbrock", 2, 2, {-1.2, 1.0}, ros_r, ros_J}}) {
    Objective o;
    o.n = L.n, o.m = L.m;
    o.resid = [L](const double* x, double* r) { return L.r(x, r), true; };
    o.gradient = [L](const double* x, double* g) {
      std::vector<double> r(L.m), J(L.m * L.n);
      L.r(x, r.data()), L.J(x, J.data());
      for (int j = 0; j < L.n; ++j) {
        g[j] = 0;
        for (int i = 0; i < L.m; ++i) g[j] += J[i * L.n + j] * r[i];
      }
    };
    Harness h(o);
    NlpProblem* p = h.p();
    h.set_x(L.x0);
    ASSERT_TRUE(h.evaluate());
    // The technique's part: the Gauss-Newton direction, J dir, the slope.
    std::vector<double> r(L.m), J(L.m * L.n);
    L.r(p->x, r.data()), L.J(p->x, J.data());
    double jtj[4] = {0, 0, 0, 0}, jtr[2] = {0, 0};
    for (int i = 0; i < L.m; ++i)
      for (int a = 0; a < 2; ++a) {
        jtr[a] += J[i * 2 + a] * r[i];
        for (int b = 0; b < 2; ++b) jtj[a * 2 + b] += J[i * 2 + a] * J[i * 2 + b];
      }
    const double det = jtj[0] * jtj[3] - jtj[1] * jtj[2];
    p->dir[0] = -(jtj[3] * jtr[0] - jtj[1] * jtr[1]) / det;
    p->dir[1] = -(-jtj[2] * jtr[0] + jtj[0] * jtr[1]) / det;
    for (int i = 0; i < 2; ++i) p->x0[i] = p->x[i], p->nwork[i] = p->grad[i] = jtr[i];
    for (int i = 0; i < L.m; ++i) p->lsqwork[L.m + i] = J[i * 2] * p->dir[0] + J[i * 2 + 1] * p->dir[1];
    znlpgmx(p, 0, nullptr);
    p->fdrv = p->f;
    const double f0 = p->f, g0 = jtr[0] * p->dir[0] + jtr[1] * p->dir[1];
    p->fexpdec = std::fabs(f0 / 20);
    p->lsprecision = 0.4;
    ASSERT_EQ(which == 11 ? znlpl11(p) : znlpl12(p), 0) << L.name;
    const double t = p->prevstep;
    ASSERT_GT(t, 0.0) << L.name;
    std::vector<double> xt = {p->x0[0] + t * p->dir[0], p->x0[1] + t * p->dir[1]};
    EXPECT_DOUBLE_EQ(p->x[0], xt[0]);
    std::vector<double> rt(L.m);
    L.r(xt.data(), rt.data());
    double ft = 0;
    for (int i = 0; i < L.m; ++i) {
      EXPECT_DOUBLE_EQ(p->fvec[i], rt[i]) << L.name;
      ft += 0.5 * rt[i] * rt[i];
    }
    EXPECT_DOUBLE_EQ(p->f, ft);
    EXPECT_LT(ft, f0) << L.name;
    if (which == 12) {
      EXPECT_LE(ft - f0, std::min(0.1, 0.2) * t * g0);
    }
    // Linear residuals: the Gauss-Newton step 1 is the exact minimum.
    if (L.name == "Linear") {
      EXPECT_NEAR(t, 1.0, 1e-8);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, LsqSearchTest, ::testing::Values(11, 12));

}  // namespace
