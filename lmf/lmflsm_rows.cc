// LS-mean coefficient rows over the LMF design and the LS-means they give.
// FormL shows the design to zlsmean through an LsmModelView (one block per
// effect, intercept first when the model has one), with covariates at their
// means or at the AT values and, for OM and BYLEVEL, margins from a pass
// over the observations. CheckEstim tests each row against the estimability
// rows of the fit; ComputeLSMean forms the means and L G L'.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/zlsmean.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "lmf/lmflsm.h"
#include "lmf/lmfxpx.h"
#include "lmf/zgmacc.h"

namespace {

const ParsedEffect* block_effect(const LsmEffectAccess* b) { return static_cast<const ParsedEffect*>(b->effect); }

int effect_columns(const LsmEffectAccess* b, int query) {
  const EffectDesign* ed = lsm_design(block_effect(b));
  if (query == 0) return ed->columnCount;
  if (query == 1) return ed->firstColumn;
  return 0;
}

// End of the nesting group that starts at column s: the first later column
// whose nesting variables' levels differ.
int nest_group_end(const LsmEffectAccess* b, int s) {
  const ParsedEffect* e = block_effect(b);
  const EffectDesign* ed = lsm_design(e);
  if (e->nested_count == 0 || ed->blockKeys == nullptr) return ed->columnCount;
  const int k = lsm_class_count(e);
  const uint16_t* base = ed->blockKeys + static_cast<size_t>(s) * k + e->crossed_count;
  int r = s + 1;
  while (r < ed->columnCount &&
         std::memcmp(ed->blockKeys + static_cast<size_t>(r) * k + e->crossed_count, base,
                     sizeof(uint16_t) * static_cast<size_t>(e->nested_count)) == 0)
    ++r;
  return r;
}

int model_number(const LsmModelView*, int query) {
  const GmDesign& d = lmf_state()->design;
  if (query == 0) return d.effectCount + (d.firstEffect == 0 ? 1 : 0);
  if (query == 1) return static_cast<int>(d.xColumnCount);
  return 0;
}

int model_option(const LsmModelView*, int option) {
  return option == 2 ? (lmf_state()->design.firstEffect != 0 ? 1 : 0) : 0;
}

// Level index of class variable k of effect e in column col.
int key_of(const ParsedEffect* e, int col, int k) {
  const EffectDesign* ed = lsm_design(e);
  if (ed->blockKeys == nullptr) return col;
  return ed->blockKeys[static_cast<size_t>(col) * lsm_class_count(e) + k];
}

// 1 when the two effects agree on every class variable they share.
int compatible(const LsmEffectAccess* target, int row, const LsmEffectAccess* other, int col) {
  const ParsedEffect* t = block_effect(target);
  const ParsedEffect* o = block_effect(other);
  const int nt = lsm_class_count(t), no = lsm_class_count(o);
  if (nt == 0 || no == 0) return 1;
  for (int i = 0; i < nt; ++i) {
    const int v = lsm_class_var(t, i);
    for (int q = 0; q < no; ++q)
      if (lsm_class_var(o, q) == v && key_of(t, row, i) != key_of(o, col, q)) return 0;
  }
  return 1;
}

}  // namespace

void FormL(double* L, int nLevels, int effectIndex, const double* at, int margins, int bylevel) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  const int first = d.firstEffect != 0 ? 1 : 0;
  const int n = d.effectCount + 1 - first;

  std::vector<LsmEffectAccess> blocks(static_cast<size_t>(n));
  std::vector<double> weights(static_cast<size_t>(n), 1.0);
  if (d.contCount > 0 && s->contMeans != nullptr)
    std::memcpy(d.contValues, s->contMeans, sizeof(double) * (static_cast<size_t>(d.contCount) + d.productCount));
  for (int j = 0; j < n; ++j) {
    ParsedEffect* e = d.effects[first + j];
    blocks[static_cast<size_t>(j)] = LsmEffectAccess{effect_columns, nest_group_end, e};
    if (e->cont_count == 0 || bylevel) continue;
    if (at != nullptr) {
      double w = 1.0;
      for (int c = 0; c < e->cont_count; ++c) w *= at[e->var_list[c]];
      weights[static_cast<size_t>(j)] = w;
    } else {
      const EffectDesign* ed = lsm_design(e);
      weights[static_cast<size_t>(j)] = ed->valueSlot != nullptr ? *ed->valueSlot : 1.0;
    }
  }
  LsmModelView view{blocks.data(), model_number, model_option, &d};
  const int target = effectIndex - first;
  const EffectDesign* ted = d.effectDesign[effectIndex];

  std::vector<double> sums;
  if (margins || bylevel) {
    std::vector<double> totals(static_cast<size_t>(nLevels), 0.0), row(static_cast<size_t>(p));
    if (bylevel)
      std::fill(L, L + static_cast<size_t>(nLevels) * p, 0.0);
    else
      sums.assign(static_cast<size_t>(p), 0.0);
    zgmacci(&d);
    for (zgmloli(&d, 0, 0); zgmlolc(&d); zgmloln(&d, 0, 0)) {
      if (zgmacc(&d) & 4) continue;
      if (qor_is_missing(d.obsWeight)) d.obsWeight = 0;
      const int level = d.effectColumn[effectIndex] - ted->firstColumn;
      if (level < 0 || level >= nLevels) continue;
      std::fill(row.begin(), row.end(), 0.0);
      for (int j = 0; j < n; ++j) {
        const int e = first + j;
        const int col = d.effectColumn[e];
        if (col < 0 || col >= p) continue;
        // Without BYLEVEL a covariate column counts the observation once, so
        // that its margin is the total weight whatever the covariate's sign.
        row[static_cast<size_t>(col)] = !bylevel && d.effects[e]->cont_count > 0 ? 1.0 : d.effectValue[e];
      }
      const double w = d.obsWeight;
      totals[static_cast<size_t>(level)] += w;
      double* acc = bylevel ? L + static_cast<size_t>(level) * p : sums.data();
      for (int c = 0; c < p; ++c) acc[c] += w * row[static_cast<size_t>(c)];
    }
    if (bylevel) {
      for (int l = 0; l < nLevels; ++l) {
        const double t = totals[static_cast<size_t>(l)];
        if (t == 0) continue;
        for (int c = 0; c < p; ++c) L[static_cast<size_t>(l) * p + c] /= t;
      }
      return;
    }
  }
  std::fill(L, L + static_cast<size_t>(nLevels) * p, 0.0);
  zlsmean(L, &view, target, weights.data(), margins ? sums.data() : nullptr, compatible);
}

int CheckEstim(const double* L, double* const* estimRows, int nRows, double tol, int32_t* flags) {
  const LmfState* s = lmf_state();
  const int p = static_cast<int>(s->design.xColumnCount);
  // With columns taken about their means the deviation and the coefficient
  // are judged in that parametrization (lmf_centre_full_row): a coefficient
  // on a covariate near 1e6 does not let a deviation of 0.4 pass. A
  // deviation within the rounding of the uncentred sums (2.2e-13 of the
  // coefficient) is none.
  constexpr double kEps13 = 2.220446049250314e-13;
  const bool centred = s->colShift != nullptr;
  std::vector<double> dev(static_cast<size_t>(p)), coef(static_cast<size_t>(p));
  int count = 0;
  for (int r = 0; r < nRows; ++r) {
    const double* l = L + static_cast<size_t>(r) * p;
    for (int j = 0; j < p; ++j) {
      double sum = 0;
      for (int k = 0; k <= j; ++k)
        if (estimRows[k] != nullptr) sum += l[k] * estimRows[k][j];
      dev[static_cast<size_t>(j)] = l[j] - sum;
      coef[static_cast<size_t>(j)] = l[j];
    }
    if (centred) {
      lmf_centre_full_row(s, coef.data());
      lmf_centre_full_row(s, dev.data());
    }
    int flagged = 0;
    for (int j = 0; j < p && !flagged; ++j) {
      const double c = coef[static_cast<size_t>(j)];
      const double threshold = c == 0 ? tol : tol * std::fabs(c);
      const double rounding = centred ? kEps13 * std::fabs(l[j]) : 0.0;
      if (std::fabs(dev[static_cast<size_t>(j)]) > std::max(threshold, rounding)) flagged = 1;
    }
    flags[r] = flagged;
    count += flagged;
  }
  return count;
}

double QProd(const double* x, const double* y, const double* G, int m) {
  double sum = 0;
  const double* row = G;  // row i holds columns i .. m-1
  for (int i = 0; i < m; ++i) {
    const int rest = m - i - 1;
    if (x == y) {
      sum += x[i] * x[i] * row[0] + 2 * x[i] * zinner(x + i + 1, row + 1, rest);
    } else {
      sum += x[i] * y[i] * row[0] + x[i] * zinner(y + i + 1, row + 1, rest) + y[i] * zinner(x + i + 1, row + 1, rest);
    }
    row += m - i;
  }
  if (x == y && sum < 0) return 0;
  return sum;
}

void GetDiag(const double* packed, int n, double* diag) {
  for (int i = 0; i < n; ++i) diag[i] = packed[i * (i + 1) / 2 + i];
}

double ComputeLSMean(LsmEffectWork* w, const int32_t* flags) {
  LmfState* s = lmf_state();
  const GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  const int r = s->keptColumnCount;
  const int q = static_cast<int>(d.patternYCount);
  const int n = w->nLevels;
  const double missing = qor_missing_value('.');
  for (int i = 0; i < n * q; ++i) w->means[i] = missing;
  for (int l = 0; l < n; ++l) {
    double* row = w->rows + static_cast<size_t>(l) * p;
    int at = 0;
    for (int c = 0; c < p; ++c)
      if (s->columnKept[c]) row[at++] = row[c];
  }
  for (int l = 0; l < n; ++l) {
    if (flags[l]) continue;
    const double* row = w->rows + static_cast<size_t>(l) * p;
    for (int y = 0; y < q; ++y) w->means[l * q + y] = zinner(row, w->solution + static_cast<size_t>(y) * r, r);
  }
  double largest = 0;
  // The variances from the rows in the parametrization of w->ginv.
  std::vector<double> centred;
  const double* vrows = w->rows;
  if (w->centring != nullptr && (w->pdiff || w->tdiff || w->covOut || w->cl || w->stderrOn || w->out)) {
    centred.assign(w->rows, w->rows + static_cast<size_t>(n) * p);
    for (int l = 0; l < n; ++l) lmf_centre_row(*w->centring, centred.data() + static_cast<size_t>(l) * p, r);
    vrows = centred.data();
  }
  if (w->pdiff || w->tdiff || w->covOut || w->cl) {
    std::fill(w->var, w->var + n, 0.0);
    std::fill(w->cov, w->cov + static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    size_t at = 0;
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j, ++at) {
        if (flags[i] || flags[j]) continue;
        const double* ri = vrows + static_cast<size_t>(i) * p;
        const double* rj = vrows + static_cast<size_t>(j) * p;
        w->cov[at] = QProd(rj, i == j ? rj : ri, w->ginv, r);
        if (i == j) w->var[i] = w->cov[at];
      }
  } else if (w->stderrOn || w->out) {
    std::fill(w->var, w->var + n, 0.0);
    for (int l = 0; l < n; ++l)
      if (!flags[l]) {
        const double* row = vrows + static_cast<size_t>(l) * p;
        w->var[l] = QProd(row, row, w->ginv, r);
      }
  } else {
    return 0;
  }
  for (int l = 0; l < n; ++l) largest = std::max(largest, w->var[l]);
  return largest;
}
