#include "rancurv/rcvlike.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>

#include "classlib/zrannor.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "numeric/zchol.h"
#include "numeric/zeigen2.h"
#include "numeric/zghpts.h"
#include "numeric/zhrdys.h"
#include "numeric/zreltol.h"
#include "rancurv/rcvopt.h"

namespace qor::rancurv {

namespace {

constexpr double kLog2Pi = 1.8378770664093456;

// Cholesky factor of the packed matrix a (order q) into l; false when a is
// not positive definite: a pivot at or below rel times its diagonal
// element (rel itself for a zero diagonal).
bool cholesky(int q, const double* a, double* l, double rel = 0.0) {
  std::copy(a, a + q * (q + 1) / 2, l);
  for (int i = 0; i < q; ++i) {
    const double aii = std::fabs(a[zisub(i, i)]);
    const double tol = aii != 0 ? rel * aii : rel;
    const double d = zchol(i, l, tol);
    if (!(d > tol) || !(d > 0) || !std::isfinite(d)) return false;
  }
  return true;
}

}  // namespace

double ridge_for(int q, const double* a) {
  // Ridges of the diagonal's size: the rule's start 1e-8 and its test of a
  // pivot (1.053671212772351e-08) taken relative to the largest diagonal
  // element and to each pivot's own, so that the ridge does not depend on
  // the random effects' units.
  constexpr double kStart = 1e-8, kPivot = 1.053671212772351e-08, kLimit = 8.988465674311578e307;
  double size = 0;
  for (int j = 0; j < q; ++j) size = std::max(size, std::fabs(a[zisub(j, j)]));
  if (!(size > 0) || !std::isfinite(size)) size = 1;
  const int qq = q * (q + 1) / 2;
  std::vector<double> t(static_cast<size_t>(qq)), l(static_cast<size_t>(qq));
  double step = zreltol(kStart, size) / 4, sum = 0;
  do {
    step *= 4;
    sum += step;
    std::copy(a, a + qq, t.begin());
    for (int j = 0; j < q; ++j) t[static_cast<size_t>(zisub(j, j))] += sum;
  } while (!cholesky(q, t.data(), l.data(), kPivot) && step < kLimit);
  return 1.05 * sum;
}

double rcv_g_size(int q, const double* g) {
  double size = 0;
  for (int i = 0; i < q; ++i) size = std::max(size, std::isfinite(g[zisub(i, i)]) ? std::fabs(g[zisub(i, i)]) : 0.0);
  return size;
}

RcvG rcv_classify_g(int q, double* g, double singvar, double sing_chol, double* l, double typical) {
  const int qq = q * (q + 1) / 2;
  // Each variance is judged against the size of G (its largest variance,
  // or the typical one where that is larger), so that G in other units of
  // the random effects is classed the same.
  const double tol = zreltol(singvar, zsizeat(rcv_g_size(q, g), typical));
  bool zero = true;
  for (int i = 0; i < q; ++i)
    for (int j = 0; j <= i; ++j) {
      double& v = g[zisub(i, j)];
      if (i != j) {
        zero = zero && v == 0;
      } else if (v < -tol) {
        return RcvG::kNotPsd;
      } else if (std::fabs(v) <= tol) {
        v = 0;
      } else {
        zero = false;
      }
    }
  std::fill(l, l + qq, 0.0);
  if (zero) return RcvG::kZero;
  std::copy(g, g + qq, l);
  bool pd = true;
  for (int i = 0; i < q; ++i) {
    const double gii = std::fabs(g[zisub(i, i)]);
    zchol(i, l, gii != 0 ? sing_chol * gii : sing_chol);
    double& lii = l[zisub(i, i)];
    if (!(lii >= sing_chol) || !std::isfinite(lii)) {
      lii = 0;
      pd = false;
    }
  }
  if (pd) return RcvG::kPd;
  // Singular or indefinite: by the smallest eigenvalue.
  double a[36], values[8], work[72];
  std::copy(g, g + qq, a);
  if (zeigen2(q, a, values, 0, nullptr, work) > 90) return RcvG::kNotPsd;
  return values[q - 1] < -tol ? RcvG::kNotPsd : RcvG::kSingular;
}

double RcvLike::g_typical(int q, const double* g) {
  if (g_typical_ == 0) g_typical_ = rcv_g_size(q, g);
  return g_typical_;
}

void RcvLike::to_effects(const Subj& S, const double* w, double* out) const {
  const int q = m_.q();
  if (!S.sing && !S.zero) {
    std::copy(w, w + q, out);
    return;
  }
  for (int a = 0; a < q; ++a) {
    double t = S.mu[a];
    if (S.sing)
      for (int b = 0; b <= a; ++b) t += S.lfac[zisub(a, b)] * w[b];
    out[a] = t;
  }
}

int RcvLike::max_subject_obs() const {
  int m = 0;
  for (size_t s = 0; s + 1 < start_.size(); ++s) m = std::max(m, start_[s + 1] - start_[s]);
  return m;
}

void RcvLike::begin_states() {
  m_.start_pass();
  if (!m_.has_state()) return;
  entry_.resize(static_cast<size_t>(n_subjects()) + 1);
  m_.state_save(&entry_[0]);
  entry_parms_.assign(m_.parms(), m_.parms() + m_.nparm());
}

bool RcvLike::carry(int s, bool deriv) {
  if (!m_.has_state()) return true;
  const int q = m_.q();
  std::vector<double> u(m_.effects(), m_.effects() + q);
  std::fill(m_.effects(), m_.effects() + q, 0.0);
  m_.state_load(entry_[static_cast<size_t>(s)]);
  bool ok = true;
  for (int r = range_begin(s); r < range_end_[static_cast<size_t>(s)] && ok; ++r) ok = m_.run(r, deriv) < kCmpRunStop;
  // What the records before a subject leave does not depend on its random
  // effects.
  m_.state_clear_effects();
  m_.state_save(&entry_[static_cast<size_t>(s) + 1]);
  std::copy(u.begin(), u.end(), m_.effects());
  if (!ok) fail_ = kFailRun;
  return ok;
}

bool RcvLike::ensure_states() {
  if (!m_.has_state()) return true;
  const int n = m_.nparm(), ns = n_subjects();
  if (entry_.size() == static_cast<size_t>(ns) + 1 && entry_parms_.size() == static_cast<size_t>(n) &&
      std::equal(entry_parms_.begin(), entry_parms_.end(), m_.parms()))
    return true;
  begin_states();
  for (int s = 0; s < ns; ++s)
    if (!carry(s, true)) return false;
  return true;
}

void RcvLike::subject_runs(int s) {
  if (!m_.has_state()) return;
  if (!ensure_states()) return;
  m_.state_load(entry_[static_cast<size_t>(s)]);
  next_rec_ = range_begin(s);
}

bool RcvLike::run_to(int rec, bool deriv) {
  if (!m_.has_state()) return true;
  for (; next_rec_ < rec; ++next_rec_)
    if (m_.run(next_rec_, deriv) >= kCmpRunStop) return fail_ = kFailRun, false;
  next_rec_ = rec + 1;
  return true;
}

int RcvLike::data_step(int* record) {
  RcvColumns& c = m_.columns();
  const int n = c.nobs();
  const int q = m_.q();
  n_read_ = n;
  rec_.clear();
  start_.clear();
  range_end_.clear();
  entry_.clear();
  entry_parms_.clear();
  wt_.clear();
  n_subjects_w_ = 0;
  std::fill(m_.effects(), m_.effects() + q, 0.0);
  m_.start_pass();
  const int sc = m_.subject_col();
  double prev = 0;
  bool have_prev = false, started = false;
  std::vector<double> saved, now(static_cast<size_t>(m_.n_random_args())), used_y;
  for (int i = 0; i < n; ++i) {
    *record = i + 1;
    int code = 0;
    const double ll = m_.loglik(i, nullptr, nullptr, &code);
    if (code >= kCmpRunStop) return 70;
    m_.subject_take(i);
    double subj = 0;
    if (sc >= 0) {
      if (c.absent(sc, i)) return 28;
      subj = c.key(sc)[static_cast<size_t>(i)];
    }
    bool used = !qor_is_missing(m_.response()) && !qor_is_missing(ll) && code != kCmpRunDelete;
    if (used && q > 0 && m_.random_missing()) used = false;
    // A record without a usable weight (missing, or 0 to within SINGVAR=)
    // counts for nothing.
    const double w = m_.replicate();
    if (used && m_.has_replicate() && (qor_is_missing(w) || !(std::fabs(w) >= m_.singvar))) used = false;
    // A subject cannot stand for a negative number of subjects.
    if (used && m_.has_replicate() && w < 0) return 138;
    if (sc >= 0 && (!have_prev || std::memcmp(&subj, &prev, sizeof subj) != 0)) {
      // The run of the previous subject ends here.
      if (started) range_end_.back() = i;
      prev = subj;
      have_prev = true;
      started = false;
    }
    if (!used) continue;
    if (q > 0) {
      m_.random_args(now.data());
      if (!started) saved = now;
      else if (std::memcmp(saved.data(), now.data(), now.size() * sizeof(double)) != 0) return 137;
    }
    if (!started || sc < 0) {
      start_.push_back(static_cast<int>(rec_.size()));
      range_end_.push_back(i + 1);
      started = true;
      if (m_.has_replicate()) {
        wt_.push_back(w);
        n_subjects_w_ = std::trunc(n_subjects_w_ + w);
      }
    }
    if (m_.has_replicate()) wt_.back() = w;
    rec_.push_back(i);
    used_y.push_back(m_.response());
  }
  if (rec_.empty()) return 71;
  {
    // The used responses' spread sets the smallest usable variance.
    double mean = 0, ss = 0;
    for (double y : used_y) mean += y;
    mean /= static_cast<double>(used_y.size());
    for (double y : used_y) ss += (y - mean) * (y - mean);
    m_.set_response_spread(ss / static_cast<double>(used_y.size()));
  }
  if (sc >= 0 && started) range_end_.back() = n;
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

void RcvLike::point_table(std::vector<double>* abscissa, std::vector<double>* logw) const {
  const int q = m_.q();
  abscissa->clear();
  logw->clear();
  if (isamp_dev_ != nullptr) {
    abscissa->assign(isamp_dev_->begin(), isamp_dev_->begin() + static_cast<long>(qpoints_) * q);
    return;
  }
  // The rule for exp(-z'z / 2) at z = sqrt 2 x: weights divided by sqrt 2
  // per coordinate.
  constexpr double sq2 = 1.4142135623730951, half_ln2 = 0.34657359027997264;
  int total = 1;
  for (int j = 0; j < q; ++j) total *= qpoints_;
  for (int t = 0; t < total; ++t) {
    int rest = t;
    double lw = 0;
    for (int j = 0; j < q; ++j) {
      const int i = rest % qpoints_;
      rest /= qpoints_;
      abscissa->push_back(nodes_[static_cast<size_t>(i)] / sq2);
      lw += logw_[static_cast<size_t>(i)] - half_ln2;
    }
    logw->push_back(lw);
  }
}

bool RcvLike::h_value(int s, const double* mean, const double* ginv, double logdet_g, double* h, double* g,
                      double* hh, double* gx, ModeSums* sums, const double* lfac, const double* w,
                      const double* dev_in) {
  const int q = m_.q(), qq = q * (q + 1) / 2, n = m_.nparm(), nx = n + q;
  // The prior's coordinates: u, or w for a singular G.
  const double* u = lfac != nullptr ? w : m_.effects();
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
  const int first = start_[static_cast<size_t>(s)];
  const bool deriv = g != nullptr || gx != nullptr || sums != nullptr;
  subject_runs(s);
  for (int k = first; k < start_[static_cast<size_t>(s) + 1]; ++k) {
    int code = 0;
    const int rec = rec_[static_cast<size_t>(k)];
    if (!run_to(rec, deriv)) return false;
    if (block_row0_ >= 0) m_.block_load(block_row0_ + k - first);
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
  if (lfac != nullptr && g != nullptr) {
    // By w: g L and L' hh L (L lower triangular, packed).
    double gw[8], hw[36];
    for (int a = 0; a < q; ++a) {
      double t = 0;
      for (int b = a; b < q; ++b) t += lfac[zisub(b, a)] * g[b];
      gw[a] = t;
    }
    for (int a = 0; a < q; ++a)
      for (int c = 0; c <= a; ++c) {
        double t = 0;
        for (int b = a; b < q; ++b)
          for (int d = c; d < q; ++d) t += lfac[zisub(b, a)] * hh[zisub(b, d)] * lfac[zisub(d, c)];
        hw[zisub(a, c)] = t;
      }
    std::copy(gw, gw + q, g);
    std::copy(hw, hw + qq, hh);
  }
  // The normal density of the random effects.
  double quad = 0;
  double dev[8], y[8] = {};
  for (int j = 0; j < q; ++j) dev[j] = dev_in != nullptr ? dev_in[j] : u[j] - mean[j];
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

bool RcvLike::mode_derivs(int s, const double* mode, const double* mean, const double* r, const double* c) {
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
  // The scale factor c (c c' = V, V = H^-1, or G whose inverse's
  // derivative dH is the prior's alone) moves by dc = c Phi(M), M = c^-1 dV
  // c^-T = -c' dH c and Phi the lower triangle with its diagonal halved;
  // ln det c by tr(Phi) = tr(M) / 2.
  dr_.assign(static_cast<size_t>(n) * uq * uq, 0.0);
  dlogdet_.assign(static_cast<size_t>(n), 0.0);
  std::vector<double> t(uq * uq), m(uq * uq);
  for (int k = 0; k < n; ++k) {
    const double* dhk = dh.data() + static_cast<size_t>(k * qq);
    // t = dH c, m = -c' t.
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) {
        double v = 0;
        for (int e = b; e < q; ++e) v += dhk[zisub(a, e)] * c[zisub(e, b)];
        t[static_cast<size_t>(a * q + b)] = v;
      }
    double tr = 0;
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) {
        double v = 0;
        for (int e = a; e < q; ++e) v -= c[zisub(e, a)] * t[static_cast<size_t>(e * q + b)];
        m[static_cast<size_t>(a * q + b)] = v;
        if (a == b) tr += v;
      }
    double* d = dr_.data() + static_cast<size_t>(k) * uq * uq;
    for (int a = 0; a < q; ++a)
      for (int b = 0; b <= a; ++b) {
        // (c Phi)(a, b) = sum_e c(a, e) Phi(e, b), e from b to a.
        double v = 0;
        for (int e = b; e <= a; ++e) v += c[zisub(a, e)] * (e == b ? 0.5 : 1.0) * m[static_cast<size_t>(e * q + b)];
        d[a * q + b] = v;
      }
    dlogdet_[static_cast<size_t>(k)] = 0.5 * tr;
  }
  if (debug_ && adaptive_ && adapt_scale_) {
    // The derivatives of ln det H^-1 by the parameters, then those of H^-1
    // (c c') itself (-dH where dH is negligible), and the derivatives of the
    // Hessian of the log likelihood by each random effect, all packed.
    for (int k = 0; k < n; ++k) xpslog("sub=%d dlogdetsi[%d] = %16.12f", s, k, 2 * dlogdet_[static_cast<size_t>(k)]);
    std::vector<double> v(uq * uq), tv(uq * uq);
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) {
        double x = 0;
        for (int e = 0; e <= std::min(a, b); ++e) x += c[zisub(a, e)] * c[zisub(b, e)];
        v[static_cast<size_t>(a * q + b)] = x;
      }
    int at = 0;
    for (int k = 0; k < n; ++k) {
      const double* dhk = dh.data() + static_cast<size_t>(k * qq);
      double big = 0;
      for (int e = 0; e < qq; ++e) big = std::max(big, std::fabs(dhk[e]));
      // tv = V dH, then -(tv V).
      for (int a = 0; a < q; ++a)
        for (int b = 0; b < q; ++b) {
          double x = 0;
          for (int e = 0; e < q; ++e) x += v[static_cast<size_t>(a * q + e)] * dhk[zisub(e, b)];
          tv[static_cast<size_t>(a * q + b)] = x;
        }
      for (int a = 0; a < q; ++a)
        for (int b = 0; b <= a; ++b) {
          double x = 0;
          if (big <= m_.singvar) {
            x = -dhk[zisub(a, b)];
          } else {
            for (int e = 0; e < q; ++e) x -= tv[static_cast<size_t>(a * q + e)] * v[static_cast<size_t>(e * q + b)];
          }
          xpslog("sub=%d triu[%d] = %16.12f", s, at++, x);
        }
    }
    for (int e = 0; e < q * qq; ++e) xpslog("sub=%d triu[%d] = %16.12f", s, at++, cur_.third[static_cast<size_t>(n * qq + e)]);
  }
  return true;
}

namespace {

// Phases of a subject in an evaluation: h is wanted at u from the stored
// mode, from the prior mean after a failing start, at a Newton trial point,
// or at the mode again for the sums of the derivatives; then done or
// failed.
enum : int { kStart, kMean, kTrial, kSums, kDone, kFailed };

}  // namespace

void RcvLike::swap_prior(Subj& S) {
  std::swap(S.dmu, dmu_), std::swap(S.dg, dg_), std::swap(S.trgd, trgd_), std::swap(S.gdg, gdg_);
  std::swap(S.gfull, gfull_);
}

void RcvLike::swap_mode(Subj& S) { std::swap(S.dmode, dmode_), std::swap(S.dr, dr_), std::swap(S.dlogdet, dlogdet_); }

bool RcvLike::setup(int s, bool grad) {
  Subj& S = subj_[static_cast<size_t>(s)];
  const int q = m_.q(), qq = q * (q + 1) / 2;
  double cov[36], lg[36], work[8];
  S.fail = kFailNone;
  S.phase = kFailed;
  S.exhausted = S.halved_out = S.opt_tried = S.opt_failed = false;
  // The covariance of the random effects at the subject's first record
  // (with the gradient, their derivatives too).
  int code = 0;
  const int first = rec_[static_cast<size_t>(start_[static_cast<size_t>(s)])];
  std::fill(m_.effects(), m_.effects() + q, 0.0);
  subject_runs(s);
  if (!run_to(first, grad)) return false;
  if (grad) m_.loglik_x(first, gxr_.data(), nullptr, nullptr, &code);
  else m_.loglik(first, nullptr, nullptr, &code);
  if (code >= kCmpRunStop) return fail_ = kFailRun, false;
  if (m_.random_missing()) return fail_ = kFailGMissing, false;
  m_.random_values(S.mean, cov);
  std::copy(cov, cov + qq, S.g0);
  S.zero = S.sing = false;
  const RcvG kind = rcv_classify_g(q, cov, m_.singvar, sing_chol_, lg, g_typical(q, cov));
  if (debug_ && kind != RcvG::kPd) xpslog("%3zNonpositive definite G matrix %s.", "encountered during optimization");
  switch (kind) {
    case RcvG::kNotPsd: return fail_ = kFailG, false;
    case RcvG::kZero: S.zero = true; break;
    case RcvG::kSingular: S.sing = true; break;
    case RcvG::kPd: break;
  }
  S.it = 0;
  S.last_big = std::numeric_limits<double>::infinity();
  S.slow = 0;
  S.tiny = false;
  std::fill(S.last_step, S.last_step + 8, 0.0);
  S.have_sums = false;
  if (S.zero || S.sing) {
    // Over w, u = mu + L w, w standard normal (a zero G: u = mu alone).
    std::copy(S.mean, S.mean + q, S.mu);
    std::copy(lg, lg + qq, S.lfac);
    if (grad) {
      const int n = m_.nparm();
      S.dmu.assign(static_cast<size_t>(n * q), 0.0);
      S.dg.assign(static_cast<size_t>(n * qq), 0.0);
      if (!m_.random_derivs(S.dmu.data(), S.dg.data())) return fail_ = kFailMissing, false;
    }
    std::fill(S.mean, S.mean + q, 0.0);
    std::fill(S.ginv, S.ginv + qq, 0.0);
    for (int j = 0; j < q; ++j) S.ginv[zisub(j, j)] = 1;
    S.logdet_g = 0;
    std::fill(S.u, S.u + q, 0.0);
    std::copy(S.ginv, S.ginv + qq, S.hh);
    S.h = 0;
    S.phase = S.zero || (!adaptive_ && !first_order_mode_) ? kDone : kStart;
    return true;
  }
  S.logdet_g = 0;
  for (int j = 0; j < q; ++j) S.logdet_g += 2 * std::log(lg[zisub(j, j)]);
  std::copy(lg, lg + qq, S.lfac);
  double* ginv = S.ginv;
  std::copy(lg, lg + qq, ginv);
  if (zinvlo(ginv, q, work, 0.0) != 0) return fail_ = kFailG, false;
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
  if (grad) {
    swap_prior(S);
    const bool ok = prior_derivs(ginv);
    swap_prior(S);
    if (!ok) return fail_ = kFailMissing, false;
  }
  if (!adaptive_ && !first_order_mode_) {
    // Quadrature about the prior mean with the prior's scale.
    std::copy(S.mean, S.mean + q, S.u);
    std::copy(ginv, ginv + qq, S.hh);
    S.h = 0;
    S.phase = kDone;
  } else {
    const double* ebs = eb_.data() + static_cast<size_t>(s) * q;
    if (ebc_.zstart)
      std::fill(S.u, S.u + q, 0.0);
    else
      std::copy(ebs, ebs + q, S.u);
    S.phase = kStart;
  }
  return true;
}

void RcvLike::newton(Subj& S, bool grad) {
  const int q = m_.q();
  // Newton step on the negative Hessian, ridged when not positive definite.
  const double ridge = cholesky(q, S.hh, S.r) ? 0.0 : ridge_for(q, S.hh);
  if (ridge > 0) {
    for (int j = 0; j < q; ++j) S.hh[zisub(j, j)] += ridge;
    cholesky(q, S.hh, S.r);
    if (debug_) xpslog(" Ridge value is %12.85f", ridge);
  }
  std::copy(S.g, S.g + q, S.step);
  zchol2(q, S.r, S.step);
  zbaksub(q, S.r, S.step);
  // Each step is judged against its effect's own size: |u| or, near 0,
  // the effect's posterior standard deviation, so that the mode is as
  // close in any units of the random effects.
  double big = 0, unit[8];
  eb_units(S, unit);
  for (int j = 0; j < q; ++j) big = std::max(big, std::fabs(S.step[j]) / (unit[j] + std::fabs(S.u[j])));
  // Newton steps near a mode shrink quadratically until they reach the
  // rounding of the gradient, which a response far from 0 raises (y +
  // 1e5 computes each residual to 1.5e-11, and the step to a few 1e-11 of
  // the posterior standard deviation, above EBTOL's 1.1e-12): a step
  // below 1e-6 that is not half the last and turns back against it is that
  // rounding, and the mode is found as far as the data's digits allow.
  // Steps that keep their direction may still move towards the mode (far
  // from it, steps of about 1 where the posterior standard deviation is
  // 1e12), but three in a row that do not halve and move no effect by
  // 1e-6 of its own size either are the rounding too: a bias the
  // response's size gives the gradient (y + 1e6: steps of 2e-12 on an
  // effect of 0.4, shrinking by 0.5% each, past EBSTEPS).
  double turn = 0, tight = 0;
  for (int j = 0; j < q; ++j) {
    turn += S.step[j] * S.last_step[j];
    const double a = std::fabs(S.u[j]);
    tight = std::max(tight, std::fabs(S.step[j]) / (a > 0 ? std::min(unit[j], a) : unit[j]));
  }
  const bool slow = ridge == 0 && big < 1e-6 && big >= 0.5 * S.last_big;
  S.slow = slow && tight < 1e-6 ? S.slow + 1 : 0;
  const bool rounding = slow && (turn < 0 || S.slow >= 3);
  S.last_big = big;
  S.tiny = big < 1e-6;
  std::copy(S.step, S.step + q, S.last_step);
  if ((big < ebc_.tol || rounding) && ridge == 0) {
    // With the gradient the derivatives of the mode need sums over the
    // records at the mode: the evaluation that was likely the last (after
    // a Newton step so small that the next is below the criterion) formed
    // them, else one more does.
    S.phase = grad && !S.have_sums && !S.sing ? kSums : kDone;
    return;
  }
  // A step beyond the last allowed: no mode.
  if (S.it++ >= ebc_.steps) {
    S.fail = kFailMode;
    S.phase = kFailed;
    S.exhausted = true;
    return;
  }
  std::copy(S.u, S.u + q, S.base);
  S.t = 1;
  S.half = 0;
  S.last = grad && big < 1e-6 && ridge == 0;
  for (int j = 0; j < q; ++j) S.u[j] = S.base[j] + S.step[j];
  S.phase = kTrial;
}

void RcvLike::advance(Subj& S, bool ok, double h2, const double* g2, const double* hh2, bool grad) {
  const int q = m_.q(), qq = q * (q + 1) / 2;
  auto accept = [&] {
    S.h = h2;
    std::copy(g2, g2 + q, S.g);
    std::copy(hh2, hh2 + qq, S.hh);
  };
  auto failed = [&] {
    S.fail = fail_ != kFailNone ? fail_ : kFailMode;
    S.phase = kFailed;
  };
  switch (S.phase) {
    case kStart:
      if (!ok) {
        // A failing start: from the prior mean.
        std::copy(S.mean, S.mean + q, S.u);
        S.phase = kMean;
        return;
      }
      accept();
      newton(S, grad);
      return;
    case kMean:
      if (!ok) return failed();
      accept();
      newton(S, grad);
      return;
    case kTrial:
      // Without step shortening (EBSUBSTEPS=0) every evaluable step is taken;
      // so is one below 1e-6 of the posterior standard deviations, whose
      // true change of h (of that order squared) is below the rounding
      // that a response far from 0 gives h.
      if (ok && (ebc_.substeps == 0 || h2 >= S.h - ebc_.sstol || S.tiny)) {
        accept();
        if (S.last) std::swap(S.cur, S.trial);
        S.have_sums = S.last;
        newton(S, grad);
        return;
      }
      S.t *= ebc_.frac;
      if (++S.half >= ebc_.substeps) {
        // No shortened step decreased the objective: no mode (the
        // optimizer may take the subject on from the step's base).
        std::copy(S.base, S.base + q, S.u);
        S.fail = kFailMode;
        S.phase = kFailed;
        S.exhausted = S.halved_out = true;
        return;
      }
      for (int j = 0; j < q; ++j) S.u[j] = S.base[j] + S.t * S.step[j];
      return;
    case kSums:
      if (!ok) return failed();
      accept();
      std::swap(S.cur, S.trial);
      S.phase = kDone;
      return;
    default: return;
  }
}

bool RcvLike::optimize_mode(int s) {
  Subj& S = subj_[static_cast<size_t>(s)];
  const int q = m_.q(), qq = q * (q + 1) / 2;
  // f = -h, its gradient -g and Hessian hh (h's negative Hessian).
  // u is w for a singular G.
  const RcvEbEval eval = [&](const double* u, double* f, double* g, double* h) {
    place(S, u);
    double hv = 0, gv[8], hh[36];
    if (!h_value(s, S.mean, S.ginv, S.logdet_g, &hv, gv, hh, nullptr, nullptr, S.sing ? S.lfac : nullptr, u))
      return false;
    *f = -hv;
    for (int j = 0; j < q; ++j) g[j] = -gv[j];
    std::copy(hh, hh + qq, h);
    return std::isfinite(*f);
  };
  double unit[8];
  eb_units(S, unit);
  return rcv_eb_optimize(q, S.u, ebc_.tol, unit, eval);
}

void RcvLike::eb_units(const Subj& S, double* unit) const {
  // The posterior standard deviations at the current point (the inverse
  // negative Hessian's diagonal: the precision the data give the mode),
  // else those under G.
  const int q = m_.q();
  double l[36];
  const bool ok = cholesky(q, S.hh, l);
  for (int j = 0; j < q; ++j) {
    double v = 0;
    if (ok) {
      double e[8] = {};
      e[j] = 1;
      zchol2(q, l, e);
      for (int i = 0; i < q; ++i) v += e[i] * e[i];
    } else {
      v = S.sing || S.zero ? 1.0 : S.g0[zisub(j, j)];
    }
    unit[j] = v > 0 && std::isfinite(v) ? std::sqrt(v) : 1.0;
  }
}

bool RcvLike::finish(int s, bool grad) {
  Subj& S = subj_[static_cast<size_t>(s)];
  const int q = m_.q(), qq = q * (q + 1) / 2;
  to_effects(S, S.u, eb_.data() + static_cast<size_t>(s) * q);
  if (S.zero) return true;
  if (!cholesky(q, S.hh, S.r)) return fail_ = kFailMode, false;
  std::copy(S.u, S.u + q, S.mode);
  // The points' scale C, lower triangular: the Cholesky factor of the
  // inverse negative Hessian at the mode (C C' = H^-1), or without the
  // adaptive scale of G. A singular G's points are by w (u = mu + L w, w
  // standard normal): C is the Cholesky factor of E = (I + L'H L)^-1, the
  // inverse negative Hessian by w, so that the points u = mode + L C z
  // follow the lower factor L C of the singular P = L E L' = (G^-1 + H)^-1
  // in its Woodbury form (its zero pivots are G's, where E has unit rows
  // and L C zero columns); without the adaptive scale C = I.
  if (adaptive_ && adapt_scale_) {
    double ri[36], v[36], work[8];
    std::copy(S.r, S.r + qq, ri);
    if (zinvlo(ri, q, work, 0.0) != 0) return fail_ = kFailMode, false;
    for (int a = 0; a < q; ++a)
      for (int b = 0; b <= a; ++b) {
        double t = 0;
        for (int k = a; k < q; ++k) t += ri[zisub(k, a)] * ri[zisub(k, b)];
        v[zisub(a, b)] = t;
      }
    if (!cholesky(q, v, S.c, sing_chol_)) return fail_ = kFailMode, false;
  } else if (S.sing) {
    std::fill(S.c, S.c + qq, 0.0);
    for (int j = 0; j < q; ++j) S.c[zisub(j, j)] = 1;
  } else {
    std::copy(S.lfac, S.lfac + qq, S.c);
  }
  if (grad && S.sing) {
    // The gradient comes from the points' own derivatives.
    S.dlogdet.assign(static_cast<size_t>(m_.nparm()), 0.0);
  } else if (grad) {
    swap_prior(S);
    swap_mode(S);
    std::swap(cur_, S.cur);
    const bool ok = mode_derivs(s, S.mode, S.mean, S.r, S.c);
    std::swap(cur_, S.cur);
    swap_mode(S);
    swap_prior(S);
    if (!ok) return false;
  }
  S.logdet_l = 0;
  for (int j = 0; j < q; ++j) S.logdet_l += std::log(S.c[zisub(j, j)]);
  return true;
}

void RcvLike::block_prepare(const std::vector<int>& list, bool deriv) {
  const int q = m_.q();
  row0_.resize(static_cast<size_t>(n_subjects()));
  brecs_.clear();
  bu_.clear();
  for (int s : list) {
    const Subj& S = subj_[static_cast<size_t>(s)];
    row0_[static_cast<size_t>(s)] = static_cast<int>(brecs_.size());
    double u[8];
    to_effects(S, S.u, u);
    for (int k = start_[static_cast<size_t>(s)]; k < start_[static_cast<size_t>(s) + 1]; ++k) {
      brecs_.push_back(rec_[static_cast<size_t>(k)]);
      bu_.insert(bu_.end(), u, u + q);
    }
  }
  if (!m_.block_run(deriv, brecs_.data(), bu_.data(), static_cast<int>(brecs_.size())))
    for (int s : list) row0_[static_cast<size_t>(s)] = -1;
}

// The points of a subject about the mode, x = C z, C the lower triangular
// scale factor (quadrature: z the product grid of the nodes times
// QSCALEFAC= s, with |s C| the volume; importance sampling: z = a times the
// draws, a = s sqrt 2; a singular G: over w), each term the log of
// exp(h(mode + x)) over the density the point stands for. Importance
// sampling is the mean of exp(h(u)) / p(u) over the draws, p the normal
// density of the draws: the log of
//   |a C| (2 pi)^(q/2) / Q  sum_c exp(h(u_c) + z_c'z_c / 2).
// A draw where h cannot be formed in floating point (its conditional
// likelihood underflows or overflows) counts 0; the subject fails when
// no draw is left.
//
// With the gradient: each term moves by dh/dtheta_k at the point plus
// grad_u h times du/dtheta_k = dmode_k + dC_k z, and ln det C by
// dlogdet_k.
bool RcvLike::integrate_all(bool grad, int s0, int s1) {
  constexpr double sq2 = 1.4142135623730951;
  const int q = m_.q(), n = m_.nparm(), nx = n + q, ns = s1;
  const auto uq = static_cast<size_t>(q);
  const bool isamp = isamp_dev_ != nullptr;
  int total = qpoints_;
  if (!isamp)
    for (int j = 1; j < q; ++j) total *= qpoints_;
  for (int s = s0; s < s1; ++s) {
    Subj& S = subj_[static_cast<size_t>(s)];
    if (S.phase == kDone && S.zero) {
      // One point: the means.
      if (!zero_subject(s, grad)) {
        S.fail = fail_ != kFailNone ? fail_ : kFailMode;
        S.phase = kFailed;
      }
      continue;
    }
    S.terms.assign(static_cast<size_t>(total), -1.0 / 0.0);
    if (grad) S.ptgrad.assign(static_cast<size_t>(total) * static_cast<size_t>(n), 0.0);
  }
  std::vector<double> gx(static_cast<size_t>(nx));
  std::vector<double> xs(static_cast<size_t>(ns) * uq);
  std::vector<int> list;
  for (int t = 0; t < total; ++t) {
    double z[8], lw = 0, zz = 0;
    if (isamp) {
      const double* d = isamp_dev_->data() + static_cast<size_t>(t) * uq;
      for (int j = 0; j < q; ++j) {
        z[j] = sq2 * scale_ * d[j];
        zz += d[j] * d[j];
      }
    } else {
      int rest = t;
      for (int j = 0; j < q; ++j) {
        const int i = rest % qpoints_;
        rest /= qpoints_;
        z[j] = scale_ * nodes_[static_cast<size_t>(i)];
        lw += logw_[static_cast<size_t>(i)];
        zz += nodes_[static_cast<size_t>(i)] * nodes_[static_cast<size_t>(i)];
      }
    }
    // The point at the mode itself (every node 0: one point, or the middle
    // of an odd number) takes the mode's values.
    bool at_mode = !isamp && adaptive_;
    for (int j = 0; j < q && at_mode; ++j) at_mode = z[j] == 0;
    list.clear();
    for (int s = s0; s < ns; ++s) {
      Subj& S = subj_[static_cast<size_t>(s)];
      if (S.phase != kDone || S.zero) continue;
      double* x = xs.data() + static_cast<size_t>(s) * uq;
      for (int a = 0; a < q; ++a) {
        double v = 0;
        for (int b = 0; b <= a; ++b) v += S.c[zisub(a, b)] * z[b];
        x[a] = v;
      }
      for (int j = 0; j < q; ++j) S.u[j] = S.mode[j] + x[j];
      if (!at_mode && !S.sing) list.push_back(s);
    }
    if (!at_mode) block_prepare(list, grad);
    for (int s = s0; s < ns; ++s) {
      Subj& S = subj_[static_cast<size_t>(s)];
      if (S.phase != kDone || S.zero) continue;
      const double* x = xs.data() + static_cast<size_t>(s) * uq;
      double hv = S.h;
      if (S.sing) {
        // A singular G: the point by w, with its own derivatives.
        fail_ = kFailNone;
        if (!singular_point(s, &hv, nullptr)) {
          if (isamp && fail_ == kFailNone) continue;
          S.fail = fail_ != kFailNone ? fail_ : kFailMode;
          S.phase = kFailed;
          continue;
        }
        S.terms[static_cast<size_t>(t)] = isamp ? hv + 0.5 * zz : lw + hv + 0.5 * zz;
        continue;
      }
      if (grad) swap_prior(S);
      if (at_mode) {
        if (grad) {
          // The mode's record sums: add the prior's part.
          std::copy(S.cur.gx.begin(), S.cur.gx.end(), gx.begin());
          double y[8] = {};
          for (int a = 0; a < q; ++a)
            for (int b = 0; b < q; ++b) y[a] += S.ginv[zisub(a, b)] * (S.u[b] - S.mean[b]);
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
      } else {
        std::copy(S.u, S.u + q, m_.effects());
        block_row0_ = row0_[static_cast<size_t>(s)];
        fail_ = kFailNone;
        // The point's offset from the means as (mode - mean) + x: formed
        // from u it would lose the digits of a narrow prior.
        double dev[8];
        for (int j = 0; j < q; ++j) dev[j] = (S.mode[j] - S.mean[j]) + x[j];
        const bool ok = h_value(s, S.mean, S.ginv, S.logdet_g, &hv, nullptr, nullptr, grad ? gx.data() : nullptr,
                                nullptr, nullptr, nullptr, dev);
        block_row0_ = -1;
        if (!ok) {
          if (grad) swap_prior(S);
          if (isamp && fail_ == kFailNone) continue;
          S.fail = fail_ != kFailNone ? fail_ : kFailMode;
          S.phase = kFailed;
          continue;
        }
      }
      if (grad) swap_prior(S);
      S.terms[static_cast<size_t>(t)] = isamp ? hv + 0.5 * zz : lw + hv + 0.5 * zz;
      if (grad) {
        double* pg = S.ptgrad.data() + static_cast<size_t>(t) * static_cast<size_t>(n);
        for (int k = 0; k < n; ++k) {
          // du = dmode_k + dC_k z.
          const double* d = S.dr.data() + static_cast<size_t>(k) * uq * uq;
          double g = gx[static_cast<size_t>(k)];
          for (int a = 0; a < q; ++a) {
            double v = S.dmode[static_cast<size_t>(k * q + a)];
            for (int b = 0; b <= a; ++b) v += d[a * q + b] * z[b];
            g += gx[static_cast<size_t>(n + a)] * v;
          }
          pg[k] = g;
        }
      }
    }
  }
  for (int s = s0; s < s1; ++s) {
    Subj& S = subj_[static_cast<size_t>(s)];
    if (S.phase == kDone && !S.zero) std::copy(S.mode, S.mode + q, S.u);
  }
  return true;
}

bool RcvLike::subject_total(int s, double* l, double* mx, double* acc) {
  Subj& S = subj_[static_cast<size_t>(s)];
  const int q = m_.q();
  const bool isamp = isamp_dev_ != nullptr;
  const double lead = isamp ? q * (std::log(1.4142135623730951 * scale_) + 0.5 * kLog2Pi) -
                                  std::log(static_cast<double>(qpoints_))
                            : q * std::log(scale_);
  *mx = -1.0 / 0.0;
  *acc = 0;
  if (S.phase == kDone) {
    for (double v : S.terms) *mx = std::max(*mx, v);
    if (!std::isfinite(*mx)) S.fail = kFailMode;
  }
  if (S.phase != kDone || !std::isfinite(*mx)) {
    fail_ = S.fail != kFailNone ? S.fail : kFailMode;
    return false;
  }
  for (double v : S.terms) *acc += std::exp(v - *mx);
  // A zero G: the log likelihood at the means itself.
  *l = S.zero ? S.terms[0] : S.logdet_l + lead + *mx + std::log(*acc);
  if (!std::isfinite(*l)) return fail_ = kFailMode, false;
  return true;
}

// The subject's log integral at parameters moved from those in the model,
// central differences, or one-sided of the same order where a step down
// makes G indefinite (a variance at its bound 0).
bool RcvLike::singular_gradient(int s, double l0, double* g) {
  const int n = m_.nparm(), q = m_.q();
  const std::vector<double> theta(m_.parms(), m_.parms() + n);
  const std::vector<double> eb(eb_.begin() + static_cast<long>(s) * q, eb_.begin() + static_cast<long>(s + 1) * q);
  auto at = [&](int k, double d, double* l) {
    std::copy(theta.begin(), theta.end(), m_.parms());
    m_.parms()[k] += d;
    std::copy(eb.begin(), eb.end(), eb_.begin() + static_cast<long>(s) * q);
    modes(false, s, s + 1);
    Subj& S = subj_[static_cast<size_t>(s)];
    if (S.phase == kDone && !finish(s, false)) S.phase = kFailed;
    integrate_all(false, s, s + 1);
    double mx = 0, acc = 0;
    return subject_total(s, l, &mx, &acc);
  };
  bool ok = true;
  for (int k = 0; k < n && ok; ++k) {
    const double h = parm_step(k, theta[static_cast<size_t>(k)], 6.0554544523933395e-06);
    double lp = 0, lm = 0;
    ok = at(k, h, &lp);
    if (ok && at(k, -h, &lm)) {
      g[k] = (lp - lm) / (2 * h);
    } else if (ok) {
      double l2 = 0;
      ok = at(k, 2 * h, &l2);
      g[k] = (-3 * l0 + 4 * lp - l2) / (2 * h);
    }
  }
  std::copy(theta.begin(), theta.end(), m_.parms());
  std::copy(eb.begin(), eb.end(), eb_.begin() + static_cast<long>(s) * q);
  fail_ = ok ? kFailNone : fail_;
  return ok;
}

bool RcvLike::zero_subject(int s, bool grad) {
  Subj& S = subj_[static_cast<size_t>(s)];
  const int n = m_.nparm();
  S.terms.assign(1, 0.0);
  S.ptgrad.assign(grad ? static_cast<size_t>(n) : 0, 0.0);
  S.dlogdet.assign(static_cast<size_t>(n), 0.0);
  S.logdet_l = 0;
  double w[8] = {};
  place(S, w);
  return singular_point(s, &S.terms[0], grad ? S.ptgrad.data() : nullptr);
}

// The subject's records at u = mu + L w: h = the log likelihood plus the
// standard normal log density of w (none for a zero G). With pg (a zero
// G), the derivatives by the parameters of the Gaussian identity
//   d/dtheta_k log int exp(ll(u)) N(u; mu, G) du
//     = E[dll/dtheta_k + g' dmu_k + tr((H + g g') dG_k) / 2],
// g and H the gradient and Hessian of the log likelihood by u, the
// expectation over the posterior, which for a zero G is the point u = mu:
// the one-sided derivatives of the integral (a variance can only grow from
// 0), which every rule about the mode reaches as G goes to 0.
bool RcvLike::singular_point(int s, double* h, double* pg) {
  Subj& S = subj_[static_cast<size_t>(s)];
  const int q = m_.q(), n = m_.nparm(), qq = q * (q + 1) / 2;
  place(S, S.zero ? S.mean : S.u);
  double ll = 0, gu[8] = {}, hu[36] = {}, gi[8], hi[36];
  std::vector<double> gs(static_cast<size_t>(n), 0.0);
  const bool deriv = pg != nullptr || S.zero;
  subject_runs(s);
  for (int k = start_[static_cast<size_t>(s)]; k < start_[static_cast<size_t>(s) + 1]; ++k) {
    const int rec = rec_[static_cast<size_t>(k)];
    int code = 0;
    if (!run_to(rec, deriv)) return false;
    const double l = pg != nullptr ? m_.loglik_x(rec, gxr_.data(), nullptr, nullptr, &code, hi)
                                   : m_.loglik(rec, deriv ? gi : nullptr, deriv ? hi : nullptr, &code);
    if (code >= kCmpRunStop) return fail_ = kFailRun, false;
    if (qor_is_missing(l)) return fail_ = kFailMissing, false;
    ll += l;
    if (!deriv) continue;
    for (int j = 0; j < n && pg != nullptr; ++j) gs[static_cast<size_t>(j)] += gxr_[static_cast<size_t>(j)];
    for (int j = 0; j < q; ++j) gu[j] += pg != nullptr ? gxr_[static_cast<size_t>(n + j)] : gi[j];
    for (int j = 0; j < qq; ++j) hu[j] += hi[j];
  }
  double ww = 0;
  if (S.zero) {
    // The first-order term of the integral in G: G is 0 to within
    // SINGVAR=, and the term keeps the objective smooth where it is not
    // exactly 0.
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) ww += (hu[zisub(a, b)] + gu[a] * gu[b]) * S.g0[zisub(a, b)];
    *h = ll + 0.5 * ww;
  } else {
    for (int j = 0; j < q; ++j) ww += S.u[j] * S.u[j];
    *h = ll - 0.5 * (ww + q * kLog2Pi);
  }
  if (pg != nullptr)
    for (int k = 0; k < n; ++k) {
      double t = gs[static_cast<size_t>(k)];
      const double* dm = S.dmu.data() + static_cast<size_t>(k * q);
      const double* dgk = S.dg.data() + static_cast<size_t>(k * qq);
      for (int a = 0; a < q; ++a) {
        t += gu[a] * dm[a];
        for (int b = 0; b < q; ++b) t += 0.5 * (hu[zisub(a, b)] + gu[a] * gu[b]) * dgk[zisub(a, b)];
      }
      pg[k] = t;
    }
  return std::isfinite(*h);
}

// y ~ N(f + Z (mu - u0), Z G Z' + diag(v)) over the subject's records, f,
// v and Z at u0 (the random effects' mean mu when null).
bool RcvLike::subject_first_order(int s, double* logl, const double* u0) {
  const int q = m_.q();
  const int a = start_[static_cast<size_t>(s)], b = start_[static_cast<size_t>(s) + 1], k = b - a;
  double mean[8], cov[36];
  int code = 0;
  std::fill(m_.effects(), m_.effects() + q, 0.0);
  subject_runs(s);
  if (!run_to(rec_[static_cast<size_t>(a)], false)) return false;
  m_.loglik(rec_[static_cast<size_t>(a)], nullptr, nullptr, &code);
  if (code >= kCmpRunStop) return fail_ = kFailRun, false;
  if (m_.random_missing()) return fail_ = kFailGMissing, false;
  m_.random_values(mean, cov);
  if (u0 == nullptr) u0 = mean;
  std::vector<double> r(static_cast<size_t>(k)), v(static_cast<size_t>(k)), z(static_cast<size_t>(k * q));
  std::copy(u0, u0 + q, m_.effects());
  subject_runs(s);
  for (int i = 0; i < k; ++i) {
    double y = 0, f = 0;
    double* zi = &z[static_cast<size_t>(i * q)];
    if (!run_to(rec_[static_cast<size_t>(a + i)], true)) return false;
    if (!m_.first_order(rec_[static_cast<size_t>(a + i)], &y, &f, &v[static_cast<size_t>(i)], zi))
      return fail_ = kFailMissing, false;
    if (!rcv_var_usable(v[static_cast<size_t>(i)], m_.var_min())) return fail_ = kFailMissing, false;
    r[static_cast<size_t>(i)] = y - f;
    for (int j = 0; j < q; ++j) r[static_cast<size_t>(i)] += zi[j] * (u0[j] - mean[j]);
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
  if (!cholesky(k, V.data(), L.data())) return fail_ = kFailG, false;
  double logdet = 0;
  for (int i = 0; i < k; ++i) logdet += 2 * std::log(L[static_cast<size_t>(zisub(i, i))]);
  zchol2(k, L.data(), r.data());
  double quad = 0;
  for (double e : r) quad += e * e;
  *logl = -0.5 * (k * kLog2Pi + logdet + quad);
  return std::isfinite(*logl);
}

// The subject's likelihood times the normal density of its random effect,
// integrated over the line, by the trapezoidal series in t with the effect
// at centre + spread t: about the subject's empirical Bayes mode with the
// posterior's spread (1 / sqrt of the negative Hessian there) when spread
// is given, else about the random effect's mean with its standard
// deviation. So the series starts at 0 with step 1 in units of the
// integrand's own width, whatever the unit of the random effect, and the
// trapezoidal error, which depends on where the integrand's peak falls
// among the abscissae, does not jump as the parameters move (it would put
// steps into the objective that its differences cannot tell from slope).
// The integrand is taken relative to its value at the centre (exp of the
// difference), so that subjects whose likelihood lies far outside the
// range of a double are still summed; the series then halves its step
// until the integral changes by less than sqrt(tol) relative. An abscissa
// where the program fails or the log likelihood is missing adds nothing,
// and no term is below (1/tol)/DBL_MAX, so that the series never sees an
// exact 0.
bool RcvLike::subject_one_effect(int s, double* logl, double centre, double spread) {
  int code = 0;
  const int first = rec_[static_cast<size_t>(start_[static_cast<size_t>(s)])];
  m_.effects()[0] = 0;
  subject_runs(s);
  if (!run_to(first, false)) return false;
  m_.loglik(first, nullptr, nullptr, &code);
  if (code >= kCmpRunStop) return fail_ = kFailRun, false;
  if (m_.random_missing()) return fail_ = kFailGMissing, false;
  double mean = 0, var = 0;
  m_.random_values(&mean, &var);
  // The variance judged against its typical size, as G is classed.
  const double gtol = zreltol(m_.singvar, zsizeat(std::isfinite(var) ? var : 0.0, g_typical(1, &var)));
  if (!std::isfinite(var) || var < -gtol) return fail_ = kFailG, false;
  if (var <= gtol) {
    // A zero variance: the random effect is its mean.
    m_.effects()[0] = mean;
    double sum = 0;
    subject_runs(s);
    for (int k = start_[static_cast<size_t>(s)]; k < start_[static_cast<size_t>(s) + 1]; ++k) {
      const int rec = rec_[static_cast<size_t>(k)];
      if (!run_to(rec, false)) return false;
      const double l = m_.loglik(rec, nullptr, nullptr, &code);
      if (code >= kCmpRunStop) return fail_ = kFailRun, false;
      if (qor_is_missing(l)) return fail_ = kFailMissing, false;
      sum += l;
    }
    *logl = sum;
    return std::isfinite(sum);
  }
  if (!(spread > 0) || !std::isfinite(spread) || !std::isfinite(centre)) centre = mean, spread = std::sqrt(var);
  struct Ctx {
    RcvLike* self;
    int s;
    double mean, ginv, logdet, offset, floor, centre, spread;
  } c{this, s, mean, 1 / var, std::log(var), 0.0, (1 / one_effect_tol_) / 1.7976931348623157e308, centre, spread};
  double h0 = 0;
  m_.effects()[0] = centre;
  if (h_value(s, &c.mean, &c.ginv, c.logdet, &h0, nullptr, nullptr)) c.offset = h0;
  SeriesSpec spec{};
  spec.tolerance = one_effect_tol_;
  spec.end_code = 1;
  spec.centre = 0.0;
  spec.initial_step = 1.0;
  spec.step = 1.0;
  spec.halving_limit = 100;
  spec.kind = 1;
  spec.relative_only = 1;
  spec.context = &c;
  spec.integrand = [](double x, void* p, double* value) -> int {
    Ctx& k = *static_cast<Ctx*>(p);
    k.self->m_.effects()[0] = k.centre + k.spread * x;
    double h = 0;
    const bool ok = k.self->h_value(k.s, &k.mean, &k.ginv, k.logdet, &h, nullptr, nullptr);
    *value = ok ? std::exp(h - k.offset) : 0.0;
    if (!(*value >= k.floor)) *value = k.floor;
    return 0;
  };
  double integral = 0;
  fail_ = kFailNone;
  if (zhrdys(&spec, &integral) != 0 || spec.abort_flag || !(integral > 0) || !std::isfinite(integral))
    return fail_ = kFailIntegral, false;
  fail_ = kFailNone;
  *logl = c.offset + std::log(integral * spread);
  return std::isfinite(*logl);
}

bool RcvLike::discrete_support(bool grad, RcvDiscrete* d) {
  const int q = m_.q(), n = m_.nparm(), na = m_.n_random_args(), q1 = q + 1, K = na / q1, P = K + 1;
  const auto w = static_cast<size_t>(P * q1);
  dargs_.resize(static_cast<size_t>(na));
  m_.random_args(dargs_.data());
  d->support.assign(w, 0.0);
  for (double a : dargs_)
    if (qor_is_missing(a) || !std::isfinite(a)) return fail_ = kFailSupport, false;
  double* v = d->support.data();
  std::copy(dargs_.begin(), dargs_.begin() + static_cast<long>(K) * q1, v);
  double* last = v + static_cast<size_t>(K * q1);
  double pl = 1;
  for (int k = 0; k < K; ++k) {
    const double p = v[k * q1 + q];
    if (p < 0) return fail_ = kFailSupport, false;
    pl -= p;
    for (int j = 0; j < q; ++j) last[j] -= p * v[k * q1 + j];
  }
  if (!(pl > 0 && pl < 1)) return fail_ = kFailSupport, false;
  for (int j = 0; j < q; ++j) last[j] /= pl;
  last[q] = pl;
  if (!grad) return true;
  dargs_d_.resize(static_cast<size_t>(na * n));
  if (!m_.random_arg_derivs(dargs_d_.data())) return fail_ = kFailSupport, false;
  d->dsupport.assign(static_cast<size_t>(n) * w, 0.0);
  for (int k = 0; k < n; ++k) {
    double* dv = d->dsupport.data() + static_cast<size_t>(k) * w;
    std::copy(dargs_d_.begin() + static_cast<long>(k) * na, dargs_d_.begin() + static_cast<long>(k) * na + K * q1, dv);
    // d p_(K+1) = -sum d p_k; d v_(K+1) = -(sum p_k d v_k + d p_k v_k
    // + d p_(K+1) v_(K+1)) / p_(K+1).
    double* dl = dv + static_cast<size_t>(K * q1);
    for (int c = 0; c < K; ++c) {
      dl[q] -= dv[c * q1 + q];
      for (int j = 0; j < q; ++j) dl[j] -= v[c * q1 + q] * dv[c * q1 + j] + dv[c * q1 + q] * v[c * q1 + j];
    }
    for (int j = 0; j < q; ++j) dl[j] = (dl[j] - dl[q] * last[j]) / pl;
  }
  return true;
}

bool RcvLike::conditional(int s, double* ll, double* gx, bool* impossible) {
  const int nx = m_.nparm() + m_.q();
  const int first = start_[static_cast<size_t>(s)];
  *ll = 0;
  *impossible = false;
  if (gx != nullptr) std::fill(gx, gx + nx, 0.0);
  subject_runs(s);
  for (int k = first; k < start_[static_cast<size_t>(s) + 1]; ++k) {
    int code = 0;
    const int rec = rec_[static_cast<size_t>(k)];
    if (!run_to(rec, gx != nullptr)) return false;
    if (block_row0_ >= 0) m_.block_load(block_row0_ + k - first);
    const double l = gx != nullptr ? m_.loglik_x(rec, gxr_.data(), nullptr, nullptr, &code) : m_.loglik(rec, nullptr, nullptr, &code);
    if (code >= kCmpRunStop) return fail_ = kFailRun, false;
    if (qor_is_missing(l)) return fail_ = kFailMissing, false;
    if (l <= -1e20) *impossible = true;
    *ll += l;
    if (gx != nullptr)
      for (int j = 0; j < nx; ++j) gx[j] += gxr_[static_cast<size_t>(j)];
  }
  return true;
}

// Each subject's likelihood is sum_c p_c L(theta, v_c) over its support
// points, summed on the log scale from the largest term; with the
// gradient each point adds its conditional log likelihood's total
// derivative (by the parameters, and by the random effects through the
// points' derivatives) and d p_c / p_c, a point of probability 0 its
// d p_c times L alone. The posterior probabilities of the points and
// their derivatives are kept with the gradient.
bool RcvLike::evaluate_discrete(double* f, double* grad) {
  const int q = m_.q(), n = m_.nparm(), ns = n_subjects(), q1 = q + 1;
  const int P = m_.n_random_args() / q1 + 1;
  const bool g = grad != nullptr;
  subj_.resize(static_cast<size_t>(ns));
  disc_.resize(static_cast<size_t>(ns));
  // The support of subject s, from its first record.
  auto support = [&](int s) {
    Subj& S = subj_[static_cast<size_t>(s)];
    S.phase = kDone;
    S.fail = kFailNone;
    int code = 0;
    const int first = rec_[static_cast<size_t>(start_[static_cast<size_t>(s)])];
    std::fill(m_.effects(), m_.effects() + q, 0.0);
    fail_ = kFailNone;
    subject_runs(s);
    if (!run_to(first, g)) return false;
    if (g) m_.loglik_x(first, gxr_.data(), nullptr, nullptr, &code);
    else m_.loglik(first, nullptr, nullptr, &code);
    if (code >= kCmpRunStop) return fail_ = kFailRun, false;
    if (!discrete_support(g, &disc_[static_cast<size_t>(s)])) return false;
    S.terms.assign(static_cast<size_t>(P), 0.0);
    if (g) S.ptgrad.assign(static_cast<size_t>(P * n), 0.0);
    return true;
  };
  std::vector<double> gx(static_cast<size_t>(n + q));
  const auto w = static_cast<size_t>(P * q1);
  // Subject s's conditional log likelihood at its c-th point (its records
  // from the last block run when there was one).
  auto point = [&](int s, int c) {
    Subj& S = subj_[static_cast<size_t>(s)];
    std::copy(S.u, S.u + q, m_.effects());
    block_row0_ = row0_.empty() ? -1 : row0_[static_cast<size_t>(s)];
    fail_ = kFailNone;
    double ll = 0;
    bool impossible = false;
    const bool ok = conditional(s, &ll, g ? gx.data() : nullptr, &impossible);
    block_row0_ = -1;
    if (!ok) return false;
    S.terms[static_cast<size_t>(c)] = impossible || !std::isfinite(ll) ? -1.0 / 0.0 : ll;
    if (!g) return true;
    const double* dv = disc_[static_cast<size_t>(s)].dsupport.data();
    for (int k = 0; k < n; ++k) {
      double t = gx[static_cast<size_t>(k)];
      for (int j = 0; j < q; ++j) t += gx[static_cast<size_t>(n + j)] * dv[static_cast<size_t>(k) * w + c * q1 + j];
      S.ptgrad[static_cast<size_t>(c * n + k)] = t;
    }
    return true;
  };
  auto place = [&](int s, int c) {
    std::copy_n(disc_[static_cast<size_t>(s)].support.data() + c * q1, q, subj_[static_cast<size_t>(s)].u);
  };
  row0_.clear();
  if (m_.has_state()) {
    // Record by record in data order, subject after subject.
    begin_states();
    for (int s = 0; s < ns; ++s) {
      bool ok = support(s);
      for (int c = 0; c < P && ok; ++c) {
        place(s, c);
        ok = point(s, c);
      }
      if (!ok || !carry(s, g)) {
        fail_subject_ = s;
        return false;
      }
    }
  } else {
    m_.start_pass();
    for (int s = 0; s < ns; ++s)
      if (!support(s)) {
        fail_subject_ = s;
        return false;
      }
    // The points: one block run over every subject's records at its c-th
    // point.
    std::vector<int> list(static_cast<size_t>(ns));
    for (int s = 0; s < ns; ++s) list[static_cast<size_t>(s)] = s;
    for (int c = 0; c < P; ++c) {
      for (int s = 0; s < ns; ++s) place(s, c);
      block_prepare(list, g);
      for (int s = 0; s < ns; ++s)
        if (!point(s, c)) {
          fail_subject_ = s;
          return false;
        }
    }
    row0_.clear();
  }
  double total = 0;
  std::vector<double> gam(static_cast<size_t>(n));
  for (int s = 0; s < ns; ++s) {
    Subj& S = subj_[static_cast<size_t>(s)];
    RcvDiscrete& D = disc_[static_cast<size_t>(s)];
    const double* sup = D.support.data();
    double mx = -1.0 / 0.0;
    for (int c = 0; c < P; ++c)
      if (sup[c * q1 + q] > 0) mx = std::max(mx, S.terms[static_cast<size_t>(c)] + std::log(sup[c * q1 + q]));
    if (!std::isfinite(mx)) {
      fail_ = kFailPoints;
      fail_subject_ = s;
      return false;
    }
    double acc = 0;
    D.post.assign(static_cast<size_t>(P), 0.0);
    for (int c = 0; c < P; ++c) {
      const double p = sup[c * q1 + q];
      if (p > 0) acc += D.post[static_cast<size_t>(c)] = std::exp(S.terms[static_cast<size_t>(c)] + std::log(p) - mx);
    }
    const double l = mx + std::log(acc);
    const double ws = weight(s);
    total += ws * l;
    for (double& x : D.post) x /= acc;
    term(static_cast<size_t>(s), l, ws, nullptr);
    if (!g) continue;
    // gam = d l / d theta; the posterior's derivatives from the points'
    // own: d post_c = post_c (g_c + dp_c / p_c) - post_c gam, or for
    // p_c = 0, L_c dp_c / S.
    D.dpost.assign(static_cast<size_t>(n * P), 0.0);
    std::fill(gam.begin(), gam.end(), 0.0);
    const double* dsup = D.dsupport.data();
    for (int c = 0; c < P; ++c) {
      const double p = sup[c * q1 + q], t = S.terms[static_cast<size_t>(c)];
      for (int k = 0; k < n; ++k) {
        const double dp = dsup[static_cast<size_t>(k) * w + c * q1 + q];
        double v = 0;
        if (p > 0) v = D.post[static_cast<size_t>(c)] * (S.ptgrad[static_cast<size_t>(c * n + k)] + dp / p);
        else if (dp != 0 && std::isfinite(t)) v = std::exp(t - mx) / acc * dp;
        D.dpost[static_cast<size_t>(k * P + c)] = v;
        gam[static_cast<size_t>(k)] += v;
      }
    }
    for (int c = 0; c < P; ++c)
      for (int k = 0; k < n; ++k) D.dpost[static_cast<size_t>(k * P + c)] -= D.post[static_cast<size_t>(c)] * gam[static_cast<size_t>(k)];
    for (int k = 0; k < n; ++k) grad[k] -= ws * gam[static_cast<size_t>(k)];
    term(static_cast<size_t>(s), l, ws, gam.data());
  }
  *f = -total;
  return std::isfinite(*f);
}

void RcvLike::modes(bool g, int s0, int s1) {
  const int ns = n_subjects();
  subj_.resize(static_cast<size_t>(ns));
  for (int s = s0; s < s1; ++s) {
    fail_ = kFailNone;
    if (!setup(s, g)) subj_[static_cast<size_t>(s)].fail = fail_ != kFailNone ? fail_ : kFailMode;
  }
  // The Newton steps of the subjects together: each round evaluates h at
  // the u of the subjects that need it. With EBOPT the subjects whose
  // steps ran out go on by the optimizer; from its mode they take one
  // more round for h and its sums there.
  std::vector<int> list;
  for (;;) {
    list.clear();
    for (int s = s0; s < s1; ++s)
      if (subj_[static_cast<size_t>(s)].phase < kDone) list.push_back(s);
    if (list.empty() && ebc_.opt)
      for (int s = s0; s < s1; ++s) {
        Subj& S = subj_[static_cast<size_t>(s)];
        if (S.phase != kFailed || !S.exhausted || S.opt_tried) continue;
        S.opt_tried = true;
        if (!optimize_mode(s)) {
          S.opt_failed = true;
          continue;
        }
        S.fail = kFailNone;
        S.phase = kSums;
        list.push_back(s);
      }
    if (list.empty()) break;
    block_prepare(list, true);
    for (int s : list) {
      Subj& S = subj_[static_cast<size_t>(s)];
      const bool sums = g && !S.sing && ((S.phase == kTrial && S.last) || S.phase == kSums);
      place(S, S.u);
      block_row0_ = row0_[static_cast<size_t>(s)];
      fail_ = kFailNone;
      double h2 = 0, g2[8], hh2[36];
      const bool ok = h_value(s, S.mean, S.ginv, S.logdet_g, &h2, g2, hh2, nullptr, sums ? &S.trial : nullptr,
                              S.sing ? S.lfac : nullptr, S.u);
      block_row0_ = -1;
      advance(S, ok, h2, g2, hh2, g);
    }
  }
  if (!debug_ || !(adaptive_ || first_order_mode_)) return;
  // The modes found (a zero G's is the means).
  for (int s = s0; s < s1; ++s) {
    const Subj& S = subj_[static_cast<size_t>(s)];
    if (S.phase != kDone) continue;
    double u[8];
    to_effects(S, S.u, u);
    for (int j = 0; j < m_.q(); ++j) xpslog("sub=%d ran[%d] = %16.12f", s, j, u[j]);
  }
}

bool RcvLike::eb_solution(int s, double* u, double* v, double* d) {
  const int q = m_.q(), n = m_.nparm(), qq = q * (q + 1) / 2, nx = n + q;
  const auto uq = static_cast<size_t>(q);
  fail_ = kFailNone;
  // The mode by the fit's search, also where the rule itself takes none
  // (points about the prior mean).
  const bool adaptive = adaptive_;
  adaptive_ = true;
  modes(false, s, s + 1);
  adaptive_ = adaptive;
  const Subj& S = subj_[static_cast<size_t>(s)];
  fail_noted_ = false;
  if (S.phase != kDone) {
    fail_ = S.fail != kFailNone ? S.fail : kFailMode;
    fail_subject_ = s;
    note_subjects(s, s + 1, true);
    return false;
  }
  note_subjects(s, s + 1, false);
  to_effects(S, S.u, u);
  // The subject's records at the mode: the gradient (gu) and negative
  // Hessian (hneg) of its log likelihood by u and the mixed derivatives
  // (a, a[i n + k] by u_i and theta_k); the RANDOM statement's values and
  // their derivatives from its first record.
  double mean[8], cov[36], gu[8], hneg[36];
  std::vector<double> gx(static_cast<size_t>(nx)), mix(uq * static_cast<size_t>(n)), a(mix.size(), 0.0),
      dmu(static_cast<size_t>(n) * uq, 0.0), dg(static_cast<size_t>(n * qq), 0.0);
  auto records = [&](bool all, double* g, double* amix) {
    std::fill(g, g + q, 0.0);
    if (all) std::fill(hneg, hneg + qq, 0.0);
    if (amix != nullptr) std::fill(amix, amix + mix.size(), 0.0);
    std::copy(u, u + q, m_.effects());
    subject_runs(s);
    for (int k = start_[static_cast<size_t>(s)]; k < start_[static_cast<size_t>(s) + 1]; ++k) {
      const int rec = rec_[static_cast<size_t>(k)];
      if (!run_to(rec, true)) return false;
      int code = 0;
      double hu[36];
      const double l = m_.loglik_x(rec, gx.data(), amix != nullptr ? mix.data() : nullptr, nullptr, &code, hu);
      if (code >= kCmpRunStop) return fail_ = kFailRun, false;
      if (qor_is_missing(l)) return fail_ = kFailMissing, false;
      if (all && k == start_[static_cast<size_t>(s)]) {
        if (m_.random_missing()) return fail_ = kFailGMissing, false;
        m_.random_values(mean, cov);
        if (!m_.random_derivs(dmu.data(), dg.data())) return fail_ = kFailMissing, false;
      }
      for (int j = 0; j < q; ++j) g[j] += gx[static_cast<size_t>(n + j)];
      if (all)
        for (int e = 0; e < qq; ++e) hneg[e] -= hu[e];
      if (amix != nullptr)
        for (size_t e = 0; e < mix.size(); ++e) amix[e] += mix[e];
    }
    return true;
  };
  const bool exact = m_.analytic();
  if (!records(true, gu, exact ? a.data() : nullptr)) return false;
  if (!exact) {
    // The mixed derivatives by differences of the gradient at the mode,
    // one-sided of the same order where a step cannot be evaluated.
    std::vector<double> theta(m_.parms(), m_.parms() + n);
    double gp[8], gm[8], g2[8];
    bool ok = true;
    for (int k = 0; k < n && ok; ++k) {
      const double h = parm_step(k, theta[static_cast<size_t>(k)], 6.0554544523933395e-06);
      auto at = [&](double step, double* g) {
        std::copy(theta.begin(), theta.end(), m_.parms());
        m_.parms()[k] += step;
        fail_ = kFailNone;
        return records(false, g, nullptr);
      };
      const bool up = at(h, gp), down = at(-h, gm);
      for (int i = 0; i < q; ++i) {
        double t = 0;
        if (up && down) t = (gp[i] - gm[i]) / (2 * h);
        a[static_cast<size_t>(i * n + k)] = t;
      }
      if (up && down) continue;
      const double sgn = up ? 1.0 : -1.0;
      ok = (up || down) && at(2 * sgn * h, g2);
      for (int i = 0; i < q && ok; ++i)
        a[static_cast<size_t>(i * n + k)] = sgn * (-3 * gu[i] + 4 * (up ? gp[i] : gm[i]) - g2[i]) / (2 * h);
    }
    std::copy(theta.begin(), theta.end(), m_.parms());
    std::copy(u, u + q, m_.effects());
    if (!ok) return fail_ = fail_ != kFailNone ? fail_ : kFailMissing, false;
    fail_ = kFailNone;
  }
  // G's factor L (zero columns at its zero pivots), M = I + L'H L = R R'
  // and P = L M^-1 L' = Y'Y with Y = R^-1 L'.
  double L[36], M[36], R[36];
  if (rcv_classify_g(q, cov, m_.singvar, sing_chol_, L, g_typical(q, cov)) == RcvG::kNotPsd)
    return fail_ = kFailG, false;
  for (int i = 0; i < q; ++i)
    for (int c = 0; c <= i; ++c) {
      double t = i == c ? 1.0 : 0.0;
      for (int b = i; b < q; ++b)
        for (int e = c; e < q; ++e) t += L[zisub(b, i)] * hneg[zisub(b, e)] * L[zisub(e, c)];
      M[zisub(i, c)] = t;
    }
  if (!cholesky(q, M, R)) return fail_ = kFailMode, false;
  std::vector<double> Y(uq * uq), P(uq * uq), W(uq * uq);
  for (int c = 0; c < q; ++c) {
    double col[8];
    for (int i = 0; i < q; ++i) col[i] = i <= c ? L[zisub(c, i)] : 0.0;
    zchol2(q, R, col);
    for (int i = 0; i < q; ++i) Y[static_cast<size_t>(i * q + c)] = col[i];
  }
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) {
      double t = 0;
      for (int c = 0; c < q; ++c) t += Y[static_cast<size_t>(c * q + i)] * Y[static_cast<size_t>(c * q + j)];
      P[static_cast<size_t>(i * q + j)] = t;
      if (j <= i) v[zisub(i, j)] = t;
    }
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) {
      double t = i == j ? 1.0 : 0.0;
      for (int c = 0; c < q; ++c) t -= P[static_cast<size_t>(i * q + c)] * hneg[zisub(c, j)];
      W[static_cast<size_t>(i * q + j)] = t;
    }
  for (int k = 0; k < n; ++k) {
    double r[8];
    const double* dgk = dg.data() + static_cast<size_t>(k * qq);
    for (int i = 0; i < q; ++i) {
      double t = dmu[static_cast<size_t>(k * q + i)];
      for (int j = 0; j < q; ++j) t += dgk[zisub(i, j)] * gu[j];
      r[i] = t;
    }
    for (int i = 0; i < q; ++i) {
      double t = 0;
      for (int j = 0; j < q; ++j)
        t += W[static_cast<size_t>(i * q + j)] * r[j] + P[static_cast<size_t>(i * q + j)] * a[static_cast<size_t>(j * n + k)];
      d[k * q + i] = t;
    }
  }
  return true;
}

void RcvLike::note_subjects(int s0, int s1, bool failed) {
  if (!notes_) return;
  for (int s = s0; s < s1 && static_cast<size_t>(s) < subj_.size(); ++s) {
    const Subj& S = subj_[static_cast<size_t>(s)];
    const bool last = failed && s == s1 - 1;
    bool noted = false;
    if (S.halved_out) notes_(Note::kShortened, s);
    if (S.exhausted) noted = notes_(Note::kNewton, s) || noted;
    if (S.opt_failed) noted = notes_(Note::kOptimizer, s) || noted;
    if (!last) continue;
    // A failed mode search is told by the notes of its steps.
    if (!(fail_ == kFailMode && fail_mode_kind() != 0)) noted = notes_(Note::kFailure, s);
    fail_noted_ = noted;
  }
}

bool RcvLike::evaluate(double* f, double* grad) {
  for (Subj& S : subj_) S.exhausted = S.halved_out = S.opt_tried = S.opt_failed = false;
  fail_noted_ = false;
  const bool ok = evaluate_pass(f, grad);
  if (!notes_) return ok;
  const int ns = n_subjects();
  if (ok) {
    note_subjects(0, ns, false);
  } else if (fail_subject_ >= 0) {
    note_subjects(0, fail_subject_ + 1, true);
  } else {
    note_subjects(0, ns, false);
    fail_noted_ = notes_(Note::kFailure, -1);
  }
  return ok;
}

void RcvLike::term(size_t t, double l, double w, const double* dl) {
  if (out_terms_ == nullptr) return;
  const auto n = static_cast<size_t>(m_.nparm());
  out_terms_->f[t] = -l;
  out_terms_->w[t] = w;
  if (dl != nullptr && out_terms_->g.size() >= (t + 1) * n)
    for (size_t k = 0; k < n; ++k) out_terms_->g[t * n + k] = -dl[k];
}

bool RcvLike::evaluate_pass(double* f, double* grad) {
  fail_ = kFailNone;
  fail_subject_ = -1;
  begin_states();
  const int q = m_.q(), n = m_.nparm(), nx = n + q, qq = q * (q + 1) / 2;
  const bool state = m_.has_state();
  if (out_terms_ != nullptr) {
    const size_t nt = q == 0 ? rec_.size() : static_cast<size_t>(n_subjects());
    out_terms_->f.assign(nt, 0.0);
    out_terms_->w.assign(nt, 1.0);
    out_terms_->g.assign(grad != nullptr ? nt * static_cast<size_t>(n) : 0, 0.0);
  }
  if (grad != nullptr) {
    std::fill(grad, grad + n, 0.0);
    gxr_.assign(static_cast<size_t>(nx), 0.0);
    mixr_.assign(static_cast<size_t>(q * n), 0.0);
    thr_.assign(static_cast<size_t>(nx * qq), 0.0);
  }
  double total = 0;
  if (q == 0) {
    // Record by record in data order (the records not used run too when
    // the program keeps values from one to the next).
    next_rec_ = 0;
    for (size_t r = 0; r < rec_.size(); ++r) {
      const int i = rec_[r];
      int code = 0;
      if (!run_to(i, grad != nullptr)) return false;
      const double ll = grad != nullptr ? m_.loglik_x(i, gxr_.data(), nullptr, nullptr, &code)
                                        : m_.loglik(i, nullptr, nullptr, &code);
      fail_subject_ = static_cast<int>(r);
      if (code >= kCmpRunStop) return fail_ = kFailRun, false;
      if (qor_is_missing(ll)) return fail_ = kFailMissing, false;
      fail_subject_ = -1;
      const double w = weight(static_cast<int>(r));
      total += w * ll;
      term(r, ll, w, grad != nullptr ? gxr_.data() : nullptr);
      if (grad != nullptr)
        for (int k = 0; k < n; ++k) grad[k] -= w * gxr_[static_cast<size_t>(k)];
    }
    *f = -total;
    return true;
  }
  if (discrete_) return evaluate_discrete(f, grad);
  const int ns = n_subjects();
  // A program that keeps values from one record to the next takes the
  // subjects one by one in data order (each step below for subject s, then
  // the values its records leave for the next); otherwise every step runs
  // over all subjects at once.
  const int step = state ? 1 : ns;
  // The first-order and one-effect methods: subject by subject, the former
  // with LB linearized about the modes (found first, and kept as the start
  // of the next evaluation's Newton steps).
  if (first_order_ || one_effect_tol_ > 0) {
    for (int s0 = 0; s0 < ns; s0 += step) {
      const int s1 = s0 + step;
      if (first_order_mode_ || (one_effect_tol_ > 0 && adaptive_)) {
        modes(false, s0, s1);
        for (int s = s0; s < s1; ++s) {
          Subj& S = subj_[static_cast<size_t>(s)];
          if (S.phase != kDone) {
            // The one-effect integral needs no mode: it is only where its
            // points are centred.
            if (!first_order_mode_) continue;
            fail_ = S.fail != kFailNone ? S.fail : kFailMode;
            fail_subject_ = s;
            return false;
          }
          to_effects(S, S.u, eb_.data() + static_cast<size_t>(s) * q);
        }
      }
      for (int s = s0; s < s1; ++s) {
        double l = 0;
        const double* u0 = first_order_mode_ ? eb_.data() + static_cast<size_t>(s) * q : nullptr;
        double centre = 0, spread = 0;
        if (!first_order_ && adaptive_) {
          const Subj& S = subj_[static_cast<size_t>(s)];
          if (S.phase == kDone && !S.zero && !S.sing && S.hh[0] > 0) centre = S.u[0], spread = 1 / std::sqrt(S.hh[0]);
        }
        if (!(first_order_ ? subject_first_order(s, &l, u0) : subject_one_effect(s, &l, centre, spread)) ||
            (state && !carry(s, false))) {
          if (fail_ == kFailNone) fail_ = first_order_ ? kFailMode : kFailIntegral;
          fail_subject_ = s;
          return false;
        }
        total += weight(s) * l;
        term(static_cast<size_t>(s), l, weight(s), nullptr);
      }
    }
    *f = -total;
    return std::isfinite(*f);
  }
  const bool g = grad != nullptr;
  for (int s0 = 0; s0 < ns; s0 += step) {
    const int s1 = s0 + step;
    modes(g, s0, s1);
    for (int s = s0; s < s1; ++s) {
      Subj& S = subj_[static_cast<size_t>(s)];
      if (S.phase != kDone) continue;
      fail_ = kFailNone;
      if (!finish(s, g)) {
        S.fail = fail_ != kFailNone ? fail_ : kFailMode;
        S.phase = kFailed;
      }
    }
    integrate_all(g, s0, s1);
    if (state && !carry(s0, g)) {
      fail_subject_ = s0;
      return false;
    }
  }
  // Each subject's log integral, with its derivatives by the parameters.
  std::vector<double> sg;
  for (int s = 0; s < ns; ++s) {
    Subj& S = subj_[static_cast<size_t>(s)];
    double l = 0, mx = 0, acc = 0;
    if (!subject_total(s, &l, &mx, &acc)) {
      fail_subject_ = s;
      return false;
    }
    const double ws = weight(s);
    total += ws * l;
    if (g && S.sing) {
      // A singular G: its subject's derivatives by differences.
      sg.assign(static_cast<size_t>(n), 0.0);
      if (!singular_gradient(s, l, sg.data())) {
        fail_subject_ = s;
        return false;
      }
      for (int k = 0; k < n; ++k) grad[k] -= ws * sg[static_cast<size_t>(k)];
    } else if (g) {
      // The subject's derivatives of l: d ln det of the points' scale plus
      // the points' gradients weighted by their shares of the integral.
      sg.assign(S.dlogdet.begin(), S.dlogdet.begin() + n);
      for (size_t t = 0; t < S.terms.size(); ++t) {
        const double w = std::exp(S.terms[t] - mx) / acc;
        if (w == 0) continue;
        const double* pg = S.ptgrad.data() + t * static_cast<size_t>(n);
        for (int k = 0; k < n; ++k) sg[static_cast<size_t>(k)] += w * pg[k];
      }
      for (int k = 0; k < n; ++k) grad[k] -= ws * sg[static_cast<size_t>(k)];
    }
    term(static_cast<size_t>(s), l, ws, g ? sg.data() : nullptr);
  }
  *f = -total;
  return std::isfinite(*f);
}

}  // namespace qor::rancurv
