// Density linkage through qor: DENSITY against kth-nearest-neighbour
// densities and single linkage on their edges computed in R
// (tests/reference/hiergrp.R), the modal clusters of DENSITY and TWOSTAGE on
// small one-dimensional fixtures built for them, R= without neighbours,
// trimming, and the same tree when a memory budget sends the rows and the
// k-d tree to utility files.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/hiergrp/hgrp_tree.h"

namespace {

using qor::test::DataStep;
using qor::test::HgrpRef;

class hgrp_density_e2e : public qor::test::HgrpRun {
 protected:
  // A one-variable data set from a list of values.
  static std::string Line(const std::string& name, const std::string& values) {
    return "data " + name + ";\n  input x @@;\n  datalines;\n" + values + "\n;\nrun;\n";
  }
  // The flags of the history table's rows.
  std::string Flags() const {
    std::string f;
    const nlohmann::json* t = Table("ClusterHistory");
    if (t == nullptr) return f;
    for (size_t r = 0; r < (*t)["rows"].size(); ++r) {
      const std::string v = Text(*t, r, "Flag");
      f += v.empty() ? ' ' : v[0];
    }
    return f;
  }
  // The text of message (303, number) in the step's log, or "".
  std::string LogText(int number) const {
    for (const auto& e : Step()["log"])
      if (e["set"] == 303 && e["number"] == number) return e["text"];
    return "";
  }
  // Names of the clusters without a parent.
  std::vector<std::string> Roots() {
    std::vector<std::string> roots;
    for (const auto& [name, nd] : Tree("t.csv"))
      if (nd.parent.empty()) roots.push_back(name);
    return roots;
  }
};

// The joins and their densities (_HEIGHT_ with NONORM) agree with the R
// computation; the three groups stay three modal clusters.
TEST_F(hgrp_density_e2e, DensityAgreesWithKnnSingleLinkage) {
  const auto& ref = HgrpRef();
  ASSERT_EQ(Run(DataStep("dens", "x y", ref["density_data"]) +
                "proc hiergrp data=dens method=density k=4 nonorm notie outtree=tree;\nrun;\n"),
            0)
      << Log();
  ExpectJoins(ref["density_joins"], "DENSITY", static_cast<int>(ref["density_data"].size()));
  EXPECT_EQ(LogText(155), "There are 3 modal clusters.");
}

// Two groups without a neighbour in common: no modal join, two roots.
TEST_F(hgrp_density_e2e, SeparateGroupsStayTwoModalClusters) {
  Run(Line("a", "0 1 2 100 101 102") + "proc hiergrp data=a method=density k=3 outtree=t;\nrun;\n");
  EXPECT_EQ(Flags().find('*'), std::string::npos);
  EXPECT_EQ(Roots().size(), 2u);
  EXPECT_EQ(LogText(155), "There are 2 modal clusters.");
}

// Two dense groups close together and an outlier beside each: DENSITY joins
// the groups (a modal join, marked) before the outliers; TWOSTAGE lets each
// group take its outlier first and joins the two modal clusters last.
TEST_F(hgrp_density_e2e, TwostagePostponesTheModalJoin) {
  const std::string data = Line("b", "-6 0 0.5 1 1.5 2 3.2 3.7 4.2 4.7 5.2 11");
  Run(data + "proc hiergrp data=b method=density k=4 outtree=t;\nrun;\n");
  const std::string flags = Flags();
  EXPECT_EQ(std::count(flags.begin(), flags.end(), '*'), 1);
  EXPECT_EQ(Tree("t.csv").at("CL3").freq, 10);  // the two groups, before either outlier
  EXPECT_FALSE(LogText(155).empty());
  Run(data + "proc hiergrp data=b method=twostage k=4 outtree=t;\nrun;\n");
  const auto members = Members(Tree("t.csv"));
  EXPECT_EQ(members.at("CL2"), (std::set<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(members.at("CL3"), (std::set<int>{7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(LogText(155), "There are 2 modal clusters.");
}

// MODE=: a dense group of five and a looser group of four meet in a modal
// join with MODE=3; with MODE=6 neither is large enough to be modal.
TEST_F(hgrp_density_e2e, ModeSetsTheSizeOfModalClusters) {
  const std::string data = Line("c", "0 0.1 0.2 0.3 1.5 2 2.5 3 3.5 4");
  Run(data + "proc hiergrp data=c method=density k=4 mode=3 outtree=t;\nrun;\n");
  const std::string flags = Flags();
  EXPECT_EQ(std::count(flags.begin(), flags.end(), '*'), 1);
  Run(data + "proc hiergrp data=c method=density k=4 mode=6 outtree=t;\nrun;\n");
  EXPECT_EQ(Flags().find('*'), std::string::npos);
}

// R= below every distance: no edge at all.
TEST_F(hgrp_density_e2e, NoNeighboursWithinR) {
  Run(Line("d", "0 1 2 3 4") + "proc hiergrp data=d method=density r=0.5 outtree=t;\nrun;\n");
  EXPECT_TRUE(Logged(303, 152));
  const auto& notes = Step()["notes"];
  EXPECT_NE(std::find(notes.begin(), notes.end(), "No two observations are neighbours: nothing can be joined."),
            notes.end());
  EXPECT_EQ(Roots().size(), 5u);
}

// TRIM= as a percentage or a fraction trims the same observations; trimming
// everything ends the group with code 112.
TEST_F(hgrp_density_e2e, Trimming) {
  const std::string data = Line("e", "0 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 1 1.1 1.2 1.3 1.4 1.5 1.6 1.7 1.8 1.85 9 20");
  for (const char* trim : {"10", "0.1"}) {
    SCOPED_TRACE(trim);
    ASSERT_EQ(Run(data + "proc hiergrp data=e method=single k=3 notie trim=" + trim + " outtree=t;\nrun;\n"), 0)
        << Log();
    EXPECT_EQ(LogText(107).rfind("3 observations were trimmed", 0), 0u) << LogText(107);
    int excluded = 0;
    for (const auto& [name, nd] : Tree("t.csv")) excluded += nd.freq < 0;
    EXPECT_EQ(excluded, 3);
  }
  EXPECT_EQ(Run(data + "proc hiergrp data=e method=single k=3 trim=100;\nrun;\n"), 112);
  EXPECT_TRUE(Logged(303, 109));
  // A share too small to trim anything has no density bound to report: the
  // note shows the missing-value mark where it printed "-nan".
  ASSERT_EQ(Run(data + "proc hiergrp data=e method=single k=3 notie trim=1e-15;\nrun;\n"), 0) << Log();
  EXPECT_EQ(LogText(107), "0 observations were trimmed: those with a density below ..");
}

// A memory budget that refuses the rows (3000 rows of 144 bytes) but leaves
// room for the edges: the rows, the k-d tree (its buffer holds less than half
// of them, so it is partitioned on file) and the neighbour search go to
// utility files, and the tree is the same.
TEST_F(hgrp_density_e2e, SameTreeWhenTheRowsGoToFiles) {
  std::string values;
  unsigned s = 17;
  for (int i = 0; i < 3000; ++i) {
    for (int k = 0; k < 6; ++k) {
      s = s * 1103515245u + 12345u;
      values += qor::test::Digits((s >> 8) % 100000 / 1000.0 + (k == 0 ? (i % 2) * 150 : 0)) + " ";
    }
    values += "\n";
  }
  const std::string prog = "data p;\n  input x1-x6;\n  datalines;\n" + values +
                           ";\nrun;\nproc hiergrp data=p method=density k=3 noprint notie outtree=t;\nrun;\n";
  ASSERT_EQ(Run(prog), 0) << Log();
  const std::string inMemory = Work("t.csv");
  EXPECT_FALSE(Logged(303, 99));
  ASSERT_EQ(Run(prog, "--option MEMSIZE=420K"), 0) << Log();
  EXPECT_TRUE(Logged(303, 99));
  EXPECT_EQ(Work("t.csv"), inMemory);
}

}  // namespace

// HYBRID and HYBRID2 on preliminary clusters some of which are single
// observations (tests/reference/hiergrp_hybrid_singletons.R): a cluster
// without a within spread has no density (its _DENS_ is missing, it is never
// the mode of a modal join, and the largest density that normalises the
// heights is taken among the others). The joins, heights, flags and
// densities are those of R in any units of the coordinates; TWOSTAGE gives
// the same tree in every unit.
TEST_F(hgrp_density_e2e, HybridSingletonsHaveNoDensityInAnyUnits) {
  static const nlohmann::json ref = [] {
    std::ifstream in(QOR_SOURCE_DIR "/tests/reference/hiergrp_hybrid_singletons_ref.json");
    return nlohmann::json::parse(in);
  }();
  for (const char* hybrid : {"hybrid", "hybrid2"}) {
    std::map<std::string, Node> twostage;
    for (double s : {1.0, 1e8, 1e-3}) {
      SCOPED_TRACE(std::string(hybrid) + " at scale " + qor::test::Digits(s));
      nlohmann::json rows = ref["data"];
      for (auto& r : rows)
        for (size_t j : {0u, 1u, 3u}) r[j] = r[j].get<double>() * s;
      const std::string data = DataStep("h", "x y f s", rows);
      const std::string stmts = std::string(" ") + hybrid + " outtree=tree;\n  var x y; freq f; rmsstd s;\nrun;\n";
      ASSERT_EQ(Run(data + "proc hiergrp data=h method=density" + stmts), 0) << Log();
      const nlohmann::json& joins = ref[hybrid];
      ExpectJoins(joins, "DENSITY");
      std::string want;
      for (const auto& j : joins) want += j["modal"].get<bool>() ? '*' : ' ';
      EXPECT_EQ(Flags(), want);
      const auto csv = Csv("tree.csv");
      ASSERT_FALSE(csv.empty());
      const auto& head = csv[0];
      const size_t cn = std::find(head.begin(), head.end(), "_NAME_") - head.begin();
      const size_t cd = std::find(head.begin(), head.end(), "_DENS_") - head.begin();
      ASSERT_LT(cd, head.size());
      for (size_t r = 1; r < csv.size(); ++r) {
        if (csv[r][cn].rfind("OB", 0) != 0) continue;
        const int obs = std::atoi(csv[r][cn].c_str() + 2);
        const nlohmann::json& d = ref["dens"][static_cast<size_t>(obs - 1)];
        SCOPED_TRACE(csv[r][cn]);
        const std::string& got = csv[r][cd];
        if (d.is_null()) {
          EXPECT_TRUE(got.empty() || got == ".") << got;
        } else {
          qor::test::ExpectRel(std::atof(got.c_str()), d.get<double>());
        }
      }
      ASSERT_EQ(Run(data + "proc hiergrp data=h method=twostage" + stmts), 0) << Log();
      const auto nodes = Tree();
      if (twostage.empty()) twostage = nodes;
      ASSERT_EQ(nodes.size(), twostage.size());
      for (const auto& [name, nd] : nodes) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(twostage.count(name));
        EXPECT_EQ(nd.parent, twostage.at(name).parent);
        qor::test::ExpectRel(nd.height, twostage.at(name).height);
      }
    }
  }
}
