// The dual active-set quadratic subproblem and the feasible start (see
// znlplcq.h). Every step solves the KKT system of the current active set
// afresh with a dense LU factor: the problems here are small and the
// subproblem runs once per call.
#include "nlp/znlplcq.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "nlp/nlpint.h"
#include "numeric/zludec.h"

using namespace nlp;

namespace {

constexpr double kInfStep = std::numeric_limits<double>::infinity();

struct Qp {
  int n, m, meq;
  const double *G, *a, *C, *b;
  std::vector<double> sign;  // -1 for an equality taken with the opposite sign
  std::vector<int> A;        // active rows, in order of entry
  std::vector<double> u;     // their multipliers

  double row_dot(int j, const double* x) const {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += C[static_cast<size_t>(j) * n + i] * x[i];
    return sign[j] * s;
  }
  double slack(int j, const double* x) const { return row_dot(j, x) - sign[j] * b[j]; }

  // Solves [G, -C_A'; C_A, 0] [z; du] = [rhs; rhs2]; false when singular.
  bool kkt(const double* rhs, const double* rhs2, double* z, double* du) const {
    const int q = static_cast<int>(A.size()), N = n + q;
    std::vector<double> K(static_cast<size_t>(N) * N, 0.0), work(N);
    std::vector<int> piv(N);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) K[static_cast<size_t>(i) * N + j] = G[static_cast<size_t>(i) * n + j];
    for (int k = 0; k < q; ++k)
      for (int i = 0; i < n; ++i) {
        const double c = sign[A[k]] * C[static_cast<size_t>(A[k]) * n + i];
        K[static_cast<size_t>(i) * N + n + k] = -c;
        K[static_cast<size_t>(n + k) * N + i] = c;
      }
    DetInfo det{};
    if (zludec(N, N, 0.0, &det, K.data(), piv.data()) != 0) return false;
    if (zluinv(N, N, K.data(), piv.data(), work.data()) != 0) return false;
    for (int i = 0; i < N; ++i) {
      double s = 0.0;
      for (int j = 0; j < N; ++j) s += K[static_cast<size_t>(i) * N + j] * (j < n ? rhs[j] : (rhs2 ? rhs2[j - n] : 0.0));
      if (i < n) z[i] = s;
      else du[i - n] = s;
    }
    return true;
  }
};

}  // namespace

extern "C" int znlpqpd(int n, int m, int meq, const double* G, const double* a, const double* C, const double* b,
                       double tol, double* x, double* lam, int* act) {
  Qp q{n, m, meq, G, a, C, b, std::vector<double>(m, 1.0), {}, {}};
  std::vector<double> z(n), du(n + m + 1), cp(n), zero(n, 0.0), na(n);
  for (int i = 0; i < n; ++i) na[i] = -a[i];
  // The unconstrained minimiser; G must be positive definite.
  {
    std::vector<double> L(G, G + static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j <= i; ++j) {
        double s = L[static_cast<size_t>(i) * n + j];
        for (int k = 0; k < j; ++k) s -= L[static_cast<size_t>(i) * n + k] * L[static_cast<size_t>(j) * n + k];
        if (i == j) {
          if (!(s > 0.0)) return 3;
          L[static_cast<size_t>(i) * n + i] = std::sqrt(s);
        } else {
          L[static_cast<size_t>(i) * n + j] = s / L[static_cast<size_t>(j) * n + j];
        }
      }
    }
    if (!q.kkt(na.data(), nullptr, x, du.data())) return 3;
  }
  std::vector<char> in(m, 0);
  const int maxit = 10 * (n + m) + 50;
  int it = 0;
  for (;;) {
    // The next constraint: an equality not yet active, else the most
    // violated inequality.
    int p = -1;
    double worst = 0.0;
    for (int j = 0; j < meq && p < 0; ++j)
      if (!in[j]) p = j;
    if (p < 0)
      for (int j = meq; j < m; ++j) {
        if (in[j]) continue;
        const double s = q.slack(j, x), t = tol * (1.0 + std::fabs(b[j]));
        if (s < -t && s < worst) worst = s, p = j;
      }
    if (p < 0) break;
    if (p < meq) q.sign[p] = q.slack(p, x) > 0.0 ? -1.0 : 1.0;
    for (int i = 0; i < n; ++i) cp[i] = q.sign[p] * C[static_cast<size_t>(p) * n + i];
    double cn = 0.0;
    for (int i = 0; i < n; ++i) cn += cp[i] * cp[i];
    double up = 0.0;
    for (;;) {
      if (++it > maxit) return 2;
      if (!q.kkt(cp.data(), zero.data(), z.data(), du.data())) return 1;
      double cz = 0.0;
      for (int i = 0; i < n; ++i) cz += cp[i] * z[i];
      // Partial step: the first active inequality whose multiplier reaches 0.
      double t1 = kInfStep;
      int l = -1;
      for (size_t k = 0; k < q.A.size(); ++k) {
        if (q.A[k] < meq) continue;
        if (du[k] < -1e-14 * std::max(1.0, std::fabs(q.u[k]))) {
          const double r = q.u[k] / -du[k];
          if (r < t1) t1 = r, l = static_cast<int>(k);
        }
      }
      const double sp = q.slack(p, x);
      if (p < meq && !(cz > 1e-13 * cn) && std::fabs(sp) <= tol * (1.0 + std::fabs(b[p]))) {
        // An equality that depends on the active ones and holds already:
        // they keep it, and it needs no multiplier of its own.
        in[p] = 1;
        break;
      }
      const double t2 = cz > 1e-13 * cn ? std::max(-sp / cz, 0.0) : kInfStep;
      if (t1 == kInfStep && t2 == kInfStep) return 1;
      const double t = std::min(t1, t2);
      if (t2 < kInfStep)
        for (int i = 0; i < n; ++i) x[i] += t * z[i];
      for (size_t k = 0; k < q.A.size(); ++k) q.u[k] += t * du[k];
      up += t;
      if (t2 <= t1) {
        q.A.push_back(p);
        q.u.push_back(up);
        in[p] = 1;
        break;
      }
      in[q.A[l]] = 0;
      q.A.erase(q.A.begin() + l);
      q.u.erase(q.u.begin() + l);
    }
  }
  if (lam != nullptr) std::fill(lam, lam + m, 0.0);
  if (act != nullptr) std::fill(act, act + m, 0);
  for (size_t k = 0; k < q.A.size(); ++k) {
    if (lam != nullptr) lam[q.A[k]] = q.sign[q.A[k]] * q.u[k];
    if (act != nullptr) act[q.A[k]] = 1;
  }
  return 0;
}

// The nearest feasible point, min 0.5 |x - x0|^2 under l <= x <= u and
// A x >= b (the first meq rows equalities), through its dual in the m row
// multipliers only: for multipliers lambda the minimiser over the box is
// x(lambda) = clamp(x0 + A'lambda), and the dual, concave and piecewise
// quadratic, is maximised by a projected Newton method (lambda >= 0 for
// the inequalities; the generalised Hessian A_F A_F' over the parameters
// not clamped, a few m x m systems). Memory m n + m^2: no n x n matrix and
// no rows for the bounds.
extern "C" int znlpfel(NlpProblem* p) {
  const int n = p->n;
  const bool lin = p->lincon != 0 && p->nlc > 0 && p->lcrowfn != nullptr;
  const bool bnd = p->bounds != 0;
  const int m = lin ? p->nlc : 0, meq = lin ? p->nlceq : 0;
  double tol = std::max(p->lceps, kTiny);
  for (int k = 0; k < p->lcepsexp; ++k) tol *= 10.0;
  std::vector<double> A(static_cast<size_t>(m) * n), b(m);
  for (int j = 0; j < m; ++j) {
    p->lcrowfn(p->lswork, j, A.data() + static_cast<size_t>(j) * n);
    b[j] = p->lcrhs[j];
  }
  const std::vector<double> x0(p->x, p->x + n);
  auto lo = [&](int i) { return bnd ? p->lower[i] : -kDblMax; };
  auto up = [&](int i) { return bnd ? p->upper[i] : kDblMax; };
  auto violated = [&](const double* x) {
    for (int i = 0; i < n && bnd; ++i) {
      if (x[i] < lo(i) - tol * (1.0 + std::fabs(lo(i)))) return true;
      if (x[i] > up(i) + tol * (1.0 + std::fabs(up(i)))) return true;
    }
    for (int j = 0; j < m; ++j) {
      double r = -b[j];
      const double* a = A.data() + static_cast<size_t>(j) * n;
      for (int i = 0; i < n; ++i) r += a[i] * x[i];
      const double t = tol * (1.0 + std::fabs(b[j]));
      if (j < meq ? std::fabs(r) > t : r < -t) return true;
    }
    return false;
  };
  if (!violated(p->x)) return 0;
  std::vector<double> lam(m, 0.0), x(n), r(m), free(n);
  // x(lambda), the residuals A x - b and the dual's negative.
  auto primal = [&](const std::vector<double>& l) {
    for (int i = 0; i < n; ++i) x[i] = x0[i];
    for (int j = 0; j < m; ++j) {
      if (l[j] == 0.0) continue;
      const double* a = A.data() + static_cast<size_t>(j) * n;
      for (int i = 0; i < n; ++i) x[i] += l[j] * a[i];
    }
    double q = 0.0;
    for (int i = 0; i < n; ++i) {
      const double v = std::min(std::max(x[i], lo(i)), up(i));
      free[i] = v == x[i] ? 1.0 : 0.0;
      x[i] = v;
      q += (v - x0[i]) * (v - x0[i]);
    }
    double phi = -0.5 * q;
    for (int j = 0; j < m; ++j) {
      double s = -b[j];
      const double* a = A.data() + static_cast<size_t>(j) * n;
      for (int i = 0; i < n; ++i) s += a[i] * x[i];
      r[j] = s;
      phi += l[j] * s;
    }
    return phi;
  };
  double phi = primal(lam);
  std::vector<double> H, d(m), trial(m);
  std::vector<int> set;
  const int maxit = 100 + 20 * m;
  for (int it = 0; it < maxit; ++it) {
    if (!violated(x.data())) {
      std::copy(x.begin(), x.end(), p->x);
      return 1;
    }
    // The multipliers that move: equalities, and inequalities off 0 or
    // whose residual asks to raise them.
    set.clear();
    for (int j = 0; j < m; ++j)
      if (j < meq || lam[j] > 0.0 || r[j] < 0.0) set.push_back(j);
    const int k = static_cast<int>(set.size());
    if (k == 0) break;  // only the bounds are violated: cannot be
    H.assign(static_cast<size_t>(k) * k, 0.0);
    double tr = 0.0;
    for (int s1 = 0; s1 < k; ++s1) {
      const double* a1 = A.data() + static_cast<size_t>(set[s1]) * n;
      for (int s2 = 0; s2 <= s1; ++s2) {
        const double* a2 = A.data() + static_cast<size_t>(set[s2]) * n;
        double h = 0.0;
        for (int i = 0; i < n; ++i) h += free[i] * a1[i] * a2[i];
        H[static_cast<size_t>(s1) * k + s2] = H[static_cast<size_t>(s2) * k + s1] = h;
      }
      tr += H[static_cast<size_t>(s1) * k + s1];
    }
    // Newton step on the moving multipliers: H d = -r (a small ridge keeps
    // dependent rows solvable), by Cholesky.
    const double ridge = 1e-12 * std::max(tr, 1.0);
    for (int s1 = 0; s1 < k; ++s1) H[static_cast<size_t>(s1) * k + s1] += ridge;
    bool ok = true;
    for (int c = 0; c < k && ok; ++c) {
      double v = H[static_cast<size_t>(c) * k + c];
      for (int t = 0; t < c; ++t) v -= H[static_cast<size_t>(c) * k + t] * H[static_cast<size_t>(c) * k + t];
      if (!(v > 0.0)) {
        ok = false;
        break;
      }
      v = std::sqrt(v);
      H[static_cast<size_t>(c) * k + c] = v;
      for (int rr = c + 1; rr < k; ++rr) {
        double w = H[static_cast<size_t>(rr) * k + c];
        for (int t = 0; t < c; ++t) w -= H[static_cast<size_t>(rr) * k + t] * H[static_cast<size_t>(c) * k + t];
        H[static_cast<size_t>(rr) * k + c] = w / v;
      }
    }
    if (!ok) break;
    std::vector<double> z(k);
    for (int s1 = 0; s1 < k; ++s1) {
      double v = -r[set[s1]];
      for (int t = 0; t < s1; ++t) v -= H[static_cast<size_t>(s1) * k + t] * z[t];
      z[s1] = v / H[static_cast<size_t>(s1) * k + s1];
    }
    for (int s1 = k - 1; s1 >= 0; --s1) {
      double v = z[s1];
      for (int t = s1 + 1; t < k; ++t) v -= H[static_cast<size_t>(t) * k + s1] * z[t];
      z[s1] = v / H[static_cast<size_t>(s1) * k + s1];
    }
    std::fill(d.begin(), d.end(), 0.0);
    for (int s1 = 0; s1 < k; ++s1) d[set[s1]] = z[s1];
    // Projected search on the dual's negative (to be decreased).
    double t = 1.0, phinew = phi;
    bool moved = false;
    for (int ls = 0; ls < 60; ++ls, t *= 0.5) {
      for (int j = 0; j < m; ++j) {
        trial[j] = lam[j] + t * d[j];
        if (j >= meq && trial[j] < 0.0) trial[j] = 0.0;
      }
      phinew = primal(trial);
      if (phinew < phi) {
        moved = true;
        break;
      }
    }
    if (!moved) break;
    lam = trial;
    phi = primal(lam);
    double big = 0.0;
    for (double v : lam) big = std::max(big, std::fabs(v));
    if (!(big < 1e15)) break;  // the dual runs away: no feasible point
  }
  return violated(x.data()) ? -1 : (std::copy(x.begin(), x.end(), p->x), 1);
}
