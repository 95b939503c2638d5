// A line diff of two listings for test failures: the lines only the
// expected text has are marked "-", those only the actual text has "+",
// with two lines of context around each change, so a failing golden
// comparison shows what moved rather than two whole listings; and the
// pages of a listing.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace qor::test {

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The pages of a listing: the texts between its form-feed lines.
inline std::vector<std::string> ListingPages(const std::string& listing) {
  std::vector<std::string> pages(1);
  for (const std::string& line : SplitLines(listing)) {
    if (line == "\f")
      pages.emplace_back();
    else
      pages.back() += line + "\n";
  }
  return pages;
}

// Empty when the texts are equal.
inline std::string ListingDiff(const std::string& expected, const std::string& actual) {
  if (expected == actual) return "";
  const std::vector<std::string> a = SplitLines(expected), b = SplitLines(actual);
  const size_t n = a.size(), m = b.size();
  // Longest common subsequence table, from the ends.
  std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  struct Line {
    char mark;
    std::string text;
  };
  std::vector<Line> script;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      script.push_back({' ', a[i++]});
      ++j;
    } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
      script.push_back({'+', b[j++]});
    } else {
      script.push_back({'-', a[i++]});
    }
  }
  // The changed lines with two lines of context each; "..." over a gap.
  std::vector<bool> shown(script.size(), false);
  for (size_t k = 0; k < script.size(); ++k)
    if (script[k].mark != ' ')
      for (size_t c = k >= 2 ? k - 2 : 0; c < std::min(script.size(), k + 3); ++c) shown[c] = true;
  std::ostringstream out;
  out << "listing differs from the golden (- golden, + actual):\n";
  for (size_t k = 0; k < script.size(); ++k) {
    if (!shown[k]) continue;
    if (k > 0 && !shown[k - 1]) out << "  ...\n";
    out << script[k].mark << " " << script[k].text << "\n";
  }
  if (expected.size() != actual.size() && a == b) out << "(the texts differ in line ends only)\n";
  return out.str();
}

}  // namespace qor::test
