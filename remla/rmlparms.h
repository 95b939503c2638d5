// Start values of the covariance parameters from the PARMS statement.
#pragma once

#include "classlib/xsparse.h"
#include "remla/rmlstate.h"

// The OLS start, the defaults (no values), or the best point of the value
// lists or of the PARMSDATA= points, printed as the ParmSearch table; the
// HOLD= parameters are marked. 0, or 1 (skip the BY group) when the value
// lists do not fit the parameters.
int ThetaParms(RmlState* s, const ParsedStatement* st);

// Next point of the grid, the last parameter turning fastest: list k runs
// over values[first[k]] .. values[last[k] - 1], cursor[k] its position.
// 1 when a new point was made, 0 when the grid is exhausted.
int ThetaUpdate(int k, double* theta, int* cursor, const int* first, const int* last, const double* values);

// PNUMDER: the analytic derivative pieces and the augmented Hessian h of
// order q + 1 less their numerical counterparts, printed after the analytic
// ones (the pieces themselves are left as they are).
void rml_pnumder_difference(RmlState* s, const double* h, int q);
