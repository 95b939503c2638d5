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

// Each program sets y from x; the table gives y for several x.
struct FlowCase {
  const char* name;
  const char* program;
  std::vector<std::pair<double, double>> x_y;
};

TEST_F(Lang, ControlFlow) {
  const FlowCase cases[] = {
      {"if-else chain",
       "if x < 0 then y = -1; else if x = 0 then y = 0; else y = 1;",
       {{-3, -1}, {0, 0}, {2, 1}}},
      {"nested if binds else to the inner if",
       "y = 5; if x > 0 then if x > 10 then y = 2; else y = 3;",
       {{-1, 5}, {4, 3}, {20, 2}}},
      {"do group under then and else",
       "if x > 1 then do; y = x; y = y * 2; end; else do; y = -x; end;",
       {{3, 6}, {1, -1}}},
      {"iterative do with array",
       "array a[4] a1-a4; do i = 1 to 4; a[i] = i * x; end; y = 0;"
       " do i = 4 to 1 by -1; y = y + a[i]; end;",
       {{1, 10}, {0.5, 5}}},
      {"do while and until",
       "y = 0; k = 0; do while (k < x); k = k + 1; y = y + k; end;"
       " do until (y > 100); y = y * 2 + 1; end;",
       {{3, 111}, {0, 127}}},
      {"do to with while",
       "y = 0; do i = 1 to 100 while (y < x); y = y + i; end;",
       {{10, 10}, {11, 15}}},
      {"select with expression",
       "select (x); when (1, 2) y = 10; when (3) y = 30; otherwise y = -1; end;",
       {{1, 10}, {2, 10}, {3, 30}, {7, -1}}},
      {"select with conditions",
       "select; when (x < 0) y = -1; when (x > 0) do; y = 1; end; otherwise; end; y = sum(y, 0);",
       {{-2, -1}, {3, 1}}},
      {"link and return",
       "y = 1; link twice; link twice; return; twice: y = y * 2 + x; return;",
       {{0, 4}, {1, 7}}},
      {"goto skips",
       "y = x; if x > 5 then goto big; y = y + 100; big: y = y + 1;",
       {{1, 102}, {9, 10}}},
      {"in operator and logic",
       "y = (x in (1, 3, 5)) + 10 * (x > 2 and not (x = 4)) + 100 * (x < 0 or x > 4);",
       {{1, 1}, {3, 11}, {4, 0}, {5, 111}}},
      {"chained comparisons hold pairwise",
       "y = (0 < x <= 2) + 10 * (x ^< 1) + 100 * (3 > x ^= 1);",
       {{1, 1 + 10}, {2, 1 + 10 + 100}, {-1, 100}, {5, 10}}},
      {"notin and the other spellings of or and concatenation-free comparisons",
       "y = (x notin (1, 2)) + 10 * (x = 1 ! x = 2) + 100 * (x ~> 1) + 1000 * (x =: 1);",
       {{1, 10 + 100 + 1000}, {3, 1}, {2, 10}}},
      {"aggregates ignore missing",
       "z = .; y = sum(x, z, 1) + 10 * n(x, z) + 100 * nmiss(x, z) + 1000 * max(z, x, -1);",
       {{2, 3 + 10 + 100 + 2000}}},
      {"functions",
       "y = exp(log(x)) + sqrt(x * x) - lgamma(x + 1) + log(gamma(x + 1)) + round(probnorm(0) * 4);",
       {{3, 8}}},
  };
  for (const FlowCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    ASSERT_TRUE(compile(fc.program, {"x"})) << diags();
    ASSERT_TRUE(generate()) << diags();
    for (const auto& [x, y] : fc.x_y) {
      in("x") = x;
      EXPECT_EQ(run(), 0) << diags();
      EXPECT_NEAR(value("y"), y, 1e-12) << "x = " << x;
    }
  }
}

TEST_F(Lang, RetainKeepsValuesAcrossRuns) {
  ASSERT_TRUE(compile("retain total 100; total = total + x; count + 1; plain = x;", {"x"}));
  ASSERT_TRUE(generate());
  for (double x : {1.0, 2.0, 3.0}) {
    in("x") = x;
    ASSERT_EQ(run(), 0);
  }
  EXPECT_DOUBLE_EQ(value("total"), 106);
  EXPECT_DOUBLE_EQ(value("count"), 3);
  EXPECT_TRUE(c_->lag_state());
}

TEST_F(Lang, MissingValuesPropagate) {
  ASSERT_TRUE(compile("y = x * 2 + 1; z = exp(x); w = (x < 0); v = -x; if x = . then u = 1; else u = 2;",
                      {"x"}));
  ASSERT_TRUE(generate());
  in("x") = qor_missing_value('A');
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(qor_is_missing(value("y")));
  EXPECT_TRUE(qor_is_missing(value("z")));
  EXPECT_TRUE(qor_is_missing(value("v")));
  EXPECT_EQ(value("w"), 1);  // missing sorts below every number
  EXPECT_EQ(value("u"), 2);  // .A is not .
  c_->log_messages = false;
  EXPECT_EQ(c_->statements()[0].missing, 1);
  EXPECT_FALSE(c_->lag_state());
}

}  // namespace
}  // namespace qor::test
