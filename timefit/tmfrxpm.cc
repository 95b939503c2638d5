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
  // With b* = M b, M(j, j) = sj and M(mj, j) = cj (mj the column the
  // centre of column j is taken through, the intercept for a continuous
  // effect; cj = 0 without centring; a column mj has no centre itself).
  // Estimates: b = M^-1 b*: b_mj loses b*j cj / sj, bj = b*j / sj.
  const int32_t* mg = proc->covMargin;
  auto centre = [&](int j) { return centred ? c[j] : 0.0; };
  for (int j = 1; j < p; ++j)
    if (centre(j) != 0) b[mg[j]] -= b[j] * c[j] / s[j];
  for (int j = 1; j < p; ++j) b[j] /= s[j];
  // Gradient g = M' g*: gj = sj g*j + cj g*mj.
  {
    const std::vector<double> gs(g, g + pc);
    for (int j = 1; j < p; ++j) g[j] = s[j] * gs[static_cast<size_t>(j)] + centre(j) * gs[static_cast<size_t>(mg[j])];
  }
  // Hessian H = M' H* M (its rows of the ancillary parameters M' H*).
  const std::vector<double> Hs(H, H + pk(pc, 0));
  auto hs = [&](int i, int k) { return Hs[static_cast<size_t>(pk(i, k))]; };
  for (int j = 0; j < p; ++j)
    for (int k = 0; k <= j; ++k) {
      const double cj = j == 0 ? 0.0 : centre(j), ck = k == 0 ? 0.0 : centre(k);
      const int mj = mg[j], mk = mg[k];
      double v = s[j] * s[k] * hs(j, k);
      if (ck != 0) v += s[j] * ck * hs(j, mk);
      if (cj != 0) v += cj * s[k] * hs(mj, k);
      if (cj != 0 && ck != 0) v += cj * ck * hs(mj, mk);
      H[pk(j, k)] = v;
    }
  for (int q = p; q < pc; ++q)
    for (int j = 1; j < p; ++j) H[pk(j, q)] = s[j] * hs(j, q) + (centre(j) != 0 ? centre(j) * hs(mg[j], q) : 0.0);
}
