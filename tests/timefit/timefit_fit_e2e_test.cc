// TIMEFIT fits run through qor against survival::survreg and, for the
// log-gamma model, against its likelihood written in R: every distribution
// on right-censored motor lifetimes, on right-censored capacitor lifetimes
// with a CLASS effect and weights, and on inspection data with left, right
// and interval censoring, a CLASS effect, an offset and weights
// (tests/reference/timefit_fit.R).
#include <cmath>
#include <ostream>
#include <string>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"
#include "tests/timefit/timefit_fit_ref.h"

namespace timefit_fit_ref {
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace timefit_fit_ref

namespace {

using qor::test::Close;
using qor::test::QorRun;
using timefit_fit_ref::Case;

constexpr double kTol = 1e-7;

class TimefitFit : public QorRun, public ::testing::WithParamInterface<Case> {};

TEST_P(TimefitFit, AgreesWithR) {
  const Case& c = GetParam();
  const std::string name = c.data->substr(5, c.data->find(';') - 5);
  ASSERT_EQ(Run(*c.data + "proc timefit data=" + name + ";\n  " + c.statements + "\nrun;\n"), 0) << Log();
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr) << Log();
  EXPECT_EQ(Num(*status, 0, "Status"), 0);
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr) << Log();
  ASSERT_GE((*pe)["rows"].size(), c.rows.size());
  for (size_t i = 0; i < c.rows.size(); ++i) {
    const auto& r = c.rows[i];
    SCOPED_TRACE(std::string(r.parameter) + " " + r.level);
    EXPECT_EQ(Text(*pe, i, "Parameter"), r.parameter);
    if (r.level[0] != '\0') {
      EXPECT_EQ(Text(*pe, i, "Level1"), r.level);
    }
    EXPECT_TRUE(Close(Num(*pe, i, "Estimate"), r.estimate, kTol, 1e-12));
    EXPECT_TRUE(Close(Num(*pe, i, "StdErr"), r.stdErr, c.seTol, 1e-12));
  }
  const auto* it = Table("IterHistory");
  ASSERT_NE(it, nullptr);
  EXPECT_TRUE(Close(Num(*it, (*it)["rows"].size() - 1, "Loglike"), c.logLik, kTol));
}

INSTANTIATE_TEST_SUITE_P(Cases, TimefitFit, ::testing::ValuesIn(timefit_fit_ref::kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
