// Incomplete gamma and beta functions against R (pgamma, dgamma, pbeta,
// dbeta; tests/reference/distributions.R), with their edge cases.
#include "numeric/zigamma.h"

#include <cmath>

#include "tests/lib/compare.h"

namespace {

using qor::test::Close;

// The directly computed tail is the smaller one; it keeps its relative
// precision, the other is 1 minus it.
void ExpectTails(double lower, double upper, double want_lower, double want_upper, double rel) {
  // For x = 30, a = 2 the upper tail is 2.9e-12 and is held to the row's relative bound, while the
  // lower is held to 1e-15. Checking only the larger tail would hide an error in the small one,
  // because it almost vanishes in the subtraction from 1.
  if (want_lower <= want_upper) {
    EXPECT_TRUE(Close(lower, want_lower, rel, 1e-300));
    EXPECT_TRUE(Close(upper, want_upper, 1e-15, 1e-15));
  } else {
    EXPECT_TRUE(Close(upper, want_upper, rel, 1e-300));
    EXPECT_TRUE(Close(lower, want_lower, 1e-15, 1e-15));
  }
}

// The columns are the point, the shape, both tails, the density at x and the relative bound for
// the smaller tail. Shape 1 is the exponential law, so at x = 0.1 the upper tail and the density
// are both e^-0.1 = 0.904837. The bound loosens with the shape, from 1e-13 to 1e-11.
TEST(zigamma, AgreesWithReferenceAcrossMethods) {
  struct Case {
    double x, a, lower, upper, density, rel;
  } const cases[] = {
      // raised shape, series and upper fraction
      {0.5, 0.3, 0.81381180467439274, 0.18618819532560735, 0.32936294221710449, 1e-13},
      {2, 0.3, 0.97797401917285287, 0.022025980827147112, 0.027847808051720491, 1e-13},
      {1e-5, 0.01, 0.89633679826719725, 0.10366320173280281, 896.32792368914716, 1e-13},
      {0.1, 1, 0.095162581964040427, 0.90483741803595952, 0.90483741803595952, 1e-13},
      {3, 2, 0.80085172652854419, 0.19914827347145581, 0.14936120510359185, 1e-13},
      {30, 2, 0.9999999999970991, 2.9008631203404549e-12, 2.807286890652053e-12, 1e-13},
      {5, 10, 0.031828057306204811, 0.96817194269379514, 0.036265577415643749, 1e-13},
      {20, 10, 0.99500458769169242, 0.0049954123083075872, 0.0029081532591725681, 1e-13},
      {99, 100, 0.47330433039946046, 0.5266956696005396, 0.040061471931329404, 1e-13},
      {150, 100, 0.99999407545966457, 5.9245403354839159e-06, 2.0838128235826387e-06, 1e-12},
      {700, 500, 0.99999999999999933, 7.0321456418285883e-16, 2.0433657235900596e-16, 1e-12},
      {1e-3, 5, 8.3263918642115018e-18, 1, 4.1625020826390618e-14, 1e-13},
      // shapes from 10000 on: lower fraction below the band, Wilson-Hilferty in it
      {9000, 1e4, 2.0732992024339752e-25, 1, 2.3240219937992106e-26, 1e-11},
      {11000, 1e4, 1, 1.692853149646929e-22, 1.5555480850213491e-23, 1e-11},
      {18000, 2e4, 7.7199409480875101e-49, 1, 8.6159534120405265e-50, 1e-11},
      {22500, 2e4, 1, 4.636360489583677e-65, 5.1699331262756148e-66, 1e-11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " a " << c.a);
    double lower, upper, density;
    ASSERT_EQ(zigamma(c.x, c.a, &lower, &upper, &density), 0);
    ExpectTails(lower, upper, c.lower, c.upper, c.rel);
    EXPECT_TRUE(Close(density, c.density, 1e-12));
  }
}

TEST(zigamma, WilsonHilfertyBandIsCloseToTheExactValue) {
  // a = 10000, x = 10050 lies in the band; R: pgamma(10050, 10000).
  double lower, upper, density;
  ASSERT_EQ(zigamma(10050, 1e4, &lower, &upper, &density), 0);
  // The tails come from an approximation here, so they get an absolute bound of 2e-8. The density
  // is not approximated in that way and must still agree to 1e-11 relative.
  EXPECT_NEAR(lower, 0.69234244070256556, 2e-8);
  EXPECT_NEAR(upper, 0.30765755929743444, 2e-8);
  EXPECT_TRUE(Close(density, 0.0035045628656077909, 1e-11));
}

TEST(zigamma, EdgeArguments) {
  double lower, upper, density;
  // With shape 0 all the mass sits at zero, so everything lies below x = 3 and the density there
  // is 0.
  ASSERT_EQ(zigamma(3.0, 0.0, &lower, &upper, &density), 0);
  EXPECT_EQ(lower, 1.0);
  EXPECT_EQ(upper, 0.0);
  EXPECT_EQ(density, 0.0);
  // At x = 0 the density depends on the shape; for shape 1 it is e^0 = 1.
  ASSERT_EQ(zigamma(0.0, 1.0, &lower, &upper, &density), 0);
  EXPECT_EQ(lower, 0.0);
  EXPECT_EQ(upper, 1.0);
  EXPECT_EQ(density, 1.0);
  // A negative point returns 1 and marks both tails with -2, which no probability can equal, so a
  // caller that ignores the code still gets a recognisable value.
  EXPECT_EQ(zigamma(-1.0, 2.0, &lower, &upper, &density), 1);
  EXPECT_EQ(lower, -2.0);
  EXPECT_EQ(upper, -2.0);
  EXPECT_EQ(density, 0.0);
  EXPECT_EQ(zigamma(1.0, -2.0, &lower, &upper, &density), 1);
}

// The function returns the lower tail and stores the upper one. The expected results fit a call
// with the shape first and the point second, the reverse of zigamma: shape 1 and point 2000 leave
// nothing above, shape 1000 and point 0.5 leave nothing below.
TEST(wilhil, ExtremeRatiosGiveTheLimits) {
  double upper;
  EXPECT_EQ(wilhil(1.0, 2000.0, &upper), 1.0);
  EXPECT_EQ(upper, 0.0);
  EXPECT_EQ(wilhil(1000.0, 0.5, &upper), 0.0);
  EXPECT_EQ(upper, 1.0);
}

// Only the lower probability is returned, with the density. The swapped row relies on the identity
// I_x(a, b) = 1 - I_(1-x)(b, a), which turns (0.9, 5, 2) into (0.1, 2, 5). Its density is 30 *
// 0.9^4 * 0.1 = 1.9683.
TEST(zibeta, AgreesWithReferenceAcrossBranches) {
  struct Case {
    double x, a, b, p, density, rel;
  } const cases[] = {
      {0.5, 1, 1, 0.5, 1, 1e-15},
      {0.9, 5, 2, 0.885735, 1.9682999999999995, 1e-14},  // swapped
      {0.2, 0.5, 0.5, 0.29516723530086642, 0.79577471545947642, 1e-13},
      {0.999, 0.3, 4, 0.99999999999987654, 4.936956388076854e-10, 1e-13},
      {0.3, 2, 3, 0.34829999999999989, 1.764, 1e-13},
      {0.7, 2, 3, 0.9163, 0.75600000000000012, 1e-13},
      {0.01, 3, 200, 0.32876182896161055, 54.947906652353282, 1e-12},
      {0.6, 50, 40, 0.8011534179744888, 5.4169430058184131, 1e-12},
      {0.45, 500, 600, 0.38169373366483983, 25.419746044102823, 1e-11},
      {0.1, 1e-3, 1e-3, 0.49890330542583194, 0.0055422032763973502, 1e-12},
      {0.4, 2e4, 3e4, 0.50024278927297383, 182.09044406324477, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.a << ", " << c.b);
    double p, density;
    ASSERT_EQ(zibeta(c.x, c.a, c.b, &p, &density), 0);
    EXPECT_TRUE(Close(p, c.p, c.rel));
    EXPECT_TRUE(Close(density, c.density, 1e-10));
  }
}

TEST(zibeta, EdgeArguments) {
  // The value 5 cannot be a probability, so finding it afterwards proves that the call with the
  // huge shape stored nothing.
  double p = 5.0, density = 5.0;
  EXPECT_EQ(zibeta(0.5, 3e9, 2.0, &p, &density), 1);  // infinite shape: nothing written
  EXPECT_EQ(p, 5.0);
  EXPECT_EQ(density, 5.0);
  // Arguments outside the domain are told apart from a huge shape: the code is -1 instead of 1,
  // and the outputs are written, -1 for the probability and 0 for the density.
  EXPECT_EQ(zibeta(1.5, 2.0, 2.0, &p, &density), -1);
  EXPECT_EQ(p, -1.0);
  EXPECT_EQ(density, 0.0);
  EXPECT_EQ(zibeta(0.5, 0.0, 2.0, &p, &density), -1);
  ASSERT_EQ(zibeta(0.0, 2.0, 2.0, &p, &density), 0);
  EXPECT_EQ(p, 0.0);
  ASSERT_EQ(zibeta(1.0, 2.0, 2.0, &p, &density), 0);
  EXPECT_EQ(p, 1.0);
  // The density underflows: the probability is taken by the side of the mean.
  ASSERT_EQ(zibeta(0.5, 2e4, 3e4, &p, &density), 0);
  EXPECT_EQ(p, 1.0);
  EXPECT_EQ(density, 0.0);
}

}  // namespace
