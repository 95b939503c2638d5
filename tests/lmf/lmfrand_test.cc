// RANDOM after a least-squares fit: the expected mean squares of a balanced
// two-way model with random and with mixed effects (textbook coefficients),
// the tests against the right mean squares, the quadratic form of a fixed
// effect, and a three-way random model whose denominators are synthesized
// with Satterthwaite's degrees of freedom. Expected values:
// tests/reference/lmfanov.R.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "host/print_file.h"
#include "lmf/lmfint.h"
#include "lmf/lmfrand.h"
#include "lmf/lmfss.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "lmf/lmfxpx.h"
#include "lmf/zgmbldi.h"
#include "lmf/zgminit.h"
#include "lmf/zlvknt.h"
#include "tests/lmf/lmf_fixture.h"

namespace {

using qor::test::expect_rel;
using qor::test::LmfTest;

class lmfrand_test : public LmfTest {
 protected:
  void SetUp() override {
    LmfTest::SetUp();
    qor::host::print_file().set_stream(&listing_);
    reset_state();
    state_.ssTypes[0] = 0x40;
    state_.modelOptions = kModelE1;
    state_.nameLen = 20;
    state_.effectNameWidth = 9;
    ASSERT_NO_FATAL_FAILURE(make_table_manager());
  }
  void TearDown() override {
    qor::host::print_file().set_stream(nullptr);
    LmfTest::TearDown();
  }

  ParsedEffect* effect(const char* name, std::vector<int16_t> crossed) { return LmfTest::effect(name, {}, std::move(crossed)); }

  // Data (numeric columns in order), CLASS variables 1..k, dependents after
  // them, the effects; then the fit with Type I rows.
  void fit(const std::vector<Column>& cols, int classCount, int yCount, std::vector<ParsedEffect*> effects) {
    use_data("RD", cols);
    std::vector<uint16_t> cls;
    std::vector<int16_t> ys;
    for (int i = 1; i <= classCount; ++i) cls.push_back(static_cast<uint16_t>(i));
    for (int i = 1; i <= yCount; ++i) ys.push_back(static_cast<int16_t>(classCount + i));
    model(std::move(cls), {}, std::move(ys), effects);
    fit_design();
  }

  // RANDOM effects / options (flag 1 Q, 2 TEST, 3 CONTEST).
  void random(std::vector<ParsedEffect*> refs, bool q, bool test, bool contest = false) {
    refs_ = std::move(refs);
    stmt_.assign(sizeof(ParsedStatement) + 4 * sizeof(OptionSlot), 0);
    auto* st = reinterpret_cast<ParsedStatement*>(stmt_.data());
    if (q) st->flags[0] |= 0x40;
    if (test) st->flags[0] |= 0x20;
    if (contest) st->flags[0] |= 0x10;
    set_slot_count(st->slots[2], static_cast<int16_t>(refs_.size()));
    st->slots[2].list = refs_.data();
    lmfrand(st);
  }

  // The occurrence-th table named name of the step.
  const nlohmann::json& table(const std::string& name, int occurrence = 0) {
    static const nlohmann::json none;
    for (const auto& t : report_->tables)
      if (t["name"] == name && occurrence-- == 0) return t;
    ADD_FAILURE() << "no table " << name;
    return none;
  }
  static const nlohmann::json& cell(const nlohmann::json& t, size_t row, const std::string& column) {
    static const nlohmann::json none;
    const auto& cols = t["columns"];
    for (size_t k = 0; k < cols.size(); ++k)
      if (cols[k]["name"] == column && row < t["rows"].size()) return t["rows"][row][k];
    return none;
  }
  static double num(const nlohmann::json& t, size_t row, const std::string& column) {
    const auto& v = cell(t, row, column);
    return v.is_number() ? v.get<double>() : std::nan("");
  }
  static std::string text(const nlohmann::json& t, size_t row, const std::string& column) {
    const auto& v = cell(t, row, column);
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  std::ostringstream listing_;
  std::vector<ParsedEffect*> refs_;
  std::vector<uint8_t> stmt_;
};

// The balanced two-way layout of lmfanov.R: A 2 x B 3, 3 replicates.
const std::vector<double> kA = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2};
const std::vector<double> kB = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};
const std::vector<double> kY = {12.1, 14.3, 13.0, 11.4, 15.2, 12.8, 13.3, 14.9, 13.6,
                                15.8, 17.1, 16.0, 14.2, 16.6, 15.1, 16.9, 18.0, 17.2};

TEST_F(lmfrand_test, TwoWayRandomAndMixed) {
  struct Case {
    bool aRandom;
    const char* ems[3];
  } const cases[] = {
      {true, {"Var(Error) + 3 Var(A*B) + 9 Var(A)", "Var(Error) + 3 Var(A*B) + 6 Var(B)", "Var(Error) + 3 Var(A*B)"}},
      {false, {"Var(Error) + 3 Var(A*B) + Q(A)", "Var(Error) + 3 Var(A*B) + 6 Var(B)", "Var(Error) + 3 Var(A*B)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aRandom ? "random" : "mixed");
    TearDown();
    SetUp();
    ParsedEffect* a = effect("A", {0});
    ParsedEffect* b = effect("B", {1});
    ParsedEffect* ab = effect("A*B", {0, 1});
    fit({N("A", kA), N("B", kB), N("y", kY)}, 2, 1, {a, b, ab});
    if (c.aRandom)
      random({a, b, ab}, false, true);
    else
      random({b, ab}, false, true);
    const auto& ems = table("ExpectedMeanSquares");
    ASSERT_EQ(ems["rows"].size(), 3u);
    for (size_t e = 0; e < 3; ++e) EXPECT_EQ(text(ems, e, "ExpectedMeanSquare"), c.ems[e]);
    // A and B against A*B in one table, A*B against the error.
    const auto& t1 = table("RandomModelANOVA", 0);
    ASSERT_EQ(t1["rows"].size(), 3u);
    EXPECT_EQ(text(t1, 0, "Source"), "A");
    EXPECT_EQ(text(t1, 1, "Source"), "B");
    EXPECT_EQ(text(t1, 2, "Error"), "A*B");
    EXPECT_EQ(text(t1, 2, "Source"), "Error: MS(A*B)");
    expect_rel(num(t1, 0, "FValue"), 116.83952702702773);
    expect_rel(num(t1, 0, "ProbF"), 0.008450413426896633);
    expect_rel(num(t1, 1, "FValue"), 20.297297297297426);
    expect_rel(num(t1, 1, "ProbF"), 0.0469543147208119);
    expect_rel(num(t1, 2, "DF"), 2);
    expect_rel(num(t1, 2, "MS"), 0.32888888888888690);
    const auto& t2 = table("RandomModelANOVA", 1);
    ASSERT_EQ(t2["rows"].size(), 2u);
    EXPECT_EQ(text(t2, 0, "Source"), "A*B");
    expect_rel(num(t2, 0, "FValue"), 0.41427571728481216);
    expect_rel(num(t2, 0, "ProbF"), 0.66991817061472259);
    EXPECT_EQ(text(t2, 1, "Source"), "Error: MS(Error)");
    expect_rel(num(t2, 1, "DF"), 12);
  }
}

// Q: the quadratic form of the fixed A, n b / (a - 1) times the centering
// form on its two columns.
TEST_F(lmfrand_test, QuadraticFormOfTheFixedEffect) {
  ParsedEffect* a = effect("A", {0});
  ParsedEffect* b = effect("B", {1});
  ParsedEffect* ab = effect("A*B", {0, 1});
  fit({N("A", kA), N("B", kB), N("y", kY)}, 2, 1, {a, b, ab});
  random({b, ab}, true, false);
  const auto& q = table("QForm");
  ASSERT_EQ(q["rows"].size(), 2u);
  const auto& rows = q["rows"];
  std::vector<double> values;
  for (const auto& r : rows)
    for (const auto& v : r)
      if (v.is_number()) values.push_back(v.get<double>());
  ASSERT_EQ(values.size(), 4u);
  const double want[] = {4.5, -4.5, -4.5, 4.5};
  for (size_t i = 0; i < 4; ++i) expect_rel(values[i], want[i]);
  EXPECT_EQ(report_->tables.size(), 2u);  // QForm and ExpectedMeanSquares only
}

// P 2 x Q 3 x S 2 with 2 replicates, all random: every main effect is
// tested against MS of its two two-way interactions less MS(P*Q*S). y2 adds
// a strong three-way interaction that makes two of them negative: those
// tests show missing F and p and the log says why.
TEST_F(lmfrand_test, ThreeWaySynthesizedDenominators) {
  std::vector<double> p, q, s;
  for (int i = 0; i < 24; ++i) {
    p.push_back(1 + i / 12);
    q.push_back(1 + (i / 4) % 3);
    s.push_back(1 + (i / 2) % 2);
  }
  const std::vector<double> y = {6.9, 8.8, 6.9, 7, 14.1, 14.6, 16.3, 15.4, 8.7, 7.9, 9.2, 9.3,
                                 10.6, 10.6, 9.6, 9.9, 16.9, 14.3, 14.3, 15, 10.6, 11.4, 10.5, 11.7};
  std::vector<double> y2 = y;
  for (size_t i = 0; i < 24; ++i)
    if (q[i] == 2) y2[i] += (static_cast<int>(p[i] + q[i] + s[i]) % 2 == 0) ? 3 : -3;
  std::vector<ParsedEffect*> all = {effect("P", {0}),         effect("Q", {1}),         effect("S", {2}),
                                    effect("P*Q", {0, 1}),    effect("P*S", {0, 2}),    effect("Q*S", {1, 2}),
                                    effect("P*Q*S", {0, 1, 2})};
  fit({N("P", p), N("Q", q), N("S", s), N("y", y), N("y2", y2)}, 3, 2, all);
  random(all, false, true);
  EXPECT_EQ(text(table("ExpectedMeanSquares"), 0, "ExpectedMeanSquare"),
            "Var(Error) + 2 Var(P*Q*S) + 6 Var(P*S) + 4 Var(P*Q) + 12 Var(P)");
  struct Want {
    const char* source;
    const char* error;
    double msd, dfd, f, prob;
  } const want[] = {
      {"P", "MS(P*Q) + MS(P*S) - MS(P*Q*S)", 5.2504166666666361, 2.1827190672355563, 3.2702960082533239, 0.201592241184854},
      {"Q", "MS(P*Q) + MS(Q*S) - MS(P*Q*S)", 4.6049999999999933, 2.0888213729250271, 19.778863554107868, 0.043913970799079778},
      {"S", "MS(P*S) + MS(Q*S) - MS(P*Q*S)", 2.073749999999996, 1.0639347107664854, 0.001808318264014761, 0.97262494225830709},
  };
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(want[k].source);
    const auto& t = table("RandomModelANOVA", k);
    ASSERT_EQ(t["rows"].size(), 2u);
    EXPECT_EQ(text(t, 0, "Source"), want[k].source);
    EXPECT_EQ(text(t, 0, "Error"), want[k].error);
    expect_rel(num(t, 0, "FValue"), want[k].f);
    expect_rel(num(t, 0, "ProbF"), want[k].prob, 1e-8);
    expect_rel(num(t, 1, "MS"), want[k].msd);
    expect_rel(num(t, 1, "DF"), want[k].dfd);
    EXPECT_EQ(text(t, 1, "Control"), "1");
  }
  // y2: the tables of Q and S (after y's five tables: three synthesized,
  // the two-way effects against P*Q*S, P*Q*S against the error).
  const double negative[] = {-11.195000000000011, -2.7262499999999896};
  for (int k = 0; k < 2; ++k) {
    const auto& t = table("RandomModelANOVA", 5 + 1 + k);
    expect_rel(num(t, 1, "MS"), negative[k]);
    EXPECT_TRUE(std::isnan(num(t, 0, "FValue")));
    EXPECT_TRUE(std::isnan(num(t, 0, "ProbF")));
  }
  const std::vector<int> log = logged(172);
  EXPECT_EQ(std::count(log.begin(), log.end(), 398), 2);
}

// CONTRAST statements: B1 vs B2 (filled in over A*B) and a statement whose
// rows are missing (no degrees of freedom, no row). With CONTEST the
// contrast's own component Var(B) is left out of its denominator, which is
// MS(A*B).
TEST_F(lmfrand_test, ContrastsWithContest) {
  ParsedEffect* a = effect("A", {0});
  ParsedEffect* b = effect("B", {1});
  ParsedEffect* ab = effect("A*B", {0, 1});
  fit({N("A", kA), N("B", kB), N("y", kY)}, 2, 1, {a, b, ab});
  // Columns: Intercept, A 1-2, B 1-3, A*B 11 12 13 21 22 23.
  std::vector<double> row(12, 0.0);
  row[3] = 1;
  row[4] = -1;
  row[6] = row[9] = 0.5;
  row[7] = row[10] = -0.5;
  state_.contrastCount = 1;
  lmfuput(5, row.data(), 1);
  lmfss(1, 1);
  ASSERT_EQ(state_.contrastDF, 1);
  // The statement's index, as lmfcon leaves it, so that its degrees of
  // freedom are kept for the later statements.
  state_.pendingKind = 5;
  state_.pendingIndex = 0;
  // The statement records: label in slot 5, one entry per row in slot 4.
  const char* labels[] = {"B1 vs B2", "none"};
  std::vector<std::vector<uint8_t>> records;
  std::vector<ParsedStatement*> statements;
  for (const char* label : labels) {
    auto& bytes = records.emplace_back(sizeof(ParsedStatement) + 6 * sizeof(OptionSlot), 0);
    auto* st = reinterpret_cast<ParsedStatement*>(bytes.data());
    set_slot_count(st->slots[5], static_cast<int16_t>(std::strlen(label)));
    st->slots[5].list = const_cast<char*>(label);
    set_slot_count(st->slots[4], 1);
    statements.push_back(st);
  }
  state_.contrastStatements = statements.data();
  state_.contrastTableCount = 2;
  random({b, ab}, false, true, true);
  const auto& ems = table("ExpectedMeanSquares", 1);
  ASSERT_EQ(ems["rows"].size(), 1u);
  EXPECT_EQ(text(ems, 0, "Source"), "B1 vs B2");
  EXPECT_EQ(text(ems, 0, "ExpectedMeanSquare"), "Var(Error) + 3 Var(A*B) + 6 Var(B)");
  const auto& t = table("RandomModelANOVA", 2);
  ASSERT_EQ(t["rows"].size(), 2u);
  EXPECT_EQ(num(t, 0, "HypothesisType"), 5);
  expect_rel(num(t, 0, "SS"), 12.813333333333331);
  expect_rel(num(t, 0, "FValue"), 38.959459459459687);
  expect_rel(num(t, 0, "ProbF"), 0.024719921962435259);
  EXPECT_EQ(text(t, 1, "Source"), "Error: MS(A*B)");
}

// Denominator texts: unit coefficients carry no number, a leading -1 only a
// sign, others a best form and "*"; names are cut with their prefix to 50.
TEST_F(lmfrand_test, DenominatorTexts) {
  const std::string names = std::string("A   ") + "B   " + "C   " + "E   ";
  const double a1[] = {1, -1, 0.5, 0};
  EXPECT_EQ(PutEqn(4, a1, names.data(), 4, 6, "MS(", ")"), "MS(A) - MS(B) + 0.5*MS(C)");
  const double a2[] = {0, -1, 0, 2.25};
  EXPECT_EQ(PutEqn(4, a2, names.data(), 4, 6, "MS(", ")"), " -MS(B) + 2.25*MS(E)");
  const double a3[] = {-0.5, 0, 0, 1};
  EXPECT_EQ(PutEqn(4, a3, names.data(), 4, 6, "MS(", ")"), " - 0.5*MS(A) + MS(E)");
  const std::string longName(60, 'X');
  const double one = 1;
  EXPECT_EQ(PutEqn(1, &one, longName.data(), 60, 6, "MS(", ")"), "MS(" + std::string(47, 'X') + ")");
}

}  // namespace
