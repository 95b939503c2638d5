// The in-line iteration (PROC SEQ) judges convergence by the derivatives at
// the point its last step started from, not by the shortened step that has
// taken their place: on two fits whose optimum lies on a bound (R's optima
// in tests/reference/remla_seq.R) it either reaches the optimum or says that
// it did not converge, never "converged" at a point that is no optimum.
#include <cmath>
#include <string>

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

}  // namespace
