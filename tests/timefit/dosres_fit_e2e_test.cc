// DOSRES fits run through qor against R: probit, logit and Gompertz models
// of the beetle mortality series as events/trials, as binary responses of
// single insects and as weighted binary counts, with a log10 dose and the
// VAR statement; an ordinal response of four levels; the natural response
// rate held at C= and estimated with OPTC from a control group at dose 0
// (tests/reference/dosres_fit.R: glm with the observed information,
// ordinal::clm, the Abbott likelihood; an ordinal response and single
// binary responses with an estimated natural response rate).
#include <cmath>
#include <ostream>
#include <string>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"
#include "tests/timefit/dosres_bound_ref.h"
#include "tests/timefit/dosres_fit_ref.h"

namespace dosres_fit_ref {
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace dosres_fit_ref
namespace dosres_bound_ref {
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }
}  // namespace dosres_bound_ref

namespace {

using dosres_fit_ref::Case;
using qor::test::Close;
using qor::test::QorRun;

constexpr double kTol = 1e-8;

class DosresFit : public QorRun, public ::testing::WithParamInterface<Case> {};

TEST_P(DosresFit, AgreesWithR) {
  const Case& c = GetParam();
  const std::string name = c.data->substr(5, c.data->find(';') - 5);
  // Observations left out on a log dose axis (zero doses) are a note: the
  // step ends as a fit does.
  ASSERT_EQ(Run(*c.data + "proc dosres data=" + name + " " + c.proc + ";\n  " + c.statements + "\nrun;\n"), 0)
      << Log();
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr) << Log();
  EXPECT_EQ(Num(*status, 0, "Status"), 0);
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr) << Log();
  ASSERT_EQ((*pe)["rows"].size(), c.rows.size());
  for (size_t i = 0; i < c.rows.size(); ++i) {
    const auto& r = c.rows[i];
    SCOPED_TRACE(r.parameter);
    EXPECT_EQ(Text(*pe, i, "Parameter"), r.parameter);
    EXPECT_TRUE(Close(Num(*pe, i, "Estimate"), r.estimate, kTol, 1e-13));
    EXPECT_TRUE(Close(Num(*pe, i, "StdErr"), r.stdErr, c.seTol, 1e-13));
  }
  const auto* it = Table("IterHistory");
  ASSERT_NE(it, nullptr);
  EXPECT_TRUE(Close(Num(*it, (*it)["rows"].size() - 1, "Loglike"), c.logLik, kTol));
}

INSTANTIATE_TEST_SUITE_P(Cases, DosresFit, ::testing::ValuesIn(dosres_fit_ref::kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A control group without responders: the estimated natural response rate
// rests on its bound 0 (the likelihood still rises below it), the fit holds
// it there and reaches the probit fit of the others, whose covariance comes
// from their own block; C has no standard error.
class DosresBound : public QorRun, public ::testing::WithParamInterface<dosres_bound_ref::BoundCase> {};

TEST_P(DosresBound, HoldsCAtZeroAndAgreesWithR) {
  const auto& c = GetParam();
  ASSERT_EQ(Run(dosres_bound_ref::kData + "proc dosres data=abbott0 " + c.proc +
                ";\n  model r/n = dose / d=normal itprint;\nrun;\n"),
            0)
      << Log();
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr) << Log();
  EXPECT_EQ(Num(*status, 0, "Status"), 0);
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  ASSERT_EQ((*pe)["rows"].size(), 3u);
  EXPECT_EQ(Text(*pe, 1, "Parameter"), c.slope);
  EXPECT_TRUE(Close(Num(*pe, 0, "Estimate"), c.b0, 1e-12));
  EXPECT_TRUE(Close(Num(*pe, 1, "Estimate"), c.b1, 1e-12));
  EXPECT_TRUE(Close(Num(*pe, 0, "StdErr"), c.se0, 1e-10));
  EXPECT_TRUE(Close(Num(*pe, 1, "StdErr"), c.se1, 1e-10));
  EXPECT_EQ(Text(*pe, 2, "Parameter"), "_C_");
  EXPECT_EQ(Num(*pe, 2, "Estimate"), 0);
  const int se = Column(*pe, "StdErr");
  ASSERT_GE(se, 0);
  EXPECT_TRUE((*pe)["rows"][2][static_cast<size_t>(se)].is_null()) << (*pe)["rows"][2].dump();
  const auto* it = Table("IterHistory");
  ASSERT_NE(it, nullptr);
  EXPECT_TRUE(Close(Num(*it, (*it)["rows"].size() - 1, "Loglike"), c.logLik, 1e-12));
  EXPECT_NE(Log().find("rests on its bound 0"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Cases, DosresBound, ::testing::ValuesIn(dosres_bound_ref::kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
