// CONTRAST and ESTIMATE rows with and without fill-in, and their
// estimability against estimability::is.estble (tests/reference/classlib.R).
#include "classlib/zlevcon.h"

#include <vector>

#include "classlib/zlevfit.h"
#include "tests/classlib/parsefixture.h"

namespace {

#include "tests/classlib/data/classlib_ref.inc"

// Rows are checked against the two-way model on the fixture data, whose 11 columns are the
// intercept (0), A (1-3), B (4-5) and the five A*B cells that occur (6-10). Level a3 is seen only
// with B = 1, which is why A*B has five columns and not six.
class Zlevcon : public qor::test::ParseTest {
 protected:
  void SetUp() override {
    ParseTest::SetUp();
    // The order matters: CommitFixture stores the data and the variable numbers that Bind builds
    // the model from, and zlevrgi then works out the levels and columns that the rows are laid out
    // by.
    CommitFixture();
    Bind("f", TwoWay(), 5);
    ASSERT_EQ(zlevrgi(&reg_), 0);
  }
  // One row of terms: (effect index, coefficients).
  LevLMatrix* Row(const std::vector<std::pair<int, std::vector<double>>>& terms, bool fill) {
    effect_.clear();
    ends_.clear();
    coef_.clear();
    for (const auto& [e, v] : terms) {
      effect_.push_back(static_cast<int16_t>(e));
      coef_.insert(coef_.end(), v.begin(), v.end());
      // Ends are running totals over all terms: terms of 2 and 5 coefficients give ends 2 and 7.
      ends_.push_back(static_cast<int16_t>(coef_.size()));
    }
    LevConRequest rq{};
    rq.pool = pool_;
    rq.n_rows = 1;
    rq.model = &model_;
    rq.n_terms = static_cast<int32_t>(terms.size());
    // Pointers are taken only after the loop, since a growing vector may move its storage.
    rq.effect = effect_.data();
    rq.coef_end = ends_.data();
    rq.n_coef_end = static_cast<int32_t>(ends_.size());
    rq.coef = coef_.data();
    rq.fill_in = fill ? 1 : 0;
    return zlevcon(&rq);
  }
  std::vector<int16_t> effect_, ends_;
  std::vector<double> coef_;
};

// Fill-in spreads a coefficient evenly over the columns of the containing effects. In B 1 -1,
// level 1 occurs in three cells and gets 1/3 in each, while level 2 occurs in two and gets -1/2.
// Intercept 1 gives 1/3 per A level, 1/2 per B level and 1/5 per cell.
TEST_F(Zlevcon, RowsWithFillInAndTheirEstimability) {
  const struct {
    const char* what;
    std::vector<std::pair<int, std::vector<double>>> terms;
    bool fill;
    std::vector<double> expected;
  } cases[] = {
      {"Intercept 1 A 1 0", {{0, {1}}, {1, {1, 0}}}, false, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"A 1 -1", {{1, {1, -1}}}, true, {0, 1, -1, 0, 0, 0, .5, .5, -.5, -.5, 0}},
      {"Intercept 1", {{0, {1}}}, true, {1, 1. / 3, 1. / 3, 1. / 3, .5, .5, .2, .2, .2, .2, .2}},
      {"zero row", {{1, {0, 0, 0}}}, true, std::vector<double>(11, 0.0)},
      {"B 1 -1", {{2, {1, -1}}}, true, {0, 0, 0, 0, 1, -1, 1. / 3, -.5, 1. / 3, -.5, 1. / 3}},
      {"A 1 0 -1", {{1, {1, 0, -1}}}, true, {0, 1, 0, -1, 0, 0, .5, .5, 0, 0, -1}},
  };
  auto* alias = zlevfit(&reg_, 12, 0, 0, 0);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LevLMatrix* l = Row(c.terms, c.fill);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->n_rows, 1);
    for (int j = 0; j < 11; ++j) EXPECT_NEAR(l->rows[j], c.expected[j], 1e-15) << j;
    int flag = -1;
    zlevcke(l, alias, 1e-4, &flag);
    // The reference holds 1.0 for an estimable row where zlevcke reports 0, and it is read by
    // position, so the cases must stay in its order.
    EXPECT_EQ(flag, kConEstimable[i] == 1.0 ? 0 : 1);
    ++i;
  }
}

TEST_F(Zlevcon, ContainedTermSuppressesFillIn) {
  // A listed with A*B: A*B keeps the coefficients given, nothing is added.
  LevLMatrix* l = Row({{1, {1, -1}}, {3, {1, 0, -1, 0, 0}}}, true);
  ASSERT_NE(l, nullptr);
  const std::vector<double> expected = {0, 1, -1, 0, 0, 0, 1, 0, -1, 0, 0};
  EXPECT_EQ(std::vector<double>(l->rows, l->rows + 11), expected);
}

TEST_F(Zlevcon, RowsSplitByRowEndsAndErrors) {
  // Term 0 takes coefficients 0-2 and term 1 takes 3-4; row_end counts terms in the same running
  // way, so each row gets one term. Row 1 starts at element 11, which puts its B coefficients at
  // 11 + 4 and 11 + 5.
  effect_ = {1, 2};
  ends_ = {3, 5};
  coef_ = {1, -1, 0, 1, -1};
  std::vector<int16_t> row_end = {1, 2};
  LevConRequest rq{};
  rq.pool = pool_;
  rq.n_rows = 2;
  rq.model = &model_;
  rq.n_terms = 2;
  rq.effect = effect_.data();
  rq.coef_end = ends_.data();
  rq.n_coef_end = 2;
  rq.coef = coef_.data();
  rq.row_end = row_end.data();
  LevLMatrix* l = zlevcon(&rq);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->n_rows, 2);
  EXPECT_EQ(l->rows[1], 1.0);
  EXPECT_EQ(l->rows[2], -1.0);
  EXPECT_EQ(l->rows[11 + 4], 1.0);
  EXPECT_EQ(l->rows[11 + 5], -1.0);
  EXPECT_EQ(ends_, (std::vector<int16_t>{3, 5}));  // the ends are left as given
  // Too many coefficients: the extra ones are ignored after a note.
  l = Row({{2, {1, -1, 7}}}, false);
  ASSERT_NE(l, nullptr);
  // B has only columns 4 and 5, so a third coefficient written through would land here, on the
  // first A*B cell.
  EXPECT_EQ(l->rows[6], 0.0);
  EXPECT_EQ(logged(172), (std::vector<int>{236}));
  // An unknown effect gives no rows; without the alias matrix every row is flagged.
  EXPECT_EQ(Row({{9, {1}}}, false), nullptr);
  l = Row({{0, {1}}}, false);
  int flag = 0;
  EXPECT_EQ(zlevcke(l, nullptr, 1e-4, &flag), 1);
  EXPECT_EQ(flag, 1);
}

TEST_F(Zlevcon, NamesResolveWithoutRegardToTrailingBlanks) {
  LevConRequest rq{};
  rq.pool = pool_;
  rq.model = &model_;
  rq.n_terms = 3;
  ParsedEffect* terms[] = {Parsed({}, {}, {}, "A*B "), Parsed({}, {}, {}, "Intercept"), Parsed({}, {}, {}, "C")};
  // The request carries no effect array of its own; zlevcnx supplies it. A name that matches
  // nothing gets 4, one past the last effect index, since the model has four effects.
  zlevcnx(&rq, terms);
  EXPECT_EQ(rq.effect[0], 3);
  EXPECT_EQ(rq.effect[1], 0);
  EXPECT_EQ(rq.effect[2], 4);  // no such effect
}

}  // namespace
