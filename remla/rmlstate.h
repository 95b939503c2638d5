// The state record of one REMLA run and the records it points at: the
// covariance blocks, the SUBJECT= and GROUP= lists and the output-table
// handle. The procedure main holds one RmlState, zeroed before anything
// touches it; every step gets a pointer to it.
//
// The fields keep the relative order and the widths of the procedure's
// record: options and run settings, then counts and dimensions, then work
// arrays, lists, models and handles. Fields that the data pass, the fit and
// the post-fit steps add arrive with those steps.
#pragma once

#include <cstdint>

#include "classlib/zlevrgi.h"

struct ParsedStatement;
struct OptionSlot;

// One covariance block of G or R.
struct RmlCovBlock {
  int32_t groupEntry;        // entry of the block's statement in its GROUP list, -1 none
  int32_t groupEffect;       // GROUP= effect in the side's LevModel, -1 none
  int32_t group;             // 0-based group of this block
  int32_t statement;         // 0-based RANDOM statement (REPEATED 0, LOCAL blocks 1)
  int32_t subjects;          // RANDOM with SUBJECT=: subjects of that entry; else 1
  int32_t effectCount;       // effects the block covers
  int32_t coordinates;       // SP: coordinate variables
  int32_t dimension;         // rows and columns of the block
  int32_t firstDimension;    // direct products: columns of the first effect
  int32_t secondDimension;   // and of the second
  int32_t columns;           // dimension x subjects (data pass)
  int32_t parameterCount;    // covariance parameters of the block
  int32_t statementIndex;    // statement ordinal (LIN finds its LDATA= by it)
  int32_t order;             // q of TYPE=...(q); SP kind; 2147483647 full
  int32_t firstParameter;    // first parameter in the covariance-parameter vector
  int32_t subjectEntry;      // entry of the statement in its SUBJECT list, -1 none
  int32_t type;              // structure code 1..24
  int32_t faDiagonal;        // FA: 2147483647 (FA), 0 (FA0), 1 (FA1)
  int32_t* effects;          // effectCount effect indices in the side's LevModel
  uint16_t* rowFlags;        // R blocks: per row of the subject (work-space plan)
  int16_t* rowPositions;
  double* rowData;           // SP coordinates, LOCAL= data
  uint16_t continuous;       // an effect holds a continuous variable (or is "Residual")
  uint16_t residualEffect;   // the REPEATED effect is the keyword effect "Residual"
  uint16_t rSide;            // the block belongs to R
  uint16_t ownVariance;      // the first parameter is the block's own variance
  double valueSize;          // LOCAL=ADD: the largest |value| of its variable (data pass)
  double* rowUnit;           // G with slopes' columns about a centre: per row 1 over the
                             // column's size squared (data pass); null otherwise
};

// The SUBJECT= or GROUP= effects of one side.
struct RmlSubjectList {
  int32_t count;             // entries over all statements
  int16_t statements;        // statements handled
  int16_t* effectIndex;      // per entry: position in the side's LevModel
  int16_t* statementIndex;   // per entry: 0-based statement
  int32_t* workHalf;         // per entry: 1 when the effect holds a continuous variable
  int32_t* workBlock;        // per entry: level count (subjects or groups)
  int32_t* blockCounts;      // group lists: per statement the blocks of each group
  // Set by the data pass, per "UTDATA" record (entry-major: entry e of record
  // r at e * observationCount + r): the entry's level, -1 unknown; for
  // SUBJECT= lists the observations per level of each entry (entry e's
  // levels from levelCounts[e * maxLevels] on, maxLevels = the largest
  // workBlock) and, for a fit by nested subjects, the level's rank within
  // the outermost subject.
  int32_t* obsLevels;
  int32_t* levelCounts;
  int32_t* obsRanks;
};

// The output-table handle of every REMLA table.
struct RmlTable {
  void* root;                // the root output-table object
  void* manager;             // the manager of the run
  void* table;               // the table being defined or filled
  void* opened;              // its open handle
  HostMemHandler* groupPool; // the BY group's pool
  void* work;                // work block
};

// Structure codes of TYPE=.
enum RmlCovType : int32_t {
  kCovVC = 1, kCovCS = 2, kCovUN = 3, kCovAR = 4, kCovARH = 5, kCovTOEP = 6, kCovSP = 7,
  kCovLocalAdd = 8, kCovLocalExp = 9, kCovPOM = 10, kCovLocalQuad = 11, kCovMA = 12,
  kCovARMA = 13, kCovFA = 14, kCovLIN = 15, kCovHF = 16, kCovCSH = 17, kCovTOEPH = 18,
  kCovARMAH = 19, kCovANTE = 20, kCovUNR = 21, kCovUNAR = 22, kCovUNCS = 23, kCovUNUN = 24,
};

// Spatial kinds of SP (the block's order).
enum RmlSpKind : int32_t {
  kSpPow = 1, kSpSph = 2, kSpExp = 3, kSpGau = 4, kSpLin = 5, kSpLinl = 6, kSpLinp = 7,
  kSpPowa = 8, kSpExpa = 9,
};

constexpr int32_t kRmlFullOrder = 2147483647;

struct RmlState {
  // ---- options and run settings ----
  int32_t modelKind;         // 0 REPEATED only, 1 no REPEATED, 2 both
  int32_t covParmCl;         // PROC CL: 0, 1 CL, 2 CL=WALD
  int32_t covTest;           // PROC COVTEST: 0, 1, 2 =WALD
  int32_t convCriterion;     // 0 CONVF, 1 CONVG, 2 CONVH
  int32_t ddfm;              // 0 CONTAIN, 1 BETWITHIN, 2 SATTERTHWAITE, 3 RESIDUAL, 4 KENWARDROGER
  int32_t fitStopCode;
  int32_t profileMode;       // 0 none, 1 parameter, 2 profiled, 3 extra parameter
  int32_t profileModeParsed;
  int32_t smallSigmaIter;
  int32_t iteration;
  int32_t localWeightKind;   // 0, 1 LOCALW, 2 NONLOCALW
  int32_t maxIter;
  int32_t maxSubIter;
  int32_t method;            // 0 REML, 1 ML, 3..5 TYPE1..TYPE3
  void* allVariables;
  int32_t orderOption;       // 1 DATA, 2 FORMATTED, 3 FREQ, 4 INTERNAL
  int32_t priorRequested;
  int32_t xSweepMode;
  int32_t fitState;
  int32_t gForm;
  int32_t fitUsable;
  int32_t stepHalvings;
  int32_t technique;
  int32_t* rPrintSubjects;   // print-subject lists: [0] count, then 0-based subjects
  int32_t* rcPrintSubjects;
  int32_t* rciPrintSubjects;
  int32_t* rcorrPrintSubjects;
  int32_t* riPrintSubjects;
  int32_t* vPrintSubjects;
  int32_t* vcPrintSubjects;
  int32_t* vciPrintSubjects;
  int32_t* vcorrPrintSubjects;
  int32_t* viPrintSubjects;
  int32_t evalCount;
  int32_t maxFunc;
  int32_t lsmSimSeed;
  int32_t priorSeed;
  double alpha;
  double modelAlpha;
  double randomAlpha;
  double convTol;
  double ridgeValue;
  double sweepTol;
  double cholTol;
  double pdTol;
  // The residual variance below which it counts as 0 (an unbounded
  // likelihood): pdTol times varianceScale, so that the test does not
  // depend on the response's units; set by the data pass of every BY group.
  double sigma2Floor;
  // The variance of the response about its mean (its mean square when every
  // response is the same), the scale of the variances: thresholds on
  // variances are multiplied by it; set with sigma2Floor.
  double varianceScale;
  // The mean square of the response over the used observations (0 before
  // the data pass).
  double responseMeanSquare;
  // ln |X'WX| over the fixed columns that are not aliased (0 before the data
  // pass): with nStar ln(varianceScale) the part of the -2 log likelihood
  // that changes with the units of the response and of the covariates.
  double xCrossLogDet;
  // The value subtracted from every response by the data pass (0 for none):
  // with an intercept in the model the fit runs on the response's
  // deviations from its first used value, so that a large mean against the
  // spread costs no digits in the cross-products; only the intercept's
  // estimate and what is formed from it and the responses carry it back.
  // Without an intercept the same holds when the first effect's columns sum
  // to 1 in every row (an effect of CLASS variables alone): each of their
  // estimates carries the shift back.
  double responseShift;
  // The leading fixed columns whose sum is the constant 1 (the intercept's
  // one column, or the first effect's under NOINT); 0 without a shift.
  int32_t responseShiftColumns;
  // The fixed columns the data pass takes about a centre (remla/rmlcentre.h):
  // per column the column it is taken against (-1 none) and the covariate
  // whose centre it takes (xCentreKey), and per covariate its centre; null
  // when no column is (groupPool).
  int32_t* xCentreRef;
  int32_t* xCentreKey;
  double* xCentre;
  // The random effects whose columns the data pass takes about a centre
  // (remla/rmlzcentre.h): per effect of the random model 1 when centred,
  // and its centre (missing until the first value); null when none is
  // (groupPool).
  int32_t* zCentred;
  double* zCentre;
  // Per effect the largest magnitude of a centred column's values (its size
  // for the start of G's parameters).
  double* zSpread;
  double scoringIterations;
  double zeta;
  uint16_t absoluteConv;
  uint16_t anovaF;
  uint16_t randomSolutionWanted;
  uint16_t perSubjectMme;
  uint16_t chisqTests;
  uint16_t modelCl;
  uint16_t randomCl;
  uint16_t gSecondDerivs;
  uint16_t rSecondDerivs;
  uint16_t finalDerivsWanted;
  uint16_t gDiagonal;
  uint16_t anyHeld;
  uint16_t fullX;
  uint16_t hlm;
  uint16_t hlps;
  uint16_t idGiven;
  uint16_t iterate;
  uint16_t finalPass;
  uint16_t objectivePass;
  uint16_t reloadAllObs;
  uint16_t obsFileNeeded;
  uint16_t localResidual;
  uint16_t localAdd;
  uint16_t localAddParsed;
  uint16_t mivqueNeeded;
  uint16_t skipMivqueSolve;
  uint16_t mivque0;
  uint16_t gAbsent;
  uint16_t modResGiven;
  uint16_t mmeWanted;
  uint16_t derivStorage;
  uint16_t hessianWanted;
  uint16_t noFullZ;
  uint16_t negativeComponent;
  uint16_t gAbsoluteScale;
  uint16_t inRidgeNewton;
  uint16_t denseWorkReady;
  uint16_t singleEvaluation;
  uint16_t logDetH;
  uint16_t inGridSearch;
  uint16_t gPositiveDefinite;
  uint16_t hessianPosDef;
  uint16_t npdNoteArmed;
  uint16_t pomGiven;
  uint16_t inPriorSampling;
  uint16_t priorRankNoteDone;
  uint16_t debugTrace;
  uint16_t asyCov;
  uint16_t asyCorr;
  uint16_t contrastRequested;
  uint16_t pder;
  uint16_t gTableWanted;
  uint16_t gcTableWanted;
  uint16_t gciTableWanted;
  uint16_t gciuTableWanted;
  uint16_t gcorrTableWanted;
  uint16_t giTableWanted;
  uint16_t giuTableWanted;
  uint16_t icTable;
  uint16_t infoTable;
  uint16_t interceptTest;
  uint16_t itPrint;
  uint16_t itDetails;
  uint16_t plik;
  uint16_t localVar;
  uint16_t nullModelTest;
  uint16_t lsmeansRequested;
  uint16_t lsmAtValues;
  uint16_t mmeq;
  uint16_t mmeqSol;
  uint16_t pnumder;
  uint16_t pOther;
  uint16_t ordOption;
  uint16_t outpRequested;
  uint16_t outpmRequested;
  uint16_t printR;
  uint16_t ratioOption;
  uint16_t printRC;
  uint16_t printRCI;
  uint16_t rcir;
  uint16_t rciy;
  uint16_t printRCorr;
  uint16_t printRI;
  uint16_t rir;
  uint16_t riy;
  uint16_t rdiag;
  uint16_t solutionF;
  uint16_t solutionR;
  uint16_t test1;
  uint16_t showE1;
  uint16_t test2;
  uint16_t showE2;
  uint16_t test3;
  uint16_t showE3;
  uint16_t logNote;
  uint16_t vTableWanted;
  uint16_t vcTableWanted;
  uint16_t vciTableWanted;
  uint16_t vcirm;
  uint16_t vciy;
  uint16_t vcorrTableWanted;
  uint16_t viTableWanted;
  uint16_t vir;
  uint16_t viy;
  uint16_t vdiag;
  uint16_t printCovBI;
  uint16_t printCovB;
  uint16_t printCorrB;
  uint16_t rationalOption;
  uint16_t randomRatios;
  uint16_t crossOnce;
  uint16_t xSweptPerSubject;
  uint16_t xLogDetInProfile;
  uint16_t derivsCurrent;
  uint16_t empirical;
  uint16_t scoring;
  uint16_t scoringExpected;
  uint16_t seqAfterMivque;
  uint16_t gSingular;
  uint16_t sparse;
  uint16_t sparseOption;     // the PROC option SPARSE; sparse is the BY group's path (SPARSE or chosen by size)
  uint16_t sscpPass;
  uint16_t sscp;
  uint16_t noBound;
  uint16_t weightCount;
  uint16_t subjectBlocked;
  uint16_t sparseDerivCall;
  uint16_t parmsHoldOrBounds; // PARMS gives HOLD=, LOWERB= or UPPERB=

  // ---- counts, dimensions and sizes ----
  int32_t labelWidth;
  int32_t nObsUsed;
  int32_t ddfCount;
  int32_t nRandomCols;
  int32_t randomBlocks;      // G blocks
  int32_t lowerBCount;
  int32_t observationCount;  // observations of the BY group
  int32_t nFixedCols;
  int32_t nFixedCols1;
  int32_t nCovParms;
  int32_t nCovParmsAll;
  int32_t nRParms;
  int32_t blockCount;
  int32_t repeatedBlocks;
  int32_t upperBCount;
  int32_t momentType;        // 1..3 for TYPE1..TYPE3, else 0
  int32_t subjectObs;        // observations of the current subject
  int32_t nRBlocks;          // R blocks of the current subject
  int32_t rBlockIndex;       // the R block being built
  int32_t* rBlockSizes;      // observations of each R block of the subject
  int32_t vCapacity;         // doubles of vWork
  int32_t nSubjects;         // subjects of the fit (see the data pass)
  int32_t maxSubjectObs;     // observations of the largest subject
  int32_t maxSubjectUsable;  // fully usable observations of the largest REPEATED subject
  int32_t maxSubjectMissing; // known-level but not fully usable observations of a REPEATED subject
  int32_t rDimension;        // order of the REPEATED structure
  int32_t subjectEffectEntry; // outermost RANDOM SUBJECT= entry, -1 none
  int32_t maxRepeats;
  int32_t rCapacity;         // doubles of rWork
  // Sizes of the equations (p fixed, q random columns, P = p + nSubjects q).
  int32_t xPackedSize;       // p(p+1)/2
  int32_t xvyPackedSize;     // (p+1)(p+2)/2
  int32_t mmeYPos;           // p + q: the response's place in [X Z y]
  int32_t mmeOrder;          // p + q + 1
  int32_t mmeYRowStart;      // (p+q)(p+q+1)/2
  int32_t mmePackedSize;     // (p+q+1)(p+q+2)/2
  int32_t mmeYIndex;         // P
  int32_t fullMmeOrder;      // P + 1
  int32_t fullYRowStart;     // P(P+1)/2
  int32_t fullMmePackedSize; // (P+1)(P+2)/2
  int32_t crossTotalLen;     // doubles of crossTotal
  int32_t nSubjectsSeen;     // subjects with a used observation
  int32_t residualDf;        // observations used minus fixed columns swept
  int32_t residualDfXZ;      // observations used minus all swept columns, 0 when negative
  int32_t rIndexCount;       // R-side index slots of a "UTDATA" record
  int32_t rowDataSize1;      // G-side coordinate slots
  int32_t rowDataSize2;      // R-side coordinate slots
  int32_t obsRecordLength;   // doubles of a "UTDATA" record
  int32_t obsStoredLength;   // doubles of a record as stored (fewer when compact)
  int32_t compactEffects;    // compact record: (column, value) pairs of this many effects
  double responseSs;         // y'y (weighted) before any sweep
  double xSweepLogDet;       // sum of ln |pivot| over the swept fixed columns
  double sweptResidSs;       // the y element after sweeping the fixed columns
  double sweptResidSsXZ;     // the y element after the whole sweep, 0 when negative
  double logWeightSum;       // sum of ln w over used observations with w != 1
  double givenResidQuad;     // sum of w m^2 of the MODRES= values m over used observations
  // MODRES= without REPEATED: per subject (the group as
  // one block when the fit is not by subject) Z'Wm over the random columns
  // of the cross-products, then m'Wm (groupPool, q + 1 doubles a block).
  double* givenCross;

  // ---- work arrays, lists, models and handles ----
  double* weights;           // WEIGHT value per observation of the current subject
  double* pomMeans;          // LOCAL=POM mean per observation of the current subject
  RmlCovBlock* covBlocks;
  double* theta;             // covariance parameters (every block's, then the residual slot)
  double* zRows;             // Z rows of the current subject (subjectObs x nRandomCols, by rows)
  double* gMatrix;           // G: nRandomCols diagonal values (gDiagonal) or packed
  double* vWork;             // packed V (or one R block) of the current subject
  double* rWork;             // packed R of the current subject
  double* rowWork;           // work of the quadratic form, nRandomCols doubles
  double* d2vWork;           // second derivative of an R block (packed)
  double* d2gWork;           // second derivative of G (packed)
  uint8_t* zeroDerivFlags;   // per covariance parameter: its R derivative is zero everywhere
  double* dgWork;            // one G block being factored or inverted
  int32_t* gProfile;         // per G row: r + 1 for rows of factored blocks, 1 for VC rows
  char* gSweepStatus;        // sweep status of a G block's pivots
  double logDetG;            // log determinant of G (rmlgi)
  double** ldataMatrices;    // per RANDOM statement its LIN matrices (packed, back to back)
  double* ldataMatricesR;    // the REPEATED LIN matrices, stride vPackedMax
  int32_t vPackedMax;
  int16_t* randomCoords;     // RANDOM SP coordinate variables (list 5 of the first statement with one)
  int32_t randomCoordCount;
  int16_t* repeatedCoords;   // REPEATED SP coordinate variables
  int32_t repeatedCoordCount;
  double* ddfValues;
  double* lowerBValues;
  double* upperBValues;
  double pomDer;
  double pomTol;
  // The level registry of the classification library; its data source is
  // `dataSet` and its model slot `fixedModel` (swapped for the other models
  // during their level passes).
  LevRegistry levRegistry;
  LevModel* fixedModel;
  LevModel* randomModel;
  LevModel* repeatedModel;
  LevModel* localAddModel;
  LevModel* localExpModel;
  LevModel* localQuadModel;
  RmlSubjectList* randomSubjects;
  RmlSubjectList* repeatedSubjects;
  RmlSubjectList* randomGroups;
  RmlSubjectList* repeatedGroups;
  RmlTable* rmlTable;
  void* bdataSet;
  char* labelBuffer;         // 200 characters (groupPool)
  char* groupCells;
  void* gdataSet;
  void** ldataSets;          // one LDATA= handle per RANDOM statement
  void* repeatedLdataSet;
  void* workRecord;
  void* outpSet;
  void* outpmSet;
  void* pomSet;
  HostMemHandler* groupPool;
  HostMemHandler* fitPool;
  void* utDataFile;          // utility files of the data pass (handles; null until opened)
  void* utRawFile;
  void* utObsFile;
  char* subjectCells;
  int32_t workRecordSize;
  int32_t byCount;
  int32_t idCount;
  int16_t* byVars;
  int16_t* idVars;
  int16_t* modResVars;
  LevDataSource* dataSet;    // the DATA= data source (levRegistry.source)
  int32_t nResponses;
  LevVar* responseVars;
  LevVar* weightVar;
  // Cross-products of the data pass.
  double* mmeCross;          // packed [X Z y]'W[X Z y] of order mmeOrder (current subject or group;
                             // after the data pass it may point at the subject's block in rawBlocks)
  double* crossTotal;        // crossTotalLen doubles: group X'X sums or the full equations
  // The "UTRAW" records kept in memory (groupPool, nSubjects blocks of
  // mmePackedSize doubles) when they fit; null when they are in the file.
  double* rawBlocks;
  char* sweepStatus;         // status per column of the full equations ('1' swept)
  double* momentSs;          // method of moments: E rows of E + 1 (coefficients, then the SS)
  double* momentDf;          // method of moments: degrees of freedom per row of momentSs
  double* momentSize;        // method of moments: per effect, the largest diagonal of its columns
                             // in the cross-products before the sweep (what its coefficients are
                             // judged against); null: the coefficients are judged absolutely
  double* momentsClDf;       // method of moments with PROC CL: Satterthwaite df of each component,
                             // the residual df last (groupPool, nr + 1); null otherwise
  // GDATA=: G as read for the current BY group (null until read), and the
  // residual variance it is scaled by.
  double* rvxRow;            // record buffer of "UTDATA"
  int16_t* obsExcluded;      // per subject-order position: 1 when the observation is not used at all
  int16_t* xVariesInSubject; // per fixed effect: some column changes within a subject
  double* xEffectMeans;      // per fixed effect: LSMEANS mean of its columns' sums
  double* xEffectSubjectCounts; // per fixed effect: (subject, column) pairs with a non-zero value
  double* gdataMatrix;
  double sigma2;
  double* covariateMeans;      // LSMEANS AT: weighted means of the fixed model's continuous variables
  double* covariateMeansResp;  // the same over the observations with a response
  // The sparse mixed-model equations (SPARSE), built by the data pass in
  // groupPool; storage of remla/rmlsparse.h.
  int32_t* sparseInputIndex;   // pattern of [X Z y]'W[X Z y]
  int32_t sparseInputLen;      // its length n + 1 + stored off-diagonal entries
  double* sparseCross;         // the accumulated cross-products (symmetric form)
  int32_t* sparsePerm;         // elimination order; the six int32[n] arrays in one
  int32_t* sparseIperm;        // allocation: order, inverse order, work, degrees,
  int32_t* sparseIntWork;      // list heads and the factorisation's cursor
  int32_t* sparseDegree;
  int32_t* sparseHead;
  int32_t* sparseCursor;
  int32_t* sparseFactorIndex;  // pattern of the Cholesky factor
  int32_t sparseFactorLen;
  double* sparseValues;        // sparseInputLen + 1: the values the objective loads
  double* sparseFactor;        // four arrays of sparseFactorLen doubles in one
  double* sparseAdjoint;       // allocation
  double* sparseDirection;
  double* sparseChange;
  double* sparseWork;          // n doubles
  int32_t* sparseLoadMap;      // sparseInputLen: the factor position of every input value (-1 none)
  struct RmlFit* fit;        // the fit of the BY group (rmlfit.h)
  struct RmlPriorRun* priorRun; // the PRIOR sampler's OUT= data set over the BY groups (rmlpost.cc)
  void* outpWrite[2];        // write lists of OUTPM= (0) and OUTP= (1), defined at the first group
  double outpCells[2][9];    // their cells: Pred, StdErrPred, DF, Alpha, Lower, Upper, Resid, VCIRM, VCIY
  int32_t coefTableCount;    // the group's "Coef" tables so far (their LMatrix number)
};

// The run's state (set by the main; null outside a run).
RmlState* rml_state();
void rml_set_state(RmlState* s);

// Statement pass: parses the statements and fills the options, models and
// lists of the state. Refusals end the procedure (xexit 2000 or 1012).
int rmlprs(RmlState* s);
// The number of statements whose keyword begins with name; the last of them
// in *last (unchanged when there is none).
int rmlfst(const char* name, ParsedStatement** last);
// Model set-up of the current BY group: pools, levels, covariance blocks,
// ModelInfo and ClassLevels. 0 to go on, 1 to skip the group.
int rmllev(RmlState* s);

// Level pass of one side's model (RANDOM or REPEATED): the number of
// covariance blocks of that side, or -1 when no observation can be used.
int LevelR(RmlState* s, LevModel* side, RmlSubjectList* subjects, RmlSubjectList* groups);

// Data pass: subject levels and counts, the subject structure, the
// fit-path flags, the covariance-block dimensions and the parameter layout,
// the cross-products of the design rows [X Z y] (per subject or for the
// group, with the group totals in crossTotal), the data-pass sweep and the
// Dimensions table. 0 to go on, 2 when no observation of the group can be
// used, 1 when the group cannot be fitted for another reason.
int rmldata(RmlState* s);

// The work-space plan of the group, after the dimensions and the fit-path
// flags and before the data pass allocates: the cross-products (crossTotal
// doubles for the group totals), the sparse accumulation, the fit's arrays
// over the fixed and random columns and the largest subject's V, added up
// in doubles. A plan beyond the step's memory (MEMSIZE's budget left, the
// machine's memory) or with an array beyond the int32 sizes ends the step
// with the memory message.
void rml_plan_work_space(const RmlState* s, double crossTotal);

// Sweeps the group's cross-products in mmeCross over the fixed columns
// (residualDf, xSweepLogDet, sweptResidSs) and, for the method of moments,
// on over the random columns on a copy (sweptResidSsXZ, residualDfXZ, and
// for TYPE1 the rows of momentSs and momentDf).
void rml_data_sweep(RmlState* s);
// G from the GDATA= data set into gMatrix: read for the BY group on the
// first call (a copy kept in gdataMatrix), the copy on later calls; scaled
// by the residual variance. Errors end the procedure.
void ReadG(RmlState* s);
// G of one fitted subject from the RANDOM blocks into gMatrix (gForm 0).
void rmlg(RmlState* s);
// R block rBlockIndex of the current subject into vWork (packed).
void rmlr(RmlState* s);
// Grows vWork to at least n doubles (contents undefined).
void rml_grow_vwork(RmlState* s, long n);
// True when some CONTRAST or ESTIMATE statement has a random-effect part
// (its evaluation reads the observations again).
bool rml_contrast_random_parts();
// Divides the packed s x s matrix m by sqrt(w_i w_j).
void weightit(double* m, const double* w, int n);
// The size a pivot tolerance of row j of the packed symmetric n x n matrix
// a is relative to: |a_jj|, or for a zero diagonal the largest
// a_jk^2 / |a_kk| over the rows k with a diagonal (in the same units as a
// diagonal of row j would be), 0 for a row with neither.
double rml_pivot_size(const double* a, int n, int j);
// Sweeps pivots first .. first + count - 1 of the packed n x n matrix a with
// the pivot tolerance tol relative to each pivot's size before the sweeps
// (rml_pivot_size; tol itself when it is 0), positive pivots only
// when positiveOnly; a rejected pivot's row and column become 0. diag gets
// the diagonal before the sweeps; logdet, when given, the sum of ln|pivot|
// over the swept pivots. Returns the number swept.
int rmlswp(double* a, int first, int count, int n, char* status, double* work, double* diag, double tol,
           double* logdet, int positiveOnly);
// The residual variance below which it counts as 0: sigma2Floor once the
// data pass has set it, pdTol before.
inline double rml_sigma2_floor(const RmlState* s) { return s->sigma2Floor > 0 ? s->sigma2Floor : s->pdTol; }
// The scale of the variances: varianceScale once the data pass has set it,
// 1 before.
inline double rml_variance_scale(const RmlState* s) { return s->varianceScale > 0 ? s->varianceScale : 1.0; }
// The size of a variance in the units of the covariance parameters: the
// data's variance scale when they are in the response's units, 1 when they
// are ratios to a profiled residual variance.
inline double rml_parameter_variance_scale(const RmlState* s) {
  return s->profileMode > 1 ? 1.0 : rml_variance_scale(s);
}
// The floor of the variances in the units of the covariance parameters: the
// residual variance's floor when they are in the response's units, pdTol
// when they are ratios to a profiled residual variance (V / sigma2 has no
// units).
inline double rml_v_floor(const RmlState* s) { return s->profileMode > 1 ? s->pdTol : rml_sigma2_floor(s); }
// G's lower Cholesky root into gMatrix (gForm 1).
void rmlgc(RmlState* s);
// G's inverse into gMatrix (gForm 2), with logDetG, gSingular and
// gPositiveDefinite.
void rmlgi(RmlState* s);
// dR/dtheta_k of R block rBlockIndex into out; zeroDerivFlags[k] tells
// whether it is zero everywhere.
void rmlrd(RmlState* s, int k, double* out);
// d2R/dtheta_k dtheta_l of R block rBlockIndex into d2vWork; 1 when some
// element is not zero.
int rmlrdd(RmlState* s, int k, int l);
// Reads "UTDATA" record `record` into buffer (obsRecordLength doubles),
// expanding a compact record; the read service's result (< 0 failed).
int rml_read_obs(RmlState* s, long record, double* buffer);
// Copies the cross-products of subject `subject` (the "UTRAW" record,
// mmePackedSize doubles) into buffer, from memory or from the file; the read
// service's result (< 0 failed).
int rml_read_raw(RmlState* s, long subject, double* buffer);
// Whether the data pass kept the subjects' cross-products (in memory or in
// "UTRAW").
inline bool rml_raw_kept(const RmlState* s) { return s->rawBlocks != nullptr || s->utRawFile != nullptr; }
// dG/dtheta_k into out, in the storage of gMatrix.
void rmlgd(RmlState* s, int k, double* out);
// d2G/dtheta_k dtheta_l into d2gWork (packed); 1 when some element is not zero.
int rmlgdd(RmlState* s, int k, int l);
// Products with dG/dtheta_k (m the order of G): tr(M dG) for a packed
// symmetric M; out[r] = X_r' dG y for the nx rows of X; out = A dG A (packed)
// and outVec = A dG b for a packed symmetric A; out1 = X dG X' (packed nx x
// nx) and out2 = X dG B (nx x m by rows) for a packed symmetric B; and the
// sum over r < nr of X_r' dG Y_r.
double rmlgda(RmlState* s, int k, int m, const double* M);
void rmlgdab(RmlState* s, int k, int m, const double* X, int nx, const double* y, double* out);
void rmlgdav(RmlState* s, int k, int m, const double* A, const double* b, double* out, double* outVec);
void rmlgdaa(RmlState* s, int k, int m, const double* X, int nx, const double* B, double* out1, double* out2);
double rmlgdat(RmlState* s, int k, int m, const double* X, const double* Y, int nr);
// 0 when every covariance block passes its range check; otherwise a note
// on the log (unless quiet) and 1.
int rmlran(RmlState* s, bool quiet = false);
// V = Z G Z' + R of the current subject into vWork (R also in rWork when
// the model has a REPEATED statement).
void rmlvmat(RmlState* s);
