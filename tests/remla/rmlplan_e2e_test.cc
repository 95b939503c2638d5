// The work-space plan of a BY group through qor: a model whose arrays
// cannot be had is refused before the data pass allocates them, with the
// memory message naming the whole plan's size, without MEMSIZE (the
// machine's memory, and the int32 sizes the arrays are indexed by) and with
// it; a small model under the same options is fitted.
#include <cstdlib>
#include <random>
#include <regex>
#include <string>

#include "tests/lib/qor_run.h"

namespace {

using qor::test::QorRun;

class RmlPlan : public QorRun {
 protected:
  // The size named by the memory message, or -1.
  double RefusedSize() const {
    std::smatch m;
    const std::string log = Log();
    static const std::regex re("Memory is short: ([0-9.e+]+) bytes");
    return std::regex_search(log, m, re) ? std::atof(m[1].str().c_str()) : -1;
  }
};

// Rows of 0/1 values of `factors` CLASS variables a, b, ... and a response.
std::string FactorRows(int factors, int rows) {
  std::mt19937 gen(7);
  std::string text;
  for (int r = 0; r < rows; ++r) {
    for (int f = 0; f < factors; ++f) text += std::to_string(gen() % 2) + " ";
    text += std::to_string(static_cast<double>(gen() % 1000) / 100) + "\n";
  }
  return text;
}

std::string Factors(int factors, const char* join) {
  std::string text;
  for (int f = 0; f < factors; ++f) text += (f ? join : "") + std::string(1, static_cast<char>('a' + f));
  return text;
}

TEST_F(RmlPlan, AModelBeyondMemoryIsRefusedBeforeItsArrays) {
  std::string levels;
  for (int k = 0; k < 70000; ++k) levels += std::to_string(k) + " " + std::to_string(k % 7) + ".5\n";
  const std::string factorData =
      "data d; input " + Factors(12, " ") + " y; datalines;\n" + FactorRows(12, 400) + ";\nrun;\n";
  const struct {
    const char* name;
    std::string program;
    std::string options;
  } cases[] = {
      // 70,001 fixed columns: X'X alone passes the int32 sizes (20 GB).
      {"a CLASS effect of 70,000 levels",
       "data d; input g y; datalines;\n" + levels + ";\nrun;\nproc remla data=d; class g; model y = g;\nrun;\n", ""},
      // 3^12 = 531,441 fixed columns.
      {"a factorial of twelve factors, fixed",
       factorData + "proc remla data=d; class " + Factors(12, " ") + "; model y = " + Factors(12, "|") + ";\nrun;\n",
       ""},
      // 4,095 random effects in one subject (sparse equations): the levels
      // alone make the accumulation need far more than the budget.
      {"a factorial of twelve factors, random, under MEMSIZE",
       factorData + "proc remla data=d; class " + Factors(12, " ") + "; model y = ; random " + Factors(12, "|") +
           ";\nrun;\n",
       "--option MEMSIZE=1G"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run(c.program, c.options);
    EXPECT_EQ(Step()["exit"], 1016) << Log().substr(0, 3000);
    EXPECT_TRUE(Logged(100, 10)) << Log().substr(0, 3000);
    // The whole plan (tens of GB), not one allocation that failed on the way.
    EXPECT_GT(RefusedSize(), 1e10) << Log().substr(0, 3000);
  }
  // A model of the same form and a few factors is planned and fitted under
  // the same budget.
  Run("data d; input " + Factors(3, " ") + " y; datalines;\n" + FactorRows(3, 40) +
          ";\nrun;\nproc remla data=d; class " + Factors(3, " ") + "; model y = a; random " + Factors(3, "|") +
          ";\nrun;\n",
      "--option MEMSIZE=1G");
  EXPECT_TRUE(Step()["exit"] == 0 || Step()["exit"] == 4) << Log();
  EXPECT_FALSE(Logged(100, 10)) << Log();
}

}  // namespace
