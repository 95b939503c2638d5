// The fit of the covariance parameters by REML, ML and MIVQUE0 on the dense
// per-subject path: the resumable fit state machine, the convergence test
// with the iteration history, the in-line Newton-Raphson step, the hand-off
// to the ridge-stabilised Newton-Raphson solver with its objective and
// derivative callbacks, the profiled -2 log likelihood, the subject reload,
// MIVQUE0 with the repair of its solution, the default start values and
// bounds, the gradient and Hessian from the per-subject pieces, and the debug
// printers.
//
// Every symmetric matrix is packed by rows of its lower triangle: element
// (i, j), j <= i, at i(i+1)/2 + j. The gradient and the Hessian share one
// augmented packed array: the Hessian's rows, then the gradient row and its
// corner element, so that sweeping the Hessian's pivots turns the gradient
// row into the Newton step.
#pragma once

#include <cstdint>
#include <vector>

#include "numeric/znewrap.h"
#include "remla/rmlcentre.h"
#include "remla/rmlstate.h"

// Codes of the fit state machine (fitState; a negative code asks the driver
// to reload the current subject first).
enum RmlFitState : int32_t {
  kFitStop = 0,
  kFitStart = 1,
  kObjectivePass = 3,
  kObjectiveAssemble = 4,
  kConvergenceCheck = 5,
  kDerivativePass = 6,
  kDerivativeAssemble = 7,
  kNewtonStep = 8,
  kMivqueSolve = 14,
  kSscpPass = 15,
  kRidgeNewton = 16,
  kMomentsSolve = 17,
};

// One nonzero element of a matrix over the random columns.
struct RmlGEntry {
  int32_t row, col;
  double value;
};

// The fit's part of the state of one BY group (held by the procedure main
// for the group, found through RmlState::fit).
struct RmlFit {
  // Position of a pass.
  int32_t subjectIndex = 0;
  int32_t rBlockRunning = 0;
  // The final objective pass has printed the G, V and R tables.
  bool matrixTablesDone = false;
  int32_t nextObsRecord = 0;
  int32_t randomRowLength = 0;  // random-side slots of a "UTDATA" record

  // The current subject's rows (subject reload).
  std::vector<double> xRows, yObs, givenResidual, zBuf, wBuf, record;
  // With zSparse the reload keeps the Z rows as their nonzeros in place of
  // zBuf: row i's columns zCol[zStart[i] .. zStart[i + 1]) and values zVal.
  bool zSparse = false;
  // The derivative pass of the inference wants the pieces apart, as the
  // dense path forms them: those of log|V| (with log|X'V^-1X|) in grad1 and
  // hess1, those of y'P*y in grad2 and hess2. The sparse path otherwise
  // forms the derivatives of the profiled objective as one.
  bool piecesApart = false;
  std::vector<int32_t> zStart, zCol;
  std::vector<double> zVal;
  std::vector<int32_t> rBlockSizes, rBlockRows;
  std::vector<std::vector<uint16_t>> rowFlags;
  std::vector<std::vector<int16_t>> rowPositions;
  std::vector<std::vector<double>> rowData;

  // Parameters: theta has nCovParmsAll values (the residual-scale slot last).
  std::vector<double> theta, thetaOld, lowerBound, upperBound;
  // The in-line iteration (SEQ): the last point it accepted (every value of
  // theta), shown when the iteration stops there.
  std::vector<double> lastIterate;
  std::vector<uint8_t> heldFlags;
  std::vector<int32_t> parmScaleCode, activeIndex;
  std::vector<char> thetaStatus;
  // The default start of the sparse path (every parameter 0.001): the
  // solver first looks for a better common scale of the parameters.
  bool sparseScaleStart = false;
  // The parameters of the last objective evaluation (rmlf).
  std::vector<double> evalTheta;
  // The scale of each parameter while the solver runs (empty otherwise):
  // the solver works on theta_i / solverScale_i.
  std::vector<double> solverScale;
  // While the solver runs on parameters other than the fit's own (the
  // unit-free ones of SP(EXPA), standard deviations of heterogeneous
  // variances, a LOCAL variance's share): its gradient and packed Hessian, scaled,
  // which the convergence test judges (null otherwise).
  const double* solverGradient = nullptr;
  const double* solverHessian = nullptr;
  // Its point and bounds in those parameters (set with its derivatives).
  const double* solverX = nullptr;
  const double* solverLower = nullptr;
  const double* solverUpper = nullptr;
  // SP blocks of the REPEATED statement: per block and coordinate the
  // largest range (max - min) of the coordinate within a subject, and the
  // largest within-subject diagonal sqrt(sum of the ranges squared), over
  // the subjects loaded so far: the units of the distances the start values
  // of the block's parameters are taken in.
  std::vector<std::vector<double>> spRange;
  std::vector<double> spSpan;

  // Objective: accumulators of the pass and the profiled likelihood.
  double objective = 0, prevObjective = 1e15, initialObjective = 0;
  double logDetSum = 0, residQuadSum = 0, objThird = 0;
  int32_t nStar = 0, xRank = 0;
  std::vector<double> xvyCross, xvySwept, beta;
  std::vector<int> sscpCounts;  // pairs per element of the SSCP pass
  std::vector<double> pomBeta;   // LOCAL=POM: the fixed-effect values of the means
  std::vector<double> pomMeans;  // LOCAL=POM: the mean of each row of the loaded subject
  // RANDOM BDATA=: the given random effects, the random columns of every
  // subject in turn (empty without BDATA=).
  std::vector<double> givenRandom;
  // The sparse path with MODRES=: the factor of the equations with the
  // given residuals in the response's places (see rml_sparse_w) and the
  // values it was loaded from.
  std::vector<double> givenFactor, givenValues;
  std::vector<char> xStatusPrev;
  // The fixed columns the sweeps of X'V^-1X keep ('1') and alias ('0'),
  // decided once from X'WX (empty until rml_x_kept has run).
  std::vector<char> xKept;
  // [X y]'V^-1[X y] of the final objective pass before its sweep.
  // Asked for by the inference (not empty): per parameter pair k >= j at
  // k(k+1)/2 + j, the symmetric part of Lc' X'V^-1 V_k V^-1 V_j V^-1 X Lc
  // (packed p x p, Lc the root in xvySwept) accumulated by the derivative pass.
  std::vector<double> xvxSecond;
  // Asked for by the inference (not empty): sum over the subjects of
  // Lc' X'V^-1 r r'V^-1 X Lc (packed p x p), for the empirical covariance.
  std::vector<double> empiricalMiddle;
  std::vector<double> xvyFinal;

  // Derivative pieces (Part of the pass) and the augmented Hessian.
  int32_t hessLen = 0, hessLenAll = 0;
  std::vector<double> grad1, grad2, grad3, hess1, hess2, hess3, xvxDeriv, xvxDerivPacked, covParmInfo;
  std::vector<double> hessian;
  double* gradient = nullptr;
  // The in-line iteration: the gradient and Hessian at the point the last
  // Newton step started from, as they were before the step's sweep turned
  // them into the step and the inverse (the convergence test reads these).
  std::vector<double> stepGradient, stepHessian;
  // The parameters the last step held on a bound (at it, the gradient
  // pointing out of the bounds): the convergence test leaves them out.
  std::vector<char> stepHeld;

  // The ridge-stabilised solver.
  NewtonControl newtonControl{};
  std::vector<double> newtonScratch, newtonReduced;
  double ridgeStart = 0.3125;  // PROC RIDGE=
  bool unitSteps = true;       // PROC STEP= absent or 0: no lengthened steps

  // Iteration history: Iteration, Evaluations, -2 log likelihood, criterion.
  double historyRow[4] = {0, 0, 0, 0};
  int32_t historyOpen = 0;
  int32_t lastCode = 0;    // the code of the ConvergenceStatus table
  int32_t npdSubjects = 0; // matrices found not positive definite in the last pass
  int32_t noStepYet = 0;   // the in-line iteration starts: no Newton step behind the next check
  bool covParmsShown = false;  // the CovParms table of the fit was made
  // The method of moments' components make V not positive definite (its
  // final pass found it so): no likelihood exists.
  bool momentsVNotPd = false;

  // Work of the per-subject steps.
  std::vector<double> work1, work2, work3, work4, dWork, gWork;
  // Work of a subject's pieces from its cross-products (fits without
  // REPEATED), kept so that the passes reuse it: L_G' Z'WZ and L_G'
  // Z'W[X y], M's root, U (and U by columns) and T; the derivative pass's
  // A, Z'V^-1[X y], u and F, per parameter H_k, w_k and N_k, and a row of
  // sums.
  struct CrossWork {
    std::vector<double> lgs, lgb, L, U, Ut, T, A, zv, u, um, F, row;
    // H_k, w_k and N_k of every parameter k one after another, from hwnAt[k].
    std::vector<double> hwn;
    std::vector<size_t> hwnAt;
    // Places in a subject's packed cross-products [X Z y]'W[X Z y]: of
    // [X y]'W[X y] by the packed (a, b) of its p + 1 columns (xyAt), and per
    // random column a the q elements of Z'WZ and the p + 1 of Z'W[X y] in
    // its row (zAt, q + p + 1 per column).
    std::vector<long> xyAt, zAt;
    // An objective pass keeps each subject's L_G' Z'WZ, M's root and U in
    // kept, subject after subject (keptCount of them), formed with the root
    // keptRoot of G and the pivot tolerance keptTol; a derivative pass at
    // the same G (the solver asks for the derivatives where it evaluated the
    // objective) takes them from there instead of forming them again.
    std::vector<double> kept, keptRoot;
    double keptTol = 0;
    int32_t keptCount = 0;
    bool keeping = false;  // the current objective pass keeps the pieces
    bool useKept = false;  // the current derivative pass takes them
  } cross;
  // Models with RANDOM and REPEATED whose G is used through its inverse (G
  // positive definite, or diagonal with variances bounded at 0, or absent):
  // the R path, decided at the first subject of each objective pass (the
  // derivative pass follows at the same parameters). Each R block of the
  // subject is factored alone; the random effects are absorbed from the
  // subject's [X Z y]'R^-1[X Z y] as without REPEATED, and the R-side
  // derivative pieces are corrected for them.
  bool mixedRPath = false;
  struct MixedBlock {
    int index = 0;                  // the block's number within the subject
    int m = 0, off = 0;             // its rows: off .. off + m - 1 of the subject
    std::vector<double> L;          // R's lower root, packed
    std::vector<int32_t> cols;      // the random columns its rows touch, ascending
    std::vector<double> rows;       // K [X Z_cols y (m)]: m rows of width
    int width = 0;
  };
  struct MixedWork {
    std::vector<MixedBlock> blocks;
    int nBlocks = 0;
    // The subject's [X Z y]'R^-1[X Z y] (packed, order p + q + 1) and, with
    // MODRES=, Z'R^-1m and m'R^-1m in the current subject's slot.
    std::vector<double> cross, given;
    std::vector<char> seen;  // random columns met while listing a block's
  } mixed;
  // Fits without REPEATED: the lower root of G (q x q by rows) and the
  // derivatives of G (full q x q per parameter) at the current parameters.
  std::vector<double> gRoot;
  // Signs of a diagonal G with a negative variance (G = L_G diag(gSign)
  // L_G'), or of the pivots of an indefinite G whose signed root is
  // gFactor, and the pivot signs of the then indefinite M; empty otherwise.
  std::vector<double> gSign, mSign, gFactor;
  // PARMS PNUMDER: central-difference gradients and packed Hessians of the
  // objective, logDetSum, residQuadSum and objThird (in that order) at the
  // start point, over its first numDerivCount parameters.
  int numDerivCount = 0;
  std::vector<double> numGrad[4], numHess[4];
  // The change of the fixed columns' parametrization the fit ran on
  // (remla/rmlcentre.h), with its references that the fit aliases replaced
  // by the kept columns they equal (set by the inference).
  RmlCentring centring;
  // The data pass left the group's "UTRAW" record swept over these fixed
  // columns ('1'); empty when it is unswept.
  std::vector<char> rawStatus;
  std::vector<std::vector<double>> dG;
  // The rows where each dG has a nonzero, and the nonzero elements of the
  // second derivatives of G by parameter pair (k(k+1)/2 + l; empty when none).
  std::vector<std::vector<int32_t>> dGRows;
  std::vector<std::vector<RmlGEntry>> d2G;
  // The final pass of the mixed-model equations: the random-effect solution
  // and the diagonal of its block of the inverse (prediction-error
  // variances), one value per random-effect column of the equations.
  std::vector<double> randomSolution, randomPev;
  // The matrices the tests, CONTRAST, ESTIMATE and LSMEANS keep for the
  // PRIOR sampler, by kind (RmlPriorKept): one matrix per tested effect,
  // slice, contrast, estimate, LS-mean or difference, its rows of p values;
  // beside each, the rows of its random part over the random-effect columns
  // of every subject in turn (subjects x q values a row; empty without one).
  std::vector<std::vector<double>> priorKept[8], priorKeptRandom[8];
};

// The fit state machine: performs the step of fitState and returns the code
// of the next one (0 when the fit is over).
int rmlseq(RmlState* s);
// Convergence test and iteration-history row (codes: see the definition).
int rmlc(RmlState* s);
// One in-line Newton-Raphson step; 0, or 1 when no admissible step exists.
int rmlstep(RmlState* s);
// The ridge-stabilised Newton-Raphson fit; 0 when the fit may go on to its
// final pass.
int rmlnrp(RmlState* s);
// Objective callback: one objective pass; returns the objective.
double rmlf(RmlState* s);
// Derivative callback: one derivative pass; returns 0.
int rmlgh(RmlState* s);
// Profiled -2 (restricted) log likelihood closing an objective pass.
int rmll(RmlState* s);
// MODEL MODRES=: the given residuals m take the place of y - X b, so that
// the quadratic form of the objective is m'V^-1 m on every path (RANDOM
// BDATA= adds the given random effects' u'G^-1 u to it, as to y'Py): y'Py
// and the corrections of its derivatives for the change of b leave it.
bool rml_given_residuals(const RmlState* s);
// The fixed columns the fit keeps ('1') or aliases ('0'): the sweep of the
// group's X'WX in column order, once per BY group. X'V^-1X has the same
// dependent columns for every positive definite V, but its entries carry
// the rounding of the absorbed random effects, which can leave an aliased
// column a pivot above the relative tolerance; the decision is therefore
// made on X'WX, whose entries have the scale of the columns themselves.
// All '1' when the group keeps no X'WX.
const std::vector<char>& rml_x_kept(RmlState* s);
// The data pass's shift of the response that the estimate of fixed column j
// carries back: the shift for a kept column among those whose sum is the
// constant 1 (the intercept, or under NOINT the first effect's columns),
// else 0. X c = 1 for this vector c, so b + shift c fits y where b fits y
// less the shift.
double rml_column_shift(RmlState* s, int j);
// Zeroes row and column j of the packed matrix of order n for every column
// j < p that rml_x_kept aliases.
void rml_zero_aliased(RmlState* s, double* a, int n);
// Rows of the current subject from "UTDATA".
void rmlload(RmlState* s);
// The unit of distance of SP block b for its start values: a quarter of the
// largest within-subject extent of its coordinates (coordinate k alone when
// k >= 0), 1 when the coordinates do not vary.
double rml_sp_unit(const RmlState* s, int b, int k);
// MIVQUE0 equations and their solution.
int rmlmvq(RmlState* s);
// The coordinates of the columns of the RANDOM TYPE=SP blocks, from the
// subject utility file; 1 (after message 337/238) when subjects fitted one
// at a time give a column different coordinates.
int rml_g_coordinates(RmlState* s);
// REPEATED SSCP: the residual cross-products of the loaded subject (at the
// last subject, the estimate of R).
void rml_sscp_accumulate(RmlState* s);
// Repairs the covariance parameters block by block.
void rmlrps(RmlState* s);
// The repair of an FA, UN@AR, UN@CS, UN@UN or ARMAH block (th its first
// parameter, F the variance floor of rmlrps); false for other types.
bool rml_repair_block(RmlState* s, RmlCovBlock* b, double* th, double F);
// The scale code of each covariance parameter by structure: 1 proportional
// to the residual variance, 2 to its square root, 0 free of scale (count
// codes, 1 for those no block holds).
void rml_scale_codes(const RmlState* s, int32_t* codes, size_t count);
// The smallest ridge found that makes the block positive definite (0 when
// it already is), times 1.05. relative, when given, receives it divided by
// the block's largest diagonal element (by the data's variance scale when
// none is positive): the ridge without the units of the variances.
double ridgit(RmlState* s, const RmlCovBlock* b, double start, int debug, double* relative = nullptr);
// 0 when the symmetric tridiagonal matrix (d, e) is positive definite with
// every pivot above 1.053671212772351e-8 x scale.
int chodect2(int n, const double* d, const double* e, double* out1, double* out2, double scale);
// Default start values.
int rmlset(RmlState* s);
int ThetaInit(const RmlCovBlock* b, double* theta);
// Gradient and Hessian from the pieces.
int rmld(RmlState* s);
// Per-subject objective and derivative pieces of the dense path, and the
// closing step of the derivative pass.
int rmlq(RmlState* s);
int rmlqd(RmlState* s);
void rmlqd_end(RmlState* s);
// Fit initialisation of a BY group (start values, bounds, work arrays):
// 0 to fit, 1 to skip the group.
int rmlint(RmlState* s);
int ThetaBound(RmlState* s);
// The tables of the fit: ConvergenceStatus with its log line, the
// covariance parameters, the fit statistics.
void rmltsta(RmlState* s, int code);
void rmloutc(RmlState* s);
void rml_fit_statistics(RmlState* s);
// -2 (residual) log likelihood of the fit with its constant: an infinity
// when the likelihood is unbounded (a residual variance of 0 marks the
// objective with -DBL_MAX), so that the tables show it as missing with a
// warning rather than as a number.
double rml_m2_likelihood(const RmlState* s);
// The free covariance parameters of the fit: those not at a bound nor held,
// and the profiled residual variance.
int rml_free_parameters(const RmlState* s);
// The natural sizes of the first q covariance parameters when nothing better
// is known: the data's variance scale for a variance or covariance, its root
// for a parameter in the units of a standard deviation, 1 for the others
// (and for the ratios to a profiled residual variance).
std::vector<double> rml_natural_scales(const RmlState* s, int q);
// The likelihood criteria of the fit: Fc (-2 log likelihood with its
// constant), d (the free covariance parameters, with the fixed-effect rank
// unless the likelihood is restricted), AIC, AICC, HQIC, BIC and CAIC; the
// sample size of BIC, HQIC and CAIC is the number of subjects (of the fit,
// else the most levels of a SUBJECT= effect), else the columns of the
// coarsest random effect, else the likelihood's count.
struct RmlCriteria {
  double fc, d, aic, aicc, hqic, bic, caic;
};
RmlCriteria rml_criteria(const RmlState* s);
// The tables of a usable fit: the covariance parameters on their natural
// scale and the fit statistics.
void rml_fit_tables(RmlState* s);
// Debug printers of a vector, a row-major matrix and a packed symmetric matrix.
void rmlpvd(const char* label, const double* v, int n);
void rmlprec(const char* label, const double* a, int rows, int cols);
void rmlpsym(const char* label, const double* a, int n);

