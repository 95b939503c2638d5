// Generalized estimating equations for a univariate response: the
// marginal model of a generalized linear model whose observations fall into
// clusters, with a working correlation among the positions of a cluster.
// The fit alternates a moment step (Pearson residuals give the scale and
// the working correlation of the chosen structure) with a Fisher-scoring
// step of the regression parameters, and ends with the model-based and the
// empirical (sandwich) covariance of the estimates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "famlin/glimcore.h"

// Working-correlation structures (the REPEATED TYPE= codes).
enum GeeCorr : int32_t {
  kGeeMl = 1, kGeeExch = 2, kGeeUn = 3, kGeeAr = 4, kGeeUser = 5, kGeeMdep = 6, kGeeInd = 7, kGeeReml = 8,
  kGeeLogOr = 9,
};
// Log odds ratio structures (LOGOR=) of a binary response: one common log
// odds ratio, two or more by SUBCLUST groups, design rows given per pair of
// positions (ZREP) or per pair of every cluster (ZFULL), one per pair of
// positions, or one per level of a variable.
enum GeeLogOr : int32_t {
  kLogOrExch = 1, kLogOrNest1 = 2, kLogOrNestK = 3, kLogOrZRep = 4, kLogOrZFull = 5, kLogOrFullClust = 6,
  kLogOrVar = 7,
};
// ML and REML: an unstructured working covariance (diagonal phi) updated by
// an EM step; the model-based covariance is I^- itself.

struct GeeProblem {
  const GlimProblem* glm = nullptr;  // observations, design, distribution and link
  std::vector<int32_t> est;          // the estimated design columns, ascending
  // Clusters in their order: cluster c holds the records rec[clusterStart[c]
  // .. clusterStart[c+1]-1] (indices into the observations) at the positions
  // pos[] of the same entries, ascending within the cluster.
  std::vector<std::size_t> clusterStart{0};
  std::vector<int32_t> rec, pos;
  int32_t n = 1;                     // dimension of the working correlation
  int32_t corrType = kGeeInd;
  int32_t corrOrder = 1;             // AR: 1; MDEP: m
  std::vector<double> user;          // USER: n x n by rows
  bool v6corr = false;               // per-cluster averaging in the moment estimators
  // SSCP (unstructured, ML and REML only): the working matrix is the raw
  // cross-product (covariance) form, not scaled to a correlation, and the
  // model-based covariance of the estimates is I^- without the scale.
  bool sscp = false;
  int32_t maxIter = 50;
  double converge = 1e-4;
  // The size of the linear predictor that the convergence test judges the
  // intercept's change and small parameters' changes against (the
  // ordinary fit's GlimResult::etaSize).
  double etaSize = 1;
  // The size below which a sum of squared Pearson residuals, or the scale,
  // is 0: 1.11e-16 times the size of a squared residual (the ordinary
  // fit's dispersion floor).
  double residualFloor = 1.1102230246251565e-16;
  double rupdate = 1;                // the correlation step runs every rupdate iterations
  double singular = 1.110223024625157e-9;
  double nbK = 0;                    // negative binomial dispersion k
  bool scaleGiven = false;           // SCALE= replaces phi in the model-based covariance
  double scale = 1;                  // its value (the scale, not the dispersion)
  double convR = 0.001;              // ML, REML: bound on the largest change of the covariance
  int32_t halvings = 5;              // ML, REML: step halvings of the covariance update
  std::vector<double> start;         // starting values of the estimated columns
  int32_t logor = 0;                 // kGeeLogOr: the structure
  int32_t nAlpha = 0;                // kGeeLogOr: log odds ratio parameters
  std::vector<double> alphaStart;    // their starting values
  std::vector<int32_t> sub;          // NEST1, NESTK: SUBCLUST level of every entry of rec
  int32_t nSub = 0;                  // NESTK: SUBCLUST levels
  std::vector<int32_t> lor;          // LOGORVAR: level of every entry of rec (constant in a cluster)
  // ZREP: the design row (nAlpha values) of every pair of positions, in
  // pair order (0,1), (0,2), ..., (n-2,n-1); ZFULL: those rows for every
  // cluster in cluster order, one block of n(n-1)/2 rows a cluster.
  std::vector<double> zrows;
  // A constrained fit: the rows (est.size() doubles each) spanning the
  // allowed changes of the fit's standardized parameters
  // (gee_parameter_standard; the fit starts from the projection of start
  // onto their span); empty for the ordinary fit.
  std::vector<double> refit;
  int32_t refitRows = 0;
  // A constrained refit that starts from the data rather than from start
  // (the score refits of the Type 3 tests): the parameters start at 0 and
  // take one scoring step, held to the span of the refit rows, of the
  // linearized response g(m) - offset with the weights of the means m, the
  // responses moved inside the range of the distribution as the ordinary
  // fit's start moves them, under the working correlation startCorr (n x n
  // by rows; empty: the identity). start then only gives the size of the
  // parameters for the convergence test.
  bool startFromData = false;
  std::vector<double> startCorr;
};

struct GeeIter {
  int32_t iteration;
  double conv;                       // s' I^-1 s of the update
  double covConv;                    // ML, REML: the covariance change of the step
  std::vector<double> beta;
  std::vector<double> alpha;         // log odds ratios
};

struct GeeResult {
  // 0 converged; 1 iteration limit; 2 a step failed (its message number in
  // `message`: 101 the mean, 522 the variance, 508 an
  // information or cluster correlation that is not positive definite).
  int32_t status = 0;
  int32_t message = 0;
  int32_t iterations = 0;
  std::vector<double> beta;          // estimated columns
  std::vector<double> R;             // n x n working correlation of the last correlation step
  double repairShift = 0;            // the last positive-definiteness shift of R, 0 for none
  double covConv = 0;                // ML, REML: largest change of the covariance in the last step
  bool fewPairs = false;             // a pair count was used without subtracting p
  // The Pearson residuals were numerically 0 (an exact fit): the working
  // correlation was the independent one.
  bool residualsVanished = false;
  // Covariance pass at the final estimates.
  bool covFailed = false;
  double phi = 0;                    // scale estimate
  double relHessConv = 0;            // g' I^- g
  // The scale g' I^- g is in at the estimates: the dispersion of the
  // model-based covariance (1 where the working matrix is a covariance):
  // their ratio is the relative gradient criterion, free of the units of
  // the response and of the weights.
  double criterionScale = 1;
  std::vector<double> score;         // g
  std::vector<double> info;          // I (q x q)
  std::vector<double> step;          // I^- g, the scoring step at the estimates (q)
  std::vector<double> covModel;      // phi I^- (q x q)
  std::vector<double> covEmp;        // I^- M I^- (q x q)
  std::vector<double> seModel, seEmp;
  std::vector<double> alpha, alphaSe;  // log odds ratios and their empirical standard errors
  std::vector<double> covEmpJoint;   // log odds ratio model: the empirical covariance of (beta, alpha), by rows
  // The empirical covariance in the standardized parametrization the fit
  // ran in (its columns filled by the caller): forms of it keep their digits
  // where the raw covariance would cancel them (a covariate far from 0).
  GlimStandardCov standardEmp;
  int32_t nClusters = 0;
  // A single cluster with observations: its score is the total score, 0 at
  // the estimates, so the empirical covariance is not estimable; it is
  // taken as 0 (empirical standard errors 0).
  bool singleCluster = false;
  std::vector<GeeIter> history;
};

// The fit works on the standardized design columns (GlimStandard, from
// the problem's column kinds) and reports on the columns' own scale.
GeeResult gee_fit(const GeeProblem& problem);

struct GlimCumProblem;

// The multinomial (ordinal) response of a cumulative-link model: each
// observation is represented by the indicators of its first L - 1 levels,
// whose covariance within the observation is the multinomial one; the
// working correlation between the observations of a cluster is the
// identity. Parameters: the L - 1 intercepts, then the estimated slopes.
struct GeeCumProblem {
  const GlimCumProblem* cum = nullptr;
  std::vector<int32_t> est;          // the estimated design columns, ascending
  std::vector<std::size_t> clusterStart{0};  // clusters as in GeeProblem
  std::vector<int32_t> rec, pos;
  int32_t maxIter = 50;
  double converge = 1e-4;
  double singular = 1.110223024625157e-9;
  bool scaleGiven = false;           // SCALE= multiplies the model-based covariance by its square
  double scale = 1;
  std::vector<double> start;         // intercepts, then the slopes of est
  // A constrained fit as in GeeProblem: rows over all the standardized
  // parameters (the start projected onto their span).
  std::vector<double> refit;
  int32_t refitRows = 0;
  // Start a constrained refit from the data: the intercepts from the
  // cumulative proportions of the response levels, the slopes 0.
  bool startFromData = false;
};

// Status, estimates, covariances and history as GeeResult (beta holds the
// intercepts, then the slopes; phi is 1).
GeeResult gee_fit_cum(const GeeCumProblem& problem);

// The standardization of the parameters in which a fit works (the map
// GlimStandard::unapply carries them to the parameters' own scale).
GlimStandard gee_parameter_standard(const GeeProblem& problem);
GlimStandard gee_parameter_standard(const GeeCumProblem& problem);

// The results of a fit in standardized parameters brought back to the
// parameters' own scale by toRaw (GlimStandard over the q parameters):
// estimates, history, score, information, scoring step and covariances.
void gee_to_raw(const GlimStandard& toRaw, std::size_t q, GeeResult& res);

// x (q) replaced by its least-squares projection onto the span of the r
// rows (q doubles each); unchanged when the rows are dependent.
void gee_project(std::vector<double>& x, const std::vector<double>& rows, std::size_t r, std::size_t q);

// Runs the fit Run (a class constructed from the problem, with run()) of a
// GEE problem whose design (*problem.*design) has the column
// standardization `columns`: on the standardized rows, its start taken to
// the standardized parameters by toRaw and projected onto the allowed
// changes of a constrained fit (refitRows rows), the results brought back.
// With the identity standardization the problem runs as it is.
template <class Run, class Problem, class Design>
GeeResult gee_run_standardized(const Problem& problem, const Design* Problem::*design, const GlimStandard& columns,
                               const GlimStandard& toRaw, std::size_t q) {
  const std::size_t r = static_cast<std::size_t>(std::max(0, problem.refitRows));
  // A start from the data satisfies the constraints by itself.
  const std::size_t rs = problem.startFromData ? 0 : r;
  Problem sp = problem;
  if (columns.identity()) {
    gee_project(sp.start, sp.refit, rs, q);
    return Run(sp).run();
  }
  const Design& pr = *(problem.*design);
  Design scaled = pr;
  const GlimRows rows{pr.rowStart.size() - 1, pr.rowStart.data(), pr.cellCol.data(), pr.cellVal.data()};
  glim_standard_rows(rows, columns, &scaled.rowStart, &scaled.cellCol, &scaled.cellVal);
  scaled.columnKind.clear();
  sp.*design = &scaled;
  if (sp.start.size() == q) toRaw.apply(problem.start.data(), sp.start.data(), q);
  gee_project(sp.start, sp.refit, rs, q);
  GeeResult res = Run(sp).run();
  gee_to_raw(toRaw, q, res);
  return res;
}

// Generalized inverse of the symmetric q x q matrix a (by rows) by sweeping
// its pivots in order; a pivot not above its diagonal times `singular` is
// left out and its row and column are zero. Returns the number swept.
int gee_ginv(std::vector<double>& a, std::size_t q, double singular);

// The model-based covariance phi V0 and the empirical (sandwich) covariance
// V0 M V0 of the estimates, with their standard errors, into res: V0 is the
// generalized inverse of the information, M the sum over clusters of the
// score products. A parameter whose variance is not positive (aliased) gets
// a zero row and column and a zero standard error.
// `clusters` counts the clusters with observations; below 2 the empirical
// covariance is 0 and res.singleCluster is set.
void gee_covariances(const std::vector<double>& V0, const std::vector<double>& M, std::size_t q, double phi,
                     std::size_t clusters, GeeResult& res);
