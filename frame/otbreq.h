// The output-table requests shared by the procedure's listings: create a
// data table, bind its columns, open it with its template, emit rows and
// close it. Each call is one request of the output-table manager, and a
// failing request ends the procedure (qor_otb_call).
#pragma once

#include <cstdint>

#include "frame/services.h"
#include "frame/wobmth.h"

namespace lmfotb {

inline OtbArgument handle(uint16_t key, void* h) { return otb_address(key, kOtbHandle, h); }

// A data table of that name and label in manager; returns the new table.
inline void* create_table(void* manager, const char* name, void* label) {
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), handle(138, otbtxt(name, -1)), handle(296, label)};
  qor_otb_call(manager, kOtbCreate, 6, mk);
  return mk[2].value.address;
}

// Sets template variable name to the text handle value.
inline void template_var(void* table, const char* name, void* value) {
  OtbArgument v[] = {handle(311, otbtxt(name, -1)), handle(287, value)};
  qor_otb_call(table, kOtbTemplateVars, 2, v);
}

// A double column bound to cell; width 0 and decimals -1 leave the template's format.
inline void double_column(void* table, const char* name, double* cell, int width = 0, int decimals = -1) {
  OtbArgument c[5] = {otb_int(103, kOtbDouble), handle(138, otbtxt(name, -1)), otb_address(285, kOtbCell, cell)};
  int n = 3;
  if (width > 0) c[n++] = otb_int(272, width);
  if (decimals >= 0) c[n++] = otb_int(270, decimals);
  qor_otb_call(table, kOtbColumn, n, c);
}

// An integer column bound to cell; width 0 leaves the template's width.
inline void int_column(void* table, const char* name, int32_t* cell, int width = 0) {
  OtbArgument c[4] = {otb_int(103, kOtbInt), handle(138, otbtxt(name, -1)), otb_address(285, kOtbCell, cell)};
  int n = 3;
  if (width > 0) c[n++] = otb_int(272, width);
  qor_otb_call(table, kOtbColumn, n, c);
}

// A character column over a fixed-width cell of width characters.
inline void text_column(void* table, const char* name, char* cell, int width) {
  OtbArgument c[] = {otb_int(103, kOtbString), handle(138, otbtxt(name, -1)), otb_address(285, kOtbCell, cell),
                     otb_int(289, width)};
  qor_otb_call(table, kOtbColumn, 4, c);
}

// Ends the columns and opens the table with its template; returns the open
// table for emit_row and close_table.
inline void* open_table(void* manager, void* table, const char* templ) {
  qor_otb_call(table, kOtbEndColumns, 0, nullptr);
  OtbArgument o[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, table),
                     handle(339, otbtxt(templ, -1))};
  qor_otb_call(manager, kOtbOpen, 3, o);
  return o[0].value.address;
}

inline void emit_row(void* table) { qor_otb_call(table, kOtbRow, 0, nullptr); }

// Ends the rows and closes the open table.
inline void close_table(void* manager, void* table, void* opened) {
  qor_otb_call(table, kOtbEndRows, 0, nullptr);
  OtbArgument c[] = {otb_address(0, kOtbObject, opened)};
  qor_otb_call(manager, kOtbClose, 1, c);
}

}  // namespace lmfotb
