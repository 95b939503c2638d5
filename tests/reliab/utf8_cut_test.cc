// Cutting text to a byte length without splitting a UTF-8 character, and
// the statement excerpts of messages built on it.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "host/program.h"
#include "host/text.h"

namespace {

TEST(utf8_cut, CutsOnCharacterBoundaries) {
  struct Case {
    const char* what;
    std::string text;
    size_t max;
    size_t want;
  } cases[] = {
      {"shorter than the limit", "abc", 5, 3},
      {"ASCII", "abcdef", 4, 4},
      {"at the end of a two-byte character", "ab\xC3\xA9z", 4, 4},
      {"inside a two-byte character", "abc\xC3\xA9", 4, 3},
      {"inside a three-byte character", "a\xE2\x82\xAC", 3, 1},
      {"after the first byte of a three-byte character", "a\xE2\x82\xAC", 2, 1},
      {"inside a four-byte character", "\xF0\x9F\x98\x80!", 3, 0},
      {"a whole four-byte character", "\xF0\x9F\x98\x80!", 4, 4},
      {"stray continuation bytes count as characters", "a\x80\x80\x80\x80", 3, 3},
      {"an invalid lead byte counts as a character", "a\xFF\x80\x80", 2, 2},
      {"a zero limit", "\xC3\xA9", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qor::host::utf8_cut(c.text, c.max), c.want);
  }
}

TEST(utf8_cut, StatementExcerpts) {
  EXPECT_EQ(qor::host::statement_excerpt("  @x = 1 \n"), "@x = 1");
  EXPECT_EQ(qor::host::statement_excerpt(" \t\n"), "");
  // 39 ASCII bytes and a two-byte character: the character does not fit.
  const std::string long_text = std::string(39, 'a') + "\xC3\xA9" + "bbbb";
  EXPECT_EQ(qor::host::statement_excerpt(long_text), std::string(39, 'a') + "...");
}

}  // namespace
