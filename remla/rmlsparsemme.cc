// The sparse mixed-model equations of the data pass: accumulation,
// compaction, ordering and symbolic factorisation.
#include "remla/rmlsparsemme.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "classlib/zlevint.h"
#include "frame/services.h"
#include "frame/workspace.h"
#include "remla/rmlsparse.h"

using qor::lev::alloc_array;

namespace {

constexpr uint64_t kEmpty = ~static_cast<uint64_t>(0);

size_t hash(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  return static_cast<size_t>(k);
}

}  // namespace

RmlSparseMme::RmlSparseMme(int n, HostMemHandler* pool) : n_(n), pool_(pool), diag_(static_cast<size_t>(n), 0.0) {
  capacity_ = 1024;
  slots_ = alloc_array<Slot>(pool_, capacity_);
  for (size_t i = 0; i < capacity_; ++i) slots_[i].key = kEmpty;
}

RmlSparseMme::~RmlSparseMme() {
  if (slots_ != nullptr) qor::lev::release(pool_, slots_);
}

RmlSparseMme::Slot* RmlSparseMme::find(uint64_t key) {
  const size_t mask = capacity_ - 1;
  size_t i = hash(key) & mask;
  while (slots_[i].key != key && slots_[i].key != kEmpty) i = (i + 1) & mask;
  return &slots_[i];
}

void RmlSparseMme::grow() {
  // The table doubles within the step's memory: the plan could count only
  // the entries the levels make certain, the data may make many more.
  qor_plan_work_space(2.0 * static_cast<double>(capacity_) * sizeof(Slot));
  Slot* old = slots_;
  const size_t oldCapacity = capacity_;
  capacity_ *= 2;
  slots_ = alloc_array<Slot>(pool_, capacity_);
  for (size_t i = 0; i < capacity_; ++i) slots_[i].key = kEmpty;
  for (size_t i = 0; i < oldCapacity; ++i)
    if (old[i].key != kEmpty) *find(old[i].key) = old[i];
  qor::lev::release(pool_, old);
}

void RmlSparseMme::add(const double* x, double w) {
  if (w == 0) return;
  nz_.clear();
  for (int32_t i = 0; i < n_; ++i)
    if (x[i] != 0) nz_.push_back(i);
  add(x, nz_, w);
}

void RmlSparseMme::add(const double* x, const std::vector<int32_t>& nz, double w) {
  if (w == 0) return;
  for (size_t a = 0; a < nz.size(); ++a) {
    const int32_t r = nz[a];
    const double wr = w * x[r];
    diag_[static_cast<size_t>(r)] += wr * x[r];
    for (size_t b = a + 1; b < nz.size(); ++b) {
      const uint64_t key = (static_cast<uint64_t>(r) << 32) | static_cast<uint32_t>(nz[b]);
      Slot* slot = find(key);
      if (slot->key == kEmpty) {
        slot->key = key;
        slot->value = 0;
        if (2 * ++used_ > capacity_) {
          grow();
          slot = find(key);
        }
      }
      slot->value += wr * x[nz[b]];
    }
  }
}

void RmlSparseMme::finish(RmlState* s) {
  const int32_t n = n_;
  // Compaction: an entry whose sum is exactly 0 is not stored.
  if (s->logNote) xpmlog(337, 902);
  std::vector<std::pair<uint64_t, double>> entries;
  entries.reserve(used_);
  // With MODRES= the response's column keeps its entries that sum to 0:
  // the given residuals' Z'Wm is loaded there.
  const bool keepLast = s->givenCross != nullptr;
  for (size_t i = 0; i < capacity_; ++i)
    if (slots_[i].key != kEmpty &&
        (slots_[i].value != 0.0 || (keepLast && static_cast<int32_t>(slots_[i].key & 0xffffffffu) == n - 1)))
      entries.emplace_back(slots_[i].key, slots_[i].value);
  qor::lev::release(pool_, slots_);
  slots_ = nullptr;
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  const int64_t nnz = static_cast<int64_t>(entries.size());
  // The equations and the factor are indexed by int32: beyond that (and
  // beyond the step's memory) the group is refused before anything more is
  // allocated.
  auto refuse = [](double bytes) {
    xmemmsg(bytes);
    xexit(kExitMemory, 0);
  };
  if (static_cast<double>(n) + 1 + static_cast<double>(nnz) > INT32_MAX)
    refuse(12 * (static_cast<double>(n) + 1 + static_cast<double>(nnz)));
  qor_plan_work_space(12 * (static_cast<double>(n) + 1 + static_cast<double>(nnz)));
  s->sparseInputLen = static_cast<int32_t>(n + 1 + nnz);
  const size_t len = static_cast<size_t>(s->sparseInputLen);
  s->sparseInputIndex = alloc_array<int32_t>(s->groupPool, len);
  s->sparseCross = alloc_array<double>(s->groupPool, len);
  int32_t* ind = s->sparseInputIndex;
  double* a = s->sparseCross;
  ind[0] = n + 1;
  size_t e = 0;
  for (int32_t r = 0; r < n; ++r) {
    int32_t p = ind[r];
    for (; e < entries.size() && static_cast<int32_t>(entries[e].first >> 32) == r; ++e) {
      ind[p] = static_cast<int32_t>(entries[e].first & 0xffffffffu);
      a[p++] = entries[e].second;
    }
    ind[r + 1] = p;
    a[r] = diag_[static_cast<size_t>(r)];
  }
  a[n] = static_cast<double>(nnz);
  entries.clear();
  entries.shrink_to_fit();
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
  {
    for (;;) {
      // A fill beyond the int32 sizes: the factor cannot be held.
      if (c == INT32_MAX / 2) refuse(8.0 * static_cast<double>(cap));
      c = static_cast<int32_t>(std::min<int64_t>(cap, INT32_MAX / 2));
      qor_plan_work_space(8.0 * static_cast<double>(c));
      lists.assign(2 * static_cast<size_t>(c), 0);
      if (zslumdg(n, &c, ind, s->sparsePerm, s->sparseIperm, s->sparseDegree, s->sparseHead, lists.data(),
                  lists.data() + c, 0) == 0)
        break;
      cap *= 2;
    }
  }
  // The fit reads y'Py off the last pivot: y, adjacent to every row that
  // has a non-zero cross-product with it, is eliminated last unless some
  // such product is exactly zero; then it is moved to the end of the order.
  // The fixed columns keep their own order among the places the ordering
  // gave them: a fixed column's pivot vanishes exactly when the column is a
  // combination of the fixed columns eliminated before it (the random
  // columns carry G^-1 and never take part), so that order aliases the same
  // columns as the dense sweep and yields the same generalised inverse,
  // solution and fixed-effect tests.
  bool moved = false;
  if (n > 0) {
    const int32_t p = s->nFixedCols;
    std::vector<int32_t> kept;
    kept.reserve(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k)
      if (s->sparsePerm[k] != n - 1) kept.push_back(s->sparsePerm[k]);
    kept.push_back(n - 1);
    int32_t next = 0;
    for (int32_t& v : kept)
      if (v < p) v = next++;
    if (!std::equal(kept.begin(), kept.end(), s->sparsePerm)) {
      std::copy(kept.begin(), kept.end(), s->sparsePerm);
      moved = true;
    }
  }
  // The factor's pattern: from the ordering's lists, or, for the moved
  // order, from the elimination tree of that order.
  if (s->logNote) xpmlog(337, 904);
  if (moved) {
    lists.clear();
    lists.shrink_to_fit();
    std::vector<int32_t> find(static_cast<size_t>(c) + static_cast<size_t>(n) + 1);
    int32_t flen = static_cast<int32_t>(find.size());
    while (zslusfp(n, &flen, ind, s->sparsePerm, s->sparseIperm, s->sparseIntWork, find.data()) != 0) {
      find.assign(2 * find.size(), 0);
      flen = static_cast<int32_t>(find.size());
    }
    c = flen;
    s->sparseFactorIndex = alloc_array<int32_t>(s->groupPool, static_cast<size_t>(c));
    std::copy(find.begin(), find.begin() + c, s->sparseFactorIndex);
  } else {
    const int32_t listCap = static_cast<int32_t>(lists.size() / 2);
    s->sparseFactorIndex = alloc_array<int32_t>(s->groupPool, static_cast<size_t>(c));
    zslussf(n, &c, s->sparsePerm, s->sparseIperm, s->sparseDegree, s->sparseHead, lists.data(), lists.data() + listCap,
            s->sparseFactorIndex);
  }
  s->sparseFactorLen = c;
  // The factor, its adjoint, the step's direction and change, and the load map.
  qor_plan_work_space(32.0 * static_cast<double>(c) + 16.0 * static_cast<double>(len));
  s->sparseValues = alloc_array<double>(s->groupPool, len + 1);
  const size_t f = static_cast<size_t>(c);
  s->sparseFactor = alloc_array<double>(s->groupPool, 4 * f);
  s->sparseAdjoint = s->sparseFactor + f;
  s->sparseDirection = s->sparseFactor + 2 * f;
  s->sparseChange = s->sparseFactor + 3 * f;
  s->sparseWork = alloc_array<double>(s->groupPool, static_cast<size_t>(n));
  // Where every input value goes in the factor: the load of each
  // evaluation becomes a scatter.
  s->sparseLoadMap = alloc_array<int32_t>(s->groupPool, len);
  int32_t* map = s->sparseLoadMap;
  const int32_t* find = s->sparseFactorIndex;
  for (int32_t i = 0; i < n; ++i) {
    map[i] = s->sparseIperm[i];
    for (int32_t e = ind[i]; e < ind[i + 1]; ++e) {
      const int32_t a = s->sparseIperm[i], b = s->sparseIperm[ind[e]];
      const int32_t r = std::min(a, b), col = std::max(a, b);
      const int32_t* at = std::lower_bound(find + find[r], find + find[r + 1], col);
      map[e] = at != find + find[r + 1] && *at == col ? static_cast<int32_t>(at - find) : -1;
    }
  }
  map[n] = -1;
}
