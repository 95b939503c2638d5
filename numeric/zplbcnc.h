// Noncentral chi-square law: distribution function, the noncentrality that
// puts a given probability below a point, and both log tails with the log
// density. The law with df degrees of freedom and noncentrality lambda is
// the Poisson(lambda/2) mixture of central chi-squares with df + 2k df.
#pragma once

#include <cstdint>

struct SeriesSpec;

// Record of zlogcnc. The caller sets x, df, lambda, tolerance and requests.
struct LogNcChisq {
  double x;                 // in: the chi-square value
  double df;                // in: degrees of freedom
  double lambda;            // in: noncentrality
  double log_lower;         // out: ln P(X <= x)
  double log_upper;         // out: ln P(X > x)
  double log_density;       // out
  double tolerance;         // in; raised to at least 5.55e-16
  int32_t lower_first;      // work: 1 when the integral computes the lower tail
  int32_t requests;         // in: bit 1 the tails, bit 2 the log density
  double half_order;        // work: df/2 - 1
  double quarter_order;     // work: (df/2 - 1)/2
  double root_lambda;       // work: sqrt(lambda)
  SeriesSpec* integration;  // work: the request of the integral method
};

// P(X <= x) and P(X > x) into *lower and *upper, summing the Poisson mixture
// outward from a start index near where the terms peak. Returns 0; 1 for
// x < 0, df <= 0, lambda < 0, a failing incomplete gamma or an underflowing
// start term (the outputs then hold the central values at the start index,
// or the missing value for invalid arguments); -1 when 1000 terms do not
// settle. x = 0 gives lower 0, upper 1.
int32_t zplbcnc(double x, double df, double lambda, double* lower, double* upper);

// lambda >= 0 with P(X <= x) = p under (df, lambda), to about 1e-7 relative
// in p. Returns 0, or 1: for x <= 0 or df <= 0 (lambda untouched); p = 0 or
// p > 0.999999999999 (lambda = DBL_MAX); the central probability below p
// (lambda = the missing value); or no settling within 30 Newton passes (the
// last iterate). p equal to the central probability gives lambda = 0.
int32_t zncc(double x, double df, double p, double* lambda);

// The Wilson-Hilferty normal deviate of x under (df, lambda), minus z.
double norm_a(double x, double df, double lambda, double z);

// Log tails and/or log density of the noncentral law as the record's
// request bits say. Tails by the series (lambda <= 500) and, when that fails
// or for larger lambda, by the integral of the density. Returns 0, or
// nonzero for x <= 0, df < 1e-8, lambda < 0, no request bit, or failure of
// the method that ran last.
int32_t zlogcnc(LogNcChisq* record);

// Log density of the noncentral chi-square at x into *out through ln I_nu.
// Returns 0, or 1 when the Bessel function (or, for lambda = 0, the gamma
// log density) fails.
int32_t zldncnc(double x, double df, double lambda, double* out);

// The series method of zlogcnc: returns 0, 1 for an underflowing start term
// or failing central tails, -1 when 1000 terms do not settle.
int32_t zsercnc(LogNcChisq* record);

// The integral method of zlogcnc (zhrdys over the density): returns 0 or 1.
int32_t zintcnc(LogNcChisq* record);

// Integrand of zintcnc: half the noncentral density at t scaled by
// e^(current exponent) into *value. Returns 0, or 1 when the Bessel function
// fails or the exponent leaves the 32-bit range.
int32_t fntrcnc(double t, LogNcChisq* record, double* value);
