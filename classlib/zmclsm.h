// Adjusted multiple comparisons of LS-means. The linear-model and mixed-model
// LSMEANS statements fill one LsmCompare request and call zmclsm, which
// classifies the covariance of the means, computes the critical value of the
// chosen adjustment (by formula or by simulation) and the adjusted p-value of
// every comparison, and reports on a simulation when asked. The formulas live
// in classlib/zmcprob.cc, the simulation in classlib/zmcsim.cc and its report
// in classlib/zmcrpt.cc; classlib/zmcint.h declares what they share.
#pragma once

#include <cstdint>

struct LevModel;
struct LevEffect;

// Adjustment codes (`adjust`).
enum : int32_t {
  kMcAdjDefault = 0,     // Tukey(-Kramer) for all pairs, Dunnett or Hsu for a control
  kMcAdjBonferroni = -1,
  kMcAdjSidak = -2,
  kMcAdjSmm = -3,        // studentized maximum modulus (GT2)
  kMcAdjScheffe = -4,
  kMcAdjSimulate = -5,
  kMcAdjT = -6,          // the plain t test
};

// Comparison kinds (`kind`).
enum : int32_t {
  kMcAll = -1,           // all pairs (0,1), (0,2) ... (0,k-1), (1,2) ...
  kMcControl = -2,       // the control against every other mean, two-sided
  kMcControlU = -3,      // as kMcControl, upper one-sided
  kMcControlL = -4,      // as kMcControl, lower one-sided
  kMcAnom = -5,          // every mean against the average of all means
};

// One request; the caller clears the whole record, sets the inputs, calls
// zmclsm and reads the outputs. Arrays `cov` and `means` stay the caller's.
struct LsmCompare {
  int32_t debug;          // in: nonzero writes trace lines to the log
  int32_t nMeans;         // in: k, the number of means
  int32_t adjust;         // in: adjustment code
  int32_t kind;           // in/out: comparison kind; Assess turns -3 and -4 into -2
  char side;              // out: 'B' two-sided, 'U' upper, 'L' lower one-sided
  int32_t control;        // in: 0-based index of the control mean (0 when none)
  double errorDf;         // in: error df; above 2147483647 means infinite
  double* cov;            // in: covariance of the means, packed lower triangle by rows
  double alpha;           // in: significance level
  int32_t seed;           // in/out: seed of the simulation's random stream
  double acc;             // in/out: target accuracy of the simulated tail probability
  double eps;             // in/out: 1 - confidence of that accuracy
  double nSample;         // in/out: sample size, 0 = derive it from acc and eps
  int32_t report;         // in: report on the simulation
  int32_t cvAdjust;       // in/out: use control variates; cleared when none can be built
  int32_t ciExact;        // in: size the simulation by the exact coverage probability
  int32_t timeInc;        // in: seconds between progress notes
  double* means;          // in: the k means; null computes the critical value only
  double scale;           // in: factor on the standard error of a comparison
  double critical;        // out: critical value; missing until computed
  int32_t corrClass;      // out: -1 refused, 0 uncorrelated and balanced, 1 unbalanced, 2 correlated
  int32_t exact;          // out: 1 when the default adjustment is exact for these means
  double* effN;           // private: effective sample sizes (block of the caller's pool)
  char methodLabel[12];   // private: blank-padded name of the default method
  double* simMax;         // private: simulated maxima of the last chunk
  double* cvMax;          // private: their control-variate counterparts
  int32_t nComp;          // out: number of comparisons
  double* adjP;           // out: adjusted p-values (block of the caller's pool) or null
  void* otbManager;       // in: output-table manager, or null to report to the log
  int32_t noChunk;        // in: simulate in one piece, without polling
  double nSimulated;      // out: number of samples drawn
  int32_t chunkSize;      // in/out: samples per chunk, 0 means 315158
  const char* templates;  // in: prefix of the report's template paths ("Zoru.LMF" when null)
};

// Runs one request. Refused requests (error df 0, fewer than two means, a
// control index outside the means, no covariance) come back with corrClass
// -1, critical missing, nComp 0 and adjP null, without a message. Analysis of
// means under the default adjustment is refused likewise after message
// 183/175, since no exact method exists for it. adjP, when made, is a block
// of the task memory handler that the caller frees; effN stays in that pool.
void zmclsm(LsmCompare* r);

// Classification and validation, the first step of zmclsm: sets side,
// corrClass and exact, reduces the one-sided control kinds to -2, clears the
// outputs and sets critical missing.
void Assess(LsmCompare* r);

// Studentized difference of means i and j: (m_i - m_j) / (sqrt(v) scale) with
// v = V_ii + V_jj - 2 V_ij; |t| when side is 'B', -t when 'U'. Missing when a
// mean or scale is missing, scale <= 0 or v <= 0.
double zlsmtd(const LsmCompare* r, int i, int j);

// Studentized difference of mean i and the average of all k means, with the
// sign rules of zlsmtd. Missing when any mean or scale is missing, scale <= 0
// or the contrast has no positive variance.
double zlsmtda(const LsmCompare* r, int i);

// Index of the level combination of `effect` named by the CONTROL= values:
// `values` holds `count` slots of 17 bytes, each a NUL-terminated text of at
// most 16 characters, rewritten in place as left-justified, blank-padded
// 16-byte fields. Returns 0 when count is 0 and -1 (after a message) when the
// count is short or no combination matches; extra values are ignored after
// message 183/177.
int32_t zmccntl(int32_t count, char* values, const LevModel* model, const LevEffect* effect);
