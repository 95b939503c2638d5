// Start values of a FACTOR model: the uniquenesses alone from the
// variances when there is no factor; otherwise principal-axis factors of
// the moment matrix reduced by start values of the uniquenesses, rotated to
// the lower-echelon form of the exploratory model or, when MATRIX
// statements gave a pattern, toward that pattern (orthogonal Procrustes).
// Only elements without a value are written.
#include <cfloat>
#include <cmath>
#include <vector>

#include "numeric/zeigen2.h"
#include "numeric/zqrdec.h"
#include "semra/cosstart.h"

namespace qor::semra {
namespace {

inline size_t at(int i) { return static_cast<size_t>(i); }
inline size_t pk(int i, int j) {
  if (i < j) std::swap(i, j);
  return at(i) * at(i + 1) / 2 + at(j);
}

constexpr double kSqrtMin = 1.491668147e-154;  // square root of the smallest normal double
constexpr double kHalfEps = 1.110223024625157e-16;

// The m largest eigenvalues and their vectors of the packed matrix c (left
// intact); vectors of unit length, vector j at j*n, their elements summing
// to a non-negative value. The result of the eigen routine (negative:
// failure).
int eigen(int n, int m, const std::vector<double>& c, std::vector<double>& values, std::vector<double>& vectors) {
  std::vector<double> a = c, work(9 * at(n));
  values.assign(at(n), 0.0);
  vectors.assign(at(n) * at(std::max(m, 1)), 0.0);
  return zeigen2(n, a.data(), values.data(), m, vectors.data(), work.data());
}

}  // namespace

// The orthogonal Procrustes rotation (declared in cosstart.h).

int orproc(int p, int m, const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& t) {
  std::vector<double> mm(at(m) * at(m));
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      double s = 0;
      for (int k = 0; k < p; ++k) s += a[at(k) + at(i) * at(p)] * b[at(k) + at(j) * at(p)];
      mm[at(i) * at(m) + at(j)] = s;
    }
  std::vector<double> q(at(m) * at(m + 1) / 2);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k < m; ++k) s += mm[at(k) * at(m) + at(i)] * mm[at(k) * at(m) + at(j)];
      q[pk(i, j)] = s;
    }
  std::vector<double> values, vectors;
  if (eigen(m, m, q, values, vectors) < 0 || values[0] <= kSqrtMin) return 1;
  const double thr = values[0] * kHalfEps;
  std::vector<double> d(at(m), 0.0);
  bool any = false;
  for (int k = 0; k < m; ++k)
    if (values[at(k)] > thr) {
      d[at(k)] = 1 / std::sqrt(values[at(k)]);
      any = true;
    }
  if (!any) return 2;
  std::vector<double> r(at(m) * at(m), 0.0);
  for (int k = 0; k < m; ++k)
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j)
        r[at(i) * at(m) + at(j)] += d[at(k)] * vectors[at(k) * at(m) + at(i)] * vectors[at(k) * at(m) + at(j)];
  t.assign(at(m) * at(m), 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      double s = 0;
      for (int k = 0; k < m; ++k) s += mm[at(i) * at(m) + at(k)] * r[at(k) * at(m) + at(j)];
      t[at(i) * at(m) + at(j)] = s;
    }
  return 0;
}

namespace {

// Principal-axis loadings and uniquenesses of the exploratory or patterned
// FACTOR model.
void cosinf3(SemraRun& run) {
  SemraModel& md = run.model;
  if (!md.is_factor || md.matrix_stmt_state > 1) return;
  bool lacking = false;
  for (int e = 0; e < md.n_elem; ++e) lacking = lacking || is_missing(md.elem_value[at(e)]);
  if (!lacking) return;
  const int p = run.n, m = md.n_factor;
  const double* s = run.raw_moments.data();
  std::vector<double> c(s, s + at(p) * at(p + 1) / 2);
  bool usable = !is_missing(run.log_det_input) && run.log_det_input != -DBL_MAX;
  // The inverse's diagonal judged against the variances (the product is
  // at least 1 for a positive definite S, whatever the units).
  for (int i = 0; i < p && usable; ++i) usable = run.moments[pk(i, i)] * s[pk(i, i)] >= kHalfEps;
  // Uniqueness starts u in the units of _U_ (standard deviations under
  // HEYWOOD), and the variances r they take from the diagonal. The
  // variances are (1 - m / 2p) / (S^-1)_ii, else 0.36 s_ii; under HEYWOOD
  // the reduction is sqrt(u s_ii) (the standard deviation as a share of
  // the variance). Each equals the rule for a correlation matrix, and
  // scales with the variables' units.
  std::vector<double> u(at(p), 0.0), r(at(p), 0.0);
  for (int i = 0; i < p; ++i) {
    if (md.factor_component) break;
    const double sii = std::fabs(s[pk(i, i)]);
    const double v = usable ? (1 - static_cast<double>(m) / (2.0 * p)) / run.moments[pk(i, i)] : 0.36 * sii;
    u[at(i)] = md.factor_heywood ? std::sqrt(v) : v;
    r[at(i)] = md.factor_heywood ? std::sqrt(v * sii) : v;
  }
  if (md.n_mat > 2)
    for (int e = md.mat_elem_first[3]; e < md.mat_elem_first[3] + md.mat_elem_count[3]; ++e)
      if (md.elem_row[at(e)] == md.elem_col[at(e)] && md.elem_par[at(e)] == 0 && !is_missing(md.elem_value[at(e)]) &&
          md.elem_row[at(e)] < p) {
        const int i = md.elem_row[at(e)];
        const double v = md.elem_value[at(e)];
        u[at(i)] = v;
        r[at(i)] = md.factor_heywood ? std::sqrt(std::fabs(v * v * s[pk(i, i)])) : v;
      }
  if (!md.factor_component)
    for (int i = 0; i < p; ++i) c[pk(i, i)] -= r[at(i)];
  // The factors are extracted and rotated with each variable in units of
  // its standard deviation (the moments and the loadings' rows over it),
  // so that no variable's scale weighs on another's; the loadings go back
  // into the variables' units after.
  std::vector<double> sd(at(p), 1.0);
  for (int i = 0; i < p; ++i)
    if (const double v = std::fabs(s[pk(i, i)]); v > 0 && std::isfinite(v)) sd[at(i)] = std::sqrt(v);
  auto standardize = [&](std::vector<double>& a) {
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) a[pk(i, j)] /= sd[at(i)] * sd[at(j)];
  };
  standardize(c);
  // The reduced matrix; failing that the unreduced one; then a ridge.
  std::vector<double> values, vectors;
  auto ok = [&](int r, double bound, double* small) {
    if (r < 0) return false;
    for (int j = 0; j < m; ++j)
      if (values[at(j)] <= bound) {
        *small = values[at(m - 1)];
        return false;
      }
    return true;
  };
  double small = 0;
  if (!ok(eigen(p, m, c, values, vectors), kSqrtMin, &small)) {
    std::fill(u.begin(), u.end(), 0.0);
    bool done = false;
    if (!md.factor_component) {
      c.assign(s, s + at(p) * at(p + 1) / 2);
      standardize(c);
      done = ok(eigen(p, m, c, values, vectors), DBL_MIN, &small);
    }
    if (!done) {
      // A ridge of a thousandth of the mean variance (1 in these units).
      const double ridge = small < 0 ? 0.001 - small : 0.001;
      c.assign(s, s + at(p) * at(p + 1) / 2);
      standardize(c);
      for (int i = 0; i < p; ++i) c[pk(i, i)] += ridge;
      double ignored = 0;
      if (!ok(eigen(p, m, c, values, vectors), DBL_MIN, &ignored)) return;
    }
  }
  // load(i, j) at i + j p.
  std::vector<double> load(at(p) * at(m));
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < p; ++i) load[at(i) + at(j) * at(p)] = vectors[at(j) * at(p) + at(i)] * std::sqrt(values[at(j)]);
  bool procrustes = md.matrix_stmt_state == 1;
  if (md.matrix_stmt_state == 0 && m > 1) {
    bool echelon = true;
    for (int j = 1; j < m && echelon; ++j)
      for (int i = 0; i < j && echelon; ++i) echelon = load[at(i) + at(j) * at(p)] == 0;
    if (!echelon) {
      // QR of the m x p transposed loadings: load Q = R'.
      std::vector<double> x = load, diag(2 * at(p) + at(m));
      // Rank judged against the size of the loadings.
      double big = 0;
      for (double v : load) big = std::max(big, std::fabs(v));
      if (zqrdec(m, p, 0, p, 0, nullptr, 1e-8 * (big > 0 ? big : 1.0), x.data(), nullptr, diag.data(), diag.data() + p) == 0) {
        load = x;
        for (int j = 0; j < m; ++j) {
          load[at(j) + at(j) * at(p)] = diag[at(j)];
          for (int i = 0; i < j; ++i) load[at(i) + at(j) * at(p)] = 0;
        }
      } else {
        procrustes = true;
      }
    }
  }
  if (procrustes) {
    std::vector<double> target(load.size(), 0.0);
    for (int e = md.mat_elem_first[1]; e < md.mat_elem_first[1] + md.mat_elem_count[1]; ++e) {
      const int i = md.elem_row[at(e)], j = md.elem_col[at(e)];
      if (i >= 0 && i < p && j >= 0 && j < m) {
        const double v = md.elem_value[at(e)];
        target[at(i) + at(j) * at(p)] = is_missing(v) ? v : v / sd[at(i)];
      }
    }
    for (size_t k = 0; k < target.size(); ++k)
      if (is_missing(target[k])) target[k] = load[k];
    std::vector<double> t;
    if (orproc(p, m, load, target, t) == 0) {
      std::vector<double> rotated(load.size(), 0.0);
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < m; ++j) {
          double v = 0;
          for (int k = 0; k < m; ++k) v += load[at(i) + at(k) * at(p)] * t[at(k) * at(m) + at(j)];
          rotated[at(i) + at(j) * at(p)] = v;
        }
      load = rotated;
    }
  }
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < p; ++i) load[at(i) + at(j) * at(p)] *= sd[at(i)];
  bool set = false;
  for (int e = md.mat_elem_first[1]; e < md.mat_elem_first[1] + md.mat_elem_count[1]; ++e) {
    double& v = md.elem_value[at(e)];
    const int i = md.elem_row[at(e)], j = md.elem_col[at(e)];
    if (!is_missing(v) || i < 0 || i >= p || j < 0 || j >= m) continue;
    v = load[at(i) + at(j) * at(p)];
    // A hundredth of a standard deviation of the variable (the factors
    // have unit variance).
    const double floor = 0.01 * std::sqrt(std::fabs(s[pk(i, i)]));
    if (std::fabs(v) < floor) v = v < 0 ? -floor : floor;
    set = true;
  }
  if (!md.factor_component && md.n_mat > 2)
    for (int e = md.mat_elem_first[3]; e < md.mat_elem_first[3] + md.mat_elem_count[3]; ++e) {
      double& v = md.elem_value[at(e)];
      const int i = md.elem_row[at(e)];
      if (!is_missing(v) || i != md.elem_col[at(e)] || i < 0 || i >= p) continue;
      // At least a tenth of the variance (of the standard deviation under
      // HEYWOOD).
      const double sii = std::fabs(s[pk(i, i)]);
      v = std::max(u[at(i)], 0.1 * (md.factor_heywood ? std::sqrt(sii) : sii));
      set = true;
    }
  if (set && run.pinitial) note_line(run, false, 65);
}

}  // namespace

void cosinfa(SemraRun& run) {
  SemraModel& md = run.model;
  if (run.inest_given || !md.is_factor) return;
  if (md.n_factor == 0) {
    const double* s = run.raw_moments.data();
    for (int e = 0; e < md.n_elem; ++e) {
      double& v = md.elem_value[at(e)];
      if (!is_missing(v)) continue;
      const int i = md.elem_row[at(e)];
      if (i == md.elem_col[at(e)] && i < run.n)
        v = md.factor_heywood ? std::sqrt(std::fabs(s[pk(i, i)])) : s[pk(i, i)];
      else
        v = 0;
    }
    return;
  }
  factor_regressions(run);
  cosinf3(run);
}

}  // namespace qor::semra
