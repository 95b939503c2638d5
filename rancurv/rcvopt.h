// The fit of a RANCURV model by the optimizer: the negative marginal log
// likelihood and its gradient (central differences) as the optimizer's
// callbacks, the iteration history, and the covariance of the estimates
// from the Hessian at the end.
#pragma once

#include <string>
#include <vector>

#include "nlp/nlp.h"
#include "rancurv/rcvlike.h"
#include "rancurv/rcvmodel.h"

namespace qor::rancurv {

struct RcvOptions {
  // BOUNDS: the parameters' lower and upper bounds (empty: none).
  std::vector<double> lower, upper;
  // The optimizer's option fields as the PROC statement gives them
  // (missing, or 0 for a code, where not given) with the criteria's
  // iteration counts and the report's covariance settings; the fit settles
  // the rest by the optimizer's rules for the technique and the size.
  NlpProblem set{};
  NlpCritCounts crit{};
  NlpReportSpec report{};
  // The print options: the optimizer's print level (4 PALL, 3 PINIT, 2
  // PSHORT, 1 PSUMMARY, 0 none: RANCURV prints the history itself), its
  // report switches, the tables' manager and the parameters' names.
  int print = 0;
  bool pnone = false, pall = false, pshort = false, psummary = false, phistory = false, pinit = false,
       phessian = false, noeignum = false, peigval = false, pcov = false;
  void* otb = nullptr;
  std::vector<std::string> names;
};

struct RcvIter {
  int iter = 0, calls = 0;
  double f = 0, diff = 0, maxgrad = 0;
  // The parameters and the gradient at the iteration's point.
  std::vector<double> x, grad;
};

struct RcvFit {
  int status = 0;                 // > 0 converged (the optimizer's criterion), <= 0 failed
  bool no_opt = false;            // TECH=NONE: the start is the result
  // The optimizer stopped where observations are impossible (each log
  // likelihood of -1e20 that an out-of-range value gets): no maximum, so
  // status is set to 0.
  bool impossible = false;
  double f = 0;
  std::vector<double> x, grad, stderr_;
  // After a converged fit: the Hessian of the objective at x and its
  // (generalized) inverse, the covariance of the estimates (both packed;
  // empty when the Hessian could not be formed).
  std::vector<double> hess, cov;
  // Pivots of the Hessian too small to invert (0: nonsingular).
  int singular = 0;
  // Per parameter with BOUNDS (else empty): 0 free, 1 at its lower bound,
  // -1 at its upper bound, 2 fixed by equal bounds, 3 outside its bounds.
  // The covariance of the estimates is that of the free parameters (zero
  // rows for the others).
  std::vector<int> active;
  std::vector<RcvIter> history;
};

// The bound status of x (see RcvFit::active): within (|bound| + 1) 1e-8
// of a bound, the optimizer's LCEPS, the bound is active.
std::vector<int> rcv_active_bounds(const RcvOptions& o, const std::vector<double>& x);

// The option fields of the PROC statement's optimizer options marked as not
// given (rcv_options_copy fills them; the defaults come later).
void rcv_options_clear(RcvOptions& o);

// Settles the options of o.set for a problem of n parameters (with or
// without bounds) by the optimizer's rules, once before the fits; 2000 when
// a combination was refused (the message is logged), else 0.
int rcv_options_settle(RcvOptions& o, int n, bool bounds);

// Fits from the parameters in m (objective f0 there).
RcvFit rcv_fit(const RcvOptions& o, RcvLike& like, RcvModel& m, double f0);

// The gradient of the objective at the parameters in m: analytic, or by
// central differences, one-sided of the same order where a step would
// cross a bound (lower, upper: empty without BOUNDS); false when an
// evaluation fails.
bool rcv_gradient(RcvLike& like, RcvModel& m, double* g, const std::vector<double>& lower,
                  const std::vector<double>& upper);

// The Hessian (packed) of the objective at x (objective f0 there) by
// extrapolated second differences, central ones unless a step would cross
// a bound (lower, upper: empty without BOUNDS), where they are one-sided
// into the feasible side (a variance at its bound 0 cannot be evaluated
// below it); false when an evaluation fails.
bool rcv_hessian(RcvLike& like, RcvModel& m, const double* x, double f0, double* h,
                 const std::vector<double>& lower, const std::vector<double>& upper);

}  // namespace qor::rancurv
