// Links, inverse links, variances and deviances of the built-in
// distributions. The guards are tested before the operation they protect.
#include "famlin/glimfn.h"

#include <cmath>

#include "numeric/zpower.h"
#include "frame/missing.h"
#include "numeric/zferf.h"
#include "numeric/zlgamma.h"
#include "numeric/zprobit.h"

namespace {

constexpr double kLogMax = 709.78271289339;      // ln of the largest double
constexpr double kLogMinNormal = -708.3964185;   // ln of the smallest normal double
constexpr double kSqrtMax = 1.3407807929943e154;  // sqrt of the largest double
constexpr double kEps = 1.110223024625157e-16;
constexpr double kMax = 1.7976931348623157e308;
constexpr double kSqrt2Pi = 2.5066282746310007;
constexpr double kHalfLog2Pi = 0.9189385332046728;

void put(double* p, double v) {
  if (p != nullptr) *p = v;
}

}  // namespace

int32_t glimlgt(double mu, double* eta, double* d1, double* d2) {
  if (!(mu > 0 && mu < 1)) return 1;
  *eta = std::log(mu / (1 - mu));
  const double first = 1 / (mu * (1 - mu));
  put(d1, first);
  put(d2, first >= kSqrtMax ? qor_missing_value() : (2 * mu - 1) * first * first);
  return 0;
}

int32_t glimpbt(double mu, double* eta, double* d1, double* d2) {
  if (mu < 0 || mu > 1) return 1;
  const double e = zprobit(mu);
  *eta = e;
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

int32_t glimllg(double mu, double* eta, double* d1, double* d2) {
  if (!(mu > 0 && mu < 1)) return 1;
  const double t = 1 - mu;
  const double lt = std::log(t);
  *eta = std::log(-lt);
  put(d1, -1 / (t * lt));
  put(d2, -(1 + lt) / ((t * lt) * (t * lt)));
  return 0;
}

int32_t glimpwr(double mu, double* eta, double* d1, double* d2, double p) {
  if (p == 0) {
    if (!(mu > kEps && mu < kMax)) return 1;
    *eta = std::log(mu);
    put(d1, 1 / mu);
    put(d2, -1 / (mu * mu));
    return 0;
  }
  if (mu == 0) {
    if (p < 0) return 1;
    *eta = 0;
    if (d1 != nullptr) {
      if (p < 1) return 1;
      *d1 = 0;
    }
    put(d2, p >= 2 ? 0.0 : qor_missing_value());
    return 0;
  }
  int32_t err = 0;
  const double e = zpower(mu, p, &err);
  if (err != 0) return 2;
  *eta = e;
  const double first = p * e / mu;
  put(d1, first);
  put(d2, (p - 1) * first / mu);
  return 0;
}

int32_t glimidn(double mu, double* eta, double* d1, double* d2) {
  *eta = mu;
  put(d1, 1.0);
  put(d2, 0.0);
  return 0;
}

int32_t glimilt(double eta, double* mu) {
  if (-eta >= kLogMax) {
    *mu = 0;
    return 0;
  }
  if (eta >= -kLogMinNormal) {
    *mu = 1;
    return 0;
  }
  const double den = 1 + std::exp(-eta);
  *mu = den >= kSqrtMax ? 0.0 : 1 / den;
  return 0;
}

int32_t glimipb(double eta, double* mu) {
  *mu = zprbnrm(eta);
  return 0;
}

int32_t glimilg(double eta, double* mu) {
  if (eta >= kLogMax) {
    *mu = 1;
  } else if (eta <= kLogMinNormal) {
    *mu = 0;
  } else if (eta < -21) {
    *mu = std::exp(eta);
  } else {
    const double e = std::exp(eta);
    *mu = e >= -kLogMinNormal ? 1.0 : 1 - std::exp(-e);
  }
  return 0;
}

int32_t glimipw(double eta, double* mu, double q) {
  if (q != 0) {
    int32_t err = 0;
    const double m = zpower(eta, q, &err);
    if (err != 0) return 1;
    *mu = m;
    return 0;
  }
  if (eta >= kLogMax) return 1;
  *mu = eta <= kLogMinNormal ? 0.0 : std::exp(eta);
  return 0;
}

int32_t glimiid(double eta, double* mu) {
  *mu = eta;
  return 0;
}

int32_t glimvnm(double, double* v, double* dv) {
  *v = 1;
  *dv = 0;
  return 0;
}

int32_t glimvps(double mu, double* v, double* dv) {
  *v = mu;
  if (mu <= 0) return 1;
  *dv = 1;
  return 0;
}

int32_t glimvbn(double mu, double* v, double* dv) {
  if (mu > 0 && mu < 1) {
    *v = mu * (1 - mu);
    *dv = 1 - 2 * mu;
    return 0;
  }
  *v = kEps;
  *dv = mu <= 0 ? 1.0 : -1.0;
  return 1;
}

int32_t glimvgm(double mu, double* v, double* dv) {
  *v = mu * mu;
  *dv = 2 * mu;
  return 0;
}

int32_t glimvig(double mu, double* v, double* dv) {
  *v = mu * mu * mu;
  if (*v <= 0) return 1;
  *dv = 3 * mu * mu;
  return 0;
}

int32_t glimvnb(double mu, double* v, double* dv) {
  const double k = *v;
  *v = mu + k * mu * mu;
  if (*v <= 0) return 1;
  *dv = 1 + 2 * k * mu;
  return 0;
}

int32_t glimdnm(double mu, double y, double* d, double* l, double s) {
  if (s <= 0) return 1;
  const double r = y - mu;
  if (std::fabs(r) >= kSqrtMax) return 1;
  *d = r * r;
  *l = -((r / s) * (r / s) / 2 + std::log(s) + kHalfLog2Pi);
  return 0;
}

int32_t glimdps(double mu, double y, double* d, double* l, double s) {
  if (s <= 0 || y < 0 || mu < 0) return 1;
  if (mu == 0) {
    if (y > 0) return 1;
    *d = *l = 0;
    return 0;
  }
  *d = y == 0 ? 2 * mu : 2 * (y * std::log(y / mu) - (y - mu));
  *l = (y * std::log(mu) - mu) / (s * s);
  return 0;
}

int32_t glimdbn(double mu, double y, double* d, double* l, double s) {
  if (s <= 0 || y < 0 || y > 1 || mu < 0 || mu > 1) return 1;
  if (mu == 0 && y > 0) return 1;
  if (y == 0) {
    *d = *l = 0;
    return 0;
  }
  *d = 2 * y * std::log(y / mu);
  *l = y * std::log(mu) / (s * s);
  return 0;
}

int32_t glimdgm(double mu, double y, double* d, double* l, double s) {
  if (s <= 0 || y <= 0 || mu <= 0) return 1;
  const double a = 1 / (s * s);
  *d = 2 * ((y - mu) / mu - std::log(y / mu));
  *l = a * std::log(a * y / mu) - a * y / mu - std::log(y) - zlgamma(a);
  return 0;
}

int32_t glimdig(double mu, double y, double* d, double* l, double s) {
  if (s <= 0 || y <= 0 || mu <= 0) return 1;
  const double r = (y - mu) / mu;
  *d = r * r / y;
  *l = -(r * r / (2 * s * s * y) + std::log(s * s * y * y * y) / 2 + kHalfLog2Pi);
  return 0;
}

int32_t glimdnb(double mu, double y, double* d, double* l, double s) {
  const double lambda = s;
  if (mu <= kEps) return 1;
  const double t = y == 0 ? 0.0 : y * std::log(y / mu);
  if (lambda <= 0) {
    if (lambda <= -kLogMax) return 1;
    const double a = std::exp(-lambda);
    if (a >= kSqrtMax) return 1;
    const double k = std::exp(lambda);
    *l = zlgamma(a + y) - zlgamma(a) + y * lambda + y * std::log(mu) - (1 / k + y) * std::log1p(k * mu);
    *d = 2 * (t - (1 / k + y) * std::log((1 + k * y) / (1 + k * mu)));
    return 0;
  }
  const double a = std::exp(-lambda);
  *l = zlgamma(y + a) - zlgamma(a) + y * lambda + y * std::log(mu) - (std::log(mu + a) + lambda) * (y + a);
  *d = 2 * (t - (y + a) * std::log((y + a) / (mu + a)));
  return 0;
}
