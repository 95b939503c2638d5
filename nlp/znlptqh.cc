// The hybrid quasi-Newton technique (HYQUAN) for least-squares objectives:
// two matrices side by side, the Gauss-Newton crossproduct A = J'J that the
// caller's second-derivative callback delivers at every point, and a
// quasi-Newton matrix B corrected after every step by the BFGS (or DFP)
// update with a structured secant pair. Each iteration searches along the
// direction of the leading matrix and keeps the other's direction for a
// failed line search; after each step a switching rule (three variants)
// picks the matrix that leads next.
//
// Both matrices are kept as L D L' factors. A is factored anew at every
// point, and a pivot d is refused when d <= max(SINGULAR, 1.1e-13 max(a_ii,
// s)), s what the earlier columns subtract from a_ii (A then gives no
// direction). B is factored once at a restart (its start matrix) and then
// follows each correction by two rank-one changes of its factor (a
// downdate by B s, an update by y; a third for DFP), which keep it
// positive definite without a test against SINGULAR: B is given up only
// when the changes do not restore full rank (a restart) or when a solve
// meets a pivot of at most the smallest normal double.
//
// A crossproduct in diagonal storage (its n diagonal values) is taken as
// the diagonal matrix A, whose pivots are its values. Under bounds and
// linear constraints both matrices are reduced to the free subspace of the
// active set, B is kept as a matrix over the parameters and its reduced
// factor formed again after each correction (the Cholesky form of the
// correction: the BFGS one damped), each search stops at the first bound
// or constraint, and no correction is made across a change of the linear
// constraints' set. Nonlinear constraints end the routine with the
// technique failure -7.
#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlpqnu.h"
#include "nlp/znlpt.h"
#include "nlp/znlpvec.h"

using namespace nlp;

namespace {

constexpr double kTiny304 = 2.2250738585072018e-304;
constexpr double kRidgeMax = 1073741824.0;

size_t row0(int i) { return static_cast<size_t>(i) * (i + 1) / 2; }
size_t pk(int i, int j) { return i >= j ? row0(i) + j : row0(j) + i; }
// Column i of a factor by columns (d_i, then l_(i+1,i) to l_(k-1,i)).
size_t colpos(int k, int i) { return static_cast<size_t>(i) * (2 * k - i + 1) / 2; }

// The profile of the packed symmetric M (n x n): the first column of each
// row's nonzero elements left of the diagonal (the row's own index when
// there is none).
void profile(int n, const double* M, std::vector<int>& first) {
  first.resize(static_cast<size_t>(std::max(n, 1)));
  for (int i = 0; i < n; ++i) {
    const double* r = M + row0(i);
    int f = 0;
    while (f < i && r[f] == 0.0) ++f;
    first[i] = f;
  }
}

// Matrices of fewer rows than this are factored and multiplied with one
// running sum per element in the plain order; larger ones with the vector
// kernels (eight partial sums), where the call pays for itself.
constexpr int kVecMin = 16;

double dot(int n, const double* a, const double* b) {
  if (n >= kVecMin) return znlpvdot(n, a, b);
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// How a factor's pivots are tested: Rel refuses d <= max(tol, 1.1e-13
// max(m_ii, s)); Pos only a pivot that is not above the smallest normal
// double (a matrix that is positive definite by construction); Diag a
// diagonal matrix, whose pivots are its diagonal values, refused below tol.
enum class Piv { Rel, Pos, Diag };

// Work of the L D L' factorization.
struct LdlWork {
  std::vector<double> R, e;  // the factor by rows, a row's D_j l_ij
  std::vector<int> first;    // the rows' profiles
};

// The L D L' factor of the packed symmetric M (order k, by rows) into F (by
// columns), row by row: l_ij = (m_ij - sum over l < j of d_l l_il l_jl) /
// d_j, d_i = m_ii - s with s the sum of d_l l_il^2; a row that starts with
// zeros keeps them in L. False when a pivot is refused.
bool ldl_factor(int k, const double* M, double tol, Piv mode, LdlWork& w, std::vector<double>& F) {
  F.assign(static_cast<size_t>(k) * (k + 1) / 2, 0.0);
  if (mode == Piv::Diag) {
    tol = std::max(tol, 2.225073858507202e-306);
    for (int i = 0; i < k; ++i) {
      const double d = M[row0(i) + i];
      if (!(d >= tol)) return false;
      F[colpos(k, i)] = d;
    }
    return true;
  }
  if (mode == Piv::Pos) tol = kDblMin;
  else if (tol < kDblMin) tol = kTiny304;
  w.R.resize(F.size());
  w.e.resize(static_cast<size_t>(std::max(k, 1)));
  profile(k, M, w.first);
  double* R = w.R.data();
  double* e = w.e.data();
  const bool vec = k >= kVecMin;
  for (int i = 0; i < k; ++i) {
    double* ri = R + row0(i);
    const double* mi = M + row0(i);
    const int fi = w.first[i];
    std::fill(ri, ri + fi, 0.0);
    double s = 0.0;
    for (int j = fi; j < i; ++j) {
      const int lo = std::max(fi, w.first[j]);
      const double* rj = R + row0(j);
      const double ej = mi[j] - (vec ? znlpvdot(j - lo, rj + lo, e + lo) : dot(j - lo, rj + lo, e + lo));
      e[j] = ej;
      ri[j] = rj[j] > kDblMin ? ej / rj[j] : 0.0;
    }
    s = dot(i - fi, e + fi, ri + fi);
    const double d = mi[i] - s;
    const bool refused = mode == Piv::Rel ? d <= std::max(tol, 1.110223024625157e-13 * std::max(mi[i], s))
                                          : !(d > tol);
    if (refused || !std::isfinite(d)) return false;
    ri[i] = d;
  }
  for (int j = 0; j < k; ++j) {
    double* c = F.data() + colpos(k, j);
    for (int i = j; i < k; ++i) c[i - j] = R[row0(i) + j];
  }
  return true;
}

// out = L D L' v for the factor F by columns (order k).
void ldl_mul(int k, const std::vector<double>& F, const double* v, double* out) {
  for (int i = 0; i < k; ++i) {
    const double* c = F.data() + colpos(k, i);
    out[i] = c[0] * (v[i] + dot(k - i - 1, c + 1, v + i + 1));
  }
  for (int i = k - 2; i >= 0; --i) {
    const double* c = F.data() + colpos(k, i);
    const double ui = out[i];
    if (ui != 0.0)
      for (int j = i + 1; j < k; ++j) out[j] += c[j - i] * ui;
  }
}

// v := (L D L')^-1 v; false (v partly overwritten) when a pivot is not
// above the smallest normal double.
bool ldl_solve(int k, const std::vector<double>& F, double* v) {
  for (int i = 0; i < k; ++i)
    if (!(F[colpos(k, i)] > kDblMin)) return false;
  return znlpldlsolve(k, F.data(), v, nullptr, 0) == 0;
}

struct Hqn {
  NlpProblem* p;
  int n;
  std::vector<double> A{};   // the crossproduct (packed, over the parameters)
  std::vector<double> Bm{};  // under constraints: B over the parameters
  std::vector<double> Af{}, Bf{};  // the factors over the free subspace
  LdlWork lw{};
  bool inhess = false, gnfail = false;
  bool refresh = false;     // the residuals at x must be evaluated again
  bool own_search = false;  // the least-squares line search was asked for
  bool jstore = false;      // the Jacobian store holds J at the current point
  ActSet* as = nullptr;     // the active set under bounds and linear constraints
  int k = 0;                // dimension of the free subspace
  std::vector<double> red{};  // a reduced matrix
};

// Factor of the matrix M reduced to the free subspace.
bool factor_free(Hqn& s, const std::vector<double>& M, double tol, Piv mode, std::vector<double>& F) {
  if (s.as == nullptr) return ldl_factor(s.n, M.data(), tol, mode, s.lw, F);
  s.red.assign(static_cast<size_t>(s.k) * (s.k + 1) / 2 + 1, 0.0);
  s.as->reduce_hess(M.data(), s.red.data());
  return ldl_factor(s.k, s.red.data(), tol, mode, s.lw, F);
}

// A diagonal A (diagonal storage, no linear constraints) is factored by
// its values.
Piv a_mode(const Hqn& s) { return s.p->utilmode == 2 && (s.as == nullptr || !s.as->general()) ? Piv::Diag : Piv::Rel; }

// B's factor over the current free subspace from its matrix (under
// constraints).
bool refactor_b(Hqn& s) { return s.k == 0 || factor_free(s, s.Bm, 0.0, Piv::Pos, s.Bf); }

// Evaluations and both matrices: 0, -1 the objective failed (or the ridge
// overflowed), -2 the crossproduct callback failed.
int actcon(Hqn& s, bool full) {
  NlpProblem* p = s.p;
  const int n = s.n;
  if (full || (p->conneedf != 0 && p->evalkind > 1)) {
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) return -1;
    s.refresh = false;
  }
  p->evalkind = 3;
  // The crossproduct call that builds J'J from the Jacobian leaves J at x in
  // the Jacobian store, where the residual model of the own line search
  // reads J d. The store is set to its start before the call: a call that
  // wrote the Jacobian leaves its position past the start.
  if (p->jacfile != nullptr) jac_seek(p->jacfile, 0.0);
  if (p->hessfn == nullptr || p->hessfn(p) != 0 || p->evalfail != 0.0) return -2;
  // Without it the installed line search takes the steps.
  s.jstore = p->jacfile != nullptr && jac_tell(p->jacfile) > 0.0;
  // Derivatives that overflowed (a finite objective can have them) count as
  // a failed evaluation: a direction built on them leaves the finite region.
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(p->grad[i])) return -2;
  // In diagonal storage the callback delivers the n diagonal values of A.
  const bool dstore = p->utilmode == 2;
  for (int i = 0; i < (dstore ? n : p->nn); ++i)
    if (!std::isfinite(p->hess[i])) return -2;
  if (dstore) {
    s.A.assign(p->nn, 0.0);
    for (int i = 0; i < n; ++i) s.A[pk(i, i)] = p->hess[i];
  } else {
    s.A.assign(p->hess, p->hess + p->nn);
  }
  if (s.as != nullptr) {
    if (full) {
      s.as->start();
    } else {
      s.as->add();
      s.as->release();
    }
    s.k = s.as->free();
  } else {
    s.k = n;
  }
  if (full) {
    // The start matrix: A with the ridge, or the diagonal of the start
    // value; A's copy (and any matrix under linear constraints) is factored
    // with A's test. Without constraints only its factor is kept (the
    // matrix is formed in the scratch).
    std::vector<double>& B0 = s.as != nullptr ? s.Bm : s.red;
    for (;;) {
      if (s.inhess) {
        B0 = s.A;
        if (p->ridge > 0.0)
          for (int i = 0; i < n; ++i) B0[pk(i, i)] += p->ridge;
      } else {
        double g = 0.0;
        for (int i = 0; i < n; ++i) g = std::max(g, std::max(std::fabs(p->grad[i]), kSqrtEps));
        const double d0 = start_diag(p, g);
        B0.assign(p->nn, 0.0);
        for (int i = 0; i < n; ++i) B0[pk(i, i)] = d0 + p->ridge;
      }
      const Piv mode = s.inhess || (s.as != nullptr && s.as->general()) ? Piv::Rel : Piv::Pos;
      if (s.k == 0) break;
      if (s.as != nullptr ? factor_free(s, s.Bm, p->singular, mode, s.Bf)
                          : ldl_factor(n, s.red.data(), p->singular, mode, s.lw, s.Bf))
        break;
      s.inhess = false;
      p->ridge = p->ridge == 0.0 ? 0.0001 : 4.0 * p->ridge;
      if (!(p->ridge < kRidgeMax)) return -1;
    }
  }
  s.gnfail = s.k > 0 && !factor_free(s, s.A, p->singular, a_mode(s), s.Af);
  if (s.as != nullptr) {
    s.as->gmax();
    s.as->multipliers();
  } else {
    znlpgmx(p, 0, nullptr);
  }
  if (s.k == 0) p->gmax = 0.0;
  return 0;
}

// The BFGS (update 1) or DFP (update 2) correction of B with the pair
// (s, y) over the free subspace (k values each; y is overwritten): 0 made,
// 1 to 3 skipped by the curvature safeguards (B unchanged), negative when
// the factor's rank-one changes did not restore full rank or the new
// factor has a pivot that is not positive.
int correct(Hqn& h, const double* s, double* y, std::vector<double>& w, std::vector<double>& v,
            std::vector<double>& z) {
  const int k = h.k;
  const bool dfp = h.p->update == 2;
  ldl_mul(k, h.Bf, s, w.data());
  const double q = dotprd(k, s, w.data()), sy = dotprd(k, s, y);
  if (h.as == nullptr) {
    // The factor itself: B - B s s'B / s'Bs taken as exactly singular, then
    // + y y'/s'y (and for DFP + s'Bs v v', v = y/s'y - Bs/s'Bs).
    if (const int c = znlpupdskip(k, sy, q, s, y); c != 0) return c;
    if (dfp)
      for (int i = 0; i < k; ++i) v[i] = y[i] / sy - w[i] / q;
    const int r1 = -znlpldlupd(k, -k, -1.0 / q, h.Bf.data(), w.data(), z.data());
    const int r2 = znlpldlupd(k, r1, 1.0 / sy, h.Bf.data(), y, z.data());
    if (r2 < k) return -1;
    if (dfp && znlpldlupd(k, k, q, h.Bf.data(), v.data(), z.data()) < k) return -2;
    return 0;
  }
  // Over the parameters: B + B s u' + u s'B + s'Bs u u' with u = c1 y -
  // c2 B s (BFGS, damped when s'y < 0.1 s'Bs), or the DFP correction
  // B - (y s'B + B s y')/s'y + (1 + s'Bs/s'y) y y'/s'y; the vectors are
  // carried from the free subspace to the parameters.
  const int n = h.n;
  std::vector<double> ew(n), eu(n);
  double a = 0.0, b = 0.0, c = 0.0;
  if (!dfp) {
    if (q <= kTiny304) return 3;
    double c1 = 0.0, c2 = 0.0;
    znlpbfgdamp(sy, q, &c1, &c2);
    for (int i = 0; i < k; ++i) v[i] = c1 * y[i] - c2 * w[i];
    a = 1.0, b = 1.0, c = q;
  } else {
    std::copy(y, y + k, z.begin());
    if (!ldl_solve(k, h.Bf, z.data())) return 3;
    const double qy = dotprd(k, y, z.data());
    if (const int r = znlpupdskip(k, sy, qy, s, y); r != 0) return r;
    std::copy(y, y + k, v.begin());
    a = -1.0 / sy, b = -1.0 / sy, c = (1.0 + q / sy) / sy;
  }
  h.as->expand(w.data(), ew.data());
  h.as->expand(v.data(), eu.data());
  for (int i = 0; i < n; ++i) {
    double* ri = h.Bm.data() + row0(i);
    for (int j = 0; j <= i; ++j) ri[j] += a * ew[i] * eu[j] + b * eu[i] * ew[j] + c * eu[i] * eu[j];
  }
  return refactor_b(h) ? 0 : -1;
}

}  // namespace

extern "C" int znlphqn(NlpProblem* p) {
  const int n = p->n, m = p->nfun;
  if (p->nlcon != 0 || m < 1) return kNlpTechFail7;
  Hqn h{p, n};
  ActSet as(p);
  const bool cons = p->bounds != 0 || as.general();
  if (cons) h.as = &as;
  const int variant = (p->version >= 1 && p->version <= 3) ? p->version : 2;
  p->ridge = 0.0;
  const double restit = p->restartit > 0.0 ? p->restartit : 2147483647.0;
  h.inhess = inhess_switch(p);
  if (!(p->instep > 0.0) || p->instep > 1.0) p->instep = 1.0;
  if (is_missing(p->lsprecision) || !(p->lsprecision > 0.0)) p->lsprecision = p->update == 2 ? 0.06 : 0.1;
  p->nlsrch = 0, p->ngcall = 0, p->nfcall = 0, p->nhcall = 0, p->iters = 0.0, p->iter = 0, p->nrestart = 0;
  double* x = p->x;
  double* xold = p->x0;
  std::copy(x, x + n, xold);
  std::vector<double> d2(n), gold(n), sv(n), y(n), ng(n);
  // Free-subspace vectors: s, y, B s, A s, a solve's right side, work.
  std::vector<double> sr(n + 1), yr(n + 1), Bs(n + 1), As(n + 1), z(n + 1), v(n + 1), zw(n + 1);
  h.own_search = p->lis == 12;
  bool reported = false, use2 = false, retried = false, bad = false;
  double s1 = 0.0, s2 = 0.0, saved_instep = p->instep, fold = p->f;
  int itsince = 0;

  // Direction -M^-1 g over the free subspace from the factor F, expanded
  // to n values into out, and its slope g'd; false when the solve failed
  // (out is then the steepest-descent direction).
  auto direction = [&](const std::vector<double>& F, double* out, double& slope) {
    for (int i = 0; i < n; ++i) ng[i] = -p->grad[i];
    double* r = z.data();
    if (h.as != nullptr) h.as->reduce_vec(ng.data(), r);
    else std::copy(ng.begin(), ng.end(), r);
    const bool ok = ldl_solve(h.k, F, r);
    if (!ok) {
      if (h.as != nullptr) h.as->reduce_vec(ng.data(), r);
      else std::copy(ng.begin(), ng.end(), r);
    }
    if (h.as != nullptr) h.as->expand(r, out);
    else std::copy(r, r + n, out);
    slope = dot(n, p->grad, out);
    return ok;
  };
  // y'M^-1 y over the free subspace; false when the solve failed.
  auto inv_quad = [&](const std::vector<double>& F, const double* yv, double& out) {
    std::copy(yv, yv + h.k, z.begin());
    if (!ldl_solve(h.k, F, z.data())) return false;
    out = dotprd(h.k, yv, z.data());
    return true;
  };
  // B becomes A: its factor (and under constraints its matrix).
  auto copy_a_to_b = [&]() {
    h.Bf = h.Af;
    if (h.as != nullptr) h.Bm = h.A;
  };
  // J d for the residual model of the own line search, from the Jacobian
  // store the crossproduct call left at the start point.
  auto jd = [&](const double* d) {
    if (h.own_search && h.jstore) znlpjve(p, d, p->lsqwork + m);
  };

  enum class Go { R, I, F };
  Go go = Go::R;
  int code = 0;
  for (;;) {
    if (go == Go::F) {
      int c = code;
      if (p->iters != 0.0) {
        p->evalkind = 1;
        if (p->objfn(p) != 0 || p->evalfail != 0.0) {
          c = -3;
        } else {
          p->evalkind = 2;
          if (p->gradfn == nullptr || p->gradfn(p) != 0 || p->evalfail != 0.0) c = -4;
        }
      }
      const int r = p->termfn(p, c < 0 ? c : 1);
      if (r != kNlpMoved) return r;
      go = Go::R;
    }
    if (go == Go::R) {
      p->prevstep = p->instep;
      saved_instep = p->instep;
      itsince = 0;
      p->iterrst = p->iter;
      if (p->iters != 0.0) p->nrestart += 1;
      h.gnfail = false;
      p->hessmod = 0;
      p->nactchg = 0;
      const int rc = actcon(h, true);
      if (rc != 0 || p->evalfail != 0.0) {
        code = rc != 0 ? rc : -1;
        go = Go::F;
        continue;
      }
      fold = p->f;
      if (p->lsq != 0 && (is_missing(p->fexpdec) || p->fexpdec <= 0.0)) p->fexpdec = std::fabs(p->f / 20.0);
      if (h.k == 0) {
        // Every parameter on an active bound or constraint.
        const int r = p->termfn(p, reported ? 1 : 10);
        reported = true;
        if (r == kNlpMoved) continue;
        return r != 0 ? r : kNlpAllFixed;
      }
      if (h.inhess && !h.gnfail) p->hessmod = 1;
      use2 = false;
      // The main direction from B, the second from A.
      const bool bok = direction(h.Bf, p->dir, s1);
      p->tstate1 = -s1;
      if (!h.gnfail) {
        if (direction(h.Af, d2.data(), s2)) use2 = true;
        else h.gnfail = true;
      }
      if (h.gnfail) {
        std::copy(p->dir, p->dir + n, d2.begin());
        s2 = s1;
      }
      jd(p->dir);
      if (!bok || s1 > kTiny304) {
        p->ridge = p->ridge == 0.0 ? 0.0001 : 4.0 * p->ridge;
        if (p->ridge < kRidgeMax) continue;
        code = kNlpStepFailed;
        go = Go::F;
        continue;
      }
      go = Go::I;
      if (!reported) {
        reported = true;
        const int r = p->termfn(p, 10);
        if (r == kNlpMoved) {
          go = Go::R;
          continue;
        }
        if (r != 0) return r;
      }
    }
    // Iteration.
    fold = p->f;
    p->fdrv = fold;
    std::copy(x, x + n, xold);
    std::copy(p->grad, p->grad + n, gold.begin());
    std::copy(p->grad, p->grad + n, p->nwork);
    p->steplim = kDblMax;
    if (cons) {
      int block = -1;
      znlpstl(p, 0, 1, 0, xold, p->dir, &block, nullptr);
      if (block < 0) p->steplim = kDblMax;
      if (p->steplim <= 2.225073858507202e-306 && itsince > 0) {
        h.inhess = false;
        go = Go::R;
        continue;
      }
    }
    retried = false;
    bool restart = false;
    for (;;) {
      int rc = -1;
      if (h.own_search && h.jstore && !h.gnfail) {
        if (h.refresh) {
          p->evalkind = 1;
          if (p->objfn(p) != 0 || p->evalfail != 0.0) {
            restart = true;
            break;
          }
          h.refresh = false;
        }
        std::copy(p->fvec, p->fvec + m, p->lsqwork);
        rc = znlpl12(p);
      } else if (p->lsfn != nullptr) {
        rc = p->lsfn(p);
        h.refresh = true;
      }
      p->fexpdec = fold - p->f;
      // A search that stays at the start has not made a step.
      if (rc == 0 && (!(p->prevstep > 0.0) || std::equal(x, x + n, xold))) rc = -1;
      if (rc == 0) break;
      // Objective and gradient again at the start point (which also holds
      // the residuals the own search starts from).
      std::copy(xold, xold + n, x);
      p->evalkind = 1;
      const bool okf = p->objfn(p) == 0 && p->evalfail == 0.0;
      p->evalkind = 2;
      if (!okf || p->gradfn == nullptr || p->gradfn(p) != 0 || p->evalfail != 0.0) {
        restart = true;
        break;
      }
      h.refresh = false;
      if (!retried && use2) {
        std::copy(d2.begin(), d2.end(), p->dir);
        p->tstate1 = -s2;
        retried = true;
        if (!h.gnfail && p->hessmod == 0) {
          p->hessmod = 1;
          copy_a_to_b();
        } else {
          p->hessmod = 0;
        }
        std::copy(xold, xold + n, x);
        p->f = fold;
        std::copy(gold.begin(), gold.end(), p->grad);
        jd(p->dir);
        continue;
      }
      p->f = fold;
      std::copy(xold, xold + n, x);
      if (itsince > 0) {
        restart = true;
      } else {
        code = kNlpStepFailed;
        go = Go::F;
      }
      break;
    }
    if (go == Go::F) continue;
    if (restart) {
      go = Go::R;
      continue;
    }
    p->nactchg = 0;
    bad = false;
    h.gnfail = false;
    ++itsince;
    p->iters += 1.0, p->iter += 1;
    int rc = actcon(h, false);
    if (rc < 0 || p->evalfail != 0.0) {
      p->f = fold;
      std::copy(xold, xold + n, x);
      if (itsince > 1) {
        go = Go::R;
      } else {
        code = -4;
        go = Go::F;
      }
      continue;
    }
    const int c = p->termfn(p, 1);
    if (c == kNlpMoved) {
      go = Go::R;
      continue;
    }
    if (c != 0) return c;
    if (itsince >= restit) {
      p->instep = 1.0;
      go = Go::R;
      continue;
    }
    if (h.k == 0) {
      go = Go::R;
      continue;
    }
    // Under constraints B's factor follows the active set the step left.
    if (h.as != nullptr && !refactor_b(h)) {
      go = Go::R;
      continue;
    }
    double qA = 0.0, qB = 0.0;
    if (h.as != nullptr && h.as->general() && p->nactchg != 0) {
      // A changed set of linear constraints: no correction, B leads.
      p->hessmod = 0;
    } else {
      // Secant pair over the free subspace with the structured correction
      // y + A s.
      const int k = h.k;
      for (int i = 0; i < n; ++i) sv[i] = x[i] - xold[i], y[i] = p->grad[i] - gold[i];
      if (h.as != nullptr) {
        h.as->reduce_vec(sv.data(), sr.data());
        h.as->reduce_vec(y.data(), yr.data());
      } else {
        std::copy(sv.begin(), sv.end(), sr.begin());
        std::copy(y.begin(), y.end(), yr.begin());
      }
      ldl_mul(k, h.Bf, sr.data(), Bs.data());
      const double sigma = dotprd(k, sr.data(), yr.data());
      const double beta = dotprd(k, sr.data(), Bs.data());
      if (sigma <= kTiny304 || beta <= kTiny304) bad = true;
      if (!h.gnfail) {
        ldl_mul(k, h.Af, sr.data(), As.data());
        const double alpha = dotprd(k, sr.data(), As.data());
        for (int i = 0; i < k; ++i) yr[i] += As[i];
        double sigma2 = dotprd(k, sr.data(), yr.data());
        if (sigma2 < 0.01 * sigma) {
          sigma2 = sigma;
          for (int i = 0; i < k; ++i) yr[i] -= As[i];
        }
        if (alpha <= kEps * std::fabs(sigma2)) {
          bad = true;
        } else {
          double dB = 0.0, dA = 0.0;
          if (variant == 1) {
            if (inv_quad(h.Bf, yr.data(), dB)) {
              dB /= sigma2;
              qB = std::sqrt(std::max(0.0, dB * dB - 2.0 * sigma2 / beta + 1.0));
            } else {
              bad = true;
            }
          }
          if (variant == 1 || variant == 3) {
            if (inv_quad(h.Af, yr.data(), dA)) {
              dA /= sigma2;
              qA = std::sqrt(std::max(0.0, dA * dA - 2.0 * sigma2 / alpha + 1.0));
            } else {
              h.gnfail = true;
            }
          }
        }
      }
      if (bad && h.gnfail) {
        go = Go::R;
        continue;
      }
      if (!bad && correct(h, sr.data(), yr.data(), Bs, v, zw) < 0) {
        go = Go::R;
        continue;
      }
      // Which matrix leads next.
      if (bad) p->hessmod = 1;
      else if (h.gnfail) p->hessmod = 0;
      else if (variant == 1) p->hessmod = qA < qB ? 1 : 0;
      else if (variant == 2) p->hessmod = p->fexpdec < 0.2 * fold ? 0 : 1;
      else p->hessmod = (p->fexpdec < 0.2 * fold && qA >= 0.1 * qB) ? 0 : 1;
    }
    // Directions: the main one from the leading matrix, the second from
    // the other; when A leads B becomes its copy.
    use2 = false;
    if (p->hessmod == 1) {
      if (direction(h.Af, p->dir, s1)) {
        if (!bad && direction(h.Bf, d2.data(), s2)) use2 = true;
        copy_a_to_b();
      } else {
        if (bad) {
          go = Go::R;
          continue;
        }
        h.gnfail = true;
        p->hessmod = 0;
        if (!direction(h.Bf, p->dir, s1)) {
          go = Go::R;
          continue;
        }
      }
    } else if (direction(h.Bf, p->dir, s1)) {
      if (!h.gnfail) {
        if (direction(h.Af, d2.data(), s2)) use2 = true;
        else h.gnfail = true;
      }
    } else {
      if (h.gnfail) {
        go = Go::R;
        continue;
      }
      copy_a_to_b();
      p->hessmod = 1;
      if (!direction(h.Bf, p->dir, s1)) {
        go = Go::R;
        continue;
      }
    }
    if (h.gnfail) {
      std::copy(p->dir, p->dir + n, d2.begin());
      s2 = s1;
    }
    p->tstate1 = -s1;
    jd(p->dir);
    double dn = 0.0;
    for (int i = 0; i < n; ++i) dn += p->dir[i] * p->dir[i];
    if (s1 > -kDblMin || s1 == 0.0 || dn == 0.0) {
      go = Go::R;
      continue;
    }
    p->instep = p->iters >= 5.0 ? 1.0 : saved_instep;
    p->ridge = 0.0;
    go = Go::I;
  }
}
