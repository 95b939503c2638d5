// Error function by Cody's rational Chebyshev approximations, and what the
// normal law needs of it: Phi with a precise lower tail, the log tails, the
// Mills ratio by continued fraction and the inverse Gaussian distribution.
#include "numeric/zferf.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numeric/zlgamma.h"
#include "numeric/zvec4.h"

namespace {

constexpr double kOneOverSqrtPi = 0.5641895835477563;
constexpr double kUnderflowExponent = -708.3964185;
constexpr double kLnSqrt2Pi = 0.9189385332046728;
constexpr double kSqrtHalf = 0.7071067811865476;

// |x| <= 0.46875: erf(x) = x A(x^2) / B(x^2).
constexpr double kA[] = {3.16112374387056560e00, 1.13864154151050156e02,
                         3.77485237685302021e02, 3.20937758913846947e03,
                         1.85777706184603153e-1};
constexpr double kB[] = {2.36012909523441209e01, 2.44024637934444173e02,
                         1.28261652607737228e03, 2.84423683343917062e03};
// 0.46875 < |x| <= 4: erfc(x) = exp(-x^2) C(x) / D(x).
constexpr double kC[] = {5.64188496988670089e-1, 8.88314979438837594e00,
                         6.61191906371416295e01, 2.98635138197400131e02,
                         8.81952221241769090e02, 1.71204761263407058e03,
                         2.05107837782607147e03, 1.23033935479799725e03,
                         2.15311535474403846e-8};
constexpr double kD[] = {1.57449261107098347e01, 1.17693950891312499e02,
                         5.37181101862009858e02, 1.62138957456669019e03,
                         3.29079923573345963e03, 4.36261909014324716e03,
                         3.43936767414372164e03, 1.23033935480374942e03};
// |x| > 4: erfc(x) = exp(-x^2) (1/sqrt(pi) - w P(w)/Q(w)) / x, w = 1/x^2.
constexpr double kP[] = {3.05326634961232344e-1, 3.60344899949804439e-1,
                         1.25781726111229246e-1, 1.60837851487422766e-2,
                         6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double kQ[] = {2.56852019228982242e00, 1.87295284992346725e00,
                         5.27905102951428412e-1, 6.05183413124413191e-2,
                         2.33520497626869185e-3};

// w P(w) / Q(w) of the large-argument range, w = 1/y^2.
double large_argument_term(double y) {
  const double w = 1.0 / (y * y);
  double num = kP[5] * w;
  double den = w;
  for (int i = 0; i < 4; ++i) {
    num = (num + kP[i]) * w;
    den = (den + kQ[i]) * w;
  }
  return w * (num + kP[4]) / (den + kQ[4]);
}

// The value calerf forms first: erf(x) where |x| <= 0.46875 (returning
// true), erfc(|x|) beyond.
[[gnu::always_inline]] inline bool erf_core(double x, double* value) {
  const double y = std::fabs(x);
  if (y <= 0.46875) {
    const double ysq = (y > 4.2e-16) ? y * y : 0.0;
    double num = kA[4] * ysq;
    double den = ysq;
    for (int i = 0; i < 3; ++i) {
      num = (num + kA[i]) * ysq;
      den = (den + kB[i]) * ysq;
    }
    *value = x * (num + kA[3]) / (den + kB[3]);
    return true;
  }
  double erfc_y = 0.0;  // stays 0 beyond the point where nothing is left
  if (y <= 4.0) {
    double num = kC[8] * y;
    double den = y;
    for (int i = 0; i < 7; ++i) {
      num = (num + kC[i]) * y;
      den = (den + kD[i]) * y;
    }
    erfc_y = std::exp(-y * y) * (num + kC[7]) / (den + kD[7]);
  } else if (y <= 1003.7843389118009) {
    const double e = -y * y;
    erfc_y = (e < kUnderflowExponent)
                 ? 0.0
                 : std::exp(e) * (kOneOverSqrtPi - large_argument_term(y)) / y;
  }
  *value = erfc_y;
  return false;
}

}  // namespace

void calerf(double x, double* result, int kind) {
  double v;
  if (erf_core(x, &v)) {
    *result = (kind == 0) ? v : 1.0 - v;
    return;
  }
  if (kind == 0) {
    const double erf_y = (0.5 - v) + 0.5;
    *result = (x < 0.0) ? -erf_y : erf_y;
  } else {
    *result = (x < 0.0) ? 2.0 - v : v;
  }
}

double zferf(double x) {
  double r;
  calerf(x, &r, 0);
  return r;
}

double zferfc(double x) {
  double r;
  calerf(x, &r, 1);
  return r;
}

namespace {

// The rational parts of erf_core for four values at a time, every lane
// taking both ranges: small[i] = x A(x^2) / B(x^2) (the erf of the range
// to 0.46875), num[i] and den[i] the C(y) and D(y) of the middle range at
// y = |x|, arg[i] = -y^2. The operations and their order are erf_core's,
// so each lane's results are its bits.
__attribute__((target_clones("avx2", "default"))) int erf_rational4(int n, const double* x, double* small, double* num,
                                                                   double* den, double* arg, int64_t* middle) {
  const v4i sign = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  v4i beyond = {0, 0, 0, 0};
  for (int i = 0; i < n; i += 4) {
    v4d xv;
    LOAD4(xv, x + i);
    const v4d y = (v4d)((v4i)xv & ~sign);
    const v4d ysq = (v4d)((v4i)(y * y) & (v4i)(y > SPLAT4(4.2e-16)));
    v4d na = SPLAT4(kA[4]) * ysq, da = ysq;
    for (int k = 0; k < 3; ++k) {
      na = (na + SPLAT4(kA[k])) * ysq;
      da = (da + SPLAT4(kB[k])) * ysq;
    }
    const v4d sv = xv * (na + SPLAT4(kA[3])) / (da + SPLAT4(kB[3]));
    v4d nc = SPLAT4(kC[8]) * y, dc = y;
    for (int k = 0; k < 7; ++k) {
      nc = (nc + SPLAT4(kC[k])) * y;
      dc = (dc + SPLAT4(kD[k])) * y;
    }
    nc += SPLAT4(kC[7]);
    dc += SPLAT4(kD[7]);
    const v4d a = -y * y;
    const v4i inside = (v4i)(y <= SPLAT4(4.0));
    const v4i mid = (v4i)(y > SPLAT4(0.46875)) & inside;
    beyond -= ~inside;
    STORE4(small + i, sv);
    STORE4(num + i, nc);
    STORE4(den + i, dc);
    STORE4(arg + i, a);
    STORE4(middle + i, mid);
  }
  return static_cast<int>(beyond[0] + beyond[1] + beyond[2] + beyond[3]);
}

// erf and erfc of four values at a time from erf_rational4's parts, where
// e[i] holds exp(-y^2) for the values of the middle range: the small range
// takes erf = small and erfc = 1 - small, the middle range erfc = e C / D
// and erf = (0.5 - erfc) + 0.5, as zferf2 writes them.
__attribute__((target_clones("avx2", "default"))) void erf_assemble4(int n, const double* x, const double* small,
                                                                    const double* num, const double* den,
                                                                    const double* e, double* erf, double* erfc) {
  const v4i sign = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  const v4d half = SPLAT4(0.5);
  for (int i = 0; i < n; i += 4) {
    v4d xv, sv, nv, dv, ev;
    LOAD4(xv, x + i), LOAD4(sv, small + i), LOAD4(nv, num + i), LOAD4(dv, den + i), LOAD4(ev, e + i);
    const v4i low = (v4i)((v4d)((v4i)xv & ~sign) <= SPLAT4(0.46875));
    const v4d mc = ev * nv / dv;
    const v4d mf = (half - mc) + half;
    const v4d f = (v4d)((low & (v4i)sv) | (~low & (v4i)mf));
    const v4d c = (v4d)((low & (v4i)(SPLAT4(1.0) - sv)) | (~low & (v4i)mc));
    STORE4(erf + i, f);
    STORE4(erfc + i, c);
  }
}

}  // namespace

void zferf2n(int n, const double* y, double* erf, double* erfc) {
  constexpr int kChunk = 64;
  alignas(32) double x[kChunk], small[kChunk], num[kChunk], den[kChunk], arg[kChunk], f[kChunk], c[kChunk];
  alignas(32) int64_t mid[kChunk];
  int middle[kChunk];
  for (int at = 0; at < n; at += kChunk) {
    const int m = std::min(kChunk, n - at);
    const int m4 = (m + 3) & ~3;
    std::memcpy(x, y + at, sizeof(double) * static_cast<size_t>(m));
    std::fill(x + m, x + m4, 0.0);
    const int beyond = erf_rational4(m4, x, small, num, den, arg, mid);
    // exp(-y^2) of the middle range, one after the other.
    int nm = 0;
    for (int i = 0; i < m4; ++i) {
      middle[nm] = i;
      nm += static_cast<int>(mid[i] & 1);
    }
    for (int k = 0; k < nm; ++k) arg[middle[k]] = std::exp(arg[middle[k]]);
    erf_assemble4(m4, x, small, num, den, arg, f, c);
    std::memcpy(erf + at, f, sizeof(double) * static_cast<size_t>(m));
    std::memcpy(erfc + at, c, sizeof(double) * static_cast<size_t>(m));
    if (beyond == 0) continue;
    // Beyond 4 (and NaN): zferf2 itself.
    for (int i = 0; i < m; ++i)
      if (!(std::fabs(x[i]) <= 4.0)) zferf2(x[i], &erf[at + i], &erfc[at + i]);
  }
}

void zferf2(double y, double* erf, double* erfc) {
  // calerf forms erf below 0.46875 and erfc above it; the other is 1 less
  // it, written as calerf writes it.
  double v;
  if (erf_core(y, &v)) {
    *erf = v;
    *erfc = 1.0 - v;
  } else {
    *erfc = v;
    *erf = (0.5 - v) + 0.5;
  }
}

double zprbnrm(double x) {
  if (x > 0.0) return (1.0 + zferf(x * kSqrtHalf)) / 2.0;
  return zferfc(-x * kSqrtHalf) / 2.0;
}

int zcnfmill(double x, double* ratio) {
  // Convergents A/B of 1/(x + 1/(x + 2/(x + ...))) by the forward recurrence.
  double a_prev = 0.0, a = 1.0;  // numerators
  double b_prev = 1.0, b = x;    // denominators
  double value = a / b;
  for (int n = 1; n < 100; ++n) {
    const double an = a * x + n * a_prev;
    const double bn = b * x + n * b_prev;
    a_prev = a;
    a = an;
    b_prev = b;
    b = bn;
    if (std::fabs(b) > 1e150) {  // keep the recurrence in range
      a_prev *= 1e-150;
      a *= 1e-150;
      b_prev *= 1e-150;
      b *= 1e-150;
    }
    const double next = a / b;
    const bool settled = std::fabs(next - value) <= 5.551115123125785e-16 * std::fabs(next);
    value = next;
    if (settled) {
      *ratio = value;
      return 0;
    }
  }
  *ratio = value;
  return 1;
}

int zmillsr(double x, double* ratio) {
  if (x >= 5.0) return zcnfmill(x, ratio);
  double r = std::exp(x * x / 2.0 + kLnSqrt2Pi);
  if (x >= -10.0) r *= zprbnrm(-x);
  *ratio = r;
  return 0;
}

int zlognrm(double z, double* log_lower, double* log_upper, double* log_density) {
  *log_density = -0.5 * z * z - kLnSqrt2Pi;
  const double az = std::fabs(z);
  double t;
  if (az >= 5.0) {
    double r;
    if (zmillsr(az, &r) != 0) return 1;
    t = std::log(r) + *log_density;
  } else {
    t = std::log(0.5 * zferfc(az * kSqrtHalf));
  }
  const double other = zln1px(-std::exp(t));
  if (z <= 0.0) {
    *log_lower = t;
    *log_upper = other;
  } else {
    *log_lower = other;
    *log_upper = t;
  }
  return 0;
}

double zprbigs(double x, double lambda) {
  if (x == 0.0) return 0.0;
  const double s = std::sqrt(x);
  const double t = std::sqrt(lambda);
  const double u = t * (s + 1.0 / s) * kSqrtHalf;
  double second;
  if (u <= 4.0) {
    second = std::exp(2.0 * lambda) * zferfc(u) / 2.0;
  } else {
    const double e = 2.0 * lambda - u * u;
    second = (e < kUnderflowExponent)
                 ? 0.0
                 : std::exp(e) * (kOneOverSqrtPi - large_argument_term(u)) / (2.0 * u);
  }
  return zprbnrm(t * (s - 1.0 / s)) + second;
}
