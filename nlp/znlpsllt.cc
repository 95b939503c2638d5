// Sparse LL' factor (see znlpsllt.h): the pattern of row k of L is the set
// of nodes reached in the elimination tree from the nonzeros of column k of
// A above the diagonal; row k is a sparse triangular solve over it.
#include "nlp/znlpsllt.h"

#include <cmath>

namespace nlp {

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
  return true;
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
