// What the files of the adjusted multiple comparisons share: the formulas
// for critical values and probabilities (zmcprob.cc), the simulation
// (zmcsim.cc), its report (zmcrpt.cc) and the trace lines of the debug
// switch. Everything here works on one LsmCompare request (zmclsm.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "classlib/zmclsm.h"

// Message set of the multiple comparisons.
constexpr int kMcMessages = 183;

// One row of a simulation: a comparison statistic, or a method's critical
// value for the report.
struct SimRow {
  double value;           // statistic or critical value; missing rows take part in no count
  double probability;     // during a chunk the count of maxima <= value; then P(max <= value)
  double cvTail;          // exact P(control-variate maximum > value), set by zmclsm
  int32_t countBelow;     // samples with max <= value < control-variate max
  int32_t countAbove;     // samples with control-variate max <= value < max
  double variance;        // estimated variance of probability
};

// What zmclsm asks of Simulate and what comes back.
struct SimRequest {
  int32_t startSeed;      // seed before the first draw, for the report
  double quantile;        // out: the simulated critical value
  double coverage;        // out (report, default method not exact): level the quantile stands for
  double variance;        // out: estimated variance of the simulated tail probability
  int32_t rowCount;       // number of rows
  SimRow* rows;           // comparison rows, then the report's method rows
  int32_t chunkCount;     // out: number of chunks drawn
};

// Number of report rows appended after the comparison rows, in the order
// default method, t, Bonferroni, Sidak, maximum modulus, Scheffe.
constexpr int kMcReportRows = 6;

// Number of comparisons of the (reduced) kind for k means.
int McComparisonCount(int kind, int k);

// Critical value of adjustment `code` at level alpha; missing when none can
// be given (refused request, no comparisons, a failing distribution routine).
double ComputeQ(LsmCompare* r, double alpha, int code);

// P(largest comparison statistic <= t) under adjustment `code`. Missing
// when it cannot be given.
double ComputeP(LsmCompare* r, double t, int code);
// P(max > t), the adjusted p-value: from the upper tail of t or F where the
// adjustment allows (unadjusted, Bonferroni, Sidak, Scheffe, a single
// comparison), else 1 - ComputeP.
double ComputeUpperP(LsmCompare* r, double t, int code);

// Effective sample sizes of the k means for the comparisons with the
// control, by a one-factor fit of their correlation; cached in r->effN.
// Null when the control's variance is not positive, the fit does not settle
// within 199 iterations or a size comes out non-positive.
double* EffectiveN(LsmCompare* r);

// Maps k independent standard normals to the m comparison statistics of
// `kind` (divided by their standard errors): m rows of k doubles, each row
// of unit length (a zero row stays zero). v is a packed k x k covariance.
std::vector<double> MakeU(const LsmCompare* r, int kind, int* m, const double* v);

// Sorts x[0..n-1] ascending by Shell's method, moving companion[] (when not
// null) in step; an already non-decreasing x is left untouched.
void DSort(double* x, int n, double* companion);

// Draws the samples of a SIMULATE request and fills s. Returns 0, or 1 when
// the sample size cannot be set (ACC= 0 with NSAMP= 0, or a derived size of
// 2 or less). Ends the procedure with code 1012 after message 183/181 when
// the sample size or the chunk count passes 2147483647, or when the samples
// of a one-piece run do not fit in memory.
int Simulate(LsmCompare* r, SimRequest* s);

// The order statistic of 0-based rank floor(n p) of x: the minimum for ranks
// <= 0, the maximum for ranks >= n - 1, else found by partial sorting, which
// reorders x and companion (when not null) in step.
double Quantile(double* x, int n, double p, double* companion);

// Probability that the tail probability achieved by the r-th smallest of n
// samples, r = trunc((1 - alpha)(n + 1)), lies outside alpha +- acc;
// missing when the incomplete beta function fails.
double CIProb(const LsmCompare* r, double n);

// "h:mm:ss" for a duration in seconds (hours as they are).
std::string TimeString(double seconds);

// The simulation report: an output-table factoid and table under the
// request's manager, or log lines without one.
void McSimReport(LsmCompare* r, const SimRequest* s);

// Samples held from the last chunk of a simulation.
int McStoredSamples(const LsmCompare* r);

// Trace lines (debug switch): one log line per call.
void McTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A vector traced as "<label> %8g ... }".
void McTraceVector(const char* label, const double* x, int n);
// A matrix traced row by row behind its label, " %6g" per entry; `packed`
// selects a packed symmetric matrix, `lower` a packed lower-triangular one
// (entries above the diagonal shown as 0.), otherwise `rows` x `cols` full.
enum class McShape { kFull, kPackedSym, kPackedLower };
void McTraceMatrix(const char* label, const double* a, int rows, int cols, McShape shape);
