// Error function, the standard normal distribution function and its log
// tails, the Mills ratio and the inverse Gaussian distribution function.
// Pure functions of doubles. The normal quantile is in numeric/zprobit.h.
#pragma once

// erf(x) (kind 0) or erfc(x) (kind 1) into *result, by rational Chebyshev
// approximations on |x| <= 0.46875, (0.46875, 4] and beyond 4. erfc keeps
// its relative precision in the upper tail until it underflows to 0 (from
// |x| of about 26.6 on).
void calerf(double x, double* result, int kind);

// erf(x); odd in x.
double zferf(double x);

// erf(y) and erfc(y) of one y >= 0 from one evaluation, each the same to
// the last bit as zferf(y) and zferfc(y).
void zferf2(double y, double* erf, double* erfc);

// zferf2 of n values: erf[i] and erfc[i] the same to the last bit as
// zferf2(y[i]) gives them. The rational functions run four values at a time
// and the exponentials one after the other, so that the work of many
// values overlaps.
void zferf2n(int n, const double* y, double* erf, double* erfc);

// erfc(x); erfc(-x) = 2 - erfc(x).
double zferfc(double x);

// Phi(x), the standard normal distribution function. The lower tail is
// formed through erfc and so keeps its relative precision: zprbnrm(-37) is
// about 5.7e-300, zprbnrm(-40) is 0, zprbnrm(0) is exactly 0.5.
double zprbnrm(double x);

// ln Phi(z), ln(1 - Phi(z)) and the log standard normal density at z.
// The smaller tail comes from the Mills ratio for |z| >= 5. Returns 0, or 1
// when the Mills ratio fails (only the log density is written then).
int zlognrm(double z, double* log_lower, double* log_upper, double* log_density);

// Mills ratio R(x) = (1 - Phi(x)) / phi(x) into *ratio. For x >= 5 by
// Laplace's continued fraction (zcnfmill); below, as Phi(-x) / phi(x), with
// the factor Phi(-x) left out (taken as 1) for x < -10. Returns 0, or 1 when
// the continued fraction fails.
int zmillsr(double x, double* ratio);

// Laplace's continued fraction 1/(x + 1/(x + 2/(x + ...))) for the Mills
// ratio at x > 0 into *ratio. Returns 0 when it settled to about 5.6e-16
// relative within 100 terms, else 1 (the last value is written either way).
int zcnfmill(double x, double* ratio);

// Distribution function at x >= 0 of the inverse Gaussian law with mean 1
// and shape lambda > 0; 0 for x = 0.
double zprbigs(double x, double lambda);
