#include "nlp/znlpchol.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "nlp/znlpvec.h"

namespace {

inline double* row(double* A, int i) { return A + static_cast<size_t>(i) * (i + 1) / 2; }
inline const double* row(const double* A, int i) { return A + static_cast<size_t>(i) * (i + 1) / 2; }
// Start of column j in the packed columns of an order-k lower triangle.
inline size_t colstart(int k, int j) { return static_cast<size_t>(j) * k - static_cast<size_t>(j) * (j - 1) / 2; }

}  // namespace

// The factor is formed in a square work copy (row i of A in row i, the
// row length padded to a multiple of four so that every row update runs
// in whole vectors; the lanes right of the diagonal are scratch). The
// columns are taken eight at a time (a panel): they are copied into
// contiguous buffers (c[r][i] = a_(i, j+r)), finished there column by
// column (pivot, division of the column, its subtraction from the panel's
// later columns) and written back; then every row i below the panel
// subtracts the panel's eight columns from its elements j+8 .. i in column
// order. Each element thus sees its subtractions in the order of m, as in
// the inner-product form.
// The inner-product form itself, for small orders (where the panels'
// copies cost more than they save); with the profile first (or null), the
// sums skip the products of the zeros left of each row's first nonzero.
static int plain_factor(int k, double* L, const int* first, double tol, double* t) {
  for (int i = 0; i < k; ++i) {
    double* ri = row(L, i);
    const int fi = first != nullptr ? first[i] : 0;
    for (int j = fi; j < i; ++j) {
      const double* rj = row(L, j);
      double s = ri[j];
      const int fj = first != nullptr ? first[j] : 0;
      for (int m = fi > fj ? fi : fj; m < j; ++m) s -= ri[m] * rj[m];
      ri[j] = s / rj[j];
    }
    double s = ri[i];
    for (int m = fi; m < i; ++m) s -= ri[m] * ri[m];
    if (!(s > tol)) {
      *t = s;
      return i + 1;
    }
    ri[i] = std::sqrt(s);
  }
  return 0;
}

extern "C" __attribute__((target_clones("avx2", "default"))) int znlpchf(int k, const double* A, double shift,
                                                                           double* L, double* Lc,
                                                                           const int* first, double tol, double* t) {
  if (k <= 12) {
    if (L != A) std::memcpy(L, A, sizeof(double) * static_cast<size_t>(k) * (k + 1) / 2);
    for (int i = 0; i < k; ++i) row(L, i)[i] += shift;
    const int q = plain_factor(k, L, first, tol, t);
    if (Lc != nullptr && q == 0)
      for (int j = 0; j < k; ++j) {
        double* cj = Lc + colstart(k, j);
        for (int i = j; i < k; ++i) cj[i - j] = row(L, i)[j];
      }
    return q;
  }
  constexpr int P = 8;
  const int ld = (k + 3) & ~3;
  thread_local std::vector<double> work;
  const size_t need = static_cast<size_t>(ld) * (k + P) + 8;
  if (work.size() < need) work.resize(need);
  double* W = work.data();
  double* c[P];
  for (int r = 0; r < P; ++r) c[r] = W + static_cast<size_t>(ld) * k + static_cast<size_t>(r) * ld;
  // prof[i]: the first nonzero element of row i (i when there is none
  // left of the diagonal). The factor keeps this profile: l_im = 0 for m
  // below prof[i], so a row whose profile starts right of a panel has
  // only zeros in the panel's columns and is left alone by it.
  thread_local std::vector<int> prof;
  if (prof.size() < static_cast<size_t>(k)) prof.resize(k);
  for (int i = 0; i < k; ++i) {
    double* wi = W + static_cast<size_t>(i) * ld;
    const double* ai = row(A, i);
    // Copy the row (and its shift), noting its first nonzero element.
    int f = first != nullptr ? first[i] : -1, m = 0;
    for (; m + 4 <= i; m += 4) {
      v4d x;
      LOAD4(x, ai + m);
      STORE4(wi + m, x);
      if (f < 0) {
        const v4i nz = x != 0.0;
        if ((nz[0] | nz[1] | nz[2] | nz[3]) != 0) f = m;
      }
    }
    for (; m < i; ++m) wi[m] = ai[m];
    wi[i] = ai[i] + shift;
    for (m = i + 1; m < ((i + 4) & ~3); ++m) wi[m] = 0.0;
    if (f < 0) f = i & ~3;
    while (f < i && ai[f] == 0.0) ++f;
    prof[i] = f;
  }
  for (int r = 0; r < P; ++r)
    for (int i = k; i < ld; ++i) c[r][i] = 0.0;
  int fail = 0;
  for (int j = 0; j < k && fail == 0; j += P) {
    const int nb = k - j < P ? k - j : P;
    // kk: one past the last row whose profile reaches the panel.
    int kk = j + nb;
    for (int i = j + nb; i < k; ++i)
      if (prof[i] < j + nb) kk = i + 1;
    for (int i = j; i < kk; ++i) {
      const double* wi = W + static_cast<size_t>(i) * ld + j;
      const int top = i - j + 1 < nb ? i - j + 1 : nb;
      for (int r = 0; r < top; ++r) c[r][i] = wi[r];
    }
    for (int r = 0; r < nb; ++r) {
      const int col = j + r;
      double* cr = c[r];
      const double s = cr[col];
      if (!(s > tol)) {
        *t = s;
        fail = col + 1;
        break;
      }
      const double d = std::sqrt(s);
      cr[col] = d;
      const v4d dv = {d, d, d, d};
      int i = col + 1;
      for (; i + 4 <= kk; i += 4) {
        v4d x;
        LOAD4(x, cr + i);
        x /= dv;
        STORE4(cr + i, x);
      }
      for (; i < kk; ++i) cr[i] /= d;
      for (int r2 = r + 1; r2 < nb; ++r2) {
        const int col2 = j + r2;
        const double f = cr[col2];
        const v4d fv = {f, f, f, f};
        double* c2 = c[r2];
        int m = col2;
        for (; m + 4 <= kk; m += 4) {
          v4d x, y;
          LOAD4(x, c2 + m), LOAD4(y, cr + m);
          x -= y * fv;
          STORE4(c2 + m, x);
        }
        for (; m < kk; ++m) c2[m] -= cr[m] * f;
      }
    }
    for (int i = j; i < kk; ++i) {
      double* wi = W + static_cast<size_t>(i) * ld + j;
      const int top = i - j + 1 < nb ? i - j + 1 : nb;
      for (int r = 0; r < top; ++r) wi[r] = c[r][i];
    }
    if (Lc != nullptr)
      for (int r = 0; r < nb; ++r) {
        const int col = j + r;
        double* cj = Lc + colstart(k, col);
        std::memcpy(cj, c[r] + col, sizeof(double) * (kk - col));
        std::fill(cj + (kk - col), cj + (k - col), 0.0);
      }
    if (fail != 0 || nb < P) break;
    const double *c0 = c[0], *c1 = c[1], *c2 = c[2], *c3 = c[3];
    const double *c4 = c[4], *c5 = c[5], *c6 = c[6], *c7 = c[7];
    for (int i = j + P; i < kk; ++i) {
      double* wi = W + static_cast<size_t>(i) * ld;
      const double a0 = c0[i], a1 = c1[i], a2 = c2[i], a3 = c3[i];
      const double a4 = c4[i], a5 = c5[i], a6 = c6[i], a7 = c7[i];
      // A row with no element in the panel's columns keeps its values
      // (subtracting zero products leaves every element as it is).
      if (a0 == 0.0 && a1 == 0.0 && a2 == 0.0 && a3 == 0.0 && a4 == 0.0 && a5 == 0.0 && a6 == 0.0 && a7 == 0.0)
        continue;
      const v4d w0 = {a0, a0, a0, a0}, w1 = {a1, a1, a1, a1}, w2 = {a2, a2, a2, a2}, w3 = {a3, a3, a3, a3};
      const v4d w4 = {a4, a4, a4, a4}, w5 = {a5, a5, a5, a5}, w6 = {a6, a6, a6, a6}, w7 = {a7, a7, a7, a7};
      for (int m = j + P; m <= i; m += 4) {
        v4d x, y;
        LOAD4(x, wi + m);
        LOAD4(y, c0 + m), x -= y * w0;
        LOAD4(y, c1 + m), x -= y * w1;
        LOAD4(y, c2 + m), x -= y * w2;
        LOAD4(y, c3 + m), x -= y * w3;
        LOAD4(y, c4 + m), x -= y * w4;
        LOAD4(y, c5 + m), x -= y * w5;
        LOAD4(y, c6 + m), x -= y * w6;
        LOAD4(y, c7 + m), x -= y * w7;
        STORE4(wi + m, x);
      }
    }
  }
  const int rows = fail != 0 ? fail : k;
  for (int i = 0; i < rows; ++i) std::memcpy(row(L, i), W + static_cast<size_t>(i) * ld, sizeof(double) * (i + 1));
  return fail;
}

// By columns: v_j /= l_jj, then v_i -= v_j l_ij for the rows below (a
// contiguous column); each v_i thus sees its subtractions in the order of
// j, as in the row form.
extern "C" __attribute__((target_clones("avx2", "default"))) void znlpcfs(int q, int k, const double* Lc,
                                                                           const int* colend, double* v) {
  for (int j = 0; j < q; ++j) {
    const double* cj = Lc + colstart(k, j);
    const double x = v[j] / cj[0];
    v[j] = x;
    const v4d xv = {x, x, x, x};
    double* vt = v + j + 1;
    const double* ct = cj + 1;
    const int end = colend != nullptr && colend[j] < q ? colend[j] : q;
    const int m = end - j - 1;
    int i = 0;
    for (; i + 4 <= m; i += 4) {
      v4d a, b;
      LOAD4(a, vt + i), LOAD4(b, ct + i);
      a -= b * xv;
      STORE4(vt + i, a);
    }
    for (; i < m; ++i) vt[i] -= ct[i] * x;
  }
}

extern "C" __attribute__((target_clones("avx2", "default"))) void znlpcbs(int q, const double* L, const int* first,
                                                                           double* v) {
  for (int j = q - 1; j >= 0; --j) {
    const double* rj = row(L, j);
    const double x = v[j] / rj[j];
    v[j] = x;
    const v4d xv = {x, x, x, x};
    int i = first != nullptr ? first[j] : 0;
    for (; i + 4 <= j; i += 4) {
      v4d a, b;
      LOAD4(a, v + i), LOAD4(b, rj + i);
      a -= b * xv;
      STORE4(v + i, a);
    }
    for (; i < j; ++i) v[i] -= rj[i] * x;
  }
}

extern "C" __attribute__((target_clones("avx2", "default"))) void znlpcpf(int k, const double* A, int* first,
                                                                           int* colend) {
  for (int j = 0; j < k; ++j) colend[j] = j + 1;
  for (int i = 0; i < k; ++i) {
    const double* ai = row(A, i);
    int f = 0;
    for (; f + 16 <= i; f += 16) {
      v4d x0, x1, x2, x3;
      LOAD4(x0, ai + f), LOAD4(x1, ai + f + 4), LOAD4(x2, ai + f + 8), LOAD4(x3, ai + f + 12);
      const v4i nz = (x0 != 0.0) | (x1 != 0.0) | (x2 != 0.0) | (x3 != 0.0);
      if ((nz[0] | nz[1] | nz[2] | nz[3]) != 0) break;
    }
    while (f < i && ai[f] == 0.0) ++f;
    first[i] = f;
    if (colend[f] < i + 1) colend[f] = i + 1;
  }
  for (int j = 1; j < k; ++j)
    if (colend[j] < colend[j - 1]) colend[j] = colend[j - 1];
}
