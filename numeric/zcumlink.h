// Negative log probabilities of an observation under three standardized
// distributions (logistic, normal, minimum extreme value) and their first and
// second derivatives: the cumulative-link and lifetime distribution slots.
//
// Every routine takes (request, x, unused word, out) and returns 0 with the
// result in out, or 1 with 1.7976931348623156e305 in out[0] when the value
// cannot be formed. Requests: 0 exact observation (-ln f(z)), -1 right
// censored (-ln(1 - F(z))), -2 left censored (-ln F(z)), -3 the interval
// (m - h, m + h] (-ln(F(m + h) - F(m - h))). x[0] is z for the point requests;
// x[0] = m and x[1] = h for the interval. Derivative routines write d/dz and
// d2/dz2 into out[0], out[1] for the point requests and, for the interval,
// d/dm, d2/dm2, d/dh, d2/(dm dh), d2/dh2 into out[0] .. out[4]. Any other
// request leaves out unchanged and returns 0.
#pragma once

#include <cstdint>

// The value written with the failure result 1.
constexpr double kCumLinkImpossible = 1.7976931348623156e305;

// Standard logistic, F(z) = 1 / (1 + e^-z).
int32_t zprbllg(int32_t request, const double* x, const void* unused, double* out);
int32_t zprbwlg(int32_t request, const double* x, const void* unused, double* out);

// Standard normal.
int32_t zprblnm(int32_t request, const double* x, const void* unused, double* out);
int32_t zprbwnm(int32_t request, const double* x, const void* unused, double* out);
// Both at once: *value as zprblnm gives it and out as zprbwnm does, the
// same to the last bit; the censored requests -1 and -2 below |z| = 5 share
// one evaluation of the error function. Returns zprblnm's result.
int32_t zprbvnm(int32_t request, const double* x, const void* unused, double* value, double* out);
// zprbvnm at n points of the point requests (x = {z[i], 0}): value[i],
// d1[i] = out[0], d2[i] = out[1] and rc[i] the same to the last bit (value
// 0 where the result is 1 and zprbvnm leaves it). The censored points below
// |z| = 5 are formed 64 at a time, the rational functions four at a time,
// so that the work of many points overlaps.
void zprbvnmn(int n, const int32_t* request, const double* z, double* value, double* d1, double* d2, int32_t* rc);

// Minimum extreme value, F(z) = 1 - exp(-e^z). Fails where e^z overflows
// (z >= ln DBL_MAX) except for the lower tail, which is 1 there.
int32_t zprblwb(int32_t request, const double* x, const void* unused, double* out);
int32_t zprbwwb(int32_t request, const double* x, const void* unused, double* out);

// e^x - 1, by its series for |x| < 0.01. Example: zexpm1(-1) = e^-1 - 1.
double zexpm1(double x);
