// MANOVA and REPEATED end to end through qor: the multivariate criteria,
// canonical analysis, partial correlations and M= transformations on R's
// iris data; one and two within-subject factors with a between-subject
// effect on R's carData::OBrienKaiser (multivariate tests, univariate tests
// with Greenhouse-Geisser and Huynh-Feldt epsilons, sphericity, means).
// Expected values: tests/reference/lmfman.R.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace {

using qor::test::Close;

const char* const kIris = R"(data iris; input sl sw pl pw sp @@; datalines;
5.1 3.5 1.4 0.2 1
4.9 3 1.4 0.2 1
4.7 3.2 1.3 0.2 1
4.6 3.1 1.5 0.2 1
5 3.6 1.4 0.2 1
5.4 3.9 1.7 0.4 1
4.6 3.4 1.4 0.3 1
5 3.4 1.5 0.2 1
4.4 2.9 1.4 0.2 1
4.9 3.1 1.5 0.1 1
5.4 3.7 1.5 0.2 1
4.8 3.4 1.6 0.2 1
4.8 3 1.4 0.1 1
4.3 3 1.1 0.1 1
5.8 4 1.2 0.2 1
5.7 4.4 1.5 0.4 1
5.4 3.9 1.3 0.4 1
5.1 3.5 1.4 0.3 1
5.7 3.8 1.7 0.3 1
5.1 3.8 1.5 0.3 1
5.4 3.4 1.7 0.2 1
5.1 3.7 1.5 0.4 1
4.6 3.6 1 0.2 1
5.1 3.3 1.7 0.5 1
4.8 3.4 1.9 0.2 1
5 3 1.6 0.2 1
5 3.4 1.6 0.4 1
5.2 3.5 1.5 0.2 1
5.2 3.4 1.4 0.2 1
4.7 3.2 1.6 0.2 1
4.8 3.1 1.6 0.2 1
5.4 3.4 1.5 0.4 1
5.2 4.1 1.5 0.1 1
5.5 4.2 1.4 0.2 1
4.9 3.1 1.5 0.2 1
5 3.2 1.2 0.2 1
5.5 3.5 1.3 0.2 1
4.9 3.6 1.4 0.1 1
4.4 3 1.3 0.2 1
5.1 3.4 1.5 0.2 1
5 3.5 1.3 0.3 1
4.5 2.3 1.3 0.3 1
4.4 3.2 1.3 0.2 1
5 3.5 1.6 0.6 1
5.1 3.8 1.9 0.4 1
4.8 3 1.4 0.3 1
5.1 3.8 1.6 0.2 1
4.6 3.2 1.4 0.2 1
5.3 3.7 1.5 0.2 1
5 3.3 1.4 0.2 1
7 3.2 4.7 1.4 2
6.4 3.2 4.5 1.5 2
6.9 3.1 4.9 1.5 2
5.5 2.3 4 1.3 2
6.5 2.8 4.6 1.5 2
5.7 2.8 4.5 1.3 2
6.3 3.3 4.7 1.6 2
4.9 2.4 3.3 1 2
6.6 2.9 4.6 1.3 2
5.2 2.7 3.9 1.4 2
5 2 3.5 1 2
5.9 3 4.2 1.5 2
6 2.2 4 1 2
6.1 2.9 4.7 1.4 2
5.6 2.9 3.6 1.3 2
6.7 3.1 4.4 1.4 2
5.6 3 4.5 1.5 2
5.8 2.7 4.1 1 2
6.2 2.2 4.5 1.5 2
5.6 2.5 3.9 1.1 2
5.9 3.2 4.8 1.8 2
6.1 2.8 4 1.3 2
6.3 2.5 4.9 1.5 2
6.1 2.8 4.7 1.2 2
6.4 2.9 4.3 1.3 2
6.6 3 4.4 1.4 2
6.8 2.8 4.8 1.4 2
6.7 3 5 1.7 2
6 2.9 4.5 1.5 2
5.7 2.6 3.5 1 2
5.5 2.4 3.8 1.1 2
5.5 2.4 3.7 1 2
5.8 2.7 3.9 1.2 2
6 2.7 5.1 1.6 2
5.4 3 4.5 1.5 2
6 3.4 4.5 1.6 2
6.7 3.1 4.7 1.5 2
6.3 2.3 4.4 1.3 2
5.6 3 4.1 1.3 2
5.5 2.5 4 1.3 2
5.5 2.6 4.4 1.2 2
6.1 3 4.6 1.4 2
5.8 2.6 4 1.2 2
5 2.3 3.3 1 2
5.6 2.7 4.2 1.3 2
5.7 3 4.2 1.2 2
5.7 2.9 4.2 1.3 2
6.2 2.9 4.3 1.3 2
5.1 2.5 3 1.1 2
5.7 2.8 4.1 1.3 2
6.3 3.3 6 2.5 3
5.8 2.7 5.1 1.9 3
7.1 3 5.9 2.1 3
6.3 2.9 5.6 1.8 3
6.5 3 5.8 2.2 3
7.6 3 6.6 2.1 3
4.9 2.5 4.5 1.7 3
7.3 2.9 6.3 1.8 3
6.7 2.5 5.8 1.8 3
7.2 3.6 6.1 2.5 3
6.5 3.2 5.1 2 3
6.4 2.7 5.3 1.9 3
6.8 3 5.5 2.1 3
5.7 2.5 5 2 3
5.8 2.8 5.1 2.4 3
6.4 3.2 5.3 2.3 3
6.5 3 5.5 1.8 3
7.7 3.8 6.7 2.2 3
7.7 2.6 6.9 2.3 3
6 2.2 5 1.5 3
6.9 3.2 5.7 2.3 3
5.6 2.8 4.9 2 3
7.7 2.8 6.7 2 3
6.3 2.7 4.9 1.8 3
6.7 3.3 5.7 2.1 3
7.2 3.2 6 1.8 3
6.2 2.8 4.8 1.8 3
6.1 3 4.9 1.8 3
6.4 2.8 5.6 2.1 3
7.2 3 5.8 1.6 3
7.4 2.8 6.1 1.9 3
7.9 3.8 6.4 2 3
6.4 2.8 5.6 2.2 3
6.3 2.8 5.1 1.5 3
6.1 2.6 5.6 1.4 3
7.7 3 6.1 2.3 3
6.3 3.4 5.6 2.4 3
6.4 3.1 5.5 1.8 3
6 3 4.8 1.8 3
6.9 3.1 5.4 2.1 3
6.7 3.1 5.6 2.4 3
6.9 3.1 5.1 2.3 3
5.8 2.7 5.1 1.9 3
6.8 3.2 5.9 2.3 3
6.7 3.3 5.7 2.5 3
6.7 3 5.2 2.3 3
6.3 2.5 5 1.9 3
6.5 3 5.2 2 3
6.2 3.4 5.4 2.3 3
5.9 3 5.1 1.8 3
;
run;
)";

const char* const kOBrienKaiser = R"(data ok; input trt gender pre1-pre5 post1-post5 fup1-fup5; datalines;
1 2 1 2 4 2 1 3 2 5 3 2 2 3 2 4 4
1 2 4 4 5 3 4 2 2 3 5 3 4 5 6 4 1
1 2 5 6 5 7 7 4 5 7 5 4 7 6 9 7 6
1 1 5 4 7 5 4 2 2 3 5 3 4 4 5 3 4
1 1 3 4 6 4 3 6 7 8 6 3 4 3 6 4 3
2 2 7 8 7 9 9 9 9 10 8 9 9 10 11 9 6
2 2 5 5 6 4 5 7 7 8 10 8 8 9 11 9 8
2 1 2 3 5 3 2 2 4 8 6 5 6 6 7 5 6
2 1 3 3 4 6 4 4 5 6 4 1 5 4 7 5 4
3 2 4 4 5 3 4 6 7 6 8 8 8 8 9 7 8
3 2 3 3 4 2 3 5 4 7 5 4 5 6 8 6 5
3 2 6 7 8 6 3 9 10 11 9 6 8 7 10 8 7
3 1 5 5 6 8 6 4 6 6 8 6 7 7 8 10 8
3 1 2 2 3 1 2 5 6 7 5 2 6 7 8 6 3
3 1 2 2 3 4 4 6 6 7 9 7 7 7 8 6 7
3 1 4 5 7 5 4 7 7 8 6 7 7 8 10 8 7
;
run;
)";

class lmfman_e2e : public qor::test::QorRun {
 protected:
  // Value, F, NumDF, DenDF and p of one MultStat row against R.
  static void expect_row(const nlohmann::json& t, size_t row, const double* want) {
    const char* cols[] = {"Value", "FValue", "NumDF", "DenDF", "ProbF"};
    for (int k = 0; k < 5; ++k)
      EXPECT_TRUE(Close(Num(t, row, cols[k]), want[k], 1e-8, 1e-300)) << "row " << row << " " << cols[k];
  }
};

// summary.manova for Wilks, Pillai and Roy; McKeon's F for Hotelling-Lawley.
TEST_F(lmfman_e2e, IrisCriteriaCanonicalAnalysisAndPartialCorrelations) {
  ASSERT_EQ(Run(std::string(kIris) + "proc lmf data=iris; class sp; model sl sw pl pw = sp / nouni;\n"
                                     "manova h=sp / printe printh canonical; run; quit;\n"),
            0);
  const nlohmann::json* m = Table("MultStat");
  ASSERT_NE(m, nullptr);
  const double want[4][5] = {
      {0.023438630650878204, 199.14534354008487, 8, 288, 1.3650058325892687e-112},
      {1.1918988250414762, 53.466488784614242, 8, 290, 9.7421627194210073e-53},
      {32.477320240900973, 582.19701811058928, 8, 203.40239043824732, 1.0774199831270141e-135},
      {32.191929198277904, 1166.9574334375741, 4, 145, 3.7872976496361314e-109}};
  for (size_t r = 0; r < 4; ++r) expect_row(*m, r, want[r]);
  EXPECT_EQ(Text(*m, 0, "Statistic"), "Wilks' Lambda");

  const nlohmann::json* c = Table("CanAnalysis");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ((*c)["rows"].size(), 2u);
  EXPECT_TRUE(Close(Num(*c, 0, "CanCorr"), 0.98482089443208409, 1e-9));
  EXPECT_TRUE(Close(Num(*c, 1, "CanCorr"), 0.47119701923025731, 1e-9));
  EXPECT_TRUE(Close(Num(*c, 1, "FValue"), 13.793900393450365, 1e-8));
  EXPECT_TRUE(Close(Num(*c, 1, "ProbF"), 5.7944649194571824e-08, 1e-7));
  // Raw coefficients: MASS::lda's scaling up to the sign of each vector.
  const nlohmann::json* k = Table("CanCoef");
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(Close(std::fabs(Num(*k, 2, "RCan1")), 2.2012116555617731, 1e-8));
  EXPECT_TRUE(Close(std::fabs(Num(*k, 1, "RCan2")), 2.1645212346584399, 1e-8));

  // Error SSCP, hypothesis SSCP and the partial correlations with p-values.
  const nlohmann::json* e = Table("ErrorSSCP");
  const nlohmann::json* h = Table("HypothesisSSCP");
  ASSERT_TRUE(e && h);
  EXPECT_TRUE(Close(Num(*e, 2, "sl"), 24.624600000000001, 1e-12));
  EXPECT_TRUE(Close(Num(*h, 3, "pl"), 186.77399999999938, 1e-12));
  const nlohmann::json* pc = Table("PartialCorr");
  ASSERT_NE(pc, nullptr);
  EXPECT_TRUE(Close(Num(*pc, 2, "sl"), 0.53023578325192278, 1e-12));   // (sw, sl)
  EXPECT_TRUE(Close(Num(*pc, 3, "sl"), 4.1873398341730821e-12, 1e-6));  // its p-value
  EXPECT_TRUE(Close(Num(*pc, 6, "pl"), 0.48445889121523117, 1e-12));   // (pw, pl)
}

// M= as rows of numbers with MNAMES= and as equations with PREFIX= give the
// same transformation and the tests of the transformed responses.
TEST_F(lmfman_e2e, TransformationInBothForms) {
  const double wilks[] = {0.042006557661252414, 283.17572200040377, 4, 292, 3.7206414027971634e-99};
  const double pillai[] = {0.96076100730647385, 67.949657906889769, 4, 294, 1.1501884203353006e-40};
  const double roy[] = {22.737025119875739, 1671.1713463108667, 2, 147, 8.0568954856409124e-102};
  const struct {
    const char* manova;
    const char* first;
    const char* second;
  } forms[] = {{"manova h=sp m=(1 -1 0 0, 0 1 -1 0) mnames=d1 d2 / printe;", "d1", "d2"},
               {"manova h=sp m=sl - sw, sw - pl prefix=dif / printe;", "dif1", "dif2"},
               {"manova h=sp m=sl - sw, sw - pl mnames=d1;", "d1", "MVAR2"}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.manova);
    ASSERT_EQ(Run(std::string(kIris) + "proc lmf data=iris; class sp; model sl sw pl pw = sp / nouni;\n" + f.manova +
                  " run; quit;\n"),
              0);
    const nlohmann::json* t = Table("MANOVATransform");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Text(*t, 0, "RowName"), f.first);
    EXPECT_EQ(Text(*t, 1, "RowName"), f.second);
    const double row1[] = {0, 1, -1, 0};
    const char* deps[] = {"sl", "sw", "pl", "pw"};
    for (int j = 0; j < 4; ++j) EXPECT_EQ(Num(*t, 1, deps[j]), row1[j]) << deps[j];
    const nlohmann::json* m = Table("MultStat");
    ASSERT_NE(m, nullptr);
    expect_row(*m, 0, wilks);
    expect_row(*m, 1, pillai);
    expect_row(*m, 3, roy);
    if (const nlohmann::json* e = Table("ErrorSSCP")) {
      EXPECT_TRUE(Close(Num(*e, 1, f.first), -19.835799999999985, 1e-12));
    }
  }
  // ORTH on two equal rows: the second becomes zero and the rank note follows.
  ASSERT_EQ(Run(std::string(kIris) + "proc lmf data=iris; class sp; model sl sw pl pw = sp / nouni;\n"
                                     "manova h=sp m=(1 -1 0 0, 1 -1 0 0) / orth; run; quit;\n"),
            0);
  const nlohmann::json* o = Table("MANOVATransform");
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(Close(Num(*o, 0, "sl"), std::sqrt(0.5), 1e-15));
  for (const char* dep : {"sl", "sw", "pl", "pw"}) EXPECT_EQ(Num(*o, 1, dep), 0) << dep;
  ASSERT_TRUE(Step().contains("notes"));
  EXPECT_EQ(Step()["notes"].size(), 1u);
  // A row of the wrong length, and a variable that is not a dependent: the
  // MANOVA statement is not carried out, and the step ends with a warning.
  ASSERT_EQ(Run(std::string(kIris) + "proc lmf data=iris; class sp; model sl sw pl pw = sp / nouni;\n"
                                     "manova h=sp m=(1 -1 0 0, 0 1); run; quit;\n"),
            4);
  EXPECT_TRUE(Logged(172, 228));
  EXPECT_EQ(Table("MultStat"), nullptr);
  ASSERT_EQ(Run(std::string(kIris) + "proc lmf data=iris; class sp; model sl sw pl = sp / nouni;\n"
                                     "manova h=sp m=sl - pw; run; quit;\n"),
            4);
  EXPECT_TRUE(Logged(172, 28));
  EXPECT_EQ(Table("MultStat"), nullptr);
}

// car::Anova of the multivariate linear model (type 3), mauchly.test, and
// the Huynh-Feldt epsilon by the procedure's formula written out in R.
TEST_F(lmfman_e2e, RepeatedOneWithinFactor) {
  ASSERT_EQ(Run(std::string(kOBrienKaiser) + "proc lmf data=ok; class trt; model pre1-pre5 = trt / nouni;\n"
                                             "repeated hour 5 polynomial / printe mean; run; quit;\n"),
            0);
  // Multivariate: hour, then hour*trt; rows Wilks, Pillai, Roy.
  const double mv[2][15] = {
      {0.20925195938724653, 9.4473194292696778, 4, 10, 0.0019873798995655723, 0.79074804061275339, 9.4473194292696725,
       4, 10, 0.0019873798995655757, 3.7789277717078722, 9.4473194292696796, 4, 10, 0.0019873798995655688},
      {0.85765793061657347, 0.19949765636266603, 8, 20, 0.98760124212163847, 0.14762914709892414, 0.21916785933346922,
       8, 22, 0.98370781952392616, 0.094718758117188037, 0.2604765848222671, 4, 11, 0.89719437132253721}};
  for (int t = 0; t < 2; ++t) {
    const nlohmann::json* m = Table("MultStat", t);
    ASSERT_NE(m, nullptr);
    expect_row(*m, 0, mv[t]);
    expect_row(*m, 1, mv[t] + 5);
    expect_row(*m, 3, mv[t] + 10);
  }
  // Between subjects, then the univariate within-subject tests.
  const nlohmann::json* b = Table("ModelANOVA", 0);
  const nlohmann::json* u = Table("ModelANOVA", 1);
  ASSERT_TRUE(b && u);
  EXPECT_TRUE(Close(Num(*b, 0, "FValue"), 0.3612481032, 1e-9));
  ASSERT_EQ((*u)["rows"].size(), 3u);
  EXPECT_EQ(Text(*u, 1, "Source"), "hour*trt");
  EXPECT_EQ(Text(*u, 2, "Source"), "Error(hour)");
  const struct {
    double ss, f, p, gg, hf;
  } want[] = {{19.804647160068853, 4.7867805884894192, 0.002306374908133851, 0.014790025893212102, 0.0064399189501001888},
              {2.714285714285714, 0.32802124833997354, 0.95148825283150718, 0.86753493421478389, 0.91644043111289242}};
  for (size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(Close(Num(*u, r, "SS"), want[r].ss, 1e-10));
    EXPECT_TRUE(Close(Num(*u, r, "FValue"), want[r].f, 1e-10));
    EXPECT_TRUE(Close(Num(*u, r, "ProbF"), want[r].p, 1e-8));
    EXPECT_TRUE(Close(Num(*u, r, "ProbFGG"), want[r].gg, 1e-8));
    EXPECT_TRUE(Close(Num(*u, r, "ProbFHF"), want[r].hf, 1e-8));
  }
  EXPECT_TRUE(Close(Num(*u, 2, "SS"), 53.78571428571427, 1e-10));
  const nlohmann::json* eps = Table("Epsilons");
  ASSERT_NE(eps, nullptr);
  EXPECT_TRUE(Close(Num(*eps, 0, "Value"), 0.5339192478317758, 1e-10));
  EXPECT_TRUE(Close(Num(*eps, 1, "Value"), 0.74028616038827144, 1e-10));
  // Mauchly's criterion on the orthogonal components.
  const nlohmann::json* sp = Table("Sphericity");
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(Num(*sp, 1, "DF"), 9);
  EXPECT_TRUE(Close(Num(*sp, 1, "Mauchly"), 0.12369951820652529, 1e-10));
  EXPECT_TRUE(Close(Num(*sp, 1, "ChiSq"), 23.859690461586833, 1e-10));
  EXPECT_TRUE(Close(Num(*sp, 1, "ProbChiSq"), 0.0045287368405304623, 1e-8));
  // Means of the five measurements.
  const nlohmann::json* mn = Table("RepeatedMeans");
  ASSERT_NE(mn, nullptr);
  EXPECT_TRUE(Close(Num(*mn, 2, "Mean"), 5.3125, 1e-14));
  EXPECT_TRUE(Close(Num(*mn, 3, "SD"), 2.2509257354845511, 1e-12));
  EXPECT_EQ(Num(*mn, 3, "N"), 16);
}

TEST_F(lmfman_e2e, RepeatedTwoWithinFactors) {
  ASSERT_EQ(Run(std::string(kOBrienKaiser) +
                "proc lmf data=ok; class trt; model pre1-pre5 post1-post5 fup1-fup5 = trt / nouni;\n"
                "repeated phase 3, hour 5 polynomial / mean; run; quit;\n"),
            0);
  // Effects in the order phase, hour, phase*hour; the MultStat tables follow
  // each effect's sources (intercept, trt).
  const struct {
    int mult;
    double wilks[5];
  } mv[] = {{0, {0.20910927413737057, 22.693131974904222, 2, 12, 8.3606446856654231e-05}},
            {1, {0.35867768595041344, 4.0184162218621164, 4, 24, 0.012377817002207425}},
            {2, {0.097752631579578281, 23.074759058683803, 4, 10, 4.9191647038557489e-05}},
            {4, {0.43723822796505346, 0.96531204737190601, 8, 6, 0.53253199924795891}},
            {5, {0.49405658965296889, 0.31702087331635942, 16, 12, 0.98284615673229148}}};
  for (const auto& t : mv) {
    const nlohmann::json* m = Table("MultStat", t.mult);
    ASSERT_NE(m, nullptr) << t.mult;
    expect_row(*m, 0, t.wilks);
  }
  const struct {
    const char* effect;
    double ss, error, gg, hf;
  } uni[] = {{"phase", 136.78915662650601, 92.166666666666671, 2.3752825051575408e-05, 7.2893437507698508e-06},
             {"hour", 103.27406769936886, 72.81428571, 1.261214e-05, 6.0099277056679292e-07},
             {"phase*hour", 12.1111302352266, 116.9571428571428, 0.26520675160964702, 0.23847966227502607}};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(uni[k].effect);
    const nlohmann::json* u = Table("ModelANOVA", k + 1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(Text(*u, 0, "Source"), uni[k].effect);
    EXPECT_TRUE(Close(Num(*u, 0, "SS"), uni[k].ss, 1e-10));
    EXPECT_TRUE(Close(Num(*u, 2, "SS"), uni[k].error, 1e-8));
    EXPECT_TRUE(Close(Num(*u, 0, "ProbFGG"), uni[k].gg, 1e-6));
    EXPECT_TRUE(Close(Num(*u, 0, "ProbFHF"), uni[k].hf, 1e-8));
  }
  EXPECT_TRUE(Close(Num(*Table("ModelANOVA", 1), 1, "SS"), 76.999999999999957, 1e-10));  // phase*trt
  // Huynh-Feldt above 1 is shown as computed and used as 1.
  const nlohmann::json* eps = Table("Epsilons", 0);
  ASSERT_NE(eps, nullptr);
  EXPECT_TRUE(Close(Num(*eps, 1, "Value"), 1.148578125221283, 1e-10));
  EXPECT_TRUE(Close(Num(*Table("ModelANOVA", 1), 0, "ProbFHF"), Num(*Table("ModelANOVA", 1), 0, "ProbF"), 1e-14));
  // Means of phase pool its five hours.
  const nlohmann::json* mn = Table("RepeatedMeans", 0);
  ASSERT_NE(mn, nullptr);
  ASSERT_EQ((*mn)["rows"].size(), 3u);
  EXPECT_EQ(Num(*mn, 1, "N"), 80);
  EXPECT_TRUE(Close(Num(*mn, 1, "Mean"), 5.75, 1e-14));
  EXPECT_TRUE(Close(Num(*mn, 1, "SD"), 2.3303175206043152, 1e-12));
  EXPECT_EQ(TableCount("RepeatedMeans"), 3);
}

// Two factors whose names agree in their first 30 characters: cut to fit
// their numbers, the names of the transformed variables were one and the
// same (also under NAMELEN=70); the second factor's prefix now ends in a
// number that sets it apart, with a note.
TEST_F(lmfman_e2e, RepeatedFactorsAlikeInTheirFirst30Characters) {
  ASSERT_EQ(Run("data r; input g y1 y2 y3 y4 @@; datalines;\n"
                "1 3 4 6 7 1 2 4 5 8 1 4 4 7 7 2 5 6 6 9 2 4 7 8 8 2 6 6 9 10 1 3 5 5 8 2 5 7 8 9\n;\nrun;\n"
                "proc lmf data=r namelen=70; class g; model y1-y4 = g / nouni;\n"
                "repeated abcdefghijabcdefghijabcdefghijTa 2, abcdefghijabcdefghijabcdefghijDb 2 / printe;\nrun; quit;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(172, 418));
  EXPECT_NE(Step().dump().find("abcdefghijabcdefghijabcdefghij_1*abcdefghijabcdefghijabcdefghi2_1"), std::string::npos);
}

// Two subjects in two groups leave the within-subject error no degrees of
// freedom: its sum of squares is 0 and its mean square missing (it was
// printed 0). Time's SS is 2 ((4 - 5.5)^2 + (5 - 5.5)^2 + (7.5 - 5.5)^2).
TEST_F(lmfman_e2e, WithinSubjectErrorWithoutDegreesOfFreedom) {
  ASSERT_EQ(Run("data r; input g y1 y2 y3; datalines;\n1 3 4 6\n2 5 6 9\n;\nrun;\n"
                "proc lmf data=r; class g; model y1-y3 = g / nouni; repeated t 3 / nom; run; quit;\n"),
            0)
      << Log();
  const nlohmann::json* u = Table("ModelANOVA", 1);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ((*u)["rows"].size(), 3u);
  EXPECT_TRUE(Close(Num(*u, 0, "SS"), 13, 1e-12));
  EXPECT_EQ(Text(*u, 2, "Source"), "Error(t)");
  EXPECT_EQ(Num(*u, 2, "DF"), 0);
  EXPECT_EQ(Num(*u, 2, "SS"), 0);
  EXPECT_TRUE(std::isnan(Num(*u, 2, "MS")));
}

// The same analyses with the responses in other units: times 1e-5 (the
// sphericity test's pivots are judged against their own diagonal, not an
// absolute 1e-8 that took W = 0.861 for 0.124), and shifted by 1e6, some
// 5e5 times their spread (the intercept's hypothesis is transformed through
// its factor, and the pooled means' deviations are taken about the means,
// where the raw sums of squares lost the fourth digit of Wilks' lambda, the
// within-subject sums of squares and the standard deviations). The
// expected values are R's of the two tests above, scaled as the units say.
TEST_F(lmfman_e2e, RepeatedMeasuresInOtherUnits) {
  auto in_units = [](const std::string& vars, int n, const std::string& change) {
    std::string data = kOBrienKaiser;
    const std::string to = "array v{" + std::to_string(n) + "} " + vars + "; do i = 1 to " + std::to_string(n) +
                           "; v{i} = v{i}" + change + "; end; drop i; datalines;";
    return data.replace(data.find("datalines;"), 10, to);
  };
  ASSERT_EQ(Run(in_units("pre1-pre5", 5, " * 1e-5") +
                "proc lmf data=ok; class trt; model pre1-pre5 = trt / nouni;\n"
                "repeated hour 5 polynomial / printe mean; run; quit;\n"),
            0)
      << Log();
  const nlohmann::json* sp = Table("Sphericity");
  ASSERT_NE(sp, nullptr);
  for (size_t r = 0; r < 2; ++r) {
    EXPECT_TRUE(Close(Num(*sp, r, "Mauchly"), 0.12369951820652529, 1e-10)) << r;
    EXPECT_TRUE(Close(Num(*sp, r, "ChiSq"), 23.859690461586833, 1e-10)) << r;
  }
  EXPECT_TRUE(Close(Num(*Table("ModelANOVA", 1), 0, "SS"), 19.804647160068853e-10, 1e-9));
  EXPECT_TRUE(Close(Num(*Table("RepeatedMeans"), 3, "SD"), 2.2509257354845511e-5, 1e-11));

  ASSERT_EQ(Run(in_units("pre1-pre5 post1-post5 fup1-fup5", 15, " + 1e6") +
                "proc lmf data=ok; class trt; model pre1-pre5 post1-post5 fup1-fup5 = trt / nouni;\n"
                "repeated phase 3, hour 5 polynomial / mean; run; quit;\n"),
            0)
      << Log();
  const double phase[] = {0.20910927413737057, 22.693131974904222, 2, 12, 8.3606446856654231e-05};
  expect_row(*Table("MultStat", 0), 0, phase);
  const nlohmann::json* u = Table("ModelANOVA", 1);
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(Close(Num(*u, 0, "SS"), 136.78915662650601, 1e-8));
  EXPECT_TRUE(Close(Num(*u, 0, "ProbFHF"), 7.2893437507698508e-06, 1e-6));
  const nlohmann::json* mn = Table("RepeatedMeans", 0);
  ASSERT_NE(mn, nullptr);
  EXPECT_TRUE(Close(Num(*mn, 1, "Mean"), 1e6 + 5.75, 1e-14));
  EXPECT_TRUE(Close(Num(*mn, 1, "SD"), 2.3303175206043152, 1e-9));
}

// The canonical analysis of transformed responses says what they are: the
// M= transformation, or the within-subject effect's contrasts.
TEST_F(lmfman_e2e, CanonicalAnalysisNamesTheTransformation) {
  ASSERT_EQ(Run(std::string(kIris) + "proc lmf data=iris; class sp; model sl sw pl = sp / nouni;\n"
                                     "manova h=sp m=sl - sw, sw - pl / canonical;\n"
                                     "repeated t 3 / canonical nou; run; quit;\n"),
            0)
      << Log();
  const std::string listing = Listing();
  EXPECT_NE(listing.find("Variables have been transformed by the M Matrix"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Canonical Analysis of t_N represents"), std::string::npos) << listing;
}

// A CONTRAST statement is tested as a hypothesis of its own.
TEST_F(lmfman_e2e, ContrastUnderManova) {
  ASSERT_EQ(Run(std::string(kIris) + "proc lmf data=iris; class sp; model sl sw pl pw = sp / nouni;\n"
                                     "contrast '1 vs 2' sp 1 -1 0; manova h=sp; run; quit;\n"),
            0);
  ASSERT_EQ(TableCount("MultStat"), 2);
  const nlohmann::json* m = Table("MultStat", 1);
  ASSERT_NE(m, nullptr);
  const double want[] = {0.06141365101444813, 550.18889131881554, 4, 144, 3.9017568127870872e-86,
                         0.9385863489855486, 550.18889131878439, 4, 144, 3.9017568128019338e-86,
                         15.283024758856053, 550.18889131881792, 4, 144, 3.9017568127858684e-86};
  expect_row(*m, 0, want);
  expect_row(*m, 1, want + 5);
  expect_row(*m, 3, want + 10);
}

// SUMMARY: the univariate analysis of each response variable, for MANOVA
// (M= rows) and for the transformed variables of REPEATED.
TEST_F(lmfman_e2e, SummaryTables) {
  ASSERT_EQ(Run(std::string(kIris) + "proc lmf data=iris; class sp; model sl sw pl pw = sp / nouni;\n"
                                     "manova h=sp m=(1 -1 0 0, 0 1 -1 0) / summary; run; quit;\n"),
            0);
  const nlohmann::json* t = Table("Tests", 0);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(Close(Num(*t, 0, "SS"), 114.46239999999992, 1e-10));
  EXPECT_TRUE(Close(Num(*t, 1, "SS"), 28.658199999999997, 1e-10));
  EXPECT_TRUE(Close(Num(*t, 0, "FValue"), 293.56297325023888, 1e-10));
  EXPECT_EQ(TableCount("Tests"), 2);
  // A CONTRAST with E= gets its own table per variable.
  ASSERT_EQ(Run(std::string(kOBrienKaiser) + "proc lmf data=ok; class trt gender;\n"
                                             "model pre1-pre3 = trt gender trt*gender / nouni;\n"
                                             "contrast 'c2' trt 1 0 -1 / e=trt*gender;\n"
                                             "manova h=trt / summary; run; quit;\n"),
            0);
  ASSERT_EQ(TableCount("AltErrContrasts"), 3);
  const nlohmann::json* a = Table("AltErrContrasts", 1);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(Close(Num(*a, 0, "SS"), 0.019607843137254832, 1e-9));
  EXPECT_TRUE(Close(Num(*a, 0, "FValue"), 0.0057205490892008794, 1e-8));
  EXPECT_TRUE(Close(Num(*a, 0, "ProbF"), 0.94659478763469862, 1e-8));
  ASSERT_EQ(Run(std::string(kOBrienKaiser) + "proc lmf data=ok; class trt; model pre1-pre5 = trt / nouni;\n"
                                             "repeated hour polynomial / summary nom nou; run; quit;\n"),
            0);
  EXPECT_EQ(TableCount("MultStat"), 0);
  // Between-subjects table, then one table per transformed variable.
  ASSERT_EQ(TableCount("ModelANOVA"), 5);
  const nlohmann::json* q = Table("ModelANOVA", 2);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Text(*q, 0, "Source"), "Mean");
  const double want[] = {13.337404720924509, 0.3338010204081634, 15.66173469387755};
  for (size_t r = 0; r < 3; ++r) EXPECT_TRUE(Close(Num(*q, r, "SS"), want[r], 1e-10)) << r;
}

// A TEST statement: the between-subject effect and its crossing with the
// within-subject effect, each against the error the statement names.
TEST_F(lmfman_e2e, RepeatedWithTestStatement) {
  ASSERT_EQ(Run(std::string(kOBrienKaiser) + "proc lmf data=ok; class trt gender;\n"
                                             "model pre1-pre5 = trt gender trt*gender / nouni;\n"
                                             "test h=trt e=trt*gender;\n"
                                             "repeated hour 5 polynomial / nom; run; quit;\n"),
            0);
  ASSERT_EQ(TableCount("AltErrTests"), 2);
  const double want[2][2] = {{0.2655120228686737, 0.79019399415360059}, {0.42536160651593852, 0.87599859619196607}};
  const char* source[] = {"trt", "hour*trt"};
  for (int t = 0; t < 2; ++t) {
    const nlohmann::json* a = Table("AltErrTests", t);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Text(*a, 0, "Source"), source[t]);
    EXPECT_TRUE(Close(Num(*a, 0, "FValue"), want[t][0], 1e-9));
    EXPECT_TRUE(Close(Num(*a, 0, "ProbF"), want[t][1], 1e-8));
  }
}

// OUTSTAT= receives the canonical correlations, the total structure and the
// raw coefficients; with M= it receives none.
TEST_F(lmfman_e2e, CanonicalRowsOfOutstat) {
  ASSERT_EQ(Run(std::string(kIris) + "proc lmf data=iris outstat=st noprint; class sp; model sl sw pl pw = sp;\n"
                                     "manova h=sp / canonical; run; quit;\n"),
            0);
  std::vector<std::vector<std::string>> rows;
  for (const auto& cells : Csv("st.csv")) {
    if (cells.size() > 6 && (cells[2] == "CANCORR" || cells[2] == "STRUCTUR" || cells[2] == "SCORE")) rows.push_back(cells);
  }
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(Close(std::stod(rows[0][3]), 0.98482089443208409, 1e-9));
  EXPECT_TRUE(Close(std::stod(rows[0][4]), 0.47119701923025731, 1e-9));
  EXPECT_EQ(rows[1][0], "CAN1");
  EXPECT_TRUE(Close(std::fabs(std::stod(rows[1][5])), 0.98495127358136791, 1e-9));  // pl with CAN1
  EXPECT_EQ(rows[4][2], "SCORE");
  EXPECT_TRUE(Close(std::fabs(std::stod(rows[4][4])), 2.1645212346584399, 1e-8));  // sw on CAN2
  ASSERT_EQ(Run(std::string(kIris) + "proc lmf data=iris outstat=st noprint; class sp; model sl sw pl pw = sp;\n"
                                     "manova h=sp m=sl - sw, pl - pw / canonical; run; quit;\n"),
            0);
  EXPECT_EQ(Work("st.csv").find("CANCORR"), std::string::npos);
}

// A BY group too small for CANONICAL does not switch it off for the next.
TEST_F(lmfman_e2e, CanonicalOffInOneByGroupOnly) {
  // Group 1 holds one observation, group 2 the iris data.
  std::string program = "data both; input g sl sw pl pw sp; datalines;\n1 5.1 3.5 1.4 0.2 1\n";
  const std::string iris = kIris;
  size_t at = iris.find('\n') + 1;
  for (size_t end; (end = iris.find('\n', at)) != std::string::npos && iris[at] != ';'; at = end + 1)
    program += "2 " + iris.substr(at, end - at + 1);
  program += ";\nrun;\nproc lmf data=both; by g; class sp; model sl sw pl pw = sp / nouni;\n"
             "manova h=sp / canonical; run; quit;\n";
  ASSERT_EQ(Run(program), 4);
  EXPECT_TRUE(Logged(172, 198));
  EXPECT_EQ(TableCount("CanAnalysis"), 1);
  const nlohmann::json* c = Table("CanAnalysis");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Close(Num(*c, 0, "CanCorr"), 0.98482089443208409, 1e-9));
}

// Each transformation prints its matrix under PRINTM.
TEST_F(lmfman_e2e, RepeatedTransformations) {
  const struct {
    const char* kind;
    double rows[3][3];
    int count;
  } cases[] = {{"contrast(1)", {{-1, 1, 0}, {-1, 0, 1}}, 2},  {"profile", {{1, -1, 0}, {0, 1, -1}}, 2},
               {"helmert", {{1, -0.5, -0.5}, {0, 1, -1}}, 2}, {"mean(3)", {{1, -0.5, -0.5}, {-0.5, 1, -0.5}}, 2},
               {"identity", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(Run(std::string(kOBrienKaiser) + "proc lmf data=ok; class trt; model pre1-pre3 = trt / nouni;\n" +
                  "repeated t 3 " + c.kind + " / printm nom; run; quit;\n"),
              0);
    const nlohmann::json* t = Table("RepeatedTransform");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ((*t)["rows"].size(), static_cast<size_t>(c.count));
    const char* deps[] = {"pre1", "pre2", "pre3"};
    for (int i = 0; i < c.count; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(Num(*t, static_cast<size_t>(i), deps[j]), c.rows[i][j]) << i << j;
  }
  // IDENTITY: no univariate tests.
  EXPECT_EQ(TableCount("Epsilons"), 0);
  // Levels that do not fit the dependents end the REPEATED statement only.
  ASSERT_EQ(Run(std::string(kOBrienKaiser) + "proc lmf data=ok; class trt; model pre1-pre5 post1 = trt / nouni;\n"
                                             "repeated a, b 4; run; quit;\n"),
            4);
  EXPECT_TRUE(Logged(172, 73));
}

}  // namespace
