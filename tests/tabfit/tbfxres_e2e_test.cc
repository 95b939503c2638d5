// Response designs of the REPEATED and FACTORS statements, run through qor:
// the _RESPONSE_= effects over PROFILE= values (a condition on a factor
// included), the full factorial of the factors without a list, and the
// PROFILE= errors. Expected values: tests/reference/tabfit_wls.R (the
// repeated-measures section) and the deviation coding written out below.
#include <string>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace {

using qor::test::Close;
using qor::test::QorRun;

constexpr double kTol = 1e-9;

// Four binary responses at (side, time) = (1,1), (1,2), (2,1), (2,2).
const char* kData = R"(data rm;
  input r1 r2 r3 r4 count @@;
  datalines;
1 1 1 1 12  1 1 1 2 7  1 1 2 1 5  1 1 2 2 9  1 2 1 1 6  1 2 1 2 8  1 2 2 1 4  1 2 2 2 11
2 1 1 1 9  2 1 1 2 5  2 1 2 1 6  2 1 2 2 8  2 2 1 1 7  2 2 1 2 10  2 2 2 1 5  2 2 2 2 13
;
run;
)";

struct Design {
  const char* list;
  std::vector<double> b, se, chi;  // chi: intercept, side, time, residual
};
const Design kDesigns[] = {
    {"side time",
     {0.48131849883759542, 0.011748588508801075, 0.023455662570574586},
     {0.02531512452515974, 0.022261242910082399, 0.02148505153330816},
     {361.49722765585744, 0.27853037818089349, 1.1918527728950516, 0.84066755230821855}},
    // The time effect within side 1 only: its column is 0 on side 2.
    {"side time(side=1)",
     {0.48292682926829272, 0.011382113821138221, 0},
     {0.025317688793680567, 0.022321741925791231, 0.030066592756745815},
     {363.84344300361471, 0.26000977955150478, 0, 2.0325203252031656}},
};

class tbfxres_e2e : public QorRun {};

TEST_F(tbfxres_e2e, ResponseEffectsOverProfileValues) {
  for (const Design& d : kDesigns) {
    SCOPED_TRACE(d.list);
    ASSERT_EQ(Run(std::string(kData) + "proc tabfit data=rm;\n  weight count;\n"
                                       "  model r1*r2*r3*r4 = _response_ / noprofile;\n"
                                       "  repeated side 2, time 2 / _response_ = " +
                  d.list + " profile = (1 1, 1 2, 2 1, 2 2);\n  response marginals;\nrun;\nquit;\n"),
              0)
        << Log();
    const auto* est = Table("Estimates");
    const auto* anova = Table("ANOVA");
    ASSERT_TRUE(est && anova) << Listing();
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(Close(Num(*est, i, "Estimate"), d.b[i], kTol, 1e-15)) << i;
      EXPECT_TRUE(Close(Num(*est, i, "StdErr"), d.se[i], kTol)) << i;
    }
    // One row per effect of the list, named by it.
    ASSERT_EQ((*anova)["rows"].size(), 4u);
    EXPECT_EQ(Text(*anova, 1, "Source"), "side");
    for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(Close(Num(*anova, k, "ChiSq"), d.chi[k], kTol, 1e-15)) << k;
    const auto* design = Table("ResponseDesign");
    ASSERT_NE(design, nullptr);
    EXPECT_EQ(Num(*design, 3, "D2"), -1);  // side 2, time 2
  }
}

// Without _RESPONSE_= the columns are the full factorial of the factors in
// deviation coding: TIME (2), SIDE (1), TIME x SIDE (2), the rows running
// through the levels with the last factor fastest.
TEST_F(tbfxres_e2e, FullFactorialOfTheFactors) {
  std::string data = "data six;\n  input t1s1 t1s2 t2s1 t2s2 t3s1 t3s2 count @@;\n  datalines;\n";
  const char* rows[] = {"1 1 1 1 1 1 5", "1 2 1 2 1 2 4", "2 1 2 1 2 1 6", "1 1 2 2 1 1 3", "2 2 1 1 2 2 7",
                        "1 2 2 1 2 1 4", "2 1 1 2 1 2 5", "2 2 2 2 2 2 6", "1 1 1 2 2 1 3", "2 1 2 2 1 1 4"};
  for (const char* r : rows) data += std::string(r) + "\n";
  data += ";\nrun;\n";
  ASSERT_EQ(Run(data + "proc tabfit data=six;\n  weight count;\n"
                       "  model t1s1*t1s2*t2s1*t2s2*t3s1*t3s2 = _response_ / noprofile noparm;\n"
                       "  repeated time 3, side 2;\n  response marginals;\nrun;\nquit;\n"),
            0)
      << Log();
  const auto* design = Table("ResponseDesign");
  ASSERT_NE(design, nullptr) << Listing();
  const double expected[6][5] = {{1, 0, 1, 1, 0},   {1, 0, -1, -1, 0}, {0, 1, 1, 0, 1},
                                 {0, 1, -1, 0, -1}, {-1, -1, 1, -1, -1}, {-1, -1, -1, 1, 1}};
  for (size_t i = 0; i < 6; ++i)
    for (size_t j = 0; j < 5; ++j)
      EXPECT_EQ(Num(*design, i, "D" + std::to_string(j + 2)), expected[i][j]) << i << j;
}

TEST_F(tbfxres_e2e, ProfileErrorsGetTheirMessages) {
  struct Case {
    const char* profile;
    int message;
    const char* text;  // a piece of the message, or null
  } const cases[] = {
      {"(1 1, 1 2, 2 1, 2)", 161, nullptr},     // a row without its second value
      {"(1 1, 1 2, 2 1, 3 2)", 162, nullptr},   // a third side value for two levels
      // One side value for two levels: the count of the values seen.
      {"(1 1, 1 1, 1 2, 1 2)", 172, "Factor 1 shows 1 different values in PROFILE= instead of its 2 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    EXPECT_NE(Run(std::string(kData) + "proc tabfit data=rm;\n  weight count;\n"
                                       "  model r1*r2*r3*r4 = _response_;\n"
                                       "  repeated side 2, time 2 / _response_ = side time profile = " +
                  c.profile + ";\n  response marginals;\nrun;\nquit;\n"),
              0);
    EXPECT_TRUE(Logged(232, c.message)) << Log();
    if (c.text != nullptr) {
      EXPECT_NE(Log().find(c.text), std::string::npos) << Log();
    }
  }
}

}  // namespace
