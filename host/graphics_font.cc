// Fixed text metrics and XML text of the host graphics (see graphics.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/graphics.h"

namespace qor::host {

namespace {

// Advance widths in 1/1000 em of the characters 32-126 and 160-255 of a
// sans-serif face (Liberation Sans Regular, the metrics of the common
// sans-serif faces of the Web), made by tools/font-widths.py. The SVG
// writer draws every text at its measured length, so any sans-serif face a
// viewer picks lands where these widths say.
constexpr uint16_t kWidths[] = {
    278,  278,  355,  556,  556,  889,  667,  191,  333,  333,  389,  584,  278,  333,  278,  278,
    556,  556,  556,  556,  556,  556,  556,  556,  556,  556,  278,  278,  584,  584,  584,  556,
    1015, 667,  667,  722,  722,  667,  611,  778,  722,  278,  500,  667,  556,  833,  722,  778,
    667,  778,  722,  667,  611,  722,  667,  944,  667,  667,  611,  278,  278,  278,  469,  556,
    333,  556,  556,  500,  556,  556,  278,  556,  556,  222,  222,  500,  222,  833,  556,  556,
    556,  556,  333,  500,  278,  556,  500,  722,  500,  500,  500,  334,  260,  334,  584,  278,
    333,  556,  556,  556,  556,  260,  556,  333,  737,  370,  556,  584,  333,  737,  552,  400,
    549,  333,  333,  333,  576,  537,  333,  333,  333,  365,  556,  834,  834,  834,  611,  667,
    667,  667,  667,  667,  667,  1000, 722,  667,  667,  667,  667,  278,  278,  278,  278,  722,
    722,  778,  778,  778,  778,  778,  584,  778,  722,  722,  722,  722,  667,  667,  611,  556,
    556,  556,  556,  556,  556,  889,  500,  556,  556,  556,  556,  278,  278,  278,  278,  556,
    556,  556,  556,  556,  556,  556,  549,  611,  556,  556,  556,  556,  500,  556,  500,
};
static_assert(sizeof kWidths / sizeof kWidths[0] == 95 + 96);

// Characters outside the table measure as a digit.
constexpr double kOtherWidth = 556;

// The code points of a text: UTF-8 where the bytes are valid UTF-8, a byte
// that starts no valid sequence read as Latin-1. Control characters,
// surrogates and the non-characters U+FFFE, U+FFFF become blanks, so that
// every code point is one XML allows.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    uint32_t cp = b;
    size_t len = 1;
    if (b >= 0xC2 && b <= 0xF4) {
      const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (i + need <= s.size()) {
        uint32_t v = b & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (size_t k = 1; k < need && ok; ++k) {
          const auto c = static_cast<unsigned char>(s[i + k]);
          ok = (c & 0xC0) == 0x80;
          v = (v << 6) | (c & 0x3F);
        }
        // Overlong forms and code points beyond U+10FFFF are not valid.
        const uint32_t least = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
        if (ok && v >= least && v <= 0x10FFFF) {
          cp = v;
          len = need;
        }
      }
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || (cp >= 0xD800 && cp <= 0xDFFF) ||
        cp == 0xFFFE || cp == 0xFFFF)
      cp = ' ';
    out.push_back(cp);
    i += len;
  }
  return out;
}

void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

double text_width_em(std::string_view text) {
  double units = 0;
  for (uint32_t cp : code_points(text)) {
    if (cp >= 32 && cp <= 126)
      units += kWidths[cp - 32];
    else if (cp >= 160 && cp <= 255)
      units += kWidths[95 + cp - 160];
    else
      units += kOtherWidth;
  }
  return units / 1000.0;
}

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (uint32_t cp : code_points(text)) {
    switch (cp) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: put_utf8(out, cp);
    }
  }
  return out;
}

}  // namespace qor::host
