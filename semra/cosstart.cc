// Start values of the parameters that have none, per BY group.
//
// cosiset sets the covariances among the exogenous manifest variables of an
// equation model (LINEQS, RAM) to their sample values. cosines then builds
// one covariance matrix over all variables of the model, manifest and
// latent (StartCov), and runs a fixed sequence of methods on it, each
// filling what it can: latent rows from indicator composites (cosindc),
// two-stage least squares (cosin2s) or joint least squares (cosinda) and
// per-equation least squares (cosindb) for the coefficients, and the
// residual covariances implied by the coefficients for the variances and
// covariances (cosindp). cosinst, for every model form, reconciles the
// elements of one parameter, gives what is still missing the START= value
// or a RANDOM= draw, and applies DEMPHAS= to the diagonals of the central
// matrices.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/otbreq.h"
#include "frame/services.h"
#include "numeric/zranuni.h"
#include "numeric/zchol.h"
#include "numeric/zeigen2.h"
#include "numeric/zreltol.h"
#include "numeric/zududec.h"
#include "semra/cosbase.h"
#include "semra/cosconst.h"
#include "semra/cosstart.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kRelTol = 1.053671212772351e-08;   // fixed exogenous covariance vs. sample
constexpr double kZeroCov = 1.110223024625157e-16;  // a sample covariance that counts as 0
constexpr double kZeroCorr = 1.110223024625157e-13; // a standardised entry that counts as 0
constexpr double kTinyVar = 2.225073858507202e-308;

inline size_t pk(int i, int j) {
  if (i < j) std::swap(i, j);
  return static_cast<size_t>(i) * static_cast<size_t>(i + 1) / 2 + static_cast<size_t>(j);
}
inline size_t at(int i) { return static_cast<size_t>(i); }

// A value v with |v| < floor becomes -floor (v < 0) or floor.
double away_from_zero(double v, double floor) {
  if (std::fabs(v) < floor) return v < 0 ? -floor : floor;
  return v;
}

// A coefficient element of an equation: the element, the position of the
// equation's variable and of the predictor (-1 for an error term, which
// takes no part).
struct Coef {
  int elem, eq, pred;
};

// Solves the k x f system a (row-major, k rows) for the right side r: the
// square system directly, an overdetermined one through its normal
// equations; the packed symmetric system factored by Cholesky (coscdec) or
// by diagonal pivoting (zududec). False when the factor has a negligible
// pivot.
bool solve_system(const std::vector<double>& a, const std::vector<double>& r, int k, int f, double tol, bool cholesky,
                  std::vector<double>& x) {
  std::vector<double> s(static_cast<size_t>(f) * static_cast<size_t>(f + 1) / 2);
  x.assign(at(f), 0.0);
  for (int b = 0; b < f; ++b) {
    for (int c = 0; c <= b; ++c) {
      double v = 0;
      if (k == f) {
        v = a[at(b) * at(f) + at(c)];
      } else {
        for (int i = 0; i < k; ++i) v += a[at(i) * at(f) + at(b)] * a[at(i) * at(f) + at(c)];
      }
      s[pk(b, c)] = v;
    }
    double v = 0;
    if (k == f) {
      v = r[at(b)];
    } else {
      for (int i = 0; i < k; ++i) v += a[at(i) * at(f) + at(b)] * r[at(i)];
    }
    x[at(b)] = v;
  }
  if (cholesky) {
    double logdet = 0;
    if (coscdec(f, tol, &logdet, s.data()) != 0) return false;
    return coscsol(f, 1, s.data(), x.data()) == 0;
  }
  // The system scaled to a unit diagonal, so that the tolerance judges
  // each pivot against the size of its row, in any units.
  std::vector<double> d(at(f), 1.0);
  for (int b = 0; b < f; ++b)
    if (const double v = std::fabs(s[pk(b, b)]); v > 0 && std::isfinite(v)) d[at(b)] = 1 / std::sqrt(v);
  for (int b = 0; b < f; ++b) {
    for (int c = 0; c <= b; ++c) s[pk(b, c)] *= d[at(b)] * d[at(c)];
    x[at(b)] *= d[at(b)];
  }
  std::vector<int> ipvt(at(f));
  if (zududec(f, tol, nullptr, s.data(), ipvt.data()) != 0) return false;
  if (zudusol(f, 1, 1, s.data(), x.data(), ipvt.data()) != 0) return false;
  for (int b = 0; b < f; ++b) x[at(b)] *= d[at(b)];
  return true;
}

// ---- instrumental-variable starts of the measurement models ---------------

// One level of the instrumental-variable starts: the indicator and latent
// numbers of the positions (1-based, indicators -1 for a complete
// non-indicator) and the loadings (K x L, row per indicator).
struct IvLevel {
  std::vector<int> ind_no, lat_no;
  std::vector<double> lam;
  int k = 0, l = 0;
};

// The loadings, unique variances and latent covariances of one level.
class IvStep {
 public:
  IvStep(SemraRun& run, const std::vector<double>& c, const std::vector<int>& ind_pos, int k, int l,
         std::vector<double>& lam, const std::vector<int>& par_no)
      : run_(run), c_(c), pos_(ind_pos), k_(k), l_(l), lam_(lam), par_no_(par_no) {}
  int loadings(bool shared);
  // w = (Lambda' D^-2 Lambda)^-1, packed, D the indicators' standard
  // deviations; false when singular.
  bool lambda_inverse();
  int uniquenesses(std::vector<double>& theta) const;
  int factor_cov(const std::vector<double>& theta, std::vector<double>& phi) const;
  // theta (fixed values, missing for free ones) completed by uniquenesses
  // when solve (all 0 when that fails), then held in [0, 1] for a
  // correlation matrix, at least 0 else; Phi, the identity when it cannot
  // be formed.
  void closed_forms(std::vector<double>& theta, bool solve, std::vector<double>& phi) const {
    if (solve && uniquenesses(theta) != 0) std::fill(theta.begin(), theta.end(), 0.0);
    for (double& t : theta) {
      if (is_missing(t) || t < 0) t = 0;
      if (!run_.cov && t > 1) t = 1;
    }
    if (factor_cov(theta, phi) != 0) {
      phi.assign(at(l_) * at(l_ + 1) / 2, 0.0);
      for (int a = 0; a < l_; ++a) phi[pk(a, a)] = 1;
    }
  }
  std::vector<double> w;  // (Lambda' D^-2 Lambda)^-1, packed

 private:
  SemraRun& run_;
  const std::vector<double>& c_;
  const std::vector<int>& pos_;  // position of indicator q
  int k_, l_;
  std::vector<double>& lam_;
  std::vector<int> par_no_;
  std::vector<int> ref_;  // reference indicator of latent k
  double cov(int a, int b) const { return c_[pk(pos_[at(a)], pos_[at(b)])]; }
  double& lam(int q, int j) { return lam_[at(q) * at(l_) + at(j)]; }
  double lam(int q, int j) const { return lam_[at(q) * at(l_) + at(j)]; }
  int references();
  // 1 / the standard deviation of indicator q (1 without a positive
  // variance): the closed forms weigh each indicator in its own units, so
  // that the start values follow each variable's scale.
  double inv_sd(int q) const {
    const double v = cov(q, q);
    return !is_missing(v) && v > 0 && std::isfinite(v) ? 1 / std::sqrt(v) : 1.0;
  }
};

// One reference indicator per latent variable; the free entries of the
// reference rows become 1. 0, or -1 / -2 when latent 0 / a later one has none.
int IvStep::references() {
  std::vector<int> zeros(at(k_), 0), frees(at(k_), 0), colzero(at(l_), 0);
  std::vector<char> chosen(at(k_), 0);
  for (int q = 0; q < k_; ++q)
    for (int j = 0; j < l_; ++j) {
      const double v = lam(q, j);
      if (is_missing(v))
        ++frees[at(q)];
      else if (v == 0)
        ++zeros[at(q)];
    }
  ref_.assign(at(l_), -1);
  for (int k = 0; k < l_; ++k) {
    int best = -1;
    for (int q = 0; q < k_; ++q) {
      if (chosen[at(q)]) continue;
      const double v = lam(q, k);
      if (!is_missing(v) && v == 0) continue;
      if (k > 0) {
        bool ok = false;
        for (int c = 0; c < l_ && !ok; ++c) {
          const double e = lam(q, c);
          const bool zero = !is_missing(e) && e == 0;
          ok = zero ? colzero[at(c)] == 0 : colzero[at(c)] == k;
        }
        if (!ok) continue;
      }
      if (best < 0 || zeros[at(q)] > zeros[at(best)] ||
          (zeros[at(q)] == zeros[at(best)] && frees[at(q)] < frees[at(best)]))
        best = q;
    }
    if (best < 0) return k == 0 ? -1 : -2;
    ref_[at(k)] = best;
    chosen[at(best)] = 1;
    for (int c = 0; c < l_; ++c)
      if (!is_missing(lam(best, c)) && lam(best, c) == 0) ++colzero[at(c)];
  }
  for (int k = 0; k < l_; ++k)
    for (int j = 0; j < l_; ++j)
      if (is_missing(lam(ref_[at(k)], j))) {
        lam(ref_[at(k)], j) = 1.0;
        par_no_[at(ref_[at(k)]) * at(l_) + at(j)] = 0;
      }
  return 0;
}

bool IvStep::lambda_inverse() {
  w.assign(at(l_) * at(l_ + 1) / 2, 0.0);
  for (int a = 0; a < l_; ++a)
    for (int b = 0; b <= a; ++b) {
      double s = 0;
      for (int q = 0; q < k_; ++q) s += lam(q, a) * lam(q, b) * inv_sd(q) * inv_sd(q);
      w[pk(a, b)] = s;
    }
  double det[2];
  return coschin(l_, run_.singular, det, w.data()) == 0;
}

// The free loadings: each non-reference indicator regressed on the
// reference indicators with the other non-reference indicators as
// instruments, one equation at a time, or, when loadings share parameters
// (shared), all moment equations stacked over the distinct parameters.
int IvStep::loadings(bool shared) {
  const int m = k_ - l_ - 1;
  if (!shared && k_ - l_ < 2) return -1;
  int d = 0;
  if (shared) {
    std::vector<int> seen;
    for (int p : par_no_)
      if (p > 0 && std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
    d = static_cast<int>(seen.size());
    if ((k_ - l_) * m < d || d == 0) return -1;
  }
  const int r = references();
  if (r != 0) return r;
  // Lambda_1: the reference rows.
  std::vector<double> lam1(at(l_) * at(l_));
  for (int k = 0; k < l_; ++k)
    for (int j = 0; j < l_; ++j) lam1[at(k) * at(l_) + at(j)] = lam(ref_[at(k)], j);
  std::vector<char> is_ref(at(k_), 0);
  for (int q : ref_) is_ref[at(q)] = 1;
  auto lacking = [&](int q) {
    for (int j = 0; j < l_; ++j)
      if (is_missing(lam(q, j))) return true;
    return false;
  };
  auto instruments = [&](int q) {
    std::vector<int> z;
    for (int i = 0; i < k_; ++i)
      if (i != q && !is_ref[at(i)]) z.push_back(i);
    return z;
  };
  auto set_row = [&](int q, const std::vector<double>& beta) {
    for (int j = 0; j < l_; ++j) {
      double s = 0;
      for (int k = 0; k < l_; ++k) s += lam1[at(k) * at(l_) + at(j)] * beta[at(k)];
      lam(q, j) = s;
    }
  };
  if (!shared) {
    for (int q = 0; q < k_; ++q) {
      if (is_ref[at(q)] || !lacking(q)) continue;
      const std::vector<int> z = instruments(q);
      const int nz = static_cast<int>(z.size());
      std::vector<double> szz(at(nz) * at(nz + 1) / 2);
      for (int a = 0; a < nz; ++a)
        for (int b = 0; b <= a; ++b) szz[pk(a, b)] = cov(z[at(a)], z[at(b)]);
      double det[2];
      if (coschin(nz, run_.singular, det, szz.data()) != 0) {
        std::fill(szz.begin(), szz.end(), 0.0);
        for (int a = 0; a < nz; ++a) szz[pk(a, a)] = 1;
      }
      // A = C_XZ Szz^-1; B = A C_ZX; g = A C_Zq.
      std::vector<double> a(at(l_) * at(nz)), b(at(l_) * at(l_)), g(at(l_));
      for (int k = 0; k < l_; ++k)
        for (int i = 0; i < nz; ++i) {
          double s = 0;
          for (int j = 0; j < nz; ++j) s += cov(ref_[at(k)], z[at(j)]) * szz[pk(j, i)];
          a[at(k) * at(nz) + at(i)] = s;
        }
      for (int j = 0; j < l_; ++j) {
        double s = 0;
        for (int i = 0; i < nz; ++i) s += a[at(j) * at(nz) + at(i)] * cov(z[at(i)], q);
        g[at(j)] = s;
        for (int k = 0; k < l_; ++k) {
          double t = 0;
          for (int i = 0; i < nz; ++i) t += a[at(j) * at(nz) + at(i)] * cov(z[at(i)], ref_[at(k)]);
          b[at(k) * at(l_) + at(j)] = t;
        }
      }
      // The free coefficients in the order of their reference indicators.
      std::vector<int> free;
      for (int k = 0; k < l_; ++k) {
        const double v = lam(q, k);
        if (is_missing(v)) {
          free.push_back(k);
        } else if (v != 0) {
          for (int j = 0; j < l_; ++j) g[at(j)] -= v * b[at(j) * at(l_) + at(k)];
        }
      }
      const int f = static_cast<int>(free.size());
      if (f > m) return -3;
      // The two-stage least-squares normal equations of the free
      // coefficients, B_FF beta_F = g_F (the fixed ones' part taken from g):
      // the rows of the other reference indicators would mix their units
      // into a least-squares fit of the whole system.
      std::vector<double> sys(at(f) * at(f)), rhs(at(f));
      for (int c = 0; c < f; ++c) {
        rhs[at(c)] = g[at(free[at(c)])];
        for (int d = 0; d < f; ++d) sys[at(c) * at(f) + at(d)] = b[at(free[at(c)]) * at(l_) + at(free[at(d)])];
      }
      std::vector<double> x;
      if (!solve_system(sys, rhs, f, f, run_.singular, true, x)) return -4;
      std::vector<double> beta(at(l_));
      for (int k = 0; k < l_; ++k) beta[at(k)] = lam(q, k);
      for (int c = 0; c < f; ++c) beta[at(free[at(c)])] = x[at(c)];
      set_row(q, beta);
    }
  } else {
    // Parameters renumbered 1..P by first appearance, row by row.
    std::vector<int> map;
    for (int& p : par_no_) {
      if (p <= 0) continue;
      auto it = std::find(map.begin(), map.end(), p);
      if (it == map.end()) {
        map.push_back(p);
        p = static_cast<int>(map.size());
      } else {
        p = static_cast<int>(it - map.begin()) + 1;
      }
    }
    const int np = static_cast<int>(map.size());
    std::vector<int> rows;
    for (int q = 0; q < k_; ++q)
      if (!is_ref[at(q)] && lacking(q)) rows.push_back(q);
    const int e = static_cast<int>(rows.size());
    if (e * m < np || np == 0) return -1;
    std::vector<double> sys, rhs;
    // Each moment equation in the units of its indicator and instrument.
    for (int q : rows)
      for (int zi : instruments(q)) {
        std::vector<double> row(at(np), 0.0);
        const double u = inv_sd(q) * inv_sd(zi);
        double y = cov(q, zi);
        for (int k = 0; k < l_; ++k) {
          const double v = lam(q, k);
          if (!is_missing(v)) y -= v * cov(ref_[at(k)], zi);
          const int p = par_no_[at(q) * at(l_) + at(k)];
          if (p >= 1) row[at(p - 1)] = cov(ref_[at(k)], zi) * u;
        }
        sys.insert(sys.end(), row.begin(), row.end());
        rhs.push_back(y * u);
      }
    std::vector<double> x;
    if (!solve_system(sys, rhs, static_cast<int>(rhs.size()) == np ? np : static_cast<int>(rhs.size()), np,
                      run_.singular, true, x))
      return -3;
    for (int q : rows) {
      std::vector<double> beta(at(l_));
      for (int k = 0; k < l_; ++k) {
        const int p = par_no_[at(q) * at(l_) + at(k)];
        beta[at(k)] = p >= 1 ? x[at(p - 1)] : lam(q, k);
      }
      set_row(q, beta);
    }
  }
  return lambda_inverse() ? 0 : 99;
}

// The unique variances from diag(S - P S P) = (I - P o P) theta, P the
// projection onto the columns of Lambda; fixed entries of theta stay. Each
// indicator is taken in units of its standard deviation (S, Lambda's rows
// and theta over it), so that no indicator's scale weighs on another's.
int IvStep::uniquenesses(std::vector<double>& theta) const {
  std::vector<double> p(at(k_) * at(k_ + 1) / 2);
  double dev = 0;
  for (int a = 0; a < k_; ++a)
    for (int b = 0; b <= a; ++b) {
      double s = 0;
      for (int i = 0; i < l_; ++i)
        for (int j = 0; j < l_; ++j) s += lam(a, i) * w[pk(i, j)] * lam(b, j);
      s *= inv_sd(a) * inv_sd(b);
      p[pk(a, b)] = s;
      dev += (s - (a == b ? 1 : 0)) * (s - (a == b ? 1 : 0));
    }
  if (dev <= 1.491668147e-154) {
    // A tenth of each indicator's variance.
    for (int q = 0; q < k_; ++q)
      if (is_missing(theta[at(q)])) theta[at(q)] = 0.1 * std::fabs(cov(q, q));
    return 0;
  }
  auto scaled = [&](int i, int j) { return cov(i, j) * inv_sd(i) * inv_sd(j); };
  std::vector<double> d(at(k_));
  for (int q = 0; q < k_; ++q) {
    double s = 0;
    for (int i = 0; i < k_; ++i)
      for (int j = 0; j < k_; ++j) s += p[pk(q, i)] * p[pk(q, j)] * scaled(i, j);
    d[at(q)] = scaled(q, q) - s;
  }
  // Fixed entries in the scaled units, the solution back in the indicators'.
  for (int q = 0; q < k_; ++q)
    if (!is_missing(theta[at(q)])) theta[at(q)] *= inv_sd(q) * inv_sd(q);
  std::vector<double> mm(at(k_) * at(k_));
  for (int a = 0; a < k_; ++a)
    for (int b = 0; b < k_; ++b) mm[at(a) * at(k_) + at(b)] = (a == b ? 1.0 : 0.0) - p[pk(a, b)] * p[pk(a, b)];
  std::vector<int> free;
  for (int q = 0; q < k_; ++q)
    if (is_missing(theta[at(q)])) free.push_back(q);
  const int f = static_cast<int>(free.size());
  std::vector<double> x;
  auto unscale = [&] {
    for (int q = 0; q < k_; ++q) theta[at(q)] /= inv_sd(q) * inv_sd(q);
  };
  if (f == k_) {
    if (!solve_system(mm, d, k_, k_, run_.singular, false, x)) return 1;
    theta = x;
    unscale();
    return 0;
  }
  for (int q = 0; q < k_; ++q)
    if (!is_missing(theta[at(q)]))
      for (int i = 0; i < k_; ++i) d[at(i)] -= mm[at(i) * at(k_) + at(q)] * theta[at(q)];
  if (f > 0) {
    std::vector<double> sys(at(k_) * at(f));
    for (int i = 0; i < k_; ++i)
      for (int c = 0; c < f; ++c) sys[at(i) * at(f) + at(c)] = mm[at(i) * at(k_) + at(free[at(c)])];
    if (!solve_system(sys, d, k_ == f ? f : k_, f, run_.singular, true, x)) {
      unscale();
      return 2;
    }
    for (int c = 0; c < f; ++c) theta[at(free[at(c)])] = x[at(c)];
  }
  unscale();
  for (double& t : theta)
    if (t <= 0) t = 0;
  return 0;
}

// The latent covariances Phi = W Lambda' D^-2 (C - Theta) D^-2 Lambda W:
// the least-squares fit of Lambda Phi Lambda' to C - Theta with each
// indicator in units of its standard deviation.
int IvStep::factor_cov(const std::vector<double>& theta, std::vector<double>& phi) const {
  std::vector<double> t(at(l_) * at(l_ + 1) / 2), wi(at(k_));
  for (int a = 0; a < l_; ++a) {
    for (int i = 0; i < k_; ++i) {
      double s = 0;
      for (int j = 0; j < k_; ++j) {
        const double c = cov(i, j);
        if (is_missing(c)) return -1;
        s += (c - (i == j ? theta[at(i)] : 0.0)) * inv_sd(i) * inv_sd(j) * lam(j, a) * inv_sd(j);
      }
      wi[at(i)] = s;
    }
    for (int b = 0; b <= a; ++b) {
      double s = 0;
      for (int i = 0; i < k_; ++i) s += wi[at(i)] * lam(i, b) * inv_sd(i);
      t[pk(a, b)] = s;
    }
  }
  phi.assign(t.size(), 0.0);
  for (int a = 0; a < l_; ++a)
    for (int b = 0; b <= a; ++b) {
      double s = 0;
      for (int i = 0; i < l_; ++i)
        for (int j = 0; j < l_; ++j) s += w[pk(a, i)] * t[pk(i, j)] * w[pk(j, b)];
      phi[pk(a, b)] = s;
    }
  // A latent variance that is not positive becomes a tenth of what the
  // indicators' whole covariances give it (W Lambda' C Lambda W), in the
  // latent variable's units.
  for (int a = 0; a < l_; ++a)
    if (phi[pk(a, a)] <= 0) {
      double whole = 0;
      for (int i = 0; i < l_; ++i)
        for (int j = 0; j < l_; ++j) {
          double s = 0;
          for (int x = 0; x < k_; ++x)
            for (int y = 0; y < k_; ++y)
              s += lam(x, i) * inv_sd(x) * inv_sd(x) * cov(x, y) * inv_sd(y) * inv_sd(y) * lam(y, j);
          whole += w[pk(a, i)] * s * w[pk(j, a)];
        }
      for (int b = 0; b < l_; ++b) phi[pk(a, b)] = 0;
      phi[pk(a, a)] = whole > 0 ? 0.1 * whole : 0.1;
    }
  return 0;
}

class StartValues {
 public:
  explicit StartValues(SemraRun& run) : run_(run), md_(run.model) {}
  void drive();
  void drive_factor();

 private:
  SemraRun& run_;
  SemraModel& md_;
  bool lineqs_ = false, factor_ = false;
  int nvar_ = 0, n_ = 0, nendo_ = 0, nexo_ = 0;
  int coef_first_ = 0, coef_end_ = 0, cov_first_ = 0;
  std::vector<double> c_;  // StartCov, packed
  std::vector<int> row_complete_, pos_code_, endo_pos_, exo_pos_, exo_owner_pos_;
  std::vector<Coef> coefs_;

  double& cov(int i, int j) { return c_[pk(i, j)]; }
  bool miss(int i, int j) const { return is_missing(c_[pk(i, j)]); }
  // The mean variance of the manifest variables (the units of the data).
  double typical_var() const {
    double m = 0;
    int k = 0;
    for (int j = 0; j < nvar_; ++j)
      if (const double w = c_[pk(j, j)]; !is_missing(w) && w > 0) m += w, ++k;
    return k > 0 ? m / k : 1.0;
  }
  // The variance of position i in StartCov; where it has none, the typical
  // one.
  double var_of(int i) const {
    const double v = i >= 0 && i < n_ ? c_[pk(i, i)] : missing();
    return !is_missing(v) && v > 0 ? v : typical_var();
  }
  // The variance a variance element of position i is judged against: the
  // whole variance of a variable with an equation (the element is its
  // residual's), the typical one for an exogenous variable (whose own
  // variance is the element).
  double variance_scale(int i) const { return has_equation(i) ? var_of(i) : typical_var(); }
  // The floors of the start values in the units of what they bound, so
  // that the data's units decide nothing: a coefficient's in standard
  // deviations of its equation's variable per standard deviation of the
  // predictor; a variance's in the variance of its variable
  // (variance_scale), a covariance's in the product of the two standard
  // deviations.
  double coef_floor(int eq, int pred, double floor) const { return floor * std::sqrt(var_of(eq) / var_of(pred)); }
  // A loading's floor, the latent variable's variance phi just found.
  double loading_floor(int ind, double phi, double floor) const {
    return phi > 0 ? floor * std::sqrt(var_of(ind)) / std::sqrt(phi) : coef_floor(ind, -1, floor);
  }
  double& value(int e) { return md_.elem_value[at(e)]; }
  int par(int e) const { return md_.elem_par[at(e)]; }

  void maps();
  void coefficients();
  int parmis(int kind);
  void getcov();
  int cosin2s();
  int cosinda();
  int cosindb();
  int cosinjo();
  int cosinf2();
  void average_parameters(bool bounds);
  void level_covariances(const std::vector<IvLevel>& levels, const IvLevel& lv, const std::vector<int>& ind_pos,
                         const std::vector<int>& lat_pos, const std::vector<double>& phi);
  void cosindc();
  void cosindp();
  std::vector<int> indicators(int i, const std::vector<double>& scale) const;
  // The coefficient elements of the equation of position i that have a
  // predictor, in element order.
  std::vector<const Coef*> equation(int i) const {
    std::vector<const Coef*> eq;
    for (const Coef& c : coefs_)
      if (c.eq == i && c.pred >= 0) eq.push_back(&c);
    return eq;
  }
  // The variance of latent j of a level (its position pos, lat_no the
  // level's latent numbers by position, phi their covariances in the
  // scale of the level) whose equation's error term has the fixed
  // variance vd: vd / (1 - R^2), R^2 that of its predictors among the
  // level's latent variables in phi (those outside it taken as none).
  double disturbed_variance(int pos, int j, const std::vector<int>& lat_no, const std::vector<double>& phi,
                            double vd) const {
    std::vector<int> pred;
    for (const Coef* c : equation(pos))
      if (lat_no[at(c->pred)] > 0 && lat_no[at(c->pred)] - 1 != j) pred.push_back(lat_no[at(c->pred)] - 1);
    std::sort(pred.begin(), pred.end());
    pred.erase(std::unique(pred.begin(), pred.end()), pred.end());
    const double pjj = phi[pk(j, j)];
    double r2 = 0;
    const int m = static_cast<int>(pred.size());
    if (m > 0 && pjj > 0) {
      auto ph = [&](int a, int b) { return a >= b ? phi[pk(a, b)] : phi[pk(b, a)]; };
      std::vector<double> a(at(m) * at(m)), r(at(m));
      for (int u = 0; u < m; ++u) {
        r[at(u)] = ph(pred[at(u)], j);
        for (int w = 0; w < m; ++w) a[at(u) * at(m) + at(w)] = ph(pred[at(u)], pred[at(w)]);
      }
      std::vector<double> b = r;
      if (solve_system(a, r, m, m, kRelTol, false, b)) {
        double e = 0;
        for (int u = 0; u < m; ++u) e += r[at(u)] * b[at(u)];
        r2 = std::clamp(e / pjj, 0.0, 0.99);
      }
    }
    return vd / (1 - r2);
  }
  // Position i has a coefficient from a predictor.
  bool has_equation(int i) const {
    return std::any_of(coefs_.begin(), coefs_.end(), [i](const Coef& c) { return c.eq == i && c.pred >= 0; });
  }
  // Position i is the variable of an equation (LINEQS: an endogenous one;
  // FACTOR: a manifest one).
  bool is_equation(int i) const {
    if (factor_) return i < nvar_;
    return !lineqs_ || (pos_code_[at(i)] >= 0 && pos_code_[at(i)] < nendo_);
  }
  const Coef* coef_of(int e) const {
    for (const Coef& c : coefs_)
      if (c.elem == e && c.eq >= 0 && c.pred >= 0) return &c;
    return nullptr;
  }
  bool coef_lacking() {
    for (int e = coef_first_; e < coef_end_; ++e)
      if (is_missing(value(e))) return true;
    return false;
  }
  // The solution x of the free predictors (column free_col) into the
  // elements without a value, |x| raised to floor (in standardized units);
  // true when any was written.
  bool write_solution(const std::vector<const Coef*>& eq, const std::vector<int>& free_col,
                      const std::vector<double>& x, double floor) {
    bool written = false;
    for (size_t b = 0; b < eq.size(); ++b) {
      if (free_col[b] < 0 || !is_missing(value(eq[b]->elem))) continue;
      value(eq[b]->elem) = away_from_zero(x[at(free_col[b])], coef_floor(eq[b]->eq, eq[b]->pred, floor));
      written = true;
    }
    return written;
  }
  // The positions, the coefficient elements and StartCov: the moments, the
  // latent rows missing.
  void start_cov() {
    maps();
    coefficients();
    c_.assign(static_cast<size_t>(n_) * static_cast<size_t>(n_ + 1) / 2, missing());
    const size_t nmom = static_cast<size_t>(nvar_) * static_cast<size_t>(nvar_ + 1) / 2;
    std::copy(run_.raw_moments.begin(), run_.raw_moments.begin() + static_cast<std::ptrdiff_t>(nmom), c_.begin());
  }
  // Coefficients that share a parameter lack values and StartCov is
  // complete: the joint least squares serves them.
  bool joint() {
    int pairs = 0;
    for (int j = coef_first_; j < coef_end_; ++j)
      for (int k = j + 1; k < coef_end_; ++k)
        pairs += is_missing(value(j)) && is_missing(value(k)) && par(j) != 0 && par(j) == par(k) ? 1 : 0;
    return pairs > 0 && std::all_of(row_complete_.begin(), row_complete_.begin() + n_, [](int v) { return v == 1; });
  }
  void note(int n) {
    if (run_.pinitial) note_line(run_, false, n);
  }
};

// The positions of the variables: manifest ones in moment-matrix order,
// then the latent ones (LINEQS in the order of their codes, RAM in RAM
// order).
void StartValues::maps() {
  nvar_ = run_.n;
  if (factor_) {
    n_ = nvar_ + md_.n_factor;
    nendo_ = nexo_ = n_;
  } else if (lineqs_) {
    n_ = nvar_ + md_.n_lat;
    nendo_ = md_.n_endo;
    nexo_ = md_.mat_rows[4];
  } else {
    n_ = md_.mat_rows[2];
    nendo_ = nexo_ = n_;
  }
  const size_t n = at(std::max({n_, nendo_, nexo_, 1}));
  row_complete_.assign(n, 0);
  pos_code_.assign(n, -1);
  endo_pos_.assign(n, -1);
  exo_pos_.assign(n, -1);
  exo_owner_pos_.assign(n, -1);
  if (!lineqs_) {
    for (int i = 0; i < n_; ++i) endo_pos_[at(i)] = exo_pos_[at(i)] = exo_owner_pos_[at(i)] = i;
    return;
  }
  for (int k = 0; k < n_; ++k) {
    const int c = k < nvar_ ? (at(k) < md_.sel_map.size() ? md_.sel_map[at(k)] : -1)
                            : md_.lat_code[at(k - nvar_)];
    pos_code_[at(k)] = c;
    if (c < 0) continue;
    if (c < nendo_) {
      endo_pos_[at(c)] = k;
      const int e = at(c) < md_.error_index.size() ? md_.error_index[at(c)] : 0;
      if (e >= 1 && e <= nexo_) exo_owner_pos_[at(e - 1)] = k;
    } else if (c - nendo_ < nexo_) {
      exo_pos_[at(c - nendo_)] = k;
      exo_owner_pos_[at(c - nendo_)] = k;
    }
  }
}

// The coefficient elements with their equations and predictors.
void StartValues::coefficients() {
  coefs_.clear();
  auto slot = [&](int m, bool exo) {
    for (int e = md_.mat_elem_first[at(m)]; e < md_.mat_elem_first[at(m)] + md_.mat_elem_count[at(m)]; ++e) {
      const int r = md_.elem_row[at(e)], c = md_.elem_col[at(e)];
      int eq = -1, pred = -1;
      if (factor_) {
        eq = r;
        pred = nvar_ + c;
      } else if (!lineqs_) {
        eq = r;
        pred = c;
      } else {
        eq = r >= 0 && r < nendo_ ? endo_pos_[at(r)] : -1;
        if (exo)
          pred = c >= 0 && c < nexo_ ? exo_pos_[at(c)] : -1;
        else
          pred = c >= 0 && c < nendo_ ? endo_pos_[at(c)] : -1;
      }
      coefs_.push_back({e, eq, pred});
    }
  };
  if (factor_) {
    slot(1, false);
  } else if (lineqs_) {
    slot(2, false);
    slot(3, true);
  } else {
    slot(2, false);
  }
}

// Refreshes the complete-row marks, gives an element without a value the
// value of the first other element of its parameter that has one, and
// counts the elements of the kind (1 coefficients, 2 variances and
// covariances, 0 both) still without a value.
int StartValues::parmis(int kind) {
  for (int i = 0; i < n_; ++i) {
    bool ok = true;
    for (int j = 0; j <= i && ok; ++j) ok = !miss(i, j);
    row_complete_[at(i)] = ok ? 1 : 0;
  }
  for (int j = 0; j < md_.n_elem; ++j) {
    if (!is_missing(value(j)) || par(j) == 0) continue;
    for (int k = 0; k < md_.n_elem; ++k)
      if (k != j && par(k) == par(j) && !is_missing(value(k))) {
        value(j) = value(k);
        break;
      }
  }
  const int first = kind == 2 ? cov_first_ : coef_first_, end = kind == 1 ? coef_end_ : md_.n_elem;
  int count = 0;
  for (int e = first; e < end; ++e) count += is_missing(value(e)) ? 1 : 0;
  return count;
}

// Fills missing latent rows of StartCov from the equations: the covariance
// of an equation's variable with a variable is the sum of coefficient times
// the predictor's covariance with it. Sweeps until nothing more is set.
void StartValues::getcov() {
  for (bool set = true; set;) {
    set = false;
    for (int i = nvar_; i < n_; ++i)
      for (int j = 0; j <= i; ++j) {
        if (!miss(i, j)) continue;
        double sum = 0;
        bool any = false, ok = true;
        for (const Coef& c : coefs_) {
          if (c.eq != i || c.pred < 0) continue;
          const double v = value(c.elem);
          if (is_missing(v) || miss(c.pred, j)) {
            ok = false;
            break;
          }
          sum += v * cov(c.pred, j);
          any = true;
        }
        if (ok && any) {
          cov(i, j) = sum;
          set = true;
        }
      }
  }
}

// Two-stage least squares of the equations: the complete variables with an
// equation are the dependent variables, the other complete variables the
// instruments. 0 when values were written or there was nothing to do, 1
// when not applicable or nothing was written, -1 a singular instrument
// matrix, -2 or -3 a missing covariance.
int StartValues::cosin2s() {
  const bool intercept = run_.noint == 1 && md_.n_lat == 0;
  for (const Coef& c : coefs_)
    if (c.pred >= 0 && c.eq >= 0 && row_complete_[at(c.eq)] && !row_complete_[at(c.pred)]) return 1;
  // Groups: 1..nY dependent, nY+1..nY+nX instruments (the constant last).
  std::vector<int> group(at(n_), 0);
  std::vector<char> has_eq(at(n_), 0);
  for (const Coef& c : coefs_)
    if (c.pred >= 0 && c.eq >= 0) has_eq[at(c.eq)] = 1;
  std::vector<int> ys, xs;
  for (int i = 0; i < n_; ++i)
    if (row_complete_[at(i)] && has_eq[at(i)]) ys.push_back(i);
  for (int i = 0; i < n_; ++i)
    if (row_complete_[at(i)] && !has_eq[at(i)]) xs.push_back(i);
  const int ny = static_cast<int>(ys.size()), nx = static_cast<int>(xs.size()) + (intercept ? 1 : 0);
  for (int a = 0; a < ny; ++a) group[at(ys[at(a)])] = a + 1;
  for (size_t b = 0; b < xs.size(); ++b) group[at(xs[b])] = ny + static_cast<int>(b) + 1;
  if (ny == 0 || nx == 0) return 0;
  const int konst = intercept ? nx - 1 : -1;
  auto mean = [&](int pos) { return pos < nvar_ && at(pos) < run_.means.size() ? run_.means[at(pos)] : 0.0; };
  // Sxx (packed) and Syx (dense, ny x nx).
  std::vector<double> sxx(static_cast<size_t>(nx) * static_cast<size_t>(nx + 1) / 2), syx(at(ny) * at(nx));
  auto fill_sxx = [&]() {
    for (int a = 0; a < nx; ++a)
      for (int b = 0; b <= a; ++b) {
        double v = 0;
        if (a == konst && b == konst)
          v = 1.0;
        else if (a == konst || b == konst)
          v = mean(xs[at(a == konst ? b : a)]);
        else if (miss(xs[at(a)], xs[at(b)]))
          return false;
        else
          v = cov(xs[at(a)], xs[at(b)]);
        sxx[pk(a, b)] = v;
      }
    return true;
  };
  if (!fill_sxx()) return -2;
  for (int a = 0; a < ny; ++a)
    for (int b = 0; b < nx; ++b) {
      if (b == konst) {
        syx[at(a) * at(nx) + at(b)] = mean(ys[at(a)]);
        continue;
      }
      if (miss(ys[at(a)], xs[at(b)])) return -2;
      syx[at(a) * at(nx) + at(b)] = cov(ys[at(a)], xs[at(b)]);
    }
  double det[2];
  if (coschin(nx, run_.singular, det, sxx.data()) != 0) return -1;
  // H = Syx Sxx^-1 Syx': the covariances of the first-stage fitted values.
  std::vector<double> h(static_cast<size_t>(ny) * static_cast<size_t>(ny + 1) / 2, 0.0), t(at(nx));
  for (int a = 0; a < ny; ++a) {
    for (int b = 0; b < nx; ++b) {
      double v = 0;
      for (int c = 0; c < nx; ++c) v += sxx[pk(b, c)] * syx[at(a) * at(nx) + at(c)];
      t[at(b)] = v;
    }
    for (int d = 0; d <= a; ++d) {
      double v = 0;
      for (int b = 0; b < nx; ++b) v += syx[at(d) * at(nx) + at(b)] * t[at(b)];
      h[pk(a, d)] = v;
    }
  }
  if (!fill_sxx()) return -3;
  bool written = false;
  for (int yi = 0; yi < ny; ++yi) {
    const int y = ys[at(yi)];
    std::vector<const Coef*> eq = equation(y);
    if (std::none_of(eq.begin(), eq.end(), [&](const Coef* c) { return is_missing(value(c->elem)); })) continue;
    // Dependent predictors first, then the instruments, each in element order.
    std::stable_partition(eq.begin(), eq.end(), [&](const Coef* c) { return group[at(c->pred)] <= ny; });
    const int k = static_cast<int>(eq.size());
    std::vector<int> free_col(at(k), -1);
    int f = 0;
    bool fixed = false;
    for (int a = 0; a < k; ++a) {
      if (par(eq[at(a)]->elem) != 0)
        free_col[at(a)] = f++;
      else
        fixed = true;
    }
    if (f == 0) continue;
    // The moment of two groups: H among dependent variables, Syx between
    // one and an instrument, Sxx among instruments (indices 0-based).
    auto moment = [&](int ga, int gb) {
      if (ga < ny && gb < ny) return h[pk(ga, gb)];
      if (ga < ny) return syx[at(ga) * at(nx) + at(gb - ny)];
      if (gb < ny) return syx[at(gb) * at(nx) + at(ga - ny)];
      return sxx[pk(ga - ny, gb - ny)];
    };
    std::vector<double> a(at(k) * at(f), 0.0), r(at(k), 0.0);
    for (int i = 0; i < k; ++i) {
      const int gi = group[at(eq[at(i)]->pred)] - 1;
      r[at(i)] = moment(yi, gi);
      for (int b = 0; b < k; ++b) {
        const int gb = group[at(eq[at(b)]->pred)] - 1;
        const double m = moment(gi, gb);
        if (free_col[at(b)] >= 0)
          a[at(i) * at(f) + at(free_col[at(b)])] = m;
        else
          r[at(i)] -= value(eq[at(b)]->elem) * m;
      }
    }
    std::vector<double> x;
    if (!solve_system(a, r, fixed ? k : f, f, run_.singular, false, x)) continue;
    written = write_solution(eq, free_col, x, 0.001) || written;
  }
  return written ? 0 : 1;
}

// Ordinary least squares of all equations at once, one column per
// parameter, so that coefficients of one parameter get one estimate. 0 when
// values were written, 1 nothing written, -1 singular, -2 a missing
// covariance.
int StartValues::cosinda() {
  if (!coef_lacking()) return 1;
  std::vector<std::vector<double>> cols;  // A by columns
  std::vector<double> r;
  // The column of a parameter: that of its first row.
  std::vector<int> par_col(at(std::max(md_.n_par, 0) + 1), -1);
  for (int i = 0; i < n_; ++i) {
    if (!is_equation(i)) continue;
    const std::vector<const Coef*> eq = equation(i);
    if (std::none_of(eq.begin(), eq.end(), [&](const Coef* c) { return par(c->elem) != 0; })) continue;
    const size_t r0 = r.size();
    bool missing_cov = false;
    std::vector<int> col(eq.size(), -1);
    for (size_t a = 0; a < eq.size(); ++a) {
      const int p = par(eq[a]->elem);
      missing_cov = missing_cov || miss(i, eq[a]->pred);
      r.push_back(missing_cov ? 0.0 : cov(i, eq[a]->pred));
      if (p <= 0 || p > md_.n_par) continue;
      if (par_col[at(p)] < 0) {
        par_col[at(p)] = static_cast<int>(cols.size());
        cols.emplace_back();
      }
      col[a] = par_col[at(p)];
    }
    for (auto& c : cols) c.resize(r.size(), 0.0);
    for (size_t a = 0; a < eq.size(); ++a)
      for (size_t b = 0; b < eq.size(); ++b) {
        const int pa = eq[a]->pred, pb = eq[b]->pred;
        if (miss(pa, pb)) {
          missing_cov = true;
          continue;
        }
        if (col[b] >= 0)
          cols[at(col[b])][r0 + a] += cov(pa, pb);
        else
          r[r0 + a] -= value(eq[b]->elem) * cov(pa, pb);
      }
    if (missing_cov) return -2;
  }
  const int nr = static_cast<int>(r.size()), nu = static_cast<int>(cols.size());
  if (nu == 0) return 1;
  std::vector<double> a(at(nr) * at(nu));
  for (int i = 0; i < nr; ++i)
    for (int c = 0; c < nu; ++c) a[at(i) * at(nu) + at(c)] = cols[at(c)][at(i)];
  std::vector<double> x;
  if (!solve_system(a, r, nr, nu, run_.singular, true, x)) return -1;
  bool written = false;
  for (int e = coef_first_; e < coef_end_; ++e) {
    const int p = par(e);
    if (p <= 0 || p > md_.n_par || par_col[at(p)] < 0 || !is_missing(value(e))) continue;
    const Coef* c = coef_of(e);
    value(e) = away_from_zero(x[at(par_col[at(p)])], c != nullptr ? coef_floor(c->eq, c->pred, 0.01) : 0.01);
    written = true;
  }
  return written ? 0 : 1;
}

// Ordinary least squares of each equation by itself. 0 when values were
// written, else 1.
int StartValues::cosindb() {
  if (!coef_lacking()) return 1;
  bool written = false;
  for (int i = 0; i < n_; ++i) {
    if (!is_equation(i)) continue;
    const std::vector<const Coef*> eq = equation(i);
    const int k = static_cast<int>(eq.size());
    std::vector<int> free_col(at(k), -1);
    int f = 0;
    for (int a = 0; a < k; ++a)
      if (par(eq[at(a)]->elem) != 0) free_col[at(a)] = f++;
    if (f == 0) continue;
    std::vector<double> a(at(k) * at(f), 0.0), r(at(k), 0.0);
    bool ok = true;
    for (int x = 0; x < k && ok; ++x) {
      const int px = eq[at(x)]->pred;
      if (miss(i, px)) ok = false;
      if (!ok) break;
      r[at(x)] = cov(i, px);
      for (int b = 0; b < k && ok; ++b) {
        const int pb = eq[at(b)]->pred;
        if (miss(px, pb)) {
          ok = false;
          break;
        }
        if (free_col[at(b)] >= 0)
          a[at(x) * at(f) + at(free_col[at(b)])] = cov(px, pb);
        else
          r[at(x)] -= value(eq[at(b)]->elem) * cov(px, pb);
      }
    }
    std::vector<double> x;
    if (!ok || !solve_system(a, r, k, f, run_.singular, true, x)) continue;
    written = write_solution(eq, free_col, x, 0.01) || written;
  }
  return written ? 0 : 1;
}

// The indicators of latent position i: the variables whose equations have
// it as a predictor, among the positions whose scale state is not missing.
std::vector<int> StartValues::indicators(int i, const std::vector<double>& scale) const {
  std::vector<int> out;
  for (const Coef& c : coefs_) {
    if (c.pred != i || c.eq < 0 || is_missing(scale[at(c.eq)])) continue;
    // A LINEQS predictor is endogenous in _BETA_ and exogenous in _GAMMA_:
    // both map to the position of the variable, so one test serves.
    out.push_back(c.eq);
  }
  return out;
}

// Latent rows of StartCov from the standardised sums of their indicators,
// then the rows the equations give.
void StartValues::cosindc() {
  if (n_ == nvar_) return;
  const double mv = missing();
  std::vector<double> sd(at(n_)), scale(at(n_));
  for (int i = 0; i < n_; ++i) {
    const double d = cov(i, i);
    sd[at(i)] = is_missing(d) ? mv : d > 0 ? std::sqrt(d) : 0.0;
    bool complete = true;
    for (int j = 0; j <= i && complete; ++j) complete = !miss(i, j);
    scale[at(i)] = complete ? 0.0 : mv;
  }
  if (run_.cov) {
    for (int i = 0; i < n_; ++i) {
      if (is_missing(sd[at(i)])) continue;
      for (int j = 0; j < n_; ++j) {
        double& e = cov(i, j);
        if (is_missing(e)) continue;
        if (sd[at(i)] <= 0) {
          e = 0;
        } else if (i == j) {
          e = 1.0;
        } else {
          double t = e / sd[at(i)];
          if (t >= -kZeroCorr && t <= kZeroCorr) t = 0;
          e = t;
        }
      }
    }
  }
  for (bool computed = true; computed;) {
    computed = false;
    bool left = false;
    for (int i = nvar_; i < n_; ++i) {
      if (!is_missing(scale[at(i)]) && scale[at(i)] >= 0) continue;
      const std::vector<int> l = indicators(i, scale);
      bool ok = !l.empty();
      double s = 0;
      for (int a : l)
        for (int b : l) {
          if (miss(a, b)) ok = false;
          if (ok) s += cov(a, b);
        }
      if (!ok || s <= kTinyVar) {
        scale[at(i)] = -1;
        left = true;
        continue;
      }
      const double d = std::sqrt(s);
      scale[at(i)] = d;
      computed = true;
      for (int j = 0; j < n_; ++j) {
        if (j == i || is_missing(scale[at(j)]) || !miss(i, j)) continue;
        double t = 0;
        bool all = true;
        for (int a : l) {
          if (miss(j, a)) {
            all = false;
            break;
          }
          t += cov(j, a);
        }
        if (all) cov(i, j) = t / d;
      }
      if (miss(i, i)) cov(i, i) = 1.0;
      for (int k = nvar_; k < n_; ++k) {
        if (k == i || !(scale[at(k)] > 0) || is_missing(scale[at(k)]) || !miss(i, k)) continue;
        const std::vector<int> l2 = indicators(k, scale);
        double t = 0;
        bool all = true;
        for (int a : l)
          for (int b : l2) {
            if (miss(a, b)) all = false;
            if (all) t += cov(a, b);
          }
        if (all) cov(i, k) = t / (d * scale[at(k)]);
      }
    }
    if (!left) break;
  }
  if (run_.cov) {
    for (int i = 0; i < n_; ++i) {
      double f = sd[at(i)];
      if (is_missing(f)) {
        const double d = cov(i, i);
        f = !is_missing(d) && d > 0 ? std::sqrt(d) : 1.0;
      }
      if (f == 1.0) continue;
      for (int j = 0; j < n_; ++j) {
        double& e = cov(i, j);
        if (!is_missing(e)) e *= j == i ? f * f : f;
      }
    }
  }
  getcov();
}

// Variances and covariances from the residual covariances the known
// coefficients imply: element (r, c) starts at a' C b, a and b the rows of
// (I - coefficients) of the variables that own r and c.
void StartValues::cosindp() {
  std::vector<double> a(at(n_)), b(at(n_));
  for (int e = cov_first_; e < md_.n_elem; ++e) {
    if (!is_missing(value(e))) continue;
    const int r = md_.elem_row[at(e)], c = md_.elem_col[at(e)];
    // FACTOR: _P_ between factors, _U_ between manifest variables.
    const int shift = factor_ && e < md_.mat_elem_first[3] ? nvar_ : 0;
    const int p = lineqs_ ? (r >= 0 && r < nexo_ ? exo_owner_pos_[at(r)] : -1) : r + shift;
    const int q = lineqs_ ? (c >= 0 && c < nexo_ ? exo_owner_pos_[at(c)] : -1) : c + shift;
    if (p < 0 || q < 0 || p >= n_ || q >= n_) continue;
    bool ok = true;
    auto row_of = [&](int pos, std::vector<double>& v) {
      std::fill(v.begin(), v.end(), 0.0);
      v[at(pos)] = 1.0;
      for (const Coef& k : coefs_) {
        if (k.eq != pos || k.pred < 0) continue;
        if (is_missing(value(k.elem))) ok = false;
        else v[at(k.pred)] = -value(k.elem);
      }
    };
    row_of(p, a);
    row_of(q, b);
    if (!ok) continue;
    double v = 0;
    for (int i = 0; i < n_ && ok; ++i)
      for (int j = 0; j < n_; ++j) {
        if (miss(i, j)) {
          ok = false;
          break;
        }
        v += a[at(i)] * cov(i, j) * b[at(j)];
      }
    if (!ok) continue;
    if (p == q && v <= 0.01 * variance_scale(p)) v = 0.01 * variance_scale(p);
    value(e) = away_from_zero(v, 0.001 * (p == q ? variance_scale(p) : std::sqrt(var_of(p)) * std::sqrt(var_of(q))));
  }
}

// Every parameter's elements take the mean of the values its elements
// have; with bounds, a parameter of the model is moved into them.
void StartValues::average_parameters(bool bounds) {
  const int npar = std::max(md_.n_par, md_.n_par_model);
  std::vector<double> sum(at(npar) + 1, 0.0);
  std::vector<int> count(at(npar) + 1, 0);
  for (int e = 0; e < md_.n_elem; ++e) {
    const int p = std::abs(par(e));
    if (p == 0 || p > npar || is_missing(value(e))) continue;
    sum[at(p)] += value(e);
    ++count[at(p)];
  }
  // The bounds in force: the optimizer's once it has them, before that
  // those of the statements.
  const double* lower = nullptr;
  const double* upper = nullptr;
  if (bounds) {
    const NlpProblem* nlp = run_.nlp;
    if (nlp != nullptr && nlp->bounds != 0 && (nlp->lower != nullptr || nlp->upper != nullptr)) {
      lower = nlp->lower;
      upper = nlp->upper;
    } else if (md_.n_par_model > 0) {
      cosop21(run_);
      if (run_.cons && run_.cons->stmt_bounds && run_.cons->stmt_lower.size() >= at(md_.n_par_model) &&
          run_.cons->stmt_upper.size() >= at(md_.n_par_model)) {
        lower = run_.cons->stmt_lower.data();
        upper = run_.cons->stmt_upper.data();
      }
    }
  }
  for (int p = 1; p <= npar; ++p) {
    if (count[at(p)] == 0) continue;
    double a = sum[at(p)] / count[at(p)];
    if (p <= md_.n_par_model) {
      if (lower != nullptr && !is_missing(lower[p - 1]) && a < lower[p - 1]) a = lower[p - 1];
      if (upper != nullptr && !is_missing(upper[p - 1]) && a > upper[p - 1]) a = upper[p - 1];
    }
    sum[at(p)] = a;
  }
  for (int e = 0; e < md_.n_elem; ++e) {
    const int p = std::abs(par(e));
    if (p != 0 && p <= npar && count[at(p)] > 0) value(e) = sum[at(p)];
  }
}

// The covariances of a level's latent variables with its indicators
// (Lambda Phi) and with each other (Phi) into StartCov; from the second
// level on, carried down through the loadings of every lower level to its
// indicators (their unique parts uncorrelated with the latent variables).
void StartValues::level_covariances(const std::vector<IvLevel>& levels, const IvLevel& lv,
                                    const std::vector<int>& ind_pos, const std::vector<int>& lat_pos,
                                    const std::vector<double>& phi) {
  const int k = lv.k, l = lv.l;
  for (int a = 0; a < l; ++a) {
    const int i = lat_pos[at(a)];
    for (int q = 0; q < k; ++q) {
      double s = 0;
      for (int j = 0; j < l; ++j) s += lv.lam[at(q) * at(l) + at(j)] * phi[pk(a, j)];
      cov(ind_pos[at(q)], i) = s;
    }
    for (int b = 0; b < l; ++b) cov(i, lat_pos[at(b)]) = phi[pk(a, b)];
  }
  if (levels.empty()) return;
  std::vector<double> mk(at(k) * at(l));
  for (int q = 0; q < k; ++q)
    for (int j = 0; j < l; ++j) mk[at(q) * at(l) + at(j)] = cov(ind_pos[at(q)], lat_pos[at(j)]);
  const IvLevel* above = &lv;
  for (size_t back = levels.size(); back-- > 0;) {
    const IvLevel& low = levels[back];
    // Indicator q of the level above is latent variable lat[q] of this one.
    std::vector<int> lat(at(above->k), 0);
    for (int v = 0; v < n_; ++v)
      if (above->ind_no[at(v)] > 0) lat[at(above->ind_no[at(v)] - 1)] = low.lat_no[at(v)];
    for (int x : lat)
      if (x <= 0) xexit(std::max(run_.rc, static_cast<int>(kExitInternal)), 0);
    std::vector<double> next(at(low.k) * at(l), 0.0);
    for (int r = 0; r < low.k; ++r)
      for (int j = 0; j < l; ++j) {
        double s = 0;
        for (int q = 0; q < above->k; ++q)
          s += low.lam[at(r) * at(low.l) + at(lat[at(q)] - 1)] * mk[at(q) * at(l) + at(j)];
        next[at(r) * at(l) + at(j)] = s;
      }
    for (int v = 0; v < n_; ++v)
      if (low.ind_no[at(v)] > 0)
        for (int j = 0; j < l; ++j) cov(v, lat_pos[at(j)]) = next[at(low.ind_no[at(v)] - 1) * at(l) + at(j)];
    mk = std::move(next);
    above = &low;
  }
}

// The instrumental-variable starts of the measurement part, level by level:
// the indicators whose predictors all lack a covariance row, the latent
// variables they indicate, their loadings, unique variances and
// covariances; the implied covariances go into StartCov and, from the
// second level on, down to the indicators of the lower levels. 0 when a
// value was set, 1 nothing set, -1 the loadings failed, 2 a level larger
// than the first.
int StartValues::cosinjo() {
  if (md_.n_lat == 0) return 0;
  constexpr double kTiny = 1.110223024625157e-16;
  std::vector<IvLevel> levels;
  int kmax = 0, lmax = 0, result = 0;
  bool set = false;
  const int var_slot = lineqs_ ? 4 : 3;
  const int v0 = md_.mat_elem_first[at(var_slot)], v1 = v0 + md_.mat_elem_count[at(var_slot)];
  auto owner = [&](int r) {
    if (!lineqs_) return r;
    return r >= 0 && r < nexo_ ? exo_owner_pos_[at(r)] : -1;
  };
  for (;;) {
    IvLevel lv;
    lv.ind_no.assign(at(n_), 0);
    lv.lat_no.assign(at(n_), 0);
    int k = 0;
    for (int v = 0; v < n_; ++v) {
      if (row_complete_[at(v)] == 0) continue;
      bool has = false, no = false;
      for (const Coef& c : coefs_)
        if (c.eq == v && c.pred >= 0) {
          has = true;
          no = no || row_complete_[at(c.pred)] != 0;
        }
      lv.ind_no[at(v)] = has && !no ? ++k : -1;
    }
    if (k == 0) break;
    int l = 0;
    for (const Coef& c : coefs_)
      if (c.eq >= 0 && c.pred >= 0 && lv.ind_no[at(c.eq)] > 0 && lv.lat_no[at(c.pred)] == 0) lv.lat_no[at(c.pred)] = ++l;
    if (levels.empty()) {
      kmax = k;
      lmax = l;
    }
    if (k < l || k > kmax || l > lmax) {
      result = 2;
      break;
    }
    lv.k = k;
    lv.l = l;
    std::vector<int> ind_pos(at(k)), lat_pos(at(l));
    for (int v = 0; v < n_; ++v) {
      if (lv.ind_no[at(v)] > 0) ind_pos[at(lv.ind_no[at(v)] - 1)] = v;
      if (lv.lat_no[at(v)] > 0) lat_pos[at(lv.lat_no[at(v)] - 1)] = v;
    }
    // The loadings: fixed values, missing for free ones, 0 for no path.
    lv.lam.assign(at(k) * at(l), 0.0);
    std::vector<int> par_no(lv.lam.size(), 0);
    std::vector<const Coef*> paths;
    int nfree = 0;
    for (const Coef& c : coefs_) {
      if (c.eq < 0 || c.pred < 0 || lv.ind_no[at(c.eq)] <= 0 || lv.lat_no[at(c.pred)] <= 0) continue;
      const size_t i = at(lv.ind_no[at(c.eq)] - 1) * at(l) + at(lv.lat_no[at(c.pred)] - 1);
      const bool fixed = par(c.elem) == 0;
      lv.lam[i] = fixed ? value(c.elem) : missing();
      par_no[i] = std::abs(par(c.elem));
      nfree += fixed ? 0 : 1;
      paths.push_back(&c);
    }
    bool pairs = false;
    for (size_t a = 0; a < paths.size() && !pairs; ++a)
      for (size_t b = a + 1; b < paths.size() && !pairs; ++b)
        pairs = par(paths[a]->elem) != 0 && par(paths[a]->elem) == par(paths[b]->elem);
    IvStep step(run_, c_, ind_pos, k, l, lv.lam, par_no);
    int code = 0;
    if (nfree == 0) {
      code = step.lambda_inverse() ? 0 : 1;
    } else {
      code = step.loadings(pairs);
    }
    if (code != 0) {
      result = -1;
      break;
    }
    auto lam = [&](int q, int j) -> double& { return lv.lam[at(q) * at(l) + at(j)]; };
    // Unique variances: fixed values, missing for free ones, 0 without element.
    std::vector<double> theta(at(k), 0.0);
    for (int e = v0; e < v1; ++e) {
      if (md_.elem_row[at(e)] != md_.elem_col[at(e)]) continue;
      const int p = owner(md_.elem_row[at(e)]);
      if (p < 0 || p >= n_ || lv.ind_no[at(p)] <= 0) continue;
      theta[at(lv.ind_no[at(p)] - 1)] = par(e) == 0 ? value(e) : missing();
    }
    std::vector<double> phi;
    step.closed_forms(theta, true, phi);
    // The scale of each latent variable: a fixed variance, else the fixed
    // loadings. (The fixed variance of the error term of a latent variable
    // with an equation is no variance of that variable.)
    for (int j = 0; j < l; ++j) {
      double v = 0, vd = 0;
      bool fixed_var = false;
      const bool eq = has_equation(lat_pos[at(j)]);
      for (int e = v0; e < v1; ++e)
        if (par(e) == 0 && owner(md_.elem_row[at(e)]) == lat_pos[at(j)] &&
            owner(md_.elem_col[at(e)]) == lat_pos[at(j)] && !is_missing(value(e)) && value(e) != 0) {
          if (eq) {
            vd = value(e);
            continue;
          }
          v = value(e);
          fixed_var = true;
        }
      double factor = 1;  // column j of Lambda times factor, Phi's row and column over it
      if (fixed_var) {
        // The ratio of the fixed variance to the estimate, whatever their
        // size.
        const double d = std::fabs(phi[pk(j, j)]);
        const double r = !(d > 0) ? 1.0 : std::fabs(v) / d;
        if (r > 0 && std::isfinite(r) && r != 1) factor = 1 / std::sqrt(r);
      } else {
        int n = 0;
        double prod = 1;
        for (const Coef* c : paths) {
          if (lv.lat_no[at(c->pred)] != j + 1 || par(c->elem) != 0 || value(c->elem) == 0) continue;
          const double est = lam(lv.ind_no[at(c->eq)] - 1, j);
          if (znegligible(est, value(c->elem), kTiny)) continue;
          ++n;
          prod *= value(c->elem) / est;
        }
        if (n > 0 && std::fabs(prod) > 1.491668147e-154 && prod != 1) {
          const double g = (prod < 0 ? -1 : 1) * std::pow(std::fabs(prod), 1.0 / n);
          if (std::fabs(g) > kTiny && g != 1) factor = g;
        } else if (n == 0 && vd > 0 && phi[pk(j, j)] > 0) {
          // No fixed loading: the fixed variance of the error term sets
          // the scale, with the part its predictors explain.
          const double r = disturbed_variance(lat_pos[at(j)], j, lv.lat_no, phi, vd) / phi[pk(j, j)];
          if (r > 0 && std::isfinite(r) && r != 1) factor = 1 / std::sqrt(r);
        }
      }
      if (factor == 1) continue;
      for (int q = 0; q < k; ++q) lam(q, j) *= factor;
      for (int b = 0; b < l; ++b) phi[pk(j, b)] /= b == j ? factor * factor : factor;
    }
    // Start values of the free loadings; one value per parameter.
    for (const Coef* c : paths) {
      if (!is_missing(value(c->elem))) continue;
      const int j = lv.lat_no[at(c->pred)] - 1;
      value(c->elem) = away_from_zero(lam(lv.ind_no[at(c->eq)] - 1, j), loading_floor(c->eq, phi[pk(j, j)], 0.01));
      set = true;
    }
    average_parameters(true);
    level_covariances(levels, lv, ind_pos, lat_pos, phi);
    for (int v = 0; v < n_; ++v) row_complete_[at(v)] = lv.ind_no[at(v)] != 0 || lv.lat_no[at(v)] > 0 ? 1 : 0;
    levels.push_back(std::move(lv));
  }
  if (set) return 0;
  return result == 0 ? 1 : result;
}

// The factor-analytic starts of the measurement part, level by level, for
// the models the instrumental variables could not serve: the indicators
// whose predictors all lack a covariance row and the latent variables they
// indicate; principal factors of the indicator covariances reduced by start
// values of the unique variances, the columns matched to the fixed loadings
// and rotated toward them (obliquely when every latent covariance is free,
// else orthogonally); unique variances and latent covariances in closed
// form; each latent variable scaled to its fixed variance or its fixed
// loadings. The free loadings get their values; the implied covariances go
// into StartCov and down to the lower levels. 0 when a loading was written,
// 1 nothing written, -2 a level with more latent variables than indicators
// or larger than the first, -4 the extraction failed, -5 L'L singular.
int StartValues::cosinf2() {
  if (md_.n_lat == 0) return 0;
  constexpr double kHalfEps = 1.110223024625157e-16;
  constexpr double kSqrtMin = 1.491668147e-154;
  const int var_slot = lineqs_ ? 4 : 3;
  const int v0 = md_.mat_elem_first[at(var_slot)], v1 = v0 + md_.mat_elem_count[at(var_slot)];
  auto owner = [&](int r) {
    if (!lineqs_) return r >= 0 && r < n_ ? r : -1;
    return r >= 0 && r < nexo_ ? exo_owner_pos_[at(r)] : -1;
  };
  std::vector<const Coef*> loads;
  for (const Coef& c : coefs_)
    if (c.eq >= 0 && c.eq < n_ && c.pred >= 0 && c.pred < n_) loads.push_back(&c);
  std::vector<IvLevel> levels;
  int p1 = 0, m1 = 0, result = 0;
  bool set = false;
  for (;;) {
    IvLevel lv;
    // Indicators: complete positions all of whose loadings come from
    // incomplete ones.
    lv.ind_no.assign(at(n_), 0);
    lv.lat_no.assign(at(n_), 0);
    int p = 0;
    for (int v = 0; v < n_; ++v) {
      if (row_complete_[at(v)] == 0) continue;
      int count = 0;
      bool known = false;
      for (const Coef* c : loads)
        if (c->eq == v) {
          if (row_complete_[at(c->pred)] != 0) {
            known = true;
            break;
          }
          ++count;
        }
      lv.ind_no[at(v)] = known || count == 0 ? -1 : ++p;
    }
    if (p == 0) break;
    int m = 0;
    for (const Coef* c : loads)
      if (lv.ind_no[at(c->eq)] > 0 && lv.lat_no[at(c->pred)] == 0) lv.lat_no[at(c->pred)] = ++m;
    if (levels.empty()) {
      p1 = p;
      m1 = m;
    }
    if (m > p || p > p1 || m > m1) {
      result = -2;
      break;
    }
    lv.k = p;
    lv.l = m;
    std::vector<int> ind_pos(at(p)), lat_pos(at(m));
    for (int v = 0; v < n_; ++v) {
      if (lv.ind_no[at(v)] > 0) ind_pos[at(lv.ind_no[at(v)] - 1)] = v;
      if (lv.lat_no[at(v)] > 0) lat_pos[at(lv.lat_no[at(v)] - 1)] = v;
    }
    auto ind_of = [&](int r) {  // indicator (0-based) of a covariance element's variable, or -1
      const int o = owner(r);
      return o >= 0 && lv.ind_no[at(o)] > 0 ? lv.ind_no[at(o)] - 1 : -1;
    };
    auto lat_of = [&](int r) {
      const int o = owner(r);
      return o >= 0 && lv.lat_no[at(o)] > 0 ? lv.lat_no[at(o)] - 1 : -1;
    };
    // Every latent variance and covariance free: the oblique rotation.
    std::vector<char> free_pair(at(m) * at(m), 0);
    bool no_uniqueness = true;
    for (int e = v0; e < v1; ++e) {
      const int a = lat_of(md_.elem_row[at(e)]), b = lat_of(md_.elem_col[at(e)]);
      if (a >= 0 && b >= 0 && par(e) != 0) free_pair[at(a) * at(m) + at(b)] = free_pair[at(b) * at(m) + at(a)] = 1;
      if (ind_of(md_.elem_row[at(e)]) >= 0 && ind_of(md_.elem_col[at(e)]) >= 0 &&
          (par(e) != 0 || is_missing(value(e)) || value(e) != 0))
        no_uniqueness = false;
    }
    const bool phi_all_free = std::all_of(free_pair.begin(), free_pair.end(), [](char f) { return f != 0; });
    // The indicator covariances.
    const size_t np = at(p) * at(p + 1) / 2;
    std::vector<double> s(np);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b <= a; ++b) s[pk(a, b)] = cov(ind_pos[at(a)], ind_pos[at(b)]);
    // Start values u of the unique variances.
    std::vector<double> u(at(p), 0.0);
    std::vector<int> diag_elems;  // covariance elements on the diagonal of an indicator
    for (int e = v0; e < v1; ++e)
      if (md_.elem_row[at(e)] == md_.elem_col[at(e)] && ind_of(md_.elem_row[at(e)]) >= 0) diag_elems.push_back(e);
    if (!no_uniqueness) {
      bool usable = !is_missing(run_.log_det_input) && run_.log_det_input != -DBL_MAX;
      // The inverse's diagonal judged against the variances (the product
      // is at least 1 for a positive definite S, whatever the units).
      for (int q = 0; q < p && usable; ++q)
        usable = ind_pos[at(q)] < nvar_ &&
                 run_.moments[pk(ind_pos[at(q)], ind_pos[at(q)])] * std::fabs(s[pk(q, q)]) >= kHalfEps;
      // The geometric mean of the uniqueness (1 - m / 2p) / (S^-1)_qq, else
      // 0.36 s_qq, with the variance s_qq: the rule for a correlation
      // matrix, in the units of the variances.
      for (int q = 0; q < p; ++q) {
        const double sq = std::fabs(s[pk(q, q)]);
        u[at(q)] = usable ? (1 - 0.5 * m / p) / run_.moments[pk(ind_pos[at(q)], ind_pos[at(q)])] : 0.36 * sq;
        u[at(q)] = std::sqrt(u[at(q)] * sq);
      }
      int count = 0;
      double prod = 1;
      for (int e : diag_elems) {
        const int q = ind_of(md_.elem_row[at(e)]);
        if (par(e) == 0 && u[at(q)] > kHalfEps * std::fabs(s[pk(q, q)])) {
          ++count;
          prod *= value(e) / u[at(q)];
        }
      }
      if (count != 0) {
        const double r = prod >= 0 ? std::pow(prod, 1.0 / count) : 1.0;
        for (int e : diag_elems) {
          double& uq = u[at(ind_of(md_.elem_row[at(e)]))];
          uq = par(e) != 0 ? r * uq : value(e);
        }
      }
      for (int e : diag_elems)
        if (par(e) == 0 && !is_missing(value(e))) u[at(ind_of(md_.elem_row[at(e)]))] = value(e);
      for (double& x : u) {
        if (x < 0) x = 0;
        if (!run_.cov && x > 1) x = 1;
      }
    }
    // The extraction and the rotation work on the indicators in units of
    // their standard deviations (the covariances, the unique variances and
    // the loadings' rows over them), so that no indicator's scale weighs on
    // another's; the loadings go back into the indicators' units after.
    std::vector<double> sd(at(p), 1.0);
    for (int q = 0; q < p; ++q)
      if (const double v = std::fabs(s[pk(q, q)]); v > 0 && std::isfinite(v)) sd[at(q)] = std::sqrt(v);
    for (int a = 0; a < p; ++a) {
      for (int b = 0; b <= a; ++b) s[pk(a, b)] /= sd[at(a)] * sd[at(b)];
      u[at(a)] /= sd[at(a)] * sd[at(a)];
    }
    // The pattern: fixed values, missing for free loadings, 0 without path.
    std::vector<double>& lam = lv.lam;
    lam.assign(at(p) * at(m), 0.0);
    auto L = [&](int q, int j) -> double& { return lam[at(q) * at(m) + at(j)]; };
    for (const Coef* c : loads) {
      if (lv.ind_no[at(c->eq)] <= 0 || lv.lat_no[at(c->pred)] <= 0) continue;
      const int q = lv.ind_no[at(c->eq)] - 1;
      L(q, lv.lat_no[at(c->pred)] - 1) = par(c->elem) == 0 ? value(c->elem) / sd[at(q)] : missing();
    }
    const std::vector<double> pattern = lam;
    const bool any_free = std::any_of(lam.begin(), lam.end(), [](double x) { return is_missing(x); });
    if (any_free) {
      // Principal factors of the reduced matrix; failing that of the
      // unreduced one; then of a ridged one.
      std::vector<double> values(at(p)), vectors(at(p) * at(m)), work(9 * at(p));
      double remembered = 0;
      auto extract = [&](double reduce, double ridge, double bound) {
        std::vector<double> a = s;
        for (int q = 0; q < p; ++q) a[pk(q, q)] += ridge - reduce * u[at(q)];
        const int r = zeigen2(p, a.data(), values.data(), m, vectors.data(), work.data());
        if (r < 0) return false;
        for (int j = 0; j < m; ++j)
          if (values[at(j)] <= bound) {
            remembered = values[at(m - 1)];
            return false;
          }
        return true;
      };
      bool ok = extract(no_uniqueness ? 0.0 : 1.0, 0.0, kSqrtMin);
      if (!ok && !no_uniqueness) ok = extract(0.0, 0.0, DBL_MIN);
      // The ridge: a thousandth of the mean variance.
      double mean = 0;
      for (int q = 0; q < p; ++q) mean += std::fabs(s[pk(q, q)]) / p;
      if (!(mean > 0)) mean = 1;
      if (!ok) ok = extract(0.0, remembered < 0 ? 0.001 * mean - remembered : 0.001 * mean, DBL_MIN);
      if (!ok) {
        result = -4;
        break;
      }
      for (int j = 0; j < m; ++j)
        for (int q = 0; q < p; ++q) L(q, j) = vectors[at(j) * at(p) + at(q)] * std::sqrt(values[at(j)]);
      // Each latent variable with fixed loadings takes the extracted column
      // closest to them, those with the most fixed entries first.
      std::vector<int> fixed_count(at(m), 0);
      for (int q = 0; q < p; ++q)
        for (int j = 0; j < m; ++j) fixed_count[at(j)] += is_missing(pattern[at(q) * at(m) + at(j)]) ? 0 : 1;
      for (;;) {
        int k = -1;
        for (int j = 0; j < m; ++j)
          if (fixed_count[at(j)] > 0 && (k < 0 || fixed_count[at(j)] > fixed_count[at(k)])) k = j;
        if (k < 0) break;
        int best = -1;
        double best_d = DBL_MAX;
        for (int j = 0; j < m; ++j) {
          if (fixed_count[at(j)] <= 0) continue;
          double d = 0;
          for (int q = 0; q < p; ++q) {
            const double t = pattern[at(q) * at(m) + at(k)];
            if (!is_missing(t)) d += (L(q, j) - t) * (L(q, j) - t);
          }
          if (d < best_d) {
            best_d = d;
            best = j;
          }
        }
        if (best < 0) break;
        if (best != k)
          for (int q = 0; q < p; ++q) std::swap(L(q, k), L(q, best));
        fixed_count[at(k)] = 0;
      }
      // Rotation toward the target: fixed loadings, free ones as they are,
      // 0 without path (matrices by columns for the rotation routines).
      auto by_columns = [&](const std::vector<double>& x) {
        std::vector<double> y(x.size());
        for (int q = 0; q < p; ++q)
          for (int j = 0; j < m; ++j) y[at(q) + at(j) * at(p)] = x[at(q) * at(m) + at(j)];
        return y;
      };
      auto target = [&]() {
        std::vector<double> t(lam.size(), 0.0);
        for (size_t i = 0; i < t.size(); ++i) t[i] = is_missing(pattern[i]) ? lam[i] : pattern[i];
        return by_columns(t);
      };
      auto times = [&](const std::vector<double>& r) {  // lam <- lam r, r (j, c) at j*m + c
        std::vector<double> x(lam.size(), 0.0);
        for (int q = 0; q < p; ++q)
          for (int c = 0; c < m; ++c) {
            double v = 0;
            for (int j = 0; j < m; ++j) v += L(q, j) * r[at(j) * at(m) + at(c)];
            x[at(q) * at(m) + at(c)] = v;
          }
        lam = x;
      };
      bool rotated = false;
      if (phi_all_free) {
        const std::vector<double> x = by_columns(lam), y = target();
        std::vector<double> b(at(m) * at(m)), xtx(at(m) * at(m + 1) / 2 + at(m));
        if (zprcrst(p, m, x.data(), y.data(), b.data(), xtx.data()) == 0) {
          std::vector<double> w(at(m) * at(m));  // W (j, c): coefficient of column j for target c
          for (int j = 0; j < m; ++j)
            for (int c = 0; c < m; ++c) w[at(j) * at(m) + at(c)] = b[at(c) * at(m) + at(j)];
          times(w);
          std::vector<double> wwt(at(m) * at(m + 1) / 2);
          for (int a = 0; a < m; ++a)
            for (int c = 0; c <= a; ++c) {
              double v = 0;
              for (int j = 0; j < m; ++j) v += w[at(a) * at(m) + at(j)] * w[at(c) * at(m) + at(j)];
              wwt[pk(a, c)] = v;
            }
          double det[2];
          rotated = coschin(m, run_.singular, det, wwt.data()) == 0;
        }
      }
      if (!rotated) {
        std::vector<double> r;
        if (orproc(p, m, by_columns(lam), target(), r) == 0) times(r);
      }
    }
    // Unique variances and latent covariances in closed form, the loadings
    // in the indicators' units.
    for (int q = 0; q < p; ++q)
      for (int j = 0; j < m; ++j) L(q, j) = is_missing(L(q, j)) ? L(q, j) : L(q, j) * sd[at(q)];
    std::vector<int> par_no(lam.size(), 0);
    IvStep step(run_, c_, ind_pos, p, m, lam, par_no);
    if (!step.lambda_inverse()) {
      result = -5;
      break;
    }
    std::vector<double> theta(at(p), 0.0);
    for (int e : diag_elems) theta[at(ind_of(md_.elem_row[at(e)]))] = par(e) == 0 ? value(e) : missing();
    std::vector<double> phi;
    step.closed_forms(theta,
                      !diag_elems.empty() &&
                          std::any_of(theta.begin(), theta.end(), [](double t) { return is_missing(t); }),
                      phi);
    // The scale of each latent variable: its fixed variance, else its
    // fixed loadings. (The fixed variance of the error term of a latent
    // variable with an equation is no variance of that variable.)
    for (int j = 0; j < m; ++j) {
      double v = 0, vd = 0;
      bool fixed_var = false;
      const bool eq = has_equation(lat_pos[at(j)]);
      for (int e = v0; e < v1; ++e)
        if (par(e) == 0 && lat_of(md_.elem_row[at(e)]) == j && lat_of(md_.elem_col[at(e)]) == j) {
          if (eq) {
            if (!is_missing(value(e)) && value(e) > 0) vd = value(e);
            continue;
          }
          if (value(e) == phi[pk(j, j)]) continue;
          v = value(e);
          fixed_var = true;
        }
      double f = 1;  // column j of the loadings times f, Phi's row and column over it
      if (fixed_var && phi[pk(j, j)] > 0 && v > 0) {
        f = 1 / std::sqrt(v / phi[pk(j, j)]);
      } else {
        int n = 0;
        double prod = 1;
        for (const Coef* c : loads) {
          if (lv.lat_no[at(c->pred)] != j + 1 || lv.ind_no[at(c->eq)] <= 0 || par(c->elem) != 0 || value(c->elem) == 0)
            continue;
          const double est = L(lv.ind_no[at(c->eq)] - 1, j);
          if (znegligible(est, value(c->elem), kHalfEps)) continue;
          ++n;
          prod *= value(c->elem) / est;
        }
        if (n > 0 && std::fabs(prod) > kSqrtMin) {
          f = (prod < 0 ? -1 : 1) * std::pow(std::fabs(prod), 1.0 / n);
        } else if (n == 0 && vd > 0 && phi[pk(j, j)] > 0) {
          // No fixed loading: the fixed variance of the error term sets
          // the scale, with the part its predictors explain.
          f = 1 / std::sqrt(disturbed_variance(lat_pos[at(j)], j, lv.lat_no, phi, vd) / phi[pk(j, j)]);
        }
      }
      if (f == 1) continue;
      for (int q = 0; q < p; ++q) L(q, j) *= f;
      for (int b = 0; b < m; ++b) phi[pk(j, b)] /= b == j ? f * f : f;
      if (fixed_var && f != 1 && phi[pk(j, j)] > 0 && v > 0) phi[pk(j, j)] = v;
    }
    // The free loadings, one value per parameter.
    for (const Coef* c : loads) {
      if (lv.ind_no[at(c->eq)] <= 0 || lv.lat_no[at(c->pred)] <= 0 || !is_missing(value(c->elem))) continue;
      const int j = lv.lat_no[at(c->pred)] - 1;
      value(c->elem) = away_from_zero(L(lv.ind_no[at(c->eq)] - 1, j), loading_floor(c->eq, phi[pk(j, j)], 0.01));
      set = true;
    }
    average_parameters(true);
    level_covariances(levels, lv, ind_pos, lat_pos, phi);
    for (int v = 0; v < n_; ++v)
      if (lv.ind_no[at(v)] != 0 || lv.lat_no[at(v)] > 0) row_complete_[at(v)] = 1;
    levels.push_back(std::move(lv));
  }
  if (result != 0 && set) return 0;
  if (result == 0 && !set) return 1;
  return result;
}

// The regression starts of a FACTOR model that MATRIX statements gave a
// pattern: the factor rows from composites of their indicators, the
// loadings by least squares (jointly when loadings share a parameter), the
// factor covariances and uniquenesses from the residual covariances.
void StartValues::drive_factor() {
  factor_ = true;
  coef_first_ = md_.mat_elem_first[1];
  coef_end_ = coef_first_ + md_.mat_elem_count[1];
  cov_first_ = md_.n_mat >= 2 ? md_.mat_elem_first[2] : md_.n_elem;
  start_cov();
  if (md_.matrix_stmt_state == 0) return;
  cosindc();
  if (parmis(1) != 0) {
    int r = 1;
    if (joint()) {
      r = cosinda();
      if (parmis(1) != 0) r = cosindb();
    } else {
      r = cosindb();
    }
    if (r == 0) note(66);
  }
  if (parmis(2) != 0) cosindp();
}

void StartValues::drive() {
  if (run_.inest_given || !md_.eqn_form) return;
  int lacking = 0;
  for (int e = 0; e < md_.n_elem; ++e) lacking += is_missing(value(e)) ? 1 : 0;
  if (lacking == 0) return;
  lineqs_ = md_.is_lineqs != 0;
  const int coef_slot = 2, cov_slot = lineqs_ ? 4 : 3;
  coef_first_ = md_.mat_elem_first[at(coef_slot)];
  cov_first_ = md_.mat_elem_first[at(cov_slot)];
  coef_end_ = cov_first_;
  start_cov();
  getcov();
  if (md_.n_lat != 0) {
    bool done = false;
    if (parmis(1) != 0) {
      const int r = cosinjo();
      getcov();
      if (r == 0) {
        note(64);
      } else if (run_.noint != 1) {
        done = parmis(1) == 0;
        if (!done) {
          const int f = cosinf2();
          getcov();
          if (f == 0) note(65);
        }
      }
    }
    if (!done) cosindc();
  }
  if (parmis(1) != 0) {
    if (joint()) {
      if (cosinda() == 0) note(66);
    } else if (cosin2s() == 0) {
      note(67);
    }
    if (parmis(1) != 0 && cosindb() == 0) note(66);
  }
  if (parmis(2) == 0) return;
  cosindp();
  if (parmis(0) != 0) note(68);
}

}  // namespace

void cosiset(SemraRun& run) {
  SemraModel& md = run.model;
  if (!md.eqn_form) return;
  std::vector<int> exo;
  for (int k = 0; k < run.n && at(k) < md.sel_map.size(); ++k)
    if (md.sel_map[at(k)] >= md.n_endo) exo.push_back(k);
  const int m = static_cast<int>(exo.size());
  if (m == 0) return;
  run.df_work -= m * (m + 1) / 2;
  if (run.pinitial && run.print_on) {
    void* t = lmfotb::create_table(run.otb_manager, "SetCovExog", otbmsg(kSet, 732));
    std::vector<std::string> names;
    for (int k : exo) names.push_back(run.var_name(k));
    std::vector<std::vector<char>> cells;
    for (const std::string& s : names) cells.emplace_back(s.begin(), s.end());
    // Each column is a variable's, headed by its name (the column template
    // Variable): never by a statistic's heading of the same name.
    for (size_t k = 0; k < names.size(); ++k) {
      OtbArgument c[] = {otb_int(103, kOtbString), lmfotb::handle(138, otbtxt(names[k].c_str(), -1)),
                         otb_address(285, kOtbCell, cells[k].data()), otb_int(289, static_cast<int>(cells[k].size())),
                         otb_address(339, kOtbHandle, otbtxt("Variable", -1))};
      qor_otb_call(t, kOtbColumn, 5, c);
    }
    void* open = lmfotb::open_table(run.otb_manager, t, "Zoru.Semra.SetCovExog");
    lmfotb::emit_row(t);
    lmfotb::close_table(run.otb_manager, t, open);
  }
  const int slot = md.is_lineqs ? 4 : 3;
  const int first = md.mat_elem_first[at(slot)], end = first + md.mat_elem_count[at(slot)];
  for (int a = 0; a < m; ++a)
    for (int b = 0; b <= a; ++b) {
      const int i = exo[at(a)], j = exo[at(b)];
      const double s = run.raw_moments[pk(i, j)];
      int r = i, c = j;
      if (md.is_lineqs) {
        r = md.sel_map[at(i)] - md.n_endo;
        c = md.sel_map[at(j)] - md.n_endo;
      }
      if (r < c) std::swap(r, c);
      int found = -1;
      for (int e = first; e < end && found < 0; ++e) {
        const int er = md.elem_row[at(e)], ec = md.elem_col[at(e)];
        if ((er == r && ec == c) || (er == c && ec == r)) found = e;
      }
      const std::string ni = run.var_name(i), nj = run.var_name(j);
      const int li = static_cast<int>(ni.size()), lj = static_cast<int>(nj.size());
      if (found < 0) {
        if (!znegligible(s, std::sqrt(std::fabs(run.raw_moments[pk(i, i)])) * std::sqrt(std::fabs(run.raw_moments[pk(j, j)])),
                         kZeroCov))
          xpmlog(kSet, 131, li, ni.data(), lj, nj.data(), 0.0, s);
        continue;
      }
      double& v = md.elem_value[at(found)];
      const int p = std::abs(md.elem_par[at(found)]);
      if (p != 0) {
        if (at(p - 1) < run.xvec.size()) run.xvec[at(p - 1)] = s;
        v = s;
        run.df_work += 1;
      } else if (is_missing(v)) {
        v = s;
      } else if (!znegligible(v - s, std::max({std::fabs(v), std::fabs(s),
                                               std::sqrt(std::fabs(run.raw_moments[pk(i, i)])) *
                                                   std::sqrt(std::fabs(run.raw_moments[pk(j, j)]))}),
                              kRelTol)) {
        note_text(run, otbmsgs(kSet, 131, li, ni.data(), lj, nj.data(), v, s));
      }
    }
  if (run.rc > 999) xexit(run.rc, 0);
}

void factor_regressions(SemraRun& run) {
  StartValues s(run);
  s.drive_factor();
}

void cosines(SemraRun& run) {
  StartValues s(run);
  s.drive();
}

namespace {

// A start value for a free element without one: the next RANDOM= draw, or
// START=; on the diagonal of a central matrix |v| c, or (|v| + 1) DEMPHAS.
double new_start(SemraRun& run, bool diag) {
  const bool demphas = !is_missing(run.demphas);
  const double c = demphas ? run.demphas : run.cov ? 100.0 : 10.0;
  double v = run.random_seed != 0 ? zranuni(&run.random_seed) : run.start_value;
  if (diag) v = demphas ? (std::fabs(v) + 1) * c : std::fabs(v) * c;
  return v;
}

// Calls f(element, diagonal of a central matrix) for every element with a
// parameter, term by term and slot by slot in element order (the order of
// the RANDOM= draws).
template <class F>
void each_free(SemraModel& md, F f) {
  for (int t = 1; t <= md.n_term; ++t) {
    const int first = md.term_start[at(t - 1)], end = md.term_start[at(t)];
    for (int m = first; m < end; ++m) {
      if (md.mat_same_as[at(m)] != 0) continue;
      const int e0 = md.mat_elem_first[at(m)];
      for (int e = e0; e < e0 + md.mat_elem_count[at(m)]; ++e)
        if (md.elem_par[at(e)] != 0) f(e, m == end - 1 && md.elem_row[at(e)] == md.elem_col[at(e)]);
    }
  }
}

}  // namespace

void cosstart(SemraRun& run) {
  SemraModel& md = run.model;
  cosiset(run);
  std::vector<char> drawn(at(md.n_elem), 0);
  bool lacking = false;
  for (int e = 0; e < md.n_elem; ++e)
    lacking = lacking || (md.elem_par[at(e)] != 0 && is_missing(md.elem_value[at(e)]));
  if (lacking && run.random_seed != 0) {
    each_free(md, [&](int e, bool diag) {
      double& v = md.elem_value[at(e)];
      if (!is_missing(v)) return;
      v = new_start(run, diag);
      drawn[at(e)] = 1;
      const int p = std::abs(md.elem_par[at(e)]);
      if (at(p) <= run.xvec.size()) run.xvec[at(p - 1)] = v;
    });
  }
  if (lacking) {
    if (md.is_factor)
      cosinfa(run);
    else
      cosines(run);
  }
  cosinst(run, drawn);
}

namespace {

// The mean variance of the analysed moments (1 for correlations): the unit
// DEMPHAS= adds to a central diagonal start value in the data's units.
double mean_variance(const SemraRun& run) {
  double sum = 0;
  int k = 0;
  for (int i = 0; i < run.n && static_cast<size_t>(i) * (i + 3) / 2 < run.raw_moments.size(); ++i)
    if (const double d = run.raw_moments[static_cast<size_t>(i) * (i + 3) / 2]; std::isfinite(d) && d > 0) sum += d, ++k;
  return k > 0 ? sum / k : 1.0;
}

}  // namespace

void cosinst(SemraRun& run, const std::vector<char>& drawn) {
  SemraModel& md = run.model;
  const int npar = std::min<int>(std::max(md.n_par, md.n_par_model), static_cast<int>(run.xvec.size()));
  auto reconcile = [&]() {
    std::vector<double> sum(at(npar), 0.0);
    std::vector<int> count(at(npar), 0);
    for (int e = 0; e < md.n_elem; ++e) {
      const int p = std::abs(md.elem_par[at(e)]);
      if (p == 0 || p > npar || is_missing(md.elem_value[at(e)])) continue;
      sum[at(p - 1)] += md.elem_value[at(e)];
      ++count[at(p - 1)];
    }
    for (int p = 1; p <= npar; ++p) {
      double v = run.xvec[at(p - 1)];
      if (count[at(p - 1)] > 0) v = sum[at(p - 1)] / count[at(p - 1)];
      run.xvec[at(p - 1)] = v;
      if (is_missing(v)) continue;
      for (int e = 0; e < md.n_elem; ++e)
        if (std::abs(md.elem_par[at(e)]) == p) md.elem_value[at(e)] = v;
    }
  };
  reconcile();
  const bool demphas = !is_missing(run.demphas);
  const double unit = demphas ? mean_variance(run) : 1.0;
  bool changed = false;
  each_free(md, [&](int e, bool diag) {
    double& v = md.elem_value[at(e)];
    if (is_missing(v)) {
      v = new_start(run, diag);
    } else if (demphas && diag && !(at(e) < drawn.size() && drawn[at(e)])) {
      v = (std::fabs(v) + unit) * run.demphas;
    } else {
      return;
    }
    const int p = std::abs(md.elem_par[at(e)]);
    if (at(p) <= run.xvec.size()) run.xvec[at(p - 1)] = v;
    changed = true;
  });
  if (changed) reconcile();
  for (int e = 0; e < md.n_elem; ++e) {
    const double v = md.elem_value[at(e)];
    if (is_missing(v)) xexit(kExitInternal, 0);
    const int p = std::abs(md.elem_par[at(e)]);
    if (p != 0 && p <= npar) run.xvec[at(p - 1)] = v;
  }
  for (int p = 0; p < md.n_par_model && at(p) < run.xvec.size(); ++p)
    if (is_missing(run.xvec[at(p)])) xexit(kExitInternal, 0);
  // The parameters the programming statements compute take their values
  // from the start values of the others, as the tables of the start show
  // them. Statements that fail here are reported, and the evaluation at
  // the start then fails.
  if (run.prog_stmts && md.n_dep_par > 0) inest_program_values(run);
  if (run.prog_stmts && md.n_dep_par > 0 && cosprog(run, 0.0, false) == 0)
    for (int e = 0; e < md.n_elem; ++e)
      if (md.elem_par[at(e)] < 0) md.elem_value[at(e)] = run.xvec[at(-md.elem_par[at(e)] - 1)];
}

}  // namespace qor::semra
