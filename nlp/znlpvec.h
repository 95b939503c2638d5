// Vector kernels for the techniques' inner loops. Each result is the same
// on every machine: the partial sums are kept in a fixed order whatever
// instruction set the run-time dispatch picks (AVX2 or the baseline), and
// no multiply is fused with an add.
#pragma once

#include <cstdint>
#include <cstring>

#include "numeric/zvec4.h"

// The guard of the optimizer's inner products: a term whose factors are
// both at most 1 in magnitude and whose product is below the square of
// 1.49e-153 is left out (it would only add underflow noise).
inline constexpr double kGuardTiny2 = 1.491668147e-153 * 1.491668147e-153;
inline double znlp_guarded_term(double a, double b) {
  const double t = a * b;
  const double fa = a < 0 ? -a : a, fb = b < 0 ? -b : b, ft = t < 0 ? -t : t;
  return (fa > fb ? fa : fb) <= 1.0 && ft < kGuardTiny2 ? 0.0 : t;
}
// The same four lanes at a time (a statement expression of type v4d).
#define GUARDED_TERM4(a, b)                                                                    \
  ({                                                                                           \
    const v4d z_ = SPLAT4(0.0), a_ = (a), b_ = (b), t_ = a_ * b_;                               \
    const v4d fa_ = a_ < z_ ? -a_ : a_, fb_ = b_ < z_ ? -b_ : b_, ft_ = t_ < z_ ? -t_ : t_;       \
    const v4d m_ = fa_ > fb_ ? fa_ : fb_;                                                      \
    ((m_ <= SPLAT4(1.0)) & (ft_ < SPLAT4(kGuardTiny2))) ? z_ : t_;                             \
  })

extern "C" {

// x'y over n terms in eight interleaved partial sums (term i goes to sum
// i mod 8 for the first 8 * floor(n / 8) terms), combined pairwise as
// ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)), then the remaining
// terms added in order. Independent sums keep the adds from waiting on one
// another, which the single running sum of a plain loop does.
double znlpvdot(int n, const double* x, const double* y);
// y += a x (each element rounded as the plain loop rounds it).
void znlpvaxpy(int n, double a, const double* x, double* y);
// y2 = ((r - r0) / t - y1) / t element by element (each element rounded as
// the plain loop rounds it): the curvature of the residuals along a line
// from their value r at the step t. Returns y2'y2 as the plain loop's
// running sum forms it (in order, one term after another).
double znlpvcurv(int n, double t, const double* r, const double* r0, const double* y1, double* y2);
// s0 = sum u0_i (y_i / l) and s1 = sum u1_i (y_i / l), each the plain
// loop's running sum (in order): y scaled to unit length by its norm l
// against two vectors.
void znlpvproj2(int n, const double* y, double l, const double* u0, const double* u1, double* s0, double* s1);
// sa = sum (r0_i + a y1_i + a^2 y2_i)^2 and sb the same at b, each the
// plain loop's running sum (in order): the quartic model's sums of squares
// at two steps.
void znlpvquad2(int n, double a, double b, const double* r0, const double* y1, const double* y2, double* sa,
                double* sb);
// Whether znlpvquad2's sum at b is below its sum at a, decided without
// forming either in order: 1 (below) or 0 (not) where sums in partial sums
// and a bound on the rounding of both settle it, -1 where they do not (the
// sums are then needed in order; also for sums near or beyond the ends of
// the normal range, and not finite ones).
int znlpvquad2lt(int n, double a, double b, const double* r0, const double* y1, const double* y2);

}  // extern "C"
