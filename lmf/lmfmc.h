// Multiple comparisons of the level means of one effect for the MEANS
// statement: the comparison request, critical values of every method, the
// lines display with its step-down ranges and letter grid, simultaneous
// limits for means and for differences, the display formats, and the
// Waller-Duncan critical value with its vector quadrature.
//
// The caller (lmfpmn) owns the request and every array it points to; each
// display copies the request and works on the copy, but the level arrays
// are shared, so sorting reorders the caller's arrays too.
#pragma once

#include <cstdint>

// One comparison request.
struct McRequest {
  double alpha;                 // significance level; confidence 1 - alpha
  int32_t* counts;              // levelCount observation counts
  double* sizes;                // levelCount sizes (sum of weights); <= 0 empty
  int32_t levelCount;           // levels k of the effect
  int32_t validCount;           // zmceknt: levels with a positive size
  int32_t controlTwoSided;      // control level of Dunnett
  int32_t controlUpper;         // control level of DunnettU
  int32_t controlLower;         // control level of DunnettL
  uint8_t balanced;             // zmceknt: every non-empty size equals level 0's
  double quantile;              // work: quantile of the method's distribution
  double criticalValue;         // work: multiplier of stdErr
  double* means;                // levelCount means; empty ones set to -DBL_MAX by zmceknt
  const char* effectName;       // NUL-terminated effect name
  char* levelNames;             // levelCount 16-character blank-padded texts, or null
  int32_t levelNameWidth;       // zmceknt: display width of level texts
  int32_t errorDf;              // error degrees of freedom
  double mse;                   // error mean square
  double stdErr;                // work: standard error criticalValue multiplies
  double minSigDiff;            // work: criticalValue x stdErr
  int32_t clWidth;              // work: width of limits
  int32_t meanDecimals;         // work: decimals of means and limits (99 best)
  char* depName;                // NUL-terminated dependent name
  double kRatio;                // Waller-Duncan k-ratio
  double fValue;                // F of the effect (Waller-Duncan)
  double harmonicSize;          // zmceknt: common or harmonic-mean size
  double maxSize;               // zmceknt: largest non-empty size
  int32_t letterIndex;          // work: last letter used by the lines display
  uint8_t stepDown;             // work: step-down method in the lines display
  double* ranges;               // work: k - 1 critical ranges of step-down methods
  int16_t* reach;               // levelCount entries, caller-allocated (lines display)
  int32_t distinctSizeCount;    // zmceknt: distinct non-empty sizes
  double* distinctSizes;        // zmceknt: distinct sizes, decreasing
  double* distinctFreqs;        // zmceknt: levels of each distinct size
  int32_t noIntercept;          // nonzero: the model has no intercept
  int32_t weightsDiffer;        // zmceknt: some size differs from its count
};

// Method codes (display names in mc_method_name).
enum McMethod : int {
  kMcDuncan = 2,
  kMcWaller = 3,
  kMcSnk = 4,
  kMcT = 5,
  kMcSmm = 6,
  kMcScheffe = 7,
  kMcTukey = 8,
  kMcBon = 9,
  kMcSidak = 10,
  kMcRegwf = 11,
  kMcRegwq = 12,
  kMcGabriel = 15,
  kMcDunnett = 16,
  kMcDunnettU = 17,
  kMcDunnettL = 18,
};

// Method bits, three bytes: byte 0 0x01 Scheffe, 0x02 SMM, 0x04 T, 0x08 SNK,
// 0x10 Waller, 0x20 Duncan; byte 1 0x01 Gabriel, 0x08 REGWQ, 0x10 REGWF,
// 0x20 Sidak, 0x40 Bon, 0x80 Tukey; byte 2 0x80 Dunnett, 0x40 DunnettU,
// 0x20 DunnettL. The same layout as the statement's flag bytes 1 to 3.
using McMethodSet = uint8_t[4];
bool mc_method_requested(const uint8_t* set, int code);
void mc_method_clear(uint8_t* set, int code);
const char* mc_method_name(int code);
// The text of the "simultaneous" template variable of limits tables.
void* mc_simultaneous_text();

// Comparison kinds of zmccrit and zmcrprt.
enum : int { kMcPairs = 0, kMcMeans = 1, kMcLines = 2 };

// Completes validCount, balanced, harmonicSize, maxSize, levelNameWidth, the
// distinct sizes (allocated from the run's pool) and weightsDiffer; marks
// empty means with -DBL_MAX and left-justifies the texts of non-empty
// levels. Logs 183/115 when sizes are not counts. Example: sizes 4, 4, 6, 0
// give validCount 3, harmonicSize 4.5, maxSize 6, distinct (6, 4) with
// frequencies (1, 2).
void zmceknt(McRequest* r);

// Critical value of method `code` for comparison `kind`: 1 with quantile,
// criticalValue and minSigDiff (from the stdErr set before) computed, 0
// when it cannot be computed. Step-down codes (2, 4, 11, 12) always give 1.
int zmccrit(McRequest* r, int kind, int code);

// Reports why zmccrit failed, on the OTB object (notes) and in the log.
void zmcrprt(McRequest* r, int kind, int code, void* otb);

// One failure report of a quantile: letter 'F', 'M', 'Q', 'D' or 'C'.
void zmcfail(char letter, double alpha, int m, int df, void* otb);

// Sorts the levels by decreasing mean (counts, sizes and texts follow);
// nothing when the means already do not increase. Empty levels end last.
void zmcsort(McRequest* r);

// Step-down critical ranges into r->ranges (validCount - 1 entries; for
// REGWF critical F values). 1 computed, 0 failed. otb null: no reports.
int zmcrang(int code, McRequest* r, void* otb);

// For each sorted level i the last index of the stretch starting at i found
// not significant (or the previous level's value): fills r->reach.
void zmcstp(int code, McRequest* r);

// Letters of the lines display from r->reach: rows[2k - 1] strings of 24
// characters (one per mean, one between neighbours), in grid column order.
// Returns the number of letter columns used, or -1 when more than 24
// letters are open at once. letterIndex carries over between calls.
int zmcletters(const int16_t* reach, int k, int* letterIndex, char (*rows)[25]);

// The displays: lines, simultaneous limits for means, limits for pairwise
// differences. Each writes one OTB group per requested method on mgr.
void zmcline(uint8_t* methods, McRequest* r, void* mgr);
void zmcmean(uint8_t* methods, McRequest* r, void* mgr);
void zmcpair(uint8_t* methods, McRequest* r, void* mgr);

// Display formats: width and decimals (99: no fixed decimals) showing s
// significant digits of x (zpsig) or of two values together (zpsig2)
// within `limit` characters. Example: zpsig(9.9996, 4, 20) gives width 5,
// decimals 2.
void zpsig(double x, int s, int limit, int* width, int* decimals);
void zpsig2(double x1, double x2, int s, int limit, int* width, int* decimals);

// Waller-Duncan: t with K(t) = kRatio for the F of the effect with q
// numerator and f error degrees of freedom. 0 success, -1 success after q
// or f was cut to 1e8, 1 failure (t untouched).
int zbayest(double kRatio, double F, double q, double f, double* t);
// K(t): 0 with *K, 1 failure. work: 12 doubles.
int calck(double t, double q, double f, double F, double* K, double* work);

// Control record of the vector quadrature.
struct QuadControl {
  double tolerance;             // requested accuracy
  double tailTolerance;         // tolerance / 3
  double lower;                 // a
  double upper;                 // b (kind 3)
  double width;                 // b - a (kind 3)
  int32_t leftTerms;            // terms on the left, then running totals
  int32_t rightTerms;           // terms on the right
  int32_t status;               // 0 ok; 1..8 as zhrdyv documents
  double center;                // point mapped from u = 0; becomes the map's scale
  double initialStep;           // first step in u
  double step;                  // current step
  double halfStep;              // step / 2
  int32_t maxHalvings;          // halvings allowed
  int32_t mapKind;              // 1 linear, 2 half-infinite x = a + s e^u, 3 finite
  int32_t relativeError;        // nonzero: change relative to the estimate
  double logBase;               // base of the scaling exponents
  int32_t refExponent;          // exponent the sums are scaled by
  int32_t maxExponent;          // largest exponent the integrand met
  int32_t logScaling;           // nonzero: the integrand scales its values
  void* userData;               // the integrand's own data
};

struct QuadArgs;
// Integrand: the n values at x into out; may set control->status.
using QuadIntegrand = void (*)(double x, double jacobian, double* out, QuadArgs* args);

// Argument record: the control record, the number of components, a debug
// flag and six vectors of n doubles carved from the caller's work area of 6n.
struct QuadArgs {
  QuadControl control;
  int32_t n;
  uint8_t debug;
  double* estimate;
  double* newSum;
  double* scratch;
  double* term[3];
};

// Integrates the n components by the trapezoidal rule on the mapped axis,
// halving the step until the change is below sqrt(tolerance). Returns the
// status: 0 with the integrals in args->estimate; 1 first-sum or integrand
// failure, 2/3 failure refining the left/right, 4 too many halvings, 5 a
// running sum overflowed, 6 more than 32767 terms on a side, 8 bad map kind.
int zhrdyv(QuadIntegrand fn, QuadArgs* args, double* work);
