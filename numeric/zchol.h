// Packed symmetric storage and the small dense kernels that work on it:
// index function, row-at-a-time Cholesky factorisation, forward and back
// substitution, inverse of a lower-triangular factor, the sweep solver for
// nonnegative definite systems and least squares through it, covariance to
// correlation, the VARDEF divisor and moves between full and packed storage.
// The modified Cholesky factorisation is in zmchol.h.
//
// Packed storage (PackedSymMatrix): the lower triangle by rows, element (i, j)
// with j <= i at i(i+1)/2 + j; (i, j) with j > i is read at (j, i). A packed
// lower-triangular factor uses the same layout; a zero diagonal element marks
// a singular row, and the substitutions give 0 for that unknown.
// Tolerances are absolute thresholds on the current pivot.
#pragma once

// Index of element (i, j) of a packed symmetric matrix; zisub(i, j) == zisub(j, i).
// Example: zisub(2, 5) == zisub(5, 2) == 17.
int zisub(int i, int j);

// Factors row i of A = L L' in place, rows 0 .. i-1 already holding L. Returns
// the residual diagonal d of row i before its square root; L(i, i) = sqrt(d)
// when d > tol, else 0. Call for i = 0, 1, ... n-1 and test each d. A negative
// i returns a quiet NaN and changes nothing.
double zchol(int i, double* a, double tol);

// Forward substitution: b becomes y with L y = b (0 where L(i, i) is 0).
void zchol2(int n, const double* l, double* b);

// Back substitution: y becomes x with L' x = y (0 where L(i, i) is 0).
void zbaksub(int n, const double* l, double* y);

// Inverts a packed lower-triangular matrix in place; work holds n doubles.
// Returns 0, or 1 as soon as a diagonal element has |d| <= tol (the matrix is
// then partly transformed; a failure at row 0 leaves it untouched).
int zinvlo(double* a, int n, double* work, double tol);

// Sweeps pivots 0 .. n-1 of the packed nonnegative definite matrix a in order,
// carrying nrhs right-hand sides (column q at b + q*n). A pivot below tol is
// not swept: its row and column of a and its element of every right-hand side
// become 0. Afterwards a holds the (generalised) inverse and b the solution.
// work holds n doubles. Returns the number of pivots not swept.
int znndsol(int n, double* a, double* work, int nrhs, double* b, double tol);

// Least squares through crossproducts: for column-stored n x p X and Y,
// XtX (p(p+1)/2 + p doubles) gets X'X then its sweep, b (p x p, column q at
// q*p) gets X'Y then the coefficients of the regression of y_q on X.
// Returns the number of columns not swept (tolerance 1.053671212772351e-8).
int zprcrst(int n, int p, const double* x, const double* y, double* b, double* xtx);

// Packed covariance matrix to correlation matrix in place; sd (n doubles)
// receives the standard deviations. A zero (or negative) variance gives its
// variable 0 on the diagonal and 0 correlations; |r| <= 1.110223024625157e-13
// becomes 0.
void zcovcor(int n, double* a, double* sd);

// Variance divisor for the 8-character blank-padded VARDEF keyword ("N",
// "DF", "WDF", "WEIGHT", "WGT"), chosen by its second character; negative
// results become 0. An unknown keyword ends the procedure (exit 9999).
double zvardiv(const char* vardef, double n, double p, double w);

// Copies the lower triangle of rows and columns first .. last (counted from
// 1) of a full matrix with row stride ld into packed storage. The copy runs
// forward, so packed may overlap the start of full.
void zmmovrs(const double* full, double* packed, int first, int last, int ld);

// Expands a packed symmetric matrix into a full n x n matrix (row stride n).
void zmmovsr(const double* packed, double* full, int n);
