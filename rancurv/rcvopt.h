// The fit of a RANCURV model by the optimizer: the negative marginal log
// likelihood and its gradient as the optimizer's callbacks, the iteration
// history, and the covariance of the estimates that the optimizer's
// covariance step forms from RANCURV's Hessian at the end.
#pragma once

#include <functional>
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
  // DIAHES: only the diagonal of the Hessian is formed, for the
  // techniques and for the covariance of the estimates.
  bool diahes = false;
  // ITDETAILS: the iteration history shows the restarts, the active
  // bounds, the parameters, the gradient and the technique's step state.
  bool itdetails = false;
  // HESS: the Hessian at the end is wanted also after a failed fit.
  bool hess = false;
  // The degrees of freedom of the t tests of the estimates (the subjects
  // less the random effects, or DF=): the t tests of the optimizer's
  // report take them (0: the observations used). The covariance of the
  // estimates divides by the observations used whatever they are.
  double tdf = 0;
  // The optimizer's utility file, opened by the first fit's covariance
  // step and kept for the run's later fits: the step keeps its matrices
  // there.
  mutable void* utilfile = nullptr;
};

struct RcvFit {
  int status = 0;                 // > 0 converged (the optimizer's criterion), <= 0 failed
  bool no_opt = false;            // TECH=NONE: the start is the result
  // The optimizer stopped where observations are impossible (each log
  // likelihood of -1e20 that an out-of-range value gets): no maximum, so
  // status is set to 0.
  bool impossible = false;
  // The optimizer stopped where the response is fitted exactly (every
  // residual at the modes within the square root of the smallest usable
  // variance, SINGVAR= times the responses' spread): the likelihood has no
  // maximum; status is the caller's stop (negative).
  bool exact = false;
  // The optimizer warned that its result may not be an optimum (a gradient
  // still large where a criterion was met): the fit did not converge.
  bool doubtful = false;
  double f = 0;
  // The optimizer's iteration count.
  double iters = 0;
  std::vector<double> x, grad, stderr_;
  // The Hessian of the objective at x and the covariance of the estimates
  // (both packed, zero off the diagonal with DIAHES; empty when they could
  // not be formed, and the covariance is formed only after a successful
  // fit). The covariance is s H^-1 (COVARIANCE=H, the only kind the fit's
  // matrices give), s the CFACTOR= value or 1, a generalized inverse when
  // the Hessian is singular by the ASINGULAR=, MSINGULAR= and VSINGULAR=
  // tolerances: by eigenvalues (COVSING=) up to G4= parameters, else with
  // the dependent parameters' rows and columns zero.
  std::vector<double> hess, cov;
  // Near-zero pivots of the covariance matrix beyond the parameters held
  // at a bound (0: the Hessian was nonsingular), and in all.
  int singular = 0, zero_pivots = 0;
  // Per parameter with BOUNDS (else empty): 0 free, 1 at its lower bound,
  // -1 at its upper bound, 2 fixed by equal bounds, 3 outside its bounds.
  // The covariance of the estimates is that of the free parameters (zero
  // rows for the others).
  std::vector<int> active;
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

// The objective f of the empirical Bayes optimizer at u, its gradient g and
// Hessian h (packed); false when it cannot be evaluated.
using RcvEbEval = std::function<bool(const double* u, double* f, double* g, double* h)>;

// The optimizer phase of the search for an empirical Bayes mode: the ridged
// Newton-Raphson technique (HESCAL=1) minimizing f over the q random
// effects from u (left at the solution), ABSGCONV and GCONV at tol, the
// other criteria and limits the optimizer's defaults; unit (q values) the
// effects' units, in which the gradient criteria and the closing Newton
// steps judge them. True when it converged.
bool rcv_eb_optimize(int q, double* u, double tol, const double* unit, const RcvEbEval& eval);

// Fits from the parameters in m (objective f0 there). Without a print level
// the iteration history goes to the table IterHistory of o.otb as the fit
// runs.
RcvFit rcv_fit(const RcvOptions& o, RcvLike& like, RcvModel& m, double f0);

// The objective with its analytic gradient at the last points a fit
// evaluated, kept by their parameters: the units, the technique's trial
// points and the Hessian's differences often ask for the same point again
// (the units' steps are the Hessian's where the fit ends), and over many
// subjects each evaluation is dear. Only exactly equal points are found.
class RcvMemo {
 public:
  explicit RcvMemo(int n) : n_(n) {}
  // The objective and gradient at x into f and g when kept.
  bool find(const double* x, double* f, double* g) const;
  // Keeps the objective f and gradient g at x (the oldest point goes).
  void keep(const double* x, double f, const double* g);

 private:
  struct Entry {
    std::vector<double> x, g;
    double f = 0;
  };
  int n_;
  std::vector<Entry> kept_;
};

// The parameters' units at x: for each parameter the change that moves
// the objective by about one, 1/sqrt of the Hessian's diagonal element
// (by forward differences of the analytic gradient, or with differences
// by second differences of the objective, with steps relative to that
// unit), or where the objective is not convex along the parameter or
// cannot be evaluated the parameter's own size (1 at 0). curvature (when
// given) gets the diagonal elements found, whatever their sign (NaN where
// none could be formed). The optimizer's
// absolute gradient criteria, the difference steps and the quasi-Newton
// techniques' first matrix are taken in these units, so that none depends
// on the units the parameters are measured in.
// With memo, evaluations with the analytic gradient are taken from it
// and kept there. With columns and the analytic gradient, the whole
// Hessian's columns by the same differences (column j at j n; NaN where
// a parameter's differences failed), at no further cost.
void rcv_units(RcvLike& like, RcvModel& m, const double* x, const std::vector<double>& lower,
               const std::vector<double>& upper, bool differences, std::vector<double>* unit,
               std::vector<double>* curvature = nullptr, RcvMemo* memo = nullptr,
               std::vector<double>* columns = nullptr);

// The gradient of the objective at the parameters in m: analytic (unless
// differences), or by central differences, one-sided of the same order
// where a step would cross a bound (lower, upper: empty without BOUNDS);
// false when an evaluation fails. *evals (when given) counts the
// objective's evaluations. The steps are relative to the parameters' units
// (rcv_units) when unit is given, else to their own size and 1.
bool rcv_gradient(RcvLike& like, RcvModel& m, double* g, const std::vector<double>& lower,
                  const std::vector<double>& upper, bool differences = false, int* evals = nullptr,
                  const double* unit = nullptr);

// The Hessian (packed) of the objective at x (objective f0 there) by
// extrapolated second differences, central ones unless a step would cross
// a bound (lower, upper: empty without BOUNDS), where they are one-sided
// into the feasible side (a variance at its bound 0 cannot be evaluated
// below it); false when an evaluation fails. With diag only the diagonal
// is formed (the rest of h is zero). The steps are relative to the
// parameters' units when unit is given. With check (the diagonal found
// with other steps at x, rcv_units), a diagonal element that the two
// differences do not give alike to 10% is rounding: the objective does
// not depend on that parameter, and its row and column are 0.
// With memo, the gradients are taken from it and kept there. With dirs (n
// directions of n elements each, direction k at dirs + k n) the
// differences are taken along the directions, with steps of 1 in their
// own terms, and h is D'HD for the matrix D of the directions (no check).
bool rcv_hessian(RcvLike& like, RcvModel& m, const double* x, double f0, double* h,
                 const std::vector<double>& lower, const std::vector<double>& upper, bool diag = false,
                 const double* unit = nullptr, const double* check = nullptr, RcvMemo* memo = nullptr,
                 const double* dirs = nullptr);

}  // namespace qor::rancurv
