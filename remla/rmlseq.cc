// The fit state machine, the convergence test with the iteration history,
// the in-line Newton-Raphson step and the hand-off to the ridge-stabilised
// Newton-Raphson solver with its objective and derivative callbacks.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "classlib/zsweepr.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "numeric/zchol.h"
#include "numeric/zeigen2.h"
#include "numeric/zreltol.h"
#include "remla/rmlfit.h"
#include "remla/rmlmom.h"
#include "remla/rmltabl.h"
#include "remla/rmlzcentre.h"

namespace {

constexpr double kLog2Pi = 1.8378770664093453;

// Whether covariance parameter k is held at its value (PARMS HOLD=).
bool is_held(const RmlState* s, int k) { return s->anyHeld && s->fit->heldFlags[static_cast<size_t>(k)]; }

// Restarts the position of a pass.
void restart(RmlState* s) {
  s->fit->subjectIndex = 0;
  s->fit->rBlockRunning = 0;
  s->fit->nextObsRecord = 0;
}

int randomSubjectCount(const RmlState* s) { return s->randomSubjects != nullptr ? s->randomSubjects->count : 0; }

// The derivative pass starts without a reload only when the data need none:
// without REPEATED and RANDOM SUBJECT= the one subject's cross-products are
// still in place from the objective pass.
int derivative_start(const RmlState* s) {
  return s->modelKind == 1 && randomSubjectCount(s) == 0 ? kDerivativePass : -kDerivativePass;
}

void close_history(RmlState* s) {
  RmlFit& f = *s->fit;
  if (f.historyOpen) {
    table_close(s);
    f.historyOpen = 0;
  }
}

// The covariance parameters of a fit that stopped, without inference: the
// last iterate on its natural scale, the ratios to a profiled residual
// variance kept beside it in thetaOld.
void show_last_iterate(RmlState* s) {
  RmlFit& f = *s->fit;
  const int qa = s->nCovParmsAll, q = s->nCovParms;
  for (int i = 0; i < qa; ++i) f.thetaOld[i] = f.theta[i];
  const double sig = f.theta[q];
  if (s->profileMode > 1 && sig != 0)
    for (int i = 0; i < q; ++i) {
      if (f.parmScaleCode[i] == 1) f.theta[i] *= sig;
      if (f.parmScaleCode[i] == 2) f.theta[i] *= std::sqrt(sig);
      if (f.parmScaleCode[i] == 0) f.thetaOld[i] /= sig;
    }
  rmloutc(s);
}

// The in-line iteration stops unconverged (code -1, or -2 for MAXFUNC): its
// history closed, the status said, the last point it accepted shown.
void stop_inline(RmlState* s, int code) {
  RmlFit& f = *s->fit;
  close_history(s);
  if (s->itPrint && s->iterate) rmltsta(s, code);
  f.lastCode = code;
  if (f.lastIterate.size() == f.theta.size()) f.theta = f.lastIterate;
  show_last_iterate(s);
}

}  // namespace

std::vector<double> rml_natural_scales(const RmlState* s, int q) {
  std::vector<double> d(static_cast<size_t>(std::max(q, 0)), 1.0);
  if (q <= 0) return d;
  const double v = rml_variance_scale(s);
  std::vector<int32_t> codes(static_cast<size_t>(s->nCovParmsAll) + 1, 1);
  rml_scale_codes(s, codes.data(), codes.size());
  // With G absent an FA0 of full order stands for UN: its parameters are
  // the elements of a covariance matrix, not loadings.
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    if (s->gAbsent && b.type == kCovFA && b.faDiagonal == 0 && b.order == b.dimension)
      std::fill_n(codes.begin() + b.firstParameter, b.parameterCount, 1);
  }
  // A profiled fit's parameters are ratios to the residual variance.
  if (s->profileMode <= 1)
    for (int i = 0; i < q; ++i) {
      const int32_t c = codes[static_cast<size_t>(i)];
      d[static_cast<size_t>(i)] = c == 1 ? v : (c == 2 ? std::sqrt(v) : 1.0);
    }
  // The spatial parameters are in units of distance (u, a quarter of the
  // coordinates' extent): a range of SP(EXP), SP(GAU) or SP(SPH) in u, the
  // slope of SP(LIN) in 1/u, SP(EXPA)'s theta_k in u_k^-p_k (with the
  // coordinates at 30 times their spacing and p_x near 9, theta_x is near
  // 1e-18 at the optimum, which an absolute size took for its bound 0).
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    if (b.type != kCovSP) continue;
    const int first = b.firstParameter + (b.ownVariance ? 1 : 0);
    if (first >= q) continue;
    const double u = rml_sp_unit(s, bi, -1);
    if (b.order == kSpExp || b.order == kSpGau || b.order == kSpSph) {
      d[static_cast<size_t>(first)] = u;
    } else if (b.order == kSpLin) {
      d[static_cast<size_t>(first)] = 1 / u;
    } else if (b.order == kSpExpa) {
      for (int c = 0; c < b.coordinates && first + b.coordinates + c < q; ++c) {
        const double p = s->fit->theta[static_cast<size_t>(first + b.coordinates + c)];
        const double size = std::exp(-(std::isfinite(p) ? p : 1.0) * std::log(rml_sp_unit(s, bi, c)));
        if (size > 0 && std::isfinite(size)) d[static_cast<size_t>(first + c)] = size;
      }
    }
  }
  // G's parameters in a block whose slopes' columns are centred are in
  // those columns' units.
  const std::vector<double> unit = rml_zcentre_parameter_units(s, q);
  for (int i = 0; i < q; ++i) d[static_cast<size_t>(i)] *= unit[static_cast<size_t>(i)];
  return d;
}

namespace {

std::vector<double> natural_scales(const RmlState* s, int q) { return rml_natural_scales(s, q); }

// The scale of each parameter for the solver, from the Hessian at the start:
// 1 / sqrt|H_ii|, the size of a step that changes the objective by about 1.
// It scales as the parameter's own units do (a variance of the response, a
// slope's variance in the units of its covariate, a spatial range in those
// of the coordinates), so that the solver's relative tests (its pivots
// against the largest diagonal, its ridge, a step against the size of the
// point) see every parameter alike whatever the data's units. A parameter
// without positive curvature there (a start where the likelihood is not
// convex) takes its own size, or its natural one.
//
// A curvature that changes the objective over the parameter's own size
// (its value, or its natural scale at 0) by a negligible fraction of the
// objective is the rounding of a zero (a variance whose block the start
// leaves without effect): its sign and size are noise, and 1 / sqrt|H_ii|
// from it (2e7 where the parameter is 1) made the first step depend on how
// the data's units rounded. Such a parameter is scaled as one without
// curvature.
double objective_size(const RmlState* s, double objective);

std::vector<double> hessian_scales(const RmlState* s, int q) {
  const RmlFit& f = *s->fit;
  std::vector<double> d = natural_scales(s, q);
  const double objectiveSize = objective_size(s, f.objective);
  for (int i = 0; i < q; ++i) {
    const double h = f.hessian[static_cast<size_t>(i) * (i + 1) / 2 + i];
    const bool own = f.theta[i] != 0 && std::isfinite(f.theta[i]);
    const double size = own ? std::fabs(f.theta[i]) : d[static_cast<size_t>(i)];
    // (A held parameter's unit diagonal gives it the scale 1.)
    const bool curved = is_held(s, i) || !znegligible(h * size * size, objectiveSize, 1e-12);
    if (h > 0 && std::isfinite(h) && std::isfinite(1 / std::sqrt(h)) && curved)
      d[static_cast<size_t>(i)] = 1 / std::sqrt(h);
    else if (own)
      d[static_cast<size_t>(i)] = std::fabs(f.theta[i]);
  }
  return d;
}

// The scales the convergence test measures the gradient in: the solver's
// while it runs, the natural ones otherwise.
std::vector<double> criterion_scales(const RmlState* s, int q) {
  const RmlFit& f = *s->fit;
  if (f.solverScale.size() >= static_cast<size_t>(q)) return f.solverScale;
  return natural_scales(s, q);
}

// The size of the objective that the relative convergence test and the
// solver's last steps judge changes against: its distance from the part
// that only says in which units the data are (nStar ln of the response's
// variance scale, and for REML ln |X'WX|). The -2 log likelihood itself moves
// by 2 nStar ln(c) when the response is multiplied by c, and the REML one by
// 2 ln(c) when a covariate is; this size does not.
//
// Weights multiplied by c leave the objective as it was (the residual
// variance takes c, ln|W| and for REML ln|X'V^-1X| take it back), while the
// variance scale and ln |X'WX| above move with them: the weights' geometric
// mean is taken out of both, so that the relative criterion does not move
// with the weights' scale (with weights times 10 CONVH=5e-8 stopped an
// iteration earlier).
double objective_origin(const RmlState* s) {
  const RmlFit& f = *s->fit;
  const double lnWeight = s->weightCount != 0 && s->nObsUsed > 0 ? s->logWeightSum / s->nObsUsed : 0.0;
  const double reml = s->method == 0 ? s->xCrossLogDet - f.xRank * lnWeight : 0.0;
  return f.nStar * (std::log(rml_variance_scale(s)) - lnWeight) + reml;
}
double objective_size(const RmlState* s, double objective) { return std::fabs(objective - objective_origin(s)); }

// The next subject of a pass that rmlseq runs in one call: loaded in the
// state the callers' loop would load it in (the pass's state negated).
void load_next(RmlState* s, int state) {
  s->fitState = -state;
  rmlload(s);
  s->fitState = state;
}

}  // namespace

int rmlseq(RmlState* s) {
  RmlFit& f = *s->fit;
  if (s->fitState < 0) s->fitState = -s->fitState;
  int next = kFitStop;
  switch (s->fitState) {
    case kFitStart:
      if (s->method >= 3 && s->method <= 5)
        next = kMomentsSolve;
      else if (s->iterate && !s->mivqueNeeded)
        next = kRidgeNewton;
      else
        next = -kObjectivePass;
      restart(s);
      break;
    case kObjectivePass:
      // Subject after subject in one call (each loaded as by the callers).
      for (;;) {
        if (rmlq(s) != 0) {
          // V is not positive definite: the solver sees the infinite
          // objective; the in-line iteration judges it after a step (it
          // halves the step).
          next = !s->inRidgeNewton && s->iterate && !s->finalPass && s->iteration > 0 ? kConvergenceCheck : kFitStop;
          break;
        }
        ++f.subjectIndex;
        if (f.subjectIndex >= s->nSubjects) {
          next = kObjectiveAssemble;
          break;
        }
        load_next(s, kObjectivePass);
      }
      break;
    case kObjectiveAssemble:
      // The method of moments' final pass at components that make V not
      // positive definite: no likelihood exists.
      if (s->finalPass && s->momentType != 0 && !s->iterate && (f.npdSubjects > 0 || f.logDetSum == DBL_MAX))
        f.momentsVNotPd = true;
      if (rmll(s) != 0) {
        // MAXFUNC reached by the in-line iteration (the solver's own ending
        // is written by the hand-off).
        if (s->fitStopCode == -2 && !s->inRidgeNewton) stop_inline(s, -2);
        next = kFitStop;
        break;
      }
      if (s->finalPass) {
        next = !s->iterate && s->finalDerivsWanted ? derivative_start(s) : kFitStop;
      } else if (!s->iterate && s->iteration != 0 && s->randomSolutionWanted) {
        s->finalPass = 1;
        next = -kObjectivePass;
      } else {
        next = kConvergenceCheck;
      }
      restart(s);
      break;
    case kConvergenceCheck: {
      const int code = rmlc(s);
      if (s->fitStopCode != 0) {
        // The objective could not be computed, or MAXFUNC was exceeded:
        // the in-line iteration ends unusable, as the solver's does.
        close_history(s);
        if (s->itPrint && s->iterate) rmltsta(s, s->fitStopCode);
        f.lastCode = s->fitStopCode;
        next = kFitStop;
      } else if (code == 100) {
        next = -kObjectivePass;
      } else if (code == 0) {
        if (s->sscp) {
          s->sscpPass = 1;
          next = -kSscpPass;
        } else {
          next = derivative_start(s);
        }
      } else if (code >= 1 && code <= 3) {
        close_history(s);
        // The in-line iteration's outcome (the solver's is written by the hand-off).
        if (code == 2 && s->itPrint && s->iterate) rmltsta(s, 0);
        s->mivqueNeeded = 0;
        s->finalPass = 1;
        s->fitUsable = 1;
        next = -kObjectivePass;
      } else {
        // The iteration limit, or too many step halvings (337/96 said so).
        stop_inline(s, -1);
        next = kFitStop;
      }
      restart(s);
      break;
    }
    case kDerivativePass:
      // Subject after subject in one call, as for the objective pass.
      for (;;) {
        s->objectivePass = 0;
        rmlqd(s);
        ++f.subjectIndex;
        if (f.subjectIndex >= s->nSubjects) break;
        s->objectivePass = 1;
        load_next(s, kDerivativePass);
      }
      rmlqd_end(s);
      next = s->mivqueNeeded ? kMivqueSolve : (s->finalPass ? kFitStop : kDerivativeAssemble);
      restart(s);
      s->objectivePass = 1;
      break;
    case kDerivativeAssemble:
      next = rmld(s) == 0 ? kNewtonStep : kFitStop;
      break;
    case kNewtonStep:
      if (rmlstep(s) == 0) {
        next = -kObjectivePass;
      } else {
        // No admissible step: the fit ends unconverged, its history and
        // last point shown.
        stop_inline(s, -1);
        next = kFitStop;
      }
      restart(s);
      break;
    case kMivqueSolve:
    case kMomentsSolve:
      if ((s->fitState == kMomentsSolve ? rmlaov(s) : rmlmvq(s)) != 0) {
        // Singular moment equations (337/760 said so): nothing was fitted,
        // as when the objective cannot be computed.
        f.objective = DBL_MAX;
        f.lastCode = 2;
        next = kFitStop;
        break;
      }
      if (!s->iterate) {
        s->finalPass = s->randomSolutionWanted ? 0 : 1;
        s->fitUsable = 1;
        // Components that give no likelihood (a residual variance of 0):
        // nothing to evaluate.
        next = f.momentsVNotPd ? kFitStop : -kObjectivePass;
      } else {
        // The in-line iteration's first check has no step behind it: the
        // Hessian array holds the MIVQUE0 equations, not a swept Hessian.
        f.noStepYet = s->seqAfterMivque ? 1 : 0;
        next = s->seqAfterMivque ? -kObjectivePass : kRidgeNewton;
      }
      restart(s);
      break;
    case kSscpPass:
      ++f.subjectIndex;
      if (f.subjectIndex < s->nSubjects) {
        next = -kSscpPass;
      } else {
        s->sscpPass = 0;
        s->finalPass = 1;
        s->fitUsable = 1;
        next = -kObjectivePass;
        restart(s);
      }
      break;
    case kRidgeNewton:
      if (rmlnrp(s) == 0) {
        s->finalPass = 1;
        next = -kObjectivePass;
        restart(s);
      } else {
        next = kFitStop;
      }
      break;
    default:
      next = kFitStop;
      break;
  }
  s->fitState = next;
  return next;
}

namespace {
std::vector<char> held_by_bounds(const RmlState* s, const double* gradient, const double* x, const double* lower,
                                 const double* upper);
}  // namespace

int rmlc(RmlState* s) {
  RmlFit& f = *s->fit;
  const bool solver = s->inRidgeNewton != 0;
  if (s->fitStopCode != 0) return solver ? 0 : 2;
  // A ten times smaller first ridge after an iteration that needed exactly it.
  if (s->ridgeValue > 0 && s->ridgeValue == f.newtonControl.ridge0) {
    f.newtonControl.ridge0 *= 0.1;
    if (f.newtonControl.ridge0 < s->sweepTol) f.newtonControl.ridge0 = s->sweepTol;
  }
  const int q = s->profileMode == 3 ? s->nCovParmsAll : s->nCovParms;
  int result = 0;
  double criterion = 1e15;
  bool released = false;
  if (s->iteration == 0) {
    if (f.initialObjective == 0) f.initialObjective = f.objective + f.nStar * kLog2Pi;
  } else {
    if (f.objective == DBL_MAX) {
      // A step of the in-line iteration that left the parameter space (V
      // not positive definite) is halved back toward the point it started
      // from, as a step that raised the objective.
      if (!solver && !f.noStepYet && !f.stepGradient.empty() && f.lastIterate.size() == f.theta.size()) {
        for (int i = 0; i < q; ++i) f.theta[i] = (f.theta[i] + f.thetaOld[i]) * 0.5;
        if (++s->stepHalvings > s->maxSubIter) {
          xpmlog(337, 96);
          return -2;
        }
        return 100;
      }
      s->fitStopCode = 2;
      return solver ? 0 : 2;
    }
    // Copies of the gradient and Hessian without the parameters held at
    // their bounds. The in-line iteration judges the point its last step
    // started from by the derivatives there: its arrays hold the swept
    // matrix and the (shortened) step by now.
    const bool stepCopies = !solver && f.stepGradient.size() >= static_cast<size_t>(q) &&
                            f.stepHessian.size() >= static_cast<size_t>(q) * (q + 1) / 2;
    // The solver's own derivatives when it works on other parameters: they
    // are scaled already.
    const bool solverSpace = solver && f.solverGradient != nullptr && q == s->nCovParms;
    const double* gradient =
        solverSpace ? f.solverGradient : (stepCopies ? f.stepGradient.data() : f.gradient);
    const double* hessian =
        solverSpace ? f.solverHessian : (stepCopies ? f.stepHessian.data() : f.hessian.data());
    std::vector<char> fixed(static_cast<size_t>(q), 0);
    if (stepCopies && f.stepHeld.size() >= static_cast<size_t>(q)) std::copy_n(f.stepHeld.begin(), q, fixed.begin());
    if (solver) {
      for (int i = 0; i < static_cast<int>(f.activeIndex.size()) && i < q; ++i) {
        const int k = f.activeIndex[static_cast<size_t>(i)];
        if (k < 0) break;
        // A bound whose ends are equal fixes the parameter (LOWERB= equal
        // to UPPERB=, an off-band element of UN(b)): it is never released.
        // Its side was read from the midpoint, which it sits on, so a
        // gradient toward the free optimum below released it at every
        // iteration and the fit never converged.
        // The bounds the solver holds are those of its own parameters
        // (a LOCAL variance's share stops below 1, where the variance has
        // no bound).
        const double* lo = solverSpace ? f.solverLower : f.lowerBound.data();
        const double* up = solverSpace ? f.solverUpper : f.upperBound.data();
        const double* at = solverSpace ? f.solverX : f.theta.data();
        if (lo[k] == up[k]) {
          fixed[static_cast<size_t>(k)] = 1;
          continue;
        }
        bool lower;
        if (up[k] == DBL_MAX)
          lower = true;
        else if (lo[k] == -DBL_MAX)
          lower = false;
        else
          lower = at[k] < (lo[k] + up[k]) / 2;
        // The gradient in the units of the parameter's scale.
        const double gk = solverSpace ? gradient[k]
                                      : f.gradient[k] * (static_cast<size_t>(k) < f.solverScale.size()
                                                             ? f.solverScale[static_cast<size_t>(k)]
                                                             : 1.0);
        if ((lower && gk < -s->sweepTol) || (!lower && gk > s->sweepTol)) {
          result = -1 - k;
          released = true;
          criterion = qor_missing_value('.');
          break;
        }
        fixed[static_cast<size_t>(k)] = 1;
      }
      // A parameter on a bound (up to a rounding of its natural size) that
      // its gradient points out of is held by it whether or not the solver
      // has listed it as active: a step of the others can leave it a
      // rounding off the bound (1e-16 from a variance's 0), where no later
      // step runs into the bound, and its gradient then kept the criterion
      // of a fit at its optimum from converging.
      if (!released) {
        const std::vector<char> bound = solverSpace ? held_by_bounds(s, gradient, f.solverX, f.solverLower, f.solverUpper)
                                                    : held_by_bounds(s, gradient, f.theta.data(), f.lowerBound.data(),
                                                                     f.upperBound.data());
        for (int k = 0; k < q && k < s->nCovParms; ++k)
          if (bound[static_cast<size_t>(k)]) fixed[static_cast<size_t>(k)] = 1;
      }
    }
    if (!released) {
      std::vector<double> g, h, d;
      for (int i = 0; i < q; ++i)
        if (!fixed[static_cast<size_t>(i)]) g.push_back(gradient[i]);
      const int m = static_cast<int>(g.size());
      if (s->convCriterion == 0) {
        criterion = std::fabs(f.objective - f.prevObjective);
      } else if (s->convCriterion == 1) {
        criterion = 0;
        for (double v : g) criterion = std::max(criterion, std::fabs(v));
      } else if (m == 0) {
        criterion = 0;
      } else {
        for (int i = 0; i < q; ++i) {
          if (fixed[static_cast<size_t>(i)]) continue;
          for (int j = 0; j <= i; ++j)
            if (!fixed[static_cast<size_t>(j)]) h.push_back(hessian[static_cast<size_t>(i) * (i + 1) / 2 + j]);
        }
        bool ok = true;
        for (int j = 0; j < m; ++j) {
          const double dj = h[static_cast<size_t>(j) * (j + 1) / 2 + j];
          const double tol = dj != 0 ? s->cholTol * std::fabs(dj) : s->cholTol;
          // The pivot (not its root) is tested against the tolerance, which
          // is relative to the diagonal.
          if (!(zchol(j, h.data(), tol) > tol)) ok = false;
        }
        if (ok) {
          zchol2(m, h.data(), g.data());
        } else {
          // Without a usable Hessian the criterion is g'g, with the gradient
          // measured in the units of the parameters' scales, so that it does
          // not depend on the response's units: on a response in large units
          // a variance's derivative (near 1 / v) made g'g near 1e-33 at a
          // Hessian that was not positive definite far from the optimum, and
          // the fit stopped there; in small units (variances near 1e-16) it
          // made g'g near 1e19 where the fit in the response's own units had
          // converged.
          const std::vector<double> scales = solverSpace ? std::vector<double>(static_cast<size_t>(q), 1.0)
                                                         : criterion_scales(s, q);
          g.clear();
          for (int i = 0; i < q; ++i) {
            if (fixed[static_cast<size_t>(i)]) continue;
            const double d = static_cast<size_t>(i) < scales.size() ? scales[static_cast<size_t>(i)] : 1.0;
            g.push_back(gradient[i] * d);
          }
        }
        criterion = 0;
        for (double v : g) criterion += v * v;
      }
      if (f.noStepYet && !solver) criterion = 1e15;
      f.noStepYet = 0;
      if (s->itPrint && s->plik) xpslog(" absolute criterion = %16.12f ", criterion);
      if (!s->absoluteConv) {
        const double size = objective_size(s, f.objective);
        criterion = size < s->pdTol ? DBL_MAX : criterion / size;
        if (s->itPrint && s->plik) xpslog(" relative criterion = %16.12f ", criterion);
      }
    }
    // Step halving of the in-line iteration when the objective rose.
    if (!solver && f.objective > f.prevObjective + s->convTol) {
      for (int i = 0; i < q; ++i) f.theta[i] = (f.theta[i] + f.thetaOld[i]) * 0.5;
      ++s->stepHalvings;
      if (s->itPrint && s->stepHalvings > s->maxSubIter) {
        xpmlog(337, 96);
        return -2;
      }
      return 100;
    }
  }
  if (!solver) f.lastIterate = f.theta;
  // The history row.
  if (s->itPrint && s->iterate) {
    if (!f.historyOpen) {
      table_begin(s, "IterHistory", 110);
      const int nShown = s->profileMode > 1 ? s->nCovParmsAll : s->nCovParms;
      if (s->itDetails)
        for (int i = 0; i < nShown; ++i) {
          char name[16];
          std::snprintf(name, sizeof name, "CovP%d", i + 1);
          double_column_arg(s, name, 573, i + 1, &f.theta[i]);
        }
      double_column(s, "Iteration", 112, &f.historyRow[0]);
      double_column(s, "Evaluations", 113, &f.historyRow[1]);
      double_column(s, s->method == 0 ? "M2ResLogLike" : "M2LogLike", s->method == 0 ? 114 : 115, &f.historyRow[2]);
      double_column(s, "Criterion", 116, &f.historyRow[3]);
      table_open(s, "Zoru.Remla.IterHistory");
      f.historyOpen = 1;
    }
    f.historyRow[0] = s->iteration;
    f.historyRow[2] = f.objective + f.nStar * kLog2Pi;
    f.historyRow[3] = s->iteration > 0 ? criterion : qor_missing_value('_');
    const bool scale = s->itDetails && s->profileMode > 1 && f.theta[s->nCovParms] != 0;
    const double sig = f.theta[s->nCovParms];
    // The row shows the parameters on their natural scale, in the random
    // columns as given (the point itself stays the fit's).
    const RmlZMap zmap = s->itDetails ? rml_zmap(s) : RmlZMap{};
    const std::vector<double> kept = scale || zmap.active() ? f.theta : std::vector<double>{};
    if (scale)
      for (int i = 0; i < s->nCovParms; ++i) {
        if (f.parmScaleCode[i] == 1) f.theta[i] *= sig;
        if (f.parmScaleCode[i] == 2) f.theta[i] *= std::sqrt(sig);
      }
    zmap.to_given_theta(f.theta.data(), s->nCovParms);
    table_row(s);
    if (!kept.empty()) std::copy(kept.begin(), kept.end(), f.theta.begin());
    f.historyRow[1] = 0;
  }
  if (!released && !(criterion < s->convTol)) result = 1;
  if (s->scoring && result != 0 && static_cast<int>(s->scoringIterations) <= s->iteration) {
    s->scoring = 0;
    s->scoringExpected = 0;
  }
  ++s->iteration;
  if (solver) {
    f.prevObjective = f.objective;
    return result;
  }
  if (s->iteration > s->maxIter) return -1;
  f.prevObjective = f.objective;
  if (!s->iterate && ((s->singleEvaluation && !s->mivque0) || s->iteration == 2)) return 3;
  return criterion < s->convTol ? 2 : 0;
}

int rmlstep(RmlState* s) {
  RmlFit& f = *s->fit;
  int q = s->nCovParms, n = s->nCovParmsAll;
  if (s->profileMode == 3) ++q, ++n;
  std::vector<double> diag(static_cast<size_t>(n) + 1), work(static_cast<size_t>(n) + 1);
  f.stepGradient.assign(f.gradient, f.gradient + q);
  f.stepHessian.assign(f.hessian.begin(), f.hessian.begin() + static_cast<long>(q) * (q + 1) / 2);
  // A parameter on one of its bounds whose gradient points out of them is
  // held there: the step is the Newton step of the others (its pivot left
  // unswept gives it none). Without this a variance whose optimum is 0 was
  // shortened toward 0 at every step and the iteration never converged.
  f.stepHeld.assign(static_cast<size_t>(q), 0);
  if (!s->noBound)
    for (int i = 0; i < q; ++i) {
      const double g = f.gradient[i];
      if (!((f.theta[i] <= f.lowerBound[i] && g > 0) || (f.theta[i] >= f.upperBound[i] && g < 0))) continue;
      f.stepHeld[static_cast<size_t>(i)] = 1;
      for (int j = 0; j < q; ++j) f.hessian[static_cast<size_t>(i > j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i)] = 0;
    }
  zsweepr(f.hessian.data(), 0, q - 1, n, f.thetaStatus.data(), diag.data(), work.data(), s->sweepTol, nullptr, "zd0");
  for (int i = 0; i < q; ++i) f.thetaOld[i] = f.theta[i];
  // A step that crosses a bound stops on it in that parameter.
  auto take = [&] {
    for (int i = 0; i < q; ++i) {
      f.theta[i] = f.thetaOld[i] - f.gradient[i];
      if (!s->noBound) f.theta[i] = std::clamp(f.theta[i], f.lowerBound[i], f.upperBound[i]);
    }
  };
  take();
  s->stepHalvings = 0;
  int shortened = 0;
  if (!s->noBound) {
    // The reason is logged once per step, not at each shortening.
    while (rmlran(s, shortened > 0) != 0) {
      if (shortened == 501) {
        xpslog("%3zStep-shortening failed.");
        return 1;
      }
      for (int i = 0; i < q; ++i) f.gradient[i] *= 0.8;
      take();
      ++shortened;
      if (s->debugTrace) {
        xpslog("StepShortened");
        rmlpvd("theta", f.theta.data(), q);
      }
    }
  }
  if (s->itPrint && shortened >= 2) xpslog("StepShortenings = %d", shortened);
  if (s->pder) {
    rmlpsym("Inv Hessian", f.hessian.data(), n);
    rmlpvd("new theta", f.theta.data(), q);
  }
  return 0;
}

namespace {

// The sparse path starts every variance ratio at 0.001, often decades
// below the estimates, where each Newton step only about doubles the
// ratios. Before the solver runs, the objective is evaluated with all the
// ratios at 1, then a decade at a time in the direction it falls (within
// 10^-3 .. 10^3), then at the half decades beside the best (a factorisation
// each, far less than an iteration's derivatives); the solver starts from
// the best of these points.
void sparse_start_scan(RmlState* s) {
  RmlFit& f = *s->fit;
  f.sparseScaleStart = false;
  const int q = s->nCovParms;
  std::vector<int> free;
  for (int i = 0; i < q; ++i)
    if (!is_held(s, i)) free.push_back(i);
  if (free.empty()) return;
  double best = 0.001, bestObjective = DBL_MAX;
  auto at = [&](double c) {
    for (int i : free) f.theta[static_cast<size_t>(i)] = std::clamp(c, f.lowerBound[static_cast<size_t>(i)], f.upperBound[static_cast<size_t>(i)]);
    const double v = rmlf(s);
    if (v < bestObjective) {
      bestObjective = v;
      best = c;
      return true;
    }
    return false;
  };
  at(1.0);
  for (double step : {10.0, 0.1}) {
    bool moved = false;
    for (double c = step; c >= 1e-3 * 0.9999 && c <= 1e3 * 1.0001 && at(c); c *= step) moved = true;
    if (moved) break;
  }
  const double centre = best;
  at(centre / std::sqrt(10.0));
  at(centre * std::sqrt(10.0));
  for (int i : free) f.theta[static_cast<size_t>(i)] = std::clamp(best, f.lowerBound[static_cast<size_t>(i)], f.upperBound[static_cast<size_t>(i)]);
}

// The convergence test of the solver. When it ends Fisher scoring (SCORING=
// n after n iterations), the derivatives the solver holds for its next step
// are the expected ones: they are taken again, observed, so that the next
// step is a Newton-Raphson step.
int check_ending_scoring(RmlState* s, int (*check)(RmlState*), int (*derivatives)(void*), void* data) {
  const bool scoring = s->scoring != 0;
  const int r = check(s);
  if (scoring && !s->scoring && r != 0) {
    s->derivsCurrent = 0;
    derivatives(data);
  }
  return r;
}

// The solver works on the parameters divided by their scales (see
// hessian_scales), and the callbacks map its point, gradient and Hessian to
// and from the fit's. The scales are taken from the Hessian of the solver's
// first derivative evaluation, at its start point; until then they are 1.
//
// An SP(EXPA) block's correlation exp(-sum theta_k |D_k|^p_k) is fitted
// through theta_k in the units of its coordinate, t_k = theta_k u_k^p_k (u_k
// a quarter of the coordinate's extent, the unit of the start values), and
// p_k: exp(-sum t_k |D_k / u_k|^p_k). A change of the coordinates' units
// changes theta_k by a power of the factor that depends on p_k, and leaves
// t_k and p_k as they were: the solver meets the same problem in any units.
// On theta_k itself, with the coordinates 30 times their spacing and a
// nearly flat power, the steps crept along a curved valley in theta_k and
// p_k and the fit stopped at the iteration limit. The fit's own parameters
// (and their tables) stay theta_k.
struct UnitFree {
  int k, m;         // the positions of theta_k and of its power p_k
  double logUnit;   // ln u_k
};

// The variances of a heterogeneous structure (ARH(1), CSH, TOEPH, ARMAH,
// ANTE(1), UNR) enter its covariances through sqrt(v_i v_j): at v_i = 0 the
// slope of the objective in v_i is infinite wherever a correlation is not 0,
// and near it the curvature is too, so the solver crept toward a variance's
// bound or stopped on it while the correlation beside it pointed the other
// way (a random intercept and slope with TYPE=UNR or CSH stopped with
// Var(2) = 0 above the optimum UN, FA0(2) and lme4 reach), and on a slope
// in years the valley between the variances (v_1 near 2000^2 v_2) was a
// parabola. The solver works on their standard deviations instead: the
// covariances are then products, smooth at 0, and that valley is straight.
// (The derivatives in v floor it at the variances' floor; so does the
// chain rule, which keeps them consistent at 0.)
// The units of heterogeneous variance k's floor: 1 over its column's size
// squared in a G block whose slopes' columns are centred (a slope's
// variance on a covariate in large units lies far below the floor of the
// response's), 1 otherwise.
double variance_unit(const RmlState* s, int k) {
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    if (k < b.firstParameter || k >= b.firstParameter + b.dimension) continue;
    return b.rowUnit != nullptr ? b.rowUnit[k - b.firstParameter] : 1.0;
  }
  return 1.0;
}

bool heterogeneous_variance(const RmlState* s, int k) {
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    if (k < b.firstParameter || k >= b.firstParameter + b.parameterCount) continue;
    const bool het = b.type == kCovARH || b.type == kCovCSH || b.type == kCovTOEPH || b.type == kCovARMAH ||
                     b.type == kCovANTE || b.type == kCovUNR;
    return het && k - b.firstParameter < b.dimension;
  }
  return false;
}

// The variance of a LOCAL R block (AR(1), SP, ARMA(1,1) beside the
// profiled residual variance, the nugget) is a ratio to the nugget: where
// the nugget's best value is 0 the ratio's is infinite, and each Newton step
// only about doubled it (LOCAL fits on weekly series and map coordinates
// ran to the iteration limit). The solver works on the block's share of the
// variance, x = v / (1 + v) in [0, 1), instead: the profiled likelihood does
// not change with V's scale, so it is smooth in x up to 1, where the nugget
// is 0 (a stretch of the solver's run takes it once the ratio has passed
// 100). x stops at 1 - 1e-7, where the nugget is 1e-7 of the block's
// variance: the ratio's second derivative cancels to the size 1 / v^3 from
// terms of size 1 / v^2, and the share's carries that error times v^4,
// which beyond 1e7 swamped it (the steps stalled a rounding below the
// limit). A fit that ends on the limit then moves the ratio to 1e10
// (extend_shares), where V still loses no digits: the -2 log likelihood
// moves by about 1e-7 of the block's variance times its slope there.
constexpr double kShareLimit = 1 - 1e-7;
constexpr double kShareEnd = 1e10;
bool local_share(const RmlState* s, int k) {
  if (s->profileMode != 2 || !s->localResidual) return false;
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    if (!b.rSide || !b.ownVariance || k != b.firstParameter) continue;
    return b.type == kCovAR || b.type == kCovSP || b.type == kCovARMA;
  }
  return false;
}

struct ScaledSolve {
  RmlState* s = nullptr;
  std::vector<double> d, x, base, grad, hess, lower, upper;
  std::vector<UnitFree> unitFree;
  // The parameters the solver takes as standard deviations (see
  // heterogeneous_variance), and the variances' floor.
  std::vector<int> deviations;
  std::vector<double> deviationFloor;  // per deviation: its variance's floor
  double vFloor = 0;
  // The LOCAL variances the solver takes as shares (see local_share).
  std::vector<int> shares;
  bool transformed() const { return !unitFree.empty() || !deviations.empty() || !shares.empty(); }
  // The gradient and Hessian (full q x q) in the solver's parameters before
  // scaling: t_k in place of theta_k.
  std::vector<double> gy, hy;
  bool ready = false;

  // The SP(EXPA) parameters fitted unit-free: both free of HOLD= and of
  // bounds other than the defaults (0 and none for theta_k, which t_k
  // keeps), their coordinate's unit not 1 (where t_k is theta_k).
  void find_unit_free() {
    const RmlFit& f = *s->fit;
    const int q = static_cast<int>(d.size());
    for (int bi = 0; bi < s->blockCount; ++bi) {
      const RmlCovBlock& b = s->covBlocks[bi];
      if (b.type != kCovSP || b.order != kSpExpa) continue;
      const int first = b.firstParameter + (b.ownVariance ? 1 : 0);
      for (int c = 0; c < b.coordinates; ++c) {
        const int k = first + c, m = first + b.coordinates + c;
        if (m >= q) continue;
        const bool held = is_held(s, k) || is_held(s, m);
        const double logUnit = std::log(rml_sp_unit(s, bi, c));
        if (held || f.lowerBound[k] != 0 || f.upperBound[k] != DBL_MAX || logUnit == 0 || !std::isfinite(logUnit))
          continue;
        unitFree.push_back({k, m, logUnit});
      }
    }
  }
  // The variances taken as standard deviations: free of HOLD= and of
  // bounds other than the defaults (0 and none).
  void find_deviations() {
    const RmlFit& f = *s->fit;
    vFloor = rml_v_floor(s);
    for (int k = 0; k < static_cast<int>(d.size()); ++k)
      if (heterogeneous_variance(s, k) && !is_held(s, k) && f.lowerBound[k] == 0 && f.upperBound[k] == DBL_MAX &&
          f.theta[k] >= 0) {
        deviations.push_back(k);
        deviationFloor.push_back(vFloor * variance_unit(s, k));
      }
    // Only once the nugget has fallen below a hundredth of the block's
    // variance: where the block's correlations are near 0 the share has no
    // effect on the likelihood, and a start there sent it to its limit.
    for (int k = 0; k < static_cast<int>(d.size()); ++k)
      if (local_share(s, k) && !is_held(s, k) && f.lowerBound[k] == 0 && f.upperBound[k] == DBL_MAX &&
          f.theta[k] >= 100)
        shares.push_back(k);
  }
  // The solver's start: the fit's point, t_k in place of each theta_k, a
  // standard deviation in place of each variance so taken.
  void start() {
    const RmlFit& f = *s->fit;
    const size_t q = d.size();
    x.assign(f.theta.begin(), f.theta.begin() + static_cast<long>(q));
    lower.assign(f.lowerBound.begin(), f.lowerBound.begin() + static_cast<long>(q));
    upper.assign(f.upperBound.begin(), f.upperBound.begin() + static_cast<long>(q));
    find_unit_free();
    find_deviations();
    for (const UnitFree& u : unitFree) x[u.k] = f.theta[u.k] * std::exp(f.theta[u.m] * u.logUnit);
    for (int k : deviations) x[static_cast<size_t>(k)] = std::sqrt(f.theta[k]);
    for (int k : shares) {
      x[static_cast<size_t>(k)] = std::min(f.theta[k] / (1 + f.theta[k]), kShareLimit);
      upper[static_cast<size_t>(k)] = kShareLimit;
    }
    base = x;
    grad.assign(q + 1, 0.0);
    hess.assign(f.hessian.size(), 0.0);
  }
  void to_fit() {
    RmlFit& f = *s->fit;
    for (size_t i = 0; i < d.size(); ++i) f.theta[i] = x[i] * d[i];
    for (const UnitFree& u : unitFree) f.theta[u.k] *= std::exp(-f.theta[u.m] * u.logUnit);
    for (int k : deviations) f.theta[k] *= f.theta[k];
    for (int k : shares) f.theta[k] = f.theta[k] / (1 - f.theta[k]);
    s->theta = f.theta.data();
  }
  // The solver's point of the fit's (to_fit undone).
  void from_fit() {
    const RmlFit& f = *s->fit;
    for (size_t i = 0; i < d.size(); ++i) x[i] = f.theta[i];
    for (const UnitFree& u : unitFree) x[u.k] = f.theta[u.k] * std::exp(f.theta[u.m] * u.logUnit);
    for (int k : deviations) x[static_cast<size_t>(k)] = std::sqrt(std::max(f.theta[k], 0.0));
    for (int k : shares) x[static_cast<size_t>(k)] = std::min(std::max(f.theta[k], 0.0) / (1 + f.theta[k]), kShareLimit);
    for (size_t i = 0; i < d.size(); ++i) x[i] /= d[i];
  }
  // The fit's gradient and Hessian carried to t_k (into gy, hy): with J the
  // Jacobian of theta in the solver's parameters, g J and J'H J + g_k times
  // the second derivatives of theta_k = t_k u_k^-p_k (not for Fisher
  // scoring, whose expected information carries as J'H J).
  void carry() {
    const RmlFit& f = *s->fit;
    const size_t q = d.size();
    gy.assign(f.gradient, f.gradient + q);
    hy.assign(q * q, 0.0);
    for (size_t i = 0; i < q; ++i)
      for (size_t j = 0; j <= i; ++j) hy[i * q + j] = hy[j * q + i] = f.hessian[i * (i + 1) / 2 + j];
    for (const UnitFree& u : unitFree) {
      const size_t k = static_cast<size_t>(u.k), m = static_cast<size_t>(u.m);
      const double L = u.logUnit, th = f.theta[k], a = std::exp(-f.theta[m] * L), b = -L * th, gk = f.gradient[k];
      // Columns, then rows: H J, then J'(H J).
      for (size_t i = 0; i < q; ++i) {
        hy[i * q + m] += b * hy[i * q + k];
        hy[i * q + k] *= a;
      }
      for (size_t j = 0; j < q; ++j) {
        hy[m * q + j] += b * hy[k * q + j];
        hy[k * q + j] *= a;
      }
      gy[m] += gk * b;
      gy[k] = gk * a;
      if (!s->scoring) {
        hy[k * q + m] -= gk * L * a;
        hy[m * q + k] -= gk * L * a;
        hy[m * q + m] += gk * L * L * th;
      }
      // At t_k = 0 (its bound) the coordinate correlates nothing and p_k
      // has neither gradient nor curvature: it is held where it is, as a
      // held parameter is (a unit diagonal in the solver's scale), so that
      // it makes the Hessian of the others neither singular nor moves.
      if (x[k] == 0) {
        for (size_t j = 0; j < q; ++j) hy[m * q + j] = hy[j * q + m] = 0;
        hy[m * q + m] = 1 / (d[m] * d[m]);
        gy[m] = 0;
      }
    }
    // v = sd^2: the Jacobian 2 sd (2 sqrt(floor) below it, where the
    // derivatives in v take the floor), the second derivative 2.
    for (size_t at = 0; at < deviations.size(); ++at) {
      const size_t k = static_cast<size_t>(deviations[at]);
      const double sd = x[k] * d[k], J = 2 * std::max(sd, std::sqrt(deviationFloor[at])), gk = gy[k];
      for (size_t i = 0; i < q; ++i) hy[i * q + k] *= J;
      for (size_t j = 0; j < q; ++j) hy[k * q + j] *= J;
      gy[k] = gk * J;
      if (!s->scoring) hy[k * q + k] += 2 * gk;
    }
    // v = x / (1 - x): the Jacobian 1 / (1 - x)^2, the second derivative
    // 2 / (1 - x)^3.
    for (int kk : shares) {
      const size_t k = static_cast<size_t>(kk);
      const double one = 1 - x[k] * d[k], J = 1 / (one * one), gk = gy[k];
      for (size_t i = 0; i < q; ++i) hy[i * q + k] *= J;
      for (size_t j = 0; j < q; ++j) hy[k * q + j] *= J;
      gy[k] = gk * J;
      if (!s->scoring) hy[k * q + k] += 2 * gk / (one * one * one);
    }
  }
  void set_scales() {
    RmlFit& f = *s->fit;
    const size_t q = d.size();
    // The scales are taken at the start, where d is still 1: x is the
    // solver's point unscaled.
    d = hessian_scales(s, static_cast<int>(q));
    const std::vector<double> natural = natural_scales(s, static_cast<int>(q));
    auto from_solver = [&](int k, double size0) {
      const size_t i = static_cast<size_t>(k);
      const double h = hy[i * q + i];
      if (h > 0 && std::isfinite(h) && std::isfinite(1 / std::sqrt(h)))
        d[i] = 1 / std::sqrt(h);
      else if (x[i] != 0 && std::isfinite(x[i]))
        d[i] = std::fabs(x[i]);
      else
        d[i] = size0;
    };
    for (const UnitFree& u : unitFree)
      for (int k : {u.k, u.m}) from_solver(k, d[static_cast<size_t>(k)]);
    // A standard deviation's natural size is the root of its variance's; a
    // share's is a tenth.
    for (int k : deviations) from_solver(k, std::sqrt(natural[static_cast<size_t>(k)]));
    for (int k : shares) from_solver(k, 0.1);
    auto scaled_bound = [](double b, double di) { return std::fabs(b) == DBL_MAX ? b : b / di; };
    for (size_t i = 0; i < q; ++i) {
      lower[i] = scaled_bound(lower[i], d[i]);
      upper[i] = scaled_bound(upper[i], d[i]);
      x[i] /= d[i];
      base[i] = x[i];
    }
    f.solverScale = d;
    ready = true;
  }
};

double scaled_f(void* data) {
  ScaledSolve* z = static_cast<ScaledSolve*>(data);
  z->to_fit();
  return rmlf(z->s);
}

int scaled_gh(void* data) {
  ScaledSolve* z = static_cast<ScaledSolve*>(data);
  z->to_fit();
  const int r = rmlgh(z->s);
  RmlFit& f = *z->s->fit;
  const size_t q = z->d.size();
  if (z->transformed()) {
    z->carry();
    if (!z->ready) z->set_scales();
    for (size_t i = 0; i < q; ++i) {
      z->grad[i] = z->gy[i] * z->d[i];
      for (size_t j = 0; j <= i; ++j) z->hess[i * (i + 1) / 2 + j] = z->hy[i * q + j] * z->d[i] * z->d[j];
    }
    // The convergence test judges the solver's own gradient and Hessian.
    f.solverGradient = z->grad.data();
    f.solverHessian = z->hess.data();
    f.solverX = z->x.data();
    f.solverLower = z->lower.data();
    f.solverUpper = z->upper.data();
    return r;
  }
  if (!z->ready) z->set_scales();
  for (size_t i = 0; i < q; ++i) {
    z->grad[i] = f.gradient[i] * z->d[i];
    for (size_t j = 0; j <= i; ++j) z->hess[i * (i + 1) / 2 + j] = f.hessian[i * (i + 1) / 2 + j] * z->d[i] * z->d[j];
  }
  return r;
}

int scaled_c(void* data) {
  ScaledSolve* z = static_cast<ScaledSolve*>(data);
  z->to_fit();
  return check_ending_scoring(z->s, &rmlc, &scaled_gh, data);
}

// The ridge-stabilised solver stops once the decrease a step promises is
// below rounding of the objective, about 1e-5 short of the optimum in the
// parameters. Full Newton steps over the parameters that are not at a bound
// finish the job while they shrink g'H^-1g, keep the parameters inside
// their bounds and do not raise the objective; a step that fails is undone.
// The steps are taken in the solver's parameters (SP(EXPA)'s unit-free
// ones where it used them), so that they too follow a change of units.
void polish(RmlState* s, ScaledSolve& z) {
  RmlFit& f = *s->fit;
  const int q = s->nCovParms;
  const bool own = !z.transformed();
  // The point, its bounds and derivatives: the fit's own, or the solver's.
  double* x = own ? f.theta.data() : z.x.data();
  const double* lo = own ? f.lowerBound.data() : z.lower.data();
  const double* up = own ? f.upperBound.data() : z.upper.data();
  auto evaluate = [&] { return own ? rmlf(s) : scaled_f(&z); };
  auto derivatives = [&] { own ? rmlgh(s) : scaled_gh(&z); };
  auto gradient = [&](long i) { return own ? f.gradient[i] : z.grad[static_cast<size_t>(i)]; };
  auto hessian = [&](long k) { return own ? f.hessian[static_cast<size_t>(k)] : z.hess[static_cast<size_t>(k)]; };
  std::vector<int> freeIdx;
  for (int i = 0; i < q; ++i) {
    if (!is_held(s, i) && x[i] != lo[i] && x[i] != up[i]) freeIdx.push_back(i);
  }
  const int m = static_cast<int>(freeIdx.size());
  if (m == 0) return;
  auto newton = [&](std::vector<double>& step) {
    std::vector<double> h(static_cast<size_t>(m) * (m + 1) / 2);
    step.assign(static_cast<size_t>(m), 0.0);
    for (int a = 0; a < m; ++a) {
      step[static_cast<size_t>(a)] = gradient(freeIdx[static_cast<size_t>(a)]);
      for (int b = 0; b <= a; ++b) {
        const long i = freeIdx[static_cast<size_t>(a)], j = freeIdx[static_cast<size_t>(b)];
        h[static_cast<size_t>(a) * (a + 1) / 2 + b] = hessian(i * (i + 1) / 2 + j);
      }
    }
    for (int a = 0; a < m; ++a) {
      const double d = std::fabs(h[static_cast<size_t>(a) * (a + 1) / 2 + a]);
      zchol(a, h.data(), d != 0 ? s->cholTol * d : s->cholTol);
      if (!(h[static_cast<size_t>(a) * (a + 1) / 2 + a] > 0)) return -1.0;
    }
    zchol2(m, h.data(), step.data());
    double crit = 0;
    for (double v : step) crit += v * v;
    zbaksub(m, h.data(), step.data());
    return crit;
  };
  // The extra evaluations count against no evaluation limit. The solver
  // usually ends with the derivatives at its last evaluation, which is its
  // last point; they are not computed again.
  const uint16_t itPrint = s->itPrint;
  s->itPrint = 0;
  if (!own) {
    z.to_fit();
    derivatives();
  } else if (!(s->derivsCurrent && f.evalTheta == f.theta)) {
    rmlf(s);
    rmlgh(s);
  }
  std::vector<double> step, saved(x, x + q);
  auto restore = [&] {
    std::copy(saved.begin(), saved.end(), x);
    if (!own) z.to_fit();
    s->theta = f.theta.data();
  };
  // A step whose decrease g'H^-1g is negligible against the objective's
  // size moves the parameters by far less than their rounding shows (1e-20
  // of an objective of 30 is 4e-10 of a standard error) and is not taken:
  // there the decrement is the rounding of the derivatives, which rises or
  // falls from one step to the next at random, so that further steps were
  // taken or not as the data's units happened to round.
  auto worth = [&](double c) { return c > 0 && !znegligible(c, objective_size(s, f.objective), 1e-20); };
  double crit = newton(step);
  for (int k = 0; k < 4 && worth(crit); ++k) {
    saved.assign(x, x + q);
    const double before = f.objective;
    bool inside = true;
    for (int a = 0; a < m; ++a) {
      const int i = freeIdx[static_cast<size_t>(a)];
      x[i] -= step[static_cast<size_t>(a)];
      inside = inside && x[i] > lo[i] && x[i] < up[i];
    }
    if (!inside || evaluate() == DBL_MAX || f.objective > before + 1e-9 * objective_size(s, before)) {
      restore();
      break;
    }
    derivatives();
    const double next = newton(step);
    if (!(next >= 0 && next < crit)) {
      restore();
      break;
    }
    crit = next;
  }
  s->derivsCurrent = 0;
  s->itPrint = itPrint;
}

// A fit that stopped on a bound where the objective does not tell which
// way leads down may be left for a better point beside it: `search` offers
// points (each evaluated at once) from the fit's point `start`; the lowest
// below the fit's objective becomes the fit's point. Returns true then.
bool leave_for_better(RmlState* s,
                      const std::function<void(const std::vector<double>& start,
                                               const std::function<void(const std::vector<double>&)>& offer,
                                               const std::function<bool()>& found)>& search) {
  RmlFit& f = *s->fit;
  const int q = s->nCovParms;
  if (f.evalTheta != f.theta) rmlf(s);
  const double f0 = f.objective;
  if (!(f0 < DBL_MAX)) return false;
  const uint16_t itPrint = s->itPrint;
  s->itPrint = 0;
  const std::vector<double> start(f.theta.begin(), f.theta.begin() + q);
  std::vector<double> best;
  double bestObjective = f0 - 1e-9 * std::max(objective_size(s, f0), 1.0);
  auto offer = [&](const std::vector<double>& point) {
    std::copy(point.begin(), point.end(), f.theta.begin());
    if (rmlf(s) < bestObjective) {
      bestObjective = f.objective;
      best = point;
    }
  };
  search(start, offer, [&] { return !best.empty(); });
  std::copy(best.empty() ? start.begin() : best.begin(), best.empty() ? start.end() : best.end(), f.theta.begin());
  s->theta = f.theta.data();
  rmlf(s);
  s->derivsCurrent = 0;
  s->itPrint = itPrint;
  return !best.empty();
}

// A variance of a heterogeneous structure (ARH(1), CSH, TOEPH, ARMAH,
// ANTE(1), UNR) at its bound 0 takes the block's correlations with it out of
// the objective: the objective does not move with them there, and its slope
// in the variance is that of its square root times the correlations. The
// solver then holds the variance at 0 whenever the correlations it happens
// to have point uphill, though others would lead down: a random intercept
// and slope with TYPE=UNR whose optimum has G of rank 1 stopped after its
// first step put the slope's variance on 0, 0.04 above the optimum the
// other parametrisations reach. Such a point is left for one beside it:
// the variance at a small fraction of the block's largest, its correlations
// signed against the objective's slope in them there (all of the block's,
// or UNR's of its row and column).
bool leave_zero_variance(RmlState* s) {
  RmlFit& f = *s->fit;
  return leave_for_better(s, [&](const std::vector<double>& start, const auto& offer, const auto& found) {
    for (int bi = 0; bi < s->blockCount && !found(); ++bi) {
      const RmlCovBlock& b = s->covBlocks[bi];
      if (b.type != kCovARH && b.type != kCovCSH && b.type != kCovTOEPH && b.type != kCovARMAH && b.type != kCovANTE &&
          b.type != kCovUNR)
        continue;
      const int fp = b.firstParameter, d = b.dimension, P = b.parameterCount;
      if (fp + P > s->nCovParms) continue;
      double largest = 0;
      for (int i = 0; i < d; ++i) largest = std::max(largest, start[static_cast<size_t>(fp + i)]);
      for (int k = 0; k < d && !found(); ++k) {
        const int v = fp + k;
        if (start[static_cast<size_t>(v)] != 0 || f.lowerBound[v] != 0 || !(largest > 0) || is_held(s, v)) continue;
        // The correlations that meet the variance.
        std::vector<int> corr;
        for (int c = fp + d; c < fp + P; ++c) {
          if (b.type == kCovUNR) {
            const int m = c - fp - d;
            int i = 1;
            while ((i + 1) * i / 2 <= m) ++i;
            const int j = m - i * (i - 1) / 2;
            if (i != k && j != k) continue;
          }
          if (!is_held(s, c)) corr.push_back(c);
        }
        if (corr.empty()) continue;
        // The signs of the correlations: every pattern when they are few
        // (at the variance's 0 the objective does not tell them, and their
        // slopes a hundredth of the largest variance away pointed the wrong
        // way where the optimum's variance is a ten-thousandth of it: a
        // random slope beside its intercept stopped at Var(2) = 0 above the
        // optimum), else their slopes there.
        std::vector<std::vector<double>> patterns;
        if (corr.size() <= 3) {
          for (unsigned bits = 0; bits < (1u << corr.size()); ++bits) {
            std::vector<double> signs;
            for (size_t a = 0; a < corr.size(); ++a) signs.push_back((bits >> a) & 1u ? -1.0 : 1.0);
            patterns.push_back(signs);
          }
        } else {
          std::copy(start.begin(), start.end(), f.theta.begin());
          f.theta[v] = 1e-2 * largest;
          rmlf(s);
          if (!(f.objective < DBL_MAX)) continue;
          rmlgh(s);
          std::vector<double> signs;
          for (int c : corr) signs.push_back(f.gradient[c] > 0 ? -1.0 : (f.gradient[c] < 0 ? 1.0 : 0.0));
          patterns.push_back(signs);
        }
        // The variance from a tenth of the largest down.
        for (const std::vector<double>& signs : patterns)
          for (double t = 1e-1; t >= 1e-6; t *= 0.1) {
            std::vector<double> point = start;
            point[static_cast<size_t>(v)] = t * largest;
            for (size_t a = 0; a < corr.size(); ++a)
              if (signs[a] != 0)
                point[static_cast<size_t>(corr[a])] =
                    std::clamp(0.5 * signs[a], f.lowerBound[corr[a]], f.upperBound[corr[a]]);
            offer(point);
          }
      }
    }
  });
}

// A factor-analytic block's leading loading of a factor (bounded below by
// 0) at 0 makes the factor's other loadings and their negatives the same
// covariance: the solver keeps the signs it came with, and when the
// objective's slope in the leading loading points below 0 it stops there,
// though with the other signs it leads up from 0 (FA(1) of three times
// whose loadings have mixed signs stopped above the optimum with the first
// loading at 0 and the Hessian not positive definite). Such a point is left
// for the factor negated, its leading loading a small fraction of the
// factor's largest.
bool leave_zero_loading(RmlState* s) {
  RmlFit& f = *s->fit;
  return leave_for_better(s, [&](const std::vector<double>& start, const auto& offer, const auto& found) {
    for (int bi = 0; bi < s->blockCount && !found(); ++bi) {
      const RmlCovBlock& b = s->covBlocks[bi];
      if (b.type != kCovFA) continue;
      const int d = b.dimension, factors = std::min(b.order, d), P = b.parameterCount;
      const int first = b.firstParameter + (b.faDiagonal == kRmlFullOrder ? d : b.faDiagonal);
      if (b.firstParameter + P > s->nCovParms) continue;
      // Loading (i, j) of the lower-triangular loadings, stored by rows.
      auto at = [&](int i, int j) {
        int k = first;
        for (int r = 0; r < i; ++r) k += std::min(r + 1, factors);
        return k + j;
      };
      for (int j = 0; j < factors && !found(); ++j) {
        const int lead = at(j, j);
        if (start[static_cast<size_t>(lead)] != 0 || f.lowerBound[lead] != 0 || is_held(s, lead)) continue;
        double largest = 0;
        for (int i = j + 1; i < d; ++i) largest = std::max(largest, std::fabs(start[static_cast<size_t>(at(i, j))]));
        if (!(largest > 0)) continue;
        for (double t = 1e-1; t >= 1e-6; t *= 0.1) {
          std::vector<double> point = start;
          point[static_cast<size_t>(lead)] = t * largest;
          for (int i = j + 1; i < d; ++i) point[static_cast<size_t>(at(i, j))] = -start[static_cast<size_t>(at(i, j))];
          offer(point);
        }
      }
    }
  });
}

// A LOCAL variance's share that ended on the solver's limit (see
// local_share) is carried to the ratio 1e10 when the objective does not
// rise there.
void extend_shares(RmlState* s) {
  RmlFit& f = *s->fit;
  const double limit = kShareLimit / (1 - kShareLimit);
  for (int k = 0; k < s->nCovParms; ++k) {
    if (!local_share(s, k) || is_held(s, k) || !(f.theta[k] >= 0.999 * limit) || f.theta[k] >= kShareEnd) continue;
    if (f.evalTheta != f.theta) rmlf(s);
    const double before = f.objective, kept = f.theta[k];
    f.theta[k] = kShareEnd;
    if (!(rmlf(s) <= before + 1e-12 * objective_size(s, before))) {
      f.theta[k] = kept;
      rmlf(s);
    }
    s->derivsCurrent = 0;
  }
}

// A spatial range (SP(EXP), SP(GAU), SP(SPH), or SP(POW)'s correlation per
// unit of distance) that ended where the objective does not move with it:
// at 0, so short that no two rows correlate (the correlations and their
// derivatives vanish there), at SP(POW)'s 1, where every row correlates
// fully and the intercept takes the block's variance, or beside the
// block's own variance at 0. That is no optimum but a plateau; the solver
// reaches it when a start's range is so long that V is nearly singular
// (SP(GAU) without a nugget started at a quarter of the coordinates'
// extent, went to 0 and reported convergence 8 above the optimum), or on
// map coordinates, where the first step of SP(POW) LOCAL took the
// correlation per metre to 1. Such a range is left for the best of ranges
// from four times the coordinates' unit down by halves to a billionth of
// it (SP(POW): the correlations exp(-1 / range)), a variance at 0 beside it
// taken at the residual variance's size.
bool leave_flat_range(RmlState* s) {
  RmlFit& f = *s->fit;
  bool any = false;
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    any = any || (b.type == kCovSP && (b.order == kSpExp || b.order == kSpGau || b.order == kSpSph || b.order == kSpPow));
  }
  if (!any) return false;
  if (f.evalTheta != f.theta) rmlf(s);
  if (!(f.objective < DBL_MAX)) return false;
  s->derivsCurrent = 0;
  rmlgh(s);
  const double objectiveSize = objective_size(s, f.objective);
  const std::vector<double> natural = natural_scales(s, s->nCovParms);
  struct Flat {
    int k, variance;  // the range, and the block's own variance at 0 (or -1)
    double unit;
    bool pow;
  };
  std::vector<Flat> flats;
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    const bool pow = b.order == kSpPow;
    if (b.type != kCovSP || (b.order != kSpExp && b.order != kSpGau && b.order != kSpSph && !pow)) continue;
    const int k = b.firstParameter + (b.ownVariance ? 1 : 0);
    if (k >= s->nCovParms || is_held(s, k) || f.lowerBound[k] == f.upperBound[k]) continue;
    const double u = rml_sp_unit(s, bi, -1);
    const double size = pow ? 1.0 : std::max(f.theta[k], u);
    const bool atOne = pow && f.theta[k] >= f.upperBound[k];
    if (!atOne && !znegligible(f.gradient[k] * size, objectiveSize, 1e-12)) continue;
    const int v = b.ownVariance ? b.firstParameter : -1;
    const bool zeroVariance = v >= 0 && v < s->nCovParms && f.theta[v] == 0 && !is_held(s, v);
    flats.push_back({k, zeroVariance ? v : -1, u, pow});
  }
  if (flats.empty()) return false;
  return leave_for_better(s, [&](const std::vector<double>& start, const auto& offer, const auto&) {
    for (const Flat& a : flats)
      for (double t = 4; t >= 1e-9; t *= 0.5) {
        std::vector<double> point = start;
        const double range = t * a.unit;
        point[static_cast<size_t>(a.k)] = std::clamp(a.pow ? std::exp(-1 / range) : range, f.lowerBound[a.k], f.upperBound[a.k]);
        if (a.variance >= 0) point[static_cast<size_t>(a.variance)] = s->profileMode > 1 ? 1.0 : natural[static_cast<size_t>(a.variance)];
        offer(point);
      }
  });
}

// A fit that stopped where the objective curves down in some direction
// that its bounds allow: a saddle of the free parameters (the final Hessian
// not positive definite), or a parameter held on a bound where its slope is
// 0 and the objective falls along a curve away from it (the last loading of
// FA0 at 0: G does not change to first order in it, and the solver held it
// there while the other loadings made G of rank 1 above the optimum; a
// heterogeneous block's standard deviation at 0 whose correlation beside it
// has the sign that leads up). The Hessian in the solver's parameters of
// those free and those on a bound, each measured in the size of a step that
// changes the objective by 1 there, tells the directions of negative
// curvature; along each, turned into the bounds, steps of a few such sizes
// down by halves to a millionth are tried (the objective changes with the
// square of such a step, and soon the fourth power of a loading's takes
// over). The solver's parameters are those it
// fits (standard deviations in place of heterogeneous variances), where the
// objective is smooth on the bounds.
bool leave_saddle(RmlState* s, ScaledSolve& z) {
  RmlFit& f = *s->fit;
  return leave_for_better(s, [&](const std::vector<double>& start, const auto& offer, const auto&) {
    const int q = s->nCovParms;
    if (static_cast<int>(z.x.size()) != q) return;
    std::copy(start.begin(), start.end(), f.theta.begin());
    s->theta = f.theta.data();
    z.from_fit();
    const std::vector<double> x0 = z.x;
    if (!(scaled_f(&z) < DBL_MAX)) return;
    s->derivsCurrent = 0;
    scaled_gh(&z);
    std::vector<int> idx, side;
    for (int i = 0; i < q; ++i) {
      if (is_held(s, i) || z.lower[i] == z.upper[i]) continue;
      const double near = 1e-14 * std::max(1.0, std::fabs(z.x[i]));
      idx.push_back(i);
      side.push_back(z.x[i] - z.lower[i] <= near ? 1 : (z.upper[i] - z.x[i] <= near ? -1 : 0));
    }
    const int m = static_cast<int>(idx.size());
    if (m == 0) return;
    // A curvature that changes the objective over a unit of the solver's
    // scale (or the parameter's size when larger) by a negligible fraction
    // of it is the rounding of a zero: the parameter is measured in that
    // size.
    const double objectiveSize = objective_size(s, f.objective);
    std::vector<double> d(static_cast<size_t>(m)), h(static_cast<size_t>(m) * (m + 1) / 2);
    for (int a = 0; a < m; ++a) {
      const int i = idx[static_cast<size_t>(a)];
      const double hii = std::fabs(z.hess[static_cast<size_t>(i) * (i + 1) / 2 + i]);
      const double size = std::max(std::fabs(z.x[i]), 1.0);
      const bool curved = std::isfinite(hii) && !znegligible(hii * size * size, objectiveSize, 1e-12);
      d[static_cast<size_t>(a)] = curved && std::isfinite(1 / std::sqrt(hii)) ? 1 / std::sqrt(hii) : size;
    }
    for (int a = 0; a < m; ++a)
      for (int b = 0; b <= a; ++b) {
        const long i = idx[static_cast<size_t>(a)], j = idx[static_cast<size_t>(b)];
        h[static_cast<size_t>(a) * (a + 1) / 2 + b] =
            z.hess[static_cast<size_t>(i * (i + 1) / 2 + j)] * d[static_cast<size_t>(a)] * d[static_cast<size_t>(b)];
      }
    if (!std::all_of(h.begin(), h.end(), [](double v) { return std::isfinite(v); })) return;
    const std::vector<double> hs = h;
    std::vector<double> values(static_cast<size_t>(m)), vectors(static_cast<size_t>(m) * m), work(9 * static_cast<size_t>(m));
    if (zeigen2(m, h.data(), values.data(), m, vectors.data(), work.data()) > 0) return;
    double largest = 0;
    for (double v : values) largest = std::max(largest, std::fabs(v));
    auto curvature = [&](const std::vector<double>& u) {
      double c = 0;
      for (int a = 0; a < m; ++a)
        for (int b = 0; b < m; ++b)
          c += u[static_cast<size_t>(a)] * u[static_cast<size_t>(b)] *
               hs[static_cast<size_t>(a > b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a)];
      return c;
    };
    std::vector<std::vector<double>> points;
    // Eigenvalues come largest first.
    for (int k = m - 1; k >= 0; --k) {
      if (!(values[static_cast<size_t>(k)] < -1e-8 * largest)) break;
      for (double sign : {1.0, -1.0}) {
        std::vector<double> u(vectors.begin() + static_cast<long>(k) * m, vectors.begin() + static_cast<long>(k + 1) * m);
        double norm = 0;
        for (int a = 0; a < m; ++a) {
          double& c = u[static_cast<size_t>(a)];
          c *= sign;
          if (c * side[static_cast<size_t>(a)] < 0) c = 0;
          norm += c * c;
        }
        if (!(norm > 0.25) || !(curvature(u) < 0)) continue;
        for (double t = 8; t >= 1.0 / 1048576; t *= 0.5) {
          for (int a = 0; a < m; ++a) {
            const int i = idx[static_cast<size_t>(a)];
            z.x[static_cast<size_t>(i)] =
                std::clamp(x0[static_cast<size_t>(i)] + t * d[static_cast<size_t>(a)] * u[static_cast<size_t>(a)], z.lower[i], z.upper[i]);
          }
          z.to_fit();
          points.emplace_back(f.theta.begin(), f.theta.begin() + q);
          z.x = x0;
        }
      }
    }
    z.to_fit();
    for (const std::vector<double>& point : points) offer(point);
  });
}

// The parameters a bound holds at a point x (the fit's, or the solver's in
// its own parameters and scales): on it up to a rounding of their size (the
// solver's scales while it runs, the natural ones otherwise; 1 in the
// solver's own parameters), their gradient pointing out of it; held ones
// too. A profiled ratio's natural size is 1: a slope's variance on a
// covariate in large units (1e-18 of it) was taken for its bound 0, and the
// fit's path moved with the covariate's units.
std::vector<char> held_by_bounds(const RmlState* s, const double* gradient, const double* x, const double* lower,
                                 const double* upper) {
  const RmlFit& f = *s->fit;
  const int q = s->nCovParms;
  const bool own = x == f.theta.data();
  const std::vector<double> natural = own ? criterion_scales(s, q) : std::vector<double>(static_cast<size_t>(q), 1.0);
  std::vector<char> fixed(static_cast<size_t>(q), 0);
  for (int k = 0; k < q; ++k) {
    const double gk = gradient[k], near = 1e-14 * std::max(natural[static_cast<size_t>(k)], own ? 0.0 : std::fabs(x[k]));
    fixed[static_cast<size_t>(k)] = is_held(s, k) || lower[k] == upper[k] || (x[k] - lower[k] <= near && gk > 0) ||
                                    (upper[k] - x[k] <= near && gk < 0);
  }
  return fixed;
}

// Whether the Hessian of the parameters no bound holds is positive definite
// at the fit's point, in the solver's parameters and scales and by its test
// (each pivot against the largest diagonal). The solver judges the Hessian
// of all of them after a step that needed its ridge: at an optimum on a
// bound (a factor-analytic G whose specific variances are 0) that one need
// not be, and the fit was reported with a Hessian that is not positive
// definite.
bool reduced_hessian_positive(RmlState* s, ScaledSolve& z) {
  const int q = s->nCovParms;
  if (static_cast<int>(z.x.size()) != q) return false;
  z.from_fit();
  if (!(scaled_f(&z) < DBL_MAX)) return false;
  s->derivsCurrent = 0;
  scaled_gh(&z);
  const std::vector<char> fixed = held_by_bounds(s, z.grad.data(), z.x.data(), z.lower.data(), z.upper.data());
  std::vector<int> idx;
  for (int i = 0; i < q; ++i)
    if (!fixed[static_cast<size_t>(i)]) idx.push_back(i);
  const int m = static_cast<int>(idx.size());
  std::vector<double> h(static_cast<size_t>(m) * (m + 1) / 2);
  double largest = 0;
  for (int a = 0; a < m; ++a)
    for (int b = 0; b <= a; ++b) {
      const long i = idx[static_cast<size_t>(a)], j = idx[static_cast<size_t>(b)];
      h[static_cast<size_t>(a) * (a + 1) / 2 + b] = z.hess[static_cast<size_t>(i * (i + 1) / 2 + j)];
      if (a == b) largest = std::max(largest, h[static_cast<size_t>(a) * (a + 1) / 2 + b]);
    }
  const double thr = s->cholTol * largest;
  for (int a = 0; a < m; ++a)
    if (!(zchol(a, h.data(), thr) > thr)) return false;
  return true;
}

}  // namespace

int rmlnrp(RmlState* s) {
  RmlFit& f = *s->fit;
  const int qa = s->nCovParmsAll, q = s->nCovParms;
  for (int i = 0; i < qa; ++i) f.thetaOld[i] = f.theta[i];
  int code = 1;
  if (s->technique == 0 && f.sparseScaleStart) sparse_start_scan(s);
  if (s->technique == 0) {
    // One run of the solver from the fit's point, on scaled copies of the
    // parameters, their bounds, the gradient and the Hessian; the iterations
    // of every run count toward the fit's limit.
    const int firstIteration = s->iteration;
    bool escaped = false;
    // A run goes in stretches of at most kStretch iterations, each from the
    // point the last one reached with the solver's scales taken again
    // there: they come from the Hessian where a stretch starts, and a
    // parameter whose curvature grows by orders of magnitude on the way (a
    // correlation beside a standard deviation that grows from near 0) kept
    // the scale of its start, where the ridge swamped it and the steps crept
    // (a random intercept and slope with TYPE=UNR ran to the iteration limit
    // 4 above the optimum).
    constexpr int kStretch = 10;
    // The objective where a stretch starts (the solver evaluates it there
    // first; this is its value as the fit last saw it).
    auto rmlf_at_start = [](RmlState* st) { return st->fit->evalTheta == st->fit->theta ? st->fit->objective : DBL_MAX; };
    auto run = [&] {
      NewtonControl& c = f.newtonControl;
      const size_t nq = static_cast<size_t>(std::max(q, 0));
      ScaledSolve z;
      int r = 1;
      for (;;) {
        const int remaining = std::max(s->maxIter - (s->iteration - firstIteration), 0);
        c.n = q;
        c.meq = c.mineq = 0;
        c.bounds = 1;
        c.defaults = 0;
        // An absolute criterion (ABSOLUTE) can ask for a step too small for
        // the objective to judge (CONVG=1e-5 ABSOLUTE stalled at the optimum
        // of a REPEATED AR(1) fit with |g| 2.4e-5); the relative criteria
        // are met by then. (Taken always, the steps' evaluations at the
        // rounding of an optimum depended on the data's units.)
        c.roundingSteps = s->absoluteConv ? 1 : 0;
        c.maxiter = std::min(remaining, kStretch);
        c.reeval = 0;
        c.noextra = f.unitSteps ? 1 : 0;
        c.tol = s->cholTol;
        c.ridge0 = f.ridgeStart;
        c.ridgemax = c.ridge0 > 1024 ? c.ridge0 : 1024;
        c.ridgefac = 4;
        c.forigin = objective_origin(s);
        f.activeIndex.assign(static_cast<size_t>(q) + 1, -1);
        f.newtonScratch.assign(static_cast<size_t>(znewrap_scratch_size(&c, true)) + 8, 0.0);
        f.newtonReduced.assign(static_cast<size_t>(q) + 1, 0.0);
        z = ScaledSolve{};
        z.s = s;
        z.d.assign(nq, 1.0);
        z.start();
        NewtonWork w{};
        w.scratch = f.newtonScratch.data();
        w.hess = z.hess.data();
        w.grad = z.grad.data();
        w.reduced = f.newtonReduced.data();
        w.base = z.base.data();
        w.x = z.x.data();
        w.lower = z.lower.data();
        w.upper = z.upper.data();
        w.active = f.activeIndex.data();
        const double before = rmlf_at_start(s);
        r = znewrap(&z, &w, &c, &s->ridgeValue, &scaled_f, &scaled_gh, &scaled_c);
        // A stretch that stopped unconverged (its iterations used, or its
        // steps stalled) while the run has iterations left goes on from its
        // last point (the solver leaves it in z.x), as long as each stretch
        // lowers the objective.
        if (r != 1 || c.maxiter >= remaining || s->fitStopCode != 0 || !(w.f < before)) break;
        z.to_fit();
        f.solverScale.clear();
        f.solverGradient = f.solverHessian = nullptr;
        f.solverX = f.solverLower = f.solverUpper = nullptr;
      }
      // A parameter a rounding's step (in the solver's scaled, unit-free
      // parameters) off its bound stops on it: a variance of a
      // heterogeneous block released from 0 by a step of 1e-16 was no
      // longer at 0 for the search beside it, and the fit stopped above the
      // optimum in some units of the response and not in others.
      // A held parameter keeps its value: its scale is 1, not its size.
      if (z.ready)
        for (size_t i = 0; i < z.x.size(); ++i) {
          if (is_held(s, static_cast<int>(i))) continue;
          if (z.lower[i] != -DBL_MAX && z.x[i] > z.lower[i] && z.x[i] - z.lower[i] <= s->sweepTol) z.x[i] = z.lower[i];
          if (z.upper[i] != DBL_MAX && z.x[i] < z.upper[i] && z.upper[i] - z.x[i] <= s->sweepTol) z.x[i] = z.upper[i];
        }
      z.to_fit();
      if ((r == 0 || r == 4) && s->fitStopCode == 0) polish(s, z);
      // (Only where the final Hessian is not positive definite or a
      // parameter sits on a bound: an interior optimum has no direction of
      // negative curvature, and the search costs a derivative pass.)
      bool onBound = false;
      for (size_t i = 0; i < z.x.size(); ++i)
        onBound = onBound || z.x[i] <= z.lower[i] || z.x[i] >= z.upper[i];
      // A run whose steps stalled with iterations left is stuck as well.
      const bool stalled = r == 1 && s->iteration - firstIteration < s->maxIter;
      escaped = (r == 4 || ((r == 0 || stalled) && onBound)) && s->fitStopCode == 0 && leave_saddle(s, z);
      if (r == 4 && !escaped && s->fitStopCode == 0 && reduced_hessian_positive(s, z)) r = 0;
      f.solverScale.clear();
      // The solver's derivatives die with it (polish may have set them again).
      f.solverGradient = f.solverHessian = nullptr;
      f.solverX = f.solverLower = f.solverUpper = nullptr;
      return r;
    };
    s->inRidgeNewton = 1;
    code = run();
    // A stop on a saddle or on a bound the objective curves down from, on a
    // variance at 0 whose correlations point uphill, or on a factor's
    // leading loading at 0, is left for the better point beside it, a few
    // times at most.
    // (A run whose steps stalled before the iteration limit is given the
    // same chance.)
    auto stuck = [&] { return code == 0 || code == 4 || (code == 1 && s->iteration - firstIteration < s->maxIter); };
    for (int k = 0; k < 5 && stuck() && s->fitStopCode == 0 &&
                    (escaped || leave_zero_variance(s) || leave_zero_loading(s) || leave_flat_range(s));
         ++k)
      code = run();
    if ((code == 0 || code == 4) && s->fitStopCode == 0) extend_shares(s);
    s->derivsCurrent = 0;
    s->inRidgeNewton = 0;
    if (s->fitStopCode != 0) code = s->fitStopCode;
    s->fitUsable = code == 0 || code == 4 ? 1 : 0;
    s->hessianPosDef = code == 3 || code == 4 ? 0 : 1;
    if (s->itPrint && s->iterate) {
      if (s->iteration == 0) rmlc(s);
      close_history(s);
      rmltsta(s, code);
    }
    f.lastCode = code;
    if (code == 4) code = 0;
    s->evalCount = -1;
  } else {
    // No other optimiser serves the covariance parameters: the fit is not
    // made, and the step says so and fails.
    static const char* const kNames[] = {"",       "NONE",   "TRUREG", "NEWRAP", "NRRIDG", "NRLINS", "OLDRAP",
                                         "GAUNEW", "LEVMAR", "DBLDOG", "QUANEW", "DUQUAN", "HYQUAN", "CONGRA",
                                         "NMSIMP", "NMSIM2", "QUADAS", "",       "",       "",       "LICOMP"};
    xpmlog(337, 180, s->technique > 0 && s->technique <= 20 ? kNames[s->technique] : "");
    f.lastCode = code;
  }
  for (int i = 0; i < q; ++i) {
    if (f.theta[i] < f.lowerBound[i]) f.theta[i] = f.lowerBound[i];
    if (f.theta[i] > f.upperBound[i]) f.theta[i] = f.upperBound[i];
  }
  if (s->fitUsable) return code;
  // Without a computable objective there are no estimates to print: the
  // parameters are the start or a trial point.
  if (code == 2) return code;
  // The estimates reached, on their natural scale.
  show_last_iterate(s);
  return code == 0 ? 1 : code;
}

double rmlf(RmlState* s) {
  RmlFit& f = *s->fit;
  restart(s);
  s->fitState = -kObjectivePass;
  s->derivsCurrent = 0;
  do {
    if (s->fitState < 0) rmlload(s);
    rmlseq(s);
  } while (s->fitState != 0 && s->fitState != kConvergenceCheck);
  f.evalTheta = f.theta;
  return f.objective;
}

int rmlgh(RmlState* s) {
  RmlFit& f = *s->fit;
  if (s->derivsCurrent) return 0;
  // The derivative pass reads what the objective pass left (beta, the
  // swept system, the residual variance). The solver can ask for the
  // derivatives at a point other than its last evaluation (after a
  // lengthened step it rejected, or a line search that gave up): that
  // point is evaluated first.
  if (f.evalTheta != f.theta) rmlf(s);
  if (f.objective == DBL_MAX) {
    std::fill(f.hessian.begin(), f.hessian.begin() + f.hessLenAll, 0.0);
    return 0;
  }
  restart(s);
  s->fitState = derivative_start(s);
  while (s->fitState != kNewtonStep && s->fitState != 0) {
    if (s->fitState < 0) rmlload(s);
    rmlseq(s);
  }
  if (s->anyHeld)
    for (int i = 0; i < s->nCovParms; ++i)
      if (f.heldFlags[static_cast<size_t>(i)]) f.hessian[static_cast<size_t>(i) * (i + 1) / 2 + i] = 1.0;
  s->derivsCurrent = 1;
  return 0;
}
