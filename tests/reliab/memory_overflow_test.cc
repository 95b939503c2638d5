// A memory request whose size computation overflowed (a negative count
// converted to a size) is reported as an overflow, never as "-1 bytes" or a
// stale size of an earlier refusal, and the step ends with code 1016.
#include <cstdint>

#include "frame/records.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "host/log.h"
#include "host/memory.h"
#include "host/step.h"
#include "tests/lib/test_host.h"

namespace {

class memory_overflow : public qor::test::HostTest {
 protected:
  void SetUp() override { qor::host::set_log_stream(nullptr); }
  void TearDown() override { qor::host::set_log_stream(stderr); }
};

TEST_F(memory_overflow, OverflowedSizesAreReportedAsOverflow) {
  struct Case {
    const char* what;
    int64_t count;  // doubles asked for
    int message;    // of set 100
  } cases[] = {
      {"a negative count", -1, 13},
      {"a count whose size wraps", INT64_MAX / 4, 13},
      {"a count that is only too large", int64_t{1} << 40, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A budget makes the large request fail at once, without touching memory.
    qor::host::set_memory_budget(size_t{1} << 30);
    qor::host::StepReport report;
    const auto r = qor::host::run_step(report, [&] {
      HostMemHandler* task = v_global_gcb_anchor->task_handler;
      const size_t bytes = sizeof(double) * static_cast<size_t>(c.count);
      if (vmalcp_handler(task, bytes, 0) == nullptr) {
        xmemmsg(0);
        xexit(kExitMemory, 0);
      }
      return 0;
    });
    qor::host::set_memory_budget(0);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, kExitMemory);
    ASSERT_FALSE(report.log.empty());
    EXPECT_EQ(report.log[0].set, 100);
    EXPECT_EQ(report.log[0].number, c.message) << report.log[0].text;
    EXPECT_EQ(report.log[0].text.find("-1"), std::string::npos) << report.log[0].text;
  }
}

}  // namespace
