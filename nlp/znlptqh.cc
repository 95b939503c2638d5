// The hybrid quasi-Newton technique (HYQUAN) for least-squares objectives:
// two matrices side by side, the Gauss-Newton crossproduct A = J'J that the
// caller's second-derivative callback delivers at every point, and a
// quasi-Newton matrix B corrected after every step by the BFGS (or DFP)
// update with a structured secant pair. Each iteration searches along the
// direction of the leading matrix and keeps the other's direction for a
// failed line search; after each step a switching rule (three variants)
// picks the matrix that leads next.
//
// A crossproduct in diagonal storage (its n diagonal values) is taken as
// the diagonal matrix A. Under bounds and linear constraints both matrices
// are reduced to the free subspace of the active set, each search stops at
// the first bound or constraint, and no correction is made across a change
// of the set. Nonlinear constraints end the routine with the technique
// failure -7.
#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlpt.h"
#include "nlp/znlpvec.h"

using namespace nlp;

namespace {

constexpr double kTiny304 = 2.2250738585072018e-304;
constexpr double kRidgeMax = 1073741824.0;

size_t row0(int i) { return static_cast<size_t>(i) * (i + 1) / 2; }
size_t pk(int i, int j) { return i >= j ? row0(i) + j : row0(j) + i; }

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

// Matrices of fewer rows than this are factored, solved and multiplied
// with one running sum per element in the plain order; larger ones with
// the vector kernels (eight partial sums, rows and columns in the order
// that keeps the operands contiguous), where the call pays for itself.
constexpr int kVecMin = 16;

// a - x'y over n terms: one running difference, or the vector kernel's sum.
double subdot(double a, int n, const double* x, const double* y, bool vec) {
  if (vec) return a - znlpvdot(n, x, y);
  for (int i = 0; i < n; ++i) a -= x[i] * y[i];
  return a;
}

// A Cholesky factor L (packed lower triangle, by rows) and the profile of
// its rows: a row of M that starts with zeros keeps them in L, so the
// products run from each row's first nonzero on.
struct Chol {
  std::vector<double> F;
  std::vector<int> first;
};

// Cholesky factor L of the packed symmetric M into C, row by row; false
// when a pivot is not above tol times its diagonal element (a test that
// does not depend on the scale of the parameters).
bool factor(int n, double tol, const std::vector<double>& M, Chol& C) {
  C.F.resize(M.size());
  profile(n, M.data(), C.first);
  double* F = C.F.data();
  const bool vec = n >= kVecMin;
  for (int i = 0; i < n; ++i) {
    double* ri = F + row0(i);
    const double* mi = M.data() + row0(i);
    const int fi = C.first[i];
    std::fill(ri, ri + fi, 0.0);
    for (int j = fi; j < i; ++j) {
      const int lo = std::max(fi, C.first[j]);
      const double* rj = F + row0(j);
      ri[j] = subdot(mi[j], j - lo, ri + lo, rj + lo, vec) / rj[j];
    }
    const double d = subdot(mi[i], i - fi, ri + fi, ri + fi, vec);
    if (!(d > tol * std::fabs(M[row0(i) + i])) || !(d > 0.0)) return false;
    ri[i] = std::sqrt(d);
  }
  return true;
}

// x = (L L')^-1 b: forward by rows, backward by columns of L' (the rows
// of L, contiguous) or, for a small matrix, by rows of L'.
void solve(int n, const Chol& C, const double* b, double* x) {
  const double* F = C.F.data();
  const bool vec = n >= kVecMin;
  for (int i = 0; i < n; ++i) {
    const double* ri = F + row0(i);
    const int fi = C.first[i];
    x[i] = subdot(b[i], i - fi, ri + fi, x + fi, vec) / ri[i];
  }
  if (!vec) {
    for (int i = n - 1; i >= 0; --i) {
      double v = x[i];
      for (int k = i + 1; k < n; ++k) v -= F[row0(k) + i] * x[k];
      x[i] = v / F[row0(i) + i];
    }
    return;
  }
  for (int i = n - 1; i >= 0; --i) {
    const double* ri = F + row0(i);
    x[i] /= ri[i];
    const int fi = C.first[i];
    if (x[i] != 0.0) znlpvaxpy(i - fi, -x[i], ri + fi, x + fi);
  }
}

// The factor C of M carried to the factor of M + u u' (sign 1) or
// M - u u' (sign -1) in one sweep of plane rotations over the columns of
// L; u is overwritten. False when a downdate leaves a pivot that is not
// positive. The rows' profiles are dropped (the rotations fill them in).
bool rank1(int n, Chol& C, double* u, double sign) {
  double* F = C.F.data();
  std::fill(C.first.begin(), C.first.begin() + n, 0);
  for (int k = 0; k < n; ++k) {
    double* rk = F + row0(k);
    const double lkk = rk[k], xk = u[k];
    if (xk == 0.0) continue;
    const double r2 = lkk * lkk + sign * xk * xk;
    if (!(r2 > 0.0)) return false;
    const double r = std::sqrt(r2);
    const double c = r / lkk, sn = xk / lkk, ic = 1.0 / c;
    rk[k] = r;
    for (int i = k + 1; i < n; ++i) {
      double& lik = F[row0(i) + k];
      lik = (lik + sign * sn * u[i]) * ic;
      u[i] = c * u[i] - sn * lik;
    }
  }
  return true;
}

// The factor of B after the BFGS correction B + y y'/sigma - Bs Bs'/beta
// (B already corrected), by a rank-one update and a rank-one downdate of
// its factor in O(n^2): false, as for a new factor, when a pivot falls to
// tol times its diagonal element of B or below.
bool update_factor(int n, double tol, const std::vector<double>& B, Chol& C, const double* y, double sigma,
                   const double* Bs, double beta, std::vector<double>& u) {
  u.resize(static_cast<size_t>(n));
  const double a = 1.0 / std::sqrt(sigma), b = 1.0 / std::sqrt(beta);
  for (int i = 0; i < n; ++i) u[i] = a * y[i];
  if (!rank1(n, C, u.data(), 1.0)) return false;
  for (int i = 0; i < n; ++i) u[i] = b * Bs[i];
  if (!rank1(n, C, u.data(), -1.0)) return false;
  for (int j = 0; j < n; ++j) {
    const double d = C.F[row0(j) + j];
    if (!(d * d > tol * std::fabs(B[row0(j) + j])) || !(d > 0.0)) return false;
  }
  return true;
}

// out = M v for the packed symmetric M, row by row: row i gives out[i] its
// terms on and left of the diagonal and out[j < i] the mirrored ones. first
// (or null) is M's profile. A small matrix: each out[i] in one running sum.
void mult(int n, const std::vector<double>& M, const int* first, const double* v, double* out) {
  if (n < kVecMin) {
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int j = 0; j < n; ++j) s += M[pk(i, j)] * v[j];
      out[i] = s;
    }
    return;
  }
  std::fill(out, out + n, 0.0);
  for (int i = 0; i < n; ++i) {
    const double* ri = M.data() + row0(i);
    const int fi = first != nullptr ? first[i] : 0;
    out[i] += znlpvdot(i + 1 - fi, ri + fi, v + fi);
    if (v[i] != 0.0) znlpvaxpy(i - fi, v[i], ri + fi, out + fi);
  }
}

double dot(int n, const double* a, const double* b) {
  if (n >= kVecMin) return znlpvdot(n, a, b);
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

struct Hqn {
  NlpProblem* p;
  int n;
  std::vector<double> A{}, B{};
  Chol Af{}, Bf{};
  std::vector<int> aprof{};  // A's profile
  std::vector<double> u{};   // scratch of the factor update
  bool inhess = false, gnfail = false;
  bool refresh = false;  // the residuals at x must be evaluated again
  bool own_search = false;  // the least-squares line search was asked for
  bool jstore = false;      // the Jacobian store holds J at the current point
  ActSet* as = nullptr;  // the active set under bounds and linear constraints
  int k = 0;             // dimension of the free subspace
  std::vector<double> red{};  // a reduced matrix
};

// Factor of the matrix M reduced to the free subspace.
bool factor_free(Hqn& s, const std::vector<double>& M, Chol& F) {
  if (s.as == nullptr) return factor(s.n, s.p->singular, M, F);
  s.red.assign(static_cast<size_t>(s.k) * (s.k + 1) / 2 + 1, 0.0);
  s.as->reduce_hess(M.data(), s.red.data());
  return factor(s.k, s.p->singular, s.red, F);
}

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
  profile(n, s.A.data(), s.aprof);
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
    for (;;) {
      if (s.inhess) {
        s.B = s.A;
        if (p->ridge > 0.0)
          for (int i = 0; i < n; ++i) s.B[pk(i, i)] += p->ridge;
      } else {
        double g = 0.0;
        for (int i = 0; i < n; ++i) g = std::max(g, std::max(std::fabs(p->grad[i]), kSqrtEps));
        const double d0 = start_diag(p, g);
        s.B.assign(p->nn, 0.0);
        for (int i = 0; i < n; ++i) s.B[pk(i, i)] = d0 + p->ridge;
      }
      if (s.k == 0 || factor_free(s, s.B, s.Bf)) break;
      s.inhess = false;
      p->ridge = p->ridge == 0.0 ? 0.0001 : 4.0 * p->ridge;
      if (!(p->ridge < kRidgeMax)) return -1;
    }
  }
  s.gnfail = s.k > 0 && !factor_free(s, s.A, s.Af);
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
// (s, y), Bs = B s, sigma = s'y, beta = s'Bs.
void update(Hqn& h, const double* sv, const double* y, const double* Bs, double sigma, double beta) {
  const int n = h.n;
  if (h.p->update == 2) {
    // B+ = (I - y s'/sigma) B (I - s y'/sigma) + y y'/sigma.
    const double c = beta / sigma + 1.0;
    for (int i = 0; i < n; ++i) {
      double* ri = h.B.data() + row0(i);
      for (int j = 0; j <= i; ++j) ri[j] += -(y[i] * Bs[j] + Bs[i] * y[j]) / sigma + c * y[i] * y[j] / sigma;
    }
    return;
  }
  // Row by row; a large matrix with each row's two multipliers formed once.
  for (int i = 0; i < n; ++i) {
    double* ri = h.B.data() + row0(i);
    if (n < kVecMin) {
      for (int j = 0; j <= i; ++j) ri[j] += y[i] * y[j] / sigma - Bs[i] * Bs[j] / beta;
      continue;
    }
    const double a = y[i] / sigma, b = Bs[i] / beta;
    for (int j = 0; j <= i; ++j) ri[j] += a * y[j] - b * Bs[j];
  }
  (void)sv;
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
  std::vector<double> d2(n), gold(n), sv(n), y(n), Bs(n), As(n), z(n), ng(n);
  h.own_search = p->lis == 12;
  bool reported = false, use2 = false, retried = false, bad = false;
  double s1 = 0.0, s2 = 0.0, saved_instep = p->instep, fold = p->f;
  int itsince = 0;

  // Directions: main (into dir) from B or A, the second one into d2; the
  // result is false when the main direction could not be formed.
  // Direction -M^-1 g over the free subspace, expanded to n values; its
  // slope g'd.
  std::vector<double> gfr(n + 1), dfr(n + 1), yfr(n + 1);
  auto solve_with = [&](bool fromA, double* out) {
    for (int i = 0; i < n; ++i) ng[i] = -p->grad[i];
    if (h.as != nullptr) {
      h.as->reduce_vec(ng.data(), gfr.data());
      solve(h.k, fromA ? h.Af : h.Bf, gfr.data(), dfr.data());
      h.as->expand(dfr.data(), out);
    } else {
      solve(n, fromA ? h.Af : h.Bf, ng.data(), out);
    }
    return dot(n, p->grad, out);
  };
  // y'M^-1 y over the free subspace.
  auto inv_quad = [&](bool fromA, const double* yv) {
    if (h.as == nullptr) {
      solve(n, fromA ? h.Af : h.Bf, yv, z.data());
      return dot(n, yv, z.data());
    }
    h.as->reduce_vec(yv, yfr.data());
    solve(h.k, fromA ? h.Af : h.Bf, yfr.data(), z.data());
    return dot(h.k, yfr.data(), z.data());
  };
  auto copy_a_to_b = [&]() {
    h.B = h.A;
    h.Bf = h.Af;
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
      s1 = solve_with(false, p->dir);
      p->tstate1 = -s1;
      if (!h.gnfail) {
        s2 = solve_with(true, d2.data());
        use2 = true;
      } else {
        std::copy(p->dir, p->dir + n, d2.begin());
        s2 = s1;
      }
      jd(p->dir);
      if (s1 > kTiny304) {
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
    // A changed active set leaves the matrices as they are for this step.
    const bool skip = cons && p->nactchg != 0;
    if (skip) p->hessmod = 0;
    // Secant pair with the structured correction.
    for (int i = 0; i < n; ++i) sv[i] = x[i] - xold[i], y[i] = p->grad[i] - gold[i];
    mult(n, h.B, nullptr, sv.data(), Bs.data());
    double sigma = dot(n, sv.data(), y.data());
    const double beta = dot(n, sv.data(), Bs.data());
    if (sigma <= kTiny304 || beta <= kTiny304) bad = true;
    double qA = 0.0, qB = 0.0, sigma2 = sigma;
    if (skip) bad = true;
    if (!h.gnfail && !skip) {
      mult(n, h.A, h.aprof.data(), sv.data(), As.data());
      const double alpha = dot(n, sv.data(), As.data());
      for (int i = 0; i < n; ++i) y[i] += As[i];
      sigma2 = dot(n, sv.data(), y.data());
      if (sigma2 < 0.01 * sigma) {
        sigma2 = sigma;
        for (int i = 0; i < n; ++i) y[i] -= As[i];
      }
      if (alpha <= kEps * std::fabs(sigma2)) {
        bad = true;
      } else if (!bad) {
        if (variant == 1) {
          const double dB = inv_quad(false, y.data()) / sigma2;
          qB = std::sqrt(std::max(0.0, dB * dB - 2.0 * sigma2 / beta + 1.0));
        }
        if (variant == 1 || variant == 3) {
          const double dA = inv_quad(true, y.data()) / sigma2;
          qA = std::sqrt(std::max(0.0, dA * dA - 2.0 * sigma2 / alpha + 1.0));
        }
      }
    }
    if (bad && h.gnfail && !skip) {
      go = Go::R;
      continue;
    }
    if (!bad) {
      update(h, sv.data(), y.data(), Bs.data(), sigma2, beta);
      // A large factor follows the BFGS correction by rank-one changes
      // instead of being formed anew (O(n^2) against O(n^3)).
      const bool upd = h.as == nullptr && n >= kVecMin && p->update != 2;
      if (upd ? !update_factor(n, p->singular, h.B, h.Bf, y.data(), sigma2, Bs.data(), beta, h.u)
              : !factor_free(h, h.B, h.Bf)) {
        go = Go::R;
        continue;
      }
    }
    // Which matrix leads next.
    if (skip) p->hessmod = h.gnfail ? 0 : 1;
    else if (bad) p->hessmod = 1;
    else if (h.gnfail) p->hessmod = 0;
    else if (variant == 1) p->hessmod = qA < qB ? 1 : 0;
    else if (variant == 2) p->hessmod = p->fexpdec < 0.2 * fold ? 0 : 1;
    else p->hessmod = (p->fexpdec < 0.2 * fold && qA >= 0.1 * qB) ? 0 : 1;
    use2 = false;
    if (p->hessmod == 1) {
      s1 = solve_with(true, p->dir);
      if (!bad) {
        s2 = solve_with(false, d2.data());
        use2 = true;
      }
      copy_a_to_b();
    } else {
      s1 = solve_with(false, p->dir);
      if (!h.gnfail) {
        s2 = solve_with(true, d2.data());
        use2 = true;
      }
    }
    if (h.gnfail) {
      std::copy(p->dir, p->dir + n, d2.begin());
      s2 = s1;
    }
    // The convergence measure takes the larger slope of the two
    // directions: a quasi-Newton matrix that overrates the curvature must
    // not pass for a minimum while the Gauss-Newton model still predicts a
    // decrease.
    p->tstate1 = std::max(-s1, -s2);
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
