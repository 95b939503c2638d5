// Cholesky factor and triangular solves of a symmetric matrix held as its
// packed lower triangle by rows (element (i, j), j <= i, at i(i+1)/2 + j),
// for the Newton-type techniques. Each result is the same on every machine:
// the order of the operations of every element is fixed whatever instruction
// set the run-time dispatch picks, and no multiply is fused with an add.
#pragma once

extern "C" {

// L gets the factor of A + shift I (k x k), A + shift I = L L' (L may be
// A itself). Every element is formed in the order of the plain
// inner-product form, s = a_ij (plus shift on the diagonal), then
// s -= l_im l_jm for m = 0, 1, ..., then l_ij = s / l_jj (l_ii = sqrt(s)),
// the subtractions being carried out column by column over the rows below
// (eight columns at a time, in vectors along the rows) instead of one
// running sum per element. Returns 0, or the one-based index q of the
// first pivot s that is not above tol (s in *t); rows 0 .. q - 1 of L are
// then complete but for the pivot of row q - 1 (undefined), and the rows
// below are undefined too. Lc, when not null, gets the factor's columns
// as well (column j, rows j .. k - 1, from j k - j (j - 1) / 2 on) when
// the factor succeeds. first, when not null, is A's profile (znlpcpf):
// the factor then need not find it.
int znlpchf(int k, const double* A, double shift, double* L, double* Lc, const int* first, double tol,
            double* t);

// v := L^-1 v over the leading q rows, with the columns Lc of the factor
// of order k (each element in the order of the plain row form: v_i minus
// l_ij v_j for j ascending, then divided by l_ii; by columns, vectorised).
// colend, when not null, bounds the rows of each column holding nonzeros
// (l_ij = 0 for i >= colend[j]; see znlpcpf).
void znlpcfs(int q, int k, const double* Lc, const int* colend, double* v);

// v := L'^-1 v over the leading q rows, by columns from the last: v_j /=
// l_jj, then v_i -= v_j l_ji for i < j (row j of L, contiguous; from
// first[j] on when first is not null, l_ji being 0 below it).
void znlpcbs(int q, const double* L, const int* first, double* v);

// The profile of the packed symmetric A (order k), which its factor keeps:
// first[i], the first nonzero element of row i (i when there is none left
// of the diagonal), and colend[j], one past the last row i with
// first[i] <= j (at least j + 1).
void znlpcpf(int k, const double* A, int* first, int* colend);

}  // extern "C"
