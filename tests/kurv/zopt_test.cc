// The bounded optimizer on problems with closed-form answers: the sweep of a
// bordered crossproducts matrix, the line search's edge cases, and the
// least-squares distance to a target point under linear inequalities, whose
// solution and multipliers follow from the KKT conditions by hand.
#include "kurv/otblib.h"
#include "kurv/zopt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "host/hostcore.h"
#include "host/log.h"
#include "host/print_file.h"
#include "classlib/ztrebdf.h"
#include "kurv/zpsmat.h"
#include "host/log.h"
#include "host/step.h"
#include "numeric/zsvd.h"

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
  double weight = 1;   // the objective's unit: f = weight sum (x - t)^2
};

int tobj(ZoptControl* z) {
  auto* p = static_cast<Target*>(z->user);
  double f = 0;
  for (int i = 0; i < z->nparm; ++i) f += (z->params[i] - p->t[static_cast<size_t>(i)]) * (z->params[i] - p->t[static_cast<size_t>(i)]);
  z->obj = p->weight * f;
  z->nobs = 10;
  return 0;
}
int tgrad(ZoptControl* z) {
  auto* p = static_cast<Target*>(z->user);
  const int n = z->nparm;
  double f = 0;
  for (int i = 0; i < n; ++i) {
    const double g = z->params[i] - p->t[static_cast<size_t>(i)];
    z->grad_row[static_cast<size_t>(i)] = p->weight * g;
    z->xpx[zpk(n, i)] = p->weight * g;
    f += p->weight * g * g;
  }
  z->grad_row[static_cast<size_t>(n)] = f;
  z->xpx[zpk(n, n)] = f;
  return 0;
}
int thess(ZoptControl* z) {
  const double w = static_cast<Target*>(z->user)->weight;
  const int n = z->nparm;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) z->xpx[zpk(i, j)] = i == j ? w : 0;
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
  // A case in other units: the parameters' unit (the solution is judged
  // to 1e-7 of it), the objective's, and the multipliers' (1e-6 of it).
  double unit = 1, weight = 1, mult_unit = 1;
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
  p.weight = c.weight;
  p.values.assign(c.rows.size(), 0);
  std::vector<double> x = c.start;
  ZoptControl z;
  z.nparm = n;
  z.user = &p;
  z.method = c.method;
  // As KURV sets them: an objective of 0 is an exact fit; the relative
  // offset cannot fall far below sqrt(machine precision) when the
  // objective stays away from 0 (its decreases drown in rounding).
  // (and, as KURV does, in the objective's unit).
  z.conv_tol = 1e-7;
  z.obj_floor = 1e-12 * c.weight * c.unit * c.unit;
  z.change_guard = 1e-6 * c.weight * c.unit * c.unit;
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
  for (int i = 0; i < n; ++i)
    EXPECT_NEAR(x[static_cast<size_t>(i)], c.solution[static_cast<size_t>(i)], 1e-7 * c.unit) << i;
  ASSERT_EQ(z.work.nactive, static_cast<int>(c.multipliers.size()));
  zoptmult(&z);
  for (size_t k = 0; k < c.multipliers.size(); ++k)
    EXPECT_NEAR(z.work.lagr[k], c.multipliers[k], 1e-6 * c.mult_unit) << k;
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
        KktCase{"corner", {0, -1}, {3, 2}, {{{0, -1.0}}, {{1, -1.0}}}, {1, 0}, 'S', {1, 0}, {2, 2}},
        // The corner in other units: the parameters (and the constraints'
        // constants) times 1e-12 and 1e12, whose violations and active
        // values are judged against the constraints' sizes; the objective
        // times 1e-20 and 1e20, whose penalty weight follows it; the
        // constraints' coefficients times 1e-13, whose rows stay
        // independent. The multipliers carry the objective's unit over the
        // constraints'.
        KktCase{"corner_parameters_small", {0, -1e-12}, {3e-12, 2e-12}, {{{0, -1.0}}, {{1, -1.0}}}, {1e-12, 0}, 'S',
                {1e-12, 0}, {2e-12, 2e-12}, 1e-12, 1, 1e-12},
        KktCase{"corner_parameters_large", {0, -1e12}, {3e12, 2e12}, {{{0, -1.0}}, {{1, -1.0}}}, {1e12, 0}, 'M',
                {1e12, 0}, {2e12, 2e12}, 1e12, 1, 1e12},
        KktCase{"corner_objective_small", {0, -1}, {3, 2}, {{{0, -1.0}}, {{1, -1.0}}}, {1, 0}, 'S', {1, 0},
                {2e-20, 2e-20}, 1, 1e-20, 1e-20},
        KktCase{"corner_objective_large", {0, -1}, {3, 2}, {{{0, -1.0}}, {{1, -1.0}}}, {1, 0}, 'M', {1, 0},
                {2e20, 2e20}, 1, 1e20, 1e20},
        KktCase{"corner_coefficients_small", {0, -1}, {3, 2}, {{{0, -1e-13}}, {{1, -1e-13}}}, {1e-13, 0}, 'S',
                {1, 0}, {2e13, 2e13}, 1, 1, 1e13}),
    [](const ::testing::TestParamInfo<KktCase>& i) { return std::string(i.param.what); });

}  // namespace
}  // namespace qor::kurv

namespace qor::kurv {
namespace {

// Rosenbrock's function as least squares, r = (10 (x1 - x0^2), 1 - x0),
// with the parameters written in a unit u (x = u X): the gradient row J'r
// is all the callbacks give; the second derivatives come from the
// quasi-Newton update (with a difference restart first, whose steps must
// follow the parameters' unit).
double rb_unit = 1;
int rb_obj(ZoptControl* z) {
  const double x0 = z->params[0] / rb_unit, x1 = z->params[1] / rb_unit;
  const double r1 = 10 * (x1 - x0 * x0), r2 = 1 - x0;
  z->obj = r1 * r1 + r2 * r2;
  z->nobs = 2;
  return 0;
}
int rb_grad(ZoptControl* z) {
  const double x0 = z->params[0] / rb_unit, x1 = z->params[1] / rb_unit;
  const double r1 = 10 * (x1 - x0 * x0), r2 = 1 - x0;
  z->grad_row[0] = (-20 * x0 * r1 - r2) / rb_unit;
  z->grad_row[1] = 10 * r1 / rb_unit;
  z->grad_row[2] = r1 * r1 + r2 * r2;
  return 0;
}
int rb_hess(ZoptControl*) { return 1; }   // never called in quasi-Newton mode

TEST(zopt_qn, QuasiNewtonSecondDerivativesReachTheMinimum) {
  host::HostCore host;
  host.attach();
  for (double unit : {1.0, 1e-14, 1e14})
    for (char method : {'S', 'M'}) {
      rb_unit = unit;
      std::vector<double> x = {-1.2 * unit, 1 * unit};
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
      ASSERT_EQ(zopt(&z), 0) << method << unit << " term " << z.term_code;
      EXPECT_NEAR(x[0] / unit, 1, 1e-5) << method << unit;
      EXPECT_NEAR(x[1] / unit, 1, 1e-5) << method << unit;
    }
  rb_unit = 1;
}

// The optimizer's own iteration table on y = a exp(b x): six points, a start
// far enough that the first steps overshoot. Each row is a one-row table
// "IterInfo" of its own, inside an "esterr" group.
struct Expo {
  std::vector<double> x = {0, 1, 2, 3, 4, 5};
  std::vector<double> y = {2.1, 2.6, 3.7, 4.9, 6.5, 9.0};
};

double expo_sse(const Expo& e, double a, double b) {
  double s = 0;
  for (size_t i = 0; i < e.x.size(); ++i) s += (e.y[i] - a * std::exp(b * e.x[i])) * (e.y[i] - a * std::exp(b * e.x[i]));
  return s;
}

int eobj(ZoptControl* z) {
  z->obj = expo_sse(*static_cast<Expo*>(z->user), z->params[0], z->params[1]);
  z->nobs = 6;
  return 0;
}
// J'J in the leading block, and the bordered row -J'r with r'r.
int eders(ZoptControl* z, bool hess) {
  const Expo& e = *static_cast<Expo*>(z->user);
  double jj[3] = {0, 0, 0}, jr[2] = {0, 0}, rr = 0;
  for (size_t i = 0; i < e.x.size(); ++i) {
    const double ex = std::exp(z->params[1] * e.x[i]);
    const double j0 = ex, j1 = z->params[0] * e.x[i] * ex, r = e.y[i] - z->params[0] * ex;
    jj[0] += j0 * j0;
    jj[1] += j1 * j0;
    jj[2] += j1 * j1;
    jr[0] += j0 * r;
    jr[1] += j1 * r;
    rr += r * r;
  }
  if (hess) {
    std::copy(jj, jj + 3, z->xpx.begin());
    z->xpx[zpk(2, 0)] = z->xpx[zpk(2, 1)] = 0;
    return 0;
  }
  for (int i = 0; i < 2; ++i) z->grad_row[static_cast<size_t>(i)] = z->xpx[zpk(2, i)] = -jr[i];
  z->grad_row[2] = z->xpx[zpk(2, 2)] = rr;
  return 0;
}

std::vector<nlohmann::json> iteration_tables(char method, int print_level, int details) {
  host::HostCore host;
  host.attach();
  host::set_log_stream(nullptr);
  host::StepReport report;
  Expo e;
  std::vector<double> x = {0.01, 1};
  host::run_step(report, [&]() -> int {
    void* root = nullptr;
    xobinit(&root, 0);
    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7),
                        otb_address(144, kOtbObject, nullptr)};
    qor_otb_call(root, kOtbCreate, 3, mk);
    ZoptControl z;
    z.nparm = 2;
    z.user = &e;
    z.method = method;
    z.conv_tol = 1e-8;
    z.obj_floor = 1e-12;
    z.sweep_tol = 1e-12;
    z.print_level = print_level;
    z.print_details = details;
    z.otb_mgr = mk[2].value.address;
    z.it_template = "stat.kurv.itprint";
    z.parm_names = {"a", "b", "Residual"};
    zoptcnt(0, 0, &z);
    zoptsu(&z);
    z.lsearch.maxcount = 30;
    z.params = x.data();
    z.obj_fn = eobj;
    z.grad_fn = [](ZoptControl* c) { return eders(c, false); };
    z.hess_fn = [](ZoptControl* c) { return eders(c, true); };
    return zopt(&z);
  });
  host::set_log_stream(stderr);
  EXPECT_EQ(report.exit, 0);
  // The fit itself ends at the least-squares estimates.
  EXPECT_NEAR(x[1], 0.299989, 1e-5);
  std::vector<nlohmann::json> out;
  for (const auto& t : report.tables)
    if (t["name"] == "IterInfo") out.push_back(t);
  return out;
}

std::vector<std::string> names(const nlohmann::json& t) {
  std::vector<std::string> v;
  for (const auto& c : t["columns"]) v.push_back(c["name"]);
  return v;
}

double cell(const nlohmann::json& t, const std::string& col) {
  const auto v = names(t);
  const auto at = static_cast<size_t>(std::find(v.begin(), v.end(), col) - v.begin());
  return at < v.size() && t["rows"][0][at].is_number() ? t["rows"][0][at].get<double>() : std::nan("");
}

TEST(znpit, LineSearchRowsShowEachTrialWithItsObjective) {
  const auto tables = iteration_tables('S', 1, 1);
  ASSERT_GE(tables.size(), 2u);
  const Expo e;
  double last_step = 0;
  int last_iter = -1, last_sub = 0;
  for (const auto& t : tables) {
    EXPECT_EQ(t["path"], "stat.kurv.itprint");
    EXPECT_EQ(t["label"], "Iteration Details");
    EXPECT_EQ(t["groups"], nlohmann::json::array({"Estimation Details"}));
    EXPECT_EQ(names(t), (std::vector<std::string>{"Esttype", "Iteration", "Nobs", "R", "Objective", "Subiteration",
                                                  "stepsize", "theta", "RankXPX", "Phi", "ppc", "rpc", "a", "b"}));
    ASSERT_EQ(t["rows"].size(), 1u);
    // The objective shown is the sum of squares at the parameters shown.
    const double sse = expo_sse(e, cell(t, "a"), cell(t, "b"));
    EXPECT_NEAR(cell(t, "Objective"), sse, 1e-12 * sse);
    EXPECT_EQ(cell(t, "Nobs"), 6);
    EXPECT_EQ(cell(t, "RankXPX"), 2);
    // The Gauss-Newton step of a full-rank J'J is a descent direction: its
    // angle with the gradient is below 90 degrees, its slope positive.
    EXPECT_GE(cell(t, "theta"), 0);
    EXPECT_LT(cell(t, "theta"), 90);
    EXPECT_GT(cell(t, "Phi"), 0);
    // Within an iteration the halvings count 1, 2, ... and halve the step.
    const int iter = static_cast<int>(cell(t, "Iteration")), sub = static_cast<int>(cell(t, "Subiteration"));
    EXPECT_GE(iter, 1);
    if (iter == last_iter) {
      EXPECT_EQ(sub, last_sub + 1);
      EXPECT_DOUBLE_EQ(cell(t, "stepsize"), last_step / 2);
    } else {
      EXPECT_EQ(sub, 1);
    }
    last_iter = iter;
    last_sub = sub;
    last_step = cell(t, "stepsize");
    // The largest relative change names its parameter.
    const std::string ppc = t["rows"][0][10];
    EXPECT_TRUE(ppc.find("(a)") != std::string::npos || ppc.find("(b)") != std::string::npos) << ppc;
  }
}

TEST(znpit, MarquardtRowsPerRidgeTrialAndNoTableWithoutManager) {
  const auto tables = iteration_tables('M', 2, 0);
  ASSERT_GE(tables.size(), 1u);
  int last_iter = -1, last_sub = 0;
  for (const auto& t : tables) {
    EXPECT_EQ(names(t), (std::vector<std::string>{"Esttype", "Iteration", "Nobs", "R", "Objective", "Nsubit", "a", "b"}));
    // Each ridge trial after a rejected one: the subiterations count up.
    const int iter = static_cast<int>(cell(t, "Iteration")), sub = static_cast<int>(cell(t, "Nsubit"));
    EXPECT_EQ(sub, iter == last_iter ? last_sub + 1 : 1);
    last_iter = iter;
    last_sub = sub;
  }
  // Without rows asked for (print level 1, no details) and nothing failing,
  // no table is made.
  EXPECT_TRUE(iteration_tables('M', 1, 0).empty());
  EXPECT_TRUE(iteration_tables('S', 1, 0).empty());
}

// Columns by format letter: only the first character of the format counts;
// the p-value letter passes the PVALUE template and no width or decimals;
// the long character letter passes the character length -256, the others
// -32.
TEST(otbinsc, FormatLettersChooseTypeWidthAndTemplate) {
  const auto g = kurv::get_format("g12.4");
  EXPECT_EQ(g.type, kOtbDouble);
  EXPECT_EQ(g.width, 12);
  EXPECT_EQ(g.decimals, 89);
  EXPECT_EQ(g.templ, nullptr);
  const auto p = kurv::get_format("p");
  EXPECT_STREQ(p.templ, "PVALUE");
  EXPECT_EQ(p.type, kOtbDouble);
  EXPECT_EQ(kurv::get_format("l").char_length, -256);
  EXPECT_EQ(kurv::get_format("c").char_length, -32);
  EXPECT_EQ(kurv::get_format("t").char_length, -32);
  EXPECT_EQ(kurv::get_format("L").type, kOtbCount);
}

// Factoid entries by format letter: a short text keeps its length, an s
// text is cut to 256 characters with width 256, an l text keeps all of
// them; a double gets its format; an unknown letter adds nothing and logs an
// internal error.
TEST(otbaddf, EntriesByFormatLetter) {
  host::HostCore host;
  host.attach();
  host::set_log_stream(nullptr);
  host::StepReport report;
  host::run_step(report, [&]() -> int {
    const std::string long_text(300, 'x');
    OtbArgument a[3];
    EXPECT_EQ(kurv::otbaddf_args(nullptr, long_text.c_str(), "s", a), 3);
    EXPECT_EQ(a[2].key, 272);
    EXPECT_EQ(a[2].value.integer, 256);
    EXPECT_EQ(kurv::otbaddf_args(nullptr, long_text.c_str(), "l", a), 3);
    EXPECT_EQ(a[2].value.integer, 300);
    const double v = 2.5;
    EXPECT_EQ(kurv::otbaddf_args(nullptr, &v, "n12", a), 3);
    EXPECT_EQ(a[1].type, kOtbDouble);
    EXPECT_EQ(a[2].key, 340);
    const int32_t i = 7;
    EXPECT_EQ(kurv::otbaddf_args(nullptr, &i, "d", a), 2);
    EXPECT_EQ(a[1].type, kOtbCount);
    EXPECT_EQ(a[1].value.integer, 7);
    EXPECT_EQ(kurv::otbaddf(nullptr, nullptr, &v, "x"), 1);
    return 0;
  });
  bool internal = false;
  for (const auto& e : report.log)
    internal = internal || (e.set == 103 && e.number == 1 && e.text.find("unknown format x") != std::string::npos);
  EXPECT_TRUE(internal);
}

// Quoting for the statement language and the character-set search.
TEST(quote_me, QuotesAndWrapsInPlace) {
  struct Case {
    const char* text;
    int mode, quoted;
    const char* want;
  };
  const Case cases[] = {
      {"a&b", 1, 0, "%nrstr(\"a&b\")"},   {"\"ab", 1, 0, "\"\"\"ab\""},  {"it's", 2, 0, "'it''s'"},
      {"ab", 3, 0, "'ab'n"},               {"abcd", 2, 2, "'ab'cd"},         {"5%(x)", 1, 0, "%nrstr(\"5%%%(x%)\")"},
  };
  for (const auto& c : cases) {
    char buf[64] = {};
    std::strcpy(buf, c.text);
    const int len = static_cast<int>(std::strlen(c.text));
    const int r = kurv::quote_me(buf, len, c.mode, c.quoted);
    const std::string want = c.want;
    const int rest = c.quoted != 0 ? len - c.quoted : 0;
    EXPECT_EQ(r + rest, static_cast<int>(want.size())) << c.text;
    EXPECT_EQ(std::string(buf, want.size()), want) << c.text;
  }
  EXPECT_EQ(kurv::wzstcsp("abc", 3, nullptr, 2), -1);
  EXPECT_EQ(kurv::wzstcsp("abc", 0, "c", 1), -1);
  EXPECT_EQ(kurv::wzstcsp("abc", 3, "xc", 2), 2);
  EXPECT_EQ(kurv::wzstcsp("abc", 2, "c", 1), -1);
}

// The height-balanced insertion: an equal key returns the node already in
// the tree; ascending keys rotate; the in-order walk stays sorted and every
// balance equals the difference of the subtrees' heights.
struct TreeItem {
  TreeNode node;
  uint32_t key;
  char name[4];
};

int tree_height(const TreeNode* p, bool* ok) {
  if (p == nullptr) return 0;
  const int l = tree_height(p->left, ok), r = tree_height(p->right, ok);
  if (p->balance != r - l || std::abs(r - l) > 1) *ok = false;
  return 1 + std::max(l, r);
}

void in_order(const TreeNode* p, std::vector<uint32_t>* out) {
  if (p == nullptr) return;
  in_order(p->left, out);
  out->push_back(reinterpret_cast<const TreeItem*>(p)->key);
  in_order(p->right, out);
}

TEST(otbbdf, InsertsBalanced) {
  const int off = static_cast<int>(offsetof(TreeItem, key));
  TreeItem a[3] = {{{}, 1, ""}, {{}, 2, ""}, {{}, 3, ""}};
  void* root = nullptr;
  for (auto& t : a) EXPECT_EQ(kurv::otbbdf(&root, &t, 0, off), &t);
  EXPECT_EQ(root, &a[1]);
  EXPECT_EQ(a[1].node.balance, 0);
  TreeItem dup{{}, 2, ""};
  EXPECT_EQ(kurv::otbbdf(&root, &dup, 0, off), &a[1]);
  // Many keys in a scrambled order, both key kinds.
  std::vector<TreeItem> items(200);
  void* r32 = nullptr;
  void* rbytes = nullptr;
  std::vector<TreeItem> by_name(200);
  for (uint32_t i = 0; i < 200; ++i) {
    items[i] = {{}, (i * 73) % 200, ""};
    ASSERT_EQ(kurv::otbbdf(&r32, &items[i], 0, off), &items[i]);
    by_name[i] = {{}, 0, {static_cast<char>('a' + i % 26), static_cast<char>('a' + (i * 7) % 26), 0, 0}};
    kurv::otbbdf(&rbytes, &by_name[i], 3, static_cast<int>(offsetof(TreeItem, name)));
  }
  bool ok = true;
  EXPECT_LE(tree_height(static_cast<TreeNode*>(r32), &ok), 10);
  EXPECT_TRUE(ok);
  std::vector<uint32_t> keys;
  in_order(static_cast<TreeNode*>(r32), &keys);
  ASSERT_EQ(keys.size(), 200u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  tree_height(static_cast<TreeNode*>(rbytes), &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(kurv::otbbdf2(), 0);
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

namespace qor::kurv {
namespace {

TEST(zswpnmp, TheMoorePenroseInverseOfTwoEqualColumns) {
  // [X'X, X'y; y'X, y'y] with X = (1, x, x), x = 1..5 (kurv_ginv.R).
  const double x[5] = {1, 2, 3, 4, 5}, y[5] = {2.1, 3.9, 6.2, 7.8, 10.1};
  std::vector<double> a(10, 0.0);
  for (int i = 0; i < 5; ++i) {
    const double r[4] = {1, x[i], x[i], y[i]};
    for (int p = 0; p < 4; ++p)
      for (int q = 0; q <= p; ++q) a[zpk(p, q)] += r[p] * r[q];
  }
  char status[4];
  EXPECT_EQ(zswpnmp(a.data(), 3, 4, status), 2);
  const double inv[6] = {1.1, -0.15, 0.025, -0.15, 0.025, 0.025};
  for (int e = 0; e < 6; ++e) EXPECT_NEAR(a[static_cast<size_t>(e)], inv[e], 1e-12) << e;
  EXPECT_NEAR(a[zpk(3, 0)], 0.05, 1e-12);
  EXPECT_NEAR(a[zpk(3, 1)], 0.995, 1e-12);
  EXPECT_NEAR(a[zpk(3, 2)], 0.995, 1e-12);
  EXPECT_NEAR(a[zpk(3, 3)], 0.107, 1e-11);
}

// [[8, 3c], [3c, 2c^2]] is a second parameter in units 1/c of a matrix
// with determinant 7: its inverse [[2c^2, -3c], [-3c, 8]] / (7c^2) in any
// units (unscaled, c = 1e8 puts the small singular value below the rank
// tolerance and the inverse loses a rank).
TEST(zswpnmp, AParameterInOtherUnitsKeepsTheRank) {
  for (double c : {1.0, 1e8, 1e-8}) {
    std::vector<double> a = {8, 3 * c, 2 * c * c};
    char status[2];
    EXPECT_EQ(zswpnmp(a.data(), 2, 2, status), 2) << c;
    const double inv[3] = {2 / 7.0, -3 / (7 * c), 8 / (7 * c * c)};
    for (int e = 0; e < 3; ++e) EXPECT_NEAR(a[static_cast<size_t>(e)] / inv[e], 1, 1e-9) << c << " " << e;
  }
}

TEST(zsvd, SortsAndOrientsTheSingularValues) {
  // diag(3, -1, 2): 3, 2, 1, the sign of -1 moved into V.
  double a[9] = {3, 0, 0, 0, -1, 0, 0, 0, 2}, v[9], s[3], e[3];
  ASSERT_EQ(qor::zsvd(3, 3, a, v, s, e), 0);
  EXPECT_EQ(s[0], 3);
  EXPECT_EQ(s[1], 2);
  EXPECT_EQ(s[2], 1);
  // U S V' gives the matrix back; every column pair sums to 0 or more, and
  // the pair of -1, whose sum is 0, has its first largest entry (in U)
  // positive.
  const double orig[9] = {3, 0, 0, 0, -1, 0, 0, 0, 2};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double t = 0;
      for (int k = 0; k < 3; ++k) t += a[i * 3 + k] * s[k] * v[j * 3 + k];
      EXPECT_NEAR(t, orig[i * 3 + j], 1e-15);
    }
  for (int k = 0; k < 3; ++k) {
    double sum = 0;
    for (int i = 0; i < 3; ++i) sum += a[i * 3 + k] + v[i * 3 + k];
    EXPECT_GE(sum, 0);
  }
  EXPECT_EQ(a[1 * 3 + 2], 1);
  // A zero matrix: all singular values 0.
  double z[4] = {0, 0, 0, 0}, zv[4], zs[2], ze[2];
  ASSERT_EQ(qor::zsvd(2, 2, z, zv, zs, ze), 0);
  EXPECT_EQ(zs[0], 0);
  EXPECT_EQ(zs[1], 0);
}

// The symmetric matrix print and the sweep's own print on the print file.
class zpsmat_print : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.attach();
    host::set_log_stream(nullptr);
    host::print_file().set_stream(&out_);
    host::print_file().reset(80, 60);
  }
  void TearDown() override {
    host::print_file().set_stream(nullptr);
    host::print_file().reset();
    host::set_log_stream(stderr);
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  static std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
  }
  host::HostCore host_;
  std::ostringstream out_;
};

TEST_F(zpsmat_print, AFullSquareFromThePackedTriangle) {
  // Packed lower triangle of [[1, 2, 4], [2, 3, 5], [4, 5, 6]].
  const double a[6] = {1, 2, 3, 4, 5, 6};
  const char* labels[3] = {"alpha", "beta", "gamma"};
  zpsmat(a, 3, labels, 7, 2, "", "Title", "");
  std::vector<std::vector<std::string>> rows;
  bool title = false;
  for (const auto& l : Lines()) {
    const auto w = Words(l);
    if (w.size() == 1 && w[0] == "Title") title = true;
    if (w.size() == 4) rows.push_back(w);
  }
  EXPECT_TRUE(title);
  ASSERT_EQ(rows.size(), 3u);
  const std::vector<std::vector<std::string>> expected = {
      {"alpha", "1.00", "2.00", "4.00"}, {"beta", "2.00", "3.00", "5.00"}, {"gamma", "4.00", "5.00", "6.00"}};
  EXPECT_EQ(rows, expected);
  // The heading holds the column labels.
  bool heading = false;
  for (const auto& l : Lines()) heading = heading || Words(l) == std::vector<std::string>{"alpha", "beta", "gamma"};
  EXPECT_TRUE(heading);
}

TEST_F(zpsmat_print, AWideMatrixPrintsInPanelsEachWithEveryRow) {
  // 40 x 40 with labels longer than 14 characters: cut to the column width
  // in the headings, and panels of the columns that fit, each listing all
  // 40 rows.
  const int n = 40;
  std::vector<double> a(static_cast<size_t>(n * (n + 1) / 2));
  for (size_t k = 0; k < a.size(); ++k) a[k] = static_cast<double>(k % 7);
  std::vector<std::string> names;
  std::vector<const char*> labels;
  for (int i = 0; i < n; ++i) names.push_back("AVeryLongParameterName" + std::to_string(i));
  for (const auto& nm : names) labels.push_back(nm.c_str());
  zpsmat(a.data(), n, labels.data(), 7, 0, "", "", "");
  int rows = 0, headings = 0;
  for (const auto& l : Lines()) {
    const auto w = Words(l);
    if (w.empty()) continue;
    if (w[0].rfind("AVeryLongParameterName", 0) == 0 && w.size() > 1 && w[1].rfind("AVery", 0) != 0) ++rows;
    if (w[0] == "AVeryLongParam") ++headings;
  }
  // Columns of 14 with a gap of 2 (one blank does not save a panel) after
  // labels of 24: 3 columns a panel, 14 panels.
  EXPECT_EQ(rows, 14 * n);
  EXPECT_EQ(headings, 14);
}

TEST_F(zpsmat_print, TheSweepsPrintShowsTheMatrixAndSweepsItsCorrelationForm) {
  std::vector<double> a = {4, 2, 9};
  std::vector<std::string> names = {"b1", "b2"};
  SweepPrint p;
  p.on1 = p.on2 = 1;
  p.set = 235;
  p.number = 203;
  p.labels = &names;
  std::vector<char> st(2);
  ASSERT_EQ(zswpn(a.data(), nullptr, 2, 2, 1e-12, st.data(), &p), 2);
  // The inverse of [[1, 1/3], [1/3, 1]].
  EXPECT_NEAR(a[0], 1.125, 1e-14);
  EXPECT_NEAR(a[1], -0.375, 1e-14);
  EXPECT_NEAR(a[2], 1.125, 1e-14);
  bool title = false, row = false;
  for (const auto& l : Lines()) {
    title = title || l.find("Inverse of the Crossproducts Matrix") != std::string::npos;
    row = row || Words(l) == std::vector<std::string>{"b2", "2", "9"};
  }
  EXPECT_TRUE(title) << out_.str();
  EXPECT_TRUE(row) << out_.str();
  // One switch alone prints nothing and sweeps the matrix itself.
  out_.str("");
  a = {4, 2, 9};
  p.on2 = 0;
  ASSERT_EQ(zswpn(a.data(), nullptr, 2, 2, 1e-12, st.data(), &p), 2);
  EXPECT_NEAR(a[0], 9.0 / 32, 1e-14);
  EXPECT_TRUE(out_.str().empty());
}

// R's svd (tests/reference/kurv_svd.R) on a rank-deficient, an
// ill-conditioned and a rectangular matrix: the singular values to the
// accuracy of the largest, the vectors up to sign where the values are
// apart (to that accuracy over the gap), U S V' the matrix, U and V
// orthonormal, every column pair oriented.
struct SvdCase {
  const char* name;
  int m, n;
  std::vector<double> a;                // by rows
  std::vector<double> d, u, v;          // R: values, |U| and |V| by columns
  int vectors;                          // leading columns whose vectors are compared
};

std::vector<SvdCase> svd_cases() {
  std::vector<double> hilbert;
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) hilbert.push_back(1.0 / (i + j - 1));
  return {
      {"deficient", 4, 4, {4, 2, 1, 2, 2, 5, 3, 5, 1, 3, 6, 3, 2, 5, 3, 5},
       {13.586468240831023, 3.8552972697096486, 2.5582344894593274, 1.1943982378150696e-18},
       {0.29292869563210044, 0.57808556528386212, 0.4958093763697406, 0.57808556528386223, 0.61805240492749003,
        0.16528677433595174, 0.75058096779932981, 0.16528677433595165, 0.72952313468362484, 0.37215233633561084,
        0.43680805061407763, 0.37215233633561096, 0, 0.70710678118654746, 0, 0.70710678118654757},
       {0.2929286956321005, 0.57808556528386223, 0.49580937636974065, 0.57808556528386223, 0.61805240492748881,
        0.16528677433595207, 0.75058096779933048, 0.16528677433595257, 0.72952313468362584, 0.3721523363356104,
        0.43680805061407635, 0.3721523363356109, 0, 0.70710678118654768, 3.8857805861880479e-16,
        0.70710678118654724},
       4},
      {"hilbert", 6, 6, hilbert,
       {1.6188998589243389, 0.24236087057520955, 0.016321521319875812, 0.00061574835418264084,
        1.2570757122647529e-05, 1.0827994845022366e-07},
       {0.74871921887909509, 0.44071750324351211, 0.32069686982225193, 0.25431138634047423, 0.2115308400789653,
        0.18144297664876949, 0.61454482829258694, 0.21108248167867069, 0.36589360730302622, 0.39470677609501764,
        0.38819043387388641, 0.37069590776736294, 0.24032536934252335, 0.69765137527736953, 0.23138937333290421,
        0.13286315850933414, 0.36271492146487211, 0.5027628667575158, 0.062226588150198249, 0.49083920971092904,
        0.53547692162108862, 0.41703769221896542, 0.047034018933119544, 0.54068156310384474, 0.011144320930724505,
        0.17973275724078117, 0.6042122067531619, 0.44357471627680217, 0.44153664101167789, 0.45911481681619992,
        0.0012481940840715529, 0.035606642944124238, 0.24067907958788448, 0.6254603865488374, 0.68980719929422774,
        0.27160545336671643},
       {}, 6},
      {"rect", 5, 3, {1, 2, 3, 2, 4, 6, 0, 1, 1, 1, 3, 4, 2, 5, 7},
       {13.252973796790741, 0.59890361626730271, 0},
       {0.28209692330191294, 0.56419384660382599, 0.10215528599347588, 0.38425220929538889, 0.66634913259730189,
        0.25155211929287741, 0.50310423858575215, 0.68246228740793236, 0.43091016811505628, 0.17935804882218018},
       {0.23597987432502729, 0.55894072707508635, 0.79492060140011367, 0.78165220244058065, 0.5951906671676237,
        0.18646153527295795, 0.57735026918962618, 0.57735026918962551, 0.57735026918962551},
       2},
  };
}

class zsvd_r : public ::testing::TestWithParam<SvdCase> {};

TEST_P(zsvd_r, AgreesWithR) {
  const SvdCase c = GetParam();
  const auto m = static_cast<size_t>(c.m), n = static_cast<size_t>(c.n);
  std::vector<double> u = c.a, v(n * n), s(n), e(n);
  ASSERT_EQ(qor::zsvd(c.m, c.n, u.data(), v.data(), s.data(), e.data()), 0);
  const double acc = 1e-14 * c.d[0];
  for (size_t k = 0; k < n; ++k) {
    EXPECT_NEAR(s[k], c.d[k], acc) << c.name << " value " << k;
    if (k > 0) {
      EXPECT_GE(s[k - 1], s[k]);
    }
  }
  // The symmetric cases' V is U (R's V of the Hilbert matrix too).
  const std::vector<double>& rv = c.v.empty() ? c.u : c.v;
  for (size_t k = 0; k < static_cast<size_t>(c.vectors); ++k) {
    double gap = 1e300;
    if (k > 0) gap = std::min(gap, c.d[k - 1] - c.d[k]);
    if (k + 1 < n) gap = std::min(gap, c.d[k] - c.d[k + 1]);
    const double tol = 10 * acc / gap + 1e-15;
    for (size_t i = 0; i < m; ++i) EXPECT_NEAR(std::fabs(u[i * n + k]), c.u[k * m + i], tol) << c.name << " u " << i << k;
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(std::fabs(v[i * n + k]), rv[k * n + i], tol) << c.name << " v " << i << k;
  }
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) {
      double t = 0;
      for (size_t k = 0; k < n; ++k) t += u[i * n + k] * s[k] * v[j * n + k];
      EXPECT_NEAR(t, c.a[i * n + j], 4 * acc) << c.name << " usv' " << i << j;
    }
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b < n; ++b) {
      double uu = 0, vv = 0;
      for (size_t i = 0; i < m; ++i) uu += u[i * n + a] * u[i * n + b];
      for (size_t i = 0; i < n; ++i) vv += v[i * n + a] * v[i * n + b];
      // A column of U for a zero singular value of a rectangular matrix
      // is 0 (it is not determined).
      if (c.m == c.n || c.d[a] != 0) {
        EXPECT_NEAR(uu, a == b ? 1.0 : 0.0, 1e-14) << c.name << " u'u " << a << b;
      }
      EXPECT_NEAR(vv, a == b ? 1.0 : 0.0, 1e-14) << c.name << " v'v " << a << b;
    }
  for (size_t k = 0; k < n; ++k) {
    double sum = 0;
    for (size_t i = 0; i < m; ++i) sum += u[i * n + k];
    for (size_t i = 0; i < n; ++i) sum += v[i * n + k];
    EXPECT_GE(sum, -1.053671212772351e-08) << c.name << " orientation " << k;
  }
  // Without V (the same array passed twice) the values are the same.
  std::vector<double> w = c.a, sw(n), ew(n);
  ASSERT_EQ(qor::zsvd(c.m, c.n, w.data(), w.data(), sw.data(), ew.data()), 0);
  for (size_t k = 0; k < n; ++k) EXPECT_NEAR(sw[k], s[k], acc) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Matrices, zsvd_r, ::testing::ValuesIn(svd_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(zswpn_test, AnSvdThatCannotDiagonaliseFails) {
  // A value that is no number keeps the iterations from converging: the
  // failure names the singular value, and the Moore-Penrose sweep says so.
  const double nan = std::nan("");
  double a[4] = {1, nan, 2, 3}, v[4], s[2], e[2];
  EXPECT_LT(qor::zsvd(2, 2, a, v, s, e), 0);
  std::vector<double> p = {1, nan, 3};
  std::vector<char> st(2);
  EXPECT_EQ(zswpnmp(p.data(), 2, 2, st.data()), -1);
}

}  // namespace
}  // namespace qor::kurv
