// Trapezoidal integration on a transformed axis. Along one side each point
// comes from the previous one by one multiplication (or addition), so a
// sweep costs two exponentials; a halving evaluates only the new midpoints.
#include "numeric/zhrdys.h"

#include <cmath>

namespace {

constexpr double kBig = 1.3407807929943e154;

// base^power by repeated squaring (of 1/base for a negative power).
double integral_power(double base, int64_t power) {
  if (power == 0) return 1.0;
  if (base == 0.0) return power > 0 ? 0.0 : HUGE_VAL;
  // A negative power inverts the base first: base 2 and power -3 give b = 0.5 and n = 3, and r
  // goes from 0.5 to 0.125.
  double b = power > 0 ? base : 1.0 / base;
  uint64_t n = power > 0 ? power : -power;
  double r = 1.0;
  while (n != 0) {  // at most 64 rounds
    if (n & 1u) r *= b;
    b *= b;
    n >>= 1;
  }
  return r;
}

// The base logarithm of the true integral under scaling, else the result.
double current_value(const SeriesSpec* s) {
  if (!s->scaled) return s->result;
  // The logarithm puts estimates held under different exponents on one scale, so zhrdys can still
  // compare them after the integrand has raised its exponent.
  return s->current_exponent + std::log(std::fabs(s->result)) * s->inverse_log_base;
}

// Evaluates one weighted term at *point and advances the point.
int map(double* term, double* point, double multiplier, SeriesSpec* s) {
  double value = 0.0, t = 0.0;
  int rc = 0;
  bool at_end = false;
  const double a = s->lower_limit, b = s->upper_limit;
  switch (s->kind) {
    case 1:
      rc = s->integrand(*point, s->context, &value);
      t = value;
      *point += multiplier;
      break;
    case 2: {
      const double x = a + *point;
      if (x == a) {
        // The point is now so small that a + *point rounds to a. The integrand is not called there
        // and the point stays put, so later calls on this side end here too.
        at_end = true;
        break;
      }
      rc = s->integrand(x, s->context, &value);
      if (!s->abort_flag) t = *point * value;
      *point *= multiplier;
      break;
    }
    case 3: {
      const double v = *point + 1.0;
      const double x = (b * *point + a) / v;
      if (x == a || x == b) {
        at_end = true;
        break;
      }
      rc = s->integrand(x, s->context, &value);
      // The weight point / v^2 is dx/dt without its factor b - a, which is applied to whole sums
      // later.
      if (!s->abort_flag) t = (*point / v / v) * value;
      *point *= multiplier;
      break;
    }
    default:
      at_end = true;
  }
  if (at_end && std::fabs(s->last_term) > std::fabs(s->reference_size) * s->tolerance) {
    *term = 0.0;
    return s->end_code;
  }
  if (*point > kBig || rc != 0) return 1;
  s->last_term = t;
  *term = t;
  return 0;
}

// Sums up to count + 1 terms on one side from start (combined with the
// centre), advancing by multiplier; with stop_when_small it stops once three
// successive terms are negligible and stores the number of terms in count.
int add(int stop_when_small, int32_t* count, double multiplier, double start, SeriesSpec* s) {
  double point = (s->kind == 1) ? start + s->centre : start * s->centre;
  // Large starting values hold back the three-term stop test until a side has terms of its own to
  // judge.
  double previous1 = kBig, previous2 = kBig;
  for (int32_t i = 1; i - 1 <= *count; ++i) {
    double term;
    if (map(&term, &point, multiplier, s) != 0) return 1;
    if (s->abort_flag) return 1;
    // The integrand may have raised the exponent while computing this term, so what was summed
    // before moves to the new unit first: with base 10 and an exponent going from 0 to 2 the
    // factor is 10^-2. The result is included because it holds the centre term or the previous
    // estimate.
    if (s->scaled && s->current_exponent != s->sum_exponent) {
      const double factor = integral_power(
          s->base, static_cast<int64_t>(s->sum_exponent) - s->current_exponent);
      s->sweep_sum *= factor;
      s->result *= factor;
      previous1 *= factor;
      previous2 *= factor;
      s->sum_exponent = s->current_exponent;
    }
    s->sweep_sum += term;
    const double size = std::fabs(term);
    if (stop_when_small &&
        size + previous1 + previous2 <= std::fabs(s->tolerance_third * s->sweep_sum)) {
      *count = i;
      return 0;
    }
    if (std::fabs(s->sweep_sum) > kBig) {
      s->abort_flag = 1;
      return 1;
    }
    previous2 = previous1;
    previous1 = size;
  }
  return 0;
}

}  // namespace

int shaccum(int first, SeriesSpec* s) {
  s->step = s->next_step;
  const double a = s->lower_limit, b = s->upper_limit;
  // The centre is converted in place, so a second call with first nonzero would convert it twice
  // unless the caller sets it anew.
  if (first) {
    if (s->kind == 2) {
      s->centre -= a;
      if (!(s->centre > 0.0)) s->centre = s->initial_step;
    } else if (s->kind == 3) {
      s->width = b - a;
      if (std::fabs(s->centre - b) < std::fabs(b) * 1.053671212772351e-8) {
        s->centre = 1.0;
      } else {
        // Inverts x = (b p + a) / (p + 1): for a = 0, b = 10 and a centre of 2 this gives 2/8 =
        // 0.25, which map turns back into 2.5/1.25 = 2. The fallback 1 stands for the midpoint.
        s->centre = (s->centre - a) / (b - s->centre);
        if (s->centre < 0.0) s->centre = 1.0;
      }
    }
  }
  double point = s->centre;
  if (map(&s->result, &point, 1.0, s) != 0) return 1;
  if (s->scaled) s->sum_exponent = s->current_exponent;
  if (std::fabs(s->result) < (1.0 / s->tolerance) / 1.7976931348623157e308 || s->abort_flag)
    return 1;
  s->sweep_sum = 0.0;
  s->reference_size = 1.0;
  const bool line = s->kind == 1;
  const double h = s->step;
  if (add(first, &s->positive_count, line ? h : std::exp(h), line ? h : std::exp(h), s) != 0)
    return 1;
  // The positive side's sum becomes the yardstick for the negative side's end test. The sum itself
  // is not reset, so the negative side adds to it.
  s->reference_size = s->sweep_sum;
  if (s->abort_flag) return 1;
  if (add(first, &s->negative_count, line ? -h : std::exp(-h), line ? -h : std::exp(-h), s) != 0 ||
      s->abort_flag)
    return 1;
  s->result = (s->sweep_sum + s->result) * h;
  s->reference_size = s->result;
  if (s->kind == 3) s->result *= s->width;
  return 0;
}

int zhrdys(SeriesSpec* s, double* integral) {
  s->result = 0.0;
  s->negative_count = s->positive_count = 10000;
  s->tolerance_third = s->tolerance * 0.33333333333333;
  const double root_tolerance = std::sqrt(s->tolerance);
  if (s->scaled) s->inverse_log_base = 1.0 / std::log(s->base);
  s->next_step = s->initial_step;
  if (shaccum(1, s) != 0) return 1;

  s->next_step = s->step * 0.5;
  s->halvings = 0;
  int32_t positive = s->positive_count, negative = s->negative_count;
  double current = current_value(s);
  double previous = kBig;
  const bool line = s->kind == 1;
  for (;;) {
    const double change = std::fabs(previous - current);
    // With a tolerance of 1e-10 and an estimate of 2 the bound is 1e-5 * 2 = 2e-5. Under scaling
    // the estimate is a logarithm, and so is the change compared with it.
    const double relative_bound = std::fabs(root_tolerance * current);
    const bool converged = s->relative_only
                               ? change < relative_bound
                               : change < (relative_bound >= s->tolerance ? relative_bound
                                                                          : s->tolerance);
    if (converged) {
      *integral = s->result;
      return 0;
    }
    if (++s->halvings > s->halving_limit || s->abort_flag) return 1;
    s->sweep_sum = 0.0;
    const double h = s->step, half = s->next_step;
    // The midpoints start half a step from the centre and lie a full step apart: with h = 1 they
    // are at distances 0.5, 1.5, 2.5 and so on.
    if (add(0, &positive, line ? h : std::exp(h), line ? half : std::exp(half), s) != 0 ||
        add(0, &negative, line ? -h : std::exp(-h), line ? -half : std::exp(-half), s) != 0 ||
        s->abort_flag)
      return 1;
    s->sweep_sum *= h;
    if (s->kind == 3) s->sweep_sum *= s->width;
    // The result holds the trapezoidal rule at step h and sweep_sum the midpoint rule at the same
    // step; their mean is the trapezoidal rule at h/2. Both must carry the step and, for kind 3,
    // the width before they are averaged.
    s->result = (s->sweep_sum + s->result) * 0.5;
    // The next test compares the estimates before and after this halving.
    previous = current;
    current = current_value(s);
    s->step = s->next_step;
    s->next_step = s->step * 0.5;
    // The next midpoints lie half as far apart, so covering the same stretch takes twice as many.
    positive *= 2;
    negative *= 2;
    if (s->negative_count > 32767 || s->positive_count > 32767) return 1;
    s->negative_count += negative;
    s->positive_count += positive;
    s->relative_change = std::fabs(previous - current) / std::fabs(current);
  }
}
