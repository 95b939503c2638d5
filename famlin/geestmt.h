// Slots and flags of the parsed REPEATED statement (famlin/famlin.grammar).
#pragma once

namespace geestmt {

// Each number must agree with the grammar's slot order, so renumbering one here alone would read
// another option's values.
enum : int {
  kSubject = 1, kWithin = 2, kType = 3, kOrder = 4, kUser = 5, kMaxIter = 6, kConverge = 7, kIntercept = 8,
  kRupdate = 9, kInitial = 10, kConvR = 11, kLogOr = 12, kAlphaInit = 13, kSubclust = 14, kLogOrVarList = 15,
  kZRep = 16, kZRepEnds = 17, kZData = 18, kZRow = 19, kYPair = 20,
  kSubjectEnds = 21, kWithinEnds = 22,
};
// These are ordinals, not bit masks: kFlagECovB is 3, the same as kFlagCorrW | kFlagModelSe, so
// OR-ing them loses which flags were meant.
enum : int {
  kFlagCorrW = 1, kFlagModelSe = 2, kFlagECovB = 3, kFlagECorrB = 4, kFlagMCovB = 5, kFlagMCorrB = 6,
  kFlagV6Corr = 7, kFlagSorted = 8, kFlagCind = 9, kFlagSscp = 10,
};

}  // namespace geestmt
