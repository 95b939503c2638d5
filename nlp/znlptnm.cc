// The Nelder-Mead simplex technique (NMSIMP) without nonlinear constraints:
// a simplex of nfree + 1 vertices whose worst vertex is replaced by a
// reflected, expanded or contracted point, or which shrinks towards its
// best vertex. Every trial point is first moved onto the bounds it crosses
// or nearly touches. The simplex is rebuilt around the best point with a new
// size factor s whenever it is flat, degenerate at a bound, or a trial point
// cannot be evaluated. After every five replacement steps the termination
// test reads the simplex measures: the largest vertex value in fdrv, the
// standard deviation of the values in tstate1, s in prevstep and the
// simplex size in gmax.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpsimp.h"
#include "nlp/znlpt.h"
#include "nlp/znlpvec.h"

using namespace nlp;

namespace {

using simplex::kFlatSize;
using simplex::kSizeFloor;
using simplex::place_in_bounds;
using simplex::size_term;
using simplex::xdis;

// Per-run state; vertex rows 0 .. n (row n the base), each of n values.
struct Nms {
  NlpProblem* p;
  int n;
  bool hasbc;       // bound statuses are kept
  int nb = 0;       // parameters counted by the bound placement (fixed ones)
  int nfree = 0, nv = 0;
  double tol = 0;   // bound tolerance
  std::vector<double> val{};   // value of each vertex row
  std::vector<double> V{};     // vertex table
  std::vector<double> R{}, E{};  // trial rows
  std::vector<double> h{};     // edge lengths
  std::vector<double> c{};     // centroid of the vertices other than the worst
  std::vector<double> mean{};  // mean of all vertices (for tstangl)
  std::vector<double> t{};     // per-coordinate terms of the simplex size
  std::vector<int> moved{};    // coordinates moved onto a bound per vertex
  std::vector<double> sum{};   // per-coordinate sum of the vertices
  std::vector<const double*> rows{};  // the vertex rows, for a pass over them

  double* row(int j) { return V.data() + static_cast<size_t>(j) * n; }
  // Row j < n is a vertex unless its parameter is fixed (with nb > 0).
  bool vertex(int j) const { return j == n || nb == 0 || p->bstat[j] != 2; }
  // Coordinate i takes part in the simplex moves.
  bool coord(int i) const { return nb == 0 || p->bstat[i] != 2; }
};

bool has_lb(double v) { return v > -kDblMax; }
bool has_ub(double v) { return v < kDblMax; }

// Moves x onto the bounds it crosses or nearly touches, then evaluates it:
// -3 when the evaluation failed, else the number of coordinates moved.
int bcfun(Nms& s) {
  NlpProblem* p = s.p;
  int moved = 0;
  if (s.hasbc) {
    for (int i = 0; i < s.n; ++i) {
      if (p->bstat[i] == 2) continue;
      const double lb = p->lower[i], ub = p->upper[i];
      if (has_lb(lb) && p->x[i] - lb <= (std::fabs(lb) + 1.0) * s.tol) {
        p->x[i] = lb, ++moved;
      } else if (has_ub(ub) && ub - p->x[i] <= (std::fabs(ub) + 1.0) * s.tol) {
        p->x[i] = ub, ++moved;
      }
    }
  }
  p->evalkind = 1;
  if (p->objfn(p) < 0 || p->evalfail != 0.0 || !std::isfinite(p->f)) return -3;
  return moved;
}

// Bound statuses at v (moving v onto the bounds it nearly touches); nactchg
// receives the number of changed statuses. Returns the number on a bound.
int nactbc(Nms& s, double* v) {
  NlpProblem* p = s.p;
  if (!s.hasbc) return 0;
  int cnt = 0, chg = 0;
  for (int i = 0; i < s.n; ++i) {
    if (p->bstat[i] == 2) continue;
    const double lb = p->lower[i], ub = p->upper[i];
    int st = 0;
    if (has_lb(lb) && v[i] - lb <= (std::fabs(lb) + 1.0) * s.tol) {
      st = 1, v[i] = lb;
    } else if (has_ub(ub) && ub - v[i] <= (std::fabs(ub) + 1.0) * s.tol) {
      st = -1, v[i] = ub;
    }
    if (st != 0) ++cnt;
    if (st != p->bstat[i]) ++chg;
    p->bstat[i] = st;
  }
  p->nactchg = chg;
  return cnt;
}

// One pass over the vertex rows (nr rows, each of n values): S = the sum of
// the rows, each coordinate's terms added from 0.0 in row order (not formed
// when S is null), and T =
// each coordinate's term of the simplex size, the sum of |v - b| over the
// rows (b the best vertex, whose own term is 0) in units of the edge h.
// Four coordinates at a time over all rows, so the sums stay in registers;
// every element's operations are the scalar ones, the same in both clones.
__attribute__((target_clones("avx2", "default"))) void table_pass(int n, int nr, const double* const* rows,
                                                                   const double* b, const double* h, double* S,
                                                                   double* T) {
  const v4i sign = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  const v4d floor4 = {kSizeFloor, kSizeFloor, kSizeFloor, kSizeFloor}, one4 = {1.0, 1.0, 1.0, 1.0};
  const v4d big4 = {kDblMax, kDblMax, kDblMax, kDblMax}, zero4 = {0.0, 0.0, 0.0, 0.0};
  // The terms from the summed distances d (stored at S + i and T + i).
  auto finish = [&](int i, v4d s, v4d d) {
    v4d hh;
    LOAD4(hh, h + i);
    const v4d ah = (v4d)((v4i)hh & ~sign);
    const v4i zero = (ah <= floor4) | ((ah <= one4) & (d >= ah * big4));
    const v4d t = zero ? zero4 : d / hh;
    if (S != nullptr) STORE4(S + i, s);
    STORE4(T + i, t);
  };
  int i = 0;
  // Twelve coordinates per pass: six independent running sums, so the
  // adds do not wait on one another.
  for (; i + 12 <= n; i += 12) {
    v4d s0 = zero4, s1 = zero4, s2 = zero4, d0 = zero4, d1 = zero4, d2 = zero4, b0, b1, b2;
    LOAD4(b0, b + i);
    LOAD4(b1, b + i + 4);
    LOAD4(b2, b + i + 8);
    if (S != nullptr) {
      for (int k = 0; k < nr; ++k) {
        const double* r = rows[k] + i;
        v4d v0, v1, v2;
        LOAD4(v0, r);
        LOAD4(v1, r + 4);
        LOAD4(v2, r + 8);
        s0 += v0, s1 += v1, s2 += v2;
        d0 += (v4d)((v4i)(v0 - b0) & ~sign);
        d1 += (v4d)((v4i)(v1 - b1) & ~sign);
        d2 += (v4d)((v4i)(v2 - b2) & ~sign);
      }
    } else {
      for (int k = 0; k < nr; ++k) {
        const double* r = rows[k] + i;
        v4d v0, v1, v2;
        LOAD4(v0, r);
        LOAD4(v1, r + 4);
        LOAD4(v2, r + 8);
        d0 += (v4d)((v4i)(v0 - b0) & ~sign);
        d1 += (v4d)((v4i)(v1 - b1) & ~sign);
        d2 += (v4d)((v4i)(v2 - b2) & ~sign);
      }
    }
    finish(i, s0, d0), finish(i + 4, s1, d1), finish(i + 8, s2, d2);
  }
  for (; i + 4 <= n; i += 4) {
    v4d s = zero4, d = zero4, bb;
    LOAD4(bb, b + i);
    for (int k = 0; k < nr; ++k) {
      v4d v;
      LOAD4(v, rows[k] + i);
      s += v;
      d += (v4d)((v4i)(v - bb) & ~sign);
    }
    finish(i, s, d);
  }
  for (; i < n; ++i) {
    double s = 0.0, d = 0.0;
    for (int k = 0; k < nr; ++k) s += rows[k][i], d += std::fabs(rows[k][i] - b[i]);
    if (S != nullptr) S[i] = s;
    T[i] = size_term(d, h[i]);
  }
}

// c = (S - w) r, element by element (r the reciprocal of the vertex count:
// a multiply per coordinate where a division would wait on the divider).
__attribute__((target_clones("avx2", "default"))) void centroid_v(int n, const double* S, const double* w, double r,
                                                                 double* c) {
  const v4d r4 = {r, r, r, r};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d a, b;
    LOAD4(a, S + i);
    LOAD4(b, w + i);
    a = (a - b) * r4;
    STORE4(c + i, a);
  }
  for (; i < n; ++i) c[i] = (S[i] - w[i]) * r;
}

// The element-wise helpers take short vectors in a plain loop (the same
// operations), without the call through the dispatch.
inline void centroid(int n, const double* S, const double* w, double r, double* c) {
  if (n >= 8) return centroid_v(n, S, w, r, c);
  for (int i = 0; i < n; ++i) c[i] = (S[i] - w[i]) * r;
}

// y += a - b, element by element.
__attribute__((target_clones("avx2", "default"))) void add_diff_v(int n, const double* a, const double* b,
                                                                 double* y) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d u, v, w;
    LOAD4(u, a + i);
    LOAD4(v, b + i);
    LOAD4(w, y + i);
    w += u - v;
    STORE4(y + i, w);
  }
  for (; i < n; ++i) y[i] += a[i] - b[i];
}

inline void add_diff(int n, const double* a, const double* b, double* y) {
  if (n >= 8) return add_diff_v(n, a, b, y);
  for (int i = 0; i < n; ++i) y[i] += a[i] - b[i];
}

// x = c + a (v - c), element by element.
__attribute__((target_clones("avx2", "default"))) void towards_v(int n, double a, const double* c, const double* v,
                                                                double* x) {
  const v4d a4 = {a, a, a, a};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d cc, vv;
    LOAD4(cc, c + i);
    LOAD4(vv, v + i);
    cc += a4 * (vv - cc);
    STORE4(x + i, cc);
  }
  for (; i < n; ++i) x[i] = c[i] + a * (v[i] - c[i]);
}

// The vertex with the largest value (more = true) or the smallest: row n
// first, then rows 0 to n - 1, a value replacing the one so far only when
// strictly larger (smaller), so a tie keeps the earlier vertex and a NaN
// value is passed over (a NaN at row n keeps row n).
inline void towards(int n, double a, const double* c, const double* v, double* x) {
  if (n >= 8) return towards_v(n, a, c, v, x);
  for (int i = 0; i < n; ++i) x[i] = c[i] + a * (v[i] - c[i]);
}

// The largest (more = true) or smallest of a and v[0 .. m), a value
// replacing the one so far only when strictly larger (smaller): a NaN never
// replaces. Eight running extremes; the extreme does not depend on the
// order in which they are combined.
__attribute__((target_clones("avx2", "default"))) double extreme_value_v(int m, const double* v, double a, bool more) {
  const v4d a4 = {a, a, a, a};
  v4d m0 = a4, m1 = a4;
  int j = 0;
  if (more) {
    for (; j + 8 <= m; j += 8) {
      v4d x, y;
      LOAD4(x, v + j);
      LOAD4(y, v + j + 4);
      m0 = x > m0 ? x : m0;
      m1 = y > m1 ? y : m1;
    }
  } else {
    for (; j + 8 <= m; j += 8) {
      v4d x, y;
      LOAD4(x, v + j);
      LOAD4(y, v + j + 4);
      m0 = x < m0 ? x : m0;
      m1 = y < m1 ? y : m1;
    }
  }
  double r = a;
  for (int k = 0; k < 4; ++k) {
    r = (more ? m0[k] > r : m0[k] < r) ? m0[k] : r;
    r = (more ? m1[k] > r : m1[k] < r) ? m1[k] : r;
  }
  for (; j < m; ++j) r = (more ? v[j] > r : v[j] < r) ? v[j] : r;
  return r;
}

inline double extreme_value(int m, const double* v, double a, bool more) {
  if (m >= 8) return extreme_value_v(m, v, a, more);
  double r = a;
  for (int j = 0; j < m; ++j) r = (more ? v[j] > r : v[j] < r) ? v[j] : r;
  return r;
}

// The number of values of v[0 .. m) greater than f.
__attribute__((target_clones("avx2", "default"))) int count_above_v(int m, const double* v, double f) {
  const v4d f4 = {f, f, f, f};
  v4i c = {0, 0, 0, 0};
  int j = 0;
  for (; j + 4 <= m; j += 4) {
    v4d x;
    LOAD4(x, v + j);
    c -= (v4i)(x > f4);
  }
  int k = static_cast<int>(c[0] + c[1] + c[2] + c[3]);
  for (; j < m; ++j) k += v[j] > f;
  return k;
}

inline int count_above(int m, const double* v, double f) {
  if (m >= 8) return count_above_v(m, v, f);
  int k = 0;
  for (int j = 0; j < m; ++j) k += v[j] > f;
  return k;
}

template <bool More>
inline bool beats(double a, double b) {
  return More ? a > b : a < b;
}
template <bool More>
int extreme_vertex(const Nms& s) {
  const int n = s.n;
  const double* v = s.val.data();
  if (s.nb > 0) {
    int r = n;
    for (int j = 0; j < n; ++j)
      if (s.vertex(j) && beats<More>(v[j], v[r])) r = j;
    return r;
  }
  // Without fixed parameters: the extreme value (branch-free), then the
  // first row holding it.
  const double m0 = extreme_value(n, v, v[n], More);
  if (!beats<More>(m0, v[n])) return n;
  int j = 0;
  while (v[j] != m0) ++j;
  return j;
}

// The worst vertex as extreme_vertex<true> finds it, kept in a tournament
// tree over the rows in scan order (row n, then rows 0 to n - 1), so that
// replacing one vertex's value costs O(log n) instead of a scan. A match
// keeps the earlier row unless the later one is strictly larger or the
// earlier one is NaN (a NaN loses every match, as the scan passes over it;
// a NaN at row n, which the scan keeps, is answered before the tree).
struct WorstTree {
  int size = 1;              // leaves, a power of 2
  std::vector<int> node{};   // 1-based heap; -1 is an empty leaf
  bool ok = false;

  int match(const double* v, int a, int b) const {
    if (a < 0) return b;
    if (b < 0) return a;
    return (v[b] > v[a] || std::isnan(v[a])) ? b : a;
  }
  void build(const Nms& s) {
    const int n = s.n;
    size = 1;
    while (size < n + 1) size *= 2;
    node.assign(2 * static_cast<size_t>(size), -1);
    node[size] = n;
    for (int j = 0; j < n; ++j)
      if (s.vertex(j)) node[size + 1 + j] = j;
    for (int k = size - 1; k >= 1; --k) node[k] = match(s.val.data(), node[2 * k], node[2 * k + 1]);
    ok = true;
  }
  // Row j's value changed.
  void update(const Nms& s, int j) {
    int k = size + (j == s.n ? 0 : j + 1);
    for (k /= 2; k >= 1; k /= 2) node[k] = match(s.val.data(), node[2 * k], node[2 * k + 1]);
  }
  int worst(const Nms& s) const { return std::isnan(s.val[s.n]) ? s.n : node[1]; }
};

// The simplex size: the mean distance of the vertices other than the best
// from the best one, each coordinate's distances summed before they are
// taken in units of its edge; with sums, the vertex sums afresh in the same
// pass.
double simplex_size(Nms& s, int best, bool sums) {
  const int n = s.n;
  // The vertex rows are fixed for the run (no status becomes 2 on the way).
  if (s.rows.empty())
    for (int j = 0; j <= n; ++j)
      if (s.vertex(j)) s.rows.push_back(s.row(j));
  double* T = s.t.data();
  table_pass(n, static_cast<int>(s.rows.size()), s.rows.data(), s.row(best), s.h.data(),
             sums ? s.sum.data() : nullptr, T);
  double sum = 0.0;
  for (int i = 0; i < n; ++i)
    if (s.coord(i)) sum += T[i];
  return s.nv > 1 ? sum / (s.nv - 1) : 1.0;
}

// Degeneracy test of vertex j (rows 0 to n, those that are vertices).
int tstangl(Nms& s, int j, double limit) {
  return simplex::angle_test(
      s.n, s.nfree, s.n + 1, j, s.row(j), [&s](int k) -> const double* { return s.vertex(k) ? s.row(k) : nullptr; },
      s.mean.data(), [&s](int i) { return s.coord(i); }, limit);
}

enum class Step { T, B, L, W, G, R, N, E, F, X };

}  // namespace

extern "C" int znlpnms(NlpProblem* p) {
  const int n = p->n;
  Nms s{p, n, p->bounds != 0 && p->bstat != nullptr};
  const size_t nrow = static_cast<size_t>(n) + 1;
  s.val.assign(nrow, 0.0);
  s.V.assign(nrow * n, 0.0);
  s.R.assign(n, 0.0), s.E.assign(n, 0.0), s.h.assign(n, 0.0), s.c.assign(n, 0.0), s.t.assign(n, 0.0);
  s.mean.assign(n, 0.0);
  s.sum.assign(n, 0.0);
  s.moved.assign(nrow, 0);
  s.tol = p->lceps;
  for (int k = 0; k < p->lcepsexp; ++k) s.tol *= 10.0;
  double* x = p->x;
  double* xold = p->x0;

  // Start.
  const double xtol = simplex::size_tolerance(p);
  p->iters = 0.0, p->iter = 0, p->nrestart = 0, p->nfcall = 0;
  double sf = 1.0;  // size factor s
  int stepcnt = 5, itsince = 0;
  for (int i = 0; i < n; ++i) s.h[i] = std::fmax(p->instep, x[i] * 2.225073858507202e-308);
  if (s.hasbc) {
    s.nb = place_in_bounds(p, s.tol);
    if (s.nb == n) return kNlpAllFixed;
  }
  s.nfree = n - s.nb;
  s.nv = s.nfree + 1;

  int best = n, worst = n, rc = 0;
  double fbest = 0.0, fworst = 0.0, size = 1.0;
  int size_best = n;
  bool size_due = false;  // size still to be formed for size_best
  auto need_size = [&]() {
    if (size_due) size = simplex_size(s, size_best, false), size_due = false;
  };
  auto setact = [&](double* v) {
    if (s.hasbc) p->nactb = nactbc(s, v) + s.nb;
  };
  auto copy = [n](const double* from, double* to) { std::copy(from, from + n, to); };
  // The vertex sums follow a replacement of the worst vertex by adding the
  // change; they are formed afresh after every other change of the simplex
  // and at every tenth termination test (so rounding errors cannot pile up).
  bool sums_ok = false;
  int sums_age = 0;  // termination tests since the sums were formed afresh
  // The worst vertex follows a replacement in its tree; the tree is built
  // afresh after any other change of the values. A small simplex is
  // scanned instead (the tree's chain of dependent loads costs more there).
  WorstTree wt;
  const bool use_tree = n >= 32;
  auto replace = [&](const std::vector<double>& from, double v, int mv) {
    if (sums_ok) {
      add_diff(n, from.data(), s.row(worst), s.sum.data());
    }
    copy(from.data(), s.row(worst));
    s.val[worst] = v;
    s.moved[worst] = mv;
    if (wt.ok) wt.update(s, worst);
  };
  // Smallest, largest and standard deviation of the vertex values; the
  // smallest's vertex becomes the best.
  auto spread = [&](double* fmin, double* fmax) {
    double sum = 0.0;
    best = extreme_vertex<false>(s);
    const double lo = s.val[best], hi = s.val[extreme_vertex<true>(s)];
    for (int j = 0; j <= n; ++j)
      if (s.vertex(j)) sum += s.val[j];
    const double m = sum / s.nv;
    double ss = 0.0;
    for (int j = 0; j <= n; ++j)
      if (s.vertex(j)) ss += (s.val[j] - m) * (s.val[j] - m);
    *fmin = lo, *fmax = hi;
    return std::sqrt(ss / s.nv);
  };

  Step st = Step::T;
  for (;;) {
    switch (st) {
      case Step::T: {
        sums_ok = false;
        const int r = bcfun(s);
        if (r < 0) {
          p->f = missing();
          return kNlpStartFailed;
        }
        if (s.hasbc) s.moved[n] = r, p->nactb = r;
        s.val[n] = p->f;
        wt.ok = false;
        fbest = p->f;
        best = n;
        copy(x, s.row(n)), copy(x, s.R.data()), copy(x, s.E.data()), copy(x, xold);
        size = 1.0, size_due = false;
        rc = p->termfn(p, 10);
        st = (rc == kNlpMoved || rc == 0) ? Step::B : Step::X;
        break;
      }
      case Step::B: {
        sums_ok = false;
        need_size();
        setact(x);
        itsince = 0;
        if (p->iters != 0.0) p->nrestart += 1;
        if (sf <= p->singular) {
          p->termfn(p, -11);
          rc = kNlpStepFailed;
          st = Step::X;
          break;
        }
        s.val[n] = fbest;
        wt.ok = false;
        if (best != n) copy(s.row(best), s.row(n));
        best = n;
        const double t = std::fmin(sf, size);
        st = Step::L;
        for (int j = 0; j < n; ++j) {
          if (!s.vertex(j)) continue;
          const double step = (s.hasbc && p->bstat[j] == -1) ? -t * s.h[j] : t * s.h[j];
          const double keep = x[j];
          x[j] += step;
          const int r = bcfun(s);
          copy(x, s.row(j));
          x[j] = keep;
          if (r < 0) {
            st = Step::F;
            break;
          }
          if (s.hasbc) s.moved[j] = r;
          s.val[j] = p->f;
        }
        break;
      }
      case Step::L: {
        best = extreme_vertex<false>(s);
        fbest = s.val[best];
        st = Step::W;
        break;
      }
      case Step::W: {
        if (use_tree) {
          if (!wt.ok) wt.build(s);
          worst = wt.worst(s);
        } else {
          worst = extreme_vertex<true>(s);
        }
        fworst = s.val[worst];
        copy(s.row(worst), xold);
        // The size is read only on the way to a rebuild or the flat-simplex
        // test; it is formed then, from this simplex and this best vertex,
        // or now when the vertex sums are formed afresh (the same pass).
        size_best = best;
        size_due = true;
        if (!sums_ok) size = simplex_size(s, best, true), size_due = false, sums_ok = true, sums_age = 0;
        centroid(n, s.sum.data(), s.row(worst), 1.0 / s.nfree, s.c.data());
        // The degeneracy test after the coming step reads the mean of the
        // simplex as it is now.
        if (s.hasbc && stepcnt == 1)
          for (int i = 0; i < n; ++i) s.mean[i] = s.sum[i] / s.nv;
        st = simplex::flat(fbest, fworst) ? Step::G : Step::N;
        break;
      }
      case Step::G: {
        sums_ok = false;
        need_size();
        if (p->iters == 0.0 && sf < p->infstep) {
          sf *= 10.0;
          if (sf < p->infstep) {
            st = Step::B;
            break;
          }
          // The test's answer stands: a simplex that collapsed onto the
          // bounds may have every parameter on one (10).
          const int r = p->termfn(p, -5);
          if (r == kNlpMoved) {
            p->iters += 1.0, p->iter += 1;
            st = Step::T;
          } else {
            rc = r != 0 ? r : kNlpStepFailed;
            st = Step::X;
          }
          break;
        }
        if (!(size >= kFlatSize)) {
          st = Step::R;
          break;
        }
        // The mean of all vertices.
        for (int i = 0; i < n; ++i) x[i] = s.sum[i] / s.nv;
        const int r = bcfun(s);
        if (r >= 0 && p->f < fbest * 0.9999999999999999) {
          copy(x, s.row(best));
          fbest = p->f;
          sf *= 0.001;
          if (sf > xtol) {
            st = Step::B;
            break;
          }
        }
        sf *= 0.001;
        st = sf > xtol ? Step::B : Step::R;
        break;
      }
      case Step::R: {
        need_size();
        double lo, hi;
        p->tstate1 = spread(&lo, &hi);
        fbest = lo;
        p->f = lo, p->fdrv = hi, p->prevstep = sf, p->gmax = size;
        copy(s.row(best), x);
        setact(x);
        const int r = p->termfn(p, 1);
        if (r == kNlpMoved) {
          p->iters += 1.0, p->iter += 1;
          st = Step::T;
        } else if (r != 0) {
          rc = r;
          st = Step::X;
        } else {
          sf *= 0.1;
          st = Step::B;
        }
        break;
      }
      case Step::N: {
        const double* w = s.row(worst);
        auto trial = [&](double a, const double* from, std::vector<double>& into) {
          if (s.nb == 0) {
            towards(n, a, s.c.data(), from, x);
          } else {
            for (int i = 0; i < n; ++i)
              if (s.coord(i)) x[i] = s.c[i] + a * (from[i] - s.c[i]);
          }
          const int r = bcfun(s);
          copy(x, into.data());
          return r;
        };
        const int rR = trial(-1.0, w, s.R);
        if (rR < 0) {
          st = Step::F;
          break;
        }
        const double fR = p->f;
        st = Step::E;  // replaced below, then the step count decides
        if (fR < fbest) {
          const int rE = trial(2.0, s.R.data(), s.E);
          if (rE < 0) {
            st = Step::F;
            break;
          }
          if (p->f < fR) replace(s.E, p->f, rE);
          else replace(s.R, fR, rR);
        } else {
          int k = 0;
          if (s.nb == 0) {
            k = count_above(n + 1, s.val.data(), fR);
          } else {
            for (int j = 0; j <= n; ++j)
              if (s.vertex(j) && s.val[j] > fR) ++k;
          }
          if (k > 1) {
            replace(s.R, fR, rR);
          } else if (k == 1) {
            const int rC = trial(0.5, s.R.data(), s.E);
            if (rC < 0) {
              st = Step::F;
              break;
            }
            if (p->f > fR) replace(s.R, fR, rR);
            else replace(s.E, p->f, rC);
          } else {
            const int rC = trial(0.5, w, s.E);
            if (rC < 0) {
              st = Step::F;
              break;
            }
            if (p->f <= fworst) {
              replace(s.E, p->f, rC);
            } else {
              // Shrink towards the best vertex (not counted as a step).
              std::vector<double> b(s.row(best), s.row(best) + n);
              size = 0.0, size_due = false;
              sums_ok = false, wt.ok = false;
              st = Step::L;
              for (int j = 0; j <= n; ++j) {
                if (!s.vertex(j)) continue;
                double* v = s.row(j);
                for (int i = 0; i < n; ++i) {
                  if (!s.coord(i)) continue;
                  size += size_term(std::fabs(v[i] - b[i]), s.h[i]);
                  x[i] = (v[i] + b[i]) * 0.5;
                }
                const int r = bcfun(s);
                copy(x, v);
                if (r < 0) {
                  st = Step::F;
                  break;
                }
                s.val[j] = p->f;
                s.moved[j] = r;
              }
              break;
            }
          }
        }
        if (s.val[worst] < fbest) best = worst, fbest = s.val[worst];
        st = --stepcnt > 0 ? Step::W : Step::E;
        break;
      }
      case Step::E: {
        stepcnt = 5;
        double lo, hi;
        const int keep = best;
        const double sd = spread(&lo, &hi);
        best = keep;
        // The size, and every tenth test the vertex sums afresh (so the
        // rounding errors of their updates cannot pile up).
        const bool sums = !sums_ok || ++sums_age >= 10;
        size = simplex_size(s, best, sums), size_due = false;
        if (sums) sums_ok = true, sums_age = 0;
        ++itsince;
        p->iters += 1.0, p->iter += 1;
        p->tstate1 = sd;
        p->f = lo, p->fdrv = hi, p->prevstep = sf, p->gmax = size;
        copy(s.row(best), x);
        setact(x);
        const int r = p->termfn(p, 1);
        if (r == kNlpMoved) {
          sf *= 0.25;
          st = Step::T;
          break;
        }
        if (r != 0) {
          rc = r;
          st = Step::X;
          break;
        }
        st = Step::L;
        if (s.hasbc && p->nactchg != 0) {
          for (int j = 0; j <= n; ++j)
            if (s.vertex(j) && s.moved[j] > 0 && tstangl(s, j, 5.0) != 0) {
              sf *= 0.5;
              st = Step::B;
              break;
            }
          if (st == Step::B) break;
        }
        sf = std::fmin(10.0 * sf, 1.0);
        break;
      }
      case Step::F: {
        need_size();
        sf *= 0.1;
        copy(s.row(best), x);
        if (xdis(n, sf, x, s.h.data()) > xtol) {
          st = Step::B;
          break;
        }
        setact(x);
        p->f = missing();
        const int r = p->termfn(p, -3);
        if (r == kNlpMoved) {
          p->iters += 1.0, p->iter += 1;
          st = Step::T;
        } else {
          rc = r;
          st = Step::X;
        }
        break;
      }
      case Step::X: {
        p->f = fbest;
        copy(s.row(best), x);
        setact(x);
        if (rc >= 0) {
          p->evalkind = 1;
          if (p->objfn(p) < 0 || p->evalfail != 0.0 || !std::isfinite(p->f)) {
            rc = kNlpStartFailed;
            p->f = missing();
          }
        }
        (void)itsince;
        return rc;
      }
    }
  }
}

namespace nlp::simplex {

// Puts parameters with (nearly) equal bounds on their lower bound with
// status 2 and moves parameters lying on or near a bound a tenth of the way
// into the box (or to its middle when it is narrower than 4); returns the
// number with status 2 or still on a bound.
int place_in_bounds(NlpProblem* p, double tol) {
  int cnt = 0;
  for (int i = 0; i < p->n; ++i) {
    double& lb = p->lower[i];
    double& ub = p->upper[i];
    double& x = p->x[i];
    if (has_lb(lb) && has_ub(ub) && lb + (std::fabs(lb) + 1.0) * tol >= ub) {
      p->bstat[i] = 2, ub = lb, x = lb, ++cnt;
      continue;
    }
    p->bstat[i] = 0;
    if (has_lb(lb) && x <= lb + (std::fabs(lb) + 1.0) * tol) {
      x = has_ub(ub) ? lb + (ub - lb < 4.0 ? 0.5 : 0.1) * (ub - lb) : lb + std::max(1.0, 0.1 * std::fabs(lb));
      if (x <= lb + (std::fabs(lb) + 1.0) * tol) p->bstat[i] = 1, ++cnt;
    } else if (has_ub(ub) && x >= ub - (std::fabs(ub) + 1.0) * tol) {
      x = has_lb(lb) ? ub - (ub - lb < 4.0 ? 0.5 : 0.1) * (ub - lb) : ub - std::max(1.0, 0.1 * std::fabs(ub));
      if (x >= ub - (std::fabs(ub) + 1.0) * tol) p->bstat[i] = -1, ++cnt;
    }
  }
  return cnt;
}

// The change that a step s h really makes in x.
double xdis(int n, double s, const double* x, const double* h) {
  double d = 0.0;
  for (int i = 0; i < n; ++i) d = std::max(d, std::fabs(x[i] - (s * h[i] + x[i])));
  return d;
}

// One term of the simplex size: the distance d in units of the edge h.
double size_term(double d, double h) {
  const double ah = std::fabs(h);
  if (ah <= kSizeFloor || (ah <= 1.0 && d >= ah * kDblMax)) return 0.0;
  return d / h;
}

double size_tolerance(const NlpProblem* p) {
  const double t = p->absxconv > 0.0 ? p->absxconv : 1.491668147e-154;
  return t < 1e-20 ? 1e-20 : t;
}

}  // namespace nlp::simplex
