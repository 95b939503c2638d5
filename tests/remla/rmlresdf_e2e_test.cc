// The residual df under the default containment method with random
// effects, N - rank [X Z], in every statistic that uses it, against R
// (tests/reference/remla_resdf.R): the random solutions, an ESTIMATE with
// only a random part, OUTP=, and the Type 3 tests of effects that no random
// effect contains, whatever the order of the CLASS levels.
#include <cmath>
#include <cstdlib>
#include <string>

#include "tests/lib/qor_run.h"

namespace {

#include "tests/remla/data/remla_resdf_ref.inc"

using qor::test::QorRun;

constexpr const char* kRoomRows =
    "1 2.8 2.52\n1 0 2.23\n1 5.1 3.3\n2 0.1 1.7\n2 0.6 1.92\n2 9.5 7.04\n2 0.9 2.31\n3 2.9 1.73\n3 8.8 4.4\n"
    "3 1.2 0.53\n4 1.8 3.2\n4 4.4 3.92\n4 9.1 6.82\n4 8.5 5.76\n5 7.3 3.25\n5 5.7 2.61\n5 4.8 3.78\n"
    "6 3.3 3.1\n6 1.6 2.95\n6 4.8 5.91\n";

class rmlresdf_e2e : public QorRun {};

void Near(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

// A random intercept over 6 rooms: each room's prediction, the ESTIMATE of
// room 3's intercept alone and the conditional prediction of record 1 take
// 13 df (20 records, rank [X Z] 7), not 18.
TEST_F(rmlresdf_e2e, RandomInterceptUsesRankOfXZ) {
  ASSERT_EQ(Run(std::string("data rooms; input room x y; datalines;\n") + kRoomRows +
                ";\nrun;\nproc remla data=rooms;\n class room;\n model y = x / solution outp=p1;\n"
                " random int / subject=room solution;\n estimate 'r3' | int 1 / subject 0 0 1 0 0 0;\nrun;\n"),
            0)
      << Log();
  const auto* sol = Table("SolutionR");
  ASSERT_NE(sol, nullptr);
  ASSERT_EQ((*sol)["rows"].size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE("room " + std::to_string(i + 1));
    Near(Num(*sol, i, "Estimate"), kRooms[i].estimate, 1e-6, "Estimate");
    Near(Num(*sol, i, "StdErrPred"), kRooms[i].stdErr, 1e-6, "StdErrPred");
    EXPECT_EQ(Num(*sol, i, "DF"), kRoomsDf);
    Near(Num(*sol, i, "tValue"), kRooms[i].t, 1e-6, "tValue");
    Near(Num(*sol, i, "Probt"), kRooms[i].p, 1e-6, "Probt");
  }
  const auto* est = Table("Estimates");
  ASSERT_NE(est, nullptr);
  EXPECT_EQ(Num(*est, 0, "DF"), kRoomsDf);
  Near(Num(*est, 0, "Probt"), kRooms[2].p, 1e-6, "estimate Probt");
  const auto csv = Csv("p1.csv");
  ASSERT_GE(csv.size(), 2u);
  const auto at = [&](const std::string& name) {
    for (size_t k = 0; k < csv[0].size(); ++k)
      if (csv[0][k] == name) return std::strtod(csv[1][k].c_str(), nullptr);
    ADD_FAILURE() << "no column " << name;
    return std::nan("");
  };
  Near(at("Pred"), kRoomsPred1, 1e-6, "Pred");
  Near(at("StdErrPred"), kRoomsPredSe1, 1e-6, "StdErrPred");
  EXPECT_EQ(at("DF"), kRoomsDf);
  Near(at("Lower"), kRoomsLower1, 1e-6, "Lower");
  Near(at("Upper"), kRoomsUpper1, 1e-6, "Upper");
}

// Subjects within treatments, one treatment level on a single subject: the
// Type 3 tests of trt and t take N - rank [X Z] under every ORDER=, with the
// subjects fitted one at a time (SUBJECT=) and as one group of columns.
TEST_F(rmlresdf_e2e, ContainmentRankDoesNotDependOnLevelOrder) {
  const struct {
    const char* rows;
    int df;
  } designs[] = {{kDesign1, kDesign1Df}, {kDesign2, kDesign2Df}};
  for (const auto& d : designs)
    for (const char* order : {"data", "internal", "freq"})
      for (const char* random : {"random int / subject=s;", "random s;"}) {
        SCOPED_TRACE(std::string(order) + " " + random + " df " + std::to_string(d.df));
        ASSERT_EQ(Run(std::string("data d; input s trt $ t y; datalines;\n") + d.rows +
                      "\n;\nrun;\nproc remla data=d order=" + order + ";\n class s trt t;\n model y = trt t / htype=3;\n " +
                      random + "\nrun;\n"),
                  0)
            << Log();
        const auto* t3 = Table("Tests3");
        ASSERT_NE(t3, nullptr);
        ASSERT_EQ((*t3)["rows"].size(), 2u);
        EXPECT_EQ(Num(*t3, 0, "DenDF"), d.df);
        EXPECT_EQ(Num(*t3, 1, "DenDF"), d.df);
      }
}

}  // namespace
