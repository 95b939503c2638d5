// Small text helpers of the host.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace qor::host {

// Upper-case copy of an ASCII text (keywords, names, option values).
inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The longest prefix of s of at most max bytes that does not end inside a
// UTF-8 character: when the byte at max continues a multi-byte character,
// the cut moves back to that character's first byte. Bytes that are not
// valid UTF-8 count as characters of one byte.
inline size_t utf8_cut(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  // At most three continuation bytes belong to one character.
  for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++k) --n;
  if (n == max) return n;
  // n is the lead byte of the character that straddles the cut, if it is
  // one; a stray continuation run is cut where asked.
  const auto lead = static_cast<unsigned char>(s[n]);
  const size_t len = lead >= 0xF8 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return len > max - n ? n : max;
}

}  // namespace qor::host
