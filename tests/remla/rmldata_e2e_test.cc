// The "Dimensions" table of the data pass through qor: covariance
// parameters, columns of X and Z, subjects and the largest subject for the
// standard model forms and a crossed random-effects model, with data out of
// subject order and with missing values. The expected counts follow from
// the design: s has 4 levels with 3 observations each, t 3 levels, g 2
// levels (subjects 1 and 2 in u, 3 and 4 in v).
#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

using qor::test::QorRun;

// In subject order, then the same rows shuffled, then with a missing
// response (row of subject 2 at t = 2) and a missing subject (last row).
const char kRows[] =
    "1 u 1 0.5 10.1  1 u 2 1.0 11.3  1 u 3 1.5 12.0\n"
    "2 u 1 0.7 9.2   2 u 2 1.1 12.5  2 u 3 1.9 12.9\n"
    "3 v 1 0.4 10.8  3 v 2 1.3 13.1  3 v 3 1.8 14.2\n"
    "4 v 1 0.6 8.7   4 v 2 0.9 11.0  4 v 3 1.6 11.8\n";
const char kShuffled[] =
    "3 v 2 1.3 13.1  1 u 1 0.5 10.1  4 v 3 1.6 11.8\n"
    "2 u 2 1.1 12.5  1 u 3 1.5 12.0  3 v 1 0.4 10.8\n"
    "4 v 1 0.6 8.7   2 u 1 0.7 9.2   1 u 2 1.0 11.3\n"
    "3 v 3 1.8 14.2  2 u 3 1.9 12.9  4 v 2 0.9 11.0\n";
const char kMissing[] =
    "1 u 1 0.5 10.1  1 u 2 1.0 11.3  1 u 3 1.5 12.0\n"
    "2 u 1 0.7 9.2   2 u 2 1.1 .     2 u 3 1.9 12.9\n"
    "3 v 1 0.4 10.8  3 v 2 1.3 13.1  3 v 3 1.8 14.2\n"
    "4 v 1 0.6 8.7   4 v 2 0.9 11.0  . v 3 1.6 11.8\n";

// Covariance parameters, X columns, Z columns (per subject or in all),
// subjects, largest subject, observations used, not used, total.
struct Dims {
  double parms, x;
  const char* zLabel;
  double z, subjects, maxObs, used, notUsed, total;
};

class rmldata_e2e : public QorRun {
 protected:
  int RunRemla(const char* rows, const std::string& statements, const std::string& options = "") {
    return Run(std::string("data d;\n  input s g $ t x y @@;\n  datalines;\n") + rows + ";\nrun;\nproc remla data=d" +
               options + ";\n" + statements + "\nrun;\n");
  }
  // The step's peak of procedure memory in bytes, from its log note.
  double Peak() const {
    const std::string log = Log();
    const std::regex re("held at most ([0-9.]+) kilobytes");
    double peak = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
      peak = std::stod((*it)[1]) * 1024;
    return peak;
  }
  void Expect(const Dims& want) {
    const nlohmann::json* t = Table("Dimensions");
    ASSERT_NE(t, nullptr) << Log();
    EXPECT_EQ((*t)["path"], "Zoru.Remla.Dimensions");
    const std::vector<std::pair<std::string, double>> rows = {
        {"Covariance Parameters", want.parms}, {"Columns in X", want.x},  {want.zLabel, want.z},
        {"Subjects", want.subjects},           {"Max Obs per Subject", want.maxObs},
        {"Observations Used", want.used},      {"Observations Not Used", want.notUsed},
        {"Total Observations", want.total}};
    ASSERT_EQ((*t)["rows"].size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(Text(*t, r, "Descr"), rows[r].first);
      EXPECT_EQ(Num(*t, r, "Value"), rows[r].second) << rows[r].first;
    }
  }
};

constexpr const char* kPer = "Columns in Z per Subject";
constexpr const char* kAll = "Columns in Z";

TEST_F(rmldata_e2e, DimensionsOfTheModelForms) {
  struct Case {
    const char* what;
    std::string statements;
    Dims want;
  } const cases[] = {
      {"random intercept", " class s;\n model y = x;\n random intercept / subject=s;",
       {2, 2, kPer, 1, 4, 3, 12, 0, 12}},
      {"random intercept and slope", " class s;\n model y = x;\n random intercept x / subject=s type=un;",
       {4, 2, kPer, 2, 4, 3, 12, 0, 12}},
      // REPEATED only: the UN structure carries the variances (no residual
      // parameter); every subject is one R block.
      {"repeated measures", " class s t;\n model y = t;\n repeated t / subject=s type=un;",
       {6, 4, kAll, 0, 4, 3, 12, 0, 12}},
      // One intercept block per group within each subject.
      {"GROUP=", " class s g;\n model y = x;\n random intercept / subject=s group=g;",
       {3, 2, kPer, 2, 4, 3, 12, 0, 12}},
      // Crossed effects without SUBJECT=: one subject holding every column.
      {"crossed", " class s t;\n model y = x;\n random s t;", {3, 2, kAll, 7, 1, 12, 12, 0, 12}},
      // Nested subjects: the inner blocks repeat once per level of t within s.
      {"nested subjects", " class s t;\n model y = x;\n random intercept / subject=s;\n random intercept / subject=t(s);",
       {3, 2, kPer, 4, 4, 3, 12, 0, 12}},
      // A continuous SUBJECT= effect: every run of equal values is a subject.
      {"continuous subject", " model y = t;\n random intercept / subject=x;", {2, 2, kPer, 1, 12, 1, 12, 0, 12}},
      // RANDOM and REPEATED with the REPEATED subject inside the RANDOM one.
      {"random and repeated", " class s t;\n model y = x;\n random intercept / subject=s;\n"
                              " repeated t / subject=s type=ar(1);",
       {3, 2, kPer, 1, 4, 3, 12, 0, 12}},
      // A LOCAL=EXP list carries the residual of a REPEATED statement
      // without effects: no residual VC block, only EXP x and the profiled
      // residual; the residual keyword brings the VC block back.
      {"local exp", " class s;\n model y = x;\n repeated / local=exp(x) subject=s;", {2, 2, kAll, 0, 4, 3, 12, 0, 12}},
      {"local exp with the residual", " class s;\n model y = x;\n repeated resid / local=exp(x) subject=s;",
       {3, 2, kAll, 0, 4, 3, 12, 0, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The step runs; on these few observations a fit can end questionable
    // (the warnings code 4).
    const int rc = RunRemla(kRows, c.statements);
    ASSERT_TRUE(rc == 0 || rc == 4) << Log();
    Expect(c.want);
    // The same data out of subject order give the same dimensions.
    const int shuffled = RunRemla(kShuffled, c.statements);
    ASSERT_TRUE(shuffled == 0 || shuffled == 4) << Log();
    Expect(c.want);
    // Every one of these models is fitted.
    EXPECT_FALSE(Logged(337, 990));
    EXPECT_EQ(TableCount("ConvergenceStatus"), 1) << Log();
  }
}

// A missing response and a missing subject level leave two observations
// out (note 337/33); the largest subject is still 3.
TEST_F(rmldata_e2e, MissingValuesLeaveObservationsOut) {
  ASSERT_EQ(RunRemla(kMissing, " class s;\n model y = x;\n random intercept / subject=s;"), 0) << Log();
  Expect({2, 2, kPer, 1, 4, 3, 10, 2, 12});
  EXPECT_TRUE(Logged(337, 33));
  // (UN on ten observations exceeds MAXFUNC: the warnings code.)
  ASSERT_EQ(RunRemla(kMissing, " class s t;\n model y = t;\n repeated t / subject=s type=un;"), 4) << Log();
  Expect({6, 4, kAll, 0, 4, 3, 10, 2, 12});
}

// A BY group without a usable observation is skipped with a warning while
// the other groups are fitted, and the step ends with the warnings code; a
// run in which no group has one has analysed nothing, which is an error.
TEST_F(rmldata_e2e, ByGroupWithoutUsableObservationIsSkipped) {
  const std::string data = "data d;\n  input b s y @@;\n  datalines;\n1 1 . 1 1 . 1 2 . 1 2 .\n"
                           "2 1 10.1 2 1 11.3 2 2 9.2 2 2 12.5 2 3 10.8 2 3 13.1\n;\nrun;\n";
  const std::string step = "proc remla data=d;\n  by b;\n  class s;\n  model y = ;\n  random s;\nrun;\n";
  ASSERT_EQ(Run(data + step), 4) << Log();
  EXPECT_TRUE(Logged(337, 31));
  EXPECT_FALSE(Logged(337, 38));
  EXPECT_EQ(TableCount("CovParms"), 1);
  ASSERT_NE(Run("data d;\n  input b s y @@;\n  datalines;\n1 1 . 1 1 . 1 2 . 1 2 .\n;\nrun;\n" + step), 0);
  EXPECT_TRUE(Logged(337, 31));
  EXPECT_TRUE(Logged(337, 38));
}

// SPARSE with crossed random effects: the group's dimensions as without it,
// and with LOGNOTE the notes of the sparse steps in order; SPARSE with a
// REPEATED statement ends the procedure (337/98).
TEST_F(rmldata_e2e, SparseEquations) {
  ASSERT_EQ(RunRemla(kShuffled, " class s t;\n model y = x;\n random s t;", " sparse lognote"), 0) << Log();
  Expect({3, 2, kAll, 7, 1, 12, 12, 0, 12});
  const std::pair<int, const char*> notes[] = {{900, "pattern of the sparse mixed-model equations"},
                                               {901, "Reading the data"},
                                               {902, "Removing the zero entries"},
                                               {903, "Ordering the sparse"},
                                               {904, "pattern of the sparse factor"}};
  size_t at = 0;
  for (const auto& [number, text] : notes) {
    EXPECT_TRUE(Logged(337, number)) << number;
    const size_t where = Log().find(text, at);
    EXPECT_NE(where, std::string::npos) << text;
    if (where != std::string::npos) at = where;
  }
  EXPECT_NE(RunRemla(kRows, " class s t;\n model y = x;\n random s;\n repeated t / subject=s;", " sparse"), 0);
  EXPECT_TRUE(Logged(337, 98));
}

// LOGNOTE follows the steps of a group to the log: the data pass done
// (337/34), the derivative passes of the mixed-model equations (395) or of
// the per-subject path with a REPEATED structure (355), the preparation of
// the tests (37), the solution of the equations (9) and, under
// Satterthwaite, each covariance parameter's derivative of the fixed-effect
// covariance (35).
TEST_F(rmldata_e2e, LognoteFollowsTheSteps) {
  const struct {
    const char* statements;
    int derivativePass;
  } cases[] = {{" class s;\n model y = x / ddfm=satterth;\n random int / subject=s;", 395},
               {" class s t;\n model y = x / ddfm=satterth;\n repeated t / subject=s type=cs;", 355}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    ASSERT_EQ(RunRemla(kRows, c.statements, " lognote"), 0) << Log();
    for (int number : {34, c.derivativePass, 37, 9, 35}) EXPECT_TRUE(Logged(337, number)) << number << "\n" << Log();
    EXPECT_FALSE(Logged(337, c.derivativePass == 395 ? 355 : 395)) << Log();
  }
}

// The subjects' cross-products are kept in memory, or in the utility file
// when the memory left (MEMSIZE=) holds less than twice their size: both
// give the same tables (the fit and the containment ranks read them). The
// subjects alternate from row to row, so the file path moves a subject's
// block at every observation.
TEST_F(rmldata_e2e, SubjectBlocksInMemoryOrInTheFileGiveTheSameTables) {
  constexpr int kSubjects = 40, kPerSubject = 5;
  std::string program = "data d;\n  input s t x y @@;\n  datalines;\n";
  for (int i = 0; i < kSubjects * kPerSubject; ++i) {
    const int s = i % kSubjects + 1, t = i / kSubjects + 1;
    const double x = 0.1 * ((i * 7) % 13), y = 10 + 0.5 * t + x * (1 + 0.3 * std::sin(s)) + 2 * std::sin(1.7 * s) +
                                                std::cos(3.1 * i);
    program += std::to_string(s) + " " + std::to_string(t) + " " + std::to_string(x) + " " + std::to_string(y) + "\n";
  }
  program += ";\nrun;\nproc remla data=d;\n class s t;\n model y = t x / solution;\n"
             " random intercept x / subject=s type=un solution;\nrun;\n";
  ASSERT_EQ(Run(program), 0) << Log();
  const nlohmann::json inMemory = Step()["tables"];
  const double peak = Peak();
  ASSERT_GT(peak, 0);
  // 40 blocks of [X Z y]'[X Z y], order 7 + 2 + 1: 55 doubles each.
  const double blocks = kSubjects * 55 * 8.0;
  ASSERT_EQ(Run(program, "--option MEMSIZE=" + std::to_string(static_cast<long>(peak - blocks / 2))), 0) << Log();
  EXPECT_LT(Peak(), peak - blocks / 2);
  EXPECT_EQ(Step()["tables"], inMemory);
}

// Most fits take the data pass's lean loop; LSMEANS or OUTP= take the
// general one. The tables both runs print must agree: the same rows enter
// the same cross-products in the same order. Rows out of subject order with
// a missing response and a missing subject (left out, marked excluded), and
// random effects by subject, by group and nested in the subject.
TEST_F(rmldata_e2e, LeanAndGeneralPassGiveTheSameTables) {
  const std::string randoms[] = {" random intercept / subject=s;", " random intercept x / subject=s type=un;",
                                 " random intercept / subject=s group=g;", " random s t(s);"};
  const char* general[] = {"\n lsmeans t;", " outp=pr"};
  const char* data[] = {kShuffled, kMissing};
  for (const char* rows : data)
    for (const std::string& random : randoms) {
      const std::string model = " class s g t;\n model y = x t";
      ASSERT_EQ(RunRemla(rows, model + ";\n" + random), 0) << random << Log();
      const nlohmann::json lean = Step()["tables"];
      ASSERT_FALSE(lean.empty());
      for (const char* other : general) {
        const bool outp = other[0] == ' ';
        const std::string statements =
            outp ? model + " /" + other + ";\n" + random : model + ";\n" + random + other;
        ASSERT_EQ(RunRemla(rows, statements), 0) << statements << Log();
        const nlohmann::json all = Step()["tables"];
        for (const nlohmann::json& table : lean) {
          const auto same = std::find_if(all.begin(), all.end(),
                                         [&](const nlohmann::json& t) { return t["path"] == table["path"]; });
          ASSERT_NE(same, all.end()) << table["path"] << " " << statements;
          EXPECT_EQ(*same, table) << statements;
        }
      }
    }
}

}  // namespace
