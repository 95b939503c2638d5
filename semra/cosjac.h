// The derivatives of SEMRA's estimation (cosjac.cc): the rule of the
// forward-difference steps, the test of the crossproduct's diagonal and the
// Hessian callback, which the unit tests reach directly.
#pragma once

#include "nlp/nlp.h"

namespace qor::semra {

// The relative noise eta of the forward differences for `digits` reliable
// digits (FDIGITS=, CDIGITS=): 10^(-digits/2), or 2.107342425544702e-08
// when digits is not positive (or missing).
double fd_eta(double digits);

// The forward-difference step for a parameter at x whose size is `size`
// (at least |x|; parameter_size): h = size eta made representable and at
// least |x| 1.11e-15; while `good(h)` (an evaluation at x + h) fails, h is
// halved. Returns h, or 0 when even a step of 1.11e-15 size or less fails.
template <class Good>
double fd_forward_step(double x, double size, double eta, Good&& good) {
  const double floor = 1.110223024625157e-15;
  double h = size * eta;
  for (;;) {
    const double representable = (x + h) - x, least = (x < 0 ? -x : x) * floor;
    h = representable >= least ? representable : least;
    if (good(h)) return h;
    if (h <= floor * size) return 0;
    h /= 2;
  }
}

// The test of the packed crossproduct's diagonal (order n): 0, or -3 as
// soon as a diagonal element is below -1.110223024625157e-16 times the
// largest diagonal magnitude; elements between that and the smallest
// normal double become 0.
int crossproduct_diagonal(int n, double* c);

// The Hessian callback of the optimizer's report: the finite-difference
// Hessian its thousands digit of fdcode asks for (2 from objective values
// by central differences, 3 or none from gradients by forward, 4 by
// central differences, any other from objective values by forward
// differences).
int coshess(NlpProblem* p);

}  // namespace qor::semra
