// Variables of the OUT= and OUTEST= data sets of a RESPONSE statement. Each
// statement keeps its write lists in its slot across BY groups and models;
// a later model that needs more variables gets a new write list on the same
// data set, which keeps the rows written before. The writers of the rows are tbfpred (OUT=) and
// tbfbeta (OUTEST=).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "frame/dsserv.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;

namespace {

HostVarDescriptor new_descriptor() {
  HostVarDescriptor d{};
  xvnamei(&d);
  return d;
}

// Defines a variable; `label` is a message of set 232 (0 none).
void define(void* writer, const char* name, int type, int length, void* cell, int label = 0) {
  HostVarDescriptor d = new_descriptor();
  d.name = name;
  d.name_length = static_cast<int16_t>(std::strlen(name));
  d.type = static_cast<uint8_t>(type);
  d.length = length;
  const char* text = nullptr;
  int len = 0;
  if (label != 0 && wkread(232, label, &text, &len) == 0 && text != nullptr) {
    d.label = text;
    d.label_length = static_cast<int16_t>(std::min(len, 256));
  }
  xvputd(writer, &d, 0, cell, 0, 0, 0);
}

void copy_by_variables(TbfProc* t, void* writer) {
  const ParsedStatement* proc = tbf_proc_statement();
  if (proc != nullptr && slot_count(proc->slots[kProcBy]) > 0)
    xvputcv(writer, t->input, slot_list<const int16_t>(proc, kProcBy), slot_count(proc->slots[kProcBy]), 0);
}

// Closes a data set of a rerun: note 232/173 with its name, the host's note.
void close_for_rerun(TbfOutSlot* slot) {
  if (slot == nullptr || slot->data == nullptr || slot->closed) return;
  char library[8];
  DataSetCountedText member{};
  xoinfo(slot->data, kDsItemLibrary, library);
  xoinfo(slot->data, kDsItemMember, &member);
  xpmlog(232, 173, wzstrip(library, 8), library, static_cast<int>(member.length), member.text);
  xomsg(slot->data);
  xoclose(slot->data, 1);
  slot->closed = 1;
  slot->writer = nullptr;
}

// Sets the OUTEST= data set's type and label (message 232/192).
void label_outest(void* data) {
  xoinfo(data, kDsItemSetType, const_cast<char*>("EST     "));
  DataSetCountedText text{};
  const char* msg = nullptr;
  int len = 0;
  if (wkread(232, 192, &msg, &len) == 0 && msg != nullptr) {
    text.length = static_cast<uint16_t>(std::min(len, 256));
    std::memcpy(text.text, msg, text.length);
  }
  xoinfo(data, kDsItemSetLabel, &text);
}

// A new write list for a data set that needs more variables or whose value
// buffers moved. The observations already written stay: a variable defined
// before is bound again, and a new one is missing in the earlier rows, so a
// BY group whose model has more parameters keeps every earlier group's rows.
void* redefine(TbfOutSlot* slot, int count) {
  if (slot->writer != nullptr) xvputt(slot->writer);
  void* w = nullptr;
  xvputi(slot->data, count, 33, &w);
  return w;
}

}  // namespace

void tbf_write(void* writer, void* data) {
  xyvput(writer, 0);
  auto* ds = static_cast<HostDataSet*>(data);
  DataSetRequest rq{};
  rq.handle = ds;
  rq.code = kDsAdd;
  const int rc = ds != nullptr && ds->request != nullptr ? ds->request(&rq) : 0;
  if (rc != 0) xofprc(&rq, rc, 4);
}

void tbf_by_current(TbfProc* t) {
  if (t->byCount == 0 || t->input == nullptr) return;
  xbyrwnd(t->input, 'B');
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(t->input);
  rq.code = kDsNext;
  xybyget(&rq);
}

int tbfout(TbfProc* t, int rerun) {
  TbfModel& m = t->m;
  const ParsedStatement* s = t->response;
  m.out = m.outest = nullptr;
  m.outRequested = m.outestRequested = 0;
  if (s == nullptr) return 0;
  const bool outGiven = slot_given(s, kRespOut) && s->slots[kRespOut].list != nullptr;
  const bool outestGiven = slot_given(s, kRespOutest) && s->slots[kRespOutest].list != nullptr;
  TbfOutSlot* outSlot = nullptr;
  TbfOutSlot* outestSlot = nullptr;
  if (outGiven && t->outSlots != nullptr && t->curOutSlot < t->outCap) outSlot = &t->outSlots[t->curOutSlot++];
  if (outestGiven && t->outestSlots != nullptr && t->curOutestSlot < t->outestCap)
    outestSlot = &t->outestSlots[t->curOutestSlot++];
  if (outSlot != nullptr && outSlot->data == nullptr) outSlot->data = static_cast<HostDataSet*>(s->slots[kRespOut].list);
  if (outestSlot != nullptr && outestSlot->data == nullptr)
    outestSlot->data = static_cast<HostDataSet*>(s->slots[kRespOutest].list);
  // 1. A rerun does not write the data sets of the statement again.
  if (rerun && (t->byCount == 0 || t->byGroups <= 1)) {
    close_for_rerun(outSlot);
    close_for_rerun(outestSlot);
    return 0;
  }
  if (outSlot != nullptr && outSlot->closed) outSlot = nullptr;
  if (outestSlot != nullptr && outestSlot->closed) outestSlot = nullptr;
  // 2. Sizes.
  m.copiedVars = m.outPopVars + (m.defaultLogits ? t->r : 0);
  const int skipped = !t->intercept && !m.directDesign ? (m.sharedColumns ? std::max(m.gInt, 1) : m.q) : 0;
  m.firstB = skipped;
  m.bVars = m.P - skipped;
  const int numbers = std::max(8, m.bVars);
  bool grown = false;
  if (m.outNumbers == nullptr || m.outNumbersCap < numbers) {
    m.outNumbers = static_cast<double*>(tbf_need(t->procPool, 8.0 * numbers));
    m.outNumbersCap = numbers;
    grown = true;
  }
  // The value cells: 16 bytes, or as long as the longest character
  // variable copied, whose whole values OUT= writes.
  auto copied_descriptor = [&](int rec) {
    void* p = nullptr;
    xvname(t->input, t->vars[rec].varNumber, &p);
    return p != nullptr ? *static_cast<const HostVarDescriptor*>(p) : new_descriptor();
  };
  auto copied_record = [&](int cell) { return cell < m.outPopVars ? t->r + cell : cell - m.outPopVars; };
  m.outCellWidth = 16;
  for (int cell = 0; cell < m.copiedVars; ++cell) {
    const HostVarDescriptor d = copied_descriptor(copied_record(cell));
    if (d.type == 2) m.outCellWidth = std::max(m.outCellWidth, static_cast<int32_t>(d.length));
  }
  const int32_t valueBytes = m.outCellWidth * std::max(m.copiedVars, 1);
  bool valuesMoved = false;
  if (m.outValues == nullptr || m.outValuesCap < valueBytes) {
    m.outValues = static_cast<char*>(tbf_need(t->procPool, static_cast<double>(valueBytes)));
    m.outValuesCap = valueBytes;
    valuesMoved = true;
  }
  // 3. OUT=.
  if (outSlot != nullptr) {
    m.outRequested = 1;
    m.out = outSlot;
    if (outSlot->writer == nullptr || outSlot->variables < m.copiedVars || grown || valuesMoved ||
        outSlot->cellWidth != m.outCellWidth) {
      void* w = redefine(outSlot, m.copiedVars + t->byCount + 8);
      copy_by_variables(t, w);
      // Each copied variable as the input has it, character values whole.
      for (int cell = 0; cell < m.copiedVars; ++cell) {
        HostVarDescriptor d = copied_descriptor(copied_record(cell));
        xvputd(w, &d, 0, m.outValues + static_cast<size_t>(m.outCellWidth) * cell, 0, 0, 0);
      }
      static const char* const kNames[8] = {"_SAMPLE_", "_TYPE_", "_NUMBER_", "_OBS_",
                                            "_SEOBS_",  "_PRED_", "_SEPRED_", "_RESID_"};
      for (int k = 0; k < 8; ++k) define(w, kNames[k], k == 1 ? 2 : 1, 8, m.outNumbers + k);
      xvpute(w);
      outSlot->writer = w;
      outSlot->variables = m.copiedVars;
      outSlot->cellWidth = m.outCellWidth;
    }
  }
  // 4. OUTEST=.
  if (outestSlot != nullptr) {
    m.outestRequested = 1;
    m.outest = outestSlot;
    // Cleared to missing: a BY group with fewer parameters than the data
    // set has variables leaves the cells of those it lacks missing.
    std::fill(m.outNumbers, m.outNumbers + m.outNumbersCap, qor_missing_value());
    if (outestSlot->writer == nullptr || outestSlot->variables < m.bVars || grown) {
      if (outestSlot->writer == nullptr) label_outest(outestSlot->data);
      const bool status = t->mlRequest && m.defaultLogits;
      void* w = redefine(outestSlot, 3 + (status ? 1 : 0) + m.bVars + t->byCount);
      copy_by_variables(t, w);
      define(w, "_METHOD_", 2, 4, m.outMethod);
      define(w, "_TYPE_", 2, 8, m.outType);
      const int nameLength = std::min(8, std::max(4, 1 + static_cast<int>(std::to_string(m.bVars).size())));
      define(w, "_NAME_", 2, nameLength, m.outName);
      if (status) {
        std::memset(m.outStatus, ' ', sizeof m.outStatus);
        define(w, "_STATUS_", 2, 12, m.outStatus, 202);
      }
      for (int k = 0; k < m.bVars; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "B%d", k + 1);
        define(w, name, 1, 8, m.outNumbers + k);
      }
      xvpute(w);
      outestSlot->writer = w;
      outestSlot->variables = m.bVars;
    }
  }
  return 0;
}
