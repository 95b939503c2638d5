// The per-iteration termination test: the caller's hook, the nine
// convergence criteria with their successive counts, the limits and the
// switch from forward to central differences near convergence.
//
// The technique leaves the iteration's state in the record: f at x, fdrv at
// the point x0 where the iteration started, gmax (tstate6 with nonlinear
// constraints), tstate1 minus the slope of the last direction, relgrad,
// lmgconv, rhox, prevstep and iters.
#include <algorithm>

#include "frame/services.h"
#include "nlp/nlpint.h"

using namespace nlp;

namespace nlp {

// The XCONV measure: the largest relative change with the scale floor xsize.
double xconv_measure(int n, double xsize, const double* x, const double* xold) {
  double r = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = std::fabs(x[i] - xold[i]);
    const double s = std::max({std::fabs(x[i]), std::fabs(xold[i]), xsize});
    double q;
    if (s > kTiny)
      q = (s < 1.0 && d > 1.0 && d > s * 1e-4 * kDblMax) ? kDblMax : d / s;
    else
      q = d > kTiny ? kDblMax : 0.0;
    r = std::max(r, q);
  }
  return r;
}

// Whether the XCONV measure is at most t: the same maxima, stopping at
// the first element above t (the test needs no more; a NaN element is
// passed over as the maximum passes it over).
bool xconv_within(int n, double xsize, const double* x, const double* xold, double t) {
  if (!(t >= 0.0)) return false;  // the measure is never negative
  for (int i = 0; i < n; ++i)
    if (xconv_measure(1, xsize, x + i, xold + i) > t) return false;
  return true;
}

// Whether the ABSXCONV measure is at most t: the partial sums of squares
// only grow, so the sum stops once it passes t^2.
bool xdif_within(int n, const double* x, const double* xold, double t) {
  if (t < 0.0) return false;
  const double t2 = t * t;
  double s = 0.0;
  for (int i = 0; i < n; ++i) {
    s += (x[i] - xold[i]) * (x[i] - xold[i]);
    if (s > t2 && std::sqrt(s) > t) return false;
  }
  return std::sqrt(s) <= t;
}

// The ABSXCONV measure: the Euclidean length of the change.
double xdif(int n, const double* x, const double* xold) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += (x[i] - xold[i]) * (x[i] - xold[i]);
  return std::sqrt(s);
}

}  // namespace nlp

namespace {

// The iteration-history column selectors (first, last) of a technique.
void history_columns(int tech, bool nlc, int* first, int* last) {
  int a = 21, b = 23;
  switch (tech) {
    case kNlpTrureg: a = 11, b = 31; break;
    case kNlpLevmar: a = 11, b = 13; break;
    case kNlpDbldog: a = 11, b = 15; break;
    case kNlpGaunew: a = 16, b = 23; break;
    case kNlpNrridg: case kNlpNrlins: case kNlpOldrap: a = 16, b = 18; break;
    case kNlpQuanew: case kNlpQuanewDual:
      if (nlc) a = 37, b = 38;
      break;
    case kNlpNmsimp: case kNlpNmsim2:
      if (nlc) a = 29, b = 39; else a = 26, b = 28;
      break;
    default: break;
  }
  *first = a, *last = b;
}

}  // namespace

extern "C" int znlptrm(NlpProblem* p, int code) {
  if (p->iterhook != nullptr) p->iterhook(p);
  const int n = p->n, tech = p->tech;
  const bool nlc = p->nlcon != 0;
  if (p->print != 0.0) {
    int first = 0, last = 0;
    history_columns(tech, nlc, &first, &last);
    prihist(p, code, first, last);
  }
  const bool start = code == 10;
  double tol = p->lceps;
  for (int k = 0; k < p->lcepsexp; ++k) tol *= 10.0;
  double f = p->f;
  const double dF = (nlc || start) ? kDblMax : p->fdrv - f;
  const double v = (nlc || start) ? f : p->fdrv;
  if (p->maxim != 0) f = -f;
  const double tF = std::max(std::fabs(v), p->fsize) * p->fconv;
  const double tG = std::max(p->fref > 0.0 ? p->fref : std::fabs(v), p->fsize) * p->gconv;
  const double gm = nlc ? p->tstate6 : p->gmax;
  // ABSGCONV's measure, in the caller's units when it gave them.
  const double gs = gm_scaled(p, gm);
  const double g2 = start ? kDblMax : std::fabs(p->tstate1);
  const double g3 = start ? kDblMax : p->relgrad;
  const double g4 = start ? kDblMax : p->lmgconv;
  int32_t* cc = p->critcnt != nullptr ? p->critcnt->w : nullptr;
  int r = 0;
  bool limits = true;
  auto test = [&](int k, bool holds) {
    if (cc == nullptr) {
      if (holds) r = k;
      return;
    }
    if (holds) {
      cc[k + 9] += 1;
      if (cc[k + 9] >= std::max(cc[k - 1], 1)) r = k;
    } else {
      cc[k + 9] = 0;
    }
  };
  const int nact = p->nactb + p->nactc;
  if (nact == n && !start) {
    r = kNlpAllFixed;
  } else if (code < 0) {
    r = code;
    if ((code == -5 || code == -8 || code == -9) && cc != nullptr)
      for (int k = 2; k <= 9; ++k)
        if (cc[k - 1] != 0 && cc[k + 9] != 0) {
          r = 100 + k;
          break;
        }
  } else if (p->evalfail != 0.0) {
    r = -3;
  } else if (code == 0) {
    r = 0;
  } else if ((tech == kNlpQuadas && p->nactchg != 0) || (p->nactchg < 0 && dF > kDblMin)) {
    r = 0;
  } else {
    if (code > 0 && !start && p->prevstep >= p->infstep) xpmlog(549, p->maxim != 0 ? 41 : 40);
    if (p->maxim != 0 ? f >= p->absconv : f <= p->absconv) {
      r = 1;
    } else {
      const bool simplex = tech == kNlpNmsimp || tech == kNlpNmsim2;
      bool done = false;
      if (simplex && nlc) {
        test(4, p->rhox <= p->absxconv);
      } else if (simplex || !nlc) {
        if (dF < -p->absfconv) {
          r = -5;
          done = true;
          limits = false;
        } else if (simplex) {
          test(2, dF <= p->absfconv);
          if (!start) {
            test(4, p->prevstep <= p->absxconv || gm <= p->absxconv);
            test(7, xconv_within(n, p->xsize, p->x, p->x0, p->xconv));
          }
          test(5, dF <= tF);
          test(8, g2 <= p->fconv2);
        } else {
          test(2, dF <= p->absfconv);
          test(3, gs <= p->absgconv);
          if (!start) test(4, xdif_within(n, p->x, p->x0, p->absxconv));
          test(5, dF <= tF);
          if (!start) {
            const double m = tech == kNlpCongra ? g3 : (tech == kNlpLevmar ? g4 : g2);
            // The Newton measure g'(H + rI)^-1 g of a ridged or modified
            // Hessian understates g'H^-1 g: such a step cannot show GCONV.
            const bool modified = ((tech == kNlpNrridg || tech == kNlpNrlins) && p->tstate2 > 0.0) ||
                                  (tech == kNlpNewrap && p->hessmod != 0) ||
                                  (tech == kNlpTrureg && (p->tstate2 > 0.0 || p->hessmod != 0));
            // DBLDOG's measure is the reduction its quasi-Newton model
            // predicted for the step; a step that achieved more than that
            // shows the model overstating the curvature, so the measure is
            // no sign of convergence.
            const bool overstated = tech == kNlpDbldog && dF > g2;
            test(6, !modified && !overstated && m <= tG);
            test(7, xconv_within(n, p->xsize, p->x, p->x0, p->xconv));
          }
          if (p->lsq != 0) {
            const double m2 = tech == kNlpLevmar ? g4 : g2;
            test(8, 0.5 * m2 <= p->fconv2);
            if (tech >= kNlpTrureg && tech <= kNlpLevmar) test(9, g3 <= p->gconv2);
          }
        }
      } else {
        // The predicted reduction of GCONV and FCONV2 comes from the
        // technique's quasi-Newton model of the Lagrangian, which far from
        // a solution can predict almost nothing while much is left: those
        // criteria end the run only at a point that meets the
        // Karush-Kuhn-Tucker conditions well within what a result needs (the
        // Lagrangian gradient and complementarity a hundredth of the bound
        // of the large-gradient warning, which leaves the estimates near
        // five digits; the constraints within the feasibility tolerance).
        const bool kkt = gs <= 0.01 * kNlpGradAccept && p->maxviol <= tol;
        test(3, gs <= p->absgconv && p->maxviol <= tol);
        test(6, kkt && g2 <= tG);
        test(8, kkt && g2 <= p->fconv2);
      }
      if (!done && p->iters < p->miniter) r = 0;
    }
  }
  // The optimality checks at a termination: a better point nearby, or a
  // direction of negative curvature, sends the technique back to iterate.
  // A non-positive OPTCHECK counts as not given, as in the option routine.
  const bool optcheck = !is_missing(p->optcheck) && p->optcheck > 0.0;
  if (r != 0 && code >= -10 && code <= 10 && (p->evalfail != 0.0 || optcheck)) {
    const TechniqueUnits units(p);
    const double phase = p->phase;
    p->phase = 6.0;
    if (p->nlcon != 0 && p->maxviol > 0.001 && znlpfnc(p, 1) >= 0) {
      r = kNlpMoved;
    } else if (znlpnoi(p, code != 10 ? 1 : 0) != 0) {
      r = kNlpMoved;
    } else if (p->maxviol < tol && znlpdnc(p, 1) == 0) {
      r = kNlpMoved;
    }
    p->phase = phase;
  }
  if (limits && (r == 0 || r == kNlpMoved)) {
    if (p->iters >= p->maxiter || p->nfcall >= p->maxfunc)
      r = kNlpMaxIter;
    else if (p->maxtime < kDblMax && wzdttme() - p->time > p->maxtime)
      r = kNlpMaxTime;
  }
  if (p->fdcode != 0 && p->fdswitch > 0.0 && r == 0 && !start && tech != kNlpQuadas &&
      tech != kNlpNmsimp && tech != kNlpNmsim2) {
    double t = tech == kNlpLevmar ? p->fdswitch * p->gconv : tG * p->fdswitch;
    if (t < 1e-6) t = 1e-6;
    if (gs <= p->fdswitch * p->absgconv || g2 <= t) {
      int fd = p->fdcode;
      if (fd % 10 == 1) fd += 1;
      if (fd / 10 % 10 == 1) fd += 10;
      if (fd / 100 % 10 == 1) fd += 100;
      if (fd / 1000 % 10 == 1) fd += 1000;
      if (fd / 1000 % 10 == 3) fd += 1000;
      p->fdcode = fd;
    }
  }
  if (r == 0) p->dropcode = 0;
  p->termcode = r;
  return r;
}
