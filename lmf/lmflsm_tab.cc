// Output tables of LSMEANS: the coefficient rows (LSMeanCoef), the LS-means
// of all dependents or of one dependent with standard errors and
// differences (LSMeans), the matrix of pairwise t values and p-values
// (Diff), the limits of the means (LSMeanCL) and of the differences
// (LSMeanDiffCL). A one-sided comparison with the control shows its open
// limit as .I or .M.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zprbf.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "lmf/lmflsm.h"
#include "lmf/lmfmc.h"
#include "frame/otbreq.h"

namespace {

void* manager() { return lmf_state()->otbManager; }

// Returns an empty table object, read back from the third argument. Callers then add variables and
// columns, open it, emit rows and close it, in that order.
void* make_table(const char* name, int labelMessage) {
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                      otb_address(296, kOtbHandle, otbmsg(172, labelMessage))};
  qor_otb_call(manager(), kOtbCreate, 6, mk);
  return mk[2].value.address;
}

// The value must already be a handle, such as otbtxt or otbmsg returns; numbers and flags go
// through the two variants below.
void set_var(void* table, const char* name, void* value) {
  OtbArgument v[] = {otb_address(311, kOtbHandle, otbtxt(name, -1)), otb_address(287, kOtbHandle, value)};
  qor_otb_call(table, kOtbTemplateVars, 2, v);
}

void set_var_double(void* table, const char* name, double value) {
  OtbArgument v[] = {otb_address(311, kOtbHandle, otbtxt(name, -1)), otb_double(287, value)};
  qor_otb_call(table, kOtbTemplateVars, 2, v);
}

void set_var_bool(void* table, const char* name, bool value) {
  OtbArgument v[] = {otb_address(311, kOtbHandle, otbtxt(name, -1)), otb_bool(287, value)};
  qor_otb_call(table, kOtbTemplateVars, 2, v);
}

// A double column; with varName the column's template variable of that
// name holds varValue (a text handle).
void double_column(void* table, const char* name, double* cell, int decimals = -1, const char* path = nullptr,
                   const char* varName = nullptr, void* varValue = nullptr, int minWidth = 0) {
  // The request carries the cell's address, not its value. The caller's variable must therefore
  // stay in place until the table is closed, and is refilled before each emit_row.
  std::vector<OtbArgument> c = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                                otb_address(285, kOtbCell, cell)};
  if (minWidth > 0) c.push_back(otb_int(289, minWidth));
  // The default of -1 sends neither attribute, leaving the number's format to be settled outside
  // this call; 0 is a real request for no decimals.
  if (decimals >= 0) {
    c.push_back(otb_int(272, 12));
    c.push_back(otb_int(270, decimals));
  }
  if (path != nullptr) c.push_back(otb_address(339, kOtbHandle, otbtxt(path, -1)));
  if (varName != nullptr) {
    // The variable's name must come directly before its value, the same pairing set_var uses.
    c.push_back(otb_address(311, kOtbHandle, otbtxt(varName, -1)));
    c.push_back(otb_address(287, kOtbHandle, varValue));
  }
  qor_otb_call(table, kOtbColumn, static_cast<int>(c.size()), c.data());
}

void int_column(void* table, const char* name, int32_t* cell, int width = 0) {
  std::vector<OtbArgument> c = {otb_int(103, kOtbInt), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                                otb_address(285, kOtbCell, cell)};
  // Width and zero decimals are sent together or not at all, so a width of 0 means that none is
  // requested.
  if (width > 0) {
    c.push_back(otb_int(272, width));
    c.push_back(otb_int(270, 0));
  }
  qor_otb_call(table, kOtbColumn, static_cast<int>(c.size()), c.data());
}

// One fixed-character column per class variable of e, cells 16 bytes each.
void class_columns(void* table, const ParsedEffect* e, char* cells, const char* path, bool hvar) {
  const GmDesign& d = lmf_state()->design;
  for (int k = 0; k < lsm_class_count(e); ++k) {
    const ClassVarInfo& v = d.classVars[lsm_class_var(e, k)];
    // With hvar each column's template variable of that name holds the
    // variable's name.
    OtbArgument c[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt(v.nameText, v.nameLength)),
                       otb_address(285, kOtbCell, cells + 16 * k),
                       otb_int(289, std::clamp<int>(v.valueWidth, 1, 16)),
                       otb_address(339, kOtbHandle, otbtxt(path, -1)),
                       otb_address(311, kOtbHandle, otbtxt("hvar", -1)),
                       otb_address(287, kOtbHandle, otbtxt(v.nameText, v.nameLength))};
    // The variable name pair stands last in the array, so passing a count of 5 instead of 7 drops
    // just that pair.
    qor_otb_call(table, kOtbColumn, hvar ? 7 : 5, c);
  }
}

// The level's values, left-justified, into the cells.
void fill_class_cells(const ParsedEffect* e, int level, char* cells) {
  for (int k = 0; k < lsm_class_count(e); ++k) {
    const char* t = lsm_level_text(e, level, k);
    int a = 0;
    while (a < 16 && t[a] == ' ') ++a;
    // Blanks the cell first because the copy is shorter than 16 bytes when leading blanks are
    // skipped. With 14 leading blanks two characters are copied and 14 blanks remain; an all-blank
    // value copies nothing.
    std::memset(cells + 16 * k, ' ', 16);
    std::memcpy(cells + 16 * k, t + a, static_cast<size_t>(16 - a));
  }
}

// The returned pointer has to be kept and given to close_table together with the same table.
void* open_table(void* table, const char* path) { return lmfotb::open_table(manager(), table, path); }

void close_table(void* table, void* opened) { lmfotb::close_table(manager(), table, opened); }

void* dep_text(int y) {
  int len = 0;
  const char* name = lsm_dep_name(y, &len);
  return otbtxt(name, len);
}

bool one_sided_upper(const LsmCompare* r) { return r->side == 'U'; }
bool one_sided_lower(const LsmCompare* r) { return r->side == 'L'; }

}  // namespace

// Writes the trimmed values of a level, each followed by sep, and returns the length with the last
// separator included. A null buffer only measures, so callers can size their storage first. Values
// "A" and "10" with a blank give "A 10 " and 5. No terminating null is written, and an effect
// without class variables returns 0.
int ClassString(const ParsedEffect* e, int level, char* buffer, char sep) {
  int total = 0;
  for (int k = 0; k < lsm_class_count(e); ++k) {
    const char* t = lsm_level_text(e, level, k);
    // The end is trimmed only down to a, so an all-blank value has length zero and adds just its
    // separator.
    int a = 0, z = 16;
    while (a < 16 && t[a] == ' ') ++a;
    while (z > a && t[z - 1] == ' ') --z;
    if (buffer != nullptr) {
      std::memcpy(buffer + total, t + a, static_cast<size_t>(z - a));
      buffer[total + z - a] = sep;
    }
    total += z - a + 1;
  }
  return total;
}

// Chooses the layout of the comparisons: 0 for none, 1 for a column beside the means, 3 for a
// matrix and 4 for comparisons with the average. These are the codes that LsmMeansTable tests in
// its kind argument. The title receives a message number, or stays 0 when the adjustment has no
// case here.
int TableType(const LsmEffectWork* w, const LsmCompare* r, int* title) {
  *title = 0;
  if (!w->pdiff && !w->tdiff) return 0;
  switch (r->adjust) {
    case kMcAdjSimulate: *title = 279; break;
    case kMcAdjScheffe: *title = 278; break;
    case kMcAdjSmm: *title = 277; break;
    case kMcAdjSidak: *title = 276; break;
    case kMcAdjBonferroni: *title = 275; break;
    // The default adjustment takes its title from corrClass, and the test differs by kind: a
    // corrClass of 1 gives 272 for all pairs but 274 for comparisons with a control.
    case kMcAdjDefault:
      if (r->kind == kMcAll || r->kind == kMcAnom)
        *title = r->corrClass != 0 ? 272 : 271;
      else
        *title = r->corrClass == 2 ? 273 : 274;
      break;
    default: break;
  }
  // The order of these tests matters: kMcAnom keeps its own layout even with two levels, while all
  // pairs of two levels are a single comparison and fit in a column instead of a matrix.
  if (r->kind == kMcAnom) return 4;
  if (w->nLevels == 2) return 1;
  if (r->kind == kMcAll) return 3;
  return 1;
}

// Prints w->rows transposed: each design column becomes a table row, and each LS-mean a numeric
// column named Row1, Row2 and so on.
void LsmCoefTable(const LsmEffectWork* w) {
  LmfState* s = lmf_state();
  const GmDesign& d = s->design;
  const ParsedEffect* e = w->effect;
  const int p = static_cast<int>(d.xColumnCount);
  // The Effect text: the effect name in effectNameWidth + 1 characters, then
  // the level values of the design column.
  int longest = 0;
  // Measures the level texts of all effects before anything is printed, because the Effect column
  // has one fixed width for the whole table. The upper bound effectCount is itself a valid effect
  // index.
  for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k) {
    const ParsedEffect* m = d.effects[k];
    for (int c = 0; c < d.effectDesign[k]->columnCount; ++c) longest = std::max(longest, ClassString(m, c, nullptr, ' '));
  }
  const int nameWidth = s->effectNameWidth + 1;
  const int textWidth = std::max(nameWidth + longest, 21);  // the column reads this many characters
  // Wide enough for any later ClassString write, since longest already counts the separator after
  // the last value.
  std::vector<char> effectText(static_cast<size_t>(textWidth + 1), ' ');
  void* table = make_table("LSMeanCoef", 328);
  set_var(table, "efname", otbtxt(e->name_text, e->name_length));
  OtbArgument ec[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Effect", -1)),
                      otb_address(285, kOtbCell, effectText.data()),
                      otb_int(289, textWidth)};
  qor_otb_call(table, kOtbColumn, 4, ec);
  // Sized once before the columns take the addresses of its elements; growing it later would leave
  // them pointing at freed memory.
  std::vector<double> cells(static_cast<size_t>(w->nLevels));
  for (int i = 0; i < w->nLevels; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "Row%d", i + 1);
    // The column's heading: the level's values, one line, blank between
    // the values of the effect's class variables.
    std::vector<char> label(static_cast<size_t>(ClassString(e, i, nullptr, ' ')) + 1);
    // The length includes the trailing separator, so the heading uses len - 1 characters, held at
    // 0 for an effect without class variables.
    const int len = ClassString(e, i, label.data(), ' ');
    OtbArgument c[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                       otb_address(285, kOtbCell, &cells[static_cast<size_t>(i)]), otb_int(270, 99),
                       otb_address(339, kOtbHandle, otbtxt("coefficient", -1)),
                       otb_address(311, kOtbHandle, otbtxt("hcoeffi", -1)),
                       otb_address(287, kOtbHandle, otbtxt(label.data(), std::max(len - 1, 0)))};
    qor_otb_call(table, kOtbColumn, 7, c);
    if (i == 0) set_var(table, "spans", otbtxt("Row1", -1));
  }
  void* opened = open_table(table, "ZORU.LMF.LSMeanCoef");
  // Runs on across effects and is not reset, because w->rows numbers the design columns through
  // all effects in this same order.
  int column = 0;
  for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k) {
    const ParsedEffect* m = d.effects[k];
    for (int c = 0; c < d.effectDesign[k]->columnCount; ++c, ++column) {
      // Restores the blanks first, or a shorter text would keep the tail of the longer one printed
      // before it.
      std::fill(effectText.begin(), effectText.end(), ' ');
      // A name longer than nameWidth is cut there, so the level values start at the same position
      // in each row.
      std::memcpy(effectText.data(), m->name_text, static_cast<size_t>(std::min(m->name_length, nameWidth)));
      const int n = ClassString(m, c, effectText.data() + nameWidth, ' ');
      if (n > 0) effectText[static_cast<size_t>(nameWidth + n - 1)] = ' ';
      for (int i = 0; i < w->nLevels; ++i) cells[static_cast<size_t>(i)] = w->rows[static_cast<size_t>(i) * p + column];
      lmfotb::emit_row(table);
    }
  }
  close_table(table, opened);
}

// One row per level with a column of means for each dependent; standard errors and comparisons are
// left to LsmMeansTable, which handles a single dependent.
void LsmMeansTableAll(const LsmEffectWork* w, const int32_t* printFormat) {
  const GmDesign& d = lmf_state()->design;
  const int q = static_cast<int>(d.patternYCount);
  const ParsedEffect* e = w->effect;
  std::vector<char> cells(static_cast<size_t>(16 * std::max(lsm_class_count(e), 1)), ' ');
  // The columns hold addresses of these elements, so the vector gets its full size here and is
  // only overwritten afterwards.
  std::vector<double> values(static_cast<size_t>(q));
  void* table = make_table("LSMeans", 329);
  class_columns(table, e, cells.data(), "Level", false);
  for (int y = 0; y < q; ++y) {
    int len = 0;
    const char* dep = lsm_dep_name(y, &len);
    // Prefixing the dependent's name keeps the column names apart, as in y1LSMean and y2LSMean,
    // while the path LSMean is common to them.
    const std::string name = std::string(dep, static_cast<size_t>(len)) + "LSMean";
    OtbArgument c[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt(name.c_str(), -1)),
                       otb_address(285, kOtbCell, &values[static_cast<size_t>(y)]), otb_int(272, 12),
                       otb_int(270, printFormat[y]), otb_address(339, kOtbHandle, otbtxt("LSMean", -1)),
                       otb_address(311, kOtbHandle, otbtxt("yname", -1)), otb_address(287, kOtbHandle, dep_text(y))};
    qor_otb_call(table, kOtbColumn, 8, c);
  }
  void* opened = open_table(table, "stat.LMF.LSMeans");
  for (int l = 0; l < w->nLevels; ++l) {
    fill_class_cells(e, l, cells.data());
    for (int y = 0; y < q; ++y) values[static_cast<size_t>(y)] = w->means[static_cast<size_t>(l) * q + y];
    lmfotb::emit_row(table);
  }
  close_table(table, opened);
}

// Prints the means of dependent y, with kind deciding what stands beside them: 1 or 4 adds the
// test of a difference, 3 adds the level's number, and other values add nothing. The arguments r
// and recs are read only for kinds 1 and 4.
void LsmMeansTable(const LsmEffectWork* w, int y, int kind, const LsmCompare* r, const LsmComparison* recs,
                   int printFormat, int seFormat) {
  const GmDesign& d = lmf_state()->design;
  const int q = static_cast<int>(d.patternYCount);
  const ParsedEffect* e = w->effect;
  const double missing = qor_missing_value('.');
  std::vector<char> cells(static_cast<size_t>(16 * std::max(lsm_class_count(e), 1)), ' ');
  // These variables are the table's row buffer: the columns point at them, and the loop over
  // levels refills them before each emit_row.
  double mean = 0, se = 0, probt = 0, tdiff = 0, pdiff = 0;
  int32_t number = 0;
  void* table = make_table("LSMeans", 329);
  set_var_bool(table, "printh0", false);
  class_columns(table, e, cells.data(), "Level", false);
  double_column(table, "LSMean", &mean, printFormat, "LSMean", "yname", dep_text(y));
  if (w->stderrOn) {
    double_column(table, "StdErr", &se, seFormat);
    double_column(table, "Probt", &probt);
  }
  if (kind == 1 || kind == 4) {
    const int head = kind == 4 ? 266 : (w->nLevels == 2 ? 264 : 265);
    set_var(table, "hcdiff", otbmsg(172, head));
    // The direction of a one-sided test can come from the kind itself or from kMcControl with a
    // side, so both forms are checked before falling back to the two-sided heading 145.
    const int probHead = r->kind == kMcControlU || (r->kind == kMcControl && r->side == 'U')
                             ? 280
                             : (r->kind == kMcControlL || (r->kind == kMcControl && r->side == 'L') ? 281 : 145);
    // Names the first of the difference columns, which is ProbtDiff when no t values are shown.
    set_var(table, "cdiffs", otbtxt(w->tdiff ? "tDiff" : "ProbtDiff", -1));
    set_var_bool(table, "printh0", true);
    if (!w->tdiff) set_var(table, "probtdiffhead", otbmsg(172, probHead));
    // The comparison's heading spans the difference columns with a blank
    // and at least one dash on either side: the columns are made wide
    // enough for it (the p-values' column is at least 6 wide).
    const char* text = nullptr;
    int length = 0;
    // If the message cannot be read the length counts as 0, and the widths fall to their minimum.
    // A heading of 20 characters asks for 16 in the tDiff column, or for 24 when ProbtDiff stands
    // alone.
    if (wkread(172, head, &text, &length) != 0 || text == nullptr) length = 0;
    if (w->tdiff) double_column(table, "tDiff", &tdiff, -1, nullptr, nullptr, nullptr, std::max(0, length - 4));
    double_column(table, "ProbtDiff", &pdiff, -1, nullptr, "probtdiffhead", otbmsg(172, probHead),
                  w->tdiff ? 0 : length + 4);
  } else if (kind == 3) {
    // Gives each mean the number under which LsmDiffMatrix labels its rows and columns, so the two
    // outputs can be matched.
    int_column(table, "LSMeanNumber", &number);
  }
  void* opened = open_table(table, "stat.LMF.LSMeans");
  for (int l = 0; l < w->nLevels; ++l) {
    fill_class_cells(e, l, cells.data());
    mean = w->means[static_cast<size_t>(l) * q + y];
    if (w->stderrOn) {
      // Starts as missing so that a missing mean or mean square leaves both cells missing, not
      // holding the previous level's values.
      se = probt = missing;
      if (!qor_is_missing(mean) && !qor_is_missing(w->mse)) {
        se = std::sqrt(w->var[l] * w->mse);
        // A zero standard error is printed as it is, but the p-value stays missing because t would
        // divide by zero.
        if (se != 0) {
          const double t = mean / se;
          // The square of t has an F distribution with 1 and errorDF degrees of freedom, so the
          // sign of the mean plays no part: a mean of 6 with standard error 2 gives t = 3 and F =
          // 9.
          probt = zprbf(t * t, 1, w->errorDF);
        }
      }
    }
    if (kind == 1 || kind == 4) {
      // Stays -1 on the control's own row, which has no comparison with itself and gets the '_'
      // missing value. With two levels both rows show the same single comparison.
      int at = -1;
      if (kind == 4)
        at = l;
      else if (w->nLevels == 2)
        at = DiffIdx(r, 0, 1);
      else if (l != r->control)
        at = DiffIdx(r, l, r->control);
      if (at < 0) {
        tdiff = pdiff = qor_missing_value('_');
      } else {
        tdiff = recs[at].t;
        pdiff = recs[at].p;
      }
    } else if (kind == 3) {
      number = l + 1;
    }
    lmfotb::emit_row(table);
  }
  close_table(table, opened);
}

// Prints all pairwise p-values, and t values on request, as one matrix object. It bypasses the
// table helpers because whole arrays are handed over instead of emitted rows.
void LsmDiffMatrix(const LsmEffectWork* w, int y, const LsmCompare* r, const LsmComparison* recs) {
  const int n = w->nLevels;
  const double blank = qor_missing_value('_');
  const double missing = qor_missing_value('.');
  // The p-value of a pair is the same in both directions, so the packed lower triangle is enough;
  // t changes sign with direction and needs the full square. For three levels that is 6 and 9
  // entries.
  std::vector<double> pv(static_cast<size_t>(n) * (n + 1) / 2), tv(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      if (i == j) {
        pv[static_cast<size_t>(i) * (i + 1) / 2 + j] = blank;
        tv[static_cast<size_t>(i) * n + i] = blank;
        continue;
      }
      const LsmComparison& c = recs[DiffIdx(r, i, j)];
      pv[static_cast<size_t>(i) * (i + 1) / 2 + j] = c.p;
      // The pair is stored as (j, i): t(r, c) is the t of mean r minus mean c.
      tv[static_cast<size_t>(i) * n + j] = qor_is_missing(c.t) ? missing : -c.t;
      // A pair with t = 2.5 for levels 0 and 1 puts 2.5 in row 0, column 1 and -2.5 in row 1,
      // column 0. A missing t becomes '.' in both cells and is never negated.
      tv[static_cast<size_t>(j) * n + i] = qor_is_missing(c.t) ? missing : c.t;
    }
  // One set of labels, numbered from 1, serves both the rows and the columns.
  std::vector<void*> labels;
  for (int i = 0; i < n; ++i) {
    char t[16];
    std::snprintf(t, sizeof t, "%d", i + 1);
    labels.push_back(otbtxt(t, -1));
  }
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "matrix", 6), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1)};
  qor_otb_call(manager(), kOtbCreate, 4, mk);
  void* matrix = mk[2].value.address;
  // When t values are wanted their block is added before the p-values' block.
  if (w->tdiff) {
    OtbArgument tb[] = {otb_address(389, kOtbDoubles, tv.data()), otb_int(390, n), otb_int(391, n),
                        otb_string(105, "rf", 2), otb_int(270, 99),
                        otb_address(409, kOtbHandles, labels.data()), otb_address(399, kOtbHandles, labels.data()),
                        otb_address(471, kOtbHandle, otbtxt("t", -1))};
    qor_otb_call(matrix, kOtbMatrixBlock, 8, tb);
  }
  // The storage code differs from the t block's because pv is the packed triangle, not a full
  // square; the code and the array's layout must change together.
  OtbArgument pb[] = {otb_address(389, kOtbDoubles, pv.data()), otb_int(390, n), otb_int(391, n),
                      otb_string(105, "sp", 2), otb_int(270, 4),
                      otb_address(409, kOtbHandles, labels.data()), otb_address(399, kOtbHandles, labels.data()),
                      otb_address(471, kOtbHandle, otbtxt("P", -1))};
  qor_otb_call(matrix, kOtbMatrixBlock, 8, pb);
  int dlen = 0;
  const char* dep = lsm_dep_name(y, &dlen);
  // The names come as pointer and length, whereas the message call takes C strings, so they are
  // copied into terminated strings first.
  const std::string effectName(w->effect->name_text, static_cast<size_t>(w->effect->name_length));
  const std::string depName(dep, static_cast<size_t>(dlen));
  OtbArgument mt[] = {otb_address(339, kOtbHandle, otbtxt("stat.LMF.PDiff", -1)),
                      otb_address(138, kOtbHandle, otbtxt("Diff", -1)),
                      otb_address(296, kOtbHandle, otbmsg(172, 330)),
                      otb_int(278, 8),
                      otb_address(394, kOtbHandle, otbtxt("i/j", -1)),
                      otb_int(366, 1),
                      otb_int(280, 1),
                      otb_address(267, kOtbHandle, otbmsgs(172, w->tdiff ? 51 : 52, effectName.c_str(), depName.c_str())),
                      otb_int(419, 1),
                      otb_bool(372, false),
                      otb_int(371, 2)};
  qor_otb_call(matrix, kOtbMatrix, 11, mt);
  // The matrix was created in this function and is released here, once the final request has been
  // made.
  qor_otb_release(matrix);
}

// Prints confidence limits for each level's mean; MakePMean computes them from r and the critical
// value q, which is found once and shared by all levels.
void CLMeans(const LsmEffectWork* w, int y, const LsmCompare* r, int printFormat) {
  const ParsedEffect* e = w->effect;
  std::vector<char> cells(static_cast<size_t>(16 * std::max(lsm_class_count(e), 1)), ' ');
  double lower = 0, mean = 0, upper = 0;
  void* table = make_table("LSMeanCL", 332);
  set_var(table, "yname", dep_text(y));
  // Turns alpha into a percentage, so 0.05 is shown as 95.
  set_var_double(table, "confidence", (1 - r->alpha) * 100);
  class_columns(table, e, cells.data(), "var", true);
  // The limits in the LS-means' own print format, so the three columns
  // line up.
  double_column(table, "LowerCL", &lower, printFormat);
  double_column(table, "LSMean", &mean, printFormat);
  double_column(table, "UpperCL", &upper, printFormat);
  void* opened = open_table(table, "stat.LMF.LSMeanCL");
  // The critical value is the square root of an F quantile with 1 numerator degree of freedom,
  // which is the two-sided t value: a quantile of 4 gives 2. A corrClass of -1 makes it missing,
  // and an alpha that is not positive makes it the '.I' value.
  double q;
  if (r->corrClass == -1)
    q = qor_missing_value('.');
  else if (r->alpha > 0)
    q = std::sqrt(zqunf(r->alpha, 1, r->errorDf));
  else
    q = qor_missing_value('I');
  for (int l = 0; l < w->nLevels; ++l) {
    fill_class_cells(e, l, cells.data());
    LsmComparison rec{};
    MakePMean(r, l, &rec, q);
    lower = rec.lower;
    // The mean is taken from the same record as its limits, not from w->means, so the three cells
    // of a row belong together.
    mean = rec.estimate;
    upper = rec.upper;
    lmfotb::emit_row(table);
  }
  close_table(table, opened);
}

// Prints limits of the differences, walking recs in the order it is stored for each kind; a change
// to that storage order must be matched in the three loops at the end.
void CLDiffs(const LsmEffectWork* w, int y, const LsmCompare* r, const LsmComparison* recs, int printFormat) {
  (void)y;
  const int n = w->nLevels;
  int32_t i1 = 0, j1 = 0;
  double lower = 0, diff = 0, upper = 0;
  void* table = make_table("LSMeanDiffCL", 333);
  set_var(table, "efname", otbtxt(w->effect->name_text, w->effect->name_length));
  set_var_double(table, "confidence", (1 - r->alpha) * 100);
  set_var(table, "type", otbmsg(172, r->kind == kMcAnom ? 312 : 263));
  // Any adjustment other than kMcAdjT marks the limits as simultaneous and also switches the
  // headings of both limit columns.
  const bool adjusted = r->adjust != kMcAdjT;
  if (adjusted) set_var(table, "simultaneous", mc_simultaneous_text());
  // Width of the level numbers from the digits of n + 1: 8 levels give 1, 9 already give 2, and 99
  // give 3.
  const int width = static_cast<int>(1 + std::log10(n + 1.0));
  int_column(table, "i", &i1, width);
  int_column(table, "j", &j1, width);
  // One number of decimals down the three columns, whatever the signs.
  double_column(table, "LowerCL", &lower, printFormat, nullptr, "hlcl",
                adjusted ? otbmsg(172, 395) : otbmsg(183, 61));
  double_column(table, "Difference", &diff, printFormat);
  double_column(table, "UpperCL", &upper, printFormat, nullptr, "hucl",
                adjusted ? otbmsg(172, 396) : otbmsg(183, 63));
  void* opened = open_table(table, "stat.LMF.LSMEanDiffCL");
  auto emit = [&](int a, int b, const LsmComparison& c) {
    i1 = a + 1;
    // A negative b means that there is no second level; j is then shown as 0, which no real level
    // uses because numbering starts at 1.
    j1 = b < 0 ? 0 : b + 1;
    diff = c.difference;
    lower = c.lower;
    upper = c.upper;
    // One-sided comparisons with the control bound the difference on one
    // side only.
    if (b >= 0 && one_sided_upper(r)) upper = qor_missing_value('I');
    // Runs after the limits are copied from the record, because it replaces the computed value.
    // The test on b keeps comparisons with the average two-sided.
    if (b >= 0 && one_sided_lower(r)) lower = qor_missing_value('M');
    lmfotb::emit_row(table);
  };
  if (r->kind == kMcAll) {
    // Records follow the pairs with the first level varying slowest: for three levels (0,1),
    // (0,2), (1,2) are records 0, 1 and 2.
    int at = 0;
    for (int a = 0; a < n; ++a)
      for (int b = a + 1; b < n; ++b) emit(a, b, recs[at++]);
  } else if (r->kind == kMcAnom) {
    // There is one record per level here, so the level index addresses it directly.
    for (int a = 0; a < n; ++a) emit(a, -1, recs[a]);
  } else {
    // The counter advances only for levels that are compared: with three levels and control 1,
    // level 0 uses record 0 and level 2 uses record 1.
    int at = 0;
    for (int a = 0; a < n; ++a)
      if (a != r->control) emit(a, r->control, recs[at++]);
  }
  close_table(table, opened);
}
