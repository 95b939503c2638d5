// The Nelder-Mead simplex techniques (NMSIMP and NMSIM2): the More-Garbow-Hillstrom problems
// from the standard starts through the driver (published minima; the
// iteration and evaluation counts kept as a regression table and set beside
// R's optim Nelder-Mead counts), and the simplex's own paths on small
// fixtures (all parameters fixed, a constant objective, bounds, a failing
// region).
#include <cmath>
#include <cstdio>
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

namespace {

using nlp_test::Harness;
using nlp_test::Mgh;
using nlp_test::Objective;

class SimplexTest : public qor::test::HostTest {};

struct Outcome {
  int code = 99;
  double f = 0;
  std::vector<double> x;
  int iters = 0, nf = 0, restarts = 0;
};

struct Options {
  double fconv2 = 1e-14, absxconv = 1e-10, xconv = 0;
  std::vector<double> lower, upper;
  double bigstep = 1e20;
  int tech = kNlpNmsimp;
};

Outcome run_simplex(const Objective& o, const std::vector<double>& x0, const Options& set,
                    std::function<bool(const double*)> fail = nullptr) {
  Outcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(o);
    h.fail = fail;
    NlpProblem* p = h.p();
    p->tech = set.tech;
    p->maxiter = 5000, p->maxfunc = 50000, p->maxtime = 1.7976931348623157e308;
    p->absgconv = 0, p->gconv = 0, p->gconv2 = 0, p->fconv = 2.220446049250313e-16;
    p->absconv = -1.3407807929943e154, p->absfconv = 0;
    p->fconv2 = set.fconv2, p->absxconv = set.absxconv, p->xconv = set.xconv;
    p->singular = 1e-8, p->lceps = 1e-8, p->infstep = set.bigstep;
    p->termfn = &znlptrm;
    if (!set.lower.empty()) {
      p->bounds = 1;
      std::copy(set.lower.begin(), set.lower.end(), p->lower);
      std::copy(set.upper.begin(), set.upper.end(), p->upper);
    }
    h.set_x(x0);
    znlptins();
    if (znlpdrv(p, 1, 0, 0, 0) != 0) return 0;
    out.code = znlpdrv(p, 2, 0, 0, 0);
    out.f = p->f;
    out.x.assign(p->x, p->x + o.n);
    out.iters = static_cast<int>(p->iters);
    out.nf = p->nfcall;
    out.restarts = p->nrestart;
    return 0;
  });
  EXPECT_FALSE(r.exited);
  return out;
}

Objective mgh_objective(const Mgh& m) {
  Objective o;
  o.n = m.n;
  o.m = m.m;
  o.resid = [m](const double* x, double* r) {
    for (int i = 0; i < m.m; ++i) r[i] = m.r(i, x);
    return true;
  };
  o.gradient = [](const double*, double*) {};
  return o;
}

// R's optim Nelder-Mead function counts at reltol 1e-12 (the fixture of
// tests/reference/nlp_nmsimp.R).
std::map<std::string, int> r_counts() {
  std::map<std::string, int> out;
  std::ifstream in(QOR_SOURCE_DIR "/tests/nlp/data/nlp_nmsimp_r.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string name, tol;
    int calls = 0;
    s >> name >> tol >> calls;
    if (tol == "1e-12") out[name] = calls;
  }
  return out;
}

// Regression table: iterations and objective calls of each run, and the
// published minimum (f = half the sum of squares). Box3D has the line of
// minima x1 = x2, x3 = 0 besides (1, 10, 1); its point is checked by f.
struct Row {
  const char* name;
  int iters, nf;
  double fmin;
  std::vector<double> xmin;
};

const std::vector<Row>& table(int tech) {
  static const std::vector<Row> nm2 = {
      {"Rosenbrock", 21, 230, 0.0, {1, 1}},
      {"PowellSingular", 39, 383, 0.0, {0, 0, 0, 0}},
      {"Wood", 48, 457, 0.0, {1, 1, 1, 1}},
      {"HelicalValley", 28, 280, 0.0, {1, 0, 0}},
      {"BrownBadlyScaled", 31, 324, 0.0, {1e6, 2e-6}},
      {"Beale", 11, 112, 0.0, {3, 0.5}},
      {"Gaussian", 17, 168, 0.5 * 1.12793e-8, {}},
      {"Box3D", 27, 261, 0.0, {}},
  };
  if (tech == kNlpNmsim2) return nm2;
  static const std::vector<Row> rows = {
      {"Rosenbrock", 23, 221, 0.0, {1, 1}},
      {"PowellSingular", 43, 365, 0.0, {0, 0, 0, 0}},
      {"Wood", 111, 931, 0.0, {1, 1, 1, 1}},
      {"HelicalValley", 25, 229, 0.0, {1, 0, 0}},
      {"BrownBadlyScaled", 33, 320, 0.0, {1e6, 2e-6}},
      {"Beale", 11, 108, 0.0, {3, 0.5}},
      {"Gaussian", 17, 162, 0.5 * 1.12793e-8, {}},
      {"Box3D", 26, 237, 0.0, {}},
  };
  return rows;
}

TEST_F(SimplexTest, MghProblemsReachThePublishedMinimaWithTheRecordedCounts) {
  const auto rc = r_counts();
  for (int tech : {kNlpNmsimp, kNlpNmsim2})
  for (const Mgh& m : nlp_test::mgh_problems()) {
    SCOPED_TRACE(m.name + (tech == kNlpNmsim2 ? " NMSIM2" : " NMSIMP"));
    const Row* row = nullptr;
    for (const Row& r : table(tech))
      if (m.name == r.name) row = &r;
    ASSERT_NE(row, nullptr);
    Options set;
    set.tech = tech;
    const Outcome o = run_simplex(mgh_objective(m), m.x0, set);
    const auto it = rc.find(m.name);
    const int rn = it == rc.end() ? 0 : it->second;
    std::printf("%s %-17s code %3d  iter %5d  nfun %6d  R optim %5d  ratio %.2f  f %.6g\n", tech == kNlpNmsim2 ? "NMSIM2" : "NMSIMP", m.name.c_str(),
                o.code, o.iters, o.nf, rn, rn > 0 ? static_cast<double>(o.nf) / rn : 0.0, o.f);
    EXPECT_GE(o.code, 1);
    EXPECT_LE(o.code, 9);
    EXPECT_NEAR(o.f, row->fmin, std::max(1e-6 * row->fmin, 1e-10));
    for (size_t i = 0; i < row->xmin.size(); ++i)
      EXPECT_NEAR(o.x[i], row->xmin[i], 1e-4 * std::max(1.0, std::fabs(row->xmin[i]))) << "x" << i;
    // The counts of this build; a change in the simplex's logic shows here.
    EXPECT_EQ(o.iters, row->iters);
    EXPECT_EQ(o.nf, row->nf);
    // No more than twice as costly as R's optim at the tight tolerance.
    ASSERT_GT(rn, 0);
    EXPECT_LE(o.nf, 2 * rn);
  }
}

}  // namespace

namespace {

// Residuals (x0 - a, x1 - b): f = 0.5 ((x0 - a)^2 + (x1 - b)^2).
constexpr double kNoBoundHere = 1.7976931348623157e308;

Objective shifted_sphere(double a, double b) {
  Objective o;
  o.n = 2, o.m = 2;
  o.resid = [a, b](const double* x, double* r) {
    r[0] = x[0] - a, r[1] = x[1] - b;
    return true;
  };
  o.gradient = [](const double*, double*) {};
  return o;
}

TEST_F(SimplexTest, EqualBoundsOnEveryParameterEndAtOnceWithoutASimplex) {
  for (int tech : {kNlpNmsimp, kNlpNmsim2}) {
    Options set;
    set.tech = tech;
    set.lower = {1.0, -2.0}, set.upper = {1.0, -2.0};
    const Outcome o = run_simplex(shifted_sphere(3, 4), {0.0, 0.0}, set);
    EXPECT_EQ(o.code, kNlpAllFixed) << tech;
    EXPECT_EQ(o.x, (std::vector<double>{1.0, -2.0})) << tech;
    // Only the driver's final evaluation.
    EXPECT_EQ(o.nf, 1) << tech;
  }
}

TEST_F(SimplexTest, AConstantObjectiveEnlargesTheFirstSimplexUpToTheLimitThenFails) {
  Objective o;
  o.n = 2, o.m = 0;
  o.value = [](const double*, double* f) {
    *f = 7.0;
    return true;
  };
  o.gradient = [](const double*, double*) {};
  Options set;
  set.bigstep = 1000.0;
  const Outcome r = run_simplex(o, {0.5, -0.5}, set);
  EXPECT_EQ(r.code, kNlpStepFailed);
  // The start, simplices of edge 1, 10 and 100 (two vertices each), and the
  // driver's final evaluation.
  EXPECT_EQ(r.nf, 1 + 3 * 2 + 1);
  EXPECT_EQ(r.x, (std::vector<double>{0.5, -0.5}));
}

TEST_F(SimplexTest, TrialPointsAreMovedOntoTheBoundsTheyCross) {
  // Box x0 in [-10, 1], x1 in [0, 10]; unconstrained minimum (a, b).
  struct Case {
    double a, b;
    std::vector<double> x;  // the minimum in the box
    bool all_on_bounds;
  };
  for (const Case& c : {Case{3, -1, {1, 0}, true}, Case{3, 2, {1, 2}, false}}) {
    SCOPED_TRACE(c.b);
    Options set;
    set.lower = {-10.0, 0.0}, set.upper = {1.0, 10.0};
    const Outcome o = run_simplex(shifted_sphere(c.a, c.b), {0.0, 5.0}, set);
    if (c.all_on_bounds) {
      // Both parameters end on a bound: the test reports 10.
      EXPECT_EQ(o.code, kNlpAllFixed);
      EXPECT_EQ(o.x, c.x);
    } else {
      EXPECT_GE(o.code, 1);
      EXPECT_LE(o.code, 9);
      EXPECT_EQ(o.x[0], c.x[0]);
      EXPECT_NEAR(o.x[1], c.x[1], 1e-5);
    }
    EXPECT_NEAR(o.f, 0.5 * ((c.x[0] - c.a) * (c.x[0] - c.a) + (c.x[1] - c.b) * (c.x[1] - c.b)), 1e-10);
  }
}

// A simplex of 34 vertices (the worst vertex kept in a tree, the size and
// vertex sums formed over blocks of coordinates with a remainder): a scaled
// sphere in 33 variables with its minimum a_i = cos(i) reached from 0, with
// all parameters free and with three of them fixed by equal bounds (those
// coordinates take no part in the moves and keep their value).
TEST_F(SimplexTest, ThirtyThreeVariablesReachTheMinimumWithAndWithoutFixedParameters) {
  const int n = 33;
  Objective o;
  o.n = n, o.m = n;
  o.resid = [](const double* x, double* r) {
    for (int i = 0; i < n; ++i) r[i] = std::sqrt(1.0 + 0.01 * i) * (x[i] - std::cos(i));
    return true;
  };
  o.gradient = [](const double*, double*) {};
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    Options set;
    set.fconv2 = 1e-13, set.absxconv = 1e-6;
    std::vector<double> want(n);
    for (int i = 0; i < n; ++i) want[i] = std::cos(i);
    if (fixed) {
      set.lower.assign(n, -kNoBoundHere), set.upper.assign(n, kNoBoundHere);
      for (int i : {3, 17, 31}) set.lower[i] = set.upper[i] = want[i] = 0.5;
    }
    const Outcome r = run_simplex(o, std::vector<double>(n, 0.0), set);
    EXPECT_GE(r.code, 1);
    EXPECT_LE(r.code, 9);
    double fwant = 0.0;
    for (int i = 0; i < n; ++i) {
      const double d = want[i] - std::cos(i);
      fwant += 0.5 * (1.0 + 0.01 * i) * d * d;
    }
    EXPECT_NEAR(r.f, fwant, 1e-8);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(r.x[i], want[i], 1e-4) << i;
    if (fixed) {
      for (int i : {3, 17, 31}) EXPECT_EQ(r.x[i], 0.5) << i;
    }
  }
}

TEST_F(SimplexTest, FailedTrialPointsShrinkTheSimplexAndTheRunGoesOn) {
  // Points with x0 + x1 > 2.5 cannot be evaluated; the minimum (1, 1) lies
  // inside the region that can.
  for (int tech : {kNlpNmsimp, kNlpNmsim2}) {
    SCOPED_TRACE(tech);
    int failures = 0;
    Options set;
    set.tech = tech;
    const Outcome o = run_simplex(shifted_sphere(1, 1), {-1.0, -1.0}, set, [&failures](const double* x) {
      const bool bad = x[0] + x[1] > 2.5;
      failures += bad ? 1 : 0;
      return bad;
    });
    EXPECT_GT(failures, 0);
    ASSERT_GE(o.code, 1);
    ASSERT_LE(o.code, 9);
    EXPECT_NEAR(o.x[0], 1.0, 1e-5);
    EXPECT_NEAR(o.x[1], 1.0, 1e-5);
  }
}

}  // namespace

namespace {

// Bound-constrained Hock-Schittkowski problems (published optima).
struct HsCase {
  const char* name;
  int n;
  std::vector<double> x0, lo, up;
  std::function<double(const double*)> f;
  std::vector<double> xstar;
  double fstar;
};

constexpr double kNoBound = 1.7976931348623157e308;

TEST_F(SimplexTest, BoundedHockSchittkowskiProblemsReachTheirPublishedOptima) {
  const double pi = 3.14159265358979323846;
  const std::vector<HsCase> cases = {
      {"HS1", 2, {-2, 1}, {-kNoBound, -1.5}, {kNoBound, kNoBound},
       [](const double* x) { return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2); }, {1, 1}, 0.0},
      {"HS4", 2, {1.125, 0.125}, {1, 0}, {kNoBound, kNoBound},
       [](const double* x) { return std::pow(x[0] + 1, 3) / 3 + x[1]; }, {1, 0}, 8.0 / 3.0},
      {"HS5", 2, {0, 0}, {-1.5, -3}, {4, 3},
       [](const double* x) { return std::sin(x[0] + x[1]) + std::pow(x[0] - x[1], 2) - 1.5 * x[0] + 2.5 * x[1] + 1; },
       {-pi / 3 + 0.5, -pi / 3 - 0.5}, -std::sqrt(3.0) / 2 - pi / 3},
      {"HS38", 4, {-3, -1, -3, -1}, {-10, -10, -10, -10}, {10, 10, 10, 10},
       [](const double* x) {
         return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2) + 90 * std::pow(x[3] - x[2] * x[2], 2) +
                std::pow(1 - x[2], 2) + 10.1 * (std::pow(x[1] - 1, 2) + std::pow(x[3] - 1, 2)) +
                19.8 * (x[1] - 1) * (x[3] - 1);
       },
       {1, 1, 1, 1}, 0.0},
      {"HS45", 5, {2, 2, 2, 2, 2}, {0, 0, 0, 0, 0}, {1, 2, 3, 4, 5},
       [](const double* x) { return 2 - x[0] * x[1] * x[2] * x[3] * x[4] / 120; }, {1, 2, 3, 4, 5}, 1.0},
  };
  for (int tech : {kNlpNmsimp, kNlpNmsim2})
  for (const HsCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (tech == kNlpNmsim2 ? " NMSIM2" : " NMSIMP"));
    Objective o;
    o.n = c.n, o.m = 0;
    o.value = [&c](const double* x, double* f) {
      *f = c.f(x);
      return std::isfinite(*f);
    };
    o.gradient = [](const double*, double*) {};
    Options set;
    set.tech = tech;
    set.lower = c.lo, set.upper = c.up;
    const Outcome r = run_simplex(o, c.x0, set);
    std::printf("%d %-5s code %3d iter %5d nfun %6d f %.10g\n", tech, c.name, r.code, r.iters, r.nf, r.f);
    EXPECT_GE(r.code, 1);
    EXPECT_LE(r.code, 10);
    EXPECT_NEAR(r.f, c.fstar, std::max(1e-6 * std::fabs(c.fstar), 1e-8));
    for (int i = 0; i < c.n; ++i) EXPECT_NEAR(r.x[i], c.xstar[i], 1e-4 * std::max(1.0, std::fabs(c.xstar[i]))) << i;
  }
}

}  // namespace
