// Plotting positions of the probability plots, one step of the
// product-limit estimate with its Greenwood error, the logit-scale limits of
// a probability, and the factor of the simultaneous band.
#include <cmath>

#include "classlib/zprbf.h"
#include "frame/missing.h"
#include "numeric/zigamma.h"
#include "timefit/tmfplot.h"

namespace {

constexpr double kLowF = 1.110223024625157e-12;
constexpr double kHighF = 0.9999999999988898;
constexpr double kExpLimit = 709.78271289339;

}  // namespace

// Expected rank in product form: k / (n + 1) for the k-th of n uncensored
// unit-weight failures.
double tmfxrnk(double r, double, double, double* S, double w) {
  *S *= r / (r + w);
  return 1 - *S;
}

// The median-rank approximation (i - 0.3) / (n + 0.4).
double tmfmrnk(double, double i, double n, double*, double) { return (i - 0.3) / (n + 0.4); }

// The exact median rank: the median of Beta(i, n - i + 1). The beta
// quantile is settled to about 1e-7 in probability; two Newton steps on
// the incomplete beta take it to the accuracy of the function itself.
double tmfmrk1(double, double i, double n, double*, double) {
  const double a = i, b = n - i + 1;
  double x = 0;
  zprobin(0.5, a, b, &x);
  if (!(x > 0 && x < 1)) return x;
  for (int step = 0; step < 2; ++step) {
    double prob = 0, dens = 0;
    if (zibeta(x, a, b, &prob, &dens) != 0 || !(dens > 0)) break;
    const double next = x - (prob - 0.5) / dens;
    if (!(next > 0 && next < 1)) break;
    x = next;
  }
  return x;
}

// The product-limit estimate just after the observation.
double tmfkm(double r, double, double, double* S, double w) {
  *S *= (r - w) / r;
  return 1 - *S;
}

// The mean of the product-limit estimates just before and just after.
double tmfmkm(double r, double, double, double* S, double w) {
  const double next = *S * (r - w) / r;
  const double F = 1 - (*S + next) / 2;
  *S = next;
  return F;
}

TmfPositionFn tmf_position_routine(int code) {
  switch (code) {
    case 0:
      return tmfxrnk;
    case 1:
      return tmfmrnk;
    case 2:
      return tmfmrk1;
    case 3:
      return tmfkm;
    default:
      return tmfmkm;
  }
}

void kmacc(double n, double r, double* S, double* F, double* V, double* se, double* K, double d) {
  *S *= (r - d) / r;
  *F = 1 - *S;
  if (r > d) {
    *V += d / (r * (r - d));
    *se = *S * std::sqrt(*V);
  } else {
    *se = 0;
  }
  *K = *V / (1 / n + *V);
}

void tmf_logit_limits(double F, double se, double z, double* lower, double* upper) {
  if (!(F > kLowF && F < kHighF)) {
    *lower = *upper = qor_missing_value('.');
    return;
  }
  const double W = z * se / (F * (1 - F));
  const double E = W < kExpLimit ? std::exp(W) : 1.0;
  *lower = F / (F + (1 - F) * E);
  *upper = F / (F + (1 - F) / E);
}

double simconfact(double a, double b, double alpha) {
  const double missing = qor_missing_value('.');
  if (!(a > 0 && a < b && b < 1)) return missing;
  const double h = alpha / 2;
  const double c = std::log(b * (1 - a) / (a * (1 - b))) / std::sqrt(25.132741228718345);
  auto f = [c](double x) { return c * x * std::exp(-x * x / 2); };
  // The maximum of f is c / sqrt(e) at x = 1: no root beyond it when that
  // does not exceed h (equality included, where no bracket exists).
  if (std::exp(0.5) * h / c >= 1) return missing;
  double x = std::sqrt(-2 * std::log(h / c));
  double prev = x;
  // Bracket the larger root: up while f(x) > h (at most 64 doublings),
  // then down while f(x) <= h; the halving ends since f(1) > h.
  for (int k = 0; k < 64 && f(x) > h; ++k) {
    prev = x;
    x *= 2;
  }
  for (int k = 0; k < 1100 && f(x) <= h; ++k) {
    prev = x;
    x /= 2;
  }
  // Secant steps on the logarithms to the accuracy of a double (the band
  // then agrees with an exact root to rounding, not just to 1e-7 of alpha).
  for (int step = 0; step <= 1000; ++step) {
    const double fx = f(x), fp = f(prev);
    if (std::fabs(fx - h) <= 4e-16 * h || std::fabs(x - prev) <= 4e-16 * x) return x;
    if (fx == fp) return x;
    if (step == 1000) break;
    const double next = x + (x - prev) * std::log(h / fx) / std::log(fx / fp);
    prev = x;
    x = next;
  }
  return missing;
}
