// Maximum-likelihood fit of the cumulative-link model of an ordinal
// response with L ordered levels: P(Y <= level l) = F(theta_l + eta),
// l = 0 .. L-2, with increasing intercepts theta and a common linear
// predictor eta = x'beta (+ offset), F the logistic, normal or extreme-value
// (complementary log-log) distribution function. Newton-Raphson on the
// observed information with step halving from the intercepts of the
// marginal cumulative proportions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "famlin/glimcore.h"

// Links of the cumulative model.
enum GlimCumLink : int32_t { kCumLogit = 1, kCumProbit = 2, kCumCll = 3 };

struct GlimCumProblem {
  int32_t n = 0;                  // observations
  int32_t p = 0;                  // design columns (no intercept column)
  std::vector<std::size_t> rowStart;  // design by rows: n + 1 offsets
  std::vector<int32_t> cellCol;   // nonzero cells' columns, ascending within a row
  std::vector<double> cellVal;
  int32_t levels = 0;             // L
  std::vector<int32_t> level;     // response level of each observation, 0 .. L-1
  std::vector<double> weight, freq, offset;  // empty or one per observation
  int32_t link = kCumLogit;
  int32_t maxIter = 50;
  double converge = 1e-4;
  double scale = 1;               // fixed scale phi: the log-likelihood is divided by phi^2
  std::vector<double> start;      // empty, or starting values: the L - 1 intercepts, then the p columns
  std::vector<double> initial;    // empty, or L - 1 + p values (NaN: none) replacing the start
  int32_t scoring = 1;            // the first steps that use the expected information (SCORING=)
  int32_t fixedTheta = -1;        // an intercept held at fixedValue (profile limits), or -1
  double fixedValue = 0;
  bool expected = false;          // the covariance from the expected information
  bool robust = false;            // the covariance by the sandwich H^-1 B H^-1 (B: the scores' crossproducts)
  // The design columns' kinds for the standardized parametrization in
  // which the fit works (empty, or not p long: as they are; GlimStandard).
  std::vector<int8_t> columnKind;
  double singular = 1.110223024625157e-9;  // relative tolerance of the aliasing sweep (SINGULAR=)
};

// One iterate: iteration 0 is the start; theta then the slopes of every
// design column (0 for aliased ones).
struct GlimCumIter {
  int32_t iteration;
  double logLik;
  std::vector<double> parms;
};

struct GlimCumResult {
  // 0 converged; 1 iteration limit; 4 information not positive definite;
  // 6 the likelihood could not be evaluated.
  int32_t status = 0;
  int32_t iterations = 0;
  std::vector<double> theta, thetaSe;   // L - 1 intercepts
  std::vector<double> beta, se;         // p slopes, 0 for aliased columns
  std::vector<int8_t> aliased;          // 1: column dependent on the intercept and earlier columns
  std::vector<double> cov;              // (L - 1 + p) squared covariance of (theta, beta), 0 for aliased
  GlimStandardCov standardCov;         // the same in the standardized parametrization
  double logLik = 0;
  double gradientCriterion = 0;         // g' H^-1 g / |log-likelihood| at the estimates
  double freqSum = 0;
  int64_t df = 0;                       // sum of frequencies less the estimated parameters
  std::vector<GlimCumIter> history;
  // The gradient and packed Hessian of minus the log-likelihood at the
  // estimates over the intercepts and the estimated columns.
  std::vector<double> lastGrad, lastHess;
};

GlimCumResult glim_fit_cumulative(const GlimCumProblem& problem);

// The distribution function F and density f of the link at z.
void glim_cum_cdf(int32_t link, double z, double* F, double* f);

// The intercepts (L - 1) of the response levels' cumulative proportions:
// each proportion of the frequencies (FREQ) through the inverse of the
// link's distribution function (a proportion within 1.11e-13 of 0 or 1
// taken as 0.0001 or 0.9999), less the mean offset.
std::vector<double> glim_cum_start_intercepts(const GlimCumProblem& problem);

// The L category probabilities at intercepts theta (L - 1) and linear
// predictor eta.
std::vector<double> glim_cum_probs(int32_t link, const std::vector<double>& theta, double eta);

// Minus the log-likelihood of the cumulative model as a function of its
// intercepts and the slopes of the columns not aliased (by `aliased`, p
// entries), in the standardized parametrization the fit works in.
class GlimCumLikelihood {
 public:
  GlimCumLikelihood(const GlimCumProblem& problem, const std::vector<int8_t>& aliased);
  ~GlimCumLikelihood();
  GlimCumLikelihood(const GlimCumLikelihood&) = delete;
  GlimCumLikelihood& operator=(const GlimCumLikelihood&) = delete;
  std::size_t size() const;
  // The objective at x; 1.7976931348623157e308 where it cannot be evaluated
  // (intercepts out of order, a probability of 0).
  double objective(const double* x);
  // Its gradient and packed Hessian at x (the expected information with
  // `expected`).
  bool derivatives(const double* x, bool expected, double* g, double* h);
  // x of the intercepts and the p columns' slopes on their own scale.
  void point(const std::vector<double>& theta, const std::vector<double>& beta, double* x) const;
  // The intercepts, then the p columns' slopes (0 where aliased), of x.
  void parameters(const double* x, std::vector<double>* out) const;
  // l with l'x the parameter j of (intercepts, columns) on its own scale.
  void direction(std::size_t j, double* l) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
