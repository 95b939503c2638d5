// The PRIOR sampler's fit of base components to the posterior (a regression
// of the log posterior on the terms of the component's log density along its
// axes) and the bound of the log ratio of posterior to base density (a
// ridge-stabilised Newton-Raphson minimisation of minus the log ratio with
// the fit's analytic derivatives, finite differences where those are not
// available).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "numeric/zchol.h"
#include "numeric/znewrap.h"
#include "remla/rmlfit.h"
#include "remla/rmlprior.h"
#include "remla/rmlpriorint.h"
#include "remla/rmltabl.h"

namespace {

inline size_t pk(int i, int j) {
  return i >= j ? static_cast<size_t>(i) * (i + 1) / 2 + j : static_cast<size_t>(j) * (j + 1) / 2 + i;
}

// The parameters at the bound search's point p (scaled by optScale).
void set_theta(PriorState* ps, const std::vector<double>& p) {
  ps->theta = p;
  for (size_t i = 0; i < ps->optScale.size() && i < p.size(); ++i) ps->theta[i] = p[i] * ps->optScale[i];
}

// The callbacks of the bound search.
double opt_ratio(void* data) {
  auto* ps = static_cast<PriorState*>(data);
  set_theta(ps, ps->optPoint);
  ps->objective = -Ratio(ps);
  return ps->objective;
}

// The derivatives of minus the log ratio from analytic ones: it is f/2 + c
// with f the fit's objective (its gradient and Hessian from the fit's
// derivative pass) and c = log g(T theta) - log prior(theta) of a DATA=
// prior (the densities' own derivatives carried through T and P). Under
// JEFFREYS the prior holds log|H| of the fit, whose derivatives need third
// derivatives: the gradient is then taken by central differences of the
// whole ratio and the Hessian leaves out that term's curvature. The
// four-point rule on the whole ratio costs 2 n^2 likelihood evaluations per
// iteration; this costs one derivative pass (and 2 n evaluations under
// JEFFREYS). False when the objective or a density cannot be evaluated at
// the point (the caller then uses the four-point rule).
bool analytic_ratio_derivatives(PriorState* ps) {
  RmlState* s = ps->state;
  const int n = ps->nParm;
  if (s->nCovParms == 0 || s->profileMode == 2) return false;
  std::vector<double>& p = ps->optPoint;
  const std::vector<double> p0 = p;
  auto restore = [&](bool ok) {
    p = p0;
    set_theta(ps, p0);
    return ok;
  };
  std::vector<double> g, H;
  set_theta(ps, p);
  if (!ObjectiveDerivatives(ps, g, H)) return restore(false);
  for (double& v : g) v /= 2;
  for (double& v : H) v /= 2;
  // Adds sign times the derivatives (gy, hy) in y = M theta (M n x n by
  // rows; the identity when empty): M'gy and M'hy M.
  auto add = [&](const std::vector<double>& M, const std::vector<double>& gy, const std::vector<double>& hy, double sign) {
    if (M.empty()) {
      for (int i = 0; i < n; ++i) g[static_cast<size_t>(i)] += sign * gy[static_cast<size_t>(i)];
      for (size_t k = 0; k < H.size(); ++k) H[k] += sign * hy[k];
      return;
    }
    std::vector<double> hm(static_cast<size_t>(n) * n, 0.0);  // hy M
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k) {
        const double v = hy[pk(i, k)];
        if (v == 0) continue;
        for (int b = 0; b < n; ++b) hm[static_cast<size_t>(i) * n + b] += v * M[static_cast<size_t>(k) * n + b];
      }
    for (int a = 0; a < n; ++a) {
      double ga = 0;
      for (int i = 0; i < n; ++i) ga += M[static_cast<size_t>(i) * n + a] * gy[static_cast<size_t>(i)];
      g[static_cast<size_t>(a)] += sign * ga;
      for (int b = 0; b <= a; ++b) {
        double sum = 0;
        for (int i = 0; i < n; ++i) sum += M[static_cast<size_t>(i) * n + a] * hm[static_cast<size_t>(i) * n + b];
        H[pk(a, b)] += sign * sum;
      }
    }
  };
  std::vector<double> gy, hy;
  ToX(ps);
  const std::vector<double> none;
  const std::vector<double>& T = ps->identity ? none : ps->trans;
  if (!DensityDerivatives(ps, 1, ps->x.data(), gy, hy)) return restore(false);
  add(T, gy, hy, 1.0);
  if (ps->priorKind == 3) {
    // The prior's point: P theta with PTDATA=, else x.
    std::vector<double> y(ps->x);
    if (!ps->priorTrans.empty())
      for (int i = 0; i < n; ++i) {
        double sum = 0;
        for (int j = 0; j < n; ++j) sum += ps->priorTrans[static_cast<size_t>(i) * n + j] * ps->theta[static_cast<size_t>(j)];
        y[static_cast<size_t>(i)] = sum;
      }
    if (!DensityDerivatives(ps, 0, y.data(), gy, hy)) return restore(false);
    add(ps->priorTrans.empty() ? T : ps->priorTrans, gy, hy, -1.0);
  }
  // The derivatives with respect to the search's scaled parameters.
  for (size_t i = 0; i < ps->optScale.size() && i < static_cast<size_t>(n); ++i) {
    g[i] *= ps->optScale[i];
    for (size_t j = 0; j <= i; ++j) H[pk(static_cast<int>(i), static_cast<int>(j))] *= ps->optScale[i] * ps->optScale[j];
  }
  if (ps->priorKind == 1) {
    for (int i = 0; i < n; ++i) {
      const double hi = 1e-5 * (std::fabs(p0[static_cast<size_t>(i)]) + 1);
      p[static_cast<size_t>(i)] = p0[static_cast<size_t>(i)] + hi;
      set_theta(ps, p);
      const double a = -Ratio(ps);
      p[static_cast<size_t>(i)] = p0[static_cast<size_t>(i)] - hi;
      set_theta(ps, p);
      const double b = -Ratio(ps);
      p[static_cast<size_t>(i)] = p0[static_cast<size_t>(i)];
      if (!(a < DBL_MAX) || !(b < DBL_MAX)) return restore(false);
      g[static_cast<size_t>(i)] = (a - b) / (2 * hi);
    }
  }
  for (int i = 0; i < n; ++i) ps->optGradient[static_cast<size_t>(i)] = g[static_cast<size_t>(i)];
  for (size_t k = 0; k < H.size(); ++k) ps->optHessian[k] = H[k];
  return restore(true);
}

int opt_ratio_d(void* data) {
  auto* ps = static_cast<PriorState*>(data);
  const int n = ps->nParm;
  if (analytic_ratio_derivatives(ps)) return 0;
  std::vector<double>& p = ps->optPoint;
  const double f0 = ps->objective;
  // An undefined neighbour counts as the point itself (no contribution).
  auto f = [&]() {
    set_theta(ps, p);
    const double v = -Ratio(ps);
    return v < DBL_MAX ? v : f0;
  };
  std::vector<double> h(static_cast<size_t>(n)), fp(static_cast<size_t>(n)), fm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) h[static_cast<size_t>(i)] = 1e-5 * (std::fabs(p[static_cast<size_t>(i)]) + 1);
  // The steps along each axis first: the gradient and the diagonal.
  for (int i = 0; i < n; ++i) {
    const double hi = h[static_cast<size_t>(i)], pi = p[static_cast<size_t>(i)];
    p[static_cast<size_t>(i)] = pi + hi;
    fp[static_cast<size_t>(i)] = f();
    p[static_cast<size_t>(i)] = pi - hi;
    fm[static_cast<size_t>(i)] = f();
    p[static_cast<size_t>(i)] = pi;
    ps->optGradient[static_cast<size_t>(i)] = (fp[static_cast<size_t>(i)] - fm[static_cast<size_t>(i)]) / (2 * hi);
    ps->optHessian[pk(i, i)] = (fp[static_cast<size_t>(i)] - 2 * f0 + fm[static_cast<size_t>(i)]) / (hi * hi);
  }
  // Each pair from two more points, (+hi, +hj) and (-hi, -hj), with the axis
  // points (second order as the four-point rule, half its evaluations:
  // the search over many parameters is dominated by them).
  for (int i = 0; i < n; ++i) {
    const double hi = h[static_cast<size_t>(i)], pi = p[static_cast<size_t>(i)];
    for (int j = 0; j < i; ++j) {
      const double hj = h[static_cast<size_t>(j)], pj = p[static_cast<size_t>(j)];
      p[static_cast<size_t>(i)] = pi + hi;
      p[static_cast<size_t>(j)] = pj + hj;
      const double fpp = f();
      p[static_cast<size_t>(i)] = pi - hi;
      p[static_cast<size_t>(j)] = pj - hj;
      const double fmm = f();
      p[static_cast<size_t>(i)] = pi;
      p[static_cast<size_t>(j)] = pj;
      ps->optHessian[pk(i, j)] = (fpp - fp[static_cast<size_t>(i)] - fp[static_cast<size_t>(j)] + 2 * f0 -
                                  fm[static_cast<size_t>(i)] - fm[static_cast<size_t>(j)] + fmm) /
                                 (2 * hi * hj);
    }
  }
  set_theta(ps, p);
  return 0;
}

int opt_term(void* data) {
  auto* ps = static_cast<PriorState*>(data);
  const RmlState* s = ps->state;
  const int n = ps->nParm;
  const double tol = s->sweepTol;
  std::vector<char> fixed(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const int k = ps->optActive[static_cast<size_t>(i)];
    if (k < 0) break;
    const double lo = ps->optLower[static_cast<size_t>(k)], hi = ps->optUpper[static_cast<size_t>(k)];
    bool atLower;
    if (hi == DBL_MAX) atLower = true;
    else if (lo == -DBL_MAX) atLower = false;
    else atLower = ps->optPoint[static_cast<size_t>(k)] < (lo + hi) / 2;
    const double g = ps->optGradient[static_cast<size_t>(k)];
    if ((atLower && g < -tol) || (!atLower && g > tol)) {
      ps->criterion = qor_missing_value('.');
      return -(k + 1);
    }
    fixed[static_cast<size_t>(k)] = 1;
  }
  std::vector<double> g, h;
  for (int i = 0; i < n; ++i) {
    if (fixed[static_cast<size_t>(i)]) continue;
    g.push_back(ps->optGradient[static_cast<size_t>(i)]);
    for (int j = 0; j <= i; ++j)
      if (!fixed[static_cast<size_t>(j)]) h.push_back(ps->optHessian[pk(i, j)]);
  }
  const int m = static_cast<int>(g.size());
  double criterion = 0;
  if (m > 0) {
    bool ok = true;
    for (int j = 0; j < m; ++j) {
      const double d = std::fabs(h[pk(j, j)]), t = d != 0 ? s->cholTol * d : s->cholTol;
      if (zchol(j, h.data(), t) <= t) ok = false;
    }
    if (ok) zchol2(m, h.data(), g.data());
    double sum = 0;
    for (double v : g) sum += v * v;
    // g'H^-1g is in the units of the log ratio, which need no scale; the
    // log ratio itself moves by a constant with the data's units (the
    // likelihood is no density of the parameters), so that a criterion
    // relative to it would stop the search at other points in other units.
    criterion = sum;
  }
  ps->criterion = criterion;
  ++ps->iterations;
  if (ps->printIterations)
    xpslog(" iteration=%d objective=%12.8f criterion=%12.8f", ps->iterations, ps->objective, criterion);
  return criterion < ps->convergence ? 0 : 1;
}

// An inverted Wishart of nu = d + 2 whose mode S / (nu + d + 1) is the
// component's part of the search centre (the identity when that is not
// positive definite).
void iw_from_mode(PriorState* ps, DensityComponent* c) {
  const int d = c->dim;
  double* p = c->parms.data();
  const double nu = d + 2;
  p[0] = nu;
  std::vector<double> m(ps->mode.begin() + c->first, ps->mode.begin() + c->first + d * (d + 1) / 2), inv;
  double logDet = 0;
  const bool pd = InvertPacked(m.data(), d, ps->state->cholTol, inv, &logDet);
  for (int i = 0; i < d; ++i)
    for (int j = 0; j <= i; ++j) p[1 + pk(i, j)] = pd ? m[pk(i, j)] * (nu + d + 1) : (i == j ? 1.0 : 0.0);
}

}  // namespace

void ToX(PriorState* ps) {
  const int n = ps->nParm;
  if (ps->identity) {
    ps->x = ps->theta;
    return;
  }
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    for (int j = 0; j < n; ++j) sum += ps->trans[static_cast<size_t>(i) * n + j] * ps->theta[static_cast<size_t>(j)];
    ps->x[static_cast<size_t>(i)] = sum;
  }
}

void ToTheta(PriorState* ps) {
  const int n = ps->nParm;
  if (ps->identity) {
    ps->theta = ps->x;
    return;
  }
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    for (int j = 0; j < n; ++j) sum += ps->transInv[static_cast<size_t>(i) * n + j] * ps->x[static_cast<size_t>(j)];
    ps->theta[static_cast<size_t>(i)] = sum;
  }
}

bool InBounds(const PriorState* ps, int count) {
  for (int i = 0; i < count; ++i) {
    const double v = ps->theta[static_cast<size_t>(i)];
    if (!(v >= ps->lower[static_cast<size_t>(i)] && v <= ps->upper[static_cast<size_t>(i)])) return false;
  }
  return true;
}

double Ratio(PriorState* ps) {
  ToX(ps);
  const double post = Posterior(ps);
  bool defined = true;
  const double lg = Density(ps, 1, &defined);
  ++ps->evaluations;
  // A point where the posterior or the base density is undefined is
  // infeasible for the search. The log posterior itself is not floored: it
  // is not normalised, and below -709.78 (a -2 log likelihood above 1,420,
  // a few hundred observations) a floor made the ratio constant, so that
  // the bound ended far below the ratios of the sampling loop, which
  // accepted nothing. Nor is the log base density: it is a density in the
  // parameters' units, which moves by a constant with the data's units, and
  // a defined value below -709.78 (an inverted gamma near 0) ended the
  // search at another point in other units.
  if (!(post < DBL_MAX) || !defined) return -DBL_MAX;
  return -post / 2 - lg;
}

int EstIGW(PriorState* ps, DensityComponent* c, int j) {
  RmlState* s = ps->state;
  const int n = ps->nParm, d = c->dim;
  const bool iw = c->kind == 4;
  const int terms = iw ? d * (d + 1) / 2 : 1;
  const int k = terms + 3;
  std::vector<double> cross(static_cast<size_t>(k) * (k + 1) / 2, 0.0), row(static_cast<size_t>(k)), origin;
  if (iw)
    for (int i = 0; i < terms; ++i) c->parms[static_cast<size_t>(1 + i)] = ps->mode[static_cast<size_t>(c->first + i)];
  int rows = 0, wrote = 0;
  const int axisFirst = iw ? c->first : c->first + j;
  const int axisCount = iw ? c->nCovered : 1;
  for (int axis = axisFirst; axis < axisFirst + axisCount; ++axis) {
    if (ps->held[static_cast<size_t>(axis)]) continue;
    ps->searchParm += 1;
    const double lo = ps->searchLow[static_cast<size_t>(axis)], hi = ps->searchHigh[static_cast<size_t>(axis)];
    const double step = ps->nSearch < 2 ? 0.0 : (hi - lo) / (ps->nSearch - 1);
    for (int t = 0; t < ps->nSearch; ++t) {
      ps->x = ps->mode;
      ps->x[static_cast<size_t>(axis)] = lo + t * step;
      ToTheta(ps);
      if (!InBounds(ps, n - 1)) continue;
      const double f = Posterior(ps);
      const double logPost = f < DBL_MAX ? -f / 2 : -DBL_MAX;
      if (f < DBL_MAX) {
        bool ok = true;
        row[0] = 1;
        if (iw) {
          std::vector<double> y(ps->x.begin() + c->first, ps->x.begin() + c->first + terms), inv;
          double logDet = 0;
          ok = InvertPacked(y.data(), d, s->sweepTol, inv, &logDet);
          if (ok) {
            row[1] = logDet;
            for (int a = 0; a < d; ++a)
              for (int b = 0; b <= a; ++b) row[2 + pk(a, b)] = a == b ? -0.5 * inv[pk(a, b)] : -inv[pk(a, b)];
          }
        } else {
          const double y = ps->x[static_cast<size_t>(axis)];
          ok = y > 0;
          if (ok) {
            row[1] = std::log(y);
            row[2] = 1 / y;
          }
        }
        if (ok) {
          row[static_cast<size_t>(k - 1)] = logPost;
          // The terms less those of the first row: shifting a column of a
          // regression with a constant term changes only the constant's
          // coefficient, and the cross-products of the deviations lose no
          // digits to a log posterior or a ln y that is large against its
          // change along the axis (as it is in small or large units).
          if (rows == 0) origin = row;
          for (int a = 1; a < k; ++a) row[static_cast<size_t>(a)] -= origin[static_cast<size_t>(a)];
          for (int a = 0; a < k; ++a)
            for (int b = 0; b <= a; ++b) cross[pk(a, b)] += row[static_cast<size_t>(a)] * row[static_cast<size_t>(b)];
          ++rows;
        }
      }
      if (ps->printSearch) {
        SearchRow(ps, logPost);
        wrote = 1;
      }
      if (ps->collectStarts) {
        ps->startPoints.insert(ps->startPoints.end(), ps->x.begin(), ps->x.end());
        ps->startLogPost.push_back(logPost);
      }
    }
  }
  double* p = c->parms.data();
  if (rows >= k) {
    std::vector<char> status(static_cast<size_t>(k), '0');
    std::vector<double> work(static_cast<size_t>(k)), diag(static_cast<size_t>(k));
    rmlswp(cross.data(), 0, k - 1, k, status.data(), work.data(), diag.data(), s->sweepTol, nullptr, 1);
    const double* beta = cross.data() + pk(k - 1, 0);
    if (iw) {
      // An inverted Wishart needs nu > d - 1 (every shape (nu - c)/2 of its
      // Bartlett draw above 0) and a positive definite scale; a fit that
      // gives neither takes the component whose mode is the search's centre.
      double nu = -2 * beta[1] - d - 1;
      if (nu < (d - 1) / 2.0 + 0.1) nu = (d - 1) / 2.0 + 0.1;
      if (nu < d - 0.9) nu = d - 0.9;
      p[0] = nu;
      for (int i = 0; i < terms; ++i) p[1 + i] = beta[2 + i];
      std::vector<double> inv;
      double logDet = 0;
      if (!InvertPacked(p + 1, d, s->cholTol, inv, &logDet)) iw_from_mode(ps, c);
    } else {
      // The scale b is in the units of the parameter: a fit that leaves it
      // near 0 takes 1 in the units of the parameter's size (the residual
      // variance for a variance).
      const double size = axisFirst < static_cast<int>(ps->size.size()) && ps->size[static_cast<size_t>(axisFirst)] > 0
                              ? ps->size[static_cast<size_t>(axisFirst)]
                              : 1.0;
      double a = -(beta[1] + 1), b = -beta[2];
      if (a < 0.1) a = 1.0;
      if (b < 1e-6 * size) b = size;
      if (c->kind == 1) {
        p[0] = a;
        p[1] = b;
      } else {
        if (a <= 2) a = 2.1;
        ps->varianceEstimate = b * b / ((a - 1) * (a - 1) * (a - 2));
      }
    }
  } else if (c->kind == 1) {
    // Too few points: a = 1 and b = 1 in the units of the parameter's size.
    p[0] = 1;
    p[1] = axisFirst < static_cast<int>(ps->size.size()) && ps->size[static_cast<size_t>(axisFirst)] > 0
               ? ps->size[static_cast<size_t>(axisFirst)]
               : 1.0;
  } else if (iw) {
    p[0] = 1;
    for (int i = 0; i < d; ++i) p[1 + pk(i, i)] = 1;
    std::vector<double> inv;
    double logDet = 0;
    if (d > 1 || !InvertPacked(p + 1, d, s->cholTol, inv, &logDet)) iw_from_mode(ps, c);
  } else {
    const double size = axisFirst < static_cast<int>(ps->size.size()) && ps->size[static_cast<size_t>(axisFirst)] > 0
                            ? ps->size[static_cast<size_t>(axisFirst)]
                            : 1.0;
    ps->varianceEstimate = size * size;
  }
  return wrote;
}

int BoundSearch(PriorState* ps, int maxIter, double fuzz, double* bound) {
  RmlState* s = ps->state;
  RmlFit& f = *s->fit;
  const int n = ps->nParm;
  NewtonControl c{};
  c.n = n;
  c.bounds = 1;
  c.defaults = 0;
  c.maxiter = maxIter;
  c.tol = s->cholTol;
  c.ridge0 = 0.3125;
  c.ridgemax = 1024.0;
  c.ridgefac = 4.0;
  c.noextra = f.newtonControl.noextra;
  c.reeval = f.newtonControl.reeval;
  ps->optGradient.assign(static_cast<size_t>(n), 0.0);
  ps->optHessian.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  ps->optActive.assign(static_cast<size_t>(n) + 1, -1);
  ps->optLower = ps->lower;
  ps->optUpper = ps->upper;
  // The held parameters stay at their values.
  for (int i = 0; i < n; ++i)
    if (ps->held[static_cast<size_t>(i)])
      ps->optLower[static_cast<size_t>(i)] = ps->optUpper[static_cast<size_t>(i)] = ps->optPoint[static_cast<size_t>(i)];
  // The search works on each parameter divided by its size in the data's
  // units, so that its relative tests, steps and differences do not depend
  // on them.
  ps->optScale.assign(static_cast<size_t>(n), 1.0);
  for (int i = 0; i < n && i < static_cast<int>(ps->size.size()); ++i)
    if (ps->size[static_cast<size_t>(i)] > 0 && std::isfinite(ps->size[static_cast<size_t>(i)]))
      ps->optScale[static_cast<size_t>(i)] = ps->size[static_cast<size_t>(i)];
  auto scaled = [](double v, double d) { return std::fabs(v) == DBL_MAX ? v : v / d; };
  for (int i = 0; i < n; ++i) {
    const double d = ps->optScale[static_cast<size_t>(i)];
    ps->optPoint[static_cast<size_t>(i)] /= d;
    ps->optLower[static_cast<size_t>(i)] = scaled(ps->optLower[static_cast<size_t>(i)], d);
    ps->optUpper[static_cast<size_t>(i)] = scaled(ps->optUpper[static_cast<size_t>(i)], d);
  }
  std::vector<double> scratch(static_cast<size_t>(znewrap_scratch_size(&c, true)) + 8, 0.0);
  std::vector<double> reduced(static_cast<size_t>(n) + 1), base(static_cast<size_t>(n) + 1);
  NewtonWork w{};
  w.scratch = scratch.data();
  w.hess = ps->optHessian.data();
  w.grad = ps->optGradient.data();
  w.reduced = reduced.data();
  w.base = base.data();
  w.x = ps->optPoint.data();
  w.lower = ps->optLower.data();
  w.upper = ps->optUpper.data();
  w.active = ps->optActive.data();
  ps->criterion = DBL_MAX;
  ps->iterations = ps->evaluations = 0;
  double ridge = 0.3125;
  const int rc = znewrap(ps, &w, &c, &ridge, &opt_ratio, &opt_ratio_d, &opt_term);
  // The bound at the final point, in the parameters' own units.
  opt_ratio(ps);
  *bound = fuzz - ps->objective;
  for (int i = 0; i < n; ++i) {
    const double d = ps->optScale[static_cast<size_t>(i)];
    ps->optPoint[static_cast<size_t>(i)] *= d;
    ps->optLower[static_cast<size_t>(i)] = ps->lower[static_cast<size_t>(i)];
    ps->optUpper[static_cast<size_t>(i)] = ps->upper[static_cast<size_t>(i)];
  }
  ps->optScale.clear();
  return rc;
}
