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

extern "C" int znlpfel(NlpProblem* p) {
  const int n = p->n;
  const bool lin = p->lincon != 0 && p->nlc > 0 && p->lcrowfn != nullptr;
  // Rows: the linear constraints (equalities first, as stored), then the
  // present bounds.
  std::vector<double> C, b;
  std::vector<double> row(n);
  if (lin)
    for (int i = 0; i < p->nlc; ++i) {
      p->lcrowfn(p->lswork, i, row.data());
      C.insert(C.end(), row.begin(), row.end());
      b.push_back(p->lcrhs[i]);
    }
  for (int i = 0; i < n && p->bounds != 0; ++i) {
    if (p->lower[i] > -kDblMax) {
      std::fill(row.begin(), row.end(), 0.0);
      row[i] = 1.0;
      C.insert(C.end(), row.begin(), row.end());
      b.push_back(p->lower[i]);
    }
    if (p->upper[i] < kDblMax) {
      std::fill(row.begin(), row.end(), 0.0);
      row[i] = -1.0;
      C.insert(C.end(), row.begin(), row.end());
      b.push_back(-p->upper[i]);
    }
  }
  const int m = static_cast<int>(b.size());
  double tol = std::max(p->lceps, kTiny);
  for (int k = 0; k < p->lcepsexp; ++k) tol *= 10.0;
  bool feasible = true;
  for (int j = 0; j < m && feasible; ++j) {
    double s = -b[j];
    for (int i = 0; i < n; ++i) s += C[static_cast<size_t>(j) * n + i] * p->x[i];
    const double t = tol * (1.0 + std::fabs(b[j]));
    if ((lin && j < p->nlceq) ? std::fabs(s) > t : s < -t) feasible = false;
  }
  if (feasible) return 0;
  // The projection: G = I, a = -x.
  std::vector<double> G(static_cast<size_t>(n) * n, 0.0), a(n), x(n);
  for (int i = 0; i < n; ++i) G[static_cast<size_t>(i) * n + i] = 1.0, a[i] = -p->x[i];
  const int rc = znlpqpd(n, m, lin ? p->nlceq : 0, G.data(), a.data(), C.data(), b.data(), 0.01 * tol, x.data(),
                         nullptr, nullptr);
  if (rc != 0) return -1;
  // Bounds exactly, against rounding.
  for (int i = 0; i < n && p->bounds != 0; ++i) x[i] = std::min(std::max(x[i], p->lower[i]), p->upper[i]);
  std::copy(x.begin(), x.end(), p->x);
  return 1;
}
