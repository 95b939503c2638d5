// Standard normal quantile (probit). Pure functions of doubles.
#pragma once

// z with Phi(z) = p for 0 <= p <= 1, by rational approximations on the
// transformed scale sqrt(-2 ln q); p below 1e-16 goes to szprobit. The end
// points map to -sqrt(1416.792837) (p = 0, where the lower tail underflows)
// and 7.941345326170997 (p = 1). Example: zprobit(0.975) = 1.959963984540.
double zprobit(double p);

// Quantile for very small p > 0 by Newton steps on ln Phi(z) = ln p from
// -sqrt(-2 ln p); stops once Phi at the current point is within 1e-12
// relative of p (at most 100 steps; the last point is returned then).
// Returns -sqrt(1416.792837) when Phi underflows at the current point.
double szprobit(double p);
