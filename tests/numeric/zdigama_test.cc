// Digamma and trigamma against R's digamma and trigamma, and against
// 50-digit mpmath values near the zero of psi, where R's relative precision
// runs out
// (tests/reference/numx.R, tests/reference/numx_mp.py).
#include "numeric/zdigama.h"

#include <cmath>

#include "frame/missing.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::Close;

class Digamma : public qor::test::HostTest {};

struct Case {
  double x, digamma, trigamma;
};

void check(const Case& c, double rel, double abs = 0.0) {
  SCOPED_TRACE(testing::Message() << "x = " << c.x);
  double psi = 0.0;
  ASSERT_EQ(zdigama(c.x, &psi), 0);
  EXPECT_TRUE(Close(psi, c.digamma, rel, abs));
  int32_t error = -1;
  EXPECT_TRUE(Close(ztigama(c.x, &error), c.trigamma, rel));
  EXPECT_EQ(error, 0);
}

TEST_F(Digamma, AgreesWithRAcrossTheRange) {
  // Both sides of the switches at 0.5 (reflection), 6, 20 and 25 (series).
  const Case cases[] = {
      {1e-09, -1000000000.5772156, 9.9999999999999859e+17},
      {0.1, -10.423754940411076, 101.43329915079275},
      {0.5, -1.9635100260214231, 4.934802200544679},
      {1, -0.57721566490153231, 1.6449340668482264},
      {2.5, 0.70315664064524341, 0.49035775610023491},
      {5.999, 1.7059363290792255, 0.18135575138433863},
      {6, 1.7061176684318007, 0.18132295573711527},
      {7.3, 1.9178203356379862, 0.14679576813142711},
      {19.99, 2.9700111525617641, 0.051297117634841863},
      {20, 2.9705239922421489, 0.051270822935203131},
      {24.9, 3.1946530974127025, 0.040977873395220604},
      {25, 3.198742512851974, 0.040810663257225592},
      {50, 3.901989673427892, 0.020201333226697128},
      {1000, 6.907255195648812, 0.0010005001666666335},
      {100000000, 18.420680738952367, 1.0000000049999981e-08},
      {1e+20, 46.051701859880914, 9.9999999999999919e-21},
      {-0.5, 0.036489973978577089, 8.934802200544679},
      {-1.3, 2.8825405488661691, 14.536876244137085},
      {-2.7, -1.1153471291406851, 14.769375845132291},
      {-10.25, 5.5168584198862973, 19.646252424622805},
      {-30.5, 3.4340305542075686, 9.8373491328206839},
      {-99999.7, 9.2304267965140667, 15.079403702622081},
      {-1e-09, 999999999.42278433, 1e+18},
  };
  for (const Case& c : cases) check(c, 1e-12);
}

TEST_F(Digamma, KeepsRelativePrecisionNextToTheZeroOfPsi) {
  // The double nearest the zero of psi (1e-16 from it: the zero itself is
  // known to long double precision, which bounds the error absolutely), and
  // a point 1.6e-3 away.
  check({1.4616321449683622, -9.2412655217294273e-17, 0.9676722454476212}, 1e-12, 1e-19);
  check({1.46, -0.0015805619870834522, 0.96911962150988784}, 1e-12);
}

TEST_F(Digamma, ClosedFormsAndReflection) {
  const double pi2 = M_PI * M_PI;
  int32_t error = -1;
  EXPECT_TRUE(Close(ztigama(1.0, &error), pi2 / 6.0, 1e-15));
  EXPECT_TRUE(Close(ztigama(0.5, &error), pi2 / 2.0, 1e-15));
  EXPECT_TRUE(Close(ztigama(-0.5, &error), pi2 - ztigama(1.5, &error), 1e-15));
  EXPECT_TRUE(Close(ztigama(-30.5, &error), pi2 - ztigama(31.5, &error), 1e-14));
  double psi;
  ASSERT_EQ(zdigama(1.0, &psi), 0);
  EXPECT_TRUE(Close(psi, -0.5772156649015329, 1e-15));
  ASSERT_EQ(zdigama(-0.5, &psi), 0);
  EXPECT_TRUE(Close(psi, 0.03648997397857652, 1e-14));
  // Recurrence psi(x + 1) = psi(x) + 1/x across the asymptotic switch.
  double below, above;
  ASSERT_EQ(zdigama(19.5, &below), 0);
  ASSERT_EQ(zdigama(20.5, &above), 0);
  EXPECT_TRUE(Close(above, below + 1.0 / 19.5, 1e-15));
}

TEST_F(Digamma, PolesFail) {
  for (double x : {0.0, -1.0, -2.0, -7.0, -1e6, -3e9}) {
    SCOPED_TRACE(testing::Message() << "x = " << x);
    double psi = 0.0;
    EXPECT_EQ(zdigama(x, &psi), 1);
    EXPECT_TRUE(qor_is_missing(psi));
  }
  // Not a pole: a hair away from -1, and a large non-integer.
  double psi;
  EXPECT_EQ(zdigama(-1.0 + 1e-9, &psi), 0);
  int32_t error = 0;
  EXPECT_EQ(ztigama(-2.0, &error), -1e35);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(ztigama(0.0, &error), -1e35);
  EXPECT_EQ(error, 1);
  ztigama(-2.5, &error);
  EXPECT_EQ(error, 0);
}

}  // namespace
