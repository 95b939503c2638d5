// Matrices on the print file: the columns are laid out in evened blocks that
// fit the line, number formats are chosen from the magnitudes of the values
// (or taken from the caller), headings and the title are repeated on new
// pages, and the default readers and label writers serve the common shapes
// (full by rows or columns, diagonal, packed symmetric and triangles).
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/zfmtreq.h"
#include "frame/zprint.h"

namespace {

constexpr int kSplitFlags = 0x20000;
// Also sizes the local field buffer in zpmat2, so a caller's width is cut to it.
constexpr int kMaxFieldWidth = 32;
constexpr int kPvalueWidth = 6;

// Set by zpmval once it has reported an unknown shape in the current print.
bool g_shape_reported = false;

PrintLine* print_line() { return static_cast<PrintLine*>(xpoutld(0)); }

int imin(int a, int b) { return a < b ? a : b; }
int imax(int a, int b) { return a > b ? a : b; }

// Length of a blank-padded field without trailing blanks (a NUL ends it).
int trimmed_length(const char* p, int width) {
  int n = 0;
  while (n < width && p[n] != '\0') ++n;
  while (n > 0 && p[n - 1] == ' ') --n;
  return n;
}

// Longest trimmed field of n fields of `width` characters, `stride` apart.
int longest_field(const char* base, int n, int width, int stride) {
  // Lets zpmat2 shrink a label column to what its texts really use; the result is 0 when the
  // fields are all blank.
  int best = 0;
  for (int i = 0; i < n; ++i) best = imax(best, trimmed_length(base + static_cast<size_t>(i) * stride, width));
  return best;
}

// Largest |value| of columns [j0, j1), missing values left out.
double largest_abs(MatPrintSpec* rq, int j0, int j1) {
  // Values come through the reader, so a caller's own reader is run over these cells once before
  // anything is printed. The result is 0 when all of them are missing.
  MatPrintWork* w = rq->work;
  double m = 0.0;
  for (int i = 0; i < w->rows; ++i)
    for (int j = j0; j < j1; ++j) {
      const double v = w->reader(rq, i, j);
      if (qor_is_missing(v)) continue;
      const double a = v < 0 ? -v : v;
      if (a > m) m = a;
    }
  return m;
}

void title_block(MatPrintWork* w, PrintLine* line) {
  // The pending line goes out first, so that the kind set next belongs to the title and not to
  // that line.
  xpoflsh(0);
  line->kind = 'h';
  w->title_writer(w->title);
}

}  // namespace

extern "C" {

// With hi below lo, an x of at least lo gives hi: bound(0, 10, -3) is -3. zpmat2 relies on a test
// for nw > 0 after such a call.
int bound(int lo, int x, int hi) { return x < lo ? lo : (x > hi ? hi : x); }

double zpowten(int e) {
  static const double kPowers[32] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23,
                                     1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31};
  // Exponents beyond 31 are clamped, so zpowten(40) is 1e31; negative ones use the reciprocal, so
  // -2 gives 1/100.
  e = bound(-31, e, 31);
  return e >= 0 ? kPowers[e] : 1.0 / kPowers[-e];
}

// Magnitude below which zpmat2 may switch a value to exponent form. Width 8 with 2 decimals gives
// min(1, 8) - 2 = -1, hence 0.1; width 12 with 4 decimals gives 5 - 4 = 1, hence 10. Codes outside
// 0 to 32 give 0, and no value lies strictly between -0 and 0, so the switch is off for them.
double zpmsmal(int width, int code) {
  if (code < 0 || code > 32) return 0.0;
  return zpowten(bound(-31, imin(width - 7, 8) - code, 31));
}

double zpmval(MatPrintSpec* rq, int i, int j) {
  // During a print the resolved work record is used; without one the request itself is read, and
  // ld gets its default below.
  const MatPrintWork* w = rq->work;
  const double* v = w != nullptr ? w->values : rq->values;
  const int shape = w != nullptr ? w->shape : rq->shape;
  int ld = w != nullptr ? w->ld : rq->ld;
  const int hi = imax(i, j), lo = imin(i, j);
  // Cells (2,1) and (1,2) both give 2 * 3 / 2 + 1 = 4, which is what makes shape 's' symmetric.
  const size_t packed = static_cast<size_t>(hi) * (hi + 1) / 2 + lo;
  switch (shape) {
    case 0:
    case 'r':
      if (ld <= 0) ld = rq->cols;
      return v[static_cast<size_t>(i) * ld + j];
    case 'c':
      if (ld <= 0) ld = rq->rows;
      return v[i + static_cast<size_t>(j) * ld];
    case 'd': return i == j ? v[i] : 0.0;
    case 's': return v[packed];
    case 'l':
    case 't': return i >= j ? v[packed] : 0.0;
    // The shared index means that an upper triangle is stored column by column: (0,0), (0,1),
    // (1,1), (0,2) and so on.
    case 'u': return i <= j ? v[packed] : 0.0;
    default:
      if (!g_shape_reported) xebug("zpmval: invalid shape=%c", shape);
      // The flag keeps a bad shape from being reported again for each cell; zpmat2 resets it at
      // the start of a print.
      g_shape_reported = true;
      return 0.0;
  }
}

int zpmrow(MatPrintSpec* rq, int i, int width) {
  const MatPrintWork* w = rq->work;
  if (width <= 0) return 0;
  if (w->row_labels == nullptr) return xpfmtcr(0, " ", 1, width, 1);
  const char* p = w->row_labels + static_cast<size_t>(i) * w->row_label_stride;
  return xpfmtc(0, p, trimmed_length(p, imin(width, w->row_label_width)), 1);
}

int zpmcol(MatPrintSpec* rq, int j, int pitch) {
  const MatPrintWork* w = rq->work;
  if (w->col_labels == nullptr) return xpfmtcr(0, " ", 1, pitch, 0);
  const char* p = w->col_labels + static_cast<size_t>(j) * w->col_label_stride;
  // A label longer than the pitch is cut, so the skip before it cannot be negative. "AGE" in a
  // pitch of 10 is preceded by 7 columns.
  const int len = imin(trimmed_length(p, w->col_label_width), pitch);
  print_line()->column += pitch - len;
  return xpfmtc(0, p, len, 0);
}

int zpmhead(MatPrintSpec* rq) {
  MatPrintWork* w = rq->work;
  PrintLine* line = print_line();
  xpoflsh(0);
  line->kind = rq->heading_kind ? 'h' : 'd';
  // Without column labels the row heading is left out too, but the pending line has been flushed
  // and the line kind set.
  if (w->col_label_width <= 0) return 0;
  if (w->row_heading != nullptr) xpfmtc(0, w->row_heading, -1, 0);
  // Column labels start at the end of the label column whatever the length of the row heading, in
  // line with the cells printed later.
  line->column = w->label_column;
  for (int j = w->block_first; j < w->block_end; ++j) {
    w->col = j;
    w->col_writer(rq, j, w->pitch);
  }
  // Taken before the flush, while column still marks the end of the heading; the rule gets this
  // length.
  const int length = line->column;
  xpoflsh(0);
  if (rq->underline) xpfmtcr(0, &w->rule, 1, length, 1);
  return 0;
}

// Resolves the defaults, fixes the layout, picks the formats and then prints block by block; the
// formats depend on the final width, and reading the values needs the work record. That record
// lives on this function's stack and hangs on rq->work for the readers and writers, so they must
// not keep its address after the print. An empty matrix returns 0 before anything is touched.
int zpmat2(MatPrintSpec* rq) {
  if (rq->rows < 1 || rq->cols < 1) return 0;
  g_shape_reported = false;
  MatPrintWork w{};
  rq->work = &w;
  PrintLine* line = print_line();
  const int rows = rq->rows, cols = rq->cols;

  // 1. The work record with the defaults resolved.
  w.values = rq->values;
  w.shape = rq->shape;
  w.rows = rows;
  w.cols = cols;
  w.ld = rq->ld > 0 ? rq->ld : (rq->shape == 'c' ? rows : cols);
  w.reader = rq->reader != nullptr ? rq->reader : zpmval;
  w.cell_writer = rq->cell_writer;
  w.group = imax(rq->group, 0);
  w.col_formats = rq->col_formats;
  // 0 asks for the default of 2 and a negative value for no gap; extra_limit follows the same
  // convention with a default of 4.
  int gap = rq->gap > 0 ? rq->gap : (rq->gap == 0 ? 2 : 0);
  const int extra_limit = rq->extra_limit > 0 ? rq->extra_limit : (rq->extra_limit == 0 ? 4 : 0);

  int rw = rq->row_label_width;
  if (rw <= 0) rw = (rq->row_labels != nullptr || rq->row_writer != nullptr) ? 8 : 0;
  // The stride is settled before rw shrinks to the longest label, since it describes the caller's
  // storage and not the printed width.
  w.row_label_stride = rq->row_label_stride > 0 ? rq->row_label_stride : rw;
  if (rq->row_labels != nullptr) rw = longest_field(rq->row_labels, rows, rw, w.row_label_stride);
  w.row_labels = rq->row_labels;
  w.row_label_width = rw;
  w.row_writer = rq->row_writer != nullptr ? rq->row_writer : zpmrow;

  int cw = rq->col_label_width;
  if (cw <= 0) cw = (rq->col_labels != nullptr || rq->col_writer != nullptr) ? 8 : 0;
  w.col_label_stride = rq->col_label_stride > 0 ? rq->col_label_stride : cw;
  if (rq->col_labels != nullptr) cw = longest_field(rq->col_labels, cols, cw, w.col_label_stride);
  w.col_labels = rq->col_labels;
  w.col_label_width = cw;
  w.col_writer = rq->col_writer != nullptr ? rq->col_writer : zpmcol;

  int nw = 0;
  w.row_notes = rq->row_notes;
  if (rq->row_notes != nullptr) {
    nw = rq->row_note_width > 0 ? rq->row_note_width : 40;
    w.row_note_stride = rq->row_note_stride > 0 ? rq->row_note_stride : nw;
    nw = longest_field(rq->row_notes, rows, nw, w.row_note_stride);
  }
  w.row_heading = rq->row_heading;
  w.title = rq->title;
  w.title_writer = rq->title_writer != nullptr ? rq->title_writer : zptitx;
  // A caller's title writer must come with its own line count; otherwise zptiti lays the title out
  // and supplies the count.
  if (rq->title_writer != nullptr)
    w.title_lines = rq->title_lines;
  else if (rq->title != nullptr)
    w.title_lines = zptiti(kSplitFlags, rq->title);
  if (w.title_lines < 0) {  // no layout: the title is not printed
    w.title = nullptr;
    w.title_lines = 0;
  }

  // 2. The rule character: the second FORMCHAR character.
  int status = 1;
  const char* formchar = xoptcgt("FORMCHAR", &status);
  w.rule = (status == 0 && formchar != nullptr && formchar[0] != '\0' && formchar[1] != '\0')
               ? formchar[1]
               : '-';

  // 3-6. Label column, field width, pitch and the blocks of columns.
  int label_column = rw;
  if (rq->row_heading != nullptr) label_column = imax(label_column, static_cast<int>(std::strlen(rq->row_heading)));
  w.label_column = label_column;
  int available = line->line_size - label_column;
  const bool automatic = rq->width <= 0;
  // An automatic width is one column's share of the line less the gap, kept within 8 to 12. With
  // 72 positions, 10 columns and a gap of 2 the share is 7 - 2 = 5, so the width becomes 8.
  int width = automatic ? bound(8, available / cols - gap, 12) : imin(rq->width, kMaxFieldWidth);
  int pitch = imax(width, cw) + gap;
  if (rq->row_notes != nullptr) {
    // Notes get at most what remains beside one column and its gap. The result can be negative on
    // a narrow line, in which case no notes are printed.
    nw = bound(0, nw, available - pitch - gap);
    if (nw > 0) available -= nw + gap;
  }
  w.row_note_width = nw;
  int per = bound(1, available / pitch, cols);
  // Evens the blocks out: 10 columns at up to 7 per block need 2 blocks, so each takes 5 instead
  // of 7 and 3.
  if (per < cols) {
    const int blocks = (cols + per - 1) / per;
    per = (cols + blocks - 1) / blocks;
  }
  int leftover = available - per * pitch;
  // Slack widens automatic fields first. Continuing with 72 positions, 5 columns and a pitch of
  // 10, the slack of 22 adds 4 to the width, giving 12, a pitch of 14 and a slack of 2.
  if (automatic && leftover > 0) {
    width = imin(width + leftover / per, 12);
    pitch = imax(width, cw) + gap;
    leftover = available - per * pitch;
  }
  // With notes the slack is divided by per + 1, because the gap before the notes grows as well. A
  // negative slack, from a column wider than the line, gives no extra.
  const int extra = bound(0, nw > 0 ? leftover / (per + 1) : leftover / per, extra_limit);
  gap += extra;
  pitch += extra;
  w.width = width;
  w.pitch = pitch;
  w.has_cell_writer = rq->cell_writer != nullptr;

  // 7. Number formats.
  const char letter = rq->format != 0 ? rq->format : 'f';
  const int number_width = letter == 'p' ? kPvalueWidth : width;
  int code = 99;
  double threshold = 0.0;
  std::unique_ptr<int32_t[]> codes;
  std::unique_ptr<double[]> thresholds;
  w.small_values = rq->small_values;
  // Decimals of the exponent form: width 8 leaves 1, width 12 leaves 5, and widths from 15 up give
  // 8.
  const int exp_code = -bound(1, width - 7, 8);
  if (!w.has_cell_writer) {
    bool per_column = letter == 'c';
    if (per_column) {
      codes.reset(new (std::nothrow) int32_t[cols]);
      thresholds.reset(new (std::nothrow) double[cols]);
      // When memory is short the print goes on with one format for the whole matrix: letter 'c'
      // then takes the default case below, and small values keep that format.
      if (!codes || !thresholds) {
        per_column = false;
        w.small_values = 0;
      }
    }
    if (per_column) {
      for (int j = 0; j < cols; ++j) {
        codes[j] = rq->col_formats != nullptr ? rq->col_formats[j] : zpfmt(largest_abs(rq, j, j + 1), width);
        thresholds[j] = zpmsmal(width, codes[j]);
      }
    } else {
      switch (letter) {
        // Codes 99, 98 and -99 get a threshold of 0 from zpmsmal, so small_values has no effect on
        // them.
        case 'b': code = 99; break;
        case 'q': code = 98; break;
        case 'e': code = -99; break;
        case 'p': break;
        default:
          code = rq->col_formats != nullptr ? rq->col_formats[0] : zpfmt(largest_abs(rq, 0, cols), width);
          break;
      }
      threshold = zpmsmal(width, code);
    }
  }

  // 8-9. The blocks.
  const int32_t saved_margin = line->left_margin;
  for (int first = 0, b = 0; first < cols; first += per, ++b) {
    const int end = imin(first + per, cols);
    w.block_first = first;
    w.block_end = end;
    // Lines for the rows and the blank lines between groups: 10 rows in groups of 3 need 10 + 3.
    // Two more are added for the heading, then the title and one line for the first block, or the
    // two skipped lines for a later one.
    int need = line->no_paging != 0 ? 1 : rows + (w.group > 0 ? (rows - 1) / w.group : 0);
    need += 2;
    if (b == 0)
      need += w.title != nullptr ? w.title_lines + 1 : 0;
    else
      need += 2;
    bool new_page = false;
    if (line->lines_left <= need) {
      xppage(0);
      new_page = true;
    }
    // The title is repeated when a block opens a new page; a block continuing on the same page is
    // set off by two blank lines instead.
    if (w.title != nullptr && (b == 0 || new_page))
      title_block(&w, line);
    else if (b > 0 && !new_page)
      xpskip(2);
    if (!rq->same_margin || b == 0) {
      // The last block can have fewer columns, so its own width is centred unless same_margin
      // keeps the first block's margin.
      const int block_width = (end - first) * pitch + label_column + (nw > 0 ? gap + nw : 0);
      line->left_margin = zcenter(block_width);
      if (b == 0) {
        // Tells the caller where the first block was placed; later blocks do not change it.
        rq->start_column = line->left_margin;
        rq->block_width = block_width;
      }
    }
    zpmhead(rq);
    for (int i = 0; i < rows; ++i) {
      w.row = i;
      if (i > 0) {
        // Rows in the group that starts here, or 0 inside a group: with 10 rows in groups of 4,
        // row 8 gives 2. A group that would not fit moves to the next page whole, and the blank
        // line before it is then left out.
        const int g = (w.group > 0 && i % w.group == 0) ? imin(w.group, rows - i) : 0;
        if (line->no_paging == 0 && line->lines_left <= g + 1) {
          xppage(0);
          if (w.title != nullptr) title_block(&w, line);
          zpmhead(rq);
        } else if (g > 0) {
          xpskip(1);
        }
      }
      xpoflsh(0);
      line->kind = 'd';
      w.row_writer(rq, i, w.row_label_width);
      for (int j = first; j < end; ++j) {
        const int k = j - first;
        w.col = j;
        if (w.has_cell_writer) {
          // The cell writer starts at the field's left edge, counted from 0: label column 8, pitch
          // 14, width 12 and k = 1 give 8 + 14 + 2 = 24. The position passed to xpfmtc below
          // counts from 1 and is 25 for the same cell.
          line->column = label_column + k * pitch + (pitch - width);
          w.cell_writer(rq, i, j, width);
          continue;
        }
        double v = w.reader(rq, i, j);
        char field[kMaxFieldWidth + 1];
        if (letter == 'p') {
          zprbfmt(v, field);
        } else {
          int c = codes ? codes[j] : code;
          const double t = thresholds ? thresholds[j] : threshold;
          // Zero and missing values keep the normal format; other values strictly inside the
          // threshold take the exponent form.
          if (w.small_values && !qor_is_missing(v) && v != 0.0 && v > -t && v < t) c = exp_code;
          ZfmtRequest fr{number_width, c, &v, 8, field, number_width};
          zfmt(&fr);
        }
        xpfmtc(0, field, number_width, label_column + (pitch - number_width) + 1 + k * pitch);
      }
      if (nw > 0)
        xpfmtc(0, w.row_notes + static_cast<size_t>(i) * w.row_note_stride, nw, -gap);
    }
  }

  // 10. Done.
  xpoflsh(0);
  line->left_margin = saved_margin;
  // The work record ends with this call, so the pointer to it must not outlive it.
  rq->work = nullptr;
  return 0;
}

int zpmat(const double* values, int rows, int cols, int ld, const char* options, int width,
          const int32_t* col_formats, const char* row_labels, int row_label_width,
          int row_label_stride, const char* col_labels, int col_label_width, int col_label_stride,
          const char* row_heading, const char* title, const char* row_notes, int row_note_width,
          int row_note_stride) {
  MatPrintSpec rq{};
  rq.values = values;
  rq.rows = rows;
  rq.cols = cols;
  rq.ld = ld;
  rq.width = width;
  rq.col_formats = col_formats;
  rq.row_labels = row_labels;
  rq.row_label_width = row_label_width;
  rq.row_label_stride = row_label_stride;
  rq.col_labels = col_labels;
  rq.col_label_width = col_label_width;
  rq.col_label_stride = col_label_stride;
  rq.row_heading = row_heading;
  rq.title = title;
  rq.row_notes = row_notes;
  rq.row_note_width = row_note_width;
  rq.row_note_stride = row_note_stride;
  rq.format = 'f';
  // The first character is always the shape; the rest are switches. "scsu" means shape 's', a
  // format per column, exponent form for small values and an underlined heading. No options leave
  // shape 0, which zpmval reads by rows.
  if (options != nullptr && options[0] != '\0') {
    rq.shape = static_cast<unsigned char>(options[0]);
    bool letter_seen = false;
    for (const char* p = options + 1; *p != '\0'; ++p) {
      // The first format letter wins and later ones are ignored. None of these letters is also a
      // switch below, so the two tests do not interfere.
      if (!letter_seen && std::strchr("qbecpf", *p) != nullptr) {
        rq.format = *p;
        letter_seen = true;
      }
      switch (*p) {
        case 'a': rq.same_margin = 1; break;
        case 'h': rq.heading_kind = 1; break;
        case 's': rq.small_values = 1; break;
        case 'u': rq.underline = 1; break;
        // Groups of one row put a blank line between rows.
        case 'd': rq.group = 1; break;
        default: break;
      }
    }
  }
  return zpmat2(&rq);
}

}  // extern "C"
