// Newton-Raphson through the small Newton solver (NRLINS) run through the
// driver as a procedure runs it:
//  - on the More-Garbow-Hillstrom problems from the standard starts it
//    reaches the published minimum with a convergence criterion, with the
//    iteration and evaluation counts of tests/nlp/data/mgh_tech_counts.csv
//    and at most twice the function evaluations of R's nlminb with the
//    Hessian (tests/data mgh_r_counts.csv, tests/reference/nlp_mgh_counts.R);
//  - under bounds and under linear constraints (with a parameter fixed by
//    equal bounds, which becomes an equality row) it reaches the optimum of
//    the KKT conditions, and the caller's constraint description is
//    unchanged;
//  - the solver's iteration limit ends the run with -8;
//  - parameters in other units, curvatures far apart, give the same run.
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/step.h"
#include "nlp/znlpt.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/mgh.h"
#include "tests/nlp/nlp_harness.h"
#include "tests/nlp/tech_run.h"

namespace {

using nlp_test::Harness;
using nlp_test::Mgh;
using nlp_test::Objective;
using nlp_test::Outcome;
using nlp_test::default_criteria;
using nlp_test::drive;

class NrlinsTest : public qor::test::HostTest {};

Outcome run_mgh(const Mgh& m, double maxiter = 200) {
  return nlp_test::run_mgh(kNlpNrlins, m, [maxiter](Harness& h) { h.p()->maxiter = maxiter; });
}

std::map<std::string, std::vector<double>> read_csv(const std::string& path) {
  std::map<std::string, std::vector<double>> t;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell, key;
    std::vector<double> vals;
    for (int c = 0; std::getline(ss, cell, ','); ++c) {
      if (c < 2) key += (c ? "," : "") + cell;
      else vals.push_back(cell == "NA" ? std::nan("") : std::stod(cell));
    }
    t[key] = vals;
  }
  return t;
}

class NrlinsMghTest : public NrlinsTest, public ::testing::WithParamInterface<Mgh> {};

TEST_P(NrlinsMghTest, ReachesThePublishedMinimumWithTheRecordedCost) {
  const Mgh& m = GetParam();
  const Outcome r = run_mgh(m);
  const std::string key = "NRLINS," + m.name;
  const std::string row = key + "," + std::to_string(r.iters) + "," + std::to_string(r.nf) + "," +
                          std::to_string(r.ng) + "," + std::to_string(r.nh) + " code " + std::to_string(r.code) +
                          " f " + std::to_string(r.f);
  static const auto ours = read_csv(QOR_SOURCE_DIR "/tests/nlp/data/mgh_tech_counts.csv");
  const auto it = ours.find(key);
  ASSERT_NE(it, ours.end()) << row;
  const int got[] = {r.iters, r.nf, r.ng, r.nh};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], static_cast<int>(it->second[k])) << "column " << k << "; row now " << row;
  // Where the solver cannot: it has no use for directions of negative
  // curvature and stalls at Wood's saddle point (f = 3.9376), ending by the
  // iteration limit. (On the badly scaled problem, whose curvatures move
  // from 2 to 2e12, it works on parameters scaled to a unit Hessian
  // diagonal: its relative ridge no longer swamps the small curvature.)
  if (m.name == "Wood") {
    EXPECT_EQ(r.code, kNlpMaxIter) << row;
    return;
  }
  EXPECT_GE(r.code, 1) << row;
  EXPECT_LE(r.code, 9) << row;
  // The published minima (f = 0 but for Gaussian; Box3D also on the line
  // x1 = x2, x3 = 0).
  const double fmin = m.name == "Gaussian" ? 0.5 * 1.12793e-8 : 0.0;
  const double ftol = m.name == "PowellSingular" ? 1e-7 : 1e-10;
  EXPECT_NEAR(r.f, fmin, std::max(1e-6 * fmin, ftol)) << row;
  std::vector<double> want;
  if (m.name == "Rosenbrock") want = {1, 1};
  if (m.name == "Wood") want = {1, 1, 1, 1};
  if (m.name == "HelicalValley") want = {1, 0, 0};
  if (m.name == "BrownBadlyScaled") want = {1e6, 2e-6};
  if (m.name == "Beale") want = {3, 0.5};
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(r.x[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << "x" << i << " " << row;
  if (m.name == "Box3D") {
    const bool line = std::fabs(r.x[0] - r.x[1]) <= 1e-4 * std::max(1.0, std::fabs(r.x[0])) && std::fabs(r.x[2]) <= 1e-4;
    const bool p1 = std::fabs(r.x[0] - 1) <= 1e-4 && std::fabs(r.x[1] - 10) <= 1e-3 && std::fabs(r.x[2] - 1) <= 1e-4;
    const bool p2 = std::fabs(r.x[0] - 10) <= 1e-3 && std::fabs(r.x[1] - 1) <= 1e-4 && std::fabs(r.x[2] + 1) <= 1e-4;
    EXPECT_TRUE(line || p1 || p2) << row;
  }
  // Against nlminb with the Hessian from the same start.
  static const auto rc = read_csv(QOR_SOURCE_DIR "/tests/nlp/data/mgh_r_counts.csv");
  const auto rit = rc.find(m.name + ",nlminb_gh");
  ASSERT_NE(rit, rc.end());
  RecordProperty("nf_ratio_to_R", std::to_string(r.nf / rit->second[1]));
  EXPECT_LE(r.nf, 2.0 * rit->second[1]) << row << " R: " << rit->second[1];
}

INSTANTIATE_TEST_SUITE_P(Mgh, NrlinsMghTest, ::testing::ValuesIn(nlp_test::mgh_problems()),
                         [](const auto& info) { return info.param.name; });

TEST_F(NrlinsTest, SolverIterationLimitEndsWithMinusEight) {
  const Outcome r = run_mgh(nlp_test::mgh_problems()[0], 3);
  EXPECT_EQ(r.code, kNlpMaxIter);
}

TEST_F(NrlinsTest, FailedObjectiveInsideTheSolver) {
  // The first Newton step from (-1.2, 1) goes to x2 = 1.38, where the
  // objective cannot be evaluated: the solver's line search sees the
  // largest double and shortens the step, as the other techniques' line
  // searches do, and the run goes on to the minimum from the shorter step
  // at about the cost of the run without the failure (28 evaluations). A
  // failure that stuck to the later points made every shortened step fail
  // too (23 failed points and 1202 evaluations through restarts).
  int failures = 0;
  const Outcome r = nlp_test::run_mgh(kNlpNrlins, nlp_test::mgh_problems()[0], [&failures](Harness& h) {
    h.fail = [&failures](const double* x) {
      failures += x[1] > 1.3;
      return x[1] > 1.3;
    };
  });
  EXPECT_EQ(failures, 1);
  EXPECT_LE(r.nf, 40);
  EXPECT_GE(r.code, 1);
  EXPECT_LE(r.code, 9);
  EXPECT_NEAR(r.f, 0.0, 1e-10);
}

// ---- units -------------------------------------------------------------------

// An MGH problem in parameters u with x = s u (s a unit per parameter):
// residuals r(s u), gradient s g(x), Hessian S H(x) S.
struct InUnits {
  const Mgh* m;
  std::vector<double> s;
  std::vector<double> x(const double* u) const {
    std::vector<double> v(s.size());
    for (size_t i = 0; i < s.size(); ++i) v[i] = s[i] * u[i];
    return v;
  }
};

int units_hess(NlpProblem* p) {
  const auto& q = *static_cast<const InUnits*>(static_cast<Harness*>(p->user)->tag);
  ++p->nhcall;
  ++p->ngcall;
  const int n = q.m->n;
  const auto v = nlp_test::mgh_values(*q.m, q.x(p->x).data());
  for (int a = 0; a < n; ++a) {
    p->grad[a] = q.s[a] * v.g[a];
    for (int b = 0; b <= a; ++b) p->hess[a * (a + 1) / 2 + b] = q.s[a] * q.s[b] * v.H[a * n + b];
  }
  return 0;
}

Outcome run_in_units(const Mgh& m, const std::vector<double>& s) {
  Outcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    const InUnits q{&m, s};
    Objective o;
    o.n = m.n;
    o.m = m.m;
    o.resid = [&q](const double* u, double* res) {
      const auto x = q.x(u);
      for (int i = 0; i < q.m->m; ++i) res[i] = q.m->r(i, x.data());
      return true;
    };
    o.gradient = [&q](const double* u, double* g) {
      const auto v = nlp_test::mgh_values(*q.m, q.x(u).data());
      for (int a = 0; a < q.m->n; ++a) g[a] = q.s[a] * v.g[a];
    };
    Harness h(o);
    h.tag = const_cast<InUnits*>(&q);
    NlpProblem* p = h.p();
    p->hessfn = &units_hess;
    default_criteria(p);
    p->tech = kNlpNrlins;
    p->maxiter = 200;
    p->absgconv = 0;
    std::vector<double> u0(m.n);
    for (int i = 0; i < m.n; ++i) u0[i] = m.x0[i] / s[i];
    h.set_x(u0);
    out = drive(h, m.n);
    for (int i = 0; i < m.n; ++i) out.x[i] *= s[i];
    return 0;
  });
  EXPECT_FALSE(r.exited);
  return out;
}

// Rosenbrock's and Beale's problems with the parameters in other units,
// curvatures 1e13 and more apart: the solver's pivot test and ridge,
// relative to the largest diagonal element, would ridge every step and
// crawl to the iteration limit; NRLINS hands it a Hessian scaled to a unit
// diagonal, so that the run is that of the problem in its own units: the
// same steps and minimum. (Beale's start has no curvature along x1: that
// parameter's first scale is its size. ABSGCONV is off: it bounds the
// gradient in the parameters' units.)
TEST_F(NrlinsTest, AChangeOfUnitsLeavesTheRunAsItIs) {
  for (const Mgh& m : nlp_test::mgh_problems()) {
    if (m.name != "Rosenbrock" && m.name != "Beale") continue;
    const Outcome ref = run_in_units(m, {1.0, 1.0});
    ASSERT_GE(ref.code, 1) << m.name;
    ASSERT_LE(ref.code, 9) << m.name;
    for (const std::vector<double>& s : {std::vector<double>{1e-3, 1e4}, std::vector<double>{1e5, 1e-4}}) {
      const Outcome r = run_in_units(m, s);
      // The runs agree to rounding; at the minimum, where the objective is
      // rounding too, they may end one iteration apart on another criterion.
      EXPECT_GE(r.code, 1) << m.name << " " << s[0];
      EXPECT_LE(r.code, 9) << m.name << " " << s[0];
      EXPECT_NEAR(r.iters, ref.iters, 1) << m.name << " " << s[0];
      EXPECT_NEAR(r.f, ref.f, 1e-12) << m.name << " " << s[0];
      for (int i = 0; i < m.n; ++i) EXPECT_NEAR(r.x[i], ref.x[i], 1e-6 * std::max(1.0, std::fabs(ref.x[i]))) << m.name << " " << i;
    }
  }
}

// f = (x1 - x2)^2 / 2 + 1e-7 (x1 + x2 - 2)^2 / 2 + 0.01: its Hessian has
// unit diagonal and eigenvalues 2 and 2e-7, so that the solver's second
// pivot fails its relative test and every step is ridged. From (0, 0),
// where f - 0.01 = 2e-7 lies far above GCONV's 1e-8 f, the ridged model
// predicts a decrease of about 4e-13, below GCONV's 1e-10 (and above what
// the solver's line search takes for no slope): a ridged step is no sign of
// convergence, and the run reaches the minimum (1, 1) or says it stopped
// short. (ABSGCONV is off: the gradient is 2e-7 at the start.)
namespace near_singular {
const double kRootE = std::sqrt(1e-7);
double r(int i, const double* x) { return i == 0 ? x[0] - x[1] : i == 1 ? kRootE * (x[0] + x[1] - 2) : std::sqrt(0.02); }
void j(int i, const double*, double* row) {
  row[0] = i == 0 ? 1.0 : i == 1 ? kRootE : 0.0;
  row[1] = i == 0 ? -1.0 : i == 1 ? kRootE : 0.0;
}
void h(int, const double*, double* hh) { hh[0] = hh[1] = hh[2] = hh[3] = 0.0; }
}  // namespace near_singular

TEST_F(NrlinsTest, ARidgedStepNeverShowsConvergence) {
  const Mgh m{"NearSingular", 2, 3, {0.0, 0.0}, near_singular::r, near_singular::j, near_singular::h};
  const Outcome o = nlp_test::run_mgh(kNlpNrlins, m, [](Harness& hh) { hh.p()->absgconv = 0; });
  if (o.code >= 1 && o.code <= 10) {
    EXPECT_NEAR(o.x[0], 1.0, 1e-3) << o.code;
    EXPECT_NEAR(o.x[1], 1.0, 1e-3) << o.code;
  } else {
    EXPECT_TRUE(o.code < 0 || o.code > 100) << o.code;
  }
}

// ---- bounds and linear constraints -----------------------------------------

// f = sum (x_i - c_i)^2 + 0.1 (x_i - c_i)^4, separable and convex.
struct Constrained {
  std::vector<double> c;
  double f(const double* x) const {
    double t = 0;
    for (size_t i = 0; i < c.size(); ++i) {
      const double d = x[i] - c[i];
      t += d * d + 0.1 * d * d * d * d;
    }
    return t;
  }
  void g(const double* x, double* gr) const {
    for (size_t i = 0; i < c.size(); ++i) {
      const double d = x[i] - c[i];
      gr[i] = 2 * d + 0.4 * d * d * d;
    }
  }
};

int sep_hess(NlpProblem* p) {
  const auto& pb = *static_cast<const Constrained*>(static_cast<Harness*>(p->user)->tag);
  ++p->nhcall;
  pb.g(p->x, p->grad);
  std::fill(p->hess, p->hess + p->nn, 0.0);
  for (int i = 0; i < p->n; ++i) {
    const double d = p->x[i] - pb.c[i];
    p->hess[i * (i + 3) / 2] = 2 + 1.2 * d * d;
  }
  return 0;
}

// Rows: x0 - x1 = 0 (equality), x0 + x1 + x2 >= 4.
int lin_rows(void*, int r, double* out) {
  const double rows[2][4] = {{1, -1, 0, 0}, {1, 1, 1, 0}};
  std::copy(rows[r], rows[r] + 4, out);
  return 0;
}

struct ConOutcome {
  Outcome o;
  std::vector<int> bstat;
  int nactc = 0;
  bool record_kept = false;
};

ConOutcome run_con(const Constrained& pb, const std::vector<double>& x0, const std::vector<double>& lo,
                   const std::vector<double>& up, bool linear) {
  ConOutcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    const int n = static_cast<int>(pb.c.size());
    Objective o;
    o.n = n;
    o.value = [&pb](const double* x, double* f) {
      *f = pb.f(x);
      return true;
    };
    o.gradient = [&pb](const double* x, double* g) { pb.g(x, g); };
    Harness h(o);
    h.tag = const_cast<Constrained*>(&pb);
    NlpProblem* p = h.p();
    p->hessfn = &sep_hess;
    default_criteria(p);
    p->tech = kNlpNrlins;
    p->bounds = 1;
    for (int i = 0; i < n; ++i) p->lower[i] = lo[i], p->upper[i] = up[i];
    std::vector<double> rhs = {0.0, 4.0}, row(n), lag(n + 2, 0.0);
    std::vector<int32_t> act(n + 2, 0);
    if (linear) {
      p->lincon = 1, p->nlc = 2, p->nlceq = 1;
      p->lcrowfn = &lin_rows;
      p->lcrhs = rhs.data(), p->lcrow = row.data(), p->actlist = act.data(), p->lagmult = lag.data();
    }
    h.set_x(x0);
    out.o = drive(h, n);
    out.bstat.assign(p->bstat, p->bstat + n);
    out.nactc = p->nactc;
    // The caller's description of the constraints after the run.
    bool kept = p->bounds == 1 && (!linear || (p->nlc == 2 && p->nlceq == 1 && rhs[0] == 0.0 && rhs[1] == 4.0));
    for (int i = 0; i < n; ++i) kept = kept && p->lower[i] == lo[i] && p->upper[i] == up[i];
    out.record_kept = kept;
    p->lagmult = nullptr, p->actlist = nullptr, p->lcrowfn = nullptr;
    return 0;
  });
  EXPECT_FALSE(r.exited);
  return out;
}

TEST_F(NrlinsTest, BoundsHoldTheProjectionOfTheUnconstrainedMinimum) {
  // Separable and convex: the minimizer is c cut at the bounds, with the
  // upper bound of x1 and the lower bound of x2 active.
  const Constrained pb{{2.0, 3.0, -1.0}};
  const auto r = run_con(pb, {1, 1, 1}, {0, 0, 0}, {2.5, 2.5, 2.5}, false);
  EXPECT_GE(r.o.code, 1);
  EXPECT_LE(r.o.code, 9);
  const double want[] = {2.0, 2.5, 0.0};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.o.x[i], want[i], 1e-6) << i;
  EXPECT_EQ(r.bstat[0], 0);
  EXPECT_EQ(r.bstat[1], -1);
  EXPECT_EQ(r.bstat[2], 1);
  EXPECT_TRUE(r.record_kept);
}

TEST_F(NrlinsTest, LinearConstraintsWithAFixedParameter) {
  // min sum (x_i - c_i)^2 + 0.1 (x_i - c_i)^4, c = (0, 0, 3, 5), under
  // x0 = x1, x0 + x1 + x2 >= 4 and 2 <= x3 <= 2: the inequality is active,
  // so that with x0 = x1 = t and x2 = 4 - 2t the minimum is that of
  // phi(t) = 2 (t^2 + 0.1 t^4) + (1 - 2t)^2 + 0.1 (1 - 2t)^4 (plus the
  // constant of x3 = 2), whose derivative has one root in (0, 1), found by
  // bisection.
  const Constrained pb{{0.0, 0.0, 3.0, 5.0}};
  auto dphi = [](double t) {
    const double u = 1 - 2 * t;
    return 2 * (2 * t + 0.4 * t * t * t) - 2 * (2 * u + 0.4 * u * u * u);
  };
  double a = 0.0, b = 1.0;
  for (int i = 0; i < 200; ++i) (dphi(0.5 * (a + b)) > 0 ? b : a) = 0.5 * (a + b);
  const double t = 0.5 * (a + b);
  const auto r = run_con(pb, {1, 1, 3, 2}, {-10, -10, -10, 2}, {10, 10, 10, 2}, true);
  EXPECT_GE(r.o.code, 1);
  EXPECT_LE(r.o.code, 9);
  const double want[] = {t, t, 4 - 2 * t, 2.0};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(r.o.x[i], want[i], 1e-6) << i;
  EXPECT_EQ(r.bstat[3], 2);
  EXPECT_EQ(r.nactc, 2);
  EXPECT_TRUE(r.record_kept);
}

}  // namespace
