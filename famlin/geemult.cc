// The GEE fit of a multinomial (ordinal) response under the independent
// working structure. An observation of level c contributes the residuals
// I(c = j) - p_j and the derivative rows dp_j / dparameters of its first
// L - 1 levels; their multinomial covariance V = diag(p) - p p' is removed
// by V^-1/2, so that the update is a Fisher-scoring step of the estimating
// equations sum D'V^-1 r. The model-based covariance is the inverse of
// sum D'V^-1 D, the empirical one its sandwich with the crossproducts of
// the clusters' sums of D'V^-1 r.
#include <algorithm>
#include <cmath>

#include "famlin/geecore.h"
#include "famlin/glimcum.h"
#include "numeric/zeigen2.h"
#include "numeric/zmchol.h"

namespace {

constexpr double kSmall = 1.1102230246251565e-13;

class CumFit {
 public:
  explicit CumFit(const GeeCumProblem& p) : p_(p), pr_(*p.cum) {
    m_ = static_cast<size_t>(std::max(1, pr_.levels - 1));
    q_ = m_ + p.est.size();
    estOf_.assign(static_cast<size_t>(pr_.p), -1);
    for (size_t k = 0; k < p.est.size(); ++k) estOf_[static_cast<size_t>(p.est[k])] = static_cast<int32_t>(m_ + k);
    // The parametrization of the convergence test, over the records of
    // the clusters.
    if (pr_.columnKind.size() == static_cast<size_t>(pr_.p)) {
      std::vector<char> use(pr_.rowStart.size() > 0 ? pr_.rowStart.size() - 1 : 0, 0);
      for (int32_t r : p.rec)
        if (r >= 0 && static_cast<size_t>(r) < use.size()) use[static_cast<size_t>(r)] = 1;
      standard_ = glim_standard(pr_.rowStart, pr_.cellCol, pr_.cellVal, use, pr_.columnKind, -1, p.est, m_);
    }
  }
  GeeResult run();

 private:
  // The observation i at the parameters: residuals r (m) and derivative
  // rows D (m x q) of its level indicators, times the square root of its
  // weight, and its category probabilities p (L). Returns false when the
  // intercepts do not increase.
  bool observation(size_t i, std::vector<double>& r, std::vector<double>& D, std::vector<double>& p) const;
  // 0: the parameters moved (-1: converged); 1: no step this iteration;
  // 2: the information is not positive definite; other: the eigen routine's
  // result.
  int update();
  void covariance();
  bool converged(const std::vector<double>& delta) const;

  const GeeCumProblem& p_;
  const GlimCumProblem& pr_;
  size_t m_ = 1, q_ = 0;
  std::vector<int32_t> estOf_;
  std::vector<double> par_;
  GlimStandard standard_;  // the parametrization of the convergence test
  GeeResult res_;
};

bool CumFit::observation(size_t i, std::vector<double>& r, std::vector<double>& D, std::vector<double>& p) const {
  const size_t m = m_, q = q_;
  double eta = pr_.offset.empty() ? 0.0 : pr_.offset[i];
  for (size_t k = pr_.rowStart[i]; k < pr_.rowStart[i + 1]; ++k) {
    const int32_t e = estOf_[static_cast<size_t>(pr_.cellCol[k])];
    if (e >= 0) eta += pr_.cellVal[k] * par_[static_cast<size_t>(e)];
  }
  for (size_t j = 1; j < m; ++j)
    if (!(par_[j] > par_[j - 1])) return false;
  const double s = std::sqrt(pr_.weight.empty() ? 1.0 : std::max(0.0, pr_.weight[i]));
  const size_t c = static_cast<size_t>(pr_.level[i]);
  std::vector<double> dens(m);
  double below = 0;
  for (size_t j = 0; j < m; ++j) {
    double F = 0;
    glim_cum_cdf(pr_.link, par_[j] + eta, &F, &dens[j]);
    p[j] = F - below;
    below = F;
  }
  p[m] = 1 - below;
  std::fill(D.begin(), D.end(), 0.0);
  for (size_t j = 0; j < m; ++j) {
    r[j] = s * ((j == c ? 1.0 : 0.0) - p[j]);
    double* d = &D[j * q];
    // p_j = F_j - F_{j-1}: its derivatives by the intercepts and the slopes.
    d[j] = s * dens[j];
    if (j > 0) d[j - 1] = -s * dens[j - 1];
    const double slope = s * (dens[j] - (j > 0 ? dens[j - 1] : 0.0));
    for (size_t k = pr_.rowStart[i]; k < pr_.rowStart[i + 1]; ++k) {
      const int32_t e = estOf_[static_cast<size_t>(pr_.cellCol[k])];
      if (e >= 0) d[e] += slope * pr_.cellVal[k];
    }
  }
  return true;
}

int CumFit::update() {
  const size_t m = m_, q = q_, nc = p_.clusterStart.size() - 1;
  std::vector<double> I(q * q, 0.0), s(q, 0.0), r(m), D(m * q), p(m + 1), V(m * (m + 1) / 2), values(m), vec(m * m),
      work(9 * m + 9), W(m * m), e(m), Dw(m * q);
  for (size_t c = 0; c < nc; ++c) {
    for (size_t k = p_.clusterStart[c]; k < p_.clusterStart[c + 1]; ++k) {
      const size_t i = static_cast<size_t>(p_.rec[k]);
      const double f = pr_.freq.empty() ? 1.0 : std::floor(pr_.freq[i]);
      if (!observation(i, r, D, p)) return 1;
      for (size_t j = 0, t = 0; j < m; ++j)
        for (size_t l = 0; l <= j; ++l) V[t++] = j == l ? p[j] * (1 - p[j]) : -p[j] * p[l];
      const int mi = static_cast<int>(m);
      const int rc = zeigen2(mi, V.data(), values.data(), mi, vec.data(), work.data());
      if (rc != 0) return rc;
      for (double v : values)
        if (!(v > kSmall)) return 1;
      // W = V^-1/2 = sum over the eigenpairs of v v' / sqrt(lambda).
      std::fill(W.begin(), W.end(), 0.0);
      for (size_t t = 0; t < m; ++t) {
        const double w = 1 / std::sqrt(values[t]);
        for (size_t j = 0; j < m; ++j)
          for (size_t l = 0; l < m; ++l) W[j * m + l] += w * vec[t * m + j] * vec[t * m + l];
      }
      std::fill(Dw.begin(), Dw.end(), 0.0);
      for (size_t j = 0; j < m; ++j) {
        e[j] = 0;
        for (size_t l = 0; l < m; ++l) {
          e[j] += W[j * m + l] * r[l];
          for (size_t a = 0; a < q; ++a) Dw[j * q + a] += W[j * m + l] * D[l * q + a];
        }
      }
      for (size_t j = 0; j < m; ++j)
        for (size_t a = 0; a < q; ++a) {
          s[a] += f * Dw[j * q + a] * e[j];
          for (size_t b = 0; b <= a; ++b) I[a * q + b] += f * Dw[j * q + a] * Dw[j * q + b];
        }
    }
  }
  for (size_t a = 0; a < q; ++a)
    for (size_t b = 0; b < a; ++b) I[b * q + a] = I[a * q + b];
  // delta = I^-1 s by the sweep, every pivot swept; in a constrained fit
  // with the rows C, delta = C' (C I C')^-1 C s.
  std::vector<double> delta(q, 0.0);
  double conv = 0;
  if (p_.refitRows > 0) {
    const size_t r = static_cast<size_t>(p_.refitRows);
    const double* C = p_.refit.data();
    std::vector<double> W(r * r, 0.0), t(r, 0.0), dr(r, 0.0);
    for (size_t i = 0; i < r; ++i) {
      for (size_t b = 0; b < q; ++b) t[i] += C[i * q + b] * s[b];
      for (size_t j = 0; j < r; ++j)
        for (size_t a = 0; a < q; ++a)
          for (size_t b = 0; b < q; ++b) W[i * r + j] += C[i * q + a] * I[a * q + b] * C[j * q + b];
    }
    if (gee_ginv(W, r, p_.singular) != static_cast<int>(r)) return 2;
    for (size_t i = 0; i < r; ++i) {
      if (!(W[i * r + i] > 0)) return 2;
      for (size_t j = 0; j < r; ++j) dr[i] += W[i * r + j] * t[j];
      conv += t[i] * dr[i];
    }
    for (size_t a = 0; a < q; ++a)
      for (size_t i = 0; i < r; ++i) delta[a] += C[i * q + a] * dr[i];
  } else {
    std::vector<double> Ii = I;
    if (gee_ginv(Ii, q, p_.singular) != static_cast<int>(q)) return 2;
    for (size_t a = 0; a < q; ++a) {
      if (!(Ii[a * q + a] > 0)) return 2;
      for (size_t b = 0; b < q; ++b) delta[a] += Ii[a * q + b] * s[b];
      conv += s[a] * delta[a];
    }
  }
  res_.relHessConv = conv;
  for (size_t a = 0; a < q; ++a) par_[a] += delta[a];
  return converged(delta) ? -1 : 0;
}

bool CumFit::converged(const std::vector<double>& delta) const {
  return glim_params_converged(standard_, par_.data(), delta.data(), q_, p_.converge);
}

void CumFit::covariance() {
  const size_t m = m_, q = q_, nc = p_.clusterStart.size() - 1;
  std::vector<double> A(q * q, 0.0), M(q * q, 0.0), g(q, 0.0), u(q), r(m), D(m * q), p(m + 1), R(m * (m + 1) / 2),
      x(m * q), z(m), work(m);
  std::vector<int> perm(m);
  size_t used = 0;
  for (size_t c = 0; c < nc; ++c) {
    if (p_.clusterStart[c + 1] == p_.clusterStart[c]) continue;
    ++used;
    std::fill(u.begin(), u.end(), 0.0);
    double f = 1;
    for (size_t k = p_.clusterStart[c]; k < p_.clusterStart[c + 1]; ++k) {
      const size_t i = static_cast<size_t>(p_.rec[k]);
      f = pr_.freq.empty() ? 1.0 : std::floor(pr_.freq[i]);
      if (!observation(i, r, D, p)) {
        res_.covFailed = true;
        return;
      }
      // Standardized indicators: residuals and rows divided by
      // sqrt(p_j (1 - p_j)) (a probability of 0 or 1 leaves the residual 0
      // and the row unscaled); their correlation -t_j t_l.
      std::vector<double> t(m, 1.0);
      for (size_t j = 0; j < m; ++j) {
        const bool inside = p[j] > 0 && p[j] < 1;
        const double sd = inside ? std::sqrt(p[j] * (1 - p[j])) : 1.0;
        if (inside) t[j] = std::sqrt(p[j] / (1 - p[j]));
        r[j] = inside ? r[j] / sd : 0.0;
        for (size_t a = 0; a < q; ++a) D[j * q + a] /= sd;
      }
      // R, packed, by the modified Cholesky factorization (an indefinite R
      // gains a diagonal that makes it positive definite): P R P' = L L'.
      for (size_t j = 0, k2 = 0; j < m; ++j)
        for (size_t l = 0; l <= j; ++l) R[k2++] = j == l ? 1.0 : -t[j] * t[l];
      zmchol(static_cast<int>(m), perm.data(), -1.0, -1.0, R.data(), nullptr, work.data());
      // x = L^-1 P D, z = L^-1 P r (forward substitution on the packed L).
      for (size_t j = 0; j < m; ++j) {
        const size_t pj = static_cast<size_t>(perm[j]);
        const double* Lj = &R[j * (j + 1) / 2];
        for (size_t a = 0; a < q; ++a) {
          double v = D[pj * q + a];
          for (size_t l = 0; l < j; ++l) v -= Lj[l] * x[l * q + a];
          x[j * q + a] = v / Lj[j];
        }
        double v = r[pj];
        for (size_t l = 0; l < j; ++l) v -= Lj[l] * z[l];
        z[j] = v / Lj[j];
      }
      for (size_t j = 0; j < m; ++j)
        for (size_t a = 0; a < q; ++a) {
          u[a] += x[j * q + a] * z[j];
          for (size_t b = 0; b <= a; ++b) A[a * q + b] += f * x[j * q + a] * x[j * q + b];
        }
    }
    for (size_t a = 0; a < q; ++a) {
      g[a] += f * u[a];
      for (size_t b = 0; b <= a; ++b) M[a * q + b] += f * u[a] * u[b];
    }
  }
  for (size_t a = 0; a < q; ++a)
    for (size_t b = 0; b < a; ++b) {
      A[b * q + a] = A[a * q + b];
      M[b * q + a] = M[a * q + b];
    }
  res_.phi = 1;
  res_.score = g;
  res_.info = A;
  res_.relHessConv = 0;
  std::vector<double> V0 = A;
  gee_ginv(V0, q, p_.singular);
  res_.step.assign(q, 0.0);
  for (size_t a = 0; a < q; ++a)
    for (size_t b = 0; b < q; ++b) res_.step[a] += V0[a * q + b] * g[b];
  const double phiM = p_.scaleGiven ? p_.scale * p_.scale : 1.0;
  gee_covariances(V0, M, q, phiM, used, res_);
}

GeeResult CumFit::run() {
  par_ = p_.start;
  par_.resize(q_, 0.0);
  if (p_.startFromData) {
    // The slopes 0, where the standardized intercepts are the intercepts.
    std::fill(par_.begin(), par_.end(), 0.0);
    const std::vector<double> theta = glim_cum_start_intercepts(pr_);
    std::copy_n(theta.begin(), std::min(theta.size(), m_), par_.begin());
  }
  res_.nClusters = static_cast<int32_t>(p_.clusterStart.size() - 1);
  res_.history.push_back({0, 0, 0, par_, {}});
  res_.status = 1;
  for (int32_t it = 1; it <= p_.maxIter; ++it) {
    res_.iterations = it;
    const std::vector<double> before = par_;
    const int rc = update();
    if (rc == 1) {
      // No step this iteration (intercepts not increasing, or a degenerate
      // multinomial covariance): the estimates stay.
      par_ = before;
      res_.history.push_back({it, res_.relHessConv, 0, par_, {}});
      continue;
    }
    if (rc > 0 || rc < -1) {
      par_ = before;
      res_.status = 2;
      res_.message = rc == 2 ? 508 : 0;
      break;
    }
    res_.history.push_back({it, res_.relHessConv, 0, par_, {}});
    if (rc < 0) {
      res_.status = 0;
      break;
    }
  }
  res_.beta = par_;
  if (res_.status != 2) covariance();
  return res_;
}

// The standardization of the slopes' design columns; *m receives the
// number of intercepts.
GlimStandard cum_columns(const GeeCumProblem& problem, size_t* m) {
  const GlimCumProblem& pr = *problem.cum;
  const size_t p = static_cast<size_t>(pr.p);
  *m = static_cast<size_t>(std::max(1, pr.levels - 1));
  GlimStandard columns;
  if (pr.columnKind.size() == p && pr.rowStart.size() > 1) {
    const GlimRows rows{pr.rowStart.size() - 1, pr.rowStart.data(), pr.cellCol.data(), pr.cellVal.data()};
    columns = glim_column_standard(rows, pr.columnKind, -1, *m, false);
  }
  return columns;
}

}  // namespace

// The intercepts take the centring.
GlimStandard gee_parameter_standard(const GeeCumProblem& problem) {
  size_t m = 0;
  const GlimStandard columns = cum_columns(problem, &m);
  return glim_parameter_standard(columns, problem.est, m, -1);
}

GeeResult gee_fit_cum(const GeeCumProblem& problem) {
  size_t m = 0;
  const GlimStandard columns = cum_columns(problem, &m);
  const GlimStandard toRaw = glim_parameter_standard(columns, problem.est, m, -1);
  return gee_run_standardized<CumFit>(problem, &GeeCumProblem::cum, columns, toRaw, m + problem.est.size());
}
