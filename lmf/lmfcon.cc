// CONTRAST and ESTIMATE coefficient rows (see lmfcon.h): one L row per
// comma-separated part of the statement over the design columns of the
// current fit, stored with lmfuput when every row is estimable.
#include "lmf/lmfcon.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/otbreq.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "lmf/lmfxpx.h"
#include "numeric/zreltol.h"

namespace {

constexpr double kEps13 = 2.220446049250314e-13;  // 1000 times the precision of a double

// CLASS variables sit in var_list behind the continuous ones, so skipping cont_count entries
// reaches them; crossed and nested variables are counted together and treated alike by callers of
// this pair.
int class_count(const ParsedEffect* e) { return e->crossed_count + e->nested_count; }
const int16_t* class_list(const ParsedEffect* e) { return e->var_list + e->cont_count; }

// Compares as multisets: both lists are copied and sorted, so the order does not matter but
// repeats do. {2,1} equals {1,2}, while {1,1} does not equal {1}. The caller's lists stay
// untouched.
bool same_items(const int16_t* a, int na, const int16_t* b, int nb) {
  if (na != nb) return false;
  std::vector<int16_t> x(a, a + na), y(b, b + nb);
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

bool is_intercept_term(const ParsedEffect* e) {
  return e->cont_count == 0 && e->crossed_count == 0 && e->nested_count == 0;
}

// The effect that built effect k's column block: its variable order is the
// order of the block's level keys.
const ParsedEffect* block_owner(const GmDesign* d, int k) {
  const EffectDesign* ed = d->effectDesign[k];
  for (int j = 1; j <= d->effectCount; ++j) {
    const ParsedEffect* f = d->effects[j];
    if (class_count(f) > 0 && d->effectDesign[j]->block == ed->block) return f;
  }
  return d->effects[k];
}

// Active level of CLASS variable var in column c of effect k (65535 none).
uint16_t column_level(const GmDesign* d, int k, int c, int16_t var) {
  // blockKeys holds n level numbers per column, laid out in the owner's variable order. Both the
  // stride and the position within a key must therefore come from the owner: with n = 2, column 3
  // has its keys at 6 and 7.
  const ParsedEffect* owner = block_owner(d, k);
  const int n = class_count(owner);
  const int16_t* vars = class_list(owner);
  for (int i = 0; i < n; ++i)
    if (vars[i] == var) return d->effectDesign[k]->blockKeys[static_cast<size_t>(c) * n + i];
  return 65535;
}

// Flag bit 0x08 turns displayed output off even when an output manager is present.
bool output_on(const LmfState* s) { return s->otbManager != nullptr && !(s->flags & 0x08); }

// The "ContrastCoef" table: one row per design column, one value column per
// L row.
void print_coefficients(LmfState* s, bool contrast, const char* label, int labelLength,
                        const std::vector<double>& L, int rows) {
  const GmDesign& d = s->design;
  void* mgr = s->otbManager;
  const std::string lab(label != nullptr ? label : "", static_cast<size_t>(std::max(labelLength, 0)));
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt("ContrastCoef", -1)),
                      otb_address(296, kOtbHandle, otbmsgs(172, contrast ? 322 : 323, lab.c_str()))};
  qor_otb_call(mgr, kOtbCreate, 6, mk);
  // The create call hands the new table back through the kOtbObject argument, so this index must
  // follow any reordering of mk.
  void* table = mk[2].value.address;
  OtbArgument vars[] = {otb_address(311, kOtbHandle, otbtxt("conname", -1)),
                        otb_address(287, kOtbHandle, otbmsgs(172, contrast ? 196 : 197, lab.c_str()))};
  qor_otb_call(table, kOtbTemplateVars, 2, vars);

  // Widest effect text: longest name plus, per CLASS variable, its level width + 1.
  int nameWidth = s->effectNameWidth;
  int levelPart = 0;
  for (int k = 1; k <= d.effectCount; ++k) {
    const ParsedEffect* e = d.effects[k];
    nameWidth = std::max(nameWidth, e->name_length);
    int w = 0;
    for (int i = 0; i < class_count(e); ++i) w += d.classVars[class_list(e)[i]].valueWidth + 1;
    levelPart = std::max(levelPart, w);
  }
  const int effectWidth = std::max(1, nameWidth + levelPart);
  // The cells are bound by address when the columns are declared, and later only their contents
  // change before each emitted row. These buffers must not be resized or go out of scope until the
  // table is closed.
  std::vector<char> conCell(static_cast<size_t>(std::max(labelLength, 1)) + 1, ' ');
  std::memcpy(conCell.data(), lab.data(), lab.size());
  std::vector<char> effectCell(static_cast<size_t>(effectWidth) + 1, ' ');
  char control = ' ';
  std::vector<double> values(static_cast<size_t>(rows), 0.0);
  OtbArgument c1[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Contrast", -1)),
                      otb_address(285, kOtbCell, conCell.data()), otb_int(289, std::max(labelLength, 1))};
  OtbArgument c2[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Effect", -1)),
                      otb_address(285, kOtbCell, effectCell.data()), otb_int(289, effectWidth)};
  OtbArgument c3[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Control", -1)),
                      otb_address(285, kOtbCell, &control), otb_int(289, 1)};
  qor_otb_call(table, kOtbColumn, 4, c1);
  qor_otb_call(table, kOtbColumn, 4, c2);
  qor_otb_call(table, kOtbColumn, 4, c3);
  for (int r = 0; r < rows; ++r) {
    OtbArgument c[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxts("Row%d", -1, r + 1)),
                       otb_address(296, kOtbHandle, otbmsgs(172, 386, r + 1)),
                       otb_address(285, kOtbCell, &values[static_cast<size_t>(r)]),
                       otb_address(339, kOtbHandle, otbtxt("row", -1)), otb_int(272, 12), otb_int(270, 99)};
    qor_otb_call(table, kOtbColumn, 7, c);
  }
  void* opened = lmfotb::open_table(mgr, table, "ZORU.LMF.ContrastCoef");
  // Starts at firstEffect and passes over effects without columns, so the rows follow the design
  // columns in model order.
  for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k) {
    const ParsedEffect* e = d.effects[k];
    const EffectDesign* ed = d.effectDesign[k];
    if (e == nullptr || ed->firstColumn < 0) continue;
    for (int c = 0; c < ed->columnCount; ++c) {
      std::string text(e->name_text != nullptr ? e->name_text : "", static_cast<size_t>(std::max(e->name_length, 0)));
      // Names are padded to a common width so that the level values line up; a longer name is kept
      // whole here, and the copy into the cell cuts at effectWidth.
      text.resize(static_cast<size_t>(s->effectNameWidth) > text.size() ? static_cast<size_t>(s->effectNameWidth)
                                                                          : text.size(),
                  ' ');
      for (int i = 0; i < class_count(e); ++i)
        text += " " + lmf_level_text(&d, k, c, i, true);
      std::fill(effectCell.begin(), effectCell.end(), ' ');
      std::memcpy(effectCell.data(), text.data(), std::min(text.size(), static_cast<size_t>(effectWidth)));
      // Marks the first column of each effect after the first one, which lets the template
      // separate the blocks of rows.
      control = (c == 0 && k > static_cast<int>(d.firstEffect)) ? '1' : ' ';
      for (int r = 0; r < rows; ++r)
        values[static_cast<size_t>(r)] = L[static_cast<size_t>(r) * d.xColumnCount + ed->firstColumn + c];
      lmfotb::emit_row(table);
    }
  }
  lmfotb::close_table(mgr, table, opened);
}

// Label of CONTRAST `index` (1-based) and its rank, for OUTSTAT=.
int32_t contrast_info(int index, const char** label, int* length) {
  LmfState* s = lmf_state();
  if (label != nullptr) *label = nullptr;
  if (length != nullptr) *length = 0;
  if (index < 1 || index > s->contrastTableCount || s->contrastStatements == nullptr) return 0;
  const ParsedStatement* st = s->contrastStatements[index - 1];
  if (st != nullptr) {
    if (label != nullptr) *label = static_cast<const char*>(st->slots[kConSlotLabel].list);
    if (length != nullptr) *length = slot_count(st->slots[kConSlotLabel]);
  }
  return static_cast<int32_t>(lmfcon_df(index - 1));
}

// Grows a table of `size`-byte entries to hold entry `index`.
void* grow(void* table, int32_t* capacity, int index, size_t size) {
  if (index < *capacity) return table;
  const int32_t cap = std::max(10, std::max(2 * *capacity, index + 1));
  void* wider = lmf_alloc(lmf_state()->taskPool, static_cast<int64_t>(size) * cap);
  if (table != nullptr && *capacity > 0) std::memcpy(wider, table, size * static_cast<size_t>(*capacity));
  *capacity = cap;
  return wider;
}

}  // namespace

// Text of the i-th CLASS variable of effect k in design column c. Level values are stored as fixed
// 16-byte entries without a terminator, so the string is built by length. An absent level gives 16
// blanks, or an empty string when trimming.
std::string lmf_level_text(const GmDesign* d, int k, int c, int i, bool trim) {
  const ParsedEffect* e = d->effects[k];
  if (e == nullptr || i < 0 || i >= class_count(e)) return std::string(trim ? 0 : 16, ' ');
  const int16_t var = class_list(e)[i];
  // The variable is looked up by its number, not by i, because the block's keys may follow another
  // effect's variable order.
  const uint16_t level = column_level(d, k, c, var);
  if (d->levelTexts == nullptr || d->levelTexts[var] == nullptr || level == 65535)
    return std::string(trim ? 0 : 16, ' ');
  std::string t(d->levelTexts[var] + 16 * static_cast<size_t>(level), 16);
  if (!trim) return t;
  const size_t a = t.find_first_not_of(' ');
  if (a == std::string::npos) return std::string();
  return t.substr(a, t.find_last_not_of(' ') - a + 1);
}

// The state has room for the result of one statement only, so this files it under its index before
// the next statement overwrites it. lmfcon and both lookups call it first; clearing pendingKind
// makes a repeated call do nothing.
void lmfcon_keep() {
  LmfState* s = lmf_state();
  const int index = s->pendingIndex;
  if (s->pendingKind == 5 && index >= 0) {
    s->contrastDFs = static_cast<double*>(grow(s->contrastDFs, &s->contrastDFCapacity, index, sizeof(double)));
    s->contrastDFs[index] = s->contrastDF;
  } else if (s->pendingKind == 7 && index >= 0) {
    s->estimateResults =
        static_cast<double**>(grow(s->estimateResults, &s->estimateResultCapacity, index, sizeof(double*)));
    s->estimateResults[index] = s->estimateResult;
  }
  s->pendingKind = 0;
}

double lmfcon_df(int index) {
  // Without this the latest contrast would not yet be in the table.
  lmfcon_keep();
  const LmfState* s = lmf_state();
  // The bound is the table's capacity, not the number of contrasts; an index beyond it gives 0.
  return index >= 0 && index < s->contrastDFCapacity ? s->contrastDFs[index] : 0.0;
}

const double* lmfcon_estimate(int index) {
  lmfcon_keep();
  const LmfState* s = lmf_state();
  return index >= 0 && index < s->estimateResultCapacity ? s->estimateResults[index] : nullptr;
}

// Returns 0 for the same variables, -1 when b contains a, 1 when a contains b and 2 when neither
// holds. Containment needs identical continuous parts and one CLASS list inside the other: A
// against A*B gives -1, A against x*A gives 2. Crossed and nested are not told apart, so A(B) and
// A*B compare as 0.
int ef_compare(const ParsedEffect* a, const ParsedEffect* b) {
  if (a == b) return 0;
  if (a->cont_count != b->cont_count) return 2;
  // Continuous variables compared as multisets, so x*x is not x.
  if (!same_items(a->var_list, a->cont_count, b->var_list, b->cont_count)) return 2;
  const int na = class_count(a), nb = class_count(b);
  const int shared = join_slst(class_list(a), class_list(b), na, nb, nullptr, nullptr);
  // Unless the shorter list is wholly shared, neither effect can contain the other.
  if (shared < std::min(na, nb)) return 2;
  if (na < nb) return -1;
  if (na > nb) return 1;
  return 0;
}

// Finds the variables common to two lists and, where asked, their positions in each, in the order
// of a. For a = {3,5} and b = {5,7,3} it returns 2 with outA = {0,1} and outB = {2,0}. Matching
// pairs are counted, so a repeated variable counts more than once; the outputs need room for each
// pair.
int join_slst(const int16_t* a, const int16_t* b, int na, int nb, int16_t* outA, int16_t* outB) {
  int count = 0;
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < nb; ++j) {
      if (a[i] != b[j]) continue;
      if (outA != nullptr) outA[count] = static_cast<int16_t>(i);
      if (outB != nullptr) outB[count] = static_cast<int16_t>(j);
      ++count;
    }
  return count;
}

// Spreads the coefficients of effect a over the columns of effect k that contains it, each split
// evenly among the columns of k with the same levels of the shared CLASS variables. With A at 1 -1
// and A*B holding three B levels for each A, the A*B columns get 1/3 under the first level and
// -1/3 under the second. Shares are added, so several listed effects can contribute to the same k.
void fillin(double* row, const GmDesign* d, int k, int a) {
  const ParsedEffect* ea = d->effects[a];
  const ParsedEffect* ek = d->effects[k];
  const EffectDesign* da = d->effectDesign[a];
  const EffectDesign* dk = d->effectDesign[k];
  if (da->firstColumn < 0 || dk->firstColumn < 0 || dk->columnCount <= 0) return;
  const int na = class_count(ea);
  // An effect without CLASS variables, such as the intercept or a covariate, has a single
  // coefficient, and there are no levels to match: all columns of k take an equal part.
  if (na == 0) {
    const double share = row[da->firstColumn] / dk->columnCount;
    for (int c = 0; c < dk->columnCount; ++c) row[dk->firstColumn + c] += share;
    return;
  }
  // Sized for each possible pair, the most join_slst can write; the extra element keeps the
  // buffers from being empty.
  std::vector<int16_t> posA(static_cast<size_t>(na) * class_count(ek) + 1);
  std::vector<int16_t> posK(posA.size());
  const int shared = join_slst(class_list(ea), class_list(ek), na, class_count(ek), posA.data(), posK.data());
  std::vector<size_t> match;
  for (int i = 0; i < da->columnCount; ++i) {
    match.clear();
    for (int c = 0; c < dk->columnCount; ++c) {
      bool same = true;
      for (int p = 0; p < shared && same; ++p) {
        const int16_t var = class_list(ea)[posA[static_cast<size_t>(p)]];
        same = column_level(d, a, i, var) == column_level(d, k, c, var);
      }
      if (same) match.push_back(static_cast<size_t>(dk->firstColumn + c));
    }
    // A level of a with no matching column in k has nowhere to go. The divisor below is the number
    // of columns that exist, so with two of three cells present each gets 1/2, not 1/3.
    if (match.empty()) continue;
    const double share = row[da->firstColumn + i] / static_cast<double>(match.size());
    if (share == 0) continue;
    for (size_t col : match) row[col] += share;
  }
}

// Finds the model effect a statement term refers to: 0 for the intercept, -1 for a null term or
// one not in the model. Variable order is ignored, so B*A finds A*B, but crossed and nested lists
// are compared separately, so A(B) does not.
int lmfcon_effect(const GmDesign* d, const ParsedEffect* term) {
  if (term == nullptr) return -1;
  if (is_intercept_term(term)) return 0;
  for (int k = 1; k <= d->effectCount; ++k) {
    const ParsedEffect* e = d->effects[k];
    if (e == term) return k;
    if (e->cont_count != term->cont_count || e->crossed_count != term->crossed_count ||
        e->nested_count != term->nested_count)
      continue;
    if (same_items(e->var_list, e->cont_count, term->var_list, term->cont_count) &&
        same_items(e->crossed_list, e->crossed_count, term->crossed_list, term->crossed_count) &&
        same_items(e->nested_list, e->nested_count, term->nested_list, term->nested_count))
      return k;
  }
  return -1;
}

// Builds the L rows, prints them on request, tests them and stores them. Returns 0 when stored,
// and -1 when a term is not in the model, when values are given for an effect without columns, or
// when a row is not estimable.
int lmfcon(ParsedStatement* stmt) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  // Must come before anything is stored for this statement, as it files the previous result. It
  // also leaves pendingKind at 0, so an early return here leaves nothing pending under this index.
  lmfcon_keep();
  s->contrastInfo = &contrast_info;
  const bool contrast = std::strncmp(stmt->keyword, "CONT", 4) == 0;
  const int n = static_cast<int>(d.xColumnCount);
  const OptionSlot* slots = stmt->slots;

  const int terms = slot_count(slots[kConSlotEffects]);
  auto* const* termEffects = static_cast<ParsedEffect* const*>(slots[kConSlotEffects].list);
  const auto* values = static_cast<const double*>(slots[kConSlotValues].list);
  const auto* valueEnds = static_cast<const int16_t*>(slots[kConSlotValueEnds].list);
  const int valueEndCount = slot_count(slots[kConSlotValueEnds]);
  // Each entry is the exclusive end of a row's terms: {2,3} puts terms 0 and 1 in the first row
  // and term 2 in the second. ESTIMATE has one row that takes all terms.
  std::vector<int> rowEnds;
  if (contrast && slot_count(slots[kConSlotRowEnds]) > 0 && slots[kConSlotRowEnds].list != nullptr) {
    const auto* ends = static_cast<const int16_t*>(slots[kConSlotRowEnds].list);
    for (int r = 0; r < slot_count(slots[kConSlotRowEnds]); ++r) rowEnds.push_back(ends[r]);
  } else {
    rowEnds.push_back(terms);
  }
  const int rows = static_cast<int>(rowEnds.size());
  const OptionSlot& singularSlot = slots[contrast ? kConSlotSingular : kEstSlotSingular];
  double tolerance = singularSlot.state ? slot_number(singularSlot) : 0.0;
  // Written as a negated test so that a NaN falls back to the default along with zero and negative
  // values.
  if (!(tolerance > 0)) tolerance = 0.0001;
  double divisor = 0;
  if (!contrast && slots[kEstSlotDivisor].state) {
    divisor = slot_number(slots[kEstSlotDivisor]);
    // DIVISOR=0 divides by nothing: the coefficients stay as given, and the
    // user is told so.
    if (divisor == 0) xpmlog(172, 408);
  }

  // General form rows of the nonsingular columns: row i, j >= i, at gf[i][j].
  std::vector<double> gfArea(static_cast<size_t>(n) * n, 0.0);
  std::vector<double*> gf(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) gf[static_cast<size_t>(i)] = gfArea.data() + static_cast<size_t>(i) * n;
  if (n > 0) lmfuget(4, gf.data(), 0, 0);

  std::vector<double> L(static_cast<size_t>(rows) * n, 0.0);
  std::vector<int> rowTerms;  // model effects of the row's terms, in term order
  // Runs on across rows and is not reset, since each row continues where the previous one ended.
  int term = 0;
  for (int r = 0; r < rows; ++r) {
    double* row = L.data() + static_cast<size_t>(r) * n;
    rowTerms.clear();
    std::vector<uint8_t> listed(static_cast<size_t>(d.effectCount) + 1, 0);
    for (; term < rowEnds[static_cast<size_t>(r)] && term < terms; ++term) {
      const int a = lmfcon_effect(&d, termEffects[term]);
      if (a < 0) return -1;
      // valueEnds is cumulative over the whole statement: with ends {2,5}, term 1 owns values 2 to
      // 4, three in all. A term past the last end has no values.
      const int first = term == 0 ? 0 : valueEnds[term - 1];
      const int given = (term < valueEndCount ? valueEnds[term] : first) - first;
      const EffectDesign* ed = d.effectDesign[a];
      // When the model has no intercept column, an intercept term is accepted but contributes
      // nothing to the row.
      const bool absentIntercept = a == 0 && ed->firstColumn < 0;
      int use = given;
      // Surplus values are dropped with a message, since writing them would run into the next
      // effect's columns. Too few values leave the remaining coefficients at zero.
      if (!absentIntercept && given > ed->columnCount) {
        if (ed->columnCount <= 0) return -1;
        xpmlog(172, 236, d.effects[a]->name_length, d.effects[a]->name_text != nullptr ? d.effects[a]->name_text : "");
        use = ed->columnCount;
      }
      listed[static_cast<size_t>(a)] = 1;
      rowTerms.push_back(a);
      if (absentIntercept) continue;
      for (int v = 0; v < use; ++v) row[ed->firstColumn + v] = values[first + v];
    }
    // Fill in the effects that contain a listed effect.
    for (int a : rowTerms) {
      const ParsedEffect* ea = d.effects[a];
      if (d.effectDesign[a]->firstColumn < 0) continue;
      for (int k = 1; k <= d.effectCount; ++k) {
        // An effect named in the row keeps the coefficients the user gave and receives no
        // filled-in shares.
        if (listed[static_cast<size_t>(k)]) continue;
        const ParsedEffect* ek = d.effects[k];
        const bool contained = a == 0 ? ek->cont_count == 0 : ef_compare(ea, ek) < 0;
        if (!contained) continue;
        // When another listed effect b contains a and shares more CLASS variables with k than a
        // has, b does the filling. With the intercept at 1, A at 1 0 and A*B not listed, the
        // intercept leaves A*B to A, so the A*B coefficients sum to 1 and not 2. A main effect B
        // that is not listed still gets its share from the intercept.
        bool leftToOther = false;
        for (int b : rowTerms) {
          if (b == a) continue;
          const ParsedEffect* eb = d.effects[b];
          const bool bContainsA = a == 0 ? eb->cont_count == 0 : ef_compare(ea, eb) < 0;
          if (!bContainsA) continue;
          const int sharedBK = join_slst(class_list(eb), class_list(ek), class_count(eb), class_count(ek), nullptr,
                                         nullptr);
          if (sharedBK > class_count(ea)) {
            leftToOther = true;
            break;
          }
        }
        if (!leftToOther) fillin(row, &d, k, a);
      }
    }
    // Dividing after the fill scales given and filled-in coefficients alike.
    if (divisor != 0)
      for (int j = 0; j < n; ++j) row[j] /= divisor;
  }

  // Printing comes before the estimability test, so the coefficients are shown for a row that then
  // fails it.
  if (stmt_flag(stmt, kConFlagE) && output_on(s))
    print_coefficients(s, contrast, static_cast<const char*>(slots[kConSlotLabel].list),
                       slot_count(slots[kConSlotLabel]), L, rows);

  // Estimability: L must reproduce itself through the General form rows,
  // L_j = sum_i L_i H_ij for every column j. Each column is judged by its own
  // size, |L_j| + sum_i |L_i H_ij|, which carries column j's units: weighed
  // against the row's largest coefficient, a coefficient on a column in small
  // units let another column's deviation pass, and a column in large units
  // had its own deviation judged by another column's size. An H_ij that is
  // negligible against the columns' sizes (lmf_column_size) is the rounding
  // of a 0, as the aliasing took it, and counts for nothing.
  std::vector<double> size(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) size[static_cast<size_t>(j)] = lmf_column_size(s, j);
  // With columns taken about their means (lmfxpx.h) the deviations and the
  // coefficients are judged in that parametrization, where a coefficient on
  // a covariate far from 0 does not carry its distance (a level's slope left
  // undetermined by one observation let a function at another value of the
  // covariate pass, its deviation weighed against 1e6); a deviation within
  // the rounding of the uncentred sums (2.2e-13 of them) is none.
  const bool centred = s->colShift != nullptr;
  std::vector<double> devs(static_cast<size_t>(n)), owns(static_cast<size_t>(n)), coef(static_cast<size_t>(n));
  std::vector<double> rounding(static_cast<size_t>(n), 0.0);
  bool estimable = true;
  for (int r = 0; r < rows && estimable; ++r) {
    const double* row = L.data() + static_cast<size_t>(r) * n;
    for (int j = 0; j < n; ++j) {
      double dev = row[j];
      double own = std::fabs(row[j]);
      // Only rows up to j can contribute, because the General form rows are stored from their own
      // column onward. In a two-level one-way model with the last level aliased, the rows are 1 0
      // 1 and 0 1 -1: L = 0 1 -1 gives -1 - (-1) = 0 in the last column, while L = 0 1 0 gives 0 -
      // (-1) = 1 against a size of 1 and fails.
      for (int i = 0; i <= j; ++i) {
        const double h = gf[static_cast<size_t>(i)][j];
        // Columns that were not kept have no General form row to contribute; their own L_j is
        // still checked as a target.
        if (s->columnKept[i] != 1 || row[i] == 0 ||
            znegligible(h * size[static_cast<size_t>(i)], size[static_cast<size_t>(j)], s->singularTol))
          continue;
        dev -= row[i] * h;
        own += std::fabs(row[i] * h);
      }
      devs[static_cast<size_t>(j)] = dev;
      owns[static_cast<size_t>(j)] = own;
    }
    if (centred) {
      std::copy(row, row + n, coef.begin());
      // The coefficients are centred in a copy because L itself is stored uncentred further down;
      // the deviations can be changed in place.
      lmf_centre_full_row(s, coef.data());
      lmf_centre_full_row(s, devs.data());
      for (int j = 0; j < n; ++j) {
        const double c = coef[static_cast<size_t>(j)], dv = devs[static_cast<size_t>(j)];
        // The rounding bound needs the uncentred sizes, so it must be taken before owns is
        // overwritten. As the deviation is L minus its reproduction, c - dv is the centred
        // reproduction, and the new size is the sum of both magnitudes.
        rounding[static_cast<size_t>(j)] = kEps13 * owns[static_cast<size_t>(j)];
        owns[static_cast<size_t>(j)] = std::fabs(c) + std::fabs(c - dv);
      }
    }
    for (int j = 0; j < n; ++j) {
      // A column passes if its deviation is small relative to its size or lies within the rounding
      // bound. Without centring that bound is 0, so the second test lets through only an exact
      // zero.
      if (!znegligible(devs[static_cast<size_t>(j)], owns[static_cast<size_t>(j)], tolerance) &&
          !(std::fabs(devs[static_cast<size_t>(j)]) <= rounding[static_cast<size_t>(j)])) {
        // Flag bit 0x10 turns on this trace; j is the 0-based design column.
        if (s->flags & 0x10) xpsout("problem at element %d: %g %g\n", j, devs[static_cast<size_t>(j)], owns[static_cast<size_t>(j)]);
        estimable = false;
        break;
      }
    }
  }
  // One failing row rejects the whole statement: no row of it is stored.
  if (!estimable) return -1;
  lmfuput(contrast ? 5 : 6, L.data(), rows);
  if (contrast) s->contrastRows = rows;
  // The statement's index: the pass counts it before calling here.
  s->pendingKind = contrast ? 5 : 7;
  // The counts are 1-based at this point, so the last statement's entry is one less. The result
  // itself is filed by the next lmfcon_keep.
  s->pendingIndex = (contrast ? s->contrastCount : s->estimateCount) - 1;
  if (contrast && s->pendingIndex >= 0) {
    s->contrastDFs =
        static_cast<double*>(grow(s->contrastDFs, &s->contrastDFCapacity, s->pendingIndex, sizeof(double)));
    s->contrastDFs[s->pendingIndex] = 0;
  }
  return 0;
}
