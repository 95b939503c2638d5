// Layout of a plot: the page area (tmfgini), character metrics, offsets
// and tick-label widths (tmfpmar), margins, frame and scales (tmfppag).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "timefit/tmfgint.h"

using namespace tmfg;

namespace {

// Statement slots that tmfppag looks at only when the frame does not fit, to add a second message
// about the tiling.
constexpr int kRowsSlot = 36, kColumnsSlot = 37;

// Decimals of the tick labels of one axis and the width of its widest label.
void axis_labels(TmfPlot& p, const double* ticks, int count, double low, double high, bool logarithmic, bool data_axis,
                 int32_t* decimals_out, double* width_out) {
  TmfGraphState& g = *p.gs;
  // Ticks this close to 0, relative to the larger end of the range, are rounding residue. They
  // become an exact 0, so a label reads 0, or 1 on a logarithmic axis, where value() returns 10 to
  // the tick.
  const double eps = std::max(std::fabs(low), std::fabs(high)) * kRangeTol * 1000;
  auto value = [&](int i) {
    double v = ticks[i];
    if (std::fabs(v) <= eps) v = 0;
    return logarithmic ? pow10(v) : v;
  };
  int smallest = 10, largest = -1;
  for (int i = 0; i < count && ticks != nullptr; ++i) {
    int dec = 0, code = 99;
    shwylab(nullptr, value(i), &dec, &code, 1);
    // A negative code is handed back to shwylab together with the decimals of the first call, and
    // the code that this second call leaves is the one compared.
    if (code < 0) {
      shwylab(nullptr, value(i), &dec, &code, 1);
      smallest = std::min(smallest, code);
    } else {
      largest = std::max(largest, dec);
    }
  }
  // One label with a negative code decides for the whole axis. Otherwise the label with the most
  // decimals does: labels with 1 and 3 decimals give 3, which the data axis cuts to 2. Without
  // ticks the result is -1.
  int decimals = smallest < 0 ? smallest : largest;
  if (data_axis && decimals > 2) decimals = 2;
  *decimals_out = decimals;
  double widest = -1.0;
  GraphTextBlock t = text_block(1, g.font, g.textHeight, 1);
  // A linear axis whose 10-character labels would not tell its ticks apart
  // is labelled to its step's last digit (tmfgax).
  std::vector<double> values;
  // A logarithmic axis leaves the list empty, so the step test below sees no values and the labels
  // are measured through shwylab.
  for (int i = 0; i < count && ticks != nullptr && !logarithmic; ++i) values.push_back(value(i));
  // The mean distance between ticks: 0, 10, 20, 30 give 30 / 3 = 10. A single tick has step 0,
  // which also avoids a division by zero.
  const double step = count > 1 && ticks != nullptr ? (ticks[count - 1] - ticks[0]) / (count - 1) : 0;
  if (ticks_need_step(values.data(), static_cast<int>(values.size()), step)) {
    for (double v : values) {
      const std::string text = step_text(v, step, 1);
      widest = std::max(widest, measure(t, text.data(), static_cast<int>(text.size())));
    }
    *width_out = widest;
    return;
  }
  for (int i = 0; i < count && ticks != nullptr; ++i) {
    char field[10];
    // Measuring uses the settled decimals of the axis, not those of each value, so the width
    // belongs to uniform labels. Exponent notation passes -1 instead, which is why tmfpmar sets
    // exponentLabels before it calls this function.
    int dec = 0, code = g.exponentLabels == 'E' ? -1 : decimals;
    const int len = shwylab(field, value(i), &dec, &code, 1);
    widest = std::max(widest, measure(t, field, len));
  }
  *width_out = widest;
}

}  // namespace

void tmfgini(TmfPlot& p) {
  TmfGraphState& g = *p.gs;
  // If the pool has no room, the plot's own array serves as the area, so this step cannot fail.
  double* area = static_cast<double*>(pool_alloc(p, 4 * sizeof(double)));
  g.plotArea = area != nullptr ? area : p.plot_area;
  p.by_line = nullptr;
  p.by_length = 0;
  if (p.model->data != nullptr) {
    int len = 0;
    const char* text = xbyline(p.model->data, &len);
    if (text != nullptr && len > 0) {
      p.by_line = text;
      p.by_length = len;
    }
  }
  ggphdrl(0, g.plotArea, p.by_line, p.by_length);
  const GraphDevice* dev = g.environment->device;
  const double c = dev->cell_width, h = dev->cell_height;
  double* a = g.plotArea;
  // An edge still on the border of the graphics area stays; one that has been moved inward gets a
  // further cell of distance. With a cell of 1 by 2, the area 0, 8, 100, 94 becomes 0, 10, 100,
  // 92.
  if (a[0] != 0) a[0] += c;
  if (a[2] != 100) a[2] -= c;
  if (a[3] != 100) a[3] -= h;
  if (a[1] != 0) a[1] += h;
  // Both copies of the area must agree. When the fallback array is in use they are the same
  // memory, and there is nothing to copy.
  if (a != p.plot_area) std::memcpy(p.plot_area, a, sizeof p.plot_area);
}

// Sets the gaps, offsets and label widths that tmfppag adds up into margins. It reads plotArea,
// the symbol size and the tick lists, so tmfgini, the symbol step and the plot-data step must have
// run. It returns 0 in every case.
int tmfpmar(TmfPlot& p) {
  TmfGraphState& g = *p.gs;
  const ParsedStatement* s = p.statement;
  const GraphEnvironment* env = g.environment;
  const GraphDevice* dev = env->device;
  const GraphOptions* opt = env->options;
  g.cellWidth = dev->cell_width;
  g.cellHeight = dev->cell_height;
  g.aspect = dev->aspect;
  const double hoffset = number(s, kHoffset, 1.0), voffset = number(s, kVoffset, 1.0);
  g.offsetLeft = hoffset;
  g.offsetBottom = voffset;
  char font[8];
  if (slot_name8(s, kFont, font) && !blank8(font))
    std::memcpy(g.font, font, 8);
  else if (opt->font[0] != ' ')
    std::memcpy(g.font, opt->font, 8);
  else
    std::memset(g.font, ' ', 8);
  g.fontBlank = blank8(g.font);
  // With cellText the layout counts in character cells: gaps are whole cells and offsets are
  // fitted to the cell grid through ggcell. It needs both a blank font and the device's capability
  // bit.
  g.cellText = g.fontBlank && (dev->capability & 0x04) != 0;
  // The first source that exists wins: the statement's inset font, the font option, the plot's
  // font, then SIMPLEX for cell text or blanks.
  if (slot_name8(s, kInfont, font))
    std::memcpy(g.insetFont, font, 8);
  else if (opt->font[0] != ' ')
    std::memcpy(g.insetFont, opt->font, 8);
  else if (!g.fontBlank)
    std::memcpy(g.insetFont, g.font, 8);
  else if (g.cellText)
    std::memcpy(g.insetFont, "SIMPLEX ", 8);
  else
    std::memset(g.insetFont, ' ', 8);
  if (given(s, kHeight))
    g.textHeight = number(s, kHeight, g.cellHeight);
  else if (opt->text_height > 0)
    g.textHeight = ggl2pct(0, opt->text_unit, 2, opt->text_height);
  else
    g.textHeight = g.cellHeight;
  g.insetTextHeight = number(s, kInheight, g.textHeight);
  // The band for censored observations holds either bin counts, which are text, or a row of
  // symbols, so its height follows whichever is drawn.
  const double row_height = p.cenbin ? g.textHeight : g.symbolHeight;
  g.intertileX = given(s, kIntertile) ? std::max(0.0, number(s, kIntertile, 1.0)) : 1.0;
  // Multiplying by aspect turns a vertical percentage into a horizontal one of equal length, and
  // dividing turns it back. Gaps given in one direction are converted this way throughout the
  // layout.
  g.intertileY = g.intertileX / g.aspect;
  const double y0 = g.plotArea[1];
  if (g.cellText) {
    g.sideGap = g.cellWidth;
    g.bottomGap = y0 == 0 ? g.cellHeight : 0;
  } else {
    g.sideGap = 1.0;
    g.bottomGap = y0 == 0 ? 1 / g.aspect : g.cellHeight * 0.25;
  }
  if (p.inborder) g.bottomGap = g.cellHeight;
  if (g.cellText) {
    g.vLabelWidth = g.cellWidth;
    g.labelGapY = g.cellHeight;
    g.labelGapX = g.cellWidth;
  } else {
    g.vLabelWidth = g.textHeight * g.aspect;
    g.labelGapX = g.textHeight * 0.5;
    g.labelGapY = g.textHeight * 0.5 / g.aspect;
  }
  // Tick labels: exponent notation for a log axis beyond 10^6 or 10^-6.
  if ((p.log_h && (g.xHigh > 6 || g.xLow < -6)) || (p.log_v && (g.yHigh > 6 || g.yLow < -6))) g.exponentLabels = 'E';
  // The response runs along the horizontal axis unless the plot is rotated, so the two calls pass
  // opposite data_axis flags and only the response axis has its decimals capped.
  axis_labels(p, g.xTicks, g.xTickCount, g.xLow, g.xHigh, p.log_h, !p.rotate, &g.xDecimals, &g.xLabelWidthMax);
  axis_labels(p, g.yTicks, g.yTickCount, g.yLow, g.yHigh, p.log_v, p.rotate, &g.yDecimals, &g.yLabelWidthMax);
  // DOSRES plots of a CLASS response with level labels: the label box.
  const TmfPlotModel& m = *p.model;
  const bool label_box = m.kind == 1 && m.form == 4 && p.level_count > 0 && p.plot_kind != 1;
  if (label_box) {
    GraphTextBlock t = text_block(1, g.font, g.textHeight, 1);
    double widest = 2.0;
    for (int k = 0; k < m.response_levels && m.level_names != nullptr; ++k)
      widest = std::max(widest, measure(t, m.level_names[k], static_cast<int>(strnlen(m.level_names[k], 16))));
    p.label_box_width = widest;
  }
  if (g.cellText) {
    if (voffset < 0) {
      g.offsetTop = g.cellHeight * 0.5;
      // Here hoffset counts in addition to half a cell: with a cell height of 2 and aspect 0.5,
      // offsetTop is 1 and offsetLeft is 0.5 plus the fitted hoffset.
      g.offsetLeft = g.aspect * g.offsetTop + (hoffset >= 0 ? ggcell(0, hoffset, 1, 0) : 0);
      g.offsetBottom = 0;
    } else {
      const double t = ggcell(0, voffset, 2, 0) + g.cellHeight * 0.5;
      g.offsetLeft = hoffset < 0 ? g.aspect * g.cellHeight * 0.5 : ggcell(0, hoffset, 1, 0) + g.aspect * t;
      g.offsetTop = t;
      g.offsetBottom = 0;
    }
  } else {
    g.offsetTop = g.offsetBottom;
  }
  // Widens the top offset so that the band fits above the frame. With row height 2 and
  // offsetBottom 1, offsetTop becomes 3.5; tmfppnt centres the symbols 2 above the frame, so they
  // cover 1 to 3.
  if ((p.censored_row || p.cenbin) && !p.rotate) g.offsetTop += 1.25 * row_height;
  g.offsetRight = g.offsetLeft;
  if (p.censored_row && p.rotate) g.offsetRight += g.symbolWidth * 1.25;
  if (p.cenbin && p.rotate) g.offsetRight += 1.25 * (g.fontBlank ? g.vLabelWidth : g.textHeight);
  if (label_box) g.offsetRight += 1.25 * p.label_box_width;
  g.tickLengthX = std::min(g.cellHeight * 0.4, 1.0);
  g.tickLengthY = g.tickLengthX / g.aspect;
  if (g.cellText) {
    // Makes offset, tick and gap together half a cell more than a whole number of cells. With cell
    // width 1, tick 0.8 and offset 1 the gap starts at -1.3 and grows through -0.3 to 0.7, a sum
    // of 2.5.
    g.tickGapX = g.cellWidth * 0.5 - g.tickLengthX - g.offsetLeft;
    // A device without a positive cell width would never reach the bound.
    if (g.cellWidth > 0)
      while (g.tickGapX < 0.25) g.tickGapX += g.cellWidth;
    else
      g.tickGapX = std::max(g.tickGapX, 0.25);
    g.tickGapY = g.cellHeight - g.tickLengthY;
  } else {
    g.tickGapY = g.cellHeight * 0.5;
    g.tickGapX = g.aspect * g.tickGapY;
  }
  return 0;
}

// Turns the sizes from tmfpmar into the frame of the first tile and the axis scales. It returns
// 2000 when the frame would be smaller than one character cell; the frame origin, scales and
// frameRect are then not set.
int tmfppag(TmfPlot& p) {
  TmfGraphState& g = *p.gs;
  const double* a = g.plotArea;
  const double lc = g.cellText ? g.cellWidth : g.cellWidth * 0.5;
  g.tickLabelHeight = g.textHeight;
  g.marginBottom = g.offsetBottom + g.tickLengthY + g.tickGapY + g.tickLabelHeight + g.bottomGap;
  if (!p.nohlabel) g.marginBottom += g.textHeight + g.labelGapY;
  g.marginTop = g.bottomGap + g.offsetTop;
  if (g.offsetTop == 0) g.marginTop += g.textHeight * 0.3 / g.aspect;
  g.frameLeft = a[0] + g.sideGap + g.offsetLeft + g.yLabelWidthMax + g.tickGapX + g.tickLengthX;
  if (!p.novlabel) g.frameLeft += g.vLabelWidth + g.labelGapX;
  g.frameWidth = a[2] - (g.frameLeft - a[0]) - g.offsetRight - g.sideGap;
  // The last horizontal label is centred on the right end of the axis.
  const double o = 0.625 * g.xLabelWidthMax - (a[2] - g.frameLeft - g.frameWidth);
  // A label of width 8 needs 5 to the right of the axis end, half its width plus an eighth. If
  // only 3 are free, the frame gives up 2.
  if (o > 0) g.frameWidth -= o;
  // Each further tile costs the space between tiles and both its offsets. A width of 80 in two
  // columns, with a gap of 1 and offsets of 1 and 2, leaves (80 - 4) / 2 = 38 for each.
  if (p.columns > 1)
    g.frameWidth = (g.frameWidth - (p.columns - 1) * (g.intertileX + g.offsetLeft + g.offsetRight)) / p.columns;
  bool fits = g.frameWidth >= g.cellWidth;
  if (fits) {
    // At least 0: an axis without intervals would give -1, and the axes
    // count labels modulo skip + 1.
    const double skip = std::ceil(g.xIntervals * (lc + g.xLabelWidthMax) / g.frameWidth - kCeilBias);
    // The quotient above is the number of intervals that one label and its gap cover: 10
    // intervals, 10 per label and a frame of 40 give 2.5. The upper bound keeps the conversion to
    // int32_t in range.
    g.xLabelSkip = static_cast<int32_t>(std::clamp(std::isfinite(skip) ? skip : 0.0, 0.0, 1e6));
    g.frameHeight = (a[3] - a[1]) - (g.marginTop + g.marginBottom);
    if (p.rows > 1)
      g.frameHeight = (g.frameHeight - (p.rows - 1) * (g.intertileY + g.offsetBottom + g.offsetTop)) / p.rows;
    fits = g.frameHeight >= g.cellHeight;
  }
  if (!fits) {
    xpmlog(kSet, 169);
    if (given(p.statement, kRowsSlot) || given(p.statement, kColumnsSlot)) xpmlog(kSet, 170);
    return 2000;
  }
  g.frameBottom = a[1] + g.marginBottom;
  const double need = std::ceil(g.cellHeight / (g.frameHeight / g.yIntervals) - kCeilBias);
  g.yLabelSkip = static_cast<int32_t>(std::max(0.0, std::isfinite(need) ? need : 0.0));
  // An axis without extent (no plot data filled it) maps as 0 to 1, so no
  // infinite coordinate reaches the host.
  const double yRange = g.yHigh - g.yLow, xRange = g.xHigh - g.xLow;
  const bool yOk = std::isfinite(yRange) && yRange != 0, xOk = std::isfinite(xRange) && xRange != 0;
  // A position is scale * value + origin, with the low end of the range on the frame edge. For a
  // range of 10 to 50, width 80 and left edge 15, the scale is 2 and the origin -5, so 10 maps to
  // 15 and 50 to 95.
  g.yScale = g.frameHeight / (yOk ? yRange : 1.0);
  g.yOrigin = g.frameBottom - (yOk ? g.yLow : 0.0) * g.yScale;
  g.xScale = g.frameWidth / (xOk ? xRange : 1.0);
  g.xOrigin = g.frameLeft - (xOk ? g.xLow : 0.0) * g.xScale;
  // The rectangle holds left, bottom, width and height, not two corners as plotArea does.
  g.frameRect[0] = g.frameLeft;
  g.frameRect[1] = g.frameBottom;
  g.frameRect[2] = g.frameWidth;
  g.frameRect[3] = g.frameHeight;
  return 0;
}
