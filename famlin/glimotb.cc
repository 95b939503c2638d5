// Output-table requests of FAMLIN's tables: create a data object or a
// factoid under the manager, define columns bound to cells, open with a
// template, emit rows and close. Every request goes through qor_otb_call,
// so a failing request is logged and ends the step with its code.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "famlin/glimint.h"
#include "frame/services.h"
#include "frame/wobmth.h"

namespace glimotb {
namespace {

OtbArgument handle(uint16_t key, void* h) { return otb_address(key, kOtbHandle, h); }
OtbArgument text(uint16_t key, const char* s) { return otb_string(key, s, static_cast<int>(std::strlen(s))); }

}  // namespace

// The new object's address comes back through the argument list: a[2] goes in as null and is read
// after the call, so it must keep index 2 if arguments are added or moved.
void* create(void* manager, const char* kind, const char* name, void* label, const char* path) {
  OtbArgument a[] = {text(143, "otb"), text(146, kind), otb_address(144, kOtbObject, nullptr), otb_int(148, -1),
                     handle(138, otbtxt(name, -1)), handle(296, label), {}};
  // Six arguments are always sent. The trailing empty element is the slot that a non-null path
  // fills as the seventh.
  int n = 6;
  if (path != nullptr) a[n++] = handle(339, otbtxt(path, -1));
  qor_otb_call(manager, kOtbCreate, n, a);
  return a[2].value.address;
}

// Only the arguments that apply are packed, at most six, which fills the array exactly. The cell
// is bound by address: glim_parminfo defines its columns once and rewrites the same buffers before
// each row, so a cell must stay in place until the last row is emitted.
void column(void* table, int type, const char* name, void* cell, int width, void* label, const char* columnTemplate) {
  OtbArgument a[6];
  int n = 0;
  a[n++] = otb_int(103, type);
  a[n++] = handle(138, otbtxt(name, -1));
  if (label != nullptr) a[n++] = handle(296, label);
  if (columnTemplate != nullptr) a[n++] = handle(339, otbtxt(columnTemplate, -1));
  if (width > 0) a[n++] = otb_int(289, width);
  a[n++] = otb_address(285, kOtbCell, cell);
  qor_otb_call(table, kOtbColumn, n, a);
}

// Column definitions end here, so every column call has to come before. The address returned, not
// the table, is what close hands back to the manager.
void* open(void* manager, void* table, const char* path) {
  qor_otb_call(table, kOtbEndColumns, 0, nullptr);
  OtbArgument a[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, table),
                     handle(339, otbtxt(path, -1))};
  qor_otb_call(manager, kOtbOpen, 3, a);
  return a[0].value.address;
}

void row(void* table) { qor_otb_call(table, kOtbRow, 0, nullptr); }

// Rows are ended on the table first, then the manager closes the object that open returned.
void close(void* manager, void* table, void* opened) {
  qor_otb_call(table, kOtbEndRows, 0, nullptr);
  OtbArgument c[] = {otb_address(0, kOtbObject, opened)};
  qor_otb_call(manager, kOtbClose, 1, c);
}

void factoid_text(void* factoid, void* label, const std::string& value) {
  OtbArgument a[] = {handle(296, label), handle(287, otbtxt(value.c_str(), static_cast<int>(value.size())))};
  qor_otb_call(factoid, kOtbAddFactoid, 2, a);
}

void factoid_number(void* factoid, void* label, double value, int decimals) {
  OtbArgument a[] = {handle(296, label), otb_double(287, value), otb_int(270, decimals)};
  qor_otb_call(factoid, kOtbAddFactoid, 3, a);
}

void factoid_companion(void* factoid, const std::string& text) {
  // An empty text becomes one blank, so the value is never sent with length zero.
  const std::string t = text.empty() ? std::string(" ") : text;
  OtbArgument a[] = {handle(296, otbtxt(" ", 1)), otb_int(376, 2), handle(287, otbtxt(t.c_str(), static_cast<int>(t.size())))};
  qor_otb_call(factoid, kOtbAddFactoid, 3, a);
}

// Fills a fixed-width cell without a terminating null: with width 4, "ab" becomes "ab" plus two
// blanks and "abcdef" is cut to "abcd". The cell must hold width bytes, and width must not be
// negative because it is cast to size_t.
void field(char* cell, int width, const std::string& text) {
  std::memset(cell, ' ', static_cast<size_t>(width));
  std::memcpy(cell, text.data(), std::min(text.size(), static_cast<size_t>(width)));
}

}  // namespace glimotb

std::string glim_format(double v) {
  char buf[40];
  // Whole numbers below 1e15 print without a point or exponent, so 250000 gives "250000". Others
  // get up to 12 significant digits: 0.5 gives "0.5" and 1e15 gives "1e+15". A NaN fails both
  // tests and takes the second form.
  if (std::fabs(v) < 1e15 && v == std::floor(v))
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else
    std::snprintf(buf, sizeof buf, "%.12g", v);
  return buf;
}
