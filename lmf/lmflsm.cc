// The LSMEANS statement: for each effect named, the LS-mean coefficient
// rows and their estimability, the LS-means of every dependent of the
// pattern with their covariance factor L G L', the adjusted comparisons
// through zmclsm, and the tables, slices, limits and OUT= observations that
// the options ask for. Called once per statement, BY group and pattern of
// the dependents, after the fit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "lmf/lmflsm.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "lmf/lmfxpx.h"
#include "lmf/zgmacc.h"

namespace {

// Flags and slots of the LSMEANS statement record.
enum : int {
  // Bit numbers in the statement's flag bytes: flag k is bit 0x80 >> (k % 8) of byte k / 8, so
  // kFlagE is 0x40 of byte 0 and kFlagBylevel is 0x40 of byte 1.
  kFlagE = 1, kFlagStderr = 2, kFlagPdiff = 3, kFlagTdiff = 4, kFlagCov = 5, kFlagNoprint = 6, kFlagCl = 7,
  kFlagOm = 8, kFlagBylevel = 9, kFlagReport = 10, kFlagAt = 11, kFlagCvadjust = 12, kFlagCiexact = 13,
  kFlagNochunk = 14, kFlagByseed = 15,
};
// Indexes into stmt->slots. Scalar options are tested with given() and read with number(); list
// options go through the slot's list pointer and list_count(). kSlotOut is tested both ways.
enum : int {
  kSlotList = 2, kSlotSingular = 3, kSlotE = 4, kSlotEtype = 5, kSlotOut = 6, kSlotKind = 7, kSlotAlpha = 8,
  kSlotAdjust = 10, kSlotControl = 11, kSlotAcc = 13, kSlotNsamp = 14, kSlotEps = 15, kSlotTimeinc = 16,
  kSlotSeed = 17, kSlotAtVars = 18, kSlotAtValues = 19, kSlotControlCounts = 20, kSlotSlice = 21, kSlotCsize = 22,
};
// ADJUST= codes beyond those of zmclsm.
enum : int { kAdjTukey = -7, kAdjDunnett = -8 };

// Set by lmflsm at the start of each statement, and read elsewhere through lsm_printing().
bool g_printing = false;

// The procedure's level for limits and comparisons when ALPHA= is absent.
double procedure_alpha() {
  // The bounds themselves are rejected too, so a level of 0 or 1 falls back to 0.05.
  const double a = lmf_state()->alpha;
  return a > 0 && a < 1 ? a : 0.05;
}

bool given(const ParsedStatement* s, int k) { return s->slots[k].state != 0; }
// Entries of a list slot (lists carry no presence byte of their own).
int list_count(const ParsedStatement* s, int k) {
  // A null list and a negative count both give 0, so callers can loop on the result without a test
  // of their own.
  return s->slots[k].list != nullptr ? std::max<int>(0, slot_count(s->slots[k])) : 0;
}
double number(const ParsedStatement* s, int k) { return slot_number(s->slots[k]); }

void clear_flag(ParsedStatement* s, int k) { s->flags[k / 8] &= static_cast<uint8_t>(~(0x80 >> (k % 8))); }

// Variables of an effect in a canonical order, for matching a statement's
// effect with a MODEL effect written in another order.
std::vector<int> sorted(const int16_t* v, int n) {
  // Works on a copy: the effect's own order must stay, because lsm_class_var finds variables by
  // position.
  std::vector<int> out(v, v + n);
  std::sort(out.begin(), out.end());
  return out;
}

bool same_variables(const ParsedEffect* a, const ParsedEffect* b) {
  // The three parts are compared separately. Crossed variables {1, 2} match {2, 1}, but crossed
  // {1} with nested {2} does not match crossed {1, 2}, since the counts already differ.
  if (a->cont_count != b->cont_count || a->crossed_count != b->crossed_count || a->nested_count != b->nested_count)
    return false;
  return sorted(a->var_list, a->cont_count) == sorted(b->var_list, b->cont_count) &&
         sorted(a->crossed_list, a->crossed_count) == sorted(b->crossed_list, b->crossed_count) &&
         sorted(a->nested_list, a->nested_count) == sorted(b->nested_list, b->nested_count);
}

// May be null. The helpers below pass it on untested, so lmflsm calls them only while its printing
// variable is true, which requires a manager.
void* mgr() { return lmf_state()->otbManager; }

void note(int number) {
  OtbArgument n[] = {otb_address(577, kOtbHandle, otbmsg(172, number)), otb_char(273, 'l')};
  qor_otb_call(mgr(), kOtbNote, 2, n);
}

void title(int line, void* text) {
  OtbArgument t[] = {OtbArgument{}, otb_int(440, line), otb_int(148, -1), otb_address(577, kOtbHandle, text)};
  qor_otb_call(mgr(), kOtbTitle, 4, t);
}

void clear_titles(int from) {
  OtbArgument t[] = {OtbArgument{}, otb_int(442, from)};
  qor_otb_call(mgr(), kOtbTitle, 2, t);
}

// The new group's object comes back in g[0], and the caller must give it to qor_otb_release. A
// null kind, as for the outermost LSMEANS group, leaves out the four arguments that go with it.
void* open_group(const char* name, int nameLength, void* label, const char* kind, int width) {
  std::vector<OtbArgument> g = {otb_address(144, kOtbObject, nullptr),
                                otb_address(138, kOtbHandle, otbtxt(name, nameLength)),
                                otb_address(296, kOtbHandle, label)};
  if (kind != nullptr) {
    g.push_back(otb_address(288, kOtbHandle, otbtxt(kind, -1)));
    g.push_back(otb_bool(286, true));
    g.push_back(otb_int(289, width));
    g.push_back(otb_bool(435, false));
  }
  qor_otb_call(mgr(), kOtbGroup, static_cast<int>(g.size()), g.data());
  return g[0].value.address;
}

// Decimals of a printed column for the largest magnitude, at most 8.
int print_decimals(double largest) {
  // Zero has no magnitude to size the column by, so it gets the full 8.
  if (largest == 0) return 8;
  const int code = zpfmt(largest, 11);
  // Code 99 must bypass the cap, as the minimum would turn it into 8. Other codes are only
  // lowered: 10 becomes 8 and 3 stays 3.
  return code == 99 ? 99 : std::min(code, 8);
}

// Decimals of the differences and their limits: from the largest of them,
// not from the means, which a large shift of the response makes large while
// the differences stay as they are.
int difference_decimals(const LsmComparison* recs, int count) {
  // Missing and infinite values are left out. If nothing usable remains, largest stays 0 and
  // print_decimals answers 8.
  double largest = 0;
  for (int i = 0; i < count; ++i)
    for (double v : {recs[i].lower, recs[i].difference, recs[i].upper})
      if (!qor_is_missing(v) && std::isfinite(v)) largest = std::max(largest, std::fabs(v));
  return print_decimals(largest);
}

// The AT values of the continuous model variables; empty when AT is not in
// force. Returns false when the statement must end.
bool at_values(ParsedStatement* stmt, std::vector<double>* at) {
  // True with an empty vector means that the statement goes on without AT. A filled vector has one
  // entry per continuous variable, in the order of contVarNums.
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  at->clear();
  if (!stmt_flag(stmt, kFlagAt)) return true;
  if (stmt_flag(stmt, kFlagBylevel)) {
    xpmlog(172, 269);
    // BYLEVEL wins over AT. The flag is cleared in the statement record itself, so another call
    // with the same record does not log the message again.
    clear_flag(stmt, kFlagAt);
    return true;
  }
  if (d.contCount == 0) {
    xpmlog(172, 253);
    return true;
  }
  const int nv = list_count(stmt, kSlotAtVars);
  const int nx = list_count(stmt, kSlotAtValues);
  // Variables and values are paired by position, so unequal counts cannot be matched up.
  if (nv != nx) {
    xpmlog(172, 254);
    return false;
  }
  // Missing marks a variable that AT has not named; those entries are filled with means further
  // down.
  const double missing = qor_missing_value('.');
  at->assign(static_cast<size_t>(d.contCount), missing);
  const auto* vars = static_cast<const int16_t*>(stmt->slots[kSlotAtVars].list);
  const auto* values = static_cast<const double*>(stmt->slots[kSlotAtValues].list);
  // If a variable is named twice, its later value replaces the earlier one.
  for (int i = 0; i < nv; ++i) {
    int j = 0;
    while (j < d.contCount && d.contVarNums[j] != vars[i]) ++j;
    // The search ran off the end, so the AT variable is not a continuous variable of the model,
    // and the statement ends.
    if (j == d.contCount) {
      void* desc = nullptr;
      xvname(d.dataSet, vars[i], &desc);
      const auto* hv = static_cast<const HostVarDescriptor*>(desc);
      const std::string name = hv != nullptr ? std::string(hv->name, static_cast<size_t>(hv->name_length)) : "";
      xpmlog(172, 255, name.c_str());
      return false;
    }
    (*at)[static_cast<size_t>(j)] = values[i];
  }
  // The pass over the data is made only if some variable still lacks a value.
  bool need = false;
  for (double v : *at) need = need || qor_is_missing(v);
  if (!need) return true;
  // Weighted means of the continuous variables left without a value.
  std::vector<double> sums(static_cast<size_t>(d.contCount), 0.0);
  double total = 0;
  zgmacci(&d);
  for (zgmloli(&d, 1, 1); zgmlolc(&d); zgmloln(&d, 1, 1)) {
    if (zgmacc(&d) & 4) continue;
    // A missing weight counts as 0. With weights 1 and 3 and values 2 and 6, the sum is 20, the
    // total 4 and the mean 5.
    const double w = qor_is_missing(d.obsWeight) ? 0 : d.obsWeight;
    total += w;
    for (int j = 0; j < d.contCount; ++j) sums[static_cast<size_t>(j)] += w * d.contValues[j];
  }
  // Guards the division below; written as a negation, the test also catches a total that is not a
  // number.
  if (!(total > 0)) {
    xpmlog(172, 256);
    return false;
  }
  for (int j = 0; j < d.contCount; ++j)
    if (qor_is_missing((*at)[static_cast<size_t>(j)])) (*at)[static_cast<size_t>(j)] = sums[static_cast<size_t>(j)] / total;
  return true;
}

// Title line 2: the covariate values of AT, or the plain LS-means title.
void at_title(const std::vector<double>& at) {
  const GmDesign& d = lmf_state()->design;
  // An empty vector covers both a statement without AT and one whose AT was ignored by at_values.
  if (at.empty()) {
    title(2, otbmsg(172, 22));
    return;
  }
  std::string text;
  for (int j = 0; j < d.contCount; ++j) {
    void* desc = nullptr;
    xvname(d.dataSet, d.contVarNums[j], &desc);
    const auto* hv = static_cast<const HostVarDescriptor*>(desc);
    // Eight significant digits with sign, point and exponent fit well within 32 characters.
    char value[32];
    std::snprintf(value, sizeof value, "%.8g", at[static_cast<size_t>(j)]);
    if (!text.empty()) text += ", ";
    if (hv != nullptr) text.append(hv->name, static_cast<size_t>(hv->name_length));
    text += "=";
    text += value;
  }
  // The list is cut at 79 characters wherever that falls, so a long one shows only its beginning.
  if (text.size() > 79) text.resize(79);
  title(2, otbmsgs(172, 257, text.c_str()));
}

// The control level named by the CONTROL values of effect k, -1 when none.
int control_level(const ParsedStatement* stmt, int k, const ParsedEffect* e, int nLevels) {
  const int total = list_count(stmt, kSlotControl);
  // Without CONTROL values the first level is the control.
  if (total == 0) return 0;
  // The texts lie in fields of this many characters; at most 16 of them are compared, the size of
  // a level text.
  const int width = stmt->slots[kSlotControl].width > 0 ? stmt->slots[kSlotControl].width : 17;
  const auto* texts = static_cast<const char*>(stmt->slots[kSlotControl].list);
  const int nc = lsm_class_count(e);
  // Values of earlier effects come first: their running totals when the
  // statement keeps them, else each earlier effect's class-variable count.
  int start = 0, count = total;
  // The totals are cumulative: with totals 2 and 3, effect 1 starts at value 2 and owns 3 - 2 = 1
  // value.
  if (list_count(stmt, kSlotControlCounts) > k) {
    const auto* totals = static_cast<const double*>(stmt->slots[kSlotControlCounts].list);
    start = k > 0 ? static_cast<int>(totals[k - 1]) : 0;
    count = static_cast<int>(totals[k]) - start;
  } else if (lsm_effect_count(stmt) > 1) {
    // Without totals, each earlier effect is taken to have used one value per class variable. For
    // a one-variable effect followed by a two-variable one and three values, the second effect
    // starts at 1 and takes 2.
    for (int j = 0; j < k; ++j) {
      const ParsedEffect* m = lsm_model_effect(lsm_effect(stmt, j));
      start += m != nullptr ? lsm_class_count(m) : 0;
    }
    count = std::min(nc, total - start);
  }
  // There must be exactly one value per class variable; this also keeps the reads below inside the
  // list.
  if (count != nc || start < 0 || start + count > total) {
    xpmlog(172, 258, e->name_text);
    return -1;
  }
  // strnlen stops at the field's end, so a field filled to its last character needs no terminator.
  // Blanks are dropped on both sides, and an all-blank field becomes an empty string.
  auto trimmed = [](const char* t, int n) {
    std::string s(t, strnlen(t, static_cast<size_t>(n)));
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return std::string();
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
  };
  // A level matches only if the texts of all its class variables match; the first such level is
  // returned.
  for (int l = 0; l < nLevels; ++l) {
    bool all = true;
    for (int c = 0; c < nc && all; ++c)
      all = trimmed(texts + static_cast<size_t>(start + c) * width, std::min(width, 16)) ==
            trimmed(lsm_level_text(e, l, c), 16);
    if (all) return l;
  }
  if (nLevels > 1) {
    xpmlog(172, 259, e->name_text);
  } else {
    const std::string first = trimmed(texts + static_cast<size_t>(start) * width, std::min(width, 16));
    xpmlog(183, 100, first.c_str(), e->name_text);
  }
  // On -1 lmflsm leaves out the rest of this effect and goes on to the next.
  return -1;
}

// A seed from the host clock, in whole seconds; one that this step has
// already taken (a second statement or effect within the same second) is
// moved on, so that every simulation of the step draws its own stream.
int32_t clock_seed() {
  LmfState* s = lmf_state();
  // The remainder keeps the clock value below 2147483647, so the conversion to int32_t cannot
  // overflow.
  int32_t seed = static_cast<int32_t>(std::fmod(std::floor(wzdttme()), 2147483647.0));
  if (seed <= 0) seed = 1;
  // With 500 taken last, a clock that again says 500 gives 501, and the next call 502. At the top
  // of the range the count starts again at 1.
  if (s->lastClockSeed != 0 && seed <= s->lastClockSeed) seed = s->lastClockSeed < 2147483646 ? s->lastClockSeed + 1 : 1;
  s->lastClockSeed = seed;
  return seed;
}

// Kind and adjustment of the comparisons from PDIFF=/TDIFF= and ADJUST=.
void comparison_kind(const ParsedStatement* stmt, LsmCompare* r) {
  const bool kindGiven = given(stmt, kSlotKind);
  const bool adjGiven = given(stmt, kSlotAdjust);
  const int adj = adjGiven ? static_cast<int>(number(stmt, kSlotAdjust)) : 0;
  // An explicit kind wins. Tukey or Dunnett then adds nothing but the default adjustment, and
  // message 267 is logged if the kind does not fit it.
  if (kindGiven) {
    r->kind = static_cast<int32_t>(number(stmt, kSlotKind));
    r->adjust = kMcAdjDefault;
    if (!adjGiven) return;
    if (adj == kAdjTukey) {
      if (r->kind != kMcAll) xpmlog(172, 267);
    } else if (adj == kAdjDunnett) {
      if (r->kind > kMcControl || r->kind < kMcControlL) xpmlog(172, 267);
    } else if (adj == kMcAdjT) {
      r->adjust = kMcAdjT;
      xpmlog(172, 268);
    } else {
      r->adjust = adj;
    }
    return;
  }
  // With ADJUST= alone, the adjustment decides the kind: Dunnett means comparisons with a control,
  // anything else means all pairs.
  if (adjGiven) {
    if (adj == kAdjDunnett) {
      r->kind = kMcControl;
      r->adjust = kMcAdjDefault;
    } else if (adj == kAdjTukey) {
      r->kind = kMcAll;
      r->adjust = kMcAdjDefault;
    } else {
      r->kind = kMcAll;
      r->adjust = adj;
    }
    return;
  }
  // With neither option, all pairs are compared with kMcAdjT.
  r->kind = kMcAll;
  r->adjust = kMcAdjT;
}

void free_task_block(double* block) {
  if (block != nullptr) vmfree_handler(v_global_gcb_anchor->task_handler, block, -1, 4);
}

// Error term of the effect: errorDF and the diagonal of the error matrix or
// of the E= effect's hypothesis matrix.
void error_term(const ParsedStatement* stmt, LsmEffectWork* w) {
  LmfState* s = lmf_state();
  const GmDesign& d = s->design;
  const int q = static_cast<int>(d.patternYCount);
  // At least one element, so that the buffer is never empty.
  std::vector<double> matrix(static_cast<size_t>(std::max(s->ssRecordElements, 1)));
  w->eEffect = nullptr;
  if (list_count(stmt, kSlotE) > 0) {
    auto* const* list = static_cast<ParsedEffect* const*>(stmt->slots[kSlotE].list);
    // Only the first E= effect counts. If it matches no model effect, the pointer stays null and
    // the branch for the fit's own error is taken.
    w->eEffect = lsm_model_effect(list[0]);
  }
  if (w->eEffect != nullptr) {
    int type = given(stmt, kSlotEtype) ? static_cast<int>(number(stmt, kSlotEtype)) : 0;
    // Type t is bit 0x80 >> t of the first ssTypes byte, so type 3 is tested with 0x10.
    const auto has = [&](int t) { return t >= 1 && t <= 7 && (s->ssTypes[0] & (0x80 >> t)) != 0; };
    // An ETYPE= that is absent or was not computed gives way to the default type.
    if (type == 0 || !has(type)) type = s->defaultSSType;
    w->eType = type;
    const int e = w->eEffect->effect_index;
    const int16_t* df = type == 2 ? s->typeIIDF : type == 3 ? s->typeIIIDF : type == 4 ? s->typeIVDF : s->typeIDF;
    // A missing table of degrees of freedom gives 0, for which lmflsm later sets scale and mse to
    // missing instead of dividing.
    w->errorDF = df != nullptr ? df[e] : 0;
    lmfuget(10, matrix.data(), type == 6 ? 1 : type % 5, 0, w->eEffect);
  } else {
    w->errorDF = s->errorDF;
    lmfuget(11, matrix.data(), 0, 0);
  }
  GetDiag(matrix.data(), q, w->errorDiag);
}

}  // namespace

// ---- helpers shared by the family -------------------------------------------

int lsm_effect_count(const ParsedStatement* stmt) {
  return stmt->slots[kSlotList].list != nullptr ? slot_count(stmt->slots[kSlotList]) : 0;
}

ParsedEffect* lsm_effect(const ParsedStatement* stmt, int k) {
  return static_cast<ParsedEffect* const*>(stmt->slots[kSlotList].list)[k];
}

ParsedEffect* lsm_model_effect(const ParsedEffect* e) {
  // Model effects are numbered from 1. Pointer identity is tried on all of them before variables
  // are compared, so an effect that is itself in the model is never answered by a reordered twin.
  const GmDesign& d = lmf_state()->design;
  if (e == nullptr) return nullptr;
  for (int k = 1; k <= d.effectCount; ++k)
    if (d.effects[k] == e) return d.effects[k];
  for (int k = 1; k <= d.effectCount; ++k)
    if (same_variables(d.effects[k], e)) return d.effects[k];
  return nullptr;
}

const EffectDesign* lsm_design(const ParsedEffect* e) { return static_cast<const EffectDesign*>(e->design_state); }

int lsm_class_count(const ParsedEffect* e) { return e->crossed_count + e->nested_count; }

// var_list holds the continuous variables first, so class variable k comes cont_count places
// later.
int lsm_class_var(const ParsedEffect* e, int k) { return e->var_list[e->cont_count + k]; }

const char* lsm_level_text(const ParsedEffect* e, int level, int k) {
  const GmDesign& d = lmf_state()->design;
  const EffectDesign* ed = lsm_design(e);
  // blockKeys has one key per class variable for each level: level 2, variable 1 of a two-variable
  // effect is entry 5. Without the table the level number is itself the key. Texts are 16
  // characters apart, so key 3 starts at 48.
  const int key = ed->blockKeys != nullptr ? ed->blockKeys[static_cast<size_t>(level) * lsm_class_count(e) + k] : level;
  return d.levelTexts[lsm_class_var(e, k)] + 16 * key;
}

bool lsm_printing() { return g_printing; }

const char* lsm_dep_name(int y, int* length) {
  const GmDesign& d = lmf_state()->design;
  // y counts within the current pattern; patternYs turns it into the number of the dependent in
  // the model.
  const ParsedEffect* e = d.yEffects[d.patternYs[y]];
  *length = e->name_length;
  return e->name_text;
}

// ---- the statement ----------------------------------------------------------

void lmflsm(ParsedStatement* stmt) {
  // Items of the fit are fetched once for the statement. Then each effect goes through FormL,
  // CheckEstim and ComputeLSMean in that order, since each uses what the one before it left in w
  // or in flags. The comparisons follow for all dependents, and the printing and OUT= steps read
  // the finished results.
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  const int r = s->keptColumnCount;
  const int q = static_cast<int>(d.patternYCount);
  const double missing = qor_missing_value('.');
  const bool printing = s->otbManager != nullptr && !(s->flags & 0x08) && !stmt_flag(stmt, kFlagNoprint);
  g_printing = printing;
  const int nEffects = lsm_effect_count(stmt);
  const bool outGiven = given(stmt, kSlotOut) && stmt->slots[kSlotOut].list != nullptr;
  const bool covOut = stmt_flag(stmt, kFlagCov) && outGiven;
  // The covariance form of OUT= takes a single effect; the statement ends here before anything is
  // opened.
  if (covOut && nEffects > 1) {
    xpmlog(172, 239);
    return;
  }
  std::vector<double> at;
  // Runs before the first group is opened, so this return has nothing to release.
  if (!at_values(stmt, &at)) return;

  void* lsmGroup = nullptr;
  if (printing) {
    lsmGroup = open_group("LSMEANS", -1, otbmsg(172, 338), nullptr, 0);
    at_title(at);
  }
  LsmOutState* outState = outGiven ? lmflsmo(nullptr, 'I', stmt, nullptr) : nullptr;

  const int nSlices = list_count(stmt, kSlotSlice);
  const bool anyDiff = stmt_flag(stmt, kFlagPdiff) || stmt_flag(stmt, kFlagTdiff);
  // Decides whether the generalized inverse and the error term are fetched at all; each option
  // that needs a variance must appear here.
  const bool needVar = anyDiff || stmt_flag(stmt, kFlagStderr) || stmt_flag(stmt, kFlagCl) || outGiven || nSlices > 0;

  // Fit items: estimability rows (full rows, null for aliased columns),
  // solution and, when variances are needed, the generalized inverse.
  std::vector<double> estimArea(static_cast<size_t>(p) * p, 0.0);
  std::vector<double*> estimRows(static_cast<size_t>(p), nullptr);
  for (int i = 0; i < p; ++i)
    if (s->columnKept[i]) estimRows[static_cast<size_t>(i)] = estimArea.data() + static_cast<size_t>(i) * p;
  lmfuget(4, estimRows.data(), 0, 0);
  // The inverse is a packed triangle: r = 3 needs 6 entries. The extra element keeps the vectors
  // non-empty when q or r is 0.
  std::vector<double> solution(static_cast<size_t>(q) * r + 1), ginv(static_cast<size_t>(r) * (r + 1) / 2 + 1);
  lmfuget(3, solution.data(), 0, 0);
  if (needVar) lmfuget(2, ginv.data(), 0, 0);
  // The variances in the centred parametrization (lmf_kept_centring): row 0
  // of the packed G is the first r entries.
  KeptCentring centring;
  const bool centredForm = needVar && r > 0 && lmf_kept_centring(&centring);
  // Must come after the fetch of item 2, which would overwrite it. w.centring later tells the
  // helpers which form ginv has.
  if (centredForm) std::copy(centring.g.begin(), centring.g.end(), ginv.begin());
  std::vector<double> errorDiag(static_cast<size_t>(q) + 1, 0.0);
  if (outState != nullptr) lmflsmo(nullptr, 'C', stmt, outState);
  const double tol = given(stmt, kSlotSingular) ? number(stmt, kSlotSingular) : 1e-4;
  // Zero stands for no seed, which makes a simulation take one from the clock.
  const int32_t seedGiven = given(stmt, kSlotSeed) ? static_cast<int32_t>(number(stmt, kSlotSeed)) : 0;

  for (int k = 0; k < nEffects; ++k) {
    ParsedEffect* named = lsm_effect(stmt, k);
    void* effectGroup = nullptr;
    if (printing)
      effectGroup = open_group(named->name_text, named->name_length, otbtxt(named->name_text, named->name_length),
                               "Effect", s->effectNameWidth);
    // From here on the model's own effect is used, since it carries the design and the effect
    // index; the statement's effect serves for names.
    ParsedEffect* effect = lsm_model_effect(named);
    // LS-means are formed only for effects made of class variables alone. The group is already
    // open, so it is released before going on.
    if (effect == nullptr || effect->cont_count > 0) {
      xpmlog(172, effect == nullptr ? 420 : 421, named->name_text);
      if (printing) {
        note(24);
        qor_otb_release(effectGroup);
      }
      continue;
    }
    LsmEffectWork w{};
    w.effect = effect;
    w.stderrOn = stmt_flag(stmt, kFlagStderr);
    w.pdiff = stmt_flag(stmt, kFlagPdiff);
    w.tdiff = stmt_flag(stmt, kFlagTdiff);
    w.cl = stmt_flag(stmt, kFlagCl);
    w.out = outGiven;
    w.covOut = covOut;
    const int n = lsm_design(effect)->columnCount;
    w.nLevels = n;
    std::vector<double> rows(static_cast<size_t>(n) * p + 1), means(static_cast<size_t>(n) * q + 1);
    std::vector<double> var(static_cast<size_t>(n) + 1), cov(static_cast<size_t>(n) * (n + 1) / 2 + 1);
    // w only borrows these vectors, which live for one pass of the loop; nothing may keep w beyond
    // it.
    w.rows = rows.data();
    w.means = means.data();
    w.var = var.data();
    w.cov = cov.data();
    w.ginv = ginv.data();
    w.centring = centredForm ? &centring : nullptr;
    w.solution = solution.data();
    w.errorDiag = errorDiag.data();
    w.mse = missing;
    if (needVar) error_term(stmt, &w);

    // BYLEVEL also turns on the argument that OM sets, and a null pointer stands for no AT values.
    FormL(w.rows, n, effect->effect_index, at.empty() ? nullptr : at.data(),
          stmt_flag(stmt, kFlagOm) || stmt_flag(stmt, kFlagBylevel), stmt_flag(stmt, kFlagBylevel));
    std::vector<int32_t> flags(static_cast<size_t>(n) + 1, 0);
    const int flagged = CheckEstim(w.rows, estimRows.data(), n, tol, flags.data());
    if (flagged == n) w.stderrOn = 0;
    // A difference needs two estimable means: 3 levels with 2 flagged leave 1, so both are turned
    // off. w.cl stays, since limits for a single mean still make sense.
    if (n - flagged < 2) w.pdiff = w.tdiff = 0;
    if (stmt_flag(stmt, kFlagE)) {
      // Put back after the call, so that a change LsmCoefTable makes to it does not reach the
      // later tables.
      bool saved = g_printing;
      if (s->otbManager != nullptr) LsmCoefTable(&w);
      g_printing = saved;
    }
    const double largestVar = ComputeLSMean(&w, flags.data());
    // Largest absolute mean per dependent, without the flagged levels. Means are stored level by
    // level: with q = 2, level 1 of dependent 0 is entry 2.
    std::vector<double> magnitude(static_cast<size_t>(q), 0.0);
    for (int l = 0; l < n; ++l)
      for (int y = 0; y < q; ++y)
        if (!flags[static_cast<size_t>(l)])
          magnitude[static_cast<size_t>(y)] =
              std::max(magnitude[static_cast<size_t>(y)], std::fabs(means[static_cast<size_t>(l) * q + y]));

    // Comparisons.
    LsmCompare req{};
    std::vector<LsmComparison> recs;
    std::vector<double> lower(static_cast<size_t>(n) * (n + 1) / 2 + 1), meansY(static_cast<size_t>(n) + 1);
    int nComp = 0;
    // Limits count as a comparison too, because CLMeans works from the request filled in here.
    const bool compare = w.pdiff || w.tdiff || w.cl;
    if (compare) {
      comparison_kind(stmt, &req);
      int32_t seed = seedGiven;
      // The clock seed is logged so that the user can repeat the run with SEED=.
      if (req.adjust == kMcAdjSimulate && seed == 0) {
        seed = clock_seed();
        xpmlog(172, 384, seed);
      }
      req.seed = seed;
      req.alpha = given(stmt, kSlotAlpha) ? number(stmt, kSlotAlpha) : procedure_alpha();
      if (w.cl) lmf_note_alpha_zero(req.alpha);
      req.timeInc = given(stmt, kSlotTimeinc) ? static_cast<int32_t>(number(stmt, kSlotTimeinc)) : 30;
      req.chunkSize = given(stmt, kSlotCsize) ? static_cast<int32_t>(number(stmt, kSlotCsize)) : 0;
      req.report = stmt_flag(stmt, kFlagReport);
      req.cvAdjust = stmt_flag(stmt, kFlagCvadjust);
      req.ciExact = stmt_flag(stmt, kFlagCiexact);
      req.noChunk = stmt_flag(stmt, kFlagNochunk);
      req.nMeans = n;
      req.control = 0;
      if (req.kind == kMcControl || req.kind == kMcControlU || req.kind == kMcControlL) {
        const int c = control_level(stmt, k, effect, n);
        if (c < 0) {
          if (printing) qor_otb_release(effectGroup);
          continue;
        }
        req.control = c;
      }
      // Repacks the covariances from the upper triangle by rows to the lower triangle by rows. For
      // n = 3, element (1,1) moves from entry 3 to entry 2, while (0,0) and (2,2) keep entries 0
      // and 5.
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
          lower[static_cast<size_t>(i) * (i + 1) / 2 + j] =
              cov[static_cast<size_t>(j) * n - static_cast<size_t>(j) * (j - 1) / 2 + (i - j)];
      req.cov = lower.data();
      req.means = meansY.data();
      // For 4 levels this gives 6 pairs, 4 comparisons with the average, or 3 with a control. recs
      // holds one block of nComp records per dependent.
      nComp = req.kind == kMcAll ? n * (n - 1) / 2 : (req.kind == kMcAnom ? n : n - 1);
      recs.assign(static_cast<size_t>(std::max(nComp, 0)) * q + 1, LsmComparison{});
      req.errorDf = w.errorDF;
      req.otbManager = printing ? s->otbManager : nullptr;
      const int32_t kind = req.kind;
      for (int y = 0; y < q; ++y) {
        // An error sum of squares of 50 on 8 degrees of freedom gives sqrt(6.25) = 2.5.
        req.scale = w.errorDF > 0 ? std::sqrt(errorDiag[static_cast<size_t>(y)] / w.errorDF) : missing;
        for (int l = 0; l < n; ++l) meansY[static_cast<size_t>(l)] = means[static_cast<size_t>(l) * q + y];
        req.adjP = nullptr;
        req.kind = kind;
        // The simulation writes the sample size it chose, and the accuracy
        // it achieved, back into the request: each dependent starts from
        // the statement's own NSAMP=, ACC= and EPS= again.
        req.acc = given(stmt, kSlotAcc) ? number(stmt, kSlotAcc) : 0.005;
        req.eps = given(stmt, kSlotEps) ? number(stmt, kSlotEps) : 0.01;
        req.nSample = given(stmt, kSlotNsamp) ? number(stmt, kSlotNsamp) : 0;
        zmclsm(&req);
        // The loops and tables below branch on the kind the statement asked for, so it is restored
        // whatever the call left there.
        req.kind = kind;
        LsmComparison* out = recs.data() + static_cast<size_t>(y) * nComp;
        int at = 0;
        // Pairs run (0,1), (0,2), (1,2) for n = 3, and at numbers them in that order.
        if (kind == kMcAll) {
          for (int i = 0; i + 1 < n; ++i)
            for (int j = i + 1; j < n; ++j, ++at) MakePDiff(&req, i, j, out + at, at);
        } else if (kind == kMcAnom) {
          for (int i = 0; i < n; ++i) MakePDAvg(&req, i, out + i);
        } else {
          // The control is not compared with itself: with 4 levels and control 1, levels 0, 2 and
          // 3 fill records 0, 1 and 2.
          for (int i = 0; i < n; ++i)
            if (i != req.control) {
              MakePDiff(&req, i, req.control, out + at, at);
              ++at;
            }
        }
        // MakePDiff is handed the request with this block in it, so it is released only after the
        // last record; the null keeps the pointer from being used again.
        free_task_block(req.adjP);
        req.adjP = nullptr;
      }
      // BYSEED: every later BY group starts from the seed this one started
      // from, so a group's simulated results do not depend on the groups
      // before it.
      if (req.adjust == kMcAdjSimulate && stmt_flag(stmt, kFlagByseed)) {
        set_slot_number(stmt->slots[kSlotSeed], seed);
        stmt->slots[kSlotSeed].state = 1;
        xpmlog(172, 389, seed);
      }
    }

    if (printing) {
      // The means' decimals cover their standard errors too; the standard
      // errors have their own, from the largest of them, so a small
      // standard error beside large means keeps its digits.
      std::vector<int32_t> decimals(static_cast<size_t>(q)), seDecimals(static_cast<size_t>(q));
      for (int y = 0; y < q; ++y) {
        double m = magnitude[static_cast<size_t>(y)];
        double largestSe = 0;
        // A largest variance factor of 0.25 with error 50 on 8 degrees of freedom gives
        // sqrt(1.5625) = 1.25.
        if (w.stderrOn && largestVar > 0 && w.errorDF != 0) {
          largestSe = std::sqrt(largestVar * errorDiag[static_cast<size_t>(y)] / w.errorDF);
          m = std::max(m, largestSe);
        }
        decimals[static_cast<size_t>(y)] = print_decimals(m);
        seDecimals[static_cast<size_t>(y)] =
            largestSe > 0 ? print_decimals(largestSe) : decimals[static_cast<size_t>(y)];
      }
      int adjTitle = 0;
      const int kind = compare ? TableType(&w, &req, &adjTitle) : 0;
      const int eLine = adjTitle != 0 ? 5 : 3;
      if (adjTitle == 0) {
        if (k == 0) clear_titles(3);
      } else {
        qor_otb_call(mgr(), kOtbSection, 0, nullptr);
        title(3, otbmsg(172, adjTitle));
      }
      // With no standard errors or differences to show, one table holds the means of all
      // dependents.
      if (!w.pdiff && !w.tdiff && !w.stderrOn) LsmMeansTableAll(&w, decimals.data());
      if (w.pdiff || w.tdiff || w.stderrOn || w.cl || nSlices > 0) {
        for (int y = 0; y < q; ++y) {
          int len = 0;
          const char* dep = lsm_dep_name(y, &len);
          void* depGroup = open_group(dep, len, otbtxt(dep, len), "Dependent", s->effectNameWidth);
          w.mse = w.errorDF != 0 ? errorDiag[static_cast<size_t>(y)] / w.errorDF : missing;
          if (w.eEffect != nullptr) {
            const int t = w.eType;
            title(eLine, otbmsgs(172, 113, lmf_ss_label(s, t), w.eEffect->name_text));
          }
          // Null when no comparisons were made; otherwise the start of this dependent's block.
          const LsmComparison* yrecs = recs.empty() ? nullptr : recs.data() + static_cast<size_t>(y) * nComp;
          if (w.pdiff || w.tdiff || w.stderrOn) {
            LsmMeansTable(&w, y, kind, &req, yrecs, decimals[static_cast<size_t>(y)],
                          seDecimals[static_cast<size_t>(y)]);
            if (w.eEffect != nullptr) clear_titles(eLine);
          }
          if (kind == 3) LsmDiffMatrix(&w, y, &req, yrecs);
          if (w.cl && compare) {
            // The comparison loop left the request with the scale and means of the last dependent,
            // so both are set again for y before CLMeans uses them.
            req.scale = w.errorDF > 0 ? std::sqrt(errorDiag[static_cast<size_t>(y)] / w.errorDF) : missing;
            for (int l = 0; l < n; ++l) meansY[static_cast<size_t>(l)] = means[static_cast<size_t>(l) * q + y];
            if (adjTitle != 0 && k == 0) clear_titles(3);
            CLMeans(&w, y, &req, decimals[static_cast<size_t>(y)]);
            if (adjTitle != 0) title(3, otbmsg(172, adjTitle));
            if (w.pdiff) CLDiffs(&w, y, &req, yrecs, difference_decimals(yrecs, nComp));
          }
          for (int j = 0; j < nSlices; ++j) {
            const ParsedEffect* slice = static_cast<ParsedEffect* const*>(stmt->slots[kSlotSlice].list)[j];
            if (adjTitle != 0 && k == 0) clear_titles(3);
            // The solution holds r coefficients per dependent, so those of y start at y * r.
            SimpleEffects(&w, y, slice, solution.data() + static_cast<size_t>(y) * r);
            if (adjTitle != 0) title(3, otbmsg(172, adjTitle));
          }
          qor_otb_release(depGroup);
        }
      }
      // Two levels give a single comparison, so the note about unadjusted levels waits for three
      // or more.
      if ((w.pdiff || w.tdiff) && req.adjust == kMcAdjT && n > 2) note(112);
    }
    // Does not depend on printing, so NOPRINT still fills OUT=. Effects left by a continue above
    // never get here.
    if (outState != nullptr) lmflsmo(&w, 'O', stmt, outState);
    if (printing) qor_otb_release(effectGroup);
  }
  if (printing) {
    qor_otb_release(lsmGroup);
    clear_titles(2);
  }
}
