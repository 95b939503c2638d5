// The optimizer's driver: mode 1 prepares and checks the start point, mode 2
// runs the technique, evaluates the result once more and reports; with the
// technique banner, options table and problem description, the termination
// report, the feasibility of the start point for bounds and linear
// constraints, and the math-error trap.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "frame/zbugi.h"
#include "nlp/nlpint.h"
#include "nlp/nlpotb.h"
#include "nlp/znlpact.h"

using namespace nlp;

namespace {

void fill_missing(double* v, int k) {
  const double m = missing();
  for (int i = 0; i < k; ++i) v[i] = m;
}

NlpFn eff(NlpFn over, NlpFn own) { return over != nullptr ? over : own; }

// ---- values that are not numbers ---------------------------------------------
//
// While the driver runs, the caller's objective, gradient and constraint
// callbacks are reached through guards: a call that reports success but
// leaves an objective value, a gradient element or a constraint value that is
// NaN or infinite counts as a failed evaluation (evalfail set, result 1), so
// that every technique treats it as a point it cannot evaluate instead of
// comparing with NaN. The first such call of a run is noted in the log.

enum Slot { kObj, kGrad, kCon, kObj2, kGrad2, kCon2, kSlots };

struct Guarded {
  NlpProblem* p = nullptr;
  NlpReportSpec* r = nullptr;
  NlpFn fn[kSlots] = {};
  bool marked = false;  // evalfail was set by a guard, not by the caller
  bool noted = false;
  Guarded* prev = nullptr;
};
thread_local Guarded* t_guarded = nullptr;

// The guard record of p; a copy of a guarded record (a sub-run on a copy)
// uses the innermost one, whose callbacks it carries.
Guarded* guarded(const NlpProblem* p) {
  for (Guarded* g = t_guarded; g != nullptr; g = g->prev)
    if (g->p == p) return g;
  return t_guarded;
}

bool all_finite(const double* v, int k) {
  if (v == nullptr) return true;
  for (int i = 0; i < k; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// The simplex techniques (and a run without a technique) never use the
// gradient: what a gradient callback leaves there does not count.
bool derivatives_used(const NlpProblem* p) {
  return !(p->tech == kNlpNone || p->tech == kNlpNmsimp || p->tech == kNlpNmsim2);
}

template <int S>
int guard_call(NlpProblem* p) {
  Guarded* g = guarded(p);
  if (g == nullptr || g->fn[S] == nullptr) return 1;
  if (g->marked) p->evalfail = 0.0, g->marked = false;
  const int rc = g->fn[S](p);
  if (rc != 0 || p->evalfail != 0.0) return rc;
  bool ok = true;
  if (S == kObj || S == kObj2) ok = std::isfinite(p->f);
  else if (S == kGrad || S == kGrad2) ok = !derivatives_used(p) || all_finite(p->grad, p->n);
  else if (p->nlcon != 0) ok = all_finite(p->nlcval, p->nnlc);
  if (ok) return 0;
  if (S == kObj || S == kObj2) p->f = missing();
  p->evalfail = 1.0;
  g->marked = true;
  if (!g->noted) {
    g->noted = true;
    xpmlog(549, S == kObj || S == kObj2 ? 135 : (S == kCon || S == kCon2 ? 143 : 142));
  }
  return 1;
}

constexpr NlpFn kGuards[kSlots] = {&guard_call<kObj>,  &guard_call<kGrad>,  &guard_call<kCon>,
                                   &guard_call<kObj2>, &guard_call<kGrad2>, &guard_call<kCon2>};

// Installs the guards for the scope of a driver call (not again when the
// record already runs under them) and puts the caller's callbacks back.
class GuardScope {
 public:
  explicit GuardScope(NlpProblem* p) {
    if (p->objfn == kGuards[kObj]) return;
    g_.p = p, g_.r = p->rspec;
    NlpFn* slot[kSlots] = {&p->objfn, &p->gradfn, &p->confn, nullptr, nullptr, nullptr};
    if (g_.r != nullptr) slot[kObj2] = &g_.r->objfn2, slot[kGrad2] = &g_.r->gradfn2, slot[kCon2] = &g_.r->confn2;
    for (int k = 0; k < kSlots; ++k) {
      if (slot[k] == nullptr || *slot[k] == nullptr) continue;
      g_.fn[k] = *slot[k];
      *slot[k] = kGuards[k];
    }
    g_.prev = t_guarded;
    t_guarded = &g_;
    active_ = true;
  }
  ~GuardScope() {
    if (!active_) return;
    t_guarded = g_.prev;
    NlpProblem* p = g_.p;
    if (g_.marked) p->evalfail = 0.0;
    auto put = [](NlpFn& f, NlpFn own, NlpFn guard) {
      if (f == guard) f = own;
    };
    put(p->objfn, g_.fn[kObj], kGuards[kObj]);
    put(p->gradfn, g_.fn[kGrad], kGuards[kGrad]);
    put(p->confn, g_.fn[kCon], kGuards[kCon]);
    if (g_.r != nullptr) {
      put(g_.r->objfn2, g_.fn[kObj2], kGuards[kObj2]);
      put(g_.r->gradfn2, g_.fn[kGrad2], kGuards[kGrad2]);
      put(g_.r->confn2, g_.fn[kCon2], kGuards[kCon2]);
    }
  }
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;

 private:
  Guarded g_;
  bool active_ = false;
};

// Evaluations through the effective callbacks; only the objective is
// mandatory, a missing other callback counts as a successful call.
bool call(NlpProblem* p, NlpFn fn, bool mandatory = false) {
  if (fn == nullptr) return !mandatory;
  return fn(p) == 0 && p->evalfail == 0.0;
}

const char* tech_name(int tech) {
  switch (tech) {
    case 2: return "TRUREG";
    case 3: return "NEWRAP";
    case 4: return "NRRIDG";
    case 5: return "NRLINS";
    case 6: return "OLDRAP";
    case 7: return "GAUNEW";
    case 8: return "LEVMAR";
    case 9: return "DBLDOG";
    case 10:
    case 11: return "QUANEW";
    case 12: return "HYQUAN";
    case 13: return "CONGRA";
    case 14: return "NMSIMP";
    case 15: return "NMSIM2";
    case 16: return "QUADAS";
    case 21: return "VMCWD";
    default: return "NONE";
  }
}

const char* crit_name(int k) {
  static const char* names[] = {"ABSCONV", "ABSFCONV", "ABSGCONV", "ABSXCONV", "FCONV",
                                "GCONV",   "XCONV",    "FCONV2",   "GCONV2"};
  return k >= 1 && k <= 9 ? names[k - 1] : "";
}

int banner_number(const NlpProblem* p) {
  switch (p->tech) {
    case 2: return 60;
    case 4: return 61;
    case 3: return 62;
    case 5: return 74;
    case 6: return 63;
    case 8: return 64;
    case 7: return 65;
    case 9: return 66;
    case 12: return 67;
    case 10: return 68;
    case 11: return 69;
    case 13: return 70;
    case 14: return 71;
    case 15: return 72;
    case 16: return p->feasmode == 2 ? 75 : 73;
    case 21: return 56;
    default: return 59;
  }
}

bool note_line(NlpProblem* p, void* text, bool key371, char align = 'c') {
  if (p->otb == nullptr) return true;
  OtbArgument a[3] = {otb_address(577, kOtbHandle, text), otb_char(273, align)};
  int n = 2;
  if (key371) a[n++] = otb_int(371, 1);
  const int rc = wobmth(p->otb, nullptr, kOtbNote, n, a);
  if (rc < 0) {
    xprrlog(0, rc);
    return false;
  }
  return true;
}

// Technique routines by code, installed by the techniques' library (and by
// test harnesses); a code without a routine runs nothing.
NlpFn g_techniques[32];

NlpFn technique_routine(const NlpProblem* p) {
  return p->tech >= 0 && p->tech < 32 ? g_techniques[p->tech] : nullptr;
}

}  // namespace

// ---- feasibility of bounds and linear constraints ---------------------------

extern "C" {

void znlptreg(int tech, NlpFn routine) {
  if (tech >= 0 && tech < 32) g_techniques[tech] = routine;
}

NlpFn znlptget(int tech) { return tech >= 0 && tech < 32 ? g_techniques[tech] : nullptr; }

int znlptrun(NlpProblem* p) {
  const NlpFn run = technique_routine(p);
  if (run == nullptr) return kNlpNoFinal;
  p->iterrst = 0;
  return run_in_units(p, run);
}

int znlpfch(NlpProblem* p, int, int withnlc, int k) {
  const int n = p->n;
  const double tol = std::min(std::max(p->lceps, kTiny) * std::pow(10.0, k), 0.001);
  int violated = 0;
  // What the active set deferred as dependent stays deferred while it is
  // still met with equality: a deferred bound keeps its status among the
  // free parameters, a deferred row follows the active ones in actlist.
  std::vector<char> pendb(p->npendbc > 0 ? n : 0, 0), pendr(p->npendlc > 0 ? p->nlc : 0, 0);
  if (!pendb.empty() && p->bstat != nullptr && p->freeidx != nullptr)
    for (int e = 0; e < n - p->nactb; ++e)
      if (p->bstat[p->freeidx[e]] != 0) pendb[p->freeidx[e]] = 1;
  if (!pendr.empty() && p->actlist != nullptr)
    for (int e = p->nactc; e < p->nactc + p->npendlc; ++e)
      if (p->actlist[e] >= 0 && p->actlist[e] < p->nlc) pendr[p->actlist[e]] = 1;
  std::vector<int> rows_pend;
  p->npendbc = 0;
  p->npendlc = 0;
  p->nactb = 0;
  p->nactc = 0;
  if (p->bounds != 0) {
    for (int i = 0; i < n; ++i) {
      const double lo = p->lower[i], up = p->upper[i], x = p->x[i];
      int st = 0;
      if (lo == up)
        st = 2;
      else if (lo > -kDblMax && x <= lo + tol * (std::fabs(lo) + 1.0))
        st = 1;
      else if (up < kDblMax && x >= up - tol * (std::fabs(up) + 1.0))
        st = -1;
      if ((lo > -kDblMax && x < lo - tol * (std::fabs(lo) + 1.0)) ||
          (up < kDblMax && x > up + tol * (std::fabs(up) + 1.0)))
        ++violated;
      if (p->bstat != nullptr) p->bstat[i] = st;
      if (st != 0 && !pendb.empty() && pendb[i]) ++p->npendbc;
      else if (st != 0) ++p->nactb;
    }
  }
  // The active general constraints in the order linear equalities,
  // nonlinear equalities, linear inequalities, nonlinear inequalities; the
  // nonlinear ones (entered as nlc + j) only when asked for, from their
  // current values, with the tolerance itself.
  const bool lin = p->lincon != 0 && p->lcrowfn != nullptr;
  const bool nonlin = withnlc != 0 && p->nlcon != 0 && p->nnlc > 0 && p->nlcval != nullptr;
  p->nactnl = 0;
  auto linear = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      p->lcrowfn(p->lswork, i, p->lcrow);
      double r = -p->lcrhs[i];
      for (int j = 0; j < n; ++j) r += p->lcrow[j] * p->x[j];
      const double t = tol * (std::fabs(p->lcrhs[i]) + 1.0);
      const bool eq = i < p->nlceq;
      if (eq ? std::fabs(r) > t : r < -t) ++violated;
      if (eq || std::fabs(r) <= t) {
        if (!pendr.empty() && pendr[i]) {
          rows_pend.push_back(i);
          continue;
        }
        if (p->actlist != nullptr) p->actlist[p->nactc] = i;
        ++p->nactc;
      }
    }
  };
  auto nonlinear = [&](int from, int to) {
    for (int j = from; j < to; ++j) {
      const double c = p->nlcval[j];
      if (is_missing(c) || !std::isfinite(c)) continue;
      const bool eq = j < p->nnlceq;
      if (eq ? std::fabs(c) > tol : c < -tol) ++violated;
      if (eq || c <= tol) {
        if (p->actlist != nullptr) p->actlist[p->nactc] = p->nlc + j;
        ++p->nactc, ++p->nactnl;
      }
    }
  };
  if (lin) linear(0, p->nlceq);
  if (nonlin) nonlinear(0, p->nnlceq);
  if (lin) linear(p->nlceq, p->nlc);
  if (nonlin) nonlinear(p->nnlceq, p->nnlc);
  if (p->actlist != nullptr)
    for (int i : rows_pend) p->actlist[p->nactc + p->npendlc++] = i;
  if (p->npendbc == 0) {
    znlpinc(p, 1);
    return violated;
  }
  // The deferred bounds stand among the free parameters.
  int pos = 0;
  for (int i = 0; i < n; ++i)
    if (p->bstat[i] == 0 || pendb[i]) p->freeidx[pos++] = i;
  for (int i = 0; i < n; ++i)
    if (p->bstat[i] != 0 && !pendb[i]) p->freeidx[pos++] = i;
  if (p->inchook != nullptr) p->inchook(p);
  return violated;
}

}  // extern "C"

// ---- banner, options table and problem description --------------------------

namespace {

void pritech(NlpProblem* p) {
  if (p->print == 0.0) return;
  void* mgr = p->otb;
  if (!nlp::otb::section(mgr)) return;
  const int tech = p->tech;
  const int banner = banner_number(p);
  if (!note_line(p, otbmsg(549, banner), true)) return;
  auto nlc_note = [&](bool key371) {
    if (p->nlcon == 0) return true;
    if (tech == 14) return note_line(p, otbmsg(549, 55), key371);
    if (tech == 11) return note_line(p, otbmsg(549, 56), key371);
    return true;
  };
  if (!nlc_note(true)) return;
  if (p->print > 3.0) {
    void* f = nlp::otb::factoid(mgr, "InputOpts", otbmsg(549, 712), "Base.NLP.InputOpts");
    if (f != nullptr) {
      const bool ls = tech == 3 || tech == 7 || tech == 10 || tech == 11 || tech == 12 || tech == 13;
      const bool simplex = tech == 14 || tech == 15;
      const bool cons = p->bounds != 0 || p->lincon != 0 || p->nlcon != 0;
      struct Row {
        int label;
        double value;
        bool show;
      };
      const Row rows[] = {
          {301, static_cast<double>(p->miniter), true},
          {302, p->maxiter, true},
          {303, p->maxfunc, true},
          {304, p->nlclim, p->nlcon != 0},
          {305, p->maxtime, p->maxtime < kDblMax},
          {306, p->absgconv, !simplex},
          {307, p->gconv, !simplex},
          {308, p->gconv2, tech >= 2 && tech <= 8},
          {309, p->absfconv, true},
          {310, p->fconv, true},
          {311, p->fconv2, true},
          {312, p->fsize, true},
          {313, p->absxconv, true},
          {314, p->xconv, true},
          {315, p->xsize, true},
          {316, p->absconv, true},
          {319, static_cast<double>(p->lis), ls},
          {320, p->instep, ls},
          {321, p->lsprecision, ls},
          {322, p->dampstep, ls},
          {323, p->maxstep, ls && p->maxstep < kDblMax},
          {324, p->instep, tech == 2 || tech == 8 || tech == 9},
          {325, p->inhess, tech >= 10 && tech <= 13 && !is_missing(p->inhess)},
          {326, p->fdigits, !simplex && p->fdcode != 0},
          {327, p->cdigits, !simplex && p->fdcode != 0 && p->nlcon != 0},
          {318, p->singular, !simplex},
          {329, p->lceps, !simplex && cons},
          {330, p->lcsingular, !simplex && cons},
          {331, p->lcdeact, !simplex && cons},
          {317, p->instep, simplex},
          {318, p->singular, simplex},
      };
      for (const Row& r : rows) {
        if (!r.show) continue;
        const bool count = (r.label >= 301 && r.label <= 305) || r.label == 319;
        if (!nlp::otb::entry(f, otbmsg(549, r.label), r.value, false, count ? 10 : 12, count ? 0 : 99))
          return;
      }
      if (!nlp::otb::end_factoid(f)) return;
    }
    if (!note_line(p, otbmsg(549, banner), false)) return;
    if (!nlc_note(false)) return;
  }
  // Variant notes.
  if (tech == 10 && !note_line(p, otbmsg(549, 75 + p->update), true)) return;
  if ((tech == 9 || tech == 11 || tech == 12) && !note_line(p, otbmsg(549, 77 + p->update), true)) return;
  if (tech == 13 && !note_line(p, otbmsg(549, 79 + p->update), true)) return;
  if (tech == 12 && !note_line(p, otbmsgs(549, 89, p->version), false)) return;
  if ((tech == 10 || tech == 11) && p->nlcon != 0 &&
      !note_line(p, otbmsg(549, p->version == 1 ? 98 : 99), false))
    return;
  if ((tech == 2 || tech == 3 || tech == 4 || tech == 7 || tech == 8 || tech == 9) &&
      !note_line(p, otbmsg(549, 90 + p->hescal), true))
    return;
  // Derivative notes by the digits of fdcode.
  const int fd = p->fdcode;
  const int d1 = fd % 10, d2 = fd / 10 % 10, d3 = fd / 100 % 10, d4 = fd / 1000 % 10, d5 = fd / 10000 % 10;
  if (p->derlev > 0 && d1 != 0 && !note_line(p, otbmsg(549, 125), false)) return;
  if (p->derlev == 2 && d2 != 0 && !note_line(p, otbmsg(549, 126), false)) return;
  if (p->derlev == 3 && d3 != 0 && !note_line(p, otbmsg(549, 127), false)) return;
  if (p->derlev == 4 && (d4 == 1 || d4 == 2) && !note_line(p, otbmsg(549, 128), false)) return;
  if (p->derlev == 4 && (d4 == 3 || d4 == 4) && !note_line(p, otbmsg(549, 129), false)) return;
  if (p->nlcon != 0 && d5 != 0 && !note_line(p, otbmsg(549, 180), false)) return;
  if (fd != 0 && p->fdint >= 1 && p->fdint <= 3 && !note_line(p, otbmsg(549, 206 + p->fdint), false)) return;
  // The problem description.
  void* f = nlp::otb::factoid(mgr, "ProblemDescription", otbmsg(549, 713), "Base.NLP.ProblemDescription");
  if (f == nullptr) return;
  int nlo = 0, nup = 0;
  if (p->bounds != 0)
    for (int i = 0; i < p->n; ++i) {
      nlo += p->lower[i] > -kDblMax;
      nup += p->upper[i] < kDblMax;
    }
  struct Row {
    int label;
    int value;
    bool show;
  };
  const Row rows[] = {{620, p->n, true},
                      {621, p->nfun, p->nfun > 1},
                      {622, nlo, p->bounds != 0},
                      {623, nup, p->bounds != 0},
                      {624, p->nlc, p->nlc != 0},
                      {625, p->nnlc, p->nnlc != 0},
                      {626, p->nnlceq, p->nnlc != 0 && p->nnlceq != 0}};
  for (const Row& r : rows)
    if (r.show && !nlp::otb::entry(f, otbmsg(549, r.label), r.value, true, 12, 0, 1)) return;
  if ((p->utilmode == 1 || p->utilmode == 2) &&
      !nlp::otb::entry(f, otbmsg(549, p->utilmode == 1 ? 627 : 628), qor_missing_value('_'), false, 12, 0, 1))
    return;
  nlp::otb::end_factoid(f);
}

}  // namespace

// ---- termination report ------------------------------------------------------

namespace {

// The largest gradient element as gm_scaled judges it, with each element of
// a gradient by differences of the objective first reduced by its own
// rounding: forward differences (f(x + h e_i) - f(x)) / h err by up to
// 4 sigma / h, central ones by 2 sigma / h, sigma the objective's noise at
// x. A response far from 0 (y + 1e6) leaves the objective noisy at 1e-9
// where it is near -3.5, and the forward differences then show gradients
// of 1e-2 at the maximum; a point that is no maximum has a gradient well
// above that. sigma is measured along the element judged largest, from
// the third and fourth differences of the objective at seven points
// spaced by its difference step (at that spacing the smooth part leaves
// nothing in them): sigma^2 = gamma_k mean((D^k f)^2), gamma_k =
// (k!)^2 / (2k)!, the larger of the two. The caller's state is put back
// by a last evaluation at x; f and the counts stay as they were.
double gm_beyond_rounding(NlpProblem* p) {
  const double gm = gm_scaled(p, p->gmax);
  const int n = p->n, kind = p->fdcode % 10;
  if (kind == 0 || p->nlcon != 0 || p->objfn == nullptr || n <= 0) return gm;
  const bool central = kind == 2;
  const double eta = central ? cen_eta(p->fdigits) : fwd_eta(p->fdigits);
  const bool use_per = p->fdint == 1 || p->fdint == 3;
  const double* per = central ? p->fdhcen : p->fdhfwd;
  std::vector<double> h(static_cast<size_t>(n));
  int worst = -1;
  double top = 0.0;
  for (int i = 0; i < n; ++i) {
    h[static_cast<size_t>(i)] = fd_step(p, i, p->x[i], interval(per, use_per, i, eta), true);
    if (p->bounds != 0 && p->bstat != nullptr && p->bstat[i] != 0) continue;
    const double v = std::fabs(p->grad[i]) * parm_unit(p, i);
    if (v > top) top = v, worst = i;
  }
  if (worst < 0 || !(h[static_cast<size_t>(worst)] > 0.0)) return gm;
  const double f0 = p->f, xw = p->x[worst], hw = h[static_cast<size_t>(worst)];
  const double calls = p->nfcall, evalkind = p->evalkind;
  // The caller's objective itself, not its guard: a point of the probe
  // where it is not a number is no failure of the run.
  NlpFn objective = p->objfn;
  if (const Guarded* g = guarded(p); g != nullptr && g->p == p && p->objfn == kGuards[kObj] && g->fn[kObj] != nullptr)
    objective = g->fn[kObj];
  auto value = [&]() {
    p->evalkind = 1;
    const bool done = objective(p) == 0 && p->evalfail == 0.0 && std::isfinite(p->f);
    p->evalfail = 0.0;
    return done;
  };
  double fk[7];
  bool ok = true;
  for (int k = -3; k <= 3 && ok; ++k) {
    if (k == 0) {
      fk[3] = f0;
      continue;
    }
    const double xk = xw + k * hw;
    if (p->bounds != 0 && (xk < p->lower[worst] || xk > p->upper[worst])) ok = false;
    p->x[worst] = xk;
    ok = ok && value();
    fk[k + 3] = p->f;
  }
  p->x[worst] = xw;
  value();
  p->f = f0, p->nfcall = calls, p->evalkind = evalkind;
  if (!ok) return gm;
  // Differences of orders 3 and 4.
  double d[7];
  std::copy(fk, fk + 7, d);
  double sigma2 = 0.0;
  for (int order = 1, len = 7; order <= 4; ++order) {
    --len;
    for (int j = 0; j < len; ++j) d[j] = d[j + 1] - d[j];
    if (order < 3) continue;
    double mean = 0.0;
    for (int j = 0; j < len; ++j) mean += d[j] * d[j];
    mean /= len;
    const double gamma = order == 3 ? 36.0 / 720.0 : 576.0 / 40320.0;
    sigma2 = std::max(sigma2, gamma * mean);
  }
  const double sigma = std::sqrt(sigma2);
  if (!(sigma > 0.0) || !std::isfinite(sigma)) return gm;
  // The reduced gradient, judged as the gradient itself is.
  std::vector<double> keep(p->grad, p->grad + n), pkeep;
  auto reduce = [&](double* g) {
    for (int i = 0; i < n; ++i) {
      const double r = (central ? 2.0 : 4.0) * sigma / h[static_cast<size_t>(i)];
      g[i] = std::fabs(g[i]) <= r ? 0.0 : g[i] - std::copysign(r, g[i]);
    }
  };
  reduce(p->grad);
  if (p->pgrad != nullptr) {
    pkeep.assign(p->pgrad, p->pgrad + n);
    reduce(p->pgrad);
  }
  double raw = 0.0;
  for (int i = 0; i < n; ++i)
    if (!(p->bounds != 0 && p->bstat != nullptr && p->bstat[i] != 0))
      raw = std::max(raw, std::fabs(p->pgrad != nullptr ? p->pgrad[i] : p->grad[i]));
  const double m = p->gscale == nullptr ? raw : raw > 0.0 ? gm_scaled(p, raw) : 0.0;
  std::copy(keep.begin(), keep.end(), p->grad);
  if (p->pgrad != nullptr) std::copy(pkeep.begin(), pkeep.end(), p->pgrad);
  return m;
}

}  // namespace


extern "C" void znlpptm(NlpProblem* p, int code, int shortform) {
  const bool printing = p->print != 0.0;
  void* mgr = p->otb;
  // The open iteration history (histtab the table, histrow its open
  // output) ends before the report.
  if (p->histtab != nullptr) {
    wobmth(p->histtab, nullptr, kOtbEndRows, 0, nullptr);
    OtbArgument c[] = {otb_address(0, kOtbObject, p->histrow)};
    wobmth(mgr, nullptr, kOtbClose, 1, c);
    p->histtab = p->histrow = nullptr;
  }
  const int tech = p->tech;
  const char* name = tech_name(tech);
  const bool named = std::strcmp(name, "NONE") != 0;
  if (named && printing && shortform == 0 && mgr != nullptr) {
    int set;
    switch (tech) {
      case 2: set = p->lsq != 0 ? 12 : 32; break;
      case 8: set = 12; break;
      case 4:
      case 5:
      case 6: set = p->lsq != 0 ? 19 : 17; break;
      case 3:
      case 7: set = p->lsq != 0 ? 35 : 34; break;
      case 10:
      case 11: set = p->nlcon != 0 ? 36 : 22; break;
      case 9: set = 14; break;
      case 12: set = 25; break;
      case 13:
      case 16: set = p->feasmode == 2 ? 259 : 22; break;
      case 14:
      case 15: set = p->nlcon != 0 ? 30 : 27; break;
      default: set = 0;
    }
    void* f = nlp::otb::factoid(mgr, "IterStop", otbmsg(549, 569), "Base.NLP.IterStop", otbmsg(549, 569));
    if (f == nullptr) return;
    int k = 0;
    auto in = [set](std::initializer_list<int> s) { return std::find(s.begin(), s.end(), set) != s.end(); };
    auto add = [&](int label, double v, bool isint, int dec) {
      const bool ok = nlp::otb::entry(f, otbmsg(549, label), v, isint, isint ? 8 : 12, isint ? 0 : dec, k % 2 + 1);
      ++k;
      return ok;
    };
    const double fshow = p->maxim != 0 ? -p->f : p->f;
    bool ok = add(570, p->iters, false, 0) && add(571, p->nfcall, true, 0);
    if (ok && in({12, 19, 25, 35})) ok = add(572, p->nhcall, true, 0);
    if (ok && in({14, 22, 25, 36, 259})) ok = add(573, p->ngcall, true, 0);
    if (ok && in({17, 32, 34})) ok = add(574, p->nhcall, true, 0);
    if (ok && in({27, 30})) ok = add(575, p->ntcount, true, 0);
    if (ok && set != 30) ok = add(p->nactplus > 0 && set != 36 ? 553 : 552, p->nactc + p->nactb, true, 0);
    if (ok && set != 30 && set != 36) ok = add(554, fshow, false, 78);
    if (ok && in({12, 14, 17, 19, 22, 25, 32, 34, 35})) ok = add(555, p->gmax, false, 76);
    // The largest constraint violation: the simplex keeps it with its line
    // search, the SQP technique in maxviol; it is shown once.
    if (ok && in({30, 36})) ok = add(554, fshow, false, 78) && add(558, set == 36 ? p->maxviol : p->tstate7, false, 78);
    if (ok && set == 36) ok = add(581, p->gmax, false, 76) && add(559, p->tstate6, false, 76);
    if (ok && in({12, 32})) ok = add(584, p->tstate4, false, 74);
    if (ok && set == 30) ok = add(585, p->tstate1, false, 78);
    if (ok && set == 27) ok = add(586, p->tstate1, false, 76) && add(587, p->prevstep, false, 76) && add(588, p->gmax, false, 76);
    if (ok && in({14, 22, 25, 34, 35, 36, 259})) ok = add(589, -p->tstate1, false, 76);
    if (ok && in({17, 19, 34, 35})) ok = add(590, p->tstate2, false, 74);
    if (ok && in({12, 17, 19, 30, 32})) ok = add(591, p->tstate5, false, 74);
    if (ok && in({12, 14, 32})) ok = add(556, p->tstate3, false, 74);
    if (!ok || !nlp::otb::end_factoid(f)) return;
  }
  double status = 0.0;
  void* reason = nullptr;
  void* table = nullptr;
  void* opened = nullptr;
  if (printing && mgr != nullptr) {
    table = nlp::otb::create(mgr, "ConvergenceStatus", otbmsg(549, 600), "Base.NLP.ConvergenceStatus");
    if (table == nullptr) return;
    if (!nlp::otb::column(table, kOtbDouble, "Status", &status) ||
        !nlp::otb::column(table, kOtbHandle, "Reason", &reason))
      return;
    opened = nlp::otb::open(mgr, table, "Base.NLP.ConvergenceStatus");
    if (opened == nullptr) return;
  }
  bool reported = false;
  if (code < 0 && tech != 1) {
    const int num = (code == -5 && p->iters < p->miniter) ? 3 : (code == -8 ? p->itermsg : 1);
    if (printing && !note_line(p, otbmsgs(549, 4, num, name), true, 'l')) return;
    xpmlog(549, 4, num, name);
  }
  auto set_reason = [&](double st, void* text) {
    status = st;
    reason = text;
    reported = true;
  };
  if (code >= -4 && code <= -1) {
    set_reason(3, otbmsg(549, 130 - code));
    xpmlog(549, 130 - code);
  } else if (code == -6 || code == -7) {
    const int m = code == -6 ? 8 : 9;
    set_reason(1, otbmsg(549, m));
    xpmlog(549, m);
  } else if (code == -8) {
    if (p->itermsg == 3)
      set_reason(2, otbmsgs(549, 606, name, p->maxiter, p->maxfunc));
    else
      set_reason(2, otbmsgs(549, 605, p->itermsg, name, p->maxiter, p->maxfunc));
    xpmlog(549, 605, p->itermsg, name, p->maxiter, p->maxfunc);
  } else if (code == -9) {
    if (p->itermsg == 3)
      set_reason(2, otbmsgs(549, 604, p->maxtime));
    else
      set_reason(2, otbmsgs(549, 603, p->itermsg, p->maxtime));
    xpmlog(549, 2);
  } else if (code == -10) {
    set_reason(2, otbmsg(549, 130));
    xpmlog(549, 130);
  } else if (code == kNlpCallerStop) {
    // The caller logs its reason.
    set_reason(1, otbmsgs(549, 4, 1, name));
  } else if (code < 0) {
    if (p->iters < p->miniter) {
      set_reason(1, otbmsg(549, 602));
      xpmlog(549, 601);
    } else {
      set_reason(1, otbmsg(549, 6));
      xpmlog(549, 6);
    }
  } else if (code >= 1 && code <= 9) {
    set_reason(0, otbmsgs(549, 608, crit_name(code)));
    xpmlog(549, 607, crit_name(code));
  } else if (code >= 101 && code <= 108) {
    const int w = p->critcnt != nullptr ? p->critcnt->w[code - 101] : 0;
    set_reason(0, otbmsgs(549, 612, crit_name(code - 100), w));
    xpmlog(549, 611, crit_name(code - 100), w);
  } else if (code == 10) {
    set_reason(1, otbmsg(549, 610));
    xpmlog(549, 609);
  }
  if (!reported && p->iters == 0.0) {
    set_reason(0, otbmsg(549, 59));
    xpmlog(549, 613);
  } else if (!reported) {
    set_reason(missing(), otbmsg(549, 614));
    xpmlog(549, 614);
  }
  if (opened != nullptr) {
    if (!nlp::otb::row(table)) return;
    if (!nlp::otb::close(mgr, table, opened)) return;
  }
  if (p->lcepsexp != 0) {
    if (p->lcepsexp < 10) {
      const double tol = std::max(p->lceps, kTiny) * std::pow(10.0, p->lcepsexp);
      if (printing && !note_line(p, otbmsgs(549, 137, tol), true, 'l')) return;
      xpmlog(549, 137, tol);
    } else {
      if (printing && !note_line(p, otbmsg(549, 253), true, 'l')) return;
      xpmlog(549, 253);
    }
  }
  if (shortform == 1) return;
  // (A gradient by differences is judged beyond its own rounding.)
  if (gm_scaled(p, p->gmax) > kNlpGradAccept && code >= 0 && p->tech != kNlpNone &&
      gm_beyond_rounding(p) > kNlpGradAccept) {
    // A technique's run whose result may not be an optimum: the caller's
    // fit did not converge. Without a technique nothing was optimized, and
    // the gradient at the start says nothing about a result.
    p->doubtful = 1;
    if (printing && !note_line(p, otbmsg(549, 136), true, 'l')) return;
    xpmlog(549, 136);
  }
  if (p->nactplus != 0) xpmlog(549, 138);
}

// ---- the driver -----------------------------------------------------------------

namespace {

// The moved start x tried as a trial point is (the caller's objective
// reports nothing at a trial point it cannot evaluate); when the objective
// is not defined there, x moves back toward the given start clamped into
// the bounds, b: x = b + t (x - b) for t = 1/2, 1/4, ... (at least 1e-8),
// each point kept to the linear constraints and tried, and the first
// point where the objective is defined becomes the start (x0 too), with
// note 549/11. x stays where it was when no point is.
void back_toward_bounds(NlpProblem* p, NlpFn objfn, const std::vector<double>& given) {
  const int n = p->n;
  const double phase = p->phase;
  p->phase = kNlpPhaseIterate;
  p->evalkind = 1;
  const bool defined = call(p, objfn, true);
  if (!defined) {
    const std::vector<double> moved(p->x, p->x + n);
    std::vector<double> b(given);
    for (int i = 0; i < n; ++i) b[i] = std::min(std::max(b[i], p->lower[i]), p->upper[i]);
    bool found = false;
    for (double t = 0.5; t >= 1e-8 && !found; t *= 0.5) {
      for (int i = 0; i < n; ++i) p->x[i] = b[i] + t * (moved[i] - b[i]);
      if (p->lincon != 0 && znlpfch(p, 0, 0, p->lcepsexp) != 0) continue;
      p->evalkind = 1;
      if (!call(p, objfn, true)) continue;
      found = true;
      std::memcpy(p->x0, p->x, sizeof(double) * static_cast<size_t>(n));
      xpmlog(549, 11, t);
      if (p->print != 0.0) note_line(p, otbmsgs(549, 11, t), false);
    }
    if (!found) std::memcpy(p->x, moved.data(), sizeof(double) * static_cast<size_t>(n));
  }
  p->phase = phase;
  p->evalfail = 0.0;
}

// The feasible start for the bounds and linear constraints, and the
// restoration over all constraints, in the parameters' units.
int feasible_start(NlpProblem* p) {
  const UnitScope units(p);
  return p->feasmode == 2 ? znlpfer(p) : znlpfea(p, 2);
}
bool feasible_by_all(NlpProblem* p) {
  const UnitScope units(p);
  return znlpfnc(p, 1) == 0;
}

}  // namespace


// The end of a technique's run (code its termination code): the
// termination messages, the covariance step, the result tables and the
// report record's hooks.
static int end_of_run(NlpProblem* p, int code, int prtres) {
  NlpReportSpec* R = p->rspec;
  if (!is_missing(p->f)) znlpptm(p, code, 0);
  // A criterion met where the gradient is still large, after points where
  // the objective was not a number: the run may have stopped at the edge of
  // the region where the objective is defined.
  if (p->heldnan != 0 && ((code >= 1 && code <= 9) || (code >= 101 && code <= 109)) && p->gmax > 0.001)
    xpmlog(549, 144);
  // The final evaluation may have ended with a failure code (or none was
  // made); the hooks run only after a successful one.
  const bool evaluated = !(code >= -4 && code <= -1) && code != kNlpNoFinal;
  if (evaluated && R != nullptr && R->covfn != nullptr) R->covfn(p, 1);
  int rmode = p->print >= 4 ? 3 : (p->print == 3 ? 2 : 0);
  if (rmode == 0 && R != nullptr && R->prtresalways != 0) rmode = 1;
  if (!evaluated && rmode >= 2) rmode = 1;
  if (rmode != 0) znlppre(p, rmode, prtres);
  if (evaluated && R != nullptr && R->matfn != nullptr) R->matfn(p, 1);
  // Confidence limits after a successful run, when the request asks.
  if (code >= 0 && R != nullptr && R->clreq != nullptr && static_cast<PlcRequest*>(R->clreq)->mode != 0)
    znlppli(p);
  return code;
}

extern "C" int znlpdrv(NlpProblem* p, int mode, int print, int derivcheck, int concheck) {
  GuardScope guard(p);
  NlpReportSpec* R = p->rspec;
  p->itermsg = std::clamp(zbugi("-nlpitermsg"), 1, 3);
  const int prtstart = R != nullptr ? R->prtstart : print % 2;
  const int prtres = R != nullptr ? R->prtres : print / 2;
  const bool cons = p->nlcon != 0 || p->lincon != 0;
  const NlpFn objfn = eff(R != nullptr ? R->objfn2 : nullptr, p->objfn);
  const NlpFn gradfn = eff(R != nullptr ? R->gradfn2 : nullptr, p->gradfn);
  const NlpFn confn = eff(R != nullptr ? R->confn2 : nullptr, p->confn);
  const NlpFn conjacfn = eff(R != nullptr ? R->conjacfn2 : nullptr, p->conjacfn);
  const int n = p->n;
  int code = 0;
  // Mode 3: the end of the run that mode 2 held.
  if (mode == 3) return end_of_run(p, p->termcode, prtres);
  auto fill_cons_missing = [&]() {
    p->maxviol = missing();
    fill_missing(p->nlcval, p->nnlc);
    if (R != nullptr && R->conjacfn2 != nullptr) fill_missing(p->nlcjac, n * p->nnlc);
  };

  if (mode != 2) {
    auto longest = [](const NlpParmName* names, int k) {
      int l = 0;
      if (names != nullptr)
        for (int i = 0; i < k; ++i) l = std::max<int>(l, names[i].len);
      return l;
    };
    p->parmnamelen = n >= 1 ? longest(p->parmnames, n) : 0;
    p->funnamelen = longest(p->funnames, p->nfun);
    bool skip = false, moved = false;
    std::vector<double> given_start;
    if (p->bounds != 0 || p->lincon != 0) {
      std::memcpy(p->x0, p->x, sizeof(double) * static_cast<size_t>(n));
      given_start.assign(p->x, p->x + n);
      const int r = feasible_start(p);
      if (r > 0) {
        moved = true;
        xpmlog(549, 10);
        if (p->print != 0.0 && !note_line(p, otbmsg(549, 10), false)) return code;
        std::memcpy(p->x0, p->x, sizeof(double) * static_cast<size_t>(n));
      } else if (r < 0 && p->feasmode != 2 && p->nlcon != 0 && feasible_by_all(p)) {
        // The restoration over all constraints found a feasible point.
        std::memcpy(p->x0, p->x, sizeof(double) * static_cast<size_t>(n));
      } else if (r < 0) {
        xpmlog(549, 46);
        std::memcpy(p->x, p->x0, sizeof(double) * static_cast<size_t>(n));
        p->lcepsexp = 0;
        znlpfch(p, 1, 0, 0);
        p->f = missing();
        fill_missing(p->grad, n);
        if (p->nlcon != 0) fill_cons_missing();
        code = -10;
        skip = true;
      } else {
        std::memcpy(p->x0, p->x, sizeof(double) * static_cast<size_t>(n));
      }
    }
    if (!skip) {
      fill_missing(p->grad, n);
      if (p->nlcon != 0) fill_missing(p->nlcval, p->nnlc);
      p->phase = kNlpPhaseStart;
      p->evalkind = 1;
      // A start point with a missing or non-finite parameter is not
      // evaluated: whatever the objective returns there means nothing.
      const bool finite_start = all_finite(p->x, n);
      if (!finite_start) xpmlog(549, 141);
      // The feasible start moves a parameter on or beyond a bound well
      // inside it, where the objective may not be defined (a correlation
      // beyond 1, a variance that makes a matrix singular). Such a start
      // moves back toward the bounds, by halves of the way, until the
      // objective can be evaluated, with a note.
      if (finite_start && moved && p->bounds != 0) back_toward_bounds(p, objfn, given_start);
      const bool ok = finite_start && call(p, objfn, true);
      p->fdrv = p->f;
      if (!ok) {
        p->f = missing();
        fill_missing(p->grad, n);
        if (p->nlcon != 0) fill_cons_missing();
        code = -1;
      } else {
        p->fexpdec = p->lsq != 0 ? std::fabs(p->f / 20.0) : missing();
        if (p->nlcon != 0 && !call(p, confn)) {
          p->maxviol = missing();
          fill_missing(p->grad, n);
          fill_cons_missing();
          code = -1;
        }
      }
      if (code == 0) {
        if (p->fdint != 0) znlpfdh(p, p->fdint);
        p->evalkind = 2;
        if (!call(p, gradfn)) {
          fill_missing(p->grad, n);
          code = -2;
        } else if (p->nlcon != 0) {
          if (p->conneedf != 0 && p->evalkind > 1) {
            p->evalkind = 1;
            call(p, objfn, true);
          }
          p->evalkind = 2;
          if (!call(p, conjacfn)) {
            fill_missing(p->nlcjac, n * p->nnlc);
            code = -2;
          }
        }
      }
      if (code == 0 && (cons || p->bounds != 0)) {
        const UnitScope units(p);
        znlpfch(p, 1, 1, p->lcepsexp);
        // The multipliers of the active constraints at the start point.
        if (p->nlcon != 0 && p->feasmode != 0) act_final_multipliers(p);
      }
    }
    if (prtstart != 0) {
      const int tmode = (code < 0 && p->print >= 3) ? -10 : (p->print >= 4 ? -3 : (p->print == 3 ? -2 : -1));
      if (!is_missing(p->f) && code == -10) znlpptm(p, -10, 1);
      znlppre(p, tmode, prtres);
      if (code < 0) {
        if (R != nullptr && R->matfn != nullptr) R->matfn(p, -1);
        p->termcode = code;
        return code;
      }
    }
    if (code < 0) {
      p->termcode = code;
      return code;
    }
    // Derivative checks. The residual-Jacobian check needs the caller's
    // Jacobian callback and is not offered without one.
    if (p->gradcheck != 0 && p->quad == 0) {
      int rc = 0;
      if (derivcheck == 1) {
        rc = znlpchd(p, 0, nullptr);
        if (rc != 0) xpmlog(549, 181);
        // The detailed test (its result is not used), for least squares
        // too: only a quadratic objective has none. The asymmetries go to
        // the test's own matrix, not over a second-order matrix the run
        // still needs.
        if (rc == 0 && p->gradcheck == 2) znlpchg(p, 1, nullptr);
      } else if (derivcheck == 2 && p->jacfn != nullptr) {
        rc = znlpchd(p, 1, p->chkwork);
        if (rc != 0) xpmlog(549, 182);
      }
      if (rc < 0) {
        p->termcode = -2;
        return -2;
      }
    }
    if (concheck != 0) {
      const int rc = znlpchc(p, p->chkwork, p->chkwork + p->nnlc);
      if (rc != 0) xpmlog(549, 183);
      if (rc < 0) {
        p->termcode = -2;
        return -2;
      }
    }
    if (R != nullptr) {
      if (R->covfn != nullptr) R->covfn(p, 0);
      if (R->matfn != nullptr) R->matfn(p, 0);
    }
    p->termcode = code;
    return code;
  }

  // Mode 2.
  p->doubtful = 0;
  p->phase = kNlpPhaseIterate;
  if (p->print != 0.0) pritech(p);
  p->time = wzdttme();
  if (p->tech != kNlpNone) {
    if (!(p->maxiter > 0.0) || !(p->maxfunc > 0.0)) {
      code = kNlpMaxIter;
    } else if (!(p->maxtime > 0.0)) {
      code = kNlpMaxTime;
    } else if (NlpFn run = technique_routine(p)) {
      p->iterrst = 0;
      code = run_in_units(p, run);
    }
  }
  p->time = wzdttme() - p->time;
  const bool final = !(code >= -4 && code <= -1) && code != kNlpNoFinal;
  if (final) {
    fill_missing(p->grad, n);
    if (p->nlcon != 0) fill_missing(p->nlcval, p->nnlc);
    p->phase = kNlpPhaseFinal;
    p->evalkind = 1;
    const bool ok = call(p, objfn, true);
    p->fdrv = p->f;
    if (!ok) {
      p->f = missing();
      code = -3;
    } else if (p->nlcon != 0 && !call(p, confn)) {
      fill_missing(p->nlcval, p->nnlc);
      code = -3;
    } else {
      if (p->fdint != 0) znlpfdh(p, p->fdint);
      p->evalkind = 2;
      if (!call(p, gradfn)) {
        fill_missing(p->grad, n);
        code = -4;
      } else {
        if (gradfn != nullptr) act_gmax_final(p);
        if (p->nlcon != 0) {
          if (p->conneedf != 0 && p->evalkind > 1) {
            p->evalkind = 1;
            call(p, objfn, true);
          }
          if (!call(p, conjacfn)) {
            fill_missing(p->nlcjac, n * p->nnlc);
            code = -4;
          }
        }
      }
    }
    if (cons || p->bounds != 0) {
      // Fit the feasibility tolerance to the final point (in the
      // parameters' units).
      const UnitScope units(p);
      p->lcepsexp = 0;
      double s = std::max(p->lceps, kTiny);
      int r = znlpfch(p, 1, 1, 0);
      while (r != 0) {
        p->lcepsexp += 1;
        s *= 10.0;
        if (p->lcepsexp >= 10 || s > 1.7976931348623157e298) break;
        r = znlpfch(p, 1, 1, p->lcepsexp);
      }
      // The check may have found another active set than the technique's
      // last one: the multipliers follow the set the tables show.
      if (code != -3 && code != -4) act_final_multipliers(p);
    }
  }
  p->termcode = code;
  const Guarded* g = guarded(p);
  p->heldnan = g != nullptr && g->noted ? 1 : 0;
  if (p->holdend != 0) return code;
  return end_of_run(p, code, prtres);
}

// ---- the math-error trap -------------------------------------------------------

extern "C" int znlpmer(const int32_t* err) {
  const int type = err != nullptr ? err[4] : 0;
  int result = -1;
  switch (type) {
    case 1: xpslog("Domain error trapped"); break;
    case 2: xpslog("Singular error trapped"); break;
    case 3:
    case 12: xpslog("Overflow error trapped"); break;
    case 4:
    case 11:
      xpslog("**************************************");
      xpslog("Underflow error: Should not be trapped");
      xpslog("**************************************");
      result = 0;
      break;
    case 5:
    case 6: xpslog("Loss of precision trapped"); break;
    case 13: xpslog("Division by 0 error trapped"); break;
    case 14:
    case 15: xpslog("Bad floating number"); break;
    default: xpslog("Unidentified type of error trapped"); break;
  }
  return result;
}
