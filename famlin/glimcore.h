// Maximum-likelihood fit of a generalized linear model on a dense design:
// the distribution and link set-up over the built-in functions, the
// log-likelihood with its gradient and Hessian over the regression
// parameters, starting values by weighted least squares, the
// ridge-stabilised Newton-Raphson fit (znewrap) and the covariance of the
// estimates with the scale by the maximum-likelihood, deviance or Pearson
// method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

// Distribution codes.
enum GlimDist : int32_t {
  kNormal = 1, kPoisson = 2, kBinomial = 3, kGamma = 4, kInvGauss = 5, kUserDist = 6, kNegBin = 7, kGeometric = 8,
};
// Link codes; kPower uses the exponent `power` (0 is the log link).
enum GlimLink : int32_t { kIdentity = 1, kLog = 2, kLogit = 3, kProbit = 4, kCloglog = 5, kPowerLink = 6, kUserLink = 7 };

// A link (kUserLink) or a variance and deviance (kUserDist) given by the
// caller; each returns 0, or nonzero when it cannot be evaluated. observe
// names the observation the calls that follow belong to: its row of the
// problem, its response and its linear predictor (NaN when not known yet).
// link gives g(mu) and, when asked (pointers not null), g' and g''; variance
// gives V(mu) and, when asked, V'.
struct GlimUser {
  void* context;
  void (*observe)(void* context, int32_t row, double y, double eta);
  int (*link)(void* context, double mu, double* eta, double* d1, double* d2);
  int (*inverse)(void* context, double eta, double* mu);
  int (*variance)(void* context, double mu, double* v, double* dv);
  int (*deviance)(void* context, double mu, double y, double* d);
};
// Scale methods: the distribution's own (ML for the normal, 1 for Poisson
// and binomial), deviance / df, Pearson chi-square / df, a fixed SCALE=.
enum GlimScale : int32_t { kScaleDefault = 0, kScaleDeviance = 1, kScalePearson = 2, kScaleFixed = 3 };

struct GlimProblem {
  int32_t n = 0;             // observations
  int32_t p = 0;             // design columns
  std::vector<double> x;     // n x p row-major design, or empty when given by rows:
  std::vector<std::size_t> rowStart;  // n + 1 offsets: row i is cells rowStart[i] .. rowStart[i+1]-1
  std::vector<int32_t> cellCol;   // the cells' columns, ascending within a row
  std::vector<double> cellVal;    // their values
  std::vector<double> y;     // response (events for events/trials)
  std::vector<double> trials;  // empty, or the number of trials
  std::vector<double> weight;  // empty, or prior weights
  std::vector<double> freq;    // empty, or frequencies
  std::vector<double> offset;  // empty, or offsets
  int32_t dist = kNormal;
  int32_t link = 0;          // 0: the distribution's default
  double power = 1;          // exponent of the power link
  int32_t scaleMethod = kScaleDefault;
  double scaleValue = 1;     // SCALE= (the scale, not the dispersion; the negative binomial's k)
  int32_t maxIter = 50;      // iteration limit, tested after each step (0 takes one step as 1 does)
  double converge = 1e-4;
  const GlimUser* user = nullptr;  // the caller's functions (kUserLink, kUserDist)
  bool expected = false;     // the covariance from the expected information
  bool robust = false;       // the covariance by the sandwich H^-1 B H^-1 (B: sum of score crossproducts)
  std::vector<double> start; // empty, or starting values of the p columns (used when the likelihood can be
                             // evaluated there; otherwise the weighted least-squares start)
  std::vector<double> initial;  // empty, or p values (NaN: none) replacing the start of their columns
  int32_t scoring = 1;       // the first steps that use the expected information (SCORING=)
  // The design columns' kinds for the standardized parametrization of the
  // convergence test (empty, or not p long: every column as it is; see
  // GlimStandard) and the intercept's column (-1: none estimated).
  std::vector<int8_t> columnKind;
  int32_t interceptColumn = -1;
  // Empty, or the design columns' aliasing as glim_design_aliasing finds
  // it (it saves the fit that pass when every row takes part).
  std::vector<int8_t> aliased;
  // The relative tolerance of the aliasing sweep (SINGULAR=).
  double singular = 1.110223024625157e-9;
};

// A design given by rows, viewed where it lies: row i is cells rowStart[i]
// .. rowStart[i+1]-1, columns ascending.
struct GlimRows {
  std::size_t n = 0;
  const std::size_t* rowStart = nullptr;
  const int32_t* cellCol = nullptr;
  const double* cellVal = nullptr;
};

// Kinds of design columns in the standardized parametrization.
enum : int8_t { kColumnAsIs = 0, kColumnContinuous = 1, kColumnScaled = 2 };

// The standardized parametrization in which the fits work: a column of a
// continuous effect as (x - c) / s, c the middle and s half the range of
// its values (s = 1 when that is below 1.491668147e-154), so that neither
// the aliasing sweep, the steps nor the convergence test depend on the
// units of a covariate or on how far from 0 its values lie (a time stamp
// in seconds, a covariate of tiny spread). A column of an effect that
// crosses continuous with classification variables is only scaled (c = 0),
// classification columns stay as they are, and without an intercept
// nothing is centred. The estimates are reported on the columns' own
// scale.
struct GlimStandard {
  std::vector<double> center, scale;  // per parameter (0 and 1: as it is)
  std::vector<int32_t> intercepts;    // the parameters that take the centring of the slopes
  // Empty, or per parameter the one that takes its centring in place of
  // the intercepts (-1: the intercepts): a column of a classification
  // crossed with a covariate far from 0 is centred within its level,
  // (x - c X_P) / s with X_P the indicator of that level, so that it is
  // not nearly a multiple of the indicator.
  // The parameters that take that centring, with their coefficients: the
  // partner itself, or where the partner is aliased the earlier columns it
  // equals (the last level of a classification: the intercept less the
  // other levels).
  std::vector<int32_t> partner;
  std::vector<std::vector<std::pair<int32_t, double>>> takes;
  // Without an intercept: the columns of the first classification, which
  // add up to 1 in every row and take the centring of the continuous
  // columns in its place (empty: none, or the model has an intercept).
  std::vector<int32_t> constant;
  int32_t partner_of(std::size_t k) const { return k < partner.size() ? partner[k] : -1; }
  // The sum of x over the parameters that take the centring of k.
  double taken(std::size_t k, const double* x, std::size_t n) const;
  // The magnitude of a standardized parameter the data make typical: a
  // parameter below 0.0078125 times it has its change judged against it,
  // a larger one its change relative to its value (1: the units as given).
  double typical = 1;
  // The intercepts place the linear predictor (the response's location,
  // or under a log link its units, move them): their change is always
  // judged against typical, never against their own value.
  bool placedIntercepts = false;
  // out = the standardized form of the parameter vector (or change) x.
  void apply(const double* x, double* out, std::size_t n) const;
  // out = the parameter vector (or change) on the columns' own scale of
  // the standardized x (the inverse of apply).
  void unapply(const double* x, double* out, std::size_t n) const;
  // x = T' x for the map T of unapply (x: the coefficients of a linear
  // function of the parameters on the columns' own scale, which become
  // those of the same function of the standardized parameters).
  void unapply_transposed(double* x, std::size_t n) const;
  // x = A' x for the map A of apply (x: the coefficients of a linear
  // function of the standardized parameters, which become those of the
  // same function of the parameters on the columns' own scale; or a
  // gradient).
  void apply_transposed(double* x, std::size_t n) const;
  // Nothing is centred or scaled.
  bool identity() const;
  // The covariance cov (n x n by rows) of standardized parameters turned
  // into that of the parameters on the columns' own scale, in place.
  void covariance(double* cov, std::size_t n) const;
  // The gradient g (n) and packed Hessian h (lower triangle by rows, or
  // null) of a function of the standardized parameters turned into those
  // with respect to the parameters on the columns' own scale, in place.
  void derivatives(double* g, double* h, std::size_t n) const;
};

// The standardization of the design columns themselves (entry j for
// column j) from the rows, the columns' kinds and the intercept's column,
// which takes the centring only when every row holds 1 there (else
// nothing is centred); `lead` > 0 stands for intercepts outside the design
// (a cumulative model), which always take it. Without either, the
// columns of the first classification take it when they add up to 1 in
// every row (GlimStandard::constant), unless `constant` is false (a
// cumulative model's slopes, whose intercepts alias one of those columns).
GlimStandard glim_column_standard(const GlimRows& rows, const std::vector<int8_t>& kind, int32_t interceptColumn,
                                  std::size_t lead, bool constant = true);
// The rows with every column j as (x - center[j]) / scale[j] (s: per
// column, as glim_column_standard gives it); a column with a centre gets a
// cell in every row.
void glim_standard_rows(const GlimRows& rows, const GlimStandard& s, std::vector<std::size_t>* rowStart,
                        std::vector<int32_t>* cellCol, std::vector<double>* cellVal);
// The standardization of a parameter vector made of `lead` leading
// intercepts and the design columns est, from that of the columns (s); the
// intercepts (the leading ones, or the intercept column) take the centring.
GlimStandard glim_parameter_standard(const GlimStandard& s, const std::vector<int32_t>& est, std::size_t lead,
                                     int32_t interceptColumn);

// The standardization of parameters made of `lead` leading parameters
// (intercepts of a cumulative model, all of which take the centring) and
// the design columns est, from the design's rows (a row counts when its
// entry of `use` is nonzero, every row when `use` is empty), the columns'
// kinds and the intercept's column (-1: none).
GlimStandard glim_standard(const std::vector<std::size_t>& rowStart, const std::vector<int32_t>& cellCol,
                           const std::vector<double>& cellVal, const std::vector<char>& use,
                           const std::vector<int8_t>& kind, int32_t interceptColumn, const std::vector<int32_t>& est,
                           std::size_t lead);
GlimStandard glim_standard(const GlimRows& rows, const std::vector<char>& use, const std::vector<int8_t>& kind,
                           int32_t interceptColumn, const std::vector<int32_t>& est, std::size_t lead);

// The parameters' convergence test: from the last parameter to the first,
// the change d of the standardized parameter, relative to it when it is at
// least 2^-7 times s.typical in size, else relative to s.typical (the
// intercepts always relative to s.typical with s.placedIntercepts);
// converged when no d exceeds tol (a change that is not a number does not
// count). b: the parameters after the step, delta: the step.
bool glim_params_converged(const GlimStandard& s, const double* b, const double* delta, std::size_t n, double tol);

// Whether a link's linear predictor is free of the response's units: the
// logit, probit, complementary log-log and log links (a power link of
// power 0 is the log).
bool glim_link_unitless(int32_t link, double power);
// The size of the linear predictor that a response gives a fit whose link
// carries its units (s->typical, with s->placedIntercepts set): the spread
// (root mean square about their mean, by the frequencies f, null for 1
// each) of the link's values g of the n responses (those that are not
// finite left out), their mean's magnitude when they do not vary, 1 when
// that is 0. A parameter's change is then judged against a size that moves
// with the response's units and not with its location.
double glim_eta_size(const double* g, const double* f, std::size_t n);

// One row of the iteration history: iteration 0 holds the start values.
struct GlimIter {
  int32_t iteration;
  double ridge;
  double logLik;             // minus half the deviance at unit dispersion
  std::vector<double> beta;
  // A scale estimated by maximum likelihood: its estimate at beta (as
  // reported: sigma, the gamma's nu, the negative binomial's k) and the
  // log-likelihood there; NaN otherwise.
  double scale = std::numeric_limits<double>::quiet_NaN();
  double fullLogLik = std::numeric_limits<double>::quiet_NaN();
};

// A covariance of estimates in the standardized parametrization of a fit
// (covariates centred), q x q over the parameters `columns` (positions
// among all the fit's parameters), and the map of those parameters to the
// columns' own scale: the reported covariance is T cov T', T the map of
// toRaw.unapply. Empty when the columns are fitted as they are.
struct GlimStandardCov {
  GlimStandard toRaw;
  std::vector<std::size_t> columns;
  std::vector<double> cov;
};

struct GlimResult {
  // 0 converged; 1 iteration limit; 3 ridge exhausted; 4 Hessian not
  // positive definite; 6 the likelihood could not be evaluated at the
  // start; 7 an observation outside the distribution's range; 8 no usable
  // observation.
  int32_t status = 0;
  int32_t badObservation = -1;   // for status 7
  int32_t iterations = 0;
  int32_t nUsed = 0;             // observations read (frequency-weighted count)
  double freqSum = 0;
  int64_t df = 0;                // residual df: sum of frequencies less nonaliased parameters
  std::vector<double> beta;      // estimates (the last iterate of a fit that stopped), 0 for aliased columns
  std::vector<double> se;        // standard errors, 0 for aliased
  std::vector<int8_t> aliased;   // 1: column linearly dependent on earlier ones
  std::vector<double> cov;       // p x p covariance (scaled)
  GlimStandardCov standardCov;   // the same in the standardized parametrization
  double deviance = 0;           // unscaled
  double scaledDeviance = 0;
  double pearson = 0;
  double scaledPearson = 0;
  double logLik = 0;             // at the final scale
  double scale = 1;              // the scale reported (sigma for the normal, nu for the gamma, k for the
                                 // negative binomial, whose standard error is that of ln k times k)
  double dispersion = 1;         // scale in the variance: phi with Var = phi V(mu) / w
  // The scale estimated by maximum likelihood vanished (a deviance of 0):
  // scale 0 (gamma: missing), criteria at unit scale, standard errors 0 and
  // the log-likelihood missing.
  bool scaleVanished = false;
  // The deviance (or Pearson chi-square) below which the data are fitted
  // exactly: relative to the spread of a response whose deviance has units.
  double vanishingDeviance = 1.1102230246251565e-16;
  // g' H^-1 g at the estimates over |log-likelihood| (over half the scaled
  // deviance for a normal, gamma or inverse Gaussian density; over 1 where
  // that is 0).
  double gradientCriterion = 0;
  // The size of the linear predictor that the convergence test judged the
  // parameters' changes against (GlimStandard::typical).
  double etaSize = 1;
  double scaleSe = 0;
  // The negative binomial's dispersion estimated on its boundary 0 (data
  // no more dispersed than Poisson data; scale shows 1e-10, scaleSe 0).
  bool dispersionOnBoundary = false;
  std::vector<double> scaleCov;  // p covariances of the estimates with the scale (negative binomial), or empty            // standard error of the scale when estimated by maximum likelihood
  std::vector<GlimIter> history;
  // The gradient and the packed Hessian of minus the log-likelihood at the
  // estimates (of a fit that stopped short: at its last iterate) over the
  // estimated columns and, last, the scale estimated by maximum likelihood
  // (sigma, the gamma's nu, the negative binomial's ln k; for the negative
  // binomial only when its fit converged); empty when they cannot be
  // evaluated there.
  std::vector<double> lastGrad, lastHess;
};

// The default link of a distribution.
int32_t glim_default_link(int32_t dist);

// Columns of a design given by rows (row i: cells rowStart[i] ..
// rowStart[i+1]-1) that are linear combinations of earlier ones: a sweep of
// the frequency-weighted X'X in column order; a pivot is swept when it
// exceeds `singular` times its column's diagonal (times 0.0625 when the
// diagonal is not above 0.0625). Rows whose frequency is not positive are
// left out; with `leadingConstant` a column of ones is put before column 0
// (it is swept first and not reported). The fits sweep their standardized
// columns (glim_design_aliasing).
std::vector<int8_t> glim_aliased_columns(const std::vector<std::size_t>& rowStart, const std::vector<int32_t>& cellCol,
                                         const std::vector<double>& cellVal, const std::vector<double>& freq, int32_t p,
                                         bool leadingConstant, double singular = 1.110223024625157e-9);
// The same over a view of the rows; freq and weight null: every one 1
// (the terms are f w x x'). With `standard`, the sweep is that of the
// rows' standardized columns (glim_standard_rows), the same sums to the
// last bit, formed without a copy of the rows where every row holds every
// column. With `ownDiagonal`, a pivot is judged against its column's
// diagonal alone, without the floor (columns that keep the data's units).
std::vector<int8_t> glim_aliased_columns(const GlimRows& rows, const double* freq, const double* weight, int32_t p,
                                         bool leadingConstant, double singular, const GlimStandard* standard = nullptr,
                                         bool ownDiagonal = false);

// The general form of the estimable functions of a design of p columns
// whose aliasing (1: not estimated) is given: the p x p matrix H (by rows)
// with X H = X, column a of an aliased column holding its expression by
// the estimated columns before it, an estimated column's its unit vector,
// and the rows of aliased columns 0. It is formed by a sweep of the
// crossproduct of the columns standardized by their kinds (GlimStandard,
// the intercept column taking the centring), rows counted with the factor
// f w, f rounded down (null: 1; a row whose factor is not positive not at
// all), so that
// neither a covariate's units nor its distance from 0 decide which
// coefficients vanish; `standardH` is that of the standardized columns,
// `h` the same carried back to the columns' own scale (U H U^-1, U the map
// of GlimStandard::unapply).
struct GlimEstimable {
  GlimStandard standard;  // the columns' standardization, the intercept among its intercepts
  std::size_t p = 0;
  std::vector<double> standardH, h;
  // Whether the linear function l (p coefficients on the columns' own
  // scale) is estimable: l' = l' H within tol times the largest
  // coefficient of l, judged on the standardized columns.
  bool estimable(const double* l, double tol) const;
};
GlimEstimable glim_estimable(const GlimRows& rows, const double* freq, const double* weight,
                             const std::vector<int8_t>& kind, int32_t interceptColumn,
                             const std::vector<int8_t>& aliased);

// The standardized design of a problem, formed once for its aliasing sweep
// and its fit (glim_design_aliasing, glim_fit): the columns'
// standardization and the standardized values, n x p by rows. Formed only
// where every row takes part and holds every column; the fit takes the
// values over (once) when they are those of its own rows.
struct GlimDesign {
  GlimStandard columns;
  std::unique_ptr<double[]> values;
  std::size_t n = 0, p = 0;
  const double* source = nullptr;  // the problem's values they stand for
  // Without frequencies and weights, each standardized column's sum of
  // squares (row by row), else empty.
  std::vector<double> squares;
};

// The aliased columns of a problem as its fit finds them: the sweep of the
// standardized columns (GlimStandard) over the rows that take part, with
// their frequencies rounded down and their weights, tolerance `singular`.
// With `keep`, the standardized design is left there for the fit.
std::vector<int8_t> glim_design_aliasing(const GlimProblem& problem, GlimDesign* keep = nullptr);

// Gradient and packed Hessian (lower triangle by rows) over all p design
// columns of half the deviance at beta, the negative log-likelihood at unit
// dispersion up to a constant: the observed information, or the expected
// one with `expected`; the negative binomial's k is scaleValue. False when
// it cannot be evaluated.
bool glim_derivatives(const GlimProblem& problem, const std::vector<double>& beta, std::vector<double>* g,
                      std::vector<double>* h);

// The sandwich inv B inv (n x n by rows) of the full n x n inv (by rows)
// and the packed lower B.
std::vector<double> glim_sandwich(const std::vector<double>& inv, const std::vector<double>& B, std::size_t n);

// Fits the model. Never throws; the status tells whether the estimates are
// estimates.
// With `design` (glim_design_aliasing of the same problem), the fit works on
// the standardized values formed there instead of forming them again.
GlimResult glim_fit(const GlimProblem& problem, GlimDesign* design = nullptr);

// Minus the log-likelihood of a problem as a function of its estimated
// parameters: the columns not aliased (by `aliased`, p entries), in the
// standardized parametrization the fit works in, and last, when the
// problem estimates its scale by maximum likelihood, the scale coordinate
// (sigma for the normal and inverse Gaussian, the gamma's shape nu, ln k
// for the negative binomial). Up to terms free of the parameters; a fixed
// scale's objective is divided by `dispersion` (DSCALE, PSCALE).
class GlimLikelihood {
 public:
  GlimLikelihood(const GlimProblem& problem, const std::vector<int8_t>& aliased, double dispersion = 1);
  ~GlimLikelihood();
  GlimLikelihood(const GlimLikelihood&) = delete;
  GlimLikelihood& operator=(const GlimLikelihood&) = delete;
  bool ok() const;              // false when the problem cannot be evaluated at all
  std::size_t size() const;     // number of coordinates
  bool scaled() const;          // the last coordinate is the scale
  // The objective at x; 1.7976931348623157e308 where it cannot be evaluated.
  double objective(const double* x);
  // Its gradient and packed Hessian (lower triangle by rows) at x, with the
  // expected information of the regression parameters when `expected`.
  bool derivatives(const double* x, bool expected, double* g, double* h);
  // x of the estimates beta (p columns, on their own scale) and the scale
  // as reported.
  void point(const std::vector<double>& beta, double scale, double* x) const;
  // The p columns' parameters (0 where aliased) and the reported scale of x.
  void parameters(const double* x, std::vector<double>* beta, double* scale) const;
  // l with l'x the parameter of design column `column` on its own scale (a
  // column outside 0 .. p-1: the scale coordinate).
  void direction(int32_t column, double* l) const;
  // Why the model cannot be evaluated at x: 1 a mean from its linear
  // predictor, 2 the deviance, 3 a built-in variance or link derivative, 4
  // a variance or link derivative of the caller's functions; 0 none found.
  int32_t failure(const double* x) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
