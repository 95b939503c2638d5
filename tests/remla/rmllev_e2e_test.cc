// REMLA model set-up through qor: ModelInfo and ClassLevels of the standard
// model forms, the block refusals, NOCLPRINT, BY groups with a group that
// cannot be set up, and the warning that ends every group before a fit.
#include <string>
#include <utility>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

using qor::test::QorRun;

// Four subjects s measured at times t = 1..3, in two groups g; x a
// covariate, c a CLASS variable with a blank value in group h of BY
// variable k.
const char kData[] = R"(data d;
  input k $ s g $ t x c $ y @@;
  datalines;
p 1 u 1 0.5 m 10.1  p 1 u 2 1.0 n 11.3  p 1 u 3 1.5 m 12.0
p 2 u 1 0.7 n 9.2   p 2 u 2 1.1 m 12.5  p 2 u 3 1.9 n 12.9
p 3 v 1 0.4 m 10.8  p 3 v 2 1.3 n 13.1  p 3 v 3 1.8 m 14.2
p 4 v 1 0.6 n 8.7   p 4 v 2 0.9 m 11.0  p 4 v 3 1.6 n 11.8
h 5 u 1 0.5 . 10.0  h 5 u 2 1.0 . 11.0  h 5 u 3 1.5 . 12.5
;
run;
data e;
  input k $ s g $ t x c $ y @@;
  datalines;
p 1 u 1 0.5 m 10.1  p 1 u 2 1.0 n 11.3  p 1 u 3 1.5 m 12.0
p 2 u 1 0.7 n 9.2   p 2 u 2 1.1 m 12.5  p 2 u 3 1.9 n 12.9
p 3 v 1 0.4 m 10.8  p 3 v 2 1.3 n 13.1  p 3 v 3 1.8 m 14.2
p 4 v 1 0.6 n 8.7   p 4 v 2 0.9 m 11.0  p 4 v 3 1.6 n 11.8
;
run;
)";

using Rows = std::vector<std::pair<std::string, std::string>>;

class rmllev_e2e : public QorRun {
 protected:
  // PROC REMLA on d, or on e (group p of d) when statements begins "@".
  int RunRemla(std::string statements, const std::string& options = "") {
    std::string set = "d";
    if (!statements.empty() && statements[0] == '@') {
      set = "e";
      statements.erase(0, 1);
    }
    return Run(std::string(kData) + "proc remla data=" + set + options + ";\n" + statements + "\nrun;\n");
  }
  void ExpectInfo(const Rows& want, int occurrence = 0) {
    const nlohmann::json* t = Table("ModelInfo", occurrence);
    ASSERT_NE(t, nullptr) << Log();
    EXPECT_EQ((*t)["path"], "Zoru.Remla.ModelInfo");
    Rows got;
    for (size_t r = 0; r < (*t)["rows"].size(); ++r) got.emplace_back(Text(*t, r, "Descr"), Text(*t, r, "Value"));
    EXPECT_EQ(got, want);
  }
  void ExpectLevels(const std::vector<std::vector<std::string>>& want, int occurrence = 0) {
    const nlohmann::json* t = Table("ClassLevels", occurrence);
    ASSERT_NE(t, nullptr) << Log();
    ASSERT_EQ((*t)["rows"].size(), want.size());
    for (size_t r = 0; r < want.size(); ++r) {
      EXPECT_EQ(Text(*t, r, "Class"), want[r][0]);
      EXPECT_EQ(Num(*t, r, "Levels"), std::stod(want[r][1]));
      EXPECT_EQ(Text(*t, r, "Values"), want[r][2]);
    }
  }
};

const std::pair<std::string, std::string> kData1{"Data Set", "WORK.E"}, kDataD{"Data Set", "WORK.D"}, kDep{"Dependent Variable", "y"},
    kReml{"Estimation Method", "REML"}, kProfile{"Residual Variance Method", "Profile"},
    kModelSe{"Fixed Effects SE Method", "Model-Based"}, kContain{"Degrees of Freedom Method", "Containment"},
    kBetween{"Degrees of Freedom Method", "Between-Within"};

// The four model forms of the set-up: random intercept, random intercept
// and slope by subject, repeated measures with an unstructured R, and a
// GROUP= structure. The first is fitted: one covariance-parameter table.
TEST_F(rmllev_e2e, ModelInfoAndClassLevelsOfTheModelForms) {
  ASSERT_EQ(RunRemla("@ class s;\n model y = x;\n random intercept / subject=s;"), 0) << Log();
  ExpectInfo({kData1, kDep, {"Covariance Structure", "Variance Components"}, {"Subject Effect", "s"}, kReml, kProfile,
              kModelSe, kContain});
  ExpectLevels({{"s", "4", "1 2 3 4"}});
  EXPECT_FALSE(Logged(337, 990));
  EXPECT_EQ(TableCount("CovParms"), 1);

  ASSERT_EQ(RunRemla("@ class s;\n model y = x;\n random intercept x / subject=s type=un;"), 0) << Log();
  ExpectInfo({kData1, kDep, {"Covariance Structure", "Unstructured"}, {"Subject Effect", "s"}, kReml, kProfile,
              kModelSe, kContain});

  // REPEATED with UN: the R structure carries the variances (no profiling).
  ASSERT_EQ(RunRemla("@ class s t;\n model y = t;\n repeated t / subject=s type=un;"), 0) << Log();
  ExpectInfo({kData1, kDep, {"Covariance Structure", "Unstructured"}, {"Subject Effect", "s"}, kReml,
              {"Residual Variance Method", "None"}, kModelSe, kBetween});
  ExpectLevels({{"s", "4", "1 2 3 4"}, {"t", "3", "1 2 3"}});

  // GROUP=: an AR(1) per group gets its own variance; the residual is not profiled.
  ASSERT_EQ(RunRemla("@ class s g;\n model y = x;\n repeated / type=ar(1) subject=s group=g;"), 0) << Log();
  ExpectInfo({kData1, kDep, {"Covariance Structure", "Autoregressive"}, {"Subject Effect", "s"},
              {"Group Effect", "g"}, kReml, {"Residual Variance Method", "None"}, kModelSe, kBetween});
  ExpectLevels({{"s", "4", "1 2 3 4"}, {"g", "2", "u v"}});

  // RANDOM and REPEATED: the distinct structures in block order, subjects
  // of both statements, plural descriptions.
  ASSERT_EQ(RunRemla("@ class s g t;\n model y = x;\n random g t / type=vc;\n repeated / type=ar(1) subject=s;"), 0)
      << Log();
  ExpectInfo({kData1, kDep, {"Covariance Structures", "Variance Components, Autoregressive"}, {"Subject Effect", "s"},
              kReml, kProfile, kModelSe, kContain});
  // (The fit on these few observations ends with a final Hessian that is not
  // positive definite: the warnings code.)
  ASSERT_EQ(RunRemla("@ class s;\n model y = x;\n random intercept / subject=s;\n repeated / subject=s type=cs;"), 4)
      << Log();
  ExpectInfo({kData1, kDep, {"Covariance Structures", "Variance Components, Compound Symmetry"},
              {"Subject Effects", "s, s"}, kReml, kProfile, kModelSe, kContain});
}

// The method, residual, standard-error and degrees-of-freedom rows follow
// the options; a model without covariance statements is "Diagonal".
TEST_F(rmllev_e2e, ModelInfoRowsFollowTheOptions) {
  struct Case {
    std::string options, statements;
    Rows tail;     // the rows after the dependent variable
    int exit = 0;  // 4: an option is ignored with a WARNING
  } const cases[] = {
      {"", " model y = x;",
       {{"Covariance Structure", "Diagonal"}, kReml, kProfile, kModelSe, {"Degrees of Freedom Method", "Residual"}}},
      {" method=ml", " class s;\n model y = x / ddfm=kr;\n random s;",
       {{"Covariance Structure", "Variance Components"}, {"Estimation Method", "ML"}, kProfile,
        {"Fixed Effects SE Method", "Kenward-Roger"}, {"Degrees of Freedom Method", "Kenward-Roger"}}},
      {" method=mivque0 empirical", " class s;\n model y = x / ddfm=satterth;\n random intercept / subject=s;",
       {{"Covariance Structure", "Variance Components"}, {"Subject Effect", "s"}, {"Estimation Method", "MIVQUE0"},
        kProfile, {"Fixed Effects SE Method", "Empirical"}, kContain},
       4},
      {" method=type1", " class s;\n model y = x;\n random s;",
       {{"Covariance Structure", "Variance Components"}, {"Estimation Method", "Type 1"},
        {"Residual Variance Method", "Factor"}, kModelSe, kContain}},
      {" noprofile", " class s;\n model y = x / ddfm=satterth;\n random s;",
       {{"Covariance Structure", "Variance Components"}, kReml, {"Residual Variance Method", "Parameter"}, kModelSe, {"Degrees of Freedom Method", "Satterthwaite"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + c.statements);
    ASSERT_EQ(RunRemla("@" + c.statements, c.options), c.exit) << Log();
    Rows want{kData1, kDep};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    ExpectInfo(want);
  }
}

// NOCLPRINT=n prints the values of variables with fewer than n levels only;
// NOCLPRINT alone prints no ClassLevels table.
TEST_F(rmllev_e2e, NoclprintLimitsTheLevelValues) {
  ASSERT_EQ(RunRemla("@ class s g t;\n model y = t;\n random g;", " noclprint=3"), 0) << Log();
  ExpectLevels({{"s", "4", "not printed"}, {"g", "2", "u v"}, {"t", "3", "not printed"}});
  EXPECT_TRUE(Logged(337, 194));
  ASSERT_EQ(RunRemla("@ class s;\n model y = x;\n random s;", " noclprint"), 0) << Log();
  EXPECT_EQ(TableCount("ClassLevels"), 0);
  EXPECT_EQ(TableCount("ModelInfo"), 1);
}

// Refusals of the set-up end the procedure with their message.
TEST_F(rmllev_e2e, BlockAndMethodRefusals) {
  struct Case {
    std::string options, statements;
    int message;
  } const cases[] = {
      {"", " class s t g;\n model y = x;\n repeated t g / type=cs subject=s;", 187},
      {"", " class s t;\n model y = x;\n repeated t / type=un@cs subject=s;", 186},
      {"", " class s;\n model y = x;\n random intercept / type=ar(2) subject=s;", 199},
      {"", " class s;\n model y = x;\n repeated / type=arma(2,1) subject=s;", 199},
      {"", " class s;\n model y = x;\n repeated / type=toep(0) subject=s;", 199},
      {"", " class s;\n model y = x;\n random intercept / type=lin(2) subject=s;", 185},
      {" method=type3", " class s g;\n model y = x;\n random g / subject=s;", 761},
      {" method=type3", " class s;\n model y = x;\n random s;\n repeated / type=ar(1);", 761},
      {" empirical", " class s;\n model y = x;\n random s;", 193},
      {"", " class s t;\n model y = x;\n random s;\n repeated t / type=un sscp;", 192},
      {"", " class s g;\n model y = x;\n random intercept / subject=s subject=g;", 325},
      {"", " class s g t;\n model y = x;\n repeated t / subject=s group=g group=t;", 325},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + c.statements);
    EXPECT_NE(RunRemla("@" + c.statements, c.options), 0);
    EXPECT_TRUE(Logged(337, c.message)) << Log();
    EXPECT_EQ(TableCount("ClassLevels"), 0);
  }
  // A CLASS statement after the MODEL statement's effects cannot classify them.
  EXPECT_NE(RunRemla("@ model y = x;\n class s;"), 0);
  EXPECT_TRUE(Logged(174, 5)) << Log();
  // A direct product over two REPEATED effects is accepted (its fit on
  // these few observations ends with a final Hessian that is not positive
  // definite: the warnings code).
  EXPECT_EQ(RunRemla("@ class s t g;\n model y = x;\n repeated t g / type=un@cs subject=s;"), 4)
      << Log();
  ExpectInfo({kData1, kDep, {"Covariance Structure", "Unstructured @ Compound Symmetry"}, {"Subject Effect", "s"},
              kReml, {"Residual Variance Method", "None"}, kModelSe, kBetween});
}

// NAMELEN= shortens a long effect name component by component: two names
// of 15 characters joined by "*" (31 characters) become 9 and 10 characters
// under NAMELEN=20, in the tests and where LSMEANS names the effect.
TEST_F(rmllev_e2e, NamelenShortensEachComponent) {
  ASSERT_EQ(Run(std::string(kData) +
                "data n;\n input s abcdefghijklmno $ pqrstuvwxyzabcd y @@;\n datalines;\n"
                "1 u 1 10.1 1 u 2 11.3 1 u 3 12.0 2 u 1 9.2 2 u 2 12.5 2 u 3 12.9\n"
                "3 v 1 10.8 3 v 2 13.1 3 v 3 14.2 4 v 1 8.7 4 v 2 11.0 4 v 3 11.8\n;\nrun;\n"
                "proc remla data=n namelen=20;\n class abcdefghijklmno pqrstuvwxyzabcd;\n"
                " model y = abcdefghijklmno*pqrstuvwxyzabcd;\n random int / subject=s;\n"
                " lsmeans abcdefghijklmno*pqrstuvwxyzabcd;\nrun;\n"),
            0)
      << Log();
  const nlohmann::json* tests = Table("Tests3");
  const nlohmann::json* lsm = Table("LSMeans");
  ASSERT_TRUE(tests != nullptr && lsm != nullptr) << Listing();
  EXPECT_EQ(Text(*tests, 0, "Effect"), "abcdefghi*pqrstuvwxy");
  EXPECT_EQ(Text(*lsm, 0, "Effect"), "abcdefghi*pqrstuvwxy");
  EXPECT_EQ((*lsm)["rows"].size(), 6u);
  // The character CLASS variable's column is headed by its name.
  const int k = Column(*lsm, "abcdefghijklmno");
  ASSERT_GE(k, 0);
  EXPECT_EQ((*lsm)["columns"][static_cast<size_t>(k)]["label"], "abcdefghijklmno");
}

// A BY group that cannot be set up (its CLASS variable has no level) is
// skipped with a warning; the other groups are set up and the step ends
// with the warnings code. The group pools are made anew for every group.
TEST_F(rmllev_e2e, AFailingByGroupIsSkipped) {
  ASSERT_EQ(Run(std::string(kData) + "proc remla data=d;\n by k notsorted;\n class c;\n model y = c;\nrun;\n"), 4)
      << Log();
  EXPECT_TRUE(Logged(337, 191));
  EXPECT_EQ(TableCount("ClassLevels"), 1);
  ExpectLevels({{"c", "2", "m n"}});
  // The failing group's ModelInfo holds the rows written before the level
  // pass and is closed there.
  ASSERT_EQ(TableCount("ModelInfo"), 2);
  EXPECT_EQ((*Table("ModelInfo", 0))["rows"].size(), 7u);
  ExpectInfo({kDataD, kDep}, 1);
}

}  // namespace

namespace {

// The example program sets up and fits both of its models.
TEST_F(rmllev_e2e, ExampleRuns) {
  ASSERT_EQ(Run(Read(QOR_SOURCE_DIR "/examples/remla_growth.qor")), 0) << Log();
  for (int step = 1; step <= 2; ++step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(TableCount("ModelInfo", step), 1);
    EXPECT_EQ(TableCount("ClassLevels", step), 1);
    EXPECT_FALSE(Logged(337, 990, step));
    EXPECT_EQ(TableCount("CovParms", step), 1);
  }
}

}  // namespace
