// KURV with the response far from 0 and with a parameter written with a
// factor. The corrected total was the uncorrected sum less n times the
// squared mean, which at y + 1e7 lost its fourth digit and at y + 1e8 was
// 0 (no F test); it is now summed about the first response. DUD with a
// bound active on a parameter written times 1e-6 took another path after
// three iterations. Reference values: tests/reference/kurv_far_response.R
// (nls, finished by Gauss-Newton steps).
#include <cmath>
#include <string>
#include <vector>

#include "tests/kurv/krv_far_ref.h"
#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace {

using qor::test::Close;
using qor::test::QorRun;
namespace ref = krv_far_ref;

class krv_far_e2e : public QorRun {};

std::string Rates(const std::string& shift) {
  return "data rates;\n  input conc rate;\n  rate = rate + " + shift + R"(;
  datalines;
0.02  4.7
0.06  9.7
0.11 12.3
0.22 15.9
0.56 19.1
1.10 20.7
2.00 21.5
4.00 22.2
;
run;
)";
}

TEST_F(krv_far_e2e, ResponseFarFromZeroKeepsCorrectedTotalAndFTest) {
  for (const char* shift : {"0", "1e7", "1e8"})
    for (const char* method : {"gauss", "marquardt", "newton", "dud"}) {
      SCOPED_TRACE(std::string("y + ") + shift + ", " + method);
      const double s = std::atof(shift);
      ASSERT_EQ(Run(Rates(shift) + "proc kurv data=rates method=" + method + ";\n  parms b0 = " +
                    std::to_string(1 + s) + " vmax = 15 km = 0.1;\n  model rate = b0 + vmax * conc / (km + conc);\nrun;\n"),
                0)
          << Log();
      const auto* anova = Table("ANOVA");
      const auto* est = Table("ParameterEstimates");
      ASSERT_TRUE(anova && est) << Log();
      ASSERT_EQ((*anova)["rows"].size(), 5u);
      // The corrected total of the data as read (y + 1e8 holds y to 1.5e-8).
      EXPECT_TRUE(Close(Num(*anova, 4, "SS"), ref::kAnova[1], 1e-9));
      EXPECT_EQ(Num(*anova, 4, "DF"), 7);
      // DUD stops on the change of the objective, 1e-8 of it (its
      // estimates within 1e-3 of their standard errors), where the
      // derivative methods go on to the rounding floor.
      const bool dud = std::string(method) == "dud";
      const double tol = dud ? 1e-5 : 1e-7, etol = dud ? 1e-3 : 1e-6;
      EXPECT_TRUE(Close(Num(*anova, 1, "SS"), ref::kAnova[0], tol));
      EXPECT_TRUE(Close(Num(*anova, 0, "FValue"), ref::kAnova[2], tol));
      EXPECT_TRUE(Close(Num(*anova, 0, "ProbF"), ref::kAnova[3], 10 * tol));
      EXPECT_TRUE(Close(Num(*est, 0, "Estimate") - s, ref::kEstimates[0], etol, 3e-8));
      for (size_t k = 1; k < 3; ++k) EXPECT_TRUE(Close(Num(*est, k, "Estimate"), ref::kEstimates[k], etol)) << k;
    }
}

// DUD with vmax on its bound, vmax written as is and times 1e6 or 1e-6 (its
// start and bound divided by the factor): the same iterations and
// estimates, vmax in its own units.
TEST_F(krv_far_e2e, DudTakesTheSamePathWithAParameterWrittenWithAFactor) {
  struct Fit {
    size_t iterations;
    double vmax, km;
  };
  auto fit = [&](double c) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "proc kurv data=rates method=dud;\n  parms vmax = %.17g km = 0.1;\n"
                  "  bounds 0.01 <= km <= 4, vmax <= %.17g;\n  model rate = (vmax*%.17g) * conc / (km + conc);\nrun;\n",
                  15 / c, 20 / c, c);
    EXPECT_EQ(Run(Rates("0") + text), 0) << Log();
    const auto* hist = Table("IterHistory", 1);
    const auto* est = Table("ParameterEstimates");
    if (hist == nullptr || est == nullptr) return Fit{0, NAN, NAN};
    return Fit{(*hist)["rows"].size(), Num(*est, 0, "Estimate") * c, Num(*est, 1, "Estimate")};
  };
  const Fit plain = fit(1);
  ASSERT_GT(plain.iterations, 3u);
  for (double c : {1e6, 1e-6}) {
    SCOPED_TRACE(c);
    const Fit f = fit(c);
    EXPECT_EQ(f.iterations, plain.iterations);
    EXPECT_TRUE(Close(f.vmax, plain.vmax, 1e-12));
    EXPECT_TRUE(Close(f.km, plain.km, 1e-10));
  }
}

}  // namespace
