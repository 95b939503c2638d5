// The fit of a RANCURV model by the optimizer: the negative marginal log
// likelihood and its gradient (central differences) as the optimizer's
// callbacks, the iteration history, and the covariance of the estimates
// from the Hessian at the end.
#pragma once

#include <vector>

#include "rancurv/rcvlike.h"
#include "rancurv/rcvmodel.h"

namespace qor::rancurv {

struct RcvOptions {
  int tech = 11;
  // BOUNDS: the parameters' lower and upper bounds (empty: none).
  std::vector<double> lower, upper;
  double maxiter = -1, maxfunc = -1, absconv = -1.3407807929943e154, absfconv = 0, fconv = -1, absgconv = 1e-5,
         gconv = 1e-8;
};

struct RcvIter {
  int iter = 0, calls = 0;
  double f = 0, diff = 0, maxgrad = 0;
};

struct RcvFit {
  int status = 0;                 // > 0 converged (the optimizer's criterion), <= 0 failed
  bool no_opt = false;            // TECH=NONE: the start is the result
  double f = 0;
  std::vector<double> x, grad, stderr_;
  std::vector<double> cov;        // covariance of the estimates (packed; empty when not formed)
  std::vector<RcvIter> history;
};

// Fits from the parameters in m (objective f0 there).
RcvFit rcv_fit(const RcvOptions& o, RcvLike& like, RcvModel& m, double f0);

// The central-difference gradient of the objective at the parameters in m;
// false when an evaluation fails.
bool rcv_gradient(RcvLike& like, RcvModel& m, double* g);

// The Hessian (packed) of the objective at x (objective f0 there) by
// extrapolated central second differences; false when an evaluation fails.
bool rcv_hessian(RcvLike& like, RcvModel& m, const double* x, double f0, double* h);

}  // namespace qor::rancurv
