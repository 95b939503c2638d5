// MEANS: the data pass that writes one level record per level of every
// effect of the statement (lmfmean), the output of the statement
// (lmfpmn: Means tables and the multiple comparisons of main effects), the
// tests of equal variances (HoVTest) and Welch's analysis of variance.
#pragma once

#include <cstdint>

#include "lmf/lmfint.h"

// One effect of a MEANS statement, as lmfmean returns them (an array from
// the pattern pool, one entry per effect in statement order).
struct MeansEffectEntry {
  ParsedEffect* effect;         // the MODEL effect the statement names
  int32_t block;                // its column block; levels are the block's active levels
  int32_t chunkStart;           // working: level at which the current chunk begins
  double position;              // noted position of its level-0 record in utility file 2
};

// The level record in utility file 2: int32 level, int32 count, double
// weight, then per analysed variable the mean and the standard deviation
// (16 + 16 nv bytes, little-endian, back to back).
struct MeansLevelView {
  const uint8_t* bytes;
  int32_t level() const;
  int32_t count() const;
  double weight() const;
  double mean(int v) const;
  double sd(int v) const;
};

// The tests of equal variances: codes 1 Levene, 2 O'Brien, 3 Brown-Forsythe,
// 4 Bartlett, 5 Brown-Forsythe with Harrell-Davis medians.
struct HovRequest {
  int32_t method;               // test code
  int32_t leveneType;           // 1 absolute, 2 squared deviations
  int32_t bfScale;              // nonzero: BF(SCALE)
  int32_t hdScale;              // nonzero: MBF(SCALE)
  double obrienW;               // O'Brien's W (0.5 by default)
  double testModelSS;           // between-levels SS; Bartlett's chi-square
  double testErrorSS;           // within-levels SS; 9999 for Bartlett
  int32_t testModelDF;
  int32_t testErrorDF;          // 9999 for Bartlett
  double testF;                 // F; Bartlett: chi-square / df
  double testProb;              // p-value
};

// Welch's test of one effect and dependent.
struct WelchResult {
  double testModelDF;           // numerator df
  double testErrorDF;           // denominator df (fractional); 0 when not computed
  double testF;                 // missing when not computed
  double testProb;              // missing when not computed
};

// Column block of the effect's design, or -1 when e is null or has none.
int lmfmean_block_of(const ParsedEffect* e);

// Active level of the current record in column block b of d, or -1.
int lmfmean_level_of(const GmDesign* d, int b);

// Number of analysed variables of a MEANS statement: the pattern's
// dependents, then (without DEPONLY) the continuous MODEL variables.
int lmfmean_varcount(const ParsedStatement* stmt);

// The MODEL effect a statement effect names (matched by its design block
// or by name), or null.
ParsedEffect* lmfmean_model_effect(ParsedEffect* e);

// One test of equal variances of dependent j (its position in the pattern)
// over the levelCount level records of `effect`. The median-based tests
// and the deviation pass read the observations through the design loop.
// Levels with fewer than 3 observations (Bartlett: 2, or a zero sd) are
// left out with a note naming the dependent and the effect.
void HoVTest(HovRequest* req, int levelCount, int j, const ParsedEffect* effect, const uint8_t* records,
             int recordLength);

// Welch's test of dependent j from the level records; fills *out.
void Welch(WelchResult* out, int levelCount, int j, const ParsedEffect* effect, const uint8_t* records,
           int recordLength);

// Value of 0-based rank trunc(n p) of n values (the mean of the two middle
// values when n is even and p is 0.5); the array is reordered. Missing for
// n = 0.
double Quantile(double* values, int n, double p);
