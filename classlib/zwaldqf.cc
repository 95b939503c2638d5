// The full-matrix sweep and the Wald quadratic form.
#include "classlib/zwaldqf.h"

// Updates the other rows before scaling row and column k, because those updates need both
// undivided; d must not be zero.
void zwsweep(std::vector<double>& a, size_t n, size_t k) {
  const double d = a[k * n + k];
  for (size_t i = 0; i < n; ++i) {
    if (i == k) continue;
    const double f = a[i * n + k] / d;
    if (f == 0) continue;
    for (size_t j = 0; j < n; ++j)
      if (j != k) a[i * n + j] -= f * a[k * n + j];
  }
  for (size_t j = 0; j < n; ++j) {
    if (j == k) continue;
    a[k * n + j] /= d;
    a[j * n + k] /= d;
  }
  a[k * n + k] = -1 / d;
}

double zwaldqf(std::vector<double> M, const std::vector<double>& v, int32_t k0, double tol, int32_t* rank) {
  const size_t k = static_cast<size_t>(k0), n = k + 1;
  // M bordered by v, with a zero corner that is never a pivot.
  std::vector<double> a(n * n, 0.0);
  for (size_t i = 0; i < k; ++i) {
    for (size_t j = 0; j < k; ++j) a[i * n + j] = M[i * k + j];
    a[i * n + k] = a[k * n + i] = v[i];
  }
  *rank = 0;
  for (size_t i = 0; i < k; ++i) {
    // The negated tests also skip NaN diagonals.
    if (!(a[i * n + i] > tol * M[i * k + i]) || !(M[i * k + i] > 0)) continue;
    zwsweep(a, n, i);
    ++*rank;
  }
  // For M = diag(4, 1), v = (2, 3) the corner goes 0, -1, -10.
  return -a[k * n + k];
}
