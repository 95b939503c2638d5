// Modified Bessel function of the first kind I_nu(x) of real order nu >= -1,
// plain, exponentially scaled or as a logarithm. The request record is the
// caller's; its work fields show which method ran.
#pragma once

#include <cstdint>

// Request and work record of zibess and zbess. The caller sets x, order and
// form.
struct BesselRequest {
  double x;                // in: the argument, x >= 0
  double half_x;           // work: x/2
  double half_x_squared;   // work: (x/2)^2
  double order;            // in: nu
  double order_fraction;   // work: nu minus its whole part
  double two_over_x;       // work: 2/x
  double working_order;    // work: the order a method is evaluated at
  double start_upper;      // work: ln I at the higher recurrence start order
  double start_lower;      // work: ln I at the lower recurrence start order
  double result;           // out
  int32_t order_whole;     // work: the whole part of nu
  int32_t start_order;     // work: where the downward recurrence starts
  int32_t scaled;          // work: 1 when the method produced ln(e^-x I)
  int32_t form;            // in: 0 I_nu(x), 1 e^-x I_nu(x), 2 ln I_nu(x)
  int32_t failed;          // out: 1 on failure
};

// I_nu(x) for x >= 0 and nu >= 0 in the form asked for. Methods: the power
// series for small x (x < 2 or (x/2)^2 < nu + 1), Hankel's expansion for
// large x (x >= 17 and nu < 1.348 sqrt(x)), the uniform expansion for large
// order (nu > 35), otherwise a downward recurrence from two start orders. At
// x = 0 the result is 1 for nu = 0 and 0 otherwise. Returns 0, or 1 (also in
// failed) for x < 0, nu < 0 (result -DBL_MAX then), a series that did not
// settle, or a value that overflows in forms 0 and 1.
int32_t zibess(BesselRequest* request);

// As zibess, also for -1 <= nu < 0 through I_nu = I_(nu+2) +
// (2 (nu + 1) / x) I_(nu+1). The order field is restored on return.
int32_t zbess(BesselRequest* request);
