// The service directory built from host/services.def.
#include <set>
#include <utility>

#include "frame/services.h"
#include "host/directory.h"
#include "tests/lib/test_host.h"

namespace {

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
    ASSERT_GE(rows[i].vector, 0);
    ASSERT_LT(rows[i].vector, 512);
    ASSERT_NE(dir[rows[i].vector], nullptr);
    EXPECT_EQ(dir[rows[i].vector][rows[i].slot], rows[i].entry);
  }
}

class ServiceStub : public qor::test::HostTest {};

TEST_F(ServiceStub, MarksItsVectorAndReachesTheHost) {
  HostControlBlock* gcb = host_.gcb();
  gcb->vector_used[30] = 0;
  int status = -1;
  const char* v = xoptcgt("VALIDVARNAME", &status);
  EXPECT_EQ(gcb->vector_used[30], 1);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(v, "V7");
}

}  // namespace
