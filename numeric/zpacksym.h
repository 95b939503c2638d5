// Small matrix kernels shared by the fitting and estimating-equation code:
// a rank-one update, a symmetric interchange and the product B A B on packed
// symmetric matrices (zisub layout, numeric/zchol.h), and products of full
// matrices stored by rows with optional transposition and accumulation.
// All work in place on caller storage and allocate nothing.
#pragma once

// A (packed n x n) += s x x' with s = *scale, or 1 when scale is null.
// Nothing happens for n <= 0.
void outer(double* a, const double* x, int n, const double* scale);

// Interchanges variables i and j of the packed n x n matrix A (a symmetric
// permutation): A(i, i) and A(j, j) trade places, so do A(i, k) and A(j, k)
// for every other k; A(i, j) stays. xchg(a, i, j, n) == xchg(a, j, i, n).
void xchg(double* a, int i, int j, int n);

// Sets row and column i of the packed n x n matrix C to 0 (the diagonal
// included): a parameter without a variance of its own.
void zerosym(double* c, int i, int n);

// C = B A B for packed symmetric n x n A and B; C (packed) must not overlap
// A or B. work holds n doubles. Nothing happens for n <= 0.
void sqform(const double* a, const double* b, double* c, int n, double* work);

// C = op(A) op(B), or op(A) op(B) + C when accumulate is nonzero. A is stored
// ra x ca, B rb x cb (by rows); op(M) is M, or M' when its flag is 1. When the
// inner dimensions differ but one factor is 1 x 1 the result is that scalar
// times the other factor; otherwise "zmmultr: nonconformable matrices" goes
// to the internal-error log and C is left alone.
void zmmultr(double* c, int accumulate, const double* a, int ra, int ca, int trans_a, const double* b, int rb,
             int cb, int trans_b);

// C (r x c by rows) = s op(M), or s op(M) + C when accumulate is nonzero;
// op(M) is M stored r x c, or, when trans is 1, the transpose of M stored
// c x r.
void zsmultr(double* c, int accumulate, double s, const double* m, int r, int cols, int trans);
