// Parameter compaction (the free parameters to the front of a vector and of
// a packed symmetric matrix, and back by the same call) and the return of
// the estimates, the gradient and the Hessian from the centred and scaled
// covariates of the fit to the covariates' own units.
#include <algorithm>
#include <vector>

#include "numeric/zpacksym.h"
#include "timefit/tmfint.h"

namespace {
inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }
}  // namespace

void tmfrxpm(double* x, const char* status, int n, double* h) {
  int i = 0;
  for (int j = n - 1; j > 0; --j) {
    while (i < j && status[i] == '1') ++i;
    if (i >= j) break;
    if (status[j] == '1') {
      std::swap(x[i], x[j]);
      if (h != nullptr) xchg(h, i, j, n);
      ++i;
    }
  }
}

void tmfrxup(TmfProc* proc) {
  const int pc = proc->parmCount;
  if (proc->freeParmCount != pc) {
    tmfrxpm(proc->gradient, proc->parmStatus, pc, proc->hessian);
    tmfrxpm(proc->estimates, proc->parmStatus, pc, nullptr);
  }
  const int p = proc->groupModel->n_columns;
  const double* c = proc->covCentre;
  const double* s = proc->covScale;
  const bool centred = !proc->noInt && p >= 2;
  double* b = proc->estimates;
  double* g = proc->gradient;
  double* H = proc->hessian;
  // The covariance is inverted in the fit's own metric, where the pivots
  // are well conditioned whatever the covariates' units and location.
  proc->centredHessian = proc->centredGradient = proc->centredEstimates = nullptr;
  if (centred) {
    proc->centredHessian = tmf::group_doubles(proc, static_cast<size_t>(pk(pc, 0)));
    proc->centredGradient = tmf::group_doubles(proc, static_cast<size_t>(pc));
    std::copy(H, H + pk(pc, 0), proc->centredHessian);
    std::copy(g, g + pc, proc->centredGradient);
    proc->centredEstimates = tmf::group_doubles(proc, static_cast<size_t>(pc));
    std::copy(b, b + pc, proc->centredEstimates);
  }
  // Estimates: b0 = b*0 - sum b*j cj / sj, bj = b*j / sj.
  if (centred)
    for (int j = 1; j < p; ++j) b[0] -= b[j] * c[j] / s[j];
  for (int j = 1; j < p; ++j) b[j] /= s[j];
  // Gradient: gj = sj g*j + cj g*0.
  for (int j = 1; j < p; ++j) g[j] = s[j] * g[j] + (centred ? c[j] * g[0] : 0.0);
  // Hessian H = T' H* T, from the untransformed column 0.
  std::vector<double> col0(static_cast<size_t>(pc));
  for (int q = 0; q < pc; ++q) col0[static_cast<size_t>(q)] = H[pk(q, 0)];
  const double h00 = col0[0];
  for (int j = 1; j < p; ++j)
    for (int k = 1; k <= j; ++k) {
      double v = s[j] * s[k] * H[pk(j, k)];
      if (centred) v += c[j] * c[k] * h00 + c[j] * s[k] * col0[static_cast<size_t>(k)] + c[k] * s[j] * col0[static_cast<size_t>(j)];
      H[pk(j, k)] = v;
    }
  for (int j = 1; j < p; ++j) H[pk(j, 0)] = s[j] * col0[static_cast<size_t>(j)] + (centred ? c[j] * h00 : 0.0);
  for (int q = p; q < pc; ++q)
    for (int j = 1; j < p; ++j) H[pk(j, q)] = s[j] * H[pk(j, q)] + (centred ? c[j] * col0[static_cast<size_t>(q)] : 0.0);
}
