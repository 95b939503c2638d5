// The neutral model of the output the modules emit through the output-table
// objects: tables (data, factoid and matrix, all as named columns over rows of
// cells), notes and title lines. The object layer (otb_object.cc) fills it;
// the listing (otb_text.cc) and the JSON (otb_json.cc) are both rendered from
// it, so the two cannot disagree about a cell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/hostcore.h"

namespace qor::host::otb {

// How a number is shown: a format code as the print services take it
// (0..32 decimals, 99 and 98 best fit, -99 exponent form filling the width,
// -k exponent with k decimals) or a named format ("BEST8.", "8.3", "PVALUE6.4",
// "PERCENT6.", "$9."); width 0 means the column's default.
struct Format {
  int width = 0;
  int code = 99;
  std::string name;   // when not empty, takes precedence over code
};

// One cell value.
struct Value {
  enum Kind { kEmpty, kInt, kDouble, kText, kBool } kind = kEmpty;
  int64_t integer = 0;
  double real = 0.0;
  std::string text;

  static Value of_int(int64_t v) { Value x; x.kind = kInt; x.integer = v; return x; }
  static Value of_double(double v) { Value x; x.kind = kDouble; x.real = v; return x; }
  static Value of_text(std::string v) { Value x; x.kind = kText; x.text = std::move(v); return x; }
  static Value of_bool(bool v) { Value x; x.kind = kBool; x.integer = v ? 1 : 0; return x; }
};

// A cell: its value and, where it differs from the column's, its format.
struct Cell {
  Value value;
  bool has_format = false;
  Format format;
};

// Column kinds as the renderers see them.
enum class ColumnKind { kChar, kInt, kNum };

struct Column {
  std::string name;
  std::string label;      // empty: the name is the heading
  std::string path;       // column template, when given
  ColumnKind kind = ColumnKind::kNum;
  int width = 0;          // 0: as the values need
  bool left = false;      // left-aligned (character columns always are)
  Format format;          // numbers
  bool hidden = false;    // kept in the data, not shown in the listing
  bool module_named = false;  // a matrix column the module named (a variable, a parameter)
  std::vector<std::pair<std::string, Value>> vars;   // column variables of its template
};

struct Table {
  std::string kind;                    // "data", "factoid" or "matrix"
  std::string name;
  std::string path;                    // template path
  std::string label;
  std::string label2;                  // second label (matrix and factoid tables)
  std::vector<std::string> groups;     // the open groups, outermost first
  std::string by;                      // the BY group's values, when the input has BY variables
  std::vector<std::pair<std::string, Value>> vars;   // template variables
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
  std::vector<std::string> notes;      // notes attached when the table closed
};

// The print form of a number under a format ("." and the special forms for
// missing values, "._" blank), right-aligned in `width` when width > 0.
std::string format_number(double value, const Format& format, int width);
// The same form without padding.
std::string number_text(double value, const Format& format);
// The forms of a column of numbers under one format. Under a best format
// the fixed forms share one number of decimals (the most any of them needs,
// as far as every one fits in the width), so the decimal points line up; a
// value that would show only zeros keeps its own form.
std::vector<std::string> column_texts(const std::vector<double>& values, const Format& format);

// Renders a table as listing lines (no trailing newlines). A heading line
// that repeats one of `above` (the title lines printed just before it) is
// not listed again.
std::vector<std::string> render_text(const Table& table, int line_size, const std::vector<std::string>& above = {});
// The two parts of render_text: the heading lines (the blank line above the
// table, its label and template variables), which depend on `above`, and
// the rest, which does not.
std::vector<std::string> render_heading(const Table& table, int line_size, const std::vector<std::string>& above = {});
std::vector<std::string> render_body(const Table& table, int line_size);

// The body's lines with what the pages need: for each line, the column
// headings (span line and heading lines of its panel) that a page which
// continues the table at that line repeats, and how many lines from it on
// stay on one page (a panel's headings with its first row, a note).
struct BodyLines {
  std::vector<std::string> lines;
  std::vector<int> head;                        // per line: index into heads, or -1
  std::vector<std::vector<std::string>> heads;  // the column headings of each panel
  std::vector<int> keep;                        // per line: lines kept together from it
  void add(std::string line, int heading = -1, int together = 1) {
    lines.push_back(std::move(line));
    head.push_back(heading);
    keep.push_back(together);
  }
};
BodyLines render_body_lines(const Table& table, int line_size);
// The table as JSON in the report's shape.
nlohmann::json render_json(const Table& table);

// Splits a multi-line text: when its first character is ';' or '/', that
// character separates the lines (a leading one is dropped); otherwise a
// text with newlines breaks at them, and any other text is one line.
std::vector<std::string> split_lines(const std::string& text);
// The words of a text on lines of at most w characters (blanks between
// words collapse to one; a word longer than w keeps a line of its own).
std::vector<std::string> wrap_words(const std::string& text, int w);
// The lines of a note (split as split_lines does) on lines of at most
// `width` characters: a longer line breaks at blanks, its continuation
// lines indented as the line itself; a word longer than the width keeps a
// line of its own.
std::vector<std::string> note_lines(const std::string& text, int width);

}  // namespace qor::host::otb
