// The constraint part of the Lagrangian's Hessian by differences of the
// constraint Jacobian: c(x) = x0^2 x1 has the Hessian [[2 x1, 2 x0], [2 x0, 0]],
// so with multiplier l the matrix loses l times it; a missing or zero
// multiplier and an inactive constraint leave the matrix alone.
#include <gtest/gtest.h>

#include <cmath>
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

class LagrangeHessian : public qor::test::HostTest {};

int conjac(NlpProblem* p) {
  p->nlcjac[0] = 2 * p->x[0] * p->x[1];
  p->nlcjac[1] = p->x[0] * p->x[0];
  return 0;
}

TEST_F(LagrangeHessian, SubtractsMultiplierTimesConstraintHessian) {
  struct Case {
    double lambda;
    int nactc;
    double want[3];
  } cases[] = {
      {1.5, 1, {2 - 1.5 * 4, -1.5 * 2, 2}},
      {0.0, 1, {2, 0, 2}},
      {qor_missing_value('.'), 1, {2, 0, 2}},
      {1.5, 0, {2, 0, 2}},  // not active
  };
  for (const Case& c : cases) {
    std::vector<double> H = {2, 0, 2}, x;
    int rc = 99, nactnl = -1;
    double f = 0;
    qor::host::StepReport report;
    auto r = qor::host::run_step(report, [&]() -> int {
      Objective o;
      o.n = 2;
      o.value = [](const double* v, double* out) { return *out = v[0] * v[0] + v[1] * v[1], true; };
      Harness h(o);
      NlpProblem* p = h.p();
      h.set_x({1.0, 2.0});
      p->objfn(p);
      p->f = 5.0;
      int32_t act[1] = {0};
      double mult[1] = {c.lambda};
      p->nnlc = 1, p->nlc = 0, p->nactc = c.nactc, p->nactb = 0;
      p->actlist = act, p->lagmult = mult;
      p->conjacfn = &conjac;
      conjac(p);
      h.r()->utilfile = nlp::util_open();
      rc = znlphlf(p, H.data(), 0.0);
      nactnl = p->nactnl;
      x.assign(p->x, p->x + 2);
      f = p->f;
      EXPECT_EQ(p->nlcjac[0], 4.0);  // the Jacobian at x is back
      return 0;
    });
    ASSERT_FALSE(r.exited) << r.code;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(nactnl, c.nactc);
    EXPECT_EQ(x, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(f, 5.0);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(H[j], c.want[j], 1e-6) << c.lambda << " " << j;
  }
}

}  // namespace
