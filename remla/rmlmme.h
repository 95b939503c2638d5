// The mixed-model-equation steps of the fit that the dense per-subject steps
// (rmlq.cc) hand over to: the sparse equations of a whole BY group (PROC
// option SPARSE) with their objective pieces, their derivatives by reverse
// and forward differentiation of the sparse factor, and the final-pass
// solution of the equations (fixed effects, random-effect predictions and
// their prediction-error variances).
#pragma once

#include "remla/rmlstate.h"

// Fit settings of the sparse path, taken by rmlint before the start values:
// the equations carry the REML term themselves, and the first pass does not
// evaluate with G absent (the sparse equations need G^-1).
void rml_mme_fit_init(RmlState* s);
// Objective pass of the sparse equations (one call per pass: the BY group
// is one subject): adds log|C| + log|G| to logDetSum and y'Py to
// residQuadSum, sets residualDf from the fixed-effect pivots and, in the
// final pass, beta, the fixed-effect block of C^-1 in xvyCross and the
// random-effect solution. Returns 0.
int rml_sparse_w(RmlState* s);
// Derivative pass of the sparse equations: gradient and Hessian pieces of
// the G-side parameters into grad1 / hess1 (grad2 for the quadratic part
// under scoring). Returns 0.
int rml_sparse_wd(RmlState* s);
// After a usable fit with RANDOM SOLUTION: the random-effect solution and
// the prediction-error variances of every subject (kept by the sparse final
// pass, computed subject by subject otherwise) and the "SolutionR" table.
void rml_random_solution(RmlState* s);
void rml_solution_r(RmlState* s);
