// MEANS: the data pass over the fit's observations that writes one level
// record per level of every effect of the statement (lmfmean), and the
// statement's output (lmfpmn): the tests of equal variances and Welch's
// test with their HOVOUT= observations, then per effect either the
// multiple comparisons of a main effect's level means or its Means table.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "lmf/lmfint.h"
#include "lmf/lmfmc.h"
#include "lmf/lmfmc_otb.h"
#include "lmf/lmfmean.h"
#include "lmf/lmfsout.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "lmf/zgmacc.h"

using namespace lmfmc;

namespace {

// Flags and slots of the MEANS statement record.
enum : int {
  // The numbers matter as ranges: OrSFO takes Duncan to DunnettL as a request for comparisons,
  // Dunnett to DunnettL as a Dunnett request, and Levene to Bartlett as a named variance test. A
  // flag numbered into one of these ranges joins that test.
  kFlagDepOnly = 1,
  kFlagLines = 5,
  kFlagClDiff = 6,
  kFlagClm = 8,
  kFlagNoSort = 9,
  kFlagDuncan = 10,
  kFlagWaller = 11,
  kFlagSnk = 12,
  kFlagRegwf = 19,
  kFlagRegwq = 20,
  kFlagDunnett = 24,
  kFlagDunnettL = 26,
  kFlagHovTest = 27,
  kFlagWelch = 28,
  kFlagLevene = 29,
  kFlagBf = 30,
  kFlagObrien = 31,
  kFlagMbf = 32,
  kFlagBartlett = 33,
  kFlagBfScale = 35,
  kFlagMbfScale = 36,
  kSlotAlpha = 1,
  kSlotKRatio = 2,
  kSlotEType = 5,
  kSlotHType = 6,
  kSlotMeansEffects = 7,
  kSlotError = 8,
  kSlotControls = 9,  // 9, 10, 11: DUNNETT, DUNNETTU, DUNNETTL
  kSlotHovOut = 12,
  kSlotObrienW = 13,
  kSlotLeveneType = 14,
};

bool flag(const ParsedStatement* s, int k) { return stmt_flag(s, k); }

// 1 when any flag first..last is set.
bool OrSFO(const ParsedStatement* s, int first, int last) {
  for (int k = first; k <= last; ++k)
    if (flag(s, k)) return true;
  return false;
}

bool output_on(const LmfState* s) { return s->otbManager != nullptr && !(s->flags & 0x08); }

}  // namespace

// Returns -1 for a null effect, one without design state, or one without a block; callers skip a
// negative block before they index d->blocks.
int lmfmean_block_of(const ParsedEffect* e) {
  const auto* ed = e == nullptr ? nullptr : static_cast<const EffectDesign*>(e->design_state);
  // 65535 marks an effect without a column block (no CLASS variable).
  return ed == nullptr || ed->block == 65535 ? -1 : ed->block;
}

// Finds the level of block b for the current observation by passing the index of its level set
// through the block's map. A result of -1, from an absent map, an index out of range or the mark
// 65535, makes the data pass leave the observation out of that effect.
int lmfmean_level_of(const GmDesign* d, int b) {
  const BlockInfo& blk = d->blocks[b];
  const uint16_t li = d->levelIndex[blk.levelSet];
  if (blk.levelMap == nullptr || li >= d->levelCounts[blk.levelSet]) return -1;
  const uint16_t a = blk.levelMap[li];
  return a == 65535 ? -1 : a;
}

namespace {

// j counts the dependent variables of the current pattern, and patternYs turns it into the model's
// own index, under which both name lists are kept.
const char* dep_name(const LmfState* s, int j) {
  const GmDesign& d = s->design;
  const int y = d.patternYs[j];
  return s->depNames != nullptr ? s->depNames[y] : d.yEffects[y]->name_text;
}

int dep_width(const LmfState* s) {
  if (s->depNameWidth > 0) return s->depNameWidth;
  int w = 8;
  for (int y = 0; y < s->design.yCount; ++y)
    w = std::max(w, static_cast<int>(std::strlen(s->depNames ? s->depNames[y] : s->design.yEffects[y]->name_text)));
  return w;
}

const char* error_source(const LmfState* s) { return s->errorSourceText != nullptr ? s->errorSourceText : "Error"; }

// SS type to use for a requested type.
int msettype(const LmfState* s, int type) {
  if (type == 0 || type == s->defaultSSType) return s->defaultSSType;
  // Types 1 to 7 are taken if their bit is set, counted from the high end of the byte: type 3
  // tests 0x10. Other requests get the default type.
  if (type > 0 && type < 8 && (s->ssTypes[0] & (0x80 >> type))) return type;
  return s->defaultSSType;
}

// Types 1 and 6 share one array. The result -9999 stands for no degrees of freedom; as an error
// term it fails lmfpmn's test for at least 1 and turns the comparisons off.
int df_of(const LmfState* s, int type, int effect) {
  const int16_t* df = nullptr;
  switch (type) {
    case 1: case 6: df = s->typeIDF; break;
    case 2: df = s->typeIIDF; break;
    case 3: df = s->typeIIIDF; break;
    case 4: df = s->typeIVDF; break;
    default: return -9999;
  }
  return df == nullptr ? -9999 : df[effect];
}

// Diagonal element j of the SS record of `effect` under SS type `type`.
double ss_of(const LmfState* s, int type, const ParsedEffect* effect, int j) {
  std::vector<double> rec(static_cast<size_t>(std::max(1, s->ssRecordElements)));
  // The remainder by 5 turns type 6 into 1, matching df_of, and leaves 1 to 4 as they are.
  lmfuget(10, rec.data(), type % 5, 0, effect);
  // The record is a packed triangle, so the diagonal elements 0, 1 and 2 are at 0, 2 and 5.
  return rec[static_cast<size_t>(j * (j + 3) / 2)];
}

// Print format of a column of values up to maxAbs: decimals for a field of
// 11 characters, at most 8; -6 (best) when no fixed decimals fit.
int column_format(double maxAbs) {
  // Values of 10^9 and more leave no decimals anyway; an infinite or NaN
  // maximum has no digit count.
  if (!(maxAbs < 1e9)) return -6;
  // A maximum of 123.4 has 3 digits before the point, which leaves min(8, 11 - 3 - 2) = 6
  // decimals. Maxima below 1, 0 included, count as one digit.
  const int digits = maxAbs >= 1 ? static_cast<int>(std::floor(std::log10(maxAbs))) + 1 : 1;
  const int decimals = std::min(8, 11 - digits - 2);
  // Just below 10^9 the logarithm can round up to 9 and give ten digits, hence decimals of -1;
  // that case ends in the best format too.
  return decimals < 0 ? -6 : decimals;
}

int digits_of(int n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

std::string name_of(const ParsedEffect* e) { return std::string(e->name_text, static_cast<size_t>(e->name_length)); }

// Names of the analysed variables.
std::vector<std::string> var_names(const LmfState* s, int nv) {
  // Dependent variables come first and the continuous ones after them, the order of the values in
  // the level records. A name that can't be found stays as an empty string, so that later names
  // keep their index.
  const GmDesign& d = s->design;
  std::vector<std::string> names;
  for (int v = 0; v < nv; ++v) {
    if (v < static_cast<int>(d.patternYCount)) {
      names.emplace_back(dep_name(s, v));
      continue;
    }
    void* desc = nullptr;
    const int c = v - static_cast<int>(d.patternYCount);
    if (d.dataSet != nullptr && xvname(d.dataSet, d.contVarNums[c], &desc) == 0 && desc != nullptr) {
      const auto* hv = static_cast<const HostVarDescriptor*>(desc);
      names.emplace_back(hv->name, static_cast<size_t>(hv->name_length));
    } else {
      names.emplace_back();
    }
  }
  return names;
}

// ---- HOVOUT= -------------------------------------------------------------

// The write list of one HOVOUT= data set with the values it binds. Each data
// set named on a MEANS statement of the run gets its own list, so a later
// statement naming another data set never writes into an earlier one's,
// and every statement that names a data set already written (in this RUN
// group or an earlier one) adds its observations to that list.
struct HovOut {
  // The write list is bound to the addresses of the fields below, so a record must stay where it
  // was allocated. hovOutLists in the state heads the chain.
  HovOut* next;
  void* dataSet;
  void* writeList;
  void* byData;                 // input data set whose BY values are copied, or null
  int32_t depWidth, effectWidth;
  // Blank-padded fields without a terminator; depWidth and effectWidth, capped at 256 to fit here,
  // give the lengths in use.
  char dep[256], effect[256];
  char test[40];
  double modelDF, modelSS, errorDF, errorSS, F, probF;
};

// The procedure statement's BY variables.
void by_variables(const int16_t** vars, int* count) {
  *vars = nullptr;
  *count = 0;
  // Follows the current task, or the one in charge of it, to the first statement of the
  // procedure's list and takes the BY variables from its slot 0. The result stays null and 0 when
  // a link on the way is null.
  HostControlBlock* gcb = v_global_gcb_anchor;
  HostTaskRecord* task = gcb->task;
  if (task == nullptr) return;
  if (task->in_charge != 1) task = reinterpret_cast<HostTaskRecord*>(task->in_charge);
  if (task == nullptr || task->run == nullptr || task->run->proc == nullptr || task->run->proc->module_context == nullptr)
    return;
  const auto* proc = static_cast<const ParsedStatement*>(task->run->proc->module_context->stmt_list);
  if (proc == nullptr) return;
  *count = std::max<int>(0, slot_count(proc->slots[0]));
  *vars = static_cast<const int16_t*>(proc->slots[0].list);
}

HovOut* hovout_for(LmfState* s, void* ds) {
  for (auto* h = static_cast<HovOut*>(s->hovOutLists); h != nullptr; h = h->next)
    if (lmf_same_data_set(h->dataSet, ds)) return h;
  auto* h = static_cast<HovOut*>(lmf_alloc(s->taskPool, sizeof(HovOut)));
  h->dataSet = ds;
  h->depWidth = std::min(256, dep_width(s));
  h->effectWidth = std::min(256, std::max(1, s->effectNameWidth));
  const int16_t* by = nullptr;
  int nBy = 0;
  if (s->design.hasByVars) by_variables(&by, &nBy);
  // Room for the BY variables and the nine defined below; a variable added there must be counted
  // here. On failure the record isn't put on the chain, and callers skip the writing.
  if (xvputi(ds, nBy + 9, 0x21, &h->writeList) != 0) return nullptr;
  if (nBy > 0 && s->design.dataSet != nullptr) {
    xvputcv(h->writeList, s->design.dataSet, by, nBy, 0);
    h->byData = s->design.dataSet;
  }
  auto define = [&](const char* name, int type, int length, void* buffer) {
    lmfsout_define(h->writeList, name, type, length, buffer);
  };
  define("DEP", 2, h->depWidth, h->dep);
  define("TEST", 2, 40, h->test);
  define("EFFECT", 2, h->effectWidth, h->effect);
  define("MODELDF", 1, 8, &h->modelDF);
  define("MODELSS", 1, 8, &h->modelSS);
  define("ERRORDF", 1, 8, &h->errorDF);
  define("ERRORSS", 1, 8, &h->errorSS);
  define("F", 1, 8, &h->F);
  define("PROBF", 1, 8, &h->probF);
  xvpute(h->writeList);
  // Linked just after the list is complete, so a search of the chain finds finished lists.
  h->next = static_cast<HovOut*>(s->hovOutLists);
  s->hovOutLists = h;
  return h;
}

void pad(char* field, int width, const char* text) {
  // Writes exactly width characters and no NUL; longer text is cut.
  std::memset(field, ' ', static_cast<size_t>(width));
  std::memcpy(field, text, std::min(static_cast<size_t>(width), std::strlen(text)));
}
void pad(std::vector<char>& field, const char* text) { pad(field.data(), static_cast<int>(field.size()), text); }

void hovout_write(HovOut* h, const char* dep, const char* test, const ParsedEffect* effect, double modelDF,
                  double modelSS, double errorDF, double errorSS, double F, double probF) {
  pad(h->dep, h->depWidth, dep);
  pad(h->test, 40, test);
  pad(h->effect, h->effectWidth, name_of(effect).c_str());
  h->modelDF = modelDF;
  h->modelSS = modelSS;
  h->errorDF = errorDF;
  h->errorSS = errorSS;
  h->F = F;
  h->probF = probF;
  if (h->byData != nullptr) {
    // The BY values come from the input data set's current observation,
    // which the passes over the group have left past it: make the group's
    // first observation current again.
    xbyrwnd(h->byData, 'B');
    DataSetRequest get{};
    get.handle = static_cast<HostDataSet*>(h->byData);
    get.code = kDsNext;
    xybyget(&get);
  }
  // Moves the values bound in the write list into the observation, so the fields above have to be
  // filled and the BY observation made current beforehand.
  xyvput(h->writeList, 0);
  auto* ds = static_cast<HostDataSet*>(h->dataSet);
  DataSetRequest rq{};
  rq.handle = ds;
  rq.code = kDsAdd;
  // A data set without a request routine counts as success here; other failures go to xofprc.
  const int status = ds->request != nullptr ? ds->request(&rq) : 0;
  if (status != 0) xofprc(&rq, status, 4);
}

// ---- tests of equal variances and Welch's test -----------------------------

struct TestText {
  int code;
  // Equal to 1 shifted left by code; variance_passes builds its set of requested tests from the
  // same bits.
  int requestBit;
  const char* method;
  int label;
  int title;
};
constexpr TestText kTests[] = {
    {1, 2, "LV", 347, 286}, {2, 4, "OB", 348, 287}, {3, 8, "BF", 349, 288}, {4, 16, "", 351, 296}, {5, 32, "HD", 350, 289},
};

std::string hovout_test_text(const HovRequest& r) {
  char buf[64];
  switch (r.method) {
    case 1: std::snprintf(buf, sizeof buf, "Levene/Type=%d", r.leveneType); break;
    // The width of 6 pads on the right: 0.5 is written as 0.5 and three blanks.
    case 2: std::snprintf(buf, sizeof buf, "OBrien/W=%-6g", r.obrienW); break;
    case 3: std::snprintf(buf, sizeof buf, "Brown-Forsythe%s", r.bfScale ? "/Scaled" : "/Unscaled"); break;
    case 4: std::snprintf(buf, sizeof buf, "Bartlett"); break;
    default: std::snprintf(buf, sizeof buf, "OBrien-Merrow%s", r.hdScale ? "/Scaled" : "/Unscaled"); break;
  }
  return buf;
}

void hov_table(LmfState* s, const TestText& t, const HovRequest& r, const ParsedEffect* effect, const char* dep) {
  void* mgr = s->otbManager;
  void* table = make_object(mgr, "data", t.code == 4 ? "Bartlett" : "HOVFTest", otbmsg(172, t.label));
  const char* err = error_source(s);
  const int sw = std::max(effect->name_length, static_cast<int>(std::strlen(err)));
  std::vector<char> source(static_cast<size_t>(std::max(1, sw)), ' ');
  // Two characters without a NUL, which is why the column is given its length. Bartlett has an
  // empty method text and gets no Method column.
  char method[2] = {t.method[0], t.method[0] ? t.method[1] : ' '};
  int32_t df = 0;
  double ss = 0, ms = 0, f = 0, p = 0;
  if (t.code != 4) column(table, kOtbCharRef, otbtxt("Method", -1), method, 2);
  column(table, kOtbString, otbtxt("Source", -1), source.data(), sw);
  column(table, kOtbInt, otbtxt("DF", -1), &df);
  // Bartlett's table has no mean squares or F value. Its chi-square uses the ss cell, which is
  // filled from testModelSS below.
  if (t.code == 4) {
    column(table, kOtbDouble, otbtxt("ChiSq", -1), &ss, 8, 98);
    column(table, kOtbDouble, otbtxt("ProbChiSq", -1), &p);
  } else {
    column(table, kOtbDouble, otbtxt("SS", -1), &ss, 8, 98);
    column(table, kOtbDouble, otbtxt("MS", -1), &ms, 8, 98);
    column(table, kOtbDouble, otbtxt("FValue", -1), &f);
    column(table, kOtbDouble, otbtxt("ProbF", -1), &p);
  }
  template_var(table, "h1text", handle(0, otbmsgs(172, t.title, dep)));
  if (t.code != 4) {
    void* h2 = nullptr;
    switch (t.code) {
      case 1: h2 = otbmsg(172, r.leveneType == 1 ? 301 : 300); break;
      case 2: h2 = otbmsgs(172, 302, r.obrienW); break;
      case 3: h2 = otbmsg(172, r.bfScale ? 305 : 303); break;
      default: h2 = otbmsg(172, r.hdScale ? 306 : 304); break;
    }
    template_var(table, "h2text", handle(0, h2));
  }
  void* opened = open_table(mgr, table, t.code == 4 ? "stat.LMF.Bartlett" : "stat.LMF.HoVTest");
  const double missing = qor_missing_value();
  pad(source, name_of(effect).c_str());
  df = r.testModelDF;
  ss = r.testModelSS;
  // With 0 degrees of freedom the mean square is shown as missing instead of being divided by 0.
  ms = r.testModelDF ? r.testModelSS / r.testModelDF : missing;
  f = r.testF;
  p = r.testProb;
  emit_row(table);
  if (t.code != 4) {
    pad(source, err);
    df = r.testErrorDF;
    ss = r.testErrorSS;
    ms = r.testErrorDF ? r.testErrorSS / r.testErrorDF : missing;
    // The error row has no F value or probability; the special missing value '_' marks these
    // cells, as in the lines display.
    f = p = qor_missing_value('_');
    emit_row(table);
  }
  close_table(mgr, table, opened);
}

void welch_table(LmfState* s, const WelchResult& w, const ParsedEffect* effect, const char* dep) {
  void* mgr = s->otbManager;
  void* table = make_object(mgr, "data", "Welch", otbmsg(172, 352));
  const char* err = error_source(s);
  const int sw = std::max(effect->name_length, static_cast<int>(std::strlen(err)));
  std::vector<char> source(static_cast<size_t>(std::max(1, sw)), ' ');
  // DF is a double here, unlike in hov_table, since the error degrees of freedom of Welch's test
  // are in general not whole.
  double df = 0, f = 0, p = 0;
  column(table, kOtbString, otbtxt("Source", -1), source.data(), sw);
  column(table, kOtbDouble, otbtxt("DF", -1), &df);
  column(table, kOtbDouble, otbtxt("FValue", -1), &f);
  column(table, kOtbDouble, otbtxt("ProbF", -1), &p);
  template_var(table, "htext", handle(0, otbmsgs(172, 290, dep)));
  void* opened = open_table(mgr, table, "stat.LMF.Welch");
  pad(source, name_of(effect).c_str());
  df = w.testModelDF;
  f = w.testF;
  p = w.testProb;
  emit_row(table);
  pad(source, err);
  df = w.testErrorDF;
  f = p = qor_missing_value('_');
  emit_row(table);
  close_table(mgr, table, opened);
}

void* effect_group(LmfState* s, const ParsedEffect* e) {
  return open_group(s->otbManager, otbznam(e->name_text, e->name_length), otbtxt(e->name_text, e->name_length), "Effect",
                    s->effectNameWidth);
}

void* dep_group(LmfState* s, const char* dep) {
  return open_group(s->otbManager, otbznam(dep, static_cast<int>(std::strlen(dep))), otbtxt(dep, -1), "Dependent",
                    dep_width(s));
}

// Relies on lmfmean having written an effect's k records one after another from entry.position. R
// must be computed from the same variable count as there, or the records are cut at the wrong
// places.
std::vector<uint8_t> read_records(const MeansEffectEntry& entry, int k, int R) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::max(1, k * R)));
  if (k > 0) {
    lmf_point(kFitFile, entry.position);
    lmf_read(kFitFile, buf.data(), static_cast<int64_t>(k) * R);
  }
  return buf;
}

// An effect without a block has 0 levels, so it takes no records and no place in the numbering of
// lmfmean.
int level_count(const GmDesign* d, const MeansEffectEntry& e) {
  return e.block >= 0 ? d->blocks[e.block].activeCount : 0;
}

// The HOVTEST and WELCH passes.
void variance_passes(LmfState* s, ParsedStatement* stmt, MeansEffectEntry* entries, int nEff, int R, bool hov,
                     bool welch) {
  GmDesign* d = &s->design;
  const bool out = output_on(s);
  HovOut* hovOut = nullptr;
  if (stmt->slots[kSlotHovOut].state != 0 && slot_handle(stmt->slots[kSlotHovOut]) != 0 &&
      stmt->slots[kSlotHovOut].list != nullptr)
    hovOut = hovout_for(s, stmt->slots[kSlotHovOut].list);
  HovRequest base{};
  const bool any = OrSFO(stmt, kFlagLevene, kFlagBartlett);
  int requested = 0;
  // HOVTEST without a named test runs Levene's; its type defaults to 2 and O'Brien's W to 0.5
  // below.
  if (flag(stmt, kFlagLevene) || !any) requested |= 2;
  if (flag(stmt, kFlagObrien)) requested |= 4;
  if (flag(stmt, kFlagBf)) requested |= 8;
  if (flag(stmt, kFlagBartlett)) requested |= 16;
  if (flag(stmt, kFlagMbf)) requested |= 32;
  base.leveneType = stmt->slots[kSlotLeveneType].state ? static_cast<int>(slot_number(stmt->slots[kSlotLeveneType])) : 2;
  base.obrienW = stmt->slots[kSlotObrienW].state ? slot_number(stmt->slots[kSlotObrienW]) : 0.5;
  base.bfScale = flag(stmt, kFlagBfScale);
  base.hdScale = flag(stmt, kFlagMbfScale);
  const double missing = qor_missing_value();
  // Pass 0 handles HOVTEST and pass 1 WELCH, so the variance tests of the whole statement come
  // before the first Welch table.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 0 ? !hov : !welch) continue;
    for (int p = 0; p < nEff; ++p) {
      const MeansEffectEntry& entry = entries[p];
      if (entry.block < 0) continue;
      const int k = level_count(d, entry);
      // With output off the groups stay null, which close_group accepts, while the tests still run
      // to fill the HOVOUT= data set.
      void* eg = out ? effect_group(s, entry.effect) : nullptr;
      std::vector<uint8_t> recs = read_records(entry, k, R);
      for (int j = 0; j < static_cast<int>(d->patternYCount); ++j) {
        const char* dep = dep_name(s, j);
        void* dg = out ? dep_group(s, dep) : nullptr;
        if (pass == 0) {
          for (const TestText& t : kTests) {
            if (!(requested & t.requestBit)) continue;
            // A fresh copy of the options for each test, so results of one test can't carry over
            // into the next.
            HovRequest r = base;
            r.method = t.code;
            HoVTest(&r, k, j, entry.effect, recs.data(), R);
            if (hovOut != nullptr)
              hovout_write(hovOut, dep, hovout_test_text(r).c_str(), entry.effect, r.testModelDF, r.testModelSS,
                           r.testErrorDF, r.testErrorSS, r.testF, r.testProb);
            if (out) hov_table(s, t, r, entry.effect, dep);
          }
        } else {
          WelchResult w{};
          Welch(&w, k, j, entry.effect, recs.data(), R);
          if (hovOut != nullptr)
            hovout_write(hovOut, dep, "Welch", entry.effect, w.testModelDF, missing, w.testErrorDF, missing, w.testF,
                         w.testProb);
          if (out) welch_table(s, w, entry.effect, dep);
        }
        close_group(dg);
      }
      close_group(eg);
    }
  }
}

// ---- Means table -----------------------------------------------------------

void means_table(LmfState* s, const MeansEffectEntry& entry, int k, const std::vector<uint8_t>& recs, int R, int nv,
                 const std::vector<std::string>& names, const std::vector<int>& meanFmt, const std::vector<int>& sdFmt) {
  GmDesign* d = &s->design;
  void* mgr = s->otbManager;
  const ParsedEffect* e = entry.effect;
  // crossed_list is read for all m variables, so the nested ones have to follow the crossed ones
  // in it.
  const int m = e->crossed_count + e->nested_count;
  void* table = make_object(mgr, "data", "Means", otbmsg(172, 385));
  // The outer vector gets its final size here and each cell is sized once before its address is
  // bound; resizing either later would leave columns pointing at freed memory.
  std::vector<std::vector<char>> levelCells(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) {
    const ClassVarInfo& cv = d->classVars[e->crossed_list[i]];
    const int w = std::max<int>(1, cv.valueWidth);
    levelCells[static_cast<size_t>(i)].assign(static_cast<size_t>(w), ' ');
    OtbArgument a[] = {otb_int(103, kOtbString), handle(138, otbtxt(cv.nameText, cv.nameLength)),
                       otb_address(285, kOtbCell, levelCells[static_cast<size_t>(i)].data()), otb_int(289, w),
                       handle(339, otbtxt("level", -1)), handle(311, otbtxt("cname", -1)),
                       handle(287, otbtxt(cv.nameText, cv.nameLength))};
    qor_otb_call(table, kOtbColumn, 7, a);
  }
  int maxCount = 0;
  // The largest count sets the width of the N column: 250 observations give 3.
  for (int L = 0; L < k; ++L) maxCount = std::max(maxCount, MeansLevelView{recs.data() + static_cast<size_t>(L) * R}.count());
  int32_t n = 0;
  double sumWgt = 0;
  // Variable v has its mean at 2v and its standard deviation at 2v + 1. The buffer is bound by
  // address and refilled for each level.
  std::vector<double> row(static_cast<size_t>(2 * std::max(1, nv)));
  {
    OtbArgument a[] = {otb_int(103, kOtbInt), handle(138, otbtxt("N", -1)), otb_address(285, kOtbCell, &n),
                       otb_int(272, digits_of(maxCount))};
    qor_otb_call(table, kOtbColumn, 4, a);
  }
  if (d->weightCount) column(table, kOtbDouble, otbtxt("SumWgt", -1), &sumWgt, 12, 99);
  for (int v = 0; v < nv; ++v) {
    const char* name = names[static_cast<size_t>(v)].c_str();
    void* meanName = otbznms("Mean %s", name);
    void* sdName = otbznms("SD %s", name);
    // The heading over the variable's two columns: its variables go with
    // its Mean column, so that each variable's span names its own columns.
    OtbArgument a[] = {otb_int(103, kOtbDouble), handle(138, meanName), otb_address(285, kOtbCell, &row[static_cast<size_t>(2 * v)]),
                       otb_int(272, 12), otb_int(270, meanFmt[static_cast<size_t>(v)]), handle(339, otbtxt("mean", -1)),
                       handle(311, otbtxt("hvar", -1)), handle(287, otbtxt(name, -1)),
                       handle(311, otbtxt("vars", -1)), handle(287, meanName),
                       handle(311, otbtxt("vare", -1)), handle(287, sdName)};
    qor_otb_call(table, kOtbColumn, 12, a);
    OtbArgument b[] = {otb_int(103, kOtbDouble), handle(138, sdName), otb_address(285, kOtbCell, &row[static_cast<size_t>(2 * v + 1)]),
                       otb_int(272, 12), otb_int(270, sdFmt[static_cast<size_t>(v)]), handle(339, otbtxt("SD", -1))};
    qor_otb_call(table, kOtbColumn, 6, b);
  }
  void* opened = open_table(mgr, table, "stat.LMF.Means");
  const BlockInfo& blk = d->blocks[entry.block];
  for (int L = 0; L < k; ++L) {
    MeansLevelView lv{recs.data() + static_cast<size_t>(L) * R};
    for (int i = 0; i < m; ++i) {
      const int cv = e->crossed_list[i];
      // keys holds m entries per level, so variable i of level L is at L * m + i. Without keys the
      // level number itself is the key.
      const int key = blk.keys != nullptr ? blk.keys[L * m + i] : L;
      const char* t = d->levelTexts[cv] + 16 * key;
      int lead = 0;
      while (lead < 16 && t[lead] == ' ') ++lead;
      std::vector<char>& cell = levelCells[static_cast<size_t>(i)];
      std::fill(cell.begin(), cell.end(), ' ');
      // Limited both by the cell and by what remains of the 16 characters after the leading
      // blanks, as neither side has a terminator.
      std::memcpy(cell.data(), t + lead, std::min(cell.size(), static_cast<size_t>(16 - lead)));
    }
    n = lv.count();
    sumWgt = lv.weight();
    for (int v = 0; v < nv; ++v) {
      row[static_cast<size_t>(2 * v)] = lv.mean(v);
      row[static_cast<size_t>(2 * v + 1)] = lv.sd(v);
    }
    emit_row(table);
  }
  close_table(mgr, table, opened);
}

// Left-justified, blank-padded 16-character copy of a text.
void justify16(char out[16], const char* text, int length) {
  while (length > 0 && *text == ' ') {
    ++text;
    --length;
  }
  std::memset(out, ' ', 16);
  std::memcpy(out, text, static_cast<size_t>(std::min(16, std::max(0, length))));
}

}  // namespace

// lmfmean and lmfpmn both derive the record length from this count, so writing and reading agree.
// Flag 1 leaves out the continuous variables.
int lmfmean_varcount(const ParsedStatement* stmt) {
  const GmDesign& d = lmf_state()->design;
  return static_cast<int>(d.patternYCount) + (flag(stmt, kFlagDepOnly) ? 0 : d.contCount);
}

ParsedEffect* lmfmean_model_effect(ParsedEffect* e) {
  if (e == nullptr) return nullptr;
  // An effect that already carries design state is returned as it is; others are looked up by
  // name.
  if (e->design_state != nullptr) return e;
  const GmDesign& d = lmf_state()->design;
  for (int i = 1; i <= d.effectCount; ++i) {
    ParsedEffect* m = d.effects[i];
    // Compares lengths first, then the names without regard to case. Effects are numbered from 1.
    // When none matches, the null result leads to a message in lmfmean.
    if (m == nullptr || m->name_length != e->name_length) continue;
    bool same = true;
    for (int c = 0; c < e->name_length && same; ++c)
      same = std::toupper(static_cast<unsigned char>(m->name_text[c])) == std::toupper(static_cast<unsigned char>(e->name_text[c]));
    if (same) return m;
  }
  return nullptr;
}

void* lmfmean(ParsedStatement* stmt) {
  LmfState* s = lmf_state();
  GmDesign* d = &s->design;
  if (!(s->flags & 0x20) && d->effectCount > 1) xpmlog(172, 249);
  // An ALPHA= of 0 (the statement's, else the procedure's) gives no level
  // for the comparisons: the procedure's, else 0.05, serves, as said.
  // (Said once in the step, not in every BY group.)
  const bool given = stmt->slots[kSlotAlpha].state != 0;
  if (!s->meansAlphaNoted && !((given ? slot_number(stmt->slots[kSlotAlpha]) : s->alpha) > 0)) {
    s->meansAlphaNoted = 1;
    xpmlog(172, 429, given && s->alpha > 0 ? s->alpha : 0.05);
  }
  lmfutop(kFitFile, s->scratchPosition, &s->scratchPosition);
  const int nv = lmfmean_varcount(stmt);
  // A record is a 4-byte level number, a 4-byte count, an 8-byte weight and two doubles per
  // variable, so 3 variables take 64 bytes. MeansLevelView reads the same records.
  const int R = 16 + 16 * nv;
  const int nEff = std::max<int>(0, slot_count(stmt->slots[kSlotMeansEffects]));
  auto** list = static_cast<ParsedEffect**>(stmt->slots[kSlotMeansEffects].list);
  // Ownership passes to the caller with the return value; lmfpmn frees the list when it has
  // finished its output.
  auto* entries = static_cast<MeansEffectEntry*>(
      lmf_alloc(d->patternPool, static_cast<int64_t>(sizeof(MeansEffectEntry)) * std::max(1, nEff)));
  int64_t L = 0, M = 0;
  std::vector<int64_t> first(static_cast<size_t>(nEff) + 1, 0);
  for (int p = 0; p < nEff; ++p) {
    ParsedEffect* me = lmfmean_model_effect(list[p]);
    if (me == nullptr && list[p] != nullptr) xpmlog(172, 108, list[p]->name_text);
    // An effect not found in the model keeps the statement's own record with block -1, so its
    // entry exists but is skipped from here on.
    entries[p].effect = me != nullptr ? me : list[p];
    entries[p].block = lmfmean_block_of(me);
    // A model effect of continuous variables only has no levels to average over.
    if (me != nullptr && entries[p].block < 0) xpmlog(172, 403, me->name_text);
    entries[p].chunkStart = 0;
    entries[p].position = 0;
    const int64_t n = level_count(d, entries[p]);
    // The levels of the effects are numbered in one sequence. Effects with 3 and 4 levels give
    // first = {0, 3, 7}, so number 5 is level 2 of the second effect.
    first[static_cast<size_t>(p)] = L;
    L += n;
    M = std::max(M, n);
  }
  first[static_cast<size_t>(nEff)] = L;
  const int64_t need = R * M + 28 * nv + 38 * M;
  // The work area is kept between calls and grows when the need exceeds it. The need covers the
  // records of the effect with the most levels.
  if (need > s->abaseSize) {
    if (s->abase != nullptr) vmfree_handler(s->taskPool, s->abase, -1, 4);
    s->abase = static_cast<uint8_t*>(lmf_alloc(s->taskPool, need));
    if (s->flags & 0x10) xpslog("abase freed in lmfmean  need= %7ld", static_cast<long>(need));
    s->abaseSize = need;
  }
  if (L == 0) return entries;
  // Levels summed per pass over the data. With 64-byte records, an area of 640 bytes and 25
  // levels, C is 10 and the data are read three times, for levels 0-9, 10-19 and 20-24.
  const int64_t C = std::max<int64_t>(1, std::min<int64_t>(L, s->abaseSize / R));
  uint8_t* area = s->abase;
  auto at = [&](int64_t slot) { return area + slot * R; };
  auto dbl = [](uint8_t* p) { return reinterpret_cast<double*>(p); };
  // Each level's values are summed about its first value, so that the
  // deviations are exact where the values agree in many digits (the mean
  // alone is off by a roundoff of its own size, far more than a small
  // spread can bear).
  std::vector<double> shift(static_cast<size_t>(C) * nv);
  for (int64_t s0 = 0; s0 < L; s0 += C) {
    const int64_t e0 = std::min(s0 + C, L);
    // Count, weight and sums must start from 0 in each chunk, because the area still holds the
    // finished records of the previous one.
    std::memset(area, 0, static_cast<size_t>((e0 - s0) * R));
    zgmacci(d);
    for (zgmloli(d, 1, 1); zgmlolc(d); zgmloln(d, 1, 1)) {
      // A fractional frequency is cut to a whole number, which also multiplies the weight.
      const double f = d->freqCount ? std::trunc(*d->freqValue) : 1.0;
      const double w = d->weightCount ? f * *d->weightValue : f;
      for (int p = 0; p < nEff; ++p) {
        if (entries[p].block < 0) continue;
        const int lvl = lmfmean_level_of(d, entries[p].block);
        if (lvl < 0) continue;
        const int64_t g = first[static_cast<size_t>(p)] + lvl;
        // The level belongs to a chunk handled in another pass over the data.
        if (g < s0 || g >= e0) continue;
        uint8_t* rec = at(g - s0);
        int32_t count;
        std::memcpy(&count, rec + 4, 4);
        // Must be taken before the count is raised: it decides whether this value becomes the
        // origin of the level.
        const bool firstValue = count == 0;
        count += static_cast<int32_t>(f);
        std::memcpy(rec + 4, &count, 4);
        double* weight = dbl(rec + 8);
        // The weight before this observation is needed in the update of the squares below, after
        // the total has been raised.
        const double wOld = *weight;
        *weight += w;
        double* origin = shift.data() + (g - s0) * nv;
        for (int v = 0; v < nv; ++v) {
          const double x = v < static_cast<int>(d->patternYCount) ? d->yValues[d->patternYs[v]]
                                                                  : d->contValues[v - static_cast<int>(d->patternYCount)];
          if (firstValue) origin[v] = x;
          const double u = x - origin[v];
          double* sum = dbl(rec + 16 + 16 * v);
          // Holds the corrected sum of squares during the pass and the standard deviation once the
          // chunk is finished.
          double* css = sum + 1;
          *sum += w * u;
          if (wOld > 0) {
            // The deviation is taken from the mean that already includes this value, and the
            // factor weight / wOld makes up for that. For 3 then 5: u = 2, new mean 1, deviation
            // 1, and 1 * 2 / 1 * 1 = 2, the right sum. A level's first value adds nothing.
            const double dev = u - *sum / *weight;
            *css += w * *weight / wOld * dev * dev;
          }
        }
      }
    }
    const double missing = qor_missing_value();
    int p = 0;
    for (int64_t g = s0; g < e0; ++g) {
      while (g >= first[static_cast<size_t>(p) + 1]) ++p;
      const int32_t lvl = static_cast<int32_t>(g - first[static_cast<size_t>(p)]);
      // The file position is noted at level 0, just before that record is written. The other
      // levels follow directly, also when they fall in a later chunk, so nothing else may be
      // written to the file in between.
      if (lvl == 0) lmf_note(kFitFile, &entries[p].position);
      uint8_t* rec = at(g - s0);
      std::memcpy(rec, &lvl, 4);
      int32_t count;
      std::memcpy(&count, rec + 4, 4);
      const double weight = *dbl(rec + 8);
      // Means divide by the sum of weights under a WEIGHT variable and by the count otherwise.
      const double divisor = d->weightCount ? weight : count;
      for (int v = 0; v < nv; ++v) {
        double* sum = dbl(rec + 16 + 16 * v);
        const double css = sum[1];
        // The divisor is count - 1 even with weights; a single observation gives missing. A sum of
        // squares that rounding has made negative is treated as 0.
        sum[1] = count - 1 > 0 ? std::sqrt(std::max(0.0, css) / (count - 1)) : missing;
        // Adds the origin back to the mean of the shifted values. With origin 3, sum 2 and divisor
        // 2 the mean is 4. A divisor of 0 gives missing.
        sum[0] = divisor != 0 ? shift[static_cast<size_t>((g - s0) * nv + v)] + sum[0] / divisor : missing;
      }
      lmf_write(kFitFile, rec, R);
    }
  }
  return entries;
}

void lmfpmn(ParsedStatement* stmt, void* means) {
  auto* entries = static_cast<MeansEffectEntry*>(means);
  LmfState* s = lmf_state();
  GmDesign* d = &s->design;
  const int nEff = std::max<int>(0, slot_count(stmt->slots[kSlotMeansEffects]));
  if (nEff == 0 || entries == nullptr) return;
  const int nv = lmfmean_varcount(stmt);
  const int R = 16 + 16 * nv;
  const bool out = output_on(s);
  void* mgr = s->otbManager;
  void* meansGroup = out ? open_group(mgr, otbtxt("Means", -1), otbmsg(172, 385)) : nullptr;
  const std::vector<std::string> names = var_names(s, nv);
  const bool anyDunnett = OrSFO(stmt, kFlagDunnett, kFlagDunnettL);
  // Covers the flags from Duncan to DunnettL. It is cleared below when comparisons can't be made,
  // and the affected effects then get a Means table.
  bool compare = OrSFO(stmt, kFlagDuncan, kFlagDunnettL);

  // Error term: the model error, or the first E= effect under ETYPE=.
  int eType = 0, errDF = s->errorDF;
  const ParsedEffect* eEffect = nullptr;
  if (slot_count(stmt->slots[kSlotError]) > 0) {
    // Just the first effect of E= is used; if the model does not have it, the model error stays in
    // force with eType 0.
    eEffect = lmfmean_model_effect(static_cast<ParsedEffect**>(stmt->slots[kSlotError].list)[0]);
    if (eEffect != nullptr) {
      const int given = stmt->slots[kSlotEType].state ? static_cast<int>(std::trunc(slot_number(stmt->slots[kSlotEType]))) : 0;
      eType = msettype(s, given);
      errDF = df_of(s, eType, eEffect->effect_index);
    }
  }
  // Also catches the -9999 that df_of returns for an SS type without degrees of freedom. The means
  // are still printed.
  if (compare && errDF < 1) {
    xpmlog(172, 49);
    compare = false;
  }

  const bool hov = flag(stmt, kFlagHovTest);
  const bool welch = flag(stmt, kFlagWelch);
  bool tested = false;
  if (hov || welch) {
    // These tests are limited to a model with one effect, without weights and without absorbed
    // effects; otherwise a message takes their place.
    if (d->effectCount > 1 || d->weightCount != 0 || d->absorbCount > 0) {
      xpmlog(172, 285);
    } else {
      variance_passes(s, stmt, entries, nEff, R, hov, welch);
      tested = true;
    }
  }
  // The variance tests had to come first, since they may write a data set even with printed output
  // off. The rest is display, so just the entries remain to be freed.
  if (!out) {
    vmfree_handler(d->patternPool, entries, -1, 4);
    return;
  }
  if (tested) qor_otb_call(mgr, kOtbSection, 0, nullptr);

  for (int p = 0; p < nEff; ++p) {
    const MeansEffectEntry& entry = entries[p];
    if (entry.block < 0) continue;
    const ParsedEffect* e = entry.effect;
    const int k = level_count(d, entry);
    void* eg = effect_group(s, e);
    if (compare && k == 1) {
      // Clearing compare lasts for the remaining effects of the statement too, not just for this
      // one.
      xpmlog(172, 50);
      compare = false;
    }
    const int m = e->crossed_count + e->nested_count;
    std::vector<uint8_t> recs = read_records(entry, k, R);
    std::vector<int> meanFmt(static_cast<size_t>(std::max(1, nv))), sdFmt(static_cast<size_t>(std::max(1, nv)));
    // Counts the levels that have observations: a block may list several levels of which just one
    // occurs in the data, and then there is nothing to compare.
    int withObs = 0;
    for (int L = 0; L < k; ++L)
      if (MeansLevelView{recs.data() + static_cast<size_t>(L) * R}.count() > 0) ++withObs;
    for (int v = 0; v < nv; ++v) {
      double maxMean = 0, maxSd = 0;
      for (int L = 0; L < k; ++L) {
        MeansLevelView lv{recs.data() + static_cast<size_t>(L) * R};
        if (lv.count() <= 0) continue;
        if (!qor_is_missing(lv.mean(v))) maxMean = std::max(maxMean, std::fabs(lv.mean(v)));
        // Standard deviations count from two observations on, as lmfmean stores missing for fewer.
        if (lv.count() > 1 && !qor_is_missing(lv.sd(v))) maxSd = std::max(maxSd, std::fabs(lv.sd(v)));
      }
      meanFmt[static_cast<size_t>(v)] = column_format(maxMean);
      sdFmt[static_cast<size_t>(v)] = column_format(maxSd);
    }
    if (compare && withObs == 1) {
      xpmlog(172, 50);
      compare = false;
    }
    // Comparisons are made for effects of a single CLASS variable; interactions and nested effects
    // get the Means table.
    if (!(m == 1 && compare)) {
      means_table(s, entry, k, recs, R, nv, names, meanFmt, sdFmt);
      close_group(eg);
      continue;
    }

    // Comparisons of a main effect's levels.
    const int cv = e->crossed_list[0];
    const ClassVarInfo& cvi = d->classVars[cv];
    const BlockInfo& blk = d->blocks[entry.block];
    std::vector<char> texts(static_cast<size_t>(16 * k));
    for (int L = 0; L < k; ++L) {
      const int key = blk.keys != nullptr ? blk.keys[L] : L;
      justify16(&texts[static_cast<size_t>(16 * L)], d->levelTexts[cv] + 16 * key, 16);
    }
    // Level 0 serves as control when the option names none for this effect.
    int controls[3] = {0, 0, 0};
    bool stop = false;
    for (int c = 0; c < 3 && !stop; ++c) {
      const OptionSlot& slot = stmt->slots[kSlotControls + c];
      // The p-th control value belongs to the p-th effect of the statement, so a shorter list
      // leaves later effects with the default.
      if (p >= slot_count(slot) || slot.list == nullptr) continue;
      const int stride = slot.width > 0 ? slot.width : 17;  // 16 characters and a NUL
      const char* item = static_cast<const char*>(slot.list) + static_cast<ptrdiff_t>(stride) * p;
      char want[16];
      justify16(want, item, static_cast<int>(strnlen(item, static_cast<size_t>(std::min(stride, 16)))));
      int found = -1;
      for (int L = 0; L < k && found < 0; ++L)
        if (std::memcmp(want, &texts[static_cast<size_t>(16 * L)], 16) == 0) found = L;
      if (found < 0) {
        int len = 16;
        while (len > 0 && want[len - 1] == ' ') --len;
        xpmlog(172, 243, len, want, cvi.nameText);
        // A control value that matches no level ends the output of this effect and of those after
        // it, as the loop is left below.
        stop = true;
      }
      controls[c] = found;
    }
    if (stop) {
      close_group(eg);
      break;
    }
    int hType = 0;
    // Just Waller-Duncan needs the effect's own F value; otherwise hType stays 0 and the F value
    // comes out as 0.
    if (flag(stmt, kFlagWaller)) {
      const int given = stmt->slots[kSlotHType].state ? static_cast<int>(std::trunc(slot_number(stmt->slots[kSlotHType]))) : 0;
      hType = msettype(s, given);
    }
    std::vector<int32_t> counts(static_cast<size_t>(k));
    std::vector<double> sizes(static_cast<size_t>(k)), meansV(static_cast<size_t>(k));
    std::vector<char> levelNames(static_cast<size_t>(16 * k));
    std::vector<int16_t> reach(static_cast<size_t>(k));
    std::vector<double> errRec(static_cast<size_t>(std::max(1, s->ssRecordElements)));
    for (int j = 0; j < static_cast<int>(d->patternYCount); ++j) {
      std::string depName = dep_name(s, j);
      void* dg = dep_group(s, depName.c_str());
      double eSS = 0, hSS = 0;
      if (hType > 0) hSS = ss_of(s, hType, e, j);
      if (eType > 0) {
        eSS = ss_of(s, eType, eEffect, j);
      } else {
        lmfuget(11, errRec.data(), 0, 0);
        // A slightly negative error sum of squares is taken as 0. With eType 0 the same diagonal
        // position is read from the record fetched by code 11.
        eSS = std::max(0.0, errRec[static_cast<size_t>(j * (j + 3) / 2)]);
      }
      const double mse = errDF != 0 ? eSS / errDF : 0;
      const int hDF = hType > 0 ? df_of(s, hType, e->effect_index) : 0;
      const double hMS = hType > 0 && hDF > 0 ? hSS / hDF : 0;
      // With a zero error mean square the F value is capped (9999.99), as
      // the Waller-Duncan value needs a finite F.
      double fValue = mse > 0 ? hMS / mse : 9999.99;
      // Comes after the cap so that an effect without a mean square gets 0 even when the error is
      // 0. As a normal case, hSS = 60 with 3 degrees of freedom and mse = 5 gives F = 4.
      if (hMS == 0) fValue = 0;
      McRequest r{};
      r.alpha = stmt->slots[kSlotAlpha].state && slot_number(stmt->slots[kSlotAlpha]) > 0 ? slot_number(stmt->slots[kSlotAlpha])
                                                                                            : (s->alpha > 0 ? s->alpha : 0.05);
      r.kRatio = stmt->slots[kSlotKRatio].state && slot_number(stmt->slots[kSlotKRatio]) > 0 ? slot_number(stmt->slots[kSlotKRatio]) : 100;
      r.levelCount = k;
      r.errorDf = errDF;
      r.mse = mse;
      r.fValue = fValue;
      r.noIntercept = d->firstEffect != 0;
      r.effectName = cvi.nameText;
      r.depName = depName.data();
      for (int L = 0; L < k; ++L) {
        MeansLevelView lv{recs.data() + static_cast<size_t>(L) * R};
        counts[static_cast<size_t>(L)] = lv.count();
        sizes[static_cast<size_t>(L)] = lv.weight();
        meansV[static_cast<size_t>(L)] = lv.mean(j);
      }
      // Copied anew for each dependent variable because sorting reorders the names in place, while
      // texts keeps the original order of the levels.
      std::memcpy(levelNames.data(), texts.data(), texts.size());
      r.counts = counts.data();
      r.sizes = sizes.data();
      r.means = meansV.data();
      r.levelNames = levelNames.data();
      r.reach = reach.data();
      r.controlTwoSided = controls[0];
      r.controlUpper = controls[1];
      r.controlLower = controls[2];
      zmceknt(&r);
      // A local copy of the four flag bytes that hold the method requests, so clearing REGWF below
      // leaves the statement itself unchanged.
      uint8_t methods[4] = {stmt->flags[1], stmt->flags[2], stmt->flags[3], stmt->flags[4]};
      // REGWF is withdrawn with a message and a note before the displays are chosen, so its bit
      // reaches none of them.
      if (mc_method_requested(methods, kMcRegwf)) {
        xpmlog(172, 308);
        note(mgr, otbmsg(172, 309), 'c');
        mc_method_clear(methods, kMcRegwf);
      }
      bool clm = flag(stmt, kFlagClm), pairs = flag(stmt, kFlagClDiff), lines = flag(stmt, kFlagLines);
      // Without a display option the method decides: Duncan, Waller, SNK and REGWQ give lines,
      // Dunnett gives pairs, and a mix gives both. Other methods give lines when the level sizes
      // are balanced or at most two levels are valid, and pairs otherwise.
      if (!clm && !pairs && !lines) {
        lines = flag(stmt, kFlagDuncan) || flag(stmt, kFlagWaller) || flag(stmt, kFlagSnk) || flag(stmt, kFlagRegwq);
        pairs = anyDunnett;
        if (!lines && !pairs) {
          if (r.balanced || r.validCount <= 2)
            lines = true;
          else
            pairs = true;
        }
      }
      if (!flag(stmt, kFlagNoSort)) zmcsort(&r);
      if (clm) zmcmean(methods, &r, mgr);
      if (pairs) {
        if (anyDunnett) {
          int* slots[3] = {&r.controlTwoSided, &r.controlUpper, &r.controlLower};
          for (int c = 0; c < 3; ++c) {
            // Sorting has moved the levels, so the control's index is looked up again by its text.
            // A control that was level 1 may now be at 3, and the old index would compare with
            // another level.
            const char* want = &texts[static_cast<size_t>(16 * controls[c])];
            for (int L = 0; L < k; ++L)
              if (std::memcmp(want, r.levelNames + 16 * L, 16) == 0) {
                *slots[c] = L;
                break;
              }
          }
        }
        zmcpair(methods, &r, mgr);
      }
      // Runs last because zmcline sorts the shared arrays itself. Called earlier, it would undo
      // the unsorted order requested for the other displays and make the control indexes stale.
      if (lines) zmcline(methods, &r, mgr);
      close_group(dg);
    }
    close_group(eg);
  }
  vmfree_handler(d->patternPool, entries, -1, 4);
  close_group(meansGroup);
}
