#include "kurv/krvdud.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "frame/missing.h"

namespace qor::kurv {

namespace {

constexpr double kBig = 1.3407807929943e+154;   // larger differences count as missing
constexpr double kHuge = 1.7976931348623157e+308;
// Relative spread of the fresh points that confirm convergence and of those
// whose secant crossproducts give the covariance factor at the end.
constexpr double kConfirmH = 1e-6;
constexpr double kCovH = 1e-5;

// The state of one DUD fit.
struct Dud {
  KrvModel& model;
  const KrvOptions& opt;
  int n;
  int nobs;
  std::vector<std::vector<double>> fitted;  // n + 1 predicted-value vectors
  std::vector<std::vector<double>> points;  // n + 1 parameter vectors
  std::vector<double> y, trial, w;
  // Work vectors of the central-difference Jacobian (nobs each).
  std::vector<std::vector<double>> jac;
  std::vector<double> jac_w, up, down;
  std::vector<double> parms_prev;
  std::vector<double> xpx;                  // bordered (n+1)x(n+1), packed
  std::vector<char> status;
  double sse = 0;
  int nused = 0;
  int iter = 0;
  bool have_y = false;
  std::vector<KrvIter>* history;

  Dud(KrvModel& m, const KrvOptions& o, int nobs_, std::vector<KrvIter>* h)
      : model(m), opt(o), n(m.nparm()), nobs(nobs_), history(h) {
    fitted.resize(static_cast<size_t>(n + 1));
    for (auto& f : fitted) f.resize(static_cast<size_t>(nobs));
    points.assign(static_cast<size_t>(n + 1), std::vector<double>(static_cast<size_t>(n)));
    y.resize(static_cast<size_t>(nobs));
    trial.resize(static_cast<size_t>(nobs));
    w.resize(static_cast<size_t>(nobs));
    status.assign(static_cast<size_t>(n + 1), '1');
  }

  double* parms() { return model.parms(); }
  std::vector<double> current() { return {parms(), parms() + n}; }
  void set(const std::vector<double>& v) { std::copy(v.begin(), v.end(), parms()); }

  // One pass at the current parameters: predicted values into pred, the
  // sum of squares into sse. Returns the used count, or its one's
  // complement when an execution failed or the objective is missing.
  int dudss(std::vector<double>& pred) {
    if (opt.feasible != nullptr && !opt.feasible(parms(), opt.feasible_ctx)) {
      sse = kHuge;
      nused = 0;
      return 0;
    }
    sse = 0;
    int used = 0;
    bool failed = false;
    model.start_pass();
    for (int i = 0; i < nobs; ++i) {
      double f = 0, yi = 0;
      const int rc = model.run(i, &f, &yi, nullptr);
      const auto k = static_cast<size_t>(i);
      if (rc >= 3) failed = true;
      pred[k] = rc == 0 ? f : qor_missing_value();
      if (!have_y) y[k] = yi;
      w[k] = 0;
      if (rc != 0 || qor_is_missing(f) || qor_is_missing(yi) || !std::isfinite(f)) continue;
      // _WEIGHT_: an observation with a missing, zero or negative weight is not used.
      const double wt = model.weight();
      if (qor_is_missing(wt) || !(wt > 0)) continue;
      const double e = yi - f;
      if (std::fabs(e) >= kBig) continue;
      sse += wt * e * e;
      w[k] = wt;
      ++used;
    }
    have_y = true;
    nused = used;
    if (!std::isfinite(sse)) failed = true;
    return failed ? ~used : used;
  }

  // The uncorrected sum of w*y^2 over the observations the last pass used.
  double sum_wyy() const {
    double s = 0;
    for (size_t i = 0; i < w.size(); ++i)
      if (w[i] > 0) s += w[i] * y[i] * y[i];
    return s;
  }

  void row(const char* what, int it) {
    iter = it;
    history->push_back({it, sse, current()});
    (void)what;
  }

  // Bordered secant crossproducts at the current points, swept on the
  // first n pivots; the step coefficients are the border row.
  std::vector<double> secant_step() {
    const int m = n + 1;
    xpx.assign(krvpk(m - 1, m - 1) + 1, 0.0);
    std::vector<double> r(static_cast<size_t>(m));
    const std::vector<double>& f0 = fitted[0];
    for (int i = 0; i < nobs; ++i) {
      const auto k = static_cast<size_t>(i);
      if (w[k] <= 0) continue;
      bool ok = true;
      for (int j = 0; j < n && ok; ++j) {
        const double d = fitted[static_cast<size_t>(j + 1)][k] - f0[k];
        ok = !qor_is_missing(fitted[static_cast<size_t>(j + 1)][k]) && std::fabs(d) <= kBig;
        r[static_cast<size_t>(j)] = d;
      }
      r[static_cast<size_t>(n)] = y[k] - f0[k];
      if (!ok) continue;
      for (int a = 0; a < m; ++a)
        for (int b = 0; b <= a; ++b)
          xpx[krvpk(a, b)] += w[k] * r[static_cast<size_t>(a)] * r[static_cast<size_t>(b)];
    }
    std::vector<double> diag(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) diag[static_cast<size_t>(j)] = xpx[krvpk(j, j)];
    std::fill(status.begin(), status.end(), '1');
    for (int j = 0; j < n; ++j)
      krvsweep(xpx, m, j, diag[static_cast<size_t>(j)], opt.singular, status.data());
    std::vector<double> alpha(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j)
      alpha[static_cast<size_t>(j)] = status[static_cast<size_t>(j)] == '0' ? 0.0 : xpx[krvpk(n, j)];
    return alpha;
  }

  // Start points (request -1, -2 or -3); 1 when a point failed or used
  // fewer observations than the best one.
  int start(int request) {
    const double h = request == -2 ? 0.001 : request == -4 ? kConfirmH : 0.1;
    const std::vector<double> base = current();
    parms_prev = base;
    int smallest = std::numeric_limits<int>::max();
    std::vector<double> obj(static_cast<size_t>(n + 1));
    for (int j = 0; j <= n; ++j) {
      const auto jj = static_cast<size_t>(j);
      points[jj] = current();
      const int res = dudss(fitted[jj]);
      obj[jj] = res < 0 || res == 0 ? kHuge : sse;
      if (res < 0) sse = qor_missing_value();
      smallest = std::min(smallest, res);
      row("DUD", j - (n + 1));
      set(base);
      if (j < n) {
        double& t = parms()[j];
        const double t0 = t;
        t = t0 == 0 ? h : t0 + h * t0;
        // A start point past a bound is taken on the other side instead:
        // a point that cannot be evaluated gives the secant nothing.
        if (opt.feasible != nullptr && !opt.feasible(parms(), opt.feasible_ctx)) t = t0 == 0 ? -h : t0 - h * t0;
      }
    }
    for (int a = 1; a <= n; ++a)
      for (int b = 0; b < a; ++b)
        if (obj[static_cast<size_t>(b)] > obj[static_cast<size_t>(a)]) {
          std::swap(obj[static_cast<size_t>(a)], obj[static_cast<size_t>(b)]);
          std::swap(points[static_cast<size_t>(a)], points[static_cast<size_t>(b)]);
          std::swap(fitted[static_cast<size_t>(a)], fitted[static_cast<size_t>(b)]);
        }
    set(points[0]);
    dudss(trial);
    sse = obj[0];
    return smallest != nused ? 1 : 0;
  }

  // One step from point 0; 0 after an accepted (or negligible) step, 1 when
  // no point with a smaller objective was found.
  int step() {
    const std::vector<double> alpha = secant_step();
    const std::vector<double> t0 = points[0];
    parms_prev = t0;
    std::vector<double> tplus = t0;
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j)
        tplus[static_cast<size_t>(j)] += alpha[static_cast<size_t>(k)] *
            (points[static_cast<size_t>(k + 1)][static_cast<size_t>(j)] - t0[static_cast<size_t>(j)]);
    bool counts = false;
    double s0 = 0, s1 = 0, largest = 0;
    for (int j = 0; j < n; ++j) {
      const auto jj = static_cast<size_t>(j);
      if (std::fabs(tplus[jj] - t0[jj]) > opt.negligible * std::fabs(t0[jj])) counts = true;
      s0 += t0[jj] * t0[jj];
      s1 += tplus[jj] * tplus[jj];
      largest = std::max(largest, std::fabs(t0[jj]));
    }
    // A step counts by its components alone: a test on the change of the
    // sum of squared parameters would be ruled by the largest ones and would
    // drop every step in the directions of small parameters.
    (void)s0;
    (void)s1;
    (void)largest;
    if (!counts) {
      set(t0);
      return 0;
    }
    const double sse0 = sse;
    double lambda = -1;
    set(tplus);
    bool accepted = false;
    for (int t = 0; t < opt.maxsubit; ++t) {
      const int res = dudss(trial);
      if ((res > 0 && sse < sse0) || !opt.halving) {
        accepted = true;
        break;
      }
      lambda = -lambda / 2;
      for (int j = 0; j < n; ++j) {
        const auto jj = static_cast<size_t>(j);
        parms()[j] = lambda * tplus[jj] + (1 - lambda) * t0[jj];
      }
    }
    if (!accepted) return 1;
    // The newest point becomes point 0; the oldest is dropped and its
    // predicted-value storage becomes the next trial vector.
    std::vector<double> dropped_fit = std::move(fitted[static_cast<size_t>(n)]);
    for (int k = n; k > 0; --k) {
      points[static_cast<size_t>(k)] = std::move(points[static_cast<size_t>(k - 1)]);
      fitted[static_cast<size_t>(k)] = std::move(fitted[static_cast<size_t>(k - 1)]);
    }
    points[0] = current();
    fitted[0] = std::move(trial);
    trial = std::move(dropped_fit);
    return 0;
  }

  // The covariance factor (J'J)^- at the current parameters, J by central
  // differences of the predicted values (2n passes); directions whose
  // pivots fall below SINGULAR are marked '0' and left out.
  // The Jacobian of the predicted values at est by central differences;
  // observations that cannot be evaluated at every point get weight 0.
  void central_jacobian(const std::vector<double>& est, std::vector<std::vector<double>>& jac,
                        std::vector<double>& used) {
    // The vectors keep their storage from call to call: no allocation and
    // no page faults per pass over large data.
    jac.resize(static_cast<size_t>(n));
    for (auto& col : jac) col.resize(static_cast<size_t>(nobs));
    up.resize(static_cast<size_t>(nobs));
    down.resize(static_cast<size_t>(nobs));
    used = w;
    for (int k = 0; k < n; ++k) {
      const double t = est[static_cast<size_t>(k)];
      const double h = kCovH * (t == 0 ? 1.0 : std::fabs(t));
      set(est);
      parms()[k] = t + h;
      dudss(up);
      set(est);
      parms()[k] = t - h;
      dudss(down);
      const double span = (t + h) - (t - h);
      for (int i = 0; i < nobs; ++i) {
        const auto ii = static_cast<size_t>(i);
        jac[static_cast<size_t>(k)][ii] = (up[ii] - down[ii]) / span;
        if (qor_is_missing(up[ii]) || qor_is_missing(down[ii])) used[ii] = 0;
      }
    }
    set(est);
  }

  // Gauss-Newton check at the current point with the Jacobian by central
  // differences: the squared relative offset e'J(J'J)^-J'e / e'e, and the
  // step (J'J)^-J'e into delta.
  double offset(std::vector<double>& delta) {
    const std::vector<double> est = current();
    dudss(trial);
    const double sse_here = sse;
    central_jacobian(est, jac, jac_w);
    const std::vector<double>& used = jac_w;
    dudss(trial);
    const int m = n + 1;
    std::vector<double> a(krvpk(m - 1, m - 1) + 1, 0.0);
    std::vector<double> r(static_cast<size_t>(m));
    for (int i = 0; i < nobs; ++i) {
      const auto ii = static_cast<size_t>(i);
      if (used[ii] <= 0) continue;
      for (int k = 0; k < n; ++k) r[static_cast<size_t>(k)] = jac[static_cast<size_t>(k)][ii];
      r[static_cast<size_t>(n)] = y[ii] - trial[ii];
      for (int p = 0; p < m; ++p)
        for (int q = 0; q <= p; ++q)
          a[krvpk(p, q)] += used[ii] * r[static_cast<size_t>(p)] * r[static_cast<size_t>(q)];
    }
    const double total = a[krvpk(n, n)];
    std::vector<char> st(static_cast<size_t>(m), '1');
    for (int j = 0; j < n; ++j) krvsweep(a, m, j, a[krvpk(j, j)], opt.singular, st.data());
    delta.assign(static_cast<size_t>(n), 0.0);
    for (int j = 0; j < n; ++j)
      if (st[static_cast<size_t>(j)] == '1') delta[static_cast<size_t>(j)] = a[krvpk(n, j)];
    sse = sse_here;
    if (!(total > 0)) return 0;
    return std::max(0.0, (total - a[krvpk(n, n)]) / total);
  }

  std::vector<double> final_cov() {
    const std::vector<double> est = current();
    central_jacobian(est, jac, jac_w);
    const std::vector<double>& used = jac_w;
    std::vector<double> a(krvpk(n - 1, n - 1) + 1, 0.0);
    for (int i = 0; i < nobs; ++i) {
      const auto ii = static_cast<size_t>(i);
      if (used[ii] <= 0) continue;
      for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q)
          a[krvpk(p, q)] += used[ii] * jac[static_cast<size_t>(p)][ii] * jac[static_cast<size_t>(q)][ii];
    }
    std::vector<double> diag(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) diag[static_cast<size_t>(j)] = a[krvpk(j, j)];
    std::fill(status.begin(), status.end(), '1');
    for (int j = 0; j < n; ++j) krvsweep(a, n, j, diag[static_cast<size_t>(j)], opt.singular, status.data());
    std::vector<double> c(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q)
        if (status[static_cast<size_t>(p)] == '1' && status[static_cast<size_t>(q)] == '1')
          c[static_cast<size_t>(p) * static_cast<size_t>(n) + static_cast<size_t>(q)] = -a[krvpk(p, q)];
    return c;
  }
};

}  // namespace

int krvsweep(std::vector<double>& a, int m, int k, double orig, double tol, char* status) {
  const double d = a[krvpk(k, k)];
  if (!(d > tol * orig) || d <= 0) {
    status[k] = '0';
    return 0;
  }
  for (int i = 0; i < m; ++i) {
    if (i == k) continue;
    const double aik = a[krvpk(i, k)];
    for (int j = 0; j <= i; ++j) {
      if (j == k) continue;
      a[krvpk(i, j)] -= aik * a[krvpk(j, k)] / d;
    }
  }
  for (int i = 0; i < m; ++i)
    if (i != k) a[krvpk(i, k)] /= d;
  a[krvpk(k, k)] = -1 / d;
  status[k] = '1';
  return 1;
}

KrvFit krvsolv(KrvModel& model, const KrvOptions& opt) {
  KrvFit fit;
  const int n = model.nparm();
  Dud d(model, opt, model.nobs(), &fit.history);
  std::vector<double> none(static_cast<size_t>(model.nobs()));
  d.dudss(none);
  double sse_prev = d.sse;
  // The guard in the denominator of the relative change, on the scale of
  // the responses of the first point that used observations.
  double guard = 0;
  int term = 0;            // 1 converged, 2 failed with SAVE, 3 failed
  int allowance = 1;       // restarts left
  bool confirm = false;
  int counter = 0;
  int request = -1;
  while (term == 0) {
    // One call (steps 4 to 9 of the driver); a restart calls again at once.
    int rc;
    if (request < 0) {
      const int first = request;
      const double sse_keep = d.sse;
      rc = d.start(request);
      if (first == -4 && d.sse > sse_keep) d.sse = sse_keep;
      if (rc == 0 || first == -1) rc = d.step();
    } else {
      rc = d.step();
    }
    request = 0;
    if (rc == 0) allowance = 2;
    if (confirm && rc > 0) rc = 0;
    if (opt.halving && rc != 0) {
      if (allowance > 0) {
        --allowance;
        request = allowance > 0 ? -3 : -2;
        d.set(d.parms_prev);
        d.sse = sse_prev;
        if (allowance > 0) ++counter;
        if (counter >= opt.maxiter) term = opt.save ? 2 : 3;
        continue;
      }
      d.set(d.parms_prev);
      d.sse = sse_prev;
      term = opt.save ? 2 : 3;
      fit.reason = "no step reduced the sum of squares";
      break;
    }
    if (guard == 0) guard = krvfloor(1e-6, d.sum_wyy());
    const double rel = qor_is_missing(sse_prev) ? kBig : std::fabs((sse_prev - d.sse) / (d.sse + guard));
    bool pass_s = rel < opt.converge;
    bool pass_p = true;
    for (int j = 0; j < n; ++j) {
      const double prev = d.parms_prev[static_cast<size_t>(j)];
      const double dj = prev == 0 ? std::fabs(d.parms()[j] - prev)
                                  : std::fabs((d.parms()[j] - prev) / prev);
      if (dj > opt.converge_parm) pass_p = false;
    }
    const bool pass = opt.conv_crit == 'S' ? pass_s
                      : opt.conv_crit == 'P' ? pass_p
                      : opt.conv_crit == 'B' ? pass_s && pass_p
                                             : false;
    if (pass && !confirm) {
      // The criterion must hold again after a step from fresh points close
      // to the estimates: a secant built from collapsed or distant points
      // can give a step too small to matter far from the minimum.
      confirm = true;
      request = -4;
      continue;
    }
    if (pass) {
      // A small step does not show a minimum when the secant steps shrink
      // slowly: the Gauss-Newton offset at the estimates must be small too.
      // When it is not, its step is tried and DUD restarts from there.
      std::vector<double> delta;
      const double r2 = d.offset(delta);
      bool small = true;
      for (int j = 0; j < n; ++j) {
        const double t = std::fabs(d.parms()[j]);
        if (std::fabs(delta[static_cast<size_t>(j)]) > opt.converge_parm * (t == 0 ? 1.0 : t)) small = false;
      }
      if (!(r2 < opt.converge) || !small) {
        const std::vector<double> t0 = d.current();
        const double sse0 = d.sse;
        double lambda = 1;
        bool better = false;
        for (int t = 0; t < opt.maxsubit && !better; ++t) {
          for (int j = 0; j < n; ++j)
            d.parms()[j] = t0[static_cast<size_t>(j)] + lambda * delta[static_cast<size_t>(j)];
          const int res = d.dudss(d.trial);
          better = res > 0 && d.sse < sse0;
          lambda /= 2;
        }
        if (!better && r2 < opt.converge) {
          // The offset is small and no point along the Gauss-Newton step
          // lowers the sum of squares: the minimum is reached to rounding.
          d.set(t0);
          d.sse = sse0;
          ++counter;
          d.row("ITER", counter);
          term = 1;
          break;
        }
        if (!better) {
          d.set(t0);
          d.sse = sse0;
          term = opt.save ? 2 : 3;
          fit.reason = "the sum of squares cannot be reduced, but the estimates are not at a minimum";
          break;
        }
        confirm = false;
        ++counter;
        d.row("ITER", counter);
        sse_prev = d.sse;
        request = -4;
        if (counter >= opt.maxiter) {
          term = opt.save ? 2 : 3;
          fit.reason = "the iteration limit was reached";
        }
        continue;
      }
    }
    confirm = false;
    ++counter;
    d.row("ITER", counter);
    sse_prev = d.sse;
    if (pass) {
      term = 1;
    } else if (counter >= opt.maxiter) {
      // SAVE keeps the estimates but the fit did not converge.
      term = opt.save ? 2 : 3;
      fit.reason = "the iteration limit was reached";
    }
  }
  if (term != 1 && fit.reason.empty()) fit.reason = "the iteration limit was reached";
  fit.term = term;
  fit.converged = term == 1;
  fit.iterations = counter;
  // The covariance factor comes from the predicted values close to the
  // estimates, not from the last secant points, whose spread is arbitrary.
  fit.cov_factor = d.final_cov();
  for (int j = 0; j < n; ++j)
    if (d.status[static_cast<size_t>(j)] == '0') fit.singular = true;
  if (fit.converged && fit.singular) {
    // The criterion held, but the estimates are not determined in every
    // direction: this is not a converged fit.
    fit.converged = false;
    fit.term = 4;
    fit.reason = "the Jacobian is singular at the estimates";
  }
  fit.pivots.assign(d.status.begin(), d.status.begin() + n);
  d.dudss(d.trial);
  fit.sse = d.sse;
  for (size_t i = 0; i < d.w.size(); ++i)
    if (d.w[i] > 0) {
      fit.sum_w += d.w[i];
      fit.sum_wy += d.w[i] * d.y[i];
      fit.sum_wyy += d.w[i] * d.y[i] * d.y[i];
    }
  fit.nused = d.nused;
  fit.parms = d.current();
  return fit;
}

}  // namespace qor::kurv
