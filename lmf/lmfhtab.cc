// CONTRAST, TEST and ESTIMATE result tables of one dependent, printed by
// lmftabl after the ModelANOVA tables: "Contrasts" against the model's
// error (these also go to OUTSTAT=), "AltErrTests" and "AltErrContrasts"
// against the MS of an E= effect, and "Estimates" with CLPARM limits.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zprbf.h"
#include "frame/missing.h"
#include "lmf/lmfcon.h"
#include "lmf/lmfint.h"
#include "lmf/lmflabel.h"
#include "frame/otbreq.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmftabl.h"
#include "lmf/lmfutop.h"

namespace {

namespace tb = lmfotb;

// TEST statement slots.
enum : int { kTestSlotHType = 1, kTestSlotEType = 2, kTestSlotH = 3, kTestSlotE = 4 };

double missing() { return qor_missing_value('.'); }
// Diagonal element i of a symmetric matrix packed by rows of its lower triangle: i = 0, 1, 2 land
// on elements 0, 2, 5. For an SS record this is the sum of squares of dependent i; the other
// elements are cross products.
double diag(const double* record, int i) { return record[i * (i + 3) / 2]; }

// An unset slot reads as 0, which callers testing for > 0 take as "use the default SS type".
int as_int(const OptionSlot& slot) { return slot.state ? static_cast<int>(slot_number(slot)) : 0; }

// The label's length comes from the slot count, not from a terminator; a missing list gives an
// empty string and a negative count is clamped to 0.
std::string label_of(const ParsedStatement* st) {
  const OptionSlot& l = st->slots[kConSlotLabel];
  const char* text = static_cast<const char*>(l.list);
  return text != nullptr ? std::string(text, static_cast<size_t>(std::max<int>(slot_count(l), 0))) : std::string();
}

// First effect of an effect list slot, resolved to the model's effect (-1 none).
int model_effect(const GmDesign& d, const OptionSlot& slot, int i = 0) {
  // A list with no entry i yields -1, the same value as an effect that is not in the model, so
  // callers need a single test.
  if (slot_count(slot) <= i || slot.list == nullptr) return -1;
  return lmfcon_effect(&d, static_cast<ParsedEffect* const*>(slot.list)[i]);
}

// Degrees of freedom of effect e under SS type t.
int type_df(const LmfState* s, int t, int e) {
  const int16_t* df = nullptr;
  switch (t) {
    case 1:
    case 6: df = s->typeIDF; break;
    case 2: df = s->typeIIDF; break;
    case 3: df = s->typeIIIDF; break;
    case 4: df = s->typeIVDF; break;
    default: break;
  }
  return df != nullptr && e >= 0 ? df[e] : 0;
}

// SS of dependent dep for effect e under SS type t (its record in file 4).
double type_ss(LmfState* s, int t, int e, int dep) {
  const GmDesign& d = s->design;
  // Refused here before any read: type 5, types outside 1 to 6, and effects ahead of firstEffect,
  // including the unresolved -1. They count as a zero sum of squares.
  if (e < static_cast<int>(d.firstEffect) || t < 1 || t > 6 || t == 5) return 0;
  std::vector<double> rec(static_cast<size_t>(std::max(s->ssRecordElements, 1)));
  lmfuget(9, rec.data(), t % 5, e - static_cast<int>(d.firstEffect));
  return diag(rec.data(), dep);
}

// The error row of an E= effect: its type-t DF and MS.
TestRow alt_error(LmfState* s, int t, int e, int dep) {
  TestRow r{};
  r.df = type_df(s, t, e);
  r.ss = type_ss(s, t, e, dep);
  // Zero degrees of freedom give a missing MS instead of a division by zero; SS 12 on 3 df gives
  // 4. The next line raises a negative MS to 0 but leaves a missing one alone.
  r.ms = r.df != 0 ? r.ss / r.df : missing();
  if (!wzmis(r.ms) && r.ms < 0) r.ms = 0;
  return r;
}

std::string effect_name(const GmDesign& d, int e) {
  // effectCount itself is a valid index, so the test is > and not >=. An unresolved effect gets an
  // empty name.
  if (e < 0 || e > d.effectCount || d.effects[e] == nullptr) return std::string();
  const ParsedEffect* p = d.effects[e];
  return std::string(p->name_text, static_cast<size_t>(std::max(p->name_length, 0)));
}

const char* ss_label(const LmfState* s, int t) { return lmf_ss_label(s, t); }

// Plain contrasts (alt false) or those with E= (alt true).
void contrasts(LmfState* s, int dep, int first, int last, const TestRow& error, bool printing, bool alt) {
  const GmDesign& d = s->design;
  const int count = last - first + 1;
  // Sums of squares are kept by k - first, while the file position and the statement arrays use k
  // itself.
  std::vector<double> ss(static_cast<size_t>(count), 0.0);
  std::vector<double> rec(static_cast<size_t>(std::max(s->ssRecordElements, 1)));
  double largest = 0;
  int longest = 1;
  bool anyPlain = false, anyAlt = false;
  // This scan covers both kinds of contrast whichever pass is running, so the plain and E= tables
  // choose their decimals from the same largest SS. Only plain labels widen longest; the E= tables
  // measure their labels per group.
  for (int k = first; k <= last; ++k) {
    const ParsedStatement* st = s->contrastStatements[k];
    const bool withE = slot_count(st->slots[kConSlotErrorEffect]) > 0;
    (withE ? anyAlt : anyPlain) = true;
    // The product is formed in double, so a large contrast index cannot overflow an integer before
    // it is added to the file position.
    lmf_point(kSSFile, s->contrastSSPosition + static_cast<double>(k) * s->ssRecordLength);
    lmf_read(kSSFile, rec.data(), s->ssRecordLength);
    ss[static_cast<size_t>(k - first)] = diag(rec.data(), dep);
    largest = std::max(largest, ss[static_cast<size_t>(k - first)]);
    if (!withE) longest = std::max(longest, static_cast<int>(label_of(st).size()));
  }
  const int decimals = lmfpfmt(largest, 12, 8);
  int skip = 0;
  OutstatRow* out = lmf_outstat_record(&skip);
  TestRow row{};
  if (!alt && anyPlain) {
    if (printing) {
      s->otbTable = tb::create_table(s->otbManager, "Contrasts", otbmsg(172, 317));
      // emit_row is given only the table, so the values travel through the address of row passed
      // here. Every contrast must therefore refill this same object and not a copy.
      lmfdaov(&row, decimals, "stat.LMF.Contrasts", 0, nullptr, nullptr, longest);
    }
    for (int k = first; k <= last; ++k) {
      const ParsedStatement* st = s->contrastStatements[k];
      if (slot_count(st->slots[kConSlotErrorEffect]) > 0) continue;
      // Clearing the row keeps the previous contrast's statistics from showing through in fields
      // that are not set again.
      std::memset(&row, 0, sizeof row);
      const std::string lab = label_of(st);
      lmf_set_source(&row, lab.data(), static_cast<int>(lab.size()));
      row.df = static_cast<int32_t>(lmfcon_df(k));
      row.ss = ss[static_cast<size_t>(k - first)];
      lmffaov(&row, &error);
      if (printing) tb::emit_row(s->otbTable);
      // The OUTSTAT= row does not depend on printing, which is why the plain pass also runs with
      // the tables switched off. It must follow lmffaov, since that call supplies fValue and
      // probF. Contrast numbers are written from 1.
      if (out != nullptr) {
        out->type = 5;
        WriteURecord(k + 1, row.fValue, row.probF, out, skip);
      }
    }
    if (printing) tb::close_table(s->otbManager, s->otbTable, s->otbOpenTable);
  }
  // The E= contrasts exist only as printed tables, so without printing there is nothing more to
  // do.
  if (!alt || !anyAlt || !printing) return;
  // One table is made for each pair of error type and error effect, in order of first appearance.
  // With E=A, E=B, E=A of one type, the first table holds contrasts 1 and 3 and the second holds
  // contrast 2; done stops contrast 3 from opening a table of its own.
  std::vector<uint8_t> done(static_cast<size_t>(count), 0);
  for (int k = first; k <= last; ++k) {
    const ParsedStatement* st = s->contrastStatements[k];
    if (done[static_cast<size_t>(k - first)] || slot_count(st->slots[kConSlotErrorEffect]) == 0) continue;
    // The default type is filled in before comparing, so a contrast that names the default type
    // explicitly shares a table with one that leaves it out.
    const int t = as_int(st->slots[kConSlotEType]) > 0 ? as_int(st->slots[kConSlotEType]) : s->defaultSSType;
    const int e = model_effect(d, st->slots[kConSlotErrorEffect]);
    std::vector<int> group;
    int width = 1;
    for (int j = k; j <= last; ++j) {
      const ParsedStatement* sj = s->contrastStatements[j];
      if (done[static_cast<size_t>(j - first)] || slot_count(sj->slots[kConSlotErrorEffect]) == 0) continue;
      const int tj = as_int(sj->slots[kConSlotEType]) > 0 ? as_int(sj->slots[kConSlotEType]) : s->defaultSSType;
      if (tj != t || model_effect(d, sj->slots[kConSlotErrorEffect]) != e) continue;
      group.push_back(j);
      width = std::max(width, static_cast<int>(label_of(sj).size()));
    }
    const TestRow err = alt_error(s, t, e, dep);
    const std::string ename = effect_name(d, e);
    s->otbTable = tb::create_table(s->otbManager, "AltErrContrasts", otbmsgs(172, 319, ss_label(s, t), ename.c_str()));
    // errorType and errorCell are handed to the table by address and have to outlive its last
    // emit_row. The extra blank in errorCell gives an empty effect name a column of width 1.
    int32_t errorType = t;
    std::vector<char> errorCell(ename.size() + 1, ' ');
    std::memcpy(errorCell.data(), ename.data(), ename.size());
    tb::int_column(s->otbTable, "ErrorType", &errorType);
    tb::text_column(s->otbTable, "Error", errorCell.data(), std::max<int>(1, static_cast<int>(ename.size())));
    // An unresolved effect is skipped because it cannot index effects; its table still appears,
    // with a blank error name and a missing error MS.
    if (e >= 0) lmferhd(d.effects[e], t, nullptr, 0);
    lmfdaov(&row, decimals, "stat.LMF.Contrasts", 0, nullptr, nullptr, width);
    for (int j : group) {
      std::memset(&row, 0, sizeof row);
      const std::string lab = label_of(s->contrastStatements[j]);
      lmf_set_source(&row, lab.data(), static_cast<int>(lab.size()));
      row.df = static_cast<int32_t>(lmfcon_df(j));
      row.ss = ss[static_cast<size_t>(j - first)];
      lmffaov(&row, &err);
      tb::emit_row(s->otbTable);
      done[static_cast<size_t>(j - first)] = 1;
    }
    tb::close_table(s->otbManager, s->otbTable, s->otbOpenTable);
  }
}

// Prints the TEST statements, one table for each combination of hypothesis type, error type and
// error effect, using the same done and group scheme as the E= contrasts. Each effect in a
// statement's H list becomes one row, tested against the MS of the shared error effect.
void tests(LmfState* s, int dep, int first, int last) {
  const GmDesign& d = s->design;
  std::vector<uint8_t> done(static_cast<size_t>(last - first + 1), 0);
  // Both types fall back to the default before comparison, so explicit and implied defaults fall
  // into one group.
  auto key = [&](const ParsedStatement* st, int* t, int* e, int* h) {
    *t = as_int(st->slots[kTestSlotEType]) > 0 ? as_int(st->slots[kTestSlotEType]) : s->defaultSSType;
    *h = as_int(st->slots[kTestSlotHType]) > 0 ? as_int(st->slots[kTestSlotHType]) : s->defaultSSType;
    *e = model_effect(d, st->slots[kTestSlotE]);
  };
  TestRow row{};
  for (int k = first; k <= last; ++k) {
    if (done[static_cast<size_t>(k - first)]) continue;
    int t, e, h;
    key(s->testStatements[k], &t, &e, &h);
    std::vector<int> group;
    for (int j = k; j <= last; ++j) {
      if (done[static_cast<size_t>(j - first)]) continue;
      int tj, ej, hj;
      key(s->testStatements[j], &tj, &ej, &hj);
      if (tj == t && ej == e && hj == h) group.push_back(j);
    }
    // The table layout is fixed before its first row, so the group is scanned in advance for the
    // largest SS, which sets the decimals, and for a Type IV hypothesis that type4 marked as not
    // unique, which sets other.
    double largest = 0;
    int other = 0;
    for (int j : group) {
      const OptionSlot& hs = s->testStatements[j]->slots[kTestSlotH];
      for (int i = 0; i < slot_count(hs); ++i) {
        const int he = model_effect(d, hs, i);
        if (he < 0) continue;
        largest = std::max(largest, type_ss(s, h, he, dep));
        if (h == 4 && s->typeIVUnique != nullptr && s->typeIVUnique[he] == 0) other = 1;
      }
    }
    const TestRow err = alt_error(s, t, e, dep);
    const std::string ename = effect_name(d, e);
    s->otbTable =
        tb::create_table(s->otbManager, "AltErrTests", otbmsgs(172, 318, ss_label(s, h), ss_label(s, t), ename.c_str()));
    int32_t hType = h, eType = t;
    std::vector<char> errorCell(ename.size() + 1, ' ');
    std::memcpy(errorCell.data(), ename.data(), ename.size());
    tb::int_column(s->otbTable, "HypothesisType", &hType);
    tb::int_column(s->otbTable, "ErrorType", &eType);
    tb::text_column(s->otbTable, "Error", errorCell.data(), std::max<int>(1, static_cast<int>(ename.size())));
    if (e >= 0) lmferhd(d.effects[e], t, nullptr, 0);
    lmfsshd(h);
    // row still holds the last values of the previous table at this point.
    std::memset(&row, 0, sizeof row);
    lmfdaov(&row, lmfpfmt(largest, 12, 8), "stat.LMF.Tests", other, nullptr, nullptr, 0);
    for (int j : group) {
      const OptionSlot& hs = s->testStatements[j]->slots[kTestSlotH];
      for (int i = 0; i < slot_count(hs); ++i) {
        const int he = model_effect(d, hs, i);
        // An H effect that does not resolve still prints a row, with a blank name, 0 df and 0 SS,
        // although the scan above passed over it.
        std::memset(&row, 0, sizeof row);
        const std::string name = effect_name(d, he);
        lmf_set_source(&row, name.data(), static_cast<int>(name.size()));
        row.df = type_df(s, h, he);
        row.ss = he >= 0 ? type_ss(s, h, he, dep) : 0;
        lmffaov(&row, &err);
        // The same condition as in the scan, now for this row alone: other marks the individual
        // effects whose Type IV functions are not unique.
        row.other = (h == 4 && he >= 0 && s->typeIVUnique != nullptr && s->typeIVUnique[he] == 0) ? 1 : 0;
        tb::emit_row(s->otbTable);
      }
      done[static_cast<size_t>(j - first)] = 1;
    }
    tb::close_table(s->otbManager, s->otbTable, s->otbOpenTable);
  }
}

// Prints one row per ESTIMATE statement from the array lmfcon_estimate returns: element 0 is
// multiplied by the MSE to give the variance, and element dep + 1 is the estimate for this
// dependent. A first pass finds the widths and decimals, then the quantile for the limits is
// computed once, then the rows are written.
void estimates(LmfState* s, int dep, int first, int last, const LmfErrorRow& error) {
  const ParsedStatement* model = s->modelStatement;
  const bool clparm = model != nullptr && stmt_flag(model, 22);
  const double mse = error.mse;
  const bool mseMissing = wzmis(mse);
  double largestE = 0, largestV = 0;
  // The Parameter column is at least 20 wide, however short the labels are.
  int longest = 20;
  for (int k = first; k <= last; ++k) {
    const double* r = lmfcon_estimate(k);
    if (r == nullptr) continue;
    largestE = std::max(largestE, std::fabs(r[dep + 1]));
    largestV = std::max(largestV, r[0]);
    longest = std::max(longest, static_cast<int>(label_of(s->estimateStatements[k]).size()));
  }
  // All rows share one MSE, so the largest multiplier gives the largest standard error: 0.5 with
  // an MSE of 8 gives 2.
  const double largestSE = mseMissing ? 0 : std::sqrt(std::max(largestV * mse, 0.0));
  double alpha = s->alpha;
  // A value on the MODEL statement takes precedence over the one in the state.
  if (model != nullptr && model->slots[1].state) alpha = slot_number(model->slots[1]);
  double q = missing();
  // With alpha 0 the limits are infinite. q is then itself a missing value, so this flag is what
  // lets the row loop tell that case from a failed quantile.
  const bool infiniteQ = clparm && !mseMissing && alpha == 0;
  if (clparm) lmf_note_alpha_zero(alpha);
  if (clparm && !mseMissing) {
    if (alpha == 0) {
      q = qor_missing_value('I');
    } else {
      double t = 0;
      // Half of alpha goes to each tail: 0.05 asks for the 0.975 quantile. If zqt reports failure,
      // q is missing and so are the limits of rows with a positive standard error.
      q = zqt(1 - alpha / 2, error.df, &t) == 0 ? t : missing();
    }
  }
  const int de = lmfpfmt(largestE, 11, 8), ds = lmfpfmt(largestSE, 11, 8);
  void* table = tb::create_table(s->otbManager, "Estimates", otbmsg(172, 320));
  if (clparm) tb::template_var(table, "confidence", otbtxts("%g", -1, 100 * (1 - alpha)));
  // The columns below keep addresses of this buffer and of the doubles after it, so the row loop
  // assigns to these variables before each emit_row and the buffer must not be resized.
  std::vector<char> parameter(static_cast<size_t>(longest) + 1, ' ');
  double estimate = 0, stdErr = 0, tValue = 0, probt = 0, lower = 0, upper = 0;
  tb::text_column(table, "Parameter", parameter.data(), longest);
  tb::double_column(table, "Estimate", &estimate, 12, de);
  tb::double_column(table, "StdErr", &stdErr, 12, ds);
  tb::double_column(table, "tValue", &tValue);
  tb::double_column(table, "Probt", &probt);
  if (clparm) {
    tb::double_column(table, "LowerCL", &lower, 12, de);
    tb::double_column(table, "UpperCL", &upper, 12, de);
  }
  void* opened = tb::open_table(s->otbManager, table, "stat.LMF.Estimates");
  for (int k = first; k <= last; ++k) {
    const double* r = lmfcon_estimate(k);
    // A statement without a result gets no row, just as it had no say in the widths above.
    if (r == nullptr) continue;
    const std::string lab = label_of(s->estimateStatements[k]);
    // Blanking first removes the tail of a longer previous label.
    std::fill(parameter.begin(), parameter.end(), ' ');
    std::memcpy(parameter.data(), lab.data(), std::min(lab.size(), parameter.size() - 1));
    estimate = r[dep + 1];
    // Everything but the estimate starts out missing, and stays so when the MSE is missing.
    stdErr = tValue = probt = lower = upper = missing();
    if (!mseMissing) {
      stdErr = std::sqrt(std::max(r[0] * mse, 0.0));
      if (stdErr > 0) {
        tValue = estimate / stdErr;
        // The square of a t value on error.df follows F with 1 and error.df degrees of freedom, so
        // the F probability serves as the two-sided p value. A negative result is shown as
        // missing.
        probt = zprbf(tValue * tValue, 1, error.df);
        if (probt < 0) probt = missing();
        if (clparm && !wzmis(q)) {
          // An estimate of 3 with standard error 1.5 and q = 2 gives limits 0 and 6.
          lower = estimate - q * stdErr;
          upper = estimate + q * stdErr;
        } else if (infiniteQ) {
          lower = qor_missing_value('M');
          upper = qor_missing_value('I');
        }
      } else {
        // With a zero standard error, a nonzero estimate has an infinite t value of its own sign
        // and probability 0. A zero estimate would be 0/0, so t and p stay missing.
        if (estimate != 0) {
          tValue = qor_missing_value(estimate > 0 ? 'I' : 'M');
          probt = 0;
        }
        // Without sampling error the interval shrinks to the estimate itself, whatever alpha is.
        lower = upper = estimate;
      }
    }
    tb::emit_row(table);
  }
  tb::close_table(s->otbManager, table, opened);
}

}  // namespace

// Produces all the tables for dependent dep; a range whose last index is below its first is empty.
// Plain contrasts come first and run even without printing, because they feed OUTSTAT=. Tests, E=
// contrasts and estimates follow only when printing.
void lmfhtab(int dep, int contrastFirst, int contrastLast, int estimateFirst, int estimateLast, int testFirst,
             int testLast) {
  LmfState* s = lmf_state();
  lmfcon_keep();
  const LmfErrorRow* e = lmf_error_row();
  // Without an error row there is nothing to test against, so neither tables nor OUTSTAT= rows are
  // produced.
  if (e == nullptr) return;
  TestRow error{};
  error.df = e->df;
  error.ss = e->sse;
  error.ms = e->mse;
  const bool printing = lmf_tables_printing() != 0 && s->otbManager != nullptr;
  const bool anyContrast = contrastLast >= contrastFirst && s->contrastStatements != nullptr;
  if (anyContrast) contrasts(s, dep, contrastFirst, contrastLast, error, printing, false);
  if (!printing) return;
  if (testLast >= testFirst && s->testStatements != nullptr) tests(s, dep, testFirst, testLast);
  if (anyContrast) contrasts(s, dep, contrastFirst, contrastLast, error, printing, true);
  if (estimateLast >= estimateFirst && s->estimateStatements != nullptr)
    estimates(s, dep, estimateFirst, estimateLast, *e);
}
