// Likelihood-ratio (profile-likelihood) confidence limits of the
// parameters of a FAMLIN fit (see glimanal.h). Each limit of a linear
// function l'x of the parameter vector x (the scale among them when it is
// estimated by maximum likelihood) is a point where minus the
// log-likelihood has risen by half the chi-square quantile above its
// minimum and its gradient is parallel to l: it is found by a Lagrangian
// Newton iteration over the whole parameter vector with step halving from
// the estimates, once towards each side.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "famlin/glimanal.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zpgx2.h"
#include "numeric/zprobit.h"
#include "numeric/zududec.h"

namespace {

constexpr double kHugeObjective = 1.7976931348623157e308;

// One end point of a search: the limit (missing when not found within the
// evaluation limit) and the point reached.
struct SearchEnd {
  double value = 0;
  std::vector<double> x;
};

// What a search needs of the likelihood: the objective (minus the
// log-likelihood) at x and its derivatives, the k-th evaluation of a side
// using the expected information while k <= SCORING=.
struct SearchProblem {
  size_t n = 0;
  int32_t limit = 50;      // evaluations per side (MAXITER=)
  int32_t scoring = 1;
  double singular = 1.110223024625157e-9;  // pivot tolerance of the factor of the Hessian
  double converge = 1e-4;  // CICONV=
  double fmin = 0;         // the objective at the estimates
  double q = 3.841458820694124;  // the chi-square quantile
  virtual ~SearchProblem() = default;
  virtual double objective(const double* x) = 0;
  virtual bool derivatives(const double* x, bool expected, double* g, double* h) = 0;
  // After every evaluation (the iteration history).
  virtual void evaluated(const double*, double, int32_t) {}
  // A failed evaluation: its cause (glimerr's code) is kept for the
  // message after the search.
  virtual void failed(const double*) {}
  // A side the iteration did not reach (the Hessian indefinite on the way,
  // where the profile is not convex in the coordinates searched): another
  // route to the limit of that side, which on success leaves its point in
  // *x.
  virtual bool rescue(int /*side*/, std::vector<double>* /*x*/) { return false; }
};

// The two limits of l'x from the estimates x0: the first side (s = +1)
// towards smaller values, then the second from x0 again. Returns false
// when a side was not found within the evaluation limit.
bool profile_search(SearchProblem& pb, const std::vector<double>& x0, const std::vector<double>& l,
                    SearchEnd ends[2]) {
  const size_t n = pb.n;
  const double h = pb.q / 2, target = pb.fmin + h;
  std::vector<double> x(n), prev(n), u(n), g(n), H(n * (n + 1) / 2), sol(n), w(n);
  std::vector<int> ipvt(n);
  std::vector<double> tols(n);
  bool all = true;
  for (int side = 0; side < 2; ++side) {
    const double s = side == 0 ? 1.0 : -1.0;
    x = x0;
    prev = x0;
    std::fill(u.begin(), u.end(), 0.0);
    double t = 1, dprev = h;
    int32_t counter = 0;
    bool found = false;
    while (counter < pb.limit) {
      const double f = pb.objective(x.data());
      ++counter;
      pb.evaluated(x.data(), f, counter);
      bool halve = !(f < kHugeObjective);
      if (halve) pb.failed(x.data());
      double d = 0;
      if (!halve) {
        d = target - f;
        halve = std::fabs(d) > 1.5 * std::min(std::fabs(dprev), h);
        dprev = d;
      }
      if (!halve && !pb.derivatives(x.data(), counter <= pb.scoring, g.data(), H.data())) {
        pb.failed(x.data());
        halve = true;
      }
      if (!halve) {
        // The Hessian must be positive definite: a pivot at or below the
        // tolerance (or negative) halves.
        // Each pivot is judged against its own diagonal element (the
        // curvature in the units of its parameter, not an absolute one).
        DetInfo info{};
        for (size_t k = 0; k < n; ++k) tols[k] = pb.singular * std::fabs(H[k * (k + 1) / 2 + k]);
        halve = zudude2(static_cast<int>(n), tols.data(), &info, H.data(), ipvt.data()) != 0 || info.negative > 0;
      }
      double a = 0, b = 0, r = 0;
      if (!halve) {
        sol = g;
        zudusol(static_cast<int>(n), 1, 1, H.data(), sol.data(), ipvt.data());
        for (size_t k = 0; k < n; ++k) a += g[k] * sol[k];
        sol = l;
        zudusol(static_cast<int>(n), 1, 1, H.data(), sol.data(), ipvt.data());
        for (size_t k = 0; k < n; ++k) b += l[k] * sol[k];
        halve = !(std::fabs(b) > 1.491668147e-154);
        if (!halve) {
          r = (a + 2 * d) / b;
          halve = !(r >= 0);
        }
      }
      if (!halve) {
        const double root = std::sqrt(r);
        for (size_t k = 0; k < n; ++k) w[k] = g[k] + s * root * l[k];
        sol = w;
        zudusol(static_cast<int>(n), 1, 1, H.data(), sol.data(), ipvt.data());
        double e = 0;
        for (size_t k = 0; k < n; ++k) e += w[k] * sol[k];
        if (std::max(std::fabs(e), std::fabs(d)) <= pb.converge) {
          found = true;
          break;
        }
        u = sol;
        prev = x;
        for (size_t k = 0; k < n; ++k) x[k] = prev[k] - u[k];
        t = 1;
        continue;
      }
      // The last step, shortened (none before the first step: x stays).
      t /= 2;
      for (size_t k = 0; k < n; ++k) x[k] = prev[k] - t * u[k];
    }
    if (!found && pb.rescue(side, &x)) found = true;
    double lx = 0;
    for (size_t k = 0; k < n; ++k) lx += l[k] * x[k];
    ends[side].value = found ? lx : qor_missing_value('.');
    ends[side].x = x;
    all = all && found;
  }
  return all;
}

// The chi-square quantile of the limits: the square of the normal one.
double chi_quantile(double alpha) {
  const double z = zprobit(1 - alpha / 2);
  return z * z;
}

// One end point of a parameter for the LRCI table: the parameter's name and
// its position in the parameter vectors, the limit (missing when not
// found) and the parameters there.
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
  // The confidence level under the title.
  OtbArgument level[] = {otb_address(311, kOtbHandle, otbtxt("title2", -1)),
                         otb_address(287, kOtbHandle, otbmsgs(kGlimSet, 231, (1 - m->alpha) * 100))};
  qor_otb_call(t, kOtbTemplateVars, 2, level);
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

// A side whose search stopped at the iteration limit: the warning, the
// cause of the last failed evaluation of the search when there was one,
// and the step ends with the warnings code (its limit in the estimates
// table is the last point reached, the LRCI table shows it missing).
void stopped(const GlimModel* m, const std::string& label, int32_t failCode) {
  glim_refit_stopped(132, static_cast<int>(label.size()), label.c_str(), m->maxIter);
  static const int kFailMessages[] = {0, 101, 100, 178, 184};
  if (failCode >= 1 && failCode <= 4) xpmlog(kGlimSet, kFailMessages[failCode]);
}

// The searches of an ordinary model over its likelihood.
struct GlimSearch : SearchProblem {
  GlimLikelihood* lik = nullptr;
  // ITPRINT: every evaluation of the searches, labelled by the parameter.
  std::vector<GlimIterRow>* log = nullptr;
  std::string label;
  int32_t failCode = 0;
  // The objective leaves out terms free of the parameters: the history's
  // log-likelihood adds them back (that of the fit at the estimates less
  // minus the objective there).
  double logLikOffset = 0;
  double objective(const double* x) override { return lik->objective(x); }
  bool derivatives(const double* x, bool expected, double* g, double* h) override {
    return lik->derivatives(x, expected, g, h);
  }
  void failed(const double* x) override { failCode = lik->failure(x); }
  std::function<bool(int, std::vector<double>*)> rescuer;
  bool rescue(int side, std::vector<double>* x) override { return rescuer && rescuer(side, x); }
  void evaluated(const double* x, double f, int32_t counter) override {
    if (log == nullptr) return;
    std::vector<double> beta;
    double scale = std::numeric_limits<double>::quiet_NaN();
    lik->parameters(x, &beta, &scale);
    log->push_back({label, counter, 0, f < kHugeObjective ? logLikOffset - f : qor_missing_value('.'), beta, scale});
  }
};

// The same for the cumulative model, its objective over the dispersion
// (DSCALE, PSCALE).
struct CumSearch : SearchProblem {
  GlimCumLikelihood* lik = nullptr;
  std::vector<GlimIterRow>* log = nullptr;
  std::string label;
  double phi = 1;
  double objective(const double* x) override {
    const double f = lik->objective(x);
    return f < kHugeObjective ? f / phi : f;
  }
  bool derivatives(const double* x, bool expected, double* g, double* h) override {
    if (!lik->derivatives(x, expected, g, h)) return false;
    const size_t k = lik->size();
    for (size_t i = 0; i < k; ++i) g[i] /= phi;
    for (size_t i = 0; i < k * (k + 1) / 2; ++i) h[i] /= phi;
    return true;
  }
  void evaluated(const double* x, double f, int32_t counter) override {
    if (log == nullptr) return;
    std::vector<double> parms;
    lik->parameters(x, &parms);
    log->push_back({label, counter, 0, f < kHugeObjective ? -f : qor_missing_value('.'), parms});
  }
};

// The search's settings from the MODEL statement (MAXITER=, SCORING=,
// SINGULAR=, CICONV=, ALPHA=), its likelihood and its minimum at the
// estimates x0; with ITPRINT its evaluations go to *history. False when the
// likelihood cannot be evaluated at the estimates.
template <class Search, class Likelihood>
bool search_setup(const GlimModel* m, Likelihood* lik, const std::vector<double>& x0, Search* pb,
                  std::vector<GlimIterRow>* history) {
  pb->lik = lik;
  pb->n = lik->size();
  pb->limit = m->maxIter;
  pb->scoring = m->scoring;
  pb->singular = m->singular;
  pb->converge = m->ciConverge;
  pb->q = chi_quantile(m->alpha);
  pb->fmin = pb->objective(x0.data());
  if (m->itprint) pb->log = history;
  return pb->fmin < kHugeObjective;
}

// The problem with design column j held at b: its term moved into the
// offset and the column left out (the columns after it move down; an
// intercept held leaves nothing to centre).
GlimProblem column_held(const GlimProblem& base, int32_t j, double b) {
  GlimProblem pr = base;
  pr.p = base.p - 1;
  pr.rowStart.assign(1, 0);
  pr.cellCol.clear();
  pr.cellVal.clear();
  if (pr.offset.empty()) pr.offset.assign(static_cast<size_t>(base.n), 0.0);
  for (size_t i = 0; i + 1 < base.rowStart.size(); ++i) {
    for (size_t k = base.rowStart[i]; k < base.rowStart[i + 1]; ++k) {
      const int32_t c = base.cellCol[k];
      if (c == j) {
        pr.offset[i] += b * base.cellVal[k];
        continue;
      }
      pr.cellCol.push_back(c > j ? c - 1 : c);
      pr.cellVal.push_back(base.cellVal[k]);
    }
    pr.rowStart.push_back(pr.cellCol.size());
  }
  if (pr.aliased.size() == static_cast<size_t>(base.p)) pr.aliased.erase(pr.aliased.begin() + j);
  if (pr.columnKind.size() == static_cast<size_t>(base.p)) pr.columnKind.erase(pr.columnKind.begin() + j);
  if (pr.interceptColumn == j) pr.interceptColumn = -1;
  else if (pr.interceptColumn > j) --pr.interceptColumn;
  pr.start.clear();
  pr.initial.clear();
  return pr;
}

// The point where chi(t) = 2 (l^ - PL(t)) reaches the quantile q on one
// side of the estimate t0 (chi(t0) = 0): bracketed from t0 + step by
// doubling steps outwards, then found by regula falsi (Illinois) until chi
// is within twice `converge` of q (the search's tolerance on the
// log-likelihood). chi(t, &value) is false where the profile cannot be
// evaluated: the steps then stay short of that point, halfway from the
// last point evaluated. False when the evaluation limit is used up first;
// *root holds the last point tried.
bool profile_root(const std::function<bool(double, double*)>& chi, double t0, double step, double q, double converge,
                  int32_t limit, double* root) {
  double a = t0, ga = -q, b = t0 + step, gb = 0;
  double fails = std::numeric_limits<double>::infinity();  // the nearest point that failed, as |t - t0|
  int32_t used = 0;
  bool bracketed = false;
  while (used < limit) {
    ++used;
    double c = 0;
    if (!chi(b, &c)) {
      fails = std::min(fails, std::fabs(b - t0));
      b = (a + b) / 2;
      continue;
    }
    gb = c - q;
    if (gb >= 0) {
      bracketed = true;
      break;
    }
    a = b;
    ga = gb;
    step *= 2;
    b = std::fabs(step) < fails ? t0 + step : (a + t0 + std::copysign(fails, step)) / 2;
  }
  *root = b;
  if (!bracketed) return false;
  if (std::fabs(gb) <= 2 * converge) return true;
  int side = 0;
  while (used < limit) {
    ++used;
    const double t = b - gb * (b - a) / (gb - ga);
    double c = 0;
    *root = t;
    if (!chi(t, &c)) return false;
    const double gt = c - q;
    if (std::fabs(gt) <= 2 * converge || t == a || t == b) return true;
    if ((gt > 0) == (gb > 0)) {
      b = t;
      gb = gt;
      if (side == 1) ga /= 2;
      side = 1;
    } else {
      a = t;
      ga = gt;
      if (side == -1) gb /= 2;
      side = -1;
    }
  }
  return false;
}

// The profile likelihood by refits: the likelihood-ratio statistic
// 2 (l^ - l) / phi of the fit with design column j held at b (the other
// columns, and a scale estimated by maximum likelihood, refitted), or with
// the scale held (the columns refitted). Each refit's point (the p
// columns, then its scale) and log-likelihood go to `point` and `logLik`;
// with ITPRINT every refit is a row of the history under `label`, counted
// on from `counter`.
struct HeldFits {
  GlimModel* m = nullptr;
  GlimProblem base;
  double lhat = 0;  // the log-likelihood of the refits' problem at its maximum
  double shownLogLik = 0;  // the fit's log-likelihood, which the history's rows fall from
  bool scaleShown = false;  // the points carry the refits' scale
  std::vector<GlimIterRow>* history = nullptr;
  std::string label;
  int32_t counter = 0;
  std::vector<double> point;

  bool taken(const GlimResult& r, std::vector<double> beta, double* chi) {
    if (r.status != 0 || !std::isfinite(r.logLik)) return false;
    *chi = 2 * (lhat - r.logLik) / m->disp.phi;
    ++counter;
    if (m->itprint && history != nullptr)
      history->push_back({label, counter, 0, shownLogLik - *chi / 2, beta,
                          scaleShown ? r.scale : std::numeric_limits<double>::quiet_NaN()});
    point = std::move(beta);
    point.push_back(scaleShown ? r.scale : 0.0);
    return true;
  }
  bool column(size_t j, double b, double* chi) {
    const GlimResult r = glim_fit(column_held(base, static_cast<int32_t>(j), b));
    std::vector<double> beta = r.beta;
    if (beta.size() + 1 == static_cast<size_t>(base.p)) beta.insert(beta.begin() + static_cast<long>(j), b);
    return taken(r, std::move(beta), chi);
  }
  // The scale held at `value` (sigma, the gamma's shape or the negative
  // binomial's k).
  bool scale(double value, double* chi) {
    GlimProblem pr = base;
    pr.scaleMethod = kScaleFixed;
    pr.scaleValue = value;
    const GlimResult r = glim_fit(pr);
    return taken(r, r.beta, chi);
  }
};

// Likelihood-ratio limits of a negative binomial whose dispersion's
// estimate lies on its boundary 0, where the likelihood has no curvature
// in ln k and the Lagrangian search cannot move. The profile likelihood of
// a regression parameter is the maximum over the others and the
// dispersion within its range k >= 0, which the fits with the parameter
// held find (their dispersion leaves the boundary where the data ask for
// it); each limit is the root of the profile's drop on its side, from the
// Wald limit outwards. The dispersion's profile, over the regression
// parameters, falls from its maximum at the bound: its lower limit is the
// estimate there, its upper one the root in ln k.
// The limits go to *out (missing where a side is not found).
void boundary_lrci(GlimModel* m, const GlimFitView& v, GlimLimits* out, std::vector<GlimIterRow>* history,
                   std::vector<EndPoint>* ends) {
  const GlimResult& full = *v.fit;
  const size_t p = static_cast<size_t>(v.problem->p);
  const double missing = qor_missing_value('.');
  HeldFits fits;
  fits.m = m;
  fits.base = glim_refit_problem(*v.problem);
  fits.lhat = fits.shownLogLik = full.logLik;
  fits.scaleShown = true;
  fits.history = history;
  const double q = chi_quantile(m->alpha), z = std::sqrt(q);
  // A regression parameter held at b.
  for (size_t j = 0; j < p; ++j) {
    if (full.aliased[j] != 0 || !(full.se[j] > 0)) continue;
    fits.label = glim_parm_name(m, j);
    fits.point.clear();
    auto chi = [&](double b, double* c) { return fits.column(j, b, c); };
    double limit[2];
    bool found = true;
    for (int side = 0; side < 2; ++side) {
      fits.counter = 0;
      const double step = (side == 0 ? -z : z) * full.se[j];
      const bool ok = profile_root(chi, full.beta[j], step, q, m->ciConverge, m->maxIter, &limit[side]);
      found = found && ok;
      ends->push_back({fits.label, j, ok ? limit[side] : missing, fits.point});
    }
    if (!found) stopped(m, fits.label, 0);
    out->lower[j] = std::min(limit[0], limit[1]);
    out->upper[j] = std::max(limit[0], limit[1]);
  }
  // The dispersion k = exp(u), the regression parameters refitted.
  fits.label = glim_message_text(552);
  fits.point = full.beta;
  fits.point.push_back(full.scale);
  auto chi = [&](double u, double* c) { return fits.scale(std::exp(u), c); };
  fits.counter = 0;
  double u = 0;
  const bool ok = profile_root(chi, std::log(full.scale), -std::log(full.scale), q, m->ciConverge, m->maxIter, &u);
  std::vector<double> at = full.beta;
  at.push_back(full.scale);
  ends->push_back({fits.label, p, full.scale, at});
  ends->push_back({fits.label, p, ok ? std::exp(u) : missing, fits.point});
  if (!ok) stopped(m, fits.label, 0);
  out->scale = true;
  out->scaleLower = full.scale;
  out->scaleUpper = std::exp(u);
}

}  // namespace

GlimLimits glim_lrci(GlimModel* m, const GlimFitView& v) {
  const GlimResult& full = *v.fit;
  const size_t p = static_cast<size_t>(v.problem->p);
  const double missing = qor_missing_value('.');
  GlimLimits out;
  out.lower.assign(p, missing);
  out.upper.assign(p, missing);
  if (full.dispersionOnBoundary) {
    std::vector<GlimIterRow> history;
    std::vector<EndPoint> ends;
    boundary_lrci(m, v, &out, &history, &ends);
    if (m->itprint) {
      glim_iteration_table(m, "IterLRCI", history, p, true, {}, full.aliased, 217, 110);
      ciprint(m, ends);
    }
    return out;
  }
  // The likelihood of the refits' problem (DSCALE and PSCALE: at unit
  // scale, the objective divided by the dispersion).
  const GlimProblem base = glim_refit_problem(*v.problem);
  GlimLikelihood lik(base, full.aliased, m->disp.phi);
  if (!lik.ok()) return out;
  const size_t n = lik.size();
  const bool scaleSearched = lik.scaled() && full.scale > 0 && full.scaleSe > 0;
  std::vector<double> x0(n);
  lik.point(full.beta, full.scale, x0.data());
  GlimSearch pb;
  std::vector<GlimIterRow> history;
  if (!search_setup(m, &lik, x0, &pb, &history)) return out;
  if (std::isfinite(full.logLik)) pb.logLikOffset = full.logLik + pb.fmin;
  std::vector<EndPoint> ends;
  std::vector<double> l(n), beta;
  const std::string scaleName = glim_message_text(m->distCode == kDistNegBin ? 552 : 36);
  // A side the Lagrangian iteration does not reach is sought on the
  // profile itself: the root of its drop in the parameter (the scale on
  // the log scale), each point a fit with the parameter held, from the
  // Wald limit outwards. The normal's profile in sigma, for one, is
  // concave beyond sqrt(3) times its estimate, and a limit of a small
  // sample lies there.
  HeldFits fits;
  bool fitsReady = false, fitsOk = false;
  const double z = std::sqrt(pb.q);
  size_t current = 0;
  pb.rescuer = [&](int side, std::vector<double>* x) {
    if (!fitsReady) {
      fitsReady = true;
      fits.m = m;
      fits.base = base;
      fits.history = &history;
      fits.scaleShown = scaleSearched;
      const GlimResult r = glim_fit(base);
      fits.lhat = r.logLik;
      fits.shownLogLik = std::isfinite(full.logLik) ? full.logLik : r.logLik;
      fitsOk = r.status == 0 && std::isfinite(r.logLik);
    }
    if (!fitsOk || pb.limit <= 0) return false;
    const bool scale = current == p;
    fits.label = pb.label;
    fits.counter = pb.limit;
    double t0 = 0, step = 0, root = 0;
    std::function<bool(double, double*)> chi;
    if (scale) {
      t0 = std::log(full.scale);
      step = z * full.scaleSe / full.scale;
      chi = [&](double u, double* c) { return fits.scale(std::exp(u), c); };
    } else {
      t0 = full.beta[current];
      step = z * full.se[current];
      chi = [&](double b, double* c) { return fits.column(current, b, c); };
    }
    double value = 0;
    if (profile_root(chi, t0, side == 0 ? -step : step, pb.q, m->ciConverge, pb.limit, &root)) {
      value = scale ? std::exp(root) : root;
    } else {
      // The negative binomial's profile may stay above the cut-off down to
      // the Poisson model at k = 0 (its fit at the boundary's 1e-10): the
      // interval then reaches the bound, which is its lower limit.
      double c = 0;
      if (!(scale && side == 0 && m->distCode == kDistNegBin && fits.scale(1e-10, &c) && c < pb.q)) return false;
    }
    const std::vector<double>& at = fits.point;
    lik.point(std::vector<double>(at.begin(), at.begin() + static_cast<long>(p)), scale ? value : at[p], x->data());
    return true;
  };
  // Every estimated column, then the scale.
  for (size_t j = 0; j <= p; ++j) {
    const bool scale = j == p;
    if (scale ? !scaleSearched : full.aliased[j] != 0 || !(full.se[j] > 0)) continue;
    lik.direction(scale ? -1 : static_cast<int32_t>(j), l.data());
    pb.label = scale ? scaleName : glim_parm_name(m, j);
    pb.failCode = 0;
    current = j;
    SearchEnd se[2];
    profile_search(pb, x0, l, se);
    double shown[2];
    for (int side = 0; side < 2; ++side) {
      double sc = 0;
      lik.parameters(se[side].x.data(), &beta, &sc);
      std::vector<double> point = beta;
      point.push_back(sc);
      // The limit on the parameter's own scale: the point's coordinate (the
      // negative binomial's k from ln k).
      const double coordinate = scale ? sc : beta[j];
      double value = se[side].value;
      if (!qor_is_missing(value)) value = coordinate;
      shown[side] = coordinate;
      ends.push_back({pb.label, j, value, point});
    }
    const double a = ends[ends.size() - 2].value, b = ends.back().value;
    if (qor_is_missing(a) || qor_is_missing(b)) stopped(m, pb.label, pb.failCode);
    double lower = shown[0], upper = shown[1];
    if (!qor_is_missing(a) && !qor_is_missing(b)) {
      lower = std::min(a, b);
      upper = std::max(a, b);
    }
    if (scale) {
      out.scale = true;
      out.scaleLower = lower;
      out.scaleUpper = upper;
    } else {
      out.lower[j] = lower;
      out.upper[j] = upper;
    }
  }
  if (m->itprint) {
    // The scale, when it is estimated, is the table's own last column.
    glim_iteration_table(m, "IterLRCI", history, p, true, {}, full.aliased, 217, 110);
    ciprint(m, ends);
  }
  return out;
}

GlimLimits glim_lrci_cum(GlimModel* m, const GlimCumView& v) {
  const GlimCumResult& full = *v.fit;
  const size_t T = full.theta.size(), p = full.beta.size();
  const double missing = qor_missing_value('.');
  GlimLimits out;
  out.lower.assign(T + p, missing);
  out.upper.assign(T + p, missing);
  GlimCumProblem base = *v.problem;
  base.expected = base.robust = false;
  GlimCumLikelihood lik(base, full.aliased);
  const size_t n = lik.size();
  std::vector<double> x0(n);
  lik.point(full.theta, full.beta, x0.data());
  CumSearch pb;
  pb.phi = m->disp.phi;
  std::vector<GlimIterRow> history;
  if (!search_setup(m, &lik, x0, &pb, &history)) return out;
  std::vector<EndPoint> ends;
  std::vector<double> l(n), parms;
  // The intercepts first, then the columns.
  for (size_t j = 0; j < T + p; ++j) {
    const bool intercept = j < T;
    const double se = intercept ? full.thetaSe[j] : full.se[j - T];
    if ((!intercept && full.aliased[j - T] != 0) || !(se > 0)) continue;
    lik.direction(j, l.data());
    pb.label = intercept ? "Intercept" + std::to_string(j + 1) : glim_parm_name(m, j - T);
    SearchEnd ends2[2];
    profile_search(pb, x0, l, ends2);
    double shown[2];
    for (int side = 0; side < 2; ++side) {
      lik.parameters(ends2[side].x.data(), &parms);
      double value = ends2[side].value;
      if (!qor_is_missing(value)) value = parms[j];
      shown[side] = parms[j];
      ends.push_back({pb.label, j, value, parms});
    }
    const double a = ends[ends.size() - 2].value, b = ends.back().value;
    if (qor_is_missing(a) || qor_is_missing(b)) stopped(m, pb.label, 0);
    out.lower[j] = shown[0];
    out.upper[j] = shown[1];
    if (!qor_is_missing(a) && !qor_is_missing(b)) {
      out.lower[j] = std::min(a, b);
      out.upper[j] = std::max(a, b);
    }
  }
  if (m->itprint) {
    glim_iteration_table(m, "IterLRCI", history, T + p, true, glim_cum_names(T, p), full.aliased, 217, 110);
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
  // The differences' step, in the parameter's own size: relative to sigma
  // (in the response's units) and to the gamma's shape (in the weights'
  // units: 1e-3 with weights in the thousands); ln k moves with the
  // weights' units by a shift and may be 0.
  const bool relative = dist != kDistNegBin && dist != kDistGeometric && theta > 0;
  const double h = 0.005 * (relative ? theta : std::max(std::fabs(theta), 1.0));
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
    const double dispersion = m->disp.variance;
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
