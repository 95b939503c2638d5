// Log-scale incomplete gamma and beta functions. The gamma tails come from
// the series and continued fractions of numeric/zigamma.cc carried on the
// log scale, an asymptotic series far in the upper tail, the normal
// approximation for huge shapes, and as the last resort the integral of the
// density by zhrdys with the integrand scaled by powers of e.
#include "numeric/zloggam.h"

#include <cmath>

#include "numeric/contfrac.h"
#include "numeric/zferf.h"
#include "numeric/zhrdys.h"
#include "numeric/zlgamma.h"

namespace {

// Outside the normal approximations, one tail is found as the log density plus the log of a sum,
// fraction or integral, and the other follows as ln(1 - e^t). zloggam starts with zasgam or zbsgam
// and turns to zintgam on failure; zlogbet runs zcnfbet, then for large shapes a normal
// approximation. The caller's record carries inputs, work values and results between the helpers.
// Shapes below 1 are raised by 1 for the calculation: the gamma routines put a back on exit, the
// beta one leaves it raised.
constexpr double kMinTolerance = 5.551115123125785e-16;
constexpr double kMaxDouble = 1.7976931348623157e308;
constexpr double kLnSqrt2Pi = 0.9189385332046728;

// ln(1 - e^t) for t <= 0.
double log_one_minus_exp(double t) { return zln1px(-std::exp(t)); }

// Lower tail series sum (over the density); fails at 920 terms.
int zsergam(LogGammaTails* r) {
  const double x = r->x, a = r->a;
  // P(a, x) / density = x/a (1 + x/(a+1) + x^2/((a+1)(a+2)) + ...). zbsgam calls this with x <= a,
  // so the terms shrink from the start. For a = x = 1 the sum tends to e - 1, and times the
  // density 1/e that is 1 - 1/e.
  double term = x / a, s = term;
  for (int n = 1; n < 920; ++n) {
    term *= x / (a + n);
    s += term;
    if (term <= r->tolerance * s) {
      r->tail_work = s;
      r->method = 0;
      return 0;
    }
  }
  return 1;
}

// Upper tail continued fraction (over the density).
int zcnf1gm(LogGammaTails* r) {
  const double x = r->x, a = r->a;
  // Set before the fraction runs, so the value stays in the record even when zintgam has to supply
  // the result.
  r->method = 3;
  return qor::numeric_internal::gamma_upper_fraction(x, a, 399, r->tolerance, &r->tail_work) ? 0 : 1;
}

// Lower tail continued fraction (over the density), for huge shapes.
int zcnf2gm(LogGammaTails* r) {
  const double x = r->x, a = r->a;
  r->method = 4;
  return qor::numeric_internal::gamma_lower_fraction(x, a, 399, r->tolerance, &r->tail_work) ? 0 : 1;
}

// Wilson-Hilferty normal deviate without correction; log tails on the
// normal scale.
int lwilhil(LogGammaTails* r) {
  r->method = 2;
  const double ratio = r->x / r->a;
  // The cube root of x/a is close to normal with mean 1 - 1/(9a) and variance 1/(9a). At x = a =
  // 1e8, z is 1/(3 sqrt(a)) = 3.3e-5, just above the median.
  const double z = (std::cbrt(ratio) - (1.0 - 1.0 / (9.0 * r->a))) * std::sqrt(9.0 * r->a);
  return zlognrm(z, &r->log_lower, &r->log_upper, &r->log_density);
}

// Series and fractions on the log scale.
int zbsgam(LogGammaTails* r) {
  const double a_in = r->a;
  const bool raised = a_in < 1.0;
  if (raised) {
    // The unraised shape is kept for the record; the recurrence between a and a + 1 below brings
    // the results back to it.
    r->shape_less_one = a_in;
    r->a = a_in + 1.0;
  } else {
    r->shape_less_one = a_in - 1.0;
  }
  const double x = r->x, a = r->a;
  double log_density;
  if (a >= 10.0 && std::fabs(x / a - 1.0) <= 0.3)
    log_density =
        (a - 1.0) * std::log(x / a) - 0.5 * std::log(a) + (a - x) - zlgbern(a) - kLnSqrt2Pi;
  else
    log_density = (a - 1.0) * std::log(x) - x - zlgamma(a);
  const bool lower = x <= a || x <= 1.0;
  int rc;
  // For shapes this large the series could need far more than 920 terms, so the normal form covers
  // a band about the mode and the fractions take the rest.
  if (a < 10000000.0) {
    rc = lower ? zsergam(r) : zcnf1gm(r);
  } else if (std::fabs(x - a) <= 0.7 * std::sqrt(a) + 0.02 * a) {
    rc = lwilhil(r);
    r->a = a_in;
    return rc;
  } else {
    rc = lower ? zcnf2gm(r) : zcnf1gm(r);
  }
  if (rc != 0) {
    // a must be put back before failing, since zintgam starts from the record's a and raises it
    // itself.
    r->a = a_in;
    return 1;
  }
  const double s = r->tail_work;
  double tail;
  // With d the density for a + 1, P(a, x) = P(a+1, x) + d and Q(a, x) = Q(a+1, x) - d, hence s + 1
  // and s - 1. For a = 0.5, x = 2: d = 0.21596 and s = 1.21069, so Q = 0.21069 d = 0.0455.
  if (raised) {
    if (lower) {
      tail = zln1px(s) + log_density;
    } else {
      // The subtraction left nothing, and ln 0 would follow; failing here hands the case to the
      // integral.
      if (s == 1.0) {
        r->a = a_in;
        return 1;
      }
      tail = std::log(s - 1.0) + log_density;
    }
    // Turns the density for a + 1 into that for a by the factor a/x. It has to come after the
    // tail, which is relative to the raised density.
    log_density += std::log(a_in) - std::log(x);
  } else {
    tail = std::log(s) + log_density;
  }
  r->log_density = log_density;
  if (lower) {
    r->log_lower = tail;
    r->log_upper = log_one_minus_exp(tail);
  } else {
    r->log_upper = tail;
    r->log_lower = log_one_minus_exp(tail);
  }
  r->a = a_in;
  return 0;
}

// Asymptotic series of the upper tail for x much larger than a.
int zasgam(LogGammaTails* r) {
  const double x = r->x, a = r->a;
  // Q / density = 1 + (a-1)/x + (a-1)(a-2)/x^2 + ... The leading 1 is left out of s so that zln1px
  // can add it without loss. For a whole number a the terms reach 0 and the loop ends: a = 3 stops
  // at k = 3.
  double term = 1.0, s = 0.0;
  int k = 1;
  for (; k < 99; ++k) {
    term *= (a - k) / x;
    s += term;
    if (std::fabs(term) <= 1e-12 * std::fabs(s)) break;
  }
  if (k >= 99) return 1;
  r->log_density = (a - 1.0) * std::log(x) - x - zlgamma(a);
  r->log_upper = r->log_density + zln1px(s);
  r->log_lower = log_one_minus_exp(r->log_upper);
  return 0;
}

// Integrand of zintgam: t^(a-1) e^-t scaled by e^(current exponent).
int fntrgam(double t, void* context, double* value) {
  auto* r = static_cast<LogGammaTails*>(context);
  SeriesSpec* s = r->integration;
  const double l = (r->a - 1.0) * std::log(t) - t;
  // Raises the shared exponent to l cut to a whole number, so the value returned stays at or below
  // e. For l = 12.7 the exponent becomes 12 and the value e^0.7. The range test keeps the cast to
  // int32_t defined.
  if (l > s->current_exponent) {
    if (std::fabs(l) > 2147483647.0) return 1;
    s->current_exponent = static_cast<int32_t>(l);
  }
  *value = std::exp(l - s->current_exponent);
  return 0;
}

// Upper tail as the integral of the density from x to infinity.
int zintgam(LogGammaTails* r) {
  const double a_in = r->a;
  const bool raised = a_in < 1.0;
  if (raised) r->a = a_in + 1.0;
  const double a = r->a, x = r->x;
  r->mode_log = (a - 1.0) * std::log(a) - a;
  SeriesSpec spec{};
  spec.tolerance = r->tolerance;
  spec.kind = 2;
  spec.lower_limit = x;
  spec.relative_only = 1;
  spec.halving_limit = 30;
  spec.end_code = 1;
  spec.initial_step = 1.0 / (std::log(a) > 1.0 ? std::log(a) : 1.0);
  // The centre is the mode a - 1, or 0 if that is negative. When it lies left of x it is moved
  // inside the range: a = 5, x = 10 gives 12 instead of 4.
  spec.centre = (a - 1.0 > 0.0) ? a - 1.0 : 0.0;
  if (spec.centre < x) spec.centre = (1.0 + 1.0 / a) * x;
  spec.scaled = 1;
  spec.base = 2.718281828459045;
  spec.sum_exponent = -100000;
  // Starts at the bottom so that the first ordinary integrand value sets the real scale.
  spec.current_exponent = -2147483647;
  spec.context = r;
  spec.integrand = fntrgam;
  r->integration = &spec;
  double integral;
  const int rc = zhrdys(&spec, &integral);
  // spec lives on this stack frame, so the record must not keep a pointer to it.
  r->integration = nullptr;
  if (rc != 0) {
    r->a = a_in;
    return 1;
  }
  const double lg = zlgamma(a);
  // The integral is in units of e^current_exponent and lacks the factor 1/Gamma(a); both are put
  // in as logs.
  double upper = spec.current_exponent + std::log(integral) - lg;
  double l = (a - 1.0) * std::log(x) - x - lg;
  if (raised) {
    // Q(a, x) = Q(a+1, x) - density needs a positive difference; the negated test turns away NaN
    // as well.
    if (!(upper > l)) {
      r->a = a_in;
      return 1;
    }
    upper += zln1px(-std::exp(l - upper));
    l += std::log(a_in) - std::log(x);
  }
  r->log_upper = upper;
  r->log_lower = log_one_minus_exp(upper);
  r->log_density = l;
  r->a = a_in;
  return 0;
}

}  // namespace

int zloggam(LogGammaTails* r) {
  if (r->x < 0.0 || !(r->a > 1e-9)) return 1;
  // The largest double stands in for infinity here, and returning early keeps ln 0 out of the
  // methods below.
  if (r->x == 0.0) {
    r->log_lower = -kMaxDouble;
    r->log_upper = 0.0;
    r->log_density = (r->a < 1.0) ? kMaxDouble : (r->a == 1.0 ? 0.0 : -kMaxDouble);
    return 0;
  }
  // Written as a negation so that a NaN tolerance is replaced too.
  if (!(r->tolerance >= kMinTolerance)) r->tolerance = kMinTolerance;
  const int rc = (r->x / r->a >= 100.0 && r->a >= 0.5) ? zasgam(r) : zbsgam(r);
  if (rc != 0 && zintgam(r) != 0) return 1;
  // The log of a probability cannot be above 0, so a positive tail counts as failure, though the
  // record has been filled by then.
  if (r->log_lower > 0.0 || r->log_upper > 0.0) return 1;
  return 0;
}

namespace {

// Continued fraction of the incomplete beta on the log scale.
int zcnfbet(LogBetaTails* r) {
  double x = r->x, a = r->a, b = r->b;
  // Taken before any swap or raise, so it belongs to the caller's x, a and b. Swapping does not
  // alter the density.
  r->log_density = (a - 1.0) * std::log(x) + (b - 1.0) * std::log(1.0 - x) - zlbeta(a, b);
  r->saved_x = x;
  r->complement = 1.0 - x;
  r->shape_sum = a + b;
  const double s = a + b;
  r->swapped = 0;
  r->raised = 0;
  // True when x is over two standard deviations above the mean a/s, or above (a+3)/(s+6). Then
  // I_x(a, b) = 1 - I_(1-x)(b, a) is used. For x = 0.9, a = 5, b = 2: 13 * 0.9 = 11.7 > 8, so it
  // works on 0.1, 2, 5.
  if (s * x > a + 2.0 * std::sqrt(a * b / (s + 1.0)) || (s + 6.0) * x > a + 3.0) {
    r->x = r->complement;
    r->complement = r->saved_x;
    r->a = b;
    r->b = a;
    r->swapped = 1;
  }
  x = r->x;
  a = r->a;
  b = r->b;
  r->shape_less_one = a - 1.0;
  if (a < 1.0) {
    r->shape_less_one = a;
    a += 1.0;
    r->a = a;
    r->raised = 1;
  }
  double f = 0.0;
  if (!qor::numeric_internal::beta_fraction(a, b, x, r->tolerance, &f)) return 1;
  // For a raised shape this adds the step from a + 1 back to a: I_x(a, b) = I_x(a+1, b) + x^a
  // (1-x)^b / (a B(a, b)). shape_less_one holds the unraised a and shape_sum the original a + b.
  const double ratio = r->raised
                           ? (f * x * r->shape_sum / a + (1.0 - x)) / r->shape_less_one
                           : f / a;
  r->tail_work = std::log(x) + r->log_density + std::log(ratio);
  return 0;
}

}  // namespace

int zlogbet(LogBetaTails* r) {
  if (!(r->tolerance >= kMinTolerance)) r->tolerance = kMinTolerance;
  r->shape_less_one = r->a - 1.0;
  // Local copies matter: zcnfbet may swap or raise the record's fields, and the normal
  // approximation below needs the caller's values.
  const double a = r->a, b = r->b, x = r->x;
  if (a > 2147483647.0 || b > 2147483647.0 || x < 0.0 || x > 1.0 || !(a > 0.0) || !(b > 0.0))
    return 1;
  if (x == 0.0) {
    if (a != 1.0) return 1;
    r->log_density = std::log(b);
    r->log_lower = -kMaxDouble;
    r->log_upper = 0.0;
    return 0;
  }
  if (x == 1.0) {
    if (b != 1.0) return 1;
    r->log_density = std::log(a);
    r->log_lower = 0.0;
    r->log_upper = -kMaxDouble;
    return 0;
  }
  const int rc = zcnfbet(r);
  if (rc != 0) {
    if ((a > 5000.0 && b > 100.0) || (b > 5000.0 && a > 100.0)) {
      // w is the F ratio matching x, with 2a and 2b degrees of freedom; its cube root is close to
      // normal. It grows with x, so z gives the lower tail directly.
      const double w = b * x / ((1.0 - x) * a);
      const double c = std::cbrt(w);
      const double z = (c * (1.0 - 1.0 / (9.0 * b)) - (1.0 - 1.0 / (9.0 * a))) /
                       std::sqrt(1.0 / (9.0 * a) + c * c / (9.0 * b));
      return zlognrm(z, &r->log_lower, &r->log_upper, &r->log_density);
    }
    return rc;
  }
  // After a swap the fraction computed I_(1-x)(b, a), which is the caller's upper tail.
  if (r->swapped) {
    r->log_upper = r->tail_work;
    r->log_lower = log_one_minus_exp(r->tail_work);
  } else {
    r->log_lower = r->tail_work;
    r->log_upper = log_one_minus_exp(r->tail_work);
  }
  return 0;
}
