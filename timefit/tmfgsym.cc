// Drawing attributes of a plot: symbols and jitter (tmfsymb), fill
// patterns (tmfgpat), colour numbers (tmfgcol), and the segment (tmfsgmt).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "timefit/tmfgint.h"

using namespace tmfg;

// Both symbols start from the same definition, and CENSYMBOL and CENCOLOR then change only the
// censored one. The pointers are stored in the plot only once both allocations have succeeded;
// otherwise 1016 is returned.
int tmfsymb(TmfPlot& p) {
  TmfGraphState& g = *p.gs;
  auto* data = static_cast<GraphSymbol*>(pool_alloc(p, sizeof(GraphSymbol)));
  auto* censored = static_cast<GraphSymbol*>(pool_alloc(p, sizeof(GraphSymbol)));
  if (data == nullptr || censored == nullptr) return 1016;
  p.data_symbol = data;
  p.censored_symbol = censored;
  ggetsym(0, 1, data);
  ggetsym(0, 1, censored);
  char name[8];
  if (slot_name8(p.statement, kCensymbol, name)) {
    censored->number = static_cast<uint16_t>(ggsymbx(name));
    if (p.cenbin) xpmlog(kSet, 533);
  }
  // Colour names are 8 characters without a null, hence the memcpy.
  if (slot_colour(p.statement, kCencolor, name) > 0) std::memcpy(censored->colour, name, 8);
  g.symbolHeight = std::max(0.0, static_cast<double>(data->height));
  g.symbolWidth = g.symbolHeight * data->width_factor;
  // Jitter is a fraction of the symbol's size, taken from its height on rotated plots. With height
  // 2 and width factor 0.5, the default 0.1 gives 0.1 unrotated and 0.2 rotated.
  p.jitter = number(p.statement, kJitter, 0.1) * (p.rotate ? g.symbolHeight : g.symbolWidth);
  return 0;
}

void tmfgpat(TmfPlot& p) {
  // The names are replaced only when all three patterns were obtained.
  if (ggetpat(3, p.patterns, static_cast<int>(sizeof(GraphPattern))) == 3)
    for (GraphPattern& pat : p.patterns) name8(pat.name, "E");
}

// The order of the steps matters: the grid falls back to the axis colour and the censored area to
// the frame colour, so those must be settled first. Colour 1 of the device is the general default.
void tmfgcol(TmfPlot& p) {
  const ParsedStatement* s = p.statement;
  const TmfPlotModel& m = *p.model;
  const GraphOptions* opt = p.gs->environment->options;
  char c1name[8];
  ggcnum5(0, 1, c1name);
  const int c1 = ggcnum(0, c1name);
  // A colour option that names no colour keeps the colour it has by
  // default (the host warns about the name).
  char name[8];
  int c = 0;
  if ((c = slot_colour(s, kCtext, name)) > 0)
    p.colour_text = c;
  else if (opt->text_colour[0] != ' ' && (c = ggcnum(0, opt->text_colour)) > 0)
    p.colour_text = c;
  else
    p.colour_text = c1;
  if ((c = slot_colour(s, kCaxis, name)) > 0) {
    p.colour_axis = c;
    std::memcpy(p.gs->axisColourName, name, 8);
  } else {
    p.colour_axis = c1;
  }
  p.colour_href = (c = slot_colour(s, kChref, name)) > 0 ? c : c1;
  p.colour_vref = (c = slot_colour(s, kCvref, name)) > 0 ? c : c1;
  p.colour_grid = (c = slot_colour(s, kCgrid, name)) > 0 ? c : p.colour_axis;
  // The frame is filled only when CFRAME= names a colour.
  p.colour_frame = slot_colour(s, kCframe, name);
  p.cframe_given = p.colour_frame > 0;
  p.ccensor_given = false;
  if (m.kind == 0 && m.form != 3) {
    p.colour_censored = slot_colour(s, kCcensor, name);
    p.ccensor_given = p.colour_censored > 0;
    // This may carry over a value that is not a colour, when CFRAME= gave none.
    if (!p.ccensor_given) p.colour_censored = p.colour_frame;
  }
  if (m.kind == 1 && m.form == 4 && p.level_count > 0 && p.plot_kind != 1) {
    // CLABBOX= of DOSRES is a number: the device's colour of that number.
    p.colour_label_box = 0;
    if (given(s, kCcensor)) {
      const double k = number(s, kCcensor, 0);
      char device[8];
      // Fractions such as 3.5, numbers outside 1 to 255 and colours the device cannot name end in
      // message 265, and the box then takes colour 1.
      if (k >= 1 && k <= 255 && k == std::floor(k) && ggcnum5(0, static_cast<int>(k), device) == 0)
        p.colour_label_box = ggcnum(0, device);
      else
        xpmlog(kSet, 265, k);
    }
    p.ccensor_given = p.colour_label_box > 0;
    if (!p.ccensor_given) p.colour_label_box = 1;
  }
  // The returned numbers are not kept. The symbol exists only if tmfsymb has run before, hence the
  // null test.
  if (p.data_symbol != nullptr) ggcnum(0, p.data_symbol->colour);
  for (const GraphPattern& pat : p.patterns) ggcnum(0, pat.colour);
}

// Opens and selects the segment the plot is drawn into. Without NAME= the name is the first 8
// characters of a message text, and name_given tells ggoseg which case applies.
void* tmfsgmt(TmfPlot& p) {
  const ParsedStatement* s = p.statement;
  const TmfPlotModel& m = *p.model;
  char name[8];
  int name_given = 0;
  if (slot_name8(s, kName, name)) {
    name_given = 1;
  } else {
    const std::string t = message_text(m.procedure == 1 ? 175 : 176);
    name8(name, t.substr(0, 8).c_str());
  }
  char desc[40];
  // The description is a fixed field padded with blanks; longer text is cut at 40 characters.
  std::memset(desc, ' ', sizeof desc);
  const char* text = nullptr;
  int len = 0;
  if (slot_text(s, kDescription, &text, &len)) {
    len = std::min(len, 40);
    std::memcpy(desc, text, static_cast<size_t>(len));
    p.description = otbtxt(text, len);
  } else if (m.procedure == 1) {
    // Plot kinds 1 to 3 have their own default descriptions and the rest share message 180. Other
    // procedures keep a blank one.
    const int number = p.plot_kind == 1 ? 177 : p.plot_kind == 2 ? 178 : p.plot_kind == 3 ? 179 : 180;
    p.description = otbmsg(kSet, number);
    const std::string t = message_text(number);
    std::memcpy(desc, t.data(), std::min<size_t>(t.size(), 40));
  }
  void* segment = nullptr;
  ggoseg(0, 40, p.gs->catalogue, &segment, p.segment_name, name, desc, 1, name_given, 0, p.by_length, p.by_line);
  ggsel(0, segment);
  return segment;
}
