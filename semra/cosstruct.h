// The arithmetic of structural values: a known number, or the host's
// missing value standing for a value that depends on the parameters (the
// marker). A product with a known 0 is 0, any other product, sum or
// reciprocal with the marker is the marker. The Jacobian pattern
// (cospat.cc) and the sparse inverse's pattern (cosinv.cc) evaluate the
// model in it.
#pragma once

#include "semra/semrarun.h"

namespace qor::semra::structural {

inline double marker() { return missing(); }
inline bool is_marker(double v) { return is_missing(v); }
inline bool known_zero(double v) { return !is_marker(v) && v == 0; }
inline double mul(double a, double b) {
  if (known_zero(a) || known_zero(b)) return 0;
  if (is_marker(a) || is_marker(b)) return marker();
  return a * b;
}
inline double add(double a, double b) { return is_marker(a) || is_marker(b) ? marker() : a + b; }
inline double neg(double a) { return is_marker(a) ? a : -a; }
inline double inv(double a) { return is_marker(a) ? a : 1 / a; }

}  // namespace qor::semra::structural
