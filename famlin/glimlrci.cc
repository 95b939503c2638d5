// Likelihood-ratio (profile-likelihood) confidence limits of the
// parameters of a FAMLIN fit (see glimanal.h). For a regression parameter
// the profile log-likelihood at a value b is the maximum over the other
// parameters with the parameter held at b (its column moved into the
// offset); for a scale estimated by maximum likelihood it is the fit at
// that scale held fixed. Each limit is the root of the signed square root
// of the likelihood-ratio statistic, which is close to linear in the
// parameter, found by secant steps from the Wald limit.
#include <algorithm>
#include <cmath>
#include <string>

#include "famlin/glimanal.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zpgx2.h"
#include "numeric/zprobit.h"

namespace {

// A profile: the signed root of the likelihood-ratio statistic with one
// parameter held at x, 0 at its estimate.
struct ProfileBase {
  double estimate = 0;  // the point where the root is 0
  // ITPRINT: every refit of the searches, labelled by the parameter.
  std::vector<GlimIterRow>* log = nullptr;
  std::string label;
  mutable int32_t evaluations = 0;
  void note(double logLik, const std::vector<double>& point) const {
    if (log != nullptr) log->push_back({label, ++evaluations, 0, logLik, point});
  }
  virtual ~ProfileBase() = default;
  // The refit at x; false when it fails.
  virtual bool root(double x, double* r) const = 0;
};

// Design rows without the column held (moved into the offset at x) and
// without the columns aliased in the full model: without the column held
// some of them would no longer be.
template <class Problem>
void hold_column(Problem* pr, int32_t column, double x, const std::vector<int8_t>& aliased) {
  if (pr->offset.empty()) pr->offset.assign(pr->rowStart.size() - 1, 0.0);
  std::vector<int32_t> cols;
  std::vector<double> vals;
  std::vector<size_t> starts{0};
  for (size_t i = 0; i + 1 < pr->rowStart.size(); ++i) {
    for (size_t k = pr->rowStart[i]; k < pr->rowStart[i + 1]; ++k) {
      if (pr->cellCol[k] == column) {
        pr->offset[i] += x * pr->cellVal[k];
      } else if (aliased[static_cast<size_t>(pr->cellCol[k])] == 0) {
        cols.push_back(pr->cellCol[k]);
        vals.push_back(pr->cellVal[k]);
      }
    }
    starts.push_back(cols.size());
  }
  pr->rowStart = std::move(starts);
  pr->cellCol = std::move(cols);
  pr->cellVal = std::move(vals);
  // The held column has no cells left: its aliasing is found anew.
  if constexpr (requires { pr->aliased.clear(); }) pr->aliased.clear();
}

// Signed root of the likelihood-ratio statistic at a point of the profile.
struct Profile : ProfileBase {
  const GlimProblem* base;
  double maxLogLik;   // log-likelihood of the full fit at the refits' scale
  double dispersion;  // DSCALE or PSCALE dispersion
  int32_t column;     // the parameter's design column; -1 for the scale
  const std::vector<int8_t>* aliased;  // the full model's aliased columns
  mutable std::vector<double> point;  // parameters of the last fit (the scale last)

  Profile(const GlimProblem* b, double ll, double d, int32_t c, const std::vector<int8_t>* a)
      : base(b), maxLogLik(ll), dispersion(d), column(c), aliased(a) {}

  // Fit at the parameter held at x (the log of the scale for the scale);
  // false when the fit fails.
  bool root(double x, double* r) const override {
    GlimProblem pr = *base;
    // From the last point of the profile, or the estimates.
    if (point.size() == static_cast<size_t>(pr.p) + 1) pr.start.assign(point.begin(), point.end() - 1);
    // The statistic needs the refit's maximum itself: a parameter change
    // small relative to the parameter can still leave the likelihood far
    // from it (a column of large values without the intercept to centre it).
    pr.converge = std::min(pr.converge, 1e-12);
    if (column < 0) {
      pr.scaleMethod = kScaleFixed;
      pr.scaleValue = std::exp(x);
    } else {
      hold_column(&pr, column, x, *aliased);
    }
    const GlimResult f = glim_fit(pr);
    if (f.status != 0 || !std::isfinite(f.logLik)) return false;
    // The point reached: the estimates with the parameter at x, the scale
    // last.
    point = f.beta;
    if (column >= 0) point[static_cast<size_t>(column)] = x;
    point.push_back(column < 0 ? std::exp(x) : f.scale);
    note(f.logLik, point);
    const double lr = std::max(0.0, 2 * (maxLogLik - f.logLik) / dispersion);
    *r = (x < estimate ? -1.0 : 1.0) * std::sqrt(lr);
    return true;
  }
};

// The value where the signed root reaches target (one side), by secant
// steps from the start x1. It is found when the objective (minus the
// log-likelihood, over the dispersion) lies within tol (CICONV=) of its
// value at the limit, |target^2 - r^2| / 2 <= tol, on the target's side;
// missing when that takes more than `limit` evaluations (MAXITER=), with
// the last point reached (the estimate when no evaluation succeeded) in
// *last.
double solve(const ProfileBase& pf, double target, double x1, int32_t limit, double tol, double* last) {
  const double missing = qor_missing_value('.');
  double x0 = pf.estimate, r0 = 0, r1 = 0;
  int32_t used = 0;
  *last = pf.estimate;
  auto evaluate = [&](double x, double* r) {
    ++used;
    if (!pf.root(x, r)) return false;
    *last = x;
    return true;
  };
  auto found = [&](double r) { return r * target > 0 && std::fabs(target * target - r * r) / 2 <= tol; };
  // Steps that fail (a fit outside the distribution's range) are halved
  // back towards the last good point.
  for (;;) {
    if (used >= limit) return missing;
    if (evaluate(x1, &r1)) break;
    x1 = x0 + (x1 - x0) / 2;
  }
  while (!found(r1)) {
    if (r1 == r0 || used >= limit) return missing;
    double x2 = x1 + (target - r1) * (x1 - x0) / (r1 - r0);
    // A profile too flat to reach the target sends the secant back across
    // the estimate: the search moves on outward instead.
    if (!std::isfinite(x2) || (x2 - pf.estimate) * target <= 0) x2 = pf.estimate + 2 * (x1 - pf.estimate);
    double r2 = 0;
    bool ok = false;
    while (!ok && used < limit && x2 != x1) {
      ok = evaluate(x2, &r2);
      if (!ok) x2 = x1 + (x2 - x1) / 2;
    }
    if (!ok) return missing;
    x0 = x1;
    r0 = r1;
    x1 = x2;
    r1 = r2;
  }
  return x1;
}

// One end point of a search: the parameter's name and its position in the
// parameter vectors of the profile, the limit (missing when not found) and
// the parameters there.
struct EndPoint {
  std::string name;
  size_t index;
  double value;
  std::vector<double> point;
};

// The LRCI table: per searched parameter its lower and upper end point
// (the smaller value first when both were found) with the parameter
// vector at each.
void ciprint(GlimModel* m, const std::vector<EndPoint>& ends) {
  std::vector<const EndPoint*> cols;
  for (size_t i = 0; i < ends.size(); i += 2) cols.push_back(&ends[i]);
  char parameter[12], side[8];
  double limit = 0;
  std::vector<double> values(cols.size());
  void* t = glimotb::create(m->manager, "data", "LRCI", otbmsg(0, 225));
  glimotb::column(t, kOtbCharRef, "Parameter", parameter, 12);
  glimotb::column(t, kOtbCharRef, "Side", side, 8);
  glimotb::column(t, kOtbDouble, "Limits", &limit, 0, nullptr, "Limits");
  for (size_t k = 0; k < cols.size(); ++k)
    glimotb::column(t, kOtbDouble, cols[k]->name.c_str(), &values[k], 0, nullptr, "Limits");
  void* open = glimotb::open(m->manager, t, "stat.famlin.conf");
  for (size_t i = 0; i + 1 < ends.size(); i += 2) {
    const EndPoint* a = &ends[i];
    const EndPoint* b = &ends[i + 1];
    if (!qor_is_missing(a->value) && !qor_is_missing(b->value) && a->value >= b->value) std::swap(a, b);
    for (int r = 0; r < 2; ++r) {
      const EndPoint* e = r == 0 ? a : b;
      glimotb::field(parameter, 12, a->name);
      glimotb::field(side, 8, glim_message_text(r == 0 ? 233 : 234));
      limit = e->value;
      for (size_t k = 0; k < cols.size(); ++k)
        values[k] = cols[k]->index < e->point.size() ? e->point[cols[k]->index] : qor_missing_value('.');
      glimotb::row(t);
    }
  }
  glimotb::close(m->manager, t, open);
}

// The profile of the cumulative model: an intercept held at x (the other
// intercepts and the slopes refitted), or a slope's column moved into the
// offset at x.
struct CumProfile : ProfileBase {
  const GlimCumProblem* base;
  double maxLogLik;
  int32_t theta = -1;   // the intercept held, or -1
  int32_t column = -1;  // the column held, or -1
  const std::vector<int8_t>* aliased;
  mutable std::vector<double> point;  // intercepts, then every column, of the last fit

  CumProfile(const GlimCumProblem* b, double ll, const std::vector<int8_t>* a) : base(b), maxLogLik(ll), aliased(a) {}

  bool root(double x, double* r) const override {
    GlimCumProblem pr = *base;
    pr.expected = pr.robust = false;
    pr.start = point;
    pr.converge = std::min(pr.converge, 1e-12);  // the refit's maximum itself (see Profile)
    if (theta >= 0) {
      pr.fixedTheta = theta;
      pr.fixedValue = x;
    } else {
      hold_column(&pr, column, x, *aliased);
    }
    const GlimCumResult f = glim_fit_cumulative(pr);
    if (f.status != 0 || !std::isfinite(f.logLik)) return false;
    point = f.theta;
    point.insert(point.end(), f.beta.begin(), f.beta.end());
    if (column >= 0) point[f.theta.size() + static_cast<size_t>(column)] = x;
    note(f.logLik, point);
    const double lr = std::max(0.0, 2 * (maxLogLik - f.logLik));
    *r = (x < estimate ? -1.0 : 1.0) * std::sqrt(lr);
    return true;
  }
};

// A side whose search stopped at the iteration limit: the warning, and the
// step ends with the warnings code (its limit in the estimates table is
// the last point reached, the LRCI table shows it missing).
void stopped(const GlimModel* m, const std::string& label) {
  glim_refit_stopped(132, static_cast<int>(label.size()), label.c_str(), m->maxIter);
}

}  // namespace

GlimLimits glim_lrci(GlimModel* m, const GlimFitView& v) {
  auto stopped = [m](const std::string& label) { ::stopped(m, label); };
  const GlimResult& full = *v.fit;
  const size_t p = static_cast<size_t>(v.problem->p);
  const double missing = qor_missing_value('.');
  GlimLimits out;
  out.lower.assign(p, missing);
  out.upper.assign(p, missing);
  GlimProblem base = glim_refit_problem(*v.problem);
  base.start = full.beta;
  std::vector<EndPoint> ends;
  double maxLogLik = full.logLik;
  if (base.scaleMethod != v.problem->scaleMethod || v.problem->robust || v.problem->expected) {
    const GlimResult r = glim_fit(base);
    maxLogLik = r.logLik;
  }
  const double z = zprobit(1 - m->alpha / 2);
  Profile pf(&base, maxLogLik, v.dispersion, 0, &full.aliased);
  // The point every search starts from (the estimates, the scale last): the
  // last point reached by a search none of whose refits succeeded.
  std::vector<double> start = full.beta;
  start.push_back(full.scale);
  std::vector<GlimIterRow> history;
  if (m->itprint) pf.log = &history;
  // The Wald limits start the searches.
  for (size_t j = 0; j < p; ++j) {
    if (full.aliased[j] != 0 || !(full.se[j] > 0)) continue;
    pf.column = static_cast<int32_t>(j);
    pf.estimate = full.beta[j];
    pf.label = "Prm" + std::to_string(j + 1);
    pf.evaluations = 0;
    const double se = full.se[j];
    double limits[2], shown[2];
    for (int side = 0; side < 2; ++side) {
      const double s = side == 0 ? -1.0 : 1.0;
      pf.point.clear();
      limits[side] = solve(pf, s * z, pf.estimate + s * z * se, m->maxIter, m->ciConverge, &shown[side]);
      if (qor_is_missing(limits[side])) {
        stopped(pf.label);
      } else {
        shown[side] = limits[side];
      }
      ends.push_back({"Prm" + std::to_string(j + 1), j, limits[side], pf.point.empty() ? start : pf.point});
    }
    out.lower[j] = shown[0];
    out.upper[j] = shown[1];
  }
  if (m->scaleEstimated && full.scale > 0 && full.scaleSe > 0) {
    out.scale = true;
    pf.column = -1;
    pf.estimate = std::log(full.scale);
    pf.label = glim_message_text(m->distCode == kDistNegBin ? 552 : 36);
    pf.evaluations = 0;
    const double se = full.scaleSe / full.scale;
    double limits[2], shown[2];
    for (int side = 0; side < 2; ++side) {
      const double s = side == 0 ? -1.0 : 1.0;
      pf.point.clear();
      limits[side] = solve(pf, s * z, pf.estimate + s * z * se, m->maxIter, m->ciConverge, &shown[side]);
      if (qor_is_missing(limits[side])) {
        stopped(pf.label);
        shown[side] = std::exp(shown[side]);
      } else {
        shown[side] = limits[side] = std::exp(limits[side]);
      }
      ends.push_back({glim_message_text(m->distCode == kDistNegBin ? 552 : 36), p, limits[side],
                      pf.point.empty() ? start : pf.point});
    }
    out.scaleLower = shown[0];
    out.scaleUpper = shown[1];
  }
  if (m->itprint) {
    std::vector<std::string> names;
    for (size_t j = 0; j < p; ++j) names.push_back("Prm" + std::to_string(j + 1));
    names.push_back(glim_message_text(m->distCode == kDistNegBin ? 552 : 36));
    glim_iteration_table(m, "IterLRCI", history, p + 1, true, names);
    ciprint(m, ends);
  }
  return out;
}

GlimLimits glim_lrci_cum(GlimModel* m, const GlimCumView& v) {
  auto stopped = [m](const std::string& label) { ::stopped(m, label); };
  const GlimCumResult& full = *v.fit;
  const size_t T = full.theta.size(), p = full.beta.size();
  const double missing = qor_missing_value('.');
  GlimLimits out;
  out.lower.assign(T + p, missing);
  out.upper.assign(T + p, missing);
  const double z = zprobit(1 - m->alpha / 2);
  CumProfile pf(v.problem, full.logLik, &full.aliased);
  std::vector<GlimIterRow> history;
  if (m->itprint) pf.log = &history;
  std::vector<EndPoint> ends;
  std::vector<double> estimates = full.theta;
  estimates.insert(estimates.end(), full.beta.begin(), full.beta.end());
  // The Wald limits start the searches: intercepts first, then the columns.
  for (size_t j = 0; j < T + p; ++j) {
    const bool intercept = j < T;
    const double se = intercept ? full.thetaSe[j] : full.se[j - T];
    if ((!intercept && full.aliased[j - T] != 0) || !(se > 0)) continue;
    pf.theta = intercept ? static_cast<int32_t>(j) : -1;
    pf.column = intercept ? -1 : static_cast<int32_t>(j - T);
    pf.estimate = estimates[j];
    const std::string label = intercept ? "Intercept" + std::to_string(j + 1) : "Prm" + std::to_string(j - T + 1);
    pf.label = label;
    pf.evaluations = 0;
    double limits[2], shown[2];
    for (int side = 0; side < 2; ++side) {
      const double s = side == 0 ? -1.0 : 1.0;
      pf.point = estimates;
      limits[side] = solve(pf, s * z, pf.estimate + s * z * se, m->maxIter, m->ciConverge, &shown[side]);
      if (qor_is_missing(limits[side]))
        stopped(label);
      else
        shown[side] = limits[side];
      ends.push_back({label, j, limits[side], pf.point});
    }
    out.lower[j] = shown[0];
    out.upper[j] = shown[1];
  }
  if (m->itprint) {
    glim_iteration_table(m, "IterLRCI", history, T + p, true, glim_cum_names(T, p));
    ciprint(m, ends);
  }
  return out;
}

namespace {

// Log-likelihood of the model refitted at the scale parameter theta held
// fixed: sigma (normal, inverse Gaussian), the shape (gamma) or the log of
// the dispersion k (negative binomial).
bool scale_loglik(const GlimProblem& base, int32_t dist, double theta, double* ll) {
  GlimProblem pr = base;
  pr.scaleMethod = kScaleFixed;
  // The geometric distribution is the negative binomial at k = 1.
  const bool nb = dist == kDistNegBin || dist == kDistGeometric;
  if (nb) pr.dist = kDistNegBin;
  pr.scaleValue = nb ? std::exp(theta) : theta;
  const GlimResult r = glim_fit(pr);
  if (r.status != 0 || !std::isfinite(r.logLik)) return false;
  *ll = r.logLik;
  return true;
}

// Score statistic of a scale held fixed: the first and second derivatives
// of the profile log-likelihood (the regression parameters refitted; at
// their estimates the score is the full score and the curvature the Schur
// complement of the scale in the information) by central differences with
// Richardson extrapolation. Missing when they cannot be formed; *stopped
// tells whether a refit failed or did not converge.
double scale_root(const GlimProblem& base, int32_t dist, double theta, bool* stopped) {
  const double h = 0.005 * std::max(std::fabs(theta), 1.0);
  double f0 = 0, fp[2], fm[2];
  *stopped = true;
  if (!scale_loglik(base, dist, theta, &f0)) return qor_missing_value('.');
  for (int k = 0; k < 2; ++k) {
    const double step = h / (k + 1);
    if (!scale_loglik(base, dist, theta + step, &fp[k]) || !scale_loglik(base, dist, theta - step, &fm[k]))
      return qor_missing_value('.');
  }
  *stopped = false;
  const double d1h = (fp[0] - fm[0]) / (2 * h), d1h2 = (fp[1] - fm[1]) / h;
  const double d2h = (fp[0] - 2 * f0 + fm[0]) / (h * h), d2h2 = (fp[1] - 2 * f0 + fm[1]) / (h * h / 4);
  const double score = (4 * d1h2 - d1h) / 3, info = -(4 * d2h2 - d2h) / 3;
  if (!(info > 0)) return qor_missing_value('.');
  return score / std::sqrt(info);
}

// Score statistic of the intercept left out by NOINT: g0 / sqrt(S) with g0
// the score of a column of ones at the estimates and S the Schur
// complement of that column in the information over it and the estimated
// columns.
double intercept_root(const GlimFitView& v, double dispersion) {
  const GlimProblem& full = *v.problem;
  const GlimResult& r = *v.fit;
  GlimProblem pr = full;
  pr.p = full.p + 1;
  pr.aliased.clear();
  pr.rowStart.assign(1, 0);
  pr.cellCol.clear();
  pr.cellVal.clear();
  for (size_t i = 0; i + 1 < full.rowStart.size(); ++i) {
    pr.cellCol.push_back(0);
    pr.cellVal.push_back(1.0);
    for (size_t k = full.rowStart[i]; k < full.rowStart[i + 1]; ++k) {
      pr.cellCol.push_back(full.cellCol[k] + 1);
      pr.cellVal.push_back(full.cellVal[k]);
    }
    pr.rowStart.push_back(pr.cellCol.size());
  }
  if (full.dist == kNegBin) pr.scaleValue = r.scale;
  if (full.dist == kGeometric) pr.scaleValue = 1;
  std::vector<double> beta(1, 0.0), g, h;
  beta.insert(beta.end(), r.beta.begin(), r.beta.end());
  if (!glim_derivatives(pr, beta, &g, &h)) return qor_missing_value('.');
  // The information over [1, estimated columns], the intercept first.
  std::vector<size_t> idx{0};
  for (size_t c = 0; c < r.aliased.size(); ++c)
    if (r.aliased[c] == 0) idx.push_back(c + 1);
  const size_t n = idx.size();
  std::vector<double> a(n * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      const size_t x = std::max(idx[i], idx[j]), y = std::min(idx[i], idx[j]);
      a[i * n + j] = h[x * (x + 1) / 2 + y];
    }
  // The score over the same columns.
  std::vector<double> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = g[idx[i]];
  // Gaussian elimination of the estimated columns leaves the Schur
  // complement in a[0] and the intercept's score adjusted for theirs in
  // s[0] (their score is 0 at converged estimates; at the last iterate of
  // a fit that stopped short it is not).
  for (size_t k = n; k-- > 1;) {
    const double d = a[k * n + k];
    if (!(d > 0)) return qor_missing_value('.');
    for (size_t i = 0; i < k; ++i) {
      const double f = a[i * n + k] / d;
      for (size_t j = 0; j < k; ++j) a[i * n + j] -= f * a[k * n + j];
      s[i] -= f * s[k];
    }
  }
  if (!(a[0] > 0)) return qor_missing_value('.');
  // Derivatives of half the deviance: the log-likelihood's are minus them
  // over the dispersion.
  return -s[0] / std::sqrt(a[0] * dispersion);
}

}  // namespace

void glim_lagrange(GlimModel* m, const GlimFitView& v) {
  const int32_t dist = m->distCode;
  const bool scaleDist = dist == kDistNormal || dist == kDistGamma || dist == kDistInvGauss || dist == kDistNegBin ||
                         dist == kDistGeometric;
  const bool fixedScale = scaleDist && !m->scaleEstimated;
  if (!m->noInt && !fixedScale) return;
  char label[16];
  double chiSq = 0, prob = 0;
  void* t = glimotb::create(m->manager, "data", "LagrangeStatistics", otbmsg(0, 207));
  glimotb::column(t, kOtbCharRef, "Parameter", label, 10, otbmsg(0, 200));
  glimotb::column(t, kOtbDouble, "ChiSq", &chiSq, 0, otbmsg(0, 205));
  glimotb::column(t, kOtbDouble, "ProbChiSq", &prob, 0, otbmsg(0, 206));
  void* open = glimotb::open(m->manager, t, "stat.famlin.LagrangeStatistics");
  auto emit = [&](const std::string& name, double root) {
    glimotb::field(label, 10, name);
    if (qor_is_missing(root)) {
      chiSq = prob = qor_missing_value('.');
    } else {
      chiSq = root * root;
      prob = zpgx2(chiSq, 1);
    }
    glimotb::row(t);
  };
  const bool nb = dist == kDistNegBin || dist == kDistGeometric;
  if (m->noInt) {
    const double dispersion = nb || m->aggregate ? v.dispersion : v.fit->dispersion;
    const char* text = nullptr;
    int len = 0;
    const std::string name = wkread(kGlimSet, 209, &text, &len) == 0 && text != nullptr ? std::string(text, static_cast<size_t>(len)) : "Intercept";
    emit(name, intercept_root(v, dispersion));
  }
  if (fixedScale) {
    const GlimProblem base = glim_refit_problem(*v.problem);
    const double theta = dist == kDistGeometric ? 0.0 : nb ? std::log(v.fit->scale) : v.fit->scale;
    const char* text = nullptr;
    int len = 0;
    const std::string name = wkread(kGlimSet, nb ? 552 : 36, &text, &len) == 0 && text != nullptr ? std::string(text, static_cast<size_t>(len)) : "Scale";
    bool stopped = false;
    emit(name, scale_root(base, dist, theta, &stopped));
    if (stopped) glim_refit_stopped(208, static_cast<int>(name.size()), name.c_str());
  }
  glimotb::close(m->manager, t, open);
}
