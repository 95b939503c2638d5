// The OUT= data set of LSMEANS: one observation per dependent and level of
// each effect of the statement, with the BY variables, _NAME_, the CLASS
// variables the statement's effects use (the effect's own ones set, the
// others missing or blank), LSMEAN, STDERR and, with COV, NUMBER and the
// covariances COV1 .. COVn. The variables are defined once per data set
// and the data set keeps the observations of every BY group and of every
// statement that names it; a later group with more levels, or a later
// statement with other CLASS variables or COV, adds the variables it needs
// (earlier observations have them missing) instead of starting the data set
// anew.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "lmf/lmflsm.h"
#include "lmf/lmfsout.h"
#include "lmf/zgminit.h"
#include "numeric/zreltol.h"

namespace {

HostDataSet* out_set(const ParsedStatement* stmt) { return static_cast<HostDataSet*>(stmt->slots[6].list); }

// The largest level count among the statement's model effects.
int largest_levels(const ParsedStatement* stmt) {
  int n = 0;
  for (int k = 0; k < lsm_effect_count(stmt); ++k) {
    const ParsedEffect* e = lsm_model_effect(lsm_effect(stmt, k));
    if (e != nullptr) n = std::max<int>(n, lsm_design(e)->columnCount);
  }
  return n;
}

// Raw values (the first 16 bytes of each level record) of the active levels
// of every used CLASS variable, read from the level records of the data pass.
void read_level_values(LsmOutState* o) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  int total = 0;
  o->levelStart = static_cast<int32_t*>(lmf_alloc(d.patternPool, 4 * (static_cast<int64_t>(d.classCount) + 1)));
  for (int v = 0; v < d.classCount; ++v) {
    o->levelStart[v] = total;
    total += d.blocks[v].activeCount;
  }
  o->levelValues = static_cast<char*>(lmf_alloc(d.patternPool, 16 * (static_cast<int64_t>(total) + 1)));
  const int len = zlvlvrl(&d, zlvnyhw(&d), nullptr, 1);
  std::vector<uint8_t> record(static_cast<size_t>(len) + 16);
  for (int v = 0; v < d.classCount; ++v) {
    if (!o->used[v]) continue;
    if (xcpntd(d.utilFile, d.levelPositions[v]) != 0) {
      xpmlog(172, 102);
      xexit(1020, 1101);
    }
    for (uint32_t r = 0; r < d.levelCounts[v]; ++r) {
      if (xcread(d.utilFile, record.data(), len) != 0) {
        xpmlog(172, 102);
        xexit(1020, 1101);
      }
      const uint16_t li = static_cast<uint16_t>(record[16] | record[17] << 8);
      if (li >= d.levelCounts[v]) continue;
      const uint16_t active = d.blocks[v].levelMap[li];
      if (active == 65535) continue;
      std::memcpy(o->levelValues + 16 * (static_cast<size_t>(o->levelStart[v]) + active), record.data(), 16);
    }
  }
}

HostVarDescriptor new_descriptor() {
  HostVarDescriptor desc{};
  xvnamei(&desc);
  return desc;
}

// Defines the variables on a new write list. Variables that exist already
// (an earlier definition) keep their place and their observations.
void define_variables(LsmOutState* o) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  auto* ds = static_cast<HostDataSet*>(o->dataSet);
  int used = 0;
  for (int v = 0; v < d.classCount; ++v) used += o->used[v];
  void* writer = nullptr;
  xvputi(ds, used + (o->covCount > 0 ? o->covCount + 1 : 0) + 3, 33, &writer);
  o->writer = writer;
  // BY variables of the procedure statement.
  auto* proc = static_cast<ParsedStatement*>(qor_module_context() != nullptr ? qor_module_context()->stmt_list : nullptr);
  if (proc != nullptr && d.hasByVars && slot_count(proc->slots[0]) > 0 && proc->slots[0].list != nullptr)
    xvputcv(writer, d.dataSet, static_cast<const int16_t*>(proc->slots[0].list), slot_count(proc->slots[0]), 0);
  HostVarDescriptor desc = new_descriptor();
  desc.name = "_NAME_";
  desc.name_length = 6;
  desc.type = 2;
  desc.length = o->nameWidth;
  xvputd(writer, &desc, 0, o->nameBuffer, 0, 0, 0);
  for (int v = 0; v < d.classCount; ++v) {
    if (!o->used[v]) continue;
    void* from = nullptr;
    xvname(d.dataSet, d.classVarNums[v], &from);
    HostVarDescriptor cd = from != nullptr ? *static_cast<HostVarDescriptor*>(from) : new_descriptor();
    if (from == nullptr) {
      cd.name = d.classVars[v].nameText;
      cd.name_length = static_cast<int16_t>(d.classVars[v].nameLength);
      cd.type = static_cast<uint8_t>(d.classVars[v].varType);
    }
    cd.length = std::min(cd.length, 16);
    cd.width = std::min(cd.width, 16);
    xvputd(writer, &cd, 0, o->classValues + 16 * v, 0, 0, 0);
  }
  const struct {
    const char* name;
    double* value;
  } numbers[] = {{"LSMEAN", &o->lsmean}, {"STDERR", &o->stderrValue}};
  for (const auto& n : numbers) {
    HostVarDescriptor nd = new_descriptor();
    nd.name = n.name;
    nd.name_length = static_cast<int16_t>(std::strlen(n.name));
    xvputd(writer, &nd, 0, n.value, 0, 0, 0);
  }
  if (o->covCount > 0) {
    HostVarDescriptor nd = new_descriptor();
    nd.name = "NUMBER";
    nd.name_length = 6;
    xvputd(writer, &nd, 0, &o->number, 0, 0, 0);
    for (int k = 1; k <= o->covCount; ++k) {
      char name[16];  // the data set keeps its own copy of the name
      std::snprintf(name, sizeof name, "COV%d", k);
      HostVarDescriptor cv = new_descriptor();
      cv.name = name;
      cv.name_length = static_cast<int16_t>(std::strlen(name));
      xvputd(writer, &cv, 0, o->covValues + (k - 1), 0, 0, 0);
    }
  }
  xvpute(writer);
}

}  // namespace

LsmOutState* lmflsmo(LsmEffectWork* w, int mode, ParsedStatement* stmt, LsmOutState* out) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  if (mode == 'I') {
    // One state per data set: statements that name the same data set write
    // into one list.
    void* ds = out_set(stmt);
    for (LsmOutState* o = s->lsmOutStates; o != nullptr; o = o->next)
      if (lmf_same_data_set(o->dataSet, ds)) return o;
    auto* o = static_cast<LsmOutState*>(lmf_alloc(s->taskPool, sizeof(LsmOutState)));
    o->dataSet = ds;
    o->next = s->lsmOutStates;
    s->lsmOutStates = o;
    if (stmt_flag(stmt, 5)) o->covCount = largest_levels(stmt);
    return o;
  }
  LsmOutState* o = out;
  if (mode == 'C') {
    if (o->used == nullptr) {
      // Sized once for the run: one entry per CLASS variable, whatever the
      // number of design columns.
      o->used = static_cast<uint8_t*>(lmf_alloc(s->taskPool, static_cast<int64_t>(d.classCount) + 1));
      o->classValues = static_cast<char*>(lmf_alloc(s->taskPool, 16 * (static_cast<int64_t>(d.classCount) + 1)));
      // _NAME_ is as wide as the longest dependent name, and at least 8, as
      // in the OUTSTAT= data set.
      const int width = std::max<int>(8, s->depNameWidth);
      o->nameWidth = width;
      o->nameBuffer = static_cast<char*>(lmf_alloc(s->taskPool, width + 1));
    }
    // The CLASS variables of this statement's effects; one that an earlier
    // statement naming the data set did not use is added to its variables.
    bool added = false;
    for (int k = 0; k < lsm_effect_count(stmt); ++k) {
      const ParsedEffect* e = lsm_model_effect(lsm_effect(stmt, k));
      if (e == nullptr) continue;
      for (int c = 0; c < lsm_class_count(e); ++c) {
        uint8_t& used = o->used[lsm_class_var(e, c)];
        added |= used == 0;
        used = 1;
      }
    }
    read_level_values(o);
    const int need = largest_levels(stmt);
    if (stmt_flag(stmt, 5) && need > o->covCount) {
      if (o->covCount >= 1 && o->writer != nullptr) xpmlog(172, 237);
      o->covCount = need;
      o->covValues = nullptr;
      added = true;
    }
    if (added && o->writer != nullptr) {
      xvputt(o->writer);
      o->writer = nullptr;
    }
    if (o->covCount > 0 && o->covValues == nullptr)
      o->covValues = static_cast<double*>(lmf_alloc(s->taskPool, 8 * static_cast<int64_t>(o->covCount)));
    // The variables are defined with the first observation (mode O): a
    // statement whose effects all end before they write leaves its data set
    // undefined, so that it replaces nothing.
    return o;
  }
  if (o->writer == nullptr) define_variables(o);

  // Mode 'O': the observations of the effect of w.
  const double missing = qor_missing_value('.');
  const ParsedEffect* e = w->effect;
  const int q = static_cast<int>(d.patternYCount);
  const int n = w->nLevels;
  for (int v = 0; v < d.classCount; ++v) {
    if (!o->used[v]) continue;
    char* cell = o->classValues + 16 * v;
    if (d.classVars[v].varType == 2)
      std::memset(cell, ' ', 16);
    else
      std::memcpy(cell, &missing, sizeof missing);
  }
  for (int k = 0; k < o->covCount; ++k) o->covValues[k] = missing;
  auto* ds = static_cast<HostDataSet*>(o->dataSet);
  // The BY variables take their values from the input data set's current
  // observation, which the data pass left past the group: make the group's
  // first observation current again.
  auto* proc = static_cast<ParsedStatement*>(qor_module_context() != nullptr ? qor_module_context()->stmt_list : nullptr);
  if (d.dataSet != nullptr && d.hasByVars && proc != nullptr && slot_count(proc->slots[0]) > 0) {
    xbyrwnd(d.dataSet, 'B');
    DataSetRequest next{};
    next.handle = static_cast<HostDataSet*>(d.dataSet);
    next.code = kDsNext;
    xybyget(&next);
  }
  for (int y = 0; y < q; ++y) {
    int len = 0;
    const char* name = lsm_dep_name(y, &len);
    std::memset(o->nameBuffer, ' ', static_cast<size_t>(o->nameWidth));
    std::memcpy(o->nameBuffer, name, static_cast<size_t>(std::min(len, o->nameWidth)));
    const double mse = w->errorDF >= 1 ? w->errorDiag[y] / w->errorDF : missing;
    for (int l = 0; l < n; ++l) {
      for (int c = 0; c < lsm_class_count(e); ++c) {
        const int v = lsm_class_var(e, c);
        const EffectDesign* ed = lsm_design(e);
        const int key = ed->blockKeys != nullptr ? ed->blockKeys[static_cast<size_t>(l) * lsm_class_count(e) + c] : l;
        std::memcpy(o->classValues + 16 * v, o->levelValues + 16 * (static_cast<size_t>(o->levelStart[v]) + key), 16);
      }
      const double mean = w->means[static_cast<size_t>(l) * q + y];
      o->lsmean = mean;
      if (qor_is_missing(mean))
        o->stderrValue = missing;
      else
        o->stderrValue = qor_is_missing(mse) ? 0 : std::sqrt(w->var[l] * mse);
      if (o->stderrValue == 0) o->stderrValue = missing;
      if (o->covCount > 0) {
        o->number = l + 1;
        for (int k = 0; k < o->covCount; ++k) o->covValues[k] = missing;
        if (!qor_is_missing(mean) && w->cov != nullptr && stmt_flag(stmt, 5)) {
          for (int k = 0; k < n && k < o->covCount; ++k) {
            const int a = std::min(l, k), b = std::max(l, k);
            double c = w->cov[static_cast<size_t>(a) * n - static_cast<size_t>(a) * (a - 1) / 2 + (b - a)];
            // Rounding is cleared against the two levels' own variance
            // factors, which scale with the weights' units.
            const auto diag = [n](int i) {
              return static_cast<size_t>(i) * n - static_cast<size_t>(i) * (i - 1) / 2;
            };
            if (znegligible(c, std::sqrt(std::fabs(w->cov[diag(a)] * w->cov[diag(b)])), 1e-12)) c = 0;
            const bool present = !qor_is_missing(w->means[static_cast<size_t>(k) * q + y]) && !qor_is_missing(mse);
            o->covValues[k] = present ? c * mse : missing;
          }
        }
      }
      xyvput(o->writer, 0);
      DataSetRequest rq{};
      rq.handle = ds;
      rq.code = kDsAdd;
      const int rc = ds->request != nullptr ? ds->request(&rq) : 0;
      if (rc != 0) xofprc(&rq, rc, 4);
    }
  }
  return o;
}
