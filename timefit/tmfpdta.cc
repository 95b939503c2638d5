// The plot data of a TIMEFIT probability plot of a single or right-censored
// response: the plotting positions of the events, the data axis (decades of
// a log-scale response, else a rounded linear range), the window of the
// probability axis and the bins of censored observations.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "timefit/tmfpint.h"

namespace tmfp {

// The axis keeps a pointer into the caller's vector, not a copy. So ticks must be complete before
// the call and must stay alive and unchanged while the graph state is in use.
void set_axis(TmfGraphState& g, bool vertical, double low, double high, double step, const std::vector<double>& ticks) {
  const auto n = static_cast<int32_t>(ticks.size());
  if (vertical) {
    g.yLow = low;
    g.yHigh = high;
    g.yStep = step;
    g.yTicks = ticks.data();
    g.yTickCount = n;
    g.yIntervals = n - 1;
  } else {
    g.xLow = low;
    g.xHigh = high;
    g.xStep = step;
    g.xTicks = ticks.data();
    g.xTickCount = n;
    g.xIntervals = n - 1;
  }
}

// False for a p outside the open interval (0, 1) or NaN, a distribution without a quantile
// function, a nonzero return code or an infinite result. After a false return *q may already have
// been overwritten.
bool fitted_quantile(PlotRun& r, double p, double* q) {
  if (!(p > 0 && p < 1) || r.model.dist.quantile == nullptr) return false;
  return r.model.dist.quantile(q, p, r.dist_context) == 0 && std::isfinite(*q);
}

// For a log response xmin and xmax arrive in log10 units, while the requested bounds are still on
// the data scale and are converted here.
int data_axis(PlotRun& r, double xmin, double xmax) {
  TmfPlot& p = r.plot;
  TmfGraphState& g = r.gs;
  const bool log = r.model.log_response;
  double lo_given = r.h_lower, hi_given = r.h_upper;
  if (log) {
    lo_given = r.h_lower_given && r.h_lower > 0 ? std::log10(r.h_lower) : lo_given;
    hi_given = r.h_upper_given && r.h_upper > 0 ? std::log10(r.h_upper) : hi_given;
  }
  // A bound that is zero or negative has no logarithm, so on a log axis it counts as not given.
  const bool lg = r.h_lower_given && (!log || r.h_lower > 0);
  const bool ug = r.h_upper_given && (!log || r.h_upper > 0);
  double low, high, step;
  int intervals;
  r.data_ticks.clear();
  if (log) {
    // Whole decades around the data: values 20 to 500 give 1.301 to 2.699, so ticks 1, 2, 3. An
    // extreme lying on a decade gets one more decade, unless that bound was given, so that no
    // point sits on the frame.
    double lo = std::floor(xmin + kEps12);
    if (!lg && std::fabs(xmin - lo) <= kEps12) lo -= 1;
    double hi = std::ceil(xmax - kEps12);
    if (!ug && std::fabs(hi - xmax) <= kEps12) hi += 1;
    // A given bound can widen the decades, and its own value then replaces the end tick. With a
    // lower bound of 5 and data from 20, lo drops from 1 to 0 and the first tick becomes 0.699.
    if (lg) lo = std::min(lo, std::floor(lo_given + kEps12));
    if (ug) hi = std::max(hi, std::ceil(hi_given - kEps12));
    if (!(hi > lo)) hi = lo + 1;
    intervals = static_cast<int>(hi - lo);
    step = 1;
    for (int k = 0; k <= intervals; ++k) r.data_ticks.push_back(lo + k);
    if (lg) r.data_ticks.front() = lo_given;
    if (ug) r.data_ticks.back() = hi_given;
    low = r.data_ticks.front();
    high = r.data_ticks.back();
    p.uniform_h = false;
  } else {
    int count = r.h_intervals > 0 ? r.h_intervals : 4;
    bool ticks_given = r.h_ticks_given;
    if (lg && ug) {
      low = lo_given;
      high = hi_given;
      intervals = count;
      step = (high - low) / count;
    } else {
      const double list[5] = {1, 2, 2.5, 5, 10};
      TmfAxisScale sc{};
      if (lg) {
        sc.lower = lo_given;
        xmin = std::min(xmin, lo_given);
      }
      if (ug) {
        sc.upper = hi_given;
        xmax = std::max(xmax, hi_given);
      }
      // Data with a single value still need a range: 50 becomes 45 to 55, and 3 becomes 2 to 4
      // because the margin is at least 1.
      if (!(xmax > xmin)) {
        const double d = std::max(std::fabs(xmin) * 0.1, 1.0);
        xmin -= d;
        xmax += d;
      }
      const char mode = lg ? 'L' : ug ? 'U' : 'X';
      const int n = zqscale(lg ? lo_given : xmin, ug ? hi_given : xmax, lg || ug ? -count : count, 5, list, &sc, 'S',
                            mode);
      // When scaling fails, the unrounded range is cut into four equal intervals, whatever count
      // was asked for.
      if (n < 0) {
        ticks_given = true;
        count = 4;
        sc.lower = lg ? lo_given : xmin;
        sc.upper = ug ? hi_given : xmax;
      }
      low = sc.lower;
      high = sc.upper;
      if (ticks_given) {
        intervals = count;
        step = (high - low) / count;
      } else {
        intervals = n;
        step = sc.step;
      }
    }
    // The slack is about 0.00001 of the larger bound, 0.001 for an axis ending at 100, so rounding
    // in low + k * step does not lose the last tick.
    const double t = std::max(std::fabs(low), std::fabs(high)) * 1.053671212772351e-08 * 1000;
    for (int k = 0; k <= intervals; ++k) {
      const double v = low + k * step;
      if (v > high + t) break;
      r.data_ticks.push_back(v);
    }
    p.uniform_h = true;
  }

  // Bins of the censored observations.
  if (p.cenbin) {
    // Bin edges are the ticks and, without ccenbin, a point inside each interval: ticks 0, 25, 50
    // give edges 0, 12.5, 25, 37.5, 50. On a log axis that point is five times the tick, so 10 is
    // followed by 50.
    r.bins.clear();
    const size_t nt = r.data_ticks.size();
    for (size_t k = 0; k < nt; ++k) {
      r.bins.push_back(r.data_ticks[k]);
      if (!p.ccenbin && k + 1 < nt) r.bins.push_back(log ? r.data_ticks[k] + std::log10(5.0) : r.data_ticks[k] + step / 2);
    }
    // Keeps size() - 1 below from wrapping around on an empty list; a lone edge gets a second one
    // step higher.
    if (r.bins.size() < 2) r.bins.push_back(r.bins.empty() ? 1 : r.bins.back() + step);
    r.bin_counts.assign(r.bins.size() - 1, 0);
    p.bins = r.bins.data();
    p.bin_count = static_cast<int>(r.bins.size());
    p.bin_counts = r.bin_counts.data();
  }

  set_axis(g, p.rotate, low, high, step, r.data_ticks);
  p.log_v = p.rotate && log;
  p.log_h = !p.rotate && log;
  return 0;
}

// The ticks are percents but the axis limits are fitted quantiles at the first and last of them.
// r.pct must not be empty, or the clamps have no valid range.
int probability_axis(PlotRun& r) {
  TmfGraphState& g = r.gs;
  const int last = static_cast<int>(r.pct.size()) - 1;
  g.pctFirstIndex = std::clamp(g.pctFirstIndex, 0, last);
  g.pctLastIndex = std::clamp(g.pctLastIndex, g.pctFirstIndex, last);
  r.prob_ticks.assign(r.pct.begin() + g.pctFirstIndex, r.pct.begin() + g.pctLastIndex + 1);
  double qlo = 0, qhi = 0;
  if (!fitted_quantile(r, r.pct[static_cast<size_t>(g.pctFirstIndex)] / 100, &qlo) ||
      !fitted_quantile(r, r.pct[static_cast<size_t>(g.pctLastIndex)] / 100, &qhi) || !(qhi > qlo)) {
    qlo = -3;
    qhi = 3;
  }
  // set_axis derives n - 1 intervals from the ticks; the next statement replaces that with 1, as
  // the step here is 0.
  set_axis(g, !r.plot.rotate, qlo, qhi, 0, r.prob_ticks);
  (r.plot.rotate ? g.xIntervals : g.yIntervals) = 1;
  return 0;
}

// The caller's starting values, minF 1 and maxF 0, mean that no event was plotted; they pass
// through 0 and 1 to the default window. Its odd last digits let list entries of exactly 2 and 95
// percent meet the comparisons below.
int probability_window(PlotRun& r, double minF, double maxF) {
  if (minF == 1) minF = 0;
  if (maxF == 0) maxF = 1;
  if (minF == 0) minF = 0.020001;
  if (maxF == 1) maxF = 0.949999;
  TmfGraphState& g = r.gs;
  if (!r.pct_list_given && r.model.dist_code != kDistWeibull) {
    const int last = static_cast<int>(r.pct.size()) - 1;
    if (!r.pct_lower_given) {
      int at = -1;
      for (int j = last; j >= 1; --j)
        if (r.pct[static_cast<size_t>(j)] <= 100 * minF) {
          at = j;
          break;
        }
      // One entry of room below the lowest position: with percents 1, 5, 10, 20 and minF 0.12 the
      // search stops at 10 and the window starts at 5.
      g.pctFirstIndex = at < 0 ? 0 : std::max(0, at - 1);
    }
    if (!r.pct_upper_given) {
      // Without def_pct_list_given the top ignores maxF: entries 90, 95, 99 stop the search at 95
      // and end the window at 99.
      const double top = r.def_pct_list_given ? maxF : 0.949999;
      int at = last;
      for (int j = 0; j <= last; ++j)
        if (r.pct[static_cast<size_t>(j)] >= 100 * top) {
          at = j;
          break;
        }
      g.pctLastIndex = std::min(last, at + 1);
    }
  }
  return probability_axis(r);
}

// One pass assigns ranks and gathers ranges, so the positions are right only if the cursor
// delivers responses in ascending order.
int tmfpdta(PlotRun& r) {
  const TmfPlotModel& m = r.model;
  const int c = r.model.effects;
  double n = m.records;
  if (m.frequency) n = m.sum_frequency;
  double at_risk = n, rank = 0, increment = 1, S = 1;
  double minF = 1, maxF = 0;
  double all_lo = DBL_MAX, all_hi = -DBL_MAX, plot_lo = DBL_MAX, plot_hi = -DBL_MAX;
  tmfg::RecordCursor cursor(m);
  for (const TmfCell* rec = cursor.next(); rec != nullptr; rec = cursor.next()) {
    const double x = rec[c + 1].value;
    const double w = m.frequency ? rec[c + 4].value : 1.0;
    bool plotted = false;
    double F = 0;
    if (m.form == kFormCensored && rec[c].code != 0) {
      // A censored record takes no rank but enlarges the step of later events. With n = 5, an
      // event (rank 1) and then a censored record give (6 - 1) / 4 = 1.25, so the next event has
      // rank 2.25.
      increment = (n + 1 - rank) / at_risk;
    } else {
      rank += increment * w;
      // Must run before at_risk is reduced, since the count passed includes the current record. S
      // keeps its value between calls.
      F = r.plot.position(at_risk, rank, n, &S, w);
      // Positions 0 and 1 are left out, as fitted_quantile accepts neither.
      plotted = F != 0 && F != 1;
    }
    at_risk -= w;
    if (plotted) {
      minF = std::min(minF, F);
      maxF = std::max(maxF, F);
      plot_lo = std::min(plot_lo, x);
      plot_hi = std::max(plot_hi, x);
    }
    all_lo = std::min(all_lo, x);
    all_hi = std::max(all_hi, x);
  }
  if (plot_lo > plot_hi) {
    plot_lo = all_lo;
    plot_hi = all_hi;
  }
  // Censored values stretch the data axis only when the plot shows them, as a row or as bins.
  const bool all = r.plot.censored_row || r.plot.cenbin;
  double xmin = all ? all_lo : plot_lo, xmax = all ? all_hi : plot_hi;
  // Converts natural logs to the decades data_axis works in: 4.605 for a response of 100 becomes
  // 2.
  if (m.log_response) {
    xmin *= kLog10e;
    xmax *= kLog10e;
  }
  // Without records the range is still inverted; 0 to 0 lets data_axis widen it to a usable axis.
  if (!(xmin <= xmax)) xmin = xmax = 0;
  data_axis(r, xmin, xmax);

  return probability_window(r, minF, maxF);
}

}  // namespace tmfp
