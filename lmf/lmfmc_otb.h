// Output-table calls shared by the MEANS displays: groups, notes, title
// lines, factoids and the create-open-close frame of a data table. Every
// call ends the procedure on a failing method (qor_otb_call).
#pragma once

#include <cstring>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/otbreq.h"

namespace lmfmc {

using lmfotb::close_table;
using lmfotb::emit_row;
using lmfotb::handle;
using lmfotb::open_table;

inline OtbArgument text(uint16_t key, const char* t) {
  return otb_string(key, t, static_cast<int>(std::strlen(t)));
}

// Opens a group on mgr; by-variable style groups pass kind ("Effect",
// "Dependent", "Method") and width.
inline void* open_group(void* mgr, void* name, void* label, const char* kind = nullptr, int width = 0) {
  OtbArgument a[8];
  int n = 0;
  a[n++] = otb_address(144, kOtbObject, nullptr);
  a[n++] = handle(138, name);
  a[n++] = handle(296, label);
  if (kind != nullptr) {
    a[n++] = handle(288, otbtxt(kind, -1));
    a[n++] = otb_bool(286, true);
    a[n++] = otb_int(289, width);
  }
  a[n++] = otb_bool(435, false);
  qor_otb_call(mgr, kOtbGroup, n, a);
  return a[0].value.address;
}

inline void close_group(void* group) {
  if (group != nullptr) qor_otb_release(group);
}

inline void note(void* mgr, void* textHandle, char align = 0, int level = 0) {
  OtbArgument a[3];
  int n = 0;
  a[n++] = handle(577, textHandle);
  if (align) a[n++] = otb_char(273, align);
  if (level) a[n++] = otb_int(371, level);
  qor_otb_call(mgr, kOtbNote, n, a);
}

inline void title3(void* mgr, void* textHandle) {
  OtbArgument a[] = {otb_int(440, 3), otb_int(148, -1), handle(577, textHandle)};
  qor_otb_call(mgr, kOtbTitle, 3, a);
}

// Clears the title lines from line 3 on and ends the section.
inline void end_section(void* mgr) {
  OtbArgument a[] = {otb_int(442, 3)};
  qor_otb_call(mgr, kOtbTitle, 1, a);
  qor_otb_call(mgr, kOtbSection, 0, nullptr);
}

inline void* make_object(void* mgr, const char* kind, const char* name, void* label, const char* templ = nullptr) {
  OtbArgument a[7];
  int n = 0;
  a[n++] = text(143, "otb");
  a[n++] = text(146, kind);
  a[n++] = otb_address(144, kOtbObject, nullptr);
  a[n++] = otb_int(148, -1);
  a[n++] = handle(138, otbtxt(name, -1));
  a[n++] = handle(296, label);
  if (templ != nullptr) a[n++] = handle(339, otbtxt(templ, -1));
  qor_otb_call(mgr, kOtbCreate, n, a);
  return a[2].value.address;
}

inline void factoid_entry(void* factoid, void* label, double value, int width, int decimals) {
  OtbArgument a[] = {handle(296, label), otb_double(287, value), otb_int(272, width), otb_int(270, decimals)};
  qor_otb_call(factoid, kOtbAddFactoid, 4, a);
}

inline void template_var(void* table, const char* name, OtbArgument value) {
  OtbArgument a[] = {handle(311, otbtxt(name, -1)), value};
  a[1].key = 287;
  qor_otb_call(table, kOtbTemplateVars, 2, a);
}

// A column bound to cell: width is the text width of character columns and
// the field width of numbers; decimals -1000 leaves the format alone.
inline void column(void* table, uint16_t type, void* name, void* cell, int width = 0, int decimals = -1000) {
  OtbArgument a[6];
  int n = 0;
  a[n++] = otb_int(103, type);
  a[n++] = handle(138, name);
  a[n++] = otb_address(285, kOtbCell, cell);
  if (width > 0) a[n++] = otb_int(type == kOtbString || type == kOtbCharRef ? 289 : 272, width);
  if (decimals != -1000) a[n++] = otb_int(270, decimals);
  qor_otb_call(table, kOtbColumn, n, a);
}

}  // namespace lmfmc
