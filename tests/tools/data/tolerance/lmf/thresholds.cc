// Thresholds of each kind, for the tolerance audit's own test.
#include <cmath>

#include "numeric/zreltol.h"

bool negligible(double d, double size) { return std::fabs(d) <= zreltol(1e-8, size); }
bool significant(double p) { return p < 1e-6; }
bool no_variance(double v) { return v < 1e-12; }
constexpr double kSmall = 1e-10;
bool tiny(double v) { return std::fabs(v) < kSmall; }
double floored(double v) { return std::max(v, 1e-14); }
