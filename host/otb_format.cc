// Print forms of the numbers in output tables: the format codes the modules
// pass as decimals (w.d, best, exponent forms), the few named formats they
// pass as texts, and the forms of the missing values. The listing uses these;
// the JSON carries the doubles themselves.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/missing.h"
#include "host/otb_model.h"

namespace qor::host::otb {

namespace {

constexpr int kDefaultWidth = 12;
// Significant digits a double shows without binary noise.
constexpr int kMaxDigits = 15;
// The digits a number of a best-format column may show beyond its own form
// (zeros that end its fraction aside) so that the column lines up on its
// decimal points.
constexpr int kAlignDigits = 2;

std::string printf_text(const char* fmt, int precision, double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, fmt, precision, v);
  return buf;
}

// Fixed form with d decimals; a negative value that rounds to zero shows
// no sign. std::to_chars gives the exact (correctly rounded) digits of
// printf's "%.*f" at a fraction of its cost; printf (which cuts its text
// to the buffer) serves what does not fit.
std::string fixed(double v, int d) {
  if (d < 0) d = 0;
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::fixed, d);
  std::string s = r.ec == std::errc() ? std::string(buf, r.ptr) : printf_text("%.*f", d, v);
  if (!s.empty() && s[0] == '-' && s.find_first_of("123456789") == std::string::npos) s.erase(0, 1);
  return s;
}

// Exponent form with d mantissa decimals, exponent at least two digits:
// 1.25E-05. std::to_chars gives printf's "%.*e" digits exactly (as for the
// fixed form above), in capitals here; printf serves what does not fit.
std::string exponent(double v, int d) {
  if (d < 0) d = 0;
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific, d);
  if (r.ec != std::errc()) return printf_text("%.*E", d, v);
  for (char* p = buf; p != r.ptr; ++p)
    if (*p == 'e') *p = 'E';
  return std::string(buf, r.ptr);
}

// Drops the zeros that end the fraction (and a point left bare), keeping
// an exponent part: "1.2500E-05" -> "1.25E-05", "3.000" -> "3".
void trim_fraction_zeros(std::string& s) {
  const size_t e = std::min(s.find_first_of("Ee"), s.size());
  if (s.find('.') >= e) return;
  size_t k = e;
  while (k > 0 && s[k - 1] == '0') --k;
  if (k > 0 && s[k - 1] == '.') --k;
  s.erase(k, e - k);
}

// The significant digits of a fixed form: from its first nonzero digit to
// its last digit (zeros after the point count).
int significant_digits(const std::string& s) {
  const size_t first = s.find_first_of("123456789");
  if (first == std::string::npos) return 0;
  int n = 0;
  for (size_t k = first; k < s.size(); ++k) n += std::isdigit(static_cast<unsigned char>(s[k])) ? 1 : 0;
  return n;
}

std::string stars(int w) { return std::string(w > 0 ? w : 1, '*'); }

// Significant digits beyond which a computed value's digits are the noise
// of its arithmetic (11.345 summed from data is 11.345000000000001).
constexpr int kExactDigits = 12;

// True when the form s stands for v only as rounded: v differs from it
// within kExactDigits significant digits.
bool rounded(double v, const std::string& s) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*g", kExactDigits, v);
  return std::strtod(buf, nullptr) != std::strtod(s.c_str(), nullptr);
}

// True when the form s, which dropped the zeros that ended its fraction
// (and the point with them), stands for v only as rounded (12872.89005
// shown as 12872.89 in 10 places, where 12872.8900 says how far it was
// rounded; 12345678.98 as 12345679, where 12345679.0 fits; 0.1 + 0.2 as 0.3
// is not).
bool rounded_to_zeros(double v, const std::string& s) { return rounded(v, s); }

// Exponent form with as many decimals as fit in w (at most 14). With
// `trim` the zeros that end the mantissa go where v is the shorter number
// (1E+20), and stay where v was rounded to them (6.0000E+12 for
// 6000048000138.9 in 10 places, as the fixed form keeps them).
std::string exponent_fit(double v, int w, bool trim) {
  for (int d = 14; d >= 0; --d) {
    std::string s = exponent(v, d);
    if (!trim) {
      if (static_cast<int>(s.size()) <= w) return s;
      continue;
    }
    std::string t = s;
    trim_fraction_zeros(t);
    if (static_cast<int>(t.size()) > w) continue;
    if (t.size() == s.size() || !rounded(v, t)) return t;
    if (static_cast<int>(s.size()) <= w) return s;
  }
  return stars(w);
}

// Mantissa digits of an exponent form ("1.2500E-05": 5), 0 for another form.
int mantissa_digits(const std::string& s) {
  const size_t e = s.find_first_of("Ee");
  if (e == std::string::npos) return 0;
  int n = 0;
  for (size_t k = 0; k < e; ++k) n += std::isdigit(static_cast<unsigned char>(s[k])) ? 1 : 0;
  return n;
}

// The most precise form of v in at most w characters. Through `digits`,
// when given, the significant digits of that form with the zeros that end
// its fraction (0 for an exponent form). The form drops those zeros where
// v is the shorter number, and keeps them where it was rounded to them or
// with `keep_zeros`.
std::string best(double v, int w, int* digits = nullptr, bool keep_zeros = false) {
  if (w <= 0) w = kDefaultWidth;
  if (digits != nullptr) *digits = 0;
  if (v == 0.0) return "0";
  const double a = std::fabs(v);
  if (a >= 1e-4 && a < 1e15) {
    const int int_digits = a >= 1.0 ? static_cast<int>(std::floor(std::log10(a))) + 1 : 0;
    const int lead_zeros = a >= 1.0 ? 0 : -static_cast<int>(std::floor(std::log10(a))) - 1;
    const int sign = v < 0 ? 1 : 0;
    int d = w - sign - (int_digits > 0 ? int_digits : 1) - 1;
    // An integer part that fills the width exactly shows without a point
    // (1055082692 in 10 places, not 1.0551E+09).
    if (d == -1 && int_digits > 0) d = 0;
    d = std::min(d, kMaxDigits - int_digits + lead_zeros);
    for (; d >= 0; --d) {
      std::string s = fixed(v, d);
      const std::string full = s;
      trim_fraction_zeros(s);
      if (static_cast<int>(s.size()) <= w && (a >= 1.0 || d > lead_zeros)) {
        if (digits != nullptr) *digits = significant_digits(full);
        const bool zeros = s.size() < full.size() && (keep_zeros || rounded_to_zeros(v, s));
        return zeros && static_cast<int>(full.size()) <= w ? full : s;
      }
    }
  }
  return exponent_fit(v, w, true);
}

}  // namespace


namespace {

// Named formats: BESTw., w.d, Dw.d, Ew., PVALUEw.d, PERCENTw.d, $w., and
// STARS. (a flag: "***" when set, else blank).
bool named_form(double v, const std::string& name, int width, std::string* out) {
  size_t i = 0;
  std::string word;
  while (i < name.size() && (std::isalpha(static_cast<unsigned char>(name[i])) || name[i] == '$'))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(name[i++])));
  int w = 0, d = -1;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])))
    w = w * 10 + (name[i++] - '0');
  if (i < name.size() && name[i] == '.') {
    ++i;
    if (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) {
      d = 0;
      while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])))
        d = d * 10 + (name[i++] - '0');
    }
  }
  if (w > 64) w = 64;
  if (d > 32) d = 32;
  if (w == 0) w = width > 0 ? width : kDefaultWidth;
  if (word.empty() || word == "F") {
    *out = d < 0 ? best(v, w) : fixed(v, d);
    if (static_cast<int>(out->size()) > w) *out = best(v, w);
  } else if (word == "BEST" || word == "D" || word == "$" || word == "PNAME") {
    *out = best(v, w);
  } else if (word == "E") {
    *out = exponent_fit(v, w, false);
  } else if (word == "PVALUE") {
    const int dd = d < 0 ? 4 : d;
    const double lower = std::pow(10.0, -dd);
    if (v < lower && v >= 0.0) {
      *out = "<" + fixed(lower, dd);
      if (out->size() > 2 && (*out)[1] == '0') out->erase(1, 1);
    } else {
      *out = fixed(v, dd);
    }
  } else if (word == "STARS") {
    *out = v != 0.0 ? "***" : "";
  } else if (word == "PERCENT") {
    *out = fixed(v * 100.0, d < 0 ? 0 : d) + "%";
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string number_text(double value, const Format& format) {
  const char m = missing_kind(value);
  if (m == '.') return ".";
  if (m == '_') return "";
  if (m != 0) return std::string(".") + m;
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
  const int w = format.width > 0 ? format.width : kDefaultWidth;
  std::string s;
  if (!format.name.empty() && named_form(value, format.name, format.width, &s)) return s;
  const int code = format.code;
  if (code >= 0 && code <= 32) {
    s = fixed(value, code);
    // Too wide for the decimals asked: as many of them as fit (-0.250000000
    // in 12 for -0.25 with 10), zeros that end them too.
    if (static_cast<int>(s.size()) > w) s = best(value, w, nullptr, true);
  } else if (code == -99) {
    s = exponent_fit(value, w, false);
  } else if (code < 0 && code >= -32) {
    s = exponent(value, -code);
    if (static_cast<int>(s.size()) > w) s = exponent_fit(value, w, false);
    // An exponent form that rounds away digits a fixed form shows in the
    // same cell gives way to it (1055082692.8 in 12 places, not
    // 1.055083E+09).
    int digits = 0;
    std::string b = best(value, w, &digits);
    if (digits > mantissa_digits(s) && rounded(value, s)) s = std::move(b);
  } else {
    s = best(value, w);
  }
  return s;
}

namespace {

bool best_form(const Format& f) {
  if (!f.name.empty()) {
    std::string word;
    for (char c : f.name) {
      if (!std::isalpha(static_cast<unsigned char>(c))) break;
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return word == "BEST";
  }
  return f.code == 99 || f.code == 98 || f.code > 32 || f.code < -99;
}

int width_of(const Format& f) {
  if (f.width > 0) return f.width;
  int w = 0;
  for (char c : f.name)
    if (std::isdigit(static_cast<unsigned char>(c))) w = w * 10 + (c - '0');
    else if (c == '.') break;
  return w > 0 && w <= 64 ? w : kDefaultWidth;
}

// The width a best format gives its numbers, as number_text reads it.
int best_width(const Format& f) {
  if (!f.name.empty()) {
    size_t i = 0;
    while (i < f.name.size() && std::isalpha(static_cast<unsigned char>(f.name[i]))) ++i;
    int w = 0;
    while (i < f.name.size() && std::isdigit(static_cast<unsigned char>(f.name[i])) && w <= 64)
      w = w * 10 + (f.name[i++] - '0');
    if (w > 0) return std::min(w, 64);
  }
  return f.width > 0 ? f.width : kDefaultWidth;
}

bool all_zero_digits(const std::string& s) {
  return s.find_first_of("123456789") == std::string::npos;
}

}  // namespace

std::vector<std::string> column_texts(const std::vector<double>& values, const Format& format) {
  std::vector<std::string> out(values.size());
  const bool decimals = format.name.empty() && format.code >= 0 && format.code <= 32;
  // Each value's own form under the format: the digits it keeps whatever
  // the other values of the column are.
  for (size_t i = 0; i < values.size(); ++i) out[i] = number_text(values[i], format);
  if (!decimals && !best_form(format)) return out;
  const int w = width_of(format);
  // The common decimals: those asked for, or under a best format those of
  // the most precise of the own fixed forms. A value shown with them keeps
  // at least the digits of its own form, so the column lines up on them.
  // Under decimals asked for, the column grows by at most kAlignDigits
  // characters for a value that does not fit the width with them (the sign
  // of -2.15 with ten decimals in 12), and a value that needs more keeps
  // its own form; under a best format the column may grow for them, as
  // long as a value gains at most kAlignDigits digits over its own form (and
  // shows no more than a double carries). A value that cannot be shown so
  // alone gives up the alignment; no value gives up digits for another's
  // sake.
  std::vector<bool> fixed_form(values.size(), false);
  int d = decimals ? format.code : 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (missing_kind(v) != 0 || !std::isfinite(v)) continue;
    if (!decimals && out[i].find_first_of("Ee") != std::string::npos) continue;
    fixed_form[i] = true;
    const size_t dot = out[i].find('.');
    if (!decimals && dot != std::string::npos) d = std::max(d, static_cast<int>(out[i].size() - dot - 1));
  }
  std::vector<bool> aligned(values.size(), false);
  for (size_t i = 0; i < values.size(); ++i) {
    if (!fixed_form[i]) continue;
    std::string t = fixed(values[i], d);
    if (decimals) {
      if (static_cast<int>(t.size()) <= w + kAlignDigits) out[i] = std::move(t);
      continue;
    }
    // A value that is not zero never shows as one.
    if (values[i] != 0.0 && all_zero_digits(t)) continue;
    // The digits gained: those of the aligned form less its zeros at the
    // end (a round value gains none), over those of its own form with the
    // zeros that end it (a value whose rounding ends in zeros, -0.12940 for
    // -0.1293998, has those digits too, though its form drops them).
    std::string trimmed = t;
    trim_fraction_zeros(trimmed);
    const int sig = significant_digits(trimmed);
    int own = 0;
    best(values[i], best_width(format), &own);
    if (sig <= kMaxDigits && sig <= std::max(own, significant_digits(out[i])) + kAlignDigits) {
      out[i] = std::move(t);
      aligned[i] = true;
    }
  }
  if (!decimals) {
    // A value that kept its own rounded form (44514.5997 where the column
    // has eight decimals) bounds the decimals of the lined-up values with
    // as many integer digits or more: they show no more than it does,
    // beyond their own form's (44516.5800 beneath it, not 44516.58000000).
    auto decimals_of = [](const std::string& s) {
      const size_t dot = s.find('.');
      return dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
    };
    auto integer_digits = [](const std::string& s) {
      const size_t first = s.find_first_of("123456789");
      const size_t dot = std::min(s.find('.'), s.size());
      return first == std::string::npos || first > dot ? 0 : static_cast<int>(dot - first);
    };
    // The fewest decimals of such a value with at most n integer digits.
    constexpr int kMostIntegerDigits = 40;
    std::vector<int> cap(kMostIntegerDigits + 1, d);
    for (size_t j = 0; j < values.size(); ++j)
      if (fixed_form[j] && !aligned[j] && out[j].find('.') != std::string::npos) {
        const int n = std::min(integer_digits(out[j]), kMostIntegerDigits);
        cap[static_cast<size_t>(n)] = std::min(cap[static_cast<size_t>(n)], decimals_of(out[j]));
      }
    for (size_t n = 1; n < cap.size(); ++n) cap[n] = std::min(cap[n], cap[n - 1]);
    for (size_t i = 0; i < values.size(); ++i) {
      if (!aligned[i]) continue;
      const int most = cap[static_cast<size_t>(std::min(integer_digits(out[i]), kMostIntegerDigits))];
      if (most >= d) continue;
      const std::string own = number_text(values[i], format);
      out[i] = fixed(values[i], std::max(most, decimals_of(own)));
    }
  }
  // The exponent forms of a column show the same digits: those of the most
  // precise one, where they fit the width (1.917670E+15 beside
  // 1.274219E+16, not 1.91767E+15).
  const int ew = decimals ? w : best_width(format);
  int mantissa = 0;
  for (size_t i = 0; i < values.size(); ++i)
    if (missing_kind(values[i]) == 0 && std::isfinite(values[i])) mantissa = std::max(mantissa, mantissa_digits(out[i]));
  for (size_t i = 0; mantissa > 1 && i < values.size(); ++i) {
    if (missing_kind(values[i]) != 0 || !std::isfinite(values[i])) continue;
    const int m = mantissa_digits(out[i]);
    if (m == 0 || m >= mantissa) continue;
    std::string t = exponent(values[i], mantissa - 1);
    if (static_cast<int>(t.size()) <= ew) out[i] = std::move(t);
  }
  return out;
}

std::string format_number(double value, const Format& format, int width) {
  std::string s = number_text(value, format);
  if (width > 0 && static_cast<int>(s.size()) < width)
    s.insert(0, static_cast<size_t>(width) - s.size(), ' ');
  return s;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  if (text.empty() || (text[0] != ';' && text[0] != '/' && text.find('\n') == std::string::npos)) {
    lines.push_back(text);
    return lines;
  }
  // A text built with line breaks (the "%n" of a text format) breaks there.
  const bool breaks = text[0] != ';' && text[0] != '/';
  const char sep = breaks ? '\n' : text[0];
  size_t start = breaks ? 0 : 1;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string> wrap_words(const std::string& text, int w) {
  std::vector<std::string> lines;
  std::string word, line;
  auto flush = [&]() {
    if (word.empty()) return;
    if (!line.empty() && static_cast<int>(line.size() + 1 + word.size()) > w) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ') flush();
    else word += c;
  }
  flush();
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> note_lines(const std::string& text, int width) {
  std::vector<std::string> out;
  for (const std::string& line : split_lines(text)) {
    if (width <= 0 || static_cast<int>(line.size()) <= width) {
      out.push_back(line);
      continue;
    }
    const size_t lead = std::min(line.find_first_not_of(' '), line.size());
    const std::string indent = line.substr(0, lead);
    for (const std::string& l : wrap_words(line.substr(lead), width - static_cast<int>(lead))) out.push_back(indent + l);
  }
  return out;
}

}  // namespace qor::host::otb
