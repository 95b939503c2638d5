// Random effects with G given as a combination of LDATA= matrices
// (TYPE=LIN, RANDOM and REPEATED) through qor against REML fits written
// out in R (tests/reference/remla_ldata.R), in both layouts of the data
// set, and the defects of such a data set.
#include <cmath>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

struct LinCase {
  const char* name;
  int order;
  bool longLayout;
  const char* ldata;
  const char* parms;
  std::vector<double> estimates;
  double m2;
};

#include "tests/remla/data/remla_ldata_ref.inc"

using qor::test::QorRun;

class rmlldata_e2e : public QorRun {
 protected:
  int RunWith(int order, const std::string& ldataStep, const std::string& parms = "") {
    return Run(std::string("data d;\n  input A y;\n  datalines;\n") + kLinRows + ";\nrun;\n" + ldataStep +
               "proc remla data=d;\nclass A; model y = ;\nrandom A / type=lin(" + std::to_string(order) +
               ") ldata=l;\n" + parms + "\nrun;\n");
  }
  static std::string Step(const LinCase& c) {
    return std::string("data l;\n  input Parm Row ") + (c.longLayout ? "Col Value" : "Col1 Col2 Col3 Col4 Col5") +
           ";\n  datalines;\n" + c.ldata + ";\nrun;\n";
  }
};

TEST_F(rmlldata_e2e, FitsAgreeWithR) {
  for (const LinCase& c : kLinCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunWith(c.order, Step(c), c.parms), 0) << Log();
    const nlohmann::json* t = Table("CovParms");
    ASSERT_NE(t, nullptr) << Log();
    ASSERT_EQ((*t)["rows"].size(), c.estimates.size()) << Listing();
    for (size_t k = 0; k < c.estimates.size(); ++k)
      EXPECT_NEAR(Num(*t, k, "Estimate"), c.estimates[k], 1e-6 * std::fabs(c.estimates[k])) << k;
    const nlohmann::json* fs = Table("FitStatistics");
    ASSERT_NE(fs, nullptr);
    EXPECT_NEAR(Num(*fs, 0, "Value"), c.m2, 1e-8 * c.m2);
  }
}

// A REPEATED LIN structure, with subjects that each miss one level of the
// REPEATED effect: the matrices have the order of the structure.
TEST_F(rmlldata_e2e, RepeatedFitAgreesWithR) {
  ASSERT_EQ(Run(std::string("data o;\n  input s age y t;\n  datalines;\n") + kRepRows +
                ";\nrun;\ndata l;\n  input Parm Row Col Value;\n  datalines;\n" + kRepLdata +
                ";\nrun;\nproc remla data=o;\nclass s t; model y = age;\n"
                "repeated t / subject=s type=lin(2) ldata=l;\nrun;\n"),
            0)
      << Log();
  const nlohmann::json* t = Table("CovParms");
  ASSERT_NE(t, nullptr) << Log();
  ASSERT_EQ((*t)["rows"].size(), kRepEstimates.size()) << Listing();
  for (size_t k = 0; k < kRepEstimates.size(); ++k)
    EXPECT_NEAR(Num(*t, k, "Estimate"), kRepEstimates[k], 1e-6 * std::fabs(kRepEstimates[k])) << k;
  const nlohmann::json* fs = Table("FitStatistics");
  ASSERT_NE(fs, nullptr);
  EXPECT_NEAR(Num(*fs, 0, "Value"), kRepM2, 1e-8 * kRepM2);
}

// Observations outside the matrices are skipped; a missing row number or
// value in the lower triangle, or a missing variable, ends the procedure.
TEST_F(rmlldata_e2e, Defects) {
  const LinCase& c = kLinCases[0];
  const std::string extra = std::string(c.ldata) + "0 1 1 5\n2 1 1 5\n1 6 1 5\n1 1 7 5\n";
  ASSERT_EQ(RunWith(1, std::string("data l;\n  input Parm Row Col Value;\n  datalines;\n") + extra + ";\nrun;\n"), 0)
      << Log();
  const nlohmann::json* t = Table("CovParms");
  ASSERT_NE(t, nullptr);
  EXPECT_NEAR(Num(*t, 0, "Estimate"), c.estimates[0], 1e-6 * c.estimates[0]);
  struct Bad {
    const char* step;
    int message;
  } bad[] = {{"data l;\n  input Parm Row Col Value;\n  datalines;\n1 . 1 1\n;\nrun;\n", 155},
             {"data l;\n  input Parm Row Col1 Col2 Col3 Col4 Col5;\n  datalines;\n1 2 . 1 . . .\n;\nrun;\n", 155},
             {"data l;\n  input Parm Row Col1 Col2;\n  datalines;\n1 1 1 .\n;\nrun;\n", 143}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.step);
    EXPECT_NE(RunWith(1, b.step), 0);
    EXPECT_TRUE(Logged(337, b.message)) << Log();
  }
}

}  // namespace
