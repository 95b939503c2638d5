// Finite-difference gradients of the objective (forward, central, adaptive)
// and the per-parameter difference intervals chosen at the start point.
#include <algorithm>
#include <cstring>

#include "frame/services.h"
#include "nlp/nlpint.h"

using namespace nlp;

namespace {

// A zero or negative count gives 0 bytes, so the block copies below turn into no-ops instead of
// wrapping to a huge size.
size_t dbl(int n) { return sizeof(double) * static_cast<size_t>(n > 0 ? n : 0); }

// Evaluates the objective at x with coordinate j moved to x_j + h; x_j is
// restored before returning.
bool obj_at(NlpProblem* p, int j, double h) {
  // The saved value is written back rather than h subtracted, because (x_j + h) - h can differ
  // from x_j in the last bits. Only x is restored: p->f and p->fvec keep the results of the trial
  // point, which is where callers read them.
  const double xj = p->x[j];
  p->x[j] = xj + h;
  const bool ok = eval_obj(p);
  p->x[j] = xj;
  return ok;
}

int sign_of(double v) { return v > 0.0 ? 1 : (v < 0.0 ? -1 : 0); }

// The difference loop shared by the gradient and the Hessian routines.
int dograd(NlpProblem* p, bool central, double eta, double f0) {
  const int n = p->n, m = p->nfun;
  // Only fdint 1 and 3 make use of the stored per-parameter intervals; otherwise the interval is
  // derived with eta.
  const bool use_per = p->fdint == 1 || p->fdint == 3;
  const double* per = central ? p->fdhcen : p->fdhfwd;
  for (int j = 0; j < n; ++j) p->grad[j] = 0.0;
  for (int j = 0; j < n; ++j) {
    const double xj = p->x[j];
    double h = fd_step(p, j, xj, interval(per, use_per, j, eta), true);
    double div, fplus = 0.0, fminus = 0.0;
    if (!central) {
      if (!obj_at(p, j, h)) {
        // If the forward point cannot be evaluated, the backward one is tried. The divisor keeps
        // the sign of h, so the quotient stays right: with f0 = 1, h = -0.1 and f = 0.8 it is -0.2
        // / -0.1 = 2.
        h = -h;
        if (!obj_at(p, j, h)) return -2;
      }
      fplus = p->f;
      div = h;
    } else {
      for (;;) {
        bool ok = obj_at(p, j, h);
        if (ok) {
          fplus = p->f;
          // The evaluation at -h overwrites p->fvec, so the values at +h are parked in the second
          // half of fwork first.
          if (p->onefun == 0 && m > 0) std::memcpy(p->fwork + m, p->fvec, dbl(m));
          ok = obj_at(p, j, -h);
          fminus = p->f;
        }
        if (ok) break;
        // Both sides are redone with the halved step, since the divisor 2h holds only for points
        // symmetric about x_j. The negated test below also ends the loop if h is NaN.
        h *= 0.5;
        if (!(h > halve_floor(xj, unit_of(p, j)))) return -2;
      }
      div = 2.0 * h;
    }
    if (p->onefun != 0) {
      const double q = central ? (fplus - fminus) / div : (fplus - f0) / div;
      if (tstsum(&p->grad[j], q) != 0) return -3;
    } else {
      for (int i = 0; i < m; ++i) {
        const double fx = p->fwork[i];
        const double q = central ? (p->fwork[m + i] - p->fvec[i]) / div : (p->fvec[i] - fx) / div;
        // The chain rule turns the slope q of one function into its share of the objective's
        // gradient. For least squares this is f_i * f_i', the gradient of half the sum of squares,
        // so f_i = 3 and q = 2 add 6. For the sum of absolute values it is the slope times the
        // sign of f_i, and a function that is exactly zero adds nothing.
        double term = q;
        if (p->lsq != 0)
          term = q * fx;
        else if (p->l1fun != 0)
          term = q * sign_of(fx);
        if (tstsum(&p->grad[j], term) != 0) return -3;
      }
    }
  }
  return 0;
}

// Wraps dograd with the bookkeeping it needs: optionally shifts x with movx when there are bounds,
// saves the base function values, and afterwards puts x, p->f and p->fvec back to the entry point.
int fdgrad(NlpProblem* p, bool central) {
  const int m = p->nfun;
  p->ngcall += 1;
  PhaseScope phase(p, kNlpPhaseFdGrad);
  const double eta = central ? cen_eta(p->fdigits) : fwd_eta(p->fdigits);
  const double f0 = p->f;
  const bool use_per = p->fdint == 1 || p->fdint == 3;
  int moved = 0;
  int rc = 0;
  if (p->bounds != 0) {
    moved = movx(p, true, central ? p->fdhcen : p->fdhfwd, use_per, central, eta);
    if (moved < 0) rc = -1;
  }
  if (rc == 0) {
    // This copy has to come after movx, so that the base values belong to the point that is
    // actually differenced.
    if (p->onefun == 0 && m > 0) std::memcpy(p->fwork, p->fvec, dbl(m));
    // After a shift the base objective is the one at the shifted point; differencing against the
    // entry value would mix two points.
    rc = dograd(p, central, eta, moved > 0 ? p->f : f0);
  }
  if (moved != 0) {
    std::memcpy(p->x, p->xsave, dbl(p->n));
    // fwork holds the values of the shifted point here, so p->fvec for the original x can only be
    // recovered by a new evaluation. If that fails, -10 replaces any earlier code.
    if (!eval_obj(p)) rc = -10;
  } else if (p->onefun == 0 && m > 0 && rc != -1) {
    std::memcpy(p->fvec, p->fwork, dbl(m));
  }
  p->f = f0;
  return rc;
}

}  // namespace

namespace nlp {
// Unlike fdgrad, this entry saves and restores nothing: the caller fills p->fwork beforehand and
// resets p->f and p->fvec afterwards.
int fd_dograd(NlpProblem* p, bool central, double eta, double f0) {
  return dograd(p, central, eta, f0);
}
}  // namespace nlp

extern "C" {

int znlpfig(NlpProblem* p) { return fdgrad(p, false); }

int znlpfg2(NlpProblem* p) { return fdgrad(p, true); }

// Adaptive gradient: p->grad is input as well as output. The previous gradient, the curvatures d
// (1 if null) and the scales s determine a step for the parameter and whether a forward or a
// central difference is used; the new slope then overwrites the old one. Returns -1 or -2 when the
// step has shrunk to about kEps without a usable evaluation, and the remaining parameters then
// keep their old gradient.
int znlpfg3(NlpProblem* p, double eta, const double* d, const double* s) {
  const int n = p->n, m = p->nfun;
  p->ngcall += 1;
  const double f0 = p->f;
  if (p->onefun == 0 && m > 0) std::memcpy(p->fwork, p->fvec, dbl(m));
  if (eta <= kDblMin) eta = kStepFloor;
  double xbar = 0.0;
  for (int j = 0; j < n; ++j) {
    // A missing gradient counts as zero, which leads to the plain kSqrtEps * sigma step below
    // unless the curvature is zero.
    if (is_missing(p->grad[j])) p->grad[j] = 0.0;
    xbar += std::fabs(p->x[j]);
  }
  if (n > 0) xbar /= n;
  if (xbar <= 1.491668147e-154) xbar = 1.0;
  const double floor50 = 5.551115123125785e-15;
  int rc = 0;
  for (int j = 0; j < n && rc == 0; ++j) {
    const double xj = p->x[j];
    const double g = p->grad[j];
    const double dj = d != nullptr ? d[j] : 1.0;
    const double tau = s != nullptr ? 1.0 / s[j] : std::fabs(xj) / xbar;
    const double sigma = std::max({1.0, std::fabs(xj), tau});
    double etaj = std::fabs(eta);
    // The relative error of f is raised to at least what rounding x_j alone causes through the
    // slope g. phi then is the absolute error; when f0 is practically zero, etaj itself serves as
    // the absolute error.
    if (std::fabs(f0) > kDblMin) etaj = std::max(etaj, kEps * std::fabs(g) * std::fabs(xj) / std::fabs(f0));
    const double phi = std::fabs(f0) > kDblMin ? etaj * std::fabs(f0) : etaj;
    bool central = false;
    double h;
    if (dj == 0.0) {
      // With zero curvature the second-order truncation term vanishes, so a step as large as the
      // parameter's scale is used to drown the rounding error.
      h = sigma;
    } else if (g == 0.0 || std::fabs(f0) <= kEps) {
      h = kSqrtEps * sigma;
    } else {
      const double ad = std::fabs(dj), ag = std::fabs(g);
      double h0;
      if (g * g > phi * ad) {
        h0 = 2.0 * std::sqrt(phi / ad);
        // Example: g = 1, d = 1 and phi = 1e-8 give h0 = 2e-4, which the correction factor barely
        // reduces. Then h * ad = 2e-4 is below 0.002 * ag, so a forward difference is used.
        h = h0 * (1.0 - ad * h0 / (3.0 * ad * h0 + 4.0 * ag));
      } else {
        // Strong curvature: the interval that balances truncation and
        // cancellation error of a forward difference, 2 (phi |g| / d^2)^(1/3).
        h0 = 2.0 * std::cbrt(phi * ag / (ad * ad));
        h = h0 * (1.0 - 2.0 * ag / (3.0 * ad * h0 + 4.0 * ag));
      }
      h = std::max(h, floor50 * sigma);
      if (h * ad <= 0.002 * ag) {
        if (h >= 0.02 * sigma) h = kSqrtEps * sigma;
        // The sign is chosen so that g*h and d*h^2/2 have the same sign and do not cancel in
        // f(x+h) - f0.
        if (g * dj < 0.0) h = -h;
      } else {
        central = true;
        // This is the positive root of ad*h^2/2 + ag*h = 1000*phi, which makes the expected change
        // in f about 1000 times its error. The form with the sum in the denominator avoids
        // subtracting nearly equal numbers. With g = 0.01, d = 1 and phi = 1e-8, the forward step
        // fails the 0.002 test and h becomes about 9.5e-4.
        h = 2000.0 * phi / (ag + std::sqrt(g * g + 2000.0 * phi * ad));
        h = std::max(h, floor50 * sigma);
        if (h >= 0.02 * sigma) h = sigma * std::pow(kSqrtEps, 2.0 / 3.0);
      }
    }
    if (!central) {
      for (;;) {
        if (obj_at(p, j, h)) {
          p->grad[j] = (p->f - f0) / h;
          break;
        }
        if (obj_at(p, j, -h)) {
          p->grad[j] = (f0 - p->f) / h;
          break;
        }
        if (h > kEps) {
          h *= 0.5;
          continue;
        }
        rc = -1;
        break;
      }
    } else {
      for (;;) {
        if (!obj_at(p, j, h)) {
          if (h > kEps) {
            h *= 0.5;
            continue;
          }
          // Once the step can no longer be halved, a one-sided backward difference stands in for
          // the central one.
          if (obj_at(p, j, -h)) {
            p->grad[j] = (f0 - p->f) / h;
          } else {
            rc = -1;
          }
          break;
        }
        const double fp = p->f;
        if (!obj_at(p, j, -h)) {
          if (h > kEps) {
            h *= 0.5;
            continue;
          }
          rc = -2;
          break;
        }
        p->grad[j] = (fp - p->f) / (2.0 * h);
        break;
      }
    }
  }
  p->f = f0;
  if (p->onefun == 0 && m > 0) std::memcpy(p->fvec, p->fwork, dbl(m));
  return rc;
}

}  // extern "C"

// ---- per-parameter intervals ------------------------------------------------

namespace {

// Guarded division: flag 1 when the quotient was replaced.
int ddiv(double a, double b, double* q) {
  // 0/0 gives 0 but is flagged, while 0 over anything else is an exact 0.
  if (a == 0.0) {
    *q = 0.0;
    return b == 0.0 ? 1 : 0;
  }
  if (b == 0.0) {
    *q = std::copysign(kDblMax, a);
    return 1;
  }
  // Testing |b| against 1 first keeps the products in these two guards from underflowing or
  // overflowing themselves. A quotient too small to represent becomes 0 without a flag.
  if (std::fabs(b) >= 1.0 && std::fabs(a) < std::fabs(b) * kDblMin) {
    *q = 0.0;
    return 0;
  }
  if (std::fabs(b) < 1.0 && std::fabs(a) > std::fabs(b) * kDblMax) {
    *q = std::copysign(kDblMax, a) * (b < 0.0 ? -1.0 : 1.0);
    return 1;
  }
  *q = a / b;
  return 0;
}

// F_j at x + h e_i and x + 2h e_i; j = -1 the objective, else constraint j.
int fun(NlpProblem* p, int j, int i, double h, double* f1, double* f2) {
  // With i < 0 nothing is moved: the objective, and for j != 0 also the constraints, are evaluated
  // at the current x. Here j is just a switch, and f2 is not set.
  if (i < 0) {
    const bool okf = eval_obj(p);
    if (!okf) return -1;
    *f1 = p->f;
    if (j != 0 && p->confn != nullptr && !eval_con(p)) return -2;
    return 0;
  }
  const double xi = p->x[i];
  int rc = 0;
  for (int k = 0; k < 2 && rc == 0; ++k) {
    p->x[i] = k == 0 ? xi + h : (xi + h) + h;
    bool ok;
    if (j < 0) {
      PhaseScope ph(p, kNlpPhaseFdHess);
      ok = eval_obj(p);
      if (ok) (k == 0 ? *f1 : *f2) = p->f;
    } else {
      PhaseScope ph(p, kNlpPhaseFdConJac);
      ok = eval_con(p);
      if (ok) (k == 0 ? *f1 : *f2) = p->nlcval[j];
    }
    // The code tells what failed and where: -1 and -3 are the objective at the first and second
    // point, -2 and -4 the constraints.
    if (!ok) rc = j < 0 ? (k == 0 ? -1 : -3) : (k == 0 ? -2 : -4);
  }
  p->x[i] = xi;
  return rc;
}

// Whether the objective is really constant in the flagged parameters: all
// parameters move at once, each by a share of its unit (so that the point
// is the same one in whatever units they are measured), and the flagged
// ones are differenced there.
int chconst(NlpProblem* p, int* count) {
  // Expects p->grad and p->fdhfwd to be filled by the interval search. x is restored at the end,
  // but p->f is left from the last trial.
  const int n = p->n;
  std::memcpy(p->x0, p->x, dbl(n));
  double t = 1.0 / n;
  for (int i = 0; i < n; ++i) {
    const double u = unit_of(p, i);
    if (p->bounds != 0) {
      const double lo = p->lower[i] > -kDblMax ? std::max(-u, p->lower[i] - p->x[i]) : -u;
      const double up = (p->upper[i] < kDblMax && p->upper[i] > p->lower[i])
                            ? std::min(u, p->upper[i] - p->x[i])
                            : u;
      // The move goes to the side with more room, and t scales it down. With u = 1, 0.5 left below
      // and at least 1 above, lo = -0.5 and up = 1, so x_i rises by t.
      p->x[i] += (lo + up) / 2.0 < 0.0 ? t * lo : t * up;
    } else {
      p->x[i] += t * u;
    }
    // Shrinking the share a little each time gives the parameters unequal moves, so that effects
    // of equal size and opposite sign are less likely to cancel.
    t *= 0.97;
  }
  int rc = 0;
  double fa = 0.0;
  {
    PhaseScope ph(p, kNlpPhaseFdHess);
    if (!eval_obj(p)) rc = -1;
    fa = p->f;
  }
  for (int i = 0; i < n && rc == 0; ++i) {
    if (p->fdconst[i] == 0) continue;
    const double xd = p->x[i];
    // The trial point lies halfway back towards the original value.
    const double delta = (p->x0[i] - xd) / 2.0;
    p->x[i] = xd + delta;
    PhaseScope ph(p, kNlpPhaseFdHess);
    const bool ok = eval_obj(p);
    p->x[i] = xd;
    if (!ok) {
      rc = -2;
      break;
    }
    const double dd = (p->f - fa) / delta;
    // The comparison is strict: if both slopes are exactly zero, 0 < 0 is false and the parameter
    // stays flagged.
    if (std::fabs(dd - p->grad[i]) <
        (std::fabs(dd) + std::fabs(p->grad[i])) * std::min(1e-8, std::fabs(p->fdhfwd[i]))) {
      p->fdconst[i] = 0;
      --*count;
    }
  }
  std::memcpy(p->x, p->x0, dbl(n));
  if (rc < 0)
    for (int i = 0; i < n; ++i) p->fdconst[i] = 0;
  return rc;
}

}  // namespace

// Searches the forward and central intervals for the objective (mode 1), the constraints (mode 2)
// or both (mode 3). For a parameter and function, up to four trial steps look for one where the
// second difference is neither swamped by rounding nor taken over too long a step. The results are
// merged into one pair of intervals per parameter. It also leaves derivative estimates in p->grad
// and p->nlcjac. If a trial fails, the search stops and the intervals from that parameter on stay
// missing.
extern "C" int znlpfdh(NlpProblem* p, int mode) {
  if (mode == 0) return 0;
  const int n = p->n;
  const bool cons = mode != 1 && p->nlcon != 0 && p->nnlc > 0;
  const bool obj = mode == 1 || mode == 3;
  // The trials overwrite p->nlcval, so the base values are kept apart.
  if (cons) std::memcpy(p->chkwork, p->nlcval, dbl(p->nnlc));
  const double miss = missing();
  for (int i = 0; i < n; ++i) {
    p->fdhfwd[i] = miss;
    p->fdhcen[i] = miss;
    p->fdconst[i] = 0;
  }
  bool failed = false;
  const double f0obj = p->f;
  // The intervals are found in each parameter's unit: the trial intervals
  // are relative to the unit plus the parameter's size (as the difference
  // steps are, fd_step), and the function values' accuracy is relative to
  // the objective's unit plus its size, so that the search takes the same
  // trials, and finds the same relative intervals, in whatever units the
  // parameters and the objective are measured.
  for (int i = 0; i < n && !failed; ++i) {
    const double xi = p->x[i];
    const double size = unit_of(p, i) + std::fabs(xi);
    double sigma = 1.0;
    if (p->bounds != 0) {
      const double lo = p->lower[i] > -kDblMax ? p->lower[i] - xi : -kDblMax;
      const double up = p->upper[i] < kDblMax ? p->upper[i] - xi : kDblMax;
      // Trial points lie on one side only, at x + h and x + 2h, so the side with more room is
      // taken. Halving before adding keeps two infinite bounds from overflowing; they sum to 0 and
      // select the positive side.
      sigma = (lo / 2.0 + up / 2.0) < 0.0 ? -1.0 : 1.0;
    }
    double sumphi = 0.0, sumeps = 0.0, hmax = 0.0, hcen = 0.0;
    double hmin = unit_of(p, i) / std::pow(kEps, 0.333);
    int objstatus = 0;
    double objhs = 0.0, objhf = 0.0, objhbar = 0.0;
    const int first = obj ? -1 : 0;
    const int last = cons ? p->nnlc : 0;
    for (int j = first; j < last && !failed; ++j) {
      const double F0 = j < 0 ? f0obj : p->chkwork[j];
      const double digits = j < 0 ? p->fdigits : p->cdigits;
      const double er = digits > 0.0 ? std::pow(10.0, -digits) : 2.220446049250314e-16;
      const double ea = ((j < 0 ? objective_unit(p) : 1.0) + std::fabs(F0)) * er;
      const double hbar = 2.0 * size * std::sqrt(er);
      double h = sigma * 10.0 * hbar;
      // With 8 digits er is 1e-8 and rho about 4.8, so an increasing search multiplies h by 4.8
      // while a decreasing one divides it by about 48.
      const double rho = 0.25 * std::pow(er, -0.16);
      bool bad = false, have_best = false, accepted = false;
      int dirn = 0;  // 1 increasing, -1 decreasing
      double bh = 0, bphi1 = 0, bd = 0, bPhi = 0;
      double hprev = 0, dprev = 0, Phiprev = 0;
      double phi1 = 0, dd = 0, Phi = 0, hacc = 0;
      int status = 0;
      for (int k = 0; k < 4; ++k) {
        double F1, F2;
        if (fun(p, j, i, h, &F1, &F2) != 0) {
          failed = true;
          break;
        }
        double phi2, CF, CPhi;
        ddiv(F1 - F0, h, &phi1);
        ddiv(F2 - F0, 2.0 * h, &phi2);
        // One-sided derivative at x whose h^2 term of the Taylor expansion cancels, which makes it
        // more accurate than phi1.
        ddiv(4.0 * F1 - 3.0 * F0 - F2, 2.0 * h, &dd);
        ddiv(F0 - 2.0 * F1 + F2, h * h, &Phi);
        ddiv(ea, 0.5 * std::fabs(h) * std::min(std::fabs(phi1), std::fabs(phi2)), &CF);
        // CF and CPhi bound the relative rounding error of the first and second differences. With
        // ea = 1e-8, Phi = 1 and h = 1e-3, CPhi is 0.04 and the step is accepted; h = 1e-2 gives
        // 4e-4, so the step is reduced. A zero Phi makes ddiv return the largest double, which
        // reads as "too noisy" and increases the step.
        ddiv(ea, 0.25 * std::fabs(Phi) * h * h, &CPhi);
        if (k == 0) {
          if (CPhi >= 0.001 && CPhi <= 0.1) {
            accepted = true;
            hacc = h;
            break;
          }
          dirn = CPhi < 0.001 ? -1 : 1;
          bad = CF > 0.1;
          if (!bad) {
            have_best = true;
            bh = h, bphi1 = phi1, bd = dd, bPhi = Phi;
          }
          hprev = h, dprev = dd, Phiprev = Phi;
          h = dirn > 0 ? h * rho : h / (10.0 * rho);
          continue;
        }
        if (dirn > 0) {
          if (bad && CF <= 0.1) {
            bad = false;
            have_best = true;
            bh = h, bphi1 = phi1, bd = dd, bPhi = Phi;
          }
          if (CPhi <= 0.1) {
            accepted = true;
            hacc = h;
            break;
          }
          hprev = h, dprev = dd, Phiprev = Phi;
          h *= rho;
        } else {
          if (CPhi > 0.1) {
            accepted = true;
            // The reduction has overshot into noise, so the previous, larger step with its
            // derivative and second difference is taken.
            hacc = hprev, dd = dprev, Phi = Phiprev;
            break;
          }
          if (CF <= 0.1) {
            bad = false;
            have_best = true;
            bh = h, bphi1 = phi1, bd = dd, bPhi = Phi;
          }
          if (CPhi >= 0.001) {
            accepted = true;
            hacc = h;
            break;
          }
          hprev = h, dprev = dd, Phiprev = Phi;
          h /= 10.0 * rho;
        }
      }
      if (failed) break;
      double hs, hf;
      if (accepted) {
        status = 0;
        hs = std::fabs(hacc);
        // This h minimizes h*|Phi|/2 + 2*ea/h, truncation plus cancellation error, and the minimum
        // equals hf*|Phi|. For ea = 1e-8 and Phi = 1 both are 2e-4. Status 4 marks an accepted
        // step whose forward difference would still be off by more than half of phi1.
        hf = 2.0 * std::sqrt(ea / std::fabs(Phi));
        if (std::max(hf * std::fabs(Phi), std::fabs(phi1 - dd)) > 0.5 * std::fabs(phi1)) status = 4;
      } else if (bad || !have_best) {
        // No trial had a usable first difference, as happens when the function does not change at
        // all.
        status = 1;
        hs = hf = hbar;
        phi1 = dd = Phi = 0.0;
      } else if (dirn > 0) {
        // Increasing the step never brought the second difference out of the noise, so the
        // function is treated as linear here.
        status = 2;
        hs = hf = std::fabs(bh);
        phi1 = bphi1, dd = bd, Phi = 0.0;
      } else {
        // The second difference was still well determined at the smallest step tried, so the
        // curvature is kept as large.
        status = 3;
        hs = hf = std::fabs(bh);
        phi1 = bphi1, dd = bd, Phi = bPhi;
      }
      if (j < 0) {
        p->grad[i] = dd;
        if (status == 1 || status == 2) p->fdconst[i] = 1;
        objstatus = status, objhs = hs, objhf = hf, objhbar = hbar;
      } else {
        p->nlcjac[j * n + i] = dd;
      }
      if (mode == 2 || mode == 3) {
        sumphi += std::fabs(Phi);
        sumeps += ea;
        hmax = std::max(hmax, hf);
        hmin = std::min(hmin, hf);
        if (status == 0) hcen = std::max(hcen, hs);
      }
    }
    if (failed) break;
    double hc;
    if (mode == 1) {
      hc = objstatus == 0 ? objhf : objhbar;
      hcen = objstatus == 0 ? objhs : 10.0 * hc;
    } else {
      hmin = std::min(hmin, hmax);
      // One interval has to serve all functions, so the summed error is minimized and the result
      // held between hmin and hmax. Comparing squares avoids dividing by a zero sumphi: with
      // sumeps > 0 that case ends in hmax. Sums of 3e-8 and 3 give 2e-4 before the limits.
      if (4.0 * sumeps < hmin * hmin * sumphi)
        hc = hmin;
      else if (4.0 * sumeps > hmax * hmax * sumphi)
        hc = hmax;
      else
        hc = 2.0 * std::sqrt(sumeps / sumphi);
      if (hcen == 0.0) hcen = 10.0 * hc;
    }
    p->fdhfwd[i] = hc / size;
    p->fdhcen[i] = hcen / size;
  }
  if (!failed) {
    int count = 0;
    for (int i = 0; i < n; ++i) count += p->fdconst[i] != 0;
    if (count > 0 && chconst(p, &count) != 0)
      for (int i = 0; i < n; ++i) p->fdconst[i] = 0;
  }
  double f1, f2;
  PhaseScope ph(p, mode == 1 ? kNlpPhaseFdHess : kNlpPhaseCheck);
  // The trials left p->f and the constraint values at other points, so they are evaluated once
  // more at the restored x. Failure at this point ends in xexit.
  if (fun(p, (mode == 2 || mode == 3) ? 1 : 0, -1, 0.0, &f1, &f2) != 0) xexit(9999, 0);
  return 0;
}
