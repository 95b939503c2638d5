// Integer field text: right justification, sign, overflow to asterisks.
#include "frame/wzclchr.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Runs wzclchr over value and width pairs and checks the field text, the return code and that one
// guard byte after the field stays untouched.
struct Case {
  int32_t value;
  int32_t width;
  const char* text;
  int32_t rc;
};

TEST(wzclchr, WritesRightJustifiedOrStars) {
  // The constant exceeds INT32_MAX, so the cast turns it into the negative code of the same bits.
  const int32_t kNoFit = static_cast<int32_t>(0x8000200D);
  // The sign takes a column: -1234 just fills width 5, while -12345 needs 6 and gives asterisks.
  const Case cases[] = {
      {0, 1, "0", 0},
      {42, 5, "   42", 0},
      {-42, 5, "  -42", 0},
      {12345, 5, "12345", 0},
      {123456, 5, "*****", kNoFit},
      {-1234, 5, "-1234", 0},
      {-12345, 5, "*****", kNoFit},
      {-2147483647 - 1, 11, "-2147483648", 0},
      {-2147483647 - 1, 10, "**********", kNoFit},
      {7, 3, "  7", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " in " + std::to_string(c.width));
    std::string field(static_cast<size_t>(c.width) + 1, '#');
    EXPECT_EQ(wzclchr(c.value, field.data(), c.width), c.rc);
    EXPECT_EQ(field.substr(0, static_cast<size_t>(c.width)), c.text);
    EXPECT_EQ(field.back(), '#');  // nothing written past the field
  }
}

}  // namespace
