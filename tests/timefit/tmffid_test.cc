// The roots of the Fieller quadratic and the design row's moments of the
// fiducial limits (timefit/tmffid.h), against closed forms.
#include <cmath>

#include <gtest/gtest.h>

#include "timefit/tmffid.h"

namespace {

struct Quadratic {
  double c[3];
  int code;
  double r1, r2;
};

TEST(Fiducial, QuadraticRoots) {
  const Quadratic cases[] = {
      {{1, -3, 2}, 0, 2, 1},
      {{-1, 3, -2}, 0, 2, 1},              // a negative leading coefficient: the larger root first
      {{1, 0, 1}, 1, 1, 0},                // no real root
      {{2, 4, 2}, 0, -1, -1},              // a double root
      {{1, -1e8, 1}, 0, 1e8, 1e-8},        // the small root without cancellation
      {{1, 1e8, 1}, 0, -1e-8, -1e8},
  };
  for (const Quadratic& q : cases) {
    double r1 = 99, r2 = 99;
    EXPECT_EQ(zeqquad(q.c, &r1, &r2), q.code) << q.c[0] << " " << q.c[1] << " " << q.c[2];
    EXPECT_NEAR(r1, q.r1, 1e-15 * std::fabs(q.r1) + 1e-300);
    EXPECT_NEAR(r2, q.r2, 1e-15 * std::fabs(q.r2) + 1e-300);
  }
  const double linear[3] = {0, 1, 1};
  double r1 = 99, r2 = 99;
  EXPECT_EQ(zeqquad(linear, &r1, &r2), -1);
  EXPECT_EQ(r1, 99);
}

// V packed of order 3, b = (1, 2, 3), w = (1, 5, 7), k = 1: w_k is set
// aside and restored; a zero dose coefficient leaves out alone.
TEST(Fiducial, DesignMoments) {
  const double V[] = {4, 1, 9, 0.5, 2, 16};  // (0,0) (1,0) (1,1) (2,0) (2,1) (2,2)
  const double b[] = {1, 2, 3};
  double w[] = {1, 5, 7};
  double out[3] = {};
  ASSERT_EQ(zclfidu(V, b, w, 3, 1, out), 0);
  EXPECT_DOUBLE_EQ(out[0], 4 + 2 * 7 * 0.5 + 49 * 16);  // w'Vw with w = (1, 0, 7)
  EXPECT_DOUBLE_EQ(out[1], 1 * 1 + 7 * 2);              // sum w_j V(j, 1)
  EXPECT_DOUBLE_EQ(out[2], 1 + 21);                     // w'b
  EXPECT_EQ(w[1], 5);
  const double b0[] = {1, 0, 3};
  double kept[3] = {7, 8, 9};
  EXPECT_EQ(zclfidu(V, b0, w, 3, 1, kept), 1);
  EXPECT_EQ(kept[0], 7);
  // The dose at q with limits that cover it; a coefficient not significant
  // at the level (A <= 0) has none.
  double x = 0, lo = 0, hi = 0;
  ASSERT_TRUE(tmf_fieller(out, 2, 0.01, 1.96, 0.5, &x, &lo, &hi));
  EXPECT_DOUBLE_EQ(x, (0.5 - 22) / 2);
  EXPECT_LT(lo, x);
  EXPECT_GT(hi, x);
  EXPECT_FALSE(tmf_fieller(out, 2, 4, 1.96, 0.5, &x, &lo, &hi));
}

}  // namespace
