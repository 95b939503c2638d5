// Kernels of sparse symmetric matrices and their LL' factor (see zsllt.h).
// The factorizations work column by column on a fixed structure: column j
// of U is obtained from the finished columns i < j by U_ij = (A_ij - sum of
// U_ki U_kj) / U_ii over the rows k common to both columns (a merge of two
// ascending lists) and U_jj = sqrt(A_jj - sum of U_ij^2); the updates add or
// remove one row by plane rotations inside the same structure.
#include "nlp/zsllt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "frame/services.h"
#include "frame/zprint.h"
#include "frame/zprlzm.h"

namespace {

constexpr double kMin = 2.225073858507202e-308;

// The position of row i in column j of ija, -1 when absent.
int find(const int* ija, int j, int i) {
  const int* b = ija + ija[j];
  const int* e = ija + ija[j + 1];
  const int* p = std::lower_bound(b, e, i);
  return p != e && *p == i ? static_cast<int>(p - ija) : -1;
}

// Ascending Shell sort (gaps n/2, n/4, ..., 1), carrying v when given.
void lsort2(int n, int* a, double* v) {
  for (int gap = n / 2; gap > 0; gap /= 2)
    for (int i = gap; i < n; ++i)
      for (int j = i - gap; j >= 0 && a[j] > a[j + gap]; j -= gap) {
        std::swap(a[j], a[j + gap]);
        if (v != nullptr) std::swap(v[j], v[j + gap]);
      }
}
void lsort(int n, int* a) { lsort2(n, a, nullptr); }

// v permuted in place by following the cycles of perm (dir 0 gathers,
// v'[i] = v[perm[i]]; otherwise scatters, v'[perm[i]] = v[i]), the visited
// entries marked by complementing them; perm is restored.
void permut(int dir, int n, const int* cperm, double* v) {
  if (n < 2) return;
  int* perm = const_cast<int*>(cperm);  // marked and restored
  for (int i = 0; i < n; ++i) {
    if (perm[i] < 0) continue;
    if (dir == 0) {
      const double t = v[i];
      int j = i;
      for (;;) {
        const int k = perm[j];
        perm[j] = ~k;
        if (k == i) {
          v[j] = t;
          break;
        }
        v[j] = v[k];
        j = k;
      }
    } else {
      double t = v[i];
      int j = i;
      for (;;) {
        const int k = perm[j];
        perm[j] = ~k;
        std::swap(t, v[k]);
        if (k == i) break;
        j = k;
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    if (perm[i] < 0) perm[i] = ~perm[i];
    if (perm[i] < 0 || perm[i] >= n) xexit(9999, 0);
  }
}

// A plane rotation in the convention of the BLAS generator: (a, b) ->
// c, s with r = c a + s b and c b - s a = 0; a receives r.
void zgivcon(double* a, double* b, double* c, double* s) {
  const double aa = *a, bb = *b;
  const double roe = std::fabs(aa) > std::fabs(bb) ? aa : bb;
  const double scale = std::fabs(aa) + std::fabs(bb);
  if (scale == 0.0) {
    *c = 1.0, *s = 0.0, *a = 0.0;
    return;
  }
  double r = scale * std::sqrt((aa / scale) * (aa / scale) + (bb / scale) * (bb / scale));
  if (roe < 0.0) r = -r;
  *c = aa / r, *s = bb / r, *a = r;
}

// Runs body(fmap, at) over v: mode 0 with v gathered into the factor's
// order through perm pf (scattered back after), else with pf as fmap, the
// dense place of each factor row.
template <class F>
void in_order(int mode, int n, const int* pf, double* v, F body) {
  const int* fmap = mode != 0 ? pf : nullptr;
  if (mode == 0 && pf != nullptr) permut(0, n, pf, v);
  body(fmap, [fmap](int i) { return fmap != nullptr ? fmap[i] : i; });
  if (mode == 0 && pf != nullptr) permut(1, n, pf, v);
}

inline double value_of(double stored) { return stored != 0.0 ? 1.0 / stored : 0.0; }

// fmap from map through perm.
void refresh(int n, const int* map, int* fmap, const int* perm) {
  if (map == nullptr || fmap == nullptr) return;
  for (int c = 0; c < n; ++c) fmap[perm != nullptr ? perm[c] : c] = map[c];
}

inline bool in(const int* fmap, int i) { return fmap == nullptr || fmap[i] >= 0; }

// The column loop of both factorizations.
int factor_columns(const int* fmap, int j0, int j1, double tol, const int* U_ija, double* U_sa) {
  int result = 0;
  for (int j = j0; j < j1; ++j) {
    if (!in(fmap, j)) continue;
    const int b = U_ija[j], e = U_ija[j + 1];
    double d = U_sa[j];
    for (int p = b; p < e; ++p) {
      const int i = U_ija[p];
      if (!in(fmap, i)) continue;
      // The sum over the rows k < i common to columns i and j.
      double s = 0.0;
      int pi = U_ija[i], pj = b;
      const int ei = U_ija[i + 1];
      while (pi < ei && pj < p) {
        const int ki = U_ija[pi], kj = U_ija[pj];
        if (ki == kj) {
          if (in(fmap, ki)) s += U_sa[pi] * U_sa[pj];
          ++pi, ++pj;
        } else if (ki < kj) {
          ++pi;
        } else {
          ++pj;
        }
      }
      U_sa[p] = (U_sa[p] - s) * U_sa[i];
      d -= U_sa[p] * U_sa[p];
    }
    if (d <= tol) {
      U_sa[j] = 0.0;
      if (result >= 0) result = d < -tol ? -(j + 1) : j + 1;
    } else {
      U_sa[j] = 1.0 / std::sqrt(d);
    }
  }
  return result;
}

}  // namespace

extern "C" {

int zslltco(int mode, int n, int nnz, const int* rows, const int* cols, const double* vals, int* ija, double* sa) {
  for (int e = 0; e < nnz; ++e)
    if (rows[e] < cols[e]) return 1;
  if (mode != 1) {
    // Counts per column of the off-diagonal entries, then their places.
    for (int j = 0; j <= n; ++j) ija[j] = 0;
    for (int e = 0; e < nnz; ++e)
      if (rows[e] > cols[e]) ++ija[rows[e] + 1];
    ija[0] = n + 1;
    for (int j = 0; j < n; ++j) ija[j + 1] += ija[j];
    std::vector<int> fill(ija, ija + n);
    if (mode != 0) std::fill(sa, sa + ija[n], 0.0);
    for (int e = 0; e < nnz; ++e) {
      if (rows[e] == cols[e]) {
        if (mode != 0) sa[rows[e]] = vals[e];
        continue;
      }
      const int p = fill[rows[e]]++;
      ija[p] = cols[e];
      if (mode != 0) sa[p] = vals[e];
    }
    for (int j = 0; j < n; ++j) {
      lsort2(ija[j + 1] - ija[j], ija + ija[j], mode != 0 ? sa + ija[j] : nullptr);
      for (int p = ija[j] + 1; p < ija[j + 1]; ++p)
        if (ija[p] == ija[p - 1]) return 2;
    }
    if (mode != 0) sa[n] = ija[n] - (n + 1);
  } else {
    for (int e = 0; e < nnz; ++e) {
      if (rows[e] == cols[e]) {
        sa[rows[e]] = vals[e];
        continue;
      }
      const int p = find(ija, rows[e], cols[e]);
      if (p < 0) return 3;
      sa[p] = vals[e];
    }
  }
  if (mode != 0)
    for (int j = 0; j < n; ++j)
      if (std::fabs(sa[j]) <= kMin) return -(j + 1);
  return 0;
}

int zslltsf(int n, int* len, const int* perm, const int* iperm, const int* cnt, const int* head, const int* idx,
            const int* next, int* ija) {
  const int room = *len;
  if (room < n + 1) return 1;
  ija[0] = n + 1;
  for (int i = 0; i < n; ++i) {
    const int c = perm[i];
    int k = 0;
    for (int q = head[c], t = 0; t < cnt[c]; q = next[q], ++t)
      if (iperm[idx[q]] < i) ++k;
    ija[i + 1] = ija[i] + k;
  }
  *len = ija[n];
  if (ija[n] > room) return 1;
  for (int i = 0; i < n; ++i) {
    const int c = perm[i];
    int p = ija[i];
    for (int q = head[c], t = 0; t < cnt[c]; q = next[q], ++t)
      if (iperm[idx[q]] < i) ija[p++] = iperm[idx[q]];
    lsort(ija[i + 1] - ija[i], ija + ija[i]);
  }
  return 0;
}

void zslltiu(const int* map, int* fmap, int j0, int n, const int* A_ija, const int* U_ija, const int* perm,
             const double* A_sa, double* U_sa) {
  auto pm = [perm](int c) { return perm != nullptr ? perm[c] : c; };
  for (int j = j0; j < n; ++j) {
    U_sa[j] = 0.0;
    for (int p = U_ija[j]; p < U_ija[j + 1]; ++p) U_sa[p] = 0.0;
  }
  if (map != nullptr && fmap != nullptr) refresh(n, map, fmap, perm);
  for (int c = 0; c < n; ++c) {
    if (map != nullptr && map[c] < 0) continue;
    const int fc = pm(c);
    if (fc < j0) continue;
    U_sa[fc] = A_sa[c];
    for (int p = A_ija[c]; p < A_ija[c + 1]; ++p) {
      const int r = A_ija[p];
      if (map != nullptr && map[r] < 0) continue;
      const int fr = pm(r);
      if (fr < j0) continue;
      const int q = find(U_ija, std::max(fr, fc), std::min(fr, fc));
      if (q < 0) xexit(9999, 0);
      U_sa[q] = A_sa[p];
    }
  }
}

int zslltnf(int init, int j0, int j1, double tol, const int* A_ija, const int* U_ija, const int* perm,
            const double* A_sa, double* U_sa) {
  if (init != 0) zslltiu(nullptr, nullptr, j0, j1, A_ija, U_ija, perm, A_sa, U_sa);
  return factor_columns(nullptr, j0, j1, tol, U_ija, U_sa);
}

int zslltf2(int init, const int* map, int* fmap, int j0, int j1, double tol, const int* A_ija, const int* U_ija,
            const int* perm, const double* A_sa, double* U_sa) {
  if (init != 0) zslltiu(map, fmap, j0, j1, A_ija, U_ija, perm, A_sa, U_sa);
  return factor_columns(fmap, j0, j1, tol, U_ija, U_sa);
}

int zslltf5(int n, int j, const int* map, const int* fmap, double, const int* A_ija, const int* U_ija,
            const int* perm, const double* A_sa, double* U_sa, double* diag, double* w) {
  auto pm = [perm](int c) { return perm != nullptr ? perm[c] : c; };
  const int jp = pm(j);
  double d = A_sa[j];
  std::fill(w, w + n, 0.0);
  for (int p = A_ija[j]; p < A_ija[j + 1]; ++p)
    if (map == nullptr || map[A_ija[p]] >= 0) w[pm(A_ija[p])] = A_sa[p];
  for (int c = j + 1; c < n; ++c) {
    if (map != nullptr && map[c] < 0) continue;
    const int p = find(A_ija, c, j);
    if (p >= 0) w[pm(c)] = A_sa[p];
  }
  int last = -1;
  for (int i = 0; i < n; ++i) {
    if (i == jp || !in(fmap, i)) continue;
    double s = w[i];
    for (int p = U_ija[i]; p < U_ija[i + 1]; ++p)
      if (in(fmap, U_ija[p])) s -= U_sa[p] * w[U_ija[p]];
    w[i] = s * U_sa[i];
    d -= w[i] * w[i];
    if (i > jp) last = i;
  }
  if (d <= 2.225073858507202e-302) return d < -1e-8 ? -(jp + 1) : jp + 1;
  *diag = std::sqrt(d);
  if (last < 0) {
    U_sa[jp] = 1.0 / *diag;
    for (int p = U_ija[jp]; p < U_ija[jp + 1]; ++p)
      if (in(fmap, U_ija[p])) U_sa[p] = w[U_ija[p]];
  }
  return 0;
}

void zslltra(int n, int j, double d, const int* map, int* fmap, const int* U_ija, const int* perm, double* U_sa,
             double* cs, double* w) {
  refresh(n, map, fmap, perm);
  const int jp = perm != nullptr ? perm[j] : j;
  // The included columns after jp, from the last down.
  std::vector<int> K;
  for (int k = n - 1; k > jp; --k)
    if (in(fmap, k)) K.push_back(k);
  // Phase 1: the rotations that carry the row from the end to jp.
  double a = d;
  for (size_t m = 0; m < K.size(); ++m) {
    double b = w[K[m]], c, s;
    if (a == 0.0) {
      c = 1.0, s = 0.0;
    } else if (b == 0.0) {
      c = 0.0, s = 1.0, b = a;
    } else {
      zgivcon(&b, &a, &c, &s);
    }
    cs[m] = c, cs[n + m] = s;
    a = b;
  }
  U_sa[jp] = 1.0 / a;
  for (int p = U_ija[jp]; p < U_ija[jp + 1]; ++p)
    if (in(fmap, U_ija[p])) U_sa[p] = w[U_ija[p]];
  // Phase 2: each later column takes the rotations from its own on.
  for (size_t m = 0; m < K.size(); ++m) {
    const int k = K[m];
    std::fill(w, w + n, 0.0);
    w[k] = value_of(U_sa[k]);
    for (int p = U_ija[k]; p < U_ija[k + 1]; ++p)
      if (U_ija[p] > jp && in(fmap, U_ija[p])) w[U_ija[p]] = U_sa[p];
    double r0 = 0.0;
    for (size_t t = m; t < K.size(); ++t) {
      const int i = K[t];
      const double c = cs[t], s = cs[n + t], wi = w[i];
      w[i] = c * r0 - s * wi;
      r0 = c * wi + s * r0;
    }
    w[jp] = r0;
    U_sa[k] = 1.0 / w[k];
    for (int p = U_ija[k]; p < U_ija[k + 1]; ++p)
      if (U_ija[p] >= jp && in(fmap, U_ija[p])) U_sa[p] = w[U_ija[p]];
  }
}

void zslltrd(int n, int j, const int* map, int* fmap, const int* U_ija, const int* perm, double* U_sa, double* cs,
             double* w) {
  refresh(n, map, fmap, perm);
  const int jp = perm != nullptr ? perm[j] : j;
  U_sa[jp] = 0.0;
  std::fill(w, w + n, 0.0);
  for (int k = jp + 1; k < n; ++k) {
    if (!in(fmap, k)) continue;
    const int p = find(U_ija, k, jp);
    if (p >= 0) w[k] = U_sa[p], U_sa[p] = 0.0;
  }
  // Row k of U by columns (the positions of the entries U_ki, i > k, with
  // their columns i, at rowptr[k] .. rowptr[k+1]-1) and the places where
  // w is nonzero: a rotation changes only those.
  std::vector<int> rowptr(static_cast<size_t>(n) + 1, 0);
  for (int i = jp + 1; i < n; ++i)
    for (int p = U_ija[i]; p < U_ija[i + 1]; ++p)
      if (U_ija[p] > jp) ++rowptr[U_ija[p] + 1];
  for (int k = 0; k < n; ++k) rowptr[k + 1] += rowptr[k];
  std::vector<int> rowpos(static_cast<size_t>(rowptr[n])), rowcol(rowpos.size());
  std::vector<int> next(rowptr.begin(), rowptr.end() - 1);
  for (int i = jp + 1; i < n; ++i)
    for (int p = U_ija[i]; p < U_ija[i + 1]; ++p)
      if (U_ija[p] > jp) {
        const int q = next[U_ija[p]]++;
        rowpos[q] = p, rowcol[q] = i;
      }
  // The rotations with a zero entry of w change only the sign of w's
  // later entries: w holds them up to the sign sg.
  double sg = 1.0;
  std::vector<char> nz(n, 0);
  std::vector<int> wl;
  for (int k = jp + 1; k < n; ++k)
    if (w[k] != 0.0) nz[k] = 1, wl.push_back(k);
  std::vector<int> cand;
  for (int k = jp + 1; k < n; ++k) {
    if (!in(fmap, k)) continue;
    double a = sg * w[k], b = value_of(U_sa[k]), c, s;
    const int slot = fmap != nullptr ? fmap[k] : k;
    if (a == 0.0) {
      c = 0.0, s = 1.0;
      sg = -sg;
    } else {
      zgivcon(&a, &b, &c, &s);
      U_sa[k] = 1.0 / a;
      w[k] = 0.0;
      // The later columns holding row k, then the other places of w.
      cand.clear();
      for (int q = rowptr[k]; q < rowptr[k + 1]; ++q)
        if (rowcol[q] > k) cand.push_back(~rowpos[q]), cand.push_back(rowcol[q]);
      for (size_t t = 0; t < cand.size(); t += 2) {
        const int p = ~cand[t], i = cand[t + 1];
        if (!in(fmap, i)) continue;
        const double uki = U_sa[p], wi = sg * w[i];
        U_sa[p] = c * wi + s * uki;
        w[i] = sg * (c * uki - s * wi);
        if (w[i] != 0.0 && !nz[i]) nz[i] = 1, wl.push_back(i);
        nz[i] |= 2;
      }
      for (size_t t = 0; t < wl.size(); ++t) {
        const int i = wl[t];
        if (i <= k || !in(fmap, i)) continue;
        if (nz[i] & 2) continue;  // done above
        // Row k has no place in column i: U_ki stays 0.
        const double wi = sg * w[i], nu = c * wi;
        w[i] = sg * (-s * wi);
        if (std::fabs(nu) > 1e-6) xexit(9999, 0);
      }
      for (size_t t = 0; t < cand.size(); t += 2) nz[cand[t + 1]] &= 1;
    }
    if (slot >= 0) cs[slot] = c, cs[n + slot] = s;
  }
}

void zslltli(int mode, int n, const int* pf, const int* U_ija, const double* U_sa, double* b) {
  in_order(mode, n, pf, b, [&](const int* fmap, auto at) {
    for (int i = 0; i < n; ++i) {
      if (!in(fmap, i)) continue;
      double s = b[at(i)];
      for (int p = U_ija[i]; p < U_ija[i + 1]; ++p)
        if (in(fmap, U_ija[p])) s -= U_sa[p] * b[at(U_ija[p])];
      b[at(i)] = s * U_sa[i];
    }
  });
}

void zslltui(int mode, int n, const int* pf, const int* U_ija, const double* U_sa, double* b) {
  in_order(mode, n, pf, b, [&](const int* fmap, auto at) {
    for (int i = n - 1; i >= 0; --i) {
      if (!in(fmap, i)) continue;
      const double v = b[at(i)] * U_sa[i];
      b[at(i)] = v;
      for (int p = U_ija[i]; p < U_ija[i + 1]; ++p)
        if (in(fmap, U_ija[p])) b[at(U_ija[p])] -= v * U_sa[p];
    }
  });
}

void zslltso(int n, const int* perm, const int* U_ija, const double* U_sa, double* b) {
  if (perm != nullptr) permut(1, n, perm, b);
  zslltli(1, n, nullptr, U_ija, U_sa, b);
  zslltui(1, n, nullptr, U_ija, U_sa, b);
  if (perm != nullptr) permut(0, n, perm, b);
}

void zsllts2(int n, const int* fmap, const int* U_ija, const double* U_sa, double* b) {
  zslltli(1, n, fmap, U_ija, U_sa, b);
  zslltui(1, n, fmap, U_ija, U_sa, b);
}

void zslltml(int mode, int n, const int* pf, const int* U_ija, const double* U_sa, double* x) {
  in_order(mode, n, pf, x, [&](const int* fmap, auto at) {
    for (int i = n - 1; i >= 0; --i) {
      if (!in(fmap, i)) continue;
      double s = x[at(i)] * value_of(U_sa[i]);
      for (int p = U_ija[i]; p < U_ija[i + 1]; ++p)
        if (in(fmap, U_ija[p])) s += U_sa[p] * x[at(U_ija[p])];
      x[at(i)] = s;
    }
  });
}

void zslltmu(int mode, int n, const int* pf, const int* U_ija, const double* U_sa, double* x) {
  in_order(mode, n, pf, x, [&](const int* fmap, auto at) {
    for (int i = 0; i < n; ++i) {
      if (!in(fmap, i)) continue;
      double s = x[at(i)] * value_of(U_sa[i]);
      for (int k = i + 1; k < n; ++k) {
        if (!in(fmap, k)) continue;
        const int p = find(U_ija, k, i);
        if (p >= 0) s += U_sa[p] * x[at(k)];
      }
      x[at(i)] = s;
    }
  });
}

void zslltma(const int* map, int n, const int* A_ija, const double* A_sa, const double* x, double* y) {
  auto at = [map](int i) { return map != nullptr ? map[i] : i; };
  for (int i = 0; i < n; ++i)
    if (in(map, i)) y[at(i)] = 0.0;
  for (int j = 0; j < n; ++j) {
    if (!in(map, j)) continue;
    y[at(j)] += A_sa[j] * x[at(j)];
    for (int p = A_ija[j]; p < A_ija[j + 1]; ++p) {
      const int i = A_ija[p];
      if (!in(map, i)) continue;
      y[at(i)] += A_sa[p] * x[at(j)];
      y[at(j)] += A_sa[p] * x[at(i)];
    }
  }
}

void zslltqf(int n, int m, int ld, const int* A_ija, const double* A_sa, const double* X, double* out, double* w) {
  std::vector<double> xj(n);
  for (int j = 0; j < m; ++j) {
    for (int i = 0; i < n; ++i) xj[i] = X[static_cast<size_t>(i) * ld + j];
    zslltma(nullptr, n, A_ija, A_sa, xj.data(), w);
    for (int l = 0; l <= j; ++l) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += X[static_cast<size_t>(i) * ld + l] * w[i];
      out[static_cast<size_t>(j) * (j + 1) / 2 + l] = s;
    }
  }
}

double zslltre(int n, const int* A_ija, const double* A_sa, const double* x, const double* b, double* r) {
  zslltma(nullptr, n, A_ija, A_sa, x, r);
  double big = 0.0;
  for (int i = 0; i < n; ++i) r[i] = b[i] - r[i], big = std::max(big, std::fabs(r[i]));
  if (big == 0.0 || n < 1) return 0.0;
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += (r[i] / big) * (r[i] / big);
  return big * std::sqrt(s) / std::sqrt(static_cast<double>(n));
}

}  // extern "C"

namespace {

// The printer's reader: element (i, j) of the sparse matrix, a structural
// zero as 0.
struct SparsePrint {
  int n;
  const int* ija;
  const double* sa;
};
thread_local const SparsePrint* t_print = nullptr;

double sparse_value(MatPrintSpec*, int i, int j) {
  const SparsePrint& s = *t_print;
  if (i == j) return s.sa[i];
  const int p = find(s.ija, std::max(i, j), std::min(i, j));
  return p >= 0 ? s.sa[p] : 0.0;
}

}  // namespace

extern "C" void zslltpr(int mode, int n, const int* fmap, const int* ija, const double* sa) {
  const std::string title = std::string(mode < 0 ? "Dense" : "Sparse") + " Matrix (" + std::to_string(n) + "," +
                            std::to_string(n) + ")";
  if (mode == 0) {
    SparsePrint s{n, ija, sa};
    t_print = &s;
    MatPrintSpec spec{};
    spec.rows = n, spec.cols = n, spec.values = sa, spec.shape = 'r', spec.width = 12, spec.format = 'f';
    spec.reader = &sparse_value;
    spec.title = title.c_str();
    zpmat2(&spec);
    t_print = nullptr;
    return;
  }
  xpsout("");
  xpsout("");
  xpsout("%s", title.c_str());
  char buf[40];
  char sep = '|';
  zmsgsav(549, 258, &sep, 1);
  for (int i = 0; i < n; ++i) {
    if (mode > 0 && fmap != nullptr && fmap[i] < 0) continue;
    std::string line;
    std::snprintf(buf, sizeof buf, "%6d %c", i + 1, sep);
    line = buf;
    for (int j = 0; j < n; ++j) {
      if (j > 0 && j % 8 == 0) {
        xpsout("%s", line.c_str());
        line = std::string("       ") + sep;
      }
      if (mode < 0) {
        const double v = sa[i >= j ? static_cast<size_t>(i) * (i + 1) / 2 + j : static_cast<size_t>(j) * (j + 1) / 2 + i];
        std::snprintf(buf, sizeof buf, "%10.4f", v);
      } else if (i == j) {
        std::snprintf(buf, sizeof buf, "%12.4f", sa[i]);
      } else {
        const int p = find(ija, std::max(i, j), std::min(i, j));
        if (p >= 0) std::snprintf(buf, sizeof buf, "%12.4f", sa[p]);
        else std::snprintf(buf, sizeof buf, "%12s", "xxx");
      }
      line += buf;
    }
    xpsout("%s", line.c_str());
  }
}

namespace nlp {

void sllt_structure(int n, const int* A_ija, std::vector<int>* U_ija) {
  // The elimination tree, then the pattern of each column j of U (the rows
  // i < j of row j of L = U'): the nodes reached from the entries of A's
  // column j up the tree.
  std::vector<int> parent(n, -1), ancestor(n, -1), mark(n, -1);
  for (int k = 0; k < n; ++k)
    for (int p = A_ija[k]; p < A_ija[k + 1]; ++p)
      for (int i = A_ija[p]; i != -1 && i < k;) {
        const int next = ancestor[i];
        ancestor[i] = k;
        if (next == -1) parent[i] = k;
        i = next;
      }
  std::vector<std::vector<int>> cols(n);
  for (int k = 0; k < n; ++k) {
    mark[k] = k;
    for (int p = A_ija[k]; p < A_ija[k + 1]; ++p)
      for (int i = A_ija[p]; i != -1 && i < k && mark[i] != k; i = parent[i]) {
        mark[i] = k;
        cols[k].push_back(i);
      }
    std::sort(cols[k].begin(), cols[k].end());
  }
  U_ija->assign(static_cast<size_t>(n) + 1, 0);
  (*U_ija)[0] = n + 1;
  for (int k = 0; k < n; ++k) (*U_ija)[k + 1] = (*U_ija)[k] + static_cast<int>(cols[k].size());
  U_ija->resize(static_cast<size_t>((*U_ija)[n]) + 1);
  for (int k = 0; k < n; ++k) std::copy(cols[k].begin(), cols[k].end(), U_ija->begin() + (*U_ija)[k]);
}

}  // namespace nlp
