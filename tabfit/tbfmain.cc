// The TABFIT procedure main and its RUN-group frame: the procedure record,
// the statement hooks handed to the parse driver, the RUN-group step over
// the BY groups, the clean-up after each analysis and the end of the
// procedure. The statement checks are in tbfstmt.cc, one RUN group of one
// BY group in tbfexec.cc.
#include "tabfit/tbfmain.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "classlib/xsparse.h"
#include "frame/dsserv.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "tabfit/tabfitg.h"
#include "tabfit/tbfexec.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfstmt.h"

namespace {

TbfProc* g_proc = nullptr;
StatementHooks g_hooks{};

// A pool of the run (block size 1024, cleared blocks); 1016 ends the
// procedure when it cannot be made.
HostMemHandler* make_pool(TbfProc* t) {
  HostMemHandler* pool = xmpoolc(0, 1024, 0x1006);
  if (pool == nullptr) {
    t->rc = std::max(t->rc, static_cast<int32_t>(kExitMemory));
    tbfexit(t);
  }
  return pool;
}

// A RUN group that ended without results leaves no data set: the OUT= and
// OUTEST= data sets of its RESPONSE statements are dropped (the data sets
// of those names stay as they were), and their slots are closed.
void discard_group_outputs(TbfProc* t) {
  for (ParsedStatement* s = t->anchor != nullptr ? t->anchor->next : nullptr; s != nullptr; s = s->next) {
    if (!keyword_is(s, "RESP")) continue;
    for (const int k : {static_cast<int>(tbfs::kRespOut), static_cast<int>(tbfs::kRespOutest)}) {
      if (!slot_given(s, k) || s->slots[k].list == nullptr) continue;
      auto* data = static_cast<HostDataSet*>(s->slots[k].list);
      xoclose(data, kDsCloseDiscard);
      for (auto [slots, cap] : {std::pair{t->outSlots, t->outCap}, std::pair{t->outestSlots, t->outestCap}})
        for (int i = 0; slots != nullptr && i < cap; ++i)
          if (slots[i].data == data) {
            slots[i].closed = 1;
            slots[i].writer = nullptr;
          }
    }
  }
}

}  // namespace

TbfProc* tbf() { return g_proc; }
void tbf_set(TbfProc* t) { g_proc = t; }

ParsedStatement* tbf_proc_statement() {
  const ModuleContext* ctx = qor_module_context();
  return ctx != nullptr ? static_cast<ParsedStatement*>(ctx->stmt_list) : nullptr;
}

void* tbf_alloc(HostMemHandler* pool, double bytes) {
  if (pool == nullptr || !(bytes >= 0) || bytes >= 2147483647.0) return nullptr;
  return vmalcp_handler(pool, static_cast<size_t>(bytes > 0 ? bytes : 1), 0x1006);
}

void* tbf_need(HostMemHandler* pool, double bytes) {
  void* block = tbf_alloc(pool, bytes);
  if (block == nullptr) {
    xmemmsg(0);
    TbfProc* t = tbf();
    t->failure = 1;
    t->rc = std::max(t->rc, static_cast<int32_t>(kExitMemory));
    tbfexit(t);
  }
  return block;
}

bool keyword_is(const ParsedStatement* s, const char* word) {
  const size_t n = std::strlen(word);
  return s != nullptr && std::strncmp(s->keyword, word, std::min<size_t>(n, 8)) == 0;
}

bool tbf_group_has(const TbfProc* t, const char* word) {
  for (const ParsedStatement* s = t->anchor != nullptr ? t->anchor->next : nullptr; s != nullptr; s = s->next)
    if (keyword_is(s, word)) return true;
  return false;
}

int tbf_call(void* object, int method, int count, OtbArgument* args) {
  const int rc = wobmth(object, nullptr, method, count, args);
  if (rc < 0) {
    xprrlog(0, rc);
    xexit(kExitSetup, 0);
  }
  return rc;
}

void tbf_field(char* field, int width, const char* text, int length) {
  if (width <= 0) return;
  std::memset(field, ' ', static_cast<size_t>(width));
  if (text != nullptr && length > 0) std::memcpy(field, text, static_cast<size_t>(std::min(length, width)));
}

void tbfmain() {
  TbfProc record;
  std::memset(&record, 0, sizeof record);
  TbfProc* t = &record;
  tbf_set(t);
  HostControlBlock* gcb = v_global_gcb_anchor;
  if (gcb->task != nullptr && gcb->task->run != nullptr && gcb->task->run->proc != nullptr)
    gcb->task->run->proc->run_record = t;
  t->groupCounter = 1;
  g_hooks = StatementHooks{};
  g_hooks.quit = &tbfquit;
  g_hooks.after_statement = &tbfaft;
  g_hooks.statement_begins = &tbfbef;
  g_hooks.run = &tbfrun;
  g_hooks.reserved20[2] = &tbfnot;
  g_hooks.take_back_first = &tbfskip;
  g_hooks.take_back_second = &tbfnot;
  xsparse(tabfitg(), &g_hooks);
  tbfexit(t);
}

int tbfquit() {
  TbfProc* t = tbf();
  t->mode = 0;
  tbfdo(t);
  t->lastEvent = t->mode;
  return 0;
}

int tbfrun() {
  TbfProc* t = tbf();
  t->mode = 2;
  tbfdo(t);
  t->lastEvent = t->mode;
  return 0;
}

int tbfnot() {
  tbf()->lastEvent = 3;
  return 0;
}

int tbfskip() {
  TbfProc* t = tbf();
  ModuleContext* ctx = qor_module_context();
  t->lastEvent = 3;
  // The host skipped a statement whole (it is no statement of TABFIT): it
  // made no record, so there is nothing to take back. Its RUN group runs
  // nothing (232/66), and the statements that follow are taken as they
  // come; left standing, its code would take each of them back.
  if (ctx->parse_code != 0 && !t->stop) {
    t->setAsideCode = std::max(t->setAsideCode, static_cast<int32_t>(ctx->parse_code));
    t->statementError = 1;
    ctx->parse_code = 0;
  }
  return 0;
}

void tbfdo(TbfProc* t) {
  ModuleContext* ctx = qor_module_context();
  const bool quit = t->mode == 0;
  // 1. A statement of the group failed: nothing runs.
  if (t->statementError != 0 || ctx->parse_code != 0) {
    t->rc = std::max(t->rc, static_cast<int32_t>(ctx->parse_code));
    if (quit) tbfexit(t);
    if (t->stop) return;
    xpmlog(232, 66);
    ctx->parse_code = 0;
    t->statementError = 0;
    return;
  }
  // 2. QUIT right after RUN.
  if (quit && t->lastEvent == 2) tbfexit(t);
  // 3. Pools.
  if (t->groupPool == nullptr) t->groupPool = make_pool(t);
  if (t->procPool == nullptr) t->procPool = make_pool(t);
  // 4. The output manager and the procedure's title.
  ParsedStatement* proc = tbf_proc_statement();
  if (t->model != nullptr)
    t->printing = !stmt_flag(t->model, 1) && !(proc != nullptr && stmt_flag(proc, 21));
  if (t->printing && !t->managerMade) {
    t->managerMade = 1;
    xobinit(&t->otbRoot, 0);
    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7),
                        otb_address(144, kOtbObject, nullptr), otb_int(383, 232)};
    const int rc = wobmth(t->otbRoot, nullptr, kOtbCreate, 4, mk);
    if (rc < 0) xexit(rc, 0);
    t->manager = mk[2].value.address;
    OtbArgument title[] = {otb_int(440, 1), otb_bool(2558, true), otb_int(148, -1),
                           otb_address(577, kOtbHandle, otbmsg(0, 108))};
    tbf_call(t->manager, kOtbTitle, 4, title);
  }
  // 5. Without BY variables: the pending statements, once. A RUN group
  // that fails ends alone: its ERRORs are set aside with a WARNING, and
  // the other RUN groups' tables and data sets stay. Its code is the
  // step's when no RUN group produced results (tbfexit).
  if (proc == nullptr || slot_count(proc->slots[0]) == 0) {
    if (t->pending) {
      const int mark = xerrmk();
      const int32_t results = t->groupsWithResults;
      const int code = tbfexec(t);
      if (code != 0) {
        xerrsa(mark);
        // The other RUN groups keep their results only when some produced any.
        xpmlog(232, results > 0 ? 241 : 242, code);
        t->setAsideCode = std::max(t->setAsideCode, static_cast<int32_t>(code));
        t->groupsWithResults = results;
        discard_group_outputs(t);
      }
    }
    if (quit) tbfexit(t);
    t->runDone = 1;
    t->pending = 0;
    return;
  }
  // 6. With BY variables: every group once, then the end.
  t->firstGroupRead = 1;
  if (t->mode == 2) xpmlog(232, 15);
  while (t->input != nullptr && xbynext(t->input) > 0) {
    ++t->byGroups;
    if (t->printing && t->manager != nullptr) tbf_call(t->manager, kOtbSection, 0, nullptr);
    t->readData = 1;
    t->rc = std::max(t->rc, tbfexec(t));
  }
  tbfexit(t);
}

void tbffree(TbfProc* t) {
  if (t->groupPool != nullptr) xmpoold(t->groupPool);
  t->groupPool = nullptr;
  TbfModel& m = t->m;
  m.responseDesign = nullptr;
  m.design = m.designScratch1 = m.designScratch2 = nullptr;
  m.F = m.Fscratch = nullptr;
  m.wstar = nullptr;
  m.status = nullptr;
  m.p = nullptr;
  m.H = m.Hscratch = nullptr;
  m.parmNames = nullptr;
  m.labels = m.labelsLeft = nullptr;
  m.predCov = nullptr;
  m.centredRef = m.centredCov = nullptr;
  m.centredMargin = nullptr;
  m.centredBeta = nullptr;
  m.centredSolution = 0;
  for (int k = t->r; k < t->varCount; ++k) t->vars[k].indicator = nullptr;
  t->groupPool = make_pool(t);
}

void tbfexit(TbfProc* t) {
  if (t->procPool != nullptr) xmpoold(t->procPool);
  t->procPool = nullptr;
  if (t->groupPool != nullptr) xmpoold(t->groupPool);
  t->groupPool = nullptr;
  // Statements and RUN groups that were refused alone fail the step when
  // nothing else produced results: a step that ran nothing is no warning.
  int32_t code = t->rc;
  if (code == 0 && t->groupsWithResults == 0) code = t->setAsideCode;
  xexit(code, 0);
}
