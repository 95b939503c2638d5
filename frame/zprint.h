// Plain-text printing on the host's print file, outside the output tables:
// matrices laid out in blocks of columns that fit the line (zpmat, zpmat2 and
// their default readers and label writers), centred multi-line titles
// (zptitle, zptiti, zptitx, zcenter) and six-character p-values under the
// PROBSIG option (zprbfmt). Everything is placed through the host's print
// services on the line described by a PrintLine record.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The host's line descriptor of the print file (xpoutld). Modules read the
// sizes and the lines left, and set the margin, the column and the line kind.
struct PrintLine {
  int32_t line_size;                        // 0  characters in a line
  int32_t page_size;                        // 4  lines of a page
  int32_t reserved08[2];                    // 8
  uint8_t centre;                           // 16 non-zero: centring on
  uint8_t reserved17;                       // 17
  uint8_t no_paging;                        // 18 non-zero: no pages (a block counts as one line)
  uint8_t reserved19;                       // 19
  int32_t column;                           // 20 characters placed in the current line (word 5)
  int32_t reserved24[3];                    // 24
  int32_t lines_left;                       // 36 lines left on the page (word 9)
  int32_t left_margin;                      // 40 1-based column where positions start (word 10)
  int32_t reserved44[2];                    // 44
  uint8_t kind;                             // 52 line kind: 'h' heading, 'd' data
  uint8_t reserved53[7];                    // 53
  char* buffer;                             // 60 the line buffer (word 15)
};

struct MatPrintSpec;

typedef double (*MatValueReader)(MatPrintSpec* request, int i, int j);
typedef int (*MatCellWriter)(MatPrintSpec* request, int i, int j, int width);
typedef int (*MatRowWriter)(MatPrintSpec* request, int i, int width);
typedef int (*MatColumnWriter)(MatPrintSpec* request, int j, int pitch);
typedef int (*MatTitleWriter)(const char* title);

struct MatPrintWork;

// A matrix print request: zeroed and filled by zpmat, or filled by a caller
// that needs callbacks, then printed by zpmat2.
struct MatPrintSpec {
  int32_t rows;                             // nothing is printed below 1
  int32_t cols;                             // nothing is printed below 1
  const double* values;                     // the doubles
  int32_t shape;                            // shape letter: r (or 0), c, d, s, l, t, u
  int32_t ld;                               // distance between rows ('r') or columns ('c'); 0: cols or rows
  MatValueReader reader;                    // null: zpmval
  MatCellWriter cell_writer;                // null: numbers are formatted here
  int32_t width;                            // field width; 0 automatic (8 to 12); at most 32
  int32_t gap;                              // blanks between columns: >0 that many, 0 two, <0 none
  int32_t extra_limit;                      // most extra blanks per column: >0, 0 four, <0 none
  int32_t group;                            // rows after which a blank line follows; 0 none
  const int32_t* col_formats;               // format code per column, or null
  const char* row_labels;                   // blank-padded row labels, or null
  int32_t row_label_width;                  // 0: 8 when labels or a writer exist
  int32_t row_label_stride;                 // 0: the width
  MatRowWriter row_writer;                  // null: zpmrow
  const char* col_labels;                   // blank-padded column labels, or null
  int32_t col_label_width;                  // 0: 8 when labels or a writer exist
  int32_t col_label_stride;                 // 0: the width
  MatColumnWriter col_writer;               // null: zpmcol
  const char* row_heading;                  // text above the row labels, or null
  MatTitleWriter title_writer;              // null: zptitx
  int32_t title_lines;                      // lines of the title with a title writer
  const char* title;                        // title text, or null
  const char* row_notes;                    // text printed after each row, or null
  int32_t row_note_width;                   // 0: 40
  int32_t row_note_stride;                  // 0: the width
  char format;                              // 'q', 'b', 'e', 'c', 'p' or 'f'
  char same_margin;                         // all blocks take the first block's centring
  char heading_kind;                        // the column-label line is a heading line
  char small_values;                        // tiny nonzero values in exponent form
  char underline;                           // a rule under the column labels
  int32_t start_column;                     // out: left margin of the first block
  int32_t block_width;                      // out: width of the first block
  MatPrintWork* work;                       // the printer's work record while printing
  int32_t reserved[3];
};

// What the printer works with while printing; the callbacks read it.
struct MatPrintWork {
  const double* values;
  int32_t shape;
  int32_t rows;
  int32_t cols;
  int32_t ld;
  MatValueReader reader;
  MatCellWriter cell_writer;
  int32_t width;                            // number width
  int32_t group;
  const int32_t* col_formats;
  const char* row_labels;
  int32_t row_label_width;
  int32_t row_label_stride;
  MatRowWriter row_writer;
  const char* col_labels;
  int32_t col_label_width;
  int32_t col_label_stride;
  MatColumnWriter col_writer;
  const char* row_heading;
  MatTitleWriter title_writer;
  int32_t title_lines;
  const char* title;
  const char* row_notes;
  int32_t row_note_width;
  int32_t row_note_stride;
  int32_t row;                              // current row
  int32_t col;                              // current column
  int32_t block_first;                      // first column of the block
  int32_t block_end;                        // end column of the block
  char has_cell_writer;
  char small_values;
  int32_t label_column;                     // row label width, widened to the heading
  int32_t pitch;                            // cell pitch
  char rule;                                // rule character
};

// Title pieces laid out by zptiti.
struct TitleLayout {
  int32_t count;                            // pieces
  int16_t start[10];                        // offset of each piece in the title
  int16_t length[10];                       // length of each piece
};

// Prints a matrix; the options text starts with the shape letter, then the
// first of "qbecpf" is the format letter ('f' when none) and the letters
// a, h, s, u, d set same margin, heading kind, small values, underline and
// double spacing (group 1). Returns zpmat2's result.
int zpmat(const double* values, int rows, int cols, int ld, const char* options, int width,
          const int32_t* col_formats, const char* row_labels, int row_label_width,
          int row_label_stride, const char* col_labels, int col_label_width, int col_label_stride,
          const char* row_heading, const char* title, const char* row_notes, int row_note_width,
          int row_note_stride);
// Prints the request; returns 0.
int zpmat2(MatPrintSpec* request);
// Default value reader: cell (i, j) by the request's shape; an unknown shape
// reports "zpmval: invalid shape=%c" through xebug and gives 0.
double zpmval(MatPrintSpec* request, int i, int j);
// Default row label writer: the label, or a blank field of the width.
int zpmrow(MatPrintSpec* request, int i, int width);
// Default column label writer: the label without trailing blanks, right-aligned
// in the pitch, or a blank field of the pitch.
int zpmcol(MatPrintSpec* request, int j, int pitch);
// The column-label line of the current block.
int zpmhead(MatPrintSpec* request);
// Magnitude below which a value prints in exponent form: 0 for a code outside
// 0..32, else 10^e with e = min(width - 7, 8) - code bounded to [-31, 31].
double zpmsmal(int width, int code);
// lo when x < lo, else hi when x > hi, else x.
int bound(int lo, int x, int hi);
// 10^e for e in [-31, 31] from the table of powers 10^0 .. 10^31.
double zpowten(int e);

// Six characters of p-value text at destination, by the PROBSIG option.
int zprbfmt(double p, char* destination);

// Lays out and prints a title; returns its lines (0 for none, -1 when the
// layout cannot be had).
int zptitle(const char* title);
// Lays the title out into pieces (at most 10); returns pieces + 1, 0 for a
// null title, -1 when the layout cannot be had.
int zptiti(int flags, const char* title);
// Prints the laid-out pieces, each centred.
int zptitx(const char* title);
// 1-based start column of a centred text of this width.
int zcenter(int width);

}  // extern "C"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(PrintLine, centre) == 16);
static_assert(offsetof(PrintLine, no_paging) == 18);
static_assert(offsetof(PrintLine, column) == 20);
static_assert(offsetof(PrintLine, lines_left) == 36);
static_assert(offsetof(PrintLine, left_margin) == 40);
static_assert(offsetof(PrintLine, kind) == 52);
static_assert(offsetof(PrintLine, buffer) == 60);
static_assert(sizeof(MatPrintSpec) == 140);
static_assert(sizeof(TitleLayout) == 44);
#endif
