// y[j] = y[j] + a * x[j] over a range of columns of two different rows.
#pragma once

// Four entries a step, so that the compiler pairs them into vector
// operations at the default optimisation; the sums are the same as one entry
// at a time. x and y must not overlap.
inline void zvaxpy_range(double* __restrict y, const double* __restrict x, double a, int lo, int hi) {
  int j = lo;
  for (; j + 4 <= hi; j += 4) {
    y[j] = y[j] + a * x[j];
    y[j + 1] = y[j + 1] + a * x[j + 1];
    y[j + 2] = y[j + 2] + a * x[j + 2];
    y[j + 3] = y[j + 3] + a * x[j + 3];
  }
  for (; j < hi; ++j) y[j] = y[j] + a * x[j];
}
