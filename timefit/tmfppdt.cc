// The DOSRES plots: the axes of the four plot kinds (dose against
// probability, linear predictor or, inverted, dose against probability)
// and the fitted curves with their pointwise bands (IPPPLOT: the fiducial
// limits of the dose) at the plot's level, and the line of the natural
// response rate, drawn on the graph layer's set-up of the fit.
#include <algorithm>
#include <cmath>
#include <vector>
#include <cstdio>
#include <cstring>
#include <string>

#include "classlib/zprbf.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "numeric/zprobit.h"
#include "numeric/zreltol.h"
#include "timefit/tmffid.h"
#include "timefit/tmfpint.h"

namespace tmfp {

namespace {

constexpr double kTiny13 = 1.110223024625157e-13;
constexpr double kTiny16 = 1.110223024625157e-16;

// The critical value of the fiducial limits, set for the plot being drawn:
// the dose tables' value (the normal quantile, or the t value when the
// heterogeneity factor applies), or the same kind of value at the plot's
// CONFIDENCE= level.
double g_fiducial_critical = 0;

double fiducial_critical(const PlotRun& r) {
  const TmfProc& proc = *r.proc;
  if (!r.confidence_given) return proc.criticalValue;
  const double upper = 1 - tmf_plot_alpha(r.plot) / 2;
  double t = 0;
  if (proc.heterogeneityDf > 0 && zqt(upper, proc.heterogeneityDf, &t) == 0) return t;
  return zprobit(upper);
}

// One linear axis over [lo, hi]: zqscale unless both bounds are given.
void linear_axis(double lo, double hi, bool lg, bool ug, int count, bool ticks_given, std::vector<double>* ticks,
                 double* low, double* high, double* step) {
  count = count > 0 ? count : 4;
  int intervals = count;
  if (lg && ug) {
    *low = lo;
    *high = hi;
    *step = (hi - lo) / count;
  } else {
    if (!(hi > lo)) {
      const double d = std::max(std::fabs(lo) * 0.1, 1.0);
      lo -= d;
      hi += d;
    }
    const double list[5] = {1, 2, 2.5, 5, 10};
    TmfAxisScale sc{};
    sc.lower = lo;
    sc.upper = hi;
    const char mode = lg ? 'L' : ug ? 'U' : 'X';
    const int n = zqscale(lo, hi, lg || ug ? -count : count, 5, list, &sc, 'S', mode);
    if (n < 0) {
      ticks_given = true;
      sc.lower = lo;
      sc.upper = hi;
      count = 4;
    }
    *low = sc.lower;
    *high = sc.upper;
    if (ticks_given) {
      intervals = count;
      *step = (*high - *low) / count;
    } else {
      intervals = n;
      *step = sc.step;
    }
  }
  ticks->clear();
  const double t = std::max(std::fabs(*low), std::fabs(*high)) * 1.053671212772351e-08 * 1000;
  for (int k = 0; k <= intervals; ++k) {
    const double v = *low + k * *step;
    if (v > *high + t) break;
    ticks->push_back(v);
  }
}

// The linear predictor at dose x (the dose column at x, the others at
// their settings).
double eta(const TmfPlotModel& m, double x) {
  double e = m.offset ? m.offset_mean : 0.0;
  for (int j = 0; j < m.regression; ++j) e += m.estimates[j] * (j == m.plot_column ? x : m.covariate[j]);
  return e;
}

double variance(const TmfPlotModel& m, const double* g, int k) { return tmf_plot_variance(m, g, k); }

// The response probability at eta, with the natural rate; false when the
// distribution slot fails.
bool probability(const TmfPlotModel& m, void* context, double e, double C, double* P) {
  double x = -e, L = 0;
  if (m.dist.neglogprob == nullptr || m.dist.neglogprob(-1, &x, context, &L) != 0 || !std::isfinite(L)) return false;
  *P = std::exp(-L);
  if (m.natural_rate) *P = C + (1 - C) * *P;
  return true;
}

// The fitted curves of the DOSRES plots on the graph layer's set-up.
int dosres_curves(TmfPlot& p, double* buf, int N, double* grad, int colour, int fit_style, int band_style,
                  const float* clip) {
  const TmfPlotModel& m = *p.model;
  const TmfGraphState& g = *p.gs;
  const double ah = g.xScale, bh = g.xOrigin, av = g.yScale, bv = g.yOrigin;
  const double x0 = g.frameLeft, W = g.frameWidth;
  const double lo = x0 - g.offsetLeft, hi = x0 + W + g.offsetRight;
  const double z = zprobit(1 - tmf_plot_alpha(p) / 2);
  const double C = m.rate_estimated ? m.estimates[m.regression] : m.rate_given;
  double context[kTmfDistContext] = {};
  const int pc = m.plot_column;
  auto dose = [&](double v) {
    double x = (v - bh) / ah;
    if (m.dose_transform == 1) x /= kLog10e;
    return x;
  };
  auto draw = [&](const double* points, int count, int style) {
    if (count < 2) return;
    GraphLineList line{};
    line.count = count;
    line.style = static_cast<int16_t>(style);
    line.flags = 0x60;
    line.points = const_cast<double*>(points);
    ggpline(0, &line, colour, clip);
  };
  double* curve = buf;
  double* upper = buf + 2 * N;
  double* lower = buf + 4 * N;
  const int K = std::min(99, N);
  int n = 0;

  // The cumulative levels of a CLASS response: the thresholds after the
  // regression coefficients (and the rate).
  const int first_alpha = m.regression + m.ancillary + (m.rate_estimated ? 1 : 0);
  auto alpha_at = [&](int level) { return level == 0 ? 0.0 : m.estimates[first_alpha + level - 1]; };
  auto level_variance = [&](int level, double* out) {
    const int k = first_alpha + std::max(0, m.response_levels - 2);
    for (int i = m.regression; i < k; ++i) grad[i] = 0;
    if (level > 0) grad[first_alpha + level - 1] = 1;
    *out = variance(m, grad, level > 0 ? first_alpha + level : m.regression);
    if (level > 0) grad[first_alpha + level - 1] = 0;
  };
  auto requested = [&](int level) {
    if (p.levels == nullptr || m.level_names == nullptr) return false;
    for (int i = 0; i < p.level_count; ++i)
      if (tmfg::level_named(p.levels[i], 17, m.level_names[level])) return true;
    return false;
  };

  // The label of a level at the end of its curve, in the label box; labels
  // closer than half a text height move 0.9 text heights apart.
  const double t = g.textHeight;
  double previous = -t;
  auto label_at = [&](int level, double X, double Y) {
    std::string name(m.level_names[level], strnlen(m.level_names[level], 16));
    name.erase(name.find_last_not_of(' ') + 1);
    const std::string text = tmfg::message_format(248, {name});
    GraphTextBlock tb = tmfg::text_block(p.colour_vref, g.insetFont, g.insetTextHeight, 1);
    tmfg::draw(tb, text.data(), static_cast<int>(text.size()), X, Y);
  };
  auto label = [&](int level, double y_end) {
    double Y = y_end - 0.2 * t;
    if (std::fabs(Y - previous) < 0.5 * t) Y = Y > previous ? previous + 0.9 * t : previous - 0.9 * t;
    previous = Y;
    label_at(level, x0 + W + g.offsetLeft + 0.6, Y);
  };

  if (m.form == kFormEvents && p.plot_kind == 3) {
    // The inverse curve: the dose at each probability, with its fiducial
    // (Fieller) limits where the quadratic has two real roots.
    // The slope is 0 at the rounding level of its size, the inverse of
    // the dose's spread (a slope in the dose's inverse units).
    const double b = m.estimates[pc];
    if (!(std::fabs(b) > zreltol(kTiny16, 1 / m.column_scale[pc]))) {
      const TmfModelEffect& e = m.effect[m.plot_effect];
      xpmlog(tmfg::kSet, 64, e.name_length, e.name);
      return 1;
    }
    double e0 = 0;
    for (int j = 0; j < m.regression; ++j)
      if (j != pc) e0 += m.estimates[j] * m.covariate[j];
    double fid[3] = {0, 0, 0};
    grad[pc] = 0;
    bool band = false;
    double vkk = 0, origin = 0;
    if (m.centred_covariance == nullptr || m.centred_estimates == nullptr) {
      band = zclfidu(m.covariance, m.estimates, grad, m.regression, pc, fid) == 0;
      vkk = m.covariance[static_cast<size_t>(pc) * (pc + 1) / 2 + pc];
    } else {
      // The limits in the fit's centred metric, about the dose's centre:
      // the design row there has 0 in the dose's column.
      origin = m.column_mean[pc];
      const int k = m.regression;
      std::vector<double> row(grad, grad + k), wc(static_cast<size_t>(k)), ek(static_cast<size_t>(k), 0.0),
          ekc(static_cast<size_t>(k));
      row[static_cast<size_t>(pc)] = origin;
      tmf_plot_centred_row(m, row.data(), wc.data(), k);
      wc[static_cast<size_t>(pc)] = 0;
      ek[static_cast<size_t>(pc)] = 1;
      tmf_plot_centred_row(m, ek.data(), ekc.data(), k);
      const double* S = m.centred_covariance;
      auto form = [&](const std::vector<double>& a, const std::vector<double>& c) {
        double v = 0;
        for (int i = 0; i < k; ++i)
          for (int j = 0; j < k; ++j)
            v += a[static_cast<size_t>(i)] * S[i >= j ? static_cast<size_t>(i) * (i + 1) / 2 + j
                                                     : static_cast<size_t>(j) * (j + 1) / 2 + i] *
                 c[static_cast<size_t>(j)];
        return v;
      };
      fid[0] = form(wc, wc);
      fid[1] = form(wc, ekc);
      for (int j = 0; j < k; ++j) fid[2] += wc[static_cast<size_t>(j)] * m.centred_estimates[j];
      vkk = form(ekc, ekc);
      band = true;
    }
    int nb = 0;
    for (int k = 1; k <= K; ++k) {
      const double pr = k / 100.0;
      double q;
      // The linear predictor of probability pr is -Q(1 - pr) (the fitted
      // probability is 1 - F(-eta); see the dose table).
      if (m.dist.quantile == nullptr || m.dist.quantile(&q, 1 - pr, context) != 0) continue;
      q = -q;
      double x = (q - e0) / b;
      const double P = m.natural_rate ? C + (1 - C) * pr : pr;
      const double scale = m.dose_transform == 1 ? kLog10e : 1.0;
      curve[2 * n] = ah * P + bh;
      curve[2 * n + 1] = av * x * scale + bv;
      ++n;
      double lo_x, hi_x;
      const double t = g_fiducial_critical > 0 ? g_fiducial_critical : z;
      if (band && tmf_fieller(fid, b, vkk, t, q, &x, &lo_x, &hi_x)) {
        lo_x += origin;
        hi_x += origin;
        upper[2 * nb] = lower[2 * nb] = ah * P + bh;
        upper[2 * nb + 1] = av * hi_x * scale + bv;
        lower[2 * nb + 1] = av * lo_x * scale + bv;
        ++nb;
      }
    }
    draw(curve, n, fit_style);
    if (!p.noconf) {
      draw(upper, nb, band_style);
      draw(lower, nb, band_style);
    }
  } else if (m.form == kFormEvents) {
    int nb = 0;
    for (int k = 1; k <= K; ++k) {
      const double v = lo + k * (hi - lo) / 100;
      const double x = dose(v);
      grad[pc] = x;
      const double e = eta(m, x);
      const double var = variance(m, grad, m.regression);
      if (!(var > 0)) return 1;
      const double s = std::sqrt(var);
      if (p.plot_kind == 1) {
        upper[2 * nb] = lower[2 * nb] = v;
        upper[2 * nb + 1] = av * (e + z * s) + bv;
        lower[2 * nb + 1] = av * (e - z * s) + bv;
        ++nb;
        continue;
      }
      double P, Pu, Pl;
      if (!probability(m, context, e, C, &P) || !probability(m, context, e + z * s, C, &Pu) ||
          !probability(m, context, e - z * s, C, &Pl))
        continue;
      curve[2 * n] = upper[2 * n] = lower[2 * n] = v;
      curve[2 * n + 1] = av * P + bv;
      upper[2 * n + 1] = av * Pu + bv;
      lower[2 * n + 1] = av * Pl + bv;
      ++n;
    }
    if (p.plot_kind == 1) {
      const double xl = dose(lo), xh = dose(hi);
      double line[4] = {lo, av * eta(m, xl) + bv, hi, av * eta(m, xh) + bv};
      draw(line, 2, fit_style);
      n = nb;
    } else {
      draw(curve, n, fit_style);
    }
    if (!p.noconf) {
      draw(upper, n, band_style);
      draw(lower, n, band_style);
    }
  } else if (m.form == kFormClass) {
    const double hi2 = x0 + W + g.offsetLeft;
    // The cumulative plots have a curve for every level but the last (whose
    // cumulative probability is 1); the predicted probabilities one for
    // every level, the last one's 1 - F of the level before it.
    const int levels = p.plot_kind == 2 ? m.response_levels : m.response_levels - 1;
    if (levels < m.response_levels && m.response_levels > 1 && requested(m.response_levels - 1)) {
      // LEVEL= names the last level: it has no curve here, and the log says so.
      const char* last = m.level_names[m.response_levels - 1];
      int len = static_cast<int>(strnlen(last, 16));
      while (len > 0 && last[len - 1] == ' ') --len;
      xpmlog(tmfg::kSet, 557, len, last);
    }
    for (int level = 0; level < levels; ++level) {
      if (!requested(level)) continue;
      const bool last = level + 1 == m.response_levels;
      if (last && level == 0) continue;  // one level: nothing to predict
      if (p.plot_kind == 1) {
        // The line of the cumulative level, labelled at its midpoint.
        const double a = alpha_at(level);
        double line[4] = {lo, av * (eta(m, dose(lo)) + a) + bv, hi, av * (eta(m, dose(hi)) + a) + bv};
        draw(line, 2, fit_style);
        label_at(level, 0.5 * (line[0] + line[2]), 0.5 * (line[1] + line[3]));
        continue;
      }
      n = 0;
      // The last level's probability is 1 - F(m - 1): its band is that of
      // F(m - 1) turned over.
      const int cumulative = last ? level - 1 : level;
      for (int k = 1; k <= K; ++k) {
        const double v = lo + k * (hi2 - lo) / 99;
        const double x = dose(v);
        grad[pc] = x;
        const double e = eta(m, x) + alpha_at(cumulative);
        double var;
        level_variance(cumulative, &var);
        if (!(var > 0)) return 1;
        const double s = std::sqrt(var);
        double P, Pu, Pl;
        if (!probability(m, context, e, C, &P) || !probability(m, context, e + z * s, C, &Pu) ||
            !probability(m, context, e - z * s, C, &Pl))
          continue;
        if (last) {
          P = 1 - P;
          const double up = 1 - Pl;
          Pl = 1 - Pu;
          Pu = up;
        } else if (p.plot_kind == 2 && level > 0) {
          double P0;
          if (!probability(m, context, eta(m, x) + alpha_at(level - 1), C, &P0)) continue;
          P -= P0;
        }
        curve[2 * n] = upper[2 * n] = lower[2 * n] = v;
        curve[2 * n + 1] = av * P + bv;
        upper[2 * n + 1] = av * Pu + bv;
        lower[2 * n + 1] = av * Pl + bv;
        ++n;
      }
      draw(curve, n, fit_style);
      if (!p.noconf) {
        draw(upper, n, band_style);
        draw(lower, n, band_style);
      }
      if (n > 0) label(level, curve[2 * n - 1]);
    }
  }
  // The natural response rate.
  if (m.natural_rate && !qor_is_missing(C) && !stmtslot::flag(p.statement, 27) && p.plot_kind != 1) {
    char value[32];
    std::snprintf(value, sizeof value, "%g", C);
    const std::string text = tmfg::message_format(m.rate_estimated ? 247 : 246, {value});
    const int len = static_cast<int>(text.size());
    const double h = g.insetTextHeight;
    GraphTextBlock tb = tmfg::text_block(p.colour_vref, g.insetFont, h, 1);
    const double y0 = g.frameBottom, H = g.frameHeight;
    if (p.plot_kind == 3) {
      const double X = ah * C + bh;
      double line[4] = {X, y0 - g.offsetBottom, X, y0 + H + g.offsetTop};
      draw(line, 2, fit_style);
      const double d = 0.5 * h * g.aspect;
      const double Y = stmtslot::number(p.statement, 56, 1) == 2 ? y0 + 0.5 * h : y0 + H + g.offsetBottom - h;
      const double width = tmfg::measure(tb, text.data(), len);
      if (X + d + width < x0 + W) {
        tmfg::draw(tb, text.data(), len, X + d, Y);
      } else {
        tb.placement = 2;
        tmfg::draw(tb, text.data(), len, X - d, Y);
      }
    } else {
      const double Y = av * C + bv;
      double line[4] = {lo, Y, m.form == kFormClass ? x0 + W + g.offsetLeft : hi, Y};
      draw(line, 2, fit_style);
      const double d = 0.5 * g.textHeight * g.aspect;
      double X = x0 - g.offsetLeft + d;
      if (stmtslot::number(p.statement, 56, 1) == 2) {
        X = (m.form == kFormClass ? x0 + W + g.offsetLeft : x0 + W + g.offsetRight) - d;
        tb.placement = 2;
      }
      double LY;
      if (Y < y0 + H / 2)
        LY = Y - h > y0 - g.offsetBottom ? Y - h : Y + 0.5 * h;
      else
        LY = Y + h <= y0 + H + g.offsetBottom ? Y + 0.5 * h : Y - h;
      tmfg::draw(tb, text.data(), len, X, LY);
    }
  }
  return 0;
}

}  // namespace

int tmfppdt(PlotRun& r) {
  TmfPlot& p = r.plot;
  TmfGraphState& g = r.gs;
  const TmfPlotModel& m = r.model;
  const int pc = m.plot_column;
  const bool logdose = m.dose_transform != 0;
  double d_lo = r.proc->covCentre[pc] - r.proc->covScale[pc], d_hi = r.proc->covCentre[pc] + r.proc->covScale[pc];
  p.dosres_curves = dosres_curves;
  g_fiducial_critical = fiducial_critical(r);
  p.log_h = logdose;
  double v_lo = 0, v_hi = 1;
  if (p.plot_kind == 1) {
    double e_lo = 0, e_hi = 0;
    for (int j = 0; j < m.regression; ++j) {
      e_lo += m.estimates[j] * (j == pc ? d_lo : m.covariate[j]);
      e_hi += m.estimates[j] * (j == pc ? d_hi : m.covariate[j]);
    }
    v_lo = std::min(e_lo, e_hi);
    v_hi = std::max(e_lo, e_hi);
  }
  // An ordered response draws a line per cumulative level, each shifted
  // by its intercept: the range holds every one of them (finished below,
  // once the dose axis is known).
  const bool ordinal_lines = p.plot_kind == 1 && m.form == kFormClass && m.response_levels > 2;
  // The dose axis (horizontal, or vertical for IPPPLOT).
  const bool ipp = p.plot_kind == 3;
  const bool lg = ipp ? r.v_lower_given : r.h_lower_given, ug = ipp ? r.v_upper_given : r.h_upper_given;
  double blo = ipp ? r.v_lower : r.h_lower, bhi = ipp ? r.v_upper : r.h_upper;
  if (m.dose_transform == 1) {
    d_lo *= kLog10e;
    d_hi *= kLog10e;
  }
  if (lg) {
    if (logdose && !(blo > 0)) {  // a bound with no logarithm
      xpmlog(tmfg::kSet, 238);
      blo = 0.001;
    }
    d_lo = logdose ? std::log10(blo) : blo;
  }
  if (ug) d_hi = logdose ? std::log10(std::max(bhi, 1e-300)) : bhi;
  if (d_hi < d_lo) {
    xpmlog(tmfg::kSet, 239);
    return 1;
  }
  double low, high, step;
  std::vector<double>& dose_ticks = r.data_ticks;
  if (logdose) {
    double lo = std::floor(d_lo + kTiny13), hi = std::ceil(d_hi - kTiny13);
    if (!(hi > lo)) {
      if (std::fabs(d_lo - lo) <= kTiny13) lo -= 1;
      if (std::fabs(hi - d_hi) <= kTiny13) hi += 1;
      if (!(hi > lo)) hi = lo + 1;
    }
    dose_ticks.clear();
    for (double t = lo; t <= hi + 0.5; t += 1) dose_ticks.push_back(t);
    if (lg && !ipp) dose_ticks.front() = d_lo;
    if (ug && !ipp) dose_ticks.back() = d_hi;
    low = dose_ticks.front();
    high = dose_ticks.back();
    step = 1;
  } else {
    linear_axis(d_lo, d_hi, lg, ug, ipp ? r.v_intervals : r.h_intervals, ipp ? r.v_ticks_given : r.h_ticks_given,
                &dose_ticks, &low, &high, &step);
  }
  // The other axis: probability, linear predictor, or (IPPPLOT) the probability horizontally.
  double plo, phi, pstep;
  std::vector<double>& other = r.prob_ticks;
  if (ipp) {
    linear_axis(r.h_lower_given ? r.h_lower : 0, r.h_upper_given ? r.h_upper : 1, r.h_lower_given && r.h_upper_given,
                r.h_lower_given && r.h_upper_given, r.h_intervals, r.h_ticks_given, &other, &plo, &phi, &pstep);
  } else {
    if (ordinal_lines) {
      // The lines run over the whole dose axis: their predictors at its
      // ends, for every cumulative level.
      const int first_alpha = m.regression + m.ancillary + (m.rate_estimated ? 1 : 0);
      const double scale = m.dose_transform == 1 ? kLog10e : 1.0;
      for (const double end : {low, high}) {
        double e = m.offset ? m.offset_mean : 0.0;
        for (int j = 0; j < m.regression; ++j) e += m.estimates[j] * (j == pc ? end / scale : m.covariate[j]);
        for (int level = 0; level + 1 < m.response_levels; ++level) {
          const double a = level == 0 ? 0.0 : m.estimates[first_alpha + level - 1];
          v_lo = std::min(v_lo, e + a);
          v_hi = std::max(v_hi, e + a);
        }
      }
    }
    if (r.v_lower_given) v_lo = r.v_lower;
    if (r.v_upper_given) v_hi = r.v_upper;
    const bool both = r.v_lower_given && r.v_upper_given;
    linear_axis(v_lo, v_hi, p.plot_kind == 1 ? r.v_lower_given : both, p.plot_kind == 1 ? r.v_upper_given : both,
                r.v_intervals, r.v_ticks_given, &other, &plo, &phi, &pstep);
  }
  if (ipp) {
    set_axis(g, false, plo, phi, pstep, other);
    set_axis(g, true, low, high, step, dose_ticks);
    p.uniform_h = true;
    p.log_v = logdose;
  } else {
    set_axis(g, false, low, high, step, dose_ticks);
    set_axis(g, true, plo, phi, pstep, other);
    p.uniform_h = !logdose;
  }
  return 0;
}

}  // namespace tmfp
