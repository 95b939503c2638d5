// Vector kernels shared by the factorisations and the optimizer.
#include "numeric/zvec4.h"

extern "C" __attribute__((target_clones("avx2", "default"))) void zvaxpy4(int n, double a, const double* x,
                                                                           double* y) {
  const v4d av = SPLAT4(a);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d xv, yv;
    LOAD4(xv, x + i), LOAD4(yv, y + i);
    yv += av * xv;
    STORE4(y + i, yv);
  }
  for (; i < n; ++i) y[i] += a * x[i];
}
