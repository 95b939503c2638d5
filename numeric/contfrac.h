// Forward-recurrence evaluation of a continued fraction with unit partial
// denominators, shared by the incomplete gamma routines on the plain and on
// the log scale. Internal to numeric/.
#pragma once

#include <cmath>
#include <cstdlib>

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

namespace qor::numeric_internal {

// Continued fraction of the incomplete beta in y = (1 - x)/x (shapes a, b
// already swapped and raised by the caller): f = 1 / (1 + c1 / (1 + c2 / ...)),
// two terms a pass, at most 199 passes, convergents rescaled by a power of two
// when their exponent passes 354. Succeeds when two successive values differ
// by less than tolerance times the newer one, storing it in *value.
inline bool beta_fraction(double a, double b, double x, double tolerance, double* value) {
  const double y = (1.0 - x) / x;
  double x0 = 1.0, x1 = 1.0;  // denominators
  double y0 = 0.0, y1 = 1.0;  // numerators
  double f = 1.0, f_prev = 0.0;
  for (int pass = 1;; ++pass) {
    if (std::fabs(f - f_prev) < tolerance * f) {
      *value = f;
      return true;
    }
    if (pass > 199) return false;
    f_prev = f;
    const double k = pass;
    const double c_odd = -(a + k - 1.0) * (b - k) / ((a + 2 * k - 2) * (a + 2 * k - 1) * y);
    const double c_even = k * (a + b + k - 1.0) / ((a + 2 * k - 1) * (a + 2 * k) * y);
    double xn = x1 + c_odd * x0, yn = y1 + c_odd * y0;
    x0 = x1;
    y0 = y1;
    x1 = xn;
    y1 = yn;
    xn = x1 + c_even * x0;
    yn = y1 + c_even * y0;
    x0 = x1;
    y0 = y1;
    x1 = xn;
    y1 = yn;
    if (x1 == 0.0) {
      f = 1.7976931348623157e308;
    } else {
      f = y1 / x1;
      int e;
      std::frexp(x1, &e);
      if (std::abs(e) > 354) {
        const double scale = std::ldexp(1.0, -e);
        x0 *= scale;
        x1 *= scale;
        y0 *= scale;
        y1 *= scale;
      }
    }
  }
}

}  // namespace qor::numeric_internal
