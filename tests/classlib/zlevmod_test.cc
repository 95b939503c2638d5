// Model descriptions: building from the parsed statements, effect containment
// and the list routines.
#include "classlib/zlevmod.h"

#include <cstring>

#include "tests/classlib/parsefixture.h"

namespace {

// An effect record over given continuous and CLASS indices (crossed only).
struct Eff {
  // The record e keeps raw pointers into these two vectors, so they must live as long as e is
  // used; a copied Eff would still point at the storage of the one it was copied from.
  std::vector<int32_t> cont, cls;
  LevEffect e{};
  Eff(std::vector<int32_t> c, std::vector<int32_t> k) : cont(std::move(c)), cls(std::move(k)) {
    e.n_cont = static_cast<int32_t>(cont.size());
    e.cont = cont.data();
    // With nothing nested, the crossed variables are the whole CLASS list, so both counts and both
    // pointers agree.
    e.n_class = e.n_crossed = static_cast<int32_t>(cls.size());
    e.class_vars = e.crossed = cls.data();
  }
};

TEST(zlevefc, ContainmentCodes) {
  // CLASS A = 0, B = 1, C = 2; continuous X = 0.
  const struct {
    const char* what;
    std::vector<int32_t> cont_a, cls_a, cont_b, cls_b;
    // The code is that of the first effect against the second: -1 when the second contains it, 1
    // when it contains the second, 0 when they are the same effect, 999 when neither holds. X*A
    // against A gives 999 although the CLASS lists match, because the continuous parts differ.
    int expected;
  } cases[] = {
      {"A vs A*B", {}, {0}, {}, {0, 1}, -1},
      {"A*B vs A", {}, {0, 1}, {}, {0}, 1},
      {"A*B vs B*C", {}, {0, 1}, {}, {1, 2}, 999},
      {"X*A vs A", {0}, {0}, {}, {0}, 999},
      {"A*B vs B*A", {}, {0, 1}, {}, {1, 0}, 0},
      {"Intercept vs A", {}, {}, {}, {0}, -1},
      {"X*A vs X*A*B", {0}, {0}, {0}, {0, 1}, -1},
      // Polynomial terms are distinct effects: X*X neither is nor contains X.
      {"X*X vs X", {0, 0}, {}, {0}, {}, 999},
      {"X*X*A vs X*A", {0, 0}, {0}, {0}, {0}, 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Eff a(c.cont_a, c.cls_a), b(c.cont_b, c.cls_b);
    EXPECT_EQ(zlevefc(&a.e, &b.e), c.expected);
  }
  // One record passed as both arguments must also compare as equal.
  Eff a({}, {0});
  EXPECT_EQ(zlevefc(&a.e, &a.e), 0);
}

// Order and repeats do not count here: {0, 0} equals {0}. This comparison alone could therefore
// not tell X*X from X, which zlevefc must report as 999.
TEST(zlstcmp, SetComparisons) {
  const struct {
    std::vector<int32_t> a, b;
    int expected;
  } cases[] = {
      {{}, {}, 0}, {{0, 0}, {0}, 0}, {{1, 2}, {2, 1}, 0}, {{1}, {1, 2}, -1}, {{1, 2}, {1}, 1}, {{1, 3}, {1, 2}, 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " " + testing::PrintToString(c.b));
    EXPECT_EQ(zlstcmp(c.a.data(), static_cast<int>(c.a.size()), c.b.data(), static_cast<int>(c.b.size()), 4),
              c.expected);
  }
}

TEST(zlstjn, PairsOfEqualItems) {
  const int32_t a[] = {3, 1, 2}, b[] = {2, 3, 3};
  // Nine is the most pairs that two lists of three items can form.
  int pa[9], pb[9];
  ASSERT_EQ(zlstjn(a, 3, pa, b, 3, pb, 4), 3);
  // Pairs come in the order of a, then of b: the 3 at a[0] meets b[1] and b[2], the 1 meets
  // nothing, and the 2 at a[2] meets b[0].
  EXPECT_EQ(std::vector<int>(pa, pa + 3), (std::vector<int>{0, 0, 2}));
  EXPECT_EQ(std::vector<int>(pb, pb + 3), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(zlstmem(a, 3, &b[0], 4), 2);
  const int32_t absent = 9;
  // An absent item gives the list's count, here 3, not a negative number.
  EXPECT_EQ(zlstmem(a, 3, &absent, 4), 3);
}

class Zlevmod : public qor::test::ParseTest {
 protected:
  void SetUp() override {
    ParseTest::SetUp();
    // Variables are numbered from 1 in this order (A 1, B 2, X 3), and the lists below use those
    // numbers; effects instead give positions from 0 within the CLASS or continuous list.
    commit("D", {C("A", {"a1", "a2"}, 2), N("B", {1, 2}), N("X", {0.5, 1.5})});
    ds_ = open_in("d");
    ParsedStatement* proc = NewStatement(4);
    SetVarList(proc, 1, {3});     // continuous: X
    SetVarList(proc, 2, {1, 2});  // CLASS: A, B
    SetProcedure(proc);
    model_stmt_ = NewStatement(4);
  }
  ParsedStatement* model_stmt_ = nullptr;
};

TEST_F(Zlevmod, BuildsVariablesAndEffectsWithTheIntercept) {
  SetEffectList(model_stmt_, 3, {Parsed({}, {1, 0}, {}, "B*A"), Parsed({0}, {}, {0}, "X(A)")});
  LevModel m{};
  ASSERT_EQ(zlevmod(&m, ds_, 1, 2, model_stmt_, 3, 0, 0), 0);
  ASSERT_EQ(m.n_class, 2);
  ASSERT_EQ(m.n_cont, 1);
  EXPECT_EQ(std::string(m.class_vars[0].desc->name, m.class_vars[0].desc->name_length), "A");
  EXPECT_EQ(m.class_vars[1].desc->number, 2);
  EXPECT_EQ(m.cont_vars[0].desc->number, 3);
  EXPECT_EQ(m.class_vars[0].order, 'U');
  // The reference level is resolved only by zlevrgi: for a variable of three levels it turns -2
  // into 2, the index of the last one.
  EXPECT_EQ(m.class_vars[0].ref_level, -2);
  EXPECT_EQ(m.defaults.order, 'M');
  // The intercept is put in front, so the written effects start at index 1.
  ASSERT_EQ(m.n_effects, 3);
  EXPECT_STREQ(m.effects[0].name, "Intercept");
  EXPECT_EQ(m.effects[0].n_class, 0);
  EXPECT_STREQ(m.effects[1].name, "B*A");
  // The CLASS list is kept in CLASS order whatever the written order.
  EXPECT_EQ(std::vector<int32_t>(m.effects[1].crossed, m.effects[1].crossed + 2), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(m.effects[2].n_cont, 1);
  EXPECT_EQ(m.effects[2].n_nested, 1);
  // X(A) crosses no CLASS variable, yet crossed still points at the start of the CLASS list.
  EXPECT_EQ(m.effects[2].class_vars, m.effects[2].crossed);
  EXPECT_EQ(m.flags & (kLevNoInt | kLevFullRank), 0);
  EXPECT_NE(m.current, nullptr);
}

TEST_F(Zlevmod, NoInterceptAndFullRankFlags) {
  SetEffectList(model_stmt_, 3, {Parsed({}, {0}, {}, "A")});
  LevModel m{};
  // A flag set beforehand must survive: zlevmod adds its bits to the caller's.
  m.flags = kLevRaw;
  zlevmod(&m, ds_, 1, 2, model_stmt_, 3, 1, 1);
  ASSERT_EQ(m.n_effects, 1);
  EXPECT_STREQ(m.effects[0].name, "A");
  EXPECT_EQ(m.flags, kLevRaw | kLevNoInt | kLevFullRank);
}

TEST_F(Zlevmod, WithoutEffectListOnlyVariables) {
  LevModel m{};
  // The 7 is a marker: without an effect list zlevmod leaves the count as it found it, so a caller
  // cannot rely on it being zeroed.
  m.n_effects = 7;
  zlevmod(&m, ds_, -1, 2, nullptr, -1, 0, 0);
  EXPECT_EQ(m.n_class, 2);
  EXPECT_EQ(m.n_cont, 0);
  EXPECT_EQ(m.n_effects, 7);
  EXPECT_EQ(m.effects, nullptr);
}

TEST_F(Zlevmod, InterceptWrittenInCapitalsIsNamedIntercept) {
  LevEffect e{};
  // The trailing blank is dropped before the comparison, and the whole word must match:
  // "Intercepts" keeps its own spelling.
  zlevlmf(&e, Parsed({}, {}, {}, "INTERCEPT "));
  EXPECT_STREQ(e.name, "Intercept");
  zlevlmf(&e, Parsed({}, {}, {}, "Intercepts"));
  EXPECT_STREQ(e.name, "Intercepts");
}

}  // namespace
