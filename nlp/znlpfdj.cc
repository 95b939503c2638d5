// Finite-difference Jacobians: of the residual functions (with the gradient
// and, for the crossproduct routines, J'J as by-products) and of the
// nonlinear constraints.
#include <cstring>

#include "frame/services.h"
#include "nlp/nlpint.h"

using namespace nlp;

namespace {

// Jacobians are built column by column: one parameter is stepped, the functions are evaluated, and
// the step is halved until the evaluation succeeds or the step reaches its floor. For the
// residuals, fvec changes role within a pass, from function values to the finished column, which
// feeds the gradient, znlpjwt and, on request, the crossproduct in p->hess. The constraint version
// needs no extra buffer, as it keeps intermediate values in nlcjac itself. Both restore the
// working arrays and p->f before returning.
size_t dbl(int n) { return sizeof(double) * static_cast<size_t>(n > 0 ? n : 0); }

// Zero maps to 0, so a residual that is exactly zero adds nothing to the gradient of a sum of
// absolute values.
int sign_of(double v) { return v > 0.0 ? 1 : (v < 0.0 ? -1 : 0); }

enum class Cross { None, Yes };

// The shared sequence of the four function-Jacobian routines.
int fdjac(NlpProblem* p, bool central, Cross cross, bool scaled_step, int fail_plus) {
  // Without separate residual values there is no column to difference, so this case ends in xexit.
  if (p->onefun == 1) xexit(9999, 0);
  const int n = p->n, m = p->nfun;
  p->nhcall += 1;
  PhaseScope phase(p, kNlpPhaseFdGrad);
  const double eta = central ? cen_eta(p->fdigits) : fwd_eta(p->fdigits);
  const double f0 = p->f;
  const bool use_per = p->fdint == 1 || p->fdint == 3;
  const double* per = central ? p->fdhcen : p->fdhfwd;
  // Form 2 keeps only the diagonal of the crossproduct. Least squares takes the form from utilmode
  // here, the reverse of hess_form in the Hessian code.
  int form = 0;
  if (cross == Cross::Yes)
    form = p->lsq != 0 ? p->utilmode : (p->rspec != nullptr ? p->rspec->crpjform : 0);
  const bool diag = form == 2;
  int moved = 0, rc = 0;
  if (p->bounds != 0) {
    moved = movx(p, true, per, use_per, central, eta);
    if (moved < 0) rc = -1;
  }
  if (rc == 0) {
    // The first m places of fwork keep the base residuals for the whole loop; the central formula
    // uses the next m for the values at x + h, so it needs 2m.
    std::memcpy(p->fwork, p->fvec, dbl(m));
    for (int j = 0; j < n; ++j) p->grad[j] = 0.0;
    if (cross == Cross::Yes) {
      const int len = diag ? n : p->nn;
      for (int k = 0; k < len; ++k) p->hess[k] = 0.0;
    }
    for (int j = 0; j < n && rc == 0; ++j) {
      const double xj = p->x[j];
      double h = fd_step(p, j, xj, interval(per, use_per, j, eta), scaled_step);
      for (;;) {
        p->x[j] = xj + h;
        bool ok = eval_obj(p);
        // fail_plus matters only for central differences, where it reports a failure at x + h; a
        // failure at x - h is always -2.
        int code = central ? fail_plus : -2;
        if (ok && central) {
          std::memcpy(p->fwork + m, p->fvec, dbl(m));
          p->x[j] = xj - h;
          ok = eval_obj(p);
          code = -2;
        }
        p->x[j] = xj;
        if (ok) break;
        h *= 0.5;
        if (!(h > halve_floor(xj, unit_of(p, j)))) {
          rc = code;
          break;
        }
      }
      if (rc != 0) break;
      for (int i = 0; i < m; ++i) {
        const double q = central ? (p->fwork[m + i] - p->fvec[i]) / (2.0 * h)
                                 : (p->fvec[i] - p->fwork[i]) / h;
        p->fvec[i] = q;
      }
      // The base residuals come from fwork because fvec now holds quotients. With residuals (3,
      // -2) and quotients (1, 4) the gradient entry is 3 - 8 = -5 for least squares, 1 - 4 = -3
      // for absolute values and 5 for a plain sum.
      for (int i = 0; i < m && rc == 0; ++i) {
        const double fx = p->fwork[i], q = p->fvec[i];
        double term = q;
        if (p->lsq != 0)
          term = q * fx;
        else if (p->l1fun != 0)
          term = q * sign_of(fx);
        if (tstsum(&p->grad[j], term) != 0) rc = -3;
      }
      if (rc != 0) break;
      // The column must be handed over before the next parameter, whose evaluation reuses fvec.
      znlpjwt(p, 0, j, 1, p->fvec);
      if (cross == Cross::Yes) {
        if (diag) {
          double s = 0.0;
          for (int i = 0; i < m && rc == 0; ++i)
            if (hupd(p, &s, p->fwork[i], p->fvec[i], p->fvec[i], true) != 0) rc = -9;
          p->hess[j] = s;
        } else {
          // Packed row j starts after the j(j + 1)/2 entries of the rows before it, at offset 6
          // for j = 3.
          double* row = p->hess + static_cast<size_t>(j) * (j + 1) / 2;
          if (znlpjdt(p, j, p->fwork, p->fvec, row) != 0) rc = -9;
        }
      }
    }
  }
  if (moved != 0) {
    std::memcpy(p->x, p->xsave, dbl(n));
    if (!eval_obj(p)) rc = -10;
  } else if (rc != -1) {
    // At an unmoved point the saved residuals are enough, with no further evaluation; fvec would
    // otherwise be left with the quotients of the last column.
    std::memcpy(p->fvec, p->fwork, dbl(m));
  }
  p->f = f0;
  return rc;
}

int fdcon(NlpProblem* p, bool central) {
  const int n = p->n, mc = p->nnlc;
  p->ncjcall += 1;
  PhaseScope phase(p, kNlpPhaseFdConJac);
  const double f0 = p->f;
  const double eta = central ? cen_eta(p->cdigits) : fwd_eta(p->cdigits);
  // Values 2 and 3 select per-parameter intervals here, against 1 and 3 for the residuals, so 3
  // covers both.
  const bool use_per = p->fdint == 2 || p->fdint == 3;
  const double* per = central ? p->fdhcen : p->fdhfwd;
  std::memcpy(p->xsave, p->x, dbl(n));
  if (p->bounds != 0) movx(p, false, per, use_per, central, eta);
  int rc = 0;
  if (!central) {
    if (!eval_con(p)) {
      rc = -1;
    } else {
      // The base value of constraint i fills its whole row, and entry (i, j) keeps it until column
      // j is differenced. A failed forward trial leaves the entry untouched, so the retry still
      // finds the base value.
      for (int i = 0; i < mc; ++i)
        for (int j = 0; j < n; ++j) p->nlcjac[i * n + j] = p->nlcval[i];
    }
  }
  for (int j = 0; j < n && rc == 0; ++j) {
    const double xj = p->x[j];
    double h = fd_step(p, j, xj, interval(per, use_per, j, eta), true);
    for (;;) {
      p->x[j] = xj + h;
      bool ok = eval_con(p);
      if (ok) {
        if (central) {
          // The values at x + h wait in the column's own entries until those at x - h arrive; a
          // retry overwrites them with values for the smaller step.
          for (int i = 0; i < mc; ++i) p->nlcjac[i * n + j] = p->nlcval[i];
          p->x[j] = xj - h;
          ok = eval_con(p);
          if (ok)
            for (int i = 0; i < mc; ++i)
              p->nlcjac[i * n + j] = (p->nlcjac[i * n + j] - p->nlcval[i]) / (2.0 * h);
        } else {
          for (int i = 0; i < mc; ++i)
            p->nlcjac[i * n + j] = (p->nlcval[i] - p->nlcjac[i * n + j]) / h;
        }
      }
      p->x[j] = xj;
      if (ok) break;
      h *= 0.5;
      if (!(h > halve_floor(xj, unit_of(p, j)))) {
        rc = -2;
        break;
      }
    }
  }
  // Done on every path, since the trials overwrite nlcval and movx may have shifted x. A failure
  // here replaces an earlier code with -10.
  std::memcpy(p->x, p->xsave, dbl(n));
  if (!eval_con(p)) rc = -10;
  p->f = f0;
  return rc;
}

}  // namespace

extern "C" {

int znlpfij(NlpProblem* p) { return fdjac(p, false, Cross::None, true, -2); }
int znlpfj2(NlpProblem* p) { return fdjac(p, true, Cross::None, false, -2); }
int znlpfic(NlpProblem* p) { return fdjac(p, false, Cross::Yes, true, -2); }
// The only variant that tells the two sides apart: -3 for a failure at x + h, a code also used
// when a gradient sum fails, and -2 at x - h.
int znlpfc2(NlpProblem* p) { return fdjac(p, true, Cross::Yes, true, -3); }
int znlpfcj(NlpProblem* p) { return fdcon(p, false); }
int znlpfcc(NlpProblem* p) { return fdcon(p, true); }

}  // extern "C"
