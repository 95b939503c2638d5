// The driver run as a procedure runs it: mode 1, the harness's own
// steepest-descent loop through the line search (the techniques are not
// part of this frame), mode 2 with the banner, the options table, the
// problem description, the termination report and the covariance hook. The
// listing must equal the golden text; the JSON carries the same rows.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "frame/wobmth.h"
#include "host/log.h"
#include "host/print_file.h"
#include "host/step.h"
#include "nlp/nlpslots.h"
#include "nlp/znlp.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/nlp_harness.h"
#include "tests/nlp/nlp_listing.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

using nlp_test::manager;
using nlp_test::read_file;

class DriverTest : public nlp_test::ListingTest {};

// f = (x0 - 1)^2 + 10 (x1 + 2)^2 + x2^2 / 4, x2 bounded below by 1.
Objective bowl() {
  Objective o;
  o.n = 3;
  o.value = [](const double* x, double* f) {
    *f = (x[0] - 1) * (x[0] - 1) + 10 * (x[1] + 2) * (x[1] + 2) + x[2] * x[2] / 4;
    return true;
  };
  o.gradient = [](const double* x, double* g) {
    g[0] = 2 * (x[0] - 1), g[1] = 20 * (x[1] + 2), g[2] = x[2] / 2;
  };
  return o;
}

// The harness's technique: steepest descent over the free parameters with
// the bound line search, the step limited to the bounds by a ratio test,
// until the largest gradient element meets ABSGCONV (code 3).
int steepest_descent(NlpProblem* p) {
  for (int it = 0; it < 500; ++it) {
    znlpfch(p, 1, 1, 0);
    for (int i = 0; i < p->n; ++i) {
      const bool leaving = (p->bstat[i] == 1 && p->grad[i] > 0) || (p->bstat[i] == -1 && p->grad[i] < 0);
      if (leaving || p->bstat[i] == 2) p->grad[i] = 0.0;  // blocked components do not count
    }
    znlpgmx(p, 0, nullptr);
    if (p->gmax <= p->absgconv) return 3;
    double lim = 1.7976931348623157e308;
    for (int i = 0; i < p->n; ++i) {
      p->x0[i] = p->x[i];
      p->nwork[i] = p->grad[i];
      p->dir[i] = -p->grad[i];
      if (p->dir[i] < 0 && p->lower[i] > -1.7976931348623157e308)
        lim = std::min(lim, (p->lower[i] - p->x[i]) / p->dir[i]);
      if (p->dir[i] > 0 && p->upper[i] < 1.7976931348623157e308)
        lim = std::min(lim, (p->upper[i] - p->x[i]) / p->dir[i]);
    }
    p->fdrv = p->f;
    p->steplim = lim;
    if (p->lsfn(p) != 0) return -5;
    p->fexpdec = p->fdrv - p->f;
    p->iter += 1;
    p->iters += 1;
    p->tstate1 = p->prevstep;
  }
  return -8;
}

TEST_F(DriverTest, RunPrintsOptionsDescriptionAndStatus) {
  qor::host::StepReport report;
  double xfinal[3] = {0, 0, 0};
  int mode1 = 99, mode2 = 99;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(bowl());
    NlpProblem* p = h.p();
    p->otb = manager();
    p->print = 4;
    p->tech = kNlpNewrap;
    p->lis = 2;
    p->lsfn = znlplsel(p->lis);
    p->maxiter = 50, p->maxfunc = 125, p->maxtime = 1.7976931348623157e308;
    p->absgconv = 1e-5, p->gconv = 1e-8, p->fconv = 2.220446049250313e-16;
    p->absconv = -1.3407807929943e154;
    p->singular = 1e-8, p->lceps = 1e-8, p->lcsingular = 1e-8;
    p->lcdeact = qor_missing_value('.');
    p->dampstep = 4.0, p->instep = 1.0, p->lsprecision = 0.9;
    p->derlev = 4;
    p->bounds = 1;
    p->lower[2] = 1.0;
    p->stderr_ = nullptr;  // no covariance: no standard-error columns
    h.set_x({3.0, 0.0, 2.0});
    znlptreg(kNlpNewrap, &steepest_descent);
    mode1 = znlpdrv(p, 1, 0, 0, 0);
    mode2 = znlpdrv(p, 2, 0, 0, 0);
    znlptreg(kNlpNewrap, nullptr);
    for (int i = 0; i < 3; ++i) xfinal[i] = p->x[i];
    return 0;
  });
  ASSERT_FALSE(r.exited) << r.code;
  EXPECT_EQ(mode1, 0);
  EXPECT_EQ(mode2, 3);
  EXPECT_NEAR(xfinal[0], 1.0, 1e-5);
  EXPECT_NEAR(xfinal[1], -2.0, 1e-5);
  EXPECT_EQ(xfinal[2], 1.0);  // held at its bound
  if (std::getenv("NLP_REGEN") != nullptr) std::ofstream(QOR_SOURCE_DIR "/tests/nlp/data/driver_listing.txt") << listing_.str();
  EXPECT_EQ(listing_.str(), read_file(QOR_SOURCE_DIR "/tests/nlp/data/driver_listing.txt"));
  ASSERT_GE(report.tables.size(), 3u);
  const auto& opts = report.tables[0];
  EXPECT_EQ(opts["name"], "InputOpts");
  EXPECT_EQ(opts["path"], "Base.NLP.InputOpts");
  // NEWRAP shows the line-search rows; MAXTIME at its default does not show.
  std::vector<std::string> labels;
  for (const auto& row : opts["rows"]) labels.push_back(row[0].get<std::string>());
  const std::vector<std::string> want = {
      "Minimum Iterations", "Maximum Iterations", "Maximum Function Calls",
      "ABSGCONV Gradient Criterion", "GCONV Gradient Criterion", "GCONV2 Gradient Criterion",
      "ABSFCONV Function Criterion", "FCONV Function Criterion", "FCONV2 Function Criterion",
      "FSIZE Parameter", "ABSXCONV Parameter Change Criterion", "XCONV Parameter Change Criterion",
      "XSIZE Parameter", "ABSCONV Function Criterion", "Line Search Method",
      "Starting Alpha for Line Search", "Line Search Precision LSPRECISION",
      "DAMPSTEP Parameter for Line Search", "Singularity Tolerance (SINGULAR)",
      "Feasibility Tolerance LCEPS", "Singularity Tolerance of Constraints LCSINGULAR",
      "Deactivation Threshold LCDEACT"};
  EXPECT_EQ(labels, want);
  EXPECT_EQ(opts["rows"][1][1].get<double>(), 50.0);
  const auto& desc = report.tables[1];
  EXPECT_EQ(desc["name"], "ProblemDescription");
  ASSERT_EQ(desc["rows"].size(), 3u);
  EXPECT_EQ(desc["rows"][0], nlohmann::json::parse(R"(["Parameters", 3])"));
  EXPECT_EQ(desc["rows"][1], nlohmann::json::parse(R"(["Lower Bounds", 1])"));
  EXPECT_EQ(desc["rows"][2], nlohmann::json::parse(R"(["Upper Bounds", 0])"));
  auto table = [&](const char* name) {
    for (const auto& t : report.tables)
      if (t["name"] == name) return t;
    return nlohmann::json();
  };
  const auto status = table("ConvergenceStatus");
  EXPECT_EQ(status["rows"][0][0].get<double>(), 0.0);
  // The result table: estimates, gradient and the bound status of X3.
  const auto pe = table("ParameterEstimates");
  ASSERT_EQ(pe["rows"].size(), 3u);
  EXPECT_EQ(pe["rows"][2][1], "X3");
  EXPECT_EQ(pe["rows"][2][2].get<double>(), 1.0);
  EXPECT_EQ(pe["rows"][2][3].get<double>(), 0.5);
  EXPECT_EQ(pe["rows"][2][4], " Lower BC");
}

TEST_F(DriverTest, FailuresGiveTheirCodesAndMissingValues) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    // An objective that fails at the start point: -1, f and grad missing.
    Harness h(bowl());
    NlpProblem* p = h.p();
    h.fail = [](const double*) { return true; };
    h.set_x({0, 0, 0});
    EXPECT_EQ(znlpdrv(p, 1, 0, 0, 0), -1);
    EXPECT_TRUE(qor_is_missing(p->f));
    EXPECT_TRUE(qor_is_missing(p->grad[0]));
    EXPECT_EQ(p->termcode, -1);
    // MAXITER 0 with NEWRAP: -8 without running, yet evaluated finally.
    Harness k(bowl());
    NlpProblem* q = k.p();
    k.set_x({0, 0, 0});
    q->tech = kNlpNewrap;
    q->maxiter = 0, q->maxfunc = 10, q->maxtime = 1e300;
    EXPECT_EQ(znlpdrv(q, 1, 0, 0, 0), 0);
    k.nobj = 0;
    EXPECT_EQ(znlpdrv(q, 2, 0, 0, 0), -8);
    EXPECT_EQ(k.nobj, 1);
    EXPECT_EQ(q->f, 1 + 40);
    // Technique NONE: no limit checks, one evaluation, code 0.
    q->tech = kNlpNone;
    EXPECT_EQ(znlpdrv(q, 2, 0, 0, 0), 0);
    return 0;
  });
  ASSERT_FALSE(r.exited) << r.code;
}

TEST_F(DriverTest, MathErrorTrapLogsAndResumes) {
  int32_t rec[6] = {0, 0, 0, 0, 1, 0};
  EXPECT_EQ(znlpmer(rec), -1);
  rec[4] = 4;
  EXPECT_EQ(znlpmer(rec), 0);
  rec[4] = 99;
  EXPECT_EQ(znlpmer(rec), -1);
  const std::string log = this->log();
  EXPECT_NE(log.find("Domain error trapped"), std::string::npos);
  EXPECT_NE(log.find("Underflow error: Should not be trapped"), std::string::npos);
  EXPECT_NE(log.find("Unidentified type of error trapped"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(DriverTest, DependenciesAndEigenvaluesPrintAsTables) {
  qor::host::StepReport report;
  int count = -1, zeroed = -1;
  auto r = qor::host::run_step(report, [&]() -> int {
    void* mgr = manager();
    // Columns 2 and 3 equal: X3 = 0 + 1 * X2 at x = (1, 2, 2).
    double a[] = {4, 2, 3, 2, 3, 3};
    const double x[] = {1, 2, 2};
    double ref[3], sd[3], t[3];
    char status[3];
    count = zcovlid(1, 0, 3, 0, 0, 1e-10, nullptr, x, a, ref, sd, t, status, mgr);
    // diag(4, 1e-14, 2): one eigenvalue below the tolerance is marked.
    double b[] = {4, 0, 1e-14, 0, 0, 2};
    double d[3], z[9], e[3];
    zeroed = zcovgiv(1, 0, 3, 0, 1e-10, b, d, z, e, mgr);
    return 0;
  });
  ASSERT_FALSE(r.exited) << r.code;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(zeroed, 1);
  ASSERT_EQ(report.tables.size(), 2u);
  const auto& dep = report.tables[0];
  EXPECT_EQ(dep["name"], "LinDep");
  EXPECT_EQ(dep["path"], "Base.NLP.LinDep");
  ASSERT_EQ(dep["rows"].size(), 1u);
  const auto& row = dep["rows"][0];
  EXPECT_EQ(row[0], "X3");
  EXPECT_EQ(row[1], " =");
  EXPECT_NEAR(row[2].get<double>(), 0.0, 1e-14);
  EXPECT_EQ(row[3], " +");
  EXPECT_NEAR(row[4].get<double>(), 1.0, 1e-14);
  EXPECT_EQ(row[5], " *");
  EXPECT_EQ(row[6], "X2");
  const auto& ev = report.tables[1];
  EXPECT_EQ(ev["name"], "Eigenvalues");
  ASSERT_EQ(ev["rows"].size(), 3u);
  EXPECT_EQ(ev["rows"][2][1], "*");
  EXPECT_EQ(ev["rows"][0][2].get<double>(), 4.0);
  EXPECT_NE(std::find(report.notes.begin(), report.notes.end(), "1 eigenvalues were set to zero."),
            report.notes.end());
}

// The dependencies of an information matrix are reported alike whatever its
// scale: X3 = X2 gets an equation, X4 (no information) a note, and X3 no
// note even where its standard error is below 1e-6.
TEST_F(DriverTest, DependencyReportDoesNotDependOnTheMatrixScale) {
  for (const double s : {1e-14, 1.0, 1e10}) {
    qor::host::StepReport report;
    int count = -1;
    auto r = qor::host::run_step(report, [&]() -> int {
      double a[] = {4 * s, 2 * s, 3 * s, 2 * s, 3 * s, 3 * s, 0, 0, 0, 0};
      const double x[] = {1, 2, 2, 5};
      double ref[4], sd[4], t[4];
      char status[4];
      count = zcovlid(1, 0, 4, 0, 0, 1e-10, nullptr, x, a, ref, sd, t, status, manager());
      return 0;
    });
    ASSERT_FALSE(r.exited) << s;
    EXPECT_EQ(count, 2) << s;
    ASSERT_EQ(report.tables.size(), 1u) << s;
    ASSERT_EQ(report.tables[0]["rows"].size(), 1u) << s;
    EXPECT_EQ(report.tables[0]["rows"][0][0], "X3") << s;
    auto has = [&](const char* note) {
      return std::find(report.notes.begin(), report.notes.end(), note) != report.notes.end();
    };
    EXPECT_TRUE(has("The parameter X4 depends linearly on the others.")) << s;
    EXPECT_FALSE(has("The parameter X3 depends linearly on the others.")) << s;
  }
}

}  // namespace

namespace {

// f = (x0 - 3)^2 + (x1 + 1)^4 with its gradient, optionally wrong in one
// component (the sign of d/dx1 turned).
Objective quartic(bool wrong) {
  Objective o;
  o.n = 2;
  o.value = [](const double* x, double* f) {
    *f = (x[0] - 3) * (x[0] - 3) + std::pow(x[1] + 1, 4);
    return true;
  };
  o.gradient = [wrong](const double* x, double* g) {
    g[0] = 2 * (x[0] - 3);
    g[1] = (wrong ? -4 : 4) * std::pow(x[1] + 1, 3);
  };
  return o;
}

TEST_F(DriverTest, DerivativeCheckFlagsAWrongGradientComponent) {
  qor::host::StepReport report;
  int good = -9, bad = -9, drv = -9;
  std::vector<double> xafter;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(quartic(false));
    h.set_x({1.0, 2.0});
    h.evaluate();
    good = znlpchd(h.p(), 0, nullptr);
    Harness w(quartic(true));
    w.set_x({1.0, 2.0});
    w.evaluate();
    bad = znlpchd(w.p(), 0, nullptr);
    xafter.assign(w.p()->x, w.p()->x + 2);
    // Through the driver's start pass: GRADCHECK on, derivative check 1.
    Harness d(quartic(true));
    d.set_x({0.0, 2.0});
    d.p()->gradcheck = 1;
    d.p()->tech = kNlpQuanew;
    drv = znlpdrv(d.p(), 1, 0, 1, 0);
    return 0;
  });
  ASSERT_FALSE(r.exited) << r.code;
  EXPECT_EQ(good, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(drv, 0);
  EXPECT_EQ(xafter, (std::vector<double>{1.0, 2.0}));
  // Two reports of the wrong gradient (the direct check and the driver's),
  // none for the right one.
  const std::string log = this->log();
  size_t count = 0;
  for (size_t at = log.find("may be wrong"); at != std::string::npos; at = log.find("may be wrong", at + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

// The options of a statement reach their fields of the problem record: only
// the slots given, and, where earlier options win, only fields still missing.
TEST(SlotFieldsTest, GivenSlotsFillTheirFields) {
  alignas(ParsedStatement) unsigned char buf[sizeof(ParsedStatement) + 8 * sizeof(OptionSlot)] = {};
  auto* s = reinterpret_cast<ParsedStatement*>(buf);
  auto give = [&](int k, double v) {
    s->slots[k].state = 1;
    s->slots[k].kind = kSlotNumber;
    set_slot_number(s->slots[k], v);
  };
  give(2, 1e-7);
  give(5, 40);
  static const NlpSlotField kTable[] = {
      {2, &NlpProblem::gconv}, {5, &NlpProblem::maxiter}, {7, &NlpProblem::fconv}};
  // A missing value: the 16 high bits all ones.
  const uint64_t missing_bits = 0xFFFF000000000000u;
  double m;
  std::memcpy(&m, &missing_bits, sizeof m);
  for (const bool only_missing : {false, true}) {
    NlpProblem p{};
    p.gconv = 1e-3;  // set before: kept only with only_missing
    p.maxiter = m;
    p.fconv = 0.5;  // its slot not given: always kept
    nlp_fields_from_slots(s, kTable, p, only_missing);
    EXPECT_EQ(p.gconv, only_missing ? 1e-3 : 1e-7);
    EXPECT_EQ(p.maxiter, 40);
    EXPECT_EQ(p.fconv, 0.5);
  }
  NlpProblem q{};
  q.gconv = 2;
  nlp_fields_from_slots(nullptr, kTable, q, false);  // no statement: nothing changes
  EXPECT_EQ(q.gconv, 2);
}

}  // namespace
