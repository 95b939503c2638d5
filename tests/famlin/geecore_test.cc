// The generalized inverse of the GEE covariance: a nonsingular matrix gives
// its inverse; a pivot that depends on earlier ones is left out with a zero
// row and column, and the rest is the inverse of the remaining block.
#include <gtest/gtest.h>

#include <vector>

#include "famlin/geecore.h"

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

}  // namespace
