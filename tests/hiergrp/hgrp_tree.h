// Fixture of the HIERGRP end-to-end tests: runs qor (tests/lib/qor_run.h)
// and reads the OUTTREE= data set back as a tree: every node by name with
// its parent, height and frequency, the observations (names OBi) under each
// cluster, and the comparison of the clusters CL(n-1), CL(n-2), ... with a
// list of reference joins (members and height per join, in join order).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace qor::test {

// The reference values of tests/reference/hiergrp.R.
inline const nlohmann::json& HgrpRef() {
  static const nlohmann::json ref = [] {
    std::ifstream in(QOR_SOURCE_DIR "/tests/reference/hiergrp_ref.json");
    return nlohmann::json::parse(in);
  }();
  return ref;
}

// A number with every digit a double holds.
inline std::string Digits(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

// A DATA step of data set `name` with the variables `vars` (blank-separated)
// and one line per row of numbers.
inline std::string DataStep(const std::string& name, const std::string& vars, const nlohmann::json& rows) {
  std::string p = "data " + name + ";\n  input " + vars + ";\n  datalines;\n";
  for (const auto& row : rows) {
    for (const auto& v : row) p += Digits(v.get<double>()) + " ";
    p += "\n";
  }
  return p + ";\nrun;\n";
}

inline void ExpectRel(double got, double want, double tol = 1e-9) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << "want " << want;
}

class HgrpRun : public QorRun {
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
  // Compares the clusters CL(n-1), CL(n-2), ... with the reference joins
  // of n observations (n - 1 joins unless given: a forest has fewer).
  void ExpectJoins(const nlohmann::json& joins, const std::string& what, int n = 0) {
    const auto nodes = Tree();
    const auto members = Members(nodes);
    if (n == 0) {
      n = static_cast<int>(joins.size()) + 1;
      ASSERT_EQ(static_cast<int>(nodes.size()), 2 * n - 1);
    }
    for (int k = 0; k < static_cast<int>(joins.size()); ++k) {
      const std::string name = "CL" + std::to_string(n - 1 - k);
      SCOPED_TRACE(what + " " + name);
      ASSERT_TRUE(members.count(name));
      std::set<int> want;
      for (const auto& m : joins[k]["members"]) want.insert(m.get<int>());
      EXPECT_EQ(members.at(name), want);
      ExpectRel(nodes.at(name).height, joins[k]["height"].get<double>());
    }
  }
};

}  // namespace qor::test
