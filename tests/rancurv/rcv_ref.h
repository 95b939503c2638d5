// Reference numbers written by the R scripts under tests/reference/: a CSV
// of case,quantity,value under a header line, read into a map keyed
// "case,quantity".
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qor::test {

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

}  // namespace qor::test
