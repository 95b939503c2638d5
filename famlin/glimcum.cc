// The cumulative-link multinomial fit (see glimcum.h).
#include "famlin/glimcum.h"
#include "famlin/glimcore.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kHuge = 1.7976931348623157e308;

// Distribution function, density and the density's derivative.
struct Cdf {
  double F, f, fp;
};

Cdf cdf(int32_t link, double z) {
  switch (link) {
    case kCumProbit: {
      const double f = std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI);
      return {0.5 * std::erfc(-z / std::sqrt(2.0)), f, -z * f};
    }
    case kCumCll: {
      const double ez = std::exp(z);
      if (!std::isfinite(ez)) return {1, 0, 0};
      const double f = std::exp(z - ez);
      return {-std::expm1(-ez), f, f * (1 - ez)};
    }
    default: {
      const double F = z >= 0 ? 1 / (1 + std::exp(-z)) : std::exp(z) / (1 + std::exp(z));
      const double f = F * (1 - F);
      return {F, f, f * (1 - 2 * F)};
    }
  }
}

// Probability of the interval (l, u], l < u, formed without the loss of
// F(u) - F(l) when both are near 1: the logistic and normal distributions
// are symmetric, so an interval above 0 is taken from the upper tails;
// the extreme-value one is S(l) (1 - S(u) / S(l)) with S = 1 - F, whose
// ratio exp(-(e^u - e^l)) comes from e^l expm1(u - l).
double interval(int32_t link, double l, double u) {
  if (!(u > l)) return 0;
  if (link == kCumCll) {
    const double el = std::exp(l);
    if (!std::isfinite(el)) return 0;
    return std::exp(-el) * -std::expm1(-el * std::expm1(u - l));
  }
  if (l + u > 0) return cdf(link, -l).F - cdf(link, -u).F;
  return cdf(link, u).F - cdf(link, l).F;
}

// The upper tail 1 - F(z), from its own side.
double upper_tail(int32_t link, double z) {
  if (link == kCumCll) return std::exp(-std::exp(z));
  return cdf(link, -z).F;
}

// Probability of level l of L = T + 1 at intercepts theta and eta.
double level_prob(int32_t link, const double* theta, size_t T, double eta, size_t l) {
  if (T == 0) return 1;
  if (l == 0) return cdf(link, theta[0] + eta).F;
  if (l == T) return upper_tail(link, theta[T - 1] + eta);
  return interval(link, theta[l - 1] + eta, theta[l] + eta);
}

// Quantile by bisection and Newton (start intercepts only).
double quantile(int32_t link, double p) {
  double lo = -40, hi = 40;
  for (int it = 0; it < 200; ++it) {
    const double mid = (lo + hi) / 2;
    (cdf(link, mid).F < p ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

struct Fit {
  const GlimCumProblem* pr;
  std::vector<int32_t> est;      // estimated design columns
  std::vector<int32_t> estOf;    // column -> position among the slopes, or -1
  size_t nTheta = 0;
};

double fw_of(const GlimCumProblem& pr, size_t i) {
  return (pr.freq.empty() ? 1.0 : std::floor(pr.freq[i])) * (pr.weight.empty() ? 1.0 : pr.weight[i]);
}

double eta_of(const Fit& m, size_t i, const double* beta) {
  const GlimCumProblem& pr = *m.pr;
  double eta = pr.offset.empty() ? 0.0 : pr.offset[i];
  for (size_t k = pr.rowStart[i]; k < pr.rowStart[i + 1]; ++k) {
    const int32_t e = m.estOf[pr.cellCol[k]];
    if (e >= 0) eta += pr.cellVal[k] * beta[e];
  }
  return eta;
}

// An observation's level l, whether it has an upper and a lower cut point,
// F and f at them (F = 1, 0 beyond) and the level's probability.
struct Level {
  int32_t l;
  bool upper, lower;
  Cdf up, lo;
  double p;
};

Level level_of(const Fit& m, const std::vector<double>& par, size_t i, double eta) {
  const GlimCumProblem& pr = *m.pr;
  const size_t T = m.nTheta;
  Level v;
  v.l = pr.level[i];
  v.upper = v.l < static_cast<int32_t>(T);
  v.lower = v.l > 0;
  v.up = v.upper ? cdf(pr.link, par[static_cast<size_t>(v.l)] + eta) : Cdf{1, 0, 0};
  v.lo = v.lower ? cdf(pr.link, par[static_cast<size_t>(v.l) - 1] + eta) : Cdf{0, 0, 0};
  v.p = level_prob(pr.link, par.data(), T, eta, static_cast<size_t>(v.l));
  return v;
}

// Log-likelihood at par = (theta, beta); -kHuge when it cannot be formed.
// With g and h (packed, lower) also the gradient and the Hessian of the
// negative log-likelihood.
double evaluate(const Fit& m, const std::vector<double>& par, std::vector<double>* g, std::vector<double>* h) {
  const GlimCumProblem& pr = *m.pr;
  const size_t T = m.nTheta, q = par.size();
  for (size_t j = 1; j < T; ++j)
    if (!(par[j] > par[j - 1])) return -kHuge;
  if (g != nullptr) {
    g->assign(q, 0.0);
    h->assign(q * (q + 1) / 2, 0.0);
  }
  const double phi2 = pr.scale * pr.scale;
  const double* beta = par.data() + T;
  double ll = 0;
  std::vector<int32_t> cols;
  std::vector<double> vals;
  auto H = [&](size_t r, size_t c) -> double& {
    if (r < c) std::swap(r, c);
    return (*h)[r * (r + 1) / 2 + c];
  };
  for (size_t i = 0; i < static_cast<size_t>(pr.n); ++i) {
    const double fw = fw_of(pr, i);
    if (!(fw > 0)) continue;
    const double eta = eta_of(m, i, beta);
    const Level lv = level_of(m, par, i, eta);
    const int32_t l = lv.l;
    const bool hasUpper = lv.upper, hasLower = lv.lower;
    const Cdf& up = lv.up;
    const Cdf& lo = lv.lo;
    const double p = lv.p;
    if (!(p > 0)) return -kHuge;
    const double c = fw / phi2;
    ll += c * std::log(p);
    if (g == nullptr) continue;
    // Derivatives of log p by the upper and lower arguments.
    const double du = up.f / p, dl = -lo.f / p;
    const double duu = up.fp / p - du * du, dll = -lo.fp / p - dl * dl, dul = -du * dl;
    // Arguments: the upper (theta_l), the lower (theta_{l-1}), and every
    // slope through both.
    cols.clear();
    vals.clear();
    for (size_t k = pr.rowStart[i]; k < pr.rowStart[i + 1]; ++k) {
      const int32_t e = m.estOf[pr.cellCol[k]];
      if (e >= 0) {
        cols.push_back(static_cast<int32_t>(T) + e);
        vals.push_back(pr.cellVal[k]);
      }
    }
    const double ds = du + dl;                 // d log p / d eta
    const double dss = duu + dll + 2 * dul;    // d2 log p / d eta2
    if (hasUpper) (*g)[l] -= c * du;
    if (hasLower) (*g)[l - 1] -= c * dl;
    if (hasUpper) H(l, l) -= c * duu;
    if (hasLower) H(l - 1, l - 1) -= c * dll;
    if (hasUpper && hasLower) H(l, l - 1) -= c * dul;
    for (size_t a = 0; a < cols.size(); ++a) {
      (*g)[cols[a]] -= c * ds * vals[a];
      if (hasUpper) H(cols[a], l) -= c * (duu + dul) * vals[a];
      if (hasLower) H(cols[a], l - 1) -= c * (dll + dul) * vals[a];
      for (size_t b = 0; b <= a; ++b) H(cols[a], cols[b]) -= c * dss * vals[a] * vals[b];
    }
  }
  // An intercept held fixed: no gradient, a unit pivot of its own, so that
  // Newton steps leave it where it is.
  if (g != nullptr && pr.fixedTheta >= 0 && static_cast<size_t>(pr.fixedTheta) < T) {
    const size_t j = static_cast<size_t>(pr.fixedTheta);
    (*g)[j] = 0;
    for (size_t k = 0; k < q; ++k) H(j, k) = 0;
    H(j, j) = 1;
  }
  return ll;
}

// Expected information (packed, lower) at par = (theta, beta): per
// observation fw / phi^2 times sum over the levels of dp dp' / p, with p the
// level's probability and dp its gradient; the intercepts enter through the
// densities d_j at theta_j + eta, the slopes through (d_l - d_{l-1}) x.
// False when a probability is not positive.
bool expected_information(const Fit& m, const std::vector<double>& par, std::vector<double>* h) {
  const GlimCumProblem& pr = *m.pr;
  const size_t T = m.nTheta, q = par.size();
  h->assign(q * (q + 1) / 2, 0.0);
  const double phi2 = pr.scale * pr.scale;
  const double* beta = par.data() + T;
  std::vector<double> d(T + 2), dp(q);
  std::vector<std::pair<size_t, double>> cells;
  for (size_t i = 0; i < static_cast<size_t>(pr.n); ++i) {
    const double fw = fw_of(pr, i);
    if (!(fw > 0)) continue;
    const double eta = eta_of(m, i, beta);
    // The densities at the cut points, 0 beyond the first and the last.
    d[0] = 0;
    for (size_t j = 0; j < T; ++j) d[j + 1] = cdf(pr.link, par[j] + eta).f;
    d[T + 1] = 0;
    cells.clear();
    for (size_t k = pr.rowStart[i]; k < pr.rowStart[i + 1]; ++k) {
      const int32_t e = m.estOf[pr.cellCol[k]];
      if (e >= 0) cells.emplace_back(T + static_cast<size_t>(e), pr.cellVal[k]);
    }
    const double c = fw / phi2;
    for (size_t l = 0; l <= T; ++l) {
      const double p = level_prob(pr.link, par.data(), T, eta, l);
      if (!(p > 0)) return false;
      std::fill(dp.begin(), dp.end(), 0.0);
      if (l < T) dp[l] += d[l + 1];
      if (l > 0) dp[l - 1] -= d[l];
      for (const auto& [col, x] : cells) dp[col] += (d[l + 1] - d[l]) * x;
      for (size_t a = 0; a < q; ++a) {
        if (dp[a] == 0) continue;
        for (size_t b = 0; b <= a; ++b) (*h)[a * (a + 1) / 2 + b] += c * dp[a] * dp[b] / p;
      }
    }
  }
  return true;
}

// The crossproduct of the observations' scores w / phi^2 d log p (packed,
// lower; f times each).
std::vector<double> score_crossprod(const Fit& m, const std::vector<double>& par) {
  const GlimCumProblem& pr = *m.pr;
  const size_t T = m.nTheta, q = par.size();
  std::vector<double> B(q * (q + 1) / 2, 0.0), s(q);
  const double phi2 = pr.scale * pr.scale;
  const double* beta = par.data() + T;
  for (size_t i = 0; i < static_cast<size_t>(pr.n); ++i) {
    const double f = pr.freq.empty() ? 1.0 : std::floor(pr.freq[i]);
    const double w = pr.weight.empty() ? 1.0 : pr.weight[i];
    if (!(f > 0) || !(w > 0)) continue;
    const Level lv = level_of(m, par, i, eta_of(m, i, beta));
    const double p = lv.p;
    if (!(p > 0)) continue;
    const double c = w / phi2;
    const Cdf& up = lv.up;
    const Cdf& lo = lv.lo;
    std::fill(s.begin(), s.end(), 0.0);
    if (lv.upper) s[static_cast<size_t>(lv.l)] += c * up.f / p;
    if (lv.lower) s[static_cast<size_t>(lv.l) - 1] -= c * lo.f / p;
    for (size_t k = pr.rowStart[i]; k < pr.rowStart[i + 1]; ++k) {
      const int32_t e = m.estOf[pr.cellCol[k]];
      if (e >= 0) s[T + static_cast<size_t>(e)] += c * (up.f - lo.f) / p * pr.cellVal[k];
    }
    for (size_t a = 0; a < q; ++a)
      for (size_t b = 0; b <= a; ++b) B[a * (a + 1) / 2 + b] += f * s[a] * s[b];
  }
  return B;
}

// Solves the packed positive definite system h x = g (Cholesky); false when
// h is not positive definite. inv receives the inverse when not null.
bool solve(std::vector<double> h, size_t n, const std::vector<double>& g, std::vector<double>* x,
           std::vector<double>* inv) {
  for (size_t j = 0; j < n; ++j) {
    const double diag = h[j * (j + 1) / 2 + j];
    double s = diag;
    for (size_t k = 0; k < j; ++k) s -= h[j * (j + 1) / 2 + k] * h[j * (j + 1) / 2 + k];
    // Each pivot against its own diagonal: a covariate in tiny or huge
    // units is no more singular than the same one rescaled.
    if (!(diag > 0) || !(s > 1e-12 * diag)) return false;
    const double d = std::sqrt(s);
    h[j * (j + 1) / 2 + j] = d;
    for (size_t i = j + 1; i < n; ++i) {
      double t = h[i * (i + 1) / 2 + j];
      for (size_t k = 0; k < j; ++k) t -= h[i * (i + 1) / 2 + k] * h[j * (j + 1) / 2 + k];
      h[i * (i + 1) / 2 + j] = t / d;
    }
  }
  auto back = [&](std::vector<double> col) {
    for (size_t i = 0; i < n; ++i) {
      double t = col[i];
      for (size_t k = 0; k < i; ++k) t -= h[i * (i + 1) / 2 + k] * col[k];
      col[i] = t / h[i * (i + 1) / 2 + i];
    }
    for (size_t i = n; i-- > 0;) {
      double t = col[i];
      for (size_t k = i + 1; k < n; ++k) t -= h[k * (k + 1) / 2 + i] * col[k];
      col[i] = t / h[i * (i + 1) / 2 + i];
    }
    return col;
  };
  if (x != nullptr) *x = back(g);
  if (inv != nullptr) {
    inv->assign(n * n, 0.0);
    for (size_t c = 0; c < n; ++c) {
      std::vector<double> e(n, 0.0);
      e[c] = 1;
      const std::vector<double> col = back(e);
      for (size_t r = 0; r < n; ++r) (*inv)[r * n + c] = col[r];
    }
  }
  return true;
}


}  // namespace

void glim_cum_cdf(int32_t link, double z, double* F, double* f) {
  const Cdf c = cdf(link, z);
  *F = c.F;
  *f = c.f;
}

std::vector<double> glim_cum_start_intercepts(const GlimCumProblem& pr) {
  const size_t L = static_cast<size_t>(std::max(1, pr.levels)), n = static_cast<size_t>(std::max(0, pr.n));
  std::vector<double> counts(L, 0.0), theta(L - 1, 0.0);
  double total = 0, offset = 0;
  for (size_t i = 0; i < n; ++i) {
    const double f = pr.freq.empty() ? 1.0 : std::floor(pr.freq[i]);
    if (f > 0 && pr.level[i] >= 0 && static_cast<size_t>(pr.level[i]) < L) {
      counts[static_cast<size_t>(pr.level[i])] += f;
      total += f;
    }
    if (!pr.offset.empty()) offset += pr.offset[i];
  }
  if (n > 0) offset /= static_cast<double>(n);
  double cum = 0;
  for (size_t j = 0; j + 1 < L && total > 0; ++j) {
    cum += counts[j];
    double q = cum / total;
    if (q < 1.110223024625157e-13) q = 0.0001;
    else if (q > 1 - 1.110223024625157e-13) q = 0.9999;
    theta[j] = quantile(pr.link, q) - offset;
    // A level without frequency would repeat the intercept below it.
    if (j > 0 && theta[j] <= theta[j - 1]) theta[j] = theta[j - 1] + 1e-3;
  }
  return theta;
}

std::vector<double> glim_cum_probs(int32_t link, const std::vector<double>& theta, double eta) {
  std::vector<double> p(theta.size() + 1);
  for (size_t l = 0; l < p.size(); ++l) p[l] = level_prob(link, theta.data(), theta.size(), eta, l);
  return p;
}

namespace {

// The fit of a problem whose design columns are those of the caller's
// problem standardized by `columns` (GlimStandard, per column; empty: as
// they are); its parameters are the standardized ones, whose map to the
// columns' own scale it leaves in *toRaw. Starting and initial values are
// given on the columns' own scale.
void fit_cumulative(const GlimCumProblem& pr, const GlimStandard& columns, GlimStandard* toRaw, GlimCumResult& res) {
  Fit m;
  m.pr = &pr;
  const size_t T = static_cast<size_t>(pr.levels > 1 ? pr.levels - 1 : 0);
  m.nTheta = T;
  {
    std::vector<double> freq(static_cast<size_t>(pr.n));
    for (size_t i = 0; i < freq.size(); ++i) freq[i] = pr.freq.empty() ? 1.0 : std::floor(pr.freq[i]);
    const GlimRows rows{static_cast<size_t>(pr.n), pr.rowStart.data(), pr.cellCol.data(), pr.cellVal.data()};
    res.aliased = glim_aliased_columns(rows, freq.data(), pr.weight.empty() ? nullptr : pr.weight.data(), pr.p, true,
                                       pr.singular);
  }
  m.estOf.assign(static_cast<size_t>(pr.p), -1);
  for (int32_t c = 0; c < pr.p; ++c)
    if (res.aliased[c] == 0) {
      m.estOf[c] = static_cast<int32_t>(m.est.size());
      m.est.push_back(c);
    }
  const size_t q = T + m.est.size();
  *toRaw = glim_parameter_standard(columns, m.est, T, -1);
  // Start: intercepts from the marginal cumulative proportions, slopes 0.
  std::vector<double> counts(static_cast<size_t>(pr.levels), 0.0);
  for (size_t i = 0; i < static_cast<size_t>(pr.n); ++i) {
    const double fw = fw_of(pr, i);
    if (fw > 0) counts[pr.level[i]] += fw;
    res.freqSum += pr.freq.empty() ? 1.0 : std::max(0.0, std::floor(pr.freq[i]));
  }
  double total = 0, cum = 0;
  for (double c : counts) total += c;
  std::vector<double> par(q, 0.0);
  const double mean = pr.offset.empty() ? 0.0 : [&] {
    double s = 0;
    for (double o : pr.offset) s += o;
    return s / pr.n;
  }();
  for (size_t j = 0; j < T; ++j) {
    cum += counts[j];
    const double pj = std::min(std::max(cum / total, 1e-4), 0.9999);
    par[j] = quantile(pr.link, pj) - mean;
    if (j > 0 && par[j] <= par[j - 1]) par[j] = par[j - 1] + 1e-3;
  }
  // Starting values given (intercepts, then every design column), and an
  // intercept held at its value, the others moved to keep their order.
  if (pr.start.size() == T + static_cast<size_t>(pr.p)) {
    // Starting values where the likelihood can be evaluated there (else
    // those of the proportions: a refit whose offset moved far from the
    // last one's).
    std::vector<double> raw(q), given(q);
    for (size_t j = 0; j < T; ++j) raw[j] = pr.start[j];
    for (size_t e = 0; e < m.est.size(); ++e) raw[T + e] = pr.start[T + static_cast<size_t>(m.est[e])];
    toRaw->apply(raw.data(), given.data(), q);
    if (evaluate(m, given, nullptr, nullptr) > -kHuge) par = given;
  }
  if (pr.initial.size() == T + static_cast<size_t>(pr.p)) {
    std::vector<double> raw(q);
    toRaw->unapply(par.data(), raw.data(), q);
    for (size_t j = 0; j < T; ++j)
      if (std::isfinite(pr.initial[j])) raw[j] = pr.initial[j];
    for (size_t e = 0; e < m.est.size(); ++e) {
      const double v = pr.initial[T + static_cast<size_t>(m.est[e])];
      if (std::isfinite(v)) raw[T + e] = v;
    }
    toRaw->apply(raw.data(), par.data(), q);
  }
  if (pr.fixedTheta >= 0 && static_cast<size_t>(pr.fixedTheta) < T) {
    const size_t j = static_cast<size_t>(pr.fixedTheta);
    par[j] = pr.fixedValue;
    for (size_t i = j + 1; i < T; ++i)
      if (par[i] <= par[i - 1]) par[i] = par[i - 1] + 1e-3 * std::max(1.0, std::fabs(par[i - 1]));
    for (size_t i = j; i-- > 0;)
      if (par[i] >= par[i + 1]) par[i] = par[i + 1] - 1e-3 * std::max(1.0, std::fabs(par[i + 1]));
  }
  res.df = static_cast<int64_t>(res.freqSum) - static_cast<int64_t>(q);
  std::vector<double> g, h, step;
  double ll = evaluate(m, par, &g, &h);
  if (ll <= -kHuge) {
    res.status = 6;
    return;
  }
  // Newton-Raphson with step halving; converged when no standardized
  // parameter changes by more than the tolerance (relatively when it is at
  // least 2^-7), then full steps while they shrink the gradient.
  const GlimStandard standard;
  auto record = [&](int iteration) {
    GlimCumIter h{iteration, ll, std::vector<double>(T + static_cast<size_t>(pr.p), 0.0)};
    for (size_t j = 0; j < T; ++j) h.parms[j] = par[j];
    for (size_t e = 0; e < m.est.size(); ++e) h.parms[T + static_cast<size_t>(m.est[e])] = par[T + e];
    res.history.push_back(std::move(h));
  };
  record(0);
  bool converged = false;
  int it = 0;
  for (; it < std::max(1, pr.maxIter) && !converged; ++it) {
    // Fisher scoring for the first SCORING= steps.
    if (it < pr.scoring && pr.fixedTheta < 0 && !expected_information(m, par, &h)) {
      res.status = 6;
      res.iterations = it;
      return;
    }
    if (!solve(h, q, g, &step, nullptr)) {
      // No step from here: the fit stops at this iterate.
      res.status = 4;
      break;
    }
    double lambda = 1;
    std::vector<double> trial(q);
    double llNew = -kHuge;
    for (int half = 0; half < 60; ++half, lambda /= 2) {
      for (size_t k = 0; k < q; ++k) trial[k] = par[k] - lambda * step[k];
      llNew = evaluate(m, trial, nullptr, nullptr);
      if (llNew > -kHuge && llNew >= ll - 1e-12 * std::fabs(ll)) break;
    }
    if (!(llNew > -kHuge)) {
      res.status = 6;
      res.iterations = it + 1;
      return;
    }
    std::vector<double> delta(q);
    for (size_t k = 0; k < q; ++k) delta[k] = trial[k] - par[k];
    converged = glim_params_converged(standard, trial.data(), delta.data(), q, pr.converge);
    par = trial;
    ll = evaluate(m, par, &g, &h);
    record(it + 1);
  }
  res.iterations = it;
  if (!converged && res.status == 0) res.status = 1;
  double gnorm = kHuge;
  for (int polish = 0; polish < 6 && converged; ++polish) {
    double norm = 0;
    for (double v : g) norm += v * v;
    if (!(norm < gnorm) || norm == 0 || !solve(h, q, g, &step, nullptr)) break;
    gnorm = norm;
    std::vector<double> trial(q), gt, ht;
    for (size_t k = 0; k < q; ++k) trial[k] = par[k] - step[k];
    const double llt = evaluate(m, trial, &gt, &ht);
    if (!(llt > -kHuge)) break;
    double tnorm = 0;
    for (double v : gt) tnorm += v * v;
    if (!(tnorm < norm)) break;
    par = trial;
    g = gt;
    h = ht;
    ll = llt;
  }
  // The estimates (of a fit that stopped: its last iterate), the
  // log-likelihood, gradient and Hessian there; a converged fit whose
  // information there is not positive definite fails.
  res.logLik = ll;
  res.lastGrad = g;
  res.lastHess = h;
  res.theta.assign(par.begin(), par.begin() + static_cast<long>(T));
  res.thetaSe.assign(T, 0.0);
  res.beta.assign(static_cast<size_t>(pr.p), 0.0);
  res.se.assign(static_cast<size_t>(pr.p), 0.0);
  for (size_t e = 0; e < m.est.size(); ++e) res.beta[m.est[e]] = par[T + e];
  std::vector<double> inv;
  bool invertible = solve(h, q, g, nullptr, &inv);
  if (invertible) {
    for (size_t r = 0; r < q; ++r)
      for (size_t c = 0; c < q; ++c) res.gradientCriterion += g[r] * inv[r * q + c] * g[c];
    res.gradientCriterion /= ll == 0 ? 1.0 : std::fabs(ll);
  }
  // EXPECTED: the covariance from the expected information; EMPIRICAL: the
  // sandwich of the inverse information (observed, or expected) with the
  // scores' crossproducts.
  if (invertible && pr.expected) {
    std::vector<double> he;
    invertible = expected_information(m, par, &he) && solve(he, q, g, nullptr, &inv);
  }
  if (!invertible) {
    // The last iterate of a fit that stopped keeps its estimates without
    // standard errors.
    if (res.status == 0) res.status = 4;
    return;
  }
  if (pr.robust) inv = glim_sandwich(inv, score_crossprod(m, par), q);
  for (size_t j = 0; j < T; ++j) res.thetaSe[j] = std::sqrt(inv[j * q + j]);
  const size_t full = T + static_cast<size_t>(pr.p);
  std::vector<size_t> at(q);
  for (size_t j = 0; j < T; ++j) at[j] = j;
  for (size_t e = 0; e < m.est.size(); ++e) at[T + e] = T + static_cast<size_t>(m.est[e]);
  res.cov.assign(full * full, 0.0);
  for (size_t r = 0; r < q; ++r)
    for (size_t c = 0; c < q; ++c) res.cov[at[r] * full + at[c]] = inv[r * q + c];
  for (size_t e = 0; e < m.est.size(); ++e) res.se[m.est[e]] = std::sqrt(inv[(T + e) * q + T + e]);
}

}  // namespace

GlimCumResult glim_fit_cumulative(const GlimCumProblem& pr) {
  GlimCumResult res;
  // The fit works on the standardized columns: centred (the intercepts
  // take the centring) unless an intercept is held at a value on the
  // columns' own scale, and scaled.
  const size_t T = static_cast<size_t>(pr.levels > 1 ? pr.levels - 1 : 0), p = static_cast<size_t>(pr.p);
  GlimStandard columns, toRaw;
  const GlimCumProblem* use = &pr;
  GlimCumProblem scaled;
  if (pr.columnKind.size() == p && pr.rowStart.size() == static_cast<size_t>(pr.n) + 1) {
    const GlimRows rows{static_cast<size_t>(pr.n), pr.rowStart.data(), pr.cellCol.data(), pr.cellVal.data()};
    columns = glim_column_standard(rows, pr.columnKind, -1, pr.fixedTheta >= 0 ? 0 : std::max<size_t>(T, 1), false);
    if (!columns.identity()) {
      scaled = pr;
      glim_standard_rows(rows, columns, &scaled.rowStart, &scaled.cellCol, &scaled.cellVal);
      use = &scaled;
    }
  }
  fit_cumulative(*use, columns, &toRaw, res);
  if (toRaw.identity()) return res;
  // The results on the columns' own scale.
  std::vector<int32_t> est;
  for (size_t c = 0; c < res.aliased.size(); ++c)
    if (res.aliased[c] == 0) est.push_back(static_cast<int32_t>(c));
  const size_t q = T + est.size(), full = T + p;
  std::vector<size_t> at(q);
  for (size_t j = 0; j < T; ++j) at[j] = j;
  for (size_t e = 0; e < est.size(); ++e) at[T + e] = T + static_cast<size_t>(est[e]);
  std::vector<double> v(q), w(q);
  for (GlimCumIter& it : res.history) {
    if (it.parms.size() != full) continue;
    for (size_t k = 0; k < q; ++k) v[k] = it.parms[at[k]];
    toRaw.unapply(v.data(), w.data(), q);
    for (size_t k = 0; k < q; ++k) it.parms[at[k]] = w[k];
  }
  if (res.theta.size() == T && res.beta.size() == p) {
    for (size_t k = 0; k < q; ++k) v[k] = k < T ? res.theta[k] : res.beta[static_cast<size_t>(est[k - T])];
    toRaw.unapply(v.data(), w.data(), q);
    for (size_t k = 0; k < q; ++k) (k < T ? res.theta[k] : res.beta[static_cast<size_t>(est[k - T])]) = w[k];
  }
  if (res.cov.size() == full * full) {
    std::vector<double> c(q * q);
    for (size_t r = 0; r < q; ++r)
      for (size_t k = 0; k < q; ++k) c[r * q + k] = res.cov[at[r] * full + at[k]];
    res.standardCov = GlimStandardCov{toRaw, at, c};
    toRaw.covariance(c.data(), q);
    for (size_t r = 0; r < q; ++r)
      for (size_t k = 0; k < q; ++k) res.cov[at[r] * full + at[k]] = c[r * q + k];
    for (size_t j = 0; j < T && j < res.thetaSe.size(); ++j) res.thetaSe[j] = std::sqrt(c[j * q + j]);
    for (size_t e = 0; e < est.size(); ++e) res.se[static_cast<size_t>(est[e])] = std::sqrt(c[(T + e) * q + T + e]);
  }
  if (res.lastGrad.size() == q && res.lastHess.size() == q * (q + 1) / 2)
    toRaw.derivatives(res.lastGrad.data(), res.lastHess.data(), q);
  return res;
}

struct GlimCumLikelihood::Impl {
  GlimCumProblem pr;  // with its columns standardized
  Fit m;
  GlimStandard toRaw;
  std::vector<double> par;
};

GlimCumLikelihood::GlimCumLikelihood(const GlimCumProblem& problem, const std::vector<int8_t>& aliased)
    : impl_(new Impl) {
  Impl& d = *impl_;
  d.pr = problem;
  d.pr.fixedTheta = -1;
  const size_t T = static_cast<size_t>(problem.levels > 1 ? problem.levels - 1 : 0), p = static_cast<size_t>(problem.p);
  GlimStandard columns;
  if (problem.columnKind.size() == p && problem.rowStart.size() == static_cast<size_t>(problem.n) + 1) {
    const GlimRows rows{static_cast<size_t>(problem.n), problem.rowStart.data(), problem.cellCol.data(),
                        problem.cellVal.data()};
    columns = glim_column_standard(rows, problem.columnKind, -1, std::max<size_t>(T, 1), false);
    if (!columns.identity()) glim_standard_rows(rows, columns, &d.pr.rowStart, &d.pr.cellCol, &d.pr.cellVal);
  }
  d.m.pr = &d.pr;
  d.m.nTheta = T;
  d.m.estOf.assign(p, -1);
  for (size_t c = 0; c < p && c < aliased.size(); ++c)
    if (aliased[c] == 0) {
      d.m.estOf[c] = static_cast<int32_t>(d.m.est.size());
      d.m.est.push_back(static_cast<int32_t>(c));
    }
  d.toRaw = glim_parameter_standard(columns, d.m.est, T, -1);
  d.par.resize(size());
}

GlimCumLikelihood::~GlimCumLikelihood() = default;

size_t GlimCumLikelihood::size() const { return impl_->m.nTheta + impl_->m.est.size(); }

double GlimCumLikelihood::objective(const double* x) {
  Impl& d = *impl_;
  d.par.assign(x, x + size());
  const double ll = evaluate(d.m, d.par, nullptr, nullptr);
  return ll <= -kHuge || !std::isfinite(ll) ? kHuge : -ll;
}

bool GlimCumLikelihood::derivatives(const double* x, bool expected, double* g, double* h) {
  Impl& d = *impl_;
  const size_t n = size();
  d.par.assign(x, x + n);
  std::vector<double> gv, hv;
  const double ll = evaluate(d.m, d.par, &gv, &hv);
  if (ll <= -kHuge || !std::isfinite(ll)) return false;
  if (expected && !expected_information(d.m, d.par, &hv)) return false;
  std::copy(gv.begin(), gv.end(), g);
  std::copy(hv.begin(), hv.end(), h);
  return true;
}

void GlimCumLikelihood::point(const std::vector<double>& theta, const std::vector<double>& beta, double* x) const {
  const Impl& d = *impl_;
  const size_t T = d.m.nTheta, n = size();
  std::vector<double> raw(n);
  for (size_t j = 0; j < T; ++j) raw[j] = theta[j];
  for (size_t e = 0; e < d.m.est.size(); ++e) raw[T + e] = beta[static_cast<size_t>(d.m.est[e])];
  d.toRaw.apply(raw.data(), x, n);
}

void GlimCumLikelihood::parameters(const double* x, std::vector<double>* out) const {
  const Impl& d = *impl_;
  const size_t T = d.m.nTheta, n = size();
  std::vector<double> raw(n);
  d.toRaw.unapply(x, raw.data(), n);
  out->assign(T + static_cast<size_t>(d.pr.p), 0.0);
  for (size_t j = 0; j < T; ++j) (*out)[j] = raw[j];
  for (size_t e = 0; e < d.m.est.size(); ++e) (*out)[T + static_cast<size_t>(d.m.est[e])] = raw[T + e];
}

void GlimCumLikelihood::direction(size_t j, double* l) const {
  const Impl& d = *impl_;
  const size_t T = d.m.nTheta, n = size();
  std::fill(l, l + n, 0.0);
  if (j < T) {
    l[j] = 1;
  } else {
    const int32_t e = d.m.estOf[j - T];
    if (e < 0) return;
    l[T + static_cast<size_t>(e)] = 1;
  }
  d.toRaw.unapply_transposed(l, n);
}
