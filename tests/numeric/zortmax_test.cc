// Orthomax rotation: the edge cases of its contract, and varimax and
// quartimax of classic loadings against R (stats::varimax,
// GPArotation::quartimax; tests/reference/orthomax.R), up to the order and
// signs of the columns.
#include "numeric/zortmax.h"

#include <cmath>
#include <vector>

#include "tests/lib/test_host.h"
#include "tests/numeric/linalg_data.h"

namespace {

class ZortmaxTest : public qor::test::HostTest {};

TEST_F(ZortmaxTest, OneFactorIsLeftAlone) {
  std::vector<double> a = {0.5, -0.3, 0.8}, h(3), work(1);
  const auto before = a;
  EXPECT_EQ(zortmax(1.0, 1, 3, 1, a.data(), nullptr, h.data(), work.data()), 0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], before[i], 1e-15);
}

TEST_F(ZortmaxTest, ZeroRowStaysZero) {
  std::vector<double> a = {0.7, 0.0, 0.2, 0.1, 0.0, 0.9}, h(3), work(2);
  zortmax(1.0, 1, 3, 2, a.data(), nullptr, h.data(), work.data());
  EXPECT_EQ(h[1], 0.0);
  EXPECT_EQ(a[1], 0.0);
  EXPECT_EQ(a[4], 0.0);
}

TEST_F(ZortmaxTest, SimpleStructureOnlyChangesSigns) {
  // One nonzero loading per row, three factors: after the first cycle column
  // j has changed sign m-1-j times (2, 1, 0); the second cycle stops.
  std::vector<double> a = {0.9, 0.8, 0, 0, 0, 0, 0, 0, 0.7, 0.6, 0, 0, 0, 0, 0, 0, 0.5, 0.4};
  const auto before = a;
  std::vector<double> h(6), work(3);
  EXPECT_EQ(zortmax(1.0, 0, 6, 3, a.data(), nullptr, h.data(), work.data()), 0);
  const double sign[] = {1, -1, 1};
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(a[j * 6 + i], sign[j] * before[j * 6 + i], 1e-15);
}

TEST_F(ZortmaxTest, TransformationReproducesTheRotation) {
  const auto cases = qor::test::load_linalg_cases(QOR_SOURCE_DIR "/tests/numeric/data/orthomax_cases.txt");
  const auto& c = cases.at(1);
  const int p = static_cast<int>(c["dims"][0]), m = static_cast<int>(c["dims"][1]);
  auto a = c["loadings"];
  std::vector<double> t(static_cast<size_t>(m) * m, 0.0), h(p), work(m);
  for (int j = 0; j < m; ++j) t[static_cast<size_t>(j) * m + j] = 1.0;
  zortmax(0.0, 0, p, m, a.data(), t.data(), h.data(), work.data());
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < m; ++j) {
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += c["loadings"][static_cast<size_t>(k) * p + i] * t[static_cast<size_t>(j) * m + k];
      EXPECT_NEAR(a[static_cast<size_t>(j) * p + i], s, 1e-12);
    }
}

// Each rotated column matches one reference column up to sign.
TEST_F(ZortmaxTest, AgreesWithReference) {
  struct Row {
    const char* reference;
    double gamma;
    int normalise;
  } rows[] = {{"varimax", 1.0, 1}, {"quartimax", 0.0, 0}};
  for (const auto& c : qor::test::load_linalg_cases(QOR_SOURCE_DIR "/tests/numeric/data/orthomax_cases.txt")) {
    for (const auto& r : rows) {
      SCOPED_TRACE(c.kind + " " + r.reference);
      const int p = static_cast<int>(c["dims"][0]), m = static_cast<int>(c["dims"][1]);
      auto a = c["loadings"];
      std::vector<double> h(p), work(m);
      EXPECT_EQ(zortmax(r.gamma, r.normalise, p, m, a.data(), nullptr, h.data(), work.data()), 0);
      const auto& want = c[r.reference];
      std::vector<bool> used(m, false);
      for (int j = 0; j < m; ++j) {
        int best = -1;
        double best_err = 1e9;
        for (int k = 0; k < m; ++k) {
          if (used[k]) continue;
          for (double sign : {1.0, -1.0}) {
            double err = 0.0;
            for (int i = 0; i < p; ++i)
              err = std::fmax(err, std::fabs(sign * a[static_cast<size_t>(j) * p + i] - want[static_cast<size_t>(k) * p + i]));
            if (err < best_err) {
              best_err = err;
              best = k;
            }
          }
        }
        used[best] = true;
        // The routine stops once the criterion changes by at most 1e-5 of
        // itself (or every angle is below a degree): with four factors that
        // leaves loadings about 2e-4 from the optimum, with two about 1e-7.
        EXPECT_LT(best_err, m == 2 ? 1e-6 : 5e-4) << "column " << j;
      }
    }
  }
}

}  // namespace
