// Sequential quadratic programming with a watchdog (QUANEW with nonlinear
// constraints). Each iteration solves a quadratic subproblem for a
// direction d and multipliers lambda (Powell's relaxation xi makes
// inconsistent linearisations solvable), searches along d on the merit
// function f + sum w_i v_i (v_i the violation of constraint i, w_i its
// penalty weight), and updates the Cholesky factor L of the Hessian
// approximation of the Lagrangian (B = L L') by the damped BFGS (or DFP)
// formula. With VERSION 2 (the default) the watchdog lets the merit value
// rise for a few iterations and goes back to the best point when that does
// not pay. A restoration sub-run of the dual quasi-Newton technique on half
// the squared violations brings a far infeasible point closer to the
// constraints first.
//
// The constraints, in the order of the constraint vector c (c_i >= 0, or
// = 0 for the first meq): nonlinear equalities, linear equalities, fixed
// parameters, nonlinear inequalities, linear inequalities, the other
// finite bounds (lower before upper of each parameter).
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "frame/zprint.h"
#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlplcq.h"
#include "nlp/znlpqnu.h"
#include "nlp/znlpt.h"

using namespace nlp;

namespace {

inline size_t pk(int i, int j) {
  return i >= j ? static_cast<size_t>(i) * (i + 1) / 2 + j : static_cast<size_t>(j) * (j + 1) / 2 + i;
}

double vecnorm(int m, const double* v) {
  double big = 0.0;
  for (int i = 0; i < m; ++i) big = std::max(big, std::fabs(v[i]));
  if (big == 0.0) return 0.0;
  double s = 0.0;
  for (int i = 0; i < m; ++i) s += (v[i] / big) * (v[i] / big);
  return big * std::sqrt(s);
}

enum Kind { kNl, kLin, kFixed, kLower, kUpper };
struct Con {
  Kind kind;
  int index;  // constraint, row or parameter index
};

struct Sqp;
thread_local Sqp* t_sqp = nullptr;

struct Sqp {
  NlpProblem* p;
  int n, m = 0, meq = 0;
  std::vector<Con> con;
  std::vector<double> A;  // the linear rows (nlc x n)
  std::vector<double> c, lam, w, cd, e, cstart, xbest, cbest, d, L, Lsave, row, gl, glold, Bd, work;
  double xi = 1.0;
  int qpstat = 0;
  bool fdjac = false;  // the constraint Jacobian by forward differences only
  // VMCWD's subproblem: d in the fixed box [-1e6, 1e6], which may be active
  // at the solution (the SQP method's box grows with x and ends the step
  // when reached).
  bool fixed_box = false;
  NlpFn objfn, gradfn, conjacfn, confn;

  explicit Sqp(NlpProblem* pp) : p(pp), n(pp->n) {
    objfn = p->objfn, gradfn = p->gradfn, confn = p->confn, conjacfn = p->conjacfn;
    const bool nl = p->nlcon != 0 && p->nnlc > 0;
    const bool lin = p->lincon != 0 && p->nlc > 0 && p->lcrowfn != nullptr;
    const bool bnd = p->bounds != 0;
    if (lin) {
      A.assign(static_cast<size_t>(p->nlc) * n, 0.0);
      for (int r = 0; r < p->nlc; ++r) p->lcrowfn(p->lswork, r, A.data() + static_cast<size_t>(r) * n);
    }
    if (nl)
      for (int k = 0; k < p->nnlceq; ++k) con.push_back({kNl, k});
    if (lin)
      for (int r = 0; r < p->nlceq; ++r) con.push_back({kLin, r});
    if (bnd)
      for (int i = 0; i < n; ++i)
        if (p->lower[i] == p->upper[i]) con.push_back({kFixed, i});
    meq = static_cast<int>(con.size());
    if (nl)
      for (int k = p->nnlceq; k < p->nnlc; ++k) con.push_back({kNl, k});
    if (lin)
      for (int r = p->nlceq; r < p->nlc; ++r) con.push_back({kLin, r});
    if (bnd)
      for (int i = 0; i < n; ++i) {
        if (p->lower[i] == p->upper[i]) continue;
        if (p->lower[i] > -kDblMax) con.push_back({kLower, i});
        if (p->upper[i] < kDblMax) con.push_back({kUpper, i});
      }
    m = static_cast<int>(con.size());
    const size_t mm = static_cast<size_t>(m) + 1, nn = static_cast<size_t>(n) * (n + 1) / 2 + 1;
    c.assign(mm, 0.0), lam.assign(mm, 0.0), w.assign(mm, 1e-20), cd.assign(mm, 0.0), e.assign(mm, 0.0);
    cstart.assign(mm, 0.0), cbest.assign(mm, 0.0), xbest.assign(n, 0.0), d.assign(n + 1, 0.0);
    L.assign(nn, 0.0), Lsave.assign(nn, 0.0), row.assign(n + 1, 0.0), gl.assign(n, 0.0), glold.assign(n, 0.0);
    Bd.assign(n, 0.0), work.assign(n, 0.0);
  }

  bool eq(int i) const { return i < meq; }
  double viol(int i, double ci) const { return eq(i) ? std::fabs(ci) : std::max(0.0, -ci); }
  double maxviol() const {
    double v = 0.0;
    for (int i = 0; i < m; ++i) v = std::max(v, viol(i, c[i]));
    return v;
  }
  double merit() const {
    double s = p->f;
    for (int i = 0; i < m; ++i) s += w[i] * viol(i, c[i]);
    return s;
  }
  double merit_at(double f, const double* cv) const {
    double s = f;
    for (int i = 0; i < m; ++i) s += w[i] * viol(i, cv[i]);
    return s;
  }

  // The constraint vector at x (the nonlinear values must be current).
  void build_c() {
    for (int i = 0; i < m; ++i) {
      const Con& k = con[i];
      switch (k.kind) {
        case kNl: c[i] = p->nlcval[k.index]; break;
        case kLin: {
          double r = -p->lcrhs[k.index];
          const double* a = A.data() + static_cast<size_t>(k.index) * n;
          for (int j = 0; j < n; ++j) r += a[j] * p->x[j];
          c[i] = r;
          break;
        }
        case kFixed:
        case kLower: c[i] = p->x[k.index] - p->lower[k.index]; break;
        case kUpper: c[i] = p->upper[k.index] - p->x[k.index]; break;
      }
    }
  }

  // The constraint callback (the objective's when there is none), then c.
  bool setvcon() {
    if (p->nnlc > 0 && p->nlcon != 0 && confn != nullptr) {
      p->evalkind = 1;
      if (confn(p) != 0 || p->evalfail != 0.0) return false;
    }
    build_c();
    return true;
  }

  // The gradient of constraint i into g (n values).
  void getjcon(int i, double* g) const {
    const Con& k = con[i];
    switch (k.kind) {
      case kNl: std::copy(p->nlcjac + static_cast<size_t>(k.index) * n, p->nlcjac + static_cast<size_t>(k.index + 1) * n, g); break;
      case kLin: std::copy(A.data() + static_cast<size_t>(k.index) * n, A.data() + static_cast<size_t>(k.index + 1) * n, g); break;
      case kFixed:
      case kLower: std::fill(g, g + n, 0.0), g[k.index] = 1.0; break;
      case kUpper: std::fill(g, g + n, 0.0), g[k.index] = -1.0; break;
    }
  }

  // Mode 1: f, c and the merit value; 2: gradient and constraint Jacobian;
  // 0: both. 0, -1 (objective or constraints failed), -2 (derivatives).
  int calcfg(int mode) {
    if (mode != 2 || (p->conneedf != 0 && p->evalkind > 1)) {
      p->evalkind = 1;
      if (objfn(p) != 0 || p->evalfail != 0.0) return -1;
      if (!setvcon()) return -1;
      p->tstate5 = merit();
    }
    if (mode == 1) return 0;
    p->evalkind = 2;
    if (gradfn == nullptr || gradfn(p) != 0 || p->evalfail != 0.0) return -2;
    if (p->nlcon != 0 && p->nnlc > 0) {
      const int rc = conjacfn != nullptr && !fdjac ? conjacfn(p) : znlpfcj(p);
      if (rc != 0 || p->evalfail != 0.0) return -2;
    }
    return 0;
  }

  // The Lagrangian gradient g - sum lambda_i grad c_i into out.
  void lagrad(double* out) {
    std::copy(p->grad, p->grad + n, out);
    for (int i = 0; i < m; ++i) {
      if (lam[i] == 0.0) continue;
      getjcon(i, row.data());
      for (int j = 0; j < n; ++j) out[j] -= lam[i] * row[j];
    }
  }

  // g'd; the record's negated slope, Lagrangian value and gradient, their
  // largest elements and the largest violation.
  double reset() {
    double gd = 0.0, s = 0.0, lv = p->f;
    for (int j = 0; j < n; ++j) gd += p->grad[j] * d[j];
    for (int i = 0; i < m; ++i) s += std::fabs(lam[i] * c[i]), lv -= lam[i] * c[i];
    p->tstate1 = std::fabs(gd) + s;
    p->tstate4 = lv;
    lagrad(gl.data());
    double gm = 0.0, g0 = 0.0;
    for (int j = 0; j < n; ++j) gm = std::max(gm, std::fabs(gl[j])), g0 = std::max(g0, std::fabs(p->grad[j]));
    // The ABSGCONV measure also asks for complementarity: a multiplier of
    // a constraint that is not at its bound makes the point no KKT point.
    p->tstate6 = std::max(gm, s);
    p->gmax = g0;
    p->maxviol = maxviol();
    if (p->pgrad != nullptr) std::copy(gl.begin(), gl.end(), p->pgrad);
    return gd;
  }

  // The multipliers in the record's form: active bounds first (bstat,
  // nactb), then the active linear (row index) and nonlinear (nlc + index)
  // constraints in actlist (nactc, nactnl); the constraints with a nonzero
  // multiplier, and every equality, count as active.
  void publish() {
    int nb = 0, nc = 0, nnl = 0;
    std::vector<double> lb, lc;
    if (p->bounds != 0 && p->bstat != nullptr)
      for (int j = 0; j < n; ++j) p->bstat[j] = 0;
    for (int i = 0; i < m; ++i) {
      const Con& k = con[i];
      if (!(eq(i) || lam[i] != 0.0)) continue;
      if (k.kind == kFixed || k.kind == kLower || k.kind == kUpper) {
        if (p->bstat != nullptr) p->bstat[k.index] = k.kind == kFixed ? 2 : (k.kind == kLower ? 1 : -1);
        ++nb;
      }
    }
    // Bounds in parameter order.
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < m; ++i) {
        const Con& k = con[i];
        if ((k.kind == kFixed || k.kind == kLower || k.kind == kUpper) && k.index == j && (eq(i) || lam[i] != 0.0))
          lb.push_back(lam[i]);
      }
    for (int pass = 0; pass < 2; ++pass)
      for (int i = 0; i < m; ++i) {
        const Con& k = con[i];
        if (!(eq(i) || lam[i] != 0.0)) continue;
        if ((pass == 0 && k.kind == kLin) || (pass == 1 && k.kind == kNl)) {
          if (p->actlist != nullptr) p->actlist[nc] = pass == 0 ? k.index : p->nlc + k.index;
          lc.push_back(lam[i]);
          ++nc;
          if (pass == 1) ++nnl;
        }
      }
    p->nactb = nb, p->nactc = nc, p->nactnl = nnl;
    if (p->lagmult != nullptr) {
      std::copy(lb.begin(), lb.end(), p->lagmult);
      std::copy(lc.begin(), lc.end(), p->lagmult + lb.size());
    }
  }

  // ---- the quadratic subproblem ----------------------------------------

  // 0 with d, xi and lambda; -1 no feasible point of the linearisation, -2
  // xi came out at most 1e-6, -4 d stopped at the artificial box, -5 the
  // solver failed.
  int qpsub() {
    qpstat = 0;
    double X = 1e6, gbig = 0.0, bmax = 0.0;
    if (!fixed_box)
      for (int j = 0; j < n; ++j) X = std::max(X, 1e4 * std::fabs(p->x[j]));
    for (int j = 0; j < n; ++j) gbig = std::max(gbig, std::fabs(p->grad[j]));
    const double Mbig = std::max(1e6, 1000.0 * gbig);
    // B = L L'.
    std::vector<double> B(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double t = 0.0;
        for (int k = 0; k <= j; ++k) t += L[pk(i, k)] * L[pk(j, k)];
        B[static_cast<size_t>(i) * n + j] = B[static_cast<size_t>(j) * n + i] = t;
      }
    for (int i = 0; i < n; ++i) bmax = std::max(bmax, B[static_cast<size_t>(i) * n + i]);
    // Rows of the linearisation: gradients (n) and values; dependent
    // equalities, zero rows and repeated rows are left out.
    std::vector<double> G(static_cast<size_t>(m) * n);
    std::vector<char> keep(m, 1);
    for (int i = 0; i < m; ++i) getjcon(i, G.data() + static_cast<size_t>(i) * n);
    auto tol = [](double v) { return std::max(2.2250738585072018e-307, std::fabs(v) * 1.110223024625157e-15); };
    for (int i = 0; i < m; ++i) {
      const double* a = G.data() + static_cast<size_t>(i) * n;
      bool zero = true;
      for (int j = 0; j < n && zero; ++j) zero = std::fabs(a[j]) <= tol(c[i]);
      if (zero) keep[i] = 0;
    }
    for (int i = 0; i < m; ++i) {
      if (!keep[i]) continue;
      for (int k = i + 1; k < m; ++k) {
        if (!keep[k] || eq(i) != eq(k)) continue;
        const double* a = G.data() + static_cast<size_t>(i) * n;
        const double* b = G.data() + static_cast<size_t>(k) * n;
        bool same = std::fabs(c[i] - c[k]) <= tol(c[i]);
        for (int j = 0; j < n && same; ++j) same = std::fabs(a[j] - b[j]) <= tol(a[j]);
        if (same) keep[k] = 0;
      }
    }
    {
      // Equalities by decreasing |c_i|, orthogonalised against the ones
      // taken; a row whose remaining norm is negligible is dropped.
      std::vector<int> order;
      for (int i = 0; i < meq; ++i)
        if (keep[i]) order.push_back(i);
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(c[a]) > std::fabs(c[b]); });
      std::vector<double> Q;
      double pmax = 0.0;
      const double sing = p->lcsingular > 0.0 ? p->lcsingular : 1e-8;
      for (int i : order) {
        std::vector<double> v(G.begin() + static_cast<ptrdiff_t>(i) * n, G.begin() + static_cast<ptrdiff_t>(i + 1) * n);
        const size_t nq = Q.size() / n;
        for (size_t q = 0; q < nq; ++q) {
          double t = 0.0;
          for (int j = 0; j < n; ++j) t += Q[q * n + j] * v[j];
          for (int j = 0; j < n; ++j) v[j] -= t * Q[q * n + j];
        }
        const double nv = vecnorm(n, v.data());
        if (nv <= sing * pmax || nv == 0.0) {
          keep[i] = 0;
          continue;
        }
        pmax = std::max(pmax, nv);
        for (int j = 0; j < n; ++j) Q.push_back(v[j] / nv);
      }
    }
    for (int i = 0; i < m; ++i)
      if (!keep[i]) qpstat = 1;

    std::fill(lam.begin(), lam.end(), 0.0);
    std::fill(d.begin(), d.end(), 0.0);
    // Phase with xi fixed at 1, then with xi free in [0, ub].
    for (int relax = 0; relax < 2; ++relax) {
      const int nv = relax ? n + 1 : n;
      double ub = 1.0;
      for (int red = 0;; ++red) {
        std::vector<double> Gq(static_cast<size_t>(nv) * nv, 0.0), a(nv, 0.0), C, b, sol(nv, 0.0);
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) Gq[static_cast<size_t>(i) * nv + j] = B[static_cast<size_t>(i) * n + j];
        for (int j = 0; j < n; ++j) a[j] = p->grad[j];
        if (relax) {
          Gq[static_cast<size_t>(n) * nv + n] = std::max(std::min(bmax, 1e-3 * Mbig), 1e-8);
          a[n] = -Mbig;
        }
        std::vector<int> map;  // row -> constraint (>= 0), box -(j + 1), xi bounds -(n + 1 + k)
        auto add = [&](const double* g, double xc, double rhs, int who) {
          for (int j = 0; j < n; ++j) C.push_back(g[j]);
          if (relax) C.push_back(xc);
          b.push_back(rhs);
          map.push_back(who);
        };
        // Equalities first.
        int neq = 0;
        for (int i = 0; i < meq; ++i) {
          if (!keep[i]) continue;
          const double* g = G.data() + static_cast<size_t>(i) * n;
          if (relax) add(g, c[i], 0.0, i);
          else add(g, 0.0, -c[i], i);
          ++neq;
        }
        for (int i = meq; i < m; ++i) {
          if (!keep[i]) continue;
          const double* g = G.data() + static_cast<size_t>(i) * n;
          if (relax && c[i] < 0.0) add(g, c[i], 0.0, i);
          else add(g, 0.0, -c[i], i);
        }
        std::vector<double> unit(n, 0.0);
        for (int j = 0; j < n; ++j) {
          unit[j] = 1.0;
          add(unit.data(), 0.0, -X, -(j + 1));
          unit[j] = -1.0;
          add(unit.data(), 0.0, -X, -(j + 1));
          unit[j] = 0.0;
        }
        if (relax) {
          std::vector<double> z(n, 0.0);
          for (int j = 0; j < n; ++j) C.push_back(0.0);
          C.push_back(1.0), b.push_back(0.0), map.push_back(-(n + 1));
          for (int j = 0; j < n; ++j) C.push_back(0.0);
          C.push_back(-1.0), b.push_back(-ub), map.push_back(-(n + 2));
        }
        const int rows = static_cast<int>(b.size());
        std::vector<double> lq(rows, 0.0);
        std::vector<int> act(rows, 0);
        const double ftol = std::max(p->lceps, 1e-12);
        const int rc = znlpqpd(nv, rows, neq, Gq.data(), a.data(), C.data(), b.data(), ftol, sol.data(), lq.data(),
                               act.data());
        if (rc == 1) {
          if (!relax) break;  // try with the relaxation
          return fail(-1);
        }
        if (rc != 0) return fail(-5);
        const double x = relax ? sol[n] : 1.0;
        if (relax && x <= 1e-6) return fail(-2);
        if (!relax || std::fabs(x - ub) <= 100.0 * p->lceps || red >= 5) {
          for (int r = 0; r < rows; ++r) {
            if (map[r] >= 0) lam[map[r]] = lq[r];
            else if (!fixed_box && map[r] > -(n + 1) && act[r] != 0) return fail(-4);
          }
          std::copy(sol.begin(), sol.begin() + n, d.begin());
          xi = x;
          return 0;
        }
        ub = 0.9 * x;
        qpstat = 2;
      }
    }
    return fail(-1);
  }
  int fail(int rc) {
    std::fill(d.begin(), d.end(), 0.0);
    std::fill(lam.begin(), lam.end(), 0.0);
    xi = 0.0;
    return rc;
  }

  // ---- penalty weights and the merit line search ------------------------

  // L'd then L(L'd): dBd and Bd.
  double bd() {
    for (int i = 0; i < n; ++i) {
      double t = 0.0;
      for (int k = i; k < n; ++k) t += L[pk(k, i)] * d[k];
      work[i] = t;
    }
    double q = 0.0;
    for (int i = 0; i < n; ++i) q += work[i] * work[i];
    for (int i = 0; i < n; ++i) {
      double t = 0.0;
      for (int k = 0; k <= i; ++k) t += L[pk(i, k)] * work[k];
      Bd[i] = t;
    }
    return q;
  }

  int updvmu(double gd, double* dBd, double* fbest, double* fcur) {
    double S = 0.0;
    for (int i = 0; i < m; ++i) {
      getjcon(i, row.data());
      double t = 0.0;
      for (int j = 0; j < n; ++j) t += row[j] * d[j];
      cd[i] = t;
      e[i] = eq(i) ? std::fabs(c[i]) - std::fabs(c[i] + t) : std::max(0.0, -c[i]) - std::max(0.0, -c[i] - t);
      S += w[i] * e[i];
    }
    *dBd = bd();
    if (p->version == 1) {
      for (int i = 0; i < m; ++i) w[i] = std::max(std::fabs(lam[i]), 0.5 * (w[i] + std::fabs(lam[i])));
    } else {
      if (0.5 * *dBd + gd <= 0.0 || S >= 1.5 * std::fabs(gd)) return 1;
      double T = 2.0 * std::fabs(gd), R = 0.0;
      for (int i = 0; i < m; ++i) {
        if (lam[i] != 0.0) R += std::fabs(lam[i] * e[i]);
        else T -= w[i] * e[i], e[i] = 0.0;
      }
      if (R <= 2.225073858507202e-305) return 1;
      double nu = T / R;
      for (;;) {
        nu = T / R;
        bool left = false;
        for (int i = 0; i < m; ++i)
          if (e[i] != 0.0 && w[i] > nu * std::fabs(lam[i])) {
            T -= w[i] * e[i], R -= std::fabs(lam[i] * e[i]), e[i] = 0.0;
            left = true;
          }
        if (!left || std::fabs(R) <= kTiny) break;
      }
      for (int i = 0; i < m; ++i)
        if (e[i] > 0.0) w[i] = nu * std::fabs(lam[i]);
    }
    *fbest = merit_at(*fbest, cbest.data());
    *fcur = merit_at(*fcur, c.data());
    return 0;
  }

  // The merit line search along d: 0, -3 (evaluations kept failing), -5.
  int lines(bool strict, double gd, double* pred, double* ratio) {
    double alpha = (p->iters >= 5.0 && p->ntcount != 0) ? 1.0 : p->instep;
    const double f0 = p->f, L0 = p->tstate4, P0 = p->tstate5;
    *ratio = -1.0, *pred = 0.0;
    std::copy(p->x, p->x + n, p->xsave);
    std::copy(c.begin(), c.end(), cstart.begin());
    std::copy(gl.begin(), gl.end(), glold.begin());
    const double thr = P0 - 100.0 * kEps * std::fabs(P0);
    int evals = 0;
    double Plast = kDblMax;
    int rc = -5;
    for (int trial = 0; trial < 27; ++trial) {
      if (trial == 26) break;
      bool moved = false;
      for (int j = 0; j < n; ++j) {
        p->x[j] = p->xsave[j] + alpha * d[j];
        if (std::fabs(p->x[j] - p->xsave[j]) > 1.110223024625157e-14 * (std::fabs(p->x[j]) + std::fabs(p->xsave[j])))
          moved = true;
      }
      if (!moved) {
        if (evals > 0 && Plast < P0) {
          *pred = P0 - 100.0 * kEps * std::fabs(P0);
          rc = 0;
        }
        break;
      }
      if (calcfg(1) != 0) {
        if (alpha <= 2.225073858507202e-303) {
          rc = -3;
          break;
        }
        alpha *= 0.1;
        continue;
      }
      ++evals;
      double pr = f0 + alpha * gd;
      for (int i = 0; i < m; ++i) pr += w[i] * viol(i, cstart[i] + alpha * cd[i]);
      *pred = pr;
      double lv = p->f;
      for (int i = 0; i < m; ++i) lv -= lam[i] * c[i];
      p->tstate4 = lv;
      const double P = p->tstate5;
      Plast = P;
      if (!strict && (P <= P0 || lv <= L0)) {
        rc = 0;
        break;
      }
      *ratio = 0.0;
      if (pr <= thr) {
        const double a = std::fabs(P0 - pr), b = std::fabs(P0 - P);
        if (a <= kTiny) *ratio = 1.0;
        else if (b <= kEps * a || b <= kTiny) *ratio = 0.0;
        else *ratio = (P0 - P) / (P0 - pr);
        const double rmin = trial + 1 > 5 ? 0.1 : (p->ntcount == 0 ? 0.5 : (p->ntcount == 1 ? 0.2 : 0.1));
        if (*ratio >= rmin) {
          rc = 0;
          break;
        }
        if (p->ntcount == 0 && *ratio < 0.01) alpha *= 0.1;
        else alpha *= std::max(0.1, 0.5 / (1.0 - *ratio));
      } else {
        if (P <= P0) {
          *pred = thr;
          rc = 0;
          break;
        }
        if (gd > 0.0 || alpha <= 2.225073858507202e-303) break;
        alpha *= 0.1;
      }
    }
    p->prevstep = alpha;
    ++p->nlsrch;
    return rc;
  }

  // ---- restoration of feasibility ---------------------------------------

  static int fqcon(NlpProblem* p) {
    Sqp* s = t_sqp;
    p->nlcon = s->nlflag, p->bounds = s->bflag, p->lincon = s->lflag;
    p->evalkind = 1;
    int rc = 0;
    if (s->objfn(p) != 0 || p->evalfail != 0.0 || !s->setvcon()) {
      p->f = kDblMax;
      rc = -1;
    } else {
      for (int i = s->meq; i < s->m; ++i) s->c[i] = std::min(0.0, s->c[i]);
      const double r = vecnorm(s->m, s->c.data());
      if (r < 1.3407807929943e152) {
        p->f = 0.5 * r * r;
      } else {
        p->f = kDblMax, p->evalfail = 1.0, rc = -3;
      }
    }
    p->nlcon = p->bounds = p->lincon = 0;
    return rc;
  }
  static int gqcon(NlpProblem* p) {
    Sqp* s = t_sqp;
    p->nlcon = s->nlflag, p->bounds = s->bflag, p->lincon = s->lflag;
    std::fill(p->grad, p->grad + s->n, 0.0);
    int rc = 0;
    if (p->nlcon != 0 && p->nnlc > 0) {
      p->evalkind = 2;
      const int r = s->conjacfn != nullptr ? s->conjacfn(p) : znlpfcj(p);
      if (r != 0 || p->evalfail != 0.0) rc = -2;
    }
    if (rc == 0) {
      for (int i = 0; i < s->m; ++i) {
        if (s->c[i] == 0.0) continue;
        s->getjcon(i, s->row.data());
        for (int j = 0; j < s->n; ++j) p->grad[j] += s->c[i] * s->row[j];
      }
    } else {
      p->f = kDblMax;
    }
    p->nlcon = p->bounds = p->lincon = 0;
    return rc;
  }
  int nlflag = 0, bflag = 0, lflag = 0;

  // 1 h fell below 0.8 of its start, -1 it did not, 0 it was small already.
  int conred() {
    const NlpProblem backup = *p;
    NlpCritCounts* cc = p->critcnt;
    if (cc != nullptr)
      for (int k = 0; k < 10; ++k) cc->w[20 + k] = cc->w[k], cc->w[k] = 0;
    p->tech = kNlpQuanew, p->maxim = 0, p->print = p->print >= 10.0 ? 2.0 : 0.0;
    p->update = 1, p->inhessflag = 0, p->inhess = missing(), p->restartit = INT_MAX, p->lis = 2, p->lsfn = nullptr;
    p->instep = std::min(p->instep, 0.1), p->maxstep = kDblMax, p->dampstep = 2.0, p->lsprecision = 0.4;
    p->maxstepit = 0, p->utilmode = 0, p->optcheck = missing(), p->nfcall = 0, p->ngcall = 0;
    p->miniter = 2, p->maxiter = p->nlclim, p->maxfunc = 10.0 * p->nlclim;
    p->gconv = kDblMin, p->absgconv = 0.001, p->gconv2 = 0.0, p->absconv = -1.3407807929943e154;
    p->fsize = p->absfconv = p->fconv = p->fconv2 = p->absxconv = p->xconv = p->xsize = 0.0;
    p->fdcode = 0, p->fdswitch = 0.0;
    nlflag = p->nlcon, bflag = p->bounds, lflag = p->lincon;
    p->nlcon = p->bounds = p->lincon = 0;
    p->objfn = &fqcon, p->gradfn = &gqcon, p->hessfn = nullptr, p->iterhook = nullptr, p->termfn = &znlptrm;
    p->nactb = p->nactc = 0;
    const std::vector<double> xs(p->x, p->x + n);
    Lsave = L;
    int result = 0;
    fqcon(p);
    const double h0 = p->f;
    if (h0 >= 0.001) {
      znlpdqn(p);
      p->evalkind = 1;
      fqcon(p);
      const double h = p->f;
      result = h < 0.8 * h0 ? 1 : -1;
      if (!(h < h0)) std::copy(xs.begin(), xs.end(), p->x);
    }
    const int nf = p->nfcall, ng = p->ngcall;
    *p = backup;
    p->nfcall += nf, p->ngcall += ng;
    L = Lsave;
    if (cc != nullptr)
      for (int k = 0; k < 10; ++k) cc->w[k] = cc->w[20 + k];
    p->hessmod = 0;
    return result;
  }
};

}  // namespace

namespace {

// The debug listing of the technique (print level above 10): the counts,
// f and the merit value with x and c at the current point and, when the
// best point is another one (code 0 only), at the best point.
void pridbug(NlpProblem* p, const Sqp& s, int code, double tref, double fbest, double mbest) {
  const char* stars = " ************************************************";
  xpsout("");
  xpsout("%s", stars);
  xpsout("");
  if (code != 0) xpsout(" VMCWD Return Code: %i", code);
  xpsout(" Iterations= %g, Function Calls= %li, Gradient Calls= %li", p->iters, static_cast<long>(p->nfcall),
         static_cast<long>(p->ngcall));
  if (code == 0) {
    xpsout("");
    xpsout(" The current values of f, x, and c are as follows:");
  }
  xpsout("");
  xpsout(" ObjF= %20.10f, PSIcur= %20.10f", p->f, p->tstate5);
  auto row = [](const double* v, int k, const char* title) {
    if (k > 0) zpmat(v, 1, k, 0, "r", 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, nullptr, title, nullptr, 0, 0);
  };
  row(p->x, s.n, "X");
  row(s.c.data(), s.m, "C");
  if (code == 0 && p->iters != tref) {
    xpsout(" and the optimal values are the following ones:");
    xpsout("");
    xpsout("  ObjF= %20.10f, PSIopt= %20.10f", fbest, mbest);
    row(s.xbest.data(), s.n, "XOPT");
    row(s.cbest.data(), s.m, "VOPT");
  } else {
    xpsout("");
    xpsout(" These values are also the optimal ones.");
  }
  xpsout("");
  xpsout("%s", stars);
  xpsout("");
}

int run(NlpProblem* p, Sqp& s) {
  const int n = p->n;
  if (!(p->instep > 0.0 && p->instep <= 1.0)) p->instep = 1.0;
  p->nrestart = 0, p->nlsrch = 0, p->ngcall = 0, p->nfcall = 0;
  p->iters = 0.0, p->iter = 0;
  p->nactb = p->nactc = p->nactnl = 0, p->nactchg = 0, p->nactplus = 0;
  bool inhess_pending = inhess_switch(p) && p->hessfn != nullptr;
  int restore = 0;  // 0 none, 1 restored with success, -1 without
  bool first = true;
  double fbest = 0, mbest = 0, fcur = 0, mcur = 0, vbest = 0;
  double tref = 0.0, twd = 0.0;  // the reference iteration and the watchdog mark
  const double mlimit = p->nlclim;
  const bool debug = p->print > 10.0;

  auto take_best = [&]() {
    fbest = p->f, mbest = p->tstate5;
    std::copy(p->x, p->x + n, s.xbest.begin());
    std::copy(s.c.begin(), s.c.end(), s.cbest.begin());
  };
  auto finish = [&](int rc, bool& again) -> int {
    again = false;
    if (restore == 0 && rc == -5 && s.maxviol() > 1e-4 && mlimit > 0.0) {
      restore = s.conred() == 1 ? 1 : -1;
      if (restore == 1) again = true;
    }
    if (!again && debug) pridbug(p, s, rc, tref, fbest, mbest);
    return rc;
  };
  // A failure code rc: back to the best point, the report.
  auto failure = [&](int rc, bool& again) -> int {
    again = false;
    if (mcur > mbest) {
      std::copy(s.xbest.begin(), s.xbest.end(), p->x);
      if (s.calcfg(0) != 0) return -3;
    }
    s.reset();
    int r = p->termfn(p, rc);
    p->hessmod = 0;
    if (r == kNlpMoved) {
      again = true;
      return 0;
    }
    if (r != 0) rc = r;
    return finish(rc, again);
  };

  for (;;) {  // restart
    p->ntcount = 0;
    if (p->iters != 0.0) ++p->nrestart;
    tref = p->iters, twd = p->iters - 6.0;
    bool strict = p->version != 1;
    p->hessmod = 0;
    std::copy(p->x, p->x + n, p->xsave);
    std::fill(s.w.begin(), s.w.end(), 1e-20);
    if (s.calcfg(0) != 0) {
      std::copy(p->x, p->x + n, s.xbest.begin());
      bool again;
      const int r = finish(-1, again);
      if (again) continue;
      return r;
    }
    if (restore == 0) {
      take_best();
      fcur = p->f, mcur = p->tstate5;
      if (mlimit > 0.0 && vecnorm(s.m, s.c.data()) > 0.1) {
        restore = s.conred() == 1 ? 1 : -1;
        continue;
      }
    }
    if (first) {
      first = false;
      // The measures at the start (no multipliers yet).
      s.reset();
      const int r = p->termfn(p, 10);
      p->hessmod = 0;
      if (r == kNlpMoved) continue;
      if (r != 0) {
        bool again;
        const int rr = finish(r, again);
        if (again) continue;
        return rr;
      }
    }
    // The first factor.
    std::fill(s.L.begin(), s.L.end(), 0.0);
    if (inhess_pending) {
      inhess_pending = false;
      if (p->conneedf != 0) {
        p->evalkind = 1;
        if (p->objfn(p) != 0 || p->evalfail != 0.0) return -1;
      }
      p->evalkind = 3;
      if (p->hessfn(p) != 0 || p->evalfail != 0.0) return -2;
      std::copy(p->hess, p->hess + static_cast<size_t>(n) * (n + 1) / 2, s.L.begin());
      znlpchm(n, p->singular, s.L.data());
    } else {
      double r = 0.0;
      if (!is_missing(p->inhess) && p->inhess > 0.0) {
        r = std::max(p->inhess, 2.2250738585072018e-304);
      } else {
        double g = kSqrtEps;
        for (int j = 0; j < n; ++j) g = std::max(g, std::fabs(p->grad[j]));
        r = std::min(std::max(0.2 * g, 0.01), 100.0);
      }
      r += p->ridge > 0.0 ? p->ridge : 0.0;
      const double l = std::sqrt(r) < 1.0 ? 1.0 : std::sqrt(r);
      for (int j = 0; j < n; ++j) s.L[pk(j, j)] = l;
    }
    // The first subproblem.
    if (s.qpsub() != 0) {
      if (restore == 1) {
        fbest = p->f, mbest = p->tstate5;
        std::copy(s.xbest.begin(), s.xbest.end(), p->x);
        std::copy(s.cbest.begin(), s.cbest.end(), s.c.begin());
        restore = -1;
        continue;
      }
      bool again;
      const int r = failure(-5, again);
      if (again) continue;
      return r;
    }
    if (restore == 1) take_best(), fcur = fbest, mcur = mbest;
    double gd = s.reset();
    vbest = p->maxviol;
    // A start at a KKT point: the subproblem's step is zero, and no line
    // search can make progress; the termination test decides.
    bool still = true;
    for (int j = 0; j < n && still; ++j) still = std::fabs(s.d[j]) <= 1e-12 * (1.0 + std::fabs(p->x[j]));
    if (still) {
      const int r = p->termfn(p, 1);
      p->hessmod = 0;
      if (r != 0 && r != kNlpMoved) {
        bool again;
        const int rr = finish(r, again);
        if (again) continue;
        return rr;
      }
    }

    bool restart = false;
    while (!restart) {  // iteration
      double dBd = 0.0, fb = fbest, fc = fcur;
      if (s.updvmu(gd, &dBd, &fb, &fc) == 0) {
        mbest = fb, mcur = fc;
        if (tref < p->iters && mcur <= mbest) {
          take_best();
          mbest = mcur;
          tref = p->iters;
        }
      }
      p->tstate5 = mcur;
      if (debug) pridbug(p, s, 0, tref, fbest, mbest);
      const double m0 = mcur;
      double pred = 0.0, ratio = -1.0;
      if (s.lines(strict, gd, &pred, &ratio) != 0) {
        std::copy(p->xsave, p->xsave + n, p->x);
        s.calcfg(1);
        bool again;
        const int r = failure(-5, again);
        if (again) {
          restart = true;
          break;
        }
        return r;
      }
      fcur = p->f, mcur = p->tstate5;
      if (s.calcfg(2) != 0) {
        bool again;
        const int r = failure(-4, again);
        if (again) {
          restart = true;
          break;
        }
        return r;
      }
      s.lagrad(s.gl.data());
      p->maxviol = s.maxviol();
      // The damped update with s = x - saved x, y = the Lagrangian gradient
      // change.
      {
        const double a = p->prevstep;
        const double sBs = a * a * dBd;
        std::vector<double> sv(n + 1), yv(n + 1), wv(n + 1), uv(n + 1), zv(n + 1);
        for (int j = 0; j < n; ++j) sv[j] = p->x[j] - p->xsave[j], yv[j] = s.gl[j] - s.glold[j];
        if (sBs < 1e-12) {
          p->hessmod = 2;
        } else {
          double sy = 0.0;
          for (int j = 0; j < n; ++j) sy += sv[j] * yv[j];
          bool damped = false;
          if (sy < 0.1 * sBs) {
            const double th = 0.9 * sBs / (sBs - sy);
            for (int j = 0; j < n; ++j) yv[j] = th * yv[j] + (1.0 - th) * a * s.Bd[j];
            p->hessmod = 3;
            damped = true;
          }
          const int scale = p->ntcount == 0 && !damped ? 1 : 0;
          const int saveb = p->nactb, savec = p->nactc;
          p->nactb = p->nactc = 0;
          if (p->update == 2)
            znlpdfp(p, 3, scale, sv.data(), yv.data(), s.L.data(), wv.data(), uv.data(), zv.data());
          else
            znlpbfg(p, 3, scale, sv.data(), yv.data(), s.L.data(), wv.data(), uv.data(), zv.data());
          p->nactb = saveb, p->nactc = savec;
        }
      }
      // The watchdog.
      const double T = tref < p->iters ? mbest : m0 - 0.1 * (m0 - pred);
      strict = p->version != 1 && (mcur > T || p->iters < twd + 6.0);
      p->iters += 1.0;
      p->iter += 1;
      p->ntcount += 1;
      const double vcur = p->maxviol;
      if ((fcur <= fbest && vcur <= vbest) || vcur < 0.5 * vbest || mcur <= mbest) {
        take_best();
        fbest = fcur, mbest = mcur, vbest = vcur;
        tref = p->iters;
        if (p->ntcount > 3) restore = 0;
      } else if (p->iters >= tref + 6.0 || (p->iters > tref + 2.0 && ratio > 0.0 && ratio < 0.1)) {
        tref = twd = p->iters;
        std::copy(s.xbest.begin(), s.xbest.end(), p->x);
        if (s.calcfg(0) != 0) {
          bool again;
          const int r = failure(-3, again);
          if (again) {
            restart = true;
            break;
          }
          return r;
        }
        fbest = fcur = p->f, mbest = mcur = p->tstate5;
        vbest = s.maxviol();
      }
      if (s.qpsub() != 0) {
        std::copy(s.xbest.begin(), s.xbest.end(), p->x);
        restart = true;
        break;
      }
      gd = s.reset();
      if (p->hessmod == 0 && mcur > mbest) p->hessmod = 1;
      p->tstate5 = mcur;
      const int r = p->termfn(p, 1);
      p->hessmod = 0;
      if (r == kNlpMoved) {
        restart = true;
        break;
      }
      if (r != 0) {
        bool again;
        const int rr = finish(r, again);
        if (again) {
          restart = true;
          break;
        }
        return rr;
      }
      if (p->restartit > 0.0 && p->ntcount >= p->restartit) restart = true;
    }
  }
}

}  // namespace

namespace {

int run_vmcwd(NlpProblem* p, Sqp& s);

// Runs a technique on the constraint set of the record (the set reachable
// by the restoration's callbacks while it runs), then lays the multipliers
// out in the record's form. vmcwd: VMCWD's settings of the set.
int run_with_set(NlpProblem* p, bool vmcwd, int (*technique)(NlpProblem*, Sqp&)) {
  if (p->feasmode == 2) xexit(9999, 0);
  Sqp s(p);
  s.fdjac = vmcwd;
  s.fixed_box = vmcwd;
  Sqp* outer = t_sqp;
  t_sqp = &s;
  const int r = technique(p, s);
  t_sqp = outer;
  s.publish();
  return r;
}

}  // namespace

extern "C" int znlpdq2(NlpProblem* p) { return run_with_set(p, false, &run); }

// ---- VMCWD --------------------------------------------------------------------
//
// The variable-metric technique with watchdog: the same constraint vector,
// subproblem and penalty weights as the SQP method, but a fixed merit line
// search (at most six trial points, alpha = 1 first), the constraint
// Jacobian by forward differences, the BFGS (or DFP) update of the factor
// without the first-step scaling, and the watchdog that lets the merit value
// stay above the base point's for up to three iterations before it goes
// back there. Its own tests end the run: the relative predicted change
// (GCONV, code 6) and the largest element of the Lagrangian gradient
// (ABSGCONV, code 3), each only where the merit value is at most the base
// point's.

namespace {

int run_vmcwd(NlpProblem* p, Sqp& s) {
  const int n = p->n, m = s.m;
  if (!(p->instep > 0.0 && p->instep <= 1.0)) p->instep = 1.0;
  p->nrestart = 0, p->nlsrch = 0, p->ngcall = 0, p->nfcall = 0;
  p->iters = 0.0, p->iter = 0;
  p->nactchg = 0, p->npendlc = 0, p->npendbc = 0, p->nactc = 0, p->nactb = 0, p->nactnl = 0;
  std::fill(s.w.begin(), s.w.end(), 1e-20);
  const bool debug = p->print > 10.0;
  // The convergence tests also ask for a feasible point (as the SQP
  // method's do): a small Lagrangian gradient or predicted change at a
  // point that still violates the constraints is no solution.
  double ftol = p->lceps;
  for (int k = 0; k < p->lcepsexp; ++k) ftol *= 10.0;
  auto feasible = [&]() { return s.maxviol() <= ftol; };
  if (const int r = s.calcfg(0); r != 0) return r == -1 ? kNlpStartFailed : kNlpStartDerivFailed;
  double f = p->f, phi = p->tstate5;
  // The start factor: the identity, or sqrt(INHESSIAN) on the diagonal.
  std::fill(s.L.begin(), s.L.end(), 0.0);
  const double d0 = !is_missing(p->inhess) && p->inhess > 0.0 ? std::sqrt(p->inhess) : 1.0;
  for (int j = 0; j < n; ++j) s.L[pk(j, j)] = d0;
  p->prevstep = p->instep;

  double itw = 0, fw = 0, phiw = 0, phit = phi, Rw = -10.0;
  bool strict = true;
  int code = 0;
  std::vector<double> c0(m + 1), t(m + 1), g0(n), g1(n), sv(n + 1), yv(n + 1), wv(n + 1), uv(n + 1), zv(n + 1);
  auto set_base = [&]() {
    itw = p->iters, fw = f, phiw = phi;
    std::copy(p->x, p->x + n, s.xbest.begin());
    std::copy(s.c.begin(), s.c.begin() + m, s.cbest.begin());
  };
  auto merit_of = [&](double fv, const double* cv) { return s.merit_at(fv, cv); };
  auto end = [&](int rc) {
    if (phi > phiw) {
      std::copy(s.xbest.begin(), s.xbest.end(), p->x);
      s.calcfg(0);
    }
    if (debug) pridbug(p, s, rc, itw, fw, phiw);
    return rc;
  };
  auto gmax_of = [&](const double* v) {
    double g = 0.0;
    for (int j = 0; j < n; ++j) g = std::max(g, std::fabs(v[j]));
    return g;
  };

  set_base();
  for (;;) {  // step 10: from the current point
    const int q = s.qpsub();
    if (q != 0) {
      xpslog(" ***ERROR: NLPQAS not successful: rc= %i.", q);
      return end(kNlpStepFailed);
    }
    double gd = 0.0, lc = 0.0;
    for (int j = 0; j < n; ++j) gd += s.d[j] * p->grad[j];
    for (int i = 0; i < m; ++i) lc += std::fabs(s.lam[i] * s.c[i]);
    p->tstate1 = std::fabs(gd) + lc;
    if ((std::fabs(gd) + lc) / std::max(1.0, std::fabs(phi)) <= p->gconv && feasible()) {
      code = kNlpGConv;
      if (phi <= phiw) return end(code);
    }
    // The penalty weights (the rule of VERSION 2).
    {
      const int version = p->version;
      p->version = 2;
      double dBd = 0.0, fb = fw, fc = f;
      const int skipped = s.updvmu(gd, &dBd, &fb, &fc);
      p->version = version;
      if (skipped == 0) {
        phiw = fb, phi = fc;
        if (itw < p->iters) {
          phit = phiw;
          if (phi <= phiw) {
            if (code > 0) return end(code);
            set_base();
          }
        }
      } else {
        for (int i = 0; i < m; ++i) {
          s.getjcon(i, s.row.data());
          double tt = 0.0;
          for (int j = 0; j < n; ++j) tt += s.row[j] * s.d[j];
          s.cd[i] = tt;
        }
      }
    }
    p->tstate5 = phi;
    if (debug) pridbug(p, s, 0, itw, fw, phiw);
    // The line search on the merit function.
    const double f0 = f, phi0 = phi;
    double l0 = f;
    for (int i = 0; i < m; ++i) l0 -= s.lam[i] * s.c[i];
    std::copy(p->x, p->x + n, p->xsave);
    std::copy(s.c.begin(), s.c.begin() + m, c0.begin());
    s.lagrad(g0.data());
    p->gmax = gmax_of(g0.data());
    if (p->gmax <= p->absgconv && feasible()) {
      code = kNlpAbsGConv;
      if (phi <= phiw) return end(code);
    }
    double alpha = 1.0, phip = phi0;
    for (int k = 0;; ++k) {
      if (k >= 6) {
        xpslog(" ***ERROR: Too many function calls in line search.");
        // Back to the start of the search (the last trial may have failed).
        std::copy(p->xsave, p->xsave + n, p->x);
        if (s.calcfg(0) != 0) return end(kNlpFinalFailed);
        f = p->f, phi = s.merit_at(f, s.c.data());
        return end(kNlpStepFailed);
      }
      for (int j = 0; j < n; ++j) p->x[j] = p->xsave[j] + alpha * s.d[j];
      // A trial point that cannot be evaluated is rejected like one that
      // does not reduce the merit enough.
      if (s.calcfg(1) != 0) {
        alpha *= 0.1;
        continue;
      }
      f = p->f;
      phi = p->tstate5;
      phip = f0 + alpha * gd;
      for (int i = 0; i < m; ++i) phip += s.w[i] * s.viol(i, c0[i] + alpha * s.cd[i]);
      if (phip >= 0.9999999999999999 * phi0) {
        xpslog(" ***ERROR: Uphill search direction.");
        return end(kNlpStepFailed);
      }
      const double r = (phi0 - phi) / (phi0 - phip);
      bool accept = r >= 0.1;
      if (!accept && !strict) {
        double lv = f;
        for (int i = 0; i < m; ++i) lv -= s.lam[i] * s.c[i];
        accept = phi <= phi0 || lv <= l0;
      }
      if (accept) break;
      alpha *= std::max(0.1, 0.5 / (1.0 - r));
    }
    p->prevstep = alpha;
    ++p->nlsrch;
    if (const int r = s.calcfg(2); r != 0) return end(r == -1 ? kNlpFinalFailed : kNlpFinalDerivFailed);
    if (p->nfcall > p->maxfunc) {
      xpslog(" ***ERROR: Too many calls of CALCFG: %li", static_cast<long>(p->nfcall));
      return end(kNlpMaxIter);
    }
    s.lagrad(g1.data());
    p->gmax = gmax_of(g1.data());
    p->maxviol = s.maxviol();
    if (p->gmax <= p->absgconv && feasible()) {
      code = kNlpAbsGConv;
      if (phi <= phiw) return end(code);
    }
    // The update of the factor with s = x - xold and y = the Lagrangian
    // gradient change.
    for (int j = 0; j < n; ++j) sv[j] = p->x[j] - p->xsave[j], yv[j] = g1[j] - g0[j];
    {
      const int saveb = p->nactb, savec = p->nactc;
      p->nactb = p->nactc = 0;
      if (p->update == 2)
        znlpdfp(p, 3, 0, sv.data(), yv.data(), s.L.data(), wv.data(), uv.data(), zv.data());
      else
        znlpbfg(p, 3, 0, sv.data(), yv.data(), s.L.data(), wv.data(), uv.data(), zv.data());
      p->nactb = saveb, p->nactc = savec;
    }
    if (itw == p->iters) phit = phi0 - 0.1 * (phi0 - phip);
    strict = !(phi <= phit) || p->iters < Rw + 10.0;
    p->iters += 1.0, p->iter += 1;
    if (p->iters > p->maxiter) {
      xpslog(" ***ERROR: Too many iterations: %li", static_cast<long>(p->iters));
      return end(kNlpMaxIter);
    }
    if (phi <= phiw) {
      set_base();
      continue;
    }
    if (p->iters <= itw + 2.0) continue;
    // The watchdog goes back to the base point.
    itw = Rw = p->iters;
    std::copy(s.xbest.begin(), s.xbest.end(), p->x);
    if (const int r = s.calcfg(0); r != 0) return end(r == -1 ? kNlpFinalFailed : kNlpFinalDerivFailed);
    f = p->f;
    phi = merit_of(f, s.c.data());
  }
}

}  // namespace

extern "C" int znlpvmc(NlpProblem* p) { return run_with_set(p, true, &run_vmcwd); }
