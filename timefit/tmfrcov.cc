// The covariance step after the fit: the Hessian of the negative
// log-likelihood swept on the free parameters into their covariance, the
// convergence status from the solver's code and the relative Hessian
// criterion g'H^-1 g / |log-likelihood| (the ConvergenceStatus table and
// the status text), the score statistics of the parameters held fixed, the
// standard errors and the Wald limits (on the log scale for the TIMEFIT
// scale).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zpacksym.h"
#include "numeric/zprobit.h"
#include "numeric/zreltol.h"
#include "timefit/tmfint.h"

namespace {

constexpr double kEps16 = 1.110223024625157e-16;

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

double getstat(const TmfProc* proc, const double* g, const double* c, int i) {
  const double cii = c[pk(i, i)];
  return cii > 0 ? g[i] / std::sqrt(cii) : proc->missingValue;
}

void status_table(TmfProc* proc, int32_t* status, void* reason) {
  OtbArgument mk[] = {otb_string(143, "otb", 3),           otb_string(146, "data", 4),
                      otb_address(144, kOtbObject, nullptr), otb_int(148, -1),
                      otb_int(333, 1),                      lmfotb::handle(138, otbtxt("ConvergenceStatus", -1)),
                      lmfotb::handle(296, otbmsg(0, 400))};
  qor_otb_call(proc->otbManager, kOtbCreate, 7, mk);
  void* t = mk[2].value.address;
  lmfotb::int_column(t, "Status", status);
  OtbArgument c[] = {otb_int(103, kOtbHandle), lmfotb::handle(138, otbtxt("Reason", 6)),
                     otb_address(285, kOtbCell, &reason)};
  qor_otb_call(t, kOtbColumn, 3, c);
  void* open = lmfotb::open_table(proc->otbManager, t, "Zoru.Timefit.ConvergenceStatus");
  lmfotb::emit_row(t);
  lmfotb::close_table(proc->otbManager, t, open);
}

}  // namespace

void tmfrcov(TmfProc* proc) {
  const int pc = proc->parmCount;
  const int p = proc->groupModel->n_columns;
  double* H = proc->hessian;
  double* g = proc->gradient;
  const double z = zprobit(1 - 0.5 * proc->alpha);

  // Sweep the free parameters of the Hessian bordered by the gradient.
  for (int j = 0; j < pc; ++j) H[pk(pc, j)] = g[j];
  H[pk(pc, pc)] = 0;
  std::vector<double> d(static_cast<size_t>(pc) + 1), work(static_cast<size_t>(pc) + 1);
  std::vector<char> st(static_cast<size_t>(pc) + 2, '0');
  st[static_cast<size_t>(pc) + 1] = '\0';
  for (int i = 0; i <= pc; ++i) {
    const double hii = H[pk(i, i)];
    d[static_cast<size_t>(i)] = hii <= 0 ? proc->singularTol : proc->singularTol * hii;
  }
  // With centred covariates the sweep runs on the fit's own metric and its
  // result is carried to the covariates' units after: a covariate far from
  // 0 makes the Hessian in its own units ill conditioned, and its inverse
  // there would lose digits that the centred one keeps.
  const bool centred = proc->centredHessian != nullptr;
  std::vector<double> S;
  if (centred) {
    S.assign(static_cast<size_t>(pk(pc + 1, 0)), 0.0);
    for (long k = 0; k < pk(pc, 0); ++k) S[static_cast<size_t>(k)] = proc->centredHessian[k];
    for (int j = 0; j < pc; ++j) S[static_cast<size_t>(pk(pc, j))] = proc->centredGradient[j];
  }
  double* A = centred ? S.data() : H;
  // A pivot is swept when it keeps more than SINGULAR= of its diagonal
  // (e_i): a parameter that the others determine to that precision has no
  // variance of its own.
  std::vector<double> e(static_cast<size_t>(pc) + 1);
  for (int i = 0; i <= pc; ++i) {
    const double aii = A[pk(i, i)];
    e[static_cast<size_t>(i)] = aii <= 0 ? proc->singularTol : proc->singularTol * aii;
  }
  if (proc->noInt) st[0] = '*';
  bool fullySwept = true;
  // The diagonal before the sweep: the curvature an unswept parameter's
  // gradient is judged against.
  std::vector<double> diag0(static_cast<size_t>(pc));
  for (int i = 0; i < pc; ++i) diag0[static_cast<size_t>(i)] = A[pk(i, i)];
  // A natural response rate held at its bound is no free parameter of the
  // solution: the others' covariance comes from their own block.
  const int cpos = p + proc->ancillaryCount;
  const bool cHeld = proc->cAtBound && cpos < pc;
  for (int i = 0; i < pc; ++i) {
    if (proc->parmStatus[i] != '1' || (cHeld && i == cpos)) continue;
    zsweep(A, i, pc + 1, st.data(), work.data(), e[static_cast<size_t>(i)]);
    if (st[static_cast<size_t>(i)] != '1') {
      A[pk(i, i)] = 0;
      fullySwept = false;
    }
  }
  // A pivot so small that its inverse overflows (a likelihood flat to the
  // last digits, as with weights near the smallest double) gives no
  // variance either: the Hessian is singular as far as doubles can tell.
  std::vector<char> overflowed(static_cast<size_t>(pc), 0);
  for (int i = 0; i < pc; ++i)
    if (st[static_cast<size_t>(i)] == '1' && !std::isfinite(A[pk(i, i)])) {
      overflowed[static_cast<size_t>(i)] = 1;
      fullySwept = false;
    }
  // The relative Hessian criterion's quadratic form g'H^-1 g: on the
  // swept pivots the border's element; an unswept parameter adds its
  // gradient (after the swept ones) squared over its own curvature, a
  // form free of the parameters' units as the swept one is. A natural
  // response rate held at its bound keeps the gradient that presses it
  // there and adds nothing.
  double form = -A[pk(pc, pc)];
  for (int i = 0; i < pc; ++i) {
    const double d = diag0[static_cast<size_t>(i)];
    if (cHeld && i == cpos) continue;
    if (proc->parmStatus[i] == '1' && st[static_cast<size_t>(i)] != '1' && d > 0)
      form += A[pk(pc, i)] * A[pk(pc, i)] / d;
  }
  if (centred) {
    // The regression rows that are no covariance (a pivot left unswept or
    // overflowed) are cleared, as they are below, before the intercept's
    // row takes their centring; then H = T S T' with b = T b*:
    // b_0 = b*_0 - sum_j b*_j c_j / s_j, b_j = b*_j / s_j, the ancillary
    // parameters and the border as they are.
    const int n = pc + 1;
    for (int i = 0; i < p; ++i)
      if (st[static_cast<size_t>(i)] != '1' || overflowed[static_cast<size_t>(i)])
        for (int k = 0; k < n; ++k) S[static_cast<size_t>(pk(i, k))] = 0;
    proc->centredCov = tmf::group_doubles(proc, static_cast<size_t>(pk(pc, 0)));
    std::copy(S.begin(), S.begin() + pk(pc, 0), proc->centredCov);
    const double* c = proc->covCentre;
    const double* s = proc->covScale;
    // Column j's centre is taken through column mj (the intercept for a
    // continuous effect, a level's column for one crossed with CLASS
    // variables): b_mj = b*_mj - sum of b*_j c_j / s_j over those j.
    const int32_t* mg = proc->covMargin;
    auto apply = [&](std::vector<double>& col) {  // col = T col
      for (int j = 1; j < p; ++j)
        if (c[j] != 0) col[static_cast<size_t>(mg[j])] -= col[static_cast<size_t>(j)] * c[j] / s[j];
      for (int j = 1; j < p; ++j) col[static_cast<size_t>(j)] /= s[j];
    };
    std::vector<double> full(static_cast<size_t>(n) * n), col(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
      for (int i = 0; i < n; ++i) col[static_cast<size_t>(i)] = S[static_cast<size_t>(pk(i, k))];
      apply(col);
      for (int i = 0; i < n; ++i) full[static_cast<size_t>(i) * n + k] = col[static_cast<size_t>(i)];
    }
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < n; ++k) col[static_cast<size_t>(k)] = full[static_cast<size_t>(i) * n + k];
      apply(col);
      for (int k = 0; k <= i; ++k) H[pk(i, k)] = col[static_cast<size_t>(k)];
    }
  }
  if (!centred) proc->centredCov = nullptr;
  // A row and column cleared in the covariance is cleared in its centred
  // form too.
  auto clear = [&](int i) {
    zerosym(H, i, pc);
    if (proc->centredCov != nullptr) zerosym(proc->centredCov, i, pc);
  };
  // The criterion's size: the log-likelihood, less the term -n ln(sigma)
  // of the exact lifetimes when the lifetimes are not logged. That term
  // moves by -n ln(c) when the lifetimes are in units c times smaller, and
  // the rest (the likelihood of the standardized lifetimes) does not, so
  // the criterion and the status it gives do not depend on the units.
  double size = proc->logLikelihood;
  if (proc->procKind == kTmfTimefit && !proc->logResponse && proc->ancillaryCount >= 1 &&
      proc->estimates[p] > 0)
    size += proc->uncensoredCount * std::log(proc->estimates[p]);
  const double L = size == 0 ? 1.0 : std::fabs(size);
  const double crit = form / L;

  // The convergence status: the log message, the Status and Reason of the
  // table and the status text of the solver's outcome.
  struct Outcome {
    int message, status, reason, text;
  };
  Outcome o;
  if (proc->fitCode == 0 && !fullySwept) {
    // A maximum along which the likelihood is flat (a parameter running off
    // to infinity, or one the others determine) is no estimate.
    o = {909, 1, 910, 480};
  } else if (proc->fitCode == 0) {
    o = crit <= proc->convgCrit ? Outcome{415, 0, 410, 470} : Outcome{116, 2, 0, 490};
  } else {
    o = proc->fitCode == 1 ? Outcome{16, 2, 420, 490}
        : proc->fitCode == 3 ? Outcome{17, 1, 430, 480}
        : proc->fitCode == 4 ? Outcome{18, 1, 430, 480}
        : proc->fitCode == 5 ? Outcome{proc->oneSided ? 908 : 74, 3, 450, 495}
        : proc->fitCode == 6 ? Outcome{79, 3, 450, 495}
                              : Outcome{19, 3, 460, 495};
  }
  int32_t status = o.status;
  const int text = o.text;
  void* reason = o.reason != 0 ? otbmsg(0, o.reason) : otbmsgs(kTmfSet, 116, crit, proc->convgCrit);
  switch (o.message) {
    case 116: xpmlog(kTmfSet, 116, crit, proc->convgCrit); break;
    case 16: xpmlog(kTmfSet, 16, proc->maxIter); break;
    case 17: xpmlog(kTmfSet, 17, proc->ridge); break;
    case 908: {
      const HostVarDescriptor* r = proc->responseDesc;
      xpmlog(kTmfSet, 908, static_cast<int>(r->name_length), r->name);
      break;
    }
    default: xpmlog(kTmfSet, o.message); break;
  }
  // A fit that stopped short of a solution keeps its tables and data sets;
  // the warning ends the step with the warnings code. A model not fitted
  // shows no estimates to warn about.
  proc->modelFitted = proc->fitCode != 5 && proc->fitCode != 6;
  if (status != 0 && proc->modelFitted) xpmlog(kTmfSet, 51);
  proc->convergenceStatus = status;
  // A Hessian left singular at the solver's end is no solution: no Type III
  // tests and no plots from it.
  if (o.message == 909) proc->converged = false;
  std::memset(proc->statusText, ' ', 12);
  proc->statusText[12] = '\0';
  const char* stext = nullptr;
  int slen = 0;
  if (wkread(kTmfSet, text, &stext, &slen) == 0 && stext != nullptr)
    std::memcpy(proc->statusText, stext, static_cast<size_t>(std::min(slen, 12)));
  if (proc->tablesOn) status_table(proc, &status, reason);

  // Fixed parameters without information keep no variance.
  for (int i = 0; i < pc; ++i)
    if (proc->parmStatus[i] == 'C' && H[pk(i, i)] <= d[static_cast<size_t>(i)]) H[pk(i, i)] = 0;
  proc->criticalValue = z;
  proc->heterogeneityDf = 0;
  if (proc->lackFit) {
    if (!(proc->aggregateByVars || proc->aggregateAll || proc->responseForm == kFormEvents))
      xpmlog(kTmfSet, 377);
    else if (proc->modelFitted)
      goodfit(proc);
  }

  // Score statistics of the parameters held fixed.
  for (double& v : proc->lagrangeStats) v = proc->missingValue;
  if (proc->noInt) proc->lagrangeStats[0] = getstat(proc, g, H, 0);
  if (proc->noScale && proc->ancillaryCount >= 1) proc->lagrangeStats[1] = getstat(proc, g, H, p);
  if (proc->noShape1 && p + 1 < pc) proc->lagrangeStats[2] = getstat(proc, g, H, p + 1);
  if (proc->noShape2 && p + 2 < pc) proc->lagrangeStats[3] = getstat(proc, g, H, p + 2);

  // Standard errors and Wald limits.
  const double* b = proc->estimates;
  for (int i = 0; i < pc; ++i) {
    if (overflowed[static_cast<size_t>(i)]) {
      clear(i);
      proc->stdErrors[i] = proc->lowerLimits[i] = proc->upperLimits[i] = proc->missingValue;
      continue;
    }
    double se = 0;
    if (proc->parmStatus[i] == '1' && H[pk(i, i)] > 0) {
      se = std::sqrt(H[pk(i, i)]);
    } else {
      clear(i);
    }
    proc->stdErrors[i] = se;
    proc->lowerLimits[i] = b[i] - z * se;
    proc->upperLimits[i] = b[i] + z * se;
  }
  if (cHeld) {
    clear(cpos);
    proc->stdErrors[cpos] = proc->lowerLimits[cpos] = proc->upperLimits[cpos] = proc->missingValue;
    xpmlog(kTmfSet, 914, b[cpos]);
  }
  // The TIMEFIT scale: limits on the log scale.
  if (proc->procKind == kTmfTimefit && proc->ancillaryCount >= 1 && !overflowed[static_cast<size_t>(p)]) {
    // A scale at the rounding level of the lifetimes (or of their logs, a
    // size of 1) is 0: its limits are the estimate.
    const double sigma = b[p];
    double size = proc->logResponse ? 1.0 : std::max(std::fabs(proc->responseMin), std::fabs(proc->responseMax));
    if (!(size > 0)) size = 1;
    const double v = sigma > zreltol(kEps16, size) ? z * proc->stdErrors[p] / sigma : 0.0;
    const double f = v < 709.78271289339 ? std::exp(v) : 1.0;
    proc->lowerLimits[p] = f > 1 ? sigma / f : f * sigma;
    proc->upperLimits[p] = f > 1 ? sigma * f : sigma / f;
  }

  // The Type III tests of the effects of a converged fit that has more
  // than an intercept.
  const bool onlyIntercept = proc->freeParmCount == 1 && !proc->noInt;
  const bool oneEffect = proc->noInt && proc->groupModel->n_effects <= 2;
  if (proc->alwaysOne && proc->tablesOn && proc->converged && !onlyIntercept && !oneEffect && tmfss3(proc) != 0)
    xpslog("%1zInsufficient memory for Type III analysis");
}

namespace tmf {

void to_centred(const TmfProc* proc, const double* a, double* out, int n) {
  const int p = std::min(proc->groupModel->n_columns, n);
  for (int i = 0; i < n; ++i) out[i] = a[i];
  if (proc->centredCov == nullptr) return;
  for (int j = 1; j < p; ++j) out[j] = (a[j] - a[proc->covMargin[j]] * proc->covCentre[j]) / proc->covScale[j];
}

double cov_form(const TmfProc* proc, const double* a, const double* b, int n, bool centred) {
  const double* V = proc->centredCov != nullptr ? proc->centredCov : proc->hessian;
  std::vector<double> ac(static_cast<size_t>(n)), bc(static_cast<size_t>(n));
  if (centred) {
    std::copy(a, a + n, ac.begin());
    std::copy(b, b + n, bc.begin());
  } else {
    to_centred(proc, a, ac.data(), n);
    to_centred(proc, b, bc.data(), n);
  }
  double q = 0;
  for (int i = 0; i < n; ++i) {
    if (ac[static_cast<size_t>(i)] == 0) continue;
    for (int j = 0; j < n; ++j) q += ac[static_cast<size_t>(i)] * V[pk(i, j)] * bc[static_cast<size_t>(j)];
  }
  return q;
}

}  // namespace tmf
