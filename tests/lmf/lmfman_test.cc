// Multivariate criteria, their F approximations, the generalized eigenproblem,
// canonical analysis, partial correlations and the M= transformation, on the
// one-way MANOVA of R's iris data (error and hypothesis SSCP of the four
// measurements on Species). Expected values: tests/reference/lmfman.R
// (summary.manova for Wilks, Pillai and Roy; McKeon's Hotelling-Lawley F
// written out in R; MASS::lda for the canonical coefficients).
#include <cmath>
#include <vector>

#include "frame/missing.h"
#include "lmf/lmfmv.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::Close;

// E packed
const double kE[] = {38.956200000000003, 13.630000000000015, 16.961999999999986, 24.624600000000001, 8.1207999999999885, 27.222600000000018, 5.6449999999999987, 4.8083999999999971, 6.2718000000000043, 6.1566000000000027};
// H packed
const double kH[] = {63.212133333333362, -19.952666666666698, 11.344933333333366, 165.24839999999992, -57.239600000000138, 437.1027999999996, 71.279333333333099, -22.932666666666606, 186.77399999999938, 80.413333333333483};
// Wilks value F numDF denDF p
const double kWilks[] = {0.023438630650878204, 199.14534354008487, 8, 288, 1.3650058325892687e-112};
// Pillai value F numDF denDF p
const double kPillai[] = {1.1918988250414762, 53.466488784614242, 8, 290, 9.7421627194210073e-53};
// Roy value F numDF denDF p
const double kRoy[] = {32.191929198277904, 1166.9574334375741, 4, 145, 3.7872976496361314e-109};
// HL value F numDF denDF p (McKeon)
const double kHL[] = {32.477320240900973, 582.19701811058928, 8, 203.40239043824732, 1.0774199831270141e-135};
// roots theta
const double kTheta[] = {0.96987219411001013, 0.22202663093147948, 7.4867348656024742e-14, -1.889634682010019e-16};
// canonical correlations
const double kCanCorr[] = {0.98482089443208409, 0.47119701923025731};
// LR test 1: ratio F numDF denDF p
const double kLR1[] = {0.023438630650877833, 199.14534354008671, 8, 288, 1.3650058325877227e-112};
// LR test 2: ratio F numDF denDF p
const double kLR2[] = {0.77797336906852055, 13.793900393450365, 3, 145, 5.7944649194571824e-08};
// lda scaling, column 1 then 2
const double kLda[] = {0.82937764226600619, 1.534473067700012, -2.2012116555617731, -2.8104603088431039, -0.024102148876952112, -2.1645212346584399, 0.93192121002937167, -2.8391878529827346};
// total structure (corr of variables with LD1, LD2)
const double kTotalStruct[] = {-0.79188775686627766, 0.53075897831909635, -0.98495127358136791, -0.97281204953941536, -0.21759312257175517, -0.7579893080531549, -0.04603708979824004, -0.2229023593011768};
// within structure
const double kWithinStruct[] = {-0.22259594152431272, 0.11901151488477579, -0.70606538108512329, -0.63317792616202306, -0.31081172307619453, -0.86368092237643368, -0.16770138428282544, -0.73724205878038762};
// between structure
const double kBetweenStruct[] = {-0.99146825490432666, 0.82565770981683029, -0.99975003227715042, -0.99404422020021876, -0.13034837750030284, -0.56417138018513813, -0.022357838934811202, -0.10897746687521261};
// standardized coefficients
const double kStdCoef[] = {0.68677953286262095, 0.66882507535382285, -3.8857950465933433, -2.1422387145181432, -0.019958173096483733, -0.94344182921716935, 1.645118865601874, -2.1641359307980905};
// partial correlations packed
const double kPartialR[] = {1, 0.53023578325192278, 1, 0.75616416182673329, 0.37791617855269166, 1, 0.36450642164860497, 0.47053462813476604, 0.48445889121523117, 1};
// their p-values packed
const double kPartialP[] = {0, 4.1873398341730821e-12, 0, 1.1210016283423286e-28, 2.1864216613991529e-06, 0, 5.2508807287142431e-06, 1.594000920305125e-09, 4.4092351290372524e-10, 0};
// M E M' packed
const double kMEM[] = {28.658199999999958, -19.835799999999985, 27.943000000000026};
// M= Wilks
const double kMWilks[] = {0.042006557661252414, 283.17572200040377, 4, 292, 3.7206414027971634e-99};
// M= Pillai
const double kMPillai[] = {0.96076100730647385, 67.949657906889769, 4, 294, 1.1501884203353006e-40};
// M= Roy
const double kMRoy[] = {22.737025119875739, 1671.1713463108667, 2, 147, 8.0568954856409124e-102};

constexpr int kP = 4;
constexpr double kErrorDF = 147;
constexpr int kHypDF = 2;

bool same_missing(double a, char c) {
  const double m = qor_missing_value(c);
  return std::memcmp(&a, &m, sizeof a) == 0;
}

class lmfman_test : public qor::test::HostTest {
 protected:
  // Roots and vectors (v'Ev = 1) of H against H + E, as the test of one
  // hypothesis forms them.
  int solve(const double* h, const double* e, int p) {
    const size_t n = static_cast<size_t>(p * (p + 1) / 2);
    hh_.assign(h, h + n);
    t_.resize(n);
    for (size_t i = 0; i < n; ++i) t_[i] = h[i] + e[i];
    roots_.assign(static_cast<size_t>(p), 0);
    vectors_.assign(static_cast<size_t>(p * p), 0);
    work_.assign(static_cast<size_t>(9 * p), 0);
    const int r = zcanht(p, hh_.data(), t_.data(), roots_.data(), p, vectors_.data(), work_.data(), 1e-8);
    for (int i = 0; i < p; ++i) {
      if (roots_[static_cast<size_t>(i)] < 0) roots_[static_cast<size_t>(i)] = 0;
      const double s = std::sqrt(1 / (1 - roots_[static_cast<size_t>(i)]));
      for (int j = 0; j < p; ++j) vectors_[static_cast<size_t>(i * p + j)] *= s;
    }
    return r;
  }
  std::vector<double> hh_, t_, roots_, vectors_, work_;
};

// Value, F, numDF, denDF and p of block c of the criteria against R.
void expect_block(const double* out, int c, const double* want) {
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(Close(out[8 * c + 3 + k], want[k], 1e-9, 1e-300));
  }
}

TEST_F(lmfman_test, CriteriaOfIrisMatchR) {
  ASSERT_EQ(solve(kH, kE, kP), 0);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Close(roots_[static_cast<size_t>(i)], kTheta[i], 1e-11));
  EXPECT_NEAR(roots_[2], 0, 1e-12);
  double out[32];
  ASSERT_EQ(zmulcom(roots_.data(), kP, kErrorDF, kHypDF, 0, out), 0);
  EXPECT_EQ(out[0], 2);    // S
  EXPECT_EQ(out[1], 0.5);  // M = (|2 - 4| - 1) / 2
  EXPECT_EQ(out[2], 71);   // N = (147 - 4 - 1) / 2
  SCOPED_TRACE("Wilks");
  expect_block(out, 0, kWilks);
  SCOPED_TRACE("Pillai");
  expect_block(out, 1, kPillai);
  SCOPED_TRACE("Hotelling-Lawley");
  expect_block(out, 2, kHL);
  SCOPED_TRACE("Roy");
  expect_block(out, 3, kRoy);
}

// Too few error degrees of freedom: no criteria.
TEST_F(lmfman_test, FewerErrorDFThanVariablesGivesNoCriteria) {
  const double roots[] = {0.5, 0.2, 0.1};
  double out[32];
  EXPECT_EQ(zmulcom(roots, 3, 2, 2, 0, out), 1);
  EXPECT_EQ(zmulcom(roots, 3, 2, 2, 1, out), 0);  // p' = 2 now fits
}

// With one hypothesis degree of freedom all four F values agree (Roy's by
// the Hotelling-Lawley form); a root of 1 makes Wilks 0 with an infinite F,
// and Hotelling-Lawley and Roy missing with p-value 0.
TEST_F(lmfman_test, DegenerateCriteria) {
  const double one[] = {0.4, 0, 0};
  double out[32];
  ASSERT_EQ(zmulcom(one, 3, 20, 1, 0, out), 0);
  EXPECT_EQ(out[0], 1);
  for (int c = 1; c < 4; ++c) EXPECT_TRUE(Close(out[8 * c + 4], out[4], 1e-12)) << c;
  EXPECT_TRUE(Close(out[4], (0.4 / 0.6) * 18 / 3, 1e-12));  // (1/lambda - 1)(v - p + 1)/p

  const double unit[] = {1, 0.3};
  ASSERT_EQ(zmulcom(unit, 2, 20, 3, 0, out), 0);
  EXPECT_EQ(out[3], 0);
  EXPECT_TRUE(same_missing(out[4], 'I'));
  EXPECT_EQ(out[7], 0);
  for (int c = 2; c < 4; ++c) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(same_missing(out[8 * c + 3], '.'));
    EXPECT_TRUE(same_missing(out[8 * c + 4], '.'));
    EXPECT_EQ(out[8 * c + 7], 0);
  }
  EXPECT_TRUE(Close(out[8 + 3], 1.3, 1e-15));
  EXPECT_FALSE(qor_is_missing(out[8 + 4]));  // Pillai stays finite
  // p' = 2, q = 3: T = 2, Wilks' F uses the square root of lambda.
  const double two[] = {0.5, 0.2};
  ASSERT_EQ(zmulcom(two, 2, 20, 3, 0, out), 0);
  const double y = std::sqrt(0.5 * 0.8), ddf = (24 - 4) * 2 - 3 + 1;
  EXPECT_TRUE(Close(out[4], (1 / y - 1) * ddf / 6, 1e-12));
  EXPECT_EQ(out[6], ddf);
}

TEST_F(lmfman_test, GeneralizedEigenproblem) {
  // T = I and H diagonal: roots are the diagonal, vectors unit vectors.
  double h[] = {2, 0, 5, 0, 0, 3};
  double t[] = {1, 0, 1, 0, 0, 1};
  double roots[3], v[9], work[27];
  ASSERT_EQ(zcanht(3, h, t, roots, 3, v, work, 1e-8), 0);
  const double want[] = {5, 3, 2};
  const int unit[] = {1, 2, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(roots[i], want[i], 1e-12);
    EXPECT_NEAR(std::fabs(v[3 * i + unit[i]]), 1, 1e-12);
  }
  // A response that copies another: one singular pivot, one root 0.
  double h2[] = {1, 1, 1, 0.5, 0.5, 2};
  double t2[] = {2, 2, 2, 1, 1, 4};
  ASSERT_EQ(zcanht(3, h2, t2, roots, 3, v, work, 1e-8), 1);
  EXPECT_NEAR(roots[2], 0, 1e-12);
  // n = 1 with T = 0: theta 0, one singular pivot.
  double h1[] = {3}, t1[] = {0};
  EXPECT_EQ(zcanht(1, h1, t1, roots, 1, v, work, 1e-8), 1);
  EXPECT_EQ(roots[0], 0);
}

TEST_F(lmfman_test, CanonicalAnalysisOfIrisMatchesR) {
  ASSERT_EQ(solve(kH, kE, kP), 0);
  CanonicalRecord rec[kP];
  ASSERT_EQ(zcancom(roots_.data(), kP, kErrorDF, kHypDF, 0, rec), 2);
  const double* lr[] = {kLR1, kLR2};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Close(rec[i].canCorr, kCanCorr[i], 1e-10));
    EXPECT_TRUE(Close(rec[i].likelihoodRatio, lr[i][0], 1e-10));
    EXPECT_TRUE(Close(rec[i].fValue, lr[i][1], 1e-9));
    EXPECT_EQ(rec[i].numDF, lr[i][2]);
    EXPECT_TRUE(Close(rec[i].denDF, lr[i][3], 1e-12));
    EXPECT_TRUE(Close(rec[i].probF, lr[i][4], 1e-7, 1e-300));
    EXPECT_TRUE(Close(rec[i].eigenvalue, kTheta[i] / (1 - kTheta[i]), 1e-9));
    EXPECT_TRUE(Close(rec[i].stdErr, (1 - kTheta[i]) / std::sqrt(kErrorDF + kHypDF), 1e-9));
  }
  EXPECT_TRUE(Close(rec[1].cumulative, 1, 1e-15));
  EXPECT_TRUE(same_missing(rec[1].difference, '_'));
  // Raw coefficients sqrt(v) times the vectors: MASS::lda's scaling up to sign.
  for (int i = 0; i < 2; ++i) {
    const double* v = vectors_.data() + i * kP;
    const double sign = v[0] * kLda[i * kP] < 0 ? -1 : 1;
    for (int j = 0; j < kP; ++j) EXPECT_TRUE(Close(sign * std::sqrt(kErrorDF) * v[j], kLda[i * kP + j], 1e-8)) << i << j;
  }
  // Structures under the total covariance, H and E.
  std::vector<double> total(10);
  for (size_t i = 0; i < 10; ++i) total[i] = (kH[i] + kE[i]) / 149;
  const struct {
    const char* name;
    std::vector<double> s;
    const double* want;
  } cases[] = {{"total", total, kTotalStruct},
               {"between", std::vector<double>(kH, kH + 10), kBetweenStruct},
               {"within", std::vector<double>(kE, kE + 10), kWithinStruct}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double out[8];
    EXPECT_EQ(struc(c.s.data(), vectors_.data(), kP, 2, out), 0);
    for (int i = 0; i < 2; ++i) {
      const double sign = vectors_[static_cast<size_t>(i * kP)] * kLda[i * kP] < 0 ? -1 : 1;
      for (int j = 0; j < kP; ++j) EXPECT_TRUE(Close(sign * out[i * kP + j], c.want[i * kP + j], 1e-8)) << i << j;
    }
  }
}

TEST_F(lmfman_test, CanonicalEdgeCases) {
  CanonicalRecord rec[3];
  // Two roots closer than 0.02: both adjusted correlations missing.
  const double close[] = {0.50, 0.49, 0.1};
  ASSERT_EQ(zcancom(close, 3, 30, 3, 0, rec), 3);
  EXPECT_TRUE(qor_is_missing(rec[0].adjCanCorr));
  EXPECT_TRUE(qor_is_missing(rec[1].adjCanCorr));
  // A root of 1: eigenvalue .I, proportion missing, the previous difference missing.
  const double unit[] = {0.9, 1.0, 0.2};
  ASSERT_EQ(zcancom(unit, 3, 30, 3, 0, rec), 3);
  EXPECT_TRUE(same_missing(rec[1].eigenvalue, 'I'));
  EXPECT_TRUE(same_missing(rec[1].proportion, '.'));
  EXPECT_TRUE(same_missing(rec[0].difference, '.'));
  // A zero-variance response: its structure entries are missing, flag set.
  const double s[] = {2, 0, 0, 0.5, 0, 1};
  const double v[] = {1, 0, 0};
  double out[3];
  EXPECT_EQ(struc(s, v, 3, 1, out), 1);
  EXPECT_TRUE(qor_is_missing(out[1]));
  EXPECT_NEAR(out[0], 1, 1e-15);
}

TEST_F(lmfman_test, PartialCorrelationsOfIrisMatchR) {
  double r[10], pv[10], sd[4];
  mv_partial_corr(kE, kP, kErrorDF, r, pv, sd);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < i; ++j) {
      const int k = i * (i + 1) / 2 + j;
      EXPECT_TRUE(Close(r[k], kPartialR[k], 1e-12)) << k;
      EXPECT_TRUE(Close(pv[k], kPartialP[k], 1e-7, 1e-300)) << k;
    }
  EXPECT_TRUE(same_missing(pv[0], '_'));
  // Perfectly correlated errors: p-value 0; zero error variance: missing;
  // one error degree of freedom: every p-value missing.
  const double e[] = {4, 2, 1, 0, 0, 0};
  mv_partial_corr(e, 3, 10, r, pv, sd);
  EXPECT_EQ(pv[1], 0);
  EXPECT_TRUE(same_missing(pv[3], '.'));
  mv_partial_corr(kE, kP, 1, r, pv, sd);
  EXPECT_TRUE(same_missing(pv[1], '.'));
}

// M = (1 -1 0 0, 0 1 -1 0): M E M' and the tests of the transformed responses.
TEST_F(lmfman_test, TransformedResponsesMatchR) {
  const double m[] = {1, -1, 0, 0, 0, 1, -1, 0};
  double e[3], h[3], work[4];
  lmfrmqf(kE, m, 2, kP, e, work);
  lmfrmqf(kH, m, 2, kP, h, work);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Close(e[i], kMEM[i], 1e-12)) << i;
  ASSERT_EQ(solve(h, e, 2), 0);
  double out[32];
  ASSERT_EQ(zmulcom(roots_.data(), 2, kErrorDF, kHypDF, 0, out), 0);
  expect_block(out, 0, kMWilks);
  expect_block(out, 1, kMPillai);
  expect_block(out, 3, kMRoy);
  // A row nearly orthogonal to the data leaves a diagonal of exactly 0.
  const double a[] = {1, 1, 1};  // rank one: (1, 1)
  const double mo[] = {1, -1 + 1e-15};
  double o[1], w2[2];
  lmfrmqf(a, mo, 1, 2, o, w2);
  EXPECT_EQ(o[0], 0);
}

TEST_F(lmfman_test, OrthonormalisedRows) {
  // Two identical rows: the second becomes zero.
  double m[] = {1, 1, 0, 1, 1, 0, 0, 1, 1};
  double work[3];
  zorth(m, 3, 3, work);
  EXPECT_NEAR(m[0], 1 / std::sqrt(2.0), 1e-15);
  for (int j = 3; j < 6; ++j) EXPECT_EQ(m[j], 0);
  double d = 0, n = 0;
  for (int j = 0; j < 3; ++j) {
    d += m[j] * m[6 + j];
    n += m[6 + j] * m[6 + j];
  }
  EXPECT_NEAR(d, 0, 1e-15);
  EXPECT_NEAR(n, 1, 1e-15);
}

TEST_F(lmfman_test, RootDecimals) {
  EXPECT_EQ(mv_fmt(0.5, 12), 8);
  EXPECT_EQ(mv_fmt(12345.6, 12), 4);
  EXPECT_EQ(mv_fmt(1e15, 12), -4);
  EXPECT_EQ(mv_fmt(0, 12), 0);
}

}  // namespace
