// Noncentral F distribution. The distribution function sums the Poisson
// mixture of incomplete beta functions outward from a start index near the
// bulk of the Poisson weights; the log tails use the same walk on the log
// scale or, for large noncentrality, the integral of the noncentral
// chi-square density times a gamma tail; the log density sums the mixture
// of beta densities outward from its largest term.
#include "numeric/zplbfnc.h"

#include <cmath>

#include "frame/missing.h"
#include "numeric/zhrdys.h"
#include "numeric/zibess.h"
#include "numeric/zigamma.h"
#include "numeric/zlgamma.h"
#include "numeric/zloggam.h"

namespace {

constexpr double kMaxDouble = 1.7976931348623157e308;
constexpr double kLogLow = -708.3964185;
constexpr double kLogHigh = 709.78271289339;
constexpr double kEpsilon = 1.110223024625157e-16;
constexpr double kMinTolerance = 5.551115123125785e-16;
constexpr double kMinDf = 0.0009765625;  // 2^-10
constexpr double kMaxIndex = 2147483647.0;
constexpr int kMaxTerms = 1000;

// x = df1 f / (df2 + df1 f) and 1 - x, each formed without cancellation,
// with their logarithms (the larger one's as ln(1 + u), u = minus the other).
struct BetaPoint {
  double x, cx, log_x, log_cx;
};

BetaPoint beta_point(double f, double df1, double df2) {
  BetaPoint b{};
  if (df1 < df2) {
    const double y = f * df1 / df2;
    b.x = y / (1.0 + y);
    b.cx = 1.0 / (1.0 + y);
  } else {
    const double r = df2 / df1;
    b.x = f / (r + f);
    b.cx = r / (r + f);
  }
  if (b.x >= b.cx) {
    b.log_x = zln1px(-b.cx);
    b.log_cx = std::log(b.cx);
  } else {
    b.log_x = std::log(b.x);
    b.log_cx = zln1px(-b.x);
  }
  return b;
}

// ln(e^u + s e^v) for s = +1 or -1; false when the sum is not positive.
bool log_add(double u, double s, double v, double* out) {
  if (u >= v) {
    const double w = s * std::exp(v - u);
    if (!(w > -1.0)) return false;
    *out = u + zln1px(w);
    return true;
  }
  const double w = std::exp(u - v) + s;
  if (!(w > 0.0)) return false;
  *out = v + std::log(w);
  return true;
}

// The outward walk shared by zplbfnc and zserfnc: the sum over k of
// P_k (I_k - I_k0), in units of the start term T0 = I_k0 - I_(k0+1), where
// p0 is the Poisson weight at k0. Each direction stops once a contribution
// is at most tol times the running sum (downward also at k = 0). False when
// kMaxTerms contributions do not settle.
bool outward_walk(const BetaPoint& b, double p, double q, double h, double k0, double p0, double tol,
                  double* sum_out) {
  double t_down = 1.0, t_up = 1.0;
  double w_down = p0, w_up = p0;
  double d_down = 0.0, d_up = 0.0;
  double k_down = k0, k_up = k0;
  bool down = k0 > 0.0, up = true;
  double sum = 0.0;
  int terms = 0;
  while (down || up) {
    if (down) {
      t_down *= (p + k_down) / ((p + q + k_down - 1.0) * b.x);  // T(k - 1)
      d_down += t_down;
      w_down *= k_down / h;
      k_down -= 1.0;
      const double c = w_down * d_down;
      sum += c;
      ++terms;
      if (c <= tol * std::fabs(sum) || k_down == 0.0) down = false;
    }
    if (up) {
      w_up *= h / (k_up + 1.0);
      d_up -= t_up;
      const double c = w_up * d_up;
      sum += c;
      ++terms;
      t_up *= b.x * (p + q + k_up) / (p + k_up + 1.0);  // T(k + 1)
      k_up += 1.0;
      if (std::fabs(c) <= tol * std::fabs(sum)) up = false;
    }
    if (terms >= kMaxTerms && (down || up)) return false;
  }
  *sum_out = sum;
  return true;
}

// ln T0 = ln(I_x(a, q) - I_x(a + 1, q)) for a = p + k0; false outside the
// range of exp.
bool log_start_term(const BetaPoint& b, double a, double q, double* out) {
  const double t = a * b.log_x + q * b.log_cx - std::log(a) - zlbeta(a, q);
  if (!(t >= kLogLow && t <= kLogHigh)) return false;
  *out = t;
  return true;
}

// ln of the beta(a, b) density at the point; boundary points through
// zldnbet (the missing value where the density is 0 or infinite).
int log_beta_density(const BetaPoint& bp, double a, double b, double* out) {
  if (bp.x == 0.0 || bp.cx == 0.0) return zldnbet(bp.x, a, b, out);
  *out = (a - 1.0) * bp.log_x + (b - 1.0) * bp.log_cx - zlbeta(a, b);
  return 0;
}

int integrand_entry(double y, void* context, double* value) {
  return fntrfnc(y, static_cast<NoncentralFRequest*>(context), value);
}

}  // namespace

int32_t zplbfnc(double f, double df1, double df2, double nc, double* prob) {
  *prob = 0.0;
  if (!(df1 > 0.0) || !(df2 > 0.0) || !(nc >= 0.0) || !(f >= 0.0)) return 1;
  if (f == 0.0) return 0;
  const BetaPoint b = beta_point(f, df1, df2);
  const double p = df1 / 2.0, q = df2 / 2.0, h = nc / 2.0;
  double i0, density;
  if (nc == 0.0) {
    if (zibeta(b.x, p, q, &i0, &density) != 0) return 1;
    *prob = i0;
    return 0;
  }
  const double k0 = std::trunc(1.16 * h);
  if (k0 > kMaxIndex) return 1;
  double log_t0;
  if (!log_start_term(b, p + k0, q, &log_t0)) return 1;
  if (zibeta(b.x, p + k0, q, &i0, &density) != 0) return 1;
  const double log_p0 = k0 * std::log(h) - h - zlgamma(k0 + 1.0);
  if (log_p0 < kLogLow) return 1;
  double sum;
  if (!outward_walk(b, p, q, h, k0, std::exp(log_p0), kEpsilon, &sum)) return 1;
  const double result = i0 + sum * std::exp(log_t0);
  *prob = result < 0.0 ? 0.0 : (result > 1.0 ? 1.0 : result);
  return 0;
}

int32_t zserfnc(NoncentralFRequest* r) {
  if (!(r->tol >= kMinTolerance)) r->tol = kMinTolerance;
  const BetaPoint b = beta_point(r->fValue, r->df1, r->df2);
  const double p = r->df1 / 2.0, q = r->df2 / 2.0, h = r->nc / 2.0;
  const double k0 = std::trunc(1.16 * h);
  if (k0 > kMaxIndex) return 1;
  double log_t0;
  if (!log_start_term(b, p + k0, q, &log_t0)) return 1;
  LogBetaTails central{};
  central.tolerance = r->tol;
  const bool complement = b.x > 0.5;
  central.x = complement ? b.cx : b.x;
  central.a = complement ? q : p + k0;
  central.b = complement ? p + k0 : q;
  if (zlogbet(&central) != 0) return 1;
  const double log_i0 = complement ? central.log_upper : central.log_lower;
  const double log_ci0 = complement ? central.log_lower : central.log_upper;
  const double log_p0 = k0 * std::log(h) - h - zlgamma(k0 + 1.0);
  if (log_p0 < kLogLow) return 1;
  double sum;
  if (!outward_walk(b, p, q, h, k0, std::exp(log_p0), r->tol, &sum) || sum == 0.0) return 1;
  const double a = std::log(std::fabs(sum)) + log_t0;
  const double s = sum > 0.0 ? 1.0 : -1.0;
  double log_cdf, log_sf;
  if (!log_add(log_i0, s, a, &log_cdf) || !log_add(log_ci0, -s, a, &log_sf)) return 1;
  // The smaller tail keeps its relative precision; the larger one is
  // derived from it.
  if (log_cdf < log_sf) {
    log_sf = zln1px(-std::exp(log_cdf));
  } else {
    log_cdf = zln1px(-std::exp(log_sf));
  }
  r->logCdf = log_cdf;
  r->logSf = log_sf;
  return 0;
}

int32_t fntrfnc(double y, NoncentralFRequest* r, double* term) {
  SeriesSpec* s = r->series;
  const double root = std::sqrt(y * r->nc);
  BesselRequest bessel{};
  bessel.x = root;
  bessel.order = r->besselOrder;
  bessel.form = 2;
  if (zbess(&bessel) != 0) return 1;
  LogGammaTails gamma{};
  gamma.x = y * r->gammaScale;
  gamma.a = r->halfDf2;
  gamma.tolerance = 1e-13;
  if (zloggam(&gamma) != 0) return 1;
  const double d = r->sqrtNc - std::sqrt(y);
  const double log_term = bessel.result - root - 0.5 * d * d + r->halfOrder * (std::log(y) - r->logNc) +
                          (r->lowerTail ? gamma.log_upper : gamma.log_lower);
  if (log_term > s->current_exponent) {
    if (!(std::fabs(log_term) <= 2147483647.0)) return 1;
    s->current_exponent = static_cast<int32_t>(log_term);
  }
  *term = 0.5 * std::exp(log_term - s->current_exponent);
  return 0;
}

int32_t zintfnc(NoncentralFRequest* r) {
  if (!(r->nc > 0.0)) return 1;
  r->logNc = std::log(r->nc);
  r->sqrtNc = std::sqrt(r->nc);
  r->besselOrder = r->df1 / 2.0 - 1.0;
  r->halfOrder = r->besselOrder / 2.0;
  r->halfDf2 = r->df2 / 2.0;
  r->lgHalfDf2 = zlgamma(r->halfDf2);
  r->halfDf2Less1 = r->halfDf2 - 1.0;
  r->gammaScale = r->df2 / (2.0 * r->fValue * r->df1);
  SeriesSpec spec{};
  spec.tolerance = 1.110223024625157e-15;
  spec.relative_only = 0;
  spec.scaled = 1;
  spec.base = 2.718281828459045;
  spec.current_exponent = -2147483647;
  spec.integrand = integrand_entry;
  spec.context = r;
  spec.lower_limit = 0.0;
  spec.abort_flag = 0;
  spec.end_code = 1;
  spec.centre = r->halfDf2;
  spec.initial_step = 0.5 / std::sqrt(r->halfDf2);
  spec.halving_limit = 10;
  spec.kind = 2;
  spec.sum_exponent = -100000;
  r->series = &spec;
  double integral;
  const int rc = zhrdys(&spec, &integral);
  r->series = nullptr;
  if (rc != 0 || !(integral > 0.0)) return 1;
  const double tail = std::log(integral) + spec.current_exponent;
  if (tail > 0.0) return 1;
  const double other = zln1px(-std::exp(tail));
  if (r->lowerTail) {
    r->logCdf = tail;
    r->logSf = other;
  } else {
    r->logSf = tail;
    r->logCdf = other;
  }
  return 0;
}

int32_t zldnfnc(double f, double df1, double df2, double nc, double* logpdf) {
  if (!(f >= 0.0) || !(df1 > 0.0) || !(df2 > 0.0) || !(nc >= 0.0)) return 1;
  const double y = f * df1 / df2;
  const double lj = df1 < df2 ? std::log(df1 / df2) - 2.0 * zln1px(y) : -zln1px(y) - std::log(f + df2 / df1);
  const BetaPoint b = beta_point(f, df1, df2);
  const double p = df1 / 2.0, q = df2 / 2.0, h = nc / 2.0;
  double log_beta;
  if (nc == 0.0) {
    if (log_beta_density(b, p, q, &log_beta) != 0) return 1;
    *logpdf = qor_is_missing(log_beta) ? qor_missing_value('.') : lj + log_beta;
    return 0;
  }
  // Term k: Poisson(h) weight at k times the beta(p + k, q) density at x.
  // The ratio of term k to term k - 1 is (p + q - 1 + k) g / (k (p - 1 + k))
  // with g = x h; the largest term is at the root of k^2 + (p - 1 - g) k =
  // (p + q - 1) g.
  const double g = b.x * h;
  const double half_b = (p - 1.0 - g) / 2.0;
  const double radicand = half_b * half_b + (p + q - 1.0) * g;
  double k0 = radicand > 0.0 ? std::trunc(std::sqrt(radicand) - half_b) : 0.0;
  if (!(k0 >= 0.0)) k0 = 0.0;
  if (k0 > kMaxIndex) return 1;
  if (log_beta_density(b, p + k0, q, &log_beta) != 0) return 1;
  if (qor_is_missing(log_beta)) {
    *logpdf = qor_missing_value('.');
    return 0;
  }
  double log_weight;
  if (zldngam(h, k0 + 1.0, &log_weight) != 0) return 1;
  const double log_max = lj + log_beta + log_weight;
  double sum = 0.0, term = 1.0;
  int terms = 0;
  for (double k = k0; k > 0.0; k -= 1.0) {
    term *= (p - 1.0 + k) * k / ((p + q - 1.0 + k) * g);
    sum += term;
    if (term < kEpsilon * (1.0 + sum)) break;
    if (++terms > kMaxTerms) return 1;
  }
  term = 1.0;
  for (double k = k0 + 1.0;; k += 1.0) {
    term *= (p + q - 1.0 + k) * (g / k) / (p - 1.0 + k);
    sum += term;
    if (term < kEpsilon * (1.0 + sum)) break;
    if (++terms > kMaxTerms) return 1;
  }
  *logpdf = log_max + zln1px(sum);
  return 0;
}

int32_t zlogfnc(NoncentralFRequest* r) {
  const double f = r->fValue, df1 = r->df1, df2 = r->df2, nc = r->nc;
  if (!(df1 > kMinDf && df1 <= kMaxIndex) || !(df2 > kMinDf && df2 <= kMaxIndex) || !(nc >= 0.0) ||
      !(f >= 0.0))
    return 1;
  if (f == 0.0) {
    if (r->request & 1) {
      r->logCdf = -kMaxDouble;
      r->logSf = 0.0;
    }
    if (r->request & 2) {
      // The density at 0 is infinite for df1 < 2, 0 for df1 > 2 and e^(-nc/2)
      // for df1 = 2.
      r->logPdf = df1 < 2.0 ? kMaxDouble : (df1 > 2.0 ? -kMaxDouble : -nc / 2.0);
    }
    return 0;
  }
  if (nc == 0.0) {
    const BetaPoint b = beta_point(f, df1, df2);
    const bool complement = f > df2 / df1;
    LogBetaTails central{};
    central.tolerance = r->tol;
    central.x = complement ? b.cx : b.x;
    central.a = complement ? df2 / 2.0 : df1 / 2.0;
    central.b = complement ? df1 / 2.0 : df2 / 2.0;
    if (zlogbet(&central) != 0) return 1;
    if (r->request & 1) {
      r->logCdf = complement ? central.log_upper : central.log_lower;
      r->logSf = complement ? central.log_lower : central.log_upper;
    }
    if (r->request & 2) r->logPdf = b.log_cx - std::log(df2 / df1 + f) + central.log_density;
    return 0;
  }
  // Which tail the mixture integral computes: the cube-root normal
  // approximation of the noncentral F.
  const double w = df1 * f / (df1 + nc);
  const double v = 0.222222222222222 * (df1 + 2.0 * nc) / ((df1 + nc) * (df1 + nc));
  const double u = 0.2222222222222222 / df2;
  const double c = std::pow(w, 0.3333333333333);
  const double z = ((1.0 - u) * c - (1.0 - v)) / std::sqrt(v + u * c * c);
  r->lowerTail = z <= -2.0 ? 1 : 0;
  int32_t rc = 0;
  if (r->request & 1) {
    rc = 1;
    if (nc <= 500.0) rc = zserfnc(r);
    if (rc != 0) rc = zintfnc(r);
  }
  if (r->request & 2) {
    const int32_t density_rc = zldnfnc(f, df1, df2, nc, &r->logPdf);
    if (rc == 0) rc = density_rc;
  }
  return rc;
}
