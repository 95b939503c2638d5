/*
 * Minimizes an objective over a parameter vector, subject to equality constraints and inequalities
 * (value >= 0), by Marquardt steps or line searches. zoptcnt, then zoptac for each constraint,
 * then zoptsu must come before zopt, which finds a feasible start and then alternates next_step,
 * converged and update_p. ZoptControl carries the shared state: xpx holds the second-derivative
 * matrix bordered by the gradient row and is overwritten by projection and sweep, so
 * work.xpx_saved keeps the copy to restart from. The working set lists the equalities first and
 * then the active inequalities; its LQ factors give restoration steps, multipliers and the
 * null-space basis in which the step is solved. The last part builds the printed iteration table
 * and the traces.
 */
#include "kurv/zopt.h"
#include "kurv/otblib.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "classlib/zsweepr.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/zprint.h"
#include "frame/zprlzm.h"
#include "kurv/zpsmat.h"
#include "numeric/zreltol.h"
#include "numeric/zsvd.h"

namespace qor::kurv {

namespace {

// About the square root of the largest double. Magnitudes beyond it are refused or clamped,
// because their squares would overflow.
constexpr double kBig = 1.3407807929943e154;
// A hundredth of kBig: znunprd refuses a step whose leading component is larger than this.
constexpr double kStepBig = 1.3407807929942597e152;
// The largest double. The evaluation functions of the line search return it for a trial that must
// not be accepted, and the feasibility code compares with it exactly, so it must be returned
// unchanged.
constexpr double kHuge = 1.7976931348623157e308;
// About the square root of the smallest normal double; divisors at or below it are treated as
// zero.
constexpr double kTiny = 1.491668147e-154;
// 2^-53, the relative rounding of a double. It sets the lowest penalty weight and ends a line
// search whose step has become too short to change the parameters.
constexpr double kEps = 1.110223024625157e-16;
constexpr double kMuMost = 9007199254740988.0;   // 2^53: the penalty weight's ceiling, in its unit
// Two objectives within this relative distance tie in the golden-section
// search: a thousand times the rounding of a sum of squares over a few
// hundred observations.
constexpr double kGoldTie = 1e-11;
constexpr int kSet = 235;

bool missing(double v) { return qor_is_missing(v); }

// Squares are summed without scaling, so a component above about 1.3e154 makes the result
// infinite.
double norm(const double* v, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

double dot(const double* a, const double* b, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Rows 0 to neq - 1 of the working set are equalities, and the active inequalities follow. Loops
// that may release a constraint therefore start at neq.
int nws(const ZoptControl* c) { return c->work.neq + c->work.nactive; }

// The size of a constraint's value at params: its constant and its terms,
// |v - sum a x| + sum |a x|. A value is judged zero or violated against
// cons_tol times it, so the judgement follows the parameters' units.
double con_size(const ZoptControl* c, const ZoptConstraint* k) {
  // The constant is recovered as value minus terms. For x - 1000 at x = 1000 the value is 0, the
  // term 1000 and the constant -1000, so the size is 2000 and a cons_tol of 1e-10 allows a
  // deviation of 2e-7.
  double terms = 0, sum = 0;
  for (int j = 0; j < k->nterms; ++j) {
    const double ax = *k->coef[static_cast<size_t>(j)] * c->params[k->parm[static_cast<size_t>(j)]];
    sum += ax;
    terms += std::fabs(ax);
  }
  return std::fabs(*k->value - sum) + terms;
}

// The sum of the working set's sizes: what the sum of |values| is judged
// against.
double ws_size(const ZoptControl* c) {
  double s = 0;
  for (int i = 0; i < nws(c); ++i) s += con_size(c, c->work_set[static_cast<size_t>(i)]);
  return s;
}

int zoptobj(ZoptControl* c);
// Prints of the optimizer's vectors and matrices (one-row and symmetric
// matrix tables): what = the template's last word, name, label handle, and
// the labels: the parameters' names, the projected coordinates' names, or
// the working-set constraints'.
enum class Labels { kParms, kProj, kCons };
void print_vector(ZoptControl* c, const char* what, const char* name, void* label, const double* v, int n, Labels l);
void print_matrix(ZoptControl* c, const char* what, const char* name, void* label, const double* a, int n, Labels l);
void print_singular_rows(ZoptControl* c, int m);
void print_working_set(ZoptControl* c, const std::vector<std::vector<double>>& rows, int t, int title);
bool tracing(const ZoptControl* c) { return c->print_level > 1 || c->trace; }
void* subtitled(ZoptControl* c, int number);
void open_iter_group(ZoptControl* c, int iter);
void close_iter_group(ZoptControl* c);
int update_ders(ZoptControl* c);
int next_step(ZoptControl* c);
int zoptlag(ZoptControl* c);
int zoptlg2(ZoptControl* c);
int feasable(ZoptControl* c);
int znprjhe(ZoptControl* c);
int znunprd(ZoptControl* c);
void get_pk(ZoptControl* c);
void get_yk(ZoptControl* c, const std::vector<double>& h);

// ---- LQ factorisation of the working-set rows ---------------------------------

double hvec(const std::vector<double>& row, std::vector<double>& v, int k, int n) {
  // Builds in v the Householder vector that folds row[k..n-1] into its first place, and returns
  // the length of that part. For (3, 4) the length is 5 and v = (1, 4 / (5 + 3)) = (1, 0.5). With
  // k >= n no columns are left: the result is 0 and the caller marks the row dependent.
  if (k >= n) return 0;
  const double s = norm(row.data() + k, n - k);
  v.assign(static_cast<size_t>(n - k), 0.0);
  if (s != 0) {
    // sigma takes the sign of the leading element, so the divisor sigma + row[k] adds two numbers
    // of one sign and can't cancel to nearly 0.
    const double sigma = row[static_cast<size_t>(k)] < 0 ? -s : s;
    v[0] = 1.0;
    for (int j = 1; j < n - k; ++j) v[static_cast<size_t>(j)] = row[static_cast<size_t>(k + j)] / (sigma + row[static_cast<size_t>(k)]);
  }
  return s;
}

// Applies reflection k from the right to rows k to t - 1. Earlier rows are already reduced and
// need no change. For v = (1, 0.5) beta is -2 / 1.25 = -1.6, and the row (3, 4) becomes (-5, 0).
void post(int t, int n, int k, const std::vector<double>& v, std::vector<std::vector<double>>& rows, double& beta) {
  beta = -2.0 / dot(v.data(), v.data(), n - k);
  for (int i = k; i < t; ++i) {
    double* r = rows[static_cast<size_t>(i)].data() + k;
    const double w = beta * dot(r, v.data(), n - k);
    for (int j = 0; j < n - k; ++j) r[j] += w * v[static_cast<size_t>(j)];
  }
}

// Reduces A_fact in place to a lower triangular L, one reflection per independent row, and records
// in cons_use which rows are independent. pre, lqsolve, computeQ and multipliers skip the rows
// marked '0'. Rows are taken in working-set order, so of two dependent rows the earlier one is
// kept, an equality before an inequality.
void znlqfct(ZoptControl* c, int t, int n) {
  ZoptWork& w = c->work;
  for (int k = 0; k < t; ++k) {
    auto& v = w.lq_vectors[static_cast<size_t>(k)];
    // The reflections keep a row's length: what is left of it past the
    // earlier rows is judged against its whole length, so a row is found
    // dependent in any units of its coefficients.
    const auto& row = w.A_fact[static_cast<size_t>(k)];
    // The remaining length must be measured before post changes the row. With rows (1, 1) and (2,
    // 2), the first reflection leaves (-2.83, 0) of the second, so nothing remains past column 0
    // and the row is marked dependent.
    const double s = hvec(row, v, k, n);
    if (znegligible(s, norm(row.data(), n), c->sweep_tol)) {
      w.lq_beta[static_cast<size_t>(k)] = 0;
      w.cons_use[static_cast<size_t>(k)] = '0';
    } else {
      w.cons_use[static_cast<size_t>(k)] = '1';
      post(t, n, k, v, w.A_fact, w.lq_beta[static_cast<size_t>(k)]);
    }
  }
}

// x := P x with the stored reflections.
void pre(const ZoptControl* c, int t, int n, double* x) {
  const ZoptWork& w = c->work;
  // The reflections run in the order znlqfct made them. In the resulting coordinates A' is L'
  // above zeros, which is what multipliers solves against.
  for (int k = 0; k < t && k < n; ++k) {
    if (w.cons_use[static_cast<size_t>(k)] == '0') continue;
    const auto& v = w.lq_vectors[static_cast<size_t>(k)];
    const double s = dot(x + k, v.data(), n - k) * w.lq_beta[static_cast<size_t>(k)];
    for (int j = 0; j < n - k; ++j) x[k + j] += s * v[static_cast<size_t>(j)];
  }
}

// Minimum-norm solution of A x = b over the independent rows.
void lqsolve(const ZoptControl* c, int t, int n, const double* b, double* x) {
  const ZoptWork& w = c->work;
  // x must have room for max(t, n) values, although only the first n are the solution. The places
  // of dependent rows stay 0 through the forward substitution.
  std::fill(x, x + std::max(t, n), 0.0);
  for (int k = 0; k < t && k < n; ++k) {
    if (w.cons_use[static_cast<size_t>(k)] == '0') continue;
    const auto& L = w.A_fact[static_cast<size_t>(k)];
    double s = b[k];
    // Forward substitution on L. For the single row (3, 4) with b = 10, L is -5 and x starts as
    // (-2, 0).
    for (int j = 0; j < k; ++j) s -= x[j] * L[static_cast<size_t>(j)];
    x[k] = s / L[static_cast<size_t>(k)];
  }
  // The reflections are undone in reverse order. In the same example (-2, 0) becomes (1.2, 1.6),
  // the shortest vector with 3 x1 + 4 x2 = 10.
  for (int k = std::min(t, n) - 1; k >= 0; --k) {
    if (w.cons_use[static_cast<size_t>(k)] == '0') continue;
    const auto& v = w.lq_vectors[static_cast<size_t>(k)];
    const double s = dot(x + k, v.data(), n - k) * w.lq_beta[static_cast<size_t>(k)];
    for (int j = 0; j < n - k; ++j) x[k + j] += s * v[static_cast<size_t>(j)];
  }
}

// Forms the orthonormal basis explicitly by passing each unit vector through the reflections in
// reverse order. For the constraint row (3, 4) the rows of Q are (-0.6, -0.8), along the
// constraint, and (-0.8, 0.6), at right angles to it; zrow returns the latter. zncmat must have
// factored the current working set first.
void computeQ(ZoptControl* c) {
  ZoptWork& w = c->work;
  const int n = c->nparm, t = nws(c);
  for (int r = 0; r < n; ++r) {
    auto& q = w.Q[static_cast<size_t>(r)];
    std::fill(q.begin(), q.end(), 0.0);
    q[static_cast<size_t>(r)] = 1.0;
  }
  for (int k = std::min(t, n) - 1; k >= 0; --k) {
    if (w.cons_use[static_cast<size_t>(k)] == '0') continue;
    const auto& v = w.lq_vectors[static_cast<size_t>(k)];
    for (int r = 0; r < n; ++r) {
      double* q = w.Q[static_cast<size_t>(r)].data() + k;
      const double s = dot(q, v.data(), n - k) * w.lq_beta[static_cast<size_t>(k)];
      for (int j = 0; j < n - k; ++j) q[j] += s * v[static_cast<size_t>(j)];
    }
  }
}

// Row i of the null-space basis.
const double* zrow(const ZoptControl* c, int i) { return c->work.Q[static_cast<size_t>(c->work.nindep + i)].data(); }

// ---- multipliers and the active set -----------------------------------------

// Solves L' u = P w over the independent rows.
void multipliers(ZoptControl* c, std::vector<double> w, std::vector<double>& u) {
  // w is a copy because pre overwrites it. Back substitution then yields the u for which A'u comes
  // closest to w, and dependent rows get 0. For the row (3, 4) and w = (6, 8), pre gives (-10, 0),
  // and -10 / -5 = 2.
  const int n = c->nparm, t = nws(c);
  pre(c, t, n, w.data());
  std::fill(u.begin(), u.end(), 0.0);
  for (int k = std::min(t, n) - 1; k >= 0; --k) {
    if (c->work.cons_use[static_cast<size_t>(k)] == '0') continue;
    double s = w[static_cast<size_t>(k)];
    for (int j = k + 1; j < t; ++j) s -= u[static_cast<size_t>(j)] * c->work.A_fact[static_cast<size_t>(j)][static_cast<size_t>(k)];
    u[static_cast<size_t>(k)] = s / c->work.A_fact[static_cast<size_t>(k)][static_cast<size_t>(k)];
  }
}

int zoptlag(ZoptControl* c) {
  // join and leave clear factored, so multipliers are not taken from factors of another working
  // set. The old estimates stay in place then.
  if (!c->work.factored) return 0;
  const int n = c->nparm;
  multipliers(c, std::vector<double>(c->grad_row.begin(), c->grad_row.begin() + n), c->work.lagr);
  // Until zoptlg2 runs, both estimates are equal, and a test of their agreement passes.
  c->work.lagr2 = c->work.lagr;
  if (tracing(c) && nws(c) > 0)
    print_vector(c, "vec", "FirstLagrMultEst", otbmsg(kSet, 672), c->work.lagr.data(), nws(c), Labels::kCons);
  return 1;
}

// Second-order multipliers: the gradient is first carried forward to the end of the step, g -
// alpha H delta, with a minus because steps are subtracted from the parameters. H comes from
// xpx_saved, since xpx is projected or swept by now, and delta must already be in parameter
// coordinates.
int zoptlg2(ZoptControl* c) {
  const int n = c->nparm;
  std::vector<double> w(static_cast<size_t>(n));
  const auto& h = c->work.xpx_saved;
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += h[zpk(i, j)] * c->work.delta[static_cast<size_t>(j)];
    w[static_cast<size_t>(i)] = c->grad_row[static_cast<size_t>(i)] - c->lsearch.alpha_last * s;
  }
  multipliers(c, w, c->work.lagr2);
  if (tracing(c) && nws(c) > 0)
    print_vector(c, "vec", "SecondLagrMultEst", otbmsg(kSet, 673), c->work.lagr2.data(), nws(c), Labels::kCons);
  return 1;
}

// The mean relative change of the parameters since the last accepted
// point, over the parameters not close to 0: a parameter whose value, on
// its own scale (the largest magnitude it has had in the fit), is below a
// thousandth of the norm of all of them so scaled is left out, its ratio
// being meaningless. The scaling keeps parameters of different units from
// deciding each other's fate.
double rel_changep(const ZoptControl* c) {
  const int n = c->nparm;
  std::vector<double> y(static_cast<size_t>(std::max(n, 0)), 0.0);
  for (int i = 0; i < n; ++i) {
    const double x = c->params[i], prev = c->params_prev[static_cast<size_t>(i)];
    // Dividing by the largest magnitude so far brings each scaled value to at most 1. A parameter
    // that was once 1 and is now 0.00001 scales to 0.00001 and is left out beside one still near
    // its peak.
    double size = zsizeat(x, prev);
    if (static_cast<size_t>(i) < c->param_scale.size()) size = zsizeat(size, c->param_scale[static_cast<size_t>(i)]);
    y[static_cast<size_t>(i)] = size > 0 ? x / size : 0;
  }
  const double yn = norm(y.data(), n);
  double s = 0;
  for (int i = 0; i < n; ++i)
    if (std::fabs(y[static_cast<size_t>(i)]) > 0.001 * yn)
      s += std::fabs((c->params[i] - c->params_prev[static_cast<size_t>(i)]) / c->params[i]);
  // The sum is divided by all n parameters, so a left-out parameter counts as one that did not
  // change.
  return n > 0 ? s / n : 0;
}

// The running scale of rel_changep: each parameter's largest magnitude yet.
void track_scale(ZoptControl* c) {
  const auto n = static_cast<size_t>(std::max(c->nparm, 0));
  if (c->param_scale.size() != n) c->param_scale.assign(n, 0.0);
  for (size_t i = 0; i < n; ++i) c->param_scale[i] = zsizeat(c->params[i], c->param_scale[i]);
}

// Takes an active inequality out of the working set. It must not be used for an equality, because
// only nactive is lowered. The factors no longer fit afterwards, so the caller has to run zncmat
// before using them.
void leave(ZoptControl* c, ZoptConstraint* k) {
  auto& ws = c->work_set;
  auto it = std::find(ws.begin(), ws.end(), k);
  if (it != ws.end()) ws.erase(it);
  k->status = '0';
  c->work.nactive -= 1;
  c->work.factored = 0;
}

// Appends an inequality to the working set, which keeps the equalities in front. Status '1' also
// stops zngcon from reporting the constraint as violated. As in leave, the factors have to be
// rebuilt.
void join(ZoptControl* c, ZoptConstraint* k) {
  k->status = '1';
  c->work_set.push_back(k);
  c->work.nactive += 1;
  c->work.factored = 0;
}

int zoptqn(ZoptControl* c);

// Fills xpx with second derivatives at the current parameters, either from the caller's function
// or by a quasi-Newton update. Returns 1 on failure.
int znches(ZoptControl* c) {
  if (c->hess_fn == nullptr) {
    xebug("No hessian function defined -------");
    return 1;
  }
  if (c->qn_hessian == 0) return c->hess_fn(c) != 0 ? 1 : 0;
  // The update needs the matrix as it was before projection and sweep, so xpx is put back first.
  // The gradient must be current as well, because zoptqn takes its difference from the previous
  // one.
  c->xpx = c->work.xpx_saved;
  c->grad_fn(c);
  return zoptqn(c);
}

// Tries inequality k as an active constraint: joins it, moves the parameters onto the working set
// and keeps it only if the objective does not suffer. On rejection the parameters, the working set
// and the factors are put back. still_violated tells the caller whether restoration steps are
// still needed.
void znaddac(ZoptControl* c, int k) {
  ZoptWork& w = c->work;
  ZoptConstraint* con = c->ineq_list[static_cast<size_t>(k)];
  // While ordinary steps still make progress the constraint is left out: the last step must have
  // failed or moved the parameters by no more than 0.001 on average, and a Marquardt fit must also
  // have reached lambda 1. With maxcount 0 the constraint is taken at once.
  if (c->lsearch.maxcount > 0) {
    if (!w.step_failed && rel_changep(c) > 0.001) return;
    if (c->method == 'M' && w.lambda < 1.0) return;
  }
  join(c, con);
  w.still_violated = 1;
  const int n = c->nparm;
  // feasable moves the parameters and overwrites params_prev too, so the point to return to is
  // kept in scratch_d.
  std::copy(c->params, c->params + n, c->scratch_d.begin());
  zncmat(c);
  w.active_change = 1;
  feasable(c);
  const int f = w.step_failed;
  c->trial = 1;
  w.step_failed = zoptobj(c);
  c->trial = 0;
  auto restore = [&]() {
    std::copy(c->scratch_d.begin(), c->scratch_d.begin() + n, c->params);
  };
  // A move onto the constraint is undone when the objective can't be evaluated there, uses fewer
  // observations or is larger than before. The derivatives have not been touched yet, so only the
  // objective and the factors are computed again.
  if (c->lsearch.maxcount > 0 && (w.step_failed || c->nobs < c->nobs_prev || c->obj > c->obj_prev)) {
    restore();
    leave(c, con);
    w.still_violated = 0;
    w.step_failed = zoptobj(c);
    zncmat(c);
    return;
  }
  // The constraint stays for now, so derivatives are needed at the new point. The multipliers read
  // below depend on the new gradient.
  znches(c);
  c->grad_fn(c);
  zoptlag(c);
  zncmat(c);
  if (c->nobs < n) w.step_failed = 1;
  const int t = nws(c);
  const double l1 = w.lagr[static_cast<size_t>(t - 1)];
  const double l2 = w.lagr2[static_cast<size_t>(t - 1)];
  // A negative multiplier means the objective falls when the parameters move to the inside of the
  // constraint, so the constraint need not be held.
  if (c->lsearch.maxcount > 0 && f == 0 && l1 < 0 && l2 < 0) {
    // l1 is not 0: the ratio needs no guard (an absolute one would
    // depend on the objective's units).
    const double r = (std::fabs(l1) - std::fabs(l2)) / std::fabs(l1);
    if (r < c->drop_tol) {
      // Here the derivatives were already replaced, so after going back the objective, the second
      // derivatives, the gradient and the factors are all rebuilt.
      leave(c, con);
      w.still_violated = 0;
      restore();
      zoptobj(c);
      znches(c);
      c->grad_fn(c);
      zncmat(c);
    }
  }
}

// Releases at most one active inequality, one whose two multiplier estimates are both negative.
// Releasing one changes the multipliers of the rest, so others wait for a later call. Equalities
// are never candidates.
void zndelac(ZoptControl* c) {
  ZoptWork& w = c->work;
  zoptlag(c);
  zoptlg2(c);
  const int t = nws(c);
  double r = 0;
  // Away from convergence the first and second estimates must agree before they are trusted: -2
  // and -1.9 add 0.05 to r, within the default drop_tol of 0.1. At convergence, or for an exact
  // fit, r stays 0 and the comparison is skipped.
  if (!((!missing(c->conv_r) && c->conv_r < c->conv_tol) || c->resid_elem < c->obj_floor)) {
    for (int i = w.neq; i < t; ++i) {
      const double l = w.lagr[static_cast<size_t>(i)], l2 = w.lagr2[static_cast<size_t>(i)];
      if (l != 0) r += std::fabs(std::fabs(l) - std::fabs(l2)) / std::fabs(l);
    }
  }
  if (r > c->drop_tol) return;
  int chosen = -1;
  double best = 0;
  // The most negative value among either estimate wins, provided the other estimate is negative
  // too. With pairs (-1, -3) and (-2, -2) the first constraint is chosen, because of its -3.
  for (int i = w.neq; i < t; ++i) {
    const double l = w.lagr[static_cast<size_t>(i)], l2 = w.lagr2[static_cast<size_t>(i)];
    if (l2 <= best && l < 0) {
      chosen = i;
      best = l2;
    }
    if (l <= best && l2 < 0) {
      chosen = i;
      best = l;
    }
  }
  if (chosen < 0) return;
  leave(c, c->work_set[static_cast<size_t>(chosen)]);
  zncmat(c);
  w.active_change = 1;
}

// ---- objective and derivatives --------------------------------------------------

// The unit of the penalty weight mu, which is in the objective's units over
// the squared constraints' units: |objective| over the sum of the working
// set's squared sizes (1 when either is 0). mu starts at, and never falls
// below, the rounding times this unit, and never grows past 2^53 times it,
// so the penalty weighs the same in any units.
double mu_unit(const ZoptControl* c) {
  double s2 = 0;
  for (int i = 0; i < nws(c); ++i) {
    const double s = con_size(c, c->work_set[static_cast<size_t>(i)]);
    s2 += s * s;
  }
  // With s2 equal to 0 the quotient is infinite or not a number; the tests in the return then give
  // 1.
  const double u = std::fabs(c->work.obj_raw) / s2;
  return s2 > 0 && u > 0 && std::isfinite(u) ? u : 1.0;
}

// Evaluates the penalized objective, raw value plus mu times the squared working-set values.
// Returns 0 when done, 1 when a constraint can't be computed or is too large, 2 when an inequality
// outside the working set is violated, and otherwise the code of obj_fn. Constraints come first,
// so the objective function is not called at a point that violates such an inequality.
int zoptobj(ZoptControl* c) {
  ZoptWork& w = c->work;
  double pen = 0;
  // Every registered inequality is checked, not only those of the working
  // set: a step out of the feasible region must be seen while no constraint
  // is active too.
  if (c->ncons > 0) {
    if (zngcon(c) != 0) return 1;
    const int t = nws(c);
    for (int i = 0; i < t; ++i) {
      const double v = c->con_values[static_cast<size_t>(i)];
      // The bound is tested before squaring, so that the penalty sum does not overflow.
      if (std::fabs(v) > kBig) return 1;
      pen += v * v;
    }
    w.cnorm = norm(c->con_values.data(), t);
    if (w.violated) return 2;
  }
  const int rc = c->obj_fn(c);
  if (rc != 0) return rc;
  w.obj_raw = c->obj;
  // mu can only be set here for the first time, because its unit depends on the raw objective just
  // computed.
  if (w.mu == 0 && nws(c) > 0) w.mu = zreltol(kEps, mu_unit(c));
  c->obj = w.obj_raw + w.mu * pen;
  // Off during ordinary trials, where derivatives would be wasted on points that may be rejected;
  // update_p turns it on when derivatives themselves have to be part of the trial.
  if (c->want_ders) update_ders(c);
  return 0;
}

// Adapts mu and recomputes the objective with it at the accepted point. update_p takes this value
// as obj_prev, so that the trials of the coming step are compared under the same weight.
int update_objective(ZoptControl* c) {
  ZoptWork& w = c->work;
  const int t = nws(c);
  if (t == 0) {
    c->obj = w.obj_raw;
    return 0;
  }
  if (zngcon(c) != 0) return 1;
  const int n = c->nparm;
  std::vector<double> d(static_cast<size_t>(n));
  // d is the step without its restoration part. When the restoration part is the longer one, the
  // constraints are far from met and mu triples; otherwise mu falls to a hundredth.
  for (int i = 0; i < n; ++i) d[static_cast<size_t>(i)] = w.delta[static_cast<size_t>(i)] - w.p_restore[static_cast<size_t>(i)];
  const double unit = mu_unit(c);
  if (w.mu == 0) w.mu = zreltol(kEps, unit);
  if (norm(w.p_restore.data(), n) > norm(d.data(), n))
    w.mu = std::min(3 * w.mu, zreltol(kMuMost, unit));
  else
    w.mu = std::max(0.01 * w.mu, zreltol(kEps, unit));
  double s = 0;
  for (int i = 0; i < t; ++i) {
    const double v = c->con_values[static_cast<size_t>(i)];
    if (std::fabs(v) > kBig) return 1;
    s += v * v;
  }
  c->obj = w.obj_raw + w.mu * s;
  return 0;
}

// Rebuilds second derivatives and gradient at an accepted point. Returns 1 when this fails or when
// observations that the objective could use are lost, in which case nobs is the smaller count. The
// matrix is saved because the solve destroys xpx.
int update_ders(ZoptControl* c) {
  const int m = c->nobs;
  if (znches(c) != 0) return 1;
  const int m1 = c->nobs;
  c->grad_fn(c);
  const int m2 = c->nobs;
  c->nobs = std::min(m1, m2);
  c->work.xpx_saved = c->xpx;
  return (m1 < m || m2 < m) ? 1 : 0;
}

// Sums the absolute parts of the gradient that the constraint rows do not explain, g - A'u. It is
// 0 where the gradient is a combination of those rows. A component above kBig makes the whole
// measure kBig.
double kuhn_tucker(ZoptControl* c) {
  const int n = c->nparm, t = nws(c);
  const ZoptWork& w = c->work;
  double mx = 0, s = 0;
  for (int i = 0; i < n; ++i) {
    double v = c->grad_row[static_cast<size_t>(i)];
    for (int k = 0; k < t; ++k) v -= w.A[static_cast<size_t>(k)][static_cast<size_t>(i)] * w.lagr[static_cast<size_t>(k)];
    mx = std::max(mx, std::fabs(v));
    s += std::fabs(v);
  }
  return mx <= kBig ? s : kBig;
}

// ---- the step ------------------------------------------------------------------

int next_step(ZoptControl* c) {
  ZoptWork& w = c->work;
  const int n = c->nparm;
  if (c->step_fn != nullptr) c->step_fn(c);
  // A corner of 0 means the border was not supplied, so the gradient row and the objective are
  // filled in here.
  if (c->xpx[zpk(n, n)] == 0) {
    c->xpx[zpk(n, n)] = c->obj;
    c->grad_row[static_cast<size_t>(n)] = std::fabs(c->obj);
    for (int i = 0; i < n; ++i) c->xpx[zpk(n, i)] = c->grad_row[static_cast<size_t>(i)];
  }
  if (c->conjac_fn != nullptr) zncmat(c);
  c->resid_elem = c->grad_row[static_cast<size_t>(n)];
  // Saved before znprjhs, which replaces xpx by the projected matrix.
  w.xpx_saved = c->xpx;
  znprjhs(c);
  std::copy(c->params, c->params + n, c->params_prev.begin());
  if (w.nindep < n) {
    // Every coordinate may be a pivot again; zoptmq narrows the choice while it retries a step.
    std::fill(w.piv_request.begin(), w.piv_request.end(), '1');
    const int ok = zoptdlt(c, 1);
    // A missing measure keeps converged from reading an old value as convergence.
    if (!ok && c->subit == 0) c->conv_r = qor_missing_value();
    c->want_ders = 0;
    return ok ? 0 : 1;
  }
  // As many independent constraints as parameters leave no free direction: the step is the
  // restoration step alone, and the convergence measure is 0.
  c->conv_r = 0;
  std::copy(w.p_restore.begin(), w.p_restore.begin() + n, w.delta.begin());
  return 0;
}

// Decides whether the fit is finished. A conv_fn replaces the whole test; otherwise the relative
// measure or an exact fit is needed, and confirm_fn can veto the former. Even then an active
// inequality with a negative multiplier is released first, which makes the answer no.
bool converged(ZoptControl* c) {
  ZoptWork& w = c->work;
  if (c->conv_fn != nullptr) return c->conv_fn(c) != 0;
  const bool exact = c->resid_elem < c->obj_floor && c->nobs > 0;
  bool ok = (!missing(c->conv_r) && c->conv_r < c->conv_tol) || exact;
  if (ok && !exact && c->confirm_fn != nullptr && c->confirm_fn(c) == 0) ok = false;
  if (ok && w.nactive > 0) {
    const int before = w.nactive;
    zndelac(c);
    if (w.nactive < before) {
      // The released constraint changes the projection, so the step is solved again from the
      // unswept matrix.
      c->xpx = w.xpx_saved;
      next_step(c);
      ok = false;
    }
  }
  c->obj_change = c->iter > 1 && std::fabs(c->obj) < kBig
                      ? std::fabs(c->obj - c->obj_prev) / std::fabs(c->obj_prev + c->change_guard)
                      : qor_missing_value();
  c->kt_measure = w.nactive == 0 ? 0 : kuhn_tucker(c);
  // run counts the iteration before testing, so on convergence the count goes back to the number
  // of steps really taken.
  if (ok && c->iter != 0) c->iter -= 1;
  return ok;
}

// Marquardt step.
int ridge(ZoptControl* c) {
  ZoptWork& w = c->work;
  const int n = c->nparm;
  for (;;) {
    c->ridged = 1;
    if (c->subit > c->maxsubit || w.lambda > 1e25) return 1;
    // The previous attempt left a swept matrix in xpx, so each attempt starts from the saved one.
    c->xpx = w.xpx_saved;
    // Half the largest double over 1 + lambda: a diagonal within this limit can be multiplied by 1
    // + lambda without overflow.
    const double limit = 8.988465674311578e307 / (w.lambda + 1.0);
    for (int i = 0; i < n; ++i) {
      double& d = c->xpx[zpk(i, i)];
      if (d > limit) return 1;
      // The diagonal is multiplied rather than added to, so the damping follows each parameter's
      // units. Lambda 1 doubles it.
      d += w.lambda * d;
    }
    if (nws(c) > 0) {
      // The restoration part shrinks with every attempt, to 0.343 of its length after three. Its
      // effect on the gradient must be recomputed with the damped matrix before znprjhe overwrites
      // xpx.
      for (int i = 0; i < n; ++i) w.p_restore[static_cast<size_t>(i)] *= 0.7;
      get_yk(c, c->xpx);
      znprjhe(c);
    }
    // While set, znunprd leaves the convergence measures alone, since they describe the undamped
    // step.
    w.in_ridge = 1;
    const int ok = zoptdlt(c, 0);
    w.in_ridge = 0;
    // Raised before the outcome is known, so on return lambda is 8 times the value just used.
    // zoptmq divides by 8 again before its next first attempt.
    w.lambda *= 8;
    if (!ok) {
      if (c->print_level != 0) znpit(c);
      // An unsolved system does not count as a subiteration; the loop still ends, because lambda
      // grows past 1e25.
      continue;
    }
    bool moved = false;
    for (int i = 0; i < n; ++i) {
      const double x = c->params_prev[static_cast<size_t>(i)] - w.delta[static_cast<size_t>(i)];
      // A step lost to rounding in every parameter would only evaluate the same point again.
      if (x != c->params_prev[static_cast<size_t>(i)]) moved = true;
      c->params[i] = x;
    }
    return moved ? 0 : 1;
  }
}

// Evaluates the trial point and returns 1 when it must be rejected. More observations than before
// are accepted outright, fewer are not; with equal counts the objective has to fall.
int not_improved(ZoptControl* c) {
  ZoptWork& w = c->work;
  c->trial = 1;
  const int rc = zoptobj(c);
  c->trial = 0;
  if (rc != 0) return 1;
  if (std::fabs(c->obj) < c->obj_floor || c->nobs > c->nobs_prev) return 0;
  if (c->nobs == c->nobs_prev) {
    if (c->obj < c->obj_prev) return 0;
    // After the first subiteration a step that brings the constraints closer may raise the
    // objective by up to about 11 percent: from 100, a trial of 111 passes because 0.9 * 111 =
    // 99.9.
    if (w.cnorm < w.cnorm_prev && c->subit > 1 && 0.9 * c->obj < c->obj_prev) return 0;
  }
  return 1;
}

// One Marquardt iteration: tries the step, then damps it more strongly until not_improved accepts
// it. Returns 1 when ridge gives up, leaving the last trial in the parameters for update_p to
// undo.
int zoptmq(ZoptControl* c) {
  ZoptWork& w = c->work;
  const int n = c->nparm;
  w.lambda = std::max(0.1 * w.lambda, 1e-7);
  w.viol_seen = 0;
  c->ridged = 0;
  // Damped solves may use only the coordinates the full step could use, since damping makes a
  // singular coordinate look solvable. The requests are reset on both ways out.
  std::copy(w.piv_result.begin(), w.piv_result.begin() + n, w.piv_request.begin());
  if (w.lambda > 1e-6) {
    // Takes back the factor ridge applied last. If 0.01 was the last lambda used, 0.08 was stored,
    // the line above made it 0.008, and this gives 0.001, a tenth of the last one.
    w.lambda *= 0.125;
    if (w.lambda > 1e8) w.lambda = 10.0;
    ridge(c);
  } else {
    // Lambda is negligible, so the step from next_step is taken as it stands.
    for (int i = 0; i < n; ++i) c->params[i] = c->params_prev[static_cast<size_t>(i)] - w.delta[static_cast<size_t>(i)];
  }
  while (not_improved(c)) {
    c->subit += 1;
    if (ridge(c) != 0) {
      w.lambda /= 10.0;
      c->subit -= 1;
      if (c->print_notes) xpmlog(kSet, 64, c->subit, w.lambda);
      w.step_failed = 1;
      std::fill(w.piv_request.begin(), w.piv_request.end(), '1');
      return 1;
    }
    // Remembered for the whole iteration, because update_p then considers adding the violated
    // constraint instead of releasing one.
    if (w.violated) w.viol_seen = 1;
    if (c->print_level > 1 || c->print_details) znpit(c);
  }
  std::fill(w.piv_request.begin(), w.piv_request.end(), '1');
  return 0;
}

// Gives the line search one number per trial. kHuge stands for a failed evaluation or lost
// observations, so the search shortens the step; -kHuge stands for a point acceptable for other
// reasons than a lower objective, so the search takes it.
double ls_objective(void* ctx) {
  auto* c = static_cast<ZoptControl*>(ctx);
  ZoptWork& w = c->work;
  c->subit = c->lsearch.count;
  c->trial = 1;
  const int rc = zoptobj(c);
  c->trial = 0;
  if (w.violated) w.viol_seen = 1;
  if (rc != 0 || c->nobs < c->nobs_prev) return kHuge;
  if (c->nobs > c->nobs_prev || std::fabs(c->obj) < c->obj_floor ||
      (w.cnorm < w.cnorm_prev && c->subit > 2 && 0.9 * c->obj < c->obj_prev))
    return -kHuge;
  return c->obj;
}

// The line search's print hook: one iteration-table row per trial.
void subp(void* ctx) {
  auto* c = static_cast<ZoptControl*>(ctx);
  c->subit = c->lsearch.count;
  znpit(c);
}

// One line-search iteration along delta. The search starts from the objective already recomputed
// with the new penalty weight. On failure the parameters are left at the last trial and update_p
// restores them.
int zoptspl(ZoptControl* c) {
  ZoptWork& w = c->work;
  const int n = c->nparm;
  std::fill(w.piv_request.begin(), w.piv_request.end(), '1');
  w.viol_seen = 0;
  c->lsearch.f0 = c->obj;
  c->lsearch.eval_fn = ls_objective;
  c->lsearch.print_fn = c->print_level > 1 || c->print_details ? subp : nullptr;
  c->lsearch.grad = c->grad_row.data();
  c->lsearch.ctx = c;
  if (!zlnsrch(w.delta.data(), c->params, c->params_prev.data(), n, &c->lsearch)) {
    w.step_failed = 1;
    if (c->print_notes) xpmlog(kSet, 68, c->maxsubit);
    return 1;
  }
  c->subit = c->lsearch.count;
  return 0;
}

// Carries out one iteration: takes a step, refreshes the derivatives and then revises the working
// set. Returns 0 when the parameters or the working set could be advanced. next_step must have
// left delta ready.
int update_p(ZoptControl* c) {
  ZoptWork& w = c->work;
  track_scale(c);
  if (update_objective(c) != 0) return 1;
  c->obj_prev = c->obj;
  c->nobs_prev = c->nobs;
  w.cnorm_prev = w.cnorm;
  c->subit = 0;
  w.step_failed = 0;
  int rc = c->method == 'M' ? zoptmq(c) : zoptspl(c);
  if (rc == 0) {
    if (update_ders(c) != 0) {
      // The accepted point lost observations in its derivatives. The step is repeated with
      // derivatives computed inside each trial, so that the loss shows while the step can still be
      // shortened.
      c->want_ders = 1;
      rc = c->method == 'M' ? zoptmq(c) : zoptspl(c);
    }
  }
  if (rc == 0) {
    // Restoration goes on until every active inequality is 0 within its tolerance; afterwards
    // get_pk returns a zero restoration step.
    if (w.still_violated) {
      bool any = false;
      if (zngcon(c) == 0)
        for (int i = w.neq; i < nws(c); ++i)
          if (!znegligible(c->con_values[static_cast<size_t>(i)], con_size(c, c->work_set[static_cast<size_t>(i)]),
                           c->cons_tol))
            any = true;
      w.still_violated = any ? 1 : 0;
    }
  } else {
    // The step failed, so the parameters go back to the accepted point before the working set is
    // examined.
    std::copy(c->params_prev.begin(), c->params_prev.end(), c->params);
  }
  // Without a violation during the trials an active constraint may be released. With one, the most
  // violated constraint is tried as an active one instead.
  if (!w.viol_seen) {
    if (w.nactive > 0 && rc == 0) zndelac(c);
  } else if (w.worst >= 0) {
    const int before = w.nactive;
    if (rc != 0) w.step_failed = 1;
    znaddac(c, w.worst);
    if (w.nactive > before) {
      // A changed working set makes the old damping and step length meaningless, so both start
      // from 1. Success here also turns a failed step into a successful iteration.
      w.lambda = 1.0;
      c->lsearch.alpha = c->lsearch.alpha_last = 1.0;
      rc = update_ders(c);
    }
  }
  if (rc != 0) {
    c->ppc = qor_missing_value();
    c->ppc_index = -1;
    // Nothing could be advanced: objective, derivatives and step are rebuilt at the restored
    // point, so that the control describes the parameters it holds.
    c->want_ders = 1;
    zoptobj(c);
    next_step(c);
  }
  c->subit_total += c->subit;
  return rc;
}

}  // namespace

// ---- set-up ----------------------------------------------------------------------

int zoptcnt(int neq, int nineq, ZoptControl* c) {
  // Must run before the first zoptac. The working set and the inequality list hold pointers into
  // registry, and the reservation keeps them valid while constraints are added.
  c->ncons = neq + nineq;
  c->nineq_max = nineq;
  c->registry.reserve(static_cast<size_t>(c->ncons));
  return 0;
}

// Registers one constraint; kind 0 is an equality, any other kind an inequality. Returns 1, adding
// nothing, when the announced numbers are used up. Parameter numbers and coefficient pointers are
// copied, but the coefficients and the value are read through their pointers during the fit, so
// their storage must outlive it.
int zoptac(const int32_t* parm, double* const* coef, int nterms, double* value, int kind, int tag, void* ctx,
           ZoptControl* c) {
  ZoptWork& w = c->work;
  if (kind == 0 ? w.neq >= c->ncons : w.nineq >= c->nineq_max) return 1;
  // One more element than reserved could move the registry and leave the stored pointers dangling.
  if (c->registry.size() >= static_cast<size_t>(c->ncons)) return 1;
  c->registry.emplace_back();
  ZoptConstraint& k = c->registry.back();
  k.parm.assign(parm, parm + nterms);
  k.coef.assign(coef, coef + nterms);
  k.nterms = nterms;
  k.value = value;
  k.tag = tag;
  k.ctx = ctx;
  if (kind == 0) {
    k.status = '1';
    // Equalities join the working set for good. Inequalities wait in ineq_list until a violation
    // brings them in.
    c->work_set.push_back(&k);
    w.neq += 1;
  } else {
    c->ineq_list.push_back(&k);
    w.nineq += 1;
  }
  return 0;
}

// Fills in defaults for options left at 0 and allocates all work arrays. nparm and the count from
// zoptcnt must be final, because the sizes follow from them and not from the constraints
// registered so far.
int zoptsu(ZoptControl* c) {
  if (c->cons_tol == 0) c->cons_tol = 1e-10;
  if (c->maxiter == 0) c->maxiter = 100;
  if (c->maxsubit == 0) c->maxsubit = 20;
  if (c->drop_tol == 0) c->drop_tol = 0.1;
  // The sweep's own print: title (235, 203), the parameter names; off.
  c->sweep_print = SweepPrint{};
  c->sweep_print.set = kSet;
  c->sweep_print.number = 203;
  c->sweep_print.labels = &c->parm_names;
  const int n = c->nparm, t = c->ncons;
  // The scratch arrays serve both systems of order n + 1 and lists of constraints, so they take
  // the larger size.
  const int k = std::max(t + 1, n + 1);
  ZoptWork& w = c->work;
  c->params_prev.assign(static_cast<size_t>(n), 0.0);
  // One place more than there are parameters: the last holds the residual element that next_step
  // copies to resid_elem.
  c->grad_row.assign(static_cast<size_t>(n + 1), 0.0);
  w.delta.assign(static_cast<size_t>(n + t + 2), 0.0);
  // Packed storage of order n + 1, the matrix and its border row: six values for two parameters.
  c->xpx.assign(zpk(n, n) + 1, 0.0);
  w.xpx_saved = c->xpx;
  c->scratch_a.assign(static_cast<size_t>(k) * static_cast<size_t>(k + 1) / 2, 0.0);
  c->scratch_b.assign(static_cast<size_t>(2 * k), 0.0);
  c->scratch_c.assign(static_cast<size_t>(k), 0.0);
  c->scratch_d.assign(static_cast<size_t>(k), 0.0);
  w.piv_request.assign(static_cast<size_t>(k), '1');
  w.piv_result.assign(static_cast<size_t>(k), '0');
  w.lagr.assign(static_cast<size_t>(t), 0.0);
  w.lagr2 = w.lagr;
  c->con_values.assign(static_cast<size_t>(t), 0.0);
  w.p_restore.assign(static_cast<size_t>(std::max(n, t)), 0.0);
  w.y_restore.assign(static_cast<size_t>(n), 0.0);
  // Without constraints these stay empty, so the code that uses them has to check the size of the
  // working set first.
  if (t > 0) {
    w.cons_use.assign(static_cast<size_t>(t), '1');
    w.lq_beta.assign(static_cast<size_t>(t), 0.0);
    w.lq_vectors.assign(static_cast<size_t>(t), {});
    w.A.assign(static_cast<size_t>(t), std::vector<double>(static_cast<size_t>(n), 0.0));
    w.A_fact = w.A;
    w.Q.assign(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(n), 0.0));
  }
  c->lsearch.alpha = c->lsearch.alpha_last = 1.0;
  c->lsearch.method = c->smethod;
  c->lsearch.grad = c->grad_row.data();
  c->lsearch.ctx = c;
  return 0;
}

// ---- constraints --------------------------------------------------------------------

int zngcon(ZoptControl* c) {
  ZoptWork& w = c->work;
  if (c->con_fn == nullptr) return 0;
  const int rc = c->con_fn(c);
  if (rc != 0) return rc;
  w.violated = 0;
  // Marks from the previous point are cleared, while members of the working set keep their '1'.
  for (auto* k : c->ineq_list)
    if (k->status != '1') k->status = '0';
  const int t = nws(c);
  for (int i = 0; i < t; ++i) {
    const double v = *c->work_set[static_cast<size_t>(i)]->value;
    if (missing(v)) return 1;
    c->con_values[static_cast<size_t>(i)] = v;
  }
  double smallest = 0;
  for (size_t i = 0; i < c->ineq_list.size(); ++i) {
    ZoptConstraint* k = c->ineq_list[i];
    const double v = *k->value;
    if (missing(v)) return 1;
    // A small negative value is tolerated in proportion to the constraint's size. With size 2000
    // and cons_tol 1e-10 the limit is -2e-7, so -1e-7 passes and -3e-7 is a violation.
    if (k->status != '1' && v < -zreltol(c->cons_tol, con_size(c, k))) {
      k->status = 'v';
      w.violated = 1;
      if (v < smallest) {
        smallest = v;
        // worst is an index into ineq_list, not into the working set. It keeps its old value when
        // nothing is violated.
        w.worst = static_cast<int32_t>(i);
      }
    }
  }
  return 0;
}

// Rebuilds the rows of the working set from the current coefficients, factors them and refreshes
// the multipliers. It has to run after every join or leave. Returns 1 when the coefficients can't
// be computed or one is missing; nindep is then 0.
int zncmat(ZoptControl* c) {
  ZoptWork& w = c->work;
  w.nindep = 0;
  const int t = nws(c);
  if (c->conjac_fn == nullptr || t == 0) return 0;
  if (c->conjac_fn(c) != 0) return 1;
  const int n = c->nparm;
  for (int i = 0; i < t; ++i) {
    auto& row = w.A[static_cast<size_t>(i)];
    std::fill(row.begin(), row.end(), 0.0);
    const ZoptConstraint* k = c->work_set[static_cast<size_t>(i)];
    for (int j = 0; j < k->nterms; ++j) {
      const double v = *k->coef[static_cast<size_t>(j)];
      if (missing(v)) return 1;
      row[static_cast<size_t>(k->parm[static_cast<size_t>(j)])] = v;
    }
  }
  // The factorisation works on a copy, because the plain rows are still needed for the reduced
  // gradient and the Kuhn-Tucker measure.
  for (int i = 0; i < t; ++i) w.A_fact[static_cast<size_t>(i)] = w.A[static_cast<size_t>(i)];
  znlqfct(c, t, n);
  w.factored = 1;
  w.nindep = static_cast<int32_t>(std::count(w.cons_use.begin(), w.cons_use.begin() + t, '1'));
  zoptlag(c);
  return 0;
}

// ---- feasible start ------------------------------------------------------------------

namespace {

// The function that the feasibility search minimizes, the sum of absolute working-set values.
// kHuge marks a point that can't be evaluated or that violates an inequality outside the set;
// viol_seen tells the two apart.
double cobj(void* ctx) {
  auto* c = static_cast<ZoptControl*>(ctx);
  if (zngcon(c) != 0) return kHuge;
  if (c->work.violated) {
    c->work.viol_seen = 1;
    return kHuge;
  }
  double s = 0;
  for (int i = 0; i < nws(c); ++i) s += std::fabs(c->con_values[static_cast<size_t>(i)]);
  return s;
}

// After new constraints join, the old flags do not describe the longer set; all rows count as
// independent until zncmat judges them again.
void all_used(ZoptControl* c) {
  std::fill(c->work.cons_use.begin(), c->work.cons_use.end(), '1');
}

// Moves the parameters onto the working set by repeated least-norm steps, each with a line search
// on cobj. Inequalities that block the way join the set. The rows must have been factored by
// zncmat beforehand. Returns 1 at once for an empty set, and 0 when the search stalls without
// meeting an inequality.
int feasable(ZoptControl* c) {
  ZoptWork& w = c->work;
  const int n = c->nparm;
  std::copy(c->params, c->params + n, c->params_prev.begin());
  int t = nws(c);
  if (t == 0) return 1;
  // The line search settings of the main fit are borrowed here, so they are kept for restoring.
  const double alpha = c->lsearch.alpha, alpha_last = c->lsearch.alpha_last;
  const auto eval = c->lsearch.eval_fn;
  const auto print = c->lsearch.print_fn;
  c->lsearch.alpha = 1.0;
  c->lsearch.eval_fn = cobj;
  c->lsearch.print_fn = nullptr;
  c->lsearch.ctx = c;
  std::vector<double> p(static_cast<size_t>(std::max(n, c->ncons) + 1), 0.0);
  double cv = cobj(c);
  const bool trace = c->print_level != 0 && c->trace != 0;
  if (trace) print_working_set(c, w.A, t, 667);
  int k = 0;
  for (; k <= c->maxiter; ++k) {
    t = nws(c);
    if (trace) print_working_set(c, w.A_fact, t, 669);
    std::vector<double> vals(c->con_values.begin(), c->con_values.begin() + t);
    // p solves A p = values. The search subtracts p from the parameters, so a full step brings
    // linear constraints to 0 at once.
    lqsolve(c, t, n, vals.data(), p.data());
    // Tested after the solve but before any move, so parameters that already satisfy the set are
    // left untouched.
    if (znegligible(cv, ws_size(c), c->cons_tol)) break;
    double pred = 0;
    for (int i = 0; i < t; ++i)
      for (int j = 0; j < n; ++j) pred += std::fabs(w.A[static_cast<size_t>(i)][static_cast<size_t>(j)] * p[static_cast<size_t>(j)]);
    if (c->trace) xpsout("Sum %g and oldobj %g", pred, cv);
    // The remaining step would change the constraints by less than a thousandth of what is needed,
    // although all rows are independent, so further steps are pointless.
    if (cv != kHuge && pred < 0.001 * cv &&
        std::all_of(w.cons_use.begin(), w.cons_use.begin() + t, [](char ch) { return ch == '1'; }))
      break;
    w.viol_seen = 0;
    c->lsearch.f0 = cv;
    double cn;
    const int ok = zlnsrch(p.data(), c->params, c->params_prev.data(), n, &c->lsearch);
    cn = c->lsearch.f_alpha;
    if (!ok) {
      // No inequality stood in the way, so the constraints themselves could not be brought closer:
      // the search has failed.
      if (!w.viol_seen) {
        if (c->print_notes) xpmlog(kSet, 670, k);
        c->lsearch.eval_fn = eval;
        c->lsearch.print_fn = print;
        return 0;
      }
      for (auto* q : c->ineq_list)
        if (q->status == 'v') join(c, q);
      all_used(c);
      std::copy(c->params_prev.begin(), c->params_prev.end(), c->params);
      cn = cobj(c);
    } else if (w.viol_seen && rel_changep(c) < 0.001) {
      if (w.worst >= 0 && c->ineq_list[static_cast<size_t>(w.worst)]->status != '1')
        join(c, c->ineq_list[static_cast<size_t>(w.worst)]);
      std::copy(c->params_prev.begin(), c->params_prev.end(), c->params);
      cn = cobj(c);
    } else if (w.nactive > 0 && !w.active_change) {
      zngcon(c);
      // An active inequality with a positive value is satisfied from the inside and need not be
      // held. The loop runs backwards because leave erases from the list being walked. It is
      // skipped once znaddac or zndelac has changed the set.
      for (int i = nws(c) - 1; i >= w.neq; --i)
        if (c->con_values[static_cast<size_t>(i)] > 0) leave(c, c->work_set[static_cast<size_t>(i)]);
    }
    std::copy(c->params, c->params + n, c->params_prev.begin());
    const int rc = zncmat(c);
    if (rc != 0) {
      c->lsearch.eval_fn = eval;
      c->lsearch.print_fn = print;
      return rc;
    }
    // The set may have changed since the search, so the sum is taken anew before it is tested and
    // carried into the next turn.
    cn = cobj(c);
    if (znegligible(cn, ws_size(c), c->cons_tol)) break;
    cv = cn;
    if (tracing(c)) {
      print_vector(c, "pvec", "ParmChange", otbmsg(kSet, 671), p.data(), n, Labels::kParms);
      print_vector(c, "vec", "ParmVector", otbmsg(kSet, 335), c->params, n, Labels::kParms);
    }
  }
  t = nws(c);
  w.nindep = static_cast<int32_t>(std::count(w.cons_use.begin(), w.cons_use.begin() + t, '1'));
  c->lsearch.eval_fn = eval;
  c->lsearch.print_fn = print;
  if (k > c->maxiter && !w.active_change) {
    if (c->print_notes) {
      xpmlog(kSet, 670, k);
      if (w.nindep < t) xpmlog(kSet, 682);
    }
    return 0;
  }
  c->lsearch.alpha = alpha;
  c->lsearch.alpha_last = alpha_last;
  return 1;
}

}  // namespace

// Prepares the feasible start: empties the working set down to the equalities, takes in every
// inequality the starting values violate and lets feasable move onto them. Returns 1 when the fit
// may begin and 0 when no start was found.
int zoptfes(ZoptControl* c) {
  ZoptWork& w = c->work;
  // Magnitudes from an earlier fit would otherwise decide which parameters rel_changep leaves out.
  c->param_scale.clear();
  track_scale(c);
  w.active_change = 0;
  w.factored = 0;
  // The working set starts with the equalities alone.
  c->work_set.resize(static_cast<size_t>(w.neq));
  for (int i = 0; i < w.neq && i < static_cast<int>(w.cons_use.size()); ++i) w.cons_use[static_cast<size_t>(i)] = '1';
  for (auto* k : c->ineq_list) k->status = '0';
  w.nactive = 0;
  if (c->ncons == 0) return 1;
  double cv = cobj(c);
  // kHuge without a violation means the constraints could not be evaluated, which adding
  // constraints can't cure.
  if (cv == kHuge && !w.violated) return 0;
  if (w.violated) {
    for (auto* k : c->ineq_list)
      if (k->status == 'v') join(c, k);
    all_used(c);
    cv = cobj(c);
    if (cv == kHuge) return 0;
  }
  if (zncmat(c) != 0) return 0;
  std::copy(c->params, c->params + c->nparm, c->params_prev.begin());
  return feasable(c);
}

// ---- step solve and projection -------------------------------------------------------

namespace {

// The sweep's print: the matrix as it is, then (when printing) its
// correlation form in place, d the square roots of its diagonal.
void sweep_corr(double* a, int m, const SweepPrint& p) {
  std::vector<double> d(static_cast<size_t>(m));
  // The roots are taken before the matrix is changed, because the conversion below overwrites the
  // diagonal they come from.
  for (int i = 0; i < m; ++i) d[static_cast<size_t>(i)] = std::sqrt(std::max(0.0, a[zpk(i, i)]));
  const char* text = nullptr;
  int len = 0;
  // Without the title nothing is printed, and the matrix is not converted either.
  if (wkread(p.set, p.number, &text, &len) != 0 || text == nullptr) return;
  // The title without its inserts.
  std::string title(text, static_cast<size_t>(std::max(0, len)));
  if (const size_t at = title.find('%'); at != std::string::npos) title.erase(at);
  while (!title.empty() && (title.back() == ' ' || title.back() == ',')) title.pop_back();
  std::vector<const char*> labels(static_cast<size_t>(m), nullptr);
  if (p.labels != nullptr)
    for (int i = 0; i < m && static_cast<size_t>(i) < p.labels->size(); ++i)
      labels[static_cast<size_t>(i)] = (*p.labels)[static_cast<size_t>(i)].c_str();
  zpsmat(a, m, labels.data(), p.min_width, p.decimals, "", title.c_str(), "");
  for (int i = 0; i < m; ++i)
    for (int j = 0; j <= i; ++j) {
      double& v = a[zpk(i, j)];
      const double di = d[static_cast<size_t>(i)], dj = d[static_cast<size_t>(j)];
      // Ordinary entries become v / (di dj): 3 between diagonals 4 and 9 gives 0.5. Rows with a
      // vanishing diagonal become 0, and a quotient that would grow too large is held at kBig with
      // its sign.
      if (di <= 1.4916681462400413e-154 || dj <= 1.4916681462400413e-154) {
        v = 0;
      } else if (di * dj >= 1 || std::fabs(v) < di * dj * kBig) {
        v /= di * dj;
      } else {
        v = v > 0 ? kBig : v < 0 ? -kBig : 0.0;
      }
    }
}

}  // namespace

int zswpn(double* a, const char* select, int n, int m, double tol, char* status) {
  return zswpn(a, select, n, m, tol, status, nullptr);
}

// Sweeps the first n pivots of a packed matrix of order m, so that the leading block becomes its
// inverse and the rows below hold the solutions. status gets '1' for a swept pivot, '0' for one
// found dependent and '2' for one excluded by select. Returns the number swept, or -1 when the
// scaled matrix is too large to work on.
int zswpn(double* a, const char* select, int n, int m, double tol, char* status, const SweepPrint* print) {
  const size_t total = zpk(m - 1, m - 1) + 1;
  if (print != nullptr && print->on1 != 0 && print->on2 != 0 && print->number != 0) sweep_corr(a, m, *print);
  double s = 0;
  // The matrix is divided by the sum of its absolute diagonal to keep products in range. For the
  // packed matrix 4, 2, 3 with one pivot, s is 7.
  for (int i = 0; i < m; ++i) s += std::fabs(a[zpk(i, i)]);
  auto clamp_div = [&](double v, double by) {
    // Division by a number below 1 can overflow, so such a quotient is held at kBig.
    if (by < 1 && std::fabs(v) >= by * kBig) return v > 0 ? kBig : v < 0 ? -kBig : 0.0;
    return v / by;
  };
  if (s != 0)
    for (size_t e = 0; e < total; ++e) a[e] = clamp_div(a[e], s);
  std::vector<double> diag(static_cast<size_t>(m)), work(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) {
    const double d = a[zpk(i, i)];
    diag[static_cast<size_t>(i)] = std::fabs(d) < 1.4916681462400413e-154 ? 0 : d;
  }
  double big = 0;
  for (size_t e = 0; e < total; ++e) big = std::max(big, std::fabs(a[e]));
  // The limit is about the cube root of the largest double, so products of three elements stay
  // finite.
  if (!(big < 5.643803094122288e102)) return -1;
  for (int i = 0; i < m; ++i) status[i] = '0';
  for (int i = 0; i < n; ++i)
    if (select != nullptr && select[i] != '1') {
      status[i] = '2';
      diag[static_cast<size_t>(i)] = 0;   // left out of the pivot search
    }
  // zsweepr gets '0' for the excluded pivots, which their zeroed diagonal keeps from being chosen;
  // status keeps the '2' for the caller.
  std::vector<char> st(status, status + m);
  for (auto& ch : st)
    if (ch == '2') ch = '0';
  zsweepr(a, 0, n - 1, m, st.data(), diag.data(), work.data(), tol, nullptr, nullptr);
  int rank = 0;
  for (int i = 0; i < n; ++i) {
    if (status[i] == '2') continue;
    status[i] = st[static_cast<size_t>(i)] == '1' ? '1' : '0';
    if (status[i] == '1') ++rank;
  }
  if (s != 0) {
    // Undoes the scaling block by block: the inverse is divided by s, the trailing block
    // multiplied, and the solutions between them need no change. In the example 4, 2, 3 this gives
    // 1/4, 0.5 and 3 - 4/4 = 2.
    for (int i = 0; i < m; ++i)
      for (int j = 0; j <= i; ++j) {
        double& v = a[zpk(i, j)];
        if (i < n && j < n) v = clamp_div(v, s);
        else if (i >= n && j >= n) v *= s;
      }
  }
  return rank;
}

namespace {

// The Moore-Penrose sweep of the leading block keeping at most keep
// singular values (those above the rank tolerance).
int mp_sweep(double* a, int n, int m, char* status, int keep) {
  // Works on the scaled matrix like zswpn, but inverts the leading block through its singular
  // values. Returns the number of values kept, or -1 when the matrix is too large or the
  // decomposition fails.
  const size_t total = zpk(m - 1, m - 1) + 1;
  double s = 0;
  for (int i = 0; i < m; ++i) s += std::fabs(a[zpk(i, i)]);
  if (s != 0)
    for (size_t e = 0; e < total; ++e) a[e] /= s;
  double big = 0;
  for (size_t e = 0; e < total; ++e) big = std::max(big, std::fabs(a[e]));
  if (!(big < 5.643803094122288e102)) return -1;
  const auto un = static_cast<size_t>(n);
  std::vector<double> x(un * un), v(un * un), sv(un), work(un);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) x[static_cast<size_t>(i) * un + static_cast<size_t>(j)] = a[zpk(i, j)];
  if (const int rc = qor::zsvd(n, n, x.data(), v.data(), sv.data(), work.data()); rc != 0) {
    xpmlog(kSet, 690, -rc);
    return -1;
  }
  // The threshold grows with the order and the first singular value: for n = 3 it is about 3.3e-14
  // times that value. The lower bound keeps a zero block from being inverted.
  const double tol = std::max(std::sqrt(static_cast<double>(n) * n) * 1.110223024625157e-16 * 100 * sv[0],
                              1.4916681462400413e-154);
  int rank = 0;
  for (int k = 0; k < n; ++k) {
    // Values that are not kept become 0 rather than being inverted, which removes their directions
    // from the result. keep lets the caller impose a rank found elsewhere.
    if (k < keep && sv[static_cast<size_t>(k)] > tol) {
      sv[static_cast<size_t>(k)] = 1 / sv[static_cast<size_t>(k)];
      ++rank;
    } else {
      sv[static_cast<size_t>(k)] = 0;
    }
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double t = 0;
      for (int k = 0; k < n; ++k)
        t += x[static_cast<size_t>(i) * un + static_cast<size_t>(k)] * sv[static_cast<size_t>(k)] *
             v[static_cast<size_t>(j) * un + static_cast<size_t>(k)];
      a[zpk(i, j)] = t;
    }
  // The rows below: b_i to A+ b_i, the trailing block less b_i' A+ b_j.
  std::vector<std::vector<double>> b, ab;
  // All the rows below are read first. The trailing block needs both the old rows and their
  // products with the inverse, and the loop after this one overwrites the rows.
  for (int i = n; i < m; ++i) {
    std::vector<double> bi(un), abi(un, 0.0);
    for (int j = 0; j < n; ++j) bi[static_cast<size_t>(j)] = a[zpk(i, j)];
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) abi[static_cast<size_t>(j)] += a[zpk(j, k)] * bi[static_cast<size_t>(k)];
    b.push_back(bi);
    ab.push_back(abi);
  }
  for (int i = n; i < m; ++i) {
    const auto ii = static_cast<size_t>(i - n);
    for (int j = 0; j < n; ++j) a[zpk(i, j)] = ab[ii][static_cast<size_t>(j)];
    for (int j = n; j <= i; ++j) {
      double d = 0;
      for (int k = 0; k < n; ++k) d += b[ii][static_cast<size_t>(k)] * ab[static_cast<size_t>(j - n)][static_cast<size_t>(k)];
      a[zpk(i, j)] -= d;
    }
  }
  if (s != 0)
    for (int i = 0; i < m; ++i)
      for (int j = 0; j <= i; ++j) {
        double& e = a[zpk(i, j)];
        if (i < n && j < n) e /= s;
        else if (i >= n && j >= n) e *= s;
      }
  // The generalized inverse spreads the solution over all coordinates, so each counts as solved
  // even when the rank is lower than n.
  for (int i = 0; i < m; ++i) status[i] = i < n ? '1' : '0';
  return rank;
}

}  // namespace

int zswpnmp(double* a, int n, int m, char* status) {
  // The rank is judged on the correlation form D A D, D = diag(a_jj)^-1/2
  // (1 where a diagonal is not positive), whose singular values do not
  // depend on the parameters' units (unscaled, a parameter in small units
  // has a column of small values that the largest singular value drowns).
  // A block of full rank is inverted in that form, D (DAD)^-1 D; a singular
  // one gets the Moore-Penrose inverse of that rank.
  const size_t total = zpk(m - 1, m - 1) + 1;
  std::vector<double> dscale(static_cast<size_t>(n), 1.0);
  for (int j = 0; j < n; ++j) {
    const double d = a[zpk(j, j)];
    // A diagonal of 1e-8 gives the scale 1e4, which brings that diagonal to 1.
    if (d > 0 && std::isfinite(d)) dscale[static_cast<size_t>(j)] = 1 / std::sqrt(d);
  }
  // D on both sides of the leading block and on the trailing rows' first n
  // places: into the correlation form, and back out of it after the sweep.
  auto rescale = [&](double* b) {
    for (int i = 0; i < m; ++i)
      for (int j = 0; j <= i && j < n; ++j)
        b[zpk(i, j)] *= dscale[static_cast<size_t>(j)] * (i < n ? dscale[static_cast<size_t>(i)] : 1.0);
  };
  // The scaled form is a copy, so that a still holds the original if the block proves singular.
  std::vector<double> c(a, a + total);
  rescale(c.data());
  const int rank = mp_sweep(c.data(), n, m, status, n);
  // The second pass runs on the unscaled matrix, because undoing the scaling of a generalized
  // inverse would not give the Moore-Penrose inverse of the original. It is told the rank found on
  // the scaled form.
  if (rank < n) return rank < 0 ? rank : mp_sweep(a, n, m, status, rank);
  rescale(c.data());
  std::copy(c.begin(), c.end(), a);
  return rank;
}

namespace {

// Replaces xpx by the projected system of order m = n - nindep, Z H Z' with the projected gradient
// as its border. Returns 0 and leaves xpx alone when no constraint is independent or no direction
// is free. computeQ must have run for the current set.
int znprjhe(ZoptControl* c) {
  ZoptWork& w = c->work;
  const int n = c->nparm;
  if (!(w.nindep > 0 && w.nindep < n)) return 0;
  const int m = n - w.nindep;
  // S = Z H Z' from the leading n x n block of xpx.
  std::vector<double> hz(static_cast<size_t>(n));
  std::vector<double> s(zpk(m - 1, m - 1) + 1);
  for (int b = 0; b < m; ++b) {
    const double* zb = zrow(c, b);
    for (int i = 0; i < n; ++i) {
      double t = 0;
      for (int j = 0; j < n; ++j) t += c->xpx[zpk(i, j)] * zb[j];
      hz[static_cast<size_t>(i)] = t;
    }
    for (int a = b; a < m; ++a) s[zpk(a, b)] = dot(zrow(c, a), hz.data(), n);
  }
  // The product is complete before it is stored, since it was read from the same array.
  std::copy(s.begin(), s.end(), c->xpx.begin());
  std::vector<double> g(static_cast<size_t>(n));
  // y_restore turns the gradient into the one expected after the restoration step, so that both
  // parts of the step fit together.
  for (int i = 0; i < n; ++i) g[static_cast<size_t>(i)] = c->grad_row[static_cast<size_t>(i)] + w.y_restore[static_cast<size_t>(i)];
  for (int i = 0; i < m; ++i) c->xpx[zpk(m, i)] = dot(g.data(), zrow(c, i), n);
  c->xpx[zpk(m, m)] = c->resid_elem;
  return 1;
}

// Computes the restoration step, the shortest one that brings the working set's linearized values
// to 0. It is 0 while no active constraint is marked as still violated. The count of independent
// rows is refreshed too, with a note when some are redundant.
void get_pk(ZoptControl* c) {
  ZoptWork& w = c->work;
  const int n = c->nparm, t = nws(c);
  std::fill(w.p_restore.begin(), w.p_restore.end(), 0.0);
  if (w.still_violated) {
    std::vector<double> x(static_cast<size_t>(std::max(t, n)));
    lqsolve(c, t, n, c->con_values.data(), x.data());
    std::copy(x.begin(), x.begin() + n, w.p_restore.begin());
    if (tracing(c)) print_vector(c, "pvec", "ParmChange", otbmsg(kSet, 675), w.p_restore.data(), n, Labels::kParms);
  }
  w.nindep = static_cast<int32_t>(std::count(w.cons_use.begin(), w.cons_use.begin() + t, '1'));
  if (c->print_level != 0 && w.nindep < t && c->print_notes) xpmlog(kSet, 682);
}

// The change of the gradient caused by the restoration step: -H p, since steps are subtracted. h
// must be in parameter coordinates and not yet projected; ridge passes the damped matrix, znprjhs
// the saved one.
void get_yk(ZoptControl* c, const std::vector<double>& h) {
  ZoptWork& w = c->work;
  const int n = c->nparm;
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += h[zpk(i, j)] * w.p_restore[static_cast<size_t>(j)];
    w.y_restore[static_cast<size_t>(i)] = -s;
  }
  if (tracing(c)) print_vector(c, "vec", "YkVector", otbmsg(kSet, 676), w.y_restore.data(), n, Labels::kParms);
}

// Turns the solved step into a parameter step, Z'd plus the restoration part, and derives the
// convergence measures from it. Returns 0 when constraints fix every parameter or the step is too
// large, otherwise 1.
int znunprd(ZoptControl* c) {
  ZoptWork& w = c->work;
  const int n = c->nparm;
  if (w.nindep >= n) return 0;
  double s;
  if (w.nindep == 0) {
    s = dot(w.delta.data(), c->grad_row.data(), n);
  } else {
    const int m = n - w.nindep, t = nws(c);
    // delta holds the projected step and receives the full one, so the short form is copied first.
    std::vector<double> d(w.delta.begin(), w.delta.begin() + m);
    for (int i = 0; i < n; ++i) {
      double v = 0;
      for (int j = 0; j < m; ++j) v += zrow(c, j)[i] * d[static_cast<size_t>(j)];
      w.delta[static_cast<size_t>(i)] = v;
    }
    if (w.still_violated)
      for (int i = 0; i < n; ++i) w.delta[static_cast<size_t>(i)] += w.p_restore[static_cast<size_t>(i)];
    // Has to wait until delta is complete, because the second estimate looks at the gradient after
    // the full step.
    zoptlg2(c);
    std::vector<double> v(c->grad_row.begin(), c->grad_row.begin() + n);
    for (int k = 0; k < t; ++k)
      for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] -= w.A[static_cast<size_t>(k)][static_cast<size_t>(i)] * w.lagr[static_cast<size_t>(k)];
    s = std::fabs(dot(w.delta.data(), v.data(), n));
  }
  if ((c->print_level > 1 && w.nindep > 0) || c->trace)
    print_vector(c, "pvec", "ParmChange", otbmsg(kSet, 677), w.delta.data(), n, Labels::kParms);
  // Damped retries start from the same point, and their shorter steps would make the fit look
  // converged.
  if (!w.in_ridge) {
    if (c->resid_elem > kTiny) {
      // The measure is the root of the step's predicted gain over the residual element: 0.5
      // against 50 gives sqrt(0.01) = 0.1. Results below 0 or above 1 are set to 1.
      const double r2 = s / c->resid_elem;
      c->conv_r = r2 > 0 ? std::sqrt(r2) : r2;
      if (c->conv_r < 0 || c->conv_r > 1.0) c->conv_r = 1.0;
    }
    // The previous iteration's largest relative change is kept for the table before the new one is
    // found.
    c->rpc = c->ppc;
    c->rpc_index = c->ppc_index;
    c->ppc = 0;
    c->ppc_index = 0;
    for (int i = 0; i < n; ++i) {
      // Relative to the parameter's own size (its last value when it is
      // now 0), not to an absolute guard.
      const double d = std::fabs(w.delta[static_cast<size_t>(i)]);
      const double size = zsizeat(c->params[i], c->params_prev[static_cast<size_t>(i)]);
      const double r = size > 0 ? d / size : d > 0 ? 1.0 : 0.0;
      if (r > c->ppc) {
        c->ppc = r;
        c->ppc_index = i;
      }
    }
    // Changes below 1e-12 are rounding and are shown as 0.
    if (c->ppc < 1e-12) c->ppc = 0;
    if (!missing(c->conv_r) && c->conv_r < 1e-12) c->conv_r = 0;
    w.theta_limit = kStepBig;
    if (std::fabs(w.delta[static_cast<size_t>(c->ppc_index)]) > kStepBig) return 0;
  }
  if (c->print_details) {
    // The angle between the step and the gradient row of the accepted
    // point, and the slope along the step relative to the objective.
    double dt = 0, gg = 0, dd = 0;
    for (int i = 0; i < n; ++i) {
      const double g = w.xpx_saved[zpk(n, i)], d = w.delta[static_cast<size_t>(i)];
      if (std::fabs(g) > w.theta_limit || std::fabs(d) > w.theta_limit) return 1;
      dt += g * d;
      gg += g * g;
      dd += d * d;
    }
    const double ng = std::sqrt(gg), nd = std::sqrt(dd);
    c->phi = nd > kTiny && c->obj > kTiny ? (dt / nd) / c->obj : qor_missing_value();
    if (ng * nd > kTiny) {
      const double cs = dt / (ng * nd);
      // atan2 gives the angle in degrees: a cosine of 0.5 is 60. Rounding can push the cosine of
      // parallel vectors just outside -1 to 1, and the angle is then missing.
      c->theta = cs < -1 || cs > 1 ? qor_missing_value()
                                   : std::atan2(std::sqrt(1 - cs * cs), cs) / 3.141592653589793 * 180;
    }
  }
  return 1;
}

}  // namespace

// Projects a fresh system onto the directions the constraints leave free. Returns 1 when xpx was
// replaced and 0 when it was not. When the constraints fix every parameter only the restoration
// step is computed.
int znprjhs(ZoptControl* c) {
  ZoptWork& w = c->work;
  const int n = c->nparm;
  if (nws(c) == 0) w.nindep = 0;
  if (!(w.nindep > 0 && w.nindep < n)) {
    if (w.nindep >= n) {
      get_pk(c);
    }
    return 0;
  }
  if (zncmat(c) != 0) return 0;
  computeQ(c);
  znprjhe(c);
  get_pk(c);
  // xpx is already projected at this point, so the product needs the saved matrix.
  get_yk(c, w.xpx_saved);
  const int m = n - w.nindep;
  std::vector<double> g(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) g[static_cast<size_t>(i)] = c->grad_row[static_cast<size_t>(i)] + w.y_restore[static_cast<size_t>(i)];
  // znprjhe built the border with the y_restore of the previous step, so the border is written
  // again with the current one.
  for (int i = 0; i < m; ++i) c->xpx[zpk(m, i)] = dot(g.data(), zrow(c, i), n);
  c->xpx[zpk(m, m)] = c->resid_elem;
  return 1;
}

// Solves the system in xpx for the step and passes it to znunprd. The system has m = n - nindep
// coordinates with the gradient as row m. Returns 0 when there is no usable step. xpx holds the
// inverse afterwards.
int zoptdlt(ZoptControl* c, int allow_print) {
  ZoptWork& w = c->work;
  const int n = c->nparm;
  const int m = n - w.nindep;
  const Labels labels = w.nindep > 0 ? Labels::kProj : Labels::kParms;
  c->rank = -1;
  if (c->print_level != 0 && c->print_xpx && allow_print)
    print_matrix(c, "XPXMatrix", "XPXMat", subtitled(c, 284), c->xpx.data(), m + 1, labels);
  // The generalized inverse uses all coordinates; the ordinary sweep is limited to piv_request and
  // reports the pivots it used in piv_result.
  const int rank = c->ginv != 0 ? zswpnmp(c->xpx.data(), m, m + 1, w.piv_result.data())
                                 : zswpn(c->xpx.data(), w.piv_request.data(), m, m + 1, c->sweep_tol, w.piv_result.data(),
                                         &c->sweep_print);
  c->rank = rank < 0 ? 0 : rank;
  w.singular = c->rank < m ? 1 : 0;
  if (rank < 0) return 0;
  if (w.singular && tracing(c)) print_singular_rows(c, m);
  if (c->print_level != 0 && c->print_inverse && allow_print)
    print_matrix(c, "InvXPX", "InvXPXMat", subtitled(c, 203), c->xpx.data(), m + 1, labels);
  if (c->rank > 0 || w.nindep > 0) {
    // After the sweep row m holds the solution. A coordinate that was not swept gets no step,
    // because its entry is not a solution.
    for (int i = 0; i < m; ++i)
      w.delta[static_cast<size_t>(i)] = w.piv_result[static_cast<size_t>(i)] == '1' ? c->xpx[zpk(m, i)] : 0.0;
    if (tracing(c) && allow_print)
      print_vector(c, "pvec", "ParmChange", subtitled(c, 204), w.delta.data(), m, labels);
    return znunprd(c);
  }
  return 0;
}

// Expands the inverse from the free directions to all parameters. xpx must still be as zoptdlt
// left it, and Q must belong to the same working set. Returns 1 without a change when no
// constraint is independent. With every parameter fixed the result is a zero matrix. The border
// row is not converted.
int zoptcv(ZoptControl* c) {
  ZoptWork& w = c->work;
  const int n = c->nparm;
  if (w.nindep == 0 || nws(c) == 0) return 1;
  const int m = n - w.nindep;
  // Z' S Z with S the swept m x m block.
  std::vector<double> out(zpk(n - 1, n - 1) + 1, 0.0), tmp(static_cast<size_t>(m));
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      double s = 0;
      // Entries of coordinates the sweep left out are not part of the inverse, so they count as 0.
      for (int k = 0; k < m; ++k) s += (w.piv_result[static_cast<size_t>(i)] == '1' && w.piv_result[static_cast<size_t>(k)] == '1' ? c->xpx[zpk(i, k)] : 0.0) * zrow(c, k)[j];
      tmp[static_cast<size_t>(i)] = s;
    }
    for (int i = j; i < n; ++i) {
      double s = 0;
      for (int k = 0; k < m; ++k) s += zrow(c, k)[i] * tmp[static_cast<size_t>(k)];
      out[zpk(i, j)] = s;
    }
  }
  std::copy(out.begin(), out.end(), c->xpx.begin());
  return 0;
}

int zoptmult(ZoptControl* c) { return zoptlag(c); }

// Updates the second-derivative matrix h from the change of parameters and gradient by two
// rank-one terms. work must hold 2n values. On a return of 1 the first term may already be in h,
// so the caller has to rebuild the matrix.
int znupdat(double* h, const double* x_prev, const double* x, const double* g_prev, const double* g, double* work,
            int n, int ridged) {
  double* w = work;
  double* s = work + n;
  for (int i = 0; i < n; ++i) s[i] = x[i] - x_prev[i];
  for (int i = 0; i < n; ++i) {
    // After a full undamped step H s equals -g_prev, so the stored gradient serves without a
    // product. A damped step does not solve that system, and the product has to be formed.
    if (!ridged) {
      w[i] = g_prev[i];
    } else {
      double t = 0;
      for (int j = 0; j < n; ++j) t += h[zpk(i, j)] * s[j];
      w[i] = -t;
    }
  }
  const double d = dot(w, s, n);
  if (std::fabs(d) <= kTiny) return 1;
  for (int i = 0; i < n; ++i)
    if (std::fabs(w[i] / d) > 5.643803094122288e102) w[i] = 0;
  // This term removes the old curvature along the step. In one dimension with h = 2, g_prev = 2
  // and s = -1 it adds 4 / -2, leaving 0.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) h[zpk(i, j)] += w[i] * w[j] / d;
  std::vector<double> y(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) y[static_cast<size_t>(i)] = g[i] - g_prev[i];
  const double d2 = dot(y.data(), s, n);
  // The gradient must increase along the step; otherwise the second term would not add positive
  // curvature.
  if (d2 <= kTiny) return 1;
  for (int i = 0; i < n; ++i)
    if (std::fabs(y[static_cast<size_t>(i)] / d2) > 5.643803094122288e102) y[static_cast<size_t>(i)] = 0;
  // Puts in the observed curvature: if the gradient went from 2 to 0.5 over s = -1, the term is
  // 2.25 / 1.5 = 1.5, which is the slope of the gradient over that step.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) h[zpk(i, j)] += y[static_cast<size_t>(i)] * y[static_cast<size_t>(j)] / d2;
  return 0;
}

namespace {

// The difference step of a parameter: a relative step at its size, which
// is its value or, near 0, the magnitude it started the fit with (the step
// then follows the parameter's units); a parameter that is 0 and started at
// 0 has no size, and steps by the same relative amount of 1.
double qn_scale(double x, double typical) {
  const double size = zsizeat(x, typical);
  return size > 0 ? zreltol(1.110223024625157e-12, size) : 1.110223024625157e-12;
}

// Rank of the n x n second-derivative block (its copy swept).
int check_sing(ZoptControl* c) {
  const int n = c->nparm;
  c->qn_scratch = c->xpx;
  c->work.xpx_saved = c->xpx;
  std::vector<char> st(static_cast<size_t>(n + 1));
  // The sweep destroys its input, so the rank is found on a copy and xpx keeps the second
  // derivatives. A failed sweep counts as rank 0.
  std::vector<double> h(c->xpx.begin(), c->xpx.begin() + static_cast<long>(zpk(n - 1, n - 1) + 1));
  const int r = zswpn(h.data(), nullptr, n, n, c->sweep_tol, st.data());
  return r < 0 ? 0 : r;
}

// Makes a singular block diagonally dominant.
void fix_hes(ZoptControl* c) {
  const int n = c->nparm;
  double a = 0;
  for (int i = 0; i < n; ++i) a += std::fabs(c->xpx[zpk(i, i)]);
  // a is 1e-8 of the average absolute diagonal; smaller or negative diagonals are replaced by 1.
  a = 1e-8 * a / n;
  for (int i = 0; i < n; ++i) {
    double& d = c->xpx[zpk(i, i)];
    if (d < a) d = 1.0;
    // With each other element at most d / n, the n - 1 of them sum to less than d. For n = 4 and d
    // = 8 the limit is 2, and three elements reach at most 6.
    const double lim = d / n;
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      double& e = c->xpx[zpk(i, j)];
      if (std::fabs(e) > lim) e = e > 0 ? lim : -lim;
    }
  }
}

// The second-derivative block by forward differences of the gradient row.
void restart(ZoptControl* c) {
  const int n = c->nparm;
  const int save = c->want_ders;
  // zoptobj would otherwise compute derivatives for every shifted point and arrive back in this
  // function.
  c->want_ders = 0;
  const int m0 = c->nobs;
  c->grad_fn(c);
  c->qn_x_prev.assign(c->params, c->params + n);
  c->qn_g_prev.assign(c->grad_row.begin(), c->grad_row.end());
  c->trial = 1;
  std::vector<double> h(zpk(n, n) + 1, 0.0);
  for (int i = 0; i < n; ++i) {
    double step = qn_scale(c->params[i], c->qn_typical[static_cast<size_t>(i)]);
    c->params[i] += step;
    int rc = zoptobj(c);
    if (rc != 0 || c->nobs < m0) {
      // The forward point failed or lost observations, so the difference is taken on the other
      // side; from x + step, twice the step leads to x - step.
      c->params[i] -= 2 * step;
      step = -step;
      rc = zoptobj(c);
    }
    if (rc == 0) {
      c->grad_fn(c);
      h[zpk(i, i)] = (c->grad_row[static_cast<size_t>(i)] - c->qn_g_prev[static_cast<size_t>(i)]) / step;
      // Each off-diagonal element is reached from both of its parameters, and half of each
      // difference gives their average, which keeps the matrix symmetric.
      for (int j = 0; j < n; ++j)
        if (j != i) h[zpk(i, j)] += 0.5 * (c->grad_row[static_cast<size_t>(j)] - c->qn_g_prev[static_cast<size_t>(j)]) / step;
    }
    // The saved value is put back, since subtracting the step could leave a rounding error.
    c->params[i] = c->qn_x_prev[static_cast<size_t>(i)];
  }
  c->trial = 0;
  std::copy(h.begin(), h.begin() + static_cast<long>(zpk(n - 1, n - 1) + 1), c->xpx.begin());
  if (check_sing(c) < n) fix_hes(c);
  // The last evaluation was at a shifted point, so the objective is computed again at the real one
  // and the gradient taken from its copy.
  zoptobj(c);
  c->grad_row = c->qn_g_prev;
  c->want_ders = save;
}

// Decides between updating the stored second derivatives and building them anew. They are built
// anew at iteration 0, after a solve that lost rank or excluded a pivot, without a stored point,
// and when the update fails or leaves a singular matrix.
int zoptqn(ZoptControl* c) {
  const int n = c->nparm;
  const int m = n - c->work.neq - c->work.nactive;
  bool again = c->rank < m;
  if (c->method == 'M')
    for (int i = 0; i < m; ++i)
      if (c->work.piv_request[static_cast<size_t>(i)] == '0') again = true;
  if (c->iter == 0 || again || c->qn_x_prev.size() != static_cast<size_t>(n)) {
    restart(c);
  } else {
    std::vector<double> work(static_cast<size_t>(2 * n));
    if (znupdat(c->xpx.data(), c->qn_x_prev.data(), c->params, c->qn_g_prev.data(), c->grad_row.data(), work.data(), n,
                c->ridged) != 0)
      restart(c);
    else if (check_sing(c) < n)
      restart(c);
  }
  // The point and gradient of this call are what the next update takes its differences from.
  c->qn_x_prev.assign(c->params, c->params + n);
  c->qn_g_prev.assign(c->grad_row.begin(), c->grad_row.begin() + n);
  // Writes the gradient, including its last element, as the border row, because differences and
  // update fill only the leading block.
  for (int i = 0; i <= n; ++i) c->xpx[zpk(n, i)] = c->grad_row[static_cast<size_t>(i)];
  return 0;
}

}  // namespace

// ---- the driver --------------------------------------------------------------------

namespace {

// The main loop. Each way out with a nonzero result sets term_code. It relies on the order
// evaluate, solve, test, move: converged judges the step that update_p would take next.
int run(ZoptControl* c) {
  ZoptWork& w = c->work;
  c->term_code = kZoptNormal;
  if (!zoptfes(c)) {
    c->term_code = kZoptNoFeasible;
    return 1;
  }
  if (c->print_level > 1) open_iter_group(c, 0);
  c->subit_total = 0;
  c->want_ders = 1;
  c->subit = 0;
  c->obj_change = c->ppc = c->rpc = qor_missing_value();
  c->conv_r = qor_missing_value();
  const int rc = zoptobj(c);
  if (rc != 0) {
    c->term_code = kZoptStartFailed;
    return rc;
  }
  w.lambda = 1e-7;
  c->lsearch.alpha = c->lsearch.alpha_last = 1.0;
  if (next_step(c) != 0) {
    // No step could be solved at the start, which is still a success if the starting values
    // already satisfy the convergence test.
    if (converged(c) && c->final_fn == nullptr) return 0;
    c->term_code = kZoptNoStep;
    return 1;
  }
  bool final_ran = false;
  for (;;) {
    if (c->print_level != 0 && c->iter_fn != nullptr) c->iter_fn(c);
    if (c->print_level > 1) close_iter_group(c);
    c->iter += 1;
    const bool conv = converged(c);
    if (conv || c->iter > c->maxiter) {
      // final_fn may change the objective, so the raw value, the derivatives and the step are
      // renewed after it. If it has run after an earlier step, it isn't repeated here.
      if (c->final_fn != nullptr && !final_ran) {
        c->final_fn(c);
        w.obj_raw = c->obj;
        update_ders(c);
        next_step(c);
      }
      // The built-in test has lowered the count again on convergence, so a fit that converges
      // right after its last allowed iteration still counts as converged.
      if (c->iter <= c->maxiter) return 0;
      c->term_code = kZoptMaxIter;
      return 1;
    }
    if (c->print_level > 1) open_iter_group(c, c->iter);
    if (update_p(c) != 0) {
      c->term_code = kZoptStepFailed;
      return 1;
    }
    if (c->final_fn != nullptr) {
      c->final_fn(c);
      w.obj_raw = c->obj;
      update_ders(c);
      final_ran = true;
    }
    if (next_step(c) != 0) {
      c->term_code = kZoptNoStep;
      return 1;
    }
  }
}

}  // namespace

// The group of the last iteration's prints does not outlive the run.
int zopt(ZoptControl* c) {
  // The starting magnitudes give a difference step to parameters that later come close to 0.
  c->qn_typical.resize(static_cast<size_t>(c->nparm));
  for (int i = 0; i < c->nparm; ++i) c->qn_typical[static_cast<size_t>(i)] = std::fabs(c->params[i]);
  const int rc = run(c);
  close_iter_group(c);
  return rc;
}

// ---- line searches -------------------------------------------------------------------

namespace {

// Leaves the parameters at the trial point. A search must therefore end with an evaluation at the
// step length it accepts.
double evalfunc(double alpha, const double* d, double* x, const double* x0, int n, ZoptLineSearch* ls) {
  for (int i = 0; i < n; ++i) x[i] = x0[i] - alpha * d[i];
  return ls->eval_fn(ls->ctx);
}

// Suggests the first step length of the next search, moving a shortened step back towards 1. With
// alpha 0.5 and an unchanged objective it is 0.5 / (0.5 + 0.5 / 5), about 0.83; a full step stays
// 1. The marker values kHuge and -kHuge are kept out of the formula.
void propose(ZoptLineSearch* ls, double alpha) {
  ls->alpha_last = alpha;
  if (ls->f0 != 0 && ls->f_alpha != 0 && std::fabs(ls->f_alpha) < kBig && ls->f0 < kBig)
    ls->alpha = std::fabs(alpha / (alpha + (1 - alpha) * ls->f_alpha / (5 * ls->f0)));
  else
    ls->alpha = alpha;
}

// Negative because the step is subtracted from the parameters; a downhill direction gives a
// negative slope.
double slope(const ZoptLineSearch* ls, const double* d, int n) { return -dot(ls->grad, d, n); }

// Halves the step until the objective is below its start; an equal value does not count. Returns 1
// with the parameters at the accepted point and 0 when no halving helped.
int stephalv(const double* d, double* x, const double* x0, int n, ZoptLineSearch* ls, double a, double b) {
  double alpha = ls->alpha;
  ls->f_alpha = evalfunc(alpha, d, x, x0, n, ls);
  ls->count = 0;
  // Without allowed halvings the first step is taken whatever its objective.
  if (ls->maxcount == 0) return 1;
  while (ls->f_alpha >= ls->f0 && ls->count < ls->maxcount) {
    alpha /= 2;
    ls->alpha = alpha;
    ls->f_alpha = evalfunc(alpha, d, x, x0, n, ls);
    ls->count += 1;
    ls->alpha_last = alpha;
    if (ls->print_fn != nullptr) ls->print_fn(ls->ctx);
    // The step has become smaller than the rounding of the parameters: with norms a = 1 and b =
    // 0.001 this happens below alpha of about 1.1e-13.
    if (b * alpha < kEps * a) return 0;
  }
  if (ls->count < ls->maxcount || ls->f_alpha < ls->f0) {
    propose(ls, alpha);
    return 1;
  }
  return 0;
}

// Golden-section search over step lengths from 0 to 3. It neither uses nor updates the suggested
// alpha. The inner points keep lo < x2 < x1 < hi at equal distances from the ends, so each turn
// reuses one point and evaluates one.
int goldsearch(const double* d, double* x, const double* x0, int n, ZoptLineSearch* ls, double a, double b) {
  const double r = 2 / (std::sqrt(5.0) + 1);
  double lo = 0, hi = 3;
  // The first inner points are about 1.854 and 1.146.
  double x1 = 3 * r, x2 = hi - x1;
  double f1 = evalfunc(x1, d, x, x0, n, ls), f2 = evalfunc(x2, d, x, x0, n, ls);
  ls->count = 0;
  bool tied = false;
  while ((hi - lo) / (hi + kEps) > 0.001 && ls->count < ls->maxcount) {
    // Inner points whose objectives agree to the rounding of the objective
    // tell nothing of where the minimum lies (which looks lower is the
    // rounding's choice, and changes with the data's units): the search
    // ends between them.
    if (znegligible(f1 - f2, std::max(std::fabs(f1), std::fabs(f2)), kGoldTie)) {
      tied = true;
      break;
    }
    if (f2 <= f1) {
      // The minimum lies below x1. After the first such turn the interval is 0 to 1.854, 1.146
      // becomes the upper inner point, and 0.708 is evaluated.
      hi = x1;
      x1 = x2;
      f1 = f2;
      x2 = lo + (hi - x1);
      f2 = evalfunc(x2, d, x, x0, n, ls);
    } else {
      lo = x2;
      x2 = x1;
      f2 = f1;
      x1 = lo + (hi - x2);
      f1 = evalfunc(x1, d, x, x0, n, ls);
    }
    ls->count += 1;
    if (ls->print_fn != nullptr) ls->print_fn(ls->ctx);
    if (b * x1 < kEps * a) return 0;
  }
  // The search ends on the better of its two inner points (midway between
  // two that tie).
  if (tied) {
    x1 = 0.5 * (x1 + x2);
    f1 = std::min(f1, f2);
  } else if (f2 < f1) {
    f1 = f2;
    x1 = x2;
  }
  // The last trial may have been the other inner point, so the chosen one is evaluated again to
  // leave the parameters there.
  ls->f_alpha = evalfunc(x1, d, x, x0, n, ls);
  if (f1 < ls->f0) return 1;
  return ls->count < ls->maxcount ? 1 : 0;
}

// The quadratic and cubic searches interpolate the objective along the
// direction; the slope row is half the objective's gradient, so the slope of
// the objective along alpha is twice the dot product (the sufficient-decrease
// bounds keep the half slope). Both only shorten the step: a trial whose
// slope is still steeply downhill (the step is too short) is taken as it is
// when it lowers the objective enough, and only one past the minimum with a
// steep uphill slope is shortened further.
int quadsearch(const double* d, double* x, const double* x0, int n, ZoptLineSearch* ls, double a, double b) {
  // This search always begins with the full step and not with the suggested length. The starting
  // slope is taken before the first trial, because an evaluation may replace the gradient row.
  double alpha = 1.0;
  ls->alpha = alpha;
  const double s0 = slope(ls, d, n);
  ls->f_alpha = evalfunc(alpha, d, x, x0, n, ls);
  ls->count = 0;
  double s1 = slope(ls, d, n);
  double bound = ls->f0 + 0.5 * alpha * s0;
  const double cc = -0.9 * s0;
  for (;;) {
    // Two conditions end the search: the objective has fallen enough for the length of the step,
    // and the slope at the trial is not steeply uphill.
    if (ls->f_alpha <= bound && s1 <= cc) break;
    if (ls->count >= ls->maxcount) return 0;
    // q: the curvature of the parabola through f0 with slope 2 s0 and
    // f_alpha; its minimiser at t = -2 s0 / (2 q).
    const double q = (ls->f_alpha - 2 * alpha * s0 - ls->f0) / (alpha * alpha);
    // Halving is the fallback when the parabola gives no minimum inside the interval. With s0 = -1
    // and an objective 1 above the start at alpha 1, q is 3 and the minimum lies at 1/3. A tenth
    // of the old step is the least allowed.
    double next = alpha / 2;
    if (std::fabs(s0) <= kBig && std::fabs(q) >= kTiny) {
      const double t = -s0 / q;
      if (t > 0 && t < alpha) next = std::max(t, 0.1 * alpha);
    }
    alpha = next;
    ls->f_alpha = evalfunc(alpha, d, x, x0, n, ls);
    ls->count += 1;
    ls->alpha = alpha;
    if (ls->print_fn != nullptr) ls->print_fn(ls->ctx);
    if (b * alpha < kEps * a) return 0;
    bound = ls->f0 + 0.5 * alpha * s0;
    s1 = slope(ls, d, n);
  }
  propose(ls, alpha);
  return 1;
}

int cubesearch(const double* d, double* x, const double* x0, int n, ZoptLineSearch* ls, double a, double b) {
  // Unlike the quadratic search, this one starts from the length suggested after the previous
  // search.
  double alpha = ls->alpha;
  ls->count = 0;
  const double s0 = slope(ls, d, n);
  ls->f_alpha = evalfunc(alpha, d, x, x0, n, ls);
  double bound = ls->f0 + 0.5 * alpha * s0;
  const double cc = -0.9 * s0;
  double s1 = slope(ls, d, n);
  while ((ls->f_alpha > bound || s1 > cc) && ls->count < ls->maxcount) {
    // Cubic through (0, f0, 2 s0) and (alpha, f_alpha, 2 s1) in the
    // fraction t of the interval; its minimiser, when inside, is the next
    // step t alpha (a different step since 0 < t < 1).
    const double g0 = 2 * s0 * alpha, g1 = 2 * s1 * alpha;
    // The cubic is f0 + g0 t + B t^2 + A t^3. With g0 = -2, g1 = 6 and a rise of 1 over the
    // interval, A is 2, B is 1 and D is 13, which puts the minimum at t = 0.43.
    const double A = g0 + g1 - 2 * (ls->f_alpha - ls->f0);
    const double B = 3 * (ls->f_alpha - ls->f0) - 2 * g0 - g1;
    double next = alpha / 2;
    if (std::fabs(B) <= kBig && A != 0) {
      // A negative D means the cubic has no turning point, and the step is halved.
      const double D = B * B - 3 * A * g0;
      if (D >= 0) {
        double t = (-B + std::sqrt(D)) / (3 * A);
        if (!(t > 0 && t < 1)) t = (-B - std::sqrt(D)) / (3 * A);
        if (t > 0 && t < 1) next = std::max(t, 0.05) * alpha;
      }
    } else if (A == 0 && B != 0) {
      const double t = -g0 / (2 * B);
      if (t > 0 && t < 1) next = std::max(t, 0.05) * alpha;
    }
    alpha = next;
    ls->f_alpha = evalfunc(alpha, d, x, x0, n, ls);
    ls->count += 1;
    s1 = slope(ls, d, n);
    // Trials after the first need only half of the decrease asked of the first one.
    bound = ls->f0 + 0.25 * alpha * s0;
    ls->alpha = alpha;
    if (ls->print_fn != nullptr) ls->print_fn(ls->ctx);
    if (b * alpha < kEps * a) return 0;
  }
  // Running out of trials is a failure only when the objective is not below its start.
  if (ls->f_alpha >= ls->f0 && ls->count >= ls->maxcount) return 0;
  propose(ls, alpha);
  return 1;
}

}  // namespace

// Searches along -d from x0 by the method letter: G golden section, C cubic, Q quadratic, any
// other step halving. Returns 1 with x at the accepted point. After a 0 x holds the last trial,
// and the caller has to restore it. The norms of x at entry and of d serve the tests for a
// vanishing step.
int zlnsrch(const double* d, double* x, const double* x0, int n, ZoptLineSearch* ls) {
  const double a = norm(x, n), b = norm(d, n);
  switch (ls->method) {
    case 'G':
      return goldsearch(d, x, x0, n, ls, a, b);
    case 'C':
      return cubesearch(d, x, x0, n, ls, a, b);
    case 'Q':
      return quadsearch(d, x, x0, n, ls, a, b);
    default:
      return stephalv(d, x, x0, n, ls, a, b);
  }
}

}  // namespace qor::kurv

// ---- the iteration table -------------------------------------------------------------

namespace qor::kurv {

namespace {

// Detailed mode: each row is opened and emitted in two passes, and the
// table wraps no columns.
bool detailed(const ZoptControl* c) { return c->print_level > 1 || c->print_inverse || c->print_xpx; }

// One output-table request; a failure is logged and reported as false.
bool otb(void* object, int method, int count, OtbArgument* args) {
  const int rc = wobmth(object, nullptr, method, count, args);
  if (rc < 0) {
    xprrlog(0, rc);
    return false;
  }
  return true;
}

OtbArgument text_arg(uint16_t key, void* handle) { return otb_address(key, kOtbHandle, handle); }

// A column of the iteration table by its format letter (kurv/otblib.h),
// labelled by a message of the set.
bool column(void* table, const char* name, int label, const char* format, void* cell) {
  return otbinsc(table, otbmsg(kSet, label), name, format, cell) >= 0;
}

// "0.00123(b2)": a relative change and the parameter it belongs to.
void change_text(char* out, double v, const std::string& name) {
  // out must have room for 256 characters; a longer name is cut there.
  std::snprintf(out, 256, "%.6g(%s)", v, name.c_str());
}

void close_group(ZoptControl* c) {
  if (c->group == nullptr) return;
  // Released through its class like qor_otb_release, but a failure is
  // logged only: the optimization goes on.
  const ObjectClass* cls = *static_cast<const ObjectClass* const*>(c->group);
  const int rc = cls->release != nullptr && cls->release->release != nullptr
                     ? cls->release->release(c->group, cls->release_data, 4, 0, nullptr)
                     : kOtbNoMethod;
  if (rc < 0) xprrlog(0, rc);
  // Cleared even when the release failed, so that the group is not released a second time.
  c->group = nullptr;
}

// Opens a group of that name and label under the manager into c->group.
void open_group(ZoptControl* c, void* name, void* label) {
  OtbArgument g[] = {otb_address(144, kOtbObject, nullptr), text_arg(138, name), text_arg(296, label)};
  // The manager returns the new group in the first argument. When the request fails c->group keeps
  // its value, which is null because the callers close the old group first.
  if (otb(c->otb_mgr, kOtbGroup, 3, g)) c->group = g[0].value.address;
}

std::string label_of(const ZoptControl* c, Labels l, int i) {
  const std::vector<std::string>* names = l == Labels::kProj ? &c->proj_names : &c->parm_names;
  if (l == Labels::kCons) {
    // A constraint's name is found by the tag it was registered with, not by its place in the
    // working set, because places shift as constraints join and leave.
    const int tag = static_cast<size_t>(i) < c->work_set.size() ? c->work_set[static_cast<size_t>(i)]->tag : i;
    if (tag >= 0 && static_cast<size_t>(tag) < c->con_names.size()) return c->con_names[static_cast<size_t>(tag)];
    return "C" + std::to_string(tag);
  }
  if (static_cast<size_t>(i) < names->size()) return (*names)[static_cast<size_t>(i)];
  return (l == Labels::kProj ? "Proj" : "P") + std::to_string(i);
}

std::vector<void*> label_handles(const ZoptControl* c, Labels l, int n, bool residual_last) {
  std::vector<void*> h;
  for (int i = 0; i < n; ++i) {
    // The last row of a bordered matrix is the residual and not a parameter, so it takes
    // resid_name.
    const std::string t = residual_last && i == n - 1 ? c->resid_name : label_of(c, l, i);
    h.push_back(otbtxt(t.c_str(), -1));
  }
  return h;
}

// The label text of message (235, number) with the subtitle of the
// current iteration inserted.
void* subtitled(ZoptControl* c, int number) {
  char sub[64];
  znprnit(c->iter < 0 ? qor_missing_value() : c->iter, c->est_type, sub);
  return otbmsgs(kSet, number, sub);
}

void print_vector(ZoptControl* c, const char* what, const char* name, void* label, const double* v, int n, Labels l) {
  if (c->otb_mgr == nullptr || n <= 0) return;
  // The request holds only the address of these handles, so the vector has to live until otb
  // returns.
  std::vector<void*> h = label_handles(c, l, n, false);
  const std::string templ = std::string("vorta.model.") + what;
  OtbArgument a[] = {text_arg(339, otbtxt(templ.c_str(), -1)), text_arg(138, otbtxt(name, -1)), text_arg(296, label),
                     otb_address(389, kOtbDoubles, v), otb_int(390, 1), otb_int(391, n), otb_int(278, 12),
                     otb_address(399, kOtbHandles, h.data()), otb_int(280, 0), text_arg(267, label), otb_int(280, 1),
                     otb_int(366, 1)};
  otb(c->otb_mgr, kOtbMatrix, 12, a);
}

// The working-set rows (or their factor) on the print file: a row per
// constraint, a column per parameter (the feasibility search's trace).
void print_working_set(ZoptControl* c, const std::vector<std::vector<double>>& rows, int t, int title) {
  const int n = c->nparm;
  if (t <= 0 || n <= 0 || rows.size() < static_cast<size_t>(t)) return;
  constexpr int kWidth = 12;
  std::vector<double> v;
  v.reserve(static_cast<size_t>(t) * static_cast<size_t>(n));
  std::string row_labels, col_labels;
  auto pad = [](std::string s) {
    // Labels are passed as one string of fixed fields, so every name is padded or cut to exactly
    // 12 characters.
    s.resize(kWidth, ' ');
    return s;
  };
  for (int i = 0; i < t; ++i) {
    for (int j = 0; j < n; ++j) v.push_back(rows[static_cast<size_t>(i)][static_cast<size_t>(j)]);
    row_labels += pad(label_of(c, Labels::kCons, i));
  }
  for (int j = 0; j < n; ++j) col_labels += pad(label_of(c, Labels::kParms, j));
  char heading[64], text[128];
  zmsgsav(kSet, 668, heading, -static_cast<int>(sizeof heading));
  zmsgsav(kSet, title, text, -static_cast<int>(sizeof text));
  zpmat(v.data(), t, n, 0, "r", 0, nullptr, row_labels.c_str(), kWidth, 0, col_labels.c_str(), kWidth, 0, heading,
        text, nullptr, 0, 0);
}

// A packed symmetric matrix of order n whose last row is the bordered one.
void print_matrix(ZoptControl* c, const char* what, const char* name, void* label, const double* a, int n, Labels l) {
  if (c->otb_mgr == nullptr || n <= 0) return;
  std::vector<void*> h = label_handles(c, l, n, true);
  const std::string templ = std::string("vorta.model.") + what;
  OtbArgument r[] = {text_arg(339, otbtxt(templ.c_str(), -1)), text_arg(138, otbtxt(name, -1)), text_arg(296, label),
                     otb_address(389, kOtbDoubles, a), otb_int(390, n), otb_int(391, n), otb_string(105, "sc", 2),
                     otb_int(278, 7), otb_address(409, kOtbHandles, h.data()),
                     otb_address(399, kOtbHandles, h.data()), otb_int(371, 2), text_arg(267, label), otb_int(280, 1),
                     otb_int(366, 1), text_arg(394, otbtxt("", 0))};
  otb(c->otb_mgr, kOtbMatrix, 15, r);
}

// The coordinates a singular sweep left out, after message (235, 202).
void print_singular_rows(ZoptControl* c, int m) {
  if (c->otb_mgr == nullptr) return;
  const ZoptWork& w = c->work;
  OtbArgument o[] = {text_arg(138, otbtxt("SingularRows", -1)), text_arg(296, otbmsg(kSet, 767))};
  if (!otb(c->otb_mgr, kOtbTextOpen, 2, o)) return;
  char head[256];
  zmsgsav(kSet, 202, head, -static_cast<int>(sizeof head));
  std::string text(head);
  // The counts refer to all parameters. With 3 free coordinates, rank 2 and one independent
  // constraint the text says 3 of 4 found and 1 left.
  const int total = m + w.nindep, found = c->rank + w.nindep;
  for (const auto& [mark, value] : {std::pair<const char*, int>{"%1d", found}, {"%2d", total}, {"%3d", total - found}}) {
    const size_t at = text.find(mark);
    if (at != std::string::npos) text.replace(at, 3, std::to_string(value));
  }
  for (int i = 0; i < m; ++i)
    if (w.piv_result[static_cast<size_t>(i)] == '0')
      text += " " + label_of(c, w.nindep > 0 ? Labels::kProj : Labels::kParms, i);
  xpsout("%s", text.c_str());
  xpoflsh(0);
  otb(c->otb_mgr, kOtbTextClose, 0, nullptr);
}

// The group of one iteration's prints (print_level above 1).
void open_iter_group(ZoptControl* c, int iter) {
  if (c->otb_mgr == nullptr) return;
  // Only one group is open at a time; the previous iteration's is closed before c->group is
  // replaced.
  close_group(c);
  open_group(c, otbtxts("estiter%d", 10, iter), otbmsgs(kSet, 226, iter));
}

void close_iter_group(ZoptControl* c) { close_group(c); }

}  // namespace

// Defines the columns of the iteration table. Each column is given the address of a field or
// parameter and not its value, so those must stay where they are until the row is written. On
// failure to create the table it_table stays null.
void znpitsu(ZoptControl* c) {
  const bool det = detailed(c);
  OtbArgument mk[8] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                       otb_int(148, -1)};
  int n = 4;
  if (!det) mk[n++] = otb_int(332, 1);
  mk[n++] = text_arg(296, otbmsg(kSet, 227));
  mk[n++] = text_arg(138, otbtxt("IterInfo", -1));
  if (!otb(c->otb_mgr, kOtbCreate, n, mk)) return;
  void* t = mk[2].value.address;
  {
    OtbArgument v[] = {text_arg(311, otbtxt("Wrap", -1)), otb_bool(287, !det)};
    otb(t, kOtbTemplateVars, 2, v);
  }
  c->it_table = t;
  // The estimation type has an empty label.
  otbinsc(t, otbtxt("", 0), "Esttype", "c", c->est_type);
  column(t, "Iteration", 800, "d", &c->iter);
  column(t, "Nobs", 802, "L", &c->nobs);
  column(t, "R", 812, "p", &c->conv_r);
  column(t, "Objective", 804, "g", &c->obj);
  if (c->print_details) {
    column(t, "Subiteration", 827, "d", &c->subit);
    if (c->method == 'M')
      column(t, "lambda", 828, "g", &c->work.lambda);
    else
      column(t, "stepsize", 823, "g", &c->lsearch.alpha_last);
    column(t, "theta", 810, "g", &c->theta);
    column(t, "RankXPX", 809, "d", &c->rank);
    column(t, "Phi", 811, "g", &c->phi);
    column(t, "ppc", 815, "c", c->ppc_text);
    column(t, "rpc", 240, "c", c->rpc_text);
    if (c->ncons > 0) column(t, "ActiveConstraints", 824, "d", &c->work.nactive);
  } else {
    column(t, "Nsubit", 233, "d", &c->subit);
  }
  int maxnaml = 9;
  for (int i = 0; i < c->nparm; ++i) {
    const std::string name =
        static_cast<size_t>(i) < c->parm_names.size() ? c->parm_names[static_cast<size_t>(i)] : "P" + std::to_string(i + 1);
    // The width leaves 8 characters beyond the longest name and is at least 9: a name of 12
    // characters gives 20.
    maxnaml = std::max(maxnaml, static_cast<int>(name.size()) + 8);
    OtbArgument a[] = {otb_int(272, 12), otb_int(270, 89), text_arg(138, otbtxt(name.c_str(), -1)),
                       text_arg(296, otbtxt(name.c_str(), -1)), otb_address(285, kOtbCell, c->params + i),
                       otb_int(103, kOtbDouble), text_arg(339, otbtxt("parameter", -1))};
    otb(t, kOtbColumn, 7, a);
  }
  {
    OtbArgument v[] = {text_arg(311, otbtxt("maxnaml", -1)), otb_int(287, maxnaml)};
    otb(t, kOtbTemplateVars, 2, v);
  }
  otb(t, kOtbEndColumns, 0, nullptr);
}

// Writes one row of the iteration table, defining the table first when there is none. Returns 0
// when done or when there is no output manager, and 1 on a failure that otb has logged.
int znpit(ZoptControl* c) {
  if (c->otb_mgr == nullptr) return 0;
  if (c->it_table == nullptr) {
    close_group(c);
    open_group(c, otbtxt("esterr", -1), otbmsg(kSet, 399));
    znpitsu(c);
    if (c->it_table == nullptr) {
      close_group(c);
      return 1;
    }
  }
  auto name = [&](int i) {
    return static_cast<size_t>(i) < c->parm_names.size() ? c->parm_names[static_cast<size_t>(i)]
                                                         : "P" + std::to_string(i + 1);
  };
  // The texts must be ready before the row is written, because their columns point at these
  // buffers. A change that is missing or belongs to no parameter is shown as an empty text.
  if (c->print_details) {
    c->ppc_text[0] = '\0';
    if (c->ppc_index >= 0 && !missing(c->ppc)) change_text(c->ppc_text, c->ppc, name(c->ppc_index));
    c->rpc_text[0] = '\0';
    if (c->iter != 0 && c->rpc_index >= 0 && !missing(c->rpc)) change_text(c->rpc_text, c->rpc, name(c->rpc_index));
  }
  void* t = c->it_table;
  void* templ = otbtxt(c->it_template != nullptr ? c->it_template : "", -1);
  bool ok = true;
  auto pass = [&](bool last_rows) {
    // The order is fixed: the table is opened, gets its row, ends its rows and is closed. A
    // failure at any point abandons the pass.
    OtbArgument o[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, t), text_arg(339, templ)};
    if (!otb(c->otb_mgr, kOtbOpen, 3, o)) return false;
    c->it_open = o[0].value.address;
    if (!otb(t, kOtbRow, 0, nullptr)) return false;
    OtbArgument e[] = {otb_int(300, 1)};
    if (!otb(t, kOtbEndRows, last_rows ? 1 : 0, e)) return false;
    OtbArgument cl[] = {otb_address(0, kOtbObject, c->it_open)};
    c->it_open = nullptr;
    return otb(c->otb_mgr, kOtbClose, 1, cl);
  };
  if (detailed(c)) ok = pass(true);
  if (ok) ok = pass(false);
  // The table serves one call; the next one finds no table and defines it again.
  c->it_table = nullptr;
  close_group(c);
  return ok ? 0 : 1;
}

// Builds the subtitle, a heading with the estimation type followed by the iteration number, or by
// a text when iter is missing. buffer must hold 61 characters, and clearing it first guarantees
// the closing zero.
char* znprnit(double iter, const char* est_type, char* buffer) {
  std::memset(buffer, 0, 61);
  std::string type(est_type != nullptr ? est_type : "");
  while (!type.empty() && type.back() == ' ') type.pop_back();
  char text[256];
  zmsgsav(kSet, 282, text, -static_cast<int>(sizeof text));
  std::string t(text);
  const size_t at = t.find("%1s");
  if (at != std::string::npos) t.replace(at, 3, type);
  // A heading of blanks alone is emptied; otherwise only its leading blanks go, which appear when
  // the type in front is empty.
  t.erase(0, t.find_first_not_of(' ') == std::string::npos ? t.size() : t.find_first_not_of(' '));
  // The heading and then the iteration number (or the text for none), each
  // cut to the 60 characters the buffer holds.
  std::string out = t + " ";
  if (out.size() > 60) out.resize(60);
  if (!missing(iter)) {
    out += std::to_string(static_cast<int>(iter));
  } else {
    zmsgsav(kSet, 283, text, -static_cast<int>(sizeof text));
    out += text;
  }
  if (out.size() > 60) out.resize(60);
  std::memcpy(buffer, out.data(), out.size());
  return buffer;
}

}  // namespace qor::kurv
