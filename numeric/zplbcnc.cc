// Noncentral chi-square distribution. The distribution function sums the
// Poisson mixture of incomplete gamma functions outward from a start index
// on both sides at once; the noncentrality comes from a normal start, false
// position on the Wilson-Hilferty deviate and Newton steps; the log-scale
// tails use the same series carried with a log offset, or the integral of
// the density (through ln I_nu) when the series fails.
#include "numeric/zplbcnc.h"

#include <cmath>

#include "frame/missing.h"
#include "numeric/zhrdys.h"
#include "numeric/zibess.h"
#include "numeric/zigamma.h"
#include "numeric/zlgamma.h"
#include "numeric/zloggam.h"

namespace {

// Computes noncentral chi-square probabilities, solves them for the noncentrality, and forms log
// tails and the log density. zplbcnc gives the plain probabilities, and zncc calls it twice in
// each Newton pass. zlogcnc leads the log side: it fills the work fields of the record, then uses
// zsercnc or zintcnc, whose integrator calls back into fntrcnc through that record. zplbcnc and
// zsercnc walk the same recurrences from start_index, so a change to one walk usually belongs in
// the other.
constexpr double kMaxDouble = 1.7976931348623157e308;
constexpr double kUnderflowExponent = -708.3964185;
constexpr double kLnSqrt2Pi = 0.9189385332046728;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kBig = 1.3407807929943e154;
constexpr int kMaxFalsePositionSteps = 200;

// A NaN fails the first comparison and comes out as 0.
double clamp_unit(double p) {
  p = (p >= 0.0) ? p : 0.0;
  return (p <= 1.0) ? p : 1.0;
}

// Start index of the outward sum on the gamma scale (X, A, L); -1 when it
// exceeds the 32-bit range.
double start_index(double x_half, double a, double l) {
  if (l == 0.0) return 0.0;
  const double s = a + l;
  const double r = l / s;
  const double v = (1.0 + r) * 0.11111111111 / s;
  const double c = (x_half == 0.0) ? 0.0 : std::pow(x_half / s, 0.333333);
  double z = -1.2 * r * (c - (1.0 - v)) / std::sqrt(v);
  // The floor of 1 also catches a NaN and keeps the start below l. A point far below the mean
  // gives a larger z and so a smaller start index.
  if (!(z >= 1.0)) z = 1.0;
  // With l = 4 and z = 1 this is trunc(4 / 1.25) = 3.
  const double k = std::trunc(l / (1.0 + 0.5 * z / std::sqrt(l)));
  return k > 2147483647.0 ? -1.0 : k;
}

// ln of X^g e^-X / Gamma(g + 1).
double log_gamma_term(double x_half, double g) {
  // Above 15 the Stirling form is used: the large parts of g ln X, X and ln Gamma are paired as
  // ln(X / g1) and X - g1, so they do not cancel as separate big numbers.
  if (g <= 15.0) return g * std::log(x_half) - x_half - zlgamma(g + 1.0);
  const double g1 = g + 1.0;
  return (g1 - 0.5) * std::log(x_half / g1) - (x_half - g1) - 0.5 * std::log(x_half) -
         kLnSqrt2Pi - zlgbern(g1);
}

// ln(e^a + e^b) and ln(e^a - e^b) (a > b for the difference), around the
// larger log.
double log_sum(double a, double b) {
  // Factoring out the larger log keeps the argument of exp at or below zero, so it cannot
  // overflow.
  return a > b ? a + zln1px(std::exp(b - a)) : b + zln1px(std::exp(a - b));
}
double log_difference(double a, double b) { return a + zln1px(-std::exp(b - a)); }

// Hastings' rational approximation of the normal quantile.
double hastings_quantile(double p) {
  // Works on the smaller tail and restores the sign at the end. The result only seeds the search
  // in zncc, so modest accuracy is enough.
  const double q = (p < 0.5) ? p : 1.0 - p;
  const double t = std::sqrt(-2.0 * std::log(q));
  const double z = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                           (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
  return (p <= 0.5) ? -z : z;
}

// Adapts fntrcnc to the integrator's callback signature; context must be the LogNcChisq that
// zintcnc stored in the spec.
int integrand_entry(double t, void* context, double* value) {
  return fntrcnc(t, static_cast<LogNcChisq*>(context), value);
}

}  // namespace

int32_t zplbcnc(double x, double df, double lambda, double* lower, double* upper) {
  *lower = *upper = qor_missing_value('.');
  if (x < 0.0 || !(df > 0.0) || lambda < 0.0) return 1;
  if (x == 0.0) {
    *lower = 0.0;
    *upper = 1.0;
    return 0;
  }
  // On the gamma scale all three arguments are halved, and mixture component j is the incomplete
  // gamma with shape a + j.
  const double xh = x / 2.0, a = df / 2.0, l = lambda / 2.0;
  const double k = start_index(xh, a, l);
  if (k < 0.0) return 1;
  double density;
  // The central tails at shape a + k are the base value. The walk below adds only the weighted
  // differences of the other components from it, which works because the Poisson weights sum to 1.
  if (zigamma(xh, a + k, lower, upper, &density) != 0) return 1;
  if (l == 0.0) return 0;

  const double g = a + k;
  const double log_term = log_gamma_term(xh, g);
  const double log_weight = k * std::log(l) - zlgamma(k + 1.0) - l;
  // Both logs are at most about zero, so testing their sum also keeps each separate exp above
  // underflow.
  if (log_term + log_weight <= kUnderflowExponent) return 1;

  const double term0 = std::exp(log_term), weight0 = std::exp(log_weight);
  double term_down = term0, weight_down = weight0, run_down = 0.0;
  double term_up = term0, weight_up = weight0, run_up = 0.0;
  double sum = 0.0;
  int64_t j_down = static_cast<int64_t>(k), j_up = static_cast<int64_t>(k);
  for (int terms = 0;;) {
    double c_down = 0.0;
    if (j_down > 0) {
      --j_down;
      // T(g) = X^g e^-X / Gamma(g + 1) is the drop in the incomplete gamma from shape g to g + 1.
      // Stepping down, the running sum of T is the amount by which component j exceeds component
      // k.
      term_down *= (a + j_down + 1.0) / xh;  // T(A + j)
      run_down += term_down;
      weight_down *= (j_down + 1.0) / l;
      c_down = weight_down * run_down;
      ++terms;
    }
    ++j_up;
    // The term is added before it advances, because the drop from shape a + k to a + k + 1 is T(a
    // + k) itself. Upper components are smaller than the base, hence the minus sign on c_up in the
    // sum.
    run_up += term_up;  // T(A + j - 1)
    term_up *= xh / (a + j_up);
    weight_up *= l / j_up;
    const double c_up = weight_up * run_up;
    ++terms;
    sum += c_down - c_up;
    if (c_down + c_up <= 1.110223024625157e-16 * std::fabs(sum)) break;
    // Both directions draw on one count, so a large k leaves about 500 steps each way.
    if (terms >= 1000) return -1;
  }
  *lower = clamp_unit(*lower + sum);
  *upper = 1.0 - *lower;
  return 0;
}

// Zero in lambda marks the approximate noncentrality for deviate z. For x = df = 10, lambda = 0
// and z = 0, v is 0.0222 and the result is sqrt(v), about 0.149.
double norm_a(double x, double df, double lambda, double z) {
  const double s = df + lambda;
  const double v = (lambda / s + 1.0) * 0.222222 / s;
  return (std::pow(x / s, 0.333333333) - (1.0 - v)) / std::sqrt(v) - z;
}

int32_t zncc(double x, double df, double p, double* lambda) {
  if (x <= 0.0 || !(df > 0.0)) return 1;
  if (p == 0.0 || p > 0.999999999999) {
    *lambda = kMaxDouble;
    return 1;
  }
  *lambda = qor_missing_value('.');
  double central, upper, density;
  // The distribution function falls as lambda grows, so its value at lambda = 0 is the largest
  // reachable and a p above it has no solution.
  if (zigamma(x / 2.0, df / 2.0, &central, &upper, &density) != 0 || central < p) return 1;
  if (central == p) {
    *lambda = 0.0;
    return 0;
  }
  // Start: false position on the normal deviate, anchored at lambda = 0.
  const double floor_value = 2.0 * std::log(central / p);
  double lam = floor_value > 1.0 ? floor_value : 1.0;
  const double z = hastings_quantile(p);
  const double f0 = norm_a(x, df, 0.0, z);
  for (int step = 0; step < kMaxFalsePositionSteps; ++step) {
    // Zero of the line through (0, f0) and (lam, current deviate). With f0 = 2, lam = 4 and a
    // deviate of -1, next is 8/3.
    const double next = lam * f0 / (f0 - norm_a(x, df, lam, z));
    // A NaN or a value under the bound ends the search and keeps the last usable lam.
    if (!(next >= floor_value)) break;
    const bool settled = std::fabs(next - lam) <= 1.0;
    lam = next;
    if (settled) break;
  }
  // Newton refinement on P(X <= x) as a function of lambda; its derivative
  // is half the difference of the distribution functions at df + 2 and df.
  double previous = kMaxDouble;
  for (int pass = 1; pass <= 30; ++pass) {
    double f1, f2, u;
    if (zplbcnc(x, df, lam, &f1, &u) != 0 || zplbcnc(x, df + 2.0, lam, &f2, &u) != 0) return 1;
    if (f1 == 0.0 && f2 == 0.0) return 1;
    // Settling is judged by the change in f1 between passes, not by its distance from p; the huge
    // initial previous rules out settling on pass 1.
    if (std::fabs(f1 - previous) < 1e-7 * p) {
      *lambda = lam;
      return pass <= 29 ? 0 : 1;
    }
    if (pass == 1) {
      // The first step is Newton on ln P, which copes better with a start where f1 and p differ by
      // a large factor.
      lam += (2.0 * f1 / (f2 - f1)) * std::log(p / f1);
    } else {
      // f2 is below f1, so f1 above p raises lam: f1 = 0.30, f2 = 0.20 and p = 0.25 add 1.
      lam -= 2.0 * (f1 - p) / (f2 - f1);
    }
    previous = f1;
  }
  *lambda = lam;
  return 1;
}

int32_t zldncnc(double x, double df, double lambda, double* out) {
  // The Bessel form divides by lambda, so the central case goes through the gamma density; ln 2
  // accounts for the change of variable from x/2 to x.
  if (lambda == 0.0) {
    double log_density;
    if (zldngam(x / 2.0, df / 2.0, &log_density) != 0) return 1;
    *out = log_density - kLn2;
    return 0;
  }
  const double nu = df / 2.0 - 1.0;
  const double z = std::sqrt(lambda * x);
  BesselRequest request{};
  request.x = z;
  request.order = nu;
  request.form = 2;
  if (zbess(&request) != 0) return 1;
  // Since (x + lambda)/2 = z + d^2/2, the exponent is split so that -z offsets the growth of ln
  // I_nu for large z.
  const double d = std::sqrt(lambda) - std::sqrt(x);
  *out = (nu / 2.0) * std::log(x / lambda) - d * d / 2.0 + request.result - z - kLn2;
  return 0;
}

int32_t zsercnc(LogNcChisq* r) {
  const double xh = r->x / 2.0, a = r->df / 2.0, l = r->lambda / 2.0;
  const double k = start_index(xh, a, l);
  if (k < 0.0) return 1;
  LogGammaTails central{};
  central.x = xh;
  central.a = a + k;
  central.tolerance = r->tolerance;
  if (zloggam(&central) != 0) return 1;
  if (l == 0.0) {
    r->log_lower = central.log_lower;
    r->log_upper = central.log_upper;
    r->log_density = central.log_density - kLn2;
    return 0;
  }
  // The gamma density at shape g times X/g is T(g), the same start term as in zplbcnc.
  const double log_term = central.log_density + std::log(xh / (a + k));
  const double log_weight = k * std::log(l) - zlgamma(k + 1.0) - l;
  // A log term of -1234.6 gives offset -1234 and fraction -0.6, so the walk starts from e^-0.6
  // even where T itself would underflow.
  double offset = std::trunc(log_term);
  const double fraction = log_term - offset;
  if (log_weight + fraction <= kUnderflowExponent) return 1;

  // Running values relative to e^offset; the Poisson weights are absolute.
  const double term0 = std::exp(fraction), weight0 = std::exp(log_weight);
  double term_down = term0, weight_down = weight0, run_down = 0.0;
  double term_up = term0, weight_up = weight0, run_up = 0.0;
  double sum = 0.0;
  int64_t j_down = static_cast<int64_t>(k), j_up = static_cast<int64_t>(k);
  for (int terms = 0;;) {
    double c_down = 0.0;
    if (j_down > 0) {
      --j_down;
      term_down *= (a + j_down + 1.0) / xh;
      run_down += term_down;
      weight_down *= (j_down + 1.0) / l;
      c_down = weight_down * run_down;
      ++terms;
    }
    ++j_up;
    run_up += term_up;
    term_up *= xh / (a + j_up);
    weight_up *= l / j_up;
    const double c_up = weight_up * run_up;
    ++terms;
    sum += c_down - c_up;
    // Terms, running sums and the total are all linear in e^offset, so they must be divided
    // together and ln d moved into the offset. The Poisson weights stay as they are.
    if (term_down > kBig || term_up > kBig) {
      const double d = run_down > run_up ? run_down : run_up;
      term_down /= d;
      term_up /= d;
      run_down /= d;
      run_up /= d;
      sum /= d;
      offset += std::log(d);
    }
    if (c_down + c_up <= r->tolerance * std::fabs(sum)) break;
    if (terms >= 1000) return -1;
  }
  // No correction remains, and its logarithm would not exist, so the central tails stand.
  if (sum == 0.0) {
    r->log_lower = central.log_lower;
    r->log_upper = central.log_upper;
    return 0;
  }
  const double log_sum_size = offset + std::log(std::fabs(sum));
  if (sum > 0.0) {
    // The correction moves probability from one tail to the other; the tail that shrinks must
    // exceed it, or its logarithm is undefined.
    if (!(central.log_upper > log_sum_size)) return 1;
    r->log_lower = log_sum(central.log_lower, log_sum_size);
    r->log_upper = log_difference(central.log_upper, log_sum_size);
  } else {
    if (!(central.log_lower > log_sum_size)) return 1;
    r->log_lower = log_difference(central.log_lower, log_sum_size);
    r->log_upper = log_sum(central.log_upper, log_sum_size);
  }
  return 0;
}

int32_t fntrcnc(double t, LogNcChisq* r, double* value) {
  SeriesSpec* s = r->integration;
  s->end_code = 0;
  const double z = r->root_lambda * std::sqrt(t);
  BesselRequest request{};
  request.x = z;
  request.order = r->half_order;
  request.form = 2;
  if (zbess(&request) != 0) return 1;
  const double d = r->root_lambda - std::sqrt(t);
  const double l =
      request.result - z + r->quarter_order * std::log(t / r->lambda) - d * d / 2.0;
  // The shared exponent only rises, which keeps the value below 0.5. For l = 12.3 it becomes 13
  // and the value is 0.5 e^-0.7, about 0.25.
  if (l > s->current_exponent) {
    if (std::fabs(l) > 2147483646.0) return 1;
    s->current_exponent = static_cast<int32_t>(l) + 1;
  }
  *value = 0.5 * std::exp(l - s->current_exponent);
  return 0;
}

// Needs lower_first, half_order, quarter_order and root_lambda already set, as zlogcnc does before
// calling.
int32_t zintcnc(LogNcChisq* r) {
  SeriesSpec spec{};
  if (r->lower_first == 0) {
    spec.kind = 2;
    spec.lower_limit = r->x;
    spec.centre = (r->x + 1.0 > r->lambda) ? r->x + 1.0 : r->lambda;
  } else {
    spec.kind = 3;
    spec.lower_limit = 0.0;
    spec.upper_limit = r->x;
    spec.centre = 0.999 * r->x;
  }
  spec.initial_step = 1.0;
  spec.tolerance = r->tolerance;
  spec.relative_only = 1;
  spec.halving_limit = 10;
  spec.end_code = 1;
  spec.scaled = 1;
  spec.base = 2.718281828459045;
  spec.sum_exponent = -100000;
  // Starts at the bottom of the range so that ordinary log values raise it at the first
  // evaluation.
  spec.current_exponent = -2147483647;
  spec.context = r;
  spec.integrand = integrand_entry;
  // fntrcnc reaches the spec through this pointer, so it must be set before the integration and
  // cleared after it, as spec lives on this stack frame.
  r->integration = &spec;
  double integral;
  const int rc = zhrdys(&spec, &integral);
  r->integration = nullptr;
  if (rc != 0 || !(integral > 0.0)) return 1;
  // Undoes the scaling: exponent -800 and integral 0.25 give about -801.39. A positive result is
  // no log probability and is rejected.
  const double tail = spec.current_exponent + std::log(integral);
  if (tail > 0.0) return 1;
  const double other = zln1px(-std::exp(tail));
  if (r->lower_first) {
    r->log_lower = tail;
    r->log_upper = other;
  } else {
    r->log_upper = tail;
    r->log_lower = other;
  }
  return 0;
}

int32_t zlogcnc(LogNcChisq* r) {
  if (r->x <= 0.0 || r->df < 1e-08 || r->lambda < 0.0) return 1;
  // The negated test also replaces a NaN tolerance.
  if (!(r->tolerance >= 5.551115123125785e-16)) r->tolerance = 5.551115123125785e-16;
  if (r->lambda == 0.0) {
    LogGammaTails central{};
    central.x = r->x / 2.0;
    central.a = r->df / 2.0;
    central.tolerance = r->tolerance;
    const int rc = zloggam(&central);
    r->log_lower = central.log_lower;
    r->log_upper = central.log_upper;
    r->log_density = central.log_density - kLn2;
    return rc;
  }
  r->half_order = r->df / 2.0 - 1.0;
  r->quarter_order = r->half_order / 2.0;
  r->root_lambda = std::sqrt(r->lambda);
  const double s = r->df + r->lambda;
  const double v = (1.0 + r->lambda / s) * 0.2222222222222222 / s;
  const double z = (std::sqrt(r->x / s) - (1.0 - v)) / std::sqrt(v);
  // Only zintcnc reads this flag; the series forms both tails itself.
  r->lower_first = (z <= -2.0) ? 1 : 0;
  // Stays 1 when neither request bit is set. When tails are requested, their return code replaces
  // that of the density.
  int32_t rc = 1;
  if (r->requests & 2) rc = zldncnc(r->x, r->df, r->lambda, &r->log_density);
  if (!(r->requests & 1)) return rc;
  if (r->lambda <= 500.0) {
    rc = zsercnc(r);
    if (rc == 0) return 0;
  }
  return zintcnc(r);
}
