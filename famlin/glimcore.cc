// The fit of a generalized linear model on a dense design. The regression
// parameters are found by minimising half the deviance (the negative
// log-likelihood at unit dispersion, whose minimiser is the same for every
// dispersion) with the ridge-stabilised Newton solver and the observed
// Hessian; the scale follows from the fitted means.
#include "famlin/glimcore.h"

#include <algorithm>
#include <cmath>
#include <memory>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "famlin/glimfn.h"
#include "frame/hugemem.h"
#include "frame/missing.h"
#include "numeric/zdigama.h"
#include "numeric/znewrap.h"
#include "numeric/zreltol.h"

namespace {

constexpr double kHuge = 1.7976931348623157e308;

struct Obs {
  double y, w, f, off;
  int32_t row;  // its row of the problem
};

// The results of one pass over the observations at a point b of the
// regression parameters, with the built-in functions: half the deviance's
// sum and the gradient and Hessian of half the deviance (the expected or
// the observed information); with `stats`, also the Pearson statistic and
// the log-likelihood at unit scale, which only the point the fit ends at
// needs (complete_stats forms them there). Each sum is formed in the order
// the separate passes form it.
struct Evaluation {
  bool valid = false;
  std::vector<double> b;
  int32_t dist = 0;
  double k = 0;
  bool expected = false;
  double dev = 0, chi = 0, ll = 0;
  bool stats = false;
  std::vector<double> g, h;
};

struct Model {
  const GlimProblem* pr;
  // The observations that take part, n of them: their values where the
  // problem holds them (every row taking part, no events/trials), else
  // copies of the rows kept. A null weight, frequency or offset is 1, 1, 0;
  // a null row map is the identity.
  size_t n = 0;
  const double* y = nullptr;
  const double* w = nullptr;
  const double* f = nullptr;
  const double* off = nullptr;
  const int32_t* row = nullptr;
  std::vector<double> yOwn, wOwn, fOwn, offOwn;
  std::vector<int32_t> rowOwn;
  std::vector<int32_t> est;   // estimated columns
  std::vector<int32_t> estOf; // per column its position among the estimated, or -1
  // The design of the kept observations by rows, in ascending column order:
  // the problem's cells when every row takes part, else a copy of the kept
  // rows' nonzero cells.
  GlimRows rows;
  std::vector<size_t> rowStartOwn;
  std::vector<int32_t> cellColOwn;
  std::vector<double> cellValOwn;
  // When the estimated cells fill most of the design (see make_dense), the
  // estimated columns' values also by rows, contiguous, zeros included:
  // row i is dense[i * est.size() ...]; null otherwise. A design whose rows
  // hold every column, none aliased, is its own dense form.
  const double* dense = nullptr;
  std::vector<double> denseOwn;
  int32_t dist;               // the distribution in use (the start of a negative binomial fit is Poisson)
  double k = 0;               // negative binomial dispersion: Var = mu + k mu^2 / w
  int32_t link;
  double power;
  std::vector<double> beta;   // full p vector at the last evaluation
  NewtonWork* work = nullptr;
  double converge;
  std::vector<GlimIter>* history;
  int32_t iteration = 0;
  int32_t derivCalls = 0;     // derivative evaluations of the solver: the k-th serves step k
  // The next pass is likely at the point the fit ends at: it forms the
  // Pearson statistic and the log-likelihood too (see Evaluation).
  bool statsWanted = false;
  int32_t scoring = 0;        // steps with the expected information (SCORING=)
  double ridge = 0;
  // The solver works on b_k times colScale[k] (a power of two over the
  // size of the linear predictor), so that a covariate of tiny or huge
  // values, or a response in other units, gives it a problem of ordinary
  // scale; solverB holds b at the solver's current point.
  std::vector<double> colScale;
  // Empty, or each column's sum of squares over the rows (unit
  // frequencies), as the solver's scales sum them: the aliasing sweep's
  // diagonal.
  std::vector<double> columnSquares;
  std::vector<double> solverB;
  GlimStandard standard;      // the parametrization of the convergence test (of the design as it is)
  // The standardization of the design columns (GlimStandard) and the rows
  // of the standardized columns in which the fit works when it is not the
  // identity (rows then views them); toRaw: that of the estimated
  // parameters, which brings the results back to the columns' own scale.
  GlimStandard columns, toRaw;
  std::vector<size_t> stdRowStart;
  std::vector<int32_t> stdCellCol;
  std::vector<double> stdCellVal;
  // The standardized values alone, where the rows keep their pattern.
  std::unique_ptr<double[]> stdValues;
  // The joint fit of the regression parameters and a scale estimated by
  // maximum likelihood (solve_joint): the kind of its last coordinate, 0
  // outside it, and the frequencies' sum N.
  int32_t joint = 0;
  double jointUnit = 1;  // the solver's scale coordinate is the scale over it
  double freqSum = 0;
  // The last two points evaluated in one pass (see evaluate).
  Evaluation evals[2];
  int32_t evalNext = 0;

  [[gnu::always_inline]] Obs obs(size_t i) const {
    return Obs{y[i], w != nullptr ? w[i] : 1.0, f != nullptr ? f[i] : 1.0, off != nullptr ? off[i] : 0.0,
               row != nullptr ? row[i] : static_cast<int32_t>(i)};
  }
};

// The link's value and derivatives at mu; eta may be null (the derivatives
// alone).
int32_t link_fn(const Model& m, double mu, double* eta, double* d1, double* d2) {
  switch (m.link) {
    case kUserLink: {
      const GlimUser& u = *m.pr->user;
      double value = 0;
      if (u.link(u.context, mu, eta != nullptr ? eta : &value, d1, d2) != 0) return 1;
      return std::isfinite(*d1) && *d1 != 0 ? 0 : 1;
    }
    case kIdentity: return glimidn(mu, eta, d1, d2);
    case kLog: return glimpwr(mu, eta, d1, d2, 0);
    case kLogit: return glimlgt(mu, eta, d1, d2);
    case kProbit: return glimpbt(mu, eta, d1, d2);
    case kCloglog: return glimllg(mu, eta, d1, d2);
    default: return glimpwr(mu, eta, d1, d2, m.power);
  }
}

int32_t inverse_link(const Model& m, double eta, double* mu) {
  switch (m.link) {
    case kUserLink: return m.pr->user->inverse(m.pr->user->context, eta, mu) != 0 || !std::isfinite(*mu) ? 1 : 0;
    case kIdentity: return glimiid(eta, mu);
    case kLog: return glimipw(eta, mu, 0);
    case kLogit: return glimilt(eta, mu);
    case kProbit: return glimipb(eta, mu);
    case kCloglog: return glimilg(eta, mu);
    default: return glimipw(eta, mu, m.power == 0 ? 0 : 1 / m.power);
  }
}

const GlimUser* g_user = nullptr;  // the caller's functions during a fit

inline int32_t variance(int32_t dist, double mu, double* v, double* dv, double k = 0) {
  switch (dist) {
    case kUserDist:
      return g_user->variance(g_user->context, mu, v, dv) != 0 || !(*v > 0) || !std::isfinite(*v) ? 1 : 0;
    case kNegBin:
    case kGeometric: *v = k; return glimvnb(mu, v, dv);
    case kPoisson: return glimvps(mu, v, dv);
    case kBinomial: return glimvbn(mu, v, dv);
    case kGamma: return glimvgm(mu, v, dv);
    case kInvGauss: return glimvig(mu, v, dv);
    default: return glimvnm(mu, v, dv);
  }
}

// Deviance and log-likelihood contributions of one observation (binomial:
// both parts); either may be null (the other alone). A caller's deviance
// forms both.
inline int32_t deviance(int32_t dist, double mu, double y, double s, double* d, double* l) {
  switch (dist) {
    case kPoisson: return glimdps(mu, y, d, l, s);
    case kBinomial: {
      double d2 = 0, l2 = 0;
      if (glimdbn(mu, y, d, l, s) != 0 ||
          glimdbn(1 - mu, 1 - y, d != nullptr ? &d2 : nullptr, l != nullptr ? &l2 : nullptr, s) != 0)
        return 1;
      if (d != nullptr) *d += d2;
      if (l != nullptr) *l += l2;
      return 0;
    }
    case kGamma: return glimdgm(mu, y, d, l, s);
    case kInvGauss: return glimdig(mu, y, d, l, s);
    case kNegBin:
    case kGeometric: return glimdnb(mu, y, d, l, s);
    case kUserDist: {
      // The log-likelihood of a deviance: minus half of it over the dispersion.
      double own = 0;
      if (d == nullptr) d = &own;
      if (g_user->deviance(g_user->context, mu, y, d) != 0 || !std::isfinite(*d)) return 1;
      if (l != nullptr) *l = -*d / (2 * s * s);
      return 0;
    }
    default: return glimdnm(mu, y, d, l, s);
  }
}

bool nb_family(int32_t dist) { return dist == kNegBin || dist == kGeometric; }

// The prior weight of an observation's contributions: f w, or f for the
// negative binomial, whose weight divides the dispersion instead.
double prior(const Model& m, const Obs& o) { return nb_family(m.dist) ? o.f : o.f * o.w; }
// Dispersion of an observation (negative binomial).
double k_of(const Model& m, const Obs& o) { return m.k / o.w; }
// The deviance's scale argument at unit dispersion: the log dispersion for
// the negative binomial.
double unit_s(const Model& m, const Obs& o) { return nb_family(m.dist) ? std::log(m.k) - std::log(o.w) : 1.0; }

// The caller's functions of a user link or distribution are told which
// observation the evaluations that follow belong to.
void observe(const Model& m, const Obs& o, double eta) {
  const GlimUser* u = m.pr->user;
  if (u != nullptr && u->observe != nullptr) u->observe(u->context, o.row, o.y, eta);
}

constexpr size_t kDenseBlock = 8;  // rows added to the crossproduct together

double eta_of(const Model& m, int32_t i, const double* b) {
  double eta = m.off != nullptr ? m.off[i] : 0.0;
  if (m.dense != nullptr) {
    const size_t q = m.est.size();
    const double* x = m.dense + static_cast<size_t>(i) * q;
    for (size_t e = 0; e < q; ++e) eta += x[e] * b[e];
    observe(m, m.obs(static_cast<size_t>(i)), eta);
    return eta;
  }
  for (size_t k = m.rows.rowStart[i]; k < m.rows.rowStart[i + 1]; ++k) {
    const int32_t e = m.estOf[m.rows.cellCol[k]];
    if (e >= 0) eta += m.rows.cellVal[k] * b[e];
  }
  observe(m, m.obs(static_cast<size_t>(i)), eta);
  return eta;
}

// Adds the rows i0 .. i0+nb-1 of a dense design to g and h as add_row
// does, several rows to each element in turn: every element receives its
// terms in the same order, row by row. Four elements of a row of h are
// summed side by side (independent chains); NB fixed lets the row loop
// unroll.
template <size_t NB>
void add_dense_block(size_t q, const double* x, size_t nb, const double* wt, const double* s, double* g, double* h) {
  const size_t n = NB != 0 ? NB : nb;
  for (size_t a = 0; a < q; ++a) {
    if (g != nullptr) {
      double ga = g[a];
      for (size_t r = 0; r < n; ++r) ga += s[r] * x[r * q + a];
      g[a] = ga;
    }
    double wa[kDenseBlock];
    for (size_t r = 0; r < n; ++r) wa[r] = wt[r] * x[r * q + a];
    double* row = h + a * (a + 1) / 2;
    size_t c = 0;
    for (; c + 4 <= a + 1; c += 4) {
      double t0 = row[c], t1 = row[c + 1], t2 = row[c + 2], t3 = row[c + 3];
      for (size_t r = 0; r < n; ++r) {
        const double* xr = x + r * q + c;
        t0 += wa[r] * xr[0];
        t1 += wa[r] * xr[1];
        t2 += wa[r] * xr[2];
        t3 += wa[r] * xr[3];
      }
      row[c] = t0;
      row[c + 1] = t1;
      row[c + 2] = t2;
      row[c + 3] = t3;
    }
    for (; c <= a; ++c) {
      double t = row[c];
      for (size_t r = 0; r < n; ++r) t += wa[r] * x[r * q + c];
      row[c] = t;
    }
  }
}

#if defined(__x86_64__)
// The masks of a four-lane vector's first 0 to 3 lanes (a row's last,
// partial vector).
alignas(32) constexpr int64_t kTailMasks[4][4] = {{0, 0, 0, 0}, {-1, 0, 0, 0}, {-1, -1, 0, 0}, {-1, -1, -1, 0}};

// add_dense_block with four elements side by side in a vector register:
// each lane sums its element's terms in the same order, row by row, with
// the same products (a multiplication, then an addition: no fused
// multiply-add), so the sums are those of add_dense_block bit for bit. NB
// fixed (a full block) unrolls the row loop.
template <size_t NB>
__attribute__((target("avx2"))) void add_dense_block_avx2(size_t q, const double* x, size_t nb, const double* wt,
                                                          const double* s, double* g, double* h) {
  const size_t n = NB != 0 ? NB : nb;
  const double* xr[kDenseBlock];
  for (size_t r = 0; r < n; ++r) xr[r] = x + r * q;
  if (g != nullptr) {
    __m256d sr[kDenseBlock] = {};
#pragma GCC unroll 8
    for (size_t r = 0; r < n; ++r) sr[r] = _mm256_set1_pd(s[r]);
    size_t a = 0;
    for (; a + 4 <= q; a += 4) {
      __m256d t = _mm256_loadu_pd(g + a);
#pragma GCC unroll 8
      for (size_t r = 0; r < n; ++r) t = _mm256_add_pd(t, _mm256_mul_pd(sr[r], _mm256_loadu_pd(xr[r] + a)));
      _mm256_storeu_pd(g + a, t);
    }
    if (a < q) {
      const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(kTailMasks[q - a]));
      __m256d t = _mm256_maskload_pd(g + a, mask);
#pragma GCC unroll 8
      for (size_t r = 0; r < n; ++r) t = _mm256_add_pd(t, _mm256_mul_pd(sr[r], _mm256_maskload_pd(xr[r] + a, mask)));
      _mm256_maskstore_pd(g + a, mask, t);
    }
  }
  double* row = h;
  for (size_t a = 0; a < q; row += ++a) {
    __m256d wa[kDenseBlock] = {};
#pragma GCC unroll 8
    for (size_t r = 0; r < n; ++r) wa[r] = _mm256_set1_pd(wt[r] * xr[r][a]);
    size_t c = 0;
    for (; c + 8 <= a + 1; c += 8) {
      __m256d t0 = _mm256_loadu_pd(row + c), t1 = _mm256_loadu_pd(row + c + 4);
#pragma GCC unroll 8
      for (size_t r = 0; r < n; ++r) {
        t0 = _mm256_add_pd(t0, _mm256_mul_pd(wa[r], _mm256_loadu_pd(xr[r] + c)));
        t1 = _mm256_add_pd(t1, _mm256_mul_pd(wa[r], _mm256_loadu_pd(xr[r] + c + 4)));
      }
      _mm256_storeu_pd(row + c, t0);
      _mm256_storeu_pd(row + c + 4, t1);
    }
    if (c + 4 <= a + 1) {
      __m256d t = _mm256_loadu_pd(row + c);
#pragma GCC unroll 8
      for (size_t r = 0; r < n; ++r) t = _mm256_add_pd(t, _mm256_mul_pd(wa[r], _mm256_loadu_pd(xr[r] + c)));
      _mm256_storeu_pd(row + c, t);
      c += 4;
    }
    if (c <= a) {
      const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(kTailMasks[a + 1 - c]));
      __m256d t = _mm256_maskload_pd(row + c, mask);
#pragma GCC unroll 8
      for (size_t r = 0; r < n; ++r) t = _mm256_add_pd(t, _mm256_mul_pd(wa[r], _mm256_maskload_pd(xr[r] + c, mask)));
      _mm256_maskstore_pd(row + c, mask, t);
    }
  }
}

const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
#endif

// Adds nb (at most kDenseBlock) contiguous rows of q values, by the
// processor's widest kernel.
void add_dense(size_t q, const double* x, size_t nb, const double* wt, const double* s, double* g, double* h) {
#if defined(__x86_64__)
  if (kAvx2) {
    if (nb == kDenseBlock)
      add_dense_block_avx2<kDenseBlock>(q, x, nb, wt, s, g, h);
    else
      add_dense_block_avx2<0>(q, x, nb, wt, s, g, h);
    return;
  }
#endif
  if (nb == kDenseBlock)
    add_dense_block<kDenseBlock>(q, x, nb, wt, s, g, h);
  else
    add_dense_block<0>(q, x, nb, wt, s, g, h);
}

#if defined(__x86_64__)
// The block kernel of DenseCrossprod: the block's rows x (q values each)
// are copied into the zero-padded rows xb (stride values each) and
// weighted into wx (wx[r][a] = wt[r] x[r][a]); then the gradient row g
// (when s is not null) and the padded rows of the triangle h (row a at
// off[a], whole vectors up to its diagonal) get their terms row by row,
// each a multiplication then an addition. NB fixed (a full block) unrolls
// the row loop.
template <size_t NB>
__attribute__((target("avx2"))) void cross_block_avx2(size_t q, size_t stride, const size_t* off, const double* x,
                                                      double* xb, double* wx, size_t nb, const double* wt,
                                                      const double* s, double* g, double* h) {
  const size_t n = NB != 0 ? NB : nb;
  const __m256i tail = _mm256_load_si256(reinterpret_cast<const __m256i*>(kTailMasks[q % 4]));
  for (size_t r = 0; r < n; ++r) {
    const double* xr = x + r * q;
    const __m256d w = _mm256_set1_pd(wt[r]);
    size_t c = 0;
    for (; c + 4 <= q; c += 4) {
      const __m256d v = _mm256_loadu_pd(xr + c);
      _mm256_store_pd(xb + r * stride + c, v);
      _mm256_store_pd(wx + r * stride + c, _mm256_mul_pd(w, v));
    }
    if (c < q) {
      const __m256d v = _mm256_maskload_pd(xr + c, tail);
      _mm256_store_pd(xb + r * stride + c, v);
      _mm256_store_pd(wx + r * stride + c, _mm256_mul_pd(w, v));
    }
  }
  if (s != nullptr) {
    __m256d sr[kDenseBlock] = {};
#pragma GCC unroll 8
    for (size_t r = 0; r < n; ++r) sr[r] = _mm256_set1_pd(s[r]);
    for (size_t c = 0; c < stride; c += 4) {
      __m256d t = _mm256_loadu_pd(g + c);
#pragma GCC unroll 8
      for (size_t r = 0; r < n; ++r) t = _mm256_add_pd(t, _mm256_mul_pd(sr[r], _mm256_load_pd(xb + r * stride + c)));
      _mm256_storeu_pd(g + c, t);
    }
  }
  for (size_t a = 0; a < q; ++a) {
    double* row = h + off[a];
    const size_t len = (a + 4) & ~size_t{3};
    __m256d wa[kDenseBlock] = {};
#pragma GCC unroll 8
    for (size_t r = 0; r < n; ++r) wa[r] = _mm256_broadcast_sd(wx + r * stride + a);
    for (size_t c = 0; c < len; c += 4) {
      __m256d t = _mm256_loadu_pd(row + c);
#pragma GCC unroll 8
      for (size_t r = 0; r < n; ++r) t = _mm256_add_pd(t, _mm256_mul_pd(wa[r], _mm256_load_pd(xb + r * stride + c)));
      _mm256_storeu_pd(row + c, t);
    }
  }
}

#endif

// The sums wt x x' (the packed triangle h) and s x (the gradient g) of
// dense rows of q values, added a block of at most kDenseBlock rows at a
// time: every element receives its terms in row order, each a rounded
// product added, as add_dense adds them, so the sums are the same to the
// last bit. The vector kernel keeps each row of h padded to whole vectors
// and copies each block of rows into zero-padded rows first, so it needs
// no masked loads and stores (the padding lanes sum terms nobody reads).
// (An eight-lane kernel was no faster here: the wider padding and the
// processor's lower clock with 512-bit arithmetic ate its gain.)
class DenseCrossprod {
 public:
  explicit DenseCrossprod(size_t q) : q_(q) {
#if defined(__x86_64__)
    vector_ = kAvx2;
#endif
    if (!vector_) {
      h_.assign(q * (q + 1) / 2, 0.0);
      g_.assign(q, 0.0);
      return;
    }
    stride_ = (q + 3) / 4 * 4;
    off_.resize(q);
    size_t at = 0;
    for (size_t a = 0; a < q; ++a) {
      off_[a] = at;
      at += (a + 4) / 4 * 4;
    }
    h_.assign(at, 0.0);
    g_.assign(stride_, 0.0);
    // 32-byte aligned rows of the block.
    buffer_.assign(2 * kDenseBlock * stride_ + 4, 0.0);
    const uintptr_t base = reinterpret_cast<uintptr_t>(buffer_.data());
    xb_ = buffer_.data() + ((32 - base % 32) % 32) / sizeof(double);
    wx_ = xb_ + kDenseBlock * stride_;
  }

  // Adds the rows x[0 .. nb-1] (q values each) with weights wt and, unless
  // s is null, the gradient terms s.
  void add(const double* x, size_t nb, const double* wt, const double* s) {
#if defined(__x86_64__)
    if (vector_) {
      if (nb == kDenseBlock)
        cross_block_avx2<kDenseBlock>(q_, stride_, off_.data(), x, xb_, wx_, nb, wt, s, g_.data(), h_.data());
      else
        cross_block_avx2<0>(q_, stride_, off_.data(), x, xb_, wx_, nb, wt, s, g_.data(), h_.data());
      return;
    }
#endif
    add_dense(q_, x, nb, wt, s, s != nullptr ? g_.data() : nullptr, h_.data());
  }

  // The sums: h packed (lower triangle by rows), g unless null.
  void read(double* g, double* h) const {
    if (g != nullptr) std::copy(g_.begin(), g_.begin() + static_cast<long>(q_), g);
    if (!vector_) {
      std::copy(h_.begin(), h_.end(), h);
      return;
    }
    for (size_t a = 0; a < q_; ++a)
      std::copy(h_.begin() + static_cast<long>(off_[a]), h_.begin() + static_cast<long>(off_[a] + a + 1),
                h + a * (a + 1) / 2);
  }

 private:
  size_t q_, stride_ = 0;
  bool vector_ = false;
  std::vector<size_t> off_;          // the start of each padded row of h_
  std::vector<double> h_, g_, buffer_;
  double* xb_ = nullptr;  // the block's rows, zero-padded to stride_
  double* wx_ = nullptr;  // the same times their weights
};

void add_dense_rows(const Model& m, size_t i0, size_t nb, const double* wt, const double* s, double* g, double* h) {
  const size_t q = m.est.size();
  add_dense(q, m.dense + i0 * q, nb, wt, s, g, h);
}

// Adds wt x_i x_i' over the estimated columns to the packed h and s x_i to
// g (g may be null).
void add_row(const Model& m, size_t i, double wt, double s, double* g, double* h) {
  if (m.dense != nullptr) {
    add_dense_rows(m, i, 1, &wt, &s, g, h);
    return;
  }
  const size_t lo = m.rows.rowStart[i], hi = m.rows.rowStart[i + 1];
  const int32_t* col = m.rows.cellCol;
  const double* val = m.rows.cellVal;
  for (size_t ka = lo; ka < hi; ++ka) {
    const int32_t a = m.estOf[col[ka]];
    if (a < 0) continue;
    const double xa = val[ka];
    if (g != nullptr) g[a] += s * xa;
    double* row = h + static_cast<size_t>(a) * (a + 1) / 2;
    const double wa = wt * xa;
    for (size_t kc = lo; kc <= ka; ++kc) {
      const int32_t c = m.estOf[col[kc]];
      if (c >= 0) row[c] += wa * val[kc];
    }
  }
}

// Half the deviance at b, one observation at a time through the model's
// functions; kHuge when a mean leaves the distribution's range.
double half_deviance_pass(const Model& m, const double* b) {
  double total = 0;
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    double mu, d, l;
    if (inverse_link(m, eta_of(m, static_cast<int32_t>(i), b), &mu) != 0) return kHuge;
    if (deviance(m.dist, mu, o.y, unit_s(m, o), &d, &l) != 0 || !std::isfinite(d)) return kHuge;
    total += prior(m, o) * d;
  }
  return total / 2;
}

// An observation's score term u (prior weight fw, residual r) and its
// weight wt in the Hessian: the expected information, plus the observed
// part unless expected.
void score_terms(double fw, double r, double v, double dv, double d1, double d2, bool expected, double* u,
                 double* wt) {
  *u = fw * r / (v * d1);
  *wt = fw / (v * d1 * d1);
  if (!expected && !qor_is_missing(d2)) *wt += fw * r * (v * d2 + dv * d1) / (v * v * d1 * d1 * d1);
}

// Gradient and packed Hessian (observed information) of half the deviance,
// one observation at a time through the model's functions.
bool derivatives_pass(const Model& m, const double* b, double* g, double* h, bool expected) {
  const size_t q = m.est.size();
  std::fill(g, g + q, 0.0);
  std::fill(h, h + q * (q + 1) / 2, 0.0);
  const bool dense = m.dense != nullptr;
  DenseCrossprod sums(dense ? q : 0);
  double wts[kDenseBlock], us[kDenseBlock];
  size_t nb = 0;
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    double mu, eta, d1, d2, v, dv;
    if (inverse_link(m, eta_of(m, static_cast<int32_t>(i), b), &mu) != 0) return false;
    if (link_fn(m, mu, &eta, &d1, &d2) != 0) return false;
    if (variance(m.dist, mu, &v, &dv, k_of(m, o)) != 0 && m.dist != kBinomial) return false;
    double u, wt;
    score_terms(prior(m, o), o.y - mu, v, dv, d1, d2, expected, &u, &wt);
    if (!dense) {
      add_row(m, i, wt, -u, g, h);
      continue;
    }
    wts[nb] = wt;
    us[nb] = -u;
    if (++nb == kDenseBlock) {
      sums.add(m.dense + (i + 1 - nb) * q, nb, wts, us);
      nb = 0;
    }
  }
  if (!dense) return true;
  if (nb > 0) sums.add(m.dense + (m.n - nb) * q, nb, wts, us);
  sums.read(g, h);
  return true;
}

// Whether the functions are the built-in ones (a caller's link or
// distribution runs programs whose state depends on the order of the
// calls, so they keep their separate passes).
bool built_in(const Model& m) { return m.pr->user == nullptr && m.link != kUserLink && m.dist != kUserDist; }

// The functions of an evaluation pass: fixed at compile time for the
// common pairs of link and distribution (Link and Dist nonzero), so that
// the pass calls no function but exp and log, or chosen by the model's
// codes (0). The link's value is not formed where its derivatives and its
// result do not need it.
template <int32_t Link, int32_t Dist>
struct PassFns {
  static int32_t inverse(const Model& m, double eta, double* mu) {
    if constexpr (Link == kLogit) return glimilt(eta, mu);
    else if constexpr (Link == kLog) return glimipw(eta, mu, 0);
    else if constexpr (Link == kIdentity) return glimiid(eta, mu);
    else return inverse_link(m, eta, mu);
  }
  static int32_t link_derivatives(const Model& m, double mu, double* d1, double* d2) {
    if constexpr (Link == kLogit) return glimlgt(mu, nullptr, d1, d2);
    else if constexpr (Link == kLog) return glimpwr(mu, nullptr, d1, d2, 0);
    else if constexpr (Link == kIdentity) return glimidn(mu, nullptr, d1, d2);
    else return link_fn(m, mu, nullptr, d1, d2);
  }
  static int32_t dev(const Model& m, double mu, double y, double s, double* d, double* l) {
    return deviance(Dist != 0 ? Dist : m.dist, mu, y, s, d, l);
  }
  static int32_t var(const Model& m, double mu, double k, double* v, double* dv) {
    return variance(Dist != 0 ? Dist : m.dist, mu, v, dv, k);
  }
};

// The linear predictors of the dense rows i0 .. i0+nb-1 at b: each the
// offset, then its terms added in column order. The rows' sums run side
// by side (NB fixed: a full block, kept in registers).
template <size_t NB>
void dense_etas_block(const Model& m, size_t i0, size_t nb, const double* b, double* eta) {
  const size_t n = NB != 0 ? NB : nb;
  const size_t q = m.est.size();
  const double* x = m.dense + i0 * q;
  double t[kDenseBlock];
  for (size_t r = 0; r < n; ++r) t[r] = m.off != nullptr ? m.off[i0 + r] : 0.0;
  for (size_t c = 0; c < q; ++c) {
    const double bc = b[c];
#pragma GCC unroll 8
    for (size_t r = 0; r < n; ++r) t[r] += x[r * q + c] * bc;
  }
  for (size_t r = 0; r < n; ++r) eta[r] = t[r];
}

#if defined(__x86_64__)
// The same for a full block, four rows side by side in a vector register:
// each group of four rows' next four values transposed into columns, each
// lane (a row) adding its terms in column order with the same products.
// Four rows of four values as the four columns of the four rows.
__attribute__((target("avx2"), always_inline)) inline void transpose4(__m256d r0, __m256d r1, __m256d r2, __m256d r3,
                                                                     __m256d* col) {
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  col[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  col[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  col[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  col[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

__attribute__((target("avx2"))) void dense_etas_avx2(size_t q, const double* x, const double* off, const double* b,
                                                     double* eta) {
  const __m256i tail = _mm256_load_si256(reinterpret_cast<const __m256i*>(kTailMasks[q % 4]));
  const size_t full = q / 4 * 4;
  for (size_t g = 0; g < kDenseBlock; g += 4) {
    const double* x0 = x + g * q;
    const double* x1 = x0 + q;
    const double* x2 = x1 + q;
    const double* x3 = x2 + q;
    __m256d t = off != nullptr ? _mm256_loadu_pd(off + g) : _mm256_setzero_pd();
    __m256d col[4];
    for (size_t c = 0; c < full; c += 4) {
      transpose4(_mm256_loadu_pd(x0 + c), _mm256_loadu_pd(x1 + c), _mm256_loadu_pd(x2 + c), _mm256_loadu_pd(x3 + c), col);
      t = _mm256_add_pd(t, _mm256_mul_pd(col[0], _mm256_broadcast_sd(b + c)));
      t = _mm256_add_pd(t, _mm256_mul_pd(col[1], _mm256_broadcast_sd(b + c + 1)));
      t = _mm256_add_pd(t, _mm256_mul_pd(col[2], _mm256_broadcast_sd(b + c + 2)));
      t = _mm256_add_pd(t, _mm256_mul_pd(col[3], _mm256_broadcast_sd(b + c + 3)));
    }
    if (full < q) {
      transpose4(_mm256_maskload_pd(x0 + full, tail), _mm256_maskload_pd(x1 + full, tail),
                 _mm256_maskload_pd(x2 + full, tail), _mm256_maskload_pd(x3 + full, tail), col);
      for (size_t j = 0; j < q - full; ++j) t = _mm256_add_pd(t, _mm256_mul_pd(col[j], _mm256_broadcast_sd(b + full + j)));
    }
    _mm256_storeu_pd(eta + g, t);
  }
}
#endif

// Rows a pass asks the memory for ahead of their block: the pass reads the
// design once from memory, and with these in flight its arithmetic on the
// blocks at hand overlaps the reading.
constexpr size_t kPrefetchRows = 8 * kDenseBlock;

void dense_etas(const Model& m, size_t i0, size_t nb, const double* b, double* eta) {
  if (i0 + kPrefetchRows < m.n) {
    const size_t q = m.est.size();
    const char* from = reinterpret_cast<const char*>(m.dense + (i0 + kPrefetchRows) * q);
    const char* to = reinterpret_cast<const char*>(m.dense + (i0 + kPrefetchRows + nb) * q);
    for (const char* a = from; a < to; a += 64) __builtin_prefetch(a);
    __builtin_prefetch(m.y + i0 + kPrefetchRows);
  }
#if defined(__x86_64__)
  if (kAvx2 && nb == kDenseBlock) {
    dense_etas_avx2(m.est.size(), m.dense + i0 * m.est.size(), m.off != nullptr ? m.off + i0 : nullptr, b, eta);
    return;
  }
#endif
  if (nb == kDenseBlock)
    dense_etas_block<kDenseBlock>(m, i0, nb, b, eta);
  else
    dense_etas_block<0>(m, i0, nb, b, eta);
}

#if defined(__x86_64__)
// The derivatives' terms of the rows r0, r0 + 1, ... of a block two at a
// time for logit/binomial (Link kLogit) or log/Poisson (Link kLog): in each
// lane the operations of the link's derivatives (glimlgt, glimpwr), the
// variance (glimvbn, glimvps) and score_terms, in their order, so each
// term is the one the scalar steps form. Returns the number of rows done
// (an even count; the caller does the last odd one), or -1 when a mean is
// outside the functions' domain.
template <int32_t Link>
long pair_terms(const Model& m, size_t i0, size_t nb, const double* mus, bool expected, double* wts, double* us) {
  const __m128d one = _mm_set1_pd(1.0), two = _mm_set1_pd(2.0);
  size_t r = 0;
  for (; r + 2 <= nb; r += 2) {
    const size_t i = i0 + r;
    const __m128d mu = _mm_loadu_pd(mus + r);
    __m128d d1, d2, v, dv, full;
    if constexpr (Link == kLogit) {
      // 0 < mu < 1; d1 = 1 / (mu (1 - mu)), d2 = (2 mu - 1) d1 d1, missing
      // (no observed part) when d1 reaches kSqrtMax; V = mu (1 - mu),
      // V' = 1 - 2 mu.
      const __m128d in = _mm_and_pd(_mm_cmpgt_pd(mu, _mm_setzero_pd()), _mm_cmplt_pd(mu, one));
      if (_mm_movemask_pd(in) != 3) return -1;
      v = _mm_mul_pd(mu, _mm_sub_pd(one, mu));
      d1 = _mm_div_pd(one, v);
      d2 = _mm_mul_pd(_mm_mul_pd(_mm_sub_pd(_mm_mul_pd(two, mu), one), d1), d1);
      dv = _mm_sub_pd(one, _mm_mul_pd(two, mu));
      full = _mm_cmplt_pd(d1, _mm_set1_pd(glimfn_detail::kSqrtMax));
    } else {
      // kEps < mu < kMax; d1 = 1 / mu, d2 = -1 / (mu mu) (never missing);
      // V = mu, V' = 1.
      const __m128d in = _mm_and_pd(_mm_cmpgt_pd(mu, _mm_set1_pd(glimfn_detail::kEps)),
                                    _mm_cmplt_pd(mu, _mm_set1_pd(glimfn_detail::kMax)));
      if (_mm_movemask_pd(in) != 3) return -1;
      d1 = _mm_div_pd(one, mu);
      d2 = _mm_div_pd(_mm_set1_pd(-1.0), _mm_mul_pd(mu, mu));
      v = mu;
      dv = one;
      full = _mm_castsi128_pd(_mm_set1_epi32(-1));
    }
    if (expected) full = _mm_setzero_pd();
    const __m128d y = _mm_loadu_pd(m.y + i);
    const __m128d f = m.f != nullptr ? _mm_loadu_pd(m.f + i) : one;
    const __m128d w = m.w != nullptr ? _mm_loadu_pd(m.w + i) : one;
    const __m128d fw = _mm_mul_pd(f, w);
    const __m128d fr = _mm_mul_pd(fw, _mm_sub_pd(y, mu));
    const __m128d vd1 = _mm_mul_pd(v, d1);
    const __m128d u = _mm_div_pd(fr, vd1);
    __m128d wt = _mm_div_pd(fw, _mm_mul_pd(vd1, d1));
    const __m128d observed =
        _mm_div_pd(_mm_mul_pd(fr, _mm_add_pd(_mm_mul_pd(v, d2), _mm_mul_pd(dv, d1))),
                   _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(_mm_mul_pd(v, v), d1), d1), d1));
    wt = _mm_or_pd(_mm_and_pd(full, _mm_add_pd(wt, observed)), _mm_andnot_pd(full, wt));
    _mm_storeu_pd(wts + r, wt);
    _mm_storeu_pd(us + r, _mm_xor_pd(u, _mm_set1_pd(-0.0)));  // -u
  }
  return static_cast<long>(r);
}
#endif

// One pass at b that forms what the separate passes would: half the
// deviance's sum (half_deviance_pass) and the gradient and Hessian
// (derivatives_pass, with the expected information or not), each term
// computed as there and summed in the same order; with the model's
// statsWanted, the Pearson statistic and the log-likelihood as well
// (complete_stats). False when any function the full statistics need fails
// at some observation (the link, the variance or the deviance): then
// nothing is kept and the separate passes say what fails where.
template <int32_t Link, int32_t Dist>
bool evaluate_pass_with(const Model& m, const double* b, bool expected, Evaluation* e) {
  using F = PassFns<Link, Dist>;
  bool stats = m.statsWanted;
  double chi = 0, ll = 0;
  const size_t q = m.est.size();
  e->g.assign(q, 0.0);
  e->h.assign(q * (q + 1) / 2, 0.0);
  double* g = e->g.data();
  double* h = e->h.data();
  double dev = 0;
  const bool dense = m.dense != nullptr;
  DenseCrossprod sums(dense ? q : 0);
  // A block of rows at a time, in steps: the linear predictors, the means
  // (exp), the deviances (log), then the derivatives' terms, so that few
  // values live across the calls of exp and log. A function that fails at
  // any row fails the pass, whichever step finds it.
  double etas[kDenseBlock], mus[kDenseBlock], wts[kDenseBlock], us[kDenseBlock];
  for (size_t i0 = 0; i0 < m.n; i0 += kDenseBlock) {
    const size_t nb = std::min(kDenseBlock, m.n - i0);
    if (dense) {
      dense_etas(m, i0, nb, b, etas);
    } else {
      for (size_t r = 0; r < nb; ++r) {
        const size_t i = i0 + r;
        double eta = m.off != nullptr ? m.off[i] : 0.0;
        for (size_t k = m.rows.rowStart[i]; k < m.rows.rowStart[i + 1]; ++k) {
          const int32_t c = m.estOf[m.rows.cellCol[k]];
          if (c >= 0) eta += m.rows.cellVal[k] * b[c];
        }
        etas[r] = eta;
      }
    }
    for (size_t r = 0; r < nb; ++r)
      if (F::inverse(m, etas[r], &mus[r]) != 0) return false;
    for (size_t r = 0; r < nb; ++r) {
      const Obs o = m.obs(i0 + r);
      double d;
      if (F::dev(m, mus[r], o.y, unit_s(m, o), &d, nullptr) != 0 || !std::isfinite(d)) return false;
      dev += prior(m, o) * d;
    }
    size_t first = 0;
#if defined(__x86_64__)
    if constexpr ((Link == kLogit && Dist == kBinomial) || (Link == kLog && Dist == kPoisson)) {
      const long done = pair_terms<Link>(m, i0, nb, mus, expected, wts, us);
      if (done < 0) return false;
      first = static_cast<size_t>(done);
    }
#endif
    for (size_t r = first; r < nb; ++r) {
      const Obs o = m.obs(i0 + r);
      const double mu = mus[r];
      double d1, d2, v, dv;
      if (F::link_derivatives(m, mu, &d1, &d2) != 0) return false;
      if (F::var(m, mu, k_of(m, o), &v, &dv) != 0) return false;
      double u, wt;
      score_terms(prior(m, o), o.y - mu, v, dv, d1, d2, expected, &u, &wt);
      wts[r] = wt;
      us[r] = -u;
    }
    if (dense) {
      sums.add(m.dense + i0 * q, nb, wts, us);
    } else {
      for (size_t r = 0; r < nb; ++r) add_row(m, i0 + r, wts[r], us[r], g, h);
    }
    // The terms of complete_stats, formed as it forms them.
    for (size_t r = 0; r < nb && stats; ++r) {
      const Obs o = m.obs(i0 + r);
      const double mu = mus[r];
      double l, v, dv;
      if (F::dev(m, mu, o.y, unit_s(m, o), nullptr, &l) != 0 || F::var(m, mu, k_of(m, o), &v, &dv) != 0) {
        stats = false;
        break;
      }
      chi += prior(m, o) * (o.y - mu) * (o.y - mu) / v;
      ll += o.f * l;
    }
  }
  if (dense) sums.read(g, h);
  e->dev = dev;
  e->chi = chi;
  e->ll = ll;
  e->stats = stats;
  e->b.assign(b, b + q);
  e->dist = m.dist;
  e->k = m.k;
  e->expected = expected;
  e->valid = true;
  return true;
}

bool evaluate_pass(const Model& m, const double* b, bool expected, Evaluation* e) {
  if (m.link == kLogit && m.dist == kBinomial) return evaluate_pass_with<kLogit, kBinomial>(m, b, expected, e);
  if (m.link == kLog && m.dist == kPoisson) return evaluate_pass_with<kLog, kPoisson>(m, b, expected, e);
  if (m.link == kIdentity && m.dist == kNormal) return evaluate_pass_with<kIdentity, kNormal>(m, b, expected, e);
  return evaluate_pass_with<0, 0>(m, b, expected, e);
}

// Completes an evaluation with the Pearson statistic and the
// log-likelihood at unit scale, each term formed as the full pass would
// have formed it (the same linear predictor, mean, variance and deviance
// function) and summed in the same order. False when a function fails.
template <int32_t Link, int32_t Dist>
bool complete_stats_with(const Model& m, Evaluation* e) {
  using F = PassFns<Link, Dist>;
  double chi = 0, ll = 0;
  const double* b = e->b.data();
  double etas[kDenseBlock];
  for (size_t i0 = 0; i0 < m.n; i0 += kDenseBlock) {
    const size_t nb = std::min(kDenseBlock, m.n - i0);
    if (m.dense != nullptr) dense_etas(m, i0, nb, b, etas);
    for (size_t r = 0; r < nb; ++r) {
      const size_t i = i0 + r;
      const Obs o = m.obs(i);
      double mu, l, v, dv;
      const double eta = m.dense != nullptr ? etas[r] : eta_of(m, static_cast<int32_t>(i), b);
      if (F::inverse(m, eta, &mu) != 0) return false;
      if (F::dev(m, mu, o.y, unit_s(m, o), nullptr, &l) != 0) return false;
      if (F::var(m, mu, k_of(m, o), &v, &dv) != 0) return false;
      chi += prior(m, o) * (o.y - mu) * (o.y - mu) / v;
      ll += o.f * l;
    }
  }
  e->chi = chi;
  e->ll = ll;
  e->stats = true;
  return true;
}

bool complete_stats(const Model& m, Evaluation* e) {
  if (e->stats) return true;
  if (m.link == kLogit && m.dist == kBinomial) return complete_stats_with<kLogit, kBinomial>(m, e);
  if (m.link == kLog && m.dist == kPoisson) return complete_stats_with<kLog, kPoisson>(m, e);
  if (m.link == kIdentity && m.dist == kNormal) return complete_stats_with<kIdentity, kNormal>(m, e);
  return complete_stats_with<0, 0>(m, e);
}

// The evaluation at b kept from an earlier pass, or null.
const Evaluation* evaluated(const Model& m, const double* b) {
  for (const Evaluation& e : m.evals)
    if (e.valid && e.dist == m.dist && e.k == m.k && std::equal(e.b.begin(), e.b.end(), b)) return &e;
  return nullptr;
}

// The same, with its Pearson statistic and log-likelihood; null when there
// is none or they cannot be formed.
const Evaluation* evaluated_with_stats(Model& m, const double* b) {
  for (Evaluation& e : m.evals)
    if (e.valid && e.dist == m.dist && e.k == m.k && std::equal(e.b.begin(), e.b.end(), b))
      return complete_stats(m, &e) ? &e : nullptr;
  return nullptr;
}

// The same, kept as the more recent of the two.
const Evaluation* recall(Model& m, const double* b) {
  const Evaluation* e = evaluated(m, b);
  if (e != nullptr) m.evalNext = e == &m.evals[0] ? 1 : 0;
  return e;
}

// The evaluation at b with derivatives of the given kind: the one kept, or
// a new pass (which replaces the less recent of the two kept); null when a
// function fails there.
const Evaluation* evaluate(Model& m, const double* b, bool expected) {
  const Evaluation* kept = recall(m, b);
  if (kept != nullptr && kept->expected == expected) return kept;
  Evaluation& e = m.evals[m.evalNext];
  m.evalNext ^= 1;
  if (evaluate_pass(m, b, expected, &e)) return &e;
  e.valid = false;
  return nullptr;
}

// Half the deviance at b; kHuge when a mean leaves the distribution's
// range. With the built-in functions the pass also forms the derivatives
// the solver asks for next, so that its next call finds them.
double half_deviance(Model& m, const double* b) {
  if (!built_in(m)) return half_deviance_pass(m, b);
  if (const Evaluation* e = recall(m, b)) return e->dev / 2;
  if (const Evaluation* e = evaluate(m, b, m.derivCalls + 1 <= m.scoring)) return e->dev / 2;
  return half_deviance_pass(m, b);
}

// Gradient and packed Hessian of half the deviance at b.
bool derivatives(Model& m, const double* b, double* g, double* h, bool expected) {
  if (!built_in(m)) return derivatives_pass(m, b, g, h, expected);
  const Evaluation* e = evaluate(m, b, expected);
  if (e == nullptr) return derivatives_pass(m, b, g, h, expected);
  std::copy(e->g.begin(), e->g.end(), g);
  std::copy(e->h.begin(), e->h.end(), h);
  return true;
}

// The regression parameters b of the solver's point u (b_k = u_k / colScale[k]).
const double* solver_b(Model& m, const double* u) {
  for (size_t k = 0; k < m.solverB.size(); ++k) m.solverB[k] = u[k] / m.colScale[k];
  return m.solverB.data();
}

double f_cb(void* data) {
  Model* m = static_cast<Model*>(data);
  return half_deviance(*m, solver_b(*m, m->work->x));
}

int deriv_cb(void* data) {
  Model* m = static_cast<Model*>(data);
  // Fisher scoring for the first SCORING= steps, Newton-Raphson afterwards.
  const bool expected = ++m->derivCalls <= m->scoring;
  if (!derivatives(*m, solver_b(*m, m->work->x), m->work->grad, m->work->hess, expected)) return 1;
  const size_t q = m->est.size();
  for (size_t r = 0; r < q; ++r) {
    m->work->grad[r] /= m->colScale[r];
    for (size_t c = 0; c <= r; ++c) m->work->hess[r * (r + 1) / 2 + c] /= m->colScale[r] * m->colScale[c];
  }
  return 0;
}

int check_cb(void* data) {
  Model* m = static_cast<Model*>(data);
  const size_t q = m->est.size();
  ++m->iteration;
  const double* b = solver_b(*m, m->work->x);
  // A step the solver could not take (the objective is flat to rounding
  // there) leaves the point where the last row shows it: no row repeats it.
  bool moved = m->history->empty();
  for (size_t k = 0; k < q && !moved; ++k) moved = m->work->x[k] != m->work->base[k];
  if (moved) m->history->push_back(GlimIter{m->iteration, m->ridge, -m->work->f, std::vector<double>(b, b + q)});
  else --m->iteration;
  std::vector<double> delta(q);
  for (size_t k = 0; k < q; ++k) delta[k] = b[k] - m->work->base[k] / m->colScale[k];
  return glim_params_converged(m->standard, b, delta.data(), q, m->converge) ? 0 : 1;
}

// Cholesky of a packed symmetric matrix in place; false when not positive
// definite (a pivot below 1e-12 times its own diagonal element).
bool cholesky(std::vector<double>& a, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    const double diag = a[j * (j + 1) / 2 + j];
    double s = diag;
    for (size_t k = 0; k < j; ++k) s -= a[j * (j + 1) / 2 + k] * a[j * (j + 1) / 2 + k];
    // The pivot is measured against its own diagonal, so a column of tiny or
    // huge values (a covariate in units of 1e-8 or 1e8) is no more singular
    // than the same column rescaled.
    if (!(diag > 0) || !(s > 1e-12 * diag)) return false;
    const double l = std::sqrt(s);
    a[j * (j + 1) / 2 + j] = l;
    for (size_t i = j + 1; i < n; ++i) {
      double t = a[i * (i + 1) / 2 + j];
      for (size_t k = 0; k < j; ++k) t -= a[i * (i + 1) / 2 + k] * a[j * (j + 1) / 2 + k];
      a[i * (i + 1) / 2 + j] = t / l;
    }
  }
  return true;
}

// Inverse of a packed symmetric positive definite matrix into a full n x n.
bool inverse(std::vector<double> a, size_t n, std::vector<double>& out) {
  if (!cholesky(a, n)) return false;
  out.assign(n * n, 0.0);
  std::vector<double> col(n);
  for (size_t c = 0; c < n; ++c) {
    std::fill(col.begin(), col.end(), 0.0);
    col[c] = 1;
    for (size_t i = 0; i < n; ++i) {  // L z = e
      double t = col[i];
      for (size_t k = 0; k < i; ++k) t -= a[i * (i + 1) / 2 + k] * col[k];
      col[i] = t / a[i * (i + 1) / 2 + i];
    }
    for (size_t i = n; i-- > 0;) {  // L' x = z
      double t = col[i];
      for (size_t k = i + 1; k < n; ++k) t -= a[k * (k + 1) / 2 + i] * col[k];
      col[i] = t / a[i * (i + 1) / 2 + i];
    }
    for (size_t i = 0; i < n; ++i) out[i * n + c] = col[i];
  }
  return true;
}

// Starting values: one weighted least-squares step from means moved inside
// the range of the distribution.
bool start_values(const Model& m, std::vector<double>& b) {
  const size_t q = m.est.size();
  const GlimProblem& pr = *m.pr;
  double ysum = 0, fsum = 0;
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    ysum += o.f * o.w * o.y;
    fsum += o.f * o.w;
  }
  const double ybar = ysum / fsum;
  std::vector<double> xtwx(q * (q + 1) / 2, 0.0), xtwz(q, 0.0);
  // A dense design adds its rows in blocks (each element's terms in the
  // same order).
  DenseCrossprod sums(m.dense != nullptr ? q : 0);
  double wts[kDenseBlock], zs[kDenseBlock];
  size_t nb = 0;
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    observe(m, o, std::nan(""));
    double mu = o.y;
    if (pr.dist == kBinomial) mu = (o.w * o.y + 0.5) / (o.w + 1);
    if (pr.dist == kPoisson || nb_family(pr.dist)) mu = (o.y + ybar) / 2;
    double eta, d1, d2, v, dv;
    if (link_fn(m, mu, &eta, &d1, &d2) != 0) {
      mu = ybar;
      if (link_fn(m, mu, &eta, &d1, &d2) != 0) return false;
    }
    observe(m, o, eta);
    variance(m.dist, mu, &v, &dv, k_of(m, o));
    const double wt = prior(m, o) / (v * d1 * d1);
    const double z = eta - o.off;
    if (m.dense == nullptr) {
      add_row(m, i, wt, wt * z, xtwz.data(), xtwx.data());
      continue;
    }
    wts[nb] = wt;
    zs[nb] = wt * z;
    if (++nb == kDenseBlock) {
      sums.add(m.dense + (i + 1 - nb) * q, nb, wts, zs);
      nb = 0;
    }
  }
  if (m.dense != nullptr) {
    if (nb > 0) sums.add(m.dense + (m.n - nb) * q, nb, wts, zs);
    sums.read(xtwz.data(), xtwx.data());
  }
  std::vector<double> inv;
  if (!inverse(xtwx, q, inv)) return false;
  b.assign(q, 0.0);
  for (size_t a = 0; a < q; ++a)
    for (size_t c = 0; c < q; ++c) b[a] += inv[a * q + c] * xtwz[c];
  return true;
}

bool in_range(int32_t dist, double y) {
  switch (dist) {
    case kPoisson:
    case kNegBin:
    case kGeometric: return y >= 0;
    case kBinomial: return y >= 0 && y <= 1;
    case kGamma:
    case kInvGauss: return y > 0;
    default: return true;
  }
}

// The most full Newton steps that refine the solver's solution.
constexpr int kRefineSteps = 4;

void solver_scales(Model& m);
void refine(Model& m, std::vector<double>& b);

// The Newton solver's control record with the fits' settings and its work
// arrays for n parameters, the point x among them; the model's work
// description points at them.
struct Solver {
  NewtonControl control{};
  std::vector<double> scratch, hess, grad, reduced, base, x, a, rhs;
  NewtonWork work{};
  Solver(Model& m, size_t n) {
    control.n = static_cast<int32_t>(n);
    // The limit is tested after each step: MAXITER=0 still takes one.
    control.maxiter = std::max(1, m.pr->maxIter);
    control.noextra = 1;
    control.tol = 1e-12;
    control.ridgemax = 4096;
    control.ridge0 = 0.0625;
    control.ridgefac = 16;
    scratch.resize(static_cast<size_t>(znewrap_scratch_size(&control, false)) + 8);
    hess.resize(n * (n + 1) / 2);
    grad.resize(n);
    reduced.resize(n);
    base.resize(n);
    x.resize(n);
    a.resize(1);
    rhs.resize(1);
    work.scratch = scratch.data();
    work.hess = hess.data();
    work.grad = grad.data();
    work.reduced = reduced.data();
    work.base = base.data();
    work.x = x.data();
    work.a = a.data();
    work.b = rhs.data();
    m.work = &work;
  }
};

// The regression parameters by the ridge-stabilised Newton solver from b,
// then full Newton steps while they shrink the gradient. Returns the
// solver's code.
int solve_beta(Model& m, std::vector<double>& b) {
  const size_t q = m.est.size();
  Solver sv(m, q);
  solver_scales(m);
  for (size_t k = 0; k < q; ++k) sv.x[k] = b[k] * m.colScale[k];
  int rc = znewrap(&m, &sv.work, &sv.control, &m.ridge, &f_cb, &deriv_cb, &check_cb);
  for (size_t k = 0; k < q; ++k) b[k] = sv.x[k] / m.colScale[k];
  if (rc == 0) refine(m, b);
  return rc;
}

// The solver's column scales: columns whose root mean square lies far
// from 1 are scaled by the nearest power of two (exact in binary, so other
// columns keep their values and path).
void solver_scales(Model& m) {
  const size_t q = m.est.size();
  m.solverB.assign(q, 0.0);
  if (m.colScale.size() != q) {
    // The data do not change between the solves of a fit: the scales are
    // found once.
    m.colScale.assign(q, 1.0);
    std::vector<double> ss(q, 0.0);
    double fsum = 0;
    if (m.columnSquares.size() == m.estOf.size()) {
      // The sums the aliasing sweep formed, (1 x) x row after row; the
      // frequencies' sum is the count of rows.
      for (size_t k = 0; k < q; ++k) ss[k] = m.columnSquares[static_cast<size_t>(m.est[k])];
      fsum = static_cast<double>(m.n);
    }
    for (size_t i = 0; i < m.n && m.columnSquares.size() != m.estOf.size(); ++i) {
      const double f = m.f != nullptr ? m.f[i] : 1.0;
      fsum += f;
      if (m.dense != nullptr) {
        // A zero of the dense form adds an exact 0.
        const double* x = m.dense + i * q;
        for (size_t e = 0; e < q; ++e) ss[e] += f * x[e] * x[e];
        continue;
      }
      for (size_t kk = m.rows.rowStart[i]; kk < m.rows.rowStart[i + 1]; ++kk) {
        const int32_t e = m.estOf[m.rows.cellCol[kk]];
        if (e >= 0) ss[e] += f * m.rows.cellVal[kk] * m.rows.cellVal[kk];
      }
    }
    // A link whose linear predictor carries the response's units: the
    // parameters are moved in units of its size, so that the solver's
    // steps and ridge do not depend on the response's units.
    const double unit = m.standard.typical > 0 && std::isfinite(m.standard.typical) ? m.standard.typical : 1.0;
    for (size_t k = 0; k < q; ++k) {
      const double rms = std::sqrt(ss[k] / fsum);
      if (rms > 0 && std::isfinite(rms) && (rms < 0x1p-10 || rms > 0x1p10))
        m.colScale[k] = std::exp2(std::round(std::log2(rms)));
      m.colScale[k] /= unit;
    }
  }
}

// Near the optimum the objective is flat to rounding, so the solver's
// decrease test stops about sqrt(eps) short of it; full Newton steps on
// the gradient finish the job while they shrink the gradient.
void refine(Model& m, std::vector<double>& b) {
  const size_t q = m.est.size();
  {
    std::vector<double> g(q), h(q * (q + 1) / 2), inv, trial(q);
    double gnorm = kHuge;
    for (int step = 0; step < kRefineSteps && derivatives(m, b.data(), g.data(), h.data(), false); ++step) {
      double norm = 0;
      for (double v : g) norm += v * v;
      if (!(norm < gnorm) || norm == 0 || !inverse(h, q, inv)) break;
      gnorm = norm;
      for (size_t a2 = 0; a2 < q; ++a2) {
        double d = 0;
        for (size_t c = 0; c < q; ++c) d += inv[a2 * q + c] * g[c];
        trial[a2] = b[a2] - d;
      }
      std::vector<double> gt(q), ht(q * (q + 1) / 2);
      // The last step's point is where the fit ends unless the step fails:
      // its pass forms the final statistics too.
      m.statsWanted = step + 1 == kRefineSteps;
      const bool evaluated = derivatives(m, trial.data(), gt.data(), ht.data(), false);
      m.statsWanted = false;
      if (!evaluated) break;
      double tnorm = 0;
      for (double v : gt) tnorm += v * v;
      if (!(tnorm < norm)) break;
      b = trial;
      // The steps refine the last iterate to rounding: its row shows the
      // point they reach (no row repeats it).
      if (!m.history->empty()) {
        m.history->back().beta = b;
        m.history->back().logLik = -half_deviance(m, b.data());
      }
    }
  }
}

// The crossproduct of the observations' scores over the estimated columns
// (f times each), packed over dim >= q rows (the rows past q are 0).
std::vector<double> score_crossprod(const Model& m, const std::vector<double>& b, size_t dim) {
  std::vector<double> B(dim * (dim + 1) / 2, 0.0);
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    double mu, eta, d1, d2, v, dv;
    inverse_link(m, eta_of(m, static_cast<int32_t>(i), b.data()), &mu);
    link_fn(m, mu, &eta, &d1, &d2);
    variance(m.dist, mu, &v, &dv, k_of(m, o));
    const double u = (nb_family(m.dist) ? 1.0 : o.w) * (o.y - mu) / (v * d1);
    add_row(m, i, o.f * u * u, 0, nullptr, B.data());
  }
  return B;
}

// The first and second derivatives of the gamma log-likelihood with respect
// to its shape nu at the means of b (the profile of the shape).
void shape_derivatives(const Model& m, const std::vector<double>& b, double nu, double* s1, double* s2) {
  *s1 = *s2 = 0;
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    double mu;
    inverse_link(m, eta_of(m, static_cast<int32_t>(i), b.data()), &mu);
    const double an = o.w * nu;
    double psi = 0;
    int32_t err = 0;
    zdigama(an, &psi);
    *s1 += o.f * o.w * (std::log(an * o.y / mu) + 1 - o.y / mu - psi);
    *s2 += o.f * o.w * o.w * (1 / an - ztigama(an, &err));
  }
}

// The gradient and Hessian of minus the log-likelihood at the estimates
// (res.lastGrad, res.lastHess) from those of half the deviance at unit
// dispersion, g and h: over the regression parameters they are g / phi and
// h / phi (the gamma: nu g and nu h); a scale estimated by maximum
// likelihood adds its row. With sigma: minus the log-likelihood is
// D / (2 sigma^2) + N ln sigma + const, so its derivatives are
// N / sigma - D / sigma^3, 3 D / sigma^4 - N / sigma^2 and, with the
// regression parameters, -2 g / sigma^3. The gamma's nu: the shape's
// score and curvature of the profile, and g.
void last_derivatives(const Model& m, const GlimProblem& pr, GlimResult& res, const std::vector<double>& b,
                      const std::vector<double>& g, const std::vector<double>& h, double dev, double disp) {
  const size_t q = g.size();
  const bool shown = pr.scaleMethod == kScaleDefault && (pr.dist == kNormal || pr.dist == kInvGauss || pr.dist == kGamma);
  const size_t n = q + (shown ? 1 : 0);
  res.lastGrad.assign(n, 0.0);
  res.lastHess.assign(n * (n + 1) / 2, 0.0);
  const double f = pr.dist == kGamma && shown ? res.scale : 1 / disp;
  for (size_t a = 0; a < q; ++a) {
    res.lastGrad[a] = f * g[a];
    for (size_t b = 0; b <= a; ++b) res.lastHess[a * (a + 1) / 2 + b] = f * h[a * (a + 1) / 2 + b];
  }
  if (!shown) return;
  double* row = res.lastHess.data() + q * (q + 1) / 2;
  if (pr.dist == kGamma) {
    double s1 = 0, s2 = 0;
    shape_derivatives(m, b, res.scale, &s1, &s2);
    res.lastGrad[q] = -s1;
    row[q] = -s2;
    for (size_t a = 0; a < q; ++a) row[a] = g[a];
    return;
  }
  const double sigma = res.scale, N = res.freqSum;
  res.lastGrad[q] = N / sigma - dev / (sigma * sigma * sigma);
  row[q] = 3 * dev / (sigma * sigma * sigma * sigma) - N / (sigma * sigma);
  for (size_t a = 0; a < q; ++a) row[a] = -2 * g[a] / (sigma * sigma * sigma);
}

}  // namespace

std::vector<double> glim_sandwich(const std::vector<double>& inv, const std::vector<double>& B, size_t n) {
  std::vector<double> tmp(n * n, 0.0), out(n * n, 0.0);
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c < n; ++c) {
      double t = 0;
      for (size_t k = 0; k < n; ++k) t += inv[r * n + k] * B[k >= c ? k * (k + 1) / 2 + c : c * (c + 1) / 2 + k];
      tmp[r * n + c] = t;
    }
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c < n; ++c) {
      double t = 0;
      for (size_t k = 0; k < n; ++k) t += tmp[r * n + k] * inv[k * n + c];
      out[r * n + c] = t;
    }
  return out;
}

namespace {

// Newton's method for theta = 1 / k of the negative binomial at the means
// of b, on u = ln theta; false when it fails. The profile log-likelihood in
// theta is concave only up to an inflection point beyond its maximum: past
// it (slightly overdispersed data whose maximum lies at a large theta) a
// plain Newton step points away from the maximum and runs theta off to the
// boundary. A step that is no ascent step, or longer than the step limit,
// is replaced by one of the limit's length in the gradient's direction;
// the limit halves each time the gradient changes its sign.
constexpr double kThetaMax = 1e10;
// The relative change below which the negative binomial's alternation of
// the regression parameters and k has settled.
constexpr double kAlternation = 1e-13;

bool solve_theta(const Model& m, const std::vector<double>& b, double* theta) {
  double t = *theta;
  double limit = 2;  // the longest step in ln theta
  double last_gu = 0;
  for (int it = 0; it < 400; ++it) {
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < m.n; ++i) {
      const Obs o = m.obs(i);
      double mu;
      if (inverse_link(m, eta_of(m, static_cast<int32_t>(i), b.data()), &mu) != 0) return false;
      const double a = t * o.w;  // the observation's theta
      double psiya = 0, psia = 0;
      int32_t err = 0;
      zdigama(o.y + a, &psiya);
      zdigama(a, &psia);
      s1 += o.f * o.w * (psiya - psia + std::log(a) + 1 - std::log(mu + a) - (o.y + a) / (mu + a));
      s2 += o.f * o.w * o.w *
            (ztigama(o.y + a, &err) - ztigama(a, &err) + 1 / a - 2 / (mu + a) + (o.y + a) / ((mu + a) * (mu + a)));
    }
    if (!std::isfinite(s1) || !std::isfinite(s2)) return false;
    // Data no more dispersed than Poisson data drive theta up without
    // bound (the dispersion's estimate is 0, on its boundary); far out the
    // profile is flat to rounding and its derivatives are noise. The
    // search stops at kThetaMax, a dispersion of 1e-10.
    if (t > 1e6 && !(s2 < 0 && s1 < 0)) {
      t = kThetaMax;
      break;
    }
    // Gradient and curvature in u = ln theta.
    const double gu = t * s1, hu = t * t * s2 + t * s1;
    if (gu == 0) break;
    if (last_gu != 0 && (gu > 0) != (last_gu > 0)) limit /= 2;
    last_gu = gu;
    double step = hu < 0 ? -gu / hu : 0;
    if (!(hu < 0) || !std::isfinite(step) || std::fabs(step) > limit) step = gu > 0 ? limit : -limit;
    const double next = t * std::exp(step);
    if (next >= kThetaMax) {
      t = kThetaMax;
      break;
    }
    t = next;
    if (std::fabs(step) <= 1e-14) break;
  }
  *theta = t;
  return std::isfinite(t) && t > 0;
}

// The maximum-likelihood gamma shape nu at b by Newton's method on the
// profile log-likelihood, from the moment value freqSum / dev; missing when
// the profile cannot be followed (a response at the edge of the double
// range).
double gamma_shape(const Model& m, const std::vector<double>& b, double freqSum, double dev) {
  double nu = freqSum / dev;
  for (int it = 0; it < 100 && std::isfinite(nu); ++it) {
    double s1 = 0, s2 = 0;
    shape_derivatives(m, b, nu, &s1, &s2);
    double step = s1 / s2;
    if (!std::isfinite(step)) return qor_missing_value('.');
    while (nu - step <= 0) step /= 2;
    nu -= step;
    if (std::fabs(step) <= 1e-13 * nu) break;
  }
  return nu;
}

// The moment value of the negative binomial's theta = 1/k at the means of
// b (Poisson means, their dispersion 1); false when a mean cannot be formed.
bool nb_moment_theta(const Model& m, const std::vector<double>& b, double freqSum, double* theta) {
  double s = 0;
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    double mu;
    if (inverse_link(m, eta_of(m, static_cast<int32_t>(i), b.data()), &mu) != 0) return false;
    s += o.f * o.w * (o.y / mu - 1) * (o.y / mu - 1);
  }
  *theta = s > 0 ? freqSum / s : 1.0;
  return true;
}

// The log-likelihood at b with the dispersion disp (the negative binomial:
// with m.k).
double log_likelihood(const Model& m, const std::vector<double>& b, double disp) {
  const bool nb = nb_family(m.dist);
  double ll = 0;
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    double mu, d, l;
    if (inverse_link(m, eta_of(m, static_cast<int32_t>(i), b.data()), &mu) != 0) return qor_missing_value('.');
    const double s = nb ? unit_s(m, o) : m.dist == kGamma ? 1 / std::sqrt(o.w / disp) : std::sqrt(disp / o.w);
    deviance(m.dist, mu, o.y, s, &d, &l);
    ll += o.f * l;
  }
  return ll;
}

// The size a deviance is judged against. The normal and inverse Gaussian
// deviances carry the response's units (its square, its reciprocal): their
// size is the deviance of the response about its weighted mean (for a
// constant response, the sum of y^2 or of 1/y). The other deviances are
// free of the response's units but carry the weights': size their mean
// weight per unit frequency (1 without weights, and for the negative
// binomial, whose weights divide its dispersion instead).
double deviance_size(const Model& m) {
  if (m.dist != kNormal && m.dist != kInvGauss) {
    double sf = 0, sw = 0;
    for (size_t i = 0; i < m.n; ++i) {
      const Obs o = m.obs(i);
      sf += o.f;
      sw += prior(m, o);
    }
    return sf > 0 && sw > 0 ? sw / sf : 1.0;
  }
  double sw = 0, swy = 0;
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    sw += prior(m, o);
    swy += prior(m, o) * o.y;
  }
  const double ybar = sw > 0 ? swy / sw : 0.0;
  double spread = 0, own = 0;
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    double d = 0, l = 0;
    if (deviance(m.dist, ybar, o.y, unit_s(m, o), &d, &l) == 0 && std::isfinite(d)) spread += prior(m, o) * d;
    own += prior(m, o) * (m.dist == kNormal ? o.y * o.y : 1 / o.y);
  }
  return spread > 0 ? spread : own;
}

// The deviance below which a scale estimated from it vanishes (the model
// fits the data exactly): 1.11e-16 times the deviance's size, which for a
// deviance free of the response's units is its observations' total prior
// weight (the frequency total, or the larger of 1 and it, with unit
// weights: the deviance carries the weights' units).
double vanishing_deviance(const Model& m, double freqSum) {
  if (m.dist != kNormal && m.dist != kInvGauss) {
    double weights = 0;
    bool unit = true;
    for (size_t i = 0; i < m.n; ++i) {
      const Obs o = m.obs(i);
      weights += prior(m, o);
      unit = unit && o.w == 1;
    }
    return zreltol(1.1102230246251565e-16, unit ? std::max(1.0, freqSum) : weights);
  }
  return zreltol(1.1102230246251565e-16, deviance_size(m));
}

// The scale estimated by maximum likelihood at the regression parameters b
// and the log-likelihood there, as the fit reports them (sigma for the
// normal and inverse Gaussian, the shape nu for the gamma, k for the
// negative binomial): the rows of the iteration history. False when they
// cannot be formed (a deviance of 0).
bool profile_scale(Model& m, const std::vector<double>& b, double freqSum, double* scale, double* logLik) {
  if (nb_family(m.dist) || m.dist == kPoisson) {
    // The negative binomial (its start is the Poisson fit): theta = 1/k
    // from the moment value at b.
    const int32_t dist = m.dist;
    const double k0 = m.k;
    double theta = 1;
    bool ok = nb_moment_theta(m, b, freqSum, &theta);
    m.dist = kNegBin;
    ok = ok && std::isfinite(theta) && solve_theta(m, b, &theta);
    if (ok) {
      m.k = 1 / theta;
      *scale = m.k;
      *logLik = log_likelihood(m, b, 1.0);
    }
    m.dist = dist;
    m.k = k0;
    return ok && std::isfinite(*logLik);
  }
  double dev = 0;
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    double mu, d, l;
    if (inverse_link(m, eta_of(m, static_cast<int32_t>(i), b.data()), &mu) != 0) return false;
    deviance(m.dist, mu, o.y, unit_s(m, o), &d, &l);
    dev += prior(m, o) * d;
  }
  if (!(dev > vanishing_deviance(m, freqSum)) || !std::isfinite(dev)) return false;
  double disp = dev / freqSum;
  if (m.dist == kGamma) {
    const double nu = gamma_shape(m, b, freqSum, dev);
    if (!std::isfinite(nu) || qor_is_missing(nu)) return false;
    disp = 1 / nu;
    *scale = nu;
  } else {
    *scale = std::sqrt(disp);
  }
  *logLik = log_likelihood(m, b, disp);
  return std::isfinite(*logLik);
}

// The joint fit: its last coordinate is the scale as the likelihood takes
// it, sigma (normal, inverse Gaussian), the shape nu (gamma) or lambda =
// ln k (negative binomial).
enum : int32_t { kJointNone = 0, kJointSigma = 1, kJointShape = 2, kJointLogK = 3 };

// The terms of the gamma log-likelihood that hold the shape alone:
// sum f (nu w ln(nu w) - nu w - lgamma(nu w)) and, with d1 and d2, its
// first and second derivatives by nu.
double shape_terms(const Model& m, double nu, double* d1, double* d2) {
  double t = 0, t1 = 0, t2 = 0;
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    const double a = nu * o.w;
    double psi = 0;
    int32_t err = 0;
    zdigama(a, &psi);
    t += o.f * (a * std::log(a) - a - std::lgamma(a));
    t1 += o.f * o.w * (std::log(a) - psi);
    t2 += o.f * o.w * (1 / nu - o.w * ztigama(a, &err));
    if (m.w == nullptr) {
      // Every observation alike: one term times the frequencies' sum.
      t *= m.freqSum / o.f;
      t1 *= m.freqSum / o.f;
      t2 *= m.freqSum / o.f;
      break;
    }
  }
  if (d1 != nullptr) *d1 = t1;
  if (d2 != nullptr) *d2 = t2;
  return t;
}

// The negative binomial's terms of lambda = ln k at b with m.k = exp(lambda):
// the derivative of minus the log-likelihood by lambda, its second
// derivative and (border, over the estimated columns, when not null) the
// cross derivatives with the regression parameters.
void log_k_terms(const Model& m, const double* b, double* g, double* h, double* border) {
  double ll2 = 0, gl = 0;
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    double mu, eta, d1, d2;
    inverse_link(m, eta_of(m, static_cast<int32_t>(i), b), &mu);
    link_fn(m, mu, &eta, &d1, &d2);
    const double a = o.w / m.k;
    if (border != nullptr) {
      const double cross = o.f * (o.y - mu) * a / ((a + mu) * (a + mu)) / d1;
      for (size_t kk = m.rows.rowStart[i]; kk < m.rows.rowStart[i + 1]; ++kk) {
        const int32_t e = m.estOf[m.rows.cellCol[kk]];
        if (e >= 0) border[e] += cross * m.rows.cellVal[kk];
      }
    }
    double psiya = 0, psia = 0;
    int32_t err = 0;
    zdigama(o.y + a, &psiya);
    zdigama(a, &psia);
    const double lt = psiya - psia + std::log(a) + 1 - std::log(mu + a) - (o.y + a) / (mu + a);
    const double ltt = ztigama(o.y + a, &err) - ztigama(a, &err) + 1 / a - 2 / (mu + a) + (o.y + a) / ((mu + a) * (mu + a));
    ll2 -= o.f * (a * a * ltt + a * lt);
    gl += o.f * a * lt;
  }
  *g = gl;
  *h = ll2;
}

// Minus the log-likelihood at the joint point (b, s) up to terms free of
// both; kHuge where it cannot be evaluated or s leaves its range.
double joint_objective(Model& m, const double* b, double s) {
  switch (m.joint) {
    case kJointSigma: {
      if (!(s > 0)) return kHuge;
      const double hd = half_deviance(m, b);
      // ln(s) less the constant ln(jointUnit), which the units of the
      // response would shift (the solver's tests weigh a change of the
      // objective against its size).
      return hd >= kHuge ? kHuge : hd / (s * s) + m.freqSum * std::log(s / m.jointUnit);
    }
    case kJointShape: {
      if (!(s > 0)) return kHuge;
      const double hd = half_deviance(m, b);
      const double v = s * hd - shape_terms(m, s, nullptr, nullptr);
      return hd >= kHuge || !std::isfinite(v) ? kHuge : v;
    }
    default: {
      if (!(s < 709.78271289339) || !(s > -709.78271289339)) return kHuge;
      m.k = std::exp(s);
      const std::vector<double> bb(b, b + m.est.size());
      const double ll = log_likelihood(m, bb, 1.0);
      return qor_is_missing(ll) || !std::isfinite(ll) ? kHuge : -ll;
    }
  }
}

// The joint point of the solver: regression parameters as solver_b gives
// them, the scale coordinate last.
double joint_f_cb(void* data) {
  Model* m = static_cast<Model*>(data);
  const size_t q = m->est.size();
  return joint_objective(*m, solver_b(*m, m->work->x), m->work->x[q] * m->jointUnit);
}

// Gradient G and packed Hessian H of minus the log-likelihood at the joint
// point (b, s) over the estimated columns and, last, the scale coordinate
// (the expected information of the regression parameters with
// `expected`). False when it cannot be evaluated there.
bool joint_derivatives(Model& m, const double* b, double s, bool expected, double* G, double* H) {
  const size_t q = m.est.size();
  if (m.joint == kJointLogK) m.k = std::exp(s);
  std::vector<double> g0(q), h0(q * (q + 1) / 2);
  if (!derivatives(m, b, g0.data(), h0.data(), expected)) return false;
  double* row = H + q * (q + 1) / 2;
  double fb = 1;  // the factor of the regression block
  switch (m.joint) {
    case kJointSigma: {
      const double D = 2 * half_deviance(m, b), N = m.freqSum;
      fb = 1 / (s * s);
      G[q] = N / s - D / (s * s * s);
      row[q] = 3 * D / (s * s * s * s) - N / (s * s);
      for (size_t a = 0; a < q; ++a) row[a] = -2 * g0[a] / (s * s * s);
      break;
    }
    case kJointShape: {
      double t1 = 0, t2 = 0;
      shape_terms(m, s, &t1, &t2);
      fb = s;
      G[q] = half_deviance(m, b) - t1;
      row[q] = -t2;
      for (size_t a = 0; a < q; ++a) row[a] = g0[a];
      break;
    }
    default: {
      std::fill(row, row + q, 0.0);
      log_k_terms(m, b, &G[q], &row[q], row);
      break;
    }
  }
  for (size_t r = 0; r < q; ++r) {
    G[r] = fb * g0[r];
    for (size_t c = 0; c <= r; ++c) H[r * (r + 1) / 2 + c] = fb * h0[r * (r + 1) / 2 + c];
  }
  return std::isfinite(G[q]) && std::isfinite(row[q]);
}

int joint_deriv_cb(void* data) {
  Model* m = static_cast<Model*>(data);
  const size_t q = m->est.size();
  const bool expected = ++m->derivCalls <= m->scoring;
  double* G = m->work->grad;
  double* H = m->work->hess;
  if (!joint_derivatives(*m, solver_b(*m, m->work->x), m->work->x[q] * m->jointUnit, expected, G, H)) return 1;
  double* row = H + q * (q + 1) / 2;
  // The scale coordinate in units of its start.
  const double unit = m->jointUnit;
  G[q] *= unit;
  row[q] *= unit * unit;
  for (size_t r = 0; r < q; ++r) {
    G[r] /= m->colScale[r];
    row[r] *= unit / m->colScale[r];
    for (size_t c = 0; c <= r; ++c) H[r * (r + 1) / 2 + c] /= m->colScale[r] * m->colScale[c];
  }
  return 0;
}

int joint_check_cb(void* data) {
  Model* m = static_cast<Model*>(data);
  const size_t q = m->est.size();
  ++m->iteration;
  const double* b = solver_b(*m, m->work->x);
  const double s = m->work->x[q] * m->jointUnit;
  bool moved = m->history->empty();
  for (size_t k = 0; k <= q && !moved; ++k) moved = m->work->x[k] != m->work->base[k];
  if (moved) {
    m->history->push_back(GlimIter{m->iteration, m->ridge, -m->work->f, std::vector<double>(b, b + q)});
    m->history->back().scale = s;
  } else {
    --m->iteration;
  }
  std::vector<double> delta(q);
  for (size_t k = 0; k < q; ++k) delta[k] = b[k] - m->work->base[k] / m->colScale[k];
  const double ds = s - m->work->base[q] * m->jointUnit;
  // sigma, in the response's units, is positive: its change is judged
  // relative to it; the gamma shape and ln k are free of units.
  const double size = m->joint == kJointSigma || std::fabs(s) >= 0.0078125 ? std::fabs(s) : 1.0;
  const bool scaleSettled = znegligible(ds, size, m->converge);
  return scaleSettled && glim_params_converged(m->standard, b, delta.data(), q, m->converge) ? 0 : 1;
}

// The regression parameters b and the scale coordinate *s together by the
// ridge-stabilised Newton solver on minus the full log-likelihood (the
// scale's row of the gradient and Hessian beside the regression
// parameters'), from (b, *s). Returns the solver's code; b and *s hold its
// last iterate, and each history row its scale coordinate.
int solve_joint(Model& m, std::vector<double>& b, double* s) {
  const size_t q = m.est.size();
  Solver sv(m, q + 1);
  solver_scales(m);
  std::vector<double>& u = sv.x;
  for (size_t k = 0; k < q; ++k) u[k] = b[k] * m.colScale[k];
  // sigma carries the response's units: the solver moves it in units of
  // its start, so that its steps do not depend on them.
  m.jointUnit = m.joint == kJointSigma && *s > 0 && std::isfinite(*s) ? *s : 1.0;
  u[q] = *s / m.jointUnit;
  if (!m.history->empty()) m.history->back().scale = *s;
  const int rc = znewrap(&m, &sv.work, &sv.control, &m.ridge, &joint_f_cb, &joint_deriv_cb, &joint_check_cb);
  for (size_t k = 0; k < q; ++k) b[k] = u[k] / m.colScale[k];
  *s = u[q] * m.jointUnit;
  if (m.joint == kJointLogK) m.k = std::exp(*s);
  return rc;
}

// The model of a problem: functions, the observations that take part and
// their design rows. False, with the status in res, when an observation is
// outside the distribution's range (unless `check` is false).
bool load(const GlimProblem& pr, Model& m, GlimResult& res, bool check = true) {
  g_user = pr.user;
  m.pr = &pr;
  m.dist = pr.dist;
  m.link = pr.link != 0 ? pr.link : glim_default_link(pr.dist);
  m.power = pr.power;
  if (pr.link == 0 && pr.dist == kGamma) m.power = -1;
  if (pr.link == 0 && pr.dist == kInvGauss) m.power = -2;
  m.converge = pr.converge;
  m.scoring = pr.scoring;
  m.history = &res.history;
  const size_t p = static_cast<size_t>(pr.p);
  res.beta.assign(p, 0.0);
  res.se.assign(p, 0.0);
  // The rows that take part (a frequency or weight that is not positive
  // leaves a row out), each checked in order.
  const bool events = !pr.trials.empty();
  bool all = true, wholeFreq = true;
  std::vector<int32_t> kept;
  for (int32_t i = 0; i < pr.n; ++i) {
    const double w = pr.weight.empty() ? 1.0 : pr.weight[i];
    const double f = pr.freq.empty() ? 1.0 : std::floor(pr.freq[i]);
    if (!(f > 0) || !(w > 0)) {
      if (all) {
        all = false;
        kept.resize(static_cast<size_t>(i));
        for (int32_t j = 0; j < i; ++j) kept[static_cast<size_t>(j)] = j;
      }
      continue;
    }
    if (!all) kept.push_back(i);
    if (!pr.freq.empty() && f != pr.freq[i]) wholeFreq = false;
    double y = pr.y[i];
    if (events) {
      const double t = pr.trials[i];
      if (check && (!(t > 0) || y < 0 || y > t)) {
        res.status = 7;
        res.badObservation = i + 1;
        return false;
      }
      y /= t;
    }
    if (check && !in_range(pr.dist, y)) {
      res.status = 7;
      res.badObservation = i + 1;
      return false;
    }
    res.freqSum += f;
  }
  m.n = all ? static_cast<size_t>(std::max(pr.n, 0)) : kept.size();
  const size_t n = m.n;
  auto source = [&](size_t j) { return all ? j : static_cast<size_t>(kept[j]); };
  // The problem's own values where every row takes part, else those of the
  // rows kept.
  auto view = [&](const std::vector<double>& v, std::vector<double>& own) -> const double* {
    if (v.empty()) return nullptr;
    if (all) return v.data();
    own.resize(n);
    for (size_t j = 0; j < n; ++j) own[j] = v[source(j)];
    return own.data();
  };
  m.off = view(pr.offset, m.offOwn);
  if (events) {
    // Events/trials: the proportion, weighted by the trials.
    m.yOwn.resize(n);
    m.wOwn.resize(n);
    for (size_t j = 0; j < n; ++j) {
      const size_t i = source(j);
      m.yOwn[j] = pr.y[i] / pr.trials[i];
      m.wOwn[j] = (pr.weight.empty() ? 1.0 : pr.weight[i]) * pr.trials[i];
    }
    m.y = m.yOwn.data();
    m.w = m.wOwn.data();
  } else {
    m.y = view(pr.y, m.yOwn);
    m.w = view(pr.weight, m.wOwn);
  }
  if (!pr.freq.empty()) {
    if (all && wholeFreq) {
      m.f = pr.freq.data();
    } else {
      m.fOwn.resize(n);
      for (size_t j = 0; j < n; ++j) m.fOwn[j] = std::floor(pr.freq[source(j)]);
      m.f = m.fOwn.data();
    }
  }
  if (!pr.rowStart.empty() && all) {
    m.rows = GlimRows{n, pr.rowStart.data(), pr.cellCol.data(), pr.cellVal.data()};
    return true;
  }
  // A copy of the kept rows' nonzero cells.
  m.rowStartOwn.assign(1, 0);
  for (size_t j = 0; j < n; ++j) {
    const size_t i = source(j);
    if (!pr.rowStart.empty()) {
      for (size_t k = pr.rowStart[i]; k < pr.rowStart[i + 1]; ++k)
        if (pr.cellVal[k] != 0) {
          m.cellColOwn.push_back(pr.cellCol[k]);
          m.cellValOwn.push_back(pr.cellVal[k]);
        }
    } else {
      const double* xi = pr.x.data() + i * static_cast<size_t>(pr.p);
      for (int32_t c = 0; c < pr.p; ++c)
        if (xi[c] != 0) {
          m.cellColOwn.push_back(c);
          m.cellValOwn.push_back(xi[c]);
        }
    }
    m.rowStartOwn.push_back(m.cellColOwn.size());
  }
  m.rows = GlimRows{n, m.rowStartOwn.data(), m.cellColOwn.data(), m.cellValOwn.data()};
  if (!all) {
    m.rowOwn = std::move(kept);
    m.row = m.rowOwn.data();
  }
  return true;
}

// The dense form of the design over the estimated columns. Rows that hold
// every column, none aliased, are their own; otherwise a copy is made when
// the estimated cells fill at least two thirds of it (covariates, whose
// rare zero values may be no cells, with few indicator columns), none
// else. A zero cell adds exact zeros to eta and the crossproduct, so both
// forms give the same sums.
void make_dense(Model& m) {
  m.dense = nullptr;
  m.denseOwn.clear();
  const size_t n = m.n, q = m.est.size(), p = m.estOf.size();
  if (n == 0 || q == 0) return;
  const size_t cells = m.rows.rowStart[n] - m.rows.rowStart[0];
  // Columns ascend within a row, so n p cells are p in every row.
  if (q == p && cells == n * p) {
    m.dense = m.rows.cellVal + m.rows.rowStart[0];
    return;
  }
  size_t filled = 0;
  for (size_t k = m.rows.rowStart[0]; k < m.rows.rowStart[n]; ++k)
    if (m.estOf[m.rows.cellCol[k]] >= 0) ++filled;
  if (3 * filled < 2 * n * q) return;
  m.denseOwn.assign(n * q, 0.0);
  for (size_t i = 0; i < n; ++i) {
    double* x = m.denseOwn.data() + i * q;
    for (size_t k = m.rows.rowStart[i]; k < m.rows.rowStart[i + 1]; ++k) {
      const int32_t e = m.estOf[m.rows.cellCol[k]];
      if (e >= 0) x[e] = m.rows.cellVal[k];
    }
  }
  m.dense = m.denseOwn.data();
}

}  // namespace

namespace {

// The least and the greatest value of each of the p columns of n rows (by
// rows), as std::min and std::max take them row after row: a value
// replaces a bound only when it is beyond it (a NaN never does, and of
// equal values the first stays). The rows are taken in blocks, each
// column's pair of bounds kept in a register over a block.
void column_ranges(const double* x, size_t n, size_t p, double* lo, double* hi) {
  std::fill(lo, lo + p, HUGE_VAL);
  std::fill(hi, hi + p, -HUGE_VAL);
  constexpr size_t kRows = 64;
  for (size_t i0 = 0; i0 < n; i0 += kRows) {
    const size_t i1 = std::min(n, i0 + kRows);
    size_t j = 0;
#if defined(__x86_64__)
    for (; j + 2 <= p; j += 2) {
      // minpd and maxpd return their second operand unless the first is
      // beyond it: std::min(l, v) and std::max(h, v), two columns at once.
      __m128d l = _mm_loadu_pd(lo + j), h = _mm_loadu_pd(hi + j);
      for (size_t i = i0; i < i1; ++i) {
        const __m128d v = _mm_loadu_pd(x + i * p + j);
        l = _mm_min_pd(v, l);
        h = _mm_max_pd(v, h);
      }
      _mm_storeu_pd(lo + j, l);
      _mm_storeu_pd(hi + j, h);
    }
#endif
    for (; j < p; ++j) {
      double l = lo[j], h = hi[j];
      for (size_t i = i0; i < i1; ++i) {
        l = std::min(l, x[i * p + j]);
        h = std::max(h, x[i * p + j]);
      }
      lo[j] = l;
      hi[j] = h;
    }
  }
}

}  // namespace

void GlimStandard::apply(const double* x, double* out, size_t n) const {
  double shift = 0;
  for (size_t k = 0; k < n && k < scale.size(); ++k) {
    out[k] = x[k] * scale[k];
    if (partner_of(k) < 0) shift += x[k] * center[k];
  }
  for (size_t k = scale.size(); k < n; ++k) out[k] = x[k];
  for (int32_t i : intercepts)
    if (static_cast<size_t>(i) < n) out[i] = x[i] + shift;
  for (size_t k = 0; k < n && k < partner.size(); ++k)
    if (partner[k] >= 0)
      for (const auto& [a, f] : takes[k])
        if (static_cast<size_t>(a) < n) out[a] += f * x[k] * center[k];
}

double GlimStandard::taken(size_t k, const double* x, size_t n) const {
  double sum = 0;
  for (const auto& [a, f] : takes[k])
    if (static_cast<size_t>(a) < n) sum += f * x[a];
  return sum;
}

void GlimStandard::unapply(const double* x, double* out, size_t n) const {
  double shift = 0;
  for (size_t k = 0; k < n && k < scale.size(); ++k) {
    out[k] = x[k] / scale[k];
    if (partner_of(k) < 0) shift += out[k] * center[k];
  }
  for (size_t k = scale.size(); k < n; ++k) out[k] = x[k];
  for (int32_t i : intercepts)
    if (static_cast<size_t>(i) < n) out[i] = x[i] - shift;
  for (size_t k = 0; k < n && k < partner.size(); ++k)
    if (partner[k] >= 0)
      for (const auto& [a, f] : takes[k])
        if (static_cast<size_t>(a) < n) out[a] -= f * out[k] * center[k];
}

// The entries that take a centring are as they are (centre 0, scale 1), so
// the values read below are those given.
void GlimStandard::unapply_transposed(double* x, size_t n) const {
  double sum = 0;
  for (int32_t i : intercepts)
    if (static_cast<size_t>(i) < n) sum += x[i];
  for (size_t k = 0; k < n && k < scale.size(); ++k) {
    const int32_t pk = partner_of(k);
    const double by = pk < 0 ? sum : taken(k, x, n);
    x[k] = (x[k] - center[k] * by) / scale[k];
  }
}

void GlimStandard::apply_transposed(double* x, size_t n) const {
  double sum = 0;
  for (int32_t i : intercepts)
    if (static_cast<size_t>(i) < n) sum += x[i];
  for (size_t k = 0; k < n && k < scale.size(); ++k) {
    const int32_t pk = partner_of(k);
    const double by = pk < 0 ? sum : taken(k, x, n);
    x[k] = scale[k] * x[k] + center[k] * by;
  }
}

bool GlimStandard::identity() const {
  for (size_t k = 0; k < scale.size(); ++k)
    if (scale[k] != 1 || center[k] != 0) return false;
  return true;
}

void GlimStandard::covariance(double* cov, size_t n) const {
  // T C T' with T the map of unapply: each row, then each column.
  std::vector<double> v(n), t(n);
  for (size_t r = 0; r < n; ++r) {
    unapply(cov + r * n, t.data(), n);
    std::copy(t.begin(), t.end(), cov + r * n);
  }
  for (size_t c = 0; c < n; ++c) {
    for (size_t r = 0; r < n; ++r) v[r] = cov[r * n + c];
    unapply(v.data(), t.data(), n);
    for (size_t r = 0; r < n; ++r) cov[r * n + c] = t[r];
  }
}

void GlimStandard::derivatives(double* g, double* h, size_t n) const {
  apply_transposed(g, n);
  if (h == nullptr) return;
  // A' H A: each row of the full matrix, then each column.
  std::vector<double> full(n * n), v(n);
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c <= r; ++c) full[r * n + c] = full[c * n + r] = h[r * (r + 1) / 2 + c];
  for (size_t r = 0; r < n; ++r) apply_transposed(full.data() + r * n, n);
  for (size_t c = 0; c < n; ++c) {
    for (size_t r = 0; r < n; ++r) v[r] = full[r * n + c];
    apply_transposed(v.data(), n);
    for (size_t r = c; r < n; ++r) h[r * (r + 1) / 2 + c] = v[r];
  }
}

namespace {

// Sweeps the p x p matrix a (by rows) in column order, each pivot k for
// which sweep(k, pivot) holds: row k of a swept column then holds at each
// later column not swept its coefficient on column k. Returns the flags of
// the columns swept.
template <class Sweep>
std::vector<int8_t> sweep_coefficients(std::vector<double>& a, size_t p, Sweep sweep) {
  std::vector<int8_t> swept(p, 0);
  for (size_t k = 0; k < p; ++k) {
    const double d = a[k * p + k];
    if (!sweep(k, d)) continue;
    for (size_t i = 0; i < p; ++i) {
      if (i == k) continue;
      const double f = a[i * p + k] / d;
      if (f == 0) continue;
      for (size_t j = 0; j < p; ++j)
        if (j != k) a[i * p + j] -= f * a[k * p + j];
    }
    for (size_t j = 0; j < p; ++j)
      if (j != k) a[k * p + j] /= d;
    for (size_t i = 0; i < p; ++i)
      if (i != k) a[i * p + k] = 0;
    swept[k] = 1;
  }
  return swept;
}

}  // namespace

namespace {

// The partners of the columns that cross classifications with a covariate
// (GlimStandard::partner). Such a column j is taken about the indicator P
// of its level, the earlier 0/1 column of fewest ones that is 1 in every
// row where j is not 0, when its values within the level lie farther from
// 0 than their spread (a covariate plus 1e8 makes the column nearly 1e8
// times P): its centre and scale are then the middle and half the range of
// its values where P is 1. The centring moves into P's parameter, or where
// P is aliased on the earlier 0/1 columns (the last level of a
// classification after the intercept) into theirs, with the coefficients
// by which P equals them.
void set_partners(const GlimRows& rows, const std::vector<int8_t>& kind, GlimStandard& s) {
  const size_t p = std::min(kind.size(), s.scale.size()), n = rows.n;
  std::vector<int32_t> crossed;
  for (size_t j = 0; j < p; ++j)
    if (kind[j] == kColumnScaled) crossed.push_back(static_cast<int32_t>(j));
  if (crossed.empty() || n == 0) return;
  std::vector<size_t> ones(p, 0);
  std::vector<char> indicator(p, 0), seen(p, 0);
  for (size_t j = 0; j < p; ++j) indicator[j] = kind[j] == kColumnAsIs;
  std::vector<std::vector<int32_t>> cand(p);
  std::vector<int32_t> onesHere, keep;
  for (size_t i = 0; i < n; ++i) {
    onesHere.clear();
    for (size_t c = rows.rowStart[i]; c < rows.rowStart[i + 1]; ++c) {
      const size_t j = static_cast<size_t>(rows.cellCol[c]);
      if (j >= p || !indicator[j]) continue;
      const double v = rows.cellVal[c];
      if (v == 1) {
        ++ones[j];
        onesHere.push_back(static_cast<int32_t>(j));
      } else if (v != 0) {
        indicator[j] = 0;
      }
    }
    for (size_t c = rows.rowStart[i]; c < rows.rowStart[i + 1]; ++c) {
      const size_t j = static_cast<size_t>(rows.cellCol[c]);
      if (j >= p || kind[j] != kColumnScaled || rows.cellVal[c] == 0) continue;
      if (!seen[j]) {
        seen[j] = 1;
        for (int32_t a : onesHere)
          if (static_cast<size_t>(a) < j) cand[j].push_back(a);
        continue;
      }
      keep.clear();
      for (int32_t a : cand[j])
        if (std::find(onesHere.begin(), onesHere.end(), a) != onesHere.end()) keep.push_back(a);
      cand[j].swap(keep);
    }
  }
  std::vector<int32_t> partner(p, -1);
  int32_t last = -1;
  for (int32_t j : crossed) {
    int32_t best = -1;
    for (int32_t a : cand[static_cast<size_t>(j)])
      if (indicator[static_cast<size_t>(a)] && (best < 0 || ones[static_cast<size_t>(a)] < ones[static_cast<size_t>(best)]))
        best = a;
    partner[static_cast<size_t>(j)] = best;
    last = std::max(last, best);
  }
  if (last < 0) return;
  // The values of each crossed column where its partner is 1.
  std::vector<double> lo(p, HUGE_VAL), hi(p, -HUGE_VAL);
  std::vector<double> at(p, 0.0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = rows.rowStart[i]; c < rows.rowStart[i + 1]; ++c) {
      const size_t j = static_cast<size_t>(rows.cellCol[c]);
      if (j < p) at[j] = rows.cellVal[c];
    }
    for (int32_t j : crossed) {
      const int32_t a = partner[static_cast<size_t>(j)];
      if (a < 0 || at[static_cast<size_t>(a)] != 1) continue;
      lo[static_cast<size_t>(j)] = std::min(lo[static_cast<size_t>(j)], at[static_cast<size_t>(j)]);
      hi[static_cast<size_t>(j)] = std::max(hi[static_cast<size_t>(j)], at[static_cast<size_t>(j)]);
    }
    for (size_t c = rows.rowStart[i]; c < rows.rowStart[i + 1]; ++c) {
      const size_t j = static_cast<size_t>(rows.cellCol[c]);
      if (j < p) at[j] = 0;
    }
  }
  bool any = false;
  for (int32_t j : crossed) {
    const size_t u = static_cast<size_t>(j);
    const double mid = (hi[u] + lo[u]) * 0.5, half = (hi[u] - lo[u]) * 0.5;
    if (partner[u] < 0 || !std::isfinite(mid) || !(std::fabs(mid) > half)) partner[u] = -1;
    any = any || partner[u] >= 0;
  }
  if (!any) return;
  // The 0/1 columns up to the last partner swept in order: a partner whose
  // pivot vanishes is aliased on the earlier ones. Their crossproducts are
  // counts, free of units.
  std::vector<size_t> pos(p, SIZE_MAX);
  std::vector<int32_t> cols;
  for (size_t j = 0; j <= static_cast<size_t>(last); ++j)
    if (kind[j] == kColumnAsIs) {
      pos[j] = cols.size();
      cols.push_back(static_cast<int32_t>(j));
    }
  const size_t m = cols.size();
  std::vector<double> a(m * m, 0.0);
  std::vector<size_t> here;
  std::vector<double> vals;
  for (size_t i = 0; i < n; ++i) {
    here.clear();
    vals.clear();
    for (size_t c = rows.rowStart[i]; c < rows.rowStart[i + 1]; ++c) {
      const size_t j = static_cast<size_t>(rows.cellCol[c]);
      if (j < p && pos[j] != SIZE_MAX && rows.cellVal[c] != 0) {
        here.push_back(pos[j]);
        vals.push_back(rows.cellVal[c]);
      }
    }
    for (size_t r = 0; r < here.size(); ++r)
      for (size_t c = 0; c < here.size(); ++c) a[here[r] * m + here[c]] += vals[r] * vals[c];
  }
  std::vector<double> diag(m);
  for (size_t k = 0; k < m; ++k) diag[k] = a[k * m + k];
  // The sweep: row k of a swept column holds the coefficients on it of the
  // later columns.
  const std::vector<int8_t> swept =
      sweep_coefficients(a, m, [&](size_t k, double piv) { return piv > 1e-9 * diag[k]; });
  for (int32_t j : crossed) {
    const size_t u = static_cast<size_t>(j);
    if (partner[u] < 0) continue;
    const size_t at = pos[static_cast<size_t>(partner[u])];
    std::vector<std::pair<int32_t, double>> take;
    if (swept[at]) {
      take.emplace_back(partner[u], 1.0);
    } else {
      for (size_t k = 0; k < at; ++k)
        if (swept[k] && std::fabs(a[k * m + at]) > 1e-9) take.emplace_back(cols[k], a[k * m + at]);
    }
    if (s.partner.size() != s.scale.size()) {
      s.partner.assign(s.scale.size(), -1);
      s.takes.assign(s.scale.size(), {});
    }
    const double half = (hi[u] - lo[u]) * 0.5;
    s.partner[u] = partner[u];
    s.takes[u] = std::move(take);
    s.center[u] = (hi[u] + lo[u]) * 0.5;
    s.scale[u] = half < 1.491668147e-154 || !std::isfinite(half) ? 1.0 : half;
  }
}

// Without an intercept, the columns that make the constant: the run of 0/1
// columns from the first one on in which every row has exactly one 1 (the
// levels of the first classification). Empty when the design has a column
// of ones (an intercept, estimated or not) or no such run.
std::vector<int32_t> constant_columns(const GlimRows& rows, const std::vector<int8_t>& kind) {
  const size_t p = kind.size(), n = rows.n;
  size_t a = 0;
  while (a < p && kind[a] != kColumnAsIs) ++a;
  if (a == p || n == 0) return {};
  // Per row its first 1 among the 0/1 columns from a on: the run ends after
  // the last of them.
  size_t b = a;
  std::vector<size_t> ones(p, 0);
  for (size_t i = 0; i < n; ++i) {
    size_t first = p;
    for (size_t c = rows.rowStart[i]; c < rows.rowStart[i + 1]; ++c) {
      const size_t j = static_cast<size_t>(rows.cellCol[c]);
      if (j >= p || kind[j] != kColumnAsIs) continue;
      if (rows.cellVal[c] == 1) ++ones[j];
      if (j >= a && rows.cellVal[c] == 1) first = std::min(first, j);
    }
    if (first == p) return {};
    b = std::max(b, first + 1);
  }
  for (size_t j = 0; j < p; ++j)
    if (kind[j] == kColumnAsIs && ones[j] == n) return {};
  for (size_t j = a; j < b; ++j)
    if (kind[j] != kColumnAsIs) return {};
  for (size_t i = 0; i < n; ++i) {
    int count = 0;
    for (size_t c = rows.rowStart[i]; c < rows.rowStart[i + 1]; ++c) {
      const size_t j = static_cast<size_t>(rows.cellCol[c]);
      if (j < a || j >= b || rows.cellVal[c] == 0) continue;
      if (rows.cellVal[c] != 1) return {};
      ++count;
    }
    if (count != 1) return {};
  }
  std::vector<int32_t> out;
  for (size_t j = a; j < b; ++j) out.push_back(static_cast<int32_t>(j));
  return out;
}

// Without an intercept, the continuous columns taken about the middle of
// their range against the constant's columns (a covariate near 1e6 is
// otherwise nearly a multiple of their sum).
void centre_on_constant(const GlimRows& rows, const std::vector<int8_t>& kind, GlimStandard& s) {
  const size_t p = std::min(kind.size(), s.center.size()), n = rows.n;
  s.constant = constant_columns(rows, kind);
  if (s.constant.empty()) return;
  std::vector<double> lo(p, HUGE_VAL), hi(p, -HUGE_VAL);
  std::vector<size_t> cells(p, 0);
  for (size_t i = 0; i < n; ++i)
    for (size_t c = rows.rowStart[i]; c < rows.rowStart[i + 1]; ++c) {
      const size_t j = static_cast<size_t>(rows.cellCol[c]);
      if (j >= p || kind[j] != kColumnContinuous) continue;
      lo[j] = std::min(lo[j], rows.cellVal[c]);
      hi[j] = std::max(hi[j], rows.cellVal[c]);
      ++cells[j];
    }
  for (size_t j = 0; j < p; ++j) {
    if (kind[j] != kColumnContinuous || cells[j] == 0) continue;
    if (cells[j] < n) {
      lo[j] = std::min(lo[j], 0.0);
      hi[j] = std::max(hi[j], 0.0);
    }
    const double mid = (hi[j] + lo[j]) * 0.5;
    if (std::isfinite(mid)) s.center[j] = mid;
  }
}

}  // namespace

GlimStandard glim_column_standard(const GlimRows& rows, const std::vector<int8_t>& kind, int32_t interceptColumn,
                                  size_t lead, bool constant) {
  const size_t p = kind.size();
  if (p == 0) return GlimStandard{};
  const size_t n = rows.n;
  if (lead == 0 && n > 0 && rows.rowStart[0] == 0 && rows.rowStart[n] == n * p) {
    // Every row holds a cell of every column: the ranges in one pass over
    // the values, row by row, as glim_standard takes them.
    std::vector<double> lo(p), hi(p);
    column_ranges(rows.cellVal, n, p, lo.data(), hi.data());
    // The intercept takes the centring only when it is a column of ones.
    const bool intercept = interceptColumn >= 0 && static_cast<size_t>(interceptColumn) < p &&
                           lo[static_cast<size_t>(interceptColumn)] == 1 && hi[static_cast<size_t>(interceptColumn)] == 1;
    GlimStandard s;
    s.center.assign(p, 0.0);
    s.scale.assign(p, 1.0);
    for (size_t j = 0; j < p; ++j) {
      if (kind[j] == kColumnAsIs) continue;
      const double half = (hi[j] - lo[j]) * 0.5;
      s.scale[j] = half < 1.491668147e-154 || !std::isfinite(half) ? 1.0 : half;
      if (kind[j] == kColumnContinuous && intercept) s.center[j] = (hi[j] + lo[j]) * 0.5;
    }
    if (constant && interceptColumn < 0) centre_on_constant(rows, kind, s);
    set_partners(rows, kind, s);
    return s;
  }
  // The intercept takes the centring only when it is a column of ones.
  if (lead == 0 && interceptColumn >= 0) {
    for (size_t i = 0; i < rows.n && interceptColumn >= 0; ++i) {
      bool one = false;
      for (size_t k = rows.rowStart[i]; k < rows.rowStart[i + 1]; ++k)
        if (rows.cellCol[k] == interceptColumn) one = rows.cellVal[k] == 1;
      if (!one) interceptColumn = -1;
    }
  }
  std::vector<int32_t> all(p);
  for (size_t j = 0; j < p; ++j) all[j] = static_cast<int32_t>(j);
  GlimStandard s = glim_standard(rows, {}, kind, interceptColumn, all, lead);
  s.center.erase(s.center.begin(), s.center.begin() + static_cast<long>(lead));
  s.scale.erase(s.scale.begin(), s.scale.begin() + static_cast<long>(lead));
  s.intercepts.clear();
  if (constant && lead == 0 && interceptColumn < 0) centre_on_constant(rows, kind, s);
  set_partners(rows, kind, s);
  return s;
}

namespace {

// glim_standard_rows where some columns are centred within their levels:
// each row gains the cells of the columns centred by the intercepts that
// it lacks, and those of a column centred by its partner where the
// partner is not 0; a partnered column's value is (x - c X_P) / s.
void partnered_rows(const GlimRows& rows, const GlimStandard& s, const std::vector<int32_t>& centred,
                    std::vector<size_t>* rowStart, std::vector<int32_t>* cellCol, std::vector<double>* cellVal) {
  const size_t p = s.scale.size(), n = rows.n;
  rowStart->assign(1, 0);
  cellCol->clear();
  cellVal->clear();
  std::vector<double> at(p, 0.0);
  std::vector<char> has(p, 0);
  std::vector<int32_t> cols;
  std::vector<double> extra;  // cells past the columns (kept as they are)
  std::vector<int32_t> extraCol;
  for (size_t i = 0; i < n; ++i) {
    cols.clear();
    extraCol.clear();
    extra.clear();
    for (size_t k = rows.rowStart[i]; k < rows.rowStart[i + 1]; ++k) {
      const int32_t j = rows.cellCol[k];
      if (static_cast<size_t>(j) >= p) {
        extraCol.push_back(j);
        extra.push_back(rows.cellVal[k]);
        continue;
      }
      at[static_cast<size_t>(j)] = rows.cellVal[k];
      has[static_cast<size_t>(j)] = 1;
      cols.push_back(j);
    }
    for (int32_t j : centred)
      if (!has[static_cast<size_t>(j)]) {
        has[static_cast<size_t>(j)] = 1;
        cols.push_back(j);
      }
    for (size_t j = 0; j < p; ++j) {
      const int32_t a = s.partner_of(j);
      if (a >= 0 && !has[j] && at[static_cast<size_t>(a)] != 0) {
        has[j] = 1;
        cols.push_back(static_cast<int32_t>(j));
      }
    }
    std::sort(cols.begin(), cols.end());
    for (int32_t j : cols) {
      const size_t u = static_cast<size_t>(j);
      const int32_t a = s.partner_of(u);
      const double by = a < 0 ? 1.0 : at[static_cast<size_t>(a)];
      cellCol->push_back(j);
      cellVal->push_back((at[u] - s.center[u] * by) / s.scale[u]);
    }
    for (size_t k = 0; k < extra.size(); ++k) {
      cellCol->push_back(extraCol[k]);
      cellVal->push_back(extra[k]);
    }
    for (int32_t j : cols) {
      at[static_cast<size_t>(j)] = 0;
      has[static_cast<size_t>(j)] = 0;
    }
    rowStart->push_back(cellCol->size());
  }
}

}  // namespace

void glim_standard_rows(const GlimRows& rows, const GlimStandard& s, std::vector<size_t>* rowStart,
                        std::vector<int32_t>* cellCol, std::vector<double>* cellVal) {
  const size_t p = s.scale.size();
  const double* center = s.center.data();
  const double* scale = s.scale.data();
  std::vector<int32_t> centred;
  for (size_t j = 0; j < p; ++j)
    if (center[j] != 0 && s.partner_of(j) < 0) centred.push_back(static_cast<int32_t>(j));
  const size_t nc = centred.size();
  const size_t n = rows.n;
  if (!s.partner.empty()) {
    partnered_rows(rows, s, centred, rowStart, cellCol, cellVal);
    return;
  }
  // First pass: the cells of every row, its own and the centred columns it
  // lacks (a row without a cell of a centred column holds 0 there, which
  // becomes -centre / scale).
  rowStart->resize(n + 1);
  size_t* start = rowStart->data();
  start[0] = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t next = 0, present = 0;
    if (nc > 0)
      for (size_t k = rows.rowStart[i]; k < rows.rowStart[i + 1]; ++k) {
        const int32_t j = rows.cellCol[k];
        while (next < nc && centred[next] < j) ++next;
        if (next < nc && centred[next] == j) {
          ++present;
          ++next;
        }
      }
    start[i + 1] = start[i] + (rows.rowStart[i + 1] - rows.rowStart[i]) + nc - present;
  }
  cellCol->resize(start[n]);
  cellVal->resize(start[n]);
  int32_t* col = cellCol->data();
  double* val = cellVal->data();
  const int32_t* inCol = rows.cellCol;
  const double* inVal = rows.cellVal;
  // Second pass: the standardized cells, the missing centred columns placed
  // in column order. A row that holds every centred column (a dense design)
  // keeps its pattern.
  for (size_t i = 0; i < n; ++i) {
    const size_t k0 = rows.rowStart[i], k1 = rows.rowStart[i + 1];
    int32_t* c = col + start[i];
    double* v = val + start[i];
    if (start[i + 1] - start[i] == k1 - k0) {
      for (size_t k = k0; k < k1; ++k) {
        const int32_t j = inCol[k];
        const size_t u = static_cast<size_t>(j);
        *c++ = j;
        *v++ = u < p ? (inVal[k] - center[u]) / scale[u] : inVal[k];
      }
      continue;
    }
    size_t next = 0;  // the next centred column to place
    for (size_t k = k0; k < k1; ++k) {
      const int32_t j = inCol[k];
      for (; next < nc && centred[next] < j; ++next) {
        const size_t u = static_cast<size_t>(centred[next]);
        *c++ = centred[next];
        *v++ = (0.0 - center[u]) / scale[u];
      }
      if (next < nc && centred[next] == j) ++next;
      const size_t u = static_cast<size_t>(j);
      *c++ = j;
      *v++ = u < p ? (inVal[k] - center[u]) / scale[u] : inVal[k];
    }
    for (; next < nc; ++next) {
      const size_t u = static_cast<size_t>(centred[next]);
      *c++ = centred[next];
      *v++ = (0.0 - center[u]) / scale[u];
    }
  }
}

GlimStandard glim_parameter_standard(const GlimStandard& s, const std::vector<int32_t>& est, size_t lead,
                                     int32_t interceptColumn) {
  GlimStandard out;
  const size_t n = lead + est.size();
  out.center.assign(n, 0.0);
  out.scale.assign(n, 1.0);
  for (size_t i = 0; i < lead; ++i) out.intercepts.push_back(static_cast<int32_t>(i));
  for (size_t k = 0; k < est.size(); ++k) {
    const size_t j = static_cast<size_t>(est[k]);
    if (est[k] == interceptColumn) out.intercepts.push_back(static_cast<int32_t>(lead + k));
    if (interceptColumn < 0 && std::find(s.constant.begin(), s.constant.end(), est[k]) != s.constant.end())
      out.intercepts.push_back(static_cast<int32_t>(lead + k));
    if (j >= s.scale.size()) continue;
    out.center[lead + k] = s.center[j];
    out.scale[lead + k] = s.scale[j];
    if (s.partner_of(j) < 0) continue;
    // The parameters that take the centring among the estimated columns.
    if (out.partner.size() != n) {
      out.partner.assign(n, -1);
      out.takes.assign(n, {});
    }
    out.partner[lead + k] = s.partner[j];
    for (const auto& [a, f] : s.takes[j]) {
      const auto at = std::find(est.begin(), est.end(), a);
      if (at != est.end()) out.takes[lead + k].emplace_back(static_cast<int32_t>(lead + static_cast<size_t>(at - est.begin())), f);
    }
  }
  return out;
}

GlimStandard glim_standard(const std::vector<size_t>& rowStart, const std::vector<int32_t>& cellCol,
                           const std::vector<double>& cellVal, const std::vector<char>& use,
                           const std::vector<int8_t>& kind, int32_t interceptColumn, const std::vector<int32_t>& est,
                           size_t lead) {
  const GlimRows rows{rowStart.empty() ? 0 : rowStart.size() - 1, rowStart.data(), cellCol.data(), cellVal.data()};
  return glim_standard(rows, use, kind, interceptColumn, est, lead);
}

GlimStandard glim_standard(const GlimRows& design, const std::vector<char>& use, const std::vector<int8_t>& kind,
                           int32_t interceptColumn, const std::vector<int32_t>& est, size_t lead) {
  const size_t* rowStart = design.rowStart;
  const int32_t* cellCol = design.cellCol;
  const double* cellVal = design.cellVal;
  GlimStandard s;
  const size_t n = lead + est.size();
  s.center.assign(n, 0.0);
  s.scale.assign(n, 1.0);
  for (size_t i = 0; i < lead; ++i) s.intercepts.push_back(static_cast<int32_t>(i));
  const size_t p = kind.size();
  if (p == 0) return s;
  std::vector<int32_t> at(p, -1);
  bool intercept = lead > 0;
  for (size_t k = 0; k < est.size(); ++k) {
    if (est[k] < 0 || static_cast<size_t>(est[k]) >= p) continue;
    at[static_cast<size_t>(est[k])] = static_cast<int32_t>(lead + k);
    if (est[k] == interceptColumn) {
      s.intercepts.push_back(static_cast<int32_t>(lead + k));
      intercept = true;
    }
  }
  // Range of every column over the rows used (a row without a cell of the
  // column holds 0 there).
  std::vector<double> lo(p, HUGE_VAL), hi(p, -HUGE_VAL);
  std::vector<size_t> cells(p, 0);
  size_t rows = 0;
  for (size_t i = 0; i < design.n; ++i) {
    if (!use.empty() && !use[i]) continue;
    ++rows;
    for (size_t c = rowStart[i]; c < rowStart[i + 1]; ++c) {
      const size_t j = static_cast<size_t>(cellCol[c]);
      if (j >= p) continue;
      lo[j] = std::min(lo[j], cellVal[c]);
      hi[j] = std::max(hi[j], cellVal[c]);
      ++cells[j];
    }
  }
  for (size_t j = 0; j < p; ++j) {
    if (at[j] < 0 || kind[j] == kColumnAsIs || rows == 0) continue;
    if (cells[j] < rows) {
      lo[j] = std::min(lo[j], 0.0);
      hi[j] = std::max(hi[j], 0.0);
    }
    const double half = (hi[j] - lo[j]) * 0.5;
    const size_t k = static_cast<size_t>(at[j]);
    s.scale[k] = half < 1.491668147e-154 || !std::isfinite(half) ? 1.0 : half;
    if (kind[j] == kColumnContinuous && intercept) s.center[k] = (hi[j] + lo[j]) * 0.5;
  }
  return s;
}

bool glim_params_converged(const GlimStandard& s, const double* b, const double* delta, size_t n, double tol) {
  std::vector<double> bs(n), ds(n);
  s.apply(b, bs.data(), n);
  // The step is linear in the parameters: the intercepts take the centring
  // of the slopes' change too.
  s.apply(delta, ds.data(), n);
  const double typical = s.typical > 0 && std::isfinite(s.typical) ? s.typical : 1.0;
  for (size_t k = n; k-- > 0;) {
    const bool placed = s.placedIntercepts &&
                        std::find(s.intercepts.begin(), s.intercepts.end(), static_cast<int32_t>(k)) != s.intercepts.end();
    const double size = !placed && std::fabs(bs[k]) >= 0.0078125 * typical ? std::fabs(bs[k]) : typical;
    if (!znegligible(ds[k], size, tol)) {
      if (std::isnan(ds[k])) continue;
      return false;
    }
  }
  return true;
}

bool glim_link_unitless(int32_t link, double power) {
  return link == kLog || link == kLogit || link == kProbit || link == kCloglog || (link == kPowerLink && power == 0);
}

double glim_eta_size(const double* g, const double* f, size_t n) {
  double sw = 0, swg = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = f != nullptr ? f[i] : 1.0;
    if (!std::isfinite(g[i]) || !(w > 0)) continue;
    sw += w;
    swg += w * g[i];
  }
  if (!(sw > 0)) return 1;
  const double mean = swg / sw;
  double ss = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = f != nullptr ? f[i] : 1.0;
    if (!std::isfinite(g[i]) || !(w > 0)) continue;
    ss += w * (g[i] - mean) * (g[i] - mean);
  }
  const double spread = std::sqrt(ss / sw);
  if (spread > 0 && std::isfinite(spread)) return spread;
  return std::fabs(mean) > 0 && std::isfinite(mean) ? std::fabs(mean) : 1.0;
}

bool glim_derivatives(const GlimProblem& pr, const std::vector<double>& beta, std::vector<double>* g,
                      std::vector<double>* h) {
  if ((pr.link == kUserLink || pr.dist == kUserDist) && pr.user == nullptr) return false;
  GlimResult res;
  Model m;
  if (!load(pr, m, res) || m.n == 0) return false;
  const size_t p = static_cast<size_t>(pr.p);
  m.estOf.resize(p);
  for (size_t k = 0; k < p; ++k) {
    m.est.push_back(static_cast<int32_t>(k));
    m.estOf[k] = static_cast<int32_t>(k);
  }
  make_dense(m);
  if (nb_family(pr.dist)) m.k = pr.dist == kGeometric ? 1.0 : pr.scaleValue;
  g->assign(p, 0.0);
  h->assign(p * (p + 1) / 2, 0.0);
  return derivatives(m, beta.data(), g->data(), h->data(), pr.expected);
}


namespace {

// The columns of the full p x p crossproduct a (by rows) that the sweep in
// column order finds linearly dependent on earlier ones: a pivot is swept
// when it exceeds `singular` times its column's diagonal (times 0.0625
// times the observations' mean weight w when the diagonal is not above
// that: a crossproduct of weighted rows has the weights' units; w = 0
// judges each pivot against its own column's diagonal alone). a is
// overwritten.
std::vector<int8_t> sweep_aliased(std::vector<double>& a, size_t p, double singular, double w = 1) {
  const double floor = zreltol(0.0625, w);
  std::vector<double> tol(p);
  for (size_t k = 0; k < p; ++k) tol[k] = singular * (a[k * p + k] > floor ? a[k * p + k] : floor);
  std::vector<int8_t> aliased(p, 0);
  for (size_t k = 0; k < p; ++k) {
    const double piv = a[k * p + k];
    if (!(piv > tol[k])) {
      aliased[k] = 1;
      continue;
    }
    for (size_t i = 0; i < p; ++i) {
      if (i == k) continue;
      const double f = a[i * p + k] / piv;
      if (f == 0) continue;
      for (size_t j = 0; j < p; ++j) a[i * p + j] -= f * a[k * p + j];
    }
    for (size_t j = 0; j < p; ++j) a[k * p + j] = a[j * p + k] = 0;
  }
  return aliased;
}

}  // namespace

std::vector<int8_t> glim_aliased_columns(const std::vector<size_t>& rowStart, const std::vector<int32_t>& cellCol,
                                         const std::vector<double>& cellVal, const std::vector<double>& freq, int32_t p0,
                                         bool leadingConstant, double singular) {
  const GlimRows rows{rowStart.empty() ? 0 : rowStart.size() - 1, rowStart.data(), cellCol.data(), cellVal.data()};
  return glim_aliased_columns(rows, freq.empty() ? nullptr : freq.data(), nullptr, p0, leadingConstant, singular);
}

std::vector<int8_t> glim_aliased_columns(const GlimRows& design, const double* freq, const double* weight, int32_t p0,
                                         bool leadingConstant, double singular, const GlimStandard* standard,
                                         bool ownDiagonal) {
  if (standard != nullptr && !standard->identity()) {
    const size_t m = design.n, q = standard->scale.size();
    const bool blocks = freq == nullptr && weight == nullptr && !leadingConstant && m > 0 &&
                        q == static_cast<size_t>(p0) && design.rowStart[m] - design.rowStart[0] == m * q;
    if (!blocks) {
      std::vector<size_t> start;
      std::vector<int32_t> col;
      std::vector<double> val;
      glim_standard_rows(design, *standard, &start, &col, &val);
      return glim_aliased_columns(GlimRows{m, start.data(), col.data(), val.data()}, freq, weight, p0,
                                  leadingConstant, singular);
    }
  } else {
    standard = nullptr;
  }
  const size_t* rowStart = design.rowStart;
  const int32_t* cellCol = design.cellCol;
  const double* cellVal = design.cellVal;
  const size_t n = design.n;
  const size_t shift = leadingConstant ? 1 : 0;
  const size_t p = static_cast<size_t>(p0) + shift;
  std::vector<double> a(p * p, 0.0);
  // The terms' factors f w (1 without frequencies and weights); a row
  // whose factor is not positive takes no part. The mean weight of the
  // rows that take part (frequencies count them) sets the sweep's floor.
  std::vector<double> fwOwn;
  double meanWeight = 1;
  if (weight != nullptr) {
    double sf = 0, sfw = 0;
    for (size_t i = 0; i < n; ++i) {
      const double f = freq != nullptr ? freq[i] : 1.0;
      if (!(f > 0) || !(weight[i] > 0)) continue;
      sf += f;
      sfw += f * weight[i];
    }
    if (sf > 0) meanWeight = sfw / sf;
  }
  if (weight != nullptr) {
    fwOwn.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const double f = freq != nullptr ? freq[i] : 1.0;
      fwOwn[i] = f > 0 && weight[i] > 0 ? f * weight[i] : 0.0;
    }
    freq = fwOwn.data();
  }
  // With unit factors the term of (r, c) equals that of (c, r) exactly:
  // the lower triangle is summed and copied to the upper one.
  bool unit = true;
  for (size_t i = 0; i < n && unit && freq != nullptr; ++i) unit = !(freq[i] > 0) || freq[i] == 1;
  bool every = true;  // no row left out
  for (size_t i = 0; i < n && every && freq != nullptr; ++i) every = freq[i] == 1;
  const bool dense = unit && every && !leadingConstant && n > 0 && rowStart[n] - rowStart[0] == n * p;
  if (dense) {
    // Every row holds every column (they ascend within a row): the rows are
    // contiguous, and the dense kernel sums each element's terms in the
    // same order, row by row, with the same products.
    std::vector<double> h(p * (p + 1) / 2, 0.0);
    const double ones[kDenseBlock] = {1, 1, 1, 1, 1, 1, 1, 1};
    const double* x = cellVal + rowStart[0];
    if (standard == nullptr) {
      DenseCrossprod sums(p);
      for (size_t i = 0; i < n; i += kDenseBlock) sums.add(x + i * p, std::min(kDenseBlock, n - i), ones, nullptr);
      sums.read(nullptr, h.data());
    } else {
      // A block of rows standardized at a time, as glim_standard_rows
      // computes each value.
      const double* center = standard->center.data();
      const double* scale = standard->scale.data();
      std::vector<double> z(kDenseBlock * p);
      for (size_t i = 0; i < n; i += kDenseBlock) {
        const size_t b = std::min(kDenseBlock, n - i);
        const double* xi = x + i * p;
        for (size_t r = 0; r < b; ++r)
          for (size_t j = 0; j < p; ++j) z[r * p + j] = (xi[r * p + j] - center[j]) / scale[j];
        for (size_t r = 0; r < b; ++r)
          for (size_t j = 0; j < standard->partner.size(); ++j)
            if (standard->partner[j] >= 0)
              z[r * p + j] = (xi[r * p + j] - center[j] * xi[r * p + static_cast<size_t>(standard->partner[j])]) / scale[j];
        add_dense(p, z.data(), b, ones, nullptr, nullptr, h.data());
      }
    }
    for (size_t r = 0; r < p; ++r)
      for (size_t c = 0; c <= r; ++c) a[r * p + c] = h[r * (r + 1) / 2 + c];
  }
  for (size_t i = 0; i < n && !dense; ++i) {
    const double fw = freq != nullptr ? freq[i] : 1.0;
    if (!(fw > 0)) continue;
    if (unit && !leadingConstant) {
      for (size_t kr = rowStart[i]; kr < rowStart[i + 1]; ++kr) {
        double* ar = a.data() + static_cast<size_t>(cellCol[kr]) * p;
        const double vr = fw * cellVal[kr];
        for (size_t kc = rowStart[i]; kc <= kr; ++kc) ar[cellCol[kc]] += vr * cellVal[kc];
      }
      continue;
    }
    if (leadingConstant) {
      a[0] += fw;
      for (size_t k = rowStart[i]; k < rowStart[i + 1]; ++k) {
        const size_t c = static_cast<size_t>(cellCol[k]) + 1;
        a[c] += fw * cellVal[k];
        a[c * p] += fw * cellVal[k];
      }
    }
    for (size_t kr = rowStart[i]; kr < rowStart[i + 1]; ++kr)
      for (size_t kc = rowStart[i]; kc < rowStart[i + 1]; ++kc)
        a[(static_cast<size_t>(cellCol[kr]) + shift) * p + static_cast<size_t>(cellCol[kc]) + shift] +=
            fw * cellVal[kr] * cellVal[kc];
  }
  if (unit && !leadingConstant)
    for (size_t r = 0; r < p; ++r)
      for (size_t c = 0; c < r; ++c) a[c * p + r] = a[r * p + c];
  const std::vector<int8_t> aliased = sweep_aliased(a, p, singular, ownDiagonal ? 0.0 : meanWeight);
  return std::vector<int8_t>(aliased.begin() + static_cast<long>(shift), aliased.end());
}

GlimEstimable glim_estimable(const GlimRows& rows, const double* freq, const double* weight,
                             const std::vector<int8_t>& kind, int32_t interceptColumn,
                             const std::vector<int8_t>& aliased) {
  constexpr double kRounding = 1e-10;
  GlimEstimable out;
  const size_t p = aliased.size();
  out.p = p;
  if (kind.size() == p) out.standard = glim_column_standard(rows, kind, interceptColumn, 0);
  GlimStandard& s = out.standard;
  if (s.scale.size() != p) {
    s.center.assign(p, 0.0);
    s.scale.assign(p, 1.0);
  }
  s.intercepts.clear();
  for (size_t j = 0; j < p; ++j)
    if (s.center[j] != 0 && interceptColumn >= 0) {
      s.intercepts.push_back(interceptColumn);
      break;
    }
  if (interceptColumn < 0) s.intercepts = s.constant;
  std::vector<size_t> start;
  std::vector<int32_t> col;
  std::vector<double> val;
  glim_standard_rows(rows, s, &start, &col, &val);
  std::vector<double> a(p * p, 0.0);
  for (size_t i = 0; i < rows.n; ++i) {
    const double fi = freq != nullptr ? std::floor(freq[i]) : 1.0, wi = weight != nullptr ? weight[i] : 1.0;
    if (!(fi > 0) || !(wi > 0)) continue;
    const double f = fi * wi;
    for (size_t kr = start[i]; kr < start[i + 1]; ++kr) {
      const size_t r = static_cast<size_t>(col[kr]);
      if (r >= p) continue;
      for (size_t kc = start[i]; kc < start[i + 1]; ++kc) {
        const size_t c = static_cast<size_t>(col[kc]);
        if (c < p) a[r * p + c] += f * val[kr] * val[kc];
      }
    }
  }
  // The sweep of the estimated columns in order.
  const std::vector<int8_t> swept =
      sweep_coefficients(a, p, [&](size_t k, double d) { return aliased[k] == 0 && d > 0; });
  out.standardH.assign(p * p, 0.0);
  for (size_t k = 0; k < p; ++k) {
    if (!swept[k]) continue;
    out.standardH[k * p + k] = 1;
    // A coefficient of the standardized columns (free of their units) at
    // the level of the sweep's rounding is 0: carried back to the columns'
    // own scale it would take their units.
    for (size_t j = k + 1; j < p; ++j)
      if (!swept[j] && std::fabs(a[k * p + j]) > kRounding) out.standardH[k * p + j] = a[k * p + j];
  }
  // U H U^-1 with U the map of unapply, U^-1 that of apply. An element
  // that is nothing but the rounding of the products it sums (a centre
  // far from 0 times a coefficient, less another such) is 0: it is judged
  // against the sum of those products' magnitudes.
  std::vector<double> U(p * p), A(p * p), e(p), v(p);
  for (size_t j = 0; j < p; ++j) {
    std::fill(e.begin(), e.end(), 0.0);
    e[j] = 1;
    s.apply(e.data(), v.data(), p);
    for (size_t r = 0; r < p; ++r) A[r * p + j] = v[r];
    s.unapply(e.data(), v.data(), p);
    for (size_t r = 0; r < p; ++r) U[r * p + j] = v[r];
  }
  std::vector<double> HA(p * p, 0.0), HAabs(p * p, 0.0);
  for (size_t r = 0; r < p; ++r)
    for (size_t c = 0; c < p; ++c) {
      const double hrc = out.standardH[r * p + c];
      if (hrc == 0) continue;
      for (size_t j = 0; j < p; ++j) {
        HA[r * p + j] += hrc * A[c * p + j];
        HAabs[r * p + j] += std::fabs(hrc * A[c * p + j]);
      }
    }
  out.h.assign(p * p, 0.0);
  for (size_t r = 0; r < p; ++r)
    for (size_t j = 0; j < p; ++j) {
      double t = 0, size = 0;
      for (size_t c = 0; c < p; ++c) {
        t += U[r * p + c] * HA[c * p + j];
        size += std::fabs(U[r * p + c]) * HAabs[c * p + j];
      }
      out.h[r * p + j] = znegligible(t, size, 1e-12) ? 0.0 : t;
    }
  return out;
}

bool GlimEstimable::estimable(const double* l, double tol) const {
  std::vector<double> z(l, l + p);
  standard.unapply_transposed(z.data(), p);
  double size = 0;
  for (double v : z) size = std::max(size, std::fabs(v));
  if (!(size > 0)) return true;
  for (size_t j = 0; j < p; ++j) {
    double t = 0;
    for (size_t k = 0; k < p; ++k) t += z[k] * standardH[k * p + j];
    if (std::fabs(z[j] - t) > tol * size) return false;
  }
  return true;
}

int32_t glim_default_link(int32_t dist) {
  switch (dist) {
    case kPoisson:
    case kNegBin:
    case kGeometric: return kLog;
    case kBinomial: return kLogit;
    case kGamma: return kPowerLink;  // reciprocal: power -1
    case kInvGauss: return kPowerLink;  // power -2
    default: return kIdentity;
  }
}

namespace {

// Whether every row of a design holds a cell of each of its p columns (its
// columns ascend, none repeated).
bool every_column(const GlimRows& rows, size_t p) {
  return rows.n > 0 && rows.rowStart[0] == 0 && rows.rowStart[rows.n] == rows.n * p;
}

// The standardized values (x - c) / s of the rows i0 .. i1-1 of such a
// design (p values a row) into v (the same rows' places).
void standardize_rows(const double* x, const GlimStandard& s, size_t i0, size_t i1, double* v) {
  const size_t p = s.scale.size();
  const double* center = s.center.data();
  const double* scale = s.scale.data();
  for (size_t i = i0; i < i1; ++i) {
    const double* xi = x + i * p;
    double* vi = v + i * p;
    size_t j = 0;
#if defined(__x86_64__)
    for (; j + 2 <= p; j += 2)
      _mm_storeu_pd(vi + j, _mm_div_pd(_mm_sub_pd(_mm_loadu_pd(xi + j), _mm_loadu_pd(center + j)),
                                       _mm_loadu_pd(scale + j)));
#endif
    for (; j < p; ++j) vi[j] = (xi[j] - center[j]) / scale[j];
    for (size_t k = 0; k < s.partner.size(); ++k)
      if (s.partner[k] >= 0) vi[k] = (xi[k] - center[k] * xi[s.partner[k]]) / scale[k];
  }
}

// The standardized values of such a design, row by row, into storage that
// is written before it is read.
std::unique_ptr<double[]> standardized_values(const GlimRows& rows, const GlimStandard& s) {
  const size_t n = rows.n, p = s.scale.size();
  std::unique_ptr<double[]> out(new double[n * p]);
  qor_prefault(out.get(), n * p * sizeof(double));
  standardize_rows(rows.cellVal, s, 0, n, out.get());
  return out;
}

// The design of a loaded model standardized (GlimStandard): its rows
// replaced by those of the standardized columns, unless that is the
// identity (NOCENTER, or no column to centre or scale). The standardized
// design the aliasing formed for the same rows serves when given.
void standardize(Model& m, const GlimProblem& pr, GlimDesign* design) {
  if (pr.columnKind.size() != static_cast<size_t>(pr.p)) return;
  const size_t n = m.n, p = static_cast<size_t>(pr.p);
  if (design != nullptr && design->values != nullptr && design->source == m.rows.cellVal &&
      m.rows.cellVal == pr.cellVal.data() && design->n == n && design->p == p && every_column(m.rows, p)) {
    m.columns = design->columns;
    m.stdValues = std::move(design->values);
    if (m.f == nullptr) m.columnSquares = std::move(design->squares);
    m.rows = GlimRows{n, m.rows.rowStart, m.rows.cellCol, m.stdValues.get()};
    return;
  }
  m.columns = glim_column_standard(m.rows, pr.columnKind, pr.interceptColumn, 0);
  if (m.columns.identity()) return;
  if (every_column(m.rows, p)) {
    // The pattern stays and only the values are standardized.
    m.stdValues = standardized_values(m.rows, m.columns);
    m.rows = GlimRows{n, m.rows.rowStart, m.rows.cellCol, m.stdValues.get()};
    return;
  }
  glim_standard_rows(m.rows, m.columns, &m.stdRowStart, &m.stdCellCol, &m.stdCellVal);
  m.rows = GlimRows{m.n, m.stdRowStart.data(), m.stdCellCol.data(), m.stdCellVal.data()};
}

// The aliasing of a loaded model's columns as they are (NOCENTER): each
// pivot is judged against its own column's diagonal only, as the sweep of
// the columns scaled to unit length would judge it; a floor of a fixed size
// on diagonals that carry the data's units would call a column of small
// values (x in units 1e8 times larger) aliased.
std::vector<int8_t> aliasing(const Model& m, const GlimProblem& pr) {
  return glim_aliased_columns(m.rows, m.f, m.w, pr.p, false, pr.singular, nullptr, true);
}

// The results of a fit in the standardized parameters brought back to the
// columns' own scale: estimates, their covariance and standard errors,
// the covariances with the scale, the iteration history and the last
// gradient and Hessian.
void to_raw(const Model& m, GlimResult& res) {
  const GlimStandard& t = m.toRaw;
  if (t.identity()) return;
  const size_t q = m.est.size(), p = res.beta.size();
  std::vector<double> v(q), w(q);
  auto vector = [&](std::vector<double>& x) {
    if (x.size() != p) return;
    for (size_t k = 0; k < q; ++k) v[k] = x[static_cast<size_t>(m.est[k])];
    t.unapply(v.data(), w.data(), q);
    for (size_t k = 0; k < q; ++k) x[static_cast<size_t>(m.est[k])] = w[k];
  };
  vector(res.beta);
  vector(res.scaleCov);
  for (GlimIter& it : res.history)
    if (it.beta.size() == q) {
      t.unapply(it.beta.data(), w.data(), q);
      it.beta = w;
    }
  if (res.cov.size() == p * p) {
    std::vector<double> c(q * q);
    for (size_t r = 0; r < q; ++r)
      for (size_t k = 0; k < q; ++k) c[r * q + k] = res.cov[static_cast<size_t>(m.est[r]) * p + static_cast<size_t>(m.est[k])];
    res.standardCov = GlimStandardCov{t, std::vector<size_t>(m.est.begin(), m.est.end()), c};
    t.covariance(c.data(), q);
    for (size_t r = 0; r < q; ++r) {
      for (size_t k = 0; k < q; ++k) res.cov[static_cast<size_t>(m.est[r]) * p + static_cast<size_t>(m.est[k])] = c[r * q + k];
      res.se[static_cast<size_t>(m.est[r])] = std::sqrt(c[r * q + r]);
    }
  }
  const size_t n = res.lastGrad.size();
  if (n >= q && res.lastHess.size() == n * (n + 1) / 2) t.derivatives(res.lastGrad.data(), res.lastHess.data(), n);
}

void fit(const GlimProblem& pr, Model& m, GlimResult& res, GlimDesign* design);

}  // namespace

std::vector<int8_t> glim_design_aliasing(const GlimProblem& pr, GlimDesign* keep) {
  GlimResult res;
  Model m;
  if (!load(pr, m, res, false)) return std::vector<int8_t>(static_cast<size_t>(std::max(pr.p, 0)), 0);
  if (pr.columnKind.size() != static_cast<size_t>(pr.p)) return aliasing(m, pr);
  const GlimStandard columns = glim_column_standard(m.rows, pr.columnKind, pr.interceptColumn, 0);
  const size_t p = static_cast<size_t>(pr.p);
  if (keep != nullptr && !columns.identity() && m.rows.cellVal == pr.cellVal.data() && every_column(m.rows, p)) {
    // The standardized values, kept for the fit: the sweep of the rows
    // they make is that of the standardized columns.
    keep->columns = columns;
    keep->n = m.n;
    keep->p = p;
    keep->source = m.rows.cellVal;
    keep->squares.clear();
    if (m.f != nullptr || m.w != nullptr) {
      keep->values = standardized_values(m.rows, columns);
      const GlimRows rows{m.n, m.rows.rowStart, m.rows.cellCol, keep->values.get()};
      return glim_aliased_columns(rows, m.f, m.w, pr.p, false, pr.singular);
    }
    // Without frequencies and weights each block of rows is standardized
    // and added to the crossproduct while it is at hand: the sums of
    // glim_aliased_columns over the standardized rows, in the same order.
    keep->values.reset(new double[m.n * p]);
    qor_prefault(keep->values.get(), m.n * p * sizeof(double));
    double* v = keep->values.get();
    const double ones[kDenseBlock] = {1, 1, 1, 1, 1, 1, 1, 1};
    DenseCrossprod sums(p);
    for (size_t i = 0; i < m.n; i += kDenseBlock) {
      const size_t nb = std::min(kDenseBlock, m.n - i);
      standardize_rows(m.rows.cellVal, columns, i, i + nb, v);
      sums.add(v + i * p, nb, ones, nullptr);
    }
    std::vector<double> h(p * (p + 1) / 2), a(p * p);
    sums.read(nullptr, h.data());
    keep->squares.resize(p);
    for (size_t r = 0; r < p; ++r) {
      for (size_t c = 0; c <= r; ++c) a[r * p + c] = a[c * p + r] = h[r * (r + 1) / 2 + c];
      keep->squares[r] = h[r * (r + 1) / 2 + r];
    }
    return sweep_aliased(a, p, pr.singular);
  }
  // The sweep of the standardized columns, without a standardized copy of
  // the rows where the sums can be formed block by block.
  return glim_aliased_columns(m.rows, m.f, m.w, pr.p, false, pr.singular, &columns);
}

GlimResult glim_fit(const GlimProblem& pr, GlimDesign* design) {
  GlimResult res;
  if ((pr.link == kUserLink || pr.dist == kUserDist) && pr.user == nullptr) {
    res.status = 6;
    return res;
  }
  Model m;
  fit(pr, m, res, design);
  to_raw(m, res);
  return res;
}

namespace {

// The sizes of the convergence test of a fit in the standardized
// parameters: its intercept judged against the size of the linear
// predictor, which is 1 for a link free of the response's units and
// otherwise the spread of the responses on the link's scale.
void convergence_sizes(Model& m) {
  m.standard = GlimStandard{};
  for (size_t k = 0; k < m.est.size(); ++k)
    if (m.est[k] == m.pr->interceptColumn) m.standard.intercepts.push_back(static_cast<int32_t>(k));
  m.standard.placedIntercepts = true;
  if (glim_link_unitless(m.link, m.power)) return;
  std::vector<double> g(m.n), f(m.n);
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    observe(m, o, std::nan(""));
    double eta = 0, d1 = 0, d2 = 0;
    g[i] = link_fn(m, o.y, &eta, &d1, &d2) == 0 ? eta : std::nan("");
    f[i] = o.f;
  }
  m.standard.typical = glim_eta_size(g.data(), f.data(), m.n);
}

void fit(const GlimProblem& pr, Model& m, GlimResult& res, GlimDesign* design) {
  if (!load(pr, m, res)) return;
  const size_t p = static_cast<size_t>(pr.p);
  res.nUsed = static_cast<int32_t>(m.n);
  if (m.n == 0) {
    res.status = 8;
    return;
  }
  // The fit works on the standardized columns; the caller's aliasing
  // holds when every row takes part.
  standardize(m, pr, design);
  if (pr.aliased.size() == p && m.row == nullptr)
    res.aliased = pr.aliased;
  else
    res.aliased = aliasing(m, pr);
  for (size_t k = 0; k < p; ++k)
    if (res.aliased[k] == 0) m.est.push_back(static_cast<int32_t>(k));
  m.estOf.assign(p, -1);
  for (size_t k = 0; k < m.est.size(); ++k) m.estOf[static_cast<size_t>(m.est[k])] = static_cast<int32_t>(k);
  make_dense(m);
  const size_t q = m.est.size();
  // The estimated parameters' standardization; the steps, the convergence
  // test and the covariance work in it.
  bool centred = false;
  for (double c : m.columns.center) centred = centred || c != 0;
  m.toRaw = glim_parameter_standard(m.columns, m.est, 0, centred ? pr.interceptColumn : -1);
  res.df = static_cast<int64_t>(res.freqSum) - static_cast<int64_t>(q);

  // The negative binomial with its dispersion estimated starts from the
  // Poisson fit.
  const bool nbEstimated = pr.dist == kNegBin && pr.scaleMethod == kScaleDefault;
  if (nb_family(pr.dist)) {
    m.k = pr.dist == kGeometric ? 1.0 : pr.scaleMethod == kScaleFixed ? pr.scaleValue : 1.0;
    if (nbEstimated) m.dist = kPoisson;
  }
  std::vector<double> b;
  if (pr.start.size() == p) {
    std::vector<double> raw;
    for (size_t k = 0; k < q; ++k) raw.push_back(pr.start[static_cast<size_t>(m.est[k])]);
    b.resize(q);
    m.toRaw.apply(raw.data(), b.data(), q);
    if (half_deviance(m, b.data()) >= kHuge) b.clear();
  }
  if (b.empty() && (!start_values(m, b) || half_deviance(m, b.data()) >= kHuge)) {
    res.status = 6;
    return;
  }
  // A scale estimated by maximum likelihood is fitted with the regression
  // parameters, from the scale that the deviance at the start suggests (N
  // the frequencies' sum, D0 the deviance at the start, the negative
  // binomial's at ln k = 1): sigma = sqrt(D0 / N), nu = N / D0, ln k =
  // ln(D0 / N), with D0 alone in place of D0 / N when N does not exceed the
  // parameters; a deviance of 0 (an exact fit) leaves the scale to follow
  // from the estimates.
  int32_t joint = kJointNone;
  double scaleStart = 1;
  if (pr.scaleMethod == kScaleDefault) {
    if (pr.dist == kNormal || pr.dist == kInvGauss) joint = kJointSigma;
    if (pr.dist == kGamma) joint = kJointShape;
    if (nbEstimated) joint = kJointLogK;
  }
  if (joint != kJointNone) {
    const double N = res.freqSum, many = N > static_cast<double>(q + 1) ? N : 1.0;
    double D0 = 0;
    if (joint == kJointLogK) {
      m.dist = kNegBin;
      m.k = std::exp(1.0);
      D0 = 2 * half_deviance(m, b.data());
      m.dist = kPoisson;
      m.k = 1;
      scaleStart = D0 <= 1.110223024625157e-16 ? 1.0 : std::log(D0 / many);
    } else {
      D0 = 2 * half_deviance(m, b.data());
      scaleStart = joint == kJointShape ? many / D0 : std::sqrt(D0 / many);
    }
    if (!(D0 > vanishing_deviance(m, N)) || !std::isfinite(D0) || !std::isfinite(scaleStart))
      joint = kJointNone;
  }
  // INITIAL= and INTERCEPT= values replace the start of their columns
  // (given on the columns' own scale).
  if (pr.initial.size() == p) {
    std::vector<double> raw(q);
    m.toRaw.unapply(b.data(), raw.data(), q);
    for (size_t k = 0; k < q; ++k)
      if (std::isfinite(pr.initial[static_cast<size_t>(m.est[k])])) raw[k] = pr.initial[static_cast<size_t>(m.est[k])];
    m.toRaw.apply(raw.data(), b.data(), q);
    if (half_deviance(m, b.data()) >= kHuge) {
      res.status = 6;
      return;
    }
  }
  convergence_sizes(m);
  res.etaSize = m.standard.typical;
  res.history.push_back(GlimIter{0, 0, -half_deviance(m, b.data()), b});
  // A scale estimated by maximum likelihood: the joint fit. When it
  // converges, the fits below refine its point (the history stays the
  // joint fit's, its last row at the refined point); when it stops short,
  // they are tried from the start instead, and when they stop short too,
  // the fit reports the joint fit's last iterate and its scale.
  int32_t jointCode = -1;
  double jointScale = scaleStart;
  std::vector<double> jointB;
  std::vector<GlimIter> jointHistory;
  int32_t jointIterations = 0;
  if (joint != kJointNone) {
    m.joint = joint;
    m.freqSum = res.freqSum;
    if (joint == kJointLogK) m.dist = kNegBin;
    jointB = b;
    jointCode = solve_joint(m, jointB, &jointScale);
    m.joint = kJointNone;
    jointHistory.swap(res.history);
    jointIterations = m.iteration;
    m.iteration = 0;
    m.derivCalls = 0;
    if (joint == kJointLogK) {
      m.dist = kPoisson;
      m.k = 1;
    }
    res.history.push_back(jointHistory.front());
    if (jointCode == 0) b = jointB;
  }
  // The solver; the negative binomial with its dispersion estimated
  // alternates the regression parameters at fixed dispersion with the
  // dispersion at fixed means until both settle, from the Poisson fit (or
  // the joint fit's point).
  const bool fromJoint = jointCode == 0;
  int rc = nbEstimated && fromJoint ? 0 : solve_beta(m, b);
  bool nbBoundary = false;  // the dispersion's estimate on its boundary 0
  if (nbEstimated && (rc == 1 || rc == 3 || rc == 4) && jointCode <= 0) {
    // The Poisson start stopped short: the fit reports its last iterate
    // as a negative binomial one, with the dispersion that is most likely
    // at it (the moment estimate when that cannot be found).
    double theta = 1;
    nb_moment_theta(m, b, res.freqSum, &theta);
    m.dist = kNegBin;
    const double moment = theta;
    if (!solve_theta(m, b, &theta) || !(theta > 0)) theta = moment;
    m.k = 1 / theta;
    nbBoundary = theta >= kThetaMax;
  } else if (nbEstimated && rc == 0) {
    double theta = 1;
    if (fromJoint) {
      theta = std::exp(-jointScale);
    } else {
      // Moment start of theta from the Poisson fit.
      nb_moment_theta(m, b, res.freqSum, &theta);
    }
    m.dist = kNegBin;
    for (int round = 0; round < 100 && rc == 0; ++round) {
      if (!solve_theta(m, b, &theta)) {
        rc = 6;
        break;
      }
      const double old = m.k;
      m.k = 1 / theta;
      nbBoundary = theta >= kThetaMax;
      std::vector<double> change = b;
      rc = solve_beta(m, b);
      // Both settled: k relative to itself, the standardized parameters
      // against their size as the fit's own convergence test judges them.
      for (size_t k2 = 0; k2 < q; ++k2) change[k2] = b[k2] - change[k2];
      if (std::fabs(m.k - old) <= kAlternation * m.k &&
          glim_params_converged(m.standard, b.data(), change.data(), q, kAlternation))
        break;
    }
  }
  // Which history and point the fit reports.
  bool jointStopped = false;
  if (fromJoint && rc == 0) {
    const GlimIter last = res.history.back();
    res.history.swap(jointHistory);
    res.history.back().beta = last.beta;
    res.history.back().logLik = last.logLik;
    m.iteration = jointIterations;
  } else if (jointCode > 0 && rc != 0) {
    jointStopped = true;
    rc = jointCode;
    b = jointB;
    res.history.swap(jointHistory);
    m.iteration = jointIterations;
    if (nbEstimated) {
      m.dist = kNegBin;
      m.k = std::exp(jointScale);
      nbBoundary = false;
    }
  }
  res.iterations = m.iteration;
  res.status = rc;
  res.dispersionOnBoundary = nbEstimated && nbBoundary;
  for (size_t k = 0; k < q; ++k) res.beta[m.est[k]] = b[k];
  // A scale estimated by maximum likelihood: the history shows its
  // estimate at each row's parameters, with the log-likelihood there (the
  // joint fit's rows: the scale coordinate of the row, the last row that
  // of the estimates, set below).
  if (joint != kJointNone && res.history.size() > 1 && std::isfinite(res.history[1].scale)) {
    for (GlimIter& it : res.history) {
      if (!std::isfinite(it.scale)) continue;
      double disp = 1;
      const double k0 = m.k;
      if (joint == kJointLogK) {
        m.k = std::exp(it.scale);
        it.scale = m.k;
      } else {
        disp = joint == kJointShape ? 1 / it.scale : it.scale * it.scale;
      }
      it.fullLogLik = log_likelihood(m, it.beta, disp);
      m.k = k0;
    }
  } else if (pr.scaleMethod == kScaleDefault &&
             (pr.dist == kNormal || pr.dist == kInvGauss || pr.dist == kGamma || pr.dist == kNegBin))
    for (GlimIter& it : res.history) {
      double s = 0, l = 0;
      if (profile_scale(m, it.beta, res.freqSum, &s, &l)) {
        it.scale = s;
        it.fullLogLik = l;
      }
    }

  // Fit statistics at the estimates (formed by the last passes there when
  // they were made at once).
  double dev = 0, chi = 0;
  const Evaluation* last = built_in(m) ? evaluated_with_stats(m, b.data()) : nullptr;
  if (last != nullptr) {
    dev = last->dev;
    chi = last->chi;
  } else {
    for (size_t i = 0; i < m.n; ++i) {
      const Obs o = m.obs(i);
      double mu, d, l, v, dv;
      inverse_link(m, eta_of(m, static_cast<int32_t>(i), b.data()), &mu);
      deviance(m.dist, mu, o.y, unit_s(m, o), &d, &l);
      variance(m.dist, mu, &v, &dv, k_of(m, o));
      dev += prior(m, o) * d;
      chi += prior(m, o) * (o.y - mu) * (o.y - mu) / v;
    }
  }
  const double devSize = deviance_size(m);
  // A built-in deviance below 1.11e-13 (of that size) is rounding of an
  // exact fit: it is reported as 0.
  const bool zeroDeviance = m.dist != kUserDist && znegligible(dev, devSize, 1.110223024625157e-13);
  res.vanishingDeviance = vanishing_deviance(m, res.freqSum);
  res.deviance = zeroDeviance ? 0.0 : dev;
  res.pearson = chi;
  // The scale.
  double disp = 1;
  switch (pr.scaleMethod) {
    case kScaleDeviance: disp = dev / static_cast<double>(res.df); break;
    case kScalePearson: disp = chi / static_cast<double>(res.df); break;
    case kScaleFixed:
      disp = nb_family(pr.dist) ? 1.0 : pr.dist == kGamma ? 1 / pr.scaleValue : pr.scaleValue * pr.scaleValue;
      break;
    default:
      if (jointStopped) {
        // The joint fit's last iterate: its own scale coordinate.
        if (pr.dist == kNormal || pr.dist == kInvGauss) disp = jointScale * jointScale;
        if (pr.dist == kGamma) disp = 1 / jointScale;
        break;
      }
      if (pr.dist == kNormal || pr.dist == kInvGauss) disp = dev / res.freqSum;
      if (pr.dist == kGamma) {
        // Maximum-likelihood shape nu (missing: no shape estimate).
        disp = 1 / gamma_shape(m, b, res.freqSum, dev);
      }
  }
  // A scale estimated by maximum likelihood that vanishes (the model fits
  // the data exactly): the criteria are those at unit scale, the standard
  // errors 0 and the log-likelihood missing. A gamma shape that could not
  // be found while the deviance is not 0 fails the fit.
  if (pr.scaleMethod == kScaleDefault && (pr.dist == kNormal || pr.dist == kInvGauss || pr.dist == kGamma)) {
    if (!jointStopped && !(dev > vanishing_deviance(m, res.freqSum))) {
      res.scaleVanished = true;
      res.dispersion = 0;
      res.scale = pr.dist == kGamma ? qor_missing_value('.') : 0.0;
      res.scaledDeviance = res.deviance;
      res.scaledPearson = chi;
      res.logLik = qor_missing_value('.');
      res.cov.assign(p * p, 0.0);
      return;
    }
    if (!(disp > 0) || !std::isfinite(disp)) {
      res.status = 6;
      return;
    }
  }
  res.dispersion = disp;
  res.scale = pr.dist == kGamma ? 1 / disp : std::sqrt(disp);
  if (nb_family(pr.dist) && pr.scaleMethod != kScaleDeviance && pr.scaleMethod != kScalePearson) res.scale = m.k;
  // Standard error of a scale estimated by maximum likelihood; at the
  // estimates its information is orthogonal to the regression parameters'.
  if (pr.scaleMethod == kScaleDefault && (pr.dist == kNormal || pr.dist == kInvGauss))
    res.scaleSe = res.scale / std::sqrt(2 * res.freqSum);
  if (pr.scaleMethod == kScaleDefault && pr.dist == kGamma) {
    const double nu = res.scale;
    double info = 0;
    for (size_t i = 0; i < m.n; ++i) {
      const Obs o = m.obs(i);
      int32_t err = 0;
      info += o.f * (o.w * o.w * ztigama(o.w * nu, &err) - o.w / nu);
    }
    if (info > 0) res.scaleSe = 1 / std::sqrt(info);
  }
  res.scaledDeviance = res.deviance / disp;
  res.scaledPearson = chi / disp;
  double ll = 0;
  // At unit dispersion without weights every observation's scale argument
  // is the one the pass at the estimates used.
  last = built_in(m) ? evaluated_with_stats(m, b.data()) : nullptr;
  if (last != nullptr && disp == 1.0 && (nb_family(pr.dist) || m.w == nullptr)) {
    ll = last->ll;
  } else {
    for (size_t i = 0; i < m.n; ++i) {
      const Obs o = m.obs(i);
      double mu, d, l;
      inverse_link(m, eta_of(m, static_cast<int32_t>(i), b.data()), &mu);
      const double s =
          nb_family(pr.dist) ? unit_s(m, o) : pr.dist == kGamma ? 1 / std::sqrt(o.w / disp) : std::sqrt(disp / o.w);
      deviance(m.dist, mu, o.y, s, &d, &l);
      ll += o.f * l / (nb_family(pr.dist) ? disp : 1.0);
    }
  }
  res.logLik = ll;
  // The joint fit's history ends at the estimates.
  if (joint != kJointNone && !jointStopped && res.history.size() > 1 && std::isfinite(res.history.back().scale)) {
    res.history.back().scale = res.scale;
    res.history.back().fullLogLik = ll;
  }
  // Covariance from the observed information at the estimates; for the
  // negative binomial with its dispersion estimated, of the regression
  // parameters and lambda = ln k together (the two are not orthogonal).
  std::vector<double> g(q), h(q * (q + 1) / 2), inv;
  // On the boundary the dispersion has no information; the regression
  // parameters' covariance is that of the Poisson limit and the
  // dispersion's standard error is 0.
  if (nbEstimated && !nbBoundary && res.status == 0 && derivatives(m, b.data(), g.data(), h.data(), pr.expected)) {
    const size_t q1 = q + 1;
    std::vector<double> hj(q1 * (q1 + 1) / 2, 0.0);
    for (size_t r = 0; r < q; ++r)
      for (size_t c = 0; c <= r; ++c) hj[r * (r + 1) / 2 + c] = h[r * (r + 1) / 2 + c];
    // The border of lambda = ln k: its cross derivatives with the
    // regression parameters and its second derivative.
    double* border = hj.data() + q * (q + 1) / 2;
    double gl = 0;
    log_k_terms(m, b.data(), &gl, &border[q], border);
    res.lastGrad = g;
    res.lastGrad.push_back(gl);
    res.lastHess = hj;
    if (inverse(hj, q1, inv)) {
      // EMPIRICAL: the sandwich of the joint inverse with the regression
      // parameters' score crossproducts (the dispersion's row is 0).
      if (pr.robust) inv = glim_sandwich(inv, score_crossprod(m, b, q1), q1);
      res.cov.assign(p * p, 0.0);
      for (size_t r = 0; r < q; ++r)
        for (size_t c = 0; c < q; ++c) res.cov[m.est[r] * p + m.est[c]] = inv[r * q1 + c];
      for (size_t k = 0; k < p; ++k) res.se[k] = std::sqrt(res.cov[k * p + k]);
      res.scaleSe = m.k * std::sqrt(inv[q * q1 + q]);
      res.scaleCov.assign(p, 0.0);
      for (size_t r = 0; r < q; ++r) res.scaleCov[m.est[r]] = m.k * inv[r * q1 + q];
    } else {
      res.status = 4;
    }
  } else if (derivatives(m, b.data(), g.data(), h.data(), pr.expected)) {
    last_derivatives(m, pr, res, b, g, h, dev, disp);
    if (!inverse(h, q, inv)) {
      // No covariance at this point (a fit that stopped keeps its
      // estimates without standard errors).
      if (res.status == 0) res.status = 4;
      return;
    }
    double quad = 0;
    for (size_t r = 0; r < q; ++r)
      for (size_t c = 0; c < q; ++c) quad += g[r] * inv[r * q + c] * g[c];
    // Relative to |L| where L is the log of a probability; a density's
    // log-likelihood moves with the response's units (by n ln c), so there
    // to the log-likelihood ratio to the saturated model, half the scaled
    // deviance, which does not.
    const bool density = pr.dist == kNormal || pr.dist == kGamma || pr.dist == kInvGauss;
    const double size = density ? res.scaledDeviance / 2 : std::fabs(ll);
    res.gradientCriterion = quad / disp / (size == 0 ? 1.0 : size);
    std::vector<double> sand;
    if (pr.robust) sand = glim_sandwich(inv, score_crossprod(m, b, q), q);
    res.cov.assign(p * p, 0.0);
    for (size_t r = 0; r < q; ++r)
      for (size_t c = 0; c < q; ++c)
        res.cov[m.est[r] * p + m.est[c]] = pr.robust ? sand[r * q + c] : inv[r * q + c] * disp;
    for (size_t k = 0; k < p; ++k) res.se[k] = std::sqrt(res.cov[k * p + k]);
  } else if (res.status == 0) {
    res.status = 4;
  }
}

}  // namespace

namespace {
bool glim_core_derivatives(Model& m, const double* b, double* g, double* h, bool expected) {
  return derivatives(m, b, g, h, expected);
}
}  // namespace

struct GlimLikelihood::Impl {
  GlimProblem pr;
  Model m;
  GlimResult res;
  bool ok = false;
  double dispersion = 1;  // divides a fixed-scale objective
  double fixedDisp = 1;   // the fixed scale's dispersion (gamma: 1 / nu)
};

GlimLikelihood::GlimLikelihood(const GlimProblem& problem, const std::vector<int8_t>& aliased, double dispersion)
    : impl_(new Impl) {
  Impl& d = *impl_;
  d.pr = problem;
  d.pr.aliased = aliased;
  d.dispersion = dispersion > 0 ? dispersion : 1.0;
  Model& m = d.m;
  if ((d.pr.link == kUserLink || d.pr.dist == kUserDist) && d.pr.user == nullptr) return;
  if (!load(d.pr, m, d.res, false) || m.n == 0) return;
  const size_t p = static_cast<size_t>(d.pr.p);
  standardize(m, d.pr, nullptr);
  if (aliased.size() != p) return;
  for (size_t k = 0; k < p; ++k)
    if (aliased[k] == 0) m.est.push_back(static_cast<int32_t>(k));
  m.estOf.assign(p, -1);
  for (size_t k = 0; k < m.est.size(); ++k) m.estOf[static_cast<size_t>(m.est[k])] = static_cast<int32_t>(k);
  make_dense(m);
  bool centred = false;
  for (double c : m.columns.center) centred = centred || c != 0;
  m.toRaw = glim_parameter_standard(m.columns, m.est, 0, centred ? d.pr.interceptColumn : -1);
  m.freqSum = d.res.freqSum;
  const GlimProblem& pr = d.pr;
  if (pr.scaleMethod == kScaleDefault) {
    if (pr.dist == kNormal || pr.dist == kInvGauss) m.joint = kJointSigma;
    if (pr.dist == kGamma) m.joint = kJointShape;
    if (pr.dist == kNegBin) m.joint = kJointLogK;
  }
  if (nb_family(pr.dist)) m.k = pr.dist == kGeometric ? 1.0 : pr.scaleMethod == kScaleFixed ? pr.scaleValue : 1.0;
  if (pr.scaleMethod == kScaleFixed && !nb_family(pr.dist))
    d.fixedDisp = pr.dist == kGamma ? 1 / pr.scaleValue : pr.scaleValue * pr.scaleValue;
  d.ok = std::isfinite(d.fixedDisp) && d.fixedDisp > 0;
}

GlimLikelihood::~GlimLikelihood() = default;

bool GlimLikelihood::ok() const { return impl_->ok; }

size_t GlimLikelihood::size() const { return impl_->m.est.size() + (impl_->m.joint != kJointNone ? 1 : 0); }

bool GlimLikelihood::scaled() const { return impl_->m.joint != kJointNone; }

double GlimLikelihood::objective(const double* x) {
  Impl& d = *impl_;
  const size_t q = d.m.est.size();
  if (d.m.joint != kJointNone) return joint_objective(d.m, x, x[q]);
  const double hd = half_deviance(d.m, x);
  return hd >= kHuge || !std::isfinite(hd) ? kHuge : hd / (d.fixedDisp * d.dispersion);
}

bool GlimLikelihood::derivatives(const double* x, bool expected, double* g, double* h) {
  Impl& d = *impl_;
  const size_t q = d.m.est.size();
  if (d.m.joint != kJointNone) return joint_derivatives(d.m, x, x[q], expected, g, h);
  if (!glim_core_derivatives(d.m, x, g, h, expected)) return false;
  const double f = 1 / (d.fixedDisp * d.dispersion);
  for (size_t k = 0; k < q; ++k) g[k] *= f;
  for (size_t k = 0; k < q * (q + 1) / 2; ++k) h[k] *= f;
  return true;
}

void GlimLikelihood::point(const std::vector<double>& beta, double scale, double* x) const {
  const Model& m = impl_->m;
  const size_t q = m.est.size();
  std::vector<double> raw(q);
  for (size_t k = 0; k < q; ++k) raw[k] = beta[static_cast<size_t>(m.est[k])];
  m.toRaw.apply(raw.data(), x, q);
  if (m.joint != kJointNone) x[q] = m.joint == kJointLogK ? std::log(scale) : scale;
}

void GlimLikelihood::parameters(const double* x, std::vector<double>* beta, double* scale) const {
  const Model& m = impl_->m;
  const size_t q = m.est.size();
  std::vector<double> raw(q);
  m.toRaw.unapply(x, raw.data(), q);
  beta->assign(static_cast<size_t>(impl_->pr.p), 0.0);
  for (size_t k = 0; k < q; ++k) (*beta)[static_cast<size_t>(m.est[k])] = raw[k];
  if (scale != nullptr && m.joint != kJointNone) *scale = m.joint == kJointLogK ? std::exp(x[q]) : x[q];
}

void GlimLikelihood::direction(int32_t column, double* l) const {
  const Model& m = impl_->m;
  const size_t q = m.est.size(), n = size();
  std::fill(l, l + n, 0.0);
  if (column < 0 || column >= impl_->pr.p) {
    if (m.joint != kJointNone) l[q] = 1;
    return;
  }
  const int32_t e = m.estOf[static_cast<size_t>(column)];
  if (e < 0) return;
  l[e] = 1;
  m.toRaw.unapply_transposed(l, q);
}

int32_t GlimLikelihood::failure(const double* x) const {
  const Model& m = impl_->m;
  const bool user = m.link == kUserLink || m.dist == kUserDist;
  for (size_t i = 0; i < m.n; ++i) {
    const Obs o = m.obs(i);
    double mu, eta, d1, d2, v, dv, d, l;
    observe(m, o, std::nan(""));
    if (inverse_link(m, eta_of(m, static_cast<int32_t>(i), x), &mu) != 0) return 1;
    if (link_fn(m, mu, &eta, &d1, &d2) != 0 ||
        (variance(m.dist, mu, &v, &dv, k_of(m, o)) != 0 && m.dist != kBinomial))
      return user ? 4 : 3;
    if (deviance(m.dist, mu, o.y, unit_s(m, o), &d, &l) != 0 || !std::isfinite(d)) return 2;
  }
  return 0;
}
