// Slices of LS-means: for each level of a slicing effect, the F test that
// the present LS-means of the LSMEANS effect within that level are equal.
// The hypothesis rows are differences of the levels' coefficient rows from
// the first present one; their sum of squares and rank come from a sweep of
// [L G L' | L b], so dependent differences count once.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "lmf/lmflsm.h"
#include "lmf/lmfxpx.h"
#include "frame/otbreq.h"
#include "lmf/lmftabl.h"

namespace {

// Gives var's position in e's own class variable list, or -1 when e lacks it; SimpleEffects relies
// on the -1 to reject a slice.
int position_in(const ParsedEffect* e, int var) {
  for (int k = 0; k < lsm_class_count(e); ++k)
    if (lsm_class_var(e, k) == var) return k;
  return -1;
}

// blockKeys holds one run of class indexes per column: with two class variables, column 3 and k =
// 1 read entry 7. Without keys the column number itself is the level index and k is ignored.
int key_of(const ParsedEffect* e, int col, int k) {
  const EffectDesign* ed = lsm_design(e);
  if (ed->blockKeys == nullptr) return col;
  return ed->blockKeys[static_cast<size_t>(col) * lsm_class_count(e) + k];
}

}  // namespace

// Builds the bordered matrix with L b as its last row and zero in the corner, then sweeps the
// first k pivots, which leaves minus the sum of squares in the corner. With k = 1, L G L' = 2 and
// L b = 3 the corner becomes 0 - 9/2, so ss is 4.5 with df 1. The rows must lie r entries apart.
void ComputeLpGL(const double* rows, int k, const double* G, const double* b, int* df, double* ss) {
  LmfState* s = lmf_state();
  const int r = s->keptColumnCount;
  const int n = k + 1;
  std::vector<double> m(static_cast<size_t>(n) * (n + 1) / 2, 0.0), work(static_cast<size_t>(n));
  // Addresses the packed lower triangle, so i must not be less than j; swapped indexes would reach
  // a different element.
  auto at = [&](int i, int j) -> double& { return m[static_cast<size_t>(i) * (i + 1) / 2 + j]; };
  for (int i = 0; i < k; ++i) {
    const double* ri = rows + static_cast<size_t>(i) * r;
    for (int j = i; j < k; ++j) at(j, i) = QProd(ri, rows + static_cast<size_t>(j) * r, G, r);
    at(k, i) = zinner(ri, b, r);
  }
  std::string status(static_cast<size_t>(n), '0');
  for (int i = 0; i < k; ++i) zsweep(m.data(), i, n, status.data(), work.data(), at(i, i) * s->singularTol);
  int rank = 0;
  // Only pivots marked '1' count towards the rank; the border row is neither swept nor counted.
  for (int i = 0; i < k; ++i) rank += status[static_cast<size_t>(i)] == '1';
  *df = rank;
  *ss = -at(k, k);
}

// Prints one table for dependent y with a row per slice level; b holds that dependent's r
// coefficients. Every check that can end the work early comes before the table is created, so
// those returns have nothing to release.
void SimpleEffects(LsmEffectWork* w, int y, const ParsedEffect* slice, const double* b) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  void* mgr = s->otbManager;
  const ParsedEffect* e = w->effect;
  const int q = static_cast<int>(d.patternYCount);
  const int r = s->keptColumnCount;
  const int p = static_cast<int>(d.xColumnCount);
  qor_otb_call(mgr, kOtbSection, 0, nullptr);

  const int ns = lsm_class_count(slice);
  std::vector<int> pos(static_cast<size_t>(ns));
  for (int k = 0; k < ns; ++k) {
    pos[static_cast<size_t>(k)] = position_in(e, lsm_class_var(slice, k));
    if (pos[static_cast<size_t>(k)] < 0) {
      xpmlog(172, 261, slice->name_text, e->name_text);
      return;
    }
  }

  // Slice levels: the slicing effect's own columns when it is a model
  // effect, else the combinations met among the levels of E.
  const ParsedEffect* model = lsm_model_effect(slice);
  std::vector<std::vector<int>> levels;  // per slice level: level index of each slice variable
  if (model != nullptr && lsm_design(model)->columnCount > 0 && lsm_class_count(model) == ns) {
    for (int c = 0; c < lsm_design(model)->columnCount; ++c) {
      std::vector<int> keys(static_cast<size_t>(ns));
      // The model effect may list the variables in another order than the slice, so each key is
      // looked up by variable and stored in the slice's order, which in_slice expects.
      for (int k = 0; k < ns; ++k) keys[static_cast<size_t>(k)] = key_of(model, c, position_in(model, lsm_class_var(slice, k)));
      levels.push_back(std::move(keys));
    }
  } else {
    for (int l = 0; l < w->nLevels; ++l) {
      std::vector<int> keys(static_cast<size_t>(ns));
      for (int k = 0; k < ns; ++k) keys[static_cast<size_t>(k)] = key_of(e, l, pos[static_cast<size_t>(k)]);
      bool seen = false;
      // Keeps each combination once, in the order first met: slicing a 2 by 3 effect by its first
      // variable turns six levels into two.
      for (const auto& v : levels) seen = seen || v == keys;
      if (!seen) levels.push_back(std::move(keys));
    }
  }
  auto in_slice = [&](int l, const std::vector<int>& keys) {
    for (int k = 0; k < ns; ++k)
      if (key_of(e, l, pos[static_cast<size_t>(k)]) != keys[static_cast<size_t>(k)]) return false;
    return true;
  };
  // Means are stored level by level with q dependents each, so a level can be present for one
  // dependent and missing for another.
  auto present = [&](int l) { return !qor_is_missing(w->means[static_cast<size_t>(l) * q + y]); };
  int largest = 0;
  for (const auto& keys : levels) {
    int count = 0;
    for (int l = 0; l < w->nLevels; ++l) count += in_slice(l, keys) && present(l);
    largest = std::max(largest, count);
  }
  int dlen = 0;
  const char* dep = lsm_dep_name(y, &dlen);
  // A test needs two present means in one slice level; if no level has them, there is no row worth
  // testing.
  if (largest <= 1) {
    xpmlog(172, 270, slice->name_text, e->name_text, dep);
    return;
  }

  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt("SlicedANOVA", -1)),
                      otb_address(296, kOtbHandle, otbmsg(172, 331))};
  qor_otb_call(mgr, kOtbCreate, 6, mk);
  // The create request hands the new object back through the third argument, which went in as
  // null.
  void* table = mk[2].value.address;
  OtbArgument vars[] = {otb_address(311, kOtbHandle, otbtxt("ef1name", -1)),
                        otb_address(287, kOtbHandle, otbtxt(e->name_text, e->name_length)),
                        otb_address(311, kOtbHandle, otbtxt("ef2name", -1)),
                        otb_address(287, kOtbHandle, otbtxt(slice->name_text, slice->name_length)),
                        otb_address(311, kOtbHandle, otbtxt("yname", -1)),
                        otb_address(287, kOtbHandle, otbtxt(dep, dlen))};
  qor_otb_call(table, kOtbTemplateVars, 6, vars);
  // The columns keep pointers into this buffer, 16 bytes per slice variable, so it must not be
  // resized once they are defined.
  std::vector<char> cells(static_cast<size_t>(16 * std::max(ns, 1)), ' ');
  for (int k = 0; k < ns; ++k) {
    const ClassVarInfo& v = d.classVars[lsm_class_var(slice, k)];
    OtbArgument col[] = {otb_int(103, kOtbCharRef), otb_address(138, kOtbHandle, otbtxt(v.nameText, v.nameLength)),
                         otb_address(285, kOtbCell, cells.data() + 16 * k), otb_int(289, std::min<int>(v.valueWidth, 16)),
                         otb_address(339, kOtbHandle, otbtxt("Variable", -1)),
                         otb_address(311, kOtbHandle, otbtxt("hvar", -1)),
                         otb_address(287, kOtbHandle, otbtxt(v.nameText, v.nameLength))};
    qor_otb_call(table, kOtbColumn, 7, col);
  }
  // The five statistic columns point at the fields of h; each slice level overwrites h in place
  // before its row is emitted.
  TestRow h{};
  OtbArgument cdf[] = {otb_int(103, kOtbInt), otb_address(138, kOtbHandle, otbtxt("DF", -1)),
                       otb_address(285, kOtbCell, &h.df)};
  OtbArgument css[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("SS", -1)),
                       otb_address(285, kOtbCell, &h.ss), otb_int(272, 12), otb_int(270, 98)};
  OtbArgument cms[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("MS", -1)),
                       otb_address(285, kOtbCell, &h.ms), otb_int(272, 12), otb_int(270, 98)};
  OtbArgument cf[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("FValue", -1)),
                      otb_address(285, kOtbCell, &h.fValue)};
  OtbArgument cp[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("ProbF", -1)),
                      otb_address(285, kOtbCell, &h.probF)};
  qor_otb_call(table, kOtbColumn, 3, cdf);
  qor_otb_call(table, kOtbColumn, 5, css);
  qor_otb_call(table, kOtbColumn, 5, cms);
  qor_otb_call(table, kOtbColumn, 3, cf);
  qor_otb_call(table, kOtbColumn, 3, cp);
  void* opened = lmfotb::open_table(mgr, table, "stat.LMF.LSMSlice");

  const double errorSS = w->errorDiag[y];
  // The error row of the F tests (lmffaov reads its df and ms).
  TestRow err{};
  err.df = w->errorDF;
  // Without error degrees of freedom the mean square is set to 0 instead of dividing by zero.
  err.ms = w->errorDF > 0 ? errorSS / w->errorDF : 0;
  // The reference level gives no row of its own, so three present levels need two difference rows.
  std::vector<double> rows(static_cast<size_t>(std::max(largest - 1, 1)) * r);
  // The estimates in the parametrization of w->ginv.
  std::vector<double> centredB;
  if (w->centring != nullptr) {
    // Works on a copy, since b belongs to the caller and must stay unchanged.
    centredB.assign(b, b + r);
    lmf_centre_solution(*w->centring, centredB.data(), r, 1);
  }
  for (const auto& keys : levels) {
    for (int k = 0; k < ns; ++k) {
      const int var = lsm_class_var(slice, k);
      std::memcpy(cells.data() + 16 * k, d.levelTexts[var] + 16 * keys[static_cast<size_t>(k)], 16);
    }
    const double* ref = nullptr;
    int count = 0;
    for (int l = 0; l < w->nLevels; ++l) {
      if (!in_slice(l, keys) || !present(l)) continue;
      // Rows of w->rows lie p entries apart, but only the first r of them enter the differences.
      const double* row = w->rows + static_cast<size_t>(l) * p;
      if (ref == nullptr) {
        ref = row;
        continue;
      }
      double* hrow = rows.data() + static_cast<size_t>(count) * r;
      // The sign is reference minus level; reversing it would leave the sum of squares the same,
      // as it is quadratic in the rows.
      for (int c = 0; c < r; ++c) hrow[c] = ref[c] - row[c];
      // In the parametrization of w->ginv.
      if (w->centring != nullptr) lmf_centre_row(*w->centring, hrow, r);
      ++count;
    }
    // Clears the previous level's results, which would otherwise show again when fewer than two
    // means are present and ComputeLpGL is skipped.
    h = TestRow{};
    if (count >= 1) ComputeLpGL(rows.data(), count, w->ginv, w->centring != nullptr ? centredB.data() : b, &h.df, &h.ss);
    // Must follow ComputeLpGL, because the test is formed from the df and ss just stored in h.
    lmffaov(&h, &err);
    lmfotb::emit_row(table);
  }
  lmfotb::close_table(mgr, table, opened);
}
