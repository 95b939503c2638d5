// Observation statistics of the OUTPUT data set: the request closure and
// the arithmetic of one observation and dependent.
#include "lmf/zobstat.h"

#include <cmath>
#include <initializer_list>

#include "frame/missing.h"
#include "numeric/zreltol.h"

namespace {

constexpr double kLeverageGap = 1e-12;             // 1 - h at most this: leverage 1
constexpr double kSmallVariance = 1.110223024625157e-14;  // s2(i) at most this times s2: none left

bool any_of(const ObsStatRequest& r, std::initializer_list<int> codes) {
  for (int k : codes)
    if (obs_requested(r, k)) return true;
  return false;
}

void add_all(ObsStatRequest& r, std::initializer_list<int> codes) {
  for (int k : codes) obs_request(r, k);
}

// x to the integer power p by repeated squaring (0 to the 0 is 1).
double int_power(double x, long p) {
  double result = 1.0;
  bool negative = p < 0;
  unsigned long e = static_cast<unsigned long>(negative ? -p : p);
  while (e != 0) {
    if (e & 1u) result *= x;
    x *= x;
    e >>= 1;
  }
  return negative ? 1.0 / result : result;
}

}  // namespace

void zobinit(int mode, ObsStatRequest* r, double a, double b, double c) {
  switch (mode) {
    case 0:
      add_all(*r, {kObsPredicted, kObsResidual});
      if (any_of(*r, {kObsLclm, kObsUclm, kObsStdp})) add_all(*r, {kObsLclm, kObsUclm, kObsStdp, kObsH});
      if (any_of(*r, {kObsStdi, kObsLcl, kObsUcl})) add_all(*r, {kObsStdi, kObsLcl, kObsUcl, kObsH});
      if (any_of(*r, {kObsStdr, kObsStudent, kObsCookd, kObsPress}))
        add_all(*r, {kObsStdr, kObsStudent, kObsCookd, kObsPress, kObsH});
      if (any_of(*r, {kObsRstudent, kObsDffits})) add_all(*r, {kObsRstudent, kObsDffits, kObsH});
      if (obs_requested(*r, kObsCovratio)) obs_request(*r, kObsH);
      break;
    case 1:
      r->t = a;
      r->errorDF = b;
      r->rank = c;
      break;
    case 2:
      r->q = a;
      r->w = b;
      r->f = (!wzmis(c) && !(c > 0)) ? qor_missing_value('.') : c;
      break;
    case 3:
      r->y = a;
      r->yhat = b;
      r->s2 = c;
      break;
    default:
      break;
  }
}

void zobstat(ObsStatRequest* r) {
  const double miss = qor_missing_value('.');
  double* res = r->results;
  for (int i = 0; i < kResCount; ++i) res[i] = miss;
  if (wzmis(r->yhat)) return;
  const bool yPresent = !wzmis(r->y);
  const double resid = r->y - r->yhat;
  if (yPresent) res[kResResidual] = resid;
  if (!obs_requested(*r, kObsH)) return;

  const bool wPresent = !wzmis(r->w);
  const double h = r->w * r->q;
  const double oneMinusH = 1.0 - h;
  if (wPresent) {
    res[kResH] = h;
    res[kResOneMinusH] = oneMinusH;
  }
  const bool fPresent = !wzmis(r->f);
  const bool s2Present = !wzmis(r->s2);
  const bool tPresent = !wzmis(r->t);
  const bool leverageOk = wPresent && oneMinusH > kLeverageGap;

  if (s2Present && r->s2 >= 0 && r->q >= 0) {
    if (obs_requested(*r, kObsLclm)) {
      res[kResStdp] = std::sqrt(r->q * r->s2);
      if (tPresent) {
        res[kResLclm] = r->yhat - r->t * res[kResStdp];
        res[kResUclm] = r->yhat + r->t * res[kResStdp];
      }
    }
    if (!wPresent) return;
    if (obs_requested(*r, kObsLcl)) {
      res[kResStdi] = std::sqrt((h + 1.0) * r->s2 / r->w);
      if (tPresent) {
        res[kResLcl] = r->yhat - r->t * res[kResStdi];
        res[kResUcl] = r->yhat + r->t * res[kResStdi];
      }
    }
    if (!yPresent) return;
  }
  if (!wPresent) return;

  if (obs_requested(*r, kObsStdr)) {
    if (yPresent && fPresent && leverageOk) res[kResPress] = resid / oneMinusH;
    if (!s2Present || !(r->s2 > 0)) return;
    if (!fPresent) {
      // Outside the fit the residual is that of a new observation: its
      // variance is s2 (q + 1/w), as for STDI.
      res[kResStdr] = std::sqrt((1.0 + h) * r->s2 / r->w);
    } else if (oneMinusH > kLeverageGap) {
      res[kResStdr] = std::sqrt(oneMinusH * r->s2 / r->w);
    }
    if (yPresent && fPresent && leverageOk)
      res[kResCookd] = res[kResPress] * res[kResPress] * h * r->w / (r->s2 * r->rank);
    if (yPresent && !wzmis(res[kResStdr])) res[kResStudent] = resid / res[kResStdr];
  }

  if (!leverageOk || !(r->errorDF > 1)) return;
  if (!obs_requested(*r, kObsRstudent) && !obs_requested(*r, kObsCovratio)) return;
  if (!yPresent || !s2Present) return;
  const double s2i = (r->errorDF * r->s2 - r->w * resid * resid / oneMinusH) / (r->errorDF - 1.0);
  // The deleted-observation variance is judged against the error mean square
  // it comes from (an observation that carries the whole error leaves none):
  // a relative test, so the response's units do not decide it.
  if (!(s2i > 0) || znegligible(s2i, r->s2, kSmallVariance)) return;
  if (obs_requested(*r, kObsRstudent) && fPresent) {
    res[kResRstudent] = resid * std::sqrt(r->w / (oneMinusH * s2i));
    res[kResDffits] = std::sqrt(h / oneMinusH) * res[kResRstudent];
  }
  if (obs_requested(*r, kObsCovratio) && fPresent)
    res[kResCovratio] = int_power(s2i / r->s2, std::lround(r->rank)) / oneMinusH;
}
