// Value formats and the host's print-field and name services (see
// formats.h). The services keep no state.
#include "host/formats.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/missing.h"
#include "host/dataset.h"
#include "host/directory.h"
#include "frame/dsserv.h"
#include "host/hostcore.h"
#include "host/text.h"

namespace qor::host {

namespace {

std::string pad_left(std::string s, int width) {
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), ' ');
  return s;
}

// "1.5E+05" -> "1.5E5", "2E-07" -> "2E-7".
std::string tidy_exponent(std::string s) {
  const auto e = s.find('E');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = false;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    neg = exp[0] == '-';
    exp.erase(0, 1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  if (mant.find('.') != std::string::npos) {
    while (mant.back() == '0') mant.pop_back();
    if (mant.back() == '.') mant.pop_back();
  }
  return mant + "E" + (neg ? "-" : "") + exp;
}

// Digits printed with kGuard more places than wanted show whether v lies
// below, on or above the half between the two nearest results: a double
// that is not exactly on it differs from it by at least its own unit in
// the last place, which shows within 18 further places of the last one
// wanted, so rounding the longer text by its first dropped digit rounds v
// itself, and exact halves away from zero (printf rounds them to even:
// 0.125 in 8.2 prints 0.12 there and 0.13 here).
constexpr int kGuard = 25;

// Rounds the digit text s (sign, digits, point, digits) at the digit
// before index cut, by the digit at cut, and drops the digits from cut on
// (the point too when none follow it).
std::string round_digits(std::string s, size_t cut) {
  const bool up = cut < s.size() && s[cut] >= '5';
  s.resize(cut);
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (!up) return s;
  size_t k = s.size();
  while (k > 0) {
    --k;
    if (s[k] == '.') continue;
    if (s[k] == '-') {
      ++k;
      break;
    }
    if (s[k] != '9') {
      ++s[k];
      return s;
    }
    s[k] = '0';
    if (k == 0) break;
  }
  s.insert(k, 1, '1');  // 9.99 -> 10.00
  return s;
}

std::string fixed_text(double v, int decimals) {
  char buf[480];
  if (!std::isfinite(v)) {
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.*f", decimals + kGuard, v);
  std::string s = buf;
  s = round_digits(std::move(s), s.find('.') + 1 + static_cast<size_t>(decimals));
  // No negative zero in print.
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

// v rounded to p significant digits (p at most 15, so that printing the
// result with p digits gives exactly those digits back).
double round_significant(double v, int p) {
  if (!std::isfinite(v) || v == 0 || p < 1 || p > 15) return v;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%.*E", p - 1 + kGuard, v);
  const std::string s = buf;
  const size_t e = s.find('E');
  const size_t point = s.find('.');
  const std::string m = round_digits(s.substr(0, e), point + static_cast<size_t>(p));
  return std::strtod((m + s.substr(e)).c_str(), nullptr);
}

std::string exponent_text(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*E", std::max(0, decimals), round_significant(v, std::max(0, decimals) + 1));
  return tidy_exponent(buf);
}

}  // namespace

std::string best_text(double v, int width) {
  if (width < 1) return "";
  if (v == 0) return "0";
  if (!std::isfinite(v)) return "";
  // Whole numbers that fit print without a point (their digits exactly, as
  // "%.0f" prints them, without its cost: every numeric CLASS value of every
  // observation a procedure reads comes here).
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    if (static_cast<int>(r.ptr - buf) <= width) return std::string(buf, r.ptr);
  }
  // Most significant digits first; a leading "0" before the point goes
  // only when no form with it fits.
  for (int drop_zero = 0; drop_zero < 2; ++drop_zero) {
    for (int p = std::min(width, 15); p >= 1; --p) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*G", p, round_significant(v, p));
      std::string s = tidy_exponent(buf);
      if (drop_zero && s.rfind("0.", 0) == 0) s.erase(0, 1);
      if (drop_zero && s.rfind("-0.", 0) == 0) s.erase(1, 1);
      if (static_cast<int>(s.size()) <= width) return s;
    }
  }
  return "";
}

FormatSpec parse_format(std::string_view text, bool character) {
  FormatSpec spec;
  std::string t = ascii_upper(text);
  if (character) {
    spec.kind = FormatSpec::kChar;
    spec.width = 0;
    if (t.empty() || t[0] != '$') return spec;
    size_t i = 1;
    if (t.compare(1, 4, "CHAR") == 0) i = 5;
    int w = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) w = w * 10 + (t[i++] - '0');
    spec.width = std::min(w, 32767);
    return spec;
  }
  size_t i = 0;
  std::string name;
  while (i < t.size() && std::isalpha(static_cast<unsigned char>(t[i]))) name += t[i++];
  int w = 0, d = 0;
  bool has_w = false;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
    w = std::min(w * 10 + (t[i++] - '0'), 10000);
    has_w = true;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) d = std::min(d * 10 + (t[i++] - '0'), 1000);
  }
  if ((name.empty() || name == "F") && has_w && w >= 1) {
    spec.kind = FormatSpec::kFixed;
    spec.width = std::min(w, 32);
    spec.decimals = std::min(d, 31);
    return spec;
  }
  spec.kind = FormatSpec::kBest;
  spec.width = (name == "BEST" && has_w && w >= 1) ? std::min(w, 32) : 12;
  return spec;
}

std::string format_number_unpadded(double v, const FormatSpec& spec) {
  const int w = std::max(1, spec.width);
  if (const char which = missing_kind(v)) return std::string(1, which);
  if (spec.kind == FormatSpec::kFixed) {
    std::string s = fixed_text(v, spec.decimals);
    if (static_cast<int>(s.size()) <= w) return s;
  }
  std::string s = best_text(v, w);
  if (s.empty()) return std::string(w, '*');
  return s;
}

std::string format_number(double v, const FormatSpec& spec) {
  return pad_left(format_number_unpadded(v, spec), std::max(1, spec.width));
}

std::string format_text(std::string_view value, const FormatSpec& spec) {
  if (spec.width <= 0) return std::string(value);
  std::string s(value.substr(0, std::min<size_t>(value.size(), spec.width)));
  s.resize(spec.width, ' ');
  return s;
}

int format_width(const Variable& v) {
  const bool chr = v.type == VarType::kChar;
  const FormatSpec spec = parse_format(v.format, chr);
  if (chr) return spec.width > 0 ? spec.width : v.length;
  return spec.width;
}

std::string format_cell(const DataSet& ds, size_t obs, size_t var) {
  const Variable& v = ds.var(var);
  const bool chr = v.type == VarType::kChar;
  const FormatSpec spec = parse_format(v.format, chr);
  if (chr) return format_text(ds.chr(obs, var), spec);
  return format_number(ds.num(obs, var), spec);
}

namespace svc {

namespace {

// Text of a number for a print-field code: 99 and 98 best fit, 0..31 that
// many decimals, a negative code exponent form with -code decimals (-99:
// the shortest exponent form).
std::string code_text(double v, int width, int code) {
  if (const char which = missing_kind(v)) return std::string(1, which);
  if (code >= 0 && code <= 31) {
    std::string s = fixed_text(v, code);
    if (static_cast<int>(s.size()) <= width) return s;
    return best_text(v, width);
  }
  if (code < 0) {
    if (code == -99) {
      for (int d = std::max(0, width); d >= 0; --d) {
        std::string s = exponent_text(v, d);
        if (static_cast<int>(s.size()) <= width) return s;
      }
      return "";
    }
    std::string s = exponent_text(v, -code);
    if (static_cast<int>(s.size()) <= width) return s;
    return best_text(v, width);
  }
  return best_text(v, width);
}

void place(const std::string& text, char* dest, int width, bool left) {
  if (width <= 0) return;
  std::string s = text.empty() ? std::string(width, '*') : text;
  if (static_cast<int>(s.size()) > width) s = std::string(width, '*');
  if (left) {
    s.resize(width, ' ');
  } else {
    s = pad_left(s, width);
  }
  std::memcpy(dest, s.data(), width);
}

}  // namespace

int zfmt(void* request) {
  auto* rq = static_cast<ZfmtRequest*>(request);
  if (!rq || !rq->value || !rq->dest || rq->width <= 0) return static_cast<int>(kDsBadHandle);
  double v;
  std::memcpy(&v, rq->value, sizeof v);
  const int width = std::min(rq->width, rq->dest_width > 0 ? rq->dest_width : rq->width);
  place(code_text(v, width, rq->code), rq->dest, width, false);
  return 0;
}

int zpfmt(double value, int width) {
  if (width <= 0) return 0;
  if (qor_is_missing(value) || value == 0 || !std::isfinite(value)) return 0;
  const double a = std::fabs(value);
  const int int_digits = a < 1 ? 1 : static_cast<int>(std::floor(std::log10(a))) + 1;
  int room = width - int_digits - (value < 0 ? 1 : 0) - 1;  // one for the point
  if (int_digits + (value < 0 ? 1 : 0) > width) return 99;       // only a best or exponent form fits
  // A value too small to show a digit with the decimals that fit (1E-16
  // in 10 places, 0.00000000) is shown in a best form too.
  room = std::max(0, room);
  if (a < 0.5 * std::pow(10.0, -room)) return 99;
  return room;
}

int xpfs(double value, int width, int code, char* field) {
  if (!field || width == 0) return 0;
  const bool left = width < 0;
  const int w = std::abs(width);
  place(code_text(value, w, code), field, w, left);
  return w;
}

int zfmtv(const double* values, int n, int kind, int max_width, int* width, int* decimals) {
  double largest = 0;
  bool fraction = false;
  for (int i = 0; i < n; ++i) {
    if (qor_is_missing(values[i]) || !std::isfinite(values[i])) continue;
    largest = std::max(largest, std::fabs(values[i]));
    if (values[i] != std::floor(values[i])) fraction = true;
  }
  const int w = std::max(max_width, 1);
  int d = fraction ? zpfmt(largest, w) : 0;
  if (d == 99 || d > kind + 3) d = std::min(d == 99 ? 0 : d, std::max(0, kind + 3));
  const int int_digits = largest < 1 ? 1 : static_cast<int>(std::floor(std::log10(largest))) + 1;
  const int need = int_digits + 1 + (d > 0 ? d + 1 : 0);
  if (width) *width = std::max(*width, std::min(need, w));
  if (decimals) *decimals = std::max(*decimals, d);
  return 0;
}

int znamfix(int reserved, const char* prefix, int prefix_length, int number, int reserved2, char* slot,
            int field_length) {
  if (!slot || field_length <= 0) return 0;
  if (prefix_length < 0) prefix_length = prefix ? static_cast<int>(std::strlen(prefix)) : 0;
  std::string p(prefix ? prefix : "", prefix ? prefix_length : 0);
  while (!p.empty() && (p.back() == ' ' || p.back() == '\0')) p.pop_back();
  const std::string digits = std::to_string(number);
  // A made name keeps to the host's rule on names (8 under VALIDVARNAME=V6).
  const int room = std::min(field_length, static_cast<int>(longest_variable_name()));
  if (static_cast<int>(p.size() + digits.size()) > room)
    p.resize(std::max(0, room - static_cast<int>(digits.size())));
  std::string name = p + digits;
  if (static_cast<int>(name.size()) > room) name = name.substr(name.size() - room);
  std::memset(slot, ' ', field_length);
  std::memcpy(slot, name.data(), name.size());
  return static_cast<int>(name.size());
}

int znamchk(const char* name, int length, int kind) {
  if (!name || length < 0) return 1;
  std::string_view s(name, static_cast<size_t>(length));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return name_fits(s, kind == 1 ? NameKind::kDataSet : NameKind::kVariable) ? 0 : 1;
}

int znamver(const char* name, int length) {
  if (!name || length < 0) return 1;
  std::string_view s(name, length);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  if (s.empty()) return 1;
  if (s.size() > 32) return 2;
  if (!(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return 1;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return 1;
  return 0;
}

int zname(char* name, int length) {
  if (!name || length <= 0) return 0;
  int n = length;
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\0')) --n;
  n = std::min(n, 32);
  for (int i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!(std::isalnum(c) || c == '_')) name[i] = '_';
  }
  if (n == 0) {
    name[0] = '_';
    n = 1;
  } else if (std::isdigit(static_cast<unsigned char>(name[0]))) {
    if (n < std::min(length, 32)) {
      std::memmove(name + 1, name, n);
      ++n;
    } else {
      std::memmove(name + 1, name, n - 1);
    }
    name[0] = '_';
  }
  for (int i = n; i < length; ++i) name[i] = ' ';
  return n;
}

}  // namespace svc

}  // namespace qor::host
