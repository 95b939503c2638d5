// The fit function of the estimation and its derivatives.
//
// F by method, with R = Sigma - S (packed) and W the weights of the moment
// step:
//   ULS   F = 0.5 tr(R R)
//   GLS   F = 0.5 tr(W R W R)         (W = S^-1, or the INWGT= inverse)
//   ML    F = tr(S Sigma^-1) + ln|Sigma| - ln|S| - n
//   WLS   F = R' (L L')^-1 R          (L the Cholesky factor of the weights)
//   DWLS  F = sum_k (R_k w_k)^2       (w_k = 1 / sqrt of the diagonal weight)
// The derivative of F with respect to the moments is W R W for the trace
// forms (W = I for ULS, Sigma^-1 for ML), 2 (L L')^-1 R for WLS and
// 2 w^2 R for DWLS; the gradient is that times the Jacobian of the moments,
// and the crossproduct Jacobian the expected second derivatives
// tr(W D_k W D_l), 2 D_k' (L L')^-1 D_l or 2 D_k' diag(w^2) D_l of the
// moment derivatives D_k.
//
// The Jacobian of the moments is analytic: every element of a model matrix
// changes one matrix of a term by a rank-one matrix (for an inverse form
// -F e_i e_j' F), so its derivative is a rank-two update of the term's
// F P F'. The rows of parameters the programming statements compute are
// folded into those of the parameters they depend on with the derivatives
// of the statements. With FDCODE (or HESSALG=5, 6) the Jacobian is taken by
// central differences of the implied moments. In the sparse modes only the
// moments of the Jacobian pattern are formed: those whose derivative was
// nonzero at random points near the start values, and for a parameter the
// statements use, the moments of every computed parameter whose
// derivative with respect to it is not identically zero.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zranuni.h"
#include "semra/cosbase.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

int fit_at_point(SemraRun& run, double* x, double phase);

constexpr double kLn10 = 2.302585092994046;
constexpr double kNormLimit = 1.3407807929943e+154;
constexpr double kNegativeNote = -1.0536712127723511e-07;

inline size_t pk(int i, int j) { return static_cast<size_t>(i) * static_cast<size_t>(i + 1) / 2 + static_cast<size_t>(j); }
inline size_t at(int i, int j, int c) { return static_cast<size_t>(i) * static_cast<size_t>(c) + static_cast<size_t>(j); }

// A packed symmetric matrix of order n as a dense one.
void unpack(int n, const double* a, double* out) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) out[at(i, j, n)] = out[at(j, i, n)] = a[pk(i, j)];
}

// Euclidean norm without overflow of n values; with packed set, of the full
// symmetric matrix of order n whose packed triangle x is.
double scaled_norm(int64_t count, const double* x, int order) {
  double a = 0;
  for (int64_t k = 0; k < count; ++k) a = std::max(a, std::fabs(x[k]));
  if (a == 0) return 0;
  const double d = a > 1 ? std::sqrt(a) : a;
  double s = 0;
  int row = 0, col = 0;
  for (int64_t k = 0; k < count; ++k) {
    const double v = x[k];
    const bool off = order > 0 && row != col;
    if (order > 0 && ++col > row) row++, col = 0;
    if (d + std::fabs(v) == d) continue;
    const double y = v / a;
    if (1 + y == 1) continue;
    s += off ? 2 * y * y : y * y;
  }
  const double r = std::sqrt(s);
  const double lo = std::min(a, r), hi = std::max(a, r);
  if (hi > kNormLimit && lo >= std::numeric_limits<double>::max() / hi) return std::numeric_limits<double>::max();
  return lo * hi;
}

}  // namespace

void note_text(SemraRun& run, void* text) {
  if (!run.print_on) return;
  OtbArgument a[] = {otb_address(577, kOtbHandle, text), otb_int(280, 1), otb_int(371, 1), otb_char(273, 'l')};
  const int r = wobmth(run.otb_manager, nullptr, kOtbNote, 4, a);
  if (r < 0) xprrlog(0, r);
}

namespace {

// The trace-form weight matrix of the method in use, dense (n x n), or
// empty for ULS.
const double* trace_weights(SemraRun& run, std::vector<double>& dense) {
  const int n = run.n;
  dense.assign(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
  if (run.method_in_use == kMethodMl)
    unpack(n, run.fit.sigma_inv.data(), dense.data());
  else if (run.method_in_use == kMethodGls)
    unpack(n, run.weights, dense.data());
  else
    return nullptr;
  return dense.data();
}

// One rank-one change c x y' of a slot's matrix.
struct RankOne {
  double c;
  std::vector<double> x, y;
};

// The rank-one changes of slot m's matrix (dense f, r x cols, as cosunpa
// gives it) when element e moves by 1.
// The rank-one changes of slot m's matrix when cell (i, j) moves by 1, and
// with `mirror` cell (j, i) with it.
void cell_changes(const SemraModel& md, int m, int i, int j, bool mirror, const std::vector<double>& f,
                  std::vector<RankOne>& out) {
  out.clear();
  const size_t u = static_cast<size_t>(m);
  const int r = md.mat_rows[u], c = md.mat_cols[u], t = md.mat_type[u], kind = md.mat_inv[u];
  if (i < 0 || j < 0 || i >= r || j >= c) return;
  const bool beta = t == kTypeBeta || t == kTypeEqsBeta;
  double sign = beta ? -1 : 1;
  std::pair<int, int> cells[2] = {{i, j}, {j, i}};
  const int n_cells = mirror && i != j && j < r && i < c ? 2 : 1;
  for (int k = 0; k < n_cells; ++k) {
    const auto [a, b] = cells[k];
    RankOne o;
    if (kind == kInvNone) {
      o.c = sign;
      o.x.assign(static_cast<size_t>(r), 0.0);
      o.y.assign(static_cast<size_t>(c), 0.0);
      o.x[static_cast<size_t>(a)] = 1;
      o.y[static_cast<size_t>(b)] = 1;
    } else {
      // F = arg^-1 with arg = X, or I - X for the complement of a matrix
      // that is not of a beta type: dF = -F darg F.
      const double s = kind == kInvIMinus && !beta ? -sign : sign;
      o.c = -s;
      o.x.resize(static_cast<size_t>(r));
      o.y.resize(static_cast<size_t>(c));
      for (int l = 0; l < r; ++l) o.x[static_cast<size_t>(l)] = f[at(l, a, c)];
      for (int l = 0; l < c; ++l) o.y[static_cast<size_t>(l)] = f[at(b, l, c)];
    }
    out.push_back(std::move(o));
  }
}

void element_changes(const SemraModel& md, int m, int e, const std::vector<double>& f, std::vector<RankOne>& out) {
  const int t = md.mat_type[static_cast<size_t>(m)];
  cell_changes(md, m, md.elem_row[static_cast<size_t>(e)], md.elem_col[static_cast<size_t>(e)],
               t == kTypePosDef || t == kTypeSymmetric, f, out);
}

// y (rows) = M (rows x cols) x, or with trans, y (cols) = M' x.
// The zero entries of x are skipped: most changes are unit vectors.
std::vector<double> times(const std::vector<double>& m, int rows, int cols, const std::vector<double>& x, bool trans) {
  std::vector<double> y(static_cast<size_t>(trans ? cols : rows), 0.0);
  if (trans) {
    for (int i = 0; i < rows; ++i) {
      const double xi = x[static_cast<size_t>(i)];
      if (xi == 0) continue;
      for (int j = 0; j < cols; ++j) y[static_cast<size_t>(j)] += m[at(i, j, cols)] * xi;
    }
  } else {
    for (int j = 0; j < cols; ++j) {
      const double xj = x[static_cast<size_t>(j)];
      if (xj == 0) continue;
      for (int i = 0; i < rows; ++i) y[static_cast<size_t>(i)] += m[at(i, j, cols)] * xj;
    }
  }
  return y;
}

std::vector<double> identity(int n) {
  std::vector<double> out(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) out[at(i, i, n)] = 1;
  return out;
}

// The k matrices of a term from slot a on, dense, with their dimensions.
using TermMatrices = std::vector<std::vector<double>>;
bool unpack_term(SemraRun& run, int a, int k, TermMatrices& f, std::vector<int>& fr, std::vector<int>& fc) {
  f.assign(static_cast<size_t>(k), {});
  fr.assign(static_cast<size_t>(k), 0);
  fc.assign(static_cast<size_t>(k), 0);
  for (int s = 0; s < k; ++s)
    if (!cosunpa(run, a + s, f[static_cast<size_t>(s)], &fr[static_cast<size_t>(s)], &fc[static_cast<size_t>(s)]))
      return false;
  return true;
}

// The analytic Jacobian of the moments: every row (only < 0) or the row of
// parameter `only`; in the sparse modes only the moments of the pattern.
bool analytic_jacobian(SemraRun& run, int only = -1, bool dependent = false) {
  SemraModel& md = run.model;
  const int n = run.n, np = md.n_par_model, rows_all = dependent ? md.n_par : np;
  const size_t q = static_cast<size_t>(run.n_moments);
  std::vector<double>& jac = run.fit.jac;
  const bool sparse = run.fit.deriv_mode >= 11 && run.fit.pattern_end.size() == static_cast<size_t>(np);
  std::vector<int> row_of, col_of;
  if (sparse) {
    row_of.resize(q), col_of.resize(q);
    for (int i = 0, m = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j, ++m) row_of[static_cast<size_t>(m)] = i, col_of[static_cast<size_t>(m)] = j;
  }
  std::vector<RankOne> changes;
  for (int t = 1; t <= md.n_term; ++t) {
    const int a = md.term_start[static_cast<size_t>(t - 1)], c = md.term_start[static_cast<size_t>(t)] - 1;
    const int k = c - a + 1;
    if (only >= 0) {
      // A term without the parameter adds nothing to its row.
      bool has = false;
      for (int m = a; m <= c && !has; ++m)
        for (int e = md.mat_elem_first[static_cast<size_t>(m)];
             e < md.mat_elem_first[static_cast<size_t>(m)] + md.mat_elem_count[static_cast<size_t>(m)] && !has; ++e)
          has = md.elem_par[static_cast<size_t>(e)] == only + 1;
      if (!has) continue;
    }
    TermMatrices f;
    std::vector<int> fr, fc;
    if (!unpack_term(run, a, k, f, fr, fc)) return false;
    const int rows = std::min(n, fr[0]);
    auto add = [&](int p, const std::vector<double>& u, const std::vector<double>& w1, const std::vector<double>& w2,
                   const std::vector<double>& v, double coef) {
      // dSigma(i, j) += coef (u_i w1_j + w2_i v_j), i >= j.
      double* d = jac.data() + static_cast<size_t>(p) * q;
      if (sparse && p < np) {
        const int32_t from = p == 0 ? 0 : run.fit.pattern_end[static_cast<size_t>(p - 1)];
        for (int32_t e = from; e < run.fit.pattern_end[static_cast<size_t>(p)]; ++e) {
          const size_t m = static_cast<size_t>(run.fit.pattern_moment[static_cast<size_t>(e)]);
          const size_t i = static_cast<size_t>(row_of[m]), j = static_cast<size_t>(col_of[m]);
          if (static_cast<int>(i) >= rows) continue;
          double x = u[i] * w1[j];
          if (!w2.empty()) x += w2[i] * v[j];
          d[m] += coef * x;
        }
        return;
      }
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j <= i; ++j) {
          double x = u[static_cast<size_t>(i)] * w1[static_cast<size_t>(j)];
          if (!w2.empty()) x += w2[static_cast<size_t>(i)] * v[static_cast<size_t>(j)];
          d[pk(i, j)] += coef * x;
        }
    };
    auto each_element = [&](int s, auto&& fn) {
      const int m = a + s;
      const size_t um = static_cast<size_t>(m);
      for (int e = md.mat_elem_first[um]; e < md.mat_elem_first[um] + md.mat_elem_count[um]; ++e) {
        // A dependent parameter's number is stored negated.
        const int p = dependent ? std::abs(md.elem_par[static_cast<size_t>(e)]) : md.elem_par[static_cast<size_t>(e)];
        if (p <= 0 || p > rows_all || (only >= 0 && p != only + 1)) continue;
        element_changes(md, m, e, f[static_cast<size_t>(s)], changes);
        for (const RankOne& o : changes) fn(p - 1, o);
      }
    };
    if (k == 1) {
      each_element(0, [&](int p, const RankOne& o) { add(p, o.x, o.y, {}, {}, o.c); });
      continue;
    }
    // Prefix products L[s] = F_a ... F_{a+s-1} (rows x fr[s]) and suffix
    // products R[s] = F_{a+s+1} ... F_{c-1} (fc[s] x q).
    std::vector<std::vector<double>> L(static_cast<size_t>(k)), R(static_cast<size_t>(k));
    L[0] = identity(fr[0]);
    for (int s = 1; s < k; ++s)
      L[static_cast<size_t>(s)] = dense_product(L[static_cast<size_t>(s - 1)], f[static_cast<size_t>(s - 1)], fr[0],
                                                fr[static_cast<size_t>(s - 1)], fc[static_cast<size_t>(s - 1)]);
    const int qc = fr[static_cast<size_t>(k - 1)];
    R[static_cast<size_t>(k - 2)] = identity(qc);
    for (int s = k - 3; s >= 0; --s)
      R[static_cast<size_t>(s)] = dense_product(f[static_cast<size_t>(s + 1)], R[static_cast<size_t>(s + 1)],
                                                fr[static_cast<size_t>(s + 1)], fc[static_cast<size_t>(s + 1)], qc);
    const std::vector<double>& A = L[static_cast<size_t>(k - 1)];
    const std::vector<double>& P = f[static_cast<size_t>(k - 1)];
    const std::vector<double> AP = dense_product(A, P, fr[0], qc, qc);
    std::vector<double> Pt(P.size());
    for (int i = 0; i < qc; ++i)
      for (int j = 0; j < qc; ++j) Pt[at(j, i, qc)] = P[at(i, j, qc)];
    const std::vector<double> APt = dense_product(A, Pt, fr[0], qc, qc);
    for (int s = 0; s < k - 1; ++s)
      each_element(s, [&](int p, const RankOne& o) {
        // dA = u v': dSigma = u (A P' v)' + (A P v) u'.
        const std::vector<double> u = times(L[static_cast<size_t>(s)], fr[0], fr[static_cast<size_t>(s)], o.x, false);
        const std::vector<double> v = times(R[static_cast<size_t>(s)], fc[static_cast<size_t>(s)], qc, o.y, true);
        add(p, u, times(APt, fr[0], qc, v, false), times(AP, fr[0], qc, v, false), u, o.c);
      });
    each_element(k - 1, [&](int p, const RankOne& o) {
      add(p, times(A, fr[0], qc, o.x, false), times(A, fr[0], qc, o.y, false), {}, {}, o.c);
    });
  }
  return true;
}

// Central differences of the implied moments.
bool difference_jacobian(SemraRun& run) {
  const int np = run.model.n_par_model;
  const size_t q = static_cast<size_t>(run.n_moments);
  std::vector<double> up, down;
  bool ok = true;
  for (int k = 0; k < np && ok; ++k) {
    double& x = run.xvec[static_cast<size_t>(k)];
    const double x0 = x, h = 6.055454e-06 * std::max(1.0, std::fabs(x0));  // cube root of the machine epsilon
    x = x0 + h;
    ok = cosimpl(run, up);
    x = x0 - h;
    ok = ok && cosimpl(run, down);
    x = x0;
    for (size_t m = 0; ok && m < q; ++m) run.fit.jac[static_cast<size_t>(k) * q + m] = (up[m] - down[m]) / (2 * h);
  }
  // The model's elements back at the current values.
  return cosimpl(run, up) && ok;
}

// Moves the parameters of slot `slot` (0: of every slot) a little after a
// singular evaluation: a diagonal element of a term's central matrix by
// `scale` (on the last retry to twice its magnitude), any other element by
// a jitter of at most scale * 1.05e-8 / 2; the bounds are kept. The
// generator restarts from the same seed, so a retry is reproducible. True
// when a parameter was moved.
bool cosinup(SemraRun& run, double* x, int* attempts, int max_retry, int slot, double scale, int phase,
             const double* lower, const double* upper) {
  const SemraModel& md = run.model;
  const double width = scale * 1.053671212772351e-08;
  int32_t seed = 3;
  bool changed = false;
  auto central = [&](int m) {
    for (int t = 1; t <= md.n_term; ++t)
      if (md.term_start[static_cast<size_t>(t)] - 1 == m) return true;
    return false;
  };
  for (int t = 1; t <= md.n_term; ++t)
    for (int m = md.term_start[static_cast<size_t>(t - 1)]; m < md.term_start[static_cast<size_t>(t)]; ++m) {
      if (slot != 0 && m != slot) continue;
      const bool is_central = central(m);
      const size_t um = static_cast<size_t>(m);
      for (int e = md.mat_elem_first[um]; e < md.mat_elem_first[um] + md.mat_elem_count[um]; ++e) {
        const int p = std::abs(md.elem_par[static_cast<size_t>(e)]);
        if (p < 1 || p > md.n_par_model) continue;
        double& v = x[p - 1];
        if (is_central && md.elem_row[static_cast<size_t>(e)] == md.elem_col[static_cast<size_t>(e)])
          v = *attempts == max_retry ? 2 * std::fabs(v) : v + scale;
        else
          v += (zranuni(&seed) - 0.5) * width;
        changed = true;
      }
    }
  if (phase != 4 && *attempts == 0) xpmlog(kSet, changed ? 46 : 47);
  ++*attempts;
  for (int k = 0; k < md.n_par_model; ++k) {
    if (lower != nullptr && x[k] < lower[k]) x[k] = lower[k];
    if (upper != nullptr && x[k] > upper[k]) x[k] = upper[k];
  }
  return changed;
}

// One evaluation: 0, -1 a failure (reported), 5 an overflowing residual,
// or, when a retry is allowed, -2 with the singular slot (0: Sigma under
// ML) in *slot and nothing reported.
int fit_once(SemraRun& run, const double* x, double phase, int* slot, bool retry) {
  FitState& fs = run.fit;
  const int n = run.n, np = run.model.n_par_model;
  const int64_t q = run.n_moments;
  const int k = static_cast<int>(phase);
  const bool silent = k == 4;
  std::copy(x, x + np, run.xvec.begin());
  const double big = std::numeric_limits<double>::max();
  auto fail = [&]() {
    fs.fit_raw = fs.fit_value = big;
    return -1;
  };
  int bad = -1;
  if (!cosimpl(run, fs.sigma, &bad, phase)) {
    if (bad < 0) {
      ++fs.prog_failures;
      return fail();
    }
    if (retry) {
      *slot = bad;
      return -2;
    }
    if (!silent) {
      const std::string name = run.model.name(bad);
      xpmlog(kSet, 40, static_cast<int>(name.size()), name.data());
      note_text(run, otbmsgs(kSet, 40, static_cast<int>(name.size()), name.data()));
    }
    return fail();
  }
  if (k == 20) return 0;
  const double* S = run.raw_moments.data();
  if (run.nodiag)
    for (int i = 0; i < n; ++i) fs.sigma[pk(i, i)] = S[pk(i, i)];
  fs.resid.resize(static_cast<size_t>(q));
  for (int64_t m = 0; m < q; ++m) fs.resid[static_cast<size_t>(m)] = fs.sigma[static_cast<size_t>(m)] - S[m];
  fs.dfds.assign(static_cast<size_t>(q), 0.0);
  double F = 0;
  // The trace forms: G = W R W, F = 0.5 tr(W R W R); dF/dSigma(i,j) is
  // G(i,j), twice off the diagonal.
  auto trace_form = [&](const double* w) {
    std::vector<double> r(static_cast<size_t>(n) * static_cast<size_t>(n)), wr;
    unpack(n, fs.resid.data(), r.data());
    if (w != nullptr) {
      const std::vector<double> W(w, w + static_cast<size_t>(n) * static_cast<size_t>(n));
      wr = dense_product(W, r, n, n, n);
      const std::vector<double> g = dense_product(wr, W, n, n, n);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) fs.dfds[pk(i, j)] = (i == j ? 1 : 2) * g[at(i, j, n)];
    } else {
      wr = r;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) fs.dfds[pk(i, j)] = (i == j ? 1 : 2) * r[at(i, j, n)];
    }
    double t = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) t += wr[at(i, j, n)] * wr[at(j, i, n)];
    return t;
  };
  std::vector<double> dense;
  switch (run.method_in_use) {
    case kMethodUls: {
      const double r = scaled_norm(q, fs.resid.data(), n);
      if (r >= kNormLimit) return 5;
      fs.fit_raw = r * r;
      trace_form(nullptr);
      F = 0.5 * fs.fit_raw;
      break;
    }
    case kMethodGls:
      fs.fit_raw = trace_form(trace_weights(run, dense));
      F = 0.5 * fs.fit_raw;
      break;
    case kMethodMl: {
      fs.sigma_inv = fs.sigma;
      double det[2] = {0, 0};
      if (coschin(n, run.singular, det, fs.sigma_inv.data()) != 0) {
        if (retry) {
          *slot = 0;
          return -2;
        }
        if (!silent) {
          xpmlog(kSet, 42);
          xpmlog(kSet, 43);
          note_text(run, otbmsg(kSet, 42));
          note_text(run, otbmsg(kSet, 43));
        }
        fs.ln_det_sigma = -big;
        return fail();
      }
      fs.ln_det_sigma = std::log(det[0]) + det[1] * kLn10;
      double tr = 0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) tr += (i == j ? 1 : 2) * S[pk(i, j)] * fs.sigma_inv[pk(i, j)];
      fs.fit_raw = trace_form(trace_weights(run, dense));
      F = tr + fs.ln_det_sigma - run.log_det_input - n;
      break;
    }
    case kMethodWls: {
      fs.work = fs.resid;
      if (cosfsub(static_cast<int>(q), 1, run.singular, run.weights, fs.work.data()) != run.weight_zero_rows) xexit(9999, 0);
      const double r = scaled_norm(q, fs.work.data(), 0);
      if (r >= kNormLimit) return 5;
      fs.fit_raw = r * r;
      F = fs.fit_raw;
      fs.dfds = fs.work;
      cosbsub(static_cast<int>(q), 1, run.singular, run.weights, fs.dfds.data());
      for (double& g : fs.dfds) g *= 2;
      break;
    }
    case kMethodDwls: {
      fs.work.resize(static_cast<size_t>(q));
      for (int64_t m = 0; m < q; ++m) fs.work[static_cast<size_t>(m)] = fs.resid[static_cast<size_t>(m)] * run.weights[m];
      const double r = scaled_norm(q, fs.work.data(), 0);
      if (r >= kNormLimit) return 5;
      fs.fit_raw = r * r;
      F = fs.fit_raw;
      for (int64_t m = 0; m < q; ++m)
        fs.dfds[static_cast<size_t>(m)] = 2 * fs.work[static_cast<size_t>(m)] * run.weights[m];
      break;
    }
    default:
      F = run.nlp->f;
      break;
  }
  fs.fit_value = F;
  if (F < 0) {
    if (F < kNegativeNote) xpmlog(kSet, 44, F);
    F = fs.fit_raw = fs.fit_value = 0;
  }
  if (fs.fit_raw < 0) fs.fit_raw = 0;
  run.nlp->f = F;
  return 0;
}

}  // namespace

namespace {

// The evaluation of fit_at at x is still current: the same point and
// method as the last complete one, and the model's elements at x.
bool still_current(const SemraRun& run, const double* x) {
  const FitState& fs = run.fit;
  const SemraModel& md = run.model;
  const int np = md.n_par_model;
  if (!fs.last_ok || md.n_dep_par > 0 || fs.last_method != run.method_in_use ||
      fs.last_x.size() != static_cast<size_t>(np) || !std::equal(x, x + np, fs.last_x.begin()))
    return false;
  for (int e = 0; e < md.n_elem; ++e) {
    const int p = md.elem_par[static_cast<size_t>(e)];
    if (p > 0 && p <= np && md.elem_value[static_cast<size_t>(e)] != x[p - 1]) return false;
  }
  return true;
}

}  // namespace

int fit_at(SemraRun& run, double* x, double phase) {
  const int r = fit_at_point(run, x, phase);
  FitState& fs = run.fit;
  fs.last_ok = r == 0 && static_cast<int>(phase) != 20;
  if (fs.last_ok) {
    fs.last_x.assign(x, x + run.model.n_par_model);
    fs.last_method = run.method_in_use;
  }
  return r;
}

namespace {

int fit_at_point(SemraRun& run, double* x, double phase) {
  if (static_cast<int>(phase) != 20 && still_current(run, x)) {
    std::copy(x, x + run.model.n_par_model, run.xvec.begin());
    if (run.nlp != nullptr) run.nlp->f = run.fit.fit_value;
    return 0;
  }
  const int k = static_cast<int>(phase);
  // Retries after a singular evaluation by the phase: none for the results
  // (below 0), the derivative check (3), finite differences (7 to 9) and the
  // partial evaluations (10 and above).
  const int max_retry = phase < 0 || k == 3 || k >= 7 ? -1 : 4;
  int attempts = 0;
  double scale = 0;
  const NlpProblem* p = run.nlp;
  const bool own = p != nullptr && p->x == x;
  for (;;) {
    int slot = -1;
    const int r = fit_once(run, x, phase, &slot, attempts <= max_retry);
    if (r != -2) return r;
    scale = attempts == 0 ? 0.001 : attempts == 1 ? 1.0 : scale * 4.0;
    if (!cosinup(run, x, &attempts, max_retry, slot, scale, k, own && p->bounds ? p->lower : nullptr,
                 own && p->bounds ? p->upper : nullptr))
      return fit_once(run, x, phase, &slot, false);
  }
}

}  // namespace

namespace {

// Whether the statements' derivatives of the computed parameters exist:
// made by the compiler, or none needed (the statements read no parameter).
bool derivatives_known(const SemraRun& run) {
  const CmpDeriv& d = run.dep_deriv;
  if (run.fdcode) return false;
  if (run.prog_indep_list.count == 0) return true;
  return d.kind != 0 && (d.n_outputs == 0 || (d.expr_index != nullptr && d.var_index != nullptr));
}

// The derivatives of the dependent parameters with respect to the
// independent ones (n_dep_par rows of n_par_model), from the derivative code
// of the programming statements run at the current values; false when the
// statements have none or fail.
bool dependent_derivatives(SemraRun& run, std::vector<double>& dd) {
  const SemraModel& md = run.model;
  const CmpDeriv& d = run.dep_deriv;
  const int np = md.n_par_model;
  if (!derivatives_known(run)) return false;
  run.toobig_value = 0;
  cmpexi(1, 0, 0, run.compiler);
  int32_t err = 0, miss = 0;
  const int code = cmprun(0, 0, 0, 1, 1, 1, 1, 0, &err, &miss, run.compiler);
  if (code >= kCmpRunStop || err != 0 || run.toobig_value != 0) return false;
  dd.assign(static_cast<size_t>(md.n_dep_par) * static_cast<size_t>(np), 0.0);
  for (int e = 0; e < d.n_outputs; ++e) {
    const int dep = d.expr_index[e], var = d.var_index[e];
    if (dep < 0 || dep >= static_cast<int>(md.dep_par_idx.size()) || var < 0 ||
        var >= static_cast<int>(md.prog_indep_idx.size()))
      continue;
    const int row = -md.dep_par_idx[static_cast<size_t>(dep)] - 1 - np;
    const int col = md.prog_indep_idx[static_cast<size_t>(var)] - 1;
    const double v = d.outputs.items[e] != nullptr && d.outputs.items[e]->value != nullptr ? *d.outputs.items[e]->value
                                                                                           : missing();
    if (is_missing(v)) return false;
    if (row < 0 || row >= md.n_dep_par || col < 0 || col >= np) continue;
    dd[static_cast<size_t>(row) * static_cast<size_t>(np) + static_cast<size_t>(col)] = v;
  }
  return true;
}

// The analytic Jacobian of a model with dependent parameters: the rows of
// every parameter, the dependent ones then folded into the independent
// ones by the chain rule.
bool chained_jacobian(SemraRun& run) {
  const SemraModel& md = run.model;
  const size_t q = static_cast<size_t>(run.n_moments), np = static_cast<size_t>(md.n_par_model);
  std::vector<double> dd;
  if (!dependent_derivatives(run, dd)) return false;
  run.fit.jac.assign(static_cast<size_t>(md.n_par) * q, 0.0);
  if (!analytic_jacobian(run, -1, true)) return false;
  std::vector<double>& jac = run.fit.jac;
  for (size_t j = 0; j < static_cast<size_t>(md.n_dep_par); ++j)
    for (size_t k = 0; k < np; ++k) {
      const double c = dd[j * np + k];
      if (c == 0) continue;
      const double* from = jac.data() + (np + j) * q;
      double* to = jac.data() + k * q;
      for (size_t m = 0; m < q; ++m) to[m] += c * from[m];
    }
  jac.resize(np * q);
  return true;
}

}  // namespace

bool cell_derivatives(SemraRun& run, int m, const std::vector<std::pair<int, int>>& cells, std::vector<double>& out) {
  const SemraModel& md = run.model;
  const int n = run.n;
  const size_t q = static_cast<size_t>(run.n_moments);
  out.assign(cells.size() * q, 0.0);
  int a = 0, c = 0;
  for (int t = 1; t <= md.n_term; ++t)
    if (m >= md.term_start[static_cast<size_t>(t - 1)] && m < md.term_start[static_cast<size_t>(t)]) {
      a = md.term_start[static_cast<size_t>(t - 1)];
      c = md.term_start[static_cast<size_t>(t)] - 1;
    }
  if (a == 0) return false;
  const int k = c - a + 1, s = m - a;
  TermMatrices f;
  std::vector<int> fr, fc;
  if (!unpack_term(run, a, k, f, fr, fc)) return false;
  const int rows = std::min(n, fr[0]);
  // dSigma(i, j) += coef (u_i w1_j + w2_i v_j), i >= j.
  auto add = [&](double* d, const std::vector<double>& u, const std::vector<double>& w1, const std::vector<double>& w2,
                 const std::vector<double>& v, double coef) {
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j <= i; ++j) {
        double x = u[static_cast<size_t>(i)] * w1[static_cast<size_t>(j)];
        if (!w2.empty()) x += w2[static_cast<size_t>(i)] * v[static_cast<size_t>(j)];
        d[pk(i, j)] += coef * x;
      }
  };
  std::vector<RankOne> changes;
  const int type = md.mat_type[static_cast<size_t>(m)];
  // The central matrix is symmetric in Sigma: a cell moves with its mirror.
  const bool mirror = m == c || type == kTypePosDef || type == kTypeSymmetric;
  // Prefix product L = F_a ... F_{m-1} and suffix product R = F_{m+1} ...
  // F_{c-1}; A = F_a ... F_{c-1}.
  std::vector<double> L = identity(fr[0]), A;
  for (int h = 0; h < s; ++h)
    L = dense_product(L, f[static_cast<size_t>(h)], fr[0], fr[static_cast<size_t>(h)], fc[static_cast<size_t>(h)]);
  const int qc = fr[static_cast<size_t>(k - 1)];
  A = L;
  for (int h = s; h < k - 1; ++h)
    A = dense_product(A, f[static_cast<size_t>(h)], fr[0], fr[static_cast<size_t>(h)], fc[static_cast<size_t>(h)]);
  std::vector<double> R, AP, APt;
  if (m != c) {
    R = identity(qc);
    for (int h = k - 2; h > s; --h)
      R = dense_product(f[static_cast<size_t>(h)], R, fr[static_cast<size_t>(h)], fc[static_cast<size_t>(h)], qc);
    const std::vector<double>& P = f[static_cast<size_t>(k - 1)];
    AP = dense_product(A, P, fr[0], qc, qc);
    std::vector<double> Pt(P.size());
    for (int i = 0; i < qc; ++i)
      for (int j = 0; j < qc; ++j) Pt[at(j, i, qc)] = P[at(i, j, qc)];
    APt = dense_product(A, Pt, fr[0], qc, qc);
  }
  for (size_t x = 0; x < cells.size(); ++x) {
    double* d = out.data() + x * q;
    cell_changes(md, m, cells[x].first, cells[x].second, mirror, f[static_cast<size_t>(s)], changes);
    for (const RankOne& o : changes) {
      if (k == 1) {
        add(d, o.x, o.y, {}, {}, o.c);
      } else if (m == c) {
        add(d, times(A, fr[0], qc, o.x, false), times(A, fr[0], qc, o.y, false), {}, {}, o.c);
      } else {
        const std::vector<double> u = times(L, fr[0], fr[static_cast<size_t>(s)], o.x, false);
        const std::vector<double> v = times(R, fc[static_cast<size_t>(s)], qc, o.y, true);
        add(d, u, times(APt, fr[0], qc, v, false), times(AP, fr[0], qc, v, false), u, o.c);
      }
    }
  }
  return true;
}

bool moment_jacobian(SemraRun& run) {
  const size_t q = static_cast<size_t>(run.n_moments);
  const int mode = run.fit.deriv_mode;
  const bool fd = run.fit.fd_jacobian || mode == 5 || mode == 6;
  if (!fd && run.model.n_dep_par > 0 && chained_jacobian(run)) return true;
  run.fit.jac.assign(static_cast<size_t>(run.model.n_par_model) * q, 0.0);
  if (fd || run.model.n_dep_par > 0) return difference_jacobian(run);
  if (mode == 3 || mode == 4) {
    // One parameter's row at a time.
    for (int k = 0; k < run.model.n_par_model; ++k)
      if (!analytic_jacobian(run, k)) return false;
    return true;
  }
  return analytic_jacobian(run);
}

bool jacobian_pattern(SemraRun& run) {
  const int np = run.model.n_par_model;
  const size_t q = static_cast<size_t>(run.n_moments), unp = static_cast<size_t>(np);
  FitState& fs = run.fit;
  fs.pattern_end.clear();
  fs.pattern_moment.clear();
  if (np == 0) return false;
  // A parameter the statements compute passes the moments of its elements
  // to every independent parameter its derivatives are paired with (the
  // pairs whose derivative is not identically zero), whatever their values.
  const SemraModel& md = run.model;
  const CmpDeriv& dd = run.dep_deriv;
  if (md.n_dep_par > 0 && !derivatives_known(run)) return false;
  std::vector<std::pair<int, int>> pairs;  // (dependent row, independent parameter)
  for (int e = 0; md.n_dep_par > 0 && e < dd.n_outputs; ++e) {
    const int dep = dd.expr_index[e], var = dd.var_index[e];
    if (dep < 0 || dep >= static_cast<int>(md.dep_par_idx.size()) || var < 0 ||
        var >= static_cast<int>(md.prog_indep_idx.size()))
      continue;
    pairs.emplace_back(-md.dep_par_idx[static_cast<size_t>(dep)] - 1, md.prog_indep_idx[static_cast<size_t>(var)] - 1);
  }
  const size_t rows = static_cast<size_t>(md.n_par);
  // The derivatives at random points near the start values: a moment whose
  // derivative is not identically zero is nonzero at almost every point.
  const std::vector<double> x0(run.xvec.begin(), run.xvec.begin() + np);
  const int mode = fs.deriv_mode;
  fs.deriv_mode = 1;
  std::vector<char> nonzero(unp * q, 0);
  std::vector<double> sigma;
  int32_t seed = 20261214;
  int good = 0;
  for (int attempt = 0; attempt < 6 && good < 2; ++attempt) {
    for (size_t k = 0; k < unp; ++k) run.xvec[k] = x0[k] * (1 + 0.2 * (zranuni(&seed) - 0.5)) + 0.05 * (zranuni(&seed) - 0.5);
    fs.jac.assign(rows * q, 0.0);
    if (!cosimpl(run, sigma) || !analytic_jacobian(run, -1, md.n_dep_par > 0)) continue;
    ++good;
    for (size_t e = 0; e < unp * q; ++e)
      if (fs.jac[e] != 0) nonzero[e] = 1;
    for (const auto& [dep, k] : pairs) {
      if (dep < np || static_cast<size_t>(dep) >= rows || k < 0 || k >= np) continue;
      for (size_t m = 0; m < q; ++m)
        if (fs.jac[static_cast<size_t>(dep) * q + m] != 0) nonzero[static_cast<size_t>(k) * q + m] = 1;
    }
  }
  std::copy(x0.begin(), x0.end(), run.xvec.begin());
  cosimpl(run, sigma);
  fs.deriv_mode = mode;
  if (good < 2) return false;
  for (size_t k = 0; k < unp; ++k) {
    for (size_t m = 0; m < q; ++m)
      if (nonzero[k * q + m]) fs.pattern_moment.push_back(static_cast<int32_t>(m));
    fs.pattern_end.push_back(static_cast<int32_t>(fs.pattern_moment.size()));
  }
  return true;
}

void weighted_jacobian(SemraRun& run, std::vector<double>& u) {
  const size_t q = static_cast<size_t>(run.n_moments);
  const int np = run.model.n_par_model;
  u = run.fit.jac;
  if (run.method_in_use == kMethodWls) {
    for (int k = 0; k < np; ++k)
      cosfsub(static_cast<int>(q), 1, run.singular, run.weights, u.data() + static_cast<size_t>(k) * q);
  } else if (run.method_in_use == kMethodDwls) {
    for (int k = 0; k < np; ++k)
      for (size_t m = 0; m < q; ++m) u[static_cast<size_t>(k) * q + m] *= run.weights[m];
  }
}

void fit_gradient(SemraRun& run, double* grad, double* info) {
  const FitState& fs = run.fit;
  const int n = run.n, np = run.model.n_par_model;
  const size_t q = static_cast<size_t>(run.n_moments);
  for (int k = 0; k < np; ++k) {
    const double* d = fs.jac.data() + static_cast<size_t>(k) * q;
    double g = 0;
    for (size_t m = 0; m < q; ++m) g += fs.dfds[m] * d[m];
    grad[k] = g;
  }
  if (info == nullptr) return;
  const int method = run.method_in_use;
  if (method == kMethodWls || method == kMethodDwls) {
    // 2 D' V^-1 D through L^-1 D, or 2 D' diag(w^2) D.
    std::vector<double> u;
    weighted_jacobian(run, u);
    for (int k = 0; k < np; ++k)
      for (int l = 0; l <= k; ++l) {
        double s = 0;
        for (size_t m = 0; m < q; ++m) s += u[static_cast<size_t>(k) * q + m] * u[static_cast<size_t>(l) * q + m];
        info[pk(k, l)] = 2 * s;
      }
    return;
  }
  // tr(W D_k W D_l) with M_k = W D_k.
  std::vector<double> dense;
  const double* w = trace_weights(run, dense);
  const size_t nn = static_cast<size_t>(n) * static_cast<size_t>(n);
  std::vector<double> M(static_cast<size_t>(np) * nn, 0.0);
  const std::vector<double> W = w != nullptr ? std::vector<double>(w, w + nn) : std::vector<double>();
  for (int k = 0; k < np; ++k) {
    const double* dk = fs.jac.data() + static_cast<size_t>(k) * q;
    double* mk = M.data() + static_cast<size_t>(k) * nn;
    if (w == nullptr) {
      unpack(n, dk, mk);
      continue;
    }
    // W D_k from the nonzero moments of D_k: column j of the product gains
    // W(:, i) D_k(i, j).
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        const double v = dk[pk(i, j)];
        if (v == 0) continue;
        for (int r = 0; r < n; ++r) mk[at(r, j, n)] += W[at(r, i, n)] * v;
        if (i != j)
          for (int r = 0; r < n; ++r) mk[at(r, i, n)] += W[at(r, j, n)] * v;
      }
  }
  for (int k = 0; k < np; ++k)
    for (int l = 0; l <= k; ++l) {
      const double* a = M.data() + static_cast<size_t>(k) * nn;
      const double* b = M.data() + static_cast<size_t>(l) * nn;
      double s = 0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) s += a[at(i, j, n)] * b[at(j, i, n)];
      info[pk(k, l)] = s;
    }
}

int cosfunc(NlpProblem* p) {
  SemraRun& run = *static_cast<SemraRun*>(p->user);
  if (p->phase < 7.0) ++p->nfcall;
  const int r = fit_at(run, p->x, p->phase);
  if (r != 0) {
    if (r < 0) p->f = missing();
    return r;
  }
  return 0;
}

int cosgrad(NlpProblem* p) {
  SemraRun& run = *static_cast<SemraRun*>(p->user);
  ++p->ngcall;
  if (fit_at(run, p->x, p->phase) != 0 || !moment_jacobian(run)) return 1;
  fit_gradient(run, p->grad, nullptr);
  return 0;
}

int coscrpj(NlpProblem* p) {
  SemraRun& run = *static_cast<SemraRun*>(p->user);
  ++p->nhcall;
  if (fit_at(run, p->x, p->phase) != 0 || !moment_jacobian(run)) return 1;
  fit_gradient(run, p->grad, p->hess);
  return 0;
}

}  // namespace qor::semra
