// The records of the host graphics services (vectors 116 and 117 of
// host/services.def) as the modules see them: the graphics environment with
// its device, device description and options records, symbol and pattern
// definitions, the text, marker, line and blank-area requests, and the
// annotate request with its two axis blocks.
//
// Drawing coordinates are doubles in percent of the graphics area, x from
// the left and y from the bottom. A vertical length in y percent is the
// same physical length in x percent divided by the device's aspect ratio
// (physical height over physical width). Names of colours, symbols,
// patterns, fonts and segments are 8 blank-padded characters.
//
// These records never leave the process: the module and the host are built
// together, so the layouts are native (no 32-bit offsets to keep).
#pragma once

#include <cstdint>

extern "C" {

// Word 0 of the environment: the drawing device.
struct GraphDevice {
  double cell_width;       // one character cell, x percent
  double cell_height;      // one character cell, y percent
  double aspect;           // physical height / physical width
  uint8_t capability;      // bit 0x04: text is laid out in character cells
  int32_t line_width;      // width of the lines drawn next, in device pixels
  int16_t line_width16;    // the same width, 16-bit copy
};

// Word 3: the device description.
struct GraphDeviceDescription {
  int32_t colours;         // number of device colours (ggcnum5)
  double width;            // physical width of the graphics area, device pixels
  double height;           // physical height, device pixels
  char cell_text;          // 'Y' when the device writes text in character cells
};

// Word 6: the graphics options.
struct GraphOptions {
  double text_height;      // default text height, 0 for none
  int32_t text_unit;       // its unit code (ggl2pct)
  char text_colour[8];     // default text colour, blank for none
  char font[8];            // default font, blank for the device's own
};

// What ggxget returns.
struct GraphEnvironment {
  GraphDevice* device;
  GraphDeviceDescription* description;
  GraphOptions* options;
  void* data;              // the procedure's input data set (set by the procedure)
};

// Units of ggl2pct.
enum GraphUnit : int32_t {
  kGraphCells = 1,         // character cells
  kGraphPercent = 2,       // percent of the graphics area
  kGraphPixels = 3,        // the physical unit of the device description
  kGraphInches = 4,
  kGraphCentimetres = 5,
  kGraphPoints = 6,
};

// A symbol definition (ggetsym). The height is in y percent; the width is
// height x width_factor in x percent, so a factor equal to the aspect ratio
// draws a symbol as wide as it is high.
struct GraphSymbol {
  float height;
  float width_factor;
  uint16_t number;         // the symbol's shape (ggsymbx)
  char colour[8];
  char font[8];            // blank: the host's own shapes
  char value[8];           // the symbol's name
};

// A fill-pattern definition (ggetpat).
struct GraphPattern {
  char name[8];            // "S" or "SOLID" solid, "E" or "EMPTY" none, R1-R5, L1-L5, X1-X5 hatching
  char colour[8];
};

// Text request of ggstri / ggstrl / ggstr. x and y are the start (placement
// 1) or the end (placement 2) of the baseline; the text runs at the angle
// set by ggstxfm since the last ggstri. ggstrl and ggstr fill width (x
// percent along the baseline) and, when corners is not null, the eight
// coordinates of the text's box: baseline start, baseline end, top end, top
// start, each an (x, y) pair in percent.
struct GraphTextBlock {
  double width;            // out
  int32_t colour;          // colour number (ggcnum)
  float* corners;          // out, 8 floats, or null
  double* rotation;        // out: the angle (degrees) and 0, or null
  char font[8];            // blank: the device's own font
  double x;
  double y;
  double height;           // y percent
  int32_t placement;       // 1 the text starts at x, 2 it ends at x
  int16_t length;
  const char* text;
};

// Marker request of ggpmark: one symbol at each (x, y) pair of points.
struct GraphMarkerList {
  char font[8];
  char value[8];
  float height;
  float width_factor;
  int32_t reserved[2];
  int32_t count;
  int16_t symbol;          // symbol number (ggsymbx)
  uint8_t flags;           // 0x20
  uint8_t extra;
  const double* points;
};

// Polyline request of ggpline.
struct GraphLineList {
  int32_t count;
  int16_t style;           // line type 1 to 46
  int16_t reserved;
  uint8_t flags;           // 0x60; 0x80 also set for a natural-response line
  uint8_t pad[3];
  int32_t reserved2;
  const double* points;    // count (x, y) pairs
};

// A blank area (ggrba): nothing drawn after it and before ggrdba shows
// inside the rectangle. The host fills handle and count.
struct GraphBlankRequest {
  int32_t kind;            // 2: a rectangle
  uint8_t b1, b2, b3;      // 0, 0, 1
  const double* rect;      // x0, y0, x1, y1
  uint64_t handle;         // out
  uint16_t count;          // out
};

// One axis of a plot as the annotate service sees it. Positions in percent
// of the graphics area: an axis value v lies at scale x v + origin.
struct AnnotateAxis {
  double frame_x;          // left edge of the frame (with its offsets)
  double frame_y;          // bottom edge of the frame
  double offset_low;       // frame to data area, left or bottom
  double offset_high;      // data area to frame, right or top
  double length;           // the frame's extent along this axis
  double low, high;        // axis range, axis units
  double angle;            // 0 horizontal, 90 vertical
  double scale, origin;
  int32_t kind1;           // 1
  int32_t kind2;           // 2
  const double* range;     // the pair (low, high)
  char form;               // 'F'
};

// The request of ganotat.
struct AnnotateRequest {
  int32_t size;            // 60
  int32_t reserved;
  char segment[8];         // the segment the annotation belongs to
  void* data;              // the procedure's input data set
  void* annotate;          // the data set of annotate observations (read from its start)
  void* catalogue;
  const double* plot_area; // x0, y0, x1, y1 left by titles and footnotes
  const AnnotateAxis* horizontal;
  const AnnotateAxis* vertical;
};

}  // extern "C"
