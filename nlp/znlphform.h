// Storage forms of the Hessian a technique receives from the second-
// derivative callback (the record's utilmode): 0 the packed lower triangle
// (nn values), 1 sparse, its lower triangle by compressed columns (qidx2:
// n + 1 column starts, qidx1: the row of each of the qnnz values in hess),
// 2 its diagonal only (n values). Techniques that work on the packed form
// expand the other two into a packed copy of their own.
#pragma once

#include <vector>

#include "nlp/znlp.h"

namespace nlp {

// True when the record's form can be used: the sparse form needs its
// column structure and a second-derivative callback (finite differences
// fill only the packed and diagonal forms).
bool hform_usable(const NlpProblem* p);

// The Hessian in packed form: p->hess itself for the packed form, else
// buf (resized to n(n+1)/2) filled from the diagonal or sparse form.
double* hform_packed(const NlpProblem* p, std::vector<double>& buf);

// Sets p->hess to the identity in the record's form.
void hform_identity(NlpProblem* p);

// True when the second derivatives come from finite differences (the
// Hessian digit of fdcode is 1 to 4).
bool hform_differences(const NlpProblem* p);

// Cleans a Hessian from finite differences: an element below the noise
// level of the differences, t = 1.11e-14 max(1, |f|) / e^(2/3) with e the
// relative accuracy of the objective (10^-fdigits, or the machine
// precision), is taken as 0 off the diagonal and as min(t, cap) on it. f is
// the objective value at which the Hessian was formed. Every form: the
// packed triangle, the diagonal, and the sparse columns (their diagonal
// entries by their row index).
void hform_clean(NlpProblem* p, double f, double cap);

// HESCAL's column scale D (m values) from the Hessian diagonal h (m values):
// s_i = sqrt |h_i|, or sqrt(eps) for a column without curvature (an
// absolute floor on every column would make the scaled problem depend on
// the parameters' units); D_i = 1 while the Hessian was modified
// (the technique's last factor needed a ridge or a modification), s_i when reset (the first iteration after a start or restart,
// or a change of the active linear constraints), else with rule 1 the
// larger of D_i and s_i (a scale never shrinks), 2 the larger of s_i and
// 0.6 D_i, 3 s_i.
void hform_scale(bool modified, int rule, bool reset, int m, const double* h, double* D);

}  // namespace nlp
