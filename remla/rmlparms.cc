// Start values from the PARMS statement: the OLS start, one point or a grid
// of points (value lists, or the points of a PARMSDATA= data set), each
// evaluated for its likelihood, the best one kept; held parameters.
#include "remla/rmlparms.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "remla/rmlfit.h"
#include "remla/rmldsread.h"
#include "remla/rmlstmt.h"
#include "remla/rmltabl.h"
#include "remla/rmlzcentre.h"

namespace {

constexpr double kLog2Pi = 1.8378770664093453;

// PARMS flags.
enum : int { kNoIter = 1, kRatios = 3, kNoPrint = 4, kNoProfile = 6, kLogDetH = 7, kOls = 8 };

// The points of a PARMSDATA= data set within the current BY group: one
// numeric variable Estimate (or Est) with q consecutive observations per
// point, or the variables CovP1 .. CovPq with one observation per point.
// A defect of the variables ends the procedure. A data set that ends inside
// a point or holds no complete point, or a missing value, is noted in
// *defect (a message number, 0 for none, and its inserts) for the search to
// report when it reaches it; the complete points before it are kept.
struct PdataDefect {
  int message = 0, a = 0, b = 0;
};
std::vector<double> read_pdata(RmlState* s, void* ds, int q, PdataDefect* defect) {
  if (q <= 0) return {};
  std::vector<int> vars;
  int est = rml_find_var(ds, "Estimate");
  if (est == 0) est = rml_find_var(ds, "Est");
  const bool oneVar = est != 0;
  if (oneVar) {
    vars.push_back(est);
  } else {
    for (int i = 1; i <= q; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "CovP%d", i);
      vars.push_back(rml_find_var(ds, name));
    }
  }
  for (int v : vars)
    if (v == 0) {
      xpmlog(337, 160, q);
      xexit(kExitSetup, 0);
    }
  std::vector<double> values;
  void* readList = rml_bind_numeric(s, ds, vars, &values, "PDATA=");
  std::vector<double> all;
  for (RmlRowReader reader(ds, readList); reader.next();) {
    bool missing = false;
    for (double v : values) missing = missing || qor_is_missing(v);
    if (missing) {
      defect->message = 155;
      break;
    }
    all.insert(all.end(), values.begin(), values.end());
  }
  xvgett(readList);
  const size_t complete = all.size() / static_cast<size_t>(q) * static_cast<size_t>(q);
  if (defect->message == 0 && (all.size() != complete || complete == 0)) {
    const int read = static_cast<int>(all.size() - complete), missing = q - read;
    *defect = oneVar && missing != 1 ? PdataDefect{166, missing, read} : PdataDefect{153, 0, 0};
  }
  all.resize(complete);
  return all;
}

// 2 x the sum of ln of the Cholesky pivots above the tolerance of the first
// q rows of the packed Hessian.
double log_det_h(const RmlState* s, const std::vector<double>& hessian, int q) {
  std::vector<double> l(static_cast<size_t>(q) * (q + 1) / 2, 0.0);
  auto at = [](int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + j; };
  double sum = 0;
  for (int i = 0; i < q; ++i) {
    for (int j = 0; j <= i; ++j) {
      double v = hessian[at(i, j)];
      for (int k = 0; k < j; ++k) v -= l[at(i, k)] * l[at(j, k)];
      if (j < i) {
        l[at(i, j)] = l[at(j, j)] != 0 ? v / l[at(j, j)] : 0.0;
        continue;
      }
      const double d = std::fabs(hessian[at(i, i)]);
      const double tol = d != 0 ? s->cholTol * d : s->cholTol;
      l[at(i, i)] = v > tol ? std::sqrt(v) : 0.0;
      if (l[at(i, i)] > s->cholTol) sum += std::log(l[at(i, i)]);
    }
  }
  return 2 * sum;
}

inline size_t pk(int i, int j) { return i >= j ? static_cast<size_t>(i) * (i + 1) / 2 + j : static_cast<size_t>(j) * (j + 1) / 2 + i; }

// The objective and its three accumulators at the current parameters.
std::array<double, 4> evaluate(RmlState* s) {
  RmlFit& f = *s->fit;
  const double v = rmlf(s);
  return {v, f.logDetSum, f.residQuadSum, f.objThird};
}

// Central differences of the objective and its accumulators over the first
// n parameters at the current point (base: the values there), steps
// (|theta_i| + 1) delta. An evaluation that fails leaves its entry out.
void numeric_derivatives(RmlState* s, int n, double delta, const std::array<double, 4>& base) {
  RmlFit& f = *s->fit;
  double* th = f.theta.data();
  const double keepSigma = s->sigma2, keepScale = th[s->nCovParms];
  f.numDerivCount = n;
  for (int k = 0; k < 4; ++k) {
    f.numGrad[k].assign(static_cast<size_t>(n), 0.0);
    f.numHess[k].assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  }
  xpslog("Numerical derivatives for %d parameters:", n);
  std::string progress;
  std::vector<double> h(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) h[static_cast<size_t>(i)] = (std::fabs(th[i]) + 1) * delta;
  auto at = [&](std::initializer_list<std::pair<int, double>> moves, std::array<double, 4>* out) {
    for (auto [i, d] : moves) th[i] += d;
    *out = evaluate(s);
    for (auto [i, d] : moves) th[i] -= d;
    th[s->nCovParms] = keepScale;
    if (out->at(0) > DBL_MAX / 2) {
      progress += " singularity";
      return false;
    }
    return true;
  };
  for (int i = 0; i < n; ++i) {
    progress += " " + std::to_string(i + 1);
    const double hi = h[static_cast<size_t>(i)];
    std::array<double, 4> up{}, down{};
    if (at({{i, hi}}, &up) && at({{i, -hi}}, &down))
      for (int k = 0; k < 4; ++k) {
        f.numGrad[k][static_cast<size_t>(i)] = (up[k] - down[k]) * 0.5 / hi;
        f.numHess[k][pk(i, i)] = (up[k] - 2 * base[k] + down[k]) / hi / hi;
      }
    for (int j = 0; j < i; ++j) {
      const double hj = h[static_cast<size_t>(j)];
      std::array<double, 4> pp{}, mp{}, mm{}, pm{};
      if (at({{i, hi}, {j, hj}}, &pp) && at({{i, -hi}, {j, hj}}, &mp) && at({{i, -hi}, {j, -hj}}, &mm) &&
          at({{i, hi}, {j, -hj}}, &pm))
        for (int k = 0; k < 4; ++k) f.numHess[k][pk(i, j)] = (pp[k] - mp[k] - pm[k] + mm[k]) * 0.25 / hi / hj;
    }
  }
  xpslog("%s", progress.c_str());
  // Back to the point itself, so that what the search keeps belongs to it.
  evaluate(s);
  s->sigma2 = keepSigma;
  rmlpvd("grad1", f.numGrad[1].data(), n);
  rmlpvd("grad2", f.numGrad[2].data(), n);
  if (s->method == 0) rmlpvd("grad3", f.numGrad[3].data(), n);
  rmlpsym("hess1", f.numHess[1].data(), n);
  rmlpsym("hess2", f.numHess[2].data(), n);
  if (s->method == 0) rmlpsym("hess3", f.numHess[3].data(), n);
  std::vector<double> aug(static_cast<size_t>(n + 1) * (n + 2) / 2, 0.0);
  std::copy(f.numHess[0].begin(), f.numHess[0].end(), aug.begin());
  for (int i = 0; i < n; ++i) aug[pk(n, i)] = f.numGrad[0][static_cast<size_t>(i)];
  rmlpsym("Hessian|Gradient", aug.data(), n + 1);
}

}  // namespace

void rml_pnumder_difference(RmlState* s, const double* h, int q) {
  RmlFit& f = *s->fit;
  const int n = std::min(q, f.numDerivCount);
  if (n == 0) return;
  auto diff = [&](const std::vector<double>& analytic, const std::vector<double>& numeric, size_t len) {
    std::vector<double> d(len);
    for (size_t k = 0; k < len; ++k) d[k] = analytic[k] - numeric[k];
    return d;
  };
  const size_t hl = static_cast<size_t>(n) * (n + 1) / 2;
  xpslog("Difference of Analytic and Numerical Derivatives:");
  rmlpvd("grad1", diff(f.grad1, f.numGrad[1], static_cast<size_t>(n)).data(), n);
  rmlpvd("grad2", diff(f.grad2, f.numGrad[2], static_cast<size_t>(n)).data(), n);
  if (s->xLogDetInProfile) rmlpvd("grad3", diff(f.grad3, f.numGrad[3], static_cast<size_t>(n)).data(), n);
  rmlpsym("hess1", diff(f.hess1, f.numHess[1], hl).data(), n);
  rmlpsym("hess2", diff(f.hess2, f.numHess[2], hl).data(), n);
  if (s->xLogDetInProfile) rmlpsym("hess3", diff(f.hess3, f.numHess[3], hl).data(), n);
  std::vector<double> aug(static_cast<size_t>(n + 1) * (n + 2) / 2, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) aug[pk(i, j)] = h[pk(i, j)] - f.numHess[0][pk(i, j)];
    aug[pk(n, i)] = h[pk(q, i)] - f.numGrad[0][static_cast<size_t>(i)];
  }
  rmlpsym("Hessian|Gradient", aug.data(), n + 1);
}

int ThetaParms(RmlState* s, const ParsedStatement* st) {
  using namespace rmlstmt;
  RmlFit& f = *s->fit;
  auto iterate_flag = [&] { return !flag(st, kNoIter) && !s->sscp && s->nCovParms != 0 ? 1 : 0; };
  if (flag(st, kOls)) {
    rmlset(s);
    s->iterate = iterate_flag();
    s->iteration = 0;
    s->fitState = kFitStart;
    s->mivque0 = 0;
    s->gAbsent = 0;
    return 0;
  }
  const int nv = count(st, kParmsValues);
  void* pdata = data_set(st, kParmsData);
  if (nv == 0 && pdata == nullptr) return rmlset(s);

  const int q = s->profileMode < 2 ? s->nCovParms : s->nCovParmsAll;
  const int sIdx = q - 1;
  auto th = [&](int i) -> double& { return f.theta[static_cast<size_t>(i)]; };
  s->iterate = 0;
  s->gAbsent = 0;
  s->inGridSearch = 1;
  s->singleEvaluation = 1;
  th(s->nCovParms) = 1.0;
  if (sIdx >= 0) th(sIdx) = 1.0;

  // The value lists: one per parameter (without parentheses one value each).
  const double* values = list<double>(st, kParmsValues);
  std::vector<int> first(static_cast<size_t>(q)), last(static_cast<size_t>(q)), cursor;
  std::vector<double> points;
  size_t nextPoint = 0;
  PdataDefect defect;
  bool error = false;
  if (pdata == nullptr) {
    const int nSets = count(st, kParmsSetEnds);
    const int16_t* ends = list<int16_t>(st, kParmsSetEnds);
    const int given = nSets > 0 ? nSets : nv;
    if (given != q) {
      xpmlog(337, 162, q, given);
      return 1;
    }
    for (int i = 0; i < q; ++i) {
      first[static_cast<size_t>(i)] = nSets > 0 ? (i == 0 ? 0 : ends[i - 1]) : i;
      last[static_cast<size_t>(i)] = nSets > 0 ? ends[i] : i + 1;
      if (last[static_cast<size_t>(i)] <= first[static_cast<size_t>(i)]) {
        xpmlog(337, 163, i + 1);
        return 1;
      }
      th(i) = values[first[static_cast<size_t>(i)]];
    }
    cursor = first;
  } else {
    points = read_pdata(s, pdata, q, &defect);
  }

  const bool print = !flag(st, kNoPrint);
  const bool ratios = flag(st, kRatios);
  const bool logDetH = s->logDetH != 0;
  std::vector<double> point(static_cast<size_t>(q));
  double variance = 0, loglike = 0, m2 = 0, ldh = 0;
  if (print) {
    table_begin(s, "ParmSearch", 120);
    for (int i = 0; i < q; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "CovP%d", i + 1);
      double_column_arg(s, name, 573, i + 1, &point[static_cast<size_t>(i)]);
    }
    if (s->profileMode > 1) double_column(s, "Variance", 121, &variance);
    if (s->method == 0) {
      double_column(s, "ResLogLike", 122, &loglike);
      double_column(s, "M2ResLogLike", 114, &m2);
    } else {
      double_column(s, "LogLike", 123, &loglike);
      double_column(s, "M2LogLike", 115, &m2);
    }
    if (logDetH) double_column(s, "LogDetH", 124, &ldh);
    table_open(s, "Zoru.Remla.ParmSearch");
  }
  if (s->mivque0) {
    xpmlog(337, 164);
    s->mivque0 = 0;
  }
  double best = DBL_MAX;
  const RmlZMap zmap = rml_zmap(s);
  const bool raised = (flag(st, kNoProfile) || logDetH) && s->profileMode == 2;
  if (raised) s->profileMode = 3;
  std::vector<double> saved(static_cast<size_t>(q));
  while (!error) {
    if (pdata != nullptr) {
      if (nextPoint >= points.size()) {
        if (defect.message == 166) xpmlog(337, 166, defect.a, defect.b);
        if (defect.message == 153 || defect.message == 155) xpmlog(337, defect.message, "PDATA=");
        error = defect.message != 0;
        break;
      }
      for (int i = 0; i < q; ++i) th(i) = points[nextPoint++];
    }
    for (int i = 0; i < q; ++i) point[static_cast<size_t>(i)] = th(i);
    // The point in the fit's random columns where it takes some about a
    // centre (the values are given for the columns as given).
    const std::vector<double> givenPoint(f.theta.begin(), f.theta.begin() + s->nCovParms);
    // The point on the scale of the fit: ratios to the residual variance
    // when it is profiled.
    double sc = 1.0;
    s->sigma2 = 1.0;
    if (s->profileMode != 0) {
      sc = th(sIdx);
      s->sigma2 = sc;
      // The residual variance is in the response's units: judged against its
      // floor there, not against SINGRES itself.
      if (sc < rml_sigma2_floor(s)) {
        xpmlog(337, 168);
        error = true;
        break;
      }
      if (sc != 1.0)
        for (int i = 0; i < sIdx; ++i) {
          saved[static_cast<size_t>(i)] = th(i);
          if (ratios) th(i) *= sc;
          if (s->profileMode > 1) {
            const int code = f.parmScaleCode[static_cast<size_t>(i)];
            if (code == 1) th(i) /= sc;
            if (code == 2) th(i) /= std::sqrt(sc);
          }
        }
    }
    zmap.to_fit_theta(f.theta.data(), s->nCovParms);
    const std::array<double, 4> base = evaluate(s);
    const double fv = base[0];
    if (s->pnumder) {
      numeric_derivatives(s, sIdx, given(st, kParmsPnumder) ? number(st, kParmsPnumder, 1e-5) : 1e-5, base);
      s->pder = 1;
      s->maxIter = 0;
    }
    if (logDetH) {
      rmlgh(s);
      ldh = log_det_h(s, f.hessian, q);
    }
    m2 = fv == DBL_MAX ? DBL_MAX : fv + f.nStar * kLog2Pi;
    if (!(m2 > best)) {
      best = m2;
      for (int i = 0; i < q; ++i) f.thetaOld[static_cast<size_t>(i)] = th(i);
    }
    loglike = -0.5 * m2;
    if (zmap.active()) std::copy(givenPoint.begin(), givenPoint.end(), f.theta.begin());
    if (s->profileMode != 0) {
      if (sc != 1.0)
        for (int i = 0; i < sIdx; ++i) th(i) = saved[static_cast<size_t>(i)];
      variance = th(sIdx);
      th(sIdx) = sc;
    }
    if (print) table_row(s);
    if (s->fitStopCode != 0) break;
    if (pdata == nullptr && ThetaUpdate(sIdx, f.theta.data(), cursor.data(), first.data(), last.data(), values) == 0)
      break;
  }
  if (print) table_close(s);
  if (error) xexit(kExitSetup, 0);
  if (s->fitStopCode != 0) {
    xpmlog(337, 169);
    xexit(kExitSetup, 0);
  }
  for (int i = 0; i < q; ++i) th(i) = f.thetaOld[static_cast<size_t>(i)];
  f.initialObjective = f.prevObjective = best;
  s->sigma2 = th(sIdx);
  if (raised) s->profileMode = 2;
  const int nHold = count(st, kParmsHold);
  const double* hold = list<double>(st, kParmsHold);
  for (int i = 0; i < nHold && hold != nullptr; ++i) {
    const double k = std::trunc(hold[i]);
    if (k >= 1 && k <= q) f.heldFlags[static_cast<size_t>(k) - 1] = 1;
  }
  s->iterate = iterate_flag();
  s->iteration = 1;
  s->fitState = kFitStart;
  s->inGridSearch = 0;
  return 0;
}

int ThetaUpdate(int k, double* theta, int* cursor, const int* first, const int* last, const double* values) {
  for (; k >= 0; --k) {
    if (++cursor[k] < last[k]) {
      theta[k] = values[cursor[k]];
      return 1;
    }
    cursor[k] = first[k];
    theta[k] = values[cursor[k]];
  }
  return 0;
}
