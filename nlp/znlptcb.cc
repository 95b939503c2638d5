// The derivative-free method for nonlinear constraints (NMSIMP with
// nonlinear constraints): Powell's constrained optimization by linear
// approximations. A simplex of n + 1 vertices carries linear interpolation
// models of the objective and of every constraint; a trust region of
// radius rho limits each step, and the merit f + mu (largest violation)
// picks the best vertex. Unlike the published method rho falls fourfold,
// may grow again after very good steps (a large gain rebuilds the simplex
// around the new point), evaluation failures shrink rho instead of ending
// the run, and the iteration count and the stopping tests belong to the
// record's iteration callback, which sees rho as the ABSXCONV measure.
//
// The constraint vector (each entry >= 0 at a feasible point): the
// nonlinear constraint values, the finite bounds (x - l, u - x), the linear
// rows a'x - b (an equality twice, with both signs), and the nonlinear
// equalities negated; then f and the largest violation.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "nlp/znlpt.h"

using namespace nlp;

namespace {

// Holds the state shared by run, trstlp and the evaluation routines. The simplex (sim), its
// inverse (simi) and the stored function values (dat) must change together, because the linear
// models are built from all three.
struct Cobyla {
  NlpProblem* p;
  int n, m;
  std::vector<double> A;    // linear rows (nlc x n)
  // Columns 0 to n - 1 are offsets from the pole; column n alone holds an absolute point. An
  // actual vertex j is therefore column n plus column j.
  std::vector<double> sim;  // n x (n + 1), column j at j * n; column n the pole
  // The inverse of the offset columns of sim, kept up to date by rank-one updates. Its rows also
  // give the geometry: 1 / |row j| is the distance of vertex j from the opposite face.
  std::vector<double> simi; // n x n, row j at j * n
  // Column j belongs to the same vertex as column j of sim. Row m is the objective and row m + 1
  // the largest violation.
  std::vector<double> dat;  // (m + 2) x (n + 1), column j at j * (m + 2)
  // Row m holds the negated objective gradient, so trstlp can treat the objective like one more
  // constraint whose a'dx should grow.
  std::vector<double> a;    // (m + 1) x n: gradient of function k at k * n
  // Has two uses: calfun leaves the values at the evaluated point here, and the main loop then
  // overwrites it with the right-hand sides that trstlp reads. No evaluation may come between
  // building the models and calling trstlp.
  std::vector<double> con;  // m + 2
  std::vector<double> vsig, veta, sigbar, dx, x0;
  double mu = 0.0, rhoend = 0.0;

  // Fixes m and all array sizes from the record. The counting must mirror the filling in calfun
  // entry by entry. With n = 2, four finite bounds and two linear rows of which one is an
  // equality, m = 4 + 2 + 1 = 7.
  explicit Cobyla(NlpProblem* pp) : p(pp), n(pp->n) {
    const bool lin = p->lincon != 0 && p->nlc > 0 && p->lcrowfn != nullptr;
    const int q = p->nlcon != 0 ? p->nnlc : 0;
    m = q + (q > 0 ? p->nnlceq : 0);
    if (p->bounds != 0)
      for (int i = 0; i < n; ++i) m += (p->lower[i] > -kDblMax ? 1 : 0) + (p->upper[i] < kDblMax ? 1 : 0);
    if (lin) {
      m += p->nlc + p->nlceq;
      A.assign(static_cast<size_t>(p->nlc) * n, 0.0);
      // The linear rows are fetched once here and reused by each evaluation, so they must stay
      // constant during the run.
      for (int r = 0; r < p->nlc; ++r) p->lcrowfn(p->lswork, r, A.data() + static_cast<size_t>(r) * n);
    }
    const size_t np = static_cast<size_t>(n) + 1, mp = static_cast<size_t>(m) + 2;
    sim.assign(static_cast<size_t>(n) * np, 0.0), simi.assign(static_cast<size_t>(n) * n, 0.0);
    dat.assign(mp * np, 0.0), a.assign((static_cast<size_t>(m) + 1) * n, 0.0), con.assign(mp, 0.0);
    vsig.assign(n, 0.0), veta.assign(n, 0.0), sigbar.assign(n, 0.0), dx.assign(n, 0.0), x0.assign(n, 0.0);
  }

  double& S(int i, int j) { return sim[static_cast<size_t>(j) * n + i]; }
  double& SI(int j, int i) { return simi[static_cast<size_t>(j) * n + i]; }
  double& D(int k, int j) { return dat[static_cast<size_t>(j) * (m + 2) + k]; }
  double& Ak(int k, int i) { return a[static_cast<size_t>(k) * n + i]; }

  // One evaluation at x into con: 0, or -1 when a callback failed.
  int calfun() {
    std::fill(con.begin(), con.end(), 0.0);
    p->evalkind = 1;
    // A failure returns before con is filled, leaving zeros there. Callers must test the result
    // before copying con into dat.
    if (p->objfn(p) != 0 || p->evalfail != 0.0) return -1;
    const int q = p->nlcon != 0 ? p->nnlc : 0;
    if (q > 0 && p->confn != nullptr && (p->confn(p) != 0 || p->evalfail != 0.0)) return -1;
    int k = 0;
    for (int i = 0; i < q; ++i) con[k++] = p->nlcval[i];
    if (p->bounds != 0)
      for (int i = 0; i < n; ++i) {
        if (p->lower[i] > -kDblMax) con[k++] = p->x[i] - p->lower[i];
        if (p->upper[i] < kDblMax) con[k++] = p->upper[i] - p->x[i];
      }
    if (!A.empty())
      for (int r = 0; r < p->nlc; ++r) {
        double v = -p->lcrhs[r];
        for (int j = 0; j < n; ++j) v += A[static_cast<size_t>(r) * n + j] * p->x[j];
        con[k++] = v;
        if (r < p->nlceq) con[k++] = -v;
      }
    for (int i = 0; i < (q > 0 ? p->nnlceq : 0); ++i) con[k++] = -p->nlcval[i];
    // Catches a mismatch with the count made in the constructor, for example when a bound changes
    // between finite and infinite during the run.
    if (k != m) xexit(9999, 0);
    double v = 0.0;
    for (int i = 0; i < m; ++i) v = std::max(v, -con[i]);
    con[m] = p->f;
    // The violation is at least 0: entries 0.3 and -0.2 give 0.2, and a feasible point gives
    // exactly 0.
    con[m + 1] = v;
    return 0;
  }

  // The best vertex under the merit f + mu v; its index (n the pole).
  int getbest(double* phi) {
    int best = n;
    double pm = D(m, n) + mu * D(m + 1, n);
    for (int j = 0; j < n; ++j) {
      const double t = D(m, j) + mu * D(m + 1, j);
      // The strict comparison keeps the pole on a tie, which avoids needless pole changes. With mu
      // at 0 the merit ignores violation, so equal objectives are separated by the smaller
      // violation.
      if (t < pm || (t == pm && mu == 0.0 && D(m + 1, j) < D(m + 1, best))) best = j, pm = t;
    }
    p->f = D(m, best);
    p->maxviol = D(m + 1, best);
    p->lambda = mu;
    p->tstate5 = pm;
    *phi = pm;
    return best;
  }

  // The vertex j moves to x: SIM column j becomes dx, SIMI is updated.
  void replace(int jdrop) {
    double t = 0.0;
    for (int i = 0; i < n; ++i) S(i, jdrop) = dx[i], t += SI(jdrop, i) * dx[i];
    for (int i = 0; i < n; ++i) SI(jdrop, i) /= t;
    for (int j = 0; j < n; ++j) {
      if (j == jdrop) continue;
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += SI(j, i) * dx[i];
      for (int i = 0; i < n; ++i) SI(j, i) -= s * SI(jdrop, i);
    }
  }

  // Reads the models from a and con and leaves the step in dx.
  int trstlp(double rho);
};

// Powell's two-stage trust-region subproblem: the step dx within radius rho
// that first minimises the largest violation of the linearised constraints
// Ak'dx >= b_k (b in con), then the linear objective model (function m).
// 1 when the step ended on the boundary of the trust region, else 0.
int Cobyla::trstlp(double rho) {
  const double* b = con.data();
  // The columns of z stay orthonormal. zdota[k] is the product of column k with the gradient of
  // active constraint k, and column k is orthogonal to the gradients of the active constraints
  // before it. vmultc holds multipliers for active entries and slacks relative to resmax for the
  // others.
  std::vector<double> z(static_cast<size_t>(n) * n, 0.0), zdota(n + 1, 0.0), vmultc(m + 1, 0.0), sdirn(n, 0.0),
      dxnew(n, 0.0), vmultd(m + 1, 0.0);
  // A permutation of the constraint numbers: the first nact positions are active, the rest
  // inactive. icon is a position in this list, not a constraint number.
  std::vector<int> iact(m + 1, 0);
  auto Z = [&](int i, int k) -> double& { return z[static_cast<size_t>(k) * n + i]; };
  int ifull = 1, mcon = m, nact = 0, icon = -1;
  double resmax = 0.0;
  for (int i = 0; i < n; ++i) Z(i, i) = 1.0, dx[i] = 0.0;
  // At dx = 0 the residual of constraint k is b_k, so the largest positive one is both the
  // starting violation and the first constraint to activate.
  for (int k = 0; k < m; ++k)
    if (b[k] > resmax) resmax = b[k], icon = k;
  for (int k = 0; k < m; ++k) iact[k] = k, vmultc[k] = resmax - b[k];
  // When the zero step already satisfies all linearised constraints there is nothing for stage one
  // to reduce, and the loop starts with the objective.
  bool stage2 = resmax == 0.0;
  double optold = 0.0;
  int icount = 0, nactx = 0;
  // Rotates so that positions k and k + 1 of the active list exchange.
  auto swap_down = [&](int k) {
    const int kp = k + 1, kw = iact[kp];
    double sp = 0.0;
    for (int i = 0; i < n; ++i) sp += Z(i, k) * Ak(kw, i);
    const double t = std::sqrt(sp * sp + zdota[kp] * zdota[kp]);
    const double al = zdota[kp] / t, be = sp / t;
    zdota[kp] = al * zdota[k];
    zdota[k] = t;
    for (int i = 0; i < n; ++i) {
      const double tt = al * Z(i, kp) + be * Z(i, k);
      Z(i, kp) = al * Z(i, k) - be * Z(i, kp);
      Z(i, k) = tt;
    }
    iact[k] = kw;
    vmultc[k] = vmultc[kp];
  };
  // True when a sum is lost in the rounding of its terms: with sum 1e-17 and sabs 1, adding a
  // tenth of the sum leaves 1 unchanged. Such sums are taken as 0 so that noise does not decide
  // which constraints are active.
  auto rounded = [](double sum, double sabs) { return !(sabs < sabs + 0.1 * std::fabs(sum) && sabs + 0.1 * std::fabs(sum) < sabs + 0.2 * std::fabs(sum)); };
  enum { kStage, kIter, kStep, kStageEnd, kEnd } state = stage2 ? kStageEnd : kStage;
  for (;;) {
    if (state == kStageEnd) {
      // Stage two: the objective joins as the last active constraint.
      if (mcon == m + 1 && !stage2) break;
      stage2 = false;
      mcon = m + 1;
      icon = m;
      iact[m] = m;
      vmultc[m] = 0.0;
      state = kStage;
    }
    if (state == kStage) {
      optold = 0.0;
      icount = 0;
      state = kIter;
    }
    // Progress test (three iterations without progress end the stage).
    double optnew = 0.0;
    if (mcon == m) optnew = resmax;
    else
      for (int i = 0; i < n; ++i) optnew -= dx[i] * Ak(m, i);
    // A decrease the size of rounding error does not count as progress; otherwise degenerate
    // constraints could make the loop cycle.
    const double margin = std::fabs(optold) > 2.004168360008972e-291 ? 1.110223024625157e-15 * std::fabs(optold) : 0.0;
    if (icount == 0 || optnew < optold - margin) {
      optold = optnew;
      nactx = nact;
      icount = 3;
    } else if (nact > nactx) {
      nactx = nact;
      icount = 3;
    } else if (--icount == 0) {
      if (mcon == m) {
        state = kStageEnd;
        continue;
      }
      ifull = 0;
      break;
    }
    bool stop = false;
    // A position at or beyond nact is an inactive constraint that blocked the step and must be
    // added. A smaller one is an active constraint whose multiplier reached 0 and must be dropped.
    if (icon >= nact) {
      // Add constraint iact[icon]: rotations make the last n - nact - 1
      // columns of Z orthogonal to its gradient.
      const int kk = iact[icon];
      // dxnew serves as scratch space for the gradient until the trial step is formed further
      // down.
      for (int i = 0; i < n; ++i) dxnew[i] = Ak(kk, i);
      double tot = 0.0;
      for (int k = n - 1; k >= nact; --k) {
        double sp = 0.0, spabs = 0.0;
        for (int i = 0; i < n; ++i) {
          const double t = Z(i, k) * dxnew[i];
          sp += t, spabs += std::fabs(t);
        }
        if (rounded(sp, spabs)) sp = 0.0;
        // Each rotation folds the component found so far into the next lower column. With
        // components 4 and then 3, tot goes from 4 to 5, and in the end column nact carries the
        // whole free part of the gradient.
        if (tot == 0.0) {
          tot = sp;
        } else {
          const int kp = k + 1;
          const double t = std::sqrt(sp * sp + tot * tot);
          const double al = sp / t, be = tot / t;
          tot = t;
          for (int i = 0; i < n; ++i) {
            const double tt = al * Z(i, k) + be * Z(i, kp);
            Z(i, kp) = al * Z(i, kp) - be * Z(i, k);
            Z(i, k) = tt;
          }
        }
      }
      if (tot != 0.0) {
        ++nact;
        zdota[nact - 1] = tot;
        // The entry displaced from position nact - 1 moves to icon; the matching exchange in iact
        // follows below. This also holds when both positions are the same.
        vmultc[icon] = vmultc[nact - 1];
        vmultc[nact - 1] = 0.0;
      } else {
        // The gradient depends on the active ones: one must leave.
        double ratio = -1.0;
        int iout = -1;
        // Back substitution expresses the new gradient as a combination of the active ones, with
        // the coefficients in vmultd. The multiplier that reaches 0 first decides who leaves: 4
        // with coefficient 2 gives 2 and beats 3 with coefficient 1. The objective (number m) is
        // barred from leaving.
        for (int k = nact - 1; k >= 0; --k) {
          double zdotv = 0.0, zdvabs = 0.0;
          for (int i = 0; i < n; ++i) {
            const double t = Z(i, k) * dxnew[i];
            zdotv += t, zdvabs += std::fabs(t);
          }
          if (!rounded(zdotv, zdvabs)) {
            const double t = zdotv / zdota[k];
            if (t > 0.0 && iact[k] < m) {
              const double ta = vmultc[k] / t;
              if (ratio < 0.0 || ta < ratio) ratio = ta, iout = k;
            }
            if (k >= 1) {
              const int kw = iact[k];
              for (int i = 0; i < n; ++i) dxnew[i] -= t * Ak(kw, i);
            }
            vmultd[k] = t;
          } else {
            vmultd[k] = 0.0;
          }
        }
        // Without a positive coefficient no active constraint can be exchanged, so the current
        // stage cannot improve further.
        if (ratio < 0.0) {
          stop = true;
        } else {
          for (int k = 0; k < nact; ++k) vmultc[k] = std::max(0.0, vmultc[k] - ratio * vmultd[k]);
          // The constraint that leaves goes to the end of the list.
          if (iout < nact - 1) {
            const int isave = iact[iout];
            const double vsave = vmultc[iout];
            int k = iout;
            while (k < nact - 1) swap_down(k), ++k;
            iact[k] = isave;
            vmultc[k] = vsave;
          }
          double t = 0.0;
          for (int i = 0; i < n; ++i) t += Z(i, nact - 1) * Ak(kk, i);
          if (t == 0.0) {
            stop = true;
          } else {
            zdota[nact - 1] = t;
            vmultc[icon] = 0.0;
            // The entering constraint takes over the amount by which the others were reduced as
            // its multiplier.
            vmultc[nact - 1] = ratio;
          }
        }
      }
      if (!stop) {
        iact[icon] = iact[nact - 1];
        iact[nact - 1] = kk;
        // Later code reads the objective at position nact - 1 in stage two, so a newly added
        // constraint is rotated one place before it.
        if (mcon > m && kk != mcon - 1) {
          // The objective stays the last active constraint.
          const int k = nact - 2;
          double sp = 0.0;
          for (int i = 0; i < n; ++i) sp += Z(i, k) * Ak(kk, i);
          const double t = std::sqrt(sp * sp + zdota[nact - 1] * zdota[nact - 1]);
          const double al = zdota[nact - 1] / t, be = sp / t;
          zdota[nact - 1] = al * zdota[k];
          zdota[k] = t;
          for (int i = 0; i < n; ++i) {
            const double tt = al * Z(i, nact - 1) + be * Z(i, k);
            Z(i, nact - 1) = al * Z(i, k) - be * Z(i, nact - 1);
            Z(i, k) = tt;
          }
          iact[nact - 1] = iact[k];
          iact[k] = kk;
          std::swap(vmultc[k], vmultc[nact - 1]);
        }
        if (mcon == m) {
          const int kw = iact[nact - 1];
          // Corrects sdirn so that its product with the new gradient is 1. Column nact - 1 is
          // orthogonal to the earlier active gradients, so their products stay as they were, and a
          // unit of step lowers each active residual by 1.
          double t = -1.0;
          for (int i = 0; i < n; ++i) t += sdirn[i] * Ak(kw, i);
          t /= zdota[nact - 1];
          for (int i = 0; i < n; ++i) sdirn[i] -= t * Z(i, nact - 1);
        }
      }
    } else {
      // Delete constraint iact[icon].
      if (icon < nact - 1) {
        const int isave = iact[icon];
        const double vsave = vmultc[icon];
        int k = icon;
        while (k < nact - 1) swap_down(k), ++k;
        iact[k] = isave;
        vmultc[k] = vsave;
      }
      --nact;
      if (mcon == m) {
        // nact has just been lowered, so column nact is the freed one. Removing it from sdirn
        // leaves a direction within the span of the remaining active gradients.
        double t = 0.0;
        for (int i = 0; i < n; ++i) t += sdirn[i] * Z(i, nact);
        for (int i = 0; i < n; ++i) sdirn[i] -= t * Z(i, nact);
      }
    }
    if (stop) {
      if (mcon == m) {
        state = kStageEnd;
        continue;
      }
      ifull = 0;
      break;
    }
    if (mcon > m) {
      // In stage two the direction is the part of the objective's descent that is orthogonal to
      // the other active gradients, scaled so that one unit of step lowers the model by 1.
      const double t = 1.0 / zdota[nact - 1];
      for (int i = 0; i < n; ++i) sdirn[i] = t * Z(i, nact - 1);
    }
    // The step to the trust-region boundary, or the one that removes the
    // largest violation.
    double dd = rho * rho, sd = 0.0, ss = 0.0;
    // dd is what remains of rho squared after dx. Components below 1e-6 rho are ignored because
    // they would not change it noticeably.
    for (int i = 0; i < n; ++i) {
      if (std::fabs(dx[i]) >= 1e-6 * rho) dd -= dx[i] * dx[i];
      sd += dx[i] * sdirn[i];
      ss += sdirn[i] * sdirn[i];
    }
    if (dd <= 0.0) {
      if (mcon == m) {
        state = kStageEnd;
        continue;
      }
      ifull = 0;
      break;
    }
    double t = std::sqrt(ss * dd);
    if (std::fabs(sd) >= 1e-6 * t) t = std::sqrt(ss * dd + sd * sd);
    // The positive root of |dx + step sdirn| = rho, in a form without cancellation for positive
    // sd. With rho = 1, dx = 0 and sdirn = (2, 0), dd = 1 and t = 2, giving a step of 0.5.
    const double stpful = dd / (t + sd);
    double step = stpful;
    if (mcon == m) {
      // If resmax no longer registers beside the step length, the remaining violation is rounding
      // noise and stage one is done.
      const double acca = step + 0.1 * resmax, accb = step + 0.2 * resmax;
      if (step >= acca || acca >= accb) {
        state = kStageEnd;
        continue;
      }
      // One unit of step lowers the active residuals by 1, so a step of resmax brings them to 0
      // and going further gains nothing in this stage.
      step = std::min(step, resmax);
    }
    for (int i = 0; i < n; ++i) dxnew[i] = dx[i] + step * sdirn[i];
    double resold = 0.0;
    if (mcon == m) {
      resold = resmax;
      resmax = 0.0;
      for (int k = 0; k < nact; ++k) {
        const int kk = iact[k];
        double tt = b[kk];
        for (int i = 0; i < n; ++i) tt -= Ak(kk, i) * dxnew[i];
        resmax = std::max(resmax, tt);
      }
    }
    // The multipliers if dx became dxnew.
    for (int k = nact - 1; k >= 0; --k) {
      double zdotw = 0.0, zdwabs = 0.0;
      for (int i = 0; i < n; ++i) {
        const double tt = Z(i, k) * dxnew[i];
        zdotw += tt, zdwabs += std::fabs(tt);
      }
      if (rounded(zdotw, zdwabs)) zdotw = 0.0;
      vmultd[k] = zdotw / zdota[k];
      if (k >= 1) {
        const int kk = iact[k];
        for (int i = 0; i < n; ++i) dxnew[i] -= vmultd[k] * Ak(kk, i);
      }
    }
    // The objective's multiplier must not turn negative, or the ratio test below could choose the
    // objective for deletion.
    if (mcon > m) vmultd[nact - 1] = std::max(0.0, vmultd[nact - 1]);
    for (int i = 0; i < n; ++i) dxnew[i] = dx[i] + step * sdirn[i];
    for (int k = nact; k < mcon; ++k) {
      const int kk = iact[k];
      // For inactive constraints the entry is the slack against the allowed violation resmax, and
      // a negative value means the full step would exceed it.
      double sum = resmax - b[kk], sumabs = resmax + std::fabs(b[kk]);
      for (int i = 0; i < n; ++i) {
        const double tt = Ak(kk, i) * dxnew[i];
        sum += tt, sumabs += std::fabs(tt);
      }
      if (rounded(sum, sumabs)) sum = 0.0;
      vmultd[k] = sum;
    }
    // Finds the fraction of the step at which the first multiplier or slack reaches 0. With vmultc
    // = 2 and vmultd = -2 it is 2 / 4 = 0.5: half the step is taken and that position becomes icon
    // for the next pass.
    double ratio = 1.0;
    icon = -1;
    for (int k = 0; k < mcon; ++k)
      if (vmultd[k] < 0.0) {
        const double tt = vmultc[k] / (vmultc[k] - vmultd[k]);
        if (tt < ratio) ratio = tt, icon = k;
      }
    const double tm = 1.0 - ratio;
    for (int i = 0; i < n; ++i) dx[i] = tm * dx[i] + ratio * dxnew[i];
    for (int k = 0; k < mcon; ++k) vmultc[k] = std::max(0.0, tm * vmultc[k] + ratio * vmultd[k]);
    if (mcon == m) resmax = resold + ratio * (resmax - resold);
    if (icon >= 0) continue;
    // Also taken in stage one: if the radius is used up before the violation is gone, the
    // objective is not considered at all.
    if (step == stpful) break;  // on the boundary
    state = kStageEnd;
  }
  return ifull;
}

// Alternates trial steps, geometry steps and reductions of rho until a stop. Its own codes are -1
// (no initial simplex could be evaluated), -3 (a later evaluation failed with rho at its floor),
// -5 (the inverse is too inaccurate) and -8 (evaluation limit); other codes come from termfn.
int run(NlpProblem* p, Cobyla& C) {
  const int n = C.n, m = C.m;
  double rho = p->instep;
  // The floor keeps rho positive when the tolerance is 0, since the simplex inverse divides by
  // rho.
  C.rhoend = std::max(p->absxconv, 1.110223024625157e-14);
  // The values compared here are minimised, so a maximisation limit changes sign: 100 becomes a
  // test for f <= -100.
  const double absconv = p->maxim != 0 ? -p->absconv : p->absconv;
  C.mu = 0.0;
  p->nfcall = 0, p->iters = 0.0, p->iter = 0, p->ntcount = 0, p->nrestart = 0;
  p->nactb = p->nactc = p->nactnl = p->nactchg = p->nactplus = 0;
  double prevmerit = p->f;
  // xsave keeps a point to go back to when the initial simplex cannot be evaluated.
  std::copy(p->x, p->x + n, p->xsave);
  const double maxfun = p->maxfunc + 5.0 * n;
  bool first = true;
  double phi = 0.0;

  auto pole = [&](double* x) {
    for (int i = 0; i < n; ++i) x[i] = C.S(i, n);
  };
  // The end: the best vertex into x, mu back to 0.
  auto end = [&](int rc) {
    const int b = C.getbest(&phi);
    for (int i = 0; i < n; ++i) p->x[i] = C.S(i, n) + (b < n ? C.S(i, b) : 0.0);
    // getbest has just stored mu in this field, so the reset must come after it.
    p->lambda = 0.0;
    return rc;
  };

restart:
  // Jumps to this label must first put the new centre into p->x. rho and mu carry over, while the
  // simplex, its inverse and the function values are rebuilt.
  if (p->iters != 0.0) ++p->nrestart;
  p->ntcount = 0;
  // The initial simplex around x.
  for (;;) {
    std::fill(C.sim.begin(), C.sim.end(), 0.0);
    std::fill(C.simi.begin(), C.simi.end(), 0.0);
    for (int i = 0; i < n; ++i) C.S(i, n) = p->x[i], C.S(i, i) = rho, C.SI(i, i) = 1.0 / rho;
    bool failed = false;
    for (int j = -1; j < n && !failed; ++j) {
      // Vertex j (-1 the pole) at pole + rho e_j.
      pole(p->x);
      if (j >= 0) p->x[j] += rho;
      if (C.calfun() != 0) {
        failed = true;
        break;
      }
      const int col = j < 0 ? n : j;
      for (int k = 0; k < m + 2; ++k) C.D(k, col) = C.con[k];
      // Decided on the objective alone, without the violation. With n = 1, rho = 1, f(0) = 3 and
      // f(1) = 2, the pole moves to 1, the old pole becomes offset -1, and the inverse entry
      // becomes -1.
      if (j >= 0 && C.con[m] < C.D(m, n)) {
        // The new vertex is better (in f): exchange roles with the pole.
        C.S(j, n) = p->x[j];
        for (int k = 0; k < m + 2; ++k) std::swap(C.D(k, j), C.D(k, n));
        for (int k = 0; k <= j; ++k) {
          C.S(j, k) = -rho;
          double t = 0.0;
          for (int i = k; i <= j; ++i) t -= C.SI(i, k);
          C.SI(j, k) = t;
        }
      }
    }
    if (!failed) break;
    // A smaller simplex around the saved point may avoid the region where evaluation fails, so
    // halving repeats until rho is no longer above rhoend.
    if (rho > C.rhoend) {
      std::copy(p->xsave, p->xsave + n, p->x);
      rho *= 0.5;
      continue;
    }
    return end(-1);
  }

  bool trust_due = true;  // a trust-region step is due
  C.getbest(&phi);
  p->rhox = rho;
  prevmerit = phi;
  {
    const int b = C.getbest(&phi);
    for (int i = 0; i < n; ++i) p->xsave[i] = C.S(i, n) + (b < n ? C.S(i, b) : 0.0);
  }
  if (first) {
    first = false;
    for (int i = 0; i < n; ++i) p->x[i] = p->xsave[i];
    const int r = p->termfn(p, 10);
    if (r != 0 && r != kNlpMoved) return end(r);
  }
  // If the target value is already reached, the main loop goes straight to the callback without
  // another step.
  bool to_end = p->f <= absconv;
  bool geometry_next = false;

  for (;;) {  // main loop: step 4
    if (!to_end) {
      // Best vertex into pole position.
      const int nbest = C.getbest(&phi);
      if (nbest < n) {
        for (int k = 0; k < m + 2; ++k) std::swap(C.D(k, n), C.D(k, nbest));
        for (int i = 0; i < n; ++i) {
          const double t = C.S(i, nbest);
          // Zeroing the column first makes the common subtraction below turn it into -t, the
          // offset of the old pole. The matching row of the inverse is minus the sum of all rows:
          // offset 2 with inverse 0.5 becomes -2 with -0.5.
          C.S(i, nbest) = 0.0;
          C.S(i, n) += t;
          double ta = 0.0;
          for (int k = 0; k < n; ++k) C.S(i, k) -= t, ta -= C.SI(k, i);
          C.SI(nbest, i) = ta;
        }
      }
      // Accuracy of the inverse.
      double err = 0.0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          double t = i == j ? -1.0 : 0.0;
          for (int k = 0; k < n; ++k) t += C.SI(i, k) * C.S(k, j);
          err = std::max(err, std::fabs(t));
        }
      if (err > 0.1) return end(-5);
      // Linear models.
      for (int k = 0; k <= m; ++k) {
        // The linearised constraint c + a'dx >= 0 is passed on as a'dx >= -c, so con becomes b of
        // the subproblem. The gradient interpolates differences from the pole: values 1 at the
        // pole and 2 at offset 0.5 give 1 * 2 = 2.
        C.con[k] = -C.D(k, n);
        for (int i = 0; i < n; ++i) {
          double t = 0.0;
          for (int j = 0; j < n; ++j) t += (C.D(k, j) + C.con[k]) * C.SI(j, i);
          C.Ak(k, i) = k == m ? -t : t;
        }
      }
      bool acceptable = true;
      // A vertex closer than parsig to its opposite face makes the simplex too flat, and one
      // farther than pareta from the pole makes the models too remote.
      const double parsig = 0.25 * rho, pareta = 2.1 * rho;
      for (int j = 0; j < n; ++j) {
        double ws = 0.0, we = 0.0;
        for (int i = 0; i < n; ++i) ws += C.SI(j, i) * C.SI(j, i), we += C.S(i, j) * C.S(i, j);
        C.vsig[j] = 1.0 / std::sqrt(ws);
        C.veta[j] = std::sqrt(we);
        if (C.vsig[j] < parsig || C.veta[j] > pareta) acceptable = false;
      }
      if (geometry_next) trust_due = false, geometry_next = false;
      bool did_geometry = false;
      if (!trust_due && !acceptable) {
        // Geometry step: the vertex to drop and the step to its new place.
        int jdrop = -1;
        double t = pareta;
        // Vertices that are too far away go first; the flattest is looked for only when none
        // exceeds pareta.
        for (int j = 0; j < n; ++j)
          if (C.veta[j] > t) jdrop = j, t = C.veta[j];
        if (jdrop < 0) {
          t = parsig;
          for (int j = 0; j < n; ++j)
            if (C.vsig[j] < t) jdrop = j, t = C.vsig[j];
        }
        if (jdrop < 0) xexit(9999, 0);
        // Row jdrop of simi has length 1 / vsig, so dx has length rho / 2 and is perpendicular to
        // the opposite face. The new vertex is then well above the flatness limit of rho / 4.
        t = 0.5 * rho * C.vsig[jdrop];
        for (int i = 0; i < n; ++i) C.dx[i] = t * C.SI(jdrop, i);
        double cvmaxp = 0.0, cvmaxm = 0.0, sum = 0.0;
        for (int k = 0; k <= m; ++k) {
          sum = 0.0;
          for (int i = 0; i < n; ++i) sum += C.Ak(k, i) * C.dx[i];
          if (k < m) {
            const double tt = C.D(k, n);
            cvmaxp = std::max(cvmaxp, -sum - tt);
            cvmaxm = std::max(cvmaxm, sum - tt);
          }
        }
        // After the loop sum belongs to the objective, the last row. The test compares the
        // predicted merit at +dx and -dx and takes the side with the lower one.
        if (C.mu * (cvmaxp - cvmaxm) > sum + sum)
          for (int i = 0; i < n; ++i) C.dx[i] = -C.dx[i];
        C.replace(jdrop);
        for (int i = 0; i < n; ++i) p->x[i] = C.S(i, n) + C.dx[i];
        if (C.calfun() != 0) {
          pole(p->x);
          if (rho > C.rhoend) {
            rho *= 0.5;
            goto restart;
          }
          return end(-3);
        }
        for (int k = 0; k < m + 2; ++k) C.D(k, jdrop) = C.con[k];
        trust_due = true;
        did_geometry = true;
        C.getbest(&phi);
        if (p->f <= absconv) to_end = true;
      }
      if (did_geometry) {
        if (!to_end) continue;
      } else {
        // The trial step.
        const int ifull = C.trstlp(rho);
        bool skip = false;
        if (ifull == 0) {
          double t = 0.0;
          for (int i = 0; i < n; ++i) t += C.dx[i] * C.dx[i];
          // A step shorter than rho / 2 that stopped inside the region promises too little to be
          // worth an evaluation, so the code turns to geometry or a smaller rho.
          if (t < 0.25 * rho * rho) skip = true;
        }
        double trured = 0.0, prerem = 0.0;
        bool reevaluated = false;
        if (!skip) {
          double resnew = 0.0, sum = 0.0;
          // Clears the negated objective of the pole, so that sum ends as the predicted change of
          // f rather than an offset value.
          C.con[m] = 0.0;
          for (int k = 0; k <= m; ++k) {
            sum = C.con[k];
            for (int i = 0; i < n; ++i) sum -= C.Ak(k, i) * C.dx[i];
            if (k < m) resnew = std::max(resnew, sum);
          }
          const double prerec = C.D(m + 1, n) - resnew;
          // barmu is the weight at which the fall in violation just pays for the rise in f. A rise
          // of 3 with a fall of 1.5 gives 2; a mu below 3 is raised to 4, and the predicted merit
          // gain is 4 * 1.5 - 3 = 3.
          const double barmu = prerec > 2.225073858507202e-308 ? sum / prerec : 0.0;
          bool abandon = false;
          if (C.mu < 1.5 * barmu) {
            C.mu = 2.0 * barmu;
            const double ph = C.D(m, n) + C.mu * C.D(m + 1, n);
            for (int j = 0; j < n; ++j) {
              const double t = C.D(m, j) + C.mu * C.D(m + 1, j);
              // A larger mu can make another vertex better than the pole. The step was computed
              // from the wrong centre then, so the loop starts over with the new pole.
              if (t < ph || (t == ph && C.mu == 0.0 && C.D(m + 1, j) < C.D(m + 1, n))) abandon = true;
            }
          }
          if (abandon) {
            C.getbest(&phi);
            if (p->f <= absconv) to_end = true;
            if (!to_end) continue;
          } else {
            prerem = C.mu * prerec - sum;
            for (int i = 0; i < n; ++i) p->x[i] = C.S(i, n) + C.dx[i];
            const int rc = C.calfun();
            if (p->nfcall >= maxfun) return end(-8);
            if (rc != 0) {
              pole(p->x);
              if (rho > C.rhoend) {
                rho *= 0.5;
                goto restart;
              }
              return end(-3);
            }
            reevaluated = true;
            const double vmold = C.D(m, n) + C.mu * C.D(m + 1, n);
            const double vmnew = C.con[m] + C.mu * C.con[m + 1];
            trured = vmold - vmnew;
            // With mu at 0 and an unchanged objective the merit shows no difference, so the step
            // is judged by the violation instead.
            if (C.mu == 0.0 && C.con[m] == C.D(m, n)) {
              prerem = prerec;
              trured = C.D(m + 1, n) - C.con[m + 1];
            }
            // The vertex to replace.
            double ratio = trured <= 0.0 ? 1.0 : 0.0;
            int jdrop = -1;
            for (int j = 0; j < n; ++j) {
              double t = 0.0;
              for (int i = 0; i < n; ++i) t += C.SI(j, i) * C.dx[i];
              t = std::fabs(t);
              if (t > ratio) jdrop = j, ratio = t;
              C.sigbar[j] = t * C.vsig[j];
            }
            double edgmax = 1.1 * rho;
            int l = -1;
            const double parsig2 = 0.25 * rho;
            for (int j = 0; j < n; ++j) {
              // Vertices farther than 1.1 rho are preferred for removal, provided the exchange
              // does not flatten the simplex. After an improvement distances are measured from the
              // new point, which is about to become the pole.
              if (C.sigbar[j] >= parsig2 || C.sigbar[j] >= C.vsig[j]) {
                double t = C.veta[j];
                if (trured > 0.0) {
                  t = 0.0;
                  for (int i = 0; i < n; ++i) t += (C.dx[i] - C.S(i, j)) * (C.dx[i] - C.S(i, j));
                  t = std::sqrt(t);
                }
                if (t > edgmax) l = j, edgmax = t;
              }
            }
            if (l >= 0) jdrop = l;
            if (jdrop >= 0) {
              C.replace(jdrop);
              for (int k = 0; k < m + 2; ++k) C.D(k, jdrop) = C.con[k];
              if (trured > 0.0 && trured >= 0.1 * prerem) {
                C.getbest(&phi);
                if (p->f <= absconv) {
                  to_end = true;
                } else {
                  bool acc = true;
                  // Acceptability of the revised simplex.
                  for (int j = 0; j < n && acc; ++j) {
                    double ws = 0.0, we = 0.0;
                    for (int i = 0; i < n; ++i) ws += C.SI(j, i) * C.SI(j, i), we += C.S(i, j) * C.S(i, j);
                    if (1.0 / std::sqrt(ws) < 0.25 * rho || std::sqrt(we) > 2.1 * rho) acc = false;
                  }
                  if (!acc) continue;
                  if (trured >= 0.6 * prerem) {
                    rho *= trured > 0.8 ? 2.0 : 1.5;
                    // A gain above twice the prediction shows that the models no longer fit, so
                    // the simplex is rebuilt around the best vertex with the enlarged rho.
                    if (trured > 2.0 * prerem) {
                      const int b = C.getbest(&phi);
                      for (int i = 0; i < n; ++i) p->x[i] = C.S(i, n) + (b < n ? C.S(i, b) : 0.0);
                      std::copy(p->x, p->x + n, p->xsave);
                      goto restart;
                    }
                  }
                  continue;
                }
              }
            }
          }
        }
        (void)reevaluated;
        if (!to_end) {
          // Powell's label 550.
          C.getbest(&phi);
          // A poor step from a badly shaped simplex says little about rho, so the geometry is
          // repaired first and rho stays as it is.
          if (p->f > absconv && !acceptable) {
            geometry_next = true;
            continue;
          }
        }
      }
    }
    // End of iteration: the callback, then rho falls.
    to_end = false;
    p->rhox = rho;
    const int b = C.getbest(&phi);
    // A round that left the merit unchanged while rho is still large is not counted as an
    // iteration. Near rhoend the callback is asked each time, because this loop has no test of its
    // own that ends the run on a small rho.
    if (rho <= 1.5 * C.rhoend || phi != prevmerit || p->f <= absconv) {
      p->iters += 1.0;
      p->iter += 1;
      p->ntcount += 1;
      for (int i = 0; i < n; ++i) p->x[i] = C.S(i, n) + (b < n ? C.S(i, b) : 0.0);
      const int r = p->termfn(p, 1);
      if (r == kNlpMoved) goto restart;
      if (r != 0) return end(r);
      prevmerit = phi;
      std::copy(p->x, p->x + n, p->xsave);
    }
    // Snaps to rhoend instead of passing below it: with rhoend 1e-3, rho goes from 1e-2 to 2.5e-3
    // and then to 1e-3.
    rho = rho <= 4.0 * C.rhoend ? C.rhoend : rho / 4.0;
    // Lowers a penalty that has become larger than the current data need. cmin and cmax end as the
    // range of f, the last row. With a range of 6, denom 2 and mu 5, mu drops to 3; if no
    // constraint qualifies it becomes 0.
    if (C.mu > 0.0) {
      double denom = 0.0, cmin = 0.0, cmax = 0.0;
      for (int k = 0; k <= m; ++k) {
        cmin = cmax = C.D(k, n);
        for (int i = 0; i < n; ++i) cmin = std::min(cmin, C.D(k, i)), cmax = std::max(cmax, C.D(k, i));
        if (k < m && cmin < 0.5 * cmax) {
          const double t = std::max(cmax, 0.0) - cmin;
          denom = denom <= 0.0 ? t : std::min(denom, t);
        }
      }
      if (denom == 0.0) C.mu = 0.0;
      else if (cmax - cmin < C.mu * denom) C.mu = (cmax - cmin) / denom;
    }
  }
}

}  // namespace

// The working state lives for this one call, and its sizes come from the record as it stands at
// entry.
extern "C" int znlpcob(NlpProblem* p) {
  Cobyla C(p);
  return run(p, C);
}

// The choice depends on the nlcon flag alone; bounds and linear constraints by themselves still
// lead to the simplex.
extern "C" int znlpq14(NlpProblem* p) { return p->nlcon != 0 ? znlpcob(p) : znlpnms(p); }
