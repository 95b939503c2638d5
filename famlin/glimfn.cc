// Links, inverse links, variances and deviances of the built-in
// distributions that are not defined inline in the header: the probit and
// the deviances of the gamma, inverse Gaussian and negative binomial. The
// guards are tested before the operation they protect.
#include "famlin/glimfn.h"

#include <cmath>

#include "frame/missing.h"
#include "numeric/zferf.h"
#include "numeric/zlgamma.h"
#include "numeric/zprobit.h"

using glimfn_detail::kHalfLog2Pi;
using glimfn_detail::kLogMax;
using glimfn_detail::kSqrtMax;
using glimfn_detail::kEps;
using glimfn_detail::put;

namespace {

constexpr double kSqrt2Pi = 2.5066282746310007;

// lgamma(a + y) - lgamma(a) - y ln a. Near the Poisson limit of the
// negative binomial a = 1/k is large and the two log-gammas differ in far
// fewer digits than they carry: there the difference is formed from
// Stirling's series of both, (a + y - 1/2) ln(1 + y/a) - y plus the
// difference of their tails (whose next term, below 1/(1680 a^7), is lost
// to rounding for a >= 1000).
double lgamma_ratio(double a, double y) {
  if (a < 1000) return zlgamma(a + y) - zlgamma(a) - y * std::log(a);
  auto tail = [](double z) {
    const double z2 = z * z;
    return (1.0 / 12 - (1.0 / 360 - 1.0 / (1260 * z2)) / z2) / z;
  };
  return (a + y - 0.5) * std::log1p(y / a) - y + (tail(a + y) - tail(a));
}

}  // namespace

int32_t glimpbt(double mu, double* eta, double* d1, double* d2) {
  if (mu < 0 || mu > 1) return 1;
  const double e = zprobit(mu);
  put(eta, e);
  if (std::fabs(e) >= std::sqrt(1419.56542578678)) return 2;
  const double first = kSqrt2Pi * std::exp(e * e / 2);
  put(d1, first);
  if (d2 != nullptr) {
    if (e == 0)
      *d2 = 0;
    else if (first >= kSqrtMax || first * first >= kSqrtMax || std::fabs(e) >= kSqrtMax)
      *d2 = qor_missing_value();
    else
      *d2 = e * first * first;
  }
  return 0;
}

int32_t glimipb(double eta, double* mu) {
  *mu = zprbnrm(eta);
  return 0;
}

int32_t glimdgm(double mu, double y, double* d, double* l, double s) {
  if (s <= 0 || y <= 0 || mu <= 0) return 1;
  const double a = 1 / (s * s);
  if (d != nullptr) *d = 2 * ((y - mu) / mu - std::log(y / mu));
  if (l != nullptr) *l = a * std::log(a * y / mu) - a * y / mu - std::log(y) - zlgamma(a);
  return 0;
}

int32_t glimdig(double mu, double y, double* d, double* l, double s) {
  if (s <= 0 || y <= 0 || mu <= 0) return 1;
  const double r = (y - mu) / mu;
  put(d, r * r / y);
  if (l != nullptr) *l = -(r * r / (2 * s * s * y) + std::log(s * s * y * y * y) / 2 + kHalfLog2Pi);
  return 0;
}

int32_t glimdnb(double mu, double y, double* d, double* l, double s) {
  const double lambda = s;
  if (mu <= kEps) return 1;
  // t = y ln(y / mu), 0 when y = 0 (only the deviance needs it).
  const double t = d == nullptr || y == 0 ? 0.0 : y * std::log(y / mu);
  if (lambda <= 0) {
    if (lambda <= -kLogMax) return 1;
    const double a = std::exp(-lambda);
    if (a >= kSqrtMax) return 1;
    const double k = std::exp(lambda);
    if (l != nullptr)
      *l = lgamma_ratio(a, y) + y * std::log(mu) - (1 / k + y) * std::log1p(k * mu);
    if (d != nullptr) *d = 2 * (t - (1 / k + y) * std::log((1 + k * y) / (1 + k * mu)));
    return 0;
  }
  const double a = std::exp(-lambda);
  if (l != nullptr)
    *l = zlgamma(y + a) - zlgamma(a) + y * lambda + y * std::log(mu) - (std::log(mu + a) + lambda) * (y + a);
  if (d != nullptr) *d = 2 * (t - (y + a) * std::log((y + a) / (mu + a)));
  return 0;
}
