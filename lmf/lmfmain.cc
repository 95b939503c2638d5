// The procedure main of LMF and JOVRA and its RUN-group frame: the
// procedure record, the statement callbacks with the take-back of failing
// statements in interactive mode, the full pass over BY groups and
// missing-value patterns, the interactive continuation and the end.
#include "lmf/lmfmain.h"

#include <cstring>
#include <string>

#include "classlib/xsparse.h"
#include "frame/effdup.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "lmf/lmfg.h"
#include "lmf/lmfinit.h"
#include "lmf/lmfout.h"
#include "lmf/lmfint.h"
#include "lmf/lmfpars.h"
#include "lmf/lmfutop.h"
#include "classlib/zefprsi.h"
#include "lmf/zgmbldi.h"

namespace {

StatementHooks g_hooks{};

bool name_is(const char* name, const char* word) { return name != nullptr && std::strcmp(name, word) == 0; }

ParsedStatement* run_pass(LmfState* s, ParsedStatement* first, int mode) {
  s->notInPass = 0;
  ParsedStatement* last = lmfpars(first, mode);
  s->notInPass = 1;
  return last;
}

// List of the procedure statement that a list statement adds to (the BY
// list is 0).
int list_kind_of(const char* name) {
  if (name_is(name, "BY")) return 0;
  if (name_is(name, "ABSORB")) return 9;
  if (name_is(name, "CLASS") || name_is(name, "CLASSES")) return 2;
  if (name_is(name, "FREQ") || name_is(name, "FREQUENCY")) return 5;
  if (name_is(name, "ID")) return 7;
  if (name_is(name, "WEIGHT") || name_is(name, "WEIGHTS")) return 6;
  return -1;
}

// The last statement of the chain that starts at first.
ParsedStatement* chain_end(ParsedStatement* first) {
  ParsedStatement* last = first;
  while (last != nullptr && last->next != nullptr) last = last->next;
  return last;
}

// The keyword of a statement, without its blank padding.
std::string keyword_of(const ParsedStatement* st) {
  std::string k(st->keyword, sizeof st->keyword);
  k.erase(k.find_last_not_of(std::string(" \0", 2)) + 1);
  return k;
}

// After a full pass over the BY groups and patterns, the statements
// submitted later are not run: the log says which (they were dropped with
// only the note that interactivity is disabled).
void refuse_later_statements(LmfState* s, bool byGroups) {
  if (s->pendingStmt == nullptr) return;
  std::string names;
  for (const ParsedStatement* st = s->pendingStmt->next; st != nullptr; st = st->next) {
    if (!names.empty()) names += ", ";
    names += keyword_of(st);
  }
  s->pendingStmt = chain_end(s->pendingStmt);
  if (!names.empty()) xpmlog(172, byGroups ? 422 : 423, names.c_str());
}

// One fit per missing-value pattern of the current BY group.
void pattern_loop(LmfState* s, ParsedStatement* proc) {
  GmDesign& d = s->design;
  s->passStatus = 0;
  for (zgmpsli(&d); zgmpslc(&d); zgmpsln(&d)) {
    void* group = nullptr;
    if (d.patternCount > 1 && s->otbManager != nullptr) {
      OtbArgument g[] = {otb_address(144, kOtbObject, nullptr),
                         otb_address(138, kOtbHandle, otbtxts("MissPattern%d", 13, static_cast<int>(d.pattern))),
                         otb_address(288, kOtbHandle, otbtxt("MissPattern", 11)), otb_bool(286, true),
                         otb_address(296, kOtbHandle, otbmsgs(172, 343, static_cast<int>(d.pattern))),
                         otb_int(437, d.pattern)};
      qor_otb_call(s->otbManager, kOtbGroup, 6, g);
      group = g[0].value.address;
    }
    s->contrastCount = s->estimateCount = s->testCount = 0;
    s->contrastTableCount = s->estimateTableCount = s->testTableCount = 0;
    s->runState = 3;
    run_pass(s, proc, 3);
    if (d.utilFile != nullptr) xcpoint(d.utilFile, 0);
    for (int f = kFitFile; f <= kSSFile; ++f)
      if (s->utilFiles[f] != nullptr) xcpoint(s->utilFiles[f], 0);
    if (s->abase != nullptr) {
      vmfree_handler(s->taskPool, s->abase, -1, 4);
      s->abase = nullptr;
      s->abaseSize = 0;
    }
    if (group != nullptr) qor_otb_release(group);
  }
}

// True once a RUN group has run. A statement refused after that (a second
// MODEL, a statement LMF does not know, an effect or variable it cannot
// find) is set aside alone, in batch use as interactively: the model fitted
// stays, and so do the earlier RUN groups' tables and data sets. Before any
// RUN nothing has run, and a refusal in batch use fails the step.
bool ran_group(const LmfState* s) { return s->pendingStmt != nullptr || s->runState == 4; }

}  // namespace

int lmf() {
  HostControlBlock* gcb = v_global_gcb_anchor;
  auto* s = static_cast<LmfState*>(vmalcp_handler(gcb->task_handler, sizeof(LmfState), 0x1002));
  if (s == nullptr) {
    xmemmsg(xmemdef());
    xexit(kExitMemory, 0);
  }
  lmf_set_state(s);
  if (gcb->task != nullptr && gcb->task->run != nullptr && gcb->task->run->proc != nullptr)
    gcb->task->run->proc->run_record = s;
  s->taskPool = xmpoolc(0, 1024, 0x1000);
  if (s->taskPool == nullptr) {
    xmemmsg(1024);
    xexit(kExitMemory, 0);
  }
  s->design.procPool = s->taskPool;
  s->pendingStmt = nullptr;
  s->modelGiven = 0;

  g_hooks = StatementHooks{};
  g_hooks.quit = &lmfquit;
  g_hooks.after_statement = &lmffix;
  g_hooks.statement_begins = &lmfchk;
  g_hooks.run = &lmfrun;
  g_hooks.take_back_first = &lmfwhe;
  g_hooks.take_back_second = &lmfwhe;
  s->beforeData = 1;
  s->notInPass = 1;
  xowgate(reinterpret_cast<void*>(&lmfwchk));

  s->testCount = s->estimateCount = s->contrastCount = 0;
  s->modelSeen = 0;
  s->runState = 0;
  s->nameLen = 0;
  s->listKind = -1;
  s->design.pattern = 1;
  s->weightNameWidth = s->freqNameWidth = s->depNameWidth = 8;

  void* info = nullptr;
  const char* procName = "LMF";
  if (wtinfo(1, &info) == 0 && info != nullptr && static_cast<TaskInfo*>(info)->procedure != nullptr)
    procName = static_cast<TaskInfo*>(info)->procedure;
  double interactive = 0;
  if (xyrngef("INTERACTIVE", 11, 0, 0, 516, &interactive, 0, 0) == 0) s->interactive = static_cast<int32_t>(interactive);
  xobinit(&s->otbRoot, 0);
  s->otbManager = nullptr;
  s->grammar = std::strncmp(procName, "LMF", 3) == 0 ? lmfg() : lmfang();
  return xsparse(s->grammar, &g_hooks);
}

int lmfquit() {
  lmfdo(0);
  return 0;
}

int lmfrun() {
  lmfdo(2);
  return 0;
}

int lmfchk() {
  LmfState* s = lmf_state();
  ModuleContext* ctx = qor_module_context();
  if (ctx->undo_state != -2) ctx->undo_state = -1;
  s->listKind = -1;
  const auto* token = static_cast<const TokenRecord*>(xttkcur(xtanch()));
  const char* keyword = token != nullptr && token->text != nullptr ? token->text : "";
  HostMemHandler* h = v_global_gcb_anchor->task_handler;
  if (s->stmtName != nullptr) vmfree_handler(h, s->stmtName, -1, 4);
  const size_t n = std::strlen(keyword);
  s->stmtName = static_cast<char*>(vmalcp_handler(h, n + 1, 0x1004));
  if (s->stmtName != nullptr) {
    std::memcpy(s->stmtName, keyword, n);
    s->stmtName[n] = '\0';
  }
  if (name_is(keyword, "MODEL")) {
    if (s->modelSeen == 0) {
      s->modelSeen = 1;
    } else {
      xpmlog(172, 38);
      s->modelSeen = 2;
    }
  }
  const int kind = list_kind_of(keyword);
  if (kind >= 0) {
    s->listKind = kind;
    const ParsedStatement* proc = lmf_proc_statement();
    if (proc != nullptr) s->listCount = slot_count(proc->slots[kind]);
  }
  if (s->modelSeen == 2) {
    s->modelSeen = 1;
    return 1;
  }
  return 0;
}

int lmffix() {
  LmfState* s = lmf_state();
  ModuleContext* ctx = qor_module_context();
  if (ctx->parse_code != 0) {
    xttksp(s->grammar != nullptr ? s->grammar->trace : nullptr, 1, 0);
    if (name_is(s->stmtName, "MODEL")) {
      if (auto* header = static_cast<EffectListHeader*>(ctx->effect_list)) {
        header->head = nullptr;
        header->tail = &header->head;
        header->n_effects = 0;
      }
      if (ParsedStatement* proc = lmf_proc_statement()) set_slot_count(proc->slots[1], 0);
      auto* failed = static_cast<ParsedStatement*>(ctx->cur_stmt);
      if (failed != nullptr && std::strncmp(failed->keyword, "MODEL", 5) == 0) {
        set_slot_count(failed->slots[4], 0);
        set_slot_count(failed->slots[5], 0);
      }
      s->modelSeen = 0;
    }
    if (myundo(ctx, 1, ran_group(s)) == 0) ctx->parse_code = 0;
    return 0;
  }
  if (s->nameLen == 0) {
    const ParsedStatement* proc = lmf_proc_statement();
    s->nameLen = proc != nullptr && proc->slots[16].state ? static_cast<int32_t>(slot_number(proc->slots[16])) : 20;
    s->alpha = proc != nullptr && proc->slots[13].state ? slot_number(proc->slots[13]) : 0.05;
    zefprsi(s->nameLen, 1);
  }
  if (name_is(s->stmtName, "MODEL")) s->modelGiven = 1;
  ParsedStatement* proc = lmf_proc_statement();
  // A list statement (BY, CLASS, FREQ, WEIGHT, ID, ABSORB) after the model
  // was fitted would change a fit that is already made, and the later
  // statements would read a design the fit does not have (an ABSORB made
  // LSMEANS and OUTPUT refuse, a WEIGHT was ignored without a word): it is
  // taken back with a warning that says so.
  const bool fitted = ran_group(s);
  if (fitted && proc != nullptr && s->listKind >= 0 && slot_count(proc->slots[s->listKind]) != s->listCount) {
    set_slot_count(proc->slots[s->listKind], static_cast<int16_t>(s->listCount > 0 ? s->listCount : 0));
    xpmlog(172, 424, s->stmtName != nullptr ? s->stmtName : "");
  }
  if (proc != nullptr) qor_drop_repeated_variables(proc->slots[2]);
  return 0;
}

int lmfwhe() {
  LmfState* s = lmf_state();
  ModuleContext* ctx = qor_module_context();
  if (ctx->parse_code != 0 && myundo(ctx, 1, ran_group(s)) == 0) ctx->parse_code = 0;
  return 0;
}

int myundo(ModuleContext* ctx, int report, bool batchToo) {
  LmfState* s = lmf_state();
  if ((s->interactive == 0 && !batchToo) || ctx->undo_state < -1) return 1;
  if (ctx->parse_code == 2001) {
    ctx->undo_state = -2;
    return 1;
  }
  if (!(ctx->parse_code == 3000 && ctx->undo_state == -1)) {
    auto* cur = static_cast<ParsedStatement*>(ctx->cur_stmt);
    auto* proc = static_cast<ParsedStatement*>(ctx->stmt_list);
    if (cur == nullptr) {
      xpmlog(211, 1);
      xexit(kExitStatements, 0);
    }
    if (cur == proc || proc == nullptr) {
      // A list statement adds to the procedure statement's record: the
      // host clears list_stmt when the statement ends, so the list kind
      // noted when it began tells it from the procedure statement itself.
      if (ctx->list_stmt == 0 && s->listKind < 0) {
        zstmtfr(ctx, cur);
        ctx->undo_state = -2;
        return 1;
      }
      if (proc != nullptr && s->listKind >= 0)
        set_slot_count(proc->slots[s->listKind], static_cast<int16_t>(s->listCount > 0 ? s->listCount : 0));
    } else {
      zstmtfr(ctx, cur);
    }
  }
  if (report) xpmlog(211, 2);
  return 0;
}

int lmfwchk() {
  const LmfState* s = lmf_state();
  return s->notInPass == 0 ? 1 : s->beforeData;
}

void lmfdo(int mode) {
  LmfState* s = lmf_state();
  ModuleContext* ctx = qor_module_context();
  GmDesign& d = s->design;
  const bool quit = mode == 0;
  if (ctx->parse_code != 0) {
    if (quit) lmfterm(ctx->parse_code);
    return;
  }
  ParsedStatement* proc = lmf_proc_statement();
  if (proc == nullptr) {
    if (quit) lmfterm(0);
    return;
  }
  // Without a MODEL statement there is nothing to analyse: say so, and end
  // the step as failed rather than print nothing.
  if (s->modelSeen == 0) {
    xpmlog(172, 405);
    lmfterm(kExitOption);
  }
  const bool byGroups = slot_count(proc->slots[0]) > 0;
  bool fullPass = byGroups || d.patternCount >= 2;
  if (!fullPass) {
    // Interactive continuation: the statements after the last one processed.
    if (s->pendingStmt == nullptr) s->pendingStmt = proc;
    if (s->pendingStmt->next != nullptr) {
      s->runState = 0;
      ParsedStatement* last = run_pass(s, s->pendingStmt->next, 0);
      if (last != nullptr) s->pendingStmt = last;
    }
    if (d.patternCount <= 1) {
      if (quit) lmfterm(ctx->parse_code);
      return;
    }
    // Several patterns: the fit of each pattern and any further BY groups.
    pattern_loop(s, proc);
    while (xbynext(d.dataSet) > 0) {
      s->runState = 2;
      s->passStatus = 0;  // a new group: an earlier group set aside does not skip it
      run_pass(s, proc, 2);
      pattern_loop(s, proc);
    }
    s->pendingStmt = chain_end(proc);
    if (quit) lmfterm(ctx->parse_code);
    s->runState = 4;
    return;
  }
  if (s->runState == 4) {
    // A RUN or QUIT after the full pass: what was submitted since is not run.
    const bool later = s->pendingStmt != nullptr && s->pendingStmt->next != nullptr;
    refuse_later_statements(s, byGroups);
    if (!quit && !later) xpmlog(172, byGroups ? 1 : 227);
    if (quit) lmfterm(ctx->parse_code);
    return;
  }
  if (!quit) xpmlog(172, byGroups ? 1 : 227);
  if (s->runState != 0) return;
  s->runState = 1;
  run_pass(s, proc, 1);
  s->runState = 2;
  bool anyGroup = false;
  while (d.dataSet != nullptr && xbynext(d.dataSet) > 0) {
    anyGroup = true;
    s->runState = 2;
    s->passStatus = 0;  // a new group: an earlier group set aside does not skip it
    run_pass(s, proc, 2);
    pattern_loop(s, proc);
  }
  // An empty input data set has no BY group, and BY groups that each lack a
  // usable observation leave nothing analysed: the step fails. One such group
  // among others was skipped with its own warning.
  if (d.dataSet != nullptr && !s->noDataNoted && (!anyGroup || (byGroups && !s->groupAnalysed))) xpmlog(172, 17);
  s->pendingStmt = chain_end(proc);
  // Every BY group with data set aside by its fit: nothing was analysed.
  if (byGroups && s->groupsWithData > 0 && s->groupsSetAside >= s->groupsWithData) {
    xpmlog(172, 428);
    lmfterm(kExitOption);
  }
  if (quit) lmfterm(ctx->parse_code);
  s->runState = 4;
}

void lmfterm(int code) {
  LmfState* s = lmf_state();
  if (s != nullptr) lmfout_notes();
  const ModuleContext* ctx = qor_module_context();
  if (ctx != nullptr && ctx->exit_trace) xpslog("calling xexit, code = %d", code);
  xexit(code, 0);
}
