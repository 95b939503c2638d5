// The built-in links, inverse links, variance and deviance functions of the
// generalized linear models. Each is a pure computation on doubles that
// guards its domain and overflow and reports failure in its result: links 0
// success, 1 mu outside the domain, 2 overflow; the others 0 or 1. A second
// derivative that would overflow comes back as the ordinary missing value.
// Derivatives are with respect to mu.
#pragma once

#include <cstdint>

// Links: (mu, &eta, &d1 or null, &d2 or null [, p]).
int32_t glimlgt(double mu, double* eta, double* d1, double* d2);
int32_t glimpbt(double mu, double* eta, double* d1, double* d2);
int32_t glimllg(double mu, double* eta, double* d1, double* d2);
int32_t glimpwr(double mu, double* eta, double* d1, double* d2, double p);
int32_t glimidn(double mu, double* eta, double* d1, double* d2);

// Inverse links: (eta, &mu [, q = 1/p]).
int32_t glimilt(double eta, double* mu);
int32_t glimipb(double eta, double* mu);
int32_t glimilg(double eta, double* mu);
int32_t glimipw(double eta, double* mu, double q);
int32_t glimiid(double eta, double* mu);

// Variances: (mu, &V, &dV). The negative binomial reads its dispersion k
// from *V on entry.
int32_t glimvnm(double mu, double* v, double* dv);
int32_t glimvps(double mu, double* v, double* dv);
int32_t glimvbn(double mu, double* v, double* dv);
int32_t glimvgm(double mu, double* v, double* dv);
int32_t glimvig(double mu, double* v, double* dv);
int32_t glimvnb(double mu, double* v, double* dv);

// Deviances: (mu, y, &deviance contribution, &log-likelihood contribution,
// s). s is phi/sqrt(w) for the normal, Poisson, binomial and inverse
// Gaussian, 1/sqrt(w phi) for the gamma, and lambda - ln w (lambda the log
// dispersion) for the negative binomial. The binomial gives the success
// part; the caller adds the failure part with 1 - mu and 1 - y.
int32_t glimdnm(double mu, double y, double* d, double* l, double s);
int32_t glimdps(double mu, double y, double* d, double* l, double s);
int32_t glimdbn(double mu, double y, double* d, double* l, double s);
int32_t glimdgm(double mu, double y, double* d, double* l, double s);
int32_t glimdig(double mu, double y, double* d, double* l, double s);
int32_t glimdnb(double mu, double y, double* d, double* l, double s);
