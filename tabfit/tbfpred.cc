// Predicted values of a fit, population by population: the observed
// response functions with their standard errors, the predicted functions Xb
// with theirs, and the residuals, printed (PRED) and written to OUT= as rows
// of _TYPE_ FUNCTION. For generalized logits the predicted logits become
// predicted probabilities (or frequencies) with delta-method standard
// errors, rows of _TYPE_ PROB or FREQ; after iterative proportional fitting
// the fitted counts take their place.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "numeric/zreltol.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfotb.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;
using tbfotb::Column;

namespace {

// Relative to the summed terms in the function table, absolute in the table of probabilities or
// frequencies.
constexpr double kSmall = 1e-10;

// digits(9) is 1 and digits(10) is 2; anything below 1 counts as one digit, which also keeps log10
// away from 0.
int digits(int n) { return n >= 1 ? static_cast<int>(std::floor(std::log10(n))) + 1 : 1; }

// One printed row.
struct Row {
  int32_t sample = 0;
  int32_t function = 0;
  char functionText[16];
  double obs = 0, obsSE = 0, pred = 0, predSE = 0, resid = 0;
  char control = ' ';
};

// The printed table of functions (pass 0) or of probabilities/frequencies
// (pass 1), with its text cells.
struct Listing {
  void* table = nullptr;
  void* opened = nullptr;
  Row row;
  // Sixteen characters per variable, bound by address, so the vectors must not grow once
  // define_table has run.
  std::vector<char> popTexts, copies, responseTexts;
};

// Defines the columns, opens the table and binds each column to a cell of `L`. Columns and binds
// run through the same conditions in the same order, so a change to one needs the same change to
// the other. `L` must stay where it is until the table is closed, since the binds hold addresses
// inside it.
void define_table(TbfProc* t, Listing& L, int pass, const char* name, int label, int heading, int funcWidth) {
  const TbfModel& m = t->m;
  const int pv = m.outPopVars;
  void* table = tbfotb::create(t->manager, "data", name, otbmsg(0, label));
  L.table = table;
  {
    OtbArgument v[] = {tbfotb::handle(311, otbtxt("showvalues", -1)), otb_int(287, t->nopredvar ? 0 : 1),
                       tbfotb::handle(311, otbtxt("showsampnum", -1)), otb_int(287, t->nopredvar ? 1 : 0),
                       tbfotb::handle(311, otbtxt("showfuncnum", -1)),
                       otb_int(287, pass == 0 ? 1 : (t->nopredvar ? 1 : 0)),
                       tbfotb::handle(311, otbtxt("funcsz", -1)), otb_int(287, funcWidth)};
    tbf_call(table, kOtbTemplateVars, 8, v);
  }
  // NOPREDVAR: the rows are named by their sample and function numbers
  // alone, without the values of the population and response variables.
  const bool values = !t->nopredvar;
  tbfotb::column(table, Column{kOtbInt, "Sample", nullptr, nullptr, nullptr, 0, 4});
  for (int i = 0; values && i < pv; ++i) {
    // The response variables fill vars[0] to vars[r-1]; the population variables follow from
    // vars[r].
    const TbfVariable& v = t->vars[t->r + i];
    tbfotb::column(table, Column{kOtbCharRef, nullptr, otbtxt(v.name, v.nameLength), nullptr, "SampleVariable", v.formatWidth});
  }
  if (pass == 1 && values)
    for (int i = 0; i < t->r; ++i) {
      const TbfVariable& v = t->vars[i];
      tbfotb::column(table, Column{kOtbCharRef, nullptr, otbtxt(v.name, v.nameLength), nullptr, "Variable", v.formatWidth});
    }
  if (pass == 0)
    tbfotb::column(table, Column{kOtbInt, "FunctionNum"});
  else
    tbfotb::column(table, Column{kOtbCharRef, "FunctionNum", nullptr, nullptr, nullptr, funcWidth});
  // The name alone tells frequencies from probabilities here, so the caller must spell it exactly
  // like this.
  const bool freq = std::strcmp(name, "PredictedFreqs") == 0;
  tbfotb::column(table, Column{kOtbDouble, "ObsFunction", nullptr, otbmsg(0, pass == 0 ? 208 : freq ? 213 : 212), nullptr, 0, 8, 4});
  tbfotb::column(table, Column{kOtbDouble, "ObsStdErr", nullptr, otbmsg(0, 209), nullptr, 0, 8, 4});
  tbfotb::column(table, Column{kOtbDouble, "PredFunction", nullptr, otbmsg(0, pass == 0 ? 210 : freq ? 215 : 214), nullptr, 0, 8, 4});
  tbfotb::column(table, Column{kOtbDouble, "PredStdErr", nullptr, otbmsg(0, 211), nullptr, 0, 8, 4});
  tbfotb::column(table, Column{kOtbDouble, "Residual", nullptr, nullptr, nullptr, 0, 8, 4});
  tbfotb::column(table, Column{kOtbChar, "Control"});
  // The population values a second time, under D_ names that keep the columns distinct. Their
  // cells are filled in the first row of a population and blank in its other rows.
  for (int i = 0; values && i < pv; ++i) {
    const TbfVariable& v = t->vars[t->r + i];
    const std::string d = "D_" + std::string(v.name, static_cast<size_t>(v.nameLength));
    tbfotb::column(table, Column{kOtbCharRef, nullptr, otbtxt(d.c_str(), -1), otbtxt(v.name, v.nameLength),
                                 "SampleVariable2", v.formatWidth});
  }
  L.opened = tbfotb::open(t->manager, table,
                          pass == 0 ? "Zoru.Tabfit.PredictedValues"
                                    : freq ? "Zoru.Tabfit.PredictedFreqs" : "Zoru.Tabfit.PredictedProbs",
                          {tbfotb::var_text("pheader", otbmsg(0, heading))});
  L.popTexts.assign(16 * static_cast<size_t>(std::max(pv, 1)), ' ');
  L.copies.assign(16 * static_cast<size_t>(std::max(pv, 1)), ' ');
  L.responseTexts.assign(16 * static_cast<size_t>(std::max(t->r, 1)), ' ');
  int k = 1;
  tbfotb::bind(table, k++, &L.row.sample);
  for (int i = 0; values && i < pv; ++i) tbfotb::bind(table, k++, L.popTexts.data() + 16 * i);
  if (pass == 1 && values)
    for (int i = 0; i < t->r; ++i) tbfotb::bind(table, k++, L.responseTexts.data() + 16 * i);
  // Functions carry a plain number, probabilities and frequencies a text such as P1.
  tbfotb::bind(table, k++, pass == 0 ? static_cast<void*>(&L.row.function) : static_cast<void*>(L.row.functionText));
  tbfotb::bind(table, k++, &L.row.obs);
  tbfotb::bind(table, k++, &L.row.obsSE);
  tbfotb::bind(table, k++, &L.row.pred);
  tbfotb::bind(table, k++, &L.row.predSE);
  tbfotb::bind(table, k++, &L.row.resid);
  tbfotb::bind(table, k++, &L.row.control);
  for (int i = 0; values && i < pv; ++i) tbfotb::bind(table, k++, L.copies.data() + 16 * i);
}

// The raw value of a level (OUT= variables): a double, or the characters
// blank-padded to the cell's width (the whole value of a variable longer
// than the 16 characters the level keeps).
void level_value(const TbfVariable& v, int position, char* cell, int width) {
  // Levels are a linked list addressed by position from 0; a position past its end leaves `l` null
  // and yields a missing value or blanks.
  auto* l = static_cast<const TbfLevel*>(v.levels);
  for (int i = 0; l != nullptr && i < position; ++i) l = next_of(l);
  if (v.type == 1) {
    double x = qor_missing_value();
    if (l != nullptr) std::memcpy(&x, l->raw, 8);
    std::memcpy(cell, &x, 8);
  } else {
    std::memset(cell, ' ', static_cast<size_t>(width));
    if (l == nullptr) return;
    // Copies 16 characters whatever `width` is, so a cell must have at least that many. A longer
    // whole value then overwrites them, up to `width`.
    std::memcpy(cell, l->raw, 16);
    if (const std::string* whole = tbf_whole_value(v.varNumber, l->raw))
      std::memcpy(cell, whole->data(), std::min(whole->size(), static_cast<size_t>(width)));
  }
}

// One row of probabilities or frequencies, kept for the second table.
struct ProbRow {
  // Holds pointers into the population and profile lists, which have to stay in place until the
  // second table is printed; `profile` counts from 0.
  int sample;
  const TbfPopulation* pop;
  int profile;
  const int16_t* levels;
  double obs, obsSE, pred, predSE, resid;
};

// Writes one observation of OUT= (its character values already set): the
// sample number, the kind of value (8 characters), its number and the
// observed and predicted values with their standard errors and the residual.
template <typename R>
void write_out(TbfModel& m, TbfOutSlot* out, int sample, const char* kind, int index, const R& r) {
  // The storage of the double o[1] is used for 8 characters, so `kind` must supply at least that
  // many, padding included.
  double* o = m.outNumbers;
  o[0] = sample;
  std::memcpy(&o[1], kind, 8);
  o[2] = index;
  o[3] = r.obs;
  o[4] = r.obsSE;
  o[5] = r.pred;
  o[6] = r.predSE;
  o[7] = r.resid;
  tbf_write(out->writer, out->data);
}

}  // namespace

// For each population this rebuilds the observed functions, then the design, then the predictions
// and their covariance, and for generalized logits turns these into probabilities. Rows go to OUT=
// as they arise, while the probability rows to be printed wait in probRows until the function
// table is closed. A nonzero code from a build step is returned at once.
int tbfpred(TbfProc* t) {
  TbfModel& m = t->m;
  const ParsedStatement* model = t->model;
  const int q = m.q;
  const int P = m.P;
  // For generalized logits, the response categories: q functions plus the reference category. This
  // is not t->r, the number of response variables.
  const int r = q + 1;
  // Proportional fitting without parameters has fitted counts but no predicted functions, so there
  // are no FUNCTION rows and no predicted standard errors.
  const bool ipfOnly = t->ipfInUse && !t->ipfParm;
  // An explicit scale decides, 1 meaning frequencies. Left out, it is frequencies after
  // proportional fitting and probabilities otherwise.
  const bool freq = slot_given(model, kModelPredScale) ? static_cast<int>(slot_number(model->slots[kModelPredScale])) == 1
                                                       : t->ipfInUse != 0;
  const bool print = t->pred && t->printing && t->manager != nullptr;
  const bool ml = t->mlInUse || t->ipfInUse;
  const bool glogits = m.defaultLogits;
  const int funcWidth = digits(q);
  const double missing = qor_missing_value();
  Listing functions;
  if (print && !ipfOnly) define_table(t, functions, 0, "PredictedValues", 131, ml ? 130 : 128, funcWidth);
  TbfOutSlot* out = m.outRequested ? m.out : nullptr;
  const size_t cw = static_cast<size_t>(m.outCellWidth > 0 ? m.outCellWidth : 16);
  const bool write = out != nullptr && out->writer != nullptr;
  if (write) tbf_by_current(t);
  std::vector<ProbRow> probRows;
  const double* A = m.A;
  const double* beta = A + static_cast<long>(P) * (P + 1) / 2;
  // With the fit's columns about the first population the predictions are
  // formed there too: the design rows centred, the estimates and their
  // covariance in those columns' parameters, so that a DIRECT variable far
  // from 0 keeps the digits of the predictions' variances.
  TbfCentring centring;
  std::vector<double> centredBeta;
  // Covariance, estimates and, further down, the design have to change over together, since
  // centred rows do not fit uncentred estimates. The solution is formed from the old `beta` before
  // the pointer moves to centredBeta, which must live as long as the population loop.
  if (tbf_kept_centring(t, centring)) {
    A = m.centredCov;
    centredBeta.assign(static_cast<size_t>(P), 0.0);
    tbf_kept_solution(t, centring, beta, centredBeta.data());
    beta = centredBeta.data();
  }
  m.reuseCovariance = 1;
  t->observedCounts = 1;
  int number = 0;
  std::vector<double> F(static_cast<size_t>(std::max(q, 1))), varF(static_cast<size_t>(std::max(q, 1)));
  // C is the packed triangle of the q by q covariance; the extra element keeps it non-empty when q
  // is 0.
  std::vector<double> Fp(static_cast<size_t>(std::max(q, 1))), FpSize(Fp.size(), 0.0), C(static_cast<size_t>(q) * (q + 1) / 2 + 1);
  for (auto* pop = static_cast<const TbfPopulation*>(t->populations); pop != nullptr; pop = next_of(pop)) {
    ++number;
    m.population = number;
    // Observed functions and their variances.
    double n = 0;
    if (m.kind != kFnRead) {
      // The flags are put back before `rc` is looked at, so a failed build leaves them as they
      // were.
      const uint8_t savedMl = t->mlInUse, savedIpf = t->ipfInUse;
      t->mlInUse = 1;  // the observed proportions as they are
      t->ipfInUse = 0;
      const int rc = tbfbldp(t, pop);
      t->mlInUse = savedMl;
      t->ipfInUse = savedIpf;
      if (rc != 0) return rc;
      n = m.n;
    }
    if (glogits) {
      // Logit against the last category: proportions 0.5 and 0.25 with n = 100 give log 2 = 0.693
      // and the variance (2 + 4) / 100 = 0.06. A sign flip turns the logit and leaves the variance
      // alone.
      const double sign = m.signFlip ? -1.0 : 1.0;
      for (int j = 0; j < q; ++j) {
        const double pj = m.p[j], pr = m.p[q];
        if (pj > 0 && pr > 0) {
          F[static_cast<size_t>(j)] = sign * (std::log(pj) - std::log(pr));
          varF[static_cast<size_t>(j)] = (1 / pj + 1 / pr) / n;
        } else {
          // A zero proportion has no finite logit. The missing value carries on to the observed
          // standard error and the residual below.
          F[static_cast<size_t>(j)] = varF[static_cast<size_t>(j)] = missing;
        }
      }
    } else {
      if (m.kind != kFnRead)
        if (const int rc = tbfbldf(t); rc != 0) return rc;
      // Functions read from the data are read again from the start of the
      // BY group: the fit's pass has reached its end.
      if (m.kind == kFnRead) xbyrwnd(t->input, 'B');
      if (const int rc = tbfblds(t); rc != 0) return rc;
      // That pass left the group's end current: its BY values are those
      // of the group's first observation again.
      if (m.kind == kFnRead && write) tbf_by_current(t);
      for (int j = 0; j < q; ++j) {
        F[static_cast<size_t>(j)] = m.F[j];
        varF[static_cast<size_t>(j)] = m.wstar[pk(j, j)];
      }
    }
    if (!m.directDesign) tbfindf(t, pop);
    tbfbldx(t, pop);
    tbf_centre_design(t, centring);
    // Predicted functions and their covariance.
    if (!ipfOnly) {
      // With shared columns each function has its own design row of m.c entries and the functions
      // share one beta. Otherwise a single row serves them all and the parameters lie interleaved
      // by function: for q = 2, column 3 of function 1, both counted from 0, is beta[7]. `size`
      // sums the absolute terms as the scale for judging rounding noise.
      for (int j = 0; j < q; ++j) {
        double f = 0, size = 0;
        if (m.sharedColumns)
          for (int c = 0; c < m.c; ++c) {
            const double term = m.design[static_cast<size_t>(j) * m.c + c] * beta[c];
            f += term;
            size += std::fabs(term);
          }
        else
          for (int c = 0; c < m.c; ++c) {
            const double term = m.design[c] * beta[static_cast<long>(c) * q + j];
            f += term;
            size += std::fabs(term);
          }
        Fp[static_cast<size_t>(j)] = f;
        FpSize[static_cast<size_t>(j)] = size;
      }
      // Computes x_j A x_k' for k up to j, half of a symmetric matrix. A zero design entry is
      // skipped in the outer sum, which saves its whole inner loop. pk is called with its indexes
      // in either order, so it has to treat (a, b) and (b, a) alike.
      for (int j = 0; j < q; ++j)
        for (int k = 0; k <= j; ++k) {
          double v = 0;
          if (m.sharedColumns) {
            const double* xj = m.design + static_cast<size_t>(j) * m.c;
            const double* xk = m.design + static_cast<size_t>(k) * m.c;
            for (int a = 0; a < m.c; ++a) {
              if (xj[a] == 0) continue;
              for (int b = 0; b < m.c; ++b) v += xj[a] * xk[b] * A[pk(a, b)];
            }
          } else {
            for (int a = 0; a < m.c; ++a) {
              if (m.design[a] == 0) continue;
              for (int b = 0; b < m.c; ++b)
                v += m.design[a] * m.design[b] * A[pk(static_cast<long>(a) * q + j, static_cast<long>(b) * q + k)];
            }
          }
          C[static_cast<size_t>(pk(j, k))] = v;
        }
      for (int j = 0; j < q; ++j) {
        // This row also carries the values to OUT=, even when nothing is printed.
        Row& row = functions.row;
        row.sample = number;
        row.function = j + 1;
        const bool observed = !qor_is_missing(F[static_cast<size_t>(j)]);
        row.obs = F[static_cast<size_t>(j)];
        // A variance that rounding has left slightly below 0 counts as 0 here and in the predicted
        // standard error.
        row.obsSE = observed ? std::sqrt(std::max(0.0, varF[static_cast<size_t>(j)])) : missing;
        row.pred = Fp[static_cast<size_t>(j)];
        row.predSE = std::sqrt(std::max(0.0, C[static_cast<size_t>(pk(j, j))]));
        row.resid = observed ? row.obs - row.pred : missing;
        if (write) {
          // The character cells hold for the q rows of a population, so they are set once. The
          // response cells are cleared because a function belongs to no single profile and the
          // probability rows of the population before left their values there.
          if (j == 0) {
            for (int i = 0; i < m.outPopVars; ++i)
              level_value(t->vars[t->r + i], pop->levels[i], m.outValues + cw * i, cw);
            if (glogits)
              for (int i = 0; i < t->r; ++i) {
                char* cell = m.outValues + cw * (m.outPopVars + i);
                if (t->vars[i].type == 1)
                  std::memcpy(cell, &missing, 8);
                else
                  std::memset(cell, ' ', cw);
              }
          }
          write_out(m, out, number, "FUNCTION", j + 1, row);
        }
        if (functions.table != nullptr) {
          for (int i = 0; i < m.outPopVars; ++i) {
            const TbfVariable& v = t->vars[t->r + i];
            std::memcpy(functions.popTexts.data() + 16 * i, v.levelTexts + 16 * pop->levels[i], 16);
            if (j == 0)
              std::memcpy(functions.copies.data() + 16 * i, v.levelTexts + 16 * pop->levels[i], 16);
            else
              std::memset(functions.copies.data() + 16 * i, ' ', 16);
          }
          // Rounding noise of a value that is 0 lists as 0: judged against
          // the terms the prediction is summed from (and the observed
          // function), so that functions in other units list alike.
          const double size = FpSize[static_cast<size_t>(j)];
          // This comes after write_out, so OUT= keeps the values as computed.
          if (znegligible(row.pred, size, kSmall)) row.pred = 0;
          if (!qor_is_missing(row.resid) && znegligible(row.resid, std::max(size, std::fabs(row.obs)), kSmall))
            row.resid = 0;
          tbfotb::row(functions.table);
          row.control = ' ';
        }
      }
      // Marks the first row of the next population; the reset after each printed row limits the
      // mark to that one. The first population gets none, and with q = 1 no row does.
      if (q > 1) functions.row.control = '1';
    }
    if (!glogits) continue;
    // Predicted probabilities or frequencies.
    std::vector<double> pHat(static_cast<size_t>(r));
    if (t->ipfInUse) {
      // Fitted counts over the population total: 30 of 120 gives 0.25.
      for (int k = 0; k < r; ++k) pHat[static_cast<size_t>(k)] = m.fitted[k] / n;
    } else {
      // The factor exp(-s) is common to the terms and cancels in the division by their sum. With q
      // = 1, no sign flip and a logit of log 2, s is 0.693, the terms are 1 and 0.5, and the
      // probabilities 2/3 and 1/3.
      double s = 0;
      for (int j = 0; j < q; ++j) s = std::max(s, Fp[static_cast<size_t>(j)]);
      const double sign = m.signFlip ? -1.0 : 1.0;
      double sum = pHat[static_cast<size_t>(q)] = std::exp(-s);
      for (int j = 0; j < q; ++j) sum += pHat[static_cast<size_t>(j)] = std::exp(sign * Fp[static_cast<size_t>(j)] - s);
      for (double& v : pHat) v /= sum;
    }
    int k = 0;
    // `k` moves in step with the profile list, which pairs each profile with m.p[k] and pHat[k].
    for (auto* prof = static_cast<const TbfResponseProfile*>(t->profiles); prof != nullptr; prof = next_of(prof), ++k) {
      const double pk_ = m.p[k];
      const double scale = freq ? n : 1;
      ProbRow pr{number, pop, k, prof->levels, 0, 0, 0, 0, 0};
      pr.obs = scale * pk_;
      // Binomial standard error: p = 0.25 and n = 100 give sqrt(0.1875 / 100) = 0.0433, or 4.33 on
      // the frequency scale.
      pr.obsSE = scale * std::sqrt(std::max(0.0, pk_ * (1 - pk_) / n));
      pr.pred = scale * pHat[static_cast<size_t>(k)];
      if (ipfOnly) {
        pr.predSE = missing;
      } else {
        // d p^_k / d F^_j = p^_k (d_jk - p^_j).
        double var = 0;
        // The reference category k = q matches no j, so its entries are -p^_k p^_j. A flipped sign
        // would negate the whole gradient, which leaves the quadratic form below unchanged.
        std::vector<double> grad(static_cast<size_t>(q));
        for (int j = 0; j < q; ++j)
          grad[static_cast<size_t>(j)] = pHat[static_cast<size_t>(k)] * ((j == k ? 1.0 : 0.0) - pHat[static_cast<size_t>(j)]);
        // Sums over the full square and reads the packed C for both halves; `scale` enters squared
        // because this is still a variance.
        for (int a = 0; a < q; ++a)
          for (int b = 0; b < q; ++b) var += grad[static_cast<size_t>(a)] * grad[static_cast<size_t>(b)] * C[static_cast<size_t>(pk(a, b))];
        pr.predSE = std::sqrt(std::max(0.0, var * scale * scale));
      }
      pr.resid = pr.obs - pr.pred;
      if (write) {
        // Set here as well, because the function rows that would have filled these cells are left
        // out when ipfOnly holds.
        for (int i = 0; i < m.outPopVars; ++i) level_value(t->vars[t->r + i], pop->levels[i], m.outValues + cw * i, cw);
        for (int i = 0; i < t->r; ++i)
          level_value(t->vars[i], prof->levels[i], m.outValues + cw * (m.outPopVars + i), cw);
        write_out(m, out, number, freq ? "FREQ    " : "PROB    ", k + 1, pr);
      }
      if (print) probRows.push_back(pr);
    }
  }
  if (functions.table != nullptr) tbfotb::close(t->manager, functions.table, functions.opened);
  if (print && glogits && !probRows.empty()) {
    Listing L;
    // Room for one letter and the digits of r: 12 categories need 3 characters, and P1 then starts
    // at offset 1.
    const int width = (q == 0 ? 2 : digits(r) + 1);
    define_table(t, L, 1, freq ? "PredictedFreqs" : "PredictedProbs", freq ? 132 : 133,
                 ml ? (freq ? 124 : 129) : (freq ? 126 : 127), width);
    const char* text = nullptr;
    int len = 0;
    char letter = freq ? 'F' : 'P';
    if (wkread(232, freq ? 139 : 140, &text, &len) == 0 && text != nullptr && len > 0) letter = text[0];
    int last = 0;
    for (const ProbRow& pr : probRows) {
      Row& row = L.row;
      row.sample = pr.sample;
      const std::string label = std::string(1, letter) + std::to_string(pr.profile + 1);
      tbf_field(row.functionText, 16, nullptr, 0);
      const int shown = std::min(width, static_cast<int>(label.size()));
      std::memcpy(row.functionText + (width - shown), label.data(), static_cast<size_t>(shown));
      for (int i = 0; i < m.outPopVars; ++i) {
        const TbfVariable& v = t->vars[t->r + i];
        std::memcpy(L.popTexts.data() + 16 * i, v.levelTexts + 16 * pr.pop->levels[i], 16);
        if (pr.sample != last)
          std::memcpy(L.copies.data() + 16 * i, v.levelTexts + 16 * pr.pop->levels[i], 16);
        else
          std::memset(L.copies.data() + 16 * i, ' ', 16);
      }
      for (int i = 0; i < t->r; ++i) std::memcpy(L.responseTexts.data() + 16 * i, t->vars[i].levelTexts + 16 * pr.levels[i], 16);
      // Marks the first row of each population from the second on; `last` is 0 just before the
      // first row, since samples count from 1.
      row.control = pr.sample != last && last != 0 ? '1' : ' ';
      last = pr.sample;
      row.obs = pr.obs;
      row.obsSE = pr.obsSE;
      // An absolute cut, unlike in the function table, and applied to the printed value alone;
      // OUT= was written earlier with the full one.
      row.pred = std::fabs(pr.pred) < kSmall ? 0 : pr.pred;
      row.predSE = pr.predSE;
      row.resid = std::fabs(pr.resid) < kSmall ? 0 : pr.resid;
      tbfotb::row(L.table);
    }
    tbfotb::close(t->manager, L.table, L.opened);
  }
  m.reuseCovariance = 0;
  return 0;
}
