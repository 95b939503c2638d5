// Every name a procedure writes, used once as a name of the user's in a
// program of that procedure: the names are those of the procedure's table
// templates (host/templates) and those its run writes (every table's
// columns, which MAKE can turn into variables, and every data set's
// variables); each takes the place of a neutral name as an input variable,
// a CLASS, ID or POPULATION variable, or a parameter. The step must end
// with 0 or 4, keep its tables and data sets, and put each value under its
// own name (written_names.h).
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/host/written_names.h"

namespace qor::test {
namespace {

struct Procedure {
  const char* name;
  std::vector<const char*> templates;   // files of host/templates
  std::string program;                  // #N: the name under test
  bool make_every_table;                // MAKE a data set of each table the run prints
  // Names that still fail, with why (a fault of the procedure, not of the
  // host); a name listed here that passes fails the test.
  std::map<std::string, std::string> known;
};

std::string With(std::string program, const std::string& name) {
  for (size_t at; (at = program.find("#N")) != std::string::npos;) program.replace(at, 2, name);
  return program;
}

const std::string kClassData =
    "data d; input #N $ s x y z @@; datalines;\n"
    "a 1 1 2.1 3 a 2 2 3.9 5 b 1 3 6.2 4 b 2 4 7.8 8 c 1 5 10.1 9 c 2 6 12.2 11 a 1 3 4.0 6 b 2 5 8.1 7\n"
    "c 1 2 5.0 5 a 2 4 6.6 7 b 1 2 3.7 4 c 2 3 7.4 6\n;\nrun;\n";
const std::string kCovariateData =
    "data d; input s x #N y @@; datalines;\n"
    "1 1 3 2.1 2 2 5 3.9 1 3 4 6.2 2 4 8 7.8 1 5 9 10.1 2 6 11 12.2 1 3 6 4.0 2 5 7 8.1\n"
    "1 2 5 5.0 2 4 7 6.6 1 2 4 3.7 2 3 6 7.4\n;\nrun;\n";
const std::string kLineData =
    "data d; input x y z @@; datalines;\n1 2.1 1 2 3.9 0 3 6.2 1 4 7.8 0 5 10.1 1 6 12.2 0 7 13.8 1 8 16.1 0\n;\n"
    "run;\n";

const std::vector<Procedure>& Procedures() {
  static const std::vector<Procedure> all = {
      {"LMF", {"lmf.tpl"},
       kClassData + "proc lmf data=d outstat=os; class #N; model y z = #N x / solution;\n"
                    "  lsmeans #N / out=ls stderr; means #N;\n"
                    "  output out=o p=p1 p2 r=r1 r2 stdp=sp1 sp2 l95=l1 l2 u95=u1 u2 h=h1 h2 cookd=c1 c2; run;\n",
       false, {}},
      {"REMLA", {"remla.tpl"},
       kClassData + "proc remla data=d; class #N s; model y = #N x / solution outp=op outpm=opm;\n"
                    "  random s; lsmeans #N / diff; run;\n",
       true, {}},
      {"FAMLIN", {"famlin.tpl"},
       kClassData + "proc famlin data=d; class #N; model y = #N x / dist=poisson type3;\n"
                    "  lsmeans #N / diff; output out=o pred=p xbeta=xb stdxbeta=sxb reschi=rc; run;\n",
       true, {}},
      {"TIMEFIT", {"timefit.tpl"},
       kClassData + "proc timefit data=d outest=e covout; class #N; model y*s(2) = #N x;\n"
                    "  output out=o p=p xbeta=xb std=sd cdf=f; run;\n",
       false, {}},
      {"DOSRES", {"dosres.tpl", "timefit.tpl"},
       kClassData + "proc dosres data=d outest=e covout; class #N s; model s = #N x / d=logistic;\n"
                    "  output out=o p=p xbeta=xb std=sd; run;\n",
       false, {}},
      {"TIMEFIT_covariate", {"timefit.tpl"},
       kCovariateData + "proc timefit data=d outest=e covout; model y*s(2) = x #N;\n"
                        "  output out=o p=p xbeta=xb; run;\n",
       false, {}},
      {"DOSRES_covariate", {"dosres.tpl", "timefit.tpl"},
       kCovariateData + "proc dosres data=d outest=e covout; class s; model s = x #N / d=logistic;\n"
                        "  output out=o p=p xbeta=xb; run;\n",
       false, {}},
      {"TABFIT", {"tabfit.tpl"},
       kClassData + "proc tabfit data=d; population #N; model s = #N / ml; response / out=o outest=e; run;\n",
       false, {}},
      {"HIERGRP", {"hiergrp.tpl"},
       kClassData + "proc hiergrp data=d method=average outtree=t; var x y; id #N; copy z; run;\n", false,
       // By its definition an input variable of these names is the
       // frequency or RMSSTD variable, which must be numeric.
       {{"_FREQ_", "a text variable _FREQ_ is refused as the frequency variable (1008)"},
        {"_RMSSTD_", "a text variable _RMSSTD_ is refused as the RMSSTD variable (1008)"}}},
      {"KURV", {"kurv.tpl"},
       kLineData + "proc kurv data=d outest=e; parms #N=1 b=0; model y = #N*x + b;\n"
                   "  output out=o p=p r=r; run;\n",
       false, {}},
      {"RANCURV", {"rcv.tpl", "nlp.tpl"},
       kLineData + "proc rancurv data=d; parms b0=0 #N=2 s2=1; model y ~ normal(b0 + #N*x, s2);\n"
                   "  predict b0 + #N*x out=p1; run;\n",
       false, {}},
      {"SEMRA", {"semra.tpl", "nlp.tpl"},
       "data d; input x1 x2 x3 @@; datalines;\n"
       "1 2 3 2 3 5 3 5 6 4 4 8 5 7 9 6 6 11 7 9 13 8 8 15 9 11 17 10 12 19\n;\nrun;\n"
       "proc semra data=d outest=oe outstat=os outram=orm; lineqs x3 = #N x1 + b2 x2 + e1; std e1 = ve; run;\n",
       false, {}},
  };
  return all;
}

void PrintTo(const Procedure& p, std::ostream* os) { *os << p.name; }

class written_names_e2e : public WrittenNames, public ::testing::WithParamInterface<Procedure> {
 protected:
  static bool ValidName(const std::string& n) {
    if (n.empty() || n.size() > 32 || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
    for (char c : n)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    // Names the statements reserve for lists of variables, and the DATA
    // step's own variables.
    static const std::set<std::string> reserved = {"_ALL_", "_NUMERIC_", "_CHARACTER_", "_CHAR_", "_N_", "_ERROR_"};
    return reserved.count(Upper(n)) == 0;
  }
  // The column names of a table template file.
  static std::set<std::string> TemplateNames(const std::string& file) {
    std::set<std::string> names;
    std::ifstream in(std::string(QOR_SOURCE_DIR) + "/host/templates/" + file);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string pattern, column;
      if (words >> pattern >> column) names.insert(column);
    }
    return names;
  }
  // The words of a program (its other names, which the name under test
  // must not take).
  static std::set<std::string> Words(const std::string& program) {
    std::set<std::string> words;
    std::string w;
    for (char c : program + " ") {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
        w += c;
      } else if (!w.empty()) {
        words.insert(Upper(w));
        w.clear();
      }
    }
    return words;
  }
};

TEST_P(written_names_e2e, EveryNameItWritesCanBeTheUsers) {
  const Procedure& p = GetParam();
  std::string program = p.program;
  Outputs base = RunAll(With(program, "zqx"));
  ASSERT_TRUE(base.status == 0 || base.status == 4) << base.log;
  if (p.make_every_table) {
    std::string makes;
    int k = 0;
    for (const auto& [table, count] : base.tables) makes += "  make '" + table + "' out=mk" + std::to_string(++k) + ";\n";
    program.insert(program.rfind("run;"), makes);
    base = RunAll(With(program, "zqx"));
    ASSERT_TRUE(base.status == 0 || base.status == 4) << base.log;
    ASSERT_GE(base.data.size(), static_cast<size_t>(k)) << base.log;
  }
  std::set<std::string> names;
  for (const char* file : p.templates)
    for (const std::string& n : TemplateNames(file)) names.insert(n);
  for (const auto& step : json_["steps"])
    for (const auto& t : step["tables"])
      for (const auto& c : t["columns"]) names.insert(c["name"].get<std::string>());
  for (const auto& [file, rows] : base.data)
    for (const std::string& n : rows[0]) names.insert(n);
  const std::set<std::string> taken = Words(With(program, "zqx"));
  std::map<std::string, std::string> failed;
  std::set<std::string> tried;
  for (const std::string& n : names) {
    if (!ValidName(n) || taken.count(Upper(n)) > 0 || !tried.insert(Upper(n)).second) continue;
    const Outputs got = RunAll(With(program, n));
    const std::string why = Compare(base, got, "zqx", n);
    if (!why.empty()) failed[n] = why;
  }
  EXPECT_GT(tried.size(), 20u);
  for (const auto& [n, why] : failed)
    EXPECT_TRUE(p.known.count(n) > 0) << p.name << " with " << n << ": " << why;
  for (const auto& [n, why] : p.known) EXPECT_TRUE(failed.count(n) > 0) << p.name << " with " << n << " now passes";
}

INSTANTIATE_TEST_SUITE_P(Procedures, written_names_e2e, ::testing::ValuesIn(Procedures()),
                         [](const ::testing::TestParamInfo<Procedure>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::test
