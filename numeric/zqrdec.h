// Householder QR decomposition with optional column pivoting and fixed
// leading and trailing columns, the triangular kernel that solves with or
// multiplies by R or R' in full or packed storage, and single Householder
// reflections kept in a compact store.
#pragma once

// QR of the n x p matrix X (element (i, j) at i*ldx + j), with nb extra
// columns B (element (i, q) at i*ldb + q; B may be null) receiving Q'B.
// On return R's strict upper triangle stands above the diagonal of X, R's
// diagonal is in qraux (0 for a negligible column) and column l of X on and
// below the diagonal holds the Householder vector of step l.
// jpvt (p ints, or null for no pivoting): on entry > 0 makes column j an
// initial column in position jpvt[j]-1, < 0 a final column in position
// -jpvt[j]-1, 0 free; on exit jpvt[k] is the input index of the column in
// position k. A free column whose remaining norm is <= tol is moved to the
// end. work (p doubles) is used only with pivoting; afterwards work[l] is
// minus the first element of the Householder vector of step l.
// Returns the number of negligible columns, or -(k+1) when the requested jpvt
// placement cannot fill position k.
int zqrdec(int n, int p, int nb, int ldx, int ldb, int* jpvt, double tol, double* x, double* b, double* qraux,
           double* work);

// Triangular kernel. Jobs 1-8 solve, 11-18 multiply:
//   1/11 full R, B in columns (element (i, q) at i*ldb + q): R y = b / y = R b
//   2/12 full R, columns: R' x = c / x = R' c, with c[i] = b[perm[i]]
//   3/13, 4/14 as 1/11, 2/12 with B in vectors (element (i, q) at q*ldb + i)
//   5/15 .. 8/18 as 1/11 .. 4/14 with R packed (element (i, j), j >= i, at
//   j(j+1)/2 + i).
// For the R y = b and y = R b jobs x[perm[k]] = y[k]. X is in vectors (vector
// q at q*ldx). diag (or null) replaces R's diagonal; perm (or null) needs
// work of n doubles. Without perm X may be B in the vector layout. A zero
// diagonal element gives 0 for its component. Returns for solve jobs the
// number of zero diagonal elements met (per right-hand side), 0 for products,
// -1 for any other job.
int zqrsol(int job, int n, int nrhs, int ldr, int ldb, int ldx, const int* perm, const double* r, const double* b,
           double* x, const double* diag, double* work);

// Householder reflection of step k for the strided vector x(k .. m-1)
// (element i at x[i*incx]): its scaled vector goes to the slot of step k of
// the store U (at k*m - k(k-1)/2), its scalar to h[k]; x(k) becomes -scale s
// and x(k+1 .. m-1) 0. Returns 0, or 1 (h[k] = 0) when x(k .. m-1) is zero.
// Example: x = (3, 4), k = 0 gives u = (2, 1), h = 2.5, x = (-5, 0).
int zhh1(double* x, double* u, double* h, int k, int incx, int m);

// Applies the reflection of step k (scalar h) to the strided vector x.
// Returns 0, or 1 when h is 0 (nothing done).
int zhh2(double* x, const double* u, int k, double h, int incx, int m);
