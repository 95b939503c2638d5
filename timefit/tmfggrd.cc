// Grid lines across the data area: tmfggrd (TIMEFIT) and tmfpgrd (DOSRES).
#include <algorithm>
#include <cmath>

#include "timefit/tmfgint.h"

using namespace tmfg;

namespace {

// Holds the line settings while a grid is drawn: the constructor sets the grid's line width and
// the destructor puts it back to 1, so the object must outlive its last line. f is a private copy
// of the frame, cut back so that lines stop at the censored strip.
struct Grid {
  explicit Grid(TmfPlot& p) : p(p), g(*p.gs), f(frame_of(g)) {
    type = line_type(p.statement, kLgrid, 35);
    set_line_width(p, line_width(p.statement, kWgrid, 1));
    if (p.censored_row || p.cenbin) {
      if (p.rotate)
        f.R = f.Rp;
      else
        f.T = f.Tp;
    }
  }
  ~Grid() { set_line_width(p, 1); }
  void line(double x1, double y1, double x2, double y2) { ggdraw(0, x1, y1, x2, y2, type, p.colour_grid); }
  void horizontal(double y) { line(f.L, y, f.R, y); }
  void vertical(double x) { line(x, f.B, x, f.T); }

  TmfPlot& p;
  // g must stay declared before f: members are initialised in declaration order and f is built
  // from g.
  TmfGraphState& g;
  Frame f;
  int type;
};

}  // namespace

void tmfggrd(TmfPlot& p) {
  Grid grid(p);
  TmfGraphState& g = *p.gs;
  // Probability lines at the labelled percents.
  Quantile q(*p.model);
  const double offset = p.rotate ? g.offsetLeft : g.offsetBottom;
  const bool ends = offset > kEps12;
  for (int j = g.pctFirstIndex; j <= g.pctLastIndex && p.pct != nullptr; ++j) {
    if (j < 0 || j >= p.pct_count) continue;
    // With no offset the first and last percents fall on the frame's own edges, so their lines are
    // left out.
    if (!ends && (j == g.pctFirstIndex || j == g.pctLastIndex)) continue;
    double v;
    if (!q.at(p.pct[j] / 100.0, &v)) continue;
    if (p.rotate)
      grid.vertical(g.xScale * v + g.xOrigin);
    else
      grid.horizontal(g.yScale * v + g.yOrigin);
  }
  // Data lines at the ticks of the data axis.
  const double* ticks = p.rotate ? g.yTicks : g.xTicks;
  const int count = p.rotate ? g.yTickCount : g.xTickCount;
  if (ticks == nullptr) return;
  const int lines = (p.rotate ? g.offsetTop : g.offsetLeft) > 0 ? count : count - 1;
  auto at = [&](double t) {
    if (p.rotate)
      grid.horizontal(g.yScale * t + g.yOrigin);
    else
      grid.vertical(g.xScale * t + g.xOrigin);
  };
  for (int i = 0; i < lines; ++i) {
    if (i == 0 && !p.rotate && !(g.offsetLeft > 0)) continue;
    at(ticks[i]);
  }
  if (p.minor_log_grid && p.model->log_response)
    for (int i = 0; i + 1 < count; ++i) {
      // Ticks are common logarithms. Between ticks 1 and 2, f is 1 and m starts at 1, giving lines
      // at 1.301 for 20, 1.477 for 30 and so on up to 2.
      const double f = std::floor(ticks[i]);
      double m = std::ceil(pow10(ticks[i] - f));
      double u = ticks[i];
      // The guard bounds the steps between two ticks; the tolerance ends the loop once u has
      // reached the next tick.
      for (int guard = 0; guard < 100 && u < ticks[i + 1] - kEps13; ++guard) {
        u = std::log10(m) + f;
        m += 1;
        // The first step can land on the tick itself, whose line is already dealt with above.
        if (u != ticks[i]) at(u);
      }
    }
}

void tmfpgrd(TmfPlot& p) {
  Grid grid(p);
  TmfGraphState& g = *p.gs;
  const Frame& f = grid.f;
  if (g.xIntervals > 0) {
    const double s = g.frameWidth / g.xIntervals, e = g.frameLeft + g.frameWidth + 0.001;
    const bool ends = g.offsetLeft > kEps12;
    for (int i = ends ? 0 : 1; i <= g.xIntervals - (ends ? 0 : 1); ++i) {
      const double x = g.frameLeft + i * s;
      if (x > e) break;
      grid.line(x, f.B, x, f.Tp);
    }
  }
  if (g.yIntervals > 0) {
    const double s = g.frameHeight / g.yIntervals, e = g.frameBottom + g.frameHeight + 0.001;
    const bool ends = g.offsetBottom > kEps12;
    for (int i = ends ? 0 : 1; i <= g.yIntervals - (ends ? 0 : 1); ++i) {
      const double y = g.frameBottom + i * s;
      if (y > e) break;
      grid.line(f.L, y, f.R, y);
    }
  }
}
