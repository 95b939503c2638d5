// Covariance-structure elements and their derivatives (see rmlv.h).
#include "remla/rmlv.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double kLnMax = 709.78271289339;        // ln DBL_MAX
constexpr double kSqrtMax = 1.3407807929943e154;  // sqrt DBL_MAX

inline int pack(int a, int b) { return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a; }
// Strictly lower packed position of a > b.
inline int packS(int a, int b) { return a > b ? a * (a - 1) / 2 + b : b * (b - 1) / 2 + a; }

// The guarded power rho^d: 0 when |rho| <= tol; |rho|^d, with the sign
// factor cos(pi d) for a negative rho (integer powers keep their sign).
double gpow(double rho, double d, double tol) {
  if (std::fabs(rho) <= tol) return 0.0;
  double v = std::exp(d * std::log(std::fabs(rho)));
  if (rho < 0) v *= std::cos(M_PI * d);
  return v;
}
// d/drho of rho^d: d rho^(d-1), exactly 1 at d = 1 whatever rho.
double gpow1(double rho, double d, double tol) { return d == 1.0 ? 1.0 : d * gpow(rho, d - 1, tol); }
// d2/drho2 of rho^d: d (d-1) rho^(d-2), exactly 2 at d = 2 and 0 at d = 1.
double gpow2(double rho, double d, double tol) {
  if (d == 1.0) return 0.0;
  if (d == 2.0) return 2.0;
  return d * (d - 1) * gpow(rho, d - 2, tol);
}

double het(const double* th, int i, int j) { return std::sqrt(std::fabs(th[i] * th[j])); }

// What an element routine needs of the state and the block.
struct Ctx {
  const RmlState* s;
  const RmlCovBlock* b;
  const double* th;
  int type, h, n, q;
  double tol;
  double sig2() const { return h ? th[0] : 1.0; }
};

Ctx context(const RmlState* s, const RmlCovBlock* b) {
  Ctx c{s, b, s->theta + b->firstParameter, b->type, b->ownVariance ? 1 : 0, b->dimension, b->order, s->sweepTol};
  // With G absent an FA0 of full order stands for UN.
  if (s->gAbsent && c.type == kCovFA && b->faDiagonal == 0 && b->order == b->dimension) c.type = kCovUN;
  return c;
}

// sqrt(v_i v_j) in the derivative of a heterogeneous block's covariance by
// its correlation. The MIVQUE0 pass evaluates G's derivatives with G absent
// (every parameter 0), where this is 0: the correlations' equations were
// empty, and a RANDOM UNR, CSH or TOEPH started from a diagonal G (on a
// slope in years, far from the optimum, whose correlation is near -1). There
// the variances are taken at the pass's variance, as the repair of the
// MIVQUE0 solution reads it (a covariance in that unit).
double het_scale(const Ctx& c, int i, int j) {
  const double v = het(c.th, i, j);
  if (v != 0 || !c.s->gAbsent || c.b->rSide) return v;
  return c.s->profileMode > 1 ? 1.0 : rml_variance_scale(c.s);
}

// SP: the coordinates of row r.
const double* coords(const Ctx& c, int r, int rowOffset) {
  return c.b->rowData + static_cast<long>(rowOffset + r) * c.b->coordinates;
}

double distance(const Ctx& c, int i, int j, int r, int q, int rowOffset) {
  if (i == j) return 0.0;
  const double *x = coords(c, r, rowOffset), *y = coords(c, q, rowOffset);
  double sum = 0;
  for (int k = 0; k < c.b->coordinates; ++k) sum += (x[k] - y[k]) * (x[k] - y[k]);
  return std::sqrt(sum);
}

// LOCAL values: u(r, k).
double local(const Ctx& c, int r, int k, int rowOffset) {
  return c.b->rowData[static_cast<long>(rowOffset + r) * c.b->effectCount + k];
}

// The weight factor of the LOCAL codes.
double weighted(const Ctx& c, double v, int i, int rowOffset) {
  if (c.s->weightCount == 0 || c.s->weights == nullptr) return v;
  if (c.s->localWeightKind == 1) return v / c.s->weights[rowOffset + i];
  if (c.s->localWeightKind == 2) return v * c.s->weights[rowOffset + i];
  return v;
}

// The correlation of the SP kinds 2 to 6 at distance d > 0, and its first
// and second derivatives with respect to the range rho.
// A range below the tolerance correlates nothing. The rho of SP(LIN) and
// SP(LINL) is a slope, not a range: at 0 every row correlates fully, and
// the correlation 1 - rho d (1 - rho ln d) is continuous there; taken as 0
// below the tolerance, the likelihood jumped at the bound, and a fit that
// approached rho = 0 from above was put on a point 5 above the last one,
// where only the sum of the variance and the residual variance counted.
// Only the pass with the covariance structure absent (MIVQUE0's and the
// null model's, every parameter 0) keeps them uncorrelated.
struct SpCorr {
  double c, d1, d2;
};
SpCorr sp_corr(int kind, double rho, double d, double tol, bool absent) {
  const bool slope = (kind == kSpLin || kind == kSpLinl) && !absent;
  if (slope ? rho < 0 : rho < tol) return {0, 0, 0};
  const double x = d / rho;
  switch (kind) {
    case kSpSph:
      if (x > 1) return {0, 0, 0};
      return {1 - 1.5 * x + 0.5 * x * x * x, 1.5 * (x / rho) * (1 - x * x), (1 - 2 * x * x) * (-3 * d / (rho * rho * rho))};
    case kSpExp: {
      const double e = std::exp(-x);
      return {e, e * d / (rho * rho), e * (x / (rho * rho)) * (x - 2)};
    }
    case kSpGau: {
      const double e = std::exp(-x * x);
      return {e, 2 * x * x * e / rho, e * (2 * x * x / (rho * rho)) * (2 * x * x - 3)};
    }
    case kSpLin: {
      const double v = 1 - rho * d;
      return v >= 0 ? SpCorr{v, -d, 0} : SpCorr{0, 0, 0};
    }
    case kSpLinl: {
      const double v = 1 - rho * std::log(d);
      return v >= 0 ? SpCorr{v, -std::log(d), 0} : SpCorr{0, 0, 0};
    }
    default:
      return {0, 0, 0};
  }
}

// SP(POWA): the factor of coordinate k (value, first and second derivative
// with respect to its parameter).
struct Factor {
  double f, f1, f2;
};
Factor powa_factor(double theta, double delta, double tol) {
  const double a = std::fabs(delta);
  if (a == 0) return {1, 0, 0};
  return {gpow(theta, a, tol), gpow1(theta, a, tol), gpow2(theta, a, tol)};
}

// SP(EXPA): the exponent E = -sum theta_k |D_k|^p_k and its derivatives with
// respect to the block parameters k and l (positions after the variance).
struct Expa {
  double e, ek, el, ekl;
};
Expa expa(const Ctx& c, int r, int q, int rowOffset, int k, int l) {
  const int nc = c.b->coordinates;
  const double *x = coords(c, r, rowOffset), *y = coords(c, q, rowOffset);
  const double* th = c.th + c.h;
  Expa out{0, 0, 0, 0};
  // dE/dtheta_m (m < nc) or dE/dp_m (m >= nc).
  auto part = [&](int m) -> double {
    const int cm = m % nc;
    const double a = std::fabs(x[cm] - y[cm]);
    if (a == 0) return 0.0;
    const double w = std::exp(th[nc + cm] * std::log(a));
    return m < nc ? -w : -th[cm] * std::log(a) * w;
  };
  for (int m = 0; m < nc; ++m) {
    const double a = std::fabs(x[m] - y[m]);
    if (a != 0) out.e -= th[m] * std::exp(th[nc + m] * std::log(a));
  }
  if (k >= 0) out.ek = part(k);
  if (l >= 0) out.el = part(l);
  if (k >= 0 && l >= 0 && k % nc == l % nc) {
    const int cm = k % nc;
    const double a = std::fabs(x[cm] - y[cm]);
    if (a != 0) {
      const double la = std::log(a), w = std::exp(th[nc + cm] * la);
      if (k != l)
        out.ekl = -la * w;  // (theta_m, p_m)
      else if (k >= nc)
        out.ekl = -th[cm] * la * la * w;  // (p_m, p_m)
    }
  }
  return out;
}

// FA: the loadings of row a start here (rows of min(a + 1, q) loadings).
int fa_row(int a, int q) { return a < q ? a * (a + 1) / 2 : q * (q + 1) / 2 + (a - q) * q; }
// Row and factor of loading p.
void fa_loading(int p, int q, int* a, int* f) {
  const int tri = q * (q + 1) / 2;
  if (p < tri) {
    int i = 0;
    while ((i + 1) * (i + 2) / 2 <= p) ++i;
    *a = i;
    *f = p - i * (i + 1) / 2;
  } else {
    *a = q + (p - tri) / q;
    *f = (p - tri) % q;
  }
}
int fa_diagonal(const Ctx& c) { return c.b->faDiagonal == kRmlFullOrder ? c.n : c.b->faDiagonal; }

// The REPEATED matrices have the order of the structure (its positions are
// levels of the REPEATED effect, which can exceed the observations of the
// largest subject), as the RANDOM ones do.
const double* lin_matrix(const Ctx& c, int k, int rSide) {
  const long stride = static_cast<long>(c.n) * (c.n + 1) / 2;
  if (rSide) return c.s->ldataMatricesR + k * stride;
  return c.s->ldataMatrices[c.b->statementIndex] + k * stride;
}

}  // namespace

bool rml_type_has_formula(const RmlCovBlock& b) {
  return !(b.type == kCovMA || (b.type == kCovSP && b.order == kSpLinp));
}

double Hetd(const double* th, int i, int j, int k, double pdTol, const double* unit) {
  const double a = std::max(std::fabs(th[i]), pdTol * (unit != nullptr ? unit[i] : 1.0));
  const double b = std::max(std::fabs(th[j]), pdTol * (unit != nullptr ? unit[j] : 1.0));
  if (k == i) return 0.5 * std::sqrt(b / a);
  if (k == j) return 0.5 * std::sqrt(a / b);
  return 0.0;
}

double Hetdd1(const double* th, int i, int j, int k, int l, double pdTol, const double* unit) {
  const bool ki = k == i || k == j, li = l == i || l == j;
  if (!ki || !li) return 0.0;
  const double a = std::max(std::fabs(th[i]), pdTol * (unit != nullptr ? unit[i] : 1.0));
  const double b = std::max(std::fabs(th[j]), pdTol * (unit != nullptr ? unit[j] : 1.0));
  if (k == l && k == i) return -0.25 * std::sqrt(b / (a * a * a));
  if (k == l) return -0.25 * std::sqrt(a / (b * b * b));
  return 0.25 * std::sqrt(1 / (a * b));
}

double rmlv(const RmlState* s, const RmlCovBlock* b, int i, int j, int r, int q, int rowOffset, int rSide) {
  const Ctx c = context(s, b);
  const double* th = c.th;
  const int n = c.n, lag = std::abs(i - j);
  switch (c.type) {
    case kCovVC: return i == j ? th[0] : 0.0;
    case kCovCS: return th[c.h] + (c.h && i == j ? th[0] : 0.0);
    case kCovUN: return lag < c.q ? th[pack(i, j)] : 0.0;
    case kCovAR: return lag == 0 ? c.sig2() : c.sig2() * gpow(th[c.h], lag, c.tol);
    case kCovARH: return lag == 0 ? th[i] : het(th, i, j) * gpow(th[n], lag, c.tol);
    case kCovTOEP:
      if (lag == 0) return c.sig2();
      return lag < c.q ? th[lag + c.h - 1] : 0.0;
    case kCovSP: {
      if (i == j) return c.sig2();
      if (c.q == kSpPowa || c.q == kSpExpa) {
        const double *x = coords(c, r, rowOffset), *y = coords(c, q, rowOffset);
        if (c.q == kSpExpa) return c.sig2() * std::exp(expa(c, r, q, rowOffset, -1, -1).e);
        double v = 1;
        for (int k = 0; k < b->coordinates && v != 0; ++k) v *= powa_factor(th[c.h + k], x[k] - y[k], c.tol).f;
        return c.sig2() * v;
      }
      const double d = distance(c, i, j, r, q, rowOffset);
      if (d == 0) return c.sig2();
      if (c.q == kSpPow) return c.sig2() * gpow(th[c.h], d, c.tol);
      return c.sig2() * sp_corr(c.q, th[c.h], d, c.tol, c.s->gAbsent != 0).c;
    }
    case kCovLocalAdd:
      return i == j ? weighted(c, th[0] * local(c, r, 0, rowOffset), i, rowOffset) : 0.0;
    case kCovLocalExp: {
      if (i != j) return 0.0;
      double e = 0;
      for (int k = 0; k < n; ++k) e += local(c, r, k, rowOffset) * th[c.h + k];
      if (e >= kLnMax) return DBL_MAX;
      return weighted(c, c.sig2() * std::exp(e), i, rowOffset);
    }
    case kCovPOM: {
      if (i != j) return 0.0;
      const double mu = s->pomMeans[rowOffset + i], p = th[c.h];
      const double pm = mu != 0 ? std::exp(p * std::log(std::fabs(mu))) : (p == 0 ? 1.0 : 0.0);
      return weighted(c, c.sig2() * pm, i, rowOffset);
    }
    case kCovLocalQuad: {
      if (i != j) return 0.0;
      double t = 1;
      for (int k = 0; k < n; ++k) t += local(c, r, k, rowOffset) * th[c.h + k];
      if (t >= kSqrtMax) return DBL_MAX;
      return weighted(c, c.sig2() * t * t, i, rowOffset);
    }
    case kCovARMA: {
      const double rho = th[c.h], gamma = th[c.h + 1];
      if (lag == 0) return c.sig2();
      if (lag == 1) return c.sig2() * gamma;
      return c.sig2() * gamma * gpow(rho, lag - 1, c.tol);
    }
    case kCovFA: {
      const int D = fa_diagonal(c);
      const double* lam = th + D;
      const int m = std::min(c.q, std::min(i, j) + 1);
      double v = 0;
      const double *li = lam + fa_row(i, c.q), *lj = lam + fa_row(j, c.q);
      for (int k = 0; k < m; ++k) v += li[k] * lj[k];
      if (i == j) v += D == 1 ? th[0] : (D > 1 ? th[i] : 0.0);
      return v;
    }
    case kCovLIN: {
      double v = 0;
      for (int k = 0; k < c.q; ++k) v += th[k] * lin_matrix(c, k, rSide)[pack(i, j)];
      return v;
    }
    case kCovHF: return i == j ? th[i] : (th[i] + th[j]) / 2 - th[n];
    case kCovCSH: return i == j ? th[i] : het(th, i, j) * th[n];
    case kCovTOEPH:
      if (i == j) return th[i];
      return lag < c.q ? het(th, i, j) * th[n + lag - 1] : 0.0;
    case kCovARMAH: {
      if (i == j) return th[i];
      const double rho = th[n], gamma = th[n + 1];
      return het(th, i, j) * gamma * (lag == 1 ? 1.0 : gpow(rho, lag - 1, c.tol));
    }
    case kCovANTE: {
      if (i == j) return th[i];
      double p = 1;
      for (int k = std::min(i, j); k < std::max(i, j); ++k) p *= th[n + k];
      return het(th, i, j) * p;
    }
    case kCovUNR:
      if (i == j) return th[i];
      return lag < c.q ? het(th, i, j) * th[n + packS(i, j)] : 0.0;
    case kCovUNAR:
    case kCovUNCS:
    case kCovUNUN: {
      const int m2 = b->secondDimension, m1 = b->firstDimension, M1 = m1 * (m1 + 1) / 2;
      const int i1 = i / m2, i2 = i % m2, j1 = j / m2, j2 = j % m2;
      const double u = th[pack(i1, j1)];
      if (c.type == kCovUNUN) return u * th[M1 + pack(i2, j2)];
      if (c.type == kCovUNCS) return u * (i2 == j2 ? 1.0 : th[M1]);
      const double rho = th[M1];
      const int e = std::abs(i2 - j2);
      if (e == 0) return u;
      return std::fabs(rho) <= c.tol ? 0.0 : u * std::exp(e * std::log(std::fabs(rho)));
    }
    default:
      return 0.0;
  }
}

double rmlvd(const RmlState* s, const RmlCovBlock* b, int k, int i, int j, int r, int q, int rowOffset, int rSide) {
  const Ctx c = context(s, b);
  const double* th = c.th;
  const int n = c.n, lag = std::abs(i - j), h = c.h;
  // The smallest variance the derivatives of sqrt(v_i v_j) take, relative
  // to the data's variance scale (and in a G block whose slopes' columns
  // are centred, in each row's units; not in the MIVQUE0 pass, whose
  // variances are all 0).
  const double pd = rml_v_floor(s);
  const double* unit = s->gAbsent ? nullptr : b->rowUnit;
  switch (c.type) {
    case kCovVC: return i == j ? 1.0 : 0.0;
    case kCovCS:
      if (k == h) return 1.0;
      return h && k == 0 && i == j ? 1.0 : 0.0;
    case kCovUN: return lag < c.q && k == pack(i, j) ? 1.0 : 0.0;
    case kCovAR:
      if (lag == 0) return h && k == 0 ? 1.0 : 0.0;
      if (h && k == 0) return gpow(th[h], lag, c.tol);
      return k == h ? c.sig2() * gpow1(th[h], lag, c.tol) : 0.0;
    case kCovARH:
      if (lag == 0) return k == i ? 1.0 : 0.0;
      if (k < n) return Hetd(th, i, j, k, pd, unit) * gpow(th[n], lag, c.tol);
      return k == n ? het_scale(c, i, j) * gpow1(th[n], lag, c.tol) : 0.0;
    case kCovTOEP:
      if (lag == 0) return h && k == 0 ? 1.0 : 0.0;
      return lag < c.q && k == lag + h - 1 ? 1.0 : 0.0;
    case kCovSP: {
      if (c.q == kSpPowa || c.q == kSpExpa) {
        if (i == j) return h && k == 0 ? 1.0 : 0.0;
        if (c.q == kSpExpa) {
          const Expa e = expa(c, r, q, rowOffset, h && k == 0 ? -1 : k - h, -1);
          const double corr = std::exp(e.e);
          return h && k == 0 ? corr : c.sig2() * corr * e.ek;
        }
        const double *x = coords(c, r, rowOffset), *y = coords(c, q, rowOffset);
        double v = 1;
        for (int m = 0; m < b->coordinates; ++m) {
          const Factor f = powa_factor(th[h + m], x[m] - y[m], c.tol);
          v *= m == k - h ? f.f1 : f.f;
        }
        return h && k == 0 ? v : c.sig2() * v;
      }
      const double d = distance(c, i, j, r, q, rowOffset);
      if (d == 0) return h && k == 0 ? 1.0 : 0.0;
      if (c.q == kSpPow) {
        if (h && k == 0) return gpow(th[h], d, c.tol);
        return k == h ? c.sig2() * gpow1(th[h], d, c.tol) : 0.0;
      }
      const SpCorr sc = sp_corr(c.q, th[h], d, c.tol, c.s->gAbsent != 0);
      if (h && k == 0) return sc.c;
      return k == h ? c.sig2() * sc.d1 : 0.0;
    }
    case kCovLocalAdd:
      return i == j ? weighted(c, local(c, r, 0, rowOffset), i, rowOffset) : 0.0;
    case kCovLocalExp: {
      if (i != j) return 0.0;
      double e = 0;
      for (int m = 0; m < n; ++m) e += local(c, r, m, rowOffset) * th[h + m];
      const double f = h && k == 0 ? 1.0 : c.sig2() * local(c, r, k - h, rowOffset);
      if (f == 0) return 0.0;
      if (e >= kLnMax - std::log(std::fabs(f))) return DBL_MAX;
      return weighted(c, f * std::exp(e), i, rowOffset);
    }
    case kCovPOM: {
      if (i != j) return 0.0;
      const double mu = s->pomMeans[rowOffset + i], p = th[h];
      const double pm = mu != 0 ? std::exp(p * std::log(std::fabs(mu))) : (p == 0 ? 1.0 : 0.0);
      if (h && k == 0) return weighted(c, pm, i, rowOffset);
      return weighted(c, mu != 0 ? c.sig2() * pm * std::log(std::fabs(mu)) : 0.0, i, rowOffset);
    }
    case kCovLocalQuad: {
      if (i != j) return 0.0;
      double t = 1;
      for (int m = 0; m < n; ++m) t += local(c, r, m, rowOffset) * th[h + m];
      if (h && k == 0) return weighted(c, t * t, i, rowOffset);
      return weighted(c, c.sig2() * 2 * t * local(c, r, k - h, rowOffset), i, rowOffset);
    }
    case kCovARMA: {
      const double rho = th[h], gamma = th[h + 1];
      if (h && k == 0) return lag == 0 ? 1.0 : (lag == 1 ? gamma : gamma * gpow(rho, lag - 1, c.tol));
      if (k == h) return lag > 1 ? c.sig2() * gamma * gpow1(rho, lag - 1, c.tol) : 0.0;
      if (k == h + 1) return lag == 0 ? 0.0 : (lag == 1 ? c.sig2() : c.sig2() * gpow(rho, lag - 1, c.tol));
      return 0.0;
    }
    case kCovFA: {
      const int D = fa_diagonal(c);
      if (k < D) return i == j && (D == 1 || k == i) ? 1.0 : 0.0;
      int a, f;
      fa_loading(k - D, c.q, &a, &f);
      if (f > std::min(i, j)) return 0.0;
      const double* lam = th + D;
      if (a == i && a == j) return 2 * lam[fa_row(i, c.q) + f];
      double v = 0;
      if (a == i) v += lam[fa_row(j, c.q) + f];
      if (a == j) v += lam[fa_row(i, c.q) + f];
      return v;
    }
    case kCovLIN: return lin_matrix(c, k, rSide)[pack(i, j)];
    case kCovHF:
      if (i == j) return k == i ? 1.0 : 0.0;
      if (k == n) return -1.0;
      return k == i || k == j ? 0.5 : 0.0;
    case kCovCSH:
      if (i == j) return k == i ? 1.0 : 0.0;
      if (k < n) return Hetd(th, i, j, k, pd, unit) * th[n];
      return k == n ? het_scale(c, i, j) : 0.0;
    case kCovTOEPH:
      if (i == j) return k == i ? 1.0 : 0.0;
      if (lag >= c.q) return 0.0;
      if (k < n) return Hetd(th, i, j, k, pd, unit) * th[n + lag - 1];
      return k == n + lag - 1 ? het_scale(c, i, j) : 0.0;
    case kCovARMAH: {
      if (i == j) return k == i ? 1.0 : 0.0;
      const double rho = th[n], gamma = th[n + 1];
      const double pw = lag == 1 ? 1.0 : gpow(rho, lag - 1, c.tol);
      if (k < n) return Hetd(th, i, j, k, pd, unit) * gamma * pw;
      if (k == n) return lag > 1 ? het_scale(c, i, j) * gamma * gpow1(rho, lag - 1, c.tol) : 0.0;
      return k == n + 1 ? het_scale(c, i, j) * pw : 0.0;
    }
    case kCovANTE: {
      if (i == j) return k == i ? 1.0 : 0.0;
      const int lo = std::min(i, j), hi = std::max(i, j);
      if (k < n) {
        double p = 1;
        for (int m = lo; m < hi; ++m) p *= th[n + m];
        return Hetd(th, i, j, k, pd, unit) * p;
      }
      const int m0 = k - n;
      if (m0 < lo || m0 >= hi) return 0.0;
      double p = 1;
      for (int m = lo; m < hi; ++m)
        if (m != m0) p *= th[n + m];
      return het_scale(c, i, j) * p;
    }
    case kCovUNR:
      if (i == j) return k == i ? 1.0 : 0.0;
      if (lag >= c.q) return 0.0;
      if (k < n) return Hetd(th, i, j, k, pd, unit) * th[n + packS(i, j)];
      return k == n + packS(i, j) ? het_scale(c, i, j) : 0.0;
    case kCovUNAR:
    case kCovUNCS:
    case kCovUNUN: {
      const int m2 = b->secondDimension, m1 = b->firstDimension, M1 = m1 * (m1 + 1) / 2;
      const int i1 = i / m2, i2 = i % m2, j1 = j / m2, j2 = j % m2, p1 = pack(i1, j1);
      const double u = th[p1];
      if (c.type == kCovUNUN) return k < M1 ? (k == p1 ? th[M1 + pack(i2, j2)] : 0.0) : (k == M1 + pack(i2, j2) ? u : 0.0);
      if (c.type == kCovUNCS) {
        if (k < M1) return k == p1 ? (i2 == j2 ? 1.0 : th[M1]) : 0.0;
        return k == M1 && i2 != j2 ? u : 0.0;
      }
      const double rho = th[M1];
      const int e = std::abs(i2 - j2);
      const double a = e == 0 ? 1.0 : (std::fabs(rho) <= c.tol ? 0.0 : std::exp(e * std::log(std::fabs(rho))));
      if (k < M1) return k == p1 ? a : 0.0;
      if (k != M1 || e == 0) return 0.0;
      // The factor is |rho|^e: its derivative carries the sign of rho.
      const double sign = rho < 0 ? -1.0 : 1.0;
      if (e == 1) return u * sign;
      return std::fabs(rho) <= c.tol ? 0.0 : u * sign * e * std::exp((e - 1) * std::log(std::fabs(rho)));
    }
    default:
      return 0.0;
  }
}

double rmlvdd(const RmlState* s, const RmlCovBlock* b, int k, int l, int i, int j, int r, int q, int rowOffset) {
  const Ctx c = context(s, b);
  const double* th = c.th;
  const int n = c.n, lag = std::abs(i - j), h = c.h;
  // The smallest variance the derivatives of sqrt(v_i v_j) take, relative
  // to the data's variance scale (and in a G block whose slopes' columns
  // are centred, in each row's units; not in the MIVQUE0 pass, whose
  // variances are all 0).
  const double pd = rml_v_floor(s);
  const double* unit = s->gAbsent ? nullptr : b->rowUnit;
  if (k > l) std::swap(k, l);
  // k is the block's own variance, which scales every element (linearly).
  // A heterogeneous block's first parameter is the variance of its first
  // row, which enters through sqrt(v_1 v_j), not such a scale, though a
  // RANDOM block has the flag: its second derivative was taken for 0, and
  // the fits of RANDOM UNR, CSH, TOEPH, ARH(1), ANTE(1) and ARMAH took
  // Newton steps on a wrong Hessian (a random intercept and slope crept
  // toward the optimum and stopped short of it).
  const bool scaleType = c.type == kCovAR || c.type == kCovSP || c.type == kCovLocalExp || c.type == kCovPOM ||
                         c.type == kCovLocalQuad || c.type == kCovARMA;
  const bool kVar = h && k == 0 && scaleType;
  if (kVar && l == 0) return 0.0;
  switch (c.type) {
    case kCovAR: {
      if (lag == 0) return 0.0;
      if (kVar && l == h) return gpow1(th[h], lag, c.tol);
      if (k == h && l == h) return c.sig2() * gpow2(th[h], lag, c.tol);
      return 0.0;
    }
    case kCovARH: {
      if (lag == 0) return 0.0;
      if (l < n) return Hetdd1(th, i, j, k, l, pd, unit) * gpow(th[n], lag, c.tol);
      if (k < n && l == n) return Hetd(th, i, j, k, pd, unit) * gpow1(th[n], lag, c.tol);
      if (k == n && l == n) return het(th, i, j) * gpow2(th[n], lag, c.tol);
      return 0.0;
    }
    case kCovSP: {
      if (i == j) return 0.0;
      if (c.q == kSpPowa) {
        const double *x = coords(c, r, rowOffset), *y = coords(c, q, rowOffset);
        double v = 1;
        for (int m = 0; m < b->coordinates; ++m) {
          const Factor f = powa_factor(th[h + m], x[m] - y[m], c.tol);
          const bool mk = !kVar && m == k - h, ml = m == l - h;
          v *= mk && ml ? f.f2 : (mk || ml ? f.f1 : f.f);
        }
        return kVar ? v : c.sig2() * v;
      }
      if (c.q == kSpExpa) {
        const Expa e = expa(c, r, q, rowOffset, kVar ? -1 : k - h, l - h);
        const double corr = std::exp(e.e);
        if (kVar) return corr * e.el;
        return c.sig2() * corr * (e.ek * e.el + e.ekl);
      }
      const double d = distance(c, i, j, r, q, rowOffset);
      if (d == 0) return 0.0;
      if (c.q == kSpPow) {
        if (kVar && l == h) return gpow1(th[h], d, c.tol);
        if (k == h && l == h) return c.sig2() * gpow2(th[h], d, c.tol);
        return 0.0;
      }
      const SpCorr sc = sp_corr(c.q, th[h], d, c.tol, c.s->gAbsent != 0);
      if (kVar && l == h) return sc.d1;
      if (k == h && l == h) return c.sig2() * sc.d2;
      return 0.0;
    }
    case kCovLocalExp: {
      if (i != j) return 0.0;
      double e = 0;
      for (int m = 0; m < n; ++m) e += local(c, r, m, rowOffset) * th[h + m];
      const double f = kVar ? local(c, r, l - h, rowOffset)
                            : c.sig2() * local(c, r, k - h, rowOffset) * local(c, r, l - h, rowOffset);
      if (f == 0) return 0.0;
      if (e >= kLnMax - std::log(std::fabs(f))) return DBL_MAX;
      return weighted(c, f * std::exp(e), i, rowOffset);
    }
    case kCovPOM: {
      if (i != j) return 0.0;
      const double mu = s->pomMeans[rowOffset + i], p = th[h];
      if (mu == 0) return 0.0;
      const double lm = std::log(std::fabs(mu)), pm = std::exp(p * lm);
      if (kVar && l == h) return weighted(c, pm * lm, i, rowOffset);
      if (k == h && l == h) return weighted(c, c.sig2() * pm * lm * lm, i, rowOffset);
      return 0.0;
    }
    case kCovLocalQuad: {
      if (i != j) return 0.0;
      double t = 1;
      for (int m = 0; m < n; ++m) t += local(c, r, m, rowOffset) * th[h + m];
      if (kVar) return weighted(c, 2 * t * local(c, r, l - h, rowOffset), i, rowOffset);
      return weighted(c, 2 * c.sig2() * local(c, r, k - h, rowOffset) * local(c, r, l - h, rowOffset), i, rowOffset);
    }
    case kCovARMA: {
      const double rho = th[h], gamma = th[h + 1];
      if (lag == 0) return 0.0;
      const int rh = h, ga = h + 1;
      if (kVar && l == rh) return lag > 1 ? gamma * gpow1(rho, lag - 1, c.tol) : 0.0;
      if (kVar && l == ga) return lag == 1 ? 1.0 : gpow(rho, lag - 1, c.tol);
      if (k == rh && l == rh) return lag > 2 ? c.sig2() * gamma * gpow2(rho, lag - 1, c.tol) : 0.0;
      if (k == rh && l == ga) return lag > 1 ? c.sig2() * gpow1(rho, lag - 1, c.tol) : 0.0;
      return 0.0;
    }
    case kCovARMAH: {
      if (i == j) return 0.0;
      const double rho = th[n], gamma = th[n + 1];
      const double pw = lag == 1 ? 1.0 : gpow(rho, lag - 1, c.tol);
      const double pw1 = lag > 1 ? gpow1(rho, lag - 1, c.tol) : 0.0;
      const double pw2 = lag > 2 ? gpow2(rho, lag - 1, c.tol) : 0.0;
      if (l < n) return Hetdd1(th, i, j, k, l, pd, unit) * gamma * pw;
      if (k < n && l == n) return Hetd(th, i, j, k, pd, unit) * gamma * pw1;
      if (k < n && l == n + 1) return Hetd(th, i, j, k, pd, unit) * pw;
      if (k == n && l == n) return het(th, i, j) * gamma * pw2;
      if (k == n && l == n + 1) return het(th, i, j) * pw1;
      return 0.0;
    }
    case kCovFA: {
      const int D = fa_diagonal(c);
      if (k < D) return 0.0;
      int a, f, a2, f2;
      fa_loading(k - D, c.q, &a, &f);
      fa_loading(l - D, c.q, &a2, &f2);
      if (f != f2 || f > std::min(i, j)) return 0.0;
      if (i == j) return a == i && a2 == i ? 2.0 : 0.0;
      return (a == i && a2 == j) || (a == j && a2 == i) ? 1.0 : 0.0;
    }
    case kCovCSH:
    case kCovTOEPH:
    case kCovUNR: {
      if (i == j || (c.type != kCovCSH && lag >= c.q)) return 0.0;
      const int corr = c.type == kCovCSH ? n : (c.type == kCovTOEPH ? n + lag - 1 : n + packS(i, j));
      if (l < n) return Hetdd1(th, i, j, k, l, pd, unit) * th[corr];
      if (k < n && l == corr) return Hetd(th, i, j, k, pd, unit);
      return 0.0;
    }
    case kCovANTE: {
      if (i == j) return 0.0;
      const int lo = std::min(i, j), hi = std::max(i, j);
      auto prod = [&](int skip1, int skip2) {
        double p = 1;
        for (int m = lo; m < hi; ++m)
          if (m != skip1 && m != skip2) p *= th[n + m];
        return p;
      };
      auto inChain = [&](int p) { return p - n >= lo && p - n < hi; };
      if (l < n) return Hetdd1(th, i, j, k, l, pd, unit) * prod(-1, -1);
      if (k < n) return inChain(l) ? Hetd(th, i, j, k, pd, unit) * prod(l - n, -1) : 0.0;
      if (k == l || !inChain(k) || !inChain(l)) return 0.0;
      return het(th, i, j) * prod(k - n, l - n);
    }
    case kCovUNAR:
    case kCovUNCS:
    case kCovUNUN: {
      const int m2 = b->secondDimension, m1 = b->firstDimension, M1 = m1 * (m1 + 1) / 2;
      const int i1 = i / m2, i2 = i % m2, j1 = j / m2, j2 = j % m2, p1 = pack(i1, j1);
      if (c.type == kCovUNUN) return k == p1 && l == M1 + pack(i2, j2) ? 1.0 : 0.0;
      if (c.type == kCovUNCS) return k == p1 && l == M1 && i2 != j2 ? 1.0 : 0.0;
      const double rho = th[M1], ar = std::fabs(rho);
      const int e = std::abs(i2 - j2);
      if (e == 0 || ar <= c.tol) return 0.0;
      const double sign = rho < 0 ? -1.0 : 1.0;
      if (k == p1 && l == M1) return e == 1 ? sign : sign * e * std::exp((e - 1) * std::log(ar));
      if (k == M1 && l == M1) return e == 1 ? 0.0 : th[p1] * e * (e - 1) * (e == 2 ? 1.0 : std::exp((e - 2) * std::log(ar)));
      return 0.0;
    }
    default:
      // VC, CS, UN, TOEP, LOCAL=ADD, LIN and HF are linear in their parameters.
      return 0.0;
  }
}
