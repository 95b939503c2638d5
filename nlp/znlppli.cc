// Wald and profile-likelihood confidence limits of the parameters.
//
// For each selected parameter and each side of its estimate the profile
// trace holds the objective minimised over the other parameters with the
// parameter fixed at a sequence of positions (one per level of the alpha
// grid, then an extension); every limit is bracketed between two trace
// points around the threshold c f(x^) + s q(alpha) and closed by regula
// falsi, each trial a re-optimization with the parameter fixed. Levels
// without a bracket are solved as a least-squares system in all parameters
// at once (system_side). The problem record is changed while this runs and
// put back whole at the end.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "numeric/zreltol.h"
#include "nlp/nlpotb.h"
#include "numeric/zchol.h"
#include "numeric/zpgx2.h"
#include "numeric/zprobit.h"

using namespace nlp;

namespace {

constexpr double kGrid[12] = {0.75, 0.5, 0.35, 0.2, 0.15, 0.1, 0.075, 0.05, 0.035, 0.0225, 0.015, 0.01};
// A side that keeps failing never loops for ever: each level and each limit
// gets at most this many re-optimizations.
constexpr int kMaxTrials = 200;
// A limit is closed when the profile is within this fraction of s q(alpha)
// of its threshold: the position is then within about half this fraction
// of the distance between estimate and limit.
constexpr double kLimitTol = 1e-9;

struct Point {
  int code = -1;  // -1 placeholder, 0 reached, 1 fixed, 2 / 3 at the lower / upper bound
  double pos = 0.0, val = 0.0;
  std::vector<double> x;
};

struct Block {
  std::vector<Point> trace;
  std::vector<Point> lim;  // one per requested level, in grid order
};

struct Search {
  NlpProblem* p = nullptr;
  PlcRequest* q = nullptr;
  int n = 0;
  double c = 2.0, s = 1.0, cfhat = 0.0, F99 = 0.0;
  std::vector<double> grid;
  std::vector<char> req;
  int G = 0, nreq = 0, nproc = 0;
  std::vector<double> xhat, se;
  bool hasse = false, hadbounds = false;
  std::vector<int32_t> bstat0;
  std::vector<double> lo0, up0;
  std::vector<int> sel;
  std::vector<Block> blocks;  // 2 per selected parameter: lower, upper
  // The least-squares system of the limits (see system_side): the caller's
  // problem as the side left it (its callbacks and settings), the current
  // parameter and threshold, the caller's objective at the last point, the
  // sub-problem's technique, call limit and call count, and its buffers: the residuals, the caller's gradient and
  // second derivatives, the system Jacobian (rows of n), the sub-problem's
  // packed crossproduct and the work vectors sized by the residual count.
  NlpProblem caller{};
  int k = 0, subtech = 0;
  double t = 0.0, fc = 0.0, maxfunc = 0.0;
  int calls = 0;
  std::vector<double> r, fv, g, gx, Hc, J, hsys, lsqw, fw;
};

double chisq(double p) {
  double x = 0.0;
  return zqc(p, 1.0, &x) == 0 ? x : missing();
}

// The grid merged with the requested levels (descending), thinned out.
void make_grid(Search& S) {
  S.grid.assign(std::begin(kGrid), std::end(kGrid));
  S.req.assign(S.grid.size(), 0);
  PlcRequest* q = S.q;
  if (q->preset == 0) {
    std::vector<double> a(q->alpha, q->alpha + q->nalpha);
    std::sort(a.begin(), a.end(), [](double u, double v) { return u > v; });
    for (double v : a) {
      size_t i = 0;
      while (i < S.grid.size() && v < S.grid[i]) ++i;
      if (i < S.grid.size() && v == S.grid[i]) {
        S.req[i] = 1;
      } else {
        S.grid.insert(S.grid.begin() + static_cast<long>(i), v);
        S.req.insert(S.req.begin() + static_cast<long>(i), 1);
      }
    }
    for (size_t i = 1; i + 1 < S.grid.size();) {
      const double a0 = S.grid[i - 1], a1 = S.grid[i], a2 = S.grid[i + 1];
      const bool drop = S.req[i] == 0 && (a1 <= 0.2 ? (a1 - a2 < 0.001 || a0 - a1 < 0.001)
                                                    : (a1 - a2 < 0.05 || a0 - a1 < 0.05 || a0 - a2 < 0.1));
      if (drop) {
        S.grid.erase(S.grid.begin() + static_cast<long>(i));
        S.req.erase(S.req.begin() + static_cast<long>(i));
        i = 1;
      } else {
        ++i;
      }
    }
  } else {
    for (size_t i = 0; i < S.grid.size(); ++i)
      S.req[i] = S.grid[i] == 0.5 || S.grid[i] == 0.1 || S.grid[i] == 0.05 || S.grid[i] == 0.01;
  }
  S.G = static_cast<int>(S.grid.size());
  S.nreq = 0, S.nproc = 0;
  for (int j = 0; j < S.G; ++j)
    if (S.req[j] != 0) ++S.nreq, S.nproc = j + 1;
}

// The scale of the thresholds.
double scale_of(const Search& S) {
  NlpProblem* p = S.p;
  NlpReportSpec* R = p->rspec;
  if (S.q->scaleopt != 1) return 1.0;
  if (S.hasse) return R->covscale;
  const double N = R->nobsp != nullptr ? *R->nobsp : 0.0;
  const double np = (is_missing(R->covnparm) ? p->n : R->covnparm) - (p->nactc + p->nactb);
  char vardef[8];
  std::memcpy(vardef, R->vardef, 8);
  if (vardef[0] == '\0' || vardef[0] == ' ') std::memcpy(vardef, "DF      ", 8);
  const double d = std::max(1.0, zvardiv(vardef, N, np, N));
  if (!is_missing(R->covsc) && R->covsc != 0.0) return R->covsc;
  int K = R->covtype;
  if (K == 0) K = p->lsq != 0 ? 3 : 2;
  const bool given = !is_missing(R->sigsq);
  if (p->lsq == 0) {
    if (given) xpmlog(549, 184);
    return (K == 3 || K == 4) ? 1.0 / d : N / d;
  }
  if (K == 1 || K == 6 || K == 5) {
    if (given) xpmlog(549, 184);
    return K == 5 ? 1.0 / d : N / d;
  }
  return given ? std::fabs(N * R->sigsq / d) : std::fabs(2.0 * p->f / d);
}

// Lower (side 1) or upper (side 0) bound of k as the search found it.
double side_bound(const Search& S, int k, int side) { return side == 1 ? S.lo0[k] : S.up0[k]; }

bool beyond(int side, double v, double ref) { return side == 1 ? v < ref : v > ref; }

Point make_point(const Search& S, int code, double pos, double val) {
  Point pt;
  pt.code = code, pt.pos = pos, pt.val = val;
  pt.x.assign(S.p->x, S.p->x + S.n);
  return pt;
}

void restore_k(Search& S, int k) {
  NlpProblem* p = S.p;
  std::copy(S.xhat.begin(), S.xhat.end(), p->x);
  std::copy(S.bstat0.begin(), S.bstat0.end(), p->bstat);
  p->lower[k] = S.lo0[k], p->upper[k] = S.up0[k];
}

// The trace of one side; -2 when the technique is not available.
int trace_side(Search& S, int k, int side, Block& B) {
  NlpProblem* p = S.p;
  const int G = S.G;
  const double sg = side == 1 ? -1.0 : 1.0;
  const double xk = S.xhat[k], bnd = side_bound(S, k, side);
  const bool finite = side == 1 ? bnd > -kDblMax : bnd < kDblMax;
  // Without standard errors the grid steps by a tenth of the estimate, at
  // least a hundredth of the parameter's unit; a failed re-fit is retried
  // halfway back while the gap is larger than that hundredth.
  const double unit = parm_unit(p, k);
  std::vector<double> pos(static_cast<size_t>(G));
  for (int j = 0; j < G; ++j)
    pos[j] = xk + sg * (S.hasse ? zprobit(1.0 - S.grid[j] / 2.0) * S.se[k] : std::max(0.01 * unit, 0.1 * std::fabs(xk)));
  bool spread = false;
  for (int j = 0; j < G && finite; ++j) spread = spread || beyond(side, pos[j], bnd);
  if (spread)
    for (int j = 0; j < G; ++j) pos[j] = xk + sg * (j + 1) * std::fabs(xk - bnd) / G;
  if (S.hasse && !is_missing(S.q->capfac)) {
    const int m = S.nproc > 0 ? S.nproc : G;
    const double D = zprobit(1.0 - S.grid[m - 1] / 2.0) * S.se[k] * S.q->capfac;
    if (std::fabs(pos[m - 1] - xk) > D)
      for (int j = 0; j < m; ++j) pos[j] = xk + sg * (j + 1) * D / G;
  }
  std::vector<double> lastx = S.xhat;
  double last = xk, prevlast = xk;
  bool steady = true, stopped = false;
  int j = 0, trials = 0;
  double v = pos[0];
  bool halved = false;
  while (j < G) {
    const int r = znlpdoopt(p, 1, k, v);
    ++trials;
    if (r == -2) return -2;
    if (r < 0) {
      if (std::fabs(v - last) > 0.01 * unit && trials < kMaxTrials) {
        std::copy(lastx.begin(), lastx.end(), p->x);
        v = (last + v) / 2.0;
        halved = true;
        continue;
      }
      steady = false;  // a gap: the trace is not extended
      halved = false, trials = 0;
      if (++j < G) v = pos[j], p->x[k] = v;
      continue;
    }
    if (halved && trials < kMaxTrials) {
      prevlast = last;
      last = v;
      lastx.assign(p->x, p->x + S.n);
      const double nv = v + 2.0 * (v - prevlast);
      const double nv2 = nv + 2.0 * (nv - v);
      v = (beyond(side, nv, pos[j]) || nv == pos[j] || beyond(side, nv2, pos[j]) || nv2 == pos[j]) ? pos[j] : nv;
      halved = false;
      continue;
    }
    const double val = S.c * p->f;
    if (v != pos[j]) steady = false;
    if (!B.trace.empty() && val < B.trace.back().val) steady = false;
    B.trace.push_back(make_point(S, 0, p->x[k], val));
    last = p->x[k];
    lastx.assign(p->x, p->x + S.n);
    halved = false, trials = 0;
    if (S.q->mode > 1 && val > 2.0 * S.F99 - S.cfhat) {
      stopped = true;
      break;
    }
    if (++j < G) v = pos[j];
  }
  if (static_cast<int>(B.trace.size()) > G) {
    xpslog("Bad jpnt=%li nalf=%i", static_cast<long>(B.trace.size()), G);
    xexit(9999, 0);
  }
  // Extension beyond the grid while the profile stays below F99.
  if (!stopped && steady && static_cast<int>(B.trace.size()) == G && B.trace.back().val < S.F99 * 1.00000001) {
    const double u1 = (B.trace.back().pos - xk) / G;
    std::copy(B.trace.back().x.begin(), B.trace.back().x.end(), p->x);
    double cur = B.trace.back().pos;
    for (int i = 0; i < G; ++i) {
      double nv = cur + u1 * ((i + 1.0) / G + 1.0);
      bool clamped = false;
      if (finite && (beyond(side, nv, bnd) || nv == bnd)) nv = bnd, clamped = true;
      const int r = znlpdoopt(p, 1, k, nv);
      if (r == -2) return -2;
      if (r < 0) break;
      const double val = S.c * p->f;
      B.trace.push_back(make_point(S, 0, nv, val));
      cur = nv;
      if (clamped || val >= S.F99) break;
    }
  }
  // Refinement: while the trace (in scaled units of position and value) has
  // a segment longer than a G-th of its whole extent (twice that for a
  // steadily rising trace of G points or more), a point is put at the
  // middle of the longest one, re-optimized from the mean of its two ends;
  // up to 2G points, and a failing sub-problem ends it.
  std::vector<Point>& T = B.trace;
  const size_t tmax = 2 * static_cast<size_t>(G);
  if (!T.empty() && T.size() < tmax) {
    // The reciprocal of the mean size of two values, that of their unit
    // where both are negligible against it.
    auto inv_mean = [](double a, double b, double unit) {
      const double m = (std::fabs(a) + std::fabs(b)) / 2.0;
      return m < 1.110223024625157e-16 * unit ? 1.0 / unit : 1.0 / m;
    };
    const double gx = inv_mean(T.back().pos, xk, parm_unit(p, k)), gf = inv_mean(T.back().val, S.cfhat, 1.0);
    const double w = steady && static_cast<int>(T.size()) >= G ? 2.0 : 1.0;
    const double L = std::hypot(gx * (xk - T.back().pos), gf * (S.cfhat - T.back().val)) * w / G;
    while (T.size() < tmax) {
      size_t at = T.size();
      double longest = -1.0;
      for (size_t i = 0; i + 1 < T.size(); ++i) {
        const double d = std::hypot(gx * (T[i + 1].pos - T[i].pos), gf * (T[i + 1].val - T[i].val));
        if (d > longest) longest = d, at = i;
      }
      if (at == T.size() || !(longest > L)) break;
      for (int i = 0; i < S.n; ++i) p->x[i] = 0.5 * (T[at].x[static_cast<size_t>(i)] + T[at + 1].x[static_cast<size_t>(i)]);
      const double mid = 0.5 * (T[at].pos + T[at + 1].pos);
      const int r = znlpdoopt(p, 1, k, mid);
      if (r == -2) return -2;
      if (r < 0) break;
      T.insert(T.begin() + static_cast<long>(at) + 1, make_point(S, 0, p->x[k], S.c * p->f));
    }
  }
  return 0;
}

// Limits of one side by bracketing and regula falsi: 0, -1 a level without
// bracket (the rest stay open), -2 no technique.
int bracket_side(Search& S, int k, int side, Block& B) {
  NlpProblem* p = S.p;
  const double bnd = side_bound(S, k, side);
  const bool finite = side == 1 ? bnd > -kDblMax : bnd < kDblMax;
  int r = -1;
  for (int j = 0; j < S.nproc; ++j) {
    if (S.req[j] == 0) continue;
    ++r;
    Point& slot = B.lim[r];
    if (slot.code >= 0) continue;
    const double q = chisq(1.0 - S.grid[j]);
    if (is_missing(q)) {
      xpmlog(549, 271, S.grid[j]);
      return -2;
    }
    const double t = S.cfhat + S.s * q;
    // Entries in slot order: the trace, then the limits found so far.
    std::vector<const Point*> e;
    for (const Point& pt : B.trace) e.push_back(&pt);
    for (const Point& pt : B.lim) e.push_back(&pt);
    double prev = S.cfhat;
    int found = -1, previdx = -1, idx = -1;
    for (const Point* pt : e) {
      ++idx;
      if (pt->code < 0 || is_missing(pt->val)) continue;
      if (pt->val >= t && prev <= t) {
        found = idx;
        break;
      }
      prev = pt->val;
      previdx = idx;
    }
    if (found < 0) {
      if (!B.trace.empty() && finite && !beyond(side, bnd, B.trace.back().pos)) {
        std::copy(B.trace.back().x.begin(), B.trace.back().x.end(), p->x);
        p->x[k] = bnd;
        slot = make_point(S, 0, bnd, B.trace.back().val);
        continue;
      }
      return -1;
    }
    std::vector<double> xin = previdx < 0 ? S.xhat : e[previdx]->x;
    double pin = previdx < 0 ? S.xhat[k] : e[previdx]->pos;
    double din = (previdx < 0 ? S.cfhat : e[previdx]->val) - t;
    std::vector<double> xout = e[found]->x;
    double pout = e[found]->pos, dout = e[found]->val - t;
    if ((side == 1 && pin < pout) || (side == 0 && pout < pin)) {
      xpslog(" Bad: gole=%i xl=%g xu=%g", side, pin, pout);
      xexit(9999, 0);
    }
    bool abandoned = false;
    // The stop measures the gap between profile and threshold against the
    // rise s q(alpha) of the threshold over the optimum, which does not
    // depend on the constant part of the objective (a gap relative to
    // |v| + |t| stops far from the root when the objective is large); and
    // a bracket narrowed to rounding ends it. An end point kept twice in a
    // row gets its gap halved in the interpolation, so the bracket shrinks
    // from both sides instead of creeping towards the root from one.
    const double ftol = kLimitTol * (t - S.cfhat);
    int kept = 0;  // > 0 inside point kept, < 0 outside point kept
    for (int it = 0; it < kMaxTrials; ++it) {
      if (std::fabs(pout - pin) <= 4.0 * kEps * std::max(std::fabs(pin), std::fabs(pout))) {
        // Collapsed bracket: the limit is its inside end.
        std::copy(xin.begin(), xin.end(), p->x);
        p->x[k] = pin;
        break;
      }
      double m = (pin + pout) / 2.0;
      const double num = din * (pin - pout), den = din - dout;
      if (std::fabs(den) < 1.0 ? std::fabs(num) < std::fabs(den) * kDblMax : std::fabs(num) < kDblMax)
        m = pin - num / den;
      const double w = std::fabs(m - pin) / std::fabs(pout - pin);
      for (int i = 0; i < S.n; ++i) p->x[i] = xin[i] + (xout[i] - xin[i]) * w;
      const int rc = znlpdoopt(p, 1, k, m);
      if (rc == -2) {
        xpmlog(549, 280);
        return -2;
      }
      if (rc < 0) {
        abandoned = true;
        break;
      }
      const double v = S.c * p->f;
      if (std::fabs(v) + std::fabs(t) <= kEps || std::fabs(v - t) <= ftol) break;
      if (v < t) {
        xin.assign(p->x, p->x + S.n), din = v - t, pin = m;
        if (kept > 0) dout /= 2.0;
        kept = kept > 0 ? kept + 1 : 1;
      } else {
        xout.assign(p->x, p->x + S.n), dout = v - t, pout = m;
        if (kept < 0) din /= 2.0;
        kept = kept < 0 ? kept - 1 : -1;
      }
    }
    if (abandoned) continue;
    slot = make_point(S, 0, p->x[k], t);
    if (S.q->pointhook != 0 && S.q->finalfn != nullptr) {
      const double th = (p->maxim != 0 ? -t : t) / (S.q->scaleopt == 1 ? S.c : 1.0);
      S.q->finalfn(p, -11, side, k, S.grid[j], th, slot.x.data(), nullptr);
    }
  }
  return 0;
}

// ---- Limits as a least-squares system -------------------------------------
//
// A limit of parameter k at threshold t is a root of the n residuals
// r_j = df/dx_j (j != k) and r_k = f - t/c: the other parameters are at
// their profile optimum and the objective is at the threshold. The
// sub-problem minimises F = |r|^2 / 2 with the problem's own machinery (a
// least-squares technique through znlpdoopt), whose callbacks evaluate the
// caller's objective and gradient. Its Jacobian has the rows of the
// caller's Hessian for j != k and the caller's gradient as row k; the
// Hessian comes from the caller's second-derivative callback of a general
// objective, otherwise from central differences of the caller's gradient.

Search& search_of(const NlpProblem* p) {
  return *static_cast<Search*>(static_cast<PlcRequest*>(p->rspec->clreq)->plcwork);
}

// The caller's objective (into S.fc) and gradient (into g) at x.
bool caller_fg(Search& S, const double* x, double* g) {
  NlpProblem c = S.caller;
  c.x = const_cast<double*>(x);
  c.grad = g;
  c.evalfail = 0.0;
  c.phase = kNlpPhaseIterate;
  c.evalkind = 1;
  if (c.objfn(&c) != 0 || c.evalfail != 0.0) return false;
  S.fc = c.f;
  c.evalkind = 2;
  return c.gradfn(&c) == 0 && c.evalfail == 0.0;
}

// Residuals at x into S.r (caller's gradient in S.g); false when the
// caller's evaluation failed.
bool residuals(Search& S, const double* x) {
  if (!caller_fg(S, x, S.g.data())) return false;
  std::copy(S.g.begin(), S.g.end(), S.r.begin());
  S.r[S.k] = S.fc - S.t / S.c;
  return true;
}

// The system Jacobian at x into S.J (and the residuals into S.r).
bool jacobian(Search& S, const double* x) {
  const int n = S.n;
  if (!residuals(S, x)) return false;
  NlpProblem& c = S.caller;
  const bool analytic = c.hessfn != nullptr && c.lsq == 0;
  if (analytic) {
    NlpProblem h = c;
    h.x = const_cast<double*>(x);
    h.grad = S.gx.data();
    h.hess = S.Hc.data();
    h.evalfail = 0.0;
    h.evalkind = 3;
    if (h.hessfn(&h) != 0 || h.evalfail != 0.0) return false;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        S.J[static_cast<size_t>(i) * n + j] = S.J[static_cast<size_t>(j) * n + i] =
            S.Hc[static_cast<size_t>(i) * (i + 1) / 2 + j];
  } else {
    std::vector<double> xt(x, x + n), gp(static_cast<size_t>(n));
    const double eta = cen_eta(c.fdigits);
    for (int i = 0; i < n; ++i) {
      const double h = fd_step(x[i], eta);
      xt[i] = x[i] + h;
      if (!caller_fg(S, xt.data(), gp.data())) return false;
      xt[i] = x[i] - h;
      if (!caller_fg(S, xt.data(), S.gx.data())) return false;
      xt[i] = x[i];
      for (int j = 0; j < n; ++j) S.J[static_cast<size_t>(j) * n + i] = (gp[j] - S.gx[j]) / (2.0 * h);
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < i; ++j) {
        double& a = S.J[static_cast<size_t>(i) * n + j];
        double& b = S.J[static_cast<size_t>(j) * n + i];
        a = b = 0.5 * (a + b);
      }
    if (!residuals(S, x)) return false;  // the caller's state back at x
  }
  std::copy(S.g.begin(), S.g.end(), S.J.begin() + static_cast<long>(S.k) * n);
  return true;
}

int fplc(NlpProblem* p) {
  Search& S = search_of(p);
  if (++S.calls > S.maxfunc) return -1;
  p->nfcall = 0;
  if (!residuals(S, p->x)) {
    p->f = kDblMax;
    return -3;
  }
  std::copy(S.r.begin(), S.r.end(), p->fvec);
  double ss = 0.0;
  for (double e : S.r) ss += e * e;
  p->f = 0.5 * ss;
  return 0;
}

// grad = J'r; with the crossproduct, hess = J'J (packed).
int derivs(NlpProblem* p, bool cross) {
  Search& S = search_of(p);
  const int n = S.n;
  if (!jacobian(S, p->x)) {
    p->f = kDblMax;
    return -3;
  }
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += S.J[static_cast<size_t>(j) * n + i] * S.r[j];
    p->grad[i] = s;
  }
  if (cross)
    for (int i = 0; i < n; ++i)
      for (int l = 0; l <= i; ++l) {
        double s = 0.0;
        for (int j = 0; j < n; ++j) s += S.J[static_cast<size_t>(j) * n + i] * S.J[static_cast<size_t>(j) * n + l];
        p->hess[static_cast<size_t>(i) * (i + 1) / 2 + l] = s;
      }
  return 0;
}

int gplc(NlpProblem* p) { return derivs(p, false); }
int hplc(NlpProblem* p) { return derivs(p, true); }

// The problem turned into the system sub-problem of parameter k.
void install_system(Search& S) {
  NlpProblem* p = S.p;
  const int n = S.n;
  p->nfun = n;
  p->print = S.q->print >= 2 ? 2.0 : 0.0;
  p->maxim = 0;
  p->lsq = 1;
  p->onefun = 0;
  p->quad = 0;
  p->nlcon = 0;
  p->tech = S.subtech;
  p->update = 1;
  p->hescal = S.subtech == kNlpLevmar ? 1 : 0;
  p->inhessflag = 0;
  p->inhess = missing();
  p->restartit = S.subtech == kNlpCongra ? 0.0 : 2147483647.0;
  p->bounds = 1;
  p->lis = 2;
  p->instep = 1.0;
  p->maxstep = kDblMax;
  p->dampstep = missing();
  p->lsprecision = 0.4;
  p->maxstepit = 0;
  p->singular = 1e-8;
  p->optcheck = missing();
  p->fdcode = 0;
  p->fdswitch = -1.0;
  p->fdigits = p->cdigits = -std::log10(2.220446049250314e-16);
  p->miniter = 0;
  const double submax = is_missing(S.q->submaxit) ? (S.subtech == kNlpLevmar ? 100.0 : (S.subtech == kNlpCongra ? 1000.0 : 400.0))
                                                  : S.q->submaxit;
  p->maxiter = submax;
  p->maxfunc = S.maxfunc = 10.0 * submax;
  p->absfconv = p->fconv = p->fconv2 = p->absxconv = p->xconv = p->gconv2 = p->fsize = p->xsize = 0.0;
  p->gconv = 1e-8;
  p->objfn = &fplc;
  p->gscale = nullptr;  // the system's functions are not the caller's objective
  p->gradfn = &gplc;
  p->hessfn = &hplc;
  p->jacfn = nullptr;
  p->termfn = &znlptrm;
  p->iterhook = nullptr;
  p->fvec = S.fv.data();  // the technique's copy of the residuals
  p->hess = S.hsys.data();
  p->lsqwork = S.lsqw.data();
  p->fwork = S.fw.data();
}

// F at which a system solution is a limit, for the threshold t: the
// residual r_k = f - t/c within a small fraction of the threshold's rise
// s q / c over the optimum (the gradient residuals alike).
double system_tol(const Search& S, double t) {
  const double rise = kLimitTol * (t - S.cfhat) / S.c;
  return 0.5 * rise * rise;
}

// An evaluable point beyond the estimate for parameter k on the side:
// 0 found (or the last good one), 2 stopped at the side's bound, -1 / -2 no
// evaluable point near the estimate.
int gtinit(Search& S, int k, int side) {
  NlpProblem* p = S.p;
  const double sg = side == 1 ? -1.0 : 1.0, xk = S.xhat[k];
  const double d = S.hasse ? zprobit(0.75) * S.se[k] : (std::fabs(xk) < 1.0 ? 0.1 : 0.1 * std::fabs(xk));
  const double lo = side == 1 ? S.lo0[k] : xk, up = side == 1 ? xk : S.up0[k];
  bool clamped = false;
  auto clamp = [&]() {
    const double v = std::min(std::max(p->x[k], lo), up);
    if (v != p->x[k]) clamped = true;
    p->x[k] = v;
  };
  p->x[k] = xk + sg * d;
  for (;;) {
    clamped = false;
    clamp();
    if (residuals(S, p->x)) break;
    if (std::fabs(p->x[k] - xk) <= 0.001 * parm_unit(p, k)) return -1;
    if (clamped) return -2;
    p->x[k] = (xk + p->x[k]) / 2.0;
  }
  const double x0 = p->x[k], e = x0 - xk;
  clamped = false;
  for (int i = 0; i < 4; ++i) {
    clamp();
    if (S.r[k] >= 0.0 && sg * S.g[k] > 0.0) return 0;
    p->x[k] += e;
    if (!residuals(S, p->x)) {
      p->x[k] = x0;
      return 0;
    }
    if (clamped) return 2;
  }
  return 0;
}

// The requested levels of one side that bracketing left open, each solved
// as the system; the problem is restored by the caller.
void system_side(Search& S, int k, int side, Block& B) {
  NlpProblem* p = S.p;
  const int n = S.n;
  const double xk = S.xhat[k], sg = side == 1 ? -1.0 : 1.0;
  auto beyond_or_at = [side](double v, double ref) { return side == 1 ? v <= ref : v >= ref; };
  S.k = k;
  install_system(S);
  std::copy(S.bstat0.begin(), S.bstat0.end(), p->bstat);
  std::copy(S.xhat.begin(), S.xhat.end(), p->x);
  std::vector<double> prevx = S.xhat, gtx;
  double aprev = 1.0;
  // Entries in slot order: the trace, then the limit slots.
  auto entry = [&](int e) -> const Point& {
    const int nt = static_cast<int>(B.trace.size());
    return e < nt ? B.trace[e] : B.lim[e - nt];
  };
  auto valid = [&](int e) { return entry(e).code >= 0 && !is_missing(entry(e).val); };
  auto candidates = [&](int upto, double t, int* in, int* out) {
    *in = *out = -1;
    for (int e = 0; e < upto; ++e) {
      if (!valid(e)) continue;
      const double v = entry(e).val;
      if (v < t && (*in < 0 || t - v < t - entry(*in).val)) *in = e;
      if (v >= t && (*out < 0 || v - t < entry(*out).val - t)) *out = e;
    }
  };
  const int nt = static_cast<int>(B.trace.size());
  int first = -1;
  for (int j = 0; j < S.nproc && first < 0; ++j)
    if (S.req[j] != 0) first = j;
  if (first < 0) return;
  {
    const double q = chisq(1.0 - S.grid[first]);
    if (is_missing(q)) {
      xpmlog(549, 271, S.grid[first]);
      return;
    }
    S.t = S.cfhat + S.s * q;
    int in = -1, out = -1;
    candidates(nt + S.nreq, S.t, &in, &out);
    if (in < 0 && out < 0) {
      const int rc = gtinit(S, k, side);
      if (rc >= 0) gtx.assign(p->x, p->x + n);
      std::copy(S.xhat.begin(), S.xhat.end(), p->x);
      if (rc < 0) return;
    }
  }
  int slot = -1;
  for (int j = 0; j < S.nproc; ++j) {
    if (S.req[j] == 0) continue;
    ++slot;
    if (B.lim[slot].code >= 0) {
      prevx = B.lim[slot].x;
      aprev = S.grid[j];
      continue;
    }
    double a = S.grid[j];
    bool solved = false;
    for (int trial = 0; trial < kMaxTrials && !solved; ++trial) {
      const double q = chisq(1.0 - a);
      if (is_missing(q)) {
        xpmlog(549, 271, a);
        return;
      }
      const double t = S.cfhat + S.s * q;
      S.t = t;
      double lo = side == 1 ? S.lo0[k] : xk, up = side == 1 ? xk : S.up0[k];
      int in = -1, out = -1;
      candidates(nt + slot, t, &in, &out);
      if (in >= 0 && out >= 0 && in != out - 1) in = out > 0 && valid(out - 1) ? out - 1 : -1;
      // At the estimate the system's gradient J'r is 0 (every residual but
      // r_k is, and so is row k of J): with nothing better the search
      // starts from the point found beyond the estimate.
      const std::vector<double>* start = &prevx;
      if (out >= 0)
        start = &entry(out).x;
      else if (in >= 0 && beyond_or_at(entry(in).pos, prevx[k]))
        start = &entry(in).x;
      else if (!gtx.empty() && prevx == S.xhat)
        start = &gtx;
      std::copy(start->begin(), start->end(), p->x);
      if (in >= 0) {
        const double pin = entry(in).pos;
        const double b = pin + 0.001 * (xk - pin) / (std::fabs(xk) + std::fabs(pin));
        if (side == 0) lo = std::max(lo, b);
        else up = std::min(up, b);
      }
      if (side == 0) lo = std::max(lo, prevx[k]);
      else up = std::min(up, prevx[k]);
      double D = sg * kDblMax;
      if (S.hasse && p->stderr_ != nullptr)
        D = xk + sg * zprobit(1.0 - a / 2.0) * S.se[k] * (is_missing(S.q->capfac) ? 1000.0 : S.q->capfac);
      p->lower[k] = lo, p->upper[k] = up;
      p->bstat[k] = 0;
      // The system's sum of squares is in the squared objective's units.
      const double cu = S.c * objective_unit(p);
      p->absconv = std::min(zreltol(1e-6, std::min(S.cfhat * S.cfhat, cu * cu)), system_tol(S, t));
      p->absgconv = 0.0;
      S.calls = 0;
      int rc = znlpdoopt(p, 0, k, a);
      if (rc == -2) xexit(9999, 0);
      const double tolb = p->lceps * (std::fabs(xk) + 1.0);
      const double near = side == 1 ? up : lo, far = side == 1 ? lo : up;
      if (p->bstat[k] == (side == 1 ? -1 : 1) || std::fabs(p->x[k] - near) <= tolb) break;  // left open
      // A limit is a root of the system: F within the tolerance of the
      // threshold, whatever code the technique stopped with.
      if (!(p->f <= p->absconv)) {
        rc = (side == 1 ? p->x[k] < D : p->x[k] > D) ? -2 : -1;
        if (rc == -1 && aprev > a + 0.01) {
          std::copy(prevx.begin(), prevx.end(), p->x);
          a = (aprev + a) / 2.0;
          continue;
        }
        return;
      }
      std::vector<double> x(p->x, p->x + n);
      if (far > -kDblMax && far < kDblMax &&
          (p->bstat[k] == (side == 1 ? 1 : -1) || std::fabs(p->x[k] - far) <= tolb)) {
        // At the far bound: this level and every later one end there.
        int sl = slot;
        for (int jj = j; jj < S.nproc; ++jj) {
          if (S.req[jj] == 0) continue;
          const double qq = chisq(1.0 - S.grid[jj]);
          Point pt;
          pt.code = -1, pt.pos = x[k], pt.val = is_missing(qq) ? missing() : S.cfhat + S.s * qq, pt.x = x;
          B.lim[sl++] = pt;
        }
        return;
      }
      if (a != S.grid[j]) {
        const double aold = aprev;
        prevx = x;
        aprev = a;
        a = a + 2.0 * (a - aold);
        if (a <= S.grid[j]) a = S.grid[j];
        continue;
      }
      B.lim[slot] = make_point(S, 0, x[k], t);
      if (S.q->pointhook != 0 && S.q->finalfn != nullptr) {
        const double th = (S.caller.maxim != 0 ? -t : t) / (S.q->scaleopt == 1 ? S.c : 1.0);
        S.q->finalfn(&S.caller, -11, side, k, a, th, x.data(), nullptr);
      }
      prevx = x;
      aprev = a;
      solved = true;
    }
  }
}

double hook_scale(const Search& S, double v) {
  if (is_missing(v)) return v;
  return (S.p->maxim != 0 ? -v : v) / (S.q->scaleopt == 1 ? S.c : 1.0);
}

double wald(const Search& S, int k, double a, bool lower) {
  const NlpProblem* p = S.p;
  const double* se = p->stderr_;
  if (se == nullptr || is_missing(se[k])) return missing();
  const double z = zprobit(1.0 - a / 2.0);
  double v = lower ? S.xhat[k] - z * se[k] : S.xhat[k] + z * se[k];
  if (S.hadbounds) v = lower ? std::max(v, S.lo0[k]) : std::min(v, S.up0[k]);
  return v;
}

// The limits to the caller's hook: Wald (mode 1 the request's levels, mode
// 2 every grid level), then the profile limits and the trace.
void foplc(Search& S, int mode) {
  NlpProblem* p = S.p;
  PlcRequest* q = S.q;
  const int n = S.n;
  std::vector<double> v(static_cast<size_t>(n)), w(static_cast<size_t>(n));
  std::vector<double> levels = mode == 1 ? std::vector<double>(q->alpha, q->alpha + q->nalpha) : S.grid;
  if (p->stderr_ != nullptr) {
    for (double a : levels) {
      const double qq = is_missing(a) ? 0.0 : chisq(1.0 - a);
      if (is_missing(qq)) {
        xpmlog(549, 271, a);
        return;
      }
      const double th = hook_scale(S, S.cfhat + S.s * qq);
      for (int which = 1; which <= 2; ++which) {
        std::fill(v.begin(), v.end(), missing());
        if (!is_missing(a))
          for (int k : S.sel) v[k] = wald(S, k, a, which == 1);
        q->finalfn(p, -12, which, -1, a, th, v.data(), nullptr);
      }
    }
  }
  if (mode == 1) return;
  for (int which = 3; which <= 4; ++which) {
    int r = -1;
    for (int j = 0; j < S.G; ++j) {
      if (S.req[j] == 0) continue;
      ++r;
      const double qq = chisq(1.0 - S.grid[j]);
      if (is_missing(qq)) {
        xpmlog(549, 271, S.grid[j]);
        return;
      }
      std::fill(v.begin(), v.end(), missing());
      for (size_t i = 0; i < S.sel.size(); ++i) {
        const Point& pt = S.blocks[2 * i + (which == 3 ? 0 : 1)].lim[r];
        if (pt.code >= 0) v[S.sel[i]] = pt.x[S.sel[i]];
      }
      q->finalfn(p, -12, which, -1, S.grid[j], hook_scale(S, S.cfhat + S.s * qq), v.data(), nullptr);
    }
  }
  std::fill(v.begin(), v.end(), missing());
  std::fill(w.begin(), w.end(), missing());
  for (int k : S.sel) v[k] = S.xhat[k], w[k] = hook_scale(S, S.cfhat);
  q->finalfn(p, -13, -1, -1, missing(), missing(), v.data(), w.data());
  for (int j = 0; j < 4 * S.G; ++j) {
    for (int which = 1; which <= 2; ++which) {
      std::fill(v.begin(), v.end(), missing());
      std::fill(w.begin(), w.end(), missing());
      bool any = false;
      for (size_t i = 0; i < S.sel.size(); ++i) {
        const Block& B = S.blocks[2 * i + (which == 1 ? 0 : 1)];
        if (static_cast<int>(B.trace.size()) <= j) continue;
        const Point& pt = B.trace[j];
        if (pt.code < 0) continue;
        v[S.sel[i]] = pt.pos, w[S.sel[i]] = hook_scale(S, pt.val), any = true;
      }
      if (any) q->finalfn(p, -13, which, -1, missing(), missing(), v.data(), w.data());
    }
  }
}

// The limit tables: mode 1 Wald limits for the request's levels, mode 2
// profile limits (with Wald limits beside them) for the requested levels.
void priplc(Search& S, int mode) {
  NlpProblem* p = S.p;
  if (p->otb == nullptr) return;
  if (mode == 1 && p->stderr_ == nullptr) return;
  const bool waldcols = mode == 1 || (p->stderr_ != nullptr && (S.q->preset == 0 || S.q->preset == 3));
  const char* name = mode == 1 ? "WaldLimits" : "WaldPLLimits";
  const char* path = mode == 1 ? "Base.NLP.WaldLimits" : "Base.NLP.WaldPLLimits";
  void* t = otb::create(p->otb, name, otbmsg(549, mode == 1 ? 715 : 716), path);
  if (t == nullptr) return;
  if (mode == 2) {
    OtbArgument a[] = {otb_address(311, kOtbHandle, otbtxt("TitleText", -1)),
                       otb_address(287, kOtbHandle, otbmsg(549, 277))};
    const int rc = wobmth(t, nullptr, kOtbTemplateVars, 2, a);
    if (rc < 0) {
      xprrlog(0, rc);
      return;
    }
  }
  const int wname = p->parmnamelen;
  int32_t num = 0;
  std::vector<char> pname(static_cast<size_t>(std::max(wname, 1)));
  double est = 0, alpha = 0, lo = 0, up = 0, wlo = 0, wup = 0;
  bool ok = otb::column(t, kOtbInt, "Number", &num) &&
            (wname == 0 || otb::column(t, kOtbCharRef, "Parameter", pname.data(), wname)) &&
            otb::column(t, kOtbDouble, "Estimate", &est) && otb::column(t, kOtbDouble, "Alpha", &alpha);
  if (ok && mode == 2)
    ok = otb::column(t, kOtbDouble, "LowerPLI", &lo) && otb::column(t, kOtbDouble, "UpperPLI", &up);
  if (ok && waldcols)
    ok = otb::column(t, kOtbDouble, "LowerWald", &wlo) && otb::column(t, kOtbDouble, "UpperWald", &wup);
  void* opened = ok ? otb::open(p->otb, t, path) : nullptr;
  if (opened == nullptr) return;
  for (size_t i = 0; i < S.sel.size(); ++i) {
    const int k = S.sel[i];
    num = k + 1;
    if (wname > 0) {
      std::memset(pname.data(), ' ', pname.size());
      std::memcpy(pname.data(), p->parmnames[k].name,
                  static_cast<size_t>(std::min<int>(p->parmnames[k].len, wname)));
    }
    int row = 0, r = -1;
    auto emit = [&](double a) {
      alpha = a;
      est = row == 0 ? S.xhat[k] : missing();
      wlo = wald(S, k, a, true), wup = wald(S, k, a, false);
      ++row;
      return otb::row(t);
    };
    if (mode == 1) {
      for (int j = 0; j < S.q->nalpha; ++j)
        if (!emit(S.q->alpha[j])) return;
    } else {
      for (int j = 0; j < S.G; ++j) {
        if (S.req[j] == 0) continue;
        ++r;
        const Point& pl = S.blocks[2 * i].lim[r];
        const Point& pu = S.blocks[2 * i + 1].lim[r];
        lo = pl.x.empty() ? missing() : pl.x[k];
        up = pu.x.empty() ? missing() : pu.x[k];
        if (!emit(S.grid[j])) return;
      }
    }
  }
  otb::close(p->otb, t, opened);
}

// The feasible point and the technique's run of a re-optimization: false
// when no feasible point was found (*code -1) or the technique is not
// available (*code -2), else true with the technique's code. It runs in the parameters' own units, as the
// fit does, so that its feasible point, steps, ridges and tolerances stop
// at the same point whatever units the data are measured in; the limits'
// system installs no unit factors and runs as given.
bool reoptimize(NlpProblem* p, int* code) {
  const UnitScope units(p);
  if (p->bounds != 0 || p->lincon != 0) {
    p->lcepsexp = 0;
    std::vector<double> xold(p->x, p->x + p->n);
    for (;;) {
      if (znlpfea(p, -1) >= 0) break;
      std::copy(xold.begin(), xold.end(), p->x);
      // The restoration over all constraints may give the next attempt a
      // better start.
      if (p->nlcon != 0 && znlpfnc(p, 1) != 0) std::copy(xold.begin(), xold.end(), p->x);
      if (++p->lcepsexp > 4) {
        xpslog(" Error computing feasible point");
        p->f = kDblMax;
        *code = -1;
        return false;
      }
    }
  }
  static constexpr int kTechs[] = {2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 16};
  NlpFn t = std::find(std::begin(kTechs), std::end(kTechs), p->tech) != std::end(kTechs) ? znlptget(p->tech)
                                                                                         : nullptr;
  if (t == nullptr) {
    xpmlog(549, 280);
    *code = -2;
    return false;
  }
  *code = t(p);
  return true;
}

}  // namespace

extern "C" {

int znlpfih4(NlpProblem* p, double* d) {
  const double saved = p->phase;
  p->phase = kNlpPhaseFdHess;
  const double f0 = p->f;
  const double eta = std::pow(fwd_eta(p->fdigits), 2.0 / 3.0);
  int rc = 0;
  for (int i = 0; i < p->n && rc == 0; ++i) {
    const double xi = p->x[i], h = (std::fabs(xi) + 1.0) * eta;
    double f[4];
    const double off[4] = {h, -h, 2.0 * h, -2.0 * h};
    for (int m = 0; m < 4 && rc == 0; ++m) {
      p->x[i] = xi + off[m];
      if (p->objfn(p) != 0) rc = -1;
      f[m] = p->f;
      p->x[i] = xi;
    }
    if (rc == 0) d[i] = (15.0 * ((f[0] - f0) + (f[1] - f0)) + (f[0] - f[2]) + (f[1] - f[3])) / (12.0 * h * h);
  }
  p->f = f0;
  p->phase = static_cast<int>(saved);
  return rc;
}

int znlpdoopt(NlpProblem* p, int fix, int k, double value) {
  int32_t* cc = p->critcnt != nullptr ? p->critcnt->w : nullptr;
  if (fix != 0) {
    p->bstat[k] = 2;
    p->lower[k] = p->upper[k] = p->x[k] = value;
    if (cc != nullptr) std::fill(cc + 10, cc + 20, 0);
  } else if (cc != nullptr) {
    std::fill(cc, cc + 20, 0);
  }
  // At print level 2 the re-optimization is announced on the manager
  // (with the parameter fixed, or the limit system's start at value) and
  // its termination tables and end note follow it.
  const bool notes = p->print >= 2.0 && p->otb != nullptr;
  char gen[16];
  const char* name = gen;
  int namelen = 0;
  if (p->parmnames != nullptr && p->parmnames[k].len > 0) {
    name = p->parmnames[k].name;
    namelen = std::min<int>(p->parmnames[k].len, 32);
  } else {
    namelen = std::snprintf(gen, sizeof gen, "X%d", k + 1);
  }
  auto announce = [&](void* text) {
    OtbArgument a[] = {otb_address(577, kOtbHandle, text), otb_int(280, 1), otb_int(371, 1), otb_char(273, 'c')};
    const int rc = wobmth(p->otb, nullptr, kOtbNote, 4, a);
    if (rc < 0) xprrlog(0, rc);
    return rc >= 0;
  };
  if (notes && !announce(fix != 0 ? otbmsgs(549, 286, namelen, name, p->x[k])
                                  : otbmsgs(549, 285, namelen, name, value, p->x[k])))
    return 0;
  int code = 0;
  if (!reoptimize(p, &code)) return code;
  if (notes) {
    znlpptm(p, code, 0);
    xpoflsh(0);
    if (!announce(otbmsgs(549, 281, namelen, name, p->x[k]))) return code;
  }
  return code < 0 ? -3 : code;
}

int znlppli(NlpProblem* p) {
  NlpReportSpec* R = p->rspec;
  PlcRequest* q = R != nullptr ? static_cast<PlcRequest*>(R->clreq) : nullptr;
  if (q == nullptr || q->mode == 0) return 0;
  if (p->tech == kNlpNone || p->tech == kNlpLicomp) {
    xpmlog(549, 280);
    return 0;
  }
  Search S;
  S.p = p, S.q = q, S.n = p->n;
  q->plcwork = &S;
  const NlpProblem saved = *p;
  const bool hook = q->finalfn != nullptr;
  if (q->preset != 0) {
    q->mode = 2;
    q->nalpha = 4;
    q->alpha[0] = 0.5, q->alpha[1] = 0.1, q->alpha[2] = 0.05, q->alpha[3] = 0.01;
    q->nsel = p->n;
    q->print = p->print != 0.0 ? 1 : 0;
    q->pointhook = q->output = 1;
    q->submaxit = q->capfac = missing();
  } else {
    q->mode = q->nalpha > 0 ? 3 : 1;
    if (q->nsel == 0) q->nsel = p->n;
    if (q->print == 0 && p->print != 0.0) q->print = 1;
    q->output = hook ? 1 : 0;
  }
  if (!hook) q->pointhook = q->output = 0;
  if (q->scaleopt == 0) q->scaleopt = 1;
  if (is_missing(q->factor)) q->factor = 2.0;
  if (!(q->factor > kDblMin)) {
    xpmlog(549, 284);
    return -1;
  }
  if ((q->print == 0 && q->pointhook + q->output == 0) || (q->mode == 1 && q->pointhook + q->output == 0)) return 0;
  const int n = p->n;
  S.c = q->factor;
  S.hadbounds = p->bounds != 0;
  p->bounds = 1;
  S.hasse = p->stderr_ != nullptr;
  for (int i = 0; i < n && S.hasse; ++i)
    S.hasse = !is_missing(p->stderr_[i]) && p->stderr_[i] > 0.001 * parm_unit(p, i);
  S.s = scale_of(S);
  S.cfhat = S.c * p->f;
  S.xhat.assign(p->x, p->x + n);
  // Replacement arrays for the bound status and bounds while this runs.
  std::vector<int32_t> bst(static_cast<size_t>(n), 0);
  std::vector<double> lo(static_cast<size_t>(n), -kDblMax), up(static_cast<size_t>(n), kDblMax);
  if (S.hadbounds) {
    for (int i = 0; i < n; ++i) {
      lo[i] = p->lower[i], up[i] = p->upper[i];
      bst[i] = p->bstat != nullptr ? p->bstat[i] : 0;
      if (lo[i] == up[i]) bst[i] = 2;
    }
  }
  S.bstat0 = bst, S.lo0 = lo, S.up0 = up;
  p->bstat = bst.data(), p->lower = lo.data(), p->upper = up.data();
  int result = 0;
  auto finish = [&]() {
    *p = saved;
    std::copy(S.xhat.begin(), S.xhat.end(), p->x);
    return result;
  };
  if (q->preset == 2) {
    if (p->stderr_ == nullptr) {
      xpmlog(549, 282);
      result = 1;
      return finish();
    }
    S.sel.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) S.sel[i] = i;
    if (q->print != 0) priplc(S, 1);
    if (q->output != 0) foplc(S, 1);
    return finish();
  }
  // Standard errors of the grid.
  S.se.assign(static_cast<size_t>(n), 0.0);
  if (S.hasse) {
    std::copy(p->stderr_, p->stderr_ + n, S.se.begin());
  } else {
    std::vector<double> d(static_cast<size_t>(n));
    S.hasse = znlpfih4(p, d.data()) == 0;
    for (int i = 0; i < n && S.hasse; ++i) {
      // A standard error, and the information's diagonal, in the
      // parameter's unit.
      const double u = parm_unit(p, i);
      if (p->stderr_ != nullptr && !is_missing(p->stderr_[i]) && p->stderr_[i] > 0.0001 * u) {
        S.se[i] = p->stderr_[i];
      } else if (d[i] * u * u < 1e-6) {
        S.hasse = false;
      } else {
        S.se[i] = std::sqrt(1.0 / d[i]);
      }
    }
  }
  make_grid(S);
  if (q->preset == 0) std::sort(q->sel, q->sel + (q->nsel == n ? 0 : q->nsel));
  S.sel.clear();
  for (int i = 0; i < q->nsel; ++i) {
    const int k = q->nsel == n ? i : q->sel[i];
    if (k < 0 || k >= n) xexit(9999, 0);
    S.sel.push_back(k);
  }
  const double q99 = chisq(0.99);
  if (is_missing(q99)) {
    xpmlog(549, 271, 0.99);
    result = -2;
    return finish();
  }
  S.F99 = S.cfhat + S.s * q99;
  // The least-squares system needs the caller's gradient; it is solved by
  // the conjugate-gradient technique when that is the problem's, by
  // quasi-Newton for many parameters, else by Levenberg-Marquardt.
  if (q->mode > 1 && p->gradfn != nullptr) {
    S.subtech = p->tech == kNlpCongra ? kNlpCongra : (n > 50 ? kNlpQuanew : kNlpLevmar);
    if (znlptget(S.subtech) == nullptr) S.subtech = 0;
    const size_t nz = static_cast<size_t>(n);
    S.r.assign(nz, 0.0), S.fv.assign(nz, 0.0), S.g.assign(nz, 0.0), S.gx.assign(nz, 0.0);
    S.Hc.assign(nz * (nz + 1) / 2 + 1, 0.0), S.J.assign(nz * nz, 0.0), S.hsys.assign(nz * (nz + 1) / 2 + 1, 0.0);
    S.lsqw.assign(3 * nz + 1, 0.0), S.fw.assign(3 * nz + 1, 0.0);
  }
  int32_t counts[10] = {};
  if (p->critcnt != nullptr) {
    std::copy(p->critcnt->w, p->critcnt->w + 10, counts);
    std::copy(p->critcnt->w, p->critcnt->w + 10, p->critcnt->w + 20);
    std::fill(p->critcnt->w, p->critcnt->w + 20, 0);
  }
  // The sub-problems print only when asked for (print 2 or more).
  const double print0 = p->print;
  p->print = q->print >= 2 ? 2.0 : 0.0;
  S.blocks.assign(2 * S.sel.size(), Block{});
  for (size_t i = 0; i < S.sel.size() && result == 0; ++i) {
    const int k = S.sel[i];
    const double xk = S.xhat[k];
    for (int side = 1; side >= 0 && result == 0; --side) {
      Block& B = S.blocks[2 * i + (side == 1 ? 0 : 1)];
      B.lim.assign(static_cast<size_t>(S.nreq), Point{});
      int code = 0;
      if (S.hadbounds && S.bstat0[k] == 2)
        code = 1;
      else if (S.hadbounds && side == 1 && S.lo0[k] > -kDblMax && xk - S.lo0[k] < 10.0 * p->lceps)
        code = 2;
      else if (S.hadbounds && side == 0 && S.up0[k] < kDblMax && S.up0[k] - xk < 10.0 * p->lceps)
        code = 3;
      if (code != 0) {
        std::copy(S.xhat.begin(), S.xhat.end(), p->x);
        for (int j = 0; j < S.G; ++j) B.trace.push_back(make_point(S, code, xk, S.cfhat));
        for (Point& pt : B.lim) pt = make_point(S, code, xk, S.cfhat);
        continue;
      }
      std::copy(S.xhat.begin(), S.xhat.end(), p->x);
      if (trace_side(S, k, side, B) == -2) {
        xpmlog(549, 280);
        result = -2;
      }
      restore_k(S, k);
      if (result == 0 && q->mode > 1) {
        if (bracket_side(S, k, side, B) == -2) result = -2;
        restore_k(S, k);
        bool open = false;
        for (const Point& pt : B.lim) open = open || pt.x.empty();
        if (result == 0 && open && S.subtech != 0) {
          // The levels left open, as a least-squares system on a copy of
          // the whole record (and of the criterion counts) put back after.
          const NlpProblem keep = *p;
          int32_t cc[30] = {};
          if (p->critcnt != nullptr) std::copy(p->critcnt->w, p->critcnt->w + 30, cc);
          S.caller = *p;
          system_side(S, k, side, B);
          *p = keep;
          if (p->critcnt != nullptr) std::copy(cc, cc + 30, p->critcnt->w);
          restore_k(S, k);
        }
      }
    }
  }
  p->print = print0;
  if (result == 0) {
    if (q->mode > 1 && q->print != 0) priplc(S, 2);
    if (q->output != 0) foplc(S, 2);
  }
  finish();
  if (p->critcnt != nullptr) {
    std::copy(counts, counts + 10, p->critcnt->w);
    std::fill(p->critcnt->w + 10, p->critcnt->w + 30, 0);
  }
  return result;
}

}  // extern "C"
