// Crossproducts in double-double precision, centred at the end (see
// zgmcent.h).
#include "lmf/zgmcent.h"

namespace {

int slot_end(const GmDesign& d) { return d.effectCount + static_cast<int>(d.patternYCount) + 1; }

}  // namespace

CentredSscp::CentredSscp(const GmDesign& d) {
  columns_ = static_cast<int>(d.columnCount);
  const int end = slot_end(d);
  contColumn_.assign(static_cast<size_t>(columns_), 0);
  for (int k = 1; k < end; ++k) {
    const int q = d.effectColumn[k];
    if (q < 0 || q >= columns_) continue;
    if (k <= d.effectCount) {
      const ParsedEffect* e = d.effects[k];
      if (e == nullptr || e->cont_count == 0 || e->crossed_count + e->nested_count > 0) continue;
      ++contColumns_;
    }
    contColumn_[static_cast<size_t>(q)] = 1;
  }
  rowStart_.resize(static_cast<size_t>(columns_) + 1);
  int64_t at = 0;
  for (int i = 0; i < columns_; ++i) {
    rowStart_[static_cast<size_t>(i)] = at - i;
    at += columns_ - i;
  }
  cp_.assign(static_cast<size_t>(at), DoubleDouble{});
  sums_.assign(static_cast<size_t>(columns_), DoubleDouble{});
  mean_.assign(static_cast<size_t>(columns_), DoubleDouble{});
  value_.assign(static_cast<size_t>(end), DoubleDouble{});
}

// Built twice where the compiler can: the exact products (fma) are one
// instruction on a processor with FMA and a library call elsewhere, which
// doubled this loop's time over a large data set. Contraction stays off so
// that both builds round every other operation the same way.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("fma", "default"), optimize("fp-contract=off")))
#endif
void CentredSscp::Add(GmDesign* design) {
  GmDesign& d = *design;
  const int end = slot_end(d);
  const double w = d.obsWeight;
  d.sumWeights += w;
  weight_ = weight_ + DoubleDouble{w, 0};
  const int first = static_cast<int>(d.firstEffect);
  for (int k = first; k < end; ++k) {
    const int q = d.effectColumn[k];
    if (q < 0) continue;
    const DoubleDouble wv = w == 1.0 ? DoubleDouble{d.effectValue[k], 0} : dd_prod(w, d.effectValue[k]);
    value_[static_cast<size_t>(k)] = wv;
    sums_[static_cast<size_t>(q)] = sums_[static_cast<size_t>(q)] + wv;
  }
  // Unweighted slots that fill consecutive columns (a regression on
  // continuous variables): the products of a row need no column look-up,
  // and the inner loop runs over contiguous sums.
  const int q0 = d.effectColumn[first];
  bool contiguous = w == 1.0 && q0 >= 0;
  for (int k = first + 1; k < end && contiguous; ++k) contiguous = d.effectColumn[k] == q0 + (k - first);
  if (contiguous) {
    const double* v = d.effectValue;
    for (int k = first; k < end; ++k) {
      DoubleDouble* row = cp_.data() + rowStart_[static_cast<size_t>(q0 + k - first)] + (q0 + k - first);
      const double a = v[k];
      for (int l = k; l < end; ++l) {
        const DoubleDouble p = dd_prod(a, v[l]);
        row[l - k] = row[l - k] + p;
      }
    }
    return;
  }
  for (int k = first; k < end; ++k) {
    const int q = d.effectColumn[k];
    if (q < 0) continue;
    DoubleDouble* row = cp_.data() + rowStart_[static_cast<size_t>(q)];
    const DoubleDouble wv = value_[static_cast<size_t>(k)];
    for (int l = k; l < end; ++l) {
      const int r = d.effectColumn[l];
      if (r < 0) continue;
      const DoubleDouble p = w == 1.0 ? dd_prod(wv.hi, d.effectValue[l]) : wv * d.effectValue[l];
      row[r] = row[r] + p;
    }
  }
}

void CentredSscp::Finish(GmDesign* design, double* sums, double* shift) {
  GmDesign& d = *design;
  for (int z = 0; z < columns_; ++z)
    if (weight_.hi > 0) mean_[static_cast<size_t>(z)] = sums_[static_cast<size_t>(z)] / weight_;
  for (int i = 0; i < columns_; ++i)
    for (int j = i; j < columns_; ++j) {
      const size_t u = static_cast<size_t>(i), v = static_cast<size_t>(j);
      DoubleDouble& c = cp_[static_cast<size_t>(rowStart_[u] + j)];
      if (contColumn_[u] || contColumn_[v]) c = c - (contColumn_[v] ? sums_[u] * mean_[v] : sums_[v] * mean_[u]);
    }
  for (int z = 0; z < columns_; ++z) {
    const size_t u = static_cast<size_t>(z);
    if (contColumn_[u]) sums_[u] = sums_[u] - weight_ * mean_[u];
    shift[z] = Shift(z).hi;
    sums[z] = sums_[u].hi;
  }
  for (int i = 0; i < columns_; ++i)
    for (int j = i; j < columns_; ++j) d.rowStarts[i][j] = cp_[static_cast<size_t>(rowStart_[static_cast<size_t>(i)] + j)].hi;
}
