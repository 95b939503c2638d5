// Eigenvalues and eigenvectors of real symmetric matrices.
//
// zeigen2 is the driver: Householder reduction of a packed matrix to a
// tridiagonal T, implicit QL for all eigenvalues (bisection when QL fails),
// inverse iteration for the vectors of the largest ones, back transformation,
// a canonical basis for groups of equal eigenvalues and a fixed sign rule.
// A second chain works on full storage (ztred2, ztql2).
//
// Tridiagonal work area t: d (n doubles, the diagonal), e (n, e[i] couples
// rows i-1 and i, e[0] = 0), e2 (n, the squares of e, 0 where T splits);
// e2[0] records the order of the eigenvalue list: 0 ascending, 2 descending.
// Block tags: one int per eigenvalue naming the block of T (1, 2, ... from
// the top) that produced it. Eigenvector blocks: vector j at j*n.
#pragma once

// Driver. a: packed symmetric, overwritten. values: n doubles out, descending.
// nvec (0 .. n) vectors of the largest eigenvalues into vectors (nvec*n
// doubles; may be null when nvec is 0). work: 9n doubles. Result: 0; -1 when
// the bisection fallback was used; the inverse-iteration warning (-10, -20,
// -30), one lower after the fallback; 97 when a group's vectors are
// dependent; 99 for invalid arguments (nothing computed).
// Example: diag(1, 3, 2) gives values (3, 2, 1) and vectors e1, e2, e0.
int zeigen2(int n, double* a, double* values, int nvec, double* vectors, double* work);

// Householder reduction of a packed matrix to tridiagonal form; work gets d,
// e, e2 (3n doubles); the reflections stay in a (row i: the scaled vector of
// step i left of the diagonal, scale * sqrt(h) on it, 0 for a skipped step).
void ztred3(int n, double* a, double* work);

// All eigenvalues of T (t = d, e, e2) by the implicit QL method, in
// descending order (equal values in the order found) with their block tags;
// scratch n doubles. d and e are unchanged, e2 gets the block boundaries and
// e2[0] = 2. Returns 0, or -(l+1) when eigenvalue l fails to converge.
int zimtqlv(int n, double* t, double* values, int* tags, double* scratch);

// Eigenvalues of T by bisection on Sturm counts: m > 0 the m largest
// (descending, e2[0] = 2), m < 0 the |m| smallest (ascending, e2[0] = 0),
// m = 0 none. A run of equal eigenvalues across an end of the range is
// included whole, so values and tags need room for n entries. eps1 > 0
// replaces the absolute tolerance. scratch 2n doubles. Returns the number of
// eigenvalues delivered.
int zbisect(int n, int m, double eps1, double* t, double* values, int* tags, double* scratch);

// Inverse iteration for the first nvec eigenvalues of T (order from e2[0]);
// vectors get unit vectors of T; scratch 5n doubles. Returns 0 or the worst
// convergence warning: -10 (accepted after pass 2), -20 or -30 (after pass 9).
int ztinvit(int n, int nvec, const double* t, double* values, int* tags, double* vectors, double* scratch);

// Transforms nvec vectors of T back to vectors of the matrix ztred3 reduced.
void ztrbak3(int n, int nvec, const double* a, double* vectors);

// Applies the reflections of ztred3 to one vector x: forward (dir != 0) or in
// reverse order (dir == 0). Returns the number of steps skipped (h = 0).
int ztrapp3(int dir, int n, const double* a, double* x);

// Replaces the vectors of every group of equal eigenvalues among the first
// nvec by a canonical basis of their span (rows of a pivoted QR); scratch 4n
// doubles. Returns 0, or 1 when a group's vectors are dependent.
int zeiggrp(int n, int nvec, const double* t, const double* values, double* vectors, double* scratch);

// Sign rule: tiny elements become 0; a vector with a clearly negative sum, or
// else whose first dominant element is negative, is negated.
// Example: (1e-20, -0.5, 0.5) becomes (0, 0.5, -0.5).
void zeigref(int n, int nvec, double* vectors);

// Householder reduction of the full symmetric n x n matrix z (row stride n)
// with accumulation: z becomes the transformation, d the diagonal and e the
// subdiagonal (e[i] couples rows i-1 and i).
void ztred2(int n, double* z, double* d, double* e);

// Implicit QL on d, e (as left by ztred2), rotating the rows of z when
// wantvec is not 0; the eigenvalues end in descending order and row i of z is
// the eigenvector of d[i]. Returns 0, or -(l+1) when eigenvalue l fails.
int ztql2(int n, double* z, double* d, double* e, int wantvec);
