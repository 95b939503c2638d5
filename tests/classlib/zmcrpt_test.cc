// The report of a simulated adjustment: the SimDetails factoid and the
// SimResults table rendered through the output-table facility, and the log
// lines written when the request has no manager.
#include <cmath>
#include <string>
#include <vector>

#include "classlib/zmcint.h"
#include "classlib/zmclsm.h"
#include "frame/missing.h"
#include "frame/wobmth.h"
#include "host/log.h"
#include "host/print_file.h"
#include "host/step.h"
#include "tests/lib/test_host.h"

namespace {

// Runs simulated adjustments through zmclsm and checks the report they leave, either as output
// tables or as log lines. Request builds a four-mean, all-pairs problem, and its balanced flag
// decides whether an exact method exists to set beside the simulation. RunWithManager attaches an
// output manager inside a step and hands back the tables that step collected; tests that call
// zmclsm directly leave the manager null and read the unattached log instead. The host's log and
// print file are shared by the process, so SetUp redirects them and TearDown puts them back.
class McReport : public qor::test::HostTest {
 protected:
  void SetUp() override {
    qor::host::set_log_stream(nullptr);
    qor::host::print_file().set_stream(&listing_);
    // Drops entries logged earlier, so that lines[0] in a test is the first line of its own run.
    qor::host::take_unattached_log();
  }
  void TearDown() override {
    // listing_ is destroyed with the fixture, so the print file must let go of it first.
    qor::host::print_file().set_stream(nullptr);
    qor::host::set_log_stream(stderr);
  }
  // Four means with equal (exact default method) or unequal variances.
  LsmCompare Request(bool balanced) {
    // The request only points into means_ and cov_, so it stays usable while the fixture lives and
    // until the next Request call refills them.
    means_ = {10.56, 12.48, 11.04, 13.26};
    // Packed lower triangle: the variances sit at indexes 0, 2, 5 and 9 and the covariances are
    // zero. Only the fourth variance changes, 0.2 or 0.125.
    cov_ = {0.2, 0, 0.2, 0, 0, 0.2, 0, 0, 0, balanced ? 0.2 : 0.125};
    LsmCompare r{};
    r.nMeans = 4;
    r.kind = kMcAll;
    r.adjust = kMcAdjSimulate;
    r.errorDf = 16;
    r.cov = cov_.data();
    r.means = means_.data();
    r.scale = 0.54;
    r.alpha = 0.05;
    r.seed = 4711;
    r.acc = 0.005;
    r.eps = 0.01;
    r.timeInc = 30;
    r.report = 1;
    return r;
  }
  // Runs the request in a step with a manager; the step's report.
  qor::host::StepReport RunWithManager(LsmCompare* r) {
    qor::host::StepReport report;
    auto result = qor::host::run_step(report, [&]() -> int {
      void* root = nullptr;
      xobinit(&root, 0);
      OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7),
                          otb_address(144, kOtbObject, nullptr), otb_int(383, kMcMessages),
                          otb_int(387, 1)};
      qor_otb_call(root, kOtbCreate, 5, mk);
      // The create call leaves the new manager's address in the third argument, so it has to run
      // before this read, and zmclsm after it.
      r->otbManager = mk[2].value.address;
      zmclsm(r);
      return 0;
    });
    // An exit raised inside the step ends up in result instead of ending the test program; its
    // code is printed on failure.
    EXPECT_FALSE(result.exited) << result.code;
    return report;
  }
  std::vector<std::string> Columns(const nlohmann::json& table) {
    std::vector<std::string> names;
    for (const auto& c : table["columns"]) names.push_back(c["name"]);
    return names;
  }
  std::ostringstream listing_;
  std::vector<double> means_, cov_;
};

TEST_F(McReport, ExactDefaultMethodHasNoLimitColumns) {
  LsmCompare r = Request(true);
  const auto report = RunWithManager(&r);
  ASSERT_EQ(report.tables.size(), 2u);
  const auto& details = report.tables[0];
  EXPECT_EQ(details["name"], "SimDetails");
  EXPECT_EQ(details["rows"].size(), 6u);  // seed, kind, samples, alpha, accuracy, confidence
  EXPECT_EQ(details["rows"][0][1], 4711);
  EXPECT_EQ(details["rows"][2][1].get<double>(), 12605);

  const auto& results = report.tables[1];
  EXPECT_EQ(results["name"], "SimResults");
  EXPECT_EQ(results["path"], "Zoru.LMF.SimResults");
  EXPECT_EQ(Columns(results), (std::vector<std::string>{"Method", "Quantile", "Alpha"}));
  const auto& rows = results["rows"];
  ASSERT_EQ(rows.size(), 7u);
  const char* methods[] = {"Simulated", "Tukey", "Bonferroni", "Sidak", "GT-2", "Scheffe", "T"};
  // The checks below pick rows by position (1 Tukey, 2 Bonferroni, 6 T), so the order matters as
  // well as the names.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rows[i][0], methods[i]) << i;
  // The exact method's own critical value achieves alpha exactly.
  EXPECT_NEAR(rows[1][2].get<double>(), 0.05, 1e-4);
  // Simulated and exact quantiles estimate the same number, about 2.861 for four balanced means on
  // 16 df; 0.1 leaves room for sampling error.
  EXPECT_NEAR(rows[1][1].get<double>(), r.critical, 0.1);
  // Conservative methods achieve less than alpha, the t test more.
  EXPECT_LT(rows[2][2].get<double>(), 0.05);
  // With six pairs on 16 df the t quantile is about 2.120, below Tukey's 2.861, while Bonferroni's
  // 3.008 lies above it.
  EXPECT_GT(rows[6][2].get<double>(), 0.05);
}

TEST_F(McReport, SimulatedProbabilitiesCarryConfidenceLimits) {
  LsmCompare r = Request(false);
  const auto report = RunWithManager(&r);
  ASSERT_EQ(report.tables.size(), 2u);
  const auto& results = report.tables[1];
  EXPECT_EQ(Columns(results),
            (std::vector<std::string>{"Method", "Quantile", "Alpha", "LowerCL", "UpperCL"}));
  const auto& rows = results["rows"];
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[1][0], "Tukey-Kramer");
  // One chunk: the simulated line's alpha is 1 - trunc(0.95 n + 0.5) / n.
  const double n = 12605;
  // 0.95 * 12605 + 0.5 = 11975.25 truncates to 11975, so alpha is 630 / 12605, about 0.04998 and
  // not exactly 0.05.
  EXPECT_DOUBLE_EQ(rows[0][2].get<double>(), 1 - std::trunc(0.95 * n + 0.5) / n);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dump());
    const double a = row[2], lo = row[3], hi = row[4];
    // Equality is allowed because a limit may coincide with the estimate, for instance at 0 or 1.
    EXPECT_LE(lo, a);
    EXPECT_GE(hi, a);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
  }
}

TEST_F(McReport, WithoutAManagerTheReportGoesToTheLog) {
  LsmCompare r = Request(false);
  // Request zeroes the structure, so otbManager is null here and the report takes the log path.
  zmclsm(&r);
  std::vector<std::string> lines;
  for (const auto& e : qor::host::take_unattached_log()) lines.push_back(e.text);
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[0].rfind("Test=MCA, Simulated p = ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Means are uncorrelated but unbalanced.");
  EXPECT_EQ(lines[2], "                          Simulated");
  EXPECT_EQ(lines[4].rfind("   Simulated    ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5].rfind("   Tukey-Kramer ", 0), 0u) << lines[5];
  EXPECT_EQ(lines[10].rfind("   T            ", 0), 0u) << lines[10];
}

TEST_F(McReport, DebugTracesOfAChunkedRunCountOnlyTheHeldChunk) {
  // The recount from stored samples sees only the last chunk; it says so
  // and stays within that chunk's samples.
  LsmCompare r = Request(false);
  r.debug = 1;
  // The same request draws 12605 samples elsewhere in these tests, so chunks of 5000 cannot hold
  // them all at once.
  r.chunkSize = 5000;
  zmclsm(&r);
  int chunking = 0, traces = 0;
  for (const auto& e : qor::host::take_unattached_log()) {
    if (e.text.find("Calling ComputeP(LSM_SIM) with chunking.") != std::string::npos) ++chunking;
    if (e.text.rfind("ComputeP(q", 0) == 0) ++traces;
  }
  // One trace for each of the seven methods in the report, and as many chunking notices.
  EXPECT_EQ(traces, 7);
  EXPECT_EQ(chunking, 7);
}

TEST_F(McReport, ControlVariateReportsTheEquivalentSampleSize) {
  LsmCompare r = Request(false);
  r.cvAdjust = 1;
  zmclsm(&r);
  std::vector<std::string> lines;
  for (const auto& e : qor::host::take_unattached_log()) lines.push_back(e.text);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Test=MCA, CV simulated p = ", 0), 0u) << lines[0];
  // This line takes the second place, where the run without the control variate describes the
  // means.
  EXPECT_EQ(lines[1].rfind("Equivalent unCV sample size = ", 0), 0u) << lines[1];
}

}  // namespace
