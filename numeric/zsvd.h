// Singular value decomposition A = U S V' of a dense m x n matrix (m >= n),
// row-major: A is overwritten by U (its columns the left singular
// vectors), V (n x n, row-major) receives the right singular vectors in its
// columns, s the singular values in decreasing order. Each pair of columns
// is oriented so that the sum of its entries (the larger entry, when that
// sum is near 0) is positive. The decomposition is by one-sided Jacobi
// rotations of the columns, to full relative accuracy.
#pragma once

namespace qor {

// 0 success; -(k+1) when the rotations did not settle (k the first column
// still moving); the arrays then hold the partial result, unsorted.
int zsvd(int m, int n, double* a, double* v, double* s);

}  // namespace qor
