// The statement language: values of programs with control flow, arrays,
// LINK, SELECT and missing values.
#include "tests/cmp/cmp_fixture.h"

namespace qor::test {
namespace {

using Lang = CmpTest;

TEST_F(Lang, ArithmeticAndPrecedence) {
  ASSERT_TRUE(compile("a = 2 + 3 * 4 ** 2 / 8; b = -2 ** 2; c = 2 ** 3 ** 2; d = (1 < 2) + (3 = 3);"
                      " e = 7 >< 3 <> 5; f = mod(7, 3) + int(-2.5) + abs(-4);")) << diags();
  ASSERT_TRUE(generate()) << diags();
  EXPECT_EQ(run(), 0);
  EXPECT_DOUBLE_EQ(value("a"), 8);
  EXPECT_DOUBLE_EQ(value("b"), -4);
  EXPECT_DOUBLE_EQ(value("c"), 512);
  EXPECT_DOUBLE_EQ(value("d"), 2);
  EXPECT_DOUBLE_EQ(value("e"), 5);
  EXPECT_DOUBLE_EQ(value("f"), 1 - 2 + 4);
}

}  // namespace
}  // namespace qor::test
