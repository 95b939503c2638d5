// The start of an unweighted least-squares stage from the minimum over the
// parameters that fit a diagonal moment alone.
//
// An error variance th_i adds to the implied variance of its variable i and
// to nothing else. Under ULS the objective is then quadratic in th_i, and
// its minimum over th_i fits s_ii exactly. The variance of a variable
// measured in large numbers (an income near 6e4) is also moved by the
// square of its loading l_i: along the path to the optimum, where l_i
// moves, l_i^2 + th_i must stay at s_ii, which differs from the other
// moments by the square of the variable's scale. In (l_i, th_i) the valley
// of the objective is a parabola with walls 1e16 times steeper than its
// floor; the linear steps of every technique leave it at once and crawl.
//
// Over the other parameters alone, each th_i at its minimum (the variable
// projection of separable least squares), that valley is straight. The
// run works in the parameters scaled to a unit diagonal of the profiled
// crossproduct, whose pivots are then known to about the rounding of its
// elements (SINGULAR= at most 1e-12 here: the scores' loadings beside the
// income leave pivots near 4e-10). A Newton-type technique of the stage
// runs as given; a technique without second derivatives would learn that
// curvature only over many iterations, so Levenberg-Marquardt runs in its
// place. The stage then starts at the minimum found and judges convergence
// with every parameter free. A parameter taken out stays within its bounds
// (at the nearer one when its minimum lies beyond). The run is silent: no
// tables, history or messages. It is made when no linear or nonlinear
// constraint, program statement or difference derivative is in the model.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "frame/missing.h"
#include "nlp/znlp.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kBig = 1.7976931348623157e308;

// Element (i, j), i >= j, of a packed lower triangle.
size_t pk(int i, int j) { return static_cast<size_t>(i) * static_cast<size_t>(i + 1) / 2 + static_cast<size_t>(j); }

// A parameter taken out: its diagonal moments and their derivatives, its
// bounds, and whether the last profile held it at one of them.
struct Diagonal {
  int k = 0;
  std::vector<std::pair<int, double>> moments;
  double norm2 = 0;  // the sum of the squared derivatives
  double lower = -kBig, upper = kBig;
  bool held = false;
};

struct Profile {
  SemraRun* run = nullptr;
  double scale = 1;                 // the objective's factor (1 / its unit)
  NlpProblem full{};                // the stage's record on the buffers below
  std::vector<int> keep;            // the parameters the technique moves
  std::vector<Diagonal> out;        // the parameters taken out
  std::vector<double> x, grad, hess;  // the full point, gradient and crossproduct
};

// The columns of the moments' Jacobian at x (n_par_model values, moved by
// the evaluation when it retries); false when it cannot be formed.
bool jacobian_at(SemraRun& run, std::vector<double>& x) {
  return fit_at(run, x.data(), kNlpPhaseFinal) == 0 && moment_jacobian(run);
}

// Parameter k's derivatives when they are nonzero on diagonal moments only:
// the moments and values.
bool diagonal_column(const SemraRun& run, int k, std::vector<std::pair<int, double>>& out) {
  const size_t q = static_cast<size_t>(run.n_moments);
  const double* d = run.fit.jac.data() + static_cast<size_t>(k) * q;
  out.clear();
  for (int i = 0, m = 0; i < run.n; ++i)
    for (int j = 0; j <= i; ++j, ++m) {
      if (d[m] == 0) continue;
      if (i != j || !std::isfinite(d[m])) return false;
      out.emplace_back(m, d[m]);
    }
  return !out.empty();
}

// The parameters that add a fixed multiple of themselves to diagonal
// moments and to nothing else, each moment reached by one of them: the
// same derivatives at the start and at a point where every parameter has
// moved by a hundredth of its size.
std::vector<Diagonal> diagonal_parameters(SemraRun& run, const NlpProblem& p, const double* start) {
  const int np = run.model.n_par_model;
  std::vector<Diagonal> found;
  std::vector<double> x(start, start + np);
  if (!jacobian_at(run, x)) return found;
  for (int k = 0; k < np; ++k) {
    Diagonal d;
    d.k = k;
    if (p.bounds != 0) d.lower = p.lower[k], d.upper = p.upper[k];
    if (diagonal_column(run, k, d.moments)) found.push_back(std::move(d));
  }
  if (found.empty()) return found;
  for (int k = 0; k < np; ++k)
    x[static_cast<size_t>(k)] = start[k] + 0.01 * (1 + 0.37 * (k % 3)) * parameter_size(run, k, start[k]);
  std::vector<std::pair<int, double>> moved;
  if (!jacobian_at(run, x)) return {};
  std::vector<char> taken(static_cast<size_t>(run.n_moments), 0);
  std::vector<Diagonal> kept;
  for (Diagonal& d : found) {
    bool same = diagonal_column(run, d.k, moved) && moved.size() == d.moments.size();
    for (size_t e = 0; same && e < moved.size(); ++e) {
      const auto [m, v] = d.moments[e];
      same = moved[e].first == m && std::fabs(moved[e].second - v) <= 1e-12 * std::fabs(v) &&
             !taken[static_cast<size_t>(m)];
    }
    if (!same) continue;
    for (const auto& [m, v] : d.moments) {
      taken[static_cast<size_t>(m)] = 1;
      d.norm2 += v * v;
    }
    kept.push_back(std::move(d));
  }
  return kept;
}

// The full point of the technique's x: each parameter taken out at its
// minimum given the others (the implied moments are linear in it), or at
// the bound nearest to that. 0, or the evaluation's failure.
int profile(Profile& pr, const NlpProblem* q) {
  SemraRun& run = *pr.run;
  for (size_t e = 0; e < pr.keep.size(); ++e) pr.x[static_cast<size_t>(pr.keep[e])] = q->x[e];
  if (const int r = fit_at(run, pr.x.data(), q->phase); r != 0) return r;
  const double* S = run.raw_moments.data();
  const std::vector<double>& sigma = run.fit.sigma;
  for (Diagonal& d : pr.out) {
    double s = 0;
    for (const auto& [m, v] : d.moments) s += v * (S[m] - sigma[static_cast<size_t>(m)]);
    double& x = pr.x[static_cast<size_t>(d.k)];
    const double to = x + s / d.norm2;
    d.held = !(to > d.lower && to < d.upper);
    x = std::clamp(to, d.lower, d.upper);
  }
  return fit_at(run, pr.x.data(), q->phase);
}

Profile& of(NlpProblem* q) { return *static_cast<Profile*>(q->user); }

// The record of the full problem for a callback of the technique's.
NlpProblem& full_record(Profile& pr, const NlpProblem* q) {
  NlpProblem& f = pr.full;
  f.phase = q->phase;
  f.evalkind = q->evalkind;
  f.evalfail = 0;
  return f;
}

int objective(NlpProblem* q) {
  Profile& pr = of(q);
  if (q->phase < 7.0) ++q->nfcall;
  const int r = profile(pr, q);
  if (r != 0) {
    if (r < 0) q->f = missing();
    return r;
  }
  q->f = pr.run->fit.fit_value * pr.scale;
  return 0;
}

// The gradient of the profiled objective is the full gradient's part of
// the parameters kept (the others are at their minimum).
int gradient(NlpProblem* q) {
  Profile& pr = of(q);
  if (q->phase < 7.0) ++q->ngcall;
  if (profile(pr, q) != 0) return 1;
  NlpProblem& f = full_record(pr, q);
  if (const int r = cosgrad(&f); r != 0) return r;
  for (size_t e = 0; e < pr.keep.size(); ++e) q->grad[e] = pr.grad[static_cast<size_t>(pr.keep[e])] * pr.scale;
  return 0;
}

// The crossproduct of the profiled objective: the full one with the
// parameters taken out eliminated (their moments are disjoint, so that
// their block is diagonal), but for those held at a bound.
int crossproduct(NlpProblem* q) {
  Profile& pr = of(q);
  ++q->nhcall;
  if (profile(pr, q) != 0) return 1;
  NlpProblem& f = full_record(pr, q);
  if (const int r = coscrpj(&f); r != 0) return r;
  const std::vector<double>& h = pr.hess;
  auto at = [&h](int i, int j) { return h[i >= j ? pk(i, j) : pk(j, i)]; };
  const size_t nk = pr.keep.size();
  for (size_t a = 0; a < nk; ++a) {
    const int i = pr.keep[a];
    q->grad[a] = pr.grad[static_cast<size_t>(i)] * pr.scale;
    for (size_t b = 0; b <= a; ++b) {
      const int j = pr.keep[b];
      double v = at(i, j);
      for (const Diagonal& d : pr.out) {
        const double dd = at(d.k, d.k);
        if (dd > 0 && !d.held) v -= at(i, d.k) * at(d.k, j) / dd;
      }
      q->hess[pk(static_cast<int>(a), static_cast<int>(b))] = v * pr.scale;
    }
  }
  return 0;
}

}  // namespace

bool uls_profiled_start(SemraRun& run, NlpProblem& p) {
  const int np = run.model.n_par_model;
  const int mode = run.fit.deriv_mode;
  if (run.method_in_use != kMethodUls || run.nodiag != 0 || np < 2 || p.n != np || p.tech == kNlpNone ||
      p.nlcon != 0 || p.lincon != 0 || run.model.n_dep_par > 0 || run.prog_stmts || p.fdcode != 0 ||
      p.utilmode != 0 || mode == 5 || mode == 6)
    return false;
  std::vector<double> start(p.x, p.x + np);
  Profile pr;
  pr.run = &run;
  pr.out = diagonal_parameters(run, p, start.data());
  if (pr.out.empty() || pr.out.size() >= static_cast<size_t>(np)) return false;
  std::vector<char> out(static_cast<size_t>(np), 0);
  for (const Diagonal& d : pr.out) out[static_cast<size_t>(d.k)] = 1;
  for (int k = 0; k < np; ++k)
    if (!out[static_cast<size_t>(k)]) pr.keep.push_back(k);
  const int nk = static_cast<int>(pr.keep.size());
  const size_t unk = static_cast<size_t>(nk), nn = unk * (unk + 1) / 2, uq = static_cast<size_t>(run.n_moments);
  // The full problem's record on buffers of its own.
  pr.x = start;
  pr.grad.assign(static_cast<size_t>(np), 0.0);
  pr.hess.assign(static_cast<size_t>(np) * (np + 1) / 2, 0.0);
  pr.full = p;
  pr.full.x = pr.x.data(), pr.full.grad = pr.grad.data(), pr.full.hess = pr.hess.data();
  // The technique's record: the parameters kept, their bounds and units.
  std::vector<double> x(unk + 1), x0(unk + 1), grad(unk + 1), nwork(unk + 1), dir(unk + 1), xsave(unk + 1),
      chk(unk + 4), hess(nn + 1), crpj(nn + 1), fdhf(unk + 1), fdhc(unk + 1), se(unk + 1), lower(unk + 1, -kBig),
      upper(unk + 1, kBig), pgrad(unk + 1), fvec(uq + 1), lsqw(3 * uq + 1), fwork(std::max(2 * uq, uq + unk) + 2),
      nlcval(4), nlcjac(4 * unk + 4), dethdr(10), scale(unk + 1);
  std::vector<int16_t> fdconst(unk + 1, 0);
  std::vector<int32_t> bstat(unk + 1, 0), freeidx(unk + 1, 0), ipvt(unk + 1, 0);
  for (int a = 0; a < nk; ++a) {
    const int k = pr.keep[static_cast<size_t>(a)];
    if (p.bounds != 0) lower[static_cast<size_t>(a)] = p.lower[k], upper[static_cast<size_t>(a)] = p.upper[k];
    x[static_cast<size_t>(a)] = std::clamp(start[static_cast<size_t>(k)], lower[static_cast<size_t>(a)], upper[static_cast<size_t>(a)]);
  }
  NlpProblem q = p;
  q.n = nk, q.nn = static_cast<int>(nn);
  q.x = x.data(), q.x0 = x0.data(), q.grad = grad.data(), q.nwork = nwork.data(), q.dir = dir.data();
  q.xsave = xsave.data(), q.chkwork = chk.data(), q.hess = hess.data(), q.crpj = crpj.data();
  q.fdhfwd = fdhf.data(), q.fdhcen = fdhc.data(), q.stderr_ = se.data(), q.lower = lower.data();
  q.upper = upper.data(), q.pgrad = pgrad.data(), q.fvec = fvec.data(), q.lsqwork = lsqw.data();
  q.fwork = fwork.data(), q.nlcval = nlcval.data(), q.nlcjac = nlcjac.data(), q.dethdr = dethdr.data();
  q.fdconst = fdconst.data(), q.bstat = bstat.data(), q.freeidx = freeidx.data(), q.ipvt = ipvt.data();
  q.gscale = nullptr, q.gjudge = nullptr, q.gjudgemat = nullptr;
  q.parmnames = nullptr, q.techwork = nullptr;
  q.print = 0.0;
  // Levenberg-Marquardt in place of a technique without second derivatives.
  if (q.tech != kNlpLevmar && q.tech != kNlpNrridg && q.tech != kNlpNewrap && q.tech != kNlpTrureg) {
    q.tech = kNlpLevmar, q.hescal = 1, q.restartit = 60, q.lis = 0, q.update = 0, q.version = 2;
    q.inhessflag = 0;
  }
  q.singular = std::min(p.singular, 1e-12);
  q.critcnt = nullptr, q.rspec = nullptr, q.iterhook = nullptr, q.inchook = nullptr, q.termfn = &znlptrm;
  q.histtab = nullptr, q.histrow = nullptr, q.otb = nullptr;
  q.objfn = &objective, q.gradfn = &gradient, q.hessfn = &crossproduct;
  q.user = &pr;
  q.nfcall = q.ngcall = q.nhcall = 0, q.nrestart = 0, q.iters = 0.0, q.iter = 0;
  q.nactb = q.nactc = q.nactnl = 0;
  q.evalfail = 0.0;
  q.phase = kNlpPhaseIterate;
  // The objective in its unit (the stage's), so that the run does not
  // depend on the units of the moments; the technique's units those of
  // the profiled crossproduct at the start (each parameter's unit moves
  // the objective's quadratic model by 1), and the technique from there.
  const double unit = p.gscale != nullptr ? 1 / p.gscale[np] : 1;
  if (unit > 0 && std::isfinite(unit)) pr.scale = 1 / unit;
  if (objective(&q) != 0 || !std::isfinite(q.f)) return false;
  std::fill(scale.begin(), scale.end(), 1.0);
  if (crossproduct(&q) != 0) return false;
  for (size_t a = 0; a < unk; ++a) {
    const double h = hess[pk(static_cast<int>(a), static_cast<int>(a))];
    if (h > 0 && std::isfinite(h)) scale[a] = 1 / std::sqrt(h);
  }
  q.gscale = scale.data();
  const double f0 = q.f;
  const int code = znlptrun(&q);
  if (code >= -4 && code <= -1) return false;
  q.phase = kNlpPhaseIterate;
  q.gscale = nullptr;
  if (objective(&q) != 0 || !(q.f < f0)) return false;
  std::copy(pr.x.begin(), pr.x.end(), p.x);
  return true;
}

}  // namespace qor::semra
