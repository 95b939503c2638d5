// What the inference steps of a BY group share after the fit (see
// rmlinf.h): the fixed-effect solution and covariance, the derivatives of
// the covariance, the asymptotic covariance of the covariance parameters,
// the aliasing record of the estimability checks and the per-effect
// denominator df.
#pragma once

#include <string>
#include <vector>

#include "remla/rmlcentre.h"
#include "remla/rmlinf.h"
#include "remla/rmlstate.h"

struct Inference {
  int p = 0;                    // fixed-effect columns
  int q = 0;                    // covariance parameters of W and of the derivatives
  // The fit runs on the fixed columns taken about their centres
  // (remla/rmlcentre.h): A, C, b, P and adjusted are over the fit's columns,
  // and a request's rows over the columns as given go through centring.
  std::vector<double> A;        // X'V^-1X on the fit's scale, packed p x p
  std::vector<double> C, b;     // covariance and solution of the fixed effects
  // C and b of the columns as given (the tables of the estimates).
  std::vector<double> Cgiven, bGiven;
  const RmlCentring* centring = nullptr;
  std::vector<double> W;        // asymptotic covariance of the parameters, packed q x q
  // Per parameter: the variance its natural estimate would have with the
  // others known (0 when it has no information), a size in its own units
  // for an estimate of 0.
  std::vector<double> alone;
  std::vector<double> P;        // q packed p x p derivatives of C
  std::vector<double> adjusted; // Kenward-Roger: the unadjusted C (C holds the adjusted one)
  // q x q by rows: the derivative of V with respect to natural parameter i
  // is sum over m of natural[i q + m] B_m, B_m the derivative of the fit's
  // V* with respect to its parameter m (B_q0 = V* itself when the residual
  // variance is profiled); the same holds for G.
  std::vector<double> natural;
  bool derivs = false;
  int residualDf = 0;
  int maxDdf = 0;
  int method = 0;               // kernel df method: 0 given, 1 Kenward-Roger, 2 Satterthwaite
  std::vector<double> alias;    // p x p aliasing rows of the test copy over the columns as given (estimability)
  std::vector<int16_t> swept;   // per column: swept
  std::vector<double> ddf;      // per fixed effect
};

// Residual df N - rank [X Z] and each random effect's rank contribution,
// the number of its columns that raise the rank of [X Z] taken in order (X,
// then subject by subject, block by block, effect by effect). False when
// the cross-products are not at hand.
bool rml_containment_ranks(RmlState* s, std::vector<double>& contrib, int* residualDf);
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
// The derivatives of the prediction-error variance of every random-effect
// solution (subject by subject, in the order of the fit's solution vector)
// with respect to the in.q natural covariance parameters, in.q values per
// solution; empty when they cannot be formed.
std::vector<double> rml_random_gradients(RmlState* s, const Inference& in);
// The pieces of the mixed-model equations of a BY group on the data scale,
// over the rows the fit used, per random block (one per subject when the
// random effects are blocked by subject, else one for the group): X'R^-1X
// (p x p) and X'R^-1y, and per block X'R^-1Z (p x q), Z'R^-1Z, Z'R^-1y,
// Z'V^-1X (q x p), Z'V^-1Z and Z'V^-1(y - X b); G (q x q). Full matrices by
// rows.
struct RmlMmeParts {
  int p = 0, q = 0, blocks = 0;
  std::vector<double> G, XRX, XRy;
  std::vector<std::vector<double>> XRZ, ZRZ, ZRy, ZVX, ZVZ, ZVr;
};
RmlMmeParts rml_mme_parts(RmlState* s, const Inference& in);
// The "MMEq" and "MMEqSol" tables (PROC MMEQ and MMEQSOL).
void rml_mme_tables(RmlState* s, const Inference& in);
// The "Coef" table of the coefficient rows L over the fixed-effect columns
// (MODEL E1/E2/E3, CONTRAST and ESTIMATE E, LSMEANS E), titled by format
// with "%1s" replaced by arg; raises the group's coefTableCount.
struct LevLMatrix;
// C (packed p x p, the covariance of the fixed effects; null: entries are
// judged absolutely) makes the display of an entry as 0 free of its
// column's units: an entry counts by its share of its row's largest
// |L_j| sqrt(C_jj); an aliased column (C_jj = 0) by its value.
void rmloutl(RmlState* s, const LevLMatrix* L, const std::string& format, const std::string& arg,
             const double* C = nullptr);
// The packed covariance of the p fixed effects as given, else null.
inline const double* rml_fixed_cov(const Inference& in, int p) {
  return p > 0 && in.p == p && in.Cgiven.size() >= static_cast<size_t>(p) * (p + 1) / 2 ? in.Cgiven.data() : nullptr;
}
// Rows L (k x p) over the columns as given turned into rows over the fit's
// columns, L S (a copy).
std::vector<double> rml_fit_rows(const Inference& in, const double* L, int k);
// The "Coef" table of k rows with random-effect parts: the p fixed columns of
// L, then the random columns of Lz (k rows of blocks x q values) labelled
// by effect, levels and subject.
void rml_coef_random(RmlState* s, const double* L, int k, const std::vector<double>& Lz, int blocks,
                     const std::string& title);
