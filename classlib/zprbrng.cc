// Studentized range, Dunnett and maximum-modulus distributions. The
// unstudentized forms are normal integrals by zhardy (a product for the
// maximum modulus); the studentized forms average them over the chi
// distribution of the estimated standard deviation by zfstchi.
#include "classlib/zprbrng.h"

#include <cmath>

#include "classlib/zhardy.h"
#include "classlib/znrm.h"
#include "frame/missing.h"
#include "numeric/zferf.h"
#include "numeric/zlgamma.h"

namespace {

constexpr double kInvSqrt2Pi = 0.3989422804014327;
constexpr double kLogFloor = -708.3964185;
// Integration accuracy: the trapezoidal sums run to double precision (their
// error falls far below the change between two halvings once that change is
// below sqrt(tol)), and integrand values below kNegligible, which cannot
// move a probability of at least 1e-10 in its twelfth digit, count as 0.
constexpr double kTolerance = 1e-15;
constexpr int32_t kHalvings = 10;
constexpr double kNegligible = 1e-24;

double clamp_unit(double p) {
  p = (p >= 0.0) ? p : 0.0;
  return (p <= 1.0) ? p : 1.0;
}

double missing() { return qor_missing_value('.'); }

// p^c: exact shortcuts, repeated squaring for whole c, else exp(c ln p).
double raise(double p, double c) {
  if (std::fabs(c - 1.0) < 1e-12) return p;
  if (p <= 0.0 && c > 0.0) return 0.0;
  if (c == std::floor(c) && std::fabs(c) <= 2147483647.0) {
    double base = c < 0.0 ? 1.0 / p : p;
    uint32_t n = static_cast<uint32_t>(std::fabs(c));
    double r = 1.0;
    while (n != 0) {
      if (n & 1u) r *= base;
      base *= base;
      n >>= 1;
    }
    return r;
  }
  return std::exp(c * std::log(p));
}

// P(lo < Z <= hi) with the difference taken in the tail that keeps precision.
double normal_band(double lo, double hi) {
  return (lo > 0.0 && hi > 0.0) ? znrm(-lo) - znrm(-hi) : znrm(hi) - znrm(lo);
}

struct RangeArgs {
  int32_t k;
  double q;
  const double* sd;
  const double* w;
  double* logs;
};

// Density of the range's minimum at z (standardised by sd[0]) times the
// probability that every other variable lies within q above it.
double range_integrand(double z, void* context) {
  const auto* r = static_cast<const RangeArgs*>(context);
  const double s = r->sd[0];
  const double x = z * s;
  const double last = x / r->sd[r->k - 1];
  if (std::exp(-last * last / 2.0) / r->sd[r->k - 1] < kNegligible) return 0.0;
  double total = 0.0;
  int32_t empty = -1;
  for (int32_t j = 0; j < r->k; ++j) {
    const double p = normal_band(x / r->sd[j], (r->q + x) / r->sd[j]);
    if (p <= 0.0) {
      r->logs[j] = kLogFloor;
      empty = j;
    } else {
      r->logs[j] = std::log(p);
    }
    total += r->w[j] * r->logs[j];
  }
  double sum = 0.0;
  if (empty < 0) {
    for (int32_t i = 0; i < r->k; ++i) {
      const double a = x / r->sd[i];
      sum += r->w[i] * std::exp(total - r->logs[i] - a * a / 2.0) / r->sd[i];
    }
  } else {
    const double a = x / r->sd[empty];
    sum = r->w[empty] * std::exp(-a * a / 2.0 + total) / r->sd[empty];
  }
  return s * kInvSqrt2Pi * sum;
}

struct DunnettArgs {
  int32_t sides;
  int32_t k;
  double x;
  const double* A;
  const double* B;
  const double* C;
};

// Normal density of the common component z (sd A[0]) times the product of
// the conditional probabilities of the comparisons.
double dunnett_integrand(double z, void* context) {
  const auto* d = static_cast<const DunnettArgs*>(context);
  const double s = d->A[0];
  const double g = kInvSqrt2Pi * std::exp(-z * z / (2.0 * s * s)) / s;
  if (g < kNegligible) return 0.0;
  double product = 1.0;
  for (int32_t i = 0; i < d->k; ++i) {
    const double centre = z * d->A[i] / s;
    const double hi = centre + d->B[i] * d->x;
    double p;
    if (d->sides != 0) {
      p = normal_band(centre - d->B[i] * d->x, hi);
    } else {
      p = znrm(hi);
    }
    product *= raise(p > 0.0 ? p : 0.0, d->C[i]);
  }
  return g * product;
}

// Integrand record of the studentized forms.
struct Studentized {
  enum Kind { kRange, kDunnett, kModulus } kind;
  double log_gamma;  // ln Gamma(nu/2)
  double alpha;      // nu/2 - 1
  double scale;      // q sqrt(2/nu)
  int32_t k;
  int32_t sides;
  const double* sd;
  const double* w;  // range multiplicities, or C
  const double* A;
  const double* scaled_B;
  int32_t error;
  int32_t nonzero;
};

int studentized_entry(double u, void* context, double* value) {
  auto* chi = static_cast<ChiIntegral*>(context);
  auto* s = static_cast<Studentized*>(chi->owner);
  double density = 1.0;
  if (chi->mode == 1) {
    density = std::exp(s->alpha * std::log(u) - u - s->log_gamma);
    if (s->kind != Studentized::kModulus && density < kNegligible) {
      *value = 0.0;
      return 0;
    }
  }
  const double root = std::sqrt(u);
  double p;
  switch (s->kind) {
    case Studentized::kRange:
      p = zprbrng(s->k, root * s->scale, s->sd, s->w, chi->free);
      break;
    case Studentized::kDunnett:
      p = zprbdnt(s->sides, s->k, root, s->A, s->scaled_B, s->w);
      break;
    default:
      p = zprbmmm(s->k, root * s->scale, s->sd, s->w);
      break;
  }
  if (qor_is_missing(p)) {
    *value = 0.0;
    if (s->nonzero == 0) {
      s->error = 1;
      return 1;
    }
    return 0;
  }
  *value = chi->mode == 1 ? density * p : p;
  if (*value != 0.0) ++s->nonzero;
  return 0;
}

// Runs the chi average of a studentized form and applies its result rules.
double studentize(Studentized* s, double nu, double centre, double* nodes) {
  s->alpha = nu / 2.0 - 1.0;
  s->log_gamma = zlgamma(nu / 2.0);
  s->error = 0;
  s->nonzero = 0;
  // Always the adaptive average: the fixed Gauss rules hold only about 1e-8.
  ChiIntegral chi{-1, nodes, nodes, s};
  double result;
  if (zfstchi(studentized_entry, nu, centre, &chi, &result, kHalvings) != 0) return missing();
  if (s->kind != Studentized::kModulus && (s->error || result < 1e-10)) return missing();
  return clamp_unit(result);
}

}  // namespace

double zprbrng(int32_t k, double q, const double* sd, const double* w, double* work) {
  if (q < 0.0) return missing();
  if (q == 0.0) return 0.0;
  RangeArgs args{k, q, sd, w, work};
  double result;
  if (zhardy(range_integrand, 0.0, &args, kTolerance, &result, kHalvings, 0, 0) != 0) return missing();
  return clamp_unit(result);
}

double zprbsrg(int32_t k, double q, double nu, const double* sd, const double* w,
               double* work) {
  if (q < 0.0 || nu < 1.0 || k <= 0) return missing();
  if (q == 0.0) return 0.0;
  if (nu > 2147483647.0) return zprbrng(k, q, sd, w, work);
  Studentized s{};
  s.kind = Studentized::kRange;
  s.scale = q * std::sqrt(2.0) / std::sqrt(nu);
  s.k = k;
  s.sd = sd;
  s.w = w;
  const double alpha = nu / 2.0 - 1.0;
  return studentize(&s, nu, alpha > 1.0 ? alpha : 1.0, work);
}

double zprbdnt(int32_t sides, int32_t k, double x, const double* A, const double* B,
               const double* C) {
  DunnettArgs args{sides, k, x, A, B, C};
  double result;
  if (zhardy(dunnett_integrand, 0.0, &args, kTolerance, &result, kHalvings, 0, 0) != 0) return missing();
  return clamp_unit(result);
}

double zprbsdt(int32_t sides, int32_t k, double q, double nu, const double* A, const double* B,
               const double* C, double* work) {
  if (nu < 1.0 || k <= 0) return missing();
  if (sides == 1) {
    if (q < 0.0) return missing();
    if (q == 0.0) return 0.0;
  }
  if (nu > 2147483647.0) return zprbdnt(sides, k, q, A, B, C);
  const double scale = q * std::sqrt(2.0) / std::sqrt(nu);
  for (int32_t i = 0; i < k; ++i) work[i] = B[i] * scale;
  Studentized s{};
  s.kind = Studentized::kDunnett;
  s.scale = scale;
  s.k = k;
  s.sides = sides;
  s.A = A;
  s.scaled_B = work;
  s.w = C;
  const double alpha = nu / 2.0 - 1.0;
  return studentize(&s, nu, alpha > 0.001 ? alpha : 0.001, work + k);
}

double zprbmmm(int32_t k, double x, const double* sd, const double* C) {
  if (k <= 0 || x < 0.0) return missing();
  if (x == 0.0) return 0.0;
  double product = 1.0;
  for (int32_t i = 0; i < k; ++i)
    product *= raise(zferf(x / (1.4142135623730951 * sd[i])), C[i]);
  return clamp_unit(product);
}

double zprbsmm(int32_t k, double q, double nu, const double* sd, const double* C,
               double* work) {
  if (q < 0.0 || nu < 1.0 || k <= 0) return missing();
  if (q == 0.0) return 0.0;
  if (nu > 2147483647.0) return zprbmmm(k, q, sd, C);
  Studentized s{};
  s.kind = Studentized::kModulus;
  s.scale = q * std::sqrt(2.0) / std::sqrt(nu);
  s.k = k;
  s.sd = sd;
  s.w = C;
  const double alpha = nu / 2.0 - 1.0;
  return studentize(&s, nu, alpha > 1.0 ? alpha : 1.0, work);
}
