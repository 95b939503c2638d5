// Type 1 and Type 3 analyses of a FAMLIN fit and their tables (see
// glimanal.h). The Type 1 analysis fits the models of the first k effects
// in turn; the Type 3 analysis takes each effect's hypothesis rows from the
// general form of the estimable functions and either forms the Wald
// statistic from the full fit or refits the model under the hypothesis.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "classlib/zwaldqf.h"
#include "famlin/glimanal.h"
#include "famlin/glimstmt.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zpgx2.h"
#include "numeric/zplbfnc.h"
#include "classlib/zlevhyp.h"

namespace {

double missing() { return qor_missing_value('.'); }
double blank() { return qor_missing_value('_'); }

// Upper chi-square tail with the degrees of freedom truncated to an
// integer; missing below 1 degree of freedom.
double chi_tail(double x, double df) {
  if (qor_is_missing(x) || qor_is_missing(df) || df < 1) return missing();
  return zpgx2(x, static_cast<int32_t>(df));
}

// Upper F tail; missing when it cannot be formed.
double f_tail(double f, double df1, double df2) {
  double p = 0;
  if (qor_is_missing(f) || !(df1 > 0) || !(df2 > 0) || zplbfnc(f, df1, df2, 0, &p) != 0) return missing();
  return 1 - p;
}

// The per-effect statistics of one analysis table.
struct EffectTests {
  explicit EffectTests(size_t n)
      : numDf(n, missing()), denDf(n, missing()), fitStat(n, missing()), chiSq(n, missing()),
        probChiSq(n, missing()), fValue(n, missing()), probF(n, missing()) {}
  std::vector<double> numDf, denDf, fitStat, chiSq, probChiSq, fValue, probF;
  bool wald = false;
};

bool has_intercept(const GlimModel* m) { return (m->lev->flags & kLevNoInt) == 0 && m->lev->n_effects > 0; }

// One analysis table: a row per effect of the model description whose
// numDf is not exactly -1.
void glimaod(GlimModel* m, const LevModel* lev, const EffectTests& t, int label, const char* name, const char* path,
             bool type1) {
  // Room for "Intercepts" in the cumulative model.
  int width = m->multinomial ? 11 : 1;
  for (int e = 0; e < lev->n_effects; ++e) width = std::max(width, static_cast<int>(std::strlen(lev->effects[e].name)));
  std::vector<char> source(static_cast<size_t>(width), ' ');
  const bool fColumns = m->disp.fTests && !t.wald;
  double numDf = 0, denDf = 0, fitStat = 0, chiSq = 0, probChiSq = 0, fValue = 0, probF = 0;
  void* table = glimotb::create(m->manager, "data", name, otbmsg(0, label));
  glimotb::column(table, kOtbCharRef, "Source", source.data(), width, otbmsg(0, 241));
  if (type1) {
    if (m->scaleEstimated)
      glimotb::column(table, kOtbDouble, "Loglike2", &fitStat, 0, otbmsg(0, 243));
    else
      glimotb::column(table, kOtbDouble, "Deviance", &fitStat);
  }
  if (fColumns) {
    glimotb::column(table, kOtbDouble, "NumDF", &numDf);
    glimotb::column(table, kOtbDouble, "DenDF", &denDf);
    glimotb::column(table, kOtbDouble, "FValue", &fValue);
    glimotb::column(table, kOtbDouble, "ProbF", &probF);
  } else {
    glimotb::column(table, kOtbDouble, "DF", &numDf);
  }
  glimotb::column(table, kOtbDouble, "ChiSq", &chiSq);
  glimotb::column(table, kOtbDouble, "ProbChiSq", &probChiSq);
  void* open = glimotb::open(m->manager, table, path);
  for (int e = 0; e < lev->n_effects; ++e) {
    const size_t i = static_cast<size_t>(e);
    if (t.numDf[i] == -1.0) continue;
    glimotb::field(source.data(), width, lev->effects[e].name);
    numDf = t.numDf[i];
    denDf = t.denDf[i];
    fitStat = t.fitStat[i];
    chiSq = t.chiSq[i];
    probChiSq = t.probChiSq[i];
    fValue = t.fValue[i];
    probF = t.probF[i];
    glimotb::row(table);
  }
  glimotb::close(m->manager, table, open);
}

// Fit statistic of a Type 1 row: twice the log-likelihood when the scale is
// estimated, else the deviance.
double fit_stat(const GlimModel* m, const GlimResult& r) {
  if (m->scaleEstimated) return std::fabs(r.logLik) < 8.988465674311579e+307 ? 2 * r.logLik : missing();
  return r.deviance;
}

// A nested fit of the Type 1 sequence that did not converge says so
// (185); one stopped short (iteration limit, ridge, Hessian) keeps the
// statistics of its last iterate and the sequence goes on, one whose
// likelihood could not be evaluated ends it (false).
bool stopped_fit_usable(int32_t status, double logLik, const char* effect) {
  if (status != 0) glim_refit_stopped(185, static_cast<int>(std::strlen(effect)), effect);
  return status != 6 && status != 7 && std::isfinite(logLik) && std::fabs(logLik) < 8.988465674311579e+307;
}

// The estimable functions of a design (glim_estimable).
GlimEstimable estimable_functions(const GlimProblem& pr, const std::vector<int8_t>& aliased) {
  const GlimRows rows{pr.rowStart.size() - 1, pr.rowStart.data(), pr.cellCol.data(), pr.cellVal.data()};
  return glim_estimable(rows, pr.freq.empty() ? nullptr : pr.freq.data(), pr.weight.empty() ? nullptr : pr.weight.data(),
                        pr.columnKind, pr.interceptColumn, aliased);
}

// A refit from the weighted least-squares start, and when that fails from
// the starting values the problem carries (derived from the full model's
// estimates); with `keepLimit` a fit stopped by the iteration limit is
// kept as it is (its last iterate is the one MAXITER= asks for).
GlimResult refit(GlimProblem pr, bool keepLimit = false) {
  std::vector<double> start;
  start.swap(pr.start);
  GlimResult r = glim_fit(pr);
  if (keepLimit && r.status == 1) return r;
  if ((r.status != 0 || !std::isfinite(r.logLik)) && !start.empty()) {
    pr.start = std::move(start);
    r = glim_fit(pr);
  }
  return r;
}

// The Wald statistic of k hypothesis rows (over the p design columns,
// aliased ones left out) at the estimates beta with covariance cov(a, b)
// into row i of t; a negative quadratic form hides the row.
template <class Cov>
bool wald_test(EffectTests& t, size_t i, const double* rows, int32_t k, const std::vector<int8_t>& aliased,
               const std::vector<double>& beta, Cov cov, double singular) {
  const size_t p = aliased.size(), ku = static_cast<size_t>(k);
  std::vector<double> lb(ku, 0.0), M(ku * ku, 0.0);
  for (size_t r = 0; r < ku; ++r) {
    const double* lr = rows + r * p;
    for (size_t c = 0; c < p; ++c)
      if (aliased[c] == 0) lb[r] += lr[c] * beta[c];
    for (size_t s = 0; s <= r; ++s) {
      const double* ls = rows + s * p;
      double sum = 0;
      for (size_t a = 0; a < p; ++a) {
        if (aliased[a] != 0 || lr[a] == 0) continue;
        for (size_t b = 0; b < p; ++b)
          if (aliased[b] == 0) sum += lr[a] * cov(a, b) * ls[b];
      }
      M[r * ku + s] = M[s * ku + r] = sum;
    }
  }
  int32_t rank = 0;
  const double W = zwaldqf(M, lb, k, singular, &rank);
  if (W < 0) return false;
  t.numDf[i] = rank;
  t.chiSq[i] = W;
  t.probChiSq[i] = chi_tail(W, rank);
  return true;
}

// The likelihood-ratio statistic chi of an effect's k hypothesis rows into
// row i of t, with its F form (chi / k) under DSCALE or PSCALE.
void type3_statistics(EffectTests& t, size_t i, int32_t k, const GlimDispersion& d, double chi) {
  t.chiSq[i] = std::max(0.0, chi);
  t.probChiSq[i] = chi_tail(t.chiSq[i], k);
  if (d.fTests) {
    t.fValue[i] = t.chiSq[i] / k;
    t.probF[i] = f_tail(t.fValue[i], k, static_cast<double>(d.df));
  }
}

// A Wald quadratic form that could not be formed: the Type 3 analysis
// fails and no table is written.
void type3_failed() { glim_refit_stopped(532); }

// The Type 1 sequence over the E effects of a model description: fit(e,
// &result) fits the model of effects 0 .. e and gives its fit statistic,
// residual df and its part of a likelihood-ratio statistic
// (GlimDispersion::support), or false when the fit failed (the sequence
// stops there). The group's dispersion d gives the F tests' denominator df.
struct NestedFit {
  double stat = 0, support = 0;
  int64_t df = 0;
};

template <class Fit>
EffectTests type1_sequence(int E, const GlimDispersion& d, Fit fit) {
  EffectTests t(static_cast<size_t>(E));
  double P = 0, Q = 0;
  int last = -1;
  for (int e = 0; e < E; ++e) {
    NestedFit r;
    if (!fit(e, &r)) break;
    const size_t i = static_cast<size_t>(e);
    t.fitStat[i] = r.stat;
    t.numDf[i] = std::max(0.0, P - static_cast<double>(r.df));
    t.chiSq[i] = std::max(0.0, r.support - Q);
    t.probChiSq[i] = t.numDf[i] > 0 ? chi_tail(t.chiSq[i], t.numDf[i]) : missing();
    t.fValue[i] = t.numDf[i] > 0 ? t.chiSq[i] / t.numDf[i] : missing();
    if (e == 0) t.numDf[i] = t.chiSq[i] = t.probChiSq[i] = t.fValue[i] = t.probF[i] = blank();
    P = static_cast<double>(r.df);
    Q = r.support;
    last = e;
  }
  // The F tests' denominator: the df of the dispersion (of the full model,
  // also when the sequence stopped early).
  const double denDf = static_cast<double>(d.df);
  for (int e = 1; e < E; ++e) {
    const size_t i = static_cast<size_t>(e);
    t.denDf[i] = denDf;
    if (e <= last && t.numDf[i] > 0) t.probF[i] = f_tail(t.fValue[i], t.numDf[i], denDf);
  }
  if (E > 0) t.denDf[0] = blank();
  return t;
}

}  // namespace

GlimProblem glim_refit_problem(const GlimProblem& full) {
  GlimProblem b = full;
  if (b.scaleMethod == kScaleDeviance || b.scaleMethod == kScalePearson) {
    b.scaleMethod = kScaleFixed;
    b.scaleValue = 1;
  }
  b.robust = false;
  b.expected = false;
  b.initial.clear();
  return b;
}

GlimProblem glim_first_columns(const GlimProblem& full, int32_t columns) {
  GlimProblem b = full;
  b.p = columns;
  b.aliased.clear();
  if (b.start.size() == static_cast<size_t>(full.p)) b.start.resize(static_cast<size_t>(columns));
  if (b.columnKind.size() == static_cast<size_t>(full.p)) b.columnKind.resize(static_cast<size_t>(columns));
  b.rowStart.assign(1, 0);
  b.cellCol.clear();
  b.cellVal.clear();
  for (size_t i = 0; i + 1 < full.rowStart.size(); ++i) {
    for (size_t k = full.rowStart[i]; k < full.rowStart[i + 1]; ++k)
      if (full.cellCol[k] < columns) {
        b.cellCol.push_back(full.cellCol[k]);
        b.cellVal.push_back(full.cellVal[k]);
      }
    b.rowStart.push_back(b.cellCol.size());
  }
  return b;
}

GlimProblem glim_restricted(const GlimProblem& full, const std::vector<int8_t>& aliased, const double* L, int32_t k,
                            std::vector<double>* map) {
  const size_t p = static_cast<size_t>(full.p);
  std::vector<int32_t> est;
  std::vector<int32_t> pos(p, -1);
  for (size_t c = 0; c < p; ++c)
    if (aliased[c] == 0) {
      pos[c] = static_cast<int32_t>(est.size());
      est.push_back(static_cast<int32_t>(c));
    }
  const size_t q = est.size();
  // The restriction is laid out in the standardized parameters of the fit
  // (GlimStandard), whose design is well conditioned whatever the units and
  // offsets of the covariates: L b = (L T) g with b = T g.
  const GlimRows rows{full.rowStart.size() - 1, full.rowStart.data(), full.cellCol.data(), full.cellVal.data()};
  GlimStandard columns;
  int32_t intercept = -1;
  if (full.columnKind.size() == p && full.interceptColumn >= 0 && pos[static_cast<size_t>(full.interceptColumn)] >= 0)
    intercept = full.interceptColumn;
  if (full.columnKind.size() == p) columns = glim_column_standard(rows, full.columnKind, intercept, 0);
  // Columns that make the constant take the centring only when the fit
  // estimates each of them (a cumulative model's intercepts alias one).
  bool constantAliased = false;
  for (int32_t c : columns.constant) constantAliased = constantAliased || pos[static_cast<size_t>(c)] < 0;
  if (constantAliased) columns = glim_column_standard(rows, full.columnKind, intercept, 0, false);
  bool centred = false;
  for (double c : columns.center) centred = centred || c != 0;
  const GlimStandard toRaw = glim_parameter_standard(columns, est, 0, centred ? intercept : -1);
  std::vector<size_t> zStart;
  std::vector<int32_t> zCol;
  std::vector<double> zVal;
  GlimRows design = rows;
  if (!columns.identity()) {
    glim_standard_rows(rows, columns, &zStart, &zCol, &zVal);
    design = GlimRows{rows.n, zStart.data(), zCol.data(), zVal.data()};
  }
  // Orthonormal basis of the rows of L T over the estimated columns, then
  // of its complement (Gram-Schmidt, twice for accuracy).
  std::vector<std::vector<double>> basis;
  auto add = [&](std::vector<double> v, double threshold) {
    double norm0 = 0;
    for (double x : v) norm0 += x * x;
    norm0 = std::sqrt(norm0);
    if (!(norm0 > 0)) return false;
    for (int pass = 0; pass < 2; ++pass)
      for (const std::vector<double>& b : basis) {
        double d = 0;
        for (size_t j = 0; j < q; ++j) d += v[j] * b[j];
        for (size_t j = 0; j < q; ++j) v[j] -= d * b[j];
      }
    double norm = 0;
    for (double x : v) norm += x * x;
    norm = std::sqrt(norm);
    if (!(norm > threshold * norm0)) return false;
    for (double& x : v) x /= norm;
    basis.push_back(std::move(v));
    return true;
  };
  for (int32_t r = 0; r < k; ++r) {
    std::vector<double> v(q);
    for (size_t j = 0; j < q; ++j) v[j] = L[static_cast<size_t>(r) * p + static_cast<size_t>(est[j])];
    toRaw.unapply_transposed(v.data(), q);
    add(std::move(v), 1e-8);
  }
  const size_t rank = basis.size();
  for (size_t j = 0; j < q && basis.size() < q; ++j) {
    std::vector<double> e(q, 0.0);
    e[j] = 1;
    add(std::move(e), 1e-6);
  }
  const size_t s = basis.size() - rank;
  if (map != nullptr) {
    // T times the complement's vectors, over the design columns.
    map->assign(p * s, 0.0);
    std::vector<double> raw(q);
    for (size_t j = 0; j < s; ++j) {
      toRaw.unapply(basis[rank + j].data(), raw.data(), q);
      for (size_t c = 0; c < p; ++c)
        if (pos[c] >= 0) (*map)[c * s + j] = raw[static_cast<size_t>(pos[c])];
    }
  }
  GlimProblem b = full;
  b.p = static_cast<int32_t>(s);
  b.aliased.clear();
  // Columns of the basis: tested as they are.
  b.columnKind.clear();
  b.interceptColumn = -1;
  // Starting values: the projection of the full model's (standardized)
  // onto the subspace.
  if (full.start.size() == p) {
    std::vector<double> raw(q), g(q);
    for (size_t c = 0; c < q; ++c) raw[c] = full.start[static_cast<size_t>(est[c])];
    toRaw.apply(raw.data(), g.data(), q);
    b.start.assign(s, 0.0);
    for (size_t j = 0; j < s; ++j)
      for (size_t c = 0; c < q; ++c) b.start[j] += basis[rank + j][c] * g[c];
  }
  b.rowStart.assign(1, 0);
  b.cellCol.clear();
  b.cellVal.clear();
  std::vector<double> z(s);
  for (size_t i = 0; i < design.n; ++i) {
    std::fill(z.begin(), z.end(), 0.0);
    for (size_t c = design.rowStart[i]; c < design.rowStart[i + 1]; ++c) {
      const int32_t at = pos[static_cast<size_t>(design.cellCol[c])];
      if (at < 0) continue;
      for (size_t j = 0; j < s; ++j) z[j] += design.cellVal[c] * basis[rank + j][static_cast<size_t>(at)];
    }
    for (size_t j = 0; j < s; ++j)
      if (z[j] != 0) {
        b.cellCol.push_back(static_cast<int32_t>(j));
        b.cellVal.push_back(z[j]);
      }
    b.rowStart.push_back(b.cellCol.size());
  }
  return b;
}

void glim_history_rows(std::vector<GlimIterRow>* rows, const std::string& label, const GlimResult& r, size_t p,
                       const std::vector<double>* map) {
  const size_t pr = r.aliased.size();
  const double halfDeviance = r.deviance / 2, dispersion = r.dispersion > 0 ? r.dispersion : 1.0;
  std::vector<double> own(pr);
  for (const GlimIter& it : r.history) {
    size_t k = 0;
    for (size_t j = 0; j < pr; ++j) own[j] = r.aliased[j] != 0 || k >= it.beta.size() ? 0.0 : it.beta[k++];
    std::vector<double> full(p, 0.0);
    if (map != nullptr) {
      for (size_t c = 0; c < p; ++c)
        for (size_t j = 0; j < pr; ++j) full[c] += (*map)[c * pr + j] * own[j];
    } else {
      for (size_t c = 0; c < p && c < pr; ++c) full[c] = own[c];
    }
    // With a scale estimated by maximum likelihood the row has the scale
    // at its parameters and the log-likelihood there.
    const double logLik =
        std::isfinite(it.fullLogLik) ? it.fullLogLik : r.logLik + (it.logLik + halfDeviance) / dispersion;
    rows->push_back({label, it.iteration, it.ridge, logLik, std::move(full), it.scale});
  }
}

void glim_iteration_table(GlimModel* m, const char* name, const std::vector<GlimIterRow>& rows, size_t p,
                          bool labelled, const std::vector<std::string>& names, const std::vector<int8_t>& aliased,
                          int title, int head) {
  int width = 1;
  for (const GlimIterRow& r : rows) width = std::max(width, static_cast<int>(r.label.size()));
  std::vector<char> label(static_cast<size_t>(width));
  int32_t iter = 0;
  double ridge = 0, loglik = 0;
  std::vector<double> values(p);
  double scale = 0;
  bool withScale = false;
  for (const GlimIterRow& r : rows) withScale = withScale || std::isfinite(r.scale);
  // The columns an aliased parameter would have are left out: the model
  // has no such parameter.
  const size_t lead = aliased.size() < p ? p - aliased.size() : 0;
  auto fitted = [&](size_t j) { return j < lead || j - lead >= aliased.size() || aliased[j - lead] == 0; };
  void* t = glimotb::create(m->manager, "data", name, otbmsg(0, title));
  glimotb::column(t, kOtbInt, "Iter", &iter);
  if (labelled) glimotb::column(t, kOtbCharRef, "Label", label.data(), width, otbmsg(0, head));
  glimotb::column(t, kOtbDouble, "Ridge", &ridge);
  glimotb::column(t, kOtbDouble, "Loglike", &loglik);
  for (size_t j = 0; j < p; ++j) {
    if (!fitted(j)) continue;
    // Every history heads its parameters' columns Prm1, Prm2, ... (the
    // intercepts of a cumulative model Intercept1, ...), as the parameter
    // information table names them.
    const std::string cname = j < names.size() ? names[j] : glim_parm_name(m, j);
    glimotb::column(t, kOtbDouble, cname.c_str(), &values[j], 0, otbtxt(cname.c_str(), static_cast<int>(cname.size())));
  }
  // The scale estimated with the regression parameters, the last column.
  if (withScale) {
    const std::string sname =
        glim_message_text(m->distCode == kDistNegBin || m->distCode == kDistGeometric ? 552 : 36);
    glimotb::column(t, kOtbDouble, "Scale", &scale, 0, otbtxt(sname.c_str(), static_cast<int>(sname.size())));
  }
  void* open = glimotb::open(m->manager, t, "stat.famlin.ithist");
  for (const GlimIterRow& r : rows) {
    iter = r.iter;
    glimotb::field(label.data(), width, r.label);
    ridge = r.ridge;
    loglik = r.logLik;
    for (size_t j = 0; j < p; ++j) values[j] = j < r.parms.size() ? r.parms[j] : 0.0;
    scale = std::isfinite(r.scale) ? r.scale : qor_missing_value('.');
    glimotb::row(t);
  }
  glimotb::close(m->manager, t, open);
}

void glim_type1(GlimModel* m, const GlimFitView& v) {
  const int E = m->lev->n_effects;
  if (E == 0) return;
  GlimProblem base = glim_refit_problem(*v.problem);
  base.start = v.fit->beta;
  std::vector<GlimIterRow> history;
  const size_t p = static_cast<size_t>(v.problem->p);
  const EffectTests t = type1_sequence(E, m->disp, [&](int e, NestedFit* out) {
    const LevEffect& eff = m->lev->effects[e];
    const GlimResult r = refit(glim_first_columns(base, eff.first_column + eff.n_columns), true);
    if (m->itprint) glim_history_rows(&history, eff.name, r, p);
    if (r.scaleVanished) {
      // The model up to this effect fits the data exactly: no likelihood
      // to compare, the sequence ends (once said, by the main fit when the
      // full model fits exactly too).
      if (!v.fit->scaleVanished) xpmlog(kGlimSet, 190);
      return false;
    }
    if (!stopped_fit_usable(r.status, r.logLik, eff.name)) return false;
    *out = NestedFit{fit_stat(m, r), m->disp.support(r.logLik, r.deviance), r.df};
    return true;
  });
  if (m->itprint) glim_iteration_table(m, "IterParms", history, p, true, {}, v.fit->aliased, 287, 223);
  glimaod(m, m->lev, t, m->disp.fTests ? 313 : 309, "Type1", "Zoru.Famlin.Type1", true);
}

void glim_type3(GlimModel* m, const GlimFitView& v) {
  const GlimResult& full = *v.fit;
  GlimType3Rows hyp(m, *v.problem, full.aliased);
  const LevModel* lev = hyp.model();
  const int E = lev->n_effects, first = hyp.first();
  const size_t p = static_cast<size_t>(v.problem->p);
  const bool wald = glimstmt::flag(m->model, glimstmt::kFlagWald) || m->robust;
  if (E <= first) return;
  EffectTests t(static_cast<size_t>(E));
  t.wald = wald;
  if (first == 1) t.numDf[0] = t.denDf[0] = -1.0;
  GlimProblem base = glim_refit_problem(*v.problem);
  base.start = full.beta;
  const GlimDispersion& disp = m->disp;
  // The full model's part of the statistics: its deviance (which does not
  // depend on the scale), or its log-likelihood at its own scale.
  const double fullSupport = disp.support(full.logLik, full.deviance);
  std::vector<GlimIterRow> history;
  for (int e = first; e < E; ++e) {
    const size_t i = static_cast<size_t>(e);
    int32_t k = 0;
    const std::vector<double> L = hyp.rows(e, &k);
    t.numDf[i] = 0;
    t.denDf[i] = static_cast<double>(disp.df);
    if (k == 0) {
      t.chiSq[i] = 0;
      continue;
    }
    if (wald) {
      if (!wald_test(t, i, L.data(), k, full.aliased, full.beta, [&](size_t a, size_t b) { return v.cov[a * p + b]; },
                     m->singular)) {
        type3_failed();
        return;
      }
      continue;
    }
    t.numDf[i] = k;
    std::vector<double> map;
    const GlimResult r = refit(glim_restricted(base, full.aliased, L.data(), k, &map));
    if (m->itprint) glim_history_rows(&history, lev->effects[e].name, r, p, &map);
    if (r.status != 0 || !std::isfinite(r.logLik)) {
      const std::string name = lev->effects[e].name;
      glim_refit_stopped(173, static_cast<int>(name.size()), name.c_str());
      continue;
    }
    type3_statistics(t, i, k, disp, fullSupport - disp.support(r.logLik, r.deviance));
  }
  if (!wald && m->itprint) glim_iteration_table(m, "IterType3", history, p, true, {}, full.aliased, 221, 223);
  if (wald)
    glimaod(m, lev, t, 247, "Type3", "Zoru.Famlin.Type3Wald", false);
  else
    glimaod(m, lev, t, m->disp.fTests ? 314 : 310, "Type3", "Zoru.Famlin.Type3LR", false);
}

namespace {

// The model description of the cumulative model: an effect "Intercepts"
// (one column standing for the intercepts, which every effect contains)
// before the effects of the MODEL statement, whose columns move up by one.
struct MultiModel {
  LevModel model;
  std::vector<LevEffect> effects;
};

char kIntercepts[] = "Intercepts";

void multi_model(const LevModel* lev, MultiModel* out) {
  out->model = *lev;
  out->effects.assign(static_cast<size_t>(lev->n_effects) + 1, LevEffect{});
  out->effects[0].name = kIntercepts;
  out->effects[0].first_column = 0;
  out->effects[0].n_columns = 1;
  out->effects[0].n_combos = 1;
  for (int e = 0; e < lev->n_effects; ++e) {
    out->effects[static_cast<size_t>(e) + 1] = lev->effects[e];
    out->effects[static_cast<size_t>(e) + 1].first_column += 1;
  }
  out->model.effects = out->effects.data();
  out->model.n_effects = lev->n_effects + 1;
  out->model.n_columns = lev->n_columns + 1;
  out->model.flags = static_cast<uint8_t>(lev->flags & ~kLevNoInt);
}

// The cumulative problem with its slope design replaced by columns
// [first, first + p) of a design given by rows.
// Its columns' kinds are the design's; a design without them (the
// restricted one, whose columns combine the slopes' columns) has every
// column centred and scaled like a covariate (the intercepts take the
// centring).
GlimCumProblem with_design(const GlimCumProblem& full, const GlimProblem& design) {
  GlimCumProblem c = full;
  c.p = design.p;
  c.rowStart = design.rowStart;
  c.cellCol = design.cellCol;
  c.cellVal = design.cellVal;
  if (full.columnKind.size() != static_cast<size_t>(full.p)) c.columnKind.clear();
  else if (design.columnKind.size() == static_cast<size_t>(design.p)) c.columnKind = design.columnKind;
  else c.columnKind.assign(static_cast<size_t>(design.p), kColumnContinuous);
  return c;
}

// The slope design of the cumulative problem as a GlimProblem (design,
// frequencies and weights only); with `constant` a column of ones first.
GlimProblem design_of(const GlimCumProblem& c, bool constant) {
  GlimProblem d;
  d.n = c.n;
  d.p = c.p + (constant ? 1 : 0);
  d.freq = c.freq;
  d.weight = c.weight;
  if (c.columnKind.size() == static_cast<size_t>(c.p)) {
    // The constant column stands for the intercepts, which take the
    // centring.
    if (constant) {
      d.columnKind.assign(1, kColumnAsIs);
      d.interceptColumn = 0;
    }
    d.columnKind.insert(d.columnKind.end(), c.columnKind.begin(), c.columnKind.end());
  }
  d.rowStart.assign(1, 0);
  for (size_t i = 0; i + 1 < c.rowStart.size(); ++i) {
    if (constant) {
      d.cellCol.push_back(0);
      d.cellVal.push_back(1.0);
    }
    for (size_t k = c.rowStart[i]; k < c.rowStart[i + 1]; ++k) {
      d.cellCol.push_back(c.cellCol[k] + (constant ? 1 : 0));
      d.cellVal.push_back(c.cellVal[k]);
    }
    d.rowStart.push_back(d.cellCol.size());
  }
  return d;
}

}  // namespace

void glim_cum_history_rows(std::vector<GlimIterRow>* rows, const std::string& label, const GlimCumResult& r, size_t T,
                           size_t p, const std::vector<double>* map) {
  for (const GlimCumIter& h : r.history) {
    std::vector<double> full(T + p, 0.0);
    const size_t pr = h.parms.size() - std::min(h.parms.size(), T);
    for (size_t j = 0; j < T && j < h.parms.size(); ++j) full[j] = h.parms[j];
    for (size_t c = 0; c < p; ++c) {
      if (map == nullptr) {
        if (c < pr) full[T + c] = h.parms[T + c];
        continue;
      }
      for (size_t j = 0; j < pr; ++j) full[T + c] += (*map)[c * pr + j] * h.parms[T + j];
    }
    rows->push_back({label, h.iteration, 0, h.logLik, std::move(full)});
  }
}

std::vector<std::string> glim_cum_names(size_t T, size_t p) {
  std::vector<std::string> names;
  for (size_t j = 0; j < T; ++j) names.push_back("Intercept" + std::to_string(j + 1));
  for (size_t c = 0; c < p; ++c) names.push_back("Prm" + std::to_string(c + 1));
  return names;
}

void glim_type1_cum(GlimModel* m, const GlimCumView& v) {
  MultiModel mm;
  multi_model(m->lev, &mm);
  const double phi2 = v.problem->scale * v.problem->scale;
  const GlimProblem design = design_of(*v.problem, false);
  const size_t T = static_cast<size_t>(std::max(0, v.problem->levels - 1)), p = static_cast<size_t>(v.problem->p);
  std::vector<GlimIterRow> history;
  const EffectTests t = type1_sequence(mm.model.n_effects, m->disp, [&](int e, NestedFit* out) {
    const LevEffect& eff = mm.effects[static_cast<size_t>(e)];
    const int32_t cut = e == 0 ? 0 : eff.first_column - 1 + eff.n_columns;
    const GlimCumResult r = glim_fit_cumulative(with_design(*v.problem, glim_first_columns(design, cut)));
    if (m->itprint) glim_cum_history_rows(&history, eff.name, r, T, p);
    if (!stopped_fit_usable(r.status, r.logLik, eff.name)) return false;
    // The deviance of single observations: -2 log-likelihood at unit scale.
    *out = NestedFit{-2 * r.logLik * phi2, m->disp.support(r.logLik, 0), r.df};
    return true;
  });
  if (m->itprint)
    glim_iteration_table(m, "IterParms", history, T + p, true, glim_cum_names(T, p), v.fit->aliased, 287, 223);
  glimaod(m, &mm.model, t, m->disp.fTests ? 313 : 309, "Type1", "Zoru.Famlin.Type1", true);
}

void glim_type3_cum(GlimModel* m, const GlimCumView& v) {
  const GlimCumResult& full = *v.fit;
  GlimType3Rows hyp(m, *v.problem, full.aliased);
  const LevModel* lev = hyp.model();
  const int E = lev->n_effects;
  const size_t p = static_cast<size_t>(v.problem->p), T = full.theta.size(), nc = T + p;
  const bool wald = glimstmt::flag(m->model, glimstmt::kFlagWald) || m->robust;
  EffectTests t(static_cast<size_t>(E));
  t.wald = wald;
  t.numDf[0] = t.denDf[0] = -1.0;
  const GlimProblem slopes = design_of(*v.problem, false);
  std::vector<GlimIterRow> history;
  for (int e = 1; e < E; ++e) {
    const size_t i = static_cast<size_t>(e);
    int32_t k = 0;
    const std::vector<double> Ls = hyp.rows(e, &k);
    t.numDf[i] = 0;
    t.denDf[i] = static_cast<double>(m->disp.df);
    if (k == 0) {
      t.chiSq[i] = 0;
      continue;
    }
    if (wald) {
      if (!wald_test(t, i, Ls.data(), k, full.aliased, full.beta,
                     [&](size_t a, size_t b) { return v.cov[(T + a) * nc + T + b]; }, m->singular)) {
        type3_failed();
        return;
      }
      continue;
    }
    t.numDf[i] = k;
    std::vector<double> map;
    const GlimCumResult r =
        glim_fit_cumulative(with_design(*v.problem, glim_restricted(slopes, full.aliased, Ls.data(), k, &map)));
    if (m->itprint) glim_cum_history_rows(&history, lev->effects[e].name, r, T, p, &map);
    if (r.status != 0 || !std::isfinite(r.logLik)) {
      const char* name = lev->effects[e].name;
      glim_refit_stopped(173, static_cast<int>(std::strlen(name)), name);
      continue;
    }
    type3_statistics(t, i, k, m->disp, m->disp.support(full.logLik, 0) - m->disp.support(r.logLik, 0));
  }
  if (!wald && m->itprint)
    glim_iteration_table(m, "IterType3", history, T + p, true, glim_cum_names(T, p), full.aliased, 221, 223);
  if (wald)
    glimaod(m, lev, t, 247, "Type3", "Zoru.Famlin.Type3Wald", false);
  else
    glimaod(m, lev, t, m->disp.fTests ? 314 : 310, "Type3", "Zoru.Famlin.Type3LR", false);
}

GlimType3Rows::GlimType3Rows(GlimModel* m, const GlimProblem& design, const std::vector<int8_t>& aliased)
    : m_(m), model_(m->lev), first_(has_intercept(m) ? 1 : 0), aliased_(aliased) {
  est_ = estimable_functions(design, aliased_);
}

GlimType3Rows::GlimType3Rows(GlimModel* m, const GlimCumProblem& cum, const std::vector<int8_t>& aliased)
    : m_(m), model_(&multi_), first_(1), lead_(1), aliased_(1, 0) {
  MultiModel mm;
  multi_model(m->lev, &mm);
  multi_ = mm.model;
  effects_ = std::move(mm.effects);
  multi_.effects = effects_.data();
  aliased_.insert(aliased_.end(), aliased.begin(), aliased.end());
  est_ = estimable_functions(design_of(cum, true), aliased_);
}

std::vector<double> GlimType3Rows::rows(int e, int32_t* k) {
  const size_t n = aliased_.size(), p = n - static_cast<size_t>(lead_);
  work_ = est_.h;
  active_.assign(n, 0);
  for (size_t c = 0; c < n; ++c) active_[c] = aliased_[c] == 0 ? 1 : 0;
  RmlHypWork hw{};
  hw.model = model_;
  hw.matrix = work_.data();
  hw.active = active_.data();
  hw.tolerance = 1e-8;
  const RmlHypRows* L = rmllevs(3, e, &hw, m_->groupPool);
  *k = L->k;
  // The rows over the design columns (the cumulative model's intercept
  // column has coefficient 0 in the rows of any other effect).
  std::vector<double> out(static_cast<size_t>(L->k) * p);
  for (size_t r = 0; r < static_cast<size_t>(L->k); ++r)
    for (size_t c = 0; c < p; ++c) out[r * p + c] = L->rows[r * n + c + static_cast<size_t>(lead_)];
  return out;
}
