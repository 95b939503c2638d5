// The statement hooks of TABFIT (tbfstmt.cc) and the layout of its
// statement records: which flag and option slot of a ParsedStatement each
// option fills (tabfit/tabfit.grammar writes them).
#pragma once

struct ModuleContext;
struct TbfProc;

// Before each statement: sets up the effect-list header at the first
// statement, and before a MODEL statement empties the MODEL effect chain and
// reduces the effect-variable list to the response-design statement's
// variables; notes earlier statements that a new one replaces (232/62).
// Returns 0.
int tbfbef();

// After each statement: takes back a statement with errors; records the
// RUN group's anchor and the statements in force; checks MODEL, RESTRICT
// and the response-design statements (messages 232/5, 6, 63, 64, 175, 176,
// 177, 184) and counts RESPONSE statements with OUT= and OUTEST=. Returns 0.
int tbfaft();

// Takes the statement in progress back out of the statement list; the
// RUN group's anchor and the last statement move to the statement before it.
// A list statement (BY, DIRECT, WEIGHT, POPULATION) empties the list it
// filled. Returns 0, or 1 when the statement cannot be taken back (the
// procedure statement).
int tbf_undo(TbfProc* t, ModuleContext* ctx);

// Flags and slots of the statements.
namespace tbfs {
// Procedure statement.
enum : int { kProcBy = 0, kProcDirect = 1, kProcEffectVars = 2, kProcData = 3, kProcWeight = 6,
             kProcPopulation = 7, kProcNamelen = 10 };
enum : int { kProcOrderData = 18, kProcDebug = 19, kProcResfac = 20, kProcNoprint = 21 };
// MODEL.
enum : int { kModelAddcell = 3, kModelResponse = 4, kModelDesign = 5, kModelZeroValue = 6,
             kModelMissingValue = 7, kModelTitle = 8, kModelEpsilon = 10, kModelMl = 11,
             kModelMatrix = 12, kModelRowEnds = 13, kModelGroupColumns = 14, kModelGroupEnds = 15,
             kModelGroupLabels = 16, kModelMaxiter = 17, kModelPredScale = 18, kModelZero = 19,
             kModelMissing = 20, kModelDf = 21, kModelConvcrit = 22, kModelAlpha = 23 };
enum : int { kNoprint = 1, kFreq = 2, kProb = 3, kOneway = 4, kX = 5, kXpx = 6, kCov = 7, kInverse = 8,
             kCovb = 9, kCorrb = 10, kPred = 11, kNoint = 13, kAll = 14, kNogls = 15, kGls = 16,
             kNodesign = 17, kClparm = 18, kNopredvar = 19, kParm = 20, kAveraged = 24, kDirect = 26,
             kNoparm = 27, kNoprofile = 28, kNoiter = 29, kReadF = 30, kModelStmt = 31, kNoresponse = 32 };
// RESPONSE.
enum : int { kRespOps = 1, kRespValues = 2, kRespRowEnds = 3, kRespMatrixEnds = 4, kRespOut = 5,
             kRespOutest = 6, kRespRead = 7, kRespTitle = 8 };
enum : int { kMarginals = 1, kMeans = 2, kLogits = 3, kJoint = 4, kClogits = 5, kAlogits = 6 };
// REPEATED, FACTORS, LOGLIN.
enum : int { kDesignNames = 1, kDesignLevels = 2, kDesignEffects = 3, kDesignVars = 4,
             kDesignProfile = 5, kDesignProfileEnds = 6, kDesignTypes = 7, kDesignTitle = 8 };
// RESTRICT.
enum : int { kRestrictNames = 1, kRestrictValues = 2, kRestrictParms = 3 };
// CONTRAST.
enum : int { kConAt = 1, kConCoef = 2, kConTerms = 3, kConCoefEnds = 4, kConAtEnds = 5, kConRowEnds = 6,
             kConLabel = 7, kConAlpha = 8, kConKinds = 9, kConEstimate = 10 };
}  // namespace tbfs
