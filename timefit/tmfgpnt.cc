// The observations of a plot (tmfppnt): events at their plotting
// positions, censored observations in their row or counted in bins,
// Turnbull intervals, and the observed proportions of DOSRES events/trials
// data.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/utilfile.h"
#include "frame/xinit.h"
#include "timefit/tmfgint.h"

using namespace tmfg;

namespace {

// A buffer of points handed to ggpmark whenever it is full.
class Markers {
 public:
  // The buffer belongs to the caller and must outlive this object. Without a symbol the list stays
  // zeroed and the colour stays 1.
  Markers(double* points, int capacity, const GraphSymbol* symbol) : points_(points), capacity_(capacity) {
    std::memset(&list_, 0, sizeof list_);
    if (symbol != nullptr) {
      std::memcpy(list_.font, symbol->font, 8);
      std::memcpy(list_.value, symbol->value, 8);
      list_.height = symbol->height;
      list_.width_factor = symbol->width_factor;
      list_.symbol = static_cast<int16_t>(symbol->number);
      colour_ = ggcnum(0, symbol->colour);
    }
    list_.flags = 0x20;
  }
  // Points are stored as x, y pairs. A full buffer is drawn at once and filled again from the
  // start, so the number of points is not limited by the capacity. A null buffer, as for data
  // without censoring, drops the point.
  void add(double x, double y) {
    if (points_ == nullptr) return;
    points_[2 * count_] = x;
    points_[2 * count_ + 1] = y;
    if (++count_ == capacity_) flush(nullptr);
  }
  void flush(const float* clip) {
    list_.count = count_;
    list_.points = points_;
    ggpmark(0, &list_, colour_, clip);
    count_ = 0;
  }

 private:
  double* points_;
  int capacity_;
  int count_ = 0;
  int colour_ = 1;
  GraphMarkerList list_;
};

}  // namespace

// Maps the observations with the scales from tmfppag, so the layout must be complete. Returns 1
// when the point buffers cannot be allocated, otherwise 0. With nodata set, no record is read and
// only empty lists are flushed.
int tmfppnt(TmfPlot& p) {
  const TmfPlotModel& m = *p.model;
  TmfGraphState& g = *p.gs;
  const double ah = g.xScale, bh = g.xOrigin, av = g.yScale, bv = g.yOrigin;
  const double x0 = g.frameLeft, y0 = g.frameBottom, W = g.frameWidth, H = g.frameHeight;
  const double oL = g.offsetLeft, oR = g.offsetRight, oB = g.offsetBottom, oT = g.offsetTop;
  const bool timefit = m.kind == 0 && m.form != 3;
  // The ends of the probability axis as fractions. An index outside the percent list leaves the
  // limit at 0 or 1.
  double plo = 0, phi = 1;
  if (timefit && p.pct != nullptr) {
    if (g.pctFirstIndex >= 0 && g.pctFirstIndex < p.pct_count) plo = p.pct[g.pctFirstIndex] / 100;
    if (g.pctLastIndex >= 0 && g.pctLastIndex < p.pct_count) phi = p.pct[g.pctLastIndex] / 100;
  }
  // The range allowed along the response axis, which is vertical when rotated. It includes the
  // offsets on both sides of the frame.
  const double lo = p.rotate ? y0 - oB : x0 - oL, hi = p.rotate ? y0 + H + oT : x0 + W + oR;
  auto inside = [&](double v) { return v >= lo && v <= hi; };
  // Centre line of the censored symbols: half a symbol beyond the offset, in the room tmfpmar
  // added with its factor of 1.25.
  const double row = p.rotate ? x0 + W + oL + g.symbolWidth / 2 : y0 + H + oB + g.symbolHeight / 2;
  const int nb = p.bin_count;
  // bin_count counts boundaries, so there is one bin fewer.
  if (p.cenbin && p.bin_counts != nullptr)
    for (int k = 0; k + 1 < nb; ++k) p.bin_counts[k] = 0;
  const int B = std::max(1, m.block_records > 0 ? m.block_records : 256);
  const size_t bytes = static_cast<size_t>(B) * 2 * sizeof(double);
  auto* data = static_cast<double*>(pool_alloc(p, bytes));
  auto* censored = m.form == 1 ? static_cast<double*>(pool_alloc(p, bytes)) : nullptr;
  if (data == nullptr || (m.form == 1 && censored == nullptr)) {
    xmemmsg(static_cast<double>(bytes));
    return 1;
  }
  p.points = data;
  Markers dm(data, B, p.data_symbol), cm(censored, B, p.censored_symbol);
  Quantile q(m);
  const double J = p.jitter;
  double last = DBL_MAX, jitter = J;
  const int c = m.effects;

  // An event at value t (axis units) and plotting position F.
  auto event = [&](double t, double F) {
    // The negated test also rejects a NaN and the -1 that stands for no plotting position.
    // Probabilities at 0 and 1 are cut off because their quantile may be infinite.
    if (!(F > kEps12 && F < 0.9999999999988898 && F >= plo && F <= phi)) return;
    double z;
    if (!q.at(F, &z)) return;
    const double v = p.rotate ? av * t + bv : ah * t + bh;
    if (!inside(v)) return;
    if (p.rotate)
      dm.add(ah * z + bh, v);
    else
      dm.add(v, av * z + bv);
  };

  if (!p.nodata) {
    RecordCursor recs(m);
    double n = m.records;
    // With a frequency variable the sample size is the sum of the frequencies, in step with
    // at_risk, which falls by the weight of each record.
    if (timefit && m.frequency) n = m.sum_frequency;
    double adjust = 1.0, rank = 0, at_risk = n, product = 1.0;
    int bin_start = 0;
    int obs = 0;
    double rate = 0;
    const bool has_rate = m.kind == 1 && m.natural_rate;
    if (has_rate) rate = m.rate_estimated ? m.estimates[m.regression] : m.rate_given;
    while (const TmfCell* rec = recs.next()) {
      ++obs;
      if (m.kind == 1) {
        if (m.form != 3) continue;  // a CLASS response has no points here
        // Events/trials data hold two records per observation, one for each outcome. Both must be
        // read here, or the pairs would fall out of step; obs therefore counts pairs.
        const TmfCell* second = recs.next();
        if (second == nullptr) break;
        // Undoes the centring and scaling of the design column to get the dose back in its own
        // units.
        double x = m.plot_effect >= 0 && m.column_scale != nullptr && m.column_mean != nullptr
                       ? rec[m.plot_effect].value * m.column_scale[m.plot_column] + m.column_mean[m.plot_column]
                       : rec[std::max(0, m.plot_effect)].value;
        const double w1 = rec[c + 3].value, w2 = second[c + 3].value;
        // The record with code -1 carries the events and may come first or second. Weights 3 and 7
        // give 0.3 when the first has that code, otherwise 0.7.
        double pr = rec[c].code == -1 ? w1 / (w1 + w2) : w2 / (w1 + w2);
        // The dose is fitted as a natural logarithm but the axis counts in powers of ten.
        if (m.dose_transform == 1) x *= kLog10e;
        if (p.plot_kind == 2) {
          const double v = ah * x + bh;
          if (inside(v)) dm.add(v, av * pr + bv);
        } else if (p.plot_kind == 1) {
          const double v = ah * x + bh;
          if (!inside(v)) continue;
          // Takes out the natural response: an observed 0.4 with a rate of 0.2 becomes 0.2 / 0.8 =
          // 0.25. This comes before the range test because a proportion at or below the rate ends
          // at 0 or less and is reported, not drawn.
          if (has_rate) pr = (pr - rate) / (1 - rate);
          if (pr >= 1) {
            xpmlog(kSet, 249, obs);
          } else if (pr <= 0) {
            if (has_rate)
              xpmlog(kSet, 554, rate, obs);
            else
              xpmlog(kSet, 250, obs);
          } else {
            double z;
            if (q.at(pr, &z)) dm.add(v, av * z + bv);
          }
        } else if (p.plot_kind == 3) {
          // This plot exchanges the axes: the proportion runs horizontally and the dose
          // vertically.
          const double v = ah * pr + bh;
          if (inside(v)) dm.add(v, av * x + bv);
        }
        continue;
      }
      // Interval data take their points from the Turnbull estimate after the loop, not from single
      // records.
      if (!timefit || m.form == 2) continue;
      double t = rec[c + 1].value;
      if (m.log_response) t *= kLog10e;
      const double w = m.frequency ? rec[c + 4].value : 1.0;
      // Bins count whole observations, so a frequency is rounded to the nearest integer: 2.5
      // counts as 3.
      const int inc = m.frequency ? static_cast<int>(std::floor(w + 0.5)) : 1;
      const bool is_event = m.form == 0 || rec[c].code == 0;
      double F = -1;
      if (is_event) {
        rank += adjust * w;
        if (p.position != nullptr) F = p.position(at_risk, rank, n, &product, w);
      } else {
        // After a censored observation, later events advance the rank by more than 1. For n = 5,
        // an event and then a censoring give (6 - 1) / 4 = 1.25, so the next event has rank 2.25.
        // The division needs at_risk before this record is taken off.
        adjust = (n + 1 - rank) / at_risk;
      }
      at_risk -= w;
      if (is_event) {
        event(t, F);
        continue;
      }
      if (p.censored_row) {
        double v = p.rotate ? av * t + bv : ah * t + bh;
        // Tied censored times are spread by the jitter: three at the same v are drawn at v, v + J
        // and v + 2J. last keeps the unshifted position, so the next tie is still recognised.
        if (std::fabs(v - last) < kEps12) {
          v += jitter;
          jitter += J;
        } else {
          last = v;
          jitter = J;
        }
        if (inside(v)) {
          if (p.rotate)
            cm.add(row, v);
          else
            cm.add(v, row);
        }
      }
      // The records ascend in the response, so the search resumes at the last bin hit. A value on
      // an inner boundary counts in the bin above it, with kEps13 absorbing rounding; a value
      // outside the bins is not counted.
      if (p.cenbin && p.bins != nullptr && p.bin_counts != nullptr)
        for (int k = bin_start; k + 1 < nb; ++k)
          if (p.bins[k] - kEps13 < t && t < p.bins[k + 1] - kEps13) {
            p.bin_counts[k] += inc;
            bin_start = k;
            break;
          }
    }
    // Each innermost interval is drawn at its right end with its cumulative probability, except
    // the last one.
    if (timefit && m.form == 2)
      for (int j = 0; j + 1 < p.turnbull_count && p.turnbull_right != nullptr && p.turnbull_f != nullptr; ++j)
        event(m.log_response ? p.turnbull_right[j] * kLog10e : p.turnbull_right[j], p.turnbull_f[j]);
  }
  // The clip rectangle in floats, rounded outward so that a point on its
  // edge (a proportion of 0 or 1) stays inside.
  auto outward = [](double v, bool up) {
    float f = static_cast<float>(v);
    if (up ? f < v : f > v) f = std::nextafter(f, up ? FLT_MAX : -FLT_MAX);
    return f;
  };
  // The rectangle takes in the offsets on the left, bottom and right but ends at the top of the
  // frame, below the band for censored observations.
  const float clip[4] = {outward(x0 - oL, false), outward(y0 - oB, false), outward(x0 + W + oR, true),
                         outward(y0 + H, true)};
  dm.flush(clip);
  // Unless the plot is rotated, the censored row lies above that rectangle, so it is drawn without
  // a clip.
  cm.flush(nullptr);

  if (!p.cenbin || p.nodata || p.bins == nullptr || p.bin_counts == nullptr) return 0;
  const double h = g.textHeight;
  for (int k = 0; k + 1 < nb; ++k) {
    char field[32];
    std::snprintf(field, sizeof field, "%d", p.bin_counts[k]);
    const std::string text = field;
    const int L = static_cast<int>(text.size());
    GraphTextBlock t = text_block(p.colour_text, g.font, h, 1);
    if (!p.rotate) {
      const double e = ah * (p.bins[k + 1] - p.bins[k]);
      const double centre = ah * p.bins[k] + bh + e / 2;
      double width = measure(t, text.data(), L);
      // A count wider than its bin is scaled down: width 5 in a bin of 4 gives 0.8 of the height.
      // It is measured again because the centring needs the new width.
      if (width > e && width > 0) {
        t.height *= e / width;
        width = measure(t, text.data(), L);
      }
      double X = centre - width / 2;
      if (g.cellText) X = ggcell(0, X, 1, 0);
      draw(t, text.data(), L, X, y0 + H + oB + (oT - oB) / 2 - h / 2);
      continue;
    }
    const double e = av * (p.bins[k + 1] - p.bins[k]);
    const double centre = av * p.bins[k] + bv + e / 2;
    if (stmtslot::flag(p.statement, kFlagTurnVLabels) || g.fontBlank) {
      const double X = x0 + W + oL + (oR - oL - g.vLabelWidth) / 2;
      double step = h, extent = L * h;
      // Stacked digits may fill 96% of the bin. Three digits of height 2 in a bin of 5 need 6,
      // more than 4.8, so the height drops to 1.6.
      const bool shrink = extent > 0.96 * e && extent > 0;
      if (shrink) {
        t.height = h * 0.96 * e / (L * h);
        step = t.height;
        extent = L * step;
      }
      double start = centre - extent / 2;
      if (g.cellText) start = ggcell(0, start, 2, 0);
      for (int j = 0; j < L; ++j) {
        if (text[static_cast<size_t>(j)] == ' ') continue;
        // The first digit goes to the top of the stack and the last one to start.
        double Y = start + (L - j - 1) * step;
        // Shrunken digits are less than a full step apart, so fitting each to the cell grid could
        // put two in the same row.
        if (g.cellText && !shrink) Y = ggcell(0, Y, 2, 0);
        draw(t, text.data() + j, 1, X, Y);
      }
    } else {
      const double X = x0 + W + oL + (oR - oL + h) / 2;
      const double angle[2] = {90.0, 0.0};
      ggstxfm(angle);
      float corners[8];
      // The text is turned by 90 degrees, so its length is read from the vertical distance between
      // two corners that measure fills in, not from the returned width.
      t.corners = corners;
      measure(t, text.data(), L);
      double extent = std::fabs(static_cast<double>(corners[3]) - corners[1]);
      if (extent > 0.92 * e && extent > 0) {
        t.height *= 0.92 * e / extent;
        measure(t, text.data(), L);
        extent = std::fabs(static_cast<double>(corners[3]) - corners[1]);
      }
      double Y = centre - extent / 2;
      if (g.cellText) Y = ggcell(0, Y, 2, 0);
      draw(t, text.data(), L, X, Y);
    }
  }
  if (!p.rotate)
    for (int k = 0; k < nb; ++k) {
      // The line crosses the band between the two offsets above the frame, where the counts stand.
      const double x = ah * p.bins[k] + bh;
      ggdraw(0, x, y0 + H + oT, x, y0 + H + oB, 1, p.colour_axis);
    }
  else
    for (int k = 0; k + 1 < nb; ++k) {
      const double y = av * p.bins[k] + bv;
      ggdraw(0, x0 + W + oR, y, x0 + W + oL, y, 1, p.colour_axis);
    }
  return 0;
}
