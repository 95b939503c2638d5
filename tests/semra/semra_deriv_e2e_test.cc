// SEMRA's model evaluation and derivative paths against R
// (tests/reference/semra_deriv.R): the inverse-form model matrices, the
// Jacobian pattern, the derivative modes with their rows in memory or in
// utility files, the finite differences, and the estimation driver's
// memory plan and stages.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/semra/semra_fixture.h"
#include "tests/semra/semra_forms.h"

namespace qor::test {
namespace {

class semra_deriv_e2e : public SemraTest {
 protected:
  // A data step of the ability scores with further statements.
  static std::string HsWith(const std::string& name, const std::string& statements) {
    const std::string dir = (std::filesystem::path(QOR_SOURCE_DIR) / "tests/data/semra/").string();
    return "data " + name + "; infile \"" + dir + "hs.csv\" dsd firstobs=2;\n  input id sex school grade x1-x9; " +
           statements + " run;\n";
  }
};

// A COSAN model of x1-x6 whose terms hold a POSDEFINIT and a LOWER matrix
// in inverse form, an UPPER one as (I - C)^-1 and a SYMMETRIC one in
// inverse form; s21 is the off-diagonal element of the POSDEFINIT matrix.
std::string InverseForms(const std::string& s_type, const std::string& s21, const std::string& options = "") {
  return "proc semra data=hs cov tech=none method=ml " + options + "; var x1-x6;\n"
         "cosan f(3, gen) * s(3, " + s_type + ", inv) * a(3, low, inv) * d(3, dia)\n"
         "  + g(2, gen) * c(2, upp, imi) * q(2, sym, inv) + u(6, dia);\n"
         "matrix f [,1] = l1 l2 (0.9 0.5), [,2] = 0 0 l3 l4 (1.0 1.1), [,3] = 0 0 0 0 l5 l6 (0.6 0.73);\n"
         "matrix s [1,1] = s1 s2 s3 (1.2 1.1 1.3), [2,1] = s21 (" + s21 + ");\n"
         "matrix a [1,1] = 1 1 1, [2,1] = a21 (0.2), [3,1] = a31 (0.1), [3,2] = a32 (-0.15);\n"
         "matrix d [1,1] = d1 d2 d3 (0.8 0.9 0.7);\n"
         "matrix g [1,1] = 0.5 0.5, [1,2] = g12 (0.3), [6,1] = g61 (0.2);\n"
         "matrix c [1,2] = c12 (0.5);\n"
         "matrix q [1,1] = q1 q2 (2 3), [2,1] = q21 (0.5);\n"
         "matrix u [1,1] = th1 th2 th3 th4 th5 th6 (0.5 1.0 0.6 0.4 0.45 0.4);\nrun;";
}

// The inverses of every packed type give R's fit function and gradient;
// the shared layout of their places is measured (96 bytes: the two places
// of the first term serve the second term). A POSDEFINIT matrix that is
// not positive definite cannot be inverted, where the same matrix declared
// SYMMETRIC can.
TEST_F(semra_deriv_e2e, InverseFormMatrices) {
  ASSERT_EQ(RunSemra(InverseForms("psd", "0.3", "hessalg=1")), 4) << Log();
  EXPECT_NEAR(Fit("Fit Function"), Ref("inv_f0")[0], 1e-12 * Ref("inv_f0")[0]);
  ExpectClose(ByName("GradObj"), Ref("inv_g0"), 1e-8, "gradient");
  EXPECT_NE(Log().find("would save 96 bytes"), std::string::npos) << Log();
  // The same model written to OUTRAM= and read back as INRAM=.
  ASSERT_EQ(RunSemra(InverseForms("psd", "0.3", "hessalg=1 outram=ram") +
                     "\nproc semra data=hs cov tech=none method=ml hessalg=1 inram=ram; var x1-x6; run;"),
            4)
      << Log();
  EXPECT_TRUE(Logged(352, 116));
  EXPECT_NEAR(Fit("Fit Function"), Ref("inv_f0")[0], 1e-12 * Ref("inv_f0")[0]);
  // The free diagonal of s leaves no pivot for the structure: the pattern
  // cannot be formed and the crossproduct is taken by differences.
  ASSERT_EQ(RunSemra(InverseForms("psd", "0.3")), 4) << Log();
  EXPECT_TRUE(Logged(352, 139));
  EXPECT_TRUE(Logged(352, 27));
  RunSemra(InverseForms("psd", "2"));
  EXPECT_TRUE(Logged(352, 40));
  EXPECT_NE(Log().find("Matrix s cannot be inverted"), std::string::npos) << Log();
  EXPECT_TRUE(Logged(352, 434));
  ASSERT_EQ(RunSemra(InverseForms("sym", "2")), 4) << Log();
  EXPECT_FALSE(Logged(352, 40));
  EXPECT_TRUE(std::isfinite(Fit("Fit Function")));
}

// A COSAN model of x1-x8, Sigma = (I - B)^-1 P (I - B)^-T, whose B links
// x1, x2 and x3 only.
std::string PathModel(const std::string& b12) {
  return "proc semra data=hs cov tech=none method=ml hessalg=1; var x1-x8;\ncosan b(8, gen, imi) * p(8, dia);\n"
         "matrix b [1,2] = b12 (" + b12 + "), [2,1] = b21 (1), [2,3] = b23 (0.5), [3,2] = b32 (0.5);\n"
         "matrix p [1,1] = p1 p2 p3 p4 p5 p6 p7 p8 (0.6 0.9 0.7 1.1 0.8 0.9 1.0 1.2);\nrun;";
}

// (I - B)^-1 of the path model fills 14 of its 64 positions: it is
// computed on that pattern, with R's fit function and gradient. With
// b12 = b21 = 1 the elimination on the diagonal meets a zero pivot though
// I - B is regular: note 61, and the dense inverse serves.
TEST_F(semra_deriv_e2e, SparseInverseOfThePathMatrix) {
  const struct {
    const char* b12;
    const char* key;
    bool dense;
  } cases[] = {{"0.5", "sp2", false}, {"1", "sp1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b12);
    ASSERT_LE(RunSemra(PathModel(c.b12)), 4) << Log();
    EXPECT_EQ(Logged(352, 61), c.dense);
    const double f0 = Ref(std::string(c.key) + "_f0")[0];
    EXPECT_NEAR(Fit("Fit Function"), f0, 1e-12 * f0);
    ExpectClose(ByName("GradObj"), Ref(std::string(c.key) + "_g0"), 1e-8, "gradient");
  }
}

// A COSAN model of x1-x4 with loadings F = [1 -1; b b; c 0; 0 d] around
// P = diag(v, v): Sigma(2,1) = b v - b v for every b and v.
std::string Cancelling(const std::string& options) {
  return "proc semra data=hs cov tech=none method=ml " + options + "; var x1-x4;\n"
         "cosan f(2, gen) * p(2, dia) + u(4, dia) + w(4, dia);\n"
         "matrix f [,1] = 1 b c (0.5 0.7), [,2] = -1 b (0.5), [4,2] = d (0.6);\n"
         "matrix p [1,1] = v v (1 1);\n"
         "matrix u [1,1] = th1 th2 th3 th4 (0.5 0.5 0.5 0.5);\n"
         "matrix w [1,1] = e1 (0.1);\nrun;";
}

// The Jacobian pattern is the model's structure, not what vanishes at some
// points: the derivatives of Sigma(2,1) with respect to b and v cancel
// everywhere but are not known zeros, so the pattern keeps them: 24 of the
// 10 x 9 derivatives, 26.7 percent, and the derivatives stay dense (counted
// where they vanish, 22 entries would have made them sparse). PJACPAT
// prints each partial row, the free derivatives as missing values; the
// sparse mode over the pattern gives R's gradient.
TEST_F(semra_deriv_e2e, JacobianPatternIsTheModelsStructure) {
  ASSERT_LE(RunSemra(Cancelling("pjacpat")), 4) << Log();
  EXPECT_NE(Log().find("holds 26.6666666667 percent"), std::string::npos) << Log();
  EXPECT_FALSE(Logged(352, 28));
  ASSERT_EQ(TableCount("Jacobian"), 9);
  // The rows of b and of v (two elements, the constant 2 on Sigma(1,1)),
  // in the order of the parameters: b, c, d, v.
  const nlohmann::json& b = (*Table("Jacobian", 0))["rows"][0];
  const nlohmann::json& v = (*Table("Jacobian", 3))["rows"][0];
  EXPECT_EQ(v[0], "v");
  EXPECT_EQ(v[1], 2.0);
  EXPECT_TRUE(v[2].is_null());
  EXPECT_EQ(v[9], 0.0);
  EXPECT_EQ(b[0], "b");
  const bool free_b[] = {false, true, true, false, true, false, false, true, false, false};
  for (size_t k = 0; k < 10; ++k) EXPECT_EQ(b[k + 1].is_null(), free_b[k]) << "moment " << k;
  EXPECT_NEAR(Fit("Fit Function"), Ref("pat_f0")[0], 1e-12);
  ExpectClose(ByName("GradObj"), Ref("pat_g0"), 1e-8, "gradient");
  ASSERT_LE(RunSemra(Cancelling("hessalg=11")), 4) << Log();
  ExpectClose(ByName("GradObj"), Ref("pat_g0"), 1e-8, "gradient of the sparse mode");
}

// FDCODE takes forward differences of the programming statements only:
// without computed parameters the derivatives stay the analytic ones, to
// the last digits. With COVARIANCE=H the Hessian is taken by central
// differences of the gradient unless FDHESSIAN=FORWARD asks for forward
// ones, which agree to about six digits.
TEST_F(semra_deriv_e2e, DifferencesOfTheStatementsAndOfTheGradient) {
  const std::string head = "proc semra data=hs cov method=ml";
  const std::string tight = "nloptions absgconv=1e-11 gconv=1e-30 maxiter=1000 maxfunc=5000";
  ASSERT_EQ(RunSemra(head + " tech=none; var x1-x9;\n" + kCfa[0].statements + "run;"), 0) << Log();
  const std::vector<double> analytic = ByName("GradObj");
  ASSERT_EQ(RunSemra(head + " tech=none fdcode; var x1-x9;\n" + kCfa[0].statements + "run;"), 0) << Log();
  ExpectClose(ByName("GradObj"), analytic, 1e-14, "gradient with FDCODE");
  std::vector<double> se[3];
  const char* const hessian[] = {"", " fdhessian=central", " fdhessian=forward"};
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(RunSemra(head + "; var x1-x9;\n" + tight + " cov=h" + hessian[k] + ";\n" + kCfa[0].statements + "run;"), 0)
        << Log();
    se[k] = ByName("AppStdErr");
    ASSERT_EQ(se[k].size(), 21u);
  }
  ExpectClose(se[0], se[1], 1e-15, "the default is central");
  double most = 0;
  for (size_t i = 0; i < se[1].size(); ++i) most = std::max(most, std::fabs(se[2][i] / se[1][i] - 1));
  EXPECT_GT(most, 1e-10);
  EXPECT_LT(most, 1e-5);
}

// A one-factor model of 19 variables (38 parameters, 190 moments) and the
// covariance matrix it fits exactly: unit variances, covariances 0.5.
std::string OneFactor(const std::string& mode) {
  std::string data = "data cs(type=cov); input _type_ $ _name_ $ v1-v19; datalines;\nN .";
  for (int j = 0; j < 19; ++j) data += " 200";
  for (int i = 0; i < 19; ++i) {
    data += "\nCOV v" + std::to_string(i + 1);
    for (int j = 0; j < 19; ++j) data += i == j ? " 1" : " 0.5";
  }
  return data + "\n;\nrun;\nproc semra data=cs cov method=ml hessalg=" + mode + "; var v1-v19;\nfactor n=1;\nrun;";
}

// The memory plan of a stage under a memory budget (host option MEMSIZE,
// the bytes the host pools may hold). For the one-factor model 67000 bytes
// hold the stage with the Jacobian one row at a time (modes 2, 3, 4 and 6
// need about 41000 in all) but not with every row in memory (mode 1 needs
// about 93000): HESSALG=1 falls back to mode 2 and conjugate gradients
// (notes 50 and 440) and reaches the estimates of the run without a
// budget; the modes with their rows in utility files need no fallback and
// give the results of the rows in memory. 31000 bytes hold no stage (note
// 441, the step ends with code 116).
TEST_F(semra_deriv_e2e, MemoryPlanAndItsFallback) {
  ASSERT_EQ(Run(OneFactor("1")), 0) << Log();
  EXPECT_FALSE(Logged(352, 50));
  const std::vector<double> estimates = ByName("Estimate"), errors = ByName("AppStdErr");
  ASSERT_EQ(estimates.size(), 38u);
  ASSERT_EQ(Run(OneFactor("1"), "--option MEMSIZE=67000"), 0) << Log();
  EXPECT_TRUE(Logged(352, 50));
  EXPECT_TRUE(Logged(352, 440));
  EXPECT_NE(Log().find("technique LEVMAR is replaced by CONGRA"), std::string::npos) << Log();
  ExpectClose(ByName("Estimate"), estimates, 1e-6, "estimates after the fallback");
  for (const char* mode : {"2", "3", "4"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(Run(OneFactor(mode), "--option MEMSIZE=67000"), 0) << Log();
    EXPECT_FALSE(Logged(352, 50));
    EXPECT_FALSE(Logged(352, 440));
    ExpectClose(ByName("Estimate"), estimates, 1e-9, "estimates");
    ExpectClose(ByName("AppStdErr"), errors, 1e-9, "standard errors");
  }
  // The forward differences with their rows in a utility file give those
  // with every row in memory.
  ASSERT_EQ(Run(OneFactor("5")), 0) << Log();
  const std::vector<double> differences = ByName("AppStdErr");
  ASSERT_EQ(Run(OneFactor("6"), "--option MEMSIZE=67000"), 0) << Log();
  EXPECT_FALSE(Logged(352, 50));
  ExpectClose(ByName("AppStdErr"), differences, 1e-12, "standard errors by differences");
  ExpectClose(ByName("AppStdErr"), errors, 1e-6, "standard errors by differences and analytic");
  Run(OneFactor("1"), "--option MEMSIZE=31000");
  EXPECT_EQ(Step()["exit"], 116);
  EXPECT_TRUE(Logged(352, 441));
  EXPECT_EQ(TableCount("ParameterEstimates"), 0);
}

// More than 50 parameters for a technique that keeps second derivatives:
// note 435 (51 parameters of a symmetric 11 x 11 matrix, NEWRAP), not with
// 50 of them or with QUANEW.
TEST_F(semra_deriv_e2e, ManyParametersForNewtonTechniques) {
  auto run = [&](const std::string& tech, bool last) {
    return "proc semra data=pd cov method=uls maxiter=0 tech=" + tech + "; var x1-x3 y1-y8;\ncosan u(11, sym);\n"
           "matrix u [1,1] = v1 v2 v3 v4 v5 v6 v7 v8 v9 v10 v11, [2,1] = a1 a2 a3 a4 a5 a6 a7 a8 a9 a10,\n"
           "  [3,1] = b1 b2 b3 b4 b5 b6 b7 b8 b9, [4,1] = c1 c2 c3 c4 c5 c6 c7 c8, [5,1] = d1 d2 d3 d4 d5 d6 d7,\n"
           "  [6,1] = e1 e2 e3 e4 e5" + std::string(last ? " e6" : "") + ";\nrun;";
  };
  const struct {
    const char* tech;
    bool fifty_one, noted;
  } cases[] = {{"newrap", true, true}, {"newrap", false, false}, {"quanew", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tech) + (c.fifty_one ? " 51" : " 50"));
    ASSERT_LE(RunSemra(run(c.tech, c.fifty_one)), 4) << Log();
    ASSERT_EQ(Num(*Last("ProblemDescription"), 0, "Value"), c.fifty_one ? 51 : 50);
    EXPECT_EQ(Logged(352, 435), c.noted);
  }
}

// The stages of the least-squares-first methods. A moment matrix that is
// singular leaves ML nothing to weigh with: the group is estimated by ULS
// alone (note 24). A ULS stage that cannot start (its residuals overflow:
// the moments are of the order 1e154 and the start values of the error
// variances 1e156) shows nothing; the ML stage after it runs from the same
// start values and shows its fit summary but not its estimate tables.
TEST_F(semra_deriv_e2e, StagesOfTheLeastSquaresFirstMethods) {
  const std::string model =
      "lineqs x1 = l1 (0.9e77) f1 + e1, x2 = l2 (0.5e77) f1 + e2, x3 = l3 (0.65e77) f1 + e3,\n"
      "  x4 = l4 (1e77) f2 + e4, x5 = l5 (1.1e77) f2 + e5, x6 = l6 (0.92e77) f2 + e6;\n"
      "std f1-f2 = 1 1, e1-e6 = th1-th6 (VAR VAR VAR VAR VAR VAR);\ncov f1 f2 = p21 (0.4);\nrun;";
  auto with = [&](const std::string& var) {
    std::string m = model;
    for (size_t at; (at = m.find("VAR")) != std::string::npos;) m.replace(at, 3, var);
    return m;
  };
  const std::string scaled = HsWith("big", "x1 = x1 * 1e77; x2 = x2 * 1e77; x3 = x3 * 1e77; x4 = x4 * 1e77;\n"
                                           "  x5 = x5 * 1e77; x6 = x6 * 1e77;");
  // Both stages with their estimate tables at the ordinary scale.
  ASSERT_EQ(RunSemra("proc semra data=hs cov method=lsml pestim; var x1-x6;\n" +
                     std::string("lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
                                 "  x4 = l4 (1) f2 + e4, x5 = l5 (1.1) f2 + e5, x6 = l6 (0.92) f2 + e6;\n"
                                 "std f1-f2 = 1 1, e1-e6 = th1-th6 (0.5 0.5 0.5 0.5 0.5 0.5);\n"
                                 "cov f1 f2 = p21 (0.4);\nrun;")),
            0)
      << Log();
  EXPECT_EQ(TableCount("Fit"), 2);
  EXPECT_EQ(TableCount("EstManifestEq"), 2);
  ASSERT_LE(Run(Data() + scaled + "proc semra data=big cov method=lsml pestim; var x1-x6;\n" + with("1e156")), 4)
      << Log();
  EXPECT_TRUE(Logged(352, 434));
  EXPECT_EQ(TableCount("Fit"), 1);
  EXPECT_EQ(TableCount("ParameterEstimates"), 1);
  EXPECT_EQ(TableCount("EstManifestEq"), 0);
  // x4 = x1 + x2: the moments are singular.
  ASSERT_EQ(Run(HsWith("sing", "x4 = x1 + x2;") + "proc semra data=sing cov method=lsml; var x1-x6;\n" +
                "lineqs x1 = l1 f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3, x4 = l4 f2 + e4, x5 = l5 f2 + e5,\n"
                "  x6 = l6 f2 + e6;\nstd f1-f2 = 1 1, e1-e6 = th1-th6;\ncov f1 f2 = p21;\nrun;"),
            4)
      << Log();
  EXPECT_TRUE(Logged(352, 53));
  EXPECT_TRUE(Logged(352, 24));
  EXPECT_EQ(TableCount("Fit"), 1);
  // The stages' titles: ULS's and not ML's (the method's own title names both).
  auto titled = [&](const std::string& title) {
    std::istringstream in(Listing());
    for (std::string line; std::getline(in, line);) {
      const size_t a = line.find_first_not_of(' ');
      if (a != std::string::npos && line.substr(a, line.find_last_not_of(' ') + 1 - a) == title) return true;
    }
    return false;
  };
  EXPECT_TRUE(titled("Unweighted Least-Squares Estimation"));
  EXPECT_FALSE(titled("Maximum Likelihood Estimation"));
}

}  // namespace
}  // namespace qor::test
