// The profiled -2 log likelihood closing an objective pass, the gradient and
// Hessian from the derivative pieces, MIVQUE0 with the repair of its
// solution, and the default start values of the covariance parameters.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "classlib/zsweepr.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "numeric/zchol.h"
#include "numeric/zeigen2.h"
#include "remla/rmlfit.h"
#include "remla/rmlparms.h"
#include "remla/rmlv.h"
#include "remla/rmlzcentre.h"

namespace {

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

constexpr double kNear1 = 0.9999999999999999;

}  // namespace

const std::vector<char>& rml_x_kept(RmlState* s) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols;
  if (static_cast<int>(f.xKept.size()) == p) return f.xKept;
  f.xKept.assign(static_cast<size_t>(p), '1');
  if (p == 0) return f.xKept;
  std::vector<double> xx(static_cast<size_t>(s->xPackedSize) + 1, 0.0);
  if (s->sparse && s->sparseCross != nullptr && s->sparseInputIndex != nullptr) {
    // The fixed rows of the sparse cross-products (entries right of the
    // diagonal; the fixed columns come first).
    const int32_t* ind = s->sparseInputIndex;
    for (int r = 0; r < p; ++r) {
      xx[static_cast<size_t>(pk(r, r))] = s->sparseCross[r];
      for (int32_t e = ind[r]; e < ind[r + 1]; ++e)
        if (ind[e] < p) xx[static_cast<size_t>(pk(ind[e], r))] = s->sparseCross[e];
    }
  } else if (s->crossTotal != nullptr && s->crossTotalLen >= s->xPackedSize) {
    std::copy(s->crossTotal, s->crossTotal + s->xPackedSize, xx.begin());
  } else {
    return f.xKept;
  }
  std::vector<char> status(static_cast<size_t>(p) + 1, '0');
  std::vector<double> diag(static_cast<size_t>(p) + 1), work(static_cast<size_t>(p) + 1);
  rmlswp(xx.data(), 0, p, p, status.data(), work.data(), diag.data(), s->sweepTol, nullptr, 1);
  std::copy(status.begin(), status.begin() + p, f.xKept.begin());
  return f.xKept;
}

double rml_column_shift(RmlState* s, int j) {
  if (s->responseShift == 0 || j < 0 || j >= s->responseShiftColumns || j >= s->nFixedCols) return 0.0;
  const std::vector<char>& kept = rml_x_kept(s);
  return static_cast<size_t>(j) < kept.size() && kept[static_cast<size_t>(j)] == '0' ? 0.0 : s->responseShift;
}

void rml_zero_aliased(RmlState* s, double* a, int n) {
  const std::vector<char>& kept = rml_x_kept(s);
  for (int j = 0; j < static_cast<int>(kept.size()); ++j)
    if (kept[static_cast<size_t>(j)] == '0')
      for (int i = 0; i < n; ++i) a[pk(i, j)] = 0.0;
}

bool rml_given_residuals(const RmlState* s) { return s->modResGiven != 0; }

int rmll(RmlState* s) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols;
  if (f.logDetSum == DBL_MAX) {
    f.objective = DBL_MAX;
    if (!s->finalPass) return !s->iterate && s->iteration != 0 && s->randomSolutionWanted ? 0 : 1;
  } else {
    f.objective = 0;
  }
  if (s->pOther) rmlpsym("xpx", f.xvyCross.data(), p + 1);
  // (The sparse path's final pass leaves X'V^-1X there itself.)
  if (s->finalPass && !s->sparse) f.xvyFinal = f.xvyCross;
  // The sweep of the fixed-effect system.
  std::vector<double> diag(static_cast<size_t>(p) + 2), work(static_cast<size_t>(p) + 2);
  double logdet = 0;
  int r = 0;
  if (s->sparse) {
    // The sparse equations were factored whole: no system of the fixed
    // effects to sweep; the rank and the residual form are the factor's.
    r = s->nObsUsed - s->residualDf;
  } else if (s->rationalOption) {
    rml_zero_aliased(s, f.xvyCross.data(), p + 1);
    if (p > 0)
      r = zsweepr(f.xvyCross.data(), 0, p - 1, p + 1, s->sweepStatus, diag.data(), work.data(), s->sweepTol, &logdet,
                  "zd0");
  } else {
    s->sweepStatus[p] = '0';
    rml_zero_aliased(s, f.xvyCross.data(), p + 1);
    r = rmlswp(f.xvyCross.data(), 0, p, p + 1, s->sweepStatus, work.data(), diag.data(), s->sweepTol, &logdet, 1);
    if (s->iterate && s->iteration > 0 && std::memcmp(s->sweepStatus, f.xStatusPrev.data(), static_cast<size_t>(p)) != 0) {
      int j = 0;
      while (j < p && s->sweepStatus[j] == f.xStatusPrev[static_cast<size_t>(j)]) ++j;
      const bool nowSingular = f.xStatusPrev[static_cast<size_t>(j)] == '1';
      if (s->inPriorSampling) {
        if (!s->priorRankNoteDone) {
          xpmlog(337, nowSingular ? 178 : 179, j + 1, s->iteration);
          s->priorRankNoteDone = 1;
        }
      } else if (s->itDetails) {
        xpmlog(337, nowSingular ? 182 : 183, j + 1, s->iteration);
      }
      f.objective = DBL_MAX;
      if (!s->finalPass) return 0;
    }
  }
  s->residualDf = s->nObsUsed - r;
  f.nStar = s->method == 0 ? s->residualDf : s->nObsUsed;
  if (s->iteration == 0 || (s->iteration == 1 && s->singleEvaluation)) {
    f.xRank = s->nObsUsed - s->residualDf;
    std::memcpy(f.xStatusPrev.data(), s->sweepStatus, static_cast<size_t>(p));
  }
  const long yRow = static_cast<long>(p) * (p + 1) / 2;
  if (!s->sparse)
    for (int i = 0; i < p; ++i) f.beta[static_cast<size_t>(i)] = f.xvyCross[static_cast<size_t>(yRow + i)];
  if (s->debugTrace) rmlpvd("inv[X'inv(V) X]", f.beta.data(), p);
  if (f.objective < DBL_MAX) {
    // Without REPEATED the subjects' pieces leave out the weights' -sum ln w,
    // whether G is positive definite or not.
    if (s->weightCount != 0 && s->modelKind == 1) f.logDetSum -= s->logWeightSum;
    if (!s->sparse && !rml_given_residuals(s)) f.residQuadSum += f.xvyCross[static_cast<size_t>(yRow + p)];
    if (s->xLogDetInProfile) f.objThird += logdet;
  }
  // The residual variance.
  const int q = s->nCovParms;
  if (s->profileMode == 3) {
    s->sigma2 = f.theta[q];
  } else if (s->profileMode == 1 && (s->iteration > 0 || (!s->iterate && !s->mivqueNeeded))) {
    s->sigma2 = f.theta[q - 1];
  } else {
    s->sigma2 = f.nStar != 0 ? f.residQuadSum / f.nStar : 0.0;
    f.theta[q] = s->sigma2;
  }
  const bool profiled = s->profileMode > 1 || (s->iteration == 0 && (s->iterate || s->mivqueNeeded));
  // Profiled at the start of an unprofiled fit, sigma2 multiplies the start's
  // R, whose variances are in the response's units already: it is a ratio.
  const double sigma2Floor = s->profileMode > 1 ? rml_sigma2_floor(s) : s->pdTol;
  if (profiled && s->sigma2 < sigma2Floor && f.objective < DBL_MAX) {
    if ((s->itDetails || !s->inRidgeNewton) && s->iteration != s->smallSigmaIter) {
      xpmlog(337, 181, s->iteration);
      s->smallSigmaIter = s->iteration;
    }
    f.objective = DBL_MAX;
    if (!s->finalPass) return 0;
  }
  if (f.objective < DBL_MAX) {
    if (s->profileMode == 3)
      f.objective = f.nStar * std::log(s->sigma2) + f.logDetSum + f.residQuadSum / s->sigma2 + f.objThird;
    else if (profiled)
      f.objective = f.nStar * std::log(s->sigma2) + f.logDetSum + f.nStar + f.objThird;
    else
      f.objective = f.logDetSum + f.residQuadSum + f.objThird;
  } else if (s->finalPass) {
    f.objective = -DBL_MAX;
  }
  if (s->debugTrace) xpslog(" nstar = %d", f.nStar);
  if (s->plik) {
    xpslog(" ");
    xpslog(" iteration = %d ", s->iteration);
    rmlpvd(" theta", f.theta.data(), profiled ? q + 1 : q);
    xpslog(" p1 = %16.12f ", f.logDetSum);
    xpslog(" p2 = %16.12f ", f.residQuadSum);
    xpslog(" p3 = %16.12f", f.objThird);
    xpslog(" sigma2 = %16.12f ", s->sigma2);
    rmlpvd(" beta", f.beta.data(), p);
    xpslog(" objective = %16.12f", f.objective);
    xpslog(" old objective = %16.12f ", f.prevObjective);
    xpslog(" diff = %16.12f", f.objective - f.prevObjective);
  }
  if (s->itPrint && s->iterate) {
    f.historyRow[1] += 1;
    ++s->evalCount;
    if (s->evalCount > s->maxFunc) {
      s->fitStopCode = -2;
      return 1;
    }
  }
  return 0;
}

int rmld(RmlState* s) {
  RmlFit& f = *s->fit;
  const int q = s->nCovParms;
  const bool profiled = s->profileMode > 1;
  const double sc = profiled && f.theta[q] != 0 ? 1.0 / f.theta[q] : 0.0;
  if (s->pder) {
    xpslog("Analytic Derivatives:");
    rmlpvd("grad1", f.grad1.data(), q);
    rmlpvd("grad2", f.grad2.data(), q);
    if (s->xLogDetInProfile) rmlpvd("grad3", f.grad3.data(), q);
    rmlpsym("hess1", f.hess1.data(), q);
    rmlpsym("hess2", f.hess2.data(), q);
    if (s->xLogDetInProfile) rmlpsym("hess3", f.hess3.data(), q);
  }
  double* h = f.hessian.data();
  // With the residual variance as an extra parameter the Hessian has one
  // more row and the gradient row follows it.
  double* g = s->profileMode == 3 ? h + static_cast<long>(q + 1) * (q + 2) / 2 : f.gradient;
  const int hl = f.hessLen;
  if (s->derivStorage)
    for (int i = 0; i < q; ++i) g[i] = f.grad1[i] + (profiled ? sc : 1.0) * f.grad2[i];
  if (s->hessianWanted) {
    for (int i = 0; i < hl; ++i) {
      if (s->scoring) {
        h[i] = -f.hess1[i];
        if (s->xLogDetInProfile) h[i] += s->scoringExpected ? -f.hess3[i] : f.hess3[i];
      } else {
        h[i] = f.hess1[i] + (profiled ? sc : 1.0) * f.hess2[i];
        if (s->xLogDetInProfile) h[i] += f.hess3[i];
      }
    }
    if (s->anyHeld)
      for (int i = 0; i < q; ++i)
        if (f.heldFlags[static_cast<size_t>(i)]) h[pk(i, i)] = 1.0;
  }
  if (s->xLogDetInProfile && s->derivStorage)
    for (int i = 0; i < q; ++i) g[i] += f.grad3[i];
  if (s->profileMode == 3) {
    // Row q of the Hessian and element q of the gradient: the residual variance.
    double* row = h + static_cast<long>(q) * (q + 1) / 2;
    double* g2 = g;
    if (s->anyHeld && f.heldFlags[static_cast<size_t>(q)]) {
      g2[q] = 0;
      for (int j = 0; j < q; ++j) row[j] = 0;
      row[q] = 1;
    } else {
      const double a = sc * f.residQuadSum;
      g2[q] = (f.nStar - a) * sc;
      if (s->scoring) {
        for (int j = 0; j < q; ++j)
          row[j] = sc * f.grad1[j] + (s->scoringExpected ? sc * f.grad3[j] : 0.0);
        row[q] = f.nStar * sc * sc;
        if (s->scoringExpected && s->method != 0) row[q] -= 2 * sc * sc * f.xRank;
      } else {
        for (int j = 0; j < q; ++j) row[j] = -sc * sc * f.grad2[j];
        row[q] = (2 * a - f.nStar) * sc * sc;
      }
    }
  } else {
    g[q] = 0;
  }
  if (s->profileMode == 2 && s->hessianWanted && f.nStar != 0) {
    const double w = -sc * sc / f.nStar;
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) h[pk(i, j)] += w * f.grad2[i] * f.grad2[j];
  }
  if (s->pder) rmlpsym("Hessian|Gradient", h, q + 1);
  if (s->pder && s->pnumder) rml_pnumder_difference(s, h, q);
  return 0;
}

int chodect2(int n, const double* d, const double* e, double* out1, double* out2, double scale) {
  const double tol = 1.053671212772351E-8 * scale;
  if (n <= 0) return 0;
  if (d[0] <= tol) return 1;
  out1[0] = 1 / std::sqrt(d[0]);
  out2[0] = 0;
  for (int k = 1; k < n; ++k) {
    const double c = out1[k - 1] * e[k];
    const double p = d[k] - c * c;
    if (p <= tol) return 1;
    out1[k] = 1 / std::sqrt(p);
    out2[k] = c;
  }
  return 0;
}

double ridgit(RmlState* s, const RmlCovBlock* b, double start, int debug, double* relative) {
  const int n = b->dimension;
  if (relative != nullptr) *relative = 0;
  if (n <= 0) return 0;
  std::vector<double> a(static_cast<size_t>(n) * (n + 1) / 2), work(4 * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) a[static_cast<size_t>(pk(i, j))] = rmlv(s, b, i, j, i, j, 0, 1);
  // The pivot tolerance and the first ridge are relative to the block's
  // largest diagonal (a block of variances in any units), to the size of a
  // variance in the parameters' units when no diagonal is positive (1 for
  // ratios to a profiled residual variance: the data's variance scale made
  // the ridge of an HF G whose diagonal MIVQUE0 left negative 1e12 times
  // too large with y times 1e6).
  double largest = 0;
  for (int i = 0; i < n; ++i) largest = std::max(largest, a[static_cast<size_t>(pk(i, i))]);
  const double scale = largest > 0 ? largest : rml_parameter_variance_scale(s);
  ztred3(n, a.data(), work.data());
  double* d = work.data();
  const double* e = work.data() + n;
  std::vector<double> o1(static_cast<size_t>(n)), o2(static_cast<size_t>(n));
  if (chodect2(n, d, e, o1.data(), o2.data(), scale) == 0) return 0;
  double total = 0, r = start * scale / 4;
  do {
    r *= 4;
    for (int i = 0; i < n; ++i) d[i] += r;
    total += r;
  } while (chodect2(n, d, e, o1.data(), o2.data(), scale) != 0 && r < DBL_MAX / 2);
  total *= 1.05;
  if (debug) xpslog("\nRidge value is %12.85f\n", total);
  if (relative != nullptr) *relative = total / scale;
  return total;
}

namespace {

// The ridge of a UN block judged on its correlations: the factor r such that
// the block with each diagonal element times 1 + r passes the pivot test of
// ridgit on the matrix scaled to a unit diagonal. A block whose rows are in
// different units (an intercept's variance beside a slope's, whose covariate
// may be in years or days) is then repaired alike in any of them; ridgit's
// one number added to every diagonal element is too small for one row and
// too large for another. Its diagonal goes into diag; -1 when a diagonal
// element is not positive (the caller then takes ridgit's ridge).
double ridgit_correlation(RmlState* s, const RmlCovBlock* b, double start, int debug, std::vector<double>& diag) {
  const int n = b->dimension;
  if (n <= 0) return 0;
  std::vector<double> a(static_cast<size_t>(n) * (n + 1) / 2), work(4 * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) a[static_cast<size_t>(pk(i, j))] = rmlv(s, b, i, j, i, j, 0, 1);
  diag.assign(static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    const double v = a[static_cast<size_t>(pk(i, i))];
    if (!(v > 0) || !std::isfinite(v)) return -1;
    diag[static_cast<size_t>(i)] = v;
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      a[static_cast<size_t>(pk(i, j))] /= std::sqrt(diag[static_cast<size_t>(i)]) * std::sqrt(diag[static_cast<size_t>(j)]);
  ztred3(n, a.data(), work.data());
  double* d = work.data();
  const double* e = work.data() + n;
  std::vector<double> o1(static_cast<size_t>(n)), o2(static_cast<size_t>(n));
  if (chodect2(n, d, e, o1.data(), o2.data(), 1.0) == 0) return 0;
  double total = 0, r = start / 4;
  do {
    r *= 4;
    for (int i = 0; i < n; ++i) d[i] += r;
    total += r;
  } while (chodect2(n, d, e, o1.data(), o2.data(), 1.0) != 0 && r < DBL_MAX / 2);
  total *= 1.05;
  if (debug) xpslog("\nRidge value is %12.85f\n", total);
  return total;
}

}  // namespace

void rmlrps(RmlState* s) {
  RmlFit& f = *s->fit;
  const double tol = s->pdTol;
  auto clamp1 = [](double& v) {
    if (v >= 1) v = 0.9;
    if (v <= -1) v = -0.9;
  };
  for (int bi = 0; bi < s->blockCount; ++bi) {
    RmlCovBlock* b = &s->covBlocks[bi];
    if (s->gdataSet != nullptr && !b->rSide) continue;
    if (b->parameterCount == 0) continue;
    // With a profiled residual variance the parameters are ratios to it
    // (MIVQUE0's solution divided by its residual variance): a variance is
    // then of size 1, and the residual variance itself is 1 in their units.
    const bool ratios = s->profileMode > 1;
    const double sigma2 = ratios ? 1.0 : s->sigma2;
    const double F = s->sigma2 > rml_sigma2_floor(s) && b->rSide && s->iterate ? sigma2 : 0.0;
    double* th = f.theta.data() + b->firstParameter;
    const int h = b->ownVariance ? 1 : 0, d = b->dimension, P = b->parameterCount;
    // A variance is small relative to the data's variance scale (1 for a
    // ratio); other parameters (ranges, exponents) against the tolerance
    // itself.
    auto small = [&](double v) { return v < tol; };
    auto smallVariance = [&](double v) { return v < tol * (ratios ? 1.0 : rml_variance_scale(s)); };
    auto variance_floor = [&]() { return F != 0 ? F : (s->sigma2 > 0 ? sigma2 : 1.0); };
    // MIVQUE0's pass had every variance at its start, the data's variance
    // scale (1 for ratios): its solution for a correlation parameter of a
    // heterogeneous block is a covariance in units of that scale, which
    // becomes a correlation times it over the variances' geometric mean.
    const double passVariance = ratios ? 1.0 : rml_variance_scale(s);
    // A G block whose slopes' columns are taken about a centre: a slope's
    // variance is in units of 1 over its column's size squared (a slope in
    // years times 1e8 has variances near 1e-16 of the intercept's), and is
    // small, or floored, in them.
    const std::vector<double> zsize = rml_zcentre_sizes(s, bi);
    auto slopeUnit = [&](int i) {
      const double z = static_cast<size_t>(i) < zsize.size() ? zsize[static_cast<size_t>(i)] : 1.0;
      return 1 / (z * z);
    };
    // A correlation of G read from a covariance of MIVQUE0's solution is
    // clamped just inside the unit interval, not at 0.9, and the ridge below
    // shrinks it as far as G needs: the intercept and slope of a slope in
    // years correlate near -1 (at -0.9 the start's variance at the years'
    // mean was hundreds of times the optimum's).
    auto clamp_correlation = [&](double& v) {
      if (b->rSide) return clamp1(v);
      constexpr double kNear = 1 - 1e-6;
      v = std::clamp(v, -kNear, kNear);
    };
    switch (b->type) {
      case kCovVC:
        if (smallVariance(th[0])) th[0] = F;
        break;
      case kCovCS:
        if (h && smallVariance(th[0])) th[0] = F, th[1] = 0;
        break;
      case kCovUN: {
        std::vector<double> diag;
        const double rc = ridgit_correlation(s, b, 1e-8, s->pder, diag);
        if (rc > 0) {
          for (int i = 0; i < d; ++i) th[pk(i, i)] += rc * diag[static_cast<size_t>(i)];
        } else if (rc < 0) {
          const double r = ridgit(s, b, 1e-8, s->pder);
          if (r != 0)
            for (int i = 0; i < d; ++i) th[pk(i, i)] += r;
        }
        break;
      }
      case kCovAR:
      case kCovSP: {
        const int kind = b->type == kCovSP ? b->order : 0;
        if (h && smallVariance(th[0])) {
          th[0] = F;
          const bool zeroOthers = b->type == kCovAR || kind == kSpPow || kind == kSpPowa;
          for (int i = 1; i < P; ++i) th[i] = zeroOthers ? 0.0 : (i == 1 ? 1.0 : th[i]);
          break;
        }
        double& rho = th[h];
        // The starts of the spatial parameters are in the units of the
        // block's distances (u, a quarter of the largest extent of its
        // coordinates within a subject; u_k of coordinate k alone): a range
        // starts at u (2u for SP(SPH), whose correlation ends at the range:
        // one below the nearest distance correlates nothing), a correlation
        // per unit of distance at 0.9^(1/u)
        // and the slope of SP(LIN) at 0.1/u. Fixed numbers made the fit
        // depend on the coordinates' units: at 30 times the spacing the
        // range of SP(EXP) started and stayed at 1, where the correlations
        // of neighbours are e^-30.
        const bool sp = b->type == kCovSP;
        const double u = sp ? rml_sp_unit(s, bi, -1) : 1.0;
        auto unit = [&](int k) { return sp ? rml_sp_unit(s, bi, k) : 1.0; };
        // SP(EXPA)'s first theta starts at 0.1 in the units of its
        // coordinate (below).
        const bool defaultStart = s->gAbsent && sp && rho == 0 && s->iterate;
        const bool expaFirst = defaultStart && kind == kSpExpa;
        if (defaultStart) {
          if (kind == kSpPow) rho = std::pow(0.9, 1 / u);
          else if (kind == kSpPowa) rho = std::pow(0.9, 1 / unit(0));
          else if (kind == kSpSph) rho = 2 * u;
          else if (kind == kSpExp || kind == kSpGau) rho = u;
          else if (kind == kSpLin) rho = 0.1 / u;
          else if (kind != kSpExpa) rho = 0.1;
        }
        if (b->type == kCovAR || kind == kSpPow || kind == kSpPowa) {
          clamp1(rho);
          if (kind == kSpPowa)
            for (int i = h + 1; i < P; ++i) th[i] = std::pow(std::fabs(rho), unit(0) / unit(i - h)) * (rho < 0 ? -1 : 1);
        } else if (kind == kSpExpa) {
          // exp(-sum theta_k |D_k|^p_k): theta_k is in units of 1 / u_k^p_k.
          const int c = b->coordinates;
          for (int i = 0; i < c && h + c + i < P; ++i)
            if (small(th[h + c + i]) || th[h + c + i] > 2) th[h + c + i] = 1;
          for (int i = 0; i < c && h + i < P; ++i) {
            const double pk = h + c + i < P ? th[h + c + i] : 1.0, one = std::pow(unit(i), -pk);
            if (i == 0 && expaFirst)
              th[h] = 0.1 * one;
            else if (th[h + i] < tol * one || th[h + i] > 5 * one)
              th[h + i] = one;
          }
        } else {
          // A range (SPH, EXP, GAU) is in units of u, the slope of SP(LIN) in
          // units of 1/u; SP(LINL) works on the logarithm of the distance.
          const double one = kind == kSpLin ? 1 / u : (kind == kSpLinl || kind == kSpLinp ? 1.0 : u);
          if (rho < tol * one) rho = one;
        }
        break;
      }
      case kCovARH:
      case kCovCSH:
      case kCovTOEPH: {
        double logSum = 0;
        int kept = 0;
        for (int i = 0; i < d; ++i) {
          if (smallVariance(th[i] / slopeUnit(i))) {
            th[i] = variance_floor() * slopeUnit(i);
          } else {
            logSum += std::log(th[i]);
            ++kept;
          }
        }
        const double gm = kept > 0 ? std::exp(logSum / kept) : 1.0;
        const int nc = b->type == kCovTOEPH ? P - d : 1;
        for (int i = 0; i < nc; ++i) {
          th[d + i] *= passVariance / gm;
          clamp_correlation(th[d + i]);
        }
        // The correlations shrink by the ridge relative to the variances (the
        // ridge itself, in their units, shrank them to nothing in large units
        // and not at all in small ones, where R stayed indefinite).
        // The shrinking is repeated until the block is positive definite:
        // once, a ridge relative to the largest variance left a TOEPH R of
        // unequal variances indefinite, and the fit had no likelihood at its
        // start.
        if (b->type == kCovTOEPH || !b->rSide)
          for (int pass = 0; pass < 50; ++pass) {
            double r = 0;
            ridgit(s, b, 1e-8, s->pder, &r);
            if (r == 0) break;
            for (int i = 0; i < nc; ++i) th[d + i] *= 1 / (1 + r);
          }
        break;
      }
      case kCovTOEP: {
        const double r = ridgit(s, b, 1e-8, s->pder);
        if (r != 0) {
          if (h)
            th[0] += r;
          else
            for (int i = 0; i < P; ++i) th[i] *= 1 / (1 + r);
        }
        break;
      }
      case kCovLocalAdd: {
        // The parameter multiplies its variable's values: the clamp holds
        // its term in the diagonal, parameter times value, within 0.9 / k
        // of the residual's, judged at the variable's largest magnitude (a
        // clamp on the parameter itself moved with the variable's units).
        const int k = s->localAddModel != nullptr ? std::max(1, s->localAddModel->n_columns) : 1;
        const double size = b->valueSize > 0 ? b->valueSize : 1.0;
        th[0] = std::clamp(th[0], -0.9 / (k * size), 0.9 / (k * size));
        break;
      }
      case kCovLocalExp:
        if (h && smallVariance(th[0])) th[0] = F;
        break;
      case kCovPOM:
        if (h && smallVariance(th[0]))
          th[0] = F, th[1] = 0;
        else
          th[h] = std::clamp(th[h], -2.0, 2.0);
        break;
      case kCovLocalQuad:
        if (h && smallVariance(th[0])) {
          th[0] = F;
          for (int i = 1; i <= d && i < P; ++i) th[i] = 0;
        }
        break;
      case kCovARMA:
        if (h && smallVariance(th[0])) {
          th[0] = F;
          for (int i = 1; i < P; ++i) th[i] = 0;
        } else {
          clamp1(th[h]);
          clamp1(th[h + 1]);
          const double r = ridgit(s, b, 1e-8, s->pder);
          if (r != 0) th[h + 1] = r > 1 ? th[h + 1] / (1 + r) : th[h + 1] / 2;
        }
        break;
      case kCovHF: {
        const double r = ridgit(s, b, 1e-8, s->pder);
        if (r != 0 && d > 0) {
          double sum = 0;
          for (int i = 0; i < d; ++i) sum += (th[i] += 4 * r);
          th[d] = d > 1 ? sum / (2.0 * d - 2) : th[d];
        }
        break;
      }
      case kCovANTE:
        for (int i = 0; i < d; ++i)
          if (smallVariance(th[i])) th[i] = F;
        for (int k = 0; k + 1 < d; ++k) {
          if (th[k] != 0 && th[k + 1] != 0) th[d + k] *= passVariance / std::sqrt(th[k] * th[k + 1]);
          clamp1(th[d + k]);
        }
        break;
      case kCovUNR: {
        // As for the heterogeneous blocks above, each correlation's solution
        // is a covariance in units of the pass's variance (at 1e-3 times the
        // response the start's correlations were near 6e4, R was not
        // positive definite and no fit was made).
        for (int i = 0; i < d; ++i)
          if (smallVariance(th[i] / slopeUnit(i))) th[i] = variance_floor() * slopeUnit(i);
        for (int i = 1; i < d; ++i)
          for (int j = 0; j < i; ++j) {
            double& c = th[d + i * (i - 1) / 2 + j];
            const double v = std::sqrt(std::fabs(th[i] * th[j]));
            if (v != 0) c *= passVariance / v;
            clamp_correlation(c);
          }
        for (int pass = 0; pass < 50; ++pass) {
          double r = 0;
          ridgit(s, b, 1e-8, s->pder, &r);
          if (r == 0) break;
          for (int i = d; i < P; ++i) th[i] *= 1 / (1 + r);
        }
        break;
      }
      default:
        // LIN keeps its values.
        rml_repair_block(s, b, th, F);
        break;
    }
  }
}

int rmlmvq(RmlState* s) {
  RmlFit& f = *s->fit;
  const int q = s->nCovParms;
  f.nStar = s->method == 0 ? s->residualDf : s->nObsUsed;
  if (s->pder) {
    xpslog("Analytic Derivatives");
    rmlpvd("grad1", f.grad1.data(), q);
    rmlpvd("grad2", f.grad2.data(), q);
    if (s->xLogDetInProfile) rmlpvd("grad3", f.grad3.data(), q);
    rmlpsym("hess1", f.hess1.data(), q);
    rmlpsym("hess2", f.hess2.data(), q);
    if (s->xLogDetInProfile) rmlpsym("hess3", f.hess3.data(), q);
  }
  const bool profiled = s->profileMode > 1;
  const int n = profiled ? q + 1 : q;  // unknowns
  double* a = f.hessian.data();
  std::fill(a, a + static_cast<long>(n + 1) * (n + 2) / 2, 0.0);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j <= i; ++j)
      a[pk(i, j)] = -f.hess1[static_cast<size_t>(pk(i, j))] - (s->xLogDetInProfile ? f.hess3[static_cast<size_t>(pk(i, j))] : 0.0);
  if (profiled) {
    for (int j = 0; j < q; ++j) a[pk(q, j)] = f.grad1[j] + (s->xLogDetInProfile ? f.grad3[j] : 0.0);
    a[pk(q, q)] = f.nStar;
  }
  for (int j = 0; j < q; ++j) a[pk(n, j)] = -f.grad2[j];
  if (profiled) a[pk(n, q)] = f.residQuadSum;
  a[pk(n, n)] = 0;
  if (s->pder) rmlpsym("MIVQUE0 Equations", a, n + 1);
  if (s->skipMivqueSolve) {
    s->mivqueNeeded = 0;
    s->gAbsent = 0;
    return 0;
  }
  std::vector<double> diag(static_cast<size_t>(n) + 2), work(static_cast<size_t>(n) + 2);
  if (n > 0) zsweepr(a, 0, n - 1, n + 1, f.thetaStatus.data(), diag.data(), work.data(), s->sweepTol, nullptr, "zd0");
  if (s->pder) rmlpsym("MIVQUE0 Solution", a, n + 1);
  for (int i = 0; i < s->nCovParmsAll; ++i) f.thetaOld[i] = f.theta[i];
  for (int i = 0; i < n; ++i) f.theta[i] = a[pk(n, i)];
  // The residual variance of the MIVQUE0 pass itself (the random effects
  // left out): the start of the residual variance when MIVQUE0's own is not
  // positive, in the response's units (a fixed 1 made every ratio to it
  // depend on them).
  double passSigma2 = f.nStar > 0 && f.residQuadSum > 0 ? f.residQuadSum / f.nStar : 1.0;
  // Unprofiled, the pass's R had the default start, the data's variance
  // scale (see rmlset).
  if (s->profileMode <= 1) passSigma2 *= rml_variance_scale(s);
  s->sigma2 = s->profileMode == 1 ? f.theta[q - 1] : f.theta[q];
  if (s->profileMode != 0 && s->sigma2 < rml_sigma2_floor(s)) {
    s->sigma2 = s->iterate ? passSigma2 : rml_sigma2_floor(s);
    f.theta[s->profileMode == 1 ? q - 1 : q] = s->sigma2;
  }
  if (profiled && s->sigma2 >= rml_sigma2_floor(s))
    for (int i = 0; i < q; ++i) f.theta[i] /= s->sigma2;
  if (!s->noBound) rmlrps(s);
  for (int i = 0; i < n; ++i) f.theta[i] = std::clamp(f.theta[i], f.lowerBound[i], f.upperBound[i]);
  s->mivqueNeeded = 0;
  s->gAbsent = 0;
  if (s->mivque0 && !s->iterate && s->profileMode == 2) s->profileMode = 3;
  if (s->convCriterion != 0) f.prevObjective = 1e15;
  return 0;
}

int ThetaInit(const RmlCovBlock* b, double* theta) {
  double* th = theta + b->firstParameter;
  const int d = b->dimension, q = b->order, h = b->ownVariance ? 1 : 0, P = b->parameterCount;
  switch (b->type) {
    case kCovVC:
      th[0] = 1;
      break;
    case kCovCS:
      if (h) th[0] = 1;
      th[h] = 0;
      break;
    case kCovUN:
      for (int i = 0; i < d; ++i)
        if (pk(i, i) < P) th[pk(i, i)] = 1;
      break;
    case kCovAR:
    case kCovSP:
    case kCovARMA:
      if (h) th[0] = 1;
      break;
    case kCovARH:
    case kCovCSH:
      for (int i = 0; i < d; ++i) th[i] = 1;
      th[d] = 0;
      break;
    case kCovTOEP:
      for (int i = 0; i < std::min(d, q) + h - 1 && i < P; ++i) th[i] = 0;
      if (h) th[0] = 1;
      break;
    case kCovLocalAdd:
      th[0] = 0;
      break;
    case kCovLocalExp:
    case kCovLocalQuad:
      for (int i = 0; i < h + d && i < P; ++i) th[i] = 0;
      if (h) th[0] = 1;
      break;
    case kCovPOM:
      th[h] = 0;
      if (h) th[0] = 1;
      break;
    case kCovFA:
      for (int i = 0; i < P; ++i) th[i] = 0;
      if (b->faDiagonal == 0) {
        for (int i = 0; i < q && pk(i, i) < P; ++i) th[pk(i, i)] = 1;
      } else {
        for (int i = 0; i < b->faDiagonal && i < P; ++i) th[i] = 1;
      }
      break;
    case kCovLIN:
      for (int i = 0; i < q && i < P; ++i) th[i] = 1;
      break;
    case kCovHF:
      for (int i = 0; i <= d && i < P; ++i) th[i] = 1;
      break;
    case kCovTOEPH:
      for (int i = 0; i < d; ++i) th[i] = 1;
      for (int i = 0; i < std::min(d, q) - 1 && d + i < P; ++i) th[d + i] = 0;
      break;
    case kCovARMAH:
      for (int i = 0; i < d; ++i) th[i] = 1;
      th[d] = th[d + 1] = 0;
      break;
    case kCovANTE:
      for (int i = 0; i < d; ++i) th[i] = 1;
      for (int i = 0; i + 1 < d; ++i) th[d + i] = 0;
      break;
    case kCovUNR:
      for (int i = 0; i < d; ++i) th[i] = 1;
      for (int i = d; i < P; ++i) th[i] = 0;
      break;
    case kCovUNAR:
    case kCovUNCS:
    case kCovUNUN: {
      const int m1 = b->firstDimension;
      for (int i = 0; i < m1; ++i) th[pk(i, i)] = 1;
      if (b->type == kCovUNUN)
        for (int i = 0; i < b->secondDimension; ++i) th[m1 * (m1 + 1) / 2 + pk(i, i)] = 1;
      break;
    }
    default:
      break;
  }
  return 0;
}

int rmlset(RmlState* s) {
  RmlFit& f = *s->fit;
  const int q = s->nCovParms;
  for (int i = 0; i < q; ++i) f.theta[i] = 0;
  f.theta[q] = 1;
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    if (b.type == kCovSP && b.order == kSpExpa)
      for (int i = 0; i < b.coordinates; ++i)
        f.theta[b.firstParameter + (b.ownVariance ? 1 : 0) + i] = 141.956542578678 / (b.coordinates + 1);
  }
  if (s->sparse) {
    for (int i = 0; i < q; ++i) f.theta[i] = 0.001;
    f.sparseScaleStart = s->profileMode > 1;
  }
  if (s->profileMode > 1) return 0;
  const int groups = s->repeatedGroups != nullptr && s->repeatedGroups->count > 0 ? s->repeatedGroups->count : 1;
  for (int g = 0; g < groups; ++g) {
    const int effect = s->repeatedGroups != nullptr && s->repeatedGroups->count > 0 ? s->repeatedGroups->effectIndex[g] : -1;
    const RmlCovBlock* found = nullptr;
    for (int bi = 0; bi < s->blockCount && found == nullptr; ++bi) {
      const RmlCovBlock& b = s->covBlocks[bi];
      if (b.rSide && b.groupEffect == effect &&
          (b.residualEffect || b.dimension >= s->maxSubjectUsable || bi == s->blockCount - 1))
        found = &b;
    }
    if (found == nullptr) continue;
    ThetaInit(found, f.theta.data());
    if (found->type >= kCovLocalAdd && found->type <= kCovLocalQuad) continue;
    for (int bi = 0; bi < s->blockCount; ++bi) {
      const RmlCovBlock& b = s->covBlocks[bi];
      if (b.rSide && b.groupEffect == effect && b.effectCount > 0 && found->effectCount > 0 &&
          b.effects[0] == found->effects[0])
        ThetaInit(&b, f.theta.data());
    }
  }
  // The starts are in units of 1: the variances start at the data's variance
  // scale (a standard deviation's parameters at its root), so that a fit in
  // other units starts from the same point in them.
  const double v = rml_variance_scale(s);
  std::vector<int32_t> codes(static_cast<size_t>(s->nCovParmsAll) + 1, 1);
  rml_scale_codes(s, codes.data(), codes.size());
  for (int i = 0; i < q; ++i) {
    const int32_t c = codes[static_cast<size_t>(i)];
    if (c == 1) f.theta[i] *= v;
    else if (c == 2) f.theta[i] *= std::sqrt(v);
  }
  return 0;
}

int ThetaBound(RmlState* s) {
  RmlFit& f = *s->fit;
  const int qa = s->nCovParmsAll;
  for (int i = 0; i < qa; ++i) {
    f.upperBound[i] = DBL_MAX;
    f.lowerBound[i] = s->sparse ? 1e-4 : (s->noBound ? -DBL_MAX : 0.0);
  }
  f.lowerBound[s->nCovParms] = rml_sigma2_floor(s);
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    const int P = b.parameterCount;
    if (P == 0) continue;
    const int fp = b.firstParameter, h = b.ownVariance ? 1 : 0, n = b.dimension, band = b.order;
    auto corr = [&](int i) {
      f.lowerBound[i] = -kNear1;
      f.upperBound[i] = kNear1;
    };
    auto freeb = [&](int i) { f.lowerBound[i] = -DBL_MAX; };
    switch (b.type) {
      case kCovCS:
        freeb(fp + h);
        break;
      case kCovUN:
        if (!s->noBound)
          for (int i = 0; i < n; ++i)
            for (int j = 0; j < i; ++j) {
              const int k = fp + i * (i + 1) / 2 + j;
              if (k >= fp + P) continue;
              if (i - j < band)
                freeb(k);
              else
                f.lowerBound[k] = f.upperBound[k] = 0;
            }
        break;
      case kCovAR:
      case kCovSP: {
        const int kind = b.type == kCovSP ? b.order : 0;
        if (b.type == kCovAR || kind == kSpPow || kind == kSpPowa) {
          corr(fp + h);
        } else {
          f.lowerBound[fp + h] = 0;
          f.upperBound[fp + h] = DBL_MAX;
        }
        if (kind == kSpPowa)
          for (int i = fp + h + 1; i < fp + P; ++i) f.lowerBound[i] = f.lowerBound[fp + h], f.upperBound[i] = f.upperBound[fp + h];
        if (kind == kSpExpa)
          for (int i = fp + h + 1; i < fp + P; ++i) f.lowerBound[i] = 0;
        break;
      }
      case kCovARH:
      case kCovCSH:
        corr(fp + n);
        break;
      case kCovTOEP:
        for (int i = fp + h; i < fp + P; ++i) {
          if (h)
            freeb(i);
          else
            corr(i);
        }
        break;
      case kCovLocalAdd:
      case kCovLocalExp:
      case kCovLocalQuad:
        for (int i = fp + h; i < fp + P; ++i) freeb(i);
        break;
      case kCovPOM:
        freeb(fp + h);
        break;
      case kCovARMA:
        corr(fp + h);
        corr(fp + h + 1);
        break;
      case kCovFA: {
        const int start = fp + b.faDiagonal;
        int k = start;
        for (int i = 0; i < band && k < fp + P; ++i)
          for (int j = 0; j <= i && k < fp + P; ++j, ++k)
            if (j != i) freeb(k);
        for (; k < fp + P; ++k) freeb(k);
        break;
      }
      case kCovLIN:
        for (int i = fp; i < fp + band && i < fp + P; ++i) freeb(i);
        break;
      case kCovTOEPH:
      case kCovUNR:
        for (int i = fp + n; i < fp + P; ++i) corr(i);
        break;
      case kCovARMAH:
        // GAMMA is the correlation at lag 1: inside (-1, 1) like RHO.
        corr(fp + n);
        corr(fp + n + 1);
        break;
      case kCovANTE:
        for (int i = fp + n; i <= fp + 2 * n - 2; ++i) corr(i);
        break;
      case kCovUNAR:
      case kCovUNCS:
      case kCovUNUN:
        if (!s->noBound) {
          const int m1 = b.firstDimension, m2 = b.secondDimension;
          for (int i = 0; i < m1; ++i)
            for (int j = 0; j < i; ++j) freeb(fp + i * (i + 1) / 2 + j);
          const int second = fp + m1 * (m1 + 1) / 2;
          if (b.type == kCovUNUN) {
            for (int i = 0; i < m2; ++i)
              for (int j = 0; j < i; ++j) freeb(second + i * (i + 1) / 2 + j);
          } else {
            corr(second);
          }
        }
        break;
      default:
        break;
    }
  }
  for (int i = 0; i < qa; ++i) {
    if (s->lowerBValues != nullptr && i < s->lowerBCount && !qor_is_missing(s->lowerBValues[i]))
      f.lowerBound[i] = s->lowerBValues[i];
    if (s->upperBValues != nullptr && i < s->upperBCount && !qor_is_missing(s->upperBValues[i]))
      f.upperBound[i] = s->upperBValues[i];
  }
  if (s->lowerBCount > 0 || s->upperBCount > 0)
    for (int i = 0; i < qa; ++i)
      if (f.lowerBound[i] > f.upperBound[i]) {
        xpmlog(337, 170);
        xexit(kExitSetup, 0);
      }
  // With the residual variance profiled out the fit's parameters are
  // ratios to it: HOLD= keeps, and LOWERB= and UPPERB= bound, the ratios
  // (a CS held at the PARMS value 1 with a residual variance of 2 is the
  // ratio 0.5, times the residual variance the fit estimates).
  if (s->parmsHoldOrBounds && s->profileMode > 1 && s->nCovParms > 0) xpmlog(337, 171);
  return 0;
}
