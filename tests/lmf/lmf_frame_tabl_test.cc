// Row completion of the analysis-of-variance tables (lmffaov), the
// work-area plan (lmfmem*) and the print-format helpers (lmfidig, lmfpfmt).
// Expected F and p: pf(F, df1, df2, lower.tail = FALSE) in R.
#include <cmath>

#include "frame/missing.h"
#include "frame/xinit.h"
#include "lmf/lmflabel.h"
#include "lmf/lmftabl.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::HostTest;

class lmffaov_test : public HostTest {};

TestRow row(int df, double ss) {
  TestRow r{};
  r.df = df;
  r.ss = ss;
  return r;
}
TestRow error_row(int df, double ms) {
  TestRow r{};
  r.df = df;
  r.ms = ms;
  return r;
}

bool is(double v, char c) {
  const double m = qor_missing_value(c);
  return std::memcmp(&v, &m, sizeof v) == 0;
}

TEST_F(lmffaov_test, CompletesTheRowAgainstTheErrorRow) {
  TestRow r = row(2, 10.78);
  const TestRow e = error_row(10, 0.088327043654138104);
  lmffaov(&r, &e);
  EXPECT_DOUBLE_EQ(r.ms, 5.39);
  EXPECT_NEAR(r.fValue, 61.023213016226485, 1e-9);
  EXPECT_NEAR(r.probF, 2.4909599477042385e-06, 1e-15);  // pf(61.023213016226485, 2, 10, lower.tail = FALSE)
}

TEST_F(lmffaov_test, DegenerateRows) {
  // DF 0: SS 0 and missing MS, F and p.
  TestRow r = row(0, 3.5);
  TestRow e = error_row(10, 1.0);
  lmffaov(&r, &e);
  EXPECT_EQ(r.ss, 0);
  EXPECT_TRUE(is(r.ms, '.') && is(r.fValue, '.') && is(r.probF, '.'));
  // A zero error MS: F is .I with p 0 for a nonzero MS, missing for a zero one.
  r = row(1, 2.0);
  e = error_row(5, 0.0);
  lmffaov(&r, &e);
  EXPECT_TRUE(is(r.fValue, 'I'));
  EXPECT_EQ(r.probF, 0);
  r = row(1, 1e-17);  // below 2^-53 against a zero error MS counts as 0
  lmffaov(&r, &e);
  EXPECT_EQ(r.ss, 0);
  EXPECT_TRUE(is(r.fValue, '.') && is(r.probF, '.'));
  // A negative SS becomes 0; no error DF leaves F and p missing.
  r = row(2, -1e-9);
  e = error_row(0, qor_missing_value('.'));
  lmffaov(&r, &e);
  EXPECT_EQ(r.ss, 0);
  EXPECT_EQ(r.ms, 0);
  EXPECT_TRUE(is(r.fValue, '.') && is(r.probF, '.'));
}

TEST_F(lmffaov_test, WorkAreaPlanSlicesInRequestOrderAndReusesALargeEnoughArea) {
  HostMemHandler* h = v_global_gcb_anchor->task_handler;
  void* area = nullptr;
  int64_t size = 0;
  void *a = nullptr, *b = nullptr;
  LmfMemPlan plan;
  lmfmemi(&plan);
  lmfmem(&plan, &a, 80);
  lmfmem(&plan, &b, 16);
  lmfmeme(&plan, h, &area, &size);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(size, 96);
  EXPECT_EQ(a, area);
  EXPECT_EQ(b, static_cast<char*>(area) + 80);
  void* kept = area;
  lmfmem(&plan, &a, 96);
  lmfmeme(&plan, h, &area, &size);
  EXPECT_EQ(area, kept);
  EXPECT_EQ(a, kept);
  lmfmeme(&plan, h, &area, &size);  // an empty plan leaves everything
  EXPECT_EQ(size, 96);
  vmfree_handler(h, area, -1, 4);
}

TEST_F(lmffaov_test, IntegerWidthsAndCappedDecimals) {
  const struct {
    int value, digits;
  } widths[] = {{0, 1}, {7, 1}, {-7, 2}, {10, 2}, {999, 3}, {-1000, 5}, {2147483647, 10}};
  for (const auto& c : widths) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(lmfidig(c.value), c.digits);
  }
  // The host's code for 0.5 in 12 characters is 10 decimals: capped at 8.
  EXPECT_EQ(zpfmt(0.5, 12), 10);
  EXPECT_EQ(lmfpfmt(0.5, 12, 8), 8);
  EXPECT_EQ(lmfpfmt(123456.5, 12, 8), zpfmt(123456.5, 12));  // 5 decimals stay
  EXPECT_LE(zpfmt(123456.5, 12), 8);
}

}  // namespace
