/*
 * Lays out a packed lower triangle as a full square table and writes it to the print file panel by
 * panel. zpsmat settles the labels and column width first, because lay_out derives the columns per
 * panel and the panel count from them. Each panel then gets its own centred margin, which heading
 * and the rows share so that labels stand over their values. The print line's kind is shared
 * state: heading changes it when there is a title, and zpsmat restores it at the end.
 */
#include "kurv/zpsmat.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/zprint.h"

namespace qor::kurv {

namespace {

// The layout of one print.
struct Layout {
  int n = 0;
  int label_width = 0;
  int gap = 2;
  int width = 0;      // a column's width
  int per_panel = 1;  // columns in a panel
  int panels = 1;
};

void lay_out(Layout& l, int line_size) {
  l.per_panel = std::max(1, (line_size - l.label_width) / (l.width + l.gap));
  l.panels = (l.n + l.per_panel - 1) / l.per_panel;
}

PrintLine* line() { return static_cast<PrintLine*>(xpoutld(0)); }

// The heading of a panel: the title and subtitle (as a heading), then the
// corner label and the labels of the panel's columns, the table centred on
// the line.
void heading(const Layout& l, const std::vector<std::string>& labels, int first, int count, const char* corner,
             const char* title, const char* subtitle, int margin) {
  // The lines asked for are capped at the page size, since a table longer than a page could never
  // meet the full demand.
  PrintLine* pl = line();
  // The panel's rows and heading should stand on one page.
  if (pl->no_paging == 0 && pl->lines_left < std::min(l.n + 6, pl->page_size)) xppage(0);
  if (title != nullptr && *title != '\0') {
    xpoflsh(0);
    pl->kind = 'h';
    xpfmtc(0, title, -1, zcenter(static_cast<int>(std::strlen(title))));
    xpoflsh(0);
    if (subtitle != nullptr && *subtitle != '\0') {
      xpfmtc(0, subtitle, -1, zcenter(static_cast<int>(std::strlen(subtitle))));
      xpoflsh(0);
    }
    xpskip(2);
    pl->kind = 'd';
  }
  const std::string c = corner == nullptr ? std::string() : std::string(corner).substr(0, static_cast<size_t>(l.label_width));
  xpfmtc(0, c.c_str(), static_cast<int>(c.size()), margin);
  for (int j = first; j < first + count; ++j) {
    const std::string& name = labels[static_cast<size_t>(j)];
    const int len = std::min(static_cast<int>(name.size()), l.width);
    // The gap stands before each column: with margin 0, labels 8, width 8 and gap 2, columns start
    // at 10, 20, 30.
    const int at = margin + l.label_width + (j - first) * (l.width + l.gap) + l.gap;
    xpfmtc(0, name.c_str(), len, at);
  }
  xpskip(2);
}

}  // namespace

void zpsmat(const double* a, int n, const char* const* labels, int min_width, int decimals, const char* corner,
            const char* title, const char* subtitle) {
  if (n <= 0 || a == nullptr) return;
  std::vector<std::string> names(static_cast<size_t>(n));
  int longest = 0;
  for (int i = 0; i < n; ++i) {
    names[static_cast<size_t>(i)] = labels != nullptr && labels[i] != nullptr ? labels[i] : std::to_string(i + 1);
    longest = std::max(longest, static_cast<int>(names[static_cast<size_t>(i)].size()));
  }
  const int corner_len = corner == nullptr ? 0 : static_cast<int>(std::strlen(corner));
  PrintLine* pl = line();
  const int line_size = pl->line_size > 0 ? pl->line_size : 80;
  Layout l;
  l.n = n;
  l.label_width = std::max(longest, corner_len);
  // The cap of 14 also overrides a larger min_width; longer column names are cut in the heading,
  // while row labels keep their full length.
  l.width = std::min(std::max(longest, min_width), 14);
  lay_out(l, line_size);
  // For the 8-column case above, gap 1 fits 72 / 9 = 8 columns and saves the second panel.
  if (l.panels > 1) {
    Layout narrow = l;
    narrow.gap = 1;
    lay_out(narrow, line_size);
    if (narrow.panels < l.panels) l = narrow;
  }
  const int32_t saved_kind = pl->kind;
  for (int p = 0; p < l.panels; ++p) {
    const int first = p * l.per_panel;
    const int count = std::min(l.per_panel, n - first);
    const int margin = zcenter(l.label_width + count * (l.width + l.gap));
    heading(l, names, first, count, corner, title, subtitle, margin);
    for (int i = 0; i < n; ++i) {
      if (pl->no_paging == 0 && pl->lines_left < 2) heading(l, names, first, count, corner, title, subtitle, margin);
      const std::string& name = names[static_cast<size_t>(i)];
      xpfmtc(0, name.c_str(), std::min(static_cast<int>(name.size()), l.label_width), margin);
      for (int j = first; j < first + count; ++j) {
        // Only the lower triangle is stored, so the larger index must be the row: (1, 2) reads
        // element 2 * 3 / 2 + 1 = 4.
        const int hi = std::max(i, j), lo = std::min(i, j);
        const double v = a[static_cast<size_t>(hi) * static_cast<size_t>(hi + 1) / 2 + static_cast<size_t>(lo)];
        char field[64];
        const int used = xpfs(v, l.width, decimals, field);
        const int at = margin + l.label_width + (j - first) * (l.width + l.gap) + l.gap;
        xpfmtc(0, field, std::max(0, std::min(used, static_cast<int>(sizeof field))), at);
      }
      xpoflsh(0);
    }
    xpskip(1);
  }
  pl->kind = static_cast<uint8_t>(saved_kind);
}

}  // namespace qor::kurv
