// Inside the host graphics (graphics.h): the session of a program run, the
// drawing state of a step, segments, and the SVG drawing primitives shared
// by the drawing services (graphics.cc) and the annotate service
// (graphics_annotate.cc).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frame/graphrec.h"
#include "host/run.h"

namespace qor::host::graph {

// A GOUT= catalogue: a folder of the work folder holding one SVG file per
// segment closed in it.
struct Catalogue {
  std::string name;                    // upper case, as given ("GSEG")
  std::set<std::string> entries;       // segment names made in this run
};

// One segment: the drawing of one plot, written when it is closed.
struct Segment {
  Catalogue* catalogue = nullptr;
  std::string name;                    // final entry name, at most 8 characters
  std::string description;
  std::string by;                      // BY line, empty without BY groups
  std::string by_values;               // the step's BY group values, as its tables carry them
  std::string file;                    // file name in the catalogue folder
  std::string body;                    // SVG elements, in drawing order
  std::map<std::string, std::string> defs;  // id -> definition
};

// The graphics of a program run.
struct GraphSession : Resource {
  GraphSession();
  GraphDevice device{};
  GraphDeviceDescription description{};
  GraphOptions options{};
  GraphEnvironment environment{};
  bool started = false;                // gginit or ggsnew has run
  std::vector<std::string> colours;    // registered colour names; number = index + 1
  std::set<std::string> unknown_colours;  // warned about once
  std::map<std::string, std::unique_ptr<Catalogue>> catalogues;
  std::set<std::string> files;         // catalogue/file of every segment made
  std::map<std::string, std::string> closed;  // entry name -> file of segments written
  std::vector<std::string> titles, footnotes;
};

// A blank area: drawing made while it is held leaves the rectangle empty.
struct Blank {
  uint64_t id = 0;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // percent
};

// The drawing state of the current step: open segments, the text angle and
// the blank areas. Released with the step, so a procedure that ends early
// leaves no segment behind.
struct StepState : Resource {
  std::vector<std::unique_ptr<Segment>> segments;
  Segment* current = nullptr;
  double angle = 0;                    // ggstxfm, until the next ggstri
  std::vector<Blank> blanks;
  uint64_t next_blank = 1;
  std::map<std::string, int> by_index; // BY line -> its number, by first use
};

GraphSession& session();
StepState& step_state();

// Percent to device pixels (y down).
inline double px(double x) { return x * 8.0; }
inline double py(double y) { return 600.0 - y * 6.0; }
// A number of an SVG attribute: at most two decimals, no trailing zeros.
std::string num(double v);

// "#RRGGBB" of a colour number (1 = the first registered colour); numbers
// not registered draw in the foreground colour.
std::string colour_rgb(int number);
// The colour number of a name, registering it (blank: the foreground); 0
// for a name that is no colour, warned about once.
int colour_number(std::string_view name);
// The name of the k-th device colour (1 = the foreground), or null.
const char* device_colour(int k);
// "#RRGGBB" of the background, the colour of the name BLANK.
constexpr const char* kBackground = "#FFFFFF";

// The dash pattern of a line type (1-46), in pixels for a line of width w;
// empty for a solid line.
std::string dash_array(int type, double width);

// Appends an element to the current segment (clipped around the blank
// areas held); false when no segment is selected.
bool add_element(const std::string& element);

// The element of one marker of symbol `symbol` centred at (x, y) percent,
// w by h pixels.
std::string marker_element(int symbol, double cx, double cy, double w, double h, const std::string& rgb);

// A text element: start of the baseline at (x, y) percent, height h in y
// percent, angle in degrees, measured length in pixels.
std::string text_element(std::string_view text, double x, double y, double h, double angle, double length_px,
                         const std::string& rgb);

// The symbol number of a symbol name (8 blank-padded characters or a
// trimmed name); 0 when the name is not one of the host's.
int symbol_number(std::string_view name);
// The symbol of the host's first symbol definition.
constexpr int kDefaultSymbol = 7;  // CIRCLE

// The polylines of a line clipped to a rectangle (x0, y0, x1, y1), each at
// least two points, in order.
std::vector<std::vector<std::pair<double, double>>> clip_polyline(const double* points, int count, const double* rect);

}  // namespace qor::host::graph
