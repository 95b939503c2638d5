// The statement pass: the procedure options and the data pass at the MODEL
// statement, the design and the fit, then each later statement by the first
// three letters of its keyword; the univariate tables and the OUTPUT data
// set when they are due.
#include "lmf/lmfpars.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "lmf/lmfcon.h"
#include "lmf/lmfinit.h"
#include "lmf/lmfss.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmftabl.h"
#include "lmf/lmfxpx.h"
#include "lmf/zgmbldi.h"
#include "lmf/zlvknt.h"

namespace {

bool keyword_starts(const ParsedStatement* s, const char* prefix) {
  return std::strncmp(s->keyword, prefix, std::strlen(prefix)) == 0;
}

void trace(const LmfState* s, const char* text) {
  if (s->flags & 0x10) xpsout("%s", text);
}

// Appends st to a statement table; the count is that of the pass.
void table_add(int16_t* count, int16_t* capacity, ParsedStatement*** table, ParsedStatement* st, int newCount) {
  *count = static_cast<int16_t>(newCount - 1);
  if (newCount > *capacity) {
    const int cap = *capacity == 0 ? 10 : 2 * *capacity;
    void* grown = MyRealc(v_global_gcb_anchor->task_handler, *table, sizeof(ParsedStatement*) * static_cast<size_t>(*capacity),
                          sizeof(ParsedStatement*) * static_cast<size_t>(cap), 0x1006);
    if (grown == nullptr) {
      xmemmsg(xmemdef());
      xexit(kExitMemory, 0);
    }
    *table = static_cast<ParsedStatement**>(grown);
    *capacity = static_cast<int16_t>(cap);
  }
  (*table)[newCount - 1] = st;
  *count = static_cast<int16_t>(newCount);
}

// Index range of the statements of one kind added since the last tables.
struct Range {
  int first = -1, last = -1;
  void add(int index) {
    if (first < 0) first = index;
    last = index;
  }
};

struct Pass {
  uint8_t out = 0;
  int due = 1;
  Range contrasts, estimates, tests;
  std::vector<ParsedStatement*> outputs;  // the OUTPUT statements, in order

  // The pending tables before a statement with output of its own; the
  // ranges start afresh once they are printed.
  void print(LmfState*) {
    if (!(out & kOutFit)) return;
    ptabl(&out, due, contrasts.first, contrasts.last, estimates.first, estimates.last, tests.first, tests.last);
    contrasts = estimates = tests = Range{};
  }
};

int tables_due(const LmfState* s, const ParsedStatement* proc) {
  if (proc != nullptr && proc->slots[12].state == 4) return 1;
  return s->modelStatement != nullptr && stmt_flag(s->modelStatement, 19) ? 0 : 1;
}

// The warning that says a refused statement was skipped in interactive mode,
// beside the error that ends a batch run.
int skipped_twin(int number) {
  switch (number) {
    case 39: return 411;
    case 40: return 412;
    case 42: return 413;
    case 44: return 414;
    case 46: return 415;
    default: return 416;
  }
}

// A failing precondition: in interactive mode the statement is skipped (a
// warning: the step goes on), else the run ends (an error).
bool refuse(const LmfState* s, int number) {
  if (s->interactive) {
    xpmlog(172, skipped_twin(number));
    return true;
  }
  xpmlog(172, number);
  xexit(kExitOption, 0);
}

bool needs_model(const LmfState* s) { return s->modelStatement == nullptr && refuse(s, 39); }
bool jovra_refuses(const LmfState* s, int number) { return (s->flags & 0x20) && refuse(s, number); }

void* open_named_group(LmfState* s, const char* name, int label) {
  OtbArgument g[] = {otb_address(144, kOtbObject, nullptr), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                     otb_address(296, kOtbHandle, otbmsg(172, label)), otb_bool(435, false)};
  qor_otb_call(s->otbManager, kOtbGroup, 4, g);
  return g[0].value.address;
}

// True when every effect the lists in `slots` of the statement name is an
// effect of the model (the H= and E= effects of TEST and MANOVA, the E=
// effect of CONTRAST, LSMEANS and MEANS); otherwise the first one that is
// not is named (172/407, a WARNING) and the statement is not carried out.
bool effects_in_model(const LmfState* s, const ParsedStatement* st, std::initializer_list<int> slots, const char* what) {
  for (int slot : slots) {
    const OptionSlot& list = st->slots[slot];
    const auto* effects = static_cast<ParsedEffect* const*>(list.list);
    for (int i = 0; effects != nullptr && i < slot_count(list); ++i) {
      if (effects[i] == nullptr || lmfcon_effect(&s->design, effects[i]) >= 0) continue;
      xpmlog(172, 407, effects[i]->name_text, what);
      return false;
    }
  }
  return true;
}

void dispatch(LmfState* s, ParsedStatement* st, Pass& pass, const ParsedStatement* proc) {
  const int absorbs = proc != nullptr ? slot_count(proc->slots[9]) : 0;
  if (keyword_starts(st, "CON")) {
    if (needs_model(s) || jovra_refuses(s, 40) || !effects_in_model(s, st, {kConSlotErrorEffect}, "CONTRAST")) return;
    ++s->contrastCount;
    table_add(&s->contrastTableCount, &s->contrastTableCapacity, &s->contrastStatements, st, s->contrastCount);
    chktyp(&st->slots[7]);
    if (lmfcon(st) < 0) {
      lmfss(-1, 0);
      xpmlog(172, 41, slot_count(st->slots[kConSlotLabel]), static_cast<const char*>(st->slots[kConSlotLabel].list));
      --s->contrastCount;
      s->contrastTableCount = static_cast<int16_t>(s->contrastCount);
      return;
    }
    pass.contrasts.add(s->contrastCount - 1);
    trace(s, "return from lmfcon");
    lmfss(1, s->contrastRows);
    pass.out |= kOutContrast;
  } else if (keyword_starts(st, "EST")) {
    if (needs_model(s) || jovra_refuses(s, 42)) return;
    ++s->estimateCount;
    table_add(&s->estimateTableCount, &s->estimateTableCapacity, &s->estimateStatements, st, s->estimateCount);
    if (lmfcon(st) < 0) {
      lmfss(-2, 0);
      xpmlog(172, 43, slot_count(st->slots[kConSlotLabel]), static_cast<const char*>(st->slots[kConSlotLabel].list));
      --s->estimateCount;
      s->estimateTableCount = static_cast<int16_t>(s->estimateCount);
      return;
    }
    pass.estimates.add(s->estimateCount - 1);
    trace(s, "return from lmfcon");
    lmfss(2, 1);
    pass.out |= kOutEstimate;
  } else if (keyword_starts(st, "MAN")) {
    if (needs_model(s) || !effects_in_model(s, st, {3, 4}, "MANOVA")) return;
    pass.print(s);
    chktyp(&st->slots[1]);
    chktyp(&st->slots[2]);
    lmfman(st);
  } else if (keyword_starts(st, "TES")) {
    if (needs_model(s) || !effects_in_model(s, st, {3, 4}, "TEST")) return;
    ++s->testCount;
    table_add(&s->testTableCount, &s->testTableCapacity, &s->testStatements, st, s->testCount);
    pass.tests.add(s->testCount - 1);
    chktyp(&st->slots[1]);
    chktyp(&st->slots[2]);
    pass.out |= kOutTest;
  } else if (keyword_starts(st, "REP")) {
    if (needs_model(s)) return;
    pass.print(s);
    lmfrep(st);
  } else if (keyword_starts(st, "OUT")) {
    // The data pass noted the statement already (for a group without valid
    // observations): it is kept only when accepted here.
    pass.outputs.erase(std::remove(pass.outputs.begin(), pass.outputs.end(), st), pass.outputs.end());
    if (jovra_refuses(s, 44)) return;
    if (absorbs == 0) {
      if (needs_model(s)) return;
      pass.outputs.push_back(st);
    } else {
      xpmlog(172, 45);
    }
  } else if (keyword_starts(st, "MEA")) {
    if (needs_model(s) || !effects_in_model(s, st, {8}, "MEANS")) return;
    pass.print(s);
    lmfpmn(st, lmfmean(st));
  } else if (keyword_starts(st, "LSM")) {
    if (jovra_refuses(s, 46)) return;
    if (absorbs > 0) {
      xpmlog(172, 47);
      return;
    }
    if (needs_model(s) || !effects_in_model(s, st, {4}, "LSMEANS")) return;
    pass.print(s);
    chktyp(&st->slots[5]);
    lmflsm(st);
  } else if (keyword_starts(st, "RAN")) {
    if (jovra_refuses(s, 48) || needs_model(s)) return;
    pass.print(s);
    lmfrand(st);
  }
}

// The data pass of the current BY group.
void data_pass(LmfState* s, ParsedStatement* st, Pass& pass, ParsedStatement* proc) {
  GmDesign& d = s->design;
  for (ParsedStatement* r = st->next; r != nullptr; r = r->next) {
    if (keyword_starts(r, "OUT")) pass.outputs.push_back(r);
    if (keyword_starts(r, "MAN") || keyword_starts(r, "REP")) d.allYRequired = 1;
  }
  void* group = s->otbManager != nullptr ? open_named_group(s, "Data", 345) : nullptr;
  const int rc = zlvknt(&d, s->otbManager);
  if (group != nullptr) qor_otb_release(group);
  if (rc == -1) xpmlog(172, 284);
  if (rc < -1 || rc > 1 || rc == -1) xexit(kExitStop, 347);
  s->beforeData = 0;
  if (d.patternCount > 0) {
    s->groupAnalysed = 1;
    ++s->groupsWithData;
  }
  if (s->flags & 0x10) xpsout("return from lmflev npass = %d", static_cast<int>(d.patternCount));
  if (proc->slots[12].state != 0 && proc->slots[12].list != nullptr) lmfsout(-1);
}

// Design, fit, estimable functions and sums of squares of the pattern.
void fit(LmfState* s) {
  GmDesign& d = s->design;
  zgmbldi(&d);
  s->effectSlotCount = d.effectCount + static_cast<int32_t>(d.patternYCount) + 1;
  if (d.utilFile != nullptr) xcnoted(d.utilFile, &s->designPosition);
  if (s->flags & 0x20) {
    lmfanov();
    trace(s, "return from lmfanov");
    return;
  }
  if (d.firstEffect == 0) {
    auto* header = static_cast<EffectListHeader*>(qor_module_context()->effect_list);
    if (header != nullptr) header->head = d.effects[0];
  }
  const ParsedStatement* m = s->modelStatement;
  const bool design = m != nullptr && (stmt_flag(m, 2) || stmt_flag(m, 4) || stmt_flag(m, 5) || stmt_flag(m, 6) ||
                                       stmt_flag(m, 7) || stmt_flag(m, 12) || stmt_flag(m, 17) || stmt_flag(m, 18));
  void* group = design && s->otbManager != nullptr && !(s->flags & 0x08) ? open_named_group(s, "Design", 346) : nullptr;
  s->columnNames = nullptr;
  if (s->modelOptions & (kModelXpx | kModelInverse | kModelTolerance)) {
    s->columnNames = static_cast<char*>(lmf_alloc(d.patternPool, 13 * static_cast<int64_t>(d.xColumnCount) + 1));
    auto* work = static_cast<int16_t*>(lmf_alloc(d.patternPool, 2 * static_cast<int64_t>(s->effectSlotCount + 1)));
    lmfname(s->columnNames, work);
  }
  lmfxpx();
  trace(s, "return from lmfxpx");
  // A BY group set aside by the fit (values out of range) has nothing more.
  if (s->passStatus == -99) {
    if (group != nullptr) qor_otb_release(group);
    return;
  }
  lmfestl();
  trace(s, "return from lmfestl");
  lmfss(0, 0);
  trace(s, "return from lmfss");
  if (group != nullptr) qor_otb_release(group);
}

}  // namespace

void* MyRealc(HostMemHandler* handler, void* block, size_t oldSize, size_t newSize, int flags) {
  if (oldSize >= newSize) return block;
  void* grown = vmalcp_handler(handler, newSize, flags | 0x1000);
  if (grown == nullptr) return nullptr;
  if (block != nullptr) {
    std::memcpy(grown, block, oldSize);
    vmfree_handler(handler, block, static_cast<int>(oldSize), 0);
  }
  return grown;
}

void chktyp(OptionSlot* slot) {
  const LmfState* s = lmf_state();
  const int k = static_cast<int>(slot_number(*slot));
  const bool computed = k > 0 && k < 8 && (s->ssTypes[k / 8] & (0x80 >> (k % 8))) != 0;
  if (slot->state == 0 || k == 0 || !computed) set_slot_number(*slot, s->defaultSSType);
}

void ptabl(uint8_t* out, int due, int contrastFirst, int contrastLast, int estimateFirst, int estimateLast,
           int testFirst, int testLast) {
  if (!(*out & kOutFit)) return;
  if (due) lmftabl(out, contrastFirst, contrastLast, estimateFirst, estimateLast, testFirst, testLast);
  *out = 0;
}

ParsedStatement* lmfpars(ParsedStatement* first, int mode) {
  if (first == nullptr) return nullptr;
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  ParsedStatement* proc = lmf_proc_statement();
  if (first == proc) s->modelInPass = 0;
  if (s->flags & 0x10) {
    const auto* header = static_cast<const EffectListHeader*>(qor_module_context()->effect_list);
    xpsout("in lmfpars, F.efhead = %p, PROC.head = %p, stmt = %p", header != nullptr ? static_cast<void*>(header->head) : nullptr,
           static_cast<void*>(proc), static_cast<void*>(first));
  }
  Pass pass;
  pass.due = tables_due(s, proc);
  ParsedStatement* last = nullptr;
  for (ParsedStatement* st = first; st != nullptr; st = st->next) {
    last = st;
    if (s->passStatus == -99) continue;
    if ((mode == 0 || mode == 1) && keyword_starts(st, "MOD")) {
      s->modelStatement = st;
      s->modelInPass = 1;
      pass.due = tables_due(s, proc);
    }
    if ((mode == 2 || mode == 3) && st == proc) s->modelInPass = 1;
    if (s->modelInPass != 1) {
      if (mode != 1) dispatch(s, st, pass, proc);
      continue;
    }
    if (mode == 0 || mode == 1) {
      lmfinit();
      trace(s, "return from lmfinit");
      if (mode == 1) return nullptr;
    }
    if (mode == 0 && xbynext(d.dataSet) <= 0) {
      // An empty input data set: no observation to analyse (said once,
      // though a later RUN or QUIT passes the statements again).
      if (!s->noDataNoted) xpmlog(172, 17);
      s->noDataNoted = 1;
      return nullptr;
    }
    if (mode == 0 || mode == 2) {
      data_pass(s, st, pass, proc);
      if (d.patternCount == 0) {
        s->modelInPass = 0;
        d.pattern = 1;
        s->passStatus = -99;
        continue;
      }
      if (d.patternCount > 1) return nullptr;
      if (mode == 0) zgmpsli(&d);
    }
    if (mode == 2) return nullptr;
    fit(s);
    if (s->passStatus != -99) {
      pass.out |= kOutFit;
    } else {
      // A BY group set aside by its fit: its statements are skipped, and
      // its observations go to the OUTPUT data sets without statistics, as
      // those of a group without valid observations do.
      for (ParsedStatement* r = st->next; r != nullptr; r = r->next)
        if (keyword_starts(r, "OUT") && !(s->flags & 0x20) && slot_count(proc->slots[9]) == 0) pass.outputs.push_back(r);
    }
    s->modelInPass = 0;
  }
  if (pass.out != 0 && pass.due)
    lmftabl(&pass.out, pass.contrasts.first, pass.contrasts.last, pass.estimates.first, pass.estimates.last,
            pass.tests.first, pass.tests.last);
  for (ParsedStatement* out : pass.outputs) lmfout(out);
  return last;
}
