// Test matrices shared with tests/reference/linalg.R and the reader of the
// reference values it wrote to tests/numeric/data/linalg_cases.txt.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qor::test {

// The integer generator of linalg.R (0-based i, j).
inline double linalg_g(int seed, int64_t i, int64_t j) {
  const int64_t v = (i + 1) * (i + 2) * (j + 3) * 131 + (j + 1) * (j + 1) * (seed + 7) * 71 +
                    (i + 1) * (j + 5) * (seed + 3) * 17;
  return static_cast<double>(v % 1009 - 504);
}

// Row-major r x c matrix of the generator.
inline std::vector<double> linalg_G(int seed, int r, int c) {
  std::vector<double> g(static_cast<size_t>(r) * c);
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) g[static_cast<size_t>(i) * c + j] = linalg_g(seed, i, j);
  return g;
}

// The symmetric test matrix of a kind ("spd", "spd_ill", "indef", "rankdef"),
// full row-major n x n; every entry is an exactly representable number.
inline std::vector<double> linalg_matrix(const std::string& kind, int n) {
  std::vector<double> a(static_cast<size_t>(n) * n, 0.0);
  auto gram = [&](int seed, int cols, double ridge) {
    const auto g = linalg_G(seed, n, cols);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double s = 0.0;
        for (int k = 0; k < cols; ++k) s += g[static_cast<size_t>(i) * cols + k] * g[static_cast<size_t>(j) * cols + k];
        a[static_cast<size_t>(i) * n + j] = s + (i == j ? ridge : 0.0);
      }
  };
  if (kind == "spd") gram(1, n, n);
  if (kind == "spd_ill") gram(2, (n + 1) / 2, 0.0625);
  if (kind == "rankdef") gram(4, n / 3 > 1 ? n / 3 : 1, 0.0);
  if (kind == "indef") {
    const auto g = linalg_G(3, n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        a[static_cast<size_t>(i) * n + j] = g[static_cast<size_t>(i) * n + j] + g[static_cast<size_t>(j) * n + i];
  }
  return a;
}

// Lower triangle by rows.
inline std::vector<double> packed_from_full(const std::vector<double>& a, int n) {
  std::vector<double> p;
  p.reserve(static_cast<size_t>(n) * (n + 1) / 2);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) p.push_back(a[static_cast<size_t>(i) * n + j]);
  return p;
}

inline std::vector<double> linalg_rhs(int n) {
  std::vector<double> b(n);
  for (int i = 0; i < n; ++i) b[i] = (5 * i) % 7 - 3;
  return b;
}

// One case of the reference file: kind, size and named vectors.
struct LinalgCase {
  std::string kind;
  int n = 0;
  std::map<std::string, std::vector<double>> values;
  const std::vector<double>& operator[](const std::string& name) const { return values.at(name); }
  bool has(const std::string& name) const { return values.count(name) != 0; }
};

inline std::vector<LinalgCase> load_linalg_cases(const char* path = QOR_SOURCE_DIR "/tests/numeric/data/linalg_cases.txt") {
  std::vector<LinalgCase> cases;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string word;
    s >> word;
    if (word == "case") {
      cases.emplace_back();
      s >> cases.back().kind >> cases.back().n;
    } else if (word != "end" && !word.empty() && !cases.empty()) {
      size_t count = 0;
      s >> count;
      std::vector<double> v(count);
      for (auto& x : v) s >> x;
      cases.back().values[word] = v;
    }
  }
  return cases;
}

// Relative tolerance a condition number allows, never below 1e-10.
inline double tolerance_for(double kappa) { return std::fmax(1e-10, 1e-14 * kappa); }

}  // namespace qor::test

namespace qor::test {
inline double LinalgMaxAbs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::fmax(m, std::fabs(x));
  return m;
}
}  // namespace qor::test
