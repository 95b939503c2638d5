// x to the power y without a floating-point exception. err is set to 0, or
// on failure to 1 (overflow), 2 (negative x with a y that is not an integer
// below 2147483647 in magnitude) or 3 (x = 0 with y <= 0); a failure returns
// the host's ordinary missing value.
#pragma once

#include <cstdint>

double zpower(double x, double y, int32_t* err);
