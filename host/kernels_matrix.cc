// The host's matrix kernels: the symmetric sweep of one pivot of a packed
// matrix, the packed quadratic form X S X' and the row-major matrix product.
//
// Sweep convention. The packed array holds the lower triangle of a matrix M
// that is symmetric within the swept and within the unswept pivots and
// antisymmetric between them: M(j, i) = -M(i, j) when exactly one of i, j is
// swept. Sweeping pivot k with d = M(k, k) sets
//   M(k, k) = 1/d, M(k, j) = -M(k, j)/d, M(i, k) = M(i, k)/d,
//   M(i, j) = M(i, j) - M(i, k) M(k, j)/d  (i, j != k),
// which is its own inverse, so sweeping a swept pivot again restores it.
// After sweeping the leading block S of [A B; B' C] the array holds A^-1 in S,
// B' A^-1 below it and C - B' A^-1 B in the trailing block.
#include <cmath>

#include "host/directory.h"

namespace qor::host::svc {

int zsweep(double* a, int k, int n, char* status, double* work, double tol) {
  if (k < 0 || k >= n) return 0;
  const long kk = static_cast<long>(k) * (k + 1) / 2;
  const double d = a[kk + k];
  const bool swept = status != nullptr && status[k] == '1';
  if (swept) {
    if (d == 0.0) return 0;
  } else {
    const bool ok = tol >= 0.0 ? d > tol : std::fabs(d) > -tol;
    if (!ok || d == 0.0) return 0;
  }
  auto is_swept = [&](int i) { return status != nullptr && status[i] == '1'; };

  // work[j] = M(k, j); M(i, k) = sign(i) work[i], sign -1 when i and k differ in state.
  for (int j = 0; j < k; ++j) work[j] = a[kk + j];
  work[k] = d;
  {
    const double* p = a + kk + k;
    for (long i = k + 1; i < n; ++i) {
      p += i;
      work[i] = is_swept(static_cast<int>(i)) != swept ? -*p : *p;
    }
  }
  double* row = a;
  for (long i = 0; i < n; ++i) {
    if (i != k) {
      const double ui = is_swept(static_cast<int>(i)) != swept ? -work[i] : work[i];
      const double t = -ui / d;
      if (t != 0.0)
        for (long j = 0; j <= i; ++j) row[j] += t * work[j];
    }
    row += i + 1;
  }
  for (int j = 0; j < k; ++j) a[kk + j] = -work[j] / d;
  a[kk + k] = 1.0 / d;
  {
    double* p = a + kk + k;
    for (long i = k + 1; i < n; ++i) {
      p += i;
      const double ui = is_swept(static_cast<int>(i)) != swept ? -work[i] : work[i];
      *p = ui / d;
    }
  }
  if (status != nullptr) status[k] = swept ? '0' : '1';
  return 1;
}

void zqform(const double* s, int q, const double* x, int n, double* r, double* work, int flag) {
  // Row i of R: (X S) row i dotted with rows j <= i of X.
  double* out = r;
  for (int i = 0; i < n; ++i) {
    const double* xi = x + static_cast<long>(i) * q;
    // work = S x_i.
    for (int a = 0; a < q; ++a) {
      double t = 0.0;
      const double* sa = s + static_cast<long>(a) * (a + 1) / 2;
      for (int b = 0; b <= a; ++b) t += sa[b] * xi[b];
      const double* p = sa + a;
      for (long b = a + 1; b < q; ++b) {
        p += b;
        t += *p * xi[b];
      }
      work[a] = t;
    }
    for (int j = 0; j <= i; ++j) {
      const double* xj = x + static_cast<long>(j) * q;
      double t = 0.0;
      for (int a = 0; a < q; ++a) t += work[a] * xj[a];
      out[j] = flag == 0 ? t : out[j] + t;
    }
    out += i + 1;
  }
}

void zmmult(double* c, const double* a, const double* b, int m, int k, int n) {
  for (int i = 0; i < m; ++i) {
    double* ci = c + static_cast<long>(i) * n;
    for (int j = 0; j < n; ++j) ci[j] = 0.0;
    const double* ai = a + static_cast<long>(i) * k;
    for (int t = 0; t < k; ++t) {
      const double v = ai[t];
      if (v == 0.0) continue;
      const double* bt = b + static_cast<long>(t) * n;
      for (int j = 0; j < n; ++j) ci[j] += v * bt[j];
    }
  }
}

}  // namespace qor::host::svc
