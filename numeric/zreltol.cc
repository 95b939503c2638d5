// Tolerances relative to the size of what they judge (see zreltol.h).
#include "numeric/zreltol.h"

#include <cmath>

// Scales relative tolerances by a size: znegligible takes its threshold from zreltol, while
// zsizeof and zsizeat work out sizes to pass in.
double zreltol(double tol, double size) {
  const double s = std::fabs(size);
  return std::isfinite(s) ? tol * s : 0.0;
}

bool znegligible(double value, double size, double tol) {
  return std::fabs(value) <= zreltol(tol, size);
}

double zsizeof(const double* x, std::size_t n, std::size_t stride) {
  double m = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = std::fabs(x[i * stride]);
    if (std::isfinite(a) && a > m) m = a;
  }
  return m;
}

double zsizeat(double value, double typical) {
  const double a = std::fabs(value), t = std::fabs(typical);
  if (!std::isfinite(a)) return std::isfinite(t) ? t : 0.0;
  // A NaN typical makes a > t false, so the second test is needed to return a.
  return a > t || !std::isfinite(t) ? a : t;
}
