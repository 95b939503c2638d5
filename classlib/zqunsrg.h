// Quantiles of the multiple-comparison distributions: x with
// P(statistic <= x) = p for the studentized range, the studentized Dunnett
// maximum (one- or two-sided) and the studentized maximum modulus, each with
// a companion for infinite degrees of freedom. One search serves all six: a
// normal start, then secant steps on a scale chosen by where p lies, at most
// 70 further evaluations, until the probability is within 1e-12 relative of
// p (of 1 - p above the median) or the step stops moving the quantile. Each returns the ordinary missing value for invalid
// arguments, a missing probability, a flat secant or no convergence.
// Groups and comparisons are described as in classlib/zprbrng.h, except that
// the Dunnett quantiles take the correlation factors lambda (each strictly
// between 0 and 1). n is the sum of the multiplicities; nu above 2147483647
// means infinite degrees of freedom.
#pragma once

#include <cstdint>

// Studentized range; work: 14 + k doubles. Missing for p <= 1e-7,
// p >= 0.9999999, n <= 1 or nu < 1.
double zqunsrg(int32_t k, double p, double nu, const double* sd, const double* w, double* work);

// Range of normals; work: k doubles.
double zqunrng(int32_t k, double p, const double* sd, const double* w, double* work);

// Studentized Dunnett; work: 3k + 14 doubles. Missing for p outside (0, 1),
// nu < 1 or k <= 0. One-sided quantiles below P(0) are negative.
double zqunsdt(int32_t sides, int32_t k, double p, double nu, const double* lambda,
               const double* C, double* work);

// Dunnett with infinite degrees of freedom; work: 2k doubles.
double zqundnt(int32_t sides, int32_t k, double p, const double* lambda, const double* C,
               double* work);

// Studentized maximum modulus; work: 14 doubles. Missing for p <= 1e-7,
// p >= 0.9999999, nu < 1, k <= 0 or n <= 0.
double zqunsmm(int32_t k, double p, double nu, const double* sd, const double* C, double* work);

// Maximum modulus of normals.
double zqunmmm(int32_t k, double p, const double* sd, const double* C);
