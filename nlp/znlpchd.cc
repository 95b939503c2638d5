// Checks of the caller's analytic derivatives against a difference of the
// function values along one direction that moves all parameters at once:
// the gradient or the residual Jacobian (znlpchd) and the Jacobian of the
// nonlinear constraints (znlpchc). Each function gets a score from 0
// (agreement to rounding) to 1 (disagreement larger than the step).
#include <algorithm>
#include <cstring>

#include "frame/services.h"
#include "nlp/nlpint.h"

using namespace nlp;

namespace {

// Compares the difference quotient (F1 - F0) / h with the directional derivative p; h times their
// gap, relative to the two function values, gives the error e. A function value of practically
// zero offers no scale for that ratio, so it scores 0.
double score(double F0, double F1, double p, double h) {
  if (std::fabs(F0) <= kDblMin || std::fabs(F1) <= kDblMin) return 0.0;
  const double diff = F1 - F0;
  // A change within rounding of F0 carries no usable digits, so e becomes 0 whatever p is.
  const double e = std::fabs(diff) < 1.110223024625157e-14 * std::fabs(F0)
                       ? 0.0
                       : h * std::fabs(diff / h - p) / (std::fabs(F0) + std::fabs(F1));
  if (e <= kEps) return 0.0;
  if (e >= h) return 1.0;
  // For e = h^q this is 2 - q. With h = 1e-8, e = 1e-10 gives 1 - (-10 + 8) / (-8) = 0.75 and e =
  // 1e-12 gives 0.5.
  return 1.0 - (std::log10(e) - std::log10(h)) / std::log10(h);
}

// Steps 2 and 3: move parameters at zero and keep room below the upper
// bounds. Returns 0, or the result that stops the check. "Zero", the moves
// and the room are measured in each parameter's unit (parm_unit).
int prepare(NlpProblem* p, double h, int noroom) {
  const int n = p->n;
  for (int i = 0; i < n; ++i) {
    const double u = parm_unit(p, i);
    if (std::fabs(p->x[i]) > 0.001 * u) continue;
    if (p->lincon != 0) return 1;
    if (p->bounds != 0) {
      if (p->bstat != nullptr && p->bstat[i] == 2) return 1;
      // Asking for 0.8 units while moving 0.5 leaves at least 0.3 units to the bound after the
      // move.
      if (p->x[i] + 0.8 * u <= p->upper[i])
        p->x[i] += 0.5 * u;
      else if (p->x[i] - 0.8 * u >= p->lower[i])
        p->x[i] -= 0.5 * u;
      else
        return 1;
    } else {
      p->x[i] += u;
    }
  }
  if (p->bounds != 0) {
    for (int i = 0; i < n; ++i) {
      if (p->bstat != nullptr && p->bstat[i] == 2) continue;
      const double d = h * std::max(parm_unit(p, i), std::fabs(p->x[i]));
      // The later shift adds d, so x is pulled back ten steps from the bound: with unit 1, upper =
      // 1, x = 1 and h = 1e-8, x becomes 1 - 1e-7.
      if (p->x[i] + d > p->upper[i]) {
        const double t = p->upper[i] - 10.0 * d;
        if (t <= p->lower[i]) return noroom;
        p->x[i] = t;
      }
    }
  }
  return 0;
}

// The direction of the check: |x_i|, or the parameter's unit at 0.
double direction(const NlpProblem* p, int i) { return p->x[i] == 0.0 ? parm_unit(p, i) : std::fabs(p->x[i]); }

// Does not look at bounds, so prepare must have made room first.
void shift(NlpProblem* p, double h) {
  for (int i = 0; i < p->n; ++i) p->x[i] += h * direction(p, i);
}

bool report(NlpProblem* p, int number) {
  xpmlog(549, number);
  if (p->print == 0.0) return true;
  return note(p, number, true, false);
}

bool eval_values(NlpProblem* p, bool cons) {
  p->evalkind = 1;
  if (cons) return eval_con(p);
  return eval_obj(p);
}

}  // namespace

// Mode 0 checks the gradient, mode 1 the residual Jacobian. Returns 0 when the check ran, 1 or 2
// when prepare stopped it, -1 or -2 when the values failed at the shifted or the base point, -3
// for the derivatives and -4 for the closing evaluation. A poor score is only reported and does
// not change the result. On entry p->f must belong to p->x, since it is compared at the end.
extern "C" int znlpchd(NlpProblem* p, int mode, double* fvals) {
  const int n = p->n, m = p->nfun;
  // The step is 10^(-fdigits / 2), half the digits of the function: fdigits = 16 gives 1e-8.
  const double h = p->fdigits > 0.0 ? std::exp(-1.151292546497023 * p->fdigits) : kBaseEta;
  const double f0 = p->f;
  std::memcpy(p->x0, p->x, sizeof(double) * static_cast<size_t>(n));
  int rc = prepare(p, h, 2);
  if (rc == 0) {
    std::memcpy(p->nwork, p->x, sizeof(double) * static_cast<size_t>(n));
    shift(p, h);
    double F1 = 0.0, F0 = 0.0;
    // The shifted point goes first, so that the second evaluation leaves the base point's values
    // in the record, where the derivatives are then taken.
    if (!eval_values(p, false)) {
      rc = -1;
    } else {
      if (mode == 1)
        std::memcpy(fvals, p->fvec, sizeof(double) * static_cast<size_t>(m));
      else
        F1 = p->f;
      std::memcpy(p->x, p->nwork, sizeof(double) * static_cast<size_t>(n));
      if (!eval_values(p, false)) {
        rc = -2;
      } else {
        F0 = p->f;
        p->evalkind = 2;
        const NlpFn dfn = mode == 1 ? p->jacfn : p->gradfn;
        if (dfn == nullptr || dfn(p) != 0 || p->evalfail != 0.0) {
          rc = -3;
        } else {
          // Direction s = |x| (1 at zero): the shift was h s.
          if (mode == 0) {
            double pk = 0.0;
            for (int i = 0; i < n; ++i) pk += direction(p, i) * p->grad[i];
            if (score(F0, F1, pk, h) >= 0.75) report(p, 47);
          } else {
            double* w = p->lsqwork;
            std::fill(w, w + m, 0.0);
            // x is borrowed to hold the direction for the Jacobian product; the saved point in x0
            // brings it back below.
            for (int i = 0; i < n; ++i) p->x[i] = direction(p, i);
            znlpjve(p, p->x, w);
            bool reported = false;
            for (int k = 0; k < m; ++k) {
              w[k] = score(p->fvec[k], fvals[k], w[k], h);
              if (!reported && w[k] >= 0.75) {
                reported = true;
                // Only the first bad score is reported; when report returns false, the remaining
                // entries of w stay unscored.
                if (!report(p, 47)) break;
              }
            }
          }
        }
      }
    }
  }
  // Reached on every path, because prepare may have moved some parameters before it stopped.
  std::memcpy(p->x, p->x0, sizeof(double) * static_cast<size_t>(n));
  p->evalkind = 1;
  if (rc != -1 && rc != -2) {
    if (!eval_obj(p))
      rc = -4;
    else if (std::fabs(p->f - f0) / (0.5 * (std::fabs(f0) + std::fabs(p->f)) + 1.0) > 1.110223024625157e-12)
      xpmlog(549, 49);
  }
  return rc;
}

extern "C" int znlpchc(NlpProblem* p, double* scores, double* cvals) {
  if (p->nlcon == 0) return 0;
  const int n = p->n, mc = p->nnlc;
  const double h = 1.0536712127723511e-08;
  const double f0 = p->f;
  std::memcpy(p->x0, p->x, sizeof(double) * static_cast<size_t>(n));
  int rc = prepare(p, h, 1);
  if (rc == 0) {
    std::memcpy(p->nwork, p->x, sizeof(double) * static_cast<size_t>(n));
    shift(p, h);
    if (!eval_values(p, true)) {
      rc = -1;
    } else {
      std::memcpy(cvals, p->nlcval, sizeof(double) * static_cast<size_t>(mc));
      std::memcpy(p->x, p->nwork, sizeof(double) * static_cast<size_t>(n));
      if (!eval_values(p, true)) {
        rc = -2;
      } else if (p->conjacfn == nullptr || p->conjacfn(p) != 0 || p->evalfail != 0.0) {
        rc = -3;
      } else {
        // nwork has served as the copy of the base point and can now take the direction.
        for (int i = 0; i < n; ++i) p->nwork[i] = direction(p, i);
        bool reported = false;
        for (int k = 0; k < mc; ++k) {
          double pk = 0.0;
          for (int j = 0; j < n; ++j) pk += p->nlcjac[k * n + j] * p->nwork[j];
          scores[k] = score(p->nlcval[k], cvals[k], pk, h);
          // At 0.8 the error e is about h^1.2, a somewhat larger disagreement than the 0.75 used
          // for the gradient.
          if (!reported && scores[k] >= 0.8) {
            reported = true;
            if (!report(p, 48)) break;
          }
        }
      }
    }
  }
  std::memcpy(p->x, p->x0, sizeof(double) * static_cast<size_t>(n));
  p->evalkind = 1;
  // Runs after every outcome, even a failed evaluation, and a failure here replaces the earlier
  // code with -4.
  if (!eval_values(p, true))
    rc = -4;
  else if (std::fabs(p->f - f0) / (0.5 * (std::fabs(f0) + std::fabs(p->f)) + 1.0) > 1.110223024625157e-12)
    xpmlog(549, 49);
  return rc;
}
