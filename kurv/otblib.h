// Columns of output tables by format letter: the first character of a
// format text chooses the column's type, width, decimals and column
// template (the bounded optimizer's iteration table defines its columns so).
#pragma once

#include <cstdint>

namespace qor::kurv {

struct OtbFormat {
  int type = 5;                   // column type (key 103)
  int width = 0;                  // key 272; 0: none passed
  int decimals = 0;               // key 270
  const char* templ = nullptr;    // column template (key 340), or none
  int char_length = 0;            // key 289 of a character column: -256 or -32
};

// The letters: L count (width 6), c character (9), d integer (3), g double
// (12, decimals 89), i integer (6), l long character (30), n double (8,
// decimals 89), p double under the template PVALUE, s double (5, 2 decimals),
// t character (15). Only the first character counts; another letter (or an
// empty text) is a double column without a width.
OtbFormat get_format(const char* format);

// Defines one column of a table open for definition: name, label (a text
// handle), format text and the cell it shows. Returns the output-table
// method's result (negative: the column was refused, and the failure is
// logged).
int otbinsc(void* table, void* label, const char* name, const char* format, void* cell);

}  // namespace qor::kurv
