// The constraint part of the Lagrangian's Hessian: for every active
// nonlinear constraint with a nonzero multiplier, the multiplier times the
// forward-difference Hessian of the constraint (from its Jacobian,
// symmetrised) is subtracted from the packed matrix. The Jacobian and the
// gradient at x are kept in a scratch region of the utility file.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"

using namespace nlp;

extern "C" int znlphlf(NlpProblem* p, double* H, double position) {
  const int n = p->n, m = p->nnlc;
  const double phase0 = p->phase;
  p->phase = kNlpPhaseFdLagr;
  int nact = 0;
  for (int k = 0; k < p->nactc; ++k) nact += p->actlist[k] >= p->nlc;
  p->nactnl = nact;
  if (nact == 0) {
    p->phase = phase0;
    return 0;
  }
  const double eta = fwd_eta(p->cdigits);
  const bool per = p->fdint == 2 || p->fdint == 3;
  const double f0 = p->f;
  void* file = p->rspec->utilfile;
  std::vector<double> xs(p->x, p->x + n);
  if (p->bounds != 0) movx(p, false, p->fdhfwd, per, false, eta);
  std::copy(xs.begin(), xs.end(), p->xsave);
  int result = 0;
  bool stored = false;
  auto evals = [p]() { return p->objfn(p) == 0 && p->evalfail == 0.0; };
  auto jacs = [p]() { return p->conjacfn(p) == 0 && p->evalfail == 0.0; };
  if (!evals() || !jacs()) {
    result = -1;
  } else {
    util_seek(file, position);
    util_write(file, p->nlcjac, 8 * static_cast<int64_t>(m) * n);
    util_write(file, p->grad, 8 * static_cast<int64_t>(n));
    stored = true;
    for (int j = 0; j < n && result == 0; ++j) {
      const double xj = p->x[j];
      // The step follows the parameter's unit, as the other difference
      // routines' steps do: (1 + |x|) eta would be a thousandth of a
      // parameter of size 1e-5.
      double h = fd_step(p, j, xj, interval(p->fdhfwd, per, j, eta), true);
      for (;;) {
        p->x[j] = xj + h;
        const bool fok = evals();
        const bool jok = fok && jacs();
        p->x[j] = xj;
        if (fok && jok) break;
        h /= 2.0;
        if (!(h > halve_floor(xj, unit_of(p, j)))) {
          result = fok ? -2 : -3;
          break;
        }
      }
      if (result != 0) break;
      util_seek(file, position);
      for (int i = 0; i < m; ++i) {
        util_read(file, p->nwork, 8 * static_cast<int64_t>(n));
        int k = 0;
        while (k < p->nactc && p->actlist[k] - p->nlc != i) ++k;
        if (k == p->nactc) continue;
        const double lam = p->lagmult[k + p->nactb];
        if (is_missing(lam) || lam == 0.0) continue;
        const double* row = p->nlcjac + static_cast<size_t>(i) * n;
        for (int c = 0; c < n; ++c) {
          const double d = (row[c] - p->nwork[c]) * lam / h;
          if (c == j)
            H[j * (j + 1) / 2 + j] -= d;
          else if (c < j)
            H[j * (j + 1) / 2 + c] -= d / 2.0;
          else
            H[c * (c + 1) / 2 + j] -= d / 2.0;
        }
      }
    }
  }
  std::copy(xs.begin(), xs.end(), p->x);
  p->phase = kNlpPhaseIterate;
  p->objfn(p);
  if (p->conjacfn(p) != 0) {
    result = -10;
  } else if (stored) {
    util_seek(file, position);
    util_read(file, p->nlcjac, 8 * static_cast<int64_t>(m) * n);
    util_read(file, p->grad, 8 * static_cast<int64_t>(n));
  }
  p->f = f0;
  p->phase = phase0;
  return result;
}
