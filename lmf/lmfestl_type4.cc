// Type IV estimable functions of one effect. Each initial row of the effect
// is turned into a function free of the parameters of effects that do not
// contain the effect; the coefficient of each level of the effect is spread
// equally over the cells of the containing effects that share the level,
// the containing effects with the most CLASS variables first.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "lmf/lmfestl.h"
#include "lmf/lmfutop.h"

namespace {

const ParsedEffect* effect_of(const GmDesign& d, int e) { return e >= 0 && e <= d.effectCount ? d.effects[e] : nullptr; }
int class_count(const ParsedEffect* pe) { return pe ? pe->crossed_count + pe->nested_count : 0; }

// Last active row q in [lo, hi], q != skip and outside [outFirst, outEnd),
// with |H[q][j]| weighed by the columns' sizes > zeta; -1 when none.
int last_row(const EstlView* v, int lo, int hi, int skip, int outFirst, int outEnd, int j) {
  for (int q = hi; q >= lo; --q) {
    if (q == skip || !v->active[static_cast<size_t>(q)]) continue;
    if (q >= outFirst && q < outEnd) continue;
    if (std::fabs(v->rows[static_cast<size_t>(q)][j]) * lmf_coef_weight(v->s, q, j) > v->s->zeta) return q;
  }
  return -1;
}

}  // namespace

int SetLevel(const EstlView* v, int containing, int column, int contained) {
  const GmDesign& d = v->s->design;
  const ParsedEffect* big = effect_of(d, containing);
  const ParsedEffect* small = effect_of(d, contained);
  const int ns = class_count(small);
  if (ns == 0) return 0;
  const int nb = class_count(big);
  const EffectDesign* bd = d.effectDesign[containing];
  const EffectDesign* sd = d.effectDesign[contained];
  std::vector<uint16_t> tuple(static_cast<size_t>(ns));
  for (int i = 0; i < ns; ++i) {
    const int16_t var = small->var_list[small->cont_count + i];
    const int at = zlstmem(big->var_list + big->cont_count, nb, &var, 2);
    if (at >= nb) return sd->columnCount;
    tuple[static_cast<size_t>(i)] = bd->blockKeys ? bd->blockKeys[static_cast<size_t>(column) * nb + at]
                                                  : static_cast<uint16_t>(column);
  }
  for (int c = 0; c < sd->columnCount; ++c) {
    bool same = true;
    for (int i = 0; i < ns && same; ++i) {
      const uint16_t key = sd->blockKeys ? sd->blockKeys[static_cast<size_t>(c) * ns + i] : static_cast<uint16_t>(c);
      same = key == tuple[static_cast<size_t>(i)];
    }
    if (same) return c;
  }
  return sd->columnCount;
}

void pivot(EstlView* v, int r, int c) {
  double* pr = v->rows[static_cast<size_t>(r)];
  const double d = pr[c];
  if (d == 0.0) return;
  zvscl11(pr, pr, v->n, 1.0 / d);
  for (int i = 0; i < v->n; ++i) {
    if (i == r || !v->active[static_cast<size_t>(i)]) continue;
    double* pi = v->rows[static_cast<size_t>(i)];
    if (std::fabs(pi[c]) * lmf_coef_weight(v->s, i, c) > v->s->zeta) zvaxpy(pi, pi, pr, v->n, -pi[c]);
    pi[c] = 0.0;
  }
  v->active[static_cast<size_t>(r)] = 0;
}

int type4(EstlView* v, int e) {
  LmfState* s = v->s;
  const GmDesign& d = s->design;
  const int n = v->n;
  const int last = d.effectCount;
  const double zeta = s->zeta;
  const int fe = d.effectDesign[e]->firstColumn;
  const int ee = fe + d.effectDesign[e]->columnCount;
  auto H = [&](int i, int j) -> double& { return v->rows[static_cast<size_t>(i)][j]; };
  auto active = [&](int i) -> int16_t& { return v->active[static_cast<size_t>(i)]; };
  auto level = [&](int j) -> int16_t& { return v->levelMap[static_cast<size_t>(j)]; };

  // 1-2. Levels of the containing effects' cells.
  v->levelMap.assign(static_cast<size_t>(n), -1);
  v->order.assign(static_cast<size_t>(last) + 1, 0);
  v->order[static_cast<size_t>(e)] = static_cast<int16_t>(class_count(effect_of(d, e)));
  for (int k = 1; k <= last; ++k) {
    if (k == e || EffectCompare(v, k, e) != 1) continue;
    v->order[static_cast<size_t>(k)] = static_cast<int16_t>(class_count(effect_of(d, k)));
    const int fk = d.effectDesign[k]->firstColumn;
    for (int j = 0; j < d.effectDesign[k]->columnCount; ++j) level(fk + j) = static_cast<int16_t>(SetLevel(v, k, j, e));
  }
  // 3.
  v->header.kind = 4;
  v->header.tag = e;
  const int ord = v->order[static_cast<size_t>(e)];
  v->order[static_cast<size_t>(e)] = 0;
  s->typeIVUnique[e] = 1;
  // 4.
  int lo = -1, hi = -1;
  for (int i = 0; i < n; ++i)
    if (active(i)) {
      if (lo < 0) lo = i;
      hi = i;
    }
  if (lo < 0) return 0;
  // 5.
  if (lo >= fe && hi < ee) return writeh(v, kRowFile);
  // 6.
  v->rowList.clear();
  for (int j = fe; j < ee; ++j)
    if (active(j)) v->rowList.push_back(static_cast<int16_t>(j));
  if (v->rowList.empty()) {
    estl_clear(v);
    return 0;
  }
  for (int c = fe; c < ee; ++c) level(c) = static_cast<int16_t>(c - fe);
  if (v->rowList.size() > 1) v->savedLevelMap = v->levelMap;
  int written = 0;
  for (size_t t = 0; t < v->rowList.size(); ++t) {
    const int r = v->rowList[t];
    // a.
    if (t > 0) {
      LoadH(v);
      v->levelMap = v->savedLevelMap;
    }
    // b.
    for (int j = fe; j < ee; ++j)
      if (j != r) active(j) = 0;
    // c. Levels absent from this function take their cells out of play.
    for (int c = fe; c < ee; ++c) {
      const int l = level(c);
      if (std::fabs(H(r, c)) * lmf_coef_weight(s, r, c) > zeta) continue;
      H(r, c) = 0;
      level(c) = -1;
      if (l < 0) continue;
      for (int j = 0; j < n; ++j) {
        if (level(j) != l) continue;
        const int q = last_row(v, lo, hi, r, 0, 0, j);
        if (q >= 0) pivot(v, q, j);
        level(j) = -1;
      }
    }
    // d. A cell that no row reaches leaves the function not unique.
    for (int j = 0; j < n; ++j) {
      if ((j >= fe && j < ee) || level(j) < 0) continue;
      if (last_row(v, lo, hi, -1, 0, 0, j) < 0) {
        level(j) = -1;
        s->typeIVUnique[e] = 0;
      }
    }
    // e.
    int maxorder = 0;
    for (int k = 1; k <= last; ++k) maxorder = std::max<int>(maxorder, v->order[static_cast<size_t>(k)]);
    int count = 0;
    for (int i = lo; i <= hi; ++i) count += active(i) ? 1 : 0;
    // f. Spread each level's coefficient over the cells of the containing
    // effects, the largest first.
    for (; maxorder > ord && count > 1; --maxorder) {
      for (int k = 1; k <= last; ++k) {
        if (v->order[static_cast<size_t>(k)] != maxorder) continue;
        const int fk = d.effectDesign[k]->firstColumn;
        const int ek = fk + d.effectDesign[k]->columnCount;
        for (int c = fe; c < ee; ++c) {
          const int l = level(c);
          if (l < 0) continue;
          int cells = 0;
          for (int j = fk; j < ek; ++j) cells += level(j) == l ? 1 : 0;
          const double share = cells > 0 ? H(r, c) / cells : 0.0;
          for (int j = fk; j < ek; ++j) {
            if (level(j) != l) continue;
            const int q = last_row(v, lo, hi, -1, fe, ee, j);
            if (q < 0) continue;
            pivot(v, q, j);
            zvaxpy(v->rows[static_cast<size_t>(r)], v->rows[static_cast<size_t>(r)], v->rows[static_cast<size_t>(q)], n,
                   share);
            --count;
          }
        }
      }
    }
    // g.
    for (int i = 0; i < n; ++i) active(i) = i == r ? 1 : 0;
    written += writeh(v, kRowFile);
  }
  return written;
}
