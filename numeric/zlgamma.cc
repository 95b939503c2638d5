// Log gamma and log beta by rational approximation and Stirling's series,
// and the gamma and beta log densities that the distribution code builds on.
#include "numeric/zlgamma.h"

#include <cmath>

#include "frame/missing.h"

namespace {

// zlgamma carries the work: Stirling's series with zlgbern from 15 up, a rational fit on [1, 2]
// below that. zlbeta and the two log densities build on it, but for large shapes they cancel
// Stirling's big terms algebraically and keep just zlgbern and zln1px, so a small result does not
// drown in the rounding of large ones. No state is kept between calls.
constexpr double kRoundoff = 1.110223024625157e-16;
constexpr double kLnSqrt2Pi = 0.9189385332046728;

// Horner evaluation, coefficients highest power first.
template <int N>
double horner(const double (&c)[N], double z) {
  double v = c[0];
  for (int i = 1; i < N; ++i) v = v * z + c[i];
  return v;
}

// With z = x - 1, ln Gamma(x) is z N1(z) / D1(z), so the constant terms set the slope at x = 1.
// The kN2 and kD2 pair does the same about x = 2.
constexpr double kN1[] = {0.002126546376940967, 0.05692342633165193, 0.36252537533106266,
                          0.7494577256954738,   0.2079812846119617,  -0.8017986934675778,
                          -0.5772156649015329};
constexpr double kD1[] = {0.0005124543681927987, 0.026724016735058816, 0.31469269123782706,
                          1.4276752135116328,    2.9550965510668346,   2.8139668163177345,
                          1.0};
constexpr double kN2[] = {9.627912858833401e-05, 0.004410493669232917, 0.05678875296955259,
                          0.3098673634213962,    0.8058203645027399,   0.9712118746069075,
                          0.42278433509846713};
constexpr double kD2[] = {2.1326962979603636e-05, 0.0016767266689027731, 0.03194668377437606,
                          0.24611091348667924,    0.8949255863507323,    1.5344580849517535,
                          1.0};

}  // namespace

double zlgbern(double x) {
  const double r = 1.0 / x;
  const double s = r * r;
  return r * (0.08333333333333333 +
              s * (-0.002777777777777778 +
                   s * (0.0007936507936507937 +
                        s * (-0.0005952380952380953 +
                             s * (0.0008417508417508417 + s * -0.0019175269175269176)))));
}

double zlgamma(double x) {
  if (!(x > 0.0)) return -99.0;
  if (std::fabs(x - 1.0) < kRoundoff || std::fabs(x - 2.0) < kRoundoff) return 0.0;
  if (x >= 15.0) return (x - 0.5) * std::log(x) - x + kLnSqrt2Pi + zlgbern(x);

  // Shift into [1, 2]. Below 1 a single division suffices; its logarithm is
  // taken directly so that subnormal x does not overflow the factor.
  double log_f = 0.0;
  double y = x;
  if (y < 1.0) {
    log_f = -std::log(y);
    y += 1.0;
  }
  double f = 1.0;
  while (y > 2.0) {  // at most 13 steps, since x < 15
    y -= 1.0;
    f *= y;
  }
  log_f += std::log(f);
  // Half-integers end the loop at y = 1.5, where the constant is known. For x = 4.5, y runs 3.5,
  // 2.5, 1.5 and f becomes 13.125, giving ln 13.125 - 0.12078.
  if (std::fabs(x - std::floor(x) - 0.5) < kRoundoff) return log_f - 0.12078223763524522;
  // ln Gamma is zero at 1 and at 2. Expanding about the nearer one keeps z as an explicit factor,
  // which holds the relative accuracy close to those zeros.
  if (y < 1.5) {
    const double z = y - 1.0;
    return log_f + z * horner(kN1, z) / horner(kD1, z);
  }
  const double z = y - 2.0;
  return log_f + z * horner(kN2, z) / horner(kD2, z);
}

double zln1px(double x) {
  if (std::fabs(x) > kLn1pBound) return std::log(1.0 + x);
  // ln(1 + x) equals 2 atanh(u / 2) = u + u^3/12 + ..., so a short correction to u is enough.
  const double u = x / (1.0 + 0.5 * x);
  const double w = u * u;
  return u + u * w * (kLn1pA - kLn1pB * w) / (1.0 - kLn1pC * w);
}

double zlbeta(double a, double b) {
  if (!(a > 0.0) || !(b > 0.0)) return 99.0;
  if (a < b) {
    const double t = a;
    a = b;
    b = t;
  }
  const double s = a + b;
  if (a < 15.0) return zlgamma(a) + zlgamma(b) - zlgamma(s);
  // Stirling's series for a and s = a + b, with the (a - 0.5) ln a and linear terms already
  // combined. ln(a / s) is taken as ln(1 - b / s), which stays accurate when b is tiny beside a.
  return (s - 0.5) * zln1px(-b / s) - b * std::log(a) + b + zlgamma(b) + zlgbern(a) -
         zlgbern(s);
}

int zldngam(double x, double a, double* out) {
  if (x < 0.0 || !(a > 0.0)) return 1;
  if (x == 0.0) {
    *out = (a == 1.0) ? 0.0 : qor_missing_value('.');
    return 0;
  }
  // Near the mode (a - 1) ln x, x and ln Gamma(a) are huge and nearly cancel. At x = a = 1e6 this
  // form just adds -6.91 and -0.92.
  if (a >= 10.0 && std::fabs(x / a - 1.0) <= 0.3) {
    *out = (a - 1.0) * std::log(x / a) - 0.5 * std::log(a) + (a - x) - zlgbern(a) - kLnSqrt2Pi;
  } else {
    *out = (a - 1.0) * std::log(x) - x - zlgamma(a);
  }
  return 0;
}

int zldnbet(double x, double a, double b, double* out) {
  if (x < 0.0 || x > 1.0 || !(a > 0.0) || !(b > 0.0)) return 1;
  // The ends are handled apart because 0 * ln 0 in the general formula would be NaN even where the
  // density is finite.
  if (x == 0.0) {
    *out = (a == 1.0) ? std::log(b) : qor_missing_value('.');
    return 0;
  }
  if (x == 1.0) {
    *out = (b == 1.0) ? std::log(a) : qor_missing_value('.');
    return 0;
  }
  *out = (a - 1.0) * std::log(x) + (b - 1.0) * zln1px(-x) - zlbeta(a, b);
  return 0;
}
