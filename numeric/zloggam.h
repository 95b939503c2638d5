// Logarithms of both tails and of the density of the gamma and beta laws,
// so that tails far below the smallest double keep their precision. The
// records are the caller's; each routine tries its methods in turn and falls
// back to the next when one fails.
#pragma once

#include <cstdint>

struct SeriesSpec;

// Record of zloggam. The caller sets x, a and tolerance.
struct LogGammaTails {
  double x;                 // the point (in)
  double a;                 // the shape (in); restored before zloggam returns
  double log_lower;         // ln P(a, x) (out)
  double log_upper;         // ln Q(a, x) (out)
  double log_density;       // ln of the gamma(a) density at x (out)
  double tolerance;         // relative tolerance (in); raised to at least 5.55e-16
  double shape_less_one;    // work: a - 1, or the unraised a while a is raised
  double tail_work;         // work: series sum or fraction value of the method in use
  double mode_log;          // work: (a - 1) ln a - a (integration method)
  int32_t method;           // out: 0 series, 2 Wilson-Hilferty, 3 upper fraction,
                            //   4 lower fraction (others leave it unchanged)
  SeriesSpec* integration;  // work: the integration method's request
};

// Record of zlogbet. The caller sets x, a, b and tolerance.
struct LogBetaTails {
  double x;               // the point (in); 1 - x after a swap
  double a;               // first shape (in); b after a swap; raised by 1 below 1
  double b;               // second shape (in); a after a swap
  double log_lower;       // ln I_x(a, b) (out)
  double log_upper;       // ln(1 - I_x(a, b)) (out)
  double log_density;     // ln of the beta(a, b) density at x (out)
  double tolerance;       // relative tolerance (in); raised to at least 5.55e-16
  double tail_work;       // ln of the tail the fraction computed
  double saved_x;         // x as passed in
  double complement;      // 1 - x for the x passed in (after a swap: that x)
  double shape_less_one;  // a - 1; the unraised a when it is raised
  double shape_sum;       // a + b
  int32_t raised;         // 1 when a was raised by 1
  int32_t swapped;        // 1 when the problem was swapped
};

// ln P(a, x), ln Q(a, x) and the log gamma density at x. Methods: the
// asymptotic series for x/a >= 100 (a >= 0.5), else the series or the
// continued fractions of the incomplete gamma (Wilson-Hilferty in a band
// about the mode for a >= 1e7); when that fails, the integral of the density
// by zhrdys. x = 0 gives log lower -DBL_MAX, log upper 0. Returns 0, or 1
// for x < 0, a <= 1e-9, when every method fails or a log tail came out
// positive.
int zloggam(LogGammaTails* record);

// ln I_x(a, b), ln(1 - I_x(a, b)) and the log beta density at x by the
// continued fraction of the incomplete beta, with Paulson's normal
// approximation for large shapes when the fraction fails. x = 0 needs a = 1
// and x = 1 needs b = 1 (log density ln b or ln a). Returns 0, or nonzero for
// a or b above 2147483647, x outside [0, 1], a <= 0, b <= 0 or failure. A
// swap leaves the record's x, a and b exchanged and the swapped flag set.
int zlogbet(LogBetaTails* record);
