// Initialisation of a SEMRA run: the statements are parsed through the
// statement compiler with the SEMRA grammar; the procedure options go to the
// run record and the optimizer's records; the data sets are opened and
// checked against the method and the options; the variable lists, names and
// labels are built; the work files are opened, the weight store is sized
// against the memory budget; the special data sets are bound and the model
// is laid out.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/utilfile.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "frame/zbugi.h"
#include "frame/zprlzm.h"
#include "host/cmp.h"
#include "nlp/nlpslots.h"
#include "semra/cosang.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kTinyNormal = 2.2250738585072014e-308;
constexpr double kDefaultSingular = 1.0536712127723509e-08;
// The memory of the run without a memory budget (MEMSIZE=): 2 GiB. A
// larger weight store (WLS with more than about 180 variables) is refused,
// since the raw-data pass over it would run for days anyway.
constexpr double kUnlimitedBudget = 2147483648.0;

bool flag(const ParsedStatement* s, int k) { return stmt_flag(s, k); }
bool given(const ParsedStatement* s, int k) {
  const OptionSlot& o = s->slots[k];
  return o.kind != kSlotEmpty && o.state != 0;
}
// A value option: its number when given and not missing.
bool value(const ParsedStatement* s, int k, double* out) {
  if (!given(s, k)) return false;
  const double v = slot_number(s->slots[k]);
  if (qor_is_missing(v)) return false;
  *out = v;
  return true;
}
double value_or(const ParsedStatement* s, int k, double dflt) {
  double v;
  return value(s, k, &v) ? v : dflt;
}
void* data_set(const ParsedStatement* s, int k) { return stmtslot::data_set(s, k); }

std::string slot_text(const OptionSlot& slot) {
  const int n = slot_count(slot);
  if (slot.list == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(slot.list), static_cast<size_t>(n));
}

// The 8-character TYPE= label of a data set.
std::string data_set_type(void* ds) {
  DataSetDescription d{};
  std::memset(d.type, ' ', sizeof d.type);
  if (ds != nullptr) xoinfo(ds, kDsItemDescription, &d);
  return std::string(d.type, 8);
}

int find_variable(void* ds, const char* name) {
  int number = 0;
  if (ds == nullptr || xvfind(ds, name, static_cast<int>(std::strlen(name)), &number, 0) != 0) return 0;
  return number;
}

const HostVarDescriptor* describe(void* ds, int number) {
  void* p = nullptr;
  if (ds == nullptr || number <= 0 || xvname(ds, number, &p) != 0) return nullptr;
  return static_cast<const HostVarDescriptor*>(p);
}

void log_type(int number, const std::string& type) { xpmlog(kSet, number, 8, type.c_str()); }

void* open_work_file(uint32_t flags) {
  UtilFileOpenBlock block{};
  block.flags = flags;
  void* h = nullptr;
  const int rc = xcopen(&h, &block);
  if (static_cast<uint32_t>(rc) != kUtilOpened || h == nullptr) {
    xprrlog(0, rc);
    xexit(kExitUtilIo, 0);
  }
  return h;
}

// The options of one NLOPTIONS statement: a code is taken when given and
// not 0, a number when given and not missing, so a later statement keeps
// what an earlier one gave unless it gives the option again; HESCAL=,
// MAXSTEP= and OPTCHECK are written by every statement.
void nloptions_statement(const ParsedStatement* s, SemraRun& run, NlpProblem& p, NlpReportSpec& rep) {
  const double m = missing();
  auto number = [&](int k) { return stmtslot::given(s, k) ? slot_number(s->slots[k]) : m; };
  auto code = [&](int k, int32_t* field) {
    const double v = number(k);
    if (!qor_is_missing(v) && static_cast<int32_t>(v) != 0) *field = static_cast<int32_t>(v);
  };
  // A code that a switch alone asks for: 3 when the switch is given
  // without a value.
  auto code_or_switch = [&](int k, int sw, int32_t* field) {
    code(k, field);
    if (stmt_flag(s, sw) && qor_is_missing(number(k))) *field = 3;
  };
  if (stmt_flag(s, 1)) p.inhessflag = 1;
  code(11, &p.tech);
  code(12, &p.version);
  code(13, &p.update);
  // HESCAL= k is kept as k + 1 (0: not given, or 0, which is the default).
  {
    const double v = number(14);
    p.hescal = !qor_is_missing(v) && v > 0 ? static_cast<int32_t>(v) + 1 : 0;
  }
  static const NlpSlotField kNumbers[] = {
      {15, &NlpProblem::inhess},     {16, &NlpProblem::restartit}, {18, &NlpProblem::lceps},
      {19, &NlpProblem::lcsingular}, {20, &NlpProblem::lcdeact},   {23, &NlpProblem::instep},
      {24, &NlpProblem::dampstep},   {25, &NlpProblem::lsprecision}, {28, &NlpProblem::singular},
      {30, &NlpProblem::infstep},    {36, &NlpProblem::fdigits},
      {37, &NlpProblem::cdigits},    {40, &NlpProblem::maxtime},   {42, &NlpProblem::maxiter},
      {75, &NlpProblem::nlclim},     {43, &NlpProblem::maxfunc},   {44, &NlpProblem::absconv},
      {45, &NlpProblem::absfconv},   {46, &NlpProblem::fconv},     {47, &NlpProblem::fconv2},
      {48, &NlpProblem::absxconv},   {49, &NlpProblem::xconv},     {50, &NlpProblem::absgconv},
      {51, &NlpProblem::gconv},      {52, &NlpProblem::gconv2},    {54, &NlpProblem::fsize},
      {55, &NlpProblem::xsize},
  };
  // A missing value given (MAXITER=.) leaves the field as it is.
  const NlpProblem before = p;
  nlp_fields_from_slots(s, kNumbers, p, false);
  for (const NlpSlotField& f : kNumbers)
    if (qor_is_missing(p.*f.field)) p.*f.field = before.*f.field;
  code(22, &p.lis);
  p.maxstep = number(26);
  p.maxstepit = qor_is_missing(number(27)) ? 2147483647 : static_cast<int32_t>(number(27));
  p.optcheck = number(29);
  if (qor_is_missing(p.optcheck)) p.optcheck = stmt_flag(s, 3) ? 0.1 : m;
  code_or_switch(31, 4, &p.gradcheck);
  // FD is refused by the set-up (note 209), with the number at which the
  // optimizer would switch to central differences: the differences the
  // Hessian takes keep the kind FDHESSIAN asks for.
  code_or_switch(32, 5, &p.fdcode);
  code_or_switch(34, 6, &run.fd_hessian);
  code(35, &p.fdint);
  if (!qor_is_missing(number(41))) p.miniter = static_cast<int32_t>(number(41));
  // The counts of successive iterations the criteria must hold (slots 57
  // to 64: ABSFCONV, FCONV, FCONV2, ABSXCONV, XCONV, ABSGCONV, GCONV,
  // GCONV2); 0 where the statement gives none.
  static const int kCritWord[8] = {kNlpAbsFConv, kNlpFConv, kNlpFConv2, kNlpAbsXConv,
                                   kNlpXConv,    kNlpAbsGConv, kNlpGConv, kNlpGConv2};
  for (int i = 0; i < 8; ++i) {
    const double v = number(57 + i);
    run.crit.w[kCritWord[i] - 1] = qor_is_missing(v) ? 0 : static_cast<int32_t>(v);
  }
  // The report's options.
  code(67, &run.cov_kind);
  {
    const double v = number(68);
    if (!qor_is_missing(v)) rep.sigsq = v;
  }
  if (stmtslot::given(s, 69))
    set_field(rep.vardef, 8, slot_text(s->slots[69]));
  else
    std::memset(rep.vardef, ' ', 8);
  static const struct {
    int slot;
    double NlpReportSpec::*field;
  } kReport[] = {{70, &NlpReportSpec::covtol1}, {71, &NlpReportSpec::covtol2}, {72, &NlpReportSpec::covtol3},
                 {73, &NlpReportSpec::covtol4}};
  for (const auto& f : kReport)
    if (!qor_is_missing(number(f.slot))) rep.*f.field = number(f.slot);
  code(74, &rep.ginvmax);
  if (!qor_is_missing(number(76))) run.cfactor = number(76);
  // CLPARM= asks for the default confidence limits of every parameter:
  // 1 profile likelihood, 2 Wald, 3 both.
  code(77, &run.limits.default_limits);
}

// Takes the optimizer's options from the optimization statements: the
// BOUNDS, LINCON and NLINCON flags, whether PROFILE names parameters, and
// every NLOPTIONS statement in order. Options not given stay missing (or
// 0), so the procedure options applied afterwards and the optimizer's own
// defaults fill them.
void cosop11(SemraRun& run, NlpProblem& p, NlpReportSpec& rep) {
  const double m = missing();
  p.instep = p.lsprecision = p.singular = p.maxtime = p.maxiter = p.nlclim = p.maxfunc = m;
  p.fconv = p.gconv = p.absconv = p.absfconv = p.fconv2 = p.absxconv = p.xconv = p.absgconv = p.gconv2 = m;
  p.inhess = p.restartit = p.maxstep = p.dampstep = p.optcheck = p.infstep = m;
  p.fdigits = p.cdigits = p.fsize = p.xsize = p.lceps = p.lcsingular = p.lcdeact = m;
  p.miniter = -1;
  p.maxstepit = 2147483647;
  p.critcnt = &run.crit;
  rep.ginvmax = -1;
  rep.covtol1 = rep.covtol2 = rep.covtol3 = rep.covtol4 = rep.sigsq = m;
  run.cfactor = m;
  bool damp = false, any = false;
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next) {
    const std::string kw(s->keyword, 8);
    if (kw == "BOUNDS  " || kw == "BOUND   ") p.bounds = 1;
    if (kw == "LINCON  ") p.lincon = 1;
    if (kw == "NLINCON " || kw == "NLC     ") p.nlcon = 1;
    if (kw == "PROFILE " && slot_count(s->slots[1]) > 0) run.profile_parms = 1;
    if (kw != "NLOPTION") continue;
    any = true;
    nloptions_statement(s, run, p, rep);
    damp = stmt_flag(s, 2);
    // The print and output switches: each only sets its flag.
    struct Switch {
      int flag;
      int16_t SemraRun::*field;
    };
    static const Switch kSwitches[] = {
        {10, &SemraRun::r_noprint},   {11, &SemraRun::r_print},     {12, &SemraRun::r_pall},
        {13, &SemraRun::r_pshort},    {14, &SemraRun::r_psummary},  {15, &SemraRun::r_phistory},
        {16, &SemraRun::r_pinit},     {17, &SemraRun::r_pfunction}, {18, &SemraRun::r_pjacobi},
        {19, &SemraRun::r_pcrpjac},   {20, &SemraRun::r_phessian},  {21, &SemraRun::r_pnlcjac},
        {22, &SemraRun::r_noeignum},  {23, &SemraRun::r_peigval},   {24, &SemraRun::r_pstderr},
        {25, &SemraRun::r_pcov},      {28, &SemraRun::r_outjac},    {29, &SemraRun::r_outcrpjac},
        {30, &SemraRun::r_outhes},    {31, &SemraRun::r_outnlcjac}, {32, &SemraRun::outiter},
        {33, &SemraRun::outtime},     {35, &SemraRun::r_ptime},     {36, &SemraRun::r_nohlf},
    };
    for (const Switch& sw : kSwitches)
      if (stmt_flag(s, sw.flag)) run.*sw.field = 1;
  }
  // DAMPSTEP without a value damps to twice the step; INHESSIAN= r starts
  // from r I rather than from the second derivatives.
  if (damp && qor_is_missing(p.dampstep)) p.dampstep = 2.0;
  if (!qor_is_missing(p.inhess)) p.inhessflag = 0;
  // VARDEF= of the covariance of the estimates: N with SIGSQ=, else DF.
  if (any && std::all_of(rep.vardef, rep.vardef + 8, [](char c) { return c == ' '; }))
    set_field(rep.vardef, 8, qor_is_missing(rep.sigsq) ? "DF" : "N");
}

// The print switches the user gave: NLOPTIONS PRINT, PSHORT, PSUMMARY and
// PHISTORY, before the procedure's own print levels add theirs.
struct UserPrint {
  bool print = false, pshort = false, psummary = false, phistory = false;
};

// The optimizer's print switches brought into one state, and its print
// level: NOPRINT clears every print switch; PALL asks for the history, the
// start, the matrices, the standard errors and the eigenvalues; PRINT and
// PSHORT for the history. The level is 0 under NOPRINT (also the
// procedure's PSUMMARY), 4 with PALL, 3 with PRINT; with PSHORT or PSUMMARY
// 1 for the summary without the history, else 2; 3 by default. The summary
// and history switches that the procedure's default, PRINT, PSHORT and ALL
// levels set stand for that level's listing, not for a print switch of the
// user: they leave the optimizer at its default level (else the default
// listing would lose the optimizer's result tables, and PSUMMARY alone
// would bring the history).
void optimizer_print(SemraRun& run, const UserPrint& user) {
  if (run.r_noprint) {
    run.r_pall = run.r_pshort = run.r_psummary = run.r_phistory = run.r_pinit = run.r_pfunction = 0;
    run.r_pjacobi = run.r_pcrpjac = run.r_phessian = run.r_pnlcjac = run.r_pstderr = run.r_pcov = 0;
    run.r_peigval = 0;
  } else if (run.r_pall) {
    run.r_phistory = run.r_pinit = run.r_pcrpjac = run.r_phessian = run.r_pnlcjac = run.r_peigval = 1;
    run.r_pstderr = !run.nostderr;
  } else if (run.r_print || run.r_pshort) {
    run.r_phistory = 1;
  }
  const bool history = user.phistory || user.print || user.pshort;
  if (run.r_noprint)
    run.print_level = 0;
  else if (run.r_pall)
    run.print_level = 4;
  else if (run.r_print)
    run.print_level = 3;
  else if (run.r_pshort || user.psummary)
    run.print_level = user.psummary && !history ? 1 : 2;
  else
    run.print_level = 3;
}

}  // namespace

void cosinit(SemraRun& run) {
  NlpProblem& nlp = *run.nlp;
  NlpReportSpec& rep = *run.nlp_report;

  // 1. Parse.
  ModuleContext* ctx = qor_module_context();
  ctx->stmt_list = nullptr;
  ctx->parse_code = 0;
  int32_t counters[10] = {};
  StatementHooks none{};
  cmppars(cosang(), ctx, 0, &none, nullptr, nullptr, counters, 1, run.compiler);
  if (ctx->parse_code != 0 || ctx->stmt_list == nullptr)
    xexit(ctx->parse_code != 0 ? static_cast<int>(ctx->parse_code) : static_cast<int>(kExitStatements), 0);
  run.stmt_list = static_cast<ParsedStatement*>(ctx->stmt_list);
  ParsedStatement* ps = run.stmt_list;
  run.prog_stmts = counters[6] != 0;
  if (counters[6] > 0) xpmlog(kSet, 70, counters[6]);
  cosop11(run, nlp, rep);
  const UserPrint user_print{run.r_print != 0, run.r_pshort != 0, run.r_psummary != 0, run.r_phistory != 0};

  // 2. Data sets.
  run.ds_data = data_set(ps, kSlotData);
  run.ds_inram = data_set(ps, kSlotInram);
  run.ds_outstat = data_set(ps, kSlotOutstat);
  run.ds_outram = data_set(ps, kSlotOutram);
  run.ds_inwgt = data_set(ps, kSlotInwgt);
  run.ds_outwgt = data_set(ps, kSlotOutwgt);
  run.ds_outest = data_set(ps, kSlotOutest);
  run.ds_inest = data_set(ps, kSlotInest);
  auto link = [](DataSetRequest& rq, void* ds) {
    rq = DataSetRequest{};
    rq.handle = static_cast<HostDataSet*>(ds);
  };
  link(run.req_data, run.ds_data);
  link(run.req_inram, run.ds_inram);
  link(run.req_outstat, run.ds_outstat);
  link(run.req_outram, run.ds_outram);
  link(run.req_inwgt, run.ds_inwgt);
  link(run.req_outwgt, run.ds_outwgt);
  link(run.req_outest, run.ds_outest);
  link(run.req_inest, run.ds_inest);
  if (run.ds_data == nullptr) {
    xpmlog(kSet, 71);
    run.raise(kExitOption);
  }
  run.bysync_mode = 0;
  if (run.ds_inram != nullptr) {
    run.inram_given = 1;
    const std::string t = data_set_type(run.ds_inram);
    if (t.compare(0, 3, "RAM") != 0) log_type(72, t);
  }
  if (run.ds_inest != nullptr) {
    run.inest_given = 1;
    const std::string t = data_set_type(run.ds_inest);
    if (t != "EST     ") log_type(98, t);
  }

  // 3. Options.
  nlp.anagrad = 1;
  {
    double v;
    run.method = given(ps, kSlotMethod) ? static_cast<int32_t>(slot_number(ps->slots[kSlotMethod])) : kMethodMl;
    if (value(ps, kSlotTechnique, &v) && static_cast<int>(v) != 0) nlp.tech = static_cast<int32_t>(v);
    if (value(ps, kSlotUpdate, &v) && static_cast<int>(v) != 0) nlp.update = static_cast<int32_t>(v);
    if (value(ps, kSlotLinesearch, &v) && static_cast<int>(v) != 0) nlp.lis = static_cast<int32_t>(v);
    if (value(ps, kSlotInstep, &v)) nlp.instep = v;
    if (value(ps, kSlotLsprecision, &v)) nlp.lsprecision = v;
    run.hessalg = static_cast<int32_t>(value_or(ps, kSlotHessalg, 0));
    if (run.hessalg > 12 || (run.hessalg >= 7 && run.hessalg <= 10)) {
      xpmlog(kSet, 73, run.hessalg);
      run.hessalg = 0;
    }
    run.edf = value_or(ps, kSlotEdf, missing());
    run.rdf = value_or(ps, kSlotRdf, missing());
    if (value(ps, kSlotMaxiter, &v)) nlp.maxiter = v;
    if (value(ps, kSlotMaxiter2, &v)) nlp.nlclim = v;
    if (value(ps, kSlotMaxfunc, &v)) nlp.maxfunc = v;
    if (value(ps, kSlotGconv, &v)) nlp.gconv = v;
    if (value(ps, kSlotFconv, &v)) nlp.fconv = v;
    if (value(ps, kSlotSingular, &v)) nlp.singular = run.singular = v;
    if (!(run.singular > 0)) run.singular = kDefaultSingular;
    run.random_seed = static_cast<int32_t>(value_or(ps, kSlotRandom, 0));
    if (given(ps, kSlotVardef)) set_field(run.vardef, 8, slot_text(ps->slots[kSlotVardef]));
    run.start_value = value_or(ps, kSlotStart, 0.5);
    if (run.start_value == 0) {
      run.start_value = 0.5;
      xpmlog(kSet, 74, 0.5);
    }
    if (value(ps, kSlotUtime, &v)) nlp.maxtime = v;
    run.slmw = value_or(ps, kSlotSlmw, 0.05);
    if (!(run.slmw > kTinyNormal)) run.slmw = 0.05;
    if (value(ps, kSlotG4, &v) && static_cast<int>(v) != 0) rep.ginvmax = static_cast<int32_t>(v);
    run.demphas = value_or(ps, kSlotDemphas, missing());
    run.ridge = value_or(ps, kSlotRidge, flag(ps, 36) ? missing() : 0.0);
    run.wridge = value_or(ps, kSlotWridge, 0);
    run.asycov = static_cast<int32_t>(value_or(ps, kSlotAsycov, 0));
    run.dfreduce = static_cast<int32_t>(value_or(ps, kSlotDfreduce, 0));
    run.wpenalty = value_or(ps, kSlotWpenalty, missing());
    if (!is_missing(run.wpenalty) && !(run.wpenalty > kTinyNormal)) run.wpenalty = 0;
    run.nobs_option = value_or(ps, kSlotNobs, missing());
    run.alpha_rms_half = value_or(ps, kSlotAlpharms, 0.1) / 2;
    run.alpha_ecv_half = value_or(ps, kSlotAlphaecv, 0.1) / 2;
    switch (static_cast<int>(value_or(ps, kSlotResidual, 0))) {
      case 1: run.resid_varstand = 1; break;
      case 2: run.resid_asystand = 1; break;
      case 3: run.resid_norm = 1; break;
      default: break;
    }
    if (value(ps, kSlotCovsing, &v)) rep.covtol4 = v;
    if (value(ps, kSlotAsingular, &v)) rep.covtol1 = v;
    if (value(ps, kSlotMsingular, &v)) rep.covtol2 = v;
    if (value(ps, kSlotVsingular, &v)) rep.covtol3 = v;
  }
  run.cov = flag(ps, 1);
  run.ucorr = flag(ps, 2);
  run.ucov = flag(ps, 3);
  run.augment = flag(ps, 4);
  if (flag(ps, 5)) {
    run.noint = 1;
    xpmlog(kSet, 75);
  }
  if (flag(ps, 6) && nlp.gradcheck == 0) nlp.gradcheck = 3;
  run.nostderr = flag(ps, 7);
  run.nomod = flag(ps, 8);
  run.biaskur = flag(ps, 9);
  run.print_on = !flag(ps, 10);
  run.pprint = flag(ps, 11);
  run.pall = flag(ps, 12);
  run.simple = flag(ps, 13);
  run.pcorr = flag(ps, 14);
  run.residual = flag(ps, 15);
  if (flag(ps, 16)) run.r_pstderr = 1;
  run.modification = flag(ps, 17);
  run.kurtosis = flag(ps, 18);
  if (run.kurtosis) run.simple = 1;
  run.toteff = flag(ps, 19);
  run.pundoc = flag(ps, 20);
  run.pweight = flag(ps, 21);
  run.platcov = flag(ps, 22);
  run.pdeterm = flag(ps, 23);
  run.pjacpat = flag(ps, 24);
  run.perror = flag(ps, 25);
  run.fdcode = flag(ps, 26);
  run.privec = flag(ps, 30);
  run.primat = flag(ps, 31);
  run.pinitial = flag(ps, 32);
  if (flag(ps, 33)) run.r_pcov = 1;
  run.pestim = flag(ps, 37);
  run.nodiag = flag(ps, 38);
  run.dfreduce_given = flag(ps, 39);
  run.predet = flag(ps, 40);
  if (flag(ps, 41)) run.r_outjac = 1;
  run.noadjdf = flag(ps, 42);

  // 4. Methods without standard errors or modification indices.
  if (run.method == kMethodNone || run.method == kMethodUls || run.method == kMethodDwls) run.nomod = run.nostderr = 1;
  run.r_outest = run.ds_outest != nullptr;

  // 5. Print level (the first that applies).
  const bool modification = run.modification != 0;
  const bool out_given = run.ds_outest != nullptr || run.ds_outram != nullptr;
  if (!run.print_on) {
    run.pall = run.pprint = run.pjacpat = run.pundoc = run.primat = run.privec = run.pdeterm = 0;
    run.modification = run.pcorr = run.predet = run.pweight = run.platcov = run.kurtosis = run.toteff = 0;
    run.residual = run.simple = run.pinitial = run.print_model = run.pestim = run.print_fit = 0;
    run.r_noprint = 1;
    run.r_pcov = run.r_pstderr = run.r_phistory = 0;
  } else if (run.pall) {
    run.pprint = run.pcorr = run.predet = run.pweight = run.platcov = run.kurtosis = run.toteff = 1;
    run.residual = run.simple = run.pinitial = run.print_model = run.pestim = run.print_fit = 1;
    run.r_phistory = run.r_psummary = 1;
    run.modification = !run.nomod;
    run.r_pstderr = !run.nostderr;
  } else if (run.pprint) {
    run.platcov = run.kurtosis = run.toteff = run.residual = run.simple = run.pinitial = 1;
    run.print_model = run.pestim = run.print_fit = 1;
    if (!modification) run.nomod = 1;
    run.r_phistory = run.r_psummary = 1;
    run.r_pstderr = !run.nostderr;
  } else if (flag(ps, 34)) {
    if (!modification) run.nomod = 1;
    if (!out_given && !run.r_pstderr && !run.r_pcov) run.nomod = run.nostderr = 1;
    run.r_pshort = 1;
    run.print_model = run.pestim = run.print_fit = run.r_phistory = run.r_psummary = 1;
    run.r_pstderr = !run.nostderr;
  } else if (flag(ps, 35)) {
    if (!modification) run.nomod = 1;
    if (!out_given && !run.r_pstderr && !run.r_pcov) run.nomod = run.nostderr = 1;
    run.r_noprint = run.print_fit = run.r_psummary = 1;
    run.r_phistory = 0;
    if (run.r_pstderr || run.r_pcov) run.pestim = 1;
  } else {
    if (!modification) run.nomod = 1;
    run.simple = run.pinitial = run.print_model = run.pestim = run.print_fit = 1;
    run.r_pstderr = run.r_phistory = run.r_psummary = 1;
  }
  run.fit_detail = 1;

  // 6. Is the covariance of the estimates wanted?
  if (run.nomod) run.modification = 0;
  if (run.nostderr) run.r_pstderr = run.r_pcov = 0;
  run.r_cov_wanted = !(run.nostderr && run.nomod) && (out_given || run.r_pstderr || run.r_pcov);
  if (!run.r_cov_wanted) run.modification = run.r_pstderr = run.r_pcov = 0;
  run.r_cov_output = run.r_pcov;
  rep.covreq = run.r_cov_wanted;
  if (run.pall) run.r_pall = 1;
  optimizer_print(run, user_print);
  rep.prtcov = static_cast<uint16_t>(run.r_pcov);
  rep.outjac = static_cast<uint16_t>(run.r_outjac);
  rep.outcrpj = static_cast<uint16_t>(run.r_outcrpjac);
  rep.outhess = static_cast<uint16_t>(run.r_outhes);
  rep.outjnlc = static_cast<uint16_t>(run.r_outnlcjac);
  rep.prtstart = run.r_pinit;
  rep.prtres = run.r_pfunction;
  rep.prtjac = static_cast<uint16_t>(run.r_pjacobi);
  rep.prtcrpj = static_cast<uint16_t>(run.r_pcrpjac);
  rep.prthess = static_cast<uint16_t>(run.r_phessian);
  rep.prtjnlc = static_cast<uint16_t>(run.r_pnlcjac);
  rep.nodetsum = static_cast<uint16_t>(run.r_noeignum);
  // PEIGVAL, with the standard errors printed: the eigenvalues of a
  // singular matrix that the covariance of the estimates inverts.
  rep.prtlindep = static_cast<uint16_t>(run.r_peigval != 0 && run.r_pstderr != 0);
  const int16_t switches[8] = {run.r_noprint, run.r_pall, run.r_pshort, run.r_psummary,
                               run.r_phistory, run.r_pstderr, run.r_pcov, run.r_outest};
  for (int i = 0; i < 8; ++i) rep.prtswitch[i] = static_cast<uint16_t>(switches[i]);

  // 7. Second title line.
  if (run.print_on) {
    const char* what = zmsgsav(kSet, 76, nullptr, 0);
    OtbArgument t[] = {otb_int(440, 2), otb_int(148, -1),
                       otb_address(577, kOtbHandle, otbmsgs(kSet, 77, what != nullptr ? what : ""))};
    int r = wobmth(run.otb_manager, nullptr, kOtbTitle, 3, t);
    if (r < 0) otb_failed(run, r);
    r = wobmth(run.otb_manager, nullptr, kOtbSection, 0, nullptr);
    if (r < 0) otb_failed(run, r);
  }

  // 8. The DATA= data set's type.
  {
    const std::string t = data_set_type(run.ds_data);
    std::memcpy(run.data_type, t.data(), 8);
    if (t.compare(0, 3, "RAM") == 0 && run.ds_data != nullptr) {
      xpmlog(kSet, 78);
      run.raise(4);
    }
    static const char* kMatrixTypes[] = {"SYMATRIX", "CORR    ", "COV     ", "UCORR   ", "UCOV    ",
                                         "SSCP    ", "FACTOR  ", "ACE     ", "EST     "};
    run.raw_data = 1;
    for (const char* mt : kMatrixTypes)
      if (t == mt) run.raw_data = 0;
    run.symatrix_input = t == "SYMATRIX";
    run.vn_type = find_variable(run.ds_data, "_TYPE_");
    run.vn_intercept = find_variable(run.ds_data, "Intercept");
    if (run.vn_intercept == 0) run.vn_intercept = find_variable(run.ds_data, "Intercep");
    run.vn_name = find_variable(run.ds_data, "_NAME_");
    if (!run.raw_data) run.kurtosis = 0;
    if (run.symatrix_input) {
      xpmlog(kSet, 79);
      run.augment = run.ucov = run.ucorr = 0;
      run.asycov = 0;
      run.noint = 0;
    }
  }

  // 9. Weights.
  const int m = run.method;
  run.uses_weights = m == kMethodGls || m == kMethodLsgls || m == kMethodWls || m == kMethodLswls ||
                     m == kMethodDwls || m == kMethodLsdwls;
  const bool weighted_moments = m == kMethodWls || m == kMethodLswls || m == kMethodDwls || m == kMethodLsdwls;
  if (run.ds_inwgt != nullptr && !run.uses_weights) {
    xpmlog(kSet, 80);
    run.ds_inwgt = nullptr;
    run.req_inwgt.handle = nullptr;
  }
  if (run.symatrix_input && run.uses_weights && run.ds_inwgt == nullptr) {
    xpmlog(kSet, 81);
    xexit(kExitOption, 0);
  }
  if (run.ds_inwgt != nullptr) {
    run.inwgt_given = 1;
    const std::string t = data_set_type(run.ds_inwgt);
    if (t.compare(0, 6, "WEIGHT") != 0) log_type(82, t);
  }
  if (run.ds_outwgt != nullptr && !run.uses_weights) {
    xpmlog(kSet, 83);
    run.ds_outwgt = nullptr;
    run.req_outwgt.handle = nullptr;
  }

  // 10. The intercept variable of SSCP data; 11 and 12, the VAR list.
  run.var_list = slot_int16(ps, kSlotVar);
  std::vector<int16_t> left_out;
  if (std::string(run.data_type, 8) == "SSCP    " && run.vn_intercept > 0) {
    if (!run.var_list.empty() &&
        std::find(run.var_list.begin(), run.var_list.end(), run.vn_intercept) != run.var_list.end()) {
      run.noint = 1;
      xpmlog(kSet, 84);
    } else if (run.var_list.empty() && !run.augment) {
      left_out.push_back(static_cast<int16_t>(run.vn_intercept));
      xpmlog(kSet, 85);
      run.vn_intercept = 0;
    }
  }
  {
    std::vector<int16_t> kept;
    for (int16_t v : run.var_list)
      if (std::find(kept.begin(), kept.end(), v) == kept.end()) kept.push_back(v);
    if (kept.size() != run.var_list.size()) xpmlog(kSet, 69);
    run.var_list = kept;
  }
  run.by_list = slot_int16(ps, kSlotBy);
  run.partial_list = slot_int16(ps, kSlotPartial);
  if (run.var_list.empty() && run.ds_data != nullptr) {
    std::vector<int16_t> excluded = run.by_list;
    if (!run.symatrix_input) {
      for (int k : {kSlotPartial, kSlotFreq, kSlotWeight}) {
        const auto l = slot_int16(ps, k);
        excluded.insert(excluded.end(), l.begin(), l.end());
      }
      excluded.insert(excluded.end(), left_out.begin(), left_out.end());
    }
    int32_t nvars = 0;
    xoinfo(run.ds_data, kDsItemNvars, &nvars);
    for (int v = 1; v <= nvars; ++v) {
      const HostVarDescriptor* d = describe(run.ds_data, v);
      if (d == nullptr || d->type != 1) continue;
      if (std::find(excluded.begin(), excluded.end(), v) != excluded.end()) continue;
      // The special variables of a matrix data set are no analysis variables.
      const std::string name(d->name, static_cast<size_t>(std::max<int16_t>(0, d->name_length)));
      if (!run.raw_data && (same_name(name, "_TYPE_") || same_name(name, "_NAME_"))) continue;
      run.var_list.push_back(static_cast<int16_t>(v));
    }
  }

  // 13. The kind of moments.
  if (run.ucov) run.cov = 1;
  if (run.ucorr || run.ucov) run.noint = 1;
  if (!run.cov && run.noint) run.ucorr = 1;
  if (run.cov && run.noint) run.ucov = 1;
  if (run.cov && !is_missing(run.wpenalty)) {
    xpmlog(kSet, 86);
    run.wpenalty = missing();
  }

  // 14. Counts.
  run.n_by = static_cast<int32_t>(run.by_list.size());
  run.n_var = static_cast<int32_t>(run.var_list.size());
  run.n = run.n_var;
  if (run.symatrix_input && !run.partial_list.empty()) {
    xpmlog(kSet, 87);
    run.partial_list.clear();
  }
  run.n_partial = static_cast<int32_t>(run.partial_list.size());
  run.n_all = run.n_var + run.n_partial;

  // 15. AUGMENT.
  if (run.augment) {
    if (run.vn_intercept > 0) {
      xpmlog(kSet, 88);
      run.raise(kExitOption);
    }
    if (!run.noint) {
      xpmlog(kSet, 89);
      run.raise(kExitOption);
    }
  }

  // 16. ASYCOV=.
  if (run.inwgt_given) {
    run.asycov = 0;
  } else if (weighted_moments) {
    if (run.asycov == 0) run.asycov = run.cov ? kAsyBiased : kAsyCorr;
    if (run.asycov == kAsyCorr && run.cov) xpmlog(kSet, 90);
    if ((run.asycov == kAsyBiased || run.asycov == kAsyUnbiased) && !run.cov) xpmlog(kSet, 91);
    if (!run.raw_data) {
      xpmlog(kSet, 92);
      run.raise(kExitOption);
    }
    if (run.n_partial > 0) {
      xpmlog(kSet, 93);
      run.raise(kExitOption);
    }
  }

  // 17. Sizes of the moments and weights.
  if (run.augment) ++run.n;
  run.n_moments = static_cast<int64_t>(run.n) * (run.n + 1) / 2;
  run.n_wgt = run.n_moments * (run.n_moments + 1) / 2;
  if (run.rc > 999) xexit(run.rc, 0);

  // 18. Work files.
  run.uf_work1 = open_work_file(0x84000008u);
  xcpoint(run.uf_work1, 0);
  run.uf_work2 = open_work_file(0x84000008u);
  xcpoint(run.uf_work2, 0);
  run.uf_state = open_work_file(0x82000008u);
  xcpoint(run.uf_state, 0);
  run.uf_work3 = open_work_file(0x82000008u);
  run.uf_work5 = open_work_file(0x84000008u);
  xcpoint(run.uf_work5, 0);
  run.uf_work4 = open_work_file(0x82000008u);
  xcpoint(run.uf_work4, 0);
  const bool constraints = nlp.bounds != 0 || nlp.lincon != 0 || nlp.nlcon != 0;
  if (constraints) {
    run.uf_constraints = open_work_file(0x82000008u);
    xcpoint(run.uf_constraints, 0);
  }
  if (run.inest_given) {
    run.uf_inest = open_work_file(0x82000008u);
    xcpoint(run.uf_inest, 0);
  }
  if (run.inest_given || constraints) {
    run.uf_inest2 = open_work_file(0x82000008u);
    xcpoint(run.uf_inest2, 0);
  }

  // 19. Name and label widths.
  std::vector<int16_t> all = run.var_list;
  all.insert(all.end(), run.partial_list.begin(), run.partial_list.end());
  run.max_name_len = run.augment ? 8 : 0;
  run.max_label_len = 0;
  for (int16_t v : all) {
    const HostVarDescriptor* d = describe(run.ds_data, v);
    if (d == nullptr) continue;
    run.max_name_len = std::max<int32_t>(run.max_name_len, d->name_length);
    run.max_label_len = std::max<int32_t>(run.max_label_len, d->label_length);
  }
  if (run.augment && run.max_label_len > 0) run.max_label_len = std::max(run.max_label_len, 40);

  // 20. Memory budget and the run's arrays. Sizes are counted in doubles
  // (64-bit), so a large variable list cannot wrap them.
  {
    HostMemHandler* probe = xmpoolc(1, 1024, 4);
    double available = probe != nullptr ? xmsize(probe) : 0.0;
    if (probe != nullptr) xmpoold(probe);
    memory_note(run, available);
    if (available >= kNoMemoryLimit) available = kUnlimitedBudget;
    const double budget = available - 20000;
    const double mm = run.n_all + (run.augment ? 1 : 0);
    const double t = mm * (mm + 1) / 2;
    const double base = 16 * t + 80 * mm + mm * run.max_label_len + 64;
    double w = 0;
    if (m == kMethodWls || m == kMethodLswls)
      w = 8.0 * static_cast<double>(run.n_wgt);
    else if (run.uses_weights)
      w = 8.0 * static_cast<double>(run.n_moments);
    if (base + w > budget && base <= budget) {
      xpmlog(kSet, 94, w);
      xexit(std::max<int>(kExitMemory, run.rc), 0);
    }
    if (base > budget) {
      xmemmsg(base);
      xexit(std::max<int>(kExitMemory, run.rc), 0);
    }
    if (w > 0) {
      run.pool_weights.pool = xmpoolc(static_cast<int>(std::min(w, 2e9)), 1024, 4096);
      run.weights_size = static_cast<int64_t>(w / 8);
      void* block = run.pool_weights.pool == nullptr
                        ? nullptr
                        : run.pool_weights.pool->alloc(run.pool_weights.pool, static_cast<size_t>(w), 4);
      if (block == nullptr) {
        xmemmsg(w + 20000);
        xexit(std::max<int>(kExitMemory, run.rc), 0);
      }
      run.weights = static_cast<double*>(block);
    }
    const size_t ms = static_cast<size_t>(mm), ts = static_cast<size_t>(t);
    run.raw_moments.assign(ts, 0.0);
    run.moments.assign(ts, 0.0);
    run.means.assign(ms, 0.0);
    run.stds.assign(ms, 0.0);
    run.skew.assign(ms, 0.0);
    run.kurt.assign(ms, 0.0);
    run.obs_values.assign(ms, 0.0);
    run.var_labels.assign(ms * static_cast<size_t>(run.max_label_len), ' ');
    run.var_names.assign(ms, NameEntry{});
  }

  // 21. Names and labels; with AUGMENT the intercept follows the VAR variables.
  run.all_list = all;
  for (size_t i = 0; i < all.size(); ++i) {
    const HostVarDescriptor* d = describe(run.ds_data, all[i]);
    const size_t at = run.augment && i >= static_cast<size_t>(run.n_var) ? i + 1 : i;
    if (d == nullptr) continue;
    run.var_names[at] = make_name(std::string(d->name, static_cast<size_t>(std::max<int16_t>(0, d->name_length))));
    if (run.max_label_len > 0 && d->label != nullptr && d->label_length > 0)
      std::memcpy(run.var_labels.data() + at * static_cast<size_t>(run.max_label_len), d->label,
                  std::min<size_t>(static_cast<size_t>(d->label_length), static_cast<size_t>(run.max_label_len)));
  }
  if (run.augment) {
    char name[33];
    set_field(name, 32, "Intercept");
    name[32] = '\0';
    zname(name, 32);
    run.var_names[static_cast<size_t>(run.n_var)] = make_name(field_text(name, 32));
    if (run.max_label_len > 0) {
      char label[40];
      zmsgsav(kSet, 95, label, 40);
      std::memcpy(run.var_labels.data() + static_cast<size_t>(run.n_var) * static_cast<size_t>(run.max_label_len),
                  label, std::min<size_t>(40, static_cast<size_t>(run.max_label_len)));
    }
  }

  // No analysis variable: the run ends here, before a model is built over
  // no variables (its matrices would have no element).
  if (run.n_var < 1) {
    run.raise(kExitStatement);
    xpmlog(kSet, 97);
    xexit(run.rc, 0);
  }

  // 22. Special input bindings; 23, the model.
  if (run.symatrix_input || run.inram_given) cosfop1(run);
  if (zbugi("semrarun") != 0) cosdump_statements(run, "ParsedSlots");
  if (run.inram_given)
    cosiram(run);
  else
    cospari(run);

  // 24. Start-value marks.
  SemraModel& md = run.model;
  md.par_has_start.assign(static_cast<size_t>(std::max(0, run.n_parms_all)), 0);
  for (int e = 0; e < md.n_elem && e < static_cast<int>(md.elem_par.size()); ++e) {
    const int pn = std::abs(md.elem_par[static_cast<size_t>(e)]);
    if (pn > 0 && pn <= run.n_parms_all && !is_missing(md.elem_value[static_cast<size_t>(e)]))
      md.par_has_start[static_cast<size_t>(pn - 1)] = 1;
  }

  // 25. Sizes of the model; 26, degrees of freedom.
  run.n_parm_packed = static_cast<int64_t>(run.n_parms) * (run.n_parms + 1) / 2;
  run.max_cols = std::max(run.max_cols, run.n);
  for (int k = 1; k <= md.n_mat; ++k) run.max_cols = std::max(run.max_cols, md.mat_cols[static_cast<size_t>(k)]);
  run.df = static_cast<int32_t>(run.n_moments - run.n_parms);
  if (run.nodiag) run.df -= run.n;
  if (run.dfreduce_given) run.df -= run.dfreduce;

  // 27. A component model fitted by maximum likelihood.
  if (md.is_factor && md.factor_component && md.matrix_stmt_state == 0 && (m == kMethodMl || m == kMethodLsml))
    xpmlog(kSet, 96);

  // 28. Write back the final lists: slot 9 the analysed and partial
  // variables, slot 1 the VAR variables.
  run.n_all = run.n_var + run.n_partial;
  run.all_list = run.var_list;
  run.all_list.insert(run.all_list.end(), run.partial_list.begin(), run.partial_list.end());
  {
    OptionSlot& s9 = ps->slots[kSlotAll];
    s9.state = ps->slots[kSlotVar].state;
    s9.kind = kSlotVariables;
    set_slot_count(s9, static_cast<int16_t>(run.n_all));
    s9.list = run.all_list.data();
    OptionSlot& s1 = ps->slots[kSlotVar];
    s1.kind = kSlotVariables;
    set_slot_count(s1, static_cast<int16_t>(run.n_var));
    s1.list = run.var_list.data();
    OptionSlot& s8 = ps->slots[kSlotLeftOut];
    if (!left_out.empty()) {
      run.left_out_list = left_out;
      s8.kind = kSlotVariables;
      set_slot_count(s8, static_cast<int16_t>(run.left_out_list.size()));
      s8.list = run.left_out_list.data();
    }
  }

  // 29. Secondary bindings.
  if (run.inwgt_given || run.inest_given) cosfop2(run);
  if (run.ds_outstat != nullptr || run.ds_outram != nullptr || run.ds_outwgt != nullptr ||
      run.ds_outest != nullptr)
    cosfop3(run);

  // 30. The DATA= selection.
  if (run.ds_data != nullptr) {
    xvsele(run.ds_data);
    int32_t ready = 0;
    xoinfo(run.ds_data, kDsItemReady, &ready);
    if (ready != 1) xexit(kExitStatement, 0);
  }

  // 31. No analysis variable.
  if (run.n_var < 1) {
    run.raise(kExitStatement);
    xpmlog(kSet, 97);
  }
  if (run.rc > 999) xexit(run.rc, 0);
}

}  // namespace qor::semra
