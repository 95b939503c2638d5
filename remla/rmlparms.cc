// Start values from the PARMS statement: the OLS start, one point or a grid
// of points (value lists, or the points of a PARMSDATA= data set), each
// evaluated for its likelihood, the best one kept; held parameters.
#include "remla/rmlparms.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "host/dsserv.h"
#include "remla/rmlfit.h"
#include "remla/rmlstmt.h"
#include "remla/rmltabl.h"

namespace {

constexpr double kLog2Pi = 1.8378770664093453;

// PARMS flags.
enum : int { kNoIter = 1, kRatios = 3, kNoPrint = 4, kNoProfile = 6, kLogDetH = 7, kOls = 8 };

int find_var(void* ds, const char* name) {
  int number = 0;
  if (xvfind(ds, name, static_cast<int>(std::strlen(name)), &number, 0) != 0) return 0;
  return number;
}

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
  std::vector<int> vars;
  int est = find_var(ds, "Estimate");
  if (est == 0) est = find_var(ds, "Est");
  const bool oneVar = est != 0;
  if (oneVar) {
    vars.push_back(est);
  } else {
    for (int i = 1; i <= q; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "CovP%d", i);
      vars.push_back(find_var(ds, name));
    }
  }
  for (int v : vars)
    if (v == 0) {
      xpmlog(337, 160, q);
      xexit(kExitSetup, 0);
    }
  for (int v : vars) {
    void* d = nullptr;
    xvname(ds, v, &d);
    const auto* desc = static_cast<const HostVarDescriptor*>(d);
    if (desc != nullptr && desc->type != 1) {
      xpmlog(337, 140, desc->name_length, desc->name, "PDATA=");
      xexit(kExitSetup, 0);
    }
  }
  std::vector<double> values(vars.size(), 0.0);
  xvsele(ds);
  void* readList = nullptr;
  xvgeti(ds, static_cast<int>(vars.size()), &readList);
  for (size_t k = 0; k < vars.size(); ++k) xvgetd(readList, vars[k], &values[k], 0, 8, 8, 0, 0);
  xvgete(readList);
  if (xbysync(s->dataSet->ds, ds) != 0) {
    xvgett(readList);
    xpmlog(337, 152, "PDATA=");
    xexit(kExitSetup, 0);
  }
  std::vector<double> all;
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(ds);
  rq.flags = 0x40;
  rq.code = kDsNext;
  for (;;) {
    if (xybyget(&rq) != 0) {
      xofprc(&rq, rq.status, 1);
      break;
    }
    if (!rq.present) break;
    xyvget(readList, 0);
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

}  // namespace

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
      double_column(s, name, 573, &point[static_cast<size_t>(i)]);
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
    // The point on the scale of the fit: ratios to the residual variance
    // when it is profiled.
    double sc = 1.0;
    s->sigma2 = 1.0;
    if (s->profileMode != 0) {
      sc = th(sIdx);
      s->sigma2 = sc;
      if (sc < s->pdTol) {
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
    const double fv = rmlf(s);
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
