// Integration of a function of one variable over the whole line, a half line
// [a, infinity) or an interval (a, b) by the trapezoidal rule on a
// transformed axis, with optional scaling of the integrand by powers of a
// base so that integrals far outside the range of a double can be summed.
// The caller describes the integral in a SeriesSpec (usually on its stack);
// the driver keeps nothing else between calls.
#pragma once

#include <cstdint>

// Integrand: writes f(x) into *value (under scaling, the mantissa: f(x) =
// value * base^current_exponent) and returns 0, or nonzero on failure. It
// may raise the record's current exponent or set its abort flag; it reaches
// the record through its own context.
using SeriesIntegrand = int (*)(double x, void* context, double* value);

// Description and state of one integral. "caller" marks what the caller
// sets before zhrdys; the driver writes the rest.
struct SeriesSpec {
  double sweep_sum;            // sum of the terms of the sweep in progress
  double tolerance;            // caller: epsilon
  double tolerance_third;      // epsilon / 3: early-stop threshold of a side
  double last_term;            // the last weighted term added
  double reference_size;       // size a term at the interval's end is judged against
  double lower_limit;          // caller: a (kinds 2 and 3)
  double upper_limit;          // caller: b (kind 3)
  double width;                // b - a (kind 3)
  double result;               // the estimate; under scaling in units of base^current_exponent
  int32_t negative_count;      // points used on the negative side
  int32_t positive_count;      // points used on the positive side
  int32_t abort_flag;          // caller: 0; set by the integrand to stop, or on overflow
  int32_t end_code;            // caller: returned when a side reaches the end of the
                               //   interval while its terms are still significant
  double centre;               // caller: start point in x; converted to the transformed variable
  double initial_step;         // caller: h0
  double step;                 // current step h
  double next_step;            // step of the next refinement
  int32_t halving_limit;       // caller: largest number of halvings
  int32_t halvings;            // halvings done
  int32_t kind;                // caller: 1 whole line, 2 [a, infinity), 3 (a, b)
  int32_t relative_only;       // caller: 1 converge on relative change only
  double relative_change;      // relative change of the last halving
  double base;                 // caller (scaled): base of the scaling powers
  double inverse_log_base;     // 1 / ln(base)
  int32_t sum_exponent;        // exponent in which the sums are held
  int32_t current_exponent;    // exponent of the integrand's values; it may raise it
  int32_t scaled;              // caller: nonzero = scaling in force
  void* context;               // caller: handed to the integrand unchanged
  SeriesIntegrand integrand;   // caller: the integrand
};

// Runs the integration: a first sweep from the centre outwards (each side
// stops where three successive terms are negligible), then halvings of the
// step that add only the new midpoints, until the estimate changes by less
// than sqrt(tolerance) relative (or tolerance absolute, unless relative
// only). Variable changes: kind 1 x = t; kind 2 x = a + e^t; kind 3
// x = (b e^t + a) / (e^t + 1). Returns 0 with the result in *integral, or 1
// (integral untouched) when the integrand fails or aborts, the centre term is
// negligible, a side needs more than 32767 points, the halving limit is
// passed or a side reaches the end of the interval with significant terms
// (then the end code). At least one halving is always made.
int zhrdys(SeriesSpec* spec, double* integral);

// One full trapezoidal sweep at the next step: the centre term, then the
// positive and negative sides (first nonzero: converts the centre into the
// transformed variable and lets the sides stop early). Returns 0 or 1.
int shaccum(int first, SeriesSpec* spec);
