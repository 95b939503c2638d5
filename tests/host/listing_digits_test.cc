// No number of the listing loses a digit its cell can hold. For every column
// the procedures' table templates (host/templates/*.tpl) give a number
// format, three kinds of value are listed through the template and the
// listing renderer, alone and together in one column: one that fills its
// cell, one far from 0 (both ways), and one that rounds to trailing zeros.
// Each text must read back as the value to its last digit and show as many
// significant digits as the most precise fixed or exponent form that fits
// the width (a format with decimals asked shows exactly those when they
// fit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/otb_model.h"
#include "host/otb_templates.h"

namespace {

namespace fs = std::filesystem;
using namespace qor::host::otb;

struct Entry {
  std::string file, pattern, column, format;
  char kind = 0;  // 'B' best, 'F' w.d, 'P' p-value, 'E' exponent
  int width = 0, decimals = 0;
};

// The template entries that give a column a number format.
std::vector<Entry> numeric_entries() {
  std::vector<Entry> out;
  const std::regex best(R"(BEST(\d*)\.)"), fixed(R"(F?(\d+)\.(\d*))"), pvalue(R"(PVALUE(\d+)\.(\d+))"),
      exponent(R"(E(\d+)\.)");
  for (const auto& f : fs::directory_iterator(fs::path(QOR_SOURCE_DIR) / "host" / "templates")) {
    if (f.path().extension() != ".tpl") continue;
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      Entry e;
      e.file = f.path().filename().string();
      if (!(words >> e.pattern >> e.column >> e.format) || e.pattern[0] == '#' || e.column[0] == '$' ||
          e.column[0] == '^')
        continue;
      std::smatch m;
      if (std::regex_match(e.format, m, best)) {
        e.kind = 'B';
        e.width = m[1].length() > 0 ? std::stoi(m[1]) : 12;
      } else if (std::regex_match(e.format, m, pvalue)) {
        e.kind = 'P';
        e.width = std::stoi(m[1]);
        e.decimals = std::stoi(m[2]);
      } else if (std::regex_match(e.format, m, exponent)) {
        e.kind = 'E';
        e.width = std::stoi(m[1]);
      } else if (std::regex_match(e.format, m, fixed)) {
        e.kind = 'F';
        e.width = std::stoi(m[1]);
        e.decimals = m[2].length() > 0 ? std::stoi(m[2]) : 0;
      } else {
        continue;
      }
      out.push_back(e);
    }
  }
  return out;
}

// Significant digits of a number's text: from its first nonzero digit to
// its last digit (of the mantissa in an exponent form), zeros included.
int significant(const std::string& s) {
  const size_t end = std::min(s.find_first_of("Ee"), s.size());
  const size_t first = s.find_first_of("123456789");
  if (first == std::string::npos || first >= end) return 0;
  int n = 0;
  for (size_t k = first; k < end; ++k) n += std::isdigit(static_cast<unsigned char>(s[k])) ? 1 : 0;
  return n;
}

// The most significant digits a fixed or exponent form of v shows in w
// characters (at most 15: a double's digits beyond are noise).
int most_digits(double v, int w) {
  int most = 0;
  char buf[96];
  for (int d = 0; d <= 24; ++d) {
    std::snprintf(buf, sizeof buf, "%.*f", d, v);
    if (static_cast<int>(std::strlen(buf)) <= w) most = std::max(most, significant(buf));
    std::snprintf(buf, sizeof buf, "%.*E", d, v);
    if (static_cast<int>(std::strlen(buf)) <= w) most = std::max(most, significant(buf));
  }
  return std::min(most, 15);
}

// The values of a format: filling the cell, far from 0, rounding to zeros.
std::vector<double> values_for(const Entry& e) {
  if (e.kind == 'P') return {0.123456789, 1e-20, 0.500000000075};
  std::vector<double> v;
  const int whole = e.kind == 'F' ? e.width - e.decimals - 1 : e.width;  // integer digits the cell holds
  if (whole >= 1) v.push_back(1.2345678901234567 * std::pow(10.0, whole - 1));
  if (whole >= 2) v.push_back(-1.2345678901234567 * std::pow(10.0, whole - 2));
  v.insert(v.end(), {9.876543210987654e20, -9.876543210987654e-20, 6.0000480001389e12, 2.500000000075});
  return v;
}

// What is wrong with text t for v under the entry's format ("" when
// nothing).
std::string fault(const Entry& e, double v, const std::string& t) {
  char buf[96];
  if (e.kind == 'P') {
    if (v < std::pow(10.0, -e.decimals)) return t.rfind("<", 0) == 0 ? "" : "not shown as below the least p-value";
    std::snprintf(buf, sizeof buf, "%.*f", e.decimals, v);
    return t == buf ? "" : std::string("not ") + buf;
  }
  if (e.kind == 'F') {
    std::snprintf(buf, sizeof buf, "%.*f", e.decimals, v);
    std::string want = buf;
    if (want[0] == '-' && want.find_first_of("123456789") == std::string::npos) want.erase(0, 1);  // no "-0.00"
    if (static_cast<int>(want.size()) <= e.width) return t == want ? "" : "not " + want;
  }
  char* end = nullptr;
  const double back = std::strtod(t.c_str(), &end);
  if (t.empty() || *end != '\0') return "not a number";
  const int shown = significant(t);
  const int most = most_digits(v, e.width);
  if (shown < most) return std::to_string(shown) + " digits where " + std::to_string(most) + " fit";
  const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(v))) - shown + 1);
  if (std::fabs(back - v) > 0.5 * unit * (1 + 1e-9)) return "does not round the value";
  return "";
}

// The texts of the values in the listing of a one-column table of the
// entry's procedure and table, named rK in a first column.
std::vector<std::string> listed(const Entry& e, const std::vector<double>& values) {
  Table t;
  t.kind = "data";
  const std::string pattern = e.pattern;
  const size_t dot = pattern.find('.');
  const std::string table = pattern.substr(dot + 1) == "*" ? "Probe" : pattern.substr(dot + 1);
  t.name = table;
  t.path = "stat." + pattern.substr(0, dot) + "." + table;
  Column name, number;
  name.name = "Case";
  name.label = "Case";
  name.kind = ColumnKind::kChar;
  if (e.column == "*") {
    number.name = "x1";
  } else if (e.column[0] == '@') {
    number.name = "v";
    number.path = e.column.substr(1);
  } else {
    number.name = e.column;
  }
  number.label = "Value";
  t.columns = {name, number};
  for (size_t k = 0; k < values.size(); ++k) {
    Cell c, x;
    c.value = Value::of_text("r" + std::to_string(k));
    x.value = Value::of_double(values[k]);
    t.rows.push_back({c, x});
  }
  apply_template(&t);
  EXPECT_EQ(t.columns[1].format.name, e.format) << e.file << " " << e.pattern << " " << e.column;
  std::vector<std::string> out(values.size());
  for (const std::string& line : render_body(t, 200)) {
    std::istringstream words(line);
    std::string key, text;
    if (!(words >> key >> text) || key[0] != 'r') continue;
    const size_t k = static_cast<size_t>(std::stoi(key.substr(1)));
    if (k < out.size()) out[k] = text;
  }
  return out;
}

TEST(ListingDigits, EveryTemplateNumberColumnKeepsTheDigitsItsCellHolds) {
  const std::vector<Entry> entries = numeric_entries();
  ASSERT_FALSE(entries.empty());
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.file + ": " + e.pattern + " " + e.column + " " + e.format);
    const std::vector<double> values = values_for(e);
    // Each value alone, then all of them in one column.
    for (size_t k = 0; k < values.size(); ++k) {
      const std::string t = listed(e, {values[k]})[0];
      EXPECT_EQ(fault(e, values[k], t), "") << values[k] << " listed as " << t;
    }
    const std::vector<std::string> together = listed(e, values);
    for (size_t k = 0; k < values.size(); ++k)
      EXPECT_EQ(fault(e, values[k], together[k]), "") << values[k] << " listed in a column as " << together[k];
  }
}

}  // namespace
