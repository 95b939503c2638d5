// The covariance-parameter table "CovParms" of a BY group: name, SUBJECT=
// effect and GROUP= level of each parameter, its estimate on the natural
// scale and, after a usable fit with COVTEST, CL or ORD, its standard error
// from the asymptotic covariance W, the Wald Z test (one-sided for a
// parameter bounded below by 0 and for the residual variance) and
// confidence limits (Satterthwaite chi-square limits for those, Wald limits
// for the rest).
#pragma once

struct RmlState;

// True when the table needs W: it is then written by the inference, after
// W is formed, instead of with the fit tables.
bool rml_covparms_need_w(const RmlState* s);
// Writes the table; W is the packed asymptotic covariance of the natural
// estimates (residual variance last), or null when it is not available
// (the test and limit cells are then missing); alone, when given, the
// variance of each estimate with the others known (Inference::alone).
void rml_covparms(RmlState* s, const double* W, const double* alone = nullptr);
