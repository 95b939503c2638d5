// Sparse symmetric factorisation: solves, products with the factor,
// quadratic forms, residuals and the reverse and forward derivatives of the
// Cholesky factorisation.
#include <cmath>
#include <cstring>

#include "remla/rmlsparse.h"

namespace {

inline int32_t nnz_of(const int32_t* ind, int32_t n) { return ind[n] - ind[0]; }

// b := U'^-1 b (rows in step order); skipZero passes over zero components,
// negateFlagged stores -b[i] for the rows flagged '1' (sign-flagged factor)
// while their updates use the unnegated value.
void forward(int32_t n, const int32_t* find, const double* f, double* b, bool skipZero, const char* flags) {
  for (int32_t i = 0; i < n; ++i) {
    if (skipZero && b[i] == 0) continue;
    const double x = b[i] * f[i];
    b[i] = flags != nullptr && flags[i] == '1' ? -x : x;
    for (int32_t p = find[i]; p < find[i + 1]; ++p) b[find[p]] -= x * f[p];
  }
}

// b := U^-1 b.
void back(int32_t n, const int32_t* find, const double* f, double* b) {
  for (int32_t i = n - 1; i >= 0; --i) {
    double sum = 0;
    for (int32_t p = find[i]; p < find[i + 1]; ++p) sum += f[p] * b[find[p]];
    b[i] = (b[i] - sum) * f[i];
  }
}

// b := U b (ascending: the later components are still the old ones).
void times_u(int32_t n, const int32_t* find, const double* f, double* b) {
  for (int32_t i = 0; i < n; ++i) {
    double sum = b[i] / f[i];
    for (int32_t p = find[i]; p < find[i + 1]; ++p) sum += f[p] * b[find[p]];
    b[i] = sum;
  }
}

// b := U' b (descending: row i scatters its old component to the later
// ones before it is scaled).
void times_ut(int32_t n, const int32_t* find, const double* f, double* b) {
  for (int32_t i = n - 1; i >= 0; --i) {
    const double x = b[i];
    for (int32_t p = find[i]; p < find[i + 1]; ++p) b[find[p]] += f[p] * x;
    b[i] = x / f[i];
  }
}

}  // namespace

void zslusos(int32_t n, int32_t* iperm, const int32_t* find, const double* f, double* b) {
  const int32_t nf = nnz_of(find, n);
  permut(1, n, iperm, b);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t p = find[i]; p < find[i + 1]; ++p) b[find[p]] -= b[i] * f[p + nf];
  back(n, find, f, b);
  permut(0, n, iperm, b);
}

void zsluso2(int32_t n, int32_t* iperm, const int32_t* find, const double* f, double* b) {
  if (iperm != nullptr) permut(1, n, iperm, b);
  forward(n, find, f, b, true, nullptr);
  back(n, find, f, b);
  if (iperm != nullptr) permut(0, n, iperm, b);
}

void zsluso3(int32_t n, const int32_t* map, const int32_t* find, const double* f, double* b) {
  for (int32_t i = 0; i < n; ++i) {
    if (map[i] < 0) continue;
    const double x = b[map[i]] * f[i];
    b[map[i]] = x;
    for (int32_t p = find[i]; p < find[i + 1]; ++p)
      if (map[find[p]] >= 0) b[map[find[p]]] -= x * f[p];
  }
  for (int32_t i = n - 1; i >= 0; --i) {
    if (map[i] < 0) continue;
    double sum = 0;
    for (int32_t p = find[i]; p < find[i + 1]; ++p)
      if (map[find[p]] >= 0) sum += f[p] * b[map[find[p]]];
    b[map[i]] = (b[map[i]] - sum) * f[i];
  }
}

void zsluso4(int32_t n, int32_t* iperm, const int32_t* find, const double* f, double* b, const char* flags) {
  if (iperm != nullptr) permut(1, n, iperm, b);
  forward(n, find, f, b, true, flags);
  back(n, find, f, b);
  if (iperm != nullptr) permut(0, n, iperm, b);
}

void zslumli(int32_t n, int32_t* perm, const int32_t* find, const double* f, double* b) {
  if (perm != nullptr) permut(0, n, perm, b);
  forward(n, find, f, b, false, nullptr);
  if (perm != nullptr) permut(1, n, perm, b);
}

void zslumui(int32_t n, int32_t* perm, const int32_t* find, const double* f, double* b) {
  if (perm != nullptr) permut(0, n, perm, b);
  back(n, find, f, b);
  if (perm != nullptr) permut(1, n, perm, b);
}

void zslumuv(int32_t n, int32_t* perm, const int32_t* find, const double* f, double* b) {
  if (perm != nullptr) permut(0, n, perm, b);
  times_u(n, find, f, b);
  if (perm != nullptr) permut(1, n, perm, b);
}

void zslumlv(int32_t n, int32_t* perm, const int32_t* find, const double* f, double* b) {
  if (perm != nullptr) permut(0, n, perm, b);
  times_ut(n, find, f, b);
  if (perm != nullptr) permut(1, n, perm, b);
}

void zslumul(const int32_t* map, int32_t n, const int32_t* ind, const double* a, const double* x, double* y) {
  const int32_t nnz = nnz_of(ind, n);
  auto at = [&](int32_t i) { return map == nullptr ? i : map[i]; };
  for (int32_t i = 0; i < n; ++i)
    if (at(i) >= 0) y[at(i)] = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t r = at(i);
    if (r < 0) continue;
    y[r] += a[i] * x[r];
    for (int32_t p = ind[i]; p < ind[i + 1]; ++p) {
      const int32_t c = at(ind[p]);
      if (c < 0) continue;
      y[r] += a[p] * x[c];
      y[c] += a[p + nnz] * x[r];
    }
  }
}

void zsluqaf(int32_t n, int32_t m, int32_t ld, const int32_t* ind, const double* b, const double* x, double* q,
             double* work) {
  int32_t k = 0;
  for (int32_t j = 0; j < m; ++j) {
    std::memset(work, 0, sizeof(double) * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      const double xi = x[static_cast<size_t>(i) * ld + j];
      work[i] += b[i] * xi;
      for (int32_t p = ind[i]; p < ind[i + 1]; ++p) {
        const int32_t c = ind[p];
        work[i] += b[p] * x[static_cast<size_t>(c) * ld + j];
        work[c] += b[p] * xi;
      }
    }
    for (int32_t l = 0; l <= j; ++l) {
      double sum = 0;
      for (int32_t i = 0; i < n; ++i) sum += x[static_cast<size_t>(i) * ld + l] * work[i];
      q[k++] = sum;
    }
  }
}

void zsluqa2(int32_t n, int32_t m, int32_t ld, int32_t* perm, const int32_t* find, const double* f, const double* x,
             double* q, double* work) {
  int32_t k = 0;
  for (int32_t j = 0; j < m; ++j) {
    for (int32_t s = 0; s < n; ++s) work[s] = x[static_cast<size_t>(perm[s]) * ld + j];
    times_u(n, find, f, work);
    times_ut(n, find, f, work);
    permut(1, n, perm, work);
    for (int32_t l = 0; l <= j; ++l) {
      double sum = 0;
      for (int32_t i = 0; i < n; ++i) sum += x[static_cast<size_t>(i) * ld + l] * work[i];
      q[k++] = sum;
    }
  }
}

double zslures(int32_t n, const int32_t* ind, const double* a, const double* x, const double* b, double* r) {
  const int32_t nnz = nnz_of(ind, n);
  for (int32_t i = 0; i < n; ++i) r[i] = b[i] - a[i] * x[i];
  for (int32_t i = 0; i < n; ++i)
    for (int32_t p = ind[i]; p < ind[i + 1]; ++p) {
      r[i] -= a[p] * x[ind[p]];
      r[ind[p]] -= a[p + nnz] * x[i];
    }
  double sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += r[i] * r[i];
  return n > 0 ? std::sqrt(sum) / std::sqrt(static_cast<double>(n)) : 0.0;
}

namespace {

// The positions of the entries of row cp in the columns that a later row's
// entries name, in ascending order: each lookup walks row cp from where the
// last one stopped, or, for a row whose columns run without a gap, is read
// off directly. Every column asked for must be in the row (the factor's
// pattern holds the fill of the rows before it).
class RowCursor {
 public:
  RowCursor(const int32_t* find, int32_t cp) : find_(find), cp_(cp), at_(find[cp]), end_(find[cp + 1]) {
    contiguous_ = at_ == end_ || find[end_ - 1] - cp == end_ - at_;
  }
  bool contiguous() const { return contiguous_; }
  // The position of column c in row cp, or -1.
  int32_t at(int32_t c) {
    if (contiguous_) {
      const int32_t k = at_ + (c - cp_ - 1);
      return c > cp_ && k < end_ ? k : -1;
    }
    while (at_ < end_ && find_[at_] < c) ++at_;
    return at_ < end_ && find_[at_] == c ? at_ : -1;
  }

 private:
  const int32_t* find_;
  int32_t cp_, at_, end_;
  bool contiguous_;
};

// Reverse mode of the factorisation, with the signs of a sign-flagged
// factor when flags is given (A = U' S U, S = diag(+-1)).
void reverse(int32_t last, double tol, const int32_t* find, const double* f, double* z, const char* flags) {
  for (int32_t i = last; i >= 0; --i) {
    const bool flagged = flags != nullptr && flags[i] == '1';
    double d = f[i];
    if (flagged)
      d = -d;
    else if (d < tol)
      continue;
    const int32_t b = find[i], e = find[i + 1];
    // The trailing update A(cp,cq) -= s U(i,cp) U(i,cq).
    for (int32_t p = b; p < e; ++p) {
      const int32_t cp = find[p];
      const double fp = f[p];
      double zp = 0;
      {
        double v = z[cp];
        if (flagged) v = -v;
        zp -= 2 * v * fp;
      }
      RowCursor row(find, cp);
      if (row.contiguous()) {
        // Row cp without a gap: column c sits at find[cp] + c - cp - 1.
        const double* zr = z + find[cp] - cp - 1;
        const double sg = flagged ? -1.0 : 1.0;
        for (int32_t q = p + 1; q < e; ++q) {
          const double v = sg * zr[find[q]];
          z[q] -= v * fp;
          zp -= v * f[q];
        }
        z[p] += zp;
        continue;
      }
      for (int32_t q = p + 1; q < e; ++q) {
        const int32_t at = row.at(find[q]);
        if (at < 0) continue;
        double v = z[at];
        if (flagged) v = -v;
        if (v == 0) continue;
        z[q] -= v * fp;
        zp -= v * f[q];
      }
      z[p] += zp;
    }
    // U(i,c) = s A(i,c) / U(i,i) and U(i,i) = sqrt(s A(i,i)).
    for (int32_t p = b; p < e; ++p) {
      z[p] *= d;
      if (flagged)
        z[i] += f[p] * z[p];
      else
        z[i] -= f[p] * z[p];
    }
    z[i] = 0.5 * d * z[i];
  }
}

// Forward mode; see zsludd2. For a flagged row every product of the row
// with itself carries the sign s = -1.
void forward_diff(int32_t n, double tol, const int32_t* find, const double* f, const double* adjoint, double* dir,
                  double* change, const char* flags) {
  for (int32_t i = 0; i < n; ++i) {
    const bool flagged = flags != nullptr && flags[i] == '1';
    const double sgn = flagged ? -1.0 : 1.0;
    const double d = flagged ? -f[i] : f[i];
    if (!flagged && d < tol) continue;
    const int32_t b = find[i], e = find[i + 1];
    dir[i] = 0.5 * d * dir[i];
    change[i] = -2 * sgn * dir[i] * adjoint[i];
    for (int32_t p = b; p < e; ++p) {
      dir[p] = (dir[p] - sgn * dir[i] * f[p]) * d;
      if (adjoint[p] != 0) {
        change[p] = -sgn * dir[i] * adjoint[p];
        change[i] -= sgn * dir[p] * adjoint[p];
      }
    }
    for (int32_t p = b; p < e; ++p) {
      const int32_t cp = find[p];
      const double fp = f[p], dp = dir[p];
      {
        // q = p: the diagonal of row cp.
        dir[cp] -= sgn * 2 * dp * fp;
        const double v = sgn * adjoint[cp];
        if (v != 0) change[p] -= 2 * v * dp;
      }
      RowCursor row(find, cp);
      double cpSum = 0;
      if (row.contiguous()) {
        const int32_t base = find[cp] - cp - 1;
        for (int32_t q = p + 1; q < e; ++q) {
          const int32_t r = base + find[q];
          dir[r] -= sgn * (dir[q] * fp + f[q] * dp);
          const double v = sgn * adjoint[r];
          cpSum -= v * dir[q];
          change[q] -= v * dp;
        }
        change[p] += cpSum;
        continue;
      }
      for (int32_t q = p + 1; q < e; ++q) {
        const int32_t r = row.at(find[q]);
        if (r < 0) continue;
        dir[r] -= sgn * (dir[q] * fp + f[q] * dp);
        const double v = sgn * adjoint[r];
        if (v != 0) {
          cpSum -= v * dir[q];
          change[q] -= v * dp;
        }
      }
      change[p] += cpSum;
    }
  }
}

}  // namespace

int32_t zslud2(int32_t last, double tol, const int32_t* find, const double* f, double* z) {
  reverse(last, tol, find, f, z, nullptr);
  return 0;
}

int32_t zslud4(int32_t last, double tol, const int32_t* find, const double* f, double* z, const char* flags) {
  reverse(last, tol, find, f, z, flags);
  return 0;
}

int32_t zsludd2(int32_t n, double tol, const int32_t* find, const double* f, const double* adjoint, double* dir,
                double* change) {
  forward_diff(n, tol, find, f, adjoint, dir, change, nullptr);
  return 0;
}

int32_t zsludd4(int32_t n, double tol, const int32_t* find, const double* f, const double* adjoint, double* dir,
                double* change, const char* flags) {
  forward_diff(n, tol, find, f, adjoint, dir, change, flags);
  return 0;
}
