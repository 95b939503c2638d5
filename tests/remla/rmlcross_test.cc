// The cross-products of the data pass in-process: the weighted [X Z y]'[X Z y]
// of a group, the full equations of a fit by subject with nested subjects,
// the sweep over the fixed columns and the Type 1 moment tables, against
// matrix algebra in R (tests/reference/remla_cross.R). The data are read
// out of subject order.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "host/exit.h"
#include "host/memory.h"
#include "remla/rmlcentre.h"
#include "remla/rmlsparse.h"
#include "remla/rmlstate.h"
#include "tests/host/parse_fixture.h"

namespace {

#include "tests/remla/data/remla_cross_ref.inc"

// Rows (s, t, x, y, w) in the order of the R script, then read in this order.
const double kRows[12][5] = {
    {1, 1, 0.5, 10.1, 1}, {1, 2, 1.0, 11.3, 2}, {1, 3, 1.5, 12.0, 1}, {2, 1, 0.7, 9.2, 0.5},
    {2, 2, 1.1, 12.5, 1}, {2, 3, 1.9, 12.9, 3}, {3, 1, 0.4, 10.8, 2}, {3, 2, 1.3, 13.1, 1},
    {3, 3, 1.8, 14.2, 1}, {4, 1, 0.6, 8.7, 1},  {4, 2, 0.9, 11.0, 2}, {4, 3, 1.6, 11.8, 0.5}};
const int kOrder[12] = {7, 0, 11, 4, 2, 6, 9, 5, 1, 8, 3, 10};

class Rmlcross : public qor::test::ParseTest {
 protected:
  Rmlcross() {
    std::vector<std::vector<double>> rows;
    for (int i : kOrder) rows.emplace_back(kRows[i], kRows[i] + 5);
    Commit("D", {"s", "t", "x", "y", "w"}, rows);
  }
  // Commits a numeric data set.
  static void Commit(const char* name, const std::vector<const char*>& vars, const std::vector<std::vector<double>>& rows) {
    auto& store = qor::host::current_session().state<qor::host::DataStore>();
    qor::host::DataSet ds(name);
    for (const char* n : vars) {
      qor::host::Variable v;
      v.name = n;
      ds.add_variable(v);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      ds.append();
      for (size_t j = 0; j < vars.size(); ++j) ds.set_num(i, j, rows[i][j]);
    }
    std::string why;
    store.commit(ds, &why);
  }
  // G of the run from its GDATA= data set (first read, then the kept copy).
  std::vector<double> ReadG(size_t size) {
    std::vector<double> g(size, -1.0);
    state_.gMatrix = g.data();
    rml_set_state(&state_);
    auto ended = qor::host::catch_exit([&] { rmlg(&state_); });
    rml_set_state(nullptr);
    EXPECT_FALSE(ended.has_value());
    return g;
  }
  // Runs the statement pass, the model set-up and the data pass of the
  // first BY group; returns the data pass's result (-1 when it did not run).
  int Run(const std::string& text) {
    state_ = RmlState{};
    context_ = ModuleContext{};
    qor::host::set_parse_input(text);
    rml_set_state(&state_);
    int result = -1;
    auto ended = qor::host::catch_exit([&] {
      if (rmlprs(&state_) != 0 || xbynext(state_.dataSet->ds) <= 0 || rmllev(&state_) != 0) return;
      result = rmldata(&state_);
    });
    rml_set_state(nullptr);
    EXPECT_FALSE(ended.has_value());
    return result;
  }
  static void ExpectPacked(const double* got, const double* want, size_t n) {
    for (size_t k = 0; k < n; ++k) EXPECT_NEAR(got[k], want[k], 1e-9 * (1 + std::fabs(want[k]))) << "element " << k;
  }
  // The data pass takes the covariates about their first values
  // (remla/rmlcentre.h): the packed symmetric matrix of order n over the
  // fit's columns (the fixed ones first) as the cross-products of the
  // columns as given, S^-T M S^-1.
  std::vector<double> Given(const double* packed, int n, bool toFit = false) {
    const RmlCentring c = rml_centring_raw(&state_);
    EXPECT_TRUE(c.active());
    std::vector<double> out(packed, packed + static_cast<size_t>(n) * (n + 1) / 2);
    if (!toFit) {
      c.to_given_packed(out.data(), n);
      return out;
    }
    // The other way, S' M S: each row and column taken as rows L S.
    const size_t N = static_cast<size_t>(n);
    auto pk = [](size_t i, size_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; };
    std::vector<double> full(N * N);
    for (size_t i = 0; i < N; ++i)
      for (size_t j = 0; j < N; ++j) full[i * N + j] = packed[pk(i, j)];
    for (int pass = 0; pass < 2; ++pass) {
      c.to_fit_rows(full.data(), n, n);
      for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < i; ++j) std::swap(full[i * N + j], full[j * N + i]);
    }
    for (size_t i = 0; i < N; ++i)
      for (size_t j = 0; j <= i; ++j) out[pk(i, j)] = full[i * N + j];
    return out;
  }
  RmlState state_{};
};

// One random effect without SUBJECT=: the group's [X Z y] cross-products,
// unweighted and weighted, all of them handed on as the group totals, and
// the sweep over the fixed columns.
TEST_F(Rmlcross, GroupCrossProductsAndTheFixedSweep) {
  ASSERT_EQ(Run("REMLA DATA=d; CLASS s; MODEL y = x; RANDOM s;"), 0);
  ASSERT_EQ(state_.mmeOrder, 7);
  EXPECT_TRUE(state_.crossOnce);
  EXPECT_EQ(state_.crossTotalLen, 28);
  ExpectPacked(Given(state_.crossTotal, 7).data(), kCross, 28);
  EXPECT_NEAR(state_.responseSs, kSweep[0], 1e-9 * kSweep[0]);
  EXPECT_EQ(state_.residualDf, static_cast<int>(kSweep[1]));
  EXPECT_NEAR(state_.xSweepLogDet, kSweep[2], 1e-10);
  EXPECT_NEAR(state_.sweptResidSs, kSweep[3], 1e-9);
  EXPECT_EQ(std::string(state_.sweepStatus, 2), "11");
  // mmeCross holds the matrix swept over X: its y element is the residual SS.
  EXPECT_NEAR(state_.mmeCross[27], kSweep[3], 1e-9);

  ASSERT_EQ(Run("REMLA DATA=d; CLASS s; MODEL y = x; RANDOM s; WEIGHT w;"), 0);
  ExpectPacked(Given(state_.crossTotal, 7).data(), kCrossW, 28);
  // ln 2 + ln 0.5 + ln 3 + ln 2 + ln 2 + ln 0.5: the unit weights add nothing.
  EXPECT_NEAR(state_.logWeightSum, std::log(2.0 * 0.5 * 3 * 2 * 2 * 0.5), 1e-12);
}

// A fit by subject with nested subjects: each subject's block of the
// intercept and its times within the subject; the full equations (kept when
// the mixed-model equations are asked for) put the subjects' random rows one
// block after the other, and the X'X part is the sum over subjects.
TEST_F(Rmlcross, FullEquationsOfAFitByNestedSubjects) {
  ASSERT_EQ(
      Run("REMLA DATA=d MMEQ; CLASS s t; MODEL y = x; RANDOM intercept / SUBJECT=s; RANDOM intercept / SUBJECT=t(s);"),
      0);
  EXPECT_TRUE(state_.subjectBlocked);
  ASSERT_EQ(state_.nRandomCols, 4);
  ASSERT_EQ(state_.nSubjects, 4);
  ASSERT_EQ(state_.crossTotalLen, 171);  // P = 2 + 4 x 4, without the y row
  ExpectPacked(Given(state_.crossTotal, 18).data(), kFullNested, 171);
  EXPECT_EQ(state_.nSubjectsSeen, 4);
}

// The default (containment) fit by subject keeps only the X'X sums over the
// subjects, not the equations of all subjects at once: its memory does not
// grow with the square of the number of subjects.
TEST_F(Rmlcross, FitBySubjectKeepsOnlyTheFixedSums) {
  ASSERT_EQ(Run("REMLA DATA=d; CLASS s t; MODEL y = x; RANDOM intercept / SUBJECT=s; RANDOM intercept / SUBJECT=t(s);"),
            0);
  EXPECT_TRUE(state_.subjectBlocked);
  EXPECT_EQ(state_.ddfm, 0);
  ASSERT_EQ(state_.crossTotalLen, 3);  // X'X of (1, x), packed
  ExpectPacked(Given(state_.crossTotal, 2).data(), kFullNested, 3);
  EXPECT_EQ(state_.nSubjectsSeen, 4);
}

// "UTDATA" of a REPEATED model read out of subject order: the records of
// each subject together, subjects by level, input order within a subject;
// each holds the fixed row (1, x), the response and the level of t.
TEST_F(Rmlcross, SubjectOrderRecords) {
  ASSERT_EQ(Run("REMLA DATA=d; CLASS s t; MODEL y = x; REPEATED t / SUBJECT=s TYPE=UN;"), 0);
  ASSERT_EQ(state_.obsRecordLength, 4);
  ASSERT_NE(state_.utDataFile, nullptr);
  std::vector<double> got(48), want;
  ASSERT_EQ(xcpntd(state_.utDataFile, 0.0), 0);
  ASSERT_EQ(xcread(state_.utDataFile, got.data(), 8 * 48), 0);
  // The responses less the first one read (the model has an intercept),
  // x less the first x read.
  const double shift = kRows[kOrder[0]][3];
  EXPECT_EQ(state_.responseShift, shift);
  const double centre = kRows[kOrder[0]][2];
  EXPECT_EQ(state_.xCentre[state_.xCentreKey[1]], centre);
  for (int subject = 1; subject <= 4; ++subject)
    for (int i : kOrder)
      if (kRows[i][0] == subject)
        want.insert(want.end(), {1.0, kRows[i][2] - centre, kRows[i][3] - shift, kRows[i][1] - 1});
  EXPECT_EQ(got, want);
}

// An observation whose subject is missing is written at the end of
// "UTDATA" and marked as not used there.
TEST_F(Rmlcross, UnknownSubjectAtTheEnd) {
  Commit("DM", {"s", "x", "y"}, {{2, 0.1, 10}, {qor_missing_value(), 0.2, 11}, {1, 0.3, 12}, {2, 0.4, 13}});
  ASSERT_EQ(Run("REMLA DATA=dm; CLASS s; MODEL y = x; REPEATED / SUBJECT=s;"), 0);
  ASSERT_EQ(state_.obsRecordLength, 4);  // 1, x, y and the residual's slot
  std::vector<double> got(16);
  ASSERT_EQ(xcpntd(state_.utDataFile, 0.0), 0);
  ASSERT_EQ(xcread(state_.utDataFile, got.data(), 8 * 16), 0);
  // The responses less the first one read, 10.
  EXPECT_EQ(state_.responseShift, 10);
  EXPECT_EQ((std::vector<double>{got[2], got[6], got[10], got[14]}), (std::vector<double>{2, 0, 3, 1}));
  EXPECT_EQ((std::vector<int>{state_.obsExcluded[0], state_.obsExcluded[1], state_.obsExcluded[2], state_.obsExcluded[3]}),
            (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(state_.nObsUsed, 3);
}

// Within-subject summaries: the intercept is constant within subjects (one
// pair per subject), x and t vary (their pairs less one per subject); the
// LSMEANS means are the column sums' means: 1, mean x, and t's three
// columns summing to 1.
TEST_F(Rmlcross, WithinSubjectSummaries) {
  ASSERT_EQ(Run("REMLA DATA=d; CLASS s t; MODEL y = x t; REPEATED / SUBJECT=s; LSMEANS t;"), 0);
  EXPECT_EQ(state_.nSubjectsSeen, 4);
  EXPECT_EQ((std::vector<int>{state_.xVariesInSubject[0], state_.xVariesInSubject[1], state_.xVariesInSubject[2]}),
            (std::vector<int>{0, 1, 1}));
  EXPECT_EQ((std::vector<double>{state_.xEffectSubjectCounts[0], state_.xEffectSubjectCounts[1],
                                 state_.xEffectSubjectCounts[2]}),
            (std::vector<double>{4, 0, 8}));
  double meanX = 0;
  for (const auto& r : kRows) meanX += r[2] / 12;
  EXPECT_DOUBLE_EQ(state_.xEffectMeans[0], 1.0);
  EXPECT_NEAR(state_.xEffectMeans[1], meanX, 1e-12);
  EXPECT_NEAR(state_.xEffectMeans[2], 1.0, 1e-12);
}

// A failing write of "UTRAW" while the subjects alternate abandons the BY
// group with message 337/290 and the service's negative result.
TEST_F(Rmlcross, FailingSubjectFileSkipsTheGroup) {
  // The subjects' blocks (4 of 28 doubles: the order is 1 + 1 + 3 fixed, 1
  // random and y) go to "UTRAW" when the memory left holds less than twice
  // their size: the budget is what a run takes less half of them.
  const char* program = "REMLA DATA=d; CLASS s t; MODEL y = x t; RANDOM intercept / SUBJECT=s;";
  qor::host::reset_memory_peak();
  const size_t start = qor::host::memory_stats().bytes_in_use;
  ASSERT_EQ(Run(program), 0);
  const qor::host::MemoryStats used = qor::host::memory_stats();
  qor::host::set_memory_budget(used.bytes_in_use + (used.peak_bytes - start) - 4 * 28 * 8 / 2);
  setenv("QOR_FAULT_UTIL", "write:6", 1);
  const int rc = Run(program);
  unsetenv("QOR_FAULT_UTIL");
  qor::host::set_memory_budget(0);
  EXPECT_LT(rc, 0);
  bool logged = false;
  for (const auto& e : report_.log) logged = logged || (e.set == 337 && e.number == 290);
  EXPECT_TRUE(logged);
}

// Type 1 moment tables: per effect (intercept, x, s) its coefficients on
// every effect and its sum of squares, and its degrees of freedom; the
// sweep over the random columns leaves the fixed-column results alone.
TEST_F(Rmlcross, TypeOneMomentTables) {
  ASSERT_EQ(Run("REMLA DATA=d METHOD=TYPE1; CLASS s; MODEL y = x; RANDOM s;"), 0);
  ASSERT_NE(state_.momentSs, nullptr);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(state_.momentDf[k], kMomentDf[k]) << "effect " << k;
    for (int l = 0; l < 4; ++l)
      EXPECT_NEAR(state_.momentSs[k * 4 + l], kMomentSs[k * 4 + l], 1e-9 * (1 + std::fabs(kMomentSs[k * 4 + l])))
          << "effect " << k << " column " << l;
  }
  EXPECT_EQ(state_.residualDf, 10);
  EXPECT_NEAR(state_.sweptResidSs, kSweep[3], 1e-9);
  // After X and s: 12 - 2 - 3 columns swept (one level of s is aliased).
  EXPECT_EQ(state_.residualDfXZ, 7);
  EXPECT_EQ(std::string(state_.sweepStatus, 2), "11");
}

// Type 2 and Type 3 moment tables: per effect the coefficients from its
// hypothesis rows over [X Z] and its sum of squares; the degrees of freedom
// are the numbers of rows (1, 1, 3).
TEST_F(Rmlcross, TypeTwoAndThreeMomentTables) {
  const struct {
    const char* method;
    const double* want;
  } cases[] = {{"TYPE2", kMomentSs2}, {"TYPE3", kMomentSs3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_EQ(Run(std::string("REMLA DATA=d METHOD=") + c.method + "; CLASS s; MODEL y = x; RANDOM s;"), 0);
    ASSERT_NE(state_.momentSs, nullptr);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(state_.momentDf[k], kMomentDf[k]) << "effect " << k;
      for (int l = 0; l < 4; ++l)
        EXPECT_NEAR(state_.momentSs[k * 4 + l], c.want[k * 4 + l], 1e-8 * (1 + std::fabs(c.want[k * 4 + l])))
            << "effect " << k << " column " << l;
    }
  }
}

// GDATA=: the long layout (only the diagonal kept for a diagonal G, rows
// outside 1..m skipped, a later element overwriting an earlier one), the
// wide layout for a full G, one subject's G repeated for every subject
// block, and the kept copy on a later read.
TEST_F(Rmlcross, GivenG) {
  Commit("GL", {"Row", "Col", "Value"},
         {{1, 1, 2.0}, {2, 2, 3.0}, {2, 1, 0.5}, {3, 3, 4.0}, {0, 0, 9.0}, {5, 5, 9.0}, {4, 4, 1.0}, {4, 4, 5.0}});
  ASSERT_EQ(Run("REMLA DATA=d; CLASS s; MODEL y = x; RANDOM s / GDATA=gl;"), 0);
  ASSERT_TRUE(state_.gDiagonal);
  EXPECT_EQ(ReadG(4), (std::vector<double>{2, 3, 4, 5}));

  // Wide: rows give the lower triangle; the upper one is not read.
  Commit("GW", {"_Row_", "_Col1", "Col2"}, {{1, 2.0, 99}, {2, 0.5, 3.0}});
  ASSERT_EQ(Run("REMLA DATA=d; CLASS s; MODEL y = x; RANDOM intercept x / TYPE=UN GDATA=gw;"), 0);
  ASSERT_FALSE(state_.gDiagonal);
  EXPECT_EQ(ReadG(3), (std::vector<double>{2, 0.5, 3}));

  // RANDOM and REPEATED with crossed subjects: one subject's 1 x 1 G given,
  // repeated for the four subject blocks.
  Commit("G1", {"Row", "Col", "Value"}, {{1, 1, 1.5}});
  ASSERT_EQ(Run("REMLA DATA=d; CLASS s t; MODEL y = x; RANDOM intercept / SUBJECT=s GDATA=g1; REPEATED / SUBJECT=t;"), 0);
  ASSERT_EQ(state_.nRandomCols, 4);
  EXPECT_EQ(ReadG(4), (std::vector<double>{1.5, 1.5, 1.5, 1.5}));
  // Ratios to the residual variance (RATIOS) are used as given; an absolute
  // G in a fit with the residual variance profiled out is divided by it.
  state_.sigma2 = 2.0;
  state_.randomRatios = 1;
  state_.profileMode = 2;
  EXPECT_EQ(ReadG(4), (std::vector<double>{1.5, 1.5, 1.5, 1.5}));
  state_.randomRatios = 0;
  EXPECT_EQ(ReadG(4), (std::vector<double>{0.75, 0.75, 0.75, 0.75}));
}

// A missing value or a variable that is not there ends the procedure.
TEST_F(Rmlcross, GivenGErrors) {
  Commit("GM", {"Row", "Col", "Value"}, {{1, 1, 2.0}, {2, 2, qor_missing_value()}});
  Commit("GN", {"Row", "Value"}, {{1, 2.0}});
  for (const char* set : {"gm", "gn"}) {
    SCOPED_TRACE(set);
    ASSERT_EQ(Run(std::string("REMLA DATA=d; CLASS s; MODEL y = x; RANDOM s / GDATA=") + set + ";"), 0);
    std::vector<double> g(4);
    state_.gMatrix = g.data();
    rml_set_state(&state_);
    auto ended = qor::host::catch_exit([&] { rmlg(&state_); });
    rml_set_state(nullptr);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->code, 1012);
  }
}

// G given by GDATA= is factored and inverted as one block: a full G (the
// long layout of its lower triangle) and a diagonal G with a zero, which
// gives a zero root and a zero inverse element and makes G singular.
TEST_F(Rmlcross, GivenGRootAndInverse) {
  Commit("G4", {"Row", "Col", "Value"},
         {{1, 1, 4}, {2, 1, 1}, {2, 2, 3}, {3, 1, 0.5}, {3, 2, 0.4}, {3, 3, 2}, {4, 1, 0.2}, {4, 2, 0.1}, {4, 3, 0.3},
          {4, 4, 1.5}});
  ASSERT_EQ(Run("REMLA DATA=d; CLASS s; MODEL y = x; RANDOM s / TYPE=UN GDATA=g4;"), 0);
  ASSERT_FALSE(state_.gDiagonal);
  ASSERT_EQ(state_.nRandomCols, 4);
  std::vector<double> g(10), dg(10, 7.0);
  std::vector<int32_t> profile(4);
  std::string status(4, ' ');
  state_.gMatrix = g.data();
  state_.dgWork = dg.data();
  state_.gProfile = profile.data();
  state_.gSweepStatus = status.data();
  rml_set_state(&state_);
  auto ended = qor::host::catch_exit([&] {
    rmlgc(&state_);
    EXPECT_EQ(state_.gForm, 1);
    ExpectPacked(g.data(), kGivenRoot, 10);
    EXPECT_EQ(profile, (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(dg, std::vector<double>(10, 0.0));
    rmlgi(&state_);
    EXPECT_EQ(state_.gForm, 2);
    ExpectPacked(g.data(), kGivenInverse, 10);
    EXPECT_NEAR(state_.logDetG, kGivenLogDet[0], 1e-12);
    EXPECT_TRUE(state_.gPositiveDefinite);
    EXPECT_FALSE(state_.gSingular);
    EXPECT_EQ(status, "1111");
  });
  rml_set_state(nullptr);
  ASSERT_FALSE(ended.has_value());

  Commit("GD", {"Row", "Col", "Value"}, {{1, 1, 2}, {2, 2, 3}, {3, 3, 4}, {4, 4, 5}});
  Commit("GZ", {"Row", "Col", "Value"}, {{1, 1, 2}, {2, 2, 0}, {3, 3, 4}, {4, 4, 5}});
  for (const char* set : {"gd", "gz"}) {
    SCOPED_TRACE(set);
    const bool zero = set[1] == 'z';
    ASSERT_EQ(Run(std::string("REMLA DATA=d; CLASS s; MODEL y = x; RANDOM s / GDATA=") + set + ";"), 0);
    ASSERT_TRUE(state_.gDiagonal);
    std::vector<double> d(4);
    state_.gMatrix = d.data();
    rml_set_state(&state_);
    ended = qor::host::catch_exit([&] {
      rmlgc(&state_);
      EXPECT_EQ(d, (std::vector<double>{std::sqrt(2.0), zero ? 0.0 : std::sqrt(3.0), 2, std::sqrt(5.0)}));
      rmlgi(&state_);
      EXPECT_EQ(d, (std::vector<double>{0.5, zero ? 0.0 : 1 / 3.0, 0.25, 0.2}));
      EXPECT_NEAR(state_.logDetG, zero ? kGivenLogDet[1] - std::log(3.0) : kGivenLogDet[1], 1e-12);
      EXPECT_EQ(state_.gSingular, zero ? 1 : 0);
      EXPECT_EQ(state_.gPositiveDefinite, zero ? 0 : 1);
    });
    rml_set_state(nullptr);
    ASSERT_FALSE(ended.has_value());
  }
}

// The equations of all subjects are kept after the fit when a CONTRAST or
// ESTIMATE statement has random-effect coefficients, not otherwise.
TEST_F(Rmlcross, ContrastWithRandomCoefficientsKeepsTheEquations) {
  const std::string model = "REMLA DATA=d; CLASS s; MODEL y = x; RANDOM intercept / SUBJECT=s; ";
  const struct {
    const char* statement;
    int wanted;
  } cases[] = {
      {"", 0},
      {"CONTRAST 'slope' x 1;", 0},
      {"ESTIMATE 'slope' x 1;", 0},
      {"CONTRAST 'first' intercept 1 | intercept 1 / SUBJECT 1;", 1},
      {"ESTIMATE 'blup' intercept 1 x 1 | intercept 1;", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    ASSERT_EQ(Run(model + c.statement), 0);
    EXPECT_TRUE(state_.subjectBlocked);
    EXPECT_EQ(state_.mmeWanted, c.wanted);
  }
}

// LSMEANS AT: the weighted means of the covariates over the observations
// with known values and a positive weight, and over those with a response
// as well; without AT values nothing is kept.
TEST_F(Rmlcross, CovariateMeansForLsmeansAt) {
  const double m = qor_missing_value();
  Commit("A", {"s", "x", "z", "y", "w"},
         {{1, 0.5, 2.0, 10.1, 1}, {1, 1.0, 3.0, m, 2}, {2, 1.5, 1.0, 12.0, 0}, {2, m, 4.0, 9.0, 1},
          {3, 0.7, 2.5, 11.0, 3}, {3, 1.2, 0.5, 12.5, 1}, {1, 0.9, 1.5, 10.0, 0.5}, {2, 1.1, 3.5, 11.5, 2}});
  const std::string model = "REMLA DATA=a; CLASS s; MODEL y = s x z; RANDOM s; WEIGHT w; LSMEANS s";
  ASSERT_EQ(Run(model + " / AT x=1;"), 0);
  ASSERT_TRUE(state_.lsmAtValues);
  ASSERT_NE(state_.covariateMeans, nullptr);
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(state_.covariateMeans[k], kAtMeans[k], 1e-14);
    EXPECT_NEAR(state_.covariateMeansResp[k], kAtMeans[2 + k], 1e-14);
  }
  ASSERT_EQ(Run(model + ";"), 0);
  EXPECT_EQ(state_.covariateMeans, nullptr);
}

// SPARSE: the group's weighted [X Z y]'W[X Z y] in sparse storage, with only
// the entries that are not exactly 0 (pairs that never occur together, and
// a covariate's products that cancel), the ordering and the factor's
// pattern; the observation with a missing response adds nothing.
TEST_F(Rmlcross, SparseEquationsOfACrossedModel) {
  const double m = qor_missing_value();
  Commit("SP", {"A", "B", "C", "x", "y", "w"},
         {{2, 3, 2, 1.7, 12.1, 1}, {1, 1, 1, 1.0, 10.2, 1}, {1, 2, 1, -1.0, 11.1, 1}, {2, 3, 1, 0.5, 12.3, 2},
          {1, 2, 2, 2.0, m, 1}, {2, 3, 1, -1.0, 9.8, 1}, {1, 1, 2, 0.3, 10.9, 1}, {2, 2, 2, 0.8, 13.0, 0.5},
          {2, 2, 2, 1.2, 11.7, 2}});
  ASSERT_EQ(Run("REMLA DATA=sp SPARSE; CLASS A B C; MODEL y = A x; RANDOM B C; WEIGHT w;"), 0);
  const int n = 10;
  ASSERT_EQ(state_.fullMmeOrder, n);
  EXPECT_EQ(state_.mmeCross, nullptr);
  const int32_t* ind = state_.sparseInputIndex;
  const double* a = state_.sparseCross;
  ASSERT_NE(ind, nullptr);
  // The entries of the columns as the data pass takes them (x about the
  // first x read, 1.7: the first row adds nothing to x's products).
  const std::vector<double> fit = Given(kSparseCross, n, true);
  int nonzero = 0;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const double v = fit[static_cast<size_t>(j * (j + 1) / 2 + i)], raw = kSparseCross[j * (j + 1) / 2 + i];
      nonzero += std::fabs(v) > 1e-12 * (1 + std::fabs(raw));
    }
  EXPECT_EQ(ind[0], n + 1);
  EXPECT_EQ(ind[n], n + 1 + nonzero);
  EXPECT_EQ(state_.sparseInputLen, n + 1 + nonzero);
  EXPECT_EQ(a[n], nonzero);
  std::vector<double> dense(n * (n + 1) / 2, 0.0);
  for (int i = 0; i < n; ++i) {
    dense[static_cast<size_t>(i * (i + 1) / 2 + i)] = a[i];
    for (int32_t p = ind[i]; p < ind[i + 1]; ++p) {
      const int c = ind[p];
      ASSERT_GT(c, i);
      EXPECT_NE(a[p], 0.0) << i << "," << c;
      dense[static_cast<size_t>(c * (c + 1) / 2 + i)] = a[p];
    }
  }
  ExpectPacked(Given(dense.data(), n).data(), kSparseCross, dense.size());
  // The ordering is a permutation and the factor's pattern is the one the
  // direct symbolic factorisation finds for it.
  std::vector<int32_t> iperm(n), work(n), find(static_cast<size_t>(state_.sparseFactorLen) + 10);
  for (int i = 0; i < n; ++i) EXPECT_EQ(state_.sparseIperm[state_.sparsePerm[i]], i);
  // The fit reads y'Py off the last pivot: y is eliminated last.
  EXPECT_EQ(state_.sparsePerm[n - 1], n - 1);
  int32_t len = static_cast<int32_t>(find.size());
  ASSERT_EQ(zslusfp(n, &len, ind, state_.sparsePerm, iperm.data(), work.data(), find.data()), 0);
  ASSERT_EQ(len, state_.sparseFactorLen);
  for (int k = 0; k < len; ++k) EXPECT_EQ(find[static_cast<size_t>(k)], state_.sparseFactorIndex[k]);
  EXPECT_NE(state_.sparseFactor, nullptr);
  EXPECT_NE(state_.sparseWork, nullptr);
  // ln 2 + ln 0.5 + ln 2: the unit weights add nothing.
  EXPECT_NEAR(state_.logWeightSum, std::log(2.0), 1e-12);

  // Blocks with SUBJECT=: a later block's columns follow the subject
  // columns of the earlier one; each block takes its own subject's level.
  const struct {
    const char* random;
    const double* want;
    int n;
  } cases[] = {
      {"RANDOM intercept / SUBJECT=A; RANDOM B;", kSparseSubjB, 8},
      {"RANDOM intercept / SUBJECT=A; RANDOM intercept / SUBJECT=C;", kSparseSubjC, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.random);
    ASSERT_EQ(Run(std::string("REMLA DATA=sp SPARSE; CLASS A B C; MODEL y = x; WEIGHT w; ") + c.random), 0);
    ASSERT_EQ(state_.fullMmeOrder, c.n);
    std::vector<double> d(static_cast<size_t>(c.n * (c.n + 1) / 2), 0.0);
    for (int i = 0; i < c.n; ++i) {
      d[static_cast<size_t>(i * (i + 1) / 2 + i)] = state_.sparseCross[i];
      for (int32_t p = state_.sparseInputIndex[i]; p < state_.sparseInputIndex[i + 1]; ++p) {
        const int col = state_.sparseInputIndex[p];
        d[static_cast<size_t>(col * (col + 1) / 2 + i)] = state_.sparseCross[p];
      }
    }
    ExpectPacked(Given(d.data(), c.n).data(), c.want, d.size());
  }
}

}  // namespace
