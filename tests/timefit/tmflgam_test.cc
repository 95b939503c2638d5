// The log-gamma distribution of TIMEFIT: minus the log density, tails and
// interval probabilities against R's dgamma and pgamma
// (tests/reference/timefit_lgamma.R), closed forms, the mirror property,
// and the analytic derivatives against differences of the values.
#include <cmath>

#include <gtest/gtest.h>

#include "tests/lib/compare.h"
#include "tests/timefit/tmflgam_ref.h"
#include "timefit/tmflgam.h"

namespace {

using qor::test::Close;

struct Shape {
  double rec[8];
  explicit Shape(double k) { zprbpgm(&k, rec); }
};

double value(int request, double w, double h, double k) {
  Shape s(k);
  const double x[2] = {w, h};
  double v = 0;
  EXPECT_EQ(zprblgm(request, x, s.rec, &v), 0) << request << " " << w << " " << k;
  return v;
}

TEST(LogGamma, AgreesWithR) {
  for (const auto& c : tmflgam_ref::kValues) {
    SCOPED_TRACE(::testing::Message() << "request " << c.request << " w " << c.w << " h " << c.h << " k " << c.k);
    EXPECT_TRUE(Close(value(c.request, c.w, c.h, c.k), c.value, 1e-11, 1e-15));
  }
}

TEST(LogGamma, ClosedFormsAndMirror) {
  // k = 1 is the minimum extreme-value law: -ln f(0) = 1, S(w) = exp(-e^w).
  EXPECT_TRUE(Close(value(0, 0, 0, 1), 1.0, 1e-14));
  EXPECT_TRUE(Close(value(-1, 0.7, 0, 1), std::exp(0.7), 1e-13));
  // The law of shape -k is the mirror of that of shape k.
  for (double k : {0.3, 1.7})
    for (double w : {-1.5, 0.2, 2.0}) EXPECT_TRUE(Close(value(-2, w, 0, -k), value(-1, -w, 0, k), 1e-12));
  // In the small-shape range the density is the normal's to order k.
  const double z = 0.8;
  EXPECT_NEAR(value(0, z, 0, 0.01), z * z / 2 + 0.9189385332046728, 0.01);
  EXPECT_NEAR(value(-2, z, 0, -0.01), value(-1, -z, 0, 0.01), 1e-14);
}

// The derivatives in w (midpoint m and half-width h for the interval) and
// in the shape against central differences: first derivatives of the
// value, second derivatives of the analytic first derivatives.
TEST(LogGamma, DerivativesAgreeWithDifferences) {
  const double e = 1e-4;
  for (double k : {-0.9, 0.14, 0.35, 1.0, 2.4}) {
    for (int request : {0, -1, -2, -3}) {
      for (double w : {-2.6, -1.3, -0.2, 0.9, 2.2}) {
        const double h = request == -3 ? 0.45 : 0.0;
        SCOPED_TRACE(::testing::Message() << "request " << request << " w " << w << " k " << k);
        double d[9], dw[2][9], dk[2][9], dh[2][9];
        Shape s(k), sp(k + e), sm(k - e);
        const double x[2] = {w, h}, xp[2] = {w + e, h}, xm[2] = {w - e, h}, hp[2] = {w, h + e}, hm[2] = {w, h - e};
        ASSERT_EQ(zprbwgm(request, x, s.rec, d), 0);
        zprbwgm(request, xp, s.rec, dw[0]);
        zprbwgm(request, xm, s.rec, dw[1]);
        zprbwgm(request, x, sp.rec, dk[0]);
        zprbwgm(request, x, sm.rec, dk[1]);
        zprbwgm(request, hp, s.rec, dh[0]);
        zprbwgm(request, hm, s.rec, dh[1]);
        auto diff = [&](double a, double b) { return (a - b) / (2 * e); };
        const double tol = 5e-6;
        EXPECT_TRUE(Close(d[0], diff(value(request, w + e, h, k), value(request, w - e, h, k)), tol, tol));
        EXPECT_TRUE(Close(d[5], diff(value(request, w, h, k + e), value(request, w, h, k - e)), tol, tol));
        EXPECT_TRUE(Close(d[1], diff(dw[0][0], dw[1][0]), tol, tol));
        EXPECT_TRUE(Close(d[6], diff(dk[0][0], dk[1][0]), tol, tol));
        EXPECT_TRUE(Close(d[8], diff(dk[0][5], dk[1][5]), tol, tol));
        if (request == -3) {
          EXPECT_TRUE(Close(d[2], diff(value(request, w, h + e, k), value(request, w, h - e, k)), tol, tol));
          EXPECT_TRUE(Close(d[3], diff(dh[0][0], dh[1][0]), tol, tol));
          EXPECT_TRUE(Close(d[4], diff(dh[0][2], dh[1][2]), tol, tol));
          EXPECT_TRUE(Close(d[7], diff(dk[0][2], dk[1][2]), tol, tol));
        }
      }
    }
  }
}

}  // namespace
