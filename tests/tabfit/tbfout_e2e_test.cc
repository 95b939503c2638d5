// TABFIT's lists given in a later RUN group and its output data sets: a
// first POPULATION or WEIGHT statement after a RUN reads the data again
// (it was ignored); OUTEST= under BY with a group that has fewer
// parameters; functions read from the data under BY; population values
// longer than 16 characters. Reference values of the refits:
// tests/reference/tabfit_far_predictions.R (weighted least squares written
// out).
#include <algorithm>
#include <string>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"
#include "tests/tabfit/tbffar_ref.h"

namespace {

using qor::test::Close;
using qor::test::QorRun;
namespace ref = tbffar_ref;

class tbfout_e2e : public QorRun {
 protected:
  // The values of a CSV column of the work folder, as text.
  std::vector<std::string> Column(const std::string& file, const std::string& name) {
    const auto rows = Csv(file);
    std::vector<std::string> out;
    if (rows.empty()) return out;
    const size_t k = std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin();
    for (size_t i = 1; i < rows.size(); ++i) out.push_back(k < rows[i].size() ? rows[i][k] : "?");
    return out;
  }
};

const char* const kGroups = R"(data d;
  input g h y count @@;
  datalines;
1 1 1 20 1 1 2 15 1 1 3 10  1 2 1 14 1 2 2 18 1 2 3 13
2 1 1 9 2 1 2 16 2 1 3 25  2 2 1 6 2 2 2 12 2 2 3 30
;
run;
)";

// The statement given first in the second RUN group, and the one the first
// RUN group already had: the second fit is the weighted four-population fit.
TEST_F(tbfout_e2e, ListGivenFirstInALaterRunGroupReadsTheDataAgain) {
  struct Case {
    const char* before;
    const char* later;
  };
  for (const Case& c : {Case{"weight count;", "population g h;"}, Case{"population g h;", "weight count;"}}) {
    SCOPED_TRACE(c.later);
    ASSERT_EQ(Run(std::string(kGroups) + "proc tabfit data=d;\n  " + c.before + "\n  model y = g / wls;\nrun;\n  " +
                  c.later + "\n  response;\nrun;\nquit;\n"),
              0)
        << Log();
    ASSERT_EQ(TableCount("Estimates"), 2) << Listing();
    const auto* est = Table("Estimates", 1);
    const auto* anova = Table("ANOVA", 1);
    ASSERT_TRUE(est && anova);
    ASSERT_EQ((*est)["rows"].size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_TRUE(Close(Num(*est, k, "Estimate"), ref::kPopEstimate[k], 1e-9)) << k;
      EXPECT_TRUE(Close(Num(*est, k, "StdErr"), ref::kPopStdErr[k], 1e-9)) << k;
    }
    const size_t last = (*anova)["rows"].size() - 1;
    EXPECT_EQ(Num(*anova, last, "DF"), ref::kPopResidual[1]);
    EXPECT_TRUE(Close(Num(*anova, last, "ChiSq"), ref::kPopResidual[0], 1e-9));
  }
}

// OUTEST= under BY: the second group has two response levels (2
// parameters) where the first had three (4): its cells of B3 and B4 are
// missing, not 0.
TEST_F(tbfout_e2e, OutestCellsAGroupLacksAreMissing) {
  ASSERT_EQ(Run(R"(data d;
  input s x y count @@;
  datalines;
1 1 1 20 1 1 2 15 1 1 3 10  1 2 1 14 1 2 2 18 1 2 3 13  1 3 1 9 1 3 2 16 1 3 3 25
2 1 1 20 2 1 2 15  2 2 1 14 2 2 2 18  2 3 1 9 2 3 2 16
;
run;
proc tabfit data=d;
  by s;
  weight count;
  direct x;
  model y = x / wls;
  response / outest=e;
run;
quit;
)"),
            0)
      << Log();
  const std::vector<std::string> s = Column("e.csv", "s"), b2 = Column("e.csv", "B2"), b3 = Column("e.csv", "B3"),
                                 b4 = Column("e.csv", "B4");
  ASSERT_EQ(s.size(), 5u + 3u);
  for (size_t r = 0; r < s.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(s[r], r < 5 ? "1" : "2");
    EXPECT_NE(b2[r], ".");
    EXPECT_EQ(b3[r] == ".", r >= 5);
    EXPECT_EQ(b4[r] == ".", r >= 5);
  }
}

// Functions read from the data under BY (MODEL _F_ with RESPONSE READ):
// every OUT= and OUTEST= row carries its group's BY value.
TEST_F(tbfout_e2e, FunctionsReadFromTheDataKeepTheirByValues) {
  ASSERT_EQ(Run(R"(data f(type=est);
  input s _type_ $ _name_ $ f1 f2 f3 f4;
  datalines;
1 PARMS . 0.3333 0.3333 0.2963 0.3704
1 COV f1 0.0041 -0.0021 0.0016 -0.0006
1 COV f2 -0.0021 0.0041 -0.0005 0.0005
1 COV f3 0.0016 -0.0005 0.0039 -0.0020
1 COV f4 -0.0006 0.0005 -0.0020 0.0043
2 PARMS . 0.3033 0.3633 0.2763 0.3904
2 COV f1 0.0041 -0.0021 0.0016 -0.0006
2 COV f2 -0.0021 0.0041 -0.0005 0.0005
2 COV f3 0.0016 -0.0005 0.0039 -0.0020
2 COV f4 -0.0006 0.0005 -0.0020 0.0043
;
run;
proc tabfit data=f;
  by s;
  model _f_ = (1 0, 1 0, 0 1, 0 1);
  response read f1-f4 / out=o outest=e;
run;
quit;
)"),
            0)
      << Log();
  const std::vector<std::string> o = Column("o.csv", "s"), e = Column("e.csv", "s");
  ASSERT_EQ(o.size(), 8u);
  ASSERT_EQ(e.size(), 6u);
  for (size_t r = 0; r < o.size(); ++r) EXPECT_EQ(o[r], r < 4 ? "1" : "2") << r;
  for (size_t r = 0; r < e.size(); ++r) EXPECT_EQ(e[r], r < 3 ? "1" : "2") << r;
}

// Population values longer than the 16 characters by which levels are told
// apart are written to OUT= whole, in the variable's own length, so that
// OUT= merges back with the data.
TEST_F(tbfout_e2e, LongPopulationValuesAreWrittenWhole) {
  ASSERT_EQ(Run(R"(data d;
  length region $ 24;
  input region $ y count @@;
  datalines;
north-east-region-a 1 20 north-east-region-a 2 15 south 1 14 south 2 18
west-and-far-west-region 1 9 west-and-far-west-region 2 16
;
run;
proc tabfit data=d;
  weight count;
  population region;
  model y = region / wls;
  response / out=o;
run;
quit;
)"),
            0)
      << Log();
  const std::vector<std::string> region = Column("o.csv", "region");
  std::vector<std::string> seen;
  for (const std::string& v : region)
    if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(v);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"north-east-region-a", "south", "west-and-far-west-region"}));
  EXPECT_NE(Work("o.meta.json").find("\"length\": 24"), std::string::npos) << Work("o.meta.json");
}

}  // namespace
