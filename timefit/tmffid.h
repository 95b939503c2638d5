// Fiducial (Fieller) limits of the dose at which a probit-type model
// reaches a given response probability.
//
// The model's linear predictor at dose x is c + b_k x, where c = w'b is the
// rest of the design row w (the intercept and the other covariates at their
// weighted means) and b_k the dose coefficient. The dose of standardized
// quantile q is x = (q - c) / b_k; its limits at critical value t are the
// roots of the Fieller quadratic
//   A x^2 + B x + C0 = 0,  A = b_k^2 - t^2 V(k, k),
//   B = 2 b_k (c - q) - 2 t^2 cov(c, b_k),  C0 = (c - q)^2 - t^2 var(c),
// with var(c), cov(c, b_k) and c from zclfidu. The limits exist when A > 0
// and zeqquad returns 0 (then r2 <= x <= r1 as lower and upper limit).
//
// Use for a band over many probabilities: call zclfidu once, then per q
// form (A, B, C0) and call zeqquad (tmf_fieller does both steps).
#pragma once

// With w_k set aside (treated as 0 and restored): out[0] = w'Vw,
// out[1] = sum_j w_j V(j, k), both over the first n positions of the
// packed symmetric V, and out[2] = w'b over the first n positions.
// Returns 1 (out untouched) when b_k = 0, else 0.
int zclfidu(const double* V, const double* b, double* w, int n, int k, double* out);

// Real roots of c[0] x^2 + c[1] x + c[2] = 0, formed without cancellation.
// Returns -1 when c[0] = 0 (nothing written); 1 when the discriminant is
// negative (r1 = sqrt(c[2] / c[0]), r2 = -c[1] / (2 c[0] r1)); 0 otherwise
// with r1 the larger root and r2 the smaller. Examples: (1, -3, 2) and
// (-1, 3, -2) give r1 = 2, r2 = 1.
int zeqquad(const double* c, double* r1, double* r2);

// The dose of standardized quantile q and its Fieller limits, from
// zclfidu's out, the dose coefficient bk, its variance vkk and the critical
// value t. Returns true with *lower and *upper set when the limits exist;
// false leaves them alone.
bool tmf_fieller(const double* out, double bk, double vkk, double t, double q, double* dose, double* lower,
                 double* upper);
