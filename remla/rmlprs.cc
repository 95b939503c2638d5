// The statement pass of REMLA: the grammar and the parse callbacks, then the
// options of every statement into the state, with defaults, consistency
// rules and refusals. Nothing here depends on the data.
#include <algorithm>
#include <cmath>
#include <utility>
#include <cstring>
#include <vector>

#include "classlib/xsparse.h"
#include "classlib/zlevint.h"
#include "frame/effdup.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "classlib/zefprsi.h"
#include "remla/rmlcov.h"
#include "remla/rmlgrm.h"
#include "remla/rmlstate.h"
#include "remla/rmlstmt.h"
#include "remla/rmltabl.h"

using namespace rmlstmt;
using qor::lev::alloc_array;

namespace {

// ALPHA= (or ALPHAP=) of statement st in slot `slot`: a value given that
// does not lie strictly between 0 and 1 (the grammar lets 0 and 1 pass) is
// replaced by 0.05 where it is used, which a WARNING says.
void check_alpha(const ParsedStatement* st, int slot) {
  if (st == nullptr || !given(st, slot)) return;
  const double a = number(st, slot, 0.05);
  if (!(a > 0 && a < 1)) xpmlog(337, 172);
}

RmlState* g_state = nullptr;

// Parse-time memory of the callbacks.
struct RmlParseHooks {
  int32_t nameLen;           // NAMELEN (0 until the PROC statement has ended)
  int32_t modelSeen;         // a MODEL statement has begun
};
RmlParseHooks g_hooks_state;
StatementHooks g_hooks;

HostMemHandler* proc_pool() { return v_global_gcb_anchor->task_handler; }

const ParsedStatement* proc_statement() {
  const ModuleContext* ctx = qor_module_context();
  return ctx != nullptr ? static_cast<const ParsedStatement*>(ctx->stmt_list) : nullptr;
}

bool begins(const char* keyword, const char* name) {
  return std::strncmp(keyword, name, std::strlen(name)) == 0;
}

[[noreturn]] void refuse(int number, int code = kExitOption) {
  xpmlog(337, number);
  xexit(code, 0);
}

// The host's effect parser keeps names whole up to this length; NAMELEN=
// then shortens them component by component (shorten_effect_names).
constexpr int kFullNameLimit = 4000;

// An effect name longer than `limit`, shortened: its components (the
// variable names between "*", "(" and ")") are cut to a common cap, the
// longest first, one character at a time, until the name fits. More than 16
// components, or a name that does not fit even so, give "LONGNAME EFFECT"
// with a note.
std::string shorten_effect_name(const std::string& full, int limit) {
  std::vector<std::string> parts;  // components and separators, alternately
  std::string cur;
  for (char c : full) {
    if (c == '*' || c == '(' || c == ')') {
      parts.push_back(cur);
      parts.emplace_back(1, c);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  int components = 0;
  size_t cap = 0, total = full.size();
  for (size_t k = 0; k < parts.size(); k += 2) {
    components += parts[k].empty() ? 0 : 1;
    cap = std::max(cap, parts[k].size());
  }
  if (components <= 16) {
    while (total > static_cast<size_t>(limit) && cap > 1) {
      --cap;
      for (size_t k = 0; k < parts.size() && total > static_cast<size_t>(limit); k += 2)
        if (parts[k].size() > cap) {
          parts[k].resize(cap);
          --total;
        }
    }
  }
  if (components > 16 || total > static_cast<size_t>(limit)) {
    xpmlog(174, 10, static_cast<int>(full.size()), full.c_str(), limit);
    return "LONGNAME EFFECT";
  }
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// The effect lists of a statement.
std::vector<int> effect_slots(const ParsedStatement* st) {
  std::vector<int> slots;
  if (begins(st->keyword, "MODEL")) slots = {kModelEffects};
  if (begins(st->keyword, "RANDOM") || begins(st->keyword, "REPEATED"))
    slots = {kCovEffects, kCovSubject, kCovGroup, kRepLocalAdd, kRepLocalExp, kRepLocalQuad};
  if (begins(st->keyword, "RANDOM")) slots.resize(3);
  if (begins(st->keyword, "LSMEAN")) slots = {1, 19};
  if (begins(st->keyword, "CONTRAST") || begins(st->keyword, "ESTIMATE")) slots = {1, 11};  // the fixed and the random effects
  return slots;
}

// An effect is its variables, whatever the order they are written in: each
// effect's continuous variables in the order of the continuous list, its
// crossed and its nesting CLASS variables in CLASS order, and its name
// from them (A*B(C) whether written B*A(C) or A*B(C)). An effect then
// matches its MODEL effect however a later statement spells it.
void canonical_effects(const ModuleContext* ctx, const ParsedStatement* proc) {
  void* ds = data_set(proc, kProcData);
  if (ds == nullptr) return;
  const auto name_of = [&](int slot, int index) {
    const int16_t* vars = list<int16_t>(proc, slot);
    if (vars == nullptr || index < 0 || index >= count(proc, slot)) return std::string();
    void* desc = nullptr;
    xvname(ds, vars[index], &desc);
    const auto* d = static_cast<const HostVarDescriptor*>(desc);
    return d != nullptr && d->name != nullptr ? std::string(d->name, static_cast<size_t>(d->name_length)) : std::string();
  };
  HostMemHandler* h = proc_pool();
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next)
    for (int k : effect_slots(st)) {
      if (st->slots[k].kind != kSlotEffects) continue;
      auto** effects = list<ParsedEffect*>(st, k);
      for (int i = 0; i < count(st, k) && effects != nullptr; ++i) {
        ParsedEffect* e = effects[i];
        if (e == nullptr || e->var_list == nullptr || e->valued_count > 0) continue;
        const int n = e->cont_count + e->crossed_count + e->nested_count;
        if (n == 0) continue;
        std::sort(e->var_list, e->var_list + e->cont_count);
        std::sort(e->crossed_list, e->crossed_list + e->crossed_count);
        std::sort(e->nested_list, e->nested_list + e->nested_count);
        std::string name;
        for (int c = 0; c < e->cont_count; ++c) name += (name.empty() ? "" : "*") + name_of(kProcCont, e->var_list[c]);
        for (int c = 0; c < e->crossed_count; ++c)
          name += (name.empty() ? "" : "*") + name_of(kProcClass, e->crossed_list[c]);
        if (e->nested_count > 0) {
          name += "(";
          for (int c = 0; c < e->nested_count; ++c) name += (c ? "*" : "") + name_of(kProcClass, e->nested_list[c]);
          name += ")";
        }
        if (e->name_text != nullptr && name == std::string(e->name_text, static_cast<size_t>(e->name_length))) continue;
        char* text = alloc_array<char>(h, name.size() + 1);
        std::memcpy(text, name.c_str(), name.size() + 1);
        e->name_text = text;
        e->name_length = static_cast<int32_t>(name.size());
      }
    }
}

// NAMELEN=: every effect of the statements whose name is longer than the
// limit gets the shortened name.
void shorten_effect_names(const ModuleContext* ctx, int limit) {
  HostMemHandler* h = proc_pool();
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next) {
    for (int k : effect_slots(st)) {
      if (st->slots[k].kind != kSlotEffects) continue;
      auto** effects = list<ParsedEffect*>(st, k);
      for (int i = 0; i < count(st, k) && effects != nullptr; ++i) {
        ParsedEffect* e = effects[i];
        if (e == nullptr || e->name_length <= limit || e->name_text == nullptr) continue;
        const std::string name = shorten_effect_name(std::string(e->name_text, static_cast<size_t>(e->name_length)), limit);
        char* text = alloc_array<char>(h, name.size() + 1);
        std::memcpy(text, name.c_str(), name.size() + 1);
        e->name_text = text;
        e->name_length = static_cast<int32_t>(name.size());
      }
    }
  }
}

// Statement end: after the PROC statement, the name limit and the effect
// list header of the host's effect parser; a CLASS variable named twice
// is kept once.
int rmlnam() {
  ModuleContext* ctx = qor_module_context();
  if (ctx->parse_code != 0) xexit(kExitOption, 0);
  if (g_hooks_state.nameLen == 0) {
    const ParsedStatement* proc = proc_statement();
    g_hooks_state.nameLen = given(proc, kProcNameLen) ? static_cast<int>(number(proc, kProcNameLen, 20)) : 20;
    zefprsi(kFullNameLimit, 1);
  }
  if (auto* proc = static_cast<ParsedStatement*>(ctx->stmt_list)) qor_drop_repeated_variables(proc->slots[kProcClass]);
  return 0;
}

// Statement keyword: MODEL gets a fresh effect header; RANDOM, REPEATED,
// CONTRAST, ESTIMATE and LSMEANS must come after it.
int rmlchk() {
  ModuleContext* ctx = qor_module_context();
  if (ctx->parse_code != 0) xexit(kExitOption, 0);
  const auto* token = static_cast<const TokenRecord*>(xttkcur(xtanch()));
  const char* keyword = token != nullptr && token->text != nullptr ? token->text : "";
  const auto* header = static_cast<const EffectListHeader*>(ctx->effect_list);
  if (begins(keyword, "MODEL")) {
    zefprsi(kFullNameLimit, 1);
    g_hooks_state.modelSeen = 1;
  } else if (begins(keyword, "CLASS") && header != nullptr && header->n_effects > 0) {
    // The MODEL effects are already classified by the CLASS list they saw.
    xpmlog(174, 5, 5, "CLASS");
    xexit(kExitOption, 0);
  } else if (begins(keyword, "RANDOM") || begins(keyword, "REPEATED") || begins(keyword, "CON") ||
             begins(keyword, "EST") || begins(keyword, "LSM")) {
    if (!g_hooks_state.modelSeen) {
      xpmlog(337, 322, static_cast<int>(std::strlen(keyword)), keyword);
      xexit(kExitOption, 0);
    }
  }
  return 0;
}

// Print-subject list of a matrix option: the option's values minus one in
// ascending order, duplicates kept, merged into the list held in *holder; an
// option without values stands for the first subject.
void SortList(const ParsedStatement* st, int k, int32_t** holder) {
  const int given_n = count(st, k);
  const int m = given_n == 0 ? 1 : given_n;
  const int old = *holder != nullptr ? (*holder)[0] : 0;
  auto* out = alloc_array<int32_t>(proc_pool(), static_cast<size_t>(old + m + 1));
  for (int i = 0; i < old; ++i) out[i + 1] = (*holder)[i + 1];
  int filled = old;
  const double* values = list<double>(st, k);
  for (int i = 0; i < m; ++i) {
    const int v = given_n == 0 ? 0 : static_cast<int>(values[i] - 1);
    int j = filled;
    while (j > 0 && out[j] > v) {
      out[j + 1] = out[j];
      --j;
    }
    out[j + 1] = v;
    ++filled;
  }
  out[0] = filled;
  if (*holder != nullptr) qor::lev::release(proc_pool(), *holder);
  *holder = out;
}

// A LevModel of the procedure's variables with the given effects, without
// intercept; a null node is the keyword effect "Residual" (a REPEATED
// statement without effects).
LevModel* side_model(RmlState* s, const std::vector<const ParsedEffect*>& nodes) {
  HostMemHandler* h = proc_pool();
  auto* m = alloc_array<LevModel>(h, 1);
  zlevmod(m, s->dataSet->ds, kProcCont, kProcClass, nullptr, -1, 1, 0);
  const int n = static_cast<int>(nodes.size());
  m->effects = alloc_array<LevEffect>(h, static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (nodes[i] != nullptr) {
      zlevlmf(&m->effects[i], nodes[i]);
    } else {
      char* name = alloc_array<char>(h, 9);
      std::memcpy(name, "Residual", 8);
      m->effects[i].name = name;
      m->effects[i].n_combos = 1;
    }
  }
  m->n_effects = n;
  m->current = alloc_array<LevCurrent>(h, static_cast<size_t>(n));
  // The MODEL's level pass gives the notes on the CLASS variables' level order.
  m->flags = kLevNoInt | kLevNoNames | kLevRaw | kLevNoOrderNote;
  return m;
}

void append_entry(RmlSubjectList* list, int effect, int statement) {
  HostMemHandler* h = proc_pool();
  const int n = list->count;
  auto grow16 = [&](int16_t* old) {
    auto* a = alloc_array<int16_t>(h, static_cast<size_t>(n + 1));
    if (n > 0) std::memcpy(a, old, sizeof(int16_t) * static_cast<size_t>(n));
    return a;
  };
  list->effectIndex = grow16(list->effectIndex);
  list->statementIndex = grow16(list->statementIndex);
  list->effectIndex[n] = static_cast<int16_t>(effect);
  list->statementIndex[n] = static_cast<int16_t>(statement);
  list->count = n + 1;
}

// The side model of the RANDOM statements or of the REPEATED statement:
// statement by statement its effects, then its SUBJECT= effect, then its
// GROUP= effect; the SUBJECT= and GROUP= entries go to their lists.
LevModel* REffects(RmlState* s, const std::vector<ParsedStatement*>& stmts, bool repeated,
                   RmlSubjectList* subjects, RmlSubjectList* groups) {
  std::vector<const ParsedEffect*> nodes;
  for (int si = 0; si < static_cast<int>(stmts.size()); ++si) {
    const ParsedStatement* st = stmts[si];
    const int E = count(st, kCovEffects);
    auto* effs = list<ParsedEffect*>(st, kCovEffects);
    for (int e = 0; e < E; ++e) nodes.push_back(effs[e]);
    if (repeated && E == 0)
      for (int r = rml_statement_effects(st, true); r > 0; --r) nodes.push_back(nullptr);
    // One SUBJECT= and one GROUP= effect per statement.
    for (const auto& [slot, text] : {std::pair{kCovSubject, "SUBJECT="}, std::pair{kCovGroup, "GROUP="}})
      if (count(st, slot) > 1) {
        xpmlog(337, 325, text);
        xexit(kExitOption, 0);
      }
    if (count(st, kCovSubject) > 0) {
      append_entry(subjects, static_cast<int>(nodes.size()), si);
      nodes.push_back(list<ParsedEffect*>(st, kCovSubject)[0]);
    }
    if (count(st, kCovGroup) > 0) {
      append_entry(groups, static_cast<int>(nodes.size()), si);
      nodes.push_back(list<ParsedEffect*>(st, kCovGroup)[0]);
    }
  }
  subjects->statements = groups->statements = static_cast<int16_t>(stmts.size());
  HostMemHandler* h = proc_pool();
  for (RmlSubjectList* l : {subjects, groups}) {
    auto* work = alloc_array<int32_t>(h, 2 * static_cast<size_t>(l->count));
    l->workBlock = work;
    l->workHalf = work + l->count;
  }
  groups->blockCounts = alloc_array<int32_t>(h, stmts.size());
  for (size_t si = 0; si < stmts.size(); ++si) groups->blockCounts[si] = rml_statement_blocks(stmts[si], repeated);
  return side_model(s, nodes);
}

// A LOCAL= model from effect list k of the REPEATED statement (list 0: a
// model without effects).
LevModel* LEffects(RmlState* s, const ParsedStatement* st, int k) {
  std::vector<const ParsedEffect*> nodes;
  if (k > 0) {
    auto* effs = list<ParsedEffect*>(st, k);
    for (int e = 0; e < count(st, k); ++e) nodes.push_back(effs[e]);
  }
  return side_model(s, nodes);
}

// A secondary data set must carry the BY variables of the input data set.
void check_by(RmlState* s, void* secondary, const char* what) {
  if (secondary != nullptr && xbylist(s->dataSet->ds, secondary) != 0) {
    xpmlog(337, 310, what);
    xexit(kExitSetup, 0);
  }
}

void proc_options(RmlState* s, const ParsedStatement* p) {
  const int method = static_cast<int>(number(p, kProcMethod, 0));
  s->method = method;
  s->momentType = method >= 3 && method <= 5 ? method - 2 : 0;
  if (method == 2) {
    s->iterate = 0;
    s->mivque0 = 1;
    s->method = 0;
  } else {
    s->iterate = s->momentType == 0 ? 1 : 0;
  }
  s->noBound = flag(p, 3) || s->momentType != 0 ? 1 : 0;
  s->seqAfterMivque = flag(p, 4);
  s->asyCov = flag(p, 5);
  s->pder = flag(p, 6);
  s->pOther = flag(p, 7);
  s->itPrint = flag(p, 8) ? 0 : 1;
  s->plik = flag(p, 9);
  s->itDetails = flag(p, 11);
  s->mmeq = flag(p, 12);
  s->mmeqSol = flag(p, 13);
  s->profileMode = flag(p, 15) ? 1 : 2;
  s->debugTrace = flag(p, 16);
  s->absoluteConv = flag(p, 17);
  s->rationalOption = flag(p, 18);
  s->ordOption = flag(p, 19);
  s->empirical = flag(p, 20);
  s->asyCorr = flag(p, 21);
  s->infoTable = flag(p, 22) ? 0 : 1;
  s->logNote = flag(p, 23);
  s->icTable = flag(p, 27);
  s->ratioOption = flag(p, 28);
  s->anovaF = flag(p, 30);
  s->sparse = s->sparseOption = flag(p, 31);
  const bool maxIterGiven = given(p, kProcMaxIter), maxFuncGiven = given(p, kProcMaxFunc);
  s->maxIter = maxIterGiven ? static_cast<int>(number(p, kProcMaxIter, 50)) : (maxFuncGiven ? 2147483647 : 50);
  s->maxFunc = maxFuncGiven ? static_cast<int>(number(p, kProcMaxFunc, 150)) : (maxIterGiven ? 2147483647 : 150);
  s->maxSubIter = static_cast<int>(number(p, kProcMaxSubIter, 10));
  s->convCriterion = static_cast<int>(number(p, kProcConvKind, 2));
  s->convTol = number(p, kProcConvValue, 1e-8);
  s->covParmCl = static_cast<int>(number(p, kProcCl, 0));
  s->covTest = static_cast<int>(number(p, kProcCovTest, 0));
  check_alpha(p, kProcAlpha);
  s->alpha = number(p, kProcAlpha, -1);
  if (s->alpha != -1 && s->covParmCl == 0) s->covParmCl = 1;
  if (!(s->alpha > 0 && s->alpha < 1)) s->alpha = 0.05;
  s->orderOption = static_cast<int>(number(p, kProcOrder, 2));
  s->technique = static_cast<int>(number(p, kProcTechnique, 0));
  if (s->technique != 0) s->itPrint = 0;
}

void model_statement(RmlState* s, const ParsedStatement* proc) {
  ParsedStatement* m = nullptr;
  const int n = rmlfst("MODEL", &m);
  if (n == 0) refuse(302);
  if (n > 1) xpmlog(337, 303, "MODEL");
  HostMemHandler* h = proc_pool();
  s->nResponses = count(m, kModelResponse);
  s->responseVars = alloc_array<LevVar>(h, static_cast<size_t>(s->nResponses));
  for (int i = 0; i < s->nResponses; ++i) {
    void* desc = nullptr;
    xvname(s->dataSet->ds, list<int16_t>(m, kModelResponse)[i], &desc);
    s->responseVars[i].desc = static_cast<HostVarDescriptor*>(desc);
    if (s->responseVars[i].desc == nullptr || s->responseVars[i].desc->type != 1) refuse(304);
  }
  s->levRegistry.n_resp = s->nResponses;
  s->levRegistry.resp = s->responseVars;
  s->fixedModel = alloc_array<LevModel>(h, 1);
  zlevmod(s->fixedModel, s->dataSet->ds, kProcCont, kProcClass, m, kModelEffects, flag(m, 1), 0);
  s->fixedModel->flags |= kLevNoNames | kLevRaw;
  s->levRegistry.model = s->fixedModel;
  const bool anyEffect = s->fixedModel->n_effects > 0;
  const bool e = flag(m, 2);
  s->showE1 = (e || flag(m, 4)) && anyEffect;
  s->showE2 = (e || flag(m, 5)) && anyEffect;
  s->showE3 = (e || flag(m, 6)) && anyEffect;
  s->printCovB = flag(m, 8);
  s->printCovBI = flag(m, 9);
  s->printCorrB = flag(m, 10);
  s->solutionF = flag(m, 13);
  s->modelCl = flag(m, 17);
  s->chisqTests = flag(m, 19);
  s->interceptTest = flag(m, 20);
  s->vcirm = flag(m, 24);
  s->vciy = flag(m, 25);
  s->vir = flag(m, 26);
  s->viy = flag(m, 27);
  s->vdiag = flag(m, 28);
  s->fullX = flag(m, 36);
  check_alpha(m, kModelAlpha);
  check_alpha(m, kModelAlphaP);
  s->modelAlpha = number(m, kModelAlpha, -1);
  if (s->modelAlpha != -1) s->modelCl = 1;
  if (!(s->modelAlpha > 0 && s->modelAlpha < 1)) s->modelAlpha = 0.05;
  if (s->modelCl) s->solutionF = 1;
  s->sweepTol = number(m, kModelSingular, 1.110223024625157e-12);
  s->cholTol = number(m, kModelSingChol, 1.110223024625157e-12);
  s->pdTol = number(m, kModelSingRes, 1.110223024625157e-12);
  s->zeta = number(m, kModelZeta, 1e-8);
  const double* ht = list<double>(m, kModelHtype);
  for (int i = 0; i < count(m, kModelHtype); ++i) {
    if (ht[i] == 1) s->test1 = 1;
    if (ht[i] == 2) s->test2 = 1;
    if (ht[i] == 3) s->test3 = 1;
  }
  if (!s->test1 && !s->test2 && !s->test3) s->test3 = 1;
  if (flag(m, 12) || !anyEffect) s->test1 = s->test2 = s->test3 = 0;
  if (count(m, kModelModRes) > 0) {
    s->modResGiven = 1;
    s->modResVars = list<int16_t>(m, kModelModRes);
  }
  s->ddfCount = count(m, kModelDdf);
  s->ddfValues = list<double>(m, kModelDdf);
  s->ddfm = static_cast<int>(number(m, kModelDdfm, -1));
  if (s->empirical) {
    if (s->ddfm == 2) xpmlog(337, 311, "EMPIRICAL"), s->ddfm = -1;
    if (s->ddfm == 4) xpmlog(337, 312, "EMPIRICAL"), s->ddfm = -1;
    if (s->anovaF) xpmlog(337, 313, "EMPIRICAL"), s->anovaF = 0;
  }
  // NOCONTAIN defaults to the residual df. (SPARSE keeps the containment
  // default: the sparse equations give the ranks it needs, and the dense
  // and the sparse path give the same df.)
  if (s->ddfm == -1) {
    if (flag(m, 34))
      s->ddfm = 3;
    else if (flag(m, 33))
      s->ddfm = 0;
    else if (flag(proc, 25))
      s->ddfm = 1;
  }
  s->outpSet = data_set(m, kModelOutp);
  s->outpRequested = s->outpSet != nullptr;
  s->outpmSet = data_set(m, kModelOutpm);
  s->outpmRequested = s->outpmSet != nullptr;
}

void parms_statement(RmlState* s) {
  ParsedStatement* p = nullptr;
  if (rmlfst("PARMS", &p) == 0 && rmlfst("PARAMETERS", &p) == 0) return;
  s->iterate = flag(p, 1) ? 0 : 1;
  s->pnumder = flag(p, 5);
  s->logDetH = flag(p, 7);
  if (flag(p, 9)) s->noBound = 1;
  if (void* pd = data_set(p, kParmsData)) check_by(s, pd, "PARMSDATA=");
  s->anyHeld = static_cast<uint16_t>(count(p, kParmsHold));
  s->lowerBCount = count(p, kParmsLowerB);
  s->lowerBValues = list<double>(p, kParmsLowerB);
  s->upperBCount = count(p, kParmsUpperB);
  s->upperBValues = list<double>(p, kParmsUpperB);
  s->parmsHoldOrBounds = s->anyHeld || s->lowerBCount || s->upperBCount;
  if ((s->anyHeld || s->lowerBCount || s->upperBCount) && !flag(p, 3) && rmlfst("REPEATED", nullptr) == 0)
    s->profileMode = 1;
  if (s->momentType != 0) {
    xpmlog(337, 161);
    s->momentType = 0;
    s->method = 0;
    s->iterate = 1;
  }
}

void random_statements(RmlState* s) {
  const std::vector<ParsedStatement*> stmts = rml_side_statements("RANDOM");
  HostMemHandler* h = proc_pool();
  s->randomSubjects = alloc_array<RmlSubjectList>(h, 1);
  s->randomGroups = alloc_array<RmlSubjectList>(h, 1);
  if (stmts.empty()) return;
  s->randomModel = REffects(s, stmts, false, s->randomSubjects, s->randomGroups);
  for (size_t i = 0; i < stmts.size(); ++i) {
    const ParsedStatement* st = stmts[i];
    s->solutionR |= flag(st, 1);
    s->randomRatios |= flag(st, 2);
    s->randomCl |= flag(st, 3);
    s->gTableWanted |= flag(st, 5);
    s->gcTableWanted |= flag(st, 6);
    s->gciTableWanted |= flag(st, 7);
    s->gciuTableWanted |= flag(st, 8);
    s->gcorrTableWanted |= flag(st, 9);
    s->giTableWanted |= flag(st, 10);
    s->giuTableWanted |= flag(st, 11);
    s->vTableWanted |= flag(st, 13);
    s->vcTableWanted |= flag(st, 14);
    s->vciTableWanted |= flag(st, 15);
    s->vcorrTableWanted |= flag(st, 16);
    s->viTableWanted |= flag(st, 17);
    s->noFullZ |= flag(st, 18);
    if (i == 0 && s->profileMode == 2 && !flag(st, 4)) s->localResidual = 1;
    if (i > 0 && flag(st, 4)) s->localResidual = 0;
    if (flag(st, 13)) SortList(st, 13, &s->vPrintSubjects);
    if (flag(st, 14)) SortList(st, 14, &s->vcPrintSubjects);
    if (flag(st, 15)) SortList(st, 15, &s->vciPrintSubjects);
    if (flag(st, 16)) SortList(st, 16, &s->vcorrPrintSubjects);
    if (flag(st, 17)) SortList(st, 17, &s->viPrintSubjects);
    if (s->randomCoords == nullptr && count(st, kCovCoords) > 0) {
      s->randomCoords = list<int16_t>(st, kCovCoords);
      s->randomCoordCount = count(st, kCovCoords);
    }
    check_alpha(st, kRandomAlpha);
    if (given(st, kRandomAlpha)) {
      s->randomAlpha = number(st, kRandomAlpha, 0.05);
      s->randomCl = 1;
    }
    if (s->gdataSet == nullptr && data_set(st, kRandomGdata) != nullptr) s->gdataSet = data_set(st, kRandomGdata);
    if (s->bdataSet == nullptr && data_set(st, kRandomBdata) != nullptr) s->bdataSet = data_set(st, kRandomBdata);
    check_by(s, s->gdataSet, "GDATA=");
    check_by(s, s->bdataSet, "BDATA=");
    if (void* ld = data_set(st, kRandomLdata)) {
      if (s->ldataSets == nullptr) s->ldataSets = alloc_array<void*>(h, stmts.size());
      s->ldataSets[i] = ld;
      check_by(s, ld, "LDATA=");
    }
  }
  if (!(s->randomAlpha > 0 && s->randomAlpha < 1)) s->randomAlpha = 0.05;
  if (s->randomCl) s->solutionR = 1;
  // G given whole has no parameters: given absolute, the residual variance
  // is one; given as ratios to it (RATIOS), G scales with it and the
  // residual variance is profiled out.
  if (s->gdataSet != nullptr) s->profileMode = s->randomRatios ? 2 : 1;
}

void repeated_statement(RmlState* s) {
  HostMemHandler* h = proc_pool();
  s->repeatedSubjects = alloc_array<RmlSubjectList>(h, 1);
  s->repeatedGroups = alloc_array<RmlSubjectList>(h, 1);
  const int n = rmlfst("REPEATED", nullptr);
  if (n > 1) xpmlog(337, 303, "REPEATED");
  std::vector<ParsedStatement*> stmts = rml_side_statements("REPEAT");
  if (stmts.empty() && s->profileMode == 1) {
    // A run with the residual as an ordinary parameter gets a REPEATED
    // statement of its own: one residual term.
    const size_t size = sizeof(ParsedStatement) + 35 * sizeof(OptionSlot);
    auto* st = static_cast<ParsedStatement*>(qor::lev::alloc_zeroed(h, size));
    std::memcpy(st->keyword, "REPEATED", 8);
    st->slots[kCovEffects].state = 3;
    st->slots[kCovEffects].kind = 9;
    ParsedStatement* last = const_cast<ParsedStatement*>(proc_statement());
    while (last->next != nullptr) last = last->next;
    last->next = st;
    stmts.push_back(st);
  }
  if (stmts.empty()) {
    s->modelKind = 1;
    if (s->randomModel == nullptr) {
      s->localResidual = 1;
      s->iterate = 0;
      s->ddfm = 3;
    }
    return;
  }
  const ParsedStatement* st = stmts.back();
  s->repeatedModel = REffects(s, stmts, true, s->repeatedSubjects, s->repeatedGroups);
  s->modelKind = s->randomModel != nullptr ? 2 : 0;
  s->localResidual = flag(st, 1);
  s->localWeightKind = flag(st, 2) ? 1 : (flag(st, 3) ? 2 : 0);
  if (s->localWeightKind != 0) s->localResidual = 1;
  s->printR = flag(st, 4);
  s->printRC = flag(st, 5);
  s->printRCI = flag(st, 6);
  s->printRCorr = flag(st, 7);
  s->printRI = flag(st, 8);
  if (s->printR) SortList(st, 11, &s->rPrintSubjects);
  if (s->printRC) SortList(st, 12, &s->rcPrintSubjects);
  if (s->printRCI) SortList(st, 13, &s->rciPrintSubjects);
  if (s->printRCorr) SortList(st, 14, &s->rcorrPrintSubjects);
  if (s->printRI) SortList(st, 15, &s->riPrintSubjects);
  s->rcir = flag(st, 9);
  s->rciy = flag(st, 10);
  s->rir = flag(st, 11);
  s->riy = flag(st, 12);
  s->rdiag = flag(st, 13);
  s->localVar = flag(st, 14);
  s->hlm = flag(st, 15);
  s->hlps = flag(st, 16);
  if (flag(st, 20)) {
    s->sscp = 1;
    if (rmlfst("PARMS", nullptr) > 0 || rmlfst("PARAMETERS", nullptr) > 0) {
      xpmlog(337, 165);
      s->sscp = 0;
    } else {
      s->iterate = 0;
    }
  }
  if ((s->rcir || s->rciy || s->rir || s->riy) && !s->outpmRequested) s->outpRequested = 1;
  s->repeatedCoords = list<int16_t>(st, kCovCoords);
  s->repeatedCoordCount = count(st, kCovCoords);
  const bool expGiven = count(st, kRepLocalExp) > 0, quadGiven = count(st, kRepLocalQuad) > 0;
  if (count(st, kRepLocalAdd) > 0) {
    s->localAdd = 1;
    s->localAddModel = LEffects(s, st, kRepLocalAdd);
  }
  if (expGiven) s->localExpModel = LEffects(s, st, kRepLocalExp);
  if (quadGiven) s->localQuadModel = LEffects(s, st, kRepLocalQuad);
  if (flag(st, 19)) {
    s->pomGiven = 1;
    s->pomSet = data_set(st, kRepPom);
    check_by(s, s->pomSet, "POM");
  }
  if (s->localResidual && !expGiven && !quadGiven && !s->pomGiven) {
    if (s->profileMode == 2)
      s->localAdd = 1;
    else
      s->localExpModel = LEffects(s, st, 0);
  }
  if (s->repeatedLdataSet == nullptr) s->repeatedLdataSet = data_set(st, kRepLdata);
  check_by(s, s->repeatedLdataSet, "LDATA=");
  s->pomDer = number(st, kRepPomDer, 0.001);
  s->pomTol = number(st, kRepPomTol, 1e-8);
}

// True when the parsed effect is one of the MODEL effects.
bool model_effect(const RmlState* s, const ParsedEffect* node) {
  LevEffect e{};
  zlevlmf(&e, node);
  for (int k = 0; k < s->fixedModel->n_effects; ++k)
    if (zlevefc(&e, &s->fixedModel->effects[k]) == 0) return true;
  return false;
}

// What the effect lists of the later statements may hold: RANDOM needs
// effects; REPEATED, LSMEANS and SLICE= take classification effects only;
// LSMEANS and the fixed part of CONTRAST and ESTIMATE name MODEL effects.
void check_effect_lists(const RmlState* s) {
  const ModuleContext* ctx = qor_module_context();
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next) {
    const bool lsmeans = std::strncmp(st->keyword, "LSMEAN", 6) == 0;
    const bool repeated = std::strncmp(st->keyword, "REPEAT", 6) == 0;
    const bool contrast = std::strncmp(st->keyword, "CONTRAST", 8) == 0 || std::strncmp(st->keyword, "ESTIMATE", 8) == 0;
    if (std::strncmp(st->keyword, "RANDOM", 6) == 0 && count(st, kCovEffects) == 0) {
      xpmlog(337, 324, "RANDOM");
      xexit(kExitOption, 0);
    }
    if (!lsmeans && !repeated && !contrast) continue;
    std::vector<std::pair<int, bool>> lists = {{1, lsmeans || contrast}};
    if (lsmeans) lists.push_back({19, false});
    const int nameLength = static_cast<int>(std::find(st->keyword, st->keyword + 8, ' ') - st->keyword);
    for (auto [k, mustExist] : lists) {
      auto* effs = list<ParsedEffect*>(st, k);
      for (int e = 0; e < count(st, k); ++e) {
        if (mustExist && !model_effect(s, effs[e])) {
          xpmlog(174, 2, nameLength, st->keyword);
          xexit(kExitOption, 0);
        }
        if ((lsmeans || repeated) && effs[e]->cont_count > 0) {
          xpmlog(174, 3, nameLength, st->keyword);
          xexit(kExitOption, 0);
        }
      }
    }
  }
}

void other_statements(RmlState* s, const ParsedStatement* proc) {
  HostMemHandler* h = proc_pool();
  s->byCount = count(proc, kProcBy);
  s->byVars = list<int16_t>(proc, kProcBy);
  if (s->byCount > 0) xffile(s->dataSet->ds, 'F', s->byVars, s->byCount);
  s->idGiven = flag(proc, 14);
  s->idCount = count(proc, kProcId);
  s->idVars = list<int16_t>(proc, kProcId);
  if (s->idCount > 0) xffile(s->dataSet->ds, 'F', s->idVars, s->idCount);
  s->workRecordSize = 8;
  s->workRecord = alloc_array<char>(h, 8);
  s->weightCount = static_cast<uint16_t>(count(proc, kProcWeight));
  if (s->weightCount > 0) {
    s->weightVar = alloc_array<LevVar>(h, 1);
    void* desc = nullptr;
    xvname(s->dataSet->ds, list<int16_t>(proc, kProcWeight)[0], &desc);
    s->weightVar->desc = static_cast<HostVarDescriptor*>(desc);
    if (s->weightVar->desc == nullptr || s->weightVar->desc->type != 1) {
      xpmlog(337, 307, "WEIGHT");
      xexit(kExitOption, 0);
    }
    s->levRegistry.weight = s->weightVar;
  }
  s->contrastRequested = rmlfst("CONTRAST", nullptr) > 0 || rmlfst("ESTIMATE", nullptr) > 0;
  bool simulates = false;
  const ModuleContext* ctx = qor_module_context();
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next) {
    if (std::strncmp(st->keyword, "CONTRAST", 8) == 0 || std::strncmp(st->keyword, "ESTIMATE", 8) == 0)
      check_alpha(st, 16);
    if (std::strncmp(st->keyword, "LSMEAN", 6) == 0) {
      check_alpha(st, 5);
      s->lsmeansRequested = 1;
      if (flag(st, 7) && !flag(st, 5) && s->fixedModel->n_cont > 0 && count(st, 18) == count(st, 17))
        s->lsmAtValues = 1;
      if (flag(st, 11)) check_by(s, data_set(st, 6), "OM=");
      if (count(st, 8) > 0 && list<double>(st, 8)[0] == -5) {
        simulates = true;
        // The run's simulations share one seed: the last statement's SEED=;
        // a statement without it resets the seed, so the clock gives it.
        const int seed = given(st, 15) ? static_cast<int>(number(st, 15, 0)) : 0;
        if (seed != 0 && s->lsmSimSeed != 0 && s->lsmSimSeed != seed) xpmlog(337, 237, seed);
        s->lsmSimSeed = seed;
      }
    }
    if (std::strncmp(st->keyword, "PRIOR", 5) == 0) {
      s->priorRequested = 1;
      s->priorSeed = given(st, 5) ? static_cast<int>(number(st, 5, 0)) : static_cast<int>(wzdttme());
    }
    if (std::strncmp(st->keyword, "MAKE", 4) == 0 && count(st, 1) > 0 && data_set(st, 2) != nullptr)
      table_to_data_set(s, list<char>(st, 1), count(st, 1), data_set(st, 2));
  }
  if (simulates && s->lsmSimSeed == 0) {
    s->lsmSimSeed = static_cast<int>(std::fmod(wzdttme(), 2147483647.0));
    xpmlog(337, 236, s->lsmSimSeed);
  }
  s->utDataFile = s->utRawFile = s->utObsFile = nullptr;
  s->dataSet->pool = nullptr;
  s->groupPool = s->fitPool = nullptr;
}

}  // namespace

RmlState* rml_state() { return g_state; }
void rml_set_state(RmlState* s) { g_state = s; }

std::vector<ParsedStatement*> rml_side_statements(const char* name) {
  std::vector<ParsedStatement*> out;
  const ModuleContext* ctx = qor_module_context();
  if (ctx == nullptr) return out;
  const bool repeated = std::strncmp(name, "REPEAT", 6) == 0;
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next) {
    if (std::strncmp(st->keyword, name, 6) != 0) continue;
    if (repeated) out.clear();
    out.push_back(st);
  }
  return out;
}

int rmlfst(const char* name, ParsedStatement** last) {
  const ModuleContext* ctx = qor_module_context();
  if (ctx == nullptr) return 0;
  const size_t n = std::strlen(name);
  int found = 0;
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next) {
    if (std::strncmp(st->keyword, name, n < 8 ? n : 8) != 0) continue;
    ++found;
    if (last != nullptr) *last = st;
  }
  return found;
}

namespace {

// An effect named twice in one effect list of MODEL, RANDOM, REPEATED or
// LSMEANS (or its SLICE=) is kept once: a second copy would only alias the
// first and leave both without a test or a variance of their own.
// CONTRAST, ESTIMATE and TEST keep their lists as written.
void drop_repeated_effects(const ModuleContext* ctx) {
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next) {
    std::vector<int> slots;
    if (std::strncmp(st->keyword, "MODEL", 5) == 0) slots = {kModelEffects};
    if (std::strncmp(st->keyword, "RANDOM", 6) == 0 || std::strncmp(st->keyword, "REPEATED", 8) == 0)
      slots = {kCovEffects};
    if (std::strncmp(st->keyword, "LSMEAN", 6) == 0) slots = {1, 19};
    for (int k : slots) {
      const int n = count(st, k);
      if (n < 2) continue;
      const int kept = qor_drop_repeated_effects(list<ParsedEffect*>(st, k), n);
      set_slot_count(st->slots[k], static_cast<int16_t>(kept));
    }
  }
}

}  // namespace

int rmlprs(RmlState* s) {
  HostMemHandler* h = proc_pool();
  // 1: the output tables' root; the manager comes with the first table.
  s->rmlTable = alloc_array<RmlTable>(h, 1);
  xobinit(&s->rmlTable->root, 0);
  // 2-3: grammar, hooks and the parse.
  g_hooks_state = RmlParseHooks{};
  g_hooks = StatementHooks{};
  g_hooks.after_statement = &rmlnam;
  g_hooks.statement_begins = &rmlchk;
  // The intercept and residual words name the intercept or the residual
  // only where the data set has no variable of that name: a variable INT or
  // RESID is that variable wherever an effect or a variable may stand.
  for (const char* word : {"INT", "INTERCEPT", "RESID", "RESIDUAL", "DIAG"})
    xttkvar(xtanch(), word, static_cast<int>(std::strlen(word)));
  xsparse(rmlgrm(), &g_hooks);
  ModuleContext* ctx = qor_module_context();
  if (ctx->parse_code != 0) xexit(kExitOption, 0);
  const ParsedStatement* proc = proc_statement();
  if (proc == nullptr) xexit(kExitOption, 0);
  canonical_effects(ctx, proc);
  shorten_effect_names(ctx, g_hooks_state.nameLen > 0 ? g_hooks_state.nameLen : 20);
  drop_repeated_effects(ctx);
  // 4: the input data set.
  s->dataSet = alloc_array<LevDataSource>(h, 1);
  s->dataSet->ds = data_set(proc, kProcData);
  if (s->dataSet->ds == nullptr) refuse(300);
  s->levRegistry.source = s->dataSet;
  xvallv(s->dataSet->ds);
  xvsele(s->dataSet->ds);
  // 5-8: PROC, the statement count, MODEL and PARMS.
  proc_options(s, proc);
  if (proc->next == nullptr) refuse(301);
  model_statement(s, proc);
  parms_statement(s);
  check_effect_lists(s);
  // 9-12: RANDOM, REPEATED and what needs both.
  random_statements(s);
  repeated_statement(s);
  s->profileModeParsed = s->profileMode;
  s->localAddParsed = s->localAdd;
  if (s->ddfm == -1) s->ddfm = s->randomModel != nullptr ? 0 : 1;
  // 13-15: BY, ID, WEIGHT and the other statements.
  other_statements(s, proc);
  return 0;
}
