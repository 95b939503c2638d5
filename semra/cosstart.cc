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
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/otbreq.h"
#include "frame/services.h"
#include "numeric/zranuni.h"
#include "numeric/zududec.h"
#include "semra/cosbase.h"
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
  std::vector<int> ipvt(at(f));
  if (zududec(f, tol, nullptr, s.data(), ipvt.data()) != 0) return false;
  return zudusol(f, 1, 1, s.data(), x.data(), ipvt.data()) == 0;
}

class StartValues {
 public:
  explicit StartValues(SemraRun& run) : run_(run), md_(run.model) {}
  void drive();

 private:
  SemraRun& run_;
  SemraModel& md_;
  bool lineqs_ = false;
  int nvar_ = 0, n_ = 0, nendo_ = 0, nexo_ = 0;
  int coef_first_ = 0, coef_end_ = 0, cov_first_ = 0;
  std::vector<double> c_;  // StartCov, packed
  std::vector<int> row_complete_, pos_code_, endo_pos_, exo_pos_, exo_owner_pos_;
  std::vector<Coef> coefs_;

  double& cov(int i, int j) { return c_[pk(i, j)]; }
  bool miss(int i, int j) const { return is_missing(c_[pk(i, j)]); }
  double& value(int e) { return md_.elem_value[at(e)]; }
  int par(int e) const { return md_.elem_par[at(e)]; }

  void maps();
  void coefficients();
  int parmis(int kind);
  void getcov();
  int cosin2s();
  int cosinda();
  int cosindb();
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
  // Position i is the variable of an equation (LINEQS: an endogenous one).
  bool is_equation(int i) const { return !lineqs_ || (pos_code_[at(i)] >= 0 && pos_code_[at(i)] < nendo_); }
  bool coef_lacking() {
    for (int e = coef_first_; e < coef_end_; ++e)
      if (is_missing(value(e))) return true;
    return false;
  }
  // The solution x of the free predictors (column free_col) into the
  // elements without a value, |x| raised to floor; true when any was
  // written.
  bool write_solution(const std::vector<const Coef*>& eq, const std::vector<int>& free_col,
                      const std::vector<double>& x, double floor) {
    bool written = false;
    for (size_t b = 0; b < eq.size(); ++b) {
      if (free_col[b] < 0 || !is_missing(value(eq[b]->elem))) continue;
      value(eq[b]->elem) = away_from_zero(x[at(free_col[b])], floor);
      written = true;
    }
    return written;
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
  if (lineqs_) {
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
      if (!lineqs_) {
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
  if (lineqs_) {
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
    value(e) = away_from_zero(x[at(par_col[at(p)])], 0.01);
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
  if (md_.n_lat == 0) return;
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
  const int m = lineqs_ ? 4 : 3;
  const int first = md_.mat_elem_first[at(m)], end = first + md_.mat_elem_count[at(m)];
  std::vector<double> a(at(n_)), b(at(n_));
  for (int e = first; e < end; ++e) {
    if (!is_missing(value(e))) continue;
    const int r = md_.elem_row[at(e)], c = md_.elem_col[at(e)];
    const int p = lineqs_ ? (r >= 0 && r < nexo_ ? exo_owner_pos_[at(r)] : -1) : r;
    const int q = lineqs_ ? (c >= 0 && c < nexo_ ? exo_owner_pos_[at(c)] : -1) : c;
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
    if (p == q && v <= 0.01) v = 0.01;
    value(e) = away_from_zero(v, 0.001);
  }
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
  maps();
  coefficients();
  c_.assign(static_cast<size_t>(n_) * static_cast<size_t>(n_ + 1) / 2, missing());
  const size_t nmom = static_cast<size_t>(nvar_) * static_cast<size_t>(nvar_ + 1) / 2;
  std::copy(run_.raw_moments.begin(), run_.raw_moments.begin() + static_cast<std::ptrdiff_t>(nmom), c_.begin());
  getcov();
  if (md_.n_lat != 0) {
    // The instrumental-variable starts come later; the composites of the
    // indicators stand in for the latent variables.
    cosindc();
  }
  if (parmis(1) != 0) {
    int pairs = 0;
    for (int j = coef_first_; j < coef_end_; ++j)
      for (int k = j + 1; k < coef_end_; ++k)
        pairs += is_missing(value(j)) && is_missing(value(k)) && par(j) != 0 && par(j) == par(k) ? 1 : 0;
    const bool complete =
        std::all_of(row_complete_.begin(), row_complete_.begin() + n_, [](int v) { return v == 1; });
    if (pairs > 0 && complete) {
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
    for (size_t k = 0; k < names.size(); ++k)
      lmfotb::text_column(t, names[k].c_str(), cells[k].data(), static_cast<int>(cells[k].size()));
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
        if (std::fabs(s) >= kZeroCov) xpmlog(kSet, 131, li, ni.data(), lj, nj.data(), 0.0, s);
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
      } else if (std::fabs(v - s) / std::max({std::fabs(v), std::fabs(s), 1.0}) > kRelTol) {
        note_text(run, otbmsgs(kSet, 131, li, ni.data(), lj, nj.data(), v, s));
      }
    }
  if (run.rc > 999) xexit(run.rc, 0);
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
  if (lacking) cosines(run);
  cosinst(run, drawn);
}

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
  bool changed = false;
  each_free(md, [&](int e, bool diag) {
    double& v = md.elem_value[at(e)];
    if (is_missing(v)) {
      v = new_start(run, diag);
    } else if (demphas && diag && !(at(e) < drawn.size() && drawn[at(e)])) {
      v = (std::fabs(v) + 1) * run.demphas;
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
}

}  // namespace qor::semra
