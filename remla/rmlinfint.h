// What the inference steps of a BY group share after the fit (see
// rmlinf.h): the fixed-effect solution and covariance, the derivatives of
// the covariance, the asymptotic covariance of the covariance parameters,
// the aliasing record of the estimability checks and the per-effect
// denominator df.
#pragma once

#include <vector>

#include "remla/rmlinf.h"
#include "remla/rmlstate.h"

struct Inference {
  int p = 0;                    // fixed-effect columns
  int q = 0;                    // covariance parameters of W and of the derivatives
  std::vector<double> A;        // X'V^-1X on the fit's scale, packed p x p
  std::vector<double> C, b;     // covariance and solution of the fixed effects
  std::vector<double> W;        // asymptotic covariance of the parameters, packed q x q
  std::vector<double> P;        // q packed p x p derivatives of C
  std::vector<double> adjusted; // Kenward-Roger: the unadjusted C (C holds the adjusted one)
  bool derivs = false;
  int residualDf = 0;
  int maxDdf = 0;
  int method = 0;               // kernel df method: 0 given, 1 Kenward-Roger, 2 Satterthwaite
  std::vector<double> alias;    // p x p aliasing rows of the test copy (estimability)
  std::vector<int16_t> swept;   // per column: swept
  std::vector<double> ddf;      // per fixed effect
};

// A kernel request over the inference's C and b.
void rml_request(RmlState* s, const Inference& in, RmlLinComb* r);
// The CONTRAST and ESTIMATE statements of the group.
void rml_contrasts(RmlState* s, const Inference& in);
// The LSMEANS statements of the group.
void rml_lsmeans(RmlState* s, const Inference& in);
// The fixed-effect solution table of the group (MODEL SOLUTION).
void rml_solution_f(RmlState* s, const Inference& in);
// The OUTPM= and OUTP= data sets of the group (kernel df method `method`).
void rml_outp(RmlState* s, const Inference& in, int method);
