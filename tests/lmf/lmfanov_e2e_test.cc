// JOVRA and RANDOM through qor: the balanced analysis of variance of a
// split plot, ABSORB, FREQ and unbalanced data, the same results under a
// memory budget that forces several passes, and RANDOM's expected mean
// squares and tests of a mixed two-way and a three-way random model.
// Expected values: tests/reference/lmfanov.R.
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"
#include "tests/lmf/lmf_compare.h"

namespace {

using qor::test::expect_rel;
using qor::test::QorRun;

const char* const kData =
    "data sp;\n"
    "  input A R B y1 y2 f f2 @@;\n"
    "  datalines;\n"
    "1 1 1 12.1 3.2 1 1  1 1 2 14.3 4.1 1 1  1 1 3 13.0 3.8 1 1\n"
    "1 2 1 11.4 2.9 2 1  1 2 2 15.2 4.6 2 1  1 2 3 12.8 3.1 2 2\n"
    "1 3 1 13.3 3.5 3 1  1 3 2 14.9 4.4 3 1  1 3 3 13.6 4.0 3 1\n"
    "2 1 1 15.8 5.1 1 1  2 1 2 17.1 5.9 1 1  2 1 3 16.0 4.7 1 1\n"
    "2 2 1 14.2 4.4 2 1  2 2 2 16.6 5.5 2 1  2 2 3 15.1 4.9 2 1\n"
    "2 3 1 16.9 5.6 3 1  2 3 2 18.0 6.3 3 1  2 3 3 17.2 5.2 3 1\n"
    ";\n"
    "run;\n";

struct Row {
  const char* source;
  double df, ss, f, p;
};

class lmfanov_e2e : public QorRun {
 protected:
  // The step's peak of procedure memory in bytes, from its log note.
  double Peak() const {
    std::smatch m;
    const std::string log = Log();
    std::regex re("held at most ([0-9.]+) kilobytes");
    double peak = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
      peak = std::stod((*it)[1]) * 1024;
    return peak;
  }
};

// aov on the split plot, with ABSORB (lm with A first), FREQ, and unequal
// frequencies (sequential least squares, with note 172/242).
TEST_F(lmfanov_e2e, BalancedLayoutsAgreeWithAov) {
  struct Case {
    const char* statements;
    std::vector<Row> rows;
    double errorDF, sse;
    bool unbalanced;
  } const cases[] = {
      {"class A R B; model y1 = A R(A) B A*B;",
       {{"A", 1, 38.42722222222222, 167.27690447400238, 1.2089438852879963e-06},
        {"R(A)", 4, 7.6888888888888838, 8.3675937122128108, 0.0058557234153011634},
        {"B", 2, 13.351111111111114, 29.059250302297464, 0.00021432259675767653},
        {"A*B", 2, 0.65777777777777391, 1.4316807738814907, 0.29410540989078932}},
       8, 1.837777777777778, false},
      {"class B; absorb A; model y1 = B;",
       {{"A", 1, 38.42722222222222, 52.823805367663148, 4.1077599337363758e-06},
        {"B", 2, 13.351111111111114, 9.1765219288675652, 0.0028411242333058464}},
       14, 10.184444444444436, false},
      {"class A B; freq f; model y1 = A B A*B;",
       {{"A", 1, 79.210000000000136, 105.7857248849979, 2.3670592983366542e-11},
        {"B", 2, 25.125000000000092, 16.777340851758474, 1.2870801740457522e-05},
        {"A*B", 2, 1.1716666666666729, 0.7823861106989205, 0.46642189081959406}},
       30, 22.463333333333342, false},
      {"class A B; freq f2; model y1 = A B A*B;",
       {{"A", 1, 42.127812865497162, 56.988716675490409, 4.1955934199902561e-06},
        {"B", 2, 13.571676767676825, 9.1795940676274004, 0.0032678380176382098},
        {"A*B", 2, 0.67787878787879696, 0.45850282218649097, 0.64207249790924192}},
       13, 9.6100000000000048, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    ASSERT_EQ(Run(std::string(kData) + "proc jovra data=sp; " + c.statements + " run; quit;\n"), 0) << Log();
    const nlohmann::json* t = Table("ModelANOVA");
    ASSERT_NE(t, nullptr);
    const std::vector<Row>& rows = c.rows;
    ASSERT_EQ((*t)["rows"].size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].source);
      EXPECT_EQ(Text(*t, i, "Source"), rows[i].source);
      EXPECT_EQ(Num(*t, i, "DF"), rows[i].df);
      expect_rel(Num(*t, i, "SS"), rows[i].ss);
      expect_rel(Num(*t, i, "FValue"), rows[i].f);
      expect_rel(Num(*t, i, "ProbF"), rows[i].p, 1e-7);
    }
    const nlohmann::json* o = Table("OverallANOVA");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(Num(*o, 1, "DF"), c.errorDF);
    expect_rel(Num(*o, 1, "SS"), c.sse);
    EXPECT_EQ(Logged(172, 242), c.unbalanced);
  }
}

// The split plot with the Intercept shown and y1 far from 0, by JOVRA's
// cell totals and LMF's least squares: the sums of squares are taken about
// the first observation with the Intercept shown as without, so the effects
// and the error keep their digits (shifted by 1e8, both summed the raw
// values and JOVRA's error sum of squares read 0); the Intercept's is N
// times the squared mean, and the uncorrected total adds them all.
// Expected values: aov as above; the mean of y1 is 267.5 / 18.
TEST_F(lmfanov_e2e, InterceptShownWithTheResponseFarFromZero) {
  const std::vector<Row> rows = {{"A", 1, 38.42722222222222, 167.27690447400238, 1.2089438852879963e-06},
                                 {"R(A)", 4, 7.6888888888888838, 8.3675937122128108, 0.0058557234153011634},
                                 {"B", 2, 13.351111111111114, 29.059250302297464, 0.00021432259675767653},
                                 {"A*B", 2, 0.65777777777777391, 1.4316807738814907, 0.29410540989078932}};
  const double sse = 1.837777777777778;
  for (const char* proc : {"jovra", "lmf"}) {
    for (const double shift : {0.0, 1e8}) {
      SCOPED_TRACE(std::string(proc) + " " + std::to_string(shift));
      char statement[64];
      std::snprintf(statement, sizeof statement, "  y1 = y1 + %.17g;\n  datalines;", shift);
      std::string data(kData);
      data.replace(data.find("  datalines;"), 12, statement);
      ASSERT_EQ(Run(data + "proc " + proc + " data=sp; class A R B; model y1 = A R(A) B A*B / intercept; run; quit;\n"),
                0)
          << Log();
      const nlohmann::json* o = Table("OverallANOVA");
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(Num(*o, 1, "DF"), 8);
      expect_rel(Num(*o, 1, "SS"), sse, 1e-7);
      const nlohmann::json* t = Table("ModelANOVA");
      ASSERT_NE(t, nullptr);
      ASSERT_EQ((*t)["rows"].size(), rows.size() + 1);
      EXPECT_EQ(Text(*t, 0, "Source"), "Intercept");
      const double mean = 267.5 / 18 + shift;
      expect_rel(Num(*t, 0, "SS"), 18 * mean * mean, 1e-12);
      double total = 18 * mean * mean + sse;
      for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].source);
        EXPECT_EQ(Text(*t, i + 1, "Source"), rows[i].source);
        expect_rel(Num(*t, i + 1, "SS"), rows[i].ss, 1e-7);
        expect_rel(Num(*t, i + 1, "FValue"), rows[i].f, 1e-7);
        total += rows[i].ss;
      }
      expect_rel(Num(*o, 2, "SS"), total, 1e-12);
    }
  }
}

// BY groups and missing-value patterns: each group and pattern is its own
// fit; the pattern of y2 in the first group lacks an observation and is
// analysed by least squares.
TEST_F(lmfanov_e2e, ByGroupsAndPatterns) {
  std::string data = kData;
  data.replace(data.find("1 3 1 13.3 3.5"), 14, "1 3 1 13.3 .  ");
  ASSERT_EQ(Run(data + "proc jovra data=sp; by A; class R B; model y1 y2 = R B; run; quit;\n"), 0) << Log();
  const double want[4][5] = {
      {1.2800000000000011, 9.946666666666669, 1.3333333333333304, 1.9200000000000059, 14.920000000000037},
      {0.55208333333333393, 1.7699999999999996, 0.45666666666666628, 1.8134124087591277, 5.8138686131386894},
      {6.4088888888888835, 4.0622222222222328, 0.50444444444444436, 25.40969162995593, 16.105726872246741},
      {0.89555555555555477, 1.6955555555555555, 0.27777777777777768, 6.4479999999999968, 12.208000000000004},
  };
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const nlohmann::json* t = Table("ModelANOVA", k);
    const nlohmann::json* o = Table("OverallANOVA", k);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(o, nullptr);
    expect_rel(Num(*t, 0, "SS"), want[k][0]);
    expect_rel(Num(*t, 1, "SS"), want[k][1]);
    expect_rel(Num(*o, 1, "SS"), want[k][2]);
    expect_rel(Num(*t, 0, "FValue"), want[k][3]);
    expect_rel(Num(*t, 1, "FValue"), want[k][4]);
  }
  EXPECT_TRUE(Logged(172, 242));
}

// ABSORB A R under BY A: in each group the outer variable A has one value.
// Its row has no degrees of freedom, and R(A) and B are those of lm(y1 ~ R
// + B) in the group (A's group was never closed: DF -1, and the error got
// one df too many).
TEST_F(lmfanov_e2e, AbsorbVariableWithOneValue) {
  ASSERT_EQ(Run(std::string(kData) + "proc jovra data=sp; by A; class B; absorb A R; model y1 = B; run; quit;\n"), 0) << Log();
  const double want[2][5] = {
      {1.2800000000000011, 9.946666666666669, 1.3333333333333304, 1.9200000000000059, 14.920000000000037},
      {6.4088888888888835, 4.0622222222222328, 0.50444444444444436, 25.40969162995593, 16.105726872246741},
  };
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const nlohmann::json* t = Table("ModelANOVA", k);
    const nlohmann::json* o = Table("OverallANOVA", k);
    ASSERT_TRUE(t != nullptr && o != nullptr);
    ASSERT_EQ((*t)["rows"].size(), 3u);
    EXPECT_EQ(Num(*t, 0, "DF"), 0);
    EXPECT_EQ(Num(*t, 1, "DF"), 2);
    expect_rel(Num(*t, 1, "SS"), want[k][0]);
    expect_rel(Num(*t, 2, "SS"), want[k][1]);
    expect_rel(Num(*t, 1, "FValue"), want[k][3]);
    expect_rel(Num(*t, 2, "FValue"), want[k][4]);
    EXPECT_EQ(Num(*o, 1, "DF"), 4);
    expect_rel(Num(*o, 1, "SS"), want[k][2]);
  }
}

// A budget just below the step's peak makes the engine take a smaller area
// and read the data in several passes; the tables are the same.
TEST_F(lmfanov_e2e, MemoryBudgetForcesPassesWithTheSameResults) {
  const std::string program = std::string(kData) + "proc jovra data=sp; class A R B; model y1 y2 = A R(A) B A*B; run; quit;\n";
  ASSERT_EQ(Run(program), 0) << Log();
  const double peak = Peak();
  ASSERT_GT(peak, 0);
  std::vector<nlohmann::json> want;
  for (int i = 0; i < 2; ++i) want.push_back(*Table("ModelANOVA", i));
  ASSERT_EQ(Run(program, "--option MEMSIZE=" + std::to_string(static_cast<long>(peak) - 100)), 0) << Log();
  EXPECT_LT(Peak(), peak - 100);
  for (int i = 0; i < 2; ++i) {
    const nlohmann::json* t = Table("ModelANOVA", i);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ((*t)["rows"], want[static_cast<size_t>(i)]["rows"]);
  }
}

// RANDOM on the balanced two-way (A fixed): textbook Type III EMS, A and B
// tested against A*B, the Q matrix of A. The Type I expected mean squares
// the default SS types ask for need E1: a note, so the step ends with 0.
TEST_F(lmfanov_e2e, RandomMixedTwoWay) {
  ASSERT_EQ(Run(std::string(kData) + "proc lmf data=sp; class A B; model y1 = A B A*B; random B A*B / test q; run; quit;\n"), 0)
      << Log();
  EXPECT_TRUE(Logged(172, 65)) << Log();
  const nlohmann::json* ems = Table("ExpectedMeanSquares");
  ASSERT_NE(ems, nullptr);
  EXPECT_EQ(Text(*ems, 0, "ExpectedMeanSquare"), "Var(Error) + 3 Var(A*B) + Q(A)");
  EXPECT_EQ(Text(*ems, 1, "ExpectedMeanSquare"), "Var(Error) + 3 Var(A*B) + 6 Var(B)");
  EXPECT_EQ(Text(*ems, 2, "ExpectedMeanSquare"), "Var(Error) + 3 Var(A*B)");
  const nlohmann::json* t = Table("RandomModelANOVA");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 3u);
  EXPECT_EQ(Text(*t, 2, "Source"), "Error: MS(A*B)");
  expect_rel(Num(*t, 0, "FValue"), 116.83952702702773);
  expect_rel(Num(*t, 0, "ProbF"), 0.008450413426896633);
  expect_rel(Num(*t, 1, "FValue"), 20.297297297297426);
  expect_rel(Num(*t, 1, "ProbF"), 0.0469543147208119);
  const nlohmann::json* q = Table("QForm");
  ASSERT_NE(q, nullptr);
  ASSERT_EQ((*q)["rows"].size(), 2u);
  expect_rel(Num(*q, 0, "A 1"), 4.5);
  expect_rel(Num(*q, 0, "A 2"), -4.5);
  expect_rel(Num(*q, 1, "A 2"), 4.5);
}

// CONTRAST statements with CONTEST: their EMS and their tests against
// MS(A*B), the contrast of A and the two-row contrast of B matching the
// effects' own tests.
TEST_F(lmfanov_e2e, RandomContrastsWithContest) {
  ASSERT_EQ(Run(std::string(kData) +
                "proc lmf data=sp; class A B; model y1 = A B A*B;\n"
                "  contrast 'A1 vs A2' A 1 -1;\n  contrast 'B1 vs B2' B 1 -1;\n  contrast 'B lin quad' B 1 0 -1, B 1 -2 1;\n"
                "  random B A*B / test contest;\nrun; quit;\n"),
            0)
      << Log();
  const nlohmann::json* ems = Table("ExpectedMeanSquares", 1);
  ASSERT_NE(ems, nullptr);
  ASSERT_EQ((*ems)["rows"].size(), 3u);
  EXPECT_EQ(Text(*ems, 0, "ExpectedMeanSquare"), "Var(Error) + 3 Var(A*B) + Q(A)");
  EXPECT_EQ(Text(*ems, 1, "ExpectedMeanSquare"), "Var(Error) + 3 Var(A*B) + 6 Var(B)");
  EXPECT_EQ(Text(*ems, 2, "ExpectedMeanSquare"), "Var(Error) + 3 Var(A*B) + 6 Var(B)");
  const nlohmann::json* t = Table("RandomModelANOVA", 2);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 4u);
  EXPECT_EQ(Num(*t, 0, "HypothesisType"), 5);
  const double f[] = {116.83952702702773, 38.959459459459687, 20.297297297297426};
  const double p[] = {0.008450413426896633, 0.024719921962435259, 0.0469543147208119};
  for (size_t i = 0; i < 3; ++i) {
    expect_rel(Num(*t, i, "FValue"), f[i]);
    expect_rel(Num(*t, i, "ProbF"), p[i]);
  }
  EXPECT_EQ(Text(*t, 3, "Source"), "Error: MS(A*B)");
  // The contrasts' table is named for what it tests, not an SS type number.
  EXPECT_EQ((*t)["label"], "Contrast Model ANOVA");
}

// A CONTRAST without degrees of freedom before another: the later one keeps
// its expected mean square and its test against MS(A*B), as when alone.
TEST_F(lmfanov_e2e, RandomContrastAfterOneWithoutDF) {
  ASSERT_EQ(Run(std::string(kData) +
                "proc lmf data=sp; class A B; model y1 = A B A*B;\n"
                "  contrast 'none' A 0 0;\n  contrast 'B1 vs B2' B 1 -1 0;\n"
                "  random A B A*B / test contest;\nrun; quit;\n"),
            0)
      << Log();
  const nlohmann::json* ems = Table("ExpectedMeanSquares", 1);
  ASSERT_NE(ems, nullptr);
  ASSERT_EQ((*ems)["rows"].size(), 1u);
  EXPECT_EQ(Text(*ems, 0, "Source"), "B1 vs B2");
  EXPECT_EQ(Text(*ems, 0, "ExpectedMeanSquare"), "Var(Error) + 3 Var(A*B) + 6 Var(B)");
  const nlohmann::json* t = Table("RandomModelANOVA", TableCount("RandomModelANOVA") - 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ((*t)["label"], "Contrast Model ANOVA");
  EXPECT_EQ(Text(*t, 0, "Source"), "B1 vs B2");
  expect_rel(Num(*t, 0, "FValue"), 38.959459459459687);
  expect_rel(Num(*t, 0, "ProbF"), 0.024719921962435259);
}

// RANDOM with a covariate in other units: the covariate's expected mean
// square and that of a contrast on it hold Q of the covariate whatever its
// units (absolute thresholds on its coefficients dropped the contrast's row
// with the covariate in large units, and Q(y2) from its own row in small
// ones), and every expected mean square is the same text.
TEST_F(lmfanov_e2e, RandomWithACovariateInOtherUnits) {
  std::vector<nlohmann::json> ems;
  for (const char* scale : {"1", "1e-6", "1e6"}) {
    SCOPED_TRACE(scale);
    std::string data = kData;
    data.insert(data.find("  datalines;"), std::string("  y2 = y2 * ") + scale + ";\n");
    ASSERT_EQ(Run(data + "proc lmf data=sp; class A B; model y1 = A B A*B y2;\n  contrast 'slope' y2 1;\n"
                         "  random B A*B / test;\nrun; quit;\n"),
              0)
        << Log();
    const nlohmann::json* t = Table("ExpectedMeanSquares", 0);
    const nlohmann::json* c = Table("ExpectedMeanSquares", 1);
    ASSERT_TRUE(t != nullptr && c != nullptr);
    ASSERT_EQ((*t)["rows"].size(), 4u);
    ASSERT_EQ((*c)["rows"].size(), 1u);
    EXPECT_NE(Text(*t, 3, "ExpectedMeanSquare").find("Q(y2)"), std::string::npos);
    EXPECT_NE(Text(*c, 0, "ExpectedMeanSquare").find("Q(y2)"), std::string::npos);
    ems.push_back((*t)["rows"]);
    ems.push_back((*c)["rows"]);
  }
  for (size_t k = 2; k < ems.size(); ++k) EXPECT_EQ(ems[k], ems[k % 2]) << k;
}

// Three-way random: Satterthwaite denominators MS(P*Q) + MS(P*S) - MS(P*Q*S)
// and so on, against the same computation in R.
TEST_F(lmfanov_e2e, RandomThreeWaySynthesized) {
  const std::vector<double> y = {6.9, 8.8, 6.9, 7, 14.1, 14.6, 16.3, 15.4, 8.7, 7.9, 9.2, 9.3,
                                 10.6, 10.6, 9.6, 9.9, 16.9, 14.3, 14.3, 15, 10.6, 11.4, 10.5, 11.7};
  std::string program = "data t3;\n  input P Q S y @@;\n  datalines;\n";
  for (int i = 0; i < 24; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%d %d %d %.1f\n", 1 + i / 12, 1 + (i / 4) % 3, 1 + (i / 2) % 2, y[static_cast<size_t>(i)]);
    program += line;
  }
  program +=
      ";\nrun;\nproc lmf data=t3; class P Q S; model y = P Q S P*Q P*S Q*S P*Q*S;\n"
      "  random P Q S P*Q P*S Q*S P*Q*S / test;\nrun; quit;\n";
  ASSERT_EQ(Run(program), 0) << Log();
  const struct {
    const char* source;
    const char* error;
    double msd, dfd, f, p;
  } want[] = {
      {"P", "MS(P*Q) + MS(P*S) - MS(P*Q*S)", 5.2504166666666361, 2.1827190672355563, 3.2702960082533239, 0.201592241184854},
      {"Q", "MS(P*Q) + MS(Q*S) - MS(P*Q*S)", 4.6049999999999933, 2.0888213729250271, 19.778863554107868, 0.043913970799079778},
      {"S", "MS(P*S) + MS(Q*S) - MS(P*Q*S)", 2.073749999999996, 1.0639347107664854, 0.001808318264014761, 0.97262494225830709},
  };
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(want[k].source);
    const nlohmann::json* t = Table("RandomModelANOVA", k);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Text(*t, 0, "Source"), want[k].source);
    EXPECT_EQ(Text(*t, 0, "Error"), want[k].error);
    expect_rel(Num(*t, 0, "FValue"), want[k].f);
    expect_rel(Num(*t, 0, "ProbF"), want[k].p, 1e-8);
    expect_rel(Num(*t, 1, "MS"), want[k].msd);
    expect_rel(Num(*t, 1, "DF"), want[k].dfd);
    // The error row reads only "Error": the make-up of the denominator
    // heads the table in the listing.
    EXPECT_EQ(Text(*t, 1, "Source"), "Error");
    EXPECT_NE(Listing().find(std::string("Error: ") + want[k].error), std::string::npos) << Listing();
  }
}

}  // namespace

namespace {

using qor::test::expect_rel;
using qor::test::QorRun;

class lmfdup_e2e : public QorRun {};

// An effect named twice in the MODEL (a, and b*a written as a*b) counts
// once: each keeps its own Type I and Type III test, as lm's a + b + a:b
// (tests/reference/lmf_dup.R), instead of a copy aliased with 0 DF. A CLASS
// variable named twice, in one CLASS statement or two, is one variable.
TEST_F(lmfdup_e2e, EffectNamedTwiceCountsOnce) {
  ASSERT_EQ(Run("data d;\n input a b y;\n datalines;\n1 1 1.2\n1 2 2.3\n2 1 3.1\n2 2 4.4\n3 1 5.0\n3 2 6.7\n"
                "1 1 1.9\n2 2 3.8\n;\nrun;\nproc lmf data=d;\n class a a;\n class b a b;\n"
                " model y = a b a b*a a*b;\nrun;\n"),
            0)
      << Log();
  const nlohmann::json* cl = Table("ClassLevels");
  ASSERT_NE(cl, nullptr);
  ASSERT_EQ((*cl)["rows"].size(), 2u) << Listing();
  EXPECT_EQ(Text(*cl, 0, "Class"), "a");
  EXPECT_EQ(Text(*cl, 1, "Class"), "b");
  const Row want[2][3] = {{{"a", 2, 19.9083333333333, 46.8431372549017, 0.0209016393442624},
                           {"b", 1, 2.21833333333334, 10.4392156862745, 0.083911489598145},
                           {"b*a", 2, 0.268333333333332, 0.631372549019601, 0.612980769230772}},
                          {{"a", 2, 17.6065151515151, 41.4270944741531, 0.023569844044098},
                           {"b", 1, 2.38050000000001, 11.2023529411764, 0.0788529695429531},
                           {"b*a", 2, 0.268333333333332, 0.631372549019601, 0.612980769230772}}};
  for (int k = 0; k < 2; ++k) {
    const nlohmann::json* t = Table("ModelANOVA", k);
    ASSERT_NE(t, nullptr) << Listing();
    ASSERT_EQ((*t)["rows"].size(), 3u) << Listing();
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(want[k][i].source);
      EXPECT_EQ(Text(*t, i, "Source"), want[k][i].source);
      EXPECT_EQ(Num(*t, i, "DF"), want[k][i].df);
      expect_rel(Num(*t, i, "SS"), want[k][i].ss);
      expect_rel(Num(*t, i, "FValue"), want[k][i].f);
      expect_rel(Num(*t, i, "ProbF"), want[k][i].p, 1e-7);
    }
  }
}

}  // namespace
