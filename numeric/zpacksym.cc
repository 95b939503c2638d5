// Packed symmetric and full matrix kernels.
#include "numeric/zpacksym.h"

#include <utility>

#include "frame/services.h"

namespace {

// Element (i, j) of a packed symmetric matrix, either order.
inline long packed_index(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Sum over k of P(i, k) v[k] for packed symmetric P: along row i up to the
// diagonal, then down column i.
double packed_row_dot(const double* p, long i, const double* v, long n) {
  const double* row = p + i * (i + 1) / 2;
  double sum = 0.0;
  for (long k = 0; k <= i; ++k) sum += row[k] * v[k];
  // Past the diagonal, element (i, k) is stored in row k. For n = 3 and i = 1 the sum reads p[1],
  // p[2], then p[4].
  for (long k = i + 1; k < n; ++k) sum += p[k * (k + 1) / 2 + i] * v[k];
  return sum;
}

}  // namespace

void outer(double* a, const double* x, int n, const double* scale) {
  const double s = scale == nullptr ? 1.0 : *scale;
  for (long i = 0; i < n; ++i) {
    const double sx = s * x[i];
    double* row = a + i * (i + 1) / 2;
    // Only the stored triangle is updated: x = (1, 2) with s = 3 adds 3, 6 and 12.
    for (long j = 0; j <= i; ++j) row[j] += sx * x[j];
  }
}

void zerosym(double* c, int i, int n) {
  for (int j = 0; j < n; ++j) c[packed_index(i, j)] = 0.0;
}

void xchg(double* a, int i, int j, int n) {
  if (i == j) return;
  // Elements among i and j are left out: (i, j) maps onto itself, and the diagonal pair is swapped
  // afterwards. For n = 3, i = 0, j = 2 this swaps a[1] with a[4], then a[0] with a[5].
  for (long k = 0; k < n; ++k)
    if (k != i && k != j) std::swap(a[packed_index(i, k)], a[packed_index(j, k)]);
  std::swap(a[packed_index(i, i)], a[packed_index(j, j)]);
}

void sqform(const double* a, const double* b, double* c, int n, double* work) {
  for (long i = 0; i < n; ++i) {
    // work = row i of B A.
    for (long j = 0; j < n; ++j) {
      double sum = 0.0;
      for (long k = 0; k < n; ++k) sum += b[packed_index(i, k)] * a[packed_index(k, j)];
      work[j] = sum;
    }
    double* row = c + i * (i + 1) / 2;
    // B A B is symmetric, so l stops at i, but each dot product needs the whole of work, including
    // columns past i.
    for (long l = 0; l <= i; ++l) row[l] = packed_row_dot(b, l, work, n);
  }
}

void zsmultr(double* c, int accumulate, double s, const double* m, int r, int cols, int trans) {
  for (long i = 0; i < r; ++i)
    for (long j = 0; j < cols; ++j) {
      // With trans 1, r = 2 and cols = 3, C(0, 1) comes from m[2].
      const double v = s * (trans == 1 ? m[j * r + i] : m[i * cols + j]);
      double& out = c[i * cols + j];
      // Without accumulation the old value is not read, so c may start uninitialised.
      out = accumulate ? v + out : v;
    }
}

void zmmultr(double* c, int accumulate, const double* a, int ra, int ca, int trans_a, const double* b, int rb,
             int cb, int trans_b) {
  const bool ta = trans_a == 1, tb = trans_b == 1;
  const int m = ta ? ca : ra, k1 = ta ? ra : ca;
  const int k2 = tb ? cb : rb, p = tb ? rb : cb;
  if (k1 == k2) {
    // Strides replace a transposed copy: for A stored 2 x 3 and transposed, row 1 of op(A) is
    // a[1], a[4].
    const int along_a = ta ? ca : 1, next_row_a = ta ? 1 : ca;
    const int down_b = tb ? 1 : cb, next_col_b = tb ? cb : 1;
    for (long i = 0; i < m; ++i)
      for (long j = 0; j < p; ++j) {
        const double v = zvdotjj(a + i * next_row_a, along_a, b + j * next_col_b, down_b, k1);
        double& out = c[i * p + j];
        out = accumulate ? v + out : v;
      }
    return;
  }
  // Reached only when the inner dimensions differ. The result takes the shape of op(B), k2 x p, so
  // c must have room for that.
  if (m == 1 && k1 == 1) {
    zsmultr(c, accumulate, a[0], b, k2, p, trans_b);
    return;
  }
  if (k2 == 1 && p == 1) {
    zsmultr(c, accumulate, b[0], a, m, k1, trans_a);
    return;
  }
  xebug("zmmultr: nonconformable matrices");
}
