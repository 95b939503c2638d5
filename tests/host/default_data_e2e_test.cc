// A procedure step without DATA= reads the data set created last in the
// run (by a DATA step or a procedure's output); before any data set exists
// the procedure says that it has none.
#include <gtest/gtest.h>

#include "tests/lib/qor_run.h"

namespace {

class default_data_e2e : public qor::test::QorRun {};

TEST_F(default_data_e2e, TheDataSetCreatedLastIsTheDefault) {
  const std::string two =
      "data a; input x y; datalines;\n1 2\n2 3\n3 5\n4 4\n;\n"
      "data b; input x y; datalines;\n1 2\n2 3\n3 7\n;\n";
  ASSERT_EQ(Run(two + "proc lmf; model y = x; run;\n"), 0) << Log();
  const auto* nobs = Table("NObs");
  ASSERT_NE(nobs, nullptr);
  EXPECT_EQ(Num(*nobs, 0, "Value"), 3);
  // Naming a data set does not make it the default: after DATA=a the next
  // step still takes B.
  ASSERT_EQ(Run(two + "proc lmf data=a; model y = x; run;\nproc lmf; model y = x; run;\n"), 0) << Log();
  EXPECT_EQ(Num(*Table("NObs", 0, 2), 0, "Value"), 4);
  EXPECT_EQ(Num(*Table("NObs", 0, 3), 0, "Value"), 3);
  // An output data set of a procedure is created last.
  ASSERT_EQ(Run(two + "proc lmf data=a; model y = x; output out=p p=yhat; run;\n"
                      "proc lmf; model yhat = x; run;\n"), 0) << Log();
  EXPECT_EQ(Num(*Table("NObs", 0, 3), 0, "Value"), 4);
}

TEST_F(default_data_e2e, WithoutAnyDataSetTheProcedureSaysSo) {
  EXPECT_NE(Run("proc lmf; model y = x; run;\n"), 0);
  EXPECT_TRUE(Logged(172, 400)) << Log();
}

}  // namespace
