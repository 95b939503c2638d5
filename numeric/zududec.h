// Symmetric indefinite factorisation A = U D U' of a packed symmetric matrix
// with 1 x 1 and 2 x 2 diagonal pivots (diagonal pivoting of Bunch and
// Kaufman), with solve, restricted solve, inverse, determinant and inertia.
//
// The packed array (lower triangle by rows, read equally as the upper
// triangle by columns) is overwritten by D and the multipliers of U: column k
// holds above the diagonal the multipliers of pivot k. Pivot codes:
// ipvt[k] >= 0 a 1 x 1 pivot, the row interchanged with k (k for none);
// ipvt[k-1] == ipvt[k] < 0 a 2 x 2 pivot in rows k-1, k, the row interchanged
// with k-1 being ~ipvt[k] (-k when none). A column whose candidates are all
// negligible is a 1 x 1 pivot without interchange and is counted.
#pragma once

#include "numeric/zludec.h"

// Factors a in place with one absolute tolerance. info may be null. Returns
// the number of negligible pivots (0: nonsingular).
int zududec(int n, double tol, DetInfo* info, double* a, int* ipvt);

// As zududec with one tolerance per row (tols[k]); the tolerances move with
// their rows when rows are interchanged, so tols is permuted on return.
int zudude2(int n, double* tols, DetInfo* info, double* a, int* ipvt);

// Solves A x = b for nrhs right-hand sides, element (i, q) at b[i*ldb + q],
// with a factor that has no negligible pivot. Returns 0, or -1 without
// changing b when the factor has a zero 1 x 1 pivot or a singular 2 x 2 block.
int zudusol(int n, int nrhs, int ldb, const double* a, double* b, const int* ipvt);

// As zudusol, but only the 1 x 1 pivots with d > tol (signed) take part; the
// components of every other pivot and 2 x 2 block only follow the
// interchanges. Example: the factor of diag(2, -1) with tol 1e-12 takes
// b = (2, 3) to (1, 3).
void zuduso2(int n, int nrhs, int ldb, double tol, const double* a, double* b, const int* ipvt);

// Replaces the factor by the packed inverse; work holds n doubles. Returns 0,
// or -1 without changing a when a pivot is singular.
int zuduinv(int n, double* a, const int* ipvt, double* work);
