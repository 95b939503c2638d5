// The active set of the bound constraints (see znlpact.h).
#include "nlp/znlpact.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "nlp/znlpvec.h"

namespace nlp {

namespace {

double feas_tol(const NlpProblem* p) {
  double tol = std::max(p->lceps, kTiny);
  for (int k = 0; k < p->lcepsexp; ++k) tol *= 10.0;
  return std::min(tol, 0.001);
}

void recount(NlpProblem* p) {
  int c = 0;
  for (int i = 0; i < p->n; ++i)
    if (p->bstat[i] != 0) ++c;
  p->nactb = c;
  znlpinc(p, 0);
}

}  // namespace

int act_add_bounds(NlpProblem* p) {
  int added = 0;
  if (p->bounds == 0 || p->bstat == nullptr) {
    p->nactchg = 0;
    return 0;
  }
  const double tol = feas_tol(p);
  for (int i = 0; i < p->n; ++i) {
    const double lo = p->lower[i], up = p->upper[i];
    double& x = p->x[i];
    int st = p->bstat[i];
    if (lo == up) {
      x = lo;
      st = 2;
    } else if (st == 0) {
      if (lo > -kDblMax && x <= lo + tol * (std::fabs(lo) + 1.0)) {
        st = 1;
      } else if (up < kDblMax && x >= up - tol * (std::fabs(up) + 1.0)) {
        st = -1;
      }
      if (st != 0) ++added;
    }
    // An active coordinate sits on its bound exactly.
    if (st == 1) x = lo;
    if (st == -1) x = up;
    p->bstat[i] = st;
  }
  recount(p);
  p->nactchg = added;
  return added;
}

double act_threshold(const NlpProblem* p) {
  if (!is_missing(p->lcdeact) && p->lcdeact > 0.0) return p->lcdeact;
  double t = act_free(p) > 0 ? 0.001 * p->gmax : kEps;
  t = std::max(t, 0.1 * p->absgconv);
  return std::min(t, 0.001);
}

int act_release_bounds(NlpProblem* p) {
  p->dropcode = 0;
  if (p->bounds == 0 || p->bstat == nullptr || p->nactb == 0) return 0;
  const int n = p->n;
  // gmax of the free parameters for the threshold.
  double gfree = 0.0;
  for (int i = 0; i < n; ++i)
    if (p->bstat[i] == 0) gfree = std::max(gfree, std::fabs(p->grad[i]));
  const double saved = p->gmax;
  p->gmax = gfree;
  const double res = act_threshold(p);
  p->gmax = saved;
  // The bound with the most negative multiplier -status g_i below -res
  // (ties: the lowest index) is released.
  int best = -1;
  double vbest = res;
  for (int i = 0; i < n; ++i) {
    const int st = p->bstat[i];
    if (st != 1 && st != -1) continue;
    const double v = -st * p->grad[i];
    if (v > vbest) vbest = v, best = i;
  }
  if (best < 0) return 0;
  p->bstat[best] = 0;
  recount(p);
  p->dropcode = best + 1;
  p->nactchg = ~p->nactchg;
  return 1;
}

void act_start(NlpProblem* p) {
  act_add_bounds(p);
  act_release_bounds(p);
  p->nactchg = 0;
}

double act_multipliers(NlpProblem* p) {
  const int n = p->n, nf = n - p->nactb;
  double mn = 0.0;
  for (int k = nf; k < n; ++k) {
    const int i = p->freeidx[k];
    const int st = p->bstat[i];
    const double lam = st == -1 ? -p->grad[i] : p->grad[i];
    if (p->lagmult != nullptr) p->lagmult[k - nf] = lam;
    if (st != 2) mn = std::min(mn, lam);
  }
  return mn;
}

int act_free(const NlpProblem* p) { return p->bounds != 0 && p->bstat != nullptr ? p->n - p->nactb : p->n; }

void act_reduce_hess(const NlpProblem* p, const double* H, double* Hf) {
  const int k = act_free(p);
  if (k == p->n) {
    // Every parameter free: the packed triangle as it is.
    if (Hf != H) std::copy(H, H + static_cast<size_t>(k) * (k + 1) / 2, Hf);
    return;
  }
  for (int a = 0; a < k; ++a) {
    const int ia = p->freeidx[a];
    for (int b = 0; b <= a; ++b) {
      const int ib = p->freeidx[b];
      const int r = std::max(ia, ib), c = std::min(ia, ib);
      Hf[static_cast<size_t>(a) * (a + 1) / 2 + b] = H[static_cast<size_t>(r) * (r + 1) / 2 + c];
    }
  }
}

void act_reduce_vec(const NlpProblem* p, const double* v, double* vf) {
  const int k = act_free(p);
  if (k == p->n) {
    std::copy(v, v + k, vf);
    return;
  }
  const int* idx = p->freeidx;
  for (int a = 0; a < k; ++a) vf[a] = v[idx[a]];
}

void act_expand(const NlpProblem* p, const double* vf, double* v) {
  const int k = act_free(p);
  if (k == p->n) {
    std::copy(vf, vf + k, v);
    return;
  }
  std::fill(v, v + p->n, 0.0);
  for (int a = 0; a < k; ++a) v[p->freeidx[a]] = vf[a];
}

int eval_fgh(NlpProblem* p, bool evalf, bool withhess) {
  if (evalf) {
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) return -1;
    if (p->lsq != 0 && is_missing(p->fexpdec)) p->fexpdec = std::fabs(p->f / 20.0);
  }
  if (p->conneedf != 0 && !evalf) {
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) return -1;
  }
  if (withhess && p->hessfn != nullptr) {
    p->evalkind = 3;
    if (p->hessfn(p) != 0 || p->evalfail != 0.0) return -2;
    return 0;
  }
  p->evalkind = 2;
  if (p->gradfn == nullptr || p->gradfn(p) != 0 || p->evalfail != 0.0) return -2;
  if (withhess && znlpfh3(p) != 0) return -2;
  return 0;
}

namespace {

// The gradient callback seen by a line search: the point and gradient of
// its last successful call are kept (valid) in x and g, n values each.
struct GradSpy {
  NlpFn inner = nullptr;
  double *x = nullptr, *g = nullptr;
  bool valid = false;
};
thread_local GradSpy* t_spy __attribute__((tls_model("initial-exec"))) = nullptr;


// Whether a[i] == b[i] for every i (as std::equal compares: a NaN is
// unequal, +0 and -0 are equal), four at a time.
__attribute__((target_clones("avx2", "default"))) bool all_equal_v(int n, const double* a, const double* b) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    v4d a0, a1, b0, b1;
    std::memcpy(&a0, a + i, sizeof a0);
    std::memcpy(&a1, a + i + 4, sizeof a1);
    std::memcpy(&b0, b + i, sizeof b0);
    std::memcpy(&b1, b + i + 4, sizeof b1);
    const v4i ne = (a0 != b0) | (a1 != b1);
    if ((ne[0] | ne[1] | ne[2] | ne[3]) != 0) return false;
  }
  for (; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

int spy_gradfn(NlpProblem* p) {
  GradSpy* s = t_spy;
  const int r = s->inner(p);
  s->valid = r == 0 && p->evalfail == 0.0;
  if (s->valid) {
    std::copy(p->x, p->x + p->n, s->x);
    std::copy(p->grad, p->grad + p->n, s->g);
  }
  return r;
}

}  // namespace

int run_search(NlpProblem* p, bool* grad_current) {
  std::copy(p->grad, p->grad + p->n, p->nwork);
  NlpFn ls = p->lsfn != nullptr ? p->lsfn : znlplsel(p->lis);
  if (grad_current == nullptr || p->gradfn == nullptr) return ls(p);
  // The copies live in a buffer kept by the thread for the outermost
  // search (a search within a callback gets its own), so a search does not
  // allocate.
  const int n = p->n;
  GradSpy* outer = t_spy;
  thread_local std::vector<double> kept;
  std::vector<double> own;
  std::vector<double>& buf = outer == nullptr ? kept : own;
  if (buf.size() < 2 * static_cast<size_t>(n)) buf.resize(2 * static_cast<size_t>(n));
  GradSpy spy;
  spy.inner = p->gradfn;
  spy.x = buf.data(), spy.g = buf.data() + n;
  t_spy = &spy;
  p->gradfn = &spy_gradfn;
  const int r = ls(p);
  p->gradfn = spy.inner;
  t_spy = outer;
  auto same = [n](const double* a, const double* b) {
    if (n >= 8) return all_equal_v(n, a, b);
    for (int i = 0; i < n; ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  };
  *grad_current = spy.valid && same(spy.x, p->x) && same(spy.g, p->grad);
  return r;
}

}  // namespace nlp

// ---- the active set with general linear constraints --------------------------

namespace nlp {

ActSet::ActSet(NlpProblem* p)
    : p_(p), n_(p->n), k_(p->n), lin_(p->lincon != 0 && p->nlc > 0 && p->lcrowfn != nullptr), row_(p->n) {}

double ActSet::tol() const { return feas_tol(p_); }

void ActSet::normal(int c, double* a) {
  if (c < n_) {
    std::fill(a, a + n_, 0.0);
    a[c] = p_->bstat[c] == -1 ? -1.0 : 1.0;
    return;
  }
  p_->lcrowfn(p_->lswork, c - n_, a);
}

void act_record_rows(NlpProblem* p, std::vector<int> rows, const std::vector<int>& pend) {
  std::sort(rows.begin(), rows.end());
  const int nc = static_cast<int>(rows.size());
  int pb = 0, pc = 0;
  for (int c : pend) {
    if (c < p->n) ++pb;
    else rows.push_back(c - p->n), ++pc;
  }
  if (p->actlist != nullptr) std::copy(rows.begin(), rows.end(), p->actlist);
  p->nactc = nc;
  p->npendbc = pb;
  p->npendlc = pc;
}

void ActSet::sync() {
  // actlist: the active rows by ascending index, as the status check writes
  // them, then the deferred ones in the order they were deferred.
  std::vector<int> rows;
  std::vector<char> bound(n_, 0);
  int nb = 0;
  for (int c : act_) {
    if (c < n_) ++nb, bound[c] = 1;
    else rows.push_back(c - n_);
  }
  act_record_rows(p_, std::move(rows), pend_);
  p_->nactb = nb;
  // freeidx: the parameters without an active bound first (a deferred bound
  // among them), then those with one, each part by index.
  int k = 0;
  for (int i = 0; i < n_; ++i)
    if (!bound[i]) p_->freeidx[k++] = i;
  for (int i = 0; i < n_; ++i)
    if (bound[i]) p_->freeidx[k++] = i;
}

bool ActSet::enter(int c) {
  act_.push_back(c);
  if (factor() < 0) return true;
  // Dependent (for a bound: it made an active row dependent).
  act_.pop_back();
  factor();
  pend_.push_back(c);
  return false;
}

bool ActSet::retry() {
  if (pend_.empty()) return false;
  const std::vector<int> offer(pend_);
  pend_.clear();
  bool any = false;
  for (int c : offer) {
    if (!enter(c)) continue;
    any = true;
    // An accepted bound: the coordinate sits on it exactly.
    if (c < n_ && p_->bstat[c] != 2) p_->x[c] = p_->bstat[c] == 1 ? p_->lower[c] : p_->upper[c];
  }
  return any;
}

int ActSet::factor() {
  std::vector<char> bnd(n_, 0);
  std::vector<int> rowpos;
  rows_.clear();
  for (size_t j = 0; j < act_.size(); ++j) {
    const int c = act_[j];
    if (c < n_) {
      bnd[c] = 1;
    } else {
      rows_.push_back(c - n_);
      rowpos.push_back(static_cast<int>(j));
    }
  }
  fr_.clear();
  for (int i = 0; i < n_; ++i)
    if (!bnd[i]) fr_.push_back(i);
  const int nf = static_cast<int>(fr_.size()), m = static_cast<int>(rows_.size());
  // A row whose part outside the span of the ones before it (over the free
  // parameters) is at most LCSINGULAR times its length is dependent on them
  // and the active bounds.
  const double sing = std::max(is_missing(p_->lcsingular) ? 1e-8 : p_->lcsingular, 1e-10);
  V_.assign(static_cast<size_t>(nf) * m, 0.0);
  tau_.assign(m, 0.0);
  R_.assign(static_cast<size_t>(m) * m, 0.0);
  for (int j = 0; j < m; ++j) {
    normal(n_ + rows_[j], row_.data());
    double an = 0.0;
    for (int i = 0; i < n_; ++i) an += row_[i] * row_[i];
    an = std::sqrt(an);
    double* v = &V_[static_cast<size_t>(j) * nf];
    for (int t = 0; t < nf; ++t) v[t] = row_[fr_[t]];
    for (int i = 0; i < j; ++i) {
      const double* vi = &V_[static_cast<size_t>(i) * nf];
      double d = 0.0;
      for (int t = i; t < nf; ++t) d += vi[t] * v[t];
      d *= tau_[i];
      for (int t = i; t < nf; ++t) v[t] -= d * vi[t];
    }
    double s = 0.0;
    for (int t = j; t < nf; ++t) s += v[t] * v[t];
    s = std::sqrt(s);
    if (!(s > sing * an)) {
      k_ = std::max(nf - j, 0);
      return rowpos[j];
    }
    for (int i = 0; i < j; ++i) R_[static_cast<size_t>(i) * m + j] = v[i], v[i] = 0.0;
    const double alpha = v[j] >= 0.0 ? -s : s;
    R_[static_cast<size_t>(j) * m + j] = alpha;
    v[j] -= alpha;
    double vv = 0.0;
    for (int t = j; t < nf; ++t) vv += v[t] * v[t];
    tau_[j] = 2.0 / vv;
  }
  k_ = nf - m;
  return -1;
}

void ActSet::apply_qt(double* x) const {
  const int nf = static_cast<int>(fr_.size()), m = static_cast<int>(rows_.size());
  for (int i = 0; i < m; ++i) {
    const double* v = &V_[static_cast<size_t>(i) * nf];
    double d = 0.0;
    for (int t = i; t < nf; ++t) d += v[t] * x[t];
    d *= tau_[i];
    for (int t = i; t < nf; ++t) x[t] -= d * v[t];
  }
}

void ActSet::apply_q(double* x) const {
  const int nf = static_cast<int>(fr_.size()), m = static_cast<int>(rows_.size());
  for (int i = m - 1; i >= 0; --i) {
    const double* v = &V_[static_cast<size_t>(i) * nf];
    double d = 0.0;
    for (int t = i; t < nf; ++t) d += v[t] * x[t];
    d *= tau_[i];
    for (int t = i; t < nf; ++t) x[t] -= d * v[t];
  }
}

void ActSet::start() {
  if (!lin_) {
    act_start(p_);
    k_ = act_free(p_);
    return;
  }
  act_.clear();
  pend_.clear();
  for (int i = 0; i < n_; ++i) p_->bstat[i] = 0;
  // Fixed parameters, then equalities, then the rest by add(); a dependent
  // one is deferred.
  for (int i = 0; i < n_ && p_->bounds != 0; ++i)
    if (p_->lower[i] == p_->upper[i]) {
      p_->x[i] = p_->lower[i];
      p_->bstat[i] = 2;
      enter(i);
    }
  for (int r = 0; r < p_->nlceq; ++r) enter(n_ + r);
  factor();
  add();
  release();
  p_->nactchg = 0;
}

void ActSet::adopt() {
  act_.clear();
  pend_.clear();
  if (!lin_) {
    k_ = act_free(p_);
    return;
  }
  const int nf = n_ - p_->nactb;
  std::vector<int> was_pend;
  for (int e = 0; e < nf && p_->bounds != 0 && p_->npendbc > 0; ++e)
    if (p_->bstat[p_->freeidx[e]] != 0) was_pend.push_back(p_->freeidx[e]);
  for (int e = 0; p_->actlist != nullptr && e < p_->npendlc; ++e) was_pend.push_back(n_ + p_->actlist[p_->nactc + e]);
  for (int e = nf; e < n_ && p_->bounds != 0; ++e) enter(p_->freeidx[e]);
  for (int e = 0; e < p_->nactc && p_->actlist != nullptr; ++e) enter(n_ + p_->actlist[e]);
  pend_.insert(pend_.end(), was_pend.begin(), was_pend.end());
  factor();
  sync();
}

namespace {

// The multipliers with nonlinear constraints, for the set the status check
// left (active bounds at the end of freeidx, the active linear rows and
// nonlinear constraints, nlc + j, in actlist): the general rows over the
// parameters without an active bound are orthogonalized in actlist order,
// a row whose remaining part is at most LCSINGULAR of its length (or that
// finds no free direction left) is deferred behind the active ones; the
// rows' multipliers mu solve A_F' mu = g_F in the least-squares sense and
// each active bound's is the rest of its gradient component (sign turned
// for an upper bound). Then the Lagrange function's value and gradient,
// and gmax and pgrad from the gradient projected off the active rows.
void final_multipliers_nlc(NlpProblem* p) {
  const int n = p->n;
  const int nb = p->bounds != 0 ? p->nactb : 0;
  std::vector<int> fr;
  for (int e = 0; e < n - nb; ++e) fr.push_back(p->freeidx != nullptr && nb > 0 ? p->freeidx[e] : e);
  const int nf = static_cast<int>(fr.size());
  const double sing = is_missing(p->lcsingular) || !(p->lcsingular > 0.0) ? 1e-8 : p->lcsingular;
  auto row_of = [&](int c, double* a) {
    if (c >= p->nlc) {
      const double* r = p->nlcjac + static_cast<size_t>(c - p->nlc) * n;
      std::copy(r, r + n, a);
    } else {
      p->lcrowfn(p->lswork, c, a);
    }
  };
  std::vector<int> act, pend;
  std::vector<std::vector<double>> A, Q;  // the rows (n values) and their orthonormal parts (nf)
  std::vector<std::vector<double>> R;     // row k: the coefficients of a_k on q_0 .. q_k
  std::vector<double> a(n);
  for (int e = 0; e < p->nactc && p->actlist != nullptr; ++e) {
    const int c = p->actlist[e];
    row_of(c, a.data());
    double an = 0.0;
    for (int i = 0; i < n; ++i) an += a[i] * a[i];
    an = std::sqrt(an);
    std::vector<double> u(nf), r;
    for (int t = 0; t < nf; ++t) u[t] = a[fr[t]];
    for (const auto& q : Q) {
      double d = 0.0;
      for (int t = 0; t < nf; ++t) d += q[t] * u[t];
      for (int t = 0; t < nf; ++t) u[t] -= d * q[t];
      r.push_back(d);
    }
    double un = 0.0;
    for (double v : u) un += v * v;
    un = std::sqrt(un);
    if (static_cast<int>(Q.size()) >= nf || !(un > sing * an) || !(un > kDblMin)) {
      pend.push_back(c);
      continue;
    }
    for (double& v : u) v /= un;
    r.push_back(un);
    Q.push_back(std::move(u));
    R.push_back(std::move(r));
    A.push_back(a);
    act.push_back(c);
  }
  const int m = static_cast<int>(act.size());
  if (p->actlist != nullptr) {
    int k = 0;
    for (int c : act) p->actlist[k++] = c;
    for (int c : pend) p->actlist[k++] = c;
  }
  p->nactc = m;
  p->npendlc = static_cast<int>(pend.size());
  p->nactnl = 0;
  for (int c : act) p->nactnl += c >= p->nlc;
  // R' mu = Q g_F, R lower triangular.
  std::vector<double> mu(m);
  for (int k = 0; k < m; ++k) {
    double d = 0.0;
    for (int t = 0; t < nf; ++t) d += Q[k][t] * p->grad[fr[t]];
    mu[k] = d;
  }
  for (int k = m - 1; k >= 0; --k) {
    double s = mu[k];
    for (int j = k + 1; j < m; ++j) s -= R[j][k] * mu[j];
    mu[k] = s / R[k][k];
  }
  std::vector<double> rest(p->grad, p->grad + n);
  for (int k = 0; k < m; ++k)
    for (int i = 0; i < n; ++i) rest[i] -= mu[k] * A[k][i];
  double lag = p->f;
  if (p->gradlag != nullptr) std::copy(rest.begin(), rest.end(), p->gradlag);
  for (int e = 0; e < nb; ++e) {
    const int i = p->freeidx[n - nb + e];
    const int st = p->bstat[i];
    const double l = st == -1 ? -rest[i] : rest[i];
    if (p->lagmult != nullptr) p->lagmult[e] = l;
    lag -= st == -1 ? l * (p->upper[i] - p->x[i]) : l * (p->x[i] - p->lower[i]);
    if (p->gradlag != nullptr) p->gradlag[i] = 0.0;
  }
  for (int k = 0; k < m; ++k) {
    if (p->lagmult != nullptr) p->lagmult[nb + k] = mu[k];
    const int c = act[k];
    double v;
    if (c >= p->nlc) {
      v = p->nlcval[c - p->nlc];
    } else {
      v = -p->lcrhs[c];
      for (int i = 0; i < n; ++i) v += A[k][i] * p->x[i];
    }
    lag -= mu[k] * v;
  }
  p->lagfval = lag;
  double g = 0.0;
  if (p->pgrad != nullptr) std::fill(p->pgrad, p->pgrad + n, 0.0);
  for (int t = 0; t < nf; ++t) {
    g = std::max(g, std::fabs(rest[fr[t]]));
    if (p->pgrad != nullptr) p->pgrad[fr[t]] = rest[fr[t]];
  }
  p->gmax = g;
}

}  // namespace

void act_final_multipliers(NlpProblem* p) {
  if (p->nlcon != 0) {
    if (p->nnlc > 0 && p->nlcjac != nullptr && p->nlcval != nullptr && p->grad != nullptr &&
        (p->lincon == 0 || p->lcrowfn != nullptr))
      final_multipliers_nlc(p);
    return;
  }
  if (p->lagmult == nullptr) return;
  if (p->bounds == 0 && p->lincon == 0) return;
  ActSet as(p);
  as.adopt();
  as.multipliers();
}

int ActSet::add() {
  if (!lin_) {
    const int a = act_add_bounds(p_);
    k_ = act_free(p_);
    return a;
  }
  const double t = tol();
  int added = 0;
  for (int i = 0; i < n_ && p_->bounds != 0; ++i) {
    if (p_->bstat[i] != 0) continue;  // active or deferred
    const double lo = p_->lower[i], up = p_->upper[i], x = p_->x[i];
    int st = 0;
    if (lo > -kDblMax && std::fabs(x - lo) <= t * (std::fabs(lo) + 1.0)) st = 1;
    if (up < kDblMax && std::fabs(up - x) <= t * (std::fabs(up) + 1.0)) st = -1;
    if (st == 0) continue;
    p_->bstat[i] = st;
    if (enter(i)) {
      p_->x[i] = st == 1 ? lo : up;
      ++added;
    }
  }
  std::vector<char> in(p_->nlc, 0);
  for (int c : act_)
    if (c >= n_) in[c - n_] = 1;
  for (int c : pend_)
    if (c >= n_) in[c - n_] = 1;
  for (int r = 0; r < p_->nlc; ++r) {
    if (in[r]) continue;
    p_->lcrowfn(p_->lswork, r, row_.data());
    double res = -p_->lcrhs[r];
    for (int j = 0; j < n_; ++j) res += row_[j] * p_->x[j];
    if (!(std::fabs(res) <= std::max((std::fabs(p_->lcrhs[r]) + 1.0) * t, t)) && r >= p_->nlceq) continue;
    if (enter(n_ + r)) ++added;
  }
  sync();
  p_->nactchg = added;
  return added;
}

double ActSet::multipliers(double* lam) {
  if (!lin_) {
    if (lam == nullptr) return act_multipliers(p_);
    double* keep = p_->lagmult;
    p_->lagmult = lam;
    const double r = act_multipliers(p_);
    p_->lagmult = keep;
    return r;
  }
  const int m = static_cast<int>(act_.size());
  std::vector<double> l(m + 1, 0.0);
  {
    // The least-squares solution of g = N' lambda: the rows' multipliers
    // from R lambda_r = (Q' g_F)[0, mr), then each active bound's from the
    // rest of its gradient component.
    const int nf = static_cast<int>(fr_.size()), mr = static_cast<int>(rows_.size());
    std::vector<double> c(nf + 1), lr(mr + 1, 0.0);
    for (int t = 0; t < nf; ++t) c[t] = p_->grad[fr_[t]];
    apply_qt(c.data());
    for (int j = mr - 1; j >= 0; --j) {
      double s = c[j];
      for (int i = j + 1; i < mr; ++i) s -= R_[static_cast<size_t>(j) * mr + i] * lr[i];
      lr[j] = s / R_[static_cast<size_t>(j) * mr + j];
    }
    std::vector<double> rest(p_->grad, p_->grad + n_);
    for (int j = 0; j < mr; ++j) {
      if (lr[j] == 0.0) continue;
      normal(n_ + rows_[j], row_.data());
      for (int i = 0; i < n_; ++i) rest[i] -= lr[j] * row_[i];
    }
    for (int j = 0, r = 0; j < m; ++j) {
      const int c2 = act_[j];
      l[j] = c2 >= n_ ? lr[r++] : (p_->bstat[c2] == -1 ? -rest[c2] : rest[c2]);
    }
  }
  double* out = lam != nullptr ? lam : p_->lagmult;
  double mn = 0.0;
  const int nf = n_ - p_->nactb;
  for (int j = 0; j < m; ++j) {
    const int c = act_[j];
    int pos;
    bool ineq;
    if (c < n_) {
      pos = 0;
      while (p_->freeidx[nf + pos] != c) ++pos;
      ineq = p_->bstat[c] != 2;
    } else {
      pos = p_->nactb;
      for (int a : act_)
        if (a >= n_ && a < c) ++pos;
      ineq = c - n_ >= p_->nlceq;
    }
    if (out != nullptr) out[pos] = l[j];
    if (ineq) mn = std::min(mn, l[j]);
  }
  return mn;
}

int ActSet::release() {
  if (!lin_) {
    const int r = act_release_bounds(p_);
    k_ = act_free(p_);
    return r;
  }
  p_->dropcode = 0;
  bool released = false;
  // Repeated while a deferred entry joins after a release: its multiplier
  // may call for a release in turn.
  for (;;) {
    const int m = static_cast<int>(act_.size());
    if (m == 0) break;
    std::vector<double> l(n_ + p_->nlc + 1);
    multipliers(l.data());
    gmax();
    const double res = act_threshold(p_);
    const int nf = n_ - p_->nactb;
    int best = -1;
    double vbest = -res;
    for (int j = 0; j < m; ++j) {
      const int c = act_[j];
      int pos;
      if (c < n_) {
        if (p_->bstat[c] == 2) continue;
        pos = 0;
        while (p_->freeidx[nf + pos] != c) ++pos;
      } else {
        if (c - n_ < p_->nlceq) continue;
        pos = p_->nactb;
        for (int a : act_)
          if (a >= n_ && a < c) ++pos;
      }
      if (l[pos] < vbest) vbest = l[pos], best = j;
    }
    if (best < 0) break;
    const int c = act_[best];
    int entry = 0;
    for (int a : act_)
      if (a >= n_ && a < c) ++entry;
    if (c < n_) p_->bstat[c] = 0;
    act_.erase(act_.begin() + best);
    factor();
    p_->dropcode = c < n_ ? c + 1 : n_ + entry + 1;
    released = true;
    // What waited behind the released entry may be independent now.
    const bool joined = retry();
    sync();
    if (!joined) break;
  }
  if (!released) return 0;
  p_->nactchg = ~p_->nactchg;
  return 1;
}

void ActSet::reduce_vec(const double* v, double* vf) const {
  if (!lin_) {
    act_reduce_vec(p_, v, vf);
    return;
  }
  const int nf = static_cast<int>(fr_.size()), m = static_cast<int>(rows_.size());
  std::vector<double> x(nf + 1);
  for (int t = 0; t < nf; ++t) x[t] = v[fr_[t]];
  apply_qt(x.data());
  for (int j = 0; j < k_; ++j) vf[j] = x[m + j];
}

void ActSet::expand(const double* vf, double* v) const {
  if (!lin_) {
    act_expand(p_, vf, v);
    return;
  }
  const int nf = static_cast<int>(fr_.size()), m = static_cast<int>(rows_.size());
  std::vector<double> x(nf + 1, 0.0);
  for (int j = 0; j < k_; ++j) x[m + j] = vf[j];
  apply_q(x.data());
  std::fill(v, v + n_, 0.0);
  for (int t = 0; t < nf; ++t) v[fr_[t]] = x[t];
  // Exactly 0 along a deferred bound (Z is orthogonal to it up to
  // rounding).
  for (int i = 0; i < n_; ++i)
    if (p_->bstat[i] != 0) v[i] = 0.0;
}

void ActSet::reduce_hess(const double* H, double* Hf) const {
  if (!lin_) {
    act_reduce_hess(p_, H, Hf);
    return;
  }
  const int nf = static_cast<int>(fr_.size()), m = static_cast<int>(rows_.size());
  auto hel = [H](int r, int c) {
    if (r < c) std::swap(r, c);
    return H[static_cast<size_t>(r) * (r + 1) / 2 + c];
  };
  if (m == 0) {
    for (int a = 0; a < nf; ++a)
      for (int b = 0; b <= a; ++b) Hf[static_cast<size_t>(a) * (a + 1) / 2 + b] = hel(fr_[a], fr_[b]);
    return;
  }
  // B = Q' H_FF Q, one reflector at a time (B <- H_j B H_j), then its
  // trailing k x k block.
  std::vector<double> B(static_cast<size_t>(nf) * nf), w(nf);
  for (int a = 0; a < nf; ++a)
    for (int b = 0; b <= a; ++b)
      B[static_cast<size_t>(a) * nf + b] = B[static_cast<size_t>(b) * nf + a] = hel(fr_[a], fr_[b]);
  for (int j = 0; j < m; ++j) {
    const double* v = &V_[static_cast<size_t>(j) * nf];
    const double tau = tau_[j];
    // w = tau B v - (tau^2 / 2)(v'Bv) v; B -= v w' + w v'.
    for (int a = 0; a < nf; ++a) {
      const double* ba = &B[static_cast<size_t>(a) * nf];
      double d = 0.0;
      for (int t = j; t < nf; ++t) d += ba[t] * v[t];
      w[a] = tau * d;
    }
    double vw = 0.0;
    for (int t = j; t < nf; ++t) vw += v[t] * w[t];
    const double kk = 0.5 * tau * vw;
    for (int a = 0; a < nf; ++a) w[a] -= kk * (a >= j ? v[a] : 0.0);
    for (int a = 0; a < nf; ++a) {
      double* ba = &B[static_cast<size_t>(a) * nf];
      const double va = a >= j ? v[a] : 0.0, wa = w[a];
      if (va != 0.0)
        for (int b = 0; b < nf; ++b) ba[b] -= va * w[b];
      for (int b = j; b < nf; ++b) ba[b] -= wa * v[b];
    }
  }
  for (int a = 0; a < k_; ++a)
    for (int b = 0; b <= a; ++b)
      Hf[static_cast<size_t>(a) * (a + 1) / 2 + b] = B[static_cast<size_t>(m + a) * nf + m + b];
}

double ActSet::gmax() {
  if (!lin_) {
    const double g = znlpgmx(p_, 0, nullptr);
    if (k_ == 0) p_->gmax = 0.0;
    return k_ == 0 ? 0.0 : g;
  }
  std::vector<double> gf(k_ + 1), pg(n_);
  reduce_vec(p_->grad, gf.data());
  expand(gf.data(), pg.data());
  double g = 0.0;
  for (int i = 0; i < n_; ++i) {
    g = std::max(g, std::fabs(pg[i]));
    if (p_->pgrad != nullptr) p_->pgrad[i] = pg[i];
  }
  p_->gmax = g;
  return g;
}

}  // namespace nlp

namespace nlp {

void ActSet::follow(bool start_set) {
  if (start_set) {
    start();
  } else {
    add();
    release();
  }
}

namespace {

// Takes the components along the orthonormal rows q out of v (twice over,
// for rows nearly dependent on them); returns the length left.
double take_out(const std::vector<std::vector<double>>& q, std::vector<double>& v) {
  const size_t m = v.size();
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& u : q) {
      double d = 0.0;
      for (size_t i = 0; i < m; ++i) d += u[i] * v[i];
      for (size_t i = 0; i < m; ++i) v[i] -= d * u[i];
    }
  double s = 0.0;
  for (double e : v) s += e * e;
  return std::sqrt(s);
}

}  // namespace

double act_gmax_final(NlpProblem* p) {
  const int n = p->n;
  std::vector<int> rows;
  if (p->lincon != 0 && p->nlc > 0 && p->lcrowfn != nullptr && p->actlist != nullptr)
    for (int k = 0; k < p->nactc; ++k)
      if (p->actlist[k] >= 0 && p->actlist[k] < p->nlc) rows.push_back(p->actlist[k]);
  // The sparse technique's records (feasmode 2) take the projection below
  // even without active rows: it needs no factor of theirs.
  if (rows.empty() && p->feasmode != 2) return znlpgmx(p, 0, nullptr);
  // Orthonormal rows over the parameters without a set bound (a deferred
  // bound lies in their span and changes nothing), then the projection.
  std::vector<int> fr;
  for (int i = 0; i < n; ++i)
    if (p->bounds == 0 || p->bstat == nullptr || p->bstat[i] == 0) fr.push_back(i);
  const int nf = static_cast<int>(fr.size());
  std::vector<std::vector<double>> U;
  std::vector<double> a(n);
  for (int r : rows) {
    p->lcrowfn(p->lswork, r, a.data());
    double an = 0.0;
    std::vector<double> u(nf);
    for (int t = 0; t < nf; ++t) u[t] = a[fr[t]], an += a[fr[t]] * a[fr[t]];
    an = std::sqrt(an);
    const double s = take_out(U, u);
    if (!(s > 1e-10 * an)) continue;
    for (double& v : u) v /= s;
    U.push_back(std::move(u));
  }
  std::vector<double> w(nf);
  for (int t = 0; t < nf; ++t) w[t] = p->grad[fr[t]];
  for (const auto& q : U) {
    double d = 0.0;
    for (int t = 0; t < nf; ++t) d += q[t] * w[t];
    for (int t = 0; t < nf; ++t) w[t] -= d * q[t];
  }
  if (p->pgrad != nullptr) std::fill(p->pgrad, p->pgrad + n, 0.0);
  double g = 0.0;
  for (int t = 0; t < nf; ++t) {
    g = std::max(g, std::fabs(w[t]));
    if (p->pgrad != nullptr) p->pgrad[fr[t]] = w[t];
  }
  p->gmax = g;
  return g;
}

int act_null_basis(const NlpProblem* p, std::vector<double>* z) {
  const int n = p->n, nb = n - p->nactb;
  auto free_index = [&](int i) { return p->nactb > 0 && p->freeidx != nullptr ? p->freeidx[i] : i; };
  std::vector<std::vector<double>> q;  // orthonormal rows, then basis columns
  auto orthogonalize = [&q](std::vector<double>& v) { return take_out(q, v); };
  std::vector<double> a(static_cast<size_t>(n));
  for (int e = 0; e < p->nactc && p->actlist != nullptr; ++e) {
    const int c = p->actlist[e];
    if (c >= p->nlc) {
      if (p->nlcjac == nullptr || c - p->nlc >= p->nnlc) continue;
      const double* r = p->nlcjac + static_cast<size_t>(c - p->nlc) * n;
      std::copy(r, r + n, a.begin());
    } else {
      if (p->lcrowfn == nullptr) continue;
      std::fill(a.begin(), a.end(), 0.0);
      p->lcrowfn(p->lswork, c, a.data());
    }
    std::vector<double> v(static_cast<size_t>(nb));
    double an = 0.0;
    for (int i = 0; i < nb; ++i) v[i] = a[free_index(i)], an += v[i] * v[i];
    an = std::sqrt(an);
    const double s = orthogonalize(v);
    // A row in the span of the earlier ones (or of the active bounds)
    // takes no dimension away.
    if (!(s > 1e-10 * an)) continue;
    for (double& x : v) x /= s;
    q.push_back(std::move(v));
  }
  const size_t rows = q.size();
  for (int j = 0; j < nb && static_cast<int>(q.size()) < nb; ++j) {
    std::vector<double> v(static_cast<size_t>(nb), 0.0);
    v[j] = 1.0;
    const double s = orthogonalize(v);
    if (!(s > 1e-8)) continue;
    for (double& x : v) x /= s;
    q.push_back(std::move(v));
  }
  const int r = static_cast<int>(q.size() - rows);
  z->assign(static_cast<size_t>(n) * n, 0.0);
  for (int k = 0; k < r; ++k)
    for (int i = 0; i < nb; ++i) (*z)[static_cast<size_t>(i) * n + k] = q[rows + k][i];
  return r;
}

const double* act_basis(const NlpProblem* p, std::vector<double>* own, int* r) {
  if (p->zbasis != nullptr) {
    if (r != nullptr) *r = p->n - p->nactb - p->nactc;
    return p->zbasis;
  }
  const int k = act_null_basis(p, own);
  if (r != nullptr) *r = k;
  return own->data();
}

namespace {
inline size_t pel(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + j; }
}  // namespace

// The trailing block of L (rows and columns from j, order k) becomes the
// factor of L L' + sgn x x' (x over the rows from j, destroyed); false when
// a downdate (sgn -1) leaves a pivot <= tol.
static bool llt_rank1(int k, int j, double* L, double* x, int sgn, double tol) {
  for (int i = j; i < k; ++i) {
    const double lii = L[pel(i, i)], xi = x[i - j];
    const double r2 = lii * lii + sgn * xi * xi;
    if (!(r2 > tol * tol)) return false;
    const double r = std::sqrt(r2), c = r / lii, s = xi / lii;
    L[pel(i, i)] = r;
    for (int t = i + 1; t < k; ++t) {
      double& lti = L[pel(t, i)];
      lti = (lti + sgn * s * x[t - j]) / c;
      x[t - j] = c * x[t - j] - s * lti;
    }
  }
  return true;
}

void llt_delete(int k, int j, double* L) {
  std::vector<double> x(k - j);
  for (int t = j + 1; t < k; ++t) x[t - j - 1] = L[pel(t, j)];
  // Rows after j move up one row and lose column j.
  for (int t = j + 1; t < k; ++t) {
    const double* src = &L[pel(t, 0)];
    double* dst = &L[pel(t - 1, 0)];
    for (int c = 0; c < j; ++c) dst[c] = src[c];
    for (int c = j + 1; c <= t; ++c) dst[c - 1] = src[c];
  }
  llt_rank1(k - 1, j, L, x.data(), 1, 0.0);
}

bool llt_insert(int k, int j, double* L, const double* h1, const double* h2, double hpp, double tol) {
  std::vector<double> w(h1, h1 + j), l(h2, h2 + (k - j));
  for (int i = 0; i < j; ++i) {
    double s = w[i];
    for (int c = 0; c < i; ++c) s -= L[pel(i, c)] * w[c];
    w[i] = s / L[pel(i, i)];
  }
  double d2 = hpp;
  for (double v : w) d2 -= v * v;
  if (!(d2 > tol)) return false;
  const double d = std::sqrt(d2);
  for (int t = j; t < k; ++t) {
    double s = l[t - j];
    for (int c = 0; c < j; ++c) s -= L[pel(t, c)] * w[c];
    l[t - j] = s / d;
  }
  // Rows from j move down one row and gain column j (from the last).
  for (int t = k - 1; t >= j; --t) {
    const double* src = &L[pel(t, 0)];
    double* dst = &L[pel(t + 1, 0)];
    for (int c = t; c >= j; --c) dst[c + 1] = src[c];
    dst[j] = l[t - j];
    for (int c = j - 1; c >= 0; --c) dst[c] = src[c];
  }
  for (int c = 0; c < j; ++c) L[pel(j, c)] = w[c];
  L[pel(j, j)] = d;
  std::vector<double> x(l);
  return llt_rank1(k + 1, j + 1, L, x.data(), -1, tol);
}

int ActSet::reduced(const double* H, double* Hf, double* gf) {
  gmax();
  multipliers();
  reduce_hess(H, Hf);
  reduce_vec(p_->grad, gf);
  return k_;
}

}  // namespace nlp
