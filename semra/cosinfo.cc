// The information matrix of the estimation method at the estimates, the
// covariance of the estimates and their standard errors, and the check of
// the central model matrices for definiteness.
//
// The optimizer forms the covariance of the estimates after its run from
// the crossproduct Jacobian J'WJ (or, under COVARIANCE=H of NLOPTIONS, the
// Hessian of the fit function by differences of its analytic gradient, as
// FDHESSIAN= asks), scaled by CFACTOR= or by default by 2/d (ULS, GLS, ML) or 1/d
// (WLS, DWLS; their Hessian takes 2/d too), d = N - 1 (N under NOINT). J'WJ is tr(W D_k W D_l) for the
// trace forms and D_k' V^-1 D_l for WLS and DWLS, so that the inverse
// scaled this way is the asymptotic covariance of every method. Afterwards
// the information matrix is kept with its (generalized) inverse for the
// steps that read it, and the parameters the programming statements
// compute get standard errors by the delta method.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/stmtrec.h"
#include "frame/wobmth.h"
#include "nlp/znlp.h"
#include "numeric/zududec.h"
#include "semra/cosjac.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kTinyNormal = 2.2250738585072014e-308;

inline size_t pk(int i, int j) {
  const int a = std::max(i, j), b = std::min(i, j);
  return static_cast<size_t>(a) * static_cast<size_t>(a + 1) / 2 + static_cast<size_t>(b);
}

bool weighted_method(int m) { return m == kMethodWls || m == kMethodDwls; }

// The crossproduct Jacobian of the covariance step: the optimizer's
// crossproduct, whose WLS and DWLS form is the second derivative of
// r' V^-1 r (twice D' V^-1 D), brought to D' V^-1 D.
// It is kept, with the gradient and the point, for the information step
// after the run.
int info_crossproduct(NlpProblem* p) {
  const int r = coscrpj(p);
  SemraRun& run = *static_cast<SemraRun*>(p->user);
  if (r == 0 && weighted_method(run.method_in_use))
    for (int k = 0; k < p->nn; ++k) p->hess[k] *= 0.5;
  run.info.clear();
  if (r == 0) {
    run.info.assign(p->hess, p->hess + p->nn);
    run.info_grad.assign(p->grad, p->grad + p->n);
    run.info_x.assign(p->x, p->x + p->n);
    run.info_resid = run.fit.dfds;
  }
  return r;
}

// The optimizer's Jacobian of its functions (PJACOBI): the derivatives of
// the moments at the point, weighted as the information weighs them (the
// rows OUTJAC writes), handed to the optimizer's store column by column.
int moment_columns(NlpProblem* p) {
  SemraRun& run = *static_cast<SemraRun*>(p->user);
  if (fit_at(run, p->x, p->phase) != 0 || !moment_jacobian(run)) return 1;
  std::vector<double> u;
  weighted_jacobian(run, u);
  const size_t q = static_cast<size_t>(run.n_moments);
  for (int k = 0; k < p->n; ++k) znlpjwt(p, 1, k, 1, u.data() + static_cast<size_t>(k) * q);
  return 0;
}

// Every parameter's value after the programming statements ran at the
// values in run.xvec (the dependent ones computed); *ok false when they
// failed.
std::vector<double> dependent_values(SemraRun& run, bool* ok) {
  std::vector<double> sigma;
  *ok = cosimpl(run, sigma);
  return run.xvec;
}

// The gradients of the dependent parameters with respect to the independent
// ones by central differences of the programming statements: row d - 1 of
// the result (n values) for dependent parameter d.
bool dependent_gradients(SemraRun& run, std::vector<double>& grads) {
  const int n = run.model.n_par_model, all = static_cast<int>(run.xvec.size());
  const size_t un = static_cast<size_t>(n);
  grads.assign(static_cast<size_t>(all) * un, 0.0);
  bool ok = true;
  for (int k = 0; k < n && ok; ++k) {
    double& x = run.xvec[static_cast<size_t>(k)];
    const double x0 = x, step = 6.055454e-06 * std::max(1.0, std::fabs(x0));
    x = x0 + step;
    bool a = false, b = false;
    const std::vector<double> up = dependent_values(run, &a);
    x = x0 - step;
    const std::vector<double> down = dependent_values(run, &b);
    x = x0;
    ok = a && b;
    for (int d = n; ok && d < all; ++d)
      grads[static_cast<size_t>(d) * un + static_cast<size_t>(k)] =
          (up[static_cast<size_t>(d)] - down[static_cast<size_t>(d)]) / (2 * step);
  }
  bool back = false;
  dependent_values(run, &back);
  return ok && back;
}

// The covariance of the estimates the optimizer stored (packed, n(n+1)/2),
// or empty when it stored none.
std::vector<double> stored_covariance(SemraRun& run, int n) {
  NlpReportSpec& R = *run.nlp_report;
  std::vector<double> c;
  if (R.utilfile == nullptr) return c;
  int32_t at = -1;
  if (xcpoint(R.utilfile, 44) < 0 || xcread(R.utilfile, &at, 4) < 0 || at < 0) return c;
  const size_t un = static_cast<size_t>(n);
  std::vector<double> stored(R.covform == 2 ? un : un * (un + 1) / 2);
  if (xcpoint(R.utilfile, at + 40) < 0 ||
      xcread(R.utilfile, stored.data(), static_cast<int>(8 * stored.size())) < 0) {
    xprrlog(0, -1);
    xexit(1020, 0);
  }
  if (R.covform != 2) return stored;
  c.assign(un * (un + 1) / 2, 0.0);
  for (int i = 0; i < n; ++i) c[pk(i, i)] = stored[static_cast<size_t>(i)];
  return c;
}

// The standard errors of the dependent parameters by the delta method,
// g' C g with g the gradient of the parameter and C the covariance of the
// estimates; missing where the variance is negative or no covariance exists.
void dependent_errors(SemraRun& run, int n) {
  const SemraModel& md = run.model;
  const int all = static_cast<int>(run.std_err.size());
  if (all <= n) return;
  const std::vector<double> c = stored_covariance(run, n);
  std::vector<double> grads;
  if (c.empty() || !dependent_gradients(run, grads)) return;
  const size_t un = static_cast<size_t>(n);
  for (int e = 0; e < md.n_elem; ++e) {
    const int d = -md.elem_par[static_cast<size_t>(e)];
    if (d <= n || d > all) continue;
    const double* g = grads.data() + static_cast<size_t>(d - 1) * un;
    double v = 0;
    for (int i = 0; i < n; ++i) {
      if (g[i] == 0) continue;
      for (int j = 0; j <= i; ++j)
        if (g[j] != 0) v += (i == j ? 1 : 2) * g[i] * g[j] * c[pk(i, j)];
    }
    run.std_err[static_cast<size_t>(d - 1)] = v < 0 ? missing() : std::sqrt(v);
  }
}

// The inverse of the information matrix in run.info: a regular inverse, or
// after the dependencies among the parameters are reported a generalized
// one; inv_state tells which (3: neither, the matrix is kept).
void doinv(SemraRun& run, int n) {
  NlpReportSpec& R = *run.nlp_report;
  NlpProblem& p = *run.nlp;
  const size_t un = static_cast<size_t>(n);
  std::vector<double> a = run.info, sd(un), t(un);
  std::vector<int> ipvt(un + 1);
  DetInfo det{};
  const int rc = zcovinv(0, 0, n, R.covtol1, R.covtol2, R.covtol3, a.data(), &det, sd.data(), t.data(), ipvt.data());
  if (rc >= 0 && det.negligible == 0 && det.negative == 0) {
    run.info = a;
    run.inv_state = 1;
    return;
  }
  const int k = static_cast<int>(det.negative) + static_cast<int>(det.negligible);
  for (bool failed = false;;) {
    a = run.info;
    std::vector<double> ref(un);
    std::vector<char> status(un);
    zcovlid(4, 0, n, R.covtol1, R.covtol2, R.covtol3, p.parmnames, p.x, a.data(), ref.data(), sd.data(), t.data(),
            status.data(), p.otb);
    if (failed || n > R.ginvmax) {
      run.inv_state = 3;
      return;
    }
    a = run.info;
    std::vector<double> z(un * un), e(un);
    if (zcovgiv(0, 0, n, k, R.covtol4, a.data(), sd.data(), z.data(), e.data(), p.otb) >= 0) {
      run.info = a;
      run.inv_state = 2;
      return;
    }
    xpmlog(kSet, 54);
    failed = true;
  }
}

}  // namespace

void cov_request(SemraRun& run, NlpProblem& p, double* se) {
  NlpReportSpec& R = *run.nlp_report;
  const int m = run.method_in_use;
  R.covfn = nullptr;
  R.covreq = R.reqjac = R.reqcrpj = R.reqhess = R.covtype = 0;
  p.stderr_ = nullptr;
  run.std_err.assign(run.xvec.size(), missing());
  run.info.clear();
  run.info_x.clear();
  // The Jacobian, the crossproduct Jacobian and the Hessian at the start
  // and at the estimates when PJACOBI, PCRPJAC, PHESSIAN, OUTCRPJAC or
  // OUTHES ask for them (OUTJAC's rows are written after the run).
  const bool jacobian = R.prtjac != 0;
  const bool crossproduct = R.prtcrpj != 0 || R.outcrpj != 0, hessian = R.prthess != 0 || R.outhess != 0;
  auto matrices = [&]() {
    if (p.n == 0 || !(jacobian || crossproduct || hessian)) return;
    R.covfn = &znlpcma;
    if (jacobian) R.reqjac = 1, R.jacfn2 = &moment_columns;
    if (crossproduct) R.reqcrpj = 1, R.crpjfn2 = &info_crossproduct;
    if (hessian) R.reqhess = 1, R.hessfn2 = &coshess;
  };
  if (!run.r_cov_wanted || run.nostderr || p.n == 0 || !(m == kMethodGls || m == kMethodMl || m == kMethodWls)) {
    matrices();
    return;
  }
  matrices();
  R.covtype = run.cov_kind != 0 ? run.cov_kind : 3;
  double factor = run.cfactor;
  if (is_missing(factor)) {
    // 2/d makes the inverse of the Hessian of every fit function the
    // covariance, and of the crossproduct of ULS, GLS and ML; the WLS and
    // DWLS crossproduct D' V^-1 D is half that Hessian, whence 1/d.
    const double d = run.nobs_used - (run.noint > 0 ? 0 : 1);
    factor = d > kTinyNormal ? (weighted_method(m) && R.covtype != 2 ? 1.0 : 2.0) / d : 0.0;
  }
  R.covsc = factor;
  R.covreq = 1;
  R.reqcrpj = 1;
  R.crpjfn2 = &info_crossproduct;
  if (R.covtype == 2) {
    R.reqhess = 1;
    R.hessfn2 = &coshess;
  }
  R.covfn = &znlpcma;
  R.nobsp = &run.nobs_used;
  R.covnparm = missing();
  if (R.vardef[0] == '\0' || R.vardef[0] == ' ') std::memcpy(R.vardef, "DF      ", 8);
  // The tolerances of the inversion where the PROC statement gave none.
  if (!(R.covtol1 > 0)) R.covtol1 = 1.491668147e-154;
  // The inversion scales the matrix to a unit diagonal and tests each
  // pivot there against VSINGULAR=, and against ASINGULAR= and MSINGULAR=
  // when given: tests that the units of the parameters (and so of the
  // data) do not change.
  if (!(R.covtol2 > 0)) R.covtol2 = kTinyNormal;
  if (!(R.covtol3 > 0)) R.covtol3 = run.singular;
  if (!(R.covtol4 > 0)) R.covtol4 = missing();
  if (R.ginvmax <= 0) R.ginvmax = 60;
  std::fill(se, se + p.n, missing());
  p.stderr_ = se;
}

void hessian_source(SemraRun& run, NlpProblem& p) {
  if (run.nlp_report->reqhess == 0 || p.fdcode / 1000 % 10 != 0 || p.tech == kNlpNone) return;
  // FDHESSIAN of NLOPTIONS: forward differences (1, or given alone: 3),
  // else central ones.
  const int how = run.fd_hessian != 0 ? run.fd_hessian : 2;
  p.fdcode += how == 2 ? 4000 : 3000;
}

void cosicrp(SemraRun& run, NlpProblem& p) {
  run.inv_state = 0;
  const int n = run.model.n_par_model;
  const int m = run.method_in_use;
  const size_t un = static_cast<size_t>(n);
  // The crossproduct the optimizer's covariance step left at the estimates
  // serves when there is one.
  const bool kept = run.info.size() == un * (un + 1) / 2 && run.info_x.size() == un &&
                    std::equal(run.info_x.begin(), run.info_x.end(), p.x);
  if (!kept) run.info.clear();
  if (n == 0 || !(run.r_cov_wanted || run.modification)) return;
  // The standard errors the optimizer left, for every parameter.
  if (p.stderr_ != nullptr) std::copy(p.stderr_, p.stderr_ + n, run.std_err.begin());
  if (!kept) {
    run.info_grad.assign(un, 0.0);
    run.info.assign(un * (un + 1) / 2, 0.0);
    if (fit_at(run, p.x, -1.0) != 0 || !moment_jacobian(run)) {
      xpmlog(kSet, 52);
      run.info.clear();
      return;
    }
    fit_gradient(run, run.info_grad.data(), run.info.data());
    if (weighted_method(m))
      for (double& v : run.info) v *= 0.5;
    run.info_resid = run.fit.dfds;
  }
  // With OUTJAC the moments' Jacobian at the estimates, weighted as the
  // information weighs it.
  if (run.r_outjac && run.req_outest.handle != nullptr) {
    if (fit_at(run, p.x, -1.0) == 0 && moment_jacobian(run)) {
      std::vector<double> u;
      weighted_jacobian(run, u);
      outest_jacobian(run, p, u.data(), run.n_moments);
    }
  }
  if (run.r_pcov && run.print_on) {
    OtbArgument a[] = {otb_address(339, kOtbHandle, otbtxt("Zoru.Semra.Information", -1)),
                       otb_address(138, kOtbHandle, otbtxt("Information", -1)),
                       otb_address(296, kOtbHandle, otbmsg(kSet, 741)),
                       otb_address(389, kOtbDoubles, run.info.data()),
                       otb_int(390, n),
                       otb_int(391, n),
                       otb_address(412, kOtbArray, run.parm_names.data()),
                       otb_address(402, kOtbArray, run.parm_names.data()),
                       otb_string(105, "sb", 2),
                       otb_int(280, 1),
                       otb_int(371, 1)};
    const int r = wobmth(run.otb_manager, nullptr, kOtbMatrix, 11, a);
    if (r < 0) {
      xprrlog(0, r);
      return;
    }
  }
  if (m == kMethodUls || m == kMethodDwls) return;
  outest_information(run, p, run.info.data());
  doinv(run, n);
  if (p.stderr_ != nullptr) dependent_errors(run, n);
  // The fit of the estimates, for the steps after this one.
  fit_at(run, p.x, -1.0);
}

namespace {

// The units of the r variables of the central matrix in slot c: for
// variable i, the largest share of a manifest variance that a unit variance
// of it gives, max over k of (dsigma_kk / dc_ii) / s_kk, so that a variance
// times its unit is its largest part of a manifest variance. 0 for a
// variable that reaches no manifest variable with a positive variance;
// empty when the derivatives cannot be formed.
std::vector<double> central_units(SemraRun& run, int c, int r) {
  std::vector<std::pair<int, int>> cells;
  for (int i = 0; i < r; ++i) cells.emplace_back(i, i);
  std::vector<double> der;
  if (!cell_derivatives(run, c, cells, der)) return {};
  const size_t q = static_cast<size_t>(run.n_moments);
  std::vector<double> unit(static_cast<size_t>(r), 0.0);
  for (int i = 0; i < r; ++i)
    for (int k = 0; k < run.n; ++k) {
      const double s = run.raw_moments[pk(k, k)], d = der[static_cast<size_t>(i) * q + pk(k, k)];
      if (s > 0 && std::isfinite(d)) unit[static_cast<size_t>(i)] = std::max(unit[static_cast<size_t>(i)], std::fabs(d) / s);
    }
  return unit;
}

}  // namespace

void coscmat(SemraRun& run) {
  SemraModel& md = run.model;
  const double tol = run.singular;
  for (int t = 1; t <= md.n_term; ++t) {
    const int c = md.term_start[static_cast<size_t>(t)] - 1;
    const size_t uc = static_cast<size_t>(c);
    if (md.mat_const[uc] != 0) continue;
    const int r = md.mat_rows[uc], type = md.mat_type[uc];
    const std::string name = md.name(c);
    if (r != md.mat_cols[uc]) {
      xpmlog(kSet, 60, static_cast<int>(name.size()), name.data(), r, md.mat_cols[uc]);
      continue;
    }
    if (type < kTypeIdentity || type > kTypeEqsGamma) {
      xpmlog(kSet, 62, c, static_cast<int>(name.size()), name.data(), r, md.mat_cols[uc]);
      continue;
    }
    if (type != kTypeDiagonal && type != kTypePosDef && type != kTypeSymmetric) continue;
    const bool complement = md.mat_inv[uc] == kInvIMinus;
    const int first = md.mat_elem_first[uc], count = md.mat_elem_count[uc];
    int negative = 0, zero = 0;
    // Each variable of the matrix is measured in the units of the manifest
    // variables it reaches (central_units), so that neither the data's unit
    // of measurement nor another variable's scale decides the tests.
    const std::vector<double> unit = complement ? std::vector<double>() : central_units(run, c, r);
    if (type == kTypeDiagonal) {
      std::vector<double> d(static_cast<size_t>(r), 0.0);
      for (int e = first; e < first + count; ++e) {
        const int i = md.elem_row[static_cast<size_t>(e)];
        if (i >= 0 && i < r) d[static_cast<size_t>(i)] = md.elem_value[static_cast<size_t>(e)];
      }
      double largest = 0;
      for (double& v : d) {
        if (complement) v = 1 - v;
        if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
      }
      for (int i = 0; i < r; ++i) {
        const double u = unit.empty() ? 0.0 : unit[static_cast<size_t>(i)];
        const double v = u > 0 ? d[static_cast<size_t>(i)] * u : d[static_cast<size_t>(i)];
        const double limit = u > 0 ? tol : tol * largest;
        if (v < -limit)
          ++negative;
        else if (std::fabs(v) <= limit)
          ++zero;
      }
    } else {
      if (complement && count == 0) continue;
      const double f = complement ? -1.0 : 1.0;
      std::vector<double> a(static_cast<size_t>(r) * static_cast<size_t>(r + 1) / 2, 0.0);
      for (int e = first; e < first + count; ++e) {
        const int i = md.elem_row[static_cast<size_t>(e)], j = md.elem_col[static_cast<size_t>(e)];
        if (i >= 0 && j >= 0 && i < r && j < r) a[pk(i, j)] = f * md.elem_value[static_cast<size_t>(e)];
      }
      if (complement)
        for (int i = 0; i < r; ++i) a[pk(i, i)] += 1;
      // Scaled by each variable's unit, else to a unit diagonal (a
      // congruence: the signs of the eigenvalues stay), so that the pivots
      // are tested in the variables' own units.
      std::vector<double> scale(static_cast<size_t>(r), 1.0);
      for (int i = 0; i < r; ++i) {
        const double v = std::fabs(a[pk(i, i)]), u = unit.empty() ? 0.0 : unit[static_cast<size_t>(i)];
        if (u > 0 && std::isfinite(u))
          scale[static_cast<size_t>(i)] = std::sqrt(u);
        else if (v > kTinyNormal && std::isfinite(v))
          scale[static_cast<size_t>(i)] = 1 / std::sqrt(v);
      }
      std::vector<double> scaled = a;
      for (int i = 0; i < r; ++i)
        for (int j = 0; j <= i; ++j) scaled[pk(i, j)] *= scale[static_cast<size_t>(i)] * scale[static_cast<size_t>(j)];
      // Units beyond the range of the numbers: the matrix to a unit
      // diagonal instead.
      if (!std::all_of(scaled.begin(), scaled.end(), [](double v) { return std::isfinite(v); })) {
        for (int i = 0; i < r; ++i) {
          const double v = std::fabs(a[pk(i, i)]);
          scale[static_cast<size_t>(i)] = v > kTinyNormal && std::isfinite(v) ? 1 / std::sqrt(v) : 1.0;
        }
        scaled = a;
        for (int i = 0; i < r; ++i)
          for (int j = 0; j <= i; ++j) scaled[pk(i, j)] *= scale[static_cast<size_t>(i)] * scale[static_cast<size_t>(j)];
      }
      a = std::move(scaled);
      std::vector<int> piv(static_cast<size_t>(r) + 1);
      DetInfo det{};
      zududec(r, tol, &det, a.data(), piv.data());
      negative = static_cast<int>(det.negative);
      zero = static_cast<int>(det.negligible);
    }
    zero = std::min(zero, 99);
    if (!run.print_on || (negative == 0 && zero == 0)) continue;
    const int len = static_cast<int>(name.size());
    if (negative > 0 && zero > 0) {
      note_text(run, otbmsgs(kSet, 491, len, name.data(), negative, zero));
      xpmlog(kSet, 491, len, name.data(), negative, zero);
    } else if (negative > 0) {
      note_text(run, otbmsgs(kSet, 492, len, name.data(), negative));
      xpmlog(kSet, 492, len, name.data(), negative);
    } else {
      note_text(run, otbmsgs(kSet, 493, len, name.data(), zero));
      xpmlog(kSet, 493, len, name.data(), zero);
    }
  }
}

}  // namespace qor::semra
