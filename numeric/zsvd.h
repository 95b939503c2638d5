// Singular value decomposition A = U S V' of a dense m x n matrix (m >= n),
// row-major, by Householder bidiagonalisation followed by implicitly
// shifted QR iterations on the bidiagonal form: A is overwritten by U (its
// columns the left singular vectors), V (n x n, row-major) receives the
// right singular vectors in its columns, s the singular values in
// decreasing order, e is work (the superdiagonal). Each pair of columns is
// oriented so that the sum of its entries (the largest entry, when that sum
// is near 0) is positive. When V is the same array as A, V is not formed
// (and the orientation looks at U's columns alone).
#pragma once

namespace qor {

// 0 success; -(k+1) when the QR iterations for singular value k did not
// converge within 50 iterations: the arrays then hold the partial result,
// unsorted.
int zsvd(int m, int n, double* a, double* v, double* s, double* e);

// The stages, on A (m x n, row length lda) and V (n x n, row length ldv;
// with_v false: not formed): the bidiagonalisation into s (diagonal) and e
// (superdiagonal, e[0] = 0) with U and V accumulated, returning the norm
// estimate max |s_k| + |e_k|; the QR iterations (0 or -(k+1)); the
// orientation and the sort into decreasing order.
double zsvd1(int m, int n, double* a, int lda, double* v, int ldv, double* s, double* e, bool with_v);
int zsvd2(int m, int n, double* a, int lda, double* v, int ldv, double* s, double* e, bool with_v, double anorm);
void zsvdsor(int m, int n, double* a, int lda, double* v, int ldv, double* s, bool with_v);

}  // namespace qor
