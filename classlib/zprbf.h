// F and t distributions and the beta quantile on which their quantiles
// rest. Failures are return codes or negative sentinels, never the missing
// value.
#pragma once

#include <cstdint>

// P(F(ndf, ddf) > f). -1.0 for f < 0, ndf <= 0 or ddf <= 0; 1.0 at f = 0;
// -2.0 when the incomplete beta fails (also for a df above 4294967294,
// which it treats as infinite).
double zprbf(double f, double ndf, double ddf);

// f with P(F(ndf, ddf) > f) = p for 0 < p <= 1 (p = 1 gives 0). -1.0 for
// invalid arguments or failure; DBL_MAX when the beta quantile is 0.
double zqunf(double p, double ndf, double ddf);

// The lower-tail p-quantile of F(ndf, ddf), zqunf(1 - p, ndf, ddf), into *f.
// Returns 1 when that value is negative (failure), else 0.
int32_t zqf(double p, double ndf, double ddf, double* f);

// t with P(T(nu) <= t) = p into *t: near the centre by Newton's method on
// the series of the t distribution about 0, elsewhere through the beta
// quantile. Returns 0, or 1 for p outside (0, 1), nu <= 0 or failure (t is
// 0 then unless the arguments were invalid).
int32_t zqt(double p, double nu, double* t);

// x with I_x(a, b) = p into *x by Newton (Halley when a, b > 1) steps from a
// normal start, to 1e-7 min(p, 1 - p) in probability. p = 0 and p = 1 give 0
// and 1. Returns 0, or 1 when the incomplete beta fails or 30 steps do not
// settle (x is -1 then). zprobin(p, a, b) = 1 - zprobin(1 - p, b, a).
int32_t zprobin(double p, double a, double b, double* x);
