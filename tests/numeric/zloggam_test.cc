// Log-scale tails of the incomplete gamma and beta functions against R
// (pgamma and pbeta with log.p, dgamma and dbeta with log;
// tests/reference/distributions.R).
#include "numeric/zloggam.h"

#include <cmath>

#include "tests/lib/compare.h"

namespace {

using qor::test::Close;

// Each row gives the logs of both tails and of the density. Far out only the logs carry
// information: at x = 2000, a = 3 the upper tail is e^-1985.5, which a double cannot hold.
TEST(zloggam, AgreesWithReferenceAcrossMethods) {
  struct Case {
    double x, a, log_lower, log_upper, log_density;
  } const cases[] = {
      {1e-5, 50, -724.12405000420608, -3.2879171803961497e-315, -708.69910172988614},
      {2000, 3, -0.0, -1985.4903422616421, -1985.4913422614757},     // asymptotic
      {0.5, 0.5, -0.38171514630212611, -1.147874464449318, -0.72579135264472749},
      {40, 20, -0.00017631844092134299, -8.643307032288444, -9.2511745590347036},
      {1e8 + 5e3, 1e8, -0.36893368638534291, -1.1759402888853441, -10.254324738253807},
      {5e7, 1e8, -19314727.492126279, -0.0, -19314727.49212626},    // lower fraction
      {3e5, 2.5, -0.0, -299981.36737124005, -299981.36737624003},
      {1e-200, 0.2, -92.01802962975853, -1.0891244210583161e-40, 366.88955105661648},
      // the series needs more than 920 terms: the integral takes over
      {1e6, 1e6, -0.69288125439969606, -0.69341317745572817, -7.82669389552014305},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " a " << c.a);
    LogGammaTails r{};
    r.x = c.x;
    r.a = c.a;
    // The integral's sides are capped at 32767 points; a tolerance of 1e-14
    // would need more there.
    r.tolerance = c.a >= 1e6 ? 1e-12 : 1e-14;
    ASSERT_EQ(zloggam(&r), 0);
    // The record carries input and output together, so this makes sure the shape was not altered
    // on the way.
    EXPECT_EQ(r.a, c.a);
    // This picks out the one row the normal approximation handles: for x = 1e8 + 5e3 the distance
    // 5000 is below 0.7 * 1e4 = 7000. The row 5e7 lies far outside the band, and a = 1e6 is too
    // small a shape for it.
    const bool normal_band = c.a >= 1e7 && std::fabs(c.x - c.a) < 0.7 * std::sqrt(c.a);
    if (normal_band) {
      // Wilson-Hilferty: the tails to its accuracy, the density is the
      // normal log density of the deviate.
      EXPECT_NEAR(r.log_lower, c.log_lower, 1e-4);
      EXPECT_NEAR(r.log_upper, c.log_upper, 1e-4);
      EXPECT_EQ(r.method, 2);
      // The density column is not compared for this row, because the stored density belongs to the
      // approximating normal law.
      continue;
    }
    // The integral converges on sqrt(tolerance) relative change per halving.
    const double rel = c.a >= 1e6 ? 1e-9 : 1e-12;
    // The absolute part covers logs that are zero or almost so, such as -3.3e-315 for the upper
    // tail at x = 1e-5, a = 50.
    EXPECT_TRUE(Close(r.log_lower, c.log_lower, rel, 1e-300));
    EXPECT_TRUE(Close(r.log_upper, c.log_upper, rel, 1e-300));
    EXPECT_TRUE(Close(r.log_density, c.log_density, rel));
  }
}

TEST(zloggam, ZeroPointAndDomain) {
  LogGammaTails r{};
  r.x = 0.0;
  r.a = 2.0;
  ASSERT_EQ(zloggam(&r), 0);
  // The log of zero is represented by the most negative double, not by an infinity, so the fields
  // stay finite.
  EXPECT_EQ(r.log_lower, -1.7976931348623157e308);
  EXPECT_EQ(r.log_upper, 0.0);
  EXPECT_EQ(r.log_density, -1.7976931348623157e308);
  // Below shape 1 the density grows without bound at zero, so its log becomes the largest double
  // instead of the most negative one.
  r.a = 0.5;
  ASSERT_EQ(zloggam(&r), 0);
  EXPECT_EQ(r.log_density, 1.7976931348623157e308);
  r.x = -1.0;
  EXPECT_EQ(zloggam(&r), 1);
  // x is made valid again so that the refusal can only come from the shape: 1e-10 is positive but
  // still rejected.
  r.x = 1.0;
  r.a = 1e-10;
  EXPECT_EQ(zloggam(&r), 1);
}

TEST(zlogbet, AgreesWithReference) {
  struct Case {
    double x, a, b, log_lower, log_upper, log_density;
  } const cases[] = {
      {0.3, 2, 3, -1.0546911016101819, -0.4281709456438022, 0.56758395758459956},
      {0.9, 5, 2, -0.12133747018096702, -2.1692349667972901, 0.67717022603680421},
      {1e-3, 50, 20, -307.03350328905555, -4.5398736085830423e-134, -296.21409798627957},
      {0.999, 0.5, 80, -6.301095499820088e-242, -555.38486899741815, -544.09508090483769},
      {0.2, 0.4, 0.6, -0.89773567586747549, -0.52338973653520915, -0.13999150778487457},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.a << ", " << c.b);
    LogBetaTails r{};
    r.x = c.x;
    r.a = c.a;
    r.b = c.b;
    r.tolerance = 1e-15;
    ASSERT_EQ(zlogbet(&r), 0);
    EXPECT_TRUE(Close(r.log_lower, c.log_lower, 1e-12, 1e-300));
    EXPECT_TRUE(Close(r.log_upper, c.log_upper, 1e-12, 1e-300));
    EXPECT_TRUE(Close(r.log_density, c.log_density, 1e-12));
  }
}

TEST(zlogbet, BoundariesAndSwap) {
  LogBetaTails r{};
  r.x = 0.0;
  r.a = 1.0;
  r.b = 3.0;
  // With a = 1 and b = 3 the density at zero is 3, so all three fields can be filled. With a = 2
  // it is 0 and the call reports failure, unlike zloggam, which accepts its zero point.
  ASSERT_EQ(zlogbet(&r), 0);
  EXPECT_EQ(r.log_lower, -1.7976931348623157e308);
  EXPECT_EQ(r.log_upper, 0.0);
  EXPECT_DOUBLE_EQ(r.log_density, std::log(3.0));
  r.a = 2.0;
  EXPECT_NE(zlogbet(&r), 0);
  LogBetaTails s{};
  s.x = 0.9;
  s.a = 5.0;
  s.b = 2.0;
  // When the function swaps the tails it leaves the exchanged arguments in the record, so x, a and
  // b must be set again before reuse. The tails still refer to the original arguments, as the row
  // (0.9, 5, 2) of the table above shows.
  ASSERT_EQ(zlogbet(&s), 0);
  EXPECT_EQ(s.swapped, 1);
  EXPECT_DOUBLE_EQ(s.x, 1.0 - 0.9);
  EXPECT_EQ(s.a, 2.0);
  EXPECT_EQ(s.b, 5.0);
  LogBetaTails t{};
  t.x = 0.5;
  t.a = 3e9;
  t.b = 2.0;
  // A shape this large is refused here too, as zibeta does.
  EXPECT_NE(zlogbet(&t), 0);
}

}  // namespace
