// The drawing services of vector 116 (see graphics.h and graphics_int.h).
#include "host/graphics.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/graphrec.h"
#include "host/dataset.h"
#include "host/directory.h"
#include "host/graphics_int.h"
#include "host/log.h"
#include "host/otb_object.h"
#include "host/text.h"

namespace qor::host {

namespace graph {

// Fills the records a module reads through `environment`. That record holds the addresses of
// sibling members, so a GraphSession has to stay where it was built: a copy's environment would
// still point at the records of the object it was copied from.
GraphSession::GraphSession() {
  device.cell_width = kGraphCellWidth;
  device.cell_height = kGraphCellHeight;
  // 600 / 800 = 0.75 turns a height in y percent into the same length in x percent: 2 percent of y
  // is 12 pixels, which is 1.5 percent of x.
  device.aspect = kGraphHeightPx / kGraphWidthPx;
  device.capability = 0;
  device.line_width = 1;
  device.line_width16 = 1;
  description.colours = 10;
  description.width = kGraphWidthPx;
  description.height = kGraphHeightPx;
  description.cell_text = 'N';
  options.text_height = 0;
  options.text_unit = kGraphPercent;
  std::memset(options.text_colour, ' ', 8);
  // The host's text is drawn by its own font at any angle, so the device
  // names it: vertical labels are turned rather than stacked.
  std::memcpy(options.font, "SANS    ", 8);
  environment.device = &device;
  environment.description = &description;
  environment.options = &options;
  colours.push_back("BLACK");
}

GraphSession& session() { return current_session().state<GraphSession>(); }

StepState& step_state() { return current_step().state<StepState>(); }

}  // namespace graph

using namespace graph;

// Replaces both lists, so empty vectors remove the lines set before. ggphdrl and ggphdr each read
// them when called; a change between the two calls would make the reserved room differ from the
// lines drawn.
void set_graph_titles(std::vector<std::string> titles, std::vector<std::string> footnotes) {
  GraphSession& s = session();
  s.titles = std::move(titles);
  s.footnotes = std::move(footnotes);
}

namespace {

// A name field of up to n characters, trimmed.
std::string field(const char* p, size_t n) {
  if (p == nullptr) return "";
  std::string_view v(p, n);
  // The NUL cut comes before the trimming, so blanks ahead of the NUL go too and a blank-padded
  // and a NUL-terminated name give the same text.
  if (const size_t z = v.find('\0'); z != std::string_view::npos) v = v.substr(0, z);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return std::string(v);
}

// The height of one line of titles and footnotes, y percent.
double header_line() { return kGraphCellHeight * 1.5; }

// A BY line of blanks counts as none. ggphdrl, ggphdr and ggoseg all ask here, so the room
// reserved, the line drawn and the segment's BY text agree.
bool has_by(const char* by, int length) { return by != nullptr && length > 0 && !field(by, static_cast<size_t>(length)).empty(); }

// An entry name: upper case letters, digits and underscores, a letter or
// underscore first, at most 8 characters; "GRAPH" when nothing is left.
std::string entry_name(std::string_view raw) {
  std::string n;
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::isalnum(u) || u == '_') n += static_cast<char>(u);
    // The limit counts the characters kept, not those read: "my-plot.name" becomes MYPLOTNA.
    if (n.size() == 8) break;
  }
  // A leading digit gets a G in front, and the result is cut to 8 again: "2DPLOT" gives G2DPLOT,
  // "12345678" gives G1234567.
  if (!n.empty() && std::isdigit(static_cast<unsigned char>(n[0]))) n = ("G" + n).substr(0, 8);
  return n.empty() ? "GRAPH" : n;
}

// A name of the catalogue not yet taken: the name, else its first
// characters followed by a number (PROBPLOT, PROBPLO1, ..., PROBPL10).
std::string unique_entry(const Catalogue& cat, const std::string& name) {
  if (!cat.entries.count(name)) return name;
  for (int k = 1;; ++k) {
    const std::string digits = std::to_string(k);
    // The name gives up as many characters as the number needs to stay within 8; a short one such
    // as GRAPH keeps them all and becomes GRAPH1. The result is not reserved here: the caller
    // inserts it into the entries.
    const std::string n = name.substr(0, std::min(name.size(), 8 - digits.size())) + digits;
    if (!cat.entries.count(n)) return n;
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Catalogue& catalogue_named(const std::string& name) {
  auto& cats = session().catalogues;
  auto& c = cats[name];
  // Catalogues are held by pointer, so their addresses stay the same as the map grows. ggadcat
  // hands these addresses out and ggoseg later recognises them.
  if (!c) {
    c = std::make_unique<Catalogue>();
    c->name = name;
  }
  return *c;
}

// Only compares addresses and does not look into the handle, so a null or outdated one that
// matches no open segment of this step gives nullptr.
Segment* find_segment(void* handle) {
  for (auto& s : step_state().segments)
    if (s.get() == handle) return s.get();
  return nullptr;
}

// Length of a text block's text in pixels along its baseline.
double text_length_px(const GraphTextBlock& t) {
  if (t.text == nullptr || t.length <= 0) return 0;
  // The height is percent of y, so one em is height * 6 pixels: a text 10 em wide at height 2 is
  // 120 pixels long.
  return text_width_em(std::string_view(t.text, static_cast<size_t>(t.length))) * t.height * kGraphHeightPx / 100.0;
}

// Measures a text block: width (x percent along the baseline), the corner
// points, the start of the baseline; returns its length in pixels.
double measure(GraphTextBlock* t, double* start_x, double* start_y) {
  // The angle comes from the step, not from the block. The turning is done in pixels because a
  // percent of x is 8 pixels and a percent of y only 6; turned in percent, the text would be
  // skewed.
  const double angle = step_state().angle;
  const double len = text_length_px(*t);
  const double a = angle * M_PI / 180.0;
  const double c = std::cos(a), s = std::sin(a);
  // Pixels with y up, from the anchor.
  double sx = px(t->x), sy = t->y * kGraphHeightPx / 100.0;
  // With placement 2 the anchor is the end of the text, so the start lies one text length back
  // along the baseline; other placements start at the anchor.
  if (t->placement == 2) {
    sx -= len * c;
    sy -= len * s;
  }
  const double h = t->height * kGraphHeightPx / 100.0;
  // The width is the length along the baseline in x percent whatever the angle: 120 pixels give
  // 15, even for vertical text.
  t->width = len / (kGraphWidthPx / 100.0);
  if (t->corners != nullptr) {
    // Corner order is baseline start, baseline end, then the points one text height away above the
    // end and above the start. They are stored as four x, y pairs, so `corners` needs room for 8
    // floats.
    const double xs[4] = {sx, sx + len * c, sx + len * c - h * s, sx - h * s};
    const double ys[4] = {sy, sy + len * s, sy + len * s + h * c, sy + h * c};
    for (int k = 0; k < 4; ++k) {
      t->corners[2 * k] = static_cast<float>(xs[k] / (kGraphWidthPx / 100.0));
      t->corners[2 * k + 1] = static_cast<float>(ys[k] / (kGraphHeightPx / 100.0));
    }
  }
  if (t->rotation != nullptr) {
    t->rotation[0] = angle;
    t->rotation[1] = 0;
  }
  *start_x = sx / (kGraphWidthPx / 100.0);
  *start_y = sy / (kGraphHeightPx / 100.0);
  return len;
}

// Draws at the step's current angle, so a caller that wants level text sets that to 0 first, as
// ggphdr does.
void draw_text(const std::string& text, double x, double y, double h, int placement, int colour) {
  GraphTextBlock t{};
  t.text = text.c_str();
  t.length = static_cast<int16_t>(std::min<size_t>(text.size(), 32767));
  t.x = x;
  t.y = y;
  t.height = h;
  t.placement = placement;
  double sx, sy;
  const double len = measure(&t, &sx, &sy);
  add_element(text_element(text, sx, sy, h, step_state().angle, len, colour_rgb(colour)));
}

std::string svg_document(const Segment& seg, const std::string& proc) {
  std::string title = seg.description.empty() ? seg.name : seg.description;
  std::string desc = proc.empty() ? "Graph " + seg.name : proc + " graph " + seg.name;
  if (!seg.description.empty()) desc += ": " + seg.description;
  if (!seg.by.empty()) desc += " (" + seg.by + ")";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"800\" height=\"600\" "
         "viewBox=\"0 0 800 600\" font-family=\"Liberation Sans, Arial, Helvetica, sans-serif\">\n";
  out += "<title>" + xml_text(title) + "</title>\n";
  out += "<desc>" + xml_text(desc) + "</desc>\n";
  if (!seg.defs.empty()) {
    out += "<defs>\n";
    for (const auto& [id, def] : seg.defs) out += def + "\n";
    out += "</defs>\n";
  }
  // The white background has to come before the body, since SVG paints later elements over earlier
  // ones. The body is already markup and goes in as it is, while title and description are
  // escaped.
  out += "<rect x=\"0\" y=\"0\" width=\"800\" height=\"600\" fill=\"#FFFFFF\"/>\n";
  out += seg.body;
  out += "</svg>\n";
  return out;
}

// The fill of a pattern name in a colour: "none", the colour, or a hatch
// pattern made known to the segment.
std::string pattern_fill(Segment& seg, const std::string& pattern, const std::string& rgb) {
  if (pattern.empty() || pattern == "E" || pattern == "EMPTY") return "none";
  if (pattern.size() == 2 && (pattern[0] == 'R' || pattern[0] == 'L' || pattern[0] == 'X') && pattern[1] >= '1' &&
      pattern[1] <= '5') {
    // The id joins pattern and colour without its first character, so R3 in #FF0000 is
    // hatchR3FF0000. Repeated fills share one definition, and different colours do not collide.
    const std::string id = "hatch" + pattern + rgb.substr(1);
    // The tile shrinks from 12 pixels for 1 to 4 for 5. R3 has 8-pixel tiles with the line "M0 8L8
    // 0"; X draws both diagonals.
    const int step = 14 - 2 * (pattern[1] - '0');  // denser with the number
    std::string lines;
    const std::string s = std::to_string(step);
    if (pattern[0] == 'R' || pattern[0] == 'X') lines += "M0 " + s + "L" + s + " 0";
    if (pattern[0] == 'L' || pattern[0] == 'X') lines += "M0 0L" + s + " " + s;
    seg.defs[id] = "<pattern id=\"" + id + "\" patternUnits=\"userSpaceOnUse\" width=\"" + s + "\" height=\"" + s +
                   "\"><path d=\"" + lines + "\" stroke=\"" + rgb + "\" stroke-width=\"1\"/></pattern>";
    return "url(#" + id + ")";
  }
  return rgb;  // S, SOLID and any other name fill solid
}

int line_width() {
  // Modules reach the device record through the pointer from ggxget, so the width is brought into
  // 1 to 100 on each use.
  const int w = session().device.line_width;
  return w >= 1 ? std::min(w, 100) : 1;
}

}  // namespace

namespace svc {

// Hands out the session's own records, not a copy: what a module writes there, such as the line
// width, affects later drawing.
GraphEnvironment* ggxget(void* print) { return &session().environment; }

int gginit(void* work) {
  session().started = true;
  return 0;
}

int ggzrst(int what) {
  GraphSession& s = session();
  s.device.line_width = 1;
  s.device.line_width16 = 1;
  // The angle belongs to a step, and this may be called when none is running; the line widths are
  // reset either way.
  if (Step* st = current_step_or_null()) st->state<StepState>().angle = 0;
  return 0;
}

// Discards the step's open segments without writing them; only ggcseg produces a file. `current`
// points into `segments` and must be cleared along with them.
int ggstop() {
  if (Step* st = current_step_or_null()) {
    StepState& ss = st->state<StepState>();
    ss.segments.clear();
    ss.current = nullptr;
    ss.blanks.clear();
    ss.angle = 0;
  }
  return 0;
}

// Ends the step's drawing and makes ggsfind return null again. Catalogues, file names in use and
// titles stay in the session.
int ggterm() {
  ggstop();
  session().started = false;
  return 0;
}

int ggadcat(int reserved, const char* library, int length_word, const char* name, void** catalogue, int r5, int r6) {
  if (catalogue == nullptr) return 1;
  *catalogue = nullptr;
  const std::string lib = ascii_upper(field(library, 8));
  // The name's length sits in the upper 16 bits: 0x00080000 means 8 characters. Clamping keeps a
  // negative length from becoming a huge size.
  const int len = std::clamp(length_word >> 16, 0, 32);
  const std::string n = ascii_upper(field(name, static_cast<size_t>(len)));
  const auto valid = normalise_dataset_name(n.empty() ? "GSEG" : n);
  // Only WORK, or no library at all, is accepted. A blank name has already become GSEG, so the
  // name test fails only for a text that is not a valid name. On failure the caller's catalogue
  // stays null.
  if ((!lib.empty() && lib != "WORK") || !valid) {
    log_message(104, 4, (lib.empty() ? n : lib + "." + n).c_str());
    return 1;
  }
  *catalogue = &catalogue_named(*valid);
  return 0;
}

int ggphdrl(int reserved, double* area, const char* by, int by_length) {
  if (area == nullptr) return 1;
  const GraphSession& s = session();
  const double lh = header_line();
  // A line takes 3 percent (2 * 1.5). Two titles, a BY line and one footnote leave the area 0, 3,
  // 100, 91: left, bottom, right, top.
  const double top = static_cast<double>(s.titles.size() + (has_by(by, by_length) ? 1 : 0)) * lh;
  area[0] = 0;
  area[1] = static_cast<double>(s.footnotes.size()) * lh;
  area[2] = 100;
  area[3] = 100 - top;
  return 0;
}

int ggphdr(int reserved, int by_length, const char* by) {
  const GraphSession& s = session();
  StepState& st = step_state();
  if (st.current == nullptr) return 1;
  const double lh = header_line(), h = kGraphCellHeight;
  // draw_text takes its angle from the step, so the module's angle is set aside while the header
  // is drawn level, then put back.
  const double saved = st.angle;
  st.angle = 0;
  auto centred = [&](const std::string& text, double baseline, double height) {
    // The width in em times the height gives y percent, and the aspect makes it x percent: 10 em
    // at height 2 is 15 wide and starts at 42.5.
    const double w = text_width_em(text) * height * session().device.aspect;
    draw_text(text, 50 - w / 2, baseline, height, 1, 1);
  };
  double y = 100;
  // Lines go down from the top, with the baseline 0.3 of a line above the bottom of its strip: the
  // first title fills 97 to 100 and stands at 97.9.
  for (const std::string& t : s.titles) {
    y -= lh;
    centred(t, y + 0.3 * lh, h * 1.15);
  }
  if (has_by(by, by_length)) {
    y -= lh;
    centred(field(by, static_cast<size_t>(by_length)), y + 0.3 * lh, h);
  }
  // Footnotes keep their order with the last one lowest: of two, the first has its baseline at 3.9
  // and the second at 0.9.
  for (size_t j = 0; j < s.footnotes.size(); ++j)
    centred(s.footnotes[j], static_cast<double>(s.footnotes.size() - 1 - j) * lh + 0.3 * lh, h);
  st.angle = saved;
  return 0;
}

int ggoseg(int reserved, int description_length, void* catalogue, void** segment, char* name_out, const char* name,
           const char* description, int r7, int name_given, int r9, int by_length, const char* by) {
  if (segment == nullptr) return 1;
  GraphSession& s = session();
  StepState& st = step_state();
  Catalogue* cat = static_cast<Catalogue*>(catalogue);
  bool known = false;
  // The handle is only compared with the session's catalogues. Null or an address not among them
  // falls back to GSEG instead of being dereferenced.
  for (const auto& [k, c] : s.catalogues) known |= c.get() == cat;
  if (!known) cat = &catalogue_named("GSEG");
  auto seg = std::make_unique<Segment>();
  seg->catalogue = cat;
  const std::string wanted = entry_name(field(name, 8));
  seg->name = unique_entry(*cat, wanted);
  cat->entries.insert(seg->name);
  seg->description = field(description, static_cast<size_t>(std::clamp(description_length, 0, 256)));
  seg->by = has_by(by, by_length) ? field(by, static_cast<size_t>(by_length)) : "";
  // The file: procedure, plot and BY group, made unique in this run. The
  // group's number is its place in the step's input, so that a group set
  // aside without a plot leaves the numbers of the later ones as they are
  // (a BY line the procedure gives without the step's BY groups is
  // numbered by its first use).
  const otb::OtbState& by_state = otb::state();
  seg->by_values = by_state.by_line;
  std::string proc = lower(entry_name(current_step().report().proc));
  // Uses the wanted name, not the numbered entry name; repeats are told apart by the BY number and
  // the suffix below. Procedure GPLOT with name GPLOT in BY group 2 gives gplot_gplot_by2.svg.
  std::string base = proc + "_" + lower(wanted);
  if (!seg->by.empty() || by_state.by_number > 0) {
    int number = by_state.by_number;
    // emplace leaves an existing entry alone, so a BY line seen before keeps its number and a new
    // one gets the next: 1, 2, and so on.
    if (number <= 0) number = st.by_index.emplace(seg->by, static_cast<int>(st.by_index.size()) + 1).first->second;
    base += "_by" + std::to_string(number);
  }
  std::string file = base + ".svg";
  // The folder is part of the key, so two catalogues may hold the same file name. Within one, the
  // second becomes base_2.svg, the third base_3.svg.
  for (int k = 2; s.files.count(lower(cat->name) + "/" + file); ++k) file = base + "_" + std::to_string(k) + ".svg";
  s.files.insert(lower(cat->name) + "/" + file);
  seg->file = file;
  if (name_out != nullptr) {
    // The caller's field is exactly 8 characters, blank-padded with no NUL. The copy fits because
    // unique_entry keeps names within 8.
    std::memset(name_out, ' ', 8);
    std::memcpy(name_out, seg->name.data(), seg->name.size());
  }
  // The step owns the segment and the caller gets its bare address, valid until ggcseg or ggstop.
  // Growth of the vector moves only the owning pointers, not the segments.
  st.segments.push_back(std::move(seg));
  st.current = st.segments.back().get();
  *segment = st.current;
  return 0;
}

// An unknown handle leaves the current segment as it was.
int ggsel(int reserved, void* segment) {
  Segment* seg = find_segment(segment);
  if (seg == nullptr) return 1;
  step_state().current = seg;
  return 0;
}

int ggcseg(int reserved, void** segment, int r2) {
  if (segment == nullptr) return 1;
  StepState& st = step_state();
  Segment* seg = find_segment(*segment);
  if (seg == nullptr) return 1;
  StepReport& report = current_step().report();
  const std::string folder = lower(seg->catalogue->name);
  std::string why;
  const bool written = write_work_folder_file(current_session().state<DataStore>().work_dir(), folder, seg->file,
                                              svg_document(*seg, report.proc), &why);
  if (written) {
    report.plots.push_back({{"name", seg->name},
                            {"catalogue", seg->catalogue->name},
                            {"file", folder + "/" + seg->file},
                            {"description", seg->description}});
    if (!seg->by_values.empty()) report.plots.back()["by"] = seg->by_values;
    session().closed[seg->name] = folder + "/" + seg->file;
  } else {
    log_message(104, 10, seg->name.c_str(), why.c_str());
  }
  // The segment is released even when writing failed, so the caller cannot try again with the same
  // handle. `current` is cleared before the erase, which would leave it dangling.
  if (st.current == seg) st.current = nullptr;
  std::erase_if(st.segments, [&](const auto& p) { return p.get() == seg; });
  *segment = nullptr;
  return written ? 0 : 1;
}

int ggplotb(const char* name, void* description) {
  const std::string n = field(name, 8);
  const auto& closed = session().closed;
  // Finds only segments already closed by ggcseg; for other names it stays silent and still
  // returns 0.
  if (auto it = closed.find(n); it != closed.end()) log_message(104, 3, n.c_str(), it->second.c_str());
  return 0;
}

int ggcnum(int reserved, const char* name) {
  // The name may fill all 8 characters without a NUL, hence strnlen rather than a plain string
  // conversion.
  return colour_number(name == nullptr ? std::string_view() : std::string_view(name, strnlen(name, 8)));
}

int ggcnum5(int reserved, int k, char* name) {
  const char* n = device_colour(k);
  if (name == nullptr || n == nullptr) return 1;
  std::memset(name, ' ', 8);
  std::memcpy(name, n, std::strlen(n));
  return 0;
}

int ggetsym(int reserved, int k, GraphSymbol* symbol) {
  if (symbol == nullptr) return 1;
  *symbol = GraphSymbol{};
  symbol->height = 1.6f;
  // The factor makes the symbol square in pixels: height 1.6 is 9.6 pixels of y, and 1.6 * 0.75 =
  // 1.2 percent of x is also 9.6. Every k gets these same defaults.
  symbol->width_factor = static_cast<float>(session().device.aspect);
  symbol->number = kDefaultSymbol;
  std::memcpy(symbol->colour, "BLACK   ", 8);
  std::memset(symbol->font, ' ', 8);
  std::memcpy(symbol->value, "CIRCLE  ", 8);
  return 0;
}

int ggsymbx(const char* name) {
  const std::string_view n = name == nullptr ? std::string_view() : std::string_view(name, strnlen(name, 8));
  const int k = symbol_number(n);
  if (k >= 0) return k;
  // An unknown name is logged and replaced by the default, so the caller gets a symbol number in
  // either case.
  log_message(104, 2, field(name, 8).c_str());
  return kDefaultSymbol;
}

int ggetpat(int n, GraphPattern* patterns, int record_size) { return 3; }

double ggl2pct(int reserved, int unit, int axis, double length) {
  const GraphSession& s = session();
  // Axis 2 is the vertical one, any other value the horizontal. At 96 pixels to the inch, one inch
  // is 12 percent across (96 / 800) but 16 percent up (96 / 600).
  const double extent = axis == 2 ? s.description.height : s.description.width;
  switch (unit) {
    case kGraphCells: return length * (axis == 2 ? s.device.cell_height : s.device.cell_width);
    case kGraphPixels: return length / extent * 100.0;
    case kGraphInches: return length * 96.0 / extent * 100.0;
    case kGraphCentimetres: return length * 96.0 / 2.54 / extent * 100.0;
    case kGraphPoints: return length * 96.0 / 72.0 / extent * 100.0;
    // Percent, and any unit not listed, passes through unchanged.
    default: return length;
  }
}

double ggcell(int reserved, double position, int axis, int mode) { return position; }

int ggdraw(int reserved, double x1, double y1, double x2, double y2, int type, int colour) {
  const int w = line_width();
  std::string e = "<line x1=\"" + num(px(x1)) + "\" y1=\"" + num(py(y1)) + "\" x2=\"" + num(px(x2)) + "\" y2=\"" +
                  num(py(y2)) + "\" stroke=\"" + colour_rgb(colour) + "\" stroke-width=\"" + std::to_string(w) + "\"";
  if (const std::string d = dash_array(type, w); !d.empty()) e += " stroke-dasharray=\"" + d + "\"";
  // Frame, axis, tick and grid lines run along the pixel grid: drawn crisp.
  if (x1 == x2 || y1 == y2) e += " shape-rendering=\"crispEdges\"";
  return add_element(e + "/>") ? 0 : 1;
}

int ggfill(int reserved, double x0, double y0, double x1, double y1, const char* pattern, int colour, int outline,
           int outline_colour, int r9, int r10) {
  StepState& st = step_state();
  // Checked before anything else because pattern_fill stores hatch definitions in the current
  // segment.
  if (st.current == nullptr) return 1;
  const std::string pat = ascii_upper(field(pattern, 8));
  const std::string fill = pattern_fill(*st.current, pat, colour_rgb(colour));
  // Neither fill nor outline leaves nothing to draw, which counts as success. Only outline value 3
  // asks for a border.
  if (fill == "none" && outline != 3) return 0;
  // The corners may come in any order. SVG's y runs down, so the larger y is the top edge; sorting
  // keeps width and height from being negative.
  const double l = px(std::min(x0, x1)), r = px(std::max(x0, x1));
  const double t = py(std::max(y0, y1)), b = py(std::min(y0, y1));
  std::string e = "<rect x=\"" + num(l) + "\" y=\"" + num(t) + "\" width=\"" + num(r - l) + "\" height=\"" +
                  num(b - t) + "\" fill=\"" + fill + "\"";
  e += outline == 3 ? " stroke=\"" + colour_rgb(outline_colour) + "\" stroke-width=\"1\"" : " stroke=\"none\"";
  return add_element(e + "/>") ? 0 : 1;
}

int ggpline(int reserved, const GraphLineList* list, int colour, const float* clip) {
  if (list == nullptr || list->count < 0 || (list->count > 0 && list->points == nullptr)) return 1;
  if (step_state().current == nullptr) return 1;
  const int w = line_width();
  // Starts with the quote that closes the points attribute, so each run's coordinates can simply
  // be put in front.
  std::string style = "\" fill=\"none\" stroke=\"" + colour_rgb(colour) + "\" stroke-width=\"" + std::to_string(w) +
                      "\" stroke-linejoin=\"round\"";
  if (const std::string d = dash_array(list->style, w); !d.empty()) style += " stroke-dasharray=\"" + d + "\"";
  // Without a clip rectangle a practically endless one is used, so both cases go through
  // clip_polyline. It can split the line into several runs, each drawn as its own polyline.
  const double everywhere[4] = {-1e300, -1e300, 1e300, 1e300};
  double rect[4];
  for (int k = 0; k < 4; ++k) rect[k] = clip != nullptr ? clip[k] : everywhere[k];
  for (const auto& run : clip_polyline(list->points, list->count, rect)) {
    std::string pts;
    for (const auto& [x, y] : run) {
      if (!pts.empty()) pts += ' ';
      pts += num(px(x)) + "," + num(py(y));
    }
    if (!add_element("<polyline points=\"" + pts + style + "/>")) return 1;
  }
  return 0;
}

int ggpmark(int reserved, const GraphMarkerList* list, int colour, const float* clip) {
  if (list == nullptr || list->count < 0 || (list->count > 0 && list->points == nullptr)) return 1;
  // An empty list succeeds even without a current segment, whereas ggpline refuses that case.
  if (list->count > 0 && step_state().current == nullptr) return 1;
  const double h = std::max(0.0, static_cast<double>(list->height)) * kGraphHeightPx / 100.0;
  const double w = std::max(0.0, static_cast<double>(list->height) * list->width_factor) * kGraphWidthPx / 100.0;
  const std::string rgb = colour_rgb(colour);
  for (int i = 0; i < list->count; ++i) {
    const double x = list->points[2 * i], y = list->points[2 * i + 1];
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    // A marker is kept or dropped as a whole by its centre, so one near the edge may reach past
    // the clip rectangle, whose corners may come in either order.
    if (clip != nullptr && (x < std::min(clip[0], clip[2]) || x > std::max(clip[0], clip[2]) ||
                            y < std::min(clip[1], clip[3]) || y > std::max(clip[1], clip[3])))
      continue;
    add_element(marker_element(list->symbol, x, y, w, h, rgb));
  }
  return 0;
}

int ggrba(int reserved, GraphBlankRequest* request, int r2, int r3, int r4) {
  if (request == nullptr || request->kind != 2 || request->rect == nullptr) return 1;
  StepState& st = step_state();
  const double* r = request->rect;
  Blank b;
  // Ids count up and are not reused after a release, even across ggstop, so an old handle cannot
  // match a newer blank of the step.
  b.id = st.next_blank++;
  b.x0 = std::min(r[0], r[2]);
  b.x1 = std::max(r[0], r[2]);
  b.y0 = std::min(r[1], r[3]);
  b.y1 = std::max(r[1], r[3]);
  st.blanks.push_back(b);
  request->handle = b.id;
  request->count = 1;
  return 0;
}

int ggrdba(int reserved, int kind, const uint64_t* handle, int count, int r4, int r5) {
  if (handle == nullptr) return 1;
  auto& blanks = step_state().blanks;
  const size_t before = blanks.size();
  std::erase_if(blanks, [&](const Blank& b) { return b.id == *handle; });
  return blanks.size() < before ? 0 : 1;
}

int ggstri(GraphTextBlock* text) {
  if (text == nullptr) return 1;
  *text = GraphTextBlock{};
  std::memset(text->font, ' ', 8);
  text->colour = 1;
  text->placement = 1;
  // Resets the step's angle as well as the block, so ggstxfm has to be called after this for a
  // turned text.
  step_state().angle = 0;
  return 0;
}

int ggstrl(int reserved, GraphTextBlock* text) {
  if (text == nullptr) return 1;
  double sx, sy;
  // Only the results left in the block matter here. The measuring uses the angle in force now, so
  // ggstxfm has to come first, and no segment is needed.
  measure(text, &sx, &sy);
  return 0;
}

int ggstr(int reserved, GraphTextBlock* text) {
  if (text == nullptr) return 1;
  double sx, sy;
  const double len = measure(text, &sx, &sy);
  // Empty text is still measured, so the block's width and corners are filled in, and it succeeds
  // without drawing.
  if (text->text == nullptr || text->length <= 0) return 0;
  const std::string_view t(text->text, static_cast<size_t>(text->length));
  return add_element(text_element(t, sx, sy, text->height, step_state().angle, len, colour_rgb(text->colour))) ? 0 : 1;
}

int ggstxfm(const double* angle) {
  if (angle == nullptr) return 1;
  // Whole turns are dropped and the sign is kept: 450 becomes 90, -450 becomes -90. A missing or
  // infinite angle becomes 0, since it would make every later text position NaN.
  step_state().angle = std::isfinite(angle[0]) ? std::fmod(angle[0], 360.0) : 0;
  return 0;
}

void* ggsfind() {
  GraphSession& s = session();
  // Null until gginit or ggsnew has run, and again after ggterm.
  return s.started ? &s : nullptr;
}

// Creates no second session: it marks the run's one session as started and returns it with its
// titles and catalogues intact.
void* ggsnew() {
  GraphSession& s = session();
  s.started = true;
  return &s;
}

}  // namespace svc

}  // namespace qor::host
