// The subject's V = Z G Z' + R against the same matrix formed directly in R
// (tests/reference/remla_v.R): a random intercept and slope with an
// unstructured G and an AR(1) R in two R blocks with the residual term and
// WEIGHT scaling; and a diagonal G of two VC blocks without a REPEATED
// statement. A larger subject after a smaller one gets a larger work array.
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "frame/xinit.h"
#include "remla/rmlstate.h"
#include "tests/lib/test_host.h"

namespace {

#include "tests/remla/data/remla_v_ref.inc"

class Rmlvmat : public qor::test::HostTest {
 protected:
  void SetUp() override {
    xinit();
    s_.groupPool = xmpoolc(0, 1024, 4096);
    s_.fitPool = xmpoolc(0, 1024, 4096);
    s_.sweepTol = s_.pdTol = 1.110223024625157e-12;
  }
  void TearDown() override {
    xmpoold(s_.fitPool);
    xmpoold(s_.groupPool);
  }
  void ExpectV(const double* want, int n) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        EXPECT_NEAR(s_.vWork[i * (i + 1) / 2 + j], want[i * n + j], 1e-12 * (1 + std::fabs(want[i * n + j])))
            << i << "," << j;
  }
  RmlState s_{};
};

TEST_F(Rmlvmat, UnstructuredGAndTwoAutoregressiveRBlocksWithWeights) {
  const double t[] = {0, 2, 0, 1, 2};
  std::vector<double> theta = {1.5, 0.3, 0.8, 0.6, 1.0};
  std::vector<int32_t> gEffects = {0, 1}, rEffects = {0};
  std::vector<uint16_t> flags(5, 1);
  std::vector<int16_t> positions = {0, 2, 0, 1, 2};
  RmlCovBlock blocks[2]{};
  blocks[0].type = kCovUN;
  blocks[0].dimension = 2;
  blocks[0].order = kRmlFullOrder;
  blocks[0].subjects = 1;
  blocks[0].effects = gEffects.data();
  blocks[0].effectCount = 2;
  blocks[1].type = kCovAR;
  blocks[1].dimension = 3;
  blocks[1].order = 1;
  blocks[1].rSide = 1;
  blocks[1].firstParameter = 3;
  blocks[1].rowFlags = flags.data();
  blocks[1].rowPositions = positions.data();
  std::vector<double> z, w = {1.5, 0.5, 2, 1, 0.8}, g(3);
  for (double ti : t) z.insert(z.end(), {1.0, ti});
  std::vector<int32_t> sizes = {2, 3};
  s_.modelKind = 2;
  s_.covBlocks = blocks;
  s_.blockCount = 2;
  s_.theta = theta.data();
  s_.nRandomCols = 2;
  s_.gMatrix = g.data();
  s_.gForm = -1;  // G is built on the way
  s_.zRows = z.data();
  s_.subjectObs = 5;
  s_.nRBlocks = 2;
  s_.rBlockSizes = sizes.data();
  s_.localAdd = 1;
  s_.weightCount = 1;
  s_.weights = w.data();
  rmlvmat(&s_);
  EXPECT_EQ(s_.gForm, 0);
  ExpectV(kV1, 5);
  // R alone stays in rWork; elements between the two R blocks are 0.
  EXPECT_EQ(s_.rWork[2 * 3 / 2 + 0], 0.0);
  EXPECT_EQ(s_.rWork[4 * 5 / 2 + 1], 0.0);
  EXPECT_NEAR(s_.rWork[1 * 2 / 2 + 0], std::pow(0.6, 2) / std::sqrt(1.5 * 0.5), 1e-15);
}

TEST_F(Rmlvmat, DiagonalGWithoutRepeatedAndWorkArrayGrowth) {
  std::vector<double> theta = {0.9, 0.4};
  std::vector<int32_t> a = {0}, b = {1};
  RmlCovBlock blocks[2]{};
  for (int k = 0; k < 2; ++k) {
    blocks[k].type = kCovVC;
    blocks[k].subjects = 1;
    blocks[k].firstParameter = k;
    blocks[k].effectCount = 1;
  }
  blocks[0].dimension = 2;
  blocks[0].effects = a.data();
  blocks[1].dimension = 1;
  blocks[1].effects = b.data();
  const std::vector<double> z = {1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1};
  std::vector<double> w = {1.5, 0.5, 2, 1, 0.8}, g(3);
  s_.modelKind = 1;
  s_.gDiagonal = 1;
  s_.covBlocks = blocks;
  s_.blockCount = 2;
  s_.theta = theta.data();
  s_.nRandomCols = 3;
  s_.gMatrix = g.data();
  s_.gForm = -1;
  s_.zRows = const_cast<double*>(z.data());
  s_.weightCount = 1;
  s_.weights = w.data();
  // A subject of two observations first, then one of five.
  s_.subjectObs = 2;
  rmlvmat(&s_);
  EXPECT_EQ(s_.vCapacity, 3);
  s_.subjectObs = 5;
  rmlvmat(&s_);
  EXPECT_EQ(s_.vCapacity, 15);
  EXPECT_EQ(g, (std::vector<double>{0.9, 0.9, 0.4}));
  ExpectV(kV2, 5);
}

}  // namespace
