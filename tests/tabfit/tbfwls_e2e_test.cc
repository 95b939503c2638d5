// Response functions, their covariance matrices and the weighted-least-
// squares fit, run through qor: the 2x3x3 table of populations x and y by
// the responses a and b in which y has an empty cell (its only observation
// at a=2, b=3 has weight 0), and the dumping-syndrome data of the 1969
// weighted-least-squares paper for the generalized logits. Expected values:
// tests/reference/tabfit_wls.R.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace {

using qor::test::Close;
using qor::test::QorRun;

constexpr double kTol = 1e-9;

const char* kTable = R"(data d;
  input g $ a b w;
  datalines;
x 1 1 10
x 1 2 5
x 1 3 3
x 2 1 4
x 2 2 8
x 2 3 6
x 3 1 2
x 3 2 7
x 3 3 9
y 1 1 6
y 1 2 4
y 1 3 5
y 2 1 3
y 2 2 7
y 2 3 0
y 3 1 1
y 3 2 8
y 3 3 9
;
run;
)";

struct FunctionsFixture {
  const char* kind;
  std::vector<double> F1, F2, S1, S2;
};

// Functions F and packed covariances S of populations x and y, in the order of
// the analyses of kFunctionProgram (tests/reference/tabfit_wls.R).
const FunctionsFixture kFunctions[] = {
    {"marginals",
     {0.33333333333333337, 0.33333333333333331, 0.29629629629629628, 0.37037037037037035},
     {0.34883720930232559, 0.23255813953488375, 0.23255813953488369, 0.44186046511627908},
     {0.00411522633744856, -0.00205761316872428, 0.0041152263374485592, 0.0016003657978966618,
     -0.00045724737082761773, 0.0038612000203221051, -0.00057155921353452244, 0.00045724737082761773,
     -0.002032210537011634, 0.0043184473911497233},
     {0.0052825537374067691, -0.0018866263347881321, 0.0041505779365338911, 0.001358370961047455,
     0.00036474775805903889, 0.0041505779365338894, -0.0014212585055403926, 0.0013961034877432174,
     -0.0023897266907316334, 0.0057353440577559206}},
    {"means",
     {2, 2.0370370370370372},
     {2.0697674418604652, 2.0930232558139537},
     {0.012345679012345668, 0.0048010973936899745, 0.011634405324391603},
     {0.017734287547008426, 0.0047165658369703115, 0.01277874904096492}},
    {"logits",
     {2.2204460492503128e-16, 0, -0.11778303565638351, 0.10536051565782635},
     {-0.18232155679395459, -0.58778666490211873, -0.33647223662121306, 0.30538164955118174},
     {0.11111111111111109, 0.055555555555555552, 0.1111111111111111, 0.046296296296296294,
     0.016203703703703703, 0.11805555555555555, 0.012962962962962966, 0.012037037037037044,
     0.055555555555555552, 0.10555555555555556},
     {0.12222222222222225, 0.055555555555555566, 0.15555555555555556, 0.046349206349206355,
     0.060158730158730155, 0.17142857142857146, 0.002548036758563077, 0.049164578111946529,
     0.071428571428571411, 0.12406015037593983}},
    {"clogits",
     {0.69314718055994518, -0.69314718055994562, 0.86499743748660451, -0.69314718055994506},
     {0.62415430907299385, -0.32850406697203627, 1.1939224684724348, -0.72823850037121529},
     {0.083333333333333315, 0.041666666666666664, 0.08333333333333337, 0.034539473684210523,
     0.024671052631578955, 0.088815789473684195, 0.020833333333333332, 0.020833333333333332,
     0.0394736842105263, 0.083333333333333315},
     {0.10238095238095236, 0.06142857142857143, 0.095555555555555574, 0.033506493506493505,
     0.039670033670033668, 0.13030303030303031, -0.0012608491672531112, 0.031773399014778332,
     0.044932079414838032, 0.10591133004926107}},
    {"alogits",
     {-1.1102230246251565e-16, 0, 0.22314355131420976, -0.10536051565782628},
     {-0.40546510810816427, 0.58778666490211884, 0.64185388617239492, -0.30538164955118174},
     {0.11111111111111109, -0.055555555555555552, 0.1111111111111111, 0.029166666666666671,
     0.0041666666666666597, 0.1125, 0.0009259259259259226, 0.012037037037037044, -0.050000000000000003,
     0.10555555555555556},
     {0.16666666666666666, -0.099999999999999992, 0.15555555555555556, 0.032807017543859653,
     0.010994152046783629, 0.15263157894736845, -0.046616541353383459, 0.049164578111946529,
     -0.052631578947368418, 0.12406015037593983}},
    {"expression",
     {2.2204460492503131e-16, -0.22314355131420971},
     {0.40546510810816438, -0.64185388617239503},
     {0.11111111111111109, 0.029166666666666671, 0.1125},
     {0.16666666666666666, 0.032807017543859653, 0.15263157894736845}},
    {"joint addcell",
     {0.17948717948717949, 0.094017094017094016, 0.059829059829059832, 0.076923076923076927,
     0.14529914529914531, 0.1111111111111111, 0.042735042735042736, 0.12820512820512819},
     {0.1368421052631579, 0.094736842105263161, 0.11578947368421053, 0.073684210526315783,
     0.15789473684210525, 0.010526315789473684, 0.031578947368421054, 0.17894736842105263},
     {0.0025174620835370343, -0.00028845919707195183, 0.0014560321376012805, -0.00018356494359124208,
     -9.6153065690650604e-05, 0.00096153065690650612, -0.00023601207033159698, -0.00012362537017369366,
     -7.8670690110532336e-05, 0.0012137763617053557, -0.0004458005772930165, -0.00023351458810586578,
     -0.00014860019243100552, -0.00019105739026843566, 0.0021228598918715071, -0.0003409063238123067,
     -0.0001785699791397797, -0.0001136354412707689, -0.00014610271020527432, -0.00027597178594329592,
     0.0016882979845942807, -0.00013111781685088721, -6.868076120760758e-05, -4.3705938950295738e-05,
     -5.6193350078951663e-05, -0.00010614299459357536, -8.1168172336263498e-05, 0.00069929502320473182,
     -0.00039335345055266157, -0.00020604228362282274, -0.00013111781685088721, -0.00016858005023685497,
     -0.00031842898378072604, -0.00024350451700879048, -9.3655583464919429e-05, 0.0019105739026843561},
     {0.0024866598629537835, -0.00027292608251931771, 0.0018055110074354861, -0.0003335763230791661,
     -0.00023093745443942266, 0.0021554162414346117, -0.00021227584195946932, -0.00014696019827963258,
     -0.00017961802011955095, 0.0014369441609564076, -0.00045487680419886283, -0.00031491471059921273,
     -0.0003848957573990377, -0.00024493366379938766, 0.0027992418719930022, -3.0325120279924189e-05,
     -2.0994314039947515e-05, -2.5659717159935847e-05, -1.6328910919959177e-05, -3.4990523399912524e-05,
     0.00021927394663945183, -9.0975360839772561e-05, -6.2982942119842549e-05, -7.6979151479807548e-05,
     -4.898673275987753e-05, -0.00010497157019973756, -6.9981046799825054e-06, 0.00064382563055839044,
     -0.00051552704475871117, -0.0003569033386791077, -0.00043621519171890952, -0.000277591485639306,
     -0.00059483889779851293, -3.965592651990086e-05, -0.00011896777955970259, 0.0030931622685522672}},
    {"glogits",
     {0.10536051565782611, -0.58778666490211906, -1.09861228866811, -0.81093021621632877,
     -0.11778303565638359, -0.40546510810816461, -1.5040773967762742, -0.25131442828090611},
     {-0.40546510810816438, -0.81093021621632899, -0.58778666490211928, -1.0986122886681098,
     -0.25131442828090611, -2.8903717578961645, -2.1972245773362191, -0.11778303565638359},
     {0.21111111111111111, 0.1111111111111111, 0.31111111111111112, 0.1111111111111111, 0.1111111111111111,
     0.44444444444444442, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.3611111111111111,
     0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.2361111111111111,
     0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111,
     0.27777777777777779, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111,
     0.1111111111111111, 0.1111111111111111, 0.61111111111111116, 0.1111111111111111, 0.1111111111111111,
     0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111,
     0.25396825396825401},
     {0.27777777777777773, 0.1111111111111111, 0.3611111111111111, 0.1111111111111111, 0.1111111111111111,
     0.31111111111111106, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.44444444444444442,
     0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.25396825396825395,
     0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111,
     2.1111111111111112, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111,
     0.1111111111111111, 0.1111111111111111, 1.1111111111111112, 0.1111111111111111, 0.1111111111111111,
     0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111, 0.1111111111111111,
     0.23611111111111108}},
};
const std::vector<double> kSampleSizes = {54, 43};
// MODEL a*b = g with MARGINALS: estimates, packed CovB, Wald chi-squares.
const std::vector<double> kGB = {0.34108527131782956, 0.28294573643410842, 0.26442721791559021, 0.40611541774332438,
    -0.0077519379844961838, 0.050387596899224854, 0.031869078380706309, -0.035745047372954378};
const std::vector<double> kGCov = {0.0023494450187138325, -0.0009860598758781034, 0.0020664510684956128, 0.00073968418973602908,
    -2.3124903192144641e-05, 0.0020029444892139992, -0.00049820442976872877, 0.00046333771464270886,
    -0.0011054843069358169, 0.0025134478622264103, -0.00029183184998955193, -4.2746708484037246e-05,
    6.0498709212301627e-05, 0.00021242482300146747, 0.0023494450187138308, -4.2746708484037124e-05,
    -8.8378997713328533e-06, -0.00020549878222166418, -0.00023471402922889981, -0.0009860598758781021,
    0.0020664510684956124, 6.0498709212301776e-05, -0.00020549878222166424, -7.2344479052945964e-05,
    8.9379038429999742e-05, 0.00073968418973602897, -2.3124903192144468e-05, 0.0020029444892139983,
    0.0002124248230014675, -0.0002347140292289, 8.9379038429999986e-05, -0.00035422416665154948,
    -0.00049820442976872823, 0.00046333771464270853, -0.0011054843069358163, 0.0025134478622264103};
const std::vector<double> kGWald = {281.62107390396659, 2.2532215094994417};
// MODEL a*b = _RESPONSE_ g with MARGINALS: also the residual and p-values.
const std::vector<double> kRB = {0.32498764762052007, 0.021491564196489715, -0.047239667993584103, -0.053438665395452473,
    0.0088922952793116378};
const std::vector<double> kRCov = {0.00037957408625834799, 1.7840961281137852e-05, 0.0018187808302319176, 6.536403376703229e-06,
    -0.0013207539994710496, 0.0016264405186339967, 1.7868736783063642e-05, 0.00030610921539997899,
    -0.00040717017727355911, 0.0015616260452841722, -6.0654407085114945e-05, 5.1018898876929444e-05,
    -6.5344664634902822e-05, 3.0849258514535342e-05, 0.00038132173402364769};
const std::vector<double> kRChi = {278.25126880245898, 4.7229335845827585, 0.20736535130086325, 2.0458561581984895};
const std::vector<double> kRProb = {1.8058395247205233e-62, 0.19324644657968848, 0.64884029856211445, 0.56294384292103616};
// Dumping-syndrome data, generalized logits, hospital and operation.
const std::vector<double> kDB = {1.6431453088685337, 1.0356623342107434, 0.014770188180141374, -0.19565920894986596, 0.50923989548317072,
    0.74612666576646069, -0.57828292610761522, -0.47857562043998225, 0.49074374651860914,
    0.36460848415000746, 0.031314586902515811, -0.40374035244078044, -0.087264970742972167,
    0.1653998017839553};
const std::vector<double> kDSE = {0.17443890055223751, 0.18563642906871666, 0.2500008095705048, 0.27065268744442095, 0.33148662559683606,
    0.34223050477055356, 0.2881404235020002, 0.30889105893228214, 0.33592603410167632, 0.3548791995187886,
    0.27312971202093334, 0.30552081473911114, 0.28185508671092308, 0.29683439295788439};
const std::vector<double> kDChi = {98.135033636058054, 8.1259083227380629, 9.3417486236874776, 12.301142649479843};

// Functions read from a TYPE=EST data set with a design matrix of two column
// groups; RESTRICT B5=0 on the _RESPONSE_ model (the model without g).
const std::vector<double> kReadB = {0.33739274840852462, 0.33102684749515626};
const std::vector<double> kReadCov = {0.00099435167245850867, 0.0002767783005812342, 0.00099625001471215246};
const std::vector<double> kReadChi = {114.48048998319349, 109.99123929171752, 0.47827290340444506};

const double kReadF[] = {0.33333333333333337, 0.33333333333333331, 0.29629629629629628, 0.37037037037037035};

// The TYPE=EST data set f of those functions times `scale` plus `shift`,
// their covariance times scale^2.
std::string ReadFunctions(double scale, double shift) {
  const double S[4][4] = {
      {0.00411522633744856, -0.00205761316872428, 0.0016003657978966618, -0.00057155921353452244},
      {-0.00205761316872428, 0.0041152263374485592, -0.00045724737082761773, 0.00045724737082761773},
      {0.0016003657978966618, -0.00045724737082761773, 0.0038612000203221051, -0.002032210537011634},
      {-0.00057155921353452244, 0.00045724737082761773, -0.002032210537011634, 0.0043184473911497233}};
  char buf[64];
  std::string data = "PARMS .";
  for (double f : kReadF) {
    std::snprintf(buf, sizeof buf, " %.17g", f * scale + shift);
    data += buf;
  }
  data += "\n";
  for (int i = 0; i < 4; ++i) {
    data += "COV f" + std::to_string(i + 1);
    for (int j = 0; j < 4; ++j) {
      std::snprintf(buf, sizeof buf, " %.17g", S[i][j] * scale * scale);
      data += buf;
    }
    data += "\n";
  }
  return "data f(type=est);\n  input _type_ $ _name_ $ f1 f2 f3 f4;\n  datalines;\n" + data + ";\nrun;\n";
}
const std::vector<double> kRestrictB = {0.32640208810389126, 0.020301820541304097, -0.045715852273116614,
                                        -0.054158059784449084};
const std::vector<double> kRestrictSE = {0.019233465054970967, 0.042567061941676726, 0.040190083624460894,
                                         0.039485824210142677};
constexpr double kRestrictQ = 2.2532215094994399;

// Element (i, j) of a packed symmetric matrix.
double packed(const std::vector<double>& s, size_t i, size_t j) {
  if (j > i) std::swap(i, j);
  return s[i * (i + 1) / 2 + j];
}

class tbfwls_e2e : public QorRun {
 protected:
  // The ResponseCov table of one analysis holds, population by population,
  // the functions (Response) and their covariance (C1... or Variance).
  void ExpectFunctions(const nlohmann::json& t, const FunctionsFixture& f) {
    const size_t q = f.F1.size();
    ASSERT_EQ(t["rows"].size(), 2 * q) << f.kind;
    for (size_t pop = 0; pop < 2; ++pop) {
      const auto& F = pop == 0 ? f.F1 : f.F2;
      const auto& S = pop == 0 ? f.S1 : f.S2;
      for (size_t i = 0; i < q; ++i) {
        const size_t row = pop * q + i;
        EXPECT_EQ(Num(t, row, "Sample"), static_cast<double>(pop + 1));
        EXPECT_TRUE(Close(Num(t, row, "Response"), F[i], kTol, 1e-14)) << f.kind << " F" << i + 1;
        for (size_t j = 0; j < q; ++j) {
          const std::string col = q == 1 ? "Variance" : "C" + std::to_string(j + 1);
          EXPECT_TRUE(Close(Num(t, row, col), packed(S, i, j), kTol, 1e-15)) << f.kind << " S" << i + 1 << j + 1;
        }
      }
    }
  }
  // Cell (i, j) of a matrix table (column 0 holds the row names).
  static double Cell(const nlohmann::json& t, size_t i, size_t j) { return t["rows"][i][j + 1].get<double>(); }
};

// One analysis per kind of function over the same model; the covariance
// tables (COV) show what the fit works on.
TEST_F(tbfwls_e2e, FunctionsAndCovariancesFollowTheDeltaMethod) {
  ASSERT_EQ(Run(std::string(kTable) + R"(proc tabfit data=d;
  weight w;
  model a*b = g / cov nodesign noparm;
  response marginals;
  response means;
  response logits;
  response clogits;
  response alogits;
  response 1 -1 0 0, 0 0 1 -1 log 1 1 1 0 0 0 0 0 0, 0 0 0 1 1 1 0 0 0, 1 0 0 1 0 0 1 0 0, 0 1 0 0 1 0 0 1 0;
run;
  model a*b = g / cov nodesign noparm addcell=0.5;
  response joint;
run;
  model a*b = g / gls cov nodesign noparm;
  response;
run;
quit;
)"), 0) << Log();
  ASSERT_EQ(TableCount("ResponseCov"), 8) << Listing();
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(kFunctions[k].kind);
    ExpectFunctions(*Table("ResponseCov", k), kFunctions[k]);
  }
  // The profiles: weights per population; the nine combinations of a and b.
  const auto* pops = Table("PopProfiles");
  ASSERT_NE(pops, nullptr);
  EXPECT_EQ(Text(*pops, 0, "g"), "x");
  EXPECT_EQ(Num(*pops, 0, "SampleSize"), kSampleSizes[0]);
  EXPECT_EQ(Num(*pops, 1, "SampleSize"), kSampleSizes[1]);
  const auto* profiles = Table("ResponseProfiles");
  ASSERT_NE(profiles, nullptr);
  ASSERT_EQ((*profiles)["rows"].size(), 9u);
  EXPECT_EQ(Text(*profiles, 5, "a"), "2");
  EXPECT_EQ(Text(*profiles, 5, "b"), "3");
}

TEST_F(tbfwls_e2e, EstimatesCovarianceAndWaldTestsMatch) {
  ASSERT_EQ(Run(std::string(kTable) + R"(proc tabfit data=d;
  weight w;
  model a*b = g / covb noprofile nodesign;
  response marginals;
  contrast 'g' g 1;
  contrast 'g, function 2' @2 g 1;
run;
  model a*b = _response_ g / covb noprofile nodesign;
  response marginals;
run;
quit;
)"), 0) << Log();
  // Every function its own parameters: column first, function second.
  const auto* est = Table("Estimates", 0);
  const auto* cov = Table("CovB", 0);
  const auto* anova = Table("ANOVA", 0);
  ASSERT_TRUE(est && cov && anova) << Listing();
  ASSERT_EQ((*est)["rows"].size(), kGB.size());
  for (size_t i = 0; i < kGB.size(); ++i) {
    EXPECT_TRUE(Close(Num(*est, i, "Estimate"), kGB[i], kTol)) << i;
    EXPECT_TRUE(Close(Num(*est, i, "StdErr"), std::sqrt(packed(kGCov, i, i)), kTol)) << i;
    for (size_t j = 0; j < kGB.size(); ++j) EXPECT_TRUE(Close(Cell(*cov, i, j), packed(kGCov, i, j), kTol)) << i << j;
  }
  EXPECT_EQ(Text(*est, 4, "Effect"), "g");
  EXPECT_EQ(Text(*est, 4, "ClassValue"), "x");
  EXPECT_EQ(Text(*est, 4, "FunctionNumber"), "1");
  EXPECT_EQ(Num(*anova, 0, "DF"), 4);
  EXPECT_TRUE(Close(Num(*anova, 0, "ChiSq"), kGWald[0], kTol));
  EXPECT_TRUE(Close(Num(*anova, 1, "ChiSq"), kGWald[1], kTol));
  // CONTRAST g 1 tests g for every function (the analysis of variance's
  // row); with @2 only the second function's parameter.
  const auto* con = Table("Contrasts");
  ASSERT_NE(con, nullptr) << Listing();
  EXPECT_EQ(Num(*con, 0, "DF"), 4);
  EXPECT_TRUE(Close(Num(*con, 0, "ChiSq"), kGWald[1], kTol));
  EXPECT_EQ(Num(*con, 1, "DF"), 1);
  EXPECT_TRUE(Close(Num(*con, 1, "ChiSq"), kGB[5] * kGB[5] / packed(kGCov, 5, 5), kTol));
  // The saturated model leaves no residual degrees of freedom.
  EXPECT_EQ(Num(*anova, 2, "DF"), 0);
  EXPECT_TRUE(std::isnan(Num(*anova, 2, "ChiSq")));

  // Shared columns: intercept, three _RESPONSE_ columns, g.
  est = Table("Estimates", 1);
  cov = Table("CovB", 1);
  anova = Table("ANOVA", 1);
  ASSERT_TRUE(est && cov && anova) << Listing();
  ASSERT_EQ((*est)["rows"].size(), kRB.size());
  for (size_t i = 0; i < kRB.size(); ++i) {
    EXPECT_TRUE(Close(Num(*est, i, "Estimate"), kRB[i], kTol)) << i;
    for (size_t j = 0; j < kRB.size(); ++j) EXPECT_TRUE(Close(Cell(*cov, i, j), packed(kRCov, i, j), kTol)) << i << j;
  }
  const double df[] = {1, 3, 1, 3};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(Num(*anova, k, "DF"), df[k]) << k;
    EXPECT_TRUE(Close(Num(*anova, k, "ChiSq"), kRChi[k], kTol)) << k;
    EXPECT_TRUE(Close(Num(*anova, k, "ProbChiSq"), kRProb[k], 1e-8)) << k;
  }
  EXPECT_EQ(Text(*anova, 3, "Source"), "Residual");
}

// AVERAGED: the four marginals of a population share the design columns,
// one intercept and one g parameter for all of them (6 residual df).
TEST_F(tbfwls_e2e, AveragedSharesTheDesignColumnsAcrossFunctions) {
  ASSERT_EQ(Run(std::string(kTable) + R"(proc tabfit data=d;
  weight w;
  model a*b = g / averaged covb noprofile;
  response marginals;
run;
quit;
)"), 0) << Log();
  const std::vector<double> b = {0.32661511624300615, 0.0075988863990017197};
  const std::vector<double> cov = {0.00037854821685059795, -6.0528744273661765e-05, 0.00037854821685059795};
  const double chi[] = {281.8067274123099, 0.15253822877660747, 6.7687897427813368};
  const double df[] = {1, 1, 6};
  const auto* est = Table("Estimates");
  const auto* covb = Table("CovB");
  const auto* anova = Table("ANOVA");
  const auto* design = Table("ResponseDesign");
  ASSERT_TRUE(est && covb && anova && design) << Listing();
  ASSERT_EQ((*est)["rows"].size(), b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    EXPECT_TRUE(Close(Num(*est, i, "Estimate"), b[i], kTol)) << i;
    for (size_t j = 0; j < b.size(); ++j) EXPECT_TRUE(Close(Cell(*covb, i, j), packed(cov, i, j), kTol)) << i << j;
  }
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(Close(Num(*anova, k, "ChiSq"), chi[k], kTol)) << k;
    EXPECT_EQ(Num(*anova, k, "DF"), df[k]) << k;
  }
  // Every function row of a population carries the same design row.
  EXPECT_EQ((*design)["rows"].size(), 8u);
}

// The generalized logits of the dumping-syndrome table against the closed
// form b = (sum X'S^-1X)^-1 sum X'S^-1F with S^-1 = n (diag(p) - pp').
TEST_F(tbfwls_e2e, GeneralizedLogitsMatchTheClosedFormOnTheDumpingData) {
  std::string data = "data dump;\n  input hospital operation severity count @@;\n  datalines;\n";
  const int counts[16][3] = {{23, 7, 2}, {23, 10, 5}, {20, 13, 5}, {24, 10, 6}, {18, 6, 1}, {18, 6, 2},
                             {13, 13, 2}, {9, 15, 2},  {8, 6, 3},   {12, 4, 4},  {11, 6, 2}, {7, 7, 4},
                             {12, 9, 1},  {15, 3, 2},  {14, 8, 3},  {13, 6, 4}};
  for (int i = 0; i < 16; ++i)
    for (int s = 0; s < 3; ++s)
      data += std::to_string(i / 4 + 1) + " " + std::to_string(i % 4 + 1) + " " + std::to_string(s + 1) + " " +
              std::to_string(counts[i][s]) + "\n";
  data += ";\nrun;\n";
  ASSERT_EQ(Run(data + R"(proc tabfit data=dump;
  weight count;
  model severity = hospital operation / gls noprofile nodesign;
run;
quit;
)"), 0) << Log();
  const auto* est = Table("Estimates");
  const auto* anova = Table("ANOVA");
  ASSERT_TRUE(est && anova) << Listing();
  ASSERT_EQ((*est)["rows"].size(), kDB.size());
  for (size_t i = 0; i < kDB.size(); ++i) {
    EXPECT_TRUE(Close(Num(*est, i, "Estimate"), kDB[i], kTol)) << i;
    EXPECT_TRUE(Close(Num(*est, i, "StdErr"), kDSE[i], kTol)) << i;
  }
  const double df[] = {2, 6, 6, 18};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(Num(*anova, k, "DF"), df[k]) << k;
    EXPECT_TRUE(Close(Num(*anova, k, "ChiSq"), kDChi[k], kTol)) << k;
  }
}

// MODEL _F_ reads the functions and their covariance from the data; the
// design is given as a matrix with named column groups. The same functions
// in other units (times c, their covariance times c^2) give the same tests
// and the estimates, covariances, contrast and predicted values in the new
// units: no pivot, variance or residual is judged against an absolute
// number.
TEST_F(tbfwls_e2e, FunctionsReadFromTheDataWithADesignMatrix) {
  // The contrast b1 - b2 and its variance, from the estimates' covariance.
  const double diff = kReadB[0] - kReadB[1];
  const double vdiff = packed(kReadCov, 0, 0) + packed(kReadCov, 1, 1) - 2 * packed(kReadCov, 1, 0);
  for (const double c : {1.0, 1e-3, 1e-6, 1e6}) {
    SCOPED_TRACE(c);
    ASSERT_EQ(Run(ReadFunctions(c, 0) + R"(proc tabfit data=f;
  model _f_ = (1 0, 1 0, 0 1, 0 1) (1 = 'a marginals', 2 = 'b marginals') / covb pred;
  response read f1-f4;
  contrast 'a - b' all_parms 1 -1 / estimate=parm;
run;
quit;
)"), 0) << Log();
    const auto* est = Table("Estimates");
    const auto* cov = Table("CovB");
    const auto* anova = Table("ANOVA");
    const auto* con = Table("ContrastEstimates");
    const auto* pred = Table("PredictedValues");
    ASSERT_TRUE(est && cov && anova && con && pred) << Listing();
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(Close(Num(*est, i, "Estimate"), kReadB[i] * c, kTol)) << i;
      for (size_t j = 0; j < 2; ++j) EXPECT_TRUE(Close(Cell(*cov, i, j), packed(kReadCov, i, j) * c * c, kTol));
    }
    for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(Close(Num(*anova, k, "ChiSq"), kReadChi[k], kTol)) << k;
    EXPECT_EQ(Text(*anova, 1, "Source"), "b marginals");
    EXPECT_EQ(Num(*anova, 1, "DF"), 1);
    EXPECT_EQ(Num(*anova, 2, "DF"), 2);
    EXPECT_TRUE(Close(Num(*con, 0, "Estimate"), diff * c, kTol));
    EXPECT_TRUE(Close(Num(*con, 0, "StdErr"), std::sqrt(vdiff) * c, kTol));
    EXPECT_TRUE(Close(Num(*con, 0, "ChiSq"), diff * diff / vdiff, kTol));
    ASSERT_EQ((*pred)["rows"].size(), 4u);
    for (size_t j = 0; j < 4; ++j) {
      const double fit = kReadB[j / 2] * c;
      EXPECT_TRUE(Close(Num(*pred, j, "PredFunction"), fit, kTol)) << j;
      EXPECT_TRUE(Close(Num(*pred, j, "Residual"), kReadF[j] * c - fit, 1e-7)) << j;
    }
  }
}

// The same functions + 1e6 and + 1e8: the residual chi-square was 0 (the
// difference of nearly equal sums); the fit is made again on the residuals,
// and the estimates move with the functions.
TEST_F(tbfwls_e2e, FunctionsReadFarFromZero) {
  for (const double shift : {0.0, 1e6, 1e8}) {
    SCOPED_TRACE(shift);
    ASSERT_EQ(Run(ReadFunctions(1, shift) + "proc tabfit data=f;\n  model _f_ = (1 0, 1 0, 0 1, 0 1);\n"
                                            "  response read f1-f4;\nrun;\nquit;\n"),
              0)
        << Log();
    const auto* anova = Table("ANOVA");
    const auto* est = Table("Estimates");
    ASSERT_TRUE(anova && est) << Listing();
    EXPECT_EQ(Num(*anova, 1, "DF"), 2);
    // The functions + 1e8 keep about 8 digits of their differences.
    EXPECT_TRUE(Close(Num(*anova, 1, "ChiSq"), kReadChi[2], 1e-7)) << Num(*anova, 1, "ChiSq");
    for (size_t k = 0; k < 2; ++k)
      EXPECT_TRUE(std::fabs(Num(*est, k, "Estimate") - (kReadB[k] + shift)) <= 1e-15 * shift + 1e-14) << k;
  }
}

// RESTRICT holds a parameter at a value: the fit of the smaller model, with
// the restricted parameter marked and its effect left without a test.
TEST_F(tbfwls_e2e, RestrictHoldsAParameterAtItsValue) {
  ASSERT_EQ(Run(std::string(kTable) + R"(proc tabfit data=d;
  weight w;
  model a*b = _response_ g / noprofile nodesign;
  response marginals;
  restrict b5 = 0;
run;
quit;
)"), 0) << Log();
  const auto* est = Table("Estimates");
  const auto* anova = Table("ANOVA");
  ASSERT_TRUE(est && anova) << Listing();
  for (size_t i = 0; i < kRestrictB.size(); ++i) {
    EXPECT_TRUE(Close(Num(*est, i, "Estimate"), kRestrictB[i], kTol)) << i;
    EXPECT_TRUE(Close(Num(*est, i, "StdErr"), kRestrictSE[i], kTol)) << i;
  }
  EXPECT_EQ(Num(*est, 4, "Estimate"), 0);
  EXPECT_EQ(Text(*est, 4, "Note"), "*");
  EXPECT_TRUE(std::isnan(Num(*est, 4, "StdErr")));
  EXPECT_EQ(Num(*anova, 2, "DF"), 0);
  EXPECT_EQ(Text(*anova, 2, "DFkey"), "*");
  EXPECT_EQ(Num(*anova, 3, "DF"), 4);
  EXPECT_TRUE(Close(Num(*anova, 3, "ChiSq"), kRestrictQ, kTol));
}

// A function composed of a sum, EXP, a matrix, LOG and an added constant:
// the function and its delta-method variance per population, and the fit on
// a DIRECT variable (tests/reference/tabfit_expfun.R).
TEST_F(tbfwls_e2e, ExpOfLogRatiosWithAnAddedConstantFollowsTheDeltaMethod) {
  ASSERT_EQ(Run(R"(data d;
  input x resp count @@;
  datalines;
1 1 20 1 2 15 1 3 10  2 1 14 2 2 18 2 3 13  3 1 9 3 2 16 3 3 25  4 1 6 4 2 12 4 3 30
;
run;
proc tabfit data=d;
  weight count;
  direct x;
  model resp = x / cov covb noprofile;
  response 1 1 exp 1 -1 0, 0 1 -1 log + 0.1 0.1 0.1;
run;
quit;
)"), 0) << Log();
  const auto* cov = Table("ResponseCov");
  const auto* est = Table("Estimates");
  const auto* covb = Table("CovB");
  const auto* anova = Table("ANOVA");
  ASSERT_TRUE(cov && est && covb && anova) << Listing();
  const double F[] = {2.6012378426171527, 2.107936507936508, 1.3666666666666667, 1.125615763546798};
  const double S[] = {0.13831118624152128, 0.10543135805897066, 0.033724880322499359, 0.027495267377695868};
  ASSERT_EQ((*cov)["rows"].size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(Close(Num(*cov, i, "Response"), F[i], kTol)) << i;
    EXPECT_TRUE(Close(Num(*cov, i, "Variance"), S[i], kTol)) << i;
  }
  const double b[] = {2.9541261058111621, -0.47634143718621025};
  const double V[] = {0.14819569809006999, -0.043206857505445596, 0.013715703387179345};
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(Close(Num(*est, i, "Estimate"), b[i], kTol)) << i;
  EXPECT_TRUE(Close(Cell(*covb, 0, 0), V[0], kTol));
  EXPECT_TRUE(Close(Cell(*covb, 1, 0), V[1], kTol));
  EXPECT_TRUE(Close(Cell(*covb, 1, 1), V[2], kTol));
  EXPECT_EQ(Text(*anova, 1, "Source"), "x");
  EXPECT_TRUE(Close(Num(*anova, 1, "ChiSq"), 16.54316649868052, kTol));
  EXPECT_EQ(Text(*anova, 2, "Source"), "Residual");
  EXPECT_EQ(Num(*anova, 2, "DF"), 2);
  EXPECT_TRUE(Close(Num(*anova, 2, "ChiSq"), 1.1768929205818022, kTol));
}

// The data errors a categorical analysis meets, each with its message.
TEST_F(tbfwls_e2e, UndefinedFunctionsAndEmptyDataGetTheirMessages) {
  struct Case {
    const char* what;
    const char* data;
    const char* statements;
    int message;
  } const cases[] = {
      // y never has a = 3: the logit of a's third level is undefined there.
      {"zero marginal under LOGITS", "x 1 1 3 x 2 2 4 x 3 3 5 x 1 2 2 x 2 3 1 x 3 1 2 y 1 1 4 y 1 2 3 y 1 3 2 y 2 1 5 y 2 2 1 y 2 3 2",
       "model a*b = g;\n  response logits;", 38},
      {"one response level", "x 1 1 3 x 1 2 4 y 1 1 2 y 1 3 5", "model a = g / gls;", 14},
      // ZERO=SAMPLING keeps the zero-weight observations of z: its cells
      // exist, but it has no weight.
      {"population without observations",
       "x 1 1 3 x 2 2 4 x 3 3 5 x 1 2 2 x 2 3 1 y 1 1 4 y 1 2 3 y 2 1 5 y 2 2 1 y 3 3 2 z 1 1 0 z 2 2 0 z 3 3 0 z 1 2 0 z 2 3 0",
       "model a*b = g / zero=sampling;\n  response marginals;", 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(Run(std::string("data d;\n  input g $ a b w @@;\n  datalines;\n") + c.data +
                  "\n;\nrun;\nproc tabfit data=d;\n  weight w;\n  " + c.statements + "\nrun;\nquit;\n"),
              0);
    EXPECT_TRUE(Logged(232, c.message)) << Log();
  }
}

}  // namespace
