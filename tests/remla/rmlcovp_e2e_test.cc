// The covariance-parameter table with COVTEST and CL through qor against
// an independent computation in R (tests/reference/remla_out_covp.R): REML
// estimates, standard errors from twice the inverse Hessian of -2 log L,
// Wald Z with one-sided p for variances, Satterthwaite chi-square limits
// for variances and Wald limits for an AR(1) correlation.
#include <cmath>
#include <string>

#include "tests/lib/qor_run.h"

namespace {

// One expected CovParms row. `row` is zero-based and indexes both the printed table and the label
// arrays of the first test. The later tests take kCovpRef[0] and kCovpRef[1] as the Intercept and
// Residual rows of "ri", so that order has to hold.
struct RefCovp {
  const char* model;
  int row;
  double estimate, stdErr, z, p, lower, upper;
};

#include "tests/remla/data/remla_out_covp_ref.inc"

// Unbalanced on purpose of the layout: subjects have three to five rows and not the same x values.
// The text ends its own step with run, so a procedure can be appended directly.
const char* kRi =
    "data ri;\n  input s x y;\n  datalines;\n"
    "1 1 5.1\n1 2 6.0\n1 3 7.2\n1 4 7.9\n2 1 3.2\n2 2 4.1\n2 4 6.3\n"
    "3 1 6.8\n3 2 7.1\n3 3 8.4\n3 4 9.0\n3 5 10.2\n4 2 4.4\n4 3 5.0\n4 5 6.9\n"
    "5 1 5.5\n5 3 6.6\n5 4 7.9\n5 5 8.1\n6 1 2.9\n6 2 4.2\n6 3 4.6\n;\nrun;\n";
// Five subjects with four rows each, in time order. RunModel relies on two things here: the first
// data row begins "1 1 3.1", and each subject number is a single digit.
const char* kAr =
    "data ar;\n  input s t y;\n  datalines;\n"
    "1 1 3.1\n1 2 3.9\n1 3 4.4\n1 4 5.6\n2 1 2.2\n2 2 2.4\n2 3 3.5\n2 4 3.3\n"
    "3 1 4.0\n3 2 4.9\n3 3 5.3\n3 4 6.4\n4 1 2.8\n4 2 3.6\n4 3 3.1\n4 4 4.5\n"
    "5 1 3.5\n5 2 3.2\n5 3 4.6\n5 4 5.1\n;\nrun;\n";

using qor::test::QorRun;

class rmlcovp_e2e : public QorRun {
 protected:
  // Builds the data step and the procedure call as one program and returns what Run gives, which
  // the tests expect to be 0. `options` goes verbatim into the PROC statement. A name other than
  // "ri" or "grp" takes the plain AR(1) model.
  int RunModel(const std::string& model, const std::string& options) {
    if (model == "ri")
      return Run(std::string(kRi) + "proc remla data=ri " + options +
                 ";\n  class s;\n  model y = x;\n  random int / subject=s;\nrun;\n");
    // "grp": one AR(1) block per group of subjects (odd and even).
    std::string data = kAr;
    // The grouped model needs an extra variable g, so the header is written anew and the data rows
    // are copied from kAr with a group number added.
    if (model == "grp") {
      data = "data ar;\n  input s t y g;\n  datalines;\n";
      const std::string rows(kAr + std::string(kAr).find("1 1 3.1"));
      // Copies line by line up to the closing semicolon. The parity is that of the character code
      // of the first digit: '1' is 49, so "1 1 3.1" becomes "1 1 3.1 1", while '2' is 50 and its
      // rows end in 2.
      for (size_t a = 0, b; (b = rows.find('\n', a)) != std::string::npos && rows[a] != ';'; a = b + 1)
        data += rows.substr(a, b - a) + (rows[a] % 2 == 1 ? " 1\n" : " 2\n");
      data += ";\nrun;\n";
    }
    return Run(data + "proc remla data=ar " + options + ";\n  class s" + (model == "grp" ? " g" : "") +
               ";\n  model y = t;\n  repeated / subject=s type=ar(1)" + (model == "grp" ? " group=g" : "") +
               ";\nrun;\n");
  }
};

TEST_F(rmlcovp_e2e, TestsAndLimitsAgreeWithR) {
  // Expected labels by table row. Models with two parameters leave the last two entries null, so
  // their reference rows must stay at 0 and 1.
  const struct {
    const char* model;
    const char* names[4];
    const char* subjects[4];
    const char* groups[4];
  } models[] = {{"ri", {"Intercept", "Residual"}, {"s", ""}, {"", ""}},
                {"ar", {"AR(1)", "Residual"}, {"s", ""}, {"", ""}},
                {"grp", {"Variance", "AR(1)", "Variance", "AR(1)"}, {"s", "s", "s", "s"}, {"g 1", "g 1", "g 2", "g 2"}}};
  for (const auto& m : models) {
    SCOPED_TRACE(m.model);
    ASSERT_EQ(RunModel(m.model, "covtest cl"), 0) << Log();
    const nlohmann::json* t = Table("CovParms");
    ASSERT_NE(t, nullptr) << Listing();
    // The reference rows of all models share one array; those of other models are skipped.
    for (const RefCovp& c : kCovpRef) {
      if (std::string(c.model) != m.model) continue;
      const size_t r = static_cast<size_t>(c.row);
      SCOPED_TRACE(r);
      EXPECT_EQ(Text(*t, r, "CovParm"), m.names[r]);
      EXPECT_EQ(Text(*t, r, "Subject"), m.subjects[r]);
      EXPECT_EQ(Text(*t, r, "Group"), m.groups[r]);
      // Tolerances are relative. Estimate, StdErr, ZValue and ProbZ scale by the signed reference,
      // which therefore has to be positive; the limits use the absolute value, as a correlation's
      // limit can be negative.
      EXPECT_NEAR(Num(*t, r, "Estimate"), c.estimate, 1e-5 * c.estimate);
      EXPECT_NEAR(Num(*t, r, "StdErr"), c.stdErr, 1e-4 * c.stdErr);
      EXPECT_NEAR(Num(*t, r, "ZValue"), c.z, 1e-4 * c.z);
      EXPECT_NEAR(Num(*t, r, "ProbZ"), c.p, 1e-3 * c.p);
      EXPECT_EQ(Num(*t, r, "Alpha"), 0.05);
      EXPECT_NEAR(Num(*t, r, "Lower"), c.lower, 1e-4 * std::fabs(c.lower));
      EXPECT_NEAR(Num(*t, r, "Upper"), c.upper, 1e-4 * std::fabs(c.upper));
    }
  }
}

// Under NOBOUND a variance component loses its zero bound: a two-sided
// ProbZ and Wald limits; the residual variance keeps the one-sided test
// and chi-square limits.
TEST_F(rmlcovp_e2e, NoboundGivesWaldForVariances) {
  ASSERT_EQ(RunModel("ri", "nobound covtest cl"), 0) << Log();
  const nlohmann::json* t = Table("CovParms");
  ASSERT_NE(t, nullptr) << Listing();
  const RefCovp& u = kCovpRef[0];
  const RefCovp& e = kCovpRef[1];
  // Doubling the one-sided p gives the two-sided one, and the tolerance doubles with it, staying
  // at 1e-3 relative.
  EXPECT_NEAR(Num(*t, 0, "ProbZ"), 2 * u.p, 2e-3 * u.p);
  // The tolerance is absolute because a Wald limit may lie near or below zero.
  EXPECT_NEAR(Num(*t, 0, "Lower"), u.estimate - 1.959963984540054 * u.stdErr, 1e-4);
  EXPECT_NEAR(Num(*t, 0, "Upper"), u.estimate + 1.959963984540054 * u.stdErr, 1e-4);
  EXPECT_NEAR(Num(*t, 1, "ProbZ"), e.p, 1e-3 * e.p);
  EXPECT_NEAR(Num(*t, 1, "Lower"), e.lower, 1e-4 * e.lower);
  EXPECT_NEAR(Num(*t, 1, "Upper"), e.upper, 1e-4 * e.upper);
}

// The columns each option brings, and the ratio to the residual variance.
TEST_F(rmlcovp_e2e, ColumnsFollowTheOptions) {
  // Some options imply others: ord also brings the COVTEST columns, and alpha= alone brings the
  // limits.
  const struct {
    const char* options;
    bool test, ord, cl, ratio;
  } cases[] = {
      {"", false, false, false, false},        {"covtest", true, false, false, false},
      {"cl", false, false, true, false},       {"ord", true, true, false, false},
      {"covtest=wald cl=wald", true, false, true, false}, {"alpha=0.1 ratio", false, false, true, true},
      {"noprofile covtest ratio", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(RunModel("ri", c.options), 0) << Log();
    const nlohmann::json* t = Table("CovParms");
    ASSERT_NE(t, nullptr) << Listing();
    EXPECT_EQ(Column(*t, "StdErr") >= 0, c.test);
    EXPECT_EQ(Column(*t, "ZValue") >= 0, c.test);
    EXPECT_EQ(Column(*t, "ProbZ") >= 0, c.test);
    EXPECT_EQ(Column(*t, "OrdZ") >= 0, c.ord);
    EXPECT_EQ(Column(*t, "Lower") >= 0, c.cl);
    EXPECT_EQ(Column(*t, "Ratio") >= 0, c.ratio);
    // The estimate must match the same reference under each option set, noprofile included.
    EXPECT_NEAR(Num(*t, 0, "Estimate"), kCovpRef[0].estimate, 1e-5 * kCovpRef[0].estimate);
    if (c.test) {
      EXPECT_NEAR(Num(*t, 0, "StdErr"), kCovpRef[0].stdErr, 1e-4 * kCovpRef[0].stdErr);
    }
    if (c.ratio) {
      EXPECT_NEAR(Num(*t, 0, "Ratio"), kCovpRef[0].estimate / kCovpRef[1].estimate, 1e-4 * 26);
      EXPECT_EQ(Num(*t, 1, "Ratio"), 1.0);
    }
    if (c.ord) {
      const double z = kCovpRef[0].z, se = kCovpRef[0].stdErr;
      // OrdZ is the standard normal density at z divided by the standard error. With z = 1 and a
      // standard error of 2 it would be 0.24197 / 2, about 0.121.
      EXPECT_NEAR(Num(*t, 0, "OrdZ"), std::exp(-z * z / 2) / std::sqrt(2 * M_PI) / se, 1e-4);
    }
    if (std::string(c.options).find("alpha=0.1") != std::string::npos) {
      EXPECT_EQ(Num(*t, 0, "Alpha"), 0.1);
      // 90% limits lie inside the 95% ones.
      EXPECT_GT(Num(*t, 0, "Lower"), kCovpRef[0].lower);
      EXPECT_LT(Num(*t, 0, "Upper"), kCovpRef[0].upper);
    }
  }
}

}  // namespace

namespace {

// The example programs of the mixed-model procedure run and print their
// covariance parameters with positive estimates and standard errors.
TEST_F(rmlcovp_e2e, ExamplesRun) {
  // `parameters` is the exact number of CovParms rows each program must print.
  const struct {
    const char* file;
    int parameters;
  } examples[] = {{QOR_SOURCE_DIR "/examples/remla_intercept.qor", 2},
                  {QOR_SOURCE_DIR "/examples/remla_repeated.qor", 2},
                  {QOR_SOURCE_DIR "/examples/remla_splitplot.qor", 3},
                  {QOR_SOURCE_DIR "/examples/remla_spatial.qor", 2}};
  for (const auto& e : examples) {
    SCOPED_TRACE(e.file);
    ASSERT_EQ(Run(Read(e.file)), 0) << Log();
    const nlohmann::json* t = Table("CovParms");
    ASSERT_NE(t, nullptr) << Listing();
    // Checked before the loop, since an empty table would otherwise pass with no row examined.
    ASSERT_EQ((*t)["rows"].size(), static_cast<size_t>(e.parameters));
    for (size_t r = 0; r < (*t)["rows"].size(); ++r) {
      EXPECT_GT(Num(*t, r, "Estimate"), 0) << r;
      EXPECT_GT(Num(*t, r, "StdErr"), 0) << r;
    }
  }
}

}  // namespace
