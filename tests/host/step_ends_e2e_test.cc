// How steps end and what the log says about it: the run's exit status ranks
// the steps' codes by what they mean; a step without RUN, a failed step's
// data set and a failed DATA step are described as they happen. Also the
// DATA step's PUT formats and MEAN, and the options in parentheses after the
// name of a data set a step writes.
#include <cmath>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace qor::test {
namespace {

class step_ends_e2e : public QorRun {};

const std::string kLine = "data d; input x y @@; datalines;\n1 2.1 2 3.9 3 6.2 4 7.8 5 10.1 6 12.2\n;\nrun;\n";
// TIMEFIT ends with 1 when a BY group has no valid observation.
const std::string kFailsWithOne =
    "data life; input set temp time cens @@; datalines;\n"
    "1 150 8064 0 1 150 1764 1 1 170 1440 1 1 170 5448 0 1 190 408 1 1 190 1344 1 1 220 408 1 1 220 504 1\n"
    "2 150 -1 1\n;\nrun;\n"
    "proc timefit data=life noprint; by set; model time*cens(0) = temp; run;\n";

// A step that failed is never hidden by a later one that only warned (the
// largest code, 4, used to win over 1), nor by one that ended well.
TEST_F(step_ends_e2e, TheRunEndsWithTheMostSevereCode) {
  const std::string warns = "proc lmf data=d; model y = x; output out=o p=a r=a; run;\n";
  const struct {
    const char* what;
    std::string program;
    int status;
  } cases[] = {
      {"a failure, then a warning", kLine + kFailsWithOne + warns, 1},
      {"a warning, then a failure", kLine + warns + kFailsWithOne, 1},
      {"a warning, then a good step", kLine + warns + "proc lmf data=d; model y = x; run;\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.program), c.status) << Log();
  }
}

// A step without RUN runs when the next step begins, and the log says so
// (it used to say it runs at the end of the program); at the end of the
// program it runs there. Both are notes: the steps ran (they used to warn,
// ending with 4).
TEST_F(step_ends_e2e, AStepWithoutRunSaysWhenItRuns) {
  ASSERT_EQ(Run(kLine + "proc lmf data=d; model y = x;\nproc lmf data=d; model y = x;\n"), 0) << Log();
  EXPECT_TRUE(Logged(100, 77, 1)) << Log();
  EXPECT_FALSE(Logged(100, 39, 1)) << Log();
  EXPECT_NE(Log().find("at line 6, begins"), std::string::npos) << Log();
  EXPECT_TRUE(Logged(100, 39, 2)) << Log();
}

// A step that fails writes nothing, and its log does not first describe
// the data set it then says it did not replace.
TEST_F(step_ends_e2e, AFailedStepDoesNotDescribeADataSetItDoesNotWrite) {
  ASSERT_NE(Run("data e; input x y; datalines;\n. 1\n;\nrun;\n"
                "proc lmf data=e; model y = x; output out=o2 p=p; run; quit;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(102, 8)) << Log();
  EXPECT_FALSE(Logged(102, 4)) << Log();
  // A step that ends well still describes it.
  ASSERT_EQ(Run(kLine + "proc lmf data=d; model y = x; output out=o2 p=p; run; quit;\n"), 0) << Log();
  EXPECT_TRUE(Logged(102, 4)) << Log();
}

// A DATA step that fails (a short data line, ABORT) leaves the data set of
// its name as it was, and says so: the next step reads the old data.
TEST_F(step_ends_e2e, AFailedDataStepSaysTheOldDataSetStays) {
  const char* const failures[] = {
      "data d; input x y; datalines;\n1 2\n3\n;\nrun;\n",
      "data d; input x y; if x > 2 then abort; datalines;\n1 2\n3 4\n;\nrun;\n",
  };
  for (const char* failure : failures) {
    SCOPED_TRACE(failure);
    ASSERT_NE(Run(kLine + failure + "proc lmf data=d; model y = x; run;\n"), 0) << Log();
    EXPECT_TRUE(Logged(102, 8, 1)) << Log();
    EXPECT_NE(Log().find("WORK.D was not replaced"), std::string::npos) << Log();
  }
  // A DATA step that fails before there is a data set of its name says nothing of one.
  ASSERT_NE(Run("data n; input x y; datalines;\n1 2\n3\n;\nrun;\n"), 0) << Log();
  EXPECT_FALSE(Logged(102, 8)) << Log();
}

// PUT writes a value in the format after its name (in the format's width)
// or in the variable's FORMAT, and a number without one as BEST12. does (it
// wrote 12 significant digits whatever the format). MEAN of values whose
// sum is beyond the range of doubles is their mean (it was missing with a
// note).
TEST_F(step_ends_e2e, DataStepPutAndMean) {
  ASSERT_EQ(Run("data p; input x z; format z 6.2;\n"
                "  m = mean(x, x); n = mean(x, -x, .); put x 12.3 +1 z x;\n"
                "datalines;\n1234567.891234 3.14159\n1e308 0.5\n;\nrun;\n"),
            0)
      << Log();
  const std::vector<std::string> want = {" 1234567.891 3.14 1234567.8912", "       1E308 0.50 1E308"};
  EXPECT_EQ(PutLines(), want) << Log();
  const auto p = Csv("p.csv");
  ASSERT_EQ(p.size(), 3u);
  ASSERT_EQ(p[0][2], "m");
  EXPECT_EQ(std::stod(p[2][2]), 1e308) << Log();
  EXPECT_EQ(std::stod(p[2][3]), 0.0);
  EXPECT_EQ(std::stod(p[1][2]), 1234567.891234);
}

// Options in parentheses after the name of a data set a step writes are
// read for every procedure (they were syntax errors): KEEP=, DROP=,
// RENAME=, LABEL= and TYPE=.
TEST_F(step_ends_e2e, OutputDataSetsTakeOptions) {
  const std::string groups =
      "data d; input room $ x y @@; datalines;\n"
      "a 1 2.1 a 2 3.9 a 3 6.2 b 1 2.8 b 2 4.9 b 3 7.2 c 1 1.8 c 2 3.5 c 3 5.6\n;\nrun;\n";
  ASSERT_EQ(Run(groups +
                "proc remla data=d; class room; model y = x / outp=op(keep=room Pred); random room; run;\n"
                "proc lmf data=d outstat=os(type=est label='the tests' rename=(_SOURCE_=source));\n"
                "  class room; model y = room x; output out=o(drop=x y) p=p; run;\n"),
            0)
      << Log();
  const auto op = Csv("op.csv");
  ASSERT_EQ(op.size(), 10u);
  EXPECT_EQ(op[0], (std::vector<std::string>{"room", "Pred"}));
  EXPECT_EQ(Csv("os.csv")[0][1], "source");
  EXPECT_NE(Work("os.meta.json").find("\"EST\""), std::string::npos) << Work("os.meta.json");
  EXPECT_NE(Work("os.meta.json").find("the tests"), std::string::npos) << Work("os.meta.json");
  EXPECT_EQ(Csv("o.csv")[0], (std::vector<std::string>{"room", "p"}));
  // A variable the options name that the data set lacks is passed over
  // with a warning; an option that is none is refused.
  EXPECT_EQ(Run(kLine + "proc lmf data=d; model y = x; output out=o(keep=p nosuch) p=p; run;\n"), 4) << Log();
  EXPECT_TRUE(Logged(102, 23)) << Log();
  EXPECT_EQ(Csv("o.csv")[0], std::vector<std::string>{"p"});
  EXPECT_NE(Run(kLine + "proc lmf data=d; model y = x; output out=o(where=(x>1)) p=p; run;\n"), 0) << Log();
  EXPECT_TRUE(Logged(101, 20)) << Log();
}

}  // namespace
}  // namespace qor::test
