// One multivariate hypothesis test of MANOVA or REPEATED: the request
// record, the placement of the hypothesis and error SSCP matrices
// (lmfrmss), the test itself with its tables (lmfrma: HypothesisSSCP, the
// roots and vectors or the canonical analysis, MultStat), and the shared
// output pieces of both statements (matrix tables, partial correlations,
// groups).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lmf/lmfint.h"
#include "lmf/lmftabl.h"

// Request flags.
enum : uint16_t {
  kMvRepeated = 0x80,           // within-subject analysis
  kMvSummary = 0x40,            // keep the diagonal rows of the SUMMARY tables
  kMvPrintTests = 0x20,         // print the criteria
  kMvPrintH = 0x10,             // print the hypothesis SSCP
  kMvRootsVectors = 0x08,       // roots-and-vectors table
  kMvCanonical = 0x04,          // canonical analysis
};

// One multivariate test; the caller sizes the buffers for the dependents of
// the pattern and reuses the request for every hypothesis.
struct MvTestRequest {
  uint16_t flags;
  int32_t nVars;                // p, response variables
  double* hMatrix;              // H (packed); transformed by lmfrma when transform is set
  int32_t hDF;
  const double* transform;      // M (nVars x patternYCount) or null
  double* hWork;                // M H M' scratch; copy of H for the canonical analysis
  double* eCopy;                // E of the response variables (packed)
  int32_t eDF;
  std::string hTitle, eTitle;   // titles of H and E (at most 500 characters)
  std::string hypName;          // name of the hypothesis
  const char* varNames;         // response names, nameWidth characters apart
  int32_t nameWidth;
  double* eMatrix;              // E on entry (packed, patternYCount), then H + E factored
  double* vectors;              // nVars x nVars characteristic vectors
  double* roots;                // nVars roots, descending
  double* work;                 // 9 nVars doubles; lambda in the first nVars after lmfrma
  double* totalCov;             // total covariance (canonical analysis)
  std::string legend;           // REPEATED: the within-subject effect's legend
  int32_t legendFactors;        // REPEATED: factors of the effect
  std::vector<double>* summaryRows;  // SUMMARY: the diagonal rows, appended
};

// Option slots of the CONTRAST statement record that MANOVA and REPEATED read.
enum : int { kMvConLabel = 5, kMvConError = 6, kMvConEType = 7 };

// The model effect that a statement's effect names (the same continuous,
// crossed and nested variables; the intercept for a term without
// variables); null when the model has no such effect.
const ParsedEffect* mv_model_effect(const ParsedEffect* term);

// Degrees of freedom of CONTRAST statement `index` (1-based) of the pass.
double mv_contrast_df(int index);

// 1 when output tables are made for the run.
bool mv_output_on();

// Places the matrix, degrees of freedom and title of the E side (kind 'E')
// or the H side ('H', or 'C' for CONTRAST `index`, 1-based). effect null
// for 'E' and 'H': the residual SSCP. *type is resolved in place.
void lmfrmss(int kind, const ParsedEffect* effect, int index, int* type, MvTestRequest* req);

// The test of one hypothesis with its tables.
void lmfrma(MvTestRequest* req);

// Partial correlations table (PartialCorr) of the packed error SSCP e.
void lmfpcor(const double* e, int p, bool transformed, const char* names, int nameWidth, double eDF);

// A symmetric (packed, layout "sb"/"sf") or row-major ("rb"/"rf") matrix
// table through method 388 on the manager.
void mv_matrix_table(const char* templ, const char* name, void* label, const double* data, int rows, int cols,
                     const char* layout, const char* rowNames, int rowWidth, const char* colNames, int colWidth,
                     void* header, const char* dynName = nullptr, const std::string* dynValue = nullptr);

// Opens a group on the manager (name, label handle, optional kind and width)
// and returns it; null when output is off.
void* mv_group(const char* name, void* label, const char* kind = nullptr, int width = 0);
void mv_close(void* group);

// Sets title line `line` (message text handle), or clears from line when
// text is null.
void mv_title(int line, void* text);

// Fixed-width copy of names (width characters each, blank-padded).
std::vector<char> mv_fixed_names(const std::vector<std::string>& names, int width);

// Text handle of s.
void* mv_txt(const std::string& s);

// Text of message set/number from the catalogue (empty when absent).
std::string mv_text(int set, int number);

// Number of elements of a packed lower triangle of order i.
inline long mv_packed_size(long i) { return i * (i + 1) / 2; }

// text[0..length-1] without its trailing blanks and NULs.
std::string mv_trimmed(const char* text, int length);

// Degrees of freedom of effect in the sums-of-squares type (1..4, 6 as
// type I); -9999 for any other type.
int mv_df_of_type(int type, int effect);

// Total covariance (packed lower triangle) of the pattern's n dependents
// over N observations, from the crossproduct record of the fit: the
// dependents' (weighted) sums and their SSCP about the shifts, taken about
// the weighted means and divided by N - 1.
void mv_total_covariance(double N, int n, double* out);

// The work areas of the multivariate tests of one statement for n
// dependents, bound into a request by bind.
struct MvBuffers {
  explicit MvBuffers(int n);
  void bind(MvTestRequest* req);
  std::vector<double> hMatrix, eMatrix, work, hWork, eCopy, vectors, roots, totalCov;
};

// One row of an AltErrTests or AltErrContrasts table.
struct MvAltRow {
  std::string source;
  int df;
  double ss;
};

// AltErrTests (tests: the HTYPE ht column too) or AltErrContrasts: rows
// against the error err of effect e under type et; prefix names the
// within-subject effect in the error heading (empty: none).
void mv_alt_table(bool tests, int ht, int et, const ParsedEffect* e, const std::string& prefix, const TestRow& err,
                  const std::vector<MvAltRow>& rows, int width);

// One source of the SUMMARY tables: its name, degrees of freedom, the
// "Other" flag of Type IV, and its SS for every response variable.
struct MvSummarySource {
  std::string name;
  int df = 0;
  int other = 0;
  std::vector<double> ss;
};

// One group of the SUMMARY tables against an alternative error: its error
// SS per variable and the SS of its rows per variable.
struct MvSummaryAlt {
  bool tests = false;
  int ht = 0, et = 0;
  const ParsedEffect* error = nullptr;
  int errorDF = 0;
  std::vector<double> errorSS;
  std::vector<MvSummarySource> rows;
};

// The univariate tables of every response variable under SUMMARY: the
// model tests against the error (ModelANOVA, or "Tests" for an H= list),
// then the CONTRAST statements against the error (or, with an E= effect,
// against the residual error).
struct MvSummary {
  int htype = 3;
  bool hList = false;           // H= lists effects: the table is "Tests"
  const ParsedEffect* eEffect = nullptr;
  int etype = 0;
  int errorDF = 0;
  std::vector<double> errorSS;  // per variable
  int residualDF = 0;
  std::vector<double> residualSS;  // per variable, with an E= effect
  std::vector<MvSummarySource> effects;
  std::vector<MvSummarySource> contrasts;
  std::vector<MvSummaryAlt> alts;
};

// Prints the SUMMARY tables; repeated: the variables are transformed
// variables of a within-subject effect (a note names each), otherwise
// response variables (title line 4 names each).
void mv_summary(const MvSummary& sm, const std::vector<std::string>& names, bool repeated, const std::string& legend);
