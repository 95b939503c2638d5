// Small numeric tools of the classification library: one sweep with alias
// recording, a range of sweeps in order of pivot size with the
// log-determinant, a general solver and determinant by LU with scaled partial
// pivoting, and modified Gram-Schmidt. The sweep itself is the host kernel
// zsweep: the swept block holds the inverse, a status character per row
// tells '1' swept from '0' not swept.
#pragma once

#include <cstdint>

// Alias output of zlevswp: the stride s and an s-strided matrix.
struct LevAliasOut {
  int* stride;      // points at s
  double* matrix;   // element (i, k) at i*s + k
};

// Sweeps pivot k of the packed symmetric A (order n). Swept: stores 1.0 at
// alias (k, k) and returns 1. Not swept: copies every A(i, k), i < k, with
// |A(i, k)| > tol to alias (i, k), zeroes row and column k of A (diagonal
// included) and returns 0. alias may be null; work holds n doubles.
int zlevswp(double* a, int k, int n, char* status, double* work, double tol, const LevAliasOut* alias);

// Sweeps pivots first .. last of the packed A (order n) in order of their
// ratio to the saved diagonal (scale; |scale[i]|, or 1 when scale is null),
// choosing each time the largest ratio above the threshold (a later pivot
// wins only by more than 1.053671212772351e-8). tol >= 0: threshold tol;
// tol < 0: threshold -tol on absolute ratios, negative pivots allowed.
// options: "d" saves the diagonal into scale first, "0" resets status to '0',
// "z" zeroes at the end the rows and columns of the pivots left unswept.
// logdet (or null) gets the sum of ln |pivot|. Returns the number swept.
int zsweepr(double* a, int first, int last, int n, char* status, double* scale, double* work, double tol,
            double* logdet, const char* options);

// LU decomposition with scaled partial pivoting, in place on the row-major
// n x n A; perm (n 16-bit row indices) and scales (n doubles) out, *sign the
// sign of the permutation. Returns 0; 1 a row of A is zero (nothing
// decomposed); 2 a pivot below 5.684341886080804e-14 (stops); 3 the last
// pivot is too small.
int zdecomps(int* sign, double* a, int16_t* perm, double* scales, int n);

// Forward and back substitution with the decomposition: x solves A x = b.
void zsolv(int n, const double* a, const double* b, double* x, const int16_t* perm);

// General system or determinant. work: n doubles solution, n doubles
// right-hand side, n doubles row scales, then n 16-bit row indices (n at most
// 32767). mode 0: decompose A and solve A X = B in place for the m columns of
// the row-major n x m B; mode 1: solve with the decomposition already in A and
// work; mode 2: decompose and set *(double*)b to det(A). Returns 0; the
// decomposition's code when it failed (B unchanged; mode 2 sets the
// determinant 0); 100 when the determinant overflows (set to the largest
// double).
int zrecsol(double* a, double* b, int n, int m, double* work, int mode);

// Orthonormalises the columns of the row-major n x m A into Q by modified
// Gram-Schmidt; R (m(m+1)/2, packed by rows) gets the transpose of the upper
// triangular factor. Dependent columns give zero columns of Q and zero R
// entries. Returns the number of dependent columns.
int zgsorth(int n, int m, const double* a, double* q, double* r);
