// Slots and flags of the statement records that the TIMEFIT and DOSRES
// grammars fill (timefit/timefit.grammar, timefit/dosres.grammar). Every
// MODEL statement also carries the flags of the PROC statement, which the
// statement pass ORs into it.
#pragma once

namespace tmfstmt {

// PROC statement slots and lists.
enum : int {
  kProcBy = 0,          // BY variables
  kProcCont = 1,        // continuous variables of the effects (the effect parser)
  kProcClass = 2,       // CLASS variables
  kProcData = 3,        // DATA=
  kProcOutest = 4,      // OUTEST=
  kProcWeight = 5,      // WEIGHT variable
  kProcOrder = 7,       // ORDER= code 1 DATA, 2 FORMATTED, 3 FREQ, 4 INTERNAL
  kProcHprob = 8,       // DOSRES HPROB=
  kProcC = 10,          // DOSRES C=
  kProcGout = 11,       // GOUT= catalogue name
  kProcInest = 13,      // INEST=
  kProcXdata = 14,      // XDATA=
  kProcNameLen = 15,    // NAMELEN=
};

// MODEL statement slots and lists.
enum : int {
  kModelResponse = 1,   // response, lower bound or events
  kModelCensor = 2,     // censoring variable
  kModelEffects = 3,    // effects
  kModelCensorValues = 4,
  kModelAlpha = 5,
  kModelDist = 6,       // 0 Weibull/Gompertz, 1 gamma, 2 exponential, 3 normal, 4 logistic
  kModelConverge = 7,
  kModelMaxIter = 8,
  kModelSingular = 9,
  kModelScale = 10,
  kModelIntercept = 11,
  kModelShape1 = 12,
  kModelShape2 = 13,
  kModelLabel = 14,
  kModelInitial = 15,
  kModelSecond = 16,    // upper bound or trials
  kModelForm = 17,      // 0 single, 1 censored, 2 interval, 3 events/trials, 4 class response
  kModelConvg = 18,     // TIMEFIT CONVG=, DOSRES HPROB=
  kModelAggregate = 19, // DOSRES AGGREGATE= variables
  kModelOffset = 20,    // TIMEFIT OFFSET= variable
};

// OUTPUT statement slots.
enum : int {
  kOutOut = 1,
  kOutPredicted = 2,
  kOutXbeta = 3,
  kOutQuantiles = 4,
  kOutStd = 5,
  kOutCdf = 6,
  kOutCensored = 7,
  kOutControl = 8,
  kOutSres = 9,
  kOutCres = 10,
};

// Flags of the MODEL statement (PROC flags included).
enum : int {
  kFlagNoLog = 1,
  kFlagNoInt = 2,
  kFlagItPrint = 3,
  kFlagCovB = 4,
  kFlagCorrB = 5,
  kFlagNoScale = 7,
  kFlagNoShape1 = 8,
  kFlagNoShape2 = 9,
  kFlagOutCore = 10,
  kFlagNoPrint = 11,
  kFlagCovOut = 12,
  kFlagOptC = 14,
  kFlagLog = 15,
  kFlagLog10 = 16,
  kFlagFinney = 17,
  kFlagDebug = 19,
  kFlagLackFit = 20,
  kFlagInverseCl = 21,
  kFlagDeviance = 22,
  kFlagPearson = 23,
  kFlagType3 = 24,
  kFlagAggregate = 25,
};

// Plot statements: the label slot and the ANNOTATE= slot.
enum : int {
  kPlotAnnotate = 8,
  kPlotLabel = 25,
};

}  // namespace tmfstmt
