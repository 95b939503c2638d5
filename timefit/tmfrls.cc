// Starting values of the fit: which parameters exist, which are aliased,
// which are fixed and which the solver moves; their names; a least-squares
// fit of the response on the design (the likelihood pass with substitute
// slots gives X'X and X'y) for the regression coefficients and the scale;
// then the user's values (INEST=, INITIAL=, INTERCEPT=, SCALE=, SHAPE1=,
// C=) and the default starts of the gamma shape, the natural response rate
// and the extra intercepts of an ordered response.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "numeric/zreltol.h"
#include "timefit/tmfint.h"

namespace {

constexpr double kEps = 1.110223024625157e-16;
inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The PARMS observation of the INEST= data set for the BY group.
void readinest(TmfProc* proc) {
  TmfInest* in = proc->inestRecord;
  const int rc = xbysync(proc->dataSet, in->ds);
  if (rc == 1 || rc == 2) {
    xpmlog(kTmfSet, 129);
    xexit(112, 0);
  }
  xbyrwnd(in->ds, 'B');
  bool found = false;
  for (;;) {
    DataSetRequest rq{};
    rq.handle = static_cast<HostDataSet*>(in->ds);
    rq.flags = 0x40;
    rq.code = kDsNext;
    const int st = xybyget(&rq);
    if (rq.present == 0 || (st != 0 && qor_status(st) != kStatusEndOfFile)) break;
    for (int i = 0; i < in->count; ++i) in->values[i] = proc->missingValue;
    std::memset(in->type, ' ', 8);
    xyvget(in->readList, 0);
    if (!in->hasType || std::strncmp(in->type, "PARMS", 5) == 0) {
      found = true;
      break;
    }
  }
  if (!found) {
    xpmlog(kTmfSet, 447);
    xexit(kExitStatement, 0);
  }
  const int a = proc->levModel->n_columns;
  proc->interceptValue = in->values[0];
  proc->initialValues = in->values + 1;
  proc->initialCount = a - 1;
  if (proc->procKind == kTmfTimefit) {
    // A value the data set leaves missing keeps SCALE= or SHAPE1=.
    if (proc->ancillaryCount >= 1 && !qor_is_missing(in->values[a])) proc->scaleValue = in->values[a];
    if (proc->ancillaryCount >= 2 && !qor_is_missing(in->values[a + 1])) proc->shape1Value = in->values[a + 1];
    return;
  }
  const int k = proc->responseLevels;
  if (k < 3) {
    if (proc->estimateC) proc->naturalRate = in->values[a];
    return;
  }
  const int p = proc->groupModel->n_columns;
  const int base = proc->estimateC ? a + 1 : a;
  if (proc->estimateC) proc->naturalRate = in->values[a];
  double prev = 0;
  for (int i = 0; i < k - 2; ++i) {
    const int from = base + i;
    const double v = from < in->count ? in->values[from] : proc->missingValue;
    if (qor_is_missing(v)) {
      xpslog("%1zMissing initial values for the intercepts.");
      xexit(kExitSetup, 0);
    }
    // The extra intercepts are increments over the first: each must be
    // positive and larger than the one before.
    if (!(v > prev)) {
      xpslog("%1zImproper initial values for the intercepts.");
      xexit(kExitSetup, 0);
    }
    prev = v;
    proc->estimates[p + proc->ancThreshCount + i] = v;
  }
}

// Whether the run model's parameter j is the group model's parameter i:
// the same name (which carries the level).
bool same_parameter(const LevModel* group, int i, const LevModel* run, int j) {
  const char* a = group->parm_names != nullptr ? group->parm_names[i] : nullptr;
  const char* b = run->parm_names != nullptr ? run->parm_names[j] : nullptr;
  if (a == nullptr || b == nullptr) return group == run && i == j;
  return std::strcmp(a, b) == 0;
}

void set_name(TmfProc* proc, int pos, const char* text) {
  const size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(tmf::group_bytes(proc, n + 1));
  std::memcpy(copy, text, n);
  proc->parmNames[pos] = copy;
  proc->parmNameTexts[pos] = otbtxt(copy, static_cast<int>(n));
  proc->parmNameWidth = std::max(proc->parmNameWidth, static_cast<int32_t>(n));
}

}  // namespace

void tmfrls(TmfProc* proc) {
  const LevModel* lev = proc->groupModel;
  const int p = lev->n_columns;
  const int pc = proc->parmCount;
  double* b = proc->estimates;
  char* status = proc->parmStatus;
  int32_t* map = proc->parmMap;

  // 1. The least-squares pass: X'X and X'y from the likelihood with the
  // substitute slots at b = 0 and sigma = 1.
  {
    const bool gamma = proc->gammaShape;
    const uint8_t form = proc->responseForm;
    const int anc = proc->ancillaryCount, thr = proc->thresholdCount, pcount = proc->parmCount;
    const int free = proc->freeParmCount;
    const double rate = proc->naturalRate;
    const bool thresholds = proc->thresholdsPresent;
    const TmfNegLog nl = proc->distNegLog, dv = proc->distDeriv;
    const TmfNegLogBoth both = proc->distBoth;
    const TmfNegLogMany many = proc->distMany;
    proc->gammaShape = false;
    std::fill(b, b + pc, 0.0);
    for (int j = 0; j < pc; ++j) map[j] = 0;
    proc->parmCount = proc->freeParmCount = p;
    proc->responseForm = kFormSingle;
    proc->thresholdCount = 0;
    proc->ancillaryCount = 0;
    proc->thresholdsPresent = false;
    proc->naturalRate = proc->missingValue;
    proc->distNegLog = zlnull;
    proc->distDeriv = zwnull;
    proc->distBoth = nullptr;
    proc->distMany = nullptr;
    proc->likCacheValid[0] = proc->likCacheValid[1] = proc->likShadowValid = false;
    if (proc->startCross != nullptr && form == kFormEvents) {
      // The data pass summed this crossproduct as the pass would; X'y is 0
      // (every record's response and predictor are 0 here).
      std::copy(proc->startCross, proc->startCross + pk(p, 0), proc->hessian);
      std::fill(proc->gradient, proc->gradient + p, 0.0);
    } else {
      tmfrlik(proc, 1);
    }
    proc->likCacheValid[0] = proc->likCacheValid[1] = proc->likShadowValid = false;
    proc->gammaShape = gamma;
    proc->responseForm = form;
    proc->ancillaryCount = anc;
    proc->thresholdCount = thr;
    proc->parmCount = pcount;
    proc->freeParmCount = free;
    proc->naturalRate = rate;
    proc->thresholdsPresent = thresholds;
    proc->distNegLog = nl;
    proc->distDeriv = dv;
    proc->distBoth = both;
    proc->distMany = many;
  }
  double* H = proc->hessian;
  double* g = proc->gradient;

  // 2. X'X for the Type III analysis.
  proc->xpxCopy = static_cast<double*>(vmalcp_handler(proc->groupPool, sizeof(double) * (pk(p, 0) + 1), 4));
  if (proc->xpxCopy == nullptr) {
    xpslog("%1zInsufficient memory for Type III analysis");
    xexit(kExitMemory, 0);
  }
  std::copy(H, H + pk(p, 0), proc->xpxCopy);

  // 3. The matrix bordered by X'y and y'y, order p + 1.
  std::vector<double> A(static_cast<size_t>(pk(p + 1, 0)));
  std::copy(H, H + pk(p, 0), A.begin());
  for (int j = 0; j < p; ++j) A[static_cast<size_t>(pk(p, j))] = g[j];
  const double n1 = static_cast<double>(proc->recordCount - 1);
  double yy = proc->recordCount <= 1 ? proc->responseStd * proc->responseStd : n1 * proc->responseStd * proc->responseStd;
  if (!proc->noInt) yy += proc->sumWeights * proc->responseMean * proc->responseMean;
  A[static_cast<size_t>(pk(p, p))] = yy;
  const double floorRss = yy * kEps;

  // 4. Sweep the regression pivots; a pivot that fails is aliased.
  std::vector<char> st(static_cast<size_t>(p) + 1, '0');
  if (proc->noInt) st[0] = '*';
  std::vector<double> work(static_cast<size_t>(p) + 1);
  int index = 0;
  proc->estimableRegCount = 0;
  for (int i = 0; i < p; ++i) {
    if (st[static_cast<size_t>(i)] == '0') {
      // Each pivot against its own diagonal before any sweep: a column
      // in small units (or with small weights) is as estimable as in
      // large ones.
      const double tol = zreltol(proc->singularTol, H[pk(i, i)]);
      zsweep(A.data(), i, p + 1, st.data(), work.data(), tol);
    }
    if (st[static_cast<size_t>(i)] == '0') {
      st[static_cast<size_t>(i)] = '*';
      status[i] = '*';
      map[i] = -1;
      continue;
    }
    status[i] = '1';
    map[i] = index++;
    ++proc->estimableRegCount;
  }
  int kCount = 0;
  for (int i = 0; i < p; ++i) kCount += st[static_cast<size_t>(i)] == '1';
  // 5. The parameters after the regression ones are free.
  for (int i = p; i < pc; ++i) {
    status[i] = '1';
    map[i] = index++;
  }
  proc->freeParmCount = proc->estimableRegCount + proc->ancillaryCount + proc->thresholdCount +
                        (proc->responseForm == kFormClass ? std::max(proc->responseLevels - 2, 0) : 0);

  // 6. The least-squares coefficients.
  for (int i = 0; i < p; ++i) b[i] = st[static_cast<size_t>(i)] == '1' ? A[static_cast<size_t>(pk(p, i))] : 0.0;

  // 7. The scale.
  if (proc->ancillaryCount >= 1) {
    double sigma;
    if (qor_is_missing(proc->scaleValue)) {
      double rss = A[static_cast<size_t>(pk(p, p))];
      if (rss < floorRss) rss = floorRss * 100000;
      double S = proc->offsetPresent ? proc->offsetResidualSS : rss;
      const double N = proc->sumWeights;
      if (N > kCount + 1) S /= N - kCount;
      sigma = std::sqrt(S);
    } else {
      sigma = proc->scaleValue;
    }
    b[p] = sigma;
  }

  // 8. Names.
  proc->parmNameWidth = 0;
  for (int i = 0; i < pc; ++i) {
    if (i < p) {
      if (status[i] == '*') continue;
      const char* name = lev->parm_names != nullptr && lev->parm_names[i] != nullptr ? lev->parm_names[i] : "";
      if (i == proc->doseParmIndex && proc->doseTransform != 0) {
        char text[300];
        std::snprintf(text, sizeof text, proc->doseTransform == 1 ? "Ln(%s)" : "Log10(%s)", name);
        set_name(proc, i, text);
      } else {
        set_name(proc, i, i == 0 && name[0] == '\0' ? "Intercept" : name);
      }
    } else if (proc->thresholdCount >= 1 && i == p + proc->ancillaryCount) {
      set_name(proc, i, "_C_");
    } else if (i < p + proc->ancillaryCount) {
      set_name(proc, i, i == p ? "Scale" : "Shape");
    } else {
      char text[32];
      std::snprintf(text, sizeof text, "Intercept%d", i - p - proc->ancThreshCount + 2);
      set_name(proc, i, text);
    }
  }

  // 9. Events/trials and class responses start from 0.
  if (proc->responseForm == kFormEvents || proc->responseForm == kFormClass) std::fill(b, b + p, 0.0);

  // 10. INEST=.
  if (proc->inestRecord != nullptr) readinest(proc);

  // 11. INITIAL= (or INEST=) values of the regression parameters after the
  // first, by name.
  const LevModel* run = proc->levModel;
  std::vector<char> given(static_cast<size_t>(p), 0);
  for (int i = 1; i < p && i <= proc->initialCount; ++i) {
    if (status[i] == '*') continue;
    for (int j = 1; j < run->n_columns && j - 1 < proc->initialCount; ++j) {
      if (!same_parameter(lev, i, run, j)) continue;
      const double v = proc->initialValues[j - 1];
      if (!qor_is_missing(v)) {
        b[i] = v * proc->covScale[i];
        given[static_cast<size_t>(i)] = 1;
      }
      break;
    }
  }
  // A level's parameter given in the covariates' units takes the centres
  // of the columns that cross its levels with covariates (b*_m = b_m +
  // sum of c_j b_j).
  if (!proc->noInt)
    for (int j = 1; j < p; ++j) {
      const int m = proc->covMargin[j];
      if (m > 0 && given[static_cast<size_t>(m)] && status[j] != '*' && proc->covCentre[j] != 0)
        b[m] += b[j] * proc->covCentre[j] / proc->covScale[j];
    }

  // 12. The intercept in the centred metric.
  if (!qor_is_missing(proc->interceptValue)) {
    double v = proc->interceptValue;
    if (!proc->noInt)
      for (int j = 1; j < p; ++j)
        if (status[j] != '*' && proc->covMargin[j] == 0) v += b[j] * proc->covCentre[j] / proc->covScale[j];
    b[0] = v;
  } else if (proc->noInt) {
    b[0] = 0;
  }

  // 13. The natural response rate.
  const int anc = proc->ancillaryCount;
  if (proc->estimateC) {
    double c;
    if (!qor_is_missing(proc->naturalRate)) {
      c = proc->naturalRate;
    } else if (proc->responseForm == kFormEvents) {
      if (proc->controlSubjects > 0)
        c = proc->controlResponders / proc->controlSubjects;
      else if (proc->cStartRate > 0 && proc->cStartRate < 1)
        c = proc->cStartRate;
      else
        c = 1 / (2 * proc->cStartMax);
    } else {
      c = proc->levelCounts[std::max(proc->responseLevels - 1, 0)] / proc->sumWeights;
    }
    b[p + anc] = c;
  }

  // 14. The ancillary starts the user gives (INEST= included).
  if (anc >= 1 && !qor_is_missing(proc->scaleValue)) b[p] = proc->scaleValue;
  if (anc >= 2) b[p + 1] = qor_is_missing(proc->shape1Value) ? 1.0 : proc->shape1Value;

  // 15. The extra intercepts of an ordered response: cumulated shares.
  if (proc->responseForm == kFormClass && proc->inestRecord == nullptr) {
    double run = 0;
    const double N = proc->sumWeights;
    for (int i = 0; i < proc->responseLevels - 2; ++i) {
      run += std::max(0.1, 2 * proc->levelCounts[i + 1] / N);
      b[p + proc->ancThreshCount + i] = run;
    }
  }

  // 16. Fixed parameters.
  if (proc->noInt && p > 0) {
    status[0] = 'C';
    --proc->estimableRegCount;
    --proc->freeParmCount;
  }
  if (proc->noScale && anc >= 1) {
    status[p] = 'C';
    --proc->freeParmCount;
  }
  if (proc->noShape1 && anc >= 2) {
    status[p + 1] = 'C';
    --proc->freeParmCount;
  }

  // 17. The free parameters first.
  if (proc->freeParmCount != pc) tmfrxpm(b, status, pc, nullptr);
}
