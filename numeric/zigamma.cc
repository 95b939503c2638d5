// Incomplete gamma function by the power series or the continued fractions
// of the two tails, with the Wilson-Hilferty approximation for very large
// shapes; incomplete beta function by a continued fraction in (1 - x)/x with
// Paulson's normal approximation when it fails for large shapes.
#include "numeric/zigamma.h"

#include <cmath>

#include "numeric/contfrac.h"
#include "numeric/zferf.h"
#include "numeric/zlgamma.h"

namespace {

constexpr double kLnSqrt2Pi = 0.9189385332046728;
constexpr double kGammaTolerance = 5.551115123125785e-16;
constexpr double kBetaTolerance = 8.881784197001256e-16;
constexpr double kLogMaxDouble = 709.78271289339;

double clamp_unit(double p) {
  p = (p >= 0.0) ? p : 0.0;  // also maps a NaN to 0
  return (p <= 1.0) ? p : 1.0;
}

// ln of the gamma(a) density at x > 0, with the Stirling form near the mode.
double log_gamma_density(double x, double a) {
  // Near the mode the plain form subtracts huge, nearly equal numbers; here the large ln a parts
  // are already cancelled. At a = x = 1e6 the plain form starts from about 1.38e7 to reach -7.83.
  if (a >= 10.0 && std::fabs(x / a - 1.0) <= 0.3)
    return (a - 1.0) * std::log(x / a) - 0.5 * std::log(a) + (a - x) - zlgbern(a) - kLnSqrt2Pi;
  return (a - 1.0) * std::log(x) - x - zlgamma(a);
}

// x * sum_{n>=0} x^n / (a (a+1) ... (a+n)): the lower tail over the density.
bool lower_series(double x, double a, double* sum) {
  double term = x / a;
  double s = term;
  // Convergence is slowest for x near a with a just under 10000, the largest shape zigamma sends
  // here: the terms then fall about as exp(-n^2 / (2a)), and roughly 800 are needed.
  for (int n = 1; n <= 920; ++n) {
    term *= x / (a + n);
    s += term;
    if (term <= kGammaTolerance * s) {
      *sum = s;
      return true;
    }
  }
  return false;
}

}  // namespace

double wilhil(double a, double x, double* upper) {
  const double r = x / a;
  if (r > 1000.0) {
    *upper = 0.0;
    return 1.0;
  }
  if (r < 0.001) {
    *upper = 1.0;
    return 0.0;
  }
  const double nine_a = 9.0 * a;
  const double root = std::sqrt(nine_a);
  // The cube root of x/a is nearly normal with mean 1 - 1/(9a) and variance 1/(9a). For a = 10000
  // and x = 10100, z = (1.0033223 - 0.9999889) * 300 = 1.000.
  const double z = (std::cbrt(r) - (1.0 - 1.0 / nine_a)) * root;
  const double z2 = z * z;
  const double phi = 0.3989422804014327 * std::exp(-z2 / 2.0);
  const double k = phi * (z * (z2 - 3.0) / 12.0 - (7.0 - 4.0 * z2 - z2 * z2) / (15.0 * root)) /
                   nine_a;
  // The normal tail on the far side of z is computed directly and the other side by subtraction
  // from 1, so a small tail keeps its digits.
  const double t = zprbnrm(-std::fabs(z));
  if (z > 0.0) {
    *upper = t - k;
    return 1.0 - *upper;
  }
  const double lower = t + k;
  *upper = 1.0 - lower;
  return lower;
}

int zigamma(double x, double a, double* lower, double* upper, double* density) {
  *density = 0.0;
  if (a < 0.0 || x < 0.0) {
    *lower = *upper = -2.0;
    return 1;
  }
  double tail;
  bool tail_is_lower = true;
  if (a == 0.0) {
    tail = 1.0;
  } else if (x == 0.0) {
    tail = 0.0;
    *density = (a == 1.0) ? 1.0 : 0.0;
  } else {
    const bool raised = a < 1.0;
    if (raised) a += 1.0;
    const double log_density = log_gamma_density(x, a);
    tail_is_lower = (x <= a || x <= 1.0);
    // At a = 10000 this band reaches 70 + 200 = 270 to either side of a.
    if (a >= 10000.0 && std::fabs(x - a) <= 0.7 * std::sqrt(a) + 0.02 * a) {
      *density = std::exp(log_density);
      double q;
      const double p = wilhil(a, x, &q);
      tail_is_lower = p <= q;
      tail = tail_is_lower ? p : q;
    } else {
      double s = 0.0;
      bool ok;
      if (tail_is_lower && a < 10000.0) {
        ok = lower_series(x, a, &s);
      } else if (tail_is_lower) {
        ok = qor::numeric_internal::gamma_lower_fraction(x, a, 400, kGammaTolerance, &s);
      } else {
        ok = qor::numeric_internal::gamma_upper_fraction(x, a, 400, kGammaTolerance, &s);
      }
      if (!ok) {
        *lower = *upper = -2.0;
        *density = 0.0;
        return 1;
      }
      tail = std::exp(std::log(s) + log_density);
      if (log_density < -kLogMaxDouble) {
        *density = 0.0;
      } else if (log_density > kLogMaxDouble) {
        *density = 1.7976931348623157e308;
      } else {
        *density = std::exp(log_density);
      }
      if (raised) {
        // Undoes the raised shape: the lower tail at a is the one at a + 1 plus the density at a +
        // 1, and the upper tail loses the same amount. For shape 0.5 and x = 0.5 this is 0.19875 +
        // 0.48394 = 0.68269. It must come before the next line, which converts the density to the
        // original shape.
        tail = tail_is_lower ? tail + *density : tail - *density;
        *density = *density * (a - 1.0) / x;
      }
    }
  }
  tail = clamp_unit(tail);
  if (tail_is_lower) {
    *lower = tail;
    *upper = 1.0 - tail;
  } else {
    *upper = tail;
    *lower = 1.0 - tail;
  }
  return 0;
}

int zibeta(double x, double a, double b, double* probability, double* density) {
  // This exit leaves both outputs unwritten, unlike the failures that return -1.
  if (a > 2147483647.0 || b > 2147483647.0) return 1;
  if (x < 0.0 || x > 1.0 || !(a > 0.0) || !(b > 0.0)) {
    *probability = -1.0;
    *density = 0.0;
    return -1;
  }
  double p;
  if (x == 0.0 || x == 1.0) {
    p = x;
    *density = 0.0;
  } else {
    const double log_t = (a - 1.0) * std::log(x) + (b - 1.0) * zln1px(-x) - zlbeta(a, b);
    if (log_t < -708.3964185) {
      *density = 0.0;
      // With a density this small the distribution is treated as a step at its mean a / (a + b).
      p = (x > a / (a + b)) ? 1.0 : 0.0;
    } else {
      const double t = std::exp(log_t);
      *density = t;
      const double a_in = a, b_in = b, x_in = x;
      const double s = a + b;
      // Well above the mean the result comes from 1 - I_(1-x)(b, a). With a = b = 2 and x = 0.6
      // the second test, 6 > 5, causes the swap. The density t is the same after the exchange and
      // needs no update.
      const bool swapped =
          s * x > a + 2.0 * std::sqrt(a * b / (s + 1.0)) || (s + 6.0) * x > a + 3.0;
      if (swapped) {
        const double tmp = a;
        a = b;
        b = tmp;
        x = 1.0 - x;
      }
      const bool raised = a < 1.0;
      if (raised) a += 1.0;
      double f = 0.0;
      const bool converged = qor::numeric_internal::beta_fraction(a, b, x, kBetaTolerance, &f);
      if (converged) {
        // In the raised case t still belongs to the original shape a - 1. The part with 1 - x is
        // the amount the integral at the raised shape lacks, and x * (a + b - 1) / (a - 1)
        // converts t to the raised density.
        p = raised ? t * x * ((1.0 - x) + f * x * (a + b - 1.0) / a) / (a - 1.0)
                   : t * x * f / a;
        if (swapped) p = 1.0 - p;
      } else if ((a_in > 5000.0 && b_in > 100.0) || (b_in > 5000.0 && a_in > 100.0)) {
        // Uses the saved arguments, since a, b and x may be exchanged or raised by now; the result
        // is therefore the lower probability and needs no complement. For a = b = 6000 and x =
        // 0.5, w = 1, z = 0 and p = 0.5.
        const double w = b_in * x_in / ((1.0 - x_in) * a_in);
        const double c = std::cbrt(w);
        const double z = (c * (1.0 - 1.0 / (9.0 * b_in)) - (1.0 - 1.0 / (9.0 * a_in))) /
                         std::sqrt(1.0 / (9.0 * a_in) + c * c / (9.0 * b_in));
        p = zprbnrm(z);
      } else {
        *probability = -1.0;
        *density = 0.0;
        return -1;
      }
    }
  }
  *probability = clamp_unit(p);
  return 0;
}
