// The message number a catalogue line starts with. Shared by the catalogue
// and by the build-time tool that indexes the set files, so that both agree
// on which lines hold messages.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor::host {

// The number a line starts with (after blanks and tabs), or -1 for none (a
// comment, a blank line) or one of more than eight digits; *end is where the
// digits end.
inline long leading_number(std::string_view line, size_t* end) {
  size_t k = 0;
  while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
  long number = 0;
  size_t d = k;
  while (d < line.size() && line[d] >= '0' && line[d] <= '9' && number < 100000000)
    number = number * 10 + (line[d++] - '0');
  *end = d;
  return d == k || number >= 100000000 ? -1 : number;
}

}  // namespace qor::host
