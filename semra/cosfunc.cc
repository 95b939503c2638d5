// The fit function of the estimation.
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
// 2 w^2 R for DWLS; the gradient is that times the Jacobian of the moments
// and the crossproduct Jacobian the expected second derivatives
// (cosjac.cc).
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

// Moves the parameters of slot `slot` (0: of every slot) a little after a
// singular evaluation, each in its own unit u (the change of it that moves
// the moments by about their own size; before the stage has them, the
// moments' largest variance for a variance and its root for any other
// element): a diagonal element of a term's central matrix by `scale` u (on
// the last retry to twice its magnitude, or to u where twice its magnitude
// is below a thousandth of u), any other element by a jitter of at most
// scale u 1.05e-8 / 2; the bounds are kept. Moves in absolute units would
// make where the fit goes depend on the data's units. The generator
// restarts from the same seed, so a retry is reproducible. True when a
// parameter was moved.
bool cosinup(SemraRun& run, double* x, int* attempts, int max_retry, int slot, double scale, int phase,
             const double* lower, const double* upper) {
  const SemraModel& md = run.model;
  const double width = scale * 1.053671212772351e-08;
  const double moments = moment_size(run);
  auto unit = [&](int k, bool variance) {
    const double u = static_cast<size_t>(k) < run.parm_units.size() ? run.parm_units[static_cast<size_t>(k)] : 0.0;
    if (u > 0 && std::isfinite(u)) return u;
    const double v = variance ? moments : std::sqrt(moments);
    return v > 0 && std::isfinite(v) ? v : 1.0;
  };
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
        if (is_central && md.elem_row[static_cast<size_t>(e)] == md.elem_col[static_cast<size_t>(e)]) {
          const double u = unit(p - 1, true);
          v = *attempts != max_retry ? v + scale * u : 2 * std::fabs(v) < 1e-3 * u ? u : 2 * std::fabs(v);
        } else {
          v += (zranuni(&seed) - 0.5) * width * unit(p - 1, false);
        }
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
  // Iterations probe points that may fail; at the optimizer's start the
  // reason is kept for the report of a start given up.
  const bool at_start = phase == kNlpPhaseStart;
  const bool silent = k == 4 || at_start;
  if (at_start) fs.start_failure.clear();
  std::copy(x, x + np, run.xvec.begin());
  const double big = std::numeric_limits<double>::max();
  auto fail = [&]() {
    fs.fit_raw = fs.fit_value = big;
    return -1;
  };
  auto keep = [&](int number, const std::string& name = std::string()) {
    if (at_start) fs.start_failure.emplace_back(number, name);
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
    const std::string name = run.model.name(bad);
    if (!silent) {
      xpmlog(kSet, 40, static_cast<int>(name.size()), name.data());
      note_text(run, otbmsgs(kSet, 40, static_cast<int>(name.size()), name.data()));
    }
    keep(40, name);
    return fail();
  }
  if (k == 20) return 0;
  // Moments too large in magnitude for a double (parameter values of
  // extreme magnitude) make no fit function; moving the values a little
  // does not help.
  for (double v : fs.sigma)
    if (!std::isfinite(v)) {
      if (!silent) {
        xpmlog(kSet, 41);
        note_text(run, otbmsg(kSet, 41));
      }
      keep(41);
      return fail();
    }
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
      std::vector<double> pivots(static_cast<size_t>(n));
      if (coschin(n, run.singular, det, fs.sigma_inv.data(), pivots.data()) != 0) {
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
        keep(42);
        keep(43);
        fs.ln_det_sigma = -big;
        return fail();
      }
      fs.ln_det_sigma = std::log(det[0]) + det[1] * kLn10;
      double tr = 0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) tr += (i == j ? 1 : 2) * S[pk(i, j)] * fs.sigma_inv[pk(i, j)];
      fs.fit_raw = trace_form(trace_weights(run, dense));
      // ln |Sigma| - ln |S| from the ratios of the two factors' pivots,
      // each near 1 at a fit: the difference of the two logarithms, each
      // of the size of n ln of the data's units, kept digits only to about
      // the rounding of those.
      if (run.input_pivots.size() == static_cast<size_t>(n)) {
        double ld = 0;
        for (int i = 0; i < n; ++i) ld += std::log(pivots[static_cast<size_t>(i)] / run.input_pivots[static_cast<size_t>(i)]);
        F = (tr - n) + ld;
      } else {
        F = tr + fs.ln_det_sigma - run.log_det_input - n;
      }
      break;
    }
    case kMethodWls: {
      fs.work = fs.resid;
      if (cosfsub(static_cast<int>(q), 1, 0.0, run.weights, fs.work.data()) != run.weight_zero_rows) xexit(9999, 0);
      const double r = scaled_norm(q, fs.work.data(), 0);
      if (r >= kNormLimit) return 5;
      fs.fit_raw = r * r;
      F = fs.fit_raw;
      fs.dfds = fs.work;
      cosbsub(static_cast<int>(q), 1, 0.0, run.weights, fs.dfds.data());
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
  // A point that cannot be evaluated even moved a little is handed back as
  // it came, so that the caller decides where to go from it.
  const std::vector<double> given(x, x + run.model.n_par_model);
  auto failed = [&](int r) {
    if (r < 0) std::copy(given.begin(), given.end(), x);
    return r;
  };
  for (;;) {
    int slot = -1;
    const int r = fit_once(run, x, phase, &slot, attempts <= max_retry);
    if (r != -2) return failed(r);
    scale = attempts == 0 ? 0.001 : attempts == 1 ? 1.0 : scale * 4.0;
    if (!cosinup(run, x, &attempts, max_retry, slot, scale, k, own && p->bounds ? p->lower : nullptr,
                 own && p->bounds ? p->upper : nullptr))
      return failed(fit_once(run, x, phase, &slot, false));
  }
}

}  // namespace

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

}  // namespace qor::semra
