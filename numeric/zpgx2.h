// Chi-square and t probabilities and the chi-square quantile, as the
// procedures print them. Built on numeric/zigamma.h.
#pragma once

#include <cstdint>

// P(|T| > |t|) for Student's t with df degrees of freedom, from the squared
// statistic t2 (also the p-value of an F ratio with one numerator df):
// I_b(df/2, 1/2) with b = df / (t2 + df). -2.0 when the incomplete beta
// fails. zpgt2(0, df) is 1.
double zpgt2(double t2, int32_t df);

// P(chi-square(df) > x); the ordinary missing value when the incomplete
// gamma fails (x < 0, df < 0). zpgx2(x, 0) is 0, zpgx2(0, df) is 1 for df > 0.
double zpgx2(double x, int32_t df);

// x with P(chi-square(df) <= x) = p, to 1e-7 min(p, 1 - p) in probability,
// by Newton and Halley steps on the gamma scale from a Wilson-Hilferty
// start. Returns 0 (p = 0 gives x = 0), or 1 for p < 0, p >= 1, df <= 0 or
// when 12 evaluations do not settle; x is untouched on failure.
int32_t zqc(double p, double df, double* x);
