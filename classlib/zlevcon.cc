// CONTRAST and ESTIMATE rows: effect names, coefficients with fill-in over
// containing effects, and estimability against the fit's alias matrix.
#include "classlib/zlevcon.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/xsparse.h"
#include "classlib/zlevfit.h"
#include "classlib/zlevint.h"
#include "frame/services.h"
#include "frame/strings.h"

namespace {

using qor::lev::alloc_array;

// Spreads E's coefficients in row over the columns of F, which contains E:
// each coefficient of an E combination is divided equally among the F
// combinations that agree with it on E's CLASS variables.
void Fillin(const LevModel* m, double* row, const LevEffect& f, const LevEffect& e) {
  if (f.n_columns <= 0) return;
  if (e.n_class == 0) {
    // An effect without CLASS variables has a single coefficient, split equally over F: a
    // coefficient 1 with 4 columns in F gives a share of 0.25.
    zvsca11(row + f.first_column, row + f.first_column, f.n_columns, row[e.first_column] / f.n_columns);
    return;
  }
  // pe and pf receive the matching positions of the CLASS variables that E and F share; the
  // product of the two counts bounds the number of pairs.
  std::vector<int> pe(static_cast<size_t>(e.n_class) * f.n_class), pf(pe.size());
  const int pairs = zlstjn(e.class_vars, e.n_class, pe.data(), f.class_vars, f.n_class, pf.data(), sizeof(int32_t));
  if (e.combos == nullptr || f.combos == nullptr) return;
  for (int r = 0; r < e.n_combos; ++r) {
    const int32_t* er = e.combos + static_cast<size_t>(r) * e.n_class;
    std::vector<int> match;
    for (int c = 0; c < f.n_combos; ++c) {
      const int32_t* fr = f.combos + static_cast<size_t>(c) * f.n_class;
      bool agree = true;
      for (int k = 0; k < pairs && agree; ++k) agree = er[pe[k]] == fr[pf[k]];
      if (agree) match.push_back(c);
    }
    if (match.empty()) continue;
    // The divisor counts the F combinations that exist, not all possible ones: a coefficient 1
    // whose level occurs in 3 of them adds 1/3 to each. Adding rather than assigning lets several
    // listed effects contribute to one F.
    const double share = row[e.first_column + r] / static_cast<double>(match.size());
    if (share == 0.0) continue;
    for (int c : match) row[f.first_column + c] += share;
  }
  (void)m;
}

int shared_classes(const LevEffect& a, const LevEffect& b) {
  return zlstjn(a.class_vars, a.n_class, nullptr, b.class_vars, b.n_class, nullptr, sizeof(int32_t));
}

}  // namespace

void zlevcnx(LevConRequest* rq, ParsedEffect* const* terms) {
  const LevModel* m = rq->model;
  rq->effect = alloc_array<int16_t>(rq->pool, rq->n_terms);
  for (int t = 0; t < rq->n_terms; ++t) {
    const char* text = terms[t]->name_text;
    const int len = terms[t]->name_length;
    int found = m->n_effects;
    // The first match ends the search. Without one, found stays at n_effects, which zlevcon
    // refuses.
    for (int e = 0; e < m->n_effects && found == m->n_effects; ++e) {
      const char* name = m->effects[e].name;
      const int nlen = wzstlen(name);
      const bool same = (nlen == len && wzstcmn(name, nlen, text, len, 0) == 0) ||
                        (wzstrip(name, nlen) == wzstrip(text, len) && wzstcmn(name, nlen, text, len, 0) == 0);
      if (same) found = e;
    }
    rq->effect[t] = static_cast<int16_t>(found);
  }
}

LevLMatrix* zlevcon(LevConRequest* rq) {
  LevModel* m = rq->model;
  for (int t = 0; t < rq->n_terms; ++t) {
    const int e = rq->effect[t];
    if (e < 0 || e >= m->n_effects || m->effects[e].n_columns < 1) return nullptr;
  }
  // Per-term counts from the cumulative ends (the request keeps its ends).
  std::vector<int> count(rq->n_terms), start(rq->n_terms);
  // Terms past n_coef_end get no coefficients: ends 2, 5 with three terms give start 0, 2, 5 and
  // count 2, 3, 0.
  for (int t = 0, prev = 0; t < rq->n_terms; ++t) {
    const int end = t < rq->n_coef_end ? rq->coef_end[t] : prev;
    start[t] = prev;
    count[t] = end - prev;
    prev = end;
  }
  const int nrows = rq->row_end != nullptr ? rq->n_rows : 1;
  const int ncol = m->n_columns;
  auto* l = alloc_array<LevLMatrix>(rq->pool, 1);
  l->model = m;
  l->n_rows = nrows;
  // Only columns of listed effects are assigned below and fill-in adds to the others, so this
  // block has to start as zeros.
  l->rows = alloc_array<double>(rq->pool, static_cast<size_t>(nrows) * ncol);
  std::vector<char> listed(m->n_effects);
  // t runs on across the rows because row_end is cumulative: ends 2, 3 give terms 0 and 1 to row 0
  // and term 2 to row 1.
  int t = 0;
  for (int i = 0; i < nrows; ++i) {
    double* row = l->rows + static_cast<size_t>(i) * ncol;
    std::fill(listed.begin(), listed.end(), 0);
    const int last = rq->row_end != nullptr ? rq->row_end[i] : rq->n_terms;
    for (; t < last; ++t) {
      const LevEffect& eff = m->effects[rq->effect[t]];
      listed[rq->effect[t]] = 1;
      int n = count[t];
      // Extra values would otherwise run into the columns that follow this effect's own.
      if (n > eff.n_columns) {
        xpmlog(172, 236, wzstlen(eff.name), eff.name);
        n = eff.n_columns;
      }
      for (int k = 0; k < n; ++k) row[eff.first_column + k] = rq->coef[start[t] + k];
    }
    if (rq->fill_in == 0) continue;
    for (int e = 0; e < m->n_effects; ++e) {
      if (!listed[e]) continue;
      const LevEffect& ee = m->effects[e];
      for (int f = 0; f < m->n_effects; ++f) {
        if (listed[f] || zlevefc(&ee, &m->effects[f]) != -1) continue;
        bool covered = false;
        // E is not spread over F when a listed effect containing E shares more CLASS variables
        // with F than E has. With A and A*B listed, A*B*C is filled from A*B alone, since 2 shared
        // variables exceed A's 1; otherwise A would be counted twice.
        for (int g = 0; g < m->n_effects && !covered; ++g)
          covered = listed[g] && g != e && zlevefc(&m->effects[g], &ee) == 1 &&
                    shared_classes(m->effects[g], m->effects[f]) > ee.n_class;
        if (!covered) Fillin(m, row, m->effects[f], ee);
      }
    }
  }
  return l;
}

int zlevcke(const LevLMatrix* l, const void* h, double tol, int* flags) {
  const int n = l->model->n_columns;
  if (h == nullptr) {
    for (int i = 0; i < l->n_rows; ++i) flags[i] = 1;
    return l->n_rows;
  }
  const double* alias = static_cast<const LevSweepRecord*>(h)->alias;
  int bad = 0;
  for (int i = 0; i < l->n_rows; ++i) {
    const double* row = l->rows + static_cast<size_t>(i) * n;
    double scale = n > 0 ? zvamx(row, n) : 0.0;
    // A zero row would make the tolerance zero, so tol is then taken as absolute.
    if (!(scale > 0)) scale = 1.0;
    flags[i] = 0;
    for (int j = 0; j < n && flags[i] == 0; ++j) {
      // An estimable row reproduces itself when multiplied by the alias matrix. If alias column 2
      // is (1, -1, 0), row (0, 1, -1) gives -1 - (-1) = 0 and passes, while (0, 1, 0) gives 0 -
      // (-1) = 1 and is flagged. Only rows 0 to j of the alias column enter the product.
      const double d = row[j] - zvdotj1(alias + j, n, row, j + 1);
      if (std::fabs(d) > tol * scale) flags[i] = 1;
    }
    bad += flags[i];
  }
  return bad;
}
