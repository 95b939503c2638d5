// The tables behind a TIMEFIT probability plot: the probability estimates
// (PPOUT) of the product-limit or Turnbull estimate with their limits, the
// Turnbull gradient table and EM history (ITPRINTEM) and the Turnbull
// probabilities (PRINTPROBS), and the note that names the positions method.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "timefit/tmfpint.h"

namespace tmfp {

namespace {

// A lifetime as shown: the value read, of which the data pass kept the
// natural log v. exp(v) misses it by an ulp or two (216.00000000000006 for
// 216); of the doubles whose log is v, the one with the fewest significant
// digits is the value read (a number of up to 15 digits is the only one
// there, the doubles whose log is v spanning a few ulps). Missing stays
// missing.
double shown(const PlotRun& r, double v) {
  if (qor_is_missing(v) || !r.model.log_response) return v;
  if (v > 709.78271289339) return qor_missing_value('.');
  const double e = std::exp(v);
  for (int digits = 1; digits <= 17; ++digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, e);
    const double t = std::strtod(text, nullptr);
    if (std::log(t) == v) return t;
  }
  return e;
}

}  // namespace

LabelColumn::LabelColumn(const PlotRun& r, void* table) {
  std::memset(cell, ' ', sizeof cell);
  if (!r.proc->plotLabelGiven) return;
  on = true;
  const OptionSlot& s = r.st->slots[kLabel];
  const auto* t = static_cast<const char*>(s.list);
  if (s.state != 0 && t != nullptr) std::memcpy(cell, t, std::min<size_t>(8, std::max<int>(0, slot_count(s))));
  lmfotb::text_column(table, "Label", cell, 8);
}

void tmfpemh(PlotRun& r) {
  TmfProc* proc = r.proc;
  if (!proc->tablesOn || !r.itprintem || !r.turnbull_done) return;
  const TmfTurnbull& tb = r.turnbull;
  if (tb.history.empty()) return;
  int32_t iter = 0;
  double loglike = 0;
  const size_t mcount = tb.q.size();
  std::vector<double> cells(mcount, 0);
  void* t = lmfotb::create_table(proc->otbManager, "IterEM", otbmsg(0, 514));
  lmfotb::int_column(t, "Iter", &iter);
  lmfotb::double_column(t, "Loglike", &loglike);
  if (r.printprobs)
    for (size_t j = 0; j < mcount; ++j) {
      // Named by the interval: "(q, p)", an open end shown as missing.
      auto end = [&](double v, bool open) {
        if (open) return std::string(".");
        char field[32];
        std::snprintf(field, sizeof field, "%g", shown(r, v));
        return std::string(field);
      };
      const bool lo_open = tb.q[j] == -DBL_MAX;
      const std::string name = "(" + end(tb.q[j], lo_open) + ", " + end(tb.p[j], !lo_open && tb.p[j] == DBL_MAX) + ")";
      lmfotb::double_column(t, name.c_str(), &cells[j]);
    }
  LabelColumn label(r, t);
  void* open = lmfotb::open_table(proc->otbManager, t, "stat.timefit.EMIterHistory");
  for (const TmfTurnbull::Step& s : tb.history) {
    iter = s.iteration;
    loglike = s.loglike;
    for (size_t j = 0; j < mcount && j < s.prob.size(); ++j) cells[j] = s.prob[j];
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(proc->otbManager, t, open);
}

int tmfpout(PlotRun& r) {
  const TmfPlotModel& m = r.model;
  TmfProc* proc = r.proc;
  if (!proc->tablesOn) return 0;
  const bool interval = m.form == kFormInterval;
  const bool simul = r.np_intervals == 1;
  const double missing = qor_missing_value('.');
  const double level = (1 - m.alpha) * 100;

  // The Turnbull table comes first: the estimate's conditions, then the
  // gaps between its intervals.
  if (interval && r.turnbull_done && r.itprintem) {
    const TmfTurnbull& tb = r.turnbull;
    double left = 0, right = 0, prob = 0, grad = 0, mult = 0;
    void* t = lmfotb::create_table(proc->otbManager, "TurnbullGrad", otbmsg(0, 525));
    lmfotb::double_column(t, "Left", &left);
    lmfotb::double_column(t, "Right", &right);
    lmfotb::double_column(t, "Prob", &prob);
    lmfotb::double_column(t, "Grad", &grad);
    lmfotb::double_column(t, "Mult", &mult);
    LabelColumn label(r, t);
    lmfotb::template_var(t, "spans", otbtxt("Left", 4));
    lmfotb::template_var(t, "spane", otbtxt("Right", 5));
    lmfotb::template_var(t, "title1", otbmsg(0, 526));
    lmfotb::template_var(t, "title2", otbmsg(0, 527));
    void* open = lmfotb::open_table(proc->otbManager, t, "stat.timefit.turnbull");
    for (size_t j = 0; j < tb.q.size(); ++j) {
      const bool lo_open = tb.q[j] == -DBL_MAX;
      left = lo_open ? missing : shown(r, tb.q[j]);
      right = tb.p[j] == DBL_MAX ? missing : shown(r, tb.p[j]);
      prob = tb.prob[j];
      grad = tb.grad[j];
      mult = tb.mult[j];
      lmfotb::emit_row(t);
    }
    lmfotb::close_table(proc->otbManager, t, open);
  }

  if (r.ppout) {
    double lifelower = 0, lifeupper = 0, lifetime = 0, prob = 0, km = 0, sekm = 0, lower = 0, upper = 0, stderr_ = 0;
    void* t = lmfotb::create_table(proc->otbManager, "ProbabilityEstimates", otbmsg(0, 522));
    const bool with_km = !interval && r.positions != 3;
    if (interval) {
      lmfotb::double_column(t, "Lifelower", &lifelower);
      lmfotb::double_column(t, "Lifeupper", &lifeupper);
    } else {
      lmfotb::double_column(t, "Lifetime", &lifetime);
    }
    lmfotb::double_column(t, "Prob", &prob);
    if (with_km) {
      lmfotb::double_column(t, "KM", &km);
      lmfotb::double_column(t, "SeKM", &sekm);
    }
    lmfotb::double_column(t, "Lower", &lower);
    lmfotb::double_column(t, "Upper", &upper);
    if (interval) lmfotb::double_column(t, "Stderr", &stderr_);
    LabelColumn label(r, t);
    lmfotb::template_var(t, "spans", otbtxt("Lower", 5));
    lmfotb::template_var(t, "spane", otbtxt("Upper", 5));
    lmfotb::template_var(t, "title2", otbmsgs(tmfg::kSet, simul ? 524 : 523, level));
    void* open = lmfotb::open_table(proc->otbManager, t, "stat.timefit.ProbEstimates");
    if (!interval) {
      const int rc = km_each(r, [&](const TmfKmRecord& k) {
        lifetime = shown(r, k.response);
        prob = k.position;
        km = k.estimate;
        sekm = k.se;
        lower = simul ? k.sim_lower : k.lower;
        upper = simul ? k.sim_upper : k.upper;
        if (!with_km) prob = k.estimate;
        lmfotb::emit_row(t);
      });
      if (rc != 0) return rc;
    } else if (r.turnbull_done) {
      const TmfTurnbull& tb = r.turnbull;
      const size_t mcount = tb.q.size();
      auto open_lo = [](double v) { return v == -DBL_MAX; };
      auto open_hi = [](double v) { return v == DBL_MAX; };
      if (mcount > 0 && !open_lo(tb.q[0])) {
        lifelower = missing;
        lifeupper = shown(r, tb.q[0]);
        prob = lower = upper = stderr_ = 0;
        lmfotb::emit_row(t);
      }
      for (size_t j = 0; j + 1 < mcount; ++j) {
        lifelower = open_lo(tb.p[j]) || open_hi(tb.p[j]) ? missing : shown(r, tb.p[j]);
        lifeupper = open_hi(tb.q[j + 1]) ? missing : shown(r, tb.q[j + 1]);
        prob = tb.F[j];
        lower = simul ? tb.sim_lower[j] : tb.lower[j];
        upper = simul ? tb.sim_upper[j] : tb.upper[j];
        stderr_ = tb.se[j];
        lmfotb::emit_row(t);
      }
      if (mcount > 0 && !open_hi(tb.p[mcount - 1])) {
        lifelower = shown(r, tb.p[mcount - 1]);
        lifeupper = missing;
        prob = lower = upper = 1;
        stderr_ = 0;
        lmfotb::emit_row(t);
      }
    }
    lmfotb::close_table(proc->otbManager, t, open);
    if (!interval) xpmlog(tmfg::kSet, 528 + std::clamp(r.positions, 0, 4));
  }

  return 0;
}

}  // namespace tmfp
