// Integration tools of the multiple-comparison distributions: a trapezoidal
// integrator over the whole line (or over (0, infinity) on a log scale) and
// the expectation of a function of a gamma variable, the average over the
// chi-square distribution that studentizes a statistic.
#pragma once

#include <cstdint>

// Context of zfstchi and its integrand.
struct ChiIntegral {
  int32_t mode;   // caller: -1 forces the adaptive path, else 0; set by
                  //   zfstchi to 1 (adaptive) or 2 (Gauss)
  double* nodes;  // caller's work: on the Gauss path the N nodes then the N weights
  double* free;   // first double after the nodes and weights (nodes on the adaptive path)
  void* owner;    // the calling routine's own integrand record, untouched
};

// Integrand of zfstchi: writes its value at u into *value; nonzero stops the
// integral with failure. The context is the ChiIntegral.
using ChiIntegrand = int (*)(double u, void* context, double* value);

// Integral of f over the whole line from x0 outwards by the trapezoidal rule
// with step 1 halved until two estimates agree: relative nonzero asks
// |change| < sqrt(eps) |T|, else |change| < max(sqrt(eps) T, eps), with
// eps = max(tol, 1.1e-16). With logscale nonzero the integral runs over
// (0, infinity) through x = x0 e^t (x0 > 0). Returns 0 when converged, 1
// when maxlev halvings did not settle (the last estimate is in *result) or
// f is negligible at x0 (result 0).
int32_t zhardy(double (*f)(double x, void* context), double x0, void* context, double tol,
               double* result, int32_t maxlev, int32_t relative, int32_t logscale);

// E f(u) for u = chi-square(nu)/2, a gamma variable with shape nu/2, into
// *result. For nu < 7 or mode -1 adaptively by zhrdys over (0, infinity)
// from centre (f must then include the gamma density; maxlev halvings at
// most); otherwise by a generalized Gauss-Laguerre rule of 15, 10 or 7 nodes
// whose weights carry the density (nodes needs 2N doubles). Returns 0, 1 for
// nu < 1 or a failing integration, or the integrand's nonzero code.
int32_t zfstchi(ChiIntegrand f, double nu, double centre, ChiIntegral* context,
                double* result, int32_t maxlev);
