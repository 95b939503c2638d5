// Centred multi-line titles on the print file. A title is split into pieces
// (a leading ';' or '/' separates them) by the host's ztxnext; the layout of
// at most ten pieces is kept for the module run, and each piece is placed
// centred on its own line.
#include <cstdint>

#include "frame/services.h"
#include "frame/zprint.h"

namespace {

constexpr int kMaxPieces = 10;
constexpr int kSplitFlags = 0x20000;

// The module's title layout: laid out by zptiti, printed by zptitx.
TitleLayout g_layout;
const char* g_laid_out = nullptr;

PrintLine* print_line() { return static_cast<PrintLine*>(xpoutld(0)); }

}  // namespace

extern "C" {

int zcenter(int width) {
  const PrintLine* line = print_line();
  if (line->centre == 0 || width > line->line_size) return 1;
  return (line->line_size - width) / 2 + 1;
}

int zptiti(int flags, const char* title) {
  if (title == nullptr) return 0;
  g_layout = TitleLayout{};
  int state = 0;
  while (state >= 0 && g_layout.count < kMaxPieces) {
    int offset = 0, length = 0, extra = 0;
    if (ztxnext(flags, title, -1, 0, &state, &offset, &length, &extra) != 0) break;
    g_layout.start[g_layout.count] = static_cast<int16_t>(offset);
    g_layout.length[g_layout.count] = static_cast<int16_t>(length);
    ++g_layout.count;
  }
  g_laid_out = title;
  return g_layout.count + 1;
}

int zptitx(const char* title) {
  if (title == nullptr) return 0;
  if (g_laid_out != title) zptiti(kSplitFlags, title);
  PrintLine* line = print_line();
  if (line->no_paging != 0 || line->lines_left > g_layout.count + 1)
    xpoflsh(0);
  else
    xppage(0);
  const int32_t margin = line->left_margin;
  line->left_margin = 1;
  for (int k = 0; k < g_layout.count; ++k) {
    xpfmtc(0, title + g_layout.start[k], g_layout.length[k], zcenter(g_layout.length[k]));
    xpoflsh(0);
  }
  line->left_margin = margin;
  return 0;
}

int zptitle(const char* title) {
  const int lines = zptiti(kSplitFlags, title);
  if (lines >= 1) zptitx(title);
  return lines;
}

}  // extern "C"
