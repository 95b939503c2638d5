// The service directory built from host/services.def.
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "frame/services.h"
#include "host/directory.h"
#include "host/log.h"
#include "host/step.h"
#include "tests/lib/test_host.h"

namespace {

// Checks the rows both against each other and against the built directory, which is a two-level
// table: the vector picks an array of entry points and the slot picks the entry within it.
TEST(ServiceDirectory, SlotsAreUniqueAndFilled) {
  int n = 0;
  const qor::host::ServiceRow* rows = qor::host::service_rows(&n);
  std::set<std::pair<int, int>> seen;
  std::set<std::string> names;
  void* const* const* dir = qor::host::service_directory();
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_TRUE(seen.insert({rows[i].vector, rows[i].slot}).second) << "slot used twice";
    EXPECT_TRUE(names.insert(rows[i].name).second) << "name used twice";
    // These are ASSERTs, not EXPECTs, because the vector indexes `dir` next: a value outside 0 to
    // 511 or a null array has to end the test before it is used.
    ASSERT_GE(rows[i].vector, 0);
    ASSERT_LT(rows[i].vector, 512);
    ASSERT_NE(dir[rows[i].vector], nullptr);
    EXPECT_EQ(dir[rows[i].vector][rows[i].slot], rows[i].entry);
  }
}

class ServiceStub : public qor::test::HostTest {};

TEST_F(ServiceStub, MarksItsVectorAndReachesTheHost) {
  HostControlBlock* gcb = host_.gcb();
  // Cleared first, so the 1 expected below has to come from the xoptcgt call.
  gcb->vector_used[30] = 0;
  int status = -1;
  const char* v = xoptcgt("VALIDVARNAME", &status);
  EXPECT_EQ(gcb->vector_used[30], 1);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(v, "V7");
}

TEST_F(ServiceStub, FailurePatternLogsAndEnds) {
  qor::host::StepReport report;
  qor::host::set_log_stream(nullptr);
  // The lambda promises an int but returns none: qor_service_failed must not come back, and
  // run_step reports the ending through `exited` and `code`. The log stream is null only for this
  // call; the message is still collected in `report.log`.
  const auto r = qor::host::run_step(report, []() -> int { qor_service_failed(static_cast<int>(0x80008001u)); });
  qor::host::set_log_stream(stderr);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, static_cast<int>(0x80008001u));
  EXPECT_EQ(r.location, 0);
  ASSERT_EQ(report.log.size(), 1u);
  EXPECT_EQ(report.log[0].number, 11);
  EXPECT_NE(report.log[0].text.find("0x80008001"), std::string::npos) << report.log[0].text;
}

TEST_F(ServiceStub, OptionsCatalogueAndTaskServices) {
  const char* text = nullptr;
  int len = -1;
  EXPECT_EQ(xyrcgef("SORTSEQ", 7, 0, 0, 256, &text, &len, 0, nullptr), 0);
  EXPECT_EQ(std::string(text, len), "ASCII");
  // The name is counted: "VALIDVARNAMEX" cut to 12 bytes is VALIDVARNAME.
  EXPECT_EQ(xyrcgef("VALIDVARNAMEX", 12, 0, 0, 0, &text, &len, 0, nullptr), 0);
  EXPECT_STREQ(text, "V7");
  // `len` still holds a length from the lookups above, so the 0 shows that a failed lookup resets
  // it.
  EXPECT_NE(xyrcgef("NOSUCH", 6, 0, 0, 0, &text, &len, 0, nullptr), 0);
  EXPECT_EQ(len, 0);
  double v = 0;
  EXPECT_EQ(xyrngef("SORTSIZE", 8, 0, 0, 0, &v, 0, 0), 0);
  EXPECT_EQ(v, 268435456.0);
  EXPECT_NE(xyrngef("FORMCHAR", 8, 0, 0, 0, &v, 0, 0), 0);

  EXPECT_EQ(wkread(100, 20, &text, &len), 0);
  EXPECT_EQ(std::string(text, len), "Unknown option %1s.");
  EXPECT_EQ(wkread(100, 9999, &text, &len), static_cast<int>(0x80001030u));

  // `used` counts leading blanks as well: "  -2.5e1x" uses 2 blanks and the 6 characters of
  // -2.5e1, making 8. An exponent without digits is left unread, so "1e" uses 1.
  const struct {
    const char* text;
    double value;
    int used;
  } numbers[] = {{"3 trace", 3, 1}, {"  -2.5e1x", -25, 8}, {"1e", 1, 1}, {"abc", 0, 0}, {"inf", 0, 0}};
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.text);
    int used = -1;
    EXPECT_EQ(wzrlchr(n.text, static_cast<int>(std::strlen(n.text)), &used), n.value);
    EXPECT_EQ(used, n.used);
  }

  qor::host::StepReport report;
  // Set before the step runs, since wtinfo(1) inside it is expected to give this name back.
  report.proc = "JOVRA";
  qor::host::run_step(report, [] {
    void* block = nullptr;
    EXPECT_EQ(wtinfo(1, &block), 0);
    EXPECT_STREQ(static_cast<TaskInfo*>(block)->procedure, "JOVRA");
    EXPECT_NE(wtinfo(2, &block), 0);
    return 0;
  });
}

}  // namespace
