#include "nlp/znlpvec.h"

#include <cstring>

extern "C" __attribute__((target_clones("avx2", "default"))) double znlpvdot(int n, const double* x, const double* y) {
  v4d a = {0, 0, 0, 0}, b = {0, 0, 0, 0};
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    v4d x0, y0, x1, y1;
    LOAD4(x0, x + i), LOAD4(y0, y + i), LOAD4(x1, x + i + 4), LOAD4(y1, y + i + 4);
    a += x0 * y0;
    b += x1 * y1;
  }
  // a holds sums 0..3, b sums 4..7.
  const v4d c = a + b;  // s0+s4, s1+s5, s2+s6, s3+s7
  double s = (c[0] + c[2]) + (c[1] + c[3]);
  for (; i < n; ++i) s += x[i] * y[i];
  return s;
}

extern "C" void znlpvaxpy(int n, double a, const double* x, double* y) { zvaxpy4(n, a, x, y); }

extern "C" __attribute__((target_clones("avx2", "default"))) void znlpvcurv(int n, double t, const double* r,
                                                                             const double* r0, const double* y1,
                                                                             double* y2) {
  const v4d tv = {t, t, t, t};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d rv, r0v, y1v;
    LOAD4(rv, r + i), LOAD4(r0v, r0 + i), LOAD4(y1v, y1 + i);
    const v4d y2v = ((rv - r0v) / tv - y1v) / tv;
    STORE4(y2 + i, y2v);
  }
  for (; i < n; ++i) y2[i] = ((r[i] - r0[i]) / t - y1[i]) / t;
}
