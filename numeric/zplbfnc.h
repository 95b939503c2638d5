// Noncentral F distribution with df1 and df2 degrees of freedom and
// noncentrality nc: the distribution function, both log tails and the log
// density. With x = df1 f / (df2 + df1 f), p = df1/2, q = df2/2, h = nc/2 the
// law is the Poisson(h) mixture over k of the beta(p + k, q) laws of x.
#pragma once

#include <cstdint>

struct SeriesSpec;

// Record of zlogfnc and its methods. The caller sets fValue, df1, df2, nc,
// tol and request; the methods fill the rest.
struct NoncentralFRequest {
  double fValue;        // in: the point f
  double df1;           // in: numerator degrees of freedom
  double df2;           // in: denominator degrees of freedom
  double nc;            // in: noncentrality
  double logCdf;        // out: ln P(F <= f)
  double logSf;         // out: ln P(F > f)
  double logPdf;        // out: ln density at f
  double tol;           // in: relative tolerance of the series
  int32_t lowerTail;    // out: 1 when the mixture integral computes the lower tail
  int32_t request;      // in: bit 1 both tails, bit 2 the log density
  double gammaScale;    // work: df2 / (2 f df1)
  double besselOrder;   // work: df1/2 - 1
  double halfOrder;     // work: (df1/2 - 1) / 2
  double halfDf2;       // work: df2/2
  double halfDf2Less1;  // work: df2/2 - 1
  double sqrtNc;        // work: sqrt(nc)
  double lgHalfDf2;     // work: ln Gamma(df2/2)
  double logNc;         // work: ln nc
  SeriesSpec* series;   // work: the integral in progress (zintfnc)
};

// P(F <= f) into *prob. Returns 0; 1 with *prob = 0 for df1 <= 0, df2 <= 0,
// nc < 0, f < 0, a failing incomplete beta, a start term outside the range
// of exp, a start index above 2^31 - 1 or a series of 1000 terms. f = 0
// gives 0; nc = 0 gives the central I_x(p, q).
int32_t zplbfnc(double f, double df1, double df2, double nc, double* prob);

// Log tails (request bit 1) and log density (bit 2) of the noncentral F.
// The tails come from the Poisson series (zserfnc) for nc <= 500 and from
// the chi-square mixture integral (zintfnc) for larger nc or when the series
// fails. Returns 0, or 1 for df1 or df2 outside (2^-10, 2^31 - 1], nc < 0,
// f < 0, or when the requested quantities could not be formed.
int32_t zlogfnc(NoncentralFRequest* r);

// Series method for nc > 0: the Poisson-weighted incomplete betas summed
// outward from k0 = trunc(1.16 h) on the log scale. Returns 0 or 1.
int32_t zserfnc(NoncentralFRequest* r);

// Mixture method for nc > 0: P(F <= f) as the integral over y of the
// noncentral chi-square(df1, nc) density at y times the gamma(df2/2) tail at
// y df2 / (2 f df1), by zhrdys with logarithmic scaling; lowerTail chooses
// which tail is integrated. Returns 0 or 1.
int32_t zintfnc(NoncentralFRequest* r);

// Integrand of zintfnc at y, scaled by e^(current exponent) of r->series.
// Returns 0, or 1 when the Bessel or gamma evaluation fails.
int32_t fntrfnc(double y, NoncentralFRequest* r, double* term);

// ln of the noncentral F density at f into *logpdf. Returns 0, or 1 for
// f < 0, df1 <= 0, df2 <= 0, nc < 0 or a mixture of more than 1000 terms.
// Where the density has no finite logarithm (f = 0 with df1 != 2) the
// ordinary missing value is stored.
int32_t zldnfnc(double f, double df1, double df2, double nc, double* logpdf);
