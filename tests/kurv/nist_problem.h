// Reading a NIST StRD nonlinear regression problem: the two start vectors,
// the certified estimates, standard deviations and residual sum of squares,
// and the data columns (y first, then x or x1, x2).
#pragma once

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kurv/krvmodel.h"

namespace qor::test {

struct NistProblem {
  std::string name, model;
  int np = 0;
  std::vector<double> start1, start2, cert, cert_sd;
  double cert_rss = 0;
  kurv::KrvData data;
};

// Log relative error of x against the certified c (0 .. 15).
inline double lre(double x, double c) {
  if (!std::isfinite(x)) return 0;
  if (x == c) return 15;
  const double r = c == 0 ? std::fabs(x) : std::fabs(x - c) / std::fabs(c);
  return std::max(0.0, std::min(15.0, -std::log10(r)));
}

// The smallest LRE of the estimates and of the standard errors (est(k)
// and se(k) the k-th row's) against the certified values. The three
// exponential terms of the Lanczos models can come out in any order, the
// same fit: their pairs are matched as the best of the orders.
template <typename Est, typename Se>
std::pair<double, double> nist_lre(const NistProblem& p, Est est, Se se) {
  std::vector<std::vector<int>> orders(1);
  for (int k = 0; k < p.np; ++k) orders[0].push_back(k);
  if (p.name.rfind("Lanczos", 0) == 0)
    orders = {{0, 1, 2, 3, 4, 5}, {0, 1, 4, 5, 2, 3}, {2, 3, 0, 1, 4, 5},
              {2, 3, 4, 5, 0, 1}, {4, 5, 0, 1, 2, 3}, {4, 5, 2, 3, 0, 1}};
  double le = 0, ls = 0;
  for (const auto& o : orders) {
    double e = 15, sd = 15;
    for (int k = 0; k < p.np; ++k) {
      const auto at = static_cast<size_t>(o[static_cast<size_t>(k)]);
      e = std::min(e, lre(est(at), p.cert[static_cast<size_t>(k)]));
      sd = std::min(sd, lre(se(at), p.cert_sd[static_cast<size_t>(k)]));
    }
    if (e > le) {
      le = e;
      ls = sd;
    }
  }
  return {le, ls};
}

inline std::vector<NistProblem> nist_problems() {
  std::vector<NistProblem> out;
  std::ifstream models(QOR_SOURCE_DIR "/tests/data/cmp/nist_models.txt");
  std::string line;
  while (std::getline(models, line)) {
    if (line.empty() || line[0] == '#') continue;
    NistProblem p;
    const size_t a = line.find('|'), b = line.find('|', a + 1);
    p.name = line.substr(0, a);
    p.np = std::stoi(line.substr(a + 1, b - a - 1));
    p.model = line.substr(b + 1);
    std::ifstream in(QOR_SOURCE_DIR "/tests/data/nist/nonlinear/" + p.name + ".dat");
    bool data = false;
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string w;
      s >> w;
      if (data) {
        std::vector<double> v;
        double x;
        std::istringstream t(line);
        while (t >> x) v.push_back(x);
        if (v.size() != p.data.names.size()) continue;
        for (size_t k = 0; k < v.size(); ++k) p.data.cols[k].push_back(v[k]);
      } else if (w.size() >= 2 && w[0] == 'b' && std::isdigit(static_cast<unsigned char>(w[1]))) {
        std::string eq;
        double s1, s2, c, sd;
        if (s >> eq >> s1 >> s2 >> c >> sd) {
          p.start1.push_back(s1);
          p.start2.push_back(s2);
          p.cert.push_back(c);
          p.cert_sd.push_back(sd);
        }
      } else if (line.rfind("Residual Sum of Squares:", 0) == 0) {
        p.cert_rss = std::stod(line.substr(24));
      } else if (w == "Data:") {
        std::string v;
        std::vector<std::string> names;
        while (s >> v) names.push_back(v);
        if (!names.empty() && names[0] == "y") {
          data = true;
          p.data.names = names;
          p.data.cols.assign(names.size(), {});
        }
      }
    }
    // The certified b1 of Roszman1 reads "1.20196866396E-0" in the data
    // file, a garbled form of 2.0196866396E-01: the least-squares b1 given
    // the other certified estimates (the mean of y + b2 x + atan(b3/(x-b4))/pi)
    // is 0.2019686639591, and the certified residual sum of squares holds there.
    if (p.name == "Roszman1" && !p.cert.empty() && p.cert[0] > 1) p.cert[0] = 2.0196866396E-01;
    // Nelson's response is the logarithm of y.
    if (p.name == "Nelson")
      for (double& v : p.data.cols[0]) v = std::log(v);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace qor::test
