// Covariance-structure elements: the matrices of the structures that nlme
// has (corAR1, corARMA, corCompSymm, corSymm, corExp, corGaus, corLin,
// corSpher, corCAR1, with varIdent and varPower; tests/reference/
// remla_cov.R) to 1e-12, the closed forms at the guards and edges, and
// every first and second derivative of every structure against central
// differences of the elements.
#include "remla/rmlv.h"

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

#include "tests/remla/data/remla_cov_ref.inc"

// Five points of the plane and a covariate, as in remla_cov.R.
const double kXY[] = {0.3, 1.0, 1.7, 0.4, 2.2, 2.9, 4.1, 1.8, 5.0, 3.3};
const double kX[] = {0.3, 1.7, 2.2, 4.1, 5.0};
const double kMu[] = {0.8, 1.9, 2.6, 3.1, 4.4};

// One block over a state that holds only what the elements read.
struct Blk {
  RmlState s{};
  RmlCovBlock b{};
  std::vector<double> theta, rows, weights, pom, lin;
  double* linPtr = nullptr;
  Blk(int type, int n, int order, int h, std::vector<double> th) : theta(std::move(th)) {
    b.type = type;
    b.dimension = n;
    b.order = order;
    b.ownVariance = static_cast<uint16_t>(h);
    b.effectCount = 1;
    s.sweepTol = 1.110223024625157e-12;
    s.pdTol = 1.110223024625157e-12;
    Bind();
  }
  void Bind() {
    s.theta = theta.data();
    s.covBlocks = &b;
    b.rowData = rows.empty() ? nullptr : rows.data();
    s.weights = weights.empty() ? nullptr : weights.data();
    s.pomMeans = pom.empty() ? nullptr : pom.data();
    linPtr = lin.empty() ? nullptr : lin.data();
    s.ldataMatrices = &linPtr;
  }
  double v(int i, int j) const { return rmlv(&s, &b, i, j, i, j, 0, 0); }
  double d(int k, int i, int j) const { return rmlvd(&s, &b, k, i, j, i, j, 0, 0); }
  double dd(int k, int l, int i, int j) const { return rmlvdd(&s, &b, k, l, i, j, i, j, 0); }
};

void ExpectMatrix(const Blk& c, const double* want, int n, const char* what) {
  SCOPED_TRACE(what);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) EXPECT_NEAR(c.v(i, j), want[i * n + j], 1e-12 * (1 + std::fabs(want[i * n + j]))) << i << "," << j;
}

std::vector<double> Join(const double* a, int n, std::vector<double> b) {
  std::vector<double> out(a, a + n);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The lower-triangle correlations of kSymm by rows: (2,1), (3,1), (3,2), ...
std::vector<double> SymmCorrelations() {
  std::vector<double> out;
  for (int i = 1; i < 5; ++i)
    for (int j = 0; j < i; ++j) out.push_back(kSymm[i * 5 + j]);
  return out;
}

TEST(Rmlv, StructuresEqualNlmeMatrices) {
  const double s2 = 2.5;
  ExpectMatrix(Blk(kCovAR, 5, 1, 1, {s2, 0.6}), kAr1, 5, "AR(1) = corAR1");
  ExpectMatrix(Blk(kCovAR, 5, 1, 1, {s2, -0.45}), kAr1Negative, 5, "AR(1) = corAR1, negative");
  ExpectMatrix(Blk(kCovARMA, 5, 1, 1, {s2, 0.5, kArmaGamma}), kArma, 5, "ARMA(1,1) = corARMA");
  ExpectMatrix(Blk(kCovCS, 5, 1, 1, {s2 * 0.6, s2 * 0.4}), kCompSymm, 5, "CS = corCompSymm");
  ExpectMatrix(Blk(kCovUNR, 5, kRmlFullOrder, 0, Join(std::vector<double>(5, 1.0).data(), 5, SymmCorrelations())),
               kSymm, 5, "UNR = corSymm");
  ExpectMatrix(Blk(kCovUNR, 5, kRmlFullOrder, 0, Join(kVarIdent, 5, SymmCorrelations())), kUnr, 5,
               "UNR = varIdent and corSymm");
  ExpectMatrix(Blk(kCovARH, 5, 1, 0, Join(kVarIdent, 5, {0.6})), kArh, 5, "ARH(1) = varIdent and corAR1");
  ExpectMatrix(Blk(kCovCSH, 5, 1, 0, Join(kVarIdent, 5, {0.4})), kCsh, 5, "CSH = varIdent and corCompSymm");
  struct Sp {
    int kind;
    double range;
    const double* want;
    const char* what;
  } const spatial[] = {{kSpExp, 2.5, kExp, "SP(EXP) = corExp"},
                       {kSpGau, 2.5, kGaus, "SP(GAU) = corGaus"},
                       {kSpLin, 1 / 3.5, kLin, "SP(LIN) = corLin"},
                       {kSpSph, 3.5, kSpher, "SP(SPH) = corSpher"}};
  for (const Sp& sp : spatial) {
    Blk c(kCovSP, 5, sp.kind, 1, {s2, sp.range});
    c.b.coordinates = 2;
    c.rows.assign(kXY, kXY + 10);
    c.Bind();
    ExpectMatrix(c, sp.want, 5, sp.what);
  }
  Blk car(kCovSP, 5, kSpPow, 1, {s2, 0.7});
  car.b.coordinates = 1;
  car.rows.assign(kX, kX + 5);
  car.Bind();
  ExpectMatrix(car, kCar1, 5, "SP(POW) on one coordinate = corCAR1");
  // LOCAL=POM: variance s2 |mu|^theta = varPower with delta = theta / 2.
  Blk pom(kCovPOM, 1, 0, 1, {s2, 1.2});
  pom.pom.assign(kMu, kMu + 5);
  pom.Bind();
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(pom.v(i, i), kVarPower[i], 1e-12 * kVarPower[i]) << i;
}

// Closed forms at the guards and edges of the element formulas.
TEST(Rmlv, GuardsAndEdges) {
  Blk ar(kCovAR, 3, 1, 0, {-0.5});
  EXPECT_EQ(ar.v(1, 0), -0.5);
  EXPECT_DOUBLE_EQ(ar.v(2, 0), 0.25);
  Blk tiny(kCovAR, 3, 1, 1, {2.0, 1e-13});
  EXPECT_EQ(tiny.v(1, 0), 0.0);
  EXPECT_EQ(tiny.d(1, 1, 0), 2.0);  // the rho derivative at lag 1 is sigma2 whatever rho
  EXPECT_EQ(tiny.dd(1, 1, 2, 0), 4.0);  // and the second at lag 2 is 2 sigma2
  // UN@AR(1): |rho|^e, no sign factor; the first factor is 2 x 2, the second 3.
  Blk unar(kCovUNAR, 6, 1, 0, {1.0, 0.2, 2.0, -0.5});
  unar.b.firstDimension = 2;
  unar.b.secondDimension = 3;
  EXPECT_EQ(unar.v(1, 0), 0.5);
  EXPECT_EQ(unar.v(2, 0), 0.25);
  EXPECT_DOUBLE_EQ(unar.v(4, 0), 0.2 * 0.5);
  // SP: identical coordinates give the variance; SPH at the range gives 0;
  // a negative range gives 0 off the diagonal.
  Blk sp(kCovSP, 3, kSpSph, 1, {3.0, 2.0});
  sp.b.coordinates = 1;
  sp.rows = {0.0, 0.0, 2.0};
  sp.Bind();
  EXPECT_EQ(sp.v(1, 0), 3.0);
  EXPECT_EQ(sp.v(2, 0), 0.0);
  sp.theta[1] = -1.0;
  EXPECT_EQ(sp.v(2, 1), 0.0);
  EXPECT_EQ(sp.v(2, 2), 3.0);
  // SP(LIN) and SP(LINL): the slope 0 correlates every pair fully, and a
  // slope below the tolerance is continuous with it (the element and its
  // derivative by the slope, -d sigma2 and -ln(d) sigma2); they were 0
  // there, a jump of the whole covariance.
  for (int kind : {kSpLin, kSpLinl}) {
    SCOPED_TRACE(kind == kSpLin ? "SP(LIN)" : "SP(LINL)");
    Blk lin(kCovSP, 3, kind, 1, {3.0, 0.0});
    lin.b.coordinates = 1;
    lin.rows = {0.0, 2.0, 5.0};
    lin.Bind();
    const double d = kind == kSpLin ? 3.0 : std::log(3.0);
    for (double slope : {0.0, 1e-13, 1e-3}) {
      lin.theta[1] = slope;
      EXPECT_DOUBLE_EQ(lin.v(2, 1), 3.0 * (1 - slope * d)) << slope;
      EXPECT_DOUBLE_EQ(lin.d(1, 2, 1), -3.0 * d) << slope;
      EXPECT_DOUBLE_EQ(lin.d(0, 2, 1), 1 - slope * d) << slope;
    }
  }
  // LOCAL=POM at a zero mean: 1 for power 0, else 0.
  Blk pom(kCovPOM, 1, 0, 0, {0.0});
  pom.pom = {0.0};
  pom.Bind();
  EXPECT_EQ(pom.v(0, 0), 1.0);
  pom.theta[0] = 0.7;
  EXPECT_EQ(pom.v(0, 0), 0.0);
  // LOCAL=EXP and LOCAL=QUAD overflow to DBL_MAX.
  Blk lexp(kCovLocalExp, 1, 0, 0, {709.79});
  lexp.rows = {1.0};
  lexp.Bind();
  EXPECT_EQ(lexp.v(0, 0), DBL_MAX);
  Blk quad(kCovLocalQuad, 1, 0, 0, {2e154});
  quad.rows = {1.0};
  quad.Bind();
  EXPECT_EQ(quad.v(0, 0), DBL_MAX);
  // TOEP(1) and UN(1) are diagonal; TOEP without its own variance has 1 on it.
  EXPECT_EQ(Blk(kCovTOEP, 3, 1, 1, {2.0}).v(1, 0), 0.0);
  EXPECT_EQ(Blk(kCovUN, 3, 1, 0, {1, 2, 3, 4, 5, 6}).v(1, 0), 0.0);
  EXPECT_EQ(Blk(kCovTOEP, 3, kRmlFullOrder, 0, {0.3, 0.1}).v(2, 2), 1.0);
  // FA1 adds theta0 on every diagonal element, FA theta_i on element i.
  Blk fa1(kCovFA, 2, 1, 0, {0.5, 1.0, 2.0});
  fa1.b.faDiagonal = 1;
  EXPECT_EQ(fa1.v(0, 0), 1.5);
  EXPECT_EQ(fa1.v(1, 1), 4.5);
  EXPECT_EQ(fa1.v(1, 0), 2.0);
  Blk fa(kCovFA, 2, 1, 0, {0.5, 0.7, 1.0, 2.0});
  fa.b.faDiagonal = 2;
  EXPECT_EQ(fa.v(1, 1), 4.7);
  // With G absent FA0 of full order reads its parameters as UN.
  Blk fa0(kCovFA, 2, 2, 0, {1.0, 0.3, 2.0});
  fa0.b.faDiagonal = 0;
  fa0.s.gAbsent = 1;
  EXPECT_EQ(fa0.v(1, 0), 0.3);
  EXPECT_EQ(fa0.v(1, 1), 2.0);
  // CS without its own variance: derivative 1 everywhere.
  EXPECT_EQ(Blk(kCovCS, 3, 1, 0, {0.4}).d(0, 1, 1), 1.0);
}

// Every structure: first derivatives against central differences of the
// elements, second derivatives against central differences of the first.
struct Shape {
  const char* what;
  int type, n, order, h;
  std::vector<double> theta;
  int coords = 0, d1 = 0, d2 = 0, fa = 0, effectCount = 1;
  bool gAbsent = false;
};

TEST(Rmlv, DerivativesMatchCentralDifferences) {
  const std::vector<Shape> shapes = {
      {"VC", kCovVC, 1, 1, 1, {1.3}},
      {"CS", kCovCS, 4, 1, 1, {1.3, 0.4}},
      {"CS without variance", kCovCS, 4, 1, 0, {0.4}},
      {"UN", kCovUN, 3, kRmlFullOrder, 0, {2.0, 0.3, 1.5, -0.2, 0.4, 1.1}},
      {"UN(2)", kCovUN, 3, 2, 0, {2.0, 0.3, 1.5, -0.2, 0.4, 1.1}},
      {"AR(1)", kCovAR, 4, 1, 1, {1.7, 0.6}},
      {"AR(1) negative", kCovAR, 4, 1, 0, {-0.45}},
      {"ARH(1)", kCovARH, 4, 1, 0, {1.2, 2.0, 0.8, 1.5, 0.55}},
      {"TOEP(3)", kCovTOEP, 4, 3, 1, {1.4, 0.5, 0.2}},
      {"TOEP", kCovTOEP, 4, kRmlFullOrder, 0, {0.5, 0.2, -0.1}},
      {"SP(POW)", kCovSP, 5, kSpPow, 1, {1.6, 0.7}, 2},
      {"SP(POW) negative", kCovSP, 5, kSpPow, 1, {1.6, -0.7}, 2},
      {"SP(SPH)", kCovSP, 5, kSpSph, 1, {1.6, 3.5}, 2},
      {"SP(EXP)", kCovSP, 5, kSpExp, 1, {1.6, 2.5}, 2},
      {"SP(GAU)", kCovSP, 5, kSpGau, 1, {1.6, 2.5}, 2},
      {"SP(LIN)", kCovSP, 5, kSpLin, 1, {1.6, 0.29}, 2},
      {"SP(LINL)", kCovSP, 5, kSpLinl, 1, {1.6, 0.45}, 2},
      {"SP(POWA)", kCovSP, 5, kSpPowa, 1, {1.6, 0.7, -0.6}, 2},
      {"SP(EXPA)", kCovSP, 5, kSpExpa, 1, {1.6, 0.4, 0.7, 1.3, 0.8}, 2},
      {"LOCAL=ADD", kCovLocalAdd, 1, 0, 0, {0.9}},
      {"LOCAL=EXP", kCovLocalExp, 2, 0, 1, {1.4, 0.3, -0.2}, 0, 0, 0, 0, 2},
      {"LOCAL=EXP without effects", kCovLocalExp, 0, 0, 1, {1.4}},
      {"LOCAL=POM", kCovPOM, 1, 0, 1, {1.4, 1.2}},
      {"LOCAL=QUAD", kCovLocalQuad, 2, 0, 1, {1.4, 0.3, -0.2}, 0, 0, 0, 0, 2},
      {"ARMA(1,1)", kCovARMA, 5, 1, 1, {1.4, 0.6, 0.45}},
      {"ARMA(1,1) without variance", kCovARMA, 5, 1, 0, {-0.6, 0.45}},
      {"FA(2)", kCovFA, 4, 2, 0, {0.5, 0.7, 0.3, 0.9, 1.1, 0.2, 0.8, -0.4, 0.6, 0.3, 0.5}, 0, 0, 0, 4},
      {"FA0(2)", kCovFA, 4, 2, 0, {1.1, 0.2, 0.8, -0.4, 0.6, 0.3, 0.5}, 0, 0, 0, 0},
      {"FA1(2)", kCovFA, 4, 2, 0, {0.5, 1.1, 0.2, 0.8, -0.4, 0.6, 0.3, 0.5}, 0, 0, 0, 1},
      {"FA0(3) with G absent", kCovFA, 3, 3, 0, {2.0, 0.3, 1.5, -0.2, 0.4, 1.1}, 0, 0, 0, 0, 1, true},
      {"LIN(2)", kCovLIN, 3, 2, 0, {1.2, 0.7}},
      {"HF", kCovHF, 4, 1, 0, {1.2, 2.0, 0.8, 1.5, 0.3}},
      {"CSH", kCovCSH, 4, 1, 0, {1.2, 2.0, 0.8, 1.5, 0.35}},
      {"TOEPH", kCovTOEPH, 4, kRmlFullOrder, 0, {1.2, 2.0, 0.8, 1.5, 0.5, 0.3, -0.1}},
      {"TOEPH(2)", kCovTOEPH, 4, 2, 0, {1.2, 2.0, 0.8, 1.5, 0.5}},
      {"ARMAH(1,1)", kCovARMAH, 5, 1, 0, {1.2, 2.0, 0.8, 1.5, 1.1, 0.6, 0.45}},
      {"ANTE(1)", kCovANTE, 4, 1, 0, {1.2, 2.0, 0.8, 1.5, 0.6, -0.4, 0.7}},
      {"UNR", kCovUNR, 3, kRmlFullOrder, 0, {1.2, 2.0, 0.8, 0.3, -0.2, 0.5}},
      {"UNR(2)", kCovUNR, 3, 2, 0, {1.2, 2.0, 0.8, 0.3, -0.2, 0.5}},
      {"UN@AR(1)", kCovUNAR, 6, 1, 0, {1.5, 0.3, 2.0, -0.45}, 0, 2, 3},
      {"UN@AR(1) positive", kCovUNAR, 6, 1, 0, {1.5, 0.3, 2.0, 0.55}, 0, 2, 3},
      {"UN@CS", kCovUNCS, 6, kRmlFullOrder, 0, {1.5, 0.3, 2.0, 0.4}, 0, 2, 3},
      {"UN@UN", kCovUNUN, 6, kRmlFullOrder, 0, {1.5, 0.3, 2.0, 1.1, 0.2, 0.9, -0.1, 0.3, 1.4}, 0, 2, 3},
  };
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.what);
    Blk c(sh.type, sh.n, sh.order, sh.h, sh.theta);
    c.b.coordinates = sh.coords;
    c.b.firstDimension = sh.d1;
    c.b.secondDimension = sh.d2;
    c.b.faDiagonal = sh.fa;
    c.b.effectCount = sh.effectCount;
    c.s.gAbsent = sh.gAbsent;
    const int rowsN = std::max(sh.n, 5);
    if (sh.coords > 0) c.rows.assign(kXY, kXY + 10);
    if (sh.type == kCovLocalAdd || sh.type == kCovLocalExp || sh.type == kCovLocalQuad)
      for (int r = 0; r < rowsN * sh.effectCount; ++r) c.rows.push_back(0.4 + 0.3 * r - 0.05 * r * r);
    if (sh.type == kCovPOM) c.pom.assign(kMu, kMu + 5);
    if (sh.type == kCovLIN)
      c.lin = {1.0, 0.5, 2.0, 0.2, 0.3, 1.5, 0.7, -0.1, 0.4, 1.1, 0.6, 0.0};
    if (sh.type >= kCovLocalAdd && sh.type <= kCovLocalQuad) {
      // LOCALW: the LOCAL elements are divided by the weights.
      c.weights = {1.5, 0.5, 2.0, 1.0, 0.8};
      c.s.weightCount = 1;
      c.s.localWeightKind = 1;
    }
    c.Bind();
    const int npar = static_cast<int>(sh.theta.size());
    const int n = std::max(sh.n, 1);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        for (int k = 0; k < npar; ++k) {
          const double e = 1e-5 * std::max(1.0, std::fabs(c.theta[k]));
          const double keep = c.theta[k];
          c.theta[k] = keep + e;
          const double vp = c.v(i, j);
          std::vector<double> dp(npar);
          for (int l = 0; l < npar; ++l) dp[l] = c.d(l, i, j);
          c.theta[k] = keep - e;
          const double vm = c.v(i, j);
          std::vector<double> dm(npar);
          for (int l = 0; l < npar; ++l) dm[l] = c.d(l, i, j);
          c.theta[k] = keep;
          const double num = (vp - vm) / (2 * e), an = c.d(k, i, j);
          EXPECT_NEAR(an, num, 1e-7 * (std::fabs(num) + 1e-3)) << "d/dtheta" << k << " at " << i << "," << j;
          for (int l = 0; l < npar; ++l) {
            const double num2 = (dp[l] - dm[l]) / (2 * e), an2 = c.dd(l, k, i, j);
            EXPECT_NEAR(an2, num2, 1e-7 * (std::fabs(num2) + 1e-3))
                << "d2/dtheta" << l << "dtheta" << k << " at " << i << "," << j;
          }
        }
  }
}

}  // namespace
