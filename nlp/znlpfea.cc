// The feasible start under bounds and linear constraints (znlpfea): the
// point is clamped to the bounds and, when linear constraints exist, moved
// by a working-set method on the active bounds and constraints:
//
//  - the equality placement puts x on the working set's constraints (the
//    orthogonal projection of its free part onto their affine set);
//  - the constraint-by-constraint pass (fe2) activates every bound and
//    constraint met with equality and removes the violation of each
//    violated one in turn by a one-constraint linear program (lip): the
//    steepest ascent of its residual projected onto the null space of the
//    active set, cut by the other bounds and constraints, releasing active
//    ones by the signs of their multipliers when the projection is empty;
//  - as a last resort the phase-one descent (fe1) on the sum of the
//    infeasibilities, with a ratio test and an Armijo-type search.
//
// The pass runs at the tolerance exponents 0, 1 and 2, the descent once at
// 0; a point still infeasible is then accepted at a widened tolerance up
// to 0.001.
//
// The active set is held in the record (bstat with freeidx, actlist with
// nactc and the deferred counts); the null space of the active rows over
// the parameters without an active bound is represented by an orthonormal
// basis Q of those rows (Z Z' = I - Q Q'), kept by Gram-Schmidt with
// reorthogonalization and rebuilt after each change of the set. It needs
// memory of the active rows' size only, never n x n.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"

using namespace nlp;

namespace {

constexpr double kDblMinP = 2.2250738585072018e-307;  // the step that counts as zero

class Feasible {
 public:
  explicit Feasible(NlpProblem* p) : p_(p), n_(p->n), lin_(p->lincon != 0 && p->nlc > 0 && p->lcrowfn != nullptr) {
    row_.assign(n_, 0.0);
    xold_.assign(p->x, p->x + n_);
  }

  int run(int mode);

 private:
  NlpProblem* p_;
  int n_;
  bool lin_;
  std::vector<double> xold_;   // the point on entry, restored on failure
  std::vector<double> row_;
  std::vector<int> work_;      // the initial working set (constraint indices)
  // The active rows (n values each, in actlist order) and their Gram
  // matrix over the free parameters (m x m); the position of each
  // parameter in freeidx. The orthonormal basis of the active rows over
  // the free parameters (nf values each, in freeidx order) and the rows'
  // coefficients on it (row k is sum over j <= k of R[k][j] q_j) are made
  // again when the set has changed and a projection asks for them.
  std::vector<std::vector<double>> rows_;
  std::vector<double> G_;
  std::vector<int> pos_;
  std::vector<std::vector<double>> Q_;
  std::vector<std::vector<double>> R_;
  bool dirty_ = true;
  double& gram(int i, int j) { return G_[static_cast<size_t>(i) * p_->nactc + j]; }
  void gram_resize(int m, int drop);  // to order m, leaving out row drop (-1 none)
  void index_free();                  // pos_ from freeidx
  void move_free(int from, int to);   // swaps two places of freeidx

  double tol(int k) const {
    double t = is_missing(p_->lceps) || !(p_->lceps > 0.0) ? 1e-8 : p_->lceps;
    for (int i = 0; i < k; ++i) t *= 10.0;
    return t;
  }
  double tolk() const { return tol(p_->lcepsexp); }
  bool has_lower(int i) const { return p_->bounds != 0 && p_->lower[i] > -kDblMax; }
  bool has_upper(int i) const { return p_->bounds != 0 && p_->upper[i] < kDblMax; }
  int nf() const { return n_ - p_->nactb; }
  int nz() const { return nf() - p_->nactc; }
  void fetch(int j, double* a) const { p_->lcrowfn(p_->lswork, j, a); }
  int st(int i) const { return p_->bounds != 0 ? p_->bstat[i] : 0; }
  double resid(int j, const double* a) const {
    double r = -p_->lcrhs[j];
    for (int i = 0; i < n_; ++i) r += a[i] * p_->x[i];
    return r;
  }
  double ctol(int j, double t) const { return std::max(t * (std::fabs(p_->lcrhs[j]) + 1.0), t); }
  bool listed(int j) const {
    for (int e = 0; e < p_->nactc + p_->npendlc; ++e)
      if (p_->actlist[e] == j) return true;
    return false;
  }
  int free_pos(int i) const { return pos_[i] < nf() ? pos_[i] : -1; }

  // The status check (znlpfch) that rewrites the status, and the check alone
  // (its tolerance rules, the status left as it is).
  int status_check(int k) { return znlpfch(p_, 1, 0, k); }
  bool feasible(int k) const;
  int clamp(int move);

  // The representation.
  void rebuild();
  void orthogonalize(std::vector<double>& u, std::vector<double>* coef) const;
  void project(const double* hF, double* out);  // out = (I - Q Q') hF over nf
  // Multipliers of the active set for the gradient g (n values): active
  // bounds in the order of the bound segment of freeidx, then the active
  // rows in actlist order.
  std::vector<double> multipliers(const double* g);
  // Active-set changes: 0 added, 1 deferred.
  int add_row(int j);
  int add_bound(int i, int kind, bool retrying = false);
  void drop_row(int e);
  void drop_bound(int i);
  bool retry_deferred();
  int activate_at_x();  // znlpact: what x meets with equality joins the set
  int release(const double* g);

  // The methods.
  int feasol(int searchmode, int clampmode);
  void doequc(int keep);
  int tsteqc(int k) const;
  int placement(int searchmode);
  int fe2(int searchmode);
  int lip(int code);
  int fe1(int searchmode);
  bool lfgrad(bool wantgrad, double* sinf, double* g) const;
  int stepl(const double* d);
  int armijo(const double* base, const double* d, double* alpha, double* sinf, double sinf0);
  void set_x_free(const std::vector<double>& y);
};

bool Feasible::feasible(int k) const {
  double t = std::min(std::max(p_->lceps, kTiny) * std::pow(10.0, k), 0.001);
  const double* x = p_->x;
  for (int i = 0; i < n_ && p_->bounds != 0; ++i) {
    const double lo = p_->lower[i], up = p_->upper[i];
    if (lo > -kDblMax && x[i] < lo - t * (std::fabs(lo) + 1.0)) return false;
    if (up < kDblMax && x[i] > up + t * (std::fabs(up) + 1.0)) return false;
  }
  if (!lin_) return true;
  std::vector<double> a(n_);
  for (int j = 0; j < p_->nlc; ++j) {
    fetch(j, a.data());
    const double r = resid(j, a.data()), tt = t * (std::fabs(p_->lcrhs[j]) + 1.0);
    if (j < p_->nlceq ? std::fabs(r) > tt : r < -tt) return false;
  }
  return true;
}

// x into the bounds: a parameter on or beyond a bound is put on it (move 0)
// or, with move, inside the box (a thousandth of its width for move 1, a
// tenth otherwise, half a box narrower than 4; without the other bound
// max(1, f |bound|)), and keeps the bound's status only when it is still
// on it. Equal bounds fix the parameter. Returns the count of parameters
// with a status.
int Feasible::clamp(int move) {
  if (p_->bounds == 0) return 0;
  const double t = tolk(), f = move == 1 ? 0.001 : 0.1;
  int count = 0;
  for (int i = 0; i < n_; ++i) {
    double& lo = p_->lower[i];
    double& up = p_->upper[i];
    double& x = p_->x[i];
    if (lo > -kDblMax && up < kDblMax && lo + (std::fabs(lo) + 1.0) * t >= up) {
      p_->bstat[i] = 2, up = lo, x = lo;
      ++count;
      continue;
    }
    p_->bstat[i] = 0;
    if (lo > -kDblMax && x <= lo + (std::fabs(lo) + 1.0) * t) {
      if (move == 0) {
        x = lo, p_->bstat[i] = 1;
        ++count;
      } else {
        x = up < kDblMax ? lo + (up - lo < 4.0 ? 0.5 : f) * (up - lo) : lo + std::max(1.0, f * std::fabs(lo));
        if (x <= lo + (std::fabs(lo) + 1.0) * t) p_->bstat[i] = 1, ++count;
      }
    }
    if (up < kDblMax && x >= up - (std::fabs(up) + 1.0) * t) {
      const bool counted = p_->bstat[i] != 0;
      if (move == 0) {
        x = up, p_->bstat[i] = -1;
        if (!counted) ++count;
      } else {
        x = lo > -kDblMax ? up - (up - lo < 4.0 ? 0.5 : f) * (up - lo) : up - std::max(1.0, f * std::fabs(up));
        if (x >= up - (std::fabs(up) + 1.0) * t) {
          p_->bstat[i] = -1;
          if (!counted) ++count;
        } else if (counted && !(x <= lo + (std::fabs(lo) + 1.0) * t)) {
          p_->bstat[i] = 0, --count;
        }
      }
    }
  }
  return count;
}

// ---- the representation ------------------------------------------------------

void Feasible::orthogonalize(std::vector<double>& u, std::vector<double>* coef) const {
  const int m = static_cast<int>(Q_.size());
  if (coef != nullptr) coef->assign(m, 0.0);
  for (int pass = 0; pass < 2; ++pass)
    for (int k = 0; k < m; ++k) {
      double d = 0.0;
      for (size_t t = 0; t < u.size(); ++t) d += Q_[k][t] * u[t];
      for (size_t t = 0; t < u.size(); ++t) u[t] -= d * Q_[k][t];
      if (coef != nullptr) (*coef)[k] += d;
    }
}

void Feasible::rebuild() {
  if (!dirty_) return;
  dirty_ = false;
  Q_.clear(), R_.clear();
  const int f = nf();
  for (int e = 0; e < p_->nactc; ++e) {
    const std::vector<double>& a = rows_[e];
    std::vector<double> u(f);
    for (int t = 0; t < f; ++t) u[t] = a[p_->freeidx[t]];
    std::vector<double> coef;
    orthogonalize(u, &coef);
    double un = 0.0;
    for (double v : u) un += v * v;
    un = std::sqrt(un);
    // The rows were taken in only while independent.
    if (!(un > kDblMin)) xexit(9999, 0);
    for (double& v : u) v /= un;
    coef.push_back(un);
    Q_.push_back(std::move(u));
    R_.push_back(std::move(coef));
  }
}

void Feasible::project(const double* hF, double* out) {
  rebuild();
  const int f = nf();
  std::vector<double> u(hF, hF + f);
  orthogonalize(u, nullptr);
  std::copy(u.begin(), u.end(), out);
}

std::vector<double> Feasible::multipliers(const double* g) {
  rebuild();
  const int f = nf(), m = p_->nactc, nb = p_->nactb;
  std::vector<double> mu(m, 0.0);
  for (int k = 0; k < m; ++k) {
    double d = 0.0;
    for (int t = 0; t < f; ++t) d += Q_[k][t] * g[p_->freeidx[t]];
    mu[k] = d;
  }
  for (int k = m - 1; k >= 0; --k) {
    double s = mu[k];
    for (int j = k + 1; j < m; ++j) s -= R_[j][k] * mu[j];
    mu[k] = s / R_[k][k];
  }
  std::vector<double> lam(nb + m);
  std::vector<double> rest(g, g + n_);
  for (int k = 0; k < m; ++k) {
    if (mu[k] == 0.0) continue;
    for (int i = 0; i < n_; ++i) rest[i] -= mu[k] * rows_[k][i];
  }
  for (int e = 0; e < nb; ++e) {
    const int i = p_->freeidx[f + e];
    lam[e] = p_->bstat[i] == -1 ? -rest[i] : rest[i];
  }
  for (int k = 0; k < m; ++k) lam[nb + k] = mu[k];
  return lam;
}

void Feasible::index_free() {
  pos_.assign(n_, 0);
  for (int e = 0; e < n_; ++e) pos_[p_->freeidx[e]] = e;
}

void Feasible::move_free(int from, int to) {
  int* fi = p_->freeidx;
  std::swap(fi[from], fi[to]);
  pos_[fi[from]] = from, pos_[fi[to]] = to;
}

void Feasible::gram_resize(int m, int drop) {
  const int old = static_cast<int>(std::lround(std::sqrt(static_cast<double>(G_.size()))));
  std::vector<double> g(static_cast<size_t>(m) * m, 0.0);
  for (int i = 0, a = 0; i < old; ++i) {
    if (i == drop) continue;
    for (int j = 0, b = 0; j < old; ++j) {
      if (j == drop) continue;
      if (a < m && b < m) g[static_cast<size_t>(a) * m + b] = G_[static_cast<size_t>(i) * old + j];
      ++b;
    }
    ++a;
  }
  G_ = std::move(g);
}

int Feasible::add_row(int j) {
  bool dependent = nz() <= 0;
  fetch(j, row_.data());
  if (!dependent) {
    rebuild();
    double an = 0.0;
    for (double v : row_) an += v * v;
    an = std::sqrt(an);
    std::vector<double> u(nf());
    for (int t = 0; t < nf(); ++t) u[t] = row_[p_->freeidx[t]];
    orthogonalize(u, nullptr);
    double un = 0.0;
    for (double v : u) un += v * v;
    dependent = !(std::sqrt(un) > an * p_->lcsingular) || !(std::sqrt(un) > kDblMin);
  }
  int* al = p_->actlist;
  if (dependent) {
    al[p_->nactc + p_->npendlc] = j;
    ++p_->npendlc;
    return 1;
  }
  for (int e = p_->nactc + p_->npendlc; e > p_->nactc; --e) al[e] = al[e - 1];
  al[p_->nactc] = j;
  const int m = p_->nactc + 1;
  gram_resize(m, -1);
  rows_.push_back(row_);
  ++p_->nactc;
  const int f = nf();
  for (int k = 0; k < m; ++k) {
    double d = 0.0;
    for (int t = 0; t < f; ++t) d += rows_[k][p_->freeidx[t]] * row_[p_->freeidx[t]];
    gram(k, m - 1) = gram(m - 1, k) = d;
  }
  dirty_ = true;
  return 0;
}

int Feasible::add_bound(int i, int kind, bool retrying) {
  const int q = free_pos(i);
  if (q < 0) xexit(9999, 0);
  const int m = p_->nactc;
  bool dependent = nz() <= 0;
  // The active rows over the free parameters without i: a pivot of their
  // triangular factor (the Cholesky factor of G - c c', c their
  // coefficients of x_i) at most LCSINGULAR makes the bound dependent.
  std::vector<double> c(m), L(static_cast<size_t>(m) * m, 0.0);
  for (int k = 0; k < m; ++k) c[k] = rows_[k][i];
  for (int k = 0; k < m && !dependent; ++k)
    for (int j = 0; j <= k && !dependent; ++j) {
      double v = gram(k, j) - c[k] * c[j];
      for (int l = 0; l < j; ++l) v -= L[static_cast<size_t>(k) * m + l] * L[static_cast<size_t>(j) * m + l];
      if (j == k) {
        if (!(v > 0.0) || !(std::sqrt(v) > p_->lcsingular)) dependent = true;
        else L[static_cast<size_t>(k) * m + k] = std::sqrt(v);
      } else {
        L[static_cast<size_t>(k) * m + j] = v / L[static_cast<size_t>(j) * m + j];
      }
    }
  p_->bstat[i] = kind;
  if (dependent) {
    if (!retrying) ++p_->npendbc;
    return 1;
  }
  move_free(q, nf() - 1);
  ++p_->nactb;
  for (int k = 0; k < m; ++k)
    for (int j = 0; j < m; ++j) gram(k, j) -= c[k] * c[j];
  if (retrying) --p_->npendbc;
  dirty_ = true;
  return 0;
}

void Feasible::drop_row(int e) {
  int* al = p_->actlist;
  for (int k = e; k < p_->nactc + p_->npendlc - 1; ++k) al[k] = al[k + 1];
  gram_resize(p_->nactc - 1, e);
  rows_.erase(rows_.begin() + e);
  --p_->nactc;
  dirty_ = true;
}

void Feasible::drop_bound(int i) {
  const int f = nf();
  if (pos_[i] < f) xexit(9999, 0);
  move_free(pos_[i], f);
  --p_->nactb;
  p_->bstat[i] = 0;
  const int m = p_->nactc;
  for (int k = 0; k < m; ++k)
    for (int j = 0; j < m; ++j) gram(k, j) += rows_[k][i] * rows_[j][i];
  dirty_ = true;
}

// The deferred bounds and constraints offered again (znlpcld).
bool Feasible::retry_deferred() {
  bool any = false;
  for (int e = 0; e < nf() && p_->npendbc > 0; ++e) {
    const int i = p_->freeidx[e];
    if (p_->bstat[i] == 0) continue;
    if (add_bound(i, p_->bstat[i], true) == 0) {
      any = true;
      e = -1;  // the free segment changed: from its start again
    }
  }
  int e = p_->nactc;
  while (e < p_->nactc + p_->npendlc) {
    const int j = p_->actlist[e];
    // Offered: taken out of the deferred part, then added or put back.
    int* al = p_->actlist;
    for (int k = e; k < p_->nactc + p_->npendlc - 1; ++k) al[k] = al[k + 1];
    --p_->npendlc;
    const int before = p_->npendlc;
    if (add_row(j) == 0) {
      any = true;
      ++e;  // the deferred part moved one place up with the new active row
    } else {
      // Refused: back to its place.
      const int last = p_->nactc + before;  // where add_row appended it
      for (int k = last; k > e; --k) al[k] = al[k - 1];
      al[e] = j;
      ++e;
    }
  }
  return any;
}

int Feasible::activate_at_x() {
  const double t = tolk();
  const int b0 = p_->nactb, c0 = p_->nactc;
  for (int i = 0; i < n_ && p_->bounds != 0; ++i) {
    if (p_->bstat[i] != 0) continue;
    int st = 0;
    if (has_lower(i) && std::fabs(p_->x[i] - p_->lower[i]) <= (std::fabs(p_->lower[i]) + 1.0) * t) st = 1;
    if (has_upper(i) && std::fabs(p_->upper[i] - p_->x[i]) <= (std::fabs(p_->upper[i]) + 1.0) * t) st = -1;
    if (st != 0) add_bound(i, st);
  }
  for (int j = 0; j < p_->nlc && lin_; ++j) {
    if (listed(j)) continue;
    fetch(j, row_.data());
    if (std::fabs(resid(j, row_.data())) <= ctol(j, t)) add_row(j);
  }
  p_->nactchg = std::max(p_->nactb - b0, 0) + std::max(p_->nactc - c0, 0);
  return 0;
}

// Releases the active entry with the most negative multiplier for the
// gradient g when it is clearly negative: 0 released, 1 nothing released.
// Fixed parameters and equalities are never released.
int Feasible::release(const double* g) {
  if (p_->nactb + p_->nactc == 0) return 1;
  const std::vector<double> lam = multipliers(g);
  const int f = nf(), nb = p_->nactb;
  double big = 1.0, lmin = 0.0;
  int who = -1;
  auto consider = [&](int pos, double l) {
    big = std::max(big, std::fabs(l));
    if (who < 0 || l < lmin) lmin = l, who = pos;
  };
  for (int e = 0; e < nb; ++e)
    if (p_->bstat[p_->freeidx[f + e]] != 2) consider(e, lam[e]);
  for (int k = 0; k < p_->nactc; ++k)
    if (p_->actlist[k] >= p_->nlceq) consider(nb + k, lam[nb + k]);
  if (who < 0 || !(lmin < -1.110223024625157e-13 * big)) return 1;
  if (who < nb) drop_bound(p_->freeidx[f + who]);
  else drop_row(who - nb);
  if (p_->npendlc != 0 || p_->npendbc != 0) retry_deferred();
  return 0;
}

// ---- the equality placement --------------------------------------------------

void Feasible::set_x_free(const std::vector<double>& y) {
  const int f = nf();
  for (int e = 0; e < n_; ++e) {
    const int i = p_->freeidx[e];
    if (e < f) p_->x[i] = y[e];
    else p_->x[i] = p_->bstat[i] > 0 ? p_->lower[i] : p_->upper[i];
  }
}

// The working set's bounds leave the free segment; its constraints (the
// list work_) join the factor one by one (dependent ones are deferred);
// x's free part goes to its projection onto their affine set (keep), or to
// the set's minimum-norm point.
void Feasible::doequc(int keep) {
  int k = 0;
  for (int i = 0; i < n_; ++i)
    if (st(i) == 0) p_->freeidx[k++] = i;
  for (int i = 0; i < n_; ++i)
    if (st(i) != 0) p_->freeidx[k++] = i;
  p_->nactb = 0;
  for (int i = 0; i < n_; ++i) p_->nactb += st(i) != 0;
  index_free();
  dirty_ = true;
  p_->nactc = p_->npendlc = 0;
  rows_.clear(), G_.clear();
  const int f = nf();
  std::vector<double> y(f, 0.0);
  if (f == 0) {
    set_x_free(y);
    return;
  }
  for (int j : work_) add_row(j);
  rebuild();
  const int m = p_->nactc;
  if (keep != 0)
    for (int t = 0; t < f; ++t) y[t] = p_->x[p_->freeidx[t]];
  if (m > 0) {
    // The right-hand sides with the bound-active parameters at their bounds.
    std::vector<double> s(m), w(m);
    for (int e = 0; e < m; ++e) {
      s[e] = p_->lcrhs[p_->actlist[e]];
      for (int t = f; t < n_; ++t) {
        const int i = p_->freeidx[t];
        s[e] -= rows_[e][i] * (p_->bstat[i] > 0 ? p_->lower[i] : p_->upper[i]);
      }
    }
    for (int e = 0; e < m; ++e) {
      double v = s[e];
      for (int j = 0; j < e; ++j) v -= R_[e][j] * w[j];
      if (!(std::fabs(R_[e][e]) > kDblMin)) xexit(9999, 0);
      w[e] = v / R_[e][e];
    }
    std::vector<double> y0(f, 0.0);
    for (int e = 0; e < m; ++e)
      for (int t = 0; t < f; ++t) y0[t] += w[e] * Q_[e][t];
    if (keep != 0) {
      // y0 + (I - Q Q')(x_F - y0).
      std::vector<double> u(f);
      for (int t = 0; t < f; ++t) u[t] = y[t] - y0[t];
      orthogonalize(u, nullptr);
      for (int t = 0; t < f; ++t) y[t] = y0[t] + u[t];
    } else {
      y = y0;
    }
  }
  set_x_free(y);
}

// 0 when every fixed parameter, active bound and equality holds; else the
// code of the last failing test (1 fixed, 2 lower, 3 upper, 4 equality).
int Feasible::tsteqc(int k) const {
  const double t = std::min(tol(k), 0.001);
  int code = 0;
  for (int i = 0; i < n_ && p_->bounds != 0; ++i) {
    const int st = p_->bstat[i];
    const double x = p_->x[i], lo = p_->lower[i], up = p_->upper[i];
    if (st == 2 && std::fabs(x - lo) > t * std::fabs(lo)) code = 1;
    if (st == 1 && x - lo < -t * (std::fabs(lo) + 1.0)) code = 2;
    if (st == -1 && up - x < -t * (std::fabs(up) + 1.0)) code = 3;
  }
  std::vector<double> a(n_);
  for (int j = 0; j < p_->nlceq && lin_; ++j) {
    fetch(j, a.data());
    const double r = resid(j, a.data());
    if (std::fabs(r) > std::max(t * (std::fabs(p_->lcrhs[j]) + 1.0), t)) code = 4;
  }
  return code;
}

// The common head of both methods: -3 when the equalities cannot be met,
// 0 with x feasible already (returned by the caller at once), 1 to go on.
int Feasible::placement(int searchmode) {
  doequc(searchmode);
  if (tsteqc(0) != 0) {
    // Once more from the placed point: the projection onto the active set.
    doequc(1);
    if (tsteqc(0) != 0) return -3;
  }
  return feasible(p_->lcepsexp) ? 0 : 1;
}

// ---- the constraint-by-constraint pass --------------------------------------

int Feasible::fe2(int searchmode) {
  if (const int e = placement(searchmode); e <= 0) return e;
  if (p_->nactb + p_->nactc > n_) return -2;
  const double t = tolk();
  for (int i = 0; i < n_ && p_->bounds != 0; ++i) {
    if (p_->bstat[i] != 0) continue;
    bool done = false;
    if (has_lower(i)) {
      const double d = p_->x[i] - p_->lower[i], tt = tolk() * (std::fabs(p_->lower[i]) + 1.0);
      if (std::fabs(d) <= tt) {
        add_bound(i, 1);
        done = true;
      } else if (d < -tt) {
        if (lip(i) != 0) return -2;
        done = true;
      }
    }
    if (!done && has_upper(i)) {
      const double d = p_->upper[i] - p_->x[i], tt = tolk() * (std::fabs(p_->upper[i]) + 1.0);
      if (std::fabs(d) <= tt) {
        add_bound(i, -1);
      } else if (d < -tt) {
        if (lip(n_ + i) != 0) return -2;
      }
    }
  }
  (void)t;
  for (int j = 0; j < p_->nlc && lin_; ++j) {
    if (listed(j)) continue;
    fetch(j, row_.data());
    const double d = resid(j, row_.data()), tt = ctol(j, tolk());
    if (std::fabs(d) <= tt) {
      add_row(j);
    } else if (d < -tt) {
      if (lip(2 * n_ + j) != 0) return -2;
    }
  }
  return 0;
}

// Removes the violation of one bound or constraint (its code) while the
// active ones hold: steepest ascent of its residual over the null space of
// the active set, cut by the bounds and constraints before it in code
// order; when that space is empty or blocked at once, the active entry
// with the most negative multiplier is released. 0 the constraint holds,
// -2 nothing left to release, -3 the iteration limit.
int Feasible::lip(int code) {
  const int kind = code < n_ ? 1 : (code < 2 * n_ ? -1 : 0);
  const int index = kind == 1 ? code : (kind == -1 ? code - n_ : code - 2 * n_);
  // The gradient h of the objective minimized: -a_j, or -kind at the bound.
  std::vector<double> h(n_, 0.0);
  if (kind == 0) {
    fetch(index, h.data());
    for (double& v : h) v = -v;
  } else {
    h[index] = -kind;
  }
  const int limit = kind == 0 ? n_ + index + 1 : index + 1;
  const int maxit = 5 * (n_ + p_->nlc);
  std::vector<double> dir(n_), hF, z;
  auto target_active = [&]() {
    if (kind == 0) return listed(index);
    return p_->bstat[index] != 0;
  };
  for (int it = 0;; ++it) {
    if (it >= maxit) return -3;
    bool do_release = nz() <= 0;
    if (!do_release) {
      const int f = nf();
      hF.assign(f, 0.0);
      for (int t = 0; t < f; ++t) hF[t] = h[p_->freeidx[t]];
      z.assign(f, 0.0);
      project(hF.data(), z.data());
      std::fill(dir.begin(), dir.end(), 0.0);
      bool moves = false;
      for (int t = 0; t < f; ++t) {
        const int i = p_->freeidx[t];
        double v = -z[t];
        if (std::fabs(v) <= kEps * std::max(1.0, std::fabs(p_->x[i]))) v = 0.0;
        dir[i] = v;
        if (p_->x[i] + v != p_->x[i]) moves = true;
      }
      do_release = !moves;
      if (!do_release) {
        int blocking = -1;
        znlpstl(p_, 0, 1, limit, p_->x, dir.data(), &blocking, nullptr);
        do_release = p_->steplim <= kDblMinP;
      }
      if (!do_release) {
        const double m = kDblMin;
        double alpha;
        if (kind == 0) {
          fetch(index, row_.data());
          double s = 0.0;
          for (int i = 0; i < n_; ++i) s += row_[i] * dir[i];
          alpha = s > m ? -resid(index, row_.data()) / s : 0.0;
        } else {
          const int i = index;
          const double x = p_->x[i];
          if (has_lower(i) && x < p_->lower[i]) alpha = dir[i] > m ? (p_->lower[i] - x) / dir[i] : 0.0;
          else if (has_upper(i) && x > p_->upper[i]) alpha = dir[i] < -m ? (p_->upper[i] - x) / dir[i] : 0.0;
          else alpha = p_->steplim;
        }
        if (alpha < p_->steplim) {
          p_->steplim = alpha;
          if (alpha <= kDblMinP) do_release = true;
        }
        if (!do_release) {
          for (int i = 0; i < n_; ++i) p_->x[i] += p_->steplim * dir[i];
          activate_at_x();
          if (target_active()) return 0;
          const double t = tolk();
          if (kind == 0) {
            fetch(index, row_.data());
            const double d = resid(index, row_.data()), tt = ctol(index, t);
            if (std::fabs(d) <= tt) {
              add_row(index);
              return 0;
            }
            if (d > tt) return 0;
          } else {
            const double b = kind == 1 ? p_->lower[index] : p_->upper[index];
            const double d = kind == 1 ? p_->x[index] - b : b - p_->x[index];
            const double tt = t * (std::fabs(b) + 1.0);
            if (std::fabs(d) <= tt) {
              add_bound(index, kind);
              return 0;
            }
            if (d > tt) return 0;
          }
          if (nz() > 0) continue;
        }
      }
    }
    // Release by the multipliers of h (a bound's h is 0 at the other
    // bound-active parameters).
    if (release(h.data()) != 0) return -2;
  }
}

// ---- the phase-one descent ---------------------------------------------------

// The sum of the infeasibilities of the free parameters' bounds and of the
// inequalities not listed, and its gradient; true when something is
// violated.
bool Feasible::lfgrad(bool wantgrad, double* sinf, double* g) const {
  const double t = tolk();
  double s = 0.0;
  bool any = false;
  if (wantgrad) std::fill(g, g + n_, 0.0);
  for (int i = 0; i < n_ && p_->bounds != 0; ++i) {
    if (p_->bstat[i] != 0) continue;
    const double x = p_->x[i];
    if (has_lower(i) && p_->lower[i] - x > t * (std::fabs(p_->lower[i]) + 1.0)) {
      s += p_->lower[i] - x, any = true;
      if (wantgrad) g[i] = -1.0;
    } else if (has_upper(i) && x - p_->upper[i] > t * (std::fabs(p_->upper[i]) + 1.0)) {
      s += x - p_->upper[i], any = true;
      if (wantgrad) g[i] = 1.0;
    }
  }
  std::vector<double> a(n_);
  for (int j = p_->nlceq; j < p_->nlc && lin_; ++j) {
    if (listed(j)) continue;
    fetch(j, a.data());
    const double r = resid(j, a.data());
    if (r < -ctol(j, t)) {
      s -= r, any = true;
      if (wantgrad)
        for (int i = 0; i < n_; ++i) g[i] -= a[i];
    }
  }
  *sinf = s;
  return any;
}

// The ratio test of the descent: -2 only violated constraints become
// satisfied along d (steplim the largest such step), -1 the line search
// decides (steplim as found), else the code of a satisfied bound or
// constraint that blocks at once.
int Feasible::stepl(const double* d) {
  const double t = tolk();
  double amin = kDblMax, amax = 0.0;
  int cmin = -1, cmax = -1;
  for (int i = 0; i < n_ && p_->bounds != 0; ++i) {
    if (p_->bstat[i] != 0 || std::fabs(d[i]) < t) continue;
    for (int side = 0; side < 2; ++side) {
      const bool lower = side == 0;
      if (lower ? !has_lower(i) : !has_upper(i)) continue;
      const double b = lower ? p_->lower[i] : p_->upper[i];
      const double g = lower ? p_->x[i] - b : b - p_->x[i];
      const double di = lower ? d[i] : -d[i];
      const double tt = t * (std::fabs(b) + 1.0);
      const int code = lower ? i : n_ + i;
      if (g > tt && di < -t) {
        const double ratio = -di <= kEps * std::max(g, 1.0) ? kDblMax : g / -di;
        if (ratio < amin) amin = ratio, cmin = code;
      } else if (g < -tt && di > t) {
        const double ratio = di <= kEps ? kDblMax : -g / di;
        if (ratio > amax) amax = ratio, cmax = code;
      }
    }
  }
  std::vector<double> a(n_);
  for (int j = p_->nlceq; j < p_->nlc && lin_; ++j) {
    if (listed(j)) continue;
    fetch(j, a.data());
    double s = 0.0;
    for (int i = 0; i < n_; ++i) s += a[i] * d[i];
    if (std::fabs(s) < t) continue;
    const double r = resid(j, a.data()), tt = ctol(j, t);
    if (r > tt && s < -t) {
      const double ratio = -r / s;
      if (ratio < amin) amin = ratio, cmin = 2 * n_ + j;
    } else if (r < -tt && s > t) {
      const double ratio = -r / s;
      if (ratio > amax) amax = ratio, cmax = 2 * n_ + j;
    }
  }
  if (cmin < 0 && cmax < 0) {
    p_->steplim = amin;
    return -1;
  }
  if (cmin < 0) {
    p_->steplim = amax;
    return -2;
  }
  if (amin <= t) return cmin;
  p_->steplim = kDblMax;
  return -1;
}

// The Armijo-type search along d from base: 0 feasible, 1 the
// infeasibility decreased (x at the accepted point), -1 no usable step
// size, -2 no decrease down to the smallest step (x at the last trial).
int Feasible::armijo(const double* base, const double* d, double* alpha, double* sinf, double sinf0) {
  const double tiny = 1.491668147e-154, rel = 1.110223024625157e-14;
  double amin = kDblMax;
  bool some = false;
  for (int i = 0; i < n_; ++i) {
    const double ad = std::fabs(d[i]);
    if (ad > std::max(tiny, std::fabs(base[i]) * rel * tiny)) {
      amin = std::min(amin, std::fabs(base[i]) * rel / ad);
      some = true;
    }
  }
  if (!some) return -1;
  auto trial = [&](double a) {
    for (int i = 0; i < n_; ++i) p_->x[i] = base[i] + a * d[i];
    return lfgrad(false, sinf, nullptr);
  };
  double best = sinf0, abest = 0.0;
  do {
    if (!trial(*alpha)) return 0;
    if (!(*sinf < (1.0 - rel) * best)) break;
    abest = *alpha, best = *sinf;
    *alpha *= 2.0;
  } while (*alpha < 10.0);
  if (abest > 0.0) {
    *alpha = abest, *sinf = best;
    for (int i = 0; i < n_; ++i) p_->x[i] = base[i] + abest * d[i];
    return 1;
  }
  *alpha *= 0.5;
  for (;;) {
    if (!trial(*alpha)) return 0;
    if (*sinf < (1.0 - rel) * sinf0) return 1;
    if (*alpha <= amin) return -2;
    *alpha *= 0.1;
  }
}

int Feasible::fe1(int searchmode) {
  if (const int e = placement(searchmode); e <= 0) return e;
  if (nf() - p_->nactc < 0) return -4;
  std::vector<double> g(n_), dir(n_), gF, z;
  for (int outer = 0; outer < 100; ++outer) {
    double sinf = 0.0;
    int last = lfgrad(true, &sinf, g.data()) ? 1 : 0;
    if (last == 0) return feasible(p_->lcepsexp) ? 0 : -1;
    release(g.data());
    bool next_outer = false;
    while (!next_outer) {
      const int f = nf();
      gF.assign(f, 0.0);
      double gn = 0.0;
      for (int t = 0; t < f; ++t) gF[t] = g[p_->freeidx[t]], gn += gF[t] * gF[t];
      gn = std::sqrt(gn);
      if (nz() <= 0 || gn <= f * tolk()) return feasible(p_->lcepsexp) ? 0 : -2;
      z.assign(f, 0.0);
      project(gF.data(), z.data());
      std::fill(dir.begin(), dir.end(), 0.0);
      double s = 0.0;
      for (int t = 0; t < f; ++t) dir[p_->freeidx[t]] = -z[t], s += std::fabs(z[t]);
      if (s <= 1.491668147e-154) return last;
      // A step that changes x visibly.
      double alpha = 1.0, q = 0.0;
      do {
        q = 0.0;
        for (int i = 0; i < n_; ++i) {
          const double v = (alpha * dir[i] + p_->x[i]) - p_->x[i];
          q += v * v;
        }
        if (q < 1.110223024625157e-14) alpha *= 2.0;
      } while (alpha <= 100.0 && q < 1.110223024625157e-14);
      for (double& v : dir) v *= alpha;
      const int c = stepl(dir.data());
      if (c == -2) {
        for (int i = 0; i < n_; ++i) p_->x[i] += p_->steplim * dir[i];
      } else if (c >= 0) {
        if (c < n_) add_bound(c, 1);
        else if (c < 2 * n_) add_bound(c - n_, -1);
        else add_row(c - 2 * n_);
        continue;
      } else {
        // The trial points lie along dir from the point of entry (xold),
        // judged against the infeasibility at the current point.
        double a = alpha, sv = sinf;
        const int r = armijo(xold_.data(), dir.data(), &a, &sv, sinf);
        if (r >= 0) {
          sinf = sv;
          activate_at_x();
        } else {
          if (release(g.data()) != 0) return -2;
          last = 0;
          continue;
        }
      }
      if (feasible(p_->lcepsexp)) return 0;
      next_outer = true;
    }
  }
  return -10;
}

// ---- the search ----------------------------------------------------------------

int Feasible::feasol(int searchmode, int clampmode) {
  const int k0 = p_->lcepsexp;
  for (int a = 0;; ++a) {
    work_.clear();
    for (int j = 0; j < p_->nlceq && lin_; ++j) work_.push_back(j);
    p_->npendlc = p_->npendbc = 0;
    int fixed = 0;
    for (int i = 0; i < n_ && p_->bounds != 0; ++i) {
      if (p_->bstat[i] == 2) ++fixed;
      else p_->bstat[i] = 0;
    }
    if (work_.empty() && fixed == 0) {
      // The first violated bound or inequality seeds the working set.
      const double t0 = tol(k0);
      bool seeded = false;
      for (int i = 0; i < n_ && p_->bounds != 0 && !seeded; ++i) {
        if (has_lower(i) && p_->lower[i] - p_->x[i] > t0 * (std::fabs(p_->lower[i]) + 1.0)) {
          p_->bstat[i] = 1, seeded = true;
        } else if (has_upper(i) && p_->x[i] - p_->upper[i] > t0 * (std::fabs(p_->upper[i]) + 1.0)) {
          p_->bstat[i] = -1, seeded = true;
        }
      }
      for (int j = p_->nlceq; j < p_->nlc && lin_ && !seeded; ++j) {
        fetch(j, row_.data());
        if (resid(j, row_.data()) < -ctol(j, t0)) work_.push_back(j), seeded = true;
      }
    }
    int nb = 0;
    for (int i = 0; i < n_ && p_->bounds != 0; ++i) nb += p_->bstat[i] != 0;
    p_->nactb = nb;
    p_->nactc = static_cast<int>(work_.size());
    if (p_->nactb == 0 && p_->nactc == 0) {
      // Nothing is violated at the entry tolerance: the last attempt left
      // a point the wider tolerances of the caller accept.
      if (feasible(k0)) return 0;
      xexit(9999, 0);
    }
    if (a > 2) {
      p_->lcepsexp = k0;
      return fe1(searchmode) == 0 ? 0 : -1;
    }
    if (fe2(searchmode) == 0) return 0;
    if (a == 0) std::copy(xold_.begin(), xold_.end(), p_->x);
    p_->lcepsexp += 1;
    status_check(p_->lcepsexp);
    if (p_->bounds != 0) p_->nactb = clamp(clampmode);
  }
}

int Feasible::run(int mode) {
  if (p_->bounds == 0 && p_->lincon == 0) return 0;
  if (p_->feasmode == 2) xexit(9999, 0);
  p_->nactb = 0, p_->nactc = 0, p_->lcepsexp = 0;
  double t0 = is_missing(p_->lceps) || !(p_->lceps > 0.0) ? 1e-8 : p_->lceps;
  if (status_check(0) == 0) return 0;
  const int clampmode = std::max(mode, 0), searchmode = std::abs(mode);
  auto restore = [&]() { std::copy(xold_.begin(), xold_.end(), p_->x); };
  bool widen = !lin_;
  if (p_->bounds != 0) {
    p_->nactb = clamp(clampmode);
    if (status_check(0) == 0) return 1;
  }
  if (lin_) {
    if (feasol(searchmode, clampmode) != 0) {
      restore();
      status_check(0);
      return -2;
    }
    if (status_check(p_->lcepsexp) == 0) return 2;
    widen = true;
  }
  if (widen) {
    do {
      p_->lcepsexp += 1;
      t0 *= 10.0;
      if (status_check(p_->lcepsexp) == 0) return 3;
    } while (t0 < 0.001);
  }
  restore();
  status_check(p_->lcepsexp);
  return -2;
}

}  // namespace

extern "C" int znlpfea(NlpProblem* p, int mode) {
  // A record without an active list or a row buffer lends them for the
  // search.
  std::vector<int32_t> own;
  std::vector<double> row;
  const bool lend = p->actlist == nullptr, lendrow = p->lcrow == nullptr;
  if (lend) {
    own.assign(static_cast<size_t>(p->n) + std::max(p->nlc, 0) + 1, 0);
    p->actlist = own.data();
  }
  if (lendrow) {
    row.assign(static_cast<size_t>(p->n) + 1, 0.0);
    p->lcrow = row.data();
  }
  Feasible f(p);
  const int r = f.run(mode);
  if (lend) p->actlist = nullptr;
  if (lendrow) p->lcrow = nullptr;
  return r;
}
