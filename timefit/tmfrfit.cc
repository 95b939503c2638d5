// The fit of a BY group: storage of the parameters, gradient and Hessian,
// the starting values, the IterHistory table on request, and the
// ridge-stabilised Newton-Raphson solver on the free parameters with the
// likelihood as objective.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "frame/wobmth.h"
#include "numeric/zchol.h"
#include "numeric/znewrap.h"
#include "numeric/zreltol.h"
#include "timefit/tmfint.h"

namespace {

inline long pk(long i, long j) { return i * (i + 1) / 2 + j; }

double fentry(void* data) {
  auto* proc = static_cast<TmfProc*>(data);
  tmfrlik(proc, 0);
  return -proc->logLikelihood;
}

// The Newton step d = H^-1 g of n parameters (H packed), when H is
// positive definite (false otherwise).
bool newton_step(int n, const double* hessian, const double* gradient, std::vector<double>* d) {
  std::vector<double> L(hessian, hessian + pk(n, 0));
  double largest = 0;
  for (int i = 0; i < n; ++i) largest = std::max(largest, L[static_cast<size_t>(pk(i, i))]);
  if (!(largest > 0)) return false;
  for (int i = 0; i < n; ++i)
    if (!(zchol(i, L.data(), 1e-13 * largest) > 1e-13 * largest)) return false;
  d->assign(gradient, gradient + n);
  zchol2(n, L.data(), d->data());
  zbaksub(n, L.data(), d->data());
  return true;
}

// The natural response rate C lives in [0, 1] (the likelihood clamps it).
// While C rests on a bound, a Newton step that would push it out (the
// likelihood rising outward, or the Newton step of a positive definite
// Hessian leaving the interval) would be cut back by the clamp and spoil
// the step of the other parameters. Then C's gradient entry and the
// Hessian's coupling to it are cleared, so the step leaves C where it is
// and is the Newton step of the others with C fixed. At the solution
// (final) C stays held only where the likelihood rises outward: the
// gradient entry is cleared then, as the multiplier of the bound takes it
// up. Reads the derivatives of the last tmfrlik (proc, 1).
void hold_c_at_bound(TmfProc* proc, bool final = false) {
  proc->cAtBound = false;
  const int pc = proc->parmCount;
  const int cpos = proc->groupModel->n_columns + proc->ancillaryCount;
  if (!proc->estimateC || cpos >= pc || proc->parmStatus[cpos] != '1') return;
  // Where the compaction puts C among the free parameters.
  int idx = cpos;
  if (proc->freeParmCount != pc) {
    std::vector<double> where(static_cast<size_t>(pc));
    for (int i = 0; i < pc; ++i) where[static_cast<size_t>(i)] = i;
    tmfrxpm(where.data(), proc->parmStatus, pc, nullptr);
    for (int i = 0; i < proc->freeParmCount; ++i)
      if (where[static_cast<size_t>(i)] == cpos) idx = i;
  }
  const double C = proc->estimates[idx];
  const bool low = C <= 0, high = C >= 1;
  if (!low && !high) return;
  double* g = proc->gradient;
  bool hold = (low && g[idx] > 0) || (high && g[idx] < 0);
  if (!hold && !final) {
    std::vector<double> d;
    if (newton_step(proc->freeParmCount, proc->hessian, proc->gradient, &d)) {
      const double next = C - d[static_cast<size_t>(idx)];
      hold = (low && next < 0) || (high && next > 1);
    }
  }
  if (!hold) return;
  proc->cAtBound = true;
  g[idx] = 0;
  double* H = proc->hessian;
  for (int j = 0; j < proc->freeParmCount; ++j)
    if (j != idx) H[j > idx ? pk(j, idx) : pk(idx, j)] = 0;
}

int gentry(void* data) {
  auto* proc = static_cast<TmfProc*>(data);
  const int rc = tmfrlik(proc, 1);
  hold_c_at_bound(proc);
  return rc;
}

// One IterHistory row: the estimates in the covariates' own units.
void itprint(TmfProc* proc) {
  const int pc = proc->parmCount;
  const bool compact = proc->freeParmCount != pc;
  if (compact) tmfrxpm(proc->estimates, proc->parmStatus, pc, nullptr);
  const int p = proc->groupModel->n_columns;
  const double* b = proc->estimates;
  double* cell = proc->iterCells;
  // The intercept and the level parameters lose the centres taken through
  // them (tmfrxup).
  cell[0] = b[0];
  for (int j = 1; j < p; ++j) cell[j] = proc->parmMap[j] >= 0 ? b[j] : 0.0;
  if (!proc->noInt && p >= 2)
    for (int j = 1; j < p; ++j)
      if (proc->parmMap[j] >= 0 && proc->covCentre[j] != 0)
        cell[proc->covMargin[j]] -= b[j] * proc->covCentre[j] / proc->covScale[j];
  for (int j = 1; j < p; ++j) cell[j] /= proc->covScale[j];
  for (int j = p; j < pc; ++j) cell[j] = b[j];
  lmfotb::emit_row(proc->iterTable);
  ++proc->iteration;
  if (compact) tmfrxpm(proc->estimates, proc->parmStatus, pc, nullptr);
}

int centry(void* data) {
  auto* proc = static_cast<TmfProc*>(data);
  if (proc->iterTable != nullptr) itprint(proc);
  const double* x = proc->estimates;
  const double* x0 = proc->prevEstimates;
  // A parameter's change is relative, or absolute for a parameter below
  // 1/128 of its unit. The regression parameters (on the centred and
  // scaled covariates) and the scale are in the lifetimes' units when the
  // lifetimes are not logged: their unit is then the lifetimes' spread, so
  // that the iterations do not depend on the units of the lifetimes.
  const int pc = proc->parmCount;
  const int p = proc->groupModel->n_columns;
  const double spread = proc->procKind == kTmfTimefit && !proc->logResponse ? proc->responseStd : 1.0;
  // The parameter at each free position (the free ones are packed to the
  // front as tmfrxpm packs them).
  std::vector<double> at(static_cast<size_t>(pc));
  for (int j = 0; j < pc; ++j) at[static_cast<size_t>(j)] = j;
  if (proc->freeParmCount != pc) tmfrxpm(at.data(), proc->parmStatus, pc, nullptr);
  for (int i = proc->freeParmCount - 1; i >= 0; --i) {
    const int j = static_cast<int>(at[static_cast<size_t>(i)]);
    const double unit = j < p || (j == p && proc->ancillaryCount >= 1) ? spread : 1.0;
    double d = std::fabs(x[i] - x0[i]);
    d = std::fabs(x[i]) >= zreltol(0.0078125, unit) ? std::fabs(d / x[i]) : d / unit;
    if (!(d <= proc->convergeCrit)) return 1;
  }
  return 0;
}

void open_history(TmfProc* proc) {
  void* t = lmfotb::create_table(proc->otbManager, "IterHistory", otbmsg(0, 343));
  OtbArgument it[] = {otb_int(103, kOtbInt), lmfotb::handle(138, otbtxt("Iter", 4)),
                      lmfotb::handle(296, otbmsg(0, 340)), otb_address(285, kOtbCell, &proc->iteration)};
  qor_otb_call(t, kOtbColumn, 4, it);
  OtbArgument rg[] = {otb_int(103, kOtbDouble), lmfotb::handle(138, otbtxt("Ridge", 5)),
                      lmfotb::handle(296, otbmsg(0, 341)), otb_address(285, kOtbCell, &proc->ridge)};
  qor_otb_call(t, kOtbColumn, 4, rg);
  OtbArgument ll[] = {otb_int(103, kOtbDouble), lmfotb::handle(138, otbtxt("Loglike", 7)),
                      lmfotb::handle(296, otbmsg(0, 342)), otb_address(285, kOtbCell, &proc->logLikelihood)};
  qor_otb_call(t, kOtbColumn, 4, ll);
  auto column = [&](int pos) {
    OtbArgument c[] = {otb_int(103, kOtbDouble), lmfotb::handle(138, proc->parmNameTexts[pos]),
                       lmfotb::handle(296, proc->parmNameTexts[pos]), lmfotb::handle(339, otbtxt("value", 5)),
                       otb_int(272, 12), otb_int(270, 99), otb_address(285, kOtbCell, &proc->iterCells[pos])};
    qor_otb_call(t, kOtbColumn, 7, c);
  };
  for (int pos : tmf::parameter_order(proc)) column(pos);
  proc->iterTable = t;
  proc->iterOpen = lmfotb::open_table(proc->otbManager, t, "stat.timefit.IterHistory");
}

// Full Newton steps from the solver's solution while they shrink the
// gradient: near the optimum the objective is flat to rounding and the
// solver's decrease test stops short of the maximum by about the square
// root of the machine precision. The solver leaves the derivatives of its
// last point in the gradient and Hessian; a step that does not shrink the
// gradient is taken back with them. Ends with the log-likelihood and the
// derivatives of the point kept; true when that point is not the solver's.
bool polish(TmfProc* proc) {
  const int n = proc->freeParmCount;
  const size_t nh = static_cast<size_t>(pk(n, 0));
  std::vector<double> x(proc->estimates, proc->estimates + n), g(proc->gradient, proc->gradient + n);
  std::vector<double> h(proc->hessian, proc->hessian + nh), d;
  auto norm = [&](const double* v) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += v[i] * v[i];
    return s;
  };
  double best = norm(g.data());
  bool held = proc->cAtBound;
  bool moved = false;
  for (int step = 0; step < 3 && n > 0 && best > 0; ++step) {
    if (!newton_step(n, h.data(), g.data(), &d)) break;
    // A step whose predicted gain is below the rounding of the
    // log-likelihood changes nothing that can be seen.
    double decrement = 0;
    for (int i = 0; i < n; ++i) decrement += g[static_cast<size_t>(i)] * d[static_cast<size_t>(i)];
    if (step > 0 && decrement <= 1e-15 * std::max(1.0, std::fabs(proc->logLikelihood))) break;
    for (int i = 0; i < n; ++i) proc->estimates[i] = x[static_cast<size_t>(i)] - d[static_cast<size_t>(i)];
    tmfrlik(proc, 1);
    hold_c_at_bound(proc);
    const double g1 = norm(proc->gradient);
    if (!(g1 < best)) break;
    best = g1;
    moved = true;
    held = proc->cAtBound;
    std::copy(proc->estimates, proc->estimates + n, x.begin());
    std::copy(proc->gradient, proc->gradient + n, g.begin());
    std::copy(proc->hessian, proc->hessian + nh, h.begin());
    if (g1 < 1e-24 * (1 + std::fabs(proc->logLikelihood))) break;
  }
  std::copy(x.begin(), x.end(), proc->estimates);
  std::copy(g.begin(), g.end(), proc->gradient);
  std::copy(h.begin(), h.end(), proc->hessian);
  proc->cAtBound = held;
  proc->likCacheValid[1] = false;
  tmfrlik(proc, 0);
  return moved;
}

}  // namespace

int tmfrfit(TmfProc* proc) {
  const LevModel* lev = proc->groupModel;
  const int p = lev->n_columns;
  int pc = p + proc->ancillaryCount + proc->thresholdCount;
  if (proc->responseForm == kFormClass && proc->responseLevels >= 3) pc += proc->responseLevels - 2;
  proc->parmCount = pc;
  const int m = pc + 1;
  const size_t first = static_cast<size_t>(pk(m, 0)) + 4 * static_cast<size_t>(m);
  auto* block = static_cast<double*>(vmalcp_handler(proc->groupPool, sizeof(double) * first + sizeof(int32_t) * m, 6));
  if (block == nullptr) {
    xmemmsg(static_cast<double>(sizeof(double) * first));
    return 1;
  }
  proc->hessian = block;
  proc->gradient = block + pk(m, 0);
  proc->estimates = proc->gradient + m;
  proc->prevEstimates = proc->estimates + m;
  proc->solverVector = proc->prevEstimates + m;
  proc->parmMap = reinterpret_cast<int32_t*>(proc->solverVector + m);
  proc->parmStatus = static_cast<char*>(tmf::group_bytes(proc, static_cast<size_t>(m) + 1));
  proc->parmNameTexts = static_cast<void**>(tmf::group_bytes(proc, sizeof(void*) * m));
  proc->parmNames = static_cast<char**>(tmf::group_bytes(proc, sizeof(char*) * m));
  proc->iterCells = tmf::group_doubles(proc, static_cast<size_t>(m));

  NewtonControl control{};
  control.n = pc;
  control.maxiter = proc->maxIter;
  control.noextra = 1;
  control.tol = proc->singularTol;
  control.ridgemax = 4096;
  control.ridge0 = 0.0625;
  control.ridgefac = 16;
  const long scratch = znewrap_scratch_size(&control, false);
  proc->znewrapWork = static_cast<double*>(vmalcp_handler(
      proc->groupPool, sizeof(double) * (static_cast<size_t>(scratch) + 3 * static_cast<size_t>(m) + 8), 6));
  if (proc->znewrapWork == nullptr) {
    xmemmsg(0);
    return 1;
  }
  proc->likCacheKey[0] = tmf::group_doubles(proc, static_cast<size_t>(m));
  proc->likCacheKey[1] = tmf::group_doubles(proc, static_cast<size_t>(m));
  proc->likCacheValid[0] = proc->likCacheValid[1] = false;
  proc->likShadowKey = tmf::group_doubles(proc, static_cast<size_t>(m));
  proc->likShadowGradient = tmf::group_doubles(proc, static_cast<size_t>(m));
  proc->likShadowHessian = tmf::group_doubles(proc, static_cast<size_t>(pk(m, 0)));
  proc->likShadowValid = false;
  proc->stdErrors = proc->znewrapWork + scratch;
  proc->lowerLimits = proc->stdErrors + m;
  proc->upperLimits = proc->lowerLimits + m;
  proc->ridge = 0;
  proc->iteration = 0;
  proc->converged = false;
  proc->cAtBound = false;
  proc->modelFitted = false;
  proc->iterTable = nullptr;

  tmfrls(proc);
  control.n = proc->freeParmCount;

  if (proc->tablesOn && proc->itPrint) {
    open_history(proc);
    tmfrlik(proc, 0);
    itprint(proc);
  }
  double dummyA = 0, dummyB = 0;
  NewtonWork work{};
  work.scratch = proc->znewrapWork;
  work.hess = proc->hessian;
  work.grad = proc->gradient;
  work.reduced = proc->solverVector;
  work.base = proc->prevEstimates;
  work.x = proc->estimates;
  work.a = &dummyA;
  work.b = &dummyB;
  proc->solverWorkRecord = &work;
  // Data whose likelihood has no maximum are not fitted: an events/trials
  // response without events, or with events in every trial (with an
  // intercept, its estimate would run off), and lifetimes all censored on
  // the same side.
  const bool noFit = (!proc->noInt && proc->responseForm == kFormEvents &&
                      (proc->eventTotal == 0 || proc->eventTotal == proc->trialTotal)) ||
                     proc->oneSided;
  // A likelihood that cannot be evaluated at the starting values (responses
  // so large that their squares overflow) leaves the solver nothing to
  // start from: the model is not fitted.
  bool noStart = false;
  if (!noFit) {
    for (int j = 0; j < pc && !noStart; ++j) noStart = !std::isfinite(proc->estimates[j]);
    if (!noStart) {
      proc->likCacheValid[0] = false;
      tmfrlik(proc, 0);
      noStart = !(proc->logLikelihood > -1.7976931348623157e308) || !std::isfinite(proc->logLikelihood);
    }
  }
  if (noFit || noStart) {
    proc->fitCode = noFit ? 5 : 6;
    std::fill(proc->estimates, proc->estimates + pc, 0.0);
    std::fill(proc->gradient, proc->gradient + pc, 0.0);
    std::fill(proc->hessian, proc->hessian + pk(pc, 0), 0.0);
    proc->logLikelihood = 0;
  } else {
    proc->fitCode = znewrap(proc, &work, &control, &proc->ridge, fentry, gentry, centry);
    if (proc->fitCode == 0) {
      // The iteration history ends with the estimates the fit reports.
      if (polish(proc) && proc->iterTable != nullptr) itprint(proc);
    } else {
      // The log-likelihood and the derivatives at the point the solver
      // stopped at, for the covariance step.
      tmfrlik(proc, 0);
      if (proc->logLikelihood > -1.7976931348623157e308) tmfrlik(proc, 1);
    }
    // Whether an estimated natural response rate at its bound stays held
    // there: judged on the derivatives of the point kept.
    if (proc->estimateC && proc->logLikelihood > -1.7976931348623157e308) {
      proc->likCacheValid[1] = false;
      tmfrlik(proc, 1);
      hold_c_at_bound(proc, true);
    }
  }
  proc->solverWorkRecord = nullptr;
  proc->likCacheValid[0] = proc->likCacheValid[1] = proc->likShadowValid = false;
  if (proc->iterTable != nullptr) {
    lmfotb::close_table(proc->otbManager, proc->iterTable, proc->iterOpen);
    proc->iterTable = nullptr;
  }
  if (proc->debugFlag) xpsout("newrap return code = %d\n", proc->fitCode);
  proc->converged = proc->fitCode == 0;
  return 0;
}
