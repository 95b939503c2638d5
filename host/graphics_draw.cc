// Drawing primitives of the host graphics: colours, line types, symbols,
// text elements and clipping (see graphics_int.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/graphics.h"
#include "host/graphics_int.h"
#include "host/log.h"
#include "host/text.h"

namespace qor::host::graph {

namespace {

// Turns colour and symbol names, line types and percent positions into SVG text for the current
// plot. Colour names become numbers through colour_number, which grows the session's colour list,
// and colour_rgb maps such a number to the "#RRGGBB" form that marker_element and text_element
// take. Those two only build strings; add_element is what changes the drawing, by appending to the
// segment selected in the step state. Percent positions pass through px and py, which turn y
// downwards, and coordinates are printed by num. clip_polyline stands apart: it works on plain
// coordinates in whatever unit its caller uses.
struct NamedColour {
  const char* name;
  const char* rgb;
};

// The colours known by name. The first ten are the device's colour list
// (ggcnum5), the foreground first.
constexpr NamedColour kColours[] = {
    {"BLACK", "#000000"},   {"BLUE", "#0000FF"},    {"RED", "#FF0000"},     {"GREEN", "#008000"},
    {"MAGENTA", "#FF00FF"}, {"CYAN", "#00FFFF"},    {"ORANGE", "#FFA500"},  {"BROWN", "#A52A2A"},
    {"GRAY", "#808080"},    {"PURPLE", "#800080"},  {"WHITE", "#FFFFFF"},   {"YELLOW", "#FFFF00"},
    {"PINK", "#FFC0CB"},    {"VIOLET", "#EE82EE"},  {"GREY", "#808080"},    {"LTGRAY", "#D3D3D3"},
    {"LTGREY", "#D3D3D3"},  {"DKGRAY", "#404040"},  {"DKGREY", "#404040"},  {"NAVY", "#000080"},
    {"MAROON", "#800000"},  {"OLIVE", "#808000"},   {"TEAL", "#008080"},    {"LIME", "#00FF00"},
    {"AQUA", "#00FFFF"},    {"FUCHSIA", "#FF00FF"}, {"SILVER", "#C0C0C0"},  {"GOLD", "#FFD700"},
    {"BEIGE", "#F5F5DC"},   {"TAN", "#D2B48C"},     {"SALMON", "#FA8072"},  {"CRIMSON", "#DC143C"},
    {"INDIGO", "#4B0082"},  {"CORAL", "#FF7F50"},   {"KHAKI", "#F0E68C"},   {"LTBLUE", "#ADD8E6"},
    {"LTGREEN", "#90EE90"}, {"DKBLUE", "#00008B"},  {"DKGREEN", "#006400"}, {"DKRED", "#8B0000"},
};

// Dash and gap lengths of the line types 2-46 in pixels for a line one
// pixel wide (type 1 is solid): dashes of growing length, dash-dot,
// dash-dot-dot, long-short and dotted families.
constexpr const char* kDashes[] = {
    "1 3",          "6 4",          "10 5",         "16 6",         "24 6",         "2 2",
    "4 2",          "8 3",          "12 3",         "10 4 2 4",     "14 4 2 4",     "20 5 2 5",
    "6 3 1 3",      "8 3 3 3",      "12 4 4 4",     "18 4 4 4",     "24 5 5 5",     "10 3 2 3 2 3",
    "14 3 2 3 2 3", "20 4 2 4 2 4", "6 2 1 2 1 2",  "30 6",         "40 8",         "30 5 5 5",
    "40 6 6 6",     "30 5 2 5 2 5", "1 2",          "1 4",          "1 6",          "2 4",
    "2 6",          "3 3",          "3 6",          "1 2",          "4 4",          "4 8",
    "5 2",          "5 5",          "8 8",          "12 12",        "16 16",        "20 10",
    "28 4",         "36 4",         "48 6",
};
// The table starts at type 2, so dash_array reads entry type - 2. With 45 entries its clamp to 46
// ends exactly on the last one; a shorter table would be read past its end.
static_assert(sizeof kDashes / sizeof kDashes[0] == 45);

struct SymbolName {
  const char* name;
  int number;
};

// The host's symbols.
constexpr SymbolName kSymbols[] = {
    {"NONE", 0},    {"PLUS", 1},     {"X", 2},      {"STAR", 3},  {"SQUARE", 4},
    {"DIAMOND", 5}, {"TRIANGLE", 6}, {"CIRCLE", 7}, {"DOT", 8},   {"HASH", 9},
};

// Trailing NULs are dropped along with blanks, so both blank-padded and NUL-filled fields match
// the upper-case tables.
std::string trimmed_upper(std::string_view name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.remove_suffix(1);
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  return ascii_upper(name);
}

// The match is exact, so the name must already have been through trimmed_upper. Null means the
// name is not in the table, which is also the case for BLANK.
const char* find_rgb(const std::string& name) {
  for (const auto& c : kColours)
    if (name == c.name) return c.rgb;
  return nullptr;
}

}  // namespace

// Prints two decimals, then shortens: 2.50 gives "2.5" and 3.00 gives "3". NaN and infinities
// become 0, as SVG has no notation for them.
std::string num(double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  // A small negative such as -0.001 prints as "-0.00" and is cut down to "-0" by now.
  if (s == "-0") s = "0";
  return s;
}

// The name is cut to eight characters before it is trimmed, so leading blanks count towards the
// eight. A name's number is its place in the session's list plus one, so reordering or removing
// entries would change colours already handed out. GRAY and GREY get separate numbers although
// they look the same.
int colour_number(std::string_view name) {
  GraphSession& s = session();
  std::string n = trimmed_upper(name.substr(0, std::min<size_t>(name.size(), 8)));
  if (n.empty()) n = kColours[0].name;
  for (size_t i = 0; i < s.colours.size(); ++i)
    if (s.colours[i] == n) return static_cast<int>(i) + 1;
  // A name that is no colour gets no number: the caller keeps the colour
  // it has by default (colour 0 draws in the foreground).
  if (n != "BLANK" && find_rgb(n) == nullptr) {
    // insert reports whether the name is new to the set, which limits the message to one per name
    // and session.
    if (s.unknown_colours.insert(n).second) log_message(104, 1, n.c_str());
    return 0;
  }
  // BLANK is registered like a real colour here; colour_rgb gives it the background value.
  s.colours.push_back(n);
  return static_cast<int>(s.colours.size());
}

const char* device_colour(int k) {
  constexpr int kDevice = 10;
  return k >= 1 && k <= kDevice ? kColours[k - 1].name : nullptr;
}

std::string colour_rgb(int number) {
  const GraphSession& s = session();
  // Number 0, which colour_number returns for an unknown name, ends up here and draws in the
  // foreground.
  if (number < 1 || static_cast<size_t>(number) > s.colours.size()) return kColours[0].rgb;
  const std::string& n = s.colours[static_cast<size_t>(number) - 1];
  if (n == "BLANK") return kBackground;
  const char* rgb = find_rgb(n);
  return rgb != nullptr ? rgb : kColours[0].rgb;
}

// Types outside 1 to 46 are clamped to the nearest end. The pattern grows with the line: type 2
// ("1 3") at width 2 gives "2 6", while widths below 1 keep the lengths of a one-pixel line.
std::string dash_array(int type, double width) {
  type = std::clamp(type, 1, 46);
  if (type == 1) return "";
  const double w = std::max(1.0, width);
  std::string out;
  const char* p = kDashes[type - 2];
  while (*p != '\0') {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    // strtod leaves end at p when it finds no number; without this test the loop would never
    // advance.
    if (end == p) break;
    if (!out.empty()) out += ' ';
    out += num(v * w);
    p = end;
  }
  return out;
}

int symbol_number(std::string_view name) {
  const std::string n = trimmed_upper(name.substr(0, std::min<size_t>(name.size(), 8)));
  for (const auto& s : kSymbols)
    if (n == s.name) return s.number;
  // An unknown name gives -1, which keeps it apart from NONE, whose number is 0.
  return -1;
}

std::string marker_element(int symbol, double cx, double cy, double w, double h, const std::string& rgb) {
  const double x = px(cx), y = py(cy);
  const double l = x - w / 2, r = x + w / 2, t = y - h / 2, b = y + h / 2;
  // Begins with the quote that closes whichever attribute was left open before it and ends the
  // element, so callers append it straight after their last value.
  const std::string stroke = "\" fill=\"none\" stroke=\"" + rgb + "\" stroke-width=\"1\"/>";
  auto path = [&](const std::string& d) { return "<path d=\"" + d + stroke; };
  auto poly = [&](const std::string& pts) { return "<polygon points=\"" + pts + stroke; };
  switch (symbol) {
    case 0: return "";
    case 1: return path("M" + num(l) + " " + num(y) + "H" + num(r) + "M" + num(x) + " " + num(t) + "V" + num(b));
    case 2:
      return path("M" + num(l) + " " + num(t) + "L" + num(r) + " " + num(b) + "M" + num(l) + " " + num(b) + "L" +
                  num(r) + " " + num(t));
    case 3: {
      // At 0.35 of the size each way, the diagonals reach about 0.495 from the centre, close to
      // the 0.5 of the upright arms.
      const double dx = w * 0.35, dy = h * 0.35;
      return path("M" + num(l) + " " + num(y) + "H" + num(r) + "M" + num(x) + " " + num(t) + "V" + num(b) + "M" +
                  num(x - dx) + " " + num(y - dy) + "L" + num(x + dx) + " " + num(y + dy) + "M" + num(x - dx) + " " +
                  num(y + dy) + "L" + num(x + dx) + " " + num(y - dy));
    }
    case 4:
      return "<rect x=\"" + num(l) + "\" y=\"" + num(t) + "\" width=\"" + num(w) + "\" height=\"" + num(h) + stroke;
    case 5:
      return poly(num(x) + "," + num(t) + " " + num(r) + "," + num(y) + " " + num(x) + "," + num(b) + " " + num(l) +
                  "," + num(y));
    case 6: return poly(num(x) + "," + num(t) + " " + num(r) + "," + num(b) + " " + num(l) + "," + num(b));
    case 8:
      return "<ellipse cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" rx=\"" + num(w / 2) + "\" ry=\"" + num(h / 2) +
             "\" fill=\"" + rgb + "\" stroke=\"none\"/>";
    case 9: {
      // The bars sit a sixth either side of the centre, dividing the box into thirds: for w = 12
      // they stand at x - 2 and x + 2.
      const double a = w / 6, c = h / 6;
      return path("M" + num(l) + " " + num(y - c) + "H" + num(r) + "M" + num(l) + " " + num(y + c) + "H" + num(r) +
                  "M" + num(x - a) + " " + num(t) + "V" + num(b) + "M" + num(x + a) + " " + num(t) + "V" + num(b));
    }
    // Symbol 7 is drawn here, and so is a number without a case of its own, such as -1.
    default:
      return "<ellipse cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" rx=\"" + num(w / 2) + "\" ry=\"" + num(h / 2) +
             stroke;
  }
}

std::string text_element(std::string_view text, double x, double y, double h, double angle, double length_px,
                         const std::string& rgb) {
  // Blank text or a size that is not positive yields an empty string, which add_element accepts as
  // nothing to draw.
  if (text.find_first_not_of(' ') == std::string_view::npos || length_px <= 0 || h <= 0) return "";
  const double sx = px(x), sy = py(y);
  // The page is 600 pixels high for 100 percent, hence the factor 6: a height of 5 percent gives a
  // font size of 30. textLength makes the viewer fit its own font to the measured length.
  std::string e = "<text x=\"" + num(sx) + "\" y=\"" + num(sy) + "\" font-size=\"" + num(h * 6.0) +
                  "\" textLength=\"" + num(length_px) + "\" lengthAdjust=\"spacingAndGlyphs\" fill=\"" + rgb +
                  "\" xml:space=\"preserve\"";
  // SVG turns clockwise for positive angles because its y runs down, so the sign is changed to
  // turn counter-clockwise, about the start of the baseline.
  if (angle != 0) e += " transform=\"rotate(" + num(-angle) + " " + num(sx) + " " + num(sy) + ")\"";
  return e + ">" + xml_text(text) + "</text>";
}

bool add_element(const std::string& element) {
  StepState& st = step_state();
  if (st.current == nullptr) return false;
  if (element.empty()) return true;
  Segment& seg = *st.current;
  // Blank areas affect only elements added while they are held; what is already in the body stays
  // as it is.
  if (st.blanks.empty()) {
    seg.body += element;
    seg.body += '\n';
    return true;
  }
  // Everything but the blank rectangles: the page with holes (even-odd).
  std::string d = "M0 0H800V600H0Z";
  for (const Blank& b : st.blanks)
    d += "M" + num(px(b.x0)) + " " + num(py(b.y0)) + "H" + num(px(b.x1)) + "V" + num(py(b.y1)) + "H" +
         num(px(b.x0)) + "Z";
  const std::string def = "<path clip-rule=\"evenodd\" d=\"" + d + "\"/>";
  std::string id;
  // The id is part of the stored text, so the definition is rebuilt with each key before
  // comparing. Elements drawn under the same blanks thus share one clipPath.
  for (const auto& [k, v] : seg.defs)
    if (v == "<clipPath id=\"" + k + "\">" + def + "</clipPath>") id = k;
  if (id.empty()) {
    id = "blank" + std::to_string(seg.defs.size() + 1);
    seg.defs[id] = "<clipPath id=\"" + id + "\">" + def + "</clipPath>";
  }
  seg.body += "<g clip-path=\"url(#" + id + ")\">" + element + "</g>\n";
  return true;
}

std::vector<std::vector<std::pair<double, double>>> clip_polyline(const double* p, int count, const double* rect) {
  std::vector<std::vector<std::pair<double, double>>> out;
  std::vector<std::pair<double, double>> run;
  auto flush = [&] {
    if (run.size() >= 2) out.push_back(run);
    run.clear();
  };
  // The rectangle's corners may come in either order.
  const double x0 = std::min(rect[0], rect[2]), x1 = std::max(rect[0], rect[2]);
  const double y0 = std::min(rect[1], rect[3]), y1 = std::max(rect[1], rect[3]);
  for (int i = 0; i + 1 < count; ++i) {
    const double ax = p[2 * i], ay = p[2 * i + 1], bx = p[2 * i + 2], by = p[2 * i + 3];
    // A point that is not finite breaks the line: both segments touching it are dropped.
    if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(bx) || !std::isfinite(by)) {
      flush();
      continue;
    }
    // Liang-Barsky: the part t0 <= t <= t1 of a + t (b - a) inside the rectangle.
    const double dx = bx - ax, dy = by - ay;
    double t0 = 0, t1 = 1;
    bool visible = true;
    // Each pair is one edge (left, right, then low and high y), and a point at t is inside it when
    // t * e[0] <= e[1].
    const double pq[4][2] = {{-dx, ax - x0}, {dx, x1 - ax}, {-dy, ay - y0}, {dy, y1 - ay}};
    for (const auto& e : pq) {
      // Parallel to this edge: the segment lies wholly on one side, and dividing would be by zero.
      if (e[0] == 0) {
        if (e[1] < 0) visible = false;
      } else {
        const double t = e[1] / e[0];
        // A negative e[0] means the segment enters across this edge, so t0 rises; otherwise it
        // leaves and t1 falls. From (-5, 5) to (15, 5) in a 0 to 10 square, t0 becomes 0.25 and t1
        // 0.75, giving (0, 5) to (10, 5).
        if (e[0] < 0)
          t0 = std::max(t0, t);
        else
          t1 = std::min(t1, t);
      }
    }
    if (!visible || t0 > t1) {
      flush();
      continue;
    }
    const std::pair<double, double> s{ax + t0 * dx, ay + t0 * dy}, e{ax + t1 * dx, ay + t1 * dy};
    if (run.empty() || t0 > 0 || run.back() != s) {
      flush();
      run.push_back(s);
    }
    run.push_back(e);
    // The segment left the rectangle before its end point, so what follows must start a new
    // polyline.
    if (t1 < 1) flush();
  }
  flush();
  return out;
}

}  // namespace qor::host::graph
