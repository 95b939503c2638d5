// X'X and the sweep. The crossproduct matrix of the design columns and the
// pattern's dependents is accumulated in one pass over the analysis file.
// When the model has an intercept the dependents are taken about the first
// observation's values, and when it also has continuous columns (and no
// ABSORB) every continuous column is accumulated about its mean (within its
// level for a CLASS variable crossed with a covariate; without an intercept
// against the columns of an effect of CLASS variables before it) in
// extended precision (zgmcent), so that the sweep works on the centred
// crossproducts and keeps the digits that the uncorrected ones would lose.
// Each design column is swept in order unless its pivot falls below its
// tolerance (then it is aliased), and the drop of the dependents block at
// the end of each effect is that effect's Type I SSCP. The solution is then
// refined once against the extended-precision crossproducts and the error
// SSCP recomputed from it; the rows are turned back to the uncentred
// parametrization for everything stored or listed. lmfxpxu stores the fit
// items and computes Type II by sweeping columns forwards and backwards,
// the hypotheses the centred columns cannot be swept for apart.
#include "lmf/lmfxpx.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "classlib/zvrange.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "frame/otbreq.h"
#include "lmf/lmfutop.h"
#include "lmf/zcmprss.h"
#include "lmf/zgmacc.h"
#include "lmf/zgmcent.h"
#include "numeric/zreltol.h"

namespace {

constexpr double kEps13 = 2.220446049250314e-13;

int64_t tri(int64_t n) { return n * (n + 1) / 2; }

// Hypothesis SSCP = ssReadBuffer - dependents block, packed lower, to file
// 4; the block becomes the new reference. With a shift correction (q, d0)
// the SSCP is made that of the unshifted values: + q_j y1_k + q_k y1_j +
// d0 y1_j y1_k.
void write_drop(LmfState* s, const double* q, double d0) {
  GmDesign& d = s->design;
  const int m = static_cast<int>(d.patternYCount);
  const int64_t n = tri(m);
  std::vector<double> drop(static_cast<size_t>(n) + 1);
  for (int64_t i = 0; i < n; ++i) drop[static_cast<size_t>(i)] = s->ssReadBuffer[i] - s->yBlock[i];
  if (q != nullptr) {
    int64_t t = 0;
    for (int j = 0; j < m; ++j)
      for (int k = j; k < m; ++k, ++t)
        drop[static_cast<size_t>(t)] += q[j] * s->depShift[k] + q[k] * s->depShift[j] + d0 * s->depShift[j] * s->depShift[k];
  }
  zcmprss(drop.data(), s->ssRecordBuffer, m);
  lmf_write(kSSFile, s->ssRecordBuffer, s->ssRecordLength);
  std::memcpy(s->ssReadBuffer, s->yBlock, sizeof(double) * static_cast<size_t>(n));
}

// Columns [first, end) of effect e.
void effect_columns(const GmDesign& d, int e, int* first, int* end) {
  const EffectDesign* ed = d.effectDesign[e];
  *first = ed->firstColumn < 0 ? 0 : ed->firstColumn;
  *end = ed->firstColumn < 0 ? 0 : ed->firstColumn + ed->columnCount;
}

// Calls fn(column) for each design column whose sum column k's shift is
// taken against: the intercept (0), a level's column, or without an
// intercept the columns that add up to the constant.
template <typename F>
void for_each_parent(const LmfState* s, int k, F fn) {
  const int parent = s->colParent != nullptr ? s->colParent[k] : 0;
  if (parent >= 0) {
    fn(parent);
  } else if (parent == kColParentOne) {
    for (int l = s->oneFirst; l < s->oneEnd; ++l) fn(l);
  }
}

// A coefficient row L of the centred parametrization as the row of the
// uncentred one: the centred intercept is b0 + sum_z m_z b_z, so each
// continuous column z gains L0 m_z, and a column taken against another
// (a level's column, the constant's columns) gains that one's coefficient
// times its shift. With intercept false the intercept's shifts are left.
void uncentre_row(const LmfState* s, double* row, bool intercept = true) {
  if (s->colShift == nullptr) return;
  const int p = static_cast<int>(s->design.xColumnCount);
  const int from = s->design.firstEffect == 0 ? 1 : 0;
  for (int k = from; k < p; ++k) {
    if (s->colShift[k] == 0) continue;
    if (!intercept && s->design.firstEffect == 0 && (s->colParent == nullptr || s->colParent[k] == 0)) continue;
    double add = 0;
    for_each_parent(s, k, [&](int parent) { add += row[parent]; });
    if (add != 0) row[k] += add * s->colShift[k];
  }
}

}  // namespace

void lmf_centre_full_row(const LmfState* s, double* row) {
  if (s->colShift == nullptr) return;
  const int p = static_cast<int>(s->design.xColumnCount);
  for (int k = s->design.firstEffect == 0 ? 1 : 0; k < p; ++k) {
    if (s->colShift[k] == 0) continue;
    double sum = 0;
    for_each_parent(s, k, [&](int parent) { sum += row[parent]; });
    if (sum != 0) row[k] -= sum * s->colShift[k];
  }
}

namespace {

void write_trimmed_row(int file, ItemHeader h, const double* row, int n, double tol) {
  int first, last;
  if (!lmfsubv(row, n, &first, &last, tol)) return;
  h.first = first;
  h.end = last + 1;
  lmf_write_row(file, h, row);
}

// Type I coefficient rows of effect e (kind 1): 1 at j and row j's swept
// elements at(j, k), the later kept columns of e set to 0 (its last column
// keeps its element); with uncentre, rows of the centred parametrization
// turned to the uncentred one.
template <typename At>
void write_type1_rows(LmfState* s, int e, int first, int end, At at, bool uncentre) {
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  std::vector<double> row(static_cast<size_t>(p) + 1);
  for (int j = first; j < end; ++j) {
    if (!(at(j, j) > 0)) continue;
    std::fill(row.begin(), row.end(), 0.0);
    row[static_cast<size_t>(j)] = 1.0;
    for (int k = j + 1; k < p; ++k) row[static_cast<size_t>(k)] = at(j, k);
    for (int k = j + 1; k < end - 1; ++k)
      if (s->columnKept[k]) row[static_cast<size_t>(k)] = 0;
    if (uncentre) uncentre_row(s, row.data());
    ItemHeader h{j, j, p, e, 1};
    lmf_write_row(kRowFile, h, row.data());
  }
}

// Without an intercept, columns before the constant's columns taken about
// their means against them: their sequential hypotheses are those of the
// columns as given (x alone is not x about its mean alone). The uncorrected
// crossproducts of the design columns and the dependents are swept here in
// double-double, as lmfxswp sweeps, on the columns the fit keeps, one
// effect after the other; once the constant's columns are swept too the
// span is the fit's, and the fit's own sweep takes over.
class LeadingSweep {
 public:
  LeadingSweep(const LmfState* s, const CentredSscp& cp) : n_(static_cast<size_t>(s->design.columnCount)) {
    a_.resize(n_ * n_);
    for (size_t i = 0; i < n_; ++i)
      for (size_t j = i; j < n_; ++j)
        a_[i * n_ + j] = cp.Cross(static_cast<int>(i), CentredSscp::Form{}, static_cast<int>(j), CentredSscp::Form{});
  }
  // Sweeps pivot k (upper triangle by rows, the signs of lmfxswp).
  void Sweep(int pivot) {
    const size_t k = static_cast<size_t>(pivot);
    std::vector<DoubleDouble> u(n_), v(n_);
    for (size_t j = 0; j < k; ++j) u[j] = a_[j * n_ + k];
    for (size_t j = k + 1; j < n_; ++j) u[j] = a_[k * n_ + j];
    const DoubleDouble r = DoubleDouble{1.0, 0.0} / a_[k * n_ + k];
    for (size_t j = 0; j < k; ++j) v[j] = -(u[j] * r);
    v[k] = r;
    for (size_t j = k + 1; j < n_; ++j) v[j] = u[j] * r;
    for (size_t j = 0; j < k; ++j) a_[j * n_ + k] = DoubleDouble{};
    a_[k * n_ + k] = r;
    for (size_t j = k + 1; j < n_; ++j) a_[k * n_ + j] = v[j];
    for (size_t i = 0; i < n_; ++i) {
      if (i == k || (u[i].hi == 0 && u[i].lo == 0)) continue;
      for (size_t j = i; j < n_; ++j) a_[i * n_ + j] = a_[i * n_ + j] - u[i] * v[j];
    }
  }
  double At(int i, int j) const { return a_[static_cast<size_t>(i) * n_ + static_cast<size_t>(j)].hi; }
  // The dependents' block (from column p on), packed upper by rows.
  std::vector<double> Block(int p) const {
    std::vector<double> out;
    for (size_t i = static_cast<size_t>(p); i < n_; ++i)
      for (size_t j = i; j < n_; ++j) out.push_back(a_[i * n_ + j].hi);
    return out;
  }

 private:
  size_t n_;
  std::vector<DoubleDouble> a_;  // n x n, upper triangle used
};

// 1 when effect f contains effect e.
bool contains(const ParsedEffect* f, const ParsedEffect* e) {
  const int fc = f->crossed_count + f->nested_count;
  const int ec = e->crossed_count + e->nested_count;
  if (fc == 0 || f->cont_count != e->cont_count || fc <= ec) return false;
  for (int i = 0; i < e->cont_count; ++i) {
    bool found = false;
    for (int t = 0; t < f->cont_count; ++t) found |= f->var_list[t] == e->var_list[i];
    if (!found) return false;
  }
  for (int i = 0; i < ec; ++i) {
    bool found = false;
    for (int t = 0; t < fc; ++t) found |= f->var_list[f->cont_count + t] == e->var_list[e->cont_count + i];
    if (!found) return false;
  }
  return true;
}

void setv2(LmfState* s, int e) {
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  for (int j = 0; j < p; ++j) s->sweepTarget[j] = -1;
  for (int f = static_cast<int>(d.firstEffect); f <= d.effectCount; ++f) {
    const bool in = f == e || (d.effects[f] && d.effects[e] && contains(d.effects[f], d.effects[e]));
    if (!in) continue;
    int first, end;
    effect_columns(d, f, &first, &end);
    for (int j = first; j < end; ++j) s->sweepTarget[j] = 1;
  }
}

void sweep_to_target(LmfState* s) {
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  // Each pass brings every column it can to its target; a pass that sweeps
  // nothing beyond column 0 ends the loop, and p + 2 passes bound it.
  for (int pass = 0; pass < p + 2; ++pass) {
    int last = -1;
    for (int j = 0; j < p; ++j) {
      if (s->sweepState[j] == s->sweepTarget[j]) continue;
      const double dj = d.rowStarts[j][j];
      if (s->sweepState[j] == -1 || dj >= s->columnTol[j]) {
        lmfxswp(j, dj, s->sweepState);
        s->sweepState[j] = static_cast<int16_t>(-s->sweepState[j]);
        last = j;
      } else {
        d.rowStarts[j][j] = 0;
      }
    }
    if (last <= 0) break;
  }
}

// The intercept's Type II hypothesis in the uncentred parametrization, from
// the centred crossproducts C: with S the continuous columns swept beside
// the intercept and m their means, b0 = ybar - m'b_S with b_S = C_SS^-1 c_Sy
// and var factor 1/W + m'C_SS^-1 m give its SSCP b0 b0' / factor; its
// coefficient row holds, for every column k not swept, the intercept's
// coefficient in the regression of column k on the intercept and S,
// mean_k - m'C_SS^-1 c_Sk.
struct InterceptTypeTwo {
  std::vector<double> sscp;  // packed upper, m(m+1)/2
  std::vector<double> row;   // per design column

  InterceptTypeTwo(const LmfState* s, const CentredSscp& cp) {
    const GmDesign& d = s->design;
    const int p = static_cast<int>(d.xColumnCount);
    const int m = static_cast<int>(d.patternYCount);
    std::vector<int> set;
    for (int z = 1; z < p; ++z)
      if (s->sweepState[z] == -1 && cp.OverallCentred(z)) set.push_back(z);
    const size_t n = set.size();
    // Gauss-Jordan inverse of C_SS in extended precision.
    std::vector<long double> a(n * n), inv(n * n, 0.0L);
    for (size_t i = 0; i < n; ++i) {
      inv[i * n + i] = 1;
      for (size_t j = 0; j < n; ++j) {
        const DoubleDouble v = cp.At(set[i], set[j]);
        a[i * n + j] = static_cast<long double>(v.hi) + v.lo;
      }
    }
    for (size_t k = 0; k < n; ++k) {
      const long double piv = a[k * n + k];
      if (piv == 0) continue;
      for (size_t j = 0; j < n; ++j) {
        a[k * n + j] /= piv;
        inv[k * n + j] /= piv;
      }
      for (size_t i = 0; i < n; ++i) {
        if (i == k) continue;
        const long double f = a[i * n + k];
        if (f == 0) continue;
        for (size_t j = 0; j < n; ++j) {
          a[i * n + j] -= f * a[k * n + j];
          inv[i * n + j] -= f * inv[k * n + j];
        }
      }
    }
    auto ld = [](DoubleDouble v) { return static_cast<long double>(v.hi) + v.lo; };
    // w = C_SS^-1 m; the intercept's coefficient in a column's regression.
    std::vector<long double> w(n, 0.0L);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) w[i] += inv[i * n + j] * ld(cp.Mean(set[j]));
    auto coefficient = [&](int k) {
      long double v = d.sumWeights > 0 ? ld(cp.Mean(k)) : 0.0L;
      for (size_t i = 0; i < n; ++i) v -= w[i] * ld(cp.At(set[i], k));
      return v;
    };
    long double factor = d.sumWeights > 0 ? 1.0L / d.sumWeights : 0.0L;
    for (size_t i = 0; i < n; ++i) factor += w[i] * ld(cp.Mean(set[i]));
    std::vector<long double> b0(static_cast<size_t>(m));
    for (int y = 0; y < m; ++y) b0[static_cast<size_t>(y)] = coefficient(p + y);
    sscp.assign(static_cast<size_t>(tri(m)), 0.0);
    size_t t = 0;
    for (int y = 0; y < m; ++y)
      for (int z = y; z < m; ++z, ++t)
        sscp[t] = factor > 0 ? static_cast<double>(b0[static_cast<size_t>(y)] * b0[static_cast<size_t>(z)] / factor) : 0.0;
    row.assign(static_cast<size_t>(p) + 1, 0.0);
    for (int k = 1; k < p; ++k)
      if (s->sweepState[k] != -1) row[static_cast<size_t>(k)] = static_cast<double>(coefficient(k));
  }
};

// The Type II hypothesis of an effect e whose columns some centred column
// is taken against while that column is adjusted for (a level's column of
// g while g*x is, the constant's columns without an intercept while x is):
// in the centred parametrization sweeping the adjusted columns first would
// test another hypothesis (the levels at their own means of the covariate),
// and in the uncentred one the pivots of e lose their digits to the
// covariate's distance from 0 (or fall below the tolerance, though the fit
// keeps e's columns). The hypothesis is computed apart, in double-double
// precision on the uncorrected crossproducts: with M0 the columns adjusted
// for and M1 = M0 with e's columns, each set is swept in a parametrization
// of its own span in which its columns keep their sizes (a column against
// its parent when the parent is in the set, else about its overall mean
// when the constant is), its df are the columns M1's sweep keeps less those
// M0's keeps, and its SSCP the drop of the dependents' residual SSCP from
// M0 to M1. M0's columns can lie close together without being dependent
// (x_l = x 1[level l] far from 0 beside the intercept: their sum less the
// constant is x's spread): the sweeps take a column for dependent only when
// its pivot is within the reach of the double-double sums' rounding, 1e-24
// of its uncorrected sum of squares. With E2 its coefficient rows come from
// e's columns swept after M0's, the columns outside M0 as they are (the
// uncentred parametrization).
struct ApartTypeTwo {
  int df = 0;
  bool flagged = false;
  std::vector<double> sscp;  // packed upper by rows, m(m+1)/2
};

ApartTypeTwo type2_apart(LmfState* s, const CentredSscp& cp, int e, bool e2) {
  using Form = CentredSscp::Form;
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  const int c = static_cast<int>(d.columnCount);
  const int m = static_cast<int>(d.patternYCount);
  int first, end;
  effect_columns(d, e, &first, &end);
  std::vector<uint8_t> in0(static_cast<size_t>(p), 0), in1(static_cast<size_t>(p), 0);
  for (int j = 0; j < p; ++j) {
    in0[static_cast<size_t>(j)] = s->sweepTarget[j] == -1 ? 1 : 0;
    in1[static_cast<size_t>(j)] = in0[static_cast<size_t>(j)] || (j >= first && j < end) ? 1 : 0;
  }
  int oneFirst = 0, oneEnd = 0;
  const bool oneColumns = cp.OneColumns(&oneFirst, &oneEnd);
  // The constant is in the span of the set.
  auto has_one = [&](const std::vector<uint8_t>& in) {
    if (cp.HasIntercept()) return in[0] != 0;
    if (!oneColumns) return false;
    for (int l = oneFirst; l < oneEnd; ++l)
      if (!in[static_cast<size_t>(l)]) return false;
    return true;
  };
  auto form_in = [&](int j, const std::vector<uint8_t>& in) -> Form {
    if (j >= p) return cp.FormOf(j);
    const int parent = cp.Parent(j);
    if (parent == -1) return Form{};
    if (parent >= 0 ? in[static_cast<size_t>(parent)] != 0 : has_one(in)) return cp.FormOf(j);
    return has_one(in) ? cp.OverallForm(j) : Form{};
  };
  auto dd_inverse = [](DoubleDouble v) { return DoubleDouble{1.0, 0.0} / v; };
  // The least pivot of a column the double-double sweep tells from 0.
  auto resolved = [&](int j) {
    const double raw = cp.Cross(j, Form{}, j, Form{}).hi;
    return raw > 0 ? 1e-24 * raw : 0.0;
  };
  // The symmetric sweep of the listed design columns on the matrix of cols
  // (design columns then the dependents): kept columns, and each swept
  // column's pivot against its tolerance.
  struct Swept {
    std::vector<DoubleDouble> a;  // n x n
    size_t n = 0;
    int kept = 0;
  };
  auto matrix = [&](const std::vector<int>& cols, const std::vector<Form>& forms) {
    Swept w;
    w.n = cols.size();
    w.a.resize(w.n * w.n);
    for (size_t i = 0; i < w.n; ++i)
      for (size_t j = i; j < w.n; ++j)
        w.a[i * w.n + j] = w.a[j * w.n + i] = cp.Cross(cols[i], forms[i], cols[j], forms[j]);
    return w;
  };
  auto sweep = [&](Swept& w, size_t k) {
    const size_t n = w.n;
    const DoubleDouble r = dd_inverse(w.a[k * n + k]);
    for (size_t i = 0; i < n; ++i) {
      if (i == k) continue;
      const DoubleDouble f = w.a[i * n + k] * r;
      if (f.hi == 0) continue;
      for (size_t j = 0; j < n; ++j)
        if (j != k) w.a[i * n + j] = w.a[i * n + j] - f * w.a[k * n + j];
    }
    for (size_t j = 0; j < n; ++j) {
      if (j == k) continue;
      w.a[k * n + j] = w.a[k * n + j] * r;
      w.a[j * n + k] = -(w.a[j * n + k] * r);
    }
    w.a[k * n + k] = r;
  };
  // Sweeps the design columns of the set in order; the flag marks e's
  // columns whose pivots lie within a factor of 100 of their tolerance.
  auto fit_set = [&](const std::vector<uint8_t>& in, bool flag, ApartTypeTwo* out) {
    std::vector<int> cols;
    std::vector<Form> forms;
    for (int j = 0; j < p; ++j)
      if (in[static_cast<size_t>(j)]) {
        cols.push_back(j);
        forms.push_back(form_in(j, in));
      }
    const size_t design = cols.size();
    for (int j = p; j < c; ++j) {
      cols.push_back(j);
      forms.push_back(cp.FormOf(j));
    }
    Swept w = matrix(cols, forms);
    std::vector<double> diag(design);
    for (size_t k = 0; k < design; ++k) diag[k] = w.a[k * w.n + k].hi;
    for (size_t k = 0; k < design; ++k) {
      const double piv = w.a[k * w.n + k].hi;
      const bool ofE = cols[k] >= first && cols[k] < end;
      if (piv > 0 && piv >= resolved(cols[k])) {
        sweep(w, k);
        ++w.kept;
        // e's pivot near the fit's own tolerance, in the parametrization
        // of M1 (which keeps the columns' sizes).
        const double tol = diag[k] > 0 ? s->singularTol * diag[k] : s->singularTol;
        if (flag && ofE && piv < 100 * tol) out->flagged = true;
      }
    }
    std::vector<DoubleDouble> resid(static_cast<size_t>(tri(m)));
    size_t t = 0;
    for (int y = 0; y < m; ++y)
      for (int z = y; z < m; ++z) resid[t++] = w.a[(design + y) * w.n + design + z];
    return std::make_pair(w.kept, resid);
  };
  ApartTypeTwo out;
  const auto r0 = fit_set(in0, false, &out);
  const auto r1 = fit_set(in1, true, &out);
  out.df = std::max(0, r1.first - r0.first);
  out.sscp.resize(static_cast<size_t>(tri(m)));
  for (size_t t = 0; t < out.sscp.size(); ++t) out.sscp[t] = out.df > 0 ? (r0.second[t] - r1.second[t]).hi : 0.0;
  if (e2 && out.df > 0) {
    // M0's columns in their parametrization, the others as they are; then
    // e's columns in order, each whose pivot the double-double sums resolve.
    std::vector<int> cols;
    std::vector<Form> forms;
    for (int j = 0; j < p; ++j) {
      cols.push_back(j);
      forms.push_back(in0[static_cast<size_t>(j)] ? form_in(j, in0) : Form{});
    }
    Swept w = matrix(cols, forms);
    std::vector<int16_t> state(static_cast<size_t>(p), 1);
    for (int j = 0; j < p; ++j) {
      if (!in0[static_cast<size_t>(j)]) continue;
      const double piv = w.a[static_cast<size_t>(j) * w.n + j].hi;
      if (piv > 0 && piv >= resolved(j)) {
        sweep(w, static_cast<size_t>(j));
        state[static_cast<size_t>(j)] = -1;
      }
    }
    int swept = 0;
    for (int j = first; j < end && swept < out.df; ++j) {
      const double piv = w.a[static_cast<size_t>(j) * w.n + j].hi;
      if (!(piv > 0 && piv >= resolved(j))) continue;
      sweep(w, static_cast<size_t>(j));
      state[static_cast<size_t>(j)] = -2;
      ++swept;
    }
    // The rows once all of e's columns are swept, as the sweep's own.
    std::vector<double> row(static_cast<size_t>(p) + 1);
    for (int j = first; j < end; ++j) {
      if (state[static_cast<size_t>(j)] != -2) continue;
      std::fill(row.begin(), row.end(), 0.0);
      row[static_cast<size_t>(j)] = 1.0;
      for (int k = j + 1; k < p; ++k)
        if (state[static_cast<size_t>(k)] == 1) row[static_cast<size_t>(k)] = w.a[static_cast<size_t>(j) * w.n + k].hi;
      for (int k = 0; k < j; ++k)
        if (state[static_cast<size_t>(k)] == 1) row[static_cast<size_t>(k)] = -w.a[static_cast<size_t>(k) * w.n + j].hi;
      write_trimmed_row(kRowFile, ItemHeader{j, 0, 0, e, 2}, row.data(), p, 1e-8);
    }
  }
  return out;
}

// The Type II SSCP of the current effect, packed upper by rows, to file 4.
void write_sscp(LmfState* s, const double* packed) {
  const int m = static_cast<int>(s->design.patternYCount);
  std::vector<double> drop(packed, packed + tri(m));
  drop.push_back(0.0);
  zcmprss(drop.data(), s->ssRecordBuffer, m);
  lmf_write(kSSFile, s->ssRecordBuffer, s->ssRecordLength);
}

void type2(LmfState* s, const CentredSscp* centred) {
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  const int c = static_cast<int>(d.columnCount);
  const int m = static_cast<int>(d.patternYCount);
  const bool e2 = (s->modelOptions & kModelE2) != 0;
  const bool shifted = s->depShift != nullptr && d.absorbCount == 0 && d.firstEffect == 0;
  if (e2) {
    lmf_note(kRowFile, &s->typeIIRowsPosition);
    if (d.firstEffect == 0 && s->aliasedOn[0]) {
      // The intercept's Type I row serves as its Type II row.
      lmf_point(kRowFile, s->typeIRowsPosition);
      ItemHeader h{};
      lmf_read(kRowFile, &h, sizeof h);
      std::vector<double> row(static_cast<size_t>(p) + 1, 0.0);
      if (h.row == 0 && h.end > h.first) lmf_read(kRowFile, row.data() + h.first, 8 * static_cast<int64_t>(h.end - h.first));
      lmf_point(kRowFile, s->typeIIRowsPosition);
      if (h.row == 0) {
        h.kind = 2;
        lmf_write_row(kRowFile, h, row.data());
      }
    }
  }
  lmf_note(kSSFile, &s->ssPositions[2]);
  int start = static_cast<int>(d.firstEffect);
  if (start == 0 && s->aliasedOn[0]) {
    lmfuget(9, s->ssRecordBuffer, 1, 0);
    lmf_point(kSSFile, s->ssPositions[2]);
    lmf_write(kSSFile, s->ssRecordBuffer, s->ssRecordLength);
    s->typeIIDFWork[0] = s->typeIDF[0];
    start = 1;
  }
  for (int j = 0; j < p; ++j) s->sweepState[j] = s->columnKept[j] ? -1 : 1;
  for (int j = p; j < c; ++j) s->sweepState[j] = s->sweepTarget[j] = 1;
  s->sweepTarget[0] = -1;
  std::vector<uint8_t> flagged(static_cast<size_t>(d.effectCount) + 1, 0);
  std::vector<double> row(static_cast<size_t>(p) + 1);
  std::vector<double> q(static_cast<size_t>(m) + 1);
  for (int e = start; e <= d.effectCount; ++e) {
    setv2(s, e);
    // A column taken against columns of e (a level's column, the constant's
    // columns without an intercept), adjusted for while they are not: the
    // hypothesis is computed apart (type2_apart).
    bool apart = false;
    if (centred != nullptr && s->colParent != nullptr)
      for (int j = 0; j < p && !apart; ++j) {
        // (The intercept's own hypothesis is that of InterceptTypeTwo.)
        const bool againstIntercept = d.firstEffect == 0 && s->colParent[j] == 0;
        if (s->colShift[j] == 0 || s->sweepTarget[j] != -1 || againstIntercept || s->colParent[j] == -1) continue;
        for_each_parent(s, j, [&](int parent) { apart = apart || s->sweepTarget[parent] == 1; });
      }
    if (apart) {
      const ApartTypeTwo a = type2_apart(s, *centred, e, e2);
      s->typeIIDFWork[e] = static_cast<int16_t>(a.df);
      if (a.flagged) flagged[static_cast<size_t>(e)] = 1;
      write_sscp(s, a.sscp.data());
      continue;
    }
    sweep_to_target(s);
    std::memcpy(s->ssReadBuffer, s->yBlock, sizeof(double) * static_cast<size_t>(tri(m)));
    int first, end;
    effect_columns(d, e, &first, &end);
    // Shift correction of the intercept: its unswept row before the sweep.
    const bool correct = shifted && e == 0 && first == 0 && end == 1 && s->sweepState[0] == 1;
    const double d0 = correct ? d.rowStarts[0][0] : 0.0;
    if (correct)
      for (int j = 0; j < m; ++j) q[static_cast<size_t>(j)] = d.rowStarts[0][p + j];
    bool swept0 = false;
    for (int j = first; j < end; ++j) {
      if (s->sweepState[j] != 1) continue;
      const double dj = d.rowStarts[j][j];
      const double tol = s->columnTol[j];
      if (dj >= tol) {
        lmfxswp(j, dj, s->sweepState);
        s->sweepState[j] = -1;
        ++s->typeIIDFWork[e];
        if (dj < 100 * tol) flagged[static_cast<size_t>(e)] = 1;
        if (j == 0) swept0 = true;
      } else if (100 * dj >= tol) {
        flagged[static_cast<size_t>(e)] = 1;
      }
    }
    // With centred columns the intercept's hypothesis is that of the
    // uncentred parametrization, computed apart.
    std::optional<InterceptTypeTwo> uncentred;
    if (centred != nullptr && e == 0 && swept0) uncentred.emplace(s, *centred);
    if (uncentred) {
      for (int64_t i = 0; i < tri(m); ++i) s->ssReadBuffer[i] = s->yBlock[i] + uncentred->sscp[static_cast<size_t>(i)];
      write_drop(s, nullptr, 0);
    } else {
      write_drop(s, correct && swept0 ? q.data() : nullptr, d0);
    }
    if (e2) {
      for (int j = first; j < end; ++j) {
        if (s->sweepState[j] != -1) continue;
        std::fill(row.begin(), row.end(), 0.0);
        row[static_cast<size_t>(j)] = 1.0;
        for (int k = j + 1; k < p; ++k)
          if (s->sweepState[k] != -1) row[static_cast<size_t>(k)] = uncentred ? uncentred->row[static_cast<size_t>(k)] : d.rowStarts[j][k];
        for (int k = 0; k < j; ++k)
          if (s->sweepState[k] != -1) row[static_cast<size_t>(k)] = -d.rowStarts[k][j];
        // Columns taken against others (a level's column, the constant's
        // columns): the row of the uncentred parametrization (the
        // intercept's own shifts are left as they are).
        if (s->colParent != nullptr) uncentre_row(s, row.data(), false);
        write_trimmed_row(kRowFile, ItemHeader{j, 0, 0, e, 2}, row.data(), p, 1e-8);
      }
    }
  }
  std::string names;
  for (int e = start; e <= d.effectCount; ++e)
    if (flagged[static_cast<size_t>(e)] && d.effects[e]) {
      names += ' ';
      names += d.effects[e]->name_text;
    }
  if (!names.empty()) xpmlog(172, 106, names.c_str());
  if (e2) {
    ItemHeader t{c + 1, -1, -1, 0, 2};
    lmf_write(kRowFile, &t, sizeof t);
  }
  for (int e = 0; e < s->effectSlotCount; ++e) s->typeIIDF[e] = s->typeIIDFWork[e];
}

bool output_on(const LmfState* s) { return s->otbManager != nullptr && !(s->flags & 0x08) && s->columnNames; }

// Element (i, j) of the XPX ('X') or InvXPX ('I') listing.
double XpXMatElem(void* context, int i, int j) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int lo = std::min(i, j), hi = std::max(i, j);
  const double a = d.rowStarts[lo][hi];
  const int p = static_cast<int>(d.xColumnCount);
  if (*static_cast<const char*>(context) == 'I') {
    // The matrix holds the intercept row of the shifted values.
    if (s->uncentredRows != nullptr && lo < p)
      return s->uncentredRows[static_cast<size_t>(lo) * static_cast<size_t>(d.columnCount) + static_cast<size_t>(hi)] * s->columnKept[hi];
    if (lo == 0 && s->interceptRow != nullptr) return s->interceptRow[hi] * s->columnKept[hi];
    const bool shifted = s->depShift != nullptr && d.absorbCount == 0 && d.firstEffect == 0;
    return a * s->columnKept[hi] + (shifted && lo == 0 && hi >= p ? s->depShift[hi - p] : 0.0);
  }
  if (s->colShift != nullptr && s->colParent != nullptr) {
    // Columns taken about their parent columns P (the intercept, a level's
    // column, or the sum of the constant's columns): U = C + m_i C(P_i, j) +
    // m_j C(i, P_j) + m_i m_j C(P_i, P_j).
    const double* m = s->colShift;
    auto at = [&](int u, int v) { return d.rowStarts[std::min(u, v)][std::max(u, v)]; };
    const bool cl = s->colParent[lo] != -1 && m[lo] != 0, ch = s->colParent[hi] != -1 && m[hi] != 0;
    double v = a;
    if (cl) for_each_parent(s, lo, [&](int pl) { v += m[lo] * at(pl, hi); });
    if (ch) for_each_parent(s, hi, [&](int ph) { v += m[hi] * at(lo, ph); });
    if (cl && ch)
      for_each_parent(s, lo, [&](int pl) { for_each_parent(s, hi, [&](int ph) { v += m[lo] * m[hi] * at(pl, ph); }); });
    return v;
  }
  if (s->colShift != nullptr) {
    // Crossproducts of values x - m_x: add back m_i S_j + m_j S_i + W m_i m_j.
    const double* m = s->colShift;
    const double* sums = s->columnSums;
    return a + sums[lo] * m[hi] + sums[hi] * m[lo] + d.sumWeights * m[lo] * m[hi];
  }
  if (s->depShift == nullptr || d.absorbCount > 0 || hi < p) return a;
  const double* y1 = s->depShift;
  const double* sums = s->columnSums;
  if (lo < p) return a + sums[lo] * y1[hi - p];
  return a + sums[lo] * y1[hi - p] + sums[hi] * y1[lo - p] + d.sumWeights * y1[lo - p] * y1[hi - p];
}

std::vector<void*> column_labels(LmfState* s) {
  GmDesign& d = s->design;
  std::vector<void*> labels;
  for (uint32_t i = 0; i < d.xColumnCount; ++i) {
    int len = 13;
    while (len > 1 && s->columnNames[13 * i + len - 1] == ' ') --len;
    labels.push_back(otbtxt(s->columnNames + 13 * i, len));
  }
  for (uint32_t j = 0; j < d.patternYCount; ++j) {
    const ParsedEffect* y = d.yEffects[d.patternYs[j]];
    labels.push_back(otbtxt(y->name_text, y->name_length));
  }
  return labels;
}

void matout(LmfState* s, int caption, char which) {
  static const char kX = 'X', kI = 'I';
  static const int32_t kFormat = 99;
  const int c = static_cast<int>(s->design.columnCount);
  std::vector<void*> labels = column_labels(s);
  const bool x = which == 'X';
  OtbArgument args[] = {otb_address(339, kOtbHandle, otbtxt("Zoru.LMF.XPX", -1)),
                        otb_address(138, kOtbHandle, otbtxt(x ? "XPX" : "InvXPX", -1)),
                        otb_address(296, kOtbHandle, otbmsg(172, x ? 379 : 380)),
                        otb_address(112, kOtbRoutine, reinterpret_cast<void*>(&XpXMatElem)),
                        otb_address(226, kOtbArray, x ? &kX : &kI),
                        otb_int(390, c),
                        otb_int(391, c),
                        otb_int(392, c),
                        otb_string(105, "ff", 2),
                        otb_int(278, 12),
                        otb_address(393, kOtbFormatArray, &kFormat),
                        otb_address(409, kOtbHandles, labels.data()),
                        otb_address(399, kOtbHandles, labels.data()),
                        otb_address(267, kOtbHandle, otbmsg(172, caption)),
                        otb_int(366, 1),
                        otb_int(280, 1),
                        otb_bool(372, true),
                        otb_int(419, 1)};
  qor_otb_call(s->otbManager, kOtbMatrix, static_cast<int>(sizeof args / sizeof args[0]), args);
}

// Tolerances: per design column its pivot as met and its swept diagonal's
// inverse, each relative to the column's corrected sum of squares.
void tolerances(LmfState* s) {
  GmDesign& d = s->design;
  const int m = static_cast<int>(d.patternYCount);
  void* mgr = s->otbManager;
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt("Tolerances", -1)),
                      otb_address(296, kOtbHandle, otbmsg(172, 378))};
  qor_otb_call(mgr, kOtbCreate, 6, mk);
  void* table = mk[2].value.address;
  void* hdep = nullptr;
  if (m == 1) {
    const ParsedEffect* y = d.yEffects[d.patternYs[0]];
    hdep = otbmsgs(172, 135, y->name_text);
  } else {
    const char* text = nullptr;
    int len = 0;
    std::string h;
    if (wkread(172, 247, &text, &len) == 0 && text) h.assign(text, static_cast<size_t>(len));
    for (int j = 0; j < m; ++j) h += std::string(" ") + d.yEffects[d.patternYs[j]]->name_text;
    hdep = otbtxt(h.c_str(), static_cast<int>(h.size()));
  }
  OtbArgument vars[] = {otb_address(311, kOtbHandle, otbtxt("hdep", -1)), otb_address(287, kOtbHandle, hdep)};
  qor_otb_call(table, kOtbTemplateVars, 2, vars);
  char label[13];
  double t1 = 0, t2 = 0;
  OtbArgument c1[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Variable", -1)),
                      otb_address(285, kOtbCell, label), otb_int(289, 13)};
  OtbArgument c2[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("TypeITolerance", -1)),
                      otb_address(285, kOtbCell, &t1)};
  OtbArgument c3[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("TypeIITolerance", -1)),
                      otb_address(285, kOtbCell, &t2)};
  qor_otb_call(table, kOtbColumn, 4, c1);
  qor_otb_call(table, kOtbColumn, 3, c2);
  qor_otb_call(table, kOtbColumn, 3, c3);
  void* opened = lmfotb::open_table(mgr, table, "ZORU.LMF.Tolerances");
  for (uint32_t i = 0; i < d.xColumnCount; ++i) {
    std::memcpy(label, s->columnNames + 13 * i, 13);
    const double ss = s->columnSS[i];
    const double diag = d.rowStarts[i][i];
    t1 = s->columnMinAbs[i];
    t2 = diag != 0 ? 1.0 / diag : 0.0;
    if (ss > 0) {
      t1 /= ss;
      t2 /= ss;
    }
    lmfotb::emit_row(table);
  }
  lmfotb::close_table(mgr, table, opened);
}

// Iterative refinement of the swept solution against the double-double
// centred crossproducts C: r = c - C b, b += G r over the kept columns (two
// steps: the first brings b to the accuracy the double sweep allows for the
// correction, the second settles the last digits), then the error SSCP from
// the refined b in its stationary form E_yz = C_yz - b_y'c_z - b_z'(c_y -
// C b_y). Returns the refined estimates, per dependent over the kept
// columns.
std::vector<std::vector<DoubleDouble>> refine(LmfState* s, const CentredSscp& cp, const std::vector<int>& kept) {
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  const int m = static_cast<int>(d.patternYCount);
  const size_t n = kept.size();
  auto g = [&](size_t a, size_t b) { return d.rowStarts[std::min(kept[a], kept[b])][std::max(kept[a], kept[b])]; };
  auto residual = [&](const std::vector<DoubleDouble>& b, int y, std::vector<DoubleDouble>* r) {
    for (size_t a = 0; a < n; ++a) {
      DoubleDouble sum = cp.At(kept[a], p + y);
      for (size_t t = 0; t < n; ++t) sum = sum - cp.At(kept[a], kept[t]) * b[t];
      (*r)[a] = sum;
    }
  };
  std::vector<std::vector<DoubleDouble>> beta(static_cast<size_t>(m), std::vector<DoubleDouble>(n));
  std::vector<std::vector<DoubleDouble>> res(static_cast<size_t>(m), std::vector<DoubleDouble>(n));
  for (int y = 0; y < m; ++y) {
    std::vector<DoubleDouble>& b = beta[static_cast<size_t>(y)];
    std::vector<DoubleDouble>& r = res[static_cast<size_t>(y)];
    for (size_t a = 0; a < n; ++a) b[a] = DoubleDouble{d.rowStarts[kept[a]][p + y], 0};
    for (int step = 0; step < 2; ++step) {
      residual(b, y, &r);
      for (size_t a = 0; a < n; ++a) {
        double delta = 0;
        for (size_t t = 0; t < n; ++t) delta += g(a, t) * r[t].hi;
        b[a] = b[a] + DoubleDouble{delta, 0};
      }
    }
    for (size_t a = 0; a < n; ++a) d.rowStarts[kept[a]][p + y] = b[a].hi;
    residual(b, y, &r);
  }
  for (int y = 0; y < m; ++y)
    for (int z = y; z < m; ++z) {
      DoubleDouble e = cp.At(p + y, p + z);
      for (size_t a = 0; a < n; ++a)
        e = e - (beta[static_cast<size_t>(y)][a] * cp.At(kept[a], p + z) + beta[static_cast<size_t>(z)][a] * res[static_cast<size_t>(y)][a]);
      d.rowStarts[p + y][p + z] = y == z && e.hi < 0 ? 0.0 : e.hi;
    }
  return beta;
}

// Row 0 of the swept matrix in the uncentred parametrization (b0 = b0~ -
// sum_z m_z b_z, so G = T G~ T' with T's row 0 (1, -m)): the intercept's
// inverse elements, the coefficients that express the aliased columns
// (column j = m_j + sum_i a_ij (x_i - m_i)) and, from the refined estimates
// and the exact means, the intercept estimates.
void uncentred_intercept_row(const LmfState* s, const CentredSscp& cp, const std::vector<int>& kept,
                             const std::vector<std::vector<DoubleDouble>>& beta, double* out) {
  const GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  const int c = static_cast<int>(d.columnCount);
  const double* m = s->colShift;
  auto at = [&](int i, int j) { return static_cast<long double>(i <= j ? d.rowStarts[i][j] : d.rowStarts[j][i]); };
  for (int j = 0; j < c; ++j) out[j] = d.rowStarts[0][j];
  if (!s->columnKept[0]) return;
  for (int j = 0; j < p; ++j) {
    long double v = at(0, j);
    if (s->columnKept[j]) {
      for (int z = 1; z < p; ++z)
        if (s->columnKept[z] && m[z] != 0) v -= m[z] * at(z, j);
      if (j == 0) {
        for (int z = 1; z < p; ++z) {
          if (!s->columnKept[z] || m[z] == 0) continue;
          long double t = at(0, z);
          for (int u = 1; u < p; ++u)
            if (s->columnKept[u] && m[u] != 0) t -= m[u] * at(u, z);
          v -= m[z] * t;
        }
      }
    } else {
      v += m[j];
      for (int i = 1; i < j; ++i)
        if (s->columnKept[i] && m[i] != 0) v -= m[i] * at(i, j);
    }
    out[j] = static_cast<double>(v);
  }
  for (int y = 0; y < c - p; ++y) {
    const std::vector<DoubleDouble>& b = beta[static_cast<size_t>(y)];
    DoubleDouble v = b[0] + cp.Shift(p + y);
    for (size_t a = 1; a < kept.size(); ++a) v = v - cp.Shift(kept[a]) * b[a];
    out[p + y] = v.hi;
  }
}

// With columns taken against others than the intercept (a level's column,
// the constant's columns): every row of the swept matrix in the uncentred
// parametrization. A centred column q is X~_q = X_q - m_q X_P, with P its
// parent (or the sum of the constant's columns); over the kept columns P is
// its own column, or, when the sweep aliases it, its coefficients lambda_P on
// the kept columns before it. So b = T b~ with T = I - W, W(t, q) = m_q
// lambda_P(t) for the kept columns t of q's parent, and G = T G~ T'. An
// aliased column j, T lambda~_j (lambda~_j its coefficients in the centred
// fit) plus m_j times its parent's expression when it is centred itself, has
// the coefficients lambda_j. Rows i of out hold columns j >= i. The terms
// (q, t, W(t, q)) over the kept columns go to *terms.
void uncentred_rows(const LmfState* s, const CentredSscp& cp, const std::vector<int>& kept,
                    const std::vector<std::vector<DoubleDouble>>& beta, double* out,
                    std::vector<KeptTerm>* terms) {
  const GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  const int c = static_cast<int>(d.columnCount);
  const double* m = s->colShift;
  const size_t pc = static_cast<size_t>(p), cc = static_cast<size_t>(c);
  std::vector<int> pos(pc, -1);
  for (size_t a = 0; a < kept.size(); ++a) pos[static_cast<size_t>(kept[a])] = static_cast<int>(a);
  auto at = [&](int i, int j) { return static_cast<long double>(i <= j ? d.rowStarts[i][j] : d.rowStarts[j][i]); };
  auto g = [&](int i, int j) { return s->columnKept[i] && s->columnKept[j] ? at(i, j) : 0.0L; };
  // Coefficients of each aliased column on the kept columns before it.
  std::vector<long double> lambda(pc * pc, 0.0L);
  // Per kept column t: the centred kept columns q with lambda_P(t), W(t, q) =
  // m_q lambda_P(t).
  std::vector<std::vector<std::pair<int, long double>>> children(pc);
  // The expression of column q's parent over the kept columns, each
  // coefficient times f.
  auto parent_terms = [&](int q, long double f, const auto& fn) {
    for_each_parent(s, q, [&](int parent) {
      if (s->columnKept[parent]) {
        fn(parent, f);
        return;
      }
      const long double* lp = lambda.data() + static_cast<size_t>(parent) * pc;
      for (int t = 0; t < parent; ++t)
        if (lp[t] != 0) fn(t, f * lp[t]);
    });
  };
  for (int j = 0; j < p; ++j) {
    const bool centredColumn = m[j] != 0 && s->colParent[j] != -1;
    if (!s->columnKept[j]) {
      // The coefficients add terms of the covariates' distance from 0 to the
      // centred fit's, which carry its rounding (a few units of 2.2e-16 of
      // each term): what stays within that rounding of the terms' sizes is
      // a coefficient of 0 (an aliased slope of x near 1e8 on a level's
      // column kept about 1e-8 took the level's Type III row for a pivot).
      long double* l = lambda.data() + static_cast<size_t>(j) * pc;
      std::vector<long double> size(pc, 0.0L);
      for (int i = 0; i < j; ++i) {
        if (!s->columnKept[i]) continue;
        long double v = at(i, j);
        long double z = std::fabs(v);
        for (const auto& [a, la] : children[static_cast<size_t>(i)])
          if (a < j) {
            const long double term = m[a] * la * at(a, j);
            v -= term;
            z += std::fabs(term);
          }
        l[i] = v;
        size[static_cast<size_t>(i)] = z;
      }
      if (centredColumn)
        parent_terms(j, m[j], [&](int t, long double v) {
          l[t] += v;
          size[static_cast<size_t>(t)] += std::fabs(v);
        });
      for (int i = 0; i < j; ++i)
        if (std::fabs(l[i]) <= 16 * 2.220446049250313e-16L * size[static_cast<size_t>(i)]) l[i] = 0;
      continue;
    }
    if (centredColumn)
      parent_terms(j, 1.0L, [&](int t, long double v) { children[static_cast<size_t>(t)].emplace_back(j, v); });
  }
  terms->clear();
  for (int t = 0; t < p; ++t)
    for (const auto& [q, l] : children[static_cast<size_t>(t)])
      terms->push_back(KeptTerm{q, t, static_cast<double>(m[q] * l)});
  for (int i = 0; i < p; ++i) {
    double* row = out + static_cast<size_t>(i) * cc;
    if (!s->columnKept[i]) {
      for (int j = i; j < c; ++j) row[j] = d.rowStarts[i][j];
      continue;
    }
    const auto& ci = children[static_cast<size_t>(i)];
    for (int j = i; j < p; ++j) {
      if (!s->columnKept[j]) {
        row[j] = static_cast<double>(lambda[static_cast<size_t>(j) * pc + static_cast<size_t>(i)]);
        continue;
      }
      const auto& cj = children[static_cast<size_t>(j)];
      long double v = g(i, j);
      for (const auto& [a, la] : ci) v -= m[a] * la * g(a, j);
      for (const auto& [b, lb] : cj) v -= m[b] * lb * g(i, b);
      for (const auto& [a, la] : ci)
        for (const auto& [b, lb] : cj) v += static_cast<long double>(m[a]) * m[b] * la * lb * g(a, b);
      row[j] = static_cast<double>(v);
    }
    for (int y = 0; y < c - p; ++y) {
      const std::vector<DoubleDouble>& b = beta[static_cast<size_t>(y)];
      DoubleDouble v = b[static_cast<size_t>(pos[static_cast<size_t>(i)])];
      if (i == 0 && cp.HasIntercept()) v = v + cp.Shift(p + y);
      for (const auto& [a, la] : ci) {
        const DoubleDouble& ba = b[static_cast<size_t>(pos[static_cast<size_t>(a)])];
        v = v - (la == 1 ? cp.Shift(a) * ba : cp.Shift(a) * ba * static_cast<double>(la));
      }
      row[p + y] = v.hi;
    }
  }
}

}  // namespace

void lmfxswp(int k, double d, const int16_t* signs) {
  LmfState* s = lmf_state();
  GmDesign& g = s->design;
  const int c = static_cast<int>(g.columnCount);
  double* u = s->rowBuffer;
  double* v = s->depPrintInfo;
  const double r = 1.0 / d;
  for (int j = 0; j < k; ++j) u[j] = g.rowStarts[j][k];
  for (int j = k + 1; j < c; ++j) u[j] = g.rowStarts[k][j];
  u[k] = 0;
  for (int j = 0; j < k; ++j) v[j] = signs ? u[j] * r * signs[k] * signs[j] : -u[j] * r;
  v[k] = r;
  for (int j = k + 1; j < c; ++j) v[j] = g.rowStarts[k][j] * r;
  if (signs)
    for (int j = k + 1; j < c; ++j) u[j] *= signs[k] * signs[j];
  for (int j = 0; j < k; ++j) g.rowStarts[j][k] = 0;
  g.rowStarts[k][k] = r;
  for (int j = k + 1; j < c; ++j) g.rowStarts[k][j] = v[j];
  for (int i = 0; i < c; ++i) {
    if (i == k || u[i] == 0) continue;
    double* row = g.rowStarts[i];
    // row[j] - ui v[j] is row[j] + (-ui) v[j] exactly.
    zvaxpy_range(row, v, -u[i], i, c);
  }
}

namespace {

// The crossproduct pass's per-observation sums over arrays that do not
// overlap, vectorized (each element's operations the same, in the same
// order, as one at a time): the covariates' counts and sums, and the
// columns' sums, sums of squares and least and largest absolute values of
// the values x = v - shift. Built for AVX-512 and AVX2 too where the
// compiler can, with products and sums never fused, so that every build
// rounds alike.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QOR_LMFXPX_VECTOR                                                                      \
  __attribute__((target_clones("avx512f", "avx2", "default"),                                 \
                 optimize("tree-vectorize", "vect-cost-model=dynamic", "fp-contract=off")))
#else
#define QOR_LMFXPX_VECTOR
#endif
QOR_LMFXPX_VECTOR void cont_sums(
    const double* __restrict x, double* __restrict counts, double* __restrict sums, int n, double f) {
  for (int t = 0; t < n; ++t) {
    counts[t] += f;
    sums[t] += x[t] * f;
  }
}

QOR_LMFXPX_VECTOR void column_stats(
    const double* __restrict v, const double* __restrict shift, double* __restrict sums, double* __restrict ss,
    double* __restrict minAbs, double* __restrict maxAbs, int n, double w) {
  for (int t = 0; t < n; ++t) {
    const double x = v[t] - shift[t];
    sums[t] += w * x;
    ss[t] += w * x * x;
    minAbs[t] = std::min(minAbs[t], std::fabs(x));
    maxAbs[t] = std::max(maxAbs[t], std::fabs(x));
  }
}

}  // namespace


bool lmf_refuse_range(int number, const char* name) {
  LmfState* s = lmf_state();
  if (!s->design.hasByVars) {
    xpmlog(172, number, name);
    xexit(kExitOption, 0);
  }
  xpmlog(172, number == 404 ? 426 : 427, name);
  s->passStatus = -99;
  ++s->groupsSetAside;
  return true;
}

bool lmf_refuse_tiny(double largest, const char* name) {
  if (!(largest > 0) || largest * largest >= DBL_MIN / kEps13) return false;
  return lmf_refuse_range(419, name);
}

void lmfxpx() {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  const int m = static_cast<int>(d.patternYCount);
  const int c = static_cast<int>(d.columnCount);
  HostMemHandler* pp = d.patternPool;

  // 1. Sizes and work areas.
  s->ssRecordElements = static_cast<int32_t>(tri(m));
  s->ssRecordLength = 8 * s->ssRecordElements;
  s->effectSlotCount = d.effectCount + m + 1;
  int64_t size = std::max<int64_t>(tri(c) * 8 + int64_t{m} * m * 8, int64_t{p} * p * 8);
  if (d.classCount == 1)
    size = std::max<int64_t>(size, (int64_t{c + p - 1} * (p - 1) + int64_t{p} * m + p) * 8);
  size = std::max<int64_t>(size, 8);
  if (s->abase != nullptr && s->abaseSize < size) {
    vmfree_handler(s->taskPool, s->abase, -1, 4);
    s->abase = nullptr;
  }
  if (s->abase == nullptr) {
    s->abase = static_cast<uint8_t*>(lmf_alloc(s->taskPool, size));
    s->abaseSize = size;
  }
  auto dbl = [&](int64_t n) { return static_cast<double*>(lmf_alloc(pp, 8 * std::max<int64_t>(n, 1))); };
  auto i16 = [&](int64_t n) { return static_cast<int16_t*>(lmf_alloc(pp, 2 * std::max<int64_t>(n, 1))); };
  s->columnEffect = i16(c);
  s->ssReadBuffer = dbl(tri(m));
  s->ssRecordBuffer = dbl(tri(m));
  s->columnKept = reinterpret_cast<uint16_t*>(i16(c));
  s->aliasedOn = reinterpret_cast<uint16_t*>(i16(p));
  s->typeIDF = i16(s->effectSlotCount);
  s->typeIIDFWork = i16(s->effectSlotCount);
  s->typeIIDF = i16(s->effectSlotCount);
  s->typeIIIDF = i16(s->effectSlotCount);
  s->typeIVDF = i16(s->effectSlotCount);
  s->typeIVUnique = i16(s->effectSlotCount);
  s->yUncorrectedSS = dbl(m);
  // The dependents are summed about the first observation whenever the
  // model has an intercept, shown (MODEL INTERCEPT) or not.
  const bool shift = d.effectCount > 0 && !d.noIntercept;
  s->depShift = shift ? dbl(m) : nullptr;
  // With an intercept the continuous columns are centred about their means,
  // without one (and an effect of CLASS variables before them) about their
  // means against that effect's columns.
  std::optional<CentredSscp> centred;
  if (d.absorbCount == 0 && d.effectCount > 0) {
    centred.emplace(d);
    if (!centred->HasContinuousColumns()) centred.reset();
  }
  s->interceptRow = nullptr;
  s->centredRow0 = nullptr;
  s->colParent = nullptr;
  s->oneFirst = s->oneEnd = 0;
  s->uncentredRows = nullptr;
  s->centredG = nullptr;
  s->centreTerms = nullptr;
  s->centreTermCount = 0;
  s->rowBuffer = dbl(std::max<int64_t>({c, 10 * int64_t{d.effectCount} + 10, d.yCount, int64_t{d.xColumnCount}}));
  s->depPrintInfo = dbl(c);
  s->columnMinAbs = dbl(c);
  s->columnMaxAbs = dbl(c);
  s->columnSums = dbl(c);
  s->columnSS = dbl(c);
  s->sweepState = i16(std::max<int64_t>(c, d.levelSlotCount + m));
  s->sweepTarget = i16(std::max<int64_t>(c, d.levelSlotCount + m));
  s->columnTol = dbl(c);
  const int nt = d.contCount + static_cast<int>(d.productCount);
  s->contMeans = dbl(nt);
  double* counts = dbl(nt);
  double* absorbSums = dbl(c);
  // Sums of the values the column sums of squares are taken of, for the
  // tolerances.
  double* tolSums = dbl(c);
  // Weight of the observations in which each column is active (a column of
  // an effect with CLASS variables is active in its own level only).
  double* colWeights = dbl(c);
  auto* matrix = reinterpret_cast<double*>(s->abase);

  // 2. Utility files.
  lmfutop(kFitFile, -1.0, &s->fitFilePosition);
  lmfutop(kRowFile, -1.0, &s->typeIRowsPosition);
  lmfutop(kSSFile, -1.0, &s->sscpPosition);

  // 3. Column effects.
  for (int e = 0; e <= d.effectCount; ++e) {
    int first, end;
    effect_columns(d, e, &first, &end);
    for (int j = first; j < end; ++j) s->columnEffect[j] = static_cast<int16_t>(e);
  }
  for (int j = 0; j < m; ++j) s->columnEffect[p + j] = static_cast<int16_t>(d.effectCount + 1 + j);
  for (int j = 0; j < c; ++j) s->columnMinAbs[j] = DBL_MAX;

  // 4. Crossproduct pass.
  zgmacci(&d);
  zgmscpi(&d, s->columnSums, absorbSums, matrix, 'R');
  bool firstObs = true;
  const int end = d.effectCount + m + 1;
  const int firstSlot = static_cast<int>(d.firstEffect);
  // Without CLASS effects every row puts its slots in the same columns;
  // when those are consecutive, the column statistics below run over
  // plain arrays (the same operations in the same order).
  bool consecutive = d.classCount == 0 && end > firstSlot && d.effectColumn[firstSlot] >= 0;
  for (int k = firstSlot + 1; k < end && consecutive; ++k)
    consecutive = d.effectColumn[k] == d.effectColumn[firstSlot] + (k - firstSlot);
  const int q0 = consecutive ? d.effectColumn[firstSlot] : 0;
  const int width = end - firstSlot;
  // Each slot's shift for the statistics (the dependents' when centred).
  std::vector<double> slotShift(consecutive ? static_cast<size_t>(width) : 0, 0.0);
  // Under ABSORB every group's crossproducts are taken about its own means,
  // which no constant added to a column changes: a continuous effect's
  // values (active in every observation) are summed about the first
  // observation's, so that a covariate far from 0 keeps its digits.
  std::vector<double> absorbShift(d.absorbCount > 0 ? static_cast<size_t>(d.effectCount) + 1 : 0, 0.0);
  std::vector<int> shiftedSlots, crossedSlots;
  if (d.absorbCount > 0)
    for (int k = std::max(firstSlot, 1); k <= d.effectCount; ++k) {
      const ParsedEffect* e = d.effects[k];
      if (e == nullptr || e->cont_count == 0 || d.effectColumn[k] < 0) continue;
      (e->crossed_count + e->nested_count == 0 ? shiftedSlots : crossedSlots).push_back(k);
    }
  // A continuous variable crossed with CLASS variables whose levels do not
  // change within an ABSORB group is summed about the first observation's
  // value too: the constant taken off its level's column is then constant
  // within each group, which the absorption takes off anyway. (A level that
  // changes within a group would take it into the fit: such an effect is
  // summed as it is.)
  if (!crossedSlots.empty()) {
    bool nested = true;
    std::vector<int32_t> groupColumn(crossedSlots.size(), -1);
    uint32_t level = 0;
    bool first = true;
    for (zgmloli(&d, 1, 1); zgmlolc(&d); zgmloln(&d, 1, 1)) {
      zgmacc(&d);
      const uint32_t here = d.absorbLevel[d.absorbCount - 1];
      if (first || here != level) std::fill(groupColumn.begin(), groupColumn.end(), -1);
      first = false;
      level = here;
      for (size_t i = 0; i < crossedSlots.size(); ++i) {
        const int32_t q = d.effectColumn[crossedSlots[i]];
        if (groupColumn[i] < 0) groupColumn[i] = q;
        nested = nested && groupColumn[i] == q;
      }
    }
    if (nested) shiftedSlots.insert(shiftedSlots.end(), crossedSlots.begin(), crossedSlots.end());
    // Levels that change within a group: the crossproducts are accumulated
    // in double-double within the groups, and such a column is taken about
    // its mean within its level against the level's column (zgmcent).
    if (!nested) {
      centred.emplace(d);
      if (!centred->HasLevelCentring()) centred.reset();
    }
  }
  s->colShift = centred ? dbl(c) : nullptr;
  // The weight of the observations each shifted column is active in.
  std::vector<double> shiftedWeight(shiftedSlots.empty() ? 0 : static_cast<size_t>(c), 0.0);
  bool firstRow = true;
  for (zgmloli(&d, 1, 1); zgmlolc(&d); zgmloln(&d, 1, 1)) {
    zgmacc(&d);
    for (int k : shiftedSlots) {
      if (firstRow) absorbShift[static_cast<size_t>(k)] = d.effectValue[k];
      d.effectValue[k] -= absorbShift[static_cast<size_t>(k)];
      shiftedWeight[static_cast<size_t>(d.effectColumn[k])] += d.obsWeight;
    }
    firstRow = false;
    if (shift) {
      for (int j = 0; j < m; ++j) {
        double& y = d.effectValue[d.effectCount + 1 + j];
        if (firstObs) {
          s->depShift[j] = y;
          if (consecutive && centred) slotShift[static_cast<size_t>(d.effectCount + 1 + j - firstSlot)] = y;
        }
        if (!centred || d.absorbCount > 0) y -= s->depShift[j];
      }
      firstObs = false;
    }
    const double f = d.freqCount > 0 ? std::trunc(*d.freqValue) : 1.0;
    if (d.productCount == 0) {
      cont_sums(d.contValues, counts, s->contMeans, nt, f);
    } else {
      for (int t = 0; t < nt; ++t) {
        const double x = t < d.contCount ? d.contValues[t] : d.productValues[t - d.contCount];
        counts[t] += f;
        s->contMeans[t] += x * f;
      }
    }
    // (Under ABSORB the pass also keeps the absorbed effects' sums.)
    if (!centred || d.absorbCount > 0) zgmscp(&d);
    if (centred) centred->Add(&d);
    const double w = d.obsWeight;
    if (consecutive) {
      column_stats(d.effectValue + firstSlot, slotShift.data(), tolSums + q0, s->columnSS + q0, s->columnMinAbs + q0,
                   s->columnMaxAbs + q0, width, w);
      continue;
    }
    for (int k = firstSlot; k < end; ++k) {
      const int q = d.effectColumn[k];
      if (q < 0) continue;
      // The dependents' sums of squares are taken about their shifts.
      const double x = d.effectValue[k] - (centred && shift && k > d.effectCount ? s->depShift[k - d.effectCount - 1] : 0.0);
      tolSums[q] += w * x;
      s->columnSS[q] += w * x * x;
      colWeights[q] += w;
      s->columnMinAbs[q] = std::min(s->columnMinAbs[q], std::fabs(x));
      s->columnMaxAbs[q] = std::max(s->columnMaxAbs[q], std::fabs(x));
    }
  }
  const int absorbed = zgmscpe(&d);
  zgmacce(&d);
  for (int k : shiftedSlots) {
    int first, last;
    effect_columns(d, k, &first, &last);
    for (int q = first; q < last; ++q)
      s->columnSums[q] += shiftedWeight[static_cast<size_t>(q)] * absorbShift[static_cast<size_t>(k)];
  }
  // Values so large that their squares or sums leave the range of doubles
  // would give sums of squares of 0, infinity or NaN: the analysis stops (of
  // this BY group, under BY).
  for (int q = 0; q < c; ++q) {
    if (std::isfinite(s->columnSS[q]) && std::isfinite(tolSums[q])) continue;
    const int e = s->columnEffect[q];
    const ParsedEffect* pe = e <= d.effectCount ? d.effects[e] : d.yEffects[d.patternYs[e - d.effectCount - 1]];
    if (lmf_refuse_range(404, pe != nullptr ? pe->name_text : "Intercept")) return;
  }
  for (int q = 0; q < c; ++q) {
    const int e = s->columnEffect[q];
    const ParsedEffect* pe = e <= d.effectCount ? d.effects[e] : d.yEffects[d.patternYs[e - d.effectCount - 1]];
    if (lmf_refuse_tiny(s->columnMaxAbs[q], pe != nullptr ? pe->name_text : "Intercept")) return;
  }
  s->absorbedLevels = absorbed;
  // The dependents' sums of squares so far are about the first observation
  // (the shift): the uncorrected ones, which the Intercept shown (MODEL
  // INTERCEPT) puts in the overall table, add the shift back.
  const std::vector<double> firstShift(shift ? s->depShift : nullptr, shift ? s->depShift + m : nullptr);
  if (centred && d.absorbCount > 0) {
    // The column sums stay the pass's (of the values as given).
    std::vector<double> sums(static_cast<size_t>(c));
    centred->Finish(&d, sums.data(), s->colShift, s->singularTol);
  } else if (centred) {
    centred->Finish(&d, s->columnSums, s->colShift, s->singularTol);
    if (shift)
      for (int j = 0; j < m; ++j) s->depShift[j] = s->colShift[p + j];
  }

  // 5-7. Uncorrected sums of squares, tolerances, precision warning.
  const double w = d.sumWeights;
  for (int j = 0; j < m; ++j) {
    const double f = shift ? firstShift[static_cast<size_t>(j)] : 0.0;
    s->yUncorrectedSS[j] = s->columnSS[p + j] + f * (2 * tolSums[p + j] + w * f);
  }
  // A column taken about its mean within its level, or centred in extended
  // precision about its overall mean: its sum of squares about that mean is
  // the centred diagonal, which keeps its digits until the values agree in
  // about 13 digits (in double precision, values 100 + 1e-6 x lost them
  // all, and the column was taken for a constant against an absolute
  // tolerance). It is judged against the column's squared sum over the
  // level's (or all) weights.
  auto centred_tolerance = [&](int i) {
    const bool withinLevel = centred->LevelCentred(i);
    const double about = centred->At(i, i).hi;
    const double wi = colWeights[i];
    const double ref = !withinLevel ? (w != 0 ? tolSums[i] * tolSums[i] / w : 0.0)
                                    : wi > 0 ? tolSums[i] * tolSums[i] / wi : 0.0;
    if (!(about > ref * kEps13 * kEps13)) {
      s->columnTol[i] = ref > 0 ? s->singularTol * ref : s->singularTol;
      s->columnSS[i] = 0;
    } else {
      s->columnTol[i] = s->singularTol * about;
      s->columnSS[i] = about;
    }
  };
  if (d.absorbCount == 0 && d.noIntercept) {
    for (int i = 0; i < c; ++i) {
      if (w != 0 && centred && centred->Centred(i)) {
        centred_tolerance(i);
        continue;
      }
      s->columnTol[i] = s->columnSS[i] != 0 ? s->singularTol * s->columnSS[i] : s->singularTol;
    }
  } else {
    for (int i = 0; i < c; ++i) {
      const double corr = w != 0 ? tolSums[i] * tolSums[i] / w : 0.0;
      if (w != 0 && centred && centred->Centred(i)) {
        centred_tolerance(i);
        continue;
      }
      if (w == 0 || s->columnSS[i] - corr <= corr * kEps13) {
        s->columnTol[i] = s->singularTol;
        s->columnSS[i] = 0;
      } else {
        if (s->columnSS[i] < 0) s->columnSS[i] = 0;
        // A design column of continuous values is judged against its sum of
        // squares about its own mean (within its level for an effect with
        // CLASS variables): the intercept (and the level) take the mean out
        // of its pivot, so a tolerance on the uncorrected sum would alias a
        // covariate whose values lie far from 0 against their spread, and
        // a change of origin would change the fit.
        double size = s->columnSS[i];
        const int e = s->columnEffect[i];
        if (i < p && e > 0 && e <= d.effectCount && d.effects[e] != nullptr && d.effects[e]->cont_count > 0) {
          const bool classes = d.effects[e]->crossed_count + d.effects[e]->nested_count > 0;
          const double wi = classes ? colWeights[i] : w;
          if (wi > 0) {
            const double about = s->columnSS[i] - tolSums[i] * tolSums[i] / wi;
            if (about > 0) size = about;
          }
        }
        s->columnTol[i] = size != 0 ? s->singularTol * size : s->singularTol;
        s->columnSS[i] -= corr;
      }
    }
  }
  // Columns taken against others than the intercept: each one's parent
  // (a level's column; without an intercept the constant, which is the sum
  // of the columns oneFirst..oneEnd-1). The parent may be a column the
  // sweep aliases (the last level beside the intercept): the fit expresses
  // it by the kept columns (uncentred_rows).
  if (centred && (centred->HasLevelCentring() || !centred->HasIntercept())) {
    s->colParent = static_cast<int32_t*>(lmf_alloc(pp, 4 * std::max<int64_t>(c, 1)));
    for (int i = 0; i < c; ++i) {
      const int parent = centred->Parent(i);
      s->colParent[i] = parent == CentredSscp::kOne ? (centred->HasIntercept() ? 0 : kColParentOne) : parent;
    }
    int first = 0, last = 0;
    if (centred->OneColumns(&first, &last)) {
      s->oneFirst = first;
      s->oneEnd = last;
    }
  }
  if (w > 0) {
    // A column's sum of squares about its mean is inaccurate when the
    // crossproducts lose its digits: those of a column centred in extended
    // precision keep them until its values agree in about 13 digits, the
    // others (a CLASS variable crossed with a covariate, taken within its
    // level, or any column without that centring) lose them to the square
    // of the spread against the mean.
    int lastWarned = 0;
    for (int i = 0; i < c; ++i) {
      const int e = s->columnEffect[i];
      if (e <= lastWarned) continue;
      const bool classes = i < p && e > 0 && e <= d.effectCount && d.effects[e] != nullptr &&
                           d.effects[e]->cont_count > 0 && d.effects[e]->crossed_count + d.effects[e]->nested_count > 0;
      const double wi = classes ? colWeights[i] : w;
      if (!(wi > 0)) continue;
      const double corr = tolSums[i] * tolSums[i] / wi;
      // A column taken about its mean within its level holds that sum of
      // squares already.
      const bool level = centred && centred->LevelCentred(i);
      const double ss = classes && !level ? s->columnSS[i] + tolSums[i] * tolSums[i] / w - corr : s->columnSS[i];
      const double lost = centred && centred->Centred(i) ? kEps13 * kEps13 : kEps13;
      if (s->columnMaxAbs[i] != s->columnMinAbs[i] && ss < corr * lost) {
        const ParsedEffect* pe = e <= d.effectCount ? d.effects[e] : d.yEffects[d.patternYs[e - d.effectCount - 1]];
        if (pe) xpmlog(172, 105, pe->name_text);
        lastWarned = e;
      }
    }
  }

  // 8. XPX listing (column labels come from the procedure frame).
  if ((s->modelOptions & kModelXpx) && output_on(s)) matout(s, d.weightCount ? 123 : 122, 'X');

  // 9. Dependents block before any sweep; raw SSCP to file 4.
  for (int e = 0; e < s->effectSlotCount; ++e) s->typeIDF[e] = s->typeIIDFWork[e] = 0;
  s->keptColumnCount = 0;
  s->yBlock = d.rowStarts[p] + p;
  if (m > 0) std::memcpy(s->ssReadBuffer, s->yBlock, sizeof(double) * static_cast<size_t>(tri(m)));
  if (shift)
    for (int j = 0; j < m; ++j) s->columnSums[p + j] += w * s->depShift[j];
  lmf_write(kSSFile, s->columnSums + p, 8 * int64_t{m});
  lmf_write(kSSFile, s->yBlock, s->ssRecordLength);
  lmf_note(kSSFile, &s->ssPositions[1]);

  // 10. Sweep the design columns in effect order.
  const bool e1 = (s->modelOptions & kModelE1) != 0;
  const bool e2 = (s->modelOptions & kModelE2) != 0;
  // Columns before the constant's, centred against them: their Type I
  // hypotheses from the columns as given (LeadingSweep), and the Type I
  // rows of the constant's effect too (its sums of squares are the fit's:
  // the span is the same once its columns are swept).
  const int leading = centred ? centred->LeadingColumns() : 0;
  int oneFirst = 0, oneEnd = 0;
  if (leading > 0) centred->OneColumns(&oneFirst, &oneEnd);
  std::optional<LeadingSweep> lead;
  if (leading > 0) lead.emplace(s, *centred);
  for (int e = static_cast<int>(d.firstEffect); e <= d.effectCount; ++e) {
    int first, last;
    effect_columns(d, e, &first, &last);
    for (int i = first; i < last; ++i) {
      const double piv = d.rowStarts[i][i];
      s->columnMinAbs[i] = piv;
      s->columnKept[i] = 0;
      if (piv < s->columnTol[i]) {
        for (int j = i; j < c; ++j) d.rowStarts[i][j] = 0;
        for (int j = 0; j + 1 < i; ++j) {
          if (!s->columnKept[j]) continue;
          const double a = d.rowStarts[j][i];
          if (d.rowStarts[j][j] != 0 && a * a / d.rowStarts[j][j] < s->columnTol[i]) d.rowStarts[j][i] = 0;
        }
      } else {
        ++s->typeIDF[e];
        s->columnKept[i] = 1;
        ++s->keptColumnCount;
        lmfxswp(i, piv, nullptr);
      }
    }
    // Type I SSCP of e; the intercept's is made that of the unshifted values.
    std::vector<double> q;
    double d0 = 0;
    if (shift && d.absorbCount == 0 && e == 0) {
      q.resize(static_cast<size_t>(m));
      for (int j = 0; j < m; ++j) q[static_cast<size_t>(j)] = s->columnSums[p + j] - w * s->depShift[j];
      d0 = w;
    }
    // (The constant's columns only for their Type I rows.)
    if (lead && last > first && (last <= leading || (e1 && last <= oneEnd))) {
      for (int i = first; i < last; ++i)
        if (s->columnKept[i]) lead->Sweep(i);
    }
    if (lead && last > first && last <= leading) {
      const std::vector<double> rest = lead->Block(p);
      std::vector<double> drop(rest.size());
      for (size_t t = 0; t < rest.size(); ++t) drop[t] = s->ssReadBuffer[t] - rest[t];
      write_sscp(s, drop.data());
      std::copy(rest.begin(), rest.end(), s->ssReadBuffer);
      if (e1) write_type1_rows(s, e, first, last, [&](int i, int j) { return lead->At(i, j); }, false);
      continue;
    }
    write_drop(s, q.empty() ? nullptr : q.data(), d0);
    if (e1 && lead && last > first && last <= oneEnd)
      write_type1_rows(s, e, first, last, [&](int i, int j) { return lead->At(i, j); }, false);
    else if (e1 || (e2 && e == 0))
      write_type1_rows(s, e, first, last, [&](int i, int j) { return d.rowStarts[i][j]; }, true);
  }

  // 11-12. The solution refined; the intercept row of the uncentred values
  // for lmfxpxu and the listing (the matrix itself stays about the shifted
  // values, so that the Type II re-sweeps see one consistent matrix); Type I
  // terminator.
  for (int j = p; j < c; ++j) s->columnKept[j] = 1;
  if (centred) {
    std::vector<int> kept;
    for (int i = 0; i < p; ++i)
      if (s->columnKept[i]) kept.push_back(i);
    const auto beta = refine(s, *centred, kept);
    s->interceptRow = dbl(c);
    std::vector<KeptTerm> terms;
    if (s->colParent != nullptr) {
      s->uncentredRows = dbl(int64_t{p} * c);
      uncentred_rows(s, *centred, kept, beta, s->uncentredRows, &terms);
      for (int j = 0; j < c; ++j) s->interceptRow[j] = s->uncentredRows[j];
    } else {
      uncentred_intercept_row(s, *centred, kept, beta, s->interceptRow);
      if (s->columnKept[0])
        for (int q = 1; q < p; ++q)
          if (s->columnKept[q] && s->colShift[q] != 0) terms.push_back(KeptTerm{q, 0, s->colShift[q]});
    }
    s->centreTermCount = static_cast<int32_t>(terms.size());
    // (With the intercept aliased there is no centred form to offer.)
    if (s->colParent != nullptr || s->columnKept[0]) s->centreTerms = dbl(3 * static_cast<int64_t>(terms.size()));
    for (size_t k = 0; k < terms.size() && s->centreTerms != nullptr; ++k) {
      s->centreTerms[3 * k] = terms[k].q;
      s->centreTerms[3 * k + 1] = terms[k].t;
      s->centreTerms[3 * k + 2] = terms[k].w;
    }
    s->centredRow0 = dbl(c);
    for (int j = 0; j < c; ++j) s->centredRow0[j] = d.rowStarts[0][j];
    const int64_t r = static_cast<int64_t>(kept.size());
    s->centredG = dbl(tri(r));
    int64_t t = 0;
    for (size_t a = 0; a < kept.size(); ++a)
      for (size_t b = a; b < kept.size(); ++b) s->centredG[t++] = d.rowStarts[kept[a]][kept[b]];
  }
  if ((s->modelOptions & kModelInverse) && output_on(s))
    matout(s, (s->keptColumnCount == p ? 124 : 126) + (d.weightCount ? 1 : 0), 'I');
  if (e1 || e2) {
    ItemHeader t{c + 1, -1, -1, 0, 1};
    lmf_write(kRowFile, &t, sizeof t);
  }
  if ((s->modelOptions & kModelTolerance) && output_on(s)) tolerances(s);
  lmfxpxu(absorbed, counts, centred ? &*centred : nullptr);
}

void lmfxpxu(int absorbedLevels, const double* counts, const CentredSscp* centred) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  const int m = static_cast<int>(d.patternYCount);
  const int c = static_cast<int>(d.columnCount);
  const int kept = s->keptColumnCount;
  std::vector<double> row(static_cast<size_t>(std::max(p, kept)) + 1);

  // Row i of the swept matrix in the uncentred parametrization.
  auto urow = [&](int i) -> const double* {
    if (s->uncentredRows != nullptr) return s->uncentredRows + static_cast<size_t>(i) * static_cast<size_t>(c);
    if (i == 0 && s->interceptRow != nullptr) return s->interceptRow;
    return d.rowStarts[i];
  };

  // 1. Solution chain.
  lmf_note(kFitFile, &s->solutionRowsPosition);
  const bool shifted = s->depShift != nullptr && d.absorbCount == 0 && d.firstEffect == 0;
  for (int j = 0; j < m; ++j) {
    int r = 0;
    for (int i = 0; i < p; ++i)
      if (s->columnKept[i])
        row[static_cast<size_t>(r++)] = s->uncentredRows != nullptr ? urow(i)[p + j]
                                        : i == 0 && s->interceptRow != nullptr
                                            ? s->interceptRow[p + j]
                                            : d.rowStarts[i][p + j] + (i == 0 && shifted ? s->depShift[j] : 0.0);
    lmf_write_row(kFitFile, ItemHeader{j, 0, kept, 0, 3}, row.data());
  }
  ItemHeader term{m + 1, -1, -1, 0, 3};
  lmf_write(kFitFile, &term, sizeof term);

  // 2. Generalized inverse of the kept columns.
  lmf_note(kFitFile, &s->inverseRowsPosition);
  int r = 0;
  for (int i = 0; i < p; ++i) {
    if (!s->columnKept[i]) continue;
    int t = r;
    for (int j = i; j < p; ++j)
      if (s->columnKept[j]) row[static_cast<size_t>(t++)] = urow(i)[j];
    lmf_write_row(kFitFile, ItemHeader{r, r, t, 0, 1}, row.data());
    ++r;
  }
  term = ItemHeader{c + 1, -1, -1, 0, 1};
  lmf_write(kFitFile, &term, sizeof term);

  // 3. Estimability rows.
  lmf_note(kFitFile, &s->estimRowsPosition);
  for (int i = 0; i < p; ++i) s->aliasedOn[i] = 1;
  // A coefficient of column j on column i counts when it carries more than
  // the tolerance of column j's size, whatever the columns' units (one on a
  // column in units of 1e-12 was dropped against an absolute tolerance).
  std::vector<double> size(static_cast<size_t>(p));
  for (int i = 0; i < p; ++i) size[static_cast<size_t>(i)] = lmf_column_size(s, i);
  for (int i = 0; i < p; ++i) {
    if (!s->columnKept[i]) continue;
    std::fill(row.begin(), row.end(), 0.0);
    row[static_cast<size_t>(i)] = 1.0;
    int end = i + 1;
    for (int j = i + 1; j < p; ++j) {
      if (s->columnKept[j]) continue;
      row[static_cast<size_t>(j)] = urow(i)[j];
      if (!znegligible(row[static_cast<size_t>(j)] * size[static_cast<size_t>(i)], size[static_cast<size_t>(j)],
                       s->singularTol))
        end = j + 1;
    }
    s->aliasedOn[i] = end > i + 1 ? 1 : 0;
    lmf_write_row(kFitFile, ItemHeader{i, i, end, 0, 4}, row.data());
  }
  term = ItemHeader{c + 1, -1, -1, 0, 4};
  lmf_write(kFitFile, &term, sizeof term);
  lmf_note(kFitFile, &s->scratchPosition);

  // 4-5. Error df, means of the continuous terms.
  s->errorDF = static_cast<int32_t>(d.yUsedCount[d.patternYs[0]]) - kept - absorbedLevels;
  for (int t = 0; t < d.contCount + static_cast<int>(d.productCount); ++t)
    if (counts[t] > 0) s->contMeans[t] /= counts[t];

  // 6. Error SSCP. A residual sum of squares is taken for 0 only below what
  // the arithmetic resolves: the sweep leaves it with an error of a few
  // roundoffs of the dependent's own sum of squares, so a small residual
  // beside a large spread between groups (values at 0 and at 5000 with
  // noise of 0.1) is kept.
  lmf_note(kSSFile, &s->ssPositions[0]);
  zcmprss(s->yBlock, s->ssRecordBuffer, m);
  for (int j = 0; j < m; ++j) {
    double& diag = s->ssRecordBuffer[j * (j + 1) / 2 + j];
    if (diag < zreltol(kEps13, s->columnSS[p + j])) diag = 0;
  }
  lmf_write(kSSFile, s->ssRecordBuffer, s->ssRecordLength);

  // 7. Type II.
  if (s->ssTypes[0] & 0x20) type2(s, centred);

  // 8. Positions for the hypothesis steps.
  lmf_note(kRowFile, &s->typeRowsPosition);
  s->statementRowsPosition = s->typeRowsPosition;
  s->statementRowsEnd = s->typeRowsPosition;
  lmf_note(kSSFile, &s->ssPositions[3]);
  s->contrastSSPosition = s->ssPositions[3];
  lmf_note(kFitFile, &s->outstatRowsPosition);
}

double lmf_column_size(const LmfState* s, int i) {
  const double w = s->design.sumWeights;
  if (s->columnEffect[i] == 0 && w > 0) return std::sqrt(w);
  const double t = s->singularTol > 0 ? s->columnTol[i] / s->singularTol : 0.0;
  return t > 0 && std::isfinite(t) ? std::sqrt(t) : 1.0;
}

bool lmf_kept_centring(KeptCentring* k) {
  const LmfState* s = lmf_state();
  const GmDesign& d = s->design;
  if (s->centredG == nullptr || s->centreTerms == nullptr || s->columnKept == nullptr) return false;
  const int p = static_cast<int>(d.xColumnCount);
  std::vector<int> pos(static_cast<size_t>(p), -1);
  int r = 0;
  for (int i = 0; i < p; ++i)
    if (s->columnKept[i]) pos[static_cast<size_t>(i)] = r++;
  k->terms.clear();
  for (int32_t n = 0; n < s->centreTermCount; ++n) {
    const int q = static_cast<int>(s->centreTerms[3 * n]), t = static_cast<int>(s->centreTerms[3 * n + 1]);
    const int pq = pos[static_cast<size_t>(q)], pt = pos[static_cast<size_t>(t)];
    if (pq < 0 || pt < 0) return false;
    k->terms.push_back(KeptTerm{pq, pt, s->centreTerms[3 * n + 2]});
  }
  k->g.assign(s->centredG, s->centredG + tri(r));
  return true;
}

void lmf_centre_row(const KeptCentring& k, double* row, int r) {
  (void)r;
  // The columns t are never centred themselves: each term reads L_t as given.
  for (const KeptTerm& term : k.terms)
    if (row[term.t] != 0) row[term.q] -= row[term.t] * term.w;
}

void lmf_centre_solution(const KeptCentring& k, double* solution, int r, int m) {
  std::vector<long double> sum(static_cast<size_t>(r));
  for (int y = 0; y < m; ++y) {
    double* b = solution + static_cast<size_t>(y) * r;
    for (int i = 0; i < r; ++i) sum[static_cast<size_t>(i)] = b[i];
    for (const KeptTerm& term : k.terms) sum[static_cast<size_t>(term.t)] += static_cast<long double>(term.w) * b[term.q];
    for (int i = 0; i < r; ++i)
      if (sum[static_cast<size_t>(i)] != b[i]) b[i] = static_cast<double>(sum[static_cast<size_t>(i)]);
  }
}
