// REPEATED: the within-subject factors, their transformation matrices, the
// Kronecker products that form the matrix of a within-subject effect, the
// averaging matrices of the repeated-measures means and the names of the
// effects and of their transformed variables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Transformation kinds of a factor.
enum RepeatedKind : int16_t {
  kRepPolynomial = 0,
  kRepProfile = 1,
  kRepContrast = 2,
  kRepHelmert = 3,
  kRepMean = 4,
  kRepIdentity = 5,
};

// One within-subject factor, in statement order.
struct RepeatedFactor {
  const char* name;             // factor name (not NUL-terminated)
  int32_t nameLength;
  double* matrix;               // transformedCount x levels, row-major
  int16_t kind;                 // RepeatedKind
  int16_t levelArg;             // reference level of CONTRAST or MEAN, 1-based; 0 the last
  int16_t levels;
  int16_t transformedCount;     // levels for IDENTITY, levels - 1 otherwise
  int16_t precedingLevels;      // product of the levels of the factors before it
};

// Fills the transformation matrix of one factor into out (room for
// levels x levels doubles, row-major; rows of `levels` doubles) and returns
// its number of rows, or -1 when POLYNOMIAL level values lie closer than
// 0.0001 (values: the factor's level values, restored on return).
int rep_factor_matrix(int kind, int levels, int levelArg, double* values, double* out);

// C = A (x) F: C has aRows fRows rows of aCols fCols columns. F null stands
// for one row of fCols ones when fRows is 1, for the identity otherwise.
void rep_direct_product(double* c, const double* a, int aRows, int aCols, const double* f, int fRows, int fCols);

// Transformation of the within-subject effect whose factors are set in
// `effect` (bit k for factor k): the Kronecker product over the factors of
// their matrices, a row of ones for the factors outside the effect. m and
// work: room for n x n doubles. Returns the number of rows.
int rep_form_m(const RepeatedFactor* factors, int count, uint32_t effect, double* m, double* work);

// Averaging matrix of the effect: row j averages the dependents at the j-th
// level combination of its factors. Returns the number of rows.
int rep_form_avg(const RepeatedFactor* factors, int count, uint32_t effect, double* m, double* work);

// Name of the within-subject effect (factor names joined by "*", cut to
// nameLen) and of its p transformed variables (prefix_number joined by "*");
// prefixes receives each effect factor's prefix ("time_"), unique within the
// effect; renamed (when given) the positions among the effect's factors of
// those whose cut name was another's and was made unique. Returns the width
// of the variable names.
int rep_names(const RepeatedFactor* factors, int count, uint32_t effect, int p, int nameLen, std::string* effectName,
              std::vector<std::string>* names, std::vector<std::string>* prefixes, std::vector<int>* renamed = nullptr);

// Message (set 172) of the ordinal suffix of level n in the REPEATED
// legends: 200 "st", 201 "nd", 202 "rd", 203 "th".
int rep_ordinal_message(int n);

// Number of decimal digits of n (at least 1).
int rep_digits(int n);
