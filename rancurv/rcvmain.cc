// The procedure main of RANCURV: the parse of the procedure and programming
// statements, the model built with the derivatives of its arguments by the
// random effects, and per BY group the data by subject, the grid of start
// values with the choice of the number of quadrature points, the fit by
// the optimizer and the tables of the fit.
#include "rancurv/rcvmain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "classlib/xsparse.h"
#include "classlib/zprbf.h"
#include "frame/boundchain.h"
#include "frame/dsserv.h"
#include "frame/grpcols.h"
#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/records.h"
#include "frame/services.h"
#include "frame/slotlists.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "frame/zprlzm.h"
#include "host/cmp.h"
#include "nlp/nlpslots.h"
#include "nlp/znlpt.h"
#include "numeric/zchol.h"
#include "rancurv/rcvg.h"
#include "rancurv/rcvlike.h"
#include "rancurv/rcvmcmc.h"
#include "rancurv/rcvmodel.h"
#include "rancurv/rcvopt.h"
#include "rancurv/rcvout.h"
#include "rancurv/rcvrows.h"

namespace qor::rancurv {
namespace {

constexpr int kSet = 503;
constexpr int kExitSetup = 1012;
// The largest Gauss-Hermite rule and the most points per subject.
constexpr int kMaxGaussPoints = 700;
constexpr double kMaxPoints = 1e7;

// Slots and flags of the procedure statement (rancurv/rancurv.grammar).
enum : int {
  kSlotData = 1, kSlotMethod = 5, kSlotQpoints = 6, kSlotTech = 11, kSlotMaxiter = 42, kSlotMaxfunc = 43,
  kSlotAbsconv = 44, kSlotAbsfconv = 45, kSlotFconv = 46, kSlotAbsgconv = 50, kSlotGconv = 51, kSlotQtol = 81,
  kSlotSingvar = 85, kSlotSeed = 86, kSlotQfac = 87, kSlotQmax = 88, kSlotQscalefac = 7, kSlotSingsweep = 4,
  kSlotAlpha = 90, kSlotDf = 91, kSlotOutq = 89,
  kFlagNoad = 56, kFlagNoadscale = 59, kFlagEcov = 60, kFlagEcorr = 61, kFlagCov = 63, kFlagCorr = 64, kFlagHess = 65,
  kFlagStart = 66, kFlagEder = 71, kFlagLb = 72,
  kSlotSingchol = 3, kSlotEbsteps = 8, kSlotEbsubsteps = 9, kSlotEbssfrac = 10, kSlotEbtol = 82, kSlotEbsstol = 84, kFlagEbzstart = 69,
  kFlagEbopt = 67,
  kFlagItdetails = 62, kFlagDebug = 49, kFlagList = 51, kFlagListCode = 52, kFlagListDep = 53, kFlagXref = 54, kFlagListDer = 55,
  kFlagPnone = 10, kFlagPall = 12, kFlagPshort = 13, kFlagPsummary = 14, kFlagPhistory = 15, kFlagPinit = 16,
  kFlagPhessian = 20, kFlagNoeignum = 22, kFlagPeigval = 23, kFlagPcov = 25,
};

// The RANDOM statement's distribution code of DISCRETE random effects.
constexpr int kRandomDiscrete = 8;

bool given(const ParsedStatement* s, int k) { return s != nullptr && s->slots[k].state != 0; }

// The arguments of a distribution as texts, a minus sign put back on the
// numbers written with one.
std::vector<std::string> dist_args(const ParsedStatement* s) {
  auto args = slot_names(s->slots[2]);
  for (int at : slot_codes(s->slots[6]))
    if (at >= 0 && static_cast<size_t>(at) < args.size()) args[static_cast<size_t>(at)] = "-" + args[static_cast<size_t>(at)];
  return args;
}

struct Rancurv {
  void* manager = nullptr;
  void* root = nullptr;
  int32_t errors = 0, warnings = 0, status = 0;
  const ParsedStatement* proc = nullptr;
  const ParsedStatement* model_stmt = nullptr;
  const ParsedStatement* random_stmt = nullptr;
  const ParsedStatement* mcmc_stmt = nullptr;
  RcvMcmcRun mcmc;
  void* data = nullptr;
  int method = 0, tech = kNlpQuanewDual, dist = 0, random_dist = 0;
  int qpoints_given = -1;
  double qtol = 1e-4, qfac = 10, qmax = 31;
  bool noad = false, noadscale = false;
  double qscalefac = 1;
  // Importance sampling: the seed word of the normal generator and the
  // standard normal deviates drawn so far (kept across BY groups and only
  // extended when more points are needed).
  int32_t seed = 0;
  std::vector<double> isamp_dev;
  std::string response, subject, replicate;
  std::vector<std::string> model_args, random_args, effects;
  std::vector<std::string> parms;
  std::vector<std::vector<double>> grid;
  // BEST=: the number of the best grid points kept (and, when given, the
  // only ones listed).
  int best = 1;
  bool best_given = false;
  // PARMS DATA=: grid point k takes the k-th start value of every
  // parameter (in place of the product grid).
  bool parms_data = false;
  RcvModel model;
  RcvOptions opt;
  // The tables and output data sets after the fit.
  RcvOut out;
  bool cov = false, corr = false, hess = false, start = false;
  // LB: the first-order method linearizes about each subject's empirical
  // Bayes mode.
  bool lb = false;
  // The search for the empirical Bayes modes (EBSTEPS=, EBSUBSTEPS=,
  // EBSSFRAC=, EBTOL=, EBSSTOL=, EBZSTART).
  RcvLike::EbControl eb;
  // ITDETAILS: the iteration history shows the parameters and the
  // gradient, and the log the failures of the evaluations.
  bool itdetails = false;
  // DEBUG: the log traces the mode search and its derivatives.
  bool debug = false;
  // A failed mode optimizer (EBOPT) is noted, except while the chain samples.
  bool eb_report = true;
};

// The optimizer's options of the PROC statement into the option record:
// fields given their value, the rest left missing for the optimizer's
// defaults, and the report's covariance settings with their defaults.
void read_optimizer_options(const ParsedStatement* p, RcvOptions& o) {
  rcv_options_clear(o);
  NlpProblem& s = o.set;
  auto num = [&](int k) { return slot_number(p->slots[k]); };
  auto code = [&](int k) { return given(p, k) ? static_cast<int32_t>(num(k)) : 0; };
  s.tech = code(11);
  s.version = code(12);
  s.update = code(13);
  // HESCAL= k is stored as k + 1 (0: not given).
  if (given(p, 14)) s.hescal = static_cast<int32_t>(num(14)) + 1;
  if (stmt_flag(p, 1)) s.inhessflag = 1;
  if (given(p, 15)) s.inhess = num(15), s.inhessflag = 0;
  // RESTART= absent: none for the conjugate gradients, else no restarts.
  s.restartit = given(p, 16) ? num(16) : (s.tech == kNlpCongra ? 0 : 2147483647.0);
  s.lceps = given(p, 18) ? num(18) : 1e-8;
  s.lis = code(22);
  if (given(p, 26)) s.maxstep = num(26);
  if (given(p, 27)) s.maxstepit = static_cast<int32_t>(num(27));
  if (stmt_flag(p, 3)) s.optcheck = given(p, 29) ? num(29) : 0.1;
  if (stmt_flag(p, 4)) s.gradcheck = given(p, 31) ? code(31) : 3;
  if (stmt_flag(p, 5)) s.fdcode = given(p, 32) ? code(32) : 3;
  if (given(p, 33)) s.fdswitch = num(33);
  // FDHESSIAN with FD: the optimizer drops FD (its note 472).
  if (stmt_flag(p, 6)) s.anagrad = 1;
  s.fdint = code(35);
  if (given(p, 41) && num(41) >= 0) s.miniter = static_cast<int32_t>(num(41));
  if (given(p, 42) && !qor_is_missing(num(42))) s.maxiter = num(42);
  if (given(p, 75) && !qor_is_missing(num(75))) s.nlclim = num(75);
  static const NlpSlotField kFields[] = {
      {19, &NlpProblem::lcsingular}, {20, &NlpProblem::lcdeact}, {23, &NlpProblem::instep},
      {24, &NlpProblem::dampstep},   {25, &NlpProblem::lsprecision}, {28, &NlpProblem::singular},
      {30, &NlpProblem::infstep},    {36, &NlpProblem::fdigits}, {37, &NlpProblem::cdigits},
      {40, &NlpProblem::maxtime},    {43, &NlpProblem::maxfunc}, {44, &NlpProblem::absconv},
      {45, &NlpProblem::absfconv},   {46, &NlpProblem::fconv},   {47, &NlpProblem::fconv2},
      {48, &NlpProblem::absxconv},   {49, &NlpProblem::xconv},   {50, &NlpProblem::absgconv},
      {51, &NlpProblem::gconv},      {52, &NlpProblem::gconv2},  {54, &NlpProblem::fsize},
      {55, &NlpProblem::xsize},
  };
  nlp_fields_from_slots(p, kFields, s, false);
  // The criteria's counts of successive iterations (slots 57 to 64, in the
  // order ABSFCONV, FCONV, FCONV2, ABSXCONV, XCONV, ABSGCONV, GCONV, GCONV2).
  static const int kCritWord[8] = {kNlpAbsFConv, kNlpFConv, kNlpFConv2, kNlpAbsXConv,
                                   kNlpXConv,    kNlpAbsGConv, kNlpGConv, kNlpGConv2};
  for (int i = 0; i < 8; ++i)
    if (given(p, 57 + i)) o.crit.w[kCritWord[i] - 1] = static_cast<int32_t>(num(57 + i));
  // The report: the covariance kind and its tolerances.
  NlpReportSpec& rs = o.report;
  rs.covtype = code(67);
  auto report = [&](int k, double dflt) { return given(p, k) && num(k) != 0 ? num(k) : dflt; };
  const double m = qor_missing_value('.');
  rs.sigsq = report(68, m);
  rs.covtol1 = report(70, 1.491668147e-154);
  // The inversion applies ASINGULAR= and MSINGULAR= to the Hessian scaled
  // to a unit diagonal (its rows are in the parameters' own units, which a
  // test in the matrix's units would make the covariance depend on: a
  // parameter written with a factor of 1e6 would make every other row
  // look singular). Without MSINGULAR= only VSINGULAR= and ASINGULAR=
  // apply.
  rs.covtol2 = report(71, 0.0);
  rs.covtol3 = report(72, 1e-8);
  rs.covtol4 = report(73, m);
  rs.ginvmax = given(p, 74) ? code(74) : 60;
  rs.covsc = report(76, m);
  std::memcpy(rs.vardef, "N       ", 8);
  o.diahes = stmt_flag(p, 7);
}

void read_options(Rancurv& r) {
  const ParsedStatement* p = r.proc;
  if (given(p, kSlotMethod)) r.method = static_cast<int>(slot_number(p->slots[kSlotMethod]));
  if (given(p, kSlotQpoints)) r.qpoints_given = static_cast<int>(slot_number(p->slots[kSlotQpoints]));
  if (given(p, kSlotQtol)) r.qtol = slot_number(p->slots[kSlotQtol]);
  r.noad = stmt_flag(p, kFlagNoad);
  r.noadscale = stmt_flag(p, kFlagNoadscale);
  if (given(p, kSlotQscalefac)) r.qscalefac = slot_number(p->slots[kSlotQscalefac]);
  // The search for the number of points starts at 1 for quadrature and at
  // 10 for importance sampling, with larger steps and limits for the latter.
  r.qfac = r.method == 0 ? 10 : 50;
  r.qmax = r.method == 0 ? (r.noad ? 61 : 31) : (r.noad ? 310 : 160);
  if (given(p, kSlotQfac)) r.qfac = slot_number(p->slots[kSlotQfac]);
  if (given(p, kSlotQmax)) r.qmax = slot_number(p->slots[kSlotQmax]);
  // SEED= (a seed of 0 would make the generator return 0 for ever): the
  // clock when not given or 0.
  double seed = given(p, kSlotSeed) ? std::trunc(slot_number(p->slots[kSlotSeed])) : 0;
  if (seed > 0) seed = std::fmod(seed, 2147483647.0);
  if (!(seed > 0)) seed = static_cast<double>((std::time(nullptr) % 2147483646) + 1);
  r.seed = static_cast<int32_t>(seed);
  if (given(p, kSlotSingvar)) r.model.singvar = slot_number(p->slots[kSlotSingvar]);
  r.out.singvar = r.model.singvar;
  if (given(p, kSlotSingsweep)) r.out.singsweep = slot_number(p->slots[kSlotSingsweep]);
  if (given(p, kSlotAlpha)) r.out.alpha = slot_number(p->slots[kSlotAlpha]);
  r.out.ecov = stmt_flag(p, kFlagEcov);
  r.out.ecorr = stmt_flag(p, kFlagEcorr);
  r.out.eder = stmt_flag(p, kFlagEder);
  r.cov = stmt_flag(p, kFlagCov);
  r.corr = stmt_flag(p, kFlagCorr);
  r.hess = stmt_flag(p, kFlagHess);
  r.start = stmt_flag(p, kFlagStart);
  r.lb = stmt_flag(p, kFlagLb);
  if (given(p, kSlotEbsteps)) r.eb.steps = static_cast<int>(std::min(slot_number(p->slots[kSlotEbsteps]), 2147483647.0));
  if (given(p, kSlotEbsubsteps))
    r.eb.substeps = static_cast<int>(std::min(slot_number(p->slots[kSlotEbsubsteps]), 2147483647.0));
  if (given(p, kSlotEbssfrac)) r.eb.frac = slot_number(p->slots[kSlotEbssfrac]);
  if (given(p, kSlotEbtol)) r.eb.tol = slot_number(p->slots[kSlotEbtol]);
  if (given(p, kSlotEbsstol)) r.eb.sstol = slot_number(p->slots[kSlotEbsstol]);
  r.eb.zstart = stmt_flag(p, kFlagEbzstart);
  r.eb.opt = stmt_flag(p, kFlagEbopt);
  r.itdetails = stmt_flag(p, kFlagItdetails);
  r.debug = stmt_flag(p, kFlagDebug);
  RcvOptions& o = r.opt;
  read_optimizer_options(p, o);
  // The first-order and one-effect methods have no analytic gradient: by
  // default forward differences (FD= chooses others).
  if ((r.method == 1 || r.method == 2) && !stmt_flag(p, 5)) o.set.fdcode = 1;
  o.itdetails = r.itdetails;
  // The optimizer's print switches: PALL stands for PINIT, PHESSIAN,
  // PEIGVAL and PCOV; a matrix or the history asked for alone brings the
  // start report too. The print level follows the widest request.
  o.pnone = stmt_flag(p, kFlagPnone);
  o.pall = stmt_flag(p, kFlagPall);
  o.pshort = stmt_flag(p, kFlagPshort);
  o.psummary = stmt_flag(p, kFlagPsummary);
  o.phistory = stmt_flag(p, kFlagPhistory);
  o.noeignum = stmt_flag(p, kFlagNoeignum);
  o.pinit = o.pall || stmt_flag(p, kFlagPinit);
  o.phessian = o.pall || stmt_flag(p, kFlagPhessian);
  o.peigval = o.pall || stmt_flag(p, kFlagPeigval);
  o.pcov = o.pall || stmt_flag(p, kFlagPcov);
  if (!o.pinit && !o.pshort && !o.psummary && (o.phistory || o.phessian || o.peigval || o.pcov)) o.pinit = true;
  o.print = o.pall ? 4 : o.pinit ? 3 : o.pshort ? 2 : o.psummary ? 1 : 0;
  // The report's Hessian and covariance of the estimates are the fit's own
  // matrices.
  r.hess = r.hess || o.phessian;
  r.cov = r.cov || o.pcov;
  o.hess = r.hess;
  r.out.diahes = o.diahes;
  // QTOL= is a relative tolerance: below 1.11E-15 no number of points
  // could meet it.
  if (r.qtol < 1.110223024625157e-15) {
    xpmlog(kSet, 134, r.qtol);
    xexit(kExitSetup, 0);
  }
}

constexpr int kExitStatement = 3000;

// Parameter names compare without regard to case.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// The start values of a PARMS DATA= data set, appended to the parameters:
// the long form (a character variable Parameter naming the parameter of
// each observation, its value in the numeric variable Estimate) or the
// wide form (every variable a parameter, each observation a value of each).
void read_parms_data(Rancurv& r, void* ds) {
  auto fail = [](int msg, const char* name, size_t len) {
    xpmlog(kSet, msg, static_cast<int>(len), name);
    xexit(msg == 237 || msg == 235 ? kExitSetup : kExitStatement, 0);
  };
  auto desc_of = [&](int number) {
    void* d = nullptr;
    xvname(ds, number, &d);
    return static_cast<const HostVarDescriptor*>(d);
  };
  int pvar = 0, evar = 0;
  const HostVarDescriptor* pd = nullptr;
  if (xvfind(ds, "Parameter", 9, &pvar, 0) == 0 && pvar > 0) pd = desc_of(pvar);
  const bool long_form = pd != nullptr && pd->type == 2;
  std::vector<std::string> names;
  std::vector<std::vector<double>> values;
  std::vector<int> vars;
  if (long_form) {
    if (xvfind(ds, "Estimate", 8, &evar, 0) != 0 || evar <= 0) fail(238, "Estimate", 8);
    const HostVarDescriptor* ed = desc_of(evar);
    if (ed == nullptr || ed->type != 1) fail(230, "Estimate", 8);
  } else {
    DataSetDescription info{};
    xoinfo(ds, kDsItemDescription, &info);
    for (int v = 1; v <= info.nvars; ++v) {
      const HostVarDescriptor* d = desc_of(v);
      if (d == nullptr) continue;
      if (d->type != 1) fail(230, d->name, static_cast<size_t>(d->name_length));
      names.emplace_back(d->name, static_cast<size_t>(d->name_length));
      vars.push_back(v);
    }
    values.resize(names.size());
  }
  std::vector<double> row(vars.size());
  // The Parameter value whole: a name is never cut (a longer one than the
  // host's rule on names allows is refused).
  std::vector<char> pname(long_form ? static_cast<size_t>(std::max(pd->length, 1)) + 1 : 1, '\0');
  double estimate = 0;
  xvsele(ds);
  void* rl = nullptr;
  xvgeti(ds, long_form ? 2 : static_cast<int>(vars.size()), &rl);
  if (long_form) {
    xvgetd(rl, pvar, pname.data(), 0, pd->length, 'c', 0, 0);
    xvgetd(rl, evar, &estimate, 0, 8, 8, 0, 0);
  } else {
    for (size_t i = 0; i < vars.size(); ++i) xvgetd(rl, vars[i], &row[i], 0, 8, 8, 0, 0);
  }
  xvgete(rl);
  rcv_read_rows(ds, rl, -1, [&](int) {
    if (long_form) {
      std::string name(pname.data(), strnlen(pname.data(), pname.size() - 1));
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (znamchk(name.data(), static_cast<int>(name.size()), 0) != 0) xexit(kExitSetup, 0);
      size_t k = 0;
      while (k < names.size() && names[k] != name) ++k;
      if (k == names.size()) names.push_back(name), values.emplace_back();
      values[k].push_back(estimate);
    } else {
      for (size_t i = 0; i < vars.size(); ++i) values[i].push_back(row[i]);
    }
    std::fill(pname.begin(), pname.end(), '\0');
  });
  xvgett(rl);
  for (size_t k = 0; k < names.size(); ++k) {
    for (const auto& p : r.parms)
      if (same_name(p, names[k])) fail(237, names[k].c_str(), names[k].size());
    if (values[k].empty()) fail(235, names[k].c_str(), names[k].size());
    r.parms.push_back(names[k]);
    r.grid.push_back(values[k]);
  }
  r.parms_data = true;
}

// PARMS statements: names with their value lists (TO/BY already expanded),
// in the order written, then the parameters of a DATA= data set.
void read_parms(Rancurv& r) {
  bool seen = false;
  for (auto* s = r.proc->next; s != nullptr; s = s->next) {
    if (std::strncmp(s->keyword, "PAR", 3) != 0) continue;
    if (seen) {
      xpmlog(kSet, 12, "PARMS");
      xexit(kExitStatement, 0);
    }
    seen = true;
    if (given(s, 4)) {
      r.best_given = true;
      r.best = static_cast<int>(std::min(std::trunc(slot_number(s->slots[4])), 2147483647.0));
    }
    const auto names = slot_names(s->slots[0]);
    const auto values = slot_doubles(s->slots[1]);
    const auto name_ends = slot_codes(s->slots[2]);
    const auto value_ends = slot_codes(s->slots[3]);
    size_t n0 = 0, v0 = 0;
    for (size_t g = 0; g < name_ends.size() && g < value_ends.size(); ++g) {
      std::vector<double> vals(values.begin() + static_cast<long>(v0),
                               values.begin() + static_cast<long>(std::min<size_t>(value_ends[g], values.size())));
      for (size_t i = n0; i < static_cast<size_t>(name_ends[g]) && i < names.size(); ++i) {
        // A name given twice would be two parameters bound to one symbol.
        for (const auto& p : r.parms)
          if (same_name(p, names[i])) {
            xpmlog(kSet, 237, static_cast<int>(names[i].size()), names[i].c_str());
            xexit(kExitSetup, 0);
          }
        r.parms.push_back(names[i]);
        r.grid.push_back(vals);
      }
      n0 = static_cast<size_t>(name_ends[g]);
      v0 = static_cast<size_t>(value_ends[g]);
    }
    if (void* ds = stmtslot::data_set(s, 5)) read_parms_data(r, ds);
  }
}

// Implicit parameters: every name the program (or the MODEL and RANDOM
// statements) reads that nothing assigns, that no input variable supplies,
// that no RETAIN or ARRAY statement gives a value
// and that is not a special or internal symbol, the response, the subject,
// the replicate variable, a random effect or already a parameter. They
// follow the PARMS parameters in the order of the symbol table, each with
// the single start value 1.
void add_implicit_parms(Rancurv& r) {
  void** prog = r.model.program_cell();
  std::vector<std::string> named;
  for (const auto* args : {&r.model_args, &r.random_args})
    for (const auto& a : *args) {
      const std::string n = !a.empty() && a[0] == '-' ? a.substr(1) : a;
      char* end = nullptr;
      std::strtod(n.c_str(), &end);
      if (n.empty() || (end != nullptr && *end == '\0')) continue;
      named.push_back(n);
      if (cmpsyms(n.c_str(), static_cast<int>(n.size()), prog) == nullptr)
        cmpsymd(n.c_str(), static_cast<int>(n.size()), kCmpKindNumber, ' ', prog);
    }
  // The parse left the program's read and assigned marks; the flow
  // analysis runs later, once every parameter has its cell, so that it
  // notes only the names nothing gives a value.
  auto among = [](const std::vector<std::string>& v, const std::string& n) {
    return std::any_of(v.begin(), v.end(), [&](const std::string& x) { return same_name(x, n); });
  };
  for (CmpSymbol* s = cmplstv(prog); s != nullptr; s = s->next) {
    if (s->kind != kCmpKindNumber && s->kind != kCmpKindStorage) continue;
    if ((s->flags & kCmpAssigned) != 0 || s->type == '$') continue;
    // A value given by a RETAIN or ARRAY statement makes the variable
    // data, a constant of the program.
    if ((s->flags & kCmpInitial) != 0) continue;
    const std::string name(s->name, static_cast<size_t>(s->name_len));
    if ((s->flags & kCmpRead) == 0 && !among(named, name)) continue;
    // Internal names (derivatives, temporary arrays, qualified names) and
    // the specials written _NAME_.
    if (name.empty() || name.find_first_of(".#@") != std::string::npos) continue;
    if (name.size() > 2 && name.front() == '_' && name.back() == '_') continue;
    if (among(r.parms, name) || among(r.effects, name) || same_name(name, r.response) ||
        same_name(name, r.subject) || same_name(name, r.replicate))
      continue;
    int number = 0;
    if (xvfind(r.data, name.c_str(), static_cast<int>(name.size()), &number, 0) == 0 && number > 0) continue;
    if (s->type != 'n') s->type = 'n';
    r.parms.push_back(name);
    r.grid.push_back({1.0});
  }
}

// BOUNDS statements: each relation pairs a parameter with a number, a
// strict one moved inside by LCEPS= (default 1e-8); lower bounds take the
// largest value given, upper bounds the smallest.
void read_bounds(Rancurv& r) {
  constexpr double kHuge = 1.7976931348623157e308;
  const double kLceps = r.opt.set.lceps;
  const size_t n = r.parms.size();
  std::vector<BoundItem> items;
  std::vector<BoundRelation> relations;
  for (auto* s = r.proc->next; s != nullptr; s = s->next) {
    if (std::strncmp(s->keyword, "BOUND", 5) != 0) continue;
    qor_bound_chains(s, &items, &relations);
    // Strict pairs first, then the others.
    for (int strict = 1; strict >= 0; --strict)
      for (const BoundRelation& rel : relations) {
        if (rel.strict != (strict == 1)) continue;
        const BoundItem& lo = items[rel.small];
        const BoundItem& hi = items[rel.large];
        if (lo.number == hi.number) {
          xpmlog(kSet, lo.number ? 250 : 251);
          xexit(kExitSetup, 0);
        }
        const BoundItem& name = lo.number ? hi : lo;
        size_t k = 0;
        while (k < n && !(r.parms[k].size() == name.name.size() &&
                          std::equal(name.name.begin(), name.name.end(), r.parms[k].begin(), [](char x, char y) {
                            return std::toupper(static_cast<unsigned char>(x)) ==
                                   std::toupper(static_cast<unsigned char>(y));
                          })))
          ++k;
        if (k == n) {
          xpmlog(kSet, 252, static_cast<int>(name.name.size()), name.name.c_str());
          xexit(kExitSetup, 0);
        }
        if (r.opt.lower.empty()) r.opt.lower.assign(n, -kHuge), r.opt.upper.assign(n, kHuge);
        if (lo.number) {
          const double v = lo.value + (rel.strict ? kLceps : 0.0);
          r.opt.lower[k] = std::max(r.opt.lower[k], v);
        } else {
          const double v = hi.value - (rel.strict ? kLceps : 0.0);
          r.opt.upper[k] = std::min(r.opt.upper[k], v);
        }
        if (r.opt.lower[k] > r.opt.upper[k]) {
          xpmlog(kSet, 250);
          xexit(kExitSetup, 0);
        }
      }
  }
}

// The number of points of the grid of start values: the product of the
// parameters' numbers of values, or with PARMS DATA= the largest.
double grid_size(const Rancurv& r) {
  double points = 1;
  for (const auto& g : r.grid) {
    const auto k = static_cast<double>(std::max<size_t>(1, g.size()));
    points = r.parms_data ? std::max(points, k) : points * k;
  }
  return points;
}

void read_statements(Rancurv& r) {
  int n_model = 0, n_random = 0;
  for (auto* s = r.proc->next; s != nullptr; s = s->next) {
    if (std::strncmp(s->keyword, "MODEL", 5) == 0) {
      ++n_model;
      r.model_stmt = s;
    } else if (std::strncmp(s->keyword, "RANDOM", 6) == 0) {
      ++n_random;
      r.random_stmt = s;
    } else if (std::strncmp(s->keyword, "REPLICAT", 8) == 0) {
      const auto names = slot_names(s->slots[1]);
      if (!r.replicate.empty()) {
        xpmlog(kSet, 12, "REPLICATE");
        xexit(kExitStatement, 0);
      }
      if (names.size() != 1) {
        xpmlog(kSet, 21);
        xexit(kExitStatement, 0);
      }
      r.replicate = names[0];
    } else if (std::strncmp(s->keyword, "PRED", 4) == 0) {
      // A prediction goes nowhere but to its OUT= data set.
      if (slot_handle(s->slots[4]) == 0 || s->slots[4].list == nullptr) {
        xpmlog(kSet, 361);
        xexit(kExitSetup, 0);
      }
    } else if (std::strncmp(s->keyword, "MCMC", 4) == 0) {
      if (r.mcmc_stmt != nullptr) {
        xpmlog(kSet, 12, "MCMC");
        xexit(kExitStatement, 0);
      }
      r.mcmc_stmt = s;
    }
  }
  if (n_model != 1) {
    if (n_model == 0) xpmlog(kSet, 2);
    else xpmlog(kSet, 12, "MODEL");
    xexit(kExitStatement, 0);
  }
  if (n_random > 1) {
    xpmlog(kSet, 12, "RANDOM");
    xexit(kExitStatement, 0);
  }
  // DISCRETE random effects replace the integration method, whatever
  // METHOD= says.
  if (r.random_stmt != nullptr) {
    r.random_dist = static_cast<int>(slot_number(r.random_stmt->slots[4]));
    if (r.random_dist == kRandomDiscrete) r.method = 4;
  }
  const ParsedStatement* m = r.model_stmt;
  r.response = slot_names(m->slots[1]).empty() ? std::string() : slot_names(m->slots[1])[0];
  r.dist = static_cast<int>(slot_number(m->slots[4]));
  r.model_args = dist_args(m);
  if (r.method == 1 && r.random_stmt == nullptr) {
    xpmlog(kSet, 331);
    xexit(kExitStatement, 0);
  }
  if (r.method == 1 && r.dist != kDistNormal) {
    xpmlog(kSet, 19);
    xexit(kExitSetup, 0);
  }
  const int want = rcv_dist_args(r.dist);
  if (static_cast<int>(r.model_args.size()) != want) {
    xpmlog(kSet, 14, want, static_cast<int>(r.model_args.size()));
    xexit(kExitSetup, 0);
  }
  if (r.random_stmt != nullptr) {
    const ParsedStatement* s = r.random_stmt;
    r.effects = slot_names(s->slots[1]);
    r.random_args = dist_args(s);
    const auto subj = slot_names(s->slots[5]);
    if (subj.empty()) {
      xpmlog(kSet, 8);
      xexit(kExitSetup, 0);
    }
    r.subject = subj[0];
    const size_t q = r.effects.size();
    if (r.method == 2 && q != 1) {
      xpmlog(kSet, 23);
      xexit(kExitSetup, 0);
    }
    const bool outp = slot_handle(s->slots[10]) != 0 && s->slots[10].list != nullptr;
    if (r.random_dist == kRandomDiscrete) {
      // Each given support point: q coordinates and a probability.
      if (q > 8 || r.random_args.empty() || r.random_args.size() % (q + 1) != 0) {
        xpmlog(kSet, 334, static_cast<int>(q + 1), static_cast<int>(r.random_args.size()));
        xexit(kExitSetup, 0);
      }
      if (r.mcmc_stmt != nullptr) {
        xpmlog(kSet, 336);
        xexit(kExitSetup, 0);
      }
    } else if (outp) {
      xpmlog(kSet, 335);
    }
    if (r.random_dist != kRandomDiscrete && (q > 8 || r.random_args.size() != q + q * (q + 1) / 2)) {
      xpmlog(kSet, 15, static_cast<int>(q + q * (q + 1) / 2), static_cast<int>(r.random_args.size()));
      xexit(kExitSetup, 0);
    }
  }
}

// Reads the BY group into the model's columns.
void read_group(Rancurv& r) { r.model.read_columns(r.data); }

// ---- tables ------------------------------------------------------------------

// A two-column table of descriptions and values (Dimensions, FitStatistics).
struct DescrTable {
  void* t;
  void* o;
  char descr[41];
  double value = 0;
  Rancurv& r;
  DescrTable(Rancurv& rr, const char* name, int label, const char* templ) : r(rr) {
    t = lmfotb::create_table(r.manager, name, otbmsg(kSet, label));
    lmfotb::text_column(t, "Descr", descr, 40);
    lmfotb::double_column(t, "Value", &value);
    o = lmfotb::open_table(r.manager, t, templ);
  }
  void row(int msg, double v) {
    std::memset(descr, ' ', 40);
    descr[40] = '\0';
    char buf[64];
    zmsgsav(kSet, msg, buf, -static_cast<int>(sizeof buf));
    std::memcpy(descr, buf, std::min<size_t>(40, std::strlen(buf)));
    value = v;
    lmfotb::emit_row(t);
  }
  ~DescrTable() { lmfotb::close_table(r.manager, t, o); }
};

void specifications(Rancurv& r) {
  // The value column holds the random effects' names side by side: at
  // least 40 characters, k (l + 1) for k names (the larger of the numbers
  // of parameters and random effects) of at most l characters.
  size_t l = 0;
  for (const auto* names : {&r.parms, &r.effects})
    for (const auto& n : *names) l = std::max(l, n.size());
  const size_t width = std::max<size_t>(40, std::max(r.parms.size(), r.effects.size()) * (l + 1));
  void* t = lmfotb::create_table(r.manager, "Specifications", otbmsg(kSet, 30));
  char descr[41];
  std::vector<char> value(width + 1);
  lmfotb::text_column(t, "Descr", descr, 40);
  lmfotb::text_column(t, "Value", value.data(), static_cast<int>(width));
  void* o = lmfotb::open_table(r.manager, t, "Zoru.RCV.Specifications");
  // A row; its value cut at 40 characters, or at the column's width.
  auto row = [&](int msg, const std::string& v, size_t limit = 40) {
    std::memset(descr, ' ', 40);
    std::fill(value.begin(), value.end(), ' ');
    descr[40] = value[width] = '\0';
    char buf[64];
    zmsgsav(kSet, msg, buf, -static_cast<int>(sizeof buf));
    std::memcpy(descr, buf, std::min<size_t>(40, std::strlen(buf)));
    std::memcpy(value.data(), v.data(), std::min({limit, width, v.size()}));
    lmfotb::emit_row(t);
  };
  auto text = [](int msg) {
    char buf[64];
    zmsgsav(kSet, msg, buf, -static_cast<int>(sizeof buf));
    return std::string(buf);
  };
  DataSetCountedText name{};
  std::string ds;
  if (xoinfo(r.data, kDsItemName, &name) == 0) ds.assign(name.text, name.length);
  row(35, ds);
  row(36, r.response);
  row(37, text(40 + r.dist));
  if (r.random_stmt != nullptr) {
    std::string names;
    for (const auto& e : r.effects) names += (names.empty() ? "" : " ") + e;
    row(52, names, width);
    row(53, text(40 + r.random_dist));
    row(55, r.subject);
  }
  if (!r.replicate.empty()) row(56, r.replicate);
  // An MCMC step without optimization has no technique, and the chain
  // integrates the random effects.
  const bool chain_only = r.mcmc_stmt != nullptr && r.tech == kNlpNone;
  if (!chain_only) row(150, text(150 + r.tech));
  if (r.random_stmt != nullptr && r.method == 3) row(97, std::to_string(r.seed));
  int how = r.noad ? 64 : 61;
  if (chain_only) how = 68;
  else if (r.random_stmt == nullptr) how = 63;
  else if (r.method == 1) how = 62;
  else if (r.method == 2) how = 67;
  else if (r.method == 3) how = r.noad ? 66 : 65;
  else if (r.method == 4) how = 69;
  row(60, text(how));
  lmfotb::close_table(r.manager, t, o);
}

// ConvergenceStatus: why the optimizer stopped (its termination code t) in
// its own words, and Status 0 when a criterion was met (t >= 0), 1 when
// the optimization failed (-10 <= t < 0), 2 otherwise. No table for
// TECH=NONE.
constexpr int kNlpSet = 549;
void convergence_status(Rancurv& r, const RcvFit& fit) {
  if (fit.no_opt) return;
  static const char* kCrit[] = {"", "ABSCONV", "ABSFCONV", "ABSGCONV", "ABSXCONV", "FCONV", "GCONV", "XCONV",
                                "FCONV2", "GCONV2"};
  const int t = fit.status;
  const NlpProblem& o = r.opt.set;
  int32_t st = t < -10 ? 2 : t < 0 ? 1 : 0;
  void* reason = nullptr;
  // The log names the failure: the optimizer's note where it has one
  // without arguments.
  auto logged = [&](int number) {
    xpmlog(kSet, 114, t);
    if (number != 0) xpmlog(kNlpSet, number);
  };
  if (fit.impossible) {
    xpmlog(kSet, 360);
    reason = otbmsg(kSet, 360);
    st = 1;
  } else if (fit.exact) {
    xpmlog(kSet, 363);
    reason = otbmsg(kSet, 363);
    st = 1;
  } else if (t >= 1 && t <= 9) {
    reason = otbmsgs(kNlpSet, 7, kCrit[t]);
  } else if (t == 10) {
    reason = otbmsg(kNlpSet, 3);
  } else if (t >= 101 && t <= 109) {
    // A criterion held in its count of successive iterations when a step
    // failed.
    reason = otbmsgs(kNlpSet, 57, kCrit[t - 100], std::max(1, r.opt.crit.w[t - 101]));
  } else if (t >= -4 && t <= -1) {
    logged(130 - t);
    reason = otbmsg(kNlpSet, 130 - t);
  } else if (t == -5) {
    logged(0);
    char name[64];
    zmsgsav(kSet, 150 + r.tech, name, -static_cast<int>(sizeof name));
    reason = otbmsgs(kNlpSet, 4, fit.iters < o.miniter ? 3 : 1, name);
  } else if (t == -6 || t == -7) {
    logged(t == -6 ? 8 : 9);
    reason = otbmsg(kNlpSet, t == -6 ? 8 : 9);
  } else if (t == -8) {
    logged(0);
    reason = otbmsgs(kNlpSet, 1, 2, "Problem", o.maxiter, o.maxfunc);
  } else if (t == -9) {
    logged(2);
    reason = otbmsg(kNlpSet, 2);
  } else if (t == -10) {
    logged(130);
    reason = otbmsg(kNlpSet, 130);
  } else if (t < -10) {
    logged(6);
    reason = otbmsg(kNlpSet, 6);
  } else {
    reason = otbmsg(kNlpSet, 614);
  }
  void* tab = lmfotb::create_table(r.manager, "ConvergenceStatus", otbmsg(kSet, 111));
  OtbArgument c[] = {otb_int(103, kOtbHandle), lmfotb::handle(138, otbtxt("Reason", -1)),
                     otb_address(285, kOtbCell, &reason)};
  qor_otb_call(tab, kOtbColumn, 3, c);
  lmfotb::int_column(tab, "Status", &st);
  void* opened = lmfotb::open_table(r.manager, tab, "Zoru.RCV.ConvergenceStatus");
  lmfotb::emit_row(tab);
  lmfotb::close_table(r.manager, tab, opened);
}

// The subject s as its SUBJECT= variable and value ("herd=5").
std::string subject_text(const Rancurv& r, const RcvLike& like, int s) {
  const RcvColumns& c = r.model.columns();
  const int j = r.model.subject_col();
  if (j < 0 || s < 0 || s >= like.n_subjects()) return "number " + std::to_string(s + 1);
  const auto rec = static_cast<size_t>(like.records()[static_cast<size_t>(like.subject_begin(s))]);
  std::string v;
  if (static_cast<size_t>(j) < c.texts.size() && c.texts[static_cast<size_t>(j)].length > 0) {
    v = std::string(c.texts[static_cast<size_t>(j)].value(rec));
    v.erase(v.find_last_not_of(' ') + 1);
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.12g", c.cols[static_cast<size_t>(j)][rec]);
    v = buf;
  }
  return r.subject + "=" + v;
}

// Logs message `number` about subject s, naming it by its SUBJECT= value,
// and the fit's iteration as the evaluations' (0 before the fit) plus 1;
// of a message pair (`pair`) the even number is for a numeric subject, the
// odd one for a character subject.
void subject_message(const Rancurv& r, const RcvLike& like, int number, bool pair, int s) {
  const std::string who = subject_text(r, like, s);
  const int it = static_cast<int>(like.iteration()) + 1;
  const int j = r.model.subject_col();
  const bool text = j >= 0 && static_cast<size_t>(j) < r.model.columns().texts.size() &&
                    r.model.columns().texts[static_cast<size_t>(j)].length > 0;
  xpmlog(kSet, pair && text ? number + 1 : number, it, who.c_str());
}

// Logs why the last evaluation failed.
void log_failure(const Rancurv& r, const RcvLike& like) {
  const int s = like.fail_subject();
  switch (like.fail()) {
    case kFailMissing: subject_message(r, like, 72, false, s); break;
    case kFailG: subject_message(r, like, 132, false, s); break;
    case kFailGMissing: subject_message(r, like, 135, false, s); break;
    case kFailMode:
      // The Newton steps ran out (or the optimizer after them failed).
      if (like.fail_mode_kind() == 2) subject_message(r, like, 350, true, s);
      else if (like.fail_mode_kind() == 1) subject_message(r, like, 358, true, s);
      else subject_message(r, like, 74, false, s);
      break;
    case kFailRun:
      xpmlog(kSet, 70, s >= 0 ? like.records()[static_cast<size_t>(like.subject_begin(s))] + 1 : 0);
      break;
    case kFailIntegral: subject_message(r, like, 352, true, s); break;
    case kFailSupport: subject_message(r, like, 131, false, s); break;
    case kFailPoints: subject_message(r, like, 354, true, s); break;
    default: break;
  }
}

// The notes of the evaluations: with ITDETAILS each failed evaluation's
// cause and each subject whose Newton steps to its mode ran out (with a
// positive EBTOL=); with DEBUG each subject whose shortened Newton steps
// never decreased its objective; a failed mode optimizer (EBOPT) whenever
// the chain is not sampling. A failure told here is not told again at the
// end of the fit or grid point.
void install_notes(Rancurv& r, RcvLike& like) {
  like.set_iteration(0);
  like.set_debug(r.debug);
  like.set_notes([&r, &like](RcvLike::Note k, int s) {
    switch (k) {
      case RcvLike::Note::kShortened:
        if (!r.debug) return false;
        subject_message(r, like, 356, true, s);
        return true;
      case RcvLike::Note::kNewton:
        if (!r.itdetails || !(r.eb.tol > 0)) return false;
        subject_message(r, like, 358, true, s);
        return true;
      case RcvLike::Note::kOptimizer:
        if (!r.eb_report) return false;
        subject_message(r, like, 350, true, s);
        return true;
      case RcvLike::Note::kFailure:
        if (!r.itdetails) return false;
        log_failure(r, like);
        return true;
    }
    return false;
  });
}

// The estimates, the matrices of the fit, the statements' tests and
// estimates and the output data sets, at the estimates.
void fit_output(Rancurv& r, const RcvFit& fit, RcvLike& like, double df) {
  RcvModel& m = r.model;
  RcvOut& o = r.out;
  o.manager = r.manager;
  o.df = df;
  // With a print level the optimizer's report shows the estimates and its
  // matrices (its t tests with the same DF); without one RANCURV's tables.
  const bool own = r.opt.print == 0;
  o.scales = fit.x;
  for (size_t i = 0; i < o.scales.size(); ++i) {
    const double h = fit.hess.size() == o.scales.size() * (o.scales.size() + 1) / 2
                         ? fit.hess[static_cast<size_t>(zisub(static_cast<int>(i), static_cast<int>(i)))]
                         : 0.0;
    if (h > 0 && std::isfinite(h)) o.scales[i] = 1 / std::sqrt(h);
  }
  if (own) rcv_parameter_table(o, false, fit.x, fit.grad, fit.status > 0 ? &fit.stderr_ : nullptr, fit.active);
  if (own && r.hess && !fit.hess.empty()) rcv_matrix_table(o, 0, fit.hess);
  if (fit.status <= 0) return;
  // Without parameters the covariance of the estimates is empty, not
  // missing.
  if (fit.cov.empty() && !fit.x.empty()) {
    xpmlog(kSet, 77);
    return;
  }
  // A singular Hessian is noted; the matrices are shown whenever the
  // covariance has near-zero pivots (also those of parameters at a bound).
  if (fit.singular > 0) xpmlog(kSet, 271, fit.singular);
  if (own && (r.cov || fit.zero_pivots > 0)) rcv_matrix_table(o, 1, fit.cov);
  if (own && (r.corr || fit.zero_pivots > 0)) rcv_matrix_table(o, 2, fit.cov);
  std::copy(fit.x.begin(), fit.x.end(), m.parms());
  bool contrasts = false, estimates = false;
  for (auto* s = r.proc->next; s != nullptr; s = s->next) {
    contrasts = contrasts || std::strncmp(s->keyword, "CONTRAST", 8) == 0;
    estimates = estimates || std::strncmp(s->keyword, "ESTIMATE", 8) == 0;
  }
  if (contrasts) rcv_contrasts(o, m, fit.cov);
  if (estimates) rcv_estimates(o, m, fit.cov);
  rcv_predictions(o, m, like, fit.cov);
}

// ---- one BY group ------------------------------------------------------------

// What became of a BY group: a fit that converged (or TECH=NONE's start),
// a fit that stopped short of convergence (its results kept, the step's
// code the warnings code), or nothing fitted (the group skipped after its
// message).
enum class Group { kFitted, kStoppedShort, kSkipped };

Group fit_group(Rancurv& r) {
  read_group(r);
  RcvModel& m = r.model;
  const int n = m.nparm();
  for (int j = 0; j < n; ++j) m.parms()[j] = r.grid[static_cast<size_t>(j)].empty() ? 0.0 : r.grid[static_cast<size_t>(j)][0];
  RcvLike like(m);
  r.eb_report = true;
  install_notes(r, like);
  // The rule of k points per random effect; one that cannot be computed
  // ends the procedure.
  auto set_points = [&](int k) {
    if (like.set_points(k)) return;
    xpmlog(kSet, 16, k);
    xexit(kExitSetup, 0);
  };
  like.set_adaptive(!r.noad);
  like.set_eb_control(r.eb);
  like.set_adaptive_scale(!r.noadscale);
  like.set_scale_factor(r.qscalefac);
  if (given(r.proc, kSlotSingchol)) like.set_sing_chol(slot_number(r.proc->slots[kSlotSingchol]));
  like.set_first_order(r.method == 1, r.lb);
  if (r.method == 2 && m.q() == 1) like.set_one_effect(r.qtol);
  if (r.method == 3) like.set_sampling(&r.isamp_dev, &r.seed);
  like.set_discrete(r.method == 4);
  int record = 0;
  const int dcode = like.data_step(&record);
  if (dcode != 0) {
    xpmlog(kSet, dcode, record);
    return Group::kSkipped;
  }
  const int q = m.q();
  // The grid of start values, the first parameter varying fastest.
  const double points = grid_size(r);
  const long npts = static_cast<long>(points);
  // The values of grid point k: the first parameter varying fastest, or
  // with PARMS DATA= the k-th value of each (missing when it has fewer).
  // False when the point is unusable: a missing value, or a value outside
  // the parameter's BOUNDS.
  auto grid_point = [&](long k, double* x) {
    long rest = k;
    bool ok = true;
    for (int j = 0; j < n; ++j) {
      const auto& g = r.grid[static_cast<size_t>(j)];
      const size_t ns = std::max<size_t>(1, g.size());
      if (r.parms_data) {
        x[j] = static_cast<size_t>(k) < g.size() ? g[static_cast<size_t>(k)] : qor_missing_value();
      } else {
        x[j] = g.empty() ? 0.0 : g[static_cast<size_t>(rest % static_cast<long>(ns))];
        rest /= static_cast<long>(ns);
      }
      if (qor_is_missing(x[j]) || !std::isfinite(x[j])) ok = false;
      else if (!r.opt.lower.empty() && (x[j] < r.opt.lower[static_cast<size_t>(j)] || x[j] > r.opt.upper[static_cast<size_t>(j)]))
        ok = false;
    }
    return ok;
  };
  constexpr double kFailed = 1.1579208923731792e+77;
  // The best points so far, lowest objective first (a tie goes behind);
  // a failed evaluation (kFailed) is never kept.
  std::vector<std::pair<long, double>> kept(static_cast<size_t>(std::max(r.best, 1)), {-1L, kFailed});
  std::vector<double> best_eb;
  bool first = true;
  std::vector<std::vector<double>> rows;
  std::vector<double> row_f;
  int qpoints = r.qpoints_given;
  // The points per subject must fit in memory and, for Gauss-Hermite, the
  // rule must be computable in double precision (its extreme weights
  // underflow beyond kMaxGaussPoints).
  const bool gauss = r.method == 0;
  if (q > 0 && (gauss || r.method == 3) && qpoints > 0) {
    const double total = gauss ? std::pow(static_cast<double>(qpoints), q) : static_cast<double>(qpoints);
    if ((gauss && qpoints > kMaxGaussPoints) || total > kMaxPoints) {
      xpmlog(kSet, 362, qpoints, total, kMaxGaussPoints, kMaxPoints);
      xexit(kExitSetup, 0);
    }
  }
  const double qmax = gauss ? std::min<double>(r.qmax, kMaxGaussPoints) : std::min(r.qmax, kMaxPoints);
  for (long k = 0; k < npts; ++k) {
    if (!grid_point(k, m.parms())) {
      xpmlog(kSet, 236, static_cast<int>(k + 1));
      continue;
    }
    double f = 1.1579208923731792e+77;
    const bool choose = q > 0 && (r.method == 0 || r.method == 3) && r.qpoints_given < 0;
    if (first && choose && qpoints < 0) {
      // The adaptive choice of the number of points: 1, 3, 5, 7, 9 (10 for
      // importance sampling), then steps of QFAC, until the objective
      // changes by less than QTOL relative. The objective is a sum of the
      // subjects' log integrals: its change is measured against the number
      // of subjects (weighted with REPLICATE), one unit of log likelihood
      // each, not against its value, which the response's units shift by
      // n ln c (the points chosen would follow them).
      const double size = std::max(like.n_subjects_weighted(), 1.0);
      int cur = r.method == 3 ? 10 : 1;
      set_points(cur);
      double fc = 0;
      bool okc = like.evaluate(&fc);
      double rel = 0;
      // A point where even the Laplace approximation cannot be evaluated
      // (a covariance that is not positive definite, a missing log
      // likelihood) is no ground for more points: it is a failed grid point.
      for (; okc;) {
        const int prev = cur;
        const double f0 = fc;
        cur = cur <= 9 ? cur + 2 : cur + static_cast<int>(r.qfac);
        if (cur > qmax || (gauss && std::pow(static_cast<double>(cur), q) > kMaxPoints)) {
          // Quadrature that has not settled by QMAX points is no basis
          // for a fit. An importance sample's changes are its sampling
          // error, which shrinks only as the root of the points: with the
          // defaults it stays above QTOL, and the largest sample tried is
          // the most accurate one.
          if (gauss) {
            xpmlog(kSet, 270, r.qtol, prev, rel);
            return Group::kSkipped;
          }
          xpmlog(kSet, 272, r.qtol, prev, rel);
          qpoints = prev;
          break;
        }
        set_points(cur);
        okc = like.evaluate(&fc);
        if (!okc) continue;
        rel = std::fabs(fc - f0) / size;
        if (rel < r.qtol) {
          qpoints = prev;
          break;
        }
      }
      if (okc) {
        set_points(qpoints);
        if (!like.evaluate(&f)) f = 1.1579208923731792e+77;
        first = false;
      } else {
        if (!like.fail_noted()) log_failure(r, like);
        qpoints = -1;
      }
    } else {
      if (first) {
        if (qpoints < 0) qpoints = 1;
        set_points(qpoints);
      }
      if (!like.evaluate(&f)) {
        if (!like.fail_noted()) log_failure(r, like);
        f = 1.1579208923731792e+77;
      }
    }
    if (!choose) first = false;
    if (!r.best_given) {
      rows.emplace_back(m.parms(), m.parms() + n);
      row_f.push_back(f >= kFailed ? qor_missing_value() : f);
    }
    for (size_t j = 0; j < kept.size(); ++j) {
      if (!(kept[j].second > f)) continue;
      kept.insert(kept.begin() + static_cast<long>(j), {k, f});
      kept.pop_back();
      if (j == 0) best_eb = like.eb();
      break;
    }
  }
  if (r.best_given) {
    std::vector<double> x(static_cast<size_t>(n));
    for (const auto& e : kept) {
      if (e.first < 0) break;
      grid_point(e.first, x.data());
      rows.push_back(x);
      row_f.push_back(e.second);
    }
  }
  // OUTQ=: the points of the rule settled at the first usable grid point.
  if (q > 0 && (r.method == 0 || r.method == 3) && qpoints > 0 && slot_handle(r.proc->slots[kSlotOutq]) != 0 &&
      r.proc->slots[kSlotOutq].list != nullptr) {
    std::vector<double> z, lw;
    if (like.points() != qpoints) set_points(qpoints);
    like.point_table(&z, &lw);
    r.out.proc = r.proc;
    rcv_write_points(r.out, r.proc->slots[kSlotOutq].list, q, z, lw, r.method == 0);
  }
  {
    DescrTable d(r, "Dimensions", 88, "Zoru.RCV.Dimensions");
    d.row(81, like.n_used());
    d.row(82, like.n_read() - like.n_used());
    d.row(83, like.n_read());
    if (q > 0) {
      d.row(84, like.n_subjects_weighted());
      d.row(85, like.max_subject_obs());
    }
    d.row(100, n);
    if (q > 0 && (r.method == 0 || r.method == 3) && qpoints > 0) d.row(89, qpoints);
  }
  {
    std::vector<double> cells(static_cast<size_t>(n) + 1);
    void* t = lmfotb::create_table(r.manager, "Parameters", otbmsg(kSet, 109));
    for (int j = 0; j < n; ++j) rcv_named_column(t, r.parms[static_cast<size_t>(j)], &cells[static_cast<size_t>(j)]);
    lmfotb::double_column(t, "NegLogLike", &cells[static_cast<size_t>(n)]);
    void* o = lmfotb::open_table(r.manager, t, "Zoru.RCV.Parameters");
    for (size_t k = 0; k < rows.size(); ++k) {
      std::copy(rows[k].begin(), rows[k].end(), cells.begin());
      cells[static_cast<size_t>(n)] = row_f[k];
      lmfotb::emit_row(t);
    }
    lmfotb::close_table(r.manager, t, o);
  }
  if (kept[0].first < 0) {
    xpmlog(kSet, 232);
    return Group::kSkipped;
  }
  grid_point(kept[0].first, m.parms());
  like.eb() = best_eb;
  if (r.start) {
    r.out.manager = r.manager;
    rcv_starting_values(r.out, m, like, kept[0].second, r.hess);
    like.eb() = best_eb;
  }
  r.opt.otb = r.manager;
  r.opt.names = r.parms;
  const double df = given(r.proc, kSlotDf) ? slot_number(r.proc->slots[kSlotDf])
                                            : q > 0 ? like.n_subjects_weighted() - q : like.n_used();
  r.opt.tdf = df;
  RcvFit fit = rcv_fit(r.opt, like, m, kept[0].second);
  like.set_iteration(fit.iters);
  if (fit.status <= 0 && like.fail() != kFailNone && !like.fail_noted()) log_failure(r, like);
  // With a print level the optimizer reports the course of the fit.
  if (r.opt.print == 0) {
    convergence_status(r, fit);
  } else if (fit.status <= 0) {
    xpmlog(kSet, fit.impossible ? 360 : fit.exact ? 363 : 114, fit.status);
  }
  if (fit.status > 0) {
    DescrTable d(r, "FitStatistics", 119, "Zoru.RCV.FitStatistics");
    const double f = fit.f;
    const double mm = std::max<double>(like.n_used(), n + 2);
    const double nsub = q > 0 ? like.n_subjects_weighted() : like.n_used();
    d.row(120, 2 * f);
    d.row(121, 2 * f + 2 * n);
    d.row(122, 2 * f + 2 * n * mm / (mm - n - 1));
    d.row(123, 2 * f + n * std::log(nsub));
  }
  fit_output(r, fit, like, df);
  // The chain runs whether or not the fit converged, from where it ended.
  if (r.mcmc_stmt != nullptr) {
    RcvMcmcRun& c = r.mcmc;
    if (c.manager == nullptr) {
      c.manager = r.manager;
      c.data = r.data;
      c.by = rcv_slot_vars(r.proc->slots[0]);
      c.parms = r.parms;
      c.effects = r.effects;
      // The symbols' labels, at most 256 characters.
      auto labels = [&](const std::vector<std::string>& names) {
        std::vector<std::string> out;
        for (const std::string& nm : names) {
          char text[257] = {};
          const CmpSymbol* sym = cmpsyms(nm.c_str(), static_cast<int>(nm.size()), r.model.program_cell());
          const int len = sym != nullptr ? cmplabl(sym, text, 256, r.model.program_cell()) : 0;
          out.emplace_back(text, static_cast<size_t>(std::clamp(len, 0, 256)));
        }
        return out;
      };
      c.parm_labels = labels(r.parms);
      c.effect_labels = labels(r.effects);
      c.method = r.method;
      c.seed = &r.seed;
      c.lower = r.opt.lower;
      c.upper = r.opt.upper;
      if (given(r.proc, kSlotSingchol)) c.sing_chol = slot_number(r.proc->slots[kSlotSingchol]);
      if (given(r.proc, kSlotSingsweep)) c.sing_sweep = slot_number(r.proc->slots[kSlotSingsweep]);
    }
    // The proposal's covariance: that of the estimates when the Hessian
    // could be inverted.
    r.eb_report = false;
    rcv_mcmc(c, rcv_mcmc_options(r.mcmc_stmt), like, m, fit.singular == 0 ? fit.cov : std::vector<double>{});
  }
  // A fit that stopped where observations are impossible has no maximum
  // (its message is an error); one that stopped short of convergence keeps
  // its results as questionable, and so does one whose convergence the
  // optimizer doubts.
  if (fit.impossible) return Group::kSkipped;
  return fit.status > 0 && !fit.doubtful ? Group::kFitted : Group::kStoppedShort;
}

}  // namespace

// The statistics row: Estimate, StandardError, DF, Alpha in; tValue,
// Probt, Lower, Upper out.
int rcv_tvalue(double* row) {
  constexpr double tiny = 2.225073858507202e-308;
  const double est = row[0], se = row[1], df = row[2], alpha = row[3];
  if (qor_is_missing(est) || qor_is_missing(se) || qor_is_missing(df) || qor_is_missing(alpha) ||
      (std::fabs(est) < tiny && std::fabs(se) < tiny)) {
    row[4] = row[5] = row[6] = row[7] = qor_missing_value();
    return 1;
  }
  if (std::fabs(se) < tiny) {
    row[4] = qor_missing_value('I');
    row[5] = 0;
    row[6] = qor_missing_value('M');
    row[7] = qor_missing_value('I');
    return 0;
  }
  row[4] = est / se;
  const double p = zprbf(row[4] * row[4], 1, df);
  row[5] = p == -1 ? qor_missing_value() : p;
  double t = 0;
  if (zqt(1 - alpha / 2, df, &t) != 0) {
    row[6] = row[7] = qor_missing_value();
  } else {
    row[6] = est - t * se;
    row[7] = est + t * se;
  }
  return 0;
}

namespace {

// Whether the MODEL statement's hook wrote the log likelihood's code.
bool g_ll_code = false;

// The MODEL statement's hook, run by the parse where the statement ends:
// its log likelihood written as programming statements, which the parse
// reads next, so that _ll and its helpers are variables of the program at
// the statement's place. The first-order method without LB linearizes the
// normal model itself and needs none; a distribution given with the wrong
// number of arguments is refused after the parse.
int model_hook(int, int, void*) {
  ModuleContext* ctx = qor_module_context();
  if (ctx == nullptr || ctx->parse_code != 0 || ctx->cur_stmt == nullptr || ctx->stmt_list == nullptr) return 1;
  const auto* proc = static_cast<const ParsedStatement*>(ctx->stmt_list);
  const auto* model = static_cast<const ParsedStatement*>(ctx->cur_stmt);
  const int method = given(proc, kSlotMethod) ? static_cast<int>(slot_number(proc->slots[kSlotMethod])) : 0;
  const bool lb = stmt_flag(proc, kFlagLb);
  const int dist = static_cast<int>(slot_number(model->slots[4]));
  const auto args = dist_args(model);
  const auto resp = slot_names(model->slots[1]);
  if ((method == 1 && !lb) || resp.empty() || static_cast<int>(args.size()) != rcv_dist_args(dist)) return 0;
  void* anchor = xtanch();
  if (xttpshx(anchor) != 0) return 1;
  for (const std::string& line : rcv_model_code(dist, resp[0], args))
    if (xttpshb(anchor, line.c_str(), static_cast<int>(line.size())) != 0) return 1;
  g_ll_code = true;
  return 0;
}

}  // namespace

int rcvmain() {
  xinit();
  Rancurv r;
  wiinstl(0x7008B, "QORCMPA ", 1);
  xobinit(&r.root, 0);
  r.manager = qor_otb_new_manager(r.root);
  CmpInitBlock block{&r.errors, &r.warnings, &r.status, nullptr, r.manager};
  if (cmpinit(&block, r.model.program_cell()) != 0) xexit(kExitSetup, 0);
  qor_otb_proc_title(r.manager, 1, otbmsg(kSet, 115));
  qor_otb_call(r.manager, kOtbSection, 0, nullptr);
  ModuleContext* ctx = qor_module_context();
  int32_t counters[10] = {};
  StatementHooks hooks{};
  hooks.parse_hook = &model_hook;
  g_ll_code = false;
  cmppars(rcvg(), ctx, 0, &hooks, nullptr, nullptr, counters, 1, r.model.program_cell());
  if (ctx->parse_code != 0 || ctx->stmt_list == nullptr) xexit(kExitSetup, 0);
  r.proc = static_cast<const ParsedStatement*>(ctx->stmt_list);
  r.data = slot_handle(r.proc->slots[kSlotData]) != 0 ? r.proc->slots[kSlotData].list : nullptr;
  if (r.data == nullptr) {
    xpmlog(kSet, 1);
    xexit(1008, 0);
  }
  read_options(r);
  read_statements(r);
  if (r.mcmc_stmt != nullptr) {
    // The chain's iterations are counted in an int.
    const RcvMcmcOptions mo = rcv_mcmc_options(r.mcmc_stmt);
    if (int64_t{mo.nsamp} + mo.nburn > 2147483647) {
      xpmlog(kSet, 322, mo.nsamp, mo.nburn);
      xexit(kExitSetup, 0);
    }
  }
  read_parms(r);
  add_implicit_parms(r);
  {
    // The grid is the same in every BY group: one too large to search ends
    // the step before the first.
    const double points = grid_size(r);
    if (points > 1e6) {
      xpmlog(kSet, 233, points);
      xexit(kExitSetup, 0);
    }
    if (r.best > points) {
      xpmlog(kSet, 231, r.best, points);
      r.best = static_cast<int>(points);
    }
  }
  read_bounds(r);
  // The optimizer's options settled once for the model's parameters; a
  // refused combination ends the step.
  if (rcv_options_settle(r.opt, static_cast<int>(r.parms.size()), !r.opt.lower.empty()) != 0) xexit(2000, 0);
  r.tech = r.opt.set.tech;
  xvallv(r.data);
  xvsele(r.data);
  r.out.data = r.data;
  r.out.proc = r.proc;
  r.out.random_stmt = r.random_stmt;
  // With LB the random effects' solutions are the empirical Bayes modes.
  r.out.first_order = r.method == 1 && !r.lb;
  r.out.discrete = r.method == 4;
  r.out.parms = r.parms;
  r.out.effects = r.effects;
  r.out.lower = r.opt.lower;
  r.out.upper = r.opt.upper;
  rcv_register_expressions(r.proc, r.model);
  // A parameter or random effect named like a variable of the input data
  // set is the parameter or random effect: the program does not read the
  // variable.
  for (const auto* names : {&r.parms, &r.effects})
    for (const std::string& name : *names) {
      int number = 0;
      if (xvfind(r.data, name.c_str(), static_cast<int>(name.size()), &number, 0) == 0 && number > 0)
        xpmlog(kSet, names == &r.parms ? 4 : 18, static_cast<int>(name.size()), name.c_str());
    }
  r.model.normal_random = r.random_dist != kRandomDiscrete;
  // The likelihood is the program's _ll, which the MODEL statement's code
  // computes, where a statement reads _ll; otherwise the built-in routine
  // computes the same log likelihood from the statement's arguments (with
  // their derivatives alone, not those of the code). The first-order
  // method works on the normal model's mean and variance themselves (with
  // LB its modes too, from the same density), and so do DISCRETE random
  // effects that replace it.
  const bool from_ll = g_ll_code && r.method != 1 && r.model.reads("_ll");
  if (from_ll) r.model.numbers = r.model_args;
  if (r.model.build(r.data, r.parms, r.effects, r.response, from_ll ? kDistGeneral : r.dist,
                    from_ll ? std::vector<std::string>{"_ll"} : r.model_args, r.random_args, r.subject,
                    r.replicate) != 0) {
    // A response that is character or that nothing gives, a SUBJECT= or
    // REPLICATE variable that nothing gives, a random effect the log
    // likelihood does not depend on, a CONTRAST or ESTIMATE expression
    // computed from one or from the data: statement errors; a RANDOM
    // distribution that depends on a random effect: a set-up error.
    if (const int why = r.model.refusal(); why != 0) {
      const std::string& name = r.model.refusal_name();
      xpmlog(kSet, why, static_cast<int>(name.size()), name.c_str());
      xexit(why == 303 ? kExitSetup : kExitStatement, 0);
    }
    xpmlog(kSet, 6, r.model.error().c_str());
    xexit(kExitSetup, 0);
  }
  if (r.errors != 0) xexit(kExitSetup, 0);
  // The listings the options ask for: the cross reference, the
  // dependencies, the compiled program, the statements ("Code Listing"),
  // the derivatives and (DEBUG) the generated code.
  {
    void** prog = r.model.program_cell();
    if (stmt_flag(r.proc, kFlagXref)) cmpdfla(nullptr, 0, 0, 1, 1, prog);
    if (stmt_flag(r.proc, kFlagListDep)) cmppdep(prog);
    if (stmt_flag(r.proc, kFlagList)) cmppprg(prog);
    if (stmt_flag(r.proc, kFlagListCode)) cmppsts(otbtxt("Code Listing", 12), prog);
    if (stmt_flag(r.proc, kFlagListDer) && r.model.derivatives()->n_outputs > 0)
      cmppder(const_cast<CmpDeriv*>(r.model.derivatives()), nullptr, prog);
    if (stmt_flag(r.proc, kFlagDebug)) cmppsbt(prog);
  }
  specifications(r);
  // A step that fitted nothing has failed; one whose fits stopped short
  // or skipped a BY group ends with the warnings code.
  int fitted = 0, short_or_skipped = 0;
  while (xbynext(r.data) > 0) {
    qor_otb_call(r.manager, kOtbSection, 0, nullptr);
    const Group g = fit_group(r);
    fitted += g != Group::kSkipped ? 1 : 0;
    short_or_skipped += g != Group::kFitted ? 1 : 0;
  }
  if (fitted == 0) xpmlog(kSet, 79);
  else if (short_or_skipped > 0) xwarnrc();
  xexit(0, 0);
}

}  // namespace qor::rancurv
