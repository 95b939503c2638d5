// Ridge-stabilised Newton-Raphson minimisation of a smooth objective with an
// analytic gradient and Hessian, under simple bounds or under linear equality
// and inequality constraints. The Newton system is solved in the subspace the
// active constraints leave free; a ridge grown geometrically makes the
// projected Hessian positive definite; steps are found by halving (and
// optional extrapolation) with a sufficient-decrease test and cut at the
// first constraint they would cross, which then becomes active.
#pragma once

#include <cstdint>

// Control record, owned by the caller.
struct NewtonControl {
  int32_t n;          // number of parameters
  int32_t nact;       // number of active constraints (maintained by the solver)
  int32_t meq;        // linear equality constraints (linear mode)
  int32_t mineq;      // linear inequality constraints (linear mode)
  int32_t bounds;     // nonzero: bounds mode; zero: linear mode
  int32_t roundingSteps;  // nonzero: a step whose promised decrease is below the objective's rounding is
                          // taken whole (when it stays inside the bounds and the objective does not rise
                          // beyond its rounding) for a caller whose test judges the derivatives; zero: such a
                          // step is not taken (a flat objective then keeps its point)
  int32_t defaults;   // nonzero: the solver sets maxiter .. ridgefac to 50, 0, 1, 1e-6, 1024, 0.3125, 4
  int32_t maxiter;    // iteration limit
  int32_t reeval;     // re-evaluate the derivatives before the final check
  int32_t noextra;    // nonzero: no step extrapolation
  double tol;         // relative Cholesky pivot threshold and absolute ridge floor
  double ridgemax;    // largest ridge factor tried
  double ridge0;      // first ridge factor
  double ridgefac;    // growth factor of the ridge
  // The value of the objective that only says in which units the data are
  // (0 when the caller knows none): a decrease is judged against the
  // objective's distance from it, so that an objective that moves by a
  // constant with the data's units takes the same steps in every unit.
  double forigin;
};

// Work record, owned by the caller; the arrays are caller memory unless noted.
struct NewtonWork {
  double* scratch;    // work area (size below)
  double* hess;       // packed Hessian, n(n+1)/2, written by deriv
  double* grad;       // gradient, n, written by deriv
  double* reduced;    // n: reduced Newton step (linear) or reduced gradient (bounds)
  double* base;       // n: the point at the start of the current step
  double* x;          // n: the current point (the starting point on entry)
  double* a;          // (meq + mineq) rows of n doubles (linear mode); rows are exchanged
  double* b;          // their right-hand sides (linear mode)
  double* proj;       // projected Hessian and its factor (set inside scratch)
  double* aux;        // bounds: free marks 1.0 / 0.0; linear: a work vector (inside scratch)
  double* lower;      // n lower bounds (bounds mode); -1.7976931348623157e308: none
  double* upper;      // n upper bounds (bounds mode); 1.7976931348623157e308: none
  double* u;          // Householder store of the active rows (inside scratch, linear)
  double* h;          // their scalars (inside scratch, linear)
  double f;           // objective at x
  double fprev;       // objective before the last step
  int32_t* active;    // bounds: held variables (caller's or inside scratch); linear: constraint permutation
};

// Doubles of scratch needed: bounds mode n(n+1)/2 + 3n, plus ceil(n/2) when
// the caller gives no active array; linear mode max(n^2, n(n+1)/2 + n) + 2n +
// m n + m + ceil(m/2) with m = meq + mineq.
long znewrap_scratch_size(const NewtonControl* control, bool caller_active);

// Minimises. Callbacks get data: f returns the objective at work->x; deriv
// fills grad and hess at x; check steers: 0 converged, a negative c releases
// the active constraint ~c (bounds: variable index; linear: active position)
// and continues, anything else continues. *lambda gets the last ridge factor.
// Results: 0 converged; 1 iteration limit or too many zero steps; 3 the ridge
// passed ridgemax (x at the base point); 4 converged but the final Hessian is
// not positive definite; 5 infeasible start.
int znewrap(void* data, NewtonWork* work, NewtonControl* control, double* lambda, double (*f)(void*),
            int (*deriv)(void*), int (*check)(void*));
