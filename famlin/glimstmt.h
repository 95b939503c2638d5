// Reading the parsed FAMLIN statements: the slot and flag numbers that
// famlin/famlin.grammar writes, and small accessors.
#pragma once

#include <cstdint>

#include "classlib/xsparse.h"

namespace glimstmt {

// PROC FAMLIN and the list statements stored on it.
enum : int {
  kProcBy = 0, kProcCont = 1, kProcClass = 2, kProcWeight = 5, kProcOrder = 7, kProcData = 8,
  kProcFreq = 11, kProcNameLen = 12, kProcROrder = 13,
  kProcListProg = 13, kProcDescending = 15,  // flags
};
// MODEL.
enum : int {
  kModelResponse = 1, kModelEffects = 3, kModelConverge = 7, kModelMaxIter = 8, kModelSingular = 9,
  kModelScale = 10, kModelIntercept = 11, kModelAlpha = 12, kModelInitial = 15, kModelTrials = 16,
  kModelForm = 17, kModelScoring = 18, kModelConvH = 19, kModelOffset = 20, kModelDist = 21,
  kModelLink = 22, kModelPower = 23, kModelCiConv = 30, kModelAggregate = 31, kModelROrder = 32,
  kModelId = 33,
};
// MODEL flags.
enum : int {
  kFlagNoInt = 1, kFlagItPrint = 3, kFlagCovB = 4, kFlagCorrB = 5, kFlagNoScale = 7, kFlagOutCore = 10,
  kFlagType1 = 20, kFlagType3 = 21, kFlagWald = 22, kFlagLrci = 23, kFlagDScale = 26, kFlagObStats = 27,
  kFlagPScale = 30, kFlagExpected = 31, kFlagNoPrintCl = 34, kFlagRobust = 35, kFlagNoCenter = 36,
};

using stmtslot::count;
using stmtslot::data_set;
using stmtslot::flag;
using stmtslot::given;
using stmtslot::list;
using stmtslot::number;

}  // namespace glimstmt
