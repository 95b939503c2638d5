// The random-effect solution of a usable fit and its table "SolutionR".
//
// Subject by subject, the random effects u_i = G Z_i'V_i^-1 (y_i - X_i beta)
// and the diagonal of their block of the inverse of the mixed-model
// equations, the prediction-error variances
//   C^ZZ_i = H_i + H_i Z_i'V*X (X'V^-1X)^- X'V*Z_i H_i,
// where H_i = G - G Z_i'V_i^-1 Z_i G is the conditional variance; the sparse
// path has left both in the fit at its final pass. Without a REPEATED
// statement a subject enters through its cross-products [X Z y]'W[X Z y]
// (G = L_G L_G', M = I + L_G' Z'WZ L_G = L L', H = T T' with T' = L^-1 L_G',
// so that a singular G needs no inverse); with one, through its V. The
// table's rows have the residual df, or under Satterthwaite and
// Kenward-Roger each its own df from the derivatives of its prediction-error
// variance (formed by the OUTP= subject pass, rmloutp.cc).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zprbf.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "numeric/zchol.h"
#include "remla/rmlfit.h"
#include "remla/rmlinf.h"
#include "remla/rmlmme.h"
#include "remla/rmltabl.h"
#include "remla/rmlzcentre.h"

namespace {

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Factors the packed order-m matrix in place row by row with the relative
// pivot tolerance (zchol leaves a zero row for a pivot it rejects).
void factor(const RmlState* s, double* a, int m) {
  for (int j = 0; j < m; ++j) {
    const double d = std::fabs(a[pk(j, j)]);
    zchol(j, a, d != 0 ? s->cholTol * d : s->cholTol);
  }
}

// Solves L Y = B for the row-major m x c B in place (zero rows of L give
// zero rows of Y).
void lsolve(const double* l, int m, double* b, int c) {
  for (int i = 0; i < m; ++i) {
    double* bi = b + static_cast<long>(i) * c;
    for (int j = 0; j < i; ++j) {
      const double lij = l[pk(i, j)];
      if (lij == 0) continue;
      const double* bj = b + static_cast<long>(j) * c;
      for (int k = 0; k < c; ++k) bi[k] -= lij * bj[k];
    }
    const double d = l[pk(i, i)];
    for (int k = 0; k < c; ++k) bi[k] = d != 0 ? bi[k] / d : 0.0;
  }
}

// G at the current parameters, q x q by rows.
std::vector<double> g_full(RmlState* s) {
  const int q = s->nRandomCols;
  rmlg(s);
  std::vector<double> g(static_cast<size_t>(q) * q, 0.0);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j)
      g[static_cast<size_t>(i) * q + j] = s->gDiagonal ? (i == j ? s->gMatrix[i] : 0.0) : s->gMatrix[pk(i, j)];
  return g;
}

// The random effects as given: per column the combination of the fit's
// (see rml_zcentre_targets).
using Targets = std::vector<std::vector<std::pair<int, double>>>;

// The solution and prediction-error variances of the current subject from
// H (q x q), the fit's solution u, and E = H Z'V*X (q x p): for the random
// effect as given l'u (l from the targets), pev = l'Hl + |l'E C|^2, C C' =
// (X'V^-1X)^-; u becomes the solutions as given.
void pev_rows(const RmlState* s, const std::vector<double>& H, const std::vector<double>& E, const double* C,
              double scale, const Targets& targets, double* u, double* pev) {
  const int q = s->nRandomCols, p = s->nFixedCols;
  std::vector<double> given(static_cast<size_t>(q), 0.0), e(static_cast<size_t>(std::max(p, 1)));
  for (int j = 0; j < q; ++j) {
    const auto& l = targets[static_cast<size_t>(j)];
    double v = 0;
    std::fill(e.begin(), e.end(), 0.0);
    for (const auto& [a, wa] : l) {
      given[static_cast<size_t>(j)] += wa * u[a];
      for (const auto& [b, wb] : l) v += wa * wb * H[static_cast<size_t>(a) * q + b];
      for (int k = 0; k < p; ++k) e[static_cast<size_t>(k)] += wa * E[static_cast<size_t>(a) * p + k];
    }
    for (int t = 0; t < p; ++t) {
      double ec = 0;
      for (int k = t; k < p; ++k) ec += e[static_cast<size_t>(k)] * C[pk(k, t)];
      v += ec * ec;
    }
    pev[j] = std::max(v, 0.0) * scale;
  }
  std::copy(given.begin(), given.end(), u);
}

// A subject that enters through its cross-products.
void cross_subject(RmlState* s, const std::vector<double>& root, const double* C, double scale, const Targets& targets,
                   double* u, double* pev) {
  const RmlFit& f = *s->fit;
  const int p = s->nFixedCols, q = s->nRandomCols, yc = s->mmeYPos;
  const double* m = s->mmeCross;
  // T' = L^-1 L_G' with L L' = I + L_G' S L_G.
  std::vector<double> lgs(static_cast<size_t>(q) * q, 0.0);
  for (int e = 0; e < q; ++e)
    for (int a = e; a < q; ++a) {
      const double g = root[static_cast<size_t>(a) * q + e];
      if (g == 0) continue;
      for (int b = 0; b < q; ++b) lgs[static_cast<size_t>(e) * q + b] += g * m[pk(p + a, p + b)];
    }
  std::vector<double> L(static_cast<size_t>(q) * (q + 1) / 2);
  for (int a = 0; a < q; ++a)
    for (int b = 0; b <= a; ++b) {
      double v = a == b ? 1.0 : 0.0;
      for (int e = b; e < q; ++e) v += lgs[static_cast<size_t>(a) * q + e] * root[static_cast<size_t>(e) * q + b];
      L[static_cast<size_t>(pk(a, b))] = v;
    }
  factor(s, L.data(), q);
  std::vector<double> Tt(static_cast<size_t>(q) * q);
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) Tt[static_cast<size_t>(a) * q + b] = root[static_cast<size_t>(b) * q + a];
  lsolve(L.data(), q, Tt.data(), q);
  std::vector<double> H(static_cast<size_t>(q) * q, 0.0);
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) {
      double v = 0;
      for (int e = 0; e < q; ++e) v += Tt[static_cast<size_t>(e) * q + a] * Tt[static_cast<size_t>(e) * q + b];
      H[static_cast<size_t>(a) * q + b] = v;
    }
  // u = H (Z'Wy - Z'WX beta); E = H Z'WX.
  std::vector<double> b(static_cast<size_t>(q)), E(static_cast<size_t>(q) * std::max(p, 1), 0.0);
  for (int j = 0; j < q; ++j) {
    double v = m[pk(p + j, yc)];
    for (int k = 0; k < p; ++k) v -= m[pk(p + j, k)] * f.beta[static_cast<size_t>(k)];
    b[static_cast<size_t>(j)] = v;
  }
  for (int j = 0; j < q; ++j) {
    double v = 0;
    for (int e = 0; e < q; ++e) v += H[static_cast<size_t>(j) * q + e] * b[static_cast<size_t>(e)];
    u[j] = v;
    for (int k = 0; k < p; ++k) {
      double w = 0;
      for (int e = 0; e < q; ++e) w += H[static_cast<size_t>(j) * q + e] * m[pk(p + e, k)];
      E[static_cast<size_t>(j) * p + k] = w;
    }
  }
  pev_rows(s, H, E, C, scale, targets, u, pev);
}

// A subject that enters through its V = Z G Z' + R.
void v_subject(RmlState* s, const double* C, double scale, const Targets& targets, double* u, double* pev) {
  const RmlFit& f = *s->fit;
  const int p = s->nFixedCols, q = s->nRandomCols, n = s->subjectObs;
  std::fill(u, u + q, 0.0);
  std::fill(pev, pev + q, 0.0);
  if (n == 0) return;
  s->gForm = -1;
  rmlvmat(s);
  const std::vector<double> G = g_full(s);
  factor(s, s->vWork, n);
  // K [Z r X]: the random columns, the residual, the fixed columns.
  const int c = q + 1 + p;
  std::vector<double> w(static_cast<size_t>(n) * c);
  for (int i = 0; i < n; ++i) {
    double* row = w.data() + static_cast<long>(i) * c;
    const double* x = f.xRows.data() + static_cast<long>(i) * p;
    std::copy(s->zRows + static_cast<long>(i) * q, s->zRows + static_cast<long>(i + 1) * q, row);
    double r = f.yObs[static_cast<size_t>(i)];
    for (int k = 0; k < p; ++k) r -= x[k] * f.beta[static_cast<size_t>(k)];
    row[q] = r;
    std::copy(x, x + p, row + q + 1);
  }
  lsolve(s->vWork, n, w.data(), c);
  // A = Z'V^-1 [Z r X] (q x c), then u = G A_r, H = G - G A_Z G, E = G A_X.
  std::vector<double> A(static_cast<size_t>(q) * c, 0.0);
  for (int i = 0; i < n; ++i) {
    const double* row = w.data() + static_cast<long>(i) * c;
    for (int a = 0; a < q; ++a) {
      if (row[a] == 0) continue;
      for (int k = 0; k < c; ++k) A[static_cast<size_t>(a) * c + k] += row[a] * row[k];
    }
  }
  std::vector<double> GA(static_cast<size_t>(q) * c, 0.0);
  for (int a = 0; a < q; ++a)
    for (int e = 0; e < q; ++e) {
      const double g = G[static_cast<size_t>(a) * q + e];
      if (g == 0) continue;
      for (int k = 0; k < c; ++k) GA[static_cast<size_t>(a) * c + k] += g * A[static_cast<size_t>(e) * c + k];
    }
  std::vector<double> H(G), E(static_cast<size_t>(q) * std::max(p, 1), 0.0);
  for (int a = 0; a < q; ++a) {
    u[a] = GA[static_cast<size_t>(a) * c + q];
    for (int b = 0; b < q; ++b) {
      double v = 0;
      for (int e = 0; e < q; ++e) v += GA[static_cast<size_t>(a) * c + e] * G[static_cast<size_t>(e) * q + b];
      H[static_cast<size_t>(a) * q + b] -= v;
    }
    for (int k = 0; k < p; ++k) E[static_cast<size_t>(a) * p + k] = GA[static_cast<size_t>(a) * c + q + 1 + k];
  }
  pev_rows(s, H, E, C, scale, targets, u, pev);
}

}  // namespace

void rml_random_solution(RmlState* s) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, q = s->nRandomCols, N = s->nSubjects;
  if (s->sparse || q == 0) return;
  f.randomSolution.assign(static_cast<size_t>(N) * q, 0.0);
  f.randomPev.assign(static_cast<size_t>(N) * q, 0.0);
  // C C' = (X'V^-1X)^-, the swept fixed-effect block of the final pass.
  std::vector<double> C(f.xvyCross.begin(), f.xvyCross.begin() + s->xPackedSize);
  C.push_back(0);
  factor(s, C.data(), p);
  const double scale = s->profileMode > 1 ? s->sigma2 : 1.0;
  std::vector<double> root;
  if (s->modelKind == 1) {
    const std::vector<double> G = g_full(s);
    std::vector<double> packed(static_cast<size_t>(q) * (q + 1) / 2);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) packed[static_cast<size_t>(pk(i, j))] = G[static_cast<size_t>(i) * q + j];
    factor(s, packed.data(), q);
    root.assign(static_cast<size_t>(q) * q, 0.0);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) root[static_cast<size_t>(i) * q + j] = packed[static_cast<size_t>(pk(i, j))];
  }
  // Random columns taken about a centre: the solutions of the columns as
  // given.
  const Targets targets = rml_zcentre_targets(s, rml_zmap(s));
  const uint16_t objectivePass = s->objectivePass;
  s->objectivePass = 1;
  f.nextObsRecord = f.rBlockRunning = 0;
  for (int i = 0; i < N; ++i) {
    f.subjectIndex = i;
    rmlload(s);
    double* u = f.randomSolution.data() + static_cast<long>(i) * q;
    double* pev = f.randomPev.data() + static_cast<long>(i) * q;
    if (s->modelKind == 1)
      cross_subject(s, root, C.data(), scale, targets, u, pev);
    else
      v_subject(s, C.data(), scale, targets, u, pev);
  }
  f.subjectIndex = f.nextObsRecord = f.rBlockRunning = 0;
  s->objectivePass = objectivePass;
  s->gForm = -1;
}

namespace {

std::string trim(const char* text, int length) {
  std::string t(text, static_cast<size_t>(std::max(length, 0)));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
  return t;
}

// The level texts of combination `combo` of an effect of model m, joined by
// blanks.
std::string combo_text(const LevModel* m, const LevEffect& e, int combo) {
  std::string t;
  if (combo < 0 || combo >= e.n_combos) return t;
  for (int k = 0; k < e.n_class; ++k) {
    const LevVar& v = m->class_vars[e.class_vars[k]];
    const int level = e.combos[static_cast<long>(combo) * e.n_class + k];
    if (level < 0 || level >= v.n_levels) continue;
    if (!t.empty()) t += ' ';
    t += trim(v.levels + 16L * level, 16);
  }
  return t;
}

}  // namespace

std::string rml_combo_text(const LevModel* m, const LevEffect& e, int combo) { return combo_text(m, e, combo); }

std::string rml_group_text(const RmlState* s, const RmlCovBlock& blk) {
  const LevModel* m = blk.rSide ? s->repeatedModel : s->randomModel;
  if (m == nullptr || blk.groupEntry < 0 || blk.groupEffect < 0) return std::string();
  const LevEffect& g = m->effects[blk.groupEffect];
  // A GROUP= effect with a continuous variable has no level texts.
  if (g.n_cont > 0) return "Group " + std::to_string(blk.group + 1);
  // The effect's name, then its level texts: "trt 1".
  const std::string levels = combo_text(m, g, blk.group);
  return g.name != nullptr ? std::string(g.name) + " " + levels : levels;
}

namespace {

// The level combination of the SUBJECT= effect of G block blk for its copy
// t within fitted subject `subject` (-1 when unknown): the fitted subject
// itself for the outermost SUBJECT= effect, the t-th level of a nested one
// found within it, else the copy's own level.
int subject_combo(const RmlState* s, const RmlCovBlock& blk, int subject, int t) {
  const int e = blk.subjectEntry, o = s->subjectEffectEntry;
  if (!s->subjectBlocked) return t;
  if (e == o) return subject;
  const RmlSubjectList* l = s->randomSubjects;
  if (o < 0 || l->obsLevels == nullptr || l->obsRanks == nullptr) return -1;
  const long N = s->observationCount;
  for (long r = 0; r < N; ++r)
    if (l->obsLevels[o * N + r] == subject && l->obsRanks[e * N + r] == t) return l->obsLevels[e * N + r];
  return -1;
}

}  // namespace

RmlRandomLabels rml_random_labels(const RmlState* s, int subject) {
  RmlRandomLabels out;
  const LevModel* m = s->randomModel;
  if (m == nullptr) return out;
  const RmlSubjectList* sl = s->randomSubjects;
  auto subject_effect = [&](int e) -> const LevEffect& { return m->effects[sl->effectIndex[e]]; };
  // The CLASS variables of the random effects and of the class SUBJECT=
  // effects, in CLASS order; the SUBJECT= entries with a continuous
  // variable, in list order.
  std::vector<int> classUsed(static_cast<size_t>(m->n_class), 0);
  std::vector<int> entryUsed(sl != nullptr ? static_cast<size_t>(sl->count) : 0, 0);
  for (int b = 0; b < s->blockCount; ++b) {
    const RmlCovBlock& blk = s->covBlocks[b];
    if (blk.rSide) continue;
    for (int e = 0; e < blk.effectCount; ++e) {
      const LevEffect& eff = m->effects[blk.effects[e]];
      for (int k = 0; k < eff.n_class; ++k) classUsed[static_cast<size_t>(eff.class_vars[k])] = 1;
    }
    if (blk.groupEntry >= 0 && blk.groupEffect >= 0) {
      const LevEffect& ge = m->effects[blk.groupEffect];
      for (int k = 0; k < ge.n_class; ++k) classUsed[static_cast<size_t>(ge.class_vars[k])] = 1;
    }
    if (blk.subjectEntry < 0) continue;
    const LevEffect& se = subject_effect(blk.subjectEntry);
    if (se.n_cont > 0)
      entryUsed[static_cast<size_t>(blk.subjectEntry)] = 1;
    else
      for (int k = 0; k < se.n_class; ++k) classUsed[static_cast<size_t>(se.class_vars[k])] = 1;
  }
  for (int v = 0; v < m->n_class; ++v)
    if (classUsed[static_cast<size_t>(v)]) {
      out.classVars.push_back(v);
      const HostVarDescriptor* d = m->class_vars[v].desc;
      out.classNames.emplace_back(d->name, static_cast<size_t>(d->name_length));
    }
  for (size_t e = 0; e < entryUsed.size(); ++e)
    if (entryUsed[e]) out.subjectEntries.push_back(static_cast<int>(e));
  const size_t nc = out.classVars.size();
  auto put_levels = [&](RmlRandomLabels::Row& r, const LevEffect& eff, int combo) {
    for (int k = 0; k < eff.n_class; ++k) {
      const LevVar& v = m->class_vars[eff.class_vars[k]];
      const int level = combo >= 0 && combo < eff.n_combos ? eff.combos[static_cast<long>(combo) * eff.n_class + k] : -1;
      const size_t at = static_cast<size_t>(
          std::find(out.classVars.begin(), out.classVars.end(), eff.class_vars[k]) - out.classVars.begin());
      if (at < nc && level >= 0 && level < v.n_levels) r.classCells[at] = trim(v.levels + 16L * level, 16);
    }
  };
  for (int b = 0; b < s->blockCount; ++b) {
    const RmlCovBlock& blk = s->covBlocks[b];
    if (blk.rSide) continue;
    // A class GROUP= effect shows its level under its CLASS variables, one
    // with a continuous variable the group's number.
    const LevEffect* ge = blk.groupEntry >= 0 && blk.groupEffect >= 0 ? &m->effects[blk.groupEffect] : nullptr;
    std::string group;
    if (ge != nullptr && ge->n_cont > 0) {
      char number[16];
      std::snprintf(number, sizeof number, "%7d", blk.group + 1);
      group = number;
    }
    out.anyGroup = out.anyGroup || !group.empty();
    for (int t = 0; t < blk.subjects; ++t) {
      const int combo = blk.subjectEntry >= 0 ? subject_combo(s, blk, subject, t) : -1;
      for (int e = 0; e < blk.effectCount; ++e) {
        const LevEffect& eff = m->effects[blk.effects[e]];
        for (int c = 0; c < eff.n_columns; ++c) {
          RmlRandomLabels::Row r;
          r.effect = eff.name != nullptr ? eff.name : "";
          r.group = group;
          r.classCells.assign(nc, std::string());
          r.subjects.assign(out.subjectEntries.size(), std::string());
          if (blk.subjectEntry >= 0) {
            const LevEffect& se = subject_effect(blk.subjectEntry);
            if (se.n_cont > 0) {
              const size_t at = static_cast<size_t>(
                  std::find(out.subjectEntries.begin(), out.subjectEntries.end(), blk.subjectEntry) -
                  out.subjectEntries.begin());
              char number[16];
              if (combo >= 0)
                std::snprintf(number, sizeof number, "%7d", combo + 1);
              else
                std::snprintf(number, sizeof number, "%7s", ".");
              r.subjects[at] = number;
            } else {
              put_levels(r, se, combo);
            }
          }
          if (ge != nullptr && ge->n_cont == 0) put_levels(r, *ge, blk.group);
          put_levels(r, eff, c);
          out.rows.push_back(std::move(r));
        }
      }
    }
  }
  return out;
}

void rml_subject_columns(RmlState* s, std::vector<std::vector<char>>& cells, size_t width) {
  for (size_t k = 0; k < cells.size(); ++k) {
    cells[k].assign(width + 1, ' ');
    if (cells.size() == 1) {
      text_column(s, "Subject", 242, cells[k].data(), static_cast<int>(width));
    } else {
      const std::string name = "Sub" + std::to_string(k), header = "Subject" + std::to_string(k + 1);
      text_column_headed(s, name.c_str(), header, "Subjectg", cells[k].data(), static_cast<int>(width));
    }
  }
}

void RmlRandomLabels::define(RmlState* s) {
  effectWidth = 6;
  subjectWidth = 7;
  groupWidth = 5;
  classWidth.assign(classVars.size(), 1);
  for (const Row& r : rows) {
    effectWidth = std::max(effectWidth, r.effect.size());
    for (const std::string& t : r.subjects) subjectWidth = std::max(subjectWidth, t.size());
    groupWidth = std::max(groupWidth, r.group.size());
    for (size_t k = 0; k < classVars.size(); ++k) classWidth[k] = std::max(classWidth[k], r.classCells[k].size());
  }
  for (size_t k = 0; k < classVars.size(); ++k) classWidth[k] = std::max(classWidth[k], classNames[k].size());
  effectCell.assign(effectWidth + 1, ' ');
  groupCell.assign(groupWidth + 1, ' ');
  classCells.resize(classVars.size());
  subjectCells.resize(subjectEntries.size());
  text_column(s, "Effect", 246, effectCell.data(), static_cast<int>(effectWidth));
  for (size_t k = 0; k < classVars.size(); ++k) {
    classCells[k].assign(classWidth[k] + 1, ' ');
    text_column_named(s, classNames[k].c_str(), classCells[k].data(), static_cast<int>(classWidth[k]));
  }
  rml_subject_columns(s, subjectCells, subjectWidth);
  if (anyGroup) text_column(s, "Group", 243, groupCell.data(), static_cast<int>(groupWidth));
}

void RmlRandomLabels::fill(size_t row) {
  auto put = [](std::vector<char>& cell, const std::string& text) {
    std::fill(cell.begin(), cell.end(), ' ');
    std::memcpy(cell.data(), text.data(), std::min(text.size(), cell.size() - 1));
  };
  const Row& r = rows[row];
  put(effectCell, r.effect);
  for (size_t k = 0; k < subjectCells.size(); ++k) put(subjectCells[k], r.subjects[k]);
  put(groupCell, r.group);
  for (size_t k = 0; k < classCells.size(); ++k) put(classCells[k], r.classCells[k]);
}

void rml_solution_r(RmlState* s, const RmlRandomDf* rdf) {
  RmlFit& f = *s->fit;
  const int q = s->nRandomCols;
  if (!s->solutionR || q == 0 || s->randomModel == nullptr) return;
  const int N = s->sparse ? 1 : s->nSubjects;
  if (f.randomSolution.size() < static_cast<size_t>(N) * q) return;
  // The label columns are as wide as the widest label of any subject.
  RmlRandomLabels all = rml_random_labels(s, 0);
  for (int i = 1; i < N; ++i) {
    RmlRandomLabels next = rml_random_labels(s, i);
    all.rows.insert(all.rows.end(), next.rows.begin(), next.rows.end());
  }
  double estimate = 0, stdErr = 0, df = 0, tValue = 0, probt = 0, ordt = 0, alpha = 0, lower = 0, upper = 0;
  table_begin(s, "SolutionR", 255);
  all.define(s);
  double_column(s, "Estimate", 228, &estimate);
  double_column(s, "StdErrPred", 274, &stdErr);
  double_column(s, "DF", 262, &df);
  double_column(s, "tValue", 257, &tValue);
  double_column(s, "Probt", 258, &probt);
  if (s->ordOption) double_column(s, "Ordt", 259, &ordt);
  if (s->randomCl) {
    double_column(s, "Alpha", 233, &alpha);
    double_column(s, "Lower", 234, &lower);
    double_column(s, "Upper", 235, &upper);
  }
  table_open(s, "Zoru.Remla.SolutionR");
  // Each prediction and its prediction-error variance through the
  // kernel's t statistics (with RANDOM CL its t limits).
  RmlLinComb k;
  std::memset(&k, 0, sizeof k);
  double kEst = 0, kCov = 0;
  k.nRows = k.nCols = 1;
  k.tMode = 1;
  k.ordinates = s->ordOption;
  k.tol = rml_sigma2_floor(s);
  k.estOut = &kEst;
  k.covOut = &kCov;
  k.cl = s->randomCl ? 1 : 0;
  k.alpha = s->randomAlpha;
  // Under Satterthwaite or Kenward-Roger each row is a combination of one
  // element whose variance has the given derivatives (its df 2 v^2 / g'Wg).
  const bool perRow = rdf != nullptr && rdf->method != 0 && rdf->grad != nullptr && rdf->W != nullptr;
  double one = 1;
  if (perRow) {
    k.coef = &one;
    k.nCovParm = rdf->q;
    k.asyCov = const_cast<double*>(rdf->W);
    k.dStride = 1;
    k.maxDdf = rdf->maxDdf;
  }
  // A prediction-error variance counts as 0 below pdTol times the random
  // effect's own variance in G (in the effect's units: a slope on a
  // covariate in large units has variances far below the response's, and a
  // tolerance in the response's units took every one for 0).
  std::vector<double> prior;
  if (!s->sparse) {
    const std::vector<double> G = g_full(s);
    const Targets targets = rml_zcentre_targets(s, rml_zmap(s));
    const double scale = s->profileMode > 1 ? s->sigma2 : 1.0;
    prior.assign(static_cast<size_t>(q), 0.0);
    for (int j = 0; j < q && static_cast<size_t>(j) < targets.size(); ++j) {
      double v = 0;
      for (const auto& [a, wa] : targets[static_cast<size_t>(j)])
        for (const auto& [c, wc] : targets[static_cast<size_t>(j)]) v += wa * wc * G[static_cast<size_t>(a) * q + c];
      prior[static_cast<size_t>(j)] = std::max(v, 0.0) * scale;
    }
  }
  for (size_t r = 0; r < all.rows.size() && r < f.randomSolution.size(); ++r) {
    all.fill(r);
    if (!prior.empty()) k.tol = s->pdTol * prior[r % static_cast<size_t>(q)];
    double b = f.randomSolution[r], v = f.randomPev[r];
    k.beta = &b;
    k.covB = &v;
    k.denDf = rdf != nullptr && rdf->residualDf >= 0 ? rdf->residualDf : s->residualDf;
    if (perRow) {
      k.ddfMethod = rdf->method;
      k.dCov = const_cast<double*>(rdf->grad) + r * static_cast<size_t>(rdf->q);
      k.adjCov = &v;
    }
    rmllife(&k, 0);
    estimate = k.estimate;
    stdErr = k.stdErr;
    df = k.denDf;
    tValue = k.stat;
    probt = k.prob;
    ordt = k.ordStat;
    alpha = k.alpha;
    lower = k.lower;
    upper = k.upper;
    table_row(s);
  }
  table_close(s);
}
