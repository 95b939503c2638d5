// The densities of the PRIOR sampler and the log posterior: component
// shapes, normalising constants and factors, the log density of a product of
// components, and -2 log posterior from the fit's objective and Hessian.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "numeric/zchol.h"
#include "numeric/zlgamma.h"
#include "remla/rmlfit.h"
#include "remla/rmlprior.h"
#include "remla/rmlpriorint.h"
#include "remla/rmltabl.h"

namespace {

constexpr double kLog2Pi = 1.8378770664093453;
constexpr double kLogPi = 1.1447298858494002;
constexpr double kLog2 = 0.6931471805599453;
// Minus the logarithm of the largest double: the log density of a point
// outside an inverted gamma's support.
constexpr double kLogFloor = -709.78271289339;

inline size_t pk(int i, int j) {
  return i >= j ? static_cast<size_t>(i) * (i + 1) / 2 + j : static_cast<size_t>(j) * (j + 1) / 2 + i;
}

// Row-by-row Cholesky factor of the packed d x d m in place, row i with the
// tolerance tol |m_ii| (tol for a zero m_ii); the sum of ln L_ii over the
// pivots above their tolerance (the others are 0).
double factor_rows(double* m, int d, double tol) {
  double logSum = 0;
  for (int i = 0; i < d; ++i) {
    const double a = std::fabs(m[pk(i, i)]), t = a != 0 ? tol * a : tol;
    zchol(i, m, t);
    const double l = m[pk(i, i)];
    if (l > 0) logSum += std::log(l);
  }
  return logSum;
}

}  // namespace

// Inverse of the packed symmetric positive definite d x d y through its
// Cholesky factor; false when a pivot is not above tol. logDet gets ln |y|.
bool InvertPacked(const double* y, int d, double tol, std::vector<double>& inv, double* logDet) {
  std::vector<double> l(y, y + static_cast<long>(d) * (d + 1) / 2), work(static_cast<size_t>(d) + 1);
  double ld = 0;
  for (int i = 0; i < d; ++i) {
    const double a = std::fabs(l[pk(i, i)]), t = a != 0 ? tol * a : tol;
    if (zchol(i, l.data(), t) <= t) return false;
    ld += 2 * std::log(l[pk(i, i)]);
  }
  if (zinvlo(l.data(), d, work.data(), 0) != 0) return false;
  inv.assign(static_cast<size_t>(d) * (d + 1) / 2, 0.0);
  for (int i = 0; i < d; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = 0;
      for (int k = i; k < d; ++k) sum += l[pk(k, i)] * l[pk(k, j)];
      inv[pk(i, j)] = sum;
    }
  *logDet = ld;
  return true;
}

bool ShapeComponent(DensityComponent* c, int k) {
  auto order = [](double v) {
    const double r = std::round(v);
    return std::fabs(v - r) < 1e-9 && r >= 1 ? static_cast<int>(r) : 0;
  };
  int d = 0;
  switch (c->kind) {
    case 1:
      if (k != 2) return false;
      c->dim = c->nCovered = 1;
      break;
    case 2:
      d = order((std::sqrt(8.0 * k + 9) - 3) / 2);
      if (d == 0) return false;
      c->dim = c->nCovered = d;
      break;
    case 3:
      d = order((std::sqrt(8.0 * (k - 1) + 9) - 3) / 2);
      if (d == 0) return false;
      c->dim = c->nCovered = d;
      break;
    case 4:
      d = order((std::sqrt(8.0 * (k - 1) + 1) - 1) / 2);
      if (d == 0) return false;
      c->dim = d;
      c->nCovered = k - 1;
      break;
    default:
      return false;
  }
  c->nParms = k;
  return true;
}

void CalcDen(PriorState* ps, int which, const std::vector<double>* divisors, double cholTol) {
  std::vector<DensityComponent>& comps = which == 0 ? ps->prior : ps->base;
  for (size_t k = 0; k < comps.size(); ++k) {
    DensityComponent& c = comps[k];
    const int d = c.dim;
    const size_t tri = static_cast<size_t>(d) * (d + 1) / 2;
    double* p = c.parms.data();
    if (divisors != nullptr && k < divisors->size()) {
      const double v = (*divisors)[k];
      if (std::isfinite(v) && v > 0) {
        if (c.kind == 1) {
          p[0] /= v;
          p[1] /= v;
        } else if (c.kind == 2 || c.kind == 3) {
          for (size_t i = 0; i < tri; ++i) p[d + i] /= v;
        } else if (c.kind == 4) {
          for (size_t i = 0; i < tri; ++i) p[1 + i] /= v;
        }
      }
    }
    switch (c.kind) {
      case 1:
        c.logNorm = p[0] != 0 && p[1] != 0 ? p[0] * std::log(p[1]) - zlgamma(p[0]) : 0.0;
        break;
      case 2:
      case 3: {
        c.invFactorOffset = static_cast<int32_t>(tri);
        c.factor.assign(2 * tri, 0.0);
        std::copy(p + d, p + d + tri, c.factor.begin());
        const double logDiag = factor_rows(c.factor.data(), d, cholTol);
        std::copy(c.factor.begin(), c.factor.begin() + static_cast<long>(tri), c.factor.begin() + static_cast<long>(tri));
        std::vector<double> work(static_cast<size_t>(d) + 1);
        zinvlo(c.factor.data() + tri, d, work.data(), cholTol);
        if (c.kind == 2) {
          c.logNorm = -d * kLog2Pi / 2 - logDiag;
        } else {
          const double nu = p[c.nParms - 1];
          c.logNorm = zlgamma((d + nu) / 2) - zlgamma(nu / 2) - d / 2.0 * (std::log(nu) + kLogPi) - logDiag;
        }
        break;
      }
      case 4: {
        const double nu = p[0];
        c.factor.assign(p + 1, p + 1 + tri);
        c.work.assign(tri, 0.0);
        const double logDiag = factor_rows(c.factor.data(), d, cholTol);
        std::vector<double> work(static_cast<size_t>(d) + 1);
        zinvlo(c.factor.data(), d, work.data(), cholTol);
        double lg = 0;
        for (int j = 0; j < d; ++j) lg += zlgamma((nu - j) / 2);
        c.logNorm = -nu * d * kLog2 / 2 - d * (d - 1) * kLogPi / 4 - lg - (d + 1) * logDiag;
        break;
      }
      default:
        break;
    }
  }
}

namespace {

// The size in the data's units of the first parameter component c covers.
double component_size(const PriorState* ps, const DensityComponent& c) {
  const size_t k = static_cast<size_t>(c.first);
  return k < ps->size.size() && ps->size[k] > 0 ? ps->size[k] : 1.0;
}

// The log density of component c at its part y of the point (without the
// log constant); false where it is undefined.
bool component_log_density(const PriorState* ps, const DensityComponent& c, const double* y, double* out) {
  // A variance below pdTol times its size in the data's units is not positive.
  const double posTol = ps->state->pdTol * component_size(ps, c);
  const int d = c.dim;
  const double* p = c.parms.data();
  *out = 0;
  switch (c.kind) {
    case 1:
      if (y[0] < posTol) return false;
      if (p[0] == 0 || p[1] == 0) break;
      *out = c.logNorm - (p[0] + 1) * std::log(y[0]) - p[1] / y[0];
      break;
    case 2:
    case 3: {
      const double* li = c.factor.data() + c.invFactorOffset;
      double zz = 0;
      for (int i = 0; i < d; ++i) {
        double z = 0;
        for (int j = 0; j <= i; ++j) z += li[pk(i, j)] * (y[j] - p[j]);
        zz += z * z;
      }
      if (c.kind == 2) {
        *out = c.logNorm - zz / 2;
      } else {
        const double nu = p[c.nParms - 1];
        *out = c.logNorm - (d + nu) / 2 * std::log(1 + zz / nu);
      }
      break;
    }
    case 4: {
      // W = L^-1 Y L^-T; c - ((d + nu + 1) ln |W| + tr W^-1) / 2.
      const double* li = c.factor.data();
      std::vector<double> w(static_cast<size_t>(d) * (d + 1) / 2), inv;
      for (int i = 0; i < d; ++i)
        for (int j = 0; j <= i; ++j) {
          double sum2 = 0;
          for (int a = 0; a <= i; ++a)
            for (int b = 0; b <= j; ++b) sum2 += li[pk(i, a)] * y[pk(a, b)] * li[pk(j, b)];
          w[pk(i, j)] = sum2;
        }
      double logDet = 0;
      if (!InvertPacked(w.data(), d, ps->state->sweepTol, inv, &logDet)) return false;
      double tr = 0;
      for (int i = 0; i < d; ++i) tr += inv[pk(i, i)];
      *out = c.logNorm - ((d + p[0] + 1) * logDet + tr) / 2;
      break;
    }
    default:
      break;
  }
  return true;
}

}  // namespace

double Density(PriorState* ps, int which, bool* defined) {
  const std::vector<DensityComponent>& comps = which == 0 ? ps->prior : ps->base;
  const double* y0 = which == 0 && !ps->priorPoint.empty() ? ps->priorPoint.data() : ps->x.data();
  double sum = ps->logConstant;
  if (defined != nullptr) *defined = true;
  for (const DensityComponent& c : comps) {
    if (!c.fixed.empty() && c.fixed[0] != 0) continue;
    double v = 0;
    if (!component_log_density(ps, c, y0 + c.first, &v)) {
      if (defined != nullptr) *defined = false;
      return kLogFloor;
    }
    sum += v;
  }
  return sum;
}

bool DensityDerivatives(PriorState* ps, int which, const double* y0, std::vector<double>& g, std::vector<double>& h) {
  const std::vector<DensityComponent>& comps = which == 0 ? ps->prior : ps->base;
  const int n = ps->nParm;
  g.assign(static_cast<size_t>(n), 0.0);
  h.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  for (const DensityComponent& c : comps) {
    if (!c.fixed.empty() && c.fixed[0] != 0) continue;
    const double* y = y0 + c.first;
    const int d = c.dim, o = c.first;
    const double* p = c.parms.data();
    switch (c.kind) {
      case 1: {
        if (y[0] < ps->state->pdTol * component_size(ps, c)) return false;
        if (p[0] == 0 || p[1] == 0) break;
        const double a1 = p[0] + 1, b = p[1], v = y[0];
        g[static_cast<size_t>(o)] += -a1 / v + b / (v * v);
        h[pk(o, o)] += a1 / (v * v) - 2 * b / (v * v * v);
        break;
      }
      case 2:
      case 3: {
        // z = L^-1 (y - m); w = L^-T z, so that the quadratic form z'z has
        // the gradient 2w and the Hessian 2 L^-T L^-1.
        const double* li = c.factor.data() + c.invFactorOffset;
        std::vector<double> z(static_cast<size_t>(d), 0.0), w(static_cast<size_t>(d), 0.0);
        double zz = 0;
        for (int i = 0; i < d; ++i) {
          for (int j = 0; j <= i; ++j) z[static_cast<size_t>(i)] += li[pk(i, j)] * (y[j] - p[j]);
          zz += z[static_cast<size_t>(i)] * z[static_cast<size_t>(i)];
        }
        for (int j = 0; j < d; ++j)
          for (int i = j; i < d; ++i) w[static_cast<size_t>(j)] += li[pk(i, j)] * z[static_cast<size_t>(i)];
        // log density = c - k(zz) with k' and k'' below.
        double k1 = 0.5, k2 = 0;
        if (c.kind == 3) {
          const double nu = p[c.nParms - 1], sv = 1 + zz / nu;
          k1 = (d + nu) / (2 * nu * sv);
          k2 = -(d + nu) / (2 * nu * nu * sv * sv);
        }
        for (int a = 0; a < d; ++a) {
          g[static_cast<size_t>(o + a)] -= k1 * 2 * w[static_cast<size_t>(a)];
          for (int b = 0; b <= a; ++b) {
            double m = 0;  // (L^-T L^-1)(a, b)
            for (int i = a; i < d; ++i) m += li[pk(i, a)] * li[pk(i, b)];
            h[pk(o + a, o + b)] -= 2 * k1 * m + 4 * k2 * w[static_cast<size_t>(a)] * w[static_cast<size_t>(b)];
          }
        }
        break;
      }
      case 4: {
        // Central differences within the component's own coordinates.
        const int m = d * (d + 1) / 2;
        std::vector<double> yy(y, y + m), hs(static_cast<size_t>(m)), fp(static_cast<size_t>(m)), fm(static_cast<size_t>(m));
        double f0 = 0;
        if (!component_log_density(ps, c, yy.data(), &f0)) return false;
        auto at = [&]() {
          double v = 0;
          return component_log_density(ps, c, yy.data(), &v) ? v : f0;
        };
        for (int i = 0; i < m; ++i) {
          const double hi = 1e-5 * (std::fabs(y[i]) + 1);
          hs[static_cast<size_t>(i)] = hi;
          yy[static_cast<size_t>(i)] = y[i] + hi;
          fp[static_cast<size_t>(i)] = at();
          yy[static_cast<size_t>(i)] = y[i] - hi;
          fm[static_cast<size_t>(i)] = at();
          yy[static_cast<size_t>(i)] = y[i];
          g[static_cast<size_t>(o + i)] += (fp[static_cast<size_t>(i)] - fm[static_cast<size_t>(i)]) / (2 * hi);
          h[pk(o + i, o + i)] += (fp[static_cast<size_t>(i)] - 2 * f0 + fm[static_cast<size_t>(i)]) / (hi * hi);
        }
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < i; ++j) {
            const double hi = hs[static_cast<size_t>(i)], hj = hs[static_cast<size_t>(j)];
            yy[static_cast<size_t>(i)] = y[i] + hi;
            yy[static_cast<size_t>(j)] = y[j] + hj;
            const double fpp = at();
            yy[static_cast<size_t>(i)] = y[i] - hi;
            yy[static_cast<size_t>(j)] = y[j] - hj;
            const double fmm = at();
            yy[static_cast<size_t>(i)] = y[i];
            yy[static_cast<size_t>(j)] = y[j];
            h[pk(o + i, o + j)] += (fpp - fp[static_cast<size_t>(i)] - fp[static_cast<size_t>(j)] + 2 * f0 -
                                    fm[static_cast<size_t>(i)] - fm[static_cast<size_t>(j)] + fmm) /
                                   (2 * hi * hj);
          }
        break;
      }
      default:
        break;
    }
  }
  return true;
}

namespace {

// Sets the fit's parameters from ps->theta: ratios to the residual variance
// when it is profiled (it is then carried as the extra last parameter).
void set_fit_point(PriorState* ps) {
  RmlState* s = ps->state;
  RmlFit& f = *s->fit;
  const int n = ps->nParm, q = s->nCovParms;
  const bool profiled = s->profileMode > 1;
  const double* th = ps->theta.data();
  const double s2 = profiled ? th[q] : 1.0;
  for (int i = 0; i < n; ++i) {
    double v = th[i];
    if (profiled && i < q) {
      const int kind = ps->scaleKind[static_cast<size_t>(i)];
      if (kind == 1) v /= s2;
      else if (kind == 2) v /= std::sqrt(s2);
    }
    f.theta[static_cast<size_t>(i)] = v;
  }
  if (profiled) s->sigma2 = s2;
}

// J'HJ (packed) of the packed symmetric H and the n x n J (by rows).
void congruence(const std::vector<double>& J, const double* H, int n, std::vector<double>& out) {
  out.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b <= a; ++b) {
      double sum = 0;
      for (int i = 0; i < n; ++i) {
        const double jia = J[static_cast<size_t>(i) * n + a];
        if (jia == 0) continue;
        for (int j = 0; j < n; ++j) sum += jia * H[pk(i, j)] * J[static_cast<size_t>(j) * n + b];
      }
      out[pk(a, b)] = sum;
    }
}

// The Hessian of the objective (left by rmlgh on the fit's scale) carried
// to the natural scale by the Jacobian J of the ratios: J' H J. The work is
// done in each parameter's units of its size (ps->size; a ratio's size is
// its natural parameter's over the residual variance's or its root), where
// every entry of J and H is free of the data's units and is clamped to
// [-clamp, clamp]; `sized` keeps N in those units (N_ab s_a s_b), else N is
// in the natural ones.
void natural_hessian(PriorState* ps, std::vector<double>& N, bool sized) {
  RmlState* s = ps->state;
  const RmlFit& f = *s->fit;
  const int n = ps->nParm, q = s->nCovParms;
  const bool profiled = s->profileMode > 1;
  const double* th = ps->theta.data();
  const double s2 = profiled ? th[q] : 1.0;
  const double c = ps->clamp;
  auto size = [&](int i) {
    const double v = i < static_cast<int>(ps->size.size()) ? ps->size[static_cast<size_t>(i)] : 1.0;
    return v > 0 && std::isfinite(v) ? v : 1.0;
  };
  // The sizes of the natural parameters (sn) and of the fit's (sf).
  std::vector<double> sn(static_cast<size_t>(n)), sf(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    sn[static_cast<size_t>(i)] = sf[static_cast<size_t>(i)] = size(i);
    if (profiled && i < q) {
      const int kind = ps->scaleKind[static_cast<size_t>(i)];
      if (kind == 1) sf[static_cast<size_t>(i)] /= size(q);
      if (kind == 2) sf[static_cast<size_t>(i)] /= std::sqrt(size(q));
    }
  }
  std::vector<double> J(static_cast<size_t>(n) * n, 0.0), H(static_cast<size_t>(n) * (n + 1) / 2);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      H[pk(i, j)] = std::clamp(f.hessian[pk(i, j)] * sf[static_cast<size_t>(i)] * sf[static_cast<size_t>(j)], -c, c);
  for (int i = 0; i < n; ++i) J[static_cast<size_t>(i) * n + i] = 1.0;
  if (profiled)
    for (int i = 0; i < q; ++i) {
      const int kind = ps->scaleKind[static_cast<size_t>(i)];
      double& dii = J[static_cast<size_t>(i) * n + i];
      double& dis = J[static_cast<size_t>(i) * n + q];
      if (kind == 1) {
        dii = 1 / s2;
        dis = -th[i] / (s2 * s2);
      } else if (kind == 2) {
        dii = 1 / std::sqrt(s2);
        dis = -th[i] / (2 * s2 * std::sqrt(s2));
      }
      dii = std::clamp(dii * sn[static_cast<size_t>(i)] / sf[static_cast<size_t>(i)], -c, c);
      dis = std::clamp(dis * sn[static_cast<size_t>(q)] / sf[static_cast<size_t>(i)], -c, c);
    }
  congruence(J, H.data(), n, N);
  if (!sized)
    for (int a = 0; a < n; ++a)
      for (int b = 0; b <= a; ++b) N[pk(a, b)] /= sn[static_cast<size_t>(a)] * sn[static_cast<size_t>(b)];
}

}  // namespace

bool ObjectiveDerivatives(PriorState* ps, std::vector<double>& g, std::vector<double>& h) {
  RmlState* s = ps->state;
  RmlFit& f = *s->fit;
  const int n = ps->nParm, q = s->nCovParms;
  set_fit_point(ps);
  if (!(rmlf(s) < DBL_MAX)) return false;
  rmlgh(s);
  const bool profiled = s->profileMode > 1;
  const size_t hl = static_cast<size_t>(n) * (n + 1) / 2;
  const double* H = f.hessian.data();
  const double* G = s->profileMode == 3 ? H + hl : f.gradient;
  const double* th = ps->theta.data();
  // The Jacobian of the fit's parameters r (rows) in the natural ones
  // (columns): r_i = theta_i / s2 (scale kind 1) or theta_i / sqrt(s2)
  // (kind 2) with s2 = theta_q; r_q = s2.
  std::vector<double> J(static_cast<size_t>(n) * n, 0.0), rq(static_cast<size_t>(n), 0.0), rqq(static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) J[static_cast<size_t>(i) * n + i] = 1.0;
  const double s2 = profiled ? th[q] : 1.0;
  if (profiled)
    for (int i = 0; i < q; ++i) {
      const int kind = ps->scaleKind[static_cast<size_t>(i)];
      const size_t ii = static_cast<size_t>(i) * n + i, iq = static_cast<size_t>(i) * n + q;
      if (kind == 1) {
        J[ii] = 1 / s2;
        J[iq] = -th[i] / (s2 * s2);
        rq[static_cast<size_t>(i)] = -1 / (s2 * s2);             // d2 r_i / dtheta_i ds2
        rqq[static_cast<size_t>(i)] = 2 * th[i] / (s2 * s2 * s2);  // d2 r_i / ds2^2
      } else if (kind == 2) {
        const double r = std::sqrt(s2);
        J[ii] = 1 / r;
        J[iq] = -th[i] / (2 * s2 * r);
        rq[static_cast<size_t>(i)] = -1 / (2 * s2 * r);
        rqq[static_cast<size_t>(i)] = 0.75 * th[i] / (s2 * s2 * r);
      }
    }
  g.assign(static_cast<size_t>(n), 0.0);
  for (int a = 0; a < n; ++a)
    for (int i = 0; i < n; ++i) g[static_cast<size_t>(a)] += J[static_cast<size_t>(i) * n + a] * G[i];
  congruence(J, H, n, h);
  if (profiled)
    for (int i = 0; i < q; ++i) {
      h[pk(q, i)] += G[i] * rq[static_cast<size_t>(i)];
      h[pk(q, q)] += G[i] * rqq[static_cast<size_t>(i)];
    }
  return true;
}

bool HessianAt(PriorState* ps, std::vector<double>& N, bool sized) {
  set_fit_point(ps);
  if (!(rmlf(ps->state) < DBL_MAX)) return false;
  rmlgh(ps->state);
  natural_hessian(ps, N, sized);
  return true;
}

void SearchRow(PriorState* ps, double logPost) {
  const int n = ps->nParm;
  ps->searchCells[0] = ps->searchParm;
  for (int i = 0; i < n; ++i) ps->searchCells[static_cast<size_t>(i) + 1] = ps->x[static_cast<size_t>(i)];
  ps->searchCells[static_cast<size_t>(n) + 1] = logPost;
  table_row(ps->state);
  ++ps->searchRows;
}

double Posterior(PriorState* ps) {
  RmlState* s = ps->state;
  RmlFit& f = *s->fit;
  const int n = ps->nParm;
  const double* th = ps->theta.data();
  set_fit_point(ps);
  double fv = rmlf(s);
  if (!(fv < DBL_MAX)) return DBL_MAX;
  if (ps->keepFixed) {
    const size_t len = static_cast<size_t>(s->nFixedCols + 1) * (s->nFixedCols + 2) / 2;
    ps->fixedSwept.assign(f.xvyCross.begin(), f.xvyCross.begin() + static_cast<long>(std::min(len, f.xvyCross.size())));
  }
  fv += f.nStar * kLog2Pi;
  if (s->nCovParms == 0) {
    // Only the residual variance v: the Jeffreys prior 1/v, or an inverted
    // gamma first component of a DATA= prior.
    const double v = th[0];
    if (ps->priorKind == 1) return fv + 2 * std::log(v);
    if (ps->priorKind == 3 && !ps->prior.empty() && ps->prior[0].kind == 1 && v > 0)
      return fv + 2 * ((ps->prior[0].parms[0] + 1) * std::log(v) + ps->prior[0].parms[1] / v);
    return fv;
  }
  if (ps->priorKind == 1) {
    // The Jeffreys prior: the root of the determinant of the expected
    // information (Fisher scoring's Hessian), positive definite wherever
    // the model is; the observed information is not, away from the
    // estimates.
    const uint16_t keepScoring = s->scoring, keepExpected = s->scoringExpected;
    s->scoring = 1;
    s->scoringExpected = s->xLogDetInProfile;
    rmlgh(s);
    s->scoring = keepScoring;
    s->scoringExpected = keepExpected;
    std::vector<double> N;
    natural_hessian(ps, N, true);
    const double ld = 2 * factor_rows(N.data(), n, s->cholTol);
    return fv - (ld - ps->infoLogDet);
  }
  if (ps->priorKind == 3) {
    if (!ps->priorTrans.empty())
      for (int i = 0; i < n; ++i) {
        double sum = 0;
        for (int j = 0; j < n; ++j) sum += ps->priorTrans[static_cast<size_t>(i) * n + j] * th[j];
        ps->priorPoint[static_cast<size_t>(i)] = sum;
      }
    return fv - 2 * Density(ps, 0);
  }
  return fv;
}
