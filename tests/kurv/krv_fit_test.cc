// KURV fits beyond the NIST table: the final statistics against R's nls
// (tests/reference/kurv_stats.R), and the faults a model program can have.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "frame/missing.h"
#include "kurv/krvdud.h"
#include "kurv/krvopt.h"
#include "kurv/krvstat.h"
#include "tests/kurv/nist_problem.h"
#include "tests/lib/test_host.h"

namespace qor::test {
namespace {

using kurv::KrvData;
using kurv::KrvFit;
using kurv::KrvModel;
using kurv::KrvOptions;

class KrvFitTest : public HostTest {};

void expect_rel(double ours, double ref, double tol, const std::string& what) {
  EXPECT_NEAR(ours, ref, tol * std::fabs(ref)) << what;
}

TEST_F(KrvFitTest, FinalStatisticsAgreeWithNls) {
  std::map<std::string, double> r;
  std::ifstream in(QOR_SOURCE_DIR "/tests/data/kurv/stats_misra1a.txt");
  std::string key;
  double v;
  while (in >> key >> v) r[key] = v;
  ASSERT_EQ(r.size(), 22u);
  NistProblem misra;
  for (auto& p : nist_problems())
    if (p.name == "Misra1a") misra = p;
  KrvModel m;
  ASSERT_EQ(m.compile("MODEL.y = b1*(1-exp(-b2*x));", {"b1", "b2"}, "y", misra.data, false), 0)
      << m.error();
  m.parms()[0] = 250;
  m.parms()[1] = 5e-4;
  KrvOptions opt;
  opt.converge = 1e-12;
  opt.conv_crit = 'B';
  opt.converge_parm = 1e-9;
  const KrvFit fit = kurv::krvsolv(m, opt);
  ASSERT_TRUE(fit.converged) << fit.reason;
  const kurv::KrvStats s = kurv::krvstats(fit, false, 1e-12, qor_missing_value());
  EXPECT_EQ(s.df_error, static_cast<int>(r["dfe"]));
  EXPECT_EQ(s.df_model, 2);
  for (const auto& [name, ours] : std::map<std::string, double>{
           {"sse", s.sse}, {"ut", s.ut}, {"ct", s.ct}, {"ssr", s.ssr}, {"msr", s.msr},
           {"mse", s.mse}, {"f", s.f}})
    expect_rel(ours, r[name], 1e-7, name);
  expect_rel(s.probf, r["probf"], 1e-3, "probf");
  for (int j = 0; j < 2; ++j) {
    const std::string k = std::to_string(j + 1);
    expect_rel(fit.parms[static_cast<size_t>(j)], r["est" + k], 1e-7, "est" + k);
    expect_rel(s.se[static_cast<size_t>(j)], r["se" + k], 1e-6, "se" + k);
    expect_rel(s.t[static_cast<size_t>(j)], r["t" + k], 1e-6, "t" + k);
    expect_rel(s.lower[static_cast<size_t>(j)], r["lower" + k], 1e-7, "lower" + k);
    expect_rel(s.upper[static_cast<size_t>(j)], r["upper" + k], 1e-7, "upper" + k);
    expect_rel(s.probt[static_cast<size_t>(j)], r["probt" + k], 1e-4, "probt" + k);
  }
  expect_rel(s.corr[2], r["corr21"], 1e-6, "corr21");
  EXPECT_DOUBLE_EQ(s.corr[0], 1.0);
}

// The compiler's symbolic first derivatives of the model at the estimates
// against R's deriv() (tests/reference/kurv_output.R).
TEST_F(KrvFitTest, SymbolicDerivativesAgreeWithRsDeriv) {
  std::map<std::string, double> r;
  std::ifstream in(QOR_SOURCE_DIR "/tests/data/kurv/output_misra1a.txt");
  std::string key;
  double v;
  while (in >> key >> v) r[key] = v;
  NistProblem misra;
  for (auto& p : nist_problems())
    if (p.name == "Misra1a") misra = p;
  KrvModel m;
  ASSERT_EQ(m.compile("e = exp(-b2*x); MODEL.y = b1*(1-e);", {"b1", "b2"}, "y", misra.data, true), 0)
      << m.error();
  m.parms()[0] = 238.94212918;
  m.parms()[1] = 5.5015643181E-04;
  m.start_pass();
  for (int i = 0; i < misra.data.nobs(); ++i) {
    double f = 0, y = 0, g[2] = {0, 0};
    ASSERT_EQ(m.run(i, &f, &y, g), 0);
    const std::string k = std::to_string(i + 1);
    expect_rel(g[0], r.at("d1_" + k), 1e-12, "d1_" + k);
    expect_rel(g[1], r.at("d2_" + k), 1e-9, "d2_" + k);
  }
}

// The same Misra1a problem with y (and so b1) scaled by 1e-9: every sum of
// squares is 1e-18 of the original, the start's already below SINGULAR's
// 1e-12. An objective below SINGULAR counts as an exact fit only on the
// scale of the data, so the fit still reaches the certified estimates
// (b1 scaled) with the derivative methods.
TEST_F(KrvFitTest, SmallScaleDataIsNotTakenAsAnExactFitAtTheStart) {
  NistProblem misra;
  for (auto& p : nist_problems())
    if (p.name == "Misra1a") misra = p;
  KrvData d = misra.data;
  for (double& y : d.cols[0]) y *= 1e-9;
  for (char method : {'G', 'M', 'N'}) {
    SCOPED_TRACE(method);
    KrvModel m;
    m.set_second(method == 'N');
    ASSERT_EQ(m.compile("MODEL.y = b1*(1-exp(-b2*x));", {"b1", "b2"}, "y", d, true), 0) << m.error();
    m.parms()[0] = misra.start1[0] * 1e-9;
    m.parms()[1] = misra.start1[1];
    KrvOptions opt;
    opt.conv_crit = 'R';
    opt.converge = 1e-8;
    opt.singular = 1e-12;
    kurv::KrvOptSettings set;
    set.method = method;
    const kurv::KrvOptResult r = kurv::krvoptfit(m, opt, set);
    ASSERT_TRUE(r.fit.converged) << r.fit.reason;
    EXPECT_GE(r.fit.iterations, 1);
    EXPECT_GE(lre(r.fit.parms[0], misra.cert[0] * 1e-9), 7);
    EXPECT_GE(lre(r.fit.parms[1], misra.cert[1]), 7);
    EXPECT_GE(lre(r.fit.sse, misra.cert_rss * 1e-18), 6);
  }
}

// The scaled Misra1a by DUD and by GAUSS under the relative change of the
// sum of squares (CONVERGE= on S): the change is measured against a guard
// on the scale of the responses, so neither stops at the start; and the
// final statistics do not take the small SSE and model sum of squares for
// 0. Estimates, SSE and standard errors are the certified ones, scaled.
TEST_F(KrvFitTest, SmallScaleDataKeepsTheRelativeChangeAndTheStatistics) {
  NistProblem misra;
  for (auto& p : nist_problems())
    if (p.name == "Misra1a") misra = p;
  KrvData d = misra.data;
  for (double& y : d.cols[0]) y *= 1e-9;
  for (char method : {'D', 'G'}) {
    SCOPED_TRACE(method);
    KrvModel m;
    ASSERT_EQ(m.compile("MODEL.y = b1*(1-exp(-b2*x));", {"b1", "b2"}, "y", d, method != 'D'), 0) << m.error();
    m.parms()[0] = misra.start1[0] * 1e-9;
    m.parms()[1] = misra.start1[1];
    KrvOptions opt;
    opt.conv_crit = 'S';
    opt.converge = 1e-12;
    opt.singular = 1e-12;
    KrvFit fit;
    if (method == 'D') {
      fit = kurv::krvsolv(m, opt);
    } else {
      kurv::KrvOptSettings set;
      set.method = method;
      fit = kurv::krvoptfit(m, opt, set).fit;
    }
    ASSERT_TRUE(fit.converged) << fit.reason;
    EXPECT_GE(fit.iterations, 2);
    EXPECT_GE(lre(fit.parms[0], misra.cert[0] * 1e-9), 7);
    EXPECT_GE(lre(fit.parms[1], misra.cert[1]), 7);
    const kurv::KrvStats s = kurv::krvstats(fit, false, 1e-12, qor_missing_value());
    EXPECT_GE(lre(s.sse, misra.cert_rss * 1e-18), 6);
    EXPECT_GT(s.ssr, 0.99 * s.ut);
    EXPECT_GE(lre(s.se[0], misra.cert_sd[0] * 1e-9), 6);
    EXPECT_GE(lre(s.se[1], misra.cert_sd[1]), 6);
  }
}

// y = 2 log(x) + 1 exactly, with one observation where the log fails.
KrvData log_data() {
  KrvData d;
  d.names = {"y", "x"};
  d.cols.assign(2, {});
  for (double x : {0.0, 0.5, 1.0, 2.0, 3.0, 5.0, 8.0, 13.0}) {
    d.cols[0].push_back(x > 0 ? 2 * std::log(x) + 1 + 0.01 * std::sin(7 * x) : 1.0);
    d.cols[1].push_back(x);
  }
  return d;
}

TEST_F(KrvFitTest, FaultsOfTheModelProgram) {
  const KrvData d = log_data();
  KrvOptions opt;
  {
    SCOPED_TRACE("an observation where the model cannot be evaluated is left out");
    KrvModel m;
    ASSERT_EQ(m.compile("MODEL.y = a + b*log(x);", {"a", "b"}, "y", d, false), 0) << m.error();
    m.parms()[0] = 0.5;
    m.parms()[1] = 1;
    const KrvFit fit = kurv::krvsolv(m, opt);
    EXPECT_TRUE(fit.converged) << fit.reason;
    EXPECT_EQ(fit.nused, 7);
    EXPECT_NEAR(fit.parms[1], 2.0, 0.01);
  }
  {
    SCOPED_TRACE("a parameter that does not enter the model");
    KrvModel m;
    ASSERT_EQ(m.compile("MODEL.y = a + b*log(x);", {"a", "b", "c"}, "y", d, false), 0);
    ASSERT_EQ(m.unused().size(), 1u);
    EXPECT_EQ(m.unused()[0], 2);
  }
  {
    SCOPED_TRACE("parameters not separately determined: converged, one of them dependent");
    KrvModel m;
    ASSERT_EQ(m.compile("MODEL.y = a + b*c*log(x);", {"a", "b", "c"}, "y", d, false), 0);
    m.parms()[0] = 0.5;
    m.parms()[1] = 1;
    m.parms()[2] = 1;
    const KrvFit fit = kurv::krvsolv(m, opt);
    EXPECT_TRUE(fit.converged) << fit.reason;
    EXPECT_TRUE(fit.singular);
    EXPECT_EQ(std::count(fit.pivots.begin(), fit.pivots.end(), '0'), 1);
  }
  for (const char* bad : {"MODEL.y = a + ;", "z = a * x;", "MODEL.q = a * x;"}) {
    SCOPED_TRACE(std::string("program error: ") + bad);
    KrvModel m;
    EXPECT_NE(m.compile(bad, {"a"}, "y", d, false), 0);
    EXPECT_FALSE(m.error().empty());
  }
}

// The model run by blocks of observations and each observation run alone
// give the same fit bit for bit: programs with a weight, with observations
// the model cannot evaluate (run alone when the block flags them), and with
// a missing dependent value.
TEST_F(KrvFitTest, BlocksAndSingleObservationsGiveTheSameFit) {
  KrvData d = log_data();
  for (int i = 0; i < 3000; ++i) {
    const double x = 0.01 * (i % 1500) + (i % 7 == 3 ? -1.0 : 0.02);
    d.cols[0].push_back(i % 211 == 5 ? qor_missing_value() : 2 * std::log(std::fabs(x)) + 1 + 0.05 * std::sin(i));
    d.cols[1].push_back(x);
  }
  const struct {
    const char* program;
    std::vector<double> start;
  } cases[] = {
      {"MODEL.y = a + b*log(x);", {0.5, 1}},
      {"_WEIGHT_ = 1 / (1 + x*x); MODEL.y = a + b*log(x);", {0.5, 1}},
      {"MODEL.y = a + (b - a) / (1 + exp(c * (x - 1)));", {0, 5, 1}},
      // Orders 5, 8 and 10 of the bordered crossproducts (two vectors per
      // row from order 5, the general path above 8).
      {"MODEL.y = a + (b - a) / (1 + exp(c * (x - d)));", {0, 5, 1, 1}},
      {"MODEL.y = a + b*log(x) + c*x + d*x*x + e*sin(x) + f*cos(x) + g*exp(-x);", {1, 2, 0, 0, 0, 0, 0}},
      {"_WEIGHT_ = 1 / (1 + x*x); MODEL.y = a + b*log(x) + c*x + d*x*x + e*sin(x) + f*cos(x) + g*exp(-x) + h*x*x*x + k*sin(2*x);",
       {1, 2, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& cs : cases)
    for (char method : {'G', 'M'}) {
      SCOPED_TRACE(std::string(cs.program) + " method " + method);
      std::vector<double> sse, parms, cov;
      for (bool blocks : {true, false}) {
        const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h", "k"};
        KrvModel m;
        ASSERT_EQ(m.compile(cs.program, std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(cs.start.size())),
                            "y", d, true),
                  0)
            << m.error();
        m.set_blocks(blocks);
        std::copy(cs.start.begin(), cs.start.end(), m.parms());
        KrvOptions opt;
        opt.converge = 1e-8;
        opt.conv_crit = 'R';
        opt.singular = 1e-12;
        kurv::KrvOptSettings set;
        set.method = method;
        const KrvFit fit = kurv::krvoptfit(m, opt, set).fit;
        sse.push_back(fit.sse);
        parms.insert(parms.end(), fit.parms.begin(), fit.parms.end());
        cov.insert(cov.end(), fit.cov_factor.begin(), fit.cov_factor.end());
        EXPECT_GT(fit.nused, 2000);
      }
      EXPECT_EQ(std::memcmp(&sse[0], &sse[1], sizeof(double)), 0) << sse[0] << " " << sse[1];
      ASSERT_EQ(parms.size() % 2, 0u);
      const size_t np = parms.size() / 2, nc = cov.size() / 2;
      EXPECT_EQ(std::memcmp(parms.data(), parms.data() + np, np * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(cov.data(), cov.data() + nc, nc * sizeof(double)), 0);
    }
}

}  // namespace
}  // namespace qor::test
