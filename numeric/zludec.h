// LU decomposition with partial pivoting of a general square matrix, its
// inverse, and the determinant record shared with the symmetric indefinite
// factorisation (zududec.h). Indices and pivots are 0-based; pivots whose
// magnitude is at or below an absolute tolerance are counted, not eliminated.
#pragma once

// Determinant and inertia: the determinant is mantissa * 10^exponent with
// 1 <= |mantissa| < 10 or mantissa 0. The LU routine fills the first two
// fields; the symmetric routines fill all five.
struct DetInfo {
  double mantissa;    // 1 <= |m| < 10, or 0
  double exponent;    // power of ten (a whole number)
  double positive;    // number of positive pivots
  double negative;    // number of negative pivots
  double negligible;  // number of pivots with magnitude at or below the tolerance
};

// Factors the n x n matrix a (element (i, j) at i*lda + j) in place: U on and
// above the diagonal, the negated multipliers below it; ipvt[k] is the row
// swapped with row k at step k. det may be null. Returns the number of pivots
// with magnitude <= tol (0: nonsingular); when it is positive det reads 0.
// Example: [[0,1],[1,0]] with tol 0 gives ipvt (1, 1), 0, det m = -1, e = 0.
int zludec(int n, int lda, double tol, DetInfo* det, double* a, int* ipvt);

// Replaces the factors from zludec by the inverse; work holds n doubles.
// Returns 0, or -1 without changing anything when a diagonal element of U is
// exactly 0 (call it only after zludec returned 0).
int zluinv(int n, int lda, double* a, const int* ipvt, double* work);

// Multiplies the running determinant of det by the pivot d and renormalises;
// a mantissa that falls to the smallest normal number or below ends as m = 0,
// e = 1. Shared by the LU and the symmetric indefinite routines.
void qor_det_accumulate(DetInfo* det, double d);
