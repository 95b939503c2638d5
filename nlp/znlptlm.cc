// The Levenberg-Marquardt technique (LEVMAR) for least-squares objectives:
// a trust-region method on the crossproduct model H = J'J that the caller's
// second-derivative callback delivers with the gradient. The model is
// scaled by the column scale D (when HESCAL asks) and reduced once per
// iteration to a tridiagonal T = Q' H Q, so that each trial of the
// Levenberg-Marquardt parameter lambda costs one tridiagonal factor. The
// radius follows the ratio of the actual to the predicted decrease, with an
// enlargement trial after very good steps and a doubling when the slope at
// the new point is still steep.
//
// When the callback delivers only the diagonal of the model (diagonal
// storage) and no linear constraints exist, the model stays diagonal: the
// lambda trials then factor a diagonal.
//
// Under bounds and linear constraints the model is reduced to the free
// subspace of the active set, each step stops at the first bound or
// constraint it meets, and the set is updated after every step. Nonlinear
// constraints end the routine with the technique failure -7.
#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlphform.h"
#include "nlp/znlpt.h"
#include "nlp/znlpvec.h"

using namespace nlp;

namespace {

constexpr double kTiny308 = 2.2250738585072018e-308;
constexpr double kTiny306 = 2.225073858507202e-306;
constexpr double kMinRadius = 2.225073858507202e-306;
constexpr double kFacTol = 1.1102230246251565e-14;
constexpr double kNorm154 = 1.491668147e-154;
constexpr double kSlopeTiny = 2.0041683600089723e-292;

// Shifted Cholesky factor L L' of the tridiagonal T (diagonal d, e[i]
// coupling i - 1 and i): the shift sigma (0, tau, then 4 sigma per retry)
// is added to the diagonal until every pivot reaches tau. Returns sigma.
double chdec3(int k, double tol, const double* d, const double* e, double* fd, double* fe) {
  if (k <= 0) return 0.0;
  const double d1 = d[0] < 0.0 ? 0.0 : d[0];
  double m = d1;
  for (int i = 0; i < k; ++i) m = std::max({m, std::fabs(d[i]), i > 0 ? std::fabs(e[i]) : 0.0});
  double tau = (m > 0.0 && m < 1.0) ? tol * m : tol;
  if (tau < kTiny308) tau = kTiny306;
  double sigma = 0.0;
  for (int tries = 0; tries < 2100; ++tries) {
    bool ok = d1 + sigma >= tau;
    if (ok) {
      fd[0] = std::sqrt(d1 + sigma);
      fe[0] = 0.0;
      double fe_prev = 0.0;
      for (int i = 1; i < k && ok; ++i) {
        const double f = fd[i - 1] > kTiny308 ? e[i] / fd[i - 1] : fe_prev;
        fe[i] = f;
        fe_prev = f;
        const double piv = d[i] + sigma - f * f;
        if (!(piv >= tau)) ok = false;
        else fd[i] = std::sqrt(piv);
      }
    }
    if (ok) return sigma;
    sigma = sigma == 0.0 ? tau : 4.0 * sigma;
  }
  return sigma;
}

// Shifted factor of a diagonal model d: f_i = sqrt(sigma + d_i) for d_i
// above tau, else sqrt(sigma); sigma = tau (with mode nonzero) when some d_i
// lies below tau, else 0. Returns tau when some d_i lay below it, else 0.
double chdecd(int mode, int k, double tol, const double* d, double* f) {
  double m = 0.0;
  for (int i = 0; i < k; ++i) m = std::max(m, std::fabs(d[i]));
  double tau = (m > 0.0 && m < 1.0) ? tol * m : tol;
  if (tau < kTiny308) tau = kTiny306;
  bool below = false;
  for (int i = 0; i < k; ++i) below = below || d[i] < tau;
  const double sigma = below && mode != 0 ? tau : 0.0;
  for (int i = 0; i < k; ++i) f[i] = d[i] > tau ? std::sqrt(sigma + d[i]) : (mode != 0 ? std::sqrt(sigma) : 0.0);
  return below ? tau : 0.0;
}

// y = b / f^2 elementwise; 0 where f^2 is negligible beside b.
void chsold(int k, const double* f, const double* b, double* y) {
  for (int i = 0; i < k; ++i) {
    const double q = f[i] * f[i];
    y[i] = q <= std::fabs(b[i]) * kTiny308 ? 0.0 : b[i] / q;
  }
}

void chsol3(int k, const double* fd, const double* fe, const double* b, double* y) {
  for (int i = 0; i < k; ++i) {
    const double r = b[i] - (i > 0 ? fe[i] * y[i - 1] : 0.0);
    y[i] = std::fabs(fd[i]) <= kTiny308 ? 0.0 : r / fd[i];
  }
  for (int i = k - 1; i >= 0; --i) {
    const double r = y[i] - (i + 1 < k ? fe[i + 1] * y[i + 1] : 0.0);
    y[i] = std::fabs(fd[i]) <= kTiny308 ? 0.0 : r / fd[i];
  }
}

double norm(int n, const double* v) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

size_t row0(int i) { return static_cast<size_t>(i) * (i + 1) / 2; }

// Householder reduction of the packed symmetric a (k x k) to a tridiagonal
// T = Q'aQ, from the last row up: d gets T's diagonal, e its subdiagonal
// (e[i] couples i - 1 and i, e[0] = 0). Row i of a keeps the scaled
// reflection of step i left of its diagonal and scale * sqrt(h) on it (0
// for a skipped step), as trapp applies them. The products with the
// reflection vector run over its nonzero range and skip zero multipliers,
// so that a sparse model (a block-diagonal crossproduct) costs work in
// proportion to its nonzeros.
void tred(int k, double* a, double* d, double* e) {
  for (int i = k - 1; i >= 0; --i) {
    const int l = i;  // elements left of the diagonal
    double* ri = a + row0(i);
    double h = 0.0, scale = 0.0;
    int lo = 0;  // first nonzero of the row's left part
    while (lo < l && ri[lo] == 0.0) ++lo;
    std::fill(d, d + lo, 0.0);
    for (int q = lo; q < l; ++q) {
      d[q] = ri[q];
      scale += std::fabs(d[q]);
    }
    if (l < 1 || scale <= 2.225073858507202e-308) {
      e[i] = 0.0;
      scale = 0.0;
    } else {
      for (int q = lo; q < l; ++q) {
        d[q] /= scale;
        h += d[q] * d[q];
      }
      double f = d[l - 1];
      const double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
      e[i] = scale * g;
      h -= f * g;
      d[l - 1] = f - g;
      ri[l - 1] = scale * d[l - 1];
      if (lo > l - 1) lo = l - 1;
      if (l > 1) {
        // e = A d over the leading l x l block, row by row: row j gives
        // e[j] its terms left of and on the diagonal, and e[q < j] its
        // mirrored terms.
        std::fill(e, e + lo, 0.0);
        for (int j = lo; j < l; ++j) {
          const double* rj = a + row0(j);
          const double fj = d[j];
          e[j] = (j > lo ? znlpvdot(j - lo, rj + lo, d + lo) : 0.0) + rj[j] * fj;
          if (fj != 0.0) znlpvaxpy(j, fj, rj, e);
        }
        for (int j = 0; j < l; ++j)
          if (e[j] != 0.0) e[j] /= h;
        f = znlpvdot(l - lo, e + lo, d + lo);
        const double hh = f / (h + h);
        for (int j = lo; j < l; ++j) e[j] -= hh * d[j];
        for (int j = 0; j < l; ++j) {
          double* rj = a + row0(j);
          if (d[j] != 0.0) znlpvaxpy(j + 1, -d[j], e, rj);
          if (e[j] != 0.0 && j >= lo) znlpvaxpy(j + 1 - lo, -e[j], d + lo, rj + lo);
        }
      }
    }
    d[i] = ri[i];
    ri[i] = scale * std::sqrt(h);
  }
  if (k > 0) e[0] = 0.0;
}

// Applies the reflections tred left in a to x: forward (dir != 0) or in
// reverse order.
void trapp(int dir, int k, const double* a, double* x) {
  for (int step = 1; step < k; ++step) {
    const int i = dir != 0 ? step : k - step;
    const double* u = a + row0(i);
    const double h = u[i];
    if (h == 0.0) continue;
    const double t = (znlpvdot(i, u, x) / h) / h;
    if (t != 0.0) znlpvaxpy(i, -t, u, x);
  }
}

struct Lma {
  NlpProblem* p;
  int n;
  std::vector<double> model{};  // packed scaled model, reflections of the reduction after ztred3
  std::vector<double> rhs{};    // -D^-1 g, transformed by Q'
  std::vector<double> D{};      // column scale
  std::vector<double> T{}, E{};  // tridiagonal diagonal and subdiagonal
  std::vector<double> fd{}, fe{}, y{}, z{}, w{};
  int itsince = 0;
  bool started = false;  // the column scale was set once
  ActSet* as = nullptr;  // the active set under bounds and linear constraints
  int k = 0;             // dimension of the free subspace
  bool diag = false;     // the callback delivers the diagonal only (model kept diagonal)
  double pn = 0.0;       // scaled length of the last direction
  std::vector<double> hf{}, gf{};
};

// Evaluations at x and the model for the next steps: -1 the objective
// failed, -2 the derivatives failed, else the number of small diagonal
// elements of T.
int gethes(Lma& s, bool full, bool first, bool colscale, double* gnorm) {
  NlpProblem* p = s.p;
  const int n = s.n;
  if (full) {
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) return -1;
    if (p->lsq != 0 && is_missing(p->fexpdec)) p->fexpdec = std::fabs(p->f / 20.0);
  }
  if (p->conneedf != 0 && p->evalkind > 1) {
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) return -1;
  }
  // Diagonal storage: hess holds the n diagonal values.
  const bool dstore = p->utilmode == 2;
  if (!first) {
    if (dstore) {
      std::fill(p->hess, p->hess + n, 1.0);
    } else {
      std::fill(p->hess, p->hess + p->nn, 0.0);
      for (int i = 0; i < n; ++i) p->hess[static_cast<size_t>(i) * (i + 3) / 2] = 1.0;
    }
    p->evalkind = 2;
    if (p->gradfn == nullptr || p->gradfn(p) != 0 || p->evalfail != 0.0) return -2;
  } else {
    p->evalkind = 3;
    if (p->hessfn == nullptr || p->hessfn(p) != 0 || p->evalfail != 0.0) return -2;
  }
  // A diagonal model in packed form for the reduction (under bounds it
  // stays diagonal; linear constraints mix it).
  const double* H = p->hess;
  std::vector<double> hp;
  if (dstore) {
    hp.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    for (int i = 0; i < n; ++i) hp[static_cast<size_t>(i) * (i + 3) / 2] = p->hess[i];
    H = hp.data();
  }
  s.diag = dstore && (s.as == nullptr || !s.as->general());
  // The active set and the model over the free subspace.
  if (s.as != nullptr) {
    if (full) {
      s.as->start();
    } else {
      s.as->add();
      s.as->release();
    }
    s.k = s.as->free();
    s.as->reduce_hess(H, s.hf.data());
    s.as->reduce_vec(p->grad, s.gf.data());
    s.as->gmax();
    s.as->multipliers();
  } else {
    s.k = n;
    std::copy(H, H + p->nn, s.hf.begin());
    std::copy(p->grad, p->grad + n, s.gf.begin());
    znlpgmx(p, 0, nullptr);
  }
  const int k = s.k;
  auto hii = [&](int i) { return s.hf[static_cast<size_t>(i) * (i + 3) / 2]; };
  // Column scale (anew when the free subspace changed).
  std::vector<double> diag(static_cast<size_t>(k));
  for (int i = 0; i < k; ++i) diag[static_cast<size_t>(i)] = hii(i);
  hform_scale(p->hessmod != 0 || !colscale, p->hescal, s.itsince == 0 || !s.started || p->nactchg != 0, k, diag.data(),
              s.D.data());
  s.started = true;
  double rel = 0.0;
  for (int i = 0; i < k; ++i) {
    const double q = std::fabs(p->f) * std::fabs(hii(i));
    const double gi = std::fabs(s.gf[i]);
    rel = std::max(rel, q > kTiny ? gi / std::sqrt(q) : (gi > 0.0 ? kDblMax : 0.0));
  }
  p->relgrad = rel;
  if (k == 0) {
    p->gmax = 0.0;
    *gnorm = 0.0;
    return 0;
  }
  if (full) {
    double r = 0.0;
    for (int i = 0; i < k; ++i) r += std::fabs(hii(i)) * s.gf[i] * s.gf[i];
    const double prev = p->radius;
    p->radius = std::max(1.0, std::sqrt(r));
    if (p->iters < p->restartit) p->radius *= p->instep;
    else p->radius = std::max(p->radius, 10.0 * prev);
  }
  // Scaled model D^-1 H D^-1 and right side -D^-1 g.
  for (int i = 0; i < k; ++i) {
    s.rhs[i] = -s.gf[i] / s.D[i];
    for (int j = 0; j <= i; ++j) {
      const size_t q = static_cast<size_t>(i) * (i + 1) / 2 + j;
      s.model[q] = s.hf[q] == 0.0 ? 0.0 : s.hf[q] / (s.D[i] * s.D[j]);
    }
  }
  *gnorm = norm(k, s.rhs.data());
  if (s.diag) {
    for (int i = 0; i < k; ++i) s.T[i] = s.model[static_cast<size_t>(i) * (i + 3) / 2], s.E[i] = 0.0;
  } else {
    tred(k, s.model.data(), s.T.data(), s.E.data());
    trapp(0, k, s.model.data(), s.rhs.data());
  }
  int cnt = 0;
  for (int i = 0; i < k; ++i)
    if (s.T[i] <= kEps) ++cnt;
  return cnt;
}

// The direction for the current radius (lambda search on T + lambda I):
// 0, -1 a degenerate direction, -2 no lambda after 101 updates.
int getstep(Lma& s, double gnorm, bool colscale, double* jp, double* qn) {
  NlpProblem* p = s.p;
  const int n = s.k;
  const double delta = p->radius;
  double u = gnorm / delta, l;
  auto factor = [&](double lam) {
    double* d = s.w.data();
    for (int i = 0; i < n; ++i) d[i] = s.T[i] + lam;
    if (s.diag) return chdecd(1, n, kFacTol, d, s.fd.data());
    return chdec3(n, kFacTol, d, s.E.data(), s.fd.data(), s.fe.data());
  };
  // The factor applied to b: y = (L L')^-1 b.
  auto fsolve = [&](const double* b, double* y) {
    if (s.diag) chsold(n, s.fd.data(), b, y);
    else chsol3(n, s.fd.data(), s.fe.data(), b, y);
  };
  auto solve_y = [&]() { fsolve(s.rhs.data(), s.y.data()); };
  // dir = Z D^-1 Q y (the free-subspace step in the n parameters).
  auto to_dir = [&]() {
    s.pn = norm(n, s.y.data());
    double* v = s.as != nullptr ? s.w.data() : p->dir;
    std::copy(s.y.begin(), s.y.begin() + n, v);
    if (!s.diag) trapp(1, n, s.model.data(), v);
    if (colscale)
      for (int i = 0; i < n; ++i) v[i] /= s.D[i];
    if (s.as != nullptr) s.as->expand(v, p->dir);
  };
  auto accept = [&](double lam) {
    to_dir();
    p->lambda = lam;
    return 0;
  };
  double lam = factor(0.0);
  p->hessmod = lam > 0.0 ? 1 : 0;
  p->ridge = lam;
  l = lam;
  solve_y();
  double q = norm(n, s.y.data());
  double sv = dotprd(n, s.y.data(), s.rhs.data());
  *jp = std::sqrt(std::max(sv, 0.0));
  p->lmgconv = sv;
  to_dir();
  *qn = norm(s.n, p->dir);
  if (q <= 1.1 * delta) {
    p->lambda = lam;
    return 0;
  }
  int updates = 0;
  bool newton = lam > 0.0;
  if (!newton) {
    fsolve(s.y.data(), s.z.data());
    const double w = dotprd(n, s.z.data(), s.y.data());
    if (q <= kNorm154) return -1;
    const double dphi = -w / q;
    if (std::fabs(dphi) <= kSlopeTiny) return accept(lam);
    l = -(q - delta) / dphi;
  }
  for (;;) {
    if (newton) {
      newton = false;
      fsolve(s.y.data(), s.z.data());
      const double w = dotprd(n, s.y.data(), s.z.data());
      const double f = q - delta, dphi = -w / q;
      if (std::fabs(dphi) <= kSlopeTiny) return accept(lam);
      l = std::max(l, lam - f / dphi);
      if (f < 0.0) u = lam;
      lam -= (f / dphi) * (q / delta);
      if (++updates > 101) {
        p->lambda = lam;
        return -2;
      }
    }
    if (std::fabs(u - l) / u <= kEps) return accept(lam);
    if (u <= l) {
      if (q < 0.9 * delta) l = 0.5 * u;
      if (q > 1.1 * delta) u = 2.0 * l;
    }
    if (lam < l || lam > u) lam = std::max(0.001 * u, u * std::sqrt(l / u));
    factor(lam);
    solve_y();
    sv = dotprd(n, s.y.data(), s.rhs.data());
    *jp = std::sqrt(std::max(sv, 0.0));
    q = norm(n, s.y.data());
    if (q >= 0.9 * delta && q <= 1.1 * delta) return accept(lam);
    if (q <= 1.232595164407832e-32) {
      // Bisection toward u; with no double left between lambda and u the
      // bracket cannot narrow further (its relative width may still exceed
      // the test above by one rounding), and lambda stands.
      const double mid = 0.5 * (u + lam);
      if (mid == lam || mid == u) return accept(lam);
      l = lam;
      lam = mid;
      continue;
    }
    newton = true;
  }
}

}  // namespace

extern "C" int znlplma(NlpProblem* p) {
  const int n = p->n;
  if (p->nlcon != 0) return kNlpTechFail7;
  const size_t nn = static_cast<size_t>(n) * (n + 1) / 2;
  Lma s{p, n};
  ActSet as(p);
  const bool cons = p->bounds != 0 || as.general();
  if (cons) s.as = &as;
  s.model.assign(nn, 0.0);
  s.hf.assign(nn + 1, 0.0);
  for (auto* v : {&s.rhs, &s.D, &s.T, &s.E, &s.fd, &s.fe, &s.y, &s.z, &s.w, &s.gf}) v->assign(n + 1, 0.0);
  std::fill(s.D.begin(), s.D.end(), 1.0);
  std::vector<double> gold(n), stp(n), saved(n);
  double* x = p->x;
  double* xold = p->x0;
  const double taup = std::max(2.2250738585072018e-307, p->gconv * kEps);
  p->nfcall = 0, p->nhcall = 0, p->iters = 0.0, p->iter = 0, p->nrestart = 0;
  p->hessmod = 0, p->lmgconv = 0.0, p->tstate1 = 0.0;
  const double restit = p->restartit > 0.0 ? p->restartit : 2147483647.0;
  bool first = true, reported = false;
  const int savedscale = p->hescal;
  bool colscale = p->hescal != 0;
  std::copy(x, x + n, xold);
  double gnorm = 0.0, phi = 0.0, phi0 = 0.0, delta0 = 0.0, fold = p->f;
  double pn = 0.0, jp = 0.0, qn = 0.0, sd = 0.0;
  int t = 0, cs = 0;
  // The saved state of an enlargement trial.
  double sv_pn = 0, sv_jp = 0, sv_radius = 0, sv_lambda = 0;
  int sv_hessmod = 0;

  enum class Go { R, I, T, V, Step19, E, F };
  Go go = Go::R;
  int code = 0;
  for (;;) {
    switch (go) {
      case Go::R: {
        s.itsince = 0;
        if (p->iters != 0.0) p->nrestart += 1;
        cs = 0;
        p->nactchg = 0;
        const int rc = gethes(s, true, first, colscale, &gnorm);
        if (rc < 0 || p->evalfail != 0.0) {
          code = rc < 0 ? rc : -1;
          go = Go::F;
          break;
        }
        phi = std::sqrt(2.0 * p->f);
        first = true;
        go = Go::I;
        if (!reported) {
          reported = true;
          const int r = p->termfn(p, 10);
          if (r == kNlpMoved) go = Go::R;
          else if (r != 0) return r;
        }
        break;
      }
      case Go::I: {
        p->ridge = 0.0;
        phi0 = phi;
        fold = p->f;
        p->fdrv = fold;
        std::copy(x, x + n, xold);
        delta0 = p->radius;
        t = 0;
        go = (p->radius == 0.0 || s.k == 0) ? Go::Step19 : Go::T;
        break;
      }
      case Go::T: {
        p->rho = 0.0;
        if (t < 0) cs = 0;
        if (getstep(s, gnorm, colscale, &jp, &qn) < 0) {
          p->f = fold;
          std::copy(xold, xold + n, x);
          p->radius *= 0.001;
          t = -1;
          go = p->radius > kMinRadius ? Go::T : Go::E;
          break;
        }
        sd = dotprd(n, p->grad, p->dir);
        // The scaled step length.
        pn = s.pn;
        if (!cons) {
          pn = 0.0;
          for (int i = 0; i < n; ++i) pn += (p->dir[i] * s.D[i]) * (p->dir[i] * s.D[i]);
          pn = colscale ? std::sqrt(pn) : norm(n, p->dir);
        }
        p->steplim = 1.0;
        if (cons) {
          // The step stops at the first bound or constraint it meets.
          int block = -1;
          znlpstl(p, 0, 0, 0, xold, p->dir, &block, nullptr);
          if (p->steplim > kSqrtEps) {
            pn *= p->steplim;
            jp *= p->steplim;
          } else {
            p->radius *= 0.1;
            t = -1;
            if (p->radius >= 1e-10 * delta0) {
              go = Go::T;
            } else if (colscale) {
              colscale = false;
              first = false;
              go = Go::R;
            } else {
              p->hescal = savedscale;
              return kNlpStepFailed;
            }
            break;
          }
        }
        bool moves = false;
        for (int i = 0; i < n; ++i) {
          x[i] = xold[i] + p->steplim * p->dir[i];
          moves = moves || x[i] != xold[i];
        }
        if (!moves) {
          // A step too short to change x: shrinking it further cannot
          // either. The iteration ends with the null step (the criteria
          // then judge a point that did not move).
          p->f = fold;
          p->iters += 1.0, p->iter += 1;
          ++s.itsince;
          go = Go::Step19;
          break;
        }
        go = Go::V;
        break;
      }
      case Go::V: {
        if (calls_spent(p)) {
          p->f = fold;
          std::copy(xold, xold + n, x);
          p->hescal = savedscale;
          return end_at_call_limit(p);
        }
        p->evalkind = 1;
        if (p->objfn(p) != 0 || p->evalfail != 0.0) {
          p->f = fold;
          std::copy(xold, xold + n, x);
          p->radius *= 0.1;
          t = -1;
          if (p->radius > kMinRadius) {
            go = Go::T;
          } else if (s.itsince > 0) {
            go = Go::R;
          } else {
            code = -3;
            go = Go::F;
          }
          break;
        }
        phi = std::sqrt(2.0 * p->f);
        if (t == 1 && phi > phi0) {
          std::copy(saved.begin(), saved.end(), x);
          pn = sv_pn, jp = sv_jp, p->radius = sv_radius, p->lambda = sv_lambda, p->hessmod = sv_hessmod;
          t = -1;
          go = Go::V;
          break;
        }
        p->fexpdec = fold - p->f;
        double temp = 1.0;
        bool shrink = false, update = false;
        if (phi >= 1.3407807929943e+154 || phi >= 10.0 * phi0) {
          temp = 0.1;
          shrink = true;
        } else {
          const double a = 1.0 / phi0;
          const double r1 = (a * jp) * (a * jp), r2 = p->lambda * (a * pn) * (a * pn);
          const double actual = (1.0 - a * phi) * (1.0 + a * phi), predicted = r1 + r2;
          p->tstate1 = predicted;
          if (predicted <= taup) {
            p->rho = 1.0;
            temp = 2.0;
            update = true;
          } else if (phi >= phi0) {
            temp = std::min(std::max(-r1 / (actual - 2.0 * r1), 0.1), 0.5);
            shrink = true;
          } else {
            p->rho = actual / predicted;
            if (p->rho <= 0.0001) {
              temp = 0.5;
              shrink = true;
            } else if (t >= 0 && p->rho > 0.25 && p->fexpdec >= 0.1 * fold && phi - phi0 <= 0.75 * sd &&
                       p->lambda > std::fmax(1e-06, 1.1 * p->ridge) && p->steplim >= 1.0) {
              std::copy(x, x + n, saved.begin());
              sv_pn = pn, sv_jp = jp, sv_radius = p->radius, sv_lambda = p->lambda, sv_hessmod = p->hessmod;
              p->radius *= 2.0;
              t = 1;
              go = Go::T;
              break;
            } else {
              update = true;
            }
          }
        }
        if (shrink) {
          if (!(pn > kTiny308) || !(p->radius > kTiny308)) {
            go = Go::Step19;
            break;
          }
          do p->radius *= temp;
          while (p->radius >= pn && p->radius > kTiny308);
          t = -1;
          go = Go::T;
          break;
        }
        (void)update;
        // Radius update after an accepted step.
        const bool e = (p->rho > 0.25 && p->lambda == 0.0) || (p->rho > 0.5 && cs > 2);
        if (e || p->rho > 0.75) {
          temp = 2.0;
          if (p->iters == 1.0 && p->instep >= 1.0 && p->rho > 1.5 && pn >= kNorm154 * qn)
            temp = std::min(std::max(qn / pn, 2.0), 10.0);
          if (cs > 2 && p->rho > 0.5 && temp < 3.0) temp = 3.0, cs = 0;
        } else if (p->rho <= 0.1) {
          temp = 0.5;
        }
        if (t == 0 && p->rho > 0.4) ++cs;
        else cs = 0;
        p->radius = (temp <= 1.0 || p->lambda > 0.0) ? temp * p->radius : temp * pn;
        p->nactchg = 0;
        const bool upd = p->rho > 0.25 && temp < 2.0 && t == 0 && p->lambda > 1.1 * p->ridge && p->steplim >= 1.0;
        if (upd) {
          std::copy(p->grad, p->grad + n, gold.begin());
          for (int i = 0; i < n; ++i) stp[i] = x[i] - xold[i];
        }
        p->iters += 1.0, p->iter += 1;
        ++s.itsince;
        const int rc = gethes(s, false, first, colscale, &gnorm);
        if (rc < 0 || p->evalfail != 0.0) {
          p->f = fold;
          std::copy(xold, xold + n, x);
          p->radius *= 0.1;
          if (p->radius > kMinRadius || s.itsince > 1) {
            go = Go::R;
          } else {
            code = -4;
            go = Go::F;
          }
          break;
        }
        if (upd && dotprd(n, p->grad, stp.data()) < 0.75 * dotprd(n, gold.data(), stp.data()))
          p->radius = 2.0 * pn;
        go = Go::Step19;
        break;
      }
      case Go::Step19: {
        p->prevstep = 0.0;
        for (int i = 0; i < n; ++i) p->prevstep += (x[i] - xold[i]) * (x[i] - xold[i]);
        p->prevstep = std::sqrt(p->prevstep);
        trust_summary(p, p->rho);
        const int c = p->termfn(p, 1);
        p->radius = std::max(p->radius, 1e-10 * delta0);
        if (colscale != (p->hescal != 0)) {
          colscale = p->hescal != 0;
          go = Go::R;
          break;
        }
        if (s.itsince >= restit) {
          go = Go::R;
          break;
        }
        if (c == 0) go = Go::I;
        else if (c == kNlpMoved) go = Go::R;
        else return c;
        break;
      }
      case Go::E: {
        if (s.itsince > 0) {
          go = Go::R;
        } else {
          code = kNlpStepFailed;
          go = Go::F;
        }
        break;
      }
      case Go::F: {
        int c = code;
        if (p->iters != 0.0) {
          p->evalkind = 1;
          if (p->objfn(p) != 0 || p->evalfail != 0.0) c = -3;
          else if (gethes(s, true, first, colscale, &gnorm) < 0) c = -4;
        }
        const int r = p->termfn(p, c < 0 ? c : 1);
        if (r == kNlpMoved) {
          go = Go::R;
          break;
        }
        p->hescal = savedscale;
        return r;
      }
    }
  }
}
