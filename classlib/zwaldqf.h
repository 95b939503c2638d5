// Quadratic forms of hypothesis tests: the sweep of a full symmetric matrix
// and the Wald form (L b)' (L C L')^- (L b) with its degrees of freedom,
// shared by the procedures that test linear hypotheses of their estimates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Sweeps pivot k of the symmetric n x n matrix a (row-major) in place:
// the other rows lose their projection on row k, row and column k are
// divided by the pivot d and the pivot becomes -1/d.
void zwsweep(std::vector<double>& a, size_t n, size_t k);

// Generalised-inverse quadratic form v' M^- v of a symmetric k x k matrix M
// (row-major) by sweeping pivots whose diagonal exceeds tol times the
// original diagonal; *rank receives the number of pivots swept. Example:
// M = diag(4, 1), v = (2, 3) gives 10 with rank 2.
double zwaldqf(std::vector<double> M, const std::vector<double>& v, int32_t k, double tol, int32_t* rank);
