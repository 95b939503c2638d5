// The constraint tables of the result pages: the linear constraints written
// out as equations with their residuals and status (LinCon at the start,
// LinConSol at the result), the nonlinear constraints (NonLinCons), the
// Lagrange multipliers of the active constraints and the projected gradient.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/zprlzm.h"
#include "nlp/nlpint.h"
#include "numeric/zreltol.h"
#include "nlp/nlpotb.h"
#include "nlp/znlpact.h"

using namespace nlp;

namespace {

// This is the smallest positive normal double. The tests use fabs(v) > kPresent, so zeros,
// subnormals and NaN all count as absent.
constexpr double kPresent = 2.2250738585072014e-308;

// The width steps up one short of the digit limit: 998 gives 3, 999 gives 4, 9998 gives 4 and 9999
// gives 5.
int number_width(int n) { return n < 999 ? 3 : (n <= 9998 ? 4 : 5); }

// Scales lceps by ten lcepsexp times, so 1e-8 with an exponent of 2 gives about 1e-6. A zero or
// negative exponent leaves lceps as it is.
double tol0_of(const NlpProblem* p) {
  double t = p->lceps;
  for (int k = 0; k < p->lcepsexp; ++k) t *= 10.0;
  return t;
}

// The size of nonlinear constraint k: its largest change when a parameter
// moves by its unit (its Jacobian row), 1 without one.
double nlc_size(const NlpProblem* p, int k) {
  double m = 0.0;
  // The Jacobian is stored by rows of n, one row per nonlinear constraint. A null nlcjac skips the
  // loop, and std::max with m first ignores a NaN entry.
  for (int j = 0; j < p->n && p->nlcjac != nullptr; ++j)
    m = std::max(m, std::fabs(p->nlcjac[static_cast<size_t>(k) * p->n + j] * unit_of(p, j)));
  // A zero row or an infinite entry falls back to 1, which leaves prinlc a usable positive size
  // for its limit.
  return m > 0.0 && std::isfinite(m) ? m : 1.0;
}

// The name of parameter i into a blank-padded field.
void parm_name(const NlpProblem* p, int i, char* field, int width) {
  // The field gets no terminator. A longer name is cut at width, so callers must pass the same
  // width they gave the table column.
  std::memset(field, ' ', static_cast<size_t>(width));
  if (p->parmnamelen > 0 && p->parmnames != nullptr) {
    std::memcpy(field, p->parmnames[i].name, static_cast<size_t>(std::min<int>(p->parmnames[i].len, width)));
    return;
  }
  // Without names the label is built from the one-based position, so i = 0 gives X1.
  const std::string s = "X" + std::to_string(i + 1);
  std::memcpy(field, s.data(), std::min<size_t>(s.size(), static_cast<size_t>(width)));
}

// Copies text into a fixed cell, padded with blanks or cut at width and left unterminated. The
// text itself must end in a null character because strlen measures it.
void fill(char* cell, int width, const char* text) {
  std::memset(cell, ' ', static_cast<size_t>(width));
  std::memcpy(cell, text, std::min<size_t>(std::strlen(text), static_cast<size_t>(width)));
}

// The linear constraints as equations: LinCon (start, rows oriented so the
// most coefficients read positive) or LinConSol (result, r = -b + a'x).
void equations(NlpProblem* p, bool result) {
  const int n = p->n, m = p->nlc;
  // Leaving here, before otb::create, means a problem without linear constraints gets no empty
  // table.
  if (m <= 0 || p->lcrowfn == nullptr || p->otb == nullptr) return;
  std::vector<double> row(static_cast<size_t>(n));
  // First pass: the widest row and the longest name that shows.
  int wide = 0;
  std::vector<char> used(static_cast<size_t>(n), 0);
  for (int i = 0; i < m; ++i) {
    // The buffer is not cleared between rows, so the callback has to set all n entries, zeros
    // included.
    p->lcrowfn(p->lswork, i, row.data());
    int c = 0;
    for (int j = 0; j < n; ++j)
      if (std::fabs(row[j]) > kPresent) ++c, used[j] = 1;
    wide = std::max(wide, c);
  }
  // Eight is the least name width. Only parameters with a nonzero coefficient somewhere can widen
  // it.
  int w = 8;
  if (p->parmnamelen > 0 && p->parmnames != nullptr)
    for (int j = 0; j < n; ++j)
      if (used[j] != 0) w = std::max<int>(w, p->parmnames[j].len);
  const char* name = result ? "LinConSol" : "LinCon";
  const std::string path = std::string("Base.NLP.") + name;
  void* t = otb::create(p->otb, name, otbmsg(549, result ? 724 : 163), path.c_str());
  if (t == nullptr || !otb::variable(t, "TitleText", result ? 164 : 163)) return;
  int32_t num = 0;
  double resid = 0, left = 0;
  char colon[1] = {':'}, restr[3], rel[4];
  // The columns below are bound to addresses inside these vectors, and each otb::row call passes
  // only the table. The vectors therefore get their full size here and must not be resized
  // afterwards.
  const size_t P = static_cast<size_t>(wide);
  std::vector<char> sign(3 * P), ast(P), pname(static_cast<size_t>(w) * P);
  std::vector<double> coef(P);
  bool ok = otb::column(t, kOtbInt, "Number", &num, 0, number_width(m));
  if (result) {
    ok = ok && otb::column(t, kOtbCharRef, "Restriction", restr, 3) &&
         otb::column(t, kOtbDouble, "Residual", &resid) && otb::column(t, kOtbCharRef, "Relation", rel, 3) &&
         otb::column(t, kOtbDouble, "Left", &left);
  } else {
    // At the start the residual stands apart, before a colon, and the equation follows it. In the
    // result table it comes just before the relation, as the left side of the equation.
    ok = ok && otb::column(t, kOtbDouble, "Residual", &resid) && otb::column(t, kOtbCharRef, "Colon", colon, 1) &&
         otb::column(t, kOtbCharRef, "Restriction", restr, 3) && otb::column(t, kOtbDouble, "Left", &left) &&
         otb::column(t, kOtbCharRef, "Relation", rel, 4);
  }
  // Each term position takes four columns: sign, magnitude, asterisk and name. The number of
  // groups is that of the widest row, and the suffix keeps the column names distinct (C1_1, C1_2
  // and so on).
  for (size_t j = 0; j < P && ok; ++j) {
    const std::string k = std::to_string(j + 1);
    ok = otb::column_t(t, kOtbCharRef, ("C1_" + k).c_str(), "Sign", &sign[3 * j], 3) &&
         otb::column_t(t, kOtbDouble, ("C2_" + k).c_str(), "Coefficient", &coef[j]) &&
         otb::column_t(t, kOtbCharRef, ("C3_" + k).c_str(), "Asterisk", &ast[j], 1) &&
         otb::column_t(t, kOtbCharRef, ("C4_" + k).c_str(), "Parameter", &pname[static_cast<size_t>(w) * j], w);
  }
  void* opened = ok ? otb::open(p->otb, t, path.c_str()) : nullptr;
  if (opened == nullptr) return;
  const double tol0 = tol0_of(p), blank = qor_missing_value('_');
  for (int i = 0; i < m; ++i) {
    num = i + 1;
    p->lcrowfn(p->lswork, i, row.data());
    const double b = p->lcrhs[i];
    double r = -b;
    for (int j = 0; j < n; ++j) r += row[j] * p->x[j];
    // The tolerance grows with the right-hand side: tol0 = 1e-8 and b = 99 give 1e-6.
    const double tol = std::max(tol0 * (std::fabs(b) + 1.0), tol0);
    // Equalities come first in the row order, so the index alone tells the kind.
    const bool eq = i < p->nlceq;
    const char* st = "   ";
    // An inequality means a'x >= b, so only a negative residual violates it, while an equality
    // fails on either side. With tol = 1e-6, an inequality with r = -0.5 is VIO, r = 0 is ACT and
    // r = 0.5 stays blank.
    if (eq ? std::fabs(r) > tol : r < -tol)
      st = "VIO";
    else if (std::fabs(r) <= tol)
      st = "ACT";
    std::memcpy(restr, st, 3);
    double s = 1.0;
    if (!result) {
      // The signs of b and of each nonzero coefficient are added up as votes, and a tie counts as
      // positive. For -x1 - x2 >= -10 the sum is -3, so s = -1 and the row reads 10 >= x1 + x2.
      s = b > kPresent ? 1.0 : (b < -kPresent ? -1.0 : 0.0);
      for (int j = 0; j < n; ++j)
        if (std::fabs(row[j]) > kPresent) s += row[j] > 0.0 ? 1.0 : -1.0;
      s = s < 0.0 ? -1.0 : 1.0;
      left = s * b;
      // The right-hand side is printed on the left, so b <= a'x is the normal reading, and
      // multiplying the row by -1 turns the relation round.
      fill(rel, 4, eq ? " == " : (s < 0.0 ? " >= " : " <= "));
    } else {
      // s stays 1 here, so the coefficients keep their own signs and the printed line is exactly r
      // = -b + a'x.
      left = -b;
      fill(rel, 3, " = ");
    }
    size_t k = 0;
    for (int j = 0; j < n; ++j) {
      if (!(std::fabs(row[j]) > kPresent)) continue;
      // The buffers were sized from the first pass. Without this stop, a row that now has more
      // terms would write past their ends.
      if (k >= P) xexit(9999, 0);  // the row getter returned a wider row
      // The sign is printed in its own column, so the coefficient beside it is stored as a
      // magnitude.
      std::memcpy(&sign[3 * k], s * row[j] < 0.0 ? " - " : " + ", 3);
      coef[k] = std::fabs(row[j]);
      ast[k] = '*';
      parm_name(p, j, &pname[static_cast<size_t>(w) * k], w);
      ++k;
    }
    // The buffers still hold the previous row's terms, so the unused positions must be blanked or
    // a short row would show them again.
    for (; k < P; ++k) {
      std::memset(&sign[3 * k], ' ', 3);
      coef[k] = blank;
      ast[k] = ' ';
      std::memset(&pname[static_cast<size_t>(w) * k], ' ', static_cast<size_t>(w));
    }
    resid = r;
    if (!otb::row(t)) return;
  }
  otb::close(p->otb, t, opened);
}

}  // namespace

// The dependency tables follow the linear constraints when no nonlinear
// constraint table will print them.
extern "C" void pricon1(NlpProblem* p, int level) {
  equations(p, false);
  // Level -10 suppresses the dependency tables here; pricon2 takes no level and so has no such
  // switch.
  if (level != -10 && p->nlcon == 0 && (p->npendlc != 0 || p->npendbc != 0)) pricon3(p);
}
extern "C" void pricon2(NlpProblem* p) {
  equations(p, true);
  if (p->nlcon == 0 && (p->npendlc != 0 || p->npendbc != 0)) pricon3(p);
}

namespace {

// A one-row matrix of constraint numbers (as doubles).
bool number_row(NlpProblem* p, const char* name, int label, int label2, const std::vector<double>& nums) {
  const std::string path = std::string("Base.NLP.") + name;
  static const int32_t kZero = 0;
  // The count 12 given to wobmth must match the entries of this array. The matrix is passed by
  // address with its shape, one row by nums.size() columns, so nums must outlive the call.
  OtbArgument a[] = {otb_address(339, kOtbHandle, otbtxt(path.c_str(), -1)),
                     otb_address(138, kOtbHandle, otbtxt(name, -1)),
                     otb_address(267, kOtbHandle, otbmsg(549, label2)),
                     otb_address(296, kOtbHandle, otbmsg(549, label)),
                     otb_address(389, kOtbDoubles, nums.data()),
                     otb_int(390, 1),
                     otb_int(391, static_cast<int32_t>(nums.size())),
                     otb_string(105, "rf", 2),
                     otb_int(278, 0),
                     otb_int(280, 1),
                     otb_int(371, 1),
                     otb_address(393, kOtbFormatArray, &kZero)};
  const int rc = wobmth(p->otb, nullptr, kOtbMatrix, 12, a);
  // A negative code is logged and returned as false, on which pricon3 skips the tables that would
  // follow a failed linear row.
  if (rc < 0) xprrlog(0, rc);
  return rc >= 0;
}

}  // namespace

// The bounds and constraints that the active set found linearly dependent
// on the active ones and keeps deferred: the bounds (DepBoundCons), the
// linear constraints (one row of their numbers) and the nonlinear ones (by
// name when they have names, else a row of their numbers).
extern "C" void pricon3(NlpProblem* p) {
  if ((p->npendbc == 0 && p->npendlc == 0) || p->otb == nullptr) return;
  const int n = p->n;
  if (p->npendbc != 0 && p->bstat != nullptr && p->freeidx != nullptr) {
    char kinds[3 * 12];
    zmsgtxa(549, 171, kinds, 12, 3);
    // Deferred: a set bound whose parameter still stands among the free ones.
    std::vector<int> rows;
    // The first n - nactb entries of freeidx are the free parameters and the last nactb the active
    // bounds. With n = 5 and nactb = 2, only entries 0 to 2 are searched. The outer loop runs over
    // parameters, so the rows come out in parameter order.
    for (int i = 0; i < n; ++i) {
      if (p->bstat[i] == 0) continue;
      for (int e = 0; e < n - p->nactb; ++e)
        if (p->freeidx[e] == i) {
          rows.push_back(i);
          break;
        }
    }
    int w = 8;
    if (p->parmnamelen > 0 && p->parmnames != nullptr)
      for (int i : rows) w = std::max<int>(w, p->parmnames[i].len);
    const char* path = "Base.NLP.DepBoundCons";
    void* t = otb::create(p->otb, "DepBoundCons", otbmsg(549, 725), path);
    if (t == nullptr) return;
    std::vector<char> name(static_cast<size_t>(w));
    int32_t num = 0;
    char kind[12];
    // The && chain fixes the column order and stops at the first failure, in which case the table
    // is not opened.
    void* opened = otb::column(t, kOtbCharRef, "Parameter", name.data(), w) &&
                           otb::column(t, kOtbInt, "Number", &num, 0, number_width(n)) &&
                           otb::column(t, kOtbCharRef, "Kind", kind, 12)
                       ? otb::open(p->otb, t, path)
                       : nullptr;
    if (opened == nullptr) return;
    for (int i : rows) {
      parm_name(p, i, name.data(), w);
      num = i + 1;
      const int st = p->bstat[i];
      // Status 2 takes the first text, other positive values the second and negative ones the
      // third, the same split as equal, lower and upper in prilag.
      std::memcpy(kind, &kinds[12 * (st == 2 ? 0 : (st > 0 ? 1 : 2))], 12);
      if (!otb::row(t)) return;
    }
    if (!otb::close(p->otb, t, opened)) return;
  }
  if (p->npendlc == 0 || p->actlist == nullptr) return;
  std::vector<double> lin, nonlin;
  for (int k = 0; k < p->npendlc; ++k) {
    // actlist holds the nactc active constraints first and the npendlc deferred ones right behind
    // them. Its entries are zero-based over linear then nonlinear constraints: with nlc = 3, entry
    // 4 is nonlinear, printed as number 5.
    const int c = p->actlist[p->nactc + k];
    (c >= p->nlc ? nonlin : lin).push_back(c + 1.0);
  }
  if (!lin.empty() && !number_row(p, "LinDepLinCon", 730, 165, lin)) return;
  if (nonlin.empty()) return;
  const auto* names = static_cast<const NlpParmName*>(p->connames);
  if (names == nullptr) {
    number_row(p, "LinDepGradNonLin", 731, 140, nonlin);
    return;
  }
  int w = 1;
  // Names cover the nonlinear constraints only, so the printed number loses 1 and nlc: number 5
  // with nlc = 3 reads names[1].
  for (double c : nonlin) w = std::max<int>(w, names[static_cast<int>(c) - 1 - p->nlc].len);
  const char* path = "Base.NLP.DepNonlinCon";
  void* t = otb::create(p->otb, "DepNonlinCon", otbmsg(549, 726), path);
  if (t == nullptr) return;
  std::vector<char> name(static_cast<size_t>(w));
  int32_t num = 0;
  void* opened = otb::column(t, kOtbCharRef, "Parameter", name.data(), w) && otb::column(t, kOtbInt, "Number", &num)
                     ? otb::open(p->otb, t, path)
                     : nullptr;
  if (opened == nullptr) return;
  for (double c : nonlin) {
    const NlpParmName& e = names[static_cast<int>(c) - 1 - p->nlc];
    // The stored name is taken by its length, at most 32 characters. The temporary string supplies
    // the terminator that fill needs.
    fill(name.data(), w, std::string(e.name, static_cast<size_t>(std::min<int>(e.len, 32))).c_str());
    num = static_cast<int32_t>(c);
    if (!otb::row(t)) return;
  }
  otb::close(p->otb, t, opened);
}

// Prints one row per nonlinear constraint, with its residual, multiplier and status. A negative
// level judges the status by the plain tolerance alone; otherwise a doubtful zone is added. Level
// -10 also leaves out the dependency tables.
extern "C" void prinlc(NlpProblem* p, int level) {
  const int m = p->nnlc;
  if (m < 1 || p->otb == nullptr) return;
  const char* path = "Base.NLP.NonLinCons";
  void* t = otb::create(p->otb, "NonLinCons", otbmsg(549, 727), path);
  if (t == nullptr) return;
  const auto* names = static_cast<const NlpParmName*>(p->connames);
  // The width stays 0 without names, which later drops the name column altogether.
  int w = 0;
  if (names != nullptr)
    for (int k = 0; k < m; ++k) w = std::max<int>(w, names[k].len);
  char lbr[1] = {'['}, rbr[1] = {']'}, restr[12], lindep[8];
  zmsgsav(549, 381, lbr, 1);
  zmsgsav(549, 382, rbr, 1);
  std::vector<char> cname(static_cast<size_t>(std::max(w, 1)));
  int32_t num = 0;
  double resid = 0, lag = 0, value = 0;
  // The function values when the caller gives the bounds and signs.
  const bool V = p->ncbound != nullptr && p->ncsign != nullptr;
  bool ok = otb::column(t, kOtbCharRef, "lbr", lbr, 1) && otb::column(t, kOtbInt, "Number", &num) &&
            otb::column(t, kOtbCharRef, "rbr", rbr, 1);
  if (ok && w > 0) ok = otb::column(t, kOtbCharRef, "Parameter", cname.data(), w);
  if (ok && V) ok = otb::column(t, kOtbDouble, "Value", &value);
  ok = ok && otb::column(t, kOtbDouble, "Residual", &resid);
  if (ok && p->feasmode != 0) ok = otb::column(t, kOtbDouble, "Lagrange", &lag);
  ok = ok && otb::column(t, kOtbCharRef, "Restriction", restr, 12) &&
       otb::column(t, kOtbCharRef, "LinDep", lindep, 8);
  void* opened = ok ? otb::open(p->otb, t, path) : nullptr;
  if (opened == nullptr) return;
  // This tolerance is absolute; unlike in equations, it is not scaled by the bound.
  const double tol = tol0_of(p);
  int doubtful = 0;
  for (int k = 0; k < m; ++k) {
    num = p->nlc + k + 1;
    if (w > 0) {
      std::memset(cname.data(), ' ', static_cast<size_t>(w));
      std::memcpy(cname.data(), names[k].name, static_cast<size_t>(std::min<int>(names[k].len, w)));
    }
    const double c = p->nlcval[k];
    const bool eq = k < p->nnlceq;
    if (V) {
      const double bd = p->ncbound[k];
      // Recovers the function value from the constraint form, which is bound minus value for a
      // negative sign and value minus bound otherwise. With bound 10 and c = 2 the value is 8 or
      // 12.
      value = is_missing(c) || is_missing(bd) ? missing() : (p->ncsign[k] < 0 ? bd - c : bd + c);
    }
    // The residual is turned so that positive means violated: c = -0.5 on an inequality gives 0.5.
    // An equality uses the magnitude, and a missing value passes through and leaves the status
    // blank.
    resid = is_missing(c) ? c : (eq ? std::fabs(c) : -c);
    lag = missing();
    // The multipliers of the active bounds fill the first nactb places of lagmult, and those of
    // the constraints follow in actlist order. A constraint that is not active keeps a missing
    // multiplier.
    for (int e = 0; e < p->nactc && p->actlist != nullptr && p->lagmult != nullptr; ++e)
      if (p->actlist[e] == p->nlc + k) {
        lag = p->lagmult[p->nactb + e];
        // The sign is reversed for a maximisation, as in prilag; a missing value must not be
        // negated.
        if (p->maxim != 0 && !is_missing(lag)) lag = -lag;
      }
    std::memset(lindep, ' ', 8);
    for (int e = 0; e < p->npendlc && p->actlist != nullptr; ++e)
      if (p->actlist[p->nactc + e] == p->nlc + k) std::memcpy(lindep, " LinDep ", 8);
    const char* active = eq ? "Active   EC " : "Active   IC ";
    const char* viol = eq ? "Violated EC " : "Violated IC ";
    const char* st = "";
    if (!is_missing(resid)) {
      if (level < 0) {
        if (resid > tol) st = viol;
        else if (resid >= -tol) st = active;
      } else {
        // A residual above tol but not above the limit from zreltol is neither active nor clearly
        // violated. It is marked *?* and counted for the note after the table. An inequality below
        // -tol has slack and stays blank.
        if (resid > zreltol(0.001, nlc_size(p, k))) {
          st = viol;
        } else if (resid > tol) {
          st = "   *?*";
          ++doubtful;
        } else if (resid >= -tol) {
          st = active;
        }
      }
    }
    fill(restr, 12, st);
    if (!otb::row(t)) return;
  }
  if (!otb::close(p->otb, t, opened)) return;
  if (doubtful > 0 && !otb::note(p->otb, otbmsgs(549, 228, doubtful), 'c')) return;
  if (level != -10 && (p->npendlc != 0 || p->npendbc != 0)) pricon3(p);
}

// The multipliers of the active bounds and constraints.
extern "C" void prilag(NlpProblem* p) {
  const int n = p->n;
  const char* path = "Base.NLP.Lagrange";
  void* t = otb::create(p->otb, "Lagrange", otbmsg(549, 721), path);
  const bool second = p->lm2order != 0 && p->lagmult2 != nullptr;
  if (t == nullptr || !otb::variable(t, "TitleText", second ? 155 : 156)) return;
  // At least ten characters are kept because the column holds bracketed constraint numbers as well
  // as parameter names.
  const int w = std::max(p->parmnamelen, 10);
  char kind[12];
  std::vector<char> name(static_cast<size_t>(w));
  double lag = 0, lag2 = 0;
  bool ok = otb::column(t, kOtbCharRef, "Parameter1", kind, 12) &&
            otb::column(t, kOtbCharRef, "Parameter2", name.data(), w) && otb::column(t, kOtbDouble, "Lagrange", &lag);
  if (ok && second) ok = otb::column(t, kOtbDouble, "SecondOrder", &lag2);
  void* opened = ok ? otb::open(p->otb, t, path) : nullptr;
  if (opened == nullptr) return;
  auto value = [p](double v) { return (p->maxim != 0 && !is_missing(v)) ? -v : v; };
  char brackets[2] = {'[', ']'};
  zmsgsav(549, 381, &brackets[0], 1);
  zmsgsav(549, 382, &brackets[1], 1);
  if (p->bounds != 0 && p->freeidx != nullptr && p->bstat != nullptr)
    for (int k = 0; k < p->nactb; ++k) {
      // The active bounds sit at the end of freeidx, in the same order as their multipliers. With
      // n = 5 and nactb = 2, multipliers 0 and 1 belong to freeidx[3] and freeidx[4].
      const int i = p->freeidx[n - p->nactb + k];
      const int st = p->bstat[i];
      fill(kind, 12, st == 2 ? " Equal BC " : (st > 0 ? " Lower BC " : " Upper BC "));
      parm_name(p, i, name.data(), w);
      lag = value(p->lagmult[k]);
      if (second) lag2 = value(p->lagmult2[k]);
      if (!otb::row(t)) return;
    }
  // actlist may mix both kinds, so it is walked twice to print the linear constraints before the
  // nonlinear ones.
  for (int pass = 0; pass < 2; ++pass) {
    if ((pass == 0 ? p->lincon : p->nlcon) == 0) continue;
    for (int k = 0; k < p->nactc; ++k) {
      const int c = p->actlist[k];
      if ((c < p->nlc) != (pass == 0)) continue;
      if (pass == 0)
        fill(kind, 12, c < p->nlceq ? " Linear EC" : " Linear IC");
      else
        fill(kind, 12, c - p->nlc < p->nnlceq ? " Nonlin EC" : " Nonlin IC");
      fill(name.data(), w, (std::string(1, brackets[0]) + std::to_string(c + 1) + brackets[1]).c_str());
      // The index is k, the place in actlist, and not a count of printed rows, so entries skipped
      // in this pass do not shift the multipliers.
      lag = value(p->lagmult[p->nactb + k]);
      if (second) lag2 = value(p->lagmult2[p->nactb + k]);
      if (!otb::row(t)) return;
    }
  }
  otb::close(p->otb, t, opened);
}

// The gradient projected onto the free subspace of the active constraints:
// its components along the free parameters (in freeidx order) with only
// bounds active, else along the columns of the null-space basis Z of the
// active general constraints (the rows of Z are the free parameters).
extern "C" int znlpprg(NlpProblem* p, double* out) {
  const int n = p->n, nb = n - p->nactb;
  // With no active bounds, or without an index list, the parameters map to themselves.
  auto free_index = [&](int i) { return p->nactb > 0 && p->freeidx != nullptr ? p->freeidx[i] : i; };
  if (p->nactc == 0) {
    for (int i = 0; i < nb; ++i) out[i] = p->grad[free_index(i)];
    return std::max(nb, 0);
  }
  std::vector<double> own;
  int r = 0;
  const double* z = act_basis(p, &own, &r);
  for (int k = 0; k < r; ++k) {
    out[k] = 0.0;
    // Forms Z'g one component at a time. Z is stored by rows with stride n, not r: for n = 5, row
    // 2 and column 1 is element 11.
    for (int i = 0; i < nb; ++i) out[k] += z[static_cast<size_t>(i) * n + k] * p->grad[free_index(i)];
  }
  return std::max(r, 0);
}

extern "C" void pripgr(NlpProblem* p) {
  const char* path = "Base.NLP.ProjGrad";
  void* t = otb::create(p->otb, "ProjGrad", otbmsg(549, 722), path);
  if (t == nullptr || !otb::variable(t, "TitleText", 159)) return;
  int32_t k1 = 0;
  double g = 0;
  void* opened = otb::column(t, kOtbInt, "FreeDimension", &k1) && otb::column(t, kOtbDouble, "ProjGrad", &g)
                     ? otb::open(p->otb, t, path)
                     : nullptr;
  // znlpprg writes at most one value per free parameter, so n places are enough.
  std::vector<double> gz(static_cast<size_t>(std::max(p->n, 1)));
  const int nfree = znlpprg(p, gz.data());
  for (int k = 0; k < nfree && opened != nullptr; ++k) {
    k1 = k + 1;
    // The gradient is negated for a maximisation, matching the sign of the printed multipliers.
    g = p->maxim != 0 ? -gz[k] : gz[k];
    if (!otb::row(t)) return;
  }
  if (opened != nullptr) otb::close(p->otb, t, opened);
}
