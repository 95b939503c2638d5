// The fit of a BY group and its result tables: the iteration history
// (ITPRINT), the convergence status, the fit criteria and the parameter
// estimates with Wald limits and the scale row. A fit that stopped short
// of convergence prints the same tables at its last iterate, with its
// status and messages; the analyses that need a converged fit are left
// out.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "famlin/glimana.h"
#include "famlin/glimanal.h"
#include "famlin/gee.h"
#include "famlin/glimcum.h"
#include "famlin/glimfn.h"
#include "famlin/glimint.h"
#include "famlin/glimstmt.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/workspace.h"
#include "frame/xinit.h"
#include "numeric/zpgx2.h"
#include "numeric/zprobit.h"
#include "frame/strings.h"

namespace {

// The standardized parametrization of the fits' convergence test (unless
// NOCENTER): each design column's kind by its effect, and the intercept's
// column.
void standard_columns(const GlimModel* m, int32_t p, std::vector<int8_t>* kind, int32_t* intercept) {
  kind->clear();
  *intercept = -1;
  if (m->noCenter) return;
  kind->assign(static_cast<size_t>(p), kColumnAsIs);
  const LevModel* lev = m->lev;
  for (int e = 0; e < lev->n_effects; ++e) {
    const LevEffect& eff = lev->effects[e];
    const int8_t k = eff.n_cont == 0 ? kColumnAsIs : eff.n_class == 0 ? kColumnContinuous : kColumnScaled;
    if (eff.n_cont == 0 && eff.n_class == 0 && eff.n_columns == 1 && !m->noInt) *intercept = eff.first_column;
    for (int c = eff.first_column; c < eff.first_column + eff.n_columns && c < p; ++c) (*kind)[static_cast<size_t>(c)] = k;
  }
}

// The scale SCALE= holds (1 without it); DSCALE and PSCALE set it aside.
double held_scale(const GlimModel* m) {
  return qor_is_missing(m->scaleGiven) || m->dscale || m->pscale ? 1.0 : m->scaleGiven;
}

// How the fit finds its scale.
void scale_method(const GlimModel* m, GlimProblem* pr) {
  if (m->aggregate) {
    // The subpopulations' deviance or Pearson statistic sets the scale
    // after the fit (SCALE= is then set aside, as for single records).
    pr->scaleMethod = kScaleFixed;
    pr->scaleValue = held_scale(m);
  } else if (m->scaleEstimated) {
    pr->scaleMethod = kScaleDefault;
  } else if (m->dscale) {
    pr->scaleMethod = kScaleDeviance;
  } else if (m->pscale) {
    pr->scaleMethod = kScalePearson;
  } else {
    pr->scaleMethod = kScaleFixed;
    pr->scaleValue = qor_is_missing(m->scaleGiven) ? 1.0 : m->scaleGiven;
  }
}

GlimProblem problem(GlimModel* m) {
  GlimData& d = m->data;
  GlimProblem pr;
  pr.n = static_cast<int32_t>(d.nUsed);
  pr.p = d.p;
  pr.rowStart = std::move(d.rowStart);
  pr.cellCol = std::move(d.cellCol);
  pr.cellVal = std::move(d.cellVal);
  pr.y = std::move(d.y);
  pr.trials = std::move(d.trials);
  pr.weight = std::move(d.weight);
  pr.freq = std::move(d.freq);
  pr.offset = std::move(d.offset);
  // NOINT with INTERCEPT=: the intercept is held at the value, an offset
  // common to every observation.
  if (m->noInt && glimstmt::count(m->model, glimstmt::kModelIntercept) > 0) {
    const double v = glimstmt::list<double>(m->model, glimstmt::kModelIntercept)[0];
    if (pr.offset.empty()) pr.offset.assign(static_cast<size_t>(pr.n), 0.0);
    for (double& o : pr.offset) o += v;
  }
  pr.dist = m->distCode;
  switch (m->linkCode) {
    case kLinkLogit: pr.link = kLogit; break;
    case kLinkProbit: pr.link = kProbit; break;
    case kLinkCll: pr.link = kCloglog; break;
    case kLinkIdentity: pr.link = kIdentity; break;
    case kLinkLog: pr.link = kLog; break;
    case kLinkUser: pr.link = kUserLink; break;
    default: pr.link = m->linkPower == 0 ? static_cast<int32_t>(kLog) : static_cast<int32_t>(kPowerLink); break;
  }
  if (m->distCode == kDistUser || m->linkCode == kLinkUser) pr.user = &m->userFns;
  pr.power = m->linkPower;
  scale_method(m, &pr);
  pr.singular = m->singular;
  pr.maxIter = m->maxIter;
  pr.converge = m->converge;
  pr.expected = m->expected;
  pr.robust = m->robust;
  pr.scoring = m->scoring;
  standard_columns(m, pr.p, &pr.columnKind, &pr.interceptColumn);
  // INITIAL= starts the columns after the intercept in order, INTERCEPT=
  // the intercept (held under NOINT, above).
  const int nInit = glimstmt::count(m->model, glimstmt::kModelInitial);
  const bool intercept = !m->noInt && glimstmt::count(m->model, glimstmt::kModelIntercept) > 0;
  if (nInit > 0 || intercept) {
    pr.initial.assign(static_cast<size_t>(pr.p), std::nan(""));
    const int first = m->noInt ? 0 : 1;
    const double* v = glimstmt::list<double>(m->model, glimstmt::kModelInitial);
    for (int k = 0; k < nInit && first + k < pr.p; ++k)
      if (!qor_is_missing(v[k])) pr.initial[static_cast<size_t>(first + k)] = v[k];
    if (intercept && pr.p > 0) pr.initial[0] = glimstmt::list<double>(m->model, glimstmt::kModelIntercept)[0];
  }
  return pr;
}


// The analyses' covariance in the fit's standardized parametrization,
// times factor (as the reported one).
void standardized_covariance(GlimAnalysis& an, const GlimStandardCov& sc, double factor) {
  an.standard = sc;
  for (double& v : an.standard.cov) v *= factor;
}

// The analyses' view of a REPEATED step whose GEE fit was not made: the
// observation statistics have the GEE columns, every one missing, and no
// score test can be made.
bool no_gee_fit(const std::vector<std::vector<double>>&, const std::string&, double*, int32_t*) { return false; }

void iteration_history(GlimModel* m, const GlimResult& r, const std::vector<ColumnLabel>& labels) {
  std::vector<GlimIterRow> rows;
  glim_history_rows(&rows, "", r, labels.size());
  glim_iteration_table(m, "IterParms", rows, labels.size(), false, {}, r.aliased);
}

// Status and reason of the convergence table, and the log message. A fit
// that converged by its parameters but whose relative gradient criterion
// exceeds CONVH= gets status 2 (message 558). A fit that did not converge,
// or whose convergence is in doubt, keeps its tables; its warning ends the
// step with the warnings code.
void convergence_status(GlimModel* m, int fitStatus, double criterion) {
  int32_t status = 0;
  int reason = 710;
  if (fitStatus == 0 && criterion > m->convergeH) {
    void* text = otbmsgs(kGlimSet, 558, criterion, m->convergeH);
    xpmlog(kGlimSet, 558, criterion, m->convergeH);
    xpmlog(kGlimSet, 51);
    status = 2;
    void* t = glimotb::create(m->manager, "data", "ConvergenceStatus", otbmsg(0, 700));
    glimotb::column(t, kOtbInt, "Status", &status);
    glimotb::column(t, kOtbHandle, "Reason", &text);
    void* open = glimotb::open(m->manager, t, "Zoru.Famlin.ConvergenceStatus");
    glimotb::row(t);
    glimotb::close(m->manager, t, open);
    return;
  }
  switch (fitStatus) {
    case 0: status = 0; reason = 710; break;
    case 1: status = 2; reason = 720; break;
    case 3:
    case 4: status = 1; reason = 730; break;
    case 6: status = 3; reason = 740; break;
    default: status = 3; reason = 760; break;
  }
  void* text = otbmsg(0, reason);
  void* t = glimotb::create(m->manager, "data", "ConvergenceStatus", otbmsg(0, 700));
  glimotb::column(t, kOtbInt, "Status", &status);
  glimotb::column(t, kOtbHandle, "Reason", &text);
  void* open = glimotb::open(m->manager, t, "Zoru.Famlin.ConvergenceStatus");
  glimotb::row(t);
  glimotb::close(m->manager, t, open);
  xpmlog(kGlimSet, fitStatus == 0 ? 770 : reason);
}

void model_fit(GlimModel* m, const GlimResult& r, bool logLikOnly = false) {
  char criterion[20];
  double df = static_cast<double>(r.df), value = 0, valueDf = 0;
  const double missing = qor_missing_value('.'), blank = qor_missing_value('_');
  void* t = glimotb::create(m->manager, "data", "ModelFit", otbmsg(0, 289));
  glimotb::column(t, kOtbCharRef, "Criterion", criterion, 20, otbmsg(0, 291));
  glimotb::column(t, kOtbDouble, "DF", &df, 0, otbmsg(0, 202));
  glimotb::column(t, kOtbDouble, "Value", &value);
  glimotb::column(t, kOtbDouble, "ValueDF", &valueDf, 0, otbmsg(0, 292));
  void* open = glimotb::open(m->manager, t, "stat.famlin.ModelFit");
  const double values[] = {r.deviance, r.scaledDeviance, r.pearson, r.scaledPearson};
  for (int i = 0; i < (logLikOnly ? 0 : 4); ++i) {
    glimotb::field(criterion, 20, glim_message_text(293 + i));
    df = static_cast<double>(r.df);
    value = values[i];
    valueDf = r.df > 0 ? value / df : missing;
    glimotb::row(t);
  }
  glimotb::field(criterion, 20, glim_message_text(297));
  df = blank;
  value = r.logLik;
  valueDf = blank;
  glimotb::row(t);
  glimotb::close(m->manager, t, open);
}

// One row of the estimates table: its labels and results.
struct EstRow {
  ColumnLabel label;
  bool fitted;      // an estimated parameter (not an aliased column)
  double est, se;
  bool lr = false;  // likelihood-ratio limits replace the Wald limits
  double lower = 0, upper = 0;
};

void parameter_estimates(GlimModel* m, const std::vector<EstRow>& rows, size_t K, double scale, double scaleSe,
                         double deviance, const GlimLimits* lr = nullptr) {
  const double z = zprobit(1 - m->alpha / 2);
  const double missing = qor_missing_value('.'), blank = qor_missing_value('_');
  int note = m->dscale ? (m->distCode == kDistGamma ? 189 : 181)
                       : m->pscale ? (m->distCode == kDistGamma ? 192 : 191) : m->scaleEstimated ? 180 : 179;
  if (m->distCode == kDistNegBin) note = m->dscale ? 554 : m->pscale ? 555 : m->scaleEstimated ? 553 : 556;
  if (m->dscale && deviance < m->vanishingDeviance) note = 179;
  xpmlog(kGlimSet, note);
  const bool nb = m->distCode == kDistNegBin || m->distCode == kDistGeometric;
  const std::string scaleName = glim_message_text(nb ? 552 : 36);
  int width = std::max(9, static_cast<int>(scaleName.size()));
  for (const EstRow& r : rows) width = std::max(width, static_cast<int>(r.label.effect.size()));
  std::vector<int> levelWidth(K, 1);
  for (const EstRow& r : rows)
    for (size_t k = 0; k < r.label.levels.size(); ++k)
      levelWidth[k] = std::max(levelWidth[k], static_cast<int>(r.label.levels[k].size()));
  std::vector<char> name(static_cast<size_t>(width));
  std::vector<std::vector<char>> level(K);
  int32_t df = 0;
  double est = 0, se = 0, lower = 0, upper = 0, chi = 0, prob = 0;
  // Under REPEATED the table is the independence fit that starts the GEE
  // fit; with LRCI its limits are likelihood-ratio ones, and headed so.
  bool lrLimits = false;
  for (const EstRow& r : rows) lrLimits = lrLimits || r.lr;
  void* t = glimotb::create(m->manager, "data", "ParameterEstimates", otbmsg(0, m->gee != nullptr ? 442 : 198));
  glimotb::column(t, kOtbCharRef, "Parameter", name.data(), width);
  for (size_t k = 0; k < K; ++k) {
    level[k].assign(static_cast<size_t>(levelWidth[k]), ' ');
    const std::string cname = "Level" + std::to_string(k + 1);
    glimotb::column(t, kOtbCharRef, cname.c_str(), level[k].data(), levelWidth[k], nullptr, "Level");
  }
  glimotb::column(t, kOtbInt, "DF", &df);
  glimotb::column(t, kOtbDouble, "Estimate", &est);
  glimotb::column(t, kOtbDouble, "StdErr", &se);
  const double pct = (1 - m->alpha) * 100;
  glimotb::column(t, kOtbDouble, "LowerCL", &lower, 0, otbmsgs(kGlimSet, lrLimits ? 611 : 300, pct));
  glimotb::column(t, kOtbDouble, "UpperCL", &upper, 0, otbmsgs(kGlimSet, lrLimits ? 612 : 301, pct));
  glimotb::column(t, kOtbDouble, "ChiSq", &chi);
  glimotb::column(t, kOtbDouble, "ProbChiSq", &prob);
  void* open = glimotb::open(m->manager, t, "stat.famlin.parameterestimates");
  for (const EstRow& r : rows) {
    glimotb::field(name.data(), width, r.label.effect);
    for (size_t k = 0; k < K; ++k)
      glimotb::field(level[k].data(), levelWidth[k], k < r.label.levels.size() ? r.label.levels[k] : "");
    est = r.fitted ? r.est : 0.0;
    se = r.fitted && r.se > 0 ? r.se : 0.0;
    if (se > 0) {
      df = 1;
      lower = est - z * se;
      upper = est + z * se;
      chi = (est / se) * (est / se);
      prob = zpgx2(std::min(chi, 9999.9), 1);
    } else {
      df = 0;
      lower = upper = est;
      chi = prob = missing;
    }
    if (r.lr && se > 0) {
      lower = r.lower;
      upper = r.upper;
    }
    glimotb::row(t);
  }
  // The scale row.
  glimotb::field(name.data(), width, scaleName);
  for (size_t k = 0; k < K; ++k) glimotb::field(level[k].data(), levelWidth[k], "");
  est = scale;
  se = scaleSe;
  df = se > 0 ? 1 : 0;
  if (se > 0 && nb) {
    // Limits of ln k, carried back.
    const double lambda = std::log(est), seLog = se / est;
    lower = lambda - z * seLog < 709.78271289339 ? std::exp(lambda - z * seLog) : missing;
    upper = lambda + z * seLog < 709.78271289339 ? std::exp(lambda + z * seLog) : missing;
  } else if (se > 0) {
    const double f = std::exp(z * se / est);
    lower = est / f;
    upper = est * f;
  } else {
    lower = upper = est;
  }
  if (lr != nullptr && lr->scale) {
    lower = lr->scaleLower;
    upper = lr->scaleUpper;
  }
  chi = prob = blank;
  glimotb::row(t);
  glimotb::close(m->manager, t, open);
}

// Subpopulations of AGGREGATE=: the records in the order of their keys
// (stable), cut where the key changes; empty when a subpopulation's records
// differ in their design (message 563: DSCALE and PSCALE, which need the
// subpopulations, are off then).
std::vector<std::vector<size_t>> subpopulations(GlimModel* m, const std::vector<size_t>& rowStart,
                                                const std::vector<int32_t>& cellCol, const std::vector<double>& cellVal,
                                                const std::vector<double>& offset) {
  const size_t k = m->aggClass.size();
  const std::vector<int32_t>& key = m->data.aggKey;
  const size_t n = rowStart.size() - 1;
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  auto less = [&](size_t a, size_t b) {
    return std::lexicographical_compare(key.begin() + static_cast<long>(a * k), key.begin() + static_cast<long>(a * k + k),
                                        key.begin() + static_cast<long>(b * k), key.begin() + static_cast<long>(b * k + k));
  };
  std::stable_sort(order.begin(), order.end(), less);
  auto same_design = [&](size_t a, size_t b) {
    if (rowStart[a + 1] - rowStart[a] != rowStart[b + 1] - rowStart[b]) return false;
    if (!offset.empty() && offset[a] != offset[b]) return false;
    for (size_t c = 0; c < rowStart[a + 1] - rowStart[a]; ++c)
      if (cellCol[rowStart[a] + c] != cellCol[rowStart[b] + c] || cellVal[rowStart[a] + c] != cellVal[rowStart[b] + c])
        return false;
    return true;
  };
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < n; ++i) {
    if (groups.empty() || less(groups.back().front(), order[i])) {
      groups.push_back({order[i]});
    } else {
      if (!same_design(groups.back().front(), order[i])) {
        xpmlog(kGlimSet, 563);
        m->aggregate = false;
        m->dscale = m->pscale = false;
        return {};
      }
      groups.back().push_back(order[i]);
    }
  }
  return groups;
}

double weight_of(const std::vector<double>& freq, const std::vector<double>& weight, size_t i) {
  return (freq.empty() ? 1.0 : std::floor(freq[i])) * (weight.empty() ? 1.0 : weight[i]);
}

double linear_predictor(const GlimProblem& pr, const std::vector<double>& beta, size_t i) {
  double eta = pr.offset.empty() ? 0.0 : pr.offset[i];
  for (size_t c = pr.rowStart[i]; c < pr.rowStart[i + 1]; ++c) eta += pr.cellVal[c] * beta[pr.cellCol[c]];
  return eta;
}

double mean_of(GlimModel* m, double eta) {
  double mu = 0;
  switch (m->linkCode) {
    case kLinkLogit: glimilt(eta, &mu); break;
    case kLinkProbit: glimipb(eta, &mu); break;
    case kLinkCll: glimilg(eta, &mu); break;
    case kLinkIdentity: glimiid(eta, &mu); break;
    case kLinkLog: glimipw(eta, &mu, 0); break;
    case kLinkUser: m->userFns.inverse(m->userFns.context, eta, &mu); break;
    default: glimipw(eta, &mu, m->linkPower == 0 ? 0 : 1 / m->linkPower); break;
  }
  return mu;
}

// Deviance, Pearson statistic and residual df of the subpopulations.
struct Aggregated {
  double deviance = 0, pearson = 0;
  int64_t df = 0;
};

// The group's dispersion (m->disp) from the deviance, Pearson statistic and
// residual df of the fit, or of its subpopulations under AGGREGATE=: 1
// without DSCALE and PSCALE; with them the statistic over its df. They need
// residual degrees of freedom (else both are switched off, 564) and a
// dispersion that does not vanish (else it is 1, 190). False when either
// happened.
bool set_dispersion(GlimModel* m, double deviance, double pearson, int64_t df) {
  GlimDispersion& d = m->disp;
  d.df = df;
  d.phi = 1;
  bool usable = true;
  if ((m->dscale || m->pscale) && df <= 0) {
    xpmlog(kGlimSet, 564);
    m->dscale = m->pscale = false;
    usable = false;
  }
  if (m->dscale) d.phi = deviance / static_cast<double>(df);
  else if (m->pscale) d.phi = pearson / static_cast<double>(df);
  if (!(d.phi >= m->dispersionFloor)) {
    if (m->dscale || m->pscale) {
      xpmlog(kGlimSet, 190);
      usable = false;
    }
    d.phi = 1;
  }
  d.fTests = m->dscale || m->pscale;
  return usable;
}

// Fit criteria of the subpopulations or of a negative binomial under
// DSCALE or PSCALE: the group's dispersion they set, the statistics over
// it and the dispersion `held` of the scale the fit held (SCALE=; 1 for
// the negative binomial, whose k lies in the variance), the log-likelihood
// (at the held scale) over it. Returns the factor of the standard errors:
// the square root of the dispersion under DSCALE or PSCALE, else 1.
double scaled_criteria(GlimModel* m, const Aggregated& a, double held, double logLik, GlimResult* fit) {
  set_dispersion(m, a.deviance, a.pearson, a.df);
  const double phi = m->disp.phi;
  fit->deviance = a.deviance;
  fit->pearson = a.pearson;
  fit->df = a.df;
  fit->scaledDeviance = a.deviance / (phi * held);
  fit->scaledPearson = a.pearson / (phi * held);
  fit->logLik = logLik / phi;
  return m->disp.fTests ? std::sqrt(phi) : 1.0;
}

// The CovB and CorrB tables (COVB, CORRB): the covariance of the estimates
// and its correlations, over the fitted parameters in table order (an
// aliased column is no parameter and has no row), the scale last when it
// is estimated.
struct CovMatrix {
  size_t n = 0;
  std::vector<double> c;      // n x n
  bool correlations = false;
};

double MatElem(void* record, int i, int j) {
  const auto* m = static_cast<const CovMatrix*>(record);
  const double cij = m->c[static_cast<size_t>(i) * m->n + static_cast<size_t>(j)];
  if (!m->correlations) return cij;
  const double d = m->c[static_cast<size_t>(i) * (m->n + 1)] * m->c[static_cast<size_t>(j) * (m->n + 1)];
  return d > 0 ? cij / std::sqrt(d) : qor_missing_value('.');
}

void covariance_tables(GlimModel* m, CovMatrix& cm, const std::vector<std::string>& names) {
  std::vector<void*> labels;
  for (const std::string& nm : names) labels.push_back(otbtxt(nm.c_str(), static_cast<int>(nm.size())));
  for (int pass = 0; pass < 2; ++pass) {
    const bool corr = pass == 1;
    if ((corr && !m->corrb) || (!corr && !m->covb)) continue;
    cm.correlations = corr;
    const int32_t format = corr ? 4 : 84;
    double (*callback)(void*, int, int) = &MatElem;
    const int n = static_cast<int>(cm.n);
    OtbArgument args[] = {otb_address(339, kOtbHandle, otbtxt(corr ? "Zoru.Famlin.CorrB" : "Zoru.Famlin.CovB", -1)),
                          otb_address(138, kOtbHandle, otbtxt(corr ? "CorrB" : "CovB", -1)),
                          otb_address(296, kOtbHandle, otbmsg(kGlimSet, corr ? 215 : 211)),
                          otb_address(112, kOtbRoutine, reinterpret_cast<void*>(callback)),
                          otb_address(226, kOtbArray, &cm),
                          otb_int(390, n),
                          otb_int(391, n),
                          otb_string(105, "f", 1),
                          otb_int(278, corr ? 7 : 9),
                          otb_address(393, kOtbFormatArray, const_cast<int32_t*>(&format)),
                          otb_int(280, 1),
                          otb_address(409, kOtbHandles, labels.data()),
                          otb_address(399, kOtbHandles, labels.data())};
    qor_otb_call(m->manager, kOtbMatrix, static_cast<int>(sizeof args / sizeof args[0]), args);
  }
}

// The LastGradHess table (ITPRINT): the gradient (first row) and the
// Hessian of minus the log-likelihood at the estimates over the parameters
// named (the packed Hessian by rows).
void last_grad_hess(GlimModel* m, const std::vector<double>& grad, const std::vector<double>& hess,
                    const std::vector<std::string>& names) {
  const size_t n = grad.size();
  if (n == 0 || hess.size() != n * (n + 1) / 2 || names.size() != n) return;
  CovMatrix cm;
  cm.n = n;
  cm.c.assign((n + 1) * n, 0.0);
  for (size_t j = 0; j < n; ++j) cm.c[j] = grad[j];
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c < n; ++c) cm.c[(r + 1) * n + c] = hess[r >= c ? r * (r + 1) / 2 + c : c * (c + 1) / 2 + r];
  std::vector<void*> cols, rows{otbmsg(0, 453)};
  for (const std::string& nm : names) cols.push_back(otbtxt(nm.c_str(), static_cast<int>(nm.size())));
  rows.insert(rows.end(), cols.begin(), cols.end());
  const int32_t format = 84;
  double (*callback)(void*, int, int) = &MatElem;
  OtbArgument args[] = {otb_address(339, kOtbHandle, otbtxt("Zoru.Famlin.GradHess", -1)),
                        otb_address(138, kOtbHandle, otbtxt("LastGradHess", -1)),
                        otb_address(296, kOtbHandle, otbmsg(0, 218)),
                        otb_address(112, kOtbRoutine, reinterpret_cast<void*>(callback)),
                        otb_address(226, kOtbArray, &cm),
                        otb_int(390, static_cast<int>(n) + 1),
                        otb_int(391, static_cast<int>(n)),
                        otb_string(105, "fb", 2),
                        otb_int(278, 9),
                        otb_address(393, kOtbFormatArray, const_cast<int32_t*>(&format)),
                        otb_int(280, 1),
                        otb_address(409, kOtbHandles, rows.data()),
                        otb_address(399, kOtbHandles, cols.data())};
  qor_otb_call(m->manager, kOtbMatrix, static_cast<int>(sizeof args / sizeof args[0]), args);
}

// The messages and the ConvergenceStatus table of the main fit.
void fit_messages(GlimModel* m, int status, double criterion) {
  switch (status) {
    case 0: break;
    case 1: xpmlog(kGlimSet, 16, m->maxIter); break;
    case 3: xpmlog(kGlimSet, 17, 4096.0); break;
    case 4: xpmlog(kGlimSet, 18); break;
    case 6: xpmlog(kGlimSet, 100); break;
    default: xpmlog(kGlimSet, 19); break;
  }
  if (status != 0) {
    xpskip(1);
    xpmlog(kGlimSet, 51);
    // With TYPE1 the Type 1 sequence's last fit, the full model's, says
    // so (185).
    if (!glimstmt::flag(m->model, glimstmt::kFlagType1)) xpmlog(kGlimSet, 162);
  }
  convergence_status(m, status, criterion);
  // A fit that stopped short keeps its last iterate; one that could not
  // evaluate its likelihood fails the group.
  if (status == 6 || status == 7) m->groupError = true;
}

// The cumulative-link model of a multinomial response.
void multinomial(GlimModel* m, const std::vector<ColumnLabel>& labels, size_t K) {
  GlimData& d = m->data;
  GlimCumProblem pr;
  pr.n = static_cast<int32_t>(d.nUsed);
  pr.p = d.p;
  pr.rowStart = std::move(d.rowStart);
  pr.cellCol = std::move(d.cellCol);
  pr.cellVal = std::move(d.cellVal);
  pr.levels = static_cast<int32_t>(d.levelTexts.size());
  pr.level = std::move(d.level);
  pr.weight = std::move(d.weight);
  pr.freq = std::move(d.freq);
  pr.offset = std::move(d.offset);
  pr.link = m->linkCode == kLinkCumProbit ? kCumProbit : m->linkCode == kLinkCumCll ? kCumCll : kCumLogit;
  pr.maxIter = m->maxIter;
  pr.converge = m->converge;
  pr.scale = held_scale(m);
  pr.expected = m->expected;
  pr.robust = m->robust;
  pr.scoring = m->scoring;
  pr.singular = m->singular;
  {
    int32_t none = -1;
    standard_columns(m, pr.p, &pr.columnKind, &none);
  }
  {
    // INITIAL= starts the slopes, INTERCEPT= the first intercepts, which
    // must increase.
    const int nInit = glimstmt::count(m->model, glimstmt::kModelInitial);
    const int nIcpt = glimstmt::count(m->model, glimstmt::kModelIntercept);
    const size_t T = static_cast<size_t>(std::max(0, pr.levels - 1));
    if (nInit > 0 || nIcpt > 0) {
      pr.initial.assign(T + static_cast<size_t>(pr.p), std::nan(""));
      const double* v = glimstmt::list<double>(m->model, glimstmt::kModelInitial);
      for (int k = 0; k < nInit && k < pr.p; ++k)
        if (!qor_is_missing(v[k])) pr.initial[T + static_cast<size_t>(k)] = v[k];
      const double* c = glimstmt::list<double>(m->model, glimstmt::kModelIntercept);
      for (int k = 0; k < nIcpt && static_cast<size_t>(k) < T; ++k) {
        if (k > 0 && !(c[k] > c[k - 1])) {
          xpmlog(kGlimSet, 579);
          xexit(kExitStatement, 0);
        }
        pr.initial[static_cast<size_t>(k)] = c[k];
      }
    }
  }
  const GlimCumResult r = glim_fit_cumulative(pr);
  ++m->groupsFitted;
  if (m->itprint && m->gee == nullptr && !r.history.empty() && !glimstmt::flag(m->model, glimstmt::kFlagType1)) {
    const size_t T = static_cast<size_t>(std::max(0, pr.levels - 1));
    std::vector<GlimIterRow> rows;
    glim_cum_history_rows(&rows, "", r, T, labels.size());
    glim_iteration_table(m, "IterParms", rows, T + labels.size(), false, glim_cum_names(T, labels.size()), r.aliased);
  }
  fit_messages(m, r.status, r.gradientCriterion);
  GlimCumView view;
  view.problem = &pr;
  view.fit = &r;
  if (r.theta.empty()) {
    // No iterate (the likelihood could not be evaluated): the Type 1 table
    // (written whatever became of the full model) and the observation
    // statistics, missing.
    if (glimstmt::flag(m->model, glimstmt::kFlagType1)) glim_type1_cum(m, view);
    GlimAnalysis an;
    an.m = m;
    an.cum = &pr;
    an.nTheta = static_cast<int32_t>(std::max(0, pr.levels - 1));
    an.p = static_cast<int32_t>(labels.size());
    const size_t P = static_cast<size_t>(an.nTheta) + labels.size();
    an.b.assign(P, 0.0);
    an.cov.assign(P * P, 0.0);
    an.aliased.assign(P, 0);
    an.converged = false;
    an.estimates = false;
    if (m->gee != nullptr) {
      xpmlog(kGlimSet, 550);
      an.geeScore = no_gee_fit;
    }
    glim_analyses(an);
    return;
  }
  // A fit that stopped short reports its last iterate like estimates;
  // what needs a converged fit (likelihood-ratio limits, the Type 3
  // analysis, LSMEANS, ESTIMATE and CONTRAST) is left out.
  const bool converged = r.status == 0;
  GlimResult fit;
  fit.df = r.df;
  fit.logLik = r.logLik;
  // Its statistics are log-likelihood differences, over the dispersion of
  // the subpopulations under DSCALE or PSCALE.
  m->disp = GlimDispersion{};
  m->disp.df = r.df;
  m->disp.ml = true;
  double scale = pr.scale, seFactor = 1;
  std::vector<std::vector<size_t>> groups;
  if (m->aggregate) groups = subpopulations(m, pr.rowStart, pr.cellCol, pr.cellVal, pr.offset);
  if (m->aggregate) {
    Aggregated a;
    const size_t L = static_cast<size_t>(pr.levels);
    int32_t q = static_cast<int32_t>(r.theta.size());
    for (int8_t al : r.aliased) q += al == 0;
    for (const std::vector<size_t>& g : groups) {
      std::vector<double> n(L, 0.0);
      double S = 0;
      for (size_t i : g) {
        const double fw = weight_of(pr.freq, pr.weight, i);
        n[static_cast<size_t>(pr.level[i])] += fw;
        S += fw;
      }
      double eta = pr.offset.empty() ? 0.0 : pr.offset[g.back()];
      for (size_t c = pr.rowStart[g.back()]; c < pr.rowStart[g.back() + 1]; ++c)
        eta += pr.cellVal[c] * r.beta[pr.cellCol[c]];
      const std::vector<double> p = glim_cum_probs(pr.link, r.theta, eta);
      for (size_t l = 0; l < L; ++l) {
        if (!(p[l] > 0)) continue;
        const double ml = S * p[l];
        if (n[l] > 0) a.deviance += 2 * n[l] * std::log(n[l] / ml);
        a.pearson += (n[l] - ml) * (n[l] - ml) / ml;
      }
    }
    a.df = static_cast<int64_t>((L - 1) * groups.size()) - q;
    seFactor = scaled_criteria(m, a, pr.scale * pr.scale, r.logLik, &fit);
    if (m->dscale || m->pscale) scale = seFactor;
  }
  model_fit(m, fit, !m->aggregate);
  if (m->itprint && m->gee == nullptr) {
    std::vector<std::string> names;
    for (size_t j = 0; j < r.theta.size(); ++j) names.push_back("Intercept" + std::to_string(j + 1));
    for (size_t j = 0; j < r.aliased.size(); ++j)
      if (r.aliased[j] == 0) names.push_back(glim_parm_name(m, j));
    last_grad_hess(m, r.lastGrad, r.lastHess, names);
  }
  std::vector<EstRow> rows;
  for (size_t j = 0; j < r.theta.size(); ++j)
    rows.push_back({ColumnLabel{"Intercept" + std::to_string(j + 1), {}}, true, r.theta[j], r.thetaSe[j] * seFactor});
  for (size_t j = 0; j < labels.size(); ++j)
    rows.push_back({labels[j], r.aliased[j] == 0, r.beta[j], r.se[j] * seFactor});
  if (converged && glimstmt::flag(m->model, glimstmt::kFlagLrci)) {
    // Profile-likelihood limits replace the Wald limits.
    GlimCumView lv;
    lv.problem = &pr;
    lv.fit = &r;
    const GlimLimits limits = glim_lrci_cum(m, lv);
    for (size_t j = 0; j < rows.size(); ++j) {
      rows[j].lr = true;
      rows[j].lower = limits.lower[j];
      rows[j].upper = limits.upper[j];
    }
  }
  parameter_estimates(m, rows, K, scale, 0, fit.deviance);
  if ((m->covb || m->corrb) && !r.cov.empty()) {
    const size_t T = r.theta.size(), n = T + labels.size();
    std::vector<size_t> kept;
    std::vector<std::string> names;
    for (size_t j = 0; j < T; ++j) {
      kept.push_back(j);
      names.push_back("Intercept" + std::to_string(j + 1));
    }
    for (size_t j = 0; j < labels.size(); ++j)
      if (j >= r.aliased.size() || r.aliased[j] == 0) {
        kept.push_back(T + j);
        names.push_back(glim_parm_name(m, j));
      }
    CovMatrix cm;
    cm.n = kept.size();
    cm.c.assign(cm.n * cm.n, 0.0);
    for (size_t i = 0; i < cm.n; ++i)
      for (size_t j = 0; j < cm.n; ++j) cm.c[i * cm.n + j] = r.cov[kept[i] * n + kept[j]] * seFactor * seFactor;
    covariance_tables(m, cm, names);
  }
  view.cov = r.cov;
  for (double& c : view.cov) c *= seFactor * seFactor;
  if (glimstmt::flag(m->model, glimstmt::kFlagType1)) glim_type1_cum(m, view);
  if (m->gee != nullptr) {
    glimgee_cum(m, pr, r);
    return;
  }
  if (converged && glimstmt::flag(m->model, glimstmt::kFlagType3)) glim_type3_cum(m, view);
  GlimAnalysis an;
  an.m = m;
  an.cum = &pr;
  an.nTheta = static_cast<int32_t>(r.theta.size());
  an.p = static_cast<int32_t>(labels.size());
  an.b = r.theta;
  an.b.insert(an.b.end(), r.beta.begin(), r.beta.end());
  an.cov = r.cov;
  an.cov.resize(an.b.size() * an.b.size(), 0.0);
  for (double& v : an.cov) v *= seFactor * seFactor;
  standardized_covariance(an, r.standardCov, seFactor * seFactor);
  an.converged = converged;
  an.aliased.assign(r.theta.size(), 0);
  an.aliased.insert(an.aliased.end(), r.aliased.begin(), r.aliased.end());
  an.logLik = r.logLik;
  glim_analyses(an);
}

}  // namespace

std::string glim_message_text(int number) {
  const char* text = nullptr;
  int len = 0;
  if (wkread(kGlimSet, number, &text, &len) != 0 || text == nullptr) return "????";
  return std::string(text, static_cast<size_t>(len));
}

std::string glim_message_text(int number, const std::string& insert) {
  std::string t = glim_message_text(number);
  for (const char* mark : {"%1t", "%1s"}) {
    const size_t at = t.find(mark);
    if (at != std::string::npos) return t.replace(at, 3, insert);
  }
  return t;
}

std::vector<ColumnLabel> glim_column_labels(const GlimModel* m, size_t* nLevels) {
  const LevModel* lev = m->lev;
  std::vector<ColumnLabel> out(static_cast<size_t>(lev->n_columns));
  *nLevels = 0;
  for (int e = 0; e < lev->n_effects; ++e) {
    const LevEffect& eff = lev->effects[e];
    *nLevels = std::max(*nLevels, static_cast<size_t>(eff.n_class));
    for (int c = 0; c < eff.n_columns; ++c) {
      ColumnLabel& l = out[static_cast<size_t>(eff.first_column + c)];
      l.effect = eff.name;
      for (int k = 0; k < eff.n_class; ++k) {
        const LevVar& v = lev->class_vars[eff.class_vars[k]];
        const int level = eff.combos[c * eff.n_class + k];
        l.levels.push_back(::qor::field_text_trimmed(v.levels + 16 * level, 16));
      }
    }
  }
  return out;
}

bool glim_held_intercept(const GlimModel* m, double* value) {
  *value = 0;
  if (!m->noInt || m->multinomial) return false;
  if (glimstmt::count(m->model, glimstmt::kModelIntercept) > 0)
    *value = glimstmt::list<double>(m->model, glimstmt::kModelIntercept)[0];
  return true;
}

int glim_parm_number(const GlimModel* m, size_t column) {
  double v = 0;
  return static_cast<int>(column) + (glim_held_intercept(m, &v) ? 2 : 1);
}

std::string glim_parm_name(const GlimModel* m, size_t column) { return "Prm" + std::to_string(glim_parm_number(m, column)); }

namespace {

// The analyses' view of a fit that has no estimates to analyse (it could
// not start or evaluate its likelihood, or its scale vanished): only the
// observation statistics run, at the fit's point when there is one.
void observation_statistics_only(GlimModel* m, const GlimProblem& pr, const GlimResult& r, size_t p) {
  GlimAnalysis an;
  an.m = m;
  an.pr = &pr;
  an.p = static_cast<int32_t>(p);
  an.b = r.beta;
  an.b.resize(p, 0.0);
  an.cov = r.cov;
  an.cov.resize(p * p, 0.0);
  standardized_covariance(an, r.standardCov, 1);
  an.aliased = r.aliased;
  an.aliased.resize(p, 0);
  m->disp.variance = r.dispersion > 0 ? r.dispersion : 1.0;
  an.scale = r.scale;
  if (m->gee != nullptr) an.geeScore = no_gee_fit;
  an.converged = false;
  // A fit that could not start or evaluate its likelihood has no iterate.
  an.estimates = r.status != 6 && r.status != 7;
  glim_analyses(an);
}

}  // namespace

namespace {

// The dense work space of the fit and its analyses: six matrices over the
// c parameters (design columns and a cumulative model's intercepts) alive
// together at most (the aliasing sweep's crossproduct, the general form of
// the estimable functions in two forms, the covariance as reported and
// standardized, the analyses' copy). Sized in doubles, so that no integer
// product overflows, and tried once before the fit: a model that needs
// more than the step can have (its memory limit, the machine's memory) is
// refused with the size it needs.
void plan_work_space(GlimModel* m, double c) {
  const double bytes = 6 * c * c * static_cast<double>(sizeof(double));
  bool ok = bytes <= qor_work_space_limit() && bytes < 9223372036854775808.0;
  if (ok) {
    void* block = vmalcp_handler(m->groupPool, static_cast<size_t>(bytes), 0);
    ok = block != nullptr;
    if (ok) vmfree_handler(m->groupPool, block, 0, 4);
  }
  if (!ok) {
    xmemmsg(bytes);
    xexit(kExitMemory, 0);
  }
}

}  // namespace

void glimdrv(GlimModel* m) {
  m->disp = GlimDispersion{};
  const size_t levels = m->data.levelTexts.size();
  plan_work_space(m, static_cast<double>(m->lev->n_columns) +
                         (m->multinomial && levels > 0 ? static_cast<double>(levels - 1) : 0.0));
  size_t K = 0;
  const std::vector<ColumnLabel> labels = glim_column_labels(m, &K);
  if (m->covb || m->corrb || m->itprint) glim_parminfo(m);
  if (m->multinomial) {
    multinomial(m, labels, K);
    return;
  }
  GlimProblem pr = problem(m);
  // The standardized design the aliasing forms serves the fit too.
  GlimDesign design;
  {
    // The aliasing of the design: a design whose columns are all aliased
    // has nothing to estimate (the step ends); as many observations as
    // estimated parameters leave no degrees of freedom for a scale, which
    // is then held fixed, and DSCALE and PSCALE are not used.
    pr.aliased = glim_design_aliasing(pr, &design);
    const int64_t q = std::count(pr.aliased.begin(), pr.aliased.end(), int8_t{0});
    if (q == 0) {
      xpmlog(kGlimSet, 579);
      xexit(kExitStatement, 0);
    }
    if (m->data.nUsed == q) {
      xpmlog(kGlimSet, 94);
      m->dscale = m->pscale = false;
      m->scaleEstimated = false;
      scale_method(m, &pr);
    }
  }
  GlimResult r = glim_fit(pr, &design);
  m->vanishingDeviance = r.vanishingDeviance;
  m->dispersionFloor = r.vanishingDeviance / std::max(1.0, r.freqSum);
  if (r.status == 8) {
    xpmlog(kGlimSet, 161);
    m->groupError = true;
    return;
  }
  ++m->groupsFitted;
  // The group's dispersion. DSCALE and PSCALE of the records themselves
  // (the fit has formed the same dispersion) that cannot be used leave the
  // estimates, with the covariance and the scale at unit dispersion.
  const bool iterate = r.status != 6 && r.status != 7;
  m->disp = GlimDispersion{};
  m->disp.df = r.df;
  if ((pr.scaleMethod == kScaleDeviance || pr.scaleMethod == kScalePearson) && iterate &&
      !set_dispersion(m, r.deviance, r.pearson, r.df)) {
    pr.scaleMethod = kScaleFixed;
    pr.scaleValue = 1;
    r = glim_fit(pr);
  }
  // With TYPE1 the history of the full model is that of the last of the
  // nested fits. Under REPEATED this fit only starts the GEE iterations,
  // whose own history is printed.
  if (m->itprint && m->gee == nullptr && !r.history.empty() && !glimstmt::flag(m->model, glimstmt::kFlagType1))
    iteration_history(m, r, labels);
  fit_messages(m, r.status, r.gradientCriterion);
  GlimFitView view;
  view.problem = &pr;
  view.fit = &r;
  if (r.status == 6 || r.status == 7) {
    // No iterate (the fit could not start or evaluate its likelihood): the
    // Type 1 table (written whatever became of the full model) and the
    // observation statistics, missing; after REPEATED the GEE fit that
    // would start from it is not made.
    if (glimstmt::flag(m->model, glimstmt::kFlagType1)) glim_type1(m, view);
    if (m->gee != nullptr) xpmlog(kGlimSet, 550);
    observation_statistics_only(m, pr, r, labels.size());
    return;
  }
  // A fit that stopped short (iteration limit, ridge exhausted, a Hessian
  // that is not positive definite) reports its last iterate like
  // estimates: the fit criteria, the estimates with Wald limits, the
  // covariance and the observation statistics there; what needs a
  // converged fit (likelihood-ratio limits, the Type 3 analysis, LSMEANS,
  // ESTIMATE and CONTRAST) is left out. After REPEATED the GEE fit starts
  // from it.
  const bool converged = r.status == 0;
  if (r.scaleVanished) {
    // The model fits the data exactly: no likelihood-based analysis.
    xpmlog(kGlimSet, 190);
    m->groupError = true;
  }
  GlimResult fit = r;
  double seFactor = 1;
  std::vector<std::vector<size_t>> groups;
  if (m->aggregate) groups = subpopulations(m, pr.rowStart, pr.cellCol, pr.cellVal, pr.offset);
  if (m->aggregate) {
    // Subpopulations of the two-level response: S trials, Y events.
    Aggregated a;
    int32_t q = 0;
    for (int8_t al : r.aliased) q += al == 0;
    for (const std::vector<size_t>& g : groups) {
      double S = 0, Y = 0;
      for (size_t i : g) {
        const double fw = weight_of(pr.freq, pr.weight, i);
        S += fw;
        Y += fw * pr.y[i];
      }
      const double mu = mean_of(m, linear_predictor(pr, r.beta, g.back())), mm = S * mu;
      if (Y > 0) a.deviance += 2 * Y * std::log(Y / mm);
      if (S - Y > 0) a.deviance += 2 * (S - Y) * std::log((S - Y) / (S - mm));
      if (mu > 0 && mu < 1) a.pearson += (Y - mm) * (Y - mm) / (mm * (1 - mu));
    }
    a.df = static_cast<int64_t>(groups.size()) - q;
    seFactor = scaled_criteria(m, a, r.dispersion, r.logLik, &fit);
    if (m->dscale || m->pscale) fit.scale = seFactor;
  }
  if ((m->distCode == kDistNegBin || m->distCode == kDistGeometric) && (m->dscale || m->pscale)) {
    // The negative binomial keeps its dispersion k; DSCALE and PSCALE scale
    // the information of every parameter, k's included, by 1/d.
    Aggregated a;
    a.deviance = r.deviance;
    a.pearson = r.pearson;
    a.df = r.df;
    seFactor = scaled_criteria(m, a, 1.0, r.logLik, &fit);
    fit.scaleSe = r.scaleSe * seFactor;
  }
  model_fit(m, fit);
  if (m->itprint && m->gee == nullptr) {
    std::vector<std::string> names;
    for (size_t j = 0; j < r.aliased.size(); ++j)
      if (r.aliased[j] == 0) names.push_back(glim_parm_name(m, j));
    if (r.lastGrad.size() > names.size())
      names.push_back(glim_message_text(m->distCode == kDistNegBin || m->distCode == kDistGeometric ? 552 : 36));
    last_grad_hess(m, r.lastGrad, r.lastHess, names);
  }
  // The analyses see the covariance as reported. A scale estimated by
  // maximum likelihood is estimated again by their refits; a held one
  // (SCALE=, DSCALE, PSCALE, or none) has its dispersion, DSCALE's or
  // PSCALE's included.
  const bool nb = m->distCode == kDistNegBin || m->distCode == kDistGeometric;
  m->disp.ml = pr.scaleMethod == kScaleDefault &&
               (nb || m->distCode == kDistNormal || m->distCode == kDistGamma || m->distCode == kDistInvGauss);
  m->disp.variance = r.dispersion * seFactor * seFactor;
  view.cov = r.cov;
  for (double& c : view.cov) c *= seFactor * seFactor;
  GlimLimits limits;
  const bool lrci = converged && glimstmt::flag(m->model, glimstmt::kFlagLrci) && !r.scaleVanished;
  if (lrci) limits = glim_lrci(m, view);
  std::vector<EstRow> rows;
  // The intercept held under NOINT: its value, without a standard error.
  double held = 0;
  if (glim_held_intercept(m, &held)) rows.push_back({ColumnLabel{"Intercept", {}}, true, held, 0});
  for (size_t j = 0; j < labels.size(); ++j) {
    rows.push_back({labels[j], r.aliased[j] == 0, r.beta[j], r.se[j] * seFactor});
    if (lrci) {
      rows.back().lr = true;
      rows.back().lower = limits.lower[j];
      rows.back().upper = limits.upper[j];
    }
  }
  parameter_estimates(m, rows, K, fit.scale, fit.scaleSe, fit.deviance, lrci ? &limits : nullptr);
  // With REPEATED the Type 3 analysis is the GEE model's.
  const bool analyses = !r.scaleVanished;
  if (analyses) glim_lagrange(m, view);
  // The Type 1 table is written whatever became of the full model.
  if (glimstmt::flag(m->model, glimstmt::kFlagType1)) glim_type1(m, view);
  if (analyses && converged && m->gee == nullptr && glimstmt::flag(m->model, glimstmt::kFlagType3))
    glim_type3(m, view);
  if ((m->covb || m->corrb) && !r.cov.empty()) {
    const size_t p = labels.size();
    const bool withScale = fit.scaleSe > 0;
    std::vector<size_t> kept;
    std::vector<std::string> names;
    for (size_t j = 0; j < p; ++j)
      if (j >= r.aliased.size() || r.aliased[j] == 0) {
        kept.push_back(j);
        names.push_back(glim_parm_name(m, j));
      }
    const size_t k = kept.size();
    CovMatrix cm;
    cm.n = k + (withScale ? 1 : 0);
    cm.c.assign(cm.n * cm.n, 0.0);
    for (size_t i = 0; i < k; ++i)
      for (size_t j = 0; j < k; ++j) cm.c[i * cm.n + j] = r.cov[kept[i] * p + kept[j]] * seFactor * seFactor;
    if (withScale) {
      cm.c[k * cm.n + k] = fit.scaleSe * fit.scaleSe;
      for (size_t j = 0; j < k && !r.scaleCov.empty(); ++j)
        cm.c[k * cm.n + j] = cm.c[j * cm.n + k] = r.scaleCov[kept[j]] * seFactor * seFactor;
      names.push_back(glim_message_text(m->distCode == kDistNegBin || m->distCode == kDistGeometric ? 552 : 36));
    }
    covariance_tables(m, cm, names);
  }
  if (m->gee != nullptr) {
    glimgee(m, pr, r);
    return;
  }
  if (!analyses) {
    observation_statistics_only(m, pr, r, labels.size());
    return;
  }
  GlimAnalysis an;
  an.m = m;
  an.pr = &pr;
  an.p = static_cast<int32_t>(labels.size());
  an.b = r.beta;
  an.cov = r.cov;
  an.cov.resize(labels.size() * labels.size(), 0.0);
  for (double& v : an.cov) v *= seFactor * seFactor;
  standardized_covariance(an, r.standardCov, seFactor * seFactor);
  an.aliased = r.aliased;
  an.deviance = r.deviance;
  an.logLik = r.logLik;
  an.scale = fit.scale;
  an.converged = converged;
  an.heldIntercept = held;
  glim_analyses(an);
}
