// Analyses of a converged FAMLIN fit beyond its estimates: the Type 1
// analysis (nested fits of the first k effects), the Type 3 analysis with
// likelihood-ratio or Wald statistics, likelihood-ratio (profile)
// confidence limits of the parameters and the Lagrange multiplier
// statistics of an intercept or scale held fixed.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "famlin/glimcore.h"
#include "famlin/glimcum.h"
#include "famlin/glimint.h"
#include "frame/services.h"

// What the analyses read of the main fit of a BY group.
struct GlimFitView {
  const GlimProblem* problem = nullptr;  // the full model as fitted
  const GlimResult* fit = nullptr;       // its result
  std::vector<double> cov;               // p x p covariance of the estimates as reported
};

// A refit of the analyses (a nested Type 1 fit, a fit under a Type 3 or
// CONTRAST hypothesis, GEE's included, a search for a likelihood-ratio
// limit) that failed or stopped short of convergence: the warning `number`
// of the procedure's set says which (and so ends the step with the
// warnings code, as after a main fit that stopped); its statistics are
// missing.
template <class... Inserts>
void glim_refit_stopped(int number, Inserts... inserts) {
  xpmlog(kGlimSet, number, inserts...);
}

// The problem of the refits: the full model's, with a dispersion from the
// deviance or Pearson statistic replaced by the unit (or SCALE=) scale, so
// that log-likelihood differences divided by the dispersion are those at
// the dispersion.
GlimProblem glim_refit_problem(const GlimProblem& full);

// The problem restricted to its first `columns` design columns.
GlimProblem glim_first_columns(const GlimProblem& full, int32_t columns);

// The problem of the model under the restriction L b = 0: the rows of L
// (k x p, row-major, over the design columns; aliased columns ignored)
// span a subspace of the estimated parameters, whose orthogonal complement
// becomes the new design. Columns of `aliased` marked 1 are left out.
// With map, the p x s matrix (by rows) that carries the new parameters
// back to the design columns.
GlimProblem glim_restricted(const GlimProblem& full, const std::vector<int8_t>& aliased, const double* L, int32_t k,
                            std::vector<double>* map = nullptr);

// Iteration histories (ITPRINT): one row per iterate, labelled by the fit
// it belongs to (the effect of a Type 1 or Type 3 refit, a contrast, a
// searched parameter), with the parameters over the p design columns (the
// intercepts of a cumulative model first).
struct GlimIterRow {
  std::string label;
  int32_t iter;
  double ridge, logLik;
  std::vector<double> parms;
  double scale = std::numeric_limits<double>::quiet_NaN();  // a scale estimated by maximum likelihood
};
// The rows of a fit's history: its iterates carried to the p design
// columns by the p x p' map of its parameters (null: the first p' columns),
// the log-likelihood at the fit's final dispersion.
void glim_history_rows(std::vector<GlimIterRow>* rows, const std::string& label, const GlimResult& r, size_t p,
                       const std::vector<double>* map = nullptr);
// The same for a cumulative fit: its T intercepts, then its slopes carried
// to the p design columns by the p x p' map (null: the first p' columns);
// and the names of its parameters (Intercept1 .., Prm1 ..).
void glim_cum_history_rows(std::vector<GlimIterRow>* rows, const std::string& label, const GlimCumResult& r, size_t T,
                           size_t p, const std::vector<double>* map = nullptr);
std::vector<std::string> glim_cum_names(size_t T, size_t p);
// The table `name` of the rows, titled by message `title` of the
// procedure's set; with `labelled` a Label column headed by message `head`
// (the refit's effect, contrast or parameter). Its parameter columns are
// named by `names` (Prm1, Prm2, ... when empty), one for each of the p
// columns that is fitted: `aliased` flags the last aliased.size() columns
// (the leading ones, a cumulative model's intercepts, are always fitted).
void glim_iteration_table(GlimModel* m, const char* name, const std::vector<GlimIterRow>& rows, size_t p,
                          bool labelled, const std::vector<std::string>& names = {},
                          const std::vector<int8_t>& aliased = {}, int title = 287, int head = 223);

// The Type 3 hypothesis rows of the effects of a model, from the general
// form of its estimable functions: the ordinary model's effects, or for the
// cumulative model an effect "Intercepts" (one column standing for the
// intercepts) before them. An effect contained in another (a main effect
// within an interaction) has rows that are not its own columns.
class GlimType3Rows {
 public:
  // The ordinary model: the design's p columns and their aliasing.
  GlimType3Rows(GlimModel* m, const GlimProblem& design, const std::vector<int8_t>& aliased);
  // The cumulative model: its slope design and aliasing.
  GlimType3Rows(GlimModel* m, const GlimCumProblem& cum, const std::vector<int8_t>& aliased);
  GlimType3Rows(const GlimType3Rows&) = delete;
  GlimType3Rows& operator=(const GlimType3Rows&) = delete;
  // The model description whose effects are tested, and the first effect
  // tested (the intercept, or the cumulative model's intercepts, are not).
  const LevModel* model() const { return model_; }
  int first() const { return first_; }
  // Rows of effect e over the p design columns (the cumulative model's
  // intercept column left out), k of them, by rows.
  std::vector<double> rows(int e, int32_t* k);

 private:
  GlimModel* m_;
  LevModel* model_;
  LevModel multi_{};
  std::vector<LevEffect> effects_;
  int first_ = 0, lead_ = 0;
  std::vector<int8_t> aliased_;
  GlimEstimable est_;
  std::vector<double> work_;
  std::vector<int16_t> active_;
};

// The Type 1 table (TYPE1).
void glim_type1(GlimModel* m, const GlimFitView& v);
// The Type 3 table (TYPE3); Wald statistics with WALD, else likelihood
// ratios from refits under each effect's hypothesis.
void glim_type3(GlimModel* m, const GlimFitView& v);

// The Type 1 and Type 3 tables of the cumulative-link model of an ordinal
// response; its intercepts form a first effect "Intercepts" that the Type 1
// table shows without statistics and the Type 3 table leaves out.
struct GlimCumView {
  const GlimCumProblem* problem = nullptr;
  const GlimCumResult* fit = nullptr;
  std::vector<double> cov;  // covariance of (intercepts, slopes) as reported
};
void glim_type1_cum(GlimModel* m, const GlimCumView& v);
void glim_type3_cum(GlimModel* m, const GlimCumView& v);

// Profile-likelihood limits of the estimated parameters (LRCI): per design
// column (missing for an aliased column or a side not found), then the
// scale when it is estimated by maximum likelihood.
struct GlimLimits {
  std::vector<double> lower, upper;
  bool scale = false;
  double scaleLower = 0, scaleUpper = 0;
};
// With ITPRINT the LRCI table lists both end points of every searched
// parameter with the parameter vector at which the profile reached them.
GlimLimits glim_lrci(GlimModel* m, const GlimFitView& v);

// Profile-likelihood limits of the cumulative model (LRCI): per intercept,
// then per design column (missing for an aliased column or a side not
// found).
GlimLimits glim_lrci_cum(GlimModel* m, const GlimCumView& v);

// The LagrangeStatistics table: the score statistics of the intercept
// under NOINT and of a scale held fixed.
void glim_lagrange(GlimModel* m, const GlimFitView& v);

// The ParmInfo table (with COVB, CORRB or ITPRINT): the parameter names
// "Prm1", "Prm2", ... of the design columns with their effects and levels.
void glim_parminfo(GlimModel* m);
