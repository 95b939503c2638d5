// The repair of the start values for the factor-analytic, direct-product and
// heterogeneous ARMA blocks: after the MIVQUE0 step their parameters are
// moved back into the parameter space (and off the saddle point at zero
// loadings) so that the iterations start from a positive definite block.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/missing.h"
#include "numeric/zchol.h"
#include "numeric/zeigen2.h"
#include "remla/rmlcov.h"
#include "remla/rmlfit.h"
#include "remla/rmlzcentre.h"

namespace {

int pk(int i, int j) { return i * (i + 1) / 2 + j; }

void clamp_correlation(double& v) {
  if (v >= 1) v = 0.9;
  if (v <= -1) v = -0.9;
}

// The variances at the start of MIVQUE0's pass: the data's variance scale,
// 1 for ratios to a profiled residual variance. Its solution for a
// correlation parameter is a covariance in these units.
double pass_variance(const RmlState* s) { return s->profileMode > 1 ? 1.0 : rml_variance_scale(s); }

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

// The residual covariance of the rows of an R-side block: the products of
// the residuals y - X b (b of the last objective pass) of every pair of
// observations in one R block, by their two positions, averaged over the
// pairs (packed d x d, 0 where no pair falls). False when some position has
// no observation.
bool residual_covariance(RmlState* s, const RmlCovBlock& b, std::vector<double>& c) {
  RmlFit& f = *s->fit;
  const int d = b.dimension, p = s->nFixedCols;
  c.assign(static_cast<size_t>(d) * (d + 1) / 2, 0.0);
  std::vector<int> count(c.size(), 0);
  const int32_t subject = f.subjectIndex, record = f.nextObsRecord, running = f.rBlockRunning;
  f.nextObsRecord = f.rBlockRunning = 0;
  for (int i = 0; i < s->nSubjects; ++i) {
    f.subjectIndex = i;
    rmlload(s);
    const int n = s->subjectObs;
    std::vector<double> r(static_cast<size_t>(n), 0.0);
    std::vector<char> present(static_cast<size_t>(n), 0);
    for (int k = 0; k < n; ++k) {
      const double y = f.yObs[static_cast<size_t>(k)];
      const int at = b.rowPositions[k];
      if (qor_is_missing(y) || !b.rowFlags[k] || at < 0 || at >= d) continue;
      double v = y;
      for (int j = 0; j < p; ++j) v -= f.xRows[static_cast<size_t>(k) * p + j] * f.beta[static_cast<size_t>(j)];
      if (s->weightCount != 0 && s->weights != nullptr) v *= std::sqrt(s->weights[k]);
      r[static_cast<size_t>(k)] = v;
      present[static_cast<size_t>(k)] = 1;
    }
    int o = 0;
    for (int rb = 0; rb < s->nRBlocks; ++rb) {
      const int m = s->rBlockSizes[rb];
      for (int k = o; k < o + m; ++k)
        for (int l = o; l <= k; ++l) {
          if (!present[static_cast<size_t>(k)] || !present[static_cast<size_t>(l)]) continue;
          const size_t e = static_cast<size_t>(pk(std::max(b.rowPositions[k], b.rowPositions[l]),
                                                  std::min(b.rowPositions[k], b.rowPositions[l])));
          c[e] += r[static_cast<size_t>(k)] * r[static_cast<size_t>(l)];
          ++count[e];
        }
      o += m;
    }
  }
  f.subjectIndex = subject;
  f.nextObsRecord = record;
  f.rBlockRunning = running;
  bool full = true;
  for (size_t e = 0; e < c.size(); ++e) c[e] = count[e] > 0 ? c[e] / count[e] : 0.0;
  for (int a = 0; a < d; ++a) full = full && count[static_cast<size_t>(pk(a, a))] > 0 && c[static_cast<size_t>(pk(a, a))] > 0;
  return full;
}

// The principal-factor start of an R-side FA(q) or FA1(q) block with fewer
// factors than rows: the loadings are the q leading eigenvectors of the
// residual covariance scaled by the roots of their eigenvalues, rotated so
// that the first q rows form a lower triangle with a non-negative diagonal
// (the block's parameterisation); the diagonal terms are what the loadings
// leave of the residual variances (their mean for FA1), at least a tenth of
// them. The default start's loadings are all zero, a saddle point that the
// MIVQUE0 step cannot leave; spreading one common value over them starts
// the iterations with q equal factors, from where a boundary optimum can
// be reached that is not the best one. False when the block's covariance
// cannot be formed (a position without observations, a leading eigenvalue
// not positive).
bool principal_factor_start(RmlState* s, const RmlCovBlock& b, double* th) {
  const int d = b.dimension, q = b.order, D = b.faDiagonal;
  std::vector<double> c;
  if (!residual_covariance(s, b, c)) return false;
  const double scale = s->profileMode > 1 && s->sigma2 > s->pdTol ? s->sigma2 : 1.0;
  for (double& v : c) v /= scale;
  std::vector<double> a(c), values(static_cast<size_t>(d)), vectors(static_cast<size_t>(q) * d),
      work(static_cast<size_t>(9) * d);
  const int rc = zeigen2(d, a.data(), values.data(), q, vectors.data(), work.data());
  if (rc == 99 || rc == 97 || values[static_cast<size_t>(q) - 1] <= 0) return false;
  // L (d x q by rows).
  std::vector<double> L(static_cast<size_t>(d) * q);
  for (int i = 0; i < d; ++i)
    for (int k = 0; k < q; ++k)
      L[static_cast<size_t>(i) * q + k] = vectors[static_cast<size_t>(k) * d + i] * std::sqrt(values[static_cast<size_t>(k)]);
  // Column rotations zeroing L(i, k) for k > i, row by row.
  for (int i = 0; i < q; ++i)
    for (int k = i + 1; k < q; ++k) {
      const double x = L[static_cast<size_t>(i) * q + i], y = L[static_cast<size_t>(i) * q + k];
      const double h = std::hypot(x, y);
      if (h == 0) continue;
      const double cs = x / h, sn = y / h;
      for (int r = 0; r < d; ++r) {
        double& u = L[static_cast<size_t>(r) * q + i];
        double& v = L[static_cast<size_t>(r) * q + k];
        const double nu = cs * u + sn * v, nv = -sn * u + cs * v;
        u = nu;
        v = nv;
      }
    }
  for (int k = 0; k < q; ++k)
    if (L[static_cast<size_t>(k) * q + k] < 0)
      for (int r = 0; r < d; ++r) L[static_cast<size_t>(r) * q + k] = -L[static_cast<size_t>(r) * q + k];
  std::vector<double> psi(static_cast<size_t>(d));
  double mean = 0;
  for (int i = 0; i < d; ++i) {
    double v = c[static_cast<size_t>(pk(i, i))];
    for (int k = 0; k < q; ++k) v -= L[static_cast<size_t>(i) * q + k] * L[static_cast<size_t>(i) * q + k];
    psi[static_cast<size_t>(i)] = std::max(v, 0.1 * c[static_cast<size_t>(pk(i, i))]);
    mean += psi[static_cast<size_t>(i)] / d;
  }
  for (int i = 0; i < D; ++i) th[i] = D == 1 ? mean : psi[static_cast<size_t>(i)];
  int k = D;
  for (int i = 0; i < d; ++i)
    for (int j = 0; j <= std::min(i, q - 1); ++j) th[k++] = L[static_cast<size_t>(i) * q + j];
  return true;
}

// FA: with as many factors as rows and no diagonal terms (FA0(d)) the
// MIVQUE0 solution is the packed matrix itself; its Cholesky factor gives the
// loadings. Then no parameter stays at (or near) zero: the likelihood is
// flat in the loadings there, and the iterations would never leave it.
void repair_fa(RmlState* s, const RmlCovBlock& b, double* th) {
  const int d = b.dimension, q = b.order, D = b.faDiagonal, P = b.parameterCount;
  if (D > 0 && q > 1 && q < d && b.rSide && s->modelKind == 0 && principal_factor_start(s, b, th)) return;
  if (D == 0 && q == d) {
    std::vector<double> a(th, th + static_cast<long>(d) * (d + 1) / 2);
    for (int i = 0; i < d; ++i) {
      const double diag = a[static_cast<size_t>(pk(i, i))];
      const double tol = diag != 0 ? s->cholTol * std::fabs(diag) : s->cholTol;
      zchol(i, a.data(), tol);
    }
    for (int k = 0; k < d * (d + 1) / 2; ++k) th[k] = a[static_cast<size_t>(k)];
  }
  // Loadings are in the units of a standard deviation of the parameters:
  // the root of their variance floor, and a start of half the residual
  // standard deviation (half of 1 when they are ratios to a profiled
  // residual variance). Without a residual variance among the parameters
  // (a REPEATED FA block) sigma2 is the MIVQUE0 pass's ratio to its start,
  // which has no units: half the data's standard deviation is taken (the
  // start was 0.435 whatever the units, and FA(1) took 7, 11 and 24
  // iterations with the response in its units, times 1e-3 and times 1e3).
  const double small = std::sqrt(rml_v_floor(s));
  const double start = s->profileMode > 1 ? 0.5
                       : s->profileMode == 0 ? std::sqrt(rml_variance_scale(s)) / 2
                       : (s->sigma2 > rml_sigma2_floor(s) ? std::sqrt(s->sigma2) / 2 : small);
  // The diagonal terms are variances: their floor and start are those of
  // the loadings times the standard deviation 2 start (the same numbers
  // where that is 1). Taken for loadings, a diagonal term of 5e-13 with the
  // response times 1e-6 fell below the floor of a standard deviation (1e-10)
  // and started at 5e-7, a million times its size: FA(1) then ran to the
  // iteration limit on a likelihood without a minimum there.
  const int diagonal = D == kRmlFullOrder ? d : std::min(D, P);
  const double sd = 2 * start;
  // FA0's loadings of a G block whose slopes' columns are taken about a
  // centre: row i's are in units of 1 over its column's size (a slope in
  // years times 1e8 has loadings near 1e-8 of the intercept's).
  const std::vector<double> zsize =
      D == 0 && q == d ? rml_zcentre_sizes(s, static_cast<int>(&b - s->covBlocks)) : std::vector<double>();
  if (!zsize.empty()) {
    for (int i = 0; i < d; ++i)
      for (int k = 0; k <= i; ++k) {
        const double u = 1 / zsize[static_cast<size_t>(i)];
        if (std::fabs(th[pk(i, k)]) < small * u) th[pk(i, k)] = start * u;
      }
    return;
  }
  for (int k = 0; k < P; ++k) {
    const bool variance = k < diagonal;
    if (std::fabs(th[k]) < (variance ? small * sd : small)) th[k] = variance ? start * sd : start;
  }
}

// UN@AR and UN@CS: the AR or CS parameter behind the first factor's UN
// parameters is a correlation once divided by the first factor's scale.
void repair_un_product(RmlState* s, const RmlCovBlock& b, double* th) {
  const int m1 = b.firstDimension, M1 = m1 * (m1 + 1) / 2;
  std::vector<double> diag(static_cast<size_t>(m1));
  for (int i = 0; i < m1; ++i) diag[static_cast<size_t>(i)] = th[pk(i, i)];
  th[M1] *= pass_variance(s) / geometric_mean(diag.data(), m1, 1);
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
    if (th[i] < rml_v_floor(s)) th[i] = floor;
  th[d + 1] *= pass_variance(s) / geometric_mean(th, d, 1);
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
