// The optimizer's result tables for the start point and for the result:
// parameter estimates with approximate standard errors, t and p values,
// gradients and bound status; the objective note; the finite-difference
// intervals; the values of the individual functions.
#include <algorithm>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "nlp/nlpotb.h"
#include "numeric/zpgx2.h"

using namespace nlp;

namespace {

// Builds printed tables from a finished or starting optimizer state held in one problem structure,
// which is only read apart from the history table that gets closed first. Each table follows the
// same order: create it, set its title, bind columns to local variables, open it, then refill
// those locals before every row call, and close it. The locals must therefore outlive the table
// and keep their addresses. The level argument steers the main routine: its sign picks start or
// result wording, its size adds constraint and multiplier output. Most failed output calls end the
// printing early.
int number_width(int n) { return n < 999 ? 3 : (n <= 9998 ? 4 : 5); }

// The name of entry i: its own text, else prefix and the 1-based number.
void name_of(const NlpParmName* names, int namelen, const char* prefix, int i, char* field, int width) {
  // Blanks first, because the copies below add no terminator and may be shorter than the field; a
  // longer name is cut to width.
  std::memset(field, ' ', static_cast<size_t>(width));
  if (namelen > 0 && names != nullptr) {
    std::memcpy(field, names[i].name, static_cast<size_t>(std::min<int>(names[i].len, width)));
    return;
  }
  char buf[8];
  znamfix(4, prefix, 1, i + 1, 0, buf, 8);
  std::memcpy(field, buf, static_cast<size_t>(std::min(8, width)));
}

bool set_var(void* table, const char* name, int label) {
  OtbArgument v[] = {otb_address(311, kOtbHandle, otbtxt(name, -1)),
                     otb_address(287, kOtbHandle, otbmsg(549, label))};
  const int rc = wobmth(table, nullptr, kOtbTemplateVars, 2, v);
  if (rc < 0) xprrlog(0, rc);
  return rc >= 0;
}

bool note_line(NlpProblem* p, void* text, int line) {
  OtbArgument a[4] = {otb_address(577, kOtbHandle, text), otb_int(371, 1), otb_char(273, 'c')};
  // The fourth argument is passed only for a positive line, so k counts the filled entries of a.
  int k = 3;
  if (line > 0) a[k++] = otb_int(280, line);
  const int rc = wobmth(p->otb, nullptr, kOtbNote, k, a);
  if (rc < 0) xprrlog(0, rc);
  return rc >= 0;
}

// A maximized objective is held with its sign reversed, so printing reverses it back; a missing
// value passes through untouched.
double flip(const NlpProblem* p, double v) { return (p->maxim != 0 && !is_missing(v)) ? -v : v; }

}  // namespace

extern "C" void prifdh(NlpProblem* p) {
  const int n = p->n;
  int nconst = 0;
  for (int i = 0; i < n; ++i) nconst += p->fdconst != nullptr && p->fdconst[i] != 0;
  const char* path = "Base.NLP.FiniteDiff";
  void* t = nlp::otb::create(p->otb, "FiniteDiff", otbmsg(549, 723), path);
  if (t == nullptr || !set_var(t, "TitleText2", 233 + p->fdint)) return;
  // At least 8, so that a generated name from the 8-byte buffer in name_of fits whole.
  const int w = std::max(p->parmnamelen, 8);
  int32_t num = 0;
  std::vector<char> name(static_cast<size_t>(w));
  double est = 0, fwd = 0, cen = 0;
  char cst[12];
  using nlp::otb::column;
  bool ok = column(t, kOtbInt, "Number", &num, 0, number_width(n)) &&
            column(t, kOtbCharRef, "Parameter", name.data(), w) && column(t, kOtbDouble, "Estimate", &est) &&
            column(t, kOtbDouble, "Forward", &fwd) && column(t, kOtbDouble, "Central", &cen);
  if (ok && nconst > 0) ok = column(t, kOtbCharRef, "Constant", cst, 12);
  void* opened = ok ? nlp::otb::open(p->otb, t, path) : nullptr;
  for (int i = 0; i < n && opened != nullptr; ++i) {
    num = i + 1;
    name_of(p->parmnames, p->parmnamelen, "X", i, name.data(), w);
    est = p->x[i], fwd = p->fdhfwd[i], cen = p->fdhcen[i];
    std::memcpy(cst, p->fdconst[i] != 0 ? "Constant Grd" : "            ", 12);
    if (!nlp::otb::row(t)) return;
  }
  if (opened != nullptr) nlp::otb::close(p->otb, t, opened);
}

// Level -10 is the short form: no gradient columns, then the constraints, then return. With
// printing off or no output object nothing happens at all, and an open history table stays open.
extern "C" void znlppre(NlpProblem* p, int level, int funvals) {
  if (p->print == 0.0 || p->otb == nullptr) return;
  const int n = p->n, m = p->nfun;
  const bool S = level >= 0 && p->stderr_ != nullptr;
  // The tolerance is lceps times ten to the power lcepsexp: 1e-8 with exponent 2 gives 1e-6. An
  // exponent of zero or less leaves lceps as it is.
  double tol0 = p->lceps;
  for (int k = 0; k < p->lcepsexp; ++k) tol0 *= 10.0;
  // A bound is met within tol0 times its size plus the parameter's unit
  // (gscale[i] / gscale[n] when the caller gives unit factors, else 1).
  auto unit_of = [p](int i) {
    const double* g = p->gscale;
    const double v = g != nullptr && g[p->n] > 0 ? g[i] / g[p->n] : 1.0;
    return v > 0 && std::isfinite(v) ? v : 1.0;
  };
  // The added unit keeps the tolerance above zero for a bound at 0. With tol0 = 1e-8 and unit 1, a
  // bound of 0 allows 1e-8 and a bound of 99 allows 1e-6.
  auto t_of = [tol0, &unit_of](double b, int i) { return tol0 * (std::fabs(b) + unit_of(i)); };
  const bool haslo = p->bounds != 0, hasup = p->bounds != 0;
  // A nonzero bstat entry decides alone; otherwise the distance to each finite bound does. For a
  // lower bound 0 with tolerance 1e-8, x = 5e-9 is at the bound and x = -2e-8 violates it. Reads
  // lower and upper unchecked, so call it only when bounds is nonzero.
  auto status_text = [&](int i) -> const char* {
    const int st = p->bstat != nullptr ? p->bstat[i] : 0;
    if (st == 2) return " Equal BC ";
    if (st == 1) return " Lower BC ";
    if (st == -1) return " Upper BC ";
    const char* s = nullptr;
    const double lo = p->lower[i], up = p->upper[i], x = p->x[i];
    if (lo > -kDblMax) {
      if (x - lo < -t_of(lo, i)) s = "Violat. BC";
      else if (std::fabs(x - lo) < t_of(lo, i)) s = " Lower BC ";
    }
    // Tested second, so where both bounds give a text the upper one's stands.
    if (up < kDblMax) {
      if (up - x < -t_of(up, i)) s = "Violat. BC";
      else if (std::fabs(up - x) < t_of(up, i)) s = " Upper BC ";
    }
    return s;
  };
  // Columns are fixed before the first row, so the parameters are scanned ahead to learn whether
  // any has a status to show.
  bool B = false;
  if (p->bounds != 0)
    for (int i = 0; i < n && !B; ++i) B = (p->bstat != nullptr && p->bstat[i] != 0) || status_text(i) != nullptr;
  // A history table still open is ended and closed before new output starts; clearing the pointer
  // keeps a later call from closing it twice.
  if (p->histtab != nullptr) {
    wobmth(p->histtab, nullptr, kOtbEndRows, 0, nullptr);
    OtbArgument c[] = {otb_address(0, kOtbObject, p->histrow)};
    wobmth(p->otb, nullptr, kOtbClose, 1, c);
    p->histtab = nullptr;
  }
  if (level != 0 && !nlp::otb::section(p->otb)) return;
  const char* path = "Base.NLP.ParameterEstimates";
  void* t = nlp::otb::create(p->otb, "ParameterEstimates", otbmsg(549, level < 0 ? 719 : 720), path);
  if (t == nullptr || !set_var(t, "TitleText1", level < 0 ? 147 : 148)) return;
  const int w = std::max(p->parmnamelen, 10);
  int32_t num = 0;
  std::vector<char> name(static_cast<size_t>(w));
  double est = 0, se = 0, tv = 0, pv = 0, gobj = 0, glag = 0, lo = 0, up = 0;
  char active[12], lindep[8];
  using nlp::otb::column;
  const bool full = level != -10;
  bool ok = column(t, kOtbInt, "Number", &num, 0, number_width(n)) &&
            column(t, kOtbCharRef, "Parameter", name.data(), w) && column(t, kOtbDouble, "Estimate", &est);
  if (ok && S && full)
    ok = column(t, kOtbDouble, "AppStdErr", &se) && column(t, kOtbDouble, "tValue", &tv) &&
         column(t, kOtbDouble, "Probt", &pv);
  if (ok && p->gradfn != nullptr && full) ok = column(t, kOtbDouble, "GradObj", &gobj);
  // The same flag guards the read of gradlag in the row loop, so a null array is never touched.
  const bool lagcol = p->feasmode != 0 && p->nlcon != 0 && full && p->gradlag != nullptr;
  if (ok && lagcol) ok = column(t, kOtbDouble, "GradLag", &glag);
  if (ok && p->bounds != 0 && level < 0)
    ok = column(t, kOtbDouble, "LowerBC", &lo) && column(t, kOtbDouble, "UpperBC", &up);
  if (ok && p->bounds != 0 && B) ok = column(t, kOtbCharRef, "ActiveBC", active, 12);
  const bool depcol = p->bounds != 0 && level >= 0 && p->npendbc != 0;
  if (ok && depcol) ok = column(t, kOtbCharRef, "LinDep", lindep, 8);
  void* opened = ok ? nlp::otb::open(p->otb, t, path) : nullptr;
  if (opened == nullptr) return;
  const double miss = missing();
  // Without rspec, or with covdiv truncating to 0, there are no degrees of freedom and t and p
  // stay missing in every row.
  const int df = p->rspec != nullptr ? static_cast<int>(p->rspec->covdiv) : 0;
  for (int i = 0; i < n; ++i) {
    num = i + 1;
    name_of(p->parmnames, p->parmnamelen, "X", i, name.data(), w);
    est = p->x[i];
    if (S && full) {
      se = p->stderr_[i];
      tv = pv = miss;
      if (!is_missing(se) && df != 0) {
        // An estimate of exactly 0 gives t = 0 whatever its error, and an error no larger than the
        // smallest normal double gives 9999.99 instead of a division. Other ratios are limited to
        // that size on both sides.
        double tt = p->x[i] == 0.0 ? 0.0 : (se <= 2.2250738585072014e-308 ? 9999.99 : p->x[i] / se);
        tt = std::min(std::max(tt, -9999.99), 9999.99);
        tv = tt;
        // The square is passed, so the sign of t does not matter: estimates 3 and -3 with error
        // 0.5 give t = 6 and -6, and both pass 36.
        pv = zpgt2(tt * tt, df);
      }
    }
    // Read even when the GradObj column was left out, so grad must always be present.
    gobj = flip(p, p->grad[i]);
    if (lagcol) glag = flip(p, p->gradlag[i]);
    if (depcol) {
      // A set bound still among the free parameters is deferred as dependent.
      std::memset(lindep, ' ', 8);
      const int st = p->bstat != nullptr ? p->bstat[i] : 0;
      // Only the first n - nactb entries of freeidx count: with n = 5 and nactb = 2, the first
      // three. A zero status skips the search.
      for (int e = 0; st != 0 && p->freeidx != nullptr && e < n - p->nactb; ++e)
        if (p->freeidx[e] == i) std::memcpy(lindep, " LinDep ", 8);
    }
    // An infinite bound is stored as the largest double and shown as missing; the test is for that
    // exact value.
    if (haslo) lo = p->lower[i] == -kDblMax ? miss : p->lower[i];
    if (hasup) up = p->upper[i] == kDblMax ? miss : p->upper[i];
    const char* st = p->bounds != 0 ? status_text(i) : nullptr;
    // Clears the previous row's text; the status texts have 10 characters, so the last two stay
    // blank.
    std::memset(active, ' ', 12);
    if (st != nullptr) std::memcpy(active, st, std::strlen(st));
    if (!nlp::otb::row(t)) return;
  }
  if (!nlp::otb::close(p->otb, t, opened)) return;
  if (!note_line(p, otbmsgs(549, 150, flip(p, p->f)), 1)) return;
  if (p->feasmode != 0 && p->nlcon != 0 && !note_line(p, otbmsgs(549, 175, flip(p, p->lagfval)), 2)) return;
  if (level == -10) {
    if (p->lincon != 0 && p->nlc > 0) pricon1(p, -10);
    if (p->nlcon != 0) prinlc(p, -10);
    return;
  }
  if (p->fdint != 0) prifdh(p);
  if (std::abs(level) >= 2) {
    if (p->lincon != 0 && p->nlc > 0) {
      if (level < 0)
        pricon1(p, level);
      else
        pricon2(p);
    }
    if (p->nlcon != 0) prinlc(p, level);
  }
  if (std::abs(level) >= 3) {
    // A missing objective ends the printing here, so the function values below are skipped too.
    if (is_missing(p->f)) return;
    const bool C = p->lincon != 0 || p->nlcon != 0;
    if (!C && p->nactb > 0) {
      if (!note_line(p, otbmsg(549, 170), 1)) return;
    } else if (p->feasmode != 0 && C && p->nactb + p->nactc > 0 && p->lagmult != nullptr) {
      prilag(p);
      if (p->feasmode == 2) return;
      // The projected output needs at least one free direction: n = 5 with 2 active bounds and 3
      // active constraints leaves 0, and nothing is printed.
      if (n - p->nactb - p->nactc > 0) pripgr(p);
    }
  }
  if (funvals != 0 && m != 1 && m > 0) {
    const char* fpath = "Base.NLP.OptStartRes";
    void* ft = nlp::otb::create(p->otb, "OptStartRes", otbmsg(549, level < 0 ? 719 : 720), fpath);
    if (ft == nullptr || !set_var(ft, "TitleText1", level < 0 ? 147 : 148)) return;
    const int fw = std::max(p->funnamelen, 8);
    std::vector<char> fname(static_cast<size_t>(fw));
    double val = 0;
    // num can be bound again because the parameter table is already closed.
    bool fok = column(ft, kOtbInt, "Number", &num, 0, number_width(m)) &&
               column(ft, kOtbCharRef, "Function", fname.data(), fw) && column(ft, kOtbDouble, "Value", &val);
    void* fopen = fok ? nlp::otb::open(p->otb, ft, fpath) : nullptr;
    for (int j = 0; j < m && fopen != nullptr; ++j) {
      num = j + 1;
      name_of(p->funnames, p->funnamelen, "F", j, fname.data(), fw);
      val = p->maxim != 0 ? -p->fvec[j] : p->fvec[j];
      if (!nlp::otb::row(ft)) return;
    }
    if (fopen != nullptr) nlp::otb::close(p->otb, ft, fopen);
  }
}
