// The active set of the bound constraints and the free-subspace helpers
// that the Newton, quasi-Newton and trust-region techniques share.
//
// A bound is active when the point sits on it (within the feasibility
// tolerance lceps 10^lcepsexp) and its Lagrange multiplier keeps it there:
// for a lower bound the gradient component is positive, for an upper bound
// negative. bstat holds 1 (lower), -1 (upper), 2 (fixed, equal bounds) or 0;
// nactb their count; freeidx lists the free parameters first.
#pragma once

#include "nlp/znlp.h"

namespace nlp {

// Marks the bounds the point x sits on as active (equal bounds are always
// active) and snaps such coordinates onto their bound. Returns the number
// of bounds that became active (also in nactchg).
int act_add_bounds(NlpProblem* p);

// Releases the active bound with the most negative multiplier (from grad),
// when it is below minus the release threshold. Returns 1 when one was
// released (dropcode then holds its index + 1 and nactchg is complemented),
// else 0.
int act_release_bounds(NlpProblem* p);
// The release threshold: LCDEACT when given, else 0.001 gmax (eps without
// a free parameter), at least 0.1 ABSGCONV, at most 0.001.
double act_threshold(const NlpProblem* p);

// The active set at a start: snaps and marks, then releases by the
// multipliers; nactchg is cleared.
void act_start(NlpProblem* p);

// Multipliers of the active bounds from the gradient into lagmult (when the
// record has one): lagmult[k] belongs to the k-th active parameter of
// freeidx (nfree + k). Returns the smallest multiplier (0 when none).
double act_multipliers(NlpProblem* p);

// Number of free parameters and their packed reduced Hessian (k(k+1)/2
// values, from the packed n x n Hessian H) and reduced gradient.
int act_free(const NlpProblem* p);
void act_reduce_hess(const NlpProblem* p, const double* H, double* Hf);
void act_reduce_vec(const NlpProblem* p, const double* v, double* vf);
// Expands a free-subspace vector into n values (0 at the active bounds).
void act_expand(const NlpProblem* p, const double* vf, double* v);

// Evaluations of a technique at x: the objective when evalf (false: -1),
// then the gradient and, when withhess, the packed Hessian (hessfn, or
// forward differences of the gradient without one; false: -2). With
// withhess false the Hessian is left alone. 0 on success.
int eval_fgh(NlpProblem* p, bool evalf, bool withhess);

// Line search of the record (lsfn, or the one LINESEARCH binds) from x0
// along dir: the gradient at x0 goes to nwork, f holds f(x0).
int run_search(NlpProblem* p);

}  // namespace nlp
