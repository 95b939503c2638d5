// Helpers shared by the steps of the plot graph layer (tmfgraph.h): the
// plot statement's option slots, the fitted distribution's quantile,
// catalogue texts, text blocks and line widths.
#pragma once

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "frame/services.h"
#include "timefit/tmfgraph.h"

namespace tmfg {

// Message set of the plots.
constexpr int kSet = 325;

// Option slots and flags of the plot statements.
enum Slot : int {
  kDescription = 7,
  kName = 9,
  kCframe = 10,
  kCtext = 11,
  kLhref = 13,
  kChref = 14,
  kLvref = 17,
  kCvref = 18,
  kCgrid = 20,
  kCaxis = 21,
  kLgrid = 27,
  kWaxis = 28,
  kVaxisLabel = 30,
  kHoffset = 33,
  kVoffset = 34,
  kIntertile = 35,
  kFont = 38,
  kInfont = 39,
  kHeight = 40,
  kInheight = 41,
  kJitter = 42,
  kLfit = 49,
  kCfit = 50,
  kWfit = 51,
  kCcensor = 52,
  kCensymbol = 53,
  kCencolor = 54,
  kWgrid = 65,
  kWrefl = 66,
};
constexpr int kFlagTurnVLabels = 13;

// Constants of the layout rules.
constexpr double kEps16 = 1.110223024625157e-16;
constexpr double kEps13 = 1.110223024625157e-13;
constexpr double kEps12 = 1.110223024625157e-12;
constexpr double kCeilBias = 1.0000000105367122;
constexpr double kRangeTol = 1.053671212772351e-08;
constexpr double kLog10e = 0.4342944819032518;
constexpr double kLn10 = 2.302585092994046;
constexpr double kExpLimit = 709.78271289339;

inline bool given(const ParsedStatement* s, int k) { return stmtslot::given(s, k); }
inline double number(const ParsedStatement* s, int k, double dflt) { return stmtslot::number(s, k, dflt); }

// The text of a name or text slot (the first entry of a list): pointer and
// length; false when the slot was not given.
bool slot_text(const ParsedStatement* s, int k, const char** text, int* length);
// The first name of slot k into 8 blank-padded characters; false when not given.
bool slot_name8(const ParsedStatement* s, int k, char out[8]);
// The colour named by slot k into 8 blank-padded characters and its number;
// 0 when the slot is not given or names no colour (the host warns about
// such a name once), so that the option keeps its default.
int slot_colour(const ParsedStatement* s, int k, char out[8]);

// 8 blank-padded characters of a text.
inline void name8(char out[8], const char* text) {
  std::memset(out, ' ', 8);
  if (text != nullptr) std::memcpy(out, text, std::min<size_t>(8, std::strlen(text)));
}
inline bool blank8(const char* f) {
  for (int i = 0; i < 8; ++i)
    if (f[i] != ' ' && f[i] != '\0') return false;
  return true;
}

// The catalogue text of message (kSet, number), inserts unplaced; empty when none.
std::string message_text(int number);

// The catalogue text of message (kSet, number) with its inserts %1.., %9.
// replaced by the texts given, in order of their numbers.
std::string message_format(int number, std::initializer_list<std::string_view> inserts);

// The quantile of the fitted distribution, its shape prepared once.
class Quantile {
 public:
  explicit Quantile(const TmfPlotModel& m);
  // Q(p); false when the quantile is not defined.
  bool at(double p, double* q);
  // Q(p), or NaN.
  double operator()(double p);
  void* context() { return context_; }

 private:
  const TmfPlotModel& m_;
  double context_[kTmfDistContext] = {};
};

// True when a LEVEL= entry (w characters) names the response level (16
// characters): the two texts agree without surrounding blanks, or both are
// numbers of the same value (LEVEL=(0.50) names the level 0.5).
bool level_named(const char* wanted, int w, const char* level);

// Reads the observation records of the plot in order: from memory, or from
// their utility file a block of block_records at a time. A record that
// cannot be read back ends the walk.
class RecordCursor {
 public:
  explicit RecordCursor(const TmfPlotModel& m);
  // The next record's cells, or null at the end.
  const TmfCell* next();

 private:
  const TmfPlotModel& m_;
  int block_ = 1;
  int index_ = 0, in_block_ = 0, loaded_ = 0;
  std::vector<TmfCell> buffer_;
};

// Sets the host's line width (both copies).
void set_line_width(const TmfPlot& p, int width);

// A cleared text block with colour, font and height.
GraphTextBlock text_block(int colour, const char font[8], double height, int placement);
// Measures (ggstrl) a text in the block; returns its width.
double measure(GraphTextBlock& t, const char* text, int length);
// Draws (ggstr) a text at (x, y).
void draw(GraphTextBlock& t, const char* text, int length, double x, double y);

// A line type option truncated to an integer and clamped to 1..46 (given) or dflt.
int line_type(const ParsedStatement* s, int slot, int dflt);
// A width option truncated to an integer, or dflt.
int line_width(const ParsedStatement* s, int slot, int dflt);

// Corners of the frame: L, B, R, T (with offsets), R' and T' (without the
// room of a censored row or label box).
struct Frame {
  double L, B, R, T, Rp, Tp;
};
Frame frame_of(const TmfGraphState& g);

// Allocation from the BY group's pool (zero-filled).
void* pool_alloc(const TmfPlot& p, size_t bytes);

// 10 to the power v (the decade values of logarithmic axes).
inline double pow10(double v) { return std::pow(10.0, v); }

}  // namespace tmfg
