// REPEATED: the within-subject factors of the dependents, the multivariate
// tests of every within-subject effect and its interactions with the
// between-subject sources, the between-subjects tests, the univariate
// within-subject tests with epsilon corrections, sphericity tests and the
// repeated-measures means.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "lmf/lmfint.h"
#include "lmf/lmflabel.h"
#include "lmf/lmfmv.h"
#include "frame/otbreq.h"
#include "lmf/lmfmvtab.h"
#include "lmf/lmfrep.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmftabl.h"
#include "lmf/lmfutop.h"
#include "lmf/zcmprss.h"

namespace {

// Option flags and slots of the REPEATED statement record.
enum : int {
  // The flag numbers go to stmt_flag and the slot numbers index stmt->slots, so the two series may
  // share values: kRepSummary and kRepSlotNames are both 1. A flag number must not be used as a
  // slot index, or the reverse.
  kRepSummary = 1,
  kRepPrintH = 2,
  kRepPrintE = 3,
  kRepPrintM = 5,
  kRepPrintRV = 6,
  kRepNoM = 7,
  kRepNoU = 8,
  kRepCanonical = 9,
  kRepMeanOpt = 10,
  kRepSlotNames = 1,
  kRepSlotLevels = 2,
  kRepSlotValues = 3,
  kRepSlotValueEnds = 4,
  kRepSlotKinds = 5,
  kRepSlotRefs = 6,
  kRepSlotHType = 7,
};

// 1'A1/n of a packed n x n matrix: the SS of the average of the dependents
// scaled to unit length.
double sym_avg(const double* a, int n) {
  double t = 0;
  // The lower triangle alone is stored, row after row, so an element off the diagonal stands for
  // two equal ones and counts twice. Example: n = 2 with packed (4, 1, 9) gives 4 + 2*1 + 9 = 15,
  // and 15 / 2 = 7.5.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) t += (i == j ? 1 : 2) * a[mv_packed_size(i) + j];
  return t / n;
}

// A catalogue text with its inserts %1.. filled from the strings given.
std::string with_inserts(const std::string& text, const std::vector<std::string>& inserts) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The doubled percent sign is tested first, so that it gives one literal "%" and the character
    // after it cannot be taken as the start of an insert.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (text[i] == '%' && i + 2 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      const size_t k = static_cast<size_t>(text[i + 1] - '1');
      // An insert number beyond the list leaves nothing in the text, as does an empty insert.
      if (k < inserts.size()) out += inserts[k];
      // A marker is three characters long: the percent sign, the digit and one more character,
      // dropped with them. Example: "%1s_N" with the insert "time" gives "time_N". A "%1" that
      // ends the text has no third character and is copied as it stands.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Legend of the transformed variables of an effect: one text per factor,
// joined by ";" (with a leading ";" for two or more).
std::string legend(const std::vector<RepeatedFactor>& f, uint32_t effect, const std::vector<std::string>& prefixes,
                   int* count) {
  std::vector<std::string> parts;
  // k counts the factors of the effect and i all factors of the statement. The prefixes are
  // indexed by k, because rep_names gives them for the factors of the effect alone.
  size_t k = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (!((effect >> i) & 1u)) continue;
    // Catalogue messages by factor kind, so the order of the table must follow the values of the
    // kind constants. A kind outside 0 to 5 takes the entry at index 2, message 94.
    static const int kMsg[] = {90, 91, 94, 92, 93, 251};
    const RepeatedFactor& x = f[i];
    std::string ref;
    if (x.kind == kRepContrast) {
      // A contrast without a reference level (levelArg 0) takes a fixed text. With one, the number
      // is followed by the text that rep_ordinal_message picks for it.
      if (x.levelArg == 0) ref = mv_text(172, 204);
      else {
        ref = std::to_string(x.levelArg) + mv_text(172, rep_ordinal_message(x.levelArg));
      }
    }
    const std::string prefix = k < prefixes.size() ? prefixes[k] : "";
    std::string text = with_inserts(mv_text(172, kMsg[x.kind >= 0 && x.kind <= 5 ? x.kind : 2]),
                                    {prefix, std::string(x.name, static_cast<size_t>(x.nameLength)), ref});
    if (text.size() > 200) text.resize(200);
    parts.push_back(text);
    ++k;
  }
  *count = static_cast<int>(parts.size());
  // The leading ";" tells the callers which form they have. One text "A" stays "A" and two give
  // ";A;B", so the code that prints the transformation adds the first ";" itself when the count is
  // 1.
  std::string joined = parts.size() >= 2 ? ";" : "";
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? ";" : "") + parts[i];
  return joined;
}

// One univariate record of a within-subject effect.
struct UnivRecord {
  // Epsilon computed from the error matrix of the orthonormal variables. It is used in the
  // adjusted probabilities when p is above 1.
  double gg = 0;
  // Trace of the error matrix in the orthonormal variables, with a negative result set to 0.
  double errorSS = 0;
  // Number of transformed variables of the effect. It multiplies the between-subject degrees of
  // freedom in all univariate tests of this record.
  int p = 0;
  std::string name;
  // Entries 0 to effectCount belong to the effects by their index, and those below firstEffect
  // stay 0. CONTRAST c (from 0) follows at effectCount + 1 + c: with 3 effects the first one is at
  // index 4.
  std::vector<double> sourceSS;  // per model effect index, then per CONTRAST without E=
  // This and the three vectors below run parallel to the lists built by alt_sources. Their entries
  // must be added in the order of those lists, since alt_tables pairs them by position.
  std::vector<double> testErr;   // per TEST statement: its error SS
  std::vector<std::vector<double>> testHyp;  // per TEST statement: the SS of its H= effects
  std::vector<double> altErr, altCon;  // per CONTRAST with E=: error SS and contrast SS
};

// A TEST statement or a CONTRAST with E=, resolved to the model's effects.
struct AltSource {
  // The position in the statement list of the pass, not in the vector that holds this record. The
  // two differ once a statement has been left out, and the contrast records on the SS file are
  // found by this number.
  int index = 0;                // 1-based statement index
  const ParsedEffect* error = nullptr;
  int et = 0, ht = 0;
  // Pointers to effects of the model, not owned here. The SS of a TEST are kept in this order.
  std::vector<const ParsedEffect*> hyps;
  std::string label;            // CONTRAST label
  int df = 0;                   // CONTRAST df
};

enum : int { kTestSlotHType = 1, kTestSlotEType = 2, kTestSlotH = 3, kTestSlotE = 4 };

// A slot that was not given reads as 0, which the callers replace by the default SS type.
int slot_int(const OptionSlot& slot) { return slot.state ? static_cast<int>(slot_number(slot)) : 0; }

// The TEST statements and the CONTRAST statements with E= of the pass.
void alt_sources(std::vector<AltSource>* tests, std::vector<AltSource>* contrasts) {
  LmfState* s = lmf_state();
  for (int t = 1; t <= s->testCount; ++t) {
    ParsedStatement* st = s->testStatements[t - 1];
    AltSource a;
    a.index = t;
    const OptionSlot& es = st->slots[kTestSlotE];
    // The first effect of E= is the error term; further ones in the list are not read. An empty
    // list leaves the pointer null, and the statement is then dropped at the end of the loop body.
    a.error = slot_count(es) > 0 ? mv_model_effect(static_cast<ParsedEffect* const*>(es.list)[0]) : nullptr;
    a.et = slot_int(st->slots[kTestSlotEType]);
    a.ht = slot_int(st->slots[kTestSlotHType]);
    if (a.et <= 0) a.et = s->defaultSSType;
    if (a.ht <= 0) a.ht = s->defaultSSType;
    const OptionSlot& hs = st->slots[kTestSlotH];
    // An H= effect for which mv_model_effect gives no match is left out, so hyps can be shorter
    // than the list in the statement.
    for (int i = 0; i < slot_count(hs); ++i)
      if (const ParsedEffect* e = mv_model_effect(static_cast<ParsedEffect* const*>(hs.list)[i])) a.hyps.push_back(e);
    if (a.error) tests->push_back(std::move(a));
  }
  for (int i = 1; i <= s->contrastCount; ++i) {
    ParsedStatement* c = s->contrastStatements[i - 1];
    const OptionSlot& ce = c->slots[kMvConError];
    // A CONTRAST without E= is tested against the model error. The callers collect those in lists
    // of their own, so each CONTRAST is handled in one place.
    if (slot_count(ce) == 0) continue;
    AltSource a;
    a.index = i;
    a.error = mv_model_effect(static_cast<ParsedEffect* const*>(ce.list)[0]);
    a.et = slot_int(c->slots[kMvConEType]);
    if (a.et <= 0) a.et = s->defaultSSType;
    const OptionSlot& label = c->slots[kMvConLabel];
    a.label = mv_trimmed(static_cast<const char*>(label.list), slot_count(label));
    a.df = static_cast<int>(mv_contrast_df(i));
    if (a.error) contrasts->push_back(std::move(a));
  }
}

// The SUMMARY group of a TEST statement or CONTRAST with E=: the group of
// an earlier statement with the same error, types (tests) and kind, or a
// new one with this error's SS.
MvSummaryAlt* summary_alt(MvSummary* sm, bool tests, const AltSource& a, std::vector<double> errorSS) {
  // A TEST must also agree in the SS type of its hypotheses, while a CONTRAST has no such type.
  // When a group is found, the errorSS passed in is not used: the same error effect and type
  // already gave the group its values.
  for (MvSummaryAlt& g : sm->alts)
    if (g.tests == tests && g.error == a.error && g.et == a.et && (!tests || g.ht == a.ht)) return &g;
  MvSummaryAlt g;
  g.tests = tests;
  g.ht = a.ht;
  g.et = a.et;
  g.error = a.error;
  g.errorDF = mv_df_of_type(a.et, a.error->effect_index);
  g.errorSS = std::move(errorSS);
  sm->alts.push_back(std::move(g));
  // The pointer leads into sm->alts, and adding another group can move the elements. It must be
  // used up before the next call; the loops in lmfrep add the rows of one statement and then ask
  // again.
  return &sm->alts.back();
}

// The AltErrTests and AltErrContrasts tables of one set of SS: tests[t]
// error SS and per H= effect SS, contrasts[c] error and contrast SS; p the
// multiplier of the degrees of freedom (1 between subjects).
void alt_tables(const std::vector<AltSource>& tests, const std::vector<AltSource>& contrasts,
                const std::vector<double>& testErr, const std::vector<std::vector<double>>& testHyp,
                const std::vector<double>& altErr, const std::vector<double>& altCon, const std::string& prefix, int p,
                int width) {
  const std::string pre = prefix.empty() ? "" : prefix + "*";
  // Marks the statements whose rows are already in a table, so that a statement merged into an
  // earlier one does not open a table of its own.
  std::vector<char> done(tests.size(), 0);
  for (size_t t = 0; t < tests.size(); ++t) {
    if (done[t]) continue;
    const AltSource& a = tests[t];
    // The first statement of a set supplies the error row for all of them, since they share the
    // error effect and both types.
    TestRow err{};
    err.df = mv_df_of_type(a.et, a.error->effect_index) * p;
    err.ss = testErr[t];
    err.ms = err.df != 0 ? err.ss / err.df : 0;
    std::vector<MvAltRow> rows;
    for (size_t j = t; j < tests.size(); ++j) {
      const AltSource& b = tests[j];
      // Later statements with the same error and types join the table of statement t. Example:
      // three TEST statements with errors A, B, A and equal types give two tables, the first with
      // the rows of statements 1 and 3.
      if (done[j] || b.et != a.et || b.ht != a.ht || b.error != a.error) continue;
      done[j] = 1;
      for (size_t i = 0; i < b.hyps.size(); ++i)
        rows.push_back({pre + mv_trimmed(b.hyps[i]->name_text, b.hyps[i]->name_length),
                        mv_df_of_type(b.ht, b.hyps[i]->effect_index) * p, testHyp[j][i]});
    }
    mv_alt_table(true, a.ht, a.et, a.error, prefix, err, rows, width);
  }
  std::vector<char> cdone(contrasts.size(), 0);
  int cw = 0;
  // The width is taken over all contrasts, not over those of one error, so the tables of this call
  // line up.
  for (const AltSource& c : contrasts) cw = std::max(cw, static_cast<int>(c.label.size() + pre.size()));
  for (size_t c = 0; c < contrasts.size(); ++c) {
    if (cdone[c]) continue;
    const AltSource& a = contrasts[c];
    TestRow err{};
    err.df = mv_df_of_type(a.et, a.error->effect_index) * p;
    err.ss = altErr[c];
    err.ms = err.df != 0 ? err.ss / err.df : 0;
    std::vector<MvAltRow> rows;
    for (size_t j = c; j < contrasts.size(); ++j) {
      const AltSource& b = contrasts[j];
      if (cdone[j] || b.et != a.et || b.error != a.error) continue;
      cdone[j] = 1;
      rows.push_back({pre + b.label, b.df * p, altCon[j]});
    }
    mv_alt_table(false, 0, a.et, a.error, prefix, err, rows, cw);
  }
}

// Fills an AOV table through the frame's row routines.
class AovTable {
 public:
  // The new table is stored in the shared state and the other methods find it there, so one table
  // must be closed before the next is made. The calls go in this order: constructor,
  // hypothesis_type where wanted, open, then filling row_ and emit for each row, and close.
  AovTable(const char* name, void* label) {
    LmfState* s = lmf_state();
    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                        otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                        otb_address(296, kOtbHandle, label)};
    qor_otb_call(s->otbManager, kOtbCreate, 6, mk);
    // The create call returns the new object through the third argument of the list, so this index
    // must follow any change in the order of mk.
    s->otbTable = mk[2].value.address;
    std::memset(&row_, 0, sizeof row_);
  }
  void hypothesis_type(int32_t* cell) {
    // The column is given the address of the cell, not its value. The caller's variable must stay
    // alive until the last row has been emitted.
    OtbArgument a[] = {otb_int(103, kOtbInt), otb_address(138, kOtbHandle, otbtxt("HypothesisType", -1)),
                       otb_address(285, kOtbCell, cell)};
    qor_otb_call(lmf_state()->otbTable, kOtbColumn, 3, a);
  }
  void open(int decimals, const char* templ, double* gg, double* hf, int width) {
    // The columns are tied to the addresses of row_, gg and hf, and emit later passes no values.
    // The object must therefore not be moved or copied once open has run, and gg and hf must
    // outlive the rows. A null gg or hf is passed for a table without adjusted probabilities.
    lmfdaov(&row_, decimals, templ, 0, gg, hf, width);
  }
  void emit() { lmfotb::emit_row(lmf_state()->otbTable); }
  void close() {
    LmfState* s = lmf_state();
    qor_otb_call(s->otbTable, kOtbEndRows, 0, nullptr);
    OtbArgument a[] = {otb_address(0, kOtbObject, s->otbOpenTable)};
    qor_otb_call(s->otbManager, kOtbClose, 1, a);
  }
  // The callers clear this member in place and fill it again for every row, so its address stays
  // the one that open handed over.
  TestRow row_;
};

void error_row(TestRow* row, int df, double ss) {
  const char* t = lmf_state()->errorSourceText ? lmf_state()->errorSourceText : "Error";
  lmf_set_source(row, t, static_cast<int>(std::strlen(t)));
  row->df = df;
  row->ss = ss;
  // Without degrees of freedom the mean square is 0 here, which keeps the division valid. The
  // printed error row replaces it by a missing value later.
  row->ms = df > 0 ? ss / df : 0;
}

// Between-subjects tests: the SS of the average of the dependents.
void between_subjects(int h, const std::vector<AltSource>& tests, const std::vector<AltSource>& contrasts) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int n = static_cast<int>(d.patternYCount);
  // One buffer for all records read below. Each read overwrites it, so the value needed is taken
  // out with sym_avg before the next read.
  std::vector<double> rec(static_cast<size_t>(s->ssRecordElements));
  mv_title(3, otbmsg(172, 103));
  void* group = mv_group("BetweenSubjects", otbmsg(172, 337), "Dependent", std::max(s->depNameWidth, 15));
  lmfuget(11, rec.data(), 0, 0);
  // A sum of squares cannot be negative, but rounding in the summed crossproducts can leave a
  // value just below 0.
  const double errSS = std::max(0.0, sym_avg(rec.data(), n));
  // This row stays in use to the end of the function: the model effects and the contrasts without
  // E= are tested against it.
  TestRow err{};
  error_row(&err, s->errorDF, errSS);
  const bool showIntercept = (s->modelOptions & kModelIntercept) != 0;
  // Without the intercept option the table starts at effect 1. The SS of effect 0 may still be
  // read below, but it is not printed and has no part in the choice of the number format.
  const int first = showIntercept ? static_cast<int>(d.firstEffect) : 1;
  std::vector<double> ss(static_cast<size_t>(d.effectCount) + 1, 0.0);
  double largest = errSS;
  for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k) {
    // The remainder leaves types 1 to 4 as they are and turns type 6, which lmfrep sets for one of
    // the state's flags, into 1.
    lmfuget(10, rec.data(), h % 5, 0, d.effects[k]);
    ss[static_cast<size_t>(k)] = sym_avg(rec.data(), n);
    if (k >= first) largest = std::max(largest, ss[static_cast<size_t>(k)]);
  }
  {
    AovTable t("ModelANOVA", lmf_anova_label(s, h));
    int32_t type = h;
    t.hypothesis_type(&type);
    lmfsshd(h);
    // The largest SS, the error included, sets the number of decimals for the whole table, so all
    // rows share one format.
    t.open(lmfpfmt(largest, 12, 8), "stat.LMF.Tests", nullptr, nullptr, 0);
    for (int k = first; k <= d.effectCount; ++k) {
      const ParsedEffect* e = d.effects[k];
      // Clears what the previous row left behind, since the cells of the table are tied to this
      // one row.
      std::memset(&t.row_, 0, sizeof t.row_);
      lmf_set_source(&t.row_, e->name_text, e->name_length);
      t.row_.df = mv_df_of_type(h, k);
      t.row_.ss = ss[static_cast<size_t>(k)];
      lmffaov(&t.row_, &err);
      t.emit();
    }
    std::memset(&t.row_, 0, sizeof t.row_);
    error_row(&t.row_, err.df, err.ss);
    // With no error degrees of freedom neither value can be estimated, so both are shown as
    // missing instead of as 0.
    if (err.df < 1) t.row_.ss = t.row_.ms = qor_missing_value('.');
    // The error row has no test of its own. The "_" missing value marks cells that do not apply,
    // unlike the "." used for values that could not be computed.
    t.row_.fValue = t.row_.probF = qor_missing_value('_');
    t.emit();
    t.close();
  }
  // CONTRAST statements without E= against the same error.
  std::vector<int> plain;
  for (int i = 1; i <= s->contrastCount; ++i)
    if (slot_count(s->contrastStatements[i - 1]->slots[kMvConError]) == 0) plain.push_back(i);
  if (!plain.empty()) {
    std::vector<double> css;
    double big = 0;
    int width = 0;
    for (int i : plain) {
      // The contrast records lie one after another in statement order and all have the same
      // length: CONTRAST 3 starts two record lengths past the first.
      lmf_point(kSSFile, s->contrastSSPosition + static_cast<double>(i - 1) * s->ssRecordLength);
      lmf_read(kSSFile, rec.data(), s->ssRecordLength);
      css.push_back(sym_avg(rec.data(), n));
      big = std::max(big, css.back());
      width = std::max(width, static_cast<int>(slot_count(s->contrastStatements[i - 1]->slots[kMvConLabel])));
    }
    AovTable t("Contrasts", otbmsg(172, 317));
    t.open(lmfpfmt(big, 12, 8), "stat.LMF.Contrasts", nullptr, nullptr, width);
    for (size_t c = 0; c < plain.size(); ++c) {
      // plain holds statement numbers from 1 and the statement list counts from 0, hence the
      // subtraction.
      const OptionSlot& label = s->contrastStatements[plain[c] - 1]->slots[kMvConLabel];
      std::memset(&t.row_, 0, sizeof t.row_);
      lmf_set_source(&t.row_, static_cast<const char*>(label.list), slot_count(label));
      t.row_.df = static_cast<int>(mv_contrast_df(plain[c]));
      t.row_.ss = css[c];
      lmffaov(&t.row_, &err);
      t.emit();
    }
    t.close();
  }
  if (!tests.empty() || !contrasts.empty()) {
    // Reads the record of one effect and reduces it at once to the SS of the average. The buffer
    // rec is shared, so no result may depend on what an earlier call left in it.
    auto get4 = [&](int type, const ParsedEffect* e) {
      lmfuget(10, rec.data(), type % 5, 0, e);
      return sym_avg(rec.data(), n);
    };
    std::vector<double> testErr, altErr, altCon;
    std::vector<std::vector<double>> testHyp;
    for (const AltSource& a : tests) {
      testErr.push_back(get4(a.et, a.error));
      std::vector<double> hs;
      for (const ParsedEffect* e : a.hyps) hs.push_back(get4(a.ht, e));
      testHyp.push_back(std::move(hs));
    }
    for (const AltSource& a : contrasts) {
      altErr.push_back(get4(a.et, a.error));
      // The position comes from the statement number, not from the place in the vector, because
      // contrasts without E= were left out of the vector.
      lmf_point(kSSFile, s->contrastSSPosition + static_cast<double>(a.index - 1) * s->ssRecordLength);
      lmf_read(kSSFile, rec.data(), s->ssRecordLength);
      altCon.push_back(sym_avg(rec.data(), n));
    }
    // Between subjects there is one averaged variable, so the degrees of freedom keep their value
    // (p = 1) and the source names get no prefix.
    alt_tables(tests, contrasts, testErr, testHyp, altErr, altCon, std::string(), 1, 0);
  }
  mv_title(3, nullptr);
  mv_close(group);
}

// Univariate within-subject tests with the epsilon corrections.
void univariate_tests(int h, int nu, const std::vector<UnivRecord>& recs, const std::vector<int>& plainContrasts,
                      const std::vector<AltSource>& tests, const std::vector<AltSource>& contrasts) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  mv_title(3, otbmsg(172, 87));
  void* group = mv_group("WithinSubject", otbmsg(172, 375), "Dependent", std::max(s->depNameWidth, 13));
  // N adds the degrees of freedom of the effects, the intercept included when firstEffect is 0, to
  // those of the error. It goes into the second epsilon together with nu.
  double N = nu;
  for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k) N += mv_df_of_type(h, k);
  const char* errText = s->errorSourceText ? s->errorSourceText : "Error";
  for (const UnivRecord& r : recs) {
    const int p = r.p;
    double ge = 0, hfRaw = 0, hf = 0;
    // A single variable has no sphericity condition to break, so no epsilon is needed. Both stay
    // 0, and the tables are opened without the adjusted columns.
    if (p != 1) {
      ge = r.gg;
      mv_hf_epsilon(ge, p, nu, N, &hfRaw, &hf);
    }
    // Each of the p variables brings the error degrees of freedom of the model. Example: a factor
    // with 4 levels has p = 3, and nu = 10 then gives 30.
    const int dfe = nu * p;
    TestRow err{};
    err.df = dfe;
    err.ss = r.errorSS;
    err.ms = dfe != 0 ? r.errorSS / dfe : 0;
    const int e = static_cast<int>(r.name.size());
    double pgg = 0, phf = 0;
    // The table reads pgg and phf through the addresses given to open. This must run after
    // lmffaov, which sets the F value it uses, and before emit; otherwise a row would show the
    // probabilities of the row before it.
    auto adjust = [&](const TestRow& row) {
      if (p == 1) return;
      pgg = mv_adjusted_p(row.fValue, ge, row.df, dfe);
      phf = mv_adjusted_p(row.fValue, hf, row.df, dfe);
    };
    {
      AovTable t("ModelANOVA", lmf_anova_label(s, h));
      int32_t type = h;
      t.hypothesis_type(&type);
      lmfsshd(h);
      double largest = r.errorSS;
      for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k)
        largest = std::max(largest, r.sourceSS[static_cast<size_t>(k)]);
      // Room for the longer of two forms: the effect, "*" and a source name, or the error text
      // with the effect in parentheses, which adds two characters.
      const int w = std::max(e + s->effectNameWidth + 1, e + 2 + static_cast<int>(std::strlen(errText)));
      t.open(lmfpfmt(largest, 12, 8), "stat.LMF.Tests", p != 1 ? &pgg : nullptr, p != 1 ? &phf : nullptr, w);
      for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k) {
        const ParsedEffect* ef = d.effects[k];
        std::memset(&t.row_, 0, sizeof t.row_);
        std::string src = r.name;
        // Effect 0 is the intercept. Crossed with it, the within-subject effect is the effect
        // itself, so its name stands alone.
        if (k > 0) src += "*" + mv_trimmed(ef->name_text, ef->name_length);
        lmf_set_source(&t.row_, src.c_str(), static_cast<int>(src.size()));
        // Example: with p = 3 and a source of 2 degrees of freedom, the within-subject effect has
        // 3 and its interaction with the source has 2 * 3 = 6.
        t.row_.df = k == 0 ? p : mv_df_of_type(h, k) * p;
        t.row_.ss = r.sourceSS[static_cast<size_t>(k)];
        lmffaov(&t.row_, &err);
        adjust(t.row_);
        t.emit();
      }
      std::memset(&t.row_, 0, sizeof t.row_);
      const std::string src = std::string(errText) + "(" + r.name + ")";
      lmf_set_source(&t.row_, src.c_str(), static_cast<int>(src.size()));
      t.row_.df = dfe;
      t.row_.ss = dfe == 0 ? 0 : r.errorSS;
      t.row_.ms = err.ms;
      // Without degrees of freedom the error has no mean square.
      if (dfe <= 0) t.row_.ms = qor_missing_value('.');
      if (dfe < 0) t.row_.ss = qor_missing_value('.');
      // pgg and phf are set as well, because their columns would otherwise repeat the
      // probabilities of the last source in the error row.
      t.row_.fValue = t.row_.probF = pgg = phf = qor_missing_value('_');
      t.emit();
      t.close();
    }
    if (dfe > 0 && p != 1) {
      void* mgr = s->otbManager;
      OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "factoid", 7), otb_address(144, kOtbObject, nullptr),
                          otb_address(339, kOtbHandle, otbtxt("stat.LMF.PInfo", -1)), otb_int(148, -1),
                          otb_address(138, kOtbHandle, otbtxt("Epsilons", -1)),
                          otb_address(296, kOtbHandle, otbmsg(172, 376))};
      qor_otb_call(mgr, kOtbCreate, 7, mk);
      void* f = mk[2].value.address;
      OtbArgument e1[] = {otb_address(296, kOtbHandle, otbmsg(172, 207)), otb_double(287, ge), otb_int(272, 6),
                          otb_int(270, 4)};
      qor_otb_call(f, kOtbAddFactoid, 4, e1);
      // The table shows the value before it is limited, while adjust used hf. A value below 0 or
      // above 9.999 does not suit the width of 6 with 4 decimals, so it gets another decimals
      // setting.
      const bool free = hfRaw > 9.999 || hfRaw < 0;
      OtbArgument e2[] = {otb_address(296, kOtbHandle, otbmsg(172, 208)), otb_double(287, hfRaw), otb_int(272, 6),
                          otb_int(270, free ? 99 : 4)};
      qor_otb_call(f, kOtbAddFactoid, 4, e2);
      qor_otb_call(f, kOtbEndRows, 0, nullptr);
    }
    if (!plainContrasts.empty()) {
      AovTable t("Contrasts", otbmsg(172, 317));
      int wc = 0;
      double big = 0;
      for (size_t c = 0; c < plainContrasts.size(); ++c) {
        wc = std::max(wc, static_cast<int>(slot_count(s->contrastStatements[plainContrasts[c] - 1]->slots[kMvConLabel])));
        // The SS of the contrasts follow those of the effects in sourceSS; the index must agree
        // with the one lmfrep used when it stored them.
        big = std::max(big, r.sourceSS[static_cast<size_t>(d.effectCount) + 1 + c]);
      }
      t.open(lmfpfmt(big, 12, 8), "stat.LMF.Contrasts", p != 1 ? &pgg : nullptr, p != 1 ? &phf : nullptr,
             wc + s->effectNameWidth + 2);
      for (size_t c = 0; c < plainContrasts.size(); ++c) {
        const OptionSlot& label = s->contrastStatements[plainContrasts[c] - 1]->slots[kMvConLabel];
        std::memset(&t.row_, 0, sizeof t.row_);
        const std::string src = r.name + "*" + mv_trimmed(static_cast<const char*>(label.list), slot_count(label));
        lmf_set_source(&t.row_, src.c_str(), static_cast<int>(src.size()));
        t.row_.df = static_cast<int>(mv_contrast_df(plainContrasts[c])) * p;
        t.row_.ss = r.sourceSS[static_cast<size_t>(d.effectCount) + 1 + c];
        lmffaov(&t.row_, &err);
        adjust(t.row_);
        t.emit();
      }
      t.close();
    }
    if (!tests.empty() || !contrasts.empty()) {
      const int w = std::max(e + s->effectNameWidth + 1, e + 2 + static_cast<int>(std::strlen(errText)));
      alt_tables(tests, contrasts, r.testErr, r.testHyp, r.altErr, r.altCon, r.name, p, w);
    }
  }
  mv_title(3, nullptr);
  mv_close(group);
}

// Error SSCP, partial correlations and sphericity tests of one effect.
void print_error(MvTestRequest* req, const double* eM, const double* eO) {
  LmfState* s = lmf_state();
  const int p = req->nVars;
  void* group = mv_group("Error", otbmsg(172, 341));
  // The heading has one message for a legend of one factor and another for several, because a
  // legend of several factors starts with its own ";".
  void* heading = otbmsgs(172, req->legendFactors == 1 ? 387 : 388, req->eTitle.c_str(), req->legend.c_str());
  mv_matrix_table("Zoru.LMF.ErrorSSCP", "ErrorSSCP", otbmsg(172, 335), eM, p, p, "sf", req->varNames, req->nameWidth,
                  req->varNames, req->nameWidth, heading, "ErrorEffect", &req->eTitle);
  // With one variable there is nothing to correlate and no sphericity to test, so the SSCP table
  // is all that is printed.
  if (p > 1) {
    lmfpcor(eM, p, true, req->varNames, req->nameWidth, req->eDF);
    // An error matrix with fewer degrees of freedom than variables is singular. Its determinant is
    // 0, so the sphericity test cannot be formed and a note is printed instead.
    if (req->eDF < p) {
      OtbArgument a[] = {otb_address(577, kOtbHandle, otbmsg(172, 82)), otb_char(273, 'l')};
      qor_otb_call(s->otbManager, kOtbNote, 2, a);
    } else {
      const std::string t97 = mv_text(172, 97), t98 = mv_text(172, 98);
      const int w = static_cast<int>(std::max(t97.size(), t98.size()));
      OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                          otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt("Sphericity", -1)),
                          otb_address(296, kOtbHandle, otbmsg(172, 374))};
      qor_otb_call(s->otbManager, kOtbCreate, 6, mk);
      void* t = mk[2].value.address;
      // The columns below are tied to this buffer and to df, w1, chi and prob. None of them may be
      // moved or resized until the table is closed.
      std::vector<char> src(static_cast<size_t>(w) + 1, ' ');
      int32_t df = 0;
      double w1 = 0, chi = 0, prob = 0;
      OtbArgument c1[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Source", -1)),
                          otb_address(285, kOtbCell, src.data()), otb_int(289, w)};
      OtbArgument c2[] = {otb_int(103, kOtbInt), otb_address(138, kOtbHandle, otbtxt("DF", -1)),
                          otb_address(285, kOtbCell, &df)};
      OtbArgument c3[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("Mauchly", -1)),
                          otb_address(285, kOtbCell, &w1), otb_int(272, 9), otb_int(270, 99)};
      OtbArgument c4[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("ChiSq", -1)),
                          otb_address(285, kOtbCell, &chi), otb_int(272, 9), otb_int(270, 99)};
      OtbArgument c5[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("ProbChiSq", -1)),
                          otb_address(285, kOtbCell, &prob)};
      qor_otb_call(t, kOtbColumn, 4, c1);
      qor_otb_call(t, kOtbColumn, 3, c2);
      qor_otb_call(t, kOtbColumn, 5, c3);
      qor_otb_call(t, kOtbColumn, 5, c4);
      qor_otb_call(t, kOtbColumn, 3, c5);
      void* opened = lmfotb::open_table(s->otbManager, t, "stat.LMF.Sphericity");
      std::vector<double> work(static_cast<size_t>(mv_packed_size(p)));
      // The two rows apply the same test to the variables as the statement defined them and to
      // their orthonormal form. The matrices and the texts are paired by position.
      const double* mats[2] = {eM, eO};
      const std::string* texts[2] = {&t97, &t98};
      for (int k = 0; k < 2; ++k) {
        // Blanks first, so that a shorter text does not keep the end of the longer one from the
        // row before. The copy fits because w is the longer of the two lengths.
        std::memset(src.data(), ' ', static_cast<size_t>(w));
        std::memcpy(src.data(), texts[k]->data(), texts[k]->size());
        int d = 0;
        spher(mats[k], p, req->eDF, work.data(), &d, &w1, &chi, &prob);
        df = d;
        lmfotb::emit_row(t);
      }
      lmfotb::close_table(s->otbManager, t, opened);
    }
  }
  mv_close(group);
}

// Repeated-measures means of every within-subject effect.
void repeated_means(const std::vector<RepeatedFactor>& f, const std::vector<double>& levelValues) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int n = static_cast<int>(d.patternYCount);
  const int F = static_cast<int>(f.size());
  // The count of the first dependent serves for all dependents of the pattern.
  const double N = d.yUsedCount[d.patternYs[0]];
  std::vector<double> sums(static_cast<size_t>(n)), raw(static_cast<size_t>(mv_packed_size(n))), S(static_cast<size_t>(mv_packed_size(n)));
  lmf_point(kSSFile, s->sscpPosition);
  // The sums stand directly before the crossproducts in this record, and the second read goes on
  // where the first one ends. The two reads must stay in this order.
  lmf_read(kSSFile, sums.data(), 8 * static_cast<int64_t>(n));
  lmf_read(kSSFile, raw.data(), s->ssRecordLength);
  zcmprss(raw.data(), S.data(), n);
  // Means of the dependents and their sums of squares about their own means
  // (the stored crossproducts are about the shifts, which keeps their
  // digits; raw sums of squares would lose them to a large mean).
  // With a WEIGHT variable the sums are weighted: the means are weighted
  // means (W the total weight), the sums of squares weighted, and the
  // divisor the count less 1, as in the MEANS statement.
  const double W = d.sumWeights > 0 ? d.sumWeights : N;
  std::vector<double> mean(static_cast<size_t>(n)), q(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    mean[u] = sums[u] / W;
    // The mean's distance from the shift. Example: values 101 and 103 with shift 100 give a stored
    // sum of squares 1 + 9 = 10 and off = (204 - 200) / 2 = 2, so q = 10 - 2 * 4 = 2, which is the
    // sum of squares about the mean 102.
    const double off = s->depShift ? (sums[u] - W * s->depShift[i]) / W : mean[u];
    q[u] = std::max(0.0, S[static_cast<size_t>(mv_packed_size(i) + i)] - W * off * off);
  }
  mv_title(4, otbmsg(172, 246));
  qor_otb_call(s->otbManager, kOtbSection, 0, nullptr);
  std::vector<double> m(static_cast<size_t>(n) * n), work(static_cast<size_t>(n) * n);
  std::vector<int> offset(static_cast<size_t>(F), 0);
  // Start of each factor's values in levelValues: levels 2, 3 and 4 give the offsets 0, 2 and 5.
  for (int k = 1; k < F; ++k) offset[static_cast<size_t>(k)] = offset[static_cast<size_t>(k - 1)] + f[static_cast<size_t>(k - 1)].levels;
  // The outer loop puts the effects in order of their number of factors. Bit k of mask stands for
  // factor k, so two factors give the masks 1 and 2, then 3 for their interaction.
  for (int r = 1; r <= F; ++r)
    for (uint32_t mask = 1; mask < (1u << F); ++mask) {
      if (__builtin_popcount(mask) != r) continue;
      const int rows = rep_form_avg(f.data(), F, mask, m.data(), work.data());
      // Number of dependents pooled in one mean. Example: factors of 2 and 3 levels have n = 6;
      // the means of the first factor have 2 rows, so each pools 3 dependents.
      const double dd = static_cast<double>(n) / rows;
      std::vector<double> mu(static_cast<size_t>(rows)), sd(static_cast<size_t>(rows));
      for (int j = 0; j < rows; ++j) {
        double mj = 0;
        for (int i = 0; i < n; ++i) mj += m[static_cast<size_t>(j * n + i)] * mean[static_cast<size_t>(i)];
        // The pooled values' sum of squares about their mean: each pooled
        // dependent's own, plus N times its mean's squared distance from mj.
        double qj = 0;
        for (int i = 0; i < n; ++i) {
          const double a = m[static_cast<size_t>(j * n + i)];
          if (a == 0) continue;
          const double gap = mean[static_cast<size_t>(i)] - mj;
          qj += a * (q[static_cast<size_t>(i)] + W * gap * gap);
        }
        // The rows of m average over the dd pooled dependents, and the factor dd turns that
        // average back into a sum. The divisor is the number of pooled values less 1: 3 dependents
        // of 10 subjects give 29.
        const double var = dd * qj / (dd * N - 1);
        mu[static_cast<size_t>(j)] = mj;
        // One subject gives no standard deviation, whatever number of dependents is pooled. The
        // test comes first because var can then have a zero divisor.
        sd[static_cast<size_t>(j)] = N <= 1 ? qor_missing_value('.') : var > 0 ? std::sqrt(var) : 0;
      }
      OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                          otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt("RepeatedMeans", -1)),
                          otb_address(296, kOtbHandle, otbmsg(172, 377))};
      qor_otb_call(s->otbManager, kOtbCreate, 6, mk);
      void* t = mk[2].value.address;
      std::vector<int> members;
      for (int k = 0; k < F; ++k)
        if ((mask >> k) & 1u) members.push_back(k);
      // Sized once before the columns take the addresses of its elements; growing it later would
      // leave the columns with stale addresses.
      std::vector<double> cells(members.size());
      std::vector<int> repeat(members.size());
      for (size_t a = 0; a < members.size(); ++a) {
        // Number of consecutive rows over which this factor keeps its level: the product of the
        // levels of the later factors in the effect. The last factor therefore changes fastest.
        int rs = 1;
        for (size_t b = a + 1; b < members.size(); ++b) rs *= f[static_cast<size_t>(members[b])].levels;
        repeat[a] = rs;
        const RepeatedFactor& x = f[static_cast<size_t>(members[a])];
        const std::string nm(x.name, static_cast<size_t>(x.nameLength));
        OtbArgument c[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt(nm.c_str(), -1)),
                           otb_address(311, kOtbHandle, otbtxt("cname", -1)),
                           otb_address(287, kOtbHandle, otbtxt(nm.c_str(), -1)),
                           otb_address(339, kOtbHandle, otbtxt("level", -1)),
                           otb_address(285, kOtbCell, &cells[a]), otb_int(272, 7), otb_int(270, 0)};
        qor_otb_call(t, kOtbColumn, 8, c);
      }
      int32_t count = static_cast<int32_t>(N * dd);
      double cm = 0, cs = 0, mmax = 0, smax = 0;
      for (int j = 0; j < rows; ++j) {
        mmax = std::max(mmax, std::fabs(mu[static_cast<size_t>(j)]));
        // A missing standard deviation must not take part in the choice of the number format.
        if (!qor_is_missing(sd[static_cast<size_t>(j)])) smax = std::max(smax, sd[static_cast<size_t>(j)]);
      }
      OtbArgument cn[] = {otb_int(103, kOtbInt), otb_address(138, kOtbHandle, otbtxt("N", -1)),
                          otb_address(285, kOtbCell, &count)};
      OtbArgument cmn[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("Mean", -1)),
                           otb_address(339, kOtbHandle, otbtxt("mean", -1)), otb_address(285, kOtbCell, &cm),
                           otb_int(272, 12), otb_int(270, lmfpfmt(mmax, 12, 8))};
      OtbArgument csd[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("SD", -1)),
                           otb_address(339, kOtbHandle, otbtxt("SD", -1)), otb_address(285, kOtbCell, &cs),
                           otb_int(272, 12), otb_int(270, lmfpfmt(smax, 12, 8))};
      qor_otb_call(t, kOtbColumn, 3, cn);
      qor_otb_call(t, kOtbColumn, 6, cmn);
      qor_otb_call(t, kOtbColumn, 6, csd);
      void* opened = lmfotb::open_table(s->otbManager, t, "stat.LMF.Means");
      for (int j = 0; j < rows; ++j) {
        for (size_t a = 0; a < members.size(); ++a) {
          const RepeatedFactor& x = f[static_cast<size_t>(members[a])];
          // Example: factors of 2 and 3 levels have repeats 3 and 1. Row 4 gives 4 / 3 = 1 and 4 %
          // 3 = 1, so both factors stand at their second level.
          const int idx = (j / repeat[a]) % x.levels;
          cells[a] = levelValues[static_cast<size_t>(offset[static_cast<size_t>(members[a])] + idx)];
        }
        cm = mu[static_cast<size_t>(j)];
        cs = sd[static_cast<size_t>(j)];
        lmfotb::emit_row(t);
      }
      lmfotb::close_table(s->otbManager, t, opened);
    }
  mv_title(4, nullptr);
}

// RepeatedLevelInfo: the level of every factor at every dependent.
void level_info(const std::vector<RepeatedFactor>& f, const std::vector<double>& levelValues,
                const std::vector<std::string>& depNames) {
  LmfState* s = lmf_state();
  const int n = static_cast<int>(depNames.size());
  const std::string T = mv_text(172, 206);
  // Room for the common text, a blank and the longest factor name.
  int w = 0;
  for (const RepeatedFactor& x : f) w = std::max(w, static_cast<int>(T.size()) + x.nameLength + 1);
  qor_otb_call(s->otbManager, kOtbSection, 0, nullptr);
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt("RepeatedLevelInfo", -1)),
                      otb_address(296, kOtbHandle, otbmsg(172, 373)), otb_int(333, static_cast<int>(f.size()))};
  qor_otb_call(s->otbManager, kOtbCreate, 7, mk);
  void* t = mk[2].value.address;
  std::vector<char> label(static_cast<size_t>(w) + 1, ' ');
  // One cell for each dependent. The columns keep the addresses of the elements, so the vector
  // keeps its size until the table is closed.
  std::vector<double> cells(static_cast<size_t>(n));
  OtbArgument c0[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("DependentVariable", -1)),
                      otb_address(285, kOtbCell, label.data()), otb_int(289, w)};
  qor_otb_call(t, kOtbColumn, 4, c0);
  for (int j = 0; j < n; ++j) {
    OtbArgument c[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt(depNames[static_cast<size_t>(j)].c_str(), -1)),
                       otb_address(285, kOtbCell, &cells[static_cast<size_t>(j)]),
                       otb_address(339, kOtbHandle, otbtxt("varidx", -1))};
    qor_otb_call(t, kOtbColumn, 4, c);
  }
  void* opened = lmfotb::open_table(s->otbManager, t, "Zoru.LMF.RepeatedLevelInfo");
  int offset = 0;
  for (const RepeatedFactor& x : f) {
    const std::string text = T + " " + std::string(x.name, static_cast<size_t>(x.nameLength));
    std::memset(label.data(), ' ', static_cast<size_t>(w));
    std::memcpy(label.data(), text.data(), std::min(text.size(), static_cast<size_t>(w)));
    for (int j = 0; j < n; ++j) {
      // The divisor is the number of neighbouring dependents that share a level. Example: n = 6
      // with levels 2 and 3. The first factor has 6 / (1 * 2) = 3 and runs 0 0 0 1 1 1; the second
      // has 6 / (2 * 3) = 1 and runs 0 1 2 0 1 2.
      const int idx = (j / (n / (x.precedingLevels * x.levels))) % x.levels;
      cells[static_cast<size_t>(j)] = levelValues[static_cast<size_t>(offset + idx)];
    }
    lmfotb::emit_row(t);
    offset += x.levels;
  }
  lmfotb::close_table(s->otbManager, t, opened);
}

}  // namespace

// Checks the factors against the dependents, builds one matrix for each factor, and then visits
// the within-subject effects one by one. The multivariate output comes inside that loop. The
// univariate SS are collected there and printed after it, so that the between-subjects tests can
// come first.
void lmfrep(ParsedStatement* stmt) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int n = static_cast<int>(d.patternYCount);
  const bool out = mv_output_on();
  void* repeated = mv_group("Repeated", otbmsg(172, 369));
  if (out) mv_title(2, otbmsg(172, 70));
  // Takes back the title and closes the group opened above. Every return from here on goes through
  // it, or the title and the group would stay in force for later output.
  auto finish = [&]() {
    if (out) mv_title(2, nullptr);
    mv_close(repeated);
  };
  const OptionSlot& nameSlot = stmt->slots[kRepSlotNames];
  const int F = slot_count(nameSlot);
  if (F == 0) {
    xpmlog(172, 71);
    return finish();
  }
  if (n == 1) {
    xpmlog(172, 72);
    return finish();
  }
  std::vector<std::string> factorNames;
  {
    // The names lie in one block of fields of equal width, padded with blanks; 16 is used when the
    // slot gives no width.
    const int w = nameSlot.width > 0 ? nameSlot.width : 16;
    const char* base = static_cast<const char*>(nameSlot.list);
    for (int i = 0; i < F; ++i) factorNames.push_back(mv_trimmed(base + static_cast<long>(i) * w, w));
  }
  std::vector<RepeatedFactor> f(static_cast<size_t>(F));
  for (int i = 0; i < F; ++i) {
    // The factor keeps a pointer into factorNames. That vector is complete at this point and must
    // not change while f is in use.
    f[static_cast<size_t>(i)].name = factorNames[static_cast<size_t>(i)].c_str();
    f[static_cast<size_t>(i)].nameLength = static_cast<int32_t>(factorNames[static_cast<size_t>(i)].size());
  }
  // Numbers of levels.
  const OptionSlot& ls = stmt->slots[kRepSlotLevels];
  const auto* lv = static_cast<const double*>(ls.list);
  if (F == 1) {
    // One factor has a level per dependent; a different number given in the
    // statement is not used, and the user is told so.
    const int given = slot_count(ls) > 0 && lv ? static_cast<int>(lv[0]) : 0;
    if (given != 0 && given != n) xpmlog(172, 409, f[0].name, given, n);
    f[0].levels = static_cast<int16_t>(n);
  } else {
    // One number of levels may be left out and is then found from the number of dependents.
    // Example: 12 dependents and one factor of 3 levels leave 12 / 3 = 4 for the other.
    int missing = -1, zeros = 0;
    long product = 1;
    for (int i = 0; i < F; ++i) {
      const int L = i < slot_count(ls) && lv ? static_cast<int>(lv[i]) : 0;
      f[static_cast<size_t>(i)].levels = static_cast<int16_t>(L);
      if (L == 0) {
        ++zeros;
        missing = i;
      } else {
        product *= L;
      }
    }
    // With two or more numbers left out, the split of the dependents is not determined.
    if (zeros > 1) {
      xpmlog(172, 73);
      return finish();
    }
    if (zeros == 1) {
      // The dependents must divide evenly among the given levels, or no whole number of levels
      // fits the factor left open.
      if (n % product != 0) {
        xpmlog(172, 73);
        return finish();
      }
      f[static_cast<size_t>(missing)].levels = static_cast<int16_t>(n / product);
      xpmlog(172, 74, f[static_cast<size_t>(missing)].name, static_cast<int>(n / product));
    }
    long all = 1;
    for (const RepeatedFactor& x : f) all *= x.levels;
    // Each dependent stands for one combination of levels, so the product must be exactly n. Later
    // code divides n by such products and relies on this.
    if (all != n) {
      xpmlog(172, 75);
      return finish();
    }
  }
  for (RepeatedFactor& x : f)
    if (x.levels == 1) {
      // A factor with a single level has no differences between levels to test.
      xpmlog(172, 76, x.name);
      return finish();
    }
  // Product of the levels of the factors before this one: levels 2, 3 and 4 give 1, 2 and 6. The
  // step uses the entry just before it, so the loop has to run upward.
  for (int i = 0; i < F; ++i)
    f[static_cast<size_t>(i)].precedingLevels = static_cast<int16_t>(i == 0 ? 1 : f[static_cast<size_t>(i - 1)].precedingLevels * f[static_cast<size_t>(i - 1)].levels);
  // Level values.
  std::vector<double> levelValues;
  {
    const OptionSlot& vs = stmt->slots[kRepSlotValues];
    const OptionSlot& es = stmt->slots[kRepSlotValueEnds];
    const auto* vals = static_cast<const double*>(vs.list);
    const auto* ends = static_cast<const int16_t*>(es.list);
    // The ends are running positions in one list of values for all factors, and e0 is where the
    // previous factor stopped. Example: levels 2 and 3 with ends 2 and 5 take values 0 to 1 and 2
    // to 4.
    int e0 = 0;
    for (int i = 0; i < F; ++i) {
      const int L = f[static_cast<size_t>(i)].levels;
      const int e = i < slot_count(es) && ends ? ends[i] : 0;
      // A factor without values gets 1, 2, up to its number of levels. It uses nothing from the
      // list, so e0 stays where it was.
      if (e == 0) {
        for (int k = 1; k <= L; ++k) levelValues.push_back(k);
        continue;
      }
      // The number of values must equal the number of levels, and the end must lie inside the
      // list, before any value is read.
      if (e - e0 != L || e > slot_count(vs)) {
        xpmlog(172, 77, f[static_cast<size_t>(i)].name);
        return finish();
      }
      for (int k = e0; k < e; ++k) levelValues.push_back(vals[k]);
      e0 = e;
    }
  }
  std::vector<std::string> depNames;
  int depWidth = 8;
  for (int j = 0; j < n; ++j) {
    const ParsedEffect* y = d.yEffects[d.patternYs[j]];
    depNames.push_back(mv_trimmed(y->name_text, y->name_length));
    depWidth = std::max(depWidth, static_cast<int>(depNames.back().size()));
  }
  if (out) level_info(f, levelValues, depNames);
  // Transformations.
  {
    const OptionSlot& ks = stmt->slots[kRepSlotKinds];
    const OptionSlot& rs = stmt->slots[kRepSlotRefs];
    const auto* kinds = static_cast<const double*>(ks.list);
    const auto* refs = static_cast<const double*>(rs.list);
    // The reference levels are stored without gaps, for the kinds that can have one. Example: the
    // kinds contrast, polynomial-like kind without a reference, and mean, with references 2 and 3,
    // give 2 to the first factor and 3 to the third.
    int nextRef = 0;
    for (int i = 0; i < F; ++i) {
      RepeatedFactor& x = f[static_cast<size_t>(i)];
      x.kind = static_cast<int16_t>(i < slot_count(ks) && kinds ? static_cast<int>(kinds[i]) : kRepContrast);
      x.levelArg = 0;
      if ((x.kind == kRepContrast || x.kind == kRepMean) && nextRef < slot_count(rs) && refs) {
        x.levelArg = static_cast<int16_t>(refs[nextRef++]);
        // A reference beyond the last level is reported and then treated as if none had been
        // given; the run goes on.
        if (x.levelArg > x.levels) {
          x.levelArg = 0;
          xpmlog(172, 79, x.name);
        }
      }
    }
  }
  // The matrices of all factors lie in this block one after another and the factors keep pointers
  // into it, so it must not be resized.
  std::vector<double> factorArea(static_cast<size_t>(n) * n + static_cast<size_t>(n) * n);
  bool identity = false;
  {
    size_t at = 0;
    int offset = 0;
    for (RepeatedFactor& x : f) {
      x.matrix = factorArea.data() + at;
      std::vector<double> vals(levelValues.begin() + offset, levelValues.begin() + offset + x.levels);
      const int rows = rep_factor_matrix(x.kind, x.levels, x.levelArg, vals.data(), x.matrix);
      if (rows < 0) {
        xpmlog(172, 80);
        return finish();
      }
      x.transformedCount = static_cast<int16_t>(rows);
      // A single IDENTITY factor is enough to set this. It turns off the univariate tests and
      // limits the choice of effects in the main loop.
      identity |= x.kind == kRepIdentity;
      at += static_cast<size_t>(rows) * x.levels;
      offset += x.levels;
    }
  }
  // IDENTITY: no univariate tests in this run (the statement itself is not
  // changed, so a later BY group decides again).
  const bool noUni = stmt_flag(stmt, kRepNoU) || identity;
  const size_t np = static_cast<size_t>(mv_packed_size(n)), nn = static_cast<size_t>(n) * n;
  MvBuffers buf(n);
  std::vector<double> S(np), transform(nn), orthoM(nn), packed(np), Sc(np);
  if (stmt_flag(stmt, kRepPrintE) && out) {
    lmfuget(11, S.data(), 0, 0);
    std::vector<char> names = mv_fixed_names(depNames, depWidth);
    lmfpcor(S.data(), n, false, names.data(), depWidth, s->errorDF);
  }
  // The SS type of the between-subject hypotheses.
  int h = s->defaultSSType;
  if (stmt->slots[kRepSlotHType].state) {
    const int given = static_cast<int>(slot_number(stmt->slots[kRepSlotHType]));
    // A type is accepted when its bit is set among the SS types of the model: type 1 tests 0x40
    // and type 4 tests 0x08. Otherwise the default type remains.
    if (given >= 1 && given <= 4 && (s->ssTypes[0] & (0x80 >> given))) h = given;
  }
  if (s->flags & 0x20) h = 6;
  // The type in use is written back to the statement. A 6 stored here lies outside 1 to 4, so if
  // the slot is read again it does not pass the test above.
  set_slot_number(stmt->slots[kRepSlotHType], h);

  MvTestRequest req{};
  req.flags = kMvRepeated;
  if (!stmt_flag(stmt, kRepNoM)) req.flags |= kMvPrintTests;
  if (stmt_flag(stmt, kRepPrintH) && out) req.flags |= kMvPrintH;
  if (stmt_flag(stmt, kRepPrintRV)) req.flags |= kMvRootsVectors;
  bool canonical = false;
  if (stmt_flag(stmt, kRepCanonical)) {
    const double N = d.yUsedCount[d.patternYs[0]];
    // A covariance matrix needs at least two observations. With fewer, the canonical analysis is
    // dropped with a message and the other tests still run.
    if (N < 2) {
      xpmlog(172, 198);
    } else {
      mv_total_covariance(N, n, Sc.data());
      canonical = true;
      req.flags |= kMvCanonical;
    }
  }
  // Ties the request to the work matrices of buf. After this, what lmfrmss computes for req is
  // read from buf.eMatrix and buf.hMatrix.
  buf.bind(&req);
  req.transform = transform.data();

  std::vector<int> plainContrasts;
  for (int i = 1; i <= s->contrastCount; ++i)
    if (slot_count(s->contrastStatements[i - 1]->slots[kMvConError]) == 0) plainContrasts.push_back(i);
  std::vector<AltSource> altTests, altContrasts;
  alt_sources(&altTests, &altContrasts);
  const bool summary = stmt_flag(stmt, kRepSummary);
  // The multivariate analyses also give the SS of the SUMMARY tables.
  const bool mult = !stmt_flag(stmt, kRepNoM) || summary;
  if (summary) req.flags |= kMvSummary;
  std::vector<double> rows;
  // lmfrma adds its values to this vector, and last_row reads them back right after each call.
  req.summaryRows = summary ? &rows : nullptr;
  struct EffectSummary {
    MvSummary sm;
    std::vector<std::string> names;
    std::string legend;
  };
  std::vector<EffectSummary> summaries;
  std::vector<UnivRecord> univ;
  for (int r = 1; r <= F; ++r)
    for (uint32_t mask = 1; mask < (1u << F); ++mask) {
      if (__builtin_popcount(mask) != r) continue;
      // An effect is analysed only if it contains all IDENTITY factors. Example: with A as
      // IDENTITY and B as a contrast, A and A*B are done and B alone is skipped.
      if (identity) {
        bool all = true;
        for (int k = 0; k < F; ++k)
          if (f[static_cast<size_t>(k)].kind == kRepIdentity && !((mask >> k) & 1u)) all = false;
        if (!all) continue;
      }
      // transform becomes p rows of n coefficients. buf.vectors serves as scratch space here, so
      // nothing in it lasts from one effect to the next.
      const int p = rep_form_m(f.data(), F, mask, transform.data(), buf.vectors.data());
      std::string effectName;
      std::vector<std::string> names, prefixes;
      std::vector<int> renamed;
      const int width =
          rep_names(f.data(), F, mask, p, s->nameLen > 0 ? s->nameLen : 20, &effectName, &names, &prefixes, &renamed);
      for (int r : renamed) {
        // The r-th factor of the effect (counted from 0) among all factors.
        int k = -1;
        // Walks the bits of mask until r + 1 set bits have been passed. Example: mask 5 with r = 1
        // passes bit 0, skips bit 1 and stops at k = 2.
        for (int seen = -1; seen < r;)
          if ((mask >> ++k) & 1u) ++seen;
        const RepeatedFactor& x = f[static_cast<size_t>(k)];
        const std::string prefix = prefixes[static_cast<size_t>(r)];
        xpmlog(172, 418, std::string(x.name, static_cast<size_t>(x.nameLength)).c_str(), prefix.c_str(), effectName.c_str());
      }
      // req keeps a pointer to these names, so the vector must live until the last test of this
      // effect.
      std::vector<char> fixed = mv_fixed_names(names, width);
      req.nVars = p;
      req.varNames = fixed.data();
      req.nameWidth = width;
      req.legend = legend(f, mask, prefixes, &req.legendFactors);
      if (stmt_flag(stmt, kRepPrintM) && out) {
        const std::string x = mv_text(172, 89);
        // A legend of one factor lacks the leading ";" that one of several already has, so it is
        // added here and the heading has the same form in both cases.
        const std::string heading = (req.legendFactors == 1 ? ";" : "") + req.legend + ";" + x;
        std::vector<char> depFixed = mv_fixed_names(depNames, depWidth);
        mv_matrix_table("Zoru.LMF.MANOVATransform", "RepeatedTransform", otbmsg(172, 334), transform.data(), p, n,
                        "rf", fixed.data(), width, depFixed.data(), depWidth, mv_txt(heading));
      }
      if (canonical) lmfrmqf(Sc.data(), transform.data(), p, n, buf.totalCov.data(), buf.work.data());
      // The tests of the effect.
      std::copy(transform.begin(), transform.begin() + static_cast<long>(p) * n, orthoM.begin());
      zorth(orthoM.data(), p, n, buf.work.data());
      int type = 0;
      // Loads the error matrix of the model. This must come before both products below and before
      // any hypothesis of the effect is tested.
      lmfrmss('E', nullptr, 0, &type, &req);
      lmfrmqf(buf.eMatrix.data(), transform.data(), p, n, buf.eCopy.data(), buf.work.data());
      // The same error in orthonormal form. The epsilon, the univariate error SS and the second
      // sphericity row are taken from this matrix.
      lmfrmqf(buf.eMatrix.data(), orthoM.data(), p, n, packed.data(), buf.work.data());
      UnivRecord rec;
      rec.p = p;
      rec.name = effectName;
      rec.gg = mv_gg_epsilon(packed.data(), p);
      const double t1 = mv_trace(packed.data(), p);
      rec.errorSS = t1 > 0 ? t1 : 0;
      rec.sourceSS.assign(static_cast<size_t>(d.effectCount) + 1 + plainContrasts.size(), 0.0);
      void* manova = nullptr;
      void* model = nullptr;
      if (out && (stmt_flag(stmt, kRepPrintE) || mult)) {
        manova = mv_group("MANOVA", otbmsg(172, 370));
        model = mv_group("Model", otbmsg(172, 371));
      }
      if (stmt_flag(stmt, kRepPrintE) && out) print_error(&req, buf.eCopy.data(), packed.data());
      // Hypothesis titles end with the within-subject effect (and the source).
      auto retitle = [&](const std::string& sourceName, int tail) {
        // lmfrmss ends the title with the source name, so the last tail characters are replaced.
        // Example: a title ending in "Group" with tail 5 and the effect time then ends in
        // "time*Group". Each call must follow lmfrmss, which writes the title, and come before
        // lmfrma, which uses it.
        std::string& t = req.hTitle;
        if (static_cast<int>(t.size()) >= tail) t.resize(t.size() - static_cast<size_t>(tail));
        t += effectName;
        if (!sourceName.empty()) t += "*" + sourceName;
        req.hypName = effectName + (sourceName.empty() ? "" : "*" + sourceName);
        if (req.hypName.size() > 47) req.hypName.resize(47);
      };
      EffectSummary es;
      auto diagonal = [&](const double* a) {
        std::vector<double> v(static_cast<size_t>(p));
        // Diagonal element i of a packed matrix is the last one of its row, at 0, 2, 5 and so on.
        // It is the SS of transformed variable i.
        for (int i = 0; i < p; ++i) v[static_cast<size_t>(i)] = a[mv_packed_size(i) + i];
        return v;
      };
      auto last_row = [&]() {
        // The p values that the latest lmfrma added, one for each variable. Zeros stand in when
        // fewer than p values are present.
        return rows.size() >= static_cast<size_t>(p) ? std::vector<double>(rows.end() - p, rows.end())
                                                      : std::vector<double>(static_cast<size_t>(p), 0.0);
      };
      if (summary) {
        es.sm.htype = h;
        es.sm.errorDF = s->errorDF;
        es.sm.errorSS = diagonal(buf.eCopy.data());
        es.names = names;
        es.legend = req.legend;
      }
      for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k) {
        const ParsedEffect* e = d.effects[k];
        // A copy, because lmfrmss takes the type by address; h has to keep its value for the
        // following effects.
        int ht = h;
        lmfrmss('H', e, 0, &ht, &req);
        const std::string nm = k == 0 ? "" : mv_trimmed(e->name_text, e->name_length);
        retitle(nm, e->name_length);
        // The trace with the orthonormal rows is the univariate SS of this source crossed with the
        // within-subject effect. It is computed even when the multivariate tests are off.
        rec.sourceSS[static_cast<size_t>(k)] = mv_trace_mhm(orthoM.data(), buf.hMatrix.data(), p, n, req.hDF);
        if (mult) lmfrma(&req);
        if (summary) {
          MvSummarySource src;
          src.name = k == 0 ? "Mean" : nm;
          src.df = k == 0 ? 1 : mv_df_of_type(h, k);
          // Marks a type IV hypothesis for which the model recorded that it is not unique.
          src.other = h == 4 && s->typeIVUnique && s->typeIVUnique[k] == 0 ? 1 : 0;
          src.ss = last_row();
          es.sm.effects.push_back(std::move(src));
        }
      }
      mv_close(model);
      if (!plainContrasts.empty()) {
        void* g = out && mult ? mv_group("Contrasts", otbmsg(172, 317)) : nullptr;
        for (size_t c = 0; c < plainContrasts.size(); ++c) {
          int ct = 5;
          lmfrmss('C', nullptr, plainContrasts[c], &ct, &req);
          const OptionSlot& label = s->contrastStatements[plainContrasts[c] - 1]->slots[kMvConLabel];
          const std::string nm = mv_trimmed(static_cast<const char*>(label.list), slot_count(label));
          retitle(nm, slot_count(label));
          // Contrasts are stored after the effects, at the same index from which univariate_tests
          // reads them.
          rec.sourceSS[static_cast<size_t>(d.effectCount) + 1 + c] = mv_trace_mhm(orthoM.data(), buf.hMatrix.data(), p, n, req.hDF);
          if (mult) lmfrma(&req);
          if (summary) {
            MvSummarySource src;
            src.name = nm;
            src.df = static_cast<int>(mv_contrast_df(plainContrasts[c]));
            src.ss = last_row();
            es.sm.contrasts.push_back(std::move(src));
          }
        }
        mv_close(g);
      }
      // TEST statements and CONTRASTs with E=: each against its own error.
      auto alt_error = [&](const AltSource& a) {
        // Replaces the error in buf.eMatrix, buf.eCopy and packed. The sources tested against the
        // model error must be finished before the first call, and the error SS is returned at once
        // because the next call overwrites the matrices.
        int et = a.et;
        lmfrmss('E', a.error, 0, &et, &req);
        // The error title names the within-subject effect crossed with the error effect.
        const int tail = a.error->name_length;
        if (static_cast<int>(req.eTitle.size()) >= tail) req.eTitle.resize(req.eTitle.size() - static_cast<size_t>(tail));
        req.eTitle += effectName + "*" + mv_trimmed(a.error->name_text, a.error->name_length);
        lmfrmqf(buf.eMatrix.data(), transform.data(), p, n, buf.eCopy.data(), buf.work.data());
        lmfrmqf(buf.eMatrix.data(), orthoM.data(), p, n, packed.data(), buf.work.data());
        return mv_trace(packed.data(), p);
      };
      if (!altTests.empty()) {
        void* g = out && mult ? mv_group("Tests", otbmsg(172, 372)) : nullptr;
        for (const AltSource& a : altTests) {
          rec.testErr.push_back(alt_error(a));
          // Comes after alt_error, because the diagonal of buf.eCopy must already be that of this
          // statement's error.
          MvSummaryAlt* alt = summary ? summary_alt(&es.sm, true, a, diagonal(buf.eCopy.data())) : nullptr;
          std::vector<double> hs;
          for (const ParsedEffect* e : a.hyps) {
            int ht = a.ht;
            lmfrmss('H', e, 0, &ht, &req);
            const std::string nm = e->effect_index == 0 ? "" : mv_trimmed(e->name_text, e->name_length);
            retitle(nm, e->name_length);
            hs.push_back(mv_trace_mhm(orthoM.data(), buf.hMatrix.data(), p, n, req.hDF));
            if (mult) lmfrma(&req);
            if (alt) alt->rows.push_back({nm.empty() ? "Mean" : nm, mv_df_of_type(a.ht, e->effect_index), 0, last_row()});
          }
          rec.testHyp.push_back(std::move(hs));
        }
        mv_close(g);
      }
      if (!altContrasts.empty()) {
        void* g = out && mult ? mv_group("AltErrContrasts", otbmsg(172, 342)) : nullptr;
        for (const AltSource& a : altContrasts) {
          rec.altErr.push_back(alt_error(a));
          MvSummaryAlt* alt = summary ? summary_alt(&es.sm, false, a, diagonal(buf.eCopy.data())) : nullptr;
          // As for the contrasts without E=, the type passed is 5, which lies outside the SS types
          // 1 to 4 of the effects.
          int ct = 5;
          lmfrmss('C', nullptr, a.index, &ct, &req);
          retitle(a.label, static_cast<int>(a.label.size()));
          rec.altCon.push_back(mv_trace_mhm(orthoM.data(), buf.hMatrix.data(), p, n, req.hDF));
          if (mult) lmfrma(&req);
          if (alt) alt->rows.push_back({a.label, a.df, 0, last_row()});
        }
        mv_close(g);
      }
      mv_close(manova);
      // req is used again for the next effect, so the error degrees of freedom are set back to
      // those of the model after the statements with their own error.
      req.eDF = s->errorDF;
      univ.push_back(std::move(rec));
      if (summary) summaries.push_back(std::move(es));
    }
  // A model with nothing but an intercept has no between-subject effect to test. The tests do not
  // depend on the within-subject factors, so they run once, outside the loop.
  if (d.effectCount > 0 && out) between_subjects(h, altTests, altContrasts);
  // The records are collected in either case; with NOU or an IDENTITY factor they are just not
  // printed.
  if (!noUni && out) univariate_tests(h, s->errorDF, univ, plainContrasts, altTests, altContrasts);
  if (summary && out) {
    mv_title(3, otbmsg(172, 88));
    // One summary for each within-subject effect, in the order of the loop. Each entry holds its
    // own names and legend, because those in req were overwritten by later effects.
    for (const EffectSummary& es : summaries) mv_summary(es.sm, es.names, true, es.legend);
    mv_title(3, nullptr);
  }
  if (stmt_flag(stmt, kRepMeanOpt) && out) repeated_means(f, levelValues);
  finish();
}
