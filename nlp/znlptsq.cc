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
// constraints first. The subproblem is a quadratic problem in (d, xi)
// solved by the quadratic active-set technique on a copy of the record;
// VMCWD (at the end of this file) poses its own.
//
// The constraints, in the order of the constraint vector c (c_i >= 0, or
// = 0 for the first meq): nonlinear equalities, linear equalities, fixed
// parameters, nonlinear inequalities, linear inequalities, the other
// finite bounds (lower before upper of each parameter).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/zprint.h"
#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "numeric/zranuni.h"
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

// The feasibility tolerance of the quadratic subproblems (at most).
constexpr double kQpTol = 1e-10;

struct Sqp {
  NlpProblem* p;
  int n, m = 0, meq = 0;
  std::vector<Con> con;
  std::vector<double> A;  // the linear rows (nlc x n)
  std::vector<double> c, lam, w, cd, e, cstart, xbest, cbest, d, L, Lsave, row, gl, glold, Bd, work;
  double xi = 1.0;
  int qpstat = 0;
  bool fdjac = false;  // the constraint Jacobian by forward differences only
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
  //
  // Posed in a copy of the record as a quadratic problem in z = (d, xi)
  // under general linear rows and bounds, and solved by the quadratic
  // active-set technique (QUADAS): minimize g'd + 0.5 d'Bd + w xi
  // (B = L L', w a large negative weight of the relaxation xi) under the
  // linearized constraints, each equality and each violated inequality
  // relaxed by xi (grad c_i'd + c_i xi = 0, or >= 0), the other
  // inequalities grad c_i'd >= -c_i, and the bounds moved to the current
  // point: a bound that holds becomes a bound of d, a violated one a row.

  struct QpRow {
    int con;      // the constraint whose gradient is the d-part
    double xi;    // the coefficient of xi
    double rhs;   // right-hand side
  };
  struct QpData {
    Sqp* s;
    int n;                  // n + 1 variables
    std::vector<QpRow> rows;
    std::vector<double> B;  // n x n, row-major (the SQP's n)
    std::vector<double> lin;
  };
  static int fquad(NlpProblem* q) {
    const QpData* D = static_cast<const QpData*>(q->user);
    const int n = D->n - 1;
    q->evalfail = 0.0;
    ++q->nfcall;
    double f = 0.0;
    for (int j = 0; j <= n; ++j) f += D->lin[j] * q->x[j];
    for (int i = 0; i < n; ++i) {
      double t = 0.0;
      for (int j = 0; j < n; ++j) t += D->B[static_cast<size_t>(i) * n + j] * q->x[j];
      f += 0.5 * q->x[i] * t;
    }
    q->f = f;
    return 0;
  }
  static int gquad(NlpProblem* q) {
    const QpData* D = static_cast<const QpData*>(q->user);
    const int n = D->n - 1;
    q->evalfail = 0.0;
    ++q->ngcall;
    for (int i = 0; i < n; ++i) {
      double t = D->lin[i];
      for (int j = 0; j < n; ++j) t += D->B[static_cast<size_t>(i) * n + j] * q->x[j];
      q->grad[i] = t;
    }
    q->grad[n] = D->lin[n];
    return 0;
  }
  static int hquad(NlpProblem* q) {
    const QpData* D = static_cast<const QpData*>(q->user);
    const int n = D->n - 1;
    for (int i = 0; i <= n; ++i)
      for (int j = 0; j <= i; ++j)
        q->hess[pk(i, j)] = i < n ? D->B[static_cast<size_t>(i) * n + j] : 0.0;
    return gquad(q);
  }
  static int getawrk(void* work, int j, double* out) {
    const QpData* D = static_cast<const QpData*>(work);
    const int n = D->n - 1;
    const QpRow& r = D->rows[static_cast<size_t>(j)];
    D->s->getjcon(r.con, out);
    out[n] = r.xi;
    return 0;
  }

  // The storage of the subproblem's record.
  struct QpRecord {
    NlpProblem q;
    std::vector<double> x, x0, grad, nwork, dir, xsave, hess, crpj, lower, upper, pgrad, lagmult, lcrow, lcrhs;
    std::vector<int32_t> bstat, freeidx, actlist, ipvt, perm;
  };

  // The record of the subproblem in n + 1 variables with nrows rows (neq
  // equalities first), the criteria of the solver and the callbacks.
  void qp_record(QpRecord& R, QpData& D, int neq, bool vmcwd) {
    const int n1 = n + 1, nrows = static_cast<int>(D.rows.size());
    const size_t nn1 = static_cast<size_t>(n1) * (n1 + 1) / 2;
    R.q = *p;
    NlpProblem& q = R.q;
    auto vec = [](std::vector<double>& v, size_t k) { v.assign(k + 1, 0.0); };
    vec(R.x, n1), vec(R.x0, n1), vec(R.grad, n1), vec(R.nwork, n1), vec(R.dir, n1), vec(R.xsave, n1);
    vec(R.hess, nn1), vec(R.crpj, nn1), vec(R.lower, n1), vec(R.upper, n1), vec(R.pgrad, n1);
    vec(R.lagmult, static_cast<size_t>(n1) + nrows), vec(R.lcrow, n1), vec(R.lcrhs, nrows);
    R.bstat.assign(n1 + 1, 0), R.freeidx.assign(n1 + 1, 0), R.actlist.assign(static_cast<size_t>(n1) + nrows + 1, 0);
    R.ipvt.assign(n1 + 1, 0), R.perm.assign(n1 + 1, 0);
    for (int k = 0; k < nrows; ++k) R.lcrhs[k] = D.rows[k].rhs;
    q.n = n1, q.nn = static_cast<int>(nn1), q.nfun = 0, q.lsq = 0, q.onefun = 1, q.maxim = 0, q.quad = 1;
    q.x = R.x.data(), q.x0 = R.x0.data(), q.grad = R.grad.data(), q.nwork = R.nwork.data(), q.dir = R.dir.data();
    q.xsave = R.xsave.data(), q.hess = R.hess.data(), q.crpj = R.crpj.data(), q.lower = R.lower.data();
    q.upper = R.upper.data(), q.pgrad = R.pgrad.data(), q.lagmult = R.lagmult.data(), q.lcrow = R.lcrow.data();
    q.lcrhs = R.lcrhs.data(), q.bstat = R.bstat.data(), q.freeidx = R.freeidx.data(), q.actlist = R.actlist.data();
    q.ipvt = R.ipvt.data(), q.perm = R.perm.data();
    q.fvec = nullptr, q.lsqwork = nullptr, q.chkwork = nullptr, q.fwork = nullptr, q.fdhfwd = nullptr,
    q.fdhcen = nullptr, q.stderr_ = nullptr, q.fdconst = nullptr, q.zbasis = nullptr, q.tfac = nullptr,
    q.nlcval = nullptr, q.nlcjac = nullptr, q.connames = nullptr, q.lagmult2 = nullptr, q.gradlag = nullptr,
    q.ncbound = nullptr, q.ncsign = nullptr, q.qlin = nullptr, q.hessfull = nullptr, q.aswork1 = nullptr,
    q.aswork2 = nullptr, q.lcmark = nullptr, q.techwork = nullptr;
    q.tech = kNlpQuadas, q.version = 0, q.utilmode = 0;
    q.bounds = 1, q.lincon = 1, q.nlcon = 0, q.nnlc = 0, q.nnlceq = 0;
    q.nlc = nrows, q.nlceq = neq;
    q.print = p->print > 10.0 ? 2.0 : 0.0;
    q.histtab = nullptr, q.histrow = nullptr;
    q.miniter = vmcwd ? p->miniter : 2;
    q.maxiter = vmcwd ? 200.0 : 500.0, q.maxfunc = vmcwd ? 500.0 : 1000.0;
    q.absgconv = 1e-6, q.gconv2 = 0.0, q.gconv = kDblMin;
    q.absconv = vmcwd ? -kDblMax : -1.3407807929943e154;
    q.fsize = q.xsize = q.absfconv = q.fconv = q.fconv2 = q.absxconv = q.xconv = 0.0;
    q.optcheck = missing();
    q.critcnt = nullptr, q.gscale = nullptr, q.rspec = nullptr, q.iterhook = nullptr, q.inchook = nullptr, q.termfn = &znlptrm;
    q.objfn = &fquad, q.gradfn = &gquad, q.hessfn = &hquad, q.jacfn = nullptr, q.confn = nullptr,
    q.conjacfn = nullptr, q.lcrowfn = &getawrk, q.lswork = &D, q.user = &D;
    q.fdcode = 0, q.gradcheck = 0, q.fdint = 0, q.conneedf = 0;
    q.inhessflag = 1, q.lcepsexp = 0;
    // The subproblem's rows are met within its feasibility tolerance only
    // (a row the start meets within it stays active there); near the
    // solution the steps are smaller than LCEPS, so the subproblem keeps a
    // tighter one.
    q.lceps = std::min(is_missing(p->lceps) ? 1e-8 : p->lceps, kQpTol);
    q.nfcall = q.ngcall = q.nhcall = 0, q.nrestart = 0, q.iters = 0.0, q.iter = 0;
    q.nactb = q.nactc = q.npendlc = q.npendbc = q.nactnl = 0;
    q.evalfail = 0.0;
  }

  // The multipliers of the subproblem's solution for the SQP constraints:
  // the solver's active set is taken in the order xi's bound, the rows
  // that relax a violated constraint, the other rows; the rows are
  // orthogonalized over the variables without an active bound in that
  // order (one dependent on those before it gets no multiplier), their
  // multipliers solve A_F' mu = g_F, and a bound's is the rest of its
  // gradient component (sign turned for an upper bound). lam[i] then holds
  // the multiplier of SQP constraint i: a row's of its constraint, an
  // active bound of d's of the problem's bound (rowof: the constraint of
  // parameter j's lower and upper bound, -1 none).
  void qp_multipliers(QpRecord& R, const QpData& D, const std::vector<int>& lowof, const std::vector<int>& upof) {
    NlpProblem& q = R.q;
    const int n1 = n + 1;
    gquad(&q);
    std::fill(lam.begin(), lam.end(), 0.0);
    std::vector<char> bnd(n1, 0);
    for (int e = n1 - q.nactb; e < n1; ++e) bnd[q.freeidx[e]] = 1;
    std::vector<int> order;
    for (int pass = 0; pass < 2; ++pass)
      for (int e = 0; e < q.nactc; ++e) {
        const int k = q.actlist[e];
        const bool relaxes = D.rows[k].xi != 0.0;
        if (relaxes == (pass == 0)) order.push_back(k);
      }
    std::vector<std::vector<double>> Q, Rc, A;
    std::vector<int> taken;
    std::vector<double> a(n1 + 1);
    for (int k : order) {
      getawrk(const_cast<QpData*>(&D), k, a.data());
      std::vector<double> u(n1, 0.0), r;
      double an = 0.0;
      for (int j = 0; j < n1; ++j) {
        if (!bnd[j]) u[j] = a[j];
        an += a[j] * a[j];
      }
      for (int pass = 0; pass < 2; ++pass)
        for (size_t t = 0; t < Q.size(); ++t) {
          double d2 = 0.0;
          for (int j = 0; j < n1; ++j) d2 += Q[t][j] * u[j];
          for (int j = 0; j < n1; ++j) u[j] -= d2 * Q[t][j];
          if (pass == 0) r.push_back(d2);
          else r[t] += d2;
        }
      double un = 0.0;
      for (double v : u) un += v * v;
      un = std::sqrt(un);
      if (!(un > std::sqrt(an) * std::max(p->lcsingular, 1e-12)) || !(un > kDblMin)) continue;
      for (double& v : u) v /= un;
      r.push_back(un);
      Q.push_back(std::move(u));
      Rc.push_back(std::move(r));
      A.emplace_back(a.begin(), a.begin() + n1);
      taken.push_back(k);
    }
    const int mr = static_cast<int>(taken.size());
    std::vector<double> mu(mr);
    for (int k = 0; k < mr; ++k) {
      double d2 = 0.0;
      for (int j = 0; j < n1; ++j) d2 += Q[k][j] * q.grad[j];
      mu[k] = d2;
    }
    for (int k = mr - 1; k >= 0; --k) {
      double v = mu[k];
      for (int j = k + 1; j < mr; ++j) v -= Rc[j][k] * mu[j];
      mu[k] = v / Rc[k][k];
    }
    std::vector<double> rest(q.grad, q.grad + n1);
    for (int k = 0; k < mr; ++k) {
      for (int j = 0; j < n1; ++j) rest[j] -= mu[k] * A[k][j];
      lam[D.rows[taken[k]].con] = mu[k];
    }
    for (int j = 0; j < n; ++j) {
      if (!bnd[j]) continue;
      const int st = q.bstat[j];
      if (st == 1 && lowof[j] >= 0) lam[lowof[j]] = rest[j];
      if (st == -1 && upof[j] >= 0) lam[upof[j]] = -rest[j];
    }
  }

  // Whether the subproblem's point meets its bounds and rows at the
  // tolerance the solver ended with (the solver's active set is kept).
  static bool qp_feasible(QpRecord& R) {
    NlpProblem& q = R.q;
    const std::vector<int32_t> bstat(R.bstat), freeidx(R.freeidx), actlist(R.actlist);
    const int nactb = q.nactb, nactc = q.nactc, npendbc = q.npendbc, npendlc = q.npendlc, nactnl = q.nactnl;
    const bool ok = znlpfch(&q, 1, 0, q.lcepsexp) == 0;
    R.bstat = bstat, R.freeidx = freeidx, R.actlist = actlist;
    q.bstat = R.bstat.data(), q.freeidx = R.freeidx.data(), q.actlist = R.actlist.data();
    q.nactb = nactb, q.nactc = nactc, q.npendbc = npendbc, q.npendlc = npendlc, q.nactnl = nactnl;
    return ok;
  }

  // The constraints of the bounds of each parameter (-1 none).
  void bound_cons(std::vector<int>* lowof, std::vector<int>* upof) const {
    lowof->assign(n, -1), upof->assign(n, -1);
    for (int i = 0; i < m; ++i) {
      if (con[i].kind == kLower) (*lowof)[con[i].index] = i;
      if (con[i].kind == kUpper) (*upof)[con[i].index] = i;
    }
  }

  // The SQP method's subproblem (start: d = 0 and xi = 1 first, else from
  // the last solution): 0 with d, xi and lambda; -1 no feasible point of
  // the subproblem, -2 xi came out at most 1e-6, -4 d stopped at the
  // artificial box, -5 the solver failed at an infeasible point.
  int qpsub(bool start) {
    qpstat = 0;
    double X = 1e6, gbig = 0.0;
    for (int j = 0; j < n; ++j) X = std::max(X, 1e4 * std::fabs(p->x[j])), gbig = std::max(gbig, std::fabs(p->grad[j]));
    QpData D;
    D.s = this, D.n = n + 1;
    D.B = dense_b();
    D.lin.assign(p->grad, p->grad + n);
    D.lin.push_back(-std::max(1e6, 1000.0 * gbig));
    // Rows in the order of c (equalities first) and the violated bounds.
    std::vector<char> keep(m, 1);
    drop_dependent(&keep);
    const double eps = p->lceps;
    std::vector<double> lo(n + 1, -X), up(n + 1, X);
    int neq = 0;
    for (int i = 0; i < m; ++i) {
      const Con& k = con[i];
      if (k.kind == kLower || k.kind == kUpper) {
        const int j = k.index;
        const double b = k.kind == kLower ? p->lower[j] : p->upper[j];
        if (c[i] < -eps * (std::fabs(b) + 1.0)) {
          D.rows.push_back({i, c[i], 0.0});
        } else if (k.kind == kLower) {
          lo[j] = std::max(lo[j], -std::min(c[i], 1e6));
        } else {
          up[j] = std::min(up[j], std::min(c[i], 1e6));
        }
        continue;
      }
      if (!keep[i]) continue;
      if (eq(i)) D.rows.push_back({i, c[i], 0.0}), ++neq;
      else D.rows.push_back({i, std::min(c[i], 0.0), c[i] >= 0.0 ? -c[i] : 0.0});
    }
    // The violated bound rows stand after the others.
    std::stable_partition(D.rows.begin(), D.rows.end(), [&](const QpRow& r) {
      return !(con[r.con].kind == kLower || con[r.con].kind == kUpper);
    });
    for (int i = 0; i < m; ++i)
      if (!keep[i]) qpstat = 1;
    QpRecord R;
    qp_record(R, D, neq, false);
    NlpProblem& q = R.q;
    std::copy(lo.begin(), lo.end(), R.lower.begin());
    std::copy(up.begin(), up.end(), R.upper.begin());
    if (start) std::fill(d.begin(), d.end(), 0.0);
    std::copy(d.begin(), d.begin() + n, R.x.begin());
    std::vector<int> lowof, upof;
    bound_cons(&lowof, &upof);
    double xiup = 1.0;
    bool reduced = false;
    R.x[n] = 1.0, R.lower[n] = R.upper[n] = 1.0;
    for (int red = 0;; ++red) {
      std::fill(R.bstat.begin(), R.bstat.end(), 0);
      if (R.lower[n] == R.upper[n]) R.bstat[n] = 2;
      q.lcepsexp = 0;
      if (znlpfea(&q, -1) < 0) {
        // xi freed; three attempts from seeded random points.
        R.bstat[n] = -1, R.lower[n] = 0.1;
        bool found = false;
        for (int attempt = 1; attempt <= 3 && !found; ++attempt) {
          q.lcepsexp += 1;
          int32_t seed = attempt;
          R.x[n] = 0.5;
          for (int j = 0; j < n; ++j) R.x[j] = 2.0 * (zranuni(&seed) - 0.5);
          std::fill(R.bstat.begin(), R.bstat.end(), 0);
          found = znlpfea(&q, -1) >= 0;
          R.lower[n] = 0.0;
        }
        if (!found) return fail(-1);
      }
      q.nfcall = q.ngcall = 0, q.iters = 0.0, q.iter = 0;
      gquad(&q);
      const int rc = znlpqas(&q);
      if (reduced) qpstat = 2;
      const double xi = R.x[n];
      if (xi <= 1e-6) return fail(-2);
      if (std::fabs(xi - R.upper[n]) <= 100.0 * eps || red >= 5) {
        for (int j = 0; j < n; ++j) {
          const int st = R.bstat[j];
          bool active = false;
          for (int e = n + 1 - q.nactb; e < n + 1; ++e) active = active || q.freeidx[e] == j;
          if (!active || st == 0) continue;
          const bool artificial = p->bounds == 0 || (st == 1 ? !(p->lower[j] > -kDblMax) : !(p->upper[j] < kDblMax));
          if (artificial) return fail(-4);
        }
        // A solver that stopped short (at a point it could not improve)
        // leaves its point if that is feasible; its active set stays.
        if (rc < 0 && !qp_feasible(R)) return fail(-5);
        qp_multipliers(R, D, lowof, upof);
        std::copy(R.x.begin(), R.x.begin() + n + 1, d.begin());
        this->xi = xi;
        return 0;
      }
      reduced = true;
      xiup = 0.9 * xi;
      R.x[n] = xiup, R.lower[n] = 0.0, R.upper[n] = xiup;
    }
  }
  int fail(int rc) {
    std::fill(d.begin(), d.end(), 0.0);
    std::fill(lam.begin(), lam.end(), 0.0);
    xi = 0.0;
    return rc;
  }

  // B = L L' (n x n, row-major).
  std::vector<double> dense_b() const {
    std::vector<double> B(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double t = 0.0;
        for (int k = 0; k <= j; ++k) t += L[pk(i, k)] * L[pk(j, k)];
        B[static_cast<size_t>(i) * n + j] = B[static_cast<size_t>(j) * n + i] = t;
      }
    return B;
  }

  // Rows left out of the SQP method's subproblem: those whose gradient
  // vanishes against their value, a row repeating an earlier one, and
  // equalities that depend on those of larger value taken before them
  // (Givens-orthogonalized; a pivot at most LCSINGULAR times the largest
  // accepted one). The bound constraints are not rows.
  void drop_dependent(std::vector<char>* keep) const {
    std::vector<double> G(static_cast<size_t>(m) * (n + 1));
    for (int i = 0; i < m; ++i) {
      getjcon(i, G.data() + static_cast<size_t>(i) * (n + 1));
      G[static_cast<size_t>(i) * (n + 1) + n] = 0.0;
    }
    auto tol = [](double v) { return std::max(2.2250738585072018e-307, std::fabs(v) * 1.110223024625157e-15); };
    auto row = [&](int i) { return G.data() + static_cast<size_t>(i) * (n + 1); };
    auto is_bound = [&](int i) { return con[i].kind == kLower || con[i].kind == kUpper; };
    for (int i = 0; i < m; ++i) {
      if (is_bound(i)) continue;
      bool zero = true;
      for (int j = 0; j < n && zero; ++j) zero = std::fabs(row(i)[j]) <= tol(c[i]);
      if (zero) (*keep)[i] = 0;
    }
    for (int i = 0; i < m; ++i) {
      if (!(*keep)[i] || is_bound(i)) continue;
      for (int k = i + 1; k < m; ++k) {
        if (!(*keep)[k] || is_bound(k) || eq(i) != eq(k)) continue;
        bool same = std::fabs(c[i] - c[k]) <= tol(c[i]);
        for (int j = 0; j < n && same; ++j) same = std::fabs(row(i)[j] - row(k)[j]) <= tol(row(i)[j]);
        if (same) (*keep)[k] = 0;
      }
    }
    std::vector<int> order;
    for (int i = 0; i < meq; ++i)
      if ((*keep)[i]) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(c[a]) > std::fabs(c[b]); });
    std::vector<double> Qo;
    double pmax = 0.0;
    const double sing = p->lcsingular > 0.0 ? p->lcsingular : 1e-8;
    for (int i : order) {
      std::vector<double> v(row(i), row(i) + n);
      const size_t nq = Qo.size() / n;
      for (size_t t = 0; t < nq; ++t) {
        double s = 0.0;
        for (int j = 0; j < n; ++j) s += Qo[t * n + j] * v[j];
        for (int j = 0; j < n; ++j) v[j] -= s * Qo[t * n + j];
      }
      const double nv = vecnorm(n, v.data());
      if (nv <= sing * pmax || nv == 0.0) {
        (*keep)[i] = 0;
        continue;
      }
      pmax = std::max(pmax, nv);
      for (int j = 0; j < n; ++j) Qo.push_back(v[j] / nv);
    }
  }

  // VMCWD's subproblem (start: d = 0 and xi = 1 first): the relaxation's
  // weight from the gradient of the model at the last d, a fixed box of d,
  // the feasible start with xi fixed at 1 and then, with xi free, once
  // more; one second solve with xi's bound lowered to 0.9 xi when xi ends
  // below it. 0, or -1 no feasible point, -2 xi at most 1e-6, -3 the solver
  // failed with xi above that, -4 xi left its bound again.
  int qpsub_vmcwd(bool start) {
    QpData D;
    D.s = this, D.n = n + 1;
    D.B = dense_b();
    if (start) std::fill(d.begin(), d.end(), 0.0), d[n] = 1.0;
    double W = 0.0;
    for (int i = 0; i < n; ++i) {
      double t = p->grad[i];
      if (!start)
        for (int j = 0; j < n; ++j) t += D.B[static_cast<size_t>(i) * n + j] * d[j];
      W = std::max(W, std::fabs(t));
    }
    if (W < 1.7976931348623156e300) W *= 1e6;
    const double wxi = -std::max(1e6, W);
    D.lin.assign(p->grad, p->grad + n);
    D.lin.push_back(wxi);
    const double tau = p->lceps;
    std::vector<double> lo(n + 1, -1e6), up(n + 1, 1e6);
    int neq = 0;
    for (int i = 0; i < m; ++i) {
      const Con& k = con[i];
      if (k.kind == kLower || k.kind == kUpper) {
        const int j = k.index;
        const double b = k.kind == kLower ? p->lower[j] : p->upper[j];
        if (c[i] < -tau * (std::fabs(b) + 1.0)) D.rows.push_back({i, c[i], 0.0});
        else if (k.kind == kLower) lo[j] = -std::min(c[i], 1e6);
        else up[j] = std::min(c[i], 1e6);
        continue;
      }
      if (eq(i)) D.rows.push_back({i, c[i], 0.0}), ++neq;
      else D.rows.push_back({i, std::min(c[i], 0.0), c[i] >= 0.0 ? -c[i] : 0.0});
    }
    std::stable_partition(D.rows.begin(), D.rows.end(), [&](const QpRow& r) {
      return !(con[r.con].kind == kLower || con[r.con].kind == kUpper);
    });
    QpRecord R;
    qp_record(R, D, neq, true);
    NlpProblem& q = R.q;
    q.gconv = 1e-8 / wxi;
    std::copy(lo.begin(), lo.end(), R.lower.begin());
    std::copy(up.begin(), up.end(), R.upper.begin());
    std::copy(d.begin(), d.begin() + n, R.x.begin());
    std::vector<int> lowof, upof;
    bound_cons(&lowof, &upof);
    // The feasible start with xi fixed at 1, then with xi free in [0, 1].
    std::fill(R.bstat.begin(), R.bstat.end(), 0);
    R.x[n] = 1.0, R.lower[n] = R.upper[n] = 1.0, R.bstat[n] = 2;
    q.lcepsexp = 0;
    const bool first = znlpfea(&q, 1) >= 0;
    R.x[n] = 1.0, R.lower[n] = 0.0, R.upper[n] = 1.0, R.bstat[n] = -1;
    if (!first) {
      xpslog(" ***Second trial for feasible point.");
      if (znlpfea(&q, 1) < 0) return fail(-1);
    }
    int result = 0;
    for (int solve = 0; solve < 2; ++solve) {
      q.lcepsexp = 1;
      q.nfcall = q.ngcall = 0, q.iters = 0.0, q.iter = 0;
      const int rc = znlpqas(&q);
      const double xi = R.x[n];
      if (xi <= 1e-6) return fail(-2);
      // A step that raised the model by its rounding at the solution ends
      // the solver with a failure code at a point that solves it.
      if (rc < 0 && !(q.gmax <= q.absgconv && qp_feasible(R))) return fail(-3);
      if (std::fabs(xi - R.upper[n]) <= 100.0 * tau) break;
      if (solve == 1) {
        result = -4;
        break;
      }
      xpslog(" DO Second Call NLPQAS: x= %g", xi);
      R.upper[n] = 0.9 * xi;
      for (int j = 0; j < n; ++j)
        if (R.bstat[j] != 2) R.bstat[j] = 0;
    }
    qp_multipliers(R, D, lowof, upof);
    std::copy(R.x.begin(), R.x.begin() + n + 1, d.begin());
    xi = R.x[n];
    return result;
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
        // The interpolation below aims at the point where the ratio is 0.5
        // (the minimum along d of a quadratic merit), which the first
        // iteration's test asks for itself: from a trial beyond that point
        // the ratio only creeps up toward 0.5, and whether a trial passes
        // is the rounding's choice. A point the next trial would move by
        // less than a millionth of the step is that point: it is taken.
        const double shrink = 0.5 / (1.0 - *ratio);
        if (*ratio >= rmin || (*ratio > 0.0 && shrink >= 1.0 - 1e-6)) {
          rc = 0;
          break;
        }
        if (p->ntcount == 0 && *ratio < 0.01) alpha *= 0.1;
        else alpha *= std::max(0.1, shrink);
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
    // The constraint measure has the units of none of the caller's factors.
    p->gscale = nullptr;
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
    if (s.qpsub(true) != 0) {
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
      if (s.qpsub(false) != 0) {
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
// The variable-metric technique with watchdog: the constraint vector of the
// SQP method (the linear equalities and fixed parameters by their signed
// values a'x - b and x - l with their own gradients), its own subproblem
// (a fixed box of d, the relaxation's weight from the model's gradient),
// its own rule for the penalty weights, a merit line search of at most six
// trial points (alpha = 1 first), the constraint Jacobian by forward
// differences, the BFGS (or DFP) update of the factor without the
// first-step scaling, and the watchdog that lets the merit value stay above
// the base point's for up to three iterations before it goes back there.
// Its own tests end the run: the relative predicted change (GCONV, code 6)
// and the largest element of the Lagrangian gradient (ABSGCONV, code 3),
// each only where the merit value is at most the base point's. With a
// print level it lists its course through its own blocks.

namespace {

// A row vector of the listing in groups of five values.
void primatr(const char* label, int k, const double* v) {
  xpsout("");
  xpsout(" %s", label);
  for (int g = 0; g < k; g += 5) {
    std::string line = "     ";
    char buf[32];
    for (int j = g; j < std::min(k, g + 5); ++j) {
      std::snprintf(buf, sizeof buf, "%11.4f", v[j]);
      line += buf;
    }
    xpsout("%s", line.c_str());
  }
}

// VMCWD's penalty weights (the caller has P = sum mu_i v_i < 1.5 |g'd|):
// unchanged when the model's change g'd + 0.5 d'Bd is not negative;
// otherwise the weights of the constraints with a multiplier whose
// predicted decrease v_i is positive become |lambda_i| rho, rho chosen so
// that sum mu_i v_i reaches 2 |g'd|, the constraints whose weight is
// already larger keeping theirs. True when the weights changed.
bool vmcwd_weights(Sqp& s, double gd, std::vector<double>& v) {
  const int n = s.n, m = s.m;
  double uu = 0.0;
  for (int i = 0; i < n; ++i) {
    double t = 0.0;
    for (int k = i; k < n; ++k) t += s.L[pk(k, i)] * s.d[k];
    uu += t * t;
  }
  if (gd + 0.5 * uu <= 0.0) return false;
  double T = 2.0 * std::fabs(gd), E = 0.0;
  for (int i = 0; i < m; ++i) {
    if (s.lam[i] == 0.0) T -= s.w[i] * v[i], v[i] = 0.0;
    else E += std::fabs(s.lam[i] * v[i]);
  }
  double rho = 0.0;
  for (;;) {
    if (!(E > kTiny)) return false;
    rho = T / E;
    bool removed = false;
    for (int i = 0; i < m; ++i)
      if (v[i] != 0.0 && s.w[i] > std::fabs(s.lam[i]) * rho) {
        T -= s.w[i] * v[i], E -= std::fabs(s.lam[i] * v[i]), v[i] = 0.0;
        removed = true;
      }
    if (!removed) break;
  }
  for (int i = 0; i < m; ++i)
    if (v[i] > 0.0) s.w[i] = std::fabs(s.lam[i]) * rho;
  return true;
}

int run_vmcwd(NlpProblem* p, Sqp& s) {
  const int n = p->n, m = s.m;
  if (!(p->instep > 0.0 && p->instep <= 1.0)) p->instep = 1.0;
  p->nrestart = 0, p->nlsrch = 0, p->ngcall = 0, p->nfcall = 0;
  p->iters = 0.0, p->iter = 0;
  p->nactchg = 0, p->npendlc = 0, p->npendbc = 0, p->nactc = 0, p->nactb = 0, p->nactnl = 0;
  std::fill(s.w.begin(), s.w.end(), 1e-20);
  const bool listing = p->print != 0.0;
  // The convergence tests also ask for a feasible point (as the SQP
  // method's do): a small Lagrangian gradient or predicted change at a
  // point that still violates the constraints is no solution.
  double ftol = p->lceps;
  for (int k = 0; k < p->lcepsexp; ++k) ftol *= 10.0;
  auto feasible = [&]() { return s.maxviol() <= ftol; };
  if (const int r = s.calcfg(0); r != 0) return r == -1 ? kNlpStartFailed : kNlpStartDerivFailed;
  double f = p->f, phi = p->tstate5;
  // The start factor: the identity (INHESSIAN 1) with the ridge.
  std::fill(s.L.begin(), s.L.end(), 0.0);
  const double d0 = std::sqrt(1.0 + std::max(p->ridge, 0.0));
  for (int j = 0; j < n; ++j) s.L[pk(j, j)] = d0;
  p->prevstep = p->instep;

  double itw = 0, fw = 0, phiw = 0, phit = phi, Rw = -10.0;
  bool strict = true;
  int code = 0;
  std::vector<double> c0(m + 1), v(m + 1), g0(n), g1(n), sv(n + 1), yv(n + 1), wv(n + 1), uv(n + 1), zv(n + 1);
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
      f = p->f;
    }
    if (p->print > 0.0) {
      xpsout(" VMCWD Return values of f, x, and c:");
      xpsout(" Iterations= %g, Calls of CALCFG= %4li", p->iters, static_cast<long>(p->nfcall));
      xpsout("");
      xpsout(" f= %20.10f", f);
      primatr(" X", n, p->x);
      primatr(" C", m, s.c.data());
    }
    return rc;
  };
  auto gmax_of = [&](const double* g) {
    double gm = 0.0;
    for (int j = 0; j < n; ++j) gm = std::max(gm, std::fabs(g[j]));
    return gm;
  };

  set_base();
  for (;;) {  // step 10: from the current point
    const int q = s.qpsub_vmcwd(p->iters == 0.0);
    if (q < 0) {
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
    // The predicted changes of the violations, and the penalty weights.
    double P = 0.0;
    for (int i = 0; i < m; ++i) {
      s.getjcon(i, s.row.data());
      double t = 0.0;
      for (int j = 0; j < n; ++j) t += s.row[j] * s.d[j];
      s.cd[i] = t;
      v[i] = s.eq(i) ? std::fabs(s.c[i]) - std::fabs(s.c[i] + t)
                     : std::max(0.0, -s.c[i]) - std::max(0.0, -s.c[i] - t);
      P += s.w[i] * v[i];
    }
    if (P < 1.5 * std::fabs(gd) && vmcwd_weights(s, gd, v)) {
      phiw = merit_of(fw, s.cbest.data());
      phi = merit_of(f, s.c.data());
      if (itw < p->iters) {
        phit = phiw;
        if (phi <= phiw) {
          if (code > 0) return end(code);
          set_base();
        }
      }
    }
    p->tstate5 = phi;
    if (listing) {
      const char* stars = " ************************************************";
      xpsout(""), xpsout(""), xpsout("%s", stars), xpsout("");
      xpsout(" Iterations= %g, Calls of CALCFG= %li", p->iters, static_cast<long>(p->nfcall));
      xpsout(""), xpsout(" The current values of f,x, and c are as follows.");
      xpsout(""), xpsout(" f= %20.10f, wval= %16.6e, wopt= %16.6e", f, phi, phiw);
      primatr(" X", n, p->x);
      primatr(" C", m, s.c.data());
      if (itw != p->iters) {
        xpsout(" and the optimal values are the following ones:");
        xpsout(""), xpsout(" f= %20.10f", fw);
        primatr(" X", n, s.xbest.data());
        primatr(" C", m, s.cbest.data());
      } else {
        xpsout(""), xpsout(" These values are also the optimal ones.");
      }
      xpsout(""), xpsout(""), xpsout("%s", stars), xpsout("");
    }
    // The line search on the merit function.
    const double f0 = f, phi0 = phi;
    double l0 = f;
    for (int i = 0; i < m; ++i) l0 -= s.lam[i] * s.c[i];
    std::copy(p->x, p->x + n, p->xsave);
    std::copy(s.c.begin(), s.c.begin() + m, c0.begin());
    s.lagrad(g0.data());
    p->gmax = gmax_of(g0.data());
    if (gvec_scaled(p, g0.data()) <= p->absgconv && feasible()) {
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
    if (gvec_scaled(p, g1.data()) <= p->absgconv && feasible()) {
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
