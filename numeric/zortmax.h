// Orthomax rotation of a factor-loading matrix by cycles of planar
// transformations of all factor pairs: gamma 0 gives quartimax, 1 varimax.
#pragma once

// A: p variables by m factors, factor after factor (element (i, j) at
// j*p + i), rotated in place. T: m x m (column j at j*m) or null; every
// planar transformation is applied to its columns (pass the identity to get
// the accumulated transformation, A_out = A_in T without normalisation).
// normalise: nonzero divides each row by its length first (h[i], p doubles,
// 0 for a zero row) and multiplies it back at the end. work: m doubles.
// Returns 0 when a convergence test was met, 1 after 50 cycles without one.
// The columns of the result may differ in sign from other orthomax programs.
int zortmax(double gamma, int normalise, int p, int m, double* a, double* t, double* h, double* work);
