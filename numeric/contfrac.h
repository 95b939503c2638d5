// Forward-recurrence evaluation of a continued fraction with unit partial
// denominators, shared by the incomplete gamma routines on the plain and on
// the log scale. Internal to numeric/.
#pragma once

#include <cmath>

namespace qor::numeric_internal {

// Evaluates b0' ... by the three-term recurrence from the convergents
// (a0/b0, a1/b1), taking the partial numerator of index n from next(n) for
// n = first .. last. The convergents are rescaled by a power of two when they
// leave [2^-511, 2^511] so the recurrence never overflows. Succeeds when two
// successive convergents differ by less than tolerance times the newer one,
// storing it in *value; fails (false) when index last is passed.
template <typename Coefficient>
bool unit_fraction(double a0, double b0, double a1, double b1, int first, int last, double tolerance,
                   Coefficient next, double* value) {
  constexpr double kBig = 1.3407807929943e154;
  constexpr double kSmall = 1.491668147e-154;
  double f_prev = a1 / b1;
  for (int n = first; n <= last; ++n) {
    const double c = next(n);
    const double a2 = a1 + c * a0;
    const double b2 = b1 + c * b0;
    a0 = a1;
    b0 = b1;
    a1 = a2;
    b1 = b2;
    const double aa = std::fabs(a0);
    if (aa > kBig || aa < kSmall) {
      int e;
      std::frexp(a0, &e);
      const double s = std::ldexp(1.0, -e);
      a0 *= s;
      b0 *= s;
      a1 *= s;
      b1 *= s;
    }
    const double f = a1 / b1;
    if (std::fabs(f - f_prev) < tolerance * f) {
      *value = f;
      return true;
    }
    f_prev = f;
  }
  return false;
}

}  // namespace qor::numeric_internal

namespace qor::numeric_internal {

// Lower tail of the incomplete gamma over x^a e^-x / Gamma(a+1):
// (x/a) / (1 + c1 / (1 + c2 / ...)), c(2m) = m x / ((a+2m-1)(a+2m)),
// c(2m+1) = -(a+m) x / ((a+2m)(a+2m+1)).
inline bool gamma_lower_fraction(double x, double a, int last, double tolerance, double* value) {
  return unit_fraction(x / a, 1.0, x / a, 1.0 - x / (a + 1.0), 2, last, tolerance,
                       [x, a](int n) {
                         const int m = n / 2;
                         if (n % 2 == 0) return m * x / ((a + 2 * m - 1) * (a + 2 * m));
                         return -(a + m) * x / ((a + 2 * m) * (a + 2 * m + 1));
                       },
                       value);
}

// Upper tail of the incomplete gamma over the density:
// 1 / (1 + d0 / (1 + d1 / ...)), d(2m) = (m+1-a)/x, d(2m+1) = (m+1)/x.
inline bool gamma_upper_fraction(double x, double a, int last, double tolerance, double* value) {
  return unit_fraction(0.0, 1.0, 1.0, 1.0, 0, last, tolerance,
                       [x, a](int n) {
                         const int m = n / 2;
                         return (n % 2 == 0) ? (m + 1 - a) / x : (m + 1) / x;
                       },
                       value);
}

}  // namespace qor::numeric_internal
