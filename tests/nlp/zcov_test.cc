// The covariance of the estimates at the certified solutions of NIST's
// Misra1a and Thurber problems, for every covariance type; the symmetric
// inverse with singularity tolerances, the generalized inverse and the
// dependency sweep on rank-deficient matrices. Expected standard errors come
// from tests/reference/nlp_cov.R (symbolic derivatives in R) and from the
// certified values; the generalized inverses from closed forms.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nlp/znlp.h"
#include "tests/host/dsfixture.h"
#include "tests/nlp/nlp_harness.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

size_t pk(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + static_cast<size_t>(j); }

// A nonlinear regression model with analytic first and second derivatives.
struct Model {
  std::string name;
  int np;
  double (*value)(const double* b, double x);
  void (*grad)(const double* b, double x, double* g);
  void (*hess)(const double* b, double x, double* h);  // np x np
};

double misra_v(const double* b, double x) { return b[0] * (1 - std::exp(-b[1] * x)); }
void misra_g(const double* b, double x, double* g) {
  const double e = std::exp(-b[1] * x);
  g[0] = 1 - e, g[1] = b[0] * x * e;
}
void misra_h(const double* b, double x, double* h) {
  const double e = std::exp(-b[1] * x);
  h[0] = 0, h[1] = h[2] = x * e, h[3] = -b[0] * x * x * e;
}

double thur_p(const double* b, double x) { return b[0] + b[1] * x + b[2] * x * x + b[3] * x * x * x; }
double thur_q(const double* b, double x) { return 1 + b[4] * x + b[5] * x * x + b[6] * x * x * x; }
double thur_v(const double* b, double x) { return thur_p(b, x) / thur_q(b, x); }
void thur_g(const double* b, double x, double* g) {
  const double P = thur_p(b, x), Q = thur_q(b, x);
  double xp = 1;
  for (int k = 0; k < 4; ++k, xp *= x) g[k] = xp / Q;
  xp = x;
  for (int k = 4; k < 7; ++k, xp *= x) g[k] = -P * xp / (Q * Q);
}
void thur_h(const double* b, double x, double* h) {
  const double P = thur_p(b, x), Q = thur_q(b, x);
  auto pw = [x](int k) { return std::pow(x, k); };
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j) {
      double v = 0;
      if (i < 4 && j >= 4) v = -pw(i) * pw(j - 3) / (Q * Q);
      if (i >= 4 && j < 4) v = -pw(j) * pw(i - 3) / (Q * Q);
      if (i >= 4 && j >= 4) v = 2 * P * pw(i - 3) * pw(j - 3) / (Q * Q * Q);
      h[i * 7 + j] = v;
    }
}

struct Nist {
  std::vector<double> b, sd, x, y;
};

Nist read_nist(const std::string& name, int np) {
  std::ifstream in(QOR_SOURCE_DIR "/tests/data/nist/nonlinear/" + name + ".dat");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  Nist d;
  for (int k = 0; k < np; ++k) {
    std::istringstream s(lines.at(40 + k));
    std::string bn, eq;
    double s1, s2, cert, sd;
    s >> bn >> eq >> s1 >> s2 >> cert >> sd;
    d.b.push_back(cert), d.sd.push_back(sd);
  }
  size_t start = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("Data:", 0) == 0) start = i + 1;
  for (size_t i = start; i < lines.size(); ++i) {
    std::istringstream s(lines[i]);
    double y, x;
    if (s >> y >> x) d.y.push_back(y), d.x.push_back(x);
  }
  return d;
}

// Standard errors of tests/nlp/data/nlp_cov.txt: (name, type) -> values;
// type 0 holds the certified ones.
std::vector<double> reference(const std::string& name, const std::string& want) {
  std::ifstream in(QOR_SOURCE_DIR "/tests/nlp/data/nlp_cov.txt");
  for (std::string l; std::getline(in, l);) {
    std::istringstream s(l);
    std::string nm, kind;
    s >> nm >> kind;
    if (nm != name || kind != want) continue;
    std::vector<double> v;
    for (double e; s >> e;) v.push_back(e);
    return v;
  }
  return {};
}
std::vector<double> reference(const std::string& name, int type) {
  return reference(name, type == 0 ? std::string("certified") : std::to_string(type));
}

// The caller's side: residuals, and the crossproduct (plain or alternative)
// and Hessian callbacks of the report record, all analytic.
struct Fit {
  Model model;
  Nist data;
  Harness* h = nullptr;

  Objective objective() {
    Objective o;
    o.n = model.np;
    o.m = static_cast<int>(data.y.size());
    o.resid = [this](const double* b, double* r) {
      for (size_t i = 0; i < data.y.size(); ++i) r[i] = model.value(b, data.x[i]) - data.y[i];
      return true;
    };
    o.gradient = [](const double*, double*) {};
    return o;
  }
  static Fit* of(NlpProblem* p) { return static_cast<Fit*>(static_cast<Harness*>(p->user)->tag); }
  static int crpj(NlpProblem* p) {
    Fit* f = of(p);
    const int n = p->n;
    std::vector<double> g(n);
    for (int k = 0; k < p->nn; ++k) p->hess[k] = 0;
    for (size_t i = 0; i < f->data.y.size(); ++i) {
      f->model.grad(p->x, f->data.x[i], g.data());
      const double r = f->model.value(p->x, f->data.x[i]) - f->data.y[i];
      const double w = p->altcrp != 0 ? r * r : 1.0;
      for (int a = 0; a < n; ++a)
        for (int b = 0; b <= a; ++b) p->hess[pk(a, b)] += w * g[a] * g[b];
    }
    return 0;
  }
  static int hess(NlpProblem* p) {
    Fit* f = of(p);
    const int n = p->n;
    std::vector<double> g(n), hm(n * n);
    for (int k = 0; k < p->nn; ++k) p->hess[k] = 0;
    for (size_t i = 0; i < f->data.y.size(); ++i) {
      f->model.grad(p->x, f->data.x[i], g.data());
      f->model.hess(p->x, f->data.x[i], hm.data());
      const double r = f->model.value(p->x, f->data.x[i]) - f->data.y[i];
      for (int a = 0; a < n; ++a)
        for (int b = 0; b <= a; ++b) p->hess[pk(a, b)] += g[a] * g[b] + r * hm[a * n + b];
    }
    return 0;
  }
};

struct CovCase {
  Model model;
  int type;
};
void PrintTo(const CovCase& c, std::ostream* os) { *os << c.model.name << " type " << c.type; }

class CovTest : public qor::test::DataSetTest, public ::testing::WithParamInterface<CovCase> {
 protected:
  // Sets up the problem at the certified solution with the report record's
  // requests, runs the after-run covariance hook and returns the SEs.
  std::vector<double> run(Fit& fit, int type, bool fdcross = false, int ginvmax = 60,
                          std::vector<double>* cov = nullptr) {
    Harness h(fit.objective());
    h.tag = &fit;
    fit.h = &h;
    NlpProblem* p = h.p();
    NlpReportSpec* r = h.r();
    h.set_x(fit.data.b);
    EXPECT_TRUE(h.evaluate());
    nobs_ = static_cast<double>(fit.data.y.size());
    r->nobsp = &nobs_;
    std::memcpy(r->vardef, "DF      ", 8);
    r->covtype = type;
    r->covreq = 1;
    r->reqcrpj = 1;
    r->reqhess = 1;
    r->sigsq = qor_missing_value('.');
    r->covsc = qor_missing_value('.');
    r->covnparm = qor_missing_value('.');
    r->covtol4 = qor_missing_value('.');
    r->covtol3 = 1e-14;
    r->ginvmax = ginvmax;
    r->crpjfn2 = fdcross ? &znlpfc2 : &Fit::crpj;
    r->hessfn2 = &Fit::hess;
    if (fdcross) {
      // Per-parameter intervals suit the differences to b2's scale (5e-4).
      p->fdint = 1;
      EXPECT_EQ(znlpfdh(p, 1), 0);
    }
    znlpcma(p, 1);
    divisor_ = r->covdiv;
    if (cov != nullptr) {
      // The covariance block: directory word 11, a 40-byte header, the matrix.
      int32_t dir[20];
      xcpoint(r->utilfile, 0);
      xcread(r->utilfile, dir, sizeof dir);
      cov->assign(static_cast<size_t>(p->nn), 0.0);
      if (dir[11] >= 0) {
        xcpoint(r->utilfile, dir[11] + 40);
        xcread(r->utilfile, cov->data(), static_cast<int>(8 * cov->size()));
      } else {
        cov->clear();
      }
    }
    return std::vector<double>(p->stderr_, p->stderr_ + p->n);
  }
  double nobs_ = 0, divisor_ = 0;
};

TEST_P(CovTest, StandardErrorsMatchTheReference) {
  const CovCase& c = GetParam();
  Fit fit{c.model, read_nist(c.model.name, c.model.np)};
  ASSERT_EQ(static_cast<int>(fit.data.b.size()), c.model.np);
  const auto se = run(fit, c.type);
  const auto want = reference(c.model.name, c.type);
  ASSERT_EQ(want.size(), se.size());
  for (size_t j = 0; j < se.size(); ++j) EXPECT_NEAR(se[j] / want[j], 1.0, 1e-6) << "b" << j + 1;
  EXPECT_EQ(divisor_, fit.data.y.size() - c.model.np);
  if (c.type == 3) {
    // The crossproduct Jacobian type is the certified standard error.
    for (size_t j = 0; j < se.size(); ++j) EXPECT_NEAR(se[j] / fit.data.sd[j], 1.0, 1e-6);
  }
}

std::vector<CovCase> cov_cases() {
  std::vector<CovCase> v;
  for (const Model& m : {Model{"Misra1a", 2, misra_v, misra_g, misra_h},
                         Model{"Thurber", 7, thur_v, thur_g, thur_h}})
    for (int t = 1; t <= 6; ++t) v.push_back({m, t});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Nist, CovTest, ::testing::ValuesIn(cov_cases()), [](const auto& info) {
  return info.param.model.name + "_type" + std::to_string(info.param.type);
});

TEST_F(CovTest, DifferencedCrossproductGivesTheCertifiedErrors) {
  Fit fit{Model{"Misra1a", 2, misra_v, misra_g, misra_h}, read_nist("Misra1a", 2)};
  const auto se = run(fit, 3, true);
  for (size_t j = 0; j < se.size(); ++j) EXPECT_NEAR(se[j] / fit.data.sd[j], 1.0, 1e-6);
}

// y = b1 x + b2 x + b3: two equal Jacobian columns, a Hessian of rank 2.
double rd_v(const double* b, double x) { return (b[0] + b[1]) * x + b[2]; }
void rd_g(const double*, double x, double* g) { g[0] = x, g[1] = x, g[2] = 1; }
void rd_h(const double*, double, double* h) {
  for (int k = 0; k < 9; ++k) h[k] = 0;
}

TEST_F(CovTest, RankDeficientHessianGivesTheGeneralizedInverses) {
  Fit fit{Model{"RankDeficient", 3, rd_v, rd_g, rd_h}, Nist{}};
  fit.data.b = reference("RankDeficient", "b");
  fit.data.x = {1, 2, 3, 4, 5, 6};
  fit.data.y = {3.1, 4.9, 7.2, 8.8, 11.1, 13.0};
  fit.data.sd.assign(3, 0.0);
  std::vector<double> cov;
  // n <= GINVMAX: the eigenvalue generalized inverse (Moore-Penrose here).
  run(fit, 2, false, 60, &cov);
  const auto ginv = reference("RankDeficient", "ginv");
  ASSERT_EQ(cov.size(), ginv.size());
  for (size_t k = 0; k < cov.size(); ++k) EXPECT_NEAR(cov[k], ginv[k], 1e-12 + 1e-9 * std::fabs(ginv[k])) << k;
  // Above GINVMAX: the dependency sweep; b2 follows b1 and is zeroed.
  run(fit, 2, false, 0, &cov);
  const auto sweep = reference("RankDeficient", "sweep");
  ASSERT_EQ(cov.size(), sweep.size());
  for (size_t k = 0; k < cov.size(); ++k) EXPECT_NEAR(cov[k], sweep[k], 1e-12 + 1e-9 * std::fabs(sweep[k])) << k;
}

// ---- inverses of singular matrices ------------------------------------------

class InverseTest : public qor::test::DataSetTest {};

// An orthogonal 4 x 4 matrix: I - 2 v v' / v'v for v = (1, 2, 3, 4).
std::vector<double> householder() {
  const double v[4] = {1, 2, 3, 4}, vv = 30;
  std::vector<double> q(16);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) q[i * 4 + j] = (i == j ? 1.0 : 0.0) - 2 * v[i] * v[j] / vv;
  return q;
}

// Packed V diag(w) V'.
std::vector<double> spectral(const std::vector<double>& w) {
  const auto q = householder();
  std::vector<double> a(10);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int l = 0; l < 4; ++l) s += q[i * 4 + l] * w[l] * q[j * 4 + l];
      a[pk(i, j)] = s;
    }
  return a;
}

TEST_F(InverseTest, EigenGeneralizedInverseZeroesTheSmallestEigenvalues) {
  // Eigenvalues 5, 3, 1e-12, -1e-13: two near-zero pivots give rank 2.
  auto a = spectral({5, 3, 1e-12, -1e-13});
  const auto want = spectral({1.0 / 5, 1.0 / 3, 0, 0});
  std::vector<double> d(4), z(16), e(4);
  EXPECT_EQ(zcovgiv(0, 0, 4, 2, qor_missing_value('.'), a.data(), d.data(), z.data(), e.data(), nullptr), 2);
  for (int k = 0; k < 10; ++k) EXPECT_NEAR(a[k], want[k], 1e-12);
  // A tolerance replaces the pivot count.
  a = spectral({5, 3, 1e-12, -1e-13});
  EXPECT_EQ(zcovgiv(0, 0, 4, 0, 1e-10, a.data(), d.data(), z.data(), e.data(), nullptr), 2);
  for (int k = 0; k < 10; ++k) EXPECT_NEAR(a[k], want[k], 1e-12);
  // No near-zero pivot and no zero eigenvalue: the ordinary inverse.
  a = spectral({5, 3, 2, 0.5});
  const auto inv = spectral({0.2, 1.0 / 3, 0.5, 2});
  EXPECT_EQ(zcovgiv(0, 0, 4, 0, qor_missing_value('.'), a.data(), d.data(), z.data(), e.data(), nullptr), 0);
  for (int k = 0; k < 10; ++k) EXPECT_NEAR(a[k], inv[k], 1e-12);
}

TEST_F(InverseTest, InverseCountsPivotsAndKeepsTheDeterminant) {
  // diag(4, 9) scaled: determinant 36 = 3.6e1, two positive pivots.
  double a[] = {4, 2, 9};  // [[4, 2], [2, 9]]: det 32
  double sd[2], t[2];
  int ipvt[2];
  DetInfo det{};
  EXPECT_EQ(zcovinv(0, 0, 2, 0, 0, 1e-12, a, &det, sd, t, ipvt), 1);
  EXPECT_NEAR(det.mantissa * std::pow(10.0, det.exponent), 32.0, 1e-9);
  EXPECT_EQ(det.positive, 2.0);
  EXPECT_NEAR(a[0], 9.0 / 32, 1e-15);
  EXPECT_NEAR(a[1], -2.0 / 32, 1e-15);
  EXPECT_NEAR(a[2], 4.0 / 32, 1e-15);
  // A diagonal with a zero element: singular whatever the tolerances.
  double dg[] = {2, 0, -4};
  EXPECT_EQ(zcovinv(0, 2, 3, 0, 1e-6, 0, dg, &det, sd, t, ipvt), -1);
  EXPECT_EQ(det.negligible, 1.0);
  EXPECT_EQ(det.mantissa, 0.0);
  EXPECT_EQ(dg[0], 2.0);
  // A small element is judged against itself (the diagonal scaled to 1),
  // not against the largest: a parameter in small units is no singularity.
  double small[] = {2, 1e-9, -4};
  EXPECT_EQ(zcovinv(0, 2, 3, 1e-6, 1e-6, 0, small, &det, sd, t, ipvt), 0);
  EXPECT_EQ(det.negligible, 0.0);
  EXPECT_NEAR(small[1], 1e9, 1e-3);
}

TEST_F(InverseTest, PivotTestsDoNotDependOnTheRowsUnits) {
  // A = [[4, 2, 1], [2, 9, 3], [1, 3, v]], regular for v = 2 and singular
  // but for 1e-13 of its last diagonal for v = (1 + 1e-13) b' B^-1 b (B the
  // leading 2 x 2 block, b = (1, 3)), and the same matrix with its rows and
  // columns in other units, D A D for D = diag(1, 1e-6, 1e6): the absolute
  // (tol1) and the largest-diagonal (tol2) tolerances apply to the matrix
  // scaled to a unit diagonal, so that both give the same pivot counts and
  // the inverse D^-1 A^-1 D^-1.
  const double dscale[3] = {1.0, 1e-6, 1e6};
  const double base[6] = {4, 2, 9, 1, 3, 0};
  // B^-1 = [[9, -2], [-2, 4]] / 32.
  const double vsing = (1 * (9 * 1 - 2 * 3) + 3 * (-2 * 1 + 4 * 3)) / 32.0;
  struct Case {
    double v, tol1, tol2, tol3;
    double negligible;
  } cases[] = {{2.0, 1e-12, 0, 1e-8, 0}, {2.0, 0, 1e-12, 1e-8, 0}, {vsing * (1 + 1e-13), 1e-12, 0, 0, 1},
               {vsing * (1 + 1e-13), 0, 1e-10, 0, 1}, {vsing * (1 + 1e-13), 0, 0, 1e-8, 1}};
  for (const Case& c : cases) {
    double inv[2][6];
    double count[2];
    for (int u = 0; u < 2; ++u) {
      double a[6];
      std::copy(base, base + 6, a);
      a[5] = c.v;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j) a[pk(i, j)] *= u == 0 ? 1.0 : dscale[i] * dscale[j];
      double sd[3], t[3];
      int ipvt[3];
      DetInfo det{};
      EXPECT_GE(zcovinv(0, 0, 3, c.tol1, c.tol2, c.tol3, a, &det, sd, t, ipvt), 0);
      count[u] = det.negligible;
      for (int k = 0; k < 6; ++k) inv[u][k] = a[k];
    }
    EXPECT_EQ(count[0], c.negligible) << c.v << " " << c.tol1 << " " << c.tol2;
    EXPECT_EQ(count[1], count[0]) << c.v << " " << c.tol1 << " " << c.tol2;
    if (c.negligible != 0) continue;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j <= i; ++j) {
        EXPECT_NEAR(inv[1][pk(i, j)] * dscale[i] * dscale[j], inv[0][pk(i, j)],
                    1e-9 * std::fabs(inv[0][pk(i, j)]) + 1e-12)
            << i << " " << j;
      }
    }
  }
}

TEST_F(InverseTest, DependencySweepFindsTheRepeatedColumn) {
  // Columns 1 and 2 are equal; the rest is [[4, 2], [2, 3]].
  double a[] = {4, 2, 3, 2, 3, 3};
  double ref[3], sd[3], t[3];
  char status[3];
  EXPECT_EQ(zcovlid(0, 0, 3, 0, 0, 1e-10, nullptr, nullptr, a, ref, sd, t, status, nullptr), 1);
  // One of the equal columns is dependent: zero row and column; the other
  // two hold the inverse of their block, a generalized inverse of A.
  const int dep = status[1] == '0' ? 1 : 2, ind = 3 - dep;
  EXPECT_EQ(status[0], '1');
  EXPECT_EQ(status[ind], '1');
  EXPECT_EQ(a[pk(dep, dep)], 0.0);
  EXPECT_EQ(a[pk(dep, 0)], 0.0);
  EXPECT_EQ(a[dep == 2 ? pk(2, 1) : pk(2, 1)], 0.0);
  EXPECT_NEAR(a[pk(0, 0)], 3.0 / 8, 1e-14);
  EXPECT_NEAR(a[pk(ind, ind)], 4.0 / 8, 1e-14);
  EXPECT_NEAR(std::fabs(a[pk(ind, 0)]), 2.0 / 8, 1e-14);
}

}  // namespace
