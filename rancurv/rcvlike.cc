#include "rancurv/rcvlike.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/missing.h"
#include "numeric/zchol.h"
#include "numeric/zghpts.h"

namespace qor::rancurv {

namespace {

constexpr double kLog2Pi = 1.8378770664093456;

// Cholesky factor of the packed matrix a (order q) into l; false when a is
// not positive definite.
bool cholesky(int q, const double* a, double* l) {
  std::copy(a, a + q * (q + 1) / 2, l);
  for (int i = 0; i < q; ++i) {
    const double d = zchol(i, l, 0.0);
    if (!(d > 0) || !std::isfinite(d)) return false;
  }
  return true;
}

}  // namespace

int RcvLike::max_subject_obs() const {
  int m = 0;
  for (size_t s = 0; s + 1 < start_.size(); ++s) m = std::max(m, start_[s + 1] - start_[s]);
  return m;
}

int RcvLike::data_step(int* record) {
  RcvColumns& c = m_.columns();
  const int n = c.nobs();
  const int q = m_.q();
  n_read_ = n;
  rec_.clear();
  start_.clear();
  std::fill(m_.effects(), m_.effects() + q, 0.0);
  m_.start_pass();
  const int sc = m_.subject_col();
  double prev = 0;
  bool have_prev = false, started = false;
  std::vector<double> saved, mean(static_cast<size_t>(q)), cov(static_cast<size_t>(q * (q + 1) / 2));
  for (int i = 0; i < n; ++i) {
    *record = i + 1;
    int code = 0;
    const double ll = m_.loglik(i, nullptr, nullptr, &code);
    if (code >= kCmpRunStop) return 70;
    double subj = 0;
    if (sc >= 0) {
      subj = c.cols[static_cast<size_t>(sc)][static_cast<size_t>(i)];
      if (qor_is_missing(subj)) return 28;
    }
    bool used = !qor_is_missing(m_.response()) && !qor_is_missing(ll) && code != kCmpRunDelete;
    if (used && q > 0 && m_.random_missing()) used = false;
    if (sc >= 0 && (!have_prev || std::memcmp(&subj, &prev, sizeof subj) != 0)) {
      prev = subj;
      have_prev = true;
      started = false;
    }
    if (!used) continue;
    if (q > 0) {
      m_.random_values(mean.data(), cov.data());
      std::vector<double> now(mean);
      now.insert(now.end(), cov.begin(), cov.end());
      if (!started) saved = now;
      else if (std::memcmp(saved.data(), now.data(), now.size() * sizeof(double)) != 0) return 137;
    }
    if (!started || sc < 0) {
      start_.push_back(static_cast<int>(rec_.size()));
      started = true;
    }
    rec_.push_back(i);
  }
  if (rec_.empty()) return 71;
  start_.push_back(static_cast<int>(rec_.size()));
  eb_.assign(static_cast<size_t>(n_subjects() * q), 0.0);
  return 0;
}

bool RcvLike::set_points(int qpoints) {
  nodes_.assign(static_cast<size_t>(qpoints), 0.0);
  logw_.assign(static_cast<size_t>(qpoints), 0.0);
  if (zghpts(qpoints, nodes_.data(), logw_.data()) != 0) return false;
  qpoints_ = qpoints;
  return true;
}

bool RcvLike::h_value(int s, const double* mean, const double* ginv, double logdet_g, double* h, double* g,
                      double* hh) {
  const int q = m_.q(), qq = q * (q + 1) / 2;
  const double* u = m_.effects();
  double sum = 0;
  double gi[8], hi[36];
  if (g != nullptr) {
    std::fill(g, g + q, 0.0);
    std::fill(hh, hh + qq, 0.0);
  }
  for (int k = start_[static_cast<size_t>(s)]; k < start_[static_cast<size_t>(s) + 1]; ++k) {
    int code = 0;
    const double ll = m_.loglik(rec_[static_cast<size_t>(k)], g != nullptr ? gi : nullptr, g != nullptr ? hi : nullptr,
                                &code);
    if (code >= kCmpRunStop) {
      fail_ = kFailRun;
      return false;
    }
    if (qor_is_missing(ll)) {
      fail_ = kFailMissing;
      return false;
    }
    sum += ll;
    if (g != nullptr) {
      for (int j = 0; j < q; ++j) g[j] += gi[j];
      for (int j = 0; j < qq; ++j) hh[j] -= hi[j];
    }
  }
  // The normal density of the random effects.
  double quad = 0;
  double dev[8];
  for (int j = 0; j < q; ++j) dev[j] = u[j] - mean[j];
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) {
      const double gab = ginv[zisub(a, b)];
      quad += dev[a] * gab * dev[b];
      if (g != nullptr) g[a] -= gab * dev[b];
    }
  if (g != nullptr)
    for (int j = 0; j < qq; ++j) hh[j] += ginv[j];
  *h = sum - 0.5 * quad - 0.5 * (q * kLog2Pi + logdet_g);
  return std::isfinite(*h);
}

bool RcvLike::subject(int s, double* logl) {
  const int q = m_.q(), qq = q * (q + 1) / 2;
  double* u = m_.effects();
  double mean[8], cov[36], lg[36], ginv[36], work[8];
  // The covariance of the random effects at the subject's first record.
  int code = 0;
  m_.loglik(rec_[static_cast<size_t>(start_[static_cast<size_t>(s)])], nullptr, nullptr, &code);
  if (m_.random_missing()) {
    fail_ = kFailMissing;
    return false;
  }
  m_.random_values(mean, cov);
  if (!cholesky(q, cov, lg)) {
    fail_ = kFailG;
    return false;
  }
  double logdet_g = 0;
  for (int j = 0; j < q; ++j) logdet_g += 2 * std::log(lg[zisub(j, j)]);
  std::copy(lg, lg + qq, ginv);
  if (zinvlo(ginv, q, work, 0.0) != 0) {
    fail_ = kFailG;
    return false;
  }
  {
    // ginv holds L^-1; form L^-T L^-1.
    double li[36];
    std::copy(ginv, ginv + qq, li);
    for (int a = 0; a < q; ++a)
      for (int b = 0; b <= a; ++b) {
        double t = 0;
        for (int k = a; k < q; ++k) t += li[zisub(k, a)] * li[zisub(k, b)];
        ginv[zisub(a, b)] = t;
      }
  }
  double* ebs = eb_.data() + static_cast<size_t>(s) * q;
  std::copy(ebs, ebs + q, u);
  double h = 0, g[8], hh[36], r[36], step[8];
  if (!adaptive_) {
    // Quadrature about the prior mean with the prior's scale.
    std::copy(mean, mean + q, u);
    std::copy(ginv, ginv + qq, hh);
  } else {
    bool ok = false;
    if (!h_value(s, mean, ginv, logdet_g, &h, g, hh)) {
      // A failing start: from the prior mean.
      std::copy(mean, mean + q, u);
      if (!h_value(s, mean, ginv, logdet_g, &h, g, hh)) return false;
    }
    for (int it = 0; it < 100; ++it) {
      // Newton step on the negative Hessian (ridged when not positive definite).
      double ridge = 0;
      while (!cholesky(q, hh, r)) {
        ridge = ridge == 0 ? 1e-8 : ridge * 10;
        if (ridge > 1e10) break;
        for (int j = 0; j < q; ++j) hh[zisub(j, j)] += ridge;
      }
      std::copy(g, g + q, step);
      zchol2(q, r, step);
      zbaksub(q, r, step);
      double big = 0;
      for (int j = 0; j < q; ++j) big = std::max(big, std::fabs(step[j]) / (1 + std::fabs(u[j])));
      if (big < 1e-11 && ridge == 0) {
        ok = true;
        break;
      }
      double base[8];
      std::copy(u, u + q, base);
      double t = 1;
      bool moved = false;
      for (int half = 0; half < 40; ++half, t *= 0.5) {
        for (int j = 0; j < q; ++j) u[j] = base[j] + t * step[j];
        double h2 = 0, g2[8], hh2[36];
        if (h_value(s, mean, ginv, logdet_g, &h2, g2, hh2) && h2 >= h - 1e-12 * std::fabs(h)) {
          h = h2;
          std::copy(g2, g2 + q, g);
          std::copy(hh2, hh2 + qq, hh);
          moved = true;
          break;
        }
      }
      if (!moved) {
        std::copy(base, base + q, u);
        if (!h_value(s, mean, ginv, logdet_g, &h, g, hh)) return false;
        ok = cholesky(q, hh, r);
        break;
      }
    }
    if (!ok) {
      fail_ = kFailMode;
      return false;
    }
  }
  std::copy(u, u + q, ebs);
  // u = mode + R^-T z over the product grid, R R' the negative Hessian.
  if (!cholesky(q, hh, r)) {
    fail_ = kFailMode;
    return false;
  }
  double logdet_l = 0;
  for (int j = 0; j < q; ++j) logdet_l -= std::log(r[zisub(j, j)]);
  double mode[8];
  std::copy(u, u + q, mode);
  int total = 1;
  for (int j = 0; j < q; ++j) total *= qpoints_;
  double mx = -1.0 / 0.0, acc = 0;
  std::vector<double> terms(static_cast<size_t>(total));
  for (int t = 0; t < total; ++t) {
    double z[8], lw = 0, zz = 0;
    int rest = t;
    for (int j = 0; j < q; ++j) {
      const int i = rest % qpoints_;
      rest /= qpoints_;
      z[j] = nodes_[static_cast<size_t>(i)];
      lw += logw_[static_cast<size_t>(i)];
      zz += z[j] * z[j];
    }
    double x[8];
    std::copy(z, z + q, x);
    zbaksub(q, r, x);
    for (int j = 0; j < q; ++j) u[j] = mode[j] + x[j];
    double hv = h;
    if (t != 0 || total != 1) {
      if (!h_value(s, mean, ginv, logdet_g, &hv, nullptr, nullptr)) return false;
    }
    terms[static_cast<size_t>(t)] = lw + hv + 0.5 * zz;
    mx = std::max(mx, terms[static_cast<size_t>(t)]);
  }
  for (double v : terms) acc += std::exp(v - mx);
  std::copy(mode, mode + q, u);
  *logl = logdet_l + mx + std::log(acc);
  return std::isfinite(*logl);
}

// y ~ N(f, Z G Z' + diag(v)) over the subject's records, f, v and Z at the
// random effects' mean.
bool RcvLike::subject_first_order(int s, double* logl) {
  const int q = m_.q();
  const int a = start_[static_cast<size_t>(s)], b = start_[static_cast<size_t>(s) + 1], k = b - a;
  double mean[8], cov[36];
  int code = 0;
  m_.loglik(rec_[static_cast<size_t>(a)], nullptr, nullptr, &code);
  if (m_.random_missing()) return fail_ = kFailMissing, false;
  m_.random_values(mean, cov);
  double lg[36];
  if (!cholesky(q, cov, lg)) return fail_ = kFailG, false;
  std::copy(mean, mean + q, m_.effects());
  std::vector<double> r(static_cast<size_t>(k)), v(static_cast<size_t>(k)), z(static_cast<size_t>(k * q));
  for (int i = 0; i < k; ++i) {
    double y = 0, f = 0;
    if (!m_.first_order(rec_[static_cast<size_t>(a + i)], &y, &f, &v[static_cast<size_t>(i)], &z[static_cast<size_t>(i * q)]))
      return fail_ = kFailMissing, false;
    if (v[static_cast<size_t>(i)] < m_.singvar) return fail_ = kFailMissing, false;
    r[static_cast<size_t>(i)] = y - f;
  }
  std::vector<double> V(static_cast<size_t>(k) * (k + 1) / 2), L(V.size());
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j) {
      double t = i == j ? v[static_cast<size_t>(i)] : 0.0;
      for (int c1 = 0; c1 < q; ++c1)
        for (int c2 = 0; c2 < q; ++c2)
          t += z[static_cast<size_t>(i * q + c1)] * cov[zisub(c1, c2)] * z[static_cast<size_t>(j * q + c2)];
      V[static_cast<size_t>(zisub(i, j))] = t;
    }
  if (!cholesky(k, V.data(), L.data())) return fail_ = kFailMode, false;
  double logdet = 0;
  for (int i = 0; i < k; ++i) logdet += 2 * std::log(L[static_cast<size_t>(zisub(i, i))]);
  zchol2(k, L.data(), r.data());
  double quad = 0;
  for (double e : r) quad += e * e;
  *logl = -0.5 * (k * kLog2Pi + logdet + quad);
  return std::isfinite(*logl);
}

bool RcvLike::evaluate(double* f) {
  fail_ = kFailNone;
  fail_subject_ = -1;
  m_.start_pass();
  const int q = m_.q();
  double total = 0;
  if (q == 0) {
    for (int i : rec_) {
      int code = 0;
      const double ll = m_.loglik(i, nullptr, nullptr, &code);
      if (code >= kCmpRunStop) return fail_ = kFailRun, false;
      if (qor_is_missing(ll)) return fail_ = kFailMissing, false;
      total += ll;
    }
    *f = -total;
    return true;
  }
  for (int s = 0; s < n_subjects(); ++s) {
    double l = 0;
    if (!(first_order_ ? subject_first_order(s, &l) : subject(s, &l))) {
      if (fail_ == kFailNone) fail_ = kFailMode;
      fail_subject_ = s;
      return false;
    }
    total += l;
  }
  *f = -total;
  return std::isfinite(*f);
}

}  // namespace qor::rancurv
