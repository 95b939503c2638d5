// Integration driver on closed-form integrals of each kind, with scaling,
// and its failure paths.
#include "numeric/zhrdys.h"

#include <cmath>

#include "tests/lib/compare.h"

namespace {

using qor::test::Close;

int ExpNegative(double x, void*, double* v) {
  *v = std::exp(-x);
  return 0;
}
int NormalDensity(double x, void*, double* v) {
  *v = std::exp(-0.5 * (x - 3.0) * (x - 3.0)) / std::sqrt(2.0 * M_PI);
  return 0;
}
int Square(double x, void*, double* v) {
  *v = x * x;
  return 0;
}
int Zero(double, void*, double* v) {
  *v = 0.0;
  return 0;
}

// x^(a-1) e^-x on [0, infinity) scaled by e^(current exponent): the
// integrand raises the exponent to the log of its largest value so far.
struct ScaledGamma {
  SeriesSpec* spec;
  double a;
};
int ScaledGammaIntegrand(double x, void* context, double* v) {
  auto* g = static_cast<ScaledGamma*>(context);
  const double l = (g->a - 1.0) * std::log(x) - x;
  if (l > g->spec->current_exponent) g->spec->current_exponent = static_cast<int32_t>(l);
  *v = std::exp(l - g->spec->current_exponent);
  return 0;
}

SeriesSpec Spec(int kind, SeriesIntegrand f, double centre) {
  SeriesSpec s{};
  s.kind = kind;
  s.integrand = f;
  s.centre = centre;
  s.initial_step = 1.0;
  s.tolerance = 1e-10;
  s.halving_limit = 10;
  s.end_code = 1;
  return s;
}

TEST(zhrdys, IntegratesEachKindOfRange) {
  double integral = 0.0;
  SeriesSpec half = Spec(2, ExpNegative, 1.0);
  ASSERT_EQ(zhrdys(&half, &integral), 0);
  EXPECT_TRUE(Close(integral, 1.0, 1e-9));
  EXPECT_GE(half.halvings, 1);

  SeriesSpec line = Spec(1, NormalDensity, 3.0);
  ASSERT_EQ(zhrdys(&line, &integral), 0);
  EXPECT_TRUE(Close(integral, 1.0, 1e-9));

  SeriesSpec interval = Spec(3, Square, 0.5);
  interval.lower_limit = 0.0;
  interval.upper_limit = 1.0;
  ASSERT_EQ(zhrdys(&interval, &integral), 0);
  EXPECT_TRUE(Close(integral, 1.0 / 3.0, 1e-9));

  // A centre at the upper limit starts the sweeps in the middle.
  SeriesSpec at_end = Spec(3, Square, 2.0);
  at_end.lower_limit = -1.0;
  at_end.upper_limit = 2.0;
  ASSERT_EQ(zhrdys(&at_end, &integral), 0);
  EXPECT_EQ(at_end.centre, 1.0);
  EXPECT_TRUE(Close(integral, 3.0, 1e-9));
}

TEST(zhrdys, ScaledSumsFollowTheRisingExponent) {
  // Gamma(700) = e^(ln Gamma(700)) overflows a double; the scaled integral
  // gives its logarithm.
  SeriesSpec s = Spec(2, ScaledGammaIntegrand, 699.0);
  ScaledGamma g{&s, 700.0};
  s.context = &g;
  s.scaled = 1;
  s.base = std::exp(1.0);
  s.sum_exponent = -100000;
  s.current_exponent = -2147483647;
  s.relative_only = 1;
  s.initial_step = 1.0 / std::log(700.0);
  double integral = 0.0;
  ASSERT_EQ(zhrdys(&s, &integral), 0);
  EXPECT_TRUE(Close(s.current_exponent + std::log(integral), std::lgamma(700.0), 1e-12));
}

TEST(zhrdys, FailurePaths) {
  double integral = 42.0;
  SeriesSpec zero = Spec(2, Zero, 1.0);
  EXPECT_EQ(zhrdys(&zero, &integral), 1);  // negligible at the centre
  SeriesSpec no_halving = Spec(2, ExpNegative, 1.0);
  no_halving.halving_limit = 0;
  EXPECT_EQ(zhrdys(&no_halving, &integral), 1);
  EXPECT_EQ(integral, 42.0);
}

}  // namespace
