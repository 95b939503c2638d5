// The sparse mixed-model equations of the data pass: accumulation,
// compaction, ordering and symbolic factorisation.
#include "remla/rmlsparsemme.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "classlib/zlevint.h"
#include "frame/services.h"
#include "remla/rmlsparse.h"

using qor::lev::alloc_array;

RmlSparseMme::RmlSparseMme(int n) : n_(n), diag_(static_cast<size_t>(n), 0.0), upper_(static_cast<size_t>(n)) {}

void RmlSparseMme::add(const double* x, double w) {
  if (w == 0) return;
  nz_.clear();
  for (int32_t i = 0; i < n_; ++i)
    if (x[i] != 0) nz_.push_back(i);
  for (size_t a = 0; a < nz_.size(); ++a) {
    const int32_t r = nz_[a];
    const double wr = w * x[r];
    diag_[static_cast<size_t>(r)] += wr * x[r];
    auto& row = upper_[static_cast<size_t>(r)];
    for (size_t b = a + 1; b < nz_.size(); ++b) row[nz_[b]] += wr * x[nz_[b]];
  }
}

void RmlSparseMme::finish(RmlState* s) {
  const int32_t n = n_;
  // Compaction: an entry whose sum is exactly 0 is not stored.
  if (s->logNote) xpmlog(337, 902);
  int64_t nnz = 0;
  for (const auto& row : upper_)
    for (const auto& [c, v] : row) nnz += v != 0.0;
  s->sparseInputLen = static_cast<int32_t>(n + 1 + nnz);
  const size_t len = static_cast<size_t>(s->sparseInputLen);
  s->sparseInputIndex = alloc_array<int32_t>(s->groupPool, len);
  s->sparseCross = alloc_array<double>(s->groupPool, len);
  int32_t* ind = s->sparseInputIndex;
  double* a = s->sparseCross;
  ind[0] = n + 1;
  std::vector<std::pair<int32_t, double>> entries;
  for (int32_t r = 0; r < n; ++r) {
    entries.clear();
    for (const auto& [c, v] : upper_[static_cast<size_t>(r)])
      if (v != 0.0) entries.emplace_back(c, v);
    std::sort(entries.begin(), entries.end());
    int32_t p = ind[r];
    for (const auto& [c, v] : entries) {
      ind[p] = c;
      a[p++] = v;
    }
    ind[r + 1] = p;
    a[r] = diag_[static_cast<size_t>(r)];
  }
  a[n] = static_cast<double>(nnz);
  upper_.clear();
  upper_.shrink_to_fit();
  s->sweepStatus = alloc_array<char>(s->groupPool, len);

  // Ordering, the lists growing by doubling until the fill fits.
  if (s->logNote) xpmlog(337, 903);
  int32_t* six = alloc_array<int32_t>(s->groupPool, 6 * static_cast<size_t>(n));
  s->sparsePerm = six;
  s->sparseIperm = six + n;
  s->sparseIntWork = six + 2 * static_cast<size_t>(n);
  s->sparseDegree = six + 3 * static_cast<size_t>(n);
  s->sparseHead = six + 4 * static_cast<size_t>(n);
  s->sparseCursor = six + 5 * static_cast<size_t>(n);
  int64_t cap = 2 * static_cast<int64_t>(len);
  std::vector<int32_t> lists;
  int32_t c = 0;
  auto order = [&](int32_t given) {
    for (;;) {
      c = static_cast<int32_t>(std::min<int64_t>(cap, INT32_MAX / 2));
      lists.assign(2 * static_cast<size_t>(c), 0);
      if (zslumdg(n, &c, ind, s->sparsePerm, s->sparseIperm, s->sparseDegree, s->sparseHead, lists.data(),
                  lists.data() + c, given) == 0)
        break;
      cap *= 2;
    }
  };
  order(0);
  // The fit reads y'Py off the last pivot: y, adjacent to every row that
  // has a non-zero cross-product with it, is eliminated last unless some
  // such product is exactly zero; then it is moved to the end of the order.
  // The fixed columns keep their own order among the places the ordering
  // gave them: a fixed column's pivot vanishes exactly when the column is a
  // combination of the fixed columns eliminated before it (the random
  // columns carry G^-1 and never take part), so that order aliases the same
  // columns as the dense sweep and yields the same generalised inverse,
  // solution and fixed-effect tests.
  if (n > 0) {
    const int32_t p = s->nFixedCols;
    std::vector<int32_t> moved;
    moved.reserve(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k)
      if (s->sparsePerm[k] != n - 1) moved.push_back(s->sparsePerm[k]);
    moved.push_back(n - 1);
    int32_t next = 0;
    for (int32_t& v : moved)
      if (v < p) v = next++;
    if (!std::equal(moved.begin(), moved.end(), s->sparsePerm)) {
      std::copy(moved.begin(), moved.end(), s->sparsePerm);
      order(1);
    }
  }
  // The factor's pattern.
  if (s->logNote) xpmlog(337, 904);
  const int32_t listCap = static_cast<int32_t>(lists.size() / 2);
  s->sparseFactorIndex = alloc_array<int32_t>(s->groupPool, static_cast<size_t>(c));
  zslussf(n, &c, s->sparsePerm, s->sparseIperm, s->sparseDegree, s->sparseHead, lists.data(), lists.data() + listCap,
          s->sparseFactorIndex);
  s->sparseFactorLen = c;
  s->sparseValues = alloc_array<double>(s->groupPool, len + 1);
  const size_t f = static_cast<size_t>(c);
  s->sparseFactor = alloc_array<double>(s->groupPool, 4 * f);
  s->sparseAdjoint = s->sparseFactor + f;
  s->sparseDirection = s->sparseFactor + 2 * f;
  s->sparseChange = s->sparseFactor + 3 * f;
  s->sparseWork = alloc_array<double>(s->groupPool, static_cast<size_t>(n));
}
