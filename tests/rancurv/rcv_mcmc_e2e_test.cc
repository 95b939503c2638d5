// The MCMC statement of RANCURV through qor, against
// tests/reference/rancurv_mcmc.R: whole chains written out in R from the
// same seed (the generator, the proposals, the burn-in and the
// adaptation), the moments of a conjugate normal posterior within the
// Monte Carlo error of the chain, and the checks of COVDATA=; R's chain
// again from a program that reads a character variable.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace qor::test {
namespace {

std::string data_dir() { return std::string(QOR_SOURCE_DIR) + "/tests/rancurv/data/"; }

// Rows of a reference CSV file, header first.
std::vector<std::vector<std::string>> ref_csv(const std::string& file) {
  std::ifstream in(data_dir() + file);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::istringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) cells.push_back(c);
    rows.push_back(cells);
  }
  return rows;
}

std::string small_data() {
  return "data small; infile \"" + data_dir() + "mcmc_small.csv\" dsd firstobs=2; input g x y; run;\n"
         "data cv; infile \"" + data_dir() + "mcmc_cov.csv\" dsd firstobs=2; input s2e b0 s2u b1; run;\n";
}

std::string small_model(int seed, const std::string& mcmc) {
  return "proc rancurv data=small tech=none qpoints=1 seed=" + std::to_string(seed) + ";\n"
         "  parms b0=1 b1=0.9 s2e=0.3 s2u=0.6;\n"
         "  m = b0 + b1*x + u;\n"
         "  model y ~ normal(m, s2e);\n"
         "  random u ~ normal(0, s2u) subject=g;\n"
         "  " + mcmc + "\n"
         "run;\n";
}

// The effective size of a chain by the initial positive sequence: the
// autocorrelations summed in pairs while the pair sums stay positive.
double effective_size(const std::vector<double>& x) {
  const size_t n = x.size();
  double mean = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(n);
  auto acov = [&](size_t k) {
    double s = 0;
    for (size_t i = 0; i + k < n; ++i) s += (x[i] - mean) * (x[i + k] - mean);
    return s / static_cast<double>(n);
  };
  const double c0 = acov(0);
  double tau = -1;
  for (size_t m = 0; 2 * m + 1 < n; ++m) {
    const double g = (acov(2 * m) + acov(2 * m + 1)) / c0;
    if (g <= 0) break;
    tau += 2 * g;
  }
  return static_cast<double>(n) / tau;
}

class rcv_mcmc_e2e : public QorRun {
 protected:
  // Column `name` of the OUT= data set.
  using QorRun::Column;
  std::vector<double> Column(const std::vector<std::vector<std::string>>& csv, const std::string& name) {
    std::vector<double> v;
    size_t k = 0;
    while (k < csv[0].size() && csv[0][k] != name) ++k;
    EXPECT_LT(k, csv[0].size()) << name;
    if (k == csv[0].size()) return v;
    for (size_t r = 1; r < csv.size(); ++r) v.push_back(std::stod(csv[r][k]));
    return v;
  }
  // The OUT= data set chain and the acceptance rates are R's chain `name`.
  void ExpectChain(const std::string& name) {
    const auto want = ref_csv("mcmc_chain_" + name + ".csv");
    const auto got = Csv("chain.csv");
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(got[0], want[0]);
    for (size_t r = 1; r < want.size(); ++r)
      for (size_t k = 0; k < want[r].size(); ++k) {
        const double w = std::stod(want[r][k]);
        EXPECT_NEAR(std::stod(got[r][k]), w, 1e-9 * (1 + std::fabs(w))) << "row " << r << " " << want[0][k];
      }
    const auto* rates = Table("AcceptanceRates");
    ASSERT_NE(rates, nullptr);
    for (const auto& row : ref_csv("mcmc_rates_" + name + ".csv")) {
      if (row[0] == "name") continue;
      EXPECT_NEAR(Num(*rates, 0, row[0]), std::stod(row[1]), 1e-12) << row[0];
    }
  }
};

struct ChainCase {
  const char* name;
  int seed;
  const char* statement;
};
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class rcv_mcmc_chain : public rcv_mcmc_e2e, public ::testing::WithParamInterface<ChainCase> {};

// The whole chain (parameters, random effects, log posterior, sample
// number) and the acceptance rates are those written out in R from the
// same seed: joint proposals after a burn-in, joint proposals adapted
// during the burn-in, and one-parameter proposals on the joint posterior
// adapted without a burn-in (the start is sample 1).
TEST_P(rcv_mcmc_chain, IsTheChainWrittenOutInR) {
  const ChainCase c = GetParam();
  ASSERT_EQ(Run(small_data() + small_model(c.seed, c.statement)), 0) << Log();
  ExpectChain(c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, rcv_mcmc_chain,
    ::testing::Values(ChainCase{"joint", 12345, "mcmc out=chain nsamp=20 nburn=3 covdata=cv;"},
                      ChainCase{"adapt", 777, "mcmc out=chain nsamp=10 nburn=40 adjscale=40 adjincr=10 covdata=cv;"},
                      ChainCase{"single", 2024,
                                "mcmc out=chain nsamp=15 adjscale=20 adjincr=5 single nointegrate covdata=cv;"}),
    [](const auto& info) { return std::string(info.param.name); });

// An MCMC step without optimization (TECH=NONE) shows no technique in
// Specifications, and names the chain as the integration of the random
// effects; with optimization the technique row is there.
TEST_F(rcv_mcmc_e2e, SpecificationsOfAChainWithoutOptimization) {
  ASSERT_EQ(Run(small_data() + small_model(5, "mcmc nsamp=2;")), 0) << Log();
  const auto* spec = Table("Specifications");
  ASSERT_NE(spec, nullptr);
  ASSERT_EQ((*spec)["rows"].size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_NE(Text(*spec, i, "Descr"), "Optimization Technique") << i;
  EXPECT_EQ(Text(*spec, 6, "Descr"), "Integration Method");
  EXPECT_EQ(Text(*spec, 6, "Value"), "Markov Chain Monte Carlo");
  std::string model = small_model(5, "mcmc nsamp=2;");
  model.replace(model.find("tech=none"), 9, "tech=nrridg");
  ASSERT_EQ(Run(small_data() + model), 0) << Log();
  ASSERT_EQ((*Table("Specifications"))["rows"].size(), 8u);
  EXPECT_EQ(Text(*Table("Specifications"), 6, "Descr"), "Optimization Technique");
  EXPECT_EQ(Text(*Table("Specifications"), 7, "Value"), "Adaptive Gaussian Quadrature");
}

// OUT='s variables carry the labels of their symbols (a parameter's, a
// random effect's for each subject's variable) and their own ("Log
// Posterior", "Sample"); a variable without one has none.
TEST_F(rcv_mcmc_e2e, OutVariablesCarryTheirLabels) {
  std::string model = small_model(5, "mcmc out=chain nsamp=2;");
  model.replace(model.find("  model"), 0, "  label b1 = 'Slope of x' u = 'Group effect';\n");
  ASSERT_EQ(Run(small_data() + model), 0) << Log();
  const auto meta = nlohmann::json::parse(Work("chain.meta.json"), nullptr, false);
  ASSERT_TRUE(meta.contains("variables")) << Work("chain.meta.json");
  std::map<std::string, std::string> label;
  for (const auto& v : meta["variables"]) label[v["name"]] = v["label"];
  EXPECT_EQ(label["b0"], "");
  EXPECT_EQ(label["b1"], "Slope of x");
  EXPECT_EQ(label["u_1"], "Group effect");
  EXPECT_EQ(label["u_2"], "Group effect");
  EXPECT_EQ(label["LogPost"], "Log Posterior");
  EXPECT_EQ(label["Sample"], "Sample");
}

// The chain reads a character variable on its whole length: with x = 0
// written as the code mcmc-level-0 (beside mcmc-level-x, one first 8
// bytes) and a stray value in its column, the program that compares the
// code with a text draws R's joint chain.
TEST_F(rcv_mcmc_e2e, AProgramReadingCharacterValuesDrawsTheSameChain) {
  std::ifstream in(data_dir() + "mcmc_small.csv");
  std::string line, lines;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> c;
    std::istringstream ss(line);
    for (std::string v; std::getline(ss, v, ',');) c.push_back(v);
    ASSERT_EQ(c.size(), 3u) << line;
    const bool zero = std::stod(c[1]) == 0;
    lines += c[0] + (zero ? " mcmc-level-0 99 " : " mcmc-level-x " + c[1] + " ") + c[2] + "\n";
  }
  std::string model = small_model(12345, "mcmc out=chain nsamp=20 nburn=3 covdata=cv;");
  const std::string mean = "  m = b0 + b1*x + u;\n";
  model.replace(model.find(mean), mean.size(), "  if kind = 'mcmc-level-0' then x = 0; else x = xv;\n" + mean);
  ASSERT_EQ(Run("data small; input g kind $ 12. xv y; datalines;\n" + lines + ";\nrun;\n"
                "data cv; infile \"" + data_dir() + "mcmc_cov.csv\" dsd firstobs=2; input s2e b0 s2u b1; run;\n" +
                model),
            0)
      << Log();
  ExpectChain("joint");
}

// A normal model with known variances and a flat prior on (b0, b1): the
// chain's means and variances agree with the exact posterior (the
// mixed-model equations in R) within four Monte Carlo standard errors,
// each from the chain's effective size (of x for the mean, of (x - mean)^2
// for the variance). Integrating the random effects out of the parameter
// step samples the parameters' posterior exactly; the random effects are
// checked on the joint chain (NOINTEGRATE), whose steps each leave the
// joint posterior unchanged.
TEST_F(rcv_mcmc_e2e, ConjugatePosteriorMoments) {
  const auto ref = ref_csv("mcmc_conj_ref.csv");
  for (const bool joint : {false, true}) {
    ASSERT_EQ(Run("data conj; infile \"" + data_dir() + "mcmc_conj.csv\" dsd firstobs=2; input g x y; run;\n"
                  "proc rancurv data=conj seed=61;\n"
                  "  parms b0=2 b1=0.5;\n"
                  "  m = b0 + b1*x + u;\n"
                  "  model y ~ normal(m, 0.5);\n"
                  "  random u ~ normal(0, 0.8) subject=g;\n"
                  "  mcmc out=chain nsamp=10000 nburn=2000 adjscale=2000 adjincr=100" +
                  std::string(joint ? " nointegrate" : "") + ";\nrun;\n"),
              0)
        << Log();
    const auto csv = Csv("chain.csv");
    ASSERT_EQ(csv.size(), 10001u);
    for (size_t r = 1; r < ref.size(); ++r) {
      if (!joint && ref[r][0][0] == 'u') continue;
      const auto x = Column(csv, ref[r][0]);
      const double n = static_cast<double>(x.size());
      double mean = 0, var = 0;
      for (double v : x) mean += v;
      mean /= n;
      std::vector<double> sq;
      for (double v : x) sq.push_back((v - mean) * (v - mean)), var += sq.back();
      var /= n - 1;
      double var_sq = 0, mean_sq = var * (n - 1) / n;
      for (double v : sq) var_sq += (v - mean_sq) * (v - mean_sq);
      var_sq /= n - 1;
      const double se_mean = std::sqrt(var / effective_size(x));
      const double se_var = std::sqrt(var_sq / effective_size(sq));
      EXPECT_NEAR(mean, std::stod(ref[r][1]), 4 * se_mean) << ref[r][0] << (joint ? " joint" : "");
      EXPECT_NEAR(var, std::stod(ref[r][2]), 4 * se_var) << ref[r][0] << (joint ? " joint" : "");
    }
  }
}

// SINGCHOL= is the pivot tolerance of the proposal's Cholesky factor
// (relative to the diagonal): at 0.9 the conditional variance of b1 given
// b0 falls below it, the factor keeps one column, and every move of
// (b0, b1) lies on one line through the start; at the default it does not.
TEST_F(rcv_mcmc_e2e, SingcholDropsAProposalDirection) {
  const std::string data = "data two; input g x y; datalines;\n"
                           "1 0 1.2\n1 1 2.0\n2 0 0.4\n2 1 1.5\n3 0 1.9\n3 1 2.6\n;\nrun;\n";
  const std::string model = "  parms b0=1 b1=1;\n  m = b0 + b1*x + u;\n  model y ~ normal(m, 0.3);\n"
                            "  random u ~ normal(0, 0.5) subject=g;\n  mcmc out=ch nsamp=8;\nrun;\n";
  for (const char* o : {"singchol=0.9", ""}) {
    ASSERT_EQ(Run(data + "proc rancurv data=two seed=5 " + o + ";\n" + model), 0) << Log();
    const auto ch = Csv("ch.csv");
    ASSERT_EQ(ch.size(), 9u);
    std::vector<double> slopes;
    const double b0 = std::stod(ch[1][0]), b1 = std::stod(ch[1][1]);
    for (size_t r = 2; r < ch.size(); ++r) {
      const double d0 = std::stod(ch[r][0]) - b0;
      if (std::fabs(d0) > 1e-6) slopes.push_back((std::stod(ch[r][1]) - b1) / d0);
    }
    ASSERT_GE(slopes.size(), 2u) << o;
    const auto [lo, hi] = std::minmax_element(slopes.begin(), slopes.end());
    if (*o != '\0')
      EXPECT_NEAR(*lo, *hi, 1e-9) << o;
    else
      EXPECT_GT(*hi - *lo, 1e-3);
  }
}

// Two BY groups append their samples to one OUT= data set, each row with
// its group's BY value; without OUT= the tables are printed and no data
// set is written; without random effects the parameters are sampled.
TEST_F(rcv_mcmc_e2e, ByGroupsAndNoOut) {
  const std::string data = "data two; input grp g x y; datalines;\n"
                           "1 1 0 1.2\n1 1 1 2.0\n1 2 0 0.4\n1 2 1 1.5\n1 3 0 1.9\n1 3 1 2.6\n"
                           "2 1 0 0.2\n2 1 1 1.1\n2 2 0 0.9\n2 2 1 2.2\n2 3 0 1.3\n2 3 1 1.8\n;\nrun;\n";
  const std::string model = "  parms b0=1 b1=1;\n  m = b0 + b1*x + u;\n  model y ~ normal(m, 0.3);\n"
                            "  random u ~ normal(0, 0.5) subject=g;\n";
  ASSERT_EQ(Run(data + "proc rancurv data=two seed=5;\n  by grp;\n" + model + "  mcmc out=ch nsamp=4;\nrun;\n"), 0)
      << Log();
  const auto csv = Csv("ch.csv");
  ASSERT_EQ(csv.size(), 9u);
  EXPECT_EQ(csv[0], (std::vector<std::string>{"grp", "b0", "b1", "u_1", "u_2", "u_3", "LogPost", "Sample"}));
  for (size_t r = 1; r < 9; ++r) {
    EXPECT_EQ(csv[r][0], r <= 4 ? "1" : "2") << r;
    EXPECT_EQ(csv[r][7], std::to_string((r - 1) % 4 + 1)) << r;
  }
  EXPECT_EQ(TableCount("AcceptanceRates"), 2);
  // RANDOM OUT= reads each group to its end before the chain runs: the
  // rows still carry their group's BY value.
  std::string with_out = model;
  with_out.replace(with_out.find(" subject=g"), 10, " subject=g out=re");
  ASSERT_EQ(Run(data + "proc rancurv data=two seed=5;\n  by grp;\n" + with_out + "  mcmc out=ch nsamp=4;\nrun;\n"), 0)
      << Log();
  const auto both = Csv("ch.csv");
  ASSERT_EQ(both.size(), 9u);
  for (size_t r = 1; r < 9; ++r) EXPECT_EQ(both[r][0], r <= 4 ? "1" : "2") << r;
  EXPECT_EQ(Csv("re.csv").size(), 7u);
  // A later group with more subjects than the first keeps the first
  // group's columns and says so; one with fewer leaves the rest missing.
  const std::string more = "data three; input grp g x y; datalines;\n"
                           "1 1 0 1.2\n1 1 1 2.0\n1 2 0 0.4\n1 2 1 1.5\n"
                           "2 1 0 0.2\n2 1 1 1.1\n2 2 0 0.9\n2 2 1 2.2\n2 3 0 1.3\n2 3 1 1.8\n3 1 0 0.2\n3 1 1 1.1\n"
                           ";\nrun;\n";
  ASSERT_EQ(Run(more + "proc rancurv data=three seed=5;\n  by grp;\n" + model + "  mcmc out=ch nsamp=2;\nrun;\n"), 4)
      << Log();
  EXPECT_TRUE(Logged(503, 321));
  const auto ch = Csv("ch.csv");
  ASSERT_EQ(ch.size(), 7u);
  EXPECT_EQ(ch[0], (std::vector<std::string>{"grp", "b0", "b1", "u_1", "u_2", "LogPost", "Sample"}));
  EXPECT_EQ(ch[5][4], ".");
  ASSERT_EQ(Run(data + "proc rancurv data=two seed=5;\n" + model + "  mcmc nsamp=4;\nrun;\n"), 0) << Log();
  EXPECT_EQ(TableCount("MCMCSpecifications"), 1);
  EXPECT_EQ(TableCount("AcceptanceRates"), 1);
  // Without a RANDOM statement the parameters alone are sampled; LOGNOTE=
  // logs the burn-in iterations and the samples.
  ASSERT_EQ(Run(data + "proc rancurv data=two seed=5;\n  parms b0=1 b1=1;\n  m = b0 + b1*x;\n"
                       "  model y ~ normal(m, 0.3);\n  mcmc out=ch nsamp=3 nburn=2 lognote=1;\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(503, 306));
  EXPECT_TRUE(Logged(503, 307));
  EXPECT_EQ(Csv("ch.csv")[0], (std::vector<std::string>{"b0", "b1", "LogPost", "Sample"}));
  const auto* rates = Table("AcceptanceRates");
  ASSERT_NE(rates, nullptr);
  EXPECT_EQ(Column(*rates, "Random"), -1);
  EXPECT_GE(Column(*rates, "Sampling"), 0);
}

// A fit that stops (MAXITER=1, the warnings code) still runs the chain,
// from the point where the fit ended: without burn-in that point is sample
// 1. (The random effects' variance is a parameter: without it the model's
// two means, quadratic, are fitted in one iteration.)
TEST_F(rcv_mcmc_e2e, RunsAfterAFitThatStopped) {
  ASSERT_EQ(Run("data conj; infile \"" + data_dir() + "mcmc_conj.csv\" dsd firstobs=2; input g x y; run;\n"
                "proc rancurv data=conj seed=3 maxiter=1;\n  parms b0=0 b1=0 s2u=0.8;\n  m = b0 + b1*x + u;\n"
                "  model y ~ normal(m, 0.5);\n  random u ~ normal(0, s2u) subject=g;\n"
                "  mcmc out=chain nsamp=5;\nrun;\n"),
            4)
      << Log();
  const auto* cs = Table("ConvergenceStatus");
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(Num(*cs, 0, "Status"), 1);
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  const auto csv = Csv("chain.csv");
  ASSERT_EQ(csv.size(), 6u);
  EXPECT_DOUBLE_EQ(std::stod(csv[1][0]), Num(*est, 0, "Estimate"));
  EXPECT_DOUBLE_EQ(std::stod(csv[1][1]), Num(*est, 1, "Estimate"));
  EXPECT_NE(Table("AcceptanceRates"), nullptr);
}

struct BadCase {
  const char* name;
  const char* covdata;   // data lines of s2e b0 s2u b1 (or the named variables)
  const char* input;
  const char* extra;     // a further statement
  int message;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class rcv_mcmc_bad : public rcv_mcmc_e2e, public ::testing::WithParamInterface<BadCase> {};

// COVDATA= and MCMC statements that cannot be used end the step with a
// numbered message and a non-zero exit status, before any sampling.
TEST_P(rcv_mcmc_bad, EndsWithAMessage) {
  const BadCase c = GetParam();
  const std::string cov = std::string("data bad; input ") + c.input + "; datalines;\n" + c.covdata + ";\nrun;\n";
  const std::string mcmc = std::string("mcmc out=chain nsamp=5 covdata=bad;") + c.extra;
  EXPECT_NE(Run(small_data() + cov + small_model(1, mcmc)), 0);
  EXPECT_TRUE(Logged(503, c.message)) << Log();
  EXPECT_EQ(Table("AcceptanceRates"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Covdata, rcv_mcmc_bad,
    ::testing::Values(
        BadCase{"NoVariable", "0.01 0 0\n0 0.01 0\n0 0 0.01\n", "s2e b0 b1", "", 314},
        BadCase{"TooFewRows", "0.01 0 0 0\n0 0.01 0 0\n0 0 0.01 0\n", "s2e b0 s2u b1", "", 315},
        BadCase{"MissingValue", "0.01 0 0 .\n0 0.01 0 0\n0 0 0.01 0\n0 0 0 0.01\n", "s2e b0 s2u b1", "", 316},
        BadCase{"Indefinite", "0.01 0 0 0\n0 0.01 0 0.02\n0 0 0.01 0\n0 0.02 0 0.01\n", "s2e b0 s2u b1", "", 317},
        BadCase{"TwoStatements", "0.01 0 0 0\n0 0.01 0 0\n0 0 0.01 0\n0 0 0 0.01\n", "s2e b0 s2u b1",
                "\n  mcmc nsamp=3;", 12}),
    [](const auto& info) { return std::string(info.param.name); });

// More proposals outside the bounds than MAXBVIOL= stop the chain with a
// warning: the fit's results and the samples drawn so far stand (the
// step's code is the warnings code, the OUT= data set is kept), no
// AcceptanceRates table follows.
TEST_F(rcv_mcmc_e2e, TooManyProposalsOutsideTheBoundsStopTheChain) {
  const std::string model = small_model(5, "bounds b0 <= 1;\n  mcmc out=chain nsamp=200 maxbviol=0;");
  ASSERT_EQ(Run(small_data() + model), 4) << Log();
  EXPECT_TRUE(Logged(503, 310)) << Log();
  EXPECT_EQ(Table("AcceptanceRates"), nullptr);
  const auto chain = Csv("chain.csv");
  EXPECT_GE(chain.size(), 1u);
  EXPECT_LT(chain.size(), 201u);
}


// The growth-curve chain with the circumference in other units is the
// same chain, its values transformed: a proposed variance of the random
// effect below 0 is refused in every unit (not taken for a zero variance
// because it is small in absolute terms), and so is an observation's
// variance that is negligible against its response.
TEST_F(rcv_mcmc_e2e, TheChainDoesNotDependOnTheResponseUnits) {
  std::ifstream in(std::string(QOR_SOURCE_DIR) + "/examples/rancurv_mcmc.qor");
  std::stringstream text;
  text << in.rdbuf();
  const std::string program = text.str();
  ASSERT_EQ(Run(program), 0) << Log();
  const auto base = Csv("chain.csv");
  ASSERT_GT(base.size(), 1000u);
  for (const double c : {1e-6, 1e6}) {
    SCOPED_TRACE(c);
    std::string p = program;
    auto replace = [&p](const std::string& from, const std::string& to) {
      const size_t at = p.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      p.replace(at, from.size(), to);
    };
    char parms[120];
    std::snprintf(parms, sizeof parms, "b1=%.17g b2=700 b3=350 s2u=%.17g s2e=%.17g", 190 * c, 1000 * c * c, 60 * c * c);
    replace("b1=190 b2=700 b3=350 s2u=1000 s2e=60", parms);
    replace("  datalines;", "  circumference = circumference * " + std::to_string(c) + ";\n  datalines;");
    ASSERT_EQ(Run(p), 0) << Log();
    const auto got = Csv("chain.csv");
    ASSERT_EQ(got.size(), base.size());
    ASSERT_EQ(got[0], base[0]);
    for (size_t k = 0; k < base[0].size(); ++k) {
      const std::string& name = base[0][k];
      if (name == "LogPost") continue;  // shifted by the log of the units' Jacobian
      const double unit = name == "b1" || name.rfind("u_", 0) == 0 ? c : name == "s2u" || name == "s2e" ? c * c : 1;
      for (size_t r = 1; r < base.size(); ++r) {
        const double want = std::stod(base[r][k]) * unit;
        const double have = std::stod(got[r][k]);
        if (std::fabs(have - want) > 1e-6 * std::fabs(want) + 1e-9 * unit) {
          ADD_FAILURE() << name << " differs from sample " << r << ": " << have << " against " << want;
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qor::test
