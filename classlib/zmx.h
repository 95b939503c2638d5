// Packed-matrix operations: products, congruence transforms, quadratic and
// bilinear forms, traces and rank-one updates of matrices held as packed
// symmetric (S, A, B: lower triangle by rows, element (i, j), j <= i, at
// i(i+1)/2 + j), packed lower-triangular (L, same layout, upper part zero and
// not stored), profile lower-triangular (L with prof[i] >= 1: row i nonzero
// only in columns i - prof[i] + 1 .. i) and full row-major storage (R, X, C).
// Orders of 0 or less leave every output untouched (sums return 0). Work
// arrays belong to the caller and hold nothing of interest afterwards.
#pragma once

double zmxtr(const double* s, int n);                                   // trace(S)
double zmxins(const double* a, const double* b, int n);                 // trace(A B)
void zmxlsu(const double* l, double* s, int n, double* w);              // S := L S L'; W n x n
void zmxls1(const double* l, double* s, int n, double* w, const int* prof);  // S := L S L', profile L
void zmxusl(const double* l, double* s, int n, double* w);              // S := L' S L; W n x n
// S := L' S L for a profile L; each column j of L is taken from its diagonal
// down to the first row whose profile does not reach column j.
void zmxus1(const double* l, double* s, int n, double* w, const int* prof);
void zmxsss(const double* a, double* s, int n, double* w);              // S := A S A; W n x n
void zmxllt(double* l, int n);                                          // L := L L' (packed symmetric)
void zmxltl(double* l, int n);                                          // L := L' L (packed symmetric)
void zmxrt(const double* a, double* b, int m, int n);                   // B (n x m) := A' for A (m x n)
void zmxlr(const double* l, const double* r, double* c, int n, int m);  // C (n x m) := L R
void zmxru(const double* r, const double* l, double* c, int m, int n);  // C (m x n) := R L'
void zmxrl(const double* r, const double* l, double* c, int m, int n);  // C (m x n) := R L
void zmxsr(const double* s, const double* r, double* c, int n, int m);  // C (n x m) := S R
void zmxrs(const double* r, const double* s, double* c, int m, int n);  // C (m x n) := R S
void zmxvs(const double* x, const double* s, double* y, int incx, int n);  // y := S x, x strided
double zmxq1(const double* x, const double* s, int n, int incx);        // x' S x, x strided
double zmxq2(const double* x, const double* a, int n, int incx);        // x' A x, full A
double zmxtq(const double* x, const double* s, int n, int m);           // trace(X' S X), X n x m
// Packed C (order m) := R S R' (f = 0) or C + f R S R', R m x n.
void zmxrsr(const double* r, const double* s, double* c, int m, int n, int f);
// Packed C (order m) := A' S A (f = 0) or C + f A' S A, A n x m; W n doubles.
void zmxrts(const double* a, const double* s, double* c, int n, int m, double* w, int f);
double zmxin1(const double* x, const double* y, int n, int inc);        // sum x[k inc] y[k inc]
double zmxin2(const double* x, const double* y, int n, int incx, int incy);
void zmxrtr(const double* a, int n, int m, double* c);                  // packed C (m) += A' A, A n x m
void zmxrrt(const double* a, int n, int m, double* c);                  // packed C (n) += A A', A n x m
// Column and row of packed index k (k = row(row+1)/2 + column).
// Example: k = 3 gives row 2, column 0.
void zmxun(int k, int* column, int* row);
void zmxrr(const double* a, const double* b, double* c, int m, int p, int n);  // C (m x n) := A B
void zmxss(const double* a, const double* b, double* c, int n);          // full C := A B
void zmxs2(const double* a, double* c, int n);                           // packed C := A A
void zmxss1(const double* a, const double* b, double* c, int n);         // packed C := A B + B A
double zmxbi(const double* x, const double* y, const double* s, int n);  // x' S y, skips zeros of x
double zmxbi1(const double* x, const double* y, const double* s, int n, int incx, int incy);
// Packed S += w x x' (skips zeros of x); returns 1, or 0 (S untouched) when w is 0.
int zmxscp(const double* x, int n, double w, double* s);
int zmxsc1(const double* x, int n, double* s);                           // S += x x'; returns 1
void zmxout(const double* x, const double* y, double* a, int m, int n);  // A (m x n) += x y'
void zmxsl(const double* s, const double* l, double* c, int n);          // full C (n x n) := S L
// (S L)(i, j) = sum over t = j .. n-1 of S(i, t) L(t, j); si points at row i
// of S, ljj at L(j, j).
double zvdotsl(const double* si, int i, const double* ljj, int j, int n);
