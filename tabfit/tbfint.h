// Records of the TABFIT procedure shared by the files of tabfit/: the
// procedure record TbfProc with its model state TbfModel, the variable,
// level, profile and population records the data pass builds, and the small
// helpers every step uses (pools, statement slots, the output manager).
//
// One TbfProc lives for the whole procedure run; the statement hooks reach
// it through tbf(). The data pass keeps its records in the procedure pool;
// the arrays of one analysis live in the BY-group pool, which is deleted and
// made again after every analysis (tbffree).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "classlib/xsparse.h"
#include "classlib/zlevint.h"
#include "frame/records.h"
#include "frame/dsserv.h"

// Header of every tree node (ztrebdf): left, right, balance; after the
// host's ztrelst has turned a tree into a list, `left` is the next node.
struct TbfTreeHeader {
  void* left;                   // left child, or the next node of a list
  void* right;                  // right child
  int32_t balance;              // tree balance (16 bits used)
};

// One level of a variable: the distinct formatted values of the data.
struct TbfLevel {
  TbfTreeHeader tree;           // ztrebdf header
  double weight;                // sum of the weights of the observations at this level
  uint8_t raw[16];              // smallest raw value with this formatted value (double or 16 characters)
  char text[16];                // formatted value, the tree key (unsigned bytes)
  int32_t first;                // number in order of first appearance (0-based)
  int32_t position;             // position in the final order (0-based)
};

// A response profile (or, in a population's cell tree, a cell): a distinct
// combination of the levels of the r response variables.
struct TbfResponseProfile {
  TbfTreeHeader tree;           // ztrebdf header
  double weight;                // sum of weights; missing while only missing weights came; -1 a MISSING= cell to fill
  int32_t number;               // sequential number in the final order (0-based)
  int32_t cell;                 // index in the full response table (first response variable slowest)
  int16_t levels[1];            // r level numbers (the tree key), the node runs on
};

// A population: a distinct combination of the levels of the non-response
// variables (of the POPULATION variables when there are any).
struct TbfPopulation {
  TbfTreeHeader tree;           // ztrebdf header
  double weight;                // sum of weights (missing as for profiles)
  void* cells;                  // cell tree of TbfResponseProfile nodes, then their list
  int16_t levels[1];            // s level numbers (non-response variables in record order), runs on
};

// One variable of the analysis (response, POPULATION, effect or DIRECT).
struct TbfVariable {
  char formatted[16];           // formatted value of the current observation (read-list target)
  const char* name;             // the variable's name (host text)
  uint8_t raw[16];              // raw value of the current observation: a double, or 16 characters
  char* levelTexts;             // 16 characters per level, in final order
  double* indicator;            // indicator row of the current population (one per level); per analysis
  void* hostWord;               // a word of the host descriptor (not used)
  void* levels;                 // level tree, then the head of the level list in final order
  int16_t levelCount;           // number of levels
  int16_t varNumber;            // data-set variable number (1-based)
  int16_t nameLength;           // characters of name
  int16_t formatWidth;          // formatted width, at most 16
  int16_t displayWidth;         // longest level text without the common leading blanks
  int16_t type;                 // 1 numeric, 2 character
  int16_t leadingBlanks;        // common leading blanks removed from the level texts
  int16_t rightJustify;         // nonzero: values are shown right-aligned
  int16_t hostValue;            // a 16-bit value of the host descriptor (not used)
};

// First design column (1-based) and column count of one effect.
struct TbfEffectColumns {
  int32_t first;
  int32_t count;
};

// What the model set-up keeps of one MODEL effect (or design column group).
struct TbfEffect {
  ParsedEffect* effect;         // the host's effect record (null for a column group)
  int32_t df;                   // degrees of freedom (columns before the function groups)
  int32_t valued;               // index in TbfModel::valuedLevels of its first valued nesting variable
};

// Kinds of response functions.
enum TbfFunctionKind : int32_t {
  kFnLogits0 = 0,               // the default generalized logits
  kFnMarginals = 1,
  kFnMeans = 2,
  kFnLogits = 3,
  kFnJoint = 4,
  kFnClogits = 5,
  kFnAlogits = 6,
  kFnExpression = 7,
  kFnRead = 8,
};

// Per RESPONSE statement of a RUN group: its output data set, the largest
// variable count defined so far and the anchor record of the writers.
struct TbfOutSlot {
  HostDataSet* data;            // the data set of the statement (its handle)
  void* writer;                 // the write list, 0 before the first definition
  int32_t variables;            // largest variable count defined so far
  int32_t closed;               // 1 after a failed reopen or a rerun closed it
  int32_t cellWidth;            // OUT=: the width of the value cells its variables are bound to
};

// The model state of one analysis (set up by tbfset, used by every fit and
// table). Counts are 32-bit, flags bytes.
struct TbfModel {
  // Response functions.
  int32_t kind;                 // TbfFunctionKind
  uint8_t signFlip;             // CLOGITS or ALOGITS of one two-level response: logits change sign
  int32_t q;                    // response functions per population
  double g;                     // function-group count (REPEATED/FACTORS cells), 1 otherwise
  int32_t gInt;                 // g as an integer (analysis driver)
  int32_t qOverG;               // q / g
  int32_t longestVector;        // largest vector length of the function builders
  int32_t interDim;             // rows of the Jacobian array
  uint8_t defaultLogits;        // the functions are the generalized logits
  uint8_t loglinear;            // log-linear formulation of the response
  uint8_t sharedColumns;        // design columns shared by all functions of a population
  uint8_t directDesign;         // MODEL gives the design as a matrix
  uint8_t outRequested;         // the RESPONSE statement has OUT=
  uint8_t outestRequested;      // the RESPONSE statement has OUTEST=
  uint8_t responseFootnote;     // an effect name could not take the _RESPONSE_ substitution
  uint8_t reuseCovariance;      // predictions: S is not inverted
  // Design.
  int32_t effectCount;          // MODEL effects, or column groups of a direct design
  TbfEffectColumns* effectColumns;  // one per effect (procedure pool)
  TbfEffect* effects;           // one per effect (procedure pool)
  int16_t* valuedLevels;        // level positions of the valued nesting variables of the effects
  ParsedEffect* responseEffect; // the first effect involving _RESPONSE_, or null
  int32_t factorCount;          // factors of the REPEATED or FACTORS statement
  int32_t profileRows;          // PROFILE= rows (0 without PROFILE=)
  int32_t effectColumnsCap;     // entries of effectColumns
  int32_t c;                    // design columns, intercept included
  int32_t widestEffect;         // most columns of one effect
  int32_t responseDf;           // columns of the response design
  int32_t P;                    // parameters
  int32_t R;                    // RESTRICT values
  int32_t outPopVars;           // population variables written to OUT=
  // Number labels.
  int32_t labelWidth;           // digits of the largest number label, at least 3
  int32_t labelCount;           // numbers in the label tables
  char* labels;                 // 5 bytes per number, right-justified in labelWidth
  char* labelsLeft;             // 5 bytes per number, left-aligned
  // Parameter names (tbflabel).
  char* parmNames;              // P rows of parmNameWidth characters, or null
  int32_t parmNameWidth;        // W
  int32_t effectWidth;          // E
  int32_t levelWidth;           // V
  int32_t functionWidth;        // N
  // Arrays of one analysis (BY-group pool unless said).
  double* design;               // design block of one population: c, or q x c with shared columns
  double* designScratch1;       // scratch of the design builder
  double* designScratch2;
  double* p;                    // probabilities (counts during IPF)
  double* F;                    // response functions
  double* Fscratch;
  double* H;                    // Jacobian, interDim x r row-major
  double* Hscratch;
  double* wstar;                // augmented weight matrix, packed order q + 1
  double* A;                    // augmented normal matrix, packed order P + 1 + R (procedure pool)
  char* status;                 // parameter status, P + 1 + R characters
  double* refDiag;              // reference diagonal of the sweeps (procedure pool)
  double* restrictWork;         // RESTRICT work (procedure pool)
  double* fitted;               // fitted counts of IPF, one per cell of the full table (procedure pool)
  double* responseDesign;       // response design, rows x responseDf (row-major)
  int32_t responseRows;         // rows of responseDesign
  double* predCov;              // packed covariance of the predicted logits (predictions)
  // The last fit's columns about the first population (tbfcentre.cc): the
  // design there (c, or g x c with shared columns) and the covariance of
  // the parameters of those columns, packed order P; the predictions form
  // their variances there. Null when the fit was not centred.
  double* centredRef;
  double* centredCov;
  // Per design column (without shared columns): the column of the CLASS
  // effect that a column crossing it with DIRECT variables is taken about
  // (its reference then the DIRECT value at the first population), or -1.
  int32_t* centredMargin;
  // The estimates in those columns' parameters as the fit held them (an
  // intercept at the first population, not at a DIRECT value of 0 far from
  // the data); valid only while centredSolution is set.
  double* centredBeta;
  uint8_t centredSolution;
  // Counters and totals of a fit.
  int32_t population;           // current population number (1-based)
  int32_t zeroCells;            // zero counts or functions replaced
  int32_t singular;             // a population's S was singular
  int32_t singularPopulation;   // the first such population
  double n;                     // total of the current population
  double sumW;                  // direct design without groups: sum of all elements of S^-1
  double sumWF;                 //   sum of S^-1 F
  double sumFWF;                //   sum of F' S^-1 F
  double totalFSF;              // F' S^-1 F over all populations (analysis of variance)
  // Maximum likelihood and IPF.
  double epsilon;               // convergence criterion
  int32_t maxIter;              // iteration limit
  int32_t iteration;            // ML: the number of the next iteration
  int32_t subIteration;         // ML: halvings of the current step
  double criterion;             // ML/IPF: the last criterion
  double logLik;                // current log-likelihood
  double logLikPrev;            // previous log-likelihood
  double logLikSat;             // saturated log-likelihood
  int32_t satComputed;          // the saturated log-likelihood is known
  int32_t mlStatus;             // ML: 0 converged, 1 stopped, 2 MAXITER
  double* beta;                 // ML working parameters (P)
  double* range;                // ML: design range of each parameter, then activity (2P)
  double ipfChiSquare;          // IPF: G2
  int32_t zeroMargins;          // IPF: zero-margin count
  double populationTotal;       // IPF: total of the table
  // OUTEST= text values.
  char outMethod[4];            // _METHOD_
  char outType[8];              // _TYPE_
  char outName[8];              // _NAME_ (4 characters, more for 1000 parameters or more)
  char outStatus[12];           // _STATUS_
  // Output data sets.
  TbfOutSlot* out;              // the OUT= slot of the analysis, or null
  TbfOutSlot* outest;           // the OUTEST= slot of the analysis, or null
  double* outNumbers;           // numeric buffer of OUT= (8) and OUTEST= (B variables)
  int32_t outNumbersCap;
  char* outValues;              // outCellWidth bytes per copied OUT= variable
  int32_t outValuesCap;         // bytes
  int32_t outCellWidth;         // 16, or the longest copied character variable
  int32_t copiedVars;           // copied OUT= variables
  int32_t bVars;                // B variables of OUTEST=
  int32_t firstB;               // parameter index of B1
};

// The procedure record.
struct TbfProc {
  double totalWeight;           // sum of the weights used in the BY group
  double obsWeight;             // weight of the current observation (read-list target)
  double addcell;               // MODEL ADDCELL= (0 when not given)
  void* input;                  // the DATA= data set
  void* readList;               // read list of the data pass
  void* otbRoot;                // the root object of the output tables
  void* manager;                // the output manager (set 232), or null
  void* table;                  // the table being written
  void* historyTable;           // the IPF or ML history table
  void* contrastTable;          // the CONTRAST table while contrasts are written
  void* modelGroup;             // the open output group of the current model
  DataSetRequest request;       // the data request of the data pass (handle, report flag, next)
  TbfOutSlot* outSlots;         // OUT= slots of the RUN group
  TbfOutSlot* outestSlots;      // OUTEST= slots of the RUN group
  int32_t modelUnusable;        // the MODEL statement in force was refused or failed
  int32_t lastOutestSlot;       // the RUN group's last OUTEST= slot
  int32_t firstGroupRead;       // the first BY group was fetched
  int32_t rc;                   // largest return code so far
  int32_t statementError;       // a statement of the current RUN group failed
  int32_t redo;                 // the next RUN repeats the last analysis
  int32_t mode;                 // callback mode: 0 QUIT, 1 statement, 2 RUN
  int32_t varsSetUp;            // the variables of the MODEL in force are set up
  int32_t lastEvent;            // 0 QUIT, 1 statement, 2 RUN, 3 other
  int32_t savedEffectVars;      // effect-variable count before the current response-design statement
  int32_t outestCap;            // OUTEST= slot capacity
  int32_t outCap;               // OUT= slot capacity
  int32_t lastOutSlot;          // the RUN group's last OUT= slot
  int32_t runDone;              // a RUN group was executed
  int32_t readData;             // the data must be read before the next analysis
  int32_t restrictPending;      // a RESTRICT statement is in force
  uint8_t stop;                 // taking back a failed statement failed: nothing more runs
  uint8_t directGiven;          // a DIRECT statement came after the last MODEL statement
  uint8_t factorsGiven;         // response-design statements seen
  uint8_t loglinGiven;
  uint8_t repeatedGiven;
  uint8_t pending;              // statements wait for the next RUN
  uint8_t designDropped;        // a new MODEL dropped the response-design statement in force
  uint8_t dropReported;         // the drop has been reported
  char stmtName[8];             // name inserted into messages 63 and 64
  ParsedStatement* lastResponse;  // RESPONSE statement of the last analysis
  ParsedStatement* lastStatement; // last statement the after-statement hook took
  EffectListHeader effects;     // the effect-list header of the host's effect parser
  TbfModel m;                   // the model state
  TbfVariable* vars;            // variable records
  void* profiles;               // TbfResponseProfile tree, then list
  void* populations;            // TbfPopulation tree, then list
  ParsedStatement* model;       // the MODEL statement in force
  ParsedStatement* anchor;      // the statements of the RUN group follow this one
  ParsedStatement* design;      // the REPEATED, FACTORS or LOGLIN statement in force
  ParsedStatement* restrict;    // the RESTRICT statement in force
  int16_t* directMap;           // per DIRECT variable: -1 unused, else its number among the used ones
  int16_t* directRecords;       // per used DIRECT variable: its TbfVariable index
  int16_t* effectRecords;       // per effect variable: its TbfVariable index
  HostMemHandler* groupPool;    // pool of the current analysis
  HostMemHandler* procPool;     // pool of the run
  int32_t popCount;             // POPULATION variables
  int32_t directCount;          // DIRECT variables MODEL effects use
  int32_t effectVarCount;       // effect variables
  int32_t weightCount;          // 0 or 1
  int32_t varCount;             // TbfVariable records
  int32_t byCount;              // BY variables
  int32_t r;                    // response variables
  int32_t s;                    // non-response variables
  int32_t profileCount;         // response profiles
  int32_t cellCount;            // cells of the full response table (IPF), else the profile count
  int32_t populationCount;      // populations
  int32_t nameLen;              // NAMELEN=
  int32_t groupCounter;         // number of the next model output group (from 1)
  uint8_t printing;             // output is printed
  // MODEL option flags.
  uint8_t freq, prob, oneway, xpx, cov, covb, corrb, pred;
  uint8_t mlRequest;            // 0 or 1, plus 10 per MODEL statement of the RUN group
  uint8_t intercept;            // NOINT not given
  uint8_t all, nogls, designTable, clparm, nopredvar, profileTable, averaged, directFlag, readF;
  uint8_t failure;              // an allocation failure was reported
  char designName[8];           // "REPEATED", "FACTORS " or "LOGLIN  "
  uint8_t managerMade;          // the output manager exists
  int32_t outCount;             // RESPONSE statements with OUT= since the last slot allocation
  int32_t outestCount;          // ... with OUTEST=
  int32_t curOutSlot;           // slot of the analysis being set up
  int32_t curOutestSlot;
  int32_t byGroups;             // BY groups started
  uint8_t ipfInUse, wlsInUse, ipfRequested, ipfParm, mlInUse, observedCounts;
  double missingWeight;         // weight of observations skipped for missing values
  double obsUsed;               // observations used
  int32_t excluded;             // structural zeros of the data pass
  int32_t numericWidth;         // width of the data summary's numbers
  ParsedStatement* response;    // the RESPONSE statement of the analysis (null: default functions)
  int32_t ordinal;              // number of the RESPONSE statement in its RUN group
  int32_t listSlot;             // list of the procedure statement the current statement fills, or -1
  // Refusals that end only their statement or RUN group: the largest code
  // among them (the step's code when nothing produced results), the
  // analyses that produced results, and the host's ERROR mark at the start
  // of the statement in progress.
  int32_t setAsideCode;
  int32_t groupsWithResults;
  int32_t errorMark;
};

// The whole value of a character variable longer than the 16 characters
// the data pass keeps of it (the level's raw value), as the last data pass
// met it: data-set variable number and those 16 characters; null when the
// variable is not that long or the value was not met.
const std::string* tbf_whole_value(int varNumber, const uint8_t* raw16);

// The procedure record of the running procedure.
TbfProc* tbf();
void tbf_set(TbfProc* t);

// The procedure statement (head of the statement list), or null.
ParsedStatement* tbf_proc_statement();

// A block of `bytes` zero-filled bytes from pool, or null (the caller
// reports it). Sizes are formed in double precision; anything from 2^31 on
// is refused.
void* tbf_alloc(HostMemHandler* pool, double bytes);
// As tbf_alloc, but a failure logs the memory message, sets the failure
// flag and ends the procedure with 1016.
void* tbf_need(HostMemHandler* pool, double bytes);

// The next node of a list that ztrelst made from a tree.
template <typename T>
inline T* next_of(const T* node) {
  return static_cast<T*>(node->tree.left);
}

// Element (i, j) of a packed symmetric matrix (lower triangle by rows).
inline long pk(long i, long j) { return qor::lev::packed_index(i, j); }

// The diagonal of the leading n x n block of a packed symmetric matrix: the
// sizes its pivots are judged against in tbf_sweep.
std::vector<double> tbf_diagonal(const double* a, int n);

// Sweeps pivot k of the packed a (order n) unless what is left of its
// diagonal is at most tol times the diagonal it had before the sweeps began
// (diag0[k]): a pivot is judged against its own column's size, so whether a
// parameter or a function is aliased does not depend on the units of the
// functions. work holds n doubles. Returns 1 when swept.
int tbf_sweep(double* a, int k, int n, char* status, double* work, double tol, const std::vector<double>& diag0);

// Slot helpers: list entries of a statement slot.
template <typename T>
inline T* slot_list(const ParsedStatement* s, int k) {
  return static_cast<T*>(s->slots[k].list);
}
inline bool slot_given(const ParsedStatement* s, int k) { return s->slots[k].state != 0; }
// MAXITER= of a statement, or dflt: the grammar only bounds it below, so a
// value beyond the 32-bit range means no limit in practice and is held at
// the largest count the iteration counters take.
inline int32_t slot_iterations(const ParsedStatement* s, int k, int32_t dflt) {
  if (!slot_given(s, k)) return dflt;
  const double v = slot_number(s->slots[k]);
  return v >= 2147483646.0 ? 2147483646 : v > 0 ? static_cast<int32_t>(v) : 0;
}

// Statement keyword starts with word.
bool keyword_is(const ParsedStatement* s, const char* word);
// Some statement of the current RUN group (after the anchor) starts with word.
bool tbf_group_has(const TbfProc* t, const char* word);

// Calls a method of the output facility; a negative result is logged with
// xprrlog and ends the procedure with 1012.
int tbf_call(void* object, int method, int count, struct OtbArgument* args);

// Blank-padded copy of a text into a field.
void tbf_field(char* field, int width, const char* text, int length);
