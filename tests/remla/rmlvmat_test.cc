// The subject's V = Z G Z' + R against the same matrix formed directly in R
// (tests/reference/remla_v.R): a random intercept and slope with an
// unstructured G and an AR(1) R in two R blocks with the residual term and
// WEIGHT scaling; and a diagonal G of two VC blocks without a REPEATED
// statement. A larger subject after a smaller one gets a larger work array.
#include <cmath>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/xinit.h"
#include "remla/rmlstate.h"
#include "tests/lib/test_host.h"

namespace {

#include "tests/remla/data/remla_g_ref.inc"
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

// First and second derivatives of G and of the R blocks against central
// differences of G and R: an unstructured G of two subjects' copies and an
// AR(1) R-side block in two R blocks with weights, and an R-side VC block
// that owns no row of the first R block (a derivative zero everywhere).
TEST_F(Rmlvmat, DerivativeMatricesMatchCentralDifferences) {
  std::vector<double> theta = {1.5, 0.3, 0.8, 0.6, 0.7};
  std::vector<int32_t> gEffects = {0, 1}, rEffects = {0};
  std::vector<uint16_t> flags(5, 1), vcFlags = {0, 0, 1, 1, 1};
  std::vector<int16_t> positions = {0, 2, 0, 1, 2}, vcPositions(5, 0);
  RmlCovBlock blocks[3]{};
  blocks[0].type = kCovUN;
  blocks[0].dimension = 2;
  blocks[0].order = kRmlFullOrder;
  blocks[0].subjects = 2;
  blocks[0].effects = gEffects.data();
  blocks[1].type = kCovAR;
  blocks[1].dimension = 3;
  blocks[1].order = 1;
  blocks[1].rSide = 1;
  blocks[1].firstParameter = 3;
  blocks[1].rowFlags = flags.data();
  blocks[1].rowPositions = positions.data();
  blocks[2].type = kCovVC;
  blocks[2].dimension = 1;
  blocks[2].rSide = 1;
  blocks[2].firstParameter = 4;
  blocks[2].rowFlags = vcFlags.data();
  blocks[2].rowPositions = vcPositions.data();
  std::vector<double> w = {1.5, 0.5, 2, 1, 0.8}, g(10), dg(10), d2g(10), v(6), dr(6), d2v(6);
  std::vector<int32_t> sizes = {2, 3};
  std::vector<uint8_t> zero(5, 9);
  s_.modelKind = 2;
  s_.covBlocks = blocks;
  s_.blockCount = 3;
  s_.theta = theta.data();
  s_.nRandomCols = 4;
  s_.gMatrix = g.data();
  s_.d2gWork = d2g.data();
  s_.vWork = v.data();
  s_.d2vWork = d2v.data();
  s_.zeroDerivFlags = zero.data();
  s_.nRBlocks = 2;
  s_.rBlockSizes = sizes.data();
  s_.localAdd = 1;
  s_.weightCount = 1;
  s_.weights = w.data();
  auto gAt = [&](int k, double e) {
    const double keep = theta[k];
    theta[k] = keep + e;
    rmlg(&s_);
    std::vector<double> out = g;
    theta[k] = keep;
    return out;
  };
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    rmlgd(&s_, k, dg.data());
    const double e = 1e-6;
    const std::vector<double> up = gAt(k, e), down = gAt(k, -e);
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(dg[i], (up[i] - down[i]) / (2 * e), 1e-8) << i;
    // UN is linear in its parameters; a pair of two blocks has none.
    EXPECT_EQ(rmlgdd(&s_, k, 0), 0);
    EXPECT_EQ(rmlgdd(&s_, k, 3), 0);
  }
  // The copies of the second subject repeat the first: rows 2 and 3.
  rmlgd(&s_, 1, dg.data());
  EXPECT_EQ(dg[1], 1.0);
  EXPECT_EQ(dg[3 * 4 / 2 + 2], 1.0);
  EXPECT_EQ(dg[2 * 3 / 2 + 1], 0.0);
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    s_.rBlockIndex = b;
    const int np = sizes[b] * (sizes[b] + 1) / 2;
    auto rAt = [&](int k, double e) {
      const double keep = theta[k];
      theta[k] = keep + e;
      rmlr(&s_);
      std::vector<double> out(v.begin(), v.begin() + np);
      theta[k] = keep;
      return out;
    };
    const double e = 1e-6;
    // AR(1): first derivative, and the second against differences of the first.
    rmlrd(&s_, 3, dr.data());
    EXPECT_EQ(zero[3], 0);
    std::vector<double> up = rAt(3, e), down = rAt(3, -e);
    for (int i = 0; i < np; ++i) EXPECT_NEAR(dr[i], (up[i] - down[i]) / (2 * e), 1e-8) << i;
    std::vector<double> dup(6), ddown(6);
    theta[3] += e;
    rmlrd(&s_, 3, dup.data());
    theta[3] -= 2 * e;
    rmlrd(&s_, 3, ddown.data());
    theta[3] += e;
    EXPECT_EQ(rmlrdd(&s_, 3, 3), 1);
    for (int i = 0; i < np; ++i) EXPECT_NEAR(d2v[i], (dup[i] - ddown[i]) / (2 * e), 1e-7) << i;
    // Parameters of two blocks have no second derivative.
    EXPECT_EQ(rmlrdd(&s_, 3, 4), 0);
    // The VC block owns no row of R block 0: its derivative is zero there.
    rmlrd(&s_, 4, dr.data());
    EXPECT_EQ(zero[4], b == 0 ? 1 : 0);
    up = rAt(4, e);
    down = rAt(4, -e);
    for (int i = 0; i < np; ++i) EXPECT_NEAR(dr[i], (up[i] - down[i]) / (2 * e), 1e-8) << i;
  }
}

// The range check: negative variances and correlations outside the unit
// circle fail; a NaN passes. Only AR(1), SP(POW) and SP(POWA) have a
// correlation per unit of distance: a range of SP(EXP) or SP(GAU) may
// exceed 1 (SP(EXP) at 5 failed, and the in-line iteration capped every
// step there).
TEST_F(Rmlvmat, RangeCheck) {
  struct Case {
    int type, order, h;
    std::vector<double> theta;
    int dimension, want;
  } const cases[] = {
      {kCovVC, 1, 1, {-0.1}, 1, 1},        {kCovVC, 1, 1, {0.0}, 1, 0},
      {kCovUN, kRmlFullOrder, 0, {1.0, 0.5, -0.2}, 2, 1},
      {kCovUN, kRmlFullOrder, 0, {1.0, -5.0, 0.2}, 2, 0},
      {kCovAR, 1, 0, {0.5}, 3, 0},          {kCovAR, 1, 1, {1.0, -1.0}, 3, 1},
      {kCovAR, 1, 1, {-1.0, 0.5}, 3, 1},    {kCovSP, kSpExp, 1, {1.0, 5.0}, 3, 0},
      {kCovSP, kSpPow, 1, {1.0, 5.0}, 3, 1},  {kCovSP, kSpPowa, 1, {1.0, -1.0}, 3, 1},
      {kCovSP, kSpGau, 0, {2.0}, 3, 0},
      {kCovSP, kSpExp, 1, {1.0, std::nan("")}, 3, 0},
      {kCovTOEP, kRmlFullOrder, 1, {-1.0, 0.3}, 2, 1},
      {kCovCS, 1, 1, {-1.0, -3.0}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.theta[0]));
    std::vector<double> theta = c.theta;
    RmlCovBlock b{};
    b.type = c.type;
    b.order = c.order;
    b.ownVariance = static_cast<uint16_t>(c.h);
    b.dimension = c.dimension;
    s_.covBlocks = &b;
    s_.blockCount = 1;
    s_.theta = theta.data();
    EXPECT_EQ(rmlran(&s_), c.want);
  }
  // FA: the diagonal parameters must not be negative.
  std::vector<double> theta = {0.5, -0.1, 1.0, 0.2, 0.4};
  RmlCovBlock fa{};
  fa.type = kCovFA;
  fa.dimension = 2;
  fa.order = 1;
  fa.faDiagonal = 2;
  s_.covBlocks = &fa;
  s_.theta = theta.data();
  EXPECT_EQ(rmlran(&s_), 1);
}

// G's Cholesky root, inverse and log determinant against R (tests/reference/
// remla_g.R): an unstructured block with two subjects' copies and a VC
// block; an indefinite block is inverted but not positive definite; a VC
// variance of 0 is singular.
TEST_F(Rmlvmat, RootInverseAndLogDeterminantOfG) {
  std::vector<double> theta = {2.0, 0.3, 1.5, -0.2, 0.4, 1.1, 0.7};
  RmlCovBlock blocks[2]{};
  blocks[0].type = kCovUN;
  blocks[0].dimension = 3;
  blocks[0].order = kRmlFullOrder;
  blocks[0].subjects = 2;
  blocks[1].type = kCovVC;
  blocks[1].dimension = 2;
  blocks[1].subjects = 1;
  blocks[1].firstParameter = 6;
  std::vector<double> g(36);
  std::vector<int32_t> profile(8);
  s_.covBlocks = blocks;
  s_.blockCount = 2;
  s_.theta = theta.data();
  s_.nRandomCols = 8;
  s_.gMatrix = g.data();
  s_.gProfile = profile.data();
  s_.cholTol = 1.110223024625157e-12;
  rmlgc(&s_);
  EXPECT_EQ(s_.gForm, 1);
  for (int i = 0; i < 36; ++i) EXPECT_NEAR(g[i], kGRoot[i], 1e-14) << i;
  EXPECT_EQ(profile, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 1, 1}));
  rmlgi(&s_);
  EXPECT_EQ(s_.gForm, 2);
  for (int i = 0; i < 36; ++i) EXPECT_NEAR(g[i], kGInverse[i], 1e-14) << i;
  EXPECT_NEAR(s_.logDetG, kGLogDet, 1e-13);
  EXPECT_EQ(s_.gSingular, 0);
  EXPECT_EQ(s_.gPositiveDefinite, 1);

  // An indefinite block, [1 2; 2 1], is inverted and flagged.
  std::vector<double> indefinite = {1.0, 2.0, 1.0};
  RmlCovBlock c{};
  c.type = kCovUN;
  c.dimension = 2;
  c.order = kRmlFullOrder;
  c.subjects = 1;
  s_.covBlocks = &c;
  s_.blockCount = 1;
  s_.theta = indefinite.data();
  s_.nRandomCols = 2;
  rmlgi(&s_);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(g[i], kIndefiniteInverse[i], 1e-14) << i;
  EXPECT_NEAR(s_.logDetG, kIndefiniteLogDet, 1e-14);
  EXPECT_EQ(s_.gPositiveDefinite, 0);
  EXPECT_EQ(s_.gSingular, 0);

  // A VC variance of exactly 0: zero rows of the inverse, singular; a
  // negative one is inverted but not positive definite. The root of a
  // diagonal G below SINGCHOL= is 0.
  std::vector<double> vc = {0.0};
  RmlCovBlock v{};
  v.type = kCovVC;
  v.dimension = 2;
  v.subjects = 1;
  s_.covBlocks = &v;
  s_.theta = vc.data();
  s_.gDiagonal = 1;
  rmlgi(&s_);
  EXPECT_EQ(g[0], 0.0);
  EXPECT_EQ(s_.gSingular, 1);
  EXPECT_EQ(s_.gPositiveDefinite, 0);
  vc[0] = -0.5;
  rmlgi(&s_);
  EXPECT_EQ(g[1], -2.0);
  EXPECT_EQ(s_.gSingular, 0);
  EXPECT_EQ(s_.gPositiveDefinite, 0);
  RmlCovBlock d{};
  d.type = kCovUN;
  d.dimension = 2;
  d.order = 1;  // UN(1): diagonal
  d.subjects = 1;
  s_.covBlocks = &d;
  std::vector<double> un1 = {0.25, 0.0, 1e-13};
  s_.theta = un1.data();
  rmlgc(&s_);
  EXPECT_EQ(g[0], 0.5);
  EXPECT_EQ(g[1], 0.0);
}

// The sweep with a relative tolerance: the rank and log determinant of the
// swept pivots, a dropped pivot's zero row, and a count of 0.
TEST_F(Rmlvmat, SweepWithRelativeTolerance) {
  // [4 2 2; 2 1 1; 2 1 3]: pivot 1 is aliased with pivot 0.
  std::vector<double> a = {4, 2, 1, 2, 1, 3}, diag(3), work(3);
  std::vector<char> status(3, '1');
  double logdet = -1;
  EXPECT_EQ(rmlswp(a.data(), 0, 3, 3, status.data(), work.data(), diag.data(), 1e-9, &logdet, 1), 2);
  EXPECT_EQ(std::string(status.begin(), status.end()), "101");
  EXPECT_EQ(diag, (std::vector<double>{4, 1, 3}));
  EXPECT_NEAR(logdet, std::log(4.0) + std::log(2.0), 1e-14);
  EXPECT_EQ(a[1], 0.0);
  EXPECT_EQ(a[2], 0.0);
  EXPECT_EQ(a[4], 0.0);
  std::vector<double> b = {0, 0, 5};
  EXPECT_EQ(rmlswp(b.data(), 0, 0, 2, status.data(), work.data(), diag.data(), 1e-9, nullptr, 1), 0);
  EXPECT_EQ(diag[0], 0.0);
  EXPECT_EQ(diag[1], 5.0);
}

// The products with dG/dtheta_k against central differences of the same
// products with G: a non-diagonal G (unstructured block with two copies and
// an AR(1) block) and a diagonal one (two VC blocks).
TEST_F(Rmlvmat, ProductsWithTheDerivativeOfG) {
  for (int diagonal = 0; diagonal <= 1; ++diagonal) {
    SCOPED_TRACE(diagonal ? "diagonal G" : "full G");
    std::vector<double> theta = diagonal ? std::vector<double>{0.9, 0.4} : std::vector<double>{2.0, 0.3, 1.5, 1.2, 0.6};
    RmlCovBlock blocks[2]{};
    blocks[0].type = diagonal ? kCovVC : kCovUN;
    blocks[0].dimension = 2;
    blocks[0].order = kRmlFullOrder;
    blocks[0].subjects = 2;
    blocks[1].type = diagonal ? kCovVC : kCovAR;
    blocks[1].dimension = diagonal ? 1 : 3;
    blocks[1].order = 1;
    blocks[1].ownVariance = 1;
    blocks[1].subjects = 1;
    blocks[1].firstParameter = diagonal ? 1 : 3;
    const int m = diagonal ? 5 : 7, nx = 3;
    std::vector<double> g(m * (m + 1) / 2);
    s_.covBlocks = blocks;
    s_.blockCount = 2;
    s_.theta = theta.data();
    s_.nRandomCols = m;
    s_.gMatrix = g.data();
    s_.gDiagonal = static_cast<uint16_t>(diagonal);
    // Fixed operands: packed symmetric M, A, B; rows X, Y; vectors y, b.
    std::vector<double> M(m * (m + 1) / 2), A(M.size()), B(M.size()), X(nx * m), Y(nx * m), y(m), b(m);
    for (size_t i = 0; i < M.size(); ++i) {
      M[i] = 0.3 + 0.1 * static_cast<double>(i % 7);
      A[i] = 0.2 * std::sin(static_cast<double>(i)) + (i % 3 == 0 ? 1.0 : 0.0);
      B[i] = 0.5 - 0.05 * static_cast<double>(i % 5);
    }
    for (int i = 0; i < nx * m; ++i) {
      X[i] = std::cos(0.7 * i);
      Y[i] = (i % 4) - 1.5;
    }
    for (int i = 0; i < m; ++i) y[i] = 0.5 * i - 1, b[i] = 1.0 / (1 + i);
    auto P = [](const std::vector<double>& v, int i, int j) { return v[i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i]; };
    // All products at the current theta from G itself, as one vector.
    auto products = [&]() {
      rmlg(&s_);
      auto G = [&](int i, int j) { return diagonal ? (i == j ? g[i] : 0.0) : P(g, i, j); };
      std::vector<double> out;
      double tr = 0;
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) tr += P(M, i, j) * G(j, i);
      out.push_back(tr);
      auto xgz = [&](const double* x, auto zAt) {
        double v = 0;
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < m; ++j) v += x[i] * G(i, j) * zAt(j);
        return v;
      };
      for (int r = 0; r < nx; ++r) out.push_back(xgz(&X[r * m], [&](int j) { return y[j]; }));
      for (int i = 0; i < m; ++i) {
        std::vector<double> ai(m);
        for (int l = 0; l < m; ++l) ai[l] = P(A, i, l);
        for (int j = 0; j <= i; ++j) out.push_back(xgz(ai.data(), [&](int l) { return P(A, l, j); }));
        out.push_back(xgz(ai.data(), [&](int l) { return b[l]; }));
      }
      for (int r = 0; r < nx; ++r) {
        for (int c = 0; c <= r; ++c) out.push_back(xgz(&X[r * m], [&](int l) { return X[c * m + l]; }));
        for (int j = 0; j < m; ++j) out.push_back(xgz(&X[r * m], [&](int l) { return P(B, l, j); }));
      }
      double t = 0;
      for (int r = 0; r < nx; ++r) t += xgz(&X[r * m], [&](int l) { return Y[r * m + l]; });
      out.push_back(t);
      return out;
    };
    for (int k = 0; k < static_cast<int>(theta.size()); ++k) {
      SCOPED_TRACE(k);
      // The same products through the derivative routines, in the same order.
      std::vector<double> got;
      got.push_back(rmlgda(&s_, k, m, M.data()));
      std::vector<double> out(nx);
      rmlgdab(&s_, k, m, X.data(), nx, y.data(), out.data());
      got.insert(got.end(), out.begin(), out.end());
      std::vector<double> adga(M.size()), adgb(m);
      rmlgdav(&s_, k, m, A.data(), b.data(), adga.data(), adgb.data());
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j <= i; ++j) got.push_back(adga[i * (i + 1) / 2 + j]);
        got.push_back(adgb[i]);
      }
      std::vector<double> out1(nx * (nx + 1) / 2), out2(nx * m);
      rmlgdaa(&s_, k, m, X.data(), nx, B.data(), out1.data(), out2.data());
      for (int r = 0; r < nx; ++r) {
        for (int c = 0; c <= r; ++c) got.push_back(out1[r * (r + 1) / 2 + c]);
        for (int j = 0; j < m; ++j) got.push_back(out2[r * m + j]);
      }
      got.push_back(rmlgdat(&s_, k, m, X.data(), Y.data(), nx));
      const double e = 1e-6, keep = theta[k];
      theta[k] = keep + e;
      const std::vector<double> up = products();
      theta[k] = keep - e;
      const std::vector<double> down = products();
      theta[k] = keep;
      ASSERT_EQ(got.size(), up.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], (up[i] - down[i]) / (2 * e), 1e-7) << i;
    }
  }
}

}  // namespace
