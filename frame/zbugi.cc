// Debug switches (see zbugi.h).
#include "frame/zbugi.h"

#include <cstring>

#include "frame/services.h"

namespace {

// The level after "=": the host's number reading, cut to an int.
int number_at(const char* p, int left) {
  int used = 0;
  const double v = wzrlchr(p, left, &used);
  if (!(v > -2147483648.0 && v < 2147483648.0)) return v > 0 ? 2147483647 : 0;
  return static_cast<int>(v);
}

}  // namespace

int zbugi_scan(const char* text, int len, const char* tag) {
  if (text == nullptr || tag == nullptr || len <= 0) return 0;
  const HostControlBlock* gcb = v_global_gcb_anchor;
  const uint8_t* cls = gcb->char_class;
  const uint8_t* cmp = gcb->comparison;
  // 1. A leading "-" and the blanks after it are not part of the tag.
  if (*tag == '-') {
    ++tag;
    while (*tag == ' ') ++tag;
  }
  int result = 0;
  int i = 0;
  while (i < len) {
    // 2. The next word, after blank-like characters.
    while (i < len && (cls[static_cast<uint8_t>(text[i])] & 0x08)) ++i;
    if (i >= len) break;
    int w = i;
    const char* t = tag;
    while (w < len && cmp[static_cast<uint8_t>(text[w])] != 0) {
      if (text[w] == '*') {
        ++w;
        t = "";  // the tag counts as ended
        break;
      }
      if (*t == '\0' || cmp[static_cast<uint8_t>(text[w])] != cmp[static_cast<uint8_t>(*t)]) break;
      ++w;
      ++t;
    }
    const bool tag_ended = *t == '\0' || *t == ' ';
    const uint8_t next = w < len ? static_cast<uint8_t>(text[w]) : 0;
    const bool word_ends = w >= len || ((cls[next] & 0x07) == 0 && next != '_');
    if (tag_ended && word_ends) {
      // 3. A matching word: 1, or the number after "=".
      result = 1;
      if (w < len && text[w] == '=') result = number_at(text + w + 1, len - w - 1);
    }
    // On to the next word.
    while (i < len && !(cls[static_cast<uint8_t>(text[i])] & 0x08)) ++i;
  }
  return result;
}

extern "C" int zbugi(const char* tag) {
  // The switch list, at most 1023 characters of it, with a NUL after them.
  char buffer[1024];
  const char* text = nullptr;
  int len = 0;
  HostTaskRecord* task = v_global_gcb_anchor->task;
  if (xyrcgef(nullptr, 4142, 0, 0, 0, &text, &len, 0, task != nullptr ? task->handle : nullptr) != 0) return 0;
  if (text == nullptr || len <= 0) return 0;
  if (len > 1023) len = 1023;
  std::memcpy(buffer, text, len);
  buffer[len] = '\0';
  const int result = zbugi_scan(buffer, len, tag);
  if (result != 0) {
    xpselec(0, -1);
    xpopset(0, 28, 1);
    xpselec(0, 0);
  }
  return result;
}
