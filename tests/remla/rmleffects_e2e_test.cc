// Effects are their variables, however they are spelled: an "@" order limit
// after an item without a bar keeps the effect (with a note), a later
// statement may write a MODEL effect's variables in another order, and an
// effect's name puts its continuous variables first, then its CLASS
// variables in CLASS order.
#include <string>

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

}  // namespace
