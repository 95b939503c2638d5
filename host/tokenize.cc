// Splits statement text into tokens (see tokenize.h). Date, time and datetime
// literals get their values as day counts from 1 January 1960 and seconds.
#include "host/tokenize.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "host/text.h"

namespace qor::host {

namespace {

// The cast matters because the ctype functions are undefined for negative values, which a plain
// char may hold for bytes above 127.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Days from 1 January 1960 to the civil date (proleptic Gregorian).
long days_from_1960(int y, int m, int d) {
  // Counts the year from March, so the leap day comes last and month lengths follow one formula.
  // For 1 January 1960, yy becomes 1959, era 4, yoe 359, doy 306 and doe 131427, which gives
  // -3653.
  auto days_from_civil = [](long yy, int mm, int dd) {
    yy -= mm <= 2;
    // Integer division truncates toward zero; taking 399 off a negative year first makes it round
    // down, so yoe stays within 0 to 399.
    const long era = (yy >= 0 ? yy : yy - 399) / 400;
    const long yoe = yy - era * 400;
    const long doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
  };
  // Both calls carry the same constant offset, so it cancels and 1 January 1960 itself gives 0.
  return days_from_civil(y, m, d) - days_from_civil(1960, 1, 1);
}

// "ddMONyyyy" or "ddMONyy": day count, or false.
bool parse_date(std::string_view s, double* value, size_t* used) {
  static const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  size_t i = 0;
  int day = 0;
  while (i < s.size() && digit(s[i]) && i < 2) day = day * 10 + (s[i++] - '0');
  // Needs at least one day digit and three more characters for the month name.
  if (i == 0 || i + 3 > s.size()) return false;
  const std::string mon = ascii_upper(s.substr(i, 3));
  int month = 0;
  for (int k = 0; k < 12; ++k)
    if (mon == kMonths[k]) month = k + 1;
  if (month == 0) return false;
  i += 3;
  size_t j = i;
  int year = 0;
  while (j < s.size() && digit(s[j]) && j - i < 4) year = year * 10 + (s[j++] - '0');
  // Two-digit years fall in 1920 to 2019: 19 becomes 2019 and 20 becomes 1920. Any digit count
  // other than two or four is refused.
  if (j - i == 2) year += year < 20 ? 2000 : 1900;
  else if (j - i != 4) return false;
  if (day < 1 || day > 31) return false;
  *value = static_cast<double>(days_from_1960(year, month, day));
  *used = j;
  return true;
}

// "hh:mm[:ss[.fff]]": seconds, or false.
bool parse_time(std::string_view s, double* value) {
  // Parts that are not written stay 0, so "9:30" gives 9 * 3600 + 30 * 60 = 34200.
  double parts[3] = {0, 0, 0};
  int n = 0;
  size_t i = 0;
  while (n < 3 && i < s.size()) {
    // A point is accepted only in the third part, the seconds.
    size_t j = i;
    while (j < s.size() && (digit(s[j]) || (n == 2 && s[j] == '.'))) ++j;
    if (j == i) return false;
    parts[n++] = std::strtod(std::string(s.substr(i, j - i)).c_str(), nullptr);
    i = j;
    if (i < s.size()) {
      if (s[i] != ':') return false;
      ++i;
    }
  }
  // Hours alone are not a time, and text left after the third part, as in "1:2:3:4", fails here.
  if (n < 2 || i != s.size()) return false;
  *value = parts[0] * 3600 + parts[1] * 60 + parts[2];
  return true;
}

}  // namespace

const char* token_kind_name(int kind) {
  static const char* kNames[] = {"PUNCT", "ENDJB", "NAMEX", "QS", "INT", "NBR", "COMPOUND",
                                 "FMT", "DATE", "TIME", "DATETIME", "MISSING"};
  // The end marker's kind is 99, outside the table, so it is tested before the index. The table's
  // order must follow TokenKind.
  if (kind == kTokEnd) return "$$$";
  if (kind >= 0 && kind <= kTokMissing) return kNames[kind];
  return "?";
}

std::vector<Token> tokenize(std::string_view text, int first_line,
                            std::vector<TokenizeError>* errors) {
  std::vector<Token> out;
  out.reserve(text.size() / 4 + 1);
  size_t i = 0;
  int line = first_line;
  size_t line_start = 0;
  bool at_stmt_start = true;
  auto column = [&](size_t pos) { return static_cast<int>(pos - line_start) + 1; };
  // The only place where i moves, so line ends inside quoted texts and comments are counted as
  // well.
  auto advance = [&](size_t to) {
    for (; i < to && i < text.size(); ++i)
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
  };
  auto report = [&](int l, int c, const char* what) {
    if (errors != nullptr) errors->push_back({l, c, what});
  };
  while (true) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) advance(i + 1);
    if (i >= text.size()) break;
    const char c = text[i];
    const size_t start = i;
    Token t;
    // Taken before the token is consumed, so a text running over several lines is reported where
    // it begins.
    t.line = line;
    t.column = column(i);
    // Comments.
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) {
        report(t.line, t.column, "comment");
        advance(text.size());
        break;
      }
      advance(end + 2);
      continue;
    }
    // Elsewhere a '*' is an operator. Skipping the comment leaves at_stmt_start true, so several
    // such comments may follow one another.
    if (c == '*' && at_stmt_start) {
      const size_t end = text.find(';', i);
      advance(end == std::string_view::npos ? text.size() : end + 1);
      continue;
    }
    t.stmt_start = at_stmt_start;
    if (c == '\'' || c == '"') {
      std::string value;
      size_t j = i + 1;
      bool closed = false;
      while (j < text.size()) {
        if (text[j] == c) {
          // A doubled quote stands for one: 'it''s' gives the text it's.
          if (j + 1 < text.size() && text[j + 1] == c) {
            value += c;
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        value += text[j++];
      }
      if (!closed) report(t.line, t.column, "quote");
      t.kind = kTokString;
      // Literal suffixes: d (date), t (time), dt (datetime).
      std::string suffix;
      // k reads ahead over the suffix while j stays behind the closing quote. j takes the suffix
      // in only when the literal is valid; otherwise the token stays a string and the letters are
      // read next as a name.
      size_t k = j;
      while (k < text.size() && name_char(text[k])) suffix += text[k++];
      const std::string up = ascii_upper(suffix);
      double v = 0;
      size_t used = 0;
      if (up == "D" && parse_date(value, &v, &used) && used == value.size()) {
        t.kind = kTokDate;
        t.number = v;
        j = k;
      } else if (up == "T" && parse_time(value, &v)) {
        t.kind = kTokTime;
        t.number = v;
        j = k;
      } else if (up == "DT" && parse_date(value, &v, &used) && used < value.size() &&
                 value[used] == ':') {
        double secs = 0;
        if (parse_time(std::string_view(value).substr(used + 1), &secs)) {
          t.kind = kTokDateTime;
          // '02JAN1960:00:01:00'dt gives 1 * 86400 + 60 = 86460.
          t.number = v * 86400 + secs;
          j = k;
        }
      }
      t.text = value;
      t.raw = std::string(text.substr(start, j - start));
      advance(j);
    } else if (digit(c) || (c == '.' && i + 1 < text.size() && digit(text[i + 1]))) {
      size_t j = i;
      bool real = false;
      while (j < text.size() && digit(text[j])) ++j;
      if (j < text.size() && text[j] == '.') {
        real = true;
        ++j;
        while (j < text.size() && digit(text[j])) ++j;
      }
      if (j < text.size() && (text[j] == 'E' || text[j] == 'e')) {
        // The exponent is taken only when a digit follows, so "2e" gives the integer 2 and then
        // the name e.
        size_t k = j + 1;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < text.size() && digit(text[k])) {
          real = true;
          j = k;
          while (j < text.size() && digit(text[j])) ++j;
        }
      }
      t.raw = std::string(text.substr(i, j - i));
      t.text = t.raw;
      t.kind = real ? kTokNumber : kTokInt;
      t.number = std::strtod(t.raw.c_str(), nullptr);
      advance(j);
    } else if (c == '.' && (i + 1 >= text.size() || !name_char(text[i + 1]) ||
                            ((name_start(text[i + 1])) &&
                             (i + 2 >= text.size() || !name_char(text[i + 2]))))) {
      // Missing values: "." alone, "._", ".A" to ".Z".
      size_t j = i + 1;
      // The value of a missing token is its character code: 46 for "." alone, 65 for ".a" as for
      // ".A".
      char code = '.';
      if (j < text.size() && name_start(text[j])) code = static_cast<char>(std::toupper(text[j++]));
      t.kind = kTokMissing;
      t.raw = std::string(text.substr(i, j - i));
      t.text = ascii_upper(t.raw);
      t.number = static_cast<unsigned char>(code);
      advance(j);
    } else if (name_start(c) || (c == '$' && i + 1 < text.size() && name_start(text[i + 1]))) {
      size_t j = i + (c == '$' ? 1 : 0);
      while (j < text.size() && name_char(text[j])) ++j;
      // A letter or underscore after the point makes a compound name; otherwise the point belongs
      // to a format, as in "DATE9." or "F8.2".
      if (c != '$' && j + 1 < text.size() && text[j] == '.' && name_start(text[j + 1])) {
        // Names joined by points: a two-level data-set name (WORK.A), a
        // program's derivative name (DER.A, DER.A.B).
        size_t k = j;
        while (k + 1 < text.size() && text[k] == '.' && name_start(text[k + 1])) {
          ++k;
          while (k < text.size() && name_char(text[k])) ++k;
        }
        t.kind = kTokCompound;
        j = k;
      } else if (j < text.size() && text[j] == '.') {
        // A format: name, optional width digits, point, optional decimals.
        ++j;
        while (j < text.size() && digit(text[j])) ++j;
        t.kind = kTokFormat;
      } else {
        t.kind = c == '$' ? kTokPunct : kTokName;
      }
      // The name scanned after the '$' is dropped from this token and read again on the next turn.
      if (t.kind == kTokPunct) j = i + 1;  // a lone '$' stays punctuation
      t.raw = std::string(text.substr(i, j - i));
      t.text = ascii_upper(t.raw);
      advance(j);
    } else {
      size_t j = i + 1;
      // Only "--" is joined; other operators come one character at a time, so "<=" gives two
      // tokens.
      if (c == '-' && j < text.size() && text[j] == '-') ++j;
      t.kind = kTokPunct;
      t.raw = std::string(text.substr(i, j - i));
      t.text = t.raw;
      advance(j);
    }
    // The kind is tested too, so a quoted ";" does not start a new statement.
    at_stmt_start = t.kind == kTokPunct && t.text == ";";
    out.push_back(std::move(t));
  }
  Token end;
  end.kind = kTokEnd;
  end.text = "$$$";
  end.raw = "";
  end.line = line;
  end.column = column(i);
  // True when nothing but blanks or comments followed the last semicolon, or when the text held no
  // token.
  end.stmt_start = at_stmt_start;
  out.push_back(end);
  return out;
}

}  // namespace qor::host
