// The host graphics: the drawing services of vectors 116 and 117 (see
// frame/graphrec.h for their records) behind one graphics session per
// program run. Drawing goes into segments, one per plot; a closed segment is
// written as a standalone SVG file in a folder of the work folder named
// after its catalogue (GOUT=, default GSEG), and the step's report lists it
// under "plots".
//
// The device is an 800 x 600 pixel area; coordinates are percent of it, y
// up. Text is measured with a fixed table of advance widths and drawn at
// exactly the measured length, so a layout is the same on every machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::host {

// The device's size in pixels and its character cell in percent.
constexpr double kGraphWidthPx = 800.0;
constexpr double kGraphHeightPx = 600.0;
constexpr double kGraphCellWidth = 1.0;   // x percent, 8 pixels
constexpr double kGraphCellHeight = 2.0;  // y percent, 12 pixels

// Titles and footnotes of the pages drawn from now on (none by default):
// ggphdrl leaves room for them and ggphdr draws them.
void set_graph_titles(std::vector<std::string> titles, std::vector<std::string> footnotes);

// The width of a text in em with the fixed metrics. The text is UTF-8, or
// bytes taken as Latin-1 where it is not valid UTF-8; control characters
// count as blanks.
double text_width_em(std::string_view text);

// The text as valid XML character data (escaped, control characters as
// blanks, invalid UTF-8 read as Latin-1).
std::string xml_text(std::string_view text);

}  // namespace qor::host
