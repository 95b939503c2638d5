// The built-in links, inverse links, variance and deviance functions of the
// generalized linear models. Each is a pure computation on doubles that
// guards its domain and overflow and reports failure in its result: links 0
// success, 1 mu outside the domain, 2 overflow; the others 0 or 1. A second
// derivative that would overflow comes back as the ordinary missing value.
// Derivatives are with respect to mu.
//
// A link's value (eta), a deviance's contribution or its log-likelihood
// contribution may be asked for with a null pointer when only the
// derivatives, or only the other contribution, are wanted: the result and
// the other outputs stay the same, and the logarithm that forms the value
// is not taken. The functions the fit's
// passes call for every observation are defined here, inline, so that a
// pass specialised to its link and distribution carries no calls to them.
#pragma once

#include <cmath>
#include <cstdint>

#include "frame/missing.h"
#include "numeric/zpower.h"

// Links: (mu, &eta or null, &d1 or null, &d2 or null [, p]).
inline int32_t glimlgt(double mu, double* eta, double* d1, double* d2);
int32_t glimpbt(double mu, double* eta, double* d1, double* d2);
inline int32_t glimllg(double mu, double* eta, double* d1, double* d2);
inline int32_t glimpwr(double mu, double* eta, double* d1, double* d2, double p);
inline int32_t glimidn(double mu, double* eta, double* d1, double* d2);

// Inverse links: (eta, &mu [, q = 1/p]).
inline int32_t glimilt(double eta, double* mu);
int32_t glimipb(double eta, double* mu);
inline int32_t glimilg(double eta, double* mu);
inline int32_t glimipw(double eta, double* mu, double q);
inline int32_t glimiid(double eta, double* mu);

// Variances: (mu, &V, &dV). The negative binomial reads its dispersion k
// from *V on entry.
inline int32_t glimvnm(double mu, double* v, double* dv);
inline int32_t glimvps(double mu, double* v, double* dv);
inline int32_t glimvbn(double mu, double* v, double* dv);
inline int32_t glimvgm(double mu, double* v, double* dv);
inline int32_t glimvig(double mu, double* v, double* dv);
inline int32_t glimvnb(double mu, double* v, double* dv);

// Deviances: (mu, y, &deviance contribution or null, &log-likelihood
// contribution or null, s). s is phi/sqrt(w) for the normal, Poisson, binomial and
// inverse Gaussian, 1/sqrt(w phi) for the gamma, and lambda - ln w (lambda
// the log dispersion) for the negative binomial. The binomial gives the
// success part; the caller adds the failure part with 1 - mu and 1 - y.
inline int32_t glimdnm(double mu, double y, double* d, double* l, double s);
inline int32_t glimdps(double mu, double y, double* d, double* l, double s);
inline int32_t glimdbn(double mu, double y, double* d, double* l, double s);
int32_t glimdgm(double mu, double y, double* d, double* l, double s);
int32_t glimdig(double mu, double y, double* d, double* l, double s);
int32_t glimdnb(double mu, double y, double* d, double* l, double s);

namespace glimfn_detail {

constexpr double kLogMax = 709.78271289339;      // ln of the largest double
constexpr double kLogMinNormal = -708.3964185;   // ln of the smallest normal double
constexpr double kSqrtMax = 1.3407807929943e154;  // sqrt of the largest double
constexpr double kEps = 1.110223024625157e-16;
constexpr double kMax = 1.7976931348623157e308;
constexpr double kHalfLog2Pi = 0.9189385332046728;

inline void put(double* p, double v) {
  if (p != nullptr) *p = v;
}

}  // namespace glimfn_detail

inline int32_t glimlgt(double mu, double* eta, double* d1, double* d2) {
  using namespace glimfn_detail;
  if (!(mu > 0 && mu < 1)) return 1;
  if (eta != nullptr) *eta = std::log(mu / (1 - mu));
  const double first = 1 / (mu * (1 - mu));
  put(d1, first);
  put(d2, first >= kSqrtMax ? qor_missing_value() : (2 * mu - 1) * first * first);
  return 0;
}

inline int32_t glimllg(double mu, double* eta, double* d1, double* d2) {
  if (!(mu > 0 && mu < 1)) return 1;
  const double t = 1 - mu;
  const double lt = std::log(t);
  if (eta != nullptr) *eta = std::log(-lt);
  glimfn_detail::put(d1, -1 / (t * lt));
  glimfn_detail::put(d2, -(1 + lt) / ((t * lt) * (t * lt)));
  return 0;
}

inline int32_t glimpwr(double mu, double* eta, double* d1, double* d2, double p) {
  using namespace glimfn_detail;
  if (p == 0) {
    if (!(mu > kEps && mu < kMax)) return 1;
    if (eta != nullptr) *eta = std::log(mu);
    put(d1, 1 / mu);
    put(d2, -1 / (mu * mu));
    return 0;
  }
  if (mu == 0) {
    if (p < 0) return 1;
    put(eta, 0.0);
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
  put(eta, e);
  const double first = p * e / mu;
  put(d1, first);
  put(d2, (p - 1) * first / mu);
  return 0;
}

inline int32_t glimidn(double mu, double* eta, double* d1, double* d2) {
  glimfn_detail::put(eta, mu);
  glimfn_detail::put(d1, 1.0);
  glimfn_detail::put(d2, 0.0);
  return 0;
}

inline int32_t glimilt(double eta, double* mu) {
  using namespace glimfn_detail;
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

inline int32_t glimilg(double eta, double* mu) {
  using namespace glimfn_detail;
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

inline int32_t glimipw(double eta, double* mu, double q) {
  using namespace glimfn_detail;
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

inline int32_t glimiid(double eta, double* mu) {
  *mu = eta;
  return 0;
}

inline int32_t glimvnm(double, double* v, double* dv) {
  *v = 1;
  *dv = 0;
  return 0;
}

inline int32_t glimvps(double mu, double* v, double* dv) {
  *v = mu;
  if (mu <= 0) return 1;
  *dv = 1;
  return 0;
}

inline int32_t glimvbn(double mu, double* v, double* dv) {
  if (mu > 0 && mu < 1) {
    *v = mu * (1 - mu);
    *dv = 1 - 2 * mu;
    return 0;
  }
  *v = glimfn_detail::kEps;
  *dv = mu <= 0 ? 1.0 : -1.0;
  return 1;
}

inline int32_t glimvgm(double mu, double* v, double* dv) {
  *v = mu * mu;
  *dv = 2 * mu;
  return 0;
}

inline int32_t glimvig(double mu, double* v, double* dv) {
  *v = mu * mu * mu;
  if (*v <= 0) return 1;
  *dv = 3 * mu * mu;
  return 0;
}

inline int32_t glimvnb(double mu, double* v, double* dv) {
  const double k = *v;
  *v = mu + k * mu * mu;
  if (*v <= 0) return 1;
  *dv = 1 + 2 * k * mu;
  return 0;
}

inline int32_t glimdnm(double mu, double y, double* d, double* l, double s) {
  using namespace glimfn_detail;
  if (s <= 0) return 1;
  const double r = y - mu;
  if (std::fabs(r) >= kSqrtMax) return 1;
  put(d, r * r);
  if (l != nullptr) *l = -((r / s) * (r / s) / 2 + std::log(s) + kHalfLog2Pi);
  return 0;
}

inline int32_t glimdps(double mu, double y, double* d, double* l, double s) {
  if (s <= 0 || y < 0 || mu < 0) return 1;
  if (mu == 0) {
    if (y > 0) return 1;
    glimfn_detail::put(d, 0.0);
    glimfn_detail::put(l, 0.0);
    return 0;
  }
  if (d != nullptr) *d = y == 0 ? 2 * mu : 2 * (y * std::log(y / mu) - (y - mu));
  if (l != nullptr) *l = (y * std::log(mu) - mu) / (s * s);
  return 0;
}

inline int32_t glimdbn(double mu, double y, double* d, double* l, double s) {
  if (s <= 0 || y < 0 || y > 1 || mu < 0 || mu > 1) return 1;
  if (mu == 0 && y > 0) return 1;
  if (y == 0) {
    glimfn_detail::put(d, 0.0);
    glimfn_detail::put(l, 0.0);
    return 0;
  }
  if (d != nullptr) *d = 2 * y * std::log(y / mu);
  if (l != nullptr) *l = y * std::log(mu) / (s * s);
  return 0;
}
