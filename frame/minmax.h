// Integer and floating minimum and maximum of the frame. They live in
// namespace qor: the C library already owns the global fmax and fmin, whose
// NaN rule differs (these return b when either argument is a NaN).
#pragma once

#include <cstdint>

namespace qor {

inline int32_t max(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t min(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t lmax(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t lmin(int32_t a, int32_t b) { return a < b ? a : b; }
// a when a >= b, else b; b when either is a NaN.
inline double fmax(double a, double b) { return a >= b ? a : b; }
// a when a <= b, else b; b when either is a NaN.
inline double fmin(double a, double b) { return a <= b ? a : b; }

}  // namespace qor
