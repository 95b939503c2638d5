// The Turnbull estimate of interval-censored lifetimes: the innermost
// intervals and their incidence, the EM iterations with the polishing of
// negligible probabilities and the Kuhn-Tucker check, the standard errors
// of the cumulative probabilities from the observed information, their
// pointwise and simultaneous limits, and the plot data built on them.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/utilfile.h"
#include "frame/xinit.h"
#include "frame/wobmth.h"
#include "numeric/zprobit.h"
#include "timefit/tmfpint.h"

namespace {

constexpr double kTiny16 = 1.110223024625157e-16;
constexpr double kTiny13 = 1.110223024625157e-13;
constexpr double kExpLimit = 709.78271289339;

// A block of n values of T from the pool (zero-filled), or from ordinary
// memory without a pool; given back when it goes.
template <class T>
class Work {
 public:
  Work() = default;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() {
    if (pool_ != nullptr && data_ != nullptr) vmfree_handler(pool_, data_, 0, 4);
  }
  // False when the pool has no room.
  bool get(HostMemHandler* pool, size_t n) {
    if (pool == nullptr) {
      own_.assign(std::max<size_t>(n, 1), T{});
      data_ = own_.data();
      return true;
    }
    pool_ = pool;
    data_ = static_cast<T*>(vmalcp_handler(pool, std::max<size_t>(n, 1) * sizeof(T), 6));
    return data_ != nullptr;
  }
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }

 private:
  HostMemHandler* pool_ = nullptr;
  T* data_ = nullptr;
  std::vector<T> own_;
};

// The incidence of observations and innermost intervals (a byte per pair:
// the interval lies inside the observation's), row by row in the order of
// the observations: an n x m matrix in memory, or, when the pool has no
// room for it, a utility file of the rows read back a buffer at a time.
class Incidence {
 public:
  int n = 0, m = 0;
  Work<double> w;              // the observations' weights

  ~Incidence() {
    if (file_ != nullptr) xcclose(file_, 0);
  }
  // Storage for n rows of m: 0, or 1 when no utility file can be opened.
  int make(HostMemHandler* pool) {
    if (matrix_.get(pool, static_cast<size_t>(n) * m)) return 0;
    UtilFileOpenBlock block{};
    block.flags = 0x80000008;
    if (qor_status(xcopen(&file_, &block)) != kUtilOpened || file_ == nullptr) {
      file_ = nullptr;
      xpmlog(tmfg::kSet, 6);
      return 1;
    }
    rows_ = std::max(1, std::min(n, (1 << 16) / std::max(m, 1)));
    if (!buffer_.get(pool, static_cast<size_t>(rows_) * m)) {
      rows_ = 1;
      if (!buffer_.get(pool, static_cast<size_t>(m))) {
        xmemmsg(static_cast<double>(m));
        xexit(kExitMemory, 0);
      }
    }
    return 0;
  }
  bool in_memory() const { return file_ == nullptr; }
  // Row i, in order from 0 (the rows are written once, then read).
  uint8_t* row_to_write(int i) {
    if (file_ == nullptr) return &matrix_[static_cast<size_t>(i) * m];
    const int at = i % rows_;
    if (at == 0 && i > 0) flush(rows_);
    return &buffer_[static_cast<size_t>(at) * m];
  }
  void written() {
    if (file_ != nullptr && n > 0) flush((n - 1) % rows_ + 1);
  }
  // The rows in order: rewind, then next() n times.
  void rewind() {
    next_ = 0;
    if (file_ != nullptr) xcpoint(file_, 0);
  }
  const uint8_t* next() {
    const int i = next_++;
    if (file_ == nullptr) return &matrix_[static_cast<size_t>(i) * m];
    const int at = i % rows_;
    if (at == 0) {
      const int count = std::min(rows_, n - i);
      if (xcread(file_, buffer_.data(), count * m) != 0) {
        xpmlog(tmfg::kSet, 6);
        xexit(kExitUtilIo, 0);
      }
    }
    return &buffer_[static_cast<size_t>(at) * m];
  }

 private:
  void flush(int count) {
    if (xcwrite(file_, buffer_.data(), count * m) != 0) {
      xpmlog(tmfg::kSet, 6);
      xexit(kExitUtilWrite, 0);
    }
  }
  Work<uint8_t> matrix_;
  void* file_ = nullptr;
  Work<uint8_t> buffer_;
  int rows_ = 1;
  int next_ = 0;
};

// One run of EM iterations from the expected counts s (summing to N):
// returns true when the log-likelihood settled. On return s holds the
// counts at which the last log-likelihood was taken and A the derivatives
// d_j of the log-likelihood.
bool emiter(Incidence& inc, double N, const TmfTurnbullOptions& opt, std::vector<double>& s,
            std::vector<double>& A, TmfTurnbull* out) {
  const int m = inc.m;
  std::vector<double> saved(m), B(m);
  double previous = 0;
  bool converged = false;
  for (int k = 0; k <= opt.max_iter; ++k) {
    saved = s;
    std::fill(A.begin(), A.end(), 0.0);
    std::fill(B.begin(), B.end(), 0.0);
    double loglik = -N * std::log(N);
    bool empty = false;
    inc.rewind();
    for (int i = 0; i < inc.n; ++i) {
      const uint8_t* a = inc.next();
      double D = 0;
      for (int j = 0; j < m; ++j)
        if (a[j]) D += s[j];
      if (D < kTiny16) {
        empty = true;
        break;
      }
      loglik += inc.w[i] * std::log(D);
      const double c = inc.w[i] / D;
      for (int j = 0; j < m; ++j)
        if (a[j]) {
          B[j] += c * s[j];
          A[j] += c;
        }
    }
    if (empty) break;
    s = B;
    if (k > 0 && std::fabs(loglik - previous) < opt.tol_like) converged = true;
    previous = loglik;
    out->iterations = k;
    out->loglike = loglik;
    if (opt.keep_history && (converged || std::fmod(k, std::max(1, opt.print_every)) < kTiny13)) {
      TmfTurnbull::Step step{k, loglik, saved};
      for (double& v : step.prob) v /= N;
      out->history.push_back(std::move(step));
    }
    if (converged) break;
  }
  for (double& v : A) v *= N;
  s = saved;
  return converged;
}

// Element (i, j) of a packed symmetric matrix (lower triangle by rows).
inline size_t packed(int i, int j) {
  return i >= j ? static_cast<size_t>(i) * (i + 1) / 2 + j : static_cast<size_t>(j) * (j + 1) / 2 + i;
}

// Sweeps a packed symmetric matrix of order k on every pivot that passes
// its tolerance; the unswept pivots get zero rows and columns. The result
// is the inverse on the swept pivots.
void invert(double* H, int k, const std::vector<double>& tol) {
  std::vector<char> swept(static_cast<size_t>(k), 0);
  for (int p = 0; p < k; ++p) {
    const double d = H[packed(p, p)];
    if (!(d > tol[p])) continue;
    swept[p] = 1;
    for (int i = 0; i < k; ++i) {
      if (i == p) continue;
      const double f = H[packed(i, p)] / d;
      if (f == 0) continue;
      for (int j = 0; j <= i; ++j)
        if (j != p) H[packed(i, j)] -= f * H[packed(j, p)];
    }
    for (int i = 0; i < k; ++i)
      if (i != p) H[packed(i, p)] /= d;
    H[packed(p, p)] = -1 / d;
  }
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j) H[packed(i, j)] = swept[i] && swept[j] ? -H[packed(i, j)] : 0.0;
}

}  // namespace

namespace {

// The innermost intervals from the n left ends and the n right ends of the
// observations (sorted here, repeats dropped): for each distinct right end
// the largest left end below it; each such left end with the smallest
// right end above it.
int innermost(double* l, double* r, int n, std::vector<double>* q, std::vector<double>* p) {
  std::sort(l, l + n);
  std::sort(r, r + n);
  const int nl = static_cast<int>(std::unique(l, l + n) - l);
  const int nr = static_cast<int>(std::unique(r, r + n) - r);
  q->clear();
  p->clear();
  for (int k = 0; k < nr; ++k) {
    const double* it = std::lower_bound(l, l + nl, r[k]);  // first l >= r_k
    if (it == l) continue;
    const double left = *(it - 1);
    if (q->empty() || q->back() != left) q->push_back(left);
  }
  std::sort(q->begin(), q->end());
  q->erase(std::unique(q->begin(), q->end()), q->end());
  for (double qj : *q) p->push_back(*std::upper_bound(r, r + nr, qj));
  return static_cast<int>(q->size());
}

}  // namespace

int tmf_innermost(const std::vector<TmfInterval>& obs, std::vector<double>* q, std::vector<double>* p) {
  std::vector<double> l, r;
  for (const TmfInterval& o : obs) {
    l.push_back(o.left);
    r.push_back(o.right);
  }
  return innermost(l.data(), r.data(), static_cast<int>(obs.size()), q, p);
}

int tmf_turnbull(const std::vector<TmfInterval>& obs, const TmfTurnbullOptions& opt, TmfTurnbull* out) {
  return tmf_turnbull(
      static_cast<int>(obs.size()),
      [&](const std::function<void(const TmfInterval&)>& fn) {
        for (const TmfInterval& o : obs) fn(o);
      },
      opt, out);
}

int tmf_turnbull(int n, const TmfIntervalSource& each, const TmfTurnbullOptions& opt, TmfTurnbull* out) {
  TmfTurnbull& t = *out;
  t = TmfTurnbull{};
  Incidence inc;
  inc.n = n;
  {
    // The innermost intervals from the observations' ends.
    Work<double> l, r;
    if (!l.get(opt.pool, static_cast<size_t>(n)) || !r.get(opt.pool, static_cast<size_t>(n)) ||
        !inc.w.get(opt.pool, static_cast<size_t>(n))) {
      xmemmsg(static_cast<double>(n) * 3 * sizeof(double));
      xexit(kExitMemory, 0);
    }
    int i = 0;
    each([&](const TmfInterval& o) {
      if (i < n) {
        l[static_cast<size_t>(i)] = o.left;
        r[static_cast<size_t>(i)] = o.right;
        ++i;
      }
    });
    inc.m = innermost(l.data(), r.data(), i, &t.q, &t.p);
  }
  if (inc.m == 0) return 1;
  const int m = inc.m;
  if (inc.make(opt.pool) != 0) return 2;
  t.incidence_in_memory = inc.in_memory();
  double N = 0;
  {
    int i = 0;
    each([&](const TmfInterval& o) {
      if (i >= n) return;
      inc.w[static_cast<size_t>(i)] = o.weight;
      N += o.weight;
      uint8_t* a = inc.row_to_write(i);
      for (int j = 0; j < m; ++j) a[j] = t.q[j] >= o.left && t.p[j] <= o.right;
      ++i;
    });
    inc.written();
  }

  // Start values and the EM.
  std::vector<double> s(m, N / m), A(m, 0.0);
  if (!opt.problist.empty()) {
    const int k = std::min(static_cast<int>(opt.problist.size()), m);
    double total = 0;
    for (int j = 0; j < k; ++j) total += opt.problist[j];
    std::fill(s.begin(), s.end(), 0.0);
    for (int j = 0; j < k; ++j) s[j] = total > 0 ? N * opt.problist[j] / total : 0;
  }
  const double tolprob = qor_is_missing(opt.tol_prob) ? 1e-6 : opt.tol_prob;
  bool converged = emiter(inc, N, opt, s, A, &t);

  // Polishing: negligible probabilities to 0, the rest scaled up, EM again.
  std::vector<double> saved_s = s, saved_A = A;
  if (opt.polish && converged) {
    double R = 0;
    for (double& v : s)
      if (v < N * tolprob) {
        R += v;
        v = 0;
      }
    for (double& v : s) v /= 1 - R / N;
    if (R > 0 && !emiter(inc, N, opt, s, A, &t)) {
      s = saved_s;
      A = saved_A;
    }
    converged = true;
  }
  std::vector<double> u(m, 0.0);
  for (int j = 0; j < m; ++j) {
    if (s[j] < N * kTiny13) {
      s[j] = 0;
      u[j] = N - A[j];
    }
    A[j] = u[j] - N + A[j];
  }
  t.grad = A;
  t.mult = u;
  bool kkt = true;
  for (double v : u)
    if (v < -kTiny13) kkt = false;
  if (opt.polish && converged && !kkt) {
    double T = 0;
    for (int j = 0; j < m; ++j)
      if (u[j] < -kTiny13) {
        s[j] = saved_s[j];
        T += s[j];
      }
    if (T > 0) {
      for (int j = 0; j < m; ++j)
        if (u[j] >= -kTiny13) s[j] *= 1 - T / N;
      std::vector<double> A2(m, 0.0);
      converged = emiter(inc, N, opt, s, A2, &t);
    }
  }
  t.status = !kkt ? 1 : !converged ? 2 : 0;
  t.prob.resize(m);
  for (int j = 0; j < m; ++j) t.prob[j] = s[j] / N;

  // Standard errors from the observed information of s_1 .. s_(m-1); all
  // 0 when the pool has no room for the matrix.
  const int k = m - 1;
  t.se.assign(m, 0.0);
  Work<double> H;
  if (k > 0 && !H.get(opt.pool, static_cast<size_t>(k) * (k + 1) / 2)) t.information_short = true;
  if (k > 0 && !t.information_short) {
    inc.rewind();
    for (int i = 0; i < inc.n; ++i) {
      const uint8_t* a = inc.next();
      double D = 0;
      for (int j = 0; j < m; ++j)
        if (a[j]) D += t.prob[j];
      if (D < kTiny16) continue;
      const double e = inc.w[i] / (D * D);
      for (int j = 0; j < k; ++j) {
        const int cj = a[j] - a[m - 1];
        if (cj == 0) continue;
        for (int l = 0; l <= j; ++l) {
          const int cl = a[l] - a[m - 1];
          if (cl != 0) H[packed(j, l)] += e * cj * cl;
        }
      }
    }
    std::vector<double> tol(static_cast<size_t>(k));
    for (int j = 0; j < k; ++j) {
      const double h = H[packed(j, j)];
      tol[j] = h > 0 ? h * opt.singular : 1;
    }
    invert(H.data(), k, tol);
    // The variance of F_j = s_1 + ... + s_j: the sum of the covariances of
    // the first j + 1 probabilities, grown by one row at a time.
    double v = 0;
    for (int j = 0; j < k; ++j) {
      double row = 0;
      for (int b = 0; b < j; ++b) row += H[packed(j, b)];
      v += H[packed(j, j)] + 2 * row;
      t.se[j] = v > 0 ? std::sqrt(v) : v;
    }
  }

  // Cumulative probabilities and their limits.
  const double missing = qor_missing_value('.');
  const double z = zprobit(1 - opt.alpha / 2);
  t.F.resize(m);
  t.lower.resize(m);
  t.upper.resize(m);
  t.sim_lower.assign(m, missing);
  t.sim_upper.assign(m, missing);
  double F = 0;
  for (int j = 0; j < m; ++j) {
    F += t.prob[j];
    t.F[j] = F;
    const double se = t.se[j];
    if (se < kTiny16 || F < kTiny16 || 1 - F < kTiny16) {
      t.lower[j] = t.upper[j] = F;
      continue;
    }
    const double v = z * se / ((1 - F) * F);
    const double g = v < kExpLimit ? std::exp(v) : 1.0;
    t.lower[j] = F / (F + (1 - F) * g);
    t.upper[j] = F / (F + (1 - F) / g);
  }
  if (opt.simultaneous && m > 1) {
    double a = opt.simul_a, b = opt.simul_b;
    if (qor_is_missing(a)) {
      auto band = [&](int j) {
        const double x = N * t.se[j] * t.se[j] / ((1 - t.F[j]) * (1 - t.F[j]));
        return x / (1 + x);
      };
      a = band(0);
      b = band(m - 2);
    }
    double c = simconfact(a, b, opt.alpha);
    if (qor_is_missing(c)) c = 1;
    for (int j = 0; j < m - 1; ++j) {
      const double Fj = t.F[j], se = t.se[j];
      if (se <= kTiny13 || Fj <= kTiny13 || Fj >= 0.999999999999889) continue;
      const double v = c * se / ((1 - Fj) * Fj);
      const double g = v < kExpLimit ? std::exp(v) : 1.0;
      t.sim_lower[j] = Fj / (Fj + (1 - Fj) * g);
      t.sim_upper[j] = Fj / (Fj + (1 - Fj) / g);
    }
    for (int j = 1; j < m - 1; ++j)
      if (!qor_is_missing(t.sim_lower[j]) && !qor_is_missing(t.sim_lower[j - 1]))
        t.sim_lower[j] = std::max(t.sim_lower[j], t.sim_lower[j - 1]);
    for (int j = m - 2; j >= 1; --j)
      if (!qor_is_missing(t.sim_upper[j]) && !qor_is_missing(t.sim_upper[j - 1]))
        t.sim_upper[j - 1] = std::min(t.sim_upper[j - 1], t.sim_upper[j]);
  }
  return 0;
}

namespace tmfp {

int tmfedta(PlotRun& r) {
  const TmfPlotModel& m = r.model;
  TmfProc* proc = r.proc;
  const int c = m.effects;
  // Each observation's interval (L, R]: an exact value x as
  // (x - 1.1e-13, x], open ends as the largest double.
  auto each = [&](const std::function<void(const TmfInterval&)>& fn) {
    tmfg::RecordCursor cursor(m);
    for (const TmfCell* rec = cursor.next(); rec != nullptr; rec = cursor.next()) {
      const double x = rec[c + 1].value, u = rec[c + 2].value;
      const int kind = rec[c].code;
      TmfInterval o{x - kTiny13, x, m.frequency ? rec[c + 4].value : 1.0};
      if (kind == -1) {
        o = {x, DBL_MAX, o.weight};
      } else if (kind == -2) {
        o = {-DBL_MAX, x, o.weight};
      } else if (kind != 0 && std::fabs(u - x) >= kTiny13) {
        o = {x, u, o.weight};
      }
      fn(o);
    }
  };
  TmfTurnbullOptions opt;
  opt.max_iter = r.max_item;
  opt.print_every = r.max_item_print;
  opt.tol_like = r.tol_like;
  opt.tol_prob = r.tol_prob;
  opt.polish = r.polish;
  opt.keep_history = r.itprintem;
  opt.alpha = m.alpha;
  opt.singular = proc->singularTol;
  opt.simultaneous = r.np_intervals == 1;
  opt.simul_a = r.simul_a;
  opt.simul_b = r.simul_b;
  if (stmtslot::count(r.st, kProbList) > 0) {
    const auto* v = stmtslot::list<const double>(r.st, kProbList);
    opt.problist.assign(v, v + stmtslot::count(r.st, kProbList));
  }
  opt.pool = proc->groupPool;
  TmfTurnbull& t = r.turnbull;
  if (const int rc = tmf_turnbull(m.records, each, opt, &t); rc != 0) {
    if (rc == 1) xpmlog(tmfg::kSet, 520);
    return 1;
  }
  r.turnbull_done = true;
  tmfpemh(r);
  if (t.information_short) {
    xpmlog(tmfg::kSet, 511);
    if (proc->tablesOn) {
      OtbArgument a[2] = {otb_char(273, 'l'), otb_address(577, kOtbHandle, otbmsg(tmfg::kSet, 511))};
      qor_otb_call(proc->otbManager, kOtbNote, 2, a);
    }
  }

  // The status in the log and in its table.
  void* reason = nullptr;
  if (t.status == 1) {
    xpmlog(tmfg::kSet, 512);
    reason = otbmsg(0, 512);
  } else if (t.status == 2) {
    if (t.iterations > 0) {
      xpmlog(tmfg::kSet, 510, t.iterations);
      reason = otbmsgs(tmfg::kSet, 515, t.iterations);
    } else {
      xpmlog(tmfg::kSet, 534);
      reason = otbmsg(0, 519);
    }
  } else {
    xpmlog(tmfg::kSet, 516);
    reason = otbmsg(0, 517);
  }
  // An estimate that did not converge, or may not be the maximum, is shown
  // as it stands; its warning ends the step with the warnings code.
  if (proc->tablesOn) {
    int32_t status = t.status;
    void* tab = lmfotb::create_table(proc->otbManager, "TConvergenceStatus", otbmsg(0, 518));
    OtbArgument col[] = {otb_int(103, kOtbHandle), lmfotb::handle(138, otbtxt("Reason", 6)),
                         otb_address(285, kOtbCell, &reason)};
    qor_otb_call(tab, kOtbColumn, 3, col);
    lmfotb::int_column(tab, "Status", &status);
    LabelColumn label(r, tab);
    void* open = lmfotb::open_table(proc->otbManager, tab, "stat.timefit.ConvergenceStatus");
    lmfotb::emit_row(tab);
    lmfotb::close_table(proc->otbManager, tab, open);
  }

  // The points: the right end of each innermost interval at its
  // cumulative probability, the last one excepted.
  const int mm = static_cast<int>(t.q.size());
  r.turnbull_right = t.p;
  r.turnbull_f = t.F;
  r.plot.turnbull_count = mm;
  r.plot.turnbull_right = r.turnbull_right.data();
  r.plot.turnbull_f = r.turnbull_f.data();

  // Ranges for the axes.
  double minF, maxF, lo, hi;
  if (mm == 1) {
    minF = 0;
    maxF = 1;
    const double v = t.p[0] == DBL_MAX ? t.q[0] : t.p[0];
    lo = v - std::fabs(v) * 0.5;
    hi = v + std::fabs(v) * 0.5;
  } else if (mm == 2) {
    minF = t.F[0];
    maxF = 1;
    lo = t.p[0];
    hi = t.p[1] == DBL_MAX ? t.q[1] : t.p[1];
    if (!(hi > lo)) hi = lo + std::fabs(lo) * 0.5;
  } else {
    minF = t.F[0];
    maxF = t.F[mm - 2];
    lo = t.p[0];
    hi = t.p[mm - 2];
  }
  if (m.log_response) {
    lo *= kLog10e;
    hi *= kLog10e;
  }
  if (!(hi > lo)) hi = lo + 1;
  data_axis(r, lo, hi);
  return probability_window(r, minF, maxF);
}

}  // namespace tmfp
