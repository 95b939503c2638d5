// Regularized incomplete gamma and beta functions: both tails and the
// density. Pure functions; failure is a return code. Log-scale versions
// for tails beyond the range of a double are in numeric/zloggam.h.
#pragma once

// P(a, x), Q(a, x) = 1 - P(a, x) and the gamma(a) density at x into
// *lower, *upper and *density. The smaller tail is computed directly (series
// or continued fraction, or the Wilson-Hilferty form for a >= 10000 near the
// mode) and the other is 1 minus it. a = 0 gives lower 1; x = 0 gives lower
// 0 and density 1 when a = 1. Returns 0, or 1 for a < 0 or x < 0 and when a
// series (920 terms) or fraction (400 terms) does not settle; the three
// outputs are then -2, -2 and 0.
int zigamma(double x, double a, double* lower, double* upper, double* density);

// Lower tail of the gamma(a) law at x by the Wilson-Hilferty cube-root
// normal approximation with a first-order correction; the upper tail into
// *upper. x/a > 1000 gives 1 (upper 0), x/a < 0.001 gives 0 (upper 1).
double wilhil(double a, double x, double* upper);

// I_x(a, b) into *probability and the beta(a, b) density at x into *density.
// Returns 0; 1 with nothing written when a or b exceeds 2147483647 (the
// caller treats the shape as infinite); -1 for x outside [0, 1], a <= 0,
// b <= 0, or when the continued fraction fails and no normal approximation
// applies (probability -1, density 0 then). When the density underflows the
// probability is 0 or 1 by the side of the mean. Example: zibeta(0.9, 5, 2)
// gives 0.885735.
int zibeta(double x, double a, double b, double* probability, double* density);
