// The frame background (tmfgfrm) and the two axis labels (tmfghlb, tmfgvlb).
#include <algorithm>
#include <cmath>
#include <string>

#include "timefit/tmfgint.h"

using namespace tmfg;

namespace {

std::string name_of(const HostVarDescriptor* v) {
  return v == nullptr || v->name == nullptr ? std::string() : std::string(v->name, static_cast<size_t>(v->name_length));
}
std::string label_of(const HostVarDescriptor* v) {
  // Trailing blanks are removed below, so a label of blanks comes back empty and callers fall back
  // to the variable name.
  if (v == nullptr || v->label == nullptr || v->label_length <= 0) return "";
  std::string s(v->label, static_cast<size_t>(v->label_length));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
std::string trimmed(const char* p, size_t n) {
  std::string s(p, n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// The label box of a DOSRES plot of a CLASS response with a LEVEL= list.
bool has_label_box(const TmfPlot& p) {
  return p.model->kind == 1 && p.model->form == 4 && p.level_count > 0 && p.plot_kind != 1;
}

// Pattern names are eight characters padded with blanks, with no terminating null.
const char kSolid[8] = {'S', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

void note_label(TmfPlot& p, const std::string& label, const std::string& name) {
  // The flag lives in the graph state, so the substitution is reported once however many labels
  // are replaced while that state is in use.
  if (p.gs->axisLabelNoted) return;
  p.gs->axisLabelNoted = true;
  xpmlog(kSet, 182, static_cast<int>(label.size()), label.c_str(), static_cast<int>(name.size()), name.c_str());
}

}  // namespace

void tmfgfrm(TmfPlot& p) {
  const TmfGraphState& g = *p.gs;
  const TmfPlotModel& m = *p.model;
  const Frame f = frame_of(g);
  double right = f.R, top = f.T;
  // The frame fill stops where the censored strip begins: at f.Rp when rotated, at f.Tp otherwise.
  // The strip fill below starts from the same edge, so the two do not overlap.
  if (p.censored_row || p.cenbin) {
    if (p.rotate)
      right = f.Rp;
    else
      top = f.Tp;
  }
  if (has_label_box(p)) right = f.Rp;
  if (p.cframe_given) ggfill(0, f.L, f.B, right, top, kSolid, p.colour_frame, 0, 1, 1, 1);
  if (m.kind == 0 && m.form != 3 && (p.censored_row || p.cenbin) &&
      (p.ccensor_given || p.cframe_given)) {
    if (p.rotate)
      ggfill(0, f.Rp, f.B, f.R, f.T, kSolid, p.colour_censored, 0, p.colour_frame, 1, 1);
    else
      ggfill(0, f.L, f.Tp, f.R, f.T, kSolid, p.colour_censored, 0, p.colour_frame, 1, 1);
  }
  // The label box is filled like the censored strip: only when its colour
  // (CLABBOX=) is given or the frame is filled, so that the level labels
  // drawn in it stay readable.
  if (has_label_box(p) && (p.ccensor_given || p.cframe_given))
    ggfill(0, f.Rp, f.B, f.R, f.T, kSolid, p.colour_label_box, 0, p.colour_frame, 1, 1);
}

void tmfghlb(TmfPlot& p) {
  TmfGraphState& g = *p.gs;
  const TmfPlotModel& m = *p.model;
  GraphTextBlock t = text_block(p.colour_text, g.font, g.textHeight, 1);
  // Width spanned by the tiles up to this column: tileColumn = 3 gives three frames with their
  // offsets and two gaps between them. The label is centred over, and must fit, this span.
  const double w =
      (g.tileColumn - 1) * g.intertileX + g.tileColumn * (g.offsetLeft + g.frameRect[2] + g.offsetRight);
  // The baseline lies below the frame by the offset, the ticks, the tick labels, the gaps and the
  // text's own height.
  double y = g.tileRow * (g.intertileY + g.offsetBottom + g.frameHeight + g.offsetTop) + g.frameRect[1] +
             g.squareShiftY -
             (g.offsetBottom + g.tickLengthY + g.tickGapY + g.tickLabelHeight + g.labelGapY + g.textHeight);
  if (g.cellText) y = ggcell(0, y, 2, 0);
  std::string text;
  // Unrotated, the horizontal axis carries data and its label comes from a variable or a message;
  // rotated, it is the probability axis of a TIMEFIT plot and takes the statement's label text or
  // message 181.
  if (!p.rotate) {
    const HostVarDescriptor* var = nullptr;
    if (m.kind == 1 && p.plot_kind == 3 && m.form == 3) {
      text = message_text(366);
    } else if (m.kind == 1) {
      var = m.dose;
    } else if (m.form != 3) {
      var = m.response;
      // An unlabelled response gets a text built from the distribution and variable names.
      // Clearing var keeps the block below from replacing that text with the bare name.
      if (label_of(var).empty()) {
        const std::string dist = trimmed(m.dist_label, sizeof m.dist_label);
        text = m.form == 2 ? message_format(183, {dist, name_of(m.response), name_of(m.upper)})
                           : message_format(184, {dist, name_of(m.response)});
        var = nullptr;
      }
    }
    if (var != nullptr) {
      const std::string label = label_of(var), name = name_of(var);
      text = label.empty() ? name : label;
      // A label wider than the span gives way to the variable name before the text is shrunk, and
      // the log says so.
      if (!label.empty() && measure(t, text.data(), static_cast<int>(text.size())) > w) {
        note_label(p, label, name);
        text = name;
      }
    }
  } else {
    const char* v = nullptr;
    int len = 0;
    if (slot_text(p.statement, kVaxisLabel, &v, &len)) {
      text.assign(v, static_cast<size_t>(std::min(len, 40)));
      if (measure(t, text.data(), static_cast<int>(text.size())) > w) {
        const std::string other = message_text(181);
        note_label(p, text, other);
        text = other;
      }
    } else if (m.form != 3) {
      text = message_text(181);
    }
  }
  if (text.empty()) return;
  double width = measure(t, text.data(), static_cast<int>(text.size()));
  if (width > w && width > 0) {
    // Shrinks in proportion: a width of 100 in a span of 80 scales the height by 0.8. The text is
    // measured again because centring needs the new width.
    t.height *= w / width;
    width = measure(t, text.data(), static_cast<int>(text.size()));
  }
  double x = (w - width) * 0.5 + g.frameRect[0] - g.offsetLeft;
  if (g.cellText) x = ggcell(0, x, 1, 0);
  draw(t, text.data(), static_cast<int>(text.size()), x, y);
}

void tmfgvlb(TmfPlot& p) {
  TmfGraphState& g = *p.gs;
  const TmfPlotModel& m = *p.model;
  // Stacked text sets upright letters one above another; otherwise the whole string is turned by
  // 90 degrees.
  const bool stacked = g.fontBlank || stmtslot::flag(p.statement, kFlagTurnVLabels);
  GraphTextBlock t = text_block(p.colour_text, g.font, g.textHeight, 1);
  float corners[8];
  // measure() reports the text's corners through this local array, and extent() reads the vertical
  // size from them when the text is turned.
  t.corners = corners;
  if (!stacked) {
    const double angle[2] = {90.0, 0.0};
    ggstxfm(angle);
  }
  double x = g.plotArea[0] + g.sideGap + g.squareShiftX;
  if (!stacked) x += g.vLabelWidth;
  const int rows = std::max(1, p.rows);
  // Height from this row of tiles to the last: with rows = 3 and tileRow = 1 it is two frames with
  // offsets and one gap. The label is centred in this height above b.
  const double a = (rows - g.tileRow - 1) * g.intertileY + (rows - g.tileRow) * (g.frameRect[3] + g.offsetBottom + g.offsetTop);
  const double b = g.tileRow * (g.intertileY + g.offsetBottom + g.frameHeight + g.offsetTop) + g.frameRect[1] +
                   g.squareShiftY - g.offsetBottom;
  std::string text;
  const char* v = nullptr;
  int len = 0;
  if (!p.rotate) {
    if (slot_text(p.statement, kVaxisLabel, &v, &len)) {
      text.assign(v, static_cast<size_t>(std::min(len, 256)));
    } else if (m.kind == 1) {
      if (p.plot_kind == 2)
        text = message_text(366);
      else if (p.plot_kind == 19 && m.form == 4)
        text = message_text(368);
      else if (p.plot_kind == 1)
        text = message_text(367);
      else if (p.plot_kind == 3 && m.form == 3)
        text = label_of(m.dose).empty() ? name_of(m.dose) : label_of(m.dose);
    } else if (m.form != 3) {
      text = message_text(181);
    }
  } else if (m.form != 3) {
    const HostVarDescriptor* var = m.form == 2 && m.upper != nullptr ? m.upper : m.response;
    text = label_of(var).empty() ? name_of(var) : label_of(var);
  }
  if (text.empty()) return;
  auto extent = [&] {
    // Stacked letters take one text height apiece, blanks included.
    if (stacked) return static_cast<double>(text.size()) * t.height;
    measure(t, text.data(), static_cast<int>(text.size()));
    return std::fabs(static_cast<double>(corners[3]) - corners[1]);
  };
  const double limit = (stacked ? 0.96 : 0.92) * a;
  double l = extent();
  // When rotated, the text came from a variable, so an overlong label is first swapped for a
  // variable name; shrinking follows if that is still too long.
  if (p.rotate && l > limit) {
    const HostVarDescriptor* var = stacked && m.form == 2 && m.upper != nullptr ? m.upper : m.response;
    text = name_of(var);
    l = extent();
  }
  double y = (a - l) * 0.5 + b;
  if (g.cellText) y = ggcell(0, y, 2, 0);
  bool scaled = false;
  if (l > limit && l > 0) {
    // With limit = 92 and l = 115 the height is scaled by 0.8. The position is then recomputed
    // from the new extent, without snapping to a text cell.
    t.height *= limit / l;
    l = extent();
    y = (a - l) * 0.5 + b;
    scaled = true;
  }
  if (!stacked) {
    draw(t, text.data(), static_cast<int>(text.size()), x, y);
    return;
  }
  const int n = static_cast<int>(text.size());
  for (int i = 0; i < n; ++i) {
    if (text[static_cast<size_t>(i)] == ' ') continue;
    // The first letter goes on top: three letters of height 2 sit at y + 4, y + 2 and y. A blank
    // draws nothing but keeps its place.
    double yi = y + (n - i - 1) * t.height;
    // Shrunken letters stand closer together than before, so they keep their computed spacing
    // instead of being snapped to device cells.
    if (g.cellText && !scaled) yi = ggcell(0, yi, 2, 0);
    draw(t, text.data() + i, 1, x, yi);
  }
}
