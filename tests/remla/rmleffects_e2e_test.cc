// Effects are their variables, however they are spelled: an "@" order limit
// after an item without a bar keeps the effect (with a note), a later
// statement may write a MODEL effect's variables in another order, an
// effect's name puts its continuous variables first, then its CLASS
// variables in CLASS order, and a variable range is an effect of each
// variable in it.
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

using qor::test::QorRun;

constexpr const char* kData =
    "data d; input s g t x y @@; datalines;\n"
    "1 1 1 0.3 5.1 1 1 2 0.8 6.0 1 1 3 1.1 6.2 2 1 1 0.2 4.8 2 1 2 0.9 5.5 2 1 3 1.6 6.6\n"
    "3 2 1 0.4 5.9 3 2 2 1.2 6.8 3 2 3 1.9 7.9 4 2 1 0.1 6.1 4 2 2 0.7 7.3 4 2 3 1.4 7.7\n"
    "5 1 1 0.5 5.3 5 1 2 1.0 5.8 5 1 3 1.3 6.9 6 2 1 0.6 6.3 6 2 2 1.1 7.1 6 2 3 1.8 8.3\n;\nrun;\n";

class rmleffects_e2e : public QorRun {
 protected:
  // The named tables of the step, in order.
  nlohmann::json Tables(const std::vector<std::string>& names) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& n : names) {
      const auto* t = Table(n);
      out.push_back(t == nullptr ? nlohmann::json() : (*t)["rows"]);
    }
    return out;
  }
};

// A MODEL effect written in another order in LSMEANS, ESTIMATE and CONTRAST
// gives what the MODEL's own spelling gives, with no statement skipped.
TEST_F(rmleffects_e2e, LaterStatementsMatchEffectsByTheirVariables) {
  const std::vector<std::string> names = {"Tests3", "LSMeans", "Diffs", "Estimates", "Contrasts"};
  nlohmann::json reference;
  for (const char* spelled : {"g*t", "t*g"}) {
    SCOPED_TRACE(spelled);
    const std::string e = spelled;
    ASSERT_EQ(Run(std::string(kData) + "proc remla data=d;\n class s g t;\n model y = g t g*t / htype=3;\n"
                  " random int / subject=s;\n lsmeans " + e + " / diff;\n"
                  " estimate 'e' g 1 -1 " + e + " 1 0 0 -1 0 0;\n contrast 'c' g 1 -1 " + e + " 1 0 0 -1 0 0;\nrun;\n"),
              0)
        << Log();
    const nlohmann::json got = Tables(names);
    for (size_t k = 0; k < names.size(); ++k) EXPECT_FALSE(got[k].empty()) << names[k];
    EXPECT_EQ(Text(*Table("LSMeans"), 0, "Effect"), "g*t");
    if (reference.is_null())
      reference = got;
    else
      EXPECT_EQ(got, reference);
  }
}

// "@1" after an item without a bar limits nothing: g*t is kept, noted by
// 174/16, and the fit is that of the plain effect.
TEST_F(rmleffects_e2e, OrderLimitWithoutBarKeepsTheEffect) {
  nlohmann::json reference;
  for (const char* effect : {"g*t", "g*t@1"}) {
    SCOPED_TRACE(effect);
    ASSERT_EQ(Run(std::string(kData) + "proc remla data=d;\n class s g t;\n model y = " + effect +
                  " / solution htype=3;\n random int / subject=s;\nrun;\n"),
              0)
        << Log();
    EXPECT_EQ(Logged(174, 16), std::string(effect).find('@') != std::string::npos);
    const nlohmann::json got = Tables({"Tests3", "SolutionF"});
    ASSERT_EQ(got[1].size(), 7u);
    if (reference.is_null())
      reference = got;
    else
      EXPECT_EQ(got, reference);
  }
}

// Names: continuous variables first, then CLASS variables in CLASS order,
// whatever the order written; an effect written twice is one effect.
TEST_F(rmleffects_e2e, EffectNamesFollowVariableKindAndClassOrder) {
  ASSERT_EQ(Run(std::string(kData) + "proc remla data=d;\n class s g t;\n model y = t*g g*x g*t / htype=3;\n"
                " random int / subject=s;\nrun;\n"),
            0)
      << Log();
  const auto* t3 = Table("Tests3");
  ASSERT_NE(t3, nullptr);
  ASSERT_EQ((*t3)["rows"].size(), 2u);
  EXPECT_EQ(Text(*t3, 0, "Effect"), "g*t");
  EXPECT_EQ(Text(*t3, 1, "Effect"), "x*g");
}

// A variable range or _NUMERIC_ / _CHARACTER_ in an effect list gives one
// effect per variable, in the data set's order (numbered names in their
// number's order), in every statement that takes effects.
TEST_F(rmleffects_e2e, VariableRangesAreEffectsOfEachVariable) {
  const std::string data =
      "data d; input s g $ t $ x1 x2 y @@; datalines;\n"
      "1 a p 0.3 1.2 5.1 1 a q 0.8 0.4 6.0 1 a r 1.1 2.2 6.2 2 a p 0.2 1.9 4.8 2 a q 0.9 0.3 5.5 2 a r 1.6 1.1 6.6\n"
      "3 b p 0.4 0.7 5.9 3 b q 1.2 1.6 6.8 3 b r 1.9 0.2 7.9 4 b p 0.1 2.4 6.1 4 b q 0.7 1.3 7.3 4 b r 1.4 0.9 7.7\n"
      "5 a p 0.5 1.5 5.3 5 a q 1.0 0.6 5.8 5 a r 1.3 1.8 6.9 6 b p 0.6 0.5 6.3 6 b q 1.1 2.0 7.1 6 b r 1.8 1.4 8.3\n"
      ";\nrun;\n";
  const std::vector<std::string> names = {"Dimensions", "Tests3", "SolutionF", "LSMeans"};
  struct Case {
    const char* model;
    const char* random;
    const char* lsmeans;
  };
  const Case cases[] = {
      {"g t x1 x2", "int", "g t"},
      {"g--x2", "int", "g--t"},
      {"g-character-y x1-x2", "int", "_character_"},
      {"_character_ x1-numeric-x2", "int", "g-character-t"},
      {"g t x1 x2", "int g t", "g t"},
      {"g t x1 x2", "int _char_", "g t"},
  };
  nlohmann::json reference, randomReference;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " / " << c.random << " / " << c.lsmeans);
    const int rc = Run(data + "proc remla data=d;\n class s g t;\n model y = " + c.model + " / solution htype=3;\n random " +
                       c.random + " / subject=s;\n lsmeans " + c.lsmeans + ";\nrun;\n");
    nlohmann::json got = Tables(names);
    for (size_t k = 0; k < names.size(); ++k) EXPECT_FALSE(got[k].empty()) << names[k] << Log();
    got.push_back(rc);
    nlohmann::json& ref = std::string(c.random) == "int" ? reference : randomReference;
    if (ref.is_null())
      ref = got;
    else
      EXPECT_EQ(got, ref);
  }
}

// Effect lists refused after the parse: a range whose end is not a single
// variable (174/7), a range or _NUMERIC_ combined with other operators
// (174/4), and two SUBJECT= effects (337/325).
TEST_F(rmleffects_e2e, RangesThatCannotBeBuiltAndTwoSubjects) {
  struct Case {
    const char* statements;
    int set, number;
  };
  const Case cases[] = {
      {"model y = g*t--x;", 174, 7},
      {"model y = g--t(s);", 174, 7},
      {"model y = g|t--x;", 174, 4},
      {"model y = g t; lsmeans _numeric_*g;", 174, 4},
      {"model y = g t; random int / subject=s t;", 337, 325},
      {"model y = g t; repeated / subject=s group=g t type=cs;", 337, 325},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    EXPECT_NE(Run(std::string(kData) + "proc remla data=d;\n class s g t;\n " + c.statements + "\nrun;\n"), 0);
    EXPECT_TRUE(Logged(c.set, c.number)) << Log();
    EXPECT_EQ(Table("CovParms"), nullptr);
  }
}

// An effect list of more than 1000 effects is noted (174/20) and still
// used: an ESTIMATE of 1001 terms runs.
TEST_F(rmleffects_e2e, MoreThanAThousandEffectsAreNoted) {
  for (int terms : {1000, 1001}) {
    SCOPED_TRACE(terms);
    std::string estimate = " estimate 'e'";
    for (int k = 0; k < terms; ++k) estimate += " x 1";
    ASSERT_EQ(Run(std::string(kData) + "proc remla data=d;\n class s g t;\n model y = x;\n random int / subject=s;\n" +
                  estimate + ";\nrun;\n"),
              0)
        << Log();
    EXPECT_EQ(Logged(174, 20), terms > 1000);
    EXPECT_NE(Table("Estimates"), nullptr);
  }
}

}  // namespace
