// The generalized inverse of the GEE covariance: a nonsingular matrix gives
// its inverse; a pivot that depends on earlier ones is left out with a zero
// row and column, and the rest is the inverse of the remaining block. The
// multinomial update's intercept condition.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "famlin/geecore.h"
#include "famlin/glimcum.h"
#include "tests/lib/test_host.h"

namespace {

TEST(GeeGinv, InverseAndDependentPivots) {
  struct Case {
    std::vector<double> a, inverse;
    int swept;
  } const cases[] = {
      // [[4, 2], [2, 3]]^-1 = [[3, -2], [-2, 4]] / 8.
      {{4, 2, 2, 3}, {0.375, -0.25, -0.25, 0.5}, 2},
      // Column 1 is twice column 0: its pivot is dropped; the block of
      // columns 0 and 2 is diag(1, 2).
      {{1, 2, 0, 2, 4, 0, 0, 0, 2}, {1, 0, 0, 0, 0, 0, 0, 0, 0.5}, 2},
  };
  for (const Case& c : cases) {
    std::vector<double> a = c.a;
    const size_t q = c.swept == 2 && a.size() == 4 ? 2 : 3;
    EXPECT_EQ(gee_ginv(a, q, 1e-9), c.swept);
    for (size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], c.inverse[k], 1e-14) << k;
  }
}

// The multinomial update needs increasing intercepts: with two equal ones
// no step is taken, the estimates stay and the fit stops at the iteration
// limit. From increasing intercepts the same data converge, to the
// intercepts of the observed cumulative proportions (no slopes): logit of
// 1/4 and 3/4 for the levels 0, 1, 1, 2.
class GeeMultinomial : public qor::test::HostTest {};

TEST_F(GeeMultinomial, EqualInterceptsTakeNoStep) {
  GlimCumProblem pr;
  pr.n = 4;
  pr.p = 0;
  pr.rowStart = {0, 0, 0, 0, 0};
  pr.levels = 3;
  pr.level = {0, 1, 1, 2};
  GeeCumProblem gp;
  gp.cum = &pr;
  gp.clusterStart = {0, 2, 4};
  gp.rec = {0, 1, 2, 3};
  gp.pos = {0, 1, 0, 1};
  gp.maxIter = 5;
  gp.converge = 1e-12;
  gp.start = {0.5, 0.5};
  GeeResult r = gee_fit_cum(gp);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.iterations, 5);
  EXPECT_EQ(r.beta, gp.start);
  gp.start = {-0.5, 0.5};
  gp.maxIter = 50;
  r = gee_fit_cum(gp);
  EXPECT_EQ(r.status, 0);
  EXPECT_NEAR(r.beta[0], -std::log(3.0), 1e-10);
  EXPECT_NEAR(r.beta[1], std::log(3.0), 1e-10);
}

}  // namespace
