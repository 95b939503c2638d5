// Paths of the source tree and the reference numbers of the RANCURV tests
// (CSV files case,quantity,value written by the R scripts under
// tests/reference/).
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qor::test {

inline std::string rcv_src(const std::string& rel) { return std::string(QOR_SOURCE_DIR) + "/" + rel; }

// Data steps of the typed-in data sets: the cbpp herds and the Orange
// trees.
inline std::string rcv_cbpp_data() {
  return "data cbpp; infile \"" + rcv_src("tests/rancurv/data/cbpp.csv") +
         "\" dsd firstobs=2; input herd incidence size period; run;\n";
}
inline std::string rcv_epil_data() {
  return "data epil; infile \"" + rcv_src("tests/rancurv/data/epil.csv") +
         "\" dsd firstobs=2; input subject y trt lbase lage v; run;\n";
}
inline std::string rcv_orange_data() {
  return "data orange; infile \"" + rcv_src("tests/rancurv/data/orange.csv") +
         "\" dsd firstobs=2; input tree age circ; run;\n";
}

// case,quantity -> value, from a CSV file at `path`.
inline std::map<std::string, double> read_reference(const std::string& path) {
  std::map<std::string, double> ref;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string c, q, v;
    std::getline(ss, c, ','), std::getline(ss, q, ','), std::getline(ss, v, ',');
    ref[c + "," + q] = std::stod(v);
  }
  return ref;
}

// The same from a file of tests/rancurv/data/.
inline std::map<std::string, double> rcv_reference(const std::string& file) {
  return read_reference(rcv_src("tests/rancurv/data/" + file));
}

}  // namespace qor::test
