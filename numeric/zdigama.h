// Digamma psi(x) = d ln Gamma(x) / dx and trigamma psi'(x), evaluated in
// extended precision and returned as doubles. Pure functions of x.
#pragma once

#include <cstdint>

// psi(x) into *result; returns 0. At a pole (x a non-positive integer, to
// within 1e-12, or 1e-12 |x| below -1) and for x < -2147483647 returns 1 with
// the ordinary missing value in *result. Arguments below 0.5 go through the
// reflection psi(x) = psi(1 - x) - pi cot(pi x).
// Example: zdigama(1) gives -0.5772156649015329.
int32_t zdigama(double x, double* result);

// psi'(x); *error 0. At a pole (|sin(pi x)| < 1e-12) *error is 1 and the
// result -1e35. Arguments below 0.5 go through psi'(x) = (pi / sin(pi x))^2
// - psi'(1 - x). Example: ztigama(1, &e) gives pi^2 / 6.
double ztigama(double x, int32_t* error);

// psi''(x) for x > 0 (the derivative of trigamma): the upward recurrence
// psi''(x) = psi''(x + 1) - 2 / x^3 to x >= 20, then the asymptotic series.
// Not finite for x <= 0. Example: ztetgam(1) gives -2 zeta(3).
double ztetgam(double x);
