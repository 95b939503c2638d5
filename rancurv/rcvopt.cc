#include "rancurv/rcvopt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "frame/missing.h"
#include "frame/services.h"
#include "nlp/znlp.h"
#include "nlp/znlpt.h"
#include "numeric/zchol.h"
#include "numeric/zeigen2.h"
#include "numeric/zludec.h"
#include "numeric/zreltol.h"

namespace qor::rancurv {

namespace {

constexpr double kHuge = 1.7976931348623157e308;
// The distance from the maximum (in the estimates' standard errors) above
// which a fit is doubtful, the level of the optimizer's own check of a
// large gradient.
constexpr double kFarFromMaximum = 1e-3;
// The eigenvalue of least size of the Hessian scaled to a unit diagonal,
// over the largest, below which parameters are nearly collinear for the
// techniques (each parameter in its unit then leaves the problem too
// ill-conditioned for the techniques without exact second derivatives:
// at 5e-6, raw dates in a random slope's covariance, the Newton
// techniques reached MAXITER).
constexpr double kCollinear = 1e-4;
// An observation's variance below this factor of its smallest usable
// value (SINGVAR= times the responses' spread) has the fit look at its
// residuals: a response fitted exactly drives the variance down without
// bound.
constexpr double kSmallVariance = 1e6;

// The side of parameter i's differences with step h at x: 0 central, 1
// forward (a step down would cross its lower bound), -1 backward (a step up
// would cross its upper bound). lower and upper are empty without bounds.
int difference_side(const double* x, int i, double h, const std::vector<double>& lower,
                    const std::vector<double>& upper) {
  if (lower.empty()) return 0;
  const double lo = lower[static_cast<size_t>(i)], hi = upper[static_cast<size_t>(i)];
  if (x[i] - h < lo && x[i] + h <= hi) return 1;
  if (x[i] + h > hi && x[i] - h >= lo) return -1;
  return 0;
}


// A difference step of parameter j at x: eta times the larger of its size
// and its unit (1 without units), made a difference the parameter's value
// holds exactly; one more than 100 of its units from 0 (an intercept at x
// + 1e6, a curve's midpoint on raw dates) takes eta times its unit (at
// least 1e-8 of its size), not of its size, which a covariate's origin
// moves.
double rcv_step(const double* x, int j, double eta, const double* unit) {
  const double u = unit != nullptr ? unit[j] : 1.0;
  const double size = std::fabs(x[j]) > 100 * u ? std::max(u, 1e-8 * std::fabs(x[j])) : zsizeat(x[j], u);
  volatile double moved = x[j] + eta * size;
  return moved - x[j];
}

// An optimizer's problem record of n parameters with every array it
// points to (no bounds: lower and upper at the largest doubles).
struct NlpStore {
  NlpProblem p;
  NlpReportSpec r;
  std::vector<double> x, x0, grad, nwork, dir, fvec, xsave, chk, lsqw, hess, crpj, fwork, fdhf, fdhc, se, lower,
      upper, pgrad, nlcval, nlcjac, dethdr;
  std::vector<int16_t> fdconst;
  std::vector<int32_t> bstat, freeidx, ipvt;

  explicit NlpStore(int n) {
    auto vec = [](std::vector<double>& v, size_t k) { v.assign(k > 0 ? k : 1, 0.0); };
    const size_t nn = static_cast<size_t>(n) * (n + 1) / 2;
    vec(x, n), vec(x0, n), vec(grad, n), vec(nwork, n), vec(dir, n), vec(fvec, 1), vec(xsave, n), vec(chk, n + 4),
        vec(lsqw, 3), vec(hess, nn), vec(crpj, nn), vec(fwork, n + 2), vec(fdhf, n), vec(fdhc, n), vec(se, n),
        vec(lower, n), vec(upper, n), vec(pgrad, n), vec(nlcval, 4), vec(nlcjac, 4 * n + 4), vec(dethdr, 10);
    fdconst.assign(static_cast<size_t>(n) + 1, 0);
    bstat.assign(static_cast<size_t>(n) + 1, 0);
    freeidx.assign(static_cast<size_t>(n) + 1, 0);
    ipvt.assign(static_cast<size_t>(n) + 1, 0);
    std::memset(&p, 0, sizeof p);
    std::memset(&r, 0, sizeof r);
    p.n = n;
    p.nn = static_cast<int>(nn);
    p.nfun = 0;
    p.lsq = 0;
    p.onefun = 1;
    p.fdigits = -std::log10(2.220446049250314e-16);
    p.cdigits = p.fdigits;
    p.x = x.data(), p.x0 = x0.data(), p.grad = grad.data(), p.nwork = nwork.data();
    p.dir = dir.data(), p.fvec = fvec.data(), p.xsave = xsave.data();
    p.chkwork = chk.data(), p.lsqwork = lsqw.data(), p.hess = hess.data();
    p.crpj = crpj.data(), p.fwork = fwork.data(), p.fdhfwd = fdhf.data();
    p.fdhcen = fdhc.data(), p.stderr_ = se.data(), p.lower = lower.data();
    p.upper = upper.data(), p.pgrad = pgrad.data(), p.fdconst = fdconst.data();
    p.bstat = bstat.data(), p.freeidx = freeidx.data(), p.ipvt = ipvt.data();
    p.nlcval = nlcval.data(), p.nlcjac = nlcjac.data(), p.dethdr = dethdr.data();
    for (int i = 0; i < n; ++i) lower[static_cast<size_t>(i)] = -kHuge, upper[static_cast<size_t>(i)] = kHuge;
    p.steplim = kHuge;
    p.maxstep = kHuge;
    p.instep = 1.0;
    p.lsprecision = 0.4;
    p.infstep = 1e20;
    p.dampstep = qor_missing_value('.');
    p.fexpdec = qor_missing_value('.');
  }
  NlpStore(const NlpStore&) = delete;
  NlpStore& operator=(const NlpStore&) = delete;
};

// The problem record of a fit.
struct Problem : NlpStore {
  RcvLike* like = nullptr;
  RcvModel* model = nullptr;
  NlpCritCounts crit{};
  std::vector<NlpParmName> names;
  // RANCURV's own iteration history: its layout, the objective at the
  // start and at the last row.
  NlpHistoryLayout hist{};
  bool own_history = false, want_hess = false, cov_done = false;
  double f_start = 0, last_f = 0;
  // The number of observations used (the covariance step's N) and the
  // DF of the t tests.
  double nobs = 0, tdf = 0;
  // The objectives with their analytic gradients at the last points
  // evaluated (by the technique, the units and the Hessian): a technique
  // may ask for the gradient at a point it evaluated before its last trial
  // points (a line search's base), and the units, the technique and the
  // Hessian ask for some points more than once.
  RcvMemo memo;
  // FD=: the optimizer's differences of objective values give the
  // gradient (the objective then forms no analytic one).
  bool fd = false;
  // The parameters' units (rcv_units) and one more 1 (the optimizer's
  // unit factors, gscale, take n + 1), and the Hessian's diagonal found
  // with them; formed at the start and renewed where the fit ends.
  // curvature_at is the point where the diagonal in curvature was found.
  std::vector<double> units, curvature, curvature_at;
  const double* unit_ptr() const { return units.empty() ? nullptr : units.data(); }
  void renew_units() {
    const int n = p.n;
    std::vector<double> u;
    rcv_units(*like, *model, p.x, lower, upper, fd || !like->analytic(), &u, &curvature, &memo);
    curvature_at.assign(p.x, p.x + n);
    if (static_cast<int>(u.size()) != n) return;
    std::copy(u.begin(), u.end(), units.begin());
    like->set_parm_units(u);
  }
  // Whether the units were renewed near the end of the fit (once, where
  // the gradient in the start's units first falls below 1e-2: the steps of
  // the last iterations' differences then follow the curvature there).
  bool renewed = false;
  // The largest gradient element in the units: free parameters only.
  double scaled_gmax() const {
    double m = 0;
    for (int i = 0; i < p.n; ++i)
      if (p.bounds == 0 || p.bstat == nullptr || p.bstat[i] == 0)
        m = std::max(m, std::fabs(p.grad[i]) * units[static_cast<size_t>(i)]);
    return m;
  }

  explicit Problem(int n) : NlpStore(n), memo(n) {
    p.user = this;
    p.objfn = &objfn;
    p.gradfn = &gradfn;
    p.termfn = &termfn;
    p.rspec = &r;
  }

  // The objective at `at`; with analytic derivatives its gradient is
  // formed in the same pass and kept for the gradient call that follows.
  // The start, where the units were just found from the same modes, and
  // the point where the technique ended (its report and covariance step)
  // are not evaluated again; the technique's points are (an evaluation
  // starts the modes' search where the last one left them, and near the
  // optimum the technique's tests see that rounding).
  bool eval(const double* at, double* f) {
    std::copy(at, at + p.n, model->parms());
    like->set_iteration(p.iter);
    model->reset_var_low();
    low_at.assign(at, at + p.n);
    if (!like->analytic() || fd) {
      const bool ok = like->evaluate(f);
      low = model->var_low();
      return ok;
    }
    std::vector<double> g(static_cast<size_t>(std::max(p.n, 1)), 0.0);
    if ((p.iters == 0 || p.phase == kNlpPhaseFinal) && memo.find(at, f, g.data())) {
      low_at.clear();
      return true;
    }
    const bool ok = like->evaluate(f, g.data());
    low = model->var_low();
    if (!ok) return false;
    memo.keep(at, *f, g.data());
    return true;
  }

  // The smallest variance of an observation at the last point evaluated
  // (low_at; empty when the evaluation was a kept one).
  std::vector<double> low_at;
  double low = std::numeric_limits<double>::infinity();
  // Whether the fit stopped on a response fitted exactly.
  bool exact = false;
  // Whether the response is fitted exactly at x: once the last
  // evaluation met an observation's variance below kSmallVariance times
  // its smallest usable value (SINGVAR= times the responses' spread), every
  // normal or t observation's residual at the subjects' modes at x has a
  // square within that smallest usable variance, and some subject has more
  // observations than random effects (else its effects fit it exactly
  // whatever the data, and the likelihood stays bounded). The likelihood
  // then grows without bound as the variance falls to 0: it has no
  // maximum.
  bool fitted_exactly(const double* x) {
    const double vmin = model->var_min();
    if (!(vmin > 0) || !(low <= kSmallVariance * vmin)) return false;
    const int n = p.n, q = model->q();
    const std::vector<double> eb = like->eb(), keep(model->parms(), model->parms() + n);
    std::copy(x, x + n, model->parms());
    bool exact = true;
    // The modes at x.
    if (low_at.size() != static_cast<size_t>(n) || !std::equal(low_at.begin(), low_at.end(), x)) {
      double f = 0;
      exact = like->evaluate(&f);
    }
    bool unbounded = q == 0;
    const std::vector<int>& rec = like->records();
    std::vector<double> z(static_cast<size_t>(std::max(q, 1)));
    for (int s = 0; s < like->n_subjects() && exact; ++s) {
      const int a = like->subject_begin(s), k = like->subject_begin(s + 1) - a;
      unbounded = unbounded || k > q;
      std::copy(like->eb().begin() + static_cast<long>(s) * q, like->eb().begin() + static_cast<long>(s + 1) * q,
                model->effects());
      like->subject_runs(s);
      for (int i = 0; i < k && exact; ++i) {
        const int ri = rec[static_cast<size_t>(a + i)];
        double y = 0, f = 0, v = 0;
        exact = like->run_to(ri, true) && model->first_order(ri, &y, &f, &v, z.data()) && (y - f) * (y - f) <= vmin;
      }
    }
    like->eb() = eb;
    std::copy(keep.begin(), keep.end(), model->parms());
    return exact && unbounded;
  }

  static int objfn(NlpProblem* p) {
    auto* s = static_cast<Problem*>(p->user);
    ++p->nfcall;
    if (!s->eval(p->x, &p->f)) {
      p->f = kHuge;
      return 1;
    }
    return 0;
  }

  static int gradfn(NlpProblem* p) {
    auto* s = static_cast<Problem*>(p->user);
    ++p->ngcall;
    double f = 0;
    if (s->memo.find(p->x, &f, p->grad)) return 0;
    // The analytic gradient comes with the likelihood: one asked for
    // elsewhere takes a new evaluation (a model without one always does).
    if (s->like->analytic()) xpslog("%2zGradient requested without previous likelihood call.");
    std::copy(p->x, p->x + p->n, s->model->parms());
    return rcv_gradient(*s->like, *s->model, p->grad, s->lower, s->upper, false, nullptr, s->unit_ptr()) ? 0 : 1;
  }

  // The gradient by the optimizer's differences: forward, or central once
  // FD= asks for them (FD=CENTRAL, or the switch of FD and FD=r near the
  // optimum).
  static int fdgradfn(NlpProblem* p) {
    auto* s = static_cast<Problem*>(p->user);
    if (!s->basis.empty()) return s->directional_gradient(p, s->basis, s->basis_inv) ? 0 : 1;
    if (!s->fin.t.empty()) return s->directional_gradient(p, s->fin.t, s->fin.tinv) ? 0 : 1;
    if (p->fdcode % 10 != 2) return znlpfig(p);
    // Central: RANCURV's own, of second order also where a step would
    // cross a bound (one-sided there, into the feasible side).
    ++p->ngcall;
    std::copy(p->x, p->x + p->n, s->model->parms());
    int evals = 0;
    const bool ok = rcv_gradient(*s->like, *s->model, p->grad, s->lower, s->upper, true, &evals, s->unit_ptr());
    p->nfcall += evals;
    return ok ? 0 : 1;
  }

  // The iteration callback: RANCURV's own history without a print level
  // (the optimizer's otherwise), then the optimizer's termination test.
  // A fit that ends in failure needs its Hessian only for HESS.
  static int termfn(NlpProblem* p, int code) {
    auto* s = static_cast<Problem*>(p->user);
    if (s->own_history) {
      if (static_cast<int>(p->iters) == 0) {
        s->hist.prev = s->f_start;
        s->last_f = p->f;
      } else {
        s->hist.prev = s->last_f;
        if (code < 0 || code % 2 != 0) s->last_f = p->f;
      }
      znlphsc(p, code, &s->hist);
    }
    int r = znlptrm(p, code);
    // A response fitted exactly: the likelihood grows without bound as the
    // variance falls, and the technique would run on to its limits (or
    // stop at the smallest usable variance, or meet a criterion on the
    // way). The fit stops where that shows, with no maximum (the caller's
    // stop; RANCURV says why).
    if (r != kNlpMoved && (r != 0 || code == 1) && p->f < 1e19 && s->fitted_exactly(p->x)) {
      s->exact = true;
      r = kNlpCallerStop;
    }
    // Where the fit ends its units are renewed, for the final check of the
    // gradient and the covariance step's differences; an end on ABSGCONV
    // alone that does not hold in the renewed units goes on. They are
    // renewed once before, near the end.
    if (r > 0 && r != kNlpMoved && !s->units.empty()) {
      s->renew_units();
      s->renewed = true;
      if (r == kNlpAbsGConv && s->scaled_gmax() > p->absgconv) r = 0;
      // Convergence judged in the estimates' own terms. The gradient
      // criteria (ABSGCONV, GCONV, GCONV2) take the technique's own
      // approximation of the Hessian or each gradient element in the unit
      // of the Hessian's diagonal, which nearly collinear parameters (a
      // covariate far from its origin: an intercept and its slope) make
      // poor judges. One met where an estimate's Newton step by RANCURV's
      // Hessian is still above 1e-3 of its standard error sends the
      // technique back to iterate from there (a quasi-Newton technique
      // starts again from that Hessian), at most three times. The simplex
      // techniques, without a gradient, judge the spread of the objective
      // over the simplex or its size, whose default (FCONV2=1e-6) leaves
      // the best vertex about 1e-3 of a standard error away: one met where
      // that holds of some linear combination of the estimates (the Newton
      // decrement) sends the simplex on, shrunk about its best vertex, with
      // that criterion's tolerance a hundredth of what it was. (The other
      // criteria hold as asked; the fit's end judges them the same way.)
      const int crit = r > 100 ? r - 100 : r;
      const bool simplex = p->tech == kNlpNmsimp || p->tech == kNlpNmsim2;
      const bool gradient_crit =
          crit == kNlpAbsGConv || crit == kNlpGConv || crit == kNlpGConv2 || (simplex && r > 0 && r < 10);
      if (gradient_crit && s->moves < 3 && p->f < 1e19 && s->distance_here(simplex) > kFarFromMaximum) {
        ++s->moves;
        r = kNlpMoved;
        if (simplex) {
          double* tol[10] = {nullptr, &p->absconv, &p->absfconv, &p->absgconv, &p->absxconv,
                             &p->fconv,   &p->gconv,   &p->xconv,     &p->fconv2, &p->gconv2};
          if (crit > 1 && crit < 10) *tol[crit] *= 0.01;
        }
      }
    } else if (r == 0 && code == 1 && !s->renewed && !s->units.empty() && s->scaled_gmax() < 1e-2) {
      s->renew_units();
      s->renewed = true;
    }
    if (r != 0 && r != kNlpMoved) {
      if (s->own_history) znlphse(p);
      if (r < 0 && !s->want_hess) s->r.covreq = s->r.reqhess = 0;
    }
    return r;
  }

  // The Hessian of the covariance step: RANCURV's own differences at x
  // (only the diagonal in the diagonal storage mode).
  static int hessfn(NlpProblem* p) {
    auto* s = static_cast<Problem*>(p->user);
    ++p->nhcall;
    const int n = p->n;
    const bool diag = p->rspec != nullptr && p->rspec->hessform == 2;
    if (!diag) {
      // The whole Hessian in the parameters' own terms (final_curvature).
      if (!s->final_curvature(p->x, p->f)) return 1;
      const std::vector<double>& kept = s->serve_z ? s->fin.hz : s->fin.hx;
      std::copy(kept.begin(), kept.end(), p->hess);
      return 0;
    }
    std::vector<double> h(static_cast<size_t>(n) * (n + 1) / 2);
    // The diagonal found where the fit ended checks the Hessian's for
    // rounding (a parameter the objective does not depend on).
    const bool here = s->curvature_at.size() == static_cast<size_t>(n) &&
                      std::equal(s->curvature_at.begin(), s->curvature_at.end(), p->x);
    const double* check = here ? s->curvature.data() : nullptr;
    if (!rcv_hessian(*s->like, *s->model, p->x, p->f, h.data(), s->lower, s->upper, diag, s->unit_ptr(), check,
                     &s->memo))
      return 1;
    if (diag)
      for (int i = 0; i < n; ++i) p->hess[i] = h[static_cast<size_t>(zisub(i, i))];
    else
      std::copy(h.begin(), h.end(), p->hess);
    return 0;
  }

  // The Hessian where a fit ended, in the parameters' own terms. The
  // differences along each parameter give H; where H scaled to a unit
  // diagonal is nearly singular over the free parameters (a covariate far
  // from its origin makes an intercept and its slope nearly collinear,
  // scaled eigenvalues of 1e-9: differences accurate to 1e-8 then leave
  // nothing of H^-1, or no positive definite H), they are taken again along
  // directions in which H is about the identity: T = D^-1/2 Q L^-1/2 over
  // the free parameters (Q L Q' the scaled H, D its diagonal; |L| for an
  // eigenvalue the differences' rounding made negative) and each other
  // parameter's unit,
  // refined from the differences so taken while their scaled eigenvalues
  // still spread more than a thousandfold (at most three times). Where one
  // is the differences' rounding (within 1e-12 of the largest) or they end
  // spread more than 1e8-fold (or H is not positive definite), H is
  // singular in any terms, and the parameters' own stay. They give
  // hz = T'HT to the differences' accuracy, and hx = T^-T hz T^-1. The
  // covariance step then inverts hz, judging its pivots there, and maps
  // the result back (cov = T C T').
  struct Curvature {
    std::vector<double> at, hx, hz, t;  // t: n x n, direction k at k n (empty: none)
    std::vector<double> tinv;           // T^-1 by rows: (T^-1)(i, j) at i n + j
    double logdet_t = 0;                // log10 |det T|
    // The least eigenvalue of H scaled to a unit diagonal over the largest
    // (1 where none was found).
    double spread = 1;
    // Where the technique's directions were found: H not positive
    // definite there (hz about a signed identity).
    bool indefinite = false;
    bool ok = false;
    bool at_point(const double* x) const {
      return ok && !at.empty() && std::equal(at.begin(), at.end(), x);
    }
  } fin;
  // The covariance step is served hz and crossproducts in T's terms.
  bool serve_z = false;
  // The times a criterion met far from the maximum sent the technique back.
  int moves = 0;

  // Free parameters: not held at a bound.
  bool free_parm(int i) const { return p.bounds == 0 || p.bstat == nullptr || p.bstat[i] == 0; }
  // Whether parameter i has a bound.
  bool bounded(int i) const {
    return !lower.empty() && (lower[static_cast<size_t>(i)] > -kHuge || upper[static_cast<size_t>(i)] < kHuge);
  }
  // The parameters final_curvature turns together: the free ones, and for
  // the technique's directions (finding_basis) only those without bounds,
  // which the technique keeps each a direction of its own.
  bool finding_basis = false;
  bool mixes(int i) const { return free_parm(i) && !(finding_basis && bounded(i)); }

  // The directions the technique works along (the optimizer's basis: B by
  // columns, direction k at k n, and B^-1 by rows), where the parameters
  // are nearly collinear at the start (final_curvature's T there: the
  // Hessian about the identity along them); empty elsewhere.
  std::vector<double> basis, basis_inv;
  // Whether the Hessian's columns the units' differences gave (column j
  // at j n) may show nearly collinear parameters: scaled to a unit
  // diagonal over the parameters without bounds, an eigenvalue below 1e-4
  // of the largest, or none that can be judged (the Hessian by
  // differences of the objective, which the units do not form whole). The
  // whole Hessian (find_basis) then decides, which each fit would
  // otherwise pay for.
  bool may_be_collinear(const std::vector<double>& columns) const {
    const int n = p.n;
    if (columns.size() != static_cast<size_t>(n) * static_cast<size_t>(n)) return true;
    std::vector<int> fi;
    for (int i = 0; i < n; ++i)
      if (!bounded(i)) fi.push_back(i);
    const int k = static_cast<int>(fi.size());
    if (k < 2) return false;
    auto at = [&](int r, int c) {
      const size_t i = static_cast<size_t>(fi[static_cast<size_t>(r)]), j = static_cast<size_t>(fi[static_cast<size_t>(c)]);
      return 0.5 * (columns[j * static_cast<size_t>(n) + i] + columns[i * static_cast<size_t>(n) + j]);
    };
    std::vector<double> a(static_cast<size_t>(k) * (k + 1) / 2), lam(static_cast<size_t>(k)),
        q(static_cast<size_t>(k) * static_cast<size_t>(k)), work(9 * static_cast<size_t>(k));
    for (int r = 0; r < k; ++r) {
      if (!(at(r, r) > 0) || !std::isfinite(at(r, r))) return true;
      for (int c = 0; c <= r; ++c) {
        const double v = at(r, c) / std::sqrt(at(r, r) * at(c, c));
        if (!std::isfinite(v)) return true;
        a[static_cast<size_t>(zisub(r, c))] = v;
      }
    }
    if (zeigen2(k, a.data(), lam.data(), k, q.data(), work.data()) > 0) return true;
    return !(lam[static_cast<size_t>(k) - 1] >= 1e-4 * lam[0]);
  }
  bool find_basis(const double* x, double f) {
    fin = Curvature{};
    finding_basis = true;
    const bool ok = final_curvature(x, f);
    finding_basis = false;
    if (ok && !fin.t.empty() && fin.spread > 0 && fin.spread < kCollinear) {
      basis = fin.t;
      basis_inv = fin.tinv;
      p.basis = basis.data();
    }
    // Directions that kept a bounded parameter apart, or found where H is
    // not positive definite, are not the fit's.
    for (int i = 0; i < p.n; ++i)
      if (bounded(i) || fin.indefinite) fin = Curvature{};
    return !basis.empty();
  }

  // fin at x (f the objective there); false when the Hessian cannot be had.
  bool final_curvature(const double* x, double f) {
    if (fin.at_point(x)) return true;
    const int n = p.n;
    const size_t nn = static_cast<size_t>(n) * (n + 1) / 2, n2 = static_cast<size_t>(n) * static_cast<size_t>(n);
    fin = Curvature{};
    fin.at.assign(x, x + n);
    std::vector<double> h(nn);
    const bool here = curvature_at.size() == static_cast<size_t>(n) && std::equal(curvature_at.begin(), curvature_at.end(), x);
    if (!rcv_hessian(*like, *model, x, f, h.data(), lower, upper, false, unit_ptr(), here ? curvature.data() : nullptr,
                     &memo))
      return false;
    fin.hx = h;
    fin.ok = true;
    std::vector<int> fi;
    for (int i = 0; i < n; ++i)
      if (mixes(i)) fi.push_back(i);
    const int k = static_cast<int>(fi.size());
    if (k == 0) return true;
    // T to begin with: the free parameters scaled to a unit diagonal, the
    // others by their units.
    std::vector<double> t(n2, 0.0);
    for (int i = 0; i < n; ++i) {
      // (For the technique's directions a diagonal element of either sign:
      // at the start a parameter may curve the other way.)
      const double d = finding_basis ? std::fabs(h[static_cast<size_t>(zisub(i, i))]) : h[static_cast<size_t>(zisub(i, i))];
      if (mixes(i) && (!(d > 0) || !std::isfinite(d))) return true;  // H as it is
      t[static_cast<size_t>(i) * n + i] = mixes(i) ? 1 / std::sqrt(d) : (units.empty() ? 1.0 : units[static_cast<size_t>(i)]);
    }
    std::vector<double> m = h;
    to_z_with(t, m.data());
    bool changed = false, regular = false;
    for (int round = 0;; ++round) {
      // The eigenvalues and vectors of m over the free parameters.
      std::vector<double> a(static_cast<size_t>(k) * (k + 1) / 2), lam(static_cast<size_t>(k)),
          q(static_cast<size_t>(k) * static_cast<size_t>(k)), work(9 * static_cast<size_t>(k));
      for (int r = 0; r < k; ++r)
        for (int c = 0; c <= r; ++c)
          a[static_cast<size_t>(zisub(r, c))] = m[static_cast<size_t>(zisub(fi[static_cast<size_t>(r)], fi[static_cast<size_t>(c)]))];
      const int rc = zeigen2(k, a.data(), lam.data(), k, q.data(), work.data());
      // The technique's directions condition H where the fit starts, which
      // need not be a minimum (a variance far from its estimate curves the
      // other way): there the eigenvalues are judged by their size, and
      // along the directions H is about a signed identity.
      double top = lam[0], least = lam[static_cast<size_t>(k) - 1];
      if (finding_basis && rc <= 0) {
        top = 0;
        least = std::numeric_limits<double>::infinity();
        for (const double l : lam) {
          top = std::max(top, std::fabs(l));
          least = std::min(least, std::fabs(l));
        }
        fin.indefinite = lam[static_cast<size_t>(k) - 1] < 0;
      }
      if (rc > 0 || !std::isfinite(top) || !(top > 0)) break;
      if (round == 0) fin.spread = least / top;
      regular = least > 1e-8 * top;
      // A curvature at the rounding of the differences themselves (a
      // parameter that only shifts another: an exact zero measured within
      // 1e-12 of the largest) is a singular H, whatever the refinement
      // would make of that rounding.
      if (std::fabs(least) <= 1e-12 * top || least >= 1e-3 * top || round == 3) break;
      // T becomes T P, P = Q |L|^-1/2 over the free parameters; for the
      // technique's directions P = Q |L|^-1/2 Q', the same conditioning
      // with each direction nearest its own parameter, so that parameters
      // not collinear with others (a variance beside the collinear
      // intercept and slope, whose curvature changes most on the way)
      // stay nearly apart.
      //
      // Under DIAHES the technique sees only the diagonal along the
      // directions, which must then stay a fair part of the Hessian on the
      // way to the maximum: only the nearly collinear combinations (below
      // 1e-3 of the largest) are taken to a unit curvature, the others
      // left as scaled (P = I + Q_s (|L_s|^-1/2 - I) Q_s'). Whitening them
      // all made the directions those of the start, whose couplings (the
      // intercept with the variances there) are not the maximum's: along
      // them the maximum's Hessian is far from diagonal, and the Newton
      // techniques with its diagonal crawled (MAXITER with a covariate at
      // x + 1e4).
      const bool lift_only = finding_basis && p.utilmode == 2;
      std::vector<double> nt = t;
      for (int c = 0; c < k; ++c) {
        const double l = std::fabs(lam[static_cast<size_t>(c)]);
        const double scale = lift_only && l >= 1e-3 * top ? 1.0 : 1 / std::sqrt(l);
        const double* qc = q.data() + static_cast<size_t>(c) * k;
        for (int i = 0; i < n; ++i) {
          double sum = 0;
          for (int r = 0; r < k; ++r) sum += t[static_cast<size_t>(fi[static_cast<size_t>(r)]) * n + i] * qc[r];
          nt[static_cast<size_t>(fi[static_cast<size_t>(c)]) * n + i] = sum * scale;
        }
      }
      if (finding_basis) {
        const std::vector<double> w = nt;
        for (int c = 0; c < k; ++c)
          for (int i = 0; i < n; ++i) {
            double sum = 0;
            for (int e = 0; e < k; ++e)
              sum += w[static_cast<size_t>(fi[static_cast<size_t>(e)]) * n + i] * q[static_cast<size_t>(e) * k + static_cast<size_t>(c)];
            nt[static_cast<size_t>(fi[static_cast<size_t>(c)]) * n + i] = sum;
          }
      }
      if (!rcv_hessian(*like, *model, x, f, m.data(), lower, upper, false, unit_ptr(), nullptr, &memo, nt.data()))
        return true;
      t = nt;
      changed = true;
    }
    // A Hessian singular or not positive definite in these terms too (a
    // parameter that only shifts another) is the parameters' own: its
    // generalized inverse is taken there.
    if (!changed || !regular) return true;
    // hx = T^-T m T^-1.
    std::vector<double> tinv(n2);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) tinv[static_cast<size_t>(i) * n + j] = t[static_cast<size_t>(j) * n + i];  // T by rows
    std::vector<int> ipvt(static_cast<size_t>(n) + 1);
    std::vector<double> lw(static_cast<size_t>(n) + 1);
    DetInfo det{};
    if (zludec(n, n, 0.0, &det, tinv.data(), ipvt.data()) != 0 || zluinv(n, n, tinv.data(), ipvt.data(), lw.data()) != 0)
      return true;
    // tinv holds T^-1 by rows: (T^-1)(i, j) at i n + j.
    std::vector<double> w(n2, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double sum = 0;
        for (int c = 0; c < n; ++c) sum += m[static_cast<size_t>(zisub(i, c))] * tinv[static_cast<size_t>(c) * n + j];
        w[static_cast<size_t>(i) * n + j] = sum;  // (m T^-1)(i, j)
      }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double sum = 0;
        for (int c = 0; c < n; ++c) sum += tinv[static_cast<size_t>(c) * n + i] * w[static_cast<size_t>(c) * n + j];
        fin.hx[static_cast<size_t>(zisub(i, j))] = sum;
      }
    fin.hz = m;
    fin.t = t;
    fin.tinv = tinv;
    fin.logdet_t = std::log10(std::fabs(det.mantissa)) + det.exponent;
    return true;
  }

  // T'XT of a packed X (into it) for T by columns (direction k at k n).
  void to_z_with(const std::vector<double>& t, double* x) const {
    const int n = p.n;
    std::vector<double> w(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double sum = 0;
        for (int c = 0; c < n; ++c) sum += x[zisub(i, c)] * t[static_cast<size_t>(j) * n + c];
        w[static_cast<size_t>(i) * n + j] = sum;  // (X T)(i, j)
      }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double sum = 0;
        for (int c = 0; c < n; ++c) sum += t[static_cast<size_t>(i) * n + c] * w[static_cast<size_t>(c) * n + j];
        x[zisub(i, j)] = sum;
      }
  }
  void to_z(double* x) const { to_z_with(fin.t, x); }

  // After the covariance step in T's terms: its covariance C, the
  // standard errors and the Hessian block into the parameters' terms in
  // the utility file (cov = T C T', its determinant times det(T)^2; the
  // pivot counts stay those of C), and the standard errors into the
  // problem record.
  void from_z() {
    const int n = p.n;
    const size_t nn = static_cast<size_t>(n) * (n + 1) / 2;
    void* h = r.utilfile;
    int32_t dir[20];
    if (h == nullptr || xcpntd(h, 0) != 0 || xcread(h, dir, sizeof dir) != 0) return;
    if (dir[0] >= 0 && xcpntd(h, dir[0] + 40.0) == 0)
      xcwrite(h, fin.hx.data(), static_cast<int>(nn * sizeof(double)));
    if (dir[11] < 0 || r.covform == 2) return;
    double det[5];
    std::vector<double> c(nn);
    if (xcpntd(h, dir[11]) != 0 || xcread(h, det, sizeof det) != 0 ||
        xcread(h, c.data(), static_cast<int>(nn * sizeof(double))) != 0)
      return;
    // cov = T C T'.
    const std::vector<double>& t = fin.t;
    std::vector<double> w(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0), out(nn);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double sum = 0;
        for (int m = 0; m < n; ++m) sum += c[static_cast<size_t>(zisub(i, m))] * t[static_cast<size_t>(m) * n + j];
        w[static_cast<size_t>(i) * n + j] = sum;  // (C T')(i, j)
      }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double sum = 0;
        for (int m = 0; m < n; ++m) sum += t[static_cast<size_t>(m) * n + i] * w[static_cast<size_t>(m) * n + j];
        out[static_cast<size_t>(zisub(i, j))] = sum;
      }
    const double logdet = fin.logdet_t;
    if (det[0] != 0) {
      const double l = std::log10(std::fabs(det[0])) + det[1] + 2 * logdet;
      det[1] = std::floor(l);
      det[0] = std::copysign(std::pow(10.0, l - det[1]), det[0]);
    }
    if (xcpntd(h, dir[11]) != 0 || xcwrite(h, det, sizeof det) != 0 ||
        xcwrite(h, out.data(), static_cast<int>(nn * sizeof(double))) != 0)
      return;
    const double miss = qor_missing_value('.');
    for (int i = 0; i < n; ++i) {
      const double v = out[static_cast<size_t>(zisub(i, i))];
      p.stderr_[i] = v < 0 ? miss : std::sqrt(v);
    }
    if (dir[12] >= 0 && xcpntd(h, dir[12]) == 0) xcwrite(h, p.stderr_, static_cast<int>(n * sizeof(double)));
  }

  // The side of direction k's differences with step h (as
  // difference_side for a parameter): 0 central, 1 forward, -1 backward.
  int direction_side(int k, double h) const {
    if (lower.empty()) return 0;
    const int n = p.n;
    bool up = true, down = true;
    for (int i = 0; i < n; ++i) {
      const double d = fin.t[static_cast<size_t>(k) * n + i], lo = lower[static_cast<size_t>(i)], hi = upper[static_cast<size_t>(i)];
      up = up && p.x[i] + h * d <= hi && p.x[i] + h * d >= lo;
      down = down && p.x[i] - h * d <= hi && p.x[i] - h * d >= lo;
    }
    return up && down ? 0 : up ? 1 : down ? -1 : 0;
  }

  // The gradient by differences where the parameters are nearly
  // collinear (the technique's directions, or fin.t found where a
  // criterion was last judged): central differences along the directions t
  // in which the Hessian is about the identity, g_z = T'g, turned back by
  // g = T^-T g_z with tinv, T^-1 by rows (one-sided of the same order where
  // a step would cross a bound). Differences along each parameter, the
  // optimizer's or RANCURV's, leave the gradient's component along the
  // collinear direction within the objective's rounding: the fit stopped
  // on FCONV short of the maximum.
  bool directional_gradient(NlpProblem* q, const std::vector<double>& t, const std::vector<double>& tinv) {
    const int n = q->n;
    ++q->ngcall;
    const std::vector<double> eb = like->eb();
    const double h = 6.0554544523933395e-06;
    auto feasible = [&](int k, double d) {
      if (lower.empty()) return true;
      for (int i = 0; i < n; ++i) {
        const double v = q->x[i] + d * t[static_cast<size_t>(k) * n + i];
        if (v < lower[static_cast<size_t>(i)] || v > upper[static_cast<size_t>(i)]) return false;
      }
      return true;
    };
    auto value = [&](int k, double d, double* f) {
      ++q->nfcall;
      for (int i = 0; i < n; ++i) model->parms()[i] = q->x[i] + d * (k >= 0 ? t[static_cast<size_t>(k) * n + i] : 0.0);
      const bool ok = like->evaluate(f);
      like->eb() = eb;
      return ok;
    };
    std::vector<double> gz(static_cast<size_t>(n));
    double f0 = 0;
    bool have_f0 = false, ok = true;
    for (int k = 0; k < n && ok; ++k) {
      double fp = 0, fm = 0;
      const bool up = feasible(k, h) && value(k, h, &fp), down = feasible(k, -h) && value(k, -h, &fm);
      if (up && down) {
        gz[static_cast<size_t>(k)] = (fp - fm) / (2 * h);
        continue;
      }
      const double sd = up ? 1.0 : -1.0;
      double f1 = 0, f2 = 0;
      if (!have_f0) have_f0 = value(-1, 0, &f0);
      ok = (up || down) && have_f0 && value(k, sd * h, &f1) && feasible(k, 2 * sd * h) && value(k, 2 * sd * h, &f2);
      gz[static_cast<size_t>(k)] = sd * (-3 * f0 + 4 * f1 - f2) / (2 * h);
    }
    std::copy(q->x, q->x + n, model->parms());
    if (!ok) return false;
    // g = T^-T g_z: g_i = sum_k T^-1(k, i) g_z,k.
    for (int i = 0; i < n; ++i) {
      double sum = 0;
      for (int k = 0; k < n; ++k) sum += tinv[static_cast<size_t>(k) * n + i] * gz[static_cast<size_t>(k)];
      q->grad[i] = sum;
    }
    return true;
  }

  // The Newton decrement at the problem's point (NaN when it cannot be
  // formed).
  double distance_here(bool whole = false) {
    const int n = p.n;
    std::vector<double> g(static_cast<size_t>(std::max(n, 1))), keep(model->parms(), model->parms() + n);
    const std::vector<double> eb = like->eb();
    double f = 0;
    std::copy(p.x, p.x + n, model->parms());
    bool ok = true;
    if (like->analytic() && !fd) {
      if (!memo.find(p.x, &f, g.data())) {
        ok = like->evaluate(&f, g.data());
        if (ok) memo.keep(p.x, f, g.data());
      }
    } else {
      ok = like->evaluate(&f);
      like->eb() = eb;
      // Differences along the directions of the Hessian where the
      // parameters are nearly collinear (the problem's gradient kept).
      if (ok && final_curvature(p.x, f) && !fin.t.empty()) {
        const std::vector<double> saved(p.grad, p.grad + n);
        ok = directional_gradient(&p, fin.t, fin.tinv);
        std::copy(p.grad, p.grad + n, g.begin());
        std::copy(saved.begin(), saved.end(), p.grad);
      } else if (ok) {
        ok = rcv_gradient(*like, *model, g.data(), lower, upper, true, nullptr, unit_ptr());
      }
    }
    like->eb() = eb;
    std::copy(keep.begin(), keep.end(), model->parms());
    return ok ? newton_decrement(p.x, f, g.data(), whole) : std::nan("");
  }

  static std::vector<double> dense_of(const std::vector<double>& packed, int n) {
    std::vector<double> d(static_cast<size_t>(n) * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) d[static_cast<size_t>(i) * n + j] = packed[static_cast<size_t>(zisub(i, j))];
    return d;
  }


  // The distance of x from the maximum in the estimates' own terms: the
  // largest element of the Newton step H^-1 g over the free parameters (g
  // the gradient at x, f the objective there), each in its estimate's
  // standard error sqrt((H^-1)_ii); NaN when H is not positive definite
  // there. It does not depend on the units or origins the parameters are
  // measured in (a covariate moved far from 0 leaves its slope's step and
  // standard error as they were), as the largest gradient element in the
  // unit of the Hessian's diagonal does only for parameters the others do
  // not determine (for them the two are the same).
  // With whole, the same for every linear combination of the estimates:
  // the Newton decrement sqrt(g'H^-1 g), at least the largest element's.
  double newton_decrement(const double* x, double f, const double* g, bool whole = false) {
    const int n = p.n;
    if (!final_curvature(x, f)) return std::nan("");
    const bool z = !fin.t.empty();
    const std::vector<double>& h = z ? fin.hz : fin.hx;
    std::vector<int> fi;
    for (int i = 0; i < n; ++i)
      if (free_parm(i)) fi.push_back(i);
    const int k = static_cast<int>(fi.size());
    if (k == 0) return 0;
    // The inverse over the free parameters, by its Cholesky factor.
    std::vector<double> l(static_cast<size_t>(k) * (k + 1) / 2), work(static_cast<size_t>(k) + 1);
    for (int a = 0; a < k; ++a)
      for (int b = 0; b <= a; ++b)
        l[static_cast<size_t>(zisub(a, b))] = h[static_cast<size_t>(zisub(fi[static_cast<size_t>(a)], fi[static_cast<size_t>(b)]))];
    for (int a = 0; a < k; ++a) {
      const double diag = l[static_cast<size_t>(zisub(a, a))];
      if (!(zchol(a, l.data(), 1e-12 * std::fabs(diag)) > 1e-12 * std::fabs(diag))) return std::nan("");
    }
    if (zinvlo(l.data(), k, work.data(), 0.0) != 0) return std::nan("");
    // hinv = L^-T L^-1 (dense, k x k).
    std::vector<double> hinv(static_cast<size_t>(k) * static_cast<size_t>(k));
    for (int a = 0; a < k; ++a)
      for (int b = 0; b < k; ++b) {
        double sum = 0;
        for (int c = std::max(a, b); c < k; ++c) sum += l[static_cast<size_t>(zisub(c, a))] * l[static_cast<size_t>(zisub(c, b))];
        hinv[static_cast<size_t>(a) * k + b] = sum;
      }
    // The covariance C over the free parameters (T hinv T' in T's terms).
    std::vector<double> cov(hinv);
    if (z) {
      std::vector<double> w(static_cast<size_t>(k) * static_cast<size_t>(k), 0.0);
      auto tt = [&](int a, int c) { return fin.t[static_cast<size_t>(fi[static_cast<size_t>(c)]) * n + fi[static_cast<size_t>(a)]]; };
      for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b) {
          double sum = 0;
          for (int c = 0; c < k; ++c) sum += tt(a, c) * hinv[static_cast<size_t>(c) * k + b];
          w[static_cast<size_t>(a) * k + b] = sum;
        }
      for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b) {
          double sum = 0;
          for (int c = 0; c < k; ++c) sum += w[static_cast<size_t>(a) * k + c] * tt(b, c);
          cov[static_cast<size_t>(a) * k + b] = sum;
        }
    }
    double far = 0;
    if (whole) {
      // sqrt(g' H^-1 g): the largest Newton step of any linear combination
      // of the estimates in its standard error.
      double sum = 0;
      for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b)
          sum += g[fi[static_cast<size_t>(a)]] * cov[static_cast<size_t>(a) * k + b] * g[fi[static_cast<size_t>(b)]];
      return sum >= 0 && std::isfinite(sum) ? std::sqrt(sum) : std::nan("");
    }
    for (int a = 0; a < k; ++a) {
      double step = 0;
      for (int b = 0; b < k; ++b) step += cov[static_cast<size_t>(a) * k + b] * g[fi[static_cast<size_t>(b)]];
      const double se = std::sqrt(cov[static_cast<size_t>(a) * k + a]);
      if (!(se > 0) || !std::isfinite(step)) return std::nan("");
      far = std::max(far, std::fabs(step) / se);
    }
    return far;
  }
  // The first matrix of the quasi-Newton and double-dogleg techniques, with
  // the gradient at the point: the Hessian's diagonal where the units were
  // found from it (1 / unit_i^2, the curvature along the parameter), else
  // the techniques' multiple of the identity taken in the parameter's unit,
  // d0 / unit_i^2 with d0 a fifth of the largest gradient element in the
  // units clamped to [0.01, 100]. (The identity itself, with an absolute
  // clamp, made the steps depend on the units the parameters are measured
  // in; the clamped multiple where the curvature is known made the first
  // step up to a hundred times too short and left the updates a poor
  // Hessian, so that a fit met GCONV with its gradient still large.) A
  // point where observations are impossible (an objective of 1e19 or more,
  // flat but for the possible ones) keeps the clamped multiple, whose
  // longer first step leaves the plateau.
  static int starthess(NlpProblem* p) {
    auto* s = static_cast<Problem*>(p->user);
    ++p->nhcall;
    const int n = p->n;
    const int rc = s->fd ? fdgradfn(p) : gradfn(p);
    if (rc != 0) return rc;
    const double d0 = std::clamp(0.2 * std::max(s->scaled_gmax(), 1.0536712127723509e-08), 0.01, 100.0);
    // Along the technique's directions: the Hessian along them (about the
    // identity), or d0 times the identity where observations are impossible.
    if (!s->basis.empty()) return s->basis_start(p, d0) ? 0 : 1;
    // In the record's storage form: the diagonal alone under DIAHES.
    const bool diag = p->utilmode == 2;
    if (!diag && p->f < 1e19 && s->full_start(p)) return 0;
    std::fill(p->hess, p->hess + (diag ? n : p->nn), 0.0);
    for (int i = 0; i < n; ++i) {
      const double u = s->units[static_cast<size_t>(i)];
      const double c = s->curvature.size() == static_cast<size_t>(n) && p->f < 1e19 ? s->curvature[static_cast<size_t>(i)] : 0.0;
      p->hess[diag ? i : zisub(i, i)] = (c > 0 && std::isfinite(c) ? 1.0 : d0) / (u * u);
    }
    return 0;
  }

  // The whole Hessian at the point into hess (packed) where the parameters
  // are nearly collinear (final_curvature took it along other directions:
  // positive definite there), whose diagonal would leave the quasi-Newton
  // updates a poor approximation and the gradient criteria poor judges (a
  // covariate far from its origin: GCONV met with the slope 20 standard
  // errors away). Elsewhere the diagonal serves (false).
  bool full_start(NlpProblem* p) {
    if (!final_curvature(p->x, p->f) || fin.t.empty()) return false;
    std::copy(fin.hx.begin(), fin.hx.end(), p->hess);
    return true;
  }

  // The first matrix along the technique's directions, B'HB (packed) at
  // the point: the Hessian found with them where they were found, else
  // differenced along them.
  // Under DIAHES only its diagonal.
  bool basis_start(NlpProblem* q, double d0) {
    const int n = q->n;
    const bool diag = q->utilmode == 2;
    std::vector<double> h(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    if (q->f >= 1e19) {
      for (int i = 0; i < n; ++i) h[static_cast<size_t>(zisub(i, i))] = d0;
    } else if (fin.at_point(q->x) && fin.t == basis) {
      h = fin.hz;
    } else if (!rcv_hessian(*like, *model, q->x, q->f, h.data(), lower, upper, diag, unit_ptr(), nullptr, &memo,
                            basis.data())) {
      return false;
    }
    // Not positive definite (a start that is no minimum: about a signed
    // identity along the directions), the identity.
    std::vector<double> l = h;
    for (int i = 0; i < n; ++i) {
      const double d = l[static_cast<size_t>(zisub(i, i))];
      if (zchol(i, l.data(), 1e-12 * std::fabs(d)) > 1e-12 * std::fabs(d)) continue;
      std::fill(h.begin(), h.end(), 0.0);
      for (int j = 0; j < n; ++j) h[static_cast<size_t>(zisub(j, j))] = 1;
      break;
    }
    if (diag)
      for (int i = 0; i < n; ++i) q->hess[i] = h[static_cast<size_t>(zisub(i, i))];
    else
      std::copy(h.begin(), h.end(), q->hess);
    return true;
  }

  // The crossproduct of the terms' derivatives for the covariance step:
  // the objective is the weighted sum of the subjects' terms f_s (each
  // record's without a RANDOM statement), and with J_s the gradient of f_s
  // the crossproduct is sum_s w_s J_s J_s', or with altcrp the alternative
  // sum_s w_s J_s J_s' / f_s, where a term too small to divide by (|f_s| <
  // 1 and at most 1.11e-14 |f|, or a quotient that would overflow) adds
  // nothing. Into hess: packed, or its diagonal in the diagonal storage
  // mode. The gradients are analytic, or central differences of the terms
  // (one-sided into the feasible side where a step would cross a bound).
  static int crpjfn(NlpProblem* p) {
    auto* s = static_cast<Problem*>(p->user);
    ++p->nhcall;
    const int n = p->n;
    RcvLike& like = *s->like;
    RcvLike::Terms t;
    std::vector<double> J;
    std::copy(p->x, p->x + n, s->model->parms());
    like.set_terms(&t);
    double f0 = 0;
    bool ok = true, done_z = false;
    if (like.analytic() && !s->fd) {
      std::vector<double> g(static_cast<size_t>(std::max(n, 1)));
      ok = like.evaluate(&f0, g.data());
      J = t.g;
    } else {
      ok = like.evaluate(&f0);
      const std::vector<double> fc = t.f, eb = like.eb();
      const size_t nt = fc.size();
      J.assign(nt * static_cast<size_t>(n), 0.0);
      // The terms at x + d e_j, or, served in T's terms, at x + d t_j
      // (the terms' gradients by z then, each along a direction in which
      // the Hessian is about the identity).
      const bool along = s->serve_z && !(p->rspec != nullptr && p->rspec->crpjform == 2);
      auto at = [&](int j, double d, std::vector<double>& out) {
        std::copy(p->x, p->x + n, s->model->parms());
        if (along)
          for (int i = 0; i < n; ++i) s->model->parms()[i] = p->x[i] + d * s->fin.t[static_cast<size_t>(j) * n + i];
        else
          s->model->parms()[j] = p->x[j] + d;
        double f = 0;
        const bool good = like.evaluate(&f);
        like.eb() = eb;
        out = t.f;
        return good;
      };
      std::vector<double> a, b;
      for (int j = 0; j < n && ok; ++j) {
        const double h = along ? 6.0554544523933395e-06 : rcv_step(p->x, j, 6.0554544523933395e-06, s->unit_ptr());
        const int sd = along ? s->direction_side(j, 2 * h) : difference_side(p->x, j, 2 * h, s->lower, s->upper);
        if (sd == 0) {
          ok = at(j, h, a) && at(j, -h, b);
          for (size_t k = 0; k < nt && ok; ++k) J[k * static_cast<size_t>(n) + static_cast<size_t>(j)] = (a[k] - b[k]) / (2 * h);
        } else {
          // One-sided, of the same order: (-3 f(x) + 4 f(x + h) - f(x + 2h)) / 2h.
          ok = at(j, sd * h, a) && at(j, 2 * sd * h, b);
          for (size_t k = 0; k < nt && ok; ++k)
            J[k * static_cast<size_t>(n) + static_cast<size_t>(j)] = sd * (-3 * fc[k] + 4 * a[k] - b[k]) / (2 * h);
        }
      }
      t.f = fc;
      done_z = along;
    }
    like.set_terms(nullptr);
    std::copy(p->x, p->x + n, s->model->parms());
    if (!ok || J.size() != t.f.size() * static_cast<size_t>(n)) return 1;
    const bool diag = p->rspec != nullptr && p->rspec->crpjform == 2;
    const bool alt = p->altcrp != 0;
    std::fill(p->hess, p->hess + (diag ? n : p->nn), 0.0);
    for (size_t k = 0; k < t.f.size(); ++k) {
      double w = t.w[k];
      if (alt) {
        const double a = t.f[k];
        if (std::fabs(a) < 1 && std::fabs(a) <= std::max(1.110223024625157e-14 * std::fabs(p->f), 2.2250738585072018e-304))
          continue;
        w /= a;
      }
      const double* row = J.data() + k * static_cast<size_t>(n);
      for (int i = 0; i < n; ++i)
        for (int j = diag ? i : 0; j <= i; ++j) p->hess[diag ? i : zisub(i, j)] += w * row[i] * row[j];
    }
    for (int i = 0; i < (diag ? n : p->nn); ++i)
      if (!std::isfinite(p->hess[i])) return 1;
    if (s->serve_z && !diag && !done_z) s->to_z(p->hess);
    return 0;
  }

  // The optimizer's covariance step, noted as run (its matrices in the
  // utility file are then this fit's).
  static void covfn(NlpProblem* p, int mode) {
    auto* s = static_cast<Problem*>(p->user);
    const bool diag = p->rspec->hessform == 2;
    // After the run: the Hessian in the parameters' own terms, and the
    // covariance step in T's terms where they differ from the parameters'.
    s->serve_z = mode == 1 && !diag && p->f < 1e19 && s->final_curvature(p->x, p->f) && !s->fin.t.empty();
    znlpcma(p, mode);
    if (s->serve_z) s->from_z();
    s->serve_z = false;
    if (mode == 1) s->cov_done = true;
    // The report's t tests, printed after this step, take the divisor
    // the step used as their DF: RANCURV's DF in its place (VARDEF=N
    // divided COVARIANCE=3 and 4 by the observations used).
    if (mode == 1 && s->tdf > 0) p->rspec->covdiv = s->tdf;
  }
};

}  // namespace

bool RcvMemo::find(const double* x, double* f, double* g) const {
  const size_t bytes = static_cast<size_t>(n_) * sizeof(double);
  for (size_t k = kept_.size(); k-- > 0;)
    if (bytes == 0 || std::memcmp(kept_[k].x.data(), x, bytes) == 0) {
      *f = kept_[k].f;
      std::copy(kept_[k].g.begin(), kept_[k].g.end(), g);
      return true;
    }
  return false;
}

void RcvMemo::keep(const double* x, double f, const double* g) {
  // Enough for the units' and the Hessian's points at one x with the
  // technique's last trial points.
  const size_t most = 4 * static_cast<size_t>(n_) + 8;
  if (kept_.size() >= most) kept_.erase(kept_.begin());
  kept_.push_back(Entry{std::vector<double>(x, x + n_), std::vector<double>(g, g + n_), f});
}

void rcv_units(RcvLike& like, RcvModel& m, const double* x, const std::vector<double>& lower,
               const std::vector<double>& upper, bool differences, std::vector<double>* unit,
               std::vector<double>* curvature, RcvMemo* memo, std::vector<double>* columns) {
  const int n = m.nparm();
  unit->assign(static_cast<size_t>(n), 1.0);
  if (curvature != nullptr) curvature->assign(static_cast<size_t>(n), std::nan(""));
  if (columns != nullptr) columns->assign(static_cast<size_t>(n) * static_cast<size_t>(n), std::nan(""));
  const std::vector<double> eb = like.eb();
  const bool analytic = like.analytic() && !differences;
  std::vector<double> g0(static_cast<size_t>(std::max(n, 1))), g(g0.size());
  // The objective (with the gradient) at x + d e_j.
  auto at = [&](int j, double d, double* f, double* grad) {
    std::copy(x, x + n, m.parms());
    if (j >= 0) m.parms()[j] = x[j] + d;
    if (memo != nullptr && grad != nullptr && memo->find(m.parms(), f, grad)) return std::isfinite(*f);
    const bool ok = like.evaluate(f, grad);
    like.eb() = eb;
    if (ok && memo != nullptr && grad != nullptr) memo->keep(m.parms(), *f, grad);
    return ok && std::isfinite(*f);
  };
  double f0 = 0;
  const bool base = at(-1, 0, &f0, analytic ? g0.data() : nullptr);
  // The gradient at x, where the model forms one: a parameter at 0 has no
  // size of its own, and its first step (relative to 1) is capped so that
  // the objective changes by at most about one along it to first order. A
  // parameter written times a large factor is then not probed where its
  // model overflows (a note of the program) before its unit is found.
  const double rel = analytic ? 1e-4 : 1e-3;
  std::vector<double> slope;
  if (base && like.analytic()) {
    bool at_zero = false;
    for (int j = 0; j < n; ++j) at_zero = at_zero || x[j] == 0;
    if (at_zero && analytic) {
      slope = g0;
    } else if (at_zero) {
      std::vector<double> gx(g0.size());
      double fx = 0;
      std::copy(x, x + n, m.parms());
      if (like.evaluate(&fx, gx.data())) slope = gx;
      like.eb() = eb;
    }
  }
  for (int j = 0; j < n && base; ++j) {
    double size = x[j] != 0 ? std::fabs(x[j]) : 1.0, found = std::nan("");
    if (x[j] == 0 && !slope.empty()) {
      const double gj = std::fabs(slope[static_cast<size_t>(j)]);
      if (std::isfinite(gj) && gj * rel > 1) size = 1 / (gj * rel);
    }
    // A step relative to the parameter's own size, a hundred times longer
    // (at most thrice) while the difference is lost in the rounding of
    // what it differences (a parameter near 0 against its unit), a hundred
    // times shorter where the likelihood cannot be evaluated there; then
    // relative to the unit found, again while that unit is far from the
    // step (a parameter at 0 whose unit is far from 1: its first
    // differences are taken where the likelihood is far from quadratic).
    int longer = 0, shorter = 0, refined = 0;
    for (int tries = 0; tries < 12; ++tries) {
      const double h = rel * size;
      const bool up = lower.empty() || x[j] + 2 * h <= upper[static_cast<size_t>(j)];
      const bool down = lower.empty() || x[j] - 2 * h >= lower[static_cast<size_t>(j)];
      if (!up && !down) break;
      double f1 = 0, f2 = 0, diff = 0, scale = 0, d = 0, s = 0;
      bool ok = false;
      if (analytic) {
        s = up ? h : -h;
        ok = at(j, s, &f1, g.data());
        diff = g[static_cast<size_t>(j)] - g0[static_cast<size_t>(j)];
        scale = std::max(std::fabs(g[static_cast<size_t>(j)]), std::fabs(g0[static_cast<size_t>(j)]));
        d = diff / s;
      } else if (up && down) {
        ok = at(j, h, &f1, nullptr) && at(j, -h, &f2, nullptr);
        diff = f1 - 2 * f0 + f2;
        scale = std::fabs(f0);
        d = diff / (h * h);
      } else {
        s = up ? h : -h;
        ok = at(j, s, &f1, nullptr) && at(j, 2 * s, &f2, nullptr);
        diff = f2 - 2 * f1 + f0;
        scale = std::fabs(f0);
        d = diff / (h * h);
      }
      if (!ok || !std::isfinite(d)) {
        if (shorter >= 4) break;
        ++shorter;
        size /= 100;
        continue;
      }
      if (znegligible(diff, scale, 1e-13) && longer < 3 && refined == 0) {
        ++longer;
        size *= 100;
        continue;
      }
      found = d;
      if (analytic && columns != nullptr)
        for (int i = 0; i < n; ++i)
          (*columns)[static_cast<size_t>(j) * n + i] = (g[static_cast<size_t>(i)] - g0[static_cast<size_t>(i)]) / s;
      if (!(d > 0)) break;
      const double ratio = h * std::sqrt(d);
      // A parameter at 0 took its first step relative to 1, which depends
      // on its units: once more relative to the unit found, so that the
      // curvature (and the quasi-Newton techniques' first matrix made of
      // it) is the same in any units.
      if (refined >= 4 || (ratio <= 1e-2 && ratio >= 1e-7 && (x[j] != 0 || refined > 0))) break;
      ++refined;
      size = 1 / std::sqrt(d);
    }
    (*unit)[static_cast<size_t>(j)] = found > 0 ? 1 / std::sqrt(found) : (x[j] != 0 ? std::fabs(x[j]) : 1.0);
    if (curvature != nullptr) (*curvature)[static_cast<size_t>(j)] = found;
  }
  std::copy(x, x + n, m.parms());
}

bool rcv_gradient(RcvLike& like, RcvModel& m, double* g, const std::vector<double>& lower,
                  const std::vector<double>& upper, bool differences, int* evals, const double* unit) {
  const int n = m.nparm();
  if (like.analytic() && !differences) {
    double f = 0;
    return like.evaluate(&f, g);
  }
  std::vector<double> x(m.parms(), m.parms() + n), eb = like.eb();
  bool ok = true, have_f0 = false;
  double f0 = 0;
  auto value = [&](int j, double d, double* f) {
    if (evals != nullptr) ++*evals;
    std::copy(x.begin(), x.end(), m.parms());
    m.parms()[j] = x[static_cast<size_t>(j)] + d;
    const bool good = like.evaluate(f);
    like.eb() = eb;
    return good;
  };
  auto at = [&](int j, double d) {
    double f = 0;
    ok = value(j, d, &f) && ok;
    return f;
  };
  for (int j = 0; j < n && ok; ++j) {
    const double h = rcv_step(x.data(), j, 6.0554544523933395e-06, unit);
    int sd = difference_side(x.data(), j, 2 * h, lower, upper);
    if (sd == 0) {
      // Central, unless the likelihood ends within a step on one side (a
      // variance next to 0 without a bound): then one-sided into the other.
      double fp = 0, fm = 0;
      const bool up = value(j, h, &fp), down = value(j, -h, &fm);
      if (up && down) {
        g[j] = (fp - fm) / (2 * h);
        continue;
      }
      if (!up && !down) {
        ok = false;
        break;
      }
      sd = up ? 1 : -1;
    }
    // One-sided, of the same order: (-3 f(x) + 4 f(x + h) - f(x + 2h)) / 2h.
    if (!have_f0) {
      f0 = at(j, 0);
      have_f0 = true;
    }
    g[j] = sd * (-3 * f0 + 4 * at(j, sd * h) - at(j, 2 * sd * h)) / (2 * h);
  }
  std::copy(x.begin(), x.end(), m.parms());
  return ok;
}

bool rcv_hessian(RcvLike& like, RcvModel& m, const double* x, double f0, double* h,
                 const std::vector<double>& lower, const std::vector<double>& upper, bool diag,
                 const double* unit, const double* check, RcvMemo* memo, const double* dirs) {
  const int n = m.nparm();
  const std::vector<double> eb = like.eb();
  // Direction i: the parameter itself, or column i of dirs.
  auto dir = [&](int i) { return dirs + static_cast<size_t>(i) * static_cast<size_t>(n); };
  auto side = [&](int i, double hs) {
    if (dirs == nullptr) return difference_side(x, i, hs, lower, upper);
    if (lower.empty()) return 0;
    // A direction crosses a bound when any parameter it moves does.
    bool up = true, down = true;
    const double* d = dir(i);
    for (int k = 0; k < n; ++k) {
      const double lo = lower[static_cast<size_t>(k)], hi = upper[static_cast<size_t>(k)];
      up = up && x[k] + hs * d[k] <= hi && x[k] + hs * d[k] >= lo;
      down = down && x[k] - hs * d[k] <= hi && x[k] - hs * d[k] >= lo;
    }
    return up && down ? 0 : up ? 1 : down ? -1 : 0;
  };
  // The parameters at x moved by a along direction i and b along j.
  auto place = [&](int i, double a, int j, double b) {
    std::copy(x, x + n, m.parms());
    if (dirs == nullptr) {
      m.parms()[i] += a;
      m.parms()[j] += b;
      return;
    }
    const double *di = dir(i), *dj = dir(j);
    for (int k = 0; k < n; ++k) m.parms()[k] = x[k] + a * di[k] + b * dj[k];
  };
  // A direction's step: of its parameter's unit, or 1 in the directions'
  // own units.
  auto step_of = [&](int i, double eta) { return dirs == nullptr ? rcv_step(x, i, eta, unit) : eta; };
  if (like.analytic()) {
    // Differences of the analytic gradient, made symmetric.
    std::vector<double> full(static_cast<size_t>(n) * static_cast<size_t>(n)), gp(static_cast<size_t>(n)),
        gm(static_cast<size_t>(n)), g0, v(static_cast<size_t>(n));
    bool ok = true;
    // The gradient at x + d along direction i.
    auto grad_at = [&](int i, double d, std::vector<double>& g) {
      double f = 0;
      place(i, d, i, 0);
      if (memo != nullptr && memo->find(m.parms(), &f, g.data())) return true;
      const bool good = like.evaluate(&f, g.data());
      like.eb() = eb;
      if (good && memo != nullptr) memo->keep(m.parms(), f, g.data());
      return good;
    };
    // The gradient at x itself, formed once when a one-sided difference
    // needs it.
    auto center = [&] {
      if (!g0.empty()) return true;
      g0.assign(static_cast<size_t>(n), 0.0);
      return grad_at(0, 0.0, g0);
    };
    for (int i = 0; i < n && ok; ++i) {
      const double hs = step_of(i, 1e-4);
      const int sd = side(i, hs);
      double* row = &full[static_cast<size_t>(i * n)];
      if (sd == 0) {
        const bool up = grad_at(i, hs, gp), down = grad_at(i, -hs, gm);
        if (up && down) {
          for (int j = 0; j < n; ++j) row[j] = (gp[static_cast<size_t>(j)] - gm[static_cast<size_t>(j)]) / (2 * hs);
        } else {
          // The likelihood ends within a step on one side (a variance next
          // to 0 without a bound): one-sided into the other, of the same
          // order, (-3 g(x) + 4 g(x + h) - g(x + 2h)) / 2h.
          const double sg = up ? 1.0 : -1.0;
          std::vector<double>& g1 = up ? gp : gm;
          std::vector<double>& g2 = up ? gm : gp;
          ok = (up || down) && center() && grad_at(i, 2 * sg * hs, g2);
          for (int j = 0; j < n && ok; ++j)
            row[j] = sg * (-3 * g0[static_cast<size_t>(j)] + 4 * g1[static_cast<size_t>(j)] - g2[static_cast<size_t>(j)]) / (2 * hs);
        }
      } else {
        ok = center() && grad_at(i, sd * hs, gp);
        for (int j = 0; j < n && ok; ++j) row[j] = sd * (gp[static_cast<size_t>(j)] - g0[static_cast<size_t>(j)]) / hs;
      }
      if (dirs == nullptr || !ok) continue;
      // The gradient's change along direction i in the directions' terms.
      std::copy(row, row + n, v.begin());
      for (int j = 0; j < n; ++j) {
        const double* dj = dir(j);
        double t = 0;
        for (int k = 0; k < n; ++k) t += dj[k] * v[static_cast<size_t>(k)];
        row[j] = t;
      }
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        h[zisub(i, j)] = diag && j < i ? 0.0
                                       : 0.5 * (full[static_cast<size_t>(i * n + j)] + full[static_cast<size_t>(j * n + i)]);
    // A diagonal element that two differences of other steps do not give
    // alike is rounding: its parameter leaves the objective unchanged.
    for (int i = 0; i < n && check != nullptr && dirs == nullptr; ++i) {
      const double a = h[zisub(i, i)], b = check[i];
      if (!std::isfinite(b) || std::fabs(a - b) <= 0.1 * std::max(std::fabs(a), std::fabs(b))) continue;
      for (int j = 0; j < n; ++j) h[zisub(std::max(i, j), std::min(i, j))] = 0;
    }
    std::copy(x, x + n, m.parms());
    return ok;
  }
  std::vector<double> step(static_cast<size_t>(n)), f_step(2 * static_cast<size_t>(n));
  std::vector<int> sides(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    step[static_cast<size_t>(i)] = step_of(i, 1e-2);
    int& sd = sides[static_cast<size_t>(i)];
    sd = side(i, 2 * step[static_cast<size_t>(i)]);
    if (sd != 0) continue;
    // Central differences reach a step to either side (f there is kept for
    // them): where the likelihood ends within it on one side (a variance
    // next to 0 without a bound), one-sided ones into the other.
    for (const int d : {-1, 1}) {
      place(i, d * step[static_cast<size_t>(i)], i, 0);
      const bool good = like.evaluate(&f_step[static_cast<size_t>(2 * i + (d + 1) / 2)]);
      like.eb() = eb;
      if (!good) {
        sd = -d;
        break;
      }
    }
  }
  bool ok = true;
  if (diag) std::fill(h, h + static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  // f at x + a h_i along i and b h_j along j.
  auto at = [&](int i, double a, int j, double b) {
    if (a == 0 && b == 0) return f0;
    if (i == j && b == 0 && sides[static_cast<size_t>(i)] == 0 && (a == 1 || a == -1))
      return f_step[static_cast<size_t>(2 * i + (a > 0 ? 1 : 0))];
    place(i, a * step[static_cast<size_t>(i)], j, b * step[static_cast<size_t>(j)]);
    double f = 0;
    if (!like.evaluate(&f)) ok = false;
    like.eb() = eb;
    return f;
  };
  // The two points of direction i's difference at scale s, in steps.
  auto plus = [&](int i, double s) { return sides[static_cast<size_t>(i)] < 0 ? 0.0 : s; };
  auto minus = [&](int i, double s) { return sides[static_cast<size_t>(i)] > 0 ? 0.0 : -s; };
  for (int i = 0; i < n && ok; ++i)
    for (int j = diag ? i : 0; j <= i && ok; ++j) {
      const int si = sides[static_cast<size_t>(i)], sj = sides[static_cast<size_t>(j)];
      double d[2];
      for (int k = 0; k < 2; ++k) {
        const double s = k == 0 ? 1.0 : 0.5;
        if (i == j) {
          // One-sided: f(x + 2h) - 2 f(x + h) + f(x), or the same below.
          const double hi = s * step[static_cast<size_t>(i)];
          d[k] = si == 0 ? (at(i, s, i, 0) - 2 * f0 + at(i, -s, i, 0)) / (hi * hi)
                         : (at(i, 2 * si * s, i, 0) - 2 * at(i, si * s, i, 0) + f0) / (hi * hi);
        } else {
          const double ip = plus(i, s), im = minus(i, s), jp = plus(j, s), jm = minus(j, s);
          d[k] = (at(i, ip, j, jp) - at(i, ip, j, jm) - at(i, im, j, jp) + at(i, im, j, jm)) /
                 ((ip - im) * step[static_cast<size_t>(i)] * (jp - jm) * step[static_cast<size_t>(j)]);
        }
      }
      // Richardson: central differences err by O(h^2), one-sided ones by O(h).
      h[zisub(i, j)] = si == 0 && sj == 0 ? d[1] + (d[1] - d[0]) / 3 : 2 * d[1] - d[0];
    }
  std::copy(x, x + n, m.parms());
  return ok;
}

std::vector<int> rcv_active_bounds(const RcvOptions& o, const std::vector<double>& x) {
  std::vector<int> act;
  if (o.lower.empty()) return act;
  act.assign(x.size(), 0);
  constexpr double lceps = 1e-8;
  for (size_t i = 0; i < x.size(); ++i) {
    const double l = o.lower[i], u = o.upper[i];
    int& a = act[i];
    if (l == u) {
      a = 2;
      continue;
    }
    if (l > -kHuge) {
      const double w = (std::fabs(l) + 1) * lceps;
      if (x[i] - l < -w) a = 3;
      else if (std::fabs(x[i] - l) < w) a = 1;
    }
    if (u < kHuge) {
      const double w = (std::fabs(u) + 1) * lceps;
      if (u - x[i] < -w) a = 3;
      else if (std::fabs(u - x[i]) < w) a = -1;
    }
  }
  return act;
}

void rcv_options_clear(RcvOptions& o) {
  NlpProblem& p = o.set;
  const double m = qor_missing_value('.');
  p.miniter = -1;
  p.restartit = p.nlclim = p.maxiter = p.maxfunc = p.lcdeact = p.lcsingular = p.lceps = p.inhess = m;
  p.lsprecision = p.dampstep = p.instep = p.fdswitch = p.infstep = p.optcheck = p.singular = p.maxtime = m;
  p.cdigits = p.fdigits = p.absconv = p.absfconv = p.fconv = p.fconv2 = p.absgconv = p.gconv = p.gconv2 = m;
  p.absxconv = p.xconv = p.fsize = p.xsize = m;
  p.maxstep = m;
  p.maxstepit = 2147483647;
}

int rcv_options_settle(RcvOptions& o, int n, bool bounds) {
  NlpProblem& p = o.set;
  p.n = n;
  p.nn = n * (n + 1) / 2;
  p.bounds = bounds ? 1 : 0;
  // The mixed-model rules: QUANEW for small problems, FDIGITS three digits
  // below the machine's, MAXITER raised to MINITER with a note.
  return znlpopt(&p, 352, 1);
}

namespace {

// The settled option fields into a fit's problem record.
void copy_options(const NlpProblem& s, NlpProblem& p) {
  p.tech = s.tech, p.version = s.version, p.update = s.update, p.hescal = s.hescal;
  p.inhessflag = s.inhessflag, p.inhess = s.inhess, p.restartit = s.restartit;
  p.lceps = s.lceps, p.lcsingular = s.lcsingular, p.lcdeact = s.lcdeact, p.feasmode = s.feasmode;
  p.lis = s.lis, p.lsfn = s.lsfn, p.instep = s.instep, p.dampstep = s.dampstep, p.lsprecision = s.lsprecision;
  p.maxstep = s.maxstep, p.maxstepit = s.maxstepit, p.singular = s.singular, p.optcheck = s.optcheck;
  p.infstep = s.infstep, p.gradcheck = s.gradcheck, p.derlev = s.derlev, p.fdcode = s.fdcode;
  p.fdswitch = s.fdswitch, p.fdint = s.fdint, p.fdigits = s.fdigits, p.cdigits = s.cdigits;
  p.maxtime = s.maxtime, p.miniter = s.miniter, p.maxiter = s.maxiter, p.nlclim = s.nlclim;
  p.maxfunc = s.maxfunc, p.absconv = s.absconv, p.absfconv = s.absfconv, p.fconv = s.fconv;
  p.fconv2 = s.fconv2, p.absxconv = s.absxconv, p.xconv = s.xconv, p.absgconv = s.absgconv;
  p.gconv = s.gconv, p.gconv2 = s.gconv2, p.fsize = s.fsize, p.xsize = s.xsize;
}

}  // namespace

namespace {

// The empirical Bayes problem: f over the random effects, its value,
// gradient and Hessian from one evaluation, all three left in the record
// by the objective call (the ridged Newton-Raphson technique asks for the
// Hessian alone after it) and kept with their point, so that a gradient or
// Hessian call elsewhere evaluates again.
struct EbProblem : NlpStore {
  const RcvEbEval* eval;
  std::vector<double> at, g, h;
  bool have = false;

  EbProblem(int q, const RcvEbEval& e) : NlpStore(q), eval(&e), g(static_cast<size_t>(q)), h(static_cast<size_t>(q) * (q + 1) / 2) {
    p.user = this;
    p.objfn = &objfn;
    p.gradfn = &gradfn;
    p.hessfn = &hessfn;
    p.termfn = &znlptrm;
  }
  bool at_x(NlpProblem* q) {
    if (have && std::equal(at.begin(), at.end(), q->x)) return true;
    double f = 0;
    return evaluate(q, &f);
  }
  bool evaluate(NlpProblem* q, double* f) {
    at.assign(q->x, q->x + q->n);
    have = (*eval)(q->x, f, g.data(), h.data());
    return have;
  }
  static int objfn(NlpProblem* q) {
    auto* s = static_cast<EbProblem*>(q->user);
    ++q->nfcall;
    if (!s->evaluate(q, &q->f)) {
      q->f = kHuge;
      return 1;
    }
    std::copy(s->g.begin(), s->g.end(), q->grad);
    std::copy(s->h.begin(), s->h.end(), q->hess);
    return 0;
  }
  // The gradient (hess false) or the Hessian at the record's point.
  static int deliver(NlpProblem* q, bool hess) {
    auto* s = static_cast<EbProblem*>(q->user);
    ++(hess ? q->nhcall : q->ngcall);
    if (!s->at_x(q)) return 1;
    const std::vector<double>& v = hess ? s->h : s->g;
    std::copy(v.begin(), v.end(), hess ? q->hess : q->grad);
    return 0;
  }
  static int gradfn(NlpProblem* q) { return deliver(q, false); }
  static int hessfn(NlpProblem* q) { return deliver(q, true); }
};

// Whether GCONV holds at the problem's point: g'H^-1 g within GCONV times
// |f| (at least FSIZE), with the gradient and Hessian there. The ridged
// Newton-Raphson technique tests the reduction its last step predicted;
// at a mode the next step's reduction falls below the rounding of f and
// cannot be verified, so the technique ends with a failed step one step
// after the criterion holds at its point.
bool gconv_holds(EbProblem& e, NlpProblem* p) {
  const int q = p->n;
  double f = 0;
  if (!(*e.eval)(p->x, &f, e.g.data(), e.h.data())) return false;
  std::vector<double> h = e.h, s = e.g, work(static_cast<size_t>(q) + 1);
  if (znndsol(q, h.data(), work.data(), 1, s.data(), 1e-300) != 0) return false;
  double m = 0;
  for (int i = 0; i < q; ++i) m += e.g[static_cast<size_t>(i)] * s[static_cast<size_t>(i)];
  return m >= 0 && m <= p->gconv * std::max(std::fabs(f), p->fsize);
}

}  // namespace

bool rcv_eb_optimize(int q, double* u, double tol, const double* unit, const RcvEbEval& eval) {
  EbProblem e(q, eval);
  NlpProblem* p = &e.p;
  // The gradient criteria judge each element in its effect's unit (the
  // objective, a log density, has none).
  std::vector<double> gscale(unit, unit + q);
  gscale.push_back(1.0);
  RcvOptions o;
  rcv_options_clear(o);
  NlpProblem& s = o.set;
  s.tech = kNlpNrridg;
  s.hescal = 2;  // HESCAL=1
  s.absgconv = s.gconv = tol;
  s.n = q;
  s.nn = q * (q + 1) / 2;
  if (znlpopt(&s, 352, 1) != 0) return false;
  copy_options(s, *p);
  p->gscale = gscale.data();
  std::copy(u, u + q, e.x.begin());
  const int rc = znlpnrr(p);
  if (rc < 0 && !(rc == kNlpStepFailed && gconv_holds(e, p))) return false;
  // Where the objective's rounding hides its decrease, the technique stops
  // with the gradient still well above rounding (1e-8 for an objective of
  // order 1): Newton steps, which need no decrease, take the point to the
  // mode, so that derivatives formed there hold.
  std::vector<double> x(e.x.begin(), e.x.end()), g(static_cast<size_t>(q)), h(static_cast<size_t>(q) * (q + 1) / 2),
      work(static_cast<size_t>(q) + 1);
  for (int it = 0; it < 5; ++it) {
    double f = 0;
    if (!eval(x.data(), &f, g.data(), h.data())) break;
    if (znndsol(q, h.data(), work.data(), 1, g.data(), 1e-300) != 0) break;
    double big = 0;
    for (int j = 0; j < q; ++j)
      big = std::max(big, std::fabs(g[static_cast<size_t>(j)]) / (unit[j] + std::fabs(x[static_cast<size_t>(j)])));
    if (!(big < 1e-4) || !std::isfinite(big)) break;
    for (int j = 0; j < q; ++j) x[static_cast<size_t>(j)] -= g[static_cast<size_t>(j)];
    std::copy(x.begin(), x.end(), e.x.begin());
    if (big < tol) break;
  }
  std::copy(e.x.begin(), e.x.end(), u);
  return true;
}

namespace {

// A block of the covariance step's utility file: the matrix at byte
// position at (after its 40-byte header, into hdr when not null), the n
// diagonal elements (diag) spread onto a packed matrix, else the packed
// matrix itself.
std::vector<double> read_block(void* h, int32_t at, int n, bool diag, double* hdr) {
  const size_t nn = static_cast<size_t>(n) * (n + 1) / 2;
  double head[5];
  std::vector<double> a(diag ? static_cast<size_t>(n) : nn), out(nn, 0.0);
  if (xcpntd(h, at) != 0 || xcread(h, head, sizeof head) != 0 ||
      (!a.empty() && xcread(h, a.data(), static_cast<int>(a.size() * sizeof(double))) != 0))
    return {};
  if (hdr != nullptr) std::copy(head, head + 5, hdr);
  if (!diag) return a;
  for (int i = 0; i < n; ++i) out[static_cast<size_t>(zisub(i, i))] = a[static_cast<size_t>(i)];
  return out;
}

}  // namespace

RcvFit rcv_fit(const RcvOptions& o, RcvLike& like, RcvModel& m, double f0) {
  const int n = m.nparm();
  Problem pr(n);
  pr.like = &like;
  pr.model = &m;
  NlpProblem* p = &pr.p;
  if (!o.lower.empty()) p->bounds = 1;
  // The options as set-up settled them for this problem.
  copy_options(o.set, *p);
  pr.crit = o.crit;
  p->critcnt = &pr.crit;
  if (!o.lower.empty()) {
    std::copy(o.lower.begin(), o.lower.end(), pr.lower.begin());
    std::copy(o.upper.begin(), o.upper.end(), pr.upper.begin());
    p->bounds = 1;
  }
  std::copy(m.parms(), m.parms() + n, pr.x.begin());
  pr.names.assign(static_cast<size_t>(std::max(n, 1)), NlpParmName{});
  for (int i = 0; i < n && static_cast<size_t>(i) < o.names.size(); ++i) {
    NlpParmName& nm = pr.names[static_cast<size_t>(i)];
    const std::string& s = o.names[static_cast<size_t>(i)];
    nm.len = static_cast<int16_t>(std::min<size_t>(s.size(), sizeof nm.name));
    std::memset(nm.name, ' ', sizeof nm.name);
    std::memcpy(nm.name, s.data(), static_cast<size_t>(nm.len));
    p->parmnamelen = std::max<int32_t>(p->parmnamelen, nm.len);
  }
  p->parmnames = pr.names.data();
  p->otb = o.otb;
  // The optimizer's own report by the print options; without a print
  // level RANCURV's iteration history.
  if (o.print > 0) p->print = o.print;
  pr.own_history = o.print == 0 && o.otb != nullptr;
  pr.hist.name = "IterHistory";
  pr.hist.label = otbmsg(503, 110);
  pr.hist.path = "Zoru.RCV.IterHistory";
  pr.hist.objname = "NegLogLike";
  pr.hist.details = o.itdetails ? 1 : 0;
  pr.hist.gradset = 503;
  pr.hist.gradmsg = 104;
  pr.f_start = f0;
  pr.want_hess = o.hess;
  // The report: the print switches, and the covariance of the estimates,
  // always formed, from RANCURV's Hessian (only its diagonal with DIAHES)
  // by the optimizer's covariance step.
  NlpReportSpec& rs = pr.r;
  const bool sw[8] = {o.pnone, o.pall, o.pshort, o.psummary, o.phistory, o.pinit, o.peigval, o.pcov};
  for (int i = 0; i < 8; ++i) rs.prtswitch[i] = sw[i] ? 1 : 0;
  rs.prtstart = o.pinit ? 1 : 0;
  rs.prtcov = o.pcov ? 1 : 0;
  rs.prthess = o.phessian ? 1 : 0;
  rs.nodetsum = o.noeignum ? 1 : 0;
  // PEIGVAL: a singular Hessian's eigenvalues and linear dependencies.
  rs.prtlindep = o.peigval ? 1 : 0;
  rs.covtype = o.report.covtype, rs.sigsq = o.report.sigsq, rs.ginvmax = o.report.ginvmax;
  rs.covtol1 = o.report.covtol1, rs.covtol2 = o.report.covtol2, rs.covtol3 = o.report.covtol3;
  rs.covtol4 = o.report.covtol4, rs.covsc = o.report.covsc;
  rs.covnparm = qor_missing_value('.');
  std::memcpy(rs.vardef, "N       ", 8);
  pr.nobs = like.n_used();
  pr.tdf = o.tdf;
  rs.nobsp = &pr.nobs;
  // GCONV judges the objective's predicted decrease against the number of
  // subjects (of records without random effects), a unit of log
  // likelihood each, not against its value, which the response's units
  // shift by n ln c.
  p->fref = std::max(1.0, m.q() > 0 ? like.n_subjects_weighted() : like.n_used());
  rs.covreq = 1;
  rs.reqhess = p->derlev == 4 ? 1 : 4;
  rs.hessform = rs.crpjform = o.diahes ? 2 : 0;
  p->utilmode = o.diahes ? 2 : 0;
  // The optimizer opens its utility file at the first fit; the run keeps it.
  rs.utilfile = o.utilfile;
  // FD=, and METHOD=HARDY and FIRO by default: the gradient by the
  // optimizer's differences of the objective.
  pr.fd = p->fdcode % 10 != 0;
  if (pr.fd) p->gradfn = &Problem::fdgradfn;
  rs.objfn2 = &Problem::objfn;
  rs.gradfn2 = p->gradfn;
  rs.hessfn2 = &Problem::hessfn;
  rs.covfn = &Problem::covfn;
  // The covariance types made with the crossproduct of the terms'
  // gradients (COVARIANCE=1, 3, 4, 5, 6): the step asks for it and for its
  // alternative form.
  if (rs.covtype == 1 || (rs.covtype >= 3 && rs.covtype <= 6)) {
    rs.reqcrpj = 1;
    rs.crpjfn2 = &Problem::crpjfn;
  }
  // With a print level the report prints the Hessian and the covariance of
  // the estimates it formed (PHESSIAN, PCOV).
  rs.matfn = &znlppma;
  // The parameters' units at the start: the absolute gradient criteria
  // judge each gradient element in its parameter's unit (renewed where the
  // fit ends), and the quasi-Newton and double-dogleg techniques start
  // from the Hessian's diagonal (unless INHESSIAN says otherwise).
  std::vector<double> columns;
  {
    std::vector<double> u;
    rcv_units(like, m, pr.x.data(), pr.lower, pr.upper, pr.fd || !like.analytic(), &u, &pr.curvature, &pr.memo,
              &columns);
    pr.curvature_at = pr.x;
    pr.units.assign(static_cast<size_t>(n) + 1, 1.0);
    std::copy(u.begin(), u.end(), pr.units.begin());
    like.set_parm_units(u);
    p->gscale = pr.units.data();
    // The optimizer's difference steps follow the units alone.
    p->unitsteps = 1;
  }
  const std::vector<double> start_units = pr.units;
  // Parameters nearly collinear at the start (a covariate far from its
  // origin: an intercept and its slope, scaled eigenvalues of the Hessian
  // near 1e-8) make a problem no technique without the exact Hessian
  // solves: the conjugate gradients and the simplex stopped short, the
  // Newton techniques' Hessians by differences along each parameter lost
  // the collinear direction. Every technique then works along directions
  // in which the Hessian at the start is about the identity (an affine
  // change of the parameters; the optimizer maps each point, gradient and
  // result back, and reports in the parameters' own terms).
  if (p->tech != kNlpNone && f0 < 1e19 && pr.may_be_collinear(columns)) pr.find_basis(pr.x.data(), f0);
  const bool first_matrix = p->tech == kNlpQuanew || p->tech == kNlpQuanewDual || p->tech == kNlpDbldog;
  if (first_matrix && p->inhessflag <= 0 && qor_is_missing(p->inhess)) {
    p->inhessflag = 1;
    p->hessfn = &Problem::starthess;
  }
  RcvFit fit;
  znlptins();
  // GRADCHECK=: the start pass checks the analytic gradient.
  // A run may be followed by another from where it stopped (below): each
  // run's end report waits, and only the last run's is given, so that the
  // warnings of a run another one replaced do not stand for the fit.
  p->holdend = 1;
  bool held = false;
  auto run = [&](int derivcheck) {
    int c = znlpdrv(p, 1, 0, derivcheck, 0);
    held = c == 0;
    if (held) c = znlpdrv(p, 2, 0, 0, 0);
    return c;
  };
  int code = run(p->gradcheck != 0 ? 1 : 0);
  // A start where observations are impossible (an objective of 1e19 or
  // more) makes the relative criteria meaningless: a fit that "converged"
  // from there starts again where it stopped.
  for (double from = f0; p->tech != kNlpNone && code > 0 && from >= 1e19 && p->f < 1e19;) {
    from = p->f;
    code = run(0);
  }
  // Units found where the fit ended that differ from the start's by more
  // than tenfold (a variance whose curvature changed that much on the way)
  // made the gradient's difference steps and the first matrix those of
  // another point: a fit by differences runs once more from where it
  // stopped, in the units found there.
  if (p->tech != kNlpNone && code > 0 && pr.renewed && (pr.fd || !like.analytic())) {
    double change = 1;
    for (int i = 0; i < n; ++i) {
      const double a = start_units[static_cast<size_t>(i)], b = pr.units[static_cast<size_t>(i)];
      if (a > 0 && b > 0) change = std::max(change, std::max(a / b, b / a));
    }
    if (change > 10) {
      pr.renewed = false;
      code = run(0);
    }
  }
  p->holdend = 0;
  if (held) code = znlpdrv(p, 3, 0, 0, 0);
  // A fit that met a criterion still far from the maximum in the
  // estimates' own terms (termfn) is doubtful, with the optimizer's
  // warning.
  const double distance = p->tech != kNlpNone && code > 0 && p->f < 1e19 ? pr.distance_here() : std::nan("");
  if (code > 0 && distance > kFarFromMaximum && p->doubtful == 0) {
    p->doubtful = 1;
    xpmlog(549, 136);
  }
  znlphse(p);
  o.utilfile = rs.utilfile;
  if (p->tech == kNlpNone) {
    code = 1;
    fit.no_opt = true;
    p->f = f0;
  }
  fit.status = code;
  fit.exact = pr.exact && code == kNlpCallerStop;
  fit.doubtful = p->doubtful != 0;
  fit.iters = p->iters;
  fit.x.assign(pr.x.begin(), pr.x.begin() + n);
  std::copy(fit.x.begin(), fit.x.end(), m.parms());
  // Evaluated again (not from the memo), so that the random effects'
  // modes the output uses are those at the estimates; with analytic
  // derivatives the gradient comes with it.
  fit.grad.assign(static_cast<size_t>(n), 0.0);
  const bool with_grad = like.analytic() && !pr.fd;
  const bool evaluated = like.evaluate(&fit.f, with_grad ? fit.grad.data() : nullptr);
  if (!evaluated) {
    fit.status = std::min(fit.status, -3);
    fit.f = p->f;
  }
  // An out-of-range value makes its observation's log likelihood -1e20,
  // a constant with no slope: a start where every observation is out of
  // range has a zero gradient and would pass the gradient criteria. No
  // data set has a negative log likelihood near 1e19 otherwise.
  if (fit.status > 0 && !fit.no_opt && fit.f >= 1e19) {
    fit.impossible = true;
    fit.status = 0;
  }
  if (!with_grad || !evaluated) {
    fit.grad.assign(static_cast<size_t>(n), 0.0);
    rcv_gradient(like, m, fit.grad.data(), o.lower, o.upper, false, nullptr, pr.unit_ptr());
  }
  fit.active = rcv_active_bounds(o, fit.x);
  // The covariance step's matrices: the Hessian at the estimates, and
  // after a successful fit the covariance of the estimates with its
  // standard errors.
  fit.stderr_.assign(static_cast<size_t>(n), qor_missing_value());
  if (void* file = rs.utilfile; pr.cov_done && file != nullptr) {
    int32_t dir[20];
    if (xcpntd(file, 0) == 0 && xcread(file, dir, sizeof dir) == 0) {
      if (dir[0] >= 0) fit.hess = read_block(file, dir[0], n, rs.hessform == 2, nullptr);
      double det[5] = {};
      if (fit.status > 0 && dir[11] >= 0) fit.cov = read_block(file, dir[11], n, rs.covform == 2, det);
      if (!fit.cov.empty()) {
        std::copy(pr.se.begin(), pr.se.begin() + n, fit.stderr_.begin());
        fit.zero_pivots = static_cast<int>(det[4] + 0.5);
        fit.singular = std::max(0, fit.zero_pivots - p->nactb - p->nactc);
      }
    }
  }
  return fit;
}

}  // namespace qor::rancurv
