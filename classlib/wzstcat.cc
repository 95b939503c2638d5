// Joining, justifying, comparing and scanning blank-padded fields on raw
// byte values (see wzstcat.h).
#include "classlib/wzstcat.h"

#include <cstdarg>
#include <cstring>

int wzstcat(char* dst, int dstlen, int sep, int count, ...) {
  const bool terminated = dstlen < 0;
  // A negative dstlen keeps one byte back for the NUL: -3 gives room 2, and -1 gives room 0, so
  // only the NUL is stored.
  int room = terminated ? -dstlen - 1 : dstlen;
  if (room < 0) room = 0;
  int written = 0;
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count && room > 0; ++i) {
    const char* text = va_arg(args, const char*);
    const int length = va_arg(args, int);
    // A negative length counts as an empty piece; its text is not read.
    const int n = length < room ? (length > 0 ? length : 0) : room;
    if (n > 0) std::memcpy(dst + written, text, static_cast<size_t>(n));
    written += n;
    room -= n;
    // An empty piece still gets its separator, so "A", "" and "B" with a comma join as "A,,B".
    if (sep >= 0 && i + 1 < count && room > 0) {
      dst[written++] = static_cast<char>(sep);
      --room;
    }
  }
  va_end(args);
  if (terminated) {
    if (dstlen <= -1) dst[written] = '\0';
  } else if (written < dstlen) {
    std::memset(dst + written, ' ', static_cast<size_t>(dstlen - written));
  }
  return written;
}

void wzstjls(char* field, int len, int mode, int* textlen, int* start) {
  int first = 0;
  while (first < len && field[first] == ' ') ++first;
  if (first >= len) {
    if (textlen != nullptr) *textlen = 0;
    if (start != nullptr) *start = 0;
    return;
  }
  int last = len;
  while (last > first && field[last - 1] == ' ') --last;
  const int t = last - first;
  const int r = len - first;
  // The shift is relative to first, and r runs from first to the field's end, so first cancels out
  // of the new start. Centring 3 characters in 10 bytes starts at 10 - (10 + 3 + 1) / 2 = 3; an
  // odd spare blank goes to the right.
  int shift = 0;
  switch (mode) {
    case 'C': case 'c': shift = r - (len + t + 1) / 2; break;
    case 'L': case 'l': shift = r - len; break;
    case 'R': case 'r': shift = r - t; break;
    default: break;
  }
  if (shift != 0) {
    // Old and new places may overlap, which memcpy does not allow.
    std::memmove(field + first + shift, field + first, static_cast<size_t>(t));
    // Blank what the text left behind on either side of its new place.
    const int lo = first + shift;
    const int hi = lo + t;
    // Only the old place needs blanking, since the rest of the field outside the text was blank
    // already.
    for (int i = first; i < first + t; ++i)
      if (i < lo || i >= hi) field[i] = ' ';
  }
  if (textlen != nullptr) *textlen = t;
  if (start != nullptr) *start = first + shift;
}

int wzstcom(const char* a, int alen, const char* b, int blen) {
  if (a == nullptr) alen = 0;
  if (b == nullptr) blen = 0;
  if (alen < 0) alen = 0;
  if (blen < 0) blen = 0;
  const int common = alen < blen ? alen : blen;
  // Plain char may be signed, which would put bytes from 0x80 up below the blank.
  const auto* ua = reinterpret_cast<const unsigned char*>(a);
  const auto* ub = reinterpret_cast<const unsigned char*>(b);
  for (int i = 0; i < common; ++i)
    if (ua[i] != ub[i]) return ua[i] > ub[i] ? i + 1 : -(i + 1);
  // The longer field's tail against blanks.
  const bool a_longer = alen > blen;
  const unsigned char* tail = a_longer ? ua : ub;
  const int end = a_longer ? alen : blen;
  for (int i = common; i < end; ++i) {
    if (tail[i] == ' ') continue;
    const int k = i + 1;
    const bool above = tail[i] > ' ';
    // The sign flips when the tail belongs to b. "AB" against "A" gives +2, "A" against "AB" gives
    // -2, and a tab in b's tail makes a the greater.
    return (above == a_longer) ? k : -k;
  }
  return 0;
}

// With an empty set the first byte already fails, so any non-empty text returns 0.
int wzstver(const char* text, int len, const char* set, int setlen) {
  for (int i = 0; i < len; ++i) {
    bool found = false;
    for (int j = 0; j < setlen && !found; ++j) found = text[i] == set[j];
    if (!found) return i;
  }
  return -1;
}
