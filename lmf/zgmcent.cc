// Crossproducts in double-double precision, centred at the end (see
// zgmcent.h).
#include "lmf/zgmcent.h"

#include <algorithm>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QOR_ZGMCENT_AVX2 1
// A kernel for that instruction set, without contraction of products and
// sums into fused operations (each operation rounded as written).
#if defined(__clang__)
#define QOR_ZGMCENT_TARGET(isa) __attribute__((target(isa)))
#else
#define QOR_ZGMCENT_TARGET(isa) __attribute__((target(isa), optimize("fp-contract=off")))
#endif
#endif

namespace {

int slot_end(const GmDesign& d) { return d.effectCount + static_cast<int>(d.patternYCount) + 1; }

// The columns of effect e (design ed) against those of the effect f of the
// same CLASS variables (design fd): map[o] is f's column of e's column o's
// levels. Effects of one column block share their columns' order; others
// (the variables in another order, or nested) are matched level by level.
// False when f has other variables or lacks a combination of e's.
bool level_map(const GmDesign& d, const ParsedEffect* e, const EffectDesign* ed, const ParsedEffect* f,
               const EffectDesign* fd, std::vector<int>* map) {
  const int k = e->crossed_count + e->nested_count;
  if (f->crossed_count + f->nested_count != k) return false;
  // Position of each of e's variables among f's.
  std::vector<int> at(static_cast<size_t>(k), -1);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j)
      if (f->var_list[f->cont_count + j] == e->var_list[e->cont_count + i]) at[static_cast<size_t>(i)] = j;
  for (int i = 0; i < k; ++i)
    if (at[static_cast<size_t>(i)] < 0) return false;
  map->assign(static_cast<size_t>(ed->columnCount), -1);
  if (fd->block == ed->block) {
    for (int o = 0; o < ed->columnCount; ++o) (*map)[static_cast<size_t>(o)] = o;
    return true;
  }
  if (ed->blockKeys == nullptr || fd->blockKeys == nullptr) return false;
  (void)d;
  for (int o = 0; o < ed->columnCount; ++o) {
    const uint16_t* key = ed->blockKeys + static_cast<size_t>(o) * k;
    for (int c = 0; c < fd->columnCount; ++c) {
      const uint16_t* other = fd->blockKeys + static_cast<size_t>(c) * k;
      bool same = true;
      for (int i = 0; i < k && same; ++i) same = key[i] == other[at[static_cast<size_t>(i)]];
      if (same) {
        (*map)[static_cast<size_t>(o)] = c;
        break;
      }
    }
    if ((*map)[static_cast<size_t>(o)] < 0) return false;
  }
  return true;
}

// Built twice where the compiler can: the exact products (fma) are one
// instruction on a processor with FMA and a library call elsewhere.
// Contraction stays off so that every build rounds every other operation
// the same way.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QOR_ZGMCENT_CLONES __attribute__((target_clones("fma", "default"), optimize("fp-contract=off")))
#else
#define QOR_ZGMCENT_CLONES
#endif

// The held-back rows' products added to the double-double sums (hi, lo) of
// matrix rows q0 .. end-1, columns from the diagonal to end-1, one row
// after the other: sum + a*b as operator+ (sum, dd_prod (a, b)) takes it.
QOR_ZGMCENT_CLONES
void flush_scalar(double* hi, double* lo, size_t stride, const double* rows, int nrows, int q0, int end) {
  for (int i = q0; i < end; ++i) {
    double* h = hi + static_cast<size_t>(i) * stride;
    double* l = lo + static_cast<size_t>(i) * stride;
    for (int j = i; j < end; ++j) {
      double sh = h[j], sl = l[j];
      for (int r = 0; r < nrows; ++r) {
        const double* v = rows + static_cast<size_t>(r) * stride;
        const double a = v[i], b = v[j];
        const double p = a * b, pe = std::fma(a, b, -p);
        const double s = sh + p, u = s - sh;
        const double e = (sh - (s - u)) + (p - u);
        const double x = (e + sl) + pe;
        const double t = s + x;
        sl = x - (t - s);
        sh = t;
      }
      h[j] = sh;
      l[j] = sl;
    }
  }
}

#ifdef QOR_ZGMCENT_AVX2
// The same sums LANES columns at a time, one kernel written once for each
// vector width (PFX: the intrinsics' prefix, V: their vector type; H, HPFX
// and HALF the same for a vector of half the width): each lane does exactly
// the scalar operations above, in the same order, so the results agree bit
// for bit. Row i's vectors start at its diagonal; the last one, when half a
// vector covers what is left, is a half vector. Lanes past column end-1 add
// products into the padding of the row (see stride_), which nobody reads.
// The rows are the outer loop, so that consecutive updates are of
// different sums and overlap.
#define QOR_ZGMCENT_STEP(V, PFX, at)                                                                          \
  {                                                                                                           \
    const V sh = PFX##_loadu_pd(h + (at)), sl = PFX##_loadu_pd(l + (at));                                     \
    const V b = PFX##_loadu_pd(v + (at));                                                                     \
    const V p = PFX##_mul_pd(a##PFX, b);                                                                      \
    const V pe = PFX##_fmsub_pd(a##PFX, b, p);                                                                \
    const V s = PFX##_add_pd(sh, p);                                                                          \
    const V u = PFX##_sub_pd(s, sh);                                                                          \
    const V e = PFX##_add_pd(PFX##_sub_pd(sh, PFX##_sub_pd(s, u)), PFX##_sub_pd(p, u));                       \
    const V x = PFX##_add_pd(PFX##_add_pd(e, sl), pe);                                                        \
    const V t = PFX##_add_pd(s, x);                                                                           \
    PFX##_storeu_pd(l + (at), PFX##_sub_pd(x, PFX##_sub_pd(t, s)));                                           \
    PFX##_storeu_pd(h + (at), t);                                                                             \
  }
#define QOR_ZGMCENT_FLUSH(NAME, ISA, V, PFX, LANES, H, HPFX)                                                  \
  QOR_ZGMCENT_TARGET(ISA)                                                                                     \
  void NAME(double* hi, double* lo, size_t stride, const double* rows, int nrows, int q0, int end) {          \
    constexpr int lanes = LANES;                                                                              \
    for (int r = 0; r < nrows; ++r) {                                                                         \
      const double* v = rows + static_cast<size_t>(r) * stride;                                               \
      for (int i = q0; i < end; ++i) {                                                                        \
        double* h = hi + static_cast<size_t>(i) * stride;                                                     \
        double* l = lo + static_cast<size_t>(i) * stride;                                                     \
        const V a##PFX = PFX##_set1_pd(v[i]);                                                                 \
        int j = i;                                                                                            \
        for (; end - j > lanes / 2; j += lanes) QOR_ZGMCENT_STEP(V, PFX, j)                                   \
        if (j < end) {                                                                                        \
          const H a##HPFX = HPFX##_set1_pd(v[i]);                                                             \
          QOR_ZGMCENT_STEP(H, HPFX, j)                                                                        \
        }                                                                                                     \
      }                                                                                                       \
    }                                                                                                         \
  }

QOR_ZGMCENT_FLUSH(flush_avx2, "avx2,fma", __m256d, _mm256, 4, __m128d, _mm)
QOR_ZGMCENT_FLUSH(flush_avx512, "avx512f,fma", __m512d, _mm512, 8, __m256d, _mm256)
#undef QOR_ZGMCENT_FLUSH
#undef QOR_ZGMCENT_STEP

int vector_width() {
  static const int lanes = __builtin_cpu_supports("avx512f")                                   ? 8
                           : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 4
                                                                                             : 1;
  return lanes;
}
#endif

}  // namespace

CentredSscp::CentredSscp(const GmDesign& d) {
  columns_ = static_cast<int>(d.columnCount);
  const int end = slot_end(d);
  intercept_ = d.firstEffect == 0 && d.effectColumn[0] == 0;
  absorb_ = d.absorbCount > 0;
  contColumn_.assign(static_cast<size_t>(columns_), 0);
  parent_.assign(static_cast<size_t>(columns_), -1);
  // Without an intercept: the first effect of CLASS variables alone, whose
  // columns add up to 1 in every observation.
  if (!intercept_ && !absorb_)
    for (int k = 1; k <= d.effectCount; ++k) {
      const ParsedEffect* e = d.effects[k];
      const EffectDesign* ed = d.effectDesign[k];
      if (e == nullptr || ed == nullptr || e->cont_count != 0 || e->crossed_count + e->nested_count == 0 ||
          ed->firstColumn < 0 || ed->columnCount <= 0)
        continue;
      oneFirst_ = ed->firstColumn;
      oneEnd_ = ed->firstColumn + ed->columnCount;
      break;
    }
  for (int k = 1; k < end; ++k) {
    const int q = d.effectColumn[k];
    if (q < 0 || q >= columns_) continue;
    if (k <= d.effectCount) {
      const ParsedEffect* e = d.effects[k];
      if (e == nullptr || e->cont_count == 0) continue;
      if (e->crossed_count + e->nested_count > 0) {
        // A continuous variable within the levels of CLASS variables: its
        // parent is an earlier effect of the same CLASS variables, in any
        // order and crossed or nested, without continuous variables, each
        // column against the parent's column of the same levels.
        const EffectDesign* ed = d.effectDesign[k];
        if (ed == nullptr || ed->block == 65535 || ed->firstColumn < 0) continue;
        for (int f = 1; f < k; ++f) {
          const ParsedEffect* pe = d.effects[f];
          const EffectDesign* fd = d.effectDesign[f];
          if (pe == nullptr || fd == nullptr || pe->cont_count != 0 || fd->columnCount != ed->columnCount ||
              fd->firstColumn < 0 || d.effectColumn[f] < 0)
            continue;
          std::vector<int> map;
          if (!level_map(d, e, ed, pe, fd, &map)) continue;
          for (int o = 0; o < ed->columnCount; ++o) {
            const size_t col = static_cast<size_t>(ed->firstColumn + o);
            contColumn_[col] = 1;
            parent_[col] = fd->firstColumn + map[static_cast<size_t>(o)];
            ++levelColumns_;
          }
          levelSlots_.push_back(LevelSlot{k, f, std::move(map)});
          break;
        }
        continue;
      }
      // Without an intercept a continuous column is centred against the
      // columns that make the constant, when the model has them (a column
      // before them only when Finish finds the columns up to them of full
      // rank in that form).
      if (absorb_ || (!intercept_ && !(oneEnd_ > oneFirst_))) continue;
      ++contColumns_;
    } else if (!intercept_ || absorb_) {
      // The dependents of a model without an intercept are taken as they are.
      continue;
    }
    contColumn_[static_cast<size_t>(q)] = 1;
    parent_[static_cast<size_t>(q)] = kOne;
  }
  // Level centring serves a model whose continuous columns are centred too.
  if (levelColumns_ > 0) contColumns_ += 1;
  // Rows padded by a whole vector: a row's last vector may reach 7 places
  // past its last column.
  stride_ = ((static_cast<size_t>(columns_) + 7) & ~size_t{7}) + 8;
  hi_.assign(static_cast<size_t>(columns_) * stride_, 0.0);
  lo_.assign(static_cast<size_t>(columns_) * stride_, 0.0);
  sums_.assign(static_cast<size_t>(columns_), DoubleDouble{});
  mean_.assign(static_cast<size_t>(columns_), DoubleDouble{});
  pending_.assign(static_cast<size_t>(kBlockRows) * stride_, 0.0);
  if (absorb_) groupSums_.assign(static_cast<size_t>(columns_), DoubleDouble{});
  // Without WEIGHT and FREQ every row's weight is 1 and the intercept's
  // value 1, so row 0 of the matrix takes sum + 1 * x for every column x
  // with the operations of sum + x: it holds the column sums (and the
  // count), bit for bit, and the pass does not form them apart.
  sumsInRowZero_ = d.weightCount == 0 && d.freqCount == 0 && d.firstEffect == 0 && d.effectColumn[0] == 0 &&
                   d.effectValue[0] == 1.0;
}

void CentredSscp::Flush() {
  if (pendingRows_ == 0) return;
  const int end = pendingFirst_ + pendingWidth_;
#ifdef QOR_ZGMCENT_AVX2
  const int lanes = vector_width();
  if (lanes == 8)
    flush_avx512(hi_.data(), lo_.data(), stride_, pending_.data(), pendingRows_, pendingFirst_, end);
  else if (lanes == 4)
    flush_avx2(hi_.data(), lo_.data(), stride_, pending_.data(), pendingRows_, pendingFirst_, end);
  else
#endif
    flush_scalar(hi_.data(), lo_.data(), stride_, pending_.data(), pendingRows_, pendingFirst_, end);
  pendingRows_ = 0;
}

QOR_ZGMCENT_CLONES
void CentredSscp::Add(GmDesign* design) {
  GmDesign& d = *design;
  const int end = slot_end(d);
  const double w = d.obsWeight;
  // (Under ABSORB the pass's own accumulation counts the weight.)
  if (!absorb_) d.sumWeights += w;
  if (absorb_) {
    // A new innermost group closes the open one; the row enters the group's
    // sums.
    const uint32_t level = d.absorbLevel[d.absorbCount - 1];
    if (groupWeight_.hi != 0 && level != groupLevel_) CloseGroup();
    groupLevel_ = level;
    groupWeight_ = groupWeight_ + DoubleDouble{w, 0};
    for (int k = static_cast<int>(d.firstEffect); k < end; ++k) {
      const int q = d.effectColumn[k];
      if (q < 0) continue;
      groupSums_[static_cast<size_t>(q)] =
          groupSums_[static_cast<size_t>(q)] + (w == 1.0 ? DoubleDouble{d.effectValue[k], 0} : dd_prod(w, d.effectValue[k]));
    }
  }
  for (const LevelSlot& ls : levelSlots_) {
    const int o = d.effectColumn[ls.child] - d.effectDesign[ls.child]->firstColumn;
    if (o < 0 || o >= static_cast<int>(ls.map.size()) ||
        ls.map[static_cast<size_t>(o)] != d.effectColumn[ls.parent] - d.effectDesign[ls.parent]->firstColumn)
      levelMismatch_ = true;
  }
  const int first = static_cast<int>(d.firstEffect);
  if (!sumsInRowZero_) {
    weight_ = weight_ + DoubleDouble{w, 0};
    for (int k = first; k < end; ++k) {
      const int q = d.effectColumn[k];
      if (q < 0) continue;
      const DoubleDouble wv = w == 1.0 ? DoubleDouble{d.effectValue[k], 0} : dd_prod(w, d.effectValue[k]);
      sums_[static_cast<size_t>(q)] = sums_[static_cast<size_t>(q)] + wv;
    }
  }
  // Unweighted slots that fill consecutive columns (a regression on
  // continuous variables): the row is held back and its products are
  // added with those of the next rows (Flush), each sum still taking the
  // rows in order.
  const int q0 = d.effectColumn[first];
  bool contiguous = w == 1.0 && q0 >= 0;
  if (contiguous) {
    // Without CLASS effects the slots' columns are those of every row:
    // looked at once.
    if (d.classCount == 0 && slotsConsecutive_ >= 0) {
      contiguous = slotsConsecutive_ != 0;
    } else {
      for (int k = first + 1; k < end && contiguous; ++k) contiguous = d.effectColumn[k] == q0 + (k - first);
      if (d.classCount == 0) slotsConsecutive_ = contiguous ? 1 : 0;
    }
  }
  if (contiguous) {
    const int width = end - first;
    if (pendingFirst_ != q0 || pendingWidth_ != width) {
      // Values outside the block are zeros, whose products change nothing.
      Flush();
      std::fill(pending_.begin(), pending_.end(), 0.0);
      pendingFirst_ = q0;
      pendingWidth_ = width;
    }
    double* row = pending_.data() + static_cast<size_t>(pendingRows_) * stride_;
    std::copy(d.effectValue + first, d.effectValue + end, row + q0);
    if (++pendingRows_ == kBlockRows) Flush();
    return;
  }
  Flush();
  for (int k = first; k < end; ++k) {
    const int q = d.effectColumn[k];
    if (q < 0) continue;
    const DoubleDouble wv = w == 1.0 ? DoubleDouble{d.effectValue[k], 0} : dd_prod(w, d.effectValue[k]);
    for (int l = k; l < end; ++l) {
      const int r = d.effectColumn[l];
      if (r < 0) continue;
      const DoubleDouble p = w == 1.0 ? dd_prod(wv.hi, d.effectValue[l]) : wv * d.effectValue[l];
      const size_t at = Index(q, r);
      const DoubleDouble sum = DoubleDouble{hi_[at], lo_[at]} + p;
      hi_[at] = sum.hi;
      lo_[at] = sum.lo;
    }
  }
}

DoubleDouble CentredSscp::Raw(int i, int j) const {
  if (i == kOne && j == kOne) return weight_;
  if (i == kOne || j == kOne) {
    const size_t z = static_cast<size_t>(i == kOne ? j : i);
    return rawSums_.empty() ? sums_[z] : rawSums_[z];
  }
  if (i > j) std::swap(i, j);
  if (rawHi_.empty()) return At(i, j);
  const size_t at = Index(i, j);
  return {rawHi_[at], rawLo_[at]};
}

void CentredSscp::CloseGroup() {
  // C -= s s' / W over the columns the group touched.
  Flush();
  std::vector<int> cols;
  for (int z = 0; z < columns_; ++z)
    if (groupSums_[static_cast<size_t>(z)].hi != 0 || groupSums_[static_cast<size_t>(z)].lo != 0) cols.push_back(z);
  for (size_t a = 0; a < cols.size(); ++a) {
    const DoubleDouble f = groupSums_[static_cast<size_t>(cols[a])] / groupWeight_;
    for (size_t b = a; b < cols.size(); ++b) {
      const size_t at = Index(cols[a], cols[b]);
      const DoubleDouble c = DoubleDouble{hi_[at], lo_[at]} - f * groupSums_[static_cast<size_t>(cols[b])];
      hi_[at] = c.hi;
      lo_[at] = c.lo;
    }
  }
  std::fill(groupSums_.begin(), groupSums_.end(), DoubleDouble{});
  groupWeight_ = DoubleDouble{};
}

void CentredSscp::Finish(GmDesign* design, double* sums, double* shift, double tol) {
  Flush();
  if (absorb_ && groupWeight_.hi != 0) CloseGroup();
  if (sumsInRowZero_) {
    weight_ = At(0, 0);
    for (int z = 0; z < columns_; ++z) sums_[static_cast<size_t>(z)] = At(0, z);
  }
  if (levelMismatch_) {
    for (int z = 0; z < columns_; ++z)
      if (parent_[static_cast<size_t>(z)] >= 0) {
        contColumn_[static_cast<size_t>(z)] = 0;
        parent_[static_cast<size_t>(z)] = -1;
      }
    if (levelColumns_ > 0) contColumns_ -= 1;
    levelColumns_ = 0;
  }
  if (levelColumns_ > 0 || !intercept_) {
    rawHi_ = hi_;
    rawLo_ = lo_;
    rawSums_ = sums_;
  }
  for (int z = 0; z < columns_; ++z) {
    const size_t u = static_cast<size_t>(z);
    const int parent = parent_[u];
    if (parent >= 0) {
      // The mean within the level: the column's sum over the level's weight.
      const DoubleDouble level = Raw(parent, parent);
      if (level.hi > 0) mean_[u] = Raw(parent, z) / level;
    } else if (weight_.hi > 0) {
      mean_[u] = sums_[u] / weight_;
    }
  }
  if (!intercept_ && oneEnd_ > oneFirst_) {
    bool leading = false;
    for (int z = 0; z < oneFirst_; ++z) leading = leading || OverallCentred(z);
    if (leading && !LeadingFullRank(tol)) {
      // Taken as they are: the sweep keeps the columns of the model's order.
      for (int z = 0; z < oneFirst_; ++z)
        if (OverallCentred(z)) {
          contColumn_[static_cast<size_t>(z)] = 0;
          parent_[static_cast<size_t>(z)] = -1;
          contColumns_ -= 1;
        }
      leading = false;
    }
    leading_ = leading ? oneFirst_ : 0;
  }
  Centre(design, sums, shift);
}

bool CentredSscp::LeadingFullRank(double tol) const {
  // The constant's columns are levels of one effect: they are orthogonal,
  // each of the weight of its level. Swept first, they leave of the k
  // columns before them S = A_kk - sum_l A_kl A_lk / w_l, whose pivots are
  // judged in order, each against its column's own sum of squares. (The
  // columns kept so in this order are those kept in the model's: every
  // level's pivot after the columns before is at least its weight times the
  // least relative pivot of S.)
  const int k = oneFirst_;
  const size_t kk = static_cast<size_t>(k);
  std::vector<DoubleDouble> w;
  for (int l = oneFirst_; l < oneEnd_; ++l) {
    w.push_back(Cross(l, FormOf(l), l, FormOf(l)));
    if (!(w.back().hi > 0)) return false;
  }
  std::vector<std::vector<DoubleDouble>> across(kk);
  for (int i = 0; i < k; ++i)
    for (int l = oneFirst_; l < oneEnd_; ++l) across[static_cast<size_t>(i)].push_back(Cross(i, FormOf(i), l, FormOf(l)));
  std::vector<DoubleDouble> a(kk * kk);
  std::vector<double> size(kk);
  for (int i = 0; i < k; ++i) {
    const size_t u = static_cast<size_t>(i);
    for (int j = i; j < k; ++j) {
      const size_t v = static_cast<size_t>(j);
      DoubleDouble c = Cross(i, FormOf(i), j, FormOf(j));
      if (j == i) size[u] = c.hi;
      for (size_t l = 0; l < w.size(); ++l) c = c - across[u][l] * across[v][l] / w[l];
      a[u * kk + v] = a[v * kk + u] = c;
    }
    // A centred column whose values agree in about 13 digits is a constant.
    if (Centred(i) && weight_.hi > 0) {
      const double sum = Raw(kOne, i).hi;
      if (!(size[u] > sum * sum / weight_.hi * 2.220446049250314e-13 * 2.220446049250314e-13)) return false;
    }
  }
  for (size_t q = 0; q < kk; ++q) {
    const DoubleDouble piv = a[q * kk + q];
    if (!(piv.hi > 0) || piv.hi < 100 * tol * size[q]) return false;
    for (size_t i = q + 1; i < kk; ++i) {
      const DoubleDouble f = a[q * kk + i] / piv;
      if (f.hi == 0) continue;
      for (size_t j = i; j < kk; ++j) a[i * kk + j] = a[i * kk + j] - f * a[q * kk + j];
    }
  }
  return true;
}

CentredSscp::Form CentredSscp::OverallForm(int j) const {
  Form f;
  f.parent = kOne;
  if (weight_.hi > 0) f.mean = Raw(kOne, j) / weight_;
  return f;
}

DoubleDouble CentredSscp::Cross(int i, const Form& fi, int j, const Form& fj) const {
  // X~_i = X_i - m_i X_{P_i}: C = U(i, j) - m_j U(i, P_j) - m_i U(P_i, j) +
  // m_i m_j U(P_i, P_j).
  DoubleDouble c = Raw(i, j);
  if (fj.parent != -1) c = c - fj.mean * Raw(i, fj.parent);
  if (fi.parent != -1) c = c - fi.mean * Raw(fi.parent, j);
  if (fi.parent != -1 && fj.parent != -1) c = c + fi.mean * fj.mean * Raw(fi.parent, fj.parent);
  return c;
}

void CentredSscp::Centre(GmDesign* design, double* sums, double* shift) {
  GmDesign& d = *design;
  // With an intercept and without level centring C = U - S_i m_j; otherwise
  // the general form of Cross, the constant's crossproducts being the sums
  // and the weight.
  const bool general = levelColumns_ > 0 || !intercept_;
  std::vector<DoubleDouble> out;
  if (general) out.resize(static_cast<size_t>(columns_) * static_cast<size_t>(columns_));
  for (int i = 0; i < columns_; ++i)
    for (int j = i; j < columns_; ++j) {
      const size_t u = static_cast<size_t>(i), v = static_cast<size_t>(j);
      const size_t at = Index(i, j);
      if (general) {
        out[u * static_cast<size_t>(columns_) + v] = Cross(i, FormOf(i), j, FormOf(j));
        continue;
      }
      DoubleDouble c{hi_[at], lo_[at]};
      if (contColumn_[u] || contColumn_[v]) c = c - (contColumn_[v] ? sums_[u] * mean_[v] : sums_[v] * mean_[u]);
      hi_[at] = c.hi;
      lo_[at] = c.lo;
    }
  if (general)
    for (int i = 0; i < columns_; ++i)
      for (int j = i; j < columns_; ++j) {
        const DoubleDouble c = out[static_cast<size_t>(i) * static_cast<size_t>(columns_) + static_cast<size_t>(j)];
        hi_[Index(i, j)] = c.hi;
        lo_[Index(i, j)] = c.lo;
      }
  std::vector<DoubleDouble> centredSums(sums_);
  for (int z = 0; z < columns_; ++z) {
    const size_t u = static_cast<size_t>(z);
    if (contColumn_[u]) {
      const int parent = parent_[u];
      centredSums[u] = sums_[u] - mean_[u] * (parent >= 0 ? sums_[static_cast<size_t>(parent)] : weight_);
    }
    shift[z] = Shift(z).hi;
    sums[z] = centredSums[u].hi;
  }
  if (!general) sums_ = centredSums;
  for (int i = 0; i < columns_; ++i)
    for (int j = i; j < columns_; ++j) d.rowStarts[i][j] = hi_[Index(i, j)];
}
