// Reference lines (tmfgvrl: VREF=, tmfghrl: HREF=) and, with INTERSECT,
// their continuation to the fitted line (vintersct, hintersct).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "numeric/zferf.h"
#include "timefit/tmfgint.h"

using namespace tmfg;

namespace {

// Where the labels of one kind go next: a height and a row counter.
struct LabelState {
  double start = 0, height = 0;
  int row = 0;
};

// Positions 3, 4 and 6 start half a text height above the frame bottom; the other positions start
// one text height below the top, so that the text still fits under it.
LabelState label_start(const TmfPlot& p) {
  const TmfGraphState& g = *p.gs;
  const double h = g.insetTextHeight, tp = frame_of(g).Tp;
  LabelState s;
  const int pos = p.href_label_pos;
  s.start = pos == 3 || pos == 4 || pos == 6 ? g.frameBottom + h * 0.5 : tp - h;
  s.height = s.start;
  return s;
}

// The height of the next label by HREFLABPOS.
double next_label_height(const TmfPlot& p, double* height, int* row) {
  // Works out y from the current row and then advances the row for the next call, so labels must
  // be requested in drawing order, once per drawn label. Positions 2 and 4 give each label its own
  // row, 5 and 6 alternate between two rows, and the others stay at the start height. With the top
  // at 100 and a text height of 10, position 2 gives 90, 80, 70 and so on.
  const TmfGraphState& g = *p.gs;
  const double h = g.insetTextHeight, tp = frame_of(g).Tp;
  const LabelState start = label_start(p);
  auto place = [&]() {
    switch (p.href_label_pos) {
      case 2:
      case 5: return (tp - h) - *row * h;
      case 4:
      case 6: return g.frameBottom + (*row + 0.5) * h;
      default: return start.start;
    }
  };
  double y = place();
  // A stack that has run out of the frame starts again at row 0, so a long list of labels wraps
  // around instead of leaving the plot.
  if (y < g.frameBottom || y > tp - h) {
    *row = 0;
    y = place();
  }
  // The row moves on only after y has been computed; 1 - row flips between 0 and 1 for the two-row
  // positions.
  if (p.href_label_pos == 2 || p.href_label_pos == 4)
    ++*row;
  else if (p.href_label_pos == 5 || p.href_label_pos == 6)
    *row = 1 - *row;
  *height = y;
  return y;
}

// The fitted model at the plot's reference point.
struct Fit {
  double eta = 0, sigma = 1, b = 0, c = 0;
  bool has_c = false;
};

// Sums the linear predictor with every covariate held at its reference value. For kind 1 the
// plotted effect is left out of eta and its slope is returned in b, so callers get the fitted line
// as eta + b * dose and can invert it as (value - eta) / b.
Fit fit_at_reference(const TmfPlot& p) {
  const TmfPlotModel& m = *p.model;
  Fit f;
  const double* est = m.estimates;
  // Without estimates the defaults stand: eta 0, sigma 1, slope 0. A kind 1 plot then stops at the
  // zero-slope test of its caller.
  if (est == nullptr) return f;
  for (int e = 0; e < m.effects; ++e) {
    const TmfModelEffect& eff = m.effect[e];
    if (e == 0 && !m.noint) {
      f.eta += est[eff.first_column];
      continue;
    }
    // Adding the plotted effect here would count the dose twice, because callers add b * dose
    // themselves.
    if (m.kind == 1 && e == m.plot_effect) continue;
    if (eff.continuous > 0) {
      const double ref = m.reference != nullptr ? m.reference[eff.first_column] : 0;
      f.eta += est[eff.first_column] * ref;
    } else {
      // A negative chosen_level selects the last level. An effect with no levels ends up at -1 and
      // adds nothing.
      const int level = eff.chosen_level >= 0 ? eff.chosen_level : eff.levels - 1;
      if (level >= 0) f.eta += est[eff.first_column + level];
    }
  }
  if (m.offset) f.eta += m.offset_mean;
  if (m.ancillary > 0) f.sigma = est[m.regression];
  if (m.kind == 1 && m.plot_column >= 0) f.b = est[m.plot_column];
  // An estimated natural rate sits in the slot right after the regression parameters, which is why
  // level_etas skips one more place when it looks for its intercepts.
  if (m.kind == 1 && m.natural_rate) {
    f.has_c = true;
    f.c = m.rate_estimated ? est[m.regression] : m.rate_given;
  }
  return f;
}

// The distribution function of the standardised TIMEFIT distribution.
double cdf(const TmfPlot& p, double z, Quantile& q) {
  // Codes 0 and 2 use 1 - exp(-exp(z)), which is about 0.632 at z = 0. Beyond kExpLimit the result
  // is set to 1; for code 4 this also avoids dividing one overflowed exponential by another. Codes
  // not listed go through the neglogprob routine and give NAN when it is absent or fails.
  const TmfPlotModel& m = *p.model;
  switch (m.dist_code) {
    case 0:
    case 2: return z >= kExpLimit ? 1.0 : 1 - std::exp(-std::exp(z));
    case 3: return zprbnrm(z);
    case 4: return z > kExpLimit ? 1.0 : std::exp(z) / (1 + std::exp(z));
    default: {
      double x = z, g = 0;
      if (m.dist.neglogprob == nullptr || m.dist.neglogprob(-1, &x, q.context(), &g) != 0) return NAN;
      return 1 - std::exp(-g);
    }
  }
}

// DOSRES probability of linear predictor x: F(x) through the observation
// routine, with the natural rate.
bool dosres_probability(const TmfPlot& p, const Fit& f, double x, Quantile& q, double* out) {
  const TmfPlotModel& m = *p.model;
  // The routine is called at -x and exp(-g) is used directly, whereas cdf calls it at z and takes
  // 1 - exp(-g). Changing the sign in one place without the other form would give the complement.
  double arg = -x, g = 0;
  if (m.dist.neglogprob == nullptr || m.dist.neglogprob(-1, &arg, q.context(), &g) != 0) return false;
  double pr = std::exp(-g);
  // The natural rate lifts the curve off zero: with c = 0.1 a probability of 0.5 becomes 0.1 + 0.9
  // * 0.5 = 0.55.
  if (f.has_c) pr = f.c + (1 - f.c) * pr;
  *out = pr;
  return std::isfinite(pr);
}

// The linear predictors of the LEVEL= entries of a DOSRES CLASS response.
std::vector<double> level_etas(const TmfPlot& p, const Fit& f) {
  // Results follow the order of the LEVEL= entries. The last response level is never matched,
  // since there is one intercept fewer than there are levels, and an entry that matches no level
  // adds nothing.
  const TmfPlotModel& m = *p.model;
  std::vector<double> out;
  for (int e = 0; e < p.level_count && p.levels != nullptr; ++e) {
    for (int k = 0; k + 1 < m.response_levels && m.level_names != nullptr; ++k) {
      if (!level_named(p.levels[e], 17, m.level_names[k])) continue;
      double eta = f.eta;
      // The first level uses the intercept already in eta; later ones add their own parameter.
      // With regression = 3, an estimated rate and k = 2, the index is 3 + 1 + 1 = 5.
      if (k > 0) eta += m.estimates[m.regression + (m.rate_estimated ? 1 : 0) + (k - 1)];
      out.push_back(eta);
    }
  }
  return out;
}

// The label of a value where a reference line meets the fitted line: two
// decimals in 10 characters, or in a longer text where those would not
// show it to them (a lifetime of 1e8 + 72.22 is "100000072.22", not
// "100000072").
std::string value_label(double v) {
  // The field has no terminating null, so the text is built from the returned length.
  char field[10];
  int dec = 0, code = 2;
  const int len = shwylab(field, v, &dec, &code, 0);
  std::string text(field, static_cast<size_t>(std::max(0, len)));
  // The short text is read back and kept if it is within half a unit of the second decimal; the
  // tiny extra factor allows for rounding in the comparison. Non-finite values keep the short
  // text.
  if (std::isfinite(v) && !(std::fabs(std::strtod(text.c_str(), nullptr) - v) <= 0.005 * (1 + 1e-9)))
    text = step_text(v, 0.01, 0);
  return text;
}

// Transform 1 means natural logarithms; the callers treat other nonzero values as base 10, which
// the axis already uses.
bool log_dose(const TmfPlotModel& m) { return m.kind == 1 && m.dose_transform != 0; }

}  // namespace

// Takes r in model units as prepared by reference_value, finds where the fit reaches it, and drops
// a vertical line there. Crossings are first collected as pairs, because the position on the axis
// and the value in the label can be on different scales. The label height and row belong to the
// caller, so labels keep stacking across several VREF= values.
void vintersct(TmfPlot& p, double r, bool labelled, int type, double* label_y, int* row) {
  TmfGraphState& g = *p.gs;
  const TmfPlotModel& m = *p.model;
  const Frame fr = frame_of(g);
  const Fit f = fit_at_reference(p);
  Quantile q(m);
  std::vector<std::pair<double, double>> points;  // axis value, label value
  if (m.kind == 0) {
    if (!p.rotate) {
      // Here r is already a standardised quantile. With eta = 2, sigma = 0.5, r = 0 and a log
      // response, x is 2, the line stands at 2 * log10(e) = 0.869 and the label shows exp(2) =
      // 7.39.
      const double x = f.eta + f.sigma * r;
      if (m.log_response)
        points.push_back({x * kLog10e, std::exp(x)});
      else
        points.push_back({x, x});
    } else {
      // On a rotated plot r is the response, held as a base-10 logarithm when the response is
      // logged, while eta and sigma are in natural logarithms.
      const double rp = m.log_response ? r * kLn10 : r;
      const double z = (rp - f.eta) / f.sigma;
      points.push_back({z, 100 * cdf(p, z, q)});
    }
  } else {
    const bool classes = m.form == 4 && p.level_count > 0;
    const bool et = m.form == 3 && (p.plot_kind == 1 || p.plot_kind == 3);
    const bool cls = classes && (p.plot_kind == 19 || p.plot_kind == 1);
    if (!et && !cls) {
      xpmlog(kSet, 240);
      return;
    }
    // The slope is a divisor below, so a flat line ends in message 245 instead of a crossing at
    // infinity.
    if (std::fabs(f.b) < kEps16) {
      xpmlog(kSet, 245);
      return;
    }
    std::vector<double> xs;
    if (et && p.plot_kind == 1) {
      xs.push_back((r - f.eta) / f.b);
    } else if (et) {
      double pr;
      if (!dosres_probability(p, f, f.eta + f.b * r, q, &pr)) return;
      points.push_back({pr, pr});
    } else {
      double z = r;
      if (p.plot_kind == 19) {
        // Undoes the natural rate before the quantile is taken: 0.55 with c = 0.1 goes back to
        // 0.45 / 0.9 = 0.5. If no quantile exists, nothing is drawn.
        const double pr = f.has_c ? (r - f.c) / (1 - f.c) : r;
        if (!q.at(pr, &z)) return;
      }
      // The levels share one slope and differ only in intercept, so one reference value can give a
      // line for each level.
      for (double eta : level_etas(p, f)) xs.push_back((z - eta) / f.b);
    }
    for (double x : xs) {
      if (log_dose(m)) {
        // The axis is in base-10 logarithms, and pow10 brings the label back to the dose itself.
        const double axis = m.dose_transform == 1 ? x * kLog10e : x;
        points.push_back({axis, pow10(axis)});
      } else {
        points.push_back({x, x});
      }
    }
  }
  GraphTextBlock t = text_block(p.colour_vref, g.insetFont, g.insetTextHeight, 1);
  const double w = g.textHeight * 0.5 * g.aspect;
  for (const auto& [u, value] : points) {
    const double x = g.xScale * u + g.xOrigin;
    // Written as a negated range test so that a NaN position is skipped along with those outside
    // the frame.
    if (!(x >= fr.L && x <= fr.Rp)) continue;
    ggdraw(0, x, fr.B, x, fr.Tp, type, p.colour_vref);
    if (!labelled) continue;
    const std::string s = value_label(value);
    const double y = next_label_height(p, label_y, row);
    const double width = measure(t, s.data(), static_cast<int>(s.size()));
    // The label goes to the right of the line if its measured width ends before the frame's right
    // edge, otherwise to the left.
    if (x + w + width < fr.R) {
      t.placement = 1;
      draw(t, s.data(), static_cast<int>(s.size()), x + w, y);
    } else {
      t.placement = 2;
      draw(t, s.data(), static_cast<int>(s.size()), x - w, y);
    }
  }
}

// The counterpart of vintersct for HREF=: evaluates the fit at r and draws a horizontal line at
// the height reached. It needs no label state, since its labels sit at one side of the frame
// beside their own line.
void hintersct(TmfPlot& p, double r, bool labelled, int type) {
  TmfGraphState& g = *p.gs;
  const TmfPlotModel& m = *p.model;
  const Frame fr = frame_of(g);
  const Fit f = fit_at_reference(p);
  Quantile q(m);
  std::vector<std::pair<double, double>> points;  // vertical axis value, label value
  if (m.kind == 0) {
    if (!p.rotate) {
      const double rp = m.log_response ? r * kLn10 : r;
      const double z = (rp - f.eta) / f.sigma;
      points.push_back({z, 100 * cdf(p, z, q)});
    } else {
      const double x = f.eta + f.sigma * r;
      if (m.log_response)
        points.push_back({x * kLog10e, std::exp(x)});
      else
        points.push_back({x, x});
    }
  } else {
    const bool et = m.form == 3 && (p.plot_kind == 1 || p.plot_kind == 2 || p.plot_kind == 3);
    const bool cls = m.form == 4 && p.level_count > 0 && (p.plot_kind == 19 || p.plot_kind == 1);
    if (!et && !cls) {
      xpmlog(kSet, 240);
      return;
    }
    if (std::fabs(f.b) < kEps16) {
      xpmlog(kSet, 245);
      return;
    }
    // The dose in the model's units (a horizontal dose axis is in base-10 logarithms).
    const double dose = p.plot_kind != 3 && m.dose_transform == 1 ? r / kLog10e : r;
    if (et && p.plot_kind == 1) {
      // The conversion above matters for a natural-log dose: a dose of 100 arrives as 2, and 2 /
      // log10(e) = 4.605 is the logarithm the slope b expects.
      const double v = f.eta + f.b * dose;
      points.push_back({v, v});
    } else if (et && p.plot_kind == 2) {
      double pr;
      if (dosres_probability(p, f, f.eta + f.b * dose, q, &pr)) points.push_back({pr, pr});
    } else if (et) {
      // IPPPLOT: the horizontal axis is the probability; solve for the dose.
      const double pr = f.has_c ? (r - f.c) / (1 - f.c) : r;
      double z;
      if (q.at(pr, &z)) {
        const double d = (z - f.eta) / f.b;
        if (log_dose(m)) {
          const double axis = m.dose_transform == 1 ? d * kLog10e : d;
          points.push_back({axis, pow10(axis)});
        } else {
          points.push_back({d, d});
        }
      }
    } else {
      for (double eta : level_etas(p, f)) {
        const double x = eta + f.b * dose;
        if (p.plot_kind == 1) {
          points.push_back({x, x});
        } else {
          double pr;
          // The empty Fit keeps the natural rate out of this call, because the next line applies
          // it. Passing f here as well would apply the rate twice.
          if (dosres_probability(p, Fit{}, x, q, &pr)) {
            if (f.has_c) pr = f.c + (1 - f.c) * pr;
            points.push_back({pr, pr});
          }
        }
      }
    }
  }
  GraphTextBlock t = text_block(p.colour_href, g.insetFont, g.insetTextHeight, 1);
  const double w = g.textHeight * 0.5 * g.aspect, h = g.insetTextHeight;
  const double mid = g.frameBottom + g.frameHeight / 2;
  for (const auto& [u, value] : points) {
    const double y = g.yScale * u + g.yOrigin;
    if (!(y >= fr.B && y <= fr.Tp)) continue;
    ggdraw(0, fr.L, y, fr.Rp, y, type, p.colour_href);
    if (!labelled) continue;
    const std::string s = value_label(value);
    double ly;
    // Labels in the upper half go above the line and those in the lower half below it, changing
    // sides when there is no room. With the top at 100 and a height of 10, a line at 95 is
    // labelled at 85.
    if (y >= mid)
      ly = y + h <= fr.Tp ? y + h * 0.5 : y - h;
    else
      ly = y - h > fr.B ? y - h : y + h * 0.5;
    if (p.vref_label_pos == 2) {
      t.placement = 2;
      draw(t, s.data(), static_cast<int>(s.size()), fr.Rp - w, ly);
    } else {
      t.placement = 1;
      draw(t, s.data(), static_cast<int>(s.size()), fr.L + w, ly);
    }
  }
}

namespace {

// The axis value of a reference value, or false after its message.
bool reference_value(const TmfPlot& p, bool vertical, double v, double* axis, double* model_value) {
  // Produces two numbers: axis is for the plot's scaling, model_value is what vintersct or
  // hintersct expects as r. They differ only where the dose was modelled in natural logarithms and
  // is read from the vertical axis.
  const TmfPlotModel& m = *p.model;
  *axis = v;
  *model_value = v;
  if (m.kind == 0 && m.form != 3) {
    // Percentages are on the vertical axis normally and on the horizontal one when the plot is
    // rotated.
    const bool probability_axis = vertical != p.rotate;
    if (probability_axis) {
      if (v < 0 || v > 100) {
        xpmlog(kSet, 242);
        return false;
      }
      Quantile q(m);
      double z;
      // Percentages without a finite quantile, such as 0 or 100, become infinite, so the caller's
      // range test drops them with its own message.
      if (!q.at(v / 100.0, &z)) z = v < 50 ? -HUGE_VAL : HUGE_VAL;
      *axis = z;
      *model_value = z;
    } else if (m.log_response) {
      // The negated comparison turns away NaN as well as values too small for a logarithm.
      if (!(v >= kEps16)) {
        xpmlog(kSet, 241);
        return false;
      }
      *axis = std::log10(v);
      *model_value = *axis;
    }
    return true;
  }
  if (m.kind == 1 && log_dose(m)) {
    // With the dose on the vertical axis, vintersct uses model_value without converting it, so it
    // has to be in the model's own logarithm here.
    if (vertical && p.plot_kind == 3 && m.form == 3) {
      if (!(v >= kEps16)) {
        xpmlog(kSet, 242);
        return false;
      }
      *axis = std::log10(v);
      *model_value = m.dose_transform == 2 ? std::log10(v) : std::log(v);
      return true;
    }
    const bool et = m.form == 3 && (p.plot_kind == 1 || p.plot_kind == 2);
    const bool cls = m.form == 4 && (p.plot_kind == 19 || p.plot_kind == 2);
    // For a horizontal dose axis model_value stays in base 10, because hintersct does the
    // conversion to natural logarithms itself.
    if (!vertical && (et || cls)) {
      if (!(v >= kEps16)) {
        xpmlog(kSet, 241);
        return false;
      }
      *axis = std::log10(v);
      *model_value = *axis;
    }
  }
  return true;
}

const char* label_of(const char* const* labels, int i) { return labels == nullptr ? nullptr : labels[i]; }

}  // namespace

void tmfgvrl(TmfPlot& p) {
  TmfGraphState& g = *p.gs;
  const Frame fr = frame_of(g);
  const int type = given(p.statement, kLvref) ? static_cast<int>(number(p.statement, kLvref, 3)) : 3;
  if (given(p.statement, kWrefl)) set_line_width(p, line_width(p.statement, kWrefl, 1));
  GraphTextBlock t = text_block(p.colour_vref, g.insetFont, g.insetTextHeight, 1);
  const double w = g.textHeight * 0.5 * g.aspect, h = g.insetTextHeight;
  const double mid = g.frameBottom + g.frameHeight / 2;
  // One state serves the whole loop, so crossing labels of later reference values continue the
  // rows of earlier ones.
  LabelState state = label_start(p);
  bool noted = false;
  for (int i = 0; i < p.vref_count && p.vref != nullptr; ++i) {
    double v, model_value;
    if (!reference_value(p, true, p.vref[i], &v, &model_value)) continue;
    const double y = g.yScale * v + g.yOrigin;
    // Out-of-range values are skipped one by one, but the message is issued only once per call.
    if (!(y >= fr.B && y <= fr.Tp)) {
      if (!noted) xpmlog(kSet, 244);
      noted = true;
      continue;
    }
    ggdraw(0, fr.L, y, fr.Rp, y, type, p.colour_vref);
    if (const char* label = label_of(p.vref_labels, i)) {
      // Labels are read up to 16 characters and need no terminating null when they fill that
      // length.
      const int len = static_cast<int>(strnlen(label, 16));
      double ly;
      if (y >= mid)
        ly = y + h <= fr.Tp ? y + h * 0.5 : y - h;
      else
        ly = y - h > fr.B ? y - h : y + h * 0.5;
      if (p.vref_label_pos == 2) {
        t.placement = 2;
        draw(t, label, len, fr.Rp - w, ly);
      } else {
        t.placement = 1;
        draw(t, label, len, fr.L + w, ly);
      }
    }
    // Crossings are labelled whenever a label list exists, even if this value's own entry is null.
    if (p.vref_meets_fit) vintersct(p, model_value, p.vref_labels != nullptr, type, &state.height, &state.row);
  }
  // The width stays in force after this function, so it is put back to 1 for whatever is drawn
  // next.
  set_line_width(p, 1);
}

void tmfghrl(TmfPlot& p) {
  TmfGraphState& g = *p.gs;
  const Frame fr = frame_of(g);
  const int type = given(p.statement, kLhref) ? static_cast<int>(number(p.statement, kLhref, 3)) : 3;
  set_line_width(p, line_width(p.statement, kWrefl, 1));
  GraphTextBlock t = text_block(p.colour_href, g.insetFont, g.insetTextHeight, 1);
  const double w = g.textHeight * 0.5 * g.aspect;
  LabelState state = label_start(p);
  bool noted = false;
  for (int i = 0; i < p.href_count && p.href != nullptr; ++i) {
    double v, model_value;
    if (!reference_value(p, false, p.href[i], &v, &model_value)) continue;
    const double x = g.xScale * v + g.xOrigin;
    if (!(x >= fr.L && x <= fr.R)) {
      if (!noted) xpmlog(kSet, 243);
      noted = true;
      continue;
    }
    ggdraw(0, x, fr.B, x, fr.Tp, type, p.colour_href);
    if (const char* label = label_of(p.href_labels, i)) {
      const int len = static_cast<int>(strnlen(label, 16));
      // Only lines that are inside the axis and have a label use up a row, so skipped values leave
      // no gaps in the stack.
      const double y = next_label_height(p, &state.height, &state.row);
      const double width = measure(t, label, len);
      if (x + w + width < g.frameLeft + g.frameWidth) {
        t.placement = 1;
        draw(t, label, len, x + w, y);
      } else {
        t.placement = 2;
        draw(t, label, len, x - w, y);
      }
    }
    if (p.href_meets_fit) hintersct(p, model_value, p.href_labels != nullptr, type);
  }
  set_line_width(p, 1);
}
