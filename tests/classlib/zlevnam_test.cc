// Parameter names and labels of the design columns: level fragments,
// interactions, nested and continuous parts, number-like values, the
// VALIDVARNAME rules and the joining helpers.
#include "classlib/zlevnam.h"

#include <cstring>
#include <string>
#include <vector>

#include "host/options.h"
#include "tests/classlib/levfixture.h"

namespace {

class Zlevnam : public qor::test::RegistryTest {
 protected:
  void TearDown() override {
    // The V6 test changes an option held outside the fixture; left set, it would shorten the names
    // that later tests expect.
    qor::host::reset_options();
    RegistryTest::TearDown();
  }
  // Valid only after zlevrgi, which fills in the names and the column count.
  std::vector<std::string> Names() const {
    return std::vector<std::string>(model_.parm_names, model_.parm_names + model_.n_columns);
  }
  std::vector<std::string> Labels() const {
    return std::vector<std::string>(model_.parm_labels, model_.parm_labels + model_.n_columns);
  }
};

TEST_F(Zlevnam, NamesAndLabelsOfEveryKindOfEffect) {
  CommitFixture();
  auto effects = TwoWay();
  effects.push_back(Effect({}, {2}, {0}, "C(A)"));
  effects.push_back(Effect({0}, {0}, {}, "X*A"));
  Bind("f", effects, 5);
  ASSERT_EQ(zlevrgi(&reg_), 0);
  // The 20 names follow the columns: 1 for the intercept, 3 for A, 2 for B, 5 for A*B (no Aa3B2,
  // as that cell is empty), 6 for C(A) with C changing fastest, and 3 for X*A, where the
  // continuous name comes after the level.
  const std::vector<std::string> names = {"Intercept", "Aa1",   "Aa2",   "Aa3",   "B1",    "B2",    "Aa1B1",
                                          "Aa1B2",     "Aa2B1", "Aa2B2", "Aa3B1", "C1Aa1", "C2Aa1", "C1Aa2",
                                          "C2Aa2",     "C1Aa3", "C2Aa3", "Aa1X",  "Aa2X",  "Aa3X"};
  EXPECT_EQ(Names(), names);
  const auto labels = Labels();
  EXPECT_EQ(labels[0], "Intercept");
  EXPECT_EQ(labels[1], "A a1");
  EXPECT_EQ(labels[4], "B 1");
  EXPECT_EQ(labels[6], "A a1 * B 1");
  // Column 11 is the first of C(A); a nested variable is joined with the same " * " as a crossed
  // one.
  EXPECT_EQ(labels[11], "C 1 * A a1");
  EXPECT_EQ(labels[17], "A a1 * X");
}

TEST_F(Zlevnam, FullRankNamesListTheReferenceLevelLast) {
  CommitFixture();
  Bind("f", TwoWay(), 5, kLevFullRank);
  ASSERT_EQ(zlevrgi(&reg_), 0);
  // The last level of each variable has no column, which leaves 1 + 2 + 1 + 2*1 = 6 names without
  // a3 or B's 2.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Intercept", "Aa1", "Aa2", "B1", "Aa1B1", "Aa2B1"}));
}

TEST_F(Zlevnam, PolynomialLevelsAreNumberedFromOne) {
  CommitFixture();
  Bind("f", {Effect({}, {0}, {}, "A")}, 5, kLevFullRank);
  // The coding must be set between Bind and zlevrgi, since zlevrgi builds the columns and their
  // names from it.
  model_.class_vars[0].coding = kLevPolynomial;
  ASSERT_EQ(zlevrgi(&reg_), 0);
  // Three levels leave two columns, named by number rather than by level value.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Intercept", "AP1", "AP2"}));
  EXPECT_EQ(Labels()[2], "A P2");
}

TEST_F(Zlevnam, ValidVarNameV6CutsNamesToEight) {
  qor::host::set_option("VALIDVARNAME", "V6");
  commit("L", {C("Treatment", {"placebo", "verumdose"}, 9), N("y", {1, 2})});
  Procedure({}, {1});
  Bind("l", {Effect({}, {0}, {}, "Treatment")}, 2);
  ASSERT_EQ(zlevrgi(&reg_), 0);
  // "Intercept" has nine characters and is exempt from the cut.
  for (const std::string& n : Names()) EXPECT_LE(n.size(), n == "Intercept" ? 9u : 8u) << n;
  // The variable's name does not appear here, unlike the prefix in "Aa1"; the level text stands
  // alone, and "verumdose" loses its ninth character.
  EXPECT_EQ(Names()[1], "placebo");
  EXPECT_EQ(Names()[2], "verumdos");
}

class Zmzname : public qor::test::HostTest {
 protected:
  void TearDown() override { qor::host::reset_options(); }
  std::string Fragment(const char* value) {
    // The field is padded with blanks and has no terminator, so the returned length marks the end
    // of the text. The value must fit in 32 characters, as the copy does not check it.
    char field[32];
    std::memset(field, ' ', 32);
    std::memcpy(field, value, std::strlen(value));
    const int n = zmzname(0, field, 32, 0);
    return std::string(field, static_cast<size_t>(n));
  }
};

TEST_F(Zmzname, RulesForNumberLikeText) {
  const struct {
    const char* in;
    // In text that reads as a number a minus becomes N, a plus P and the point D; "a.b" is no
    // number and keeps its point. Leading blanks go.
    const char* out;
  } cases[] = {{"-1.5", "N1D5"}, {"+2", "P2"}, {"1E5", "1E5"}, {"E5", "E5"}, {"a.b", "a.b"}, {"  7", "7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Fragment(c.in), c.out);
  }
  // Set after the loop because it stays in force until TearDown; under ANY the text is left as it
  // is.
  qor::host::set_option("VALIDVARNAME", "ANY");
  EXPECT_EQ(Fragment("-1.5"), "-1.5");
}

TEST(zmname, ContinuousNamesKeepOneCharacterEach) {
  ContName x{}, y{}, z{};
  for (ContName* c : {&x, &y, &z}) {
    std::memset(c->name, ' ', 32);
    std::memset(c->label, ' ', 256);
  }
  // This name fills all 32 characters, so the field holds no blank or terminator to stop at.
  std::memcpy(x.name, "Concentration_of_the_first_agent", 32);
  std::memcpy(y.name, "Concentration_of_second_agent", 29);
  std::memcpy(z.name, "Temperature", 11);
  ContName* conts[] = {&x, &y, &z};
  ParmRecord p{};
  p.conts = conts;
  p.n_conts = 3;
  zmname(&p, 1);
  const std::string name(p.name, 32);
  // 32 - 2 characters for the first, one each for the others.
  EXPECT_EQ(name, "Concentration_of_the_first_ageCT");
}

TEST(zmnconc, JoinsAndCuts) {
  char out[8];
  zmnconc(out, "AB  ", "CDEFGHIJ", 8, 4, 8);
  EXPECT_EQ(std::string(out, 8), "ABCDEFGH");
  char lab[12];
  std::memset(lab, ' ', 12);
  std::memcpy(lab, "A 1", 3);
  zmnlcon(lab, "B 2 ", 12, 4, " * ", 3);
  EXPECT_EQ(std::string(lab, 12), "A 1 * B 2   ");
  // Blanks inside both parts are removed too, and the rest of the field is blanked, overwriting
  // the EFGH left by the first call.
  zmncomp(out, "A B", "C D", 8, 3, 3);
  EXPECT_EQ(std::string(out, 8), "ABCD    ");
}

}  // namespace
