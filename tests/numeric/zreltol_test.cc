// Relative tolerances: a judgement does not change when the value and its
// size are expressed in other units; an exact 0 is the only value negligible
// against a size of 0; values that are not finite are never negligible and
// never set a size.
#include "numeric/zreltol.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(zreltol, JudgementDoesNotDependOnUnits) {
  struct Case {
    double value, size, tol;
    bool negligible;
  } const cases[] = {
      {1e-9, 1.0, 1e-8, true},     // below the threshold
      {1e-7, 1.0, 1e-8, false},    // above it
      {-3e-9, -0.5, 1e-8, true},   // magnitudes only
      {1e-8, 1.0, 1e-8, true},     // at the threshold
  };
  for (const Case& c : cases) {
    for (double unit : {1e-300, 1e-8, 1e-3, 1.0, 1e3, 1e8, 1e290}) {
      SCOPED_TRACE(testing::Message() << c.value << " against " << c.size << " in units " << unit);
      // Powers of ten are not exact in binary, so the case at the threshold
      // is judged at unit 1 only.
      if (c.value == c.tol * c.size && unit != 1.0) continue;
      EXPECT_EQ(znegligible(c.value * unit, c.size * unit, c.tol), c.negligible);
    }
  }
}

TEST(zreltol, ZeroAndNonFiniteSizes) {
  EXPECT_TRUE(znegligible(0.0, 0.0, 1e-8));
  EXPECT_FALSE(znegligible(1e-300, 0.0, 1e-8));
  EXPECT_EQ(zreltol(1e-8, kInf), 0.0);
  EXPECT_EQ(zreltol(1e-8, kNaN), 0.0);
  EXPECT_FALSE(znegligible(kNaN, 1.0, 1e-8));
  EXPECT_DOUBLE_EQ(zreltol(1e-8, -4.0), 4e-8);
}

TEST(zreltol, SizeOfAVectorAndOfAValue) {
  const double x[] = {1.0, -7.0, kNaN, 3.0, -kInf, 5.0};
  EXPECT_EQ(zsizeof(x, 6), 7.0);
  EXPECT_EQ(zsizeof(x + 2, 2, 2), 0.0);  // NaN and -inf: no size
  EXPECT_EQ(zsizeof(x, 3, 2), 1.0);      // every other element: 1, NaN, -inf
  EXPECT_EQ(zsizeof(x, 0), 0.0);
  EXPECT_EQ(zsizeat(0.0, 2.5), 2.5);
  EXPECT_EQ(zsizeat(-4.0, 2.5), 4.0);
  EXPECT_EQ(zsizeat(kNaN, 2.5), 2.5);
  EXPECT_EQ(zsizeat(3.0, kInf), 3.0);
}

}  // namespace
