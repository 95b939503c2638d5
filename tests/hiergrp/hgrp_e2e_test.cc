// HIERGRP through qor: the joins and heights of every method R also has, on
// coordinates and on the same data given as distances, and the statistics of
// the history table. Expected values: tests/reference/hiergrp.R (written to
// tests/reference/hiergrp_ref.json), whose header states the squared-distance
// conventions compared here.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

using qor::test::QorRun;

const nlohmann::json& Ref() {
  static const nlohmann::json ref = [] {
    std::ifstream in("tests/reference/hiergrp_ref.json");
    return nlohmann::json::parse(in);
  }();
  return ref;
}

std::string Num(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

// The 30 points as a DATA step.
std::string Coordinates() {
  std::string p = "data pts;\n  input x y z;\n  datalines;\n";
  for (const auto& row : Ref()["data"]) p += Num(row[0]) + " " + Num(row[1]) + " " + Num(row[2]) + "\n";
  return p + ";\nrun;\n";
}

// The Euclidean distances of the points as a TYPE=DISTANCE data set
// (lower triangle, the rest missing).
std::string Distances() {
  const auto& d = Ref()["data"];
  const size_t n = d.size();
  std::string p = "data dd(type=distance);\n  input";
  for (size_t j = 1; j <= n; ++j) p += " d" + std::to_string(j);
  p += ";\n  datalines;\n";
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (j > i) {
        p += " .";
        continue;
      }
      double s = 0;
      for (int k = 0; k < 3; ++k) s += std::pow(d[i][k].get<double>() - d[j][k].get<double>(), 2);
      p += " " + Num(std::sqrt(s));
    }
    p += "\n";
  }
  return p + ";\nrun;\n";
}

// The work folder's file of data set t_<method> (names are kept in lower case).
std::string TreeFile(std::string method) {
  for (char& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return "t_" + method + ".csv";
}

void ExpectRel(double got, double want, double tol = 1e-9) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << "want " << want;
}

class hgrp_e2e : public QorRun {
 protected:
  struct Node {
    std::string parent;
    double height = 0;
    double freq = 0;
  };
  // The tree data set: every node by name.
  std::map<std::string, Node> Tree(const std::string& file = "tree.csv") {
    const auto rows = Csv(file);
    std::map<std::string, Node> nodes;
    if (rows.empty()) return nodes;
    const auto& head = rows[0];
    auto col = [&](const std::string& name) {
      return static_cast<size_t>(std::find(head.begin(), head.end(), name) - head.begin());
    };
    const size_t cn = col("_NAME_"), cp = col("_PARENT_"), ch = col("_HEIGHT_"), cf = col("_FREQ_");
    for (size_t r = 1; r < rows.size(); ++r) {
      Node nd;
      nd.parent = cp < rows[r].size() ? rows[r][cp] : "";
      nd.height = ch < rows[r].size() ? std::atof(rows[r][ch].c_str()) : 0;
      nd.freq = cf < rows[r].size() ? std::atof(rows[r][cf].c_str()) : 0;
      nodes[rows[r][cn]] = nd;
    }
    return nodes;
  }
  // Members (observation numbers of the names OBi) of every cluster CLk.
  static std::map<std::string, std::set<int>> Members(const std::map<std::string, Node>& nodes) {
    std::map<std::string, std::set<int>> members;
    for (const auto& [name, nd] : nodes) {
      if (name.rfind("OB", 0) != 0) continue;
      const int obs = std::atoi(name.c_str() + 2);
      for (std::string p = nd.parent; !p.empty(); p = nodes.at(p).parent) members[p].insert(obs);
    }
    return members;
  }
  // Compares the clusters CL(n-1) .. CL1 with the reference joins.
  void ExpectJoins(const std::string& method) {
    const auto nodes = Tree();
    const auto members = Members(nodes);
    const auto& joins = Ref()["methods"][method];
    const int n = static_cast<int>(joins.size()) + 1;
    ASSERT_EQ(static_cast<int>(nodes.size()), 2 * n - 1);
    for (int k = 0; k < n - 1; ++k) {
      const std::string name = "CL" + std::to_string(n - 1 - k);
      SCOPED_TRACE(method + " " + name);
      ASSERT_TRUE(members.count(name));
      std::set<int> want;
      for (const auto& m : joins[k]["members"]) want.insert(m.get<int>());
      EXPECT_EQ(members.at(name), want);
      ExpectRel(nodes.at(name).height, joins[k]["height"].get<double>());
    }
  }
};

struct MethodCase {
  const char* method;
  const char* options;
};

// Coordinates: engine on cluster means (WARD, AVERAGE, CENTROID) and engine
// with distance updates (the others).
TEST_F(hgrp_e2e, JoinsAndHeightsAgreeWithHclust) {
  const MethodCase cases[] = {{"SINGLE", ""}, {"COMPLETE", ""}, {"MCQUITTY", ""}, {"AVERAGE", ""},
                              {"CENTROID", ""}, {"MEDIAN", ""}, {"WARD", ""}, {"FLEXIBLE", "beta=-0.5"}};
  std::string prog = Coordinates();
  for (const MethodCase& c : cases)
    prog += std::string("proc hiergrp data=pts method=") + c.method + " nonorm noprint outtree=t_" + c.method + " " +
            c.options + ";\n  var x y z;\nrun;\n";
  ASSERT_EQ(Run(prog), 0) << Log();
  for (const MethodCase& c : cases) {
    std::filesystem::rename(dir_ / "work" / TreeFile(c.method), dir_ / "work" / "tree.csv");
    ExpectJoins(c.method);
  }
}

// The same points given as distances: every method runs in the engine with
// distance updates, squaring the distances for WARD, AVERAGE, CENTROID and
// MEDIAN.
TEST_F(hgrp_e2e, DistanceDataGiveTheSameTrees) {
  const char* const methods[] = {"SINGLE", "COMPLETE", "AVERAGE", "CENTROID", "MEDIAN", "WARD"};
  std::string prog = Distances();
  for (const char* m : methods)
    prog += std::string("proc hiergrp data=dd method=") + m + " nonorm noprint outtree=t_" + m + ";\nrun;\n";
  ASSERT_EQ(Run(prog), 0) << Log();
  for (const char* m : methods) {
    std::filesystem::rename(dir_ / "work" / TreeFile(m), dir_ / "work" / "tree.csv");
    ExpectJoins(m);
  }
}

// Ward's history: R-squared, semipartial R-squared, pseudo F and t-squared,
// RMS standard deviation, expected R-squared and CCC at every join; the
// simple statistics and the eigenvalues of the covariance matrix.
TEST_F(hgrp_e2e, WardStatisticsAgreeWithR) {
  ASSERT_EQ(Run(Coordinates() + "proc hiergrp data=pts method=ward ccc pseudo rmsstd simple outtree=tree;\n"
                                "  var x y z;\nrun;\n"),
            0)
      << Log();
  const nlohmann::json* t = Table("ClusterHistory");
  ASSERT_NE(t, nullptr);
  const auto& steps = Ref()["ward_stats"];
  ASSERT_EQ((*t)["rows"].size(), steps.size());
  auto expect_cell = [&](size_t r, const char* column, const nlohmann::json& want) {
    SCOPED_TRACE(std::string(column) + " row " + std::to_string(r));
    const double got = Num(*t, r, column);
    if (want.is_null()) EXPECT_TRUE(std::isnan(got)) << got;
    else ExpectRel(got, want.get<double>());
  };
  for (size_t r = 0; r < steps.size(); ++r) {
    const auto& s = steps[r];
    EXPECT_EQ(Num(*t, r, "NumberOfClusters"), s["ncl"].get<double>());
    expect_cell(r, "RSquared", s["rsq"]);
    expect_cell(r, "SemipartialRSq", s["sprsq"]);
    expect_cell(r, "PseudoF", s["psf"]);
    expect_cell(r, "PseudoTSq", s["pst2"]);
    expect_cell(r, "RmsStdOfNewCluster", s["rmsstd"]);
    expect_cell(r, "ApproxExpectedRSq", s["ersq"]);
    expect_cell(r, "CubicClusCrit", s["ccc"]);
  }
  const nlohmann::json* simple = Table("SimpleStatistics");
  ASSERT_NE(simple, nullptr);
  for (size_t j = 0; j < 3; ++j) {
    const auto& s = Ref()["simple"][j];
    ExpectRel(Num(*simple, j, "Mean"), s["mean"].get<double>());
    ExpectRel(Num(*simple, j, "StdDev"), s["sd"].get<double>());
    ExpectRel(Num(*simple, j, "Skewness"), s["skewness"].get<double>());
    ExpectRel(Num(*simple, j, "Kurtosis"), s["kurtosis"].get<double>());
    ExpectRel(Num(*simple, j, "Bimodality"), s["bimodality"].get<double>());
  }
  const nlohmann::json* eig = Table("EigenvalueTable");
  ASSERT_NE(eig, nullptr);
  for (size_t j = 0; j < 3; ++j) ExpectRel(Num(*eig, j, "Eigenvalue"), Ref()["eigen_cov"][j].get<double>());
  // With the default normalisation the tree's _HEIGHT_ of Ward is the
  // semipartial R-squared.
  const auto nodes = Tree();
  ExpectRel(nodes.at("CL1").height, steps.back()["sprsq"].get<double>());
}

// STANDARD: the eigenvalues are those of the correlation matrix.
TEST_F(hgrp_e2e, StandardGivesCorrelationEigenvalues) {
  ASSERT_EQ(Run(Coordinates() + "proc hiergrp data=pts method=average standard;\n  var x y z;\nrun;\n"), 0) << Log();
  const nlohmann::json* eig = Table("EigenvalueTable");
  ASSERT_NE(eig, nullptr);
  for (size_t j = 0; j < 3; ++j) ExpectRel(Num(*eig, j, "Eigenvalue"), Ref()["eigen_cor"][j].get<double>());
}

}  // namespace
