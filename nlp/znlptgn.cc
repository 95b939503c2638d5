// The Gauss-Newton technique (GAUNEW) for least-squares objectives
// f = 0.5 sum r_i^2. Each iteration factors the residual Jacobian by a
// Householder QR decomposition with column pivoting, decides its
// pseudo-rank, and takes one of three directions: the full Gauss-Newton
// direction over the pseudo-rank, a Gauss-Newton direction over fewer
// pivoted columns (when progress is poor), or a second-derivative direction
// that adds the difference approximation of sum r_i H_i (for large
// residuals). Gauss-Newton steps go through the least-squares line search
// on the quartic residual model (or the installed one); second-derivative
// steps are taken whole.
//
// The Jacobian comes from the caller's Jacobian callback when one is
// installed (read from the Jacobian store), else from forward differences.
// Parameters held at a bound stay out of the pivoting; a bound is released
// when freeing its parameter raises the predicted decrease by more than
// 10 % (the release is tested by refactoring). Linear and nonlinear
// constraints end the routine with the technique failure -7.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlpt.h"
#include "nlp/znlpvec.h"

using namespace nlp;

namespace {

constexpr double kDirFac = 1.0536712127723511e-08;
constexpr double kHesse = 4.806217383937356e-06;  // cube root of eps

double norm(int n, const double* v) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

// Euclidean norm of x(0 .. n-1) by the scaled sum of squares (no square
// overflows or underflows; zero elements are passed over): the host's.
inline double vnorm(int n, const double* x) { return zvenorm(n, 1, x); }

// x'y in one running sum over the terms whose x is not zero (a zero term
// leaves a finite sum as it is): sparse columns cost their nonzeros.
double sdot(int n, const double* x, const double* y) {
  double t = 0.0;
  for (int i = 0; i < n; ++i)
    if (x[i] != 0.0) t += x[i] * y[i];
  return t;
}

// The Householder reflections of a factor: the rows where each vector is
// not zero, listed when they are few (the vector is then applied to those
// rows only), else all rows from its head to its last nonzero.
struct Reflections {
  std::vector<int> start, count;  // count -1: dense
  std::vector<int> end;           // one past the last nonzero row
  std::vector<int> rows;
  std::vector<int> nz;      // scratch of the factorization
  std::vector<char> stale;  // scratch of the factorization
  void clear(int k) {
    start.assign(k, 0), count.assign(k, -1), end.assign(k, 0);
    rows.clear();
  }
};

// x'v over the reflection l's rows (v and x columns from row 0).
inline double rdot(const Reflections& rf, int l, const double* v, const double* x) {
  const int c = rf.count[l];
  if (c < 0) return sdot(rf.end[l] - l, v + l, x + l);
  const int* r = rf.rows.data() + rf.start[l];
  double t = 0.0;
  for (int q = 0; q < c; ++q) t += v[r[q]] * x[r[q]];
  return t;
}
// x += a v over the reflection l's rows.
inline void raxpy(const Reflections& rf, int l, double a, const double* v, double* x) {
  const int c = rf.count[l];
  if (c < 0) return znlpvaxpy(rf.end[l] - l, a, v + l, x + l);
  const int* r = rf.rows.data() + rf.start[l];
  for (int q = 0; q < c; ++q) x[r[q]] += a * v[r[q]];
}

// Householder QR with column pivoting of the m x n matrix a, stored by
// columns (element (i, j) at a[j*m + i]), so that every reflection works on
// contiguous columns. jpvt on entry: < 0 makes column j a final column in
// position -jpvt[j]-1, 0 free; on exit the input index of the column in
// each position. The free column of largest remaining norm (the last of
// equal ones) leads each step; a free column whose remaining norm is <= tol
// moves to the end. On exit R's strict upper triangle stands above the
// diagonal, R's diagonal is in qraux (0 for a negligible column) and column
// l holds the Householder vector of step l on and below the diagonal (its
// head the divisor of the reflection, 0 for none). work: n doubles. The
// rows where each vector is not zero go to rf when they are at most half
// of its span (either way the terms are summed in the order of the rows, the
// zero ones passed over): a sparse Jacobian then costs work in proportion
// to its nonzeros (a column that the vector does not reach has a zero
// product and is left as it is). hi: the last nonzero row of each column
// (-1 for none), kept as the columns move and fill in; the passes over a
// column stop there.
void qr_pivoted(int m, int n, int* jpvt, double tol, double* a, double* qraux, double* work, int* hi,
                Reflections& rf) {
  auto col = [a, m](int j) { return a + static_cast<size_t>(j) * m; };
  auto swap_cols = [&](int i, int j) {
    std::swap_ranges(col(i), col(i) + m, col(j));
    std::swap(hi[i], hi[j]);
  };
  int nfinal = 0;
  for (int j = 0; j < n; ++j) {
    work[j] = jpvt[j];
    if (jpvt[j] < 0) ++nfinal;
    jpvt[j] = j;
  }
  for (int pos = n - nfinal; pos < n; ++pos)
    for (int j = 0; j < n; ++j)
      if (work[j] == -(pos + 1)) {
        if (j != pos) {
          swap_cols(pos, j);
          std::swap(jpvt[pos], jpvt[j]);
          std::swap(work[pos], work[j]);
        }
        break;
      }
  for (int j = 0; j < n; ++j) qraux[j] = work[j] = vnorm(hi[j] + 1, col(j));
  const int steps = std::min(m, n);
  rf.clear(steps);
  int moved = 0;
  std::vector<int>& nz = rf.nz;
  nz.resize(static_cast<size_t>(m));
  // The downdate of a column's remaining norm by an element that is zero
  // keeps it (the factor sqrt(1)), unless the norm has fallen so far below
  // its last exact value that it is formed afresh: whether it has, per
  // column, while its norm stays as it is.
  std::vector<char>& stale = rf.stale;
  stale.assign(static_cast<size_t>(n), 0);  // each norm starts exact
  auto set_stale = [&](int j) {
    const double growth = qraux[j] / work[j];
    stale[j] = 1.0 + 0.05 * growth * growth == 1.0;
  };
  for (int l = 0; l < steps; ++l) {
    const int free_end = n - nfinal - moved;
    if (l < free_end) {
      int maxj = l;
      double big = qraux[l];
      for (int j = l + 1; j < free_end; ++j)
        if (qraux[j] >= big) big = qraux[j], maxj = j;
      if (maxj != l) {
        swap_cols(l, maxj);
        std::swap(jpvt[l], jpvt[maxj]);
        qraux[maxj] = qraux[l];
        work[maxj] = work[l];
        stale[maxj] = stale[l];
      }
    }
    double s;
    for (;;) {
      qraux[l] = 0.0, work[l] = 0.0;
      s = vnorm(std::max(0, hi[l] + 1 - l), col(l) + l);
      if (!(s <= tol) || !(l < n - 1 - moved)) break;
      // The column to the end; the columns after it move up.
      std::rotate(col(l), col(l + 1), col(n));
      std::rotate(hi + l, hi + l + 1, hi + n);
      const int jp = jpvt[l];
      const double q = qraux[l], w = work[l];
      const char st = stale[l];
      for (int j = l; j < n - 1; ++j)
        jpvt[j] = jpvt[j + 1], qraux[j] = qraux[j + 1], work[j] = work[j + 1], stale[j] = stale[j + 1];
      jpvt[n - 1] = jp, qraux[n - 1] = q, work[n - 1] = w, stale[n - 1] = st;
      ++moved;
    }
    double* v = col(l);
    if (s <= tol) {
      v[l] = 0.0;
      rf.count[l] = 0;
      continue;
    }
    if (v[l] < 0.0) s = -s;
    int c = 0;
    const int end = hi[l] + 1;  // s > tol: end > l
    for (int i = l; i < end; ++i) {
      if (v[i] == 0.0) continue;
      v[i] /= s;
      if (v[i] != 0.0) nz[c++] = i;
    }
    v[l] += 1.0;
    if (c == 0 || nz[0] != l) {
      // The head, 0 before, is 1 now.
      for (int q = c; q > 0; --q) nz[q] = nz[q - 1];
      nz[0] = l, ++c;
    }
    rf.end[l] = end;
    if (2 * c <= end - l) {
      rf.start[l] = static_cast<int>(rf.rows.size()), rf.count[l] = c;
      rf.rows.insert(rf.rows.end(), nz.begin(), nz.begin() + c);
    }
    qraux[l] = -s;
    work[l] = -v[l];
    const double pivot = v[l];
    for (int j = l + 1; j < n; ++j) {
      double* x = col(j);
      const double dt = rdot(rf, l, v, x);
      if (dt != 0.0) {
        const double t = -dt / pivot;
        if (t != 0.0) raxpy(rf, l, t, v, x), hi[j] = std::max(hi[j], end - 1);
      }
      if (l + 1 < m && qraux[j] != 0.0) {
        if (x[l] == 0.0) {
          if (stale[j]) qraux[j] = work[j] = vnorm(std::max(0, hi[j] - l), x + l + 1), stale[j] = 0;
          continue;
        }
        const double ratio = x[l] / qraux[j];
        const double tt = std::fmax(0.0, 1.0 - ratio * ratio);
        const double growth = qraux[j] / work[j];
        if (1.0 + 0.05 * tt * growth * growth == 1.0) {
          qraux[j] = vnorm(std::max(0, hi[j] - l), x + l + 1);
          work[j] = qraux[j];
          stale[j] = 0;
        } else {
          qraux[j] *= std::sqrt(tt);
          set_stale(j);
        }
      }
    }
  }
}

// Values of the last accepted step ([0]) and of the one before ([1]).
struct History {
  int method[2] = {1, 1};
  int dim[2] = {1, 1};
  double cfree[2] = {0, 0}, prevstep[2] = {1, 1}, pred[2] = {0, 0}, f2[2] = {0, 0};
  double dnorm[2] = {0, 0}, steplim[2] = {1, 1};
};

struct Gan {
  NlpProblem* p;
  int n, m;
  int restart = 0, method = 1, dim = 1, nrest = 0, trialdim = 1, bestdim = 0, relstat = 0;
  bool released = false;
  double xnorm = 0, dnorm = 0, cfree = 0, pred = 0, f = 0, f2 = 0, cdim = 0, stepnorm = 0;
  double cfreenew = 0, ftrial = 0, bestred = 0, dirfac = 0, ridge_floor = 0.03125;
  History h{};
  std::vector<double> jac{};   // m x n by columns, overwritten by the factor
  Reflections rf{};            // rows of the factor's reflections
  std::vector<double> rdiag{}; // diagonal of R
  std::vector<double> colscl{};
  std::vector<int> perm{};     // parameter of each pivoted column
  std::vector<int> clo{}, chi{};  // first and last nonzero row of each Jacobian column
  std::vector<int> hiw{};         // chi in the factor's column order
  std::vector<double> jd{};    // J d of the chosen columns
  std::vector<double> c{};     // Q'(-r)
  std::vector<double> work{};
  std::vector<double> work2{};  // n values for a direction in pivoted order
  bool colscale = false;
  bool bounds = false;
  int nfree = 0;             // parameters not held at a bound
  int nzheads = 0;           // zero Householder heads among the factored columns
  bool jac_called = false;   // the Jacobian at x came from the Jacobian callback

  double& J(int i, int j) { return jac[static_cast<size_t>(j) * m + i]; }
  double* col(int j) { return jac.data() + static_cast<size_t>(j) * m; }
};

// Applies the reflection i of the factor to b.
void reflect(Gan& s, int i, double* b) {
  const double* v = s.col(i);
  const double t = rdot(s.rf, i, v, b) / v[i];
  if (t != 0.0) raxpy(s.rf, i, -t, v, b);
}

// Applies the reflections 0 .. k-1 of the factor to b (b := Q'b).
void apply_qt(Gan& s, int k, double* b) {
  s.nzheads = 0;
  for (int i = 0; i < std::min(s.m, k); ++i) {
    if (s.J(i, i) == 0.0) ++s.nzheads;
    else reflect(s, i, b);
  }
}

// b := Q [b(0 .. k-1); 0] (reflections applied in decreasing order).
void apply_q(Gan& s, int k, double* b) {
  const int m = s.m;
  for (int l = k; l < m; ++l) b[l] = 0.0;
  for (int i = std::min(m, k) - 1; i >= 0; --i)
    if (s.J(i, i) != 0.0) reflect(s, i, b);
}

// R(0:k, 0:k) y = c(0:k); a zero diagonal element gives 0.
void rsolve(Gan& s, int k, const double* c, double* y) {
  for (int i = k - 1; i >= 0; --i) {
    double t = c[i];
    for (int j = i + 1; j < k; ++j) t -= s.J(i, j) * y[j];
    y[i] = s.rdiag[i] == 0.0 ? 0.0 : t / s.rdiag[i];
  }
}

// Completes a pivoted-order direction of k components: zeros beyond k,
// parameter order, column scale.
void btrunc(Gan& s, int k, const double* y, double* d) {
  if (k < 0) return;
  for (int j = 0; j < s.n; ++j) d[j] = 0.0;
  for (int i = 0; i < k; ++i) d[s.perm[i]] = y[i];
  if (s.colscale)
    for (int j = 0; j < s.n; ++j) d[j] *= s.colscl[j];
}

// Gauss-Newton direction over the first *dim pivoted columns into dir, J d
// into jd; pred the squared norm of c over them.
void gndunc(Gan& s, int* dim) {
  NlpProblem* p = s.p;
  const int m = s.m, n = s.n;
  for (int i = 0; i < m; ++i) s.c[i] = -p->fvec[i];
  apply_qt(s, n, s.c.data());
  int k = *dim;
  double pr = 0.0;
  for (int i = 0; i < k; ++i) pr += s.c[i] * s.c[i];
  s.pred = pr;
  for (int i = 0; i < k && i < m; ++i)
    if (s.J(i, i) == 0.0) {
      k = i;
      break;
    }
  *dim = k;
  double* y = s.work2.data();
  rsolve(s, k, s.c.data(), y);
  btrunc(s, k, y, p->dir);
  std::copy(s.c.begin(), s.c.begin() + std::min(k, m), s.jd.begin());
  apply_q(s, k, s.jd.data());
}

// Forward-difference Jacobian into jac: 0, or -1 when an evaluation failed.
int jacdif(Gan& s) {
  NlpProblem* p = s.p;
  const int m = s.m, n = s.n;
  std::vector<double> r0(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) r0[i] = p->fvec[i];
  const double f0 = p->f;
  int rc = 0;
  for (int j = 0; j < n && rc == 0; ++j) {
    const double xj = p->x[j];
    const double hj = kDirFac * std::max(std::fabs(xj), 1.0);
    p->x[j] = xj + hj;
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) rc = -1;
    else
      for (int i = 0; i < m; ++i) s.J(i, j) = (p->fvec[i] - r0[i]) / hj;
    p->x[j] = xj;
  }
  std::copy(r0.begin(), r0.end(), p->fvec);
  p->f = f0;
  return rc;
}

// Jacobian, gradient J'r, pivoted QR, pseudo-rank and the full
// Gauss-Newton direction: 0, -1 the objective failed, -2 the difference
// Jacobian failed.
int soliuc(Gan& s, int* rank, double* pred, double* cfree) {
  NlpProblem* p = s.p;
  const int m = s.m, n = s.n;
  s.released = false;
  if (p->conneedf != 0 && p->evalkind > 1) {
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) return -1;
  }
  p->evalkind = 2;
  bool have = false;
  if (p->jacfn != nullptr && p->jacfn(p) == 0 && p->evalfail == 0.0) {
    // The store's columns straight into the factor's columns; the first
    // and last nonzero row of each.
    jac_columns(p, s.jac.data());
    for (int j = 0; j < n; ++j) {
      const double* cj = s.col(j);
      int lo = 0, hi = m - 1;
      while (lo < m && cj[lo] == 0.0) ++lo;
      while (hi >= lo && cj[hi] == 0.0) --hi;
      s.clo[j] = lo, s.chi[j] = lo == m ? -1 : hi;
    }
    have = true;
  }
  s.jac_called = have;
  p->evalfail = 0.0;
  if (!have) {
    if (jacdif(s) != 0) return -2;
    for (int j = 0; j < n; ++j) {
      const double* cj = s.col(j);
      int lo = 0, hi = m - 1;
      while (lo < m && cj[lo] == 0.0) ++lo;
      while (hi >= lo && cj[hi] == 0.0) --hi;
      s.clo[j] = lo, s.chi[j] = hi;
    }
  }
  // Gradient J'r (the exact gradient of f for this Jacobian).
  // Each column's terms from its first to its last nonzero row.
  auto span = [&](int j) { return std::max(0, s.chi[j] + 1 - s.clo[j]); };
  for (int j = 0; j < n; ++j) p->grad[j] = sdot(span(j), s.col(j) + s.clo[j], p->fvec + s.clo[j]);
  znlpgmx(p, 0, nullptr);
  double rel = 0.0;
  for (int j = 0; j < n; ++j) {
    double* cj = s.col(j) + s.clo[j];
    const double cn = std::sqrt(sdot(span(j), cj, cj));
    s.colscl[j] = 1.0;
    if (s.colscale) {
      s.colscl[j] = cn > 0.0 ? 1.0 / cn : 1.0;
      for (int i = 0; i < span(j); ++i) cj[i] *= s.colscl[j];
    }
    const double q = std::fabs(p->f) * cn * cn;
    const double gj = std::fabs(p->grad[j]);
    if (cn > 0.0) rel = std::max(rel, q > kTiny ? gj / std::sqrt(q) : (gj > 0.0 ? kDblMax : 0.0));
  }
  p->relgrad = rel;
  // Pivoted QR with the parameters held at a bound kept out of the
  // pivoting (last columns); the pseudo-rank over the free ones.
  auto factorize = [&]() {
    int mark = -n;
    for (int j = n - 1; j >= 0; --j) s.perm[j] = (s.bounds && p->bstat[j] != 0) ? mark++ : 0;
    s.hiw = s.chi;
    qr_pivoted(m, n, s.perm.data(), kDblMin, s.jac.data(), s.rdiag.data(), s.work.data(), s.hiw.data(), s.rf);
    s.nfree = n - (s.bounds ? p->nactb : 0);
    const double tau = std::sqrt(static_cast<double>(n)) * p->singular * std::fabs(s.rdiag[0]);
    int r = 0;
    while (r < s.nfree && r < m && std::fabs(s.rdiag[r]) > tau) ++r;
    return r;
  };
  // The new direction's pred is handed out; s.pred keeps the one of the
  // step just taken until the step is accepted.
  const double keep = s.pred;
  const std::vector<double> J0 = (s.bounds && p->nactb > 0) ? s.jac : std::vector<double>();
  int r = factorize();
  gndunc(s, &r);
  double pr = s.pred;
  // Release of a bound: the free parameter count is full rank and freeing
  // a parameter raises the predicted decrease by more than 10 %, with the
  // step leaving its bound.
  if (s.bounds && p->nactb > 0 && r == s.nfree) {
    int best = -1;
    double bestpred = 1.1 * pr;
    for (int j = 0; j < n; ++j) {
      const int st = p->bstat[j];
      if (st != 1 && st != -1) continue;
      if (!(p->lower[j] * 1.0000000105367122 < p->upper[j])) continue;
      p->bstat[j] = 0, p->nactb -= 1;
      s.jac = J0;
      int r2 = factorize();
      gndunc(s, &r2);
      if (r2 == s.nfree && s.pred > bestpred && st * p->dir[j] > 0.0) best = j, bestpred = s.pred;
      p->bstat[j] = st, p->nactb += 1;
    }
    if (best >= 0) {
      s.relstat = p->bstat[best];
      p->bstat[best] = 0, p->nactb -= 1;
      s.released = true;
    }
    s.jac = J0;
    r = factorize();
    gndunc(s, &r);
    pr = s.pred;
  }
  s.pred = keep;
  *rank = r;
  *pred = pr;
  const int nfree = s.nfree;
  double cf = 0.0;
  for (int i = 0; i < std::min(nfree, m); ++i) cf += s.c[i] * s.c[i];
  *cfree = std::sqrt(cf);
  // cdim: c over one or two columns fewer than the last direction used.
  if (s.h.method[0] == 1 || s.h.method[0] == -1) {
    int k = s.h.dim[0] - (s.h.prevstep[0] == s.h.steplim[0] ? 2 : 1);
    k = std::max(1, std::min(k, std::min(nfree, m)));
    double cd = 0.0;
    for (int i = 0; i < k; ++i) cd += s.c[i] * s.c[i];
    s.cdim = std::sqrt(cd);
  } else {
    s.cdim = *cfree;
  }
  return 0;
}

// The second-derivative term sum_l w_l H_l from the Jacobian callback: its
// column j is the derivative of J(x)'w along x_j, by forward differences
// of J'w against the gradient J(x)'r already formed at x (w = r), so n
// Jacobian calls instead of 2n(n+1) residual evaluations. Symmetrized.
// False (nothing changed but H) when a Jacobian call failed; the residual
// differences then take over.
bool hesse_jac(Gan& s, const double* w, double* H) {
  NlpProblem* p = s.p;
  const int n = s.n, m = s.m;
  std::vector<double> Jh(static_cast<size_t>(m) * n), S(static_cast<size_t>(n) * n);
  const std::vector<double> g0(p->grad, p->grad + n);
  // The Jacobian store holds J(x) from this iteration's call; it is put
  // back afterwards, so that readers of the store see the Jacobian at x.
  std::vector<double> J0(static_cast<size_t>(m) * n);
  znlpjrd(p, J0.data());
  bool ok = true;
  for (int j = 0; j < n && ok; ++j) {
    const double xj = p->x[j];
    const double hj = kDirFac * std::max(std::fabs(xj), 1.0);
    p->x[j] = xj + hj;
    p->evalkind = 2;
    ok = p->jacfn(p) == 0 && p->evalfail == 0.0;
    p->x[j] = xj;
    if (!ok) break;
    znlpjrd(p, Jh.data());
    for (int a = 0; a < n; ++a) {
      double g = 0.0;
      for (int l = 0; l < m; ++l) g += Jh[static_cast<size_t>(l) * n + a] * w[l];
      S[static_cast<size_t>(a) * n + j] = (g - g0[a]) / hj;
    }
  }
  p->evalfail = 0.0;
  for (int j = 0; j < n; ++j) znlpjwt(p, 1, j, n, J0.data() + j);
  if (!ok) return false;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      const size_t ij = static_cast<size_t>(i) * n + j, ji = static_cast<size_t>(j) * n + i;
      H[static_cast<size_t>(i) * (i + 1) / 2 + j] = 0.5 * (S[ij] + S[ji]);
    }
  return true;
}

// Second-derivative term sum_l w_l H_l of the residuals by central
// differences into the packed lower triangle H: 0, or -11 when an
// evaluation failed.
int hesse(Gan& s, const double* w, double* H) {
  NlpProblem* p = s.p;
  const int n = s.n, m = s.m;
  if (s.jac_called && hesse_jac(s, w, H)) return 0;
  std::vector<double> hs(n), acc(m);
  for (int i = 0; i < n; ++i) hs[i] = kHesse * std::max(std::fabs(p->x[i]), 1.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      std::fill(acc.begin(), acc.end(), 0.0);
      const double xi = p->x[i], xj = p->x[j];
      const int sg[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
      for (int k = 0; k < 4; ++k) {
        p->x[i] = xi + sg[k][0] * hs[i];
        p->x[j] = (i == j ? p->x[i] : xj) + sg[k][1] * hs[j];
        p->evalkind = 1;
        const bool ok = p->objfn(p) == 0 && p->evalfail == 0.0;
        p->x[i] = xi, p->x[j] = xj;
        if (!ok) return -11;
        const double sign = (k == 1 || k == 2) ? -1.0 : 1.0;
        for (int l = 0; l < m; ++l) acc[l] += sign * p->fvec[l];
      }
      double v = 0.0;
      for (int l = 0; l < m; ++l) v += acc[l] / (4.0 * hs[i] * hs[j]) * w[l];
      H[static_cast<size_t>(i) * (i + 1) / 2 + j] = v;
    }
  return 0;
}

// Cholesky factor of the packed lower triangle A in place; false when a
// pivot is not above tol times the largest diagonal element.
bool chol(int n, double tol, double* A) {
  double big = 0.0;
  for (int i = 0; i < n; ++i) big = std::max(big, std::fabs(A[static_cast<size_t>(i) * (i + 3) / 2]));
  auto a = [A](int i, int j) -> double& { return A[static_cast<size_t>(i) * (i + 1) / 2 + j]; };
  for (int j = 0; j < n; ++j) {
    double d = a(j, j);
    for (int k = 0; k < j; ++k) d -= a(j, k) * a(j, k);
    if (!(d > tol * big) || !(d > 0.0)) return false;
    d = std::sqrt(d);
    a(j, j) = d;
    for (int i = j + 1; i < n; ++i) {
      double v = a(i, j);
      for (int k = 0; k < j; ++k) v -= a(i, k) * a(j, k);
      a(i, j) = v / d;
    }
  }
  return true;
}

// The second-derivative direction: (R'R + S + ridge I) d = -R'Q'r over the
// free pivoted columns. 0, or -3 when the ridge grows past 2^30, -11 when an
// evaluation failed.
int second_derivative(Gan& s) {
  NlpProblem* p = s.p;
  const int n = s.n, m = s.m;
  const int k = std::min(s.nfree, m);
  std::vector<double> c(p->fvec, p->fvec + m), g(n, 0.0);
  apply_qt(s, k, c.data());
  // g = R'c and M = R'R (pivoted order, packed).
  auto R = [&](int i, int j) { return i == j ? s.rdiag[i] : (i < j ? s.J(i, j) : 0.0); };
  for (int j = 0; j < k; ++j)
    for (int i = 0; i <= j; ++i) g[j] += R(i, j) * c[i];
  const size_t nn = static_cast<size_t>(n) * (n + 1) / 2;
  std::vector<double> M(nn, 0.0), S(nn, 0.0), H(nn);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j) {
      double v = 0.0;
      for (int l = 0; l <= j; ++l) v += R(l, i) * R(l, j);
      M[static_cast<size_t>(i) * (i + 1) / 2 + j] = v;
    }
  std::vector<double> r(p->fvec, p->fvec + m);
  const double f = p->f;
  const int rc = hesse(s, r.data(), S.data());
  std::copy(r.begin(), r.end(), p->fvec);
  p->f = f;
  if (rc < -10) return rc;
  auto sp = [&](int a, int b) {
    if (a < b) std::swap(a, b);
    return S[static_cast<size_t>(a) * (a + 1) / 2 + b];
  };
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j) {
      const int a = s.perm[i], b = s.perm[j];
      double v = sp(a, b);
      if (s.colscale) v *= s.colscl[a] * s.colscl[b];
      M[static_cast<size_t>(i) * (i + 1) / 2 + j] += v;
    }
  for (;;) {
    H = M;
    for (int i = 0; i < k; ++i) H[static_cast<size_t>(i) * (i + 3) / 2] += p->ridge;
    if (chol(k, p->singular * p->singular, H.data())) break;
    p->ridge = p->ridge == 0.0 ? 0.03125 : 4.0 * p->ridge;
    if (!(p->ridge < 1073741824.0)) return -3;
  }
  auto L = [&](int i, int j) { return H[static_cast<size_t>(i) * (i + 1) / 2 + j]; };
  std::vector<double> y(n, 0.0);
  for (int i = 0; i < k; ++i) {
    double v = -g[i];
    for (int j = 0; j < i; ++j) v -= L(i, j) * y[j];
    y[i] = v / L(i, i);
  }
  for (int i = k - 1; i >= 0; --i) {
    double v = y[i];
    for (int j = i + 1; j < k; ++j) v -= L(j, i) * y[j];
    y[i] = v / L(i, i);
  }
  btrunc(s, k, y.data(), p->dir);
  s.method = -2;
  s.dim = -k;
  s.dnorm = norm(n, p->dir);
  s.restart = 0;
  return 0;
}

// Choice of the subspace dimension for a reduced Gauss-Newton direction.
int choose_dim(Gan& s) {
  const int k = s.dim;
  if (s.restart != 0) {
    const double d = s.f - s.ftrial;
    if (s.nrest <= 1 || d > s.bestred) s.bestred = d, s.bestdim = s.trialdim;
    if (s.trialdim <= 1) {
      s.trialdim = 0;
      return std::max(s.bestdim, 1);
    }
    return s.trialdim - 1;
  }
  if (k <= 1) return k;
  std::vector<double> P(k + 1, 0.0), S(k + 1, 0.0);
  double pc = 0.0, sc = 0.0;
  for (int j = 1; j <= k; ++j) {
    const double cj = s.c[j - 1];
    pc += cj * cj;
    const double rj = s.rdiag[j - 1];
    const double sj = s.colscale ? s.colscl[s.perm[j - 1]] : 1.0;
    const double t = rj != 0.0 ? cj / rj * sj : 0.0;
    sc += t * t;
    P[j] = std::sqrt(pc), S[j] = std::sqrt(sc);
  }
  const double b = P[k], a = S[k];
  int sm = k;
  for (int j = 1; j <= k; ++j)
    if (P[j] > 0.1 * b) {
      sm = j;
      break;
    }
  if (s.method == 1) {
    for (int d = k - 1; d >= sm; --d)
      if (S[d + 1] < 0.2 * a && P[d + 1] > 0.5 * b) return d;
    return std::max(sm, k - 1);
  }
  const double dec = s.h.f2[0] - s.f2;
  const int e = std::max(1, std::min(std::abs(s.dim), k));
  if (dec >= 0.0) {
    const double q = std::sqrt(dec);
    if (s.h.prevstep[0] < 0.2 && q <= 0.3 * std::sqrt(s.h.pred[0]) && q <= 0.1 * s.h.cfree[0] && e > 1 &&
        P[e - 1] > 0.1 * b)
      return e - 1;
  }
  if (e >= k) return e;
  if (P[e] > 0.7 * b && 2.0 * S[e] < S[e + 1]) return e;
  for (int j = e + 1; j <= k; ++j)
    if (P[j] > 0.7 * b) return j;
  return k;
}

// Choice of the direction: 0, or the failure of the second-derivative step.
int analuc(Gan& s) {
  const double B = s.cfree, A = s.h.cfree[0], rn = std::sqrt(s.f2), D = s.cdim;
  const int m0 = s.method, mm = s.h.method[1];
  const bool sd0 = m0 == 2 || m0 == -2, sdm = mm == 2 || mm == -2;
  int choice;
  if (sd0 && s.restart != 0) {
    s.h.method[0] = m0;
    choice = 1;
  } else if (s.restart == 0 && (s.p->iters == 0.0 || s.released)) {
    choice = 1;
  } else if (sd0) {
    choice = -2;
  } else if (s.restart == 0 && m0 == 1) {
    const double a = std::min(1.0, s.h.steplim[0]);
    if (s.h.f2[0] - s.f2 > 0.1 * a * (2.0 - a) * s.h.pred[0] && rn < 4.0 * B) choice = 1;
    else if (B < 0.5 * A) choice = 1;
    else if (rn <= 10.0 * B || sdm) choice = -1;
    else choice = -2;
  } else {
    choice = -1;
    if (!sdm) {
      if (s.restart == 0) {
        if (s.h.prevstep[0] < 0.016 * s.h.steplim[0] && D < 0.1 * B) choice = -2;
      } else if (D < 0.1 * B) {
        choice = -2;
      }
    }
  }
  if (choice == 1) {
    s.method = 1;
  } else if (choice == -1) {
    int d = choose_dim(s);
    d = std::max(0, std::min(d, std::min(s.nfree, s.m)));
    gndunc(s, &d);
    s.dnorm = norm(s.n, s.p->dir);
    s.method = d == s.dim ? 1 : -1;
    s.dim = d;
  } else {
    const int rc = second_derivative(s);
    if (rc != 0) return rc;
  }
  s.restart = 0;
  return 0;
}

// The step along dir: 0, -11 an evaluation failed, -12 the line search
// failed.
int stepuc(Gan& s) {
  NlpProblem* p = s.p;
  const int n = s.n, m = s.m;
  // Largest feasible step along dir, at most 3.
  double alpha = 3.0;
  if (s.bounds) {
    for (int j = 0; j < n; ++j) {
      if (p->bstat[j] != 0) continue;
      const double d = p->dir[j], lb = p->lower[j], ub = p->upper[j], xj = p->x[j];
      if (ub < kDblMax && d > 0.0 && ub - xj <= alpha * d) alpha = (ub - xj) / d;
      else if (lb > -kDblMax && d < 0.0 && xj - lb <= -alpha * d) alpha = (lb - xj) / d;
    }
  }
  p->steplim = alpha;
  std::copy(p->x, p->x + n, p->x0);
  std::copy(p->grad, p->grad + n, p->nwork);
  p->fdrv = s.f;
  p->f = s.f;
  double slope = 0.0;
  for (int i = 0; i < n; ++i) slope += p->grad[i] * p->dir[i];
  p->tstate1 = -slope;
  if (s.method == -2 || s.method == 2) {
    p->prevstep = std::min(1.0, p->steplim);
    for (int i = 0; i < n; ++i) p->x[i] = p->x0[i] + p->prevstep * p->dir[i];
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) return -11;
  } else {
    int rc = -1;
    if (p->lis == 11 || p->lsfn == nullptr) {
      std::copy(p->fvec, p->fvec + m, p->lsqwork);
      std::copy(s.jd.begin(), s.jd.end(), p->lsqwork + m);
      rc = znlpl11(p);
      if (rc != 0) p->f = s.f;
    }
    if (rc != 0 && p->lsfn != nullptr) {
      rc = p->lsfn(p);
      // The generic searches leave x at the accepted point; its residuals
      // are needed for the next Jacobian.
      if (rc == 0) {
        p->evalkind = 1;
        if (p->objfn(p) != 0 || p->evalfail != 0.0) return -11;
      }
    }
    // A search that ends above the start (by rounding) has not made a step.
    if (rc == 0 && p->f > s.f) rc = -1;
    if (rc != 0) {
      std::copy(p->x0, p->x0 + n, p->x);
      p->f = s.f;
      return -12;
    }
  }
  // A direction over a lowered pseudo-rank that brings no decrease has
  // stalled on a rank-deficient Jacobian: a failed step, not a minimum.
  if (s.dim >= 0 && s.dim < s.nfree && !(p->f < s.f - 2.0 * kEps * std::fabs(s.f))) {
    std::copy(p->x0, p->x0 + n, p->x);
    p->f = s.f;
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) return -11;
    return -12;
  }
  // A point within 0.001 of a bound is placed on it; the bound becomes
  // active.
  if (s.bounds) {
    bool moved = false;
    for (int j = 0; j < n; ++j) {
      if (p->bstat[j] != 0) continue;
      if (p->lower[j] > -kDblMax && p->x[j] < p->lower[j] + 0.001) {
        p->x[j] = p->lower[j], p->bstat[j] = 1, p->nactb += 1, moved = true;
      } else if (p->upper[j] < kDblMax && p->x[j] > p->upper[j] - 0.001) {
        p->x[j] = p->upper[j], p->bstat[j] = -1, p->nactb += 1, moved = true;
      }
    }
    if (moved) {
      p->evalkind = 1;
      if (p->objfn(p) != 0 || p->evalfail != 0.0) return -11;
    }
  }
  double sn = 0.0;
  for (int i = 0; i < n; ++i) sn += (p->x[i] - p->x0[i]) * (p->x[i] - p->x0[i]);
  s.stepnorm = std::sqrt(sn);
  s.f = p->f;
  p->fexpdec = p->fdrv - p->f;
  return 0;
}

// Acceptance of the step: the code c, or 0 after a rejected step (x back
// at the iteration's start), -11 when its re-evaluation failed.
int evreuc(Gan& s, int c) {
  NlpProblem* p = s.p;
  s.restart = 0;
  if (s.trialdim != 0 && c != -1 && c != -3) {
    if (c == -2 && p->prevstep <= p->steplim / 3000.0) s.restart = 1;
    else if (s.cfreenew >= s.cfree && (s.method == 2 || s.method == -2)) s.restart = 1;
  }
  if (s.restart != 0) {
    ++s.nrest;
    s.trialdim = s.dim;
    s.ftrial = s.f;
    std::copy(p->x0, p->x0 + s.n, p->x);
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) return -11;
    s.f = p->f;
    p->prevstep = s.h.prevstep[0];
    p->steplim = s.h.steplim[0];
    return 0;
  }
  p->iters += 1.0, p->iter += 1;
  s.nrest = 0;
  s.trialdim = s.dim;
  History& h = s.h;
  h.method[1] = h.method[0], h.dim[1] = h.dim[0], h.cfree[1] = h.cfree[0], h.pred[1] = h.pred[0];
  h.f2[1] = h.f2[0], h.dnorm[1] = h.dnorm[0], h.prevstep[1] = h.prevstep[0], h.steplim[1] = h.steplim[0];
  h.method[0] = s.method, h.dim[0] = s.dim, h.cfree[0] = s.cfree, h.pred[0] = s.pred, h.f2[0] = s.f2;
  h.dnorm[0] = s.dnorm, h.prevstep[0] = p->prevstep, h.steplim[0] = p->steplim;
  return c;
}

// The technique's own stop test: negative stops.
int termuc(Gan& s, int c) {
  NlpProblem* p = s.p;
  int r = 0;
  if (s.restart == 0 && !s.released) {
    if ((s.h.method[0] != -1 || s.dirfac > 0.25) && (c >= 0 || c == -2) &&
        (s.pred <= s.f2 * p->fconv * p->fconv || s.f2 <= p->absfconv || s.stepnorm <= s.xnorm * p->xconv ||
         s.dirfac > 0.25 || c == -2)) {
      bool pulls = false;
      for (int j = 0; s.bounds && j < s.n; ++j)
        if ((p->bstat[j] == 1 || p->bstat[j] == -1) && std::fabs(p->grad[j]) >= 0.001 && p->bstat[j] * p->grad[j] < 0.0)
          pulls = true;
      if (!pulls) return 1;
    }
    if (p->nfcall > p->maxfunc || p->iters > p->maxiter) r = -2;
  }
  if (c == -1) r = -6;
  else if (c >= -5 && c <= -3) r = c;
  return r;
}

// Report to the termination test. The GCONV measure is the decrease that
// the Gauss-Newton direction at the current point predicts (over all free
// columns when the pseudo-rank is lowered): a step that ends at the minimum
// is recognized at once, instead of after one more step whose decrease the
// line search cannot verify below the rounding of f.
int outuc(Gan& s, int code) {
  NlpProblem* p = s.p;
  p->tstate1 = s.pred;
  if (s.dim >= 0 && s.dim < std::min(s.nfree, s.m)) p->tstate1 = std::max(p->tstate1, s.cfree * s.cfree);
  p->hessmod = s.h.method[0] < 0 ? 1 : 0;
  p->f = s.f;
  p->fdrv = p->iters == 0.0 ? s.f : 0.5 * s.h.f2[0];
  // The test sets the measure against f at the iteration's start; this one
  // belongs to the current f.
  if (p->fdrv != s.f) p->tstate1 = s.f > kTiny ? p->tstate1 * (std::fabs(p->fdrv) / s.f) : kDblMax;
  return p->termfn(p, code);
}

}  // namespace

extern "C" int znlpgan(NlpProblem* p) {
  const int n = p->n, m = p->nfun;
  if (p->lincon != 0 || p->nlcon != 0 || m < 1) return kNlpTechFail7;
  Gan s{p, n, m};
  s.bounds = p->bounds != 0 && p->bstat != nullptr;
  s.nfree = n;
  if (s.bounds) {
    // Into the box; the bounds the point sits on become active.
    for (int j = 0; j < n; ++j) p->x[j] = std::min(std::max(p->x[j], p->lower[j]), p->upper[j]);
    for (int j = 0; j < n; ++j) p->bstat[j] = 0;
    act_add_bounds(p);
    int cnt = 0;
    for (int j = 0; j < n; ++j) cnt += p->bstat[j] != 0;
    p->nactb = cnt;
    if (cnt == n) return kNlpAllFixed;
    s.nfree = n - cnt;
  }
  s.jac.assign(static_cast<size_t>(m) * n, 0.0);
  s.rdiag.assign(n, 0.0), s.colscl.assign(n, 1.0), s.perm.assign(n, 0), s.work.assign(n, 0.0), s.work2.assign(n, 0.0);
  s.clo.assign(n, 0), s.chi.assign(n, m - 1);
  s.jd.assign(m, 0.0), s.c.assign(std::max(m, n), 0.0);
  s.colscale = p->hescal != 0;
  if (!(p->instep > 0.0) || p->instep > 1.0) p->instep = 1.0;
  if (p->lsprecision <= 0.0) p->lsprecision = 0.1;
  p->nlsrch = 0, p->nfcall = 0, p->ngcall = 0, p->nhcall = 0, p->iters = 0.0, p->iter = 0, p->nrestart = 0;
  p->ridge = 0.0;
  std::copy(p->x, p->x + n, p->x0);
  s.trialdim = std::max(n, 1);
  s.h.dim[0] = s.h.dim[1] = std::max(n, 1);
  s.stepnorm = 2.0 * p->xconv * norm(n, p->x);

  enum class Go { Eval, Restart, Iter, Term, Fail, End };
  Go go = Go::Eval;
  int code = 0, result = 0;
  bool reported = false;
  for (;;) {
    switch (go) {
      case Go::Eval: {
        p->evalkind = 1;
        if (p->objfn(p) != 0 || p->evalfail != 0.0) {
          go = Go::Fail;
          break;
        }
        s.f = p->f;
        s.h.f2[0] = s.h.f2[1] = 2.0 * s.f;
        if (p->lsq != 0 && (is_missing(p->fexpdec) || p->fexpdec <= 0.0)) p->fexpdec = std::fabs(p->f / 20.0);
        go = Go::Restart;
        break;
      }
      case Go::Restart: {
        p->prevstep = p->instep;
        p->iterrst = p->iter;
        if (p->iters != 0.0) p->nrestart += 1;
        p->fdrv = p->f;
        p->ridge = 0.0;
        const int rc = soliuc(s, &s.dim, &s.pred, &s.cfree);
        if (rc == -1) {
          go = Go::Fail;
          break;
        }
        s.dnorm = norm(n, p->dir);
        go = Go::Iter;
        if (!reported) {
          reported = true;
          const int r = outuc(s, 10);
          if (r == kNlpMoved) {
            std::copy(p->x, p->x + n, p->x0);
            go = Go::Restart;
          } else if (r != 0) {
            return r;
          }
        }
        break;
      }
      case Go::Iter: {
        s.xnorm = norm(n, p->x);
        s.dnorm = norm(n, p->dir);
        s.f2 = 2.0 * s.f;
        s.dirfac = kDirFac / (s.dnorm + kEps);
        code = 0;
        go = Go::Term;
        break;
      }
      case Go::Term: {
        if (termuc(s, code) < 0) {
          const int r = outuc(s, -5);
          if (r == kNlpMoved) go = Go::Restart;
          else return r;
          break;
        }
        code = analuc(s);
        if (code <= -3) {
          if (code < -10) {
            result = code;
            go = Go::Fail;
          }
          break;  // back to the stop test with the code
        }
        std::copy(p->x, p->x + n, p->x0);
        int rc = stepuc(s);
        const double model = (s.dim >= 0 && s.dim < std::min(s.nfree, m)) ? std::max(s.pred, s.cfree * s.cfree) : s.pred;
        if (rc == -12 && model <= 8.0 * kEps * s.f2) {
          // The Gauss-Newton model predicts a decrease below the rounding
          // of f: the point is reported as it is (with the model's
          // measure) instead of as a failed step.
          p->evalkind = 1;
          if (p->objfn(p) != 0 || p->evalfail != 0.0) {
            go = Go::Fail;
            break;
          }
          s.f = p->f;
          // x has not moved: the criteria on the change of x must not
          // read that as convergence.
          const double xc = p->xconv, axc = p->absxconv;
          p->xconv = -1.0, p->absxconv = -1.0;
          const int r = outuc(s, 1);
          p->xconv = xc, p->absxconv = axc;
          if (r == kNlpMoved) go = Go::Restart;
          else if (r == 0) go = Go::Fail;
          else return r;
          break;
        }
        if (rc < -10) {
          go = Go::Fail;
          break;
        }
        int ndim = 0;
        double npred = 0.0, ncfree = 0.0;
        const int jc = soliuc(s, &ndim, &npred, &ncfree);
        s.cfreenew = ncfree;
        rc = evreuc(s, jc);
        if (rc < -10) {
          go = Go::Fail;
          break;
        }
        if (s.restart != 0) {
          go = Go::Restart;
          break;
        }
        s.pred = npred, s.cfree = ncfree, s.dim = ndim;
        if (p->ridge > 0.0) {
          p->ridge *= 0.5;
          if (p->ridge < s.ridge_floor) p->ridge = 0.0, s.ridge_floor *= 0.25;
        }
        const int r = outuc(s, 1);
        if (r == kNlpMoved) go = Go::Restart;
        else if (r == 0) go = Go::Iter;
        else return r;
        break;
      }
      case Go::Fail: {
        (void)result;
        const int r = outuc(s, -5);
        if (r == kNlpMoved) {
          go = Go::Restart;
          break;
        }
        return r;
      }
      case Go::End:
        return code;
    }
  }
}
