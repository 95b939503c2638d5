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

// The optimizer's arrays of one stage.
struct Work {
  std::vector<double> x, x0, grad, nwork, dir, fvec, xsave, chk, lsqw, hess, crpj, fwork, fdhf, fdhc, se, lower,
      upper, pgrad, nlcval, nlcjac, dethdr;
  std::vector<int16_t> fdconst;
  std::vector<int32_t> bstat, freeidx, ipvt;

  void bind(NlpProblem& p, int n, int q) {
    auto vec = [](std::vector<double>& v, size_t k) { v.assign(k > 0 ? k : 1, 0.0); };
    const size_t nn = static_cast<size_t>(n) * static_cast<size_t>(n + 1) / 2;
    const size_t un = static_cast<size_t>(n), uq = static_cast<size_t>(q);
    vec(x, un), vec(x0, un), vec(grad, un), vec(nwork, un), vec(dir, un), vec(fvec, uq), vec(xsave, un);
    vec(chk, un + 4), vec(lsqw, 3 * uq), vec(hess, nn), vec(crpj, nn), vec(fwork, std::max(2 * uq, uq + un) + 1);
    vec(fdhf, un), vec(fdhc, un), vec(se, un), vec(lower, un), vec(upper, un), vec(pgrad, un), vec(nlcval, 4);
    vec(nlcjac, 4 * un + 4), vec(dethdr, 10);
    fdconst.assign(un + 1, 0);
    bstat.assign(un + 1, 0);
    freeidx.assign(un + 1, 0);
    ipvt.assign(un + 1, 0);
    std::fill(lower.begin(), lower.end(), -kBig);
    std::fill(upper.begin(), upper.end(), kBig);
    p.x = x.data(), p.x0 = x0.data(), p.grad = grad.data(), p.nwork = nwork.data(), p.dir = dir.data();
    p.fvec = fvec.data(), p.xsave = xsave.data(), p.chkwork = chk.data(), p.lsqwork = lsqw.data();
    p.hess = hess.data(), p.crpj = crpj.data(), p.fwork = fwork.data(), p.fdhfwd = fdhf.data();
    p.fdhcen = fdhc.data(), p.stderr_ = se.data(), p.lower = lower.data(), p.upper = upper.data();
    p.pgrad = pgrad.data(), p.fdconst = fdconst.data(), p.bstat = bstat.data(), p.freeidx = freeidx.data();
    p.ipvt = ipvt.data(), p.nlcval = nlcval.data(), p.nlcjac = nlcjac.data(), p.dethdr = dethdr.data();
  }
};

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
  q.preset = lr.mode == 2 ? 1 : 0;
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
  // The crossproduct of the covariance step at the estimates, when there is one.
  const bool kept = n > 0 && run.info.size() == un * (un + 1) / 2 && run.info_x.size() == un &&
                    std::equal(run.info_x.begin(), run.info_x.end(), p.x);
  if (n == 0 || (!kept && !moment_jacobian(run))) return;
  std::vector<double> grad(un), info(un * (un + 1) / 2), ref(info.size()), sd(un), t(un);
  std::vector<char> status(un);
  if (kept)
    info = run.info;
  else
    fit_gradient(run, grad.data(), info.data());
  const int dependent = zcovlid(0, 0, n, 0.0, 1e-12, 1e-8, run.parm_names.data(), p.x, info.data(), ref.data(),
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
  run.fit.fd_jacobian = run.fdcode;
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
  const NlpProblem given = p;
  int result = 0;
  // The group's method: an LS-first method whose moment or weight matrix is
  // singular is estimated by ULS alone.
  const int option = run.method_group;
  int stage_method = option == kMethodLsgls || option == kMethodLsml || option == kMethodLswls ||
                             option == kMethodLsdwls
                         ? kMethodUls
                         : option;
  initial_tables(run);
  std::vector<double> start(run.xvec.begin(), run.xvec.begin() + n);
  if (n > 0) getncon(run, start.data());
  // The moments no parameter can change.
  std::copy(start.begin(), start.end(), run.xvec.begin());
  cosmiva(run);
  // The derivative mode: HESSALG=, else the sparse Jacobian over the
  // pattern when the pattern fills at most a quarter of the Jacobian.
  run.fit.deriv_mode = run.hessalg > 0 ? run.hessalg : 1;
  if (n > 0 && (run.hessalg == 0 || run.hessalg >= 11) && !run.fdcode) {
    std::copy(start.begin(), start.end(), run.xvec.begin());
    const bool pattern = jacobian_pattern(run);
    const double filled = static_cast<double>(run.fit.pattern_moment.size()) / (static_cast<double>(q) * n);
    if (pattern && run.pjacpat) xpmlog(kSet, 134, 100 * filled);
    if (!pattern) {
      run.fit.deriv_mode = run.hessalg >= 11 ? 1 : 5;
      xpmlog(kSet, 27, run.fit.deriv_mode);
    } else if (run.hessalg == 0 && filled <= 0.25) {
      run.fit.deriv_mode = 11;
      xpmlog(kSet, 28, 11);
    }
  }
  bool first = true;
  Work w;
  // Each stage counts afresh the iterations its criteria have held.
  NlpCritCounts counts{};
  for (;;) {
    run.method_in_use = stage_method;
    const std::string title = msg_text(285 + stage_method);
    if (run.print_on) {
      OtbArgument t[] = {otb_int(440, 2), otb_int(148, -1), otb_address(577, kOtbHandle, otbmsgs(kSet, 77, title.c_str()))};
      const int r = wobmth(run.otb_manager, nullptr, kOtbTitle, 3, t);
      if (r < 0) otb_failed(run, r);
    }
    // The problem record of the stage.
    void* otb = p.otb;
    p = given;
    p.otb = otb;
    counts = run.crit;
    p.critcnt = &counts;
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
    p.iterhook = outest ? &cosfoit : nullptr;
    run.nlp_report->outfn = outest ? &cosfoes : nullptr;
    run.nlp_report->matfn = &cosmatrices;
    p.parmnames = run.parm_names.data();
    p.print = run.print_level;
    w.bind(p, n, q);
    cov_request(run, p, w.se.data());
    limit_request(run, p, stage_method);
    std::copy(start.begin(), start.end(), w.x.begin());
    cosop23(run, p, w.lower.data(), w.upper.data());
    if (znlpopt(&p, kSet, 0) >= 2000) {
      run.raise(2000);
      xexit(run.rc, 0);
    }
    cosldc(run, p);
    int code = 0;
    bool failed = false;
    if (n > 0) {
      const int check = first && p.gradcheck != 0 && !run.fdcode ? 1 : 0;
      code = znlpdrv(&p, 1, 0, check, check != 0 && p.nlcon != 0 ? 1 : 0);
      if (code < 0) {
        if (code == -1) xpmlog(kSet, 434);
        failed = true;
      } else {
        code = znlpdrv(&p, 2, 0, 0, 0);
        failed = code >= -4 && code <= -1;
      }
      // A fit that failed or stopped short of convergence, or whose
      // convergence is doubtful, leaves results to be read with care: the step ends with
      // the warnings code. Doubtful is the optimizer's own judgement, a
      // gradient still large at the solution once it is projected off the
      // active bounds and linear constraints; it is formed afresh, since
      // the steps after the run (profiles, covariance) evaluate elsewhere.
      bool doubtful = failed || (p.tech != kNlpNone && code < 0);
      if (!doubtful && p.tech != kNlpNone && p.nlcon == 0 && cosgrad(&p) == 0)
        doubtful = nlp::act_gmax_final(&p) > 0.001;
      if (doubtful) xwarnrc();
      std::copy(w.x.begin(), w.x.end(), start.begin());
    }
    if (failed) {
      result = code;
    } else {
      // The model and the fit at the estimates.
      fit_at(run, start.data(), -1.0);
      identification_check(run, p);
      int df = run.df_work;
      const int active = p.nactc + p.nactb;
      if (active != 0) {
        xpmlog(kSet, 436, active);
        note_text(run, otbmsgs(kSet, 436, active));
        if (!run.noadjdf) {
          df += active;
          xpmlog(kSet, 439);
          note_text(run, otbmsg(kSet, 439));
        }
      }
      run.fit.df_model = df, run.fit.n_active = active;
      cosicrp(run, p);
      close_optimization();
      cosresi(run, start.data(), df, active);
      coscmat(run);
      cosnore(run);
      estimate_tables(run);
      cosplat(run);
      costeff(run);
      if (md.is_factor && (run.pestim || run.ds_outstat != nullptr)) cospfac(run);
      cosmodi(run);
    }
    if (stage_method == option || stage_method != kMethodUls) break;
    stage_method = option == kMethodLsgls ? kMethodGls
                   : option == kMethodLsml ? kMethodMl
                   : option == kMethodLswls ? kMethodWls
                                            : kMethodDwls;
    first = false;
  }
  std::copy(start.begin(), start.end(), run.xvec.begin());
  if (run.fit.prog_failures != 0) xpmlog(kSet, 438, run.fit.prog_failures);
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
