// Maximum likelihood, iterative proportional fitting, contrasts, predicted
// values and the OUT= and OUTEST= data sets, run through qor on shared
// tables: MASS's housing satisfaction data (generalized logits against
// nnet::multinom), HairEyeColor and Titanic (log-linear models against glm
// with the poisson family and MASS::loglm). Expected values:
// tests/reference/tabfit_ml.R.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace {

using qor::test::Close;
using qor::test::QorRun;

constexpr double kTol = 1e-6;

const char* kHousing = R"(data housing;
  input sat infl type cont count @@;
  datalines;
1 1 1 1 21  2 1 1 1 21  3 1 1 1 28  1 2 1 1 34  2 2 1 1 22  3 2 1 1 36  1 3 1 1 10  2 3 1 1 11
3 3 1 1 36  1 1 2 1 61  2 1 2 1 23  3 1 2 1 17  1 2 2 1 43  2 2 2 1 35  3 2 2 1 40  1 3 2 1 26
2 3 2 1 18  3 3 2 1 54  1 1 3 1 13  2 1 3 1 9  3 1 3 1 10  1 2 3 1 8  2 2 3 1 8  3 2 3 1 12
1 3 3 1 6  2 3 3 1 7  3 3 3 1 9  1 1 4 1 18  2 1 4 1 6  3 1 4 1 7  1 2 4 1 15  2 2 4 1 13
3 2 4 1 13  1 3 4 1 7  2 3 4 1 5  3 3 4 1 11  1 1 1 2 14  2 1 1 2 19  3 1 1 2 37  1 2 1 2 17
2 2 1 2 23  3 2 1 2 40  1 3 1 2 3  2 3 1 2 5  3 3 1 2 23  1 1 2 2 78  2 1 2 2 46  3 1 2 2 43
1 2 2 2 48  2 2 2 2 45  3 2 2 2 86  1 3 2 2 15  2 3 2 2 25  3 3 2 2 62  1 1 3 2 20  2 1 3 2 23
3 1 3 2 20  1 2 3 2 10  2 2 3 2 22  3 2 3 2 24  1 3 3 2 7  2 3 3 2 10  3 3 3 2 21  1 1 4 2 57
2 1 4 2 23  3 1 4 2 13  1 2 4 2 31  2 2 4 2 21  3 2 4 2 13  1 3 4 2 5  2 3 4 2 6  3 3 4 2 13
;
run;
)";

const char* kHairEyeColor = R"(data hec;
  input hair eye sex count @@;
  datalines;
1 1 1 32  2 1 1 53  3 1 1 10  4 1 1 3  1 2 1 11  2 2 1 50  3 2 1 10  4 2 1 30  1 3 1 10  2 3 1 25
3 3 1 7  4 3 1 5  1 4 1 3  2 4 1 15  3 4 1 7  4 4 1 8  1 1 2 36  2 1 2 66  3 1 2 16  4 1 2 4
1 2 2 9  2 2 2 34  3 2 2 7  4 2 2 64  1 3 2 5  2 3 2 29  3 3 2 7  4 3 2 5  1 4 2 2  2 4 2 14
3 4 2 7  4 4 2 8
;
run;
)";

// Titanic without the four cells of children among the crew (structural
// zeros); the other empty cells are sampling zeros of weight 0.
const char* kTitanic = R"(data titanic;
  input class sex age survived count @@;
  datalines;
1 1 1 1 0  2 1 1 1 0  3 1 1 1 35  1 2 1 1 0  2 2 1 1 0  3 2 1 1 17  1 1 2 1 118  2 1 2 1 154
3 1 2 1 387  4 1 2 1 670  1 2 2 1 4  2 2 2 1 13  3 2 2 1 89  4 2 2 1 3  1 1 1 2 5  2 1 1 2 11
3 1 1 2 13  1 2 1 2 1  2 2 1 2 13  3 2 1 2 14  1 1 2 2 57  2 1 2 2 14  3 1 2 2 75  4 1 2 2 192
1 2 2 2 140  2 2 2 2 80  3 2 2 2 76  4 2 2 2 20
;
run;
)";

// Estimates and standard errors (nnet::multinom).
const std::vector<double> kB = {-0.24568446027584842, -0.35676573159747149, 0.78249809299799411, 0.41205435816549346,
    0.047634874831611149, 0.12358703011544941, -0.63898437784511264, -0.39626216335024067,
    0.096647361907243809, -0.096319122513155622, -0.23100629081463273, 0.14308622649140779,
    0.24091350141173362, 0.060487559898333119};
const std::vector<double> kSE = {0.072056701630495268, 0.071929082049477261, 0.085912469880693981, 0.090013914439259185,
    0.083966882256527292, 0.084740967129014785, 0.11434978547372426, 0.11287105047112553,
    0.092084989763658948, 0.09562569258734932, 0.13674539337956979, 0.12931662742169425, 0.06206853271680416,
    0.064656843079735821};
// Likelihood ratio and its degrees of freedom.
const std::vector<double> kLR = {38.662204720463251, 34};
const std::vector<double> kWald = {26.627419950701857, 103.59016836792615, 60.020709205066147, 15.933798467959287};
const std::vector<double> kContrast = {29.393574326036774};
// The contrast estimate: PARM (estimate, stderr, chi-square, limits), EXP (estimate, stderr, limits).
const std::vector<double> kEstimate = {0.24091350141173362, 0.06206853271680416, 15.065353323361073, 0.11926141271355147, 0.36256559010991579,
    1.2724109687955032, 0.078976681845904173, 1.1266644041946583, 1.4370114716355102};
// Population 1: predicted logits and probabilities with standard errors.
const std::vector<double> kLogits = {0.13874275628876664, -0.2804859768838856};
const std::vector<double> kLogitSE = {0.15922956856117212, 0.16622300395260076};
const std::vector<double> kProbs = {0.39556872965298678, 0.26010771094278623, 0.34432355940422699};
const std::vector<double> kProbSE = {0.034266149144532805, 0.028892722352587163, 0.031200906957224019};
// HairEyeColor, all two-way interactions (glm poisson): fitted counts; G2, Pearson, df.
const std::vector<double> kHecFitted = {32.79244060684961, 35.207559393150547, 11.744363740215311, 8.2556362597847066, 8.4445758651299485,
    6.5554241348700648, 3.0186197878052714, 1.9813802121947308, 52.521413215760838, 66.478586784239326,
    45.933938917615372, 38.066061082384692, 28.195794684943202, 25.804205315056876, 16.348853181680738,
    12.651146818319305, 10.759888670740288, 15.240111329259722, 8.8204444395183081, 8.1795555604817096,
    6.9166642298102188, 7.0833357701897972, 7.5030026599312141, 6.4969973400688001, 1.9262575066494647,
    5.0737424933505455, 34.501252902651046, 59.498747097349046, 3.4429652201166969, 6.5570347798833124,
    6.1295243705828053, 9.8704756294172107};
const std::vector<double> kHecFit = {6.7612504187721454, 6.869027238636189, 9};
// Titanic without the crew's children (structural zeros), all two-way interactions.
const std::vector<double> kTitanicFitted = {0.90291228649853661, 1.853940454768227, 104.84937051802504, 72.393776740708319, 0.13408171381780859,
    3.1090655449155071, 16.113635481658761, 125.64321725960805, 7.0539857351303503, 5.1730495313918556,
    133.7820050852456, 32.990959648232277, 1.2683991184889447, 10.504565614988859, 24.895610061135255,
    69.331425205387092, 36.491387855000234, 12.524724137210811, 413.28457021054544, 47.699317797244021,
    6.1492332910641831, 23.834654716724749, 72.074808643390796, 93.941303348820483, 667.63576830955685,
    194.36423169044477, 5.3642316904444449, 17.635768309555644};
const std::vector<double> kTitanicFit = {116.58803300715661, 109.64624920968143, 10};

class tbfmle_e2e : public QorRun {
 protected:
  // The fitted counts of a PredictedFreqs table against glm's, the G2 of the
  // ANOVA table, and Pearson's statistic and the degrees of freedom.
  void ExpectLoglinearFit(const std::vector<double>& fitted, const std::vector<double>& fit) {
    const auto* freqs = Table("PredictedFreqs");
    const auto* anova = Table("ANOVA");
    ASSERT_TRUE(freqs && anova) << Listing();
    ASSERT_EQ((*freqs)["rows"].size(), fitted.size());
    double pearson = 0;
    for (size_t k = 0; k < fitted.size(); ++k) {
      const double m = Num(*freqs, k, "PredFunction");
      EXPECT_TRUE(Close(m, fitted[k], 1e-8, 1e-9)) << k;
      const double o = Num(*freqs, k, "ObsFunction");
      pearson += (o - m) * (o - m) / m;
    }
    EXPECT_EQ(Text(*anova, 0, "Source"), "Likelihood Ratio");
    EXPECT_TRUE(Close(Num(*anova, 0, "ChiSq"), fit[0], 1e-8));
    EXPECT_TRUE(Close(pearson, fit[1], 1e-8));
    EXPECT_EQ(Num(*anova, 0, "DF"), fit[2]);
  }

  // The Estimates table's estimates and standard errors against R's.
  void ExpectEstimates(const std::vector<double>& b, const std::vector<double>& se) {
    const auto* est = Table("Estimates");
    ASSERT_TRUE(est) << Listing();
    ASSERT_EQ((*est)["rows"].size(), b.size());
    for (size_t i = 0; i < b.size(); ++i) {
      EXPECT_TRUE(Close(Num(*est, i, "Estimate"), b[i], kTol)) << i;
      EXPECT_TRUE(Close(Num(*est, i, "StdErr"), se[i], kTol)) << i;
    }
  }
};

// The generalized logits of satisfaction by maximum likelihood (the default
// for them), with a contrast, a contrast estimate, predicted values and the
// two output data sets.
TEST_F(tbfmle_e2e, MaximumLikelihoodMatchesMultinom) {
  ASSERT_EQ(Run(std::string(kHousing) + R"(proc tabfit data=housing;
  weight count;
  model sat = infl type cont / noprofile pred;
  contrast 'infl low vs medium' infl 1 -1;
  contrast 'cont, first logit' @1 cont 1 / estimate=both;
  response out=pred outest=est;
run;
quit;
)"), 0) << Log();
  EXPECT_TRUE(Logged(232, 186));  // maximum likelihood chosen
  EXPECT_TRUE(Logged(232, 201));  // converged
  ExpectEstimates(kB, kSE);
  const auto* anova = Table("ANOVA");
  ASSERT_TRUE(anova) << Listing();
  for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(Close(Num(*anova, k, "ChiSq"), kWald[k], kTol)) << k;
  EXPECT_EQ(Text(*anova, 4, "Source"), "Likelihood Ratio");
  EXPECT_TRUE(Close(Num(*anova, 4, "ChiSq"), kLR[0], kTol));
  EXPECT_EQ(Num(*anova, 4, "DF"), kLR[1]);

  const auto* con = Table("Contrasts");
  const auto* conEst = Table("ContrastEstimates");
  ASSERT_TRUE(con && conEst) << Listing();
  EXPECT_EQ(Num(*con, 0, "DF"), 2);
  EXPECT_TRUE(Close(Num(*con, 0, "ChiSq"), kContrast[0], kTol));
  ASSERT_EQ((*conEst)["rows"].size(), 2u);
  EXPECT_EQ(Text(*conEst, 0, "Type"), "PARM");
  const char* parm[] = {"Estimate", "StdErr", "ChiSq", "LowerCL", "UpperCL"};
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(Close(Num(*conEst, 0, parm[k]), kEstimate[k], kTol)) << parm[k];
  EXPECT_EQ(Text(*conEst, 1, "Type"), "EXP");
  const char* exp[] = {"Estimate", "StdErr", "LowerCL", "UpperCL"};
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(Close(Num(*conEst, 1, exp[k]), kEstimate[5 + k], kTol)) << exp[k];

  // Population 1 (infl 1, type 1, cont 1).
  const auto* values = Table("PredictedValues");
  const auto* probs = Table("PredictedProbs");
  ASSERT_TRUE(values && probs) << Listing();
  for (size_t j = 0; j < 2; ++j) {
    EXPECT_TRUE(Close(Num(*values, j, "PredFunction"), kLogits[j], kTol)) << j;
    EXPECT_TRUE(Close(Num(*values, j, "PredStdErr"), kLogitSE[j], kTol)) << j;
  }
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(Close(Num(*probs, k, "PredFunction"), kProbs[k], kTol)) << k;
    EXPECT_TRUE(Close(Num(*probs, k, "PredStdErr"), kProbSE[k], kTol)) << k;
  }

  // OUTEST=: the estimates, then one covariance row per parameter.
  const auto est_rows = Csv("est.csv");
  ASSERT_EQ(est_rows.size(), 1u + 1u + kB.size());
  const auto& header = est_rows[0];
  ASSERT_EQ(header[0], "_METHOD_");
  EXPECT_EQ(header[3], "_STATUS_");
  EXPECT_EQ(header[4], "B1");
  EXPECT_EQ(est_rows[1][0], "ML");
  EXPECT_EQ(est_rows[1][1], "PARMS");
  EXPECT_EQ(est_rows[1][3], "Converged");
  for (size_t j = 0; j < kB.size(); ++j) EXPECT_TRUE(Close(std::stod(est_rows[1][4 + j]), kB[j], kTol)) << j;
  EXPECT_EQ(est_rows[2][1], "COV");
  EXPECT_EQ(est_rows[2][2], "B1");
  EXPECT_TRUE(Close(std::stod(est_rows[2][4]), kSE[0] * kSE[0], kTol));
  EXPECT_EQ(est_rows[15][2], "B14");
  EXPECT_TRUE(Close(std::stod(est_rows[15][17]), kSE[13] * kSE[13], kTol));

  // OUT=: per population two FUNCTION rows, then three PROB rows.
  const auto out = Csv("pred.csv");
  ASSERT_EQ(out.size(), 1u + 24u * 5u);
  EXPECT_EQ(out[0][0], "infl");
  EXPECT_EQ(out[0][4], "_SAMPLE_");
  EXPECT_EQ(out[1][5], "FUNCTION");
  EXPECT_TRUE(Close(std::stod(out[1][9]), kLogits[0], kTol));
  EXPECT_TRUE(Close(std::stod(out[1][10]), kLogitSE[0], kTol));
  EXPECT_EQ(out[3][5], "PROB");
  EXPECT_EQ(out[3][3], "1");  // the response level of the row
  EXPECT_TRUE(Close(std::stod(out[3][9]), kProbs[0], kTol));
  EXPECT_TRUE(Close(std::stod(out[5][10]), kProbSE[2], kTol));
}

// Contrasts with several rows: a row without "@" stands for both logits, a
// row that is the sum of two others adds no degree of freedom, ESTIMATE=BOTH
// prints every row on both scales with ALPHA=, ESTIMATE=EXP alone; and the
// predicted probabilities with their standard errors in every population.
// Expected values: tests/reference/tabfit_contrast.R.
TEST_F(tbfmle_e2e, ContrastRowsAndPredictedProbabilitiesMatchTheWaldFormulas) {
  ASSERT_EQ(Run(R"(data d;
  input trt $ sex $ resp count @@;
  datalines;
A F 1 12  A F 2 8  A F 3 5  A M 1 9  A M 2 11 A M 3 7
B F 1 6   B F 2 10 B F 3 14 B M 1 4  B M 2 9  B M 3 13
C F 1 15  C F 2 6  C F 3 3  C M 1 10 C M 2 7  C M 3 8
;
run;
proc tabfit data=d;
  weight count;
  model resp = trt sex / ml pred=prob noprofile;
  contrast 'trt all' trt 1 -1, trt 0 1;
  contrast 'dep' @1 trt 1 0, @1 trt 0 1, @1 trt 1 1 / estimate=both alpha=0.1;
  contrast 'exp2' @2 sex 1 / estimate=exp;
run;
quit;
)"), 0) << Log();
  const auto* con = Table("Contrasts");
  const auto* est = Table("ContrastEstimates");
  const auto* probs = Table("PredictedProbs");
  ASSERT_TRUE(con && est && probs) << Listing();
  const double chisq[] = {16.295456423523138, 14.989150484814818, 0.2257028070205426};
  const int df[] = {4, 2, 1};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(Num(*con, k, "DF"), df[k]) << k;
    EXPECT_TRUE(Close(Num(*con, k, "ChiSq"), chisq[k], kTol)) << k;
  }
  // Rows of 'dep': estimate, standard error, chi-square, limits (90%), then
  // on the exponentiated scale estimate, standard error and limits.
  const double dep[3][9] = {
      {0.45386749634593382, 0.3002075595757232, 2.2856773027044466, -0.039929996860444461, 0.94766498955231215,
       1.5743893713088379, 0.47264359098258335, 0.96085669978371591, 2.5796790437618657},
      {-1.1738684442936402, 0.30582482076371376, 14.733074894419058, -1.6769055099386185, -0.67083137864866194,
       0.30916862335005102, 0.094551438821793482, 0.18695160172349445, 0.51128333099567858},
      {-0.72000094794770642, 0.30078167964126817, 5.7301155003957218, -1.214742784626202, -0.22525911126921089,
       0.48675179454450573, 0.14640602233149791, 0.29678634248725311, 0.79830934101178419}};
  ASSERT_EQ((*est)["rows"].size(), 7u);
  const char* parm[] = {"Estimate", "StdErr", "ChiSq", "LowerCL", "UpperCL"};
  const char* exp[] = {"Estimate", "StdErr", "LowerCL", "UpperCL"};
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(Text(*est, r, "Type"), "PARM");
    EXPECT_EQ(Text(*est, 3 + r, "Type"), "EXP");
    EXPECT_EQ(Num(*est, 3 + r, "Parameter"), static_cast<double>(r + 1));
    EXPECT_EQ(Num(*est, r, "Alpha"), 0.1);
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(Close(Num(*est, r, parm[k]), dep[r][k], kTol)) << r << parm[k];
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(Close(Num(*est, 3 + r, exp[k]), dep[r][5 + k], kTol)) << r << exp[k];
  }
  const double exp2[] = {1.1015704250785483, 0.22430326634030548, 0.73907660124197705, 1.6418560665681827};
  EXPECT_EQ(Text(*est, 6, "Effect"), "exp2");
  EXPECT_EQ(Num(*est, 6, "Alpha"), 0.05);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(Close(Num(*est, 6, exp[k]), exp2[k], kTol)) << exp[k];
  // Probabilities of the three levels and their standard errors, populations
  // AF AM BF BM CF CM.
  const double p[6][6] = {
      {0.48321622382917778, 0.33051032337388486, 0.1862734527969373, 0.0837359214882408, 0.076400726895788099,
       0.059605153588741411},
      {0.33035534830631685, 0.39767562650566207, 0.27196902518802107, 0.075106841218746723, 0.07929421772191747,
       0.071981014411865066},
      {0.22313817062679736, 0.33883565476168848, 0.43802617461151422, 0.06491154333053803, 0.073708136492111373,
       0.078412781423031333},
      {0.12714826466138771, 0.33980501373651334, 0.53304672160209898, 0.046747036714979595, 0.076938417294274891,
       0.082674741259573872},
      {0.59272705356110977, 0.23217384470009261, 0.17509910173879772, 0.08272420528435416, 0.067571406756866431,
       0.058900846724902464},
      {0.43098202858133461, 0.29711310908791111, 0.27190486233075434, 0.082743069995941679, 0.075603371892008817,
       0.074630737538278008}};
  ASSERT_EQ((*probs)["rows"].size(), 18u);
  for (size_t i = 0; i < 6; ++i)
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_TRUE(Close(Num(*probs, 3 * i + j, "PredFunction"), p[i][j], kTol)) << i << j;
      EXPECT_TRUE(Close(Num(*probs, 3 * i + j, "PredStdErr"), p[i][3 + j], kTol)) << i << j;
    }
}

// AVERAGED: both logits share every parameter, so low and medium have the
// same fitted probability; the likelihood is the binomial one of low or
// medium against high (glm, with log 2 off the intercept).
TEST_F(tbfmle_e2e, AveragedLogitsShareEveryParameter) {
  ASSERT_EQ(Run(std::string(kHousing) + R"(proc tabfit data=housing;
  weight count;
  model sat = infl type cont / averaged noprofile;
run;
quit;
)"), 0) << Log();
  const std::vector<double> b = {-0.27631626219243594, 0.61335890708117247, 0.077204753407368071, -0.53160069799684184,
                                 -0.0031041424226361854, -0.044391901816013234, 0.15648138818858631};
  const std::vector<double> se = {0.060409499622493028, 0.074862745904884356, 0.070759496640500033,
                                  0.09494581792093422, 0.079845999875770707, 0.11323150522489348,
                                  0.053864896634241363};
  const double chi[] = {20.921962242383437, 88.425938650945596, 41.061279773856732, 8.4394417280852512,
                        93.058091157909985};
  const double df[] = {1, 2, 3, 1, 41};
  ExpectEstimates(b, se);
  const auto* anova = Table("ANOVA");
  ASSERT_TRUE(anova) << Listing();
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_TRUE(Close(Num(*anova, k, "ChiSq"), chi[k], kTol)) << k;
    EXPECT_EQ(Num(*anova, k, "DF"), df[k]) << k;
  }
}

// ML=IPF on the full table, converged tightly (CONVCRIT=CELL): the fitted
// counts, G2, Pearson's statistic and the degrees of freedom of glm.
TEST_F(tbfmle_e2e, IterativeProportionalFittingMatchesGlm) {
  ASSERT_EQ(Run(std::string(kHairEyeColor) + R"(proc tabfit data=hec;
  weight count;
  model hair*eye*sex = _response_ / ml=ipf(convcrit=cell epsilon=1e-11 maxiter=500) noprofile;
  loglin hair|eye|sex@2;
run;
quit;
)"), 0) << Log();
  EXPECT_TRUE(Logged(232, 228));
  ExpectLoglinearFit(kHecFitted, kHecFit);
}

// Structural zeros (combinations with no observation) stay 0 and leave the
// degrees of freedom; the sampling zeros (ZERO=SAMPLING) are fitted.
TEST_F(tbfmle_e2e, StructuralZerosLeaveTheDegreesOfFreedom) {
  ASSERT_EQ(Run(std::string(kTitanic) + R"(proc tabfit data=titanic;
  weight count;
  model class*sex*age*survived = _response_ / ml=ipf(convcrit=cell epsilon=1e-11 maxiter=500) zero=sampling
        noprofile;
  loglin class|sex|age|survived@2;
run;
quit;
)"), 0) << Log();
  ExpectLoglinearFit(kTitanicFitted, kTitanicFit);
}

// Iterations that stop short get their messages and status; an estimate that
// a sampling zero drives to infinity is frozen and marked, never printed as
// a number that is not finite.
TEST_F(tbfmle_e2e, NonConvergenceAndInfiniteEstimatesAreReported) {
  ASSERT_EQ(Run(std::string(kHairEyeColor) + R"(proc tabfit data=hec;
  weight count;
  model hair*eye*sex = _response_ / ml=ipf(maxiter=2) noprofile;
  loglin hair|eye|sex@2;
run;
quit;
)"), 4) << Log();  // the warnings code: a fit that stopped short
  EXPECT_TRUE(Logged(232, 230));
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 2);

  EXPECT_NE(Run(std::string(kHousing) + R"(proc tabfit data=housing;
  weight count;
  model sat = infl type cont / maxiter=1 noprofile;
run;
quit;
)"), 0);
  EXPECT_TRUE(Logged(232, 55)) << Log();

  // Population y never answers 1: its logit, and the g parameters, run off.
  ASSERT_EQ(Run(R"(data z;
  input g $ y w @@;
  datalines;
x 1 10  x 2 20  y 1 0  y 2 15  z 1 5  z 2 5
;
run;
proc tabfit data=z;
  weight w;
  model y = g / zero=sampling noprofile;
run;
quit;
)"), 0) << Log();
  const auto* est = Table("Estimates");
  ASSERT_NE(est, nullptr) << Listing();
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(Text(*est, i, "Note"), "#") << i;
    EXPECT_TRUE(std::isfinite(Num(*est, i, "Estimate"))) << i;
    EXPECT_TRUE(std::isnan(Num(*est, i, "StdErr"))) << i;
  }
  const auto* anova = Table("ANOVA");
  ASSERT_NE(anova, nullptr);
  EXPECT_EQ(Text(*anova, 1, "DFkey"), "*");
  EXPECT_TRUE(std::isnan(Num(*anova, 1, "ChiSq")));
}

}  // namespace

// Zero cells in a margin and in one of its own margins: the lower-order
// margin is added to the list being walked, which once left the margin under
// examination pointing at freed memory (a crash found by mutating the
// example programs). The fit now ends normally.
TEST_F(tbfmle_e2e, ZeroMarginsWithZeroSubMarginsAreCounted) {
  EXPECT_EQ(Run(R"(data hec;
  input hair eye sex count @@;
  datalines;
1 1 1 32  2 1 1 53  3 1 1 10  4 1 1 3  1 2 1 11  2 2 1 50  3 2 1 10  4 2 1 30  1 3 1 10  2 3 1 25
3 3 1 7  4 3 1 5  1 4 1 3  2 4 1 15  3 4 1 7  4 4 1 8  1 1 2 36  2 1 2 66  3 1 2 16  4 1 2 4
1 2 2 9  2 2 2 34  3 2 2 7  4 2 2 64  1 3 2 5  2 3 2 29  3 3 2 7  4 3 2 5  1 4 2 2  2 2  2 4 2 14
3 4 1 4 2 2  2 4 2 14
3 4 1 4 2 2  2 4 2 14
3 4 1 4 2 2  2 4 2 14
3 4 2 7  4 4 2 8
;
run;
proc tabfit data=hec;
  weight count;
  model hair*eye*sex = _response_ / ml=ipf noprofile noresponse;
run;
quit;
)"), 0) << Log();
}

namespace {

// Two response levels in three populations: the saturated generalized logit
// of population i is log(n_i1 / n_i2) with variance 1/n_i1 + 1/n_i2, so every
// expected value below is a closed form.
const char* kTwoByThree = R"(data t;
  input a b count @@;
  datalines;
1 1 10  1 2 20  2 1 15  2 2 5  3 1 7  3 2 9
;
run;
)";

const char* kThreeByThree = R"(data t;
  input a b count @@;
  datalines;
1 1 10  1 2 20  1 3 6  2 1 15  2 2 5  2 3 8  3 1 7  3 2 9  3 3 4
;
run;
)";

// Options at the edges of their ranges and malformed matrices end with their
// message and a status, never with a crash: MAXITER=0 and EPSILON= of 1 or
// more leave the iterations unrun and the final step once read an empty set
// of active parameters; MAXITER= beyond 32 bits wrapped to a negative limit
// and is now refused by the host's option check (101/4);
// a short row followed by a long one passed the even-total test of a design
// or response matrix.
TEST_F(tbfmle_e2e, EdgeOptionsAndRaggedMatricesEndWithTheirMessages) {
  struct Case {
    const char* data;
    const char* statements;
    bool fails;
    int message;  // of set 232, 0 for none
    int status;   // of the ConvergenceStatus table, -1 for none
  };
  const Case cases[] = {
      {kTwoByThree, "model b = a / maxiter=0;", true, 55, 2},
      {kTwoByThree, "model b = a / epsilon=1;", false, 201, 0},
      {kTwoByThree, "model b = a / epsilon=5 noiter;", false, 201, 0},
      {kTwoByThree, "model b = a / maxiter=2147483648;", true, 0, -1},
      {kTwoByThree, "model b = a / maxiter=0; restrict b2 = 0.5;", true, 55, 2},
      {kThreeByThree, "model b*a = _response_ / ml=ipf(maxiter=4294967296) noprofile; loglin b a;", true, 0, -1},
      {kTwoByThree, "population a; model b = (1 0, 1 1 0, 1) / wls;", true, 28, -1},
      {kThreeByThree, "model b = a; response 1 0 0 0, 1 1;", true, 40, -1},
  };
  for (const Case& c : cases) {
    const int rc = Run(std::string(c.data) + "proc tabfit data=t;\n  weight count;\n  " + c.statements + "\nrun;\nquit;\n");
    EXPECT_EQ(rc != 0, c.fails) << c.statements << "\n" << Log();
    // A statement the host's check refuses is taken back: its RUN group runs
    // nothing and the step ends with the warnings code.
    EXPECT_TRUE(rc == 0 || rc == 4 || rc == 255) << c.statements << " exit " << rc;
    if (c.message != 0) {
      EXPECT_TRUE(Logged(232, c.message)) << c.statements << "\n" << Log();
    }
    if (c.status >= 0) {
      const auto* status = Table("ConvergenceStatus");
      ASSERT_NE(status, nullptr) << c.statements;
      EXPECT_EQ(Num(*status, 0, "Status"), c.status) << c.statements;
    }
  }
  // MAXITER=0 keeps the starting estimates in the one history row.
  ASSERT_NE(Run(std::string(kTwoByThree) + "proc tabfit data=t; weight count; model b = a / maxiter=0; run;\n"), 0);
  const auto* history = Table("MaxLikelihood");
  ASSERT_NE(history, nullptr) << Listing();
  EXPECT_EQ((*history)["rows"].size(), 1u);
}

// A maximum-likelihood fit that reaches MAXITER without meeting its
// criterion is a failed analysis step: it prints its history and the
// convergence status (status 2, message 232/55) and ends the step with 1012,
// without the analysis of variance, the estimates, the predicted values or
// the output data sets. From zero starting values the first Newton step of
// the saturated two-level model is closed-form: at pi = 1/2 the information
// of population i is n_i/4, so its logit becomes 4 p_i - 2, and the first
// -2 log likelihood is 132 ln 2.
TEST_F(tbfmle_e2e, MaxiterStopsTheAnalysisAfterItsHistory) {
  EXPECT_NE(Run(std::string(kTwoByThree) + R"(proc tabfit data=t;
  weight count;
  model b = a / maxiter=1 noprofile;
  response out=o outest=e;
run;
quit;
)"), 0);
  EXPECT_EQ(Step()["exit"], 1012) << Log();
  EXPECT_TRUE(Logged(232, 55)) << Log();
  const auto* status = Table("ConvergenceStatus");
  const auto* history = Table("MaxLikelihood");
  ASSERT_TRUE(status && history) << Listing();
  EXPECT_EQ(Num(*status, 0, "Status"), 2);
  ASSERT_EQ((*history)["rows"].size(), 2u);
  EXPECT_TRUE(Close(Num(*history, 0, "LogLikelihood"), 132 * std::log(2.0), 1e-12));
  const double logit[] = {4 * 10.0 / 30 - 2, 4 * 15.0 / 20 - 2, 4 * 7.0 / 16 - 2};
  const double intercept = (logit[0] + logit[1] + logit[2]) / 3;
  const std::vector<double> step = {intercept, logit[0] - intercept, logit[1] - intercept};
  for (size_t k = 0; k < step.size(); ++k)
    EXPECT_TRUE(Close(Num(*history, 1, std::to_string(k + 1)), step[k], 1e-12)) << k;
  for (const char* name : {"ANOVA", "Estimates", "PredictedValues", "CovB"}) EXPECT_EQ(Table(name), nullptr) << name;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "o.csv"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "e.csv"));
}

// A RUN group holding only CONTRAST statements tests them against the fit
// still held (it once read the freed effects of that fit), by maximum
// likelihood and by weighted least squares, and refits nothing.
TEST_F(tbfmle_e2e, ContrastOnlyRunGroupTestsTheHeldFit) {
  const double estimate = std::log(10.0 / 20.0) - std::log(15.0 / 5.0);
  const double variance = 1.0 / 10 + 1.0 / 20 + 1.0 / 15 + 1.0 / 5;
  for (const char* options : {"", " / wls"}) {
    ASSERT_EQ(Run(std::string(kTwoByThree) + "proc tabfit data=t;\n  weight count;\n  model b = a" + options +
                  ";\nrun;\n  contrast 'first vs second' a 1 -1 / estimate=parm;\nrun;\nquit;\n"),
              0)
        << options << Log();
    EXPECT_EQ(TableCount("Estimates"), 1) << options;
    const auto* con = Table("Contrasts");
    const auto* est = Table("ContrastEstimates");
    ASSERT_TRUE(con && est) << options << Listing();
    EXPECT_EQ(Num(*con, 0, "DF"), 1);
    EXPECT_TRUE(Close(Num(*con, 0, "ChiSq"), estimate * estimate / variance, 1e-9)) << options;
    EXPECT_TRUE(Close(Num(*est, 0, "Estimate"), estimate, 1e-9)) << options;
    EXPECT_TRUE(Close(Num(*est, 0, "StdErr"), std::sqrt(variance), 1e-9)) << options;
  }
}

// OUT= and OUTEST= rows carry the values of their BY group (they were
// missing, since the data pass leaves the input past the group); a name of
// the data set read by READ is printed without the library's padding.
TEST_F(tbfmle_e2e, OutputDataSetsCarryTheirByValues) {
  ASSERT_EQ(Run(R"(data t;
  input g $ a b count @@;
  datalines;
x 1 1 10  x 1 2 20  x 2 1 15  x 2 2 5
y 1 1 3  y 1 2 9  y 2 1 7  y 2 2 8
;
run;
proc tabfit data=t;
  by g;
  weight count;
  model b = a;
  response out=pred outest=est;
run;
quit;
)"),
            0)
      << Log();
  const auto out = Csv("pred.csv");
  ASSERT_EQ(out.size(), 1u + 12u);
  ASSERT_EQ(out[0][0], "g");
  for (size_t k = 1; k < out.size(); ++k) EXPECT_EQ(out[k][0], k <= 6 ? "x" : "y") << k;
  const auto est = Csv("est.csv");
  ASSERT_EQ(est.size(), 1u + 6u);
  ASSERT_EQ(est[0][0], "g");
  ASSERT_EQ(est[0][5], "B1");
  const double intercept[] = {(std::log(0.5) + std::log(3.0)) / 2, (std::log(3.0 / 9) + std::log(7.0 / 8)) / 2};
  for (size_t k = 1; k < est.size(); ++k) {
    EXPECT_EQ(est[k][0], k <= 3 ? "x" : "y") << k;
    if (est[k][2] == "PARMS") {
      EXPECT_TRUE(Close(std::stod(est[k][5]), intercept[k <= 3 ? 0 : 1], 1e-9)) << k;
    }
  }

  // A later group with more parameters (three response levels after two)
  // adds its variables to OUTEST= and OUT=: the earlier group's rows stay,
  // missing in the columns it lacks. _STATUS_ carries its label.
  ASSERT_EQ(Run(R"(data d;
  input g x y w @@;
  datalines;
1 0 1 5  1 0 2 7  1 1 1 8  1 1 2 3
2 0 1 4  2 0 2 6  2 0 3 5  2 1 1 7  2 1 2 2  2 1 3 9
;
run;
proc tabfit data=d;
  by g;
  weight w;
  model y = x / ml;
  response out=o outest=e;
run;
quit;
)"),
            0)
      << Log();
  EXPECT_FALSE(Logged(232, 106)) << Log();
  const auto e = Csv("e.csv");
  ASSERT_EQ(e.size(), 1u + 3u + 5u) << Work("e.csv");
  ASSERT_EQ(e[0], (std::vector<std::string>{"g", "_METHOD_", "_TYPE_", "_NAME_", "_STATUS_", "B1", "B2", "B3", "B4"}));
  // Saturated: the intercepts are the mean logits, the x effects half their
  // differences (x coded 1, -1).
  const double first[] = {(std::log(5.0 / 7) + std::log(8.0 / 3)) / 2, (std::log(5.0 / 7) - std::log(8.0 / 3)) / 2};
  const double second[] = {(std::log(4.0 / 5) + std::log(7.0 / 9)) / 2, (std::log(6.0 / 5) + std::log(2.0 / 9)) / 2,
                           (std::log(4.0 / 5) - std::log(7.0 / 9)) / 2, (std::log(6.0 / 5) - std::log(2.0 / 9)) / 2};
  EXPECT_EQ(e[1][0], "1");
  EXPECT_EQ(e[1][2], "PARMS");
  for (size_t k = 0; k < 2; ++k) EXPECT_TRUE(Close(std::stod(e[1][5 + k]), first[k], 1e-9)) << k;
  EXPECT_EQ(e[1][7], ".");
  EXPECT_EQ(e[1][8], ".");
  EXPECT_EQ(e[4][0], "2");
  EXPECT_EQ(e[4][2], "PARMS");
  for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(Close(std::stod(e[4][5 + k]), second[k], 1e-9)) << k;
  const auto meta = nlohmann::json::parse(Work("e.meta.json"), nullptr, false);
  ASSERT_FALSE(meta.is_discarded());
  EXPECT_EQ(meta["variables"][4]["label"], "Convergence Status");
  const auto o = Csv("o.csv");
  ASSERT_EQ(o.size(), 1u + 6u + 10u);
  EXPECT_EQ(o[1][0], "1");
  EXPECT_EQ(o[16][0], "2");

  Run(R"(data f;
  input f1 f2;
  datalines;
0.3 0.4
0.01 0.002
;
run;
proc tabfit data=f;
  model _f_ = (1 0, 0 1);
  response read f1-f2;
run;
quit;
)");
  EXPECT_NE(Log().find("Data set WORK.F has no _TYPE_ variable"), std::string::npos) << Log();
}

}  // namespace
