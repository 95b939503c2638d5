// G's Cholesky root and inverse, block by block, and the sweep with a
// relative pivot tolerance.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "numeric/zchol.h"
#include "remla/rmlv.h"

namespace {

inline long pack(long a, long b) { return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a; }

// Block b (copy t) into the packed array m (or its diagonal when diagonal).
void form_block(const RmlState* s, const RmlCovBlock* b, int t, bool diagonal, double* m) {
  const int n = b->dimension;
  for (int i = 0; i < n; ++i)
    for (int j = diagonal ? i : 0; j <= i; ++j) {
      const int r = b->type == kCovSP ? t * n + i : i, c = b->type == kCovSP ? t * n + j : j;
      m[diagonal ? i : pack(i, j)] = rmlv(s, b, i, j, r, c, 0, 0);
    }
}

// Copies the packed block (or diagonal) into copy t of gMatrix at base.
void place(RmlState* s, const RmlCovBlock* b, int base, int t, const double* m) {
  const int n = b->dimension;
  for (int i = 0; i < n; ++i)
    for (int j = s->gDiagonal ? i : 0; j <= i; ++j) {
      const long r = base + t * n + i, c = base + t * n + j;
      s->gMatrix[s->gDiagonal ? r : pack(r, c)] = m[s->gDiagonal ? i : pack(i, j)];
    }
}

long g_size(const RmlState* s) {
  const long q = s->nRandomCols;
  return s->gDiagonal ? q : q * (q + 1) / 2;
}

}  // namespace

double rml_pivot_size(const double* a, int n, int j) {
  const double d = std::fabs(a[pack(j, j)]);
  if (d != 0) return d;
  double size = 0;
  for (int k = 0; k < n; ++k) {
    const double akk = std::fabs(a[pack(k, k)]), ajk = a[pack(j, k)];
    if (k != j && akk != 0 && ajk != 0) size = std::max(size, ajk * ajk / akk);
  }
  return size;
}

int rmlswp(double* a, int first, int count, int n, char* status, double* work, double* diag, double tol,
           double* logdet, int positiveOnly) {
  if (logdet != nullptr) *logdet = 0;
  for (int k = first; k < first + count; ++k) status[k] = '0';
  for (int i = first; i < n; ++i) diag[i] = a[pack(i, i)];
  // A zero diagonal takes its size from its row: an indefinite G with a
  // variance at 0 and its covariance not has the pivot -a_kj^2 / a_jj after
  // the others, which tol alone dropped in small units and kept in large
  // ones (the objective jumped where the variance reached its bound 0).
  std::vector<double> size(static_cast<size_t>(n), 0.0);
  for (int k = first; k < first + count; ++k) size[static_cast<size_t>(k)] = rml_pivot_size(a, n, k);
  int swept = 0;
  auto sweep = [&](int k) {
    const double p = std::fabs(a[pack(k, k)]), d0 = size[static_cast<size_t>(k)];
    // Relative to the pivot's size whenever it has one, so that a column in
    // small units (a diagonal below tol) is not taken for zero.
    double threshold = d0 > 0 ? tol * d0 : tol;
    if (!positiveOnly) threshold = -threshold;
    zsweep(a, k, n, status, work, threshold);
    if (status[k] != '1') return;
    if (logdet != nullptr) *logdet += std::log(p);
    ++swept;
  };
  for (int k = first; k < first + count; ++k) sweep(k);
  // An indefinite matrix can have a zero diagonal whose pivot is not zero
  // once the others are swept (G with a variance at 0 beside its non-zero
  // covariance: -a_kj^2 / a_jj): such a pivot is tried again after them.
  // In order it was dropped, which took the variance's random effect out of
  // the model where the covariance kept it in (the objective jumped at 0).
  // A positive semidefinite matrix loses no pivot this way: its remaining
  // pivots only shrink.
  if (!positiveOnly)
    for (int k = first; k < first + count; ++k)
      if (status[k] != '1') sweep(k);
  for (int k = first; k < first + count; ++k)
    if (status[k] != '1')
      for (int j = 0; j < n; ++j) a[pack(k, j)] = 0.0;
  return swept;
}

namespace {

// Row-by-row Cholesky factorisation of the packed n x n m in place, row i
// with the tolerance cholTol x |a_ii| (cholTol itself for a zero a_ii);
// returns false at the first row whose residual diagonal is at or below
// its tolerance when stopAtFailure, true otherwise.
bool factor_rows(double* m, int n, double cholTol, bool stopAtFailure) {
  for (int i = 0; i < n; ++i) {
    const double d = std::fabs(m[pack(i, i)]), tol = d != 0 ? cholTol * d : cholTol;
    if (zchol(i, m, tol) <= tol && stopAtFailure) return false;
  }
  return true;
}

}  // namespace

void rmlgc(RmlState* s) {
  std::memset(s->gMatrix, 0, sizeof(double) * static_cast<size_t>(g_size(s)));
  if (s->dgWork != nullptr) std::memset(s->dgWork, 0, sizeof(double) * static_cast<size_t>(g_size(s)));
  s->gForm = 1;
  if (s->gdataSet != nullptr) {
    // G given whole: the diagonal rule, or the factorisation of all of G.
    ReadG(s);
    const int q = s->nRandomCols;
    if (s->gDiagonal) {
      // A variance below the variances' floor has the root 0 (cholTol on a
      // variance in the response's units was a threshold with units).
      const double floor = rml_v_floor(s);
      for (int r = 0; r < q; ++r) s->gMatrix[r] = s->gMatrix[r] < floor ? 0.0 : std::sqrt(s->gMatrix[r]);
      return;
    }
    if (s->dgWork != nullptr)
      for (int r = 0; r < q; ++r) s->dgWork[r] = s->gMatrix[pack(r, r)];
    factor_rows(s->gMatrix, q, s->cholTol, false);
    if (s->gProfile != nullptr)
      for (int r = 0; r < q; ++r) s->gProfile[r] = r + 1;
    if (s->dgWork != nullptr) std::memset(s->dgWork, 0, sizeof(double) * static_cast<size_t>(q));
    return;
  }
  int base = 0;
  for (int k = 0; k < s->blockCount; ++k) {
    const RmlCovBlock* b = &s->covBlocks[k];
    if (b->rSide) continue;
    const int n = b->dimension;
    if (b->type == kCovVC) {
      const double root = std::sqrt(std::fabs(s->theta[b->firstParameter]));
      for (int r = base; r < base + b->subjects * n; ++r) {
        s->gMatrix[s->gDiagonal ? r : pack(r, r)] = root;
        if (!s->gDiagonal && s->gProfile != nullptr) s->gProfile[r] = 1;
      }
      base += b->subjects * n;
      continue;
    }
    std::vector<double> m(static_cast<size_t>(s->gDiagonal ? n : n * (n + 1) / 2));
    for (int t = 0; t < b->subjects; ++t) {
      if (t == 0 || b->type == kCovSP) {
        form_block(s, b, t, s->gDiagonal, m.data());
        if (s->gDiagonal) {
          const double floor = rml_v_floor(s);
          for (double& v : m) v = v < floor ? 0.0 : std::sqrt(v);
        } else {
          factor_rows(m.data(), n, s->cholTol, false);
        }
      }
      place(s, b, base, t, m.data());
    }
    if (!s->gDiagonal && s->gProfile != nullptr)
      for (int r = base; r < base + b->subjects * n; ++r) s->gProfile[r] = r + 1;
    base += b->subjects * n;
  }
}

namespace {

// Inverts one block of G in place (its diagonal when diagonal), with its
// log determinant: a diagonal value is inverted unless it is below the
// variances' floor in size (pdTol in the units of the parameters: with the
// response times 1e-7 and its residual variance not profiled, variances near
// 1e-14 were taken for 0 and G called not positive definite); a full block
// is swept pivot by pivot after a trial Cholesky factorisation of a copy
// tells whether it is positive definite.
double invert_block(RmlState* s, double* m, int n, bool diagonal) {
  double logdet = 0;
  if (diagonal) {
    const double floor = rml_v_floor(s);
    for (int i = 0; i < n; ++i) {
      double& v = m[i];
      if (std::fabs(v) < floor) {
        v = 0.0;
        s->gSingular = 1;
        s->gPositiveDefinite = 0;
        continue;
      }
      if (v < floor) s->gPositiveDefinite = 0;
      logdet += std::log(std::fabs(v));
      v = 1 / v;
    }
    return logdet;
  }
  const size_t np = static_cast<size_t>(n) * (n + 1) / 2;
  std::vector<double> trial(m, m + np), diag(static_cast<size_t>(n)), work(static_cast<size_t>(n));
  std::vector<char> status(static_cast<size_t>(n), '0');
  if (!factor_rows(trial.data(), n, s->cholTol, true)) s->gPositiveDefinite = 0;
  char* st = s->gSweepStatus != nullptr ? s->gSweepStatus : status.data();
  rmlswp(m, 0, n, n, st, work.data(), diag.data(), s->sweepTol, &logdet, 0);
  for (int i = 0; i < n; ++i)
    if (st[i] != '1') {
      s->gSingular = 1;
      s->gPositiveDefinite = 0;
    }
  return logdet;
}

}  // namespace

void rmlgi(RmlState* s) {
  std::memset(s->gMatrix, 0, sizeof(double) * static_cast<size_t>(g_size(s)));
  s->logDetG = 0;
  s->gSingular = 0;
  s->gPositiveDefinite = 1;
  s->gForm = 2;
  if (s->gdataSet != nullptr) {
    // G given whole is inverted as one block.
    ReadG(s);
    s->logDetG = invert_block(s, s->gMatrix, s->nRandomCols, s->gDiagonal != 0);
    return;
  }
  int base = 0;
  for (int k = 0; k < s->blockCount; ++k) {
    const RmlCovBlock* b = &s->covBlocks[k];
    if (b->rSide) continue;
    const int n = b->dimension;
    if (b->type == kCovVC) {
      const double v = s->theta[b->firstParameter], floor = rml_v_floor(s);
      const bool zero = std::fabs(v) < floor;
      if (zero) {
        s->gSingular = 1;
        s->gPositiveDefinite = 0;
      } else {
        s->logDetG += std::log(std::fabs(v)) * b->subjects * n;
        if (v < -floor) s->gPositiveDefinite = 0;
      }
      for (int r = base; r < base + b->subjects * n; ++r) s->gMatrix[s->gDiagonal ? r : pack(r, r)] = zero ? 0.0 : 1 / v;
      base += b->subjects * n;
      continue;
    }
    std::vector<double> m(s->gDiagonal ? static_cast<size_t>(n) : static_cast<size_t>(n) * (n + 1) / 2);
    double logdet = 0;
    for (int t = 0; t < b->subjects; ++t) {
      if (t == 0 || b->type == kCovSP) {
        form_block(s, b, t, s->gDiagonal, m.data());
        logdet = invert_block(s, m.data(), n, s->gDiagonal != 0);
        if (b->type == kCovSP)
          s->logDetG += logdet;
        else
          s->logDetG += logdet * b->subjects;
      }
      place(s, b, base, t, m.data());
    }
    base += b->subjects * n;
  }
}

namespace {

// dG/dtheta_k as a full m x m matrix by rows.
std::vector<double> full_dg(RmlState* s, int k, int m) {
  const size_t size = s->gDiagonal ? static_cast<size_t>(m) : static_cast<size_t>(m) * (m + 1) / 2;
  std::vector<double> dg(size), full(static_cast<size_t>(m) * m, 0.0);
  rmlgd(s, k, dg.data());
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j)
      full[static_cast<size_t>(i) * m + j] = s->gDiagonal ? (i == j ? dg[i] : 0.0) : dg[pack(i, j)];
  return full;
}

// x' D y for a full m x m D.
double bilinear(const std::vector<double>& d, int m, const double* x, const double* y) {
  double sum = 0;
  for (int i = 0; i < m; ++i) {
    if (x[i] == 0) continue;
    double row = 0;
    for (int j = 0; j < m; ++j) row += d[static_cast<size_t>(i) * m + j] * y[j];
    sum += x[i] * row;
  }
  return sum;
}

}  // namespace

double rmlgda(RmlState* s, int k, int m, const double* M) {
  const std::vector<double> d = full_dg(s, k, m);
  double t = 0;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) t += M[pack(i, j)] * d[static_cast<size_t>(j) * m + i];
  return t;
}

void rmlgdab(RmlState* s, int k, int m, const double* X, int nx, const double* y, double* out) {
  const std::vector<double> d = full_dg(s, k, m);
  for (int r = 0; r < nx; ++r) out[r] = bilinear(d, m, X + static_cast<size_t>(r) * m, y);
}

void rmlgdav(RmlState* s, int k, int m, const double* A, const double* b, double* out, double* outVec) {
  const std::vector<double> d = full_dg(s, k, m);
  std::vector<double> a(static_cast<size_t>(m) * m), ad(static_cast<size_t>(m) * m, 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) a[static_cast<size_t>(i) * m + j] = A[pack(i, j)];
  for (int i = 0; i < m; ++i)
    for (int l = 0; l < m; ++l) {
      const double ail = a[static_cast<size_t>(i) * m + l];
      if (ail == 0) continue;
      for (int j = 0; j < m; ++j) ad[static_cast<size_t>(i) * m + j] += ail * d[static_cast<size_t>(l) * m + j];
    }
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j <= i; ++j) {
      double v = 0;
      for (int l = 0; l < m; ++l) v += ad[static_cast<size_t>(i) * m + l] * a[static_cast<size_t>(l) * m + j];
      out[pack(i, j)] = v;
    }
    double v = 0;
    for (int l = 0; l < m; ++l) v += ad[static_cast<size_t>(i) * m + l] * b[l];
    outVec[i] = v;
  }
}

void rmlgdaa(RmlState* s, int k, int m, const double* X, int nx, const double* B, double* out1, double* out2) {
  const std::vector<double> d = full_dg(s, k, m);
  std::vector<double> xd(static_cast<size_t>(nx) * m, 0.0);
  for (int r = 0; r < nx; ++r)
    for (int l = 0; l < m; ++l) {
      const double x = X[static_cast<size_t>(r) * m + l];
      if (x == 0) continue;
      for (int j = 0; j < m; ++j) xd[static_cast<size_t>(r) * m + j] += x * d[static_cast<size_t>(l) * m + j];
    }
  for (int r = 0; r < nx; ++r) {
    for (int c = 0; c <= r; ++c) {
      double v = 0;
      for (int l = 0; l < m; ++l) v += xd[static_cast<size_t>(r) * m + l] * X[static_cast<size_t>(c) * m + l];
      out1[pack(r, c)] = v;
    }
    for (int j = 0; j < m; ++j) {
      double v = 0;
      for (int l = 0; l < m; ++l) v += xd[static_cast<size_t>(r) * m + l] * B[pack(l, j)];
      out2[static_cast<size_t>(r) * m + j] = v;
    }
  }
}

double rmlgdat(RmlState* s, int k, int m, const double* X, const double* Y, int nr) {
  const std::vector<double> d = full_dg(s, k, m);
  double sum = 0;
  for (int r = 0; r < nr; ++r) sum += bilinear(d, m, X + static_cast<size_t>(r) * m, Y + static_cast<size_t>(r) * m);
  return sum;
}
