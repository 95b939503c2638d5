// FAMLIN's dispersion as every test, limit and table reads it: under
// DSCALE or PSCALE with AGGREGATE= the subpopulations' dispersion and df
// reach the Type 1 and Type 3 tables, the CONTRAST rows and the
// likelihood-ratio limits alike (two-level and cumulative logit models);
// tests under a dispersion from the deviance or the Pearson statistic keep
// their digits with the response or the weights in tiny or huge units;
// the Lagrange statistic of a gamma shape held small. Expected values:
// tests/reference/famlin_dispersion.R (glm, ordinal::clm).
#include <cmath>
#include <string>
#include <vector>

#include "tests/famlin/famlin_cumulative_ref.h"
#include "tests/famlin/famlin_dispersion_ref.h"
#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace {

using famlin_dispersion_ref::Row;
using qor::test::Close;
using qor::test::QorRun;

// Relative tolerance of the statistics; p-values far in the tail are
// compared on an absolute scale too.
constexpr double kTol = 1e-7;

class Dispersion : public QorRun {
 protected:
  // The rows of table `name` of step `step` from row `first` on against R's.
  void CompareRows(const char* name, int step, size_t first, const std::vector<Row>& want, bool fColumns = true) {
    const auto* t = Table(name, 0, step);
    ASSERT_NE(t, nullptr) << name << " of step " << step << "\n" << Log();
    ASSERT_EQ((*t)["rows"].size(), first + want.size()) << name;
    for (size_t i = 0; i < want.size(); ++i) {
      const Row& r = want[i];
      const size_t at = first + i;
      EXPECT_EQ(Num(*t, at, fColumns ? "NumDF" : "DF"), r.df) << name << " row " << at;
      EXPECT_TRUE(Close(Num(*t, at, "ChiSq"), r.chiSq, kTol)) << name << " row " << at;
      EXPECT_TRUE(Close(Num(*t, at, "ProbChiSq"), r.probChiSq, kTol, 1e-15)) << name << " row " << at;
      if (!fColumns) continue;
      EXPECT_TRUE(Close(Num(*t, at, "FValue"), r.fValue, kTol)) << name << " row " << at;
      EXPECT_TRUE(Close(Num(*t, at, "ProbF"), r.probF, kTol, 1e-15)) << name << " row " << at;
    }
  }
  // The likelihood-ratio limits of the estimate rows with DF 1, in order.
  template <size_t N>
  void CompareLimits(int step, const double (&limits)[N][2]) {
    const auto* pe = Table("ParameterEstimates", 0, step);
    ASSERT_NE(pe, nullptr) << Log();
    size_t k = 0;
    for (size_t i = 0; i < (*pe)["rows"].size(); ++i) {
      if (Num(*pe, i, "DF") != 1) continue;
      ASSERT_LT(k, N) << "row " << i;
      EXPECT_TRUE(Close(Num(*pe, i, "LowerCL"), limits[k][0], kTol)) << "row " << i;
      EXPECT_TRUE(Close(Num(*pe, i, "UpperCL"), limits[k][1], kTol)) << "row " << i;
      ++k;
    }
    EXPECT_EQ(k, N);
  }
};

// The housing rows with the two-level response e = (sat = 1).
std::string two_level_housing() {
  std::string two = famlin_cumulative_ref::kHousing;
  two.replace(two.find("input sat"), 9, "input e");
  for (size_t at = two.find("datalines;\n") + 11; at < two.size() && two[at] != ';'; at = two.find('\n', at) + 1)
    two[at] = two[at] == '1' ? '1' : '0';
  two.replace(two.find("data housing"), 12, "data two");
  return two;
}

// Subpopulations under DSCALE: the Type 1 and Type 3 F tests have the
// subpopulations' df as their denominator, as the CONTRAST of the same
// hypothesis has; the cumulative model's likelihood-ratio statistics (Type
// 3, CONTRAST) are over the dispersion, with their F form, and its
// likelihood-ratio limits are those of the scaled profile.
TEST_F(Dispersion, SubpopulationsGiveEveryTestOneDispersion) {
  using namespace famlin_dispersion_ref;
  const std::string by = "class infl type cont; freq freq;";
  const std::string prog =
      std::string(famlin_cumulative_ref::kHousing) + two_level_housing() + "proc famlin data=two desc; " + by +
      " model e = infl type cont / dist=bin aggregate=(infl type cont) dscale type1 type3 lrci ciconv=1e-10;\n"
      " contrast 'cont' cont 1 -1;\n contrast 'type' type 1 -1 0 0, type 1 0 -1 0, type 1 0 0 -1;\nrun;\n"
      "proc famlin data=housing; " + by +
      " model sat = infl type cont / dist=mult aggregate=(infl type cont) dscale type1 type3 lrci ciconv=1e-10;\n"
      " contrast 'cont' cont 1 -1;\nrun;\n";
  ASSERT_EQ(Run(prog), 0) << Log();
  const int bin = 2, cum = 3;
  CompareRows("Type1", bin, 1, kBinType1);
  CompareRows("Type3", bin, 0, kBinType3);
  CompareRows("Contrasts", bin, 0, {kBinType3[2], kBinType3[1]});
  for (const char* name : {"Type1", "Type3", "Contrasts"}) {
    const auto* t = Table(name, 0, bin);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Num(*t, (*t)["rows"].size() - 1, "DenDF"), kBinDf) << name;
  }
  CompareLimits(bin, kBinLimits);
  CompareRows("Type1", cum, 1, kCumType1);
  CompareRows("Type3", cum, 0, kCumType3);
  CompareRows("Contrasts", cum, 0, {kCumType3[2]});
  const auto* con = Table("Contrasts", 0, cum);
  ASSERT_NE(con, nullptr);
  EXPECT_EQ(Num(*con, 0, "DenDF"), kCumDf);
  CompareLimits(cum, kCumLimits);
}

// Subpopulations with a scale held by SCALE=: their deviance and Pearson
// statistic are scaled by it; with DSCALE besides, SCALE= is set aside (as
// for single records) and every test is the one of DSCALE alone.
TEST_F(Dispersion, HeldScaleMeetsSubpopulations) {
  using namespace famlin_dispersion_ref;
  const std::string by = "class infl type cont; freq freq;";
  const std::string model = " model e = infl type cont / dist=bin aggregate=(infl type cont) type3 ";
  ASSERT_EQ(Run(two_level_housing() + "proc famlin data=two desc; " + by + model + "scale=2;\nrun;\n" +
                "proc famlin data=two desc; " + by + model + "scale=2 dscale;\n contrast 'cont' cont 1 -1;\nrun;\n"),
            0)
      << Log();
  const auto* fit = Table("ModelFit", 0, 1);
  ASSERT_NE(fit, nullptr);
  EXPECT_TRUE(Close(Num(*fit, 0, "Value"), kBinPhi * kBinDf, kTol));
  EXPECT_TRUE(Close(Num(*fit, 1, "Value"), kBinPhi * kBinDf / 4, kTol));
  EXPECT_TRUE(Close(Num(*fit, 3, "Value"), Num(*fit, 2, "Value") / 4, 1e-12));
  CompareRows("Type3", 2, 0, kBinType3);
  CompareRows("Contrasts", 2, 0, {kBinType3[2]});
}

// Tests under a dispersion from the deviance or the Pearson statistic are
// the same with the response, or the weights, in any units: each is a
// deviance difference over the dispersion, never a difference of whole
// log-likelihoods at the unit scale; a deviance in tiny weights' units is
// no rounding of 0.
TEST_F(Dispersion, TestsKeepTheirDigitsInAnyUnits) {
  using namespace famlin_dispersion_ref;
  for (const UnitsCase& c : kUnitsCases) {
    SCOPED_TRACE(c.name);
    const bool weighted = std::string(c.name).find("weighted") != std::string::npos;
    std::string prog;
    std::vector<std::string> runs;
    int k = 0;
    auto add = [&](const std::string& change, const std::string& what) {
      prog += "data d" + std::to_string(k) + ";\n  input x2 g z w;\n" + change + "  datalines;\n" +
              kUnitsData + ";\nrun;\nproc famlin data=d" + std::to_string(k) + ";\n  class g;\n" +
              (weighted ? "  weight w;\n" : "") + "  " + c.model + "\nrun;\n";
      runs.push_back(what);
      ++k;
    };
    for (const char* f : {"1e-9", "1e-6", "1", "1e6", "1e9"}) add(std::string("  z = z * ") + f + ";\n",
                                                                  std::string("z times ") + f);
    if (weighted)
      for (const char* f : {"1e-15", "1e-9", "1000", "1e9"}) add(std::string("  w = w * ") + f + ";\n",
                                                         std::string("w times ") + f);
    ASSERT_EQ(Run(prog), 0) << Log();
    for (int i = 0; i < k; ++i) {
      SCOPED_TRACE(runs[static_cast<size_t>(i)]);
      CompareRows("Type1", 2 * i + 1, 1, c.type1);
      CompareRows("Type3", 2 * i + 1, 0, c.type3);
    }
  }
}

// The Lagrange statistic of a gamma shape held by PSCALE at 1 / (Pearson /
// df): with weights in the thousands the shape is near 0.001, and the
// statistic's differences step in the shape's own size.
TEST_F(Dispersion, HeldGammaShapeLagrangeStatistic) {
  using namespace famlin_dispersion_ref;
  std::string prog;
  const char* factors[] = {"1", "1000", "1e-9"};
  for (const char* f : factors)
    prog += std::string("data d;\n  input x2 g z w;\n  w = w * ") + f + ";\n  datalines;\n" + kUnitsData +
            ";\nrun;\nproc famlin data=d;\n  class g;\n  weight w;\n  model z = x2 g / dist=gamma link=log pscale;\n"
            "run;\n";
  ASSERT_EQ(Run(prog), 0) << Log();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(factors[i]);
    const auto* lm = Table("LagrangeStatistics", 0, 2 * i + 1);
    ASSERT_NE(lm, nullptr) << Log();
    EXPECT_TRUE(Close(Num(*lm, 0, "ChiSq"), kGammaLagrange, 1e-6));
    const auto* pe = Table("ParameterEstimates", 0, 2 * i + 1);
    ASSERT_NE(pe, nullptr);
    const double scale = Num(*pe, (*pe)["rows"].size() - 1, "Estimate");
    EXPECT_TRUE(Close(scale * std::stod(factors[i]), kGammaHeldShape * 1000, 1e-9));
  }
}

}  // namespace
