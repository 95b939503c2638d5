// The repair of the start values for the factor-analytic, direct-product and
// heterogeneous ARMA blocks: after the MIVQUE0 step their parameters are
// moved back into the parameter space (and off the saddle point at zero
// loadings) so that the iterations start from a positive definite block.
#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric/zchol.h"
#include "remla/rmlcov.h"
#include "remla/rmlfit.h"

namespace {

int pk(int i, int j) { return i * (i + 1) / 2 + j; }

void clamp_correlation(double& v) {
  if (v >= 1) v = 0.9;
  if (v <= -1) v = -0.9;
}

// Geometric mean of the positive values among v[0], v[step], ... (n values),
// 1 when none is positive.
double geometric_mean(const double* v, int n, int step) {
  double logSum = 0;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const double x = v[static_cast<long>(i) * step];
    if (x > 0) logSum += std::log(x), ++kept;
  }
  return kept > 0 ? std::exp(logSum / kept) : 1.0;
}

// FA: with as many factors as rows and no diagonal terms (FA0(d)) the
// MIVQUE0 solution is the packed matrix itself; its Cholesky factor gives the
// loadings. Then no parameter stays at (or near) zero: the likelihood is
// flat in the loadings there, and the iterations would never leave it.
void repair_fa(RmlState* s, const RmlCovBlock& b, double* th) {
  const int d = b.dimension, q = b.order, D = b.faDiagonal, P = b.parameterCount;
  if (D == 0 && q == d) {
    std::vector<double> a(th, th + static_cast<long>(d) * (d + 1) / 2);
    for (int i = 0; i < d; ++i) {
      const double diag = a[static_cast<size_t>(pk(i, i))];
      const double tol = diag != 0 ? s->cholTol * std::fabs(diag) : s->cholTol;
      zchol(i, a.data(), tol);
    }
    for (int k = 0; k < d * (d + 1) / 2; ++k) th[k] = a[static_cast<size_t>(k)];
  }
  const double small = std::sqrt(s->pdTol);
  const double start = s->sigma2 > s->pdTol ? std::sqrt(s->sigma2) / 2 : small;
  for (int k = 0; k < P; ++k)
    if (std::fabs(th[k]) < small) th[k] = start;
}

// UN@AR and UN@CS: the AR or CS parameter behind the first factor's UN
// parameters is a correlation once divided by the first factor's scale.
void repair_un_product(RmlState* s, const RmlCovBlock& b, double* th) {
  const int m1 = b.firstDimension, M1 = m1 * (m1 + 1) / 2;
  std::vector<double> diag(static_cast<size_t>(m1));
  for (int i = 0; i < m1; ++i) diag[static_cast<size_t>(i)] = th[pk(i, i)];
  th[M1] /= geometric_mean(diag.data(), m1, 1);
  clamp_correlation(th[M1]);
  const double r = ridgit(s, &b, 1e-8, s->pder);
  if (r != 0)
    for (int i = 0; i < m1; ++i) th[pk(i, i)] += r;
}

// UN@UN: the second factor is scaled to UN(1,1) = 1 (its first element is
// held there); a second factor that is not positive definite gets unit
// variances where a correlation would leave (-1, 1); then the ridge on the
// first factor.
void repair_un_un(RmlState* s, const RmlCovBlock& b, double* th, double floor) {
  const int m1 = b.firstDimension, m2 = b.secondDimension, M1 = m1 * (m1 + 1) / 2;
  double* t2 = th + M1;
  t2[0] = 1;
  for (int j = 1; j < m2; ++j) {
    if (t2[pk(j, j)] <= 0) t2[pk(j, j)] = floor;
    for (int i = 0; i < j; ++i)
      if (t2[pk(i, i)] * t2[pk(j, j)] < t2[pk(j, i)] * t2[pk(j, i)]) t2[pk(j, j)] = 1, t2[pk(j, i)] = 0;
  }
  // The second factor alone may still be indefinite (three or more rows):
  // shrink its off-diagonal elements until it is not.
  for (int pass = 0; pass < 60; ++pass) {
    std::vector<double> a(t2, t2 + static_cast<long>(m2) * (m2 + 1) / 2);
    bool pd = true;
    for (int i = 0; i < m2 && pd; ++i) {
      const double diag = a[static_cast<size_t>(pk(i, i))];
      pd = zchol(i, a.data(), s->cholTol * std::fabs(diag)) > s->cholTol * std::fabs(diag);
    }
    if (pd) break;
    for (int i = 1; i < m2; ++i)
      for (int j = 0; j < i; ++j) t2[pk(i, j)] *= 0.5;
  }
  const double r = ridgit(s, &b, 1e-8, s->pder);
  if (r != 0) {
    // The ridge is of the product; the first factor's diagonal takes it in
    // the units of the second factor's smallest diagonal element.
    double minDiag = t2[0];
    for (int j = 1; j < m2; ++j) minDiag = std::min(minDiag, t2[pk(j, j)]);
    const double scale = minDiag > 0 ? 1 / minDiag : 1.0;
    for (int i = 0; i < m1; ++i) th[pk(i, i)] += r * std::max(1.0, scale);
  }
}

// ARMAH(1,1): variances as for ARH; GAMMA, the correlation at lag 1, is
// divided by the variances' geometric mean; both correlation parameters are
// kept inside (-1, 1) and GAMMA is shrunk while the block is indefinite.
void repair_armah(RmlState* s, const RmlCovBlock& b, double* th, double floor) {
  const int d = b.dimension;
  for (int i = 0; i < d; ++i)
    if (th[i] < s->pdTol) th[i] = floor;
  th[d + 1] /= geometric_mean(th, d, 1);
  clamp_correlation(th[d]);
  clamp_correlation(th[d + 1]);
  for (int pass = 0; pass < 60 && ridgit(s, &b, 1e-8, 0) != 0; ++pass) th[d + 1] /= 2;
}

}  // namespace

bool rml_repair_block(RmlState* s, RmlCovBlock* b, double* th, double F) {
  const double floor = F != 0 ? F : (s->sigma2 > 0 ? s->sigma2 : 1.0);
  switch (b->type) {
    case kCovFA:
      repair_fa(s, *b, th);
      return true;
    case kCovUNAR:
    case kCovUNCS:
      repair_un_product(s, *b, th);
      return true;
    case kCovUNUN:
      repair_un_un(s, *b, th, floor);
      return true;
    case kCovARMAH:
      repair_armah(s, *b, th, floor);
      return true;
    default:
      return false;
  }
}
