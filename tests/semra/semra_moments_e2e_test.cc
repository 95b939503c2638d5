// SEMRA's moment step through qor against R (tests/reference/semra_moments.R):
// means, covariances with their divisors, correlations, partial covariances,
// determinants, skewness and kurtosis, Mardia's coefficient; the asymptotic
// covariance of the moments and the weight matrices of GLS, WLS and DWLS;
// the OUTSTAT= and OUTWGT= data sets, OUTWGT= read back by INWGT=; and the
// faults of the input, each with its message and no crash.
#include <cmath>
#include <string>
#include <vector>

#include "tests/semra/semra_fixture.h"

namespace qor::test {
namespace {

// Packed index of (i, j), i >= j.
size_t pk(size_t i, size_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The matrix data sets: the ability tests as TYPE=COV and as TYPE=CORR
// without STD rows.
std::string MatrixData() {
  const std::string dir = (std::filesystem::path(QOR_SOURCE_DIR) / "tests/data/semra/").string();
  return "data ability(type=cov); infile \"" + dir + "ability.csv\" dsd firstobs=2;\n"
         "  input _type_ $ _name_ $ general picture blocks maze reading vocab; run;\n"
         "data abcorr(type=corr); infile \"" + dir + "ability_corr.csv\" dsd firstobs=2;\n"
         "  input _type_ $ _name_ $ general picture blocks maze reading vocab; run;\n";
}

class semra_moments_e2e : public SemraTest {};

// One moment analysis: the options and statements, and the reference keys of
// the moment matrix, its inverse and its log determinant.
struct MomentCase {
  const char* name;
  const char* statements;
  const char* moments;
  const char* inverse;      // "" when not checked
  const char* logdet;       // "" when not checked
  double nobs, divisor, sumwgt;
};

TEST_F(semra_moments_e2e, MomentMatricesFollowTheDivisorAndTheWeights) {
  const MomentCase cases[] = {
      {"correlations", "proc semra data=hs method=none; var x1-x9; factor n=0; run;", "hs9_corr", "hs9_corr_inverse",
       "hs9_logdet_corr", 301, 300, 301},
      {"covariances", "proc semra data=hs method=none cov; var x1-x9; factor n=0; run;", "hs9_cov", "hs9_cov_inverse",
       "hs9_logdet_cov", 301, 300, 301},
      {"VARDEF=N", "proc semra data=hs method=none cov vardef=n; var x1-x9; factor n=0; run;", "hs9_cov_n", "", "", 301, 301,
       301},
      {"WEIGHT", "proc semra data=hs method=none cov; var x1-x9; weight sex; factor n=0; run;", "hs9w_cov", "", "", 301, 300,
       456},
      {"VARDEF=WDF", "proc semra data=hs method=none cov vardef=wdf; var x1-x9; weight sex; factor n=0; run;", "hs9w_cov_wdf",
       "", "", 301, 455, 456},
      {"FREQ", "proc semra data=hs method=none cov; var x1-x9; freq grade; factor n=0; run;", "hs9f_cov", "", "", 2243, 2242,
       2243},
      {"PARTIAL", "proc semra data=hs method=none cov; var x1-x6; partial x7 x8; factor n=0; run;", "hs6p_cov", "",
       "hs6p_logdet_cov", 299, 298, 301},
      {"PARTIAL correlations", "proc semra data=hs method=none; var x1-x6; partial x7 x8; factor n=0; run;", "hs6p_corr", "", "",
       299, 298, 301},
      {"UCOV", "proc semra data=hs method=none ucov; var x1-x3; factor n=0; run;", "hs3u_cov", "", "", 301, 301, 301},
      {"UCORR", "proc semra data=hs method=none ucorr; var x1-x3; factor n=0; run;", "hs3u_corr", "", "", 301, 301, 301},
      {"TYPE=COV input", "proc semra data=ability method=none cov; factor n=0; run;", "ability_cov", "ability_cov_inverse",
       "ability_logdet_cov", 112, 111, 112},
      {"TYPE=COV input as correlations", "proc semra data=ability method=none; factor n=0; run;", "ability_corr", "",
       "ability_logdet_corr", 112, 111, 112},
  };
  for (const MomentCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(Data() + MatrixData() + c.statements, "--option DEBUG=semrarun"), 0) << Log();
    ExpectClose(Packed("Moments"), Ref(c.moments), 1e-12, "moments");
    if (*c.inverse) ExpectClose(Packed("InverseMoments"), Ref(c.inverse), 1e-12, "inverse");
    if (*c.logdet) {
      EXPECT_NEAR(Field("log_det_input", "MomentRecord"), Ref(c.logdet)[0], 1e-12);
    }
    EXPECT_EQ(Field("nobs_used", "MomentRecord"), c.nobs);
    EXPECT_EQ(Field("divisor", "MomentRecord"), c.divisor);
    EXPECT_EQ(Field("sum_weights", "MomentRecord"), c.sumwgt);
    // Moments read without MEAN rows have no means to show (the analysis
    // takes them as 0).
    if (std::string(c.name).rfind("TYPE=COV", 0) == 0) {
      const nlohmann::json* simple = Table("SimpleStatistics");
      ASSERT_NE(simple, nullptr);
      ASSERT_EQ((*simple)["rows"].size(), 6u);
      for (size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(std::isnan(Num(*simple, i, "Mean"))) << i;
        EXPECT_GT(Num(*simple, i, "StD"), 0) << i;
      }
    }
  }
}

TEST_F(semra_moments_e2e, MeansDeviationsSkewnessKurtosisAndMardia) {
  ASSERT_EQ(RunSemra("proc semra data=hs method=none kurtosis; var x1-x9; factor n=0; run;"), 0) << Log();
  ExpectClose(Vector("mean"), Ref("hs9_mean"), 1e-13, "means");
  ExpectClose(Vector("std"), Ref("hs9_sd"), 1e-13, "standard deviations");
  ExpectClose(Vector("skewness"), Ref("hs9_skew"), 1e-12, "skewness");
  ExpectClose(Vector("kurtosis"), Ref("hs9_kurt"), 1e-12, "kurtosis");
  EXPECT_NEAR(Field("mardia", "MomentRecord"), Ref("hs9_mardia")[0], 1e-12);
  EXPECT_NEAR(Field("mardia_relative", "MomentRecord"), Ref("hs9_mardia_relative")[0], 1e-12);
  EXPECT_NEAR(Field("mardia_normal", "MomentRecord"), Ref("hs9_mardia_normal")[0], 1e-12);
  EXPECT_NEAR(Field("mean_scaled", "MomentRecord"), Ref("hs9_mean_scaled")[0], 1e-12);
  EXPECT_NEAR(Field("adj_mean_scaled", "MomentRecord"), Ref("hs9_adj_mean_scaled")[0], 1e-12);
  // The five largest contributions and the observations that gave them.
  const auto& top = Ref("hs9_mardia_top");
  const auto& obs = Ref("hs9_mardia_top_obs");
  for (int k = 0; k < 5; ++k) {
    const nlohmann::json* c = Row("MomentRecord", "top_contribution", k);
    const nlohmann::json* o = Row("MomentRecord", "top_observation", k);
    ASSERT_TRUE(c != nullptr && o != nullptr);
    EXPECT_NEAR((*c)[1].get<double>(), top[static_cast<size_t>(k)], 1e-12 * top[static_cast<size_t>(k)]);
    EXPECT_EQ((*o)[1].get<double>(), obs[static_cast<size_t>(k)]);
  }
  // BIASKUR: the biased forms.
  ASSERT_EQ(RunSemra("proc semra data=hs method=none kurtosis biaskur; var x1-x9; factor n=0; run;"), 0) << Log();
  ExpectClose(Vector("skewness"), Ref("hs9_skew_biased"), 1e-12, "biased skewness");
  ExpectClose(Vector("kurtosis"), Ref("hs9_kurt_biased"), 1e-12, "biased kurtosis");
  // The weighted and frequency means.
  ASSERT_EQ(RunSemra("proc semra data=hs method=none; var x1-x9; weight sex; factor n=0; run;"), 0) << Log();
  ExpectClose(Vector("mean"), Ref("hs9w_mean"), 1e-13, "weighted means");
  ASSERT_EQ(RunSemra("proc semra data=hs method=none; var x1-x9; freq grade; factor n=0; run;"), 0) << Log();
  ExpectClose(Vector("mean"), Ref("hs9f_mean"), 1e-13, "frequency means");
}

TEST_F(semra_moments_e2e, OutstatHoldsTheStatisticsAndTheMatrix) {
  ASSERT_EQ(RunSemra("proc semra data=hs method=none kurtosis outstat=st; var x1-x3; factor n=0; run;"), 0) << Log();
  const auto rows = Csv("st.csv");
  // _TYPE_, _NAME_, x1-x3: MEAN, STD, SKEWNESS, KURTOSIS, N, then CORR rows.
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"_TYPE_", "_NAME_", "x1", "x2", "x3"}));
  const char* types[] = {"MEAN", "STD", "SKEWNESS", "KURTOSIS", "N", "CORR", "CORR", "CORR"};
  for (size_t r = 0; r < 8; ++r) EXPECT_EQ(rows[r + 1][0], types[r]);
  EXPECT_NEAR(std::stod(rows[1][2]), Ref("hs9_mean")[0], 1e-14);
  EXPECT_NEAR(std::stod(rows[2][3]), Ref("hs9_sd")[1], 1e-14);
  EXPECT_NEAR(std::stod(rows[4][4]), Ref("hs9_kurt")[2], 1e-12);
  EXPECT_EQ(rows[5][2], "301");
  EXPECT_EQ(rows[7][1], "x2");
  EXPECT_NEAR(std::stod(rows[7][2]), Ref("hs9_corr")[1], 1e-15);
  // With COV: no STD row, COV rows; a WEIGHT variable adds SUMWGT.
  ASSERT_EQ(RunSemra("proc semra data=hs method=none cov outstat=st; var x1-x3; weight sex; factor n=0; run;"), 0) << Log();
  const auto cov = Csv("st.csv");
  ASSERT_EQ(cov.size(), 7u);
  EXPECT_EQ(cov[1][0], "MEAN");
  EXPECT_EQ(cov[2][0], "N");
  EXPECT_EQ(cov[3][0], "SUMWGT");
  EXPECT_EQ(cov[3][2], "456");
  EXPECT_EQ(cov[4][0], "COV");
  EXPECT_NEAR(std::stod(cov[6][4]), Ref("hs9w_cov")[5], 1e-13);
  // OUTSTAT= read back as DATA= gives the same moments.
  ASSERT_EQ(RunSemra("proc semra data=hs method=none cov outstat=st; var x1-x9; factor n=0; run;\n"
                     "proc semra data=st method=none cov; factor n=0; run;"),
            0)
      << Log();
  ExpectClose(Packed("Moments"), Ref("hs9_cov"), 1e-12, "moments read back");
}

// Gamma of the moments of x1-x4 from OUTWGT= (WLS layout: rows a, b, c
// holding the elements ((a,b), (c,i)) in storage order).
std::vector<double> WlsWeights(const std::vector<std::vector<std::string>>& rows, int p) {
  std::vector<double> out;
  for (size_t r = 1; r < rows.size(); ++r)
    for (int i = 0; i < p; ++i) {
      const std::string& v = rows[r][static_cast<size_t>(4 + i)];
      if (v != "." && !v.empty()) out.push_back(std::stod(v));
    }
  return out;
}

TEST_F(semra_moments_e2e, AsymptoticCovarianceOfTheMomentsAgreesWithLavaan) {
  struct GammaCase {
    const char* name;
    const char* options;
    const char* gamma;
  } cases[] = {{"biased", "cov", "hs4_gamma_biased"},
               {"unbiased", "cov asycov=unbiased", "hs4_gamma_unbiased"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunSemra(std::string("proc semra data=hs method=wls outwgt=wg ") + c.options + "; var x1-x4; factor n=0; run;"), 0)
        << Log();
    const auto rows = Csv("wg.csv");
    // p(p+1)(2p+1)/6 rows: _TYPE_ _NAME_ _NAM2_ _NAM3_ x1-x4.
    ASSERT_EQ(rows.size(), 31u);
    EXPECT_EQ(rows[0][2], "_NAM2_");
    EXPECT_EQ(rows[1][0], "WEIGHT");
    ExpectClose(WlsWeights(rows, 4), Ref(c.gamma), 1e-12, "Gamma");
  }
  // Seven indicators of the democracy panel, unbiased.
  ASSERT_EQ(RunSemra("proc semra data=pd method=wls cov asycov=unbiased outwgt=wg; var x1-x3 y1-y4; factor n=0; run;"), 0)
      << Log();
  ExpectClose(WlsWeights(Csv("wg.csv"), 7), Ref("pd7_gamma_unbiased"), 1e-12, "Gamma of the panel");
}

TEST_F(semra_moments_e2e, WlsWeightsAreTheInverseOfGamma) {
  ASSERT_EQ(RunSemra("proc semra data=hs method=wls cov kurtosis; var x1-x4; factor n=0; run;"), 0) << Log();
  // The weight store holds the Cholesky factor L of Gamma: L L' is Gamma and
  // its inverse lavaan's WLS weight matrix.
  const std::vector<double> L = Packed("WeightStore");
  const auto& gamma = Ref("hs4_gamma_biased");
  const auto& wlsv = Ref("hs4_wlsv");
  const size_t q = 10;
  ASSERT_EQ(L.size(), q * (q + 1) / 2);
  std::vector<double> full(q * q, 0.0);
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j <= i; ++j) full[i * q + j] = L[pk(i, j)];
  std::vector<double> llt;
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j <= i; ++j) {
      double s = 0;
      for (size_t k = 0; k < q; ++k) s += full[i * q + k] * full[j * q + k];
      llt.push_back(s);
    }
  ExpectClose(llt, gamma, 1e-12, "L L'");
  // (L L')^-1 by solving with L: W Gamma = I for lavaan's W.
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j < q; ++j) {
      double s = 0;
      for (size_t k = 0; k < q; ++k) s += wlsv[pk(i, k)] * gamma[pk(k, j)];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-10) << i << "," << j;
    }
  EXPECT_NEAR(Field("log_det_weights", "MomentRecord"), [&] {
    double s = 0;
    for (size_t i = 0; i < q; ++i) s += 2 * std::log(L[pk(i, i)]);
    return s;
  }(), 1e-12);
  // The two kurtosis estimates of the fourth moments.
  EXPECT_NEAR(Field("kappa_meanratio", "MomentRecord"), Ref("hs4_kappa_ls")[0], 1e-12);
  EXPECT_NEAR(Field("kappa_ls", "MomentRecord"), Ref("hs4_kappa_ls")[1], 1e-12);
}

TEST_F(semra_moments_e2e, CorrelationGammaHasThePenaltyOnTheVariances) {
  ASSERT_EQ(RunSemra("proc semra data=hs method=wls outwgt=wg; var x1-x4; factor n=0; run;"), 0) << Log();
  const std::vector<double> g = WlsWeights(Csv("wg.csv"), 4);
  const auto& ref = Ref("hs4_gamma_corr");
  ASSERT_EQ(g.size(), ref.size());
  // Moments in packed order; the variance moments are 0, 2, 5, 9.
  auto variance = [](size_t m) { return m == 0 || m == 2 || m == 5 || m == 9; };
  for (size_t r = 0; r < 10; ++r)
    for (size_t s = 0; s <= r; ++s) {
      const double got = g[pk(r, s)];
      if (variance(r) || variance(s))
        EXPECT_EQ(got, r == s ? 0.01 : 0.0) << r << "," << s;
      else
        EXPECT_NEAR(got, ref[pk(r, s)], 1e-12) << r << "," << s;
    }
  // The log determinant counts the penalty of each variance: n ln 0.01.
  const double ld = Field("log_det_weights", "MomentRecord");
  // Without WPENALTY= the penalty is 0.01; WPENALTY=0 leaves the weights singular (.M) and the moment step goes on.
  ASSERT_EQ(RunSemra("proc semra data=hs method=wls wpenalty=4; var x1-x4; factor n=0; run;"), 0) << Log();
  EXPECT_NEAR(Field("log_det_weights", "MomentRecord") - ld, 4 * (std::log(0.25) - std::log(0.01)), 1e-12);
  // The variances then carry no weight: the fit goes on over the other
  // moments (it ended in an internal error when the solves met the zero rows).
  EXPECT_EQ(RunSemra("proc semra data=hs method=wls wpenalty=0; var x1-x4; factor n=0; run;"), 4) << Log();
  EXPECT_TRUE(std::isnan(Field("log_det_weights", "MomentRecord")));
  EXPECT_EQ(Log().find("code 9999"), std::string::npos) << Log();
}

TEST_F(semra_moments_e2e, DwlsAndGlsWeights) {
  // DWLS: OUTWGT= holds the diagonal of Gamma by variables; the weights are
  // its inverse square roots, whose squares are lavaan's DWLS weights.
  ASSERT_EQ(RunSemra("proc semra data=hs method=dwls cov outwgt=wg; var x1-x4; factor n=0; run;"), 0) << Log();
  const auto rows = Csv("wg.csv");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][1], "_NAME_");
  EXPECT_EQ(rows[0][2], "x1");
  const auto& gamma = Ref("hs4_gamma_biased");
  const auto& dwls = Ref("hs4_dwls_wlsv_diag");
  const std::vector<double> w = Packed("WeightStore");
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j <= i; ++j) {
      const size_t m = pk(i, j);
      EXPECT_NEAR(std::stod(rows[i + 1][2 + j]), gamma[pk(m, m)], 1e-12) << i << "," << j;
      EXPECT_NEAR(w[m] * w[m], dwls[m], 1e-12) << i << "," << j;
    }
  // GLS: the inverse of the moment matrix, of covariances or correlations.
  ASSERT_EQ(RunSemra("proc semra data=pd method=gls cov; var x1-x3 y1-y4; factor n=0; run;"), 0) << Log();
  ExpectClose(Packed("WeightStore"), Ref("pd7_cov_inverse"), 1e-12, "GLS covariance weights");
  EXPECT_NEAR(Field("log_det_input", "MomentRecord"), Ref("pd7_logdet_cov")[0], 1e-12);
  ASSERT_EQ(RunSemra("proc semra data=pd method=gls; var x1-x3 y1-y4; factor n=0; run;"), 0) << Log();
  ExpectClose(Packed("WeightStore"), Ref("pd7_corr_inverse"), 1e-12, "GLS correlation weights");
}

TEST_F(semra_moments_e2e, OutwgtReadBackByInwgtGivesTheSameWeights) {
  const char* methods[] = {"wls cov", "wls", "dwls cov", "gls cov", "gls"};
  for (const char* m : methods) {
    SCOPED_TRACE(m);
    ASSERT_EQ(RunSemra(std::string("proc semra data=hs outwgt=wg method=") + m + "; var x1-x4; factor n=0; run;\n" +
                       "proc semra data=hs inwgt=wg method=" + m + "; var x1-x4; factor n=0; run;"),
              0)
        << Log();
    const std::vector<double> written = PackedOf(PreviousStep(), "WeightStore");
    const std::vector<double> before = Packed("WeightStore");
    ASSERT_FALSE(before.empty());
    ExpectClose(before, written, 1e-12, "weights read back");
    EXPECT_EQ(Field("inwgt_given"), 1);
  }
}

TEST_F(semra_moments_e2e, FaultsOfTheInputGetTheirMessages) {
  // A covariance matrix that is singular, and one that is not positive
  // definite: ML stops the group with message 25 (exit 108), ULS goes on.
  const std::string singular =
      "data sg(type=cov); input _type_ $ _name_ $ a b c; datalines;\n"
      "COV a 1 2 3\nCOV b 2 4 6\nCOV c 3 6 10\nN . 50 50 50\n;\nrun;\n";
  const std::string indefinite =
      "data nd(type=cov); input _type_ $ _name_ $ a b c; datalines;\n"
      "COV a 1 0.9 0.9\nCOV b 0.9 1 -0.9\nCOV c 0.9 -0.9 1\nN . 50 50 50\n;\nrun;\n";
  EXPECT_EQ(Run(singular + "proc semra data=sg cov; factor n=0; run;"), 108);
  EXPECT_TRUE(Logged(352, 25));
  EXPECT_EQ(Run(indefinite + "proc semra data=nd cov; factor n=0; run;"), 108);
  EXPECT_TRUE(Logged(352, 25));
  EXPECT_EQ(Run(indefinite + "proc semra data=nd method=uls cov pcorr; factor n=0; run;"), 0);
  EXPECT_FALSE(Logged(352, 25));
  const nlohmann::json* det = Table("InCovDet");
  ASSERT_NE(det, nullptr);
  EXPECT_EQ(Num(*det, 0, "Determinant"), 0);
  EXPECT_EQ(Text(*det, 0, "CharDet"), "0");
  // LSML and LSGLS with a singular matrix set their second stage aside
  // with a WARNING and go on as ULS (message 24).
  for (const char* method : {"lsml", "lsgls"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Run(singular + "proc semra data=sg method=" + method + " cov; factor n=0; run;", "--option DEBUG=semrarun"),
              4);
    EXPECT_TRUE(Logged(352, 53));
    EXPECT_TRUE(Logged(352, 24));
    EXPECT_EQ(Field("method_group", "MomentRecord"), 2);
  }
  // A _NAME_ longer than a name may be is refused whole, not cut to the
  // name it begins with.
  const std::string name32 = "scoreofthefirstsubtestinthebatte";
  ASSERT_EQ(name32.size(), 32u);
  EXPECT_EQ(Run("data ln(type=cov); length _type_ $ 8 _name_ $ 40; input _type_ $ _name_ $ a " + name32 +
                    ";\ndatalines;\nCOV a 2 1\nCOV " + name32 + "x 1 3\nN . 50 50\n;\nrun;\n"
                    "proc semra data=ln cov method=ml; factor n=0; run;"),
            108)
      << Log();
  EXPECT_TRUE(Logged(100, 73));
  EXPECT_TRUE(Logged(230, 14));
  // A TYPE=CORR data set without STD rows analysed as covariances: the
  // reader says the standard deviations are taken as 1.
  EXPECT_EQ(Run(MatrixData() + "proc semra data=abcorr cov method=uls; factor n=0; run;"), 0) << Log();
  EXPECT_TRUE(Logged(230, 39));
  // Too few observations: a note without effect on the code, and the run
  // goes on; none at all ends the group (code 8).
  EXPECT_EQ(Run("data f; input a b c d; datalines;\n1 2 3 4\n2 1 5 3\n3 5 1 2\n;\nrun;\n"
                "proc semra data=f method=uls; factor n=0; run;"),
            0);
  EXPECT_TRUE(Logged(352, 5));
  EXPECT_EQ(Run("data e; input a b c; datalines;\n. 1 2\n3 . 4\n;\nrun;\nproc semra data=e method=uls; factor n=0; run;"), 108);
  EXPECT_TRUE(Logged(352, 5));
  // WLS with three observations cannot estimate the fourth moments.
  EXPECT_EQ(Run("data t; input a b; datalines;\n1 2\n2 1\n3 5\n;\nrun;\nproc semra data=t method=wls cov; factor n=0; run;"),
            108);
  EXPECT_TRUE(Logged(352, 9));
  // A constant variable: message 19; ML cannot invert the moments.
  EXPECT_EQ(Run("data k; input a b c; datalines;\n1 2 5\n2 1 5\n3 5 5\n4 4 5\n5 2 5\n;\nrun;\n"
                "proc semra data=k cov; factor n=0; run;"),
            108);
  EXPECT_TRUE(Logged(352, 19));
  // A weight matrix larger than the memory allows: message 94, exit 1016;
  // with 250 variables its size (4e9 bytes) is counted without overflow.
  // (The process status stops at 255: the step's own code is in the report.)
  Run(Data() + "proc semra data=pd method=wls cov; factor n=0; run;", "--option MEMSIZE=40000");
  EXPECT_EQ(Step()["exit"], 1016);
  EXPECT_TRUE(Logged(352, 94));
  std::string wide = "data wide; input v1-v250; datalines;\n";
  for (int r = 0; r < 2; ++r) {
    for (int v = 0; v < 250; ++v) wide += std::to_string((v * 7 + r * 3) % 11) + " ";
    wide += "\n";
  }
  Run(wide + ";\nrun;\nproc semra data=wide method=wls cov; factor n=0; run;");
  EXPECT_EQ(Step()["exit"], 1016);
  EXPECT_TRUE(Logged(352, 94));
  // INWGT= without WEIGHT rows (DWLS): message 37, the weights cannot be
  // formed (message 10); a GLS weight matrix with a missing element:
  // message 36 and exit 1008.
  const std::string w = "data w(type=weight); input _type_ $ _name_ $ x1 x2; datalines;\n"
                        "COV x1 1 0.5\nCOV x2 0.5 2\n;\nrun;\n"
                        "data g(type=weight); input _type_ $ _name_ $ x1 x2; datalines;\n"
                        "WEIGHT x1 1 .\nWEIGHT x2 . 2\n;\nrun;\n";
  EXPECT_EQ(Run(Data() + w + "proc semra data=hs method=dwls inwgt=w; var x1 x2; factor n=0; run;"), 108);
  EXPECT_TRUE(Logged(352, 37));
  EXPECT_TRUE(Logged(352, 10));
  Run(Data() + w + "proc semra data=hs method=gls inwgt=g noprint; var x1 x2; factor n=0; run;");
  EXPECT_EQ(Step()["exit"], 1008);
  EXPECT_TRUE(Logged(352, 36));
  // All variables constant: message 20.
  EXPECT_EQ(Run("data k; input a b; datalines;\n1 5\n1 5\n1 5\n1 5\n;\nrun;\nproc semra data=k method=uls; factor n=0; run;"), 108);
  EXPECT_TRUE(Logged(352, 20));
}

TEST_F(semra_moments_e2e, DwlsGammaOfCorrelationsAndUnbiasedCovariances) {
  // Correlations: the diagonal of the correlation Gamma, the penalty 0.01 on
  // the variance moments.
  ASSERT_EQ(RunSemra("proc semra data=hs method=dwls outwgt=wg; var x1-x4; factor n=0; run;"), 0) << Log();
  const auto rows = Csv("wg.csv");
  const auto& corr = Ref("hs4_gamma_corr");
  const auto& unbiased = Ref("hs4_gamma_unbiased");
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j <= i; ++j) {
      const size_t m = pk(i, j);
      EXPECT_NEAR(std::stod(rows[i + 1][2 + j]), i == j ? 0.01 : corr[pk(m, m)], 1e-12) << i << "," << j;
    }
  ASSERT_EQ(RunSemra("proc semra data=hs method=dwls cov asycov=unbiased outwgt=wg; var x1-x4; factor n=0; run;"), 0) << Log();
  const auto urows = Csv("wg.csv");
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j <= i; ++j)
      EXPECT_NEAR(std::stod(urows[i + 1][2 + j]), unbiased[pk(pk(i, j), pk(i, j))], 1e-12) << i << "," << j;
}

TEST_F(semra_moments_e2e, RidgesAndTheAugmentedMoments) {
  // RIDGE=: the diagonal of the moments times 1 + r (message 22); WRIDGE=:
  // the diagonal of Gamma times 1 + r (message 11).
  ASSERT_EQ(RunSemra("proc semra data=hs method=wls cov ridge=0.1 wridge=0.25 outwgt=wg; var x1-x4; factor n=0; run;"), 0)
      << Log();
  EXPECT_TRUE(Logged(352, 22));
  EXPECT_TRUE(Logged(352, 11));
  const std::vector<double> m = Packed("Moments");
  const auto& cov = Ref("hs9_cov");
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j <= i; ++j) EXPECT_NEAR(m[pk(i, j)], cov[pk(i, j)] * (i == j ? 1.1 : 1.0), 1e-12);
  const std::vector<double> g = WlsWeights(Csv("wg.csv"), 4);
  const auto& gamma = Ref("hs4_gamma_biased");
  for (size_t r = 0; r < 10; ++r)
    for (size_t c = 0; c <= r; ++c) EXPECT_NEAR(g[pk(r, c)], gamma[pk(r, c)] * (r == c ? 1.25 : 1.0), 1e-12);
  // The automatic ridge leaves a matrix whose smallest eigenvalue is above
  // 0.001 alone, and lifts a singular one (message 21).
  ASSERT_EQ(RunSemra("proc semra data=hs method=none cov ridge; var x1-x4; factor n=0; run;"), 0) << Log();
  EXPECT_FALSE(Logged(352, 21));
  ExpectClose(Packed("Moments"), std::vector<double>(cov.begin(), cov.begin() + 10), 1e-12, "no ridge");
  ASSERT_EQ(Run("data sg(type=cov); input _type_ $ _name_ $ a b c; datalines;\n"
                "COV a 1 2 3\nCOV b 2 4 6\nCOV c 3 6 10\nN . 50 50 50\n;\nrun;\n"
                "proc semra data=sg cov ridge; factor n=0; run;",
                "--option DEBUG=semrarun"),
            0)
      << Log();
  EXPECT_TRUE(Logged(352, 21));
  EXPECT_FALSE(std::isnan(Field("log_det_input", "MomentRecord")));
  // AUGMENT with UCOV: the moments about zero of x1, x2 and the constant.
  ASSERT_EQ(RunSemra("proc semra data=hs method=none ucov augment; var x1 x2; factor n=0; run;"), 0) << Log();
  ExpectClose(Packed("Moments"), Ref("hs2_augment"), 1e-12, "augmented moments");
  EXPECT_EQ(Field("noint", "MomentRecord"), -3);
  EXPECT_TRUE(Logged(352, 18));  // the divisor becomes N - 1 with the intercept
  EXPECT_EQ(Field("divisor", "MomentRecord"), 300);
}

TEST_F(semra_moments_e2e, ConstantVariablesAndRejectedPartials) {
  const std::string data = "data c; input a b k; datalines;\n1 2 5\n2 1 5\n3 5 5\n4 4 5\n5 2 5\n6 3 5\n;\nrun;\n";
  // Uncorrected moments: a constant variable is the intercept (message 7):
  // skewness 0 and kurtosis -3.
  ASSERT_EQ(Run(data + "proc semra data=c method=none ucov kurtosis; factor n=0; run;", "--option DEBUG=semrarun"), 0) << Log();
  EXPECT_TRUE(Logged(352, 7));
  EXPECT_EQ(Field("noint", "MomentRecord"), -3);
  EXPECT_EQ(Vector("skewness")[2], 0);
  EXPECT_EQ(Vector("kurtosis")[2], -3);
  // A PARTIAL variable without variance cannot be swept out: it is not
  // counted in the divisor.
  ASSERT_EQ(Run(data + "proc semra data=c method=none cov; var a b; partial k; factor n=0; run;", "--option DEBUG=semrarun"), 0)
      << Log();
  EXPECT_EQ(Field("divisor", "MomentRecord"), 5);
  EXPECT_EQ(Field("nobs_used", "MomentRecord"), 6);
  // EDF= with too few observations: message 6 names the count and EDF=;
  // RDF=, not given, shows as missing; a note, code 0.
  ASSERT_EQ(Run(data + "proc semra data=c method=uls edf=1; var a b; factor n=0; run;"), 0) << Log();
  EXPECT_TRUE(Logged(352, 6));
  EXPECT_NE(Log().find("EDF=1, RDF=.)"), std::string::npos) << Log();
}

// PARTIAL of the ability covariances in other units: a partialled variance
// is judged against the variable's variance before partialling, so
// covariances times 1e-14 (partial variances below 1e-12) keep every row;
// the moments are R's partial covariances (tests/reference/semra_units.R)
// times the units.
TEST_F(semra_moments_e2e, PartialCovariancesInAnyUnits) {
  std::vector<double> want = Ref("partial_general_cov");
  for (double c : {1e-14, 1.0, 1e14}) {
    SCOPED_TRACE(c);
    ASSERT_EQ(Run(AbilityData(c) + "proc semra data=ability method=none cov; partial general; factor n=0; run;",
                  "--option DEBUG=semrarun"),
              0)
        << Log();
    std::vector<double> got = Packed("Moments");
    for (double& v : got) v /= c;
    ExpectClose(got, want, 1e-12, "partial covariances");
    EXPECT_EQ(Field("divisor", "MomentRecord"), 110);
  }
}

// A symmetric-matrix data set.
TEST_F(semra_moments_e2e, SymmetricMatrixInput) {
  struct Case {
    const char* name;
    const char* data;
    std::vector<double> moments;
    double nobs;
    std::vector<int> notes;
  } cases[] = {
      // Rows in order; row k's values also fill column k, so the later rows win.
      {"rows in order", "data s(type=symatrix); input a b c; datalines;\n4 1 2\n9 5 3\n8 7 6\n;\nrun;\n",
       {4, 9, 5, 8, 7, 6}, 10000, {35}},
      {"a row too many", "data s(type=symatrix); input a b c; datalines;\n4 1 2\n1 5 3\n2 3 6\n1 1 1\n;\nrun;\n",
       {4, 1, 5, 2, 3, 6}, 10000, {32}},
      {"the lower triangle by name",
       "data s(type=symatrix); input _type_ $ _name_ $ a b c; datalines;\n"
       "symatrix c 2 3 6\nSYMATRIX a 4 . .\nsymatrix b 1 5 .\nSYMATRIX zz 9 9 9\nn . 50 . 48\n;\nrun;\n",
       {4, 1, 5, 2, 3, 6}, 48, {30}},
      {"an element missing",
       "data s(type=symatrix); input _type_ $ _name_ $ a b c; datalines;\n"
       "SYMATRIX a 4 . .\nSYMATRIX b 1 5 .\nSYMATRIX c . 3 6\nN . 20 20 20\nMEAN . 1 2 3\n;\nrun;\n",
       {4, 1, 5, 0, 3, 6}, 20, {34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing element taken as 0 is a note (code 0).
    ASSERT_EQ(Run(std::string(c.data) + "proc semra data=s method=uls noprint; var a b c; factor n=0; run;",
                  "--option DEBUG=semrarun"),
              0)
        << Log();
    EXPECT_TRUE(Logged(352, 79));
    ExpectClose(Packed("Moments"), c.moments, 0, "matrix");
    EXPECT_EQ(Field("nobs_used", "MomentRecord"), c.nobs);
    for (int note : c.notes) EXPECT_TRUE(Logged(352, note)) << note;
  }
}

TEST_F(semra_moments_e2e, ByGroupsHaveTheirOwnMomentsAndWeights) {
  // Two groups; OUTWGT= written per group and read back per group.
  ASSERT_EQ(RunSemra("proc semra data=hs method=wls cov outwgt=wg pweight pundoc; var x1-x3; by descending school; factor n=0; run;\n"
                     "proc semra data=hs method=wls cov inwgt=wg; var x1-x3; by descending school; factor n=0; run;"),
            0)
      << Log();
  for (int g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    const std::string key = g == 0 ? "hs3_by1" : "hs3_by0";
    ExpectClose(Packed("Moments", g), Ref(key + "_cov"), 1e-12, "moments");
    // The Cholesky factor of the second step equals the first's.
    const std::vector<double> first = PackedOf(PreviousStep(), "WeightStore", g);
    ASSERT_FALSE(first.empty());
    ExpectClose(Packed("WeightStore", g), first, 1e-12, "weights read back");
  }
  const auto rows = Csv("wg.csv");
  ASSERT_EQ(rows.size(), 1u + 2 * 14);  // 14 rows of a 3-variable layout per group
  std::vector<double> g1;
  for (size_t r = 1; r <= 14; ++r)
    for (size_t i = 0; i < 3; ++i)
      if (rows[r][5 + i] != ".") g1.push_back(std::stod(rows[r][5 + i]));
  ExpectClose(g1, Ref("hs3_by1_gamma"), 1e-12, "Gamma of the first group");
  // The first step's weight tables: Gamma, its determinant, the factor.
  const auto& first = PreviousStep();
  int weights = 0, det = 0, chol = 0;
  for (const auto& t : first["tables"]) {
    weights += t["name"] == "Weights";
    det += t["name"] == "WeightsDet";
    chol += t["name"] == "CholeskyWeights";
  }
  EXPECT_EQ(weights, 2);
  EXPECT_EQ(det, 2);
  EXPECT_EQ(chol, 2);
}

}  // namespace
}  // namespace qor::test
