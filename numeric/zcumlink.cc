// Negative log probabilities and their derivatives for the logistic, normal
// and minimum extreme-value distributions. Each tail is formed from the side
// where it keeps its relative precision (log1p and expm1 forms near 0, Mills
// ratios in the normal tails). Interval derivatives come from closed forms
// for the logistic and extreme-value laws; for the normal, from quadrature
// moments on narrow intervals and otherwise as ratios to the interval's
// probability, so that they stay finite in the tails.
#include "numeric/zcumlink.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "numeric/zferf.h"
#include "numeric/zlgamma.h"
#include "numeric/zvec4.h"

namespace {

constexpr double kLnMaxDouble = 709.78271289339;
constexpr double kLnSqrt2Pi = 0.9189385332046728;
constexpr double kLn2 = 0.6931471805599453;

int32_t impossible(double* out) {
  out[0] = kCumLinkImpossible;
  return 1;
}

// Derivatives of -ln P for P = F(A) - F(B), A = m + h, B = m - h, from the
// log densities at A and B, the slopes f'/f there and -ln P itself. Used
// for the normal law outside narrow intervals.
void interval_derivatives(double log_fa, double log_fb, double slope_a, double slope_b, double neg_log_p,
                          double* out) {
  const double ua = std::exp(log_fa + neg_log_p);  // f(A) / P
  const double ub = std::exp(log_fb + neg_log_p);  // f(B) / P
  const double s = ua - ub, t = ua + ub;
  const double da = slope_a * ua, db = slope_b * ub;  // f'(A) / P, f'(B) / P
  out[0] = -s;
  out[1] = s * s - (da - db);
  out[2] = -t;
  out[3] = s * t - (da + db);
  out[4] = t * t - (da - db);
}

// Reverses the m-odd derivatives of an interval computed at -|m|.
void reflect_interval(double m, double* out) {
  if (m > 0.0) {
    out[0] = -out[0];
    out[3] = -out[3];
  }
}

// ---- logistic

// F(z) = 1 / (1 + e^-z), formed from the side where e^-|z| cannot overflow.
double logistic_cdf(double z) {
  const double e = std::exp(-std::fabs(z));
  return z >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
}

double logistic_log_density(double z) {
  const double a = std::fabs(z);
  return -a - 2.0 * zln1px(std::exp(-a));
}

// -ln(F(m + h) - F(m - h)).
double logistic_interval(double m, double h) {
  const double a = std::fabs(m);
  const double lo = a < h ? a : h, hi = a < h ? h : a;
  const double log_sum = -lo + zln1px(std::exp(lo - hi));  // ln(e^-h + e^-a)
  return log_sum + zln1px(std::exp(-a - h)) + a - std::log(-zexpm1(-2.0 * h));
}

// ---- normal

// ln Phi(z) and ln(1 - Phi(z)); 1 when the Mills ratio fails.
int normal_log_tails(double z, double* log_lower, double* log_upper) {
  double log_density;
  return zlognrm(z, log_lower, log_upper, &log_density);
}

// ln(1 - Phi(z)) (upper) or ln Phi(z) alone; 1 when the Mills ratio fails.
// Below |z| = 5 the tail beyond |z| is formed once: its logarithm, or ln(1 -
// p) for the other side, so one logarithm serves where both tails took two
// and an exponential.
int normal_log_tail(double z, bool upper, double* value) {
  if (std::fabs(z) >= 5.0) {
    double lower, up;
    if (normal_log_tails(z, &lower, &up) != 0) return 1;
    *value = upper ? up : lower;
    return 0;
  }
  const double p = 0.5 * zferfc(std::fabs(z) * 0.70710678118654752440);
  *value = (upper ? z > 0.0 : z <= 0.0) ? std::log(p) : zln1px(-p);
  return 0;
}

// phi(z) / (1 - Phi(z)).
double normal_hazard(double z) {
  if (z >= 5.0) {
    double ratio;
    zcnfmill(z, &ratio);
    return 1.0 / ratio;
  }
  return std::exp(-0.5 * z * z - kLnSqrt2Pi) / zprbnrm(-z);
}

// -ln(Phi(A) - Phi(B)) at A = -|m| + h, B = -|m| - h; 1 when the difference
// of the two distribution functions is not positive.
int normal_interval(double m, double h, double* value) {
  const double a = -std::fabs(m) + h, b = -std::fabs(m) - h;
  if (!(zprbnrm(a) - zprbnrm(b) > 0.0)) return 1;
  if (a > 0.0) {
    *value = -zln1px(-(zprbnrm(-a) + zprbnrm(b)));
    return 0;
  }
  double la, lb, u;
  if (normal_log_tails(a, &la, &u) != 0 || normal_log_tails(b, &lb, &u) != 0) return 1;
  *value = -(la + zln1px(-std::exp(lb - la)));
  return 0;
}

// Derivatives of -ln(Phi(c + h) - Phi(c - h)) for a narrow interval
// (h (|c| + 1) <= 0.5) at c <= 0. With P = phi(c) J and the odd moment
// I = -integral of t phi(c + t) / phi(c) over (-h, h), both by 10-point
// Gauss-Legendre on (-h, h), every second derivative is a sum without the
// cancellation of terms of order 1/h^2 that the general form has.
void narrow_normal_interval(double c, double h, double* out) {
  static const double kNode[5] = {0.1488743389816312, 0.4333953941292472, 0.6794095682990244,
                                  0.8650633666889845, 0.9739065285171717};
  static const double kWeight[5] = {0.2955242247147529, 0.2692667193099963, 0.2190863625159820,
                                    0.1494513491505806, 0.0666713443086881};
  double j = 0.0, i = 0.0;
  for (int k = 0; k < 5; ++k) {
    const double t = h * kNode[k], g = 2.0 * kWeight[k] * std::exp(-0.5 * t * t);
    j += g * std::cosh(c * t);
    i += g * t * std::sinh(c * t);
  }
  j *= h;
  i *= h;
  const double damp = std::exp(-0.5 * h * h);
  const double u = damp * std::cosh(c * h) / j;    // (phi(A) + phi(B)) / (2 P)
  const double d = -damp * std::sinh(c * h) / j;   // (phi(A) - phi(B)) / (2 P)
  const double r = i / j;                           // 2 d + c
  out[0] = -2.0 * d;
  out[1] = 2.0 * d * r + 2.0 * h * u;
  out[2] = -2.0 * u;
  out[3] = 2.0 * u * r + 2.0 * h * d;
  out[4] = 4.0 * u * u + 2.0 * c * d + 2.0 * h * u;
}

// ---- minimum extreme value

// -ln(S(m - h) - S(m + h)) with S(x) = exp(-e^x), for m, h below the overflow
// bound.
double extreme_interval(double m, double h) {
  const double a = std::exp(m - h);
  if (m + h >= kLnMaxDouble) return a;
  const double width = 2.0 * std::exp(m) * std::sinh(h);  // e^(m+h) - e^(m-h)
  return a - std::log(-zexpm1(-width));
}

// e^t - 1 - t, by its series for small t.
double expm1_less_linear(double t) {
  if (std::fabs(t) < 0.5) {
    double term = t * t / 2.0, sum = term;
    for (int k = 3; k < 30 && std::fabs(term) > 1e-18 * std::fabs(sum); ++k) {
      term *= t / k;
      sum += term;
    }
    return sum;
  }
  return zexpm1(t) - t;
}

}  // namespace

double zexpm1(double x) {
  if (std::fabs(x) < 0.01)
    return x * (1.0 + (x / 2.0) * (1.0 + (x / 3.0) * (1.0 + (x / 4.0) * (1.0 + (x / 5.0) * (1.0 + x / 6.0)))));
  return std::exp(x) - 1.0;
}

int32_t zprbllg(int32_t request, const double* x, const void*, double* out) {
  if (request == -3) {
    *out = logistic_interval(x[0], x[1]);
    return 0;
  }
  if (request < -2 || request > 0) return 0;
  const double z = x[0], a = std::fabs(z);
  const double l = zln1px(std::exp(-a));
  switch (request) {
    case 0: *out = 2.0 * l + a; break;
    case -1: *out = z > 0.0 ? l + a : l; break;
    default: *out = z <= 0.0 ? l + a : l; break;
  }
  return 0;
}

int32_t zprbwlg(int32_t request, const double* x, const void*, double* out) {
  if (request == -3) {
    // With a = |m|, -ln P = ln(e^-h + e^-a) + ln(1 + e^(-a-h)) + a - ln(1 - e^-2h),
    // whose derivatives are sums of logistic distribution and density values
    // at a - h and a + h (no cancellation between large terms in the tails).
    const double m = x[0], h = x[1], a = std::fabs(m);
    const double fd = std::exp(logistic_log_density(a - h)), fs = std::exp(logistic_log_density(a + h));
    const double lower_d = logistic_cdf(a - h), lower_s = logistic_cdf(-a - h);
    const double sh = std::sinh(h);
    out[0] = lower_d - lower_s;  // in a; the sign of m is put back below
    out[1] = fd + fs;
    out[2] = -lower_d - lower_s - 2.0 / zexpm1(2.0 * h);
    out[3] = fs - fd;
    out[4] = fd + fs + 1.0 / (sh * sh);
    if (m <= 0.0) {
      out[0] = -out[0];
      out[3] = -out[3];
    }
    return 0;
  }
  if (request < -2 || request > 0) return 0;
  const double z = x[0];
  const double e = std::exp(-std::fabs(z));
  const double density = e / ((1.0 + e) * (1.0 + e));
  const double big = 1.0 / (1.0 + e), small = e / (1.0 + e);  // F and 1 - F by the sign of z
  switch (request) {
    case 0:
      out[0] = std::tanh(z / 2.0);
      out[1] = 2.0 * density;
      break;
    case -1:
      out[0] = z >= 0.0 ? big : small;
      out[1] = density;
      break;
    default:
      out[0] = -(z >= 0.0 ? small : big);
      out[1] = density;
      break;
  }
  return 0;
}

int32_t zprblnm(int32_t request, const double* x, const void*, double* out) {
  double tail;
  switch (request) {
    case 0: *out = 0.5 * x[0] * x[0] + kLnSqrt2Pi; return 0;
    case -1:
    case -2:
      if (normal_log_tail(x[0], request == -1, &tail) != 0) return impossible(out);
      *out = -tail;
      return 0;
    case -3: {
      double value;
      if (normal_interval(x[0], x[1], &value) != 0) return impossible(out);
      *out = value;
      return 0;
    }
    default: return 0;
  }
}

int32_t zprbwnm(int32_t request, const double* x, const void*, double* out) {
  const double z = x[0];
  switch (request) {
    case 0:
      out[0] = z;
      out[1] = 1.0;
      return 0;
    case -1:
      out[0] = normal_hazard(z);
      out[1] = out[0] * (out[0] - z);
      return 0;
    case -2:
      out[0] = -normal_hazard(-z);
      out[1] = out[0] * (out[0] - z);
      return 0;
    case -3: {
      const double m = x[0], h = x[1], c = -std::fabs(m);
      const double a = c + h, b = c - h;
      double value;
      if (normal_interval(m, h, &value) != 0) return impossible(out);
      if (h * (1.0 - c) <= 0.5) {
        narrow_normal_interval(c, h, out);
      } else {
        interval_derivatives(-0.5 * a * a - kLnSqrt2Pi, -0.5 * b * b - kLnSqrt2Pi, -a, -b, value, out);
      }
      reflect_interval(m, out);
      return 0;
    }
    default: return 0;
  }
}

int32_t zprbvnm(int32_t request, const double* x, const void* unused, double* value, double* out) {
  const double z = x[0];
  if ((request != -1 && request != -2) || !(std::fabs(z) < 5.0)) {
    const int32_t rc = zprblnm(request, x, unused, value);
    zprbwnm(request, x, unused, out);
    return rc;
  }
  // The tail beyond |z| as normal_log_tail forms it, and Phi(-z) (upper)
  // or Phi(z) (lower) as zprbnrm forms it for normal_hazard: from erfc of
  // |z| / sqrt 2 when the argument is not positive, from erf otherwise.
  double erf, erfc;
  zferf2(std::fabs(z) * 0.70710678118654752440, &erf, &erfc);
  const double p = 0.5 * erfc;
  const double density = std::exp(-0.5 * z * z - kLnSqrt2Pi);
  if (request == -1) {
    *value = -(z > 0.0 ? std::log(p) : zln1px(-p));
    out[0] = density / (z < 0.0 ? (1.0 + erf) / 2.0 : erfc / 2.0);
  } else {
    *value = -(z <= 0.0 ? std::log(p) : zln1px(-p));
    out[0] = -(density / (z > 0.0 ? (1.0 + erf) / 2.0 : erfc / 2.0));
  }
  out[1] = out[0] * (out[0] - z);
  return 0;
}

int32_t zprblwb(int32_t request, const double* x, const void*, double* out) {
  if (request < -3 || request > 0) return 0;
  const double z = x[0];
  if (z >= kLnMaxDouble) {
    if (request != -2) return impossible(out);
    *out = 0.0;
    return 0;
  }
  const double t = std::exp(z);
  switch (request) {
    case 0: *out = t - z; break;
    case -1: *out = t; break;
    case -2:
      // Below -21, -ln(1 - e^-t) = -z + t/2 to within t^2/24; for large t
      // it is ln(1 + u) at the small u = -e^-t.
      if (z < -21.0) {
        *out = -z + t / 2.0;
      } else if (t < kLn2) {
        *out = -std::log(-zexpm1(-t));
      } else {
        *out = -zln1px(-std::exp(-t));
      }
      break;
    default:
      if (x[1] >= kLnMaxDouble) return impossible(out);
      *out = extreme_interval(z, x[1]);
      break;
  }
  return 0;
}

int32_t zprbwwb(int32_t request, const double* x, const void*, double* out) {
  if (request < -3 || request > 0) return 0;
  const double z = x[0];
  if (z >= kLnMaxDouble) {
    if (request != -2) return impossible(out);
    out[0] = out[1] = 0.0;
    return 0;
  }
  const double t = std::exp(z);
  switch (request) {
    case 0:
      out[0] = t - 1.0;
      out[1] = t;
      break;
    case -1:
      out[0] = out[1] = t;
      break;
    case -2: {
      if (z <= -70.978271289339) {
        // The asymptote -z: d/dz = -1 + t/2 rounds to -1; d2/dz2 = t/2.
        out[0] = -1.0;
        out[1] = t / 2.0;
        break;
      }
      // d/dz = -t / (e^t - 1); its second derivative is out[0] (1 + out[0] - t),
      // with 1 + out[0] = (e^t - 1 - t) / (e^t - 1) kept exact for small t.
      double one_plus;
      if (t < 1.0) {
        const double em1 = zexpm1(t);
        out[0] = -t / em1;
        one_plus = expm1_less_linear(t) / em1;
      } else {
        out[0] = -std::exp(z - t) / -zexpm1(-t);
        one_plus = 1.0 + out[0];
      }
      out[1] = out[0] * (one_plus - t);
      break;
    }
    default: {
      // -ln P = a - ln(1 - e^-d) with a = e^(m - h), d = e^(m + h) - e^(m - h)
      // = 2 e^m sinh h. With u = d / (e^d - 1), the derivatives in m and h
      // are sums of terms of one sign each (no cancellation between terms
      // of the size of the squared first derivatives).
      const double m = z, h = x[1];
      if (h >= kLnMaxDouble) return impossible(out);
      const double a = std::exp(m - h);
      const double d = 2.0 * std::exp(m) * std::sinh(h);
      double u = 0.0, w = 0.0;  // u and d + u - 1
      if (d < kLnMaxDouble) {
        const double em1 = zexpm1(d);
        u = d / em1;
        w = d < 1.0 ? d - expm1_less_linear(d) / em1 : (d - 1.0) + u;
      } else {
        w = d - 1.0;
      }
      const double coth = 1.0 / std::tanh(h), sh = std::sinh(h);
      out[0] = a - u;
      out[1] = a + u * w;
      out[2] = -a - u * coth;
      out[3] = -a + coth * u * w;
      out[4] = a + u * (w + (d + u) / (sh * sh));
      break;
    }
  }
  return 0;
}

namespace {

// The lanes of zprbvnmn, four at a time: the points zprbvnm serves below
// |z| = 5 (requests -1 and -2) keep their z, the others take 0 and are
// counted (zprbvnm itself serves them); upper: all bits set for request -1;
// y = |z| / sqrt 2 and the exponent of the density, as zprbvnm forms them.
__attribute__((target_clones("avx2", "default"))) int normal_inputs4(int n, const int32_t* request, const double* z,
                                                                    double* zz, int64_t* upper, double* y,
                                                                    double* exponent) {
  typedef int32_t v4s __attribute__((vector_size(16)));
  const v4i sign = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  v4i others = {0, 0, 0, 0};
  for (int i = 0; i < n; i += 4) {
    v4d zv;
    v4s qs;
    LOAD4(zv, z + i);
    std::memcpy(&qs, request + i, sizeof qs);
    const v4i q = __builtin_convertvector(qs, v4i);
    const v4i up = q == -1;
    const v4i own = (up | (q == -2)) & (v4i)((v4d)((v4i)zv & ~sign) < SPLAT4(5.0));
    const v4d zo = (v4d)((v4i)zv & own);
    const v4d ya = (v4d)((v4i)zo & ~sign) * SPLAT4(0.70710678118654752440);
    const v4d ex = SPLAT4(-0.5) * zo * zo - SPLAT4(kLnSqrt2Pi);
    others -= ~own;
    STORE4(zz + i, zo);
    STORE4(upper + i, up);
    STORE4(y + i, ya);
    STORE4(exponent + i, ex);
  }
  return static_cast<int>(others[0] + others[1] + others[2] + others[3]);
}

// The logarithm each lane needs, four at a time: ln p where the tail
// beyond |z| is the point's own (upper and z > 0, lower and z <= 0), else
// ln(1 - p) where p is above 1/32 (zln1px's logarithm); log_of gets the
// argument and needed all bits set where there is one, log_value 0.
__attribute__((target_clones("avx2", "default"))) void normal_log_args4(int n, const double* z, const int64_t* upper,
                                                                       const double* erfc, double* log_of,
                                                                       int64_t* needed, double* log_value) {
  const v4d zero = SPLAT4(0.0), half = SPLAT4(0.5);
  for (int i = 0; i < n; i += 4) {
    v4d zv, ec;
    v4i up;
    LOAD4(zv, z + i), LOAD4(ec, erfc + i), LOAD4(up, upper + i);
    const v4d p = half * ec;
    const v4i own = (up & (v4i)(zv > zero)) | (~up & (v4i)(zv <= zero));
    const v4d arg = (v4d)((own & (v4i)p) | (~own & (v4i)(SPLAT4(1.0) + -p)));
    const v4i need = own | (v4i)(p > SPLAT4(kLn1pBound));
    STORE4(log_of + i, arg);
    STORE4(needed + i, need);
    STORE4(log_value + i, zero);
  }
}

// The censored requests of zprbvnm below |z| = 5 for four points at a time,
// from erf and erfc of |z| / sqrt 2, the density's exponential and the
// logarithm the point needs (log_value: of p, or of 1 - p where that is
// above 1/32): lane by lane the operations of zprbvnm and zln1px in their
// order. upper: all bits set for request -1.
__attribute__((target_clones("avx2", "default"))) void normal_censored4(int n, const double* z, const int64_t* upper,
                                                                       const double* erf, const double* erfc,
                                                                       const double* density, const double* log_value,
                                                                       double* value, double* d1, double* d2) {
  const v4d zero = SPLAT4(0.0), one = SPLAT4(1.0), two = SPLAT4(2.0), half = SPLAT4(0.5);
  for (int i = 0; i < n; i += 4) {
    v4d zv, ef, ec, dv, lv;
    v4i up;
    LOAD4(zv, z + i), LOAD4(ef, erf + i), LOAD4(ec, erfc + i), LOAD4(dv, density + i), LOAD4(lv, log_value + i);
    LOAD4(up, upper + i);
    const v4d p = half * ec;
    // ln p where the tail is the point's own, else ln(1 - p) (by the
    // logarithm above 1/32, by zln1px's rational form below).
    const v4i own = (up & (v4i)(zv > zero)) | (~up & (v4i)(zv <= zero));
    const v4i logged = own | (v4i)(p > SPLAT4(kLn1pBound));
    const v4d x = -p;
    const v4d u = x / (one + half * x);
    const v4d w = u * u;
    const v4d r = u + u * w * (SPLAT4(kLn1pA) - SPLAT4(kLn1pB) * w) / (one - SPLAT4(kLn1pC) * w);
    const v4d tail = (v4d)((logged & (v4i)lv) | (~logged & (v4i)r));
    const v4d v = -tail;
    // The hazard: the density over Phi(z) or 1 - Phi(z), each from the side
    // zprbnrm forms it from.
    const v4d lower = (one + ef) / two, upper_tail = ec / two;
    const v4i lowerUp = (v4i)(zv < zero), lowerDown = (v4i)(zv > zero);
    const v4i useLower = (up & lowerUp) | (~up & lowerDown);
    const v4d denom = (v4d)((useLower & (v4i)lower) | (~useLower & (v4i)upper_tail));
    const v4d q = dv / denom;
    const v4d o0 = (v4d)((up & (v4i)q) | (~up & (v4i)(-q)));
    const v4d o1 = o0 * (o0 - zv);
    STORE4(value + i, v);
    STORE4(d1 + i, o0);
    STORE4(d2 + i, o1);
  }
}

}  // namespace

void zprbvnmn(int n, const int32_t* request, const double* z, double* value, double* d1, double* d2, int32_t* rc) {
  constexpr int kChunk = 64;
  alignas(32) double zin[kChunk], zz[kChunk], y[kChunk], ef[kChunk], ec[kChunk], dens[kChunk], larg[kChunk],
      lv[kChunk];
  alignas(32) double v[kChunk], o0[kChunk], o1[kChunk];
  alignas(32) int64_t up[kChunk], need[kChunk];
  alignas(16) int32_t q[kChunk];
  int logged[kChunk];
  for (int at = 0; at < n; at += kChunk) {
    const int m = std::min(kChunk, n - at);
    const int m4 = (m + 3) & ~3;
    std::memcpy(zin, z + at, sizeof(double) * static_cast<size_t>(m));
    std::memcpy(q, request + at, sizeof(int32_t) * static_cast<size_t>(m));
    for (int i = m; i < m4; ++i) zin[i] = 0, q[i] = -1;
    const int others = normal_inputs4(m4, q, zin, zz, up, y, dens);
    zferf2n(m4, y, ef, ec);
    for (int i = 0; i < m4; ++i) dens[i] = std::exp(dens[i]);
    // The logarithms the points need, one after the other.
    normal_log_args4(m4, zz, up, ec, larg, need, lv);
    int nl = 0;
    for (int i = 0; i < m4; ++i) {
      logged[nl] = i;
      nl += static_cast<int>(need[i] & 1);
    }
    for (int k = 0; k < nl; ++k) lv[logged[k]] = std::log(larg[logged[k]]);
    normal_censored4(m4, zz, up, ef, ec, dens, lv, v, o0, o1);
    std::memcpy(value + at, v, sizeof(double) * static_cast<size_t>(m));
    std::memcpy(d1 + at, o0, sizeof(double) * static_cast<size_t>(m));
    std::memcpy(d2 + at, o1, sizeof(double) * static_cast<size_t>(m));
    std::fill(rc + at, rc + at + m, 0);
    if (others == 0) continue;
    // The points zprbvnm serves itself: its other requests, |z| of 5 and
    // beyond, NaN.
    for (int i = 0; i < m; ++i) {
      if ((q[i] == -1 || q[i] == -2) && std::fabs(zin[i]) < 5.0) continue;
      double x[2] = {zin[i], 0}, out[9] = {}, val = 0;
      rc[at + i] = zprbvnm(q[i], x, nullptr, &val, out);
      value[at + i] = val;
      d1[at + i] = out[0];
      d2[at + i] = out[1];
    }
  }
}
