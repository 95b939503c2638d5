#include "kurv/krvdud.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "frame/missing.h"

namespace qor::kurv {

namespace {

constexpr double kBig = 1.3407807929943e+154;   // larger differences count as missing
constexpr double kHuge = 1.7976931348623157e+308;
// Relative step of the central differences of the covariance factor.
constexpr double kCovH = 1e-5;


// An orthonormal basis of the null space of the rows G (each n long):
// modified Gram-Schmidt on the rows, then on the unit vectors.
std::vector<std::vector<double>> null_basis(const std::vector<std::vector<double>>& G, int n) {
  std::vector<std::vector<double>> q, z;
  auto reduce = [&](std::vector<double>& v, const std::vector<std::vector<double>>& by) {
    for (const auto& u : by) {
      double d = 0;
      for (int j = 0; j < n; ++j) d += u[static_cast<size_t>(j)] * v[static_cast<size_t>(j)];
      for (int j = 0; j < n; ++j) v[static_cast<size_t>(j)] -= d * u[static_cast<size_t>(j)];
    }
  };
  auto unit = [&](std::vector<double>& v, double before) {
    double s = 0;
    for (double x : v) s += x * x;
    s = std::sqrt(s);
    if (!(s > 1e-10 * before)) return false;
    for (double& x : v) x /= s;
    return true;
  };
  for (const auto& g : G) {
    std::vector<double> v = g;
    double before = 0;
    for (double x : v) before += x * x;
    reduce(v, q);
    reduce(v, q);
    if (unit(v, std::sqrt(before))) q.push_back(v);
  }
  for (int e = 0; e < n && static_cast<int>(q.size() + z.size()) < n; ++e) {
    std::vector<double> v(static_cast<size_t>(n), 0.0);
    v[static_cast<size_t>(e)] = 1;
    reduce(v, q);
    reduce(v, z);
    reduce(v, q);
    reduce(v, z);
    if (unit(v, 1.0)) z.push_back(v);
  }
  return z;
}

// min a'Aa/2 - b'a subject to G a = 0: a = Z (Z'AZ)^- Z'b, directions of
// Z'AZ whose pivots fall below tol left out; lambda by least squares from
// A a - b = G' lambda.
void equality_step(const std::vector<double>& A, const std::vector<double>& b, int n,
                   const std::vector<std::vector<double>>& G, double tol, std::vector<double>& a,
                   std::vector<double>& lambda) {
  const auto z = null_basis(G, n);
  const int k = static_cast<int>(z.size());
  a.assign(static_cast<size_t>(n), 0.0);
  if (k > 0) {
    std::vector<double> h(krvpk(k, k) + 1, 0.0);
    for (int p = 0; p < k; ++p) {
      const auto& zp = z[static_cast<size_t>(p)];
      for (int q = 0; q <= p; ++q) {
        const auto& zq = z[static_cast<size_t>(q)];
        double v = 0;
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) v += zp[static_cast<size_t>(i)] * A[krvpk(i, j)] * zq[static_cast<size_t>(j)];
        h[krvpk(p, q)] = v;
      }
      double v = 0;
      for (int i = 0; i < n; ++i) v += zp[static_cast<size_t>(i)] * b[static_cast<size_t>(i)];
      h[krvpk(k, p)] = v;
    }
    std::vector<char> st(static_cast<size_t>(k + 1), '1');
    std::vector<double> diag(static_cast<size_t>(k));
    for (int p = 0; p < k; ++p) diag[static_cast<size_t>(p)] = h[krvpk(p, p)];
    for (int p = 0; p < k; ++p) krvsweep(h, k + 1, p, diag[static_cast<size_t>(p)], tol, st.data());
    for (int p = 0; p < k; ++p) {
      if (st[static_cast<size_t>(p)] != '1') continue;
      const double beta = h[krvpk(k, p)];
      for (int i = 0; i < n; ++i) a[static_cast<size_t>(i)] += beta * z[static_cast<size_t>(p)][static_cast<size_t>(i)];
    }
  }
  const int m = static_cast<int>(G.size());
  lambda.assign(static_cast<size_t>(m), 0.0);
  if (m == 0) return;
  std::vector<double> r(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double v = -b[static_cast<size_t>(i)];
    for (int j = 0; j < n; ++j) v += A[krvpk(i, j)] * a[static_cast<size_t>(j)];
    r[static_cast<size_t>(i)] = v;
  }
  std::vector<double> gg(krvpk(m, m) + 1, 0.0);
  for (int p = 0; p < m; ++p) {
    for (int q = 0; q <= p; ++q) {
      double v = 0;
      for (int i = 0; i < n; ++i) v += G[static_cast<size_t>(p)][static_cast<size_t>(i)] * G[static_cast<size_t>(q)][static_cast<size_t>(i)];
      gg[krvpk(p, q)] = v;
    }
    double v = 0;
    for (int i = 0; i < n; ++i) v += G[static_cast<size_t>(p)][static_cast<size_t>(i)] * r[static_cast<size_t>(i)];
    gg[krvpk(m, p)] = v;
  }
  std::vector<char> st(static_cast<size_t>(m + 1), '1');
  std::vector<double> diag(static_cast<size_t>(m));
  for (int p = 0; p < m; ++p) diag[static_cast<size_t>(p)] = gg[krvpk(p, p)];
  for (int p = 0; p < m; ++p) krvsweep(gg, m + 1, p, diag[static_cast<size_t>(p)], 1e-12, st.data());
  for (int p = 0; p < m; ++p) lambda[static_cast<size_t>(p)] = st[static_cast<size_t>(p)] == '1' ? gg[krvpk(m, p)] : 0.0;
}

}  // namespace

KrvBoundStep krvbstep(const std::vector<double>& A, const std::vector<double>& b, int n, const double* P,
                      const std::vector<std::vector<double>>& coef, const std::vector<double>& values,
                      std::vector<int> active, double tol) {
  KrvBoundStep out;
  // The constraint rows in the coordinates a: coef' P.
  auto row = [&](int c) {
    std::vector<double> g(static_cast<size_t>(n), 0.0);
    const auto& cc = coef[static_cast<size_t>(c)];
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j)
        g[static_cast<size_t>(k)] += cc[static_cast<size_t>(j)] *
                                     (P == nullptr ? (j == k ? 1.0 : 0.0) : P[static_cast<size_t>(j) * static_cast<size_t>(n) + static_cast<size_t>(k)]);
    return g;
  };
  for (size_t guard = 0; guard <= coef.size(); ++guard) {
    std::vector<std::vector<double>> G;
    for (int c : active) G.push_back(row(c));
    equality_step(A, b, n, G, tol, out.a, out.lambda);
    // An active constraint whose multiplier is negative holds the step back
    // from the inside of the region: it is let go, the most negative first.
    int worst = -1;
    double most = 0;
    double scale = 0;
    for (double l : out.lambda) scale = std::max(scale, std::fabs(l));
    for (size_t i = 0; i < out.lambda.size(); ++i)
      if (out.lambda[i] < most && out.lambda[i] < -1e-10 * scale) {
        most = out.lambda[i];
        worst = static_cast<int>(i);
      }
    if (worst < 0) break;
    active.erase(active.begin() + worst);
  }
  out.active = active;
  out.delta.assign(static_cast<size_t>(n), 0.0);
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < n; ++k)
      out.delta[static_cast<size_t>(j)] +=
          (P == nullptr ? (j == k ? 1.0 : 0.0) : P[static_cast<size_t>(j) * static_cast<size_t>(n) + static_cast<size_t>(k)]) *
          out.a[static_cast<size_t>(k)];
  // Shortened to the first inactive constraint the step would cross.
  double tau = 1;
  for (size_t c = 0; c < coef.size(); ++c) {
    if (std::find(active.begin(), active.end(), static_cast<int>(c)) != active.end()) continue;
    double slope = 0;
    for (int j = 0; j < n; ++j) slope += coef[c][static_cast<size_t>(j)] * out.delta[static_cast<size_t>(j)];
    const double v = std::max(0.0, values[c]);
    if (slope < 0 && v + tau * slope < 0) {
      tau = v / -slope;
      out.blocking = static_cast<int>(c);
    }
  }
  if (tau < 1)
    for (double& d : out.delta) d *= tau;
  return out;
}

namespace {

// The state of one DUD fit.
struct Dud {
  KrvModel& model;
  const KrvOptions& opt;
  int n;
  int nobs;
  std::vector<std::vector<double>> fitted;  // n + 1 predicted-value vectors
  std::vector<std::vector<double>> points;  // n + 1 parameter vectors
  std::vector<double> y, trial, w;
  std::vector<double> trial_at;             // the parameters of trial, w and sse (empty: none)
  bool point0_last = false;                 // w, trial_sse, ... are point 0's, its values in fitted[0]
  double trial_sse = 0, trial_wrr = 0;
  int trial_nused = 0;
  std::vector<double> jac_at;               // the parameters of jac and jac_w (empty: none)
  std::vector<double> w_best;               // start(): the weights of the best point
  std::vector<double> g;                    // a row of derivatives
  std::vector<double> cross, cross_at;      // crossproducts(): the matrix and its point
  // Work vectors of the central-difference Jacobian (nobs each).
  std::vector<std::vector<double>> jac;
  std::vector<double> jac_w, up, down;
  std::vector<double> parms_prev;
  std::vector<double> xpx;                  // bordered (n+1)x(n+1), packed
  std::vector<double> xpx_unswept;          // the same before the sweep
  static constexpr int kCrossRows = 1024;   // observations of a block of cross_by_blocks
  std::vector<double> diff;                 // a block's columns of differences
  std::vector<double> okd;                  // secant_step: a block's use as 1 or 0
  std::vector<uint8_t> use;
  std::vector<char> status;
  double sse = 0;
  double base_sse = 0;                      // start(): the objective at the parameters it starts from
  int base_res = 0;                         // start(): dudss's result there
  double wrr = 0;                           // sum of w e^2 of the last pass
  int nused = 0;
  double step_sse0 = 0;                     // step(): the objective of point 0
  int step_used0 = 0;                       // step(): the observations point 0 uses
  bool have_y = false;
  std::vector<KrvIter>* history;

  Dud(KrvModel& m, const KrvOptions& o, int nobs_, std::vector<KrvIter>* h)
      : model(m), opt(o), n(m.nparm()), nobs(nobs_), history(h) {
    fitted.resize(static_cast<size_t>(n + 1));
    for (auto& f : fitted) f.resize(static_cast<size_t>(nobs));
    points.assign(static_cast<size_t>(n + 1), std::vector<double>(static_cast<size_t>(n)));
    y.resize(static_cast<size_t>(nobs));
    trial.resize(static_cast<size_t>(nobs));
    w.resize(static_cast<size_t>(nobs));
    status.assign(static_cast<size_t>(n + 1), '1');
  }

  double* parms() { return model.parms(); }

  // BOUNDS: the constraint values at theta, and those active there (within
  // rounding of their terms).
  bool bounded() const { return !opt.con_coef.empty(); }
  std::vector<double> con_values(const double* theta) const {
    std::vector<double> v(opt.con_coef.size());
    for (size_t c = 0; c < v.size(); ++c) {
      double s = opt.con_const[c];
      for (int j = 0; j < n; ++j) s += opt.con_coef[c][static_cast<size_t>(j)] * theta[j];
      v[c] = s;
    }
    return v;
  }
  std::vector<int> active_at(const double* theta) const {
    std::vector<int> a;
    const std::vector<double> v = con_values(theta);
    for (size_t c = 0; c < v.size(); ++c) {
      double scale = std::fabs(opt.con_const[c]);
      for (int j = 0; j < n; ++j) scale += std::fabs(opt.con_coef[c][static_cast<size_t>(j)] * theta[j]);
      if (v[c] <= 1e-10 * std::max(scale, 1e-300)) a.push_back(static_cast<int>(c));
    }
    return a;
  }
  // A step that stopped on a bound of one parameter puts it on the bound
  // exactly.
  void snap(std::vector<double>& theta, int c) const {
    if (c < 0) return;
    const auto& cc = opt.con_coef[static_cast<size_t>(c)];
    int only = -1, terms = 0;
    for (int j = 0; j < n; ++j)
      if (cc[static_cast<size_t>(j)] != 0) {
        only = j;
        ++terms;
      }
    if (terms == 1) theta[static_cast<size_t>(only)] = -opt.con_const[static_cast<size_t>(c)] / cc[static_cast<size_t>(only)];
  }
  // The bordered matrix [A, b; b', f] (packed, order n + 1) split.
  void split(const std::vector<double>& m, std::vector<double>& A, std::vector<double>& b) const {
    A.assign(m.begin(), m.begin() + static_cast<long>(krvpk(n - 1, n - 1) + 1));
    b.resize(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) b[static_cast<size_t>(j)] = m[krvpk(n, j)];
  }
  std::vector<double> current() { return {parms(), parms() + n}; }
  void set(const std::vector<double>& v) { std::copy(v.begin(), v.end(), parms()); }

  // One pass at the current parameters: predicted values into pred, the
  // sum of squares into sse. Returns the used count, or its one's
  // complement when an execution failed or the objective is missing.
  int dudss(std::vector<double>& pred, bool keep_bounds = true) {
    trial_at.clear();
    point0_last = false;
    if (keep_bounds && opt.feasible != nullptr && !opt.feasible(parms(), opt.feasible_ctx)) {
      sse = kHuge;
      nused = 0;
      return 0;
    }
    sse = 0;
    wrr = 0;
    int used = 0;
    bool failed = false;
    {
      // By blocks of observations when the program runs so.
      const int u = model.pass_values(pred.data(), have_y ? nullptr : y.data(), w.data(), kBig, &sse, &failed);
      if (u >= 0) {
        wrr = sse;
        have_y = true;
        nused = u;
        if (!std::isfinite(sse)) failed = true;
        if (&pred == &trial) keep_trial();
        return failed ? ~u : u;
      }
    }
    model.start_pass();
    for (int i = 0; i < nobs; ++i) {
      double f = 0, yi = 0;
      const int rc = model.run(i, &f, &yi, nullptr);
      const auto k = static_cast<size_t>(i);
      if (rc >= 3) failed = true;
      pred[k] = rc == 0 ? f : qor_missing_value();
      if (!have_y) y[k] = yi;
      w[k] = 0;
      KrvTerm tm;
      if (rc != 0 || !model.term(f, yi, nullptr, tm) || !(tm.w > 0)) continue;
      sse += tm.c;
      wrr += tm.w * tm.r * tm.r;
      w[k] = tm.w;
      ++used;
    }
    have_y = true;
    nused = used;
    if (!std::isfinite(sse)) failed = true;
    if (&pred == &trial) keep_trial();
    return failed ? ~used : used;
  }
  void keep_trial() {
    trial_at = current();
    trial_sse = sse;
    trial_wrr = wrr;
    trial_nused = nused;
  }
  // Back to the evaluation held in trial (trial_valid()).
  void use_trial() {
    sse = trial_sse;
    wrr = trial_wrr;
    nused = trial_nused;
  }

  // The evaluation at the current parameters in trial, w, sse, wrr and
  // nused is that of the last pass (trial_at), kept and put back without
  // a pass of its own.
  struct Snapshot {
    std::vector<double> trial, w, at;
    double sse, wrr;
    int nused;
  };
  // The evaluation at the current parameters is at hand: in trial, or in
  // point 0's predicted values when the last pass was the step that made
  // it point 0 (copied into trial then).
  bool trial_valid() {
    if (!trial_at.empty() && trial_at == current()) return true;
    if (!point0_last || points[0] != current()) return false;
    trial = fitted[0];
    trial_at = points[0];
    point0_last = false;
    return true;
  }
  Snapshot snapshot() const { return {trial, w, trial_at, trial_sse, trial_wrr, trial_nused}; }
  void restore(const Snapshot& s) {
    point0_last = false;
    trial = s.trial;
    w = s.w;
    trial_at = s.at;
    trial_sse = s.sse;
    trial_wrr = s.wrr;
    trial_nused = s.nused;
    use_trial();
  }

  // The responses' sums over the observations the last pass used.
  KrvYSums y_sums() const {
    KrvYSums s;
    for (size_t i = 0; i < w.size(); ++i)
      if (w[i] > 0) s.add(w[i], y[i]);
    return s;
  }
  // The uncorrected sum of w*y^2 over the observations the last pass used.
  double sum_wyy() const { return y_sums().wyy(); }

  // The guard of the relative change of the objective (krvguard) over the
  // observations the last pass used.
  double change_guard() const { return krvguard(y_sums()); }

  // One row of the history at the current parameters: a start point
  // (it < 0) or an iteration; restart: the first start point of a restart.
  // The program's _ITER_ holds the row's number.
  void row(int it, double value, bool restart = false) {
    if (opt.iter_cell != nullptr) *opt.iter_cell = it;
    history->push_back({it, value, current(), restart});
  }

  // The limit of the trials of one step: the program's _HALVE_ as it
  // stands (MAXSUBIT= when the program does not use it).
  double halve_limit() const { return opt.halve_cell != nullptr ? *opt.halve_cell : opt.maxsubit; }

  // Adds the weighted crossproducts of n + 1 columns to the packed matrix
  // out (order n + 1), a block of observations at a time: fill(from,
  // count, col, ok) puts the block's columns in col[0..n] and marks in ok
  // the observations used.
  template <typename Fill>
  void cross_by_blocks(std::vector<double>& out, const double* weights, Fill fill) {
    const int m = n + 1;
    constexpr int kRows = kCrossRows;
    diff.resize(static_cast<size_t>(m) * kRows);
    use.resize(kRows);
    std::vector<double*> cols(static_cast<size_t>(m));
    for (int a = 0; a < m; ++a) cols[static_cast<size_t>(a)] = diff.data() + static_cast<size_t>(a) * kRows;
    for (int from = 0; from < nobs; from += kRows) {
      const int count = std::min(kRows, nobs - from);
      fill(from, count, cols.data(), use.data());
      krvcross(out.data(), m, cols.data(), weights + from, use.data(), count);
    }
  }

  // Bordered secant crossproducts at the current points, swept on the
  // first n pivots; the step coefficients are the border row.
  std::vector<double> secant_step() {
    const int m = n + 1;
    xpx.assign(krvpk(m - 1, m - 1) + 1, 0.0);
    const std::vector<double>& f0 = fitted[0];
    // The differences of the predicted values from point 0 and the
    // residual, an observation used when its weight is positive and every
    // difference is present and below kBig: for a few parameters formed
    // and added in one sweep, else a block of columns at a time.
    std::vector<const double*> fp(static_cast<size_t>(m));
    for (int j = 0; j < m; ++j) fp[static_cast<size_t>(j)] = fitted[static_cast<size_t>(j)].data();
    if (!krvsecant(xpx.data(), m, fp.data(), y.data(), w.data(), kBig, nobs)) {
      okd.resize(kCrossRows);
      cross_by_blocks(xpx, w.data(), [&](int from, int count, double* const* col, uint8_t* ok) {
        // On distinct arrays, in loops the compiler vectorises.
        const double* __restrict f0p = f0.data() + from;
        const double* __restrict wp = w.data() + from;
        const double* __restrict yp = y.data() + from;
        double* __restrict okp = okd.data();
        for (int at = 0; at < count; ++at) okp[at] = wp[at] > 0 ? 1.0 : 0.0;
        for (int j = 0; j < n; ++j) {
          const double* __restrict fj = fitted[static_cast<size_t>(j + 1)].data() + from;
          double* __restrict cj = col[j];
          for (int at = 0; at < count; ++at) {
            const double v = fj[at] - f0p[at];
            const bool good = (fj[at] == fj[at]) & (std::fabs(v) <= kBig);
            cj[at] = good ? v : 0.0;
            okp[at] = good ? okp[at] : 0.0;
          }
        }
        double* __restrict cn = col[n];
        for (int at = 0; at < count; ++at) cn[at] = yp[at] - f0p[at];
        for (int at = 0; at < count; ++at) ok[at] = okp[at] != 0 ? 1 : 0;
      });
    }
    xpx_unswept = xpx;
    // A difference of predicted values within the rounding of the values
    // themselves carries nothing (two points whose parameters differ only
    // along a direction the model does not see): its direction is left out
    // like a dependent one, which the sweep's relative test cannot tell.
    double level = 0;
    for (int i = 0; i < nobs; ++i) {
      const auto ii = static_cast<size_t>(i);
      if (w[ii] > 0 && !qor_is_missing(f0[ii])) level += w[ii] * f0[ii] * f0[ii];
    }
    level *= (64 * 2.220446049250313e-16) * (64 * 2.220446049250313e-16);
    std::vector<double> diag(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) diag[static_cast<size_t>(j)] = xpx[krvpk(j, j)];
    std::fill(status.begin(), status.end(), '1');
    for (int j = 0; j < n; ++j) {
      if (!(diag[static_cast<size_t>(j)] > level)) {
        status[static_cast<size_t>(j)] = '0';
        continue;
      }
      krvsweep(xpx, m, j, diag[static_cast<size_t>(j)], opt.singular, status.data());
    }
    std::vector<double> alpha(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j)
      alpha[static_cast<size_t>(j)] = status[static_cast<size_t>(j)] == '0' ? 0.0 : xpx[krvpk(n, j)];
    return alpha;
  }

  // Start points around the current parameters: point 0 the parameters
  // themselves, point j + 1 parameter j moved by h times its value (by h
  // from 0); h 0.1 for the first start and a restart (request -1, -3), 0.001
  // for a restart with small moves (-2). The points are sorted by their
  // objectives; the best becomes point 0 and is the iteration row
  // `counter`. restart: the rows carry the restart's note. Returns 1 when a
  // point failed or used fewer observations than the best one.
  int start(int request, int counter, bool restart) {
    const double h = request == -2 ? 0.001 : 0.1;
    const std::vector<double> base = current();
    parms_prev = base;
    int smallest = std::numeric_limits<int>::max();
    std::vector<double> obj(static_cast<size_t>(n + 1));
    std::vector<int> used(static_cast<size_t>(n + 1));
    // The weights of the best point so far (the point that sorts first):
    // its evaluation serves as point 0's without a pass of its own.
    double best = kHuge;
    int best_used = -1;
    double best_wrr = 0;
    for (int j = 0; j <= n; ++j) {
      const auto jj = static_cast<size_t>(j);
      int res = dudss(fitted[jj]);
      if (j > 0 && res < base_res) {
        // A move that leaves observations out (or cannot be evaluated) is
        // taken on the other side instead, when that side does better.
        double& t = parms()[j - 1];
        const double t0 = base[static_cast<size_t>(j - 1)], first = t;
        t = t0 - (first - t0);
        const bool inside = opt.feasible == nullptr || opt.feasible(parms(), opt.feasible_ctx);
        const int other = inside ? dudss(fitted[jj]) : std::numeric_limits<int>::min();
        if (other > res) {
          res = other;
        } else {
          t = first;
          if (inside) res = dudss(fitted[jj]);
        }
      }
      points[jj] = current();
      if (j == 0) {
        base_sse = sse;
        base_res = res;
      }
      obj[jj] = res <= 0 ? kHuge : sse;
      used[jj] = res;
      if (obj[jj] < best) {
        best = obj[jj];
        best_used = nused;
        best_wrr = wrr;
        w_best = w;
      }
      // A point that cannot be evaluated (or lies past a bound) has no
      // objective: it sorts last and shows as missing.
      smallest = std::min(smallest, res);
      row(j - (n + 1), res <= 0 ? qor_missing_value() : sse, restart && j == 0);
      set(base);
      if (j < n) {
        double& t = parms()[j];
        const double t0 = t;
        t = t0 == 0 ? h : t0 + h * t0;
        // A start point past a bound is taken on the other side instead:
        // a point that cannot be evaluated gives the secant nothing.
        if (opt.feasible != nullptr && !opt.feasible(parms(), opt.feasible_ctx)) t = t0 == 0 ? -h : t0 - h * t0;
      }
    }
    // A point that uses fewer observations than another has no comparable
    // objective: it sorts last (its sum is smaller only for the observations
    // it leaves out).
    int most = 0;
    for (int r : used) most = std::max(most, r);
    for (size_t j = 0; j < used.size(); ++j)
      if (used[j] < most) obj[j] = kHuge;
    if (best_used < most) best_used = -1;
    for (int a = 1; a <= n; ++a)
      for (int b = 0; b < a; ++b)
        if (obj[static_cast<size_t>(b)] > obj[static_cast<size_t>(a)]) {
          std::swap(obj[static_cast<size_t>(a)], obj[static_cast<size_t>(b)]);
          std::swap(points[static_cast<size_t>(a)], points[static_cast<size_t>(b)]);
          std::swap(fitted[static_cast<size_t>(a)], fitted[static_cast<size_t>(b)]);
        }
    set(points[0]);
    if (best_used >= 0 && obj[0] == best) {
      std::swap(w, w_best);
      trial = fitted[0];
      nused = best_used;
      wrr = best_wrr;
      sse = best;
      keep_trial();
    } else {
      dudss(trial);
    }
    sse = obj[0];
    row(counter, sse < kHuge ? sse : qor_missing_value());
    return smallest != nused ? 1 : 0;
  }

  // One step from point 0; 0 after an accepted step (or a negligible one at
  // a stationary point), 1 when no point with a smaller objective was found
  // among the _HALVE_ tried (the parameters then hold the last one).
  int step() {
    const std::vector<double> alpha = secant_step();
    const std::vector<double> t0 = points[0];
    parms_prev = t0;
    std::vector<double> tplus = t0;
    if (bounded()) {
      // Under BOUNDS the step is taken in the span of the point
      // differences on the face of the active bounds, and stops at the
      // first bound it meets.
      std::vector<double> P(static_cast<size_t>(n) * static_cast<size_t>(n));
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k)
          P[static_cast<size_t>(j * n + k)] = points[static_cast<size_t>(k + 1)][static_cast<size_t>(j)] - t0[static_cast<size_t>(j)];
      std::vector<double> A, b;
      split(xpx_unswept, A, b);
      const KrvBoundStep bs = krvbstep(A, b, n, P.data(), opt.con_coef, con_values(t0.data()), active_at(t0.data()),
                                       opt.singular);
      for (int j = 0; j < n; ++j) tplus[static_cast<size_t>(j)] += bs.delta[static_cast<size_t>(j)];
      snap(tplus, bs.blocking);
      // A bound that stays active holds its parameter on the bound
      // exactly: the step's component along it is 0 but for the rounding
      // of the point differences, which would leave the secant points a
      // few units of the last place apart in that parameter (by chance of
      // its units) and set the next steps on another path.
      for (int c : bs.active) snap(tplus, c);
    } else {
      for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
          tplus[static_cast<size_t>(j)] += alpha[static_cast<size_t>(k)] *
              (points[static_cast<size_t>(k + 1)][static_cast<size_t>(j)] - t0[static_cast<size_t>(j)]);
    }
    // A step counts by its components alone, each against its own
    // parameter: a test on the change of the sum of squared parameters
    // would be ruled by the largest ones and depend on their units.
    bool counts = false;
    for (int j = 0; j < n; ++j) {
      const auto jj = static_cast<size_t>(j);
      if (std::fabs(tplus[jj] - t0[jj]) > opt.singular * std::fabs(t0[jj])) counts = true;
    }
    step_sse0 = sse;
    step_used0 = nused;
    if (!counts) {
      // A step too small to matter: no change at a stationary point (an
      // exact fit among them); elsewhere the secant points have stopped
      // spanning the problem, and the step has failed.
      set(t0);
      return stationary(opt.converge) ? 0 : 1;
    }
    // theta+, then theta0 + delta/2, theta0 - delta/4, theta0 + delta/8, ...
    // until one lowers the objective; under NOHALVE the first point that
    // can be evaluated (on as many observations) is taken.
    // A point at which fewer observations can be used is no better, whatever
    // its sum: it would lower the objective by leaving observations out.
    const int used0 = nused;
    double lambda = -1;
    set(tplus);
    bool accepted = false;
    for (int t = 0; t < halve_limit(); ++t) {
      const int res = dudss(trial);
      if (res > 0 && res >= used0 && (sse < step_sse0 || !opt.halving)) {
        accepted = true;
        break;
      }
      lambda = -lambda / 2;
      for (int j = 0; j < n; ++j) {
        const auto jj = static_cast<size_t>(j);
        parms()[j] = tplus[jj] == t0[jj] ? t0[jj] : lambda * tplus[jj] + (1 - lambda) * t0[jj];
      }
    }
    if (!accepted) return 1;
    // The newest point becomes point 0; the oldest is dropped and its
    // predicted-value storage becomes the next trial vector.
    std::vector<double> dropped_fit = std::move(fitted[static_cast<size_t>(n)]);
    for (int k = n; k > 0; --k) {
      points[static_cast<size_t>(k)] = std::move(points[static_cast<size_t>(k - 1)]);
      fitted[static_cast<size_t>(k)] = std::move(fitted[static_cast<size_t>(k - 1)]);
    }
    points[0] = current();
    fitted[0] = std::move(trial);
    trial = std::move(dropped_fit);
    trial_at.clear();   // the evaluation moved to point 0
    point0_last = true;
    return 0;
  }

  // After a step that found no decrease: back to point 0 and its objective.
  void back_to_point0() {
    set(points[0]);
    sse = step_sse0;
    nused = step_used0;
  }

  // The covariance factor (J'J)^- at the current parameters, J by central
  // differences of the predicted values (2n passes); directions whose
  // pivots fall below SINGULAR are marked '0' and left out.
  // The Jacobian of the predicted values at est by central differences;
  // observations that cannot be evaluated at every point get weight 0.
  void central_jacobian(const std::vector<double>& est, std::vector<std::vector<double>>& jac,
                        std::vector<double>& used) {
    // The vectors keep their storage from call to call: no allocation and
    // no page faults per pass over large data.
    jac.resize(static_cast<size_t>(n));
    for (auto& col : jac) col.resize(static_cast<size_t>(nobs));
    jac_at = est;
    if (model.has_derivatives()) {
        // The compiler's derivatives of the model, when it could form them
      // all: one pass instead of 2n.
      used = w;
      set(est);
      model.start_pass();
      g.resize(static_cast<size_t>(n));
      bool all = true;
      for (int i = 0; i < nobs && all; ++i) {
        double f = 0, yi = 0;
        const auto ii = static_cast<size_t>(i);
        if (model.run(i, &f, &yi, g.data()) != 0) {
          used[ii] = 0;
          continue;
        }
        for (int k = 0; k < n; ++k) {
          const double v = g[static_cast<size_t>(k)];
          if (qor_is_missing(v) || !std::isfinite(v)) all = false;
          jac[static_cast<size_t>(k)][ii] = v;
        }
      }
      trial_at.clear();
      if (all) return;
    }
    up.resize(static_cast<size_t>(nobs));
    down.resize(static_cast<size_t>(nobs));
    used = w;
    for (int k = 0; k < n; ++k) {
      const double t = est[static_cast<size_t>(k)];
      const double h = kCovH * (t == 0 ? 1.0 : std::fabs(t));
      set(est);
      // The differences may reach past a bound: the model is evaluated there
      // all the same.
      parms()[k] = t + h;
      dudss(up, false);
      set(est);
      parms()[k] = t - h;
      dudss(down, false);
      const double span = (t + h) - (t - h);
      for (int i = 0; i < nobs; ++i) {
        const auto ii = static_cast<size_t>(i);
        jac[static_cast<size_t>(k)][ii] = (up[ii] - down[ii]) / span;
        if (qor_is_missing(up[ii]) || qor_is_missing(down[ii])) used[ii] = 0;
      }
    }
    set(est);
  }

  // The bordered crossproducts [J'WJ, J'We; e'WJ, e'We] of the Jacobian at
  // the current point (order n + 1, packed), once per point: by one pass
  // with the compiler's derivatives where the program runs by blocks, else
  // from the Jacobian by its derivatives or central differences. Leaves
  // the evaluation at the point in trial, w and sse.
  const std::vector<double>& crossproducts() {
    const std::vector<double> est = current();
    if (!trial_valid()) dudss(trial);
    else use_trial();
    if (cross_at == est) return cross;
    const int m = n + 1;
    cross.assign(krvpk(m - 1, m - 1) + 1, 0.0);
    cross_at = est;
    if (model.has_derivatives()) {
      // The pass with derivatives leaves the evaluation in trial and w
      // alone.
      KrvPassSums ps;
      const bool done = model.pass_sums(cross.data(), 1.3407807929942597e152, kHuge, ps) && !ps.fatal &&
                        ps.used == trial_nused;
      use_trial();
      if (done) return cross;
      std::fill(cross.begin(), cross.end(), 0.0);
    }
    const Snapshot here = snapshot();
    central_jacobian(est, jac, jac_w);
    restore(here);
    cross_by_blocks(cross, jac_w.data(), [&](int from, int count, double* const* col, uint8_t* ok) {
      for (int at = 0; at < count; ++at) {
        const auto ii = static_cast<size_t>(from + at);
        ok[at] = jac_w[ii] > 0 ? 1 : 0;
        for (int k = 0; k < n; ++k) col[k][at] = jac[static_cast<size_t>(k)][ii];
        col[n][at] = qor_is_missing(trial[ii]) ? 0.0 : y[ii] - trial[ii];
      }
    });
    return cross;
  }

  // The Gauss-Newton step at the current point on the face of the bounds
  // active there, from the bordered crossproducts a (b: their border row).
  KrvBoundStep bounded_gn(const std::vector<double>& a, std::vector<double>& b) {
    std::vector<double> A;
    split(a, A, b);
    const double* est = parms();
    return krvbstep(A, b, n, nullptr, opt.con_coef, con_values(est), active_at(est), opt.singular);
  }

  // Whether the current point is a stationary point of the sum of squares
  // by the Gauss-Newton offset there, R^2 = e'WJ (J'WJ)^- J'We / e'We (the
  // Jacobian from the compiler's derivatives, else by central differences;
  // under BOUNDS on the face of the active ones): R^2 at most tol, or at
  // most the rounding level of the sum of squares (the residuals carry an
  // error of about eps |y|, the sum one of eps per term). A criterion on
  // the steps cannot tell a minimum from a place where the secant points
  // have stopped spanning the problem and the steps stall. With a _LOSS_
  // the objective is not a sum of squares: the criterion stands. exact: an
  // objective below SINGULAR (on the scale of the responses) is an exact
  // fit, stationary too.
  bool stationary(double tol, bool exact = false) {
    if (model.has_loss() || !std::isfinite(sse) || !(sse > 0)) return true;
    if (exact && sse < krvfloor(opt.singular, sum_wyy())) return true;
    const double sse_here = sse;
    std::vector<double> a = crossproducts();
    sse = sse_here;
    const double total = a[krvpk(n, n)];
    if (!(total > 0)) return true;
    double r2 = 0;
    if (bounded()) {
      std::vector<double> b;
      const KrvBoundStep bs = bounded_gn(a, b);
      for (int j = 0; j < n; ++j) r2 += bs.a[static_cast<size_t>(j)] * b[static_cast<size_t>(j)];
      r2 /= total;
    } else {
      std::vector<char> st(static_cast<size_t>(n + 1), '1');
      for (int j = 0; j < n; ++j) krvsweep(a, n + 1, j, a[krvpk(j, j)], opt.singular, st.data());
      r2 = (total - a[krvpk(n, n)]) / total;
    }
    constexpr double kEps = 2.220446049250313e-16;
    const double level =
        64 * kEps * (2 * std::sqrt(sum_wyy() / sse) + std::sqrt(static_cast<double>(std::max(nused, 1))));
    return r2 <= std::max(tol, level);
  }

  // The covariance factor at the estimates; under BOUNDS the inverse on
  // the face of the active bounds, Z (Z'AZ)^- Z', with their multipliers
  // (the gradient row -J'We = G' lambda) and the diagonal of their
  // covariance factor (G A^- G')^-1 into fit.
  std::vector<double> final_cov(KrvFit& fit) {
    const std::vector<double> est = current();
    const std::vector<double> a = crossproducts();
    std::vector<double> c(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
    std::fill(status.begin(), status.end(), '1');
    std::vector<int> active;
    std::vector<double> lambda;
    if (bounded()) {
      std::vector<double> b;
      const KrvBoundStep bs = bounded_gn(a, b);
      active = bs.active;
      lambda = bs.lambda;
    }
    std::vector<std::vector<double>> G;
    for (int k : active) G.push_back(opt.con_coef[static_cast<size_t>(k)]);
    const auto z = null_basis(G, n);
    const int k = static_cast<int>(z.size());
    // Z'AZ, swept.
    std::vector<double> h(k > 0 ? krvpk(k - 1, k - 1) + 1 : 0, 0.0);
    for (int p = 0; p < k; ++p)
      for (int q = 0; q <= p; ++q) {
        double v = 0;
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j)
            v += z[static_cast<size_t>(p)][static_cast<size_t>(i)] * a[krvpk(i, j)] * z[static_cast<size_t>(q)][static_cast<size_t>(j)];
        h[krvpk(p, q)] = v;
      }
    std::vector<char> st(static_cast<size_t>(std::max(k, 1)), '1');
    std::vector<double> diag(static_cast<size_t>(k));
    for (int p = 0; p < k; ++p) diag[static_cast<size_t>(p)] = h[krvpk(p, p)];
    for (int p = 0; p < k; ++p) krvsweep(h, k, p, diag[static_cast<size_t>(p)], opt.singular, st.data());
    if (active.empty()) {
      // Z is the identity: the pivots are the parameters'.
      for (int p = 0; p < n; ++p) status[static_cast<size_t>(p)] = st[static_cast<size_t>(p)];
      fit.untied = krvuntied(h, n, st.data(), opt.singular);
    } else {
      for (int p = 0; p < k; ++p)
        if (st[static_cast<size_t>(p)] != '1') fit.singular = true;
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double v = 0;
        for (int p = 0; p < k; ++p)
          for (int q = 0; q < k; ++q)
            if (st[static_cast<size_t>(p)] == '1' && st[static_cast<size_t>(q)] == '1')
              v -= z[static_cast<size_t>(p)][static_cast<size_t>(i)] * h[krvpk(p, q)] * z[static_cast<size_t>(q)][static_cast<size_t>(j)];
        c[static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j)] = v;
      }
    if (!active.empty()) {
      // (G A^- G')^-1 from A swept on all its pivots.
      std::vector<double> A(a.begin(), a.begin() + static_cast<long>(krvpk(n - 1, n - 1) + 1));
      std::vector<char> as(static_cast<size_t>(n), '1');
      std::vector<double> ad(static_cast<size_t>(n));
      for (int p = 0; p < n; ++p) ad[static_cast<size_t>(p)] = A[krvpk(p, p)];
      for (int p = 0; p < n; ++p) krvsweep(A, n, p, ad[static_cast<size_t>(p)], opt.singular, as.data());
      const int t = static_cast<int>(G.size());
      std::vector<double> gag(krvpk(t - 1, t - 1) + 1, 0.0);
      for (int p = 0; p < t; ++p)
        for (int q = 0; q <= p; ++q) {
          double v = 0;
          for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
              if (as[static_cast<size_t>(i)] == '1' && as[static_cast<size_t>(j)] == '1')
                v -= G[static_cast<size_t>(p)][static_cast<size_t>(i)] * A[krvpk(i, j)] * G[static_cast<size_t>(q)][static_cast<size_t>(j)];
          gag[krvpk(p, q)] = v;
        }
      std::vector<char> gs(static_cast<size_t>(t), '1');
      std::vector<double> gd(static_cast<size_t>(t));
      for (int p = 0; p < t; ++p) gd[static_cast<size_t>(p)] = gag[krvpk(p, p)];
      for (int p = 0; p < t; ++p) krvsweep(gag, t, p, gd[static_cast<size_t>(p)], 1e-12, gs.data());
      for (int p = 0; p < t; ++p) {
        fit.active.push_back(active[static_cast<size_t>(p)]);
        fit.lagr.push_back(lambda[static_cast<size_t>(p)]);
        fit.lagr_var.push_back(gs[static_cast<size_t>(p)] == '1' ? -gag[krvpk(p, p)] : qor_missing_value());
      }
    }
    return c;
  }

};

}  // namespace

int krvsweep(std::vector<double>& a, int m, int k, double orig, double tol, char* status) {
  const double d = a[krvpk(k, k)];
  if (!(d > tol * orig) || d <= 0) {
    status[k] = '0';
    return 0;
  }
  for (int i = 0; i < m; ++i) {
    if (i == k) continue;
    const double aik = a[krvpk(i, k)];
    for (int j = 0; j <= i; ++j) {
      if (j == k) continue;
      a[krvpk(i, j)] -= aik * a[krvpk(j, k)] / d;
    }
  }
  for (int i = 0; i < m; ++i)
    if (i != k) a[krvpk(i, k)] /= d;
  a[krvpk(k, k)] = -1 / d;
  status[k] = '1';
  return 1;
}

std::vector<char> krvuntied(const std::vector<double>& a, int n, const char* status, double tol) {
  std::vector<char> out(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    if (status[i] == '1') continue;
    bool tied = false;
    for (int j = 0; j < n && !tied; ++j) {
      const double cjj = a[krvpk(j, j)];
      tied = status[j] == '1' && cjj != 0 && std::fabs(a[krvpk(i, j)] / cjj) > tol;
    }
    out[static_cast<size_t>(i)] = tied ? 0 : 1;
  }
  return out;
}

KrvFit krvsolv(KrvModel& model, const KrvOptions& opt) {
  KrvFit fit;
  fit.obj_change = qor_missing_value();
  const int n = model.nparm();
  Dud d(model, opt, model.nobs(), &fit.history);
  int counter = 0;            // iterations counted
  d.start(-1, counter, false);
  if (d.base_res <= 0) {
    // No observation can be used at the start values, or the program
    // failed there: there is nothing to fit from.
    for (int j = 0; j < n; ++j) d.parms()[j] = fit.history.front().parms[static_cast<size_t>(j)];
    fit.start_failed = true;
    fit.parms = d.current();
    return fit;
  }
  // The objective of the last counted iteration (at first the start
  // values'), which the relative change is measured from.
  double sse_prev = d.base_sse;
  if (opt.sse_cell != nullptr) *opt.sse_cell = sse_prev;
  // The first start is followed by a step even when one of its points
  // failed or used fewer observations.
  int rc = d.step();
  // The guard in the denominator of the relative change, on the scale of
  // the responses.
  double guard = 0;
  // Restarts left: one before any step succeeded; after a success a first
  // failure restarts with the ordinary moves (counting an iteration), a
  // second in a row with small moves, a third ends the fit.
  int allowance = 1;
  // The criterion held once: it must hold again after one more step,
  // measured from the same objective, before the fit has converged.
  bool confirming = false;
  int stop = kStopNone;       // why the fit stopped: kStopStepFailed, kStopMaxIter
  for (;;) {
    if (rc != 0 && confirming) {
      // The confirming step found no decrease: the estimates stay at the
      // point where the criterion held.
      d.back_to_point0();
      rc = 0;
    }
    if (rc != 0) {
      d.set(d.parms_prev);
      d.sse = sse_prev;
      if (allowance == 0) {
        // No step from fresh points lowers the objective either: a
        // stationary point reached to the rounding of the sum of squares,
        // or an exact fit, is a solution; any other point a failure.
        if (d.stationary(opt.converge, true)) {
          fit.converged = true;
        } else {
          stop = kStopStepFailed;
          fit.reason = "no step reduced the sum of squares";
        }
        break;
      }
      --allowance;
      if (allowance > 0) ++counter;
      rc = d.start(allowance > 0 ? -3 : -2, counter, true);
      if (rc == 0) rc = d.step();
      continue;
    }
    allowance = 2;
    if (guard == 0) guard = d.change_guard();
    const double rel = qor_is_missing(sse_prev) ? kBig : std::fabs((sse_prev - d.sse) / (d.sse + guard));
    fit.obj_change = rel < kBig ? rel : qor_missing_value();
    const bool pass_s = rel < opt.converge;
    bool pass_p = true;
    for (int j = 0; j < n; ++j) {
      const double prev = d.parms_prev[static_cast<size_t>(j)];
      const double dj = prev == 0 ? std::fabs(d.parms()[j] - prev) : std::fabs((d.parms()[j] - prev) / prev);
      if (dj > opt.converge_parm) pass_p = false;
    }
    const bool pass = opt.conv_crit == 'S' ? pass_s
                      : opt.conv_crit == 'P' ? pass_p
                      : opt.conv_crit == 'B' ? pass_s && pass_p
                                             : false;
    if (pass && !confirming) {
      // Not counted: one more step, from the same objective.
      confirming = true;
      rc = d.step();
      continue;
    }
    confirming = false;
    ++counter;
    d.row(counter, d.sse);
    sse_prev = d.sse;
    if (opt.sse_cell != nullptr) *opt.sse_cell = d.sse;
    if (pass) {
      if (d.stationary(opt.converge)) {
        fit.converged = true;
        break;
      }
      // The criterion held where the sum of squares is not at a stationary
      // point (the steps stalled): the iterations go on from new points
      // around these estimates, as after a failed step.
      d.parms_prev = d.current();
      rc = 1;
      continue;
    }
    if (counter >= opt.maxiter) {
      stop = kStopMaxIter;
      fit.reason = "the iteration limit was reached";
      break;
    }
    rc = d.step();
  }
  fit.stop = stop;
  fit.iterations = counter;
  // The covariance factor comes from the predicted values close to the
  // estimates, not from the last secant points, whose spread is arbitrary.
  fit.cov_factor = d.final_cov(fit);
  fit.pivots.assign(d.status.begin(), d.status.begin() + n);
  if (std::count(fit.pivots.begin(), fit.pivots.end(), '0') > 0) fit.singular = true;
  if (!d.trial_valid()) d.dudss(d.trial);
  else d.use_trial();
  fit.sse = d.sse;
  fit.y = d.y_sums();
  fit.nused = d.nused;
  fit.loss = model.has_loss();
  fit.sum_wrr = d.wrr;
  fit.parms = d.current();
  return fit;
}

}  // namespace qor::kurv
