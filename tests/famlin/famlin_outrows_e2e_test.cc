// What FAMLIN's OUTPUT data set keeps of records the fit leaves out: a
// record whose response is missing but whose design is complete has its
// linear predictor, standard error, predicted value and limits (residuals
// missing), for a two-level response read by its levels (character or
// numeric), its GEE fit, and the cumulative model. Expected values:
// tests/reference/famlin_outrows.R (glm, geepack::geeglm, ordinal::clm).
#include <cmath>
#include <string>
#include <vector>

#include "tests/famlin/famlin_outrows_ref.h"
#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace {

using qor::test::Close;
using qor::test::QorRun;

class OutRows : public QorRun {
 protected:
  // The value of column `name` in CSV row r (header first).
  static double Cell(const std::vector<std::vector<std::string>>& csv, size_t r, const std::string& name) {
    for (size_t k = 0; k < csv[0].size(); ++k)
      if (csv[0][k] == name) return k < csv[r].size() && csv[r][k] != "." ? std::stod(csv[r][k]) : std::nan("");
    ADD_FAILURE() << "no column " << name;
    return std::nan("");
  }
};

std::string data_step() {
  return std::string("data d;\n  input id x yc $ yn y3;\n  datalines;\n") + famlin_outrows_ref::kData + ";\nrun;\n";
}

constexpr const char* kStats = " xbeta=xb stdxbeta=s p=p lower=lo upper=up";

// Records 4 and 10 have no response: their statistics come from the fit of
// the others; their residuals stay missing.
TEST_F(OutRows, MissingResponseKeepsItsPrediction) {
  using namespace famlin_outrows_ref;
  struct Case {
    const char* name;
    std::string step;
    const double (*want)[5];
    int level;  // the cumulative model's level (0: one row per record)
  };
  const std::string out = std::string(kStats) + " resraw=r;\nrun;\n";
  const std::vector<Case> cases = {
      {"character", "class yc;\n  model yc = x / dist=bin;\n  output out=o" + out, kBinary, 0},
      {"numeric", "model yn = x / dist=bin;\n  output out=o" + out, kBinary, 0},
      {"gee", "class id;\n  model yn = x / dist=bin;\n  repeated subject=id;\n  output out=o" + out, kBinaryGee, 0},
      {"gee_character", "class id yc;\n  model yc = x / dist=bin;\n  repeated subject=id;\n  output out=o" + out,
       kBinaryGee, 0},
      {"ordinal_1", "model y3 = x / dist=mult;\n  output out=o" + std::string(kStats) + ";\nrun;\n", kOrdinal1, 1},
      {"ordinal_2", "model y3 = x / dist=mult;\n  output out=o" + std::string(kStats) + ";\nrun;\n", kOrdinal2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  " + c.step), 0) << Log();
    const auto csv = Csv("o.csv");
    const size_t perRecord = c.level > 0 ? 2 : 1;
    ASSERT_EQ(csv.size(), 1 + 16 * perRecord);
    const size_t records[] = {4, 10};
    for (size_t k = 0; k < 2; ++k) {
      const size_t r = 1 + (records[k] - 1) * perRecord + (c.level > 0 ? static_cast<size_t>(c.level - 1) : 0);
      const char* names[] = {"xb", "s", "p", "lo", "up"};
      for (size_t j = 0; j < 5; ++j)
        EXPECT_TRUE(Close(Cell(csv, r, names[j]), c.want[k][j], 1e-6)) << "record " << records[k] << " " << names[j];
      if (c.level == 0) {
        EXPECT_TRUE(std::isnan(Cell(csv, r, "r"))) << "record " << records[k];
      }
    }
  }
}

// The cumulative model by GEE (independence): its estimates are those of
// the fit, so a record without a response has the fit's linear predictors
// and probabilities, with limits from the empirical covariance.
TEST_F(OutRows, OrdinalGeeKeepsPredictionsOfMissingResponses) {
  using namespace famlin_outrows_ref;
  ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class id;\n  model y3 = x / dist=mult;\n"
                              "  repeated subject=id;\n  output out=o" + kStats + ";\nrun;\n"),
            0)
      << Log();
  const auto csv = Csv("o.csv");
  ASSERT_EQ(csv.size(), 33u);
  const double z = 1.959963984540054;
  const size_t records[] = {4, 10};
  for (size_t k = 0; k < 2; ++k)
    for (int level = 1; level <= 2; ++level) {
      const double(*want)[5] = level == 1 ? kOrdinal1 : kOrdinal2;
      const size_t r = 1 + (records[k] - 1) * 2 + static_cast<size_t>(level - 1);
      const double xb = Cell(csv, r, "xb"), s = Cell(csv, r, "s");
      EXPECT_TRUE(Close(xb, want[k][0], 1e-6)) << records[k] << " " << level;
      EXPECT_TRUE(Close(Cell(csv, r, "p"), want[k][2], 1e-6)) << records[k] << " " << level;
      ASSERT_GT(s, 0) << records[k] << " " << level;
      EXPECT_TRUE(Close(Cell(csv, r, "lo"), 1 / (1 + std::exp(-(xb - z * s))), 1e-9));
      EXPECT_TRUE(Close(Cell(csv, r, "up"), 1 / (1 + std::exp(-(xb + z * s))), 1e-9));
    }
}

}  // namespace

namespace {

// Three BY groups of Poisson counts, the second all 0: its fit cannot
// evaluate its likelihood (the estimates run off to minus infinity).
constexpr const char* kCounts =
    "data c;\n  input b id x y;\n  datalines;\n"
    "1 1 0.5 1\n1 1 1.2 3\n1 2 -0.3 0\n1 2 2.1 4\n1 3 0.7 2\n1 3 1.5 2\n"
    "2 1 0.5 0\n2 1 1.2 0\n2 2 -0.3 0\n2 2 2.1 0\n2 3 0.7 0\n2 3 1.5 0\n"
    "3 1 0.5 2\n3 1 1.2 1\n3 2 -0.3 0\n3 2 2.1 5\n3 3 0.7 1\n3 3 1.5 3\n;\nrun;\n";

// A BY group whose fit fails keeps its records in OUT= with missing
// statistics, after REPEATED as without it, and the log says that its
// generalized estimating equations were not solved; alone, the group
// still writes OUT=.
TEST_F(OutRows, FailedGroupKeepsItsRows) {
  for (const char* repeated : {"", "  repeated subject=id;\n"}) {
    SCOPED_TRACE(repeated);
    const std::string step = std::string("  class id;\n  model y = x / dist=poisson;\n") + repeated +
                             "  output out=o p=p xbeta=xb;\nrun;\n";
    ASSERT_EQ(Run(std::string(kCounts) + "proc famlin data=c;\n  by b;\n" + step), 4) << Log();
    EXPECT_EQ(Logged(500, 550), *repeated != '\0') << Log();
    auto csv = Csv("o.csv");
    ASSERT_EQ(csv.size(), 19u) << Log();
    for (size_t r = 1; r < csv.size(); ++r) {
      const bool failed = csv[r][0] == "2";
      EXPECT_EQ(std::isnan(Cell(csv, r, "p")), failed) << "row " << r;
      EXPECT_EQ(std::isnan(Cell(csv, r, "xb")), failed) << "row " << r;
    }
    ASSERT_EQ(Run("data c;\n  input b id x y;\n  datalines;\n"
                  "2 1 0.5 0\n2 1 1.2 0\n2 2 -0.3 0\n2 2 2.1 0\n2 3 0.7 0\n2 3 1.5 0\n;\nrun;\n"
                  "proc famlin data=c;\n" + step),
              4)
        << Log();
    csv = Csv("o.csv");
    ASSERT_EQ(csv.size(), 7u) << Log();
    for (size_t r = 1; r < csv.size(); ++r) EXPECT_TRUE(std::isnan(Cell(csv, r, "p"))) << "row " << r;
  }
}

}  // namespace

namespace {

// A response the line y = 1 + x fits exactly: the generalized estimating
// equations give the estimates 1 and 1 with standard errors 0 (geepack's
// too) under every working structure, whose correlation cannot be
// estimated from residuals of 0 (the independent one serves, said by
// 521), and OUT= has every record; under BY beside a group that is not
// exact, both groups' records.
TEST_F(OutRows, ExactFitKeepsTheGeeAnalysis) {
  const std::string data =
      "data e;\n  input b id x y;\n  datalines;\n"
      "1 1 1 2\n1 1 2 3\n1 2 3 4\n1 2 4 5\n1 3 5 6\n1 3 6 7\n1 4 2 3\n1 4 5 6\n"
      "2 1 1 2.5\n2 1 2 2.9\n2 2 3 4.4\n2 2 4 4.8\n2 3 5 6.3\n2 3 6 6.6\n2 4 2 3.4\n2 4 5 5.7\n;\nrun;\n";
  for (const char* type : {"ind", "exch", "ar(1)", "un"}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(Run(data + "proc famlin data=e;\n  by b;\n  class id;\n  model y = x;\n  repeated subject=id / type=" +
                  type + ";\n  output out=o p=p;\nrun;\n"),
              4)
        << Log();
    EXPECT_EQ(Logged(500, 521), std::string(type) != "ind") << Log();
    const auto* emp = Table("GEEEmpPEst");
    ASSERT_NE(emp, nullptr) << Listing();
    for (size_t j = 0; j < 2; ++j) {
      EXPECT_TRUE(Close(Num(*emp, j, "Estimate"), 1, 1e-12)) << j;
      EXPECT_EQ(Num(*emp, j, "Stderr"), 0) << j;
    }
    EXPECT_NE(Table("GEEEmpPEst", 1), nullptr);
    const auto csv = Csv("o.csv");
    ASSERT_EQ(csv.size(), 17u);
    for (size_t r = 1; r < 9; ++r) EXPECT_TRUE(Close(Cell(csv, r, "p"), Cell(csv, r, "y"), 1e-12)) << r;
    for (size_t r = 9; r < 17; ++r) EXPECT_FALSE(std::isnan(Cell(csv, r, "p"))) << r;
  }
}

}  // namespace

namespace {

// A response that is 0 everywhere is fitted exactly by y = 0: its deviance
// and the size it is judged against are both 0. The plain fit and the
// generalized estimating equations give the estimates 0 with standard
// errors 0 (said by 190 and 521), and OUT= the predicted value 0.
TEST_F(OutRows, ResponseOfZerosIsAnExactFit) {
  const std::string data =
      "data z;\n  input id x y;\n  datalines;\n1 1 0\n1 2 0\n2 3 0\n2 4 0\n3 5 0\n3 6 0\n;\nrun;\n";
  for (const bool gee : {false, true}) {
    SCOPED_TRACE(gee);
    ASSERT_EQ(Run(data + "proc famlin data=z;\n  class id;\n  model y = x;\n" +
                  (gee ? "  repeated subject=id / type=exch;\n" : "") + "  output out=o p=p;\nrun;\n"),
              4)
        << Log();
    EXPECT_TRUE(Logged(500, 190)) << Log();
    EXPECT_EQ(Logged(500, 521), gee) << Log();
    const auto* est = Table(gee ? "GEEEmpPEst" : "ParameterEstimates");
    ASSERT_NE(est, nullptr) << Listing();
    for (size_t j = 0; j < 2; ++j) {
      EXPECT_EQ(Num(*est, j, "Estimate"), 0) << j;
      EXPECT_EQ(Num(*est, j, gee ? "Stderr" : "StdErr"), 0) << j;
    }
    const auto csv = Csv("o.csv");
    ASSERT_EQ(csv.size(), 7u);
    for (size_t r = 1; r < 7; ++r) EXPECT_EQ(Cell(csv, r, "p"), 0) << r;
  }
}

}  // namespace
