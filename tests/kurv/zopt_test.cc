// The bounded optimizer on problems with closed-form answers: the sweep of a
// bordered crossproducts matrix, the line search's edge cases, and the
// least-squares distance to a target point under linear inequalities, whose
// solution and multipliers follow from the KKT conditions by hand.
#include "kurv/zopt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/hostcore.h"

namespace qor::kurv {
namespace {

// The sweep runs on the host's kernel.
class zswpn_test : public ::testing::Test {
 protected:
  void SetUp() override { host_.attach(); }
  host::HostCore host_;
};

TEST_F(zswpn_test, BorderedCrossproductsGiveInverseSolutionAndResidual) {
  // x = (1, 2, 3, 4), y = (2, 3, 5, 6), no intercept: X'X = 30, X'y = 49,
  // y'y = 74; b = 49/30, SSE = 74 - 49^2/30.
  std::vector<double> a = {30, 49, 74};
  std::vector<char> st(2);
  ASSERT_EQ(zswpn(a.data(), nullptr, 1, 2, 1e-12, st.data()), 1);
  EXPECT_EQ(st[0], '1');
  EXPECT_NEAR(a[0], 1.0 / 30, 1e-15);
  EXPECT_NEAR(a[1], 49.0 / 30, 1e-14);
  EXPECT_NEAR(a[2], 74 - 49.0 * 49 / 30, 1e-12);
}

TEST_F(zswpn_test, ScalingKeepsHugeAndZeroMatricesInRange) {
  // Diagonal 1e200 (its square would overflow): the inverse is 1e-200.
  std::vector<double> big = {1e200, 0, 4e200};
  std::vector<char> st(2);
  ASSERT_EQ(zswpn(big.data(), nullptr, 2, 2, 1e-12, st.data()), 2);
  EXPECT_NEAR(big[0] * 1e200, 1.0, 1e-14);
  EXPECT_NEAR(big[2] * 1e200, 0.25, 1e-14);
  // A zero matrix: nothing swept.
  std::vector<double> zero = {0, 0, 0};
  EXPECT_EQ(zswpn(zero.data(), nullptr, 2, 2, 1e-12, st.data()), 0);
  EXPECT_EQ(st[0], '0');
  EXPECT_EQ(st[1], '0');
  // A pivot left out by the selection is marked '2'.
  std::vector<double> two = {2, 0, 5};
  const char select[] = {'0', '1'};
  EXPECT_EQ(zswpn(two.data(), select, 2, 2, 1e-12, st.data()), 1);
  EXPECT_EQ(st[0], '2');
  EXPECT_NEAR(two[2], 0.2, 1e-15);
}

// The line search on f(alpha) = (x - 1)^2 along x = x0 - alpha d.
double parabola(void* ctx) {
  const double x = *static_cast<double*>(ctx);
  return (x - 1) * (x - 1);
}

TEST(zlnsrch, HalvingEdgeCases) {
  double x = 0;
  const double x0 = 0, d = -4, g = 0;   // the full step overshoots to 4
  ZoptLineSearch ls;
  ls.ctx = &x;
  ls.eval_fn = parabola;
  ls.grad = &g;
  ls.f0 = 1;
  ls.maxcount = 0;
  // No halving allowed: the entry step is taken as it is.
  EXPECT_EQ(zlnsrch(&d, &x, &x0, 1, &ls), 1);
  EXPECT_EQ(x, 4);
  // Halvings until the objective falls: 4 (f 9), 2 (f 1, not below f0), 1.
  ls.alpha = 1;
  ls.maxcount = 10;
  EXPECT_EQ(zlnsrch(&d, &x, &x0, 1, &ls), 1);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(ls.count, 2);
  EXPECT_EQ(ls.alpha_last, 0.25);
  // A direction of norm 0 never lowers the objective: it fails.
  const double none = 0;
  x = 3;
  const double at = 3;
  ls.alpha = 1;
  ls.f0 = 4;
  EXPECT_EQ(zlnsrch(&none, &x, &at, 1, &ls), 0);
}

// Least squares to a target t: f = sum (x - t)^2, J = I; the bordered matrix
// [I, g; g', f] with g = x - t (half the gradient).
struct Target {
  std::vector<double> t;
  std::vector<double> values;   // constraint values
  std::vector<std::vector<std::pair<int, double>>> rows;  // c_k(x) = sum a x + b
  std::vector<double> consts;
  double coef_store[8];
};

int tobj(ZoptControl* z) {
  auto* p = static_cast<Target*>(z->user);
  double f = 0;
  for (int i = 0; i < z->nparm; ++i) f += (z->params[i] - p->t[static_cast<size_t>(i)]) * (z->params[i] - p->t[static_cast<size_t>(i)]);
  z->obj = f;
  z->nobs = 10;
  return 0;
}
int tgrad(ZoptControl* z) {
  auto* p = static_cast<Target*>(z->user);
  const int n = z->nparm;
  double f = 0;
  for (int i = 0; i < n; ++i) {
    const double g = z->params[i] - p->t[static_cast<size_t>(i)];
    z->grad_row[static_cast<size_t>(i)] = g;
    z->xpx[zpk(n, i)] = g;
    f += g * g;
  }
  z->grad_row[static_cast<size_t>(n)] = f;
  z->xpx[zpk(n, n)] = f;
  return 0;
}
int thess(ZoptControl* z) {
  const int n = z->nparm;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) z->xpx[zpk(i, j)] = i == j ? 1 : 0;
  return 0;
}
int tcon(ZoptControl* z) {
  auto* p = static_cast<Target*>(z->user);
  for (size_t k = 0; k < p->rows.size(); ++k) {
    double v = p->consts[k];
    for (const auto& [j, a] : p->rows[k]) v += a * z->params[j];
    p->values[k] = v;
  }
  return 0;
}

struct KktCase {
  const char* what;
  std::vector<double> start, target;
  std::vector<std::vector<std::pair<int, double>>> rows;
  std::vector<double> consts;
  char method;
  std::vector<double> solution;
  std::vector<double> multipliers;   // of the active constraints, working-set order
};

class zopt_kkt : public ::testing::TestWithParam<KktCase> {};

TEST_P(zopt_kkt, SolutionActiveSetAndMultipliers) {
  host::HostCore host;
  host.attach();
  const KktCase& c = GetParam();
  const int n = static_cast<int>(c.start.size());
  Target p;
  p.t = c.target;
  p.rows = c.rows;
  p.consts = c.consts;
  p.values.assign(c.rows.size(), 0);
  std::vector<double> x = c.start;
  ZoptControl z;
  z.nparm = n;
  z.user = &p;
  z.method = c.method;
  // As KURV sets them: an objective of 0 is an exact fit; the relative
  // offset cannot fall far below sqrt(machine precision) when the
  // objective stays away from 0 (its decreases drown in rounding).
  z.conv_tol = 1e-7;
  z.obj_floor = 1e-12;
  z.sweep_tol = 1e-12;
  z.print_level = 1;
  ASSERT_EQ(zoptcnt(0, static_cast<int>(c.rows.size()), &z), 0);
  int store = 0;
  for (size_t k = 0; k < c.rows.size(); ++k) {
    std::vector<int32_t> parm;
    std::vector<double*> coef;
    for (const auto& [j, a] : c.rows[k]) {
      p.coef_store[store] = a;
      parm.push_back(j);
      coef.push_back(&p.coef_store[store++]);
    }
    ASSERT_EQ(zoptac(parm.data(), coef.data(), static_cast<int>(parm.size()), &p.values[k], 1, static_cast<int>(k),
                     nullptr, &z),
              0);
  }
  ASSERT_EQ(zoptsu(&z), 0);
  z.lsearch.maxcount = 20;
  z.params = x.data();
  z.obj_fn = tobj;
  z.grad_fn = tgrad;
  z.hess_fn = thess;
  z.con_fn = tcon;
  z.conjac_fn = [](ZoptControl* zc) { return tcon(zc); };
  ASSERT_EQ(zopt(&z), 0) << "term " << z.term_code;
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x[static_cast<size_t>(i)], c.solution[static_cast<size_t>(i)], 1e-7) << i;
  ASSERT_EQ(z.work.nactive, static_cast<int>(c.multipliers.size()));
  zoptmult(&z);
  for (size_t k = 0; k < c.multipliers.size(); ++k) EXPECT_NEAR(z.work.lagr[k], c.multipliers[k], 1e-6) << k;
}

// KKT by hand: g = x - t = A' lambda over the active rows, lambda >= 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, zopt_kkt,
    ::testing::Values(
        // x0 <= 1 (c = 1 - x0, A = (-1, 0)): x = (1, 1); g = (-2, 0) = -lambda.
        KktCase{"simple_bound_line_search", {0, 0}, {3, 1}, {{{0, -1.0}}}, {1}, 'S', {1, 1}, {2}},
        KktCase{"simple_bound_marquardt", {0, 0}, {3, 1}, {{{0, -1.0}}}, {1}, 'M', {1, 1}, {2}},
        // x1 <= x0 (c = x0 - x1, A = (1, -1)) with t = (0, 2): x = (1, 1), g = (1, -1), lambda 1.
        KktCase{"between_parameters", {0, 0}, {0, 2}, {{{0, 1.0}, {1, -1.0}}}, {0}, 'S', {1, 1}, {1}},
        // A start outside x0 >= 2 (c = x0 - 2) with t inside the bound: the
        // bound is left again, no multiplier.
        KktCase{"start_outside_bound_not_active", {0, 0}, {5, 1}, {{{0, 1.0}}}, {-2}, 'S', {5, 1}, {}},
        // Two bounds active at a corner: x0 <= 1, x1 <= 0 with t = (3, 2):
        // lambda = (2, 2).
        KktCase{"corner", {0, -1}, {3, 2}, {{{0, -1.0}}, {{1, -1.0}}}, {1, 0}, 'S', {1, 0}, {2, 2}}),
    [](const ::testing::TestParamInfo<KktCase>& i) { return std::string(i.param.what); });

}  // namespace
}  // namespace qor::kurv

namespace qor::kurv {
namespace {

// Rosenbrock's function as least squares, r = (10 (x1 - x0^2), 1 - x0):
// the gradient row J'r is all the callbacks give; the second derivatives
// come from the quasi-Newton update (with a difference restart first).
int rb_obj(ZoptControl* z) {
  const double* x = z->params;
  const double r1 = 10 * (x[1] - x[0] * x[0]), r2 = 1 - x[0];
  z->obj = r1 * r1 + r2 * r2;
  z->nobs = 2;
  return 0;
}
int rb_grad(ZoptControl* z) {
  const double* x = z->params;
  const double r1 = 10 * (x[1] - x[0] * x[0]), r2 = 1 - x[0];
  z->grad_row[0] = -20 * x[0] * r1 - r2;
  z->grad_row[1] = 10 * r1;
  z->grad_row[2] = r1 * r1 + r2 * r2;
  return 0;
}
int rb_hess(ZoptControl*) { return 1; }   // never called in quasi-Newton mode

TEST(zopt_qn, QuasiNewtonSecondDerivativesReachTheMinimum) {
  host::HostCore host;
  host.attach();
  std::vector<double> x = {-1.2, 1};
  for (char method : {'S', 'M'}) {
    x = {-1.2, 1};
    ZoptControl z;
    z.nparm = 2;
    z.method = method;
    z.qn_hessian = 1;
    z.conv_tol = 1e-8;
    z.obj_floor = 1e-20;
    z.sweep_tol = 1e-12;
    z.maxiter = 500;
    ASSERT_EQ(zoptcnt(0, 0, &z), 0);
    ASSERT_EQ(zoptsu(&z), 0);
    z.lsearch.maxcount = 30;
    z.params = x.data();
    z.obj_fn = rb_obj;
    z.grad_fn = rb_grad;
    z.hess_fn = rb_hess;
    ASSERT_EQ(zopt(&z), 0) << method << " term " << z.term_code;
    EXPECT_NEAR(x[0], 1, 1e-5) << method;
    EXPECT_NEAR(x[1], 1, 1e-5) << method;
  }
}

TEST(znupdat, BfgsUpdateSatisfiesTheSecantCondition) {
  // H = I, s = x - x_prev = (1, 2), unridged: w = g_prev with H s = -g_prev.
  std::vector<double> h = {1, 0, 1};
  const double xp[2] = {0, 0}, x[2] = {1, 2}, gp[2] = {-1, -2}, g[2] = {3, 1};
  double work[4];
  ASSERT_EQ(znupdat(h.data(), xp, x, gp, g, work, 2, 0), 0);
  // The updated H maps s to y = g - g_prev = (4, 3).
  EXPECT_NEAR(h[0] * 1 + h[1] * 2, 4, 1e-12);
  EXPECT_NEAR(h[1] * 1 + h[2] * 2, 3, 1e-12);
  // No curvature along s (y . s <= 0): the update is refused.
  const double g2[2] = {-2, -2.5};
  std::vector<double> h2 = {1, 0, 1};
  EXPECT_EQ(znupdat(h2.data(), xp, x, gp, g2, work, 2, 0), 1);
}

}  // namespace
}  // namespace qor::kurv
