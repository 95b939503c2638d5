// Backward accumulation of Householder reflections into Q.
#include "numeric/zqrform.h"

// Builds Q from the last reflection to the first: step j lifts its vector out of column j into
// work, puts a unit column there, then reflects columns j onward. This order lets the vectors of
// earlier steps stay in A until they are needed, and rows before j need no update.
int zqrform(int job, int n, int p, int nrhs, int lda, int ldb, double* a, double* b, double* work) {
  if (job != 2 || lda < n) return -1;
  auto A = [&](long i, long j) -> double& { return a[i * lda + j]; };
  const int k = n < p ? n : p;
  for (long i = 0; i < n; ++i) {
    for (long c = i + 1; c < k; ++c) A(i, c) = 0.0;
    for (long c = p; c < n; ++c) A(i, c) = (c == i) ? 1.0 : 0.0;
  }
  int count = 0;
  for (long j = k - 1; j >= 0; --j) {
    for (long i = j; i < n; ++i) {
      work[i] = A(i, j);
      A(i, j) = 0.0;
    }
    const double d = work[j];
    A(j, j) = 1.0;
    if (d == 0.0) {
      ++count;
      continue;
    }
    for (long c = j; c < n; ++c) {
      double s = 0.0;
      for (long i = j; i < n; ++i) s += A(i, c) * work[i];
      s /= d;
      for (long i = j; i < n; ++i) A(i, c) -= s * work[i];
    }
  }
  return count;
}
