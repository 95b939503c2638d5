// The quadratic active-set technique with a sparse Hessian (QUADAS variant
// 1) under bounds and linear constraints: f(x) = c + qlin'x + 0.5 x'Qx with
// Q given by its lower triangle in compressed columns (qidx2: n + 1 column
// starts, qnidx = n + 1; qidx1: row indices, at or below the column; the
// qnnz values in hess). The objective is evaluated once at the start (for
// c); after that f and the gradient follow the quadratic model. The
// iterations are those of the dense technique (znlptqa.cc).
//
// The active set is held without any dense n x n matrix: the sparse LL'
// factor of Q over the parameters without an active bound (F), and for the
// m active linear constraints the orthonormal rows Y of L^-1 A_F' with the
// triangle T (L^-1 A_F' = Y'T, column k of T the coefficients of row k) and
// an orthonormal basis U of the rows A_F themselves. With b1 = L^-1 g_F the
// Newton step of the free subspace solves L'p = -(I - Y'Y) b1, the
// multipliers of the rows T lambda = Y b1 and those of the bounds the rest
// of the gradient. A constraint or bound is linearly dependent on the
// active ones when its part outside the span of U (over F) is at most
// LCSINGULAR of its length; it is then deferred (npendlc, npendbc) and
// offered again after each release, as in the dense active set. L is the
// factor of Q in the parameters' own order with the bound-active parameters
// taken out by updates along the elimination tree (znlpsllt.h): a bound
// change costs a few band widths of work on a banded Q, not a new factor;
// a new factor is made only where a parameter put back finds the free part
// no longer positive definite. The rows Y follow a bound change by m sparse
// solves, a row change by one.
#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlpsllt.h"
#include "nlp/znlpt.h"

using namespace nlp;

namespace {

// y = Q v from the lower triangle by columns.
void qmul(const NlpProblem* p, const double* v, double* y) {
  const int n = p->n;
  std::fill(y, y + n, 0.0);
  for (int c = 0; c < n; ++c)
    for (int k = p->qidx2[c]; k < p->qidx2[c + 1]; ++k) {
      const int r = p->qidx1[k];
      const double a = p->hess[k];
      y[r] += a * v[c];
      if (r != c) y[c] += a * v[r];
    }
}

double feas_tol(const NlpProblem* p) {
  double tol = std::max(p->lceps, kTiny);
  for (int k = 0; k < p->lcepsexp; ++k) tol *= 10.0;
  return std::min(tol, 0.001);
}

// The active set and the factors of the sparse technique.
class SparseSet {
 public:
  explicit SparseSet(NlpProblem* p)
      : p_(p),
        n_(p->n),
        lin_(p->lincon != 0 && p->nlc > 0 && p->lcrowfn != nullptr),
        sing_(std::max(is_missing(p->lcsingular) ? 1e-8 : p->lcsingular, 1e-10)),
        bnd_(p->n, 0),
        pos_(p->n, -1) {}

  // Builds the set at x: fixed parameters and equalities first, then what
  // is active, then a release by the multipliers. False when the factor
  // cannot be made.
  bool start();
  // Adds what became active at x; returns the number added.
  int add();
  // Releases the inequality with the most negative multiplier below minus
  // the release threshold; 1 when one was released.
  int release();
  // Refactors after bound changes; false when no ridge makes Q positive
  // definite.
  bool settle();
  // The free dimension nf - m.
  int free() const { return nf() - static_cast<int>(rows_.size()); }
  // The Newton step of the free subspace into dir (0 at active bounds).
  void step(double* dir) const;
  // gmax (and pgrad) from the projected gradient.
  void gmax() const;
  // The multipliers into lam (lagmult when null): active bounds in freeidx
  // order, then the active rows in actlist order. Returns the smallest of
  // an inequality.
  double multipliers(double* lam = nullptr) const;

 private:
  NlpProblem* p_;
  int n_;
  bool lin_;
  double sing_;
  std::vector<char> bnd_;   // active bound
  std::vector<int> fr_;     // the parameters without an active bound, by index
  std::vector<int> pos_;    // their position in fr_ (-1 for the others)
  std::vector<int> order_;  // bounds (i) and rows (n + r) in the order they entered
  std::vector<int> rows_;   // active rows in the order they entered
  std::vector<int> pend_;   // deferred entries, same codes as order_
  std::vector<std::vector<double>> a_;  // the rows of rows_ (n values)
  std::vector<std::vector<double>> U_, Y_;  // nf values each
  std::vector<double> T_;   // column k (k + 1 values) at k (k + 1) / 2
  // The factor of Q (plus the ridge) in the parameters' own order, the
  // parameters with an active bound taken out of it (znlpsllt.h); the bound
  // changes since it was last brought up to date (parameter, 1 taken out,
  // 0 put back).
  SparseLLt L_;
  bool built_ = false;
  double ridge_ = 0.0;
  std::vector<std::pair<int, int>> changes_;
  bool dirty_ = true;       // L (and Y) wait for the changes
  bool refactor();
  // v (nf values in the free order) := L^-1 v, or L'^-1 v, through a work
  // vector in the parameters' order.
  void lsolve_free(double* v) const;
  void ltsolve_free(double* v) const;
  mutable std::vector<double> full_;
  // Q's entries by row (column, position), for a parameter put back.
  std::vector<std::vector<std::pair<int, int>>> qrow_;

  int nf() const { return static_cast<int>(fr_.size()); }
  void row(int r, std::vector<double>& a) const {
    a.assign(n_, 0.0);
    p_->lcrowfn(p_->lswork, r, a.data());
  }
  void free_list();
  // Euclidean test against U: the remaining part of a (over F) when it is
  // independent (u, normalised), else empty.
  bool independent(const std::vector<double>& a, std::vector<double>* u) const;
  bool bound_independent(int i) const;
  void rebuild_u();
  void append_y(const std::vector<double>& a);
  void rebuild_y();
  bool enter(int c);
  void retry();
  void sync();
};

void SparseSet::free_list() {
  fr_.clear();
  std::fill(pos_.begin(), pos_.end(), -1);
  for (int i = 0; i < n_; ++i)
    if (!bnd_[i]) pos_[i] = static_cast<int>(fr_.size()), fr_.push_back(i);
}

bool SparseSet::independent(const std::vector<double>& a, std::vector<double>* u) const {
  const int nf = this->nf();
  double an = 0.0;
  for (double v : a) an += v * v;
  an = std::sqrt(an);
  std::vector<double> w(nf);
  for (int t = 0; t < nf; ++t) w[t] = a[fr_[t]];
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& uk : U_) {
      double d = 0.0;
      for (int t = 0; t < nf; ++t) d += uk[t] * w[t];
      for (int t = 0; t < nf; ++t) w[t] -= d * uk[t];
    }
  double s = 0.0;
  for (double v : w) s += v * v;
  s = std::sqrt(s);
  if (!(s > sing_ * an)) return false;
  for (double& v : w) v /= s;
  if (u != nullptr) *u = std::move(w);
  return true;
}

// e_i is in the span of the active normals when it is (over F) in the span
// of U: 1 - sum u_k[i]^2 is its remaining part squared.
bool SparseSet::bound_independent(int i) const {
  const int q = pos_[i];
  if (q < 0 || nf() <= static_cast<int>(rows_.size())) return false;
  double s = 1.0;
  for (const auto& uk : U_) s -= uk[q] * uk[q];
  return s > sing_ * sing_;
}

void SparseSet::rebuild_u() {
  U_.clear();
  for (const auto& a : a_) {
    std::vector<double> u;
    if (!independent(a, &u)) xexit(9999, 0);  // a dependent set was accepted
    U_.push_back(std::move(u));
  }
}

// Y and T gain the row a: v = L^-1 a_F orthogonalised against Y.
void SparseSet::append_y(const std::vector<double>& a) {
  const int nf = this->nf(), k = static_cast<int>(Y_.size());
  std::vector<double> v(nf);
  for (int t = 0; t < nf; ++t) v[t] = a[fr_[t]];
  lsolve_free(v.data());
  T_.resize(static_cast<size_t>(k + 1) * (k + 2) / 2, 0.0);
  double* tc = &T_[static_cast<size_t>(k) * (k + 1) / 2];
  std::fill(tc, tc + k + 1, 0.0);
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < k; ++i) {
      double d = 0.0;
      for (int t = 0; t < nf; ++t) d += Y_[i][t] * v[t];
      tc[i] += d;
      for (int t = 0; t < nf; ++t) v[t] -= d * Y_[i][t];
    }
  double s = 0.0;
  for (double x : v) s += x * x;
  s = std::sqrt(s);
  tc[k] = s;
  for (double& x : v) x /= s;
  Y_.push_back(std::move(v));
}

void SparseSet::rebuild_y() {
  Y_.clear();
  T_.clear();
  for (const auto& a : a_) append_y(a);
}

void SparseSet::lsolve_free(double* v) const {
  full_.assign(n_, 0.0);
  for (size_t t = 0; t < fr_.size(); ++t) full_[fr_[t]] = v[t];
  L_.lsolve(full_.data());
  for (size_t t = 0; t < fr_.size(); ++t) v[t] = full_[fr_[t]];
}

void SparseSet::ltsolve_free(double* v) const {
  full_.assign(n_, 0.0);
  for (size_t t = 0; t < fr_.size(); ++t) full_[fr_[t]] = v[t];
  L_.ltsolve(full_.data());
  for (size_t t = 0; t < fr_.size(); ++t) v[t] = full_[fr_[t]];
}

// Factors Q in the parameters' order with the bound-active parameters
// apart (unit diagonal, no coupling), every entry of Q kept in the pattern
// so that the updates later find their places; a ridge on the free
// diagonal while that is not positive definite.
bool SparseSet::refactor() {
  // Q's lower triangle by columns is the upper triangle by rows: the
  // transpose, column j holding the entries (i, j), i <= j.
  std::vector<int> cnt(n_ + 1, 0);
  for (int c = 0; c < n_; ++c)
    for (int e = p_->qidx2[c]; e < p_->qidx2[c + 1]; ++e) ++cnt[std::max(p_->qidx1[e], c)];
  std::vector<int> cp(n_ + 1, 0);
  for (int j = 0; j < n_; ++j) cp[j + 1] = cp[j] + cnt[j] + 1;  // room for a unit diagonal
  std::vector<int> ri(cp[n_]);
  std::vector<double> vals(cp[n_], 0.0);
  std::vector<int> fill(cp.begin(), cp.begin() + n_);
  std::vector<int> diagpos(n_, -1);
  double big = 0.0;
  for (int c = 0; c < n_; ++c)
    for (int e = p_->qidx2[c]; e < p_->qidx2[c + 1]; ++e) {
      const int r = p_->qidx1[e];
      const int j = std::max(r, c), i = std::min(r, c);
      const bool in = pos_[i] >= 0 && pos_[j] >= 0;
      if (i == j && diagpos[j] < 0) diagpos[j] = fill[j];
      ri[fill[j]] = i;
      vals[fill[j]++] = in ? p_->hess[e] : 0.0;
      if (i == j && in) big = std::max(big, std::fabs(p_->hess[e]));
    }
  for (int j = 0; j < n_; ++j) {
    // Every column has its diagonal entry (a unit one for a parameter
    // taken out).
    if (diagpos[j] < 0) diagpos[j] = fill[j], ri[fill[j]] = j, vals[fill[j]++] = 0.0;
    else ri[fill[j]] = j, vals[fill[j]++] = 0.0;
    if (pos_[j] < 0) vals[diagpos[j]] = 1.0;
  }
  const double tol = std::max(p_->singular * std::min(1.0, big), kTiny);
  double r = 0.0;
  const std::vector<double> base(vals);
  p_->hessmod = 0;
  while (!L_.factor(n_, cp.data(), ri.data(), vals.data(), tol)) {
    // Not positive definite: a ridge on the free diagonal.
    r = r == 0.0 ? std::max(1e-4 * big, 1e-8) : 4.0 * r;
    p_->hessmod = 1;
    vals = base;
    for (int j = 0; j < n_; ++j)
      if (pos_[j] >= 0) vals[diagpos[j]] += r;
    if (r > 1e298) return false;
  }
  ridge_ = r;
  p_->ridge = r;
  built_ = true;
  changes_.clear();
  return true;
}

bool SparseSet::settle() {
  if (!dirty_) return true;
  bool ok = built_;
  if (ok) {
    // The bound changes as updates of the factor; a parameter put back
    // where the free part is no longer positive definite enough (a ridge
    // would be needed) sends the set to a new factor.
    double big = 0.0;
    for (int c = 0; c < n_; ++c)
      for (int e = p_->qidx2[c]; e < p_->qidx2[c + 1]; ++e)
        if (p_->qidx1[e] == c) big = std::max(big, std::fabs(p_->hess[e]));
    const double tol = std::max(p_->singular * std::min(1.0, big), kTiny);
    std::vector<double> acol(n_, 0.0);
    std::vector<char> out(n_, 0);
    for (int i = 0; i < n_; ++i) out[i] = pos_[i] < 0;
    // The state before the changes: undo them in reverse on the mask.
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) out[it->first] = it->second ? 0 : 1;
    for (const auto& [i, take] : changes_) {
      if (take) {
        if (!out[i]) L_.remove(i);
        out[i] = 1;
        continue;
      }
      if (!out[i]) continue;
      // Column i of Q + ridge over the parameters in the factor.
      double aii = ridge_;
      std::vector<int> touched;
      for (int e = p_->qidx2[i]; e < p_->qidx2[i + 1]; ++e) {
        const int r = p_->qidx1[e];
        if (r == i) aii += p_->hess[e];
        else if (!out[r]) acol[r] += p_->hess[e], touched.push_back(r);
      }
      // Entries (i, c) with c < i sit in the columns before i.
      if (qrow_.empty()) {
        qrow_.assign(n_, {});
        for (int c = 0; c < n_; ++c)
          for (int e = p_->qidx2[c]; e < p_->qidx2[c + 1]; ++e)
            if (p_->qidx1[e] != c) qrow_[p_->qidx1[e]].emplace_back(c, e);
      }
      for (const auto& [c, e] : qrow_[i])
        if (!out[c]) acol[c] += p_->hess[e], touched.push_back(c);
      out[i] = 0;
      const bool in = L_.insert(i, acol.data(), aii, tol);
      for (int t : touched) acol[t] = 0.0;
      if (!in) {
        ok = false;
        break;
      }
    }
    changes_.clear();
  }
  if (!ok && !refactor()) return false;
  rebuild_y();
  dirty_ = false;
  return true;
}

bool SparseSet::enter(int c) {
  if (c < n_) {
    if (!bound_independent(c)) {
      pend_.push_back(c);
      return false;
    }
    bnd_[c] = 1;
    order_.push_back(c);
    free_list();
    rebuild_u();
    changes_.emplace_back(c, 1);
    dirty_ = true;
    return true;
  }
  std::vector<double> a, u;
  row(c - n_, a);
  if (!independent(a, &u)) {
    pend_.push_back(c);
    return false;
  }
  rows_.push_back(c - n_);
  order_.push_back(c);
  U_.push_back(std::move(u));
  a_.push_back(a);
  if (!dirty_) append_y(a);
  return true;
}

void SparseSet::retry() {
  if (pend_.empty()) return;
  const std::vector<int> offer(pend_);
  pend_.clear();
  for (int c : offer)
    if (enter(c) && c < n_ && p_->bstat[c] != 2) p_->x[c] = p_->bstat[c] == 1 ? p_->lower[c] : p_->upper[c];
}

void SparseSet::sync() {
  act_record_rows(p_, rows_, pend_);
  int k = 0, nb = 0;
  for (int i : fr_) p_->freeidx[k++] = i;
  for (int i = 0; i < n_; ++i)
    if (bnd_[i]) p_->freeidx[k++] = i, ++nb;
  p_->nactb = nb;
}

bool SparseSet::start() {
  order_.clear(), rows_.clear(), pend_.clear(), a_.clear(), U_.clear();
  std::fill(bnd_.begin(), bnd_.end(), 0);
  free_list();
  // A new factor of the whole Q; the bounds met below are taken out of it.
  if (!refactor()) return false;
  dirty_ = true;
  for (int i = 0; i < n_; ++i) p_->bstat[i] = 0;
  for (int i = 0; i < n_ && p_->bounds != 0; ++i)
    if (p_->lower[i] == p_->upper[i]) {
      p_->x[i] = p_->lower[i];
      p_->bstat[i] = 2;
      enter(i);
    }
  for (int r = 0; r < p_->nlceq && lin_; ++r) enter(n_ + r);
  add();
  if (!settle()) return false;
  release();
  p_->nactchg = 0;
  return settle();
}

int SparseSet::add() {
  const double t = feas_tol(p_);
  int added = 0;
  for (int i = 0; i < n_ && p_->bounds != 0; ++i) {
    if (p_->bstat[i] != 0) continue;  // active or deferred
    const double lo = p_->lower[i], up = p_->upper[i], x = p_->x[i];
    int st = 0;
    if (lo > -kDblMax && x <= lo + t * (std::fabs(lo) + 1.0)) st = 1;
    else if (up < kDblMax && x >= up - t * (std::fabs(up) + 1.0)) st = -1;
    if (st == 0) continue;
    p_->bstat[i] = st;
    if (enter(i)) {
      p_->x[i] = st == 1 ? lo : up;
      ++added;
    }
  }
  if (lin_) {
    std::vector<char> in(p_->nlc, 0);
    for (int r : rows_) in[r] = 1;
    for (int c : pend_)
      if (c >= n_) in[c - n_] = 1;
    std::vector<double> a;
    for (int r = 0; r < p_->nlc; ++r) {
      if (in[r]) continue;
      row(r, a);
      double res = -p_->lcrhs[r];
      for (int j = 0; j < n_; ++j) res += a[j] * p_->x[j];
      if (!(std::fabs(res) <= std::max((std::fabs(p_->lcrhs[r]) + 1.0) * t, t)) && r >= p_->nlceq) continue;
      if (enter(n_ + r)) ++added;
    }
  }
  sync();
  p_->nactchg = added;
  return added;
}

void SparseSet::step(double* dir) const {
  const int nf = this->nf();
  std::vector<double> b(nf);
  for (int t = 0; t < nf; ++t) b[t] = p_->grad[fr_[t]];
  lsolve_free(b.data());
  std::vector<double> b3(b);
  for (const auto& y : Y_) {
    double d = 0.0;
    for (int t = 0; t < nf; ++t) d += y[t] * b[t];
    for (int t = 0; t < nf; ++t) b3[t] -= d * y[t];
  }
  for (double& v : b3) v = -v;
  ltsolve_free(b3.data());
  std::fill(dir, dir + n_, 0.0);
  for (int t = 0; t < nf; ++t) dir[fr_[t]] = b3[t];
  // Exactly 0 along a deferred bound.
  for (int i = 0; i < n_; ++i)
    if (p_->bstat[i] != 0) dir[i] = 0.0;
}

void SparseSet::gmax() const {
  const int nf = this->nf();
  std::vector<double> w(nf);
  for (int t = 0; t < nf; ++t) w[t] = p_->grad[fr_[t]];
  for (const auto& u : U_) {
    double d = 0.0;
    for (int t = 0; t < nf; ++t) d += u[t] * w[t];
    for (int t = 0; t < nf; ++t) w[t] -= d * u[t];
  }
  double g = 0.0;
  if (p_->pgrad != nullptr) std::fill(p_->pgrad, p_->pgrad + n_, 0.0);
  for (int t = 0; t < nf; ++t) {
    g = std::max(g, std::fabs(w[t]));
    if (p_->pgrad != nullptr) p_->pgrad[fr_[t]] = w[t];
  }
  p_->gmax = free() > 0 ? g : 0.0;
}

double SparseSet::multipliers(double* lam) const {
  const int nf = this->nf(), m = static_cast<int>(rows_.size());
  double* out = lam != nullptr ? lam : p_->lagmult;
  // The rows: T lambda = Y b1 (T upper triangular by columns).
  std::vector<double> b(nf), c(m + 1, 0.0), l(m + 1, 0.0);
  if (m > 0) {
    for (int t = 0; t < nf; ++t) b[t] = p_->grad[fr_[t]];
    lsolve_free(b.data());
    for (int k = 0; k < m; ++k) {
      double d = 0.0;
      for (int t = 0; t < nf; ++t) d += Y_[k][t] * b[t];
      c[k] = d;
    }
    for (int k = m - 1; k >= 0; --k) {
      double s = c[k];
      for (int j = k + 1; j < m; ++j) s -= T_[static_cast<size_t>(j) * (j + 1) / 2 + k] * l[j];
      l[k] = s / T_[static_cast<size_t>(k) * (k + 1) / 2 + k];
    }
  }
  std::vector<double> rest(p_->grad, p_->grad + n_);
  for (int k = 0; k < m; ++k)
    for (int i = 0; i < n_; ++i) rest[i] -= l[k] * a_[k][i];
  double mn = 0.0;
  const int nb = n_ - nf;
  for (int k = 0; k < nb; ++k) {
    const int i = p_->freeidx[nf + k];
    const int st = p_->bstat[i];
    const double v = st == -1 ? -rest[i] : rest[i];
    if (out != nullptr) out[k] = v;
    if (st != 2) mn = std::min(mn, v);
  }
  for (int k = 0; k < m; ++k) {
    // Position of the row among the active rows by index.
    int q = 0;
    for (int r : rows_)
      if (r < rows_[k]) ++q;
    if (out != nullptr) out[nb + q] = l[k];
    if (rows_[k] >= p_->nlceq) mn = std::min(mn, l[k]);
  }
  return mn;
}

int SparseSet::release() {
  p_->dropcode = 0;
  bool released = false;
  // Repeated while a deferred entry joins after a release: its multiplier
  // may call for a release in turn.
  for (;;) {
    if (!settle()) break;  // the multipliers need the factor
    const int nf = this->nf(), m = static_cast<int>(rows_.size()), nb = n_ - nf;
    if (nb + m == 0) break;
    std::vector<double> l(nb + m + 1);
    multipliers(l.data());
    gmax();
    const double res = act_threshold(p_);
    // The most negative multiplier in the order the entries entered.
    int best = -1;
    double vbest = -res;
    for (int c : order_) {
      int q;
      if (c < n_) {
        if (p_->bstat[c] == 2) continue;
        q = 0;
        while (p_->freeidx[nf + q] != c) ++q;
      } else {
        const int r = c - n_;
        if (r < p_->nlceq) continue;
        q = nb;
        for (int s : rows_)
          if (s < r) ++q;
      }
      if (l[q] < vbest) vbest = l[q], best = c;
    }
    if (best < 0) break;
    order_.erase(std::find(order_.begin(), order_.end(), best));
    int entry = 0;
    if (best < n_) {
      p_->bstat[best] = 0;
      bnd_[best] = 0;
      free_list();
      rebuild_u();
      changes_.emplace_back(best, 0);
      dirty_ = true;
    } else {
      const int r = best - n_;
      for (int s : rows_)
        if (s < r) ++entry;
      const int k = static_cast<int>(std::find(rows_.begin(), rows_.end(), r) - rows_.begin());
      rows_.erase(rows_.begin() + k);
      a_.erase(a_.begin() + k);
      rebuild_u();
      if (!dirty_) rebuild_y();
    }
    p_->dropcode = best < n_ ? best + 1 : n_ + entry + 1;
    released = true;
    // What waited behind the released entry may be independent now.
    const size_t waiting = pend_.size();
    retry();
    sync();
    if (pend_.size() == waiting) break;
  }
  if (!released) return 0;
  p_->nactchg = ~p_->nactchg;
  return 1;
}

}  // namespace

namespace {

int run_sparse(NlpProblem* p);

}  // namespace

// The quadratic data are reread from their file at the start when the
// record keeps them there, and again before the end without INHESSIAN
// (the run may have left other values in the arrays).
extern "C" int znlpqar(NlpProblem* p) {
  const bool reread = p->qfile != nullptr && p->quadform[0] == 0;
  if (reread) znlphlo(p);
  const int rc = run_sparse(p);
  if (reread && p->inhessflag <= 0) znlphlo(p);
  return rc;
}

namespace {

int run_sparse(NlpProblem* p) {
  if (p->nlcon != 0 || p->qidx1 == nullptr || p->qidx2 == nullptr || p->qnidx != p->n + 1) return kNlpTechFail7;
  const int n = p->n;
  const bool cons = p->bounds != 0 || (p->lincon != 0 && p->nlc > 0 && p->lcrowfn != nullptr);
  double* xold = p->x0;
  std::vector<double> qd(n);
  SparseSet as(p);
  p->nfcall = 0;
  p->ngcall = 0;
  p->iters = 0.0;
  p->iter = 0;
  p->ridge = 0.0;
  p->hessmod = 0;
  std::copy(p->x, p->x + n, xold);
  p->evalkind = 1;
  if (p->objfn(p) != 0 || p->evalfail != 0.0) return p->termfn(p, -1);
  // The gradient by the model.
  auto model_grad = [&]() {
    qmul(p, p->x, p->grad);
    for (int i = 0; i < n; ++i) p->grad[i] += p->qlin != nullptr ? p->qlin[i] : 0.0;
  };
  model_grad();
  if (!as.start()) return p->termfn(p, kNlpStepFailed);
  as.gmax();
  as.multipliers();
  int rc = p->termfn(p, 10);
  if (rc != 0 && rc != kNlpMoved) return rc;
  for (;;) {
    p->fdrv = p->f;
    const double fold = p->f;
    std::copy(p->x, p->x + n, xold);
    if (!as.settle()) return p->termfn(p, kNlpStepFailed);
    if (as.free() == 0) {
      p->iters += 1.0;
      p->iter += 1;
      rc = p->termfn(p, 1);
      return rc == kNlpMoved ? kNlpStepFailed : rc;
    }
    as.step(p->dir);
    double slope = 0.0;
    for (int i = 0; i < n; ++i) slope += p->grad[i] * p->dir[i];
    p->tstate1 = -slope;
    p->steplim = 1.0;
    if (cons) {
      int block = -1;
      znlpstl(p, 0, 0, 0, xold, p->dir, &block, nullptr);
    }
    const double t = p->steplim;
    if (!(slope < 0.0) || t <= kDblMin) {
      // No descent left in the free subspace: release, or stop.
      if (cons && as.release() > 0) {
        if (!as.settle()) return p->termfn(p, kNlpStepFailed);
        as.gmax();
        as.multipliers();
        continue;
      }
      return p->termfn(p, kNlpStepFailed);
    }
    // The step and the model's objective and gradient after it.
    qmul(p, p->dir, qd.data());
    double dqd = 0.0;
    for (int i = 0; i < n; ++i) dqd += p->dir[i] * qd[i];
    for (int i = 0; i < n; ++i) p->x[i] = xold[i] + t * p->dir[i];
    p->f = fold + t * slope + 0.5 * t * t * dqd;
    for (int i = 0; i < n; ++i) p->grad[i] += t * qd[i];
    p->prevstep = t;
    p->fexpdec = fold - p->f;
    p->iters += 1.0;
    p->iter += 1;
    p->nactchg = 0;
    if (cons) {
      // Released after a full step, or when no free dimension is left.
      as.add();
      if (!as.settle()) return p->termfn(p, kNlpStepFailed);
      if ((t >= 1.0 || as.free() == 0) && as.release() > 0 && !as.settle()) return p->termfn(p, kNlpStepFailed);
    }
    as.gmax();
    as.multipliers();
    rc = p->termfn(p, 1);
    if (rc == kNlpMoved) {
      model_grad();
      continue;
    }
    if (rc != 0) return rc;
  }
}

}  // namespace
