// Small shared routines of the fit and listing code: packed-triangle
// conversion and address distance.
#pragma once

// Copies an n x n symmetric matrix from its upper triangle by rows (row i
// holds columns i..n-1, one row after the other) to the packed lower triangle
// by rows (element (r, c), r >= c, at r(r+1)/2 + c): element (i, j), j >= i,
// of src lands at dst[j(j+1)/2 + i]. Nothing happens for n <= 0. Example:
// n = 2, src (a, b, d) for [[a, b], [b, d]] gives dst (a, b, d).
void zcmprss(const double* src, double* dst, int n);

// The distance in bytes from address a to address b (b - a).
long zptrdfl(const void* a, const void* b);
