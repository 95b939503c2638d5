// The techniques on the test problems of More, Garbow and Hillstrom, run
// through the driver as a procedure runs them: each reaches the published
// minimum from the standard start and ends with a convergence criterion.
#include <cmath>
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
using nlp_test::mgh_objective;

class TechniqueTest : public qor::test::HostTest {};

// Published minima (MGH 1981, f = sum of squares halved here) and minimizers
// where the paper gives them; an empty x leaves the point unchecked.
struct Minimum {
  double f;
  std::vector<double> x;
  double ftol = 1e-10, xtol = 1e-4;
};

Minimum known_minimum(const std::string& name) {
  if (name == "Rosenbrock") return {0.0, {1.0, 1.0}};
  // The Hessian is singular at the minimizer and f is quartic there: a
  // gradient below ABSGCONV 1e-5 leaves x at about 1e-2 and f at 1e-8.
  if (name == "PowellSingular") return {0.0, {0.0, 0.0, 0.0, 0.0}, 1e-7, 1e-2};
  if (name == "Wood") return {0.0, {1.0, 1.0, 1.0, 1.0}};
  if (name == "HelicalValley") return {0.0, {1.0, 0.0, 0.0}};
  if (name == "BrownBadlyScaled") return {0.0, {1e6, 2e-6}};
  if (name == "Beale") return {0.0, {3.0, 0.5}};
  if (name == "Gaussian") return {0.5 * 1.12793e-8, {}};
  return {0.0, {1.0, 10.0, 1.0}};  // Box3D
}

// Analytic gradient and packed lower Hessian at x.
int mgh_hess(NlpProblem* p) {
  const Mgh& m = *static_cast<const Mgh*>(static_cast<Harness*>(p->user)->tag);
  ++p->nhcall;
  const auto v = nlp_test::mgh_values(m, p->x);
  for (int a = 0; a < m.n; ++a) {
    p->grad[a] = v.g[a];
    for (int b = 0; b <= a; ++b) p->hess[a * (a + 1) / 2 + b] = v.H[a * m.n + b];
  }
  return 0;
}

struct Outcome {
  int code = 99;
  double f = 0;
  std::vector<double> x;
  int iters = 0, nf = 0;
};

// Runs technique tech on problem m with the default criteria.
Outcome run(int tech, const Mgh& m) {
  Outcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(mgh_objective(m));
    NlpProblem* p = h.p();
    h.tag = const_cast<Mgh*>(&m);
    p->hessfn = &mgh_hess;
    p->tech = tech;
    p->maxiter = 200, p->maxfunc = 2000, p->maxtime = 1.7976931348623157e308;
    p->absgconv = 1e-5, p->gconv = 1e-8, p->fconv = 2.220446049250313e-16;
    p->absconv = -1.3407807929943e154;
    p->absfconv = 0, p->absxconv = 0, p->xconv = 0, p->fconv2 = 0, p->gconv2 = 0;
    p->singular = 1e-8, p->lceps = 1e-8;
    p->termfn = &znlptrm;
    h.set_x(m.x0);
    znlptins();
    if (znlpdrv(p, 1, 0, 0, 0) != 0) return 0;
    out.code = znlpdrv(p, 2, 0, 0, 0);
    out.f = p->f;
    out.x.assign(p->x, p->x + m.n);
    out.iters = static_cast<int>(p->iters);
    out.nf = p->nfcall;
    return 0;
  });
  EXPECT_FALSE(r.exited) << m.name;
  return out;
}

void expect_minimum(const Outcome& r, const Mgh& m) {
  const Minimum want = known_minimum(m.name);
  EXPECT_GE(r.code, 1) << m.name;
  EXPECT_LE(r.code, 9) << m.name;
  // f to 1e-6 relative (absolute 1e-10 at a zero minimum).
  EXPECT_NEAR(r.f, want.f, std::max(1e-6 * want.f, want.ftol)) << m.name;
  for (size_t i = 0; i < want.x.size(); ++i)
    EXPECT_NEAR(r.x[i], want.x[i], want.xtol * std::max(1.0, std::fabs(want.x[i]))) << m.name << " x" << i;
}

class NrridgTest : public TechniqueTest, public ::testing::WithParamInterface<Mgh> {};

TEST_P(NrridgTest, ReachesThePublishedMinimum) {
  const Outcome r = run(kNlpNrridg, GetParam());
  expect_minimum(r, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Mgh, NrridgTest, ::testing::ValuesIn(nlp_test::mgh_problems()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
