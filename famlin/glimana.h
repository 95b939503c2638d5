// The analyses that follow a converged FAMLIN fit: LSMEANS, ESTIMATE and
// CONTRAST statements over the estimates and their covariance, and the
// observation statistics (ObStats table, OUTPUT data set). The fit hands
// them one view of its results.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "classlib/zlevcon.h"
#include "famlin/glimcore.h"
#include "famlin/glimcum.h"
#include "famlin/glimint.h"

struct GlimAnalysis {
  GlimModel* m = nullptr;
  const GlimProblem* pr = nullptr;      // the fitted problem (not multinomial)
  const GlimCumProblem* cum = nullptr;  // the cumulative-link problem (multinomial)
  int32_t nTheta = 0;                   // intercepts of the multinomial model, first among the parameters
  int32_t p = 0;                        // design columns of the model description
  std::vector<double> b;                // nTheta + p estimates, 0 at aliased columns
  std::vector<double> cov;              // their covariance, (nTheta + p) squared, rows of aliased columns 0
  std::vector<int8_t> aliased;          // nTheta + p: 1 for a column not estimated
  // cov in the fit's standardized parametrization (covariates centred): a
  // linear function's variance is formed there, where a covariate far from
  // 0 does not make it the small difference of large terms. Empty: cov
  // serves.
  GlimStandardCov standard;
  // The fit's dispersion, its df and whether F statistics accompany the
  // chi-squares: the BY group's (m->disp).
  double deviance = 0, logLik = 0;      // of the full model
  double scale = 1;                     // the scale reported by the fit
  double heldIntercept = 0;             // the intercept held under NOINT (in every LS-mean)
  // Estimability over (a column of ones standing for the intercepts of the
  // multinomial model, then the design columns).
  GlimEstimable est;
  // A fit by generalized estimating equations: b and cov are its estimates
  // and their empirical covariance, only CONTRAST statements run, and a
  // statement without WALD calls this generalized score test of L beta = 0.
  // Its argument is orthonormal rows spanning L over the estimated
  // parameters; false when the constrained fit fails.
  std::function<bool(const std::vector<std::vector<double>>& rows, const std::string& label, double* chi,
                     int32_t* df)>
      geeScore;
  // Whether the fit (after REPEATED: the GEE fit) converged, so that the
  // LSMEANS, ESTIMATE and CONTRAST statements run; the observation
  // statistics run either way, at the last iterate. Without an iterate
  // (`estimates` false: the fit could not start) their statistics are
  // missing.
  bool converged = true;
  bool estimates = true;
};

// Runs the step's LSMEANS, ESTIMATE and CONTRAST statements and the
// observation statistics for the fitted BY group.
void glim_analyses(GlimAnalysis& a);

// Helpers shared by the statements.
namespace glimana {
// Upper chi-square tail, missing below one degree of freedom.
double gpgx2(double x, double df);
// l1' C l2 for two coefficient vectors over the nTheta + p parameters, C
// their covariance (through the standardized covariance when there is
// one); with size, the sum of the magnitudes of its terms there.
double covform(const GlimAnalysis& a, const double* l1, const double* l2, double* size = nullptr);
// Wald statistic (L b)'(L C L')^-(L b) of r rows over the parameters; its
// degrees of freedom (the pivots accepted) are returned.
int qfstat(const GlimAnalysis& a, const std::vector<double>& L, int r, double singular, double* w);
// 1 per row of L (over nTheta + p parameters) that is not estimable.
std::vector<int> estimable_flags(const GlimAnalysis& a, const std::vector<double>& L, int r, double tol);
// Coefficient rows of a CONTRAST or ESTIMATE statement over the nTheta + p
// parameters; false (message written) when no rows result. Under NOINT an
// intercept term multiplies the held intercept: each row's constant goes to
// *constant; without it a nonzero constant leaves the rows unbuilt.
bool coefficient_rows(GlimAnalysis& a, ParsedStatement* st, std::vector<double>* L, int* r,
                      std::vector<double>* constant = nullptr);
// The coefficient table of rows L (LSMEANS rows have a Row column).
void lprint(const GlimAnalysis& a, const std::vector<double>& L, int r, bool rowColumn, void* label,
            const char* name, const std::string& text);
// An orthonormal basis of the span of the r rows of L (q columns each), by
// Gram-Schmidt in row order: a row whose remainder after the rows kept has
// squared norm not above singular times its own is dependent, its 1-based
// number going to *dependent.
std::vector<std::vector<double>> independent_rows(const std::vector<double>& L, int r, int q, double singular,
                                                  std::vector<int>* dependent);
// An orthonormal basis of the complement of the span of orthonormal rows in
// q dimensions.
std::vector<std::vector<double>> null_space(std::vector<std::vector<double>> basis, int q);
// Statements of the step whose keyword begins with the word.
std::vector<ParsedStatement*> statements(const char* keyword);
// The same among the statements that follow the MODEL statement in use, up
// to the next statement whose keyword begins with M (another MODEL, a
// MAKE): the analyses of the model (LSMEANS, ESTIMATE, CONTRAST).
std::vector<ParsedStatement*> model_statements(const char* keyword);
}  // namespace glimana
