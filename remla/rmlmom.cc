// The method of moments: the variance components of the RANDOM effects from
// the sums of squares of the data-pass sweep (Type 1, 2 or 3) equated to
// their expected mean squares, the analysis-of-variance table with the
// expected mean squares, the error term of every effect and its F test.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zprbf.h"
#include "classlib/zsweepr.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "remla/rmlfit.h"
#include "remla/rmlmom.h"
#include "remla/rmltabl.h"
#include "classlib/zlevint.h"
#include "numeric/zreltol.h"

namespace {

constexpr double kWeightTol = 1e-8;

// A number in at most six characters, as the expected-mean-square texts
// show their coefficients.
std::string short_number(double v) {
  char field[8];
  std::memset(field, ' ', sizeof field);
  xpfs(v, 6, 99, field);
  std::string t(field, 6);
  const size_t a = t.find_first_not_of(' '), b = t.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

}  // namespace

std::vector<const LevEffect*> rml_moment_effects(const RmlState* s, int* nFixed) {
  std::vector<const LevEffect*> e;
  const LevModel* fm = s->fixedModel;
  for (int k = 0; fm != nullptr && k < fm->n_effects; ++k) e.push_back(&fm->effects[k]);
  *nFixed = static_cast<int>(e.size());
  const LevModel* rm = s->randomModel;
  for (int k = 0; rm != nullptr && k < rm->n_effects; ++k) {
    bool listed = false;
    for (const RmlSubjectList* l : {s->randomSubjects, s->randomGroups})
      for (int i = 0; l != nullptr && i < l->count; ++i) listed = listed || l->effectIndex[i] == k;
    if (!listed) e.push_back(&rm->effects[k]);
  }
  return e;
}

double rml_moment_threshold(const double* size, int j, double sweepTol) {
  if (size == nullptr) return sweepTol;
  const double t = zreltol(sweepTol, size[j]);
  return t > 0 ? t : sweepTol;
}

std::string rml_ems_text(const RmlMomentText& t, int i, const double* row, double df, double sweepTol,
                         const double* size) {
  if (df == 0) return "0";
  std::string out = t.var + "(" + t.residual + ")";
  if (row == nullptr) return out;
  const int n = static_cast<int>(t.names.size());
  for (int j = n - 1; j >= t.nFixed; --j) {
    const double c = row[j];
    if (!(qor_is_missing(c) || c > rml_moment_threshold(size, j, sweepTol))) continue;
    const std::string num = short_number(c);
    out += " + ";
    if (num != "1") out += num + " ";
    out += t.var + "(" + t.names[static_cast<size_t>(j)] + ")";
  }
  std::string q;
  for (int j = i; j < t.nFixed; ++j)
    if (row[j] != 0) q += (q.empty() ? "" : ",") + t.names[static_cast<size_t>(j)];
  if (!q.empty()) out += " + " + t.quad + "(" + q + ")";
  return out;
}

std::string rml_error_text(const RmlMomentText& t, int i, int errorTerm, const double* w) {
  const int n = static_cast<int>(t.names.size()), nr = n - t.nFixed;
  if (i == n) return ".";
  if (errorTerm == nr) return t.ms + "(" + t.residual + ")";
  if (errorTerm >= 0) return t.ms + "(" + t.names[static_cast<size_t>(t.nFixed + errorTerm)] + ")";
  std::string out;
  for (int k = 0; k <= nr; ++k) {
    const double v = w[k];
    if (v == 0) continue;
    if (out.empty())
      out += v < 0 ? "-" : "";
    else
      out += v < 0 ? " - " : " + ";
    if (std::fabs(std::fabs(v) - 1) > kWeightTol) out += short_number(std::fabs(v)) + " ";
    out += t.ms + "(" + (k == nr ? t.residual : t.names[static_cast<size_t>(t.nFixed + k)]) + ")";
  }
  return out;
}

int rmlaov(RmlState* s) {
  int nf = 0;
  const std::vector<const LevEffect*> effects = rml_moment_effects(s, &nf);
  const int n = static_cast<int>(effects.size()), nr = n - nf, W = n + 1;
  s->momentsClDf = nullptr;
  double* ss = s->momentSs;
  const double* dfs = s->momentDf;
  auto at = [&](int i, int j) -> double& { return ss[static_cast<size_t>(i) * W + j]; };
  // The moment tables are indexed by effect while the random columns are
  // laid out by block; the two agree, and the components are one per
  // effect, only without GROUP= (SUBJECT= is refused by the model set-up).
  if (nr != s->nCovParms) {
    xpmlog(337, 765);
    xexit(kExitSetup, 0);
  }

  // Coefficients per degree of freedom (Type 1), tiny ones cleared: each
  // judged against the size of its effect's columns (a covariate's Q is in
  // the covariate's units squared).
  const double* size = s->momentSize;
  for (int i = 0; i < n; ++i) {
    if (dfs[i] == 0) continue;
    for (int j = i; j < n; ++j) {
      if (s->method == 3) at(i, j) /= dfs[i];
      if (at(i, j) < rml_moment_threshold(size, j, s->sweepTol)) at(i, j) = 0;
    }
  }
  const int resDf = s->residualDfXZ;
  double s2 = resDf > 0 ? s->sweptResidSsXZ / resDf : 0.0;
  // The least residual variance (a residual without df or sum of squares
  // would divide by 0): small against the response's variance about the
  // fixed effects, or, after an exact fit of them, about 0.
  double responseSize = s->residualDf > 0 ? s->sweptResidSs / s->residualDf : 0.0;
  if (!(responseSize > 0) && s->nObsUsed > 0) responseSize = s->responseSs / s->nObsUsed;
  double s2Floor = zreltol(s->sweepTol, responseSize);
  if (!(s2Floor > 0)) s2Floor = s->sweepTol;

  // A x = [I | b]: A the random part of the random effects' expected mean
  // squares, b their mean squares less the residual variance.
  std::vector<double> A(static_cast<size_t>(nr) * nr, 0.0), X(static_cast<size_t>(nr) * (nr + 1), 0.0);
  for (int k = 0; k < nr; ++k) {
    const int i = nf + k;
    X[static_cast<size_t>(k) * (nr + 1) + k] = 1.0;
    if (dfs[i] == 0) continue;
    for (int l = 0; l < nr; ++l) A[static_cast<size_t>(k) * nr + l] = at(i, nf + l);
    X[static_cast<size_t>(k) * (nr + 1) + nr] = at(i, n) / dfs[i] - s2;
  }
  if (nr > 0) {
    std::vector<double> work(static_cast<size_t>(4) * nr + 4);
    std::vector<double> a = A;
    if (zrecsol(a.data(), X.data(), nr, nr + 1, work.data(), 0) != 0) {
      xpmlog(337, 760);
      // Without estimates there is nothing for the post-fit steps: the
      // start values are not to be shown as the group's estimates.
      s->fitUsable = 0;
      return 1;
    }
  }
  // A residual mean square of 0 (the response fitted exactly by the
  // columns of the fixed and random effects): V is singular (0 where the
  // components are 0), and no likelihood exists (the final pass had shown
  // one at the floor, with standard errors of 1e-6 of nothing).
  const double s2Raw = s2;
  const bool exact = !(s2 > s2Floor);
  if (exact && s->fit != nullptr) s->fit->momentsVNotPd = true;
  s2 = std::max(s2, s2Floor);
  bool negative = false;
  for (int k = 0; k < nr; ++k) {
    s->theta[k] = X[static_cast<size_t>(k) * (nr + 1) + nr] / s2;
    if (s->theta[k] < -s->pdTol) negative = true;
  }
  if (negative) {
    s->crossOnce = 0;
    s->xSweptPerSubject = 1;
    s->xSweepMode = 1;
    s->negativeComponent = 1;
  } else {
    s->obsFileNeeded = 0;
    s->negativeComponent = 0;
  }
  s->sigma2 = s->theta[nr] = s2;
  if (exact) {
    // The components as they are, the residual variance 0 (the table and
    // the estimates show what the moments give, not the floor).
    for (int k = 0; k < nr; ++k) s->theta[k] = X[static_cast<size_t>(k) * (nr + 1) + nr];
    s->sigma2 = s->theta[nr] = 0;
  }
  auto ainv = [&](int k, int l) { return X[static_cast<size_t>(k) * (nr + 1) + l]; };

  // Error terms: the combination of random-effect mean squares (and the
  // residual) whose expectation is the effect's own less its component.
  std::vector<double> weights(static_cast<size_t>(n) * (nr + 1), 0.0);
  std::vector<int> errorTerm(static_cast<size_t>(n), nr);
  int synthesised = 0;
  for (int i = 0; i < n; ++i) {
    double* w = weights.data() + static_cast<size_t>(i) * (nr + 1);
    double sum = 0;
    int nonzero = 0, which = -1;
    for (int l = 0; l < nr; ++l) {
      double v = 0;
      for (int k = 0; k < nr; ++k)
        if (nf + k != i) v += at(i, nf + k) * ainv(k, l);
      if (std::fabs(v) <= kWeightTol) v = 0;
      w[l] = v;
      sum += v;
      if (v != 0) ++nonzero, which = l;
    }
    w[nr] = 1 - sum;
    if (std::fabs(w[nr]) < kWeightTol) w[nr] = 0;
    if (nonzero == 0)
      errorTerm[static_cast<size_t>(i)] = nr;
    else if (nonzero == 1 && std::fabs(w[which] - 1) <= kWeightTol)
      errorTerm[static_cast<size_t>(i)] = which;
    else
      errorTerm[static_cast<size_t>(i)] = -(++synthesised);
  }

  // Texts of the table.
  RmlMomentText text;
  text.nFixed = nf;
  text.residual = message_text(277);
  text.var = message_text(750);
  text.quad = message_text(751);
  text.ms = message_text(763);
  for (const LevEffect* e : effects) text.names.emplace_back(e->name != nullptr ? e->name : "");
  const LevEffect* first = nf > 0 ? effects[0] : nullptr;
  const bool interceptFirst = first != nullptr && first->n_cont == 0 && first->n_class == 0;
  const bool noInt = s->fixedModel != nullptr && (s->fixedModel->flags & kLevNoInt) != 0;
  auto printed = [&](int i) { return i != 0 || nf == 0 || noInt || (s->interceptTest && interceptFirst); };
  std::vector<std::string> ems(static_cast<size_t>(n) + 1), err(static_cast<size_t>(n) + 1);
  size_t wSource = text.residual.size(), wEms = 1, wErr = 1;
  for (int i = 0; i <= n; ++i) {
    if (i < n && !printed(i)) continue;
    const double* row = i < n ? &at(i, 0) : nullptr;
    ems[static_cast<size_t>(i)] = rml_ems_text(text, i, row, i < n ? dfs[i] : resDf, s->sweepTol, size);
    err[static_cast<size_t>(i)] =
        rml_error_text(text, i, i < n ? errorTerm[static_cast<size_t>(i)] : nr,
                       i < n ? weights.data() + static_cast<size_t>(i) * (nr + 1) : nullptr);
    if (i < n) wSource = std::max(wSource, text.names[static_cast<size_t>(i)].size());
    wEms = std::max(wEms, ems[static_cast<size_t>(i)].size());
    wErr = std::max(wErr, err[static_cast<size_t>(i)].size());
  }

  // Mean squares of the random effects.
  std::vector<double> msr(static_cast<size_t>(nr));
  for (int k = 0; k < nr; ++k) msr[static_cast<size_t>(k)] = dfs[nf + k] > 0 ? at(nf + k, n) / dfs[nf + k] : 0.0;

  const int type = s->method - 2;
  char name[16];
  std::snprintf(name, sizeof name, "Type%d", type);
  std::vector<char> cSource(wSource), cEms(wEms), cErr(wErr);
  double vDf = 0, vSs = 0, vMs = 0, vErrDf = 0, vF = 0, vP = 0;
  table_begin(s, name, 752 + type);
  text_column(s, "Source", 756, cSource.data(), static_cast<int>(wSource));
  double_column(s, "DF", 262, &vDf);
  double_column(s, "SS", 757, &vSs);
  double_column(s, "MS", 758, &vMs);
  text_column(s, "EMS", 759, cEms.data(), static_cast<int>(wEms));
  text_column(s, "ErrorTerm", 762, cErr.data(), static_cast<int>(wErr));
  double_column(s, "ErrorDF", 764, &vErrDf);
  double_column(s, "FValue", 364, &vF);
  double_column(s, "ProbF", 367, &vP);
  const std::string path = std::string("Zoru.Remla.") + name;
  table_open(s, path.c_str());
  auto put = [](std::vector<char>& cell, const std::string& t) {
    std::fill(cell.begin(), cell.end(), ' ');
    std::memcpy(cell.data(), t.data(), std::min(t.size(), cell.size()));
  };
  const double miss = qor_missing_value('.');
  for (int i = 0; i < n; ++i) {
    if (!printed(i)) continue;
    const double df = dfs[i], sumsq = at(i, n), ms = df > 0 ? sumsq / df : 0.0;
    const int et = errorTerm[static_cast<size_t>(i)];
    const double* w = weights.data() + static_cast<size_t>(i) * (nr + 1);
    double errMs = 0, errDf = 0;
    if (et == nr) {
      errMs = s2Raw;
      errDf = resDf;
    } else if (et >= 0) {
      errMs = msr[static_cast<size_t>(et)];
      errDf = dfs[nf + et];
    } else {
      double den = 0;
      for (int k = 0; k < nr; ++k) {
        const double term = w[k] * msr[static_cast<size_t>(k)];
        errMs += term;
        if (dfs[nf + k] != 0 && term != 0) den += term * term / dfs[nf + k];
      }
      if (resDf != 0) {
        errMs += w[nr] * s2Raw;
        den += (w[nr] * s2Raw) * (w[nr] * s2Raw) / resDf;
      }
      errDf = den != 0 ? errMs * errMs / den : 0.0;
      if (std::fabs(errDf - resDf) <= kWeightTol) errDf = resDf;
    }
    put(cSource, text.names[static_cast<size_t>(i)]);
    put(cEms, ems[static_cast<size_t>(i)]);
    put(cErr, err[static_cast<size_t>(i)]);
    vDf = df;
    vSs = sumsq;
    vMs = ms;
    vErrDf = errDf;
    if (errMs == 0) {
      if (df == 0 || ms == 0) {
        vF = vP = miss;
      } else {
        vF = qor_missing_value('I');
        vP = 0;
      }
    } else {
      vF = ms / errMs;
      vP = zprbf(vF, df, errDf);
      if (vP < 0) vP = miss;
    }
    table_row(s);
  }
  put(cSource, text.residual);
  put(cEms, ems[static_cast<size_t>(n)]);
  put(cErr, err[static_cast<size_t>(n)]);
  vDf = resDf;
  vSs = s->sweptResidSsXZ;
  vMs = s2Raw;
  vErrDf = vF = vP = miss;
  table_row(s);
  table_close(s);
  // PROC CL: Satterthwaite df of each component, whose estimate is a linear
  // combination of mean squares (its own, those of its error term, the
  // residual's) divided by its own coefficient; the residual's df last.
  if (s->covParmCl) {
    s->momentsClDf = qor::lev::alloc_array<double>(s->groupPool, static_cast<size_t>(nr) + 1);
    for (int k = 0; k < nr; ++k) {
      const int i = nf + k;
      const double* w = weights.data() + static_cast<size_t>(i) * (nr + 1);
      const double msk = msr[static_cast<size_t>(k)];
      double d = dfs[i] != 0 ? msk * msk / dfs[i] : 0.0;
      for (int j = 0; j < nr; ++j) {
        const double term = w[j] * msr[static_cast<size_t>(j)];
        if (dfs[nf + j] != 0 && term != 0) d += term * term / dfs[nf + j];
      }
      if (resDf != 0) d += (s2Raw * w[nr]) * (s2Raw * w[nr]) / resDf;
      const double own = at(i, i);
      d = own != 0 ? d / (own * own) : 0.0;
      const double e = exact ? s->theta[k] : s2 * s->theta[k];
      s->momentsClDf[k] = d != 0 && e != 0 ? e * e / d : 0.0;
    }
    s->momentsClDf[nr] = resDf;
  }
  // From here on the estimates are treated like those of a REML fit: the
  // final pass evaluates the restricted likelihood at them.
  s->method = 0;
  s->xLogDetInProfile = 1;
  return 0;
}
