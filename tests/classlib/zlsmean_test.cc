// LS-mean coefficient rows with equal and observed margins, over crossed
// and nested effects; their values against emmeans (tests/reference/classlib.R).
#include "classlib/zlsmean.h"

#include <cmath>
#include <vector>

#include "classlib/zlevfit.h"
#include "tests/classlib/levfixture.h"

namespace {

#include "tests/classlib/data/classlib_ref.inc"

class Zlsmean : public qor::test::RegistryTest {
 protected:
  void Fit(const std::vector<qor::test::EffSpec>& effects) {
    CommitFixture();
    Bind("f", effects, 5);
    ASSERT_EQ(zlevrgi(&reg_), 0);
  }
  // LS-mean values L b of target effect 1 (A).
  std::vector<double> Values(const LevLMatrix* l) {
    const auto* b = static_cast<const double*>(zlevfit(&reg_, 2, -1, 0, 0));
    std::vector<double> v;
    for (int r = 0; r < l->n_rows; ++r) {
      double s = 0;
      for (int j = 0; j < model_.n_columns; ++j) s += l->rows[r * model_.n_columns + j] * b[j];
      v.push_back(s);
    }
    return v;
  }
  std::vector<double> Row(const LevLMatrix* l, int r) {
    return std::vector<double>(l->rows + r * model_.n_columns, l->rows + (r + 1) * model_.n_columns);
  }
};

TEST_F(Zlsmean, EqualMarginsOfAMainEffectsModel) {
  Fit({Effect({}, {0}, {}, "A"), Effect({}, {1}, {}, "B")});
  const double w[] = {1, 1, 1};
  LevLMatrix* l = zlevlsm(&reg_, 1, pool_, w, nullptr, 0, 0);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->n_rows, 3);
  EXPECT_EQ(Row(l, 0), (std::vector<double>{1, 1, 0, 0, .5, .5}));
  const auto v = Values(l);
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(v[r], kLsmAB[r], 1e-10) << r;
}

TEST_F(Zlsmean, ObservedMarginsOfTheData) {
  Fit({Effect({}, {0}, {}, "A"), Effect({}, {1}, {}, "B")});
  const double w[] = {1, 1, 1};
  LevLMatrix* l = zlevlsm(&reg_, 1, pool_, w, ds_, 0, 0);
  ASSERT_NE(l, nullptr);
  // B = 1 in 9 of 14 observations.
  EXPECT_NEAR(Row(l, 2)[4], 9.0 / 14, 1e-15);
  EXPECT_NEAR(Row(l, 2)[5], 5.0 / 14, 1e-15);
  const auto v = Values(l);
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(v[r], kLsmABObserved[r], 1e-10) << r;
  // Average design rows: the mean row of each A level.
  l = zlevlsm(&reg_, 1, pool_, w, ds_, 0, 1);
  EXPECT_NEAR(Row(l, 1)[4], 3.0 / 5, 1e-15);  // a2: B = 1 in 3 of 5
  EXPECT_EQ(Row(l, 1)[2], 1.0);
}

TEST_F(Zlsmean, InteractionSharesEquallyAmongLevelsPresent) {
  Fit(TwoWay());
  const double w[] = {1, 1, 1, 1};
  LevLMatrix* l = zlevlsm(&reg_, 1, pool_, w, nullptr, 0, 0);
  ASSERT_NE(l, nullptr);
  // a1 has both B levels, a3 only B = 1.
  EXPECT_EQ(Row(l, 0), (std::vector<double>{1, 1, 0, 0, .5, .5, .5, .5, 0, 0, 0}));
  EXPECT_EQ(Row(l, 2), (std::vector<double>{1, 0, 0, 1, .5, .5, 0, 0, 0, 0, 1}));
  const auto v = Values(l);
  EXPECT_NEAR(v[0], kLsmInteraction[0], 1e-10);
  EXPECT_NEAR(v[1], kLsmInteraction[1], 1e-10);
  EXPECT_TRUE(std::isnan(kLsmInteraction[2]));  // not estimable: a3's row has no B = 2 cell
}

TEST_F(Zlsmean, NestedGroupsSumToOneAndWeightsScale) {
  Fit({Effect({}, {0}, {}, "A"), Effect({}, {2}, {0}, "C(A)")});
  const double w[] = {1, 1, 1};
  LevLMatrix* l = zlevlsm(&reg_, 1, pool_, w, nullptr, 0, 0);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(Row(l, 1), (std::vector<double>{1, 0, 1, 0, 0, 0, .5, .5, 0, 0}));
  const auto v = Values(l);
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(v[r], kLsmNested[r], 1e-10) << r;
  const double w2[] = {1, 1, 0};
  l = zlevlsm(&reg_, 1, pool_, w2, nullptr, 0, 0);
  EXPECT_EQ(Row(l, 1), (std::vector<double>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Zlsmean, MarginsDataSetMustHoldTheModelVariables) {
  Fit({Effect({}, {0}, {}, "A"), Effect({}, {1}, {}, "B")});
  commit("M1", {C("A", {"a1"}, 2)});
  commit("M2", {N("A", {1}), N("B", {1})});
  const double w[] = {1, 1, 1};
  EXPECT_EQ(zlevlsm(&reg_, 1, pool_, w, open_in("m1"), 0, 0), nullptr);
  EXPECT_EQ(zlevlsm(&reg_, 1, pool_, w, open_in("m2"), 0, 0), nullptr);
  EXPECT_EQ(logged(183), (std::vector<int>{110, 111}));
  // The registry still reads its own data.
  EXPECT_EQ(Rows().size(), 14u);
}

TEST_F(Zlsmean, OtherMarginsDataSet) {
  Fit({Effect({}, {0}, {}, "A"), Effect({}, {1}, {}, "B")});
  // Every CLASS variable of the model (C too) must be there; the
  // continuous X is not needed for margins.
  commit("M3", {C("A", {"a1", "a2", "a1", "a3"}, 2), N("B", {2, 2, 2, 1}), N("C", {1, 1, 1, 1})});
  HostDataSet* m3 = open_in("m3");
  ASSERT_GT(xbynext(m3), 0);
  const double w[] = {1, 1, 1};
  LevLMatrix* l = zlevlsm(&reg_, 1, pool_, w, m3, 0, 0);
  ASSERT_NE(l, nullptr);
  EXPECT_NEAR(Row(l, 0)[4], 0.25, 1e-15);
  EXPECT_NEAR(Row(l, 0)[5], 0.75, 1e-15);
}

}  // namespace
