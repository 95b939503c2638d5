// The detailed gradient test: the asymmetry of the gradient's difference
// Hessian and the per-parameter consistency values find a wrong gradient
// component and pass a right one; a parameter the objective ignores is named.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "nlp/znlp.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/nlp_harness.h"
#include "tests/nlp/nlp_listing.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

class GradTest : public nlp_test::ListingTest {};

// f = x0^2 + x0 x1 + x1^2, independent of x2; `wrong` adds 3 x0 to the
// second gradient component.
Objective quadratic(double wrong) {
  Objective o;
  o.n = 3;
  o.value = [](const double* x, double* f) {
    *f = x[0] * x[0] + x[0] * x[1] + x[1] * x[1];
    return true;
  };
  o.gradient = [wrong](const double* x, double* g) {
    g[0] = 2 * x[0] + x[1], g[1] = x[0] + 2 * x[1] + wrong * x[0], g[2] = 0.0;
  };
  return o;
}

struct Result {
  std::vector<double> M, test;
  int rc = 99;
};

Result check(double wrong) {
  Result out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(quadratic(wrong));
    NlpProblem* p = h.p();
    h.set_x({1.5, -0.5, 2.0});
    p->objfn(p);
    out.M.assign(6, -1.0);
    out.rc = znlpchg(p, 1, out.M.data());
    out.test.assign(p->pgrad, p->pgrad + 3);
    EXPECT_EQ(p->x[0], 1.5);
    EXPECT_EQ(p->x[2], 2.0);
    return 0;
  });
  EXPECT_FALSE(r.exited);
  return out;
}

TEST_F(GradTest, FlagsAWrongComponentAndPassesARightOne) {
  struct Case {
    double wrong, asym10;
    bool bad1;
  } cases[] = {{0.0, 0.0, false}, {3.0, 3.0, true}};
  for (const Case& c : cases) {
    Result r = check(c.wrong);
    EXPECT_EQ(r.rc, 0);
    // Packed lower triangle: (0,0) (1,0) (1,1) (2,0) (2,1) (2,2).
    EXPECT_NEAR(r.M[1], c.asym10, 1e-6) << c.wrong;
    for (int j : {0, 2, 3, 4, 5}) EXPECT_NEAR(r.M[j], 0.0, 1e-6) << c.wrong << " " << j;
    EXPECT_LT(std::fabs(r.test[0]), 1e-2) << c.wrong;
    if (c.bad1)
      EXPECT_GT(std::fabs(r.test[1]), 1e3);
    else
      EXPECT_LT(std::fabs(r.test[1]), 1e-2);
  }
  // The parameter the objective ignores is named (once per check).
  const std::string l = log();
  size_t count = 0;
  for (size_t pos = l.find("X3"); pos != std::string::npos; pos = l.find("X3", pos + 1)) ++count;
  EXPECT_EQ(count, 2u) << l;
}

TEST_F(GradTest, StepsFollowTheParametersUnits) {
  // f = (x / c)^3 with x measured in units of c: every parameter moves by
  // the same share eta = (3 2^-52)^(1/3) of its unit, so the consistency
  // value, which for a cubic a x^3 is a h, is eta / c^2 in every unit: c^2
  // times it does not depend on c.
  const double eta = std::cbrt(3.0 * std::ldexp(1.0, -52));
  for (double c : {1e-6, 1.0, 1e6}) {
    double test = 0;
    int rc = 99;
    qor::host::StepReport report;
    auto r = qor::host::run_step(report, [&]() -> int {
      Objective o;
      o.n = 1;
      o.value = [c](const double* x, double* f) {
        const double y = x[0] / c;
        *f = y * y * y;
        return true;
      };
      o.gradient = [c](const double* x, double* g) {
        const double y = x[0] / c;
        g[0] = 3 * y * y / c;
      };
      Harness h(o);
      NlpProblem* p = h.p();
      const double units[2] = {c, 1.0};
      p->gscale = units;
      h.set_x({0.01 * c});
      p->objfn(p);
      std::vector<double> M(1, 0.0);
      rc = znlpchg(p, 1, M.data());
      test = p->pgrad[0];
      p->gscale = nullptr;
      return 0;
    });
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(rc, 0) << c;
    EXPECT_NEAR(test * c * c, eta, 1e-5 * eta) << c;
  }
}

}  // namespace
