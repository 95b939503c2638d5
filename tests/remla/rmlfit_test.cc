// Pieces of the fit with known values: the positive-definiteness test of a
// symmetric tridiagonal matrix, the smallest ridge of the repair (a closed
// form of the start ridges 4^k 1e-8 added up), the repair of a MIVQUE0
// solution by structure, and the default start values and bounds.
#include <cfloat>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "frame/xinit.h"
#include "remla/rmlfit.h"
#include "tests/lib/test_host.h"

namespace {

class RmlfitPieces : public qor::test::HostTest {
 protected:
  void SetUp() override {
    xinit();
    s_.groupPool = xmpoolc(0, 1024, 4096);
    s_.fitPool = xmpoolc(0, 1024, 4096);
    s_.sweepTol = s_.pdTol = s_.cholTol = 1.110223024625157e-12;
    s_.fit = &fit_;
  }
  void TearDown() override {
    xmpoold(s_.fitPool);
    xmpoold(s_.groupPool);
  }
  // One R-side block of the given type, its parameters from 0 on.
  void OneBlock(int type, int dimension, int parameters, int ownVariance, int order = kRmlFullOrder) {
    block_ = RmlCovBlock{};
    block_.type = type;
    block_.dimension = dimension;
    block_.order = order;
    block_.parameterCount = parameters;
    block_.ownVariance = static_cast<uint16_t>(ownVariance);
    block_.rSide = 1;
    block_.subjects = 1;
    block_.groupEffect = -1;
    block_.effects = effects_;
    block_.effectCount = 1;
    s_.covBlocks = &block_;
    s_.blockCount = 1;
    s_.nCovParms = parameters;
    s_.nCovParmsAll = parameters + 1;
    fit_.theta.assign(static_cast<size_t>(parameters) + 2, 0.0);
    fit_.lowerBound.assign(static_cast<size_t>(parameters) + 2, 0.0);
    fit_.upperBound.assign(static_cast<size_t>(parameters) + 2, 0.0);
    s_.theta = fit_.theta.data();
  }
  RmlState s_{};
  RmlFit fit_;
  RmlCovBlock block_{};
  int32_t effects_[1] = {0};
};

TEST_F(RmlfitPieces, TridiagonalPositiveDefiniteTest) {
  double o1[3], o2[3];
  const double d[] = {2, 2, 2}, e[] = {0, 1, 1};
  EXPECT_EQ(chodect2(3, d, e, o1, o2, 1.0), 0);
  EXPECT_DOUBLE_EQ(o1[0], 1 / std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(o2[1], o1[0] * 1);
  // Pivots 1, then 1 - 1 = 0: not positive definite.
  const double d2[] = {1, 1}, e2[] = {0, 1};
  EXPECT_EQ(chodect2(2, d2, e2, o1, o2, 1.0), 1);
  // A first pivot at the tolerance fails; just above it passes.
  const double tiny[] = {1.053671212772351E-8}, big[] = {1.1e-8}, z[] = {0};
  EXPECT_EQ(chodect2(1, tiny, z, o1, o2, 1.0), 1);
  EXPECT_EQ(chodect2(1, big, z, o1, o2, 1.0), 0);
}

// UN(2) with elements 1, 2, 1 has eigenvalues 3 and -1: the ridges 1e-8,
// 4e-8, ... add up until the sum passes 1, after 15 of them.
TEST_F(RmlfitPieces, RidgeOfAnIndefiniteUnstructuredBlock) {
  OneBlock(kCovUN, 2, 3, 0);
  fit_.theta = {1, 2, 1, 1};
  s_.theta = fit_.theta.data();
  const double total = (std::pow(4.0, 15) - 1) / 3 * 1e-8;
  EXPECT_NEAR(ridgit(&s_, &block_, 1e-8, 0), 1.05 * total, 1e-12);
  fit_.theta = {2, 1, 2, 1};
  EXPECT_EQ(ridgit(&s_, &block_, 1e-8, 0), 0.0);
  // The repair adds the ridge to the diagonal elements only.
  fit_.theta = {1, 2, 1, 1};
  rmlrps(&s_);
  EXPECT_NEAR(fit_.theta[0], 1 + 1.05 * total, 1e-12);
  EXPECT_EQ(fit_.theta[1], 2.0);
  EXPECT_NEAR(fit_.theta[2], 1 + 1.05 * total, 1e-12);
}

TEST_F(RmlfitPieces, RepairByStructure) {
  struct Case {
    int type, dimension, parameters, h;
    std::vector<double> in, out;
    double sigma2;
    int iterate;
  } const cases[] = {
      // A small variance becomes the floor F: sigma2 of an iterated R-side fit.
      {kCovVC, 1, 1, 1, {-0.5}, {2.0}, 2.0, 1},
      {kCovVC, 1, 1, 1, {-0.5}, {0.0}, 2.0, 0},
      // CS with its own variance: the covariance goes to 0 with it.
      {kCovCS, 3, 2, 1, {-1, 0.7}, {0, 0}, 0.5, 0},
      // AR(1): a correlation outside (-1, 1) is pulled to +-0.9.
      {kCovAR, 3, 1, 0, {1.3}, {0.9}, 1, 1},
      {kCovAR, 3, 1, 0, {-1.0}, {-0.9}, 1, 1},
      // ARH(1): the correlation is divided by the geometric mean of the
      // variances that were not small, then clamped; a small variance
      // becomes sigma2.
      {kCovARH, 2, 3, 0, {4, 1, 1.0}, {4, 1, 0.5}, 1, 1},
      {kCovARH, 2, 3, 0, {4, -1, 5.0}, {4, 2, 0.9}, 2, 0},
      {kCovARH, 2, 3, 0, {4, -1, 3.0}, {4, 2, 0.75}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    OneBlock(c.type, c.dimension, c.parameters, c.h);
    for (size_t k = 0; k < c.in.size(); ++k) fit_.theta[k] = c.in[k];
    s_.sigma2 = c.sigma2;
    s_.iterate = static_cast<uint16_t>(c.iterate);
    rmlrps(&s_);
    for (size_t k = 0; k < c.out.size(); ++k) EXPECT_NEAR(fit_.theta[k], c.out[k], 1e-15) << k;
  }
}

TEST_F(RmlfitPieces, DefaultStartsAndBounds) {
  // UN(3) carrying the residual (no profiling): 1 on the diagonal.
  OneBlock(kCovUN, 3, 6, 0);
  s_.profileMode = 0;
  s_.maxSubjectUsable = 3;
  RmlSubjectList none{};
  s_.repeatedGroups = &none;
  rmlset(&s_);
  const std::vector<double> un = {1, 0, 1, 0, 0, 1};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(fit_.theta[static_cast<size_t>(k)], un[static_cast<size_t>(k)]) << k;
  EXPECT_EQ(fit_.theta[6], 1.0);
  // Profiled: every covariance parameter starts at 0.
  s_.profileMode = 2;
  rmlset(&s_);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(fit_.theta[static_cast<size_t>(k)], 0.0) << k;
  // Bounds: UN diagonals at 0, off-diagonals free, the residual at pdTol.
  ThetaBound(&s_);
  for (int i = 0, k = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j, ++k) EXPECT_EQ(fit_.lowerBound[static_cast<size_t>(k)], i == j ? 0.0 : -DBL_MAX) << k;
  EXPECT_EQ(fit_.lowerBound[6], s_.pdTol);
  // A banded UN(2) of order 3 fixes the element two off the diagonal at 0.
  OneBlock(kCovUN, 3, 6, 0, 2);
  ThetaBound(&s_);
  EXPECT_EQ(fit_.lowerBound[3], 0.0);
  EXPECT_EQ(fit_.upperBound[3], 0.0);
  EXPECT_EQ(fit_.lowerBound[1], -DBL_MAX);
  // AR(1) and CSH: correlations within the largest double below 1.
  OneBlock(kCovAR, 4, 1, 0);
  ThetaBound(&s_);
  EXPECT_EQ(fit_.upperBound[0], 0.9999999999999999);
  EXPECT_EQ(fit_.lowerBound[0], -0.9999999999999999);
  OneBlock(kCovCSH, 4, 5, 0);
  ThetaBound(&s_);
  EXPECT_EQ(fit_.lowerBound[0], 0.0);
  EXPECT_EQ(fit_.lowerBound[4], -0.9999999999999999);
}

}  // namespace
