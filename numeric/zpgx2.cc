// t and chi-square tail probabilities from the incomplete beta and gamma
// functions, and the chi-square quantile by a safeguarded Newton-Halley
// search on the gamma scale.
#include "numeric/zpgx2.h"

#include <algorithm>
#include <cmath>

#include "frame/missing.h"
#include "numeric/zigamma.h"
#include "numeric/zlgamma.h"

double zpgt2(double t2, int32_t df) {
  const double b = df / (t2 + df);
  double p, density;
  if (zibeta(b, df / 2.0, 0.5, &p, &density) != 0) return -2.0;
  return p;
}

double zpgx2(double x, int32_t df) {
  double lower, upper, density;
  if (zigamma(x / 2.0, df / 2.0, &lower, &upper, &density) != 0) return qor_missing_value('.');
  return upper;
}

int32_t zqc(double p, double df, double* x) {
  if (p < 0.0 || p >= 1.0 || !(df > 0.0)) return 1;
  if (p == 0.0) {
    *x = 0.0;
    return 0;
  }
  const double a = df / 2.0;
  const double q = std::min(p, 1.0 - p);
  const double tolerance = 1e-7 * q;

  // Normal start, then the Wilson-Hilferty cube on the gamma scale.
  const double y = std::sqrt(-2.0 * std::log(q));
  double z = y - (2.30753 + 0.27061 * y) / (1.0 + (0.99229 + 0.04481 * y) * y);
  if (p < 0.5) z = -z;
  const double w = 1.0 - 1.0 / (9.0 * a) + z / std::sqrt(9.0 * a);
  double g = (w > 0.0) ? a * w * w * w : 0.0;
  if (!(g > 0.0)) g = std::exp((std::log(a * p) + zlgamma(a)) / a);
  if (!(g > 0.0)) g = a;

  double lower = 2.0;  // no probability yet
  for (int evaluations = 0;;) {
    if (std::fabs(p - lower) <= tolerance) {
      *x = 2.0 * g;
      return 0;
    }
    if (evaluations > 11 || g == 0.0) return 1;
    double upper, d;
    if (zigamma(g, a, &lower, &upper, &d) != 0) return 1;
    ++evaluations;
    if (upper == 0.0 || d == 0.0) {
      g /= 2.0;
      lower = 2.0;
      continue;
    }
    if (lower == 0.0) {
      g *= 2.0;
      lower = 2.0;
      continue;
    }
    if (p < 0.2) {
      g *= std::pow(p / lower, lower / (g * d));
    } else if (p > 0.8) {
      g -= (1.0 - lower) * zln1px((lower - p) / (1.0 - lower)) / d;
    } else {
      const double step = p - lower;
      g += step / (d + (step / 2.0) * (std::max(a - 1.0, 0.0) / g - 1.0));
    }
  }
}
