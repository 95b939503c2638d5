// The method of moments (METHOD=TYPE1, TYPE2, TYPE3): variance components
// from the expected mean squares of the data-pass sweep, and the texts of
// its analysis-of-variance table.
#pragma once

#include <string>
#include <vector>

#include "remla/rmlstate.h"

// Solves the moment equations of the group, stores the components as
// ratios to the residual variance (the residual variance last) and prints
// the Type1, Type2 or Type3 table. 0, or 1 when the equations are singular.
int rmlaov(RmlState* s);

// The effects the moment tables are indexed by: the fixed effects (*nFixed
// of them), then the random-side effects other than SUBJECT= and GROUP=.
std::vector<const LevEffect*> rml_moment_effects(const RmlState* s, int* nFixed);

// The words of the texts and the effect names (fixed effects first).
struct RmlMomentText {
  std::vector<std::string> names;
  int nFixed = 0;
  std::string residual, var, quad, ms;
};
// The least coefficient of effect j that counts in an expected mean square:
// sweepTol times the size of j's columns (size null or 0: sweepTol itself).
double rml_moment_threshold(const double* size, int j, double sweepTol);
// Expected mean square of effect i from its coefficient row (null: the
// residual row), e.g. "Var(Residual) + 4 Var(A) + Q(B)"; a random effect's
// coefficient is shown when above its threshold.
std::string rml_ems_text(const RmlMomentText& t, int i, const double* row, double df, double sweepTol,
                         const double* size);
// Error term of effect i (i = number of effects: the residual row):
// errorTerm nr = the residual, k >= 0 random effect k, negative a
// combination with the weights w (one per random effect, then the residual).
std::string rml_error_text(const RmlMomentText& t, int i, int errorTerm, const double* w);
