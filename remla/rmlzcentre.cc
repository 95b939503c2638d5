// The random columns taken about a centre (see rmlzcentre.h).
#include "remla/rmlzcentre.h"

#include <algorithm>
#include <cmath>

#include "classlib/zlevint.h"
#include "classlib/zlevmod.h"
#include "frame/missing.h"
#include "remla/rmlfit.h"
#include "remla/rmlstate.h"

using qor::lev::alloc_array;

namespace {

// The relative step of the difference quotients of the maps' Jacobians.
constexpr double kDifferenceStep = 1e-6;

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The structures whose matrices the change keeps within their set: UN of
// full order (every symmetric matrix with its diagonal bounded) and FA0 of
// full order (every positive semidefinite matrix, through its lower root).
bool closed_structure(const RmlCovBlock& b) {
  if (b.type == kCovUN) return b.order >= b.dimension;
  if (b.type == kCovFA) return b.faDiagonal == 0 && b.order == b.dimension;
  // Two variances and their correlation (bounded inside -1 and 1): every
  // positive definite matrix of order 2.
  if (b.type == kCovCSH) return b.dimension == 2;
  if (b.type == kCovUNR || b.type == kCovTOEPH) return b.dimension == 2 && b.order >= 2;
  return false;
}

bool heterogeneous(int type) { return type == kCovUNR || type == kCovCSH || type == kCovTOEPH; }

// The number of natural parameters of a block.
int parameter_count(const RmlZMap::Block& b) { return heterogeneous(b.type) ? 3 : b.n * (b.n + 1) / 2; }

bool intercept_effect(const LevEffect& e) { return e.n_class == 0 && e.n_cont == 0 && e.n_columns == 1; }
bool covariate_effect(const LevEffect& e) { return e.n_class == 0 && e.n_cont == 1 && e.n_columns == 1; }

// G of a block from its natural parameters (n x n by rows).
std::vector<double> block_g(const RmlZMap::Block& b, const double* th) {
  const int n = b.n;
  std::vector<double> g(static_cast<size_t>(n) * n, 0.0);
  if (b.type == kCovUN) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) g[static_cast<size_t>(i) * n + j] = g[static_cast<size_t>(j) * n + i] = th[pk(i, j)];
    return g;
  }
  if (heterogeneous(b.type)) {
    const double v1 = th[0], v2 = th[1], c = th[2] * std::sqrt(std::max(v1, 0.0) * std::max(v2, 0.0));
    return {v1, c, c, v2};
  }
  // FA0 of full order: the lower root's rows packed by rows.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = 0;
      for (int k = 0; k <= j; ++k) sum += th[pk(i, k)] * th[pk(j, k)];
      g[static_cast<size_t>(i) * n + j] = g[static_cast<size_t>(j) * n + i] = sum;
    }
  return g;
}

// T G T' (n x n by rows), or T^-1 G T^-T when inverse.
std::vector<double> congruence(const RmlZMap::Block& b, const std::vector<double>& g, bool inverse) {
  const int n = b.n;
  std::vector<double> t = b.T;
  if (inverse)
    // T is the identity but for off-diagonal entries that share no row with
    // a column they reach (an intercept's row, covariates' columns): its
    // inverse negates them.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (i != j) t[static_cast<size_t>(i) * n + j] = -t[static_cast<size_t>(i) * n + j];
  std::vector<double> tg(static_cast<size_t>(n) * n, 0.0), out(static_cast<size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) {
      const double a = t[static_cast<size_t>(i) * n + k];
      if (a == 0) continue;
      for (int j = 0; j < n; ++j) tg[static_cast<size_t>(i) * n + j] += a * g[static_cast<size_t>(k) * n + j];
    }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = 0;
      for (int k = 0; k < n; ++k) sum += tg[static_cast<size_t>(i) * n + k] * t[static_cast<size_t>(j) * n + k];
      out[static_cast<size_t>(i) * n + j] = out[static_cast<size_t>(j) * n + i] = sum;
    }
  return out;
}

// Lower root (n x n by rows, a non-negative diagonal) of A A' for A
// (n x n by rows) by plane rotations of A's columns.
std::vector<double> lq_root(std::vector<double> a, int rows, int n) {
  for (int i = 0; i < rows; ++i) {
    for (int j = i + 1; j < n; ++j) {
      const double x = a[static_cast<size_t>(i) * n + i], y = a[static_cast<size_t>(i) * n + j];
      if (y == 0) continue;
      const double r = std::hypot(x, y), c = x / r, sn = y / r;
      for (int k = 0; k < rows; ++k) {
        const double u = a[static_cast<size_t>(k) * n + i], v = a[static_cast<size_t>(k) * n + j];
        a[static_cast<size_t>(k) * n + i] = c * u + sn * v;
        a[static_cast<size_t>(k) * n + j] = -sn * u + c * v;
      }
    }
    if (i < n && a[static_cast<size_t>(i) * n + i] < 0)
      for (int k = 0; k < rows; ++k) a[static_cast<size_t>(k) * n + i] = -a[static_cast<size_t>(k) * n + i];
  }
  return a;
}

// The lower root of T L L' T' (L lower, n x n by rows). T is the identity
// but for entries in one row. Rows before it and the columns before its
// diagonal are those of T L. With one entry t at (i, j), j > i, row i of T L
// is L_i + t L_j, nearly a multiple of L_j when t is large, and rotating it
// into the diagonal leaves the other rows' remainders as differences of
// terms of size t: they are formed instead from the direction q of that
// row, L_j's remainder being -(L_i - (L_i.q) q) / t exactly (so the root of
// an intercept's variance at a year 1e8 from the data keeps its digits).
std::vector<double> root_of(const std::vector<double>& T, const std::vector<double>& L, int n) {
  std::vector<double> a(static_cast<size_t>(n) * n, 0.0);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) {
      double sum = 0;
      for (int k = 0; k < n; ++k) sum += T[static_cast<size_t>(r) * n + k] * L[static_cast<size_t>(k) * n + c];
      a[static_cast<size_t>(r) * n + c] = sum;
    }
  for (int r = 0; r < n; ++r)
    for (int c = r + 1; c < n; ++c) {
      double sum = 0;
      for (int k = 0; k < n; ++k) sum += T[static_cast<size_t>(r) * n + k] * L[static_cast<size_t>(k) * n + c];
      a[static_cast<size_t>(r) * n + c] = sum;
    }
  int row = -1, col = -1, entries = 0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      if (r != c && T[static_cast<size_t>(r) * n + c] != 0) {
        row = r;
        col = c;
        ++entries;
      }
  if (entries == 0 || col < row) return a;  // T L is lower already
  if (entries > 1) return lq_root(a, n, n);
  const int i = row, m = n - i, k = col - i;
  const double t = T[static_cast<size_t>(i) * n + col];
  auto Lrow = [&](int r) { return std::vector<double>(L.begin() + static_cast<long>(i + r) * n + i, L.begin() + static_cast<long>(i + r) * n + n); };
  std::vector<double> b0(static_cast<size_t>(m));
  for (int c = 0; c < m; ++c) b0[static_cast<size_t>(c)] = a[static_cast<size_t>(i) * n + i + c];
  double norm = 0;
  for (double v : b0) norm = std::hypot(norm, v);
  std::vector<double> out = a;
  for (int r = i; r < n; ++r)
    for (int c = i; c < n; ++c) out[static_cast<size_t>(r) * n + c] = 0;
  if (!(norm > 0)) return lq_root(a, n, n);
  std::vector<double> q(b0);
  for (double& v : q) v /= norm;
  auto dot = [m](const std::vector<double>& x, const std::vector<double>& y) {
    double sum = 0;
    for (int c = 0; c < m; ++c) sum += x[static_cast<size_t>(c)] * y[static_cast<size_t>(c)];
    return sum;
  };
  out[static_cast<size_t>(i) * n + i] = norm;
  // The remainders of rows i+1 .. n-1 orthogonal to q, (m - 1) x m.
  std::vector<double> rest(static_cast<size_t>(m - 1) * m, 0.0);
  const std::vector<double> li = Lrow(0);
  for (int r = 1; r < m; ++r) {
    const std::vector<double> br = Lrow(r);
    const double along = dot(br, q);
    out[static_cast<size_t>(i + r) * n + i] = along;
    for (int c = 0; c < m; ++c)
      rest[static_cast<size_t>(r - 1) * m + c] =
          r == k ? -(li[static_cast<size_t>(c)] - dot(li, q) * q[static_cast<size_t>(c)]) / t
                 : br[static_cast<size_t>(c)] - along * q[static_cast<size_t>(c)];
  }
  // A reflection H = I - 2 w w' / w'w takes q to -+e_0: the remainders,
  // orthogonal to q, then have no first column, and the root of the rest is
  // that of their other columns.
  std::vector<double> w(q);
  w[0] += q[0] < 0 ? -1.0 : 1.0;
  const double ww = dot(w, w);
  if (ww > 0)
    for (int r = 0; r < m - 1; ++r) {
      double* x = rest.data() + static_cast<size_t>(r) * m;
      double xw = 0;
      for (int c = 0; c < m; ++c) xw += x[c] * w[static_cast<size_t>(c)];
      for (int c = 0; c < m; ++c) x[c] -= 2 * xw / ww * w[static_cast<size_t>(c)];
    }
  std::vector<double> sub(static_cast<size_t>(m - 1) * (m - 1));
  for (int r = 0; r < m - 1; ++r)
    for (int c = 0; c < m - 1; ++c) sub[static_cast<size_t>(r) * (m - 1) + c] = rest[static_cast<size_t>(r) * m + c + 1];
  const std::vector<double> root = lq_root(sub, m - 1, m - 1);
  for (int r = 0; r < m - 1; ++r)
    for (int c = 0; c <= r; ++c) out[static_cast<size_t>(i + 1 + r) * n + i + 1 + c] = root[static_cast<size_t>(r) * (m - 1) + c];
  return out;
}

// T's inverse: T = I + N with N's entries in one row off its diagonal
// column, so N N = 0 and T^-1 = I - N.
std::vector<double> inverse_of(const RmlZMap::Block& b) {
  std::vector<double> t = b.T;
  const int n = b.n;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (i != j) t[static_cast<size_t>(i) * n + j] = -t[static_cast<size_t>(i) * n + j];
  return t;
}

// A block's natural parameters in place: the fit's to those of the columns
// as given, or back (inverse).
void map_block(const RmlZMap::Block& b, double* th, bool inverse) {
  const int n = b.n;
  if (b.type == kCovFA) {
    std::vector<double> l(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) l[static_cast<size_t>(i) * n + j] = th[pk(i, j)];
    const std::vector<double> r = root_of(inverse ? inverse_of(b) : b.T, l, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) th[pk(i, j)] = r[static_cast<size_t>(i) * n + j];
    return;
  }
  const std::vector<double> g = congruence(b, block_g(b, th), inverse);
  if (heterogeneous(b.type)) {
    th[0] = g[0];
    th[1] = g[3];
    const double d = std::sqrt(std::max(g[0], 0.0) * std::max(g[3], 0.0));
    th[2] = d > 0 ? g[1] / d : th[2];
    return;
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) th[pk(i, j)] = g[static_cast<size_t>(i) * n + j];
}

}  // namespace

void rml_zcentre_plan(RmlState* s) {
  s->zCentred = nullptr;
  s->zCentre = nullptr;
  s->zSpread = nullptr;
  const LevModel* m = s->randomModel;
  if (m == nullptr || s->nRandomCols == 0 || m->n_effects == 0 || (m->flags & kLevFullRank) != 0) return;
  // Only the likelihood fits (the moments have no such structures), with
  // the parameters free (bounds and held values given in the columns as
  // given are not bounds of the centred ones), G not given, no random
  // effects given and no sampler of the parameters.
  if (s->method > 1 || s->sparse || s->parmsHoldOrBounds || s->gdataSet != nullptr || s->bdataSet != nullptr ||
      s->priorRequested)
    return;
  std::vector<int32_t> centred(static_cast<size_t>(m->n_effects), 0);
  bool any = false;
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    if (b.rSide || !closed_structure(b) || b.effects == nullptr) continue;
    bool intercept = false;
    std::vector<int> covariates;
    for (int k = 0; k < b.effectCount; ++k) {
      const int e = b.effects[k];
      if (e < 0 || e >= m->n_effects) continue;
      if (intercept_effect(m->effects[e]))
        intercept = true;
      else if (covariate_effect(m->effects[e]))
        covariates.push_back(e);
    }
    if (!intercept) continue;
    for (int e : covariates) {
      centred[static_cast<size_t>(e)] = 1;
      any = true;
    }
  }
  if (!any) return;
  s->zCentred = alloc_array<int32_t>(s->groupPool, centred.size());
  s->zCentre = alloc_array<double>(s->groupPool, centred.size());
  s->zSpread = alloc_array<double>(s->groupPool, centred.size());
  for (size_t e = 0; e < centred.size(); ++e) {
    s->zCentred[e] = centred[e];
    s->zCentre[e] = qor_missing_value('.');
    s->zSpread[e] = 0;
  }
}

RmlZMap rml_zmap(const RmlState* s) {
  RmlZMap map;
  const LevModel* m = s->randomModel;
  if (s->zCentred == nullptr || m == nullptr) return map;
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    if (b.rSide || !closed_structure(b) || b.effects == nullptr) continue;
    RmlZMap::Block blk;
    blk.block = bi;
    blk.n = b.dimension;
    blk.first = b.firstParameter;
    blk.type = b.type;
    blk.T.assign(static_cast<size_t>(blk.n) * blk.n, 0.0);
    for (int i = 0; i < blk.n; ++i) blk.T[static_cast<size_t>(i) * blk.n + i] = 1;
    int intercept = -1, at = 0;
    std::vector<std::pair<int, double>> covariates;
    for (int k = 0; k < b.effectCount; ++k) {
      const int e = b.effects[k];
      if (e < 0 || e >= m->n_effects) continue;
      const LevEffect& ef = m->effects[e];
      if (intercept_effect(ef)) intercept = at;
      if (s->zCentred[e] && !qor_is_missing(s->zCentre[e]) && s->zCentre[e] != 0)
        covariates.emplace_back(at, s->zCentre[e]);
      at += ef.n_columns;
    }
    if (intercept < 0 || covariates.empty() || at != blk.n) continue;
    for (const auto& [x, c] : covariates) blk.T[static_cast<size_t>(intercept) * blk.n + x] = -c;
    map.blocks.push_back(std::move(blk));
  }
  return map;
}

const RmlZMap::Block* RmlZMap::of(int b) const {
  for (const Block& blk : blocks)
    if (blk.block == b) return &blk;
  return nullptr;
}

void RmlZMap::to_given_theta(double* theta, int q) const {
  for (const Block& b : blocks)
    if (b.first + parameter_count(b) <= q) map_block(b, theta + b.first, false);
}

void RmlZMap::to_fit_theta(double* theta, int q) const {
  for (const Block& b : blocks)
    if (b.first + parameter_count(b) <= q) map_block(b, theta + b.first, true);
}

std::vector<double> RmlZMap::jacobian(const double* theta, int q) const {
  std::vector<double> J(static_cast<size_t>(q) * q, 0.0);
  for (int i = 0; i < q; ++i) J[static_cast<size_t>(i) * q + i] = 1;
  for (const Block& b : blocks) {
    const int m = parameter_count(b);
    if (b.first + m > q) continue;
    if (b.type == kCovUN) {
      // Linear: column k is the image of the k-th unit element.
      for (int k = 0; k < m; ++k) {
        std::vector<double> e(static_cast<size_t>(m), 0.0);
        e[static_cast<size_t>(k)] = 1;
        map_block(b, e.data(), false);
        for (int i = 0; i < m; ++i) J[static_cast<size_t>(b.first + i) * q + b.first + k] = e[static_cast<size_t>(i)];
      }
      continue;
    }
    // FA0's root and the correlation of two variances: central differences
    // of the map (which keeps the digits of each image, see root_of), steps
    // of 1e-6 of each parameter's size in its own units (a loading: its
    // row's length; a variance: itself; a correlation: 1), one-sided where
    // the parameter's bound is within the step (a leading loading at 0, a
    // correlation at its limit); a variance at 0 keeps the identity's
    // column (it has no slope there).
    const double* th = theta + b.first;
    for (int k = 0; k < m; ++k) {
      double size = std::fabs(th[k]);
      bool bounded = false, correlation = false;
      if (heterogeneous(b.type)) {
        correlation = k == 2;
        bounded = !correlation;
        if (correlation) size = 1;
      } else {
        int a = 0;
        while ((a + 1) * (a + 2) / 2 <= k) ++a;
        bounded = k == a * (a + 1) / 2 + a;
        double row = 0;
        for (int f = 0; f <= a; ++f) row = std::hypot(row, th[a * (a + 1) / 2 + f]);
        size = row;
      }
      const double h = kDifferenceStep * size;
      if (!(h > 0)) continue;
      const bool down = correlation ? th[k] - h > -1 : (!bounded || th[k] - h >= 0);
      const bool up = !correlation || th[k] + h < 1;
      std::vector<double> plus(th, th + m), minus(th, th + m);
      if (up) plus[static_cast<size_t>(k)] += h;
      if (down) minus[static_cast<size_t>(k)] -= h;
      const double span = (up ? h : 0.0) + (down ? h : 0.0);
      if (!(span > 0)) continue;
      map_block(b, plus.data(), false);
      map_block(b, minus.data(), false);
      for (int i = 0; i < m; ++i)
        J[static_cast<size_t>(b.first + i) * q + b.first + k] = (plus[static_cast<size_t>(i)] - minus[static_cast<size_t>(i)]) / span;
    }
  }
  return J;
}

void RmlZMap::to_given_cov(double* W, int q, const double* theta) const {
  if (!active()) return;
  const std::vector<double> J = jacobian(theta, q);
  std::vector<double> JW(static_cast<size_t>(q) * q, 0.0);
  for (int i = 0; i < q; ++i)
    for (int k = 0; k < q; ++k) {
      const double a = J[static_cast<size_t>(i) * q + k];
      if (a == 0) continue;
      for (int j = 0; j < q; ++j) JW[static_cast<size_t>(i) * q + j] += a * W[pk(k, j)];
    }
  for (int i = 0; i < q; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = 0;
      for (int k = 0; k < q; ++k) sum += JW[static_cast<size_t>(i) * q + k] * J[static_cast<size_t>(j) * q + k];
      W[pk(i, j)] = sum;
    }
}

void RmlZMap::to_given_u(const Block& b, double* u) {
  const int n = b.n;
  std::vector<double> out(static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) out[static_cast<size_t>(i)] += b.T[static_cast<size_t>(i) * n + k] * u[k];
  std::copy(out.begin(), out.end(), u);
}

void RmlZMap::to_given_block(const Block& b, double* C) {
  const int n = b.n;
  std::vector<double> g(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) g[static_cast<size_t>(i) * n + j] = C[pk(i, j)];
  const std::vector<double> out = congruence(b, g, false);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) C[pk(i, j)] = out[static_cast<size_t>(i) * n + j];
}

void RmlZMap::to_fit_coef(const Block& b, double* l) {
  const int n = b.n;
  std::vector<double> out(static_cast<size_t>(n), 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) out[static_cast<size_t>(j)] += b.T[static_cast<size_t>(i) * n + j] * l[i];
  std::copy(out.begin(), out.end(), l);
}

std::vector<double> RmlZMap::to_given_alone(const double* alone, int q, const double* theta) const {
  std::vector<double> out(alone, alone + q);
  if (!active()) return out;
  const std::vector<double> J = jacobian(theta, q);
  for (int i = 0; i < q; ++i) {
    double sum = 0;
    for (int k = 0; k < q; ++k) sum += J[static_cast<size_t>(i) * q + k] * J[static_cast<size_t>(i) * q + k] * alone[k];
    out[static_cast<size_t>(i)] = sum;
  }
  return out;
}

std::vector<double> rml_natural_theta(const RmlState* s, int n) {
  const RmlFit& f = *s->fit;
  const bool profiled = s->profileMode > 1;
  const int q0 = s->nCovParms;
  std::vector<double> th(static_cast<size_t>(std::max(n, 0)), 0.0);
  for (int i = 0; i < n && i < static_cast<int>(f.theta.size()); ++i) th[static_cast<size_t>(i)] = f.theta[static_cast<size_t>(i)];
  if (!profiled) return th;
  const double s2 = s->sigma2;
  if (q0 < n) th[static_cast<size_t>(q0)] = s2;
  for (int i = 0; i < q0 && i < n; ++i) {
    const int kind = f.parmScaleCode[static_cast<size_t>(i)];
    if (kind == 1) th[static_cast<size_t>(i)] *= s2;
    else if (kind == 2) th[static_cast<size_t>(i)] *= std::sqrt(s2);
  }
  return th;
}

void RmlZMap::to_given_inverse_block(const Block& b, double* Ci) {
  // T^-1 = 2 I - T; its transpose carries the inverse.
  const int n = b.n;
  Block t = b;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      t.T[static_cast<size_t>(i) * n + j] = i == j ? 1.0 : -b.T[static_cast<size_t>(j) * n + i];
  to_given_block(t, Ci);
}

void RmlZMap::to_given_root_block(const Block& b, double* L) {
  const int n = b.n;
  std::vector<double> l(static_cast<size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) l[static_cast<size_t>(i) * n + j] = L[pk(i, j)];
  const std::vector<double> r = root_of(b.T, l, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) L[pk(i, j)] = r[static_cast<size_t>(i) * n + j];
}

std::vector<std::vector<std::pair<int, double>>> rml_zcentre_targets(const RmlState* s, const RmlZMap& zmap) {
  const int q = s->nRandomCols;
  std::vector<std::vector<std::pair<int, double>>> out(static_cast<size_t>(std::max(q, 0)));
  for (int j = 0; j < q; ++j) out[static_cast<size_t>(j)].emplace_back(j, 1.0);
  int base = 0;
  for (int k = 0; k < s->blockCount; ++k) {
    const RmlCovBlock& b = s->covBlocks[k];
    if (b.rSide) continue;
    const int n = b.dimension;
    if (const RmlZMap::Block* zb = zmap.of(k))
      for (int t = 0; t < b.subjects; ++t)
        for (int i = 0; i < n; ++i) {
          const int j = base + t * n + i;
          if (j >= q) continue;
          auto& row = out[static_cast<size_t>(j)];
          row.clear();
          for (int c = 0; c < n; ++c) {
            const double w = zb->T[static_cast<size_t>(i) * n + c];
            if (w != 0 && base + t * n + c < q) row.emplace_back(base + t * n + c, w);
          }
        }
    base += b.subjects * n;
  }
  return out;
}

std::vector<double> rml_zcentre_sizes(const RmlState* s, int b) {
  const LevModel* m = s->randomModel;
  if (s->zCentred == nullptr || s->zSpread == nullptr || m == nullptr || b < 0 || b >= s->blockCount) return {};
  const RmlCovBlock& blk = s->covBlocks[b];
  if (blk.rSide || blk.effects == nullptr) return {};
  std::vector<double> size;
  bool any = false;
  for (int k = 0; k < blk.effectCount; ++k) {
    const int e = blk.effects[k];
    if (e < 0 || e >= m->n_effects) return {};
    const double z = s->zCentred[e] ? s->zSpread[e] : 0.0;
    const bool sized = z > 0 && std::isfinite(z);
    any = any || sized;
    for (int c = 0; c < m->effects[e].n_columns; ++c) size.push_back(sized ? z : 1.0);
  }
  if (!any || static_cast<int>(size.size()) != blk.dimension) return {};
  return size;
}

void rml_zcentre_units(RmlState* s) {
  for (int b = 0; b < s->blockCount; ++b) {
    RmlCovBlock& blk = s->covBlocks[b];
    blk.rowUnit = nullptr;
    const std::vector<double> size = rml_zcentre_sizes(s, b);
    if (size.empty()) continue;
    blk.rowUnit = alloc_array<double>(s->groupPool, size.size());
    for (size_t i = 0; i < size.size(); ++i) blk.rowUnit[i] = 1 / (size[i] * size[i]);
  }
}

std::vector<double> rml_zcentre_parameter_units(const RmlState* s, int q) {
  std::vector<double> unit(static_cast<size_t>(std::max(q, 0)), 1.0);
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    if (b.rowUnit == nullptr) continue;
    const int n = b.dimension, first = b.firstParameter;
    auto set = [&](int k, double v) {
      if (first + k >= 0 && first + k < q) unit[static_cast<size_t>(first + k)] = v;
    };
    const bool loadings = b.type == kCovFA && !s->gAbsent;
    if (b.type == kCovUN || b.type == kCovFA) {
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
          set(static_cast<int>(pk(i, j)), loadings ? std::sqrt(b.rowUnit[i]) : std::sqrt(b.rowUnit[i] * b.rowUnit[j]));
    } else if (heterogeneous(b.type)) {
      for (int i = 0; i < n; ++i) set(i, b.rowUnit[i]);
    }
  }
  return unit;
}
