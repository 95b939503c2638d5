// The sparse mixed-model equations of a BY group in the fit.
//
// The data pass left the cross-products A = [X Z y]'W[X Z y] of all
// observations in sparse storage, ordered by minimum degree with y
// eliminated last, and the pattern of its Cholesky factor U'U. With G
// diagonal (the sparse path needs it) and held relative to the residual
// variance, every pass adds G^-1 to the random-effect diagonals and factors
// the whole matrix once:
//   log|C| = 2 sum ln U(s,s) over the pivots but y's, C = the equations
//            without y; log|C| + log|G| = log|V| + log|X'V^-1X| up to the
//            weights' term (the REML objective needs nothing else),
//   y'Py   = U(y,y)^2, the last pivot.
// The derivatives with respect to a G-side parameter come from the adjoint
// of the factor: reverse differentiation of the factorisation turns the
// adjoint of the objective's factor terms into the adjoint of the matrix, of
// which only the random-effect diagonals depend on the parameters
// (d(G^-1)_jj = -g_j^-2 dg_j). A forward sweep along the change of those
// diagonals followed by a reverse sweep gives a Hessian row.
#include "remla/rmlmme.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "numeric/zchol.h"
#include "remla/rmlfit.h"
#include "remla/rmlsparse.h"

namespace {

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Whether covariance parameter k is a G-side parameter that is not held.
bool active_g_parameter(const RmlState* s, int k) {
  const RmlCovBlock* found = nullptr;
  for (int b = 0; b < s->blockCount; ++b) {
    if (s->covBlocks[b].firstParameter > k) break;
    found = &s->covBlocks[b];
  }
  if (found == nullptr || found->rSide) return false;
  return !(s->anyHeld && s->fit->heldFlags[static_cast<size_t>(k)]);
}

// The residual scale the objective divides by under profileMode 3.
double residual_parameter(const RmlState* s) { return s->fit->theta[static_cast<size_t>(s->nCovParms)]; }

// X'V^-1X, X'V^-1y and y'V^-1y in f.xvyFinal (packed, y last: the layout
// the dense path leaves there for the inference), from the generalised
// inverse cg of X'V^-1X the factor gives (zero rows and columns for the
// aliased columns) and the solution b. An aliased column j of X is X_K t_j
// over the kept columns K; as the whole column j of the factored matrix is
// the same combination of the kept columns, one solve with it gives t_j.
// Then X'V^-1X = T (cg_KK)^-1 T' and X'V^-1y = T (cg_KK)^-1 b_K.
void fixed_cross(RmlState* s, const std::vector<double>& cg, double yPy) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, n = s->fullMmeOrder;
  std::vector<int> ks;
  for (int i = 0; i < p; ++i)
    if (s->sparseFactor[s->sparseIperm[i]] > 0) ks.push_back(i);
  const int m = static_cast<int>(ks.size());
  std::vector<double> T(static_cast<size_t>(p) * static_cast<size_t>(std::max(m, 1)), 0.0), x(static_cast<size_t>(n));
  const int32_t* ind = s->sparseInputIndex;
  const double* a = s->sparseValues;
  for (int i = 0, k = 0; i < p; ++i) {
    double* t = &T[static_cast<size_t>(i) * static_cast<size_t>(m)];
    if (k < m && ks[static_cast<size_t>(k)] == i) {
      t[k++] = 1;
      continue;
    }
    // Column i of the factored matrix (rows stored with their upper part).
    std::fill(x.begin(), x.end(), 0.0);
    x[static_cast<size_t>(i)] = a[i];
    for (int r = 0; r < n; ++r)
      for (int32_t e = ind[r]; e < ind[r + 1]; ++e) {
        if (ind[e] == i) x[static_cast<size_t>(r)] = a[e];
        if (r == i) x[static_cast<size_t>(ind[e])] = a[e];
      }
    zsluso2(n, s->sparseIperm, s->sparseFactorIndex, s->sparseFactor, x.data());
    for (int c = 0; c < m; ++c) t[c] = x[static_cast<size_t>(ks[static_cast<size_t>(c)])];
  }
  std::vector<double> inv(static_cast<size_t>(m) * (m + 1) / 2 + 1), work(static_cast<size_t>(m) + 1);
  for (int r = 0; r < m; ++r)
    for (int c = 0; c <= r; ++c) inv[static_cast<size_t>(pk(r, c))] = cg[static_cast<size_t>(pk(ks[static_cast<size_t>(r)], ks[static_cast<size_t>(c)]))];
  znndsol(m, inv.data(), work.data(), 0, nullptr, 0.0);
  // U = T (cg_KK)^-1, row i over the kept columns.
  std::vector<double> U(T.size(), 0.0);
  for (int i = 0; i < p; ++i)
    for (int c = 0; c < m; ++c) {
      double sum = 0;
      for (int r = 0; r < m; ++r) sum += T[static_cast<size_t>(i) * m + r] * inv[static_cast<size_t>(pk(r, c))];
      U[static_cast<size_t>(i) * m + c] = sum;
    }
  f.xvyFinal.assign(static_cast<size_t>(s->xvyPackedSize), 0.0);
  double yVy = yPy;
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j <= i; ++j) {
      double sum = 0;
      for (int c = 0; c < m; ++c) sum += U[static_cast<size_t>(i) * m + c] * T[static_cast<size_t>(j) * m + c];
      f.xvyFinal[static_cast<size_t>(pk(i, j))] = sum;
    }
    double xy = 0;
    for (int c = 0; c < m; ++c) xy += U[static_cast<size_t>(i) * m + c] * f.beta[static_cast<size_t>(ks[static_cast<size_t>(c)])];
    f.xvyFinal[static_cast<size_t>(s->xPackedSize + i)] = xy;
    yVy += f.beta[static_cast<size_t>(i)] * xy;
  }
  f.xvyFinal[static_cast<size_t>(s->xvyPackedSize - 1)] = yVy;
}

// The final pass: beta, the fixed-effect block of C^-1 (times sigma2 when
// the residual variance is profiled) in xvyCross, and the solution of the
// random effects with the diagonal of their block of C^-1. For the PRIOR
// sampler (sampler set) the block stays on the scale of the equations, as
// the dense path leaves it, and the diagonal is not formed.
void final_pass(RmlState* s, double yy, bool sampler) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, q = s->nRandomCols, n = s->fullMmeOrder;
  std::fill(f.xvyCross.begin(), f.xvyCross.end(), 0.0);
  std::fill(f.beta.begin(), f.beta.end(), 0.0);
  f.randomSolution.assign(static_cast<size_t>(q), 0.0);
  f.randomPev.assign(static_cast<size_t>(q), 0.0);
  f.xvyFinal.clear();
  if (!(yy > 0)) return;
  const bool scaled = s->profileMode > 1 && !sampler;
  std::vector<double> x(static_cast<size_t>(n));
  for (int i = 0; i < p; ++i) {
    std::fill(x.begin(), x.end(), 0.0);
    x[static_cast<size_t>(i)] = 1;
    zsluso2(n, s->sparseIperm, s->sparseFactorIndex, s->sparseFactor, x.data());
    for (int j = i; j < p; ++j) f.xvyCross[static_cast<size_t>(pk(j, i))] = x[static_cast<size_t>(j)];
    f.beta[static_cast<size_t>(i)] = x[static_cast<size_t>(n - 1)];
  }
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j)
      f.xvyCross[static_cast<size_t>(pk(i, j))] -= f.beta[static_cast<size_t>(i)] * f.beta[static_cast<size_t>(j)] / yy;
  const std::vector<double> cg(f.xvyCross.begin(), f.xvyCross.begin() + s->xPackedSize);
  if (scaled)
    for (int k = 0; k < s->xPackedSize; ++k) f.xvyCross[static_cast<size_t>(k)] *= s->sigma2;
  for (int i = 0; i < p; ++i) {
    f.beta[static_cast<size_t>(i)] *= -1 / yy;
    f.xvyCross[static_cast<size_t>(s->xPackedSize + i)] = f.beta[static_cast<size_t>(i)];
  }
  fixed_cross(s, cg, 1 / yy);
  f.xvyCross[static_cast<size_t>(s->xvyPackedSize - 1)] = s->sigma2;

  // The whole solution from one solve with the unit vector of y: A^-1 e_y
  // is (-C^-1 c, 1) / y'Py, c the equations' right-hand side.
  std::fill(x.begin(), x.end(), 0.0);
  x[static_cast<size_t>(n - 1)] = 1;
  zsluso2(n, s->sparseIperm, s->sparseFactorIndex, s->sparseFactor, x.data());
  const double last = x[static_cast<size_t>(n - 1)];
  if (last == 0) return;
  for (int j = 0; j < q; ++j) f.randomSolution[static_cast<size_t>(j)] = -x[static_cast<size_t>(p + j)] / last;
  if (sampler) return;
  // The diagonal of A^-1 on the factor's pattern: the reverse sweep seeded
  // with the adjoint of the log-determinant. C^-1_jj = A^-1_jj - s_j^2 / y'Py.
  std::vector<double> z(static_cast<size_t>(s->sparseFactorLen), 0.0);
  for (int k = 0; k < n; ++k) z[static_cast<size_t>(k)] = 2 * s->sparseFactor[k];
  zslud2(n - 1, s->cholTol, s->sparseFactorIndex, s->sparseFactor, z.data());
  for (int j = 0; j < q; ++j) {
    const double u = f.randomSolution[static_cast<size_t>(j)];
    double v = z[static_cast<size_t>(s->sparseIperm[p + j])] - u * u * yy;
    if (scaled) v *= s->sigma2;
    f.randomPev[static_cast<size_t>(j)] = std::max(v, 0.0);
  }
}

// The fixed-effect pieces of DDFM=SATTERTHWAITE and KENWARDROGER for the
// inference's derivative pass, from the factor of the equations (G
// diagonal, dg[k] its derivative in parameter k, ginv its inverse): in the
// frame of the root Lc of C* = (C^-1)_xx, the rows F_j = (Z'V*^-1X Lc)_j =
// -g_j^-1 (C^zx Lc'^-1)_j give P_k = sum_j dg_kj F_j F_j' (xvxDerivPacked)
// and, when kept, Q_kl = sum_ij dg_ki (Z'V*^-1Z)_ij dg_lj (F_i F_j')_sym
// (xvxSecond) with Z'V*^-1Z = Z'P*Z + F F' and Z'P*Z = G^-1 - G^-1 C^zz
// G^-1, as the dense path forms them; xvySwept becomes that Lc. C^-1 = (A^-1)_CC - A^-1 e_y e_y'A^-1 /
// (A^-1)_yy, A the equations with y.
void ddfm_pieces(RmlState* s, const std::vector<std::vector<double>>& dg, const std::vector<double>& ginv) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, q = s->nRandomCols, n = s->fullMmeOrder, nc = s->nCovParms, XP = s->xPackedSize;
  auto solve = [&](int column, std::vector<double>& x) {
    x.assign(static_cast<size_t>(n), 0.0);
    x[static_cast<size_t>(column)] = 1;
    zsluso2(n, s->sparseIperm, s->sparseFactorIndex, s->sparseFactor, x.data());
  };
  std::vector<double> sy, x;
  solve(n - 1, sy);
  const double syy = sy[static_cast<size_t>(n - 1)];
  if (!(syy != 0)) return;
  auto inverse = [&](const std::vector<double>& col, int i, int j) {
    return col[static_cast<size_t>(j)] - sy[static_cast<size_t>(i)] * sy[static_cast<size_t>(j)] / syy;
  };
  const std::vector<char>& kept = rml_x_kept(s);
  std::vector<double> czx(static_cast<size_t>(q) * std::max(p, 1), 0.0);
  std::fill(f.xvySwept.begin(), f.xvySwept.begin() + XP, 0.0);
  for (int i = 0; i < p; ++i) {
    if (kept[static_cast<size_t>(i)] != '1') continue;
    solve(i, x);
    for (int j = i; j < p; ++j)
      if (kept[static_cast<size_t>(j)] == '1') f.xvySwept[static_cast<size_t>(pk(j, i))] = inverse(x, i, j);
    for (int j = 0; j < q; ++j) czx[static_cast<size_t>(j) * p + i] = inverse(x, i, p + j);
  }
  for (int j = 0; j < p; ++j) {
    const double d = std::fabs(f.xvySwept[static_cast<size_t>(pk(j, j))]);
    zchol(j, f.xvySwept.data(), d != 0 ? s->cholTol * d : s->cholTol);
  }
  const double* Lc = f.xvySwept.data();
  // F (q x p): Lc t = czx_j row by row, times -g_j^-1.
  std::vector<double> F(static_cast<size_t>(q) * std::max(p, 1), 0.0);
  for (int j = 0; j < q; ++j) {
    double* t = F.data() + static_cast<size_t>(j) * p;
    for (int a = 0; a < p; ++a) {
      double v = czx[static_cast<size_t>(j) * p + a];
      for (int m = 0; m < a; ++m) v -= Lc[pk(a, m)] * t[m];
      const double d = Lc[pk(a, a)];
      t[a] = d != 0 ? v / d : 0.0;
    }
    for (int a = 0; a < p; ++a) t[a] *= -ginv[static_cast<size_t>(j)];
  }
  for (int k = 0; k < nc; ++k) {
    const std::vector<double>& dk = dg[static_cast<size_t>(k)];
    if (dk.empty()) continue;
    double* P = f.xvxDerivPacked.data() + static_cast<long>(k) * XP;
    for (int j = 0; j < q; ++j) {
      const double d = dk[static_cast<size_t>(j)];
      if (d == 0) continue;
      const double* Fj = F.data() + static_cast<size_t>(j) * p;
      for (int a = 0; a < p; ++a)
        for (int b = 0; b <= a; ++b) P[pk(a, b)] += d * Fj[a] * Fj[b];
    }
  }
  if (f.xvxSecond.empty()) return;
  // The rows where each parameter's derivative is nonzero, and Z'V*^-1Z
  // over them.
  std::vector<std::vector<int>> rows(static_cast<size_t>(nc));
  std::vector<char> wanted(static_cast<size_t>(q), 0);
  for (int k = 0; k < nc; ++k)
    for (int j = 0; j < q && !dg[static_cast<size_t>(k)].empty(); ++j)
      if (dg[static_cast<size_t>(k)][static_cast<size_t>(j)] != 0) {
        rows[static_cast<size_t>(k)].push_back(j);
        wanted[static_cast<size_t>(j)] = 1;
      }
  std::vector<std::vector<double>> czz(static_cast<size_t>(q));
  for (int j = 0; j < q; ++j)
    if (wanted[static_cast<size_t>(j)]) {
      solve(p + j, x);
      czz[static_cast<size_t>(j)].resize(static_cast<size_t>(q));
      for (int i = 0; i < q; ++i) czz[static_cast<size_t>(j)][static_cast<size_t>(i)] = inverse(x, p + j, p + i);
    }
  auto azz = [&](int a, int b) {
    const double ga = ginv[static_cast<size_t>(a)], gb = ginv[static_cast<size_t>(b)];
    double v = (a == b ? ga : 0.0) - ga * czz[static_cast<size_t>(a)][static_cast<size_t>(b)] * gb;
    for (int i = 0; i < p; ++i) v += F[static_cast<size_t>(a) * p + i] * F[static_cast<size_t>(b) * p + i];
    return v;
  };
  for (int k = 0; k < nc; ++k)
    for (int l = 0; l <= k; ++l) {
      double* Q = f.xvxSecond.data() + static_cast<long>(pk(k, l)) * XP;
      for (int a : rows[static_cast<size_t>(k)])
        for (int b : rows[static_cast<size_t>(l)]) {
          const double w = dg[static_cast<size_t>(k)][static_cast<size_t>(a)] * azz(a, b) * dg[static_cast<size_t>(l)][static_cast<size_t>(b)];
          if (w == 0) continue;
          const double* Fa = F.data() + static_cast<size_t>(a) * p;
          const double* Fb = F.data() + static_cast<size_t>(b) * p;
          for (int i = 0; i < p; ++i)
            for (int m = 0; m <= i; ++m) Q[pk(i, m)] += w * (Fa[i] * Fb[m] + Fa[m] * Fb[i]) / 2;
        }
    }
}

// MODEL MODRES= (givenCross set): m'V^-1m for the given
// residuals m, from a second factor of the equations loaded with Z'Wm and
// m'Wm in the response's places and with every fixed column's pivot
// failed (a failed row is zero and updates nothing), so that the last pivot
// is the Schur complement of m'Wm in [Z m]'W[Z m] + G^-1. scale is the
// equations' scale; relTol the pivot tests of the main factor. Leaves the
// factor in givenFactor; 0 when the last pivot failed.
double given_form(RmlState* s, double scale, std::vector<double> relTol) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, q = s->nRandomCols, n = s->fullMmeOrder, len = s->sparseInputLen;
  const int32_t* ind = s->sparseInputIndex;
  const double* gc = s->givenCross;
  std::vector<double>& v = f.givenValues;
  v.assign(s->sparseValues, s->sparseValues + len);
  for (int r = 0; r < n - 1; ++r)
    for (int32_t e = ind[r]; e < ind[r + 1]; ++e)
      if (ind[e] == n - 1) v[static_cast<size_t>(e)] = r >= p ? scale * gc[r - p] : 0.0;
  v[static_cast<size_t>(n - 1)] = scale * gc[q];
  for (int k = 0; k < n; ++k)
    if (s->sparsePerm[k] < p) relTol[static_cast<size_t>(k)] = DBL_MAX;
  f.givenFactor.assign(static_cast<size_t>(s->sparseFactorLen), 0.0);
  for (int k = 0; k < len; ++k)
    if (s->sparseLoadMap[k] >= 0) f.givenFactor[static_cast<size_t>(s->sparseLoadMap[k])] = v[static_cast<size_t>(k)];
  zslusn2r(0, n, s->cholTol, relTol.data(), ind, s->sparseFactorIndex, s->sparseIperm, s->sparseCursor, v.data(),
           f.givenFactor.data(), s->sparseWork);
  const double d = f.givenFactor[static_cast<size_t>(n - 1)];
  return d > 0 ? 1 / (d * d) : 0.0;
}

}  // namespace

void rml_mme_fit_init(RmlState* s) {
  if (!s->sparse) return;
  s->xLogDetInProfile = 0;
  s->gAbsent = 0;
}

int rml_sparse_w(RmlState* s) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, q = s->nRandomCols, n = s->fullMmeOrder;
  if (!s->objectivePass) return 0;
  f.logDetSum = f.residQuadSum = f.objThird = 0;
  s->npdNoteArmed = 1;
  f.npdSubjects = 0;
  if (s->logNote) {
    xpmlog(337, 352, s->iteration);
    xpmlog(337, 905);
  }
  // Working values: the cross-products, scaled by 1/sigma2 when the residual
  // variance is an ordinary parameter (G then holds absolute variances).
  const int len = s->sparseInputLen;
  double scale = 1;
  if (s->profileMode == 1) {
    const double sig = f.theta[static_cast<size_t>(s->nCovParms - 1)];
    if (!(sig > 0)) {
      f.logDetSum = DBL_MAX;
      return 0;
    }
    scale = 1 / sig;
  }
  for (int k = 0; k < len; ++k) s->sparseValues[k] = scale * s->sparseCross[k];
  rmlgi(s);
  for (int j = 0; j < q; ++j) s->sparseValues[p + j] += s->gMatrix[j];
  // Pivots are tested against their column's diagonal, as the dense path
  // does (the sweep of the fixed columns with the singularity tolerance,
  // the factor of the random ones with the Cholesky tolerance), so a fixed
  // column aliased only up to rounding is aliased here too. y's pivot keeps
  // the plain tolerance.
  // The fixed columns that X'WX aliases fail whatever rounding leaves of
  // their pivots.
  const std::vector<char>& kept = rml_x_kept(s);
  std::vector<double> relTol(static_cast<size_t>(n), 0.0);
  for (int k = 0; k < n; ++k) {
    const int c = s->sparsePerm[k];
    if (c < p)
      relTol[static_cast<size_t>(k)] = kept[static_cast<size_t>(c)] == '1' ? s->sweepTol : DBL_MAX;
    else if (c < p + q)
      relTol[static_cast<size_t>(k)] = s->cholTol;
  }
  // The values into the factor's pattern through the load map.
  std::fill(s->sparseFactor, s->sparseFactor + s->sparseFactorLen, 0.0);
  for (int k = 0; k < s->sparseInputLen; ++k)
    if (s->sparseLoadMap[k] >= 0) s->sparseFactor[s->sparseLoadMap[k]] = s->sparseValues[k];
  zslusn2r(0, n, s->cholTol, relTol.data(), s->sparseInputIndex, s->sparseFactorIndex, s->sparseIperm,
           s->sparseCursor, s->sparseValues, s->sparseFactor, s->sparseWork);
  // The log-determinant over the pivots that did not fail, and the rank of X.
  s->residualDf = s->nObsUsed;
  double logsum = 0;
  for (int k = 0; k < n - 1; ++k) {
    const double d = s->sparseFactor[k];
    if (!(d > 0)) continue;
    logsum -= std::log(d);
    if (s->sparsePerm[k] < p) --s->residualDf;
  }
  f.logDetSum += 2 * logsum + s->logDetG;
  const double dy = s->sparseFactor[n - 1];
  const double yy = dy * dy;
  const bool givenResiduals = rml_given_residuals(s);
  if (givenResiduals) f.residQuadSum = given_form(s, scale, relTol);
  else if (yy > 0)
    f.residQuadSum += 1 / yy;
  // RANDOM BDATA=: the given random effects add u'G^-1u.
  for (size_t j = 0; j < f.givenRandom.size() && j < static_cast<size_t>(q); ++j)
    f.residQuadSum += s->gMatrix[j] * f.givenRandom[j] * f.givenRandom[j];
  // The PRIOR sampler draws the fixed and random effects at every point it
  // evaluates: their solution and the fixed-effect block of C^-1 there.
  if (!s->finalPass) {
    if (s->inPriorSampling) final_pass(s, yy, true);
    return 0;
  }
  // The residual variance at these parameters (the fit may have ended on
  // parameters other than those of its last evaluation).
  if (s->profileMode == 2) {
    const int nStar = s->method == 0 ? s->residualDf : s->nObsUsed;
    s->sigma2 = yy > 0 && nStar > 0 ? f.residQuadSum / nStar : 0.0;
  }
  final_pass(s, yy, false);
  // The quadratic part of the G-side gradient at the final estimates.
  if (s->derivStorage && dy > 0 && s->sigma2 > 0 && !s->scoring && !givenResiduals) {
    std::vector<double> z(static_cast<size_t>(s->sparseFactorLen), 0.0), dg(static_cast<size_t>(std::max(q, 1)));
    z[static_cast<size_t>(n - 1)] = 2 / dy;
    zslud2(n - 1, s->cholTol, s->sparseFactorIndex, s->sparseFactor, z.data());
    for (int k = 0; k < s->nCovParms; ++k) {
      if (!active_g_parameter(s, k)) continue;
      rmlgd(s, k, dg.data());
      double v = 0;
      for (int j = 0; j < q; ++j) {
        const double gi = s->gMatrix[j];
        v += -gi * gi * dg[static_cast<size_t>(j)] * z[static_cast<size_t>(s->sparseIperm[p + j])];
      }
      f.grad2[static_cast<size_t>(k)] += v;
    }
  }
  return 0;
}

int rml_sparse_wd(RmlState* s) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, q = s->nRandomCols, n = s->fullMmeOrder, nc = s->nCovParms;
  const int flen = s->sparseFactorLen;
  const double* F = s->sparseFactor;
  const int32_t* find = s->sparseFactorIndex;
  const double dy = F[n - 1];
  const bool profiled = s->profileMode > 1 || (s->iteration == 0 && (s->iterate || s->mivqueNeeded));
  const double thetaR = residual_parameter(s);
  // With MODRES= the quadratic form is the given residuals' and does not
  // depend on G.
  const bool givenResiduals = rml_given_residuals(s);
  const bool quadInSeed = dy > 0 && !s->scoring && !s->gAbsent && !givenResiduals;
  // RANDOM BDATA=: the residual quadratic form also holds u'G^-1u, so the
  // derivatives of y'Py go to grad2 and hess2 on their own (as those of the
  // given effects do) and the gradient step profiles them as a whole.
  const bool given = !f.givenRandom.empty();
  const bool apart = given || f.piecesApart;

  // G^-1 and the derivative of each random-effect diagonal of the matrix.
  rmlgi(s);
  std::vector<double> ginv(s->gMatrix, s->gMatrix + q), zd(static_cast<size_t>(q));
  std::vector<std::vector<double>> dg(static_cast<size_t>(nc));
  for (int k = 0; k < nc; ++k) {
    if (!active_g_parameter(s, k)) continue;
    dg[static_cast<size_t>(k)].assign(static_cast<size_t>(q), 0.0);
    rmlgd(s, k, dg[static_cast<size_t>(k)].data());
  }
  double* z = s->sparseAdjoint;
  // The adjoint of the objective's factor terms (with logDet: 2 ln U(s,s)
  // for log|C| and log|G|; with quad: U(y,y)^-2 = y'Py as the objective
  // takes it, or plain y'Py for BDATA=), its gradient and Hessian pieces.
  // dA_jj/dtheta_k = -g_j^-2 dg_kj; d2A_jj = 2 g_j^-3 dg_kj dg_lj; the
  // log|G| term: sum g_j^-1 dg_kj and -sum g_j^-2 dg_kj dg_lj (diagonal G
  // whose elements are linear in the parameters).
  // F is the factor the terms are read from: the equations', or with
  // MODRES= the given residuals' for their quadratic form alone (taken
  // apart, as with BDATA=).
  auto accumulate = [&](bool logDet, bool quad, double* grad, double* hess, const double* Fa) {
    const double dya = Fa[n - 1];
    const bool plain = apart || Fa != F;
    std::fill(z, z + flen, 0.0);
    if (logDet)
      for (int k = 0; k < n - 1; ++k) z[k] = 2 * Fa[k];
    if (quad) {
      if (plain)
        z[n - 1] = 2 / dya;
      else if (s->profileMode == 3)
        z[n - 1] = thetaR > 0 ? 2 / (dya * thetaR) : 0.0;
      else if (profiled)
        z[n - 1] = 2 * f.nStar * dya;
      else
        z[n - 1] = 2 / dya;
    }
    zslud2(n - 1, s->cholTol, find, Fa, z);
    for (int j = 0; j < q; ++j) zd[static_cast<size_t>(j)] = z[s->sparseIperm[p + j]];
    for (int k = 0; k < nc; ++k) {
      const std::vector<double>& dk = dg[static_cast<size_t>(k)];
      if (dk.empty()) continue;
      double g = 0;
      for (int j = 0; j < q; ++j) {
        const double d = dk[static_cast<size_t>(j)];
        if (d == 0) continue;
        const double gi = ginv[static_cast<size_t>(j)];
        g += -gi * gi * d * zd[static_cast<size_t>(j)] + (logDet ? gi * d : 0.0);
      }
      grad[k] += g;
    }
    if (!s->hessianWanted) return;
    double* dir = s->sparseDirection;
    double* change = s->sparseChange;
    std::vector<double> dz(static_cast<size_t>(q));
    for (int k = 0; k < nc; ++k) {
      const std::vector<double>& dk = dg[static_cast<size_t>(k)];
      if (dk.empty()) continue;
      std::fill(dir, dir + flen, 0.0);
      std::fill(change, change + flen, 0.0);
      for (int j = 0; j < q; ++j) {
        const double gi = ginv[static_cast<size_t>(j)];
        if (dk[static_cast<size_t>(j)] != 0) dir[s->sparseIperm[p + j]] = -gi * gi * dk[static_cast<size_t>(j)];
      }
      zsludd2(n, s->cholTol, find, Fa, z, dir, change);
      // The change of the seed itself along the change of the factor.
      if (logDet)
        for (int t = 0; t < n - 1; ++t)
          if (dir[t] != 0 && Fa[t] != 0) change[t] -= 2 * dir[t] * Fa[t] * Fa[t];
      if (quad && dir[n - 1] != 0) {
        double c;
        if (plain)
          c = 2;
        else if (s->profileMode == 3)
          c = thetaR > rml_sigma2_floor(s) ? 2 / thetaR : 0.0;
        else if (profiled)
          c = -2 * f.nStar * dya * dya;
        else
          c = 2;
        change[n - 1] += c * dir[n - 1];
      }
      zslud2(n - 1, s->cholTol, find, Fa, change);
      for (int j = 0; j < q; ++j) dz[static_cast<size_t>(j)] = change[s->sparseIperm[p + j]];
      for (int l = 0; l <= k; ++l) {
        const std::vector<double>& dl = dg[static_cast<size_t>(l)];
        if (dl.empty()) continue;
        double h = 0;
        for (int j = 0; j < q; ++j) {
          const double d = dl[static_cast<size_t>(j)];
          if (d == 0) continue;
          const double gi = ginv[static_cast<size_t>(j)];
          const double dkj = dk[static_cast<size_t>(j)];
          h += -gi * gi * d * dz[static_cast<size_t>(j)];
          h += (2 * gi * gi * gi * zd[static_cast<size_t>(j)] - (logDet ? gi * gi : 0.0)) * dkj * d;
        }
        hess[pk(k, l)] += h;
      }
    }
  };
  if (!apart) {
    accumulate(true, quadInSeed, f.grad1.data(), f.hess1.data(), F);
  } else {
    accumulate(true, false, f.grad1.data(), f.hess1.data(), F);
    if (quadInSeed) accumulate(false, true, f.grad2.data(), f.hess2.data(), F);
  }
  // MODRES=: the derivatives of m'V^-1m (with scoring its gradient alone
  // counts).
  if (s->givenCross != nullptr && f.givenFactor.size() == static_cast<size_t>(flen) && f.givenFactor[n - 1] > 0)
    accumulate(false, true, f.grad2.data(), f.hess2.data(), f.givenFactor.data());
  if (given) {
    // u'G^-1u = sum g_j^-1 u_j^2: with v_j = g_j^-1 u_j its derivative is
    // -sum v_j^2 dg_kj, its second 2 sum v_j^2 g_j^-1 dg_kj dg_lj.
    const std::vector<double>& u = f.givenRandom;
    for (int k = 0; k < nc; ++k) {
      const std::vector<double>& dk = dg[static_cast<size_t>(k)];
      if (dk.empty()) continue;
      double g = 0;
      for (int j = 0; j < q && j < static_cast<int>(u.size()); ++j) {
        const double v = ginv[static_cast<size_t>(j)] * u[static_cast<size_t>(j)];
        g -= v * v * dk[static_cast<size_t>(j)];
      }
      f.grad2[static_cast<size_t>(k)] += g;
      if (!s->hessianWanted) continue;
      for (int l = 0; l <= k; ++l) {
        const std::vector<double>& dl = dg[static_cast<size_t>(l)];
        if (dl.empty()) continue;
        double h = 0;
        for (int j = 0; j < q && j < static_cast<int>(u.size()); ++j) {
          const double gi = ginv[static_cast<size_t>(j)], v = gi * u[static_cast<size_t>(j)];
          h += 2 * v * v * gi * dk[static_cast<size_t>(j)] * dl[static_cast<size_t>(j)];
        }
        f.hess2[static_cast<size_t>(pk(k, l))] += h;
      }
    }
  }
  if (f.piecesApart && (s->ddfm == 2 || s->ddfm == 4)) ddfm_pieces(s, dg, ginv);
  // Under scoring the quadratic part stays out of the Hessian and enters the
  // gradient on its own.
  if ((s->scoring || s->gAbsent) && dy > 0 && s->sigma2 > 0 && !givenResiduals) {
    std::fill(z, z + flen, 0.0);
    z[n - 1] = 2 / dy;
    zslud2(n - 1, s->cholTol, find, F, z);
    for (int k = 0; k < nc; ++k) {
      const std::vector<double>& dk = dg[static_cast<size_t>(k)];
      if (dk.empty()) continue;
      double v = 0;
      for (int j = 0; j < q; ++j) {
        const double gi = ginv[static_cast<size_t>(j)];
        v += -gi * gi * dk[static_cast<size_t>(j)] * z[s->sparseIperm[p + j]];
      }
      f.grad2[static_cast<size_t>(k)] += v;
    }
  }
  return 0;
}
