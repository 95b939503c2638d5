// F tail probability and quantiles and the t quantile, all through the
// incomplete beta function and its inverse by safeguarded Newton-Halley
// steps.
#include "classlib/zprbf.h"

#include <cmath>

#include "numeric/zigamma.h"
#include "numeric/zlgamma.h"

// Uses P(F > f) = I_x(ddf/2, ndf/2) at x = ddf / (f ndf + ddf). For f = 2, ndf = 2, ddf = 4, x is
// 0.5 and the result 0.25.
double zprbf(double f, double ndf, double ddf) {
  if (f < 0.0 || !(ndf > 0.0) || !(ddf > 0.0)) return -1.0;
  if (f == 0.0) return 1.0;
  const double x = ddf / (f * ndf + ddf);
  // x reaches 0 when f * ndf overflows or f is infinite; the tail is then 0.
  if (x == 0.0) return 0.0;
  double p, density;
  if (zibeta(x, ddf / 2.0, ndf / 2.0, &p, &density) != 0) return -2.0;
  return p;
}

double zqunf(double p, double ndf, double ddf) {
  if (!(ddf > 0.0) || !(ndf > 0.0) || !(p > 0.0) || p > 1.0) return -1.0;
  double x;
  if (zprobin(p, ddf / 2.0, ndf / 2.0, &x) != 0) return -1.0;
  if (x == 0.0) return 1.7976931348623157e308;
  // Solves the x of zprbf for f: x = 0.5 with ndf = 2, ddf = 4 gives back 2.
  return ddf * (1.0 - x) / (ndf * x);
}

int32_t zqf(double p, double ndf, double ddf, double* f) {
  *f = zqunf(1.0 - p, ndf, ddf);
  return *f < 0.0 ? 1 : 0;
}

int32_t zqt(double p, double nu, double* t) {
  // The negated comparisons also reject NaN; *t is left untouched here.
  if (!(p > 0.0) || !(p < 1.0) || !(nu > 0.0)) return 1;
  *t = 0.0;
  if (std::fabs(p - 0.5) < 0.001 && nu >= 1.0) {
    // Invert the series of the t distribution function about 0.
    const double c = std::exp(zlbeta(0.5, nu / 2.0) + 0.5 * std::log(nu));
    const double t0 = c * (p - 0.5);
    // Terms beyond the linear one are relatively of order t0 squared, about 1e-16, so t0 itself is
    // returned.
    if (std::fabs(t0) < 1.053671212772351e-8) {
      *t = t0;
      return 0;
    }
    const double u = 1.0 / nu;
    double x = t0;
    for (int step = 0; step < 50; ++step) {
      const double x2 = x * x;
      const double g = x - (1.0 + u) * x * x2 / 6.0 - (1.0 - u) * (1.0 + u) * x * x2 * x2 / 40.0;
      const double dg = 1.0 - (1.0 + u) * x2 / 2.0 - (1.0 - u) * (1.0 + u) * x2 * x2 * 0.125;
      const double next = x - (g - t0) / dg;
      const bool settled = std::fabs(next - x) < 1e-7 * std::fabs(next);
      x = next;
      if (settled) break;
    }
    *t = x;
    return 0;
  }
  // q is the two-sided tail, equal to I_x(nu/2, 1/2) at x = nu / (nu + t * t). For nu = 1 and p =
  // 0.25, q and x are both 0.5 and t is -1.
  const double q = (p <= 0.5) ? 2.0 * p : 2.0 * (1.0 - p);
  double x;
  if (zprobin(q, nu / 2.0, 0.5, &x) != 0) return 1;
  const double value = std::sqrt((1.0 - x) * nu / x);
  *t = (p <= 0.5) ? -value : value;
  return 0;
}

int32_t zprobin(double p, double a, double b, double* x) {
  if (p == 0.0) {
    *x = 0.0;
    return 0;
  }
  if (p == 1.0) {
    *x = 1.0;
    return 0;
  }
  // Working on the smaller tail makes the tolerance relative to min(p, 1 - p); the result is
  // mirrored back on success.
  const bool exchanged = p > 0.5;
  if (exchanged) {
    const double t = a;
    a = b;
    b = t;
    p = 1.0 - p;
  }
  double y = std::sqrt(-2.0 * std::log(p));
  y -= (2.30753 + 0.27061 * y) / (1.0 + (0.99229 + 0.04481 * y) * y);
  // Both parameters above 1 keep 2a - 1 and 2b - 1 above 1, so h exceeds 1 and h + r below stays
  // positive.
  const bool halley = a > 1.0 && b > 1.0;
  double point;
  if (halley) {
    const double s = 1.0 / (2.0 * a - 1.0), t = 1.0 / (2.0 * b - 1.0);
    const double h = 2.0 / (s + t);
    const double r = (y * y - 3.0) / 6.0;
    const double w = y * std::sqrt(h + r) / h - (t - s) * (r + 0.8333 - 0.6666 / h);
    point = a / (a + b * std::exp(2.0 * w));
  } else {
    point = a / (a + b) - y * std::sqrt(a * b / ((a + b + 1.0) * (a + b)));
    if (point < 1e-9) point = std::exp(std::log(p) / a);
  }
  *x = -1.0;
  const double tolerance = 1e-7 * p;
  for (int step = 0; step < 30; ++step) {
    double prob, f;
    if (zibeta(point, a, b, &prob, &f) != 0) return 1;
    double next;
    // Dividing by a vanishing density could overflow, so only the direction is chosen.
    if (f < 5.562684646268004e-305) {
      next = (prob < p) ? 1.0 : 0.0;
    } else {
      double d = (prob - p) / f;
      if (halley)
        d = (prob - p) /
            (f + (p - prob) / 2.0 * ((a - 1.0) / point - (b - 1.0) / (1.0 - point)));
      next = point - d;
    }
    // A step leaving (0, 1) becomes half the way to that end: from 0.4 to 0.7 or to 0.2.
    if (next >= 1.0) {
      point = (1.0 + point) / 2.0;
    } else if (next <= 0.0) {
      point /= 2.0;
    } else {
      point = next;
    }
    // prob belongs to the point before this step, so the accepted point is one step further on.
    if (std::fabs(p - prob) < tolerance) {
      *x = exchanged ? 1.0 - point : point;
      return 0;
    }
  }
  return 1;
}
