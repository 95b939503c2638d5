// Formats of data-set values: BESTw., w.d (also Fw.d), $w. (also $CHARw.),
// and the host's print-field choices built on them (zfmt, zpfmt, xpfs,
// zfmtv in formats.cc). Every formatted value is exactly `width`
// characters, numbers right-aligned; a number that does not fit its w.d
// form falls back to BESTw., and one that fits no form becomes w asterisks.
// Missing values print as "." (the ordinary one) or their letter ("A", "_").
#pragma once

#include <string>
#include <string_view>

#include "host/dataset.h"

namespace qor::host {

struct FormatSpec {
  enum Kind { kBest, kFixed, kChar } kind = kBest;
  int width = 12;        // w
  int decimals = 0;      // d (kFixed)
};

// Reads "BEST12.", "BEST.", "8.2", "F8.2", "8.", "$10.", "$CHAR10.", "$."
// (case-insensitive). Empty or unknown texts give the default of the type:
// BEST12. for numbers, $w. with the variable's length for characters
// (width 0 here, meaning "the value's length").
FormatSpec parse_format(std::string_view text, bool character);

// The number in exactly spec.width characters.
std::string format_number(double value, const FormatSpec& spec);
// The same text without the blanks that pad it on the left to the width.
std::string format_number_unpadded(double value, const FormatSpec& spec);

// The character value cut or blank-padded to spec.width (the value's own
// length when spec.width is 0).
std::string format_text(std::string_view value, const FormatSpec& spec);

// The value of variable `var` in observation `obs`, formatted by the
// variable's format.
std::string format_cell(const DataSet& ds, size_t obs, size_t var);

// Formatted width of a variable: its format's width, else 12 for numbers
// and the length for characters.
int format_width(const Variable& v);

// Shortest "best" text of a number in at most `width` characters, without
// padding ("" when even the exponent form does not fit).
std::string best_text(double value, int width);

}  // namespace qor::host
