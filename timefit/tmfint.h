// The record of one TIMEFIT or DOSRES run (TmfProc) and the steps that
// share it: the statement pass, the model set-up, the data pass into the
// scratch file, the likelihood, the Newton fit, the starting values, the
// back-transformation and the covariance step with its tables.
//
// One parametrisation serves both procedures: an observed (for lifetimes
// the log of the) response y and a linear predictor eta give the
// standardized residual z = (y - eta) / sigma, and the probability of what
// was observed is a density, tail or interval probability of a standard
// distribution at z. DOSRES works with y = 0 (events/trials) or with the
// cumulative probabilities of an ordered class response.
//
// Parameter positions: the design columns of the model (intercept first),
// the scale and the gamma shape (TIMEFIT), the natural response rate C
// (DOSRES OPTC), the extra intercepts of an ordered response of three or
// more levels.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "classlib/zlevrgi.h"
#include "frame/dsserv.h"
#include "frame/records.h"
#include "frame/stmtrec.h"

// Message set of the module (texts in host/messages/325.msg).
constexpr int kTmfSet = 325;

// Distribution slots: minus the log probability for a request code (0
// density, -1 upper tail, -2 lower tail, -3 interval by midpoint and
// half-width) and its derivatives (numeric/zcumlink.h); the preparation of
// the gamma shape record; the standardized quantile.
using TmfNegLog = int32_t (*)(int32_t request, const double* x, const void* parms, double* out);
// A distribution's value and derivatives in one call, each as its two slots
// give them (the value's result returned).
using TmfNegLogBoth = int32_t (*)(int32_t request, const double* x, const void* parms, double* value, double* out);
// The value and the two derivatives of the point requests at n points
// (x = {z[i], 0}), each as the one-call slot gives them (the value 0 where
// its result is not 0).
using TmfNegLogMany = void (*)(int n, const int32_t* request, const double* z, double* value, double* d1, double* d2,
                               int32_t* rc);
using TmfPrep = int32_t (*)(const double* shape, double* record);
using TmfQuantile = int32_t (*)(double* out, double p, const double* shape);

// Procedure kinds.
enum : uint8_t { kTmfTimefit = 0, kTmfDosres = 1, kTmfUnknown = 255 };

// Response forms.
enum : uint8_t { kFormSingle = 0, kFormCensored = 1, kFormInterval = 2, kFormEvents = 3, kFormClass = 4 };

// Distribution codes.
enum : int32_t { kDistWeibull = 0, kDistGamma = 1, kDistExponential = 2, kDistNormal = 3, kDistLogistic = 4 };

// Observation record: entries of 12 bytes, a double and a 32-bit integer
// (the layout of the scratch file; doubles are unaligned, so every access
// goes through memcpy). Entries 0..E-1 hold the effects (value, level
// offset), entry E the observation code in its integer, then the response
// block (y1 at +0, class level at +8, y2 at +12, count at +24), then the
// offset, the weight and the AGGREGATE= values where present.
constexpr int kRecEntry = 12;

inline double rec_double(const uint8_t* rec, int byteOffset) {
  double d;
  std::memcpy(&d, rec + byteOffset, sizeof d);
  return d;
}
inline void rec_set_double(uint8_t* rec, int byteOffset, double d) { std::memcpy(rec + byteOffset, &d, sizeof d); }
inline int32_t rec_int(const uint8_t* rec, int byteOffset) {
  int32_t v;
  std::memcpy(&v, rec + byteOffset, sizeof v);
  return v;
}
inline void rec_set_int(uint8_t* rec, int byteOffset, int32_t v) { std::memcpy(rec + byteOffset, &v, sizeof v); }

// Offsets of the response block inside its first entry.
enum : int { kRespY1 = 0, kRespLevel = 8, kRespY2 = 12, kRespCount = 24 };

// One of the ancillary or threshold parameters (scale, shape, _C_): the
// variable that names its OUTEST= column and its table row.
struct TmfAncillary {
  HostVarDescriptor desc;      // name and label
  char name[9];                // name, NUL-terminated
  char label[41];              // label, NUL-terminated
  char rightName[9];           // the name right-justified in 8 characters
};

// The INEST= data set and the values of its PARMS observation.
struct TmfInest {
  void* ds = nullptr;          // the data set
  void* readList = nullptr;    // read list of the parameters (and _TYPE_)
  int32_t nVars = 0;           // variables of the data set
  bool hasType = false;        // a _TYPE_ variable exists
  char type[9] = {};           // its value in the current observation
  int32_t count = 0;           // parameters
  double* values = nullptr;    // their values (missing where absent)
};

// The OUTEST= data set: its write list, the value buffer (the response
// variable's slot 0, then the parameters), the texts of _NAME_ and _TYPE_,
// and the run model's parameter names the groups' parameters are matched
// to.
struct TmfOutest {
  void* write = nullptr;
  double* values = nullptr;
  const char** names = nullptr;     // the model's parameter names and labels:
  const char** labels = nullptr;    // a group's parameters are matched on both
  const char** varNames = nullptr;  // the parameters' variables (made unique)
  int32_t parmCount = 0;       // numeric variables after the response
  bool hasScale = false;       // _SCALE_
  bool hasShape = false;       // _SHAPE1_
  char name[32] = {};
  char type[8] = {};
};

// One OUTPUT statement: its data set and write list, its number of
// quantile levels, whether it asks for standard errors, and the number of
// its CONTROL variable in the input data set (0 none).
struct TmfOutput {
  ParsedStatement* statement = nullptr;
  void* ds = nullptr;
  void* write = nullptr;
  int32_t quantiles = 0;
  int32_t controlVar = 0;
  bool wantStd = false;
};

struct TmfProc {
  // Output tables.
  void* otbRoot = nullptr;
  void* otbManager = nullptr;

  // Options and statement values.
  double alpha = 0.05;
  double missingValue = 0;
  double convergeCrit = 1e-8;
  double convgCrit = 1e-4;
  double singularTol = 1e-12;
  double interceptValue = 0;   // INTERCEPT=, missing when not given
  double scaleValue = 0;       // SCALE=, missing when not given (1 with NOSCALE)
  double shape1Value = 0;      // SHAPE1=, missing when not given
  double shape2Value = 0;
  double hprob = 0.1;
  double naturalRate = 0;      // DOSRES C= clamped to [0, 0.999], missing when not given
  double criticalValue = 0;    // the normal quantile of 1 - alpha/2, or the t value under heterogeneity
  int32_t heterogeneityDf = 0; // degrees of freedom of that t value; 0 without heterogeneity

  // Fit state.
  double logLikelihood = 0;
  double ridge = 0;
  double uncensoredCount = 0;  // weighted count of exact observations

  // Data-pass statistics of the BY group.
  double controlResponders = 0;
  double controlSubjects = 0;
  double controlObservations = 0;
  double eventTotal = 0;
  double trialTotal = 0;
  double cStartMax = 0;
  double cStartRate = 1;
  double sumWeights = 0;
  double responseMean = 0;
  double responseStd = 1;
  double responseMin = 0;
  double responseMax = 0;
  double offsetMean = 0;
  double offsetResidualSS = 0;
  double lagrangeStats[4] = {};

  // Arrays of the BY group (group pool).
  double* levelCounts = nullptr;   // class response: weighted count per level
  double* gradient = nullptr;      // parmCount + 1
  double* hessian = nullptr;       // packed, order parmCount + 1
  // The Hessian (packed, order parmCount) and gradient at the solution in
  // the centred and scaled metric of the fit, kept before they are brought
  // to the covariates' units (null without centring).
  double* centredHessian = nullptr;
  double* centredGradient = nullptr;
  // The covariance of the estimates in that metric (packed, order
  // parmCount; scaled with the covariance by the heterogeneity factor) and
  // the estimates there: the post-fit quantities of design rows are formed
  // from them (null without centring).
  double* centredCov = nullptr;
  double* centredEstimates = nullptr;
  double* estimates = nullptr;     // parmCount + 1
  double* prevEstimates = nullptr; // the solver's previous point
  double* solverVector = nullptr;  // the solver's reduced vector
  double* xpxCopy = nullptr;       // least-squares X'X, p(p+1)/2
  double* covCentre = nullptr;     // per parameter: centre of its covariate
  double* covScale = nullptr;      // per parameter: half range of its covariate
  // per parameter: the column its centre is taken through, x* = (x - c x_m)
  // / s: 0 (the intercept) for a continuous effect, the same levels' column
  // of the CLASS effect for an effect that crosses it with covariates
  int32_t* covMargin = nullptr;
  double* effectSum = nullptr;     // DOSRES: weighted means of the continuous effects
  double* shiftValues = nullptr;   // DOSRES: first value of each parameter's covariate
  double* stdErrors = nullptr;
  double* lowerLimits = nullptr;
  double* upperLimits = nullptr;
  double* znewrapWork = nullptr;   // the solver's work area
  int32_t* parmMap = nullptr;      // per parameter: its index, -1 when aliased
  char* parmStatus = nullptr;      // '1' free, '*' aliased, 'C' fixed
  void** parmNameTexts = nullptr;  // text handles of the parameter names
  char** parmNames = nullptr;      // the names (NUL-terminated)
  int32_t* levelOrder = nullptr;   // class response: position -> level index
  int32_t* levelPosition = nullptr;// class response: level index -> position, -1 dropped

  // Statement-level values (task pool).
  double* censorValues = nullptr;
  double* initialValues = nullptr;
  TmfAncillary* ancillaryParms = nullptr;  // five records
  TmfInest* inestRecord = nullptr;

  // Statements.
  ParsedStatement* procStatement = nullptr;
  ParsedStatement* modelStatement = nullptr;

  // Variables.
  HostVarDescriptor* weightDesc = nullptr;
  HostVarDescriptor* responseDesc = nullptr;
  HostVarDescriptor* response2Desc = nullptr;
  HostVarDescriptor* censorDesc = nullptr;
  HostVarDescriptor* offsetDesc = nullptr;
  HostVarDescriptor** aggregateDescs = nullptr;  // the AGGREGATE= variables (aggregateCount)

  // Model and data source.
  LevModel* levModel = nullptr;        // the run's model (levels over all BY groups)
  LevRegistry* levRegistry = nullptr;  // its registry
  LevModel* groupModel = nullptr;      // the BY group's model (the run's without BY variables)
  LevRegistry* groupRegistry = nullptr;
  LevDataSource* source = nullptr;
  LevVar* respVars = nullptr;          // the registry's response variables
  int32_t nRespVars = 0;
  int32_t respAt[4] = {-1, -1, -1, -1};  // positions of response, second, censor, offset

  // Records.
  uint8_t* recordBuffer = nullptr;
  uint8_t* xdataRecord = nullptr;      // XDATA=: one entry per effect (value, level offset)
  void* dataSet = nullptr;
  void* xdataSet = nullptr;
  void* outestSet = nullptr;
  TmfOutest* outest = nullptr;         // OUTEST= (task pool)
  TmfOutput* outputs = nullptr;        // the OUTPUT statements after the model (task pool)
  int32_t outputDefined = 0;
  double* outBuffer = nullptr;         // OUTPUT values: 0 predicted, 1 standard error, 2 linear predictor,
                                       // 3 distribution function, 4 censoring code, 5 _PROB_,
                                       // 6 standardized and 7 Cox-Snell residual
  char* levelText = nullptr;           // _LEVEL_ of a class response
  int32_t levelLength = 0;
  void* scratchFile = nullptr;
  HostMemHandler* groupPool = nullptr;

  int32_t doseEffect = -1;
  int32_t doseParmIndex = -1;
  int32_t finalCode = 0;
  int32_t censorValueCount = 0;
  int32_t maxIter = 50;
  int32_t iteration = 0;
  int32_t variableCount = 0;
  int32_t byCount = 0;
  int32_t weightCount = 0;
  int32_t aggregateCount = 0;
  int32_t offsetCount = 0;
  int32_t initialCount = 0;
  int32_t modelCount = 0;
  int32_t outputIndex = -1;
  int32_t fitCode = 0;
  int32_t outputCount = 0;
  int32_t plotCount = 0;
  int32_t orderCode = 2;
  char orderLetter = 'M';
  int32_t recordsPerChunk = 0;
  int32_t distCode = 0;
  int32_t parmCount = 0;
  int32_t freeParmCount = 0;
  int32_t estimableRegCount = 0;
  int32_t ancThreshCount = 0;
  int32_t recordEntries = 0;
  int32_t nEffects = 0;            // E
  int32_t codeEntry = 0;
  int32_t responseEntry = 0;       // first AGGREGATE= entry
  int32_t weightEntry = 0;
  int32_t offsetEntry = 0;
  int32_t ancillaryCount = 0;
  int32_t thresholdCount = 0;
  int32_t effectNameWidth = 0;
  int32_t parmNameWidth = 0;
  int32_t nameLen = 20;
  int32_t responseClassIndex = -1;
  int32_t responseLevels = 1;
  int32_t upperTailCount = 0;
  int32_t lowerTailCount = 0;
  int32_t intervalCount = 0;
  int32_t reversedIntervalCount = 0;
  int32_t exactCount = 0;
  int64_t recordCount = 0;
  int64_t observationsRead = 0;
  int64_t missingValueCount = 0;
  int64_t observationsRejected = 0;
  int64_t eventsRejected = 0;
  int64_t doseRejected = 0;        // class response: doses that cannot be transformed
  int32_t convergenceStatus = 0;   // Status of the ConvergenceStatus table

  // Distribution slots.
  TmfPrep distPrep = nullptr;
  TmfQuantile distQuantile = nullptr;
  TmfNegLog distNegLog = nullptr;
  TmfNegLog distDeriv = nullptr;
  TmfNegLogBoth distBoth = nullptr;  // or null: the two slots are called
  TmfNegLogMany distMany = nullptr;  // or null: the one-call slot is called point by point

  char modelLabel[257] = {};
  char distLabel[13] = {};
  char statusText[13] = {};
  char dataSetName[258] = {};
  char dataSetLabel[257] = {};

  uint8_t procKind = kTmfTimefit;
  bool tablesOn = true;
  uint8_t responseForm = 0;
  bool stopFlag = false;
  bool groupSkipped = false;     // the data pass set the BY group aside with a WARNING (a class response of one level)
  bool oneSided = false;         // every lifetime of the BY group is censored on the same side: no maximum
  bool estimateC = false;
  // The estimated natural response rate rests on its bound 0 or 1, where
  // the likelihood still rises outward: the fit holds it there.
  bool cAtBound = false;
  bool noInt = false;
  bool thresholdsPresent = false;
  bool scaleDeviance = false;
  bool scalePearson = false;
  bool noScale = false;
  bool noShape1 = false;
  bool noShape2 = false;
  bool censorPresent = false;
  bool aggregateByVars = false;
  bool aggregateAll = false;
  bool offsetPresent = false;
  bool converged = false;
  bool logResponse = true;
  uint8_t doseTransform = 0;       // 0 none, 1 LOG/LN, 2 LOG10
  bool inverseCl = false;
  bool alwaysOne = true;
  bool debugFlag = false;
  bool gammaShape = false;
  bool corrB = false;
  bool covOut = false;
  bool covB = false;
  bool itPrint = false;
  bool lackFit = false;
  bool inMemory = true;
  bool plotLabelGiven = false;
  bool plotsOn = false;             // the graphics of the plots started
  bool xdataGiven = false;
  // The model was fitted: the estimates are where the solver stopped,
  // converged or not (not after an events/trials response without a
  // choice of outcome, whose zero estimates stand for no fit).
  bool modelFitted = false;

  // The points of the last evaluations of the likelihood (0) and of its
  // derivatives (1), whose results stand while they are valid.
  double* likCacheKey[2] = {nullptr, nullptr};
  bool likCacheValid[2] = {false, false};
  double likCacheValue = 0;        // the log-likelihood at likCacheKey[0]
  // Derivatives formed with the log-likelihood at likShadowKey (the pass
  // that forms one forms both where that costs little), held apart from
  // the gradient and Hessian the solver works with until they are asked for.
  double* likShadowKey = nullptr;
  double* likShadowGradient = nullptr;
  double* likShadowHessian = nullptr;
  bool likShadowValid = false;
  // The records of an events/trials response that carry a count, and their
  // packed copy for the likelihood passes (covariates, response, count and
  // code of each; whole when ready).
  int64_t activeRecords = 0;
  double* fitPacked = nullptr;
  int64_t fitPackedCount = 0;
  int64_t fitPackedRepeats = 0;    // parts with the covariates of the part before of their code
  bool fitPackedReady = false;
  // The least-squares start's X'X of such a response, summed by the data
  // pass over every record as the start's pass would (packed, order of the
  // effects); null when the start makes its own pass.
  double* startCross = nullptr;

  // The solver's work record while the fit runs (NewtonWork*).
  void* solverWorkRecord = nullptr;
  void* iterTable = nullptr;       // IterHistory while it is open
  void* iterOpen = nullptr;
  double* iterCells = nullptr;     // its value cells
};

// The statement pass (tmfmain.cc).
int tmfrint(TmfProc* proc);
int tmfrmod(TmfProc* proc, ParsedStatement* model);

// Model set-up (tmfrprm.cc).
void tmfrprm(TmfProc* proc, ParsedStatement* model);
double gparm(const ParsedStatement* st, int slot, double dflt);
// Standardized quantiles.
int32_t tmfrqlg(double* out, double p, const double* shape);
int32_t tmfrqwb(double* out, double p, const double* shape);
int32_t tmfrqnm(double* out, double p, const double* shape);
int32_t tmfrqgt(double* out, double p, const double* shape);
int32_t tmfrqgm(double* out, double p, const double* shape);
// The Gompertz (maximum extreme value) distribution through the minimum
// extreme-value routines at -z.
int32_t tmfrlgt(int32_t request, const double* x, const void* parms, double* out);
int32_t tmfrwgt(int32_t request, const double* x, const void* parms, double* out);

// Data pass (tmfrdta.cc): 0 when records were made; with the stop flag set,
// 1 when the BY group has no usable data and 1008 when its class response
// has fewer than two levels.
int tmfrdta(TmfProc* proc, ParsedStatement* model);
// Calls fn on every record of the group in file order (in memory, or read
// back chunk by chunk from the scratch file).
template <class Fn>
void tmf_each_record(TmfProc* proc, Fn fn);

// Likelihood (tmfrlik.cc): derivatives 0 the log-likelihood, 1 the
// gradient and packed Hessian of its negative. Returns 0.
int tmfrlik(TmfProc* proc, int derivatives);
// The least-squares slots of the starting values.
int32_t zlnull(int32_t request, const double* x, const void* parms, double* out);
int32_t zwnull(int32_t request, const double* x, const void* parms, double* out);

// Starting values (tmfrls.cc).
void tmfrls(TmfProc* proc);

// Fit (tmfrfit.cc): 0, or 1 when storage cannot be had.
int tmfrfit(TmfProc* proc);

// Compaction and back-transformation (tmfrxpm.cc).
void tmfrxpm(double* x, const char* status, int n, double* h);
void tmfrxup(TmfProc* proc);

// Covariance, convergence status, Wald limits (tmfrcov.cc), and the
// parameter-estimates table (tmfrprt.cc).
void tmfrcov(TmfProc* proc);
void tmfrprt(TmfProc* proc);

// The ModelInfo factoid, the ClassLevels, ParmInfo and ResponseProfile
// tables and, on ITPRINT, LastGrad and LastHess (tmfrhan.cc).
void tmfrhan(TmfProc* proc);

// DOSRES goodness of fit over the subpopulations and the heterogeneity
// adjustment of the covariance (tmfrgof.cc).
void goodfit(TmfProc* proc);

// DOSRES tolerance distribution and dose tables with fiducial limits
// (tmfrpro.cc).
void tmfrpro(TmfProc* proc);

// OUTEST= (tmfrest.cc): the variables, once for the run; a BY group's
// PARMS and COV observations.
void setest(TmfProc* proc);
void tmfrest(TmfProc* proc);

// OUTPUT (tmfrout.cc): the variables of every OUTPUT statement, once for
// the run; a BY group's observations of one statement (returns 0).
void setout(TmfProc* proc);
int tmfrout(TmfProc* proc, TmfOutput* output);

// The Type3Analysis table (tmfss3.cc): returns 0.
int tmfss3(TmfProc* proc);

// The procedure main of both procedures (tmfmain.cc): ends through xexit
// with the largest code of the BY groups.
[[noreturn]] void tmfmain();

// Pieces of the record helpers shared by the files.
namespace tmf {
// Reads records chunk by chunk when they are not in memory.
// The likelihood's derivative pass gathers the records' terms in blocks of
// kCrossBlock and adds each block's crossproducts as dot products of four
// running sums (block_dot): the crossproduct of a pass is fixed by that
// order to the last bit.
constexpr int kCrossBlock = 64;
inline double block_dot(const double* a, const double* b, int n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int r = 0;
  for (; r + 4 <= n; r += 4) {
    s0 += a[r] * b[r];
    s1 += a[r + 1] * b[r + 1];
    s2 += a[r + 2] * b[r + 2];
    s3 += a[r + 3] * b[r + 3];
  }
  for (; r < n; ++r) s0 += a[r] * b[r];
  return (s0 + s1) + (s2 + s3);
}

// X'WX of single-column effects (packed lower triangle of order E) summed
// as the derivative pass of the least-squares start sums it over the
// records: each record's row x with its weight w (the second derivative
// of the start's slot being 1), blocks of kCrossBlock records in order.
class CrossBlocks {
 public:
  CrossBlocks(int E, double* H) : E_(E), H_(H), x_(static_cast<size_t>(E) * kCrossBlock), wx_(kCrossBlock) {}
  void add(const double* x, double w) {
    for (int e = 0; e < E_; ++e) x_[static_cast<size_t>(e) * kCrossBlock + n_] = x[e];
    w_[n_] = w;
    if (++n_ == kCrossBlock) flush();
  }
  // Adds the last, partial block.
  void finish() {
    if (n_ > 0) flush();
  }

 private:
  void flush() {
    for (int a = 0; a < E_; ++a) {
      const double* xa = x_.data() + static_cast<size_t>(a) * kCrossBlock;
      for (int r = 0; r < n_; ++r) wx_[r] = w_[r] * xa[r];
      double* row = H_ + static_cast<size_t>(a) * (a + 1) / 2;
      for (int c = 0; c <= a; ++c) row[c] += block_dot(wx_.data(), x_.data() + static_cast<size_t>(c) * kCrossBlock, n_);
    }
    n_ = 0;
  }
  int E_;
  double* H_;
  std::vector<double> x_, wx_;
  double w_[kCrossBlock] = {};
  int n_ = 0;
};

struct RecordReader {
  TmfProc* proc;
  int64_t left = 0;
  explicit RecordReader(TmfProc* p);
  // The next chunk: its first record and the number of records, 0 at the end.
  int next(const uint8_t** first);
};
// A block of n zeroed doubles (or bytes) from the group pool; ends the run
// when memory is short.
// The first column of the CLASS effect before effect e whose levels are
// e's (e crossing covariates with them), or -1 when the model has none.
int class_margin(const LevModel* lev, int e);
double* group_doubles(TmfProc* proc, size_t n);
void* group_bytes(TmfProc* proc, size_t n);
// The effect's name as the tables show it (with Ln( or Log10( for the dose).
const char* effect_name(const TmfProc* proc, int e);
// The general form of the estimable functions of the design in the
// covariates' own units (p x p by rows: row i is e_i plus the coefficients
// of the aliased columns that column i helps express; rows of aliased
// columns are 0) and the aliased columns.
std::vector<double> estimable_basis(const TmfProc* proc, std::vector<int8_t>* aliased);
// The positions of the estimated parameters in the order of the iteration,
// covariance and last-iteration tables: the intercept, the extra
// intercepts of an ordered response, then the others in position order.
std::vector<int> parameter_order(const TmfProc* proc);
// A table of a matrix over the estimated parameters in that order (the
// Variable column names the rows; cell(i, j) gives the value at positions
// i, j): CovB, CorrB, LastHess. With a title, the table carries it as its
// template variable "Title", and its headings' justification "Hjust" = 'r'.
void parameter_matrix(TmfProc* proc, const char* name, void* label, const char* templ,
                      const std::function<double(int, int)>& cell, void* title = nullptr);
// A row a of coefficients of the first n parameters, given in the
// covariates' units, in the fit's centred metric: a*_0 = a_0,
// a*_j = (a_j - a_0 c_j) / s_j for the regression columns j >= 1, the
// others as they are, so that a'b = a*'b* and a'Va = a*'V*a*.
void to_centred(const TmfProc* proc, const double* a, double* out, int n);
// The covariance a'Vb of two linear functions of the first n estimates
// (rows in the covariates' units, or with `centred` already in the fit's
// metric): from the centred covariance when the fit has one, where a
// design row far from 0 (a dose + 1e8) keeps the digits its variance
// loses in the covariates' own units.
double cov_form(const TmfProc* proc, const double* a, const double* b, int n, bool centred = false);
// The quantities of the fiducial limits of the dose in column k (zclfidu:
// out[0] = var(c), out[1] = cov(c, b_k), out[2] = c, with c the linear
// predictor at the design row w, the dose at the origin), b_k and var(b_k),
// over the regression columns. The origin is the dose's centre when the
// fit is centred, so that the doses are found as origin + u with u near 0
// (a dose far from 0 keeps its limits' digits), else 0. False when b_k = 0.
bool fiducial_setup(const TmfProc* proc, double* w, int k, double* out, double* bk, double* vkk, double* origin);
// The text of a message of the module's set.
std::string text_of(int number);
// That text with its insert %1d replaced by value.
std::string text_of(int number, int value);
// A copy of a text for the run (task pool); a variable defined on an
// output write list with that name, type (1 numeric, 2 character), length,
// label and value buffer; the write list's values added as an observation
// of the data set (a failure reported, the pass goes on).
const char* keep(const std::string& s);
void define_variable(void* wl, const std::string& name, int type, int length, const std::string& label,
                     void* buffer);
void add_observation(void* ds, void* wl);
// Sorts the n records of reclen bytes of the utility file `in` into the
// utility file `out` (positioned at its start) by the keys with the sort
// library, equal keys in the order of `in`; when memory is short for the
// sort's usual area it sorts again in a small one. 0, or the sort's code.
int sort_file(void* in, void* out, const struct SortKey* keys, int nkeys, int reclen, int64_t n,
              HostMemHandler* pool, void* record);
// The saturated log-likelihood of one subpopulation's k level counts, and
// its Pearson chi-square at the fitted probabilities of the design record
// (the largest double when a probability cannot be formed).
double rawlike(const double* counts, int k);
double pearsonlik(const double* counts, int k, const uint8_t* design, const TmfProc* proc);
}  // namespace tmf

template <class Fn>
void tmf_each_record(TmfProc* proc, Fn fn) {
  const int len = proc->recordEntries * kRecEntry;
  tmf::RecordReader reader(proc);
  const uint8_t* first = nullptr;
  for (int n = reader.next(&first); n > 0; n = reader.next(&first))
    for (int i = 0; i < n; ++i) fn(first + static_cast<size_t>(i) * len);
}
