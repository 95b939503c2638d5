// The analysis driver: after the model set-up it runs weighted least
// squares, iterative proportional fitting and maximum likelihood in that
// order, as far as the statements ask for them, each followed by its
// inference steps (analysis of variance, estimates, contrasts, covariance
// of the estimates with OUTEST=), and the predicted values with OUT= last.
#include <algorithm>
#include <utility>

#include "frame/services.h"
#include "tabfit/tbfexec.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;

namespace {

// The steps after a fit; returns the first nonzero code of the analysis of
// variance or the contrasts.
int inference(TbfProc* t) {
  const TbfModel& m = t->m;
  int rc = 0;
  if (t->printing) rc = tbfanov(t);
  if (rc == 0 && t->printing && !stmt_flag(t->model, kNoparm) && (m.effectCount > 0 || t->intercept)) tbfparm(t);
  if (rc == 0 && t->printing) rc = tbfcont(t);
  if (rc == 0 && (t->covb || t->corrb || m.outestRequested)) tbfbeta(t);
  return rc;
}

}  // namespace

int tbfstat(TbfProc* t, ParsedStatement* response) {
  TbfModel& m = t->m;
  t->response = response;
  m.zeroCells = 0;
  m.singular = 0;
  m.reuseCovariance = 0;
  m.gInt = std::max(static_cast<int32_t>(m.g), 1);
  m.qOverG = m.q / m.gInt;
  m.sumW = m.sumWF = m.sumFWF = 0;
  int rc = 0;
  if (m.responseDf != 0 && !(t->ipfRequested && !t->ipfParm && t->nogls)) {
    rc = tbfxres(t);
    if (rc != 0) return rc;
  }
  bool fitted = false;
  if (!t->nogls) {
    t->ipfInUse = 0;
    t->mlInUse = 0;
    t->observedCounts = 1;
    rc = tbfwls(t);
    if (rc == 0) rc = inference(t);
    fitted = true;
    if (rc != 0 && !t->ipfRequested) return rc;
  } else {
    double* row = m.A + static_cast<long>(m.P) * (m.P + 1) / 2;
    std::fill(row, row + m.P, 0.0);
  }
  bool handover = false;
  if (t->ipfRequested) {
    std::swap(t->profileCount, t->cellCount);
    m.q = t->profileCount - 1;
    t->mlInUse = 0;
    t->ipfInUse = 1;
    t->observedCounts = 0;
    t->pred = 1;
    rc = tbfipf(t);
    handover = !t->ipfInUse;
    if (rc == 0 && !t->ipfParm && t->ipfInUse && t->printing) rc = tbfanov(t);
    if (rc != 0) return rc;
  }
  if (rc == 0 && m.defaultLogits && (t->mlRequest || handover)) {
    t->mlInUse = 1;
    t->ipfInUse = 0;
    t->observedCounts = 1;
    rc = tbfmle(t);
    if (rc == 0) rc = inference(t);
    fitted = true;
    if (rc != 0) return rc;
  }
  if (rc == 0) {
    if (!fitted && !t->ipfRequested)
      xpmlog(232, 31);
    else if (t->pred || m.outRequested)
      rc = tbfpred(t);
  }
  return rc;
}
