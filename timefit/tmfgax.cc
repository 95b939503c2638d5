// The frame lines and the axes of a plot: tmfgax (data axis horizontal) and
// tmfgaxr (ROTATE: data axis vertical).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "timefit/tmfgint.h"

using namespace tmfg;

namespace {

// Drawing helpers shared by tmfgax and tmfgaxr for one plot. The callers choose which axis carries
// the data scale and which the percents; the class places ticks, forms label texts and thins
// labels. The reference members tie an object to its TmfPlot, which must outlive it.
class Axes {
 public:
  explicit Axes(TmfPlot& p) : p_(p), g_(*p.gs), f_(frame_of(g_)), q_(*p.model) {
    text_ = text_block(p.colour_text, g_.font, g_.textHeight, 1);
  }

  void line(double x1, double y1, double x2, double y2) { ggdraw(0, x1, y1, x2, y2, 1, p_.colour_axis); }

  // Frame sides, the page border and the first axis line.
  void frame(bool rotated) {
    // NOFRAME suppresses only the right and top sides and the inner line; the left and bottom
    // lines are drawn by tmfgax and tmfgaxr as the axes themselves.
    if (!p_.noframe) {
      line(f_.R, f_.B, f_.R, f_.T);
      line(f_.L, f_.T, f_.R, f_.T);
      // The inner line runs parallel to the data axis: level at Tp normally, upright at Rp when
      // rotated.
      if (p_.censored_row || p_.cenbin) {
        if (rotated)
          line(f_.Rp, f_.B, f_.Rp, f_.T);
        else
          line(f_.L, f_.Tp, f_.R, f_.Tp);
      }
    }
    if (p_.inborder) {
      const double* a = p_.plot_area;
      line(a[0], a[1], a[2], a[1]);
      line(a[2], a[1], a[2], a[3]);
      line(a[2], a[3], a[0], a[3]);
      line(a[0], a[3], a[0], a[1]);
    }
  }

  // The text of a tick label of value v with the decimals request *code
  // (carried: a label that comes out in exponent form leaves *code negative).
  std::string label(double v, int* code) {
    char field[10];
    int dec = 0;
    const int request = *code;
    int len = shwylab(field, v, &dec, code, 1);
    // A code that turns negative during this call means the label changed form, so it is written
    // again under the new code. A request that was already negative needs one call only.
    if (*code < 0 && request >= 0) len = shwylab(field, v, &dec, code, 1);
    return std::string(field, static_cast<size_t>(std::max(0, len)));
  }
  double width(const std::string& s) { return measure(text_, s.data(), static_cast<int>(s.size())); }
  // A label centred under x on the horizontal axis.
  void label_below(const std::string& s, double x, double w) {
    double lx = x - w * 0.5, y = f_.B - (g_.tickLengthY + g_.tickGapY + g_.textHeight);
    if (g_.cellText) {
      lx = ggcell(0, lx, 1, 1);
      y = ggcell(0, y, 2, 0);
    }
    text_.placement = 1;
    draw(text_, s.data(), static_cast<int>(s.size()), lx, y);
  }
  // A label ending left of the vertical axis at height y.
  void label_left(const std::string& s, double y) {
    double x = f_.L - (g_.tickLengthX + g_.tickGapX);
    double ly = y - g_.textHeight * 0.5;
    if (g_.cellText) {
      x = ggcell(0, x, 1, 1);
      // With cellText the row is taken from y itself, not from ly, so the half-height shift does
      // not apply.
      ly = ggcell(0, y, 2, 0);
    }
    text_.placement = 2;
    draw(text_, s.data(), static_cast<int>(s.size()), x, ly);
  }
  // Clears the rounding residue of low + i * step near zero, judged against the larger end of the
  // axis. For example -0.3 + 3 * 0.1 leaves about 5.6e-17, which would otherwise be labelled as a
  // number of its own.
  double zeroed(double v, double low, double high) {
    return std::fabs(v) <= std::max(std::fabs(low), std::fabs(high)) * kRangeTol * 1000 ? 0 : v;
  }

  // A uniform axis: horizontal (ticks below B) or vertical (ticks left of L).
  // label_every: labels at every k-th tick; labelled_only: unlabelled ticks
  // only when the spacing exceeds 2 percent.
  void uniform(bool horizontal, int intervals, double low, double step, bool logarithmic, int k, int code,
               bool carry, bool half_unlabelled) {
    // Also keeps the division by intervals below from seeing 0.
    if (intervals <= 0) return;
    const double start = horizontal ? g_.frameLeft : g_.frameBottom;
    const double extent = horizontal ? g_.frameWidth : g_.frameHeight;
    // The end has a slack of 0.001 so that rounding in start + i * s cannot lose the last tick.
    const double s = extent / intervals, e = start + extent + 0.001;
    const double len = horizontal ? g_.tickLengthY : g_.tickLengthX;
    auto tick = [&](double at, double l) {
      if (horizontal)
        line(at, f_.B, at, f_.B - l);
      else
        line(f_.L, at, f_.L - l, at);
    };
    for (int i = 0; i <= intervals; ++i) {
      const double at = start + i * s;
      if (at > e) break;
      // With k = 2 and 4 intervals, ticks 0, 2 and 4 are full length. Ticks 1 and 3 are half
      // length or left out when half_unlabelled is set, and full length otherwise.
      if (k <= 1 || i % k == 0)
        tick(at, len);
      else if (half_unlabelled && s > 2.0)
        tick(at, len * 0.5);
      else if (!half_unlabelled)
        tick(at, len);
      // Each interval is drawn as one decade. With s = 10 the tick for m = 2 lies 3.01 past the
      // major tick, and the loop ends at m = 10, which falls on the next one. After the last major
      // tick the bound e stops it.
      if (logarithmic)
        for (int m = 2;; ++m) {
          const double u = at + std::log10(static_cast<double>(m)) * s;
          if (!(u < std::min(at + s, e))) break;
          tick(u, len * 0.5);
        }
    }
    const double high = low + intervals * step;
    // A linear axis whose 10-character labels would not tell its ticks
    // apart (1e8 + 0.5 k) writes each to the step's last digit.
    std::vector<double> values;
    // Collects just the values that will be labelled, in the same steps of k as the label loop; a
    // logarithmic axis leaves the list empty.
    for (int i = 0; i <= intervals && !logarithmic; i += std::max(1, k)) values.push_back(zeroed(low + i * step, low, high));
    const bool stepped = ticks_need_step(values.data(), static_cast<int>(values.size()), step);
    int c = code;
    for (int i = 0; i <= intervals; i += std::max(1, k)) {
      const double at = start + i * s;
      if (at > e) break;
      double v = zeroed(low + i * step, low, high);
      // On a logarithmic axis low and step are exponents: low 0 and step 1 label the ticks 1, 10,
      // 100.
      if (logarithmic) v = pow10(v);
      // With carry, a code that label turned negative stays in force for the labels that follow,
      // so the axis keeps one form from there on; without it each label starts afresh from code.
      if (!carry) c = code;
      const std::string t = stepped ? step_text(v, step, 1) : label(v, &c);
      if (horizontal)
        label_below(t, at, width(t));
      else
        label_left(t, at);
    }
  }

  // Minor ticks of a decade axis between ticks a and b (axis units): full
  // length at 5 times the decade, half elsewhere.
  void decade_minor(bool horizontal, double a, double b) {
    const double f = std::floor(a);
    // First whole multiple of the decade at or above a. For a = 1.5, f is 1 and 10^0.5 is 3.16, so
    // m starts at 4 and the first tick stands for 40. m is not reset at 10; it runs on until u
    // reaches the bound or the guard ends the loop.
    double m = std::ceil(pow10(a - f));
    const double len = horizontal ? g_.tickLengthY : g_.tickLengthX;
    const double tol = 1000 * kEps16;
    // The bound stays below b on either side of zero.
    const double bound = b - std::max(1.0, std::fabs(b)) * 1.1e-14;
    for (int guard = 0; guard < 100; ++guard, m += 1) {
      const double u = std::log10(m) + f;
      if (!(u < bound)) break;
      // A multiple that coincides with a is skipped, since the caller has already drawn that major
      // tick.
      if (std::fabs(u - a) <= std::fabs(u) * tol) continue;
      const double l = std::fabs(u - (std::log10(5.0) + f)) <= std::fabs(u) * tol ? len : len * 0.5;
      if (horizontal) {
        const double x = g_.xScale * u + g_.xOrigin;
        line(x, f_.B, x, f_.B - l);
      } else {
        const double y = g_.yScale * u + g_.yOrigin;
        line(f_.L, y, f_.L - l, y);
      }
    }
  }

  // The labels of an ascending set of vertical positions, thinned by the
  // look-ahead rule.
  void lookahead(const std::vector<double>& y, const std::vector<std::string>& texts) {
    // y must be ascending with one text per position. The first and last labels are drawn
    // unconditionally; those between must clear both the last label drawn and the final one.
    const size_t n = y.size();
    if (n == 0) return;
    const double gap = g_.cellText ? 0 : 0.05 * g_.textHeight;
    const double h = (g_.textHeight + gap) * 0.5;
    // Compares half a distance with half a label height plus gap. A result of 0 means the two
    // labels fit; coinciding positions give 1, which also avoids dividing by zero.
    auto need = [&](double d) { return d < 1.110223024625157e-13 ? 1.0 : std::ceil(h / d - kCeilBias); };
    label_left(texts[0], y[0]);
    double prev = y[0];
    // A label that crowds prev is dropped, and one with room before its successor is shown. If it
    // crowds the successor, it gives way when that is the last label, when it would crowd the last
    // label itself, or when the successor fits before the one after it.
    for (size_t j = 1; j + 1 < n; ++j) {
      bool show;
      if (need((y[j] - prev) / 2) != 0)
        show = false;
      else if (need((y[j + 1] - y[j]) / 2) <= 0)
        show = true;
      else if (j + 2 == n || need((y[n - 1] - y[j]) / 2) != 0)
        show = false;
      else
        show = need((y[j + 2] - y[j + 1]) / 2) != 0;
      if (show) {
        label_left(texts[j], y[j]);
        prev = y[j];
      }
    }
    if (n > 1) label_left(texts[n - 1], y[n - 1]);
  }

  // Percent values of the probability axis and their axis values.
  void probability(std::vector<double>* pct, std::vector<double>* at) {
    // The index range is inclusive. A percent outside the table or without a quantile is skipped
    // in both vectors, so pct and at stay paired.
    for (int j = g_.pctFirstIndex; j <= g_.pctLastIndex && p_.pct != nullptr; ++j) {
      if (j < 0 || j >= p_.pct_count) continue;
      double q;
      if (!q_.at(p_.pct[j] / 100.0, &q)) continue;
      pct->push_back(p_.pct[j]);
      at->push_back(q);
    }
  }

  // The order of these members matters: f_ is computed from g_ during construction, so g_ must be
  // declared first.
  TmfPlot& p_;
  TmfGraphState& g_;
  Frame f_;
  Quantile q_;
  GraphTextBlock text_;
};

int axis_width(const TmfPlot& p) { return line_width(p.statement, kWaxis, 1); }

}  // namespace

void tmfgax(TmfPlot& p) {
  TmfGraphState& g = *p.gs;
  const TmfPlotModel& m = *p.model;
  set_line_width(p, axis_width(p));
  Axes ax(p);
  const Frame& f = ax.f_;
  ax.frame(false);
  ax.line(f.L, f.B, f.R, f.B);
  const int first_code = g.exponentLabels == 'E' ? -1 : 99;
  if (!p.nohtick) {
    if (p.uniform_h) {
      // Plot kind 3 of model kind 1 has the probability on the horizontal axis, so log_h does not
      // apply to it.
      const bool logarithmic = p.log_h && !(m.kind == 1 && p.plot_kind == 3);
      ax.uniform(true, g.xIntervals, g.xLow, g.xStep, logarithmic, g.xLabelSkip + 1, first_code, true, true);
    } else if (g.xTicks != nullptr) {
      // Right edge of the last label drawn; the start value lets the first one through. After a
      // label ending at 12, one of width 4 centred at 13 would start at 11 and is dropped, while
      // one centred at 14 is drawn. Ticks are not thinned.
      double last_right = -1e300;
      for (int i = 0; i < g.xTickCount; ++i) {
        const double x = g.xScale * g.xTicks[i] + g.xOrigin;
        ax.line(x, f.B, x, f.B - g.tickLengthY);
        if (i + 1 < g.xTickCount) ax.decade_minor(true, g.xTicks[i], g.xTicks[i + 1]);
        int code = first_code;
        const std::string t = ax.label(pow10(g.xTicks[i]), &code);
        const double w = ax.width(t);
        if (i == 0 || x - w * 0.5 >= last_right) {
          ax.label_below(t, x, w);
          last_right = x + w * 0.5;
        }
      }
    }
  }
  ax.line(f.L, f.B, f.L, f.T);
  if (!p.novtick) {
    // Model kind 1 has an evenly spaced vertical axis, each label starting from the same code;
    // otherwise the axis shows percents at their quantiles, and form 3 gets no vertical ticks.
    if (m.kind == 1) {
      const int code = g.exponentLabels == 'E' ? -1 : g.yDecimals;
      ax.uniform(false, g.yIntervals, g.yLow, g.yStep, p.log_v, g.yLabelSkip + 1, code, false, true);
    } else if (m.form != 3) {
      std::vector<double> pct, at;
      ax.probability(&pct, &at);
      for (double q : at) {
        const double y = g.yScale * q + g.yOrigin;
        ax.line(f.L, y, f.L - g.tickLengthX, y);
      }
      std::vector<double> y;
      std::vector<std::string> texts;
      for (size_t j = 0; j < pct.size(); ++j) {
        y.push_back(g.yScale * at[j] + g.yOrigin);
        int code = 99;
        texts.push_back(ax.label(pct[j], &code));
      }
      ax.lookahead(y, texts);
    }
  }
  set_line_width(p, 1);
}

// Counterpart of tmfgax with the roles exchanged: the data scale goes on the left, the percents
// below. The line width set here is put back to 1 at the end, as in tmfgax.
void tmfgaxr(TmfPlot& p) {
  TmfGraphState& g = *p.gs;
  set_line_width(p, axis_width(p));
  Axes ax(p);
  const Frame& f = ax.f_;
  ax.frame(true);
  ax.line(f.L, f.B, f.L, f.T);
  const int first_code = g.exponentLabels == 'E' ? -1 : 99;
  if (!p.novtick) {
    if (!p.uniform_h && g.yTicks != nullptr) {
      std::vector<double> y;
      std::vector<std::string> texts;
      for (int i = 0; i < g.yTickCount; ++i) {
        const double at = g.yScale * g.yTicks[i] + g.yOrigin;
        ax.line(f.L, at, f.L - g.tickLengthX, at);
        if (i + 1 < g.yTickCount) ax.decade_minor(false, g.yTicks[i], g.yTicks[i + 1]);
        int code = first_code;
        y.push_back(at);
        texts.push_back(ax.label(pow10(g.yTicks[i]), &code));
      }
      ax.lookahead(y, texts);
    } else if (g.yIntervals > 0) {
      const double s = g.frameHeight / g.yIntervals;
      const double gap = g.cellText ? 0 : 0.05 * g.textHeight;
      // Number of ticks to pass over between labels so that the text height fits the spacing s;
      // uniform then labels every (kp + 1)-th tick and draws the others at full length.
      const double kp = std::max(0.0, std::ceil((g.textHeight + gap) / s - kCeilBias));
      ax.uniform(false, g.yIntervals, g.yLow, g.yStep, p.log_v, static_cast<int>(kp) + 1, first_code, true, false);
    }
  }
  if (!p.nohtick && p.model->form != 3) {
    std::vector<double> pct, at;
    ax.probability(&pct, &at);
    double last_right = -1e300;
    for (size_t j = 0; j < pct.size(); ++j) {
      const double x = g.xScale * at[j] + g.xOrigin;
      ax.line(x, f.B, x, f.B - g.tickLengthY);
      int code = 99;
      const std::string t = ax.label(pct[j], &code);
      const double w = ax.width(t);
      const bool last = j + 1 == pct.size();
      // The first and last percents are labelled even if they overlap a neighbour; those between
      // must start at or beyond the right edge of the last label drawn.
      if (j == 0 || last || x - w * 0.5 >= last_right) {
        ax.label_below(t, x, w);
        if (!last) last_right = x + w * 0.5;
      }
    }
  }
  ax.line(f.L, f.B, f.R, f.B);
  set_line_width(p, 1);
}
