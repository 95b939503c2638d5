// Listings of one dependent of a univariate fit: the parameter estimates
// (SOLUTION, with CLPARM limits and the Biased marker of estimates that are
// not unique) and the observed and predicted values (P, CLM, CLI) with the
// residual summary (PRESS, first-order autocorrelation, Durbin-Watson).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zprbf.h"
#include "frame/missing.h"
#include "frame/xinit.h"
#include "lmf/lmfcon.h"
#include "lmf/lmfestl.h"
#include "lmf/lmfint.h"
#include "lmf/lmflabel.h"
#include "frame/otbreq.h"
#include "lmf/lmfout.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "lmf/zgmacc.h"
#include "numeric/zreltol.h"

namespace {

namespace tb = lmfotb;

// MODEL statement flags and slots read here.
enum : int { kModelSolution = 13, kModelCLM = 15, kModelCLI = 16, kModelAliasing = 21, kModelCLParm = 22,
             // An index into the statement's slots, unlike the values before it, which are passed
             // to stmt_flag.
             kModelAlphaSlot = 1 };

double missing(char c = '.') { return qor_missing_value(c); }
int class_count(const ParsedEffect* e) { return e->crossed_count + e->nested_count; }

bool output_on(const LmfState* s) { return s->otbManager != nullptr && !(s->flags & 0x08); }

// The MODEL statement's own value wins over the one in the state. A state value that is negative
// or not a number fails both comparisons and gives 0.05, while 0 is kept and leads to infinite
// limits.
double model_alpha(const LmfState* s) {
  const ParsedStatement* m = s->modelStatement;
  if (m != nullptr && m->slots[kModelAlphaSlot].state) return slot_number(m->slots[kModelAlphaSlot]);
  return s->alpha > 0 || s->alpha == 0 ? s->alpha : 0.05;
}

// t quantile for limits at level 1 - alpha: missing without an MSE, .I for alpha 0.
double quantile(double alpha, int df, bool mseMissing) {
  if (mseMissing) return missing();
  // Alpha 0 would ask for the quantile at probability 1, which is infinite, so it is answered
  // before zqt is called.
  if (alpha == 0) return missing('I');
  double t = 0;
  // The limits are two-sided: alpha 0.05 asks for the 0.975 quantile. A nonzero return from zqt
  // gives a missing value.
  return zqt(1 - alpha / 2, df, &t) == 0 ? t : missing();
}

// A parameter's label with every run of blanks collapsed to one and no
// trailing blanks ("A         1" becomes "A 1").
std::string compact(const std::string& label) {
  // A blank is copied only behind a nonblank character, so leading blanks disappear as well.
  std::string out;
  for (char c : label)
    if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Expected value of each estimate as a combination of the parameters:
// the General form row of a nonsingular column, catalogue text 172/107
// for a singular one.
std::vector<std::string> alias_texts(LmfState* s, const std::vector<std::string>& labels) {
  const GmDesign& d = s->design;
  const int n = static_cast<int>(d.xColumnCount);
  // One n x n block holds the coefficients, and rows points into it; area must not be resized
  // while rows is in use.
  std::vector<double> area(static_cast<size_t>(n) * n, 0.0);
  std::vector<double*> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) rows[static_cast<size_t>(i)] = area.data() + static_cast<size_t>(i) * n;
  if (n > 0) lmfuget(4, rows.data(), 0, 0);
  const double zeta = s->zeta > 0 ? s->zeta : 1e-8;
  std::vector<std::string> names(static_cast<size_t>(n));
  for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k) {
    const ParsedEffect* e = d.effects[k];
    const EffectDesign* ed = d.effectDesign[k];
    if (e == nullptr || ed->firstColumn < 0) continue;
    for (int c = 0; c < ed->columnCount; ++c) {
      const std::string& label = labels[static_cast<size_t>(ed->firstColumn + c)];
      // A parameter without class variables goes by the bare effect name. One with levels goes by
      // its collapsed label, set into catalogue text 172/392 in place of %1s; the plain label
      // stays if that text cannot be read or has no such mark.
      if (class_count(e) == 0) {
        names[static_cast<size_t>(ed->firstColumn + c)] = std::string(e->name_text, static_cast<size_t>(e->name_length));
      } else {
        const char* text = nullptr;
        int len = 0;
        std::string t = compact(label);
        if (wkread(172, 392, &text, &len) == 0 && text != nullptr && len > 0) {
          std::string f(text, static_cast<size_t>(len));
          const size_t at = f.find("%1s");
          if (at != std::string::npos) t = f.substr(0, at) + t + f.substr(at + 3);
        }
        names[static_cast<size_t>(ed->firstColumn + c)] = t;
      }
    }
  }
  // Used when the catalogue text cannot be read.
  std::string singular = "0";
  {
    const char* text = nullptr;
    int len = 0;
    if (wkread(172, 107, &text, &len) == 0 && text != nullptr && len > 0) singular.assign(text, static_cast<size_t>(len));
  }
  std::vector<std::string> out(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) {
    if (s->columnKept[j] != 1) {
      out[static_cast<size_t>(j)] = singular;
      continue;
    }
    std::string text;
    for (int c = 0; c < n; ++c) {
      std::string term;
      const std::string& nm = names[static_cast<size_t>(c)];
      // A zero return means the term is left out. The flag tells FmtProd whether other terms
      // already stand before this one.
      if (FmtProd(rows[static_cast<size_t>(j)][c], lmf_coef_weight(s, j, c), zeta, nm.data(), static_cast<int>(nm.size()), !text.empty(), &term) == 0)
        continue;
      // Sets the sign of a later term apart with blanks, so "-0.5*x" after "a" reads "a - 0.5*x".
      if (!text.empty() && (term[0] == '-' || term[0] == '+'))
        text += std::string(" ") + term[0] + " " + term.substr(1);
      else
        text += term;
    }
    out[static_cast<size_t>(j)] = text.empty() ? "0" : text;
  }
  return out;
}

// One ID column of the predicted values table. The table is given the address of cell, so the
// vector holding these must not grow or move once the columns are defined.
struct IdColumn {
  int number;                   // variable number in the input data set
  std::string name;
  int width;                    // display width, at most 16
  char cell[17];
};

// The first five variables of the ID statement (list 7 of the procedure
// statement).
std::vector<IdColumn> id_columns(const GmDesign& d) {
  std::vector<IdColumn> ids;
  const auto* proc = static_cast<const ParsedStatement*>(qor_module_context()->stmt_list);
  if (proc == nullptr || proc->slots[7].list == nullptr) return ids;
  const auto* vars = static_cast<const int16_t*>(proc->slots[7].list);
  // The limit counts list positions, so a variable that xvname cannot find still uses up one of
  // the five.
  for (int i = 0; i < slot_count(proc->slots[7]) && i < 5; ++i) {
    void* p = nullptr;
    if (xvname(d.dataSet, vars[i], &p) != 0 || p == nullptr) continue;
    const auto* v = static_cast<const HostVarDescriptor*>(p);
    IdColumn c{};
    c.number = vars[i];
    c.name.assign(v->name, static_cast<size_t>(std::max<int>(v->name_length, 0)));
    // The larger of the name length and the descriptor's width, held within 1 to 16 so that it
    // fits cell.
    c.width = std::min(16, std::max<int>(std::max<int>(v->name_length, v->width), 1));
    std::memset(c.cell, ' ', sizeof c.cell);
    ids.push_back(c);
  }
  return ids;
}

}  // namespace

// Prints one row for each design column of dependent dep, whose error sum of squares is errorSS.
// Widths and decimals are settled first, because the columns are defined with them; the columns
// are then tied to local variables, which the row loop fills before each emit_row.
void lmfsol(int dep, double errorSS) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  if (!output_on(s)) return;
  const int longestName = s->effectNameWidth;
  int labelWidth = longestName;
  for (int k = 1; k <= d.effectCount; ++k) {
    const ParsedEffect* e = d.effects[k];
    // Room for the name, a blank before each class value, the values and one spare column: a name
    // width of 10 with class widths 3 and 5 gives 21.
    int w = longestName + class_count(e) + 1;
    for (int i = 0; i < class_count(e); ++i) w += d.classVars[e->var_list[e->cont_count + i]].valueWidth;
    labelWidth = std::max(labelWidth, w);
  }
  lmfprdi();
  const int p = s->keptColumnCount;
  // The estimates are stored dependent by dependent, p kept columns each.
  const double* b = s->fitEstimates + static_cast<size_t>(dep) * p;
  // Without error degrees of freedom there is no variance estimate, and everything derived from it
  // is shown as missing.
  const bool mseMissing = !(s->errorDF > 0);
  const double mse = mseMissing ? missing() : errorSS / s->errorDF;
  double largestE = 0, largestV = 0;
  for (int u = 0; u < p; ++u) {
    largestE = std::max(largestE, std::fabs(b[u]));
    // The diagonal times the MSE is an estimate's variance, so the largest entry gives the largest
    // standard error. One number of decimals then serves the whole column.
    largestV = std::max(largestV, s->fitGRows[u][u]);
  }
  const int de = lmfpfmt(largestE, 12, 10);
  const int ds = lmfpfmt(mseMissing ? 0 : std::sqrt(std::max(largestV * mse, 0.0)), 12, 8);
  bool showBiased = false;
  for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k) {
    const int c = d.effectDesign[k]->firstColumn;
    // The first column's mark stands for the whole effect, here and in the row loop.
    if (c >= 0 && s->aliasedOn != nullptr && s->aliasedOn[c] == 1) showBiased = true;
  }
  const bool clparm = s->modelStatement != nullptr && stmt_flag(s->modelStatement, kModelCLParm);
  const double alpha = model_alpha(s);
  const double q = clparm ? quantile(alpha, s->errorDF, mseMissing) : missing();
  if (clparm) lmf_note_alpha_zero(alpha);

  // Labels of the parameters, in design-column order.
  std::vector<std::string> labels(d.xColumnCount);
  for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k) {
    const ParsedEffect* e = d.effects[k];
    const EffectDesign* ed = d.effectDesign[k];
    if (e == nullptr || ed->firstColumn < 0) continue;
    for (int c = 0; c < ed->columnCount; ++c) {
      std::string label(e->name_text, static_cast<size_t>(std::max(e->name_length, 0)));
      // Padding the name to a common width lines up the level values of different effects.
      label.resize(std::max(label.size(), static_cast<size_t>(longestName)), ' ');
      for (int i = 0; i < class_count(e); ++i) {
        std::string lv = lmf_level_text(&d, k, c, i, false);
        // For a text of blanks only, find_last_not_of returns npos and adding 1 wraps to 0, so the
        // whole text is erased.
        lv.erase(lv.find_last_not_of(' ') + 1);
        label += " " + lv;
      }
      // Indexed by design column, the same order that alias_texts and the row loop use.
      labels[static_cast<size_t>(ed->firstColumn + c)] = label;
    }
  }
  const bool aliasing = s->aliasing != 0 || (s->modelStatement != nullptr && stmt_flag(s->modelStatement, kModelAliasing));
  std::vector<std::string> alias;
  int aliasWidth = 1;
  if (aliasing) {
    alias = alias_texts(s, labels);
    for (const std::string& a : alias) aliasWidth = std::max(aliasWidth, static_cast<int>(a.size()));
  }
  // This buffer and parameter below are handed to the table by address, so they must keep their
  // size until it is closed.
  std::vector<char> expected(static_cast<size_t>(aliasWidth) + 1, ' ');
  void* table = tb::create_table(s->otbManager, "ParameterEstimates", otbmsg(172, 353));
  if (clparm) tb::template_var(table, "confidence", otbtxts("%g", -1, 100 * (1 - alpha)));
  std::vector<char> parameter(static_cast<size_t>(labelWidth) + 1, ' ');
  double estimate = 0, stdErr = 0, tValue = 0, probt = 0, lower = 0, upper = 0;
  int32_t biased = 0;
  tb::text_column(table, "Parameter", parameter.data(), labelWidth);
  tb::double_column(table, "Estimate", &estimate, 12, de);
  if (showBiased) tb::int_column(table, "Biased", &biased, 1);
  tb::double_column(table, "StdErr", &stdErr, 12, ds);
  tb::double_column(table, "tValue", &tValue);
  tb::double_column(table, "Probt", &probt);
  if (clparm) {
    tb::double_column(table, "LowerCL", &lower, 12, de);
    tb::double_column(table, "UpperCL", &upper, 12, de);
  }
  if (aliasing) tb::text_column(table, "ExpectedValue", expected.data(), aliasWidth);
  void* opened = tb::open_table(s->otbManager, table, "stat.LMF.Estimates");
  bool anyBiased = false;
  for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k) {
    const ParsedEffect* e = d.effects[k];
    const EffectDesign* ed = d.effectDesign[k];
    if (e == nullptr || ed->firstColumn < 0) continue;
    // Set once per effect and carried unchanged through all of its rows.
    biased = (s->aliasedOn != nullptr && s->aliasedOn[ed->firstColumn] == 1) ? 1 : 0;
    for (int c = 0; c < ed->columnCount; ++c) {
      const int col = ed->firstColumn + c;
      const std::string& label = labels[static_cast<size_t>(col)];
      if (aliasing) {
        std::fill(expected.begin(), expected.end(), ' ');
        const std::string& a = alias[static_cast<size_t>(col)];
        std::memcpy(expected.data(), a.data(), std::min(a.size(), static_cast<size_t>(aliasWidth)));
      }
      // Blank the whole buffer first, or the tail of a longer previous label would remain.
      std::fill(parameter.begin(), parameter.end(), ' ');
      std::memcpy(parameter.data(), label.data(), std::min(label.size(), static_cast<size_t>(labelWidth)));
      // A negative position marks a design column without a fitted estimate; its row shows 0 and
      // missing statistics.
      const int u = s->parmPosition[col];
      stdErr = tValue = probt = lower = upper = missing();
      if (u < 0) {
        estimate = 0;
      } else {
        estimate = b[u];
        if (!mseMissing) {
          const double v = s->fitGRows[u][u];
          // A diagonal entry that is zero or negative counts as zero variance, which keeps the
          // square root defined.
          stdErr = std::sqrt(v > 0 ? v * mse : 0.0);
          if (stdErr > 0) {
            tValue = estimate / stdErr;
            // The square of t follows F with 1 and errorDF degrees of freedom, so its upper tail
            // is the two-sided probability. A negative result is turned into a missing value.
            probt = zprbf(tValue * tValue, 1, s->errorDF);
            if (probt < 0) probt = missing();
            if (clparm) {
              // Has to come before the test of q, which is itself a missing value for alpha 0. The
              // limits are then minus and plus infinity, shown as M and I.
              if (alpha == 0) {
                lower = missing('M');
                upper = missing('I');
              } else if (!wzmis(q)) {
                lower = estimate - q * stdErr;
                upper = estimate + q * stdErr;
              }
            }
          } else {
            // With no standard error, a nonzero estimate has an infinite t of its own sign and
            // probability 0, while for a zero estimate both stay missing. The limits shrink to the
            // estimate itself.
            if (estimate != 0) {
              tValue = missing(estimate > 0 ? 'I' : 'M');
              probt = 0;
            }
            if (clparm) lower = upper = estimate;
          }
        }
      }
      if (biased) anyBiased = true;
      tb::emit_row(table);
    }
  }
  tb::close_table(s->otbManager, table, opened);
  if (anyBiased) {
    OtbArgument note[] = {tb::handle(577, otbmsg(172, 118)), otb_char(273, 'l'), otb_int(371, 1), otb_int(619, 3)};
    qor_otb_call(s->otbManager, kOtbNote, 4, note);
  }
}

// Lists every observation in a second pass over the data and gathers the residual statistics on
// the way. The table is opened before the pass and closed after it, and the summary follows as a
// separate object.
void lmfplst(int dep, double errorSS) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  if (!output_on(s)) return;
  // With absorbed effects no predicted values are listed; message 172/57 takes their place.
  if (d.absorbCount > 0) {
    xpmlog(172, 57);
    return;
  }
  const bool mseMissing = !(s->errorDF > 0);
  const double mse = mseMissing ? missing() : errorSS / s->errorDF;
  OtbArgument clear[] = {otb_int(442, 2)};
  qor_otb_call(s->otbManager, kOtbTitle, 1, clear);
  OtbArgument grp[] = {tb::handle(138, otbtxt("Predictions", -1)), tb::handle(296, otbmsg(172, 354)),
                       otb_bool(435, false), otb_address(144, kOtbObject, nullptr)};
  qor_otb_call(s->otbManager, kOtbGroup, 4, grp);
  // The call returns the group through its last argument; it is held until the end and released
  // after the summary.
  void* group = grp[3].value.address;

  const ParsedStatement* m = s->modelStatement;
  const bool clm = m != nullptr && stmt_flag(m, kModelCLM);
  const bool cli = m != nullptr && stmt_flag(m, kModelCLI);
  // 1 means no limits, 2 limits for the mean, 3 limits for a single observation. CLM wins when
  // both options are given.
  const int interval = clm ? 2 : (cli ? 3 : 1);
  const double alpha = model_alpha(s);
  double factor = missing();
  if (interval > 1) {
    lmf_note_alpha_zero(alpha);
    const double t = quantile(alpha, s->errorDF, mseMissing);
    // The part of the half width that is common to all rows. A missing t is passed on, and the
    // rows then show no computed limits.
    factor = wzmis(t) ? t : t * std::sqrt(mse);
  }
  const bool factorInfinite = interval > 1 && !mseMissing && alpha == 0;
  // The dependents' sums follow the xColumnCount design columns in columnSums. The mean serves
  // only to choose the decimals.
  const double mean = d.sumWeights > 0 && s->columnSums != nullptr
                          ? s->columnSums[d.xColumnCount + static_cast<uint32_t>(dep)] / d.sumWeights
                          : 0.0;
  int decimals = lmfpfmt(1000 * mean, 15, 8);
  if (decimals == 0) decimals = 3;

  void* table = tb::create_table(s->otbManager, "PredictedValues", otbmsg(172, 355));
  if (interval > 1) {
    tb::template_var(table, "confidence", otbtxts("%g", -1, 100 * (1 - alpha)));
    tb::template_var(table, "type", otbmsg(172, interval == 2 ? 176 : 177));
  }
  int32_t observation = 0, biased = 0;
  double observed = 0, predicted = 0, lower = 0, residual = 0, upper = 0;
  tb::int_column(table, "Observation", &observation);
  tb::int_column(table, "Biased", &biased);
  // ID variables (at most five), shown by their formatted values.
  std::vector<IdColumn> ids = id_columns(d);
  for (IdColumn& c : ids) {
    // Column template "ID" with the variable's name and width as its variables.
    OtbArgument col[] = {otb_int(103, kOtbString), tb::handle(138, otbtxt(c.name.c_str(), -1)),
                         otb_address(285, kOtbCell, c.cell), otb_int(289, c.width),
                         tb::handle(339, otbtxt("ID", -1)), tb::handle(311, otbtxt("hid", -1)),
                         tb::handle(287, otbtxt(c.name.c_str(), -1)), tb::handle(311, otbtxt("idwidth", -1)),
                         otb_int(287, c.width)};
    qor_otb_call(table, kOtbColumn, 9, col);
  }
  tb::double_column(table, "Observed", &observed, 15, decimals);
  tb::double_column(table, "Predicted", &predicted, 15, decimals);
  if (interval > 1) tb::double_column(table, "LowerCL", &lower, 15, decimals);
  tb::double_column(table, "Residual", &residual, 15, decimals);
  if (interval > 1) tb::double_column(table, "UpperCL", &upper, 15, decimals);
  void* opened = tb::open_table(s->otbManager, table, "stat.LMF.Predicted");

  lmfprdi();
  // At least one element, so that x.data() points to real storage even when no column was kept.
  std::vector<double> x(static_cast<size_t>(std::max(s->keptColumnCount, 1)));
  double press = 0, sumR = 0, sumR2 = 0, lag = 0, dwNum = 0, previous = 0;
  // Weighted sum of squares of the observed values about their running mean
  // (the size the residual sum of squares is judged against).
  double weightSum = 0, runningMean = 0, observedSS = 0;
  bool pressComplete = true, anyUnused = false;
  int usedCount = 0;
  // Points at this dependent's place in the value buffer, so it is read again for each observation
  // after zgmacc.
  const double* y = d.yValues + d.patternYs[dep];
  const uint8_t reread = d.rereadValues;
  // ID values are fetched from the data set for each observation, so rereading is switched on for
  // this pass; the previous setting is put back after the loop.
  if (!ids.empty()) d.rereadValues = 1;
  zgmacci(&d);
  for (zgmloli(&d, -1, 0); zgmlolc(&d); zgmloln(&d, -1, 0)) {
    ++observation;
    int status = *d.recordType;
    // Type 2 is settled here: used when all dependents of the pattern are present, otherwise
    // unused. One missing dependent thus excludes the observation for the others too.
    if (status == 2) {
      bool present = true;
      for (uint32_t j = 0; j < d.patternYCount; ++j) present = present && !wzmis(d.yValues[d.patternYs[j]]);
      status = present ? 1 : 0;
    }
    for (IdColumn& c : ids) {
      // Clears the previous observation's value, which would otherwise remain when xvget1v fails
      // or returns a shorter text.
      std::memset(c.cell, ' ', sizeof c.cell);
      char text[17] = {0};
      if (xvget1v(d.dataSet, c.number, text) == 0) std::memcpy(c.cell, text, std::min<size_t>(16, std::strlen(text)));
    }
    observed = predicted = lower = residual = upper = missing();
    if (status < 0) {
      observed = predicted = lower = residual = upper = missing('_');
    } else {
      const int bits = zgmacc(&d);
      observed = *y;
      // No prediction is made in this case. The observation counts as unused, though its observed
      // value is still shown.
      if (bits & 4) {
        status = 0;
      } else {
        // The returned v times the MSE is the variance of the predicted mean; predicted is set
        // through the pointer.
        double v = lmfpred(1, &predicted, dep, x.data());
        residual = wzmis(observed) ? missing() : observed - predicted;
        if (interval > 1) {
          // Rounding can leave a tiny negative value, which would break the square roots below.
          v = std::max(v, 0.0);
          const double w = d.weightValue != nullptr ? *d.weightValue : 1.0;
          const double wf = d.obsWeight;
          if (!wzmis(observed) && !wzmis(wf) && status >= 1) {
            // Leverage of the observation. Dividing the residual by 1 - h gives the residual it
            // would have if left out of the fit: a residual of 2 with h = 0.5 counts as 4, adding
            // 16 times its weight.
            const double h = v * w;
            if (std::fabs(1 - h) > 1.110223024625157e-14) {
              press += (residual / (1 - h)) * (residual / (1 - h)) * wf;
            } else {
              // At leverage 1 the observation determines its own prediction and the quotient is
              // undefined, so the sum is marked incomplete.
              pressComplete = false;
            }
          }
          bool limits = true;
          if (interval == 3) {
            if (wzmis(w) || !(w > 0)) {
              limits = false;
            } else {
              // A single new observation adds its own variance, 1/w in units of the MSE: weight 4
              // adds 0.25. Without a positive weight that variance is undefined and no limits are
              // shown.
              v += 1 / w;
            }
          }
          if (limits) {
            if (factorInfinite) {
              lower = missing('M');
              upper = missing('I');
            } else if (!wzmis(factor)) {
              lower = predicted - std::sqrt(v) * factor;
              upper = predicted + std::sqrt(v) * factor;
            }
          }
        }
      }
    }
    // In this table the column marks observations that did not take part in the fit.
    biased = status < 1 ? 1 : 0;
    if (biased) anyUnused = true;
    tb::emit_row(table);
    // Unused observations may have a prediction, but they stay out of the sums below.
    if (status == 1 && !wzmis(residual)) {
      const double wf = wzmis(d.obsWeight) ? 1.0 : d.obsWeight;
      sumR += residual * wf;
      sumR2 += residual * residual * wf;
      weightSum += wf;
      // Updates weighted mean and sum of squares in one pass; delta uses the old mean, the second
      // factor the new one. For 1 and 3 with weight 1, the second step has delta 2 and new mean 2,
      // giving 2. The weight must already be in weightSum.
      const double delta = observed - runningMean;
      runningMean += delta * wf / weightSum;
      observedSS += wf * delta * (observed - runningMean);
      // Scaling by the root of the weight puts the products below on the same scale as sumR2.
      const double r = residual * std::sqrt(wf);
      // The first used observation has no predecessor. Unused ones are passed over, so neighbours
      // here are successive used observations.
      if (usedCount > 0) {
        lag += previous * r;
        dwNum += (r - previous) * (r - previous);
      }
      previous = r;
      ++usedCount;
    }
  }
  d.rereadValues = reread;
  tb::close_table(s->otbManager, table, opened);
  if (anyUnused) {
    OtbArgument note[] = {tb::handle(577, otbmsg(172, 58)), otb_char(273, 'l'), otb_int(371, 2)};
    qor_otb_call(s->otbManager, kOtbNote, 3, note);
  }
  double autocorrelation = 0, dw = 0;
  // Residuals that are only rounding against the spread of the observed
  // values (an exact fit) have no autocorrelation to show.
  if (usedCount >= 2 && !znegligible(sumR2, observedSS, 1e-12)) {
    // Residuals 1, -1, 1 give lag -2, dwNum 8 and sumR2 3, hence an autocorrelation of -0.67 and a
    // Durbin-Watson value of 2.67.
    autocorrelation = lag / sumR2;
    dw = dwNum / sumR2;
  }
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "factoid", 7), otb_address(144, kOtbObject, nullptr),
                      tb::handle(138, otbtxt("PredictedInfo", -1)), tb::handle(296, otbmsg(172, 356)),
                      tb::handle(339, otbtxt("stat.LMF.PInfo", -1))};
  qor_otb_call(s->otbManager, kOtbCreate, 6, mk);
  // The created object comes back in the address argument, so it can be read only after the call.
  void* factoid = mk[2].value.address;
  // All entries share one number of decimals, fitted to the largest sum of squares; an incomplete
  // PRESS is never printed and has no say in it.
  const int fd = lmfpfmt(interval > 1 && pressComplete ? std::max(press, sumR2) : sumR2, 12, 8);
  auto entry = [&](int label, double value) {
    OtbArgument e[] = {tb::handle(296, otbmsg(172, label)), otb_double(287, value), otb_int(272, 12),
                       otb_int(270, fd)};
    qor_otb_call(factoid, kOtbAddFactoid, 4, e);
  };
  // The plain sum of residuals is listed only when there is no weight variable.
  if (d.weightCount == 0) entry(184, sumR);
  entry(185, sumR2);
  // The sum of squares from this pass less the one from the fit, which is near zero when the two
  // agree.
  entry(186, sumR2 - errorSS);
  // An incomplete PRESS (a leverage-1 observation) is flagged, not shown as a sum.
  if (interval > 1) entry(pressComplete ? 187 : 190, pressComplete ? press : missing());
  // With a frequency variable neither serial statistic is listed.
  if (d.freqCount == 0) {
    entry(188, autocorrelation);
    entry(189, dw);
  }
  qor_otb_call(factoid, kOtbEndRows, 0, nullptr);
  qor_otb_release(group);
}
