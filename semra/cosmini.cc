// The estimation of one BY group: the optimizer's arrays, its options and
// callbacks, one stage per method (the least-squares-first methods run an
// unweighted least-squares stage first), the optimizer's own tables, and
// the fit summary and the residuals of the stage.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/stmtrec.h"
#include "frame/wobmth.h"
#include "frame/zprlzm.h"
#include "nlp/znlp.h"
#include "nlp/znlpact.h"
#include "nlp/znlpt.h"
#include "semra/cosbase.h"
#include "semra/cosconst.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kBig = 1.7976931348623157e308;

// The blocks of a host pool, taken one after another; the pool goes with
// the owner.
struct PoolBlocks {
  HostPool pool;
  bool failed = false;
  // Creates the pool for `bytes` in all; false when the host has no room.
  bool create(double bytes) {
    pool.reset();
    failed = false;
    if (bytes > 2e9) return false;
    pool.pool = xmpoolc(static_cast<int>(bytes), 1024, 4096);
    return pool.pool != nullptr;
  }
  template <class T>
  T* take(size_t count) {
    if (failed || pool.pool == nullptr) return nullptr;
    void* b = pool.pool->alloc(pool.pool, std::max<size_t>(count, 1) * sizeof(T), 4096);
    if (b == nullptr) failed = true;
    return static_cast<T*>(b);
  }
};

// The optimizer's arrays of one stage, in a host pool of their own.
struct Work {
  PoolBlocks blocks;
  double *x = nullptr, *x0 = nullptr, *grad = nullptr, *nwork = nullptr, *dir = nullptr, *fvec = nullptr,
         *xsave = nullptr, *chk = nullptr, *lsqw = nullptr, *hess = nullptr, *crpj = nullptr, *fwork = nullptr,
         *fdhf = nullptr, *fdhc = nullptr, *se = nullptr, *lower = nullptr, *upper = nullptr, *pgrad = nullptr,
         *nlcval = nullptr, *nlcjac = nullptr, *dethdr = nullptr;
  int16_t* fdconst = nullptr;
  int32_t *bstat = nullptr, *freeidx = nullptr, *ipvt = nullptr;

  // Takes the arrays for n parameters and q functions and points the
  // problem record at them, and a block of `own` bytes for the storage the
  // technique and the constraints keep of their own: 0, -1 when the pool
  // cannot be made, -2 when memory is short for its blocks.
  int bind(NlpProblem& p, int n, int q, double own) {
    const size_t un = static_cast<size_t>(n), uq = static_cast<size_t>(q), nn = un * (un + 1) / 2;
    const size_t fw = std::max(2 * uq, uq + un) + 1;
    const double doubles = 12.0 * static_cast<double>(un) + static_cast<double>(uq) + static_cast<double>(un + 4) +
                           3.0 * static_cast<double>(uq) + 2.0 * static_cast<double>(nn) + static_cast<double>(fw) +
                           4 + static_cast<double>(4 * un + 4) + 10;
    const double bytes = 8 * doubles + 14.0 * static_cast<double>(un + 1) + own + 1024;
    if (!blocks.create(bytes)) return -1;
    auto vec = [&](size_t k) {
      double* v = blocks.take<double>(k);
      if (v != nullptr) std::fill(v, v + std::max<size_t>(k, 1), 0.0);
      return v;
    };
    x = vec(un), x0 = vec(un), grad = vec(un), nwork = vec(un), dir = vec(un), fvec = vec(uq), xsave = vec(un);
    chk = vec(un + 4), lsqw = vec(3 * uq), hess = vec(nn), crpj = vec(nn), fwork = vec(fw);
    fdhf = vec(un), fdhc = vec(un), se = vec(un), lower = vec(un), upper = vec(un), pgrad = vec(un), nlcval = vec(4);
    nlcjac = vec(4 * un + 4), dethdr = vec(10);
    fdconst = blocks.take<int16_t>(un + 1);
    bstat = blocks.take<int32_t>(un + 1);
    freeidx = blocks.take<int32_t>(un + 1);
    ipvt = blocks.take<int32_t>(un + 1);
    if (own > 0) blocks.take<char>(static_cast<size_t>(own));
    if (blocks.failed) return -2;
    std::fill(fdconst, fdconst + un + 1, int16_t{0});
    for (int32_t* v : {bstat, freeidx, ipvt}) std::fill(v, v + un + 1, 0);
    std::fill(lower, lower + std::max<size_t>(un, 1), -kBig);
    std::fill(upper, upper + std::max<size_t>(un, 1), kBig);
    p.x = x, p.x0 = x0, p.grad = grad, p.nwork = nwork, p.dir = dir;
    p.fvec = fvec, p.xsave = xsave, p.chkwork = chk, p.lsqwork = lsqw;
    p.hess = hess, p.crpj = crpj, p.fwork = fwork, p.fdhfwd = fdhf;
    p.fdhcen = fdhc, p.stderr_ = se, p.lower = lower, p.upper = upper;
    p.pgrad = pgrad, p.fdconst = fdconst, p.bstat = bstat, p.freeidx = freeidx;
    p.ipvt = ipvt, p.nlcval = nlcval, p.nlcjac = nlcjac, p.dethdr = dethdr;
    return 0;
  }
};

// The memory plan of a stage: the Jacobian block (every row in derivative
// modes 1 and 5, else one row and the crossproduct's work), the sparse
// Jacobian's rows, columns and values in modes 11 and 12, and the two
// factor blocks (rows of work), in one host pool; the derivatives find
// them in run.fit. 0, -1 when the pool cannot be made, -9 when memory is
// short for its blocks.
struct MemoryPlan {
  PoolBlocks blocks;
  SemraRun* run = nullptr;
  int make(SemraRun& r, int mode, int n, bool nonlinear) {
    run = &r;
    clear();
    const double q = static_cast<double>(r.n_moments), dn = n;
    const double P = nonlinear ? (dn + 1) * (dn + 2) / 2 : dn * (dn + 1) / 2;
    const double m = mode == 1 || mode == 5 ? std::max(P, dn * q) : std::max(P, q);
    const bool sparse = mode == 11 || mode == 12;
    const double nnz = sparse ? static_cast<double>(r.fit.pattern_moment.size()) : 0;
    const double factor = static_cast<double>(r.n) * static_cast<double>(std::max(r.model.ld_work, r.n));
    const double bytes = (mode > 0 ? 8 * m : 0) + 16 * nnz + 16 * factor;
    if (!blocks.create(bytes)) return -1;
    FitState& fs = r.fit;
    double* jac = mode > 0 ? blocks.take<double>(static_cast<size_t>(m)) : nullptr;
    int32_t* rows = sparse ? blocks.take<int32_t>(static_cast<size_t>(nnz)) : nullptr;
    int32_t* cols = sparse ? blocks.take<int32_t>(static_cast<size_t>(nnz)) : nullptr;
    double* values = sparse ? blocks.take<double>(static_cast<size_t>(nnz)) : nullptr;
    double* left = blocks.take<double>(static_cast<size_t>(2 * factor));
    if (blocks.failed) {
      blocks.pool.reset();
      return -9;
    }
    // The pattern's moments i(i+1)/2 + j as rows i and columns j.
    for (size_t e = 0; sparse && e < static_cast<size_t>(nnz); ++e) {
      const int64_t moment = r.fit.pattern_moment[e];
      int64_t i = static_cast<int64_t>((std::sqrt(8.0 * static_cast<double>(moment) + 1) - 1) / 2);
      while ((i + 1) * (i + 2) / 2 <= moment) ++i;
      while (i * (i + 1) / 2 > moment) --i;
      rows[e] = static_cast<int32_t>(i), cols[e] = static_cast<int32_t>(moment - i * (i + 1) / 2);
    }
    fs.jac_block = jac;
    fs.jac_block_len = mode > 0 ? static_cast<int64_t>(m) : 0;
    fs.sp_row = rows;
    fs.sp_col = cols;
    fs.sp_val = values;
    fs.sp_nnz = static_cast<int64_t>(nnz);
    fs.work_a = left;
    fs.work_b = left + static_cast<size_t>(factor);
    fs.work_len = static_cast<int64_t>(factor);
    return 0;
  }
  // The derivatives lose the blocks, and the pool goes.
  void clear() {
    if (run != nullptr) {
      FitState& fs = run->fit;
      fs.jac_block = fs.work_a = fs.work_b = fs.sp_val = nullptr;
      fs.sp_row = fs.sp_col = nullptr;
      fs.jac_block_len = fs.work_len = fs.sp_nnz = 0;
    }
    blocks.pool.reset();
  }
  ~MemoryPlan() { clear(); }
};

// The storage a stage's technique and its constraints keep beside the
// arrays of the problem record (Work): the technique's work vectors, the
// scales of the trust-region and Levenberg-Marquardt steps, the packed
// matrices beyond the two of the record, the active set's work and the
// linear and nonlinear constraint rows. Sized as the optimizer's work
// arrays of that technique, with N = n + 1 and the packed order P of N
// under nonlinear constraints; c bounds the number of constraints of every
// kind from above (two bounds a parameter).
double technique_bytes(SemraRun& run, const NlpProblem& given, int tech, int n) {
  const ConstraintStore* cs = run.cons.get();
  const bool nlc = given.nlcon != 0, lin = given.lincon != 0, bounds = given.bounds != 0;
  const double N = nlc ? n + 1.0 : n, P = N * (N + 1) / 2, pn = n * (n + 1.0) / 2;
  const double R = cs != nullptr ? cs->n_lin_rows : 0, z = cs != nullptr ? cs->n_lin_nonzeros : 0;
  const double sides = cs != nullptr ? cs->n_nlc_sides : 0;
  const double c = sides + R + (bounds ? 2.0 * n : 0) + 1, Nc = std::max(N, c);
  // The technique's own vectors.
  int update = given.update > 10 ? given.update - 10 : given.update;
  double t = 0;
  switch (tech) {
    case kNlpTrureg: t = 4 * N; break;
    case kNlpNewrap: t = 2 * N; break;
    case kNlpNrridg: t = 6 * N; break;
    case kNlpLevmar:
    case kNlpDbldog: t = 7 * N; break;
    case kNlpQuanew: t = N; break;
    case kNlpQuanewDual: t = nlc ? 3 * N + 2 * Nc + 4 * c + P : N; break;
    case kNlpCongra: t = update <= 1 ? 3 * N : N; break;
    default: t = 0;
  }
  double bytes = 8 * t;
  const bool scaled = tech == kNlpTrureg || tech == kNlpNewrap || tech == kNlpNrridg || tech == kNlpLevmar ||
                      tech == kNlpDbldog;
  if (scaled) bytes += 8 * N;
  // The record's two packed matrices are of order n: with nonlinear
  // constraints the technique's are of order n + 1.
  if (nlc) bytes += 2 * 8 * (P - pn);
  if (nlc) bytes += 8 * N;  // the constraints' gradient work
  if (lin || nlc) {
    // The active set: its work vectors, matrix and packed factor, the
    // constraint step, the index lists and the third packed matrix of the
    // techniques that keep one with constraints.
    bytes += 40 * N + 8 * N * N + 8 * P + 8 * N + 8 * (Nc + 1);
    if (tech == kNlpNone || tech == kNlpNrridg || tech == kNlpLevmar || tech == kNlpCongra) bytes += 8 * P;
  }
  if (R > 0) bytes += (cs->sparse ? 4 * R + 4 * z + 8 * z : 8 * N * R) + 8 * R;
  if (nlc) bytes += 4 * Nc + 8 * N + (8 * N + 8) * sides + (sizeof(NlpParmName) + 2 + 8) * sides;
  return bytes;
}

// The optimizer's call at every iteration (and at the start): the unit
// factors of its gradient criteria renewed at the current point (kept when
// they cannot be formed there), then the iteration's rows of OUTEST=.
int iteration_hook(NlpProblem* p) {
  SemraRun& run = *static_cast<SemraRun*>(p->user);
  if (p->gscale == run.unit_factors.data() && !run.unit_factors.empty()) {
    const ParameterUnits u = gradient_units(run, p->x);
    if (u.scale.size() == run.unit_factors.size() && u.judge.size() == run.judge_factors.size() &&
        u.newton.size() == run.judge_matrix.size()) {
      std::copy(u.scale.begin(), u.scale.end(), run.unit_factors.begin());
      std::copy(u.judge.begin(), u.judge.end(), run.judge_factors.begin());
      std::copy(u.newton.begin(), u.newton.end(), run.judge_matrix.begin());
      run.parm_units = u.size;
    }
  }
  return run.req_outest.handle != nullptr ? cosfoit(p) : 0;
}

// The units of a stage for the optimizer: its unit factors, the factors
// and the matrix of its absolute gradient criteria, each parameter's size.
void install_units(SemraRun& run, NlpProblem& p, ParameterUnits u) {
  run.unit_factors = std::move(u.scale);
  run.judge_factors = std::move(u.judge);
  run.judge_matrix = std::move(u.newton);
  run.parm_units = std::move(u.size);
  p.gscale = run.unit_factors.empty() ? nullptr : run.unit_factors.data();
  p.gjudge = run.judge_factors.empty() || p.gscale == nullptr ? nullptr : run.judge_factors.data();
  p.gjudgemat = run.judge_matrix.empty() || p.gjudge == nullptr ? nullptr : run.judge_matrix.data();
}

// The technique a stage runs: the one given, else the default for its
// number of parameters.
int stage_technique(const NlpProblem& p) {
  if (p.tech >= 1) return p.tech;
  if (p.n == 0) return kNlpNone;
  if (p.nlcon != 0) return kNlpQuanewDual;
  return p.n < 40 ? kNlpLevmar : p.n < 400 ? kNlpQuanewDual : kNlpCongra;
}

// The name of a technique in the notes of the memory fallback.
const char* technique_name(int tech) {
  switch (tech) {
    case kNlpTrureg: return "TRUREG";
    case kNlpNewrap: return "NEWRAP";
    case kNlpNrridg: return "NRRIDG";
    case kNlpLevmar: return "LEVMAR";
    case kNlpDbldog: return "DBLDOG";
    case kNlpQuanew:
    case kNlpQuanewDual: return "QUANEW";
    case kNlpCongra: return "CONGRA";
    default: return "NONE";
  }
}

// The fallback after memory ran short: the Jacobian one row at a time
// (modes 1 and 5 become 2 and 6, note 50) and conjugate gradients (note
// 440); false when there is none left (CONGRA or NONE already, or
// nonlinear constraints, which conjugate gradients cannot take: note 441).
bool memfail(int* tech, int* mode, bool nonlinear) {
  if (*tech == kNlpCongra || *tech == kNlpNone || nonlinear) {
    const char* name = technique_name(nonlinear ? *tech : kNlpCongra);
    xpmlog(kSet, 441, static_cast<int>(std::strlen(name)), name);
    return false;
  }
  if (*mode == 1 || *mode == 5) {
    const int to = *mode == 1 ? 2 : 6;
    xpmlog(kSet, 50, *mode, to);
    *mode = to;
  }
  const char* from = technique_name(*tech);
  const char* to = technique_name(kNlpCongra);
  xpmlog(kSet, 440, static_cast<int>(std::strlen(from)), from, static_cast<int>(std::strlen(to)), to);
  *tech = kNlpCongra;
  return true;
}

// The confidence-limit request of a stage: the PROFILE statements' limits
// of the likelihood-ratio statistic d F (d = N - 1, N under NOINT, or
// FFACTOR=) after a GLS, ML or WLS fit; OUTEST= receives the limits and
// the profiles.
void limit_request(SemraRun& run, NlpProblem& p, int stage_method) {
  const LimitRequest& lr = run.limits;
  PlcRequest& q = run.plc;
  q = PlcRequest{};
  const bool chi_square = stage_method == kMethodGls || stage_method == kMethodMl || stage_method == kMethodWls;
  if (lr.mode == 0 || p.n == 0 || !chi_square) return;
  const double d = run.nobs_used - (run.noint > 0 ? 0 : 1);
  if (d < 1) {
    xpmlog(kSet, 449, run.nobs_used);
    return;
  }
  q.mode = lr.mode;
  // The default request (CLPARM=) keeps its kind of limits: 1 profile
  // likelihood, 2 Wald, 3 both.
  q.preset = lr.mode == 2 ? std::clamp(lr.default_limits, 1, 3) : 0;
  // Room for the four default levels at least.
  run.plc_alpha.assign(std::max<size_t>(lr.alpha.size(), 4), 0.0);
  std::copy(lr.alpha.begin(), lr.alpha.end(), run.plc_alpha.begin());
  q.alpha = run.plc_alpha.data();
  q.nalpha = lr.n_alpha;
  run.plc_sel.assign(std::max<size_t>(lr.par.size(), 1), 0);
  std::copy(lr.par.begin(), lr.par.end(), run.plc_sel.begin());
  q.sel = run.plc_sel.data();
  q.nsel = lr.n_par >= p.n ? 0 : lr.n_par;
  q.print = lr.iter_print;
  q.scaleopt = 2;  // the threshold's scale is 1 ...
  q.factor = is_missing(lr.f_factor) ? d : lr.f_factor;  // ... of d F
  q.submaxit = lr.max_iter;
  q.capfac = missing();
  const bool outest = run.req_outest.handle != nullptr;
  q.finalfn = outest ? &cosplim : nullptr;
  q.pointhook = outest ? 1 : 0;
  run.nlp_report->clreq = &q;
}

// The rank of the information matrix at the estimates: parameters that
// depend linearly on the others (the model is not identified) are named.
void identification_check(SemraRun& run, NlpProblem& p) {
  const int n = run.model.n_par_model;
  const size_t un = static_cast<size_t>(n);
  // ULS weighs the moments in their squared units: its crossproduct is
  // near singular wherever the variables' scales differ widely, though
  // the rank of the Jacobian does not depend on them. Its rows are taken
  // in units of their own moments, sqrt(s_ii s_jj), instead.
  const bool uls = run.method_in_use == kMethodUls;
  // The crossproduct of the covariance step at the estimates, when there is one.
  const bool kept = !uls && n > 0 && run.info.size() == un * (un + 1) / 2 && run.info_x.size() == un &&
                    std::equal(run.info_x.begin(), run.info_x.end(), p.x);
  if (n == 0 || (!kept && !moment_jacobian(run))) return;
  std::vector<double> grad(un), info(un * (un + 1) / 2), ref(info.size()), sd(un), t(un);
  std::vector<char> status(un);
  if (kept) {
    info = run.info;
  } else if (uls) {
    const size_t q = static_cast<size_t>(run.n_moments);
    std::vector<double> w(q, 0.0);
    for (int i = 0, m = 0; i < run.n; ++i)
      for (int j = 0; j <= i; ++j, ++m) {
        const double s = run.raw_moments[static_cast<size_t>(i) * (i + 3) / 2] * run.raw_moments[static_cast<size_t>(j) * (j + 3) / 2];
        if (s > 0 && !(run.nodiag && i == j)) w[static_cast<size_t>(m)] = (i == j ? 1.0 : 2.0) / s;
      }
    const std::vector<double>& jac = run.fit.jac;
    for (size_t k = 0; k < un; ++k)
      for (size_t l = 0; l <= k; ++l) {
        double v = 0;
        for (size_t m = 0; m < q; ++m) v += jac[k * q + m] * w[m] * jac[l * q + m];
        info[k * (k + 1) / 2 + l] = v;
      }
  } else {
    fit_gradient(run, grad.data(), info.data());
  }
  // Each pivot is tested relative to its own diagonal element (the matrix
  // scaled to a unit diagonal), not to the largest one, which the units of
  // the parameters decide.
  const int dependent = zcovlid(0, 0, n, 0.0, 0.0, 1e-8, run.parm_names.data(), p.x, info.data(), ref.data(),
                                sd.data(), t.data(), status.data(), nullptr);
  if (dependent == 0) return;
  xpmlog(kSet, 55, dependent);
  note_text(run, otbmsgs(kSet, 55, dependent));
  for (int k = 0; k < n; ++k)
    if (status[static_cast<size_t>(k)] == '0') {
      const std::string name = parm_text(run.parm_names[static_cast<size_t>(k)]);
      xpmlog(549, 204, static_cast<int>(name.size()), name.data());
      note_text(run, otbmsgs(549, 204, static_cast<int>(name.size()), name.data()));
    }
}

}  // namespace

int cosmini(SemraRun& run) {
  NlpProblem& p = *run.nlp;
  SemraModel& md = run.model;
  const int n = md.n_par_model;
  const int q = static_cast<int>(run.n_moments);
  run.fit.prog_failures = 0;
  run.fit.last_ok = false;  // new moments
  // No degrees of freedom of an earlier group survive a fit that stops early.
  run.fit.df_model = run.fit.n_active = missing();
  run.std_err.assign(run.xvec.size(), missing());
  // The output group of the optimization: the initial estimates and the
  // optimizer's tables up to the results of the first stage that reaches
  // them.
  int group_result = 0;
  if (run.group_optimization == nullptr)
    run.group_optimization = open_result_group(run, "Optimization", 740, &group_result);
  if (group_result < 0) xprrlog(0, group_result);
  auto close_optimization = [&run]() {
    release_object(run.group_optimization);
    run.group_optimization = nullptr;
  };
  // The optimizer's own output manager.
  void* root = nullptr;
  xobinit(&root, 0);
  {
    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7), otb_address(144, kOtbObject, nullptr),
                        otb_int(383, 549)};
    const int r = wobmth(root, nullptr, kOtbCreate, 4, mk);
    if (r < 0) xexit(r, 0);
    p.otb = mk[2].value.address;
  }
  znlptins();
  // The options as given, for every stage.
  p.gscale = nullptr, p.gjudge = nullptr, p.gjudgemat = nullptr;
  const NlpProblem given = p;
  // NLINCON constraints on a model without free parameters: nothing can
  // meet them, and no technique takes them (the optimizer is not run).
  if (n == 0 && given.nlcon != 0) {
    xpmlog(kSet, 462);
    run.raise(2000);
    xexit(run.rc, 0);
  }
  int result = 0;
  // The method of the group: the LS-first methods lose their second stage
  // when the moment step could not form its weights.
  const int option = run.method_group;
  int stage_method = option == kMethodLsgls || option == kMethodLsml || option == kMethodLswls ||
                             option == kMethodLsdwls
                         ? kMethodUls
                         : option;
  // The constraints, and the start values INEST= gives, before the tables
  // of the start show them.
  std::vector<double> start(run.xvec.begin(), run.xvec.begin() + n);
  if (n > 0) getncon(run, start.data());
  std::copy(start.begin(), start.end(), run.xvec.begin());
  if (n > 0 && run.inest_given) {
    // The parameters the statements compute follow from the new values;
    // the model's elements take them all.
    if (run.prog_stmts) cosresv(run, start.data(), nullptr, false);
    for (int e = 0; e < md.n_elem; ++e) {
      const int k = std::abs(md.elem_par[static_cast<size_t>(e)]);
      if (k > 0 && k <= static_cast<int>(run.xvec.size()))
        md.elem_value[static_cast<size_t>(e)] = run.xvec[static_cast<size_t>(k - 1)];
    }
  }
  initial_tables(run);
  // The inverse work area before the memory of the stages, in its sparse
  // form when that pays.
  inverse_area(run);
  if (md.inv_len > 0) cosimsp(run);
  // The moments no parameter can change.
  cosmiva(run);
  // The Jacobian pattern, unless HESSALG= asks for a dense mode; where it
  // cannot be formed, the dense analytic rows (HESSALG=11) or differences.
  if (n > 0 && (run.hessalg == 0 || run.hessalg > 10)) {
    std::copy(start.begin(), start.end(), run.xvec.begin());
    if (cosjamv(run) != 0) {
      run.hessalg = run.hessalg == 11 ? 1 : 5;
      xpmlog(kSet, 27, run.hessalg);
    }
  }
  bool first = true, fit_failed = false, estimated = false, out_of_memory = false;
  // The iteration count of the run's last optimization.
  double last_iterations = given.iters;
  Work w;
  MemoryPlan plan;
  // Each stage counts afresh the iterations its criteria have held.
  NlpCritCounts counts{};
  for (;;) {
    run.method_in_use = stage_method;
    // The derivative mode of the stage: HESSALG=, else the rows one at a
    // time unless the last optimization made two iterations or more, and
    // the sparse rows when the pattern fills at most a quarter of the
    // Jacobian.
    int mode = 0;
    if (n > 0) {
      mode = run.hessalg;
      if (mode == 0) {
        mode = last_iterations < 2 ? 2 : 1;
        const double filled =
            static_cast<double>(run.fit.pattern_moment.size()) / (static_cast<double>(q) * static_cast<double>(n));
        if (!run.fit.pattern_end.empty() && filled <= 0.25) {
          mode = 11;
          xpmlog(kSet, 28, 11);
        }
      }
    }
    // The problem record of the stage, and its memory, with the fallback
    // when that is short.
    void* otb = p.otb;
    p = given;
    p.otb = otb;
    counts = run.crit;
    p.critcnt = &counts;
    int tech = stage_technique(given);
    bool memory = false;
    for (;;) {
      memory_note(run, xmpools());
      int failure = plan.make(run, mode, n, given.nlcon != 0) < 0 ? -3 : 0;
      if (failure == 0 && w.bind(p, n, q, technique_bytes(run, given, tech, n)) < 0) failure = -2;
      if (failure == 0) {
        memory = true;
        break;
      }
      // The blocks of the failed attempt go before the retry.
      plan.clear();
      w.blocks.pool.reset();
      if (!memfail(&tech, &mode, given.nlcon != 0)) {
        run.raise(kExitWorkArea);
        result = failure;
        break;
      }
    }
    if (!memory) {
      out_of_memory = true;
      break;
    }
    run.fit.deriv_mode = mode;
    p.tech = tech;
    const std::string title = msg_text(285 + stage_method);
    if (run.print_on) {
      OtbArgument t[] = {otb_int(440, 2), otb_int(148, -1), otb_address(577, kOtbHandle, otbmsgs(kSet, 77, title.c_str()))};
      const int r = wobmth(run.otb_manager, nullptr, kOtbTitle, 3, t);
      if (r < 0) otb_failed(run, r);
      // The optimizer's history starts on a page of its own.
      if (run.r_phistory && tech != kNlpNone) {
        const int b = wobmth(run.otb_manager, nullptr, kOtbSection, 0, nullptr);
        if (b < 0) otb_failed(run, b);
      }
    }
    p.n = n;
    p.nn = n * (n + 1) / 2;
    p.nfun = q;
    p.lsq = 1;
    p.onefun = 0;
    p.user = &run;
    p.rspec = run.nlp_report;
    p.objfn = &cosfunc;
    p.gradfn = &cosgrad;
    p.hessfn = &coscrpj;
    // The optimizer's matrices, printed or handed to the rows of OUTEST=
    // when it is open.
    const bool outest = run.req_outest.handle != nullptr;
    p.iterhook = &iteration_hook;
    run.nlp_report->outfn = outest ? &cosfoes : nullptr;
    run.nlp_report->matfn = &cosmatrices;
    p.parmnames = run.parm_names.data();
    // The functions are the distinct moments, named as the tables of the
    // moments name them (the rows of the Jacobian, the function values).
    run.moment_names.clear();
    for (const NameEntry& e : moment_labels(run)) {
      NlpParmName f{};
      std::memcpy(f.name, e.name, sizeof f.name);
      f.len = static_cast<int16_t>(field_text(f.name, e.len).size());
      run.moment_names.push_back(f);
    }
    p.funnames = run.moment_names.data();
    p.print = run.print_level;
    cov_request(run, p, w.se);
    limit_request(run, p, stage_method);
    std::copy(start.begin(), start.end(), w.x);
    cosop23(run, p, w.lower, w.upper);
    // A nonlinear constraint that no parameter changes and that does not
    // hold: no estimate can meet it, as with a model without parameters.
    if (first && n > 0 && p.nlcon != 0 && nlc_unmeetable(run, start.data()) > 0) {
      run.raise(2000);
      xexit(run.rc, 0);
    }
    // The absolute gradient criteria in units of the parameters' own size,
    // so that the data's units of measurement do not decide when the fit
    // has converged; each iteration renews them (iteration_hook).
    install_units(run, p, n > 0 ? gradient_units(run, start.data()) : ParameterUnits{});
    if (znlpopt(&p, kSet, 0) >= 2000) {
      run.raise(2000);
      xexit(run.rc, 0);
    }
    hessian_source(run, p);
    cosldc(run, p);
    // ULS from the minimum over the parameters that fit a diagonal moment
    // alone; the units of the stage at that start.
    if (uls_profiled_start(run, p)) {
      ParameterUnits u = gradient_units(run, p.x);
      if (u.scale.size() == run.unit_factors.size()) install_units(run, p, std::move(u));
    }
    if (n > 50 && (p.tech == kNlpTrureg || p.tech == kNlpNewrap || p.tech == kNlpNrridg || p.tech == kNlpLevmar))
      xpmlog(kSet, 435);
    int code = 0;
    bool failed = false;
    if (n > 0) {
      const int check = first && p.gradcheck != 0 && !run.fdcode ? 1 : 0;
      run.fit.start_failure.clear();
      code = znlpdrv(&p, 1, 0, check, check != 0 && p.nlcon != 0 ? 1 : 0);
      if (code < 0) {
        if (code == -1) {
          // Why the fit function failed at the start the optimizer gave up.
          for (const auto& [number, name] : run.fit.start_failure) {
            if (name.empty()) {
              xpmlog(kSet, number);
              note_text(run, otbmsg(kSet, number));
            } else {
              xpmlog(kSet, number, static_cast<int>(name.size()), name.data());
              note_text(run, otbmsgs(kSet, number, static_cast<int>(name.size()), name.data()));
            }
          }
          xpmlog(kSet, 434);
        }
        failed = true;
      } else {
        code = znlpdrv(&p, 2, 0, 0, 0);
        failed = code >= -4 && code <= -1;
        // PTIME: the time the technique took, in the log and, while the
        // optimizer prints, in the listing.
        if (run.r_ptime) {
          xpmlog(kSet, 496, p.time);
          if (p.print != 0.0) note_text(run, otbmsgs(kSet, 496, p.time));
        }
      }
      // A fit that failed, stopped short of convergence (a limit, a step
      // that could not reduce the fit function) or whose convergence is
      // doubtful (the optimizer's warning of a gradient still large at the
      // solution) leaves results to be read with care: the step ends with
      // the warnings code, and a WARNING says why.
      if (failed) {
        xpmlog(kSet, 495, code);
        xwarnrc();
      } else if (p.tech != kNlpNone && (code == -8 || code == -9)) {
        // A limit stopped the iterations: which one, and its value.
        const bool time = code == -9, iterations = !time && p.iters >= p.maxiter;
        const char* option = time ? "MAXTIME" : iterations ? "MAXITER" : "MAXFUNC";
        xpmlog(kSet, 497, static_cast<int>(std::strlen(option)), option,
               time ? p.maxtime : iterations ? p.maxiter : p.maxfunc);
        xwarnrc();
      } else if (p.tech != kNlpNone && code < 0) {
        xpmlog(kSet, 494, code);
        xwarnrc();
      } else if (p.doubtful != 0) {
        xwarnrc();
      }
      last_iterations = p.iters;
      std::copy(w.x, w.x + n, start.begin());
    }
    if (failed) {
      // No results for a stage that failed, and no estimate tables for the
      // stages after it.
      result = code;
      fit_failed = true;
    } else {
      result = 0;
      estimated = true;
      // The model and the fit at the estimates.
      fit_at(run, start.data(), -1.0);
      identification_check(run, p);
      int df = run.df_work;
      // Each active bound and active linear constraint holds a parameter
      // (or a linear combination of them) where it is: one degree of
      // freedom more, unless NOADJDF. An active nonlinear constraint does
      // not count.
      const int active = p.nactb + p.nactc - p.nactnl;
      if (active != 0) {
        xpmlog(kSet, 436, active);
        note_text(run, otbmsgs(kSet, 436, active));
      }
      if (active != 0 && !run.noadjdf) {
        df += active;
        xpmlog(kSet, 439, active);
        note_text(run, otbmsgs(kSet, 439, active));
      }
      run.fit.df_model = df, run.fit.n_active = active;
      cosicrp(run, p);
      close_optimization();
      cosresi(run, start.data(), df, active);
      plan.clear();
      coscmat(run);
      cosnore(run);
      if (!fit_failed) {
        estimate_tables(run);
        cosplat(run);
        costeff(run);
        if (md.is_factor && (run.pestim || run.ds_outstat != nullptr)) cospfac(run);
        close_supplementary(run);
      }
      cosmodi(run);
    }
    plan.clear();
    if (stage_method == option || stage_method != kMethodUls) break;
    stage_method = option == kMethodLsgls ? kMethodGls
                   : option == kMethodLsml ? kMethodMl
                   : option == kMethodLswls ? kMethodWls
                                            : kMethodDwls;
    first = false;
  }
  std::copy(start.begin(), start.end(), run.xvec.begin());
  if (run.fit.prog_failures != 0) xpmlog(kSet, 438, run.fit.prog_failures);
  // A group that no stage could estimate has analysed nothing (memory
  // that ran short has said so already).
  // A group that no stage could estimate is set aside (memory that ran
  // short has said so already); the others are kept.
  if (n > 0 && !estimated && result != 0 && !out_of_memory) {
    xpmlog(kSet, 433);
    ++run.groups_unestimated;
  } else {
    ++run.groups_estimated;
  }
  // The record outlives this call: nothing may point into the stage's arrays.
  void* otb = p.otb;
  p = given;
  p.otb = nullptr;
  if (otb != nullptr) {
    const ObjectClass* cls = *static_cast<const ObjectClass* const*>(otb);
    if (cls != nullptr && cls->release != nullptr) cls->release->release(otb, cls->release_data, 4, 0, nullptr);
  }
  zmsgsav(0, 0, nullptr, 0);
  close_optimization();
  return result;
}

}  // namespace qor::semra
