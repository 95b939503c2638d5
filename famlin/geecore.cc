// The GEE fit of a univariate response. Every step is one pass over the
// clusters; a cluster's records are whitened by the Cholesky factor of its
// block of the working correlation (the factor of the whole matrix, made
// once per correlation step, serves every complete cluster), so that the
// information and the score are plain crossproducts of the whitened rows.
#include "famlin/geecore.h"

#include <algorithm>
#include <cmath>

#include "famlin/glimfn.h"
#include "numeric/zeigen2.h"
#include "numeric/zreltol.h"
#include "numeric/zududec.h"

namespace {

constexpr double kTiny = 1.1102230246251565e-16;
constexpr double kSmall = 1.1102230246251565e-13;

struct Fns {
  const GlimProblem* pr;
  int32_t link;
  double power;
  double nbK;
};

// The link g(mu) and g'(mu); false when either cannot be evaluated or g'
// is 0.
bool link_at(const Fns& f, double mu, double* g, double* d1) {
  double d2 = 0;
  int32_t rc = 0;
  switch (f.link) {
    case kIdentity: rc = glimidn(mu, g, d1, &d2); break;
    case kLog: rc = glimpwr(mu, g, d1, &d2, 0); break;
    case kLogit: rc = glimlgt(mu, g, d1, &d2); break;
    case kProbit: rc = glimpbt(mu, g, d1, &d2); break;
    case kCloglog: rc = glimllg(mu, g, d1, &d2); break;
    case kUserLink: rc = f.pr->user->link(f.pr->user->context, mu, g, d1, nullptr); break;
    default: rc = glimpwr(mu, g, d1, &d2, f.power); break;
  }
  return rc == 0 && *d1 != 0 && std::isfinite(*d1);
}

// Mean and dmu/deta at eta; false when either cannot be evaluated.
bool mean_at(const Fns& f, double eta, double* mu, double* dmu) {
  double d1 = 0, e = 0;
  int32_t rc = 0;
  switch (f.link) {
    case kIdentity: rc = glimiid(eta, mu); break;
    case kLog: rc = glimipw(eta, mu, 0); break;
    case kLogit: rc = glimilt(eta, mu); break;
    case kProbit: rc = glimipb(eta, mu); break;
    case kCloglog: rc = glimilg(eta, mu); break;
    case kUserLink: rc = f.pr->user->inverse(f.pr->user->context, eta, mu); break;
    default: rc = glimipw(eta, mu, f.power == 0 ? 0 : 1 / f.power); break;
  }
  if (rc != 0 || !std::isfinite(*mu)) return false;
  if (!link_at(f, *mu, &e, &d1)) return false;
  *dmu = 1 / d1;
  return true;
}

bool variance_at(const Fns& f, double mu, double w, double* v) {
  double dv = 0;
  int32_t rc = 0;
  switch (f.pr->dist) {
    case kPoisson: rc = glimvps(mu, v, &dv); break;
    case kBinomial: rc = glimvbn(mu, v, &dv); break;
    case kGamma: rc = glimvgm(mu, v, &dv); break;
    case kInvGauss: rc = glimvig(mu, v, &dv); break;
    case kNegBin:
    case kGeometric:
      *v = w > 0 ? f.nbK / w : f.nbK;
      rc = glimvnb(mu, v, &dv);
      break;
    case kUserDist: rc = f.pr->user->variance(f.pr->user->context, mu, v, nullptr); break;
    default: rc = glimvnm(mu, v, &dv); break;
  }
  return rc == 0 && *v > 0 && std::isfinite(*v);
}

// Lower Cholesky factor of the leading m x m block of a (by rows, leading
// dimension ld) into l (m x m); false when not positive definite.
bool cholesky(const double* a, int m, int ld, double* l) {
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = a[i * ld + j];
      for (int k = 0; k < j; ++k) s -= l[i * m + k] * l[j * m + k];
      if (i == j) {
        // Each pivot against its own diagonal (1 for a correlation
        // matrix): an information matrix of a covariate in tiny or huge
        // units is no more singular than that of the same one rescaled.
        if (!(a[i * ld + i] > 0) || !(s > kSmall * a[i * ld + i])) return false;
        l[i * m + i] = std::sqrt(s);
      } else {
        l[i * m + j] = s / l[j * m + j];
      }
    }
  }
  return true;
}

// x = L^-1 x for the m x cols block x (by rows, leading dimension cols).
void forward(const double* l, int m, double* x, int cols) {
  for (int i = 0; i < m; ++i) {
    double* xi = x + i * cols;
    for (int k = 0; k < i; ++k) {
      const double lik = l[i * m + k];
      if (lik == 0) continue;
      const double* xk = x + k * cols;
      for (int c = 0; c < cols; ++c) xi[c] -= lik * xk[c];
    }
    const double d = 1 / l[i * m + i];
    for (int c = 0; c < cols; ++c) xi[c] *= d;
  }
}

class Fit {
 public:
  explicit Fit(const GeeProblem& p) : p_(p), pr_(*p.glm) {
    fns_.pr = p.glm;
    fns_.link = pr_.link != 0 ? pr_.link : glim_default_link(pr_.dist);
    fns_.power = pr_.power;
    if (pr_.link == 0 && pr_.dist == kGamma) fns_.power = -1;
    if (pr_.link == 0 && pr_.dist == kInvGauss) fns_.power = -2;
    fns_.nbK = p.nbK;
    q_ = p.est.size();
    n_ = static_cast<size_t>(std::max(1, p.n));
    estOf_.assign(static_cast<size_t>(pr_.p), -1);
    for (size_t k = 0; k < q_; ++k) estOf_[static_cast<size_t>(p.est[k])] = static_cast<int32_t>(k);
    R_.assign(n_ * n_, 0.0);
    for (size_t j = 0; j < n_; ++j) R_[j * n_ + j] = 1;
    L_.assign(n_ * n_, 0.0);
    Lsub_.assign(n_ * n_, 0.0);
    Rsub_.assign(n_ * n_, 0.0);
    D_.assign(n_ * q_, 0.0);
    r_.assign(n_, 0.0);
    e_.assign(n_, 0.0);
    pres_.assign(n_, 0.0);
    idx_.assign(n_, 0);
    alpha_ = p.alphaStart;
    alpha_.resize(static_cast<size_t>(p.nAlpha), 0.01);
    z_.assign(alpha_.size(), 0.0);
    Hinv_.assign(q_ * q_, 0.0);
    for (size_t k = 0; k < q_; ++k) Hinv_[k * q_ + k] = 1;
    // The parametrization of the convergence test, over the records of
    // the clusters.
    if (pr_.columnKind.size() == static_cast<size_t>(pr_.p)) {
      std::vector<char> use(pr_.rowStart.size() > 0 ? pr_.rowStart.size() - 1 : 0, 0);
      for (int32_t r : p.rec)
        if (r >= 0 && static_cast<size_t>(r) < use.size()) use[static_cast<size_t>(r)] = 1;
      standard_ = glim_standard(pr_.rowStart, pr_.cellCol, pr_.cellVal, use, pr_.columnKind, pr_.interceptColumn,
                                p.est, 0);
    }
    // The intercept's change is judged against the size of the linear
    // predictor, as a small parameter's is.
    standard_.typical = p.etaSize > 0 && std::isfinite(p.etaSize) ? p.etaSize : 1.0;
    standard_.placedIntercepts = true;
    for (size_t k = 0; k < q_; ++k)
      if (p.est[k] == pr_.interceptColumn &&
          std::find(standard_.intercepts.begin(), standard_.intercepts.end(), static_cast<int32_t>(k)) ==
              standard_.intercepts.end())
        standard_.intercepts.push_back(static_cast<int32_t>(k));
    if (p.logor == kLogOrZFull) {
      clusterOf_.assign(p.rec.size(), 0);
      for (size_t c = 0; c + 1 < p.clusterStart.size(); ++c)
        for (size_t k = p.clusterStart[c]; k < p.clusterStart[c + 1]; ++k) clusterOf_[k] = static_cast<int32_t>(c);
    }
  }

  GeeResult run();

 private:
  // One record at beta: the standardized residual s e and, when d is not
  // null, the whitened-to-be derivative row s d x over the estimated columns.
  // Returns 0, or the message number of the failure.
  int record(int32_t i, double* res, double* d, double* f, double* muOut = nullptr, double* yOut = nullptr,
             double* dmuOut = nullptr);
  // Log odds ratio model.
  int alpha_step();
  double gamma_of(size_t ej, size_t ek);
  bool logor_corr(size_t b, int m);
  std::vector<double> alpha_, z_, alphaDelta_;
  std::vector<int32_t> clusterOf_;   // ZFULL: the cluster of every entry of rec
  int correlation_step();
  int ml_step(double phi, double K);
  int update_step();
  // delta = I^-1 s, or with the refit rows C the change C'(C I C')^-1 C s
  // held to their span; relHessConv = s' delta. I: its lower triangle by
  // rows (the upper one is filled here). 0, or 508 when the matrix solved
  // is not positive definite.
  int solve(std::vector<double>& I, const std::vector<double>& s, std::vector<double>& delta);
  // The start of a refit from the data (GeeProblem::startFromData), and a
  // record's whitened-to-be residual and derivative row there (ybar: the
  // mean response; zero for a record whose mean the link or the variance
  // cannot take).
  void start_from_data();
  int start_record(int32_t i, double ybar, double* res, double* d, double* f);
  bool factor_full();
  // The whitened rows of cluster c into D_ and r_ (m rows); false when the
  // block of R is not positive definite. *fail receives a record failure.
  bool cluster(size_t c, int* m, double* f, double* sumSq, int* fail);
  void covariance();
  bool converged(const std::vector<double>& delta) const;

  const GeeProblem& p_;
  const GlimProblem& pr_;
  Fns fns_{};
  size_t q_ = 0, n_ = 1;
  std::vector<int32_t> estOf_;
  std::vector<double> beta_;
  std::vector<double> R_, L_, Lsub_, Rsub_, D_, r_, e_, pres_;
  std::vector<int> idx_;
  std::vector<double> Hinv_;         // ML, REML: I^-1 of the last update
  double covSize_ = 1;               // ML, REML: the size of the working covariance
  GlimStandard standard_;            // the parametrization of the convergence test
  int32_t iteration_ = 0;
  GeeResult res_;
};

int Fit::record(int32_t i, double* res, double* d, double* f, double* muOut, double* yOut, double* dmuOut) {
  const size_t ii = static_cast<size_t>(i);
  double eta = pr_.offset.empty() ? 0.0 : pr_.offset[ii];
  for (size_t k = pr_.rowStart[ii]; k < pr_.rowStart[ii + 1]; ++k) {
    const int32_t e = estOf_[static_cast<size_t>(pr_.cellCol[k])];
    if (e >= 0) eta += pr_.cellVal[k] * beta_[static_cast<size_t>(e)];
  }
  double w = pr_.weight.empty() ? 1.0 : pr_.weight[ii];
  if (!(w > 0)) w = 0;
  double y = pr_.y[ii], s = std::sqrt(w);
  if (!pr_.trials.empty()) {
    y /= pr_.trials[ii];
    s *= std::sqrt(pr_.trials[ii]);
  }
  if (pr_.user != nullptr && pr_.user->observe != nullptr) pr_.user->observe(pr_.user->context, i, y, eta);
  double mu = 0, dmu = 0, v = 0;
  if (!mean_at(fns_, eta, &mu, &dmu)) return 101;
  if (!variance_at(fns_, mu, w, &v)) return 522;
  const double sv = std::sqrt(v);
  *res = s * (y - mu) / sv;
  *f = pr_.freq.empty() ? 1.0 : std::floor(pr_.freq[ii]);
  if (muOut != nullptr) *muOut = mu;
  if (yOut != nullptr) *yOut = y;
  if (dmuOut != nullptr) *dmuOut = dmu;
  if (d != nullptr) {
    const double g = s * dmu / sv;
    std::fill(d, d + q_, 0.0);
    for (size_t k = pr_.rowStart[ii]; k < pr_.rowStart[ii + 1]; ++k) {
      const int32_t e = estOf_[static_cast<size_t>(pr_.cellCol[k])];
      if (e >= 0) d[e] += g * pr_.cellVal[k];
    }
  }
  return 0;
}

bool Fit::factor_full() { return cholesky(R_.data(), static_cast<int>(n_), static_cast<int>(n_), L_.data()); }

bool Fit::cluster(size_t c, int* mOut, double* f, double* sumSq, int* fail) {
  const size_t b = p_.clusterStart[c], e = p_.clusterStart[c + 1];
  const int m = static_cast<int>(e - b);
  *mOut = m;
  *sumSq = 0;
  *fail = 0;
  for (int k = 0; k < m; ++k) {
    const int rc = record(p_.rec[b + static_cast<size_t>(k)], &r_[static_cast<size_t>(k)], &D_[static_cast<size_t>(k) * q_], f);
    if (rc != 0) {
      *fail = rc;
      return true;
    }
    *sumSq += r_[static_cast<size_t>(k)] * r_[static_cast<size_t>(k)];
    idx_[static_cast<size_t>(k)] = p_.pos[b + static_cast<size_t>(k)];
  }
  const double* l = L_.data();
  if (p_.corrType == kGeeLogOr) {
    if (!logor_corr(b, m)) return false;
    l = Lsub_.data();
  } else if (static_cast<size_t>(m) != n_) {
    for (int j = 0; j < m; ++j)
      for (int k = 0; k <= j; ++k)
        Rsub_[static_cast<size_t>(j * m + k)] = R_[static_cast<size_t>(idx_[static_cast<size_t>(j)]) * n_ +
                                                   static_cast<size_t>(idx_[static_cast<size_t>(k)])];
    if (!cholesky(Rsub_.data(), m, m, Lsub_.data())) return false;
    l = Lsub_.data();
  }
  forward(l, m, D_.data(), static_cast<int>(q_));
  forward(l, m, r_.data(), 1);
  return true;
}

int Fit::correlation_step() {
  if (p_.corrType == kGeeLogOr) return alpha_step();
  const int32_t type = p_.corrType;
  const size_t n = n_, nc = p_.clusterStart.size() - 1;
  const bool v6 = p_.v6corr;
  const double pq = static_cast<double>(q_);
  std::vector<double> A(n * n, 0.0), C(n * n, 0.0), s(static_cast<size_t>(std::max(1, p_.corrOrder)) + 1, 0.0),
      lagC(s.size(), 0.0);
  double K = 0, K2 = 0, N = 0, Q = 0, Qv = 0, scaleSum = 0, s0 = 0, C0 = 0;
  for (size_t c = 0; c < nc; ++c) {
    const size_t b = p_.clusterStart[c], e = p_.clusterStart[c + 1];
    const double m = static_cast<double>(e - b);
    if (e == b) continue;
    std::fill(e_.begin(), e_.end(), 0.0);
    std::fill(pres_.begin(), pres_.end(), 0.0);
    double S = 0, f = 1;
    for (size_t k = b; k < e; ++k) {
      double r = 0;
      const int rc = record(p_.rec[k], &r, nullptr, &f);
      if (rc != 0) return rc;
      const size_t j = static_cast<size_t>(p_.pos[k]);
      e_[j] = r;
      pres_[j] = 1;
      S += r * r;
    }
    Q += f * S;
    N += f * m;
    Qv += f * S / m;
    K = std::trunc(K + f);
    auto lag = [&](const std::vector<double>& x, size_t l) {
      double t = 0;
      for (size_t j = 0; j + l < n; ++j) t += x[j] * x[j + l];
      return t;
    };
    switch (type) {
      case kGeeExch: {
        double P = 0;
        if (m > 1) {
          K2 = std::trunc(K2 + f);
          for (size_t l = 1; l < n; ++l) P += lag(e_, l);
          P *= f;
          if (v6) P /= m * (m - 1) / 2;
        }
        C0 += f * m * (m - 1) / 2;
        s0 += P;
        break;
      }
      case kGeeAr:
      case kGeeMdep: {
        if (type == kGeeAr && !(m > 1)) break;
        K2 = std::trunc(K2 + f);
        const size_t first = type == kGeeAr ? 1 : 0;
        for (size_t l = first; l <= static_cast<size_t>(p_.corrOrder) && l < s.size(); ++l) {
          const double cnt = l < n ? lag(pres_, l) : 0.0;
          lagC[l] += f * cnt;
          if (cnt > 0) s[l] += f * (l < n ? lag(e_, l) : 0.0) / (v6 ? cnt : 1.0);
        }
        break;
      }
      case kGeeUn:
        // The pair counts carry the frequency as the cross products do: a
        // cluster of frequency f counts as f clusters.
        K2 = std::trunc(K2 + f);
        for (size_t j = 0; j < n; ++j)
          for (size_t k = 0; k <= j; ++k) {
            A[j * n + k] += f * e_[j] * e_[k];
            C[j * n + k] += f * pres_[j] * pres_[k];
          }
        break;
      case kGeeInd: K2 = std::trunc(K2 + f); break;
      default: break;
    }
    scaleSum += f * (v6 ? S / m : S);
  }
  const double dfN = N > pq ? N - pq : N;
  const double Qp = Q / dfN, Qvp = K > 0 ? Qv / K : Qv;
  if (type == kGeeMl || type == kGeeReml) return ml_step(v6 ? scaleSum / K : scaleSum / dfN, K);
  // Degenerate residuals: numerically 0 against the size of a squared
  // Pearson residual, which has the response's units for a normal or
  // inverse Gaussian response.
  // The model then fits the data exactly: no correlation can be
  // estimated, and the independent structure serves (the estimates stay at
  // the exact fit, with standard errors 0).
  const double floor = p_.residualFloor;
  bool vanished = false;
  if (type == kGeeExch || type == kGeeAr || type == kGeeMdep) vanished = (v6 && Qv <= floor) || (!v6 && Q <= floor);
  else if (type == kGeeUn) vanished = (v6 && Qvp <= floor) || (!v6 && Qp <= floor);
  if (vanished) {
    res_.residualsVanished = true;
    std::fill(R_.begin(), R_.end(), 0.0);
    for (size_t j = 0; j < n; ++j) R_[j * n + j] = 1;
    return factor_full() ? 0 : 508;
  }
  auto pairs = [&](double count) {
    if (count - pq > 0) return count - pq;
    if (n > 1) res_.fewPairs = true;
    return count;
  };
  std::vector<double>& R = R_;
  std::fill(R.begin(), R.end(), 0.0);
  switch (type) {
    case kGeeExch: {
      const double lower = n >= 2 ? -1.0 / static_cast<double>(n - 1) + kSmall : -1.0;
      double a = s0;
      if (!v6) {
        const double d = pairs(C0);
        if (d > kSmall) a /= d;
        a /= Qp;
      } else {
        if (K2 > 0) a /= K2;
        a /= Qvp;
      }
      if (a <= lower) a = lower + 0.0001;
      if (a > 0.9999) a = 0.9999;
      for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < n; ++k) R[j * n + k] = j == k ? 1.0 : a;
      break;
    }
    case kGeeAr: {
      double a = s[1];
      if (!v6) {
        a /= pairs(lagC[1]);
        a /= Qp;
        a = std::max(-0.9999, std::min(0.9999, a));
      } else {
        if (K2 > 0) a /= K2;
        a /= Qvp;
      }
      for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < n; ++k) R[j * n + k] = std::pow(a, static_cast<double>(j > k ? j - k : k - j));
      break;
    }
    case kGeeMdep: {
      const size_t mm = static_cast<size_t>(p_.corrOrder);
      std::vector<double> cl(mm + 1, 0.0);
      bool few = false;
      for (size_t l = 1; l <= mm; ++l) few |= !(lagC[l] > pq);
      if (few && n > 1) res_.fewPairs = true;
      for (size_t l = 0; l <= mm; ++l) {
        cl[l] = s[l];
        if (v6) continue;
        const double d = l == 0 ? (lagC[0] > pq ? lagC[0] - pq : lagC[0]) : (few ? lagC[l] : lagC[l] - pq);
        if (d > kSmall) cl[l] /= d;
      }
      for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < n; ++k) {
          const size_t l = j > k ? j - k : k - j;
          R[j * n + k] = l <= mm ? cl[l] / cl[0] : 0.0;
        }
      break;
    }
    case kGeeUn: {
      bool few = false;
      for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k <= j; ++k) few |= !(C[j * n + k] > pq);
      if (few && n > 1) res_.fewPairs = true;
      // With SSCP the cross products over the pair counts are the working
      // covariance itself: not divided by the scale, not bounded, the
      // diagonal kept.
      const bool sscp = p_.sscp;
      for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k <= j; ++k) {
          // The pairs' count, and the scale the cross products are in
          // (a mean squared Pearson residual: the response's squared units
          // for a normal or inverse Gaussian response, so only the count
          // is judged; the floor above keeps the scale positive).
          const double count = v6 ? (C[j * n + k] > 0 ? C[j * n + k] : 1.0) : few ? C[j * n + k] : C[j * n + k] - pq;
          const double scale = v6 ? Qvp : sscp ? 1.0 : Qp;
          double v = count > kSmall && scale > 0 ? A[j * n + k] / (count * scale) : A[j * n + k];
          if (!v6 && !sscp) v = std::max(-0.9999, std::min(0.9999, v));
          if (j == k && !sscp) v = 1;
          R[j * n + k] = R[k * n + j] = v;
        }
      break;
    }
    case kGeeUser:
      for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k <= j; ++k) R[j * n + k] = R[k * n + j] = p_.user[j * n + k];
      break;
    default:
      for (size_t j = 0; j < n; ++j) R[j * n + j] = 1;
      break;
  }
  if (type != kGeeInd) {
    // Positive-definiteness repair: shift the spectrum to a smallest
    // eigenvalue of 0.0001 and rescale to unit diagonal.
    std::vector<double> packed(n * (n + 1) / 2);
    for (size_t j = 0, t = 0; j < n; ++j)
      for (size_t k = 0; k <= j; ++k) packed[t++] = R[j * n + k];
    std::vector<int> piv(n);
    DetInfo info{};
    const int small = zududec(static_cast<int>(n), p_.singular, &info, packed.data(), piv.data());
    if (small > 0 || info.negative + info.negligible > 0) {
      for (size_t j = 0, t = 0; j < n; ++j)
        for (size_t k = 0; k <= j; ++k) packed[t++] = R[j * n + k];
      std::vector<double> values(n), work(9 * n + 9);
      zeigen2(static_cast<int>(n), packed.data(), values.data(), 0, nullptr, work.data());
      const double lambda = values[n - 1];
      const double delta = lambda < 0 ? 0.0001 - lambda : lambda + 0.0001;
      for (size_t j = 0; j < n; ++j) R[j * n + j] += delta;
      std::vector<double> dg(n);
      for (size_t j = 0; j < n; ++j) dg[j] = R[j * n + j];
      for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < n; ++k) R[j * n + k] /= std::sqrt(dg[j] * dg[k]);
      res_.repairShift = delta;
    }
  }
  if (!factor_full()) return 508;
  return 0;
}

namespace {

// Joint success probability of a pair from the two means and the log odds
// ratio; false when it cannot be formed.
struct Joint {
  double psi, a, d, p11;
};
bool joint(double mj, double mk, double gamma, Joint* j) {
  if (gamma >= 709.78271289339) return false;
  j->psi = std::exp(gamma);
  if (j->psi >= 1.3407807929943e+154) return false;
  j->a = 1 + (mj + mk) * (j->psi - 1);
  if (j->a >= 1.3407807929943e+154) return false;
  if (std::fabs(j->psi - 1) <= kSmall) {
    j->d = 0;
    j->p11 = j->psi * mj * mk;
    return true;
  }
  j->d = j->a * j->a - 4 * j->psi * (j->psi - 1) * mj * mk;
  if (j->d < 0) return false;
  j->p11 = (j->a - std::sqrt(j->d)) / (2 * (j->psi - 1));
  return true;
}

// d p11 / d alpha_i for the pair's design row z.
double dp11_dalpha(const Joint& j, double mj, double mk, double zi) {
  if (std::fabs(j.psi - 1) <= kSmall) return mj * mk * j.psi * zi;
  const double da = (mj + mk) * j.psi * zi;
  const double dd = 2 * j.a * da - 4 * mj * mk * j.psi * zi * (2 * j.psi - 1);
  const double N = j.a - std::sqrt(j.d), D = 2 * (j.psi - 1);
  return ((da - dd / (2 * std::sqrt(j.d))) * D - N * 2 * j.psi * zi) / (D * D);
}

}  // namespace

// gamma = z'alpha for the pair of entries ej < ek of rec (positions a <
// b); z_ receives the design row.
double Fit::gamma_of(size_t ej, size_t ek) {
  std::fill(z_.begin(), z_.end(), 0.0);
  const int32_t a = p_.pos[ej], b = p_.pos[ek];
  switch (p_.logor) {
    case kLogOrFullClust: {
      const int32_t n = static_cast<int32_t>(n_);
      z_[static_cast<size_t>(a * (n - 1) - a * (a + 1) / 2 + b - 1)] = 1;
      break;
    }
    case kLogOrNest1: z_[p_.sub[ej] == p_.sub[ek] ? 0 : 1] = 1; break;
    case kLogOrNestK: {
      const int32_t lo = std::min(p_.sub[ej], p_.sub[ek]), hi = std::max(p_.sub[ej], p_.sub[ek]), m = p_.nSub;
      z_[static_cast<size_t>(lo == hi ? hi : (m - 1) * (lo + 1) - lo * (lo + 1) / 2 + hi)] = 1;
      break;
    }
    case kLogOrVar: z_[static_cast<size_t>(p_.lor[ek])] = 1; break;
    case kLogOrZRep:
    case kLogOrZFull: {
      const size_t n = n_, pairs = n * (n - 1) / 2;
      size_t row = static_cast<size_t>(a) * (n - 1) - static_cast<size_t>(a) * static_cast<size_t>(a + 1) / 2 +
                   static_cast<size_t>(b) - 1;
      if (p_.logor == kLogOrZFull) row += pairs * static_cast<size_t>(clusterOf_[ej]);
      const size_t na = z_.size();
      if ((row + 1) * na <= p_.zrows.size())
        std::copy_n(p_.zrows.begin() + static_cast<std::ptrdiff_t>(row * na), na, z_.begin());
      break;
    }
    default: z_[0] = 1; break;
  }
  double g = 0;
  for (size_t i = 0; i < z_.size(); ++i) g += z_[i] * alpha_[i];
  return g;
}

// The working correlation of the cluster starting at record b (m records)
// implied by the log odds ratios, factored into Lsub_.
bool Fit::logor_corr(size_t b, int m) {
  std::vector<double> mu(static_cast<size_t>(m));
  double r = 0, f = 0;
  for (int k = 0; k < m; ++k)
    if (record(p_.rec[b + static_cast<size_t>(k)], &r, nullptr, &f, &mu[static_cast<size_t>(k)]) != 0) return false;
  for (int j = 0; j < m; ++j) {
    Rsub_[static_cast<size_t>(j * m + j)] = 1;
    for (int k = 0; k < j; ++k) {
      Joint jt{};
      const double mj = mu[static_cast<size_t>(k)], mk = mu[static_cast<size_t>(j)];
      if (!joint(mj, mk, gamma_of(b + static_cast<size_t>(k), b + static_cast<size_t>(j)), &jt))
        return false;
      const double v = mj * (1 - mj) * mk * (1 - mk);
      Rsub_[static_cast<size_t>(j * m + k)] = v > kSmall ? (jt.p11 - mj * mk) / std::sqrt(v) : 0.0;
    }
  }
  return cholesky(Rsub_.data(), m, m, Lsub_.data());
}

// One scoring step of the log odds ratios: every pair's first response is
// regressed on the second by a logistic model with an offset.
int Fit::alpha_step() {
  const size_t na = alpha_.size(), nc = p_.clusterStart.size() - 1;
  std::vector<double> U(na, 0.0), H(na * na, 0.0), l(na), mu, y;
  for (size_t c = 0; c < nc; ++c) {
    const size_t b = p_.clusterStart[c], e = p_.clusterStart[c + 1];
    const size_t m = e - b;
    mu.assign(m, 0.0);
    y.assign(m, 0.0);
    double r = 0, f = 1;
    for (size_t k = 0; k < m; ++k) {
      const int rc = record(p_.rec[b + k], &r, nullptr, &f, &mu[k], &y[k]);
      if (rc != 0) return rc;
    }
    const double w = f * (pr_.weight.empty() ? 1.0 : pr_.weight[static_cast<size_t>(p_.rec[e - 1])]);
    for (size_t j = 0; j + 1 < m; ++j)
      for (size_t k = j + 1; k < m; ++k) {
        const double gamma = gamma_of(b + j, b + k);
        Joint jt{};
        if (!joint(mu[j], mu[k], gamma, &jt)) return 585;
        const double p00 = 1 - mu[j] - mu[k] + jt.p11, p10 = mu[j] - jt.p11;
        if (std::fabs(p00) < 1.491668147e-154) return 560;
        if (std::fabs(p10 * p00) < 1.491668147e-154) return 585;
        const double ratio = p10 / p00;
        const double zeta = ratio < kTiny ? 0.0 : 1 / (1 + std::exp(-(std::log(ratio) + y[k] * gamma)));
        for (size_t i = 0; i < na; ++i)
          l[i] = (mu[k] - 1) * dp11_dalpha(jt, mu[j], mu[k], z_[i]) / (p10 * p00) + y[k] * z_[i];
        for (size_t i = 0; i < na; ++i) {
          U[i] += w * l[i] * (y[j] - zeta);
          for (size_t i2 = 0; i2 <= i; ++i2) H[i * na + i2] += w * zeta * (1 - zeta) * l[i] * l[i2];
        }
      }
  }
  std::vector<double> L(na * na, 0.0), u = U;
  if (!cholesky(H.data(), static_cast<int>(na), static_cast<int>(na), L.data())) return 535;
  forward(L.data(), static_cast<int>(na), u.data(), 1);
  for (size_t i = na; i-- > 0;) {
    double v = u[i];
    for (size_t k = i + 1; k < na; ++k) v -= L[k * na + i] * u[k];
    u[i] = v / L[i * na + i];
  }
  alphaDelta_ = u;
  for (size_t i = 0; i < na; ++i) alpha_[i] += u[i];
  return 0;
}

bool Fit::converged(const std::vector<double>& delta) const {
  if (!glim_params_converged(standard_, beta_.data(), delta.data(), q_, p_.converge)) return false;
  if ((p_.corrType == kGeeMl || p_.corrType == kGeeReml) && !znegligible(res_.covConv, covSize_, p_.convR)) return false;
  for (size_t i = alpha_.size(); i-- > 0 && i < alphaDelta_.size();) {
    const double d = std::fabs(alpha_[i]) < 0.0078125 ? std::fabs(alphaDelta_[i]) : std::fabs(alphaDelta_[i] / alpha_[i]);
    if (d > p_.converge) return false;
  }
  return true;
}

// The EM update of the ML and REML working covariance: per cluster the
// conditional expectation of e e' given the observed positions, less R; the
// REML correction adds D I^-1 D' of the derivative rows (from the second
// iteration on). The new covariance is R + s A / K, diagonal phi, with the
// step s halved until it is positive definite.
int Fit::ml_step(double phi, double K) {
  const size_t n = n_, q = q_, nc = p_.clusterStart.size() - 1;
  const bool reml = p_.corrType == kGeeReml && iteration_ > 1;
  const double pq = static_cast<double>(q);
  std::vector<double> A(n * n, 0.0), X(n * n), et(n), Dt(n * q), row(q);
  for (size_t c = 0; c < nc; ++c) {
    const size_t b = p_.clusterStart[c], e = p_.clusterStart[c + 1];
    if (e == b) continue;
    const size_t m = e - b;
    double f = 1, r = 0;
    std::fill(Dt.begin(), Dt.end(), 0.0);
    std::vector<double> eo(m), Do(m * q);
    for (size_t k = 0; k < m; ++k) {
      const int rc = record(p_.rec[b + k], &r, &Do[k * q], &f);
      if (rc != 0) return rc;
      eo[k] = r;
      idx_[k] = p_.pos[b + k];
    }
    // X = R_oo^-1 R_o. (m x n) through the Cholesky factor of R_oo.
    for (size_t j = 0; j < m; ++j)
      for (size_t k = 0; k <= j; ++k)
        Rsub_[j * m + k] = R_[static_cast<size_t>(idx_[j]) * n + static_cast<size_t>(idx_[k])];
    if (!cholesky(Rsub_.data(), static_cast<int>(m), static_cast<int>(m), Lsub_.data())) return 525;
    for (size_t j = 0; j < m; ++j)
      for (size_t k = 0; k < n; ++k) X[j * n + k] = R_[static_cast<size_t>(idx_[j]) * n + k];
    forward(Lsub_.data(), static_cast<int>(m), X.data(), static_cast<int>(n));
    for (size_t i = m; i-- > 0;) {
      for (size_t k = 0; k < n; ++k) {
        double v = X[i * n + k];
        for (size_t t = i + 1; t < m; ++t) v -= Lsub_[t * m + i] * X[t * n + k];
        X[i * n + k] = v / Lsub_[i * m + i];
      }
    }
    // e~ = X' e_o; A += f (e~ e~' - R_.o X).
    for (size_t k = 0; k < n; ++k) {
      double v = 0;
      for (size_t j = 0; j < m; ++j) v += X[j * n + k] * eo[j];
      et[k] = v;
    }
    for (size_t j = 0; j < n; ++j)
      for (size_t k = 0; k < n; ++k) {
        double v = 0;
        for (size_t t = 0; t < m; ++t) v += R_[static_cast<size_t>(idx_[t]) * n + j] * X[t * n + k];
        A[j * n + k] += f * (et[j] * et[k] - v);
      }
    if (reml) {
      // Derivative rows at every position: X' D_o; A += f D H^-1 D'.
      for (size_t k = 0; k < n; ++k)
        for (size_t a = 0; a < q; ++a) {
          double v = 0;
          for (size_t j = 0; j < m; ++j) v += X[j * n + k] * Do[j * q + a];
          Dt[k * q + a] = v;
        }
      for (size_t j = 0; j < n; ++j) {
        for (size_t a = 0; a < q; ++a) {
          double v = 0;
          for (size_t t = 0; t < q; ++t) v += Hinv_[a * q + t] * Dt[j * q + t];
          row[a] = v;
        }
        for (size_t k = 0; k < n; ++k) {
          double v = 0;
          for (size_t a = 0; a < q; ++a) v += Dt[k * q + a] * row[a];
          A[j * n + k] += f * v;
        }
      }
    }
  }
  double step = 1, d = 0;
  std::vector<double> T(n * n);
  bool ok = false;
  // SSCP: the update is scaled by K / (K - p) and keeps its diagonal.
  const double g = p_.sscp && K > pq ? K / (K - pq) : 1.0;
  for (int tries = 0; tries < p_.halvings && !ok; ++tries) {
    d = 0;
    for (size_t j = 0; j < n; ++j)
      for (size_t k = 0; k < n; ++k) {
        T[j * n + k] = g * (step / K * A[j * n + k] + (step - 1) * pq / K * R_[j * n + k] + R_[j * n + k]);
        if (j != k || p_.sscp) d = std::max(d, std::fabs(T[j * n + k] - R_[j * n + k]));
      }
    if (!p_.sscp)
      for (size_t j = 0; j < n; ++j) T[j * n + j] = phi;
    ok = cholesky(T.data(), static_cast<int>(n), static_cast<int>(n), L_.data());
    if (!ok) step /= 2;
  }
  if (!ok) return 525;
  R_ = T;
  res_.covConv = d;
  // The change is judged against the size of the working covariance, its
  // largest diagonal element (phi, in the squared units of a Pearson
  // residual).
  covSize_ = zsizeof(R_.data(), n, n + 1);
  return 0;
}

int Fit::update_step() {
  const size_t q = q_, nc = p_.clusterStart.size() - 1;
  std::vector<double> I(q * q, 0.0), s(q, 0.0);
  for (size_t c = 0; c < nc; ++c) {
    int m = 0, fail = 0;
    double f = 1, ss = 0;
    if (p_.clusterStart[c + 1] == p_.clusterStart[c]) continue;
    if (!cluster(c, &m, &f, &ss, &fail)) return 508;
    if (fail != 0) return fail;
    for (int k = 0; k < m; ++k) {
      const double* d = &D_[static_cast<size_t>(k) * q];
      const double rk = f * r_[static_cast<size_t>(k)];
      for (size_t a = 0; a < q; ++a) {
        const double fa = f * d[a];
        s[a] += d[a] * rk;
        for (size_t b = 0; b <= a; ++b) I[a * q + b] += fa * d[b];
      }
    }
  }
  std::vector<double> delta(q, 0.0);
  const int rc = solve(I, s, delta);
  if (rc != 0) return rc;
  if (p_.refitRows <= 0 && (p_.corrType == kGeeMl || p_.corrType == kGeeReml)) {
    Hinv_ = I;
    gee_ginv(Hinv_, q, p_.singular);
  }
  for (size_t a = 0; a < q; ++a) beta_[a] += delta[a];
  return converged(delta) ? -1 : 0;
}

int Fit::solve(std::vector<double>& I, const std::vector<double>& s, std::vector<double>& delta) {
  const size_t q = q_;
  for (size_t a = 0; a < q; ++a)
    for (size_t b = 0; b < a; ++b) I[b * q + a] = I[a * q + b];
  delta.assign(q, 0.0);
  if (p_.refitRows > 0) {
    // Changes restricted to the span of the refit rows C: (C I C') t = C s.
    const size_t r = static_cast<size_t>(p_.refitRows);
    const double* C = p_.refit.data();
    std::vector<double> W(r * r, 0.0), t(r, 0.0), CI(r * q, 0.0);
    for (size_t i = 0; i < r; ++i)
      for (size_t b = 0; b < q; ++b) {
        double v = 0;
        for (size_t a = 0; a < q; ++a) v += C[i * q + a] * I[a * q + b];
        CI[i * q + b] = v;
      }
    for (size_t i = 0; i < r; ++i) {
      for (size_t j = 0; j <= i; ++j) {
        double v = 0;
        for (size_t b = 0; b < q; ++b) v += CI[i * q + b] * C[j * q + b];
        W[i * r + j] = v;
      }
      for (size_t b = 0; b < q; ++b) t[i] += C[i * q + b] * s[b];
    }
    std::vector<double> Lw(r * r, 0.0), u = t;
    if (!cholesky(W.data(), static_cast<int>(r), static_cast<int>(r), Lw.data())) return 508;
    forward(Lw.data(), static_cast<int>(r), u.data(), 1);
    double conv = 0;
    for (double v : u) conv += v * v;
    // Back substitution: L' x = u.
    for (size_t i = r; i-- > 0;) {
      double v = u[i];
      for (size_t k = i + 1; k < r; ++k) v -= Lw[k * r + i] * u[k];
      u[i] = v / Lw[i * r + i];
    }
    for (size_t a = 0; a < q; ++a)
      for (size_t i = 0; i < r; ++i) delta[a] += C[i * q + a] * u[i];
    res_.relHessConv = conv;
  } else {
    std::vector<double> L(q * q, 0.0), u = s;
    if (!cholesky(I.data(), static_cast<int>(q), static_cast<int>(q), L.data())) return 508;
    forward(L.data(), static_cast<int>(q), u.data(), 1);
    double conv = 0;
    for (double v : u) conv += v * v;
    for (size_t i = q; i-- > 0;) {
      double v = u[i];
      for (size_t k = i + 1; k < q; ++k) v -= L[k * q + i] * u[k];
      u[i] = v / L[i * q + i];
    }
    delta = u;
    res_.relHessConv = conv;
  }
  return 0;
}

int Fit::start_record(int32_t i, double ybar, double* res, double* d, double* f) {
  const size_t ii = static_cast<size_t>(i);
  *res = 0;
  std::fill(d, d + q_, 0.0);
  *f = pr_.freq.empty() ? 1.0 : std::floor(pr_.freq[ii]);
  double w = pr_.weight.empty() ? 1.0 : pr_.weight[ii];
  if (!(w > 0)) w = 0;
  const double t = pr_.trials.empty() ? 1.0 : pr_.trials[ii];
  const double y = pr_.y[ii] / t, s = std::sqrt(w * t);
  if (pr_.user != nullptr && pr_.user->observe != nullptr) pr_.user->observe(pr_.user->context, i, y, std::nan(""));
  // The mean moved inside the range of the distribution, as the ordinary
  // fit's start moves it: a proportion of n = w t trials to (n y + 1/2) /
  // (n + 1), a count halfway to the mean count; a mean the link cannot
  // take falls back to the mean response.
  double m = y;
  if (pr_.dist == kBinomial) m = (w * t * y + 0.5) / (w * t + 1);
  if (pr_.dist == kPoisson || pr_.dist == kNegBin || pr_.dist == kGeometric) m = (y + ybar) / 2;
  double v = 0, g = 0, d1 = 0;
  if (!link_at(fns_, m, &g, &d1) || !std::isfinite(g)) {
    m = ybar;
    if (!link_at(fns_, m, &g, &d1) || !std::isfinite(g)) return 0;
  }
  // A mean whose variance cannot be formed leaves the record out of the
  // step.
  if (!variance_at(fns_, m, w, &v)) return 0;
  const double sv = std::sqrt(v), dd = 1 / (d1 * sv);
  if (!std::isfinite(dd) || dd == 0) return 0;
  const double z = g - (pr_.offset.empty() ? 0.0 : pr_.offset[ii]);
  *res = s * z * dd;
  for (size_t k = pr_.rowStart[ii]; k < pr_.rowStart[ii + 1]; ++k) {
    const int32_t e = estOf_[static_cast<size_t>(pr_.cellCol[k])];
    if (e >= 0) d[e] += s * dd * pr_.cellVal[k];
  }
  return 0;
}

void Fit::start_from_data() {
  const size_t q = q_, nc = p_.clusterStart.size() - 1;
  beta_.assign(q, 0.0);
  if (p_.refitRows <= 0) return;
  const bool given = p_.startCorr.size() == n_ * n_;
  // The mean response, by frequency, weight and trials.
  double sy = 0, sw = 0;
  for (int32_t i : p_.rec) {
    const size_t ii = static_cast<size_t>(i);
    const double f = pr_.freq.empty() ? 1.0 : std::floor(pr_.freq[ii]);
    const double w = (pr_.weight.empty() ? 1.0 : std::max(0.0, pr_.weight[ii])) * (pr_.trials.empty() ? 1.0 : pr_.trials[ii]);
    if (!(f > 0) || !(w > 0)) continue;
    sy += f * w * pr_.y[ii] / (pr_.trials.empty() ? 1.0 : pr_.trials[ii]);
    sw += f * w;
  }
  const double ybar = sw > 0 ? sy / sw : 0.0;
  std::vector<double> I(q * q, 0.0), s(q, 0.0);
  for (size_t c = 0; c < nc; ++c) {
    const size_t b = p_.clusterStart[c];
    const int m = static_cast<int>(p_.clusterStart[c + 1] - b);
    if (m == 0) continue;
    double f = 1;
    for (int k = 0; k < m; ++k) {
      const size_t kk = static_cast<size_t>(k);
      start_record(p_.rec[b + kk], ybar, &r_[kk], &D_[kk * q], &f);
      idx_[kk] = p_.pos[b + kk];
    }
    if (given) {
      for (int j = 0; j < m; ++j)
        for (int k = 0; k <= j; ++k)
          Rsub_[static_cast<size_t>(j * m + k)] =
              p_.startCorr[static_cast<size_t>(idx_[static_cast<size_t>(j)]) * n_ +
                           static_cast<size_t>(idx_[static_cast<size_t>(k)])];
      // A working correlation that fails leaves the start at 0.
      if (!cholesky(Rsub_.data(), m, m, Lsub_.data())) return;
      forward(Lsub_.data(), m, D_.data(), static_cast<int>(q));
      forward(Lsub_.data(), m, r_.data(), 1);
    }
    for (int k = 0; k < m; ++k) {
      const double* d = &D_[static_cast<size_t>(k) * q];
      const double rk = f * r_[static_cast<size_t>(k)];
      for (size_t a = 0; a < q; ++a) {
        s[a] += d[a] * rk;
        for (size_t b2 = 0; b2 <= a; ++b2) I[a * q + b2] += f * d[a] * d[b2];
      }
    }
  }
  std::vector<double> delta;
  const double conv = res_.relHessConv;
  if (solve(I, s, delta) == 0) beta_ = delta;
  res_.relHessConv = conv;
}

void Fit::covariance() {
  const size_t q = q_, nc = p_.clusterStart.size() - 1;
  std::vector<double> I(q * q, 0.0), M(q * q, 0.0), g(q, 0.0), u(q);
  double S = 0, N = 0, K = 0;
  size_t used = 0;
  // Log odds ratio model: the alpha side of the estimating equations (both
  // orders of every pair), its information Ha, its derivative Ca (na x q)
  // with respect to beta, and the joint middle matrix Mj over (beta, alpha).
  const size_t na = alpha_.size(), dj = q + na;
  const bool logor = p_.corrType == kGeeLogOr;
  std::vector<double> Ha(na * na, 0.0), Ca(na * q, 0.0), Mj(dj * dj, 0.0), ua(na), l(na), mu, y, dm, x;
  for (size_t c = 0; c < nc; ++c) {
    int m = 0, fail = 0;
    double f = 1, ss = 0;
    if (p_.clusterStart[c + 1] == p_.clusterStart[c]) continue;
    if (!cluster(c, &m, &f, &ss, &fail) || fail != 0) {
      res_.covFailed = true;
      return;
    }
    if (logor) {
      const size_t b0 = p_.clusterStart[c], mm = static_cast<size_t>(m);
      mu.assign(mm, 0.0);
      y.assign(mm, 0.0);
      dm.assign(mm, 0.0);
      x.assign(mm * q, 0.0);
      double rr = 0, ff = 1;
      for (size_t k = 0; k < mm; ++k) {
        const int32_t i = p_.rec[b0 + k];
        if (record(i, &rr, nullptr, &ff, &mu[k], &y[k], &dm[k]) != 0) {
          res_.covFailed = true;
          return;
        }
        for (size_t t = pr_.rowStart[static_cast<size_t>(i)]; t < pr_.rowStart[static_cast<size_t>(i) + 1]; ++t) {
          const int32_t e = estOf_[static_cast<size_t>(pr_.cellCol[t])];
          if (e >= 0) x[k * q + static_cast<size_t>(e)] += pr_.cellVal[t];
        }
      }
      const double sw = std::sqrt(pr_.weight.empty() ? 1.0 : pr_.weight[static_cast<size_t>(p_.rec[b0 + mm - 1])]);
      std::fill(ua.begin(), ua.end(), 0.0);
      for (size_t j0 = 0; j0 + 1 < mm; ++j0)
        for (size_t k0 = j0 + 1; k0 < mm; ++k0) {
          const double gamma = gamma_of(b0 + j0, b0 + k0);
          Joint jt{};
          if (!joint(mu[j0], mu[k0], gamma, &jt)) {
            res_.covFailed = true;
            return;
          }
          const double p00 = 1 - mu[j0] - mu[k0] + jt.p11;
          for (int order = 0; order < 2; ++order) {
            const size_t j = order == 0 ? j0 : k0, k = order == 0 ? k0 : j0;
            const double p10 = mu[j] - jt.p11;
            if (std::fabs(p10 * p00) < 1.491668147e-154) {
              res_.covFailed = true;
              return;
            }
            const double ratio = p10 / p00;
            const double zeta = ratio < kTiny ? 0.0 : 1 / (1 + std::exp(-(std::log(ratio) + y[k] * gamma)));
            for (size_t i = 0; i < na; ++i)
              l[i] = (mu[k] - 1) * dp11_dalpha(jt, mu[j], mu[k], z_[i]) / (p10 * p00) + y[k] * z_[i];
            for (size_t i = 0; i < na; ++i) {
              ua[i] += sw * l[i] * (y[j] - zeta);
              for (size_t i2 = 0; i2 <= i; ++i2) Ha[i * na + i2] += f * sw * zeta * (1 - zeta) * l[i] * l[i2];
            }
            for (size_t t = 0; t < q; ++t) {
              const double dj0 = dm[j] * x[j * q + t], dk0 = dm[k] * x[k * q + t];
              const double dP = dj0 * mu[k] + dk0 * mu[j], dA = (dj0 + dk0) * (jt.psi - 1);
              const double d11 = std::fabs(jt.psi - 1) <= kSmall
                                     ? jt.psi * dP
                                     : (dA - (2 * jt.a * dA - 4 * jt.psi * (jt.psi - 1) * dP) / (2 * std::sqrt(jt.d))) /
                                           (2 * (jt.psi - 1));
              const double term = ((dj0 - d11) * (1 - mu[k]) + (mu[j] - jt.p11) * dk0) / (p10 * p00);
              for (size_t i = 0; i < na; ++i) Ca[i * q + t] += f * sw * l[i] * zeta * (1 - zeta) * term;
            }
          }
        }
    }
    std::fill(u.begin(), u.end(), 0.0);
    for (int k = 0; k < m; ++k) {
      const double* d = &D_[static_cast<size_t>(k) * q];
      const double rk = r_[static_cast<size_t>(k)];
      for (size_t a = 0; a < q; ++a) {
        u[a] += d[a] * rk;
        const double fa = f * d[a];
        for (size_t b = 0; b <= a; ++b) I[a * q + b] += fa * d[b];
      }
    }
    for (size_t a = 0; a < q; ++a) {
      g[a] += f * u[a];
      for (size_t b = 0; b <= a; ++b) M[a * q + b] += f * u[a] * u[b];
    }
    if (logor) {
      for (size_t a = 0; a < dj; ++a) {
        const double va = a < q ? u[a] : ua[a - q];
        for (size_t b = 0; b < dj; ++b) Mj[a * dj + b] += f * va * (b < q ? u[b] : ua[b - q]);
      }
    }
    N += m * f;
    ++used;
    K = std::trunc(K + f);
    S += f * (p_.v6corr ? ss / m : ss);
  }
  for (size_t a = 0; a < q; ++a)
    for (size_t b = 0; b < a; ++b) {
      I[b * q + a] = I[a * q + b];
      M[b * q + a] = M[a * q + b];
    }
  const double pq = static_cast<double>(q);
  res_.phi = p_.v6corr ? S / K : S / (N > pq ? N - pq : N);
  res_.score = g;
  res_.info = I;
  std::vector<double> V0 = I;
  gee_ginv(V0, q, p_.singular);
  double conv = 0;
  res_.step.assign(q, 0.0);
  for (size_t a = 0; a < q; ++a)
    for (size_t b = 0; b < q; ++b) {
      conv += g[a] * V0[a * q + b] * g[b];
      res_.step[a] += V0[a * q + b] * g[b];
    }
  res_.relHessConv = conv;
  const bool noScale = p_.corrType == kGeeMl || p_.corrType == kGeeReml || p_.sscp;
  if (logor) res_.phi = 1;  // no scale is estimated for the log odds ratio model
  const double phiM = noScale ? 1.0 : p_.scaleGiven ? p_.scale * p_.scale : res_.phi;
  // A scale that vanishes (an exact fit: the gradient is rounding too)
  // gives no relative criterion; g' I^- g is judged as it is.
  res_.criterionScale = phiM > p_.residualFloor && std::isfinite(phiM) ? phiM : 1.0;
  if (logor) {
    // B = [[V0, 0], [-Ha^-1 Ca V0, Ha^-1]], the inverse of the joint
    // information; the alpha block of B Mj B' gives their errors.
    for (size_t a = 0; a < na; ++a)
      for (size_t b = 0; b < a; ++b) Ha[b * na + a] = Ha[a * na + b];
    std::vector<double> Hi = Ha;
    gee_ginv(Hi, na, p_.singular);
    std::vector<double> CV(na * q, 0.0), B(na * dj, 0.0);
    for (size_t i = 0; i < na; ++i)
      for (size_t t = 0; t < q; ++t)
        for (size_t k = 0; k < q; ++k) CV[i * q + t] += Ca[i * q + k] * V0[k * q + t];
    for (size_t i = 0; i < na; ++i) {
      for (size_t t = 0; t < q; ++t)
        for (size_t k = 0; k < na; ++k) B[i * dj + t] -= Hi[i * na + k] * CV[k * q + t];
      for (size_t k = 0; k < na; ++k) B[i * dj + q + k] = Hi[i * na + k];
    }
    // The whole B (its regression rows are [V0, 0]) and B Mj B'.
    if (used < 2) std::fill(Mj.begin(), Mj.end(), 0.0);
    std::vector<double> Bj(dj * dj, 0.0), T(dj * dj, 0.0);
    for (size_t t = 0; t < q; ++t)
      for (size_t k = 0; k < q; ++k) Bj[t * dj + k] = V0[t * q + k];
    std::copy(B.begin(), B.end(), Bj.begin() + static_cast<std::ptrdiff_t>(q * dj));
    for (size_t a = 0; a < dj; ++a)
      for (size_t c = 0; c < dj; ++c) {
        double v = 0;
        for (size_t b = 0; b < dj; ++b) v += Mj[a * dj + b] * Bj[c * dj + b];
        T[a * dj + c] = v;
      }
    std::vector<double>& VJ = res_.covEmpJoint;
    VJ.assign(dj * dj, 0.0);
    for (size_t r = 0; r < dj; ++r)
      for (size_t c = 0; c < dj; ++c) {
        double v = 0;
        for (size_t a = 0; a < dj; ++a) v += Bj[r * dj + a] * T[a * dj + c];
        VJ[r * dj + c] = v;
      }
    res_.alpha = alpha_;
    res_.alphaSe.assign(na, 0.0);
    for (size_t t = 0; t < dj; ++t) {
      if (VJ[t * dj + t] > 0) {
        if (t >= q) res_.alphaSe[t - q] = std::sqrt(VJ[t * dj + t]);
        continue;
      }
      for (size_t c = 0; c < dj; ++c) VJ[t * dj + c] = VJ[c * dj + t] = 0;
    }
  }
  gee_covariances(V0, M, q, phiM, used, res_);
}

GeeResult Fit::run() {
  beta_ = p_.start;
  if (p_.startFromData) start_from_data();
  res_.nClusters = static_cast<int32_t>(p_.clusterStart.size() - 1);
  auto note = [&](int32_t it) {
    res_.history.push_back({it, res_.relHessConv, res_.covConv, beta_, alpha_});
  };
  note(0);
  int rc = 0;
  res_.status = 1;
  if (p_.maxIter == 0) {
    rc = correlation_step();
    if (rc != 0) {
      res_.status = 2;
      res_.message = rc;
    }
  }
  for (int32_t it = 1; it <= p_.maxIter; ++it) {
    res_.iterations = it;
    iteration_ = it;
    if (std::fmod(static_cast<double>(it - 1), p_.rupdate) < kSmall) {
      rc = correlation_step();
      if (rc != 0) {
        res_.status = 2;
        res_.message = rc;
        break;
      }
    }
    const std::vector<double> before = beta_;
    rc = update_step();
    if (rc > 0) {
      beta_ = before;
      res_.status = 2;
      res_.message = rc;
      break;
    }
    note(it);
    if (rc < 0) {
      res_.status = 0;
      break;
    }
  }
  res_.beta = beta_;
  res_.R = R_;
  res_.alpha = alpha_;
  if (res_.status != 2) covariance();
  return res_;
}

}  // namespace

void gee_covariances(const std::vector<double>& V0, const std::vector<double>& M0, std::size_t q, double phi,
                     std::size_t clusters, GeeResult& res) {
  res.singleCluster = clusters < 2;
  const std::vector<double> M = res.singleCluster ? std::vector<double>(q * q, 0.0) : M0;
  res.covModel.assign(q * q, 0.0);
  res.seModel.assign(q, 0.0);
  for (size_t a = 0; a < q; ++a) {
    if (!(V0[a * q + a] > 0) || !(phi > 0)) continue;
    res.seModel[a] = std::sqrt(phi * V0[a * q + a]);
    for (size_t b = 0; b < q; ++b)
      if (V0[b * q + b] > 0) res.covModel[a * q + b] = phi * V0[a * q + b];
  }
  // V0 M V0.
  std::vector<double> packed(q * (q + 1) / 2);
  for (size_t a = 0; a < q; ++a)
    for (size_t b = 0; b <= a; ++b) packed[a * (a + 1) / 2 + b] = M[a * q + b];
  std::vector<double> E = glim_sandwich(V0, packed, q);
  res.seEmp.assign(q, 0.0);
  for (size_t a = 0; a < q; ++a) {
    if (!(E[a * q + a] > 0)) {
      for (size_t b = 0; b < q; ++b) E[a * q + b] = E[b * q + a] = 0;
      continue;
    }
    res.seEmp[a] = std::sqrt(E[a * q + a]);
  }
  res.covEmp = E;
}

int gee_ginv(std::vector<double>& a, std::size_t q, double singular) {
  std::vector<double> tol(q);
  std::vector<char> swept(q, 0);
  for (size_t j = 0; j < q; ++j) tol[j] = a[j * q + j] > 0 ? a[j * q + j] * singular : 1.0;
  int count = 0;
  for (size_t k = 0; k < q; ++k) {
    const double d = a[k * q + k];
    if (!(d > tol[k])) continue;
    ++count;
    swept[k] = 1;
    for (size_t i = 0; i < q; ++i) {
      if (i == k) continue;
      const double aik = a[i * q + k] / d;
      if (aik == 0) continue;
      for (size_t j = 0; j < q; ++j)
        if (j != k) a[i * q + j] -= aik * a[k * q + j];
    }
    for (size_t j = 0; j < q; ++j)
      if (j != k) {
        a[k * q + j] /= d;
        a[j * q + k] = a[k * q + j];
      }
    a[k * q + k] = -1 / d;
  }
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j < q; ++j) a[i * q + j] = swept[i] != 0 && swept[j] != 0 ? -a[i * q + j] : 0.0;
  return count;
}

void gee_to_raw(const GlimStandard& t, size_t q, GeeResult& res) {
  if (t.identity()) return;
  std::vector<double> w;
  auto vector = [&](std::vector<double>& x) {
    if (x.size() < q) return;
    w.assign(x.size(), 0.0);
    t.unapply(x.data(), w.data(), x.size());
    x = w;
  };
  auto matrix = [&](std::vector<double>& c, std::size_t n) {
    if (c.size() == n * n) t.covariance(c.data(), n);
  };
  vector(res.beta);
  vector(res.step);
  for (GeeIter& it : res.history) vector(it.beta);
  if (res.score.size() == q) {
    std::vector<double> h;
    if (res.info.size() == q * q) {
      h.resize(q * (q + 1) / 2);
      for (size_t a = 0; a < q; ++a)
        for (size_t b = 0; b <= a; ++b) h[a * (a + 1) / 2 + b] = res.info[a * q + b];
    }
    t.derivatives(res.score.data(), h.empty() ? nullptr : h.data(), q);
    for (size_t a = 0; a < q && !h.empty(); ++a)
      for (size_t b = 0; b <= a; ++b) res.info[a * q + b] = res.info[b * q + a] = h[a * (a + 1) / 2 + b];
  }
  matrix(res.covModel, q);
  if (res.covEmp.size() == q * q) res.standardEmp = GlimStandardCov{t, {}, res.covEmp};
  matrix(res.covEmp, q);
  if (res.covEmpJoint.size() > q * q) {
    const size_t dj = static_cast<size_t>(std::lround(std::sqrt(static_cast<double>(res.covEmpJoint.size()))));
    matrix(res.covEmpJoint, dj);
  }
  for (size_t a = 0; a < q; ++a) {
    if (res.seModel.size() == q && res.covModel.size() == q * q && res.seModel[a] > 0)
      res.seModel[a] = std::sqrt(std::max(0.0, res.covModel[a * q + a]));
    if (res.seEmp.size() == q && res.covEmp.size() == q * q && res.seEmp[a] > 0)
      res.seEmp[a] = std::sqrt(std::max(0.0, res.covEmp[a * q + a]));
  }
}

void gee_project(std::vector<double>& x, const std::vector<double>& rows, size_t r, size_t q) {
  if (r == 0 || x.size() != q || rows.size() < r * q) return;
  // Normal equations (R R') t = R x through their Cholesky factor.
  std::vector<double> W(r * r), l(r * r, 0.0), t(r, 0.0);
  for (size_t i = 0; i < r; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      double v = 0;
      for (size_t k = 0; k < q; ++k) v += rows[i * q + k] * rows[j * q + k];
      W[i * r + j] = W[j * r + i] = v;
    }
    for (size_t k = 0; k < q; ++k) t[i] += rows[i * q + k] * x[k];
  }
  if (!cholesky(W.data(), static_cast<int>(r), static_cast<int>(r), l.data())) return;
  forward(l.data(), static_cast<int>(r), t.data(), 1);
  for (size_t i = r; i-- > 0;) {
    double v = t[i];
    for (size_t k = i + 1; k < r; ++k) v -= l[k * r + i] * t[k];
    t[i] = v / l[i * r + i];
  }
  std::fill(x.begin(), x.end(), 0.0);
  for (size_t i = 0; i < r; ++i)
    for (size_t k = 0; k < q; ++k) x[k] += t[i] * rows[i * q + k];
}

namespace {

// The standardization of the design columns of a univariate problem, and
// the column of its intercept among the estimated ones (-1: none).
GlimStandard gee_columns(const GeeProblem& problem, int32_t* intercept) {
  const GlimProblem& pr = *problem.glm;
  const size_t p = static_cast<size_t>(pr.p);
  GlimStandard columns;
  *intercept = -1;
  if (pr.columnKind.size() == p && pr.rowStart.size() > 1) {
    for (int32_t c : problem.est)
      if (c == pr.interceptColumn) *intercept = c;
    const GlimRows rows{pr.rowStart.size() - 1, pr.rowStart.data(), pr.cellCol.data(), pr.cellVal.data()};
    columns = glim_column_standard(rows, pr.columnKind, *intercept, 0);
  }
  bool centred = false;
  for (double c : columns.center) centred = centred || c != 0;
  if (!centred) *intercept = -1;
  return columns;
}

}  // namespace

GlimStandard gee_parameter_standard(const GeeProblem& problem) {
  int32_t intercept = -1;
  const GlimStandard columns = gee_columns(problem, &intercept);
  return glim_parameter_standard(columns, problem.est, 0, intercept);
}

GeeResult gee_fit(const GeeProblem& problem) {
  int32_t intercept = -1;
  const GlimStandard columns = gee_columns(problem, &intercept);
  const GlimStandard toRaw = glim_parameter_standard(columns, problem.est, 0, intercept);
  return gee_run_standardized<Fit>(problem, &GeeProblem::glm, columns, toRaw, problem.est.size());
}
