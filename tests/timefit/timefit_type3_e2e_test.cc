// The Type III test of a covariate beside its interaction with a CLASS
// effect, in TIMEFIT (censored, uncensored and interval-censored lifetimes)
// and DOSRES (a binary response), against R
// (tests/reference/timefit_type3_covariate.R): the covariate's hypothesis is
// its slope averaged over the levels, not the slope at the last level. The
// fit centres and scales the covariates inside; the tests are the same
// with the covariate in units a million times smaller or larger (a small
// covariate was once taken as aliased and left out without a word).
#include <ostream>
#include <string>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"
#include "tests/timefit/dosres_fit_ref.h"
#include "tests/timefit/timefit_fit_ref.h"
#include "tests/timefit/timefit_type3_ref.h"

namespace timefit_type3_ref {
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace timefit_type3_ref

namespace {

using qor::test::Close;
using qor::test::QorRun;
namespace ref = timefit_type3_ref;

class CovariateType3 : public QorRun, public ::testing::WithParamInterface<ref::Case> {};

TEST_P(CovariateType3, IsTheAverageSlopeInAnyUnits) {
  const ref::Case& c = GetParam();
  const std::string data = std::string(c.data) == "kCapacitor"    ? timefit_fit_ref::kCapacitor
                           : std::string(c.data) == "kInspection" ? timefit_fit_ref::kInspection
                                                                  : dosres_fit_ref::kOrdinal;
  const size_t lines = data.find("datalines;");
  ASSERT_NE(lines, std::string::npos);
  for (const char* factor : {"1", "1e-7", "1e7"}) {
    SCOPED_TRACE(std::string(c.covariate) + " times " + factor);
    const std::string cov = c.covariate;
    const std::string program = data.substr(0, lines) + cov + " = " + cov + " * " + factor + ";\n  " +
                                (std::string(c.proc) == "dosres" ? "yb = y <= 2;\n  " : "") + data.substr(lines) +
                                "proc " + c.proc + ";\n  " + c.statements + "\nrun;\n";
    ASSERT_EQ(Run(program), 0) << Log();
    const auto* t = Table("Type3Analysis");
    ASSERT_NE(t, nullptr) << Log();
    ASSERT_EQ((*t)["rows"].size(), c.rows.size()) << Listing();
    for (size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE(c.rows[i].effect);
      EXPECT_EQ(Text(*t, i, "Variable"), c.rows[i].effect);
      EXPECT_EQ(Num(*t, i, "DF"), c.rows[i].df);
      EXPECT_TRUE(Close(Num(*t, i, "WaldChiSq"), c.rows[i].chiSq, 2e-7));
      EXPECT_TRUE(Close(Num(*t, i, "ProbChiSq"), c.rows[i].prob, 2e-7, 1e-14));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CovariateType3, ::testing::ValuesIn(ref::kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
