// The DUD secant method of KURV: n + 1 points in parameter space with the
// model's predicted values at each, differences of those vectors standing in
// for the Jacobian, a Gauss-Newton step in their span shortened with
// alternating sign until the sum of squares falls, the newest point
// replacing the oldest; restarts after failed steps; at the end the secant
// crossproducts give the covariance factor of the estimates.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "kurv/krvmodel.h"
#include "numeric/zreltol.h"

namespace qor::kurv {

struct KrvOptions {
  double converge = 1e-8;        // CONVERGE= (relative change of the objective)
  double converge_parm = 1e-8;   // CONVERGEPARM=
  char conv_crit = 'S';          // S objective, P parameters, B both
  int maxiter = 100;             // MAXITER=
  int maxsubit = 30;             // MAXSUBIT= (step halvings)
  double singular = 1e-8;        // SINGULAR=
  bool halving = true;           // off under NOHALVE
  bool save = false;             // SAVE: keep the last estimates after a failure
  // The program's special variables, when it uses them: _ITER_ (the number
  // of the row of the history), _SSE_ (the objective of the last counted
  // iteration) and _HALVE_ (read: the limit of the trials of a DUD step).
  double* iter_cell = nullptr;
  double* sse_cell = nullptr;
  const double* halve_cell = nullptr;
  // BOUNDS for DUD: parameters at which this returns false violate a bound
  // (their objective is the largest double and the point is not used).
  bool (*feasible)(const double* parms, const void* ctx) = nullptr;
  const void* feasible_ctx = nullptr;
  // The same bounds as linear constraints coef'theta + constant >= 0, one
  // per bound pair: DUD projects its steps onto them (an active bound stays
  // active while its multiplier says so) and reports the active ones.
  std::vector<std::vector<double>> con_coef;
  std::vector<double> con_const;
};

// One row of the iteration history.
struct KrvIter {
  int iter;                      // -(n+1) .. -1 for the start points
  double sse;
  std::vector<double> parms;
  bool restart = false;          // the first start point of a restart after a failed step
};

// Why a fit stopped without converging (the bounded optimizer's
// termination codes; DUD uses the step and iteration ones).
enum : int { kStopNone = 0, kStopNoFeasible = 1, kStopStepFailed = 2, kStopNoStep = 3, kStopMaxIter = 4 };

struct KrvFit {
  int stop = kStopNone;          // why it stopped when it did not converge
  bool start_failed = false;     // no observation can be used at the start (or the program failed)
  bool converged = false;
  bool singular = false;         // a dependent direction at the estimates
  int iterations = 0;
  int nused = 0;
  // The derivative methods' convergence measures at the end: the relative
  // offset R, the prospective and retrospective parameter changes (with the
  // parameter each names, -1 none) and the subiterations; missing for DUD.
  double conv_r = -1, ppc = -1, rpc = -1;
  int ppc_index = -1, rpc_index = -1;
  int subiterations = 0;
  bool measures = false;
  // The last relative change of the objective the fit measured; missing
  // when it measured none.
  double obj_change = -1;
  double sse = 0;
  KrvYSums y;                    // the responses' sums over the observations used
  // The program's _LOSS_ made the objective sse: the analysis of variance
  // takes the weighted sum of squared residuals sum_wrr.
  bool loss = false;
  double sum_wrr = 0;
  // HOUGAARD: per parameter k the sum over the observations used of
  // sum_r sum_(i<=j) m C_ki C_kj C_kr (F_i H_jr + F_j H_ir + F_r H_ij)
  // (F the first, H the second derivatives of the model, times sqrt(w)
  // with a weight; C the covariance factor; m 1 for i = j, else 2); empty
  // without HOUGAARD. The tables scale it into the skewness.
  std::vector<double> hougaard;
  std::vector<double> parms;
  std::vector<double> cov_factor;  // (J'J)^- of the final point, n x n by rows
  std::vector<char> pivots;        // '1' estimable, '0' dependent direction
  // Per parameter: 1 for a dependent one whose row of the swept matrix ties
  // it to no estimable parameter beyond SINGULAR (its derivative column
  // vanishes); an exact fit determines such a parameter.
  std::vector<char> untied;
  int rank = -1;                   // G4: the rank of J'J (the model's degrees of freedom)
  std::vector<KrvIter> history;
  std::string reason;
  // Active constraints at the estimates: their Lagrange multiplier
  // estimates and the diagonal of the multipliers' covariance factor
  // (A H^- A')^-1 (missing when the row was dependent); which bound each is.
  std::vector<double> lagr, lagr_var;
  std::vector<int> active;
};

// The step of a quadratic model under linear constraints: minimises
// q(a) = a'Aa/2 - b'a (A packed of order n) over the directions delta = P a
// (P n x n by rows, null: the identity) that keep the active constraints at
// their values (G a = 0, G the rows coef'P of the active ones), dropping an
// active constraint whose multiplier (A a - b = G' lambda) is negative;
// then shortens delta to the first inactive constraint it would violate.
// active: in, the constraints taken as active; out, those kept. Returns the
// coefficients a, and in delta the step (shortened), in lambda the
// multipliers of the kept ones.
struct KrvBoundStep {
  std::vector<double> a, delta, lambda;
  std::vector<int> active;
  int blocking = -1;            // the constraint that shortened the step
};
KrvBoundStep krvbstep(const std::vector<double>& A, const std::vector<double>& b, int n, const double* P,
                      const std::vector<std::vector<double>>& coef, const std::vector<double>& values,
                      std::vector<int> active, double tol);

// Fits by DUD from the start values in the model's parameter array.
KrvFit krvsolv(KrvModel& model, const KrvOptions& opt);

// Sweeps a packed lower-triangular (m x m) symmetric matrix on pivot k:
// a_kk := -1/d, a_ik := a_ik/d, a_ij := a_ij - a_ik a_jk / d. A pivot whose
// value falls to tol times its original diagonal or below is left unswept
// and marked '0' in status. Returns 1 when swept.
int krvsweep(std::vector<double>& a, int m, int k, double orig, double tol, char* status);

// After a sweep of the packed matrix a (order at least n) with pivot status
// `status`: 1 for each parameter left unswept whose row ties it to no swept
// one, |a_ij / a_jj| <= tol for every swept j; else 0.
std::vector<char> krvuntied(const std::vector<double>& a, int n, const char* status, double tol);

// An absolute floor on a sum of squares (SINGULAR as the exact-fit floor)
// on the scale of the responses: times the uncorrected sum of w*y^2 when
// that sum is below 1, unchanged otherwise. A fixed floor would make every
// sum of squares of small-scale responses look like an exact fit.
inline double krvfloor(double floor, double sum_wyy) {
  return sum_wyy > 0 && sum_wyy < 1 ? floor * sum_wyy : floor;
}

// The guard added to the denominator of the relative change of the
// objective, |f - f_prev| / |f_prev + guard|: a trillionth of the responses'
// variation (their corrected sum of w*y^2, or the uncorrected one when they
// do not vary), never 0. Negligible beside any objective worth comparing, and
// the same fraction of it in any units and under any shift of the responses.
inline double krvguard(const KrvYSums& y) {
  double s = y.corrected();
  if (!(s > 0)) s = y.wyy();
  return std::max(zreltol(1e-12, s), 2.2250738585072014e-308);
}

inline size_t krvpk(int i, int j) {
  if (i < j) std::swap(i, j);
  return static_cast<size_t>(i) * static_cast<size_t>(i + 1) / 2 + static_cast<size_t>(j);
}

}  // namespace qor::kurv
