// Start values of the parameters that have none (cosstart.cc).
#pragma once

#include "semra/semrarun.h"

namespace qor::semra {

// The start values of a BY group, called by the moment step: cosiset, the
// RANDOM= draws for the free elements without a value, cosines, cosinst.
void cosstart(SemraRun& run);
// The covariances among the exogenous manifest variables of a LINEQS or
// RAM model from the sample; the degrees of freedom of the group lowered by
// the moments so fitted.
void cosiset(SemraRun& run);
// Start values of the coefficients, variances and covariances of a LINEQS
// or RAM model that still have none, from the moments.
void cosines(SemraRun& run);
// Start values of a FACTOR model that still have none (cosstartf.cc).
void cosinfa(SemraRun& run);
// The orthogonal T (m x m, entry (k, j) at k*m + j) that brings A (p x m,
// column j at j*p) closest to B in least squares: T = M (M'M)^-1/2 with
// M = A'B (cosstartf.cc). 0; 1 when the eigen step fails or M'M is null; 2
// when no eigenvalue is usable.
int orproc(int p, int m, const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& t);
// The regression starts of a FACTOR model with a MATRIX pattern: loadings,
// factor covariances and uniquenesses from composites of the indicators.
void factor_regressions(SemraRun& run);
// Elements of one parameter reconciled to their mean; what is still
// missing gets the START= value or a RANDOM= draw; DEMPHAS= on the
// diagonals of the central matrices, except for the elements marked in
// `drawn` (drawn by RANDOM= with the emphasis already). Ends the run (9999)
// when a value is still missing.
void cosinst(SemraRun& run, const std::vector<char>& drawn);

}  // namespace qor::semra
