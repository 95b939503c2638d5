// Distribution functions of the studentized range, the studentized maximum
// of correlated t statistics (comparisons with a control, one- or two-sided)
// and the studentized maximum modulus, each unstudentized and studentized
// with nu error degrees of freedom (nu above 2147483647 counts as infinite).
// Every routine returns a probability clipped to [0, 1], or the ordinary
// missing value for invalid arguments or a failed computation.
//
// Groups: group i of k has standard deviation sd[i] (relative to sigma) and
// multiplicity w[i] (range) or C[i] (maximum modulus); multiplicities are
// exponents and need not be whole. Comparisons with a control have
// correlations lambda_i lambda_j and are described by A[i] = lambda_i /
// sqrt(1 - lambda_i^2), B[i] = 1 / sqrt(1 - lambda_i^2) and multiplicities
// C[i]; A[0] must be positive. sides: 0 one-sided, 1 two-sided.
#pragma once

#include <cstdint>

// P(range <= q) of the k groups of independent normals; work: k doubles.
// q < 0 gives the missing value, q = 0 gives 0.
double zprbrng(int32_t k, double q, const double* sd, const double* w, double* work);

// P(studentized range <= q); work: 14 + k doubles. Missing for q < 0, nu < 1,
// k <= 0, or a result below 1e-10.
double zprbsrg(int32_t k, double q, double nu, const double* sd, const double* w,
               double* work);

// P(max T_i <= x) (one-sided) or P(max |T_i| <= x) (two-sided) of the
// unstudentized comparisons with a control.
double zprbdnt(int32_t sides, int32_t k, double x, const double* A, const double* B,
               const double* C);

// Studentized form of zprbdnt at q; work: k + 14 doubles. Missing for nu < 1,
// k <= 0, two-sided q < 0, or a result below 1e-10; two-sided q = 0 gives 0.
double zprbsdt(int32_t sides, int32_t k, double q, double nu, const double* A, const double* B,
               const double* C, double* work);

// P(max |Z_i| <= x) of independent normals: the product of
// erf(x / (sqrt(2) sd[i]))^C[i]. Missing for k <= 0 or x < 0.
double zprbmmm(int32_t k, double x, const double* sd, const double* C);

// Studentized maximum modulus; work: 14 doubles. Missing for q < 0, nu < 1,
// k <= 0 or a failed integration (no lower cut-off).
double zprbsmm(int32_t k, double q, double nu, const double* sd, const double* C,
               double* work);
