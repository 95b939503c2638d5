// Confidence limits of the comparison displays: simultaneous limits for
// the level means (zmcmean) and limits for pairwise differences or for
// differences with a control (zmcpair), with the significance of each.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "lmf/lmfmc.h"
#include "lmf/lmfmc_otb.h"

using namespace lmfmc;

// The "simultaneous" template text: message 183/56 and one blank.
void* mc_simultaneous_text() {
  // wkread hands back a pointer and a length, and a null pointer is taken as empty text. The blank
  // is added in either case, so the result has at least one character.
  const char* t = nullptr;
  int len = 0;
  wkread(183, 56, &t, &len);
  std::string s = t == nullptr ? std::string() : std::string(t, static_cast<size_t>(len));
  s += ' ';
  return otbtxt(s.c_str(), static_cast<int>(s.size()));
}

namespace {

// Apart from code and simultaneous, the fields are message numbers in group 183. A 0 marks a text
// that the table's user does not read: the note for means, the type for differences.
struct LimitTexts {
  int code;
  int groupLabel, title, note, critLabel, tableLabel, type;
  bool simultaneous;
};

// Limits for means: title, critical-value label, table label, type text.
constexpr LimitTexts kMeanTexts[] = {
    {kMcT, 126, 50, 0, 11, 137, 44, false},      {kMcSmm, 127, 47, 0, 15, 137, 44, true},
    {kMcScheffe, 123, 49, 0, 13, 137, 44, true}, {kMcBon, 128, 51, 0, 11, 137, 44, true},
    {kMcSidak, 129, 52, 0, 11, 137, 44, true},   {kMcGabriel, 136, 48, 0, 15, 138, 66, false},
};

// Limits for differences: title and note, critical-value label.
constexpr LimitTexts kPairTexts[] = {
    {kMcT, 126, 35, 36, 11, 142, 0, false},         {kMcSmm, 127, 37, 54, 15, 142, 0, false},
    {kMcScheffe, 123, 29, 54, 13, 142, 0, true},    {kMcTukey, 120, 24, 27, 14, 142, 0, true},
    {kMcBon, 128, 38, 54, 11, 142, 0, true},        {kMcSidak, 129, 39, 54, 11, 142, 0, true},
    {kMcGabriel, 136, 55, 54, 15, 142, 0, false},   {kMcDunnett, 140, 84, 85, 83, 142, 0, true},
    {kMcDunnettU, 141, 86, 85, 83, 142, 0, true},   {kMcDunnettL, 141, 86, 85, 83, 142, 0, true},
};

// A code that is not in the table gets the first row, which is T in both tables, so a new method
// needs its own row to be labelled correctly.
template <size_t N>
const LimitTexts& find(const LimitTexts (&table)[N], int code) {
  for (const LimitTexts& t : table)
    if (t.code == code) return t;
  return table[0];
}

// Names can fill all 16 bytes with no terminator, so the length is found by scanning back over
// blanks and NULs.
int trimmed(const char* t, int n) {
  while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == '\0')) --n;
  return n;
}

void simultaneous_var(void* table) { template_var(table, "simultaneous", handle(0, mc_simultaneous_text())); }

void common_factoid(void* factoid, const McRequest& r, int code, int critLabel) {
  factoid_entry(factoid, otbmsg(183, 12), r.alpha, 8, 99);
  factoid_entry(factoid, otbmsg(183, 117), r.errorDf, 8, 99);
  factoid_entry(factoid, otbmsg(183, 9), r.mse, 12, 99);
  // For Scheffe the request holds sqrt(F), so it is squared to show the F quantile itself.
  factoid_entry(factoid, otbmsg(183, critLabel), code == kMcScheffe ? r.quantile * r.quantile : r.quantile, 8, 5);
}

void means_process(int code, McRequest* r, void* mgr) {
  const LimitTexts& lt = find(kMeanTexts, code);
  void* group = open_group(mgr, otbtxt(mc_method_name(code), -1), otbmsg(183, lt.groupLabel), "Method", 8);
  title3(mgr, otbmsgs(183, lt.title, r->depName));
  // The group and title are already open at this point, so the failure message appears under the
  // method's heading, and the group must be closed before leaving.
  if (!zmccrit(r, kMcMeans, code)) {
    zmcrprt(r, kMcMeans, code, mgr);
    close_group(group);
    return;
  }
  // Gabriel's half-width is divided by sqrt(2). With mse 4, size 16 and critical value 2.5 the
  // standard error is 0.5, so h is 1.25, or about 0.884 for Gabriel.
  const double divisor = code == kMcGabriel ? std::sqrt(2.0) : 1.0;
  // Only a balanced design has one half-width for all levels, and only then is it shown in the
  // factoid. Otherwise the row loop computes h from each level's size.
  double h = r->balanced ? r->criticalValue * r->stdErr / divisor : 0;
  void* factoid = make_object(mgr, "factoid", "CLMeansInfo", otbmsg(183, 130), "stat.LMF.SquashFact");
  common_factoid(factoid, *r, code, lt.critLabel);
  if (r->balanced) factoid_entry(factoid, otbmsg(183, code == kMcGabriel ? 45 : 46), h, 12, 99);
  qor_otb_call(factoid, kOtbEndRows, 0, nullptr);

  void* table = make_object(mgr, "data", "CLMeans", otbmsg(183, lt.tableLabel));
  const int lw = std::max(1, r->levelNameWidth);
  // The columns are given the addresses of this buffer and of the locals below. Rows are made by
  // changing those variables and calling emit_row, so the buffer must not be resized while the
  // table is open.
  std::vector<char> level(static_cast<size_t>(lw), ' ');
  int32_t n = 0;
  double lower = 0, mean = 0, upper = 0;
  column(table, kOtbString, otbtxt("Level", -1), level.data(), lw);
  column(table, kOtbInt, otbtxt("N", -1), &n, 6, 99);
  column(table, kOtbDouble, otbtxt("LowerCL", -1), &lower, r->clWidth, r->meanDecimals);
  column(table, kOtbDouble, otbtxt("Mean", -1), &mean, r->clWidth, r->meanDecimals);
  column(table, kOtbDouble, otbtxt("UpperCL", -1), &upper, r->clWidth, r->meanDecimals);
  template_var(table, "type", handle(0, otbmsg(183, lt.type)));
  if (lt.simultaneous) simultaneous_var(table);
  template_var(table, "hlevel", text(0, r->effectName));
  template_var(table, "confidence", otb_double(0, (1 - r->alpha) * 100));
  void* opened = open_table(mgr, table, "stat.LMF.MCMeans");
  for (int i = 0; i < r->levelCount; ++i) {
    // Empty levels carry a placeholder mean and would divide by zero below.
    if (!(r->sizes[i] > 0)) continue;
    if (!r->balanced) {
      r->stdErr = std::sqrt(r->mse / r->sizes[i]);
      h = r->criticalValue * r->stdErr / divisor;
    }
    // The buffer is reused for each row and has no terminator, so it is blanked first. At most 16
    // bytes are copied, the size of a name field.
    std::fill(level.begin(), level.end(), ' ');
    std::memcpy(level.data(), r->levelNames + 16 * i, static_cast<size_t>(std::min(lw, 16)));
    n = r->counts[i];
    mean = r->means[i];
    lower = mean - h;
    upper = mean + h;
    emit_row(table);
  }
  close_table(mgr, table, opened);
  close_group(group);
}

// Any code other than the first two falls to the lower control, so the result has meaning only for
// the Dunnett codes.
int control_of(const McRequest& r, int code) {
  return code == kMcDunnett ? r.controlTwoSided : code == kMcDunnettU ? r.controlUpper : r.controlLower;
}

void pairs_process(int code, McRequest* r, void* mgr) {
  const LimitTexts& lt = find(kPairTexts, code);
  const bool dunnett = code == kMcDunnett || code == kMcDunnettU || code == kMcDunnettL;
  void* group = open_group(mgr, otbtxt(mc_method_name(code), -1), otbmsg(183, lt.groupLabel), "Method", 8);
  title3(mgr, otbmsgs(183, lt.title, r->depName));
  note(mgr, otbmsg(183, lt.note), 'c');
  if (!zmccrit(r, kMcPairs, code)) {
    zmcrprt(r, kMcPairs, code, mgr);
    close_group(group);
    return;
  }
  // Unequal sizes have no single least significant difference, so the factoid shows one only for a
  // balanced design, and the loop works it out pair by pair.
  if (r->balanced) r->minSigDiff = r->criticalValue * r->stdErr;
  void* factoid = make_object(mgr, "factoid", "CLDiffsInfo", otbmsg(183, 130), "stat.LMF.SquashFact");
  common_factoid(factoid, *r, code, lt.critLabel);
  if (r->balanced) factoid_entry(factoid, otbmsg(183, code == kMcT ? 16 : 17), r->minSigDiff, 12, 99);
  qor_otb_call(factoid, kOtbEndRows, 0, nullptr);

  void* table = make_object(mgr, "data", "CLDiffs", otbmsg(183, 142));
  const int lw = std::max(1, r->levelNameWidth);
  // Two names and " - " between them: width 4 gives 11. The buffer has one byte more for the
  // terminator snprintf writes, which the column width leaves out.
  const int cw = 2 * lw + 3;
  std::vector<char> label(static_cast<size_t>(cw) + 1, ' ');
  double lower = 0, diff = 0, upper = 0;
  int32_t sig = 0;
  column(table, kOtbString, otbtxt("Comparison", -1), label.data(), cw);
  column(table, kOtbDouble, otbtxt("LowerCL", -1), &lower, code == kMcDunnettL ? 9 : r->clWidth, r->meanDecimals);
  column(table, kOtbDouble, otbtxt("Difference", -1), &diff, r->clWidth, r->meanDecimals);
  column(table, kOtbDouble, otbtxt("UpperCL", -1), &upper, code == kMcDunnettU ? 8 : r->clWidth, r->meanDecimals);
  column(table, kOtbInt, otbtxt("Significance", -1), &sig);
  template_var(table, "hsig", handle(0, otbmsgs(183, 53, r->alpha)));
  template_var(table, "cname", text(0, r->effectName));
  template_var(table, "confidence", otb_double(0, (1 - r->alpha) * 100));
  if (lt.simultaneous) simultaneous_var(table);
  void* opened = open_table(mgr, table, "stat.LMF.MCPairs");
  const double rootMse = std::sqrt(r->mse);
  for (int i = 0; i < r->levelCount; ++i) {
    // Dunnett makes one pass, with i at the control. The other methods list each pair in both
    // orders, so 4 non-empty levels give 12 rows.
    if (dunnett && i != control_of(*r, code)) continue;
    if (!(r->sizes[i] > 0)) continue;
    for (int j = 0; j < r->levelCount; ++j) {
      if (j == i || !(r->sizes[j] > 0)) continue;
      if (!r->balanced) {
        // Gabriel adds a term for each level: sizes 8 and 2 give 0.25 + 0.5 = 0.75 times the root
        // mse, against 0.791 by the usual formula. With equal sizes the two agree.
        r->stdErr = code == kMcGabriel
                        ? rootMse * (1 / std::sqrt(2 * r->sizes[i]) + 1 / std::sqrt(2 * r->sizes[j]))
                        : std::sqrt(r->mse * (1 / r->sizes[i] + 1 / r->sizes[j]));
      }
      r->minSigDiff = r->criticalValue * r->stdErr;
      // The control is always subtracted, so a positive difference means the level lies above its
      // control. For other methods the row reads i minus j.
      const int first = dunnett ? j : i, second = dunnett ? i : j;
      diff = r->means[first] - r->means[second];
      lower = diff - r->minSigDiff;
      upper = diff + r->minSigDiff;
      const char* a = r->levelNames + 16 * first;
      const char* b = r->levelNames + 16 * second;
      // The precision stops the read at the trimmed length, which is needed because the names may
      // lack a terminator. Shorter names are right-aligned in lw.
      std::snprintf(label.data(), label.size(), "%*.*s - %*.*s", lw, trimmed(a, 16), a, lw, trimmed(b, 16), b);
      // A limit exactly at 0 counts as significant. Equal means are ruled out first, since with a
      // zero margin both limits would be 0 and pass that test.
      if (diff == 0)
        sig = 0;
      else if (code == kMcDunnettU)
        sig = lower >= 0;
      else if (code == kMcDunnettL)
        sig = upper <= 0;
      else
        sig = lower >= 0 || upper <= 0;
      // The open side of a one-sided interval becomes a missing value. This has to follow the
      // significance test and precede emit_row.
      if (code == kMcDunnettL) lower = qor_missing_value('M');
      if (code == kMcDunnettU) upper = qor_missing_value('I');
      emit_row(table);
    }
  }
  close_table(mgr, table, opened);
  close_group(group);
}

}  // namespace

void zmcmean(uint8_t* methods, McRequest* request, void* mgr) {
  void* group = open_group(mgr, otbtxt("CLMeans", -1), otbmsg(183, 135));
  // The methods overwrite standard error, quantile and critical value as they run. Working on a
  // copy keeps those fields of the caller's request unchanged.
  McRequest r = *request;
  r.stdErr = r.maxSize > 0 ? std::sqrt(r.mse / r.maxSize) : 0;
  // Empty levels are left out because their placeholder mean would take up the whole column width.
  double M = 0;
  for (int i = 0; i < r.levelCount; ++i)
    if (r.sizes[i] != 0) M = std::max(M, std::fabs(r.means[i]));
  int w = 0;
  // Four significant digits within ten columns, shared by mean and standard error: 123.4 with 1.5
  // gives 3 decimals and width 8, so clWidth becomes 9.
  zpsig2(M, r.stdErr, 4, 10, &w, &r.meanDecimals);
  r.clWidth = std::min(w + 1, 10);
  const bool gabriel = mc_method_requested(methods, kMcGabriel);
  if (mc_method_requested(methods, kMcT)) means_process(kMcT, &r, mgr);
  if (gabriel) means_process(kMcGabriel, &r, mgr);
  // In a balanced design a Gabriel request brings the SMM limits as well. One condition covers
  // both reasons, so SMM is not shown twice.
  if (mc_method_requested(methods, kMcSmm) || (gabriel && r.balanced)) means_process(kMcSmm, &r, mgr);
  if (mc_method_requested(methods, kMcSidak)) means_process(kMcSidak, &r, mgr);
  if (mc_method_requested(methods, kMcBon)) means_process(kMcBon, &r, mgr);
  if (mc_method_requested(methods, kMcScheffe)) means_process(kMcScheffe, &r, mgr);
  close_group(group);
  end_section(mgr);
}

void zmcpair(uint8_t* methods, McRequest* request, void* mgr) {
  void* group = open_group(mgr, otbtxt("CLDiffs", -1), otbmsg(183, 139));
  McRequest r = *request;
  // In a balanced design this standard error of a difference serves every pair; otherwise
  // pairs_process replaces it for each pair.
  r.stdErr = r.maxSize > 0 ? std::sqrt(2 * r.mse / r.maxSize) : 0;
  double hi = -DBL_MAX, lo = DBL_MAX;
  for (int i = 0; i < r.levelCount; ++i)
    if (r.sizes[i] > 0) {
      hi = std::max(hi, r.means[i]);
      lo = std::min(lo, r.means[i]);
    }
  int w = 0;
  // The widest difference, largest minus smallest mean, sets the layout. With no usable level hi
  // stays below lo and 0 is used.
  zpsig2(hi >= lo ? hi - lo : 0, r.stdErr, 4, 10, &w, &r.meanDecimals);
  r.clWidth = std::min(w + 1, 10);
  // A Dunnett request without a usable control is logged and cleared before anything is displayed.
  // The bit is cleared in the caller's set, so the method stays off after this call.
  for (int code : {kMcDunnett, kMcDunnettU, kMcDunnettL}) {
    if (!mc_method_requested(methods, code)) continue;
    const int c = control_of(r, code);
    if (c >= 0 && c < r.levelCount && r.sizes[c] > 0) continue;
    const char* t = c >= 0 && c < r.levelCount && r.levelNames ? r.levelNames + 16 * c : "";
    xpmlog(183, 87, trimmed(t, c >= 0 && c < r.levelCount ? 16 : 0), t, r.effectName);
    mc_method_clear(methods, code);
  }
  const bool gabriel = mc_method_requested(methods, kMcGabriel);
  if (mc_method_requested(methods, kMcT)) pairs_process(kMcT, &r, mgr);
  if (mc_method_requested(methods, kMcTukey)) pairs_process(kMcTukey, &r, mgr);
  // With equal sizes Gabriel's standard error and comparison count are those of SMM, so the SMM
  // table is shown once in its place.
  if (gabriel && !r.balanced) pairs_process(kMcGabriel, &r, mgr);
  if (mc_method_requested(methods, kMcSmm) || (gabriel && r.balanced)) pairs_process(kMcSmm, &r, mgr);
  if (mc_method_requested(methods, kMcSidak)) pairs_process(kMcSidak, &r, mgr);
  if (mc_method_requested(methods, kMcBon)) pairs_process(kMcBon, &r, mgr);
  if (mc_method_requested(methods, kMcScheffe)) pairs_process(kMcScheffe, &r, mgr);
  // Bits cleared above are skipped here, so control_of yields a non-empty level for each remaining
  // Dunnett method.
  for (int code : {kMcDunnett, kMcDunnettU, kMcDunnettL})
    if (mc_method_requested(methods, code)) pairs_process(code, &r, mgr);
  close_group(group);
  end_section(mgr);
}
