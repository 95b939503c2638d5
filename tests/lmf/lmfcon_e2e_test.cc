// CONTRAST, ESTIMATE, TEST, SOLUTION, the predicted-value listing, the
// OUTPUT data set and the matrix representation, run through qor on the
// weighted two-way layout of lmfcon_test (an empty cell, a level with one
// observation, a missing response). Expected values:
// tests/reference/lmfcon.R.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"
#include "tests/lmf/lmf_covariate_offset_ref.h"
#include "tests/lmf/lmf_separate_slopes_ref.h"

namespace {

using qor::test::QorRun;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* kData = R"(data d;
  input A B x y w @@;
  datalines;
1 1 2.1 10.2 1.5  1 1 3.4 12.5 0.5  1 2 1.7 . 2  1 2 4.2 14.1 1  1 2 5.0 15.3 1
2 1 2.8 11.7 0.8  2 1 3.3 13.0 1.2  2 2 4.1 15.2 1  2 2 1.9 10.4 2.5  2 2 2.6 11.9 1
2 2 3.8 14.6 0.7  3 1 4.4 16.8 1  3 1 2.2 12.1 1.3  3 1 3.1 13.7 0.9  3 1 5.3 18.2 1
3 1 1.5 10.9 1.1  4 1 3.0 14.0 1
;
run;
)";

void expect_rel(double got, double want, double tol = 1e-7) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
    return;
  }
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << "want " << want;
}

// The models ask for Type I sums of squares only (SS1): the statements
// under test need no other hypothesis rows.
class lmfcon_e2e : public QorRun {
 protected:
  // The heading of a column as the listing shows it.
  static std::string Label(const nlohmann::json& table, const std::string& column) {
    const int k = Column(table, column);
    return k < 0 ? "(no column " + column + ")" : table["columns"][static_cast<size_t>(k)]["label"].get<std::string>();
  }
};

TEST_F(lmfcon_e2e, ContrastsEstimatesAndTestsMatchR) {
  ASSERT_EQ(Run(std::string(kData) + R"(proc lmf data=d;
  class A B;
  weight w;
  model y = A B A*B x / ss1 solution clparm alpha=0.1;
  contrast 'A1-A2' A 1 -1;
  contrast 'A1-A2, x' A 1 -1, x 1;
  contrast 'A1-A3' A 1 0 -1;
  contrast 'A1-A2 on A*B' A 1 -1 / e=A*B etype=1;
  estimate 'A1-A2' A 1 -1 / e;
  estimate 'x slope' x 1;
  estimate 'cell 1 1 at x=3' intercept 1 A 1 B 1 A*B 1 x 3;
  estimate 'A1 at x=0' intercept 2 A 2 / divisor=2;
  test h=A e=A*B / htype=1 etype=1;
run;
quit;
)"), 4) << Log();
  // The contrast that meets the empty cell is not estimable: dropped with 172/41.
  EXPECT_TRUE(Logged(172, 41));
  const auto* c = Table("Contrasts");
  ASSERT_NE(c, nullptr) << Listing();
  ASSERT_EQ((*c)["rows"].size(), 2u);
  EXPECT_EQ(Text(*c, 0, "Source"), "A1-A2");
  EXPECT_EQ(Num(*c, 0, "DF"), 1);
  expect_rel(Num(*c, 0, "SS"), 1.499462313283328);
  expect_rel(Num(*c, 0, "FValue"), 28.074191775384023);
  expect_rel(Num(*c, 0, "ProbF"), 0.00049483203122613838);
  EXPECT_EQ(Num(*c, 1, "DF"), 2);
  expect_rel(Num(*c, 1, "SS"), 65.337629510986247);
  expect_rel(Num(*c, 1, "FValue"), 611.65296546330126);
  expect_rel(Num(*c, 1, "ProbF"), 2.4314081515360523e-10);

  // E=A*B ETYPE=1: the contrast against the Type I MS of A*B. The error
  // type and effect are named by the table's heading, as for TEST, not
  // listed as columns of their own.
  const auto* ac = Table("AltErrContrasts");
  ASSERT_NE(ac, nullptr);
  EXPECT_EQ(Listing().find("ErrorType"), std::string::npos) << Listing();
  expect_rel(Num(*ac, 0, "FValue"), 0.14194794952676804);
  expect_rel(Num(*ac, 0, "ProbF"), 0.77061786292689416);
  // TEST H=A E=A*B on Type I sums of squares.
  const auto* at = Table("AltErrTests");
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(Num(*at, 0, "DF"), 3);
  expect_rel(Num(*at, 0, "SS"), 12.308068929320145);
  expect_rel(Num(*at, 0, "FValue"), 0.38838480782388674);
  expect_rel(Num(*at, 0, "ProbF"), 0.79307874764153263);

  // Estimates against glht; CLPARM with ALPHA=0.1 gives 90% limits.
  const auto* e = Table("Estimates");
  ASSERT_NE(e, nullptr);
  const double est[] = {-0.81801743400813498, 2.0256160815372439, 11.939729246883919, 5.6225235136004335};
  const double se[] = {0.15438636023876853, 0.058090873319995739, 0.16679646833675879, 0.2344924480831467};
  const double t[] = {-5.2985084481752009, 34.869781873979797, 71.582626214710018, 23.977418290275985};
  const double p[] = {0.0004948320312261334, 6.482236969418409e-11, 1.0258460747536446e-13, 1.8241008703512307e-09};
  const double lo[] = {-1.1010250675875461, 1.9191289503850646, 11.63397248365442, 5.1926723744089962};
  const double hi[] = {-0.53500980042872381, 2.1321032126894233, 12.245486010113419, 6.0523746527918707};
  // Table rows in statement order: A1-A2, x slope, cell 1 1, A1 at x=0 (R's
  // rows: A1-A2, x, cell11, A1half).
  ASSERT_EQ((*e)["rows"].size(), 4u);
  for (size_t r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    expect_rel(Num(*e, r, "Estimate"), est[r]);
    expect_rel(Num(*e, r, "StdErr"), se[r]);
    expect_rel(Num(*e, r, "tValue"), t[r]);
    expect_rel(Num(*e, r, "Probt"), p[r], 1e-6);
    expect_rel(Num(*e, r, "LowerCL"), lo[r]);
    expect_rel(Num(*e, r, "UpperCL"), hi[r]);
  }
  // The limits say their level: 90% under ALPHA=0.1.
  EXPECT_EQ(Label(*e, "LowerCL"), "Lower 90% CL");
  EXPECT_EQ(Label(*e, "UpperCL"), "Upper 90% CL");
  // Option E lists the filled-in coefficients of 'A1-A2'.
  const auto* coef = Table("ContrastCoef");
  ASSERT_NE(coef, nullptr);
  const double row1[] = {0, 1, -1, 0, 0, 0, 0, 0.5, 0.5, -0.5, -0.5, 0, 0, 0};
  ASSERT_EQ((*coef)["rows"].size(), 14u);
  for (size_t r = 0; r < 14; ++r) EXPECT_EQ(Num(*coef, r, "Row1"), row1[r]) << r;

  // SOLUTION: the sweep's estimates of the nonsingular columns, 0 and
  // missing statistics for the singular ones, all marked biased but x.
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  const int kept[] = {0, 1, 2, 3, 5, 7, 13};
  const double b[] = {8.4030533561363203, -3.0208873312076414, -1.7225616081537261, -0.26003352635678684, -0.47990160074805222, 0.96061657809156076, 2.0256160815372439};
  const double bse[] = {0.33680280317900435, 0.36112296777012998, 0.28310739957937731, 0.25225692341467781, 0.19359968631137209, 0.3354539912895913, 0.058090873319995733};
  size_t k = 0;
  ASSERT_EQ((*pe)["rows"].size(), 14u);
  for (size_t r = 0; r < 14; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(Num(*pe, r, "Biased"), r == 13 ? 0 : 1);
    if (k < 7 && kept[k] == static_cast<int>(r)) {
      expect_rel(Num(*pe, r, "Estimate"), b[k]);
      expect_rel(Num(*pe, r, "StdErr"), bse[k]);
      ++k;
    } else {
      EXPECT_EQ(Num(*pe, r, "Estimate"), 0);
      EXPECT_TRUE(std::isnan(Num(*pe, r, "StdErr")));
    }
  }
}

TEST_F(lmfcon_e2e, SolutionLimitsAndPredictedValues) {
  ASSERT_EQ(Run(std::string(kData) + R"(proc lmf data=d;
  class A B;
  weight w;
  model y = A B A*B x / ss1 solution clparm p clm aliasing;
run;
quit;
)"), 0) << Log();
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  // confint(fit, level = 0.95) of the x slope (last row).
  expect_rel(Num(*pe, 13, "LowerCL"), 1.8942053963632124);
  expect_rel(Num(*pe, 13, "UpperCL"), 2.1570267667112755);
  expect_rel(Num(*pe, 13, "Probt"), 6.4822358860209113e-11, 1e-6);
  // ALIASING: the slope estimates the slope alone; a singular column is 0;
  // A 3 estimates A 3 - A 4 + A*B 3 1 - A*B 4 1 (its General form row).
  EXPECT_EQ(Text(*pe, 13, "ExpectedValue"), "x");
  EXPECT_EQ(Text(*pe, 4, "ExpectedValue"), "0");
  EXPECT_EQ(Text(*pe, 3, "ExpectedValue"), "A 3 - A 4 + A*B 3 1 - A*B 4 1");
  EXPECT_EQ(Label(*pe, "ExpectedValue"), "Expected Value");
  const auto* pv = Table("PredictedValues");
  ASSERT_NE(pv, nullptr);
  const double pred[] = {10.116674773500399, 12.749975679498817, 8.8257133635419933, 13.889753567385105, 15.510246432614899, 11.872315175538825, 12.885123216307447, 14.985517682285295, 10.529162302903357, 11.947093559979429, 14.377832857824121, 16.575828987795354, 12.119473608413418, 13.942528081796937, 18.398883461178873, 10.701542351337347, 14};
  const double lclm[] = {9.744539343940458, 12.3587252647462, 8.2947791824317729, 13.516358646150982, 15.136851511380776, 11.500542458101163, 12.514513563138392, 14.692668151550127, 10.276201997559188, 11.717345562673863, 14.107742595077417, 16.299920820549168, 11.8566038456245, 13.714998221985075, 18.042261863887052, 10.382291749926528, 13.477198385054194};
  const double uclm[] = {10.488810203060341, 13.141226094251435, 9.3566475446522137, 14.263148488619228, 15.883641353849022, 12.244087892976486, 13.255732869476502, 15.278367213020463, 10.782122608247526, 12.176841557284995, 14.647923120570825, 16.85173715504154, 12.382343371202337, 14.170057941608798, 18.755505058470693, 11.020792952748165, 14.522801614945806};
  ASSERT_EQ((*pv)["rows"].size(), 17u);
  for (size_t r = 0; r < 17; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(Num(*pv, r, "Biased"), r == 2 ? 1 : 0);  // the missing response
    expect_rel(Num(*pv, r, "Predicted"), pred[r]);
    expect_rel(Num(*pv, r, "LowerCL"), lclm[r]);
    expect_rel(Num(*pv, r, "UpperCL"), uclm[r]);
  }
  EXPECT_TRUE(std::isnan(Num(*pv, 2, "Residual")));
  // Residual summary (no sum of residuals with a WEIGHT): sum of squares,
  // the leverage-1 observation leaves PRESS incomplete (flagged, no value),
  // autocorrelation and Durbin-Watson of the weighted residuals.
  const auto* info = Table("PredictedInfo");
  ASSERT_NE(info, nullptr);
  ASSERT_EQ((*info)["rows"].size(), 5u);
  expect_rel(Num(*info, 0, "Value"), 0.48069632520579691);
  EXPECT_NE(Text(*info, 2, "Label").find("incomplete"), std::string::npos);
  EXPECT_TRUE(std::isnan(Num(*info, 2, "Value")));
  expect_rel(Num(*info, 3, "Value"), -0.11687467840131105);
  expect_rel(Num(*info, 4, "Value"), 2.2120836200147327);
}

TEST_F(lmfcon_e2e, PredictionLimitsAndDurbinWatsonUnweighted) {
  // CLI at the default 95% and under ALPHA=0.2 (predict with interval =
  // "prediction" and level 0.95 or 0.8); the headings say the level and
  // that the limits are for an individual; CLM says they are for the mean.
  const struct {
    const char* options;
    const char* lower;
    std::vector<double> lcl, ucl;
  } cases[] = {
      {"cli", "Lower 95% CL for Individual",
       {9.4048351700847537, 12.019514069167323, 8.1211163909346773, 13.261531616619335, 14.870564785285531, 11.214670136463244, 12.220315866879616, 14.443689470281297, 10.011921606696033, 11.438749512483898, 13.848433356729432, 15.967765341381806, 11.542924127549767, 13.372176139093174, 17.734744045356575, 10.103299876534143, 13.270715266703306},
       {10.680485930832672, 13.295164829915242, 9.6133931362353984, 14.529435214714463, 16.138468383380658, 12.479684133120376, 13.485329863536748, 15.628893451384181, 11.210978887305375, 12.599959026683351, 15.017374688436403, 17.137075872450225, 12.712234658618186, 14.503307276573718, 18.990421797974395, 11.336050864467966, 14.729284733296687}},
      {"cli alpha=0.2", "Lower 80% CL for Individual",
       {9.6527093809985036, 12.267388280081073, 8.4110836234156761, 13.507900461104851, 15.116933629771047, 11.460477496804089, 12.466123227220461, 14.673988789364106, 10.244912787681312, 11.664386419460671, 14.075572648389048, 16.194976372896253, 11.770135159064214, 13.591968457469228, 17.978737261736274, 10.342838148128232, 13.55413277149337},
       {10.432611719918922, 13.047290619001492, 9.3234259037543996, 14.283066370228946, 15.892099538895142, 12.233876772779531, 13.239522503195904, 15.398594132301373, 10.977987706320096, 12.374322119706578, 14.790235396776787, 16.909864840935779, 12.48502362710374, 14.283514958197664, 18.746428581594696, 11.096512592873877, 14.445867228506623}},
      {"clm alpha=0.2", "Lower 80% CL for Mean", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Run(std::string(kData) + "proc lmf data=d;\n  class A B;\n  model y = A B A*B x / ss1 " + c.options +
                  ";\nrun;\nquit;\n"),
              0)
        << Log();
    const auto* pv = Table("PredictedValues");
    ASSERT_NE(pv, nullptr);
    EXPECT_EQ(Label(*pv, "LowerCL"), c.lower);
    for (size_t r = 0; r < c.lcl.size(); ++r) {
      SCOPED_TRACE(r);
      expect_rel(Num(*pv, r, "LowerCL"), c.lcl[r]);
      expect_rel(Num(*pv, r, "UpperCL"), c.ucl[r]);
    }
    // lmtest::dwtest on the same fit (last entry of the residual summary).
    const auto* info = Table("PredictedInfo");
    ASSERT_NE(info, nullptr);
    ASSERT_EQ((*info)["rows"].size(), 6u);
    expect_rel(Num(*info, 5, "Value"), 2.1400032754311686);
  }
}

// The OUTPUT data set: the input variables and 16 statistics per
// observation against predict, hatvalues, rstandard, rstudent,
// cooks.distance, dffits and covratio.
TEST_F(lmfcon_e2e, OutputDataSetMatchesR) {
  ASSERT_EQ(Run(std::string(kData) + R"(proc lmf data=d noprint;
  class A B;
  weight w;
  model y = A B A*B x / ss1;
  output out=o p=p r=r lclm=lclm uclm=uclm lcl=lcl ucl=ucl stdp=stdp stdr=stdr stdi=stdi
         student=student cookd=cookd h=h press=press rstudent=rstudent dffits=dffits covratio=covratio;
run;
quit;
)"), 0) << Log();
  std::istringstream csv(Work("o.csv"));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line, "A,B,x,y,w,p,r,lclm,uclm,lcl,ucl,stdp,stdr,stdi,student,cookd,h,press,rstudent,dffits,covratio");
  const std::vector<std::vector<double>> want = {
      {10.116674773500399, 12.749975679498817, 8.8257133635419933, 13.889753567385105, 15.510246432614899, 11.872315175538825, 12.885123216307447, 14.985517682285295, 10.529162302903357, 11.947093559979429, 14.377832857824121, 16.575828987795354, 12.119473608413418, 13.942528081796937, 18.398883461178873, 10.701542351337347, 14},  // P
      {0.083325226499599836, -0.24997567949881727, kNaN, 0.21024643261489473, -0.21024643261489828, -0.17231517553882547, 0.11487678369255327, 0.21448231771470461, -0.12916230290335662, -0.047093559979428434, 0.22216714217587885, 0.2241710122046463, -0.01947360841341883, -0.2425280817969373, -0.19888346117887323, 0.1984576486626537, 0},  // R
      {9.744539343940458, 12.3587252647462, 8.2947791824317729, 13.516358646150982, 15.136851511380776, 11.500542458101163, 12.514513563138392, 14.692668151550127, 10.276201997559188, 11.717345562673863, 14.107742595077417, 16.299920820549168, 11.8566038456245, 13.714998221985075, 18.042261863887052, 10.382291749926528, 13.477198385054194},  // LCLM
      {10.488810203060341, 13.141226094251435, 9.3566475446522137, 14.263148488619228, 15.883641353849022, 12.244087892976486, 13.255732869476502, 15.278367213020463, 10.782122608247526, 12.176841557284995, 14.647923120570825, 16.85173715504154, 12.382343371202337, 14.170057941608798, 18.755505058470693, 11.020792952748165, 14.522801614945806},  // UCLM
      {9.5503717359603755, 11.913483035045813, 8.178757515770176, 13.247301004316533, 14.867793869546325, 11.179590941684969, 12.280872063628607, 14.386282856660356, 10.112848085615751, 11.37603693331631, 13.697092028589056, 15.984688695357855, 11.590939936947471, 13.3463230630088, 17.766032378976345, 10.109600577679569, 13.260646865713085},  // LCL
      {10.682977811040423, 13.586468323951822, 9.4726692113138107, 14.532206130453677, 16.152698995683473, 12.56503940939268, 13.489374368986287, 15.584752507910233, 10.945476520190963, 12.518150186642547, 15.058573687059186, 17.166969280232852, 12.648007279879366, 14.538733100585073, 19.0317345433814, 11.293484124995125, 14.739353134286915},  // UCL
      {0.16450467530718529, 0.17295456796142988, 0.23470260592039277, 0.16506144107699686, 0.16506144107699686, 0.16434433626078915, 0.16383019679792044, 0.12945587315999071, 0.11182260432836857, 0.10156146579195933, 0.11939500366659413, 0.12196684288057986, 0.11620313880568718, 0.10058092494794475, 0.15764669367653203, 0.14112662314581048, 0.23110755677961778},  // STDP
      {0.092441046091587833, 0.27732313827476368, kNaN, 0.16175729804317751, 0.16175729804317748, 0.19938484806977191, 0.13292323204651466, 0.19144680646338469, 0.094127500134014302, 0.20759569231280536, 0.24909001806651018, 0.19630280700588112, 0.16607825424239564, 0.22187542196166091, 0.16899178315380306, 0.16922901820811501, kNaN},  // STDR
      {0.25033761882376365, 0.36977653816868022, 0.28599067227122171, 0.28399996854059539, 0.28399996854059539, 0.30622285897986889, 0.26711280834767592, 0.26489531120097215, 0.18403417062881716, 0.25243897110877239, 0.30092552384513088, 0.26131707476339988, 0.23364144638481718, 0.26355596710648249, 0.2797555769377737, 0.26167137429371534, 0.32683544116464563},  // STDI
      {0.901387749518199, -0.90138774951819922, kNaN, 1.2997647411171296, -1.2997647411171287, -0.86423405392634689, 0.86423405392634711, 1.1203232985540852, -1.3722058135981658, -0.22685229859426942, 0.89191507512178581, 1.1419653932810554, -0.11725561845680885, -1.0930822335014929, -1.1768824345611339, 1.1727164215926218, kNaN},  // STUDENT
      {0.36758014994486815, 0.04514577617386234, kNaN, 0.25130143016174239, 0.25130143016174206, 0.072491968018848135, 0.16208798774012717, 0.081985294238753309, 0.37963533301608876, 0.0017595822556419913, 0.026110105520287412, 0.071918130740789857, 0.00096156679872243527, 0.035076842163261991, 0.17218950522817431, 0.13663318854681447, kNaN},  // COOKD
      {0.76001026326869492, 0.28003078980608387, 2.0627069234205466, 0.51010898381375103, 0.51010898381375114, 0.40454904271618786, 0.60303269514412494, 0.31377274997050686, 0.58528975388374849, 0.19312105613571709, 0.18682803833582687, 0.27851928512868429, 0.3286629718074065, 0.17046902099434402, 0.4653089872249816, 0.41018737795618793, 0.99999999999999756},  // H
      {0.34720329141779754, -0.3472032914178218, kNaN, 0.42916980648398395, -0.42916980648399133, -0.28938600808511961, 0.28938600808512688, 0.31255290096026711, -0.31145192122200388, -0.058365087275532586, 0.27321052944473051, 0.31070963864173384, -0.029007201443731825, -0.29236772095919961, -0.37195961111573295, 0.3364757572921388, kNaN},  // PRESS
      {0.89100673145223552, -0.89100673145223575, kNaN, 1.3596680391716427, -1.3596680391716416, -0.85087904469185494, 0.85087904469185527, 1.138626101120999, -1.4548365496129205, -0.21449251102699662, 0.8807299580039526, 1.1643077926983323, -0.11063419490445074, -1.1066406307416548, -1.2062702329881503, 1.2012283932271333, kNaN},  // RSTUDENT
      {1.5856027084423556, -0.5556827506270523, kNaN, 1.3874413621331607, -1.3874413621331598, -0.70134292144989463, 1.0487232306713112, 0.76993624937570515, -1.7283324386411349, -0.10493557731667845, 0.42215564229106772, 0.72340761593092173, -0.077409536641525667, -0.50166411962567869, -1.1252885220929898, 1.0017508141218059, kNaN},  // DFFITS
      {4.9004578622704251, 1.633485954090141, kNaN, 1.086292051189532, 1.0862920511895353, 2.0885441508112104, 3.1328162262168164, 1.1614574337395158, 1.0634717524320372, 2.7153531913190578, 1.4673979184609636, 1.0567377367259974, 3.3610838302052861, 1.0144123486733849, 1.3241454577942022, 1.2112388292868244, kNaN},  // COVRATIO
  };
  for (size_t r = 0; r < 17; ++r) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(std::getline(csv, line));
    std::vector<double> v;
    for (const std::string& cell : Cells(line)) v.push_back(cell == "." ? kNaN : std::stod(cell));
    ASSERT_EQ(v.size(), 21u);
    for (size_t j = 0; j < want.size(); ++j) {
      SCOPED_TRACE(j);
      const double w = want[j][r];
      if (j == 1 && r == 16) {
        EXPECT_NEAR(v[5 + j], 0, 1e-9);  // residual of the leverage-1 observation
        continue;
      }
      expect_rel(v[5 + j], w);
    }
  }
}

// The fits above with the response times 1e-8: the autocorrelation and
// Durbin-Watson statistic (a residual sum of squares below an absolute
// 1e-12 showed both as 0) and the deleted-observation statistics (an
// absolute floor of 1.1e-14 on s2(i) left RSTUDENT, DFFITS and COVRATIO
// missing) are R's values of the tests above, which do not depend on the
// units.
TEST_F(lmfcon_e2e, ResidualStatisticsInOtherUnits) {
  std::string data = kData;
  data.replace(data.find("datalines;"), 10, "y = y * 1e-8;\n  datalines;");
  ASSERT_EQ(Run(data + R"(proc lmf data=d;
  class A B;
  weight w;
  model y = A B A*B x / ss1 p;
  output out=o rstudent=rstudent dffits=dffits covratio=covratio;
run;
quit;
)"), 0) << Log();
  const auto* info = Table("PredictedInfo");
  ASSERT_NE(info, nullptr);
  expect_rel(Num(*info, 0, "Value") * 1e16, 0.48069632520579691);
  ASSERT_EQ((*info)["rows"].size(), 4u);
  expect_rel(Num(*info, 2, "Value"), -0.11687467840131105);
  expect_rel(Num(*info, 3, "Value"), 2.2120836200147327);
  const auto rows = Csv("o.csv");
  ASSERT_EQ(rows.size(), 18u);
  const struct {
    size_t row;
    double rstudent, dffits, covratio;
  } want[] = {{1, 0.89100673145223552, 1.5856027084423556, 4.9004578622704251},
              {9, -1.4548365496129205, -1.7283324386411349, 1.0634717524320372}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.row);
    expect_rel(std::stod(rows[w.row][5]), w.rstudent, 1e-6);
    expect_rel(std::stod(rows[w.row][6]), w.dffits, 1e-6);
    expect_rel(std::stod(rows[w.row][7]), w.covratio, 1e-6);
  }
}

TEST_F(lmfcon_e2e, LongEffectNamesBringTheMatrixRepresentation) {
  ASSERT_EQ(Run(R"(data d;
  input A longcovariatename y @@;
  datalines;
1 2.1 10.2  1 3.4 12.5  2 1.7 9.9  2 4.2 14.1  3 5.0 15.3  3 2.8 11.7
;
run;
proc lmf data=d;
  class A;
  model y = A longcovariatename / ss1 xpx;
run;
quit;
)"), 0) << Log();
  const auto* m = Table("MatrixRepresentation");
  ASSERT_NE(m, nullptr) << Listing();
  ASSERT_EQ((*m)["rows"].size(), 5u);
  EXPECT_EQ(Text(*m, 1, "Representation"), "A 1");
  EXPECT_EQ(Text(*m, 1, "Control"), "1");
  EXPECT_EQ(Text(*m, 4, "Representation"), "Col10001");
  EXPECT_NE(Text(*m, 4, "Effect").find("longcovariatename"), std::string::npos);
  // Short names only: no table.
  ASSERT_EQ(Run(R"(data d;
  input A x y @@;
  datalines;
1 2.1 10.2  1 3.4 12.5  2 1.7 9.9  2 4.2 14.1  3 5.0 15.3  3 2.8 11.7
;
run;
proc lmf data=d;
  class A;
  model y = A x / ss1 xpx;
run;
quit;
)"), 0) << Log();
  EXPECT_EQ(Table("MatrixRepresentation"), nullptr);
}

// Two dependents with different missing responses: the second pattern's
// fit updates the observations the first one wrote, whose values stay.
TEST_F(lmfcon_e2e, SecondPatternUpdatesTheOutputDataSet) {
  ASSERT_EQ(Run(R"(data d;
  input A x y1 y2 @@;
  datalines;
1 2.1 10.2 3.1  1 3.4 12.5 2.8  1 1.7 . 4.4  1 4.2 14.1 3.9  2 5.0 15.3 5.2
2 2.8 11.7 2.2  2 3.3 13.0 .  2 4.1 15.2 4.8  3 1.9 10.4 3.3  3 2.6 11.9 2.9
3 3.8 14.6 4.1  3 4.4 16.8 5.5
;
run;
proc lmf data=d noprint;
  class A;
  model y1 y2 = A x / ss1;
  output out=o p=p1 p2 h=h1 h2;
run;
quit;
)"), 0) << Log();
  std::istringstream csv(Work("o.csv"));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line, "A,x,y1,y2,p1,p2,h1,h2");
  const std::vector<std::vector<double>> want = {{9.9070898675932035, 12.613663254765708, 9.0742980561555093, 14.279246877641095, 16.298375434313083, 11.718020471405769, 12.759010235702885, 14.424593858578273, 10.770476101042355, 12.227861771058318, 14.726237205371399, 15.975424922527941}, {3.0920541852001628, 3.8858269308532152, 2.847816417306916, 4.3743024666397092, 4.6976142337242219, 3.3543065103113641, 3.6596037201779223, 4.148079255964416, 3.1714921148402757, 3.5989082086534578, 4.3316215123331983, 4.6979781641730689}, {0.47807305850314419, 0.33646351770119265, 0.59827213822893888, 0.43863273546811915, 0.4122687576298234, 0.36268663724293276, 0.27817165931073307, 0.26014179735186393, 0.43318621466804297, 0.28725701943844484, 0.29401821767302061, 0.4191003850126761}, {0.30458956732713321, 0.27935705620703588, 0.37834613829357083, 0.42687019813991067, 0.43695915891629578, 0.46542660735948216, 0.37646583097452468, 0.33505863323898066, 0.40776384957541423, 0.28208653457339239, 0.28790942175495315, 0.39563283461382881}};
  for (size_t r = 0; r < 12; ++r) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(std::getline(csv, line));
    std::vector<double> v;
    for (const std::string& cell : Cells(line)) v.push_back(cell == "." ? kNaN : std::stod(cell));
    ASSERT_EQ(v.size(), 8u);
    for (size_t j = 0; j < 4; ++j) expect_rel(v[4 + j], want[j][r]);
  }
  EXPECT_FALSE(std::getline(csv, line)) << "one observation per input observation";
}

// ID variables appear in the predicted-value listing by their formatted values.
TEST_F(lmfcon_e2e, IdVariablesInThePredictedValues) {
  ASSERT_EQ(Run(R"(data d;
  input name $ A x y @@;
  datalines;
ann 1 2.1 10.2  bob 1 3.4 12.5  cy 2 1.7 9.9  dee 2 4.2 14.1  eve 3 5.0 15.3  fay 3 2.8 11.7
;
run;
proc lmf data=d;
  class A;
  id name x;
  model y = A x / ss1 p;
run;
quit;
)"), 0) << Log();
  const auto* pv = Table("PredictedValues");
  ASSERT_NE(pv, nullptr);
  ASSERT_EQ((*pv)["rows"].size(), 6u);
  EXPECT_EQ(Text(*pv, 0, "name"), "ann");
  EXPECT_EQ(Text(*pv, 5, "name"), "fay");
  EXPECT_EQ(Text(*pv, 1, "x"), "3.4");
}

// BY groups with two missing-value patterns each: every group's second fit
// updates that group's observations, not the first group's.
TEST_F(lmfcon_e2e, EachByGroupUpdatesItsOwnObservations) {
  ASSERT_EQ(Run(R"(data d;
  input g A x y1 y2 @@;
  datalines;
1 1 2.1 10.2 3.1  1 1 3.4 12.5 2.8  1 1 1.7 . 4.4  1 2 4.2 14.1 3.9  1 2 5.0 15.3 5.2  1 2 2.8 11.7 2.2
2 1 3.3 13.0 .  2 1 4.1 15.2 4.8  2 1 1.9 10.4 3.3  2 2 2.6 11.9 2.9  2 2 3.8 14.6 4.1  2 2 4.4 16.8 5.5
;
run;
proc lmf data=d noprint;
  by g;
  class A;
  model y1 y2 = A x / ss1;
  output out=o p=p1 p2;
run;
quit;
)"), 0) << Log();
  std::istringstream csv(Work("o.csv"));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line, "g,A,x,y1,y2,p1,p2");
  const double p1[] = {10.26015037593984, 12.439849624060145, 9.5894736842105175, 14.035338345864659, 15.376691729323307, 11.687969924812023, 13.336858974358973, 15.217628205128204, 10.045512820512819, 12.082371794871797, 14.903525641025642, 16.314102564102566};
  const double p2[] = {3.275944170771758, 3.9579638752052553, 3.0660919540229896, 3.8715927750410519, 4.2912972085385892, 3.1371100164203618, 4.3404878048780473, 5.1151219512195096, 2.9848780487804873, 3.1983739837398373, 4.3603252032520317, 4.9413008130081293};
  for (size_t r = 0; r < 12; ++r) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(std::getline(csv, line));
    std::vector<double> v;
    for (const std::string& cell : Cells(line)) v.push_back(cell == "." ? kNaN : std::stod(cell));
    ASSERT_EQ(v.size(), 7u);
    EXPECT_EQ(v[0], r < 6 ? 1 : 2);
    expect_rel(v[5], p1[r]);
    expect_rel(v[6], p2[r]);
  }
}

// ALPHA= of the OUTPUT statement: LCLM= gives 90% limits; the 95% keywords
// refuse any other level (212/600: the OUTPUT data set alone is not written,
// the step ends with the warnings code) and no OUT= data set writes nothing
// (172/37).
TEST_F(lmfcon_e2e, OutputAlphaAndRefusals) {
  ASSERT_EQ(Run(std::string(kData) + R"(proc lmf data=d noprint;
  class A B;
  weight w;
  model y = A B A*B x / ss1;
  output out=o lclm=lclm / alpha=0.1;
run;
proc lmf data=d noprint;
  class A B;
  model y = A B A*B x / ss1;
  output out=o95 l95m=l / alpha=0.1;
run;
proc lmf data=d noprint;
  class A B;
  model y = A B A*B x / ss1;
  output p=p;
run;
quit;
)"), 4) << Log();
  EXPECT_EQ(Step(2)["exit"], 4);
  EXPECT_TRUE(Logged(212, 600, 2));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "o95.csv"));
  EXPECT_TRUE(Logged(172, 37, 3));
  const double want[] = {9.8151191257123838, 12.432930424206749, 8.3954769813012007, 13.587177305063987, 15.207670170293781, 11.571053447330367, 12.584803963797562, 14.748210446987411, 10.324178840745724, 11.760919923576663, 14.158968332508348, 16.352249990755713, 11.906460131853466, 13.758151887496332, 18.109899268209926, 10.442841313306658, 13.576353748832696};
  std::istringstream csv(Work("o.csv"));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line, "A,B,x,y,w,lclm");
  for (size_t r = 0; r < 17; ++r) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(std::getline(csv, line));
    expect_rel(std::stod(line.substr(line.rfind(',') + 1)), want[r]);
  }
}

// A covariate near 1e8: the fit sweeps it about its mean, and the variances
// of rows with an intercept coefficient (an ESTIMATE, the LS-means, the
// leverages of the OUTPUT data set) are formed in that centred
// parametrization; in the uncentred one x'Gx cancelled all but two digits
// (standard errors 0.2218 for 0.2185, 0.2043 for 0.2184). Expected values:
// tests/reference/lmf_farcovariate.R. Values that agree in 8 digits keep
// their sums of squares in the extended-precision centring: no warning.
TEST_F(lmfcon_e2e, FarCovariatesKeepTheDigitsOfTheirVariances) {
  ASSERT_EQ(Run(R"(data d;
  input a x y @@;
  datalines;
1 100000000.0 100000002.558387  3 100000000.5 100000009.059355  2 100000001.0 100000006.440845  1 100000001.5 100000003.788489
2 100000002.0 100000007.357076  3 100000002.5 100000011.479498  2 100000003.0 100000006.878545  2 100000003.5 100000008.128404
3 100000004.0 100000012.266641  1 100000004.5 100000005.593247  3 100000005.0 100000012.365424  1 100000005.5 100000006.961421
1 100000006.0 100000007.269128  2 100000006.5 100000009.214414  1 100000007.0 100000008.253377  3 100000007.5 100000013.540782
3 100000008.0 100000015.468308  2 100000008.5 100000011.473756  2 100000009.0 100000012.120300  1 100000009.5 100000008.350751
;
run;
proc lmf data=d;
  class a;
  model y = a x / ss1;
  estimate 'a1 at x0' intercept 1 a 1 0 0 x 100000005;
  lsmeans a / stderr;
  output out=o h=h student=student;
run;
quit;
)"), 0) << Log();
  const nlohmann::json* est = Table("Estimates");
  ASSERT_NE(est, nullptr);
  expect_rel(Num(*est, 0, "Estimate"), 100000006.20828786, 1e-15);
  expect_rel(Num(*est, 0, "StdErr"), 0.21845916133902821, 1e-12);
  const nlohmann::json* lsm = Table("LSMeans");
  ASSERT_NE(lsm, nullptr);
  const double mean[] = {100000006.03748409, 100000008.77750517, 100000012.47720386};
  const double se[] = {0.21841806576799702, 0.21837108993110255, 0.23597977060014302};
  for (size_t l = 0; l < 3; ++l) {
    expect_rel(Num(*lsm, l, "LSMean"), mean[l], 1e-15);
    expect_rel(Num(*lsm, l, "StdErr"), se[l], 1e-12);
  }
  const double h[] = {0.28498173752234779, 0.26711370889661867, 0.22919537521323308, 0.21075360254906284, 0.18960703656081432,
                      0.19281385591852829, 0.16206732271565349, 0.15281570009579479, 0.16871660630401258, 0.14362555005148328,
                      0.16771255423674111, 0.14534678216680583, 0.15072563252718879, 0.16056124461474627, 0.17051980185339816,
                      0.21791515760031555, 0.23699214687847381, 0.22596806499700325, 0.24985016059710363, 0.27271795870067461};
  // The residuals themselves carry the data's rounding at 1e8 (1.5e-8).
  const double student[] = {-0.47863064407892147, -1.0396048886089677, 0.4443677145503333, -0.055616838771798356,
                            0.88140604575247139, 1.039428857008823, -1.3299165832149311, 0.38535240985965014,
                            0.57303607351097063, -0.51143106318040987, -0.53613954235514472, 0.77049420963807969,
                            0.70925803457305703, -1.4333530604279687, 1.2897812679246696, -1.5956532845917561,
                            1.5270843873457116, 0.26401080885089812, 0.87758100113445436, -1.8916216072152297};
  const auto rows = Csv("o.csv");
  ASSERT_EQ(rows.size(), 21u);
  ASSERT_EQ(rows[0].back(), "student");
  for (size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    expect_rel(std::stod(rows[i + 1][3]), h[i], 1e-12);
    EXPECT_NEAR(std::stod(rows[i + 1][4]), student[i], 1e-7);
  }
}


// A covariate in other units, 1e-6 x + 100 and x + 1e8 (values that agree
// in 8 digits) or 1e-8 x, gives the tests it gives as x and slopes in its
// units: it is neither taken for a constant (1e-6 x + 100 was aliased with
// the intercept against an absolute tolerance) nor warned about as nearly
// constant (x + 1e8 drew 172/105 and ended with 4). Expected values:
// tests/reference/lmf_covariate_offset.R (lm, anova, drop1).
TEST_F(lmfcon_e2e, CovariateInOtherUnitsOrFarFromZero) {
  using namespace lmf_covariate_offset_ref;
  const struct {
    const char* expr;
    double factor;  // the covariate's units against x's
  } cases[] = {{"x", 1}, {"1e-6 * x + 100", 1e-6}, {"x + 1e8", 1}, {"1e-8 * x", 1e-8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    ASSERT_EQ(Run(std::string("data d;\n  input g $ x y @@;\n  c = ") + c.expr + ";\n  datalines;\n" + lmf_covariate_offset_ref::kData +
                  "\n;\nrun;\nproc lmf data=d;\n  class g;\n  model y = g c / ss1 ss3 solution;\n"
                  "  estimate 'x' c 1;\n  estimate 'a-b' g 1 -1 0;\n  contrast 'x' c 1;\n  lsmeans g / stderr;\nrun;\n"),
              0)
        << Log();
    EXPECT_FALSE(Logged(172, 105));
    const nlohmann::json* overall = Table("OverallANOVA");
    ASSERT_NE(overall, nullptr);
    expect_rel(Num(*overall, 1, "SS"), kErrorSs, 1e-6);
    for (int type = 0; type < 2; ++type) {
      const nlohmann::json* t = Table("ModelANOVA", type);
      ASSERT_NE(t, nullptr);
      const double* want = type == 0 ? kSs1 : kSs3;
      for (size_t e = 0; e < 2; ++e) {
        EXPECT_EQ(Num(*t, e, "DF"), e == 0 ? 2 : 1) << type << e;
        expect_rel(Num(*t, e, "SS"), want[e], 1e-6);
      }
    }
    const nlohmann::json* est = Table("Estimates");
    ASSERT_NE(est, nullptr);
    expect_rel(Num(*est, 0, "Estimate") * c.factor, kSlope, 1e-6);
    expect_rel(Num(*est, 0, "StdErr") * c.factor, kSlopeSe, 1e-6);
    expect_rel(Num(*est, 1, "Estimate"), kAb, 1e-6);
    expect_rel(Num(*est, 1, "StdErr"), kAbSe, 1e-6);
    const nlohmann::json* con = Table("Contrasts");
    ASSERT_NE(con, nullptr);
    expect_rel(Num(*con, 0, "SS"), kSs3[1], 1e-6);
    const nlohmann::json* lsm = Table("LSMeans");
    ASSERT_NE(lsm, nullptr);
    for (size_t l = 0; l < 3; ++l) expect_rel(Num(*lsm, l, "LSMean"), kLsMeans[l], 1e-6);
  }
}

// Separate slopes, a CLASS variable crossed with a covariate c, for c = x
// and c = x + 1e8: the columns of g*c are taken about their means within
// their levels, so x + 1e8 (values that agree in 8 digits) gives the tests,
// slopes, LS-means, predictions and estimates of x. Its columns were taken
// about 0, and one was aliased (model df 4 for 5, 172/105). In y = g g*c (at
// x) the last level's column of g is aliased while its column of g*c is not.
// Expected values: tests/reference/lmf_separate_slopes.R (lm, predict).
TEST_F(lmfcon_e2e, SeparateSlopesFarFromZero) {
  using namespace lmf_separate_slopes_ref;
  for (const char* shift : {"", "100000000"}) {
    SCOPED_TRACE(*shift ? "x + 1e8" : "x");
    const std::string at2 = *shift ? "100000002" : "2";
    // x + 1e8 holds x to 1.5e-8 (its last place): results agree to about 1e-8.
    const double tol = *shift ? 1e-6 : 1e-9, loose = *shift ? 1e-6 : 1e-7;
    const std::string data = std::string("data d;\n  input g $ x y @@;\n  c = x") + (*shift ? " + 1e8" : "") +
                             ";\n  datalines;\n" + lmf_covariate_offset_ref::kData + "\n;\nrun;\n";
    ASSERT_EQ(Run(data + "proc lmf data=d;\n  class g;\n  model y = g c g*c / ss1 ss2;\n"
                         "  estimate 'slope a' c 1 g*c 1 0 0;\n  estimate 'a-b' g*c 1 -1 0;\n"
                         "  estimate 'a-b at 2' g 1 -1 0 g*c " + at2 + " -" + at2 + " 0;\n"
                         "  lsmeans g / stderr pdiff;\n  output out=o p=p stdp=stdp;\nrun;\n"),
              0)
        << Log();
    EXPECT_FALSE(Logged(172, 105));
    const nlohmann::json* overall = Table("OverallANOVA");
    ASSERT_NE(overall, nullptr);
    EXPECT_EQ(Num(*overall, 0, "DF"), 5);
    expect_rel(Num(*overall, 1, "SS"), kErrorSs, tol);
    const nlohmann::json* t1 = Table("ModelANOVA", 0);
    const nlohmann::json* t2 = Table("ModelANOVA", 1);
    ASSERT_NE(t1, nullptr);
    ASSERT_NE(t2, nullptr);
    for (size_t e = 0; e < 3; ++e) {
      EXPECT_EQ(Num(*t1, e, "DF"), e == 1 ? 1 : 2) << e;
      expect_rel(Num(*t1, e, "SS"), kSs1[e], tol);
    }
    // Type II of c and g*c (that of g compares the levels at c = 0).
    for (size_t e = 1; e < 3; ++e) expect_rel(Num(*t2, e, "SS"), kSs2[e - 1], tol);
    const nlohmann::json* est = Table("Estimates");
    ASSERT_NE(est, nullptr);
    ASSERT_EQ((*est)["rows"].size(), 3u);
    for (size_t k = 0; k < 2; ++k) {
      expect_rel(Num(*est, k, "Estimate"), kSlopes[k], tol);
      expect_rel(Num(*est, k, "StdErr"), kSlopeSe[k], tol);
    }
    expect_rel(Num(*est, 2, "Estimate"), kAbAt2[0], loose);
    expect_rel(Num(*est, 2, "StdErr"), kAbAt2[1], loose);
    const nlohmann::json* lsm = Table("LSMeans");
    ASSERT_NE(lsm, nullptr);
    for (size_t l = 0; l < 3; ++l) {
      expect_rel(Num(*lsm, l, "LSMean"), kLsMeans[l], loose);
      expect_rel(Num(*lsm, l, "StdErr"), kLsMeanSe[l], loose);
    }
    EXPECT_NE(Table("Diff"), nullptr);
    const auto rows = Csv("o.csv");
    ASSERT_EQ(rows.size(), 25u);
    const size_t cp = std::find(rows[0].begin(), rows[0].end(), "p") - rows[0].begin();
    const size_t cs = std::find(rows[0].begin(), rows[0].end(), "stdp") - rows[0].begin();
    ASSERT_LT(cs, rows[0].size());
    for (size_t r = 0; r < 24; ++r) {
      SCOPED_TRACE(r);
      expect_rel(std::atof(rows[r + 1][cp].c_str()), kPred[r], loose);
      expect_rel(std::atof(rows[r + 1][cs].c_str()), kPredSe[r], loose);
    }

    // y = g g*c: the last level's column of g is aliased (with the
    // intercept) and its column of g*c is kept, so that column stays about
    // 0; far from 0 it is still nearly constant (172/105).
    if (*shift) continue;
    ASSERT_EQ(Run(data + "proc lmf data=d;\n  class g;\n  model y = g g*c / ss1;\n  lsmeans g / stderr;\nrun;\n"), 0)
        << Log();
    EXPECT_FALSE(Logged(172, 105));
    const nlohmann::json* n1 = Table("ModelANOVA", 0);
    ASSERT_NE(n1, nullptr);
    for (size_t e = 0; e < 2; ++e) {
      EXPECT_EQ(Num(*n1, e, "DF"), e == 0 ? 2 : 3) << e;
      expect_rel(Num(*n1, e, "SS"), kSs1Nested[e], tol);
    }
    const nlohmann::json* n = Table("OverallANOVA");
    ASSERT_NE(n, nullptr);
    expect_rel(Num(*n, 1, "SS"), kErrorSsNested, tol);
    const nlohmann::json* nl = Table("LSMeans");
    ASSERT_NE(nl, nullptr);
    for (size_t l = 0; l < 3; ++l) {
      expect_rel(Num(*nl, l, "LSMean"), kLsMeansNested[l], loose);
      expect_rel(Num(*nl, l, "StdErr"), kLsMeanSeNested[l], loose);
    }
  }
}

// A covariate aliased with x in other units, v = 1e-12 x or 1e12 x: x
// alone is not estimable (x and v share one column), x + f v is, with the
// slope of x. The coefficient 1e-12 of v on x was dropped against an
// absolute tolerance, which made ESTIMATE 'x' estimable at 1e-12 and not at
// 1e12. Expected values: tests/reference/lmf_covariate_offset.R (lm).
TEST_F(lmfcon_e2e, AliasedCovariateInOtherUnits) {
  using namespace lmf_covariate_offset_ref;
  for (const char* f : {"1e-12", "1e12"}) {
    SCOPED_TRACE(f);
    ASSERT_EQ(Run(std::string("data d;\n  input g $ x y @@;\n  v = ") + f + " * x;\n  datalines;\n" +
                  lmf_covariate_offset_ref::kData + "\n;\nrun;\nproc lmf data=d;\n  class g;\n  model y = g x v;\n" +
                  "  estimate 'x' x 1;\n  estimate 'x + f v' x 1 v " + f + ";\nrun;\n"),
              4)
        << Log();
    EXPECT_TRUE(Logged(172, 43));
    const nlohmann::json* est = Table("Estimates");
    ASSERT_NE(est, nullptr);
    ASSERT_EQ((*est)["rows"].size(), 1u);
    EXPECT_EQ(Text(*est, 0, "Parameter"), "x + f v");
    expect_rel(Num(*est, 0, "Estimate"), kSlope, 1e-9);
    expect_rel(Num(*est, 0, "StdErr"), kSlopeSe, 1e-9);
  }
}

// Estimability judged column by column, whatever the covariates' units: c
// = f x and its alias d = 2 c. A g difference plus d, or a g level plus c,
// is not estimable in any units; the g difference and the slope c + 2 d
// are. The deviation of each column was weighed against the row's largest
// coefficient, so a coefficient on a column in small units (f = 1e-8) made
// a g level estimable, and one on a column in large units (f = 1e8) had its
// own deviation judged against the g coefficients. Expected values:
// tests/reference/lmf_covariate_offset.R (lm).
TEST_F(lmfcon_e2e, EstimabilityJudgedColumnByColumnInAnyUnits) {
  using namespace lmf_covariate_offset_ref;
  for (const double f : {1.0, 1e-8, 1e8}) {
    std::ostringstream program;
    program << "data d;\n  input g $ x y @@;\n  c = " << f << " * x;\n  d = 2 * c;\n  datalines;\n"
            << lmf_covariate_offset_ref::kData << "\n;\nrun;\nproc lmf data=d;\n  class g;\n  model y = g c d;\n  estimate 'a-b' g 1 -1 0;\n"
            << "  estimate 'a+c' g 1 0 0 c 1;\n  estimate 'slope' c 1 d 2;\n  estimate 'a-b+d' g 1 -1 0 d 1;\nrun;\n";
    SCOPED_TRACE(program.str());
    ASSERT_EQ(Run(program.str()), 4) << Log();
    EXPECT_TRUE(Logged(172, 43));
    const nlohmann::json* est = Table("Estimates");
    ASSERT_NE(est, nullptr);
    ASSERT_EQ((*est)["rows"].size(), 2u);
    EXPECT_EQ(Text(*est, 0, "Parameter"), "a-b");
    expect_rel(Num(*est, 0, "Estimate"), kAb, 1e-9);
    expect_rel(Num(*est, 0, "StdErr"), kAbSe, 1e-9);
    EXPECT_EQ(Text(*est, 1, "Parameter"), "slope");
    // The slope of y on c: on x, divided by f.
    expect_rel(Num(*est, 1, "Estimate") * f, kSlope, 1e-9);
    expect_rel(Num(*est, 1, "StdErr") * f, kSlopeSe, 1e-9);
  }
}

}  // namespace
