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

}  // namespace qor::host
