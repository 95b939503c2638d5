// One RUN group of TABFIT in one BY group: checks that a model can run, sets
// up the variables of the MODEL statement in force (tbfinit), opens the
// output group of a new model, reads the data into profiles (tbfread) and
// prints them, then runs one analysis per RESPONSE statement of the group,
// or repeats the last one, or only tests the group's CONTRAST statements.
#include "tabfit/tbfexec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame/services.h"
#include "frame/strings.h"
#include "frame/wobmth.h"
#include "frame/dsserv.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmain.h"
#include "tabfit/tbfread.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;

namespace {


// The OUT= or OUTEST= slots of a RUN group: one per RESPONSE statement that
// names the data set.
void grow_slots(TbfProc* t, int32_t& count, int32_t& cap, int32_t& last, TbfOutSlot*& slots) {
  if (count <= cap) return;
  if (cap == 0 && slots == nullptr) {
    slots = static_cast<TbfOutSlot*>(tbf_need(t->procPool, sizeof(TbfOutSlot) * static_cast<double>(count)));
    cap = count;
    last = count - 1;
  } else {
    const int32_t n = count - cap;
    last = n - 1;
    if (n > cap) {
      slots = static_cast<TbfOutSlot*>(tbf_need(t->procPool, sizeof(TbfOutSlot) * static_cast<double>(count)));
      cap = n;
    } else {
      std::memset(slots, 0, sizeof(TbfOutSlot) * static_cast<size_t>(cap));
    }
  }
  count = cap;
}

// One analysis: set-up, then the driver unless the set-up failed; the
// analysis pool is renewed afterwards.
int analyse(TbfProc* t, ParsedStatement* response, int ordinal, int rerun, int* code) {
  if (ordinal > 1 && t->printing && t->manager != nullptr) tbf_call(t->manager, kOtbSection, 0, nullptr);
  if (t->readF) xbyrwnd(t->input, 'B');
  int rc = tbfset(t, response, ordinal, rerun);
  t->modelUnusable = rc != 0;
  const bool outputs = response != nullptr && (slot_given(response, kRespOut) || slot_given(response, kRespOutest));
  if (!t->printing && !outputs) {
    // Nothing would be printed or written: this analysis is skipped, the
    // later ones of the group still run.
    xpmlog(232, 185);
    t->lastResponse = response;
    tbffree(t);
    return 0;
  }
  if (rc == 0) rc = tbfstat(t, response);
  if (rc == 0) ++t->groupsWithResults;
  t->lastResponse = response;
  tbffree(t);
  *code = std::max(*code, rc);
  return rc;
}

// The statements after the RUN group's anchor, in order.
template <typename F>
void each_group_statement(const TbfProc* t, F f) {
  for (ParsedStatement* s = t->anchor != nullptr ? t->anchor->next : nullptr; s != nullptr; s = s->next) f(s);
}

}  // namespace

int tbfexec(TbfProc* t) {
  if (t->readData) t->redo = 1;
  if (t->model == nullptr) {
    // A refused MODEL statement leaves none in force, not even the one it
    // replaced: say so, as the note that it was replaced came first.
    xpmlog(232, t->modelUnusable ? 243 : 4);
    return kExitStatements;
  }
  if (t->directGiven && !stmt_flag(t->model, kReadF)) {
    xpmlog(232, 67);
    return kExitStatements;
  }
  if (!t->firstGroupRead) {
    xbynext(t->input);
    t->firstGroupRead = 1;
  }
  if (!t->varsSetUp) {
    const int rc = tbfinit(t);
    if (rc != 0) return rc;
    t->varsSetUp = 1;
  }
  // A MODEL statement in the group starts a new model.
  bool newModel = false;
  each_group_statement(t, [&](ParsedStatement* s) {
    if (keyword_is(s, "MODEL")) {
      t->mlRequest = static_cast<uint8_t>(t->mlRequest + 10);
      newModel = true;
    }
  });
  if (t->byGroups == 0 && newModel) {
    if (t->groupCounter > 1 && t->modelGroup != nullptr) {
      qor_otb_release(t->modelGroup);
      t->modelGroup = nullptr;
    }
    char name[24];
    const int c = t->groupCounter;
    if (c < 1000)
      std::snprintf(name, sizeof name, "Model%d", c);
    else
      std::snprintf(name, sizeof name, "Model  *");
    if (t->printing && t->manager != nullptr) {
      OtbArgument g[] = {otb_address(144, kOtbObject, nullptr), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                         otb_bool(286, true), otb_address(288, kOtbHandle, otbtxt("Model", 5))};
      tbf_call(t->manager, kOtbGroup, 4, g);
      t->modelGroup = g[0].value.address;
    }
    ++t->groupCounter;
  }
  // A new MODEL response dropped the response-design statement.
  bool quietDrop = false;
  if (t->designDropped) {
    t->designDropped = 0;
    if (!t->dropReported) {
      xpmlog(232, 63, wzstrip(t->designName, 8), t->designName);
      xpmlog(232, 64, wzstrip(t->designName, 8), t->designName);
      xpmlog(232, 66);
      t->dropReported = 1;
      return 0;
    }
    quietDrop = true;
  }
  // LOGLIN effects name response variables only.
  if (const ParsedStatement* d = t->design;
      d != nullptr && slot_count(d->slots[kDesignNames]) == 0 && slot_count(d->slots[kDesignLevels]) == 0) {
    auto** e = slot_list<ParsedEffect*>(d, kDesignEffects);
    for (int k = 0; k < slot_count(d->slots[kDesignEffects]); ++k)
      for (int i = 0; i < e[k]->crossed_count; ++i)
        if (e[k]->crossed_list[i] >= t->r) {
          if (quietDrop) return 0;
          xpmlog(232, 63, wzstrip(t->designName, 8), t->designName);
          return kExitStatements;
        }
  }
  grow_slots(t, t->outCount, t->outCap, t->lastOutSlot, t->outSlots);
  grow_slots(t, t->outestCount, t->outestCap, t->lastOutestSlot, t->outestSlots);
  // The data.
  if (!t->readF && t->readData) {
    const int rc = tbfread(t);
    if (rc != 0) {
      const ParsedStatement* proc = tbf_proc_statement();
      if (proc == nullptr || slot_count(proc->slots[kProcBy]) == 0) xopnt2(t->input);
      return rc;
    }
    t->readData = 0;
    tbfprl1(t);
  }
  // The analyses.
  int code = 0;
  t->curOutSlot = 0;
  t->curOutestSlot = 0;
  int k = 0;
  each_group_statement(t, [&](ParsedStatement* s) {
    if (keyword_is(s, "RESP")) analyse(t, s, ++k, 0, &code);
  });
  if (k == 0 && t->redo) {
    k = 1;
    t->curOutSlot = t->lastOutSlot;
    t->curOutestSlot = t->lastOutestSlot;
    analyse(t, t->lastResponse, 1, 1, &code);
  }
  t->redo = 0;
  t->readData = 0;
  // A group of CONTRAST statements against the fit still held; a model whose
  // set-up failed holds none.
  if (code == 0 && k == 0 && t->modelUnusable && tbf_group_has(t, "CONT")) {
    xpmlog(232, 244);
    code = kExitStatements;
  }
  if (code == 0 && k == 0 && t->m.P != 0 && !t->modelUnusable && t->printing &&
      (!t->nogls || (t->mlRequest % 10 != 0 && t->m.defaultLogits)) && tbf_group_has(t, "CONT")) {
    code = tbfcont(t);
    if (code == 0) ++t->groupsWithResults;
  }
  return code;
}
