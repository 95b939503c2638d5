// Logarithms of the gamma and beta functions and the log densities of the
// gamma and beta laws. Pure functions of their arguments; failures are the
// sentinel results or return codes given at each declaration. The incomplete
// gamma and beta functions built on these live in numeric/zigamma.h.
#pragma once

// ln Gamma(x) for x > 0; -99 for x <= 0. Exactly 0 at 1 and 2, and the
// half-integers below 15 reduce to ln Gamma(1.5). From 15 on Stirling's
// series with the correction zlgbern; below, a rational approximation on
// [1, 2] after shifting x by whole steps. Example: zlgamma(0.5) = ln sqrt(pi).
double zlgamma(double x);

// Correction term of Stirling's series for ln Gamma: the first six terms
// 1/(12x) - 1/(360x^3) + ... Meant for x >= 10 or so.
double zlgbern(double x);

// ln(1 + x), accurate for small |x| (|x| <= 1/32 by a rational form).
double zln1px(double x);
// The rational form of zln1px on |x| <= 1/32: with u = x / (1 + x/2) and
// w = u^2, ln(1 + x) = u + u w (kLn1pA - kLn1pB w) / (1 - kLn1pC w).
constexpr double kLn1pBound = 0.03125;
constexpr double kLn1pA = 0.08333333333333427;
constexpr double kLn1pB = 0.0023812878804825234;
constexpr double kLn1pC = 0.178575454351365;

// ln Beta(a, b); 99 when a <= 0 or b <= 0. Symmetric in a and b.
double zlbeta(double a, double b);

// Log density of the gamma(a) law (unit scale) at x into *out. Returns 1
// (out untouched) for x < 0 or a <= 0, else 0. At x = 0 the result is 0 for
// a = 1 and the ordinary missing value otherwise.
int zldngam(double x, double a, double* out);

// Log density of the beta(a, b) law at x into *out. Returns 1 (out
// untouched) for x outside [0, 1], a <= 0 or b <= 0, else 0. At x = 0 the
// result is ln b when a = 1, at x = 1 ln a when b = 1; other boundary cases
// give the ordinary missing value.
int zldnbet(double x, double a, double b, double* out);
