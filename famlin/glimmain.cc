// The procedure main of FAMLIN and its statement pass: the output-table
// manager and title, the grammar and the parse, the input data set, the
// procedure's classification model and the MODEL response; then per BY
// group the set-up, the data pass and the fit. The step ends with 0
// whatever the groups did; statement errors end it at once.
#include <cstring>

#include "classlib/zlevint.h"
#include "frame/effdup.h"
#include "frame/services.h"
#include "famlin/gee.h"
#include "famlin/glim0.h"
#include "famlin/glimint.h"
#include "famlin/glimstmt.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "classlib/zefprsi.h"

using namespace glimstmt;
using qor::lev::alloc_array;

namespace {

GlimModel* g_model = nullptr;

struct ParseHooks {
  int32_t nameLen;    // NAMELEN (0 until the PROC statement has ended)
  int32_t modelSeen;  // a MODEL statement has begun
};
ParseHooks g_parse;
StatementHooks g_hooks;

HostMemHandler* proc_pool() { return v_global_gcb_anchor->task_handler; }

[[noreturn]] void refuse(int number, int code = kExitOption) {
  xpmlog(kGlimSet, number);
  xexit(code, 0);
}

// Statement end: after the PROC statement, the effect-name limit and the
// effect-list header of the host's effect parser.
int after_statement() {
  ModuleContext* ctx = qor_module_context();
  if (ctx->parse_code != 0) xexit(ctx->parse_code, 0);
  if (g_parse.nameLen == 0) {
    const auto* proc = static_cast<const ParsedStatement*>(ctx->stmt_list);
    g_parse.nameLen = static_cast<int>(number(proc, kProcNameLen, 20));
    zefprsi(g_parse.nameLen, 1);
  }
  // A CLASS variable named twice is one variable (the first copy stays, so
  // the positions effects refer to do not move).
  if (auto* proc = static_cast<ParsedStatement*>(ctx->stmt_list)) qor_drop_repeated_variables(proc->slots[kProcClass]);
  return 0;
}

// Statement start: MODEL gets a fresh effect header.
int statement_begins() {
  ModuleContext* ctx = qor_module_context();
  if (ctx->parse_code != 0) xexit(ctx->parse_code, 0);
  const auto* token = static_cast<const TokenRecord*>(xttkcur(xtanch()));
  const char* keyword = token != nullptr && token->text != nullptr ? token->text : "";
  if (std::strncmp(keyword, "MODEL", 5) == 0) {
    zefprsi(g_parse.nameLen > 0 ? g_parse.nameLen : 20, 1);
    g_parse.modelSeen = 1;
  }
  // CONTRAST, LSMEANS, REPEATED and ESTIMATE refer to the effects of the
  // MODEL statement: before it they are an error.
  if (g_parse.modelSeen == 0) {
    for (const char* after : {"CON", "LSM", "REP", "EST"}) {
      if (std::strncmp(keyword, after, 3) != 0) continue;
      xpmlog(kGlimSet, 127, keyword);
      xexit(kExitOption, 0);
    }
  }
  return 0;
}

// Counts the statements whose keyword begins with name; *last receives the
// last of them.
int findstmt(const char* name, ParsedStatement** last) {
  const ModuleContext* ctx = qor_module_context();
  const size_t n = std::strlen(name);
  int found = 0;
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next) {
    if (std::strncmp(st->keyword, name, n < 8 ? n : 8) != 0) continue;
    ++found;
    if (last != nullptr) *last = st;
  }
  return found;
}

HostVarDescriptor* variable_number(void* ds, int number) {
  void* desc = nullptr;
  xvname(ds, number, &desc);
  return static_cast<HostVarDescriptor*>(desc);
}

HostVarDescriptor* variable(void* ds, const ParsedStatement* st, int k) {
  return count(st, k) == 0 ? nullptr : variable_number(ds, list<int16_t>(st, k)[0]);
}

LevVar* lev_var(HostVarDescriptor* desc) {
  auto* v = alloc_array<LevVar>(proc_pool(), 1);
  v->desc = desc;
  return v;
}

void titles(GlimModel* m) {
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7),
                      otb_address(144, kOtbObject, nullptr), otb_int(383, kGlimSet)};
  const int rc = wobmth(m->root, nullptr, kOtbCreate, 4, mk);
  if (rc < 0) xexit(rc, 0);
  m->manager = mk[2].value.address;
  OtbArgument t[] = {otb_int(440, 1), otb_bool(2558, true), otb_int(148, -1), otb_int(280, 1),
                     otb_address(577, kOtbHandle, otbmsg(0, 92))};
  qor_otb_call(m->manager, kOtbTitle, 5, t);
  qor_otb_call(m->manager, kOtbSection, 0, nullptr);
}

}  // namespace

GlimModel* glim_model() { return g_model; }

void glimint(GlimModel* m) {
  HostMemHandler* h = proc_pool();
  g_parse = ParseHooks{};
  g_hooks = StatementHooks{};
  g_hooks.after_statement = &after_statement;
  g_hooks.statement_begins = &statement_begins;
  wiinstl(0x7008B, "QORCMPA ", 1);
  static int32_t errors = 0, warnings = 0, status = 0;
  CmpInitBlock block{&errors, &warnings, &status, nullptr, m->manager};
  if (cmpinit(&block, &m->program) != 0) xexit(kExitMemory, 0);
  int32_t counters[10] = {};
  cmppars(glim0(), qor_module_context(), 0, &g_hooks, nullptr, nullptr, counters, 1, &m->program);
  ModuleContext* ctx = qor_module_context();
  if (ctx->parse_code != 0) xexit(ctx->parse_code, 0);
  // An effect named twice in the MODEL or an LSMEANS list counts once
  // (CONTRAST and ESTIMATE keep their lists as written).
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next) {
    const int k = std::strncmp(st->keyword, "MODEL", 5) == 0 ? kModelEffects : std::strncmp(st->keyword, "LSMEAN", 6) == 0 ? 1 : -1;
    if (k < 0 || count(st, k) < 2) continue;
    set_slot_count(st->slots[k], static_cast<int16_t>(qor_drop_repeated_effects(list<ParsedEffect*>(st, k), count(st, k))));
  }
  m->proc = static_cast<ParsedStatement*>(ctx->stmt_list);
  if (m->proc == nullptr) xexit(kExitStatement, 0);
  m->nameLen = static_cast<int>(number(m->proc, kProcNameLen, 20));
  // The input data set.
  m->source = alloc_array<LevDataSource>(h, 1);
  m->source->ds = data_set(m->proc, kProcData);
  if (m->source->ds == nullptr) refuse(4, kExitStatement);
  // The MODEL statement: the last one counts.
  ParsedStatement* model = nullptr;
  if (findstmt("MODEL", &model) == 0) refuse(73, kExitStatements);
  m->model = model;
  // OUTPUT: the last statement counts.
  if (findstmt("OUTPUT", nullptr) > 1) xpmlog(kGlimSet, 575);
  // MAKE: the named tables go to their data sets too.
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next) {
    if (std::strncmp(st->keyword, "MAKE", 4) != 0) continue;
    const int n = count(st, 1);
    const char* name = list<char>(st, 1);
    void* out = data_set(st, 2);
    if (name == nullptr || n <= 0 || out == nullptr) continue;
    OtbArgument args[] = {otb_address(138, kOtbHandle, otbtxt(name, n)), otb_address(307, kOtbCell, out)};
    qor_otb_call(m->manager, kOtbOutData, 2, args);
  }
  // PROC booleans are seen on the MODEL statement.
  for (size_t b = 0; b < sizeof model->flags; ++b) model->flags[b] |= m->proc->flags[b];
  void* ds = m->source->ds;
  xvallv(ds);
  xvsele(ds);
  // The response, its trials and the offset.
  m->responseForm = static_cast<int>(number(model, kModelForm, 0));
  m->response = variable(ds, model, kModelResponse);
  if (m->responseForm == 3) m->trialsVar = variable(ds, model, kModelTrials);
  m->offsetVar = variable(ds, model, kModelOffset);
  m->weightVar = variable(ds, m->proc, kProcWeight);
  m->freqVar = variable(ds, m->proc, kProcFreq);
  m->idVar = variable(ds, model, kModelId);
  // The classification description of the MODEL; the multinomial model has
  // no intercept column (its intercepts are the cut points).
  m->lev = alloc_array<LevModel>(h, 1);
  zlevmod(m->lev, ds, kProcCont, kProcClass, nullptr, -1, 1, 0);
  bool responseIsClass = false;
  for (int k = 0; k < m->lev->n_class; ++k) {
    const HostVarDescriptor* c = m->lev->class_vars[k].desc;
    if (m->trialsVar != nullptr && c != nullptr && c->number == m->trialsVar->number) refuse(43);
    if (m->response != nullptr && c != nullptr && c->number == m->response->number) responseIsClass = true;
  }
  if (m->trialsVar != nullptr && m->trialsVar->type != 1) refuse(509);
  if (responseIsClass || (m->response != nullptr && m->response->type != 1)) m->distCode = kDistMultinomial;
  if (given(model, kModelDist)) m->distCode = static_cast<int32_t>(number(model, kModelDist, 1));
  m->multinomial = m->distCode == kDistMultinomial && m->responseForm == 0;
  m->levelResponse = m->responseForm == 0 && (m->multinomial || m->distCode == kDistBinomial);
  m->lev = alloc_array<LevModel>(h, 1);
  zlevmod(m->lev, ds, kProcCont, kProcClass, model, kModelEffects, flag(model, kFlagNoInt) || m->multinomial, 0);
  m->lev->flags |= kLevNoNames | kLevRaw;
  m->nClassShown = m->lev->n_class;
  const int order = static_cast<int>(number(m->proc, kProcOrder, 2));
  m->orderLetter = order == 1 ? 'D' : order == 3 ? 'F' : order == 4 ? 'I' : 'M';
  m->descending = flag(m->proc, kProcDescending);
  // The levels of a binomial or multinomial response come from the level
  // registry: the response joins the classification variables (after them
  // when it is not one of them) with the response order.
  if (m->levelResponse && m->response != nullptr) {
    for (int k = 0; k < m->lev->n_class; ++k)
      if (m->lev->class_vars[k].desc->number == m->response->number) m->respClass = k;
    if (m->respClass < 0) {
      const int n = m->lev->n_class;
      auto* vars = alloc_array<LevVar>(h, static_cast<size_t>(n) + 1);
      for (int k = 0; k < n; ++k) vars[k] = m->lev->class_vars[k];
      vars[n] = LevVar{};
      vars[n].desc = m->response;
      vars[n].ref_level = -2;
      m->lev->class_vars = vars;
      m->lev->n_class = n + 1;
      m->respClass = n;
    }
    // The response's own note on values wider than the 16 characters its
    // levels keep.
    m->lev->class_vars[m->respClass].width_note_set = kGlimSet;
    m->lev->class_vars[m->respClass].width_note_number = 597;
    const int rorder = static_cast<int>(number(m->proc, kProcROrder, number(model, kModelROrder, 2)));
    m->responseOrder = rorder == 1 ? 'D' : rorder == 3 ? 'F' : rorder == 4 ? 'I' : 'M';
  }
  // AGGREGATE= variables are keyed by their levels: each joins the
  // classification variables unless it is one of them.
  for (int a = 0; a < count(model, kModelAggregate); ++a) {
    void* desc = nullptr;
    xvname(ds, list<int16_t>(model, kModelAggregate)[a], &desc);
    auto* d = static_cast<HostVarDescriptor*>(desc);
    if (d == nullptr) continue;
    int at = -1;
    for (int k = 0; k < m->lev->n_class; ++k)
      if (m->lev->class_vars[k].desc->number == d->number) at = k;
    if (at < 0) {
      const int n = m->lev->n_class;
      auto* vars = alloc_array<LevVar>(h, static_cast<size_t>(n) + 1);
      for (int k = 0; k < n; ++k) vars[k] = m->lev->class_vars[k];
      vars[n] = LevVar{};
      vars[n].desc = d;
      vars[n].order = 'I';
      vars[n].ref_level = -2;
      m->lev->class_vars = vars;
      m->lev->n_class = n + 1;
      at = n;
    }
    m->aggClass.push_back(at);
  }
  gee_setup(m);
  glim_user_programs(m);
  // The registry: responses (response, trials, offset, the variables the
  // user programs read), weight, frequency.
  m->respVars = alloc_array<LevVar>(h, 3 + m->progInputVars.size());
  int nResp = 0;
  for (HostVarDescriptor* d : {m->levelResponse ? nullptr : m->response, m->trialsVar, m->offsetVar}) {
    if (d != nullptr && d == m->offsetVar) m->offsetAt = nResp;
    if (d != nullptr) m->respVars[nResp++].desc = d;
  }
  m->inputAt = nResp;
  for (int32_t number : m->progInputVars) m->respVars[nResp++].desc = variable_number(ds, number);
  m->registry = alloc_array<LevRegistry>(h, 1);
  m->registry->source = m->source;
  m->registry->n_resp = nResp;
  m->registry->resp = m->respVars;
  m->registry->model = m->lev;
  if (m->weightVar != nullptr) m->registry->weight = lev_var(m->weightVar);
  if (m->freqVar != nullptr) m->registry->freq = lev_var(m->freqVar);
  if (m->weightVar != nullptr && m->weightVar->type != 1) refuse(43);
  if (m->freqVar != nullptr && m->freqVar->type != 1) refuse(43);
}

// One BY group: a fresh pool, the set-up, the data pass and the fit.
static void glimmod(GlimModel* m) {
  ++m->groupsRead;
  m->groupError = false;
  if (m->groupPool != nullptr) xmpoold(m->groupPool);
  m->groupPool = xmpoolc(0, 1024, 4);
  if (m->groupPool == nullptr) xexit(kExitMemory, 0);
  m->source->pool = m->groupPool;
  m->source->readlist = nullptr;
  m->source->buffer = nullptr;
  if (!glimprm(m)) {
    xppage(0);
    return;
  }
  if (!glimdta(m)) return;
  glimdrv(m);
}

void glimmain() {
  xinit();
  GlimModel model;
  g_model = &model;
  GlimModel* m = &model;
  if (xobinit(&m->root, 0) < 0) xexit(kExitSetup, 0);
  titles(m);
  glimint(m);
  while (xbynext(m->source->ds) > 0) {
    if (findstmt("MODEL", nullptr) > 1) xpmlog(kGlimSet, 182);
    glimmod(m);
  }
  if (m->groupPool != nullptr) xmpoold(m->groupPool);
  // The counts of the programs' run-time faults and missing values.
  if (m->userFns.context != nullptr) cmppmis(&m->program);
  cmpfree(1, 0, &m->program);
  qor_otb_release(m->manager);
  g_model = nullptr;
  // A step that fitted no model has failed, whatever each group said: an
  // empty input read by BY groups was already reported by the host.
  if (m->groupsFitted == 0) {
    if (m->groupsRead > 0) xpmlog(kGlimSet, 995);
    xexit(kExitStatement, 0);
  }
  xexit(kExitNormal, 0);
}
