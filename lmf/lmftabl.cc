// Univariate result tables of an LMF fit (OverallANOVA, FitStatistics,
// ModelANOVA per SS type) with their OUTSTAT row records, the column set
// and row completion shared by every analysis-of-variance table of the
// procedure, and the work-area plan.
#include "lmf/lmftabl.h"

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
#include "frame/xinit.h"
#include "lmf/lmflabel.h"
#include "frame/otbreq.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "numeric/zreltol.h"

namespace {

constexpr double kTiny = 1.1102230246251565e-16;  // 2^-53

// While the univariate tables of a dependent are made: the sum of squares
// of that dependent (corrected, else uncorrected), the size that a
// hypothesis's sum of squares in an exact fit is judged against; 0 outside.
double g_ssSize = 0;

// State of the current lmftabl call that the statement tables read.
LmfErrorRow g_error{};
int g_printing = 0;
OutstatRow* g_outstat = nullptr;
// Bytes to move forward in the fit file after writing one OUTSTAT= record, so that the rows of the
// other dependents are stepped over; 0 when there is one dependent.
int g_outstatSkip = 0;

double missing() { return qor_missing_value('.'); }

OtbArgument text_arg(uint16_t key, const char* text) {
  return otb_string(key, text, static_cast<int>(std::strlen(text)));
}
OtbArgument handle_arg(uint16_t key, void* handle) { return otb_address(key, kOtbHandle, handle); }

// Diagonal element i of a packed lower-triangle SSCP record.
double diag(const double* record, int i) { return record[i * (i + 3) / 2]; }

// A data table of that name and label, stored in otbTable.
void create_table(LmfState* s, const char* name, void* label) {
  s->otbTable = lmfotb::create_table(s->otbManager, name, label);
}

using lmfotb::double_column;

// The column is bound to the address of the cell, not to a value: callers change the cell and then
// emit a row. The cell must therefore stay in place until the last row of the table has been
// emitted.
void int_column(void* table, const char* name, int32_t* cell, uint16_t type = kOtbInt) {
  OtbArgument c[] = {otb_int(103, type), handle_arg(138, otbtxt(name, -1)), otb_address(285, kOtbCell, cell)};
  qor_otb_call(table, kOtbColumn, 3, c);
}

void emit_row(LmfState* s) { lmfotb::emit_row(s->otbTable); }

// Ends the rows before closing, then clears both table pointers in the state, so a new
// create_table and open_table must come before the next emit_row. A title object goes along as a
// second argument if there is one; it remains the caller's to release.
void close_table(LmfState* s, void* title = nullptr) {
  qor_otb_call(s->otbTable, kOtbEndRows, 0, nullptr);
  OtbArgument close[2] = {otb_address(0, kOtbObject, s->otbOpenTable), otb_address(378, kOtbObject, title)};
  qor_otb_call(s->otbManager, kOtbClose, title != nullptr ? 2 : 1, close);
  s->otbTable = nullptr;
  s->otbOpenTable = nullptr;
}

// The argument with key 144 is an output: the call stores the new group's handle in it, which is
// why args is searched after the call. The caller owns the handle and releases it; without a key
// 144 argument the result is null.
void* open_group(LmfState* s, int count, OtbArgument* args) {
  qor_otb_call(s->otbManager, kOtbGroup, count, args);
  for (int i = 0; i < count; ++i)
    if (args[i].key == 144) return args[i].value.address;
  return nullptr;
}

// Decides whether the intercept counts as part of the model. When it does, totals are uncorrected
// and the intercept gets its own ModelANOVA row; when it does not, totals are corrected and effect
// 0 is passed over. A model without effects is treated as showing it.
bool intercept_shown(const LmfState* s) {
  return (s->modelStatement != nullptr && stmt_flag(s->modelStatement, 20)) || s->design.effectCount == 0;
}

const int16_t* df_table(const LmfState* s, int k) {
  switch (k) {
    case 2: return s->typeIIDF;
    case 3: return s->typeIIIDF;
    case 4: return s->typeIVDF;
    default: return s->typeIDF;
  }
}

// Makes the model, error and total rows from the total and the error sum of squares; the model
// line is their difference. One TestRow serves the three rows because the columns are bound to its
// fields. errRow must already hold the error df and mean square, since lmffaov forms the model's F
// from it.
void overall_anova(LmfState* s, int i, const LmfErrorRow& err, TestRow* row, TestRow* errRow) {
  GmDesign& d = s->design;
  const bool shown = intercept_shown(s);
  const double t = s->columnSS[d.xColumnCount + static_cast<uint32_t>(i)];
  // With the intercept shown the total is the uncorrected sum of squares; otherwise it is the one
  // kept in columnSS. Dependents follow the X columns there, hence the offset by xColumnCount.
  const double tp = shown ? s->yUncorrectedSS[i] : t;
  double modelSS = tp - err.sse;
  // Rounding can leave the difference slightly negative in a model that explains nothing; the
  // negated test also turns a NaN into 0.
  if (!(modelSS > 0)) modelSS = 0;
  const int decimals = lmfpfmt(std::max({modelSS, err.sse, tp}), 12, 8);
  create_table(s, "OverallANOVA", otbmsg(172, 314));
  std::memset(row, 0, sizeof *row);
  lmfdaov(row, decimals, "stat.LMF.OverallANOVA", 0, nullptr, nullptr, 0);
  const int n = static_cast<int>(d.yUsedCount[d.patternYs[0]]);
  const int interceptDF = shown ? 0 : s->typeIDF[0];
  const char* text = nullptr;
  int length = 0;

  wkread(172, 136, &text, &length);
  lmf_set_source(row, text, length);
  // With 20 observations, 17 error df and an intercept df of 1, the model gets 20 - 17 - 1 = 2 and
  // the total below gets 19, so model and error df add up to the total.
  row->df = std::max(0, n - err.df - interceptDF);
  row->ss = modelSS;
  lmffaov(row, errRow);
  emit_row(s);

  lmf_set_source(row, s->errorSourceText, static_cast<int>(std::strlen(s->errorSourceText)));
  row->df = err.df;
  row->ss = err.df > 0 ? err.sse : 0;
  row->ms = err.mse;
  row->fValue = row->probF = qor_missing_value('_');
  emit_row(s);

  // The second wording is used just when an intercept df was taken off, in step with the df
  // computed for this row.
  wkread(172, shown || s->typeIDF[0] == 0 ? 137 : 138, &text, &length);
  lmf_set_source(row, text, length);
  row->df = n - interceptDF;
  row->ss = tp;
  row->ms = row->fValue = row->probF = qor_missing_value('_');
  emit_row(s);
  close_table(s);
}

void fit_statistics(LmfState* s, int i, const LmfErrorRow& err, bool firstDep) {
  GmDesign& d = s->design;
  const double t = s->columnSS[d.xColumnCount + static_cast<uint32_t>(i)];
  const double sum = s->columnSums[d.xColumnCount + static_cast<uint32_t>(i)];
  double rsq = 0;
  // Without an intercept effect but with class variables, R-square is still measured against the
  // total corrected for the mean, sum * sum / sumWeights being the part due to the mean. The log
  // message about this is issued for the first dependent alone.
  if (d.absorbCount == 0 && d.firstEffect == 1 && d.classCount > 0) {
    const double c = d.sumWeights != 0 ? t - sum * sum / d.sumWeights : 0.0;
    if (firstDep) xpmlog(172, 119);
    rsq = c > 0 ? 1 - err.sse / c : 0;
  } else {
    rsq = t > 0 ? (t - err.sse) / t : 0;
  }
  // An error sum of squares larger than the total would give a negative R-square; it is shown as
  // 0.
  if (!(rsq > 0)) rsq = 0;
  double rootMse = qor_is_missing(err.mse) ? missing() : std::sqrt(err.mse);
  double depMean = d.sumWeights != 0 ? sum / d.sumWeights : missing();
  double cv;
  if (qor_is_missing(rootMse) || qor_is_missing(depMean))
    cv = missing();
  else if (depMean != 0)
    cv = 100 * rootMse / depMean;
  else
    cv = rootMse > 0 ? qor_missing_value('I') : missing();

  create_table(s, "FitStatistics", otbmsg(172, 315));
  const ParsedEffect* y = d.yEffects[d.patternYs[i]];
  OtbArgument vars[] = {handle_arg(311, otbtxt("yname", -1)), otb_string(287, y->name_text, y->name_length)};
  qor_otb_call(s->otbTable, kOtbTemplateVars, 2, vars);
  auto decimals = [](double v) {
    if (qor_is_missing(v)) return 2;
    return lmfpfmt(v, v > -1 && v < 1 ? 8 : 9, 8);
  };
  double_column(s->otbTable, "RSquare", &rsq);
  double_column(s->otbTable, "CV", &cv, 10, decimals(cv));
  double_column(s->otbTable, "RootMSE", &rootMse, 10,
                qor_is_missing(rootMse) ? lmfpfmt(0, 8, 8) : decimals(rootMse));
  double_column(s->otbTable, "DepMean", &depMean, 10, decimals(depMean));
  // The columns have to be defined before the table is opened with its template, and rows can be
  // emitted only after that.
  s->otbOpenTable = lmfotb::open_table(s->otbManager, s->otbTable, "stat.LMF.FitStatistics");
  emit_row(s);
  void* title = nullptr;
  // A regression without intercept, class variables or absorption gets an extra title. The create
  // call returns the title object through the argument with key 144, so it is read back from
  // mk[2]; it is released only after close_table has used it.
  if (d.firstEffect == 1 && d.absorbCount == 0 && d.classCount == 0) {
    OtbArgument mk[] = {text_arg(143, "template"), text_arg(146, "title"), otb_address(144, kOtbObject, nullptr),
                        otb_int(148, -1), handle_arg(577, otbmsg(172, 248)), otb_char(273, 'l'), otb_int(371, 0)};
    qor_otb_call(s->otbManager, kOtbCreate, 7, mk);
    title = mk[2].value.address;
  }
  close_table(s, title);
  if (title != nullptr) qor_otb_release(title);
}

// Goes through the requested SS types and makes one table per type, and at the same time the
// OUTSTAT= records. The tests are computed even when nothing is printed, because rec may still
// need F and its probability. Rows appear in the order absorbed variables, then effects, and the
// records are written in that same order.
void model_anova(LmfState* s, int i, const TestRow* errRow, TestRow* row, bool printing, OutstatRow* rec,
                 int skip) {
  GmDesign& d = s->design;
  const bool shown = intercept_shown(s);
  const int m = static_cast<int>(d.patternYCount);
  std::vector<double> record(static_cast<size_t>(s->ssRecordElements) + 1);
  for (int k : {1, 2, 3, 4, 6}) {
    // Type k is requested by bit 0x80 >> k of the first byte: 0x40 for Type I, 0x08 for Type IV,
    // 0x02 for type 6.
    if (!(s->ssTypes[0] & (0x80 >> k))) continue;
    // With absorption and no effects, only types 1 and 6 have rows to show, namely those of the
    // absorbed variables.
    if (d.effectCount == 0 && d.absorbCount > 0 && k % 5 != 1) continue;
    const int slot = k % 5;
    const int first = static_cast<int>(d.firstEffect);
    // SS of every row first, for the decimals.
    std::vector<double> ss(static_cast<size_t>(d.effectCount) + 1, 0.0);
    double largest = 0;
    if (slot == 1)
      for (int a = 0; a < d.absorbCount; ++a) largest = std::max(largest, d.absorbSS[a * m + i]);
    for (int e = first; e <= d.effectCount; ++e) {
      // Records are numbered from the first effect of the model: if that is effect 1, effect 3 is
      // record 2. Each record holds the SSCP matrix over the dependents, and dependent i needs
      // just its diagonal element.
      lmfuget(9, record.data(), slot, e - first);
      ss[static_cast<size_t>(e)] = diag(record.data(), i);
      // A hidden intercept has no row, and its often very large sum of squares must not cost the
      // other rows decimals.
      if (e > 0 || shown) largest = std::max(largest, ss[static_cast<size_t>(e)]);
    }
    const int decimals = lmfpfmt(largest, 12, 8);
    const int16_t* df = df_table(s, k);
    // Set when at least one effect has Type IV hypotheses that are not unique. The table then gets
    // the extra Other column, which marks the rows concerned, and a note after it.
    bool other = false;
    if (k == 4)
      for (int e = first; e <= d.effectCount; ++e) other |= s->typeIVUnique != nullptr && s->typeIVUnique[e] == 0;
    int32_t type = k;
    if (printing) {
      create_table(s, "ModelANOVA", lmf_anova_label(s, k));
      int_column(s->otbTable, "HypothesisType", &type);
      // Sets the heading variable on s->otbTable, so it has to follow create_table.
      lmfsshd(k);
      std::memset(row, 0, sizeof *row);
      lmfdaov(row, decimals, "stat.LMF.Tests", other ? 1 : 0, nullptr, nullptr, 0);
    }
    if (slot == 1) {
      for (int a = 0; a < d.absorbCount; ++a) {
        const char* name = d.absorbVars[a].displayName;
        lmf_set_source(row, name, static_cast<int>(std::strlen(name)));
        row->df = static_cast<int32_t>(d.absorbVars[a].levelTotal);
        row->ss = d.absorbSS[a * m + i];
        row->other = 0;
        lmffaov(row, errRow);
        if (printing) emit_row(s);
        if (rec != nullptr) {
          // Absorbed variables are numbered from 0 like the effects; the negative type keeps their
          // records apart from those of effects with the same number.
          rec->type = -k;
          WriteURecord(a, row->fValue, row->probF, rec, skip);
        }
      }
    }
    for (int e = first; e <= d.effectCount; ++e) {
      if (e == 0 && !shown) continue;
      const ParsedEffect* pe = d.effects[e];
      lmf_set_source(row, pe->name_text, pe->name_length);
      row->df = df[e];
      row->ss = ss[static_cast<size_t>(e)];
      row->other = k == 4 && s->typeIVUnique != nullptr && s->typeIVUnique[e] == 0 ? 1 : 0;
      lmffaov(row, errRow);
      if (printing) emit_row(s);
      if (rec != nullptr) {
        rec->type = k;
        WriteURecord(e, row->fValue, row->probF, rec, skip);
      }
    }
    if (printing) {
      close_table(s);
      if (k == 4 && other) {
        OtbArgument note[] = {handle_arg(577, otbmsg(172, 104)), otb_char(273, 'l')};
        qor_otb_call(s->otbManager, kOtbNote, 2, note);
      }
    }
  }
}

}  // namespace

// Logs the message about an alpha of zero once per procedure state; later calls find
// alphaZeroNoted set and return.
void lmf_note_alpha_zero(double alpha) {
  LmfState* s = lmf_state();
  if (alpha != 0 || s == nullptr || s->alphaZeroNoted) return;
  s->alphaZeroNoted = 1;
  xpmlog(172, 425);
}

// Label 0 is the error line and 1 to 6 are the SS types, stored from index 0. The result is never
// null, so callers can take its length or format it directly.
const char* lmf_ss_label(const LmfState* state, int k) {
  const char* t = nullptr;
  if (state != nullptr) {
    if (k == 0)
      t = state->errorSourceText;
    else if (k >= 1 && k <= 6)
      t = state->typeTexts[k - 1];
  }
  return t != nullptr ? t : "Unknown";
}

void* lmf_anova_label(const LmfState* state, int k) {
  return k == 6 ? otbmsg(172, 313) : otbmsgs(172, 316, lmf_ss_label(state, k));
}

// Copies by length, so the text need not end in a zero byte. A name too long for the field is cut,
// and clearing the field first guarantees the terminator and removes the rest of a longer previous
// name.
void lmf_set_source(TestRow* row, const char* text, int length) {
  std::memset(row->source, 0, sizeof row->source);
  if (text == nullptr || length <= 0) return;
  std::memcpy(row->source, text, static_cast<size_t>(std::min<int>(length, sizeof row->source - 1)));
}

// Binds the columns to the fields of row and to the optional cells, then opens the table. The
// caller must have created s->otbTable and must keep row and the cells alive until the table is
// closed. Other and the two adjusted probabilities become columns only when asked for.
void lmfdaov(TestRow* row, int decimals, const char* templ, int other, double* ggCell, double* hfCell,
             int sourceWidth) {
  LmfState* s = lmf_state();
  void* t = s->otbTable;
  // A width below 1 means the procedure's effect name width. The result is at least 20 and at most
  // what the source field can hold: a request for 8 gives 20.
  const int w = std::min<int>(std::max(sourceWidth < 1 ? s->effectNameWidth : sourceWidth, 20),
                              sizeof row->source - 1);
  lmfotb::text_column(t, "Source", row->source, w);
  int_column(t, "DF", &row->df, kOtbCount);
  if (other != 0) int_column(t, "Other", &row->other);
  double_column(t, "SS", &row->ss, 12, decimals);
  double_column(t, "MS", &row->ms, 12, decimals);
  double_column(t, "FValue", &row->fValue);
  double_column(t, "ProbF", &row->probF);
  if (ggCell != nullptr) double_column(t, "ProbFGG", ggCell);
  if (hfCell != nullptr) double_column(t, "ProbFHF", hfCell);
  s->otbOpenTable = lmfotb::open_table(s->otbManager, t, templ);
}

// Completes a row whose df and ss are set, using the error row's df and ms. For example ss 30 with
// df 3 against an error mean square of 2 gives ms 10 and F 5. The row's ss may be changed too: it
// becomes 0 for zero df, for a negative or NaN value, and for rounding residue in an exact fit.
void lmffaov(TestRow* row, const TestRow* error) {
  const double miss = missing();
  // No df means nothing was tested; returning here also avoids the division by df below.
  if (row->df == 0) {
    row->ss = 0;
    row->ms = row->fValue = row->probF = miss;
    return;
  }
  if (!(row->ss >= 0)) row->ss = 0;
  const bool errorMsZero = !qor_is_missing(error->ms) && error->ms == 0;
  // In an exact fit a sum of squares that is only rounding against the
  // dependent's own is 0 (no F of .I); the test is relative, so a response
  // in small units keeps its model sum of squares.
  if (errorMsZero && row->ss < (g_ssSize > 0 ? zreltol(kTiny, g_ssSize) : kTiny)) row->ss = 0;
  row->ms = row->ss / row->df;
  if (error->df > 0 && !qor_is_missing(error->ms) && error->ms != 0) {
    row->fValue = row->ms / error->ms;
    row->probF = zprbf(row->fValue, row->df, error->df);
  } else if (error->df > 0 && errorMsZero && row->ms != 0) {
    row->fValue = qor_missing_value('I');
    row->probF = 0;
  } else {
    row->fValue = row->probF = miss;
  }
}

void lmfsshd(int k) {
  LmfState* s = lmf_state();
  const char* label = lmf_ss_label(s, k);
  OtbArgument vars[] = {handle_arg(311, otbtxt("sstype", -1)), text_arg(287, label)};
  qor_otb_call(s->otbTable, kOtbTemplateVars, 2, vars);
}

// Sets the heading of a table of one effect's hypotheses from the label of type k and the effect's
// name. With a prefix the name becomes prefix*effect, the prefix right-aligned in width
// characters: "Time" in 6 with effect A gives two blanks and Time*A.
void lmferhd(const ParsedEffect* effect, int k, const char* prefix, int width) {
  LmfState* s = lmf_state();
  std::string term;
  if (prefix != nullptr) {
    const int w = std::max(width, 0);
    // Room for the padded prefix, the asterisk, the name and the terminator. It is computed from
    // width, so width must be no less than the length of the prefix for the whole name to fit.
    std::vector<char> buf(static_cast<size_t>(w + effect->name_length + 2), '\0');
    std::snprintf(buf.data(), buf.size(), "%*s*%s", w, prefix, effect->name_text);
    term = buf.data();
  } else {
    term.assign(effect->name_text, static_cast<size_t>(effect->name_length));
  }
  OtbArgument vars[] = {handle_arg(311, otbtxt("ehead", -1)),
                        handle_arg(287, otbmsgs(172, 173, lmf_ss_label(s, k), term.c_str()))};
  qor_otb_call(s->otbTable, kOtbTemplateVars, 2, vars);
}

// Work-area planning takes three steps: lmfmemi empties the plan, lmfmem records one request per
// array, and lmfmeme obtains a single block and deals it out to the targets.
void lmfmemi(LmfMemPlan* plan) { *plan = LmfMemPlan{}; }

// Nothing is allocated for the array itself yet: only the address of the caller's pointer is kept,
// so that pointer variable must still exist when lmfmeme fills it in. Requests are appended at the
// end, which makes the layout follow the call order. Failure to get the node ends the procedure
// with code 116.
void lmfmem(LmfMemPlan* plan, void** target, int64_t size) {
  auto* node = static_cast<LmfMemRequest*>(
      vmalcp_handler(v_global_gcb_anchor->task_handler, sizeof(LmfMemRequest), 0x1004));
  if (node == nullptr) {
    xmemmsg(xmemdef());
    xexit(116, 900);
  }
  node->target = target;
  node->size = size;
  node->next = nullptr;
  if (plan->last != nullptr)
    plan->last->next = node;
  else
    plan->first = node;
  plan->last = node;
  plan->total += size;
}

// Keeps an area that is already large enough and replaces a smaller one; its old contents are not
// carried over. Targets set by an earlier plan on the same area must not be used afterwards, since
// the block may be freed or dealt out anew. An empty plan changes nothing.
void lmfmeme(LmfMemPlan* plan, HostMemHandler* handler, void** area, int64_t* size) {
  if (plan->total == 0) return;
  if (plan->total > *size) {
    if (*size != 0 && *area != nullptr) vmfree_handler(handler, *area, -1, 4);
    *area = vmalcp_handler(handler, static_cast<size_t>(plan->total), 6);
    if (*area == nullptr) {
      *size = 0;
      xmemmsg(xmemdef());
      xexit(116, 900);
    }
    *size = plan->total;
  }
  auto* at = static_cast<uint8_t*>(*area);
  for (LmfMemRequest* n = plan->first; n != nullptr;) {
    *n->target = at;
    // Requests are packed without padding: sizes 16 and 24 put the targets at offsets 0 and 16. A
    // request's size must therefore preserve the alignment that the following arrays need.
    at += n->size;
    // The link has to be read before its node is freed.
    LmfMemRequest* next = n->next;
    vmfree_handler(v_global_gcb_anchor->task_handler, n, -1, 4);
    n = next;
  }
  *plan = LmfMemPlan{};
}

// Fills in the effect, F and probability and writes the record at the current position of the fit
// file; the caller sets record->type beforehand. It then moves on by skip bytes to where the same
// dependent's next row belongs.
void WriteURecord(int effect, double f, double p, OutstatRow* record, int skip) {
  record->effect = effect;
  record->f = f;
  record->p = p;
  lmf_write(kFitFile, record, sizeof *record);
  if (skip > 0) {
    double at = 0;
    lmf_note(kFitFile, &at);
    lmf_point(kFitFile, at + skip);
  }
}

// Points to the error line of the dependent being processed; lmftabl overwrites it for the next
// one, so callers should not hold on to it.
const LmfErrorRow* lmf_error_row() { return &g_error; }
int lmf_tables_printing() { return g_printing; }
// Null when there is no OUTSTAT= data set or lmftabl is not running. Statement tables that write
// through this record must use the returned skip, or their rows land in another dependent's
// places.
OutstatRow* lmf_outstat_record(int* skip) {
  if (skip != nullptr) *skip = g_outstatSkip;
  return g_outstat;
}

// Runs through the dependents of the current pattern: for each it sets up the error line, prints
// the fit tables if the fit is requested, calls lmfhtab for the statement tables, then lists
// solutions and predicted values. OUTSTAT= records are collected in the fit file along the way and
// turned into observations by lmfsout at the end. With kOutFit off, only the statement tables and
// their records are made.
void lmftabl(uint8_t* flags, int contrastFirst, int contrastLast, int estimateFirst, int estimateLast,
             int testFirst, int testLast) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const bool fit = (*flags & kOutFit) != 0;
  // Printing controls only the tables; OUTSTAT= records are produced regardless.
  const bool printing = s->otbManager != nullptr && !(s->flags & 0x08) &&
                        !(s->modelStatement != nullptr && stmt_flag(s->modelStatement, 19));
  g_printing = printing ? 1 : 0;
  const int m = static_cast<int>(d.patternYCount);

  void* anovaGroup = nullptr;
  if (printing) {
    OtbArgument g[] = {otb_address(144, kOtbObject, nullptr), handle_arg(138, otbtxt("ANOVA", -1)),
                       handle_arg(296, otbmsg(172, 313)), otb_bool(435, false)};
    anovaGroup = open_group(s, 4, g);
  }
  // Under flag 0x20 the requested types are dropped, and for a fit type 6 is put in their place
  // further down, so model_anova makes a single table.
  if (s->flags & 0x20) s->ssTypes[0] = 0;

  // OUTSTAT= row records.
  auto* proc = static_cast<ParsedStatement*>(qor_module_context()->stmt_list);
  OutstatRow* rec = nullptr;
  int skip = 0;
  if (proc != nullptr && proc->slots[12].state != 0 && proc->slots[12].list != nullptr) {
    rec = static_cast<OutstatRow*>(lmf_alloc(d.patternPool, sizeof(OutstatRow)));
    if (s->utilFiles[kFitFile] == nullptr) lmfutop(kFitFile, -1, &s->scratchPosition);
    if (fit) s->scratchPosition = s->outstatRowsPosition;
    // Rows of the dependents are interleaved in the file, so after one record the other m - 1 are
    // skipped. With 24-byte records and three dependents the skip is 48, and dependent 1 writes at
    // offsets 24, 96, 168.
    skip = static_cast<int>(sizeof(OutstatRow)) * (m - 1);
  }
  g_outstat = rec;
  g_outstatSkip = skip;
  // Absorption takes the mean out as well, so one df is set for it; overall_anova subtracts this
  // value from the model and total df.
  if (d.absorbCount > 0) s->typeIDF[0] = 1;
  if (fit && (s->flags & 0x20)) s->ssTypes[0] |= 0x80 >> 6;

  std::vector<double> err(static_cast<size_t>(s->ssRecordElements) + 1);
  TestRow row{}, errRow{};
  // Where the last dependent's OUTSTAT= rows end: the parameter and
  // predicted-value listings read the fit file after them and move its
  // position.
  double outstatEnd = 0;
  if (rec != nullptr) lmf_note(kFitFile, &outstatEnd);
  for (int i = 0; i < m; ++i) {
    const ParsedEffect* y = d.yEffects[d.patternYs[i]];
    void* depGroup = nullptr;
    if (printing) {
      OtbArgument g[] = {otb_address(144, kOtbObject, nullptr), otb_string(138, y->name_text, y->name_length),
                         otb_string(296, y->name_text, y->name_length), text_arg(288, "Dependent"),
                         otb_bool(286, true), otb_int(289, s->depNameWidth)};
      depGroup = open_group(s, 6, g);
      qor_otb_call(s->otbManager, kOtbSection, 0, nullptr);
      const auto* v = static_cast<const HostVarDescriptor*>(y->design_state);
      const int labelLength = v != nullptr && v->label_length > 0 ? v->label_length : 0;
      OtbArgument title[] = {otb_int(440, 3), otb_int(148, -1), otb_char(273, 'l'),
                             handle_arg(577, otbmsgs(172, 129, y->name_length, y->name_text, labelLength,
                                                     labelLength > 0 ? v->label : ""))};
      qor_otb_call(s->otbManager, kOtbTitle, 4, title);
      if (d.freqCount > 0 && s->freqVarInfo != nullptr) {
        const HostVarDescriptor* f = s->freqVarInfo;
        OtbArgument note[] = {handle_arg(577, otbmsgs(172, 155, static_cast<int>(f->name_length), f->name)),
                              otb_char(273, 'l')};
        qor_otb_call(s->otbManager, kOtbNote, 2, note);
      }
      if (d.weightCount > 0 && s->weightVarInfo != nullptr) {
        const HostVarDescriptor* w = s->weightVarInfo;
        OtbArgument note[] = {handle_arg(577, otbmsgs(172, 154, static_cast<int>(w->name_length), w->name)),
                              otb_char(273, 'l')};
        qor_otb_call(s->otbManager, kOtbNote, 2, note);
      }
    }
    // Dependent i starts i records into the first row; the stride of 24 has to agree with the size
    // of OutstatRow, from which skip is computed.
    if (rec != nullptr) lmf_point(kFitFile, s->outstatRowsPosition + 24.0 * i);

    lmfuget(11, err.data(), 0, 0);
    double sse = diag(err.data(), i);
    // A tiny negative value from rounding, or a NaN, counts as an exact fit.
    if (!(sse > 0)) sse = 0;
    g_error.sse = sse;
    g_error.df = s->errorDF;
    // Without error df the mean square is missing rather than zero, which lmffaov tells apart:
    // missing gives no F, while zero gives an infinite one.
    g_error.mse = s->errorDF > 0 ? sse / s->errorDF : missing();
    std::memset(&errRow, 0, sizeof errRow);
    errRow.df = g_error.df;
    errRow.ss = sse;
    errRow.ms = g_error.mse;
    const double corrected = s->columnSS[d.xColumnCount + static_cast<uint32_t>(i)];
    // Must be set before the tables are made, since lmffaov judges rounding residue against it; it
    // is cleared at the end of the dependent's turn.
    g_ssSize = corrected > 0 ? corrected : s->yUncorrectedSS[i];

    if (fit && printing) {
      overall_anova(s, i, g_error, &row, &errRow);
      fit_statistics(s, i, g_error, i == 0);
    }
    if (fit) model_anova(s, i, &errRow, &row, printing, rec, skip);
    lmfhtab(i, (*flags & kOutContrast) ? contrastFirst : 0, (*flags & kOutContrast) ? contrastLast : -1,
            (*flags & kOutEstimate) ? estimateFirst : 0, (*flags & kOutEstimate) ? estimateLast : -1,
            (*flags & kOutTest) ? testFirst : 0, (*flags & kOutTest) ? testLast : -1);
    if (rec != nullptr) lmf_note(kFitFile, &outstatEnd);
    if (fit && !(s->flags & 0x20) && printing && s->modelStatement != nullptr) {
      const ParsedStatement* ms = s->modelStatement;
      // The solution is listed on request, and without request when there are no class variables.
      // A model with nothing but absorbed variables has no parameters to list and is left out in
      // either case.
      if ((stmt_flag(ms, 13) || d.classCount == 0) && !(d.classCount == 0 && d.contCount == 0 && d.absorbCount > 0))
        lmfsol(i, sse);
      if (stmt_flag(ms, 14) || stmt_flag(ms, 15) || stmt_flag(ms, 16)) lmfplst(i, sse);
    }
    g_ssSize = 0;
    if (depGroup != nullptr) qor_otb_release(depGroup);
  }

  if (printing) {
    OtbArgument clear[] = {otb_int(442, 2)};
    qor_otb_call(s->otbManager, kOtbTitle, 1, clear);
    if (anovaGroup != nullptr) qor_otb_release(anovaGroup);
  }
  if (rec != nullptr) {
    // An F of -99 marks the end of the rows. The noted position already includes the skip after
    // the last record, so taking skip off again puts this marker directly behind it. With two
    // dependents and 5 rows the noted position is 264 bytes in, and the marker goes to 240, after
    // the ten records.
    rec->f = -99.0;
    lmf_point(kFitFile, outstatEnd - skip);
    lmf_write(kFitFile, rec, sizeof *rec);
    lmfsout(fit ? 0 : 1);
  }
  // The record belongs to the pattern pool, so the pointer is dropped here and not freed.
  g_outstat = nullptr;
}
