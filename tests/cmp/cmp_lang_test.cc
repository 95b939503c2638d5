// The statement language: values of programs with control flow, arrays,
// LINK, SELECT and missing values; character values (types decided by
// first use or by the input data set, lengths, comparisons, SUBSTR on both
// sides, the character functions, conversions by formats, arrays), and
// FUNCTION, SUBROUTINE and CALL.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
      {"array with a negative lower bound",
       "array a[-1:1] a1-a3; do i = -1 to 1; a[i] = i * x; end; y = a1 + 10 * a3 + 100 * a2;",
       {{2, 18}, {-1, -9}}},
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
      {"a variable named as a short statement word",
       "inc = x + 1; sub = inc * 2; func = sub - 1; y = func;",
       {{1, 3}, {2, 5}}},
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

// An expression of constants is folded to the value the run gives the same
// expression of a variable, bit for bit (0.3 ** -2 is 1 / (0.3 * 0.3) in the
// run, one unit in the last place from the library's pow).
TEST_F(Lang, ConstantsFoldToTheRunsValues) {
  for (const char* expr : {"# ** -2", "# ** -1", "# ** 2", "# ** 1.5", "exp(#)", "sin(#) + cos(#)", "2.9 ** -#"}) {
    SCOPED_TRACE(expr);
    std::string folded = expr, run_time = expr;
    folded.replace(folded.find('#'), 1, "0.3");
    run_time.replace(run_time.find('#'), 1, "x");
    while (folded.find('#') != std::string::npos) folded.replace(folded.find('#'), 1, "0.3");
    while (run_time.find('#') != std::string::npos) run_time.replace(run_time.find('#'), 1, "x");
    ASSERT_TRUE(compile("c = " + folded + "; v = " + run_time + ";", {"x"})) << diags();
    ASSERT_TRUE(generate()) << diags();
    in("x") = 0.3;
    ASSERT_EQ(run(), 0);
    const double c = value("c"), v = value("v");
    EXPECT_EQ(std::memcmp(&c, &v, sizeof c), 0) << c << " " << v;
  }
}

// Expressions that are 0 or 1 for every number are computed all the same:
// a missing x gives its own missing value (and counts as one generated from
// missing values), x = 0 divides by zero in 0/x and x/x (a fault, the
// result the ordinary missing value).
TEST_F(Lang, IdentitiesKeepMissingValuesAndZeroDivisors) {
  const double dot = qor_missing_value('.'), a = qor_missing_value('A');
  const char* exprs[] = {"x - x", "(x + 1) - (x + 1)", "x * 0", "0 * x", "0 / x", "x / x", "x ** 0"};
  // For x = 0 and x = 1 (a missing x gives x itself).
  const double at0[] = {0, 0, 0, 0, dot, dot, 1};
  const double at1[] = {0, 0, 0, 0, 0, 1, 1};
  for (size_t e = 0; e < std::size(exprs); ++e) {
    SCOPED_TRACE(exprs[e]);
    ASSERT_TRUE(compile(std::string("y = ") + exprs[e] + ";", {"x"})) << diags();
    ASSERT_TRUE(generate()) << diags();
    const bool divides = at0[e] != at0[e];
    for (const double x : {dot, a, 0.0, 1.0}) {
      in("x") = x;
      const double want = qor_is_missing(x) ? x : x == 0 ? at0[e] : at1[e];
      EXPECT_EQ(run(), divides && x == 0 ? kCmpRunMath : kCmpRunOk);
      const double y = value("y");
      EXPECT_EQ(std::memcmp(&y, &want, sizeof y), 0) << "x = " << x << ": y = " << y;
    }
    EXPECT_EQ(c_->statements()[0].missing, 2);
    EXPECT_EQ(c_->statements()[0].faults, divides ? 1 : 0);
    EXPECT_EQ(has_diag(14), divides) << diags();
  }
  // With two missing operands the first one's kind is the result's, in
  // the order written; the mean of no values is missing without a fault.
  const double b = qor_missing_value('B');
  const struct {
    const char* expr;
    double want;
  } order[] = {{"x + z", a}, {"z + x", b}, {"x * z", a}, {"z * x", b}, {"-x + z", a}, {"-z + x", b},
               {"z - -x", b}, {"mean(x, z)", dot}};
  for (const auto& c : order) {
    SCOPED_TRACE(c.expr);
    ASSERT_TRUE(compile(std::string("y = ") + c.expr + ";", {"x", "z"})) << diags();
    ASSERT_TRUE(generate()) << diags();
    in("x") = a;
    in("z") = b;
    EXPECT_EQ(run(), kCmpRunOk);
    const double y = value("y");
    EXPECT_EQ(std::memcmp(&y, &c.want, sizeof y), 0) << y;
    EXPECT_EQ(c_->statements()[0].missing, 1);
    EXPECT_EQ(c_->statements()[0].faults, 0);
  }
}

// a >< b is the smaller and a <> b the larger operand in the comparisons'
// order, where missing values sort below every number (._ < . < .A < ... <
// .Z); the MIN and MAX functions pass over missing values instead. The two
// operators bind like **: tighter than prefix minus, grouping from the right.
TEST_F(Lang, MinAndMaxOperators) {
  const double m = qor_missing_value(), ma = qor_missing_value('A'), mb = qor_missing_value('B');
  const struct {
    const char* expr;
    double x, z, want;
  } cases[] = {
      {"x >< z", 2, 5, 2},          {"x <> z", 2, 5, 5},         {"x >< z", -1, -4, -4},
      {"x >< z", m, 3, m},          {"x >< z", 3, m, m},         {"x <> z", m, 3, 3},
      {"x <> z", 3, m, 3},          {"x >< z", mb, ma, ma},      {"x <> z", ma, mb, mb},
      {"x <> z", m, ma, ma},        {"min(x, z)", m, 3, 3},      {"max(x, z)", 3, m, 3},
      {"-x >< z", 3, 2, -2},        {"x ** z >< 1", 2, 3, 2},    {"x >< z <> 1", 7, 3, 3},
      {"2 * x <> z + 1", 3, 4, 9}, {"(x >< z) < 0", m, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    ASSERT_TRUE(compile(std::string("y = ") + c.expr + ";", {"x", "z"})) << diags();
    ASSERT_TRUE(generate()) << diags();
    in("x") = c.x;
    in("z") = c.z;
    EXPECT_EQ(run(), 0);
    const double y = value("y");
    if (qor_is_missing(c.want)) {
      uint64_t got, want;
      std::memcpy(&got, &y, sizeof got);
      std::memcpy(&want, &c.want, sizeof want);
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(y, c.want);
    }
  }
}

// Distribution and special functions at points where a careless form loses
// digits: PROBT near 0 (the value's distance from 1/2), PROBF with a large
// numerator df, PROBCHI and PROBGAM with large shapes near the mode,
// PROBNORM's far lower tail, reflections and poles' neighbourhoods. Values
// from R (tests/reference/cmp_prob.R).
TEST_F(Lang, ProbabilityAndSpecialFunctionsAgreeWithR) {
  struct FnCase {
    const char* call;
    double x, a, b, want, tolerance;  // relative
  };
  const FnCase cases[] = {
      {"probt(x, a)", 1.0000000000000001e-09, 0.29999999999999999, 0, 0.50000000022931923, 1e-13},
      {"probt(x, a)", -1.0000000000000001e-09, 10, 0, 0.49999999961089159, 1e-13},
      {"probt(x, a)", 0.001, 10000, 0, 0.50039893224047372, 1e-13},
      {"probt(x, a)", -0.001, 100, 0, 0.49960205388005174, 1e-13},
      {"probt(x, a)", 1e-08, 0.5, 0, 0.50000000269676304, 1e-13},
      {"probt(x, a)", 1.5, 10000000000, 0, 0.93319279871535699, 1e-15},
      {"probt(x, a)", -0.5, 10000000000, 0, 0.30853753873148793, 1e-15},
      {"probt(x, a)", -8, 100, 0, 1.1364324038640401e-12, 1e-13},
      {"probt(x, a)", -30, 2.5, 0, 0.00014553235457869776, 1e-13},
      {"probt(x, a)", 2.5, 1, 0, 0.87888105840915665, 1e-13},
      {"probf(x, a, b)", 300, 10000, 0.69999999999999996, 0.89447906368284635, 1e-13},
      {"probf(x, a, b)", 2.5, 10000, 0.69999999999999996, 0.45579523855363269, 1e-13},
      {"probf(x, a, b)", 0.29999999999999999, 10000, 50, 2.5846569458206822e-14, 1e-13},
      {"probf(x, a, b)", 30, 100000, 3, 0.99183736973035008, 1e-13},
      {"probf(x, a, b)", 0.5, 3, 4, 0.2978022709324748, 1e-13},
      {"probf(x, a, b)", 0.001, 2.5, 10, 0.00021352609752739267, 1e-13},
      {"probchi(x, a)", 0.5, 3, 0, 0.081108588345324154, 1e-13},
      {"probchi(x, a)", 0.001, 0.29999999999999999, 0, 0.34270187767344207, 1e-13},
      {"probchi(x, a)", 150, 100, 0, 0.99909606795764594, 1e-13},
      {"probchi(x, a)", 20100, 20000, 0, 0.69234244070256556, 1e-13},
      {"probchi(x, a)", 200000, 200000, 0, 0.50042052211036514, 1e-13},
      {"probgam(x, a)", 1000000, 1000000, 0, 0.50013298076087254, 1e-13},
      {"probgam(x, a)", 10050, 10000, 0, 0.69234244070256556, 1e-13},
      {"probgam(x, a)", 9000, 10000, 0, 2.0732992024339752e-25, 1e-13},
      {"probgam(x, a)", 2.5, 1, 0, 0.91791500137610116, 1e-13},
      {"probgam(x, a)", 0.001, 0.01, 0, 0.93857065252612892, 1e-13},
      {"probbeta(x, a, b)", 0.29999999999999999, 2.5, 7, 0.64122246297172114, 1e-13},
      {"probbeta(x, a, b)", 0.96999999999999997, 0.5, 0.5, 0.88917531339554057, 1e-13},
      {"probnorm(x)", -8, 0, 0, 6.2209605742717849e-16, 1e-13},
      {"probnorm(x)", 1.5, 0, 0, 0.93319279873114191, 1e-13},
      {"probit(x)", 0.025000000000000001, 0, 0, -1.9599639845400538, 1e-13},
      {"probit(x)", 1e-10, 0, 0, -6.3613409024040557, 1e-13},
      {"gamma(x)", -1.5, 0, 0, 2.3632718012073548, 1e-13},
      {"gamma(x)", 0.5, 0, 0, 1.7724538509055161, 1e-13},
      {"lgamma(x)", 100000000, 0, 0, 1742068066.1038349, 1e-13},
      {"lgamma(x)", -2.5, 0, 0, -0.056243716497674033, 1e-13},
      {"digamma(x)", 1e-08, 0, 0, -100000000.57721566, 1e-13},
      {"digamma(x)", -1.5, 0, 0, 0.70315664064524397, 1e-13},
      {"trigamma(x)", 0.5, 0, 0, 4.934802200544679, 1e-13},
      {"beta(a, b)", 0, 0.5, 0.5, 3.1415926535897936, 1e-13},
      {"beta(a, b)", 0, 100, 200, 3.6072854497946974e-84, 1e-13},
      {"erf(x)", 0.5, 0, 0, 0.52049987781304652, 1e-13},
      {"erfc(x)", 4, 0, 0, 1.5417257900279984e-08, 1e-13},
      {"probnorm(x)", -20, 0, 0, 2.7536241186062337e-89, 4e-16},
      {"probnorm(x)", -37.5, 0, 0, 4.6053530095819552e-308, 4e-16},
      {"probnorm(x)", -9.9000000000000004, 0, 0, 2.0813752194932061e-23, 4e-16},
  };
  for (const FnCase& fc : cases) {
    SCOPED_TRACE(::testing::Message() << fc.call << " at x = " << fc.x << ", a = " << fc.a << ", b = " << fc.b);
    ASSERT_TRUE(compile(std::string("y = ") + fc.call + ";", {"x", "a", "b"})) << diags();
    ASSERT_TRUE(generate()) << diags();
    in("x") = fc.x;
    in("a") = fc.a;
    in("b") = fc.b;
    EXPECT_EQ(run(), 0) << diags();
    EXPECT_NEAR(value("y"), fc.want, fc.tolerance * std::fabs(fc.want));
  }
}

// Special functions at the ends of their ranges, each in bounded time:
// polygamma functions of large negative arguments (by reflection, no loop
// over |x|), the normal quantile below the smallest normal double, gamma
// laws of shapes up to 1e15, F and beta laws with a shape beyond 2^31.
// Values from R or R's values through the reflection formula
// (tests/reference/cmp_prob_extremes.R, which says why).
TEST_F(Lang, SpecialFunctionsAtTheEndsOfTheirRanges) {
  struct FnCase {
    const char* call;
    double x, a, b, want, tolerance;  // relative
  };
  const FnCase cases[] = {
      {"trigamma(x)", -1000000000000000.5, 0, 0, 9.8696044010893562, 1e-13},
      {"trigamma(x)", -99999999999999.5, 0, 0, 9.8696044010893473, 1e-13},
      {"trigamma(x)", -1000000000.5, 0, 0, 9.8696044000893579, 1e-13},
      {"trigamma(x)", -2.5, 0, 0, 9.5392466449891238, 1e-13},
      {"trigamma(x)", -0.29999999999999999, 0, 0, 13.94516026780572, 1e-13},
      {"digamma(x)", -1000000000000000.5, 0, 0, 34.538776394910684, 1e-13},
      {"digamma(x)", -2.5, 0, 0, 1.1031566406452442, 1e-13},
      {"probit(x)", 4.9406564584124654e-324, 0, 0, -38.467405617144337, 1e-13},
      {"probit(x)", 9.9998886718268301e-321, 0, 0, -38.269125343032648, 1e-13},
      {"probit(x)", 9.9999999999999694e-311, 0, 0, -37.663060331949517, 1e-13},
      {"probit(x)", 2.2250738585072014e-308, 0, 0, -37.519379347144501, 1e-13},
      {"probit(x)", 1e-300, 0, 0, -37.047096299361201, 1e-13},
      {"probit(x)", 9.9999999999999999e-300, 0, 0, -36.98493649690257, 1e-13},
      {"probgam(x, a)", 990004964987.31104, 990000000000, 0, 0.99999969809102351, 1e-13},
      {"probgam(x, a)", 999990000000, 1000000000000, 0, 7.6173142106034591e-24, 1e-13},
      {"probgam(x, a)", 1000000000000000, 1000000000000000, 0, 0.50000000420522084, 1e-13},
      {"probgam(x, a)", 100000000, 100000000, 0, 0.50001329807601413, 1e-13},
      {"probgam(x, a)", 99935000, 100000000, 0, 3.9794436490705674e-11, 1e-13},
      {"probgam(x, a)", 100065000, 100000000, 0, 0.99999999995947142, 1e-13},
      {"probgam(x, a)", 1001000, 1000000, 0, 0.84134478636834031, 1e-13},
      {"probgam(x, a)", 995000, 1000000, 0, 2.7495803592700656e-07, 1e-13},
      {"probchi(x, a)", 2000000000000, 2000000000010, 0, 0.49999813826935813, 1e-13},
      {"probf(x, a, b)", 3, 2.5, 10000000000, 0.96183091173740376, 1e-13},
      {"probf(x, a, b)", 3, 10000000000, 2.5, 0.76403090320247635, 1e-13},
      {"probf(x, a, b)", 0.20000000000000001, 1, 10000000000, 0.34527915397173614, 1e-13},
      {"probf(x, a, b)", 50, 1, 10000000000, 0.99999999999846256, 1e-13},
      {"probf(x, a, b)", 1.0001, 1000000000000, 1000000000, 0.98728433167932117, 1e-11},
      {"probf(x, a, b)", 1.0000009999999999, 1000000000, 10000000000, 0.50850993271910983, 1e-11},
      {"probf(x, a, b)", 1.0000100000000001, 10000000000, 10000000000, 0.69146158111356071, 1e-11},
      {"probbeta(x, a, b)", 1.0000000000000001e-09, 2, 10000000000, 0.99950060077510972, 1e-13},
      {"probbeta(x, a, b)", 0.50000999999999995, 10000000000, 10000000000, 0.99766113251128474, 1e-11},
  };
  for (const FnCase& fc : cases) {
    SCOPED_TRACE(::testing::Message() << fc.call << " at x = " << fc.x << ", a = " << fc.a << ", b = " << fc.b);
    ASSERT_TRUE(compile(std::string("y = ") + fc.call + ";", {"x", "a", "b"})) << diags();
    ASSERT_TRUE(generate()) << diags();
    in("x") = fc.x;
    in("a") = fc.a;
    in("b") = fc.b;
    EXPECT_EQ(run(), 0) << diags();
    EXPECT_NEAR(value("y"), fc.want, fc.tolerance * std::fabs(fc.want));
  }
  // Higher polygamma functions reflect too: the derivative of TRIGAMMA is
  // psi''(x). At -2.5, cot(pi x) = 0 and psi''(-2.5) = psi''(3.5)
  // = -14 zeta(3) + 16 + 16/27 + 16/125 = -0.1082040516417274 (R's
  // psigamma(-2.5, 2) is 1.7e-13 off). At -1e9 - 0.25, cot(pi x) = -1:
  // psi''(x) = psi''(1 - x) - pi^3 P2(-1), P2(y) = 2y + 2y^3, that is
  // 4 pi^3 = 124.02510672119926 (psi''(1 - x) = -1e-18 adds nothing).
  ASSERT_TRUE(compile("y = trigamma(x);", {"x"}));
  CmpDeriv rec = derive({"y"}, {"x"});
  ASSERT_TRUE(generate()) << diags();
  ASSERT_EQ(rec.n_outputs, 1);
  in("x") = -2.5;
  EXPECT_EQ(run(), 0);
  EXPECT_NEAR(*rec.outputs.items[0]->value, -0.1082040516417274, 1e-13 * 0.11);
  in("x") = -1e9 - 0.25;
  EXPECT_EQ(run(), 0);
  EXPECT_NEAR(*rec.outputs.items[0]->value, 124.02510672119926, 1e-9 * 124);
  // A sum whose running total leaves the range of doubles but whose value
  // is within it, as MEAN already gave; a sum beyond the range is missing.
  ASSERT_TRUE(compile("s1 = sum(1e308, x, -1e308); s2 = sum(x, 1e308, -1e308, -1e308, 5); s3 = sum(., .);", {"x"}));
  ASSERT_TRUE(generate()) << diags();
  in("x") = 1e308;
  EXPECT_EQ(run(), 0) << diags();
  EXPECT_EQ(value("s1"), 1e308);
  EXPECT_EQ(value("s2"), 5);
  EXPECT_TRUE(qor_is_missing(value("s3")));
  ASSERT_TRUE(compile("s = sum(x, x, -1);", {"x"}));
  ASSERT_TRUE(generate()) << diags();
  in("x") = 1e308;
  run();
  EXPECT_TRUE(qor_is_missing(value("s")));
}

// Names joined by points are one name, however many parts (the
// derivative names DER.a and DER.a.b); a point before a letter that ends a
// name's run is still a missing value.
TEST_F(Lang, NamesJoinedByPoints) {
  ASSERT_TRUE(compile("der.a = 2*a; der.a.b = a*b; Der.B.A = der.a.b + 1; m = .a; n = a + .;", {"a", "b"}));
  ASSERT_TRUE(generate());
  in("a") = 3;
  in("b") = 5;
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(value("DER.A"), 6);
  EXPECT_EQ(value("DER.A.B"), 15);
  EXPECT_EQ(value("DER.B.A"), 16);
  const double m = value("m"), dot_a = qor_missing_value('A');
  EXPECT_EQ(std::memcmp(&m, &dot_a, sizeof m), 0) << ".A, not a name";
  EXPECT_TRUE(qor_is_missing(value("n")));
}

using Chars = CmpTest;

// A program run once with x; the texts and numbers expected afterwards.
struct Case {
  const char* name;
  const char* program;
  double x;
  std::vector<std::pair<const char*, const char*>> texts;   // variable, full value (blank-padded)
  std::vector<std::pair<const char*, double>> numbers;
};

TEST_F(Chars, ValuesOfPrograms) {
  const Case cases[] = {
      {"the first assignment gives the length; longer values are cut",
       "g = 'ab'; g = 'xyz'; h = g || '!'; length k $ 5; k = 'a'; k = k || 'b';",
       0, {{"g", "xy"}, {"h", "xy!"}, {"k", "a    "}}, {}},
      {"comparisons pad with blanks; the colon forms compare the shorter length",
       "g = 'ab'; length h $ 6; h = 'ab'; e = (g = h) + 10 * (h =: 'a') + 100 * ('abc' > 'abb')"
       " + 1000 * (g < 'b') + 10000 * (g in ('x', 'ab'));",
       0, {}, {{"e", 11111}}},
      {"substr, on the right and on the left",
       "s = 'abcdef'; t = substr(s, 2, 3); u = substr(s, 4); substr(s, 2, 2) = 'XYZ'; substr(s, 6) = '*';",
       0, {{"s", "aXYde*"}, {"t", "bcd   "}, {"u", "def   "}}, {}},
      {"character functions",
       "s = '  Ab c '; a = trim(s) || '|'; b = left(s); c = right(s); d = strip(s) || '|';"
       " e = upcase(s); f = lowcase(s); g = compress(s); h = compress('a-b-c', '-');"
       " w = scan('one, two three', 2); v = scan('one two three', -1); n = length(s) + 10 * index(s, 'b')"
       " + 100 * verify(s, ' Ab') + 1000 * missing('  ') + 10000 * length('   ');",
       0,
       {{"a", "  Ab c| "}, {"b", "Ab c   "}, {"c", "   Ab c"}, {"d", "Ab c|   "}, {"e", "  AB C "},
        {"f", "  ab c "}, {"g", "Abc    "}, {"h", "abc  "}},
       {{"n", 6 + 10 * 4 + 100 * 6 + 1000 + 10000}}},
      {"put and input by formats",
       "a = put(x, 8.2); b = put(x, best6.); c = input('  12.5 ', 8.); d = input('125', 5.1);"
       " e = input('abc', $2.); f = put('hello', $3.);",
       3.14159, {{"a", "    3.14"}, {"b", "3.1416"}, {"e", "ab"}, {"f", "hel"}},
       {{"c", 12.5}, {"d", 12.5}}},
      {"conversions both ways",
       "s = '42'; y = s + 1; length t $ 12; t = x; u = 'v' || x;",
       7, {{"t", "           7"}, {"u", "v           7"}}, {{"y", 43}}},
      {"a text that is no number is missing",
       "y = input('4x', 8.) ; z = 1;",
       0, {}, {{"z", 1}}},
      {"arrays of texts",
       "array s[3] $ 4 s1-s3 ('a' 'bb' 'ccc'); length r $ 12; r = ''; do i = 3 to 1 by -1;"
       " r = cats(r, s[i]); end; s[2] = 'zz';",
       0, {{"r", "cccbba      "}, {"s2", "zz  "}}, {}},
      {"retain with a text and select on a text",
       "retain g 'b'; select (g); when ('a') y = 1; when ('b', 'c') y = 2; otherwise y = 3; end;",
       0, {{"g", "b"}}, {{"y", 2}}},
      {"conditional expressions",
       "t = if x > 0 then 'plus' else 'minus'; y = if x > 0 then 1 else -1;",
       -2, {{"t", "minus"}}, {{"y", -1}}},
      {"call missing blanks texts and numbers",
       "s = 'abc'; y = 5; call missing(s, y); m = missing(s) + missing(y);",
       0, {{"s", "   "}}, {{"m", 2}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(compile(tc.program, {"x"})) << diags();
    ASSERT_TRUE(generate()) << diags();
    in("x") = tc.x;
    run();
    for (const auto& [name, want] : tc.texts) EXPECT_EQ(text(name), want) << name;
    for (const auto& [name, want] : tc.numbers) EXPECT_DOUBLE_EQ(value(name), want) << name;
  }
}

TEST_F(Chars, ScanWordsAndInvalidValues) {
  ASSERT_TRUE(compile("w = scan('one, two three', 2); v = scan('one two three', -1); z = scan('a b', 5);"
                      " y = input('4x', 8.); s = substr('abc', 5);"));
  ASSERT_TRUE(generate());
  EXPECT_EQ(run(), kCmpRunMath);
  EXPECT_EQ(text("w").substr(0, 4), "two ");
  EXPECT_EQ(text("v").substr(0, 6), "three ");
  EXPECT_EQ(text("z"), std::string(200, ' '));
  EXPECT_TRUE(qor_is_missing(value("y")));
  EXPECT_TRUE(has_diag(45)) << diags();  // invalid numeric data
  EXPECT_TRUE(has_diag(46)) << diags();  // invalid SUBSTR position
}

TEST_F(Chars, ConversionsAreNotedOncePerPlace) {
  ASSERT_TRUE(compile("s = '1'; y = s + s; length t $ 12; t = x; t = x;", {"x"}));
  int to_number = 0, to_text = 0;
  for (const auto& d : c_->diagnostics()) {
    to_number += d.number == 34;
    to_text += d.number == 35;
  }
  EXPECT_EQ(to_number, 2);  // two places in y = s + s
  EXPECT_EQ(to_text, 2);    // t = x twice, at two places
  EXPECT_EQ(c_->errors(), 0);
}

// Types and lengths come from the input data set when a name is one of its
// variables; a variable keeps its type whatever is assigned to it.
TEST_F(Chars, TypesFromTheInputDataSet) {
  c_ = std::make_unique<host::cmp::Compiler>();
  c_->log_messages = false;
  c_->data_type = [](std::string_view name, int* length) -> char {
    if (name == "g" || name == "G") {
      if (length != nullptr) *length = 3;
      return '$';
    }
    if (name == "n" || name == "N") return 'n';
    return 0;
  };
  ASSERT_EQ(c_->parse("if g = 'ab' then y = 1; else y = 2; n = 'abc'; h = g || 'x';"), 0) << diags();
  EXPECT_EQ(c_->find("g")->type, '$');
  EXPECT_EQ(c_->find("g")->length, 3);
  EXPECT_EQ(c_->find("n")->type, 'n');
  EXPECT_EQ(c_->find("h")->length, 4);
  EXPECT_TRUE(has_diag(34));  // 'abc' converted for n
  // The data set's text of g, as a procedure's read would leave it.
  std::memcpy(c_->find("g")->value, "ab ", 3);
  ASSERT_TRUE(generate()) << diags();
  run();
  EXPECT_EQ(value("y"), 1);
  EXPECT_EQ(text("h"), "ab x");
  EXPECT_TRUE(qor_is_missing(value("n")));
}

TEST_F(Chars, FunctionsAndSubroutines) {
  const char* program =
      "function sq(v); return (v * v); endsub;\n"
      "function tag(s $, k) $ 6; t = s || put(k, 1.); return (t); endsub;\n"
      "subroutine swap(a, b); outargs a, b; t = a; a = b; b = t; endsub;\n"
      "subroutine count(n); outargs n; do i = 1 to 3; n = sum(n, i); end; endsub;\n"
      "y = sq(x) + sq(2); p = 1; q = 2; call swap(p, q); label = tag('ab', 7);\n"
      "c = 10; call count(c); t = 5;\n";
  ASSERT_TRUE(compile(program, {"x"})) << diags();
  CmpDeriv d = derive({"y"}, {"x"});
  ASSERT_TRUE(generate()) << diags();
  in("x") = 3;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(value("y"), 13);
  EXPECT_EQ(value("p"), 2);
  EXPECT_EQ(value("q"), 1);
  EXPECT_EQ(text("label"), "ab7   ");
  EXPECT_EQ(value("c"), 16);
  EXPECT_EQ(value("t"), 5);  // the routine's t is its own
  // Derivatives pass through a function: d(x^2 + 4)/dx = 2x.
  ASSERT_EQ(d.n_outputs, 1);
  EXPECT_EQ(*d.outputs.items[0]->value, 6);
  // A second call starts the routine's variables missing again.
  ASSERT_TRUE(compile("function f(v); if v > 0 then m = v; return (sum(m, 0)); endsub; a = f(5); b = f(-1);"))
      << diags();
  ASSERT_TRUE(generate());
  run();
  EXPECT_EQ(value("a"), 5);
  EXPECT_EQ(value("b"), 0);
}

TEST_F(Chars, RefusedRoutinesAndStatements) {
  struct Bad {
    const char* program;
    int message;
  } cases[] = {
      {"function f(v); return (f(v - 1)); endsub; y = f(1);", 42},
      {"function f(v); return (v); endsub; y = f(1, 2);", 3},
      {"subroutine s(a); outargs a; a = 1; endsub; call s(1 + 2);", 43},
      {"function f(v); return (v);", 28},
      {"function exp(v); return (v); endsub;", 44},
      {"call nothing(1);", 40},
      {"return (1);", 39},
      {"struct point;", 4},
      {"pointer p;", 4},
      {"externc f;", 4},
      {"x = 1; substr(x, 1, 1) = 'a';", 38},
      {"s = 'a'; s + 1;", 36},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.program);
    EXPECT_FALSE(compile(b.program)) << diags();
    EXPECT_TRUE(has_diag(b.message)) << diags();
  }
}

}  // namespace
}  // namespace qor::test
