// Whole-line trapezoidal integrator and the chi average on closed forms:
// moments of the gamma law on each Gauss rule and the adaptive path.
#include "classlib/zhardy.h"

#include <cmath>

#include "tests/lib/compare.h"

namespace {

using qor::test::Close;

double NormalDensity(double x, void*) { return std::exp(-0.5 * x * x) / std::sqrt(2 * M_PI); }
double ExpOfLog(double x, void*) { return std::exp(-x); }  // on (0, inf) through x = e^t

// u^power times, on the adaptive path, the gamma(nu/2) density.
struct Moment {
  double power, nu;
};
int MomentIntegrand(double u, void* context, double* value) {
  auto* chi = static_cast<ChiIntegral*>(context);
  const auto* m = static_cast<const Moment*>(chi->owner);
  *value = std::pow(u, m->power);
  if (chi->mode == 1) {
    const double a = m->nu / 2.0;
    *value *= std::exp((a - 1.0) * std::log(u) - u - std::lgamma(a));
  }
  return 0;
}

TEST(zhardy, IntegratesOnTheLineAndTheLogScale) {
  double result = 0.0;
  ASSERT_EQ(zhardy(NormalDensity, 0.0, nullptr, 1e-10, &result, 7, 0, 0), 0);
  EXPECT_TRUE(Close(result, 1.0, 1e-10));
  ASSERT_EQ(zhardy(ExpOfLog, 1.0, nullptr, 1e-10, &result, 10, 1, 1), 0);
  EXPECT_TRUE(Close(result, 1.0, 1e-9));
  auto zero = [](double, void*) { return 0.0; };
  EXPECT_EQ(zhardy(zero, 0.0, nullptr, 1e-7, &result, 7, 0, 0), 1);
  EXPECT_EQ(result, 0.0);
}

TEST(zfstchi, GammaMomentsOnEveryRule) {
  // nu: adaptive (3), 15 nodes (8, 12), 10 nodes (20, 40), 7 nodes (60, 300).
  for (double nu : {3.0, 8.0, 12.0, 20.0, 40.0, 60.0, 300.0}) {
    for (double power : {1.0, 2.0, 5.0}) {
      SCOPED_TRACE(testing::Message() << "nu " << nu << " power " << power);
      double nodes[30];
      Moment m{power, nu};
      ChiIntegral chi{0, nodes, nullptr, &m};
      double result = 0.0;
      ASSERT_EQ(zfstchi(MomentIntegrand, nu, std::fmax(nu / 2 - 1, 1.0), &chi, &result, 8), 0);
      const double a = nu / 2.0;
      const double expected = std::exp(std::lgamma(a + power) - std::lgamma(a));
      // Whole moments up to 2N - 1 are exact on a Gauss rule; the 7-node
      // rational fits of the nodes hold about 1e-8.
      EXPECT_TRUE(Close(result, expected, 1e-7));
      EXPECT_EQ(chi.mode, nu < 7 ? 1 : 2);
    }
  }
  double nodes[30];
  ChiIntegral chi{0, nodes, nullptr, nullptr};
  double result;
  EXPECT_EQ(zfstchi(MomentIntegrand, 0.5, 1.0, &chi, &result, 5), 1);
}

}  // namespace
