// Reading the parsed REMLA statements: the slot and flag numbers of each
// statement (remla/remla.grammar writes them) and small accessors.
#pragma once

#include <cstdint>

#include "classlib/xsparse.h"

namespace rmlstmt {

// PROC REMLA.
enum : int {
  kProcBy = 0, kProcCont = 1, kProcClass = 2, kProcId = 3, kProcMethod = 4, kProcMaxIter = 5,
  kProcMaxSubIter = 6, kProcConvKind = 7, kProcConvValue = 8, kProcStep = 9, kProcScoring = 10,
  kProcData = 11, kProcAlpha = 12, kProcOrder = 13, kProcTechnique = 14, kProcMaxFunc = 15,
  kProcMaxTime = 16, kProcRidge = 17, kProcWeight = 18, kProcCl = 19, kProcCovTest = 20,
  kProcNameLen = 21, kProcNoClPrint = 22,
};
// PROC REMLA flags read outside the statement pass.
enum : int { kProcScoringFlag = 2, kProcNoScoreModFlag = 24 };
// MODEL.
enum : int {
  kModelAlpha = 1, kModelSingular = 2, kModelZeta = 3, kModelResponse = 4, kModelEffects = 5,
  kModelAlphaP = 7, kModelSingChol = 8, kModelHtype = 9, kModelModRes = 10, kModelDdf = 11,
  kModelSingRes = 12, kModelDdfm = 13, kModelOutp = 14, kModelOutpm = 15, kModelDfp = 16,
};
// RANDOM and REPEATED.
enum : int {
  kCovEffects = 1, kCovSubject = 2, kCovGroup = 3, kCovType = 4, kCovCoords = 5, kCovOrder = 8,
  kCovArma = 8, kRandomAlpha = 9, kRandomGdata = 10, kRandomBdata = 11, kRandomLdata = 12,
  kRepLocalAdd = 16, kRepLocalAddCount = 17, kRepLocalExp = 18, kRepLocalExpCount = 19,
  kRepLocalQuad = 20, kRepLocalQuadCount = 21, kRepLdata = 22, kRepPomDer = 23, kRepPomTol = 24,
  kRepPom = 25,
  kRepResidualFlag = 21,  // flag: the effects are the residual keyword
};
// PARMS.
enum : int {
  kParmsValues = 1, kParmsSetEnds = 2, kParmsData = 3, kParmsPnumder = 4, kParmsHold = 5,
  kParmsLowerB = 6, kParmsUpperB = 7,
};

using stmtslot::count;
using stmtslot::data_set;
using stmtslot::flag;
using stmtslot::given;
using stmtslot::list;
using stmtslot::number;

}  // namespace rmlstmt

#include <vector>

// The statements of one covariance side: every statement whose keyword
// begins with the first six characters of "RANDOM"; for "REPEAT" only the
// last REPEATED statement.
std::vector<ParsedStatement*> rml_side_statements(const char* name);
