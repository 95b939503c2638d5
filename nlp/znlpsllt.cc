// Sparse LL' factor (see znlpsllt.h): the pattern of row k of L is the set
// of nodes reached in the elimination tree from the nonzeros of column k of
// A above the diagonal; row k is a sparse triangular solve over it.
#include "nlp/znlpsllt.h"

#include <algorithm>
#include <cmath>

namespace nlp {

namespace {
constexpr double kHuge = 1.7976931348623157e308;
}  // namespace

bool SparseLLt::factor(int nn, const int* colptr, const int* rowidx, const double* val, double tol) {
  n = nn;
  col.assign(n, {});
  std::vector<int> parent(n, -1), ancestor(n, -1), stack(n), mark(n, -1);
  // The elimination tree.
  for (int k = 0; k < n; ++k)
    for (int p = colptr[k]; p < colptr[k + 1]; ++p)
      for (int i = rowidx[p]; i != -1 && i < k;) {
        const int next = ancestor[i];
        ancestor[i] = k;
        if (next == -1) parent[i] = k;
        i = next;
      }
  std::vector<double> x(n, 0.0);
  for (int k = 0; k < n; ++k) {
    // Pattern of row k in topological order (stack[top, n)).
    int top = n;
    mark[k] = k;
    double d = 0.0;
    for (int p = colptr[k]; p < colptr[k + 1]; ++p) {
      int i = rowidx[p];
      if (i > k) continue;
      if (i == k) {
        d += val[p];
        continue;
      }
      x[i] += val[p];
      int len = 0;
      for (; mark[i] != k; i = parent[i]) {
        stack[len++] = i;
        mark[i] = k;
      }
      while (len > 0) stack[--top] = stack[--len];
    }
    for (int t = top; t < n; ++t) {
      const int j = stack[t];
      const double lkj = x[j] / col[j][0].second;
      x[j] = 0.0;
      for (size_t q = 1; q < col[j].size(); ++q) x[col[j][q].first] -= col[j][q].second * lkj;
      d -= lkj * lkj;
      col[j].emplace_back(k, lkj);
    }
    if (!(d > tol)) return false;
    col[k].insert(col[k].begin(), {k, std::sqrt(d)});
  }
  index_rows();
  return true;
}

void SparseLLt::index_rows() {
  rowent_.assign(n, {});
  for (int j = 0; j < n; ++j)
    for (size_t q = 1; q < col[j].size(); ++q) rowent_[col[j][q].first].emplace_back(j, static_cast<int>(q));
  w_.assign(n, 0.0);
}

bool SparseLLt::rank1(int p, double sign, double tol) {
  // The entries of w_ lie in column p's pattern, whose rows are ancestors
  // of p in the elimination tree: each column on the path from p's parent
  // to the root takes over the rest, and its own pattern holds every
  // entry w_ can have after it.
  int k = col[p].size() > 1 ? col[p][1].first : -1;
  // The last row where w_ may be nonzero: the walk stops past it (on a
  // banded matrix w_ dies out long before the root of the chain).
  int last = -1;
  for (size_t q = 1; q < col[p].size(); ++q)
    if (w_[col[p][q].first] != 0.0) last = col[p][q].first;
  bool ok = true;
  while (k >= 0 && k <= last) {
    auto& c = col[k];
    const double wk = w_[k];
    w_[k] = 0.0;
    const int next = c.size() > 1 ? c[1].first : -1;
    if (wk != 0.0 && ok) {
      const double a = c[0].second;
      const double r2 = a * a + sign * wk * wk;
      if (!(r2 > tol)) {
        ok = false;
      } else {
        const double r = std::sqrt(r2), cs = r / a, sn = wk / a;
        c[0].second = r;
        for (size_t q = 1; q < c.size(); ++q) {
          double& l = c[q].second;
          double& wi = w_[c[q].first];
          l = (l + sign * sn * wi) / cs;
          wi = cs * wi - sn * l;
          if (wi != 0.0) last = std::max(last, c[q].first);
        }
      }
    }
    k = next;
  }
  // A failed downdate leaves entries behind; the caller refactors.
  if (!ok) std::fill(w_.begin(), w_.end(), 0.0);
  return ok;
}

void SparseLLt::remove(int p) {
  auto& c = col[p];
  for (size_t q = 1; q < c.size(); ++q) w_[c[q].first] = c[q].second, c[q].second = 0.0;
  c[0].second = 1.0;
  for (const auto& [j, q] : rowent_[p]) col[j][q].second = 0.0;
  rank1(p, 1.0, 0.0);
}

bool SparseLLt::insert(int p, const double* acol, double app, double tol) {
  // Row p: L11 y = a over the columns before p (y in w_, only at the
  // entries of row p's pattern, which the forward substitution reaches).
  int j0 = p;
  for (const auto& [j, q] : rowent_[p]) j0 = std::min(j0, j);
  for (const auto& [j, q] : rowent_[p]) w_[j] = acol[j];
  double d = app;
  std::vector<double> below;  // a - L31 y over column p's pattern
  auto& cp = col[p];
  below.assign(cp.size(), 0.0);
  for (size_t q = 1; q < cp.size(); ++q) below[q] = acol[cp[q].first];
  // Column by column from j0: y_j, then its contributions to the later
  // entries of row p and to the entries below p.
  std::vector<int> later;
  for (int j = j0; j < p; ++j) {
    if (w_[j] == 0.0) continue;
    const auto& c = col[j];
    const double y = w_[j] / c[0].second;
    w_[j] = y;
    for (size_t q = 1; q < c.size(); ++q) {
      const int i = c[q].first;
      if (i < p) {
        w_[i] -= c[q].second * y;
      } else if (i > p) {
        // Its position in column p (both patterns are sorted).
        const auto it = std::lower_bound(cp.begin() + 1, cp.end(), std::make_pair(i, -kHuge),
                                         [](const auto& a, const auto& b) { return a.first < b.first; });
        below[it - cp.begin()] -= c[q].second * y;
      }
    }
  }
  for (const auto& [j, q] : rowent_[p]) {
    const double y = w_[j];
    w_[j] = 0.0;
    col[j][q].second = y;
    d -= y * y;
  }
  if (!(d > tol)) return false;
  d = std::sqrt(d);
  cp[0].second = d;
  for (size_t q = 1; q < cp.size(); ++q) {
    cp[q].second = below[q] / d;
    w_[cp[q].first] = cp[q].second;
  }
  return rank1(p, -1.0, tol);
}

void SparseLLt::solve(double* b) const {
  lsolve(b);
  ltsolve(b);
}

void SparseLLt::lsolve(double* b) const {
  for (int j = 0; j < n; ++j) {
    b[j] /= col[j][0].second;
    for (size_t q = 1; q < col[j].size(); ++q) b[col[j][q].first] -= col[j][q].second * b[j];
  }
}

void SparseLLt::ltsolve(double* b) const {
  for (int j = n - 1; j >= 0; --j) {
    double s = b[j];
    for (size_t q = 1; q < col[j].size(); ++q) s -= col[j][q].second * b[col[j][q].first];
    b[j] = s / col[j][0].second;
  }
}

long SparseLLt::nnz() const {
  long s = 0;
  for (const auto& c : col) s += static_cast<long>(c.size());
  return s;
}

}  // namespace nlp
