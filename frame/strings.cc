// Blank-padded fields, NUL-terminated texts, translation and missing values
// (see strings.h and missing.h).
#include "frame/strings.h"

#include <climits>
#include <cstring>

#include "frame/missing.h"
#include "frame/services.h"

namespace {

// Reads the control block on each call, so the string comparisons need the anchor set first.
bool nls_mode() {
  const HostControlBlock* gcb = v_global_gcb_anchor;
  return gcb->nls != nullptr && gcb->nls->nls_mode != 0;
}

// Taking an unsigned char keeps bytes above 127 from indexing before the table.
int collate(unsigned char c) { return v_global_gcb_anchor->comparison[c]; }

}  // namespace

extern "C" {

int wzmis(double value) { return qor_is_missing(value) ? 1 : 0; }

// Stops at the first missing value; n <= 0 gives 0.
int wzmisn(const double* p, int n) {
  for (int i = 0; i < n; ++i)
    if (qor_is_missing(p[i])) return 1;
  return 0;
}

// Compares the common length first, then checks the longer field's tail against blanks. Negative
// lengths count as 0, but the national-language routine gets them unaltered.
int wzstcmn(const char* a, int alen, const char* b, int blen, int x) {
  if (nls_mode()) return wzsxcmn(a, alen, b, blen, x);
  if (alen < 0) alen = 0;
  if (blen < 0) blen = 0;
  const int m = alen < blen ? alen : blen;
  for (int i = 0; i < m; ++i) {
    const int ca = collate(static_cast<unsigned char>(a[i]));
    const int cb = collate(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca > cb ? i + 1 : -(i + 1);
  }
  if (alen == blen) return 0;
  if (alen > blen) {
    for (int k = m; k < alen; ++k) {
      const int c = collate(static_cast<unsigned char>(a[k]));
      // The test is on the collating value, so a tail byte passes as padding only if the table
      // maps it to 32.
      if (c != 32) return c > 32 ? k + 1 : -(k + 1);
    }
  } else {
    for (int k = m; k < blen; ++k) {
      const int c = collate(static_cast<unsigned char>(b[k]));
      // The signs are swapped against the branch above because the extra byte belongs to b. If the
      // table maps a tab to 9, "A"(1) against "A" plus tab (2) gives +2: b's tail sorts below a
      // blank, so a is greater.
      if (c != 32) return c < 32 ? k + 1 : -(k + 1);
    }
  }
  return 0;
}

int wzsteqn(const char* a, int alen, const char* b, int blen) {
  if (nls_mode()) return wzsxeqn(a, alen, b, blen);
  if (alen != blen) return 0;
  for (int i = 0; i < alen; ++i)
    if (collate(static_cast<unsigned char>(a[i])) != collate(static_cast<unsigned char>(b[i])))
      return 0;
  return 1;
}

// The sign of dstlen selects the form of the destination. With 0 nothing is written; with -1 the
// capacity is 0 and only the NUL is stored.
int wzstmov(const char* src, int srclen, char* dst, int dstlen) {
  if (dst == nullptr) return 0;
  const bool text = dstlen < 0;
  // -dstlen as a wider integer, so INT_MIN does not overflow.
  const long capacity = text ? -static_cast<long>(dstlen) - 1 : dstlen;
  long n = (src == nullptr || srclen < 0) ? 0 : srclen;
  if (n > capacity) n = capacity;
  // memmove permits overlapping fields, and the guard keeps a null src away from it.
  if (n > 0) std::memmove(dst, src, static_cast<size_t>(n));
  if (text)
    dst[n] = '\0';
  else if (capacity > n)
    std::memset(dst + n, ' ', static_cast<size_t>(capacity - n));
  return static_cast<int>(n);
}

void vzmp(const char* src, int srclen, char* dst, int dstlen) {
  // A negative length would switch wzstmov to its NUL-terminated form, so it is turned away here
  // and dst stays untouched.
  if (dstlen < 0) return;
  wzstmov(srclen == 0 ? nullptr : src, srclen, dst, dstlen);
}

int wzstlen(const char* text) {
  if (text == nullptr) return 0;
  const size_t n = std::strlen(text);
  // Clamped because the length is returned as an int.
  return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

int wzstrip(const char* field, int len) {
  if (field == nullptr) return 0;
  while (len > 0 && field[len - 1] == ' ') --len;
  // A negative len skips the loop and comes out as 0.
  return len < 0 ? 0 : len;
}

int wzstmax(const char* base, int len, int stride, int count) {
  if (base == nullptr) return len;
  int best = 0;
  for (int i = 0; i < count; ++i) {
    // The offset is widened before the multiplication, so it is computed in long rather than int.
    const int t = wzstrip(base + static_cast<long>(i) * stride, len);
    if (t > best) best = t;
  }
  return best;
}

int wzstndx(const char* hay, int haylen, const char* needle, int nlen) {
  if (needle == nullptr) return 0;
  // The negative length is resolved before the empty test, so an empty NUL-terminated needle also
  // returns 0, even when hay is null.
  if (nlen < 0) nlen = wzstlen(needle);
  if (nlen == 0) return 0;
  if (hay == nullptr || haylen <= 0 || nlen > haylen) return -1;
  // The last start tried is haylen - nlen: for lengths 5 and 3, i runs from 0 to 2.
  for (int i = 0; i + nlen <= haylen; ++i)
    if (std::memcmp(hay + i, needle, static_cast<size_t>(nlen)) == 0) return i;
  return -1;
}

int wzstpos(const char* text, int len, int c) {
  if (text == nullptr || len <= 0) return -1;
  const void* p = std::memchr(text, static_cast<unsigned char>(c), static_cast<size_t>(len));
  return p == nullptr ? -1 : static_cast<int>(static_cast<const char*>(p) - text);
}

int wzstopt(const char* text, int len, const char* set, int setlen, int dflt) {
  if (text == nullptr || set == nullptr || len <= 0 || setlen <= 0) return dflt;
  // The order of text decides, not that of set: text "xBA" with set "AB" returns 'B'.
  for (int i = 0; i < len; ++i)
    if (std::memchr(set, static_cast<unsigned char>(text[i]), static_cast<size_t>(setlen)) != nullptr)
      return static_cast<signed char>(text[i]);
  return dflt;
}

// Bytes are compared as signed values, so a 0xFF byte matches c = -1 and not 255.
int vzatl(int c, const char* p, int n) {
  for (int i = 0; i < n; ++i)
    if (static_cast<signed char>(p[i]) != c) return 0;
  return 1;
}

void vzfdl(double value, double* p, int n) {
  for (int i = 0; i < n; ++i) p[i] = value;
}

int wzcichr(int32_t value, char* dst) {
  char digits[10];
  // Widened to 64 bits so that negating -2147483648 does not overflow; its ten digits just fill
  // the buffer.
  int64_t v = value;
  int n = 0;
  if (v < 0) {
    dst[n++] = '-';
    v = -v;
  }
  int k = 0;
  // Digits come out lowest first and are copied back in reverse: 407 is stored as 7, 0, 4. Testing
  // at the end lets 0 produce one digit.
  do {
    digits[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (k > 0) dst[n++] = digits[--k];
  return n;
}

int wztxxlt(int k, const char* src, char* dst, int n) {
  if (k < 0 || k > 4) return kStatusNoTable;
  const uint8_t* table = v_global_gcb_anchor->translation->table[k];
  for (int i = 0; i < n; ++i) dst[i] = static_cast<char>(table[static_cast<unsigned char>(src[i])]);
  return 0;
}

int wztxdotr() { return 0; }

}  // extern "C"

namespace qor {

namespace {
// Blanks and NULs count alike, so a tail that mixes them is removed whole.
bool pad(char c) { return c == ' ' || c == '\0'; }
}  // namespace

std::string field_text(const char* p, size_t n) {
  while (n > 0 && pad(p[n - 1])) --n;
  return std::string(p, n);
}

// The front is trimmed first and b then bounds the back loop, so a field of nothing but padding
// ends with b equal to n and gives an empty string.
std::string field_text_trimmed(const char* p, size_t n) {
  size_t b = 0;
  while (b < n && pad(p[b])) ++b;
  while (n > b && pad(p[n - 1])) --n;
  return std::string(p + b, n - b);
}

}  // namespace qor
