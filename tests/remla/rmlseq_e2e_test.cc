// The in-line iteration (PROC SEQ) judges convergence by the derivatives at
// the point its last step started from, not by the shortened step that has
// taken their place: on two fits whose optimum lies on a bound (R's optima
// in tests/reference/remla_seq.R) it either reaches the optimum or says that
// it did not converge, never "converged" at a point that is no optimum.
#include <cmath>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

#include "tests/remla/data/remla_seq_ref.inc"

using qor::test::QorRun;

class rmlseq_e2e : public QorRun {};

TEST_F(rmlseq_e2e, ConvergesOnlyAtTheOptimum) {
  const struct {
    const char* name;
    const char* rows;
    const char* covariance;
    double optimum;
  } cases[] = {
      {"intercept and AR(1)", kArRows, "random int / subject=s;\n repeated / subject=s type=ar(1);", kArOptimum},
      {"intercept and slope UN", kSlopeRows, "random int t / subject=s type=un;", kSlopeOptimum},
  };
  for (const auto& c : cases)
    for (const char* seq : {"", " seq"}) {
      SCOPED_TRACE(std::string(c.name) + seq);
      const int rc = Run(std::string("data d; input s t y; datalines;\n") + c.rows + "\n;\nrun;\nproc remla data=d" + seq +
                         ";\n class s;\n model y = t;\n " + c.covariance + "\nrun;\n");
      const auto* status = Table("ConvergenceStatus");
      ASSERT_NE(status, nullptr) << Log();
      if (Num(*status, 0, "Status") == 0) {
        EXPECT_EQ(rc, 0) << Log();
        const auto* fit = Table("FitStatistics");
        ASSERT_NE(fit, nullptr);
        EXPECT_NEAR(Num(*fit, 0, "Value"), c.optimum, 1e-6);
      } else {
        // Not converged: said so, with the warnings code.
        EXPECT_STRNE(seq, "") << "the ordinary fit reaches the optimum";
        EXPECT_EQ(rc, 4);
        EXPECT_EQ(Text(*status, 0, "Reason"), "Did not converge.");
      }
    }
}

// A variance whose optimum is its bound 0: the in-line iteration holds it
// there and converges at R's optimum (each step was shortened toward 0, the
// variance ended near 1e-48 and the fit did not converge).
TEST_F(rmlseq_e2e, ReachesAVarianceOnItsBound) {
  ASSERT_EQ(Run(std::string("data d; input s t y; datalines;\n") + kArRows +
                "\n;\nrun;\nproc remla data=d seq;\n class s;\n model y = t;\n"
                " random int / subject=s;\n repeated / subject=s type=ar(1);\nrun;\n"),
            0)
      << Log();
  const auto* status = Table("ConvergenceStatus");
  const auto* fit = Table("FitStatistics");
  const auto* cov = Table("CovParms");
  ASSERT_NE(status, nullptr) << Log();
  ASSERT_NE(fit, nullptr) << Listing();
  ASSERT_NE(cov, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 0);
  EXPECT_NEAR(Num(*fit, 0, "Value"), kArOptimum, 1e-9 * kArOptimum);
  EXPECT_EQ(Num(*cov, 0, "Estimate"), 0.0);
}

// A stopped in-line iteration says why and shows the covariance parameters
// of the last point it accepted, without inference, as the solver's stopped
// fit does: after the iteration limit (also where the Hessian is not
// positive definite and the Newton step stays put), and after too many
// halvings of steps that left the parameter space (V not positive definite;
// that fit showed no table at all and failed the step). The values shown
// are those of the history's last row.
TEST_F(rmlseq_e2e, StoppedIterationShowsItsLastPoint) {
  const std::string slope = std::string("data d; input s t y; g = mod(s, 2); datalines;\n") + kSlopeRows + "\n;\nrun;\n";
  const std::string ar = std::string("data d; input s t y; datalines;\n") + kArRows + "\n;\nrun;\n";
  const struct {
    const char* name;
    std::string program;
    size_t parameters;
    int halvings;  // 337/96 logged
  } cases[] = {
      {"iteration limit", ar + "proc remla data=d seq maxiter=2 itdetails;\n class s;\n model y = t;\n"
                               " random int / subject=s;\n repeated / subject=s type=ar(1);\nrun;\n", 3, 0},
      {"Hessian not positive definite", slope + "proc remla data=d seq itdetails;\n class s g;\n model y = t;\n"
                                                " random int t / subject=s type=un group=g;\nrun;\n", 7, 0},
      {"V not positive definite", slope + "proc remla data=d seq itdetails;\n class s;\n model y = t;\n"
                                          " random int t / subject=s type=un;\nrun;\n", 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(c.program), 4) << Log();
    EXPECT_EQ(Logged(337, 96), c.halvings == 1) << Log();
    EXPECT_FALSE(Logged(337, 75)) << Log();
    const auto* status = Table("ConvergenceStatus");
    ASSERT_NE(status, nullptr) << Log();
    EXPECT_EQ(Num(*status, 0, "Status"), 1);
    EXPECT_EQ(Text(*status, 0, "Reason"), "Did not converge.");
    const auto* cov = Table("CovParms");
    ASSERT_NE(cov, nullptr) << Listing();
    EXPECT_EQ((*cov)["label"], "Covariance Parameter Values At Last Iteration");
    for (const auto& col : (*cov)["columns"]) EXPECT_NE(col["name"], "StdErr");
    ASSERT_EQ((*cov)["rows"].size(), c.parameters);
    const auto* history = Table("IterHistory");
    ASSERT_NE(history, nullptr);
    const size_t last = (*history)["rows"].size() - 1;
    for (size_t k = 0; k < c.parameters; ++k) {
      const double shown = Num(*cov, k, "Estimate"), kept = Num(*history, last, "CovP" + std::to_string(k + 1));
      EXPECT_NEAR(shown, kept, 1e-12 * std::fabs(kept) + 1e-300) << "parameter " << k + 1;
    }
    EXPECT_EQ(Table("FitStatistics"), nullptr);
    EXPECT_EQ(Table("SolutionF"), nullptr);
  }
}

}  // namespace
