// Numeric functions of programming statements: names, evaluation and the
// partial derivatives the symbolic differentiation uses. Functions whose
// names begin with "@" are the compiler's own (densities, polygamma) and
// cannot be written in a program.
#include <cmath>
#include <string>

#include "host/cmpcore.h"
#include "host/cmpmath.h"
#include "numeric/zferf.h"
#include "numeric/zigamma.h"
#include "numeric/zlgamma.h"
#include "numeric/zprobit.h"

namespace qor::host::cmp {

namespace {

const FnInfo kFns[kFnCount] = {
    {"EXP", 1},      {"LOG", 1},      {"LOG10", 1},     {"LOG2", 1},      {"SQRT", 1},
    {"ABS", 1},      {"SIN", 1},      {"COS", 1},       {"TAN", 1},       {"ARSIN", 1},
    {"ARCOS", 1},    {"ATAN", 1},     {"SINH", 1},      {"COSH", 1},      {"TANH", 1},
    {"INT", 1},      {"ROUND", 1},    {"CEIL", 1},      {"FLOOR", 1},     {"SIGN", 1},
    {"GAMMA", 1},    {"LGAMMA", 1},   {"DIGAMMA", 1},   {"TRIGAMMA", 1},  {"PROBNORM", 1},
    {"PROBIT", 1},   {"ERF", 1},      {"ERFC", 1},      {"@NPDF", 1},     {"MISSING", 1},
    {"MOD", 2},      {"@POLYG", 2},   {"PROBCHI", 2},   {"PROBGAM", 2},   {"PROBT", 2},
    {"BETA", 2},     {"@LBETA", 2},   {"@DGAMMA", 2},   {"@DCHI", 2},     {"@DT", 2},
    {"@ROUND2", 2},  {"PROBBETA", 3}, {"PROBF", 3},     {"@DBETA", 3},    {"@DF", 3},
};

const double kNaN = std::nan("");

// EXP one value at a time, with the processor's fused multiply-adds where it
// has them (the same values either way).
__attribute__((target_clones("arch=x86-64-v3", "default"))) double exp_scalar(double x) { return fn_exp(x); }

// cot(pi x) and its derivatives: the derivative of order n of cot at
// pi x, from the distance of x to the nearest integer (exact), so that the
// period is taken away without rounding for any |x|. With y = cot, the
// derivative of order n is a polynomial P_n(y): P_0 = y,
// P_(k+1) = -(1 + y^2) P_k'(y); its powers have one parity and one sign,
// so it is summed without cancellation.
double cot_derivative(int n, double x) {
  const double r = x - std::nearbyint(x);  // in [-1/2, 1/2], exact
  const double y = std::cos(M_PI * r) / std::sin(M_PI * r);
  double p[23] = {0, 1};                   // coefficients of P_k by power
  for (int k = 0; k < n; ++k) {
    double next[23] = {0};
    for (int j = 1; j <= k + 1; ++j) {
      // -(1 + y^2) j p_j y^(j-1)
      next[j - 1] -= j * p[j];
      next[j + 1] -= j * p[j];
    }
    std::copy(next, next + 23, p);
  }
  double v = 0;
  for (int j = n + 1; j >= 0; --j) v = v * y + p[j];
  return v;
}

// psi^(n)(x): n = 0 the digamma function, 1 the trigamma function, and so
// on. A negative argument is reflected,
// psi^(n)(x) = (-1)^n psi^(n)(1 - x) - pi^(n+1) cot^(n)(pi x),
// so that no loop runs with |x|; then x is shifted up to 15 or beyond by
// the recurrence, and the asymptotic series with the Bernoulli numbers B2
// to B14 is summed.
double polygamma(int n, double x) {
  if (std::isnan(x) || n < 0 || n > 20) return kNaN;
  if (x <= 0 && x == std::floor(x)) return kNaN;
  if (x < 0) {
    const double mirrored = polygamma(n, 1 - x);
    return (n % 2 == 0 ? mirrored : -mirrored) - std::pow(M_PI, n + 1) * cot_derivative(n, x);
  }
  double fact = 1;  // n!
  for (int k = 2; k <= n; ++k) fact *= k;
  double shift = 0;
  const double sgn = (n % 2 == 0) ? 1.0 : -1.0;  // (-1)^n
  while (x < 15) {
    shift -= sgn * fact / std::pow(x, n + 1);
    x += 1;
  }
  static const double kB[] = {1.0 / 6, -1.0 / 30, 1.0 / 42, -1.0 / 30, 5.0 / 66, -691.0 / 2730,
                              7.0 / 6};
  double r;
  if (n == 0) {
    r = std::log(x) - 0.5 / x;
    double x2k = x * x;
    for (int k = 1; k <= 7; ++k) {
      r -= kB[k - 1] / (2 * k * x2k);
      x2k *= x * x;
    }
  } else {
    // (-1)^(n+1) [ (n-1)!/x^n + n!/(2 x^(n+1)) + sum B2k (2k+n-1)!/((2k)! x^(2k+n)) ]
    const double fact_nm1 = fact / n;
    double s = fact_nm1 / std::pow(x, n) + fact / (2 * std::pow(x, n + 1));
    for (int k = 1; k <= 7; ++k) {
      // (2k+n-1)! / (2k)!
      double ratio = 1;
      for (int m = 2 * k + 1; m <= 2 * k + n - 1; ++m) ratio *= m;
      s += kB[k - 1] * ratio / std::pow(x, 2 * k + n);
    }
    r = -sgn * s;
  }
  return r + shift;
}

// PROBNORM: Phi(x) = erfc(-x/sqrt 2)/2 for x <= -1 with the rounding of
// -x/sqrt 2 carried as hi + lo and taken back by the first term of erfc's
// expansion about hi: the rounding alone would cost about x^2 units in the
// last place of the lower tail (3e-14 at x = -20). The C library's erfc
// keeps its relative precision in the tail (it splits x^2 exactly); the
// numeric library's forms exp(-x^2) from a rounded square, which costs
// about as much again. Above -1 the numeric library's.
double probnorm(double x) {
  if (!(x <= -1)) return zprbnrm(x);
  constexpr double kHi = 0.7071067811865476;          // 1/sqrt(2) rounded
  constexpr double kLo = -4.8336466567264565e-17;     // 1/sqrt(2) less kHi
  const double t = -x;
  const double hi = t * kHi;
  const double lo = std::fma(t, kHi, -hi) + t * kLo;
  return 0.5 * (std::erfc(hi) - lo * (2 / std::sqrt(M_PI)) * std::exp(-hi * hi));
}

double npdf(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * M_PI); }

// PROBIT below the smallest normal double, where Phi(z) itself underflows
// and the library's Newton steps stop at the underflow point: Newton's
// steps on ln Phi(z) = ln p with ln Phi from the asymptotic series of the
// lower tail, ln Phi(z) = -z^2/2 - ln(-z) - ln(2 pi)/2 + ln S,
// S = 1 - 1/z^2 + 3/z^4 - 15/z^6 + ..., whose terms fall below 1e-32 past
// z = -37 (the series is summed while its terms fall). The slope is
// phi(z)/Phi(z) = -z/S.
double probit_deep(double p) {
  const double target = std::log(p);  // exact enough for a subnormal p
  double z = -std::sqrt(-2 * target);
  for (int step = 0; step < 50; ++step) {
    const double u = 1 / (z * z);
    double term = 1, series = 1;
    for (int k = 1; k < 30; ++k) {
      const double next = -term * (2 * k - 1) * u;
      if (std::fabs(next) >= std::fabs(term)) break;
      term = next;
      series += term;
    }
    const double log_phi = -0.5 * z * z - std::log(-z) - 0.5 * std::log(2 * M_PI) + std::log(series);
    const double delta = (log_phi - target) / (-z / series);
    z -= delta;
    if (std::fabs(delta) <= 1e-16 * std::fabs(z)) break;
  }
  return z;
}

double probit(double p) {
  if (!(p > 0 && p < 1)) return kNaN;
  return p < 1e-300 ? probit_deep(p) : zprobit(p);
}

// log1p(t) - t without the cancellation of its two terms near t = 0.
double log1p_minus(double t) {
  if (std::fabs(t) >= 0.25) return std::log1p(t) - t;
  // -t^2/2 + t^3/3 - ...: the terms fall by |t| < 1/4 at least.
  double term = t * t, sum = 0;
  for (int k = 2; k < 80; ++k) {
    const double piece = (k % 2 == 0 ? -term : term) / k;
    sum += piece;
    if (std::fabs(piece) <= 1e-17 * std::fabs(sum)) break;
    term *= t;
  }
  return sum;
}

// The two tails P(a, x) and Q(a, x) of the gamma(a) law at x for very large
// shapes (a >= 1e8), by the uniform asymptotic expansion in
// eta = sign(x - a) sqrt(2 (l - 1 - ln l)), l = x / a:
// Q = erfc(eta sqrt(a/2))/2 + e^(-a eta^2/2) / sqrt(2 pi a) (c0(eta) + c1(eta)/a + ...),
// c0 = 1/(l - 1) - 1/eta. The next term adds at most 1e-3/a relative to
// c0's, below 1e-16 of either tail from a = 1e8 on. c0 is formed as
// (g - 1)/(t g) with t = l - 1 and g = eta/t, and g - 1 from the series of
// g^2 - 1 = sum over k >= 1 of 2 (-t)^k/(k + 2) where t is small, so that
// no two large terms cancel near the mode.
void gamma_tails_uniform(double t, double a, double* lower, double* upper) {
  if (t <= -1) {
    *lower = 0;
    *upper = 1;
    return;
  }
  if (t == 0) {
    const double r = 1 / (3 * std::sqrt(2 * M_PI * a));
    *lower = 0.5 + r;
    *upper = 0.5 - r;
    return;
  }
  double g, c0;
  if (std::fabs(t) < 0.25) {
    double term = 1, g2m1 = 0;  // g^2 - 1
    for (int k = 1; k < 80; ++k) {
      term *= -t;
      const double piece = 2 * term / (k + 2);
      g2m1 += piece;
      if (std::fabs(piece) <= 1e-17 * std::fabs(g2m1)) break;
    }
    g = std::sqrt(1 + g2m1);
    c0 = g2m1 / (1 + g) / (t * g);
  } else {
    g = std::sqrt(-2 * log1p_minus(t)) / std::fabs(t);
    c0 = 1 / t - 1 / (t * g);
  }
  const double eta = t * g;
  const double u = eta * std::sqrt(0.5 * a);
  const double r = std::exp(-0.5 * a * eta * eta) / std::sqrt(2 * M_PI * a) * c0;
  *upper = 0.5 * std::erfc(u) + r;
  *lower = 0.5 * std::erfc(-u) - r;
}

// The tails of the gamma(a) law at x for large shapes (10000 <= a < 1e8),
// where the library's incomplete gamma function switches to the
// Wilson-Hilferty approximation near the mode (good to about 1e-8 only).
// The factor x^a e^-x / Gamma(a + 1) is formed as
// exp(a (log1p(t) - t) - ln(2 pi a)/2 - stirling(a)) with t = x/a - 1, so
// that no large logarithms cancel. Below the mode the series of the lower
// tail, sum over n of x^n / ((a + 1) ... (a + n)), whose terms fall from the
// first; from the mode on the continued fraction of the upper tail. Each
// takes some 10 sqrt(a) terms at most; a sum that has not converged
// within its bound gives no value.
bool gamma_tails_large(double x, double t, double a, double* lower, double* upper) {
  if (x <= 0) {
    *lower = 0;
    *upper = 1;
    return true;
  }
  const double stirling = 1 / (12 * a) - 1 / (360 * a * a * a);
  const double factor = std::exp(a * log1p_minus(t) - 0.5 * std::log(2 * M_PI * a) - stirling);
  const double bound = 100 * std::sqrt(a) + 1000;
  if (x < a) {
    double term = 1, sum = 1;
    for (double k = 1;; ++k) {
      if (k > bound) return false;
      term *= x / (a + k);
      sum += term;
      if (term <= 1e-17 * sum) break;
    }
    *lower = std::fmin(1.0, factor * sum);
    *upper = 1 - *lower;
    return true;
  }
  // Q(a, x) = x^a e^-x / Gamma(a) / (x + 1 - a - 1 (1 - a) / (x + 3 - a - ...)),
  // by the modified Lentz method.
  const double tiny = 1e-300;
  double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
  for (double i = 1;; ++i) {
    if (i > bound) return false;
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1) <= 1e-16) break;
  }
  *upper = std::fmin(1.0, factor * a * h);
  *lower = 1 - *upper;
  return true;
}

// Both tails of the gamma(a) law at x = a (1 + t) (a > 0, t >= -1), t
// given as such where the caller has it more precisely than x / a - 1;
// false when no value could be had.
bool gamma_tails_rel(double t, double a, double* lower, double* upper) {
  if (a >= 1e8) {
    gamma_tails_uniform(t, a, lower, upper);
    return true;
  }
  const double x = a * (1 + t);
  if (a >= 10000) return gamma_tails_large(x, t, a, lower, upper);
  double d;
  return zigamma(x, a, lower, upper, &d) == 0;
}

bool gamma_tails(double x, double a, double* lower, double* upper) {
  return gamma_tails_rel((x - a) / a, a, lower, upper);
}

double gamma_lower(double x, double a) {
  double lo, up;
  return gamma_tails(x, a, &lo, &up) ? lo : kNaN;
}

// PROBCHI: the chi-square(df) law's lower tail at x.
double probchi_lower(double x, double df) {
  if (!(df > 0) || x < 0) return x < 0 && df > 0 ? 0.0 : kNaN;
  return gamma_lower(x / 2, df / 2);
}

// P(G_a / a <= r G_b / b) for independent gamma variables of shapes a
// and b (unit scale), r > 0, where a shape exceeds what the incomplete beta
// function takes (2^31): the expectation over the larger shape's variable,
// written k (1 + w), of the other's tail at the point the event asks for,
// whose distance from that shape, relative to it, is formed from r and w
// directly (for PROBF r is the F value itself, exact). The variable's
// density in w, exp(k (log1p(w) - w) - log1p(w)) sqrt(k/2 pi) /
// e^stirling(k), is formed without cancellation; the integral runs over 38
// standard deviations each side (the density falls below 1e-310 of its
// peak beyond) in panels of two standard deviations with 10-point
// Gauss-Legendre rules. The other tail varies no faster in w than the
// density does, its shape being the smaller.
double gamma_ratio_lower(double a, double b, double r) {
  static const double kNodes[5] = {0.1488743389816312, 0.4333953941292472, 0.6794095682990244,
                                   0.8650633666889845, 0.9739065285171717};
  static const double kWeights[5] = {0.2955242247147529, 0.2692667193099963, 0.2190863625159820,
                                     0.1494513491505806, 0.0666713443086881};
  const bool over_b = b >= a;
  const double k = over_b ? b : a;
  const double sd = 1 / std::sqrt(k);
  const double log_norm = 0.5 * std::log(k / (2 * M_PI)) - (1 / (12 * k) - 1 / (360 * k * k * k));
  double total = 0;
  for (int panel = -19; panel < 19; ++panel) {
    const double mid = (2 * panel + 1) * sd, half = sd;
    for (int j = 0; j < 10; ++j) {
      const double w = mid + (j < 5 ? -kNodes[j] : kNodes[j - 5]) * half;
      if (w <= -1) continue;
      const double weight = kWeights[j % 5] * half;
      const double density = std::exp(log_norm + k * log1p_minus(w) - std::log1p(w));
      double lo, up;
      // Given G_b = b (1 + w): the lower tail of G_a at r a (1 + w).
      // Given G_a = a (1 + w): the upper tail of G_b at b (1 + w) / r.
      if (!(over_b ? gamma_tails_rel((r - 1) + r * w, a, &lo, &up)
                   : gamma_tails_rel((w - (r - 1)) / r, b, &lo, &up)))
        return kNaN;
      total += weight * density * (over_b ? lo : up);
    }
  }
  return std::fmin(1.0, total);
}

double log_density_gamma(double x, double a) {
  double out;
  if (zldngam(x, a, &out) != 0) return kNaN;
  return out;
}

double dt(double x, double df) {
  if (!(df > 0)) return kNaN;
  return std::exp(zlgamma((df + 1) / 2) - zlgamma(df / 2) - 0.5 * std::log(df * M_PI) -
                  (df + 1) / 2 * std::log1p(x * x / df));
}

double beta_prob(double x, double a, double b, double* density) {
  double p, d;
  if (x <= 0 || x >= 1) {
    if (x == 0 || x == 1) {
      *density = kNaN;
      return x;
    }
    *density = kNaN;
    return kNaN;
  }
  if (zibeta(x, a, b, &p, &d) != 0) {
    *density = kNaN;
    return kNaN;
  }
  *density = d;
  return p;
}

// The largest shape the library's incomplete beta function takes.
constexpr double kBetaShapeMost = 2147483647.0;

// I(y; a, b) given y and 1 - y, each formed directly: from y where the
// series or fraction runs on y itself, else as 1 - I(1 - y; b, a). Passing
// y near 1 would let the complement be taken from the rounded y, which
// loses the relative accuracy of 1 - y (and of the tail built on it).
double ibeta_split(double y, double yc, double a, double b) {
  double p, d;
  const double s = a + b;
  const bool direct = !(s * y > a + 2 * std::sqrt(a * b / (s + 1)) || (s + 6) * y > a + 3);
  if (direct) return zibeta(y, a, b, &p, &d) != 0 ? kNaN : p;
  return zibeta(yc, b, a, &p, &d) != 0 ? kNaN : 1 - p;
}

// P(T <= x) = I(df/(df + x^2); df/2, 1/2)/2 for x <= 0, and 1 less it
// above 0.
double probt(double x, double df) {
  if (!(df > 0)) return kNaN;
  if (df / 2 > 2147483647.0) {
    // Beyond the incomplete beta's shapes: the normal law with its 1/df
    // term, Phi(x) - phi(x) (x^3 + x) / (4 df); the next is below 1e-19.
    return probnorm(x) - npdf(x) * (x * x * x + x) / (4 * df);
  }
  const double x2 = x * x;
  if (std::isinf(x2)) return x > 0 ? 1 : 0;
  const double tail = ibeta_split(df / (df + x2), x2 / (df + x2), df / 2, 0.5);
  return tail != tail ? tail : x > 0 ? 1 - 0.5 * tail : 0.5 * tail;
}

// P(F <= x) with n and m degrees of freedom: I(n x/(n x + m); n/2, m/2).
double probf(double x, double n, double m) {
  const double den = n * x + m;
  if (std::isinf(den)) return 1;
  if (n / 2 > kBetaShapeMost || m / 2 > kBetaShapeMost) return gamma_ratio_lower(n / 2, m / 2, x);
  return ibeta_split(n * x / den, m / den, n / 2, m / 2);
}

}  // namespace

const FnInfo& fn_info(int f) { return kFns[f]; }

int find_function(std::string_view name) {
  if (name.empty() || name[0] == '@') return -1;
  for (int f = 0; f < kFnCount; ++f)
    if (name == kFns[f].name) return f;
  if (name == "ARCTAN") return kFnAtan;
  return -1;
}

double eval_fn(int f, double a, double b, double c) {
  switch (f) {
    case kFnExp: return exp_scalar(a);
    case kFnLog: return a > 0 ? std::log(a) : kNaN;
    case kFnLog10: return a > 0 ? std::log10(a) : kNaN;
    case kFnLog2: return a > 0 ? std::log2(a) : kNaN;
    case kFnSqrt: return fn_sqrt(a);
    case kFnAbs: return std::fabs(a);
    case kFnSin: return fn_sin(a);
    case kFnCos: return fn_cos(a);
    case kFnTan: return std::tan(a);
    case kFnArsin: return std::fabs(a) <= 1 ? std::asin(a) : kNaN;
    case kFnArcos: return std::fabs(a) <= 1 ? std::acos(a) : kNaN;
    case kFnAtan: return std::atan(a);
    case kFnSinh: return std::sinh(a);
    case kFnCosh: return std::cosh(a);
    case kFnTanh: return std::tanh(a);
    case kFnInt: return std::trunc(a);
    case kFnRound: return std::round(a);
    case kFnCeil: return std::ceil(a);
    case kFnFloor: return std::floor(a);
    case kFnSign: return a > 0 ? 1.0 : a < 0 ? -1.0 : 0.0;
    case kFnGamma: return (a <= 0 && a == std::floor(a)) ? kNaN : std::tgamma(a);
    case kFnLgamma:
      if (a > 0) return zlgamma(a);
      return a == std::floor(a) ? kNaN : std::lgamma(a);
    case kFnDigamma: return polygamma(0, a);
    case kFnTrigamma: return polygamma(1, a);
    case kFnProbnorm: return probnorm(a);
    case kFnProbit: return probit(a);
    case kFnErf: return zferf(a);
    case kFnErfc: return a > 1 ? std::erfc(a) : zferfc(a);  // the tail to full relative precision
    case kFnNpdf: return npdf(a);
    case kFnMissing: return 0;  // the missing case is handled before the call
    case kFnMod: return b != 0 ? std::fmod(a, b) : kNaN;
    case kFnPolyg: return polygamma(static_cast<int>(a), b);
    case kFnProbchi: return probchi_lower(a, b);
    case kFnProbgam:
      if (!(b > 0)) return kNaN;
      if (a < 0) return 0;
      return gamma_lower(a, b);
    case kFnProbt: return probt(a, b);
    case kFnBeta: return a > 0 && b > 0 ? std::exp(zlbeta(a, b)) : kNaN;
    case kFnLbeta: return a > 0 && b > 0 ? zlbeta(a, b) : kNaN;
    case kFnDgamma: return a > 0 && b > 0 ? std::exp(log_density_gamma(a, b)) : kNaN;
    case kFnDchi: return a > 0 && b > 0 ? 0.5 * std::exp(log_density_gamma(a / 2, b / 2)) : kNaN;
    case kFnDt: return dt(a, b);
    case kFnRound2: return b > 0 ? std::round(a / b) * b : kNaN;
    case kFnProbbeta3: {
      double d;
      if (!(b > 0 && c > 0)) return kNaN;
      if (a <= 0) return a < 0 ? 0.0 : 0.0;
      if (a >= 1) return 1;
      if (b > kBetaShapeMost || c > kBetaShapeMost) return gamma_ratio_lower(b, c, a / (1 - a) * c / b);
      return beta_prob(a, b, c, &d);
    }
    case kFnProbf3: {
      if (!(b > 0 && c > 0)) return kNaN;
      if (a <= 0) return 0;
      return probf(a, b, c);
    }
    case kFnDbeta3: {
      double d;
      if (!(b > 0 && c > 0) || a <= 0 || a >= 1) return kNaN;
      beta_prob(a, b, c, &d);
      return d;
    }
    case kFnDf3: {
      double d;
      if (!(b > 0 && c > 0) || a <= 0) return kNaN;
      const double y = b * a / (b * a + c);
      beta_prob(y, b / 2, c / 2, &d);
      return d * b * c / ((b * a + c) * (b * a + c));
    }
    default:
      return kNaN;
  }
}

int fn_partial(Compiler& c, int f, int a, int b, int cc, int k, int self) {
  auto K = [&](double v) { return c.konst(v); };
  auto mul = [&](int x, int y) { return c.mk(Op::Mul, x, y); };
  auto div = [&](int x, int y) { return c.mk(Op::Div, x, y); };
  auto add = [&](int x, int y) { return c.mk(Op::Add, x, y); };
  auto sub = [&](int x, int y) { return c.mk(Op::Sub, x, y); };
  if (k > 0) {
    switch (f) {
      case kFnMod: return c.mk(Op::Neg, c.fn(kFnInt, div(a, b)));
      case kFnRound2: return K(0);
      case kFnPolyg: return c.fn(kFnPolyg, add(a, K(1)), b);
      case kFnBeta:
        return mul(self, sub(c.fn(kFnDigamma, b), c.fn(kFnDigamma, add(a, b))));
      case kFnLbeta: return sub(c.fn(kFnDigamma, b), c.fn(kFnDigamma, add(a, b)));
      default: return -1;  // derivatives with respect to shapes are not available
    }
  }
  switch (f) {
    case kFnExp: return self;
    case kFnLog: return div(K(1), a);
    case kFnLog10: return div(K(1 / std::log(10.0)), a);
    case kFnLog2: return div(K(1 / std::log(2.0)), a);
    case kFnSqrt: return div(K(0.5), self);
    case kFnAbs: return c.mk(Op::Select, c.mk(Op::Ge, a, K(0)), K(1), K(-1));
    case kFnSin: return c.fn(kFnCos, a);
    case kFnCos: return c.mk(Op::Neg, c.fn(kFnSin, a));
    case kFnTan: return add(K(1), mul(self, self));
    case kFnArsin: return div(K(1), c.fn(kFnSqrt, sub(K(1), mul(a, a))));
    case kFnArcos: return div(K(-1), c.fn(kFnSqrt, sub(K(1), mul(a, a))));
    case kFnAtan: return div(K(1), add(K(1), mul(a, a)));
    case kFnSinh: return c.fn(kFnCosh, a);
    case kFnCosh: return c.fn(kFnSinh, a);
    case kFnTanh: return sub(K(1), mul(self, self));
    case kFnInt: case kFnRound: case kFnCeil: case kFnFloor: case kFnSign: case kFnMissing:
    case kFnRound2:
      return K(0);
    case kFnGamma: return mul(self, c.fn(kFnDigamma, a));
    case kFnLgamma: return c.fn(kFnDigamma, a);
    case kFnDigamma: return c.fn(kFnTrigamma, a);
    case kFnBeta: return mul(self, sub(c.fn(kFnDigamma, a), c.fn(kFnDigamma, add(a, b))));
    case kFnLbeta: return sub(c.fn(kFnDigamma, a), c.fn(kFnDigamma, add(a, b)));
    case kFnTrigamma: return c.fn(kFnPolyg, K(2), a);
    case kFnPolyg: return -1;
    case kFnProbnorm: return c.fn(kFnNpdf, a);
    case kFnNpdf: return c.mk(Op::Neg, mul(a, self));
    case kFnProbit: return div(K(1), c.fn(kFnNpdf, self));
    case kFnErf: return mul(K(2 / std::sqrt(M_PI)), c.fn(kFnExp, c.mk(Op::Neg, mul(a, a))));
    case kFnErfc: return mul(K(-2 / std::sqrt(M_PI)), c.fn(kFnExp, c.mk(Op::Neg, mul(a, a))));
    case kFnMod: return K(1);
    case kFnProbchi: return c.fn(kFnDchi, a, b);
    case kFnDchi:
      return mul(self, sub(div(sub(div(b, K(2)), K(1)), a), K(0.5)));
    case kFnProbgam: return c.fn(kFnDgamma, a, b);
    case kFnDgamma: return mul(self, sub(div(sub(b, K(1)), a), K(1)));
    case kFnProbt: return c.fn(kFnDt, a, b);
    case kFnDt:
      return mul(self, c.mk(Op::Neg, div(mul(add(b, K(1)), a), add(b, mul(a, a)))));
    case kFnProbbeta3: return c.fn(kFnDbeta3, a, b, cc);
    case kFnDbeta3:
      return mul(self, sub(div(sub(b, K(1)), a), div(sub(cc, K(1)), sub(K(1), a))));
    case kFnProbf3: return c.fn(kFnDf3, a, b, cc);
    case kFnDf3: {
      // d/dx log f = (n/2 - 1)/x - (n + d)/2 * n / (d + n x)
      const int t1 = div(sub(div(b, K(2)), K(1)), a);
      const int t2 = div(mul(div(add(b, cc), K(2)), b), add(cc, mul(b, a)));
      return mul(self, sub(t1, t2));
    }
    default:
      return -1;
  }
}

}  // namespace qor::host::cmp
