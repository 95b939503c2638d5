// Procedure options of one fit: the flag byte, the output-table manager and
// the procedure title, the design's lists and option bytes from the PROC and
// MODEL statements, the design set-up, the name tables, the SS types and
// their labels.
#include "lmf/lmfinit.h"


#include <algorithm>
#include <cstring>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "frame/effdup.h"
#include "lmf/zgminit.h"

namespace {

// MODEL flags.
enum {
  // The values are flag numbers passed to stmt_flag, not masks. lmfinit clears number 1 in the
  // first flag byte as 0x80 >> 1, so flags count from the high bit. The numbers must match the
  // grammar, and the SS-type loop also relies on E1 being 4 and SS1 being 8.
  kFlagNoint = 1, kFlagE = 2, kFlagE1 = 4, kFlagE2 = 5, kFlagSS1 = 8, kFlagXpx = 12, kFlagTolerance = 17,
  kFlagInverse = 18, kFlagIntercept = 20, kFlagAliasing = 21,
};

// The slot carries no check of its element type, so the caller must name the type the list really
// holds. A null statement gives null, which lets callers ask about an absent MODEL.
template <typename T>
T* slot_list(const ParsedStatement* s, int k) {
  return s != nullptr ? static_cast<T*>(s->slots[k].list) : nullptr;
}
int list_count(const ParsedStatement* s, int k) { return s != nullptr ? slot_count(s->slots[k]) : 0; }

// The match is exact and case-sensitive. Lengths are compared first, so a shorter or longer word
// fails before memcmp could read past the slot's text.
bool keyword_is(const OptionSlot& slot, const char* word) {
  if (slot.state == 0 || slot.list == nullptr) return false;
  const int n = slot_count(slot);
  return n == static_cast<int>(std::strlen(word)) &&
         std::memcmp(slot.list, word, static_cast<size_t>(n)) == 0;
}

// Does not return, so the steps after a failed check in lmfinit may rely on the condition it
// tested.
[[noreturn]] void option_error(int number, int location) {
  xpmlog(172, number);
  xexit(kExitOption, location);
}

// The length excludes the terminator, hence the extra byte and the NUL written here. Callers need
// no null test, because a failed allocation ends the run.
char* copy_name(const char* text, int length, int flags) {
  auto* out = static_cast<char*>(vmalcp_handler(v_global_gcb_anchor->task_handler, static_cast<size_t>(length) + 1, flags));
  if (out == nullptr) {
    xmemmsg(xmemdef());
    xexit(kExitMemory, 0);
  }
  std::memcpy(out, text, static_cast<size_t>(length));
  out[length] = '\0';
  return out;
}

// SS-type labels: 0 in a block of its own, 1 to 6 in one block, each text
// followed by a spare byte.
void ss_labels(LmfState* s) {
  HostMemHandler* h = v_global_gcb_anchor->task_handler;
  const int numbers[6] = {55, 56, 59, 60, 133, 134};
  const char* text = nullptr;
  int length = 0;
  // A label that cannot be read becomes an empty one; it does not stop the run.
  if (wkread(172, 128, &text, &length) != 0 || text == nullptr) length = 0;
  s->errorSourceText = static_cast<char*>(vmalcp_handler(h, static_cast<size_t>(length) + 2, 0x1006));
  if (s->errorSourceText == nullptr) {
    xmemmsg(xmemdef());
    xexit(kExitMemory, 0);
  }
  if (length > 0) std::memcpy(s->errorSourceText, text, static_cast<size_t>(length));
  const char* texts[6] = {};
  int lengths[6] = {};
  size_t total = 0;
  for (int k = 0; k < 6; ++k) {
    // Even a failed read contributes two bytes to the total, so the label still gets a place of
    // its own in the block.
    if (wkread(172, numbers[k], &texts[k], &lengths[k]) != 0 || texts[k] == nullptr) lengths[k] = 0;
    total += static_cast<size_t>(lengths[k]) + 2;
  }
  auto* block = static_cast<char*>(vmalcp_handler(h, total, 0x1006));
  if (block == nullptr) {
    xmemmsg(xmemdef());
    xexit(kExitMemory, 0);
  }
  for (int k = 0; k < 6; ++k) {
    // The labels share one allocation, so only the first pointer is the start of a block and the
    // others must not be freed singly. With lengths 6 and 7, the second label starts at offset 8
    // and the third at 17.
    s->typeTexts[k] = block;
    if (lengths[k] > 0) std::memcpy(block, texts[k], static_cast<size_t>(lengths[k]));
    block += lengths[k] + 2;
  }
}

}  // namespace

ParsedStatement* lmf_proc_statement() {
  const ModuleContext* ctx = qor_module_context();
  return ctx != nullptr ? static_cast<ParsedStatement*>(ctx->stmt_list) : nullptr;
}

// Reads the dependents' pseudo-effects through yEffects, so it must run after the design set-up;
// lmfinit calls it after zgminit.
void yfw_names(GmDesign* d) {
  LmfState* s = lmf_state();
  HostMemHandler* h = v_global_gcb_anchor->task_handler;
  const int n = d->yCount + d->weightCount + d->freqCount;
  s->depNames = static_cast<char**>(vmalcp_handler(h, sizeof(char*) * static_cast<size_t>(n + 1), 0x1004));
  if (s->depNames == nullptr) {
    xmemmsg(xmemdef());
    xexit(kExitMemory, 0);
  }
  s->depNameWidth = 8;
  for (int j = 0; j < d->yCount; ++j) {
    const ParsedEffect* y = d->yEffects[j];
    s->depNames[j] = copy_name(y->name_text, y->name_length, 0x1002);
    s->depNameWidth = std::max(s->depNameWidth, y->name_length);
  }
  // The index moves on only when a name is stored. With two dependents, WEIGHT takes entry 2 and
  // FREQ entry 3; without a WEIGHT name, FREQ takes entry 2.
  int at = d->yCount;
  s->weightVarInfo = s->freqVarInfo = nullptr;
  if (d->weightCount > 0) {
    void* desc = nullptr;
    xvname(d->dataSet, d->weightVarNum[0], &desc);
    s->weightVarInfo = static_cast<HostVarDescriptor*>(desc);
    if (s->weightVarInfo != nullptr) {
      s->depNames[at++] = copy_name(s->weightVarInfo->name, s->weightVarInfo->name_length, 0x1002);
      s->weightNameWidth = std::max<int>(8, s->weightVarInfo->name_length);
    }
  }
  if (d->freqCount > 0) {
    void* desc = nullptr;
    xvname(d->dataSet, d->freqVarNum[0], &desc);
    s->freqVarInfo = static_cast<HostVarDescriptor*>(desc);
    if (s->freqVarInfo != nullptr) {
      s->depNames[at++] = copy_name(s->freqVarInfo->name, s->freqVarInfo->name_length, 0x1002);
      s->freqNameWidth = std::max<int>(8, s->freqVarInfo->name_length);
    }
  }
}

// Reads modelStatement, otbRoot, taskPool and nameLen from the state, so they must be set before
// the call.
void lmfinit() {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  ParsedStatement* proc = lmf_proc_statement();
  ParsedStatement* model = s->modelStatement;
  const auto* header = static_cast<const EffectListHeader*>(qor_module_context()->effect_list);

  // 1-2: the effect chain and the flag byte. An effect named twice in the
  // MODEL counts once: the second copy would only alias the first and leave
  // both without a test of their own.
  if (header != nullptr) {
    auto* chain = const_cast<EffectListHeader*>(header);
    // The first occurrence stays and later ones are unlinked, not freed. For A B A B, the pass for
    // A leaves A B B and the pass for B leaves A B.
    for (ParsedEffect* e = chain->head; e != nullptr; e = e->next)
      for (ParsedEffect** link = &e->next; *link != nullptr;) {
        if (!qor_same_effect(e, *link)) {
          link = &(*link)->next;
          continue;
        }
        // The tail holds the address of the last effect's next field. When the last effect is
        // dropped, it must move back to the link before it, or a later append would attach to the
        // removed effect.
        if (chain->tail == &(*link)->next) chain->tail = link;
        *link = (*link)->next;
      }
  }
  d.effectList = header != nullptr ? header->head : nullptr;
  s->flags = 0;
  if (stmt_flag(proc, 1)) s->flags |= 0x20;
  if (stmt_flag(proc, 2)) s->flags |= 0x10;
  if (stmt_flag(proc, 3)) s->flags |= 0x80;
  if (stmt_flag(proc, 4)) s->flags |= 0x40;
  if (stmt_flag(proc, 5)) s->flags |= 0x08;

  // 3: the output-table manager.
  if (!(s->flags & 0x08) && s->otbManager == nullptr) {
    // The third argument starts null and is read back after the call as the new manager, so its
    // place in the array must stay in step with the index used there.
    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7),
                        otb_address(144, kOtbObject, nullptr), otb_int(383, 172), otb_int(387, 1)};
    qor_otb_call(s->otbRoot, kOtbCreate, 5, mk);
    s->otbManager = mk[2].value.address;
  }

  // 4-6: the design's input, option bytes and lists.
  if (d.effectList == nullptr && model != nullptr) model->flags[0] &= static_cast<uint8_t>(~(0x80 >> kFlagNoint));
  d.dataSet = slot_list<void>(proc, 11);
  if (d.dataSet == nullptr) option_error(400, 201);
  // A value of 1 already in the design is kept, even without the MANOVA flag.
  d.allYRequired = (s->flags & 0x40) || d.allYRequired ? 1 : 0;
  d.trackYPatterns = 1;
  d.rereadValues = (s->flags & 0x80) ? 1 : 0;
  d.noPrint = (s->flags & 0x08) ? 1 : 0;
  // Read after the NOINT bit was cleared in the parsed statement for an empty effect list, so a
  // model without effects keeps its intercept.
  s->noint = model != nullptr && stmt_flag(model, kFlagNoint) ? 1 : 0;
  s->aliasing = model != nullptr && stmt_flag(model, kFlagAliasing) ? 1 : 0;
  d.noIntercept = static_cast<uint8_t>(s->noint);
  d.hasByVars = list_count(proc, 0) > 0 ? 1 : 0;
  // proc cannot be null here: without a procedure statement the data-set slot gives null, and
  // error 400 has already ended the run.
  if (keyword_is(proc->slots[10], "FREQ"))
    d.levelOrder = kOrderFreq;
  else if (keyword_is(proc->slots[10], "DATA"))
    d.levelOrder = kOrderData;
  else if (keyword_is(proc->slots[10], "INTERNAL"))
    d.levelOrder = kOrderInternal;
  else
    d.levelOrder = kOrderFormatted;

  d.contCount = list_count(proc, 1);
  d.contVarNums = slot_list<int16_t>(proc, 1);
  d.classCount = list_count(proc, 2);
  d.classVarNums = slot_list<uint16_t>(proc, 2);
  const int freqs = list_count(proc, 5);
  const int weights = list_count(proc, 6);
  d.freqVarNum = slot_list<uint16_t>(proc, 5);
  d.weightVarNum = slot_list<uint16_t>(proc, 6);
  // The design takes at most one variable, while the raw counts are kept for the restriction
  // checks below. Two FREQ variables give freqCount 1 but freqs 2, which raises error 9.
  d.freqCount = static_cast<int16_t>(std::min(freqs, 1));
  d.weightCount = static_cast<int16_t>(std::min(weights, 1));
  d.absorbCount = list_count(proc, 9);
  d.absorbVarNums = slot_list<int16_t>(proc, 9);
  d.yCount = list_count(model, 4);
  d.yVarNums = slot_list<int16_t>(model, 4);
  // Entries with no variables at all, such as a bare intercept, are not counted.
  d.effectCount = 0;
  for (const ParsedEffect* e = d.effectList; e != nullptr; e = e->next)
    if (e->cont_count + e->crossed_count + e->nested_count > 0) ++d.effectCount;

  // 7: tolerances; ZETA= trims the stored rows.
  s->singularTol = model != nullptr && model->slots[2].state ? slot_number(model->slots[2]) : 1.110223024625157e-09;
  // The slot's state decides, not its value, so an explicit ZETA=0 replaces the default.
  s->zeta = model != nullptr && model->slots[3].state ? slot_number(model->slots[3]) : 1e-8;
  s->rowTrimTol = s->zeta;
  xvallv(d.dataSet);

  // 9: the procedure title.
  if (!(s->flags & 0x08)) {
    OtbArgument title[] = {otb_int(440, 1), otb_bool(2558, true), otb_int(148, -1),
                           otb_address(577, kOtbHandle, otbmsg(172, (s->flags & 0x20) ? 11 : 12))};
    qor_otb_call(s->otbManager, kOtbTitle, 4, title);
    qor_otb_call(s->otbManager, kOtbSection, 0, nullptr);
  }

  // 10: restrictions.
  if (freqs > 1) option_error(9, 202);
  if (weights > 1) option_error(10, 203);
  if (s->flags & 0x20) {
    // WEIGHT only logs a message here and the run goes on, unlike the two checks that follow.
    if (weights > 0) xpmlog(172, 117);
    if (list_count(proc, 1) > 0) option_error(114, 204);
    if (d.effectList != nullptr && d.classCount == 0) option_error(115, 205);
  }
  // Also catches a missing MODEL, for which the count is 0 and the list null.
  if (d.yCount <= 0 || d.yVarNums == nullptr) option_error(401, 206);

  // MODEL options the fit reads.
  s->modelOptions = 0;
  if (model != nullptr) {
    if (stmt_flag(model, kFlagIntercept)) s->modelOptions |= kModelIntercept;
    if (stmt_flag(model, kFlagE1)) s->modelOptions |= kModelE1;
    if (stmt_flag(model, kFlagE2)) s->modelOptions |= kModelE2;
    if (stmt_flag(model, kFlagXpx)) s->modelOptions |= kModelXpx;
    if (stmt_flag(model, kFlagInverse)) s->modelOptions |= kModelInverse;
    if (stmt_flag(model, kFlagTolerance)) s->modelOptions |= kModelTolerance;
  }

  // 11-14: design set-up, name widths, name tables, the intercept's link.
  d.procPool = s->taskPool;
  // Needs the lists, options and pool set above; the record length and effect table are used only
  // after it.
  zgminit(&d, 1, s->nameLen);
  s->effectNameWidth = 9;
  for (const ParsedEffect* e = d.effectList; e != nullptr; e = e->next) {
    s->effectNameWidth = std::max(s->effectNameWidth, e->name_length);
    if (s->flags & 0x10) xpslog("%s", e->name_text != nullptr ? e->name_text : "");
  }
  if (s->flags & 0x10) xpslog("lrecl1= %d", static_cast<int>(d.recordLength));
  yfw_names(&d);
  // Puts the intercept in front of the MODEL effects without moving effectList. The second test
  // prevents a cycle when the intercept is already the head of the list.
  if (d.effects[0] != nullptr && d.effects[0] != d.effectList) d.effects[0]->next = d.effectList;

  // 15-16: SS types and the default type.
  s->ssTypes[0] = 0;
  // Type k is requested by SSk (flag k + 7) or by Ek (flag k + 3). For k = 3 these are flags 10
  // and 6, and the bit set is 0x10.
  for (int k = 1; k <= 4; ++k)
    if (model != nullptr && (stmt_flag(model, k + 7) || stmt_flag(model, k + 3))) s->ssTypes[0] |= 0x80 >> k;
  if (s->ssTypes[0] == 0) s->ssTypes[0] = 0x50;
  if (s->flags & 0x20) {
    s->defaultSSType = 6;
  } else {
    s->defaultSSType = 1;
    // The highest requested type wins because later matches overwrite earlier ones. The fallback
    // 0x50 gives 3, while SS1 with SS2 gives 0x60 and so 2.
    for (int k = 2; k <= 4; ++k)
      if (s->ssTypes[0] & (0x80 >> k)) s->defaultSSType = k;
  }
  if (s->flags & 0x10) xpslog("Default ss type set to %d", s->defaultSSType);

  // 17: the input data set must be ready for reading.
  int32_t ready = 0;
  // A failed query and a data set that reports itself not ready are treated alike.
  if (xoinfo(d.dataSet, kDsItemReady, &ready) != 0 || ready != 1) {
    // A data set that cannot be read is a failure, not a normal end.
    xpmlog(172, 402);
    xexit(kExitSetup, 206);
  }

  // 18: SS-type labels.
  if (s->errorSourceText == nullptr) ss_labels(s);
}
