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

#include "tests/hiergrp/hgrp_tree.h"

namespace {

using qor::test::ExpectRel;

const nlohmann::json& Ref() { return qor::test::HgrpRef(); }

// The 30 points as a DATA step.
std::string Coordinates() { return qor::test::DataStep("pts", "x y z", Ref()["data"]); }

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
      p += " " + qor::test::Digits(std::sqrt(s));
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

class hgrp_e2e : public qor::test::HgrpRun {};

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
    ExpectJoins(Ref()["methods"][c.method], c.method);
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
    ExpectJoins(Ref()["methods"][m], m);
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

// EML against a brute-force search of the smallest criterion at each step
// (R): the joins and the log-likelihood after each, which is EML's height.
TEST_F(hgrp_e2e, EmlAgreesWithBruteForce) {
  ASSERT_EQ(Run(Coordinates() + "proc hiergrp data=pts method=eml noprint outtree=tree;\n  var x y z;\nrun;\n"), 0)
      << Log();
  nlohmann::json joins = Ref()["eml_joins"];
  for (auto& j : joins) j["height"] = j["loglik"];
  ExpectJoins(joins, "EML");
}

// HYBRID density linkage of preliminary clusters (means, FREQ and RMSSTD)
// against the same computation in R.
TEST_F(hgrp_e2e, HybridAgreesWithR) {
  ASSERT_EQ(Run(qor::test::DataStep("h", "x y f s", Ref()["hybrid_data"]) +
                "proc hiergrp data=h method=density hybrid nonorm noprint outtree=tree;\n"
                "  var x y; freq f; rmsstd s;\nrun;\n"),
            0)
      << Log();
  ExpectJoins(Ref()["hybrid_joins"], "HYBRID");
}

// More variables than rows (tests/reference/hiergrp_wide.R): every
// eigenvalue of the covariance matrix, with and without frequencies, of the
// correlation matrix with STANDARD, and Ward's tree. The eigenvalues past
// the rank are zero.
// Coordinates far from 1 in magnitude (squared distances beyond the range of
// single precision, coordinates beyond it, coordinates near its subnormals):
// the joins are those of the unscaled points and every height is the
// unscaled one times s or s^2 (the method's convention), the same factor for
// every join.
TEST_F(hgrp_e2e, ScaledCoordinatesGiveTheSameJoins) {
  const double scales[] = {1e20, 1e40, 1e-30};
  const char* const methods[] = {"WARD", "AVERAGE", "CENTROID"};
  for (double s : scales) {
    nlohmann::json rows = Ref()["data"];
    for (auto& r : rows)
      for (auto& v : r) v = v.get<double>() * s;
    std::string prog = qor::test::DataStep("pts", "x y z", rows);
    for (const char* m : methods)
      prog += std::string("proc hiergrp data=pts method=") + m + " nonorm noprint outtree=t_" + m + ";\n  var x y z;\nrun;\n";
    ASSERT_EQ(Run(prog), 0) << Log();
    for (const char* m : methods) {
      SCOPED_TRACE(std::string(m) + " at scale " + qor::test::Digits(s));
      std::filesystem::rename(dir_ / "work" / TreeFile(m), dir_ / "work" / "tree.csv");
      const nlohmann::json& joins = Ref()["methods"][m];
      const auto nodes = Tree();
      const auto members = Members(nodes);
      const int n = static_cast<int>(joins.size()) + 1;
      const double factor = nodes.at("CL" + std::to_string(n - 1)).height / joins[0]["height"].get<double>();
      const double rel = std::fabs(factor / s - 1) < 1e-9 ? factor / s : factor / (s * s);
      EXPECT_NEAR(rel, 1, 1e-9) << "height factor " << factor;
      for (int k = 0; k < static_cast<int>(joins.size()); ++k) {
        const std::string name = "CL" + std::to_string(n - 1 - k);
        ASSERT_TRUE(members.count(name)) << name;
        std::set<int> want;
        for (const auto& mm : joins[k]["members"]) want.insert(mm.get<int>());
        EXPECT_EQ(members.at(name), want) << name;
        EXPECT_NEAR(nodes.at(name).height / joins[k]["height"].get<double>() / factor, 1, 1e-9) << name;
      }
    }
  }
}

// EML on coordinates in small units: no false tie (its tolerance follows
// the criterion's size) and the joins of the unscaled points, each height
// moved by the same -p N ln(s^2) (W scales with s^2).
TEST_F(hgrp_e2e, EmlInSmallUnitsGivesTheSameJoinsWithoutTies) {
  for (double s : {1e-3, 1e-8}) {
    SCOPED_TRACE(qor::test::Digits(s));
    nlohmann::json rows = Ref()["data"];
    for (auto& r : rows)
      for (auto& v : r) v = v.get<double>() * s;
    ASSERT_EQ(Run(qor::test::DataStep("pts", "x y z", rows) +
                  "proc hiergrp data=pts method=eml noprint outtree=tree;\n  var x y z;\nrun;\n"),
              0)
        << Log();
    EXPECT_FALSE(Logged(303, 35)) << Log();
    nlohmann::json joins = Ref()["eml_joins"];
    const double shift = -3.0 * static_cast<double>(joins.size() + 1) * std::log(s * s);
    for (auto& j : joins) j["height"] = j["loglik"].get<double>() + shift;
    ExpectJoins(joins, "EML");
  }
}

// Ward with STANDARD on preliminary clusters (FREQ and RMSSTD): the within
// sums of squares RMSSTD gives are standardized with the coordinates, so the
// history is the same in any units (it moved from R-squared 0.98701 to
// 0.99995 at the first join when the data were given times 1e-3).
TEST_F(hgrp_e2e, WardStandardWithRmsstdDoesNotDependOnUnits) {
  std::vector<std::vector<double>> history;
  for (double s : {1.0, 1e-3, 1e4}) {
    SCOPED_TRACE(qor::test::Digits(s));
    nlohmann::json rows = Ref()["hybrid_data"];
    for (auto& r : rows)
      for (size_t j : {0u, 1u, 3u}) r[j] = r[j].get<double>() * s;
    ASSERT_EQ(Run(qor::test::DataStep("h", "x y f s", rows) +
                  "proc hiergrp data=h method=ward standard rsquare rmsstd;\n  var x y; freq f; rmsstd s;\nrun;\n"),
              0)
        << Log();
    const nlohmann::json* t = Table("ClusterHistory");
    ASSERT_NE(t, nullptr);
    std::vector<double> values;
    for (size_t r = 0; r < (*t)["rows"].size(); ++r)
      for (const char* column : {"RSquared", "SemipartialRSq", "RmsStdOfNewCluster"}) values.push_back(Num(*t, r, column));
    if (history.empty()) history.push_back(values);
    ASSERT_EQ(values.size(), history[0].size());
    for (size_t k = 0; k < values.size(); ++k) ExpectRel(values[k], history[0][k], 1e-10);
  }
}

TEST_F(hgrp_e2e, MoreVariablesThanRows) {
  static const nlohmann::json ref = [] {
    std::ifstream in(QOR_SOURCE_DIR "/tests/reference/hiergrp_wide_ref.json");
    return nlohmann::json::parse(in);
  }();
  const size_t p = ref["eigen_cov"].size();
  std::string vars = "v1-v" + std::to_string(p);
  nlohmann::json rows = ref["data"];
  for (size_t i = 0; i < rows.size(); ++i) rows[i].push_back(ref["freq"][i]);
  const std::string data = qor::test::DataStep("w", vars + " f", rows);
  struct Case {
    const char* options;
    const char* freq;
    const char* want;
  };
  const Case cases[] = {{"method=ward nonorm outtree=tree", "", "eigen_cov"},
                        {"method=average", "freq f;", "eigen_freq"},
                        {"method=average standard", "", "eigen_cor"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Run(data + "proc hiergrp data=w " + c.options + ";\n  var " + vars + "; " + c.freq + "\nrun;\n"), 0)
        << Log();
    const nlohmann::json* eig = Table("EigenvalueTable");
    ASSERT_NE(eig, nullptr);
    ASSERT_EQ((*eig)["rows"].size(), p);
    const double top = ref[c.want][0].get<double>();
    for (size_t j = 0; j < p; ++j) {
      const double want = ref[c.want][j].get<double>();
      EXPECT_NEAR(Num(*eig, j, "Eigenvalue"), want, 1e-9 * top) << "eigenvalue " << j + 1;
    }
  }
  Run(data + "proc hiergrp data=w method=ward nonorm noprint outtree=tree;\n  var " + vars + ";\nrun;\n");
  ExpectJoins(ref["ward"], "WARD");
}

}  // namespace
