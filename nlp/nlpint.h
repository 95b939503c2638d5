// Shared internals of the optimizer's frame: constants, guarded sums, the
// evaluation protocol with the callbacks, the finite-difference conventions
// (base interval, step, move away from the bounds) and utility-file access.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "frame/missing.h"
#include "nlp/znlp.h"

namespace nlp {

inline constexpr double kEps = 1.110223024625157e-16;
inline constexpr double kStepFloor = 1.110223024625157e-15;
inline constexpr double kBaseEta = 2.107342425544702e-08;
inline constexpr double kSqrtEps = 1.053671212772351e-08;
inline constexpr double kTiny = 2.2250738585072018e-304;
inline constexpr double kDblMin = 2.225073858507202e-308;
inline constexpr double kDblMax = 1.7976931348623157e+308;
inline constexpr double kBig = 1.7976931348623156e+306;
// The largest gradient element (as gm_scaled judges it) at which a result
// is accepted as an optimum: above it the termination report warns that
// the gradient is large, and with nonlinear constraints no criterion but
// ABSGCONV ends the run.
inline constexpr double kNlpGradAccept = 0.001;

inline double missing() { return qor_missing_value('.'); }
inline bool is_missing(double v) { return qor_is_missing(v); }

// INHESSIAN: the bare switch (inhessflag > 0) starts a quasi-Newton technique
// from second derivatives; INHESSIAN=r (inhess, missing when not given) from
// r I. Without a value the start diagonal is a fifth of the largest gradient
// component gmax (taken at least sqrt(eps) by the caller), clamped to
// [0.01, 100].
// The trust-region techniques' state for the iteration summary: the ratio
// of the achieved to the predicted decrease of the accepted step, the trust
// radius and lambda.
inline void trust_summary(NlpProblem* p, double ratio) {
  p->tstate3 = ratio;
  p->tstate4 = p->radius;
  p->tstate5 = p->lambda;
}
// The ratio of an achieved to a predicted decrease; missing when nothing
// was predicted.
inline double decrease_ratio(double actual, double predicted) {
  return predicted > kDblMin ? actual / predicted : missing();
}

// The largest gradient element as the absolute gradient criteria judge
// it: gm itself, or, when the caller gave unit factors (gscale), the
// largest element of the gradient behind gm times its factor. That
// gradient is pgrad when the record has it (every gmax computation leaves
// there the free, projected or Lagrangian gradient it measured), else the
// elements of grad not held at a bound. A part of gm that is no gradient
// element (the complementarity of the nonlinear constraints) is an
// objective value and takes gscale[n].
double gm_scaled(const NlpProblem* p, double gm);
// The largest element of the gradient g (n values) as those criteria judge
// it.
double gvec_scaled(const NlpProblem* p, const double* g);

// MAXFUNC= within an iteration: whether the run has made the function calls
// it may make. A technique's inner loop (its trial steps, ridges or
// restarts) then ends at its last accepted point, where f and the gradient
// are those of the iteration's start, and reports the limit through the
// iteration callback (end_at_call_limit; a move of the optimality checks
// there ends it too) instead of evaluating again.
inline bool calls_spent(const NlpProblem* p) { return !(p->nfcall < p->maxfunc); }
inline int end_at_call_limit(NlpProblem* p) {
  const int r = p->termfn(p, kNlpMaxIter);
  return r == kNlpMoved ? kNlpMaxIter : r;
}

// The record in the parameters' own units for a scope, when the caller
// gave unit factors (nlpunits.cc): the techniques, the feasible start and
// the status of the constraints work there, so that their results do not
// depend on the units the parameters are measured in. The caller's
// callbacks, its iteration callback and the record after the scope see the
// caller's units. With with_basis, the caller's directions (basis) too.
struct UnitRun;
class UnitScope {
 public:
  explicit UnitScope(NlpProblem* p, bool with_basis = false);
  ~UnitScope();
  UnitScope(const UnitScope&) = delete;
  UnitScope& operator=(const UnitScope&) = delete;

 private:
  std::unique_ptr<UnitRun> run_;
};
// Runs the technique on p within such a scope, in the caller's directions
// when it gave them (basis).
int run_in_units(NlpProblem* p, NlpFn technique);
// Within the iteration callback of such a run: the record in the
// technique's units for the scope (the optimality checks at a termination
// search there); nothing outside such a callback.
class TechniqueUnits {
 public:
  explicit TechniqueUnits(NlpProblem* p);
  ~TechniqueUnits();
  TechniqueUnits(const TechniqueUnits&) = delete;
  TechniqueUnits& operator=(const TechniqueUnits&) = delete;

 private:
  void* run_ = nullptr;
};

inline bool inhess_switch(const NlpProblem* p) { return p->inhessflag > 0; }
inline double start_diag(const NlpProblem* p, double gmax) {
  if (!is_missing(p->inhess) && p->inhess > 0.0) return p->inhess;
  const double d = 0.2 * gmax;
  return d < 0.01 ? 0.01 : (d > 100.0 ? 100.0 : d);
}

// Guarded s += v: 0, or +1 / -1 when the sum overflowed (then +-DBL_MAX).
int tstsum(double* s, double v);
// Guarded s += a b: 0, 1 when the product itself would overflow (sum
// unchanged), 2 / -1 on positive / negative overflow of the sum.
int tstsum2(double* s, double a, double b);
// One crossproduct term (a the function value, b and c Jacobian elements)
// under the plain or the alternative rule; flip turns the sign of a for a
// maximised objective (the in-memory diagonal form). -1 on overflow.
int hupd(NlpProblem* p, double* s, double a, double b, double c, bool flip);

// Objective at x: evalkind 1, objfn; true when it succeeded (result 0 and
// evalfail left 0).
bool eval_obj(NlpProblem* p);
// Gradient at x: evalkind 2, gradfn.
bool eval_grad(NlpProblem* p);
// Constraint values at x: evalkind 1, confn (objfn when there is none).
bool eval_con(NlpProblem* p);

// Base interval from the accurate digits: 10^(-digits/2), or the default.
inline double fwd_eta(double digits) {
  return digits > 0.0 ? std::pow(10.0, -digits / 2.0) : kBaseEta;
}
inline double cen_eta(double digits) { return std::pow(fwd_eta(digits), 2.0 / 3.0); }

// Interval of parameter j: the per-parameter one when asked for and known,
// else the base interval (a missing per-parameter interval falls back to it).
inline double interval(const double* per, bool use, int j, double eta) {
  if (use && per != nullptr && !is_missing(per[j]) && per[j] > 0.0) return per[j];
  return eta;
}
// The size of parameter j's unit, gscale[j] / gscale[n], when the caller
// gives unit factors and that is a positive finite number, else 1: a
// step or a threshold outside the techniques on a parameter's value is
// that many times its value for a parameter measured in units of 1.
inline double parm_unit(const NlpProblem* p, int j) {
  if (p->gscale == nullptr) return 1.0;
  const double f = p->gscale[p->n], t = p->gscale[j] / f;
  return t > 0.0 && std::isfinite(t) && f > 0.0 && std::isfinite(f) ? t : 1.0;
}
// The size a difference step of parameter j is relative to besides the
// parameter's own size: its unit (parm_unit), so that the step follows the
// parameter's units. (gscale[j] alone also carries the objective's unit,
// gscale[n], which is 1 only for an objective without units.)
inline double unit_of(const NlpProblem* p, int j) { return parm_unit(p, j); }
// The size of the objective's unit, 1 / gscale[n], when the caller gives
// unit factors and that is a positive finite number, else 1.
inline double objective_unit(const NlpProblem* p) {
  if (p->gscale == nullptr) return 1.0;
  const double f = p->gscale[p->n];
  return f > 0.0 && std::isfinite(f) ? 1.0 / f : 1.0;
}
// Step of a coordinate: the representable difference (x + t) - x for
// t = (unit + |x|) eta (or eta when unscaled), at least 10 eps |x|; unit
// is the size of the parameter's unit (unit_of).
inline double fd_step(double x, double eta, bool scaled = true, double unit = 1.0) {
  const double t = scaled ? (unit + std::fabs(x)) * eta : eta;
  double h = (x + t) - x;
  const double floor = kStepFloor * std::fabs(x);
  if (h < floor) h = floor;
  return h;
}
// The step of parameter j at x for the problem: with unitsteps, one more
// than 100 of its units from 0 takes steps of its unit (at least 1e-8 of
// its size), not of its size; else fd_step's.
inline double fd_step(const NlpProblem* p, int j, double x, double eta, bool scaled = true) {
  const double u = unit_of(p, j);
  if (!scaled || p->unitsteps == 0 || std::fabs(x) <= 100.0 * u) return fd_step(x, eta, scaled, u);
  const double t = std::fmax(u, 1e-8 * std::fabs(x)) * eta;
  return std::fmax((x + t) - x, kStepFloor * std::fabs(x));
}
// The halving floor of a failed difference step.
inline double halve_floor(double x, double unit = 1.0) { return kStepFloor * std::fmax(unit, std::fabs(x)); }

// Moves x away from the bounds so that the steps stay inside them (copies x
// into xsave first). Returns 1 when a parameter moved, 0 when not, -1 when
// the requested re-evaluation at the moved point failed.
int movx(NlpProblem* p, bool reeval, const double* per, bool use_per, bool central, double eta);

// Phase guard: sets phase for a scope and restores it (as an integer value).
struct PhaseScope {
  NlpProblem* p;
  double saved;
  PhaseScope(NlpProblem* pp, double ph) : p(pp), saved(static_cast<int>(pp->phase)) {
    p->phase = ph;
  }
  ~PhaseScope() { p->phase = saved; }
};

// Utility-file access; every failure ends the procedure with 1020.
void util_seek(void* h, double position);
double util_tell(void* h);
void util_write(void* h, const void* buf, int64_t bytes);
void util_read(void* h, void* buf, int64_t bytes);
void* util_open();

// The Jacobian store (p->jacfile), a byte stream with the utility file's
// seek, tell, read and write: it is kept in memory from a pool of the step
// while it holds at most kJacMemory bytes and moves to a utility file when
// it grows beyond (or when the pool refuses memory). Both go with the step.
constexpr int64_t kJacMemory = int64_t{1} << 18;
void* jac_open();
void jac_seek(void* h, double position);
double jac_tell(void* h);
void jac_write(void* h, const void* buf, int64_t bytes);
void jac_read(void* h, void* buf, int64_t bytes);
// The whole stored Jacobian by columns: column j at cols + j * nfun.
void jac_columns(NlpProblem* p, double* cols);

// Note line 549/k on the problem's manager (centred or left-aligned), after
// logging it; returns false when the output-table object refused it.
bool note(NlpProblem* p, int number, bool centred, bool log = true);

}  // namespace nlp
