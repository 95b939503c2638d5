// CONTRAST statements: each builds its coefficient matrix L from its rows
// (an effect, INTERCEPT or ALL_PARMS followed by coefficients, for every
// response function or for the functions named with "@"), tests L b = 0 by
// the Wald chi-square b'L'(LVL')^-1 L b with the degrees of freedom of the
// independent rows, and with ESTIMATE= keeps L b and its variance for the
// estimates table on the parameter scale, the exponentiated scale or both.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "numeric/zpgx2.h"
#include "numeric/zprobit.h"
#include "numeric/zreltol.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfotb.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;
using tbfotb::Column;

namespace {

// A chi-square below this counts as 0, which also takes in a small negative value left by
// rounding.
constexpr double kTiny = 1.110223024625157e-16;
// The exponents at which the EXP rows stop calling exp: from kLogMax up the result shows as the
// special missing value I, and from -kLogMin down as 0. kLogMin holds the magnitude, so it is
// negated wherever it is used.
constexpr double kLogMax = 709.78271289339;
constexpr double kLogMin = 708.3964185;

// Effect names are compared after both sides pass through this, so case does not matter in a
// match.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string name_of(const ParsedEffect* e) { return std::string(e->name_text, static_cast<size_t>(e->name_length)); }

// One contrast with ESTIMATE=: its label, rows (Lb and LVL' diagonal),
// scale and alpha.
struct Estimates {
  std::string label;
  int scale = 0;  // 1 PARM, 2 EXP, 3 BOTH
  double alpha = 0.05;
  // size: the variance's own scale, sum |l_a V_ac l_c| (its rounding
  // noise is judged against it).
  std::vector<double> value, variance, size;
};

// What the statements of one run share. label, df, chi and prob are bound to the table's columns
// by address, so a row is written by setting them and calling row. label must therefore not be
// resized once the table exists, and the State must outlive the table.
struct State {
  void* table = nullptr;
  void* opened = nullptr;
  std::vector<char> label;
  int32_t df = 0;
  double chi = 0, prob = 0;
  int width = 1;
  std::vector<Estimates> estimates;
};

// Builds L for one statement; returns 0 or 1012 after a message.
int build_l(const TbfProc* t, const ParsedStatement* s, std::vector<std::vector<double>>* L) {
  const TbfModel& m = t->m;
  const int P = m.P;
  const int q = m.q;
  // mm is the number of parameters per design column, m1 the step between one function's
  // successive coefficients, and m2 the number of functions that a row without "@" is repeated
  // for. Without shared columns and with g = 1 and q = 2, function 1 of an effect whose first
  // column is 2 starts at 1 + (2 - 1) * 2 = 3, and its coefficients go to indexes 2, 4, 6 of the
  // row.
  const int g = std::max(m.gInt, 1);
  const int mm = m.sharedColumns ? 1 : q;          // m
  const int m1 = g > 1 ? g : mm;                   // m'
  const int m2 = m.sharedColumns ? g : q;          // m''
  const int rows = slot_count(s->slots[kConRowEnds]);
  // Counts the rows as written. Rows repeated per function can still bring L above P; the surplus
  // is dependent and is dropped by the sweep in compute.
  if (rows > P) {
    xpmlog(232, 44);
    return kExitSetup;
  }
  const double* at = slot_list<const double>(s, kConAt);
  const double* coef = slot_list<const double>(s, kConCoef);
  auto** terms = slot_list<ParsedEffect*>(s, kConTerms);
  const int16_t* coefEnds = slot_list<const int16_t>(s, kConCoefEnds);
  const int16_t* atEnds = slot_list<const int16_t>(s, kConAtEnds);
  const int16_t* rowEnds = slot_list<const int16_t>(s, kConRowEnds);
  const double* kinds = slot_list<const double>(s, kConKinds);
  // Without an intercept, ALL_PARMS coefficients begin after the m2 leading places, which the
  // limit on their number also leaves out.
  const int skipped = !t->intercept && !m.directDesign ? m2 : 0;
  // Places the coefficients of item k for function j into row.
  auto place = [&](int k, int j, std::vector<double>& row) -> int {
    // The Ends lists hold running totals, so an item's share lies between the previous end and its
    // own: with coefEnds 2, 5, item 1 owns coefficients 2 to 4.
    const int c0 = k > 0 ? coefEnds[k - 1] : 0;
    const int nc = coefEnds[k] - c0;
    const int kind = static_cast<int>(kinds[k]);
    if (kind == 1) {
      if (!t->intercept) {
        xpmlog(232, 48);
        return kExitSetup;
      }
      if (nc > 1) {
        xpmlog(232, 49);
        return kExitSetup;
      }
      // Coefficients are added, not assigned, here and below, so an item named twice in one row
      // contributes the sum of both.
      if (nc == 1) row[static_cast<size_t>(j - 1)] += coef[c0];
      return 0;
    }
    if (kind == 2) {
      const int first = j + skipped;
      if (nc > P - skipped) {
        xpmlog(232, 50);
        return kExitSetup;
      }
      for (int i = 0; i < nc; ++i) row[static_cast<size_t>(first - 1 + i)] += coef[c0 + i];
      return 0;
    }
    const std::string name = upper(name_of(terms[k]));
    // The first model effect with the name wins. With a direct design there are no effects to
    // search, so an effect name falls through to the message at the end.
    for (int e = 0; e < m.effectCount && !m.directDesign; ++e) {
      if (upper(name_of(m.effects[e].effect)) != name) continue;
      const int limit = g < 2 ? m.effectColumns[e].count : m.effects[e].df;
      if (nc > limit) {
        xpmlog(232, 51, static_cast<int>(name.size()), name.c_str(), limit);
        return kExitSetup;
      }
      const int first = j + (m.effectColumns[e].first - 1) * mm;
      for (int i = 0; i < nc; ++i) row[static_cast<size_t>(first - 1 + i * m1)] += coef[c0 + i];
      return 0;
    }
    // An effect of the _RESPONSE_= list: within the effect that is
    // _RESPONSE_ alone.
    if (const ParsedStatement* d = t->design; d != nullptr && !m.directDesign) {
      auto** list = slot_list<ParsedEffect*>(d, kDesignEffects);
      // Runs over the places taken by the list effects before this one. With shared columns, g = 1
      // and list effects of 2 and 1 degrees of freedom, the second starts 2 places into the
      // _RESPONSE_ effect: if that effect's first column is 2, its first coefficient for j = 1
      // goes to index 3.
      int shift = 0;
      for (int l = 0; l < slot_count(d->slots[kDesignEffects]); ++l) {
        const int df = tbf_list_df(t, list[l]);
        if (upper(name_of(list[l])) == name) {
          for (int e = 0; e < m.effectCount; ++e) {
            const ParsedEffect* me = m.effects[e].effect;
            if (!me->response || me->crossed_count + me->nested_count + me->cont_count > 0) continue;
            if (nc > df * g) {
              xpmlog(232, 51, static_cast<int>(name.size()), name.c_str(), df * g);
              return kExitSetup;
            }
            const int first = j + (m.effectColumns[e].first - 1) * mm + shift;
            for (int i = 0; i < nc; ++i) row[static_cast<size_t>(first - 1 + i * m1)] += coef[c0 + i];
            return 0;
          }
        }
        shift += df * g;
      }
    }
    xpmlog(232, 46, static_cast<int>(name.size()), name.c_str());
    return kExitSetup;
  };
  int item = 0;
  for (int r = 0; r < rows; ++r) {
    const int first = item;
    const int last = rowEnds[r];
    const int atBefore = first > 0 ? atEnds[first - 1] : 0;
    // The number of "@" values in the row: none, one that holds for all its items, or one per
    // item. Any other count is refused.
    const int ats = atEnds[last - 1] - atBefore;
    const int items = last - first;
    if (ats > 1 && ats != items) {
      xpmlog(232, 181);
      return kExitSetup;
    }
    // Checks the function number n for item k before place turns it into a position. A number
    // above 1 needs a model with more than one function to step between, and cannot go with
    // ALL_PARMS, whose coefficients already run across the functions.
    auto check = [&](int n, int k) -> int {
      if (n > 1 && m1 == 1) {
        xpmlog(232, 45, n);
        return kExitSetup;
      }
      if (g > 1 && n > g) {
        xpmlog(232, 182, g, n, g);
        return kExitSetup;
      }
      if (n > q) {
        xpmlog(232, 47, n, q);
        return kExitSetup;
      }
      if (n > 1 && static_cast<int>(kinds[k]) == 2) {
        xpmlog(232, 68);
        return kExitSetup;
      }
      return 0;
    };
    if (ats == 0) {
      // Without "@" the row stands for one row of L per function, so with q = 3 a single written
      // row gives a test of up to 3 degrees of freedom. ALL_PARMS and a direct design address the
      // parameters directly and give one row.
      const int generated = m.directDesign || static_cast<int>(kinds[first]) == 2 ? 1 : m2;
      for (int j = 1; j <= generated; ++j) {
        std::vector<double> row(static_cast<size_t>(P), 0.0);
        for (int k = first; k < last; ++k)
          if (const int rc = place(k, j, row); rc != 0) return rc;
        L->push_back(row);
      }
    } else if (ats == 1) {
      int n = 0;
      // The single "@" may stand on any item of the row, so it is looked up first and then applied
      // to them all.
      for (int k = first; k < last; ++k)
        if (atEnds[k] - (k > 0 ? atEnds[k - 1] : 0) == 1) n = static_cast<int>(at[atEnds[k] - 1]);
      std::vector<double> row(static_cast<size_t>(P), 0.0);
      for (int k = first; k < last; ++k) {
        if (const int rc = check(n, k); rc != 0) return rc;
        if (const int rc = place(k, n, row); rc != 0) return rc;
      }
      L->push_back(row);
    } else {
      // One row of L that may combine different functions, each item placed at its own function
      // number.
      std::vector<double> row(static_cast<size_t>(P), 0.0);
      for (int k = first; k < last; ++k) {
        const int n = static_cast<int>(at[atEnds[k] - 1]);
        if (const int rc = check(n, k); rc != 0) return rc;
        if (const int rc = place(k, n, row); rc != 0) return rc;
      }
      L->push_back(row);
    }
    item = last;
  }
  return 0;
}

// Tests one statement and writes its row to the shared table. If L cannot be built it returns the
// code before touching the table, so the statement leaves no row and no estimates.
int compute(TbfProc* t, State& st, const ParsedStatement* s) {
  const TbfModel& m = t->m;
  const int P = m.P;
  std::vector<std::vector<double>> L;
  if (const int rc = build_l(t, s, &L); rc != 0) return rc;
  const int r = static_cast<int>(L.size());
  const double* A = m.A;
  // The solution follows the packed triangle of the covariance in the same array.
  const double* b = A + static_cast<long>(P) * (P + 1) / 2;
  // With the fit's columns about the first population the rows are taken
  // to its parameters (L b = L C b'), where a DIRECT variable far from 0
  // (a contrast at x + 1e8) keeps the digits of L V L'.
  TbfCentring centring;
  // Declared outside the branch below because b points into it until M is filled.
  std::vector<double> centredB;
  // Rows, covariance and solution must all change to the centred parameters together, or L V L'
  // and L b would mix two parameterizations. The moves are taken in reverse because L multiplies C
  // from the left. For a row with 1 at the intercept and 100000003 at a column moved by 100000000,
  // the latter becomes 3, and the large terms no longer cancel in the variance.
  if (tbf_kept_centring(t, centring)) {
    // L C: the moves right to left.
    for (auto& row : L)
      for (auto mv = centring.moves.rbegin(); mv != centring.moves.rend(); ++mv)
        row[static_cast<size_t>(mv->column)] -= mv->by * row[static_cast<size_t>(mv->intercept)];
    A = m.centredCov;
    centredB.assign(static_cast<size_t>(P), 0.0);
    tbf_kept_solution(t, centring, b, centredB.data());
    b = centredB.data();
  }
  // M = [L V L', L b; b'L', 0].
  // size[i]: the scale of row i's variance, sum |l_a V_ac l_c|, which its
  // pivot and its rounding noise are judged against.
  std::vector<double> M(static_cast<size_t>(r + 1) * (r + 2) / 2, 0.0), size(static_cast<size_t>(r), 0.0);
  // Fills the packed lower triangle of M row by row, with L b going into the last row. The corner
  // stays 0 so that the sweep can build the quadratic form there.
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j <= i; ++j) {
      double v = 0, av = 0;
      for (int a = 0; a < P; ++a) {
        if (L[static_cast<size_t>(i)][static_cast<size_t>(a)] == 0) continue;
        for (int c = 0; c < P; ++c)
          if (L[static_cast<size_t>(j)][static_cast<size_t>(c)] != 0) {
            const double term =
                L[static_cast<size_t>(i)][static_cast<size_t>(a)] * A[pk(a, c)] * L[static_cast<size_t>(j)][static_cast<size_t>(c)];
            v += term;
            av += std::fabs(term);
          }
      }
      M[static_cast<size_t>(pk(i, j))] = v;
      if (j == i) size[static_cast<size_t>(i)] = av;
    }
    double lb = 0;
    for (int a = 0; a < P; ++a) lb += L[static_cast<size_t>(i)][static_cast<size_t>(a)] * b[a];
    M[static_cast<size_t>(pk(r, i))] = lb;
  }
  const int scale = slot_given(s, kConEstimate) ? static_cast<int>(slot_number(s->slots[kConEstimate])) : 0;
  const char* labelText = slot_list<const char>(s, kConLabel);
  const std::string label(labelText != nullptr ? labelText : "",
                          static_cast<size_t>(std::min<int>(slot_count(s->slots[kConLabel]), 256)));
  // The estimates are copied before the sweep, which overwrites M. Every row of L is kept,
  // including those the sweep then finds dependent.
  if (scale > 0) {
    Estimates e;
    e.label = label;
    e.scale = scale;
    e.alpha = slot_given(s, kConAlpha) ? slot_number(s->slots[kConAlpha]) : 0.05;
    // An alpha out of range is moved to the nearest limit with a message, and the statement goes
    // on.
    if (e.alpha < 0.0001) {
      xpmlog(232, 80, static_cast<int>(label.size()), label.c_str());
      e.alpha = 0.0001;
    } else if (e.alpha > 0.9999) {
      xpmlog(232, 82, static_cast<int>(label.size()), label.c_str());
      e.alpha = 0.9999;
    }
    for (int i = 0; i < r; ++i) {
      e.value.push_back(M[static_cast<size_t>(pk(r, i))]);
      e.variance.push_back(M[static_cast<size_t>(pk(i, i))]);
    }
    e.size = size;
    st.estimates.push_back(e);
  }
  std::vector<char> status(static_cast<size_t>(r) + 2, '0');
  std::vector<double> ref(static_cast<size_t>(r) + 1);
  int df = r;
  for (int k = 0; k < r; ++k) {
    // Each pivot is judged relative to its row's own variance scale, so the test for dependence
    // does not hinge on the units of the coefficients.
    zsweep(M.data(), k, r + 1, status.data(), ref.data(), zreltol(1e-9, size[static_cast<size_t>(k)]));
    if (status[static_cast<size_t>(k)] == '0') {
      // A dependent row is cleared from M so that it cannot affect later pivots or the corner, and
      // it gives no degree of freedom. If the third row is the sum of the first two, df ends at 2.
      for (int i = 0; i <= r; ++i) M[static_cast<size_t>(pk(i, k))] = 0;
      --df;
    }
  }
  // Sweeping turns the corner from 0 into minus the quadratic form. With one row, L V L' = 4 and L
  // b = 6, it becomes -36 / 4 = -9, and the chi-square is 9.
  double chi = -M[static_cast<size_t>(pk(r, r))];
  if (chi < kTiny) chi = 0;
  const double missing = qor_missing_value();
  // The table is created by the first statement that gets this far and reused by the later ones,
  // so a run in which every L fails opens none.
  if (st.table == nullptr) {
    const bool ml = t->mlInUse;
    st.table = tbfotb::create(t->manager, "data", "Contrasts", otbmsg(0, ml ? 70 : 71));
    tbfotb::column(st.table, Column{kOtbCharRef, "Contrast", nullptr, nullptr, nullptr, st.width});
    tbfotb::column(st.table, Column{kOtbInt, "DF"});
    tbfotb::column(st.table, Column{kOtbDouble, "ChiSq"});
    tbfotb::column(st.table, Column{kOtbDouble, "ProbChiSq"});
    st.opened = tbfotb::open(t->manager, st.table, "Zoru.Tabfit.Contrasts",
                             {tbfotb::var_int("need", 4), tbfotb::var_text("cheader", otbmsg(0, ml ? 69 : 71))});
    st.label.assign(static_cast<size_t>(st.width), ' ');
    tbfotb::bind(st.table, 1, st.label.data());
    tbfotb::bind(st.table, 2, &st.df);
    tbfotb::bind(st.table, 3, &st.chi);
    tbfotb::bind(st.table, 4, &st.prob);
    t->contrastTable = st.table;
  }
  tbf_field(st.label.data(), st.width, label.data(), static_cast<int>(label.size()));
  st.df = df;
  // With no independent row there is nothing to test, and both the statistic and its probability
  // are missing.
  st.chi = df == 0 ? missing : chi;
  st.prob = df == 0 ? missing : zpgx2(chi, df);
  tbfotb::row(st.table);
  return 0;
}

// A value that leaves the double range shows as the special missing value.
double bounded(double v, char c) { return std::isfinite(v) ? v : qor_missing_value(c); }

// Writes the kept estimates of all statements to one table. For a statement with both scales, all
// PARM rows come first and then all EXP rows.
void print_estimates(TbfProc* t, const State& st) {
  int total = 0;
  // The table is told its row count on opening: 3 rows of L with both scales count as 6.
  for (const Estimates& e : st.estimates) total += static_cast<int>(e.value.size()) * (e.scale == 3 ? 2 : 1);
  const bool ml = t->mlInUse;
  void* table = tbfotb::create(t->manager, "data", "ContrastEstimates", otbmsg(0, ml ? 74 : 77));
  tbfotb::column(table, Column{kOtbCharRef, "Effect", nullptr, nullptr, nullptr, st.width});
  tbfotb::column(table, Column{kOtbCharRef, "Type", nullptr, nullptr, nullptr, 4});
  tbfotb::column(table, Column{kOtbInt, "Parameter"});
  for (const char* name : {"Estimate", "StdErr", "ChiSq", "ProbChiSq", "Alpha"}) tbfotb::column(table, Column{kOtbDouble, name});
  tbfotb::column(table, Column{kOtbDouble, "LowerCL", nullptr, otbmsg(0, 78)});
  tbfotb::column(table, Column{kOtbDouble, "UpperCL", nullptr, otbmsg(0, 79)});
  void* opened = tbfotb::open(t->manager, table, "Zoru.Tabfit.ContrastEstimates",
                              {tbfotb::var_int("need", total), tbfotb::var_text("cheader", otbmsg(0, ml ? 72 : 73))});
  std::vector<char> label(static_cast<size_t>(st.width));
  // Exactly four characters with no terminator, matching the column's width and the memcpy below.
  char type[4];
  int32_t parameter = 0;
  double estimate = 0, stderror = 0, chi = 0, prob = 0, alpha = 0, lower = 0, upper = 0;
  tbfotb::bind(table, 1, label.data());
  tbfotb::bind(table, 2, type);
  tbfotb::bind(table, 3, &parameter);
  tbfotb::bind(table, 4, &estimate);
  tbfotb::bind(table, 5, &stderror);
  tbfotb::bind(table, 6, &chi);
  tbfotb::bind(table, 7, &prob);
  tbfotb::bind(table, 8, &alpha);
  tbfotb::bind(table, 9, &lower);
  tbfotb::bind(table, 10, &upper);
  const double missing = qor_missing_value();
  const double inf = qor_missing_value('I');
  for (const Estimates& e : st.estimates) {
    for (int pass = 1; pass <= 2; ++pass) {
      if (!(e.scale == pass || e.scale == 3)) continue;
      const bool exp = pass == 2;
      std::memcpy(type, exp ? "EXP " : "PARM", 4);
      // The two-sided normal quantile: about 1.96 for an alpha of 0.05.
      const double z = zprobit(1 - e.alpha / 2);
      for (size_t r = 0; r < e.value.size(); ++r) {
        tbf_field(label.data(), st.width, e.label.data(), static_cast<int>(e.label.size()));
        parameter = static_cast<int32_t>(r) + 1;
        alpha = e.alpha;
        double v = e.variance[r];
        const double x = e.value[r];
        // A variance that is only rounding noise beside the terms it was summed from is taken as
        // 0. The row then shows its estimate alone.
        if (znegligible(v, e.size[r], 1e-10)) v = 0;
        estimate = x;
        // The bound variables keep their values between rows, so they are reset before the
        // branches that may leave them unset.
        stderror = chi = prob = lower = upper = missing;
        if (v > 0) {
          const double s = std::sqrt(v);
          stderror = s;
          const double ratio = x / s;
          // The bound is about the square root of the largest double, above which the square would
          // overflow.
          if (std::fabs(ratio) >= 1.3407807929943e154) {
            chi = inf;
            prob = 0;
          } else {
            chi = ratio * ratio;
            // So small a statistic is shown as 0 with a missing probability.
            if (chi < 1.053671212772351e-05) {
              chi = 0;
              prob = missing;
            } else {
              prob = zpgx2(chi, 1);
            }
          }
          const double w = z * s;
          upper = bounded(x + w, 'I');
          lower = bounded(x - w, 'M');
        }
        if (exp) {
          auto expd = [&](double y) {
            if (qor_is_missing(y)) return y;
            if (y >= kLogMax) return inf;
            if (y <= -kLogMin) return 0.0;
            return std::exp(y);
          };
          if (x >= kLogMax) {
            estimate = inf;
            if (v > 0) stderror = inf;
          } else if (x <= -kLogMin) {
            estimate = 0;
            if (v > 0) stderror = 0;
          } else {
            estimate = std::exp(x);
            // The delta method: the standard error of exp(x) is exp(x) times that of x. With x = 0
            // and v = 0.04 the estimate is 1 and its error 0.2. The chi-square stays that of x =
            // 0, which is the same as exp(x) = 1.
            if (v > 0) stderror = bounded(std::sqrt(v) * estimate, 'I');
          }
          if (v > 0) {
            // M stands for minus infinity here, whose exponential is 0. It has to be caught before
            // expd, which would hand it back as missing. The limits are exponentials of the
            // parameter limits, not built from the EXP standard error: in the example above, about
            // 0.68 and 1.48.
            lower = lower == qor_missing_value('M') ? 0.0 : expd(lower);
            upper = expd(upper);
          }
        }
        tbfotb::row(table);
      }
    }
  }
  tbfotb::close(t->manager, table, opened);
}

}  // namespace

// Runs all CONTRAST statements in two passes over the list, since the label column's width must be
// known before the first row creates the table. Returns the highest code of any statement, and 0
// at once when there is no output manager.
int tbfcont(TbfProc* t) {
  if (t->manager == nullptr) return 0;
  State st;
  int rc = 0;
  bool any = false;
  for (const ParsedStatement* s = t->anchor != nullptr ? t->anchor->next : nullptr; s != nullptr; s = s->next)
    if (keyword_is(s, "CONT")) {
      any = true;
      // Uses the same cap of 256 as the label cut in compute, so no kept label is wider than the
      // column.
      st.width = std::max(st.width, std::min<int>(slot_count(s->slots[kConLabel]), 256));
    }
  if (!any) return 0;
  // The anchor needs no test here, because a statement was found through it above.
  for (const ParsedStatement* s = t->anchor->next; s != nullptr; s = s->next) {
    if (!keyword_is(s, "CONT")) continue;
    // A statement that fails does not stop the ones after it; only t->failure ends the loop.
    rc = std::max(rc, compute(t, st, s));
    if (t->failure) break;
  }
  // The contrast table is closed and its pointer in t cleared before the estimates table opens.
  // The pointer must not outlast this call, as the table's columns are bound to the local State.
  if (st.table != nullptr) tbfotb::close(t->manager, st.table, st.opened);
  t->contrastTable = nullptr;
  if (!st.estimates.empty() && !t->failure) print_estimates(t, st);
  return rc;
}
