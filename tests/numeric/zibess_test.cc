// Modified Bessel function I_nu against R's besselI
// (tests/reference/distributions.R), one case per method and form.
#include "numeric/zibess.h"

#include <cmath>

#include "tests/lib/compare.h"

namespace {

using qor::test::Close;

// Runs one request through zbess and hands back both result and return code. Form 0 gives the
// plain value, 1 the value times e^-x, 2 its logarithm: at x = 0.5, order 0 these are 1.06348,
// 0.64504 and 0.06155.
double Bessel(double x, double nu, int form, int32_t* rc) {
  BesselRequest r{};
  r.x = x;
  r.order = nu;
  r.form = form;
  *rc = zbess(&r);
  // The order must come back as it was passed, whichever method ran and whether or not the call
  // succeeded.
  EXPECT_EQ(r.order, nu);
  return r.result;
}

TEST(zibess, AgreesWithReferenceInEveryFormAndMethod) {
  struct Case {
    double x, nu, plain, scaled, log;
  } const cases[] = {
      {0.5, 0, 1.0634833707413236, 0.64503527044914999, 0.061549719185481189},  // series
      {1.5, 2.5, 0.17166202218829635, 0.038302974502277876, -1.7622277225663172},
      {20, 2, 39312785.221040756, 0.081029689666497151, 17.487060347623817},  // Hankel
      {5, 40, 1.1804269803595618e-32, 7.9536544299532296e-35, -73.516846755020666},
      {10, 3, 1758.3807166108536, 0.079830361029840535, 7.472148617148628},  // recurrence
      {30, 0.5, 778366068840.44617, 0.072836562039471919, 27.380462775964251},
      {15, 20, 1.6470152535015823, 5.0382578794803686e-07, 0.49896471253791219},
      {100, 1, 1.0683693903381625e+42, 0.039744153025130256, 96.774707457591447},
      {700, 10, 1.4240763999290817e+302, 0.014040932676902627, 695.73422154738796},
      {8, 0.25, 425.77530467377244, 0.14283170260185635, 6.0539117532992375},
      {50, 60, 1259439.2827575528, 2.4291433251384155e-16, 14.0461771661952},  // uniform
      {1e-3, 1.2, 9.9233955925802968e-05, 9.9134771570320279e-05, -9.2180303046047758},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " nu " << c.nu);
    int32_t rc;
    EXPECT_TRUE(Close(Bessel(c.x, c.nu, 0, &rc), c.plain, 1e-12));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(Close(Bessel(c.x, c.nu, 1, &rc), c.scaled, 1e-12));
    EXPECT_EQ(rc, 0);
    // The log can lie close to zero when the function is near 1, so this form also gets a small
    // absolute allowance.
    EXPECT_TRUE(Close(Bessel(c.x, c.nu, 2, &rc), c.log, 1e-12, 1e-14));
    EXPECT_EQ(rc, 0);
  }
}

TEST(zbess, NegativeOrdersFromTheRecurrence) {
  struct Case {
    double x, nu, log;
  } const cases[] = {
      {2, -0.5, 0.75263780443316408},
      {10, -0.25, 7.9396705968155441},
      {0.3, -0.75, 0.2217404830073742},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " nu " << c.nu);
    int32_t rc;
    EXPECT_TRUE(Close(Bessel(c.x, c.nu, 2, &rc), c.log, 1e-12, 1e-14));
    EXPECT_EQ(rc, 0);
  }
}

TEST(zibess, ZeroArgumentOverflowAndDomain) {
  int32_t rc;
  // At x = 0 only order 0 is non-zero: the value is 1 and its log 0, while order 1 gives 0.
  EXPECT_EQ(Bessel(0.0, 0.0, 0, &rc), 1.0);
  EXPECT_EQ(Bessel(0.0, 0.0, 2, &rc), 0.0);
  EXPECT_EQ(Bessel(0.0, 1.0, 0, &rc), 0.0);
  // Bessel overwrites rc each time, so this checks the order 1 call alone.
  EXPECT_EQ(rc, 0);
  Bessel(800.0, 1.0, 0, &rc);  // e^800 overflows the plain form
  EXPECT_EQ(rc, 1);
  // The same argument succeeds in the scaled form, since the factor e^-x removes the growth that
  // overflowed.
  EXPECT_EQ(Bessel(800.0, 1.0, 1, &rc) > 0.0, true);
  EXPECT_EQ(rc, 0);
  // This goes to zibess directly because the failure flag and the stored result are checked as
  // well as the return code. A negative x leaves the most negative double as the result.
  BesselRequest r{};
  r.x = -1.0;
  EXPECT_EQ(zibess(&r), 1);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.result, -1.7976931348623157e308);
}

}  // namespace
