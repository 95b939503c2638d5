// Finite-difference Hessians: from objective values (forward and central
// formulas, the gradient recomputed as well) and from gradients (forward and
// central, symmetrised).
#include <cstring>

#include "frame/services.h"
#include "nlp/nlpint.h"

namespace nlp {
// The four exported entry points reduce to two shared routines, one differencing objective values
// and one differencing gradients, each with a flag for the central variant. Both may work at a
// point shifted by movx, use fwork to keep the base residuals and write the Hessian to p->hess,
// either as n diagonal values or as a packed lower triangle. The value routine then calls
// fd_dograd for the gradient while x is still at the working point. On the way out both put back x
// if it was shifted, and the entry value of p->f.
int fd_dograd(NlpProblem* p, bool central, double eta, double f0);
}

using namespace nlp;

namespace {

// A negative count becomes zero; converted to size_t directly it would turn into a huge length for
// memcpy.
size_t dbl(int n) { return sizeof(double) * static_cast<size_t>(n > 0 ? n : 0); }

// Row i starts after the 1 + 2 + ... + i entries of the rows above it, so pk(2, 1) = 3 + 1 = 4.
// Callers must pass the larger index first.
size_t pk(int i, int j) {  // packed index, j <= i
  return static_cast<size_t>(i) * (i + 1) / 2 + static_cast<size_t>(j);
}

// The value 2 selects diagonal storage in both routines; a least-squares problem without rspec
// falls back to 0, the full triangle.
int hess_form(const NlpProblem* p) {
  if (p->lsq != 0) return p->rspec != nullptr ? p->rspec->hessform : 0;
  return p->utilmode;
}

// Objective at x + a e_j + b e_k (k < 0: only e_j); coordinates restored.
bool obj2(NlpProblem* p, int j, double a, int k, double b, double* out) {
  // The old coordinates are saved and written back, since subtracting the step again could leave a
  // rounding error in x. The result is stored even on failure, so callers must test the return
  // value first.
  const double xj = p->x[j];
  const double xk = k >= 0 ? p->x[k] : 0.0;
  p->x[j] = xj + a;
  if (k >= 0) p->x[k] = xk + b;
  const bool ok = eval_obj(p);
  p->x[j] = xj;
  if (k >= 0) p->x[k] = xk;
  *out = p->f;
  return ok;
}

// Shared frame of the two function-value routines; five selects the
// central (five-point) formulas.
int fdhess_values(NlpProblem* p, bool five) {
  const int n = p->n, m = p->nfun;
  p->nhcall += 1;
  PhaseScope phase(p, kNlpPhaseFdHess);
  const double eta0 = fwd_eta(p->fdigits);
  const double eta = std::pow(eta0, 2.0 / 3.0);
  const bool use_per = p->fdint == 1 || p->fdint == 3;
  const bool diag = hess_form(p) == 2;
  const double f0 = p->f;
  int rc = 0, moved = 0;
  if (p->bounds != 0) {
    // This routine does not fill xsave itself, yet the restore at the end reads it whenever moved
    // is nonzero, so it relies on this call for the saved point.
    moved = movx(p, true, p->fdhcen, use_per, true, eta);
    if (moved < 0) rc = -1;
  }
  // Read after movx because the differences need the value at the working point, while f0 keeps
  // the value on entry.
  const double fx = p->f;
  if (rc == 0 && p->onefun == 0 && m > 0) std::memcpy(p->fwork, p->fvec, dbl(m));
  // With per-parameter intervals the factor starts at 1 and only scales them down after failures;
  // otherwise eta itself is the relative step.
  double q = use_per ? 1.0 : eta;
  double* H = p->hess;
  // Step of parameter j under the common factor q.
  auto step = [&](int j) {
    double h = (unit_of(p, j) + std::fabs(p->x[j])) * q;
    if (use_per) h *= interval(p->fdhcen, true, j, eta);
    return h;
  };
  // Any failed evaluation restarts the whole Hessian with half the factor, because mixed
  // differences combine values from two parameters and need the same steps throughout.
  while (rc == 0) {
    for (int j = 0; j < n; ++j) p->grad[j] = 0.0;
    const size_t len = diag ? static_cast<size_t>(n) : static_cast<size_t>(p->nn);
    for (size_t k = 0; k < len; ++k) H[k] = 0.0;
    int fail = 0, failj = 0;
    for (int j = 0; j < n && fail == 0; ++j) {
      const double hj = step(j);
      double& hjj = diag ? H[j] : H[pk(j, j)];
      if (!five) {
        double fj, fm;
        if (!obj2(p, j, hj, -1, 0.0, &fj)) {
          fail = -2, failj = j;
          break;
        }
        // The forward difference is parked in the diagonal and, negated, in the entries below it,
        // where later rows pick it up.
        hjj += fj - fx;
        if (!diag)
          for (int k = j + 1; k < n; ++k) H[pk(k, j)] -= fj - fx;
        if (!obj2(p, j, -hj, -1, 0.0, &fm)) {
          fail = -3, failj = j;
          break;
        }
        // With f = x*x, x = 3 and h = 0.1 this gives (8.41 - 9 + 0.61) / 0.01 = 2.
        hjj = (fm - fx + hjj) / hj / hj;
        if (!diag) {
          for (int k = 0; k < j; ++k) {
            const double hk = step(k);
            double fjk;
            if (!obj2(p, j, hj, k, hk, &fjk)) {
              fail = -4, failj = j;
              break;
            }
            // The entry still holds fx - f(x + hk e_k) from the earlier pass k, so only one new
            // evaluation is needed. For f = x0*x1 at (1, 1) with steps 0.1: (1.21 - 1.1 - 0.1) /
            // 0.01 = 1.
            H[pk(j, k)] = (fjk - fj + H[pk(j, k)]) / hj / hk;
          }
        }
      } else {
        double f1, f2, f3, f4;
        if (!obj2(p, j, hj, -1, 0.0, &f1)) {
          fail = -2, failj = j;
          break;
        }
        if (!obj2(p, j, -hj, -1, 0.0, &f2) || !obj2(p, j, 2.0 * hj, -1, 0.0, &f3) ||
            !obj2(p, j, -2.0 * hj, -1, 0.0, &f4)) {
          fail = -3, failj = j;
          break;
        }
        // Together with the next line this forms 16(f1 + f2) - 30 fx - (f3 + f4), summed as
        // differences from nearby values. For x*x at 0 with h = 1: (30 - 6) / 12 = 2.
        hjj = 15.0 * ((f1 - fx) + (f2 - fx));
        hjj = (hjj + (f1 - f3) + (f2 - f4)) / (12.0 * hj) / hj;
        if (!diag) {
          for (int k = j + 1; k < n; ++k) {
            const double hk = step(k);
            double a, b, c, d;
            if (!obj2(p, j, hj, k, hk, &a) || !obj2(p, j, hj, k, -hk, &b)) {
              fail = -4, failj = j;
              break;
            }
            if (!obj2(p, j, -hj, k, hk, &c) || !obj2(p, j, -hj, k, -hk, &d)) {
              fail = -5, failj = j;
              break;
            }
            H[pk(k, j)] = (a - b - c + d) / (4.0 * hk) / hj;
          }
        }
      }
    }
    if (fail == 0) break;
    q *= 0.5;
    // The negated comparison also stops on a NaN factor; the last failure code then becomes the
    // result.
    if (!(q > kStepFloor * std::fmax(1.0, std::fabs(p->x[failj])))) rc = fail;
  }
  if (rc == 0) {
    // The last decimal digit of fdcode picks the gradient formula, independently of five: 21 gives
    // forward differences, 22 central ones.
    const bool fwd = p->fdcode % 10 == 1;
    rc = fd_dograd(p, !fwd, fwd ? eta0 : eta, fx);
  }
  if (moved != 0) {
    std::memcpy(p->x, p->xsave, dbl(n));
    if (!eval_obj(p)) rc = -10;
  } else if (p->onefun == 0 && m > 0 && rc != -1) {
    std::memcpy(p->fvec, p->fwork, dbl(m));
  }
  p->f = f0;
  return rc;
}

// Accumulates the quotients d_k of column j into H = (D + D')/2.
void add_column(double* H, bool diag, int n, int j, const double* d) {
  // H must start at zero. Off the diagonal each of the two columns adds half its quotient, so 3
  // and 5 for the same pair give 1.5 + 2.5 = 4.
  if (diag) {
    H[j] += d[j];
    return;
  }
  for (int k = 0; k < n; ++k) {
    if (k == j)
      H[pk(j, j)] += d[j];
    else if (k < j)
      H[pk(j, k)] += d[k] / 2.0;
    else
      H[pk(k, j)] += d[k] / 2.0;
  }
}

// Shared frame of the two gradient-difference routines.
int fdhess_grads(NlpProblem* p, bool central) {
  const int n = p->n, m = p->nfun;
  p->nhcall += 1;
  PhaseScope phase(p, kNlpPhaseFdHessGrad);
  const double eta0 = fwd_eta(p->fdigits);
  const double eta = central ? std::pow(eta0, 2.0 / 3.0) : eta0;
  const bool use_per = p->fdint == 1 || p->fdint == 3;
  const double* per = central ? p->fdhcen : p->fdhfwd;
  const bool diag = hess_form(p) == 2;
  const double f0 = p->f;
  // Holds the base gradient in the forward case and the gradient at x + h in the central one, so
  // fwork needs room for m + n values.
  double* gx = p->fwork + m;  // gradient kept after the first nfun values
  std::memcpy(p->xsave, p->x, dbl(n));
  int moved = 0;
  if (p->bounds != 0) moved = movx(p, false, per, use_per, central, eta);
  int rc = 0;
  if (!central) {
    if (!eval_obj(p)) {
      rc = -1;
    } else {
      if (p->onefun == 0 && m > 0) std::memcpy(p->fwork, p->fvec, dbl(m));
      if (!eval_grad(p))
        rc = -1;
      else
        std::memcpy(gx, p->grad, dbl(n));
    }
  }
  double* H = p->hess;
  if (rc == 0) {
    const size_t len = diag ? static_cast<size_t>(n) : static_cast<size_t>(p->nn);
    for (size_t k = 0; k < len; ++k) H[k] = 0.0;
  }
  // The quotients go to nwork, which the techniques refill before use.
  double* d = p->nwork;
  for (int j = 0; j < n && rc == 0; ++j) {
    const double xj = p->x[j];
    // Unlike in the value routine, a failure halves only this column's step, as its quotients
    // depend on no other step.
    double h = fd_step(p, j, xj, interval(per, use_per, j, eta), true);
    for (;;) {
      int code = 0;
      p->x[j] = xj + h;
      if (!eval_obj(p))
        code = -3;
      else if (!eval_grad(p))
        code = -2;
      if (code == 0 && central) {
        std::memcpy(gx, p->grad, dbl(n));
        p->x[j] = xj - h;
        if (!eval_obj(p))
          code = -3;
        else if (!eval_grad(p))
          code = -2;
      }
      p->x[j] = xj;
      if (code == 0) break;
      h *= 0.5;
      if (!(h > halve_floor(xj, unit_of(p, j)))) {
        rc = code;
        break;
      }
    }
    if (rc != 0) break;
    for (int k = 0; k < n; ++k)
      d[k] = central ? (gx[k] - p->grad[k]) / (2.0 * h) : (p->grad[k] - gx[k]) / h;
    add_column(H, diag, n, j, d);
  }
  // The central formula never saves a base gradient, and a shifted point makes the saved one
  // useless, so both cases evaluate again at the original x. A failure here replaces any earlier
  // code.
  if (central || moved != 0) {
    std::memcpy(p->x, p->xsave, dbl(n));
    if (!eval_obj(p))
      rc = -10;
    else if (!eval_grad(p))
      rc = -11;
  } else if (rc != -1) {
    std::memcpy(p->grad, gx, dbl(n));
    if (p->onefun == 0 && m > 0) std::memcpy(p->fvec, p->fwork, dbl(m));
  }
  p->f = f0;
  return rc;
}

}  // namespace

extern "C" {

int znlpfih(NlpProblem* p) { return fdhess_values(p, false); }
int znlpfh2(NlpProblem* p) { return fdhess_values(p, true); }
int znlpfh3(NlpProblem* p) { return fdhess_grads(p, false); }
int znlpfh4(NlpProblem* p) { return fdhess_grads(p, true); }

}  // extern "C"
