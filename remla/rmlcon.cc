// CONTRAST and ESTIMATE of REMLA (see rmlinfint.h): the rows over the
// fixed effects (effects that contain a named effect filled in), the
// estimability check against the aliasing rows of the test copy, and the
// evaluation by the linear-combination kernel: a Wald F over the rows of a
// CONTRAST, a t test with optional limits and sides for an ESTIMATE. The
// denominator df is DF=, or the df of the last effect named, or computed per
// statement under Satterthwaite or Kenward-Roger.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevcon.h"
#include "classlib/zlevfit.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "remla/rmlinfint.h"
#include "remla/rmlprior.h"
#include "remla/rmlstmt.h"
#include "remla/rmltabl.h"

namespace {

using namespace rmlstmt;

enum : int {
  kConEffects = 1, kConCoef = 2, kConCoefEnd = 3, kConRowEnd = 4, kConLabel = 5, kConSingular = 6, kConDivisor = 9,
  kConRandom = 11, kConDf = 15, kConAlpha = 16,
};
enum : int { kConFlagE = 1, kConFlagRandom = 2, kConFlagClChisq = 3, kConFlagLower = 4, kConFlagUpper = 5 };

struct Result {
  std::string label;
  double numDf, denDf, chiSq, f, probChiSq, probF;
  double estimate, stdErr, t, probT, alpha, lower, upper;
  int sided;
};

}  // namespace

void rml_contrasts(RmlState* s, const Inference& in) {
  LevModel* m = s->fixedModel;
  const int p = in.p;
  const ModuleContext* ctx = qor_module_context();
  if (ctx == nullptr || m == nullptr) return;
  const double miss = qor_missing_value('.');
  LevSweepRecord alias{m, const_cast<double*>(in.alias.data()), const_cast<int16_t*>(in.swept.data()), 1e-8};
  std::vector<Result> contrasts, estimates;
  bool chiSq = false, limits = false;
  size_t conWidth = 1, estWidth = 1;
  RmlLinComb r;
  rml_request(s, in, &r);
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next) {
    const bool contrast = std::strncmp(st->keyword, "CONTRAST", 8) == 0;
    if (!contrast && std::strncmp(st->keyword, "ESTIMATE", 8) != 0) continue;
    // A random-effect part needs the mixed-model equations' solution,
    // which these steps do not form: such statements are left out, with a
    // note.
    if (flag(st, kConFlagRandom) && count(st, kConRandom) > 0) {
      xpmlog(337, 992, contrast ? "CONTRAST" : "ESTIMATE");
      continue;
    }
    const int nTerms = count(st, kConEffects);
    const int rows = contrast ? std::max(1, static_cast<int>(count(st, kConRowEnd))) : 1;
    std::vector<int16_t> effect(static_cast<size_t>(std::max(nTerms, 1)), 0);
    LevConRequest rq{};
    rq.pool = s->groupPool;
    rq.n_rows = rows;
    rq.model = m;
    rq.n_terms = nTerms;
    rq.effect = effect.data();
    rq.coef_end = list<int16_t>(st, kConCoefEnd);
    rq.n_coef_end = count(st, kConCoefEnd);
    rq.coef = list<double>(st, kConCoef);
    rq.row_end = contrast ? list<int16_t>(st, kConRowEnd) : nullptr;
    rq.fill_in = 1;
    if (nTerms > 0) zlevcnx(&rq, list<ParsedEffect*>(st, kConEffects));
    LevLMatrix* L = zlevcon(&rq);
    if (L == nullptr) {
      xpmlog(337, 801, contrast ? "CONTRAST" : "ESTIMATE");
      continue;
    }
    std::vector<int> bad(static_cast<size_t>(L->n_rows), 0);
    const int nonEstimable = zlevcke(L, &alias, number(st, kConSingular, 1e-4), bad.data());
    const double divisor = contrast ? 0 : number(st, kConDivisor, 0);
    if (divisor != 0)
      for (long i = 0; i < static_cast<long>(L->n_rows) * p; ++i) L->rows[i] /= divisor;
    // The df: DF=, or that of the last effect named, or the residual df.
    double df = in.residualDf;
    // (zlevcnx gives the request its own array of effect indices.)
    if (nTerms > 0 && rq.effect[nTerms - 1] < m->n_effects) df = in.ddf[static_cast<size_t>(rq.effect[nTerms - 1])];
    const bool dfGiven = given(st, kConDf);
    if (dfGiven) df = number(st, kConDf, 0);
    Result res{};
    res.label.assign(list<char>(st, kConLabel) != nullptr ? list<char>(st, kConLabel) : "",
                     static_cast<size_t>(std::max(0, static_cast<int>(count(st, kConLabel)))));
    if (flag(st, kConFlagE)) rmloutl(s, L, message_text(24), res.label);
    rml_prior_keep(s, contrast ? kKeptContrast : kKeptEstimate, L->rows, L->n_rows);
    const int k = L->n_rows;
    std::vector<double> est(static_cast<size_t>(k)), cov(static_cast<size_t>(k) * (k + 1) / 2),
        work(2 * static_cast<size_t>(std::max(k, p)) + 2);
    std::vector<char> status(static_cast<size_t>(std::max(k, p)) + 1);
    r.nRows = k;
    r.coef = L->rows;
    r.numDf = k;
    r.denDf = df;
    r.estOut = est.data();
    r.covOut = cov.data();
    r.work = work.data();
    r.sweepStatus = status.data();
    r.tMode = contrast ? 0 : 1;
    r.chiSq = contrast && flag(st, kConFlagClChisq);
    const double a = number(st, kConAlpha, 0);
    const bool cl = !contrast && (flag(st, kConFlagClChisq) || (a > 0 && a < 1));
    r.cl = cl;
    r.alpha = a > 0 && a < 1 ? a : 0.05;
    const bool lower = flag(st, kConFlagLower), upper = flag(st, kConFlagUpper);
    res.sided = lower == upper ? 0 : (lower ? -1 : 1);
    r.sided = contrast ? 0 : res.sided;
    r.ddfMethod = dfGiven ? 0 : in.method;
    r.fScale = 0;
    rmllif(&r);
    res.numDf = r.numDf;
    res.denDf = r.denDf;
    res.chiSq = r.chiSqValue;
    res.f = r.stat;
    res.probChiSq = r.probChiSq;
    res.probF = r.prob;
    res.estimate = r.estimate;
    res.stdErr = r.stdErr;
    res.t = r.stat;
    res.probT = r.prob;
    res.alpha = cl ? r.alpha : miss;
    res.lower = cl ? r.lower : miss;
    res.upper = cl ? r.upper : miss;
    if (nonEstimable > 0) {
      res.estimate = res.stdErr = res.chiSq = res.f = res.t = res.probChiSq = res.probF = res.probT = miss;
      res.lower = res.upper = res.alpha = res.numDf = res.denDf = miss;
    }
    if (contrast) {
      chiSq = chiSq || r.chiSq;
      conWidth = std::max(conWidth, res.label.size());
      contrasts.push_back(res);
    } else {
      limits = limits || cl;
      estWidth = std::max(estWidth, res.label.size());
      estimates.push_back(res);
    }
  }
  Result x{};
  if (!estimates.empty()) {
    bool mixed = false;
    for (const Result& e : estimates) mixed = mixed || e.sided != estimates[0].sided;
    std::vector<char> label(estWidth + 1, ' ');
    char tails[6] = "Both ";
    table_begin(s, "Estimates", 26);
    text_column(s, "Label", 27, label.data(), static_cast<int>(estWidth));
    double_column(s, "Estimate", 228, &x.estimate);
    double_column(s, "StdErr", 229, &x.stdErr);
    double_column(s, "DF", 262, &x.denDf);
    double_column(s, "tValue", 257, &x.t);
    if (mixed) text_column(s, "Tails", 215, tails, 5);
    const int sided = estimates[0].sided;
    double_column(s, "Probt", mixed ? 28 : (sided == 0 ? 258 : (sided < 0 ? 29 : 30)), &x.probT);
    if (limits) {
      double_column(s, "Alpha", 233, &x.alpha);
      double_column(s, "Lower", 234, &x.lower);
      double_column(s, "Upper", 235, &x.upper);
    }
    table_open(s, "Zoru.Remla.Estimates");
    for (const Result& e : estimates) {
      x = e;
      std::fill(label.begin(), label.end(), ' ');
      std::memcpy(label.data(), e.label.data(), e.label.size());
      std::memcpy(tails, e.sided < 0 ? "Lower" : (e.sided > 0 ? "Upper" : "Both "), 5);
      table_row(s);
    }
    table_close(s);
  }
  if (!contrasts.empty()) {
    std::vector<char> label(conWidth + 1, ' ');
    table_begin(s, "Contrasts", 25);
    text_column(s, "Label", 27, label.data(), static_cast<int>(conWidth));
    double_column(s, "NumDF", 362, &x.numDf);
    double_column(s, "DenDF", 256, &x.denDf);
    if (chiSq) double_column(s, "ChiSq", 363, &x.chiSq);
    double_column(s, "FValue", 364, &x.f);
    if (chiSq) double_column(s, "ProbChiSq", 365, &x.probChiSq);
    double_column(s, "ProbF", 367, &x.probF);
    table_open(s, "Zoru.Remla.Contrasts");
    for (const Result& c : contrasts) {
      x = c;
      std::fill(label.begin(), label.end(), ' ');
      std::memcpy(label.data(), c.label.data(), c.label.size());
      table_row(s);
    }
    table_close(s);
  }
}
