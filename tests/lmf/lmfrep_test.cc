// Within-subject transformations, the matrices of within-subject effects,
// their names, and the tests of one within-subject factor: multivariate
// criteria, univariate tests with Greenhouse-Geisser and Huynh-Feldt
// epsilons and Mauchly's criterion. Data: R's carData::OBrienKaiser, pre.1
// to pre.5 by treatment. Expected values: tests/reference/lmfman.R (car's
// Anova of the multivariate linear model, mauchly.test, contr.poly; the
// Huynh-Feldt epsilon and the chi-square written out in R).
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "lmf/lmfmv.h"
#include "lmf/lmfrep.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::Close;

// E packed
const double kE1[] = {39.378571428571433, 39.250000000000007, 44.750000000000007, 28.585714285714289, 31.5, 33.057142857142857, 40.185714285714297, 43.499999999999993, 28.457142857142859, 70.657142857142844, 36.028571428571425, 36.000000000000007, 15.68571428571429, 50.485714285714288, 54.228571428571421};
// polynomial rows
const double kPoly5[] = {-0.63245553203367588, -0.31622776601683777, -3.5108334685767005e-17, 0.31622776601683783, 0.63245553203367588, 0.53452248382484879, -0.2672612419124244, -0.53452248382484868, -0.2672612419124244, 0.53452248382484879, -0.31622776601683777, 0.63245553203367577, 1.7554167342883514e-16, -0.63245553203367599, 0.31622776601683783, 0.11952286093343928, -0.47809144373375756, 0.71713716560063634, -0.47809144373375728, 0.11952286093343928};
// H intercept packed
const double kHInt[] = {225.57323580034418, 248.70180722891564, 274.20180722891564, 312.93235800344229, 345.01807228915658, 434.12358003442336, 270.01910499139416, 297.70481927710841, 374.5910499139415, 323.22237521514637, 244.10395869191044, 269.13253012048187, 338.63958691910494, 292.20103270223751, 264.15697074010319};
// H treatment packed
const double kHTrt[] = {1.0589285714285719, 1.3125000000000004, 1.6875, 0.3517857142857147, 0.56250000000000022, 0.38035714285714306, 2.3142857142857149, 3.0000000000000004, 1.0428571428571436, 5.3428571428571443, 2.158928571428572, 2.8125, 1.0017857142857145, 5.0142857142857142, 4.7089285714285705};
// hour Wilks, Pillai, Roy
const double kHourMv[] = {0.20925195938724653, 9.4473194292696778, 4, 10, 0.0019873798995655723, 0.79074804061275339, 9.4473194292696725, 4, 10, 0.0019873798995655757, 3.7789277717078722, 9.4473194292696796, 4, 10, 0.0019873798995655688};
// treatment:hour Wilks, Pillai, Roy
const double kTrtHourMv[] = {0.85765793061657347, 0.19949765636266603, 8, 20, 0.98760124212163847, 0.14762914709892414, 0.21916785933346922, 8, 22, 0.98370781952392616, 0.094718758117188037, 0.2604765848222671, 4, 11, 0.89719437132253721};
// univariate SS: hour, treatment:hour, error
const double kUniSS[] = {19.804647160068853, 2.714285714285714, 53.78571428571427};
// F and p: hour, treatment:hour
const double kUniF[] = {4.7867805884894192, 0.002306374908133851, 0.32802124833997354, 0.95148825283150718};
// GG epsilon and adjusted p (hour, treatment:hour)
const double kGG[] = {0.5339192478317758, 0.014790025893212102, 0.86753493421478389};
// HF raw, HF p (hour, treatment:hour)
const double kHF[] = {0.74028616038827144, 0.0064399189501001888, 0.91644043111289242};
// Mauchly W, chi-square, df, p (orthonormal)
const double kMauchly[] = {0.12369951820652529, 23.859690461586833, 9, 0.0045287368405304623};

class lmfrep_test : public qor::test::HostTest {};

std::vector<double> factor_rows(int kind, int levels, int levelArg, std::vector<double> values = {}) {
  if (values.empty())
    for (int i = 1; i <= levels; ++i) values.push_back(i);
  std::vector<double> out(static_cast<size_t>(levels * levels));
  const int rows = rep_factor_matrix(kind, levels, levelArg, values.data(), out.data());
  if (rows < 0) return {};
  out.resize(static_cast<size_t>(rows * levels));
  return out;
}

TEST_F(lmfrep_test, EachTransformationGivesItsMatrix) {
  const double r2 = 1 / std::sqrt(2.0), r6 = 1 / std::sqrt(6.0);
  const struct {
    const char* name;
    int kind, levels, levelArg;
    std::vector<double> values, want;
  } cases[] = {
      {"CONTRAST(1)", kRepContrast, 4, 1, {}, {-1, 1, 0, 0, -1, 0, 1, 0, -1, 0, 0, 1}},
      {"CONTRAST", kRepContrast, 4, 0, {}, {1, 0, 0, -1, 0, 1, 0, -1, 0, 0, 1, -1}},
      {"PROFILE", kRepProfile, 3, 0, {}, {1, -1, 0, 0, 1, -1}},
      {"HELMERT", kRepHelmert, 3, 0, {}, {1, -0.5, -0.5, 0, 1, -1}},
      {"MEAN(3)", kRepMean, 3, 3, {}, {1, -0.5, -0.5, -0.5, 1, -0.5}},
      {"MEAN", kRepMean, 3, 0, {}, {1, -0.5, -0.5, -0.5, 1, -0.5}},
      {"IDENTITY", kRepIdentity, 3, 0, {}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"POLYNOMIAL", kRepPolynomial, 3, 0, {}, {-r2, 0, r2, r6, -2 * r6, r6}},
      {"POLYNOMIAL 10 20 30", kRepPolynomial, 3, 0, {10, 20, 30}, {-r2, 0, r2, r6, -2 * r6, r6}},
      // Level values in small units are as distinct (an absolute 0.0001
      // took them for one level).
      {"POLYNOMIAL 1e-6 2e-6 3e-6", kRepPolynomial, 3, 0, {1e-6, 2e-6, 3e-6}, {-r2, 0, r2, r6, -2 * r6, r6}},
      {"POLYNOMIAL(5), contr.poly", kRepPolynomial, 5, 0, {}, std::vector<double>(kPoly5, kPoly5 + 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> got = factor_rows(c.kind, c.levels, c.levelArg, c.values);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-14) << i;
  }
  // Level values closer than 0.0001 of their range stop the statement, in
  // any units.
  EXPECT_TRUE(factor_rows(kRepPolynomial, 3, 0, {1, 2, 2.00005}).empty());
  EXPECT_FALSE(factor_rows(kRepPolynomial, 3, 0, {1, 2, 2.0002}).empty());
  EXPECT_TRUE(factor_rows(kRepPolynomial, 3, 0, {1e-6, 2e-6, 2.00005e-6}).empty());
  EXPECT_TRUE(factor_rows(kRepPolynomial, 2, 0, {5, 5}).empty());
}

TEST_F(lmfrep_test, EffectMatricesAreKroneckerProducts) {
  std::vector<double> fa = factor_rows(kRepContrast, 2, 0);    // (1, -1)
  std::vector<double> fb = factor_rows(kRepProfile, 3, 0);     // (1 -1 0; 0 1 -1)
  RepeatedFactor f[2] = {{"A", 1, fa.data(), kRepContrast, 0, 2, 1, 1}, {"B", 1, fb.data(), kRepProfile, 0, 3, 2, 2}};
  std::vector<double> m(36), work(36);
  ASSERT_EQ(rep_form_m(f, 2, 1u, m.data(), work.data()), 1);
  EXPECT_EQ(std::vector<double>(m.begin(), m.begin() + 6), (std::vector<double>{1, 1, 1, -1, -1, -1}));
  ASSERT_EQ(rep_form_m(f, 2, 2u, m.data(), work.data()), 2);
  EXPECT_EQ(std::vector<double>(m.begin(), m.begin() + 12),
            (std::vector<double>{1, -1, 0, 1, -1, 0, 0, 1, -1, 0, 1, -1}));
  ASSERT_EQ(rep_form_m(f, 2, 3u, m.data(), work.data()), 2);
  EXPECT_EQ(std::vector<double>(m.begin(), m.begin() + 12),
            (std::vector<double>{1, -1, 0, -1, 1, 0, 0, 1, -1, 0, -1, 1}));
  // Averaging matrix of B: each row averages the two levels of A.
  ASSERT_EQ(rep_form_avg(f, 2, 2u, m.data(), work.data()), 3);
  EXPECT_EQ(std::vector<double>(m.begin(), m.begin() + 6), (std::vector<double>{0.5, 0, 0, 0.5, 0, 0}));
}

TEST_F(lmfrep_test, EffectAndVariableNames) {
  RepeatedFactor f[2] = {{"time", 4, nullptr, kRepContrast, 2, 4, 3, 1}, {"drug", 4, nullptr, kRepProfile, 0, 3, 2, 4}};
  std::string effect;
  std::vector<std::string> names, prefixes;
  EXPECT_EQ(rep_names(f, 2, 3u, 6, 20, &effect, &names, &prefixes), 13);
  EXPECT_EQ(effect, "time*drug");
  EXPECT_EQ(names, (std::vector<std::string>{"time_1*drug_1", "time_1*drug_2", "time_3*drug_1", "time_3*drug_2",
                                             "time_4*drug_1", "time_4*drug_2"}));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"time_", "drug_"}));
  const struct {
    int16_t kind, levelArg, levels, count;
    std::vector<std::string> want;
  } one[] = {{kRepContrast, 0, 4, 3, {"time_1", "time_2", "time_3"}},
             {kRepContrast, 1, 4, 3, {"time_2", "time_3", "time_4"}},
             {kRepIdentity, 0, 4, 4, {"time_1", "time_2", "time_3", "time_4"}}};
  for (const auto& c : one) {
    RepeatedFactor t = {"time", 4, nullptr, c.kind, c.levelArg, c.levels, c.count, 1};
    rep_names(&t, 1, 1u, c.count, 20, &effect, &names, &prefixes);
    EXPECT_EQ(names, c.want);
  }
  // Two 15-character names under NAMELEN=20 keep 9 characters each.
  RepeatedFactor g[2] = {{"abcdefghijklmno", 15, nullptr, kRepContrast, 0, 2, 1, 1},
                         {"ABCDEFGHIJKLMNO", 15, nullptr, kRepContrast, 0, 2, 1, 2}};
  std::vector<int> renamed;
  rep_names(g, 2, 3u, 1, 20, &effect, &names, &prefixes, &renamed);
  EXPECT_EQ(effect, "abcdefghi*ABCDEFGHI");
  EXPECT_LE(names[0].size(), 20u);
  // Cut, the two prefixes are one variable name (case does not count): the
  // second ends in a number instead.
  EXPECT_EQ(prefixes, (std::vector<std::string>{"abcdefg_", "ABCDEF2_"}));
  EXPECT_EQ(renamed, std::vector<int>{1});
  // Names of 32 characters alike in their first 30, under NAMELEN=70.
  RepeatedFactor h[2] = {{"abcdefghijabcdefghijabcdefghijTa", 32, nullptr, kRepContrast, 0, 2, 1, 1},
                         {"abcdefghijabcdefghijabcdefghijDb", 32, nullptr, kRepContrast, 0, 2, 1, 2}};
  rep_names(h, 2, 3u, 1, 70, &effect, &names, &prefixes, &renamed);
  EXPECT_EQ(names, std::vector<std::string>{"abcdefghijabcdefghijabcdefghij_1*abcdefghijabcdefghijabcdefghi2_1"});
  rep_names(h, 2, 1u, 1, 70, &effect, &names, &prefixes, &renamed);
  EXPECT_EQ(names, std::vector<std::string>{"abcdefghijabcdefghijabcdefghij_1"});
  EXPECT_TRUE(renamed.empty());
}

// The reference level of CONTRAST(n) in the legends: st, nd, rd and th by
// the last digit, th for 11 to 13 of every hundred.
TEST_F(lmfrep_test, OrdinalSuffixOfTheReferenceLevel) {
  const struct {
    int n, message;
  } cases[] = {{1, 200},   {2, 201},   {3, 202},   {4, 203},   {10, 203},  {11, 203},  {12, 203},
               {13, 203},  {21, 200},  {22, 201},  {23, 202},  {101, 200}, {102, 201}, {103, 202},
               {111, 203}, {112, 203}, {113, 203}, {121, 200}, {211, 203}, {1013, 203}, {1001, 200}};
  for (const auto& c : cases) EXPECT_EQ(rep_ordinal_message(c.n), c.message) << c.n;
}

// One within-subject factor of five levels under POLYNOMIAL, between-subject
// treatment: the multivariate tests of hour (the intercept's hypothesis) and
// treatment*hour, the univariate tests with their epsilons, and sphericity.
TEST_F(lmfrep_test, OneFactorTestsMatchR) {
  constexpr int n = 5, p = 4;
  constexpr double nu = 13;
  std::vector<double> poly = factor_rows(kRepPolynomial, n, 0);
  RepeatedFactor hour = {"hour", 4, poly.data(), kRepPolynomial, 0, n, p, 1};
  std::vector<double> m(25), work(25);
  ASSERT_EQ(rep_form_m(&hour, 1, 1u, m.data(), work.data()), p);
  double e[10], orthoE[10], w[5];
  lmfrmqf(kE1, m.data(), p, n, e, w);
  std::vector<double> ortho(m);
  zorth(ortho.data(), p, n, w);
  lmfrmqf(kE1, ortho.data(), p, n, orthoE, w);

  const struct {
    const char* name;
    const double* h;
    int q;
    const double* mv;
  } tests[] = {{"hour", kHInt, 1, kHourMv}, {"treatment*hour", kHTrt, 2, kTrtHourMv}};
  const double ge = mv_gg_epsilon(orthoE, p);
  EXPECT_TRUE(Close(ge, kGG[0], 1e-10));
  double hfRaw, hf;
  mv_hf_epsilon(ge, p, nu, nu + 1 + 2, &hfRaw, &hf);
  EXPECT_TRUE(Close(hfRaw, kHF[0], 1e-10));
  EXPECT_EQ(hf, hfRaw);
  const double errorSS = mv_trace(orthoE, p);
  EXPECT_TRUE(Close(errorSS, kUniSS[2], 1e-10));
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(tests[t].name);
    double h[10];
    lmfrmqf(tests[t].h, m.data(), p, n, h, w);
    double hh[10], tt[10], roots[4], vec[16], wk[36];
    for (int i = 0; i < 10; ++i) {
      hh[i] = h[i];
      tt[i] = h[i] + e[i];
    }
    ASSERT_EQ(zcanht(p, hh, tt, roots, p, vec, wk, 1e-8), 0);
    double out[32];
    ASSERT_EQ(zmulcom(roots, p, nu, tests[t].q, 0, out), 0);
    const int block[] = {0, 1, 3};  // Wilks, Pillai, Roy
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 5; ++k)
        EXPECT_TRUE(Close(out[8 * block[c] + 3 + k], tests[t].mv[5 * c + k], 1e-9)) << c << " " << k;
    // Univariate: SS on the orthonormal rows, F against the error, p-values.
    const double ss = mv_trace_mhm(ortho.data(), tests[t].h, p, n);
    EXPECT_TRUE(Close(ss, kUniSS[t], 1e-10));
    const double q = tests[t].q * p, dfe = nu * p;
    const double f = (ss / q) / (errorSS / dfe);
    EXPECT_TRUE(Close(f, kUniF[2 * t], 1e-10));
    EXPECT_TRUE(Close(mv_adjusted_p(f, 1, q, dfe), kUniF[2 * t + 1], 1e-8));
    EXPECT_TRUE(Close(mv_adjusted_p(f, ge, q, dfe), kGG[1 + t], 1e-8));
    EXPECT_TRUE(Close(mv_adjusted_p(f, hf, q, dfe), kHF[1 + t], 1e-8));
  }
  // Mauchly's criterion on the orthonormal components.
  int df;
  double wm, chi, prob, sw[10];
  ASSERT_EQ(spher(orthoE, p, nu, sw, &df, &wm, &chi, &prob), 1);
  EXPECT_EQ(df, 9);
  EXPECT_TRUE(Close(wm, kMauchly[0], 1e-10));
  EXPECT_TRUE(Close(chi, kMauchly[1], 1e-10));
  EXPECT_TRUE(Close(prob, kMauchly[3], 1e-8));
}

TEST_F(lmfrep_test, SphericityAndEpsilonEdges) {
  int df;
  double w, chi, prob, work[6];
  // S proportional to the identity: W = 1 and chi-square 0; ge = 1.
  const double id[] = {2, 0, 2, 0, 0, 2};
  ASSERT_EQ(spher(id, 3, 10, work, &df, &w, &chi, &prob), 1);
  EXPECT_EQ(df, 5);
  EXPECT_NEAR(w, 1, 1e-15);
  EXPECT_NEAR(chi, 0, 1e-13);
  EXPECT_NEAR(mv_gg_epsilon(id, 3), 1, 1e-15);
  // A zero row: W = .A, chi-square missing.
  const double zero[] = {2, 0, 0, 0, 0, 1};
  EXPECT_EQ(spher(zero, 3, 10, work, &df, &w, &chi, &prob), 0);
  double a = qor_missing_value('A');
  EXPECT_EQ(std::memcmp(&w, &a, sizeof w), 0);
  EXPECT_TRUE(qor_is_missing(chi));
  // Indefinite: W = .B.
  const double ind[] = {1, 2, 1};
  EXPECT_EQ(spher(ind, 2, 10, work, &df, &w, &chi, &prob), -1);
  EXPECT_EQ(df, 2);
  // p = 1: ge = 1; zero error: ge = 0.
  const double one[] = {3};
  EXPECT_EQ(mv_gg_epsilon(one, 1), 1);
  const double nil[] = {0, 0, 0};
  EXPECT_EQ(mv_gg_epsilon(nil, 2), 0);
  // nu - p ge = 0: hfRaw = 0 and hf = 0; above 1 the limit applies.
  double raw, hf;
  mv_hf_epsilon(1, 4, 4, 10, &raw, &hf);
  EXPECT_EQ(raw, 0);
  EXPECT_EQ(hf, 0);
  mv_hf_epsilon(1, 2, 20, 22, &raw, &hf);
  EXPECT_GT(raw, 1);
  EXPECT_EQ(hf, 1);
  // An infinite F: adjusted p-value 0; another missing F: missing.
  EXPECT_EQ(mv_adjusted_p(qor_missing_value('I'), 0.5, 2, 20), 0);
  EXPECT_TRUE(qor_is_missing(mv_adjusted_p(qor_missing_value('.'), 0.5, 2, 20)));
}

}  // namespace
