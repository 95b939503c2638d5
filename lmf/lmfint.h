// Private records of the LMF design library and the least-squares fit: the
// design record GmDesign with its per-effect, per-variable and per-block
// records, the 20-byte row header of the utility-file item store, and the
// part of the procedure record LmfState that the design, the fit and the
// hypothesis sums of squares use. Pointers are native; the records written
// to utility files (analysis records, level records, row headers and
// sums-of-squares records) hold no pointers, so nothing here depends on the
// pointer width.
#pragma once

#include <cstdint>

#include "classlib/grammar_tables.h"
#include "classlib/xsparse.h"
#include "frame/records.h"
#include "frame/dsserv.h"

// Per-effect design state.
struct EffectDesign {
  double* valueSlot;            // double that multiplies the effect's column (null: 1.0)
  uint16_t levelSet;            // level set of its class variables; 65535 none
  uint16_t block;               // column block; 65535 none
  uint16_t varCount;            // continuous + crossed + nested variables
  uint16_t* blockKeys;          // the block's keys (k words per active level)
  uint16_t* blockMap;           // the block's level map (level index -> active level)
  int16_t columnCount;          // design columns of the effect
  int32_t firstColumn;          // first design column; -1 for an absent intercept
};

// One CLASS variable.
struct ClassVarInfo {
  char* nameText;               // copy of the name, NUL-terminated
  uint16_t nameLength;          // characters of the name
  uint16_t valueWidth;          // formatted width; after the data pass the longest level text
  uint16_t varType;             // 1 numeric, 2 character
  uint16_t columnWidth;         // larger of valueWidth and nameLength (data pass)
  uint16_t hasFormat;           // 1 when the variable carries a format
};

// One ABSORB variable.
struct AbsorbVarInfo {
  double groupWeight;           // weight of its last closed group
  char* displayName;            // nameWidth characters, NUL-terminated: "B(A)"
  uint32_t varType;             // 1 numeric, 2 character
  uint32_t levelTotal;          // absorption levels counted (then absorbed df)
  uint32_t lastLevel;           // counter value of the open group
};

// One column block: the active level combinations of a level set.
struct BlockInfo {
  uint16_t* keys;               // per active level, the active numbers of its class variables
  uint16_t* levelMap;           // level index of the set -> active level; 65535 not active
  uint16_t levelSet;            // the level set whose levels the block uses
  uint16_t activeCount;         // active levels = design columns of the block
};

// Entry of GmDesign::classEffectCols.
struct ClassEffectColumn {
  uint16_t effect;              // effect slot
  uint16_t block;               // its block
  uint32_t firstColumn;         // its first column
};

// Entry of GmDesign::contEffectCopies.
struct ContEffectCopy {
  const double* source;         // the effect's value slot (or the dependent's)
  double* dest;                 // the slot's effectValue entry
};

// Level orders of the data pass (PROC ORDER=).
enum LevelOrder : uint8_t { kOrderFormatted = 0, kOrderFreq, kOrderData, kOrderInternal };

// The design record of one run. Variable numbers are 1-based numbers of the
// input data set; effect variable indices are 0-based into the continuous
// and CLASS lists.
struct GmDesign {
  ClassVarInfo* classVars;      // one per CLASS variable
  void* dataSet;                // input data-set handle
  uint8_t allYRequired;         // 1: use an observation only when every dependent is present
  uint8_t trackYPatterns;       // 1: level records carry dependent bit sets (always 1)
  uint8_t rereadValues;         // 1: numeric values are reread from the data set (MULTIPASS)
  uint8_t noPrint;              // 1: no data-pass output
  uint8_t levelOrder;           // LevelOrder of the CLASS levels (set-up)
  uint8_t hasByVars;            // 1: the run has BY variables (NObs label)
  int16_t* contVarNums;         // continuous model variables
  uint16_t* classVarNums;       // CLASS variables
  uint16_t* freqVarNum;         // FREQ variable
  uint16_t* weightVarNum;       // WEIGHT variable
  int16_t* absorbVarNums;       // ABSORB variables
  int16_t* yVarNums;            // dependent variables
  uint16_t* levelIndex;         // per level set, inside the record buffer
  int16_t* recordType;          // record type word of the record buffer
  uint16_t* yPattern;           // per dependent: present flag, then pattern number (0 unusable)
  double* levelPositions;       // per level set, noted position of its level records
  uint32_t recordLength;        // bytes of one analysis record
  int32_t patternCount;         // missing-value patterns
  int32_t classCount;           // CLASS variables
  int32_t levelSetCount;        // CLASS variables, then distinct multi-variable class lists
  int32_t contCount;            // continuous model variables
  int32_t yCount;               // dependents
  int32_t absorbCount;          // ABSORB variables
  uint32_t* levelCounts;        // distinct levels per level set
  void* utilFile;               // analysis utility file; null until the first pass
  void* readList;               // numeric read list
  double* yValues;              // dependents in the record buffer
  double* contValues;           // continuous values in the record buffer
  uint32_t* yUsedCount;         // per dependent: frequency-weighted observations used
  uint32_t* absorbLevel;        // per ABSORB variable: its counter, in the record buffer
  ParsedEffect** yEffects;      // pseudo-effects of the dependents (into effects)
  AbsorbVarInfo* absorbVars;    // one per ABSORB variable
  double* freqValue;            // FREQ value in the record buffer
  double* weightValue;          // WEIGHT value in the record buffer
  int16_t freqCount;            // 0 or 1
  int16_t weightCount;          // 0 or 1
  uint8_t* recordBuffer;        // recordLength + 16 bytes
  uint32_t productCount;        // effects with more than one continuous variable
  double* productValues;        // their products in the record buffer
  ParsedEffect** productEffects;  // those effects in list order
  uint32_t blockCount;          // CLASS variables, then distinct (class list, crossed count)
  uint32_t classEffectCount;    // slots with class variables
  ClassEffectColumn* classEffectCols;
  uint32_t contEffectCount;     // slots with continuous variables
  ContEffectCopy* contEffectCopies;
  int32_t effectCount;          // MODEL effects, intercept not counted
  ParsedEffect** effects;       // 0 intercept (or null), 1..effectCount, then dependents
  EffectDesign** effectDesign;  // 0..effectCount
  uint32_t xColumnCount;        // design columns
  uint32_t columnCount;         // xColumnCount + patternYCount
  double* columnSums;           // weighted column sums of the current pass
  ParsedEffect* effectList;     // head of the MODEL effect list
  BlockInfo* blocks;            // one per block
  char** levelTexts;            // per CLASS variable, 16-character texts of its active levels
  uint32_t firstEffect;         // 0 with an intercept column, else 1
  double sumWeights;            // weights of the current crossproduct pass
  uint32_t patternYCount;       // dependents of the current pattern
  int32_t pattern;              // current pattern, from 1
  uint16_t* patternYs;          // indices of the pattern's dependents
  uint16_t* activeLevel;        // per block, active level of the current record
  HostMemHandler* patternPool;  // pool of the current pattern
  double* firstYValue;          // value slot of the pattern's first dependent
  uint32_t scpLayout;           // crossproduct layout ('R')
  int32_t* effectColumn;        // per slot, design column of the current record (-1 none)
  double* effectValue;          // per slot, multiplier of that column
  double** rowStarts;           // per row of the packed crossproduct matrix
  uint32_t levelSlotCount;      // levels over all MODEL effects
  uint8_t noIntercept;          // 1: NOINT
  double* absGroupSums;         // column sums of the open absorption group
  double* absorbSS;             // absorbCount x patternYCount absorbed sums of squares
  double absGroupWeight;        // weight of the open absorption group
  double* absLevelYSums;        // absorbCount x patternYCount dependent sums per level
  double obsWeight;             // WEIGHT x FREQ of the current record
  HostMemHandler* procPool;     // pool of the run's design allocations
  uint32_t levelRecordMax;      // longest level record (bytes)
  double passObsCount;          // frequency-weighted observations read by the data pass
};

// Header of one row of a row chain in the LMF utility files (20 bytes).
struct ItemHeader {
  int32_t row;                  // row number (terminators: count + 1 or -1)
  int32_t first;                // first element held
  int32_t end;                  // one past the last element held
  int32_t tag;                  // effect index or statement number
  int32_t kind;                 // 1-4 Types I-IV, 5 CONTRAST, 7 ESTIMATE
};
static_assert(sizeof(ItemHeader) == 20, "row header layout");

// MODEL options the fit reads (bits of LmfState::modelOptions), filled by
// the procedure's initialisation from the parsed MODEL statement.
enum : uint32_t {
  kModelIntercept = 0x01,       // INTERCEPT
  kModelE1 = 0x02,              // E1: write Type I coefficient rows
  kModelE2 = 0x04,              // E2: write Type II coefficient rows
  kModelXpx = 0x08,             // XPX
  kModelInverse = 0x10,         // INVERSE
  kModelTolerance = 0x20,       // TOLERANCE
};

// Utility files of the item store.
enum { kFitFile = 2, kRowFile = 3, kSSFile = 4 };

// The procedure record, as far as the design, the fit and the hypothesis
// sums of squares use it.
struct LmfState {
  uint32_t modelOptions;        // kModel* bits
  int32_t defaultSSType;        // fallback SS type
  int32_t keptColumnCount;      // design columns kept by the sweep
  int32_t effectNameWidth;      // longest effect name, at least 9
  int32_t nameLen;              // NAMELEN= (20..200)
  int32_t errorDF;              // error degrees of freedom
  int32_t ssRecordElements;     // m(m+1)/2
  int32_t ssRecordLength;       // 8 ssRecordElements
  uint16_t* aliasedOn;          // per design column
  int16_t* typeIVUnique;        // per effect
  void* utilFiles[5];           // utility-file handles by number (2, 3, 4 used)
  int32_t effectSlotCount;      // effectCount + patternYCount + 1
  uint8_t* abase;               // shared work area
  double* columnSS;             // per column weighted (corrected) sum of squares
  double* yUncorrectedSS;       // per dependent
  double* columnSums;           // per column weighted sums
  double* columnMaxAbs;         // per column largest magnitude
  double* columnMinAbs;         // per column smallest magnitude, then its pivot as met
  double* columnTol;            // per column singularity tolerance
  int16_t* typeIDF;             // per effect
  int16_t* typeIIDFWork;
  int16_t* typeIIDF;
  int16_t* typeIIIDF;
  int16_t* typeIVDF;
  int16_t* columnEffect;        // per column, its effect (dependents effectCount + 1 + j)
  int64_t abaseSize;            // bytes of abase
  uint16_t* columnKept;         // per column, 1 kept
  int16_t* sweepState;          // -1 swept, 1 not swept
  int16_t* sweepTarget;
  double fitFilePosition;
  double typeIRowsPosition;
  double typeIIRowsPosition;
  double sscpPosition;
  double ssPositions[5];
  double contrastSSPosition;
  double inverseRowsPosition;
  double estimRowsPosition;
  double solutionRowsPosition;
  double scratchPosition;
  double statementRowsPosition;
  double typeRowsPosition;
  double statementRowsEnd;
  double outstatRowsPosition;
  double singularTol;           // relative pivot tolerance
  double rowTrimTol;            // 1e-8
  double* rowBuffer;            // full-length row buffer
  double* depPrintInfo;         // sweep work vector
  double* ssReadBuffer;         // one sums-of-squares record
  double* yBlock;               // dependents block of the crossproduct matrix
  double* contMeans;            // means of continuous variables and products
  double* ssRecordBuffer;       // one sums-of-squares record
  double* solution;             // b in abase (lmfss)
  uint8_t flags;                // 0x08 NOPRINT, 0x10 DEBUG, 0x20 JOVRA, 0x40 MANOVA, 0x80 MULTIPASS
  uint8_t ssTypes[1];           // type t is bit 0x80 >> t
  int32_t contrastCount;
  int32_t estimateCount;
  ItemHeader lRowHeader;        // header last read from file 3
  double* depShift;             // per dependent shift, or null
  double* colShift;             // per column, the value its crossproducts are taken about
                                // (continuous means, dependents' shifts, else 0), or null
  double* interceptRow;         // row 0 of the swept matrix in the uncentred parametrization, or null
  double* centredRow0;          // row 0 of the swept matrix about the means (with colShift), or null
  int32_t* colParent;           // per column, the column its shift is taken against (0 the
                                // intercept, a level's column; kColParentOne the constant
                                // without an intercept, columns oneFirst..oneEnd-1 together),
                                // -1 when not shifted; or null (each shift against the intercept)
  int32_t oneFirst, oneEnd;     // without an intercept: the columns that add up to the constant
  double* uncentredRows;        // with level centring or without an intercept: rows 0..p-1 of the
                                // swept matrix in the uncentred parametrization, c doubles each
                                // (j >= i), or null
  double* centredG;             // G about the means over the kept columns, packed upper by rows, or null
  double* centreTerms;          // per term (column q, kept column t, w): b_t = b~_t - w b~_q over the
                                // kept columns (3 doubles each), or null
  int32_t centreTermCount;      // terms at centreTerms
  int32_t absorbedLevels;       // degrees of freedom absorbed (ABSORB)
  int32_t contrastRows;         // coefficient rows of the current CONTRAST
  double contrastDF;            // rank of the current CONTRAST (its df slot)
  double* estimateResult;       // l'Gl and l'b of the current ESTIMATE (pattern pool)
  HostMemHandler* taskPool;     // pool of abase and the run's records
  char* columnNames;            // 13-character labels of the design columns, or null
  void* otbManager;             // output-table manager, or null when output is off
  GmDesign design;              // the design record

  // Procedure frame, statement pass and univariate tables.
  GrammarTables* grammar;       // grammar record of the run (LMF or JOVRA)
  int32_t beforeData;           // 1 until the first data pass of a BY group has finished
  int32_t interactive;          // host option INTERACTIVE, truncated
  ParsedStatement* modelStatement;  // the MODEL statement of the fit, or null
  int32_t passStatus;           // 0 per pattern loop; -99: no usable observation, skip the rest
  int32_t aliasing;             // MODEL option ALIASING
  int32_t noint;                // MODEL option NOINT
  char** depNames;              // dependents, then the WEIGHT and FREQ variables: NUL-terminated names
  int32_t depNameWidth;         // longest dependent name, at least 8
  int32_t weightNameWidth;      // WEIGHT variable's name length, at least 8
  int32_t freqNameWidth;        // FREQ variable's name length, at least 8
  HostVarDescriptor* weightVarInfo;  // the WEIGHT variable, or null
  HostVarDescriptor* freqVarInfo;    // the FREQ variable, or null
  void* outstatSet;             // the OUTSTAT= data set, or null
  double zeta;                  // MODEL ZETA= (coefficients at most this count as 0)
  double designPosition;        // noted position of the analysis file after the design was built
  uint8_t modelSeen;            // 0 no MODEL yet, 1 one, 2 a second one in progress
  ParsedStatement* pendingStmt; // interactive: the last statement already processed
  int32_t runState;             // 0 nothing run, 1 set-up, 2 data pass, 3 pattern pass, 4 all done
  int32_t modelGiven;           // 1 once a MODEL statement was accepted
  int32_t listKind;             // list of the list statement in progress (2, 5, 6, 7, 9), -1 none
  int32_t listCount;            // that list's entry count before the statement
  int32_t modelInPass;          // 1 while the statement pass stands at the MODEL (or PROC) statement
  int32_t notInPass;            // 0 while a statement pass runs, 1 otherwise
  char* errorSourceText;        // label of the error row (SS-type label 0)
  char* typeTexts[6];           // labels of SS types 1 to 6 (see lmf_ss_label)
  int32_t testCount;            // TEST statements accepted in the current pass
  // Statement tables of the pass, 0-based: entry i is the (i + 1)-th
  // statement of its kind; count and capacity in entries.
  int16_t contrastTableCount, contrastTableCapacity;
  ParsedStatement** contrastStatements;
  int16_t estimateTableCount, estimateTableCapacity;
  ParsedStatement** estimateStatements;
  int16_t testTableCount, testTableCapacity;
  ParsedStatement** testStatements;
  void* otbRoot;                // root output-table object
  void* otbTable;               // table being defined
  void* otbOpenTable;           // the open table
  char* stmtName;               // NUL-terminated keyword of the statement in progress
  double alpha;                 // PROC ALPHA= (default 0.05)
  int32_t depPrintInfoBytes;    // bytes available at depPrintInfo
  uint8_t noDataNoted;          // 1 once an empty input data set was reported (172/17)
  uint8_t groupAnalysed;        // 1 once a BY group's data pass found a usable observation
  uint8_t alphaZeroNoted;       // 1 once limits at ALPHA=0 were said to be unbounded (172/425)
  uint8_t meansAlphaNoted;      // 1 once MEANS ALPHA=0 was said to be replaced (172/429)
  int32_t groupsWithData;       // BY groups whose data pass found a usable observation
  int32_t groupsSetAside;       // BY groups set aside by the fit (values out of range, 172/426, 427)
  int32_t lastClockSeed;        // the last simulation seed taken from the clock, 0 for none

  // Fields of the statement handlers. Each family keeps its own block; add
  // fields inside your family's block only.
  // -- CONTRAST, ESTIMATE, TEST, SOLUTION and OUTPUT handlers
  int32_t* parmPosition;        // lmfprdi: per design column its nonsingular position, -1 singular
  double* fitEstimates;         // lmfprdi: patternYCount blocks of keptColumnCount estimates
  double** fitGRows;            // lmfprdi: G over the nonsingular columns, (u, j), j >= u, at [u][j]
  double* fitCentre;            // lmfprdi: the centring's terms (count, then q, t, w each), a work
                                // row and G about the means (lmf_kept_centring), or null
  double* contrastDFs;          // per CONTRAST of the pass (0-based), the rank lmfss gave
  double** estimateResults;     // per ESTIMATE of the pass (0-based), l'Gl then l'b per dependent
  int32_t contrastDFCapacity;   // entries of contrastDFs
  int32_t estimateResultCapacity;  // entries of estimateResults
  int32_t pendingKind;          // 5 CONTRAST, 7 ESTIMATE whose lmfss result is still to be kept; 0 none
  int32_t pendingIndex;         // its 0-based index
  void* outputRecord;           // lmfout's records of the OUTPUT statements' data sets (task pool)
  // -- end CONTRAST, ESTIMATE, TEST, SOLUTION and OUTPUT handlers
  // -- JOVRA engine and RANDOM
  // -- end JOVRA engine and RANDOM
  // -- LSMEANS
  struct LsmOutState* lsmOutStates;  // OUT= states of the LSMEANS statements, kept across BY groups
  // -- end LSMEANS
  // -- MANOVA and REPEATED
  // -- end MANOVA and REPEATED
  // -- MEANS
  void* hovOutLists;            // write lists of the HOVOUT= data sets of this run, one per data set
  // -- end MEANS
  // -- estimable functions, Type IV and OUTSTAT=
  uint32_t estlOptions;         // kEstl* bits, from modelStatement when there is one
  int16_t* initRowCount;        // per effect: hypothesis rows after initialisation
  double typeRowsEnd;           // end of the Type III/IV block in file 3
  // DF of CONTRAST statement `index` (1-based) with its label, for OUTSTAT=;
  // set by the CONTRAST handlers (null: DF 0, blank source).
  int32_t (*contrastInfo)(int index, const char** label, int* length);
  void* outstatVars;            // its write list, once the variables are defined
  char* outstatName;            // _NAME_ value (outstatNameWidth bytes)
  char* outstatSource;          // _SOURCE_ value (nameLen bytes)
  double* outstatSscp;          // SSCP columns, one per dependent
  int32_t outstatNameWidth;     // longest dependent name, at least 8
  int32_t outstatSourceWidth;   // length of _SOURCE_
  int32_t outstatSscpOn;        // 1 when the SSCP columns are written
  char outstatType[8];          // _TYPE_ value
  double outstatDF;
  double outstatSS;
  double outstatF;
  double outstatProb;
  // -- end estimable functions, Type IV and OUTSTAT=
};

// colParent of a column taken about its mean against the constant in a
// model without an intercept.
constexpr int32_t kColParentOne = -2;

// The procedure record of the running LMF step (set by the procedure, or by a test).
LmfState* lmf_state();
void lmf_set_state(LmfState* state);

// Label of SS type k (1..6), of the error row (0), or "Unknown" outside 0..6
// and before the labels are set.
const char* lmf_ss_label(const LmfState* state, int k);
// Text handle of the label of an analysis-of-variance table of SS type k:
// message 172/316 with the type's label, or for the balanced ANOVA sums of
// squares (type 6) message 172/313 alone, which does not repeat "ANOVA".
void* lmf_anova_label(const LmfState* state, int k);

// Limits asked for at ALPHA=0 (100% confidence) are unbounded: the first
// time in the step the log says so (172/425).
void lmf_note_alpha_zero(double alpha);

// Zeroed block of bytes from pool; a shortage is reported (xmemmsg) and the
// run ends with code 1016.
void* lmf_alloc(HostMemHandler* pool, int64_t bytes);
