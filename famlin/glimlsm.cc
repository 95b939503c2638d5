// LSMEANS statements: the least-squares means of the named effects on the
// scale of the linear predictor, from the classification library's
// coefficient rows with the continuous effects at their means, each with
// its standard error and one-degree-of-freedom Wald test, optional limits
// and covariances or correlations, and with DIFF all pairwise differences.
// All effects share one "LSMeans" table and one "LSMeanDiffs" table.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "classlib/xsparse.h"
#include "classlib/zlsmean.h"
#include "famlin/glimana.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zprobit.h"
#include "frame/strings.h"

namespace {

// The model effect of a parsed LSMEANS effect, or -1.
int model_effect(const LevModel* lev, const ParsedEffect* e) {
  // A negative length counts as 0, and trailing blanks are stripped from both names, so padding
  // does not matter in the comparison.
  std::string t(e->name_text != nullptr ? e->name_text : "", static_cast<size_t>(std::max(0, e->name_length)));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  // The intercept (an effect of no variables) is never an effect of a
  // variable named INTERCEPT, whatever the spelling.
  const bool none = e->cont_count + e->crossed_count + e->nested_count == 0;
  for (int k = 0; k < lev->n_effects; ++k) {
    // Intercept is matched with intercept and variable effects with variable effects before any
    // name is compared, so equal spelling alone cannot pair the two kinds.
    if ((lev->effects[k].n_cont + lev->effects[k].n_class == 0) != none) continue;
    std::string n = lev->effects[k].name;
    while (!n.empty() && n.back() == ' ') n.pop_back();
    // Sizes are compared first because std::equal reads as many characters of t as n has. The
    // casts are needed since toupper is undefined for negative char values.
    if (n.size() == t.size() && std::equal(n.begin(), n.end(), t.begin(), [](char x, char y) {
          return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
        }))
      return k;
  }
  return -1;
}

// One requested effect with the statement that named it. The second pass reads the options again
// from st, so two statements may ask for the same effect with different options. effect indexes
// lev->effects, and st is borrowed.
struct Item {
  ParsedStatement* st;
  int effect;
};

}  // namespace

// Works in two passes because the columns of a table are defined before its rows. The first pass
// resolves the effects and finds which columns and widths any statement needs. The second computes
// each LS-mean and difference into shared cells and keeps copies, which are written to the tables
// at the end.
void glim_lsmeans(GlimAnalysis& a) {
  const std::vector<ParsedStatement*> sts = glimana::model_statements("LSMEAN");
  if (sts.empty()) return;
  GlimModel* m = a.m;
  LevModel* lev = m->lev;
  // The multinomial model's set-up set LSMEANS aside (574).
  if (a.nTheta > 0) return;
  // The number of parameters, and so the length of one coefficient row: row r of a matrix L starts
  // at L[r * q].
  const int q = a.p;
  // Pass 1: the effects, the switches of the whole step, the widths.
  std::vector<Item> items;
  // The tables are shared, so one statement that asks for differences or limits brings in the
  // table or columns for every statement. Rows that did not ask are filled with missing values.
  bool anyDiff = false, anyCl = false;
  // kc and kr are the column counts of the widest effects that ask for covariances and
  // correlations. If effects of 3 and 5 columns both ask, kc is 5, and an effect with 3 LS-means
  // leaves Cov4 and Cov5 missing.
  int kc = 0, kr = 0, width = 1;
  std::vector<int> varWidth(static_cast<size_t>(lev->n_class), 0);
  std::vector<bool> varUsed(static_cast<size_t>(lev->n_class), false);
  for (ParsedStatement* st : sts) {
    const int n = slot_count(st->slots[1]);
    auto** effects = static_cast<ParsedEffect**>(st->slots[1].list);
    const double alpha = stmtslot::number(st, 5, 0.05);
    // A valid ALPHA= turns the limits on by itself: 0.1 does, while 1 leaves them to flag 3. The
    // second pass must use the same condition, since anyCl decides here whether the limit columns
    // exist.
    const bool cl = stmt_flag(st, 3) || (stmtslot::given(st, 5) && alpha > 0 && alpha < 1);
    for (int i = 0; i < n; ++i) {
      const int e = model_effect(lev, effects[i]);
      // An unknown effect is reported and skipped; the other effects of the statement are still
      // done.
      if (e < 0) {
        xpmlog(kGlimSet, 134);
        continue;
      }
      const LevEffect& eff = lev->effects[e];
      items.push_back({st, e});
      anyDiff |= stmt_flag(st, 2);
      anyCl |= cl;
      if (stmt_flag(st, 8)) kc = std::max(kc, eff.n_columns);
      if (stmt_flag(st, 9)) kr = std::max(kr, eff.n_columns);
      width = std::max(width, static_cast<int>(std::string(eff.name).size()));
      for (int k = 0; k < eff.n_class; ++k) {
        const int v = eff.class_vars[k];
        varUsed[static_cast<size_t>(v)] = true;
        // Level texts lie end to end in fields of 16 characters, so level 2 begins at offset 32.
        // The column takes the longest text after trimming.
        for (int l = 0; l < lev->class_vars[v].n_levels; ++l)
          varWidth[static_cast<size_t>(v)] =
              std::max(varWidth[static_cast<size_t>(v)], static_cast<int>(::qor::field_text_trimmed(lev->class_vars[v].levels + 16 * l, 16).size()));
      }
    }
  }
  // Leaves before a table is created when no named effect is in the model.
  if (items.empty()) return;
  // Continuous effects at their means: the frequency-weighted average over
  // the observations of the effect's design values.
  std::vector<double> weights(static_cast<size_t>(lev->n_effects), 0.0);
  {
    const GlimProblem& pr = *a.pr;
    // rowStart has one entry more than there are observations: the cells of row i are those from
    // rowStart[i] up to, but not including, rowStart[i + 1].
    const size_t n = pr.rowStart.size() - 1;
    std::vector<int> owner(static_cast<size_t>(q), 0);
    // Maps each design column back to its effect, so that the sparse cells, which carry just a
    // column number, can be summed by effect.
    for (int e = 0; e < lev->n_effects; ++e)
      for (int c = 0; c < lev->effects[e].n_columns; ++c) owner[static_cast<size_t>(lev->effects[e].first_column + c)] = e;
    double total = 0;
    for (size_t i = 0; i < n; ++i) {
      // A frequency counts by its whole part, so 2.7 counts as 2. With values 1 and 4 at
      // frequencies 2 and 1, the mean is (2 + 4) / 3 = 2.
      const double f = pr.freq.empty() ? 1.0 : std::floor(pr.freq[i]);
      total += f;
      for (size_t c = pr.rowStart[i]; c < pr.rowStart[i + 1]; ++c)
        weights[static_cast<size_t>(owner[static_cast<size_t>(pr.cellCol[c])])] += f * pr.cellVal[c];
    }
    // With a total count of zero the means are set to 0 rather than divided by zero.
    for (double& w : weights) w = total > 0 ? w / total : 0.0;
  }
  // The tables.
  std::vector<char> name(static_cast<size_t>(width));
  // One buffer per classification variable, indexed like lev->class_vars. Variables in no
  // requested effect keep empty buffers, so the copying loops can run over the whole vector.
  std::vector<std::vector<char>> level1(static_cast<size_t>(lev->n_class)), level2(static_cast<size_t>(lev->n_class));
  // The table columns are given the addresses of these cells, and a row is written from whatever
  // they hold at that moment. They must therefore stay in place until the tables are closed.
  double est = 0, se = 0, df = 0, chi = 0, prob = 0, alphaCell = 0, lower = 0, upper = 0;
  // Sized before any address is taken; resizing these later would leave the columns pointing at
  // freed memory.
  std::vector<double> covCells(static_cast<size_t>(kc)), corrCells(static_cast<size_t>(kr));
  auto stat_columns = [&](void* t) {
    glimotb::column(t, kOtbDouble, "Estimate", &est);
    glimotb::column(t, kOtbDouble, "StdErr", &se);
    glimotb::column(t, kOtbDouble, "DF", &df);
    glimotb::column(t, kOtbDouble, "ChiSq", &chi);
    glimotb::column(t, kOtbDouble, "ProbChiSq", &prob);
    if (anyCl) {
      glimotb::column(t, kOtbDouble, "Alpha", &alphaCell);
      glimotb::column(t, kOtbDouble, "LowerCL", &lower, 0, otbmsg(kGlimSet, 244));
      glimotb::column(t, kOtbDouble, "UpperCL", &upper, 0, otbmsg(kGlimSet, 246));
    }
  };
  auto var_name = [&](int v) {
    const HostVarDescriptor* d = lev->class_vars[v].desc;
    return std::string(d->name, static_cast<size_t>(d->name_length));
  };
  void* t = glimotb::create(m->manager, "data", "LSMeans", otbmsg(kGlimSet, 600));
  glimotb::column(t, kOtbCharRef, "Effect", name.data(), width);
  for (int v = 0; v < lev->n_class; ++v) {
    if (!varUsed[static_cast<size_t>(v)]) continue;
    // At least one character wide, even if every level text is blank after trimming.
    level1[static_cast<size_t>(v)].assign(static_cast<size_t>(std::max(1, varWidth[static_cast<size_t>(v)])), ' ');
    level2[static_cast<size_t>(v)] = level1[static_cast<size_t>(v)];
    const std::string vn = var_name(v);
    glimotb::column(t, kOtbCharRef, vn.c_str(), level1[static_cast<size_t>(v)].data(),
                    static_cast<int>(level1[static_cast<size_t>(v)].size()), nullptr, "Var");
  }
  stat_columns(t);
  for (int c = 0; c < kc; ++c)
    glimotb::column(t, kOtbDouble, ("Cov" + std::to_string(c + 1)).c_str(), &covCells[static_cast<size_t>(c)], 0,
                    otbmsgs(kGlimSet, 602, c + 1), "Cov");
  for (int c = 0; c < kr; ++c)
    glimotb::column(t, kOtbDouble, ("Corr" + std::to_string(c + 1)).c_str(), &corrCells[static_cast<size_t>(c)], 0,
                    otbmsgs(kGlimSet, 603, c + 1), "Corr");
  // Stays null without differences, which is also the test for writing the second table at the
  // end.
  void* d = nullptr;
  if (anyDiff) {
    d = glimotb::create(m->manager, "data", "LSMeanDiffs", otbmsg(kGlimSet, 600));
    glimotb::column(d, kOtbCharRef, "Effect", name.data(), width);
    for (int v = 0; v < lev->n_class; ++v)
      if (varUsed[static_cast<size_t>(v)])
        glimotb::column(d, kOtbCharRef, var_name(v).c_str(), level1[static_cast<size_t>(v)].data(),
                        static_cast<int>(level1[static_cast<size_t>(v)].size()), nullptr, "Var");
    // The second member of each pair has its own level columns: a variable A gives A for the first
    // LS-mean and _A for the second.
    for (int v = 0; v < lev->n_class; ++v)
      if (varUsed[static_cast<size_t>(v)])
        glimotb::column(d, kOtbCharRef, ("_" + var_name(v)).c_str(), level2[static_cast<size_t>(v)].data(),
                        static_cast<int>(level2[static_cast<size_t>(v)].size()), nullptr, "_Var");
    stat_columns(d);
  }
  // '.' marks a value that cannot be given, '_' limits that this statement did not ask for though
  // another did. A non-estimable estimate gets 'A' further down.
  const double missing = qor_missing_value('.'), blank = qor_missing_value('_');
  // The rows wait until every effect is done: each table is opened after
  // its rows are known, as its rows are gathered over all statements.
  struct Snapshot {
    std::vector<char> name;
    std::vector<std::vector<char>> level1, level2;
    // The order est, se, df, chi, prob, alphaCell, lower, upper must be the same in snapshot and
    // replay, as the values are matched by position.
    double values[8];
    std::vector<double> cov, corr;
  };
  std::vector<Snapshot> meanRows, diffRows;
  auto snapshot = [&]() {
    // Copies every cell, including those the row's own table has no column for, such as level2 in
    // an LS-mean row.
    return Snapshot{name, level1, level2, {est, se, df, chi, prob, alphaCell, lower, upper}, covCells, corrCells};
  };
  auto replay = [&](const Snapshot& s) {
    for (size_t v = 0; v < level1.size(); ++v) {
      // Copies characters into the existing buffers. Assigning whole vectors could move their
      // storage away from the addresses the columns hold.
      std::copy(s.level1[v].begin(), s.level1[v].end(), level1[v].begin());
      std::copy(s.level2[v].begin(), s.level2[v].end(), level2[v].begin());
    }
    std::copy(s.name.begin(), s.name.end(), name.begin());
    est = s.values[0], se = s.values[1], df = s.values[2], chi = s.values[3], prob = s.values[4];
    alphaCell = s.values[5], lower = s.values[6], upper = s.values[7];
    std::copy(s.cov.begin(), s.cov.end(), covCells.begin());
    std::copy(s.corr.begin(), s.corr.end(), corrCells.begin());
  };
  // One LS-mean or difference: its statistics into the cells.
  // An LS-mean holds the intercept held under NOINT (shift), a difference
  // does not.
  auto statistics = [&](const std::vector<double>& l, bool cl, double alpha, double shift) {
    // The estimate is shift + l'b: with a shift of 2 and l'b of 3 it is 5.
    est = shift;
    for (int k = 0; k < q; ++k) est += l[static_cast<size_t>(k)] * a.b[static_cast<size_t>(k)];
    const double v = glimana::covform(a, l.data(), l.data());
    double w = 0;
    const int rank = glimana::qfstat(a, l, 1, m->singular, &w);
    df = rank;
    // qfstat is not given the shift, so with a nonzero one the statistic is formed from the
    // shifted estimate: 5 with variance 4 gives 25 / 4 = 6.25. A row of rank 0 has statistic 0 on
    // 0 degrees of freedom.
    chi = rank > 0 ? (shift == 0 ? w : est * est / v) : 0.0;
    prob = glimana::gpgx2(chi, df);
    se = v > 0 ? std::sqrt(v) : 0.0;
    if (!cl) {
      alphaCell = lower = upper = blank;
      return;
    }
    // Two-sided normal limits: alpha 0.05 takes the 0.975 quantile, about 1.96, so an estimate of
    // 5 with standard error 2 runs from about 1.08 to 8.92.
    const double z = zprobit(1 - alpha / 2);
    alphaCell = alpha;
    lower = est - z * se;
    upper = est + z * se;
  };
  auto set_levels = [&](std::vector<std::vector<char>>& cells, const LevEffect& eff, int combo) {
    // Blanks the cells first, so a variable outside this effect does not show a level left from an
    // earlier one.
    for (std::vector<char>& c : cells) std::fill(c.begin(), c.end(), ' ');
    for (int k = 0; k < eff.n_class; ++k) {
      const int v = eff.class_vars[k];
      // combos holds n_class level numbers per combination: for an effect of two variables,
      // combination 2 starts at index 4.
      const int lv = eff.combos[combo * eff.n_class + k];
      std::vector<char>& c = cells[static_cast<size_t>(v)];
      glimotb::field(c.data(), static_cast<int>(c.size()), ::qor::field_text_trimmed(lev->class_vars[v].levels + 16 * lv, 16));
    }
  };
  for (const Item& it : items) {
    ParsedStatement* st = it.st;
    const LevEffect& eff = lev->effects[it.effect];
    // Value slots and flags are numbered separately: slot 3 is the tolerance of the estimability
    // check, while flag 3 asks for limits.
    const double tol = stmtslot::number(st, 3, 1e-4);
    const double alpha = stmtslot::number(st, 5, 0.05);
    const bool cl = stmt_flag(st, 3) || (stmtslot::given(st, 5) && alpha > 0 && alpha < 1);
    const std::string effName = eff.name;
    LevLMatrix* lm = zlevlsm(m->registry, it.effect, m->groupPool, weights.data(), nullptr, 0, 0);
    // An effect without a coefficient matrix adds no rows, and the remaining effects go on.
    if (lm == nullptr) continue;
    const int K = lm->n_rows;
    std::vector<double> L(lm->rows, lm->rows + static_cast<size_t>(K) * q);
    const std::vector<int> flags = glimana::estimable_flags(a, L, K, tol);
    if (stmt_flag(st, 1))
      glimana::lprint(a, L, K, true, otbmsgs(kGlimSet, 601, static_cast<int>(effName.size()), effName.c_str()),
                      "LSMeanCoef", effName);
    // Covariances and correlations of the effect's LS-means.
    std::vector<double> V(static_cast<size_t>(K) * K, 0.0);
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j)
        V[static_cast<size_t>(i) * K + j] =
            glimana::covform(a, L.data() + static_cast<size_t>(i) * q, L.data() + static_cast<size_t>(j) * q);
    // An ALPHA= of 0 or 1 is replaced by 0.05 at each LS-mean with limits
    // (121), and in the differences without a word.
    const double diffAlpha = alpha == 0 || alpha == 1 ? 0.05 : alpha;
    for (int r = 0; r < K; ++r) {
      glimotb::field(name.data(), width, effName);
      // Takes row r of the coefficient matrix to be the effect's level combination r.
      set_levels(level1, eff, r);
      const std::vector<double> l(L.begin() + static_cast<long>(r) * q, L.begin() + static_cast<long>(r + 1) * q);
      // A flag of 0 means that the row is estimable.
      const bool ok = flags[static_cast<size_t>(r)] == 0;
      if (ok) {
        if (cl && diffAlpha != alpha) xpmlog(kGlimSet, 121);
        statistics(l, cl, diffAlpha, a.heldIntercept);
      } else {
        est = qor_missing_value('A');
        se = df = chi = prob = alphaCell = lower = upper = missing;
      }
      // Column c holds the covariance with LS-mean c + 1 of the same effect. The test c < K must
      // come before V is read, as kc may come from a wider effect.
      for (int c = 0; c < kc; ++c)
        covCells[static_cast<size_t>(c)] =
            stmt_flag(st, 8) && c < K && ok ? V[static_cast<size_t>(r) * K + c] : missing;
      for (int c = 0; c < kr; ++c) {
        double v = missing;
        if (stmt_flag(st, 9) && c < K && ok) {
          const double si = std::sqrt(std::fabs(V[static_cast<size_t>(r) * K + r]));
          const double sj = std::sqrt(std::fabs(V[static_cast<size_t>(c) * K + c]));
          // The diagonal is set to exactly 1, free of rounding, or to 0 for a zero variance.
          // Elsewhere a covariance of 2 with variances 4 and 9 gives 2 / (2 * 3), about 0.33.
          v = c == r ? (V[static_cast<size_t>(r) * K + r] != 0 ? 1.0 : 0.0)
                     : (si > 0 && sj > 0 ? V[static_cast<size_t>(r) * K + c] / (si * sj) : 0.0);
        }
        corrCells[static_cast<size_t>(c)] = v;
      }
      meanRows.push_back(snapshot());
    }
    if (!stmt_flag(st, 2) || K < 2) continue;
    // Each pair appears once, the earlier LS-mean first: three LS-means give 1-2, 1-3 and 2-3.
    for (int i = 0; i < K - 1; ++i)
      for (int j = i + 1; j < K; ++j) {
        glimotb::field(name.data(), width, effName);
        set_levels(level1, eff, i);
        set_levels(level2, eff, j);
        std::vector<double> dl(static_cast<size_t>(q));
        for (int k = 0; k < q; ++k)
          dl[static_cast<size_t>(k)] = L[static_cast<size_t>(i) * q + k] - L[static_cast<size_t>(j) * q + k];
        // The difference is checked in its own right, because it can be estimable when the two
        // LS-means are not.
        if (glimana::estimable_flags(a, dl, 1, tol)[0] == 0) {
          // The shift is 0 because a held intercept is in both LS-means and cancels.
          statistics(dl, cl, diffAlpha, 0);
        } else {
          est = qor_missing_value('A');
          se = df = chi = prob = alphaCell = lower = upper = missing;
        }
        diffRows.push_back(snapshot());
      }
  }
  void* open = glimotb::open(m->manager, t, "stat.famlin.lsmeans");
  for (const Snapshot& s : meanRows) {
    // The cells must be refilled before each row call, which takes its values from them.
    replay(s);
    glimotb::row(t);
  }
  glimotb::close(m->manager, t, open);
  // The difference rows go through the same cells, so this table is written after the first one is
  // closed.
  if (d != nullptr) {
    void* dOpen = glimotb::open(m->manager, d, "stat.famlin.lsmeandiffs");
    for (const Snapshot& s : diffRows) {
      replay(s);
      glimotb::row(d);
    }
    glimotb::close(m->manager, d, dOpen);
  }
}
