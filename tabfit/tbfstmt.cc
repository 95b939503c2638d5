// The statement hooks of TABFIT. tbfbef runs before each statement: it sets
// up the effect-list header, prepares the effect-variable list for a new
// MODEL statement and notes statements that replace earlier ones. tbfaft
// runs after each statement: it takes back statements with errors, keeps
// the statements in force in the procedure record, checks MODEL, RESTRICT
// and the response-design statements, and counts OUT= and OUTEST= requests.
#include "tabfit/tbfstmt.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "classlib/xsparse.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "classlib/zefprsi.h"
#include "tabfit/tbfint.h"

using namespace tbfs;

namespace {

// Note 232/62: an earlier statement of this kind is replaced.
void replaced(const char* text, int length) { xpmlog(232, 62, length, text); }

// Effect records of a list slot.
ParsedEffect** effects_of(const ParsedStatement* s, int k) { return slot_list<ParsedEffect*>(s, k); }

// Applies f to every effect-variable index (crossed, nested, valued) of e.
template <typename F>
void each_index(ParsedEffect* e, F f) {
  for (int i = 0; i < e->crossed_count; ++i) f(e->crossed_list[i]);
  for (int i = 0; i < e->nested_count; ++i) f(e->nested_list[i]);
  for (int i = 0; i < e->valued_count; ++i) f(e->valued_list[i].variable);
}

// The design statement's name: "REPEATED", "FACTORS " or "LOGLIN  ".
const char* design_name(const ParsedStatement* s) {
  if (keyword_is(s, "REPEAT")) return "REPEATED";
  if (keyword_is(s, "FACTO")) return "FACTORS ";
  return "LOGLIN  ";
}

bool design_keyword(const char* k) {
  return std::strncmp(k, "LOGLIN", 6) == 0 || std::strncmp(k, "FACTOR", 6) == 0 ||
         std::strncmp(k, "REPEAT", 6) == 0;
}

// Reduces the procedure's effect-variable list to the variables the
// response-design statement uses, renumbering its effects; without one the
// list is emptied.
void reduce_effect_variables(TbfProc* t, ParsedStatement* proc) {
  OptionSlot& list = proc->slots[kProcEffectVars];
  const ParsedStatement* d = t->design;
  if (d == nullptr || slot_count(d->slots[kDesignVars]) == 0) {
    set_slot_count(list, 0);
    return;
  }
  const int n = slot_count(list);
  auto* vars = slot_list<int16_t>(proc, kProcEffectVars);
  std::vector<int16_t> newIndex(static_cast<size_t>(n), -1);
  const int16_t* used = slot_list<int16_t>(d, kDesignVars);
  for (int k = 0; k < slot_count(d->slots[kDesignVars]); ++k)
    if (used[k] >= 0 && used[k] < n) newIndex[static_cast<size_t>(used[k])] = 0;
  int16_t next = 0;
  for (int k = 0; k < n; ++k)
    if (newIndex[static_cast<size_t>(k)] == 0) {
      newIndex[static_cast<size_t>(k)] = next;
      vars[next++] = vars[k];
    }
  set_slot_count(list, next);
  auto* usedw = slot_list<int16_t>(d, kDesignVars);
  for (int k = 0; k < slot_count(d->slots[kDesignVars]); ++k)
    if (usedw[k] >= 0 && usedw[k] < n) usedw[k] = newIndex[static_cast<size_t>(usedw[k])];
  ParsedEffect** e = effects_of(d, kDesignEffects);
  for (int k = 0; k < slot_count(d->slots[kDesignEffects]); ++k)
    each_index(e[k], [&](int16_t& v) {
      if (v >= 0 && v < n) v = newIndex[static_cast<size_t>(v)];
    });
}

// A new MODEL's response lacks variables of the response-design statement:
// those variables leave the effect-variable list (or move to its end when a
// design effect still names them), and the statement is no longer in force.
void drop_design_variables(TbfProc* t, ParsedStatement* proc, ParsedStatement* model) {
  ParsedEffect* resp = effects_of(model, kModelResponse)[0];
  const ParsedStatement* d = t->design;
  OptionSlot& list = proc->slots[kProcEffectVars];
  auto* vars = slot_list<int16_t>(proc, kProcEffectVars);
  const int entries = d != nullptr ? slot_count(d->slots[kDesignVars]) : 0;
  std::vector<ParsedEffect*> all;
  all.push_back(resp);
  ParsedEffect** de = effects_of(model, kModelDesign);
  for (int k = 0; k < slot_count(model->slots[kModelDesign]); ++k) all.push_back(de[k]);
  int j = 0;
  for (int step = 0; step < entries; ++step) {
    const int n = slot_count(list);
    if (j >= n) break;
    bool inResponse = false;
    for (int i = 0; i < resp->crossed_count; ++i) inResponse |= resp->crossed_list[i] == j;
    if (inResponse) {
      ++j;
      continue;
    }
    const int16_t leaving = vars[j];
    for (int k = j; k + 1 < n; ++k) vars[k] = vars[k + 1];
    bool named = false;
    for (ParsedEffect* e : all)
      each_index(e, [&](int16_t& v) {
        if (v == j) {
          v = static_cast<int16_t>(n - 1);
          named = true;
        } else if (v > j) {
          --v;
        }
      });
    if (named)
      vars[n - 1] = leaving;
    else
      set_slot_count(list, static_cast<int16_t>(n - 1));
  }
  t->design = nullptr;
}

// The parameter number of a RESTRICT name (len characters, as written):
// the first character is skipped, the rest must be digits. 0 for a
// one-character name, -1 after message 232/175 naming the whole name.
int restrict_number(const char* name, int len) {
  while (len > 0 && name[len - 1] == ' ') --len;
  if (len <= 1) return 0;
  long v = 0;
  for (int i = 1; i < len; ++i) {
    if (name[i] < '0' || name[i] > '9') {
      xpmlog(232, 175, len, name);
      return -1;
    }
    v = std::min(v * 10 + (name[i] - '0'), 2147483647L);
  }
  return static_cast<int>(v);
}

// RESTRICT: the parameter numbers into list 3; false when refused.
bool check_restrict(ParsedStatement* s) {
  const int n = slot_count(s->slots[kRestrictNames]);
  const char* names = slot_list<const char>(s, kRestrictNames);
  const int w = s->slots[kRestrictNames].width > 0 ? s->slots[kRestrictNames].width : 8;
  const double* values = slot_list<const double>(s, kRestrictValues);
  auto* parms = slot_list<double>(s, kRestrictParms);
  if (n != slot_count(s->slots[kRestrictValues]) || n != slot_count(s->slots[kRestrictParms])) return false;
  for (int i = 0; i < n; ++i) {
    // The name as written, whole: one cut short could name another
    // parameter.
    const char* name = names + static_cast<size_t>(i) * w;
    const int number = restrict_number(name, w);
    if (number < 0) return false;
    if (number == 0) {
      if (w > 1 && name[1] != ' ') xpmlog(232, 176);
      return false;
    }
    for (int k = 0; k < i; ++k)
      if (static_cast<int>(parms[k]) == number && values[k] != values[i]) {
        xpmlog(232, 177, number);
        return false;
      }
    parms[i] = number;
  }
  return true;
}

}  // namespace

int tbf_undo(TbfProc* t, ModuleContext* ctx) {
  auto* cur = static_cast<ParsedStatement*>(ctx->cur_stmt);
  ParsedStatement* proc = tbf_proc_statement();
  if (cur == nullptr || proc == nullptr) return 1;
  if (cur == proc) {
    // A list statement adds to the procedure statement's record: its list
    // goes; the procedure statement itself cannot be taken back.
    if (t->listSlot < 0 || t->input == nullptr) return 1;
    set_slot_count(proc->slots[t->listSlot], 0);
    return 0;
  }
  auto* prev = static_cast<ParsedStatement*>(zstmtfr(ctx, cur));
  if (t->lastStatement == cur) t->lastStatement = prev;
  if (t->anchor == cur) t->anchor = prev;
  if (t->model == cur) t->model = nullptr;
  if (t->restrict == cur) t->restrict = nullptr;
  if (t->design == cur) t->design = nullptr;
  return 0;
}

int tbfbef() {
  TbfProc* t = tbf();
  ModuleContext* ctx = qor_module_context();
  t->mode = 1;
  t->errorMark = xerrmk();
  ParsedStatement* proc = tbf_proc_statement();
  // 2. The effect-list header, at the first statement after the procedure
  // statement, also when that statement had errors (a refused option): the
  // later statements' effects are still read as TABFIT reads them, where a
  // character variable is a factor, and draw no errors of their own.
  if (t->nameLen == 0 && proc != nullptr) {
    t->nameLen = slot_given(proc, kProcNamelen) ? static_cast<int32_t>(slot_number(proc->slots[kProcNamelen])) : 24;
    EffectListHeader* h = zefprsi(t->nameLen, 2);
    std::memcpy(&t->effects, h, sizeof t->effects);
    t->effects.first_head = nullptr;
    t->effects.first_tail = &t->effects.first_head;
    t->effects.head = nullptr;
    t->effects.tail = &t->effects.head;
    ctx->effect_list = &t->effects;
  }
  if (ctx->parse_code != 0 || t->stop) return 0;
  const auto* token = static_cast<const TokenRecord*>(xttkcur(xtanch()));
  const char* k = token != nullptr && token->text != nullptr ? token->text : "";
  // 3. A MODEL statement while one is in force (or was refused).
  if (std::strncmp(k, "MODEL", 5) == 0 && (t->model != nullptr || t->modelUnusable) && proc != nullptr) {
    t->effects.head = nullptr;
    t->effects.tail = &t->effects.head;
    t->effects.first_head = nullptr;
    t->effects.first_tail = &t->effects.first_head;
    t->effects.reserved4 = t->effects.n_effects = 0;
    t->effects.reserved32 = t->effects.reserved34 = 0;
    t->modelUnusable = 0;
    if (t->runDone && t->input != nullptr) {
      xopnt2(t->input);
      t->varsSetUp = 0;
      t->readData = 1;
    }
    if (t->model != nullptr) {
      replaced("MODEL", 5);
      t->model = nullptr;
    }
    if (t->restrictPending) {
      replaced("RESTRICT", 8);
      t->restrictPending = 0;
      t->restrict = nullptr;
    }
    reduce_effect_variables(t, proc);
    ctx->effect_list = &t->effects;
  }
  // 4. Lists of the procedure statement that a new statement replaces.
  struct ListKind {
    const char* word;
    int compare;
    int slot;
    int length;
  };
  static const ListKind kLists[] = {{"DIRECT", 6, kProcDirect, 6},
                                    {"WEIGHT", 6, kProcWeight, 6},
                                    {"POPULATION", 6, kProcPopulation, 10},
                                    {"BY", 2, kProcBy, 2}};
  t->listSlot = -1;
  for (const ListKind& l : kLists) {
    if (std::strncmp(k, l.word, static_cast<size_t>(l.compare)) != 0 ||
        (l.compare == 2 && k[2] != '\0') || proc == nullptr)
      continue;
    if (slot_count(proc->slots[l.slot]) > 0) {
      replaced(l.word, l.length);
      set_slot_count(proc->slots[l.slot], 0);
    }
    // After a RUN group the data are read again with the new list, also
    // when the statement is the first of its kind.
    if (t->runDone && t->input != nullptr) {
      xopnt2(t->input);
      t->varsSetUp = 0;
      t->readData = 1;
    }
    if (l.slot == kProcDirect) t->directGiven = 1;
    t->listSlot = l.slot;
  }
  // 5. The effect variables before a response-design statement.
  if (design_keyword(k) && proc != nullptr) t->savedEffectVars = slot_count(proc->slots[kProcEffectVars]);
  // 6. RESTRICT.
  if (std::strncmp(k, "RESTRICT", 8) == 0) {
    if (t->restrictPending)
      replaced("RESTRICT", 8);
    else
      t->restrictPending = 1;
  }
  ctx->undo_state = -1;
  return 0;
}

int tbfaft() {
  TbfProc* t = tbf();
  ModuleContext* ctx = qor_module_context();
  t->mode = 1;
  const int32_t before = t->rc;
  t->rc = std::max(t->rc, static_cast<int32_t>(ctx->parse_code));
  if (ctx->undo_state < -1) t->stop = 1;
  if (t->stop) return 0;
  auto* cur = static_cast<ParsedStatement*>(ctx->cur_stmt);
  ParsedStatement* proc = tbf_proc_statement();
  // 2. A statement with errors is taken back. A successful take-back forgets
  // the statement's own code, not the codes of earlier groups.
  if (ctx->parse_code != 0) {
    const int32_t code = ctx->parse_code;
    t->statementError = 1;
    if (keyword_is(cur, "MODEL")) {
      t->model = nullptr;
      t->modelUnusable = 1;
    }
    if (cur != nullptr && design_keyword(cur->keyword)) {
      t->effects.head = nullptr;
      t->effects.tail = &t->effects.head;
    }
    if (tbf_undo(t, ctx) == 0) {
      ctx->parse_code = 0;
      t->rc = before;
      t->setAsideCode = std::max(t->setAsideCode, code);
    } else {
      t->stop = 1;
    }
    return 0;
  }
  // 3. The RUN group's anchor.
  if (!t->pending) {
    t->anchor = t->lastStatement != nullptr ? t->lastStatement : proc;
    t->pending = 1;
  }
  if (cur != proc) t->lastStatement = cur;
  if (cur == nullptr) return 0;
  // 4. The procedure statement.
  if (cur == proc && t->input == nullptr) {
    if (!slot_given(cur, kProcData) || cur->slots[kProcData].list == nullptr) {
      xpmlog(232, 1);
      xexit(kExitStatement, 0);
    }
    t->input = cur->slots[kProcData].list;
    std::memset(&t->request, 0, sizeof t->request);
    t->request.handle = static_cast<HostDataSet*>(t->input);
    xvallv(t->input);
    xvsele(t->input);
  }
  // 5. REPEATED, FACTORS, LOGLIN.
  if (design_keyword(cur->keyword)) {
    const int now = proc != nullptr ? slot_count(proc->slots[kProcEffectVars]) : 0;
    if (t->model != nullptr && now > t->savedEffectVars) {
      std::memcpy(t->stmtName, design_name(cur), 8);
      // The statement is refused with a WARNING: this RUN group runs
      // nothing (232/66), and the other groups and their data sets stay.
      xpmlog(232, 63, wzstrip(t->stmtName, 8), t->stmtName);
      xpmlog(232, 64, wzstrip(t->stmtName, 8), t->stmtName);
      t->statementError = 1;
      t->setAsideCode = std::max(t->setAsideCode, static_cast<int32_t>(kExitOption));
      set_slot_count(proc->slots[kProcEffectVars], static_cast<int16_t>(t->savedEffectVars));
      return 0;
    }
    if (t->design != nullptr && !t->dropReported) {
      const int kinds = t->repeatedGiven + t->loglinGiven + t->factorsGiven;
      if (kinds == 1)
        replaced(t->designName, wzstrip(t->designName, 8));
      else if (kinds == 3)
        xpmlog(232, 169);
      else if (t->repeatedGiven && t->loglinGiven)
        xpmlog(232, 65);
      else if (t->repeatedGiven && t->factorsGiven)
        xpmlog(232, 167);
      else if (kinds == 2)
        xpmlog(232, 168);
      if (t->restrictPending) {
        replaced("RESTRICT", 8);
        t->restrictPending = 0;
        t->restrict = nullptr;
      }
    }
    if (t->designDropped) {
      if (!t->dropReported) replaced(t->designName, wzstrip(t->designName, 8));
      t->designDropped = 0;
    }
    std::memcpy(t->designName, design_name(cur), 8);
    if (keyword_is(cur, "REPEAT")) t->repeatedGiven = 1;
    else if (keyword_is(cur, "FACTO")) t->factorsGiven = 1;
    else t->loglinGiven = 1;
    t->design = cur;
    t->redo = 1;
    t->dropReported = 0;
  }
  // 6. MODEL.
  if (keyword_is(cur, "MODEL")) {
    t->model = cur;
    t->readData = 1;
    t->varsSetUp = 0;
    t->readF = stmt_flag(cur, kReadF);
    if (t->readF) {
      t->lastEvent = t->mode;
      return 0;
    }
    // A MODEL statement refused here is taken back and ends only its RUN
    // group, which runs nothing (232/66): its ERROR is set aside, and its
    // code is the step's only when no RUN group produced results.
    auto refuse = [&](int message, int code) {
      xpmlog(232, message);
      xerrsa(t->errorMark);
      tbf_undo(t, ctx);
      t->model = nullptr;
      t->modelUnusable = 1;
      t->statementError = 1;
      t->setAsideCode = std::max(t->setAsideCode, static_cast<int32_t>(code));
      return 0;
    };
    if (stmt_flag(cur, kNogls) && stmt_flag(cur, kGls)) return refuse(184, kExitOption);
    if (slot_count(cur->slots[kModelResponse]) > 1) return refuse(5, kExitStatements);
    ParsedEffect* resp = slot_count(cur->slots[kModelResponse]) > 0 ? effects_of(cur, kModelResponse)[0] : nullptr;
    if (resp != nullptr && resp->effect_index == 3765 && proc != nullptr) {
      t->designDropped = 1;
      drop_design_variables(t, proc, cur);
    }
    if (resp != nullptr && (resp->cont_count > 0 || resp->nested_count > 0 || resp->valued_count > 0))
      return refuse(6, kExitOption);
    // Each response variable is one dimension of the response table: a
    // variable crossed with itself would count a dimension that has no
    // variable record.
    if (resp != nullptr)
      for (int i = 0; i < resp->crossed_count; ++i)
        for (int j = 0; j < i; ++j)
          if (resp->crossed_list[i] == resp->crossed_list[j]) return refuse(237, kExitStatements);
    t->directGiven = 0;
  }
  // 7. RESTRICT.
  if (keyword_is(cur, "RESTRICT")) {
    t->restrict = cur;
    if (!check_restrict(cur)) {
      // Refused with a WARNING, as a LOGLIN statement above.
      xpmlog(232, 64, 8, "RESTRICT");
      t->statementError = 1;
      t->setAsideCode = std::max(t->setAsideCode, static_cast<int32_t>(kExitStatements));
      t->restrict = nullptr;
      t->restrictPending = 0;
      return 0;
    }
    t->redo = 1;
  }
  // 8. RESPONSE.
  if (keyword_is(cur, "RESP")) {
    if (slot_given(cur, kRespOut)) ++t->outCount;
    if (slot_given(cur, kRespOutest)) ++t->outestCount;
  }
  t->lastEvent = t->mode;
  return 0;
}
