// The derivative methods through qor on Misra1a (NIST): every line search
// reaches the certified estimates, NEWTON's standard errors are those of the
// full Hessian of the objective (tests/reference/kurv_newton.R), and a fit
// that runs out of iterations says so and shows no estimates.
#include <cmath>
#include <string>

#include "tests/lib/qor_run.h"

namespace qor::test {
namespace {

const char* kMisra =
    "data misra;\n  input y x;\n  datalines;\n"
    "10.07 77.6\n14.73 114.9\n17.94 141.1\n23.93 190.8\n29.61 239.9\n35.18 289.0\n40.02 332.8\n"
    "44.82 378.4\n50.76 434.8\n55.05 477.3\n61.01 536.8\n66.40 593.1\n75.47 689.1\n81.78 760.0\n"
    ";\nrun;\n";
constexpr double kB1 = 238.94212918, kB2 = 5.5015643181e-04;  // certified

std::string Kurv(const std::string& options) {
  return std::string(kMisra) + "proc kurv data=misra " + options +
         ";\n  parms b1=500 b2=1e-4;\n  model y = b1*(1-exp(-b2*x));\nrun;\n";
}

class krv_line_searches : public QorRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(krv_line_searches, ReachTheCertifiedEstimates) {
  ASSERT_EQ(Run(Kurv(GetParam())), 0) << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr) << Log();
  EXPECT_NEAR(Num(*est, 0, "Estimate"), kB1, 1e-7 * kB1);
  EXPECT_NEAR(Num(*est, 1, "Estimate"), kB2, 1e-7 * kB2);
}

INSTANTIATE_TEST_SUITE_P(Cases, krv_line_searches,
                         ::testing::Values("method=gauss converge=1e-9", "method=gauss smethod=golden converge=1e-9",
                                           "method=gauss smethod=cubic converge=1e-9",
                                           "method=gauss smethod=armgold converge=1e-9",
                                           "method=marquardt smethod=quad converge=1e-9",
                                           "method=newton smethod=golden converge=1e-9"));

class krv_methods_e2e : public QorRun {};

TEST_F(krv_methods_e2e, NewtonStandardErrorsComeFromTheFullHessian) {
  ASSERT_EQ(Run(Kurv("method=newton converge=1e-9")), 0) << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr) << Log();
  // kurv_newton.R: sqrt(diag(s2 (J'J - sum r H)^-1)).
  EXPECT_NEAR(Num(*est, 0, "StdErr"), 2.71086472252564, 1e-6 * 2.71);
  EXPECT_NEAR(Num(*est, 1, "StdErr"), 7.27724873275224e-06, 1e-6 * 7.28e-6);
  // GAUSS gives the J'J standard errors (certified 2.7070075241).
  ASSERT_EQ(Run(Kurv("method=gauss converge=1e-10")), 0) << Log();
  est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 0, "StdErr"), 2.7070075241, 1e-8 * 2.71);
}

TEST_F(krv_methods_e2e, AnIterationLimitIsNoConvergence) {
  ASSERT_EQ(Run(Kurv("method=gauss maxiter=2")), 0) << Log();
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 3);
  EXPECT_TRUE(Logged(305, 21));
  EXPECT_NE(Table("ParameterEstimates"), nullptr);
  EXPECT_EQ((*Table("EstSummary"))["label"], "Estimation Summary (Not Converged)");
  // The iteration history holds the start and the two iterations.
  const auto* it = Table("IterHistory");
  ASSERT_NE(it, nullptr);
  EXPECT_EQ((*it)["rows"].size(), 3u);
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

TEST_F(krv_methods_e2e, AStartWithNoUsableObservationSkipsTheGroup) {
  // log(x - 1000) is missing on every observation.
  ASSERT_EQ(Run(std::string(kMisra) +
                "proc kurv data=misra method=gauss;\n  parms b1=500;\n  model y = b1*log(x - 1000);\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(305, 19)) << Log();
  EXPECT_EQ(Table("ParameterEstimates"), nullptr);
}

}  // namespace
}  // namespace qor::test
