// The sparse LL' factor (see znlpsllt.h) on the kernels of zsllt.h: the
// matrix and the factor in the kernels' storage (L = U'), the factor's
// structure with the fill of the elimination tree, the variables taken out
// excluded through the kernels' masks.
#include "nlp/znlpsllt.h"

#include <algorithm>
#include <cmath>

#include "nlp/zsllt.h"

namespace nlp {

bool SparseLLt::factor(int nn, const int* colptr, const int* rowidx, const double* val, double tol) {
  n = nn;
  // The matrix: the rows above the diagonal of each column, sorted, with
  // repeated entries added up.
  A_ija_.assign(static_cast<size_t>(n) + 1, 0);
  std::vector<std::vector<std::pair<int, double>>> cols(n);
  std::vector<double> diag(n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int p = colptr[j]; p < colptr[j + 1]; ++p) {
      if (rowidx[p] == j) diag[j] += val[p];
      else cols[j].emplace_back(rowidx[p], val[p]);
    }
  A_ija_[0] = n + 1;
  for (int j = 0; j < n; ++j) {
    auto& c = cols[j];
    std::sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t k = 0;
    for (size_t q = 0; q < c.size(); ++q) {
      if (k > 0 && c[k - 1].first == c[q].first) c[k - 1].second += c[q].second;
      else c[k++] = c[q];
    }
    c.resize(k);
    A_ija_[j + 1] = A_ija_[j] + static_cast<int>(k);
  }
  A_ija_.resize(static_cast<size_t>(A_ija_[n]) + 1);
  A_sa_.assign(A_ija_.size(), 0.0);
  for (int j = 0; j < n; ++j) {
    A_sa_[j] = diag[j];
    int p = A_ija_[j];
    for (const auto& e : cols[j]) A_ija_[p] = e.first, A_sa_[p++] = e.second;
  }
  sllt_structure(n, A_ija_.data(), &U_ija_);
  U_sa_.assign(U_ija_.size(), 0.0);
  perm_.resize(n), map_.resize(n), fmap_.resize(n);
  for (int i = 0; i < n; ++i) perm_[i] = map_[i] = fmap_[i] = i;
  cs_.assign(2 * static_cast<size_t>(n) + 1, 0.0);
  w_.assign(static_cast<size_t>(n) + 1, 0.0);
  return zslltnf(1, 0, n, tol, A_ija_.data(), U_ija_.data(), perm_.data(), A_sa_.data(), U_sa_.data()) == 0;
}

void SparseLLt::solve(double* b) const { zsllts2(n, fmap_.data(), U_ija_.data(), U_sa_.data(), b); }
void SparseLLt::lsolve(double* b) const { zslltli(1, n, fmap_.data(), U_ija_.data(), U_sa_.data(), b); }
void SparseLLt::ltsolve(double* b) const { zslltui(1, n, fmap_.data(), U_ija_.data(), U_sa_.data(), b); }

long SparseLLt::nnz() const { return n + static_cast<long>(U_ija_[n]) - (n + 1); }

void SparseLLt::remove(int p) {
  if (map_[p] < 0) return;
  map_[p] = -1;
  zslltrd(n, p, map_.data(), fmap_.data(), U_ija_.data(), perm_.data(), U_sa_.data(), cs_.data(), w_.data());
}

bool SparseLLt::insert(int p, const double* acol, double app, double tol) {
  remove(p);
  // Column p of the matrix into its storage (its places hold every entry
  // the caller can give).
  A_sa_[p] = app;
  for (int q = A_ija_[p]; q < A_ija_[p + 1]; ++q) A_sa_[q] = acol[A_ija_[q]];
  for (int c = p + 1; c < n; ++c) {
    const int* b = A_ija_.data() + A_ija_[c];
    const int* e = A_ija_.data() + A_ija_[c + 1];
    const int* f = std::lower_bound(b, e, p);
    if (f != e && *f == p) A_sa_[f - A_ija_.data()] = acol[c];
  }
  map_[p] = p;
  fmap_[p] = p;
  double d = 0.0;
  if (zslltf5(n, p, map_.data(), fmap_.data(), tol, A_ija_.data(), U_ija_.data(), perm_.data(), A_sa_.data(),
              U_sa_.data(), &d, w_.data()) != 0 ||
      !(d * d > tol)) {
    map_[p] = fmap_[p] = -1;
    return false;
  }
  bool later = false;
  for (int k = p + 1; k < n && !later; ++k) later = map_[k] >= 0;
  if (later) zslltra(n, p, d, map_.data(), fmap_.data(), U_ija_.data(), perm_.data(), U_sa_.data(), cs_.data(), w_.data());
  return true;
}

std::vector<double> SparseLLt::dense() const {
  std::vector<double> D(static_cast<size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) {
    if (map_[i] < 0) {
      D[static_cast<size_t>(i) * n + i] = 1.0;
      continue;
    }
    D[static_cast<size_t>(i) * n + i] = U_sa_[i] != 0.0 ? 1.0 / U_sa_[i] : 0.0;
    for (int q = U_ija_[i]; q < U_ija_[i + 1]; ++q)
      if (map_[U_ija_[q]] >= 0) D[static_cast<size_t>(i) * n + U_ija_[q]] = U_sa_[q];
  }
  return D;
}

}  // namespace nlp
