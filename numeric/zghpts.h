// Gauss-Hermite quadrature for the standard normal kernel: n nodes z_i and
// log weights lw_i with
//   integral f(z) exp(-z^2/2) dz  ~  sum_i exp(lw_i) f(z_i),
// exact for polynomials f of degree below 2n. One node gives z = 0 with
// weight sqrt(2 pi) (the Laplace approximation of an adaptive rule).
#pragma once

// Fills nodes[0..n-1] in increasing order and logw[0..n-1]; returns 0, or
// 1 when n is below 1 or the rule cannot be computed in double precision
// (beyond about 700 points, where the extreme weights underflow).
int zghpts(int n, double* nodes, double* logw);
