#include "rancurv/rcvlike.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "classlib/zrannor.h"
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
  if (isamp_dev_ != nullptr) {
    if (qpoints < 1) return false;
    const size_t need = static_cast<size_t>(qpoints) * static_cast<size_t>(m_.q());
    while (isamp_dev_->size() < need) isamp_dev_->push_back(zrannor(seed_));
    qpoints_ = qpoints;
    return true;
  }
  nodes_.assign(static_cast<size_t>(qpoints), 0.0);
  logw_.assign(static_cast<size_t>(qpoints), 0.0);
  if (zghpts(qpoints, nodes_.data(), logw_.data()) != 0) return false;
  qpoints_ = qpoints;
  return true;
}

bool RcvLike::h_value(int s, const double* mean, const double* ginv, double logdet_g, double* h, double* g,
                      double* hh, double* gx, ModeSums* sums) {
  const int q = m_.q(), qq = q * (q + 1) / 2, n = m_.nparm(), nx = n + q;
  const double* u = m_.effects();
  double sum = 0;
  double gi[8], hi[36];
  if (g != nullptr) {
    std::fill(g, g + q, 0.0);
    std::fill(hh, hh + qq, 0.0);
  }
  if (gx != nullptr) std::fill(gx, gx + nx, 0.0);
  if (sums != nullptr) {
    sums->gx.assign(static_cast<size_t>(nx), 0.0);
    sums->mix.assign(static_cast<size_t>(q * n), 0.0);
    sums->third.assign(static_cast<size_t>(nx * qq), 0.0);
  }
  double* gxr = gxr_.data();
  for (int k = start_[static_cast<size_t>(s)]; k < start_[static_cast<size_t>(s) + 1]; ++k) {
    int code = 0;
    const int rec = rec_[static_cast<size_t>(k)];
    double ll = 0;
    if (sums != nullptr) {
      ll = m_.loglik_x(rec, gxr, mixr_.data(), thr_.data(), &code, hi);
      std::copy(gxr + n, gxr + nx, gi);
    } else if (gx != nullptr) {
      ll = m_.loglik_x(rec, gxr, nullptr, nullptr, &code);
    } else {
      ll = m_.loglik(rec, g != nullptr ? gi : nullptr, g != nullptr ? hi : nullptr, &code);
    }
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
    if (gx != nullptr)
      for (int j = 0; j < nx; ++j) gx[j] += gxr[j];
    if (sums != nullptr) {
      for (int j = 0; j < nx; ++j) sums->gx[static_cast<size_t>(j)] += gxr[j];
      for (size_t j = 0; j < sums->mix.size(); ++j) sums->mix[j] += mixr_[j];
      for (size_t j = 0; j < sums->third.size(); ++j) sums->third[j] += thr_[j];
    }
  }
  // The normal density of the random effects.
  double quad = 0;
  double dev[8], y[8] = {};
  for (int j = 0; j < q; ++j) dev[j] = u[j] - mean[j];
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) {
      const double gab = ginv[zisub(a, b)];
      quad += dev[a] * gab * dev[b];
      y[a] += gab * dev[b];
    }
  if (g != nullptr) {
    for (int j = 0; j < q; ++j) g[j] -= y[j];
    for (int j = 0; j < qq; ++j) hh[j] += ginv[j];
  }
  if (gx != nullptr) {
    // d/dtheta_k of the log prior at fixed u: y' dmu_k + y' dG_k y / 2 -
    // tr(G^-1 dG_k) / 2, y = G^-1 (u - mu).
    for (int j = 0; j < q; ++j) gx[n + j] -= y[j];
    for (int k = 0; k < n; ++k) {
      const double* dm = dmu_.data() + static_cast<size_t>(k * q);
      const double* dgk = dg_.data() + static_cast<size_t>(k * qq);
      double t = -0.5 * trgd_[static_cast<size_t>(k)];
      for (int a = 0; a < q; ++a) {
        t += y[a] * dm[a];
        for (int b = 0; b < q; ++b) t += 0.5 * y[a] * dgk[zisub(a, b)] * y[b];
      }
      gx[k] += t;
    }
  }
  *h = sum - 0.5 * quad - 0.5 * (q * kLog2Pi + logdet_g);
  return std::isfinite(*h);
}

bool RcvLike::prior_derivs(const double* ginv) {
  const int q = m_.q(), qq = q * (q + 1) / 2, n = m_.nparm();
  const auto uq = static_cast<size_t>(q);
  dmu_.assign(static_cast<size_t>(n) * uq, 0.0);
  dg_.assign(static_cast<size_t>(n * qq), 0.0);
  if (!m_.random_derivs(dmu_.data(), dg_.data())) return false;
  gfull_.assign(uq * uq, 0.0);
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) gfull_[static_cast<size_t>(a * q + b)] = ginv[zisub(a, b)];
  trgd_.assign(static_cast<size_t>(n), 0.0);
  gdg_.assign(static_cast<size_t>(n) * uq * uq, 0.0);
  std::vector<double> t(uq * uq);
  for (int k = 0; k < n; ++k) {
    const double* dgk = dg_.data() + static_cast<size_t>(k * qq);
    // t = G^-1 dG_k; gdg_k = t G^-1.
    double tr = 0;
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) {
        double v = 0;
        for (int c = 0; c < q; ++c) v += gfull_[static_cast<size_t>(a * q + c)] * dgk[zisub(c, b)];
        t[static_cast<size_t>(a * q + b)] = v;
      }
    for (int a = 0; a < q; ++a) tr += t[static_cast<size_t>(a * q + a)];
    trgd_[static_cast<size_t>(k)] = tr;
    double* out = gdg_.data() + static_cast<size_t>(k) * uq * uq;
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) {
        double v = 0;
        for (int c = 0; c < q; ++c) v += t[static_cast<size_t>(a * q + c)] * gfull_[static_cast<size_t>(c * q + b)];
        out[a * q + b] = v;
      }
  }
  return true;
}

bool RcvLike::mode_derivs(const double* mode, const double* mean, const double* r) {
  const int q = m_.q(), qq = q * (q + 1) / 2, n = m_.nparm();
  const auto uq = static_cast<size_t>(q);
  dmode_.assign(static_cast<size_t>(n) * uq, 0.0);
  std::vector<double> dh(static_cast<size_t>(n * qq), 0.0);  // d H / d theta_k, packed
  if (adaptive_) {
    // The sums of the last Newton evaluation, at the mode: the mixed
    // derivatives A (q x n) and the derivatives of the Hessian of the log
    // likelihood by every x_v.
    const std::vector<double>& mix = cur_.mix;
    const std::vector<double>& third = cur_.third;
    // d mode / d theta_k = H^-1 (A_k + G^-1 dmu_k + G^-1 dG_k G^-1 (mode - mu)).
    double w[8];
    for (int j = 0; j < q; ++j) w[j] = mode[j] - mean[j];
    for (int k = 0; k < n; ++k) {
      double b[8];
      const double* gk = gdg_.data() + static_cast<size_t>(k) * uq * uq;
      for (int i = 0; i < q; ++i) {
        double t = mix[static_cast<size_t>(i * n + k)];
        for (int j = 0; j < q; ++j)
          t += gfull_[static_cast<size_t>(i * q + j)] * dmu_[static_cast<size_t>(k * q + j)] + gk[i * q + j] * w[j];
        b[i] = t;
      }
      zchol2(q, r, b);
      zbaksub(q, r, b);
      std::copy(b, b + q, dmode_.begin() + static_cast<long>(k) * q);
    }
    // dH_k = -(T_k + sum_j dmode_kj T_(n+j)) - G^-1 dG_k G^-1 (the first
    // part only when the scale is the negative Hessian's).
    for (int k = 0; k < n && adapt_scale_; ++k)
      for (int e = 0; e < qq; ++e) {
        double t = third[static_cast<size_t>(k * qq + e)];
        for (int j = 0; j < q; ++j) t += dmode_[static_cast<size_t>(k * q + j)] * third[static_cast<size_t>((n + j) * qq + e)];
        dh[static_cast<size_t>(k * qq + e)] = -t;
      }
  } else {
    std::copy(dmu_.begin(), dmu_.end(), dmode_.begin());
  }
  for (int k = 0; k < n; ++k) {
    const double* gk = gdg_.data() + static_cast<size_t>(k) * uq * uq;
    for (int a = 0; a < q; ++a)
      for (int b = 0; b <= a; ++b) dh[static_cast<size_t>(k * qq + zisub(a, b))] -= gk[a * q + b];
  }
  // The points' factor: r itself, or without the adaptive scale that of
  // G^-1 (whose dH is the prior's alone).
  double rs[36];
  if (adaptive_ && !adapt_scale_) {
    double gi[36];
    for (int a = 0; a < q; ++a)
      for (int b = 0; b <= a; ++b) gi[zisub(a, b)] = gfull_[static_cast<size_t>(a * q + b)];
    if (!cholesky(q, gi, rs)) return false;
    r = rs;
  }
  // The factor r (r r' = H) moves by dr = r Phi(r^-1 dH r^-T), Phi the lower
  // triangle with its diagonal halved; ln det r by tr(Phi).
  dr_.assign(static_cast<size_t>(n) * uq * uq, 0.0);
  dlogdet_.assign(static_cast<size_t>(n), 0.0);
  std::vector<double> m(uq * uq), col(uq);
  for (int k = 0; k < n; ++k) {
    // m = r^-1 dH (column by column), then r^-1 m' (symmetric result).
    for (int c = 0; c < q; ++c) {
      for (int a = 0; a < q; ++a) col[static_cast<size_t>(a)] = dh[static_cast<size_t>(k * qq + zisub(a, c))];
      zchol2(q, r, col.data());
      for (int a = 0; a < q; ++a) m[static_cast<size_t>(c * q + a)] = col[static_cast<size_t>(a)];  // row c of m'
    }
    for (int c = 0; c < q; ++c) {
      for (int a = 0; a < q; ++a) col[static_cast<size_t>(a)] = m[static_cast<size_t>(a * q + c)];
      zchol2(q, r, col.data());
      for (int a = 0; a < q; ++a) m[static_cast<size_t>(a * q + c)] = col[static_cast<size_t>(a)];
    }
    double* d = dr_.data() + static_cast<size_t>(k) * uq * uq;
    double tr = 0;
    for (int a = 0; a < q; ++a) {
      tr += 0.5 * m[static_cast<size_t>(a * q + a)];
      for (int b = 0; b <= a; ++b) {
        // (r Phi)(a, b) = sum_c r(a, c) Phi(c, b), c from b to a.
        double t = 0;
        for (int c = b; c <= a; ++c) {
          const double phi = c == b ? 0.5 * m[static_cast<size_t>(c * q + b)] : m[static_cast<size_t>(c * q + b)];
          t += r[zisub(a, c)] * phi;
        }
        d[a * q + b] = t;
      }
    }
    dlogdet_[static_cast<size_t>(k)] = -tr;
  }
  return true;
}

bool RcvLike::subject(int s, double* logl, double* dl) {
  const int q = m_.q(), qq = q * (q + 1) / 2;
  double* u = m_.effects();
  double mean[8], cov[36], lg[36], ginv[36], work[8];
  // The covariance of the random effects at the subject's first record
  // (with the gradient, their derivatives too).
  int code = 0;
  const int first = rec_[static_cast<size_t>(start_[static_cast<size_t>(s)])];
  if (dl != nullptr) m_.loglik_x(first, gxr_.data(), nullptr, nullptr, &code);
  else m_.loglik(first, nullptr, nullptr, &code);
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
  if (dl != nullptr && !prior_derivs(ginv)) {
    fail_ = kFailMissing;
    return false;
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
    // With the gradient the derivatives of the mode need sums over the
    // records at the mode: an evaluation forms them when it is likely the
    // last (after a Newton step so small that the next is below the
    // criterion), else one more pass at the mode does.
    const bool want = dl != nullptr;
    bool have_sums = false;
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
      const bool last = want && big < 1e-6 && ridge == 0;
      for (int half = 0; half < 40; ++half, t *= 0.5) {
        for (int j = 0; j < q; ++j) u[j] = base[j] + t * step[j];
        double h2 = 0, g2[8], hh2[36];
        if (h_value(s, mean, ginv, logdet_g, &h2, g2, hh2, nullptr, last ? &trial_ : nullptr) &&
            h2 >= h - 1e-12 * std::fabs(h)) {
          h = h2;
          std::copy(g2, g2 + q, g);
          std::copy(hh2, hh2 + qq, hh);
          if (last) std::swap(cur_, trial_);
          have_sums = last;
          moved = true;
          break;
        }
      }
      if (!moved) {
        std::copy(base, base + q, u);
        if (!h_value(s, mean, ginv, logdet_g, &h, g, hh, nullptr, want ? &cur_ : nullptr)) return false;
        have_sums = want;
        ok = cholesky(q, hh, r);
        break;
      }
    }
    if (ok && want && !have_sums && !h_value(s, mean, ginv, logdet_g, &h, g, hh, nullptr, &cur_)) return false;
    if (!ok) {
      fail_ = kFailMode;
      return false;
    }
  }
  std::copy(u, u + q, ebs);
  // u = mode + R^-T z over the product grid, R R' the negative Hessian
  // (without the adaptive scale the points about the mode take the
  // prior's: R R' = G^-1).
  if (!cholesky(q, hh, r)) {
    fail_ = kFailMode;
    return false;
  }
  double mode[8];
  std::copy(u, u + q, mode);
  if (dl != nullptr && !mode_derivs(mode, mean, r)) return false;
  if (adaptive_ && !adapt_scale_ && !cholesky(q, ginv, r)) {
    fail_ = kFailG;
    return false;
  }
  double logdet_l = 0;
  for (int j = 0; j < q; ++j) logdet_l -= std::log(r[zisub(j, j)]);
  return integrate(s, mode, r, logdet_l, mean, ginv, logdet_g, h, logl, dl);
}

// The points of a subject about the mode, x = R^-T z (quadrature: z the
// product grid of the nodes times QSCALEFAC= s, with |s R^-T| the volume;
// importance sampling: z = a times the draws, a = s sqrt 2), each term the
// log of exp(h(mode + x)) over the density the point stands for. Importance sampling is the mean of exp(h(u)) / p(u)
// over the draws, p the normal density of the draws: the log of
//   |a R^-T| (2 pi)^(q/2) / Q  sum_c exp(h(u_c) + z_c'z_c / 2).
// A draw where h cannot be formed in floating point (its conditional
// likelihood underflows or overflows) counts 0; the subject fails when
// no draw is left.
//
// With dl: each term moves by dh/dtheta_k at the point plus grad_u h times
// du/dtheta_k = dmode_k - R^-T dR_k' x, and ln det R^-T by dlogdet_k.
bool RcvLike::integrate(int s, const double* mode, const double* r, double logdet_l, const double* mean,
                        const double* ginv, double logdet_g, double h_mode, double* logl, double* dl) {
  constexpr double sq2 = 1.4142135623730951;
  const int q = m_.q(), n = m_.nparm(), nx = n + q;
  const auto uq = static_cast<size_t>(q);
  double* u = m_.effects();
  const bool isamp = isamp_dev_ != nullptr;
  int total = qpoints_;
  if (!isamp)
    for (int j = 1; j < q; ++j) total *= qpoints_;
  double mx = -1.0 / 0.0;
  terms_.assign(static_cast<size_t>(total), -1.0 / 0.0);
  if (dl != nullptr) ptgrad_.assign(static_cast<size_t>(total) * static_cast<size_t>(n), 0.0);
  std::vector<double> gx(static_cast<size_t>(nx));
  for (int t = 0; t < total; ++t) {
    double z[8], lw = 0, zz = 0, x[8];
    if (isamp) {
      const double* d = isamp_dev_->data() + static_cast<size_t>(t) * uq;
      for (int j = 0; j < q; ++j) {
        x[j] = sq2 * scale_ * d[j];
        zz += d[j] * d[j];
      }
    } else {
      int rest = t;
      for (int j = 0; j < q; ++j) {
        const int i = rest % qpoints_;
        rest /= qpoints_;
        z[j] = nodes_[static_cast<size_t>(i)];
        lw += logw_[static_cast<size_t>(i)];
        zz += z[j] * z[j];
      }
      for (int j = 0; j < q; ++j) x[j] = scale_ * z[j];
    }
    zbaksub(q, r, x);
    for (int j = 0; j < q; ++j) u[j] = mode[j] + x[j];
    double hv = h_mode;
    // The point at the mode itself (every node 0: one point, or the middle
    // of an odd number) takes the mode's values.
    bool at_mode = !isamp && adaptive_;
    for (int j = 0; j < q && at_mode; ++j) at_mode = x[j] == 0;
    if (!at_mode || dl != nullptr) {
      const bool ok = at_mode || h_value(s, mean, ginv, logdet_g, &hv, nullptr, nullptr, dl != nullptr ? gx.data() : nullptr);
      if (!ok) {
        if (isamp && fail_ == kFailNone) continue;
        return false;
      }
      if (at_mode) {
        // The mode pass gave the record sums: add the prior's part.
        hv = h_mode;
        std::copy(cur_.gx.begin(), cur_.gx.end(), gx.begin());
        double y[8] = {};
        for (int a = 0; a < q; ++a)
          for (int b = 0; b < q; ++b) y[a] += ginv[zisub(a, b)] * (u[b] - mean[b]);
        for (int j = 0; j < q; ++j) gx[static_cast<size_t>(n + j)] -= y[j];
        for (int k = 0; k < n; ++k) {
          const double* dgk = dg_.data() + static_cast<size_t>(k * q * (q + 1) / 2);
          double v = -0.5 * trgd_[static_cast<size_t>(k)];
          for (int a = 0; a < q; ++a) {
            v += y[a] * dmu_[static_cast<size_t>(k * q + a)];
            for (int b = 0; b < q; ++b) v += 0.5 * y[a] * dgk[zisub(a, b)] * y[b];
          }
          gx[static_cast<size_t>(k)] += v;
        }
      }
    }
    const double term = isamp ? hv + 0.5 * zz : lw + hv + 0.5 * zz;
    terms_[static_cast<size_t>(t)] = term;
    mx = std::max(mx, term);
    if (dl != nullptr) {
      double* pg = ptgrad_.data() + static_cast<size_t>(t) * static_cast<size_t>(n);
      for (int k = 0; k < n; ++k) {
        // du = dmode_k - R^-T (dR_k' x).
        const double* d = dr_.data() + static_cast<size_t>(k) * uq * uq;
        double v[8];
        for (int a = 0; a < q; ++a) {
          double w = 0;
          for (int b = a; b < q; ++b) w += d[b * q + a] * x[b];
          v[a] = w;
        }
        zbaksub(q, r, v);
        double g = gx[static_cast<size_t>(k)];
        for (int j = 0; j < q; ++j) g += gx[static_cast<size_t>(n + j)] * (dmode_[static_cast<size_t>(k * q + j)] - v[j]);
        pg[k] = g;
      }
    }
  }
  std::copy(mode, mode + q, u);
  if (!std::isfinite(mx)) {
    fail_ = kFailMode;
    return false;
  }
  double acc = 0;
  for (double v : terms_) acc += std::exp(v - mx);
  const double lead = isamp ? q * (std::log(sq2 * scale_) + 0.5 * kLog2Pi) - std::log(static_cast<double>(qpoints_))
                            : q * std::log(scale_);
  *logl = logdet_l + lead + mx + std::log(acc);
  if (dl != nullptr) {
    for (int k = 0; k < n; ++k) dl[k] = dlogdet_[static_cast<size_t>(k)];
    for (int t = 0; t < total; ++t) {
      const double w = std::exp(terms_[static_cast<size_t>(t)] - mx) / acc;
      if (w == 0) continue;
      const double* pg = ptgrad_.data() + static_cast<size_t>(t) * static_cast<size_t>(n);
      for (int k = 0; k < n; ++k) dl[k] += w * pg[k];
    }
  }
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

bool RcvLike::evaluate(double* f, double* grad) {
  fail_ = kFailNone;
  fail_subject_ = -1;
  m_.start_pass();
  const int q = m_.q(), n = m_.nparm(), nx = n + q, qq = q * (q + 1) / 2;
  if (grad != nullptr) {
    std::fill(grad, grad + n, 0.0);
    gxr_.assign(static_cast<size_t>(nx), 0.0);
    mixr_.assign(static_cast<size_t>(q * n), 0.0);
    thr_.assign(static_cast<size_t>(nx * qq), 0.0);
  }
  double total = 0;
  if (q == 0) {
    for (int i : rec_) {
      int code = 0;
      const double ll = grad != nullptr ? m_.loglik_x(i, gxr_.data(), nullptr, nullptr, &code)
                                        : m_.loglik(i, nullptr, nullptr, &code);
      if (code >= kCmpRunStop) return fail_ = kFailRun, false;
      if (qor_is_missing(ll)) return fail_ = kFailMissing, false;
      total += ll;
      if (grad != nullptr)
        for (int k = 0; k < n; ++k) grad[k] -= gxr_[static_cast<size_t>(k)];
    }
    *f = -total;
    return true;
  }
  std::vector<double> dl(grad != nullptr ? static_cast<size_t>(n) : 0);
  for (int s = 0; s < n_subjects(); ++s) {
    double l = 0;
    const bool ok = first_order_ ? subject_first_order(s, &l) : subject(s, &l, grad != nullptr ? dl.data() : nullptr);
    if (!ok) {
      if (fail_ == kFailNone) fail_ = kFailMode;
      fail_subject_ = s;
      return false;
    }
    total += l;
    if (grad != nullptr)
      for (int k = 0; k < n; ++k) grad[k] -= dl[static_cast<size_t>(k)];
  }
  *f = -total;
  return std::isfinite(*f);
}

}  // namespace qor::rancurv
