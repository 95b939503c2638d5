// The Newton-Raphson, quasi-Newton and trust-region techniques (and, under
// constraints, the ridged Newton-Raphson) run through the driver as a
// procedure runs them:
//  - on the More-Garbow-Hillstrom problems from the standard starts each
//    reaches the published minimum with a convergence criterion, with the
//    iteration and evaluation counts of tests/nlp/data/mgh_tech_counts.csv
//    and no more than twice the function evaluations of the comparable R
//    optimizer (tests/reference/nlp_mgh_counts.R);
//  - on bound-constrained Hock-Schittkowski problems each reaches the
//    published optimum with the published active bounds, and the
//    multipliers there are those of the KKT conditions.
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/step.h"
#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlpqnu.h"
#include "nlp/znlpsllt.h"
#include "nlp/zsllt.h"
#include "nlp/znlpt.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/band_qp.h"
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
using nlp_test::mgh_hess;
using nlp_test::mgh_objective;

class TechTest : public qor::test::HostTest {};

const char* tech_name(int tech) {
  switch (tech) {
    case kNlpNewrap: return "NEWRAP";
    case kNlpQuanew: return "QUANEW";
    case kNlpNrridg: return "NRRIDG";
    case kNlpNrlins: return "NRLINS";
    case kNlpQuadas: return "QUADAS";
    case kNlpCongra: return "CONGRA";
    case kNlpDbldog: return "DBLDOG";
    case kNlpQuanewDual: return "DUQUAN";
    case kNlpNmsimp: return "NMSIMP";
    case kNlpVmcwd: return "VMCWD";
    default: return "TRUREG";
  }
}

// The update form a procedure's option routine gives the conjugate
// gradient when none is asked for: Powell-Beale restarts.
void default_update(NlpProblem* p) {
  if (p->tech == kNlpCongra && p->update == 0) p->update = 1;
}

// ---- More-Garbow-Hillstrom -------------------------------------------------

struct Minimum {
  double f;
  std::vector<double> x;
  double ftol = 1e-10, xtol = 1e-4;
};

Minimum known_minimum(const std::string& name) {
  if (name == "Rosenbrock") return {0.0, {1.0, 1.0}};
  // Singular Hessian at the minimizer, f quartic there: ABSGCONV 1e-5
  // leaves x at about 1e-2 and f near 1e-8.
  if (name == "PowellSingular") return {0.0, {0.0, 0.0, 0.0, 0.0}, 1e-7, 1e-2};
  if (name == "Wood") return {0.0, {1.0, 1.0, 1.0, 1.0}};
  if (name == "HelicalValley") return {0.0, {1.0, 0.0, 0.0}};
  if (name == "BrownBadlyScaled") return {0.0, {1e6, 2e-6}};
  if (name == "Beale") return {0.0, {3.0, 0.5}};
  if (name == "Gaussian") return {0.5 * 1.12793e-8, {}};
  // Box3D: f = 0 at (1, 10, 1), at (10, 1, -1) and wherever x1 = x2 and
  // x3 = 0; the point is checked against that set below.
  return {0.0, {}};
}

// Box3D's minimizers: within tol (relative) of (1, 10, 1) or (10, 1, -1), or on the
// line x1 = x2, x3 = 0.
bool box3d_minimizer(const std::vector<double>& x, double tol = 1e-4) {
  auto near = [&](double a, double b, double c) {
    return std::fabs(x[0] - a) <= tol * std::max(1.0, std::fabs(a)) &&
           std::fabs(x[1] - b) <= tol * std::max(1.0, std::fabs(b)) && std::fabs(x[2] - c) <= tol;
  };
  const bool line = std::fabs(x[0] - x[1]) <= tol * std::max(1.0, std::fabs(x[0])) && std::fabs(x[2]) <= tol;
  return near(1, 10, 1) || near(10, 1, -1) || line;
}

// update: UPDATE (2 DFP); inhess: the bare INHESSIAN switch (the first
// quasi-Newton matrix from the Hessian).
Outcome run_mgh(int tech, const Mgh& m, int update = 0, bool inhess = false) {
  return nlp_test::run_mgh(tech, m, [&](Harness& h) {
    NlpProblem* p = h.p();
    if (tech == kNlpQuanew && !inhess) p->hessfn = nullptr;
    p->update = update;
    p->inhessflag = inhess ? 1 : 0;
    // Newton-Raphson with the line-search settings the option routine gives
    // it when LSPRECISION and DAMPSTEP are not given (the quasi-Newton runs
    // keep LSPRECISION=0.1: with its default 0.4 the Gaussian run meets
    // ABSGCONV=1e-5 at f 4 % above the minimum).
    if (tech == kNlpNewrap) p->lsprecision = 0.9, p->dampstep = 4.0;
  });
}

struct TechCase {
  int tech;
  Mgh m;
};
void PrintTo(const TechCase& c, std::ostream* os) { *os << tech_name(c.tech) << "/" << c.m.name; }

std::vector<TechCase> all_cases() {
  std::vector<TechCase> v;
  for (int t : {kNlpNewrap, kNlpQuanew, kNlpTrureg, kNlpVmcwd})
    for (const auto& m : nlp_test::mgh_problems()) v.push_back({t, m});
  return v;
}

// "problem,method" -> nf of R's optimizer; "tech,problem" -> our counts.
std::map<std::string, std::vector<double>> read_csv(const std::string& path, int keycols) {
  std::map<std::string, std::vector<double>> t;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell, key;
    std::vector<double> vals;
    for (int c = 0; std::getline(ss, cell, ','); ++c) {
      if (c < keycols) key += (c ? "," : "") + cell;
      else vals.push_back(cell == "NA" ? std::nan("") : std::stod(cell));
    }
    t[key] = vals;
  }
  return t;
}

class MghTechTest : public TechTest, public ::testing::WithParamInterface<TechCase> {};

TEST_P(MghTechTest, ReachesThePublishedMinimumWithTheRecordedCost) {
  const TechCase& c = GetParam();
  const Outcome r = run_mgh(c.tech, c.m);
  Minimum want = known_minimum(c.m.name);
  // VMCWD's own GCONV test, |g'd| / max(1, |f|) <= 1e-8, is absolute near
  // a minimum value of 0: f within about 1e-8 of it.
  if (c.tech == kNlpVmcwd) want.ftol = std::max(want.ftol, 1e-8), want.xtol = std::max(want.xtol, 1e-3);
  EXPECT_GE(r.code, 1);
  EXPECT_LE(r.code, 9);
  EXPECT_NEAR(r.f, want.f, std::max(1e-6 * want.f, want.ftol));
  for (size_t i = 0; i < want.x.size(); ++i)
    EXPECT_NEAR(r.x[i], want.x[i], want.xtol * std::max(1.0, std::fabs(want.x[i]))) << "x" << i;
  if (c.m.name == "Box3D") {
    EXPECT_TRUE(box3d_minimizer(r.x, want.xtol)) << r.x[0] << " " << r.x[1] << " " << r.x[2];
  }

  // The regression table of the counts (iterations, f, g, H evaluations).
  static const auto ours = read_csv(QOR_SOURCE_DIR "/tests/nlp/data/mgh_tech_counts.csv", 2);
  const std::string key = std::string(tech_name(c.tech)) + "," + c.m.name;
  const auto it = ours.find(key);
  ASSERT_NE(it, ours.end()) << key << " " << r.iters << "," << r.nf << "," << r.ng << "," << r.nh;
  const int got[] = {r.iters, r.nf, r.ng, r.nh};
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(got[k], static_cast<int>(it->second[k]))
        << key << " column " << k << "; row now " << key << "," << r.iters << "," << r.nf << "," << r.ng << "," << r.nh;

  // Function evaluations against R's comparable optimizer: optim's BFGS for
  // the quasi-Newton technique, nlminb with the Hessian for the others.
  static const auto rc = read_csv(QOR_SOURCE_DIR "/tests/nlp/data/mgh_r_counts.csv", 2);
  const bool qn = c.tech == kNlpQuanew || c.tech == kNlpVmcwd;
  const std::string rkey = c.m.name + (qn ? ",optim_BFGS" : ",nlminb_gh");
  ASSERT_NE(rc.find(rkey), rc.end());
  const double rnf = rc.at(rkey)[1];
  RecordProperty("nf_ratio_to_R", std::to_string(r.nf / rnf));
  EXPECT_LE(r.nf, 2.0 * rnf) << "R: " << rnf;
  // Gradient evaluations too, for the quasi-Newton and trust-region
  // techniques (Newton-Raphson's line search takes gradients that R's
  // trust region does not).
  if (c.tech != kNlpNewrap) {
    EXPECT_LE(r.ng, 2.0 * rc.at(rkey)[2]) << "R: " << rc.at(rkey)[2];
  }
}

// The quasi-Newton technique's other forms: the DFP update, and the first
// matrix from the Hessian (INHESSIAN), from the standard starts.
TEST_F(TechTest, QuasiNewtonWithDfpAndWithTheHessianAsFirstMatrix) {
  for (const auto& m : nlp_test::mgh_problems()) {
    if (m.name != "Rosenbrock" && m.name != "Beale" && m.name != "HelicalValley" && m.name != "Wood") continue;
    const Minimum want = known_minimum(m.name);
    for (int form = 0; form < 2; ++form) {
      const Outcome r = form == 0 ? run_mgh(kNlpQuanew, m, 2) : run_mgh(kNlpQuanew, m, 0, true);
      const char* what = form == 0 ? "DFP" : "INHESSIAN";
      EXPECT_GE(r.code, 1) << m.name << " " << what;
      EXPECT_LE(r.code, 9) << m.name << " " << what;
      EXPECT_NEAR(r.f, want.f, want.ftol) << m.name << " " << what;
      for (size_t i = 0; i < want.x.size(); ++i)
        EXPECT_NEAR(r.x[i], want.x[i], want.xtol * std::max(1.0, std::fabs(want.x[i]))) << m.name << " " << what;
      // The Hessian is evaluated for the first matrix only.
      if (form == 1) {
        EXPECT_GE(r.nh, 1) << m.name;
      }
    }
  }
}

// INHESSIAN on the quadratic f = x'Ax/2 - b'x with A = [4 1; 1 2], b = (1, 1)
// from x0 = (2, -1), where g0 = (6, -1): the first trial point of a
// quasi-Newton technique is x0 - t B^-1 g0 with B its first matrix and t
// the line search's first fraction (the same whatever B is). The bare
// switch makes B the Hessian A (so the trial point is the minimizer
// A^-1 b = (1/7, 3/7)); INHESSIAN=r makes B = r I without a Hessian call;
// neither gives B = 0.2 max|g0| I = 1.2 I.
TEST_F(TechTest, InhessianSwitchStartsFromTheHessianAndItsValueFromRTimesI) {
  struct Case {
    int flag;
    double value;  // missing: not given
    std::vector<double> trial;
    int hcalls;
  };
  const double none = qor_missing_value('.');
  const std::vector<Case> cases = {
      {1, none, {1.0 / 7.0, 3.0 / 7.0}, 1},
      {0, 10.0, {2.0 - 0.6, -1.0 + 0.1}, 0},
      {0, 0.5, {2.0 - 12.0, -1.0 + 2.0}, 0},
      {0, none, {2.0 - 5.0, -1.0 + 1.0 / 1.2}, 0},
  };
  for (int tech : {kNlpQuanew, kNlpQuanewDual}) {
    double t0 = std::nan("");
    for (const Case& c : cases) {
      std::vector<std::vector<double>> points;
      int hcalls = 0;
      qor::host::StepReport report;
      auto r = qor::host::run_step(report, [&]() -> int {
        Objective o;
        o.n = 2;
        o.value = [&points](const double* x, double* f) {
          points.push_back({x[0], x[1]});
          *f = 0.5 * (4 * x[0] * x[0] + 2 * x[0] * x[1] + 2 * x[1] * x[1]) - x[0] - x[1];
          return true;
        };
        o.gradient = [](const double* x, double* g) {
          g[0] = 4 * x[0] + x[1] - 1;
          g[1] = x[0] + 2 * x[1] - 1;
        };
        Harness h(o);
        NlpProblem* p = h.p();
        p->tech = tech;
        p->update = tech == kNlpQuanewDual ? 1 : 0;
        p->inhessflag = c.flag;
        p->inhess = c.value;
        default_criteria(p);
        h.tag = &hcalls;
        p->hessfn = [](NlpProblem* q) -> int {
          ++*static_cast<int*>(static_cast<Harness*>(q->user)->tag);
          ++q->nhcall;
          q->grad[0] = 4 * q->x[0] + q->x[1] - 1, q->grad[1] = q->x[0] + 2 * q->x[1] - 1;
          q->hess[0] = 4, q->hess[1] = 1, q->hess[2] = 2;
          return 0;
        };
        h.set_x({2.0, -1.0});
        const Outcome out = drive(h, 2);
        EXPECT_GE(out.code, 1) << tech_name(tech);
        EXPECT_NEAR(out.x[0], 1.0 / 7.0, 1e-5) << tech_name(tech);
        EXPECT_NEAR(out.x[1], 3.0 / 7.0, 1e-5) << tech_name(tech);
        return 0;
      });
      EXPECT_FALSE(r.exited);
      const std::string what = std::string(tech_name(tech)) + " flag " + std::to_string(c.flag) + " value " +
                               (qor_is_missing(c.value) ? "." : std::to_string(c.value));
      // The start point is evaluated first (possibly more than once); the
      // first point that differs from it is the trial point.
      size_t k = 0;
      while (k < points.size() && points[k][0] == 2.0 && points[k][1] == -1.0) ++k;
      ASSERT_LT(k, points.size()) << what;
      // The line search starts with the same fraction t of the step in
      // every case (it does not depend on the first matrix).
      const double t = (points[k][0] - 2.0) / (c.trial[0] - 2.0);
      EXPECT_NEAR(points[k][1] + 1.0, t * (c.trial[1] + 1.0), 1e-12) << what;
      if (std::isnan(t0)) t0 = t;
      EXPECT_NEAR(t, t0, 1e-12) << what;
      EXPECT_GT(t, 0.0) << what;
      EXPECT_LE(t, 1.0) << what;
      EXPECT_EQ(hcalls, c.hcalls) << what;
    }
  }
}

TEST_F(TechTest, FirstMatrixFromADiagonalHessianIsTheDiagonal) {
  // f = (4 x0^2 + d x1^2) / 2 - x0 - d x1, its Hessian given in the diagonal
  // storage form (n values): the quasi-Newton techniques that start from
  // the Hessian take their first step along the Newton step to (1/4, 1),
  // whatever the size d of the second diagonal element (a parameter in
  // small or large units).
  for (int tech : {kNlpQuanew, kNlpQuanewDual})
    for (double d : {1e-10, 1.0, 1e10}) {
      std::vector<std::vector<double>> points;
      qor::host::StepReport report;
      auto r = qor::host::run_step(report, [&]() -> int {
        Objective o;
        o.n = 2;
        o.value = [&points, d](const double* x, double* f) {
          points.push_back({x[0], x[1]});
          *f = 0.5 * (4 * x[0] * x[0] + d * x[1] * x[1]) - x[0] - d * x[1];
          return true;
        };
        o.gradient = [d](const double* x, double* g) {
          g[0] = 4 * x[0] - 1;
          g[1] = d * (x[1] - 1);
        };
        Harness h(o);
        NlpProblem* p = h.p();
        p->tech = tech;
        p->update = tech == kNlpQuanewDual ? 1 : 0;
        p->inhessflag = 1;
        p->utilmode = 2;
        default_criteria(p);
        h.tag = &d;
        p->hessfn = [](NlpProblem* q) -> int {
          const double dd = *static_cast<double*>(static_cast<Harness*>(q->user)->tag);
          ++q->nhcall;
          q->grad[0] = 4 * q->x[0] - 1, q->grad[1] = dd * (q->x[1] - 1);
          q->hess[0] = 4, q->hess[1] = dd;
          return 0;
        };
        h.set_x({2.0, -1.0});
        const Outcome out = drive(h, 2);
        EXPECT_GE(out.code, 1) << tech_name(tech) << " " << d;
        EXPECT_NEAR(out.x[0], 0.25, 1e-6) << tech_name(tech) << " " << d;
        EXPECT_NEAR(out.x[1], 1.0, 1e-6) << tech_name(tech) << " " << d;
        return 0;
      });
      EXPECT_FALSE(r.exited);
      size_t k = 0;
      while (k < points.size() && points[k][0] == 2.0 && points[k][1] == -1.0) ++k;
      ASSERT_LT(k, points.size()) << tech_name(tech) << " " << d;
      const double t = (points[k][0] - 2.0) / (0.25 - 2.0);
      EXPECT_GT(t, 0.0) << tech_name(tech) << " " << d;
      EXPECT_NEAR(points[k][1] + 1.0, t * 2.0, 1e-9 * (1 + t)) << tech_name(tech) << " " << d;
    }
}

INSTANTIATE_TEST_SUITE_P(Mgh, MghTechTest, ::testing::ValuesIn(all_cases()), [](const auto& info) {
  return std::string(tech_name(info.param.tech)) + "_" + info.param.m.name;
});

// ---- bound-constrained Hock-Schittkowski problems ---------------------------

struct HsProblem {
  std::string name;
  int n;
  std::vector<double> x0, lo, up;
  std::function<double(const double*)> f;
  std::function<void(const double*, double*)> g;
  // Published optimum, its active bounds (1 lower, -1 upper, 0 none) and
  // the multipliers of the active bounds from the KKT conditions
  // (grad f = sum of multipliers times the constraint normals).
  std::vector<double> xstar;
  double fstar;
  std::vector<int> active;
  std::vector<double> mult;
};

constexpr double kInf = 1.7976931348623157e308;

std::vector<HsProblem> hs_problems() {
  std::vector<HsProblem> v;
  v.push_back({"HS1", 2, {-2, 1}, {-kInf, -1.5}, {kInf, kInf},
               [](const double* x) { return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2); },
               [](const double* x, double* g) {
                 g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
                 g[1] = 200 * (x[1] - x[0] * x[0]);
               },
               {1, 1}, 0.0, {0, 0}, {}});
  v.push_back({"HS3", 2, {10, 1}, {-kInf, 0}, {kInf, kInf},
               [](const double* x) { return x[1] + 1e-5 * std::pow(x[1] - x[0], 2); },
               [](const double* x, double* g) {
                 g[0] = -2e-5 * (x[1] - x[0]);
                 g[1] = 1 + 2e-5 * (x[1] - x[0]);
               },
               {0, 0}, 0.0, {0, 1}, {1.0}});
  v.push_back({"HS4", 2, {1.125, 0.125}, {1, 0}, {kInf, kInf},
               [](const double* x) { return std::pow(x[0] + 1, 3) / 3 + x[1]; },
               [](const double* x, double* g) {
                 g[0] = std::pow(x[0] + 1, 2);
                 g[1] = 1;
               },
               {1, 0}, 8.0 / 3.0, {1, 1}, {4.0, 1.0}});
  v.push_back({"HS5", 2, {0, 0}, {-1.5, -3}, {4, 3},
               [](const double* x) {
                 return std::sin(x[0] + x[1]) + std::pow(x[0] - x[1], 2) - 1.5 * x[0] + 2.5 * x[1] + 1;
               },
               [](const double* x, double* g) {
                 const double c = std::cos(x[0] + x[1]);
                 g[0] = c + 2 * (x[0] - x[1]) - 1.5;
                 g[1] = c - 2 * (x[0] - x[1]) + 2.5;
               },
               {-M_PI / 3 + 0.5, -M_PI / 3 - 0.5}, -std::sqrt(3.0) / 2 - M_PI / 3, {0, 0}, {}});
  v.push_back({"HS25", 3, {100, 12.5, 3}, {0.1, 0, 0}, {100, 25.6, 5},
               [](const double* x) {
                 double s = 0;
                 for (int i = 1; i <= 99; ++i) {
                   const double u = 25 + std::pow(-50 * std::log(0.01 * i), 2.0 / 3.0);
                   const double r = -0.01 * i + std::exp(-std::pow(u - x[1], x[2]) / x[0]);
                   s += r * r;
                 }
                 return s;
               },
               [](const double* x, double* g) {
                 g[0] = g[1] = g[2] = 0;
                 for (int i = 1; i <= 99; ++i) {
                   const double u = 25 + std::pow(-50 * std::log(0.01 * i), 2.0 / 3.0), a = u - x[1];
                   const double ap = std::pow(a, x[2]), e = std::exp(-ap / x[0]);
                   const double r = -0.01 * i + e;
                   g[0] += 2 * r * e * ap / (x[0] * x[0]);
                   g[1] += 2 * r * e * x[2] * std::pow(a, x[2] - 1) / x[0];
                   g[2] += -2 * r * e * ap * std::log(a) / x[0];
                 }
               },
               {50, 25, 1.5}, 0.0, {0, 0, 0}, {}});
  v.push_back({"HS38", 4, {-3, -1, -3, -1}, {-10, -10, -10, -10}, {10, 10, 10, 10},
               [](const double* x) {
                 return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2) +
                        90 * std::pow(x[3] - x[2] * x[2], 2) + std::pow(1 - x[2], 2) +
                        10.1 * (std::pow(x[1] - 1, 2) + std::pow(x[3] - 1, 2)) + 19.8 * (x[1] - 1) * (x[3] - 1);
               },
               [](const double* x, double* g) {
                 g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
                 g[1] = 200 * (x[1] - x[0] * x[0]) + 20.2 * (x[1] - 1) + 19.8 * (x[3] - 1);
                 g[2] = -360 * x[2] * (x[3] - x[2] * x[2]) - 2 * (1 - x[2]);
                 g[3] = 180 * (x[3] - x[2] * x[2]) + 20.2 * (x[3] - 1) + 19.8 * (x[1] - 1);
               },
               {1, 1, 1, 1}, 0.0, {0, 0, 0, 0}, {}});
  v.push_back({"HS45", 5, {2, 2, 2, 2, 2}, {0, 0, 0, 0, 0}, {1, 2, 3, 4, 5},
               [](const double* x) { return 2 - x[0] * x[1] * x[2] * x[3] * x[4] / 120; },
               [](const double* x, double* g) {
                 for (int i = 0; i < 5; ++i) {
                   double pr = 1;
                   for (int j = 0; j < 5; ++j)
                     if (j != i) pr *= x[j];
                   g[i] = -pr / 120;
                 }
               },
               {1, 2, 3, 4, 5}, 1.0, {-1, -1, -1, -1, -1}, {1.0, 0.5, 1.0 / 3, 0.25, 0.2}});
  v.push_back({"HS110", 10, std::vector<double>(10, 9.0), std::vector<double>(10, 2.001),
               std::vector<double>(10, 9.999),
               [](const double* x) {
                 double s = 0, pr = 1;
                 for (int i = 0; i < 10; ++i) {
                   s += std::pow(std::log(x[i] - 2), 2) + std::pow(std::log(10 - x[i]), 2);
                   pr *= x[i];
                 }
                 return s - std::pow(pr, 0.2);
               },
               [](const double* x, double* g) {
                 double pr = 1;
                 for (int i = 0; i < 10; ++i) pr *= x[i];
                 for (int i = 0; i < 10; ++i)
                   g[i] = 2 * std::log(x[i] - 2) / (x[i] - 2) - 2 * std::log(10 - x[i]) / (10 - x[i]) -
                          0.2 * std::pow(pr, 0.2) / x[i];
               },
               std::vector<double>(10, 9.35025655), -45.77846971, std::vector<int>(10, 0), {}});
  return v;
}

Outcome run_hs(int tech, const HsProblem& hp) {
  Outcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Objective o;
    o.n = hp.n;
    o.value = [&hp](const double* x, double* f) {
      *f = hp.f(x);
      return std::isfinite(*f);
    };
    o.gradient = [&hp](const double* x, double* g) { hp.g(x, g); };
    Harness h(o);
    NlpProblem* p = h.p();
    p->tech = tech;
    default_update(p);
    default_criteria(p);
    p->bounds = 1;
    for (int i = 0; i < hp.n; ++i) p->lower[i] = hp.lo[i], p->upper[i] = hp.up[i];
    if (hp.name == "HS25") {
      // The start lies on a plateau (|g| about 1e-9, f = 32.835): only a
      // tight gradient criterion lets the run leave it.
      p->absgconv = 1e-14, p->gconv = 0;
    }
    std::vector<double> lag(hp.n, 0.0);
    p->lagmult = lag.data();
    h.set_x(hp.x0);
    out = drive(h, hp.n);
    nlp::act_multipliers(p);
    out.lagmult.assign(lag.begin(), lag.begin() + p->nactb);
    p->lagmult = nullptr;
    return 0;
  });
  EXPECT_FALSE(r.exited) << hp.name;
  return out;
}

struct HsCase {
  int tech;
  HsProblem h;
};
void PrintTo(const HsCase& c, std::ostream* os) { *os << tech_name(c.tech) << "/" << c.h.name; }

class HsBoundTest : public TechTest, public ::testing::WithParamInterface<HsCase> {};

TEST_P(HsBoundTest, ReachesThePublishedOptimumWithItsActiveBoundsAndMultipliers) {
  const HsCase& c = GetParam();
  const HsProblem& hp = c.h;
  const Outcome r = run_hs(c.tech, hp);
  int nact = 0;
  for (int a : hp.active) nact += a != 0;
  // A convergence criterion, or (every parameter at a bound) code 10.
  EXPECT_GE(r.code, 1);
  EXPECT_LE(r.code, nact == hp.n ? 10 : 9);
  EXPECT_NEAR(r.f, hp.fstar, std::max(1e-6 * std::fabs(hp.fstar), 1e-8));
  for (int i = 0; i < hp.n; ++i) {
    EXPECT_NEAR(r.x[i], hp.xstar[i], 1e-4 * std::max(1.0, std::fabs(hp.xstar[i]))) << "x" << i;
    ASSERT_EQ(r.bstat.size(), static_cast<size_t>(hp.n));
    EXPECT_EQ(r.bstat[i], hp.active[i]) << "bound status of x" << i;
  }
  // Multipliers of the active bounds in free-index order (ascending here).
  ASSERT_EQ(r.lagmult.size(), hp.mult.size());
  for (size_t k = 0; k < hp.mult.size(); ++k) EXPECT_NEAR(r.lagmult[k], hp.mult[k], 1e-5) << "multiplier " << k;
}

std::vector<HsCase> hs_cases() {
  std::vector<HsCase> v;
  for (int t : {kNlpNewrap, kNlpQuanew, kNlpTrureg, kNlpNrridg, kNlpDbldog, kNlpCongra, kNlpVmcwd})
    for (const auto& h : hs_problems())
      // HS25 from its plateau start, quasi-Newton: the first matrix is the
      // identity over 0.01 (the gradient is about 1e-8), so the direction
      // is about 2e-6 long and f does not change in its last bit along it;
      // FCONV holds at once. R's quasi-Newton searches (nlminb with a
      // gradient, optim's L-BFGS-B) also stop at the start.
      if (h.name != "HS25" || t == kNlpNewrap || t == kNlpNrridg || t == kNlpTrureg) v.push_back({t, h});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Hs, HsBoundTest, ::testing::ValuesIn(hs_cases()), [](const auto& info) {
  return std::string(tech_name(info.param.tech)) + "_" + info.param.h.name;
});

// ---- linearly constrained Hock-Schittkowski problems -------------------------

// Rows A x >= b (the first neq equalities), bounds lb <= x <= ub.
struct LinHs {
  std::string name;
  int n;
  std::vector<double> x0, lb, ub;
  std::vector<std::vector<double>> A;
  std::vector<double> b;
  std::function<double(const double*)> f;
  std::function<void(const double*, double*)> g;
  int neq = 0;  // the first neq rows are equalities
};

double sq(double v) { return v * v; }

std::vector<LinHs> lin_problems() {
  std::vector<LinHs> v;
  const double s3 = std::sqrt(3.0);
  v.push_back({"HS24", 2, {1, 0.5}, {0, 0}, {kInf, kInf}, {{1 / s3, -1}, {1, s3}, {-1, -s3}}, {0, 0, -6},
               [s3](const double* x) { return (sq(x[0] - 3) - 9) * std::pow(x[1], 3) / (27 * s3); },
               [s3](const double* x, double* g) {
                 g[0] = 2 * (x[0] - 3) * std::pow(x[1], 3) / (27 * s3);
                 g[1] = 3 * (sq(x[0] - 3) - 9) * x[1] * x[1] / (27 * s3);
               }});
  // The start (-1, -1) violates the bound and the constraint: the
  // feasible start moves it first.
  v.push_back({"HS21", 2, {-1, -1}, {2, -50}, {50, 50}, {{10, -1}}, {10},
               [](const double* x) { return 0.01 * x[0] * x[0] + x[1] * x[1] - 100; },
               [](const double* x, double* g) { g[0] = 0.02 * x[0], g[1] = 2 * x[1]; }});
  // Three equalities, which the start (2, ..., 2) violates.
  v.push_back({"HS53", 5, {2, 2, 2, 2, 2}, std::vector<double>(5, -10), std::vector<double>(5, 10),
               {{1, 3, 0, 0, 0}, {0, 0, 1, 1, -2}, {0, 1, 0, 0, -1}}, {0, 0, 0},
               [](const double* x) {
                 return sq(x[0] - x[1]) + sq(x[1] + x[2] - 2) + sq(x[3] - 1) + sq(x[4] - 1);
               },
               [](const double* x, double* g) {
                 g[0] = 2 * (x[0] - x[1]), g[1] = -2 * (x[0] - x[1]) + 2 * (x[1] + x[2] - 2);
                 g[2] = 2 * (x[1] + x[2] - 2), g[3] = 2 * (x[3] - 1), g[4] = 2 * (x[4] - 1);
               },
               3});
  v.push_back({"HS35", 3, {0.5, 0.5, 0.5}, {0, 0, 0}, {kInf, kInf, kInf}, {{-1, -1, -2}}, {-3},
               [](const double* x) {
                 return 9 - 8 * x[0] - 6 * x[1] - 4 * x[2] + 2 * x[0] * x[0] + 2 * x[1] * x[1] + x[2] * x[2] +
                        2 * x[0] * x[1] + 2 * x[0] * x[2];
               },
               [](const double* x, double* g) {
                 g[0] = -8 + 4 * x[0] + 2 * x[1] + 2 * x[2];
                 g[1] = -6 + 4 * x[1] + 2 * x[0];
                 g[2] = -4 + 2 * x[2] + 2 * x[0];
               }});
  auto prod3 = [](const double* x) { return -x[0] * x[1] * x[2]; };
  auto gprod3 = [](const double* x, double* g) {
    g[0] = -x[1] * x[2], g[1] = -x[0] * x[2], g[2] = -x[0] * x[1];
  };
  v.push_back({"HS36", 3, {10, 10, 10}, {0, 0, 0}, {20, 11, 42}, {{-1, -2, -2}}, {-72}, prod3, gprod3});
  v.push_back({"HS37", 3, {10, 10, 10}, {0, 0, 0}, {42, 42, 42}, {{-1, -2, -2}, {1, 2, 2}}, {-72, 0}, prod3,
               gprod3});
  v.push_back({"HS44", 4, {0, 0, 0, 0}, {0, 0, 0, 0}, {kInf, kInf, kInf, kInf},
               {{-1, -2, 0, 0}, {-4, -1, 0, 0}, {-3, -4, 0, 0}, {0, 0, -2, -1}, {0, 0, -1, -2}, {0, 0, -1, -1}},
               {-8, -12, -12, -8, -8, -5},
               [](const double* x) {
                 return x[0] - x[1] - x[2] - x[0] * x[2] + x[0] * x[3] + x[1] * x[2] - x[1] * x[3];
               },
               [](const double* x, double* g) {
                 g[0] = 1 - x[2] + x[3], g[1] = -1 + x[2] - x[3], g[2] = -1 - x[0] + x[1], g[3] = x[0] - x[1];
               }});
  v.push_back({"HS76", 4, {0.5, 0.5, 0.5, 0.5}, {0, 0, 0, 0}, {kInf, kInf, kInf, kInf},
               {{-1, -2, -1, -1}, {-3, -1, -2, 1}, {0, 1, 4, 0}}, {-5, -4, 1.5},
               [](const double* x) {
                 return x[0] * x[0] + 0.5 * x[1] * x[1] + x[2] * x[2] + 0.5 * x[3] * x[3] - x[0] * x[2] +
                        x[2] * x[3] - x[0] - 3 * x[1] + x[2] - x[3];
               },
               [](const double* x, double* g) {
                 g[0] = 2 * x[0] - x[2] - 1, g[1] = x[1] - 3, g[2] = 2 * x[2] - x[0] + x[3] + 1,
                 g[3] = x[3] + x[2] - 1;
               }});
  // HS118: differences of successive triples within ranges, five sums.
  LinHs h{"HS118", 15, {20, 55, 15, 20, 60, 20, 20, 60, 20, 20, 60, 20, 20, 60, 20}, {8, 43, 3}, {21, 57, 16}, {}, {},
          nullptr, nullptr};
  for (int k = 1; k < 5; ++k) {
    h.lb.insert(h.lb.end(), {0, 0, 0});
    h.ub.insert(h.ub.end(), {90, 120, 60});
  }
  for (int j = 1; j <= 4; ++j)
    for (int q = 0; q < 3; ++q) {
      std::vector<double> a(15, 0.0);
      a[3 * j + q] = 1, a[3 * j + q - 3] = -1;
      std::vector<double> na(a);
      for (double& e : na) e = -e;
      h.A.push_back(a), h.A.push_back(na);
      h.b.push_back(-7), h.b.push_back(-((q == 1 ? 14 : 13) - 7));
    }
  for (int k = 0; k < 5; ++k) {
    std::vector<double> a(15, 0.0);
    a[3 * k] = a[3 * k + 1] = a[3 * k + 2] = 1;
    h.A.push_back(a);
  }
  h.b.insert(h.b.end(), {60, 50, 70, 85, 100});
  static const double c1[3] = {2.3, 1.7, 2.2}, c2[3] = {1e-4, 1e-4, 1.5e-4};
  h.f = [](const double* x) {
    double s = 0;
    for (int i = 0; i < 15; ++i) s += c1[i % 3] * x[i] + c2[i % 3] * x[i] * x[i];
    return s;
  };
  h.g = [](const double* x, double* g) {
    for (int i = 0; i < 15; ++i) g[i] = c1[i % 3] + 2 * c2[i % 3] * x[i];
  };
  v.push_back(h);
  return v;
}

int lin_row(void* work, int row, double* out) {
  const LinHs& h = *static_cast<const LinHs*>(work);
  std::copy(h.A[row].begin(), h.A[row].end(), out);
  return 0;
}

struct LinOutcome {
  Outcome o;
  // Multipliers per row, per lower and per upper bound (0 when inactive).
  std::vector<double> row, lb, ub;
  int nact = 0;  // active bounds and rows of the final status
};

LinOutcome run_lin(int tech, const LinHs& hp) {
  LinOutcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Objective o;
    o.n = hp.n;
    o.value = [&hp](const double* x, double* f) {
      *f = hp.f(x);
      return std::isfinite(*f);
    };
    o.gradient = [&hp](const double* x, double* g) { hp.g(x, g); };
    Harness h(o);
    NlpProblem* p = h.p();
    p->tech = tech;
    default_update(p);
    default_criteria(p);
    const int n = hp.n, m = static_cast<int>(hp.A.size());
    p->bounds = 1;
    for (int i = 0; i < n; ++i) p->lower[i] = hp.lb[i], p->upper[i] = hp.ub[i];
    std::vector<double> lag(n + m, 0.0), rhs(hp.b), row(n);
    std::vector<int32_t> act(n + m, 0);
    p->lincon = 1, p->nlc = m, p->nlceq = hp.neq;
    p->lcrowfn = &lin_row, p->lswork = const_cast<LinHs*>(&hp);
    p->lcrhs = rhs.data(), p->lcrow = row.data(), p->actlist = act.data(), p->lagmult = lag.data();
    h.set_x(hp.x0);
    out.o = drive(h, n);
    out.row.assign(m, 0.0), out.lb.assign(n, 0.0), out.ub.assign(n, 0.0);
    const int nf = n - p->nactb;
    for (int k = 0; k < p->nactb; ++k) {
      const int i = p->freeidx[nf + k];
      (p->bstat[i] == -1 ? out.ub : out.lb)[i] = lag[k];
    }
    for (int k = 0; k < p->nactc; ++k) out.row[act[k]] = lag[p->nactb + k];
    out.nact = p->nactb + p->nactc;
    p->lagmult = nullptr, p->actlist = nullptr, p->lcrowfn = nullptr;
    return 0;
  });
  EXPECT_FALSE(r.exited) << hp.name;
  return out;
}

struct LinCase {
  int tech;
  LinHs h;
};
void PrintTo(const LinCase& c, std::ostream* os) { *os << tech_name(c.tech) << "/" << c.h.name; }

class HsLinearTest : public TechTest, public ::testing::WithParamInterface<LinCase> {};

// The optimum, the active constraints and the multipliers of quadprog (the
// quadratic problems) or of the KKT system at the published optimum
// (tests/reference/nlp_hs_linear.R).
TEST_P(HsLinearTest, ReachesTheOptimumWithTheActiveSetAndMultipliersOfTheReference) {
  const LinCase& c = GetParam();
  const LinHs& hp = c.h;
  static const auto ref = nlp_test::read_indexed_table(QOR_SOURCE_DIR "/tests/nlp/data/hs_linear.csv");
  const auto want = [&](const char* kind) { return ref.at(hp.name + "," + kind); };
  const LinOutcome r = run_lin(c.tech, hp);
  EXPECT_GE(r.o.code, 1);
  EXPECT_LE(r.o.code, 10);
  const double fstar = want("f")[0];
  EXPECT_NEAR(r.o.f, fstar, 1e-6 * std::max(1.0, std::fabs(fstar)));
  const auto xs = want("x");
  for (int i = 0; i < hp.n; ++i) EXPECT_NEAR(r.o.x[i], xs[i], 1e-4 * std::max(1.0, std::fabs(xs[i]))) << "x" << i;
  auto check = [&](const char* kind, const std::vector<double>& got) {
    auto w = want(kind);
    w.resize(got.size(), 0.0);
    for (size_t i = 0; i < got.size(); ++i) {
      // Active exactly where the reference multiplier is nonzero, and the
      // same multiplier.
      EXPECT_EQ(got[i] != 0.0, std::fabs(w[i]) > 1e-9) << kind << " " << i << " active";
      EXPECT_NEAR(got[i], w[i], 1e-4 * std::max(1.0, std::fabs(w[i]))) << kind << " " << i;
    }
  };
  check("row", r.row);
  check("lb", r.lb);
  check("ub", r.ub);
}

std::vector<LinCase> lin_cases() {
  std::vector<LinCase> v;
  for (int t : {kNlpNewrap, kNlpQuanew, kNlpTrureg, kNlpNrridg, kNlpQuadas, kNlpDbldog, kNlpCongra, kNlpVmcwd})
    for (const auto& h : lin_problems())
      // The quadratic technique on the quadratic problems.
      if (t != kNlpQuadas || h.name == "HS21" || h.name == "HS35" || h.name == "HS53" || h.name == "HS76" ||
          h.name == "HS118")
        v.push_back({t, h});
  return v;
}

INSTANTIATE_TEST_SUITE_P(HsLinear, HsLinearTest, ::testing::ValuesIn(lin_cases()), [](const auto& info) {
  return std::string(tech_name(info.param.tech)) + "_" + info.param.h.name;
});

// Optima on a degenerate vertex: a bound that holds there with multiplier 0
// besides one with a positive multiplier. Whether a technique's last active
// set holds the degenerate bound depends on its path, and the simplex keeps
// none at all; the driver's final status check takes every bound the point
// sits on, and the multipliers it
// reports (read by the result tables against that set) must be the KKT
// multipliers of that set: those of quadprog
// (tests/reference/nlp_final_multipliers.R), 2 and 0 for DEG1, 1 and 0 for
// DEG2.
TEST_F(TechTest, MultipliersFollowTheActiveSetOfTheFinalStatusCheck) {
  std::vector<LinHs> probs;
  // DEG1 with a row that stays inactive.
  probs.push_back({"DEG1", 2, {1, 1}, {0, 0}, {kInf, kInf}, {{1, 1}}, {-10},
                   [](const double* x) { return sq(x[0]) + sq(x[1] + 1); },
                   [](const double* x, double* g) { g[0] = 2 * x[0], g[1] = 2 * (x[1] + 1); }});
  probs.push_back({"DEG2", 2, {-1, 0}, {-kInf, -kInf}, {0.5, kInf}, {{-1, -1}}, {-2},
                   [](const double* x) { return sq(x[0] - 1) + sq(x[1] - 2); },
                   [](const double* x, double* g) { g[0] = 2 * (x[0] - 1), g[1] = 2 * (x[1] - 2); }});
  struct Want {
    std::vector<double> x, row, lb, ub;
  };
  const std::map<std::string, Want> want = {
      {"DEG1", {{0, 0}, {0}, {0, 2}, {0, 0}}},
      {"DEG2", {{0.5, 1.5}, {1}, {0, 0}, {0, 0}}},
  };
  int both = 0;  // runs whose final set holds both constraints of the vertex
  for (int t : {kNlpNewrap, kNlpQuanew, kNlpTrureg, kNlpNrridg, kNlpQuadas, kNlpDbldog, kNlpCongra, kNlpNmsimp}) {
    for (const LinHs& hp : probs) {
      // The simplex keeps no active set: its multipliers are all the final
      // check's (on the problem whose row stays inactive).
      if (t == kNlpNmsimp && hp.name != "DEG1") continue;
      const Want& w = want.at(hp.name);
      const std::string what = std::string(tech_name(t)) + "/" + hp.name;
      const LinOutcome r = run_lin(t, hp);
      EXPECT_GE(r.o.code, 1) << what;
      for (int i = 0; i < 2; ++i) EXPECT_NEAR(r.o.x[i], w.x[i], 1e-6) << what << " x" << i;
      for (size_t i = 0; i < w.row.size(); ++i) EXPECT_NEAR(r.row[i], w.row[i], 1e-6) << what << " row " << i;
      for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(r.lb[i], w.lb[i], 1e-6) << what << " lb " << i;
        EXPECT_NEAR(r.ub[i], w.ub[i], 1e-6) << what << " ub " << i;
      }
      if (r.nact == 2) ++both;
    }
  }
  EXPECT_GT(both, 0);
}

// ---- Newton-Raphson on an indefinite Hessian -----------------------------------

struct Trace {
  std::vector<int> hessmod;
  std::vector<double> ridge, rho, alpha;
};
Trace* g_trace = nullptr;
int trace_hook(NlpProblem* p) {
  g_trace->hessmod.push_back(p->hessmod);
  g_trace->ridge.push_back(p->ridge);
  g_trace->rho.push_back(p->rho);
  g_trace->alpha.push_back(p->prevstep);
  return 0;
}

// Runs tech on f = x'Ax/2 - b'x (A = [1 a; a 1]) from x0, with lower bounds
// lo when given, reporting every iteration into a Trace.
Outcome run_quadratic(int tech, double a, const std::vector<double>& b, const std::vector<double>& x0,
                      const std::vector<double>& lo, Trace* tr) {
  Outcome out;
  g_trace = tr;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Objective o;
    o.n = 2;
    o.value = [a, b](const double* x, double* f) {
      *f = 0.5 * (x[0] * x[0] + 2 * a * x[0] * x[1] + x[1] * x[1]) - b[0] * x[0] - b[1] * x[1];
      return true;
    };
    o.gradient = [a, b](const double* x, double* g) { g[0] = x[0] + a * x[1] - b[0], g[1] = a * x[0] + x[1] - b[1]; };
    Harness h(o);
    NlpProblem* p = h.p();
    p->tech = tech;
    default_criteria(p);
    p->iterhook = &trace_hook;
    if (!lo.empty()) {
      p->bounds = 1;
      for (int i = 0; i < 2; ++i) p->lower[i] = lo[i], p->upper[i] = 1.7976931348623157e308;
    }
    h.set_x(x0);
    out = drive(h, 2);
    return 0;
  });
  g_trace = nullptr;
  EXPECT_FALSE(r.exited);
  return out;
}

// NRRIDG on a positive definite quadratic: the first Newton step (no ridge)
// reaches the minimizer A^-1 b and achieves exactly the decrease its model
// predicts, -g'd/2, so Rho is 1.
TEST_F(TechTest, RidgedNewtonRhoIsOneOnAQuadratic) {
  Trace tr;
  const Outcome out = run_quadratic(kNlpNrridg, 0.5, {1.0, 1.0}, {2.0, -1.0}, {}, &tr);
  EXPECT_GE(out.code, 1);
  EXPECT_LE(out.code, 9);
  EXPECT_NEAR(out.x[0], 2.0 / 3.0, 1e-12);
  EXPECT_NEAR(out.x[1], 2.0 / 3.0, 1e-12);
  ASSERT_GE(tr.rho.size(), 2u);
  EXPECT_EQ(tr.ridge[1], 0.0);
  EXPECT_NEAR(tr.rho[1], 1.0, 1e-12);
}

// NEWRAP with the lower bound x1 >= 0 and a start 1e-4 inside it, on the
// quadratic with A = [1 0.9; 0.9 1], b = (0, 1): the Newton direction
// heads for the unconstrained minimizer (-4.74, 5.26) and meets the bound
// after 2e-5 of its length, while steepest descent (g1 = -0.9 there) moves
// away from the bound. The blocked direction is bent toward steepest
// descent, so the first step is a real one; the run ends at the bounded
// minimizer (0, 1).
TEST_F(TechTest, NewtonRaphsonBendsADirectionABoundBlocks) {
  Trace tr;
  const Outcome out = run_quadratic(kNlpNewrap, 0.9, {0.0, 1.0}, {1e-4, -1.0}, {0.0, -1.7976931348623157e308}, &tr);
  EXPECT_GE(out.code, 1);
  EXPECT_LE(out.code, 9);
  EXPECT_NEAR(out.x[0], 0.0, 1e-8);
  EXPECT_NEAR(out.x[1], 1.0, 1e-6);
  ASSERT_GE(tr.alpha.size(), 2u);
  EXPECT_GT(tr.alpha[1], 1e-2);
}

// f = (x1^2 - 1)^2 + x2^2 from (0.1, 1): the Hessian there has the negative
// pivot 12 x1^2 - 4, so the first factor is the modified Cholesky one
// (hessmod 1, a ridge of at least 1e-4); the run still reaches (1, 0).
TEST_F(TechTest, NewtonRaphsonModifiesAnIndefiniteHessian) {
  Trace tr;
  g_trace = &tr;
  Outcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Objective o;
    o.n = 2;
    o.value = [](const double* x, double* f) {
      *f = sq(x[0] * x[0] - 1) + x[1] * x[1];
      return true;
    };
    o.gradient = [](const double* x, double* g) { g[0] = 4 * x[0] * (x[0] * x[0] - 1), g[1] = 2 * x[1]; };
    Harness h(o);
    NlpProblem* p = h.p();
    p->tech = kNlpNewrap;
    default_criteria(p);
    p->iterhook = &trace_hook;
    h.set_x({0.1, 1.0});
    out = drive(h, 2);
    return 0;
  });
  g_trace = nullptr;
  EXPECT_FALSE(r.exited);
  EXPECT_GE(out.code, 1);
  EXPECT_LE(out.code, 9);
  EXPECT_NEAR(out.x[0], 1.0, 1e-6);
  EXPECT_NEAR(out.x[1], 0.0, 1e-6);
  ASSERT_GE(tr.hessmod.size(), 3u);
  // Report 0 is the start; report 1 follows the first iteration.
  EXPECT_EQ(tr.hessmod[1], 1);
  EXPECT_GE(tr.ridge[1], 1e-4);
  // Near the minimum (Hessian diag(8, 2)) the steps achieve what they
  // predict and the ridge only shrinks.
  for (size_t i = 2; i < tr.ridge.size(); ++i) EXPECT_LE(tr.ridge[i], tr.ridge[i - 1]) << i;
  EXPECT_LT(tr.ridge.back(), 0.1 * tr.ridge[1]);
}

// The feasible start under bounds and linear constraints against the
// method written out in R (tests/reference/nlp_feasible_start.R, its points
// in tests/nlp/data/feasible_start.txt): the working set seeded with the
// first violated row, then each violated row reached within the null
// space of the active ones (not the nearest feasible point, which R's
// quadprog gives as (1.5, 1.5) in the first case); the driver's clamp
// moving parameters at a bound inside the box before an equality places
// x; a release by the multipliers when no free direction is left. Also:
// bounds only (the driver's clamp inside the box, the techniques' onto
// the bound), a feasible start left alone, inconsistent equalities (no
// point, x restored), and forty thousand parameters under two rows
// without any matrix of their square.
TEST_F(TechTest, FeasibleStartByTheWorkingSet) {
  // The start of the technique with a sparse Hessian (feasmode 2).
  constexpr int kRows = 99;
  struct Rows {
    std::vector<std::vector<double>> a;
    std::vector<double> b;
  };
  auto run = [](int n, const Rows& rows, int meq, const std::vector<double>& x0, double lo, double hi, int mode,
                std::vector<double>* x) {
    int rc = 0;
    qor::host::StepReport report;
    qor::host::run_step(report, [&]() -> int {
      Objective o;
      o.n = n;
      o.value = [](const double*, double* f) { return *f = 0.0, true; };
      o.gradient = [](const double*, double*) {};
      Harness h(o, 1);
      NlpProblem* p = h.p();
      p->lceps = 1e-8, p->lcsingular = 1e-8;
      if (lo > -kInf || hi < kInf) {
        p->bounds = 1;
        for (int i = 0; i < n; ++i) p->lower[i] = lo, p->upper[i] = hi;
      }
      std::vector<double> rhs(rows.b);
      p->lincon = rows.b.empty() ? 0 : 1, p->nlc = static_cast<int>(rows.b.size()), p->nlceq = meq;
      p->lswork = const_cast<Rows*>(&rows), p->lcrhs = rhs.data();
      p->lcrowfn = [](void* w, int r, double* out) {
        const auto& a = static_cast<Rows*>(w)->a[r];
        std::copy(a.begin(), a.end(), out);
        return 0;
      };
      h.set_x(x0);
      if (mode == kRows) p->feasmode = 2;
      rc = mode == kRows ? znlpfer(p) : znlpfea(p, mode);
      x->assign(p->x, p->x + n);
      p->lcrowfn = nullptr;
      return 0;
    });
    return rc;
  };
  const auto ref = [] {
    std::map<std::string, std::vector<double>> m;
    std::ifstream in(QOR_SOURCE_DIR "/tests/nlp/data/feasible_start.txt");
    for (std::string line; std::getline(in, line);) {
      std::istringstream ss(line);
      std::string key;
      ss >> key;
      for (double v; ss >> v;) m[key].push_back(v);
    }
    return m;
  }();
  struct Case {
    const char* key;
    int n, meq;
    Rows rows;
    std::vector<double> x0;
    double lo, hi;
    int mode, rc;
  } cases[] = {
      {"fea_seed", 2, 0, {{{1, 0}, {1, 1}}, {1, 3}}, {0, 0}, -kInf, kInf, 2, 2},
      {"fea_bounds", 3, 1, {{{1, 1, 1}, {1, -1, 0}, {0, 0, -1}}, {6, 2, -1}}, {-1, 0, 0}, 0.0, 10.0, 2, 2},
      {"fea_release", 2, 0, {{{1, 1}, {1, -1}, {0, 1}}, {2, 2, 0.5}}, {0, 0}, -kInf, kInf, -1, 2},
  };
  std::vector<double> x;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(run(c.n, c.rows, c.meq, c.x0, c.lo, c.hi, c.mode, &x), c.rc);
    const std::vector<double>& want = ref.at(c.key);
    ASSERT_EQ(want.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], want[i], 1e-12) << i;
  }
  // Bounds only, [0, 10] from (-1, 5): the driver's start moves x1 a tenth
  // of the box inside, the techniques' puts it on the bound.
  const Rows none;
  ASSERT_EQ(run(2, none, 0, {-1, 5}, 0.0, 10.0, 2, &x), 1);
  EXPECT_EQ(x, (std::vector<double>{1, 5}));
  ASSERT_EQ(run(2, none, 0, {-1, 5}, 0.0, 10.0, -1, &x), 1);
  EXPECT_EQ(x, (std::vector<double>{0, 5}));
  // A feasible start point is left as it is.
  ASSERT_EQ(run(2, cases[0].rows, 0, {2, 2}, -kInf, kInf, 2, &x), 0);
  EXPECT_EQ(x, (std::vector<double>{2, 2}));
  // x1 + x2 = 1 and x1 + x2 = 3: the second equality depends on the first
  // and cannot hold with it; no point, x restored.
  ASSERT_EQ(run(2, Rows{{{1, 1}, {1, 1}}, {1, 3}}, 2, {0.25, 0.5}, -kInf, kInf, 2, &x), -2);
  EXPECT_EQ(x, (std::vector<double>{0.25, 0.5}));
  // Forty thousand parameters in [0, 1] from 0.5: the sum of all at least
  // 30000 (violated, it seeds the working set: every x to 0.75) and the
  // first half's at most 10000 (then violated, reached along the null space
  // of the sum, the second half stopping at its bounds): the first half at
  // 0.5, the second at 1.
  const int big = 40000;
  Rows two;
  two.a = {std::vector<double>(big, 1.0), std::vector<double>(big, 0.0)};
  for (int i = 0; i < big / 2; ++i) two.a[1][i] = -1.0;
  two.b = {30000.0, -10000.0};
  ASSERT_EQ(run(big, two, 0, std::vector<double>(big, 0.5), 0.0, 1.0, -1, &x), 2);
  double s = 0.0;
  for (double v : x) s += v;
  EXPECT_NEAR(s, 30000.0, 1e-6);
  EXPECT_NEAR(x[0], 0.5, 1e-12);
  EXPECT_NEAR(x[big - 1], 1.0, 1e-12);

  // The sparse technique's start, the pass over the rows alone: each
  // violated row is reached straight along the null space of the active
  // ones (the first seeds the set), so without bounds it finds the points
  // of the working-set method above, also where a row is violated by far
  // more than its squared length (x1 + x2 >= 30 from (1, 0)).
  for (const Case& c : {cases[0], cases[2]}) {
    SCOPED_TRACE(std::string("rows ") + c.key);
    ASSERT_EQ(run(c.n, c.rows, c.meq, c.x0, c.lo, c.hi, kRows, &x), 2);
    const std::vector<double>& want = ref.at(c.key);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], want[i], 1e-12) << i;
  }
  ASSERT_EQ(run(2, Rows{{{1, 0}, {1, 1}}, {1, 30}}, 0, {0, 0}, -kInf, kInf, kRows, &x), 2);
  const std::vector<double>& far = ref.at("fea_far");
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], far[i], 1e-12) << i;
  // The same beside an equality, which is never released: the row is
  // violated by ten times its squared length.
  ASSERT_EQ(run(3, Rows{{{1, 1, 1}, {1, -1, 0}}, {6, 20}}, 1, {-1, 0, 0}, -kInf, kInf, kRows, &x), 2);
  const std::vector<double>& eqfar = ref.at("fea_eq_far");
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], eqfar[i], 1e-12) << i;
  // A feasible point stays; equalities that cannot hold together: none,
  // x restored.
  ASSERT_EQ(run(2, cases[0].rows, 0, {2, 2}, -kInf, kInf, kRows, &x), 0);
  EXPECT_EQ(x, (std::vector<double>{2, 2}));
  ASSERT_EQ(run(2, Rows{{{1, 1}, {1, 1}}, {1, 3}}, 2, {0.25, 0.5}, -kInf, kInf, kRows, &x), -2);
  EXPECT_EQ(x, (std::vector<double>{0.25, 0.5}));
}

// Constraints no point satisfies (x1 + x2 >= 3 and x1 + x2 <= 1): the
// feasible start finds none and the run ends with -10 before any technique
// step; a feasible set reached from an infeasible start is not reported so.
TEST_F(TechTest, InfeasibleLinearConstraintsEndTheRunWithMinusTen) {
  const LinHs bad{"infeasible", 2, {0, 0}, {-kInf, -kInf}, {kInf, kInf}, {{1, 1}, {-1, -1}}, {3, -1},
                  [](const double* x) { return x[0] * x[0] + x[1] * x[1]; },
                  [](const double* x, double* g) { g[0] = 2 * x[0], g[1] = 2 * x[1]; }};
  for (int t : {kNlpNewrap, kNlpQuanew}) EXPECT_EQ(run_lin(t, bad).o.code, kNlpInfeasible) << tech_name(t);
  LinHs ok = bad;
  ok.b = {3, -5};  // 3 <= x1 + x2 <= 5: the nearest point to 0 is (1.5, 1.5)
  const LinOutcome r = run_lin(kNlpNewrap, ok);
  EXPECT_GE(r.o.code, 1);
  EXPECT_NEAR(r.o.x[0], 1.5, 1e-6);
  EXPECT_NEAR(r.o.x[1], 1.5, 1e-6);
  EXPECT_NEAR(r.row[0], 3.0, 1e-5);  // grad f = (3, 3) = 3 (1, 1)
}

// ---- the quadratic technique with a sparse Hessian ------------------------------

// The banded quadratic of band_qp.h in 2,000 variables under 0 <= x <= 1.
using nlp_test::BandQp;
using nlp_test::band_hess;

// file: the sparse data in the quadratic data file, the arrays in memory
// spoiled before the run (the technique rereads them).
Outcome run_band(const BandQp& q, bool sparse, bool file = false) {
  Outcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    const Objective o = q.objective();
    Harness h(o);
    NlpProblem* p = h.p();
    h.tag = const_cast<BandQp*>(&q);
    p->tech = kNlpQuadas;
    default_criteria(p);
    p->bounds = 1;
    for (int i = 0; i < q.n; ++i) p->lower[i] = 0.0, p->upper[i] = 1.0;
    std::vector<int32_t> r1(q.rows.begin(), q.rows.end()), r2(q.colptr.begin(), q.colptr.end()), perm(q.n);
    std::vector<double> lin(q.lin);
    if (sparse) {
      p->version = 1;
      p->qnnz = static_cast<int>(r1.size()), p->qnidx = q.n + 1;
      p->qidx1 = r1.data(), p->qidx2 = r2.data(), p->qlin = lin.data();
      std::copy(q.vals.begin(), q.vals.end(), p->hess);
    }
    if (sparse && file) {
      for (int i = 0; i < q.n; ++i) perm[i] = i;
      p->quad = 1, p->utilmode = 1, p->qperm = perm.data(), p->qfile = nlp::util_open();
      nlp::util_seek(p->qfile, 0.0);
      nlp::util_write(p->qfile, lin.data(), 8 * static_cast<int64_t>(q.n));
      nlp::util_write(p->qfile, r1.data(), 4 * static_cast<int64_t>(r1.size()));
      nlp::util_write(p->qfile, q.vals.data(), 8 * static_cast<int64_t>(q.vals.size()));
      nlp::util_write(p->qfile, perm.data(), 4 * static_cast<int64_t>(q.n));
      nlp::util_write(p->qfile, r2.data(), 4 * static_cast<int64_t>(r2.size()));
      std::fill(p->hess, p->hess + q.vals.size(), 7.0);
      std::fill(lin.begin(), lin.end(), 0.0);
    }
    if (!sparse) {
      p->hessfn = &band_hess;
    }
    std::vector<double> x0(q.n, 0.5);
    h.set_x(x0);
    out = drive(h, q.n);
    if (file) {
      // Read back at the end too: the arrays hold the data again.
      EXPECT_TRUE(std::equal(q.vals.begin(), q.vals.end(), p->hess));
      EXPECT_EQ(lin, q.lin);
    }
    if (sparse) std::copy(q.vals.begin(), q.vals.end(), p->hess);
    p->qidx1 = p->qidx2 = nullptr, p->qlin = nullptr, p->qperm = nullptr, p->qfile = nullptr;
    return 0;
  });
  EXPECT_FALSE(r.exited);
  return out;
}

// Both variants end at the same point, and it satisfies the KKT conditions
// of the bound-constrained convex quadratic (sufficient for the optimum):
// zero gradient where free, g >= 0 at a lower and g <= 0 at an upper bound,
// with the spikes and the dip at their bounds.
TEST_F(TechTest, SparseQuadraticAgreesWithTheDenseOneOnTwoThousandVariables) {
  const BandQp q;
  const Outcome sp = run_band(q, true);
  const Outcome de = run_band(q, false);
  // The same run with its data in the quadratic data file.
  const Outcome fi = run_band(BandQp(200), true, true), mem = run_band(BandQp(200), true);
  EXPECT_EQ(fi.code, mem.code);
  EXPECT_EQ(fi.x, mem.x);
  for (const Outcome* r : {&sp, &de}) {
    EXPECT_GE(r->code, 1);
    EXPECT_LE(r->code, 9);
    ASSERT_EQ(r->x.size(), 2000u);
    std::vector<double> g(q.n);
    q.mul(r->x.data(), g.data());
    int nlow = 0, nup = 0;
    for (int i = 0; i < q.n; ++i) {
      g[i] += q.lin[i];
      ASSERT_GE(r->x[i], 0.0);
      ASSERT_LE(r->x[i], 1.0);
      if (r->x[i] == 0.0) {
        EXPECT_GE(g[i], -1e-9) << i;
        ++nlow;
      } else if (r->x[i] == 1.0) {
        EXPECT_LE(g[i], 1e-9) << i;
        ++nup;
      } else {
        EXPECT_NEAR(g[i], 0.0, 1e-8) << i;
      }
    }
    EXPECT_EQ(r->x[500], 1.0);
    EXPECT_EQ(r->x[1000], 1.0);
    EXPECT_EQ(r->x[1500], 1.0);
    EXPECT_GE(nup, 3);
    EXPECT_GE(nlow, 1);
  }
  EXPECT_NEAR(sp.f, de.f, 1e-10 * std::fabs(de.f));
  for (int i = 0; i < q.n; ++i) EXPECT_NEAR(sp.x[i], de.x[i], 1e-9) << i;
  // The sparse variant evaluates the objective once and follows the model
  // (the driver's final evaluation is the second).
  EXPECT_LE(sp.nf, 2);
}

// QUANEW on the banded quadratic of 41 variables (the first update scaled,
// an odd order), BFGS and DFP, free and under 0 <= x <= 1: free it reaches
// the unconstrained minimiser (zero gradient); under the bounds, the bounds
// that become active and are released along the way (each a change of H
// besides its update), it ends at the KKT point, the spikes at 1 and the
// dip at 0.
TEST_F(TechTest, QuasiNewtonOnABandedQuadraticFreeAndUnderBounds) {
  const nlp_test::BandQp q(41);
  for (int update : {0, 2})
    for (bool bounded : {false, true}) {
      Outcome out;
      qor::host::StepReport report;
      auto r = qor::host::run_step(report, [&]() -> int {
        Harness h(q.objective());
        NlpProblem* p = h.p();
        p->tech = kNlpQuanew;
        p->update = update;
        default_criteria(p);
        // The gradient ends the run.
        p->absgconv = 1e-7, p->gconv = 0;
        if (bounded) {
          p->bounds = 1;
          for (int i = 0; i < q.n; ++i) p->lower[i] = 0.0, p->upper[i] = 1.0;
        }
        h.set_x(std::vector<double>(q.n, 0.5));
        out = drive(h, q.n);
        return 0;
      });
      ASSERT_FALSE(r.exited);
      const std::string what = std::string(update == 2 ? "DFP" : "BFGS") + (bounded ? " bounded" : " free");
      EXPECT_GE(out.code, 1) << what;
      EXPECT_LE(out.code, 9) << what;
      ASSERT_EQ(out.x.size(), 41u);
      std::vector<double> g(q.n);
      q.gradient(out.x.data(), g.data());
      for (int i = 0; i < q.n; ++i) {
        if (bounded && out.x[i] == 0.0) {
          EXPECT_GE(g[i], -1e-7) << what << " " << i;
        } else if (bounded && out.x[i] == 1.0) {
          EXPECT_LE(g[i], 1e-7) << what << " " << i;
        } else {
          EXPECT_NEAR(g[i], 0.0, 1e-7) << what << " " << i;
        }
      }
      if (bounded) {
        EXPECT_EQ(out.x[41 / 4], 1.0) << what;
        EXPECT_EQ(out.x[41 / 2], 1.0) << what;
        EXPECT_EQ(out.x[3 * 41 / 4], 1.0) << what;
        EXPECT_EQ(out.x[41 / 8], 0.0) << what;
      } else {
        EXPECT_NEAR(out.x[41 / 4], 1.5, 1e-7) << what;
        EXPECT_NEAR(out.x[41 / 8], -0.4, 1e-7) << what;
      }
    }
}

// ---- the sparse LL' factor -----------------------------------------------------

// Arrow matrices fill in completely when the dense row comes first and not
// at all when it comes last; with a scattered pattern besides, L L' must
// reproduce A and the solve must return the x that made b = A x.
// A dense symmetric n x n A as the upper triangle by compressed columns
// (its nonzero entries), and the dense L of a sparse factor.
struct UpperCols {
  std::vector<int> cp{0}, ri;
  std::vector<double> v;
  UpperCols(const std::vector<double>& A, int n) {
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i <= j; ++i)
        if (A[i * n + j] != 0.0) ri.push_back(i), v.push_back(A[i * n + j]);
      cp.push_back(static_cast<int>(ri.size()));
    }
  }
};
std::vector<double> dense_factor(const nlp::SparseLLt& L, int) { return L.dense(); }

TEST(SparseLLt, FillInFactorAndSolve) {
  const int n = 9;
  for (int first = 0; first < 2; ++first) {
    std::vector<double> A(n * n, 0.0);
    const int hub = first ? 0 : n - 1;
    for (int i = 0; i < n; ++i) {
      A[i * n + i] = 10.0 + i;
      A[i * n + hub] = A[hub * n + i] = i == hub ? 10.0 + n : 1.0;
    }
    A[2 * n + 6] = A[6 * n + 2] = -0.5;
    A[3 * n + 7] = A[7 * n + 3] = 0.75;
    const UpperCols u(A, n);
    nlp::SparseLLt L;
    ASSERT_TRUE(L.factor(n, u.cp.data(), u.ri.data(), u.v.data(), 1e-12));
    const std::vector<double> D = dense_factor(L, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double s = 0.0;
        for (int k = 0; k < n; ++k) s += D[i * n + k] * D[j * n + k];
        EXPECT_NEAR(s, A[i * n + j], 1e-12) << i << "," << j;
      }
    // The hub first fills the whole lower triangle; last, nothing but the
    // scattered pair's rows.
    if (first) EXPECT_EQ(L.nnz(), n * (n + 1) / 2);
    else EXPECT_LT(L.nnz(), 3 * n);
    std::vector<double> x(n), b(n, 0.0);
    for (int i = 0; i < n; ++i) x[i] = 1.0 + 0.5 * i;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) b[i] += A[i * n + j] * x[j];
    L.solve(b.data());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(b[i], x[i], 1e-12);
  }
  // Not positive definite: refused.
  const int cp[3] = {0, 1, 3}, ri[3] = {0, 0, 1};
  const double v[3] = {1.0, 2.0, 1.0};
  nlp::SparseLLt L;
  EXPECT_FALSE(L.factor(2, cp, ri, v, 1e-12));
}

// Taking variables out of the factor and putting them back by updates
// gives the factor of the matrix without them (the dense L L' compared with
// the matrix whose rows and columns of the variables out are those of the
// identity), whatever the order; putting one back into a matrix that is no
// longer positive definite is refused.
TEST(SparseLLt, VariablesTakenOutAndPutBackByUpdates) {
  const int n = 40;
  // A banded matrix with a long-range coupling (fill along the tree).
  std::vector<double> A(n * n, 0.0);
  for (int i = 0; i < n; ++i) {
    A[i * n + i] = 4.0 + 0.1 * i;
    if (i + 1 < n) A[i * n + i + 1] = A[(i + 1) * n + i] = -1.0;
    if (i + 5 < n) A[i * n + i + 5] = A[(i + 5) * n + i] = -0.5 + 0.01 * i;
  }
  A[3 * n + 30] = A[30 * n + 3] = 0.7;
  const UpperCols u(A, n);
  nlp::SparseLLt L;
  ASSERT_TRUE(L.factor(n, u.cp.data(), u.ri.data(), u.v.data(), 1e-12));
  std::vector<char> out(n, 0);
  auto check = [&](const std::string& what) {
    const std::vector<double> D = dense_factor(L, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double s = 0.0;
        for (int k = 0; k < n; ++k) s += D[i * n + k] * D[j * n + k];
        const double want = (out[i] || out[j]) ? (i == j ? 1.0 : 0.0) : A[i * n + j];
        ASSERT_NEAR(s, want, 1e-12) << what << " " << i << "," << j;
      }
  };
  const std::vector<int> seq = {7, 3, 30, 0, 39, 12, 13, 14, 25};
  for (int p : seq) {
    L.remove(p);
    out[p] = 1;
    check("out " + std::to_string(p));
  }
  std::vector<double> acol(n);
  for (int p : {13, 3, 39, 7, 0, 30, 12}) {
    out[p] = 0;
    for (int i = 0; i < n; ++i) acol[i] = (out[i] || i == p) ? 0.0 : A[i * n + p];
    ASSERT_TRUE(L.insert(p, acol.data(), A[p * n + p], 1e-12));
    check("back " + std::to_string(p));
  }
  // Variable 14 back with a diagonal that leaves the matrix indefinite.
  for (int i = 0; i < n; ++i) acol[i] = (out[i] || i == 14) ? 0.0 : A[i * n + 14];
  EXPECT_FALSE(L.insert(14, acol.data(), 0.1, 1e-12));
}

// The kernels in their storage: the coordinate builder's refusals (an
// entry above the diagonal, a repeated entry, a zero diagonal, a position
// the structure lacks); a factor by columns in a permuted order whose solve
// through the permutation gives back x (the permutation restored); the
// masked factor of the matrix without some indices, the same as the factor
// of that submatrix; pivots at or below the tolerance (n = 1: 1, or -1
// clearly negative); the removal of the last included column, which needs
// no rotation.
TEST(SparseKernels, StorageFactorsAndSolves) {
  int ija[16];
  double sa[16];
  {
    const int r[2] = {0, 1}, c[2] = {1, 0};
    const double v[2] = {1, 1};
    EXPECT_EQ(zslltco(2, 2, 2, r, c, v, ija, sa), 1);
    const int r2[3] = {1, 1, 0}, c2[3] = {0, 0, 0};
    EXPECT_EQ(zslltco(2, 2, 3, r2, c2, v, ija, sa), 2);
    const int r3[2] = {0, 1}, c3[2] = {0, 0};
    const double v3[2] = {2, 1};
    EXPECT_EQ(zslltco(2, 2, 2, r3, c3, v3, ija, sa), -2);  // column 1 has no diagonal
    const int r4[3] = {0, 1, 1}, c4[3] = {0, 0, 1};
    const double v4[3] = {2, 1, 3};
    ASSERT_EQ(zslltco(2, 2, 3, r4, c4, v4, ija, sa), 0);
    EXPECT_EQ(ija[0], 3);
    EXPECT_EQ(ija[2], 4);
    EXPECT_EQ(ija[3], 0);
    EXPECT_EQ(sa[2], 1.0);
    const int r5[1] = {1}, c5[1] = {1};
    const double v5[1] = {5};
    EXPECT_EQ(zslltco(1, 2, 1, r5, c5, v5, ija, sa), 0);
    EXPECT_EQ(sa[1], 5.0);
    // A 3 x 3 structure with (1, 0) and (2, 1) only.
    const int r6[5] = {0, 1, 1, 2, 2}, c6[5] = {0, 0, 1, 1, 2};
    const double v6[5] = {4, 1, 4, 1, 4};
    ASSERT_EQ(zslltco(2, 3, 5, r6, c6, v6, ija, sa), 0);
    const int r7[1] = {2}, c7[1] = {0};
    EXPECT_EQ(zslltco(1, 3, 1, r7, c7, v5, ija, sa), 3);
  }
  // A 5 x 5 matrix with a coupling that fills, factored in the order
  // perm (factor column of each natural column).
  const int n = 5;
  double A[25] = {};
  for (int i = 0; i < n; ++i) A[i * n + i] = 4.0 + i;
  A[0 * n + 4] = A[4 * n + 0] = 1.0;
  A[1 * n + 3] = A[3 * n + 1] = -1.5;
  A[2 * n + 4] = A[4 * n + 2] = 0.5;
  const int perm[5] = {4, 0, 3, 1, 2};
  std::vector<int> rows, cols;
  std::vector<double> vals;
  // The permuted matrix's lower triangle in coordinates (factor indices).
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      int a = -1, b = -1;
      for (int c = 0; c < n; ++c) a = perm[c] == i ? c : a, b = perm[c] == j ? c : b;
      if (A[a * n + b] != 0.0) rows.push_back(i), cols.push_back(j), vals.push_back(A[a * n + b]);
    }
  std::vector<int> Pija(16), Uija;
  std::vector<double> Psa(16);
  ASSERT_EQ(zslltco(2, n, static_cast<int>(rows.size()), rows.data(), cols.data(), vals.data(), Pija.data(),
                    Psa.data()),
            0);
  nlp::sllt_structure(n, Pija.data(), &Uija);
  std::vector<double> Usa(Uija.size());
  // The natural matrix's storage for the factor's loader.
  rows.clear(), cols.clear(), vals.clear();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      if (A[i * n + j] != 0.0) rows.push_back(i), cols.push_back(j), vals.push_back(A[i * n + j]);
  std::vector<int> Aija(16);
  std::vector<double> Asa(16);
  ASSERT_EQ(zslltco(2, n, static_cast<int>(rows.size()), rows.data(), cols.data(), vals.data(), Aija.data(),
                    Asa.data()),
            0);
  ASSERT_EQ(zslltnf(1, 0, n, 1e-12, Aija.data(), Uija.data(), perm, Asa.data(), Usa.data()), 0);
  double x[5] = {1, -2, 0.5, 3, -1}, b[5] = {};
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) b[i] += A[i * n + j] * x[j];
  zslltso(n, perm, Uija.data(), Usa.data(), b);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(b[i], x[i], 1e-13) << i;
  EXPECT_EQ(std::vector<int>(perm, perm + n), (std::vector<int>{4, 0, 3, 1, 2}));
  // Natural 1 and 3 excluded: the masked factor solves the submatrix.
  const int map[5] = {0, -1, 2, -1, 4};
  int fmap[5];
  ASSERT_EQ(zslltf2(1, map, fmap, 0, n, 1e-12, Aija.data(), Uija.data(), perm, Asa.data(), Usa.data()), 0);
  double xs[5] = {1, 0, 0.5, 0, -1}, bs[5] = {};
  for (int i : {0, 2, 4})
    for (int j : {0, 2, 4}) bs[i] += A[i * n + j] * xs[j];
  // fmap gives each factor row's place: the natural index of its column.
  int place[5];
  for (int c = 0; c < n; ++c) place[perm[c]] = map[c] >= 0 ? c : -1;
  zsllts2(n, place, Uija.data(), Usa.data(), bs);
  for (int i : {0, 2, 4}) {
    EXPECT_NEAR(bs[i], xs[i], 1e-13) << i;
  }
  // Pivots: n = 1.
  {
    const int one[2] = {2, 2};
    double a1[2] = {1e-14, 0}, u1[2];
    EXPECT_EQ(zslltnf(1, 0, 1, 1e-12, one, one, nullptr, a1, u1), 1);
    EXPECT_EQ(u1[0], 0.0);
    a1[0] = -1.0;
    EXPECT_EQ(zslltnf(1, 0, 1, 1e-12, one, one, nullptr, a1, u1), -1);
    a1[0] = 4.0;
    EXPECT_EQ(zslltnf(1, 0, 1, 1e-12, one, one, nullptr, a1, u1), 0);
    EXPECT_EQ(u1[0], 0.5);
  }
  // Removing the last included factor column (natural 0, factor column
  // 4): no rotation, its diagonal cleared.
  ASSERT_EQ(zslltnf(1, 0, n, 1e-12, Aija.data(), Uija.data(), perm, Asa.data(), Usa.data()), 0);
  int m2[5] = {-1, 1, 2, 3, 4}, f2[5];
  double cs[10], w[5];
  std::fill(cs, cs + 10, 7.0);
  const std::vector<double> before(Usa);
  zslltrd(n, 0, m2, f2, Uija.data(), perm, Usa.data(), cs, w);
  EXPECT_EQ(Usa[4], 0.0);
  for (double c : cs) EXPECT_EQ(c, 7.0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Usa[i], before[i]) << i;
}

// ---- the quasi-Newton updates -------------------------------------------------

// After a BFGS or DFP update the inverse approximation satisfies the secant
// condition H y = s; skipped updates leave H alone (apart from a scaling).
TEST(QuasiNewtonUpdate, SecantConditionAndSkips) {
  const double s[3] = {0.5, -0.25, 1.0}, y[3] = {1.0, 0.5, 2.0};
  for (int dfp = 0; dfp < 2; ++dfp) {
    double H[6] = {2, 0.1, 1, 0, 0.2, 3}, w[3], Hy[3];
    const int rc = dfp ? znlpdfp1(3, 0, 1.0, s, y, H, w) : znlpbfg1(3, 0, s, y, H, w);
    EXPECT_EQ(rc, 0);
    znlpsmv(3, H, y, Hy);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(Hy[i], s[i], 1e-12) << (dfp ? "DFP" : "BFGS");
  }
  // s'y <= 0: code 3, H unchanged; s'y tiny against |s| |y|: code 1.
  double H[3] = {1, 0, 1}, w[2];
  const double s2[2] = {1, 0}, yneg[2] = {-1, 0}, yorth[2] = {1e-17, 1};
  EXPECT_EQ(znlpbfg1(2, 0, s2, yneg, H, w), 3);
  EXPECT_EQ(znlpdfp1(2, 0, 1.0, s2, yneg, H, w), 3);
  EXPECT_EQ(znlpbfg1(2, 0, s2, yorth, H, w), 1);
  EXPECT_EQ(H[0], 1.0);
  EXPECT_EQ(H[2], 1.0);
  // First-step scaling: s'y / y'Hy = 5000 is clamped to 1000 before the
  // (then skipped) update.
  double H1[1] = {1e-3};
  const double s1[1] = {5.0}, y1[1] = {1.0};
  double w1[1];
  EXPECT_EQ(znlpbfg1(1, 1, s1, y1, H1, w1), 0);
  // Scaled to 1.0, then updated to s/y = 5 (the secant condition in 1-D).
  EXPECT_NEAR(H1[0], 5.0, 1e-12);
  EXPECT_EQ(znlpbfg1(0, 1, s1, y1, H1, w1), 0);
}

// The factored forms: after the BFGS or DFP update the matrix B rebuilt
// from L D L' (form 2) or L L' (form 3) satisfies the secant condition
// B s = y; the damped BFGS of form 3 (s'y < 0.1 s'Bs) satisfies it for
// theta y + (1 - theta) B s, theta = 0.9 s'Bs / (s'Bs - s'y).
TEST(QuasiNewtonUpdate, FactoredFormsMeetTheSecantCondition) {
  const int n = 3;
  // B0 = L0 L0' with L0 = [[2,0,0],[0.5,1.5,0],[-0.3,0.4,1.2]].
  const double L0[6] = {2, 0.5, 1.5, -0.3, 0.4, 1.2};
  auto dense_ll = [&](const double* L, double* B) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double t = 0;
        for (int k = 0; k <= std::min(i, j); ++k) t += L[i * (i + 1) / 2 + k] * L[j * (j + 1) / 2 + k];
        B[i * n + j] = t;
      }
  };
  // Form 2 is packed by columns: (i, j), i >= j, at j (2n - j + 1) / 2 + i - j.
  auto cpk = [&](int i, int j) { return j * (2 * n - j + 1) / 2 + i - j; };
  auto dense_ldl = [&](const double* M, double* B) {
    auto Lij = [&](int i, int j) { return i == j ? 1.0 : (j < i ? M[cpk(i, j)] : 0.0); };
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double t = 0;
        for (int k = 0; k < n; ++k) t += Lij(i, k) * M[cpk(k, k)] * Lij(j, k);
        B[i * n + j] = t;
      }
  };
  // L D L' of the same B0: D = diag(L0_ii^2), L = L0 with unit columns.
  double M0[6];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      M0[cpk(i, j)] = i == j ? L0[i * (i + 3) / 2] * L0[i * (i + 3) / 2] : L0[i * (i + 1) / 2 + j] / L0[j * (j + 3) / 2];
  NlpProblem p{};
  p.n = n;
  p.prevstep = 1.0;
  const double s0[3] = {0.4, -0.2, 0.7}, y0[3] = {1.1, 0.3, 0.9};
  for (int form = 2; form <= 3; ++form)
    for (int dfp = 0; dfp < 2; ++dfp) {
      double M[6], a[3], b[3], w[3], u[3], z[3], B[9];
      std::copy(form == 2 ? M0 : L0, (form == 2 ? M0 : L0) + 6, M);
      std::copy(s0, s0 + 3, a), std::copy(y0, y0 + 3, b);
      if (form == 2) {
        // B d and D L' d for the direction d = -0.5 s of the step.
        for (int i = 0; i < n; ++i) {
          u[i] = 0;
          for (int j = i; j < n; ++j) u[i] += (j == i ? 1.0 : M0[cpk(j, i)]) * -0.5 * s0[j];
          u[i] *= M0[cpk(i, i)];
        }
        for (int i = 0; i < n; ++i) {
          w[i] = 0;
          for (int j = 0; j <= i; ++j) w[i] += (j == i ? 1.0 : M0[cpk(i, j)]) * u[j];
        }
      }
      const double v0[3] = {0.3, -1.2, 0.8};
      std::copy(v0, v0 + 3, z);
      const int rc = dfp ? znlpdfp(&p, form, 0, a, b, M, w, u, z) : znlpbfg(&p, form, 0, a, b, M, w, u, z);
      ASSERT_EQ(rc, 0) << form << dfp;
      if (form == 2) {
        dense_ldl(M, B);
        // z came back as L^-1 v for the new unit L.
        for (int i = 0; i < n; ++i) {
          double t = z[i];
          for (int j = 0; j < i; ++j) t += M[cpk(i, j)] * z[j];
          EXPECT_NEAR(t, v0[i], 1e-12) << (dfp ? "DFP" : "BFGS") << " L^-1 v, row " << i;
        }
      } else {
        dense_ll(M, B);
      }
      for (int i = 0; i < n; ++i) {
        double t = 0;
        for (int j = 0; j < n; ++j) t += B[i * n + j] * s0[j];
        EXPECT_NEAR(t, y0[i], 1e-12) << "form " << form << (dfp ? " DFP" : " BFGS") << " row " << i;
      }
    }
  // Damped BFGS in form 3: y nearly orthogonal to s.
  {
    double M[6], a[3], b[3], w[3], u[3], z[3], B0[9], B[9];
    std::copy(L0, L0 + 6, M);
    dense_ll(L0, B0);
    const double yd[3] = {0.1, 0.5, -0.02};
    std::copy(s0, s0 + 3, a), std::copy(yd, yd + 3, b);
    double Bs[3], q = 0, sy = 0;
    for (int i = 0; i < n; ++i) {
      Bs[i] = 0;
      for (int j = 0; j < n; ++j) Bs[i] += B0[i * n + j] * s0[j];
      q += s0[i] * Bs[i], sy += s0[i] * yd[i];
    }
    ASSERT_LT(sy, 0.1 * q);
    ASSERT_EQ(znlpbfg(&p, 3, 0, a, b, M, w, u, z), 0);
    dense_ll(M, B);
    const double theta = 0.9 * q / (q - sy);
    for (int i = 0; i < n; ++i) {
      double t = 0;
      for (int j = 0; j < n; ++j) t += B[i * n + j] * s0[j];
      EXPECT_NEAR(t, theta * yd[i] + (1 - theta) * Bs[i], 1e-12) << i;
    }
  }
  // The rank-one kernel: sigma 0 changes nothing; n = 1 adds sigma z^2.
  double A1[1] = {2.0}, z1[1] = {3.0}, w1[1];
  EXPECT_EQ(znlpldlupd(1, 1, 0.5, A1, z1, w1), 1);
  EXPECT_DOUBLE_EQ(A1[0], 6.5);
  EXPECT_EQ(znlpldlupd(1, 1, 0.0, A1, z1, w1), 1);
  EXPECT_DOUBLE_EQ(A1[0], 6.5);
}

// The packed-triangle kernels run several rows or columns at a time; each
// result element must be the one the plain loops give, bit for bit (the
// recorded iteration counts depend on it). Orders 1 to 21 cover the
// partial blocks of four and eight; the plain loops are written here. The
// L D L' solve, whose back substitution sums in eight partial sums, is
// checked by its residual.
namespace plain {
size_t pk(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + j; }
void smv(int n, const double* H, const double* x, double* out) {
  for (int i = 0; i < n; ++i) out[i] = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j) out[i] += H[pk(i, j)] * x[j], out[j] += H[pk(i, j)] * x[i];
    out[i] += H[pk(i, i)] * x[i];
  }
}
void ltmul(int n, const double* L, const double* v, double* out) {
  for (int i = 0; i < n; ++i) {
    double t = 0.0;
    for (int j = i; j < n; ++j) t += L[pk(j, i)] * v[j];
    out[i] = t;
  }
}
void lmul(int n, const double* L, const double* v, double* out) {
  for (int i = 0; i < n; ++i) {
    double t = 0.0;
    for (int j = 0; j <= i; ++j) t += L[pk(i, j)] * v[j];
    out[i] = t;
  }
}
void lsolve(int n, const double* L, double* v, bool unit) {
  for (int i = 0; i < n; ++i) {
    double t = v[i];
    for (int j = 0; j < i; ++j) t -= L[pk(i, j)] * v[j];
    v[i] = unit ? t : t / L[pk(i, i)];
  }
}
// The composite rank-one update column by column (the factor packed by
// columns).
size_t cpk(int n, int i, int j) { return static_cast<size_t>(j) * (2 * n - j + 1) / 2 + (i - j); }
// given: w holds L^-1 z on entry, and a downdate with rank <= 0 solves
// nothing.
int ldlupd(int n, int rank, double sigma, double* A, double* z, double* w, bool given = false) {
  auto d = [&](int i) -> double& { return A[cpk(n, i, i)]; };
  auto l = [&](int j, int i) -> double& { return A[cpk(n, j, i)]; };
  if (sigma == 0.0) return std::abs(rank);
  if (n == 1) {
    d(0) += sigma * z[0] * z[0];
    return std::abs(rank);
  }
  double t = 1.0 / sigma;
  bool backward = false;
  if (sigma < 0.0 && given && rank <= 0) {
    for (int i = 0; i < n; ++i)
      if (!(d(i) > 0.0)) w[i] = 0.0;
  } else if (sigma < 0.0) {
    for (int i = 0; i < n; ++i) {
      double s = z[i];
      for (int k = 0; k < i; ++k) s -= l(i, k) * w[k];
      w[i] = d(i) > 0.0 ? s : 0.0;
      if (d(i) > 0.0) t += w[i] * w[i] / d(i);
    }
  }
  if (sigma < 0.0) {
    if (rank <= 0) t = 0.0, rank = -rank - 1, backward = true;
    else if (t > 0.0) t = 0.0, rank -= 1, backward = true;
    else t = 1.0 / sigma;
  }
  if (backward)
    for (int j = n - 1; j >= 0; --j) {
      const double old = w[j];
      w[j] = t;
      if (d(j) != 0.0) t -= old * old / d(j);
    }
  for (int i = 0; i < n; ++i) {
    const double v = z[i];
    if (d(i) <= 0.0) {
      if (rank <= 0 && sigma >= 0.0 && v != 0.0) {
        d(i) = v * v / t;
        for (int j = i + 1; j < n; ++j) l(j, i) = z[j] / v;
        return 1 - rank;
      }
      continue;
    }
    // tn = t + v^2 / d_i, beta = v / (d_i tn), gamma = t / tn.
    double tn, beta, gamma;
    if (backward) {
      tn = w[i], beta = v / (d(i) * tn), gamma = t / tn;
    } else {
      const double td = t * d(i), e = td + v * v;
      tn = e / d(i), beta = v / e, gamma = td / e;
    }
    const double r = tn / t;
    d(i) *= r;
    if (r == 0.0 || i == n - 1) return std::abs(rank);
    for (int j = i + 1; j < n; ++j) {
      if (r <= 4.0) {
        z[j] -= v * l(j, i);
        l(j, i) += beta * z[j];
      } else {
        const double y = l(j, i);
        l(j, i) = beta * z[j] + gamma * y;
        z[j] -= v * y;
      }
    }
    t = tn;
  }
  return std::abs(rank);
}
}  // namespace plain

TEST(PackedKernels, AgreeBitForBitWithThePlainLoops) {
  unsigned seed = 12345;
  auto rnd = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 8) & 0xffff) / 65536.0 - 0.37;
  };
  for (int n = 1; n <= 21; ++n) {
    const size_t nn = plain::pk(n, 0);
    std::vector<double> L(nn), x(n), a(n), b(n);
    for (auto& e : L) e = rnd();
    for (int i = 0; i < n; ++i) L[plain::pk(i, i)] = 1.5 + rnd(), x[i] = rnd();
    plain::smv(n, L.data(), x.data(), a.data());
    znlpsmv(n, L.data(), x.data(), b.data());
    EXPECT_EQ(a, b) << "H x, n " << n;
    {
      // A banded H (zeros of both signs left of the band), and then an x
      // with an infinity, whose zero products are NaNs: the same bits.
      std::vector<double> B = L;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j + 5 < i; ++j) B[plain::pk(i, j)] = (i + j) % 3 == 0 ? -0.0 : 0.0;
      for (int inf = 0; inf < 2; ++inf) {
        std::vector<double> xb = x;
        if (inf == 1) xb[n / 2] = HUGE_VAL;
        plain::smv(n, B.data(), xb.data(), a.data());
        znlpsmv(n, B.data(), xb.data(), b.data());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(double) * n), 0) << "banded H x, n " << n << ", inf " << inf;
      }
    }
    plain::ltmul(n, L.data(), x.data(), a.data());
    znlpltmul(n, L.data(), x.data(), b.data());
    EXPECT_EQ(a, b) << "L' v, n " << n;
    plain::lmul(n, L.data(), x.data(), a.data());
    znlplmul(n, L.data(), x.data(), b.data());
    EXPECT_EQ(a, b) << "L v, n " << n;
    for (bool unit : {false, true}) {
      a = x, b = x;
      plain::lsolve(n, L.data(), a.data(), unit);
      (unit ? znlplsolve1 : znlplsolve)(n, L.data(), b.data());
      EXPECT_EQ(a, b) << "L^-1 v, unit " << unit << ", n " << n;
    }
    // The same triangle by columns: L D L' with D the diagonal.
    std::vector<double> C(nn);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) C[plain::cpk(n, i, j)] = L[plain::pk(i, j)];
    // (L D L')^-1 x: L D L' times the solution gives x back, and L times
    // the intermediate L^-1 x too.
    {
      b = x;
      std::vector<double> lv(n);
      ASSERT_EQ(znlpldlsolve(n, C.data(), b.data(), lv.data(), 0), 0);
      for (int i = 0; i < n; ++i) {
        double t = lv[i];
        for (int k = 0; k < i; ++k) t += C[plain::cpk(n, i, k)] * lv[k];
        EXPECT_NEAR(t, x[i], 1e-12) << "L^-1 x, n " << n << ", row " << i;
      }
      for (int i = 0; i < n; ++i) {
        double t = 0.0;
        for (int j = 0; j < n; ++j)
          for (int k = 0; k <= std::min(i, j); ++k)
            t += (k == i ? 1.0 : C[plain::cpk(n, i, k)]) * C[plain::cpk(n, k, k)] *
                 (k == j ? 1.0 : C[plain::cpk(n, j, k)]) * b[j];
        EXPECT_NEAR(t, x[i], 1e-10 * (1.0 + std::fabs(x[i]))) << "(L D L')^-1 x, n " << n << ", row " << i;
      }
      std::vector<double> S = C;
      S[plain::cpk(n, n - 1, n - 1)] = 0.0;
      EXPECT_EQ(znlpldlsolve(n, S.data(), b.data(), nullptr, 0), 1) << "zero pivot, n " << n;
    }
    // Rank-one updates and downdates of L D L': both forms of the forward
    // pass (ratio below and above 4), a zero pivot skipped, and the revival
    // of a zero pivot of a singular factor.
    struct Up {
      double sigma;
      int rank;
      bool zero_pivot;
    };
    for (const Up u : {Up{0.7, n, false}, Up{40.0, n, false}, Up{-0.05, n, false}, Up{-1.0 / 0.3, -n, false},
                       Up{0.5, n, true}, Up{0.5, 0, true}}) {
      std::vector<double> A1 = C, A2 = C, z1(n), z2(n), w1(n, 0.0), w2(n, 0.0);
      for (int i = 0; i < n; ++i) z1[i] = z2[i] = rnd();
      if (u.zero_pivot) A1[plain::cpk(n, n / 2, n / 2)] = A2[plain::cpk(n, n / 2, n / 2)] = 0.0;
      const int r1 = plain::ldlupd(n, u.rank, u.sigma, A1.data(), z1.data(), w1.data());
      const int r2 = znlpldlupd(n, u.rank, u.sigma, A2.data(), z2.data(), w2.data());
      EXPECT_EQ(r1, r2) << "sigma " << u.sigma << ", n " << n;
      EXPECT_EQ(A1, A2) << "sigma " << u.sigma << ", rank " << u.rank << ", n " << n;
      EXPECT_EQ(z1, z2) << "sigma " << u.sigma << ", n " << n;
    }
    // The BFGS and DFP updates of form 2 (the downdate by B d, the update
    // by y, for DFP the third term, in one sweep with the forward solve of
    // z) against the rank-one updates one after another and the plain
    // forward solve.
    for (int dfp = 0; dfp < 2; ++dfp) {
      std::vector<double> s(n), y(n), u(n), w(n), v(n);
      for (int i = 0; i < n; ++i) s[i] = rnd(), y[i] = s[i] + 0.3 * rnd(), v[i] = rnd();
      // u = D L' (-2 s), w = L u.
      for (int i = 0; i < n; ++i) {
        double t = 0.0;
        for (int j = i; j < n; ++j) t += (j == i ? 1.0 : C[plain::cpk(n, j, i)]) * (-2.0 * s[j]);
        u[i] = C[plain::cpk(n, i, i)] * t;
      }
      for (int i = 0; i < n; ++i) {
        double t = 0.0;
        for (int j = 0; j <= i; ++j) t += (j == i ? 1.0 : C[plain::cpk(n, i, j)]) * u[j];
        w[i] = t;
      }
      double qd = 0.0;
      for (int i = 0; i < n; ++i) qd += u[i] * (u[i] / C[plain::cpk(n, i, i)]);
      const double sw = znlpdot(n, s.data(), w.data()), q = sw * sw / qd, sy = znlpdot(n, s.data(), y.data());
      if (sy <= 0.0) continue;
      std::vector<double> A1 = C, z1 = w, w1 = u, y1 = y, a1(n), x1 = v, work(n);
      for (int i = 0; i < n; ++i) a1[i] = y[i] / sy - w[i] / sw;
      const int r1 = -plain::ldlupd(n, -n, -1.0 / qd, A1.data(), z1.data(), w1.data(), true);
      int r = plain::ldlupd(n, r1, 1.0 / sy, A1.data(), y1.data(), work.data());
      if (dfp != 0 && r >= n) r = plain::ldlupd(n, n, q, A1.data(), a1.data(), work.data());
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j) x1[i] -= A1[plain::cpk(n, i, j)] * x1[j];
      NlpProblem p{};
      p.n = n;
      p.prevstep = 1.0;
      std::vector<double> A2 = C, a2 = s, b2 = y, w2 = w, u2 = u, x2 = v;
      const int rc = dfp ? znlpdfp(&p, 2, 0, a2.data(), b2.data(), A2.data(), w2.data(), u2.data(), x2.data())
                         : znlpbfg(&p, 2, 0, a2.data(), b2.data(), A2.data(), w2.data(), u2.data(), x2.data());
      if (r < n) {
        EXPECT_NE(rc, 0) << "n " << n;
        continue;
      }
      ASSERT_EQ(rc, 0) << (dfp ? "DFP" : "BFGS") << ", n " << n;
      EXPECT_EQ(A1, A2) << (dfp ? "DFP" : "BFGS") << " factor, n " << n;
      EXPECT_EQ(x1, x2) << (dfp ? "DFP" : "BFGS") << " L^-1 v, n " << n;
    }
  }
}

// The one-pass kernel of the quasi-Newton technique: H := c H + p u' - r v'
// over the lower triangle and out = H x with the new H, in every mode and
// on orders around its four-row blocking. Integer data keep every sum
// exact, so the result must equal the plain computation whatever the
// order of summation; the guarded dot skips the terms it documents.
TEST(PackedKernels, OnePassUpdateAndProductAndTheGuardedDot) {
  for (int n = 0; n <= 23; n += (n < 13 ? 1 : 5)) {
    const size_t nn = plain::pk(n, 0);
    std::vector<double> H0(nn), p(n), u(n), r(n), v(n), x(n);
    for (size_t e = 0; e < nn; ++e) H0[e] = static_cast<double>(static_cast<int>(e * 7 % 11) - 5);
    for (int i = 0; i < n; ++i)
      p[i] = (i * 3) % 5 - 2, u[i] = (i * 5) % 7 - 3, r[i] = i % 4 - 1, v[i] = (i * 2) % 9 - 4, x[i] = (i * 7) % 13 - 6;
    for (int mode = 0; mode < 8; ++mode) {
      const double c = (mode & 4) != 0 ? 3.0 : 1.0;
      const bool upd = (mode & 2) != 0, prod = (mode & 1) != 0;
      std::vector<double> want = H0, got = H0, wout(n, 0.0), gout(n, -99.0);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
          double& h = want[plain::pk(i, j)];
          h = c * h + (upd ? p[i] * u[j] - r[i] * v[j] : 0.0);
        }
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) wout[i] += want[i >= j ? plain::pk(i, j) : plain::pk(j, i)] * x[j];
      znlpsmvupd(n, got.data(), c, upd ? p.data() : nullptr, u.data(), r.data(), v.data(), prod ? x.data() : nullptr,
                 gout.data());
      EXPECT_EQ(got, want) << "mode " << mode << ", n " << n;
      if (prod) {
        EXPECT_EQ(gout, wout) << "mode " << mode << ", n " << n;
      }
    }
    double dot = 0.0;
    for (int i = 0; i < n; ++i) dot += u[i] * x[i];
    EXPECT_EQ(znlpdotv(n, u.data(), x.data()), dot) << "n " << n;
  }
  // Terms below the guard are left out, larger ones kept, in the blocked
  // part and in the tail alike.
  // (A term is left out when both factors are at most 1 and the product
  // is below about 2.2e-306.)
  std::vector<double> a(19, 1e-160), b(19, 1e-150);
  a[3] = 2.0, a[17] = 3.0, b[3] = b[17] = 1e-310;
  EXPECT_EQ(znlpdotv(19, a.data(), b.data()), 2.0 * 1e-310 + 3.0 * 1e-310);
  EXPECT_EQ(znlpdotv(19, a.data(), b.data()), znlpdot(19, a.data(), b.data()));
  EXPECT_EQ(znlpdotv(16, a.data() + 3, a.data() + 3), 13.0);
}

// The correction znlpqn1cor hands to the one-pass kernel gives the matrix
// of the direct updates (BFGS and DFP, with and without the first-step
// scaling), and skips as they do.
TEST(QuasiNewtonUpdate, CorrectionForTheOnePassKernelMatchesTheDirectUpdate) {
  const int n = 5;
  const double s[n] = {0.5, -0.25, 1.0, 0.3, -0.7}, y[n] = {1.0, 0.5, 2.0, 0.1, -0.9};
  std::vector<double> H0(plain::pk(n, 0));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) H0[plain::pk(i, j)] = i == j ? 1.0 + 0.5 * i : 0.1 * (i - j);
  for (int dfp = 0; dfp < 2; ++dfp)
    for (int scale = 0; scale < 2; ++scale) {
      std::vector<double> A = H0, B = H0, w(n), p(n), r(n);
      const int ra = dfp ? znlpdfp1(n, scale, 0.25, s, y, A.data(), w.data()) : znlpbfg1(n, scale, s, y, A.data(), w.data());
      znlpsmvupd(n, B.data(), 1.0, nullptr, nullptr, nullptr, nullptr, y, w.data());
      double c = 0.0;
      const int rb = znlpqn1cor(n, dfp, scale, 0.25, s, y, w.data(), &c, p.data(), r.data());
      ASSERT_EQ(ra, 0);
      ASSERT_EQ(rb, 0);
      EXPECT_EQ(c != 1.0, scale == 1) << dfp;
      znlpsmvupd(n, B.data(), c, p.data(), s, r.data(), w.data(), nullptr, nullptr);
      for (size_t e = 0; e < A.size(); ++e) EXPECT_NEAR(A[e], B[e], 1e-13) << dfp << " " << scale << " " << e;
    }
  // s'y <= 0: code 3; s'y negligible against |s| |y|: code 1.
  const double s2[2] = {1, 0}, yneg[2] = {-1, 0}, yorth[2] = {1e-17, 1};
  double w[2] = {1, 0}, p[2], r[2], c;
  EXPECT_EQ(znlpqn1cor(2, 0, 0, 1.0, s2, yneg, w, &c, p, r), 3);
  EXPECT_EQ(znlpqn1cor(2, 1, 0, 1.0, s2, yneg, w, &c, p, r), 3);
  w[0] = 1e-17, w[1] = 1;
  EXPECT_EQ(znlpqn1cor(2, 0, 0, 1.0, s2, yorth, w, &c, p, r), 1);
}

// The rotation update of an L L' factor: the lane-blocked kernel against
// the plain column-by-column rotations (bit for bit with hypot), and both
// kernels against the product they must reproduce,
// L+ L+' = (L + v x')(L + v x')'. Orders below, at and past the block of
// rows, x with trailing zeros or only its first element, and x far outside
// the range where squares are safe.
TEST(PackedKernels, RotationUpdateOfTheFactor) {
  auto plain_update = [](int nf, double* L, double* x, const double* v, double* z) {
    auto rot = [&](int i, double c, double s) {
      for (int j = i + 1; j < nf; ++j) {
        const double p = L[plain::pk(j, i)], q = L[plain::pk(j, i + 1)];
        L[plain::pk(j, i)] = c * p + s * q, L[plain::pk(j, i + 1)] = c * q - s * p;
      }
    };
    auto givens = [](double* a, double* b, double* c, double* s) {
      const double r = std::hypot(*a, *b);
      *c = r == 0.0 ? 1.0 : *a / r, *s = r == 0.0 ? 0.0 : *b / r;
      if (r != 0.0) *a = r, *b = 0.0;
    };
    int k = -1;
    for (int i = 0; i < nf; ++i)
      if (x[i] != 0.0) k = i;
    for (int i = 0; i < nf; ++i) z[i] = 0.0;
    double c, s;
    for (int i = k - 1; i >= 0; --i) {
      givens(&x[i], &x[i + 1], &c, &s);
      z[i + 1] = -s * L[plain::pk(i, i)];
      L[plain::pk(i, i)] *= c;
      rot(i, c, s);
    }
    for (int j = 0; j < nf; ++j) L[plain::pk(j, 0)] += x[0] * v[j];
    for (int i = 0; i < k; ++i) {
      givens(&L[plain::pk(i, i)], &z[i + 1], &c, &s);
      rot(i, c, s);
    }
  };
  unsigned seed = 4242;
  auto rnd = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 8) & 0xffff) / 65536.0 - 0.37;
  };
  for (int n : {1, 2, 3, 7, 8, 9, 16, 21, 37}) {
    for (int kind = 0; kind < 4; ++kind) {
      std::vector<double> L(plain::pk(n, 0)), x(n), v(n);
      for (auto& e : L) e = rnd();
      for (int i = 0; i < n; ++i) L[plain::pk(i, i)] = 1.5 + rnd(), x[i] = rnd(), v[i] = rnd();
      if (kind == 1)
        for (int i = n / 2 + 1; i < n; ++i) x[i] = 0.0;
      if (kind == 2)
        for (int i = 1; i < n; ++i) x[i] = 0.0;
      if (kind == 3)
        for (auto& e : x) e *= 1e200;
      if (kind == 3)
        for (auto& e : v) e *= 1e-200;
      // The product to reproduce.
      std::vector<double> M(static_cast<size_t>(n) * n, 0.0);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          for (int c = 0; c < n; ++c) {
            const double a = (c <= i ? L[plain::pk(i, c)] : 0.0) + v[i] * x[c];
            const double b = (c <= j ? L[plain::pk(j, c)] : 0.0) + v[j] * x[c];
            M[static_cast<size_t>(i) * n + j] += a * b;
          }
      std::vector<double> L0 = L, x0 = x, z0(n), L1 = L, x1 = x, z1(n), L2 = L, x2 = x, z2(n);
      plain_update(n, L0.data(), x0.data(), v.data(), z0.data());
      znlpllupdat(n, L1.data(), x1.data(), v.data(), z1.data());
      znlpllupdat_direct(n, L2.data(), x2.data(), v.data(), z2.data());
      EXPECT_EQ(L0, L1) << "n " << n << ", case " << kind;
      EXPECT_EQ(x0, x1) << "n " << n << ", case " << kind;
      for (const auto* Lp : {&L1, &L2}) {
        double worst = 0.0, scale = 0.0;
        for (int i = 0; i < n; ++i)
          for (int j = 0; j <= i; ++j) {
            double t = 0.0;
            for (int c = 0; c <= j; ++c) t += (*Lp)[plain::pk(i, c)] * (*Lp)[plain::pk(j, c)];
            worst = std::max(worst, std::fabs(t - M[static_cast<size_t>(i) * n + j]));
            scale = std::max(scale, std::fabs(M[static_cast<size_t>(i) * n + j]));
          }
        EXPECT_LE(worst, 1e-13 * scale) << "n " << n << ", case " << kind << (Lp == &L2 ? ", direct" : "");
      }
    }
  }
}

// ---- conjugate gradient and double dogleg on the MGH problems ----------------

// Each technique and update form from the standard starts: the published
// minimum (1e-6 relative in f, 1e-4 in x) with a convergence criterion, or
// a documented failure (iteration limit, step failure) that the table
// names; the iteration and evaluation counts are in
// tests/nlp/data/mgh_tech_counts.csv under "<tech>/<update>".
struct MoreCase {
  int tech, update;
  Mgh m;
};
void PrintTo(const MoreCase& c, std::ostream* os) { *os << tech_name(c.tech) << c.update << "/" << c.m.name; }

std::vector<MoreCase> more_cases() {
  std::vector<MoreCase> v;
  for (int u : {1, 2, 3, 4})
    for (const auto& m : nlp_test::mgh_problems()) v.push_back({kNlpCongra, u, m});
  for (int u : {1, 2})
    for (const auto& m : nlp_test::mgh_problems()) v.push_back({kNlpDbldog, u, m});
  for (int u : {1, 2})
    for (const auto& m : nlp_test::mgh_problems()) v.push_back({kNlpQuanewDual, u, m});
  return v;
}

class MghMoreTest : public TechTest, public ::testing::WithParamInterface<MoreCase> {};

TEST_P(MghMoreTest, ReachesThePublishedMinimumOrFailsAsRecorded) {
  const MoreCase& c = GetParam();
  const Outcome r = run_mgh(c.tech, c.m, c.update);
  const std::string key = std::string(tech_name(c.tech)) + "/" + std::to_string(c.update) + "," + c.m.name;
  static const auto ours = read_csv(QOR_SOURCE_DIR "/tests/nlp/data/mgh_tech_counts.csv", 2);
  const auto it = ours.find(key);
  const std::string row = key + "," + std::to_string(r.iters) + "," + std::to_string(r.nf) + "," +
                          std::to_string(r.ng) + "," + std::to_string(r.nh) + " code " + std::to_string(r.code) +
                          " f " + std::to_string(r.f);
  ASSERT_NE(it, ours.end()) << row;
  const int got[] = {r.iters, r.nf, r.ng, r.nh};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], static_cast<int>(it->second[k])) << "column " << k << "; row now " << row;
  // The dual quasi-Newton technique with the BFGS update against optim's
  // BFGS from the same start: at most twice its function and gradient
  // evaluations.
  if (c.tech == kNlpQuanewDual && c.update == 1) {
    static const auto rc = read_csv(QOR_SOURCE_DIR "/tests/nlp/data/mgh_r_counts.csv", 2);
    const std::string rkey = c.m.name + ",optim_BFGS";
    ASSERT_NE(rc.find(rkey), rc.end());
    EXPECT_LE(r.nf, 2.0 * rc.at(rkey)[1]) << row << " R: " << rc.at(rkey)[1];
    EXPECT_LE(r.ng, 2.0 * rc.at(rkey)[2]) << row << " R: " << rc.at(rkey)[2];
  }

  // Runs that end without the minimum: the iteration limit (-8), or GCONV
  // far from it. On the badly scaled problem the conjugate-gradient GCONV
  // measure takes the curvature of the stiff coordinate along the step, so
  // every form meets GCONV while the gradient is still large (the run then
  // warns that the point may not be an optimum).
  static const std::map<std::string, int> unmet = {
      {"CONGRA/3,Wood", kNlpMaxIter}, {"CONGRA/4,Wood", kNlpMaxIter}, {"CONGRA/4,PowellSingular", kNlpMaxIter},
      {"CONGRA/1,BrownBadlyScaled", kNlpGConv}, {"CONGRA/2,BrownBadlyScaled", kNlpGConv},
      {"CONGRA/3,BrownBadlyScaled", kNlpGConv}, {"CONGRA/4,BrownBadlyScaled", kNlpGConv},
      // The double dogleg with the DFP update of the factor: the
      // approximation stiffens along the gradient and the steps creep (on
      // Wood across the flat region of the saddle point at f = 3.9385)
      // until the iterations run out; a negligible predicted reduction from
      // an updated factor is not taken for GCONV. A plain dense double
      // dogleg with the DFP update of B from the same first matrix fails
      // the same way on Rosenbrock and Wood (even in 5000 iterations) where
      // BFGS converges: tests/reference/nlp_dbldog_dfp.R.
      {"DBLDOG/2,Rosenbrock", kNlpMaxIter}, {"DBLDOG/2,Box3D", kNlpMaxIter}, {"DBLDOG/2,Wood", kNlpMaxIter},
  };
  if (const auto u = unmet.find(key); u != unmet.end()) {
    EXPECT_EQ(r.code, u->second) << row;
    return;
  }
  const Minimum want = known_minimum(c.m.name);
  EXPECT_GE(r.code, 1) << row;
  EXPECT_LE(r.code, 9) << row;
  // Runs that meet ABSGCONV (1e-5) before f is within 1e-10 of the
  // minimum: a gradient method leaves f off by about |g|^2 over the
  // curvature there; these stop within 1e-6 in f and 2e-2 in x (at the
  // singular minimum of PowellSingular f is quartic in x).
  static const std::set<std::string> shortof = {
      "CONGRA/1,Gaussian",       "CONGRA/2,Gaussian",       "CONGRA/3,Gaussian", "CONGRA/4,Gaussian",
      "CONGRA/2,PowellSingular", "CONGRA/3,PowellSingular", "CONGRA/4,PowellSingular", "CONGRA/2,Box3D", "CONGRA/3,Box3D",
      "CONGRA/4,Box3D",          "CONGRA/4,Beale",          "DBLDOG/1,Gaussian", "DBLDOG/2,Gaussian",
      "CONGRA/2,Rosenbrock",
      "DBLDOG/2,PowellSingular",
  };
  if (shortof.count(key) != 0) {
    EXPECT_EQ(r.code, 3) << row;
    EXPECT_NEAR(r.f, want.f, 1e-6) << row;
    for (size_t i = 0; i < want.x.size(); ++i)
      EXPECT_NEAR(r.x[i], want.x[i], 2e-2 * std::max(1.0, std::fabs(want.x[i]))) << "x" << i << " " << row;
    return;
  }
  EXPECT_NEAR(r.f, want.f, std::max(1e-6 * want.f, want.ftol)) << row;
  for (size_t i = 0; i < want.x.size(); ++i)
    EXPECT_NEAR(r.x[i], want.x[i], want.xtol * std::max(1.0, std::fabs(want.x[i]))) << "x" << i << " " << row;
  if (c.m.name == "Box3D") {
    EXPECT_TRUE(box3d_minimizer(r.x)) << r.x[0] << " " << r.x[1] << " " << r.x[2];
  }
}

INSTANTIATE_TEST_SUITE_P(Mgh, MghMoreTest, ::testing::ValuesIn(more_cases()), [](const auto& info) {
  return std::string(tech_name(info.param.tech)) + std::to_string(info.param.update) + "_" + info.param.m.name;
});

// The double dogleg on the extended Rosenbrock function in 40 variables
// from (-1.2, 1, ...): a factor of that order is updated in blocks of rows
// and solved four rows at a time. The minimum is x = 1, f = 0.
TEST_F(TechTest, DoglegReachesTheExtendedRosenbrockMinimumInFortyVariables) {
  constexpr int n = 40;
  auto r = [](int i, const double* x) { return i % 2 == 0 ? 10 * (x[i + 1] - x[i] * x[i]) : 1 - x[i - 1]; };
  auto jrow = [](int i, const double* x, double* row) {
    std::fill(row, row + n, 0.0);
    if (i % 2 == 0) row[i] = -20 * x[i], row[i + 1] = 10;
    else row[i - 1] = -1;
  };
  auto hres = [](int i, const double*, double* h) {
    std::fill(h, h + n * n, 0.0);
    if (i % 2 == 0) h[i * n + i] = -20;
  };
  std::vector<double> x0(n);
  for (int i = 0; i < n; ++i) x0[i] = i % 2 == 0 ? -1.2 : 1.0;
  const Mgh m{"ExtendedRosenbrock40", n, n, x0, r, jrow, hres};
  const Outcome o = run_mgh(kNlpDbldog, m, 1);
  EXPECT_GE(o.code, 1) << o.code;
  EXPECT_LE(o.code, 9) << o.code;
  EXPECT_LT(o.f, 1e-10);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(o.x[i], 1.0, 1e-4) << "x" << i;
  EXPECT_LT(o.iters, 200);
}

}  // namespace

namespace {

// The conjugate-gradient technique past the length of its vector kernels'
// blocks: the extended Rosenbrock function in 20 variables (ten
// independent pairs, minimum f = 0 at x = 1) from (-1.2, 1, ...), every
// update form, with no bounds and with the lower bound 1.05 on x_0 (then
// active at the minimum in the box: x_0 = 1.05, x_1 = 1.05^2, the other
// pairs at 1).
TEST_F(TechTest, ConjugateGradientReachesTheExtendedRosenbrockMinimumInTwentyVariables) {
  const int n = 20;
  Objective o;
  o.n = n, o.m = n;
  o.resid = [](const double* x, double* r) {
    for (int i = 0; i < n / 2; ++i) {
      r[2 * i] = 10.0 * (x[2 * i + 1] - x[2 * i] * x[2 * i]);
      r[2 * i + 1] = 1.0 - x[2 * i];
    }
    return true;
  };
  o.gradient = [](const double* x, double* g) {
    for (int i = 0; i < n / 2; ++i) {
      const double a = x[2 * i], b = x[2 * i + 1], r0 = 10.0 * (b - a * a), r1 = 1.0 - a;
      g[2 * i] = -20.0 * a * r0 - r1;
      g[2 * i + 1] = 10.0 * r0;
    }
  };
  for (int update : {1, 2, 3, 4})
    for (bool bounded : {false, true}) {
      SCOPED_TRACE(std::to_string(update) + (bounded ? " bounded" : ""));
      Outcome out;
      qor::host::StepReport report;
      qor::host::run_step(report, [&]() -> int {
        Harness h(o);
        NlpProblem* p = h.p();
        p->tech = kNlpCongra;
        p->update = update;
        default_criteria(p);
        p->maxiter = 2000, p->maxfunc = 20000;
        if (bounded) {
          p->bounds = 1;
          std::fill(p->lower, p->lower + n, -1.7976931348623157e308);
          std::fill(p->upper, p->upper + n, 1.7976931348623157e308);
          p->lower[0] = 1.05;
        }
        std::vector<double> x0(n);
        for (int i = 0; i < n; ++i) x0[i] = i % 2 == 0 ? -1.2 : 1.0;
        if (bounded) x0[0] = 1.2;
        h.set_x(x0);
        out = drive(h, n);
        return 0;
      });
      EXPECT_GE(out.code, 1);
      EXPECT_LE(out.code, 9);
      ASSERT_EQ(out.x.size(), static_cast<size_t>(n));
      std::vector<double> want(n, 1.0);
      if (bounded) want[0] = 1.05, want[1] = 1.05 * 1.05;
      // f = half the sum of squares; at the bounded minimum the first pair
      // leaves (1 - 1.05)^2 / 2.
      EXPECT_NEAR(out.f, bounded ? 0.5 * 0.05 * 0.05 : 0.0, 1e-8);
      for (int i = 0; i < n; ++i) EXPECT_NEAR(out.x[i], want[i], 1e-3) << i;
      if (bounded) {
        EXPECT_EQ(out.x[0], 1.05);
      }
    }
}

}  // namespace

// A quadratic whose Hessian is of the order of 1e-20 (residuals 1e-10 (x1 - 1),
// 1e-10 (x1 - 1 + 2 (x2 - 2)) and the constant 10), started 1e8 away from
// its minimum (1, 2), where f = 50: there f - 50 = 1e-4, and the Newton
// measure g'H^-1 g = 2 (f - 50) = 2e-4 lies far above GCONV's 1e-8 |f|.
// ABSGCONV is off (the gradient is of the order of 1e-12 throughout). The
// Newton techniques either reach the minimum or report that they did not;
// none claims convergence at the start or away from the minimum.
namespace scaled {
double r(int i, const double* x) {
  return i == 0 ? 1e-10 * (x[0] - 1) : i == 1 ? 1e-10 * (x[0] - 1 + 2 * (x[1] - 2)) : 10.0;
}
void j(int i, const double*, double* row) {
  row[0] = i < 2 ? 1e-10 : 0.0;
  row[1] = i == 1 ? 2e-10 : 0.0;
}
void h(int, const double*, double* hh) { hh[0] = hh[1] = hh[2] = hh[3] = 0.0; }
}  // namespace scaled

TEST_F(TechTest, TinyCurvatureNeverShowsConvergenceAwayFromTheMinimum) {
  const Mgh m{"ScaledQuadratic", 2, 3, {1e8, -1e8}, scaled::r, scaled::j, scaled::h};
  for (const int tech : {kNlpNrridg, kNlpNewrap, kNlpTrureg, kNlpNrlins}) {
    const Outcome o = nlp_test::run_mgh(tech, m, [](Harness& hh) { hh.p()->absgconv = 0; });
    if (o.code >= 1 && o.code <= 10) {
      EXPECT_GT(o.iters, 0) << tech_name(tech);
      EXPECT_LT(o.f - 50.0, 1e-6) << tech_name(tech) << " code " << o.code;
    } else {
      EXPECT_TRUE(o.code < 0 || o.code > 100) << tech_name(tech) << " code " << o.code;
    }
  }
}

// MAXFUNC= within an iteration: Rosenbrock's function from its standard
// start with a first radius (or step) ten thousand times too long, so that
// the first iteration shrinks its trial step many times. (The line
// searches and the simplex take a bounded number of trial points, and the
// termination test after the iteration reports the limit.) With MAXFUNC=2
// or 4 every technique stops at the limit (code -8) after at most that
// many function calls, at its last accepted point, instead of evaluating
// on to the end of the iteration (one more call is the driver's evaluation
// of the result).
TEST_F(TechTest, MaxfuncHoldsWithinAnIteration) {
  const Mgh m = nlp_test::mgh_problems()[0];
  ASSERT_EQ(m.name, "Rosenbrock");
  for (const int maxfunc : {2, 4})
    for (const int tech : {kNlpTrureg, kNlpDbldog, kNlpLevmar, kNlpNrridg}) {
      const Outcome o = nlp_test::run_mgh(tech, m, [&](Harness& h) {
        h.p()->instep = 1e4;
        h.p()->maxfunc = maxfunc;
      });
      EXPECT_EQ(o.code, kNlpMaxIter) << tech_name(tech) << " " << maxfunc;
      EXPECT_LE(o.nf, maxfunc + 1) << tech_name(tech) << " " << maxfunc;
      EXPECT_LE(o.f, 24.2) << tech_name(tech) << " " << maxfunc;  // f at the start
    }
}
