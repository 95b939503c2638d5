// Formats and the name services. Expected texts are worked by hand: BEST
// keeps as many significant digits as the width allows, w.d rounds halves
// away from zero and falls back to BEST when too wide, missing values print
// their letter.
#include <cmath>
#include <cstring>

#include "frame/services.h"
#include "frame/dsserv.h"
#include "host/formats.h"
#include "tests/lib/test_host.h"

namespace {

using qor::host::format_number;
using qor::host::format_text;
using qor::host::parse_format;

// Compares formatted numbers, text and generated names with literal results, blanks included, so a
// change in padding or justification fails as surely as a wrong digit. The fixture adds nothing to
// HostTest, and the tests share no state; longer case lists are tables whose loops trace the row
// that failed.
class formats : public qor::test::HostTest {};

// An empty format gives a 12-column field, for numbers and missing values alike. Rounding works on
// the stored double: 2.675 is held slightly below its decimal text and gives 2.67, while 0.125 is
// held exactly, a true half, and gives 0.13.
TEST_F(formats, NumbersInEachFormat) {
  const double dot = qor::host::HostCore::missing_value('.');
  const double A = qor::host::HostCore::missing_value('A');
  struct Case {
    double value;
    const char* format;
    const char* text;
  } const cases[] = {
      {3, "", "           3"},
      {1.0 / 3, "BEST12.", "0.3333333333"},
      {-2.0 / 3, "best6.", "-0.667"},
      {1e20, "BEST8.", "    1E20"},
      {1.5e-7, "BEST8.", "  1.5E-7"},
      {123456789012.0, "BEST8.", "1.235E11"},
      {3.14159, "8.2", "    3.14"},
      {0.125, "F6.2", "  0.13"},
      {-0.001, "6.2", "  0.00"},
      {12345678, "4.1", " 1E7"},
      {dot, "8.2", "       ."},
      {A, "", "           A"},
      // The exact value rounded, halves away from zero
      // (tests/reference/host_format_rounding.R).
      {2.675, "8.2", "    2.67"},
      {1.005, "8.2", "    1.00"},
      {0.285, "5.2", " 0.28"},
      {99.995, "8.2", "  100.00"},
      {-0.125, "6.2", " -0.13"},
      {-2.5, "3.0", " -3"},
      {9.995, "5.2", " 9.99"},
      {0.995, "5.2", " 0.99"},
      {-0.125, "BEST5.", "-0.13"},
      {0.125, "BEST4.", "0.13"},
      {0.0625, "BEST5.", "0.063"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " -> " + c.text);
    EXPECT_EQ(format_number(c.value, parse_format(c.format, false)), c.text);
  }
  // A width shorter than the text cuts it, a longer one pads with blanks on the right, and no
  // format leaves the length alone.
  EXPECT_EQ(format_text("abcdef", parse_format("$3.", true)), "abc");
  EXPECT_EQ(format_text("ab", parse_format("$CHAR4.", true)), "ab  ");
  EXPECT_EQ(format_text("ab", parse_format("", true)), "ab");
}

TEST_F(formats, PrintFieldServices) {
  char field[8];
  struct Case {
    double value;
    int width, code;
    const char* text;
  } const cases[] = {
      {2.5, 6, 99, "   2.5"},
      {2.5, -6, 99, "2.5   "},
      {2.5, 6, 3, " 2.500"},
      {12345.0, 6, -1, " 1.2E4"},
      {0.00001234, 6, -99, "1.2E-5"},
      {1.25, 6, -1, " 1.3E0"},  // an exact half, away from zero
      {INFINITY, 6, 2, "   inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Cleared so that text left by the previous row cannot satisfy this comparison. A negative
    // width left-justifies, hence the absolute value for the length.
    std::memset(field, 0, sizeof field);
    EXPECT_EQ(xpfs(c.value, c.width, c.code, field), std::abs(c.width));
    EXPECT_EQ(std::string(field, std::abs(c.width)), c.text);
  }
  const double p = 0.0321;
  // Exactly the field's width, with no room for a terminator, so the string below is built with an
  // explicit length.
  char dest[6];
  ZfmtRequest rq{6, 4, &p, 8, dest, 6};
  ASSERT_EQ(zfmt(&rq), 0);
  EXPECT_EQ(std::string(dest, 6), "0.0321");
  // Both results equal the width less what precedes the decimals: 12 - 4 for "123." is 8, and 6 -
  // 3 for "-0." is 3.
  EXPECT_EQ(zpfmt(123.456, 12), 8);
  EXPECT_EQ(zpfmt(-0.5, 6), 3);
}

TEST_F(formats, NameServices) {
  char slot[8];
  EXPECT_EQ(znamfix(0, "COV", -1, 12, 0, slot, 8), 5);
  EXPECT_EQ(std::string(slot, 8), "COV12   ");
  // The number is kept whole and the prefix gives way: 8 columns less 3 digits leave 5 letters,
  // LONGP.
  EXPECT_EQ(znamfix(0, "LONGPREFIX", 10, 123, 0, slot, 8), 8);
  EXPECT_EQ(std::string(slot, 8), "LONGP123");
  struct Case {
    const char* name;
    int result;
  } const cases[] = {{"x1  ", 0}, {"_ab", 0}, {"1x", 1}, {"a-b", 1}, {"   ", 1},
                     {"abcdefghijabcdefghijabcdefghijabc", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(znamver(c.name, static_cast<int>(std::strlen(c.name))), c.result);
  }
  // The name is changed in place: the underscore put before the leading digit takes one of the two
  // trailing blanks, and the result, 5, leaves out the remaining one.
  char name[6] = {'1', 'a', '-', 'b', ' ', ' '};
  EXPECT_EQ(zname(name, 6), 5);
  EXPECT_EQ(std::string(name, 6), "_1a_b ");
}

}  // namespace
