/*
 * Turns one-letter format codes into keyed argument lists for wobmth, which receives them as
 * column or factoid requests, and adds text and tree helpers. A column takes its type, width and
 * template from get_format, while a factoid has its own code switch in otbaddf_args, so the same
 * letter may be treated differently in the two. Failures of wobmth are logged through xprrlog. The
 * quoting helper rewrites the caller's buffer in place, and the tree helper picks a key comparison
 * before handing over to ztrebdf.
 */
#include "kurv/otblib.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "classlib/ztrebdf.h"
#include "frame/services.h"
#include "frame/wobmth.h"

namespace qor::kurv {

// Only the first character of the code counts; a null, empty or unlisted code leaves the
// default-constructed OtbFormat.
OtbFormat get_format(const char* format) {
  OtbFormat f;
  switch (format != nullptr ? format[0] : '\0') {
    case 'L': f = {kOtbCount, 6, 0, nullptr, 0}; break;
    case 'c': f = {kOtbCharRef, 9, 0, nullptr, -32}; break;
    case 'd': f = {kOtbInt, 3, 0, nullptr, 0}; break;
    case 'g': f = {kOtbDouble, 12, 89, nullptr, 0}; break;
    case 'i': f = {kOtbInt, 6, 0, nullptr, 0}; break;
    case 'l': f = {kOtbCharRef, 30, 0, nullptr, -256}; break;
    case 'n': f = {kOtbDouble, 8, 89, nullptr, 0}; break;
    case 'p': f = {kOtbDouble, 6, 0, "PVALUE", 0}; break;
    case 's': f = {kOtbDouble, 5, 2, nullptr, 0}; break;
    case 't': f = {kOtbCharRef, 15, 0, nullptr, -32}; break;
    default: break;
  }
  return f;
}

int otbinsc(void* table, void* label, const char* name, const char* format, void* cell) {
  const OtbFormat f = get_format(format);
  // Six entries are exactly what the template branch and the numeric branch with a width fill;
  // another argument needs a larger array.
  OtbArgument a[6];
  int n = 0;
  auto handle = [](uint16_t key, void* h) { return otb_address(key, kOtbHandle, h); };
  if (f.templ != nullptr) {
    // A template gives the format: no width, no decimals.
    a[n++] = handle(340, otbtxt(f.templ, -1));
    a[n++] = handle(138, otbtxt(name, -1));
    a[n++] = handle(296, label);
    a[n++] = otb_address(285, kOtbCell, cell);
    a[n++] = otb_int(289, -32);
    a[n++] = otb_int(103, f.type);
  } else if (f.type == kOtbCharRef) {
    a[n++] = handle(138, otbtxt(name, -1));
    a[n++] = handle(296, label);
    a[n++] = otb_address(285, kOtbCell, cell);
    a[n++] = otb_int(289, f.char_length);
    a[n++] = otb_int(103, f.type);
  } else {
    // Width and decimals go together: code 's' sends 5 and 2, and a width of zero drops both.
    if (f.width > 0) a[n++] = otb_int(272, f.width);
    if (f.width > 0) a[n++] = otb_int(270, f.decimals);
    a[n++] = handle(138, otbtxt(name, -1));
    a[n++] = handle(296, label);
    a[n++] = otb_address(285, kOtbCell, cell);
    a[n++] = otb_int(103, f.type);
  }
  const int rc = wobmth(table, nullptr, kOtbColumn, n, a);
  if (rc < 0) xprrlog(0, rc);
  return rc;
}

}  // namespace qor::kurv

namespace qor::kurv {

// Fills out and returns how many entries are used, 2 or 3; 0 means an unknown code, although
// out[0] is already set by then. The type behind value must match the code, since it is cast
// unchecked.
int otbaddf_args(void* label, const void* value, const char* format, OtbArgument out[3]) {
  auto handle = [](uint16_t key, void* h) { return otb_address(key, kOtbHandle, h); };
  out[0] = handle(296, label);
  switch (format != nullptr ? format[0] : '\0') {
    case 'd': out[1] = otb_int(287, *static_cast<const int32_t*>(value), kOtbCount); return 2;
    case 'i': out[1] = otb_int(287, *static_cast<const int32_t*>(value), kOtbInt); return 2;
    case 'n':
    case 'p':
      out[1] = otb_double(287, *static_cast<const double*>(value));
      out[2] = handle(340, otbtxt(format[0] == 'n' ? "BEST8." : "PNAME6.", -1));
      return 3;
    case 'l':
    case 's': {
      const char* text = static_cast<const char*>(value);
      int m = static_cast<int>(std::strlen(text));
      // Only 's' is cut: a text of 300 bytes goes out as 256 under 's' but whole under 'l'.
      if (format[0] == 's') m = std::min(m, 256);
      out[1] = handle(287, otbtxt(text, m));
      out[2] = otb_int(272, m);
      return 3;
    }
    default: return 0;
  }
}

int otbaddf(void* factoid, void* label, const void* value, const char* format) {
  OtbArgument a[3];
  const int n = otbaddf_args(label, value, format, a);
  if (n == 0) {
    xebug("otbaddfact: unknown format %s", format != nullptr ? format : "");
    return 1;
  }
  const int rc = wobmth(factoid, nullptr, kOtbAddFactoid, n, a);
  if (rc < 0) {
    xprrlog(0, rc);
    return 1;
  }
  return 0;
}

// Returns the zero-based position of the first byte of text found in set, or -1.
int wzstcsp(const char* text, int length, const char* set, int setlength) {
  if (text == nullptr || set == nullptr || length <= 0) return -1;
  for (int i = 0; i < length; ++i)
    if (std::memchr(set, static_cast<unsigned char>(text[i]), static_cast<size_t>(std::max(setlength, 0))) != nullptr)
      return i;
  return -1;
}

// Quotes the first quoted bytes (all of them when 0) and returns the length of that part alone,
// without the tail or a terminator. The buffer must have room for growth: up to 2 * m + 10 bytes
// plus the tail. In mode 1, a&b becomes %nrstr("a&b"), 13 bytes.
int quote_me(char* buffer, int length, int mode, int quoted) {
  const int m = std::clamp(quoted != 0 && quoted != length ? quoted : length, 0, std::max(length, 0));
  const char q = mode == 1 ? '"' : '\'';
  const bool wrap = mode == 1 && wzstcsp(buffer, m, "&%", 2) >= 0;
  std::string out;
  out.reserve(static_cast<size_t>(2 * m + 10));
  if (wrap) out += "%nrstr(";
  out += q;
  for (int i = 0; i < m; ++i) {
    const char c = buffer[i];
    if (c == q) out += q;
    // Inside %nrstr a percent sign marks the next parenthesis or percent as plain text, so an
    // unmatched one cannot end the call early.
    if (wrap && (c == '%' || c == '(' || c == ')')) out += '%';
    out += c;
  }
  out += q;
  if (wrap) out += ')';
  if (mode == 3) out += 'n';
  // The rest follows the quoted part (memmove: the two may overlap).
  std::memmove(buffer + out.size(), buffer + m, static_cast<size_t>(length - m));
  // Must come after the tail has moved, because the quoted text is longer than its source and
  // would overwrite it.
  std::memcpy(buffer, out.data(), out.size());
  return static_cast<int>(out.size());
}

namespace {

// Keys of length 0: one unsigned 32-bit integer.
int compare_u32(const void* a, const void* b, int, int offset) {
  // Copying avoids any alignment demand on the key, and comparing instead of subtracting keeps
  // large unsigned values in order.
  uint32_t x, y;
  std::memcpy(&x, static_cast<const char*>(a) + offset, sizeof x);
  std::memcpy(&y, static_cast<const char*>(b) + offset, sizeof y);
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

void* otbbdf(void** root, void* node, int keylength, int keyoffset) {
  return ztrebdf(root, node, keylength, keyoffset, keylength > 0 ? ztrecc : compare_u32);
}

int otbbdf2() { return 0; }

}  // namespace qor::kurv
