// LS-means of the LSMEANS statement: the coefficient rows of an effect over
// the LMF design and their estimability, the LS-means with their
// covariance, the comparison records built from the adjusted p-values of
// zmclsm, the slices, the confidence limits, the OUT= data set and the
// output tables. lmflsm.cc drives a statement; lmflsm_rows.cc forms the
// rows and means, lmflsm_cmp.cc the comparison records, lmflsm_slice.cc
// the slices, lmflsm_tab.cc the tables and lmflsm_out.cc the data set.
#pragma once

#include <cstdint>

#include "classlib/xsparse.h"
#include "classlib/zmclsm.h"
#include "lmf/lmfint.h"

struct KeptCentring;

// The per-effect work of one LSMEANS effect. Arrays are the driver's.
struct LsmEffectWork {
  double* rows;            // L: nLevels rows of xColumnCount doubles; after the means the
                           // first keptColumnCount entries of a row hold its kept columns
  double* ginv;            // G of the kept columns, packed upper triangle by rows, or null
                           // (about the means when centring is given)
  const KeptCentring* centring;  // the centring of lmf_kept_centring, or null
  double* solution;        // patternYCount rows of keptColumnCount estimates
  double* means;           // level l, dependent y at l * patternYCount + y; missing when not estimable
  double* cov;             // L G L' packed upper triangle by rows, or null
  double* var;             // diagonal of L G L', or null
  double* errorDiag;       // per dependent: error SS (or the E= hypothesis SS)
  ParsedEffect* effect;    // the model effect of the LS-means
  ParsedEffect* eEffect;   // the E= effect, or null
  int32_t eType;           // its hypothesis type
  int32_t nLevels;         // levels of the effect
  double mse;              // error mean square of the current dependent, or missing
  int32_t errorDF;         // error df (or those of the E= effect)
  uint8_t pdiff;           // per-effect switches
  uint8_t tdiff;
  uint8_t stderrOn;
  uint8_t out;
  uint8_t covOut;
  uint8_t cl;
};

// One comparison of LS-means for one dependent.
struct LsmComparison {
  double t;                // difference / standard error (mean records: mean / se)
  double lower;            // difference - critical value x se
  double difference;       // mean i - mean j, or the ANOM contrast
  double estimate;         // the LS-mean (mean records only)
  double upper;            // difference + critical value x se
  double p;                // adjusted p-value from zmclsm
};

// ---- rows and means --------------------------------------------------------

// Fills nLevels rows of xColumnCount doubles at L with the LS-mean
// coefficients of model effect `effectIndex` (index into design.effects):
// covariates at their means, or at the AT values (contCount doubles) when
// `at` is given; with `margins` the other effects' columns weighted by
// their observed weights (a pass over the observations); with `bylevel`
// each row is the average design row of its level (levels without weight
// keep a zero row).
void FormL(double* L, int nLevels, int effectIndex, const double* at, int margins, int bylevel);

// Flags each of the nRows rows of L (xColumnCount doubles each) that is not
// reproduced by the estimability rows (row pointer per design column, null
// for aliased columns, element (i, j), j >= i, at estimRows[i][j]) within
// the relative tolerance `tol`: flags[l] = 1 not estimable, 0 estimable.
// Returns the number of rows flagged.
int CheckEstim(const double* L, double* const* estimRows, int nRows, double tol, int32_t* flags);

// x' G y for G packed upper triangle by rows (order m); with x == y the
// quadratic form, never negative.
double QProd(const double* x, const double* y, const double* G, int m);

// Copies the diagonal of a packed lower triangle of order n.
void GetDiag(const double* packed, int n, double* diag);

// Compresses the rows of w to their kept columns, forms the LS-means of the
// estimable rows and, as the switches of w ask, var and cov. Returns the
// largest variance factor, 0 when none was asked for.
double ComputeLSMean(LsmEffectWork* w, const int32_t* flags);

// ---- comparison records ----------------------------------------------------

// Position of the comparison of means i and j in the request's family, -1
// when the family has none.
int DiffIdx(const LsmCompare* r, int i, int j);
// The record of mean i minus mean j, p-value from position `position`.
void MakePDiff(const LsmCompare* r, int i, int j, LsmComparison* rec, int position);
// The record of mean i minus the average of all means.
void MakePDAvg(const LsmCompare* r, int i, LsmComparison* rec);
// The record of mean i alone with limits mean -/+ q se (q .I: unbounded).
void MakePMean(const LsmCompare* r, int i, LsmComparison* rec, double q);

// ---- slices ---------------------------------------------------------------

// Sum of squares and rank of the k hypothesis rows (keptColumnCount each)
// against G and the solution row b: *df = rank of L G L', *ss = (Lb)'(LGL')^-(Lb).
void ComputeLpGL(const double* rows, int k, const double* G, const double* b, int* df, double* ss);
// The SlicedANOVA table of slicing effect S for the LS-means of E, dependent y.
void SimpleEffects(LsmEffectWork* w, int y, const ParsedEffect* slice, const double* b);

// ---- tables -----------------------------------------------------------------

// Length of the level text of `level` of effect e (values joined by sep,
// each followed by it); the text goes to buffer when given.
int ClassString(const ParsedEffect* e, int level, char* buffer, char sep);
// Table kind (0 plain, 1 with a difference column, 3 with the PDiff matrix,
// 4 ANOM) and the adjustment title message (0 none).
int TableType(const LsmEffectWork* w, const LsmCompare* r, int* title);
void LsmCoefTable(const LsmEffectWork* w);
void LsmMeansTableAll(const LsmEffectWork* w, const int32_t* printFormat);
// The means in printFormat decimals, their standard errors in seFormat.
void LsmMeansTable(const LsmEffectWork* w, int y, int kind, const LsmCompare* r, const LsmComparison* recs,
                   int printFormat, int seFormat);
void LsmDiffMatrix(const LsmEffectWork* w, int y, const LsmCompare* r, const LsmComparison* recs);
void CLMeans(const LsmEffectWork* w, int y, const LsmCompare* r, int printFormat);
// The differences and their limits in printFormat decimals (the
// differences' own: a difference of large means is not as large as they).
void CLDiffs(const LsmEffectWork* w, int y, const LsmCompare* r, const LsmComparison* recs, int printFormat);

// ---- OUT= ------------------------------------------------------------------

// Output state of one OUT= data set, kept across BY groups and shared by the
// statements that name it.
struct LsmOutState {
  int32_t covCount;        // COV variables defined (0 without COV)
  void* writer;            // write list, null until the variables are defined
  double lsmean;           // LSMEAN
  double stderrValue;      // STDERR
  double number;           // NUMBER
  char* nameBuffer;        // _NAME_ (depNameWidth characters)
  char* classValues;       // 16 bytes per CLASS variable
  double* covValues;       // COV1 .. COVn
  uint8_t* used;           // per CLASS variable: 1 when some effect of the statements has it
  int32_t nameWidth;       // characters of _NAME_
  void* dataSet;           // the OUT= data set (the handle of the first statement naming it)
  LsmOutState* next;       // state of the next data set
  char* levelValues;       // raw values of the active levels: 16 bytes each, per CLASS variable
  int32_t* levelStart;     // per CLASS variable: its first level in levelValues
};

// Mode 'I': the state of the statement's data set (made on first use);
// 'C': notes the variables the statement needs, to be added when the data
// set lacks them; 'O': defines the variables when they are not defined and
// writes the observations of the effect of w.
LsmOutState* lmflsmo(LsmEffectWork* w, int mode, ParsedStatement* stmt, LsmOutState* out);

// ---- statement state shared by the files of the family --------------------

// Effects of a statement and the largest level count (model effects only).
int lsm_effect_count(const ParsedStatement* stmt);
ParsedEffect* lsm_effect(const ParsedStatement* stmt, int k);
// The model effect with the same variables as e (e itself when it is one),
// or null.
ParsedEffect* lsm_model_effect(const ParsedEffect* e);
// The EffectDesign of a model effect.
const EffectDesign* lsm_design(const ParsedEffect* e);
// Class variables (crossed then nested) of an effect; index k.
int lsm_class_count(const ParsedEffect* e);
int lsm_class_var(const ParsedEffect* e, int k);
// 16-character formatted value of class variable k of effect e at level l.
const char* lsm_level_text(const ParsedEffect* e, int level, int k);
// True when output tables are written.
bool lsm_printing();
// Name of dependent y of the pattern and its length.
const char* lsm_dep_name(int y, int* length);
