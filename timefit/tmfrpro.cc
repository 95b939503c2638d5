// The dose-response summaries of DOSRES: the tolerance distribution (mu
// and sigma of the dose at which a subject responds, with their covariance
// by the delta method) and, with INVERSECL, the dose at each of 35
// response probabilities with its fiducial limits, in the analysed dose
// scale and, for a logarithmic dose, in the dose's own scale.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "timefit/tmffid.h"
#include "timefit/tmfint.h"

namespace {

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

void note(TmfProc* proc, void* text) {
  OtbArgument a[] = {otb_char(273, 'l'), otb_address(577, kOtbHandle, text)};
  qor_otb_call(proc->otbManager, kOtbNote, 2, a);
}

void musig(TmfProc* proc) {
  const LevModel* lev = proc->groupModel;
  int cont = 0, cls = 0;
  for (int e = 0; e < lev->n_effects; ++e) {
    cont += lev->effects[e].n_cont;
    cls += lev->effects[e].n_class;
  }
  if (cont != 1 || cls != 0 || (proc->responseForm == kFormClass && proc->responseLevels > 2)) return;
  const double* b = proc->estimates;
  const double b0 = b[0], b1 = b[1];
  double mu = 999, sigma = 999;
  const int n = std::min(proc->parmCount, 3);
  double cov[6] = {};
  if (b1 != 0) {
    mu = -b0 / b1;
    sigma = 1 / std::fabs(b1);
    // The Jacobian of (mu, sigma, C) in (b0, b1, C), by rows; the signs
    // follow b1, so the covariances with C keep theirs for a falling
    // dose response too.
    double J[3][3] = {{-1 / b1, -mu / b1, 0}, {0, (b1 > 0 ? -1 : 1) * sigma * sigma, 0}, {0, 0, 1}};
    // With the dose centred (at c, scaled by s) the same Jacobian in the
    // fit's own parameters b* = (b0 + b1 c, b1 s): mu = c - s b*0 / b*1
    // and sigma = s / |b*1|. A dose far from 0 then keeps the digits of
    // the covariance, which the form in the dose's units loses.
    const double* bc = proc->centredEstimates;
    const bool centred = bc != nullptr && proc->groupModel->n_columns == 2 && bc[1] != 0;
    if (centred) {
      const double s = proc->covScale[1], c0 = bc[0], c1 = bc[1];
      J[0][0] = -s / c1;
      J[0][1] = c0 * s / (c1 * c1);
      J[1][1] = (c1 > 0 ? -1 : 1) * s / (c1 * c1);
    }
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c <= r; ++c) cov[pk(r, c)] = tmf::cov_form(proc, J[r], J[c], n, centred);
  }
  void* t = lmfotb::create_table(proc->otbManager, "MuSigma", otbmsg(0, 363));
  OtbArgument mc[] = {otb_int(103, kOtbDouble), lmfotb::handle(138, otbtxt("Mu", -1)),
                      lmfotb::handle(296, otbtxt("MU", -1)), otb_address(285, kOtbCell, &mu)};
  qor_otb_call(t, kOtbColumn, 4, mc);
  OtbArgument sc[] = {otb_int(103, kOtbDouble), lmfotb::handle(138, otbtxt("Sigma", -1)),
                      lmfotb::handle(296, otbtxt("SIGMA", -1)), otb_address(285, kOtbCell, &sigma)};
  qor_otb_call(t, kOtbColumn, 4, sc);
  lmfotb::template_var(t, "title", otbmsg(kTmfSet, 61));
  void* open = lmfotb::open_table(proc->otbManager, t, "stat.dosres.musigma");
  lmfotb::emit_row(t);
  lmfotb::close_table(proc->otbManager, t, open);

  void* labels[3] = {otbtxt("MU", -1), otbtxt("SIGMA", -1), otbtxt("_C_", -1)};
  OtbArgument m[] = {lmfotb::handle(339, otbtxt("Zoru.Dosres.CovTolerance", -1)),
                     lmfotb::handle(138, otbtxt("CovTolerance", -1)),
                     lmfotb::handle(296, otbmsg(kTmfSet, 63)),
                     otb_address(389, kOtbDoubles, cov),
                     otb_int(390, n),
                     otb_int(391, n),
                     otb_string(105, "s", 1),
                     otb_address(409, kOtbHandles, labels),
                     otb_address(399, kOtbHandles, labels),
                     otb_int(280, 1)};
  qor_otb_call(proc->otbManager, kOtbMatrix, static_cast<int>(sizeof m / sizeof m[0]), m);
}

void fidu(TmfProc* proc) {
  const LevModel* lev = proc->groupModel;
  const double percent = (1 - proc->alpha) * 100;
  const int dose = proc->doseEffect;
  if (dose < 1 || dose >= lev->n_effects) {
    note(proc, otbmsg(0, 70));
    return;
  }
  if (proc->noInt) {
    note(proc, otbmsg(0, 112));
    return;
  }
  const std::string name = lev->effects[dose].name;
  const int nameLen = static_cast<int>(name.size());
  const double t = proc->criticalValue;
  const int k = proc->doseParmIndex >= 0 ? proc->doseParmIndex : lev->effects[dose].first_column;
  double out[3] = {0, 0, 0}, bk = 0, vkk = 0, origin = 0;
  if (!tmf::fiducial_setup(proc, proc->effectSum, k, out, &bk, &vkk, &origin)) {
    note(proc, otbmsgs(kTmfSet, 64, nameLen, name.c_str()));
    return;
  }
  const int passes = proc->doseTransform != 0 ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const bool analysed = pass == 0 && proc->doseTransform != 0;
    const bool log10 = proc->doseTransform == 2;
    const int title3 = analysed ? (log10 ? 115 : 114) : 113;
    const int doseLabel = analysed ? (log10 ? 110 : 111) : 322;
    const int title1 = analysed ? (log10 ? 360 : 361) : 65;
    const int width = analysed ? (log10 ? 17 : 14) : 10;
    const char* tableName = analysed ? "LogProbitAnalysis" : "ProbitAnalysis";

    // The decimals follow the size of the doses: c at dose 0.
    const double c = out[2] - bk * origin;
    const double m = std::max(std::fabs((10 - c) / bk), std::fabs((10 + c) / bk));
    const int e = static_cast<int>(std::ceil(std::log10(m)));
    int decimals = e < -2 || e > 6 ? 98 : e > 0 ? 6 - e : 6;
    if (pass == 1 && m > 4) decimals = 98;

    qor_otb_call(proc->otbManager, kOtbSection, 0, nullptr);
    double prob = 0, x = 0, lower = 0, upper = 0;
    void* tb = lmfotb::create_table(proc->otbManager, tableName, otbmsg(0, 362));
    auto column = [&](const char* col, void* label, double* cell, int w) {
      OtbArgument a[6] = {otb_int(103, kOtbDouble), lmfotb::handle(138, otbtxt(col, -1)),
                          lmfotb::handle(296, label), otb_address(285, kOtbCell, cell)};
      int na = 4;
      if (w > 0) a[na++] = otb_int(272, w);
      if (w > 0 && decimals != 98) a[na++] = otb_int(270, decimals);
      qor_otb_call(tb, kOtbColumn, na, a);
    };
    column("Probability", otbmsg(0, 366), &prob, 0);
    column("Variable", otbmsgs(kTmfSet, doseLabel, nameLen, name.c_str()), &x, width);
    column("LowerCL", otbmsgs(kTmfSet, 364, percent), &lower, 10);
    column("UpperCL", otbmsgs(kTmfSet, 365, percent), &upper, 10);
    lmfotb::template_var(tb, "spans", otbtxt("LowerCL", 7));
    lmfotb::template_var(tb, "spane", otbtxt("UpperCL", 7));
    lmfotb::template_var(tb, "title1", otbmsgs(kTmfSet, title1, nameLen, name.c_str()));
    lmfotb::template_var(tb, "title2", otbmsgs(kTmfSet, 67, percent));
    lmfotb::template_var(tb, "title3", otbmsgs(kTmfSet, title3, nameLen, name.c_str()));
    void* open = lmfotb::open_table(proc->otbManager, tb, "Zoru.Dosres.ProbitAnalysis");
    const double miss = proc->missingValue;
    // 0.01 .. 0.10 by 0.01, 0.15 .. 0.90 by 0.05, 0.91 .. 0.99 by 0.01.
    for (double pr = 0.01; pr < 0.999; pr += pr > 0.099 && pr < 0.899 ? 0.05 : 0.01) {
      prob = pr;
      // The fitted probability at eta is the upper tail at -eta, 1 - F(-eta),
      // so the dose of probability pr has eta = -Q(1 - pr): Q(pr) for the
      // symmetric laws, but not for the Gompertz.
      double q = 0;
      proc->distQuantile(&q, 1 - pr, nullptr);
      q = -q;
      if (tmf_fieller(out, bk, vkk, t, q, &x, &lower, &upper)) {
        lower += origin;
        upper += origin;
      } else {
        lower = upper = miss;
      }
      x += origin;
      if (pass == 1) {
        if (log10) {
          x *= 2.302585092994046;
          if (!qor_is_missing(lower)) lower *= 2.302585092994046, upper *= 2.302585092994046;
        }
        if (x < 695.5870586355222) {
          x = std::exp(x);
          if (!qor_is_missing(upper)) upper = upper < 709.78271289339 ? std::exp(upper) : miss;
          if (!qor_is_missing(lower)) lower = std::exp(lower);
        } else {
          x = lower = upper = miss;
        }
      }
      lmfotb::emit_row(tb);
    }
    lmfotb::close_table(proc->otbManager, tb, open);
  }
  if (proc->estimateC || !qor_is_missing(proc->naturalRate)) note(proc, otbmsg(0, 75));
}

}  // namespace

namespace tmf {

bool fiducial_setup(const TmfProc* proc, double* w, int k, double* out, double* bk, double* vkk, double* origin) {
  const int p = proc->groupModel->n_columns;
  const double* b = proc->estimates;
  *origin = 0;
  if (proc->centredCov == nullptr || proc->centredEstimates == nullptr) {
    if (zclfidu(proc->hessian, b, w, p, k, out) != 0) return false;
    *bk = b[k];
    *vkk = proc->hessian[pk(k, k)];
    return true;
  }
  if (b[k] == 0) return false;
  // The design row with the dose at its centre, and the dose coefficient,
  // in the fit's metric: there the row's dose entry is 0.
  *origin = proc->covCentre[k];
  std::vector<double> row(w, w + p), wc(static_cast<size_t>(p)), ek(static_cast<size_t>(p), 0.0),
      ekc(static_cast<size_t>(p));
  row[static_cast<size_t>(k)] = *origin;
  to_centred(proc, row.data(), wc.data(), p);
  wc[static_cast<size_t>(k)] = 0;
  ek[static_cast<size_t>(k)] = 1;
  to_centred(proc, ek.data(), ekc.data(), p);
  out[0] = cov_form(proc, wc.data(), wc.data(), p, true);
  out[1] = cov_form(proc, wc.data(), ekc.data(), p, true);
  double c = 0;
  for (int j = 0; j < p; ++j) c += wc[static_cast<size_t>(j)] * proc->centredEstimates[j];
  out[2] = c;
  *bk = b[k];
  *vkk = cov_form(proc, ekc.data(), ekc.data(), p, true);
  return true;
}

}  // namespace tmf

void tmfrpro(TmfProc* proc) {
  if (!proc->tablesOn || !proc->modelFitted) return;
  musig(proc);
  if (proc->inverseCl) fidu(proc);
}
