// Per-observation statistics of the OUTPUT data set: residual, leverage,
// standard errors with confidence and prediction limits, PRESS residual,
// Cook's D, studentized and deleted residuals, DFFITS and COVRATIO. The
// caller computes the predicted value and the quadratic form x'Gx of the
// observation's design row (lmfpred); these routines do the arithmetic that
// follows from them, on a record the caller owns and clears.
#pragma once

#include <cstdint>

// Statistic numbers, in the order of the OUTPUT keywords. Statistic k of a
// request set is bit 0x80 >> (k % 8) of byte k / 8.
enum ObsStatCode : int {
  kObsPredicted = 0,
  kObsResidual,
  kObsLclm,
  kObsUclm,
  kObsLcl,
  kObsUcl,
  kObsStdp,
  kObsStdr,
  kObsStdi,
  kObsStudent,
  kObsCookd,
  kObsH,
  kObsPress,
  kObsRstudent,
  kObsDffits,
  kObsCovratio,
  kObsStatCount
};

// Slots of ObsStatRequest::results.
enum ObsResult : int {
  kResResidual = 0,
  kResH,
  kResOneMinusH,
  kResStdp,
  kResLclm,
  kResUclm,
  kResStdi,
  kResLcl,
  kResUcl,
  kResPress,
  kResCookd,
  kResStdr,
  kResStudent,
  kResUnused13,                 // stays missing
  kResRstudent,
  kResDffits,
  kResCovratio,
  kResUnused17,                 // stays missing
  kResCount
};

// Observation-statistics record, cleared to zero by its owner before use.
struct ObsStatRequest {
  uint8_t requested[8];         // statistic k at bit 0x80 >> (k % 8) of byte k / 8
  double errorDF;               // error degrees of freedom
  double q;                     // x'Gx of the observation's design row
  double t;                     // t quantile for the limits (missing: no limits)
  double rank;                  // number of nonsingular design columns
  double w;                     // weight (missing: no leverage)
  double y;                     // observed value
  double yhat;                  // predicted value
  double s2;                    // error mean square of the dependent
  double results[kResCount];    // ObsResult slots
  double f;                     // frequency; missing when the observation is not in the fit
};

// 1 when statistic k is in the request set.
inline bool obs_requested(const ObsStatRequest& r, int k) { return (r.requested[k / 8] & (0x80 >> (k % 8))) != 0; }
inline void obs_request(ObsStatRequest& r, int k) { r.requested[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8)); }

// mode 0: closes the request set over what is computed together: P and R
// always; any of LCLM, UCLM, STDP brings all three and H; any of LCL, UCL,
// STDI all three and H; any of STDR, STUDENT, COOKD, PRESS all four and H;
// RSTUDENT or DFFITS both and H; COVRATIO brings H (a, b, c unused).
// mode 1 (once per fit): t = a, errorDF = b, rank = c.
// mode 2 (per observation): q = a, w = b, f = c; an f that is present and
// not above 0 becomes missing.
// mode 3 (per observation and dependent): y = a, yhat = b, s2 = c.
void zobinit(int mode, ObsStatRequest* r, double a, double b, double c);

// Fills results (every slot missing first). A missing yhat leaves all
// missing; a missing y leaves the residual statistics missing; a leverage
// within 1e-12 of 1 leaves PRESS, COOKD, STDR of fitted observations and
// the deleted-residual statistics missing; error df of 1 or less leaves
// RSTUDENT, DFFITS and COVRATIO missing. For an observation outside the fit
// (f missing) STDR is the standard error of a new observation's residual,
// sqrt(s2 (1 + h) / w).
void zobstat(ObsStatRequest* r);
