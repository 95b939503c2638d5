#include "kurv/otblib.h"

#include "frame/services.h"
#include "frame/wobmth.h"

namespace qor::kurv {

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
