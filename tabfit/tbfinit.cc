// Variable set-up of the MODEL statement in force: one TbfVariable per
// response, POPULATION, effect and used DIRECT variable, the maps from the
// DIRECT and effect-variable lists to those records, the MODEL option flags
// and the read list of the data pass.
#include <algorithm>
#include <cstring>

#include "frame/services.h"
#include "frame/dsserv.h"
#include "tabfit/tbfexec.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;

namespace {

int16_t* new_map(TbfProc* t, int n) {
  return static_cast<int16_t*>(tbf_need(t->procPool, 2.0 * std::max(n, 1)));
}

// A new record for data-set variable `number`.
void fill_record(TbfProc* t, TbfVariable* v, int number) {
  void* p = nullptr;
  xvname(t->input, number, &p);
  const auto* desc = static_cast<const HostVarDescriptor*>(p);
  std::memset(v->formatted, ' ', sizeof v->formatted);
  std::memset(v->raw, ' ', sizeof v->raw);
  v->varNumber = static_cast<int16_t>(number);
  if (desc == nullptr) return;
  v->name = desc->name;
  v->nameLength = desc->name_length;
  int width = desc->width > 0 ? desc->width : (desc->type == 2 ? desc->length : 12);
  if (width > 16) {
    xpmlog(232, 9, static_cast<int>(v->nameLength), v->name);
    width = 16;
  }
  v->formatWidth = static_cast<int16_t>(std::max(width, 1));
  v->type = desc->type == 2 ? 2 : 1;
  v->leadingBlanks = 0;
  // The one-way frequencies show the values of either type right-aligned.
  v->rightJustify = 1;
}

}  // namespace

int tbfinit(TbfProc* t) {
  t->contrastTable = nullptr;
  int32_t ready = 1;
  xoinfo(t->input, kDsItemReady, &ready);
  if (ready == -1) {
    t->failure = 1;
    return kExitStatement;
  }
  ParsedStatement* proc = tbf_proc_statement();
  ParsedStatement* model = t->model;
  t->m.out = t->m.outest = nullptr;
  t->addcell = slot_given(model, kModelAddcell) ? slot_number(model->slots[kModelAddcell]) : 0;
  t->readF = stmt_flag(model, kReadF);
  t->r = 0;
  if (!t->readF && slot_count(model->slots[kModelResponse]) > 0)
    t->r = slot_list<ParsedEffect*>(model, kModelResponse)[0]->crossed_count;
  if (t->readF) t->profileCount = 0;
  t->directCount = slot_count(proc->slots[kProcDirect]);
  t->effectVarCount = slot_count(proc->slots[kProcEffectVars]);
  t->weightCount = slot_count(proc->slots[kProcWeight]) > 0 ? 1 : 0;
  t->popCount = slot_count(proc->slots[kProcPopulation]);
  t->byCount = slot_count(proc->slots[kProcBy]);
  t->varCount = t->directCount + t->effectVarCount + t->popCount;
  const int directListed = t->directCount;
  t->directMap = new_map(t, directListed);
  for (int i = 0; i < directListed; ++i) t->directMap[i] = -1;
  if (t->readF) {
    if (t->weightCount || t->directCount || t->popCount) xpmlog(232, 59);
    if (t->effectVarCount > 0) {
      xpmlog(232, 60);
      return kExitStatements;
    }
    // The BY variables stay: the output data sets carry each group's values.
    t->varCount = t->popCount = t->weightCount = t->effectVarCount = t->directCount = 0;
  }
  // DIRECT variables the design effects use.
  if (!t->readF) {
    auto** e = slot_list<ParsedEffect*>(model, kModelDesign);
    for (int k = 0; k < slot_count(model->slots[kModelDesign]); ++k)
      for (int i = 0; i < e[k]->cont_count; ++i)
        if (e[k]->var_list[i] >= 0 && e[k]->var_list[i] < directListed) t->directMap[e[k]->var_list[i]] = 1;
  }
  if (t->varCount == 0 && !t->readF) {
    xpmlog(232, 8);
    return kExitStatements;
  }
  t->vars = nullptr;
  if (t->varCount > 0) {
    t->vars = static_cast<TbfVariable*>(tbf_alloc(t->procPool, sizeof(TbfVariable) * static_cast<double>(t->varCount)));
    if (t->vars == nullptr) {
      xmemmsg(0);
      t->failure = 1;
      return kExitMemory;
    }
  }
  const auto* directList = slot_list<int16_t>(proc, kProcDirect);
  const auto* effectList = slot_list<int16_t>(proc, kProcEffectVars);
  const auto* popList = slot_list<int16_t>(proc, kProcPopulation);
  if (t->directCount > 0) {
    t->directRecords = new_map(t, t->directCount);
    xffile(t->input, 'F', directList, t->directCount);
  }
  if (t->effectVarCount > 0) {
    t->effectRecords = new_map(t, t->effectVarCount);
    xffile(t->input, 'F', effectList, t->effectVarCount);
  }
  if (t->popCount > 0) xffile(t->input, 'F', popList, t->popCount);
  // Records in four passes: response variables, POPULATION, effect, DIRECT.
  int next = 0, d = 0;
  auto find = [&](int number) {
    for (int f = 0; f < next; ++f)
      if (t->vars[f].varNumber == number) return f;
    return -1;
  };
  for (int pass = 1; pass <= 4 && t->varCount > 0; ++pass) {
    const int16_t* list = pass == 2 ? popList : pass == 4 ? directList : effectList;
    const int n = pass == 1 ? std::min(t->r, t->effectVarCount)
                : pass == 2 ? t->popCount : pass == 3 ? t->effectVarCount : t->directCount;
    for (int i = 0; i < n; ++i) {
      if (pass == 4 && t->directMap[i] == -1) {
        --t->directCount;
        --t->varCount;
        continue;
      }
      if (pass >= 3) {
        const int f = find(list[i]);
        if (f >= 0) {
          // A DIRECT variable that is also a response variable still gets
          // its DIRECT record, so that the fit finds one for every used
          // DIRECT variable.
          if (f >= t->r || pass == 4) --t->varCount;
          if (pass == 4) {
            t->directMap[i] = static_cast<int16_t>(d);
            t->directRecords[d++] = static_cast<int16_t>(f);
          } else if (f >= t->r) {
            t->effectRecords[i] = static_cast<int16_t>(f);
          }
          continue;
        }
      }
      const int k = next++;
      if (pass == 1 || pass == 3) t->effectRecords[i] = static_cast<int16_t>(k);
      if (pass == 4) {
        t->directMap[i] = static_cast<int16_t>(d);
        t->directRecords[d++] = static_cast<int16_t>(k);
      }
      fill_record(t, &t->vars[k], list[i]);
    }
  }
  t->varCount = next;
  t->s = t->varCount - t->r;
  // MODEL option flags; ALL stands for the flags FREQ to PRED.
  if (stmt_flag(model, kAll))
    for (int f = kFreq; f <= kPred; ++f) model->flags[f / 8] |= static_cast<uint8_t>(0x80 >> (f % 8));
  t->freq = stmt_flag(model, kFreq);
  t->prob = stmt_flag(model, kProb);
  t->oneway = stmt_flag(model, kOneway);
  t->xpx = stmt_flag(model, kXpx);
  t->cov = stmt_flag(model, kCov);
  t->covb = stmt_flag(model, kCovb);
  t->corrb = stmt_flag(model, kCorrb);
  t->pred = stmt_flag(model, kPred);
  t->intercept = !stmt_flag(model, kNoint);
  t->all = stmt_flag(model, kAll);
  t->nogls = stmt_flag(model, kNogls) && !stmt_flag(model, kGls);
  t->designTable = !stmt_flag(model, kNodesign);
  t->clparm = stmt_flag(model, kClparm);
  t->nopredvar = stmt_flag(model, kNopredvar);
  t->ipfParm = stmt_flag(model, kParm);
  t->averaged = stmt_flag(model, kAveraged);
  t->directFlag = stmt_flag(model, kDirect);
  t->profileTable = !stmt_flag(model, kNoresponse);
  t->wlsInUse = 1;
  const int ml = slot_given(model, kModelMl) ? static_cast<int>(slot_number(model->slots[kModelMl])) : 0;
  t->mlRequest = ml == 1 ? 1 : 0;
  t->ipfRequested = ml == 2 ? 1 : 0;
  if (t->readF && (t->freq || t->prob || t->oneway)) xpmlog(232, 171);
  if (stmt_flag(proc, kProcResfac)) xpmlog(232, 10);
  // The read list: the weight, then each variable's raw value. The data
  // pass asks for a formatted value only when it meets a raw value that it
  // has not formatted before.
  if (t->varCount > 0) {
    if (t->readList != nullptr) xvgett(t->readList);
    t->readList = nullptr;
    xvgeti(t->input, t->varCount + t->weightCount, &t->readList);
    if (t->weightCount) {
      const int w = slot_list<int16_t>(proc, kProcWeight)[0];
      xvgetd(t->readList, w, &t->obsWeight, 0, 8, 8, 0, 0);
    }
    for (int k = 0; k < t->varCount; ++k) {
      TbfVariable& v = t->vars[k];
      xvgetd(t->readList, v.varNumber, v.raw, 0, v.type == 1 ? 8 : 16, v.type == 1 ? 'f' : 'c', 0, 0);
    }
    xvgete(t->readList);
  }
  return 0;
}
