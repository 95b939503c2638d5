// Modified Cholesky factorisation (the two-phase method of Schnabel and
// Eskow, 1990): factors P (A + E) P' = L L' for any symmetric packed A with a
// symmetric permutation P and a nonnegative diagonal E that is 0 when A is
// safely positive definite.
#pragma once

// a: packed symmetric matrix of order n, overwritten by L (packed, permuted
// order). perm: n ints out, perm[k] = input index of the row in position k.
// tau1, tau2: tolerances; values <= 0 become eps^(1/3) (about 4.806e-6).
// e: n doubles out (the diagonal of E in permuted order) or null. g: n
// doubles of work. Returns the largest amount added to the diagonal (0 when
// none). Cannot fail.
double zmchol(int n, int* perm, double tau1, double tau2, double* a, double* e, double* g);
