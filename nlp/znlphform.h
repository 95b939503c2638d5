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

}  // namespace nlp
