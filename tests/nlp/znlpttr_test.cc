// The trust-region technique beyond the counts table (which
// tests/nlp/znlptech_test.cc keeps): the first radius, trial points where
// the objective cannot be evaluated, the step completed along a direction
// of negative curvature (the hard case), and the scaled form (HESCAL) on the
// More-Garbow-Hillstrom problems.
#include <cmath>
#include <string>
#include <vector>

#include "tests/nlp/tech_run.h"

namespace {

using nlp_test::Harness;
using nlp_test::Mgh;
using nlp_test::Outcome;

class TrustRegionTest : public qor::test::HostTest {};

// The published minima (f = 0 but for Gaussian; Box3D on its solution set).
void expect_minimum(const Mgh& m, const Outcome& r, const std::string& what) {
  SCOPED_TRACE(what + " " + m.name + " code " + std::to_string(r.code) + " f " + std::to_string(r.f));
  EXPECT_GE(r.code, 1);
  EXPECT_LE(r.code, 9);
  const double fmin = m.name == "Gaussian" ? 0.5 * 1.12793e-8 : 0.0;
  EXPECT_NEAR(r.f, fmin, std::max(1e-6 * fmin, m.name == "PowellSingular" ? 1e-7 : 1e-10));
  std::vector<double> want;
  if (m.name == "Rosenbrock") want = {1, 1};
  if (m.name == "Wood") want = {1, 1, 1, 1};
  if (m.name == "HelicalValley") want = {1, 0, 0};
  if (m.name == "BrownBadlyScaled") want = {1e6, 2e-6};
  if (m.name == "Beale") want = {3, 0.5};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(r.x[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << i;
}

// HESCAL 2 to 4 (scale codes 1 to 3 after the option routine): the step is
// taken in the variables D x with D from the Hessian diagonal, and the
// problems of the table still reach their minima. Not Beale: at its start
// (1, 1) the curvature along x1 is 0, so the scale of x1 is the floor
// 1.05e-8, the first steps carry x1 far out along the valley x2 -> 1 where
// f falls toward 0.2259, and the run ends there.
TEST_F(TrustRegionTest, ScaledStepsReachThePublishedMinima) {
  for (int colscale : {1, 2, 3})
    for (const Mgh& m : nlp_test::mgh_problems()) {
      const Outcome r = nlp_test::run_mgh(kNlpTrureg, m, [colscale](Harness& h) { h.p()->hescal = colscale; });
      if (m.name == "Beale") {
        EXPECT_GT(r.x[0], 100.0) << colscale;
        EXPECT_NEAR(r.x[1], 1.0, 1e-2) << colscale;
        continue;
      }
      expect_minimum(m, r, "scale " + std::to_string(colscale));
    }
}

// The radius at the start report: INSTEP itself for a general objective,
// max(1, |(sqrt|h_ii| g_i)|) times INSTEP for least squares.
double seen_radius = 0.0;
int first_radius(NlpProblem* p) {
  if (p->iters == 0.0 && seen_radius == 0.0) seen_radius = p->radius;
  return 0;
}

TEST_F(TrustRegionTest, FirstRadiusIsInstepScaled) {
  const Mgh rosen = nlp_test::mgh_problems()[0];
  for (bool lsq : {false, true}) {
    seen_radius = 0.0;
    const Outcome r = nlp_test::run_mgh(kNlpTrureg, rosen, [lsq](Harness& h) {
      h.p()->instep = 0.25;
      h.p()->iterhook = &first_radius;
      if (!lsq) h.p()->lsq = 0;
    });
    expect_minimum(rosen, r, lsq ? "lsq" : "general");
    // At (-1.2, 1), f = 0.5 |r|^2 with r = (10 (x2 - x1^2), 1 - x1):
    // g = (-107.8, -44), H diagonal (665, 100).
    const double want = lsq ? 0.25 * std::sqrt(665.0 * 107.8 * 107.8 + 100.0 * 44.0 * 44.0) : 0.25;
    EXPECT_NEAR(seen_radius, want, 1e-9 * want) << (lsq ? "lsq" : "general");
  }
}

// Trial points where the objective fails: the radius shrinks tenfold and
// the step is computed again, and the run still reaches the minimum.
TEST_F(TrustRegionTest, FailedTrialPointsShrinkTheRadius) {
  const Mgh rosen = nlp_test::mgh_problems()[0];
  int failures = 0;
  const Outcome r = nlp_test::run_mgh(kNlpTrureg, rosen, [&failures](Harness& h) {
    h.fail = [&failures](const double* x) {
      const bool bad = x[0] > 1.1 || x[1] > 1.3;
      failures += bad;
      return bad;
    };
    h.p()->instep = 100.0;
  });
  EXPECT_GT(failures, 0);
  expect_minimum(rosen, r, "failures");
}

// The hard case: f = x^2 + y^4 - y^2 from (1, 0), where H = diag(2, -2)
// and the gradient (2, 0) is orthogonal to the direction of negative
// curvature. The first step is completed along y to the boundary (a
// negative shift marks it), so the run leaves the saddle line y = 0 and
// ends at a minimum (0, +-1/sqrt(2)), f = -1/4.
double first_lambda = 0.0;
int first_step(NlpProblem* p) {
  if (p->iters == 1.0 && first_lambda == 0.0) first_lambda = p->lambda;
  return 0;
}

int saddle_hess(NlpProblem* p) {
  ++p->nhcall;
  const double x = p->x[0], y = p->x[1];
  p->grad[0] = 2 * x, p->grad[1] = 4 * y * y * y - 2 * y;
  p->hess[0] = 2, p->hess[1] = 0, p->hess[2] = 12 * y * y - 2;
  return 0;
}

TEST_F(TrustRegionTest, HardCaseStepLeavesTheSaddle) {
  Outcome out;
  qor::host::StepReport report;
  auto run = qor::host::run_step(report, [&]() -> int {
    nlp_test::Objective o;
    o.n = 2;
    o.value = [](const double* v, double* f) {
      *f = v[0] * v[0] + std::pow(v[1], 4) - v[1] * v[1];
      return true;
    };
    o.gradient = [](const double* v, double* g) { g[0] = 2 * v[0], g[1] = 4 * std::pow(v[1], 3) - 2 * v[1]; };
    Harness h(o);
    NlpProblem* p = h.p();
    nlp_test::default_criteria(p);
    p->tech = kNlpTrureg;
    p->hessfn = &saddle_hess;
    p->iterhook = &first_step;
    h.set_x({1.0, 0.0});
    first_lambda = 0.0;
    out = nlp_test::drive(h, 2);
    return 0;
  });
  EXPECT_FALSE(run.exited);
  EXPECT_LT(first_lambda, 0.0);
  EXPECT_GE(out.code, 1);
  EXPECT_LE(out.code, 9);
  EXPECT_NEAR(out.f, -0.25, 1e-10);
  EXPECT_NEAR(out.x[0], 0.0, 1e-5);
  EXPECT_NEAR(std::fabs(out.x[1]), std::sqrt(0.5), 1e-5);
}

}  // namespace
