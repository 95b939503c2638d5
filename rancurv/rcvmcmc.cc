// The Markov chain of the MCMC statement. Each iteration proposes new
// parameters (all at once from a multivariate normal, or one at a time)
// and accepts them by the Metropolis rule on the log posterior, which is
// the marginal log likelihood (random effects integrated out by the fit's
// method) or, with NOINTEGRATE, the joint log density with the current
// random effects; then each subject's random effects get a proposal of
// their own, judged by the subject's joint log density given the
// parameters.
#include "rancurv/rcvmcmc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "classlib/zrannor.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "numeric/zchol.h"
#include "numeric/zranuni.h"
#include "numeric/zreltol.h"

namespace qor::rancurv {
namespace {

constexpr int kSet = 503;
constexpr double kFail = -1e20;
constexpr double kLog2Pi = 1.8378770664093456;

// The inverse of the packed positive definite a (order q) into inv; false
// when a is not positive definite.
bool packed_inverse(int q, const double* a, double* inv) {
  const int qq = q * (q + 1) / 2;
  std::vector<double> l(a, a + qq), work(static_cast<size_t>(q));
  for (int i = 0; i < q; ++i) {
    const double d = zchol(i, l.data(), 0.0);
    if (!(d > 0) || !std::isfinite(d)) return false;
  }
  if (zinvlo(l.data(), q, work.data(), 0.0) != 0) return false;
  for (int a1 = 0; a1 < q; ++a1)
    for (int b = 0; b <= a1; ++b) {
      double t = 0;
      for (int k = a1; k < q; ++k) t += l[static_cast<size_t>(zisub(k, a1))] * l[static_cast<size_t>(zisub(k, b))];
      inv[zisub(a1, b)] = t;
    }
  return true;
}

// Adaptation factor of a proposal variance for the acceptance rate r since
// the last adaptation: 1 at r = 1/4, larger above, smaller below.
double adapt_factor(double r) { return r > 0.25 ? 12 * r - 2 : 3.6 * r + 0.1; }

class Chain {
 public:
  Chain(RcvMcmcRun& run, const RcvMcmcOptions& o, RcvLike& like, RcvModel& m)
      : run_(run), o_(o), like_(like), m_(m), n_(m.nparm()), q_(m.q()), s_(m.q() > 0 ? like.n_subjects() : 0),
        noint_(o.nointegrate || m.nparm() == 0) {}

  int go(const std::vector<double>& cov);

 private:
  RcvMcmcRun& run_;
  const RcvMcmcOptions& o_;
  RcvLike& like_;
  RcvModel& m_;
  const int n_, q_, s_;
  const bool noint_;
  std::vector<double> u_;      // the chain's random effects, subject by subject
  std::vector<double> ell_;    // the subjects' log posteriors at the chain's state
  double objective_ = kFail;   // the chain's log posterior

  // The log posterior of subject s at random effects u (the parameters in
  // m_): its records' log likelihoods plus the normal log density of u,
  // times its REPLICATE weight; kFail when something cannot be evaluated.
  double sub_log_post(int s, const double* u);
  // The joint log posterior over all subjects at the chain's random effects
  // (ell_ filled); kFail when a subject fails.
  double log_post();
  // The marginal log likelihood at the parameters in m_, kFail on failure.
  double marginal();
  // The log posterior of the parameter step at the parameters in m_.
  double parm_log_post() { return noint_ ? log_post() : marginal(); }
  // The Metropolis rule; *d the change of the log posterior.
  bool accept(double old, double now, double* d);
  // The proposal factor of a subject's random effects: the Cholesky factor
  // of the inverse negative Hessian of its log posterior at u (of G when
  // that is not positive definite).
  void subject_factor(int s, const double* u, double* f);
  bool in_bounds(const double* x) const;
};

double Chain::sub_log_post(int s, const double* u) {
  const std::vector<int>& rec = like_.records();
  double* e = m_.effects();
  std::copy(u, u + q_, e);
  double sum = 0, mean[8], cov[36];
  const int a = like_.subject_begin(s), b = like_.subject_begin(s + 1);
  like_.subject_runs(s);
  for (int k = a; k < b; ++k) {
    int code = 0;
    if (!like_.run_to(rec[static_cast<size_t>(k)], false)) return kFail;
    const double ll = m_.loglik(rec[static_cast<size_t>(k)], nullptr, nullptr, &code);
    if (code >= kCmpRunStop || qor_is_missing(ll) || !(ll > kFail)) return kFail;
    if (k == a && q_ > 0) {
      if (m_.random_missing()) {
        like_.note_failure(kFailGMissing, s);
        return kFail;
      }
      m_.random_values(mean, cov);
    }
    sum += ll;
  }
  if (q_ > 0) {
    double l[36], v[8];
    std::copy(cov, cov + q_ * (q_ + 1) / 2, l);
    double logdet = 0;
    for (int i = 0; i < q_; ++i) {
      const double d = zchol(i, l, 0.0);
      if (!(d > 0) || !std::isfinite(d)) return kFail;
      logdet += std::log(d);
    }
    for (int i = 0; i < q_; ++i) v[i] = u[i] - mean[i];
    zchol2(q_, l, v);
    double quad = 0;
    for (int i = 0; i < q_; ++i) quad += v[i] * v[i];
    sum -= 0.5 * (quad + logdet + q_ * kLog2Pi);
  }
  // With REPLICATE the subject stands for as many as its weight says.
  sum *= like_.weight(s);
  return std::isfinite(sum) && sum > kFail ? sum : kFail;
}

double Chain::log_post() {
  m_.start_pass();
  double total = 0;
  const int subjects = like_.n_subjects();
  ell_.resize(static_cast<size_t>(subjects));
  for (int s = 0; s < subjects; ++s) {
    const double v = sub_log_post(s, u_.data() + static_cast<size_t>(s) * q_);
    if (!(v > kFail)) return kFail;
    ell_[static_cast<size_t>(s)] = v;
    total += v;
  }
  return total;
}

double Chain::marginal() {
  double f = 0;
  if (!like_.evaluate(&f) || !std::isfinite(f)) return kFail;
  return -f;
}

bool Chain::accept(double old, double now, double* d) {
  // A value that is not a number, or a failed one, is never accepted.
  if (!(now > kFail)) return false;
  *d = now - old;
  if (*d >= 0) return true;
  return std::log(zranuni(run_.seed)) <= *d;
}

void Chain::subject_factor(int s, const double* u, double* f) {
  const int qq = q_ * (q_ + 1) / 2;
  const std::vector<int>& rec = like_.records();
  std::copy(u, u + q_, m_.effects());
  double h[36] = {}, hi[36], g[8], mean[8], cov[36], ginv[36], hinv[36];
  std::fill(f, f + qq, 0.0);
  for (int i = 0; i < q_; ++i) f[zisub(i, i)] = 1;
  bool ok = true;
  const int a = like_.subject_begin(s), b = like_.subject_begin(s + 1);
  like_.subject_runs(s);
  for (int k = a; k < b && ok; ++k) {
    int code = 0;
    if (!like_.run_to(rec[static_cast<size_t>(k)], true)) return;
    const double ll = m_.loglik(rec[static_cast<size_t>(k)], g, hi, &code);
    if (code >= kCmpRunStop || qor_is_missing(ll)) ok = false;
    if (k == a) {
      if (m_.random_missing()) return;
      m_.random_values(mean, cov);
    }
    for (int j = 0; j < qq; ++j) h[j] -= hi[j];
  }
  if (!packed_inverse(q_, cov, ginv)) return;
  for (int j = 0; j < qq; ++j) h[j] += ginv[j];
  const double* target = ok && packed_inverse(q_, h, hinv) ? hinv : cov;
  std::copy(target, target + qq, f);
  for (int i = 0; i < q_; ++i) zchol(i, f, 0.0);
}

bool Chain::in_bounds(const double* x) const {
  if (run_.lower.empty()) return true;
  for (int i = 0; i < n_; ++i)
    if (x[i] < run_.lower[static_cast<size_t>(i)] || x[i] > run_.upper[static_cast<size_t>(i)]) return false;
  return true;
}

int Chain::go(const std::vector<double>& cov) {
  const int nn = n_ * (n_ + 1) / 2, qq = q_ * (q_ + 1) / 2;
  double* x = m_.parms();
  // The proposal covariance: COVDATA= or the covariance of the estimates
  // (a variance below SINGSWEEP= relative to the parameter's square
  // becomes that square, 1 for a parameter at 0, so that a parameter
  // without one still moves).
  std::vector<double> p(static_cast<size_t>(nn), 0.0), lp(static_cast<size_t>(nn));
  if (o_.covdata != nullptr) {
    rcv_mcmc_covdata(o_.covdata, run_.parms, p.data());
  } else {
    if (cov.size() == p.size()) p = cov;
    for (int i = 0; i < n_; ++i) {
      double& v = p[static_cast<size_t>(zisub(i, i))];
      const double size = x[i] != 0 ? x[i] * x[i] : 1.0;
      if (v < zreltol(run_.sing_sweep, size)) v = size;
    }
  }
  if (!run_.lower.empty() && rcv_mcmc_inside(n_, x, run_.lower.data(), run_.upper.data())) xpmlog(kSet, 309);
  rcv_mcmc_define_out(run_, o_, q_, s_);
  if (o_.out != nullptr && q_ > 0 && q_ * s_ > run_.out_effects) xpmlog(kSet, 321, run_.out_effects / q_);
  rcv_mcmc_specifications(run_, o_);
  const double scale =
      o_.covdata != nullptr ? run_.qscalefac : 2.4 * run_.qscalefac / (o_.single ? 1.0 : std::sqrt(std::max(n_, 1)));
  rcv_mcmc_factor(n_, p.data(), run_.sing_chol, lp.data());
  for (double& v : lp) v *= scale;
  std::vector<double> sigma(static_cast<size_t>(n_));
  for (int i = 0; i < n_; ++i) sigma[static_cast<size_t>(i)] = lp[static_cast<size_t>(zisub(i, i))];

  // The state at the start: the modes of the random effects at the
  // parameters (the fit's empirical Bayes estimates) and the log posterior.
  const double start = marginal();
  u_ = like_.eb();
  u_.resize(static_cast<size_t>(s_) * q_);
  std::vector<double> fac(static_cast<size_t>(s_) * qq);
  const double re_scale = q_ > 0 ? 2.4 * run_.qscalefac / std::sqrt(q_) : 0;
  for (int s = 0; s < s_; ++s) {
    double* f = fac.data() + static_cast<size_t>(s) * qq;
    subject_factor(s, u_.data() + static_cast<size_t>(s) * q_, f);
    for (int j = 0; j < qq; ++j) f[j] *= re_scale;
  }
  if (noint_) {
    objective_ = log_post();
  } else {
    objective_ = start;
    ell_.assign(static_cast<size_t>(s_), kFail);
    m_.start_pass();
    for (int s = 0; s < s_; ++s) ell_[static_cast<size_t>(s)] = sub_log_post(s, u_.data() + static_cast<size_t>(s) * q_);
  }

  // Acceptance counts (one per parameter with SINGLE, else one) and per
  // subject, with their values at the last adaptation; the sums of the
  // states for the adaptation of joint proposals.
  const int nc = o_.single ? n_ : 1;
  std::vector<double> acc(static_cast<size_t>(nc), 0.0), acc_last(acc), racc(static_cast<size_t>(s_), 0.0),
      racc_last(racc), sx(static_cast<size_t>(n_), 0.0), sxx(static_cast<size_t>(nn), 0.0);
  auto add_state = [&]() {
    for (int i = 0; i < n_; ++i) {
      sx[static_cast<size_t>(i)] += x[i];
      for (int j = 0; j <= i; ++j) sxx[static_cast<size_t>(zisub(i, j))] += x[i] * x[j];
    }
  };
  // Set-up refuses a sum beyond the largest int.
  const int total = static_cast<int>(std::min<int64_t>(int64_t{o_.nsamp} + o_.nburn, 2147483647));
  int adapt_counter = 1, note_counter = 1, t = 0;
  double sample = 0, violations = 0;
  if (o_.nburn == 0 && o_.nsamp > 0) {
    sample = 1;
    rcv_mcmc_write(run_, o_, x, n_, u_.data(), static_cast<int>(u_.size()), objective_, sample);
    std::fill(acc.begin(), acc.end(), 1.0);
    std::fill(racc.begin(), racc.end(), 1.0);
    if (o_.adjscale > 0 && !o_.single) add_state();
    adapt_counter = note_counter = 2;
    t = 1;
  }
  std::vector<double> saved(static_cast<size_t>(n_)), z(static_cast<size_t>(std::max(n_, q_))),
      ell_saved, cand(static_cast<size_t>(q_));
  for (; t < total; ++t) {
    if (o_.lognote > 0 && note_counter == o_.lognote) {
      if (t < o_.nburn) xpmlog(kSet, 306, t + 1);
      else xpmlog(kSet, 307, t - o_.nburn + 1);
      note_counter = 1;
    } else {
      ++note_counter;
    }
    if (t < o_.adjscale) {
      if (adapt_counter == o_.adjincr) {
        const double k = adapt_counter;
        if (o_.single) {
          for (int i = 0; i < n_; ++i)
            sigma[static_cast<size_t>(i)] *= std::sqrt(adapt_factor((acc[static_cast<size_t>(i)] - acc_last[static_cast<size_t>(i)]) / k));
        } else if (n_ > 0) {
          const double g = std::sqrt(adapt_factor((acc[0] - acc_last[0]) / k)) * scale * scale / o_.adjincr;
          for (int i = 0; i < n_; ++i)
            for (int j = 0; j <= i; ++j)
              p[static_cast<size_t>(zisub(i, j))] =
                  g * (sxx[static_cast<size_t>(zisub(i, j))] - sx[static_cast<size_t>(i)] * sx[static_cast<size_t>(j)] / o_.adjincr);
          rcv_mcmc_factor(n_, p.data(), run_.sing_chol, lp.data());
          std::fill(sx.begin(), sx.end(), 0.0);
          std::fill(sxx.begin(), sxx.end(), 0.0);
        }
        for (int s = 0; s < s_; ++s) {
          const double g = std::sqrt(adapt_factor((racc[static_cast<size_t>(s)] - racc_last[static_cast<size_t>(s)]) / k));
          double* f = fac.data() + static_cast<size_t>(s) * qq;
          for (int j = 0; j < qq; ++j) f[j] *= g;
        }
        acc_last = acc;
        racc_last = racc;
        adapt_counter = 1;
      } else {
        ++adapt_counter;
      }
    }
    if (t == o_.nburn) {
      // The end of the burn-in: the counts start again, keeping the rate
      // since the last adaptation.
      for (size_t i = 0; i < acc.size(); ++i) acc_last[i] -= acc[i], acc[i] = 0;
      for (size_t s = 0; s < racc.size(); ++s) racc_last[s] -= racc[s], racc[s] = 0;
      violations = 0;
    }

    // The parameter step.
    bool moved = false;
    for (int c = 0; c < (n_ > 0 ? nc : 0); ++c) {
      std::copy(x, x + n_, saved.begin());
      if (o_.single) {
        x[c] += sigma[static_cast<size_t>(c)] * zrannor(run_.seed);
      } else {
        for (int i = 0; i < n_; ++i) z[static_cast<size_t>(i)] = zrannor(run_.seed);
        for (int i = 0; i < n_; ++i) {
          double step = 0;
          for (int j = 0; j <= i; ++j) step += lp[static_cast<size_t>(zisub(i, j))] * z[static_cast<size_t>(j)];
          x[i] += step;
        }
      }
      if (!in_bounds(x)) {
        std::copy(saved.begin(), saved.end(), x);
        if (violations > o_.maxbviol) {
          // The chain stops; the fit's results and the samples drawn so far
          // stand, marked as incomplete by the step's warnings code.
          xpmlog(kSet, 310, o_.maxbviol);
          xwarnrc();
          return 1;
        }
        ++violations;
      } else {
        if (noint_ && q_ > 0) ell_saved = ell_;
        const double now = parm_log_post();
        double d = 0;
        if (accept(objective_, now, &d)) {
          objective_ = now;
          acc[static_cast<size_t>(c)] += 1;
          moved = true;
        } else {
          std::copy(saved.begin(), saved.end(), x);
          if (noint_ && q_ > 0) ell_ = ell_saved;
        }
      }
      if (!o_.single && t < o_.adjscale) add_state();
    }

    // The random-effect step, subject by subject.
    if (q_ > 0) {
      m_.start_pass();
      for (int s = 0; s < s_; ++s) {
        double* us = u_.data() + static_cast<size_t>(s) * q_;
        double& ls = ell_[static_cast<size_t>(s)];
        if (!noint_ && moved) ls = sub_log_post(s, us);
        for (int j = 0; j < q_; ++j) z[static_cast<size_t>(j)] = zrannor(run_.seed);
        const double* f = fac.data() + static_cast<size_t>(s) * qq;
        for (int i = 0; i < q_; ++i) {
          double step = 0;
          for (int j = 0; j <= i; ++j) step += f[zisub(i, j)] * z[static_cast<size_t>(j)];
          cand[static_cast<size_t>(i)] = us[i] + step;
        }
        const double now = sub_log_post(s, cand.data());
        double d = 0;
        if (accept(ls, now, &d) && std::isfinite(d)) {
          std::copy(cand.begin(), cand.end(), us);
          ls = now;
          if (noint_) objective_ += d;
          racc[static_cast<size_t>(s)] += 1;
        }
      }
    }
    if (t >= o_.nburn) {
      sample += 1;
      rcv_mcmc_write(run_, o_, x, n_, u_.data(), static_cast<int>(u_.size()), objective_, sample);
    }
  }
  if (o_.nsamp > 0) {
    const double ns = o_.nsamp;
    std::vector<double> rates(static_cast<size_t>(nc));
    for (int c = 0; c < nc; ++c) rates[static_cast<size_t>(c)] = acc[static_cast<size_t>(c)] / ns;
    double rsum = 0;
    for (double v : racc) rsum += v;
    rcv_mcmc_rates(run_, o_, q_, (ns - violations) / ns, rates, s_ > 0 ? rsum / (ns * s_) : 0.0);
  }
  return 0;
}

}  // namespace

int rcv_mcmc(RcvMcmcRun& run, const RcvMcmcOptions& o, RcvLike& like, RcvModel& m, const std::vector<double>& cov) {
  if (m.nparm() == 0 && m.q() == 0) return 1;
  Chain chain(run, o, like, m);
  return chain.go(cov);
}

bool rcv_mcmc_inside(int n, double* x, const double* lower, const double* upper) {
  constexpr double kInf = 1.7976931348623157e308;
  bool moved = false;
  for (int i = 0; i < n; ++i) {
    const double l = lower[i], u = upper[i];
    if (x[i] < l) {
      x[i] = u < kInf ? 0.9 * l + 0.1 * u : l + 1;
      moved = true;
    } else if (x[i] > u) {
      x[i] = l > -kInf ? 0.9 * u + 0.1 * l : u - 1;
      moved = true;
    }
  }
  return moved;
}

int rcv_mcmc_factor(int n, const double* p, double tol, double* l) {
  std::copy(p, p + n * (n + 1) / 2, l);
  int bad = -1;
  for (int i = 0; i < n; ++i) {
    const double dii = p[zisub(i, i)];
    const double t = dii != 0 ? tol * std::fabs(dii) : tol;
    const double d = zchol(i, l, t);
    if ((d < -t || !std::isfinite(d)) && bad < 0) bad = i;
  }
  return bad;
}

}  // namespace qor::rancurv
